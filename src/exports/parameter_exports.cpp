// The parameter row and the writable row: a command's parameters described
// by the host, then given values by the setters; each value reaches the
// command converted to the type its parameter was declared with. Output
// parameters are read back through the row getters (output_parameters.cpp).
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>

#include "exports/call_lock.h"
#include "exports/handles.h"
#include "rtl/bcd.h"
#include "rtl/currency.h"
#include "rtl/datetime.h"
#include "rtl/format.h"

using namespace jvo;
using namespace jvo::exports;

namespace jvo::exports {

TCRSQLParameter* ParameterOf(TCRSQLCommandWrapper* w, int32_t ordinal) {
  if (ordinal < 0 || size_t(ordinal) >= w->FParameters.size()) return nullptr;
  return w->FParameters[size_t(ordinal)].get();
}

}  // namespace jvo::exports

namespace {

// DescribeOutputSize: an output (INOUT, OUT, RETURN) is declared for any
// value the statement may set, not for the one it takes in: text and bytes
// by the described size (bytes of the host's buffer; 0, none described: the
// largest), a decimal without a described precision with none either.
void DescribeOutputSize(const TCRSQLParameter& p, TParamDesc& d, bool null) {
  const int32_t described = int32_t(std::clamp<int64_t>(p.Size, 0, INT32_MAX));
  switch (p.DBXType) {
    case DBX_TYPE_ANSISTRING:
    case DBX_TYPE_WIDESTRING:
    case DBX_TYPE_BYTES:
    case DBX_TYPE_VARBYTES: d.SetSize(described); break;
    case DBX_TYPE_BLOB: d.SetSize(0); break;
    case DBX_TYPE_BCD:
    case DBX_TYPE_FMTBCD:
      if (null && (p.Precision <= 0 || p.Precision > 38)) d.SetSize(0);
      break;
    default: break;
  }
}

// SetRowParameter: the value (null for none) of parameter Ordinal to the
// command. A length of 0 stands for the declared size unless Exact.
DBXStatus SetRowParameter(TCRSQLCommandWrapper* w, int32_t ordinal, const void* value, int32_t length,
                          bool exact = false) {
  TCRSQLParameter* p = ParameterOf(w, ordinal);
  if (p == nullptr) return DBXERR_OUTOFRANGE;
  if (length == 0 && !exact) length = static_cast<int32_t>(p->Size);
  const DBXStatus status = w->FCommand->setParameter(
      uint16_t(ordinal + 1), uint16_t(p->ChildPosition), uint8_t(p->ParamDirection), uint16_t(p->DBXType),
      uint16_t(p->DBXSubType), static_cast<int32_t>(p->Precision), p->Scale, length, value, value == nullptr ? 1 : 0);
  if (status == DBXERR_NONE) p->Set = true;
  TParamDescs& list = w->FCommand->Params();
  if (status == DBXERR_NONE && p->ParamDirection != DBX_PARAM_IN && ordinal < list.Count() &&
      list.Items(ordinal) != nullptr)
    DescribeOutputSize(*p, *list.Items(ordinal), value == nullptr);
  // A parameter the statement did not name takes the framework's name: the
  // server returns output values by name. The return value's name is the
  // batch's variable where a text uses it ("EXEC @r = p ?; SELECT @r"); a
  // procedure's call does not send it (its return status has no name).
  if (!p->Name.empty() && ordinal < list.Count() && list.Items(ordinal) != nullptr &&
      list.Items(ordinal)->GetName().empty()) {
    String name(p->Name);
    while (!name.empty() && name.front() == u'@') name.erase(0, 1);
    list.Items(ordinal)->SetName(name);
  }
  return status;
}

}  // namespace

