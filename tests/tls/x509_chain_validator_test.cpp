// The server-certificate validators on hostile certificates, hand-built: a
// certificate that would cost unbounded work (an endless object identifier,
// an oversized RSA key) is refused with a clear error well within the
// connection's time-out, also when the certificate is not checked.
#include <gtest/gtest.h>

#include <time.h>

#include <chrono>

#include "hand_built_certificates.h"
#include "pki/x509_server_check.h"
#include "tls/leaf_key_validator.h"
#include "tls/x509_chain_validator.h"

namespace jvo::test {
namespace {

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}


TEST(ServerCertificateValidators, HostileCertificatesEndWithinTheTimeOut) {
  TBytes endless(200000, 0xFF);  // one arc that never ends, 200 KB
  endless.back() = 0x01;
  const TBytes hugeOidKey = Der(0x30, Cat({Der(0x30, Der(0x06, endless)), Der(0x03, {0x00, 0x04, 0x01, 0x02})}));
  const struct {
    const char* Name;
    TBytes Der;
    TScErrorCode Code;  // seSuccess: any EScError
  } cases[] = {
      {"200 KB object identifier", HandBuiltCertificate(hugeOidKey), seSuccess},
      {"RSA modulus of 32768 bits", HandBuiltCertificate(RsaKeyInfo(4096, 3)), seErrorPublicKeyLength},
      {"RSA exponent of 72 bits on 4096", HandBuiltCertificate(RsaKeyInfo(512, 9)), seErrorPublicKeyLength},
  };
  // The work here is far below a second; the bound only catches work that
  // grows with the input. The thread's CPU time, which a machine busy with
  // other work does not stretch as it does the wall clock.
  constexpr double kCpuSeconds = 2.0;
  TTlsServerCertificateContext context;
  context.HostName = u"server.test";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::vector<TBytes> chain{c.Der, c.Der};
    std::shared_ptr<ITlsServerCertificateValidator> validators[] = {
        std::make_shared<TLeafKeyValidator>(), std::make_shared<TX509ChainValidator>(nullptr, TTlsCRLRequestEvent())};
    for (auto& v : validators) {
      const double start = ThreadCpuSeconds();
      try {
        v->Validate(chain, context);
        ADD_FAILURE() << "accepted";
      } catch (const EScError& e) {
        if (c.Code != seSuccess) {
          EXPECT_EQ(e.ErrorCode(), c.Code) << e.what();
        }
      }
      EXPECT_LT(ThreadCpuSeconds() - start, kCpuSeconds);
    }
  }
}

// A list built to make a path search go back and forth for ever: after the
// server's certificate (issued by "A"), 31 CA certificates named alternately
// "A" (issued by "B") and "B" (issued by "A"), none reaching the anchor.
// Every order of them is a candidate path; the search gives up after a fixed
// number of steps and reports the path that went furthest.
TEST(ServerCertificateValidators, PathSearchOverNameCyclesIsBounded) {
  const TBytes key = RsaKeyInfo(256, 1);
  std::vector<TBytes> chain{HandBuiltCertificate(key, 's', 'A')};
  for (int i = 0; chain.size() < kMaxServerChainLength; ++i)
    chain.push_back(i % 2 == 0 ? HandBuiltCertificate(key, 'A', 'B') : HandBuiltCertificate(key, 'B', 'A'));
  TScCertificate anchor;
  anchor.SetRawData(HandBuiltCertificate(key, 'R', 'R'));
  TX509ChainValidator validator(&anchor, TTlsCRLRequestEvent());
  const auto start = std::chrono::steady_clock::now();
  const TTlsServerCertificateVerdict v = validator.Validate(chain, TTlsServerCertificateContext());
  // A hang guard: a search without its bound walks the cycles for ages.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_TRUE(Contains(v.Status, csUntrustedRoot));
  EXPECT_FALSE(v.SelfIssued);
}

