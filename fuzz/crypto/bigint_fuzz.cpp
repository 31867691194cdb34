// Fuzz target: TBigInteger division, modular exponentiation and text
// conversion against the plain word algorithms (Knuth's algorithm D and
// Barrett square-and-multiply on 32-bit words).
//
// Input: byte 0 selects the operation, byte 1 splits the rest into operands.
//   0: a div b, a mod b          1: a^e mod m (e at most 24 bytes)
//   2: text in a radix, back to text
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "../../tests/crypto/bigint_reference.h"
#include "crypto/bigint.h"
#include "rtl/exception.h"

using jvo::TBigInteger;
using jvo::TBytes;
namespace ref = jvo::bigint_ref;

namespace {

ref::W Words(const TBytes& be) {
  ref::W w((be.size() + 3) / 4, 0);
  for (size_t i = 0; i < be.size(); ++i) w[i / 4] |= static_cast<uint32_t>(be[be.size() - 1 - i]) << (8 * (i % 4));
  ref::Trim(w);
  return w;
}

ref::W Words(const TBigInteger& x) {
  ref::W w = x.GetData();
  ref::Trim(w);
  return w;
}

void Check(bool ok) {
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 2048) return 0;
  const uint8_t op = data[0] % 3;
  const size_t split = 2 + (size - 2) * data[1] / 256;
  TBytes a(data + 2, data + split), b(data + split, data + size);
  if (op == 0) {
    TBigInteger x(a), y(b);
    ref::W u = Words(a), v = Words(b);
    if (v.empty()) {
      bool raised = false;
      try {
        x.Div_(y);
      } catch (const jvo::EZeroDivide&) {
        raised = true;
      }
      Check(raised);
      return 0;
    }
    ref::W q, r;
    ref::DivMod(u, v, q, r);
    Check(Words(*x.Div_(y)) == q);
    Check(Words(*x.Mod_(y)) == r);
    // Signed: truncated quotient, remainder in 0 .. |y|-1, q*y + r' = x.
    auto nx = x.Negate();
    auto nq = nx->Div_(y);
    auto nr = nx->Mod_(y);
    Check(!nr->IsNegative() && nr->Less(y));
    Check(nq->Mul(y)->Add(*nr)->Equal(*nx) || nq->Minus(1)->Mul(y)->Add(*nr)->Equal(*nx));
  } else if (op == 1) {
    if (b.size() < 2) return 0;
    const size_t eLen = std::min<size_t>(24, b.size() / 2);  // both sides of the 64-bit split
    TBytes e(b.begin(), b.begin() + static_cast<ptrdiff_t>(eLen)), m(b.begin() + static_cast<ptrdiff_t>(eLen), b.end());
    ref::W mw = Words(m);
    if (mw.empty() || (mw.size() == 1 && mw[0] < 2)) return 0;
    TBigInteger x(a), ex(e), mod(m);
    const ref::W want = ref::ModPow(Words(a), Words(e), mw);
    Check(Words(*x.ModPow(ex, mod)) == want);
    if (mw[0] & 1) Check(Words(*x.ModPowSecret(ex, mod)) == want);  // the secret path, odd moduli only
  } else {
    const int radix = 2 + data[1] % 35;
    jvo::String text;
    for (size_t i = 2; i < size; ++i) text.push_back(static_cast<char16_t>(data[i]));
    try {
      TBigInteger x(text, radix);
      TBigInteger back(x.ToString(radix), radix);
      Check(back.Equal(x));
    } catch (const jvo::Exception& e) {
      Check(e.Message() == u"Invalid input arguments" || e.Message() == u"Value negative underflow");
    }
  }
  return 0;
}
