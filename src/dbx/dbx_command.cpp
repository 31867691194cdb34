/*
 * Runs one SQL statement or procedure call for a host that speaks in raw buffers and status codes.
 * Init must come first: it creates the cursor that nearly all other methods forward to, and the
 * cursor's record set holds the command with the parameter list. Values enter through setParameter
 * and SetParamValue, the text through prepare or ExecuteImmediate, and execute then runs it and
 * lends the cursor to the host if there are rows. Output values leave through getParameter and
 * GetParamValue. Errors caught while setting the text or connecting are kept on the cursor and
 * returned as a status, whereas setParameter throws for parameters it refuses.
 */
#include "dbx/dbx_command.h"

#include <cmath>
#include <cstring>
#include <memory>

#include "access/cr_command.h"
#include "access/cr_connection.h"
#include "access/cr_record_set.h"
#include "rtl/bcd.h"
#include "rtl/datetime.h"
#include "rtl/format.h"
#include "rtl/utf8.h"

namespace jvo {

namespace {

// The date-time zero day (1899-12-30) counted with 0001-01-01 as day 1.
constexpr int32_t kDateDelta = 693594;
// Converts between milliseconds and the day fractions of a TDateTime: 43200000 ms is 0.5, which is
// noon.
constexpr double kMsPerDay = 86400000.0;

// Copies the bytes instead of casting the pointer, because a host buffer need not be aligned for
// T. The buffer's length is not checked here: the caller must know that sizeof(T) bytes are there.
template <class T>
T Read(const void* buffer) {
  T v;
  std::memcpy(&v, buffer, sizeof v);
  return v;
}

// Put: Value into Buffer when it fits into Capacity bytes.
template <class T>
uint16_t Put(void* buffer, int32_t capacity, const T& value) {
  // The size is cast to a signed type so that a negative capacity fails too, instead of being
  // compared as a huge unsigned number. Nothing is written on failure.
  if (capacity < int32_t(sizeof(T))) return DBXERR_BUFFERTOOSMALL;
  std::memcpy(buffer, &value, sizeof value);
  return DBXERR_NONE;
}

TSQLTimeStamp ToTimeStamp(const Variant& v) {
  if (VarType(v) == varSQLTimeStamp || VarType(v) == varSQLTimeStampOffset) return v.AsSQLTimeStamp();
  return v.AsSQLTimeStamp();
}

}  // namespace

// Cuts units below 0x21 from both ends. With keepLineBreaks the leading line breaks return but the
// blanks among them do not: "  \r\n  SELECT 1 " becomes "\r\nSELECT 1". A text of blanks alone
// gives an empty one.
String TrimStatement(const String& text, bool keepLineBreaks) {
  size_t b = 0, e = text.size();
  while (b < e && text[b] < 0x21) ++b;
  while (e > b && text[e - 1] < 0x21) --e;
  // The server numbers the lines of the text it receives: the line breaks
  // cut from the front go back in, so "\n\n\nSELECT ..." fails on line 4,
  // as the host wrote it. A call escape ("{call p}") becomes a procedure
  // call whose lines are the procedure's own; it stays trimmed.
  size_t breaks = 0;
  // CR and LF are counted one by one, so "\r\n" adds 2. That suits both uses of the count, the
  // test for zero and the length to reserve; it is not a number of lines.
  if (keepLineBreaks && b < e && text[b] != u'{')
    for (size_t i = 0; i < b; ++i) breaks += text[i] == u'\n' || text[i] == u'\r' ? 1 : 0;
  if (breaks == 0) return text.substr(b, e - b);
  String out;
  out.reserve(breaks + e - b);
  for (size_t i = 0; i < b; ++i)
    if (text[i] == u'\n' || text[i] == u'\r') out += text[i];
  out.append(text, b, e - b);
  return out;
}

// A null connection is accepted here and gives the default IDE version, but Init reads the
// connection's fields and needs a real one. No cursor exists until Init has run.
TCRSQLCommand::TCRSQLCommand(TCRSQLConnection* connection)
    : TCRSQLObject(otCommand, connection != nullptr ? connection->FIdeVer : DefaultIdeVer),
      FSQLConnection(connection) {}

TCRSQLCommand::~TCRSQLCommand() = default;

// The connection's options are copied into the cursor and its record set at this moment; nothing
// here follows a later change of those fields.
void TCRSQLCommand::Init() {
  FSQLCursor.reset(CreateCursor(FSQLConnection));
  if (!FSQLCursor) throw Exception(u"The connection creates no cursor");
  TCRRecordSet* rs = FSQLCursor->RecordSet();
  TCRSQLConnection* c = FSQLConnection;
  // prUniDirectional and prFetchAll are set as opposites: when all rows are fetched, the record
  // set is not one-way.
  rs->SetProp(prUniDirectional, !c->FFetchAll);
  rs->SetProp(prFetchAll, c->FFetchAll);
  rs->SetProp(prLongStrings, c->FLongStrings);
  rs->SetTrimFixedChar(c->FTrimFixedChar);
  rs->SetTrimVarChar(c->FTrimVarChar);
  FSQLCursor->FEnableBCD = c->FEnableBCD;
  FSQLCursor->FEnableLargeint = c->FEnableLargeint;
  FSQLCursor->FPrepared = c->FPrepared;
}

// The error text lives on the cursor once there is one and in the base object before that.
// SetErrorText chooses by the same test, as does the pair for the server error, so a getter looks
// where its setter wrote.
const String& TCRSQLCommand::GetErrorText() const {
  return FSQLCursor ? FSQLCursor->GetErrorText() : TCRSQLObject::GetErrorText();
}

void TCRSQLCommand::SetErrorText(const String& message) {
  if (FSQLCursor) FSQLCursor->SetErrorText(message);
  else TCRSQLObject::SetErrorText(message);
}

const TServerError& TCRSQLCommand::GetServerError() const {
  return FSQLCursor ? FSQLCursor->GetServerError() : TCRSQLObject::GetServerError();
}

void TCRSQLCommand::SetServerError(const TServerError& error) {
  if (FSQLCursor) FSQLCursor->SetServerError(error);
  else TCRSQLObject::SetServerError(error);
}

// There is no test for a missing cursor, so this and everything built on it, such as Params and
// GetParameterCount, may be used only after Init has succeeded.
TCRCommand* TCRSQLCommand::DataCommand() { return FSQLCursor->RecordSet()->GetCommand(); }
TParamDescs& TCRSQLCommand::Params() { return DataCommand()->Params(); }

// A code that is not known here is ignored and still reports success. Set eCommStoredProc before
// the text, because prepare and ExecuteImmediate look at FIsStoredProc when they trim it.
uint16_t TCRSQLCommand::SetOption(int32_t code, int32_t value) {
  if (code == eCommRowsetSize) FSQLCursor->RecordSet()->SetProp(prFetchRows, value);
  else if (code == eCommStoredProc) FSQLCursor->FIsStoredProc = value != 0;
  return DBXERR_NONE;
}

// For an unknown code the call succeeds with buffer and length untouched. Both known options are
// 32-bit values, hence the length of 4; a smaller capacity fails and leaves length alone.
uint16_t TCRSQLCommand::GetOption(int32_t code, void* buffer, int32_t capacity, int16_t* length) {
  int32_t v;
  if (code == eCommParamCount) v = GetParameterCount();
  else if (code == eCommStoredProc) v = FSQLCursor->FIsStoredProc ? 1 : 0;
  else return DBXERR_NONE;
  const uint16_t status = Put(buffer, capacity, v);
  if (status == DBXERR_NONE && length != nullptr) *length = 4;
  return status;
}

// Describes a parameter and, when there is one to send, takes its value. Numbers start at 1, and
// parameters may come in any order: setting number 3 on an empty list creates entries 1 to 3. The
// type must be settled before SetParamValue runs, since that method reads the buffer according to
// it.
uint16_t TCRSQLCommand::setParameter(uint16_t number, uint16_t, uint8_t direction, uint16_t fldType,
                                     uint16_t subType, int32_t precision, int32_t scale, int32_t length,
                                     const void* buffer, int32_t isNull) {
  if (number == 0) throw EDBXError(DBXERR_OUTOFRANGE, u"Parameter number out of range (0)");
  // Kinds of value no SQL Server parameter carries: a statement returns a
  // cursor as rows, and the server has no object or reference types.
  static constexpr struct {
    uint16_t Type;
    const char16_t* Kind;
  } kNoParameter[] = {{fldCURSOR, u"a cursor (CURSOR)"},
                      {fldADT, u"an object (ADT)"},
                      {fldREF, u"a reference (REF)"}};
  // Refused kinds are caught before the list grows, so a failure leaves it unchanged. The message
  // counts from 0: number 3 is reported as ordinal 2.
  for (const auto& k : kNoParameter)
    if (fldType == k.Type)
      throw EDBXError(DBXERR_NOTSUPPORTED,
                      Format(u"The parameter of ordinal %d is declared with type %d, %s: SQL Server takes no such "
                             u"parameter",
                             int32_t(number) - 1, int32_t(fldType), String(k.Kind)));
  TCRCommand* cmd = DataCommand();
  TParamDescs& list = cmd->Params();
  auto create = [cmd]() {
    TParamDesc* created = cmd->CommandClass()->GetParamDescClass()->Create();
    created->SetCommand(cmd);
    return created;
  };
  // The list holds no empty entry: it grows only here, each new entry made
  // as it is added (a failed one leaves the list as long as before it), so
  // only the ordinals past its end are filled, not every lower one again
  // (the square of the parameters when a host sets them in order). The list
  // grows by the vector's own steps: reserving the exact length on each
  // call would copy it whole each time.
  TParamDesc* p = nullptr;
  if (list.Count() < number) {
    while (list.Count() < number) {
      // The smart pointer keeps the entry until Add has returned. Releasing it earlier would leak
      // the entry if Add threw.
      std::unique_ptr<TParamDesc> added(create());
      list.Add(added.get());
      added.release();
    }
    p = list.Items(number - 1);
  } else {
    p = list.Items(number - 1);
    FSQLCursor->AfterSetParam(p);
  }
  // Only the value 1 means null here. A missing buffer counts as null as well, so SetParamValue is
  // not called with a null pointer.
  const bool null = isNull == 1 || buffer == nullptr;
  p->SetIsBound(true);  // (DeclareOutputParameters unbinds an unset input of a procedure call)
  p->SetParamType(static_cast<TParamDirection>(direction));
  // An untyped null (fldType 0) says nothing about the type, so the type the entry already has is
  // kept.
  if (!(fldType == 0 && null)) p->SetDataType(FSQLCursor->ToDataType(fldType, subType));
  FSQLCursor->BeforeSetParam(p);
  p->SetSize(length);
  p->SetNull(null);
  if (null) p->SetValue(Variant::Null());
  // With this length the buffer is read as a TBcd record, not as a floating-point number. The type
  // has to change before SetParamValue, which would otherwise take the dtFloat branch.
  if (p->GetDataType() == dtFloat && length == 34) p->SetDataType(dtFMTBCD);
  if (null) {
    // A value to come (an output) is declared by its description: a
    // decimal by its precision and scale, a time by its fraction digits,
    // so that the server returns it without rounding.
    const uint16_t dt = p->GetDataType();
    const bool decimal = dt == dtFMTBCD || dt == dtBCD;
    // For a decimal the size means digits, not bytes, and replaces the length set above: precision
    // 18 and scale 4 give size 18 and scale 4. A precision or scale of 0 changes nothing.
    if (decimal && precision > 0) p->SetSize(precision);
    if (scale > 0 && (decimal || dt == dtTime || dt == dtSQLTimeStamp || dt == dtSQLTimeStampOffset))
      p->SetScale(scale);
  }
  // For directions 2 and 4 the buffer is not read even when the host passes one.
  if (direction != 2 && direction != 4 && !null)
    return SetParamValue(p, fldType, subType, precision, scale, length, buffer);
  return DBXERR_NONE;
}

void TCRSQLCommand::SetParamNull(TParamDesc* param) {
  param->SetNull(true);
  param->SetValue(Variant::Null());
}

bool TCRSQLCommand::ReadParamBcd(TParamDesc* param, const void* buffer, int32_t& precision, int32_t& scale,
                                 TBcd& Bcd) {
  std::memcpy(&Bcd, buffer, sizeof Bcd);
  // A record of precision 0 holds no digit: it is zero (the record GetBcd
  // gives for a zero), never a null, which only SetNull sets.
  if (Bcd.Precision == 0) Bcd = Int64ToBcd(0);
  if (precision == 0 && scale == 0) {
    precision = Bcd.Precision;
    scale = BcdScale(Bcd);
  }
  (void)param;
  return true;
}

// Branches on the data type that setParameter settled. The host's fldType only tells apart the
// layouts that share one data type, such as signed and unsigned integers. The buffer must not be
// null and must be as large as the type read from it.
uint16_t TCRSQLCommand::SetParamValue(TParamDesc* p, uint16_t fldType, uint16_t subType, int32_t precision,
                                      int32_t scale, int32_t length, const void* buffer) {
  const bool input = p->GetParamType() == pdInput || p->GetParamType() == pdUnknown;
  switch (p->GetDataType()) {
    case dtString: {
      const int32_t n = length > 0 ? length - 1 : 0;
      // The length leaves out the terminator alone: a NUL inside the text
      // is part of it.
      const std::string text(static_cast<const char*>(buffer), static_cast<const char*>(buffer) + n);
      // An input takes the size of its text: "abc" arrives with length 4 and gets size 3. Other
      // directions keep the full length that setParameter stored.
      if (input) p->SetSize(n);
      p->SetValue(text);  // empty text stays empty, whatever the subtype and the call
      break;
    }
    case dtWideString: {
      // The length is in bytes and includes a two-byte terminator: 8 bytes hold 3 characters.
      // Lengths up to 2 hold none.
      const int32_t n = length > 2 ? (length - 2) / 2 : 0;
      const String text(static_cast<const char16_t*>(buffer), static_cast<const char16_t*>(buffer) + n);
      if (input) {
        p->SetSize(length / 2 - 1);
        if (subType != fldstFIXED) p->SetSize(int32_t(text.size()));
      }
      p->SetValue(text);
      break;
    }
    case dtInt8: p->SetValue(int32_t(Read<int8_t>(buffer))); break;
    case dtInt16:
      // An unsigned byte is widened to this type, so only one byte may be read: 200 stays 200,
      // while a 16-bit read would mix in the byte after it.
      p->SetValue(fldType == fldUINT8 ? int32_t(Read<uint8_t>(buffer)) : int32_t(Read<int16_t>(buffer)));
      break;
    case dtInt32:
      p->SetValue(fldType == fldUINT16 ? int32_t(Read<uint16_t>(buffer)) : Read<int32_t>(buffer));
      break;
    case dtWord: p->SetValue(Read<uint16_t>(buffer)); break;
    case dtInt64:
    case dtBCD:
    case dtFMTBCD: {
      // Integers can arrive under any of these three types and are read at their own width. A
      // fldUINT32 takes four bytes and is widened, so 4000000000 stays positive.
      if (fldType == fldINT64 || fldType == fldUINT32) {
        p->SetValue(fldType == fldUINT32 ? static_cast<long long>(Read<uint32_t>(buffer))
                                         : static_cast<long long>(Read<int64_t>(buffer)));
        break;
      }
      TBcd b;
      if (!ReadParamBcd(p, buffer, precision, scale, b)) break;
      const String text = BcdToStr(b);
      int64_t whole = 0;
      // A whole number that fits 64 bits becomes dtInt64. Nineteen nines pass the precision test
      // but overflow, so TryStrToInt64 fails and precision 19 selects dtFMTBCD. 12.34567 gets
      // dtFMTBCD for its scale of 5, and 12.5 keeps its type. The value itself is stored as text
      // either way.
      if (precision < 20 && scale == 0 && TryStrToInt64(text, whole)) p->SetDataType(dtInt64);
      else if (precision > 14 || scale > 4) p->SetDataType(dtFMTBCD);
      p->SetValue(text);
      break;
    }
    case dtFloat:
      // The size, set from the host's length, tells a 4-byte float from an 8-byte double.
      p->SetValue(p->GetSize() == 4 ? double(Read<float>(buffer)) : Read<double>(buffer));
      break;
    // The eight bytes are the raw integer of a Currency, in ten-thousandths: 15000 is 1.5.
    case dtCurrency: p->SetValue(Currency::FromRaw(Read<int64_t>(buffer))); break;
    case dtDate:
    case dtTime:
    case dtDateTime: {
      Variant value;
      // Serves only the zero test after the switch. For fldDATETIME it is not a date but a mark: 0
      // for year 0, otherwise 1.
      double dt = 0;
      switch (fldType) {
        case fldDATE:
          // Day 693596 becomes 2, which is 1900-01-01. The subtraction is done in 64 bits so that
          // a very low day number cannot overflow.
          dt = double(int64_t(Read<int32_t>(buffer)) - kDateDelta);
          value = Variant::FromDateTime(dt);
          break;
        case fldTIME: dt = double(Read<int32_t>(buffer)) / kMsPerDay; value = Variant::FromDateTime(dt); break;
        case fldTIMESTAMP: {
          // The double counts milliseconds from the same origin as fldDATE counts days. It is
          // rounded first, so fractions of a millisecond do not reach the date.
          const double ms = std::round(Read<double>(buffer));
          dt = ms / kMsPerDay - kDateDelta;
          value = Variant::FromDateTime(dt);
          break;
        }
        case fldDATETIME: {
          const TSQLTimeStamp ts = Read<TSQLTimeStamp>(buffer);
          value = Variant(ts);
          dt = ts.Year == 0 ? 0 : 1;
          break;
        }
        default: DbxAssertFailure(u"Assertion failure", kDbxCommonUnit, 1630);
      }
      // A zero date turns into null only in a stored procedure call and only if the connection
      // asks for it; elsewhere it is stored as it is. For fldTIME zero means midnight, so that is
      // covered too. The connection is tested first because the cursor may have lost it.
      if (dt == 0 && IsStoredProcCall() && FSQLCursor->FConnection != nullptr &&
          FSQLCursor->FConnection->FNullForZeroVetraDate) {
        SetParamNull(p);
      } else {
        p->SetValue(value);
      }
      break;
    }
    case dtSQLTimeStampOffset: p->SetValue(Variant(Read<TSQLTimeStampOffset>(buffer))); break;
    case dtBoolean: p->SetValue(Read<uint8_t>(buffer) != 0); break;
    // From here on the length covers data alone and no terminator is taken off: 4 bytes are 4
    // characters of dtMemo but 2 of dtWideMemo. A negative length counts as 0, since it would
    // become a huge size_t.
    case dtBytes:
    case dtVarBytes:
    case dtBlob:
      p->TakeValue(Variant::FromBytes(static_cast<const uint8_t*>(buffer), size_t(length > 0 ? length : 0)));
      break;
    case dtMemo:
      p->SetValue(std::string(static_cast<const char*>(buffer), size_t(length > 0 ? length : 0)));
      break;
    case dtWideMemo:
      p->SetValue(String(static_cast<const char16_t*>(buffer), size_t(length > 0 ? length / 2 : 0)));
      break;
    default: DbxAssertFailure(u"Unknown data type (" + IntToStr(p->GetDataType()) + u")", kDbxCommonUnit, 1723);
  }
  return DBXERR_NONE;
}

// Numbers start at 1, as in setParameter. For a null the call succeeds with isNull at 1 and the
// buffer untouched, so the host must look at isNull before the buffer. An out-of-range number sets
// neither.
uint16_t TCRSQLCommand::getParameter(uint16_t number, uint16_t, void* buffer, int32_t bufferLength,
                                     int32_t* isNull, uint16_t dataType) {
  TParamDescs& list = Params();
  if (number == 0 || number > list.Count() || list.Items(number - 1) == nullptr) return DBXERR_OUTOFRANGE;
  TParamDesc* p = list.Items(number - 1);
  const Variant value = p->GetValue();
  const bool null = p->GetNull() || value.IsNull() || value.IsEmpty();
  *isNull = null ? 1 : 0;
  if (null) return DBXERR_NONE;
  return GetParamValue(p, bufferLength, buffer, dataType);
}

uint16_t TCRSQLCommand::GetParamValue(TParamDesc* p, int32_t b, void* buffer, uint16_t t) {
  if (t == 0) t = p->GetDataType();
  // Texts are exempt because their branches cut them to fit; other types must not be returned in
  // part. A capacity of 0 or less passes this test and is dealt with by each branch.
  if (b > 0 && b < p->GetSize() && t != dtString && t != dtWideString) return DBXERR_BUFFERTOOSMALL;
  const Variant v = p->GetValue();
  switch (t) {
    case dtString: {
      const std::string s = v.AsAnsiString();
      if (s.empty() || b <= 0) return DBXERR_NONE;
      // One byte is kept for the terminator: "abcdef" in a buffer of 4 gives "abc" and a zero,
      // with no error for the cut.
      const size_t n = std::min<size_t>(s.size(), size_t(b) - 1);
      std::memcpy(buffer, s.data(), n);
      static_cast<char*>(buffer)[n] = 0;
      return DBXERR_NONE;
    }
    case dtWideString: {
      const String s = v.AsString();
      if (s.empty() || b < 2) return DBXERR_NONE;
      // The capacity is in bytes: 8 hold three characters and the terminator. The test for b < 2
      // above is needed, since with 0 the subtraction would wrap round.
      const size_t n = std::min<size_t>(s.size(), size_t(b) / 2 - 1);
      std::memcpy(buffer, s.data(), n * 2);
      static_cast<char16_t*>(buffer)[n] = 0;
      return DBXERR_NONE;
    }
    case dtInt8:
    // One cast serves both signs because only the bits count: -1 leaves as 0xFF. The 16-bit case
    // below works alike, with 40000 leaving as 0x9C40.
    case dtUInt8: return Put(buffer, b, uint8_t(v.AsInteger()));
    case dtInt16:
    case dtWord: return Put(buffer, b, int16_t(v.AsInteger()));
    case dtInt32: return Put(buffer, b, v.AsInteger());
    case dtInt64: return Put(buffer, b, v.AsInt64());
    case dtSingle:
    case dtFloat:
      if (p->GetSize() == 4) return Put(buffer, b, float(v.AsDouble()));
      return Put(buffer, b, v.AsDouble());
    case dtCurrency: return Put(buffer, b, v.AsCurrency().Value);
    case dtBCD:
    case dtFMTBCD: {
      TBcd bcd;
      // Currency and BCD values are converted directly, without a detour through text. Anything
      // else goes by its text, with a comma turned into a point, so "12,5" reaches StrToBcd as
      // "12.5".
      if (VarType(v) == varCurrency) bcd = CurrencyToBcdRecord(v.AsCurrency());
      else if (VarType(v) == varFMTBcd) bcd = v.AsBcd();
      else {
        String text = v.AsString();
        for (char16_t& c : text)
          if (c == u',') c = u'.';
        bcd = StrToBcd(text);
      }
      return Put(buffer, b, bcd);
    }
    case dtDate: {
      const TDateTime d = v.AsDateTime();
      // Reverses the fldDATE step of SetParamValue and drops the time of day: 2.75 gives 693596.
      return Put(buffer, b, int32_t(std::floor(d)) + kDateDelta);
    }
    case dtTime: {
      const TDateTime d = v.AsDateTime();
      // In a TDateTime before day zero the fraction still counts forward from midnight, hence the
      // absolute value: -1.25 is 06:00, or 21600000 ms.
      const double frac = std::fabs(d - std::trunc(d));
      return Put(buffer, b, int32_t(std::llround(frac * kMsPerDay)));
    }
    case dtDateTime:
    case dtSQLTimeStamp: return Put(buffer, b, ToTimeStamp(v));
    case dtSQLTimeStampOffset: return Put(buffer, b, v.AsSQLTimeStampOffset());
    case dtBoolean:
      // The host's buffer length chooses the width of the result; any length other than 1, 2 or 4
      // is an assertion failure.
      switch (b) {
        case 1: return Put(buffer, b, uint8_t(v.AsBoolean() ? 1 : 0));
        case 2: return Put(buffer, b, int16_t(v.AsBoolean() ? 1 : 0));
        case 4: return Put(buffer, b, int32_t(v.AsBoolean() ? 1 : 0));
        default: DbxAssertFailure(u"Length = " + IntToStr(b), kDbxCommonUnit, 1936);
      }
    case dtBytes:
    case dtVarBytes:
    case dtBlob:
    case dtMemo: {
      // Copies at most b bytes, adds no terminator and reports no cut. Bytes of the buffer past
      // the data keep what they held.
      if (b <= 0) return DBXERR_NONE;
      if (v.IsArray()) {
        const TBytes bytes = v.AsBytes();
        if (!bytes.empty()) std::memcpy(buffer, bytes.data(), std::min<size_t>(bytes.size(), size_t(b)));
      } else {
        const std::string s = v.AsAnsiString();
        std::memcpy(buffer, s.data(), std::min<size_t>(s.size(), size_t(b)));
      }
      return DBXERR_NONE;
    }
    default: DbxAssertFailure(u"Unknown data type (" + IntToStr(t) + u")", kDbxCommonUnit, 1967);
  }
}

// Runs the cursor and, while tracing is on, wraps the run in two events tied together by eventId.
// The status returned is that of Execute; tracing does not alter it.
uint16_t ExecuteTraced(TCRSQLCursor* cursor, TParamDescs* params, const TParamToString& toString, bool& noResult) {
  TCRSQLConnection* connection = cursor->FConnection;
  if (connection == nullptr || !connection->TracingOn()) return cursor->Execute(noResult);
  // The text is copied before the run, so both events show the same statement even if the cursor's
  // own text changes meanwhile.
  const String sql = cursor->FSQL;
  int32_t eventId = 0;
  TraceExecuteEvent(connection, cursor, true, sql, params, 0, toString, eventId);
  const uint16_t status = cursor->Execute(noResult);
  connection = cursor->FConnection;  // a failure may have let go of it
  if (connection == nullptr) return status;
  if (status == DBXERR_NONE) {
    int32_t rows = 0;
    try {
      Variant v;
      cursor->RecordSet()->GetCommand()->GetProp(prRowsProcessed, v);
      rows = v.IsNull() || v.IsEmpty() ? 0 : v.AsInteger();
    } catch (const abi::__forced_unwind&) {
      // Thread cancellation unwinds through this exception, and the C++ runtime ends the process
      // if a handler swallows it. It must therefore be passed on ahead of the catch-all.
      throw;
    } catch (...) {
      // The count only feeds the trace: without it the trace shows 0.
    }
    TraceExecuteEvent(connection, cursor, false, sql, params, rows, toString, eventId);
  } else {
    const String message = cursor->GetErrorText();
    TraceConnectionEvent(connection, false, teExecute, message, cursor, sql, TMsgSQLParams(), 0, true, message,
                         eventId);
  }
  return status;
}

// The jvo:: prefix is essential: without it the name would resolve to this member, which would
// then call itself without end.
void TCRSQLCommand::ParamToString(TParamDesc& param, String& typeName, String& valueText) {
  jvo::ParamToString(param, typeName, valueText);
}

// Hands the text to the cursor, then prepares it. An exception from SetSQL becomes a status
// through GetError. The test for an empty text comes first because front() and back() need at
// least one character.
uint16_t TCRSQLCommand::prepare(const String& sql, uint16_t) {
  try {
    // Most statements come without blanks around them: no trimmed copy then.
    if (sql.empty() || (sql.front() >= 0x21 && sql.back() >= 0x21)) FSQLCursor->SetSQL(sql);
    else FSQLCursor->SetSQL(TrimStatement(sql, !FSQLCursor->FIsStoredProc));
  } catch (const Exception& e) {
    return FSQLCursor->GetError(e);
  }
  TCRSQLConnection* connection = FSQLCursor->FConnection;
  if (!FSQLCursor->FPrepared || connection == nullptr || !connection->TracingOn()) return FSQLCursor->Prepare();
  int32_t eventId = 0;
  const String text = u"Prepare: " + FSQLCursor->FSQL;
  TraceConnectionEvent(connection, true, tePrepare, text, FSQLCursor.get(), FSQLCursor->FSQL, TMsgSQLParams(), 0,
                       false, String(), eventId);
  const uint16_t status = FSQLCursor->Prepare();
  // The pointer fetched earlier must not be used if the cursor has let go of its connection, so
  // the closing event is left out then.
  if (FSQLCursor->FConnection == nullptr) return status;
  const bool failed = status != DBXERR_NONE;
  const String message = failed ? FSQLCursor->GetErrorText() : String();
  TraceConnectionEvent(connection, false, tePrepare, failed ? message : text, FSQLCursor.get(), FSQLCursor->FSQL,
                       TMsgSQLParams(), 0, failed, message, eventId);
  return status;
}

// Opens the connection again if needed, closes the previous result and runs the text set before.
// The output pointer is cleared first, so each failure path returns no cursor. The cursor handed
// out still belongs to this command and must not be freed by the host.
uint16_t TCRSQLCommand::execute(TCRSQLCursor** cursor) {
  *cursor = nullptr;
  TCRSQLConnection* owner = FSQLCursor->FConnection;  // null once the connection is gone
  TCRConnection* inner = owner != nullptr ? owner->GetInternalConnection() : nullptr;
  if (inner == nullptr || !inner->GetConnected()) {
    try {
      // Thrown only to be caught just below, so that a lost connection is reported through
      // GetError like a failed Connect.
      if (inner == nullptr) throw Exception(u"The connection of this command is closed");
      inner->Connect(String());
    } catch (const Exception& e) {
      return FSQLCursor->GetError(e);
    }
  }
  try {
    FSQLCursor->CloseResult();
  } catch (const Exception& e) {
    return FSQLCursor->GetError(e);
  }
  // Starts as true so that a cursor is handed out only when Execute reports a result.
  bool noResult = true;
  const uint16_t status =
      ExecuteTraced(FSQLCursor.get(), &Params(), [this](TParamDesc& p, String& t, String& v) { ParamToString(p, t, v); },
                    noResult);
  if (status == DBXERR_NONE && !noResult) *cursor = FSQLCursor.get();
  return status;
}

// Sets the text and runs it without a Prepare step. Parameters set earlier stay in the list and
// are used by this run.
uint16_t TCRSQLCommand::ExecuteImmediate(const String& sql, TCRSQLCursor** cursor) {
  *cursor = nullptr;
  try {
    FSQLCursor->SetSQL(TrimStatement(sql, !FSQLCursor->FIsStoredProc));
  } catch (const Exception& e) {
    return FSQLCursor->GetError(e);
  }
  return execute(cursor);
}

uint16_t TCRSQLCommand::getNextCursor(TCRSQLCursor** cursor) {
  *cursor = nullptr;
  // No second result is offered here, so a host looping over results stops at its first call.
  return DBXERR_NORESULTSET;
}

uint16_t TCRSQLCommand::getRowsAffected(int64_t* rows) {
  Variant v;
  DataCommand()->GetProp(prRowsProcessed, v);
  *rows = v.IsNull() || v.IsEmpty() ? 0 : v.AsInt64();
  return DBXERR_NONE;
}

uint16_t TCRSQLCommand::close() { return FSQLCursor->close(); }

int32_t TCRSQLCommand::GetParameterCount() { return Params().Count(); }

// Numbers start at 0 here but at 1 in getParameter, and null is reported as -1 here but as 1
// there. The precision is always 0. A parameter without a data type gets 0 for type and subtype,
// and an out-of-range number leaves all outputs untouched.
uint16_t TCRSQLCommand::GetParameterType(int32_t number, int64_t* fldType, int64_t* subType, int64_t* size,
                                         int64_t* precision, int64_t* scale, int32_t* isNull) {
  TParamDescs& list = Params();
  if (number < 0 || number >= list.Count() || list.Items(number) == nullptr) return DBXERR_OUTOFRANGE;
  TParamDesc* p = list.Items(number);
  *size = p->GetSize();
  *scale = p->GetScale();
  *precision = 0;
  const Variant v = p->GetValue();
  *isNull = p->GetNull() || v.IsNull() || v.IsEmpty() ? -1 : 0;
  if (p->GetDataType() != 0) {
    uint16_t sub = 0;
    *fldType = FSQLCursor->FromDataType(p->GetDataType(), sub, p->GetSize(), p->GetScale());
    *subType = sub;
  } else {
    *fldType = 0;
    *subType = 0;
  }
  return DBXERR_NONE;
}

}  // namespace jvo
