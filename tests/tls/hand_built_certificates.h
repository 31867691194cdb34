// Certificates built byte by byte for the tests of hostile servers: only the
// parts a validator reads before it refuses the key are meaningful (the
// signature is never reached).
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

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

// Integer: a positive DER INTEGER of Bytes content bytes, top byte TopByte
// (non-zero, below 0x80), the rest Fill but the last, which is Last.
inline TBytes Integer(size_t Bytes, uint8_t TopByte, uint8_t Fill, uint8_t Last) {
  TBytes v(Bytes, Fill);
  v.front() = TopByte;
  v.back() = Last;
  return Der(0x02, v);
}

// Signature algorithms of the hand-built chains: what the issuer's key must
// be for a check to run at all.
inline TBytes Sha256WithRsa() {
  return Der(0x30, Cat({Der(0x06, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B}), Der(0x05, {})}));
}
inline TBytes DsaWithSha256() { return Der(0x30, Der(0x06, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03, 0x02})); }

// RsaKeyInfoOf / DsaKeyInfoOf: key infos around the given INTEGERs.
inline TBytes RsaKeyInfoOf(const TBytes& Modulus, const TBytes& Exponent) {
  const TBytes rsa = Der(0x30, Cat({Der(0x06, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01}), Der(0x05, {})}));
  return Der(0x30, Cat({rsa, Der(0x03, Cat({{0x00}, Der(0x30, Cat({Modulus, Exponent}))}))}));
}
inline TBytes DsaKeyInfoOf(const TBytes& P, const TBytes& Q, const TBytes& G, const TBytes& Y) {
  const TBytes dsa = Der(0x06, {0x2A, 0x86, 0x48, 0xCE, 0x38, 0x04, 0x01});
  return Der(0x30, Cat({Der(0x30, Cat({dsa, Der(0x30, Cat({P, Q, G}))})), Der(0x03, Cat({{0x00}, Y}))}));
}

// HandBuiltChainCertificate: a version 3 certificate valid from 2020 to
// 2049, subject and issuer the common names given, signed (in name only:
// the signature is Signature, checked against nothing) with Algorithm; a
// CA (basic constraints, critical) when Ca.
inline TBytes HandBuiltChainCertificate(const TBytes& KeyInfo, const std::string& Subject, const std::string& Issuer,
                                        const TBytes& Algorithm, const TBytes& Signature, bool Ca, uint8_t Serial = 1) {
  auto name = [](const std::string& Cn) {
    return Der(0x30, Der(0x31, Der(0x30, Cat({Der(0x06, {0x55, 0x04, 0x03}), Der(0x0C, TBytes(Cn.begin(), Cn.end()))}))));
  };
  const TBytes from = Der(0x17, {'2', '0', '0', '1', '0', '1', '0', '0', '0', '0', '0', '0', 'Z'});
  const TBytes to = Der(0x17, {'4', '9', '1', '2', '3', '1', '0', '0', '0', '0', '0', '0', 'Z'});
  TBytes extensions;
  if (Ca) {
    const TBytes basic = Der(0x30, Cat({Der(0x06, {0x55, 0x1D, 0x13}), Der(0x01, {0xFF}),
                                        Der(0x04, Der(0x30, Der(0x01, {0xFF})))}));
    extensions = Der(0xA3, Der(0x30, basic));
  }
  const TBytes tbs = Der(0x30, Cat({Der(0xA0, Der(0x02, {0x02})), Der(0x02, {Serial}), Algorithm, name(Issuer),
                                    Der(0x30, Cat({from, to})), name(Subject), KeyInfo, extensions}));
  return Der(0x30, Cat({tbs, Algorithm, Der(0x03, Cat({{0x00}, Signature}))}));
}

// THostileIssuers: a server's certificate (the key given) issued by
// "Decoy CA", and Count CA certificates of that name, each with its own key
// of one costly kind, in the first of which the server's signature would
// be checked: the work a hostile server asks of a path search.
struct THostileIssuers {
  const char* Kind;
  TBytes Algorithm;  // of the server's certificate's signature
  TBytes Signature;
  TBytes (*KeyInfo)(int Index);
};

