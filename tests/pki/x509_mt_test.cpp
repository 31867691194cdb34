// One certificate shared by several threads: names, extensions and the key
// are decoded once, and every thread gets the same objects.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "pki/x509_certificate.h"

namespace jvo {
namespace {

// The Ed25519 certificate of x509_test.cpp (subjectAltName, basicConstraints).
const char* const kEdCert =
    "3082019030820142a0030201020214750925901147b90479a7dffa5d727819f54d216b300506032b6570302f310b3009060355040613"
    "024445310d300b060355040a0c044669726d3111300f06035504030c0873657276657230313020170d3236313231333031313730395a"
    "180f32313236313131393031313730395a302f310b3009060355040613024445310d300b060355040a0c044669726d3111300f0603550403"
    "0c087365727665723031302a300506032b6570032100ec68a5123e8a0238841d9e41872c5f157154d47add028b0f42478863f719ba3aa36e"
    "306c301d0603551d0e041604147db09f8abef60a04d033f55e88a3eb36ce69d8ab301f0603551d230418301680147db09f8abef60a04d033"
    "f55e88a3eb36ce69d8ab30190603551d11041230108208736572766572303187040a000001300f0603551d130101ff040530030101ff3005"
    "06032b657003410016985f7fd0ccbe6e0f5f039d4014ac504cfeafa0db19d90e717ebec5d3623abb040a3c68d2974ff793d6fcb6b4aa1107"
    "06ff0b7c9524bbdd810b71016f976109";

TEST(X509CertificateThreads, FirstUseDecodesOnce) {
  // Only the first use of a certificate decodes it, so each round takes a fresh one to give the
  // threads another chance to collide.
  for (int round = 0; round < 20; ++round) {
    TScCertificate c;
    c.SetRawData(HexToBytes(AsciiToString(kEdCert)));
    constexpr int kThreads = 6;
    // Every thread writes only the element with its own number, so the vectors need no lock; they
    // are read after the join.
    std::vector<TCertificateExtensions*> ext(kThreads);
    std::vector<TDistinguishedName*> subject(kThreads);
    std::vector<TAsymmetricKey*> key(kThreads);
    std::atomic<int> matched{0};
    // Holds the threads back until all of them exist, so that their first calls overlap instead of
    // running one after another.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        ext[t] = c.GetExtensions();
        subject[t] = c.GetSubjectName();
        key[t] = c.GetKey();
        // The certificate is self-signed, hence it is passed as its own issuer. The count reaches
        // kThreads only if both checks hold in every thread.
        if (c.MatchHostName(u"server01") && c.CheckSignature(&c)) ++matched;
      });
    go = true;
    for (auto& th : threads) th.join();
    for (int t = 1; t < kThreads; ++t) {
      // Compares pointers, not contents: a second decoding that replaced the objects would show as
      // a different address.
      EXPECT_EQ(ext[t], ext[0]);
      EXPECT_EQ(subject[t], subject[0]);
      EXPECT_EQ(key[t], key[0]);
    }
    EXPECT_EQ(ext[0]->GetCount(), 4);
    EXPECT_EQ(matched.load(), kThreads);
  }
}

}  // namespace
}  // namespace jvo