namespace jvo::exports {

// DeclareParameterValues: DeclareOutputParameters for a command with
// parameters. Every output and return parameter reaches the command as a
// null value of its type before the statement runs; so does every input
// (and INOUT) parameter that was described and never set, in every form of
// the statement, except that an input parameter of a stored procedure
// reaches it unbound: the call leaves it out, so that the procedure's
// default applies.
DBXStatus DeclareParameterValues(TCRSQLCommandWrapper* w) {
  int32_t storedProc = 0;
  int16_t length = 0;
  w->FCommand->GetOption(eCommStoredProc, &storedProc, int32_t(sizeof storedProc), &length);
  for (size_t i = 0; i < w->FParameters.size(); ++i) {
    TCRSQLParameter* p = w->FParameters[i].get();
    if (p == nullptr) continue;
    const bool unset = !p->Set && (p->ParamDirection == DBX_PARAM_IN || p->ParamDirection == DBX_PARAM_INOUT);
    if (p->ParamDirection != DBX_PARAM_OUT && p->ParamDirection != DBX_PARAM_RETURN && !unset) continue;
    const DBXStatus status = SetRowParameter(w, int32_t(i), nullptr, 0);
    if (status != DBXERR_NONE) return status;
    if (unset) {
      p->Set = false;
      if (storedProc != 0 && p->ParamDirection == DBX_PARAM_IN)
        w->FCommand->Params().Items(int32_t(i))->SetIsBound(false);
    }
  }
  return DBXERR_NONE;
}

}  // namespace jvo::exports

