// X25519 key agreement (RFC 7748) and Ed25519 signatures (RFC 8032, the
// plain variant: no context, no pre-hash). Field arithmetic modulo
// 2^255 - 19 on four 64-bit limbs (curve25519_field.h), the twisted Edwards
// curve in extended coordinates, arithmetic modulo the group order L.
//
// Everything that touches a secret (the ladder, fixed-base multiplication,
// the scalar arithmetic) runs without secret-dependent branches or table
// indices. Verification works on public data only and is variable-time.
// The procedures keep no state besides the base-point tables, which are
// computed once from the base point on first use; any number of threads
// may call them.
#pragma once

#include <cstdint>

#include "rtl/ustring.h"

namespace jvo {

constexpr int kCurve25519Size = 32;
constexpr int kEd25519SignatureSize = 64;

// X25519: out = scalar * u (the scalar clamped, bit 255 of u ignored, a
// non-canonical u read as its residue). The result is not checked; see
// X25519Agree.
void X25519(uint8_t out[32], const uint8_t scalar[32], const uint8_t u[32]);

// X25519Agree: X25519 for key agreement; False (and out all zero) when the
// result is all zeros, which a small-order peer value produces.
bool X25519Agree(uint8_t out[32], const uint8_t scalar[32], const uint8_t peer[32]);

// Ed25519PublicKey: the encoded public key of a 32-byte seed.
void Ed25519PublicKey(const uint8_t seed[32], uint8_t out[32]);

// Ed25519Sign: the 64-byte signature of the whole message under the seed.
// The public key is derived from the seed; when publicKey is given and
// differs from it, EScError seInvalidInputArgs is raised and nothing is
// signed (signing under a foreign public key reveals the private scalar).
TBytes Ed25519Sign(const uint8_t* message, size_t messageLen, const uint8_t seed[32],
                   const uint8_t* publicKey = nullptr);
TBytes Ed25519Sign(const TBytes& message, const uint8_t seed[32], const uint8_t* publicKey = nullptr);

// Ed25519Verify: True when signature is a valid signature of the message
// under the 32-byte public key (RFC 8032 5.1.7: S < L, canonical R and A
// encodings, cofactorless equation). Never raises for bad input.
bool Ed25519Verify(const uint8_t* message, size_t messageLen, const uint8_t* signature, size_t signatureLen,
                   const uint8_t publicKey[32]);
bool Ed25519Verify(const TBytes& message, const TBytes& signature, const uint8_t publicKey[32]);

}  // namespace jvo
