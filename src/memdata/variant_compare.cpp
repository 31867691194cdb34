// Variant equality and ordering, and the fixed case folding of filter text.
#include "memdata/variant_compare.h"

#include <cstring>

#include "foundation/mem_utils.h"
#include "foundation/sql_timestamp.h"
#include "rtl/format.h"

namespace jvo {

namespace {

// memcmp promises no more than the sign of its result, so results like that are reduced here to
// the -1, 0 or 1 that VarCompareValue returns.
int Sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

// Uses operator< alone, so two unordered values come out as 0. A NaN would thus equal any number,
// which is why CompareNumbers settles NaN before calling this.
template <class T>
int Cmp(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

bool IsIntegerKind(TVarType t) { return t == varSmallint || t == varInteger || (t >= varShortInt && t <= varUInt64); }
bool IsFloatKind(TVarType t) { return t == varSingle || t == varDouble; }
bool IsStampKind(TVarType t) { return t == varSQLTimeStamp || t == varSQLTimeStampOffset; }

// A number made from text: a 64-bit integer when the text is one, else a
// double (EConvertError when it is neither).
Variant TextAsNumber(const Variant& v) {
  const String s = v.AsString();
  int64_t i;
  // The integer reading comes first because a double holds 53 significant bits: "9007199254740993"
  // stays exact here but would turn into 9007199254740992 through StrToFloat.
  if (TryStrToInt64(s, i)) return Variant(static_cast<long long>(i));
  return Variant(StrToFloat(s));
}

// Exact value of an integer or Currency Variant in ten-thousandths.
__int128 ScaledValue(const Variant& v) {
  // Currency already counts ten-thousandths, so integers are multiplied up to meet it: integer 2
  // becomes 20000 and orders above Currency 1.5, held as 15000. The largest UInt64 times 10000
  // does not fit 64 bits, hence __int128.
  const TVarType t = v.VType();
  if (t == varCurrency) return v.AsCurrency().Value;
  if (t == varUInt64) return static_cast<__int128>(v.AsUInt64()) * 10000;
  return static_cast<__int128>(v.AsInt64()) * 10000;
}

long double FloatValue(const Variant& v) {
  const TVarType t = v.VType();
  // UInt64 is taken before the integer test, which accepts it too, because values above 2^63 - 1
  // do not fit the AsInt64 path.
  if (t == varUInt64) return static_cast<long double>(v.AsUInt64());
  if (IsIntegerKind(t)) return static_cast<long double>(v.AsInt64());
  if (t == varCurrency) return static_cast<long double>(v.AsCurrency().Value) / 10000.0L;
  if (t == varSingle) return static_cast<long double>(v.AsSingle());
  return static_cast<long double>(v.AsDouble());
}

int CompareNumbers(const Variant& a, const Variant& b) {
  const TVarType ta = a.VType();
  const TVarType tb = b.VType();
  // FMTBcd is settled first, so FloatValue and ScaledValue, which have no branch for it, do not
  // receive one.
  if (ta == varFMTBcd || tb == varFMTBcd) return Sign(BcdCompare(a.AsBcd(), b.AsBcd()));
  if (IsFloatKind(ta) || IsFloatKind(tb)) {
    const long double x = FloatValue(a);
    const long double y = FloatValue(b);
    if (x != x || y != y) {
      // NaN orders after every number and equals itself, so a sort stays
      // consistent.
      if (x != x && y != y) return 0;
      return x != x ? 1 : -1;
    }
    return Cmp(x, y);
  }
  return Cmp(ScaledValue(a), ScaledValue(b));
}

int CompareBytes(const TBytes& a, const TBytes& b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  // An empty array may have a null data pointer, which memcmp must not be given even for zero
  // bytes. {1, 2} against {1, 2, 0} matches over the two shared bytes, and the lengths 2 and 3
  // then give -1.
  if (n > 0) {
    const int c = std::memcmp(a.data(), b.data(), n);
    if (c != 0) return Sign(c);
  }
  return Cmp(a.size(), b.size());
}

[[noreturn]] void Incomparable(const Variant& a, const Variant& b) { RaiseVarCastError(a.VType(), b.VType()); }

// Rank 2 stands for a real value. Below that the rank alone decides the order, so no conversion is
// tried on Null or Empty.
int NullRank(TVarType t) { return t == varNull ? 0 : (t == varEmpty ? 1 : 2); }

template <bool Upper>
String Fold(StringView s) {
  String out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    bool pair = false;
    // A surrogate pair is joined before mapping: D801 DC00 gives 0x10000 + (1 << 10) + 0 =
    // 0x10400. A surrogate without its partner goes to the mapping as a single unit.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      pair = true;
    }
    const char32_t f = Upper ? UnicodeUpperChar(c) : UnicodeLowerChar(c);
    // Splits a large result again: U+10400 in lower case is U+10428, where 0x428 >> 10 is 1 and
    // 0x428 & 0x3FF is 0x28, giving D801 DC28.
    if (f >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((f - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((f - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(f));
    }
    if (pair) ++i;
  }
  return out;
}

}  // namespace

bool VarIsNumericKind(TVarType t) {
  return (t >= varSmallint && t <= varCurrency) || (t >= varShortInt && t <= varUInt64) || t == varFMTBcd;
}

int VarCompareValue(const Variant& av, const Variant& bv) {
  // By-reference Variants are followed first, so the tag tests below see the type of the value
  // referred to.
  const Variant& a = av.Deref();
  const Variant& b = bv.Deref();
  const TVarType ta = a.VType();
  const TVarType tb = b.VType();
  // 1. Null and Empty.
  if (NullRank(ta) < 2 || NullRank(tb) < 2) return Cmp(NullRank(ta), NullRank(tb));
  // 2. Arrays and objects.
  if (ta == varByteArray && tb == varByteArray) return CompareBytes(a.ByteItems(), b.ByteItems());
  // A byte array reaches this test only when the other side is something else, since the pair of
  // byte arrays has already returned.
  if ((ta & varArray) != 0 || (tb & varArray) != 0 || ta == varSharedObject || tb == varSharedObject)
    Incomparable(a, b);
  // 3. Text.
  const bool textA = VarIsTextKind(ta);
  const bool textB = VarIsTextKind(tb);
  if (textA && textB) return Sign(WideStrCompare(a.AsString(), b.AsString()));
  // 4. Boolean.
  if (ta == varBoolean || tb == varBoolean) return Cmp(a.AsBoolean(), b.AsBoolean());
  // 5. Dates and time stamps.
  if (ta == tb && ta == varSQLTimeStamp) return Sign(CompareSQLTimeStamps(a.AsSQLTimeStamp(), b.AsSQLTimeStamp()));
  if (ta == tb && ta == varSQLTimeStampOffset)
    return Sign(CompareSQLTimeStampOffsets(a.AsSQLTimeStampOffset(), b.AsSQLTimeStampOffset()));
  // Two stamps of different kinds also arrive here, as the rules above took only pairs of the same
  // kind.
  if (ta == varDate || tb == varDate || IsStampKind(ta) || IsStampKind(tb)) {
    return Cmp(a.AsDateTime(), b.AsDateTime());
  }
  // 6. Numbers.
  const bool numA = VarIsNumericKind(ta);
  const bool numB = VarIsNumericKind(tb);
  if (numA && numB) return CompareNumbers(a, b);
  if (numA && textB) {
    // Text facing an FMTBcd is converted straight to BCD; going through TextAsNumber could round
    // its digits to a double.
    if (ta == varFMTBcd) return Sign(BcdCompare(a.AsBcd(), b.AsBcd()));
    return CompareNumbers(a, TextAsNumber(b));
  }
  if (textA && numB) {
    if (tb == varFMTBcd) return Sign(BcdCompare(a.AsBcd(), b.AsBcd()));
    return CompareNumbers(TextAsNumber(a), b);
  }
  // 7. Anything else.
  Incomparable(a, b);
}

bool VarSameValue(const Variant& av, const Variant& bv) {
  const Variant& a = av.Deref();
  const Variant& b = bv.Deref();
  const int ra = NullRank(a.VType());
  const int rb = NullRank(b.VType());
  // Settles Null and Empty by rank. Other pairs go on to VarCompareValue, so incompatible types
  // raise here as well instead of counting as unequal.
  if (ra < 2 || rb < 2) return ra == rb;
  return VarCompareValue(a, b) == 0;
}

int FixedTextCompare(StringView a, StringView b, bool caseInsensitive) {
  return caseInsensitive ? WideStrCompareText(a, b) : WideStrCompare(a, b);
}

int FixedTextLCompare(StringView a, StringView b, int maxLen, bool caseInsensitive) {
  return caseInsensitive ? WideStrLCompareText(a, b, maxLen) : WideStrLCompare(a, b, maxLen);
}

String FoldUpper(StringView s) { return Fold<true>(s); }
String FoldLower(StringView s) { return Fold<false>(s); }

}  // namespace jvo