inline TBytes BigEndianInteger(size_t Bytes, uint8_t Top, uint8_t Fill, uint8_t Last) {
  TBytes v(Bytes, Fill);
  v.front() = Top;
  v.back() = Last;
  if (Top & 0x80) v.insert(v.begin(), 0x00);
  return Der(0x02, v);
}

inline const std::vector<THostileIssuers>& HostileIssuerKinds() {
  // A DSA signature (r, s) inside 0 < r, s < q for any q of 256 bits or
  // more, with s invertible modulo every odd q.
  static const TBytes dsaSignature = Der(0x30, Cat({BigEndianInteger(31, 0x5A, 0xA5, 0x5A), Der(0x02, {0x02})}));
  // An RSA signature of the modulus's length, below it.
  auto rsaSignature = [](size_t Bytes) {
    TBytes v(Bytes, 0x33);
    v.front() = 0x01;
    return v;
  };
  // p of 9999 bits (the largest read is 10000), g = 2, y differing per key.
  static auto dsa = [](const TBytes& Q, int Index) {
    return DsaKeyInfoOf(BigEndianInteger(1250, 0x6B, 0x9D, 0xE5), Q, Der(0x02, {0x02}),
                        BigEndianInteger(1249, 0x35, static_cast<uint8_t>(Index), 0x11));
  };
  static const std::vector<THostileIssuers> kinds = {
      {"DSA, q = p - 2 of 9999 bits", DsaWithSha256(), dsaSignature,
       [](int i) { return dsa(BigEndianInteger(1250, 0x6B, 0x9D, 0xE3), i); }},
      {"DSA, q of 200000 bits", DsaWithSha256(), dsaSignature,
       [](int i) { return dsa(BigEndianInteger(25000, 0x6B, 0x9D, 0xE3), i); }},
      {"DSA, p of 9999 bits, q of 256", DsaWithSha256(), dsaSignature,
       [](int i) { return dsa(BigEndianInteger(32, 0xC7, 0x9D, 0xE3), i); }},
      {"RSA-3072, e of 900000 bits", Sha256WithRsa(), rsaSignature(384),
       [](int i) {
         return RsaKeyInfoOf(BigEndianInteger(384, 0x6B, static_cast<uint8_t>(i), 0xE5),
                             BigEndianInteger(112500, 0x6B, 0x9D, 0x01));
       }},
      {"RSA-3072, e = n - 2", Sha256WithRsa(), rsaSignature(384),
       [](int i) {
         return RsaKeyInfoOf(BigEndianInteger(384, 0x6B, static_cast<uint8_t>(i), 0xE5),
                             BigEndianInteger(384, 0x6B, static_cast<uint8_t>(i), 0xE3));
       }},
      {"RSA-16384, e of 63 bits", Sha256WithRsa(), rsaSignature(2048),
       [](int i) {
         return RsaKeyInfoOf(BigEndianInteger(2048, 0x6B, static_cast<uint8_t>(i), 0xE5),
                             BigEndianInteger(8, 0x6B, 0x9D, 0x01));
       }},
  };
  return kinds;
}

// HostileChain: the server's certificate with ServerKeyInfo, then up to
// Count decoys of Kind, as many as a Certificate message takes (the client
// reads none longer than 256 KB).
inline std::vector<TBytes> HostileChain(const THostileIssuers& Kind, const TBytes& ServerKeyInfo, int Count,
                                        const std::string& ServerName = "localhost") {
  std::vector<TBytes> chain{
      HandBuiltChainCertificate(ServerKeyInfo, ServerName, "Decoy CA", Kind.Algorithm, Kind.Signature, false)};
  size_t size = chain[0].size() + 3;
  for (int i = 0; i < Count; ++i) {
    TBytes decoy = HandBuiltChainCertificate(Kind.KeyInfo(i), "Decoy CA", "Decoy Root", Sha256WithRsa(),
                                             TBytes(256, 0x42), true, static_cast<uint8_t>(i + 2));
    size += decoy.size() + 3;
    if (size > 250 * 1024) break;
    chain.push_back(std::move(decoy));
  }
  return chain;
}

}  // namespace jvo::test
