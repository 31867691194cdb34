// Equality and ordering of Variants, and the case folding of filter text.
//
// The record store compares Variants in filter expressions, in Variant
// fields (code 33) and wherever a caller asks for the order of two Variant
// values. The runtime's Variant defines conversions only; this is the one
// place that decides how two Variants compare. The table (also in
// docs/architecture.md, "Variant comparison"), checked in this order after
// following by-reference Variants:
//
//   1. Null and Empty: Null equals Null, Empty equals Empty; neither equals
//      any other value. Ordering: Null < Empty < every other value.
//   2. Byte arrays (0x2011) against byte arrays: unsigned bytes, then the
//      shorter first. Against anything else, and any other array or
//      record-store object (0x113): EVariantError "Could not convert variant
//      of type (X) into type (Y)".
//   3. Text against text (tags 8, 0x100, 0x102; 8-bit text is UTF-8):
//      by code point, case-sensitively (WideStrCompare), never the locale.
//   4. Boolean against anything: the other side converted to Boolean by the
//      conversion table (numbers: non-zero is True; text: "True"/"False" or a
//      number), then False < True.
//   5. SQL time stamp against the same kind: the time-stamp comparison
//      (fields; with offset, in UTC). Date (7) or a time stamp against
//      anything else: both converted to a date-time (text by StrToDateTime),
//      compared as doubles.
//   6. Numbers: the numeric tags are 2 to 6, 16 to 21 and FMTBcd (0x110),
//      one set for every comparison. Text against a number is read as a
//      64-bit integer when it is one, else as a double (fixed settings, '.');
//      text that is no number raises EConvertError. Two numbers compare by
//      value: with an FMTBcd side both as BCD; with a Single or Double side
//      both as 80-bit floats (exact for every integer and double); otherwise
//      integers and Currency exactly (Currency as ten-thousandths).
//   7. Any other pair: EVariantError as in 2.
//
// FoldUpper / FoldLower: the case mapping of filter text, the Unicode simple
// mapping of the fixed C.UTF-8 locale per code point (the same folding as
// WideStrCompareText), so results never depend on the machine's locale.
#pragma once

#include "rtl/variant.h"
#include "rtl/variant_payload.h"

namespace jvo {

// VarIsNumericKind: the one numeric tag set (2..6, 16..21, FMTBcd).
bool VarIsNumericKind(TVarType t);
// VarIsTextKind: 8, 0x100, 0x102.
inline bool VarIsTextKind(TVarType t) { return t == varOleStr || t == varString || t == varUString; }

// VarCompareValue: -1, 0 or 1 by the table above; raises where it says.
int VarCompareValue(const Variant& a, const Variant& b);
// VarSameValue: equality by the same table; Null and Empty never raise.
bool VarSameValue(const Variant& a, const Variant& b);

// FixedTextCompare / FixedTextLCompare: code-point order, case-insensitive
// with the same folding (WideStrCompare(Text) and WideStrLCompare(Text) of
// the foundation layer); the L form compares at most maxLen units of each.
int FixedTextCompare(StringView a, StringView b, bool caseInsensitive);
int FixedTextLCompare(StringView a, StringView b, int maxLen, bool caseInsensitive);

String FoldUpper(StringView s);
String FoldLower(StringView s);

}  // namespace jvo
