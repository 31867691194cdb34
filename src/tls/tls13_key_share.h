// The key_share hello extension (TLS 1.3): the client's shares, with the
// ephemeral keys it generates for them, and the one share (or, in a
// HelloRetryRequest, the one group) a server answers with.
//
// Groups are named-group indices: 0..25 the curves of the curve table,
// 26..30 the RFC 7919 groups ffdhe2048..ffdhe8192.
//
// A received share is checked as it is decoded: a curve share must be a
// point of its curve (uncompressed, on the curve, in the prime-order
// subgroup; X25519 shares are 32 bytes), a finite-field share must have
// the prime's length and lie in 2 .. p-2. The private values are wiped when
// the extension is cleared or destroyed, and a copy never carries them.
#pragma once

#include <memory>
#include <vector>

#include "crypto/bigint.h"
#include "crypto/secure_bytes.h"
#include "pki/cipher_suites.h"
#include "pki/ec_curve.h"
#include "tls/hello_extensions.h"

namespace jvo {

class TTlsKeyShareExtension : public TTlsHelloExtension {
 public:
  static constexpr TTlsExtensionKind Kind = ekKeyShare;
  TTlsKeyShareExtension() = default;
  // The copy holds the same groups without keys.
  TTlsKeyShareExtension(const TTlsKeyShareExtension& Source);
  TTlsKeyShareExtension& operator=(const TTlsKeyShareExtension&) = delete;
  ~TTlsKeyShareExtension() override;

  TTlsExtensionKind GetKind() const override { return ekKeyShare; }
  std::unique_ptr<TTlsHelloExtension> Clone() const override { return std::make_unique<TTlsKeyShareExtension>(*this); }
  const char16_t* ClassName() const override { return u"TTlsKeyShareExtension"; }
  // Encode: the ClientHello form; a share without a key gets one now, and
  // keeps it, so that encoding again sends the same share.
  TBytes Encode() const override;
  // Decode: the ServerHello form (one share) or the HelloRetryRequest form
  // (a group alone).
  void Decode(const TBytes& Data, int32_t Offset, int32_t Length) override;

  void AddCurve(uint8_t Curve) { AddGroup(Curve); }
  void AddFfdheGroup(int Index) { AddGroup(static_cast<uint8_t>(26 + Index)); }
  void AddGroup(uint8_t Group);
  void Clear();
  int Count() const { return static_cast<int>(FShares.size()); }
  uint8_t GetGroup(int Index) const { return At(Index).Group; }
  // HasShare: the server's form carried a share, not only a group.
  bool HasShare(int Index) const;
  // SharedSecret: the (EC)DHE secret of our share Index with the server's
  // share Server (same group): the x-coordinate for a Weierstrass curve,
  // the X25519 result (all zeros refused), Y^x mod p padded to p's length.
  // A share that does not fit raises seIllegalKeyShareParameters.
  TSecureBytes SharedSecret(int Index, const TTlsKeyShareExtension& Server) const;

  static bool IsFfdheGroup(uint8_t Group) {
    return Group == ngFfdhe2048 || Group == ngFfdhe3072 || Group == ngFfdhe4096 || Group == ngFfdhe6144 ||
           Group == ngFfdhe8192;
  }

 private:
  struct TShare {
    uint8_t Group = 0;
    std::unique_ptr<TEllipticCurve> Curve;
    std::unique_ptr<TObject> Private;  // curve scalar
    std::unique_ptr<TEcPoint> Public;  // ours, or the server's point
    TBigIntegerPtr DhPrivate, DhPublic;
  };
  const TShare& At(int Index) const;
  void Generate(TShare& Share) const;
  mutable std::vector<TShare> FShares;
};

}  // namespace jvo
