// Arithmetic of the short Weierstrass curves y^2 = x^3 + a*x + b over a
// prime field: fixed-size Montgomery field elements (3, 4, 6 or 9 64-bit
// limbs, chosen by the size of p), Jacobian points, and the operations the
// curve classes build on: point decoding and encoding, constant-time
// scalar multiplication, ECDH and ECDSA.
//
// Private scalars (key generation, ECDH, the ECDSA nonce and the signing
// key) go through fixed signed 5-bit windows (over a table of the given
// point's multiples, or a table of the base point's built once) with the
// table read in full for every digit and masked selections: no branch and
// no memory address depends on them. Field and scalar inversions are exponentiations by p - 2 and n - 2.
// Verification works on public values.
//
// An engine is built once per curve from its parameters and is read-only
// afterwards: any number of threads may use one engine at once.
#pragma once

#include <cstdint>
#include <memory>

#include "pki/cipher_suites.h"
#include "pki/ec_engine.h"
#include "rtl/ustring.h"

namespace jvo {

class TPrimeCurveEngine : public TCurveEngine {
 public:
  // Create: an engine for p, a, b, Gx, Gy, n given as hexadecimal texts.
  // p must be an odd prime of at most 576 bits; EScError
  // seWrongEllipticCurvesParameters when G is not on the curve or a
  // parameter does not fit.
  static std::unique_ptr<TPrimeCurveEngine> Create(StringView p, StringView a, StringView b, StringView gx,
                                                   StringView gy, StringView n);
  // ForCurve: the shared engine of a named prime curve of the curve table;
  // nullptr for binary curves and Curve25519.
  static const TPrimeCurveEngine* ForCurve(TScECName curve);
};

// EcdsaDerEncode / EcdsaDerDecode: SEQUENCE { INTEGER r, INTEGER s } in DER.
// The decoder accepts DER only (minimal lengths and integers, non-negative,
// nothing after the sequence) and returns False otherwise.
TBytes EcdsaDerEncode(const TBytes& r, const TBytes& s);
bool EcdsaDerDecode(const uint8_t* data, size_t count, TBytes& r, TBytes& s);

}  // namespace jvo
