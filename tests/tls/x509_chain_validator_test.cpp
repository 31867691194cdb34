// The server-certificate validators on hostile certificates, hand-built: a
// certificate that would cost unbounded work (an endless object identifier,
// an oversized RSA key) is refused with a clear error well within the
// connection's time-out, also when the certificate is not checked.
#include <gtest/gtest.h>

#include <chrono>

#include "pki/x509_io.h"
#include "tls/leaf_key_validator.h"
#include "tls/x509_chain_validator.h"

namespace jvo {
namespace {

TBytes Der(uint8_t Tag, const TBytes& Content) { return x509::DerElement(Tag, Content); }

TBytes Cat(std::initializer_list<TBytes> Parts) {
  TBytes out;
  for (const TBytes& p : Parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Certificate: a version 3 certificate around the given key info (its
// signature is never reached).
TBytes Certificate(const TBytes& KeyInfo) {
  const TBytes ecdsaSha256 = Der(0x30, Der(0x06, {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02}));
  const TBytes name = Der(0x30, Der(0x31, Der(0x30, Cat({Der(0x06, {0x55, 0x04, 0x03}), Der(0x0C, {'x'})}))));
  const TBytes time = Der(0x17, {'2', '5', '0', '1', '0', '1', '0', '0', '0', '0', '0', '0', 'Z'});
  const TBytes tbs = Der(0x30, Cat({Der(0xA0, Der(0x02, {0x02})), Der(0x02, {0x01}), ecdsaSha256, name,
                                    Der(0x30, Cat({time, time})), name, KeyInfo}));
  return Der(0x30, Cat({tbs, ecdsaSha256, Der(0x03, {0x00, 0x01, 0x02})}));
}

TBytes RsaKeyInfo(size_t ModulusBytes, size_t ExponentBytes) {
  const TBytes rsa = Der(0x30, Cat({Der(0x06, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01}), Der(0x05, {})}));
  TBytes modulus(ModulusBytes + 1, 0xC3);
  modulus[0] = 0;
  TBytes exponent(ExponentBytes + 1, 0x01);
  exponent[0] = 0;
  exponent[1] = 0x81;
  const TBytes key = Der(0x30, Cat({Der(0x02, modulus), Der(0x02, exponent)}));
  return Der(0x30, Cat({rsa, Der(0x03, Cat({{0x00}, key}))}));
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
      {"200 KB object identifier", Certificate(hugeOidKey), seSuccess},
      {"RSA modulus of 32768 bits", Certificate(RsaKeyInfo(4096, 3)), seErrorPublicKeyLength},
      {"RSA exponent of 72 bits on 4096", Certificate(RsaKeyInfo(512, 9)), seErrorPublicKeyLength},
  };
  // The configured time-out of the connections: 1 s. The work here
  // is far below it; the bound only catches work that grows with the input.
  constexpr auto kTimeOut = std::chrono::seconds(1);
  TTlsServerCertificateContext context;
  context.HostName = u"server.test";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::vector<TBytes> chain{c.Der, c.Der};
    std::shared_ptr<ITlsServerCertificateValidator> validators[] = {
        std::make_shared<TLeafKeyValidator>(), std::make_shared<TX509ChainValidator>(nullptr, TTlsCRLRequestEvent())};
    for (auto& v : validators) {
      const auto start = std::chrono::steady_clock::now();
      try {
        v->Validate(chain, context);
        ADD_FAILURE() << "accepted";
      } catch (const EScError& e) {
        if (c.Code != seSuccess) EXPECT_EQ(e.ErrorCode(), c.Code) << e.what();
      }
      EXPECT_LT(std::chrono::steady_clock::now() - start, kTimeOut);
    }
  }
}

}  // namespace
}  // namespace jvo