namespace {

// TSetterValue: the value a fixed-width setter was given, in its own kind.
// It reaches the command in the representation of the type the parameter
// was declared with and with exactly that width, never as "the declared
// size" of bytes read from the setter's smaller (or other) value.
struct TSetterValue {
  enum TKind { vkInteger, vkFloat, vkBcd, vkTimeStamp, vkTimeStampOffset, vkDate, vkTime } Kind;
  const char16_t* Setter;
  int64_t Integer = 0;
  double Float = 0;
  ::TBcd Bcd{};
  ::TSQLTimeStamp TimeStamp{};
  ::TSQLTimeStampOffset Offset{};
};

[[noreturn]] void RaiseMismatch(const char16_t* setter, int32_t declared) {
  throw EDBXError(DBXERR_NOTSUPPORTED,
                  Format(u"%s cannot set a parameter declared with type %d", String(setter), declared));
}

[[noreturn]] void RaiseSetterMismatch(const TSetterValue& v, int32_t declared) { RaiseMismatch(v.Setter, declared); }

[[noreturn]] void RaiseSetterRange(const TSetterValue& v, int32_t declared, const String& text) {
  throw EDBXError(DBXERR_INVALIDPARAM,
                  Format(u"%s: the value %s is out of the range of parameter type %d", String(v.Setter), text,
                         declared));
}

// SetterBcd: a numeric setter value as an exact decimal (a double by its
// shortest decimal text).
jvo::TBcd SetterBcd(const TSetterValue& v, int32_t declared) {
  switch (v.Kind) {
    case TSetterValue::vkInteger: return Int64ToBcd(v.Integer);
    case TSetterValue::vkFloat:
      if (!std::isfinite(v.Float)) RaiseSetterRange(v, declared, FloatToStr(v.Float));
      return DoubleToBcd(v.Float);
    case TSetterValue::vkBcd: {
      jvo::TBcd b;
      static_assert(sizeof b == sizeof v.Bcd);
      std::memcpy(static_cast<void*>(&b), &v.Bcd, sizeof b);
      return b;
    }
    default: RaiseSetterMismatch(v, declared);
  }
}

// SetterInteger: a numeric setter value as a whole number within [Lo, Hi]
// (a fraction or a value outside fails, nothing is cut).
int64_t SetterInteger(const TSetterValue& v, int32_t declared, int64_t lo, int64_t hi) {
  int64_t n = v.Integer;
  if (v.Kind != TSetterValue::vkInteger) {
    const String text = BcdToStr(SetterBcd(v, declared));
    if (!TryStrToInt64(text, n)) RaiseSetterRange(v, declared, text);
  }
  if (n < lo || n > hi) RaiseSetterRange(v, declared, IntToStr(n));
  return n;
}

// ServerDecimal: B as a decimal SQL Server holds (38 digits at most, all
// of them after the point at most): fraction zeros past what it holds are
// dropped, as they change nothing; a value that still needs more digits is
// refused with their count (nothing is rounded).
jvo::TBcd ServerDecimal(const TSetterValue& v, int32_t declared, const jvo::TBcd& b) {
  constexpr int kDigits = 38;
  const String given = BcdToStr(b);
  String text = given;
  const size_t dot = text.find(u'.');
  int whole = 0;  // digits before the point, leading zeros left out
  for (size_t i = 0; i < std::min(dot, text.size()); ++i)
    if (text[i] >= u'0' && text[i] <= u'9' && (whole > 0 || text[i] != u'0')) ++whole;
  int fraction = dot == String::npos ? 0 : int(text.size() - dot - 1);
  while (fraction > 0 && (fraction > kDigits || whole + fraction > kDigits) && text.back() == u'0') {
    text.pop_back();
    --fraction;
  }
  if (fraction == 0 && dot != String::npos) text.erase(dot);
  if (fraction > kDigits)
    throw EDBXError(DBXERR_INVALIDPARAM,
                    Format(u"%s: the value %s has %d digits after the point; a decimal of SQL Server holds at most "
                           u"%d (parameter type %d)",
                           String(v.Setter), given, fraction, kDigits, declared));
  if (whole + fraction > kDigits)
    throw EDBXError(DBXERR_INVALIDPARAM,
                    Format(u"%s: the value %s has %d digits; a decimal of SQL Server holds at most %d (parameter type "
                           u"%d)",
                           String(v.Setter), given, whole + fraction, kDigits, declared));
  return text.size() == given.size() ? b : StrToBcd(text);
}

double SetterFloat(const TSetterValue& v, int32_t declared) {
  switch (v.Kind) {
    case TSetterValue::vkInteger: return double(v.Integer);
    case TSetterValue::vkFloat: return v.Float;
    case TSetterValue::vkBcd: return BcdToDouble(SetterBcd(v, declared));
    default: RaiseSetterMismatch(v, declared);
  }
}

// The last day a date holds: 9999-12-31, counted with 0001-01-01 as day 1.
constexpr int64_t kLastDay = 3652059;

// SetSetterValue: V to parameter Ordinal, converted to its declared type.
DBXStatus SetSetterValue(TCRSQLCommandWrapper* w, int32_t ordinal, const TSetterValue& v) {
  TCRSQLParameter* p = ParameterOf(w, ordinal);
  if (p == nullptr) return DBXERR_OUTOFRANGE;
  const int32_t declared = p->DBXType;
  uint8_t slot[sizeof(::TSQLTimeStampOffset) > sizeof(::TBcd) ? sizeof(::TSQLTimeStampOffset) : sizeof(::TBcd)];
  auto put = [&](const auto& value) {
    static_assert(sizeof value <= sizeof slot);
    std::memcpy(slot, &value, sizeof value);
    return SetRowParameter(w, ordinal, slot, int32_t(sizeof value), true);
  };
  const bool numeric = v.Kind == TSetterValue::vkInteger || v.Kind == TSetterValue::vkFloat ||
                       v.Kind == TSetterValue::vkBcd;
  // Whole-number types: their range and width (the low bytes of the value,
  // little-endian as every record here).
  static constexpr struct {
    int32_t Type;
    int64_t Lo, Hi;
    int32_t Width;
  } kWhole[] = {{DBX_TYPE_INT8, INT8_MIN, INT8_MAX, 1},   {DBX_TYPE_UINT8, 0, UINT8_MAX, 1},
                {DBX_TYPE_INT16, INT16_MIN, INT16_MAX, 2}, {DBX_TYPE_UINT16, 0, UINT16_MAX, 2},
                {DBX_TYPE_INT32, INT32_MIN, INT32_MAX, 4}, {DBX_TYPE_UINT32, 0, UINT32_MAX, 4},
                {DBX_TYPE_INT64, INT64_MIN, INT64_MAX, 8}};
  for (const auto& k : kWhole) {
    if (k.Type != declared) continue;
    if (!numeric) RaiseSetterMismatch(v, declared);
    const int64_t n = SetterInteger(v, declared, k.Lo, k.Hi);
    std::memcpy(slot, &n, sizeof n);
    return SetRowParameter(w, ordinal, slot, k.Width, true);
  }
  switch (declared) {
    case DBX_TYPE_BOOLEAN:
      if (v.Kind != TSetterValue::vkInteger) RaiseSetterMismatch(v, declared);
      return put(int16_t(v.Integer != 0 ? 1 : 0));
    case DBX_TYPE_SINGLE: {
      if (!numeric) RaiseSetterMismatch(v, declared);
      const double d = SetterFloat(v, declared);
      if (std::isfinite(d) && std::fabs(d) > double(FLT_MAX)) RaiseSetterRange(v, declared, FloatToStr(d));
      return put(float(d));
    }
    case DBX_TYPE_DOUBLE:
      if (!numeric) RaiseSetterMismatch(v, declared);
      if (p->DBXSubType == DBX_SUBTYPE_MONEY) {
        // Money travels as its count of ten-thousandths.
        const jvo::TBcd b = SetterBcd(v, declared);
        Currency c;
        if (BcdScale(b) > 4 || !TryStrToCurr(BcdToStr(b), c)) RaiseSetterRange(v, declared, BcdToStr(b));
        return put(c.Value);
      }
      return put(SetterFloat(v, declared));
    case DBX_TYPE_BCD:
    case DBX_TYPE_FMTBCD:
      if (!numeric) RaiseSetterMismatch(v, declared);
      return put(ServerDecimal(v, declared, SetterBcd(v, declared)));
    case DBX_TYPE_DATETIME:
      // Milliseconds, as a double (what SetDouble gives).
      if (v.Kind != TSetterValue::vkFloat) RaiseSetterMismatch(v, declared);
      return put(v.Float);
    case DBX_TYPE_DATE:
      if (v.Kind != TSetterValue::vkDate) RaiseSetterMismatch(v, declared);
      if (v.Integer < 1 || v.Integer > kLastDay)
        throw EDBXError(DBXERR_INVALIDPARAM, Format(u"SetDate: day %d is no date: days run from 1 (0001-01-01) to "
                                                    u"3652059 (9999-12-31)",
                                                    v.Integer));
      return put(int32_t(v.Integer));
    case DBX_TYPE_TIME:
      if (v.Kind != TSetterValue::vkTime) RaiseSetterMismatch(v, declared);
      if (v.Integer < 0 || v.Integer >= MSecsPerDay)
        throw EDBXError(DBXERR_INVALIDPARAM, Format(u"SetTime: %d milliseconds is no time of day: a time runs from 0 "
                                                    u"(00:00:00.000) to 86399999 (23:59:59.999)",
                                                    v.Integer));
      return put(int32_t(v.Integer));
    case DBX_TYPE_TIMESTAMP:
      if (v.Kind != TSetterValue::vkTimeStamp) RaiseSetterMismatch(v, declared);
      return put(v.TimeStamp);
    case DBX_TYPE_TIMESTAMPOFFSET:
      if (v.Kind != TSetterValue::vkTimeStampOffset) RaiseSetterMismatch(v, declared);
      return put(v.Offset);
    default: RaiseSetterMismatch(v, declared);
  }
}

DBXStatus SetFixed(const TCallLock& serial, int32_t ordinal, const TSetterValue& value) {
  return WithWrapper(serial, [&](TCRSQLCommandWrapper* found) { return SetSetterValue(found, ordinal, value); });
}

// The kinds of value the text and bytes setters give to.
enum TTextKind { tkNone, tkNarrow, tkWide, tkBinary };

// TextKindOf: what a parameter declared as P takes from SetString,
// SetWideString and SetBytes: text in 8-bit form (ANSISTRING, a MEMO blob),
// in UTF-16 (WIDESTRING, a WIDEMEMO blob), bytes (BYTES, VARBYTES, any other
// blob), or nothing (every other type: it has setters of its own).
TTextKind TextKindOf(const TCRSQLParameter* p) {
  switch (p->DBXType) {
    case fldZSTRING: return p->DBXSubType == fldstWIDEMEMO ? tkWide : tkNarrow;
    case fldWIDESTRING: return tkWide;
    case fldBLOB:
      return p->DBXSubType == fldstMEMO ? tkNarrow : p->DBXSubType == fldstWIDEMEMO ? tkWide : tkBinary;
    case fldBYTES:
    case fldVARBYTES: return tkBinary;
    default: return tkNone;
  }
}

// SetTextParameter: the text of SetString (Utf8) or SetWideString (*Wide)
// in the form of the type the parameter was declared with: UTF-16 for wide
// text and wide memos, UTF-8 for the rest. The text goes exactly as long as
// it was given, a NUL inside it too: the short text types take it with the
// terminator their value buffer carries (and only that one is left out), the
// memos take exactly its bytes. Binary types take the bytes of the text as
// it came; any other type refuses the text (5).
DBXStatus SetTextParameter(TCRSQLCommandWrapper* w, int32_t ordinal, std::string_view utf8, const StringView* wide) {
  const TCRSQLParameter* p = ParameterOf(w, ordinal);
  if (p == nullptr) return DBXERR_OUTOFRANGE;
  const TTextKind kind = TextKindOf(p);
  const bool text = p->DBXType == fldZSTRING || p->DBXType == fldWIDESTRING;
  // The host's UTF-8 is decoded strictly: an ill-formed sequence (an
  // overlong ', an encoded surrogate, a cut character) refuses the value
  // (9) rather than becoming characters the host never wrote.
  if (wide == nullptr && (kind == tkWide || kind == tkNarrow)) {
    const char16_t* why = nullptr;
    const size_t at = Utf8InvalidAt(utf8, &why);
    if (at != std::string_view::npos)
      throw EDBXError(DBXERR_INVALIDPARAM, u"The text of parameter " + IntToStr(int64_t(ordinal)) +
                                               u" is not well-formed UTF-8: " + why + u" at byte " +
                                               IntToStr(int64_t(at)));
  }
  if (kind == tkWide) {
    String units = wide != nullptr ? String(*wide) : Utf8ToString(utf8);
    if (units.size() > size_t(INT32_MAX - 2) / 2) return DBXERR_INVALIDPARAM;
    const int32_t bytes = int32_t(2 * units.size());
    return SetRowParameter(w, ordinal, units.c_str(), text ? bytes + 2 : bytes, true);
  }
  if (kind == tkNarrow) {
    const std::string bytes = wide != nullptr ? StringToUtf8(*wide) : std::string(utf8);
    if (bytes.size() > size_t(INT32_MAX - 1)) return DBXERR_INVALIDPARAM;
    return SetRowParameter(w, ordinal, bytes.c_str(), int32_t(text ? bytes.size() + 1 : bytes.size()), true);
  }
  if (kind == tkNone) RaiseMismatch(wide != nullptr ? u"SetWideString" : u"SetString", p->DBXType);
  if (wide != nullptr) {
    // UTF-16 units, little-endian, as the host holds them.
    return SetRowParameter(w, ordinal, wide->data(), int32_t(2 * wide->size()), true);
  }
  return SetRowParameter(w, ordinal, utf8.data(), int32_t(utf8.size()), true);
}

// SetBytesParameter: SetBytes's Length bytes at Value: a binary type takes
// them as they are, a text type as its text (UTF-8 for the 8-bit kinds,
// UTF-16 little-endian units for the wide ones, which take whole units
// only: 9 otherwise), any other type refuses them (5).
DBXStatus SetBytesParameter(TCRSQLCommandWrapper* w, int32_t ordinal, const uint8_t* value, size_t length) {
  const TCRSQLParameter* p = ParameterOf(w, ordinal);
  if (p == nullptr) return DBXERR_OUTOFRANGE;
  switch (TextKindOf(p)) {
    case tkBinary: return SetRowParameter(w, ordinal, value, int32_t(length), true);
    case tkNarrow:
      return SetTextParameter(w, ordinal, std::string_view(reinterpret_cast<const char*>(value), length), nullptr);
    case tkWide: {
      if (length % 2 != 0)
        throw EDBXError(DBXERR_INVALIDPARAM, Format(u"SetBytes: %d bytes are no whole UTF-16 units for type %d",
                                                    int64_t(length), p->DBXType));
      String units(length / 2, u'\0');
      for (size_t i = 0; i < units.size(); ++i) units[i] = char16_t(value[2 * i] | value[2 * i + 1] << 8);
      const StringView view(units);
      return SetTextParameter(w, ordinal, {}, &view);
    }
    default: RaiseMismatch(u"SetBytes", p->DBXType);
  }
}

TSetterValue IntegerValue(const char16_t* setter, int64_t v) {
  TSetterValue s{TSetterValue::vkInteger, setter};
  s.Integer = v;
  return s;
}

}  // namespace

