// NormalizeBcd: re-expresses a packed BCD value with another precision and
// scale.
//
// OutBcd receives InBcd's digits moved so that the decimal point stays put:
// integer digits are added or dropped at the front, fraction digits at the
// back, and the sign is kept. The result is False when a non-zero digit was
// dropped (OutBcd then holds the cut value) and False with OutBcd untouched
// when the request or the input cannot be represented: Precision above 64 or
// negative, Scale negative, above 63 or above Precision, or an input whose
// precision is above 64 or whose scale is above its precision.
#pragma once

#include "rtl/bcd.h"

namespace jvo {

bool NormalizeBcd(const TBcd& InBcd, TBcd& OutBcd, int Precision, int Scale);

// BcdInForm: NormalizeBcd(In, Out, Precision, Scale) would leave In as it
// is: the same precision and scale, no digit or byte beyond the precision,
// no special flag (or a precision it refuses). A value read from the server
// is stored in its column's form, so a reader may skip the normalisation.
bool BcdInForm(const TBcd& In, int Precision, int Scale);

}  // namespace jvo
