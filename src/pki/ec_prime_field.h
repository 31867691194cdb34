// Arithmetic of the short Weierstrass curves y^2 = x^3 + a*x + b over a
// prime field: fixed-size Montgomery field elements (3, 4, 6 or 9 64-bit
// limbs, chosen by the size of p), Jacobian points, and the operations the
// curve classes build on: point decoding and encoding, constant-time
// scalar multiplication, ECDH and ECDSA.
//
// Private scalars (key generation, ECDH, the ECDSA nonce and the signing
// key) go through a fixed 4-bit window with a table read in full for every
// digit and masked selections: no branch and no memory address depends on
// them. Field and scalar inversions are exponentiations by p - 2 and n - 2.
// Verification works on public values.
//
// An engine is built once per curve from its parameters and is read-only
// afterwards: any number of threads may use one engine at once.
#pragma once

#include <cstdint>
#include <memory>

#include "crypto/random.h"
#include "pki/cipher_suites.h"
#include "rtl/ustring.h"

namespace jvo {

class TPrimeCurveEngine {
 public:
  virtual ~TPrimeCurveEngine() = default;

  // Create: an engine for p, a, b, Gx, Gy, n given as hexadecimal texts.
  // p must be an odd prime of at most 576 bits; EScError
  // seWrongEllipticCurvesParameters when G is not on the curve or a
  // parameter does not fit.
  static std::unique_ptr<TPrimeCurveEngine> Create(StringView p, StringView a, StringView b, StringView gx,
                                                   StringView gy, StringView n);
  // ForCurve: the shared engine of a named prime curve of the curve table;
  // nullptr for binary curves and Curve25519.
  static const TPrimeCurveEngine* ForCurve(TScECName curve);

  // FieldSize: bytes of one coordinate; OrderBits: bit length of n.
  virtual int FieldSize() const = 0;
  virtual int OrderBits() const = 0;
  int OrderSize() const { return (OrderBits() + 7) / 8; }

  // IsValidPoint: an uncompressed encoding (4, X, Y) of a curve point with
  // X, Y < p. The point at infinity and compressed forms are refused.
  virtual bool IsValidPoint(const uint8_t* data, size_t count) const = 0;
  // IsValidScalar: big-endian bytes (any length) of a value in [1, n-1].
  virtual bool IsValidScalar(const uint8_t* data, size_t count) const = 0;

  // GenerateKey: a private scalar uniform in [1, n-1] (rejection sampling
  // from rand) as OrderSize bytes, and its public point encoded.
  virtual void GenerateKey(IScRandom& rand, TBytes& privateKey, TBytes& publicPoint) const = 0;
  // PublicKey: the encoded public point of a private scalar; EScError
  // seInvalidInputArgs when the scalar is not in [1, n-1].
  virtual TBytes PublicKey(const uint8_t* priv, size_t privLen) const = 0;
  // Multiply: the encoded point k * P for a valid encoded P and k in
  // [1, n-1]; EScError seWrongECPointFormat for a bad point,
  // seInvalidInputArgs for a bad scalar.
  virtual TBytes Multiply(const uint8_t* point, size_t pointLen, const uint8_t* k, size_t kLen) const = 0;
  // Agree: the ECDH shared secret, the x-coordinate of priv * peer as
  // FieldSize bytes. Errors as for Multiply.
  virtual TBytes Agree(const uint8_t* priv, size_t privLen, const uint8_t* peer, size_t peerLen) const = 0;

  // Sign: ECDSA (r, s) as two OrderSize big-endian values, the nonce uniform
  // in [1, n-1] from rand, the digest truncated to the bit length of n.
  virtual void Sign(const uint8_t* digest, size_t digestLen, const uint8_t* priv, size_t privLen, IScRandom& rand,
                    TBytes& r, TBytes& s) const = 0;
  // Verify: True when (r, s) (big-endian, any length) is a valid signature of
  // the digest under the encoded public point. Never raises.
  virtual bool Verify(const uint8_t* digest, size_t digestLen, const uint8_t* r, size_t rLen, const uint8_t* s,
                      size_t sLen, const uint8_t* point, size_t pointLen) const = 0;
};

// EcdsaDerEncode / EcdsaDerDecode: SEQUENCE { INTEGER r, INTEGER s } in DER.
// The decoder accepts DER only (minimal lengths and integers, non-negative,
// nothing after the sequence) and returns False otherwise.
TBytes EcdsaDerEncode(const TBytes& r, const TBytes& s);
bool EcdsaDerDecode(const uint8_t* data, size_t count, TBytes& r, TBytes& s);

}  // namespace jvo