// A server's certificate with 31 candidate issuers whose keys are built to
// cost the most: keys of sizes no standard library takes (a DSA q of the
// length of p or longer, an RSA exponent longer than the modulus) are
// refused where they are read, keys within the bounds cost what the search
// allows, which stops it early and says so. Every list is judged well
// within a second of CPU, nothing is trusted, and the check is as cheap
// with only the key read.
TEST(ServerCertificateValidators, CostlyIssuerKeysStayWithinTheBound) {
  TScCertificate anchor;
  anchor.SetRawData(HandBuiltChainCertificate(RsaKeyInfo(256, 3), "Root", "Root", Sha256WithRsa(), TBytes(257, 1), true));
  for (const THostileIssuers& kind : HostileIssuerKinds()) {
    SCOPED_TRACE(kind.Kind);
    const std::vector<TBytes> chain = HostileChain(kind, RsaKeyInfo(256, 3), 31);
    TX509ChainValidator validator(&anchor, TTlsCRLRequestEvent());
    TTlsServerCertificateContext context;
    context.HostName = u"localhost";
    const double start = ThreadCpuSeconds();
    const TTlsServerCertificateVerdict v = validator.Validate(chain, context);
    const double spent = ThreadCpuSeconds() - start;
    EXPECT_LT(spent, 1.0);
    EXPECT_TRUE(Contains(v.Status, csUntrustedRoot));
    // Only the costly keys that are read reach the bound; the text names it.
    const String& reason = v.Reasons[csUntrustedRoot];
    const bool readable = std::string(kind.Kind).find(" of 256") != std::string::npos ||
                          std::string(kind.Kind).find("e = n") != std::string::npos ||
                          std::string(kind.Kind).find("16384") != std::string::npos;
    EXPECT_EQ(reason.find(u"the path search stopped at its bound") != String::npos, readable)
        << StringToUtf8(reason) << " after " << spent << " s";
    const double leafStart = ThreadCpuSeconds();
    TLeafKeyValidator().Validate(chain, context);
    EXPECT_LT(ThreadCpuSeconds() - leafStart, 1.0);
  }
}

// The keys no standard library works with are refused as they are read,
// with a text that says why; the largest ones that are read stay readable.
TEST(ServerCertificateValidators, IssuerKeySizesOutsideTheBoundsAreRefused) {
  const struct {
    const char* Name;
    TBytes KeyInfo;
    const char* Error;  // nullptr: read
  } cases[] = {
      {"DSA q = p - 2", HostileIssuerKinds()[0].KeyInfo(0), "The DSA subprime has 9999 bits; 160, 224 or 256"},
      {"DSA q of 200000 bits", HostileIssuerKinds()[1].KeyInfo(0), "The DSA subprime has 199999 bits"},
      {"DSA q of 256 bits", HostileIssuerKinds()[2].KeyInfo(0), nullptr},
      {"DSA q of 255 bits",
       DsaKeyInfoOf(BigEndianInteger(128, 0x6B, 0x9D, 0xE5), BigEndianInteger(32, 0x47, 0x9D, 0xE3), Der(0x02, {2}),
                    Der(0x02, {3})),
       "The DSA subprime has 255 bits"},
      {"DSA g = p",
       DsaKeyInfoOf(BigEndianInteger(128, 0x6B, 0x9D, 0xE5), BigEndianInteger(20, 0xC7, 0x9D, 0xE3),
                    BigEndianInteger(128, 0x6B, 0x9D, 0xE5), Der(0x02, {3})),
       "A DSA key value is not below its prime"},
      {"RSA e of 900000 bits", HostileIssuerKinds()[3].KeyInfo(0), "The RSA public exponent is not below the modulus"},
      {"RSA e = n", RsaKeyInfoOf(BigEndianInteger(256, 0x6B, 0x9D, 0xE5), BigEndianInteger(256, 0x6B, 0x9D, 0xE5)),
       "The RSA public exponent is not below the modulus"},
      {"RSA e = n - 2", HostileIssuerKinds()[4].KeyInfo(0), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TScCertificate cert;
    cert.SetRawData(HandBuiltChainCertificate(c.KeyInfo, "Decoy CA", "Root", Sha256WithRsa(), TBytes(256, 1), true));
    try {
      cert.GetKey();
      EXPECT_EQ(c.Error, nullptr) << "read";
    } catch (const EScError& e) {
      ASSERT_NE(c.Error, nullptr) << e.what();
      EXPECT_EQ(e.ErrorCode(), seErrorPublicKeyLength);
      EXPECT_NE(std::string(e.what()).find(c.Error), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace jvo::test