extern "C" {

DBXStatus DBXParameterRow_SetParameterType(DBXParameterRow row, int32_t ordinal, const char16_t* name,
                                           int32_t childPosition, int32_t direction, int32_t type, int32_t subType,
                                           int64_t size, int64_t precision, int32_t scale) {
  const TCallLock serial(row);
  return WithWrapper(serial, [&](TCRSQLCommandWrapper* w) -> DBXStatus {
    if (ordinal < 0 || ordinal >= 65535) return DBXERR_OUTOFRANGE;
    if (size_t(ordinal) >= w->FParameters.size()) w->FParameters.resize(size_t(ordinal) + 1);
    auto& p = w->FParameters[size_t(ordinal)];
    if (!p) p = std::make_unique<TCRSQLParameter>();
    const bool set = p->Set;
    *p = TCRSQLParameter{name != nullptr ? String(name) : String(), childPosition, direction, type, subType, size,
                         precision, scale};
    p->Set = set;
    return DBXERR_NONE;
  });
}

// ---- writable row ----

DBXStatus DBXWritableRow_SetNull(DBXWritableRow row, int32_t ordinal) {
  const TCallLock serial(row);
  return WithWrapper(serial,
                     [&](TCRSQLCommandWrapper* w) { return SetRowParameter(w, ordinal, nullptr, 0); });
}

DBXStatus DBXWritableRow_SetString(DBXWritableRow row, int32_t ordinal, const char* value, int64_t length) {
  const TCallLock serial(row);
  return WithWrapper(serial, [&](TCRSQLCommandWrapper* w) -> DBXStatus {
    if (value == nullptr && length > 0) return DBXERR_FAILURE;
    if (length < 0 || length > INT32_MAX - 1) return DBXERR_INVALIDPARAM;
    return SetTextParameter(w, ordinal, std::string_view(value != nullptr ? value : "", size_t(length)), nullptr);
  });
}

DBXStatus DBXWritableRow_SetWideString(DBXWritableRow row, int32_t ordinal, const char16_t* value, int64_t length) {
  const TCallLock serial(row);
  return WithWrapper(serial, [&](TCRSQLCommandWrapper* w) -> DBXStatus {
    if (value == nullptr && length > 0) return DBXERR_FAILURE;
    if (length < 0 || length > (INT32_MAX - 2) / 2) return DBXERR_INVALIDPARAM;
    const StringView text(value != nullptr ? value : u"", size_t(length));
    return SetTextParameter(w, ordinal, {}, &text);
  });
}

DBXStatus DBXWritableRow_SetBoolean(DBXWritableRow row, int32_t ordinal, int32_t value) {
  const TCallLock serial(row);
  return SetFixed(serial, ordinal, IntegerValue(u"SetBoolean", value != 0 ? 1 : 0));
}
DBXStatus DBXWritableRow_SetUInt8(DBXWritableRow row, int32_t ordinal, uint8_t value) {
  const TCallLock serial(row);
  return SetFixed(serial, ordinal, IntegerValue(u"SetUInt8", value));
}
DBXStatus DBXWritableRow_SetInt8(DBXWritableRow row, int32_t ordinal, int8_t value) {
  const TCallLock serial(row);
  return SetFixed(serial, ordinal, IntegerValue(u"SetInt8", value));
}
DBXStatus DBXWritableRow_SetInt16(DBXWritableRow row, int32_t ordinal, int16_t value) {
  const TCallLock serial(row);
  return SetFixed(serial, ordinal, IntegerValue(u"SetInt16", value));
}
DBXStatus DBXWritableRow_SetInt32(DBXWritableRow row, int32_t ordinal, int32_t value) {
  const TCallLock serial(row);
  return SetFixed(serial, ordinal, IntegerValue(u"SetInt32", value));
}
DBXStatus DBXWritableRow_SetInt64(DBXWritableRow row, int32_t ordinal, int64_t value) {
  const TCallLock serial(row);
  return SetFixed(serial, ordinal, IntegerValue(u"SetInt64", value));
}
DBXStatus DBXWritableRow_SetSingle(DBXWritableRow row, int32_t ordinal, float value) {
  const TCallLock serial(row);
  TSetterValue v{TSetterValue::vkFloat, u"SetSingle"};
  v.Float = value;
  return SetFixed(serial, ordinal, v);
}
DBXStatus DBXWritableRow_SetDouble(DBXWritableRow row, int32_t ordinal, double value) {
  const TCallLock serial(row);
  TSetterValue v{TSetterValue::vkFloat, u"SetDouble"};
  v.Float = value;
  return SetFixed(serial, ordinal, v);
}
DBXStatus DBXWritableRow_SetBcd(DBXWritableRow row, int32_t ordinal, ::TBcd value) {
  const TCallLock serial(row);
  TSetterValue v{TSetterValue::vkBcd, u"SetBcd"};
  v.Bcd = value;
  return SetFixed(serial, ordinal, v);
}
DBXStatus DBXWritableRow_SetTimeStamp(DBXWritableRow row, int32_t ordinal, const ::TSQLTimeStamp* value) {
  const TCallLock serial(row);
  if (value == nullptr) return serial.Wrapper() != nullptr ? DBXERR_FAILURE : serial.Missing();
  TSetterValue v{TSetterValue::vkTimeStamp, u"SetTimeStamp"};
  v.TimeStamp = *value;
  return SetFixed(serial, ordinal, v);
}
DBXStatus DBXWritableRow_SetTimeStampOffset(DBXWritableRow row, int32_t ordinal, const ::TSQLTimeStampOffset* value) {
  const TCallLock serial(row);
  if (value == nullptr) return serial.Wrapper() != nullptr ? DBXERR_FAILURE : serial.Missing();
  TSetterValue v{TSetterValue::vkTimeStampOffset, u"SetTimeStampOffset"};
  v.Offset = *value;
  return SetFixed(serial, ordinal, v);
}
DBXStatus DBXWritableRow_SetTime(DBXWritableRow row, int32_t ordinal, int32_t value) {
  const TCallLock serial(row);
  TSetterValue v{TSetterValue::vkTime, u"SetTime"};
  v.Integer = value;
  return SetFixed(serial, ordinal, v);
}
DBXStatus DBXWritableRow_SetDate(DBXWritableRow row, int32_t ordinal, int32_t value) {
  const TCallLock serial(row);
  TSetterValue v{TSetterValue::vkDate, u"SetDate"};
  v.Integer = value;
  return SetFixed(serial, ordinal, v);
}

DBXStatus DBXWritableRow_SetBytes(DBXWritableRow row, int32_t ordinal, int64_t blobOffset, const uint8_t* value,
                                  int64_t lastIndex, int64_t valueOffset, int64_t length) {
  const TCallLock serial(row);
  return WithWrapper(serial, [&](TCRSQLCommandWrapper* w) -> DBXStatus {
    if (blobOffset > 0) return DBXERR_NOTSUPPORTED;
    if (value == nullptr && lastIndex > 0) return DBXERR_FAILURE;
    if (valueOffset < 0 || length < 0 || valueOffset > lastIndex) return DBXERR_INVALIDPARAM;
    const int64_t n = std::min(length, lastIndex - valueOffset);
    if (n > INT32_MAX) return DBXERR_INVALIDPARAM;
    static const uint8_t empty = 0;
    return SetBytesParameter(w, ordinal, value != nullptr ? value + valueOffset : &empty, size_t(n));
  });
}

}  // extern "C"
