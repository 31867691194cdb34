/*
 * Parses strict decimal numbers and implements the copying, comparing and text forms of the small
 * HTTP value classes. TryParseDecimal does the digit and range checking for both StrToIntStrict
 * and TScVersion::Parse, which turn its false result into EConvertError. The AssignTo methods
 * check the class of the destination before casting it, so they depend on AssignError not
 * returning.
 */
#include "transport/http_values.h"

#include <limits>

#include "foundation/cr_functions.h"
#include "rtl/exception.h"

namespace jvo {

bool TryParseDecimal(StringView s, int64_t Max, int64_t& Value) {
  if (s.empty()) return false;
  int64_t v = 0;
  for (char16_t c : s) {
    if (c < u'0' || c > u'9') return false;
    int digit = c - u'0';
    // Tests the limit before multiplying, so v cannot overflow on the way. With Max 2147483647 and
    // v 214748364, a digit 7 gives the bound 214748364 and passes, while 8 gives 214748363 and is
    // refused. Value stays untouched on failure.
    if (v > (Max - digit) / 10) return false;
    v = v * 10 + digit;
  }
  Value = v;
  return true;
}

int32_t StrToIntStrict(const String& s) {
  StringView digits = s;
  bool negative = !digits.empty() && digits[0] == u'-';
  if (negative) digits.remove_prefix(1);
  int64_t v;
  // The limit is one higher after a minus sign, so "-2147483648" is accepted; negating in 64 bits
  // keeps that case from overflowing. A lone "-" leaves no digits and fails.
  if (!TryParseDecimal(digits, int64_t(std::numeric_limits<int32_t>::max()) + (negative ? 1 : 0), v))
    throw EConvertError(u"'" + s + u"' is not a valid integer value");
  return int32_t(negative ? -v : v);
}

void TScVersion::AssignTo(TCRPersistentOptions* Dest) const {
  if (!IsClass(Dest, TScVersion::ClassInfo())) AssignError(Dest);
  auto* d = static_cast<TScVersion*>(Dest);
  d->Major = Major;
  d->Minor = Minor;
  d->Build = Build;
  d->Revision = Revision;
}

// An absent part is -1 and compares as such, so 1.1 and 1.1.0 are different.
bool TScVersion::IsEqual(const TScVersion* Obj) const {
  return Obj != nullptr && Obj->Major == Major && Obj->Minor == Minor && Obj->Build == Build &&
         Obj->Revision == Revision;
}

void TScVersion::Parse(const String& Value) {
  auto fail = [] { throw EConvertError(u"Invalid version format"); };
  size_t dots[3];
  int count = 0;
  for (size_t i = 0; i < Value.size(); ++i) {
    char16_t c = Value[i];
    if (c == u'.') {
      if (count == 3) fail();
      dots[count++] = i;
    } else if (c < u'0' || c > u'9') {
      fail();
    }
  }
  if (count == 0) fail();
  // Converts the characters from from up to, but not including, to. An empty part, as in "1..2",
  // is caught here rather than in the scan above.
  auto part = [&](size_t from, size_t to) -> int32_t {
    int64_t v;
    if (!TryParseDecimal(StringView(Value).substr(from, to - from), std::numeric_limits<int32_t>::max(), v)) fail();
    return int32_t(v);
  };
  Major = part(0, dots[0]);
  Minor = part(dots[0] + 1, count >= 2 ? dots[1] : Value.size());
  Build = count >= 2 ? part(dots[1] + 1, count >= 3 ? dots[2] : Value.size()) : -1;
  Revision = count >= 3 ? part(dots[2] + 1, Value.size()) : -1;
}

String TScVersion::ToString() const {
  String s = IntToStr(Major) + u"." + IntToStr(Minor);
  // Appended piece by piece: u"." + IntToStr(...) makes GCC 12 at -O3 warn falsely of a huge memcpy.
  if (Build >= 0) (s += u'.') += IntToStr(Build);
  if (Revision >= 0) (s += u'.') += IntToStr(Revision);
  return s;
}

TScNetworkCredential::~TScNetworkCredential() { WipeString(Password); }

void TScNetworkCredential::AssignTo(TCRPersistentOptions* Dest) const {
  if (!IsClass(Dest, TScNetworkCredential::ClassInfo())) AssignError(Dest);
  auto* d = static_cast<TScNetworkCredential*>(Dest);
  if (d == this) return;
  d->Domain = Domain;
  d->Password = Password;
  d->UserName = UserName;
}

void TScWebProxy::AssignTo(TCRPersistentOptions* Dest) const {
  if (!IsClass(Dest, TScWebProxy::ClassInfo())) AssignError(Dest);
  auto* d = static_cast<TScWebProxy*>(Dest);
  if (d == this) return;
  d->Address = Address;
  d->Port = Port;
  d->FCredentials.Assign(&FCredentials);
}

}  // namespace jvo
