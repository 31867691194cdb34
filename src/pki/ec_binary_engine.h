// Arithmetic of the binary curves y^2 + x*y = x^3 + a*x^2 + b over GF(2^m)
// in polynomial basis on fixed arrays of 64-bit limbs (2 to 9, chosen by m):
// carry-less products (PCLMULQDQ when the CPU has it, otherwise integer
// products with holes), reduction by the trinomial or pentanomial word by
// word, inversion by a fixed Itoh-Tsujii chain, and the Lopez-Dahab
// Montgomery ladder on X/Z coordinates with y recovered at the end.
//
// Private scalars are brought to a fixed bit length (k + n or k + 2n, which
// have the bit length of n plus one) and run through the ladder with masked
// swaps, so every scalar costs the same field operations in the same order.
// Points from outside are checked: on the curve, x not 0, and of order n
// (n * P computed with the ladder is the point at infinity).
#pragma once

#include <memory>

#include "pki/cipher_suites.h"
#include "pki/ec_engine.h"
#include "rtl/ustring.h"

namespace jvo {

class TBinaryCurveEngine : public TCurveEngine {
 public:
  // Create: an engine for the reduction polynomial, a, b, Gx, Gy and n as
  // hexadecimal texts and the coordinate size in bytes. EScError
  // seWrongEllipticCurvesParameters when the polynomial has a middle term
  // within 64 degrees of m, m exceeds 574, G is not on the curve, or a
  // value does not fit; the curve class then stays on its big integers.
  static std::unique_ptr<TBinaryCurveEngine> Create(StringView poly, StringView a, StringView b, StringView gx,
                                                    StringView gy, StringView n, int fieldSize);
  // ForCurve: the shared engine of a named binary curve; nullptr for other
  // curves.
  static const TBinaryCurveEngine* ForCurve(TScECName curve);
};

}  // namespace jvo
