// Certificates built byte by byte for the tests of hostile servers: only the
// parts a validator reads before it refuses the key are meaningful (the
// signature is never reached).
#pragma once

#include <initializer_list>

#include "pki/x509_io.h"

namespace jvo::test {

inline TBytes Der(uint8_t Tag, const TBytes& Content) { return x509::DerElement(Tag, Content); }

inline TBytes Cat(std::initializer_list<TBytes> Parts) {
  TBytes out;
  for (const TBytes& p : Parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// HandBuiltCertificate: a version 3 certificate around the given key info,
// subject and issuer the common names given (one character each).
inline TBytes HandBuiltCertificate(const TBytes& KeyInfo, uint8_t Subject = 'x', uint8_t Issuer = 'x') {
  const TBytes ecdsaSha256 = Der(0x30, Der(0x06, {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02}));
  auto name = [](uint8_t Cn) {
    return Der(0x30, Der(0x31, Der(0x30, Cat({Der(0x06, {0x55, 0x04, 0x03}), Der(0x0C, {Cn})}))));
  };
  const TBytes time = Der(0x17, {'2', '5', '0', '1', '0', '1', '0', '0', '0', '0', '0', '0', 'Z'});
  const TBytes tbs = Der(0x30, Cat({Der(0xA0, Der(0x02, {0x02})), Der(0x02, {0x01}), ecdsaSha256, name(Issuer),
                                    Der(0x30, Cat({time, time})), name(Subject), KeyInfo}));
  return Der(0x30, Cat({tbs, ecdsaSha256, Der(0x03, {0x00, 0x01, 0x02})}));
}

// RsaKeyInfo: an RSA SubjectPublicKeyInfo whose modulus has ModulusBytes
// bytes and whose exponent ExponentBytes (both odd, top bit set).
inline TBytes RsaKeyInfo(size_t ModulusBytes, size_t ExponentBytes) {
  const TBytes rsa = Der(0x30, Cat({Der(0x06, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01}), Der(0x05, {})}));
  TBytes modulus(ModulusBytes + 1, 0xC3);
  modulus[0] = 0;
  TBytes exponent(ExponentBytes + 1, 0x01);
  exponent[0] = 0;
  exponent[1] = 0x81;
  const TBytes key = Der(0x30, Cat({Der(0x02, modulus), Der(0x02, exponent)}));
  return Der(0x30, Cat({rsa, Der(0x03, Cat({{0x00}, key}))}));
}

}  // namespace jvo::test
