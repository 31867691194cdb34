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

}  // namespace
}  // namespace jvo::test
