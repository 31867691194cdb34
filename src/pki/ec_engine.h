// The interface of the fixed-size curve engines: short Weierstrass curves
// over a prime field (ec_prime_field.h) and over GF(2^m) (ec_binary_engine.h).
// Field elements and scalars live in fixed arrays of 64-bit limbs sized by
// the curve; every operation with a private scalar (key generation, ECDH,
// the ECDSA nonce and signing key, scalar reduction) runs the same
// instructions and touches the same memory whatever the scalar's value.
// Verification and point checks work on public values and may take
// shortcuts.
//
// An engine is built once per curve and is read-only afterwards: any number
// of threads may use one engine at once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/random.h"
#include "rtl/ustring.h"

namespace jvo {

// CurveParameterBytes: the big-endian bytes of a curve parameter written in
// hexadecimal, leading zero bytes dropped; anything but hex digits raises
// seWrongEllipticCurvesParameters.
TBytes CurveParameterBytes(StringView Hex);

class TCurveEngine {
 public:
  virtual ~TCurveEngine() = default;

  // FieldSize: bytes of one coordinate; OrderBits: bit length of n.
  virtual int FieldSize() const = 0;
  virtual int OrderBits() const = 0;
  int OrderSize() const { return (OrderBits() + 7) / 8; }
  // ScalarInputSize: the length of the big-endian input ReduceScalar takes.
  virtual int ScalarInputSize() const = 0;

  // IsValidPoint: an uncompressed encoding (4, X, Y) of a curve point with
  // coordinates in the field; the binary engine also requires the order n
  // (its curves have a cofactor). The point at infinity and compressed forms
  // are refused.
  virtual bool IsValidPoint(const uint8_t* data, size_t count) const = 0;
  // IsValidScalar: big-endian bytes (any length) of a value in [1, n-1].
  virtual bool IsValidScalar(const uint8_t* data, size_t count) const = 0;
  // ReduceScalar: the ScalarInputSize big-endian bytes in data reduced
  // modulo n, as OrderSize bytes into out, in fixed time; False when the
  // remainder is 0.
  virtual bool ReduceScalar(const uint8_t* data, size_t count, TBytes& out) const = 0;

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

// EcArithmeticCount: the field and scalar multiplications and squarings
// the engines have run on this thread so far. Private operations run the
// same number for every scalar of a curve, which tests check through it.
uint64_t EcArithmeticCount();

}  // namespace jvo
