// dbxsql: a command-line SQL client over the driver library, written as a
// framework host: it loads libdbexpjvo40.so with dlopen, asks
// DBXLoader_GetDriver for the driver and from then on uses only the exported
// functions of include/dbexpjvo40.h.
//
//   dbxsql -S host[,port][\instance] [-d database] -U user
//          [-o "Name=Value"]... [--tsv] [--null TEXT] [--library path]
//          [-f CODEPAGE] [-e SQL | -i file]... | (SQL on standard input / a prompt)
//   dbxsql -? | --help | --help-options | --version
//
// The password is read from the environment variable DBXSQL_PASSWORD, or
// asked for on the terminal; it is never taken from the command line.
// Connection options are checked against the table below before anything
// is sent. Scripts (each -e text and -i file in the order given, or
// standard input: the same rules for all; UTF-8, or UTF-16 after a
// byte-order mark, or the code page -f names) are read through once before
// anything is sent and refused, naming the place, when they are not valid
// in their encoding. They are split into batches at lines holding only GO,
// or GO and a count (the batch runs that many times), with comments before
// and after either; GO, exit, quit and ':' lines count only where a line
// starts outside quoted text and block comments (batch_lines.h), as in
// sqlcmd. A line ":param TYPE VALUE" (or ":param
// TYPE NULL") binds a value to the next '?' of the batch that follows; such
// a batch is prepared and executed with its parameters, and a batch whose
// :param lines do not parse or do not match its markers is not sent. exit
// or quit (or sqlcmd's :exit and :quit) alone on a line ends the run
// there; any other line starting with
// ':' (sqlcmd's commands) stops the run before anything more is sent (on a
// terminal: drops the batch typed so far).
//
// Output: each result set as aligned text (columns as wide as their values
// show on a terminal, control characters shown as signs; or, with --tsv,
// tab-separated with a header line, a line "\." between two result sets)
// written as its rows are fetched (on a terminal each row as it comes,
// else through a buffer), and "(N rows affected)" wherever the
// server's answer carried a count (after a result set too; none under SET
// NOCOUNT ON: sqlcmd's rule); the server's messages as they come (control
// characters but line breaks and tabs shown as signs; none of a login's,
// the first or one after the server ended the session). With
// --tsv the counts and messages go to standard error, so standard output
// holds only the data. A server's error prints as sqlcmd prints it, a block
// a message ("Msg 208, Level 16, State 1, Server LOOPBACK, Line 1" and the
// text), a failure of the library itself as its status and message, both to
// standard error; what follows it still runs, and the exit code is 1. A
// batch after which the library logged in again (the server ended the
// session, Reconnect) is reported so, and a script stops there. A
// write that fails (a full disk, a quota) ends the run with the system's
// reason and exit code 1. Ctrl-C cancels the running batch and ends the
// run (interrupt.h).
#include <arpa/inet.h>
#include <cxxabi.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>

#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "dbexpjvo40.h"
#include "dbxhost/civil_days.h"
#include "dbxhost/dbx_library.h"
#include "batch_lines.h"
#include "interrupt.h"
#include "script_input.h"
#include "text.h"

namespace {

using namespace dbxsql;

// ---- the library ----

// Every exported function, looked up by name with the header's types.
dbxhost::TDbxLibrary gLib;

// ---- text ----

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

std::string_view TrimView(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return s.substr(b, e - b);
}

std::string Trim(std::string_view s) { return std::string(TrimView(s)); }

// ---- errors ----

// Message: the handle's last error message (empty when there is none).
std::string Message(DBXHandle handle) {
  if (handle == nullptr) return std::string();
  int64_t length = 0;
  if (gLib.DBXBase_GetErrorMessageLength(handle, 0, &length) != 0 || length <= 0) return std::string();
  std::u16string buffer(static_cast<size_t>(length) + 1, u'\0');
  if (gLib.DBXBase_GetErrorMessage(handle, 0, buffer.data()) != 0) return std::string();
  buffer.resize(std::char_traits<char16_t>::length(buffer.c_str()));
  return Utf8(buffer);
}

// TFailure: a failure to report. Server: the error as the server raised
// it, one sqlcmd block a message ("Msg 208, Level 16, State 1, Server
// LOOPBACK, Line 1" and the message's text), printed in place of the status; empty for the
// library's own failures.
struct TFailure {
  TFailure(DBXStatus status, std::string text, std::vector<std::string> server = {})
      : Status(status), Text(std::move(text)), Server(std::move(server)) {}
  DBXStatus Status;
  std::string Text;
  std::vector<std::string> Server;
};

// ServerBlocks: the handle's last error as the server sent it, a block a
// message in the server's order: "Msg N, Level L, State S[, Server NAME][,
// Procedure P], Line N" (sqlcmd's form; the server's name as the message
// carries it), a line break and the message's own text. Empty when the error
// was not the server's.
std::vector<std::string> ServerBlocks(DBXHandle handle) {
  std::vector<std::string> blocks;
  if (handle == nullptr) return blocks;
  for (int32_t i = 0;; ++i) {
    int32_t number = 0, level = 0, state = 0, line = 0, length = 0;
    char16_t procedure[DBX_MAX_NAME_UNITS] = {};
    char16_t server[DBX_MAX_NAME_UNITS] = {};
    if (gLib.DBXBase_GetServerMessage(handle, i, &number, &level, &state, &line, procedure, DBX_MAX_NAME_UNITS,
                                      nullptr, 0, &length) != DBX_SUCCESS ||
        gLib.DBXBase_GetServerMessageServer(handle, i, server, DBX_MAX_NAME_UNITS) != DBX_SUCCESS)
      break;
    std::u16string text(size_t(std::max(length, 0)) + 1, u'\0');
    if (gLib.DBXBase_GetServerMessage(handle, i, nullptr, nullptr, nullptr, nullptr, nullptr, 0, text.data(),
                                      int32_t(text.size()), nullptr) != DBX_SUCCESS)
      break;
    text.resize(std::char_traits<char16_t>::length(text.c_str()));
    // An informational message that followed the error (3621 "The
    // statement has been terminated.") is its text alone, as sqlcmd and
    // the trace print such messages.
    if (level <= 10) {
      blocks.push_back(Utf8(text));
      continue;
    }
    std::string block = "Msg " + std::to_string(number) + ", Level " + std::to_string(level) + ", State " +
                        std::to_string(state);
    if (server[0] != 0) block += ", Server " + Utf8(server);
    if (procedure[0] != 0) block += ", Procedure " + Utf8(procedure);
    block += ", Line " + std::to_string(line) + "\n" + Utf8(text);
    blocks.push_back(std::move(block));
  }
  return blocks;
}

// FailureOf: the handle's last failure (Status, its message or What when
// it has none, and the server's messages).
TFailure FailureOf(DBXStatus status, DBXHandle handle, const std::string& what) {
  std::string text = Message(handle);
  if (text.empty()) text = what;
  return TFailure{status, text, ServerBlocks(handle)};
}

// TInterrupted: Ctrl-C came while a batch ran (interrupt.h): the run ends,
// closing the command on the way out.
struct TInterrupted {};

void CheckInterrupt() {
  if (Interrupted()) throw TInterrupted{};
}

// WaitForServer: Call's status, the call made inside a TServerWait: Ctrl-C
// during it cancels the main thread there (see interrupt.h), which ends in
// main.
template <class F>
DBXStatus WaitForServer(F&& call) {
  CheckInterrupt();
  const TServerWait wait;
  return call();
}

[[noreturn]] void Fail(DBXStatus status, DBXHandle handle, const std::string& what) {
  throw FailureOf(status, handle, what);
}

void Check(DBXStatus status, DBXHandle handle, const char* what) {
  if (status != DBX_SUCCESS) Fail(status, handle, what);
}

// ---- value text ----

void PutHex(std::string& out, const uint8_t* p, size_t n) {
  static const char* d = "0123456789ABCDEF";
  out += "0x";
  for (size_t i = 0; i < n; ++i) {
    out += d[p[i] >> 4];
    out += d[p[i] & 15];
  }
}

// PutBcd: the decimal text of a TBcd ("-12.50"; no sign on zero), with at
// least minScale decimals (a column's scale: money's four, decimal(10,2)'s
// two, in every row).
void PutBcd(std::string& out, const TBcd& b, int minScale = 0) {
  const int precision = b.Precision > 64 ? 64 : b.Precision;
  int scale = b.SignSpecialPlaces & 0x3F;
  if (scale > precision) scale = precision;
  const int whole = precision - scale;
  auto digit = [&](int k) { return (k & 1) ? (b.Fraction[k >> 1] & 15) : (b.Fraction[k >> 1] >> 4); };
  // The first whole digit that shows: the zeros before it (a BIGINT's
  // nineteen digits hold mostly such) are passed over two at a time.
  int first = 0;
  while (first + 2 <= whole && b.Fraction[first >> 1] == 0) first += 2;
  while (first < whole && digit(first) == 0) ++first;
  char text[1 + 64 + 1 + 64];
  char* p = text;
  if (b.SignSpecialPlaces & 0x80) {  // no sign on a zero
    bool zero = first == whole;
    for (int k = whole; zero && k < precision; ++k) zero = digit(k) == 0;
    if (!zero) *p++ = '-';
  }
  if (first == whole) *p++ = '0';
  for (int k = first; k < whole; ++k) *p++ = char('0' + digit(k));
  if (scale > 0 || minScale > 0) {
    *p++ = '.';
    for (int k = whole; k < precision; ++k) *p++ = char('0' + digit(k));
  }
  out.append(text, size_t(p - text));
  if (minScale > scale) out.append(size_t(minScale - scale), '0');
}

// ParseBcd: decimal text ("-12.345") as a TBcd; false when it is not one.
bool ParseBcd(const std::string& text, TBcd& out) {
  out = TBcd{};
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  std::string digits;
  int scale = -1;
  for (; i < text.size(); ++i) {
    if (text[i] == '.' && scale < 0) {
      scale = 0;
      continue;
    }
    if (text[i] < '0' || text[i] > '9') return false;
    digits += text[i];
    if (scale >= 0) ++scale;
  }
  if (scale < 0) scale = 0;
  // No zero before the first digit that counts ("0.5" is one digit, as a
  // decimal(1,1) holds it), so that the precision is what the value needs.
  while (digits.size() > size_t(scale) && digits.size() > 1 && digits[0] == '0') digits.erase(0, 1);
  if (digits.empty() || digits.size() > 64 || scale > 63) return false;
  out.Precision = uint8_t(digits.size());
  out.SignSpecialPlaces = uint8_t((negative ? 0x80 : 0) | scale);
  for (size_t k = 0; k < digits.size(); ++k) {
    const uint8_t d = uint8_t(digits[k] - '0');
    out.Fraction[k >> 1] |= (k & 1) ? d : uint8_t(d << 4);
  }
  return true;
}

int64_t DaysFromCivil(int y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468 + 719163;
}

// Put: printf-style text appended to out.
template <class... A>
void Put(std::string& out, const char* format, A... args) {
  char buf[96];
  const int n = std::snprintf(buf, sizeof buf, format, args...);
  if (n > 0) out.append(buf, size_t(n) < sizeof buf ? size_t(n) : sizeof buf - 1);
}

std::string Printf(const char* format, auto... args) {
  std::string s;
  Put(s, format, args...);
  return s;
}

// PutPadded: v in decimal with zeros in front to width characters, the
// sign counted, as printf's %0*d writes it (every row's dates and times go
// through here: no format string is parsed per value).
void PutPadded(std::string& out, int64_t v, int width) {
  char buf[48];
  char* const end = buf + sizeof buf;
  char* p = end;
  uint64_t u = v < 0 ? 0 - uint64_t(v) : uint64_t(v);
  do {
    *--p = char('0' + u % 10);
    u /= 10;
  } while (u != 0);
  const int digits = width - (v < 0 ? 1 : 0);
  while (end - p < digits && p > buf + 1) *--p = '0';
  if (v < 0) *--p = '-';
  out.append(p, size_t(end - p));
}

// PutFraction: a fraction of a second in nanoseconds as its first digits
// decimals (0 to 9; none and no point for 0): a column's fraction digits,
// the same in every row.
void PutFraction(std::string& out, uint32_t fractions, int digits) {
  if (digits <= 0) return;
  static constexpr uint32_t kScale[10] = {1000000000, 100000000, 10000000, 1000000, 100000,
                                          10000,      1000,      100,      10,      1};
  if (digits > 9) digits = 9;
  out += '.';
  PutPadded(out, (fractions % 1000000000) / kScale[digits], digits);
}

void PutStamp(std::string& out, const TSQLTimeStamp& t, int digits) {
  PutPadded(out, t.Year, 4);
  out += '-';
  PutPadded(out, t.Month, 2);
  out += '-';
  PutPadded(out, t.Day, 2);
  out += 'T';
  PutPadded(out, t.Hour, 2);
  out += ':';
  PutPadded(out, t.Minute, 2);
  out += ':';
  PutPadded(out, t.Second, 2);
  PutFraction(out, t.Fractions, digits);
}

// OffsetMinutes: a time stamp's offset from UTC in minutes. The record
// keeps the sign in the hour; with a zero hour a positive minute is west
// of UTC: +00:30 is {0, -30} and -00:30 is {0, 30}.
int OffsetMinutes(int hour, int minute) { return hour > 0 ? hour * 60 + minute : hour * 60 - minute; }

// SetOffset: the offset's hour and minute in the record's form (see
// OffsetMinutes).
void SetOffset(TSQLTimeStampOffset& t, int minutes) {
  const int hour = minutes / 60, rest = minutes - hour * 60;
  t.TimeZoneHour = int16_t(hour);
  t.TimeZoneMinute = int16_t(hour > 0 ? rest : -rest);
}

void PutOffset(std::string& out, int hour, int minute) {
  const int minutes = OffsetMinutes(hour, minute);
  out += minutes < 0 ? '-' : '+';
  PutPadded(out, std::abs(minutes) / 60, 2);
  out += ':';
  PutPadded(out, std::abs(minutes) % 60, 2);
}

void PutTime(std::string& out, int32_t ms, int digits) {
  PutPadded(out, ms / 3600000, 2);
  out += ':';
  PutPadded(out, ms / 60000 % 60, 2);
  out += ':';
  PutPadded(out, ms / 1000 % 60, 2);
  PutFraction(out, uint32_t(ms % 1000) * 1000000u, digits);
}

void PutDate(std::string& out, int32_t day) {
  int y, m, d;
  dbxhost::CivilFromDays(day, y, m, d);
  PutPadded(out, y, 4);
  out += '-';
  PutPadded(out, m, 2);
  out += '-';
  PutPadded(out, d, 2);
}

template <class T>
void PutNumber(std::string& out, T v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// ---- parameters ----

struct TParam {
  std::string Type, Value;
  std::string Where;  // "file, line N: " of its :param line (empty on a terminal)
};

bool ParseStamp(const std::string& text, TSQLTimeStampOffset& t, bool withOffset) {
  unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  int used = 0;
  t = TSQLTimeStampOffset{};
  if (std::sscanf(text.c_str(), "%4u-%2u-%2u%n", &y, &mo, &d, &used) != 3) return false;
  size_t at = size_t(used);
  if (at < text.size() && (text[at] == 'T' || text[at] == ' ')) {
    int more = 0;
    if (std::sscanf(text.c_str() + at + 1, "%2u:%2u:%2u%n", &h, &mi, &s, &more) != 3) return false;
    at += 1 + size_t(more);
  }
  uint32_t fractions = 0;
  if (at < text.size() && text[at] == '.') {
    int digits = 0;
    for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++digits)
      if (digits < 9) fractions = fractions * 10 + uint32_t(text[at] - '0');
    if (digits == 0) return false;
    for (; digits < 9; ++digits) fractions *= 10;  // nanoseconds
  }
  if (withOffset && at + 1 == text.size() && (text[at] == 'Z' || text[at] == 'z')) {
    ++at;  // ISO 8601's UTC designator, +00:00 (as SQL Server reads it)
  } else if (withOffset && at < text.size() && (text[at] == '+' || text[at] == '-' || text[at] == ' ')) {
    if (text[at] == ' ') ++at;
    const int sign = text[at] == '-' ? -1 : 1;
    unsigned oh = 0, om = 0;
    // A time zone offset lies within -14:00 to +14:00.
    if (std::sscanf(text.c_str() + at + 1, "%2u:%2u", &oh, &om) != 2 || om > 59 || oh * 60 + om > 14 * 60)
      return false;
    SetOffset(t, sign * int(oh * 60 + om));
    at += 6;
  }
  if (at != text.size() || y < 1 || mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || s > 59) return false;
  // The month's own length: 2023-02-29 and 2024-04-31 are no dates (the
  // calendar gives another day back for them).
  int cy = 0, cm = 0, cd = 0;
  dbxhost::CivilFromDays(dbxhost::DaysFromCivil(int(y), int(mo), int(d)), cy, cm, cd);
  if (cy != int(y) || cm != int(mo) || cd != int(d)) return false;
  t.Year = uint16_t(y);
  t.Month = uint16_t(mo);
  t.Day = uint16_t(d);
  t.Hour = uint16_t(h);
  t.Minute = uint16_t(mi);
  t.Second = uint16_t(s);
  t.Fractions = fractions;
  return true;
}

// RefuseFinerThan100ns: a datetime2 or datetimeoffset text with more than
// seven fraction digits, which SQL Server refuses as text and the library
// would round to its 100 ns, is refused (Bad with the reason).
template <class TBad>
void RefuseFinerThan100ns(const std::string& text, TBad& bad) {
  const size_t dot = text.find('.');
  if (dot == std::string::npos) return;
  size_t digits = 0;
  while (dot + 1 + digits < text.size() && text[dot + 1 + digits] >= '0' && text[dot + 1 + digits] <= '9') ++digits;
  if (digits > 7) bad(" (it carries 100-nanosecond steps: at most seven fraction digits)");
}

bool ParseHex(std::string text, std::vector<uint8_t>& out) {
  if (text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0) text = text.substr(2);
  if (text.size() % 2) return false;
  out.clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    unsigned v = 0;
    if (std::sscanf(text.substr(i, 2).c_str(), "%2x", &v) != 1 || !isxdigit(text[i]) || !isxdigit(text[i + 1]))
      return false;
    out.push_back(uint8_t(v));
  }
  return true;
}

template <class T>
bool ParseInt(const std::string& text, T& v) {
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// The :param type names.
constexpr const char* kParamTypes =
    "int, bigint, smallint, bit, float, decimal, nvarchar, varchar, date, time, datetime2, datetimeoffset, varbinary";

// ParamType: the framework type of a :param type name (any case);
// DBX_TYPE_UNKNOWN for another name.
int32_t ParamType(const std::string& name) {
  static const std::pair<const char*, int32_t> types[] = {
      {"int", DBX_TYPE_INT32},          {"bigint", DBX_TYPE_INT64},          {"smallint", DBX_TYPE_INT16},
      {"bit", DBX_TYPE_BOOLEAN},        {"float", DBX_TYPE_DOUBLE},          {"decimal", DBX_TYPE_FMTBCD},
      {"nvarchar", DBX_TYPE_WIDESTRING}, {"varchar", DBX_TYPE_ANSISTRING},   {"date", DBX_TYPE_DATE},
      {"time", DBX_TYPE_TIME},          {"datetime2", DBX_TYPE_TIMESTAMP}, {"datetimeoffset", DBX_TYPE_TIMESTAMPOFFSET},
      {"varbinary", DBX_TYPE_VARBYTES},
  };
  const std::string lower = Lower(name);
  for (const auto& [n, t] : types)
    if (lower == n) return t;
  return DBX_TYPE_UNKNOWN;
}

// The digits of the server's widest decimal, decimal(38).
constexpr int kMaxDecimalDigits = 38;

// Bind: describes and sets parameter ordinal of the command.
void Bind(DBXCommand c, int32_t ordinal, const TParam& p) {
  const bool null = p.Value == "NULL";
  auto bad = [&](const std::string& why = std::string()) {
    throw TFailure{DBX_INVALID_OPTION, p.Where + "invalid " + p.Type + " parameter value: " + p.Value + why};
  };
  // The library's refusals too name the :param line.
  auto check = [&](DBXStatus s, const char* what) {
    if (s == DBX_SUCCESS) return;
    TFailure f = FailureOf(s, c, what);
    f.Text = p.Where + f.Text;
    throw f;
  };
  auto describe = [&](int32_t t, int32_t sub, int64_t size) {
    check(gLib.DBXParameterRow_SetParameterType(c, ordinal, nullptr, 0, DBX_PARAM_IN, t, sub, size, 0, 0),
          "describing a parameter failed");
  };
  auto set = [&](DBXStatus s) { check(s, "setting a parameter failed"); };
  const int32_t fwType = ParamType(p.Type);
  if (fwType == DBX_TYPE_UNKNOWN)
    throw TFailure{DBX_NOT_SUPPORTED, p.Where + "unknown parameter type " + p.Type + " (" + kParamTypes + ")"};
  if (null) {
    describe(fwType, 0, 0);
    set(gLib.DBXWritableRow_SetNull(c, ordinal));
    return;
  }
  switch (fwType) {
    case DBX_TYPE_INT32: {
      int32_t v;
      if (!ParseInt(p.Value, v)) bad();
      describe(fwType, 0, 4);
      set(gLib.DBXWritableRow_SetInt32(c, ordinal, v));
      break;
    }
    case DBX_TYPE_INT64: {
      int64_t v;
      if (!ParseInt(p.Value, v)) bad();
      describe(fwType, 0, 8);
      set(gLib.DBXWritableRow_SetInt64(c, ordinal, v));
      break;
    }
    case DBX_TYPE_INT16: {
      int16_t v;
      if (!ParseInt(p.Value, v)) bad();
      describe(fwType, 0, 2);
      set(gLib.DBXWritableRow_SetInt16(c, ordinal, v));
      break;
    }
    case DBX_TYPE_BOOLEAN: {
      if (p.Value != "0" && p.Value != "1") bad();
      describe(fwType, 0, 2);
      set(gLib.DBXWritableRow_SetBoolean(c, ordinal, p.Value == "1"));
      break;
    }
    case DBX_TYPE_DOUBLE: {
      double v;
      const auto r = std::from_chars(p.Value.data(), p.Value.data() + p.Value.size(), v);
      if (r.ec != std::errc() || r.ptr != p.Value.data() + p.Value.size()) bad();
      describe(fwType, 0, 8);
      set(gLib.DBXWritableRow_SetDouble(c, ordinal, v));
      break;
    }
    case DBX_TYPE_FMTBCD: {
      TBcd v;
      if (!ParseBcd(p.Value, v)) bad();
      if (v.Precision > kMaxDecimalDigits) bad(" (a decimal has at most " + std::to_string(kMaxDecimalDigits) + " digits)");
      describe(fwType, 0, 34);
      set(gLib.DBXWritableRow_SetBcd(c, ordinal, v));
      break;
    }
    case DBX_TYPE_WIDESTRING: {
      const std::u16string v = Utf16(p.Value);
      describe(fwType, 0, int64_t(v.size() + 1) * 2);
      set(gLib.DBXWritableRow_SetWideString(c, ordinal, v.c_str(), int64_t(v.size())));
      break;
    }
    case DBX_TYPE_ANSISTRING: {
      describe(fwType, 0, int64_t(p.Value.size() + 1));
      set(gLib.DBXWritableRow_SetString(c, ordinal, p.Value.c_str(), int64_t(p.Value.size())));
      break;
    }
    case DBX_TYPE_DATE: {
      TSQLTimeStampOffset t;
      if (!ParseStamp(p.Value, t, false) || t.Hour || t.Minute || t.Second || t.Fractions) bad();
      describe(fwType, 0, 4);
      set(gLib.DBXWritableRow_SetDate(c, ordinal, int32_t(DaysFromCivil(t.Year, t.Month, t.Day))));
      break;
    }
    case DBX_TYPE_TIME: {
      TSQLTimeStampOffset t;
      if (!ParseStamp("0001-01-01T" + p.Value, t, false)) bad();
      // The library's time carries whole milliseconds: a finer fraction
      // would be cut, so it is refused.
      if (const size_t dot = p.Value.find('.'); dot != std::string::npos && p.Value.size() - dot - 1 > 3)
        bad(" (a time parameter carries milliseconds: at most three fraction digits)");
      describe(fwType, 0, 4);
      set(gLib.DBXWritableRow_SetTime(c, ordinal,
                                      int32_t(((t.Hour * 60 + t.Minute) * 60 + t.Second) * 1000 + t.Fractions / 1000000)));
      break;
    }
    case DBX_TYPE_TIMESTAMP: {
      TSQLTimeStampOffset t;
      if (!ParseStamp(p.Value, t, false)) bad();
      RefuseFinerThan100ns(p.Value, bad);
      const TSQLTimeStamp s{t.Year, t.Month, t.Day, t.Hour, t.Minute, t.Second, t.Fractions};
      describe(fwType, 0, 16);
      set(gLib.DBXWritableRow_SetTimeStamp(c, ordinal, &s));
      break;
    }
    case DBX_TYPE_TIMESTAMPOFFSET: {
      TSQLTimeStampOffset t;
      if (!ParseStamp(p.Value, t, true)) bad();
      RefuseFinerThan100ns(p.Value, bad);
      describe(fwType, 0, 20);
      set(gLib.DBXWritableRow_SetTimeStampOffset(c, ordinal, &t));
      break;
    }
    case DBX_TYPE_VARBYTES: {
      std::vector<uint8_t> v;
      if (!ParseHex(p.Value, v)) bad();
      describe(fwType, 0, int64_t(v.size()));
      set(gLib.DBXWritableRow_SetBytes(c, ordinal, 0, v.data(), int64_t(v.size()), 0, int64_t(v.size())));
      break;
    }
  }
}

// ---- output ----

// TSource: one script of the command line, an -e text or an -i file.
struct TSource {
  bool File = false;
  std::string Text;  // the SQL, or the file's path
};

struct TOptions {
  std::string Server, Database, User, Library;
  std::vector<std::pair<std::string, std::string>> DriverOptions;
  std::vector<TSource> Sources;  // run in the order given
  TEncoding Encoding = TEncoding::Utf8;  // of scripts without a byte-order mark (-f)
  bool EncodingGiven = false;
  bool Tsv = false;
  bool NullGiven = false;
  std::string Null;  // the text of a NULL value: --null, else NULL (aligned) or \N (TSV)
};

TOptions gOptions;

// Standard output goes through one buffer, written out when it fills and
// before anything is written to standard error, so that both keep their
// order on a terminal. To a file or a pipe a row is held no longer than it
// takes to fill the buffer; on a terminal (gOutTerminal) each row is
// written as it is fetched (ShowRow).
std::string gOut;
constexpr size_t kOutputBuffer = 1 << 16;
bool gOutTerminal = false;

// TOutputFailure: standard output or standard error could not be written
// (a full disk, a quota): what was asked for is not there,
// so the run ends, with the system's reason and exit code 1. Nothing is
// written to the stream after that.
struct TOutputFailure {
  const char* Stream;
  int Error;
};

bool gOutputFailed = false;
TOutputFailure gOutputFailure{};

[[noreturn]] void OutputFailed(const char* stream, int error) {
  gOutputFailed = true;
  gOutputFailure = TOutputFailure{stream, error != 0 ? error : EIO};
  gOut.clear();
  throw gOutputFailure;
}

// CheckOutput: a write that failed inside the library's message callback
// (which must not throw into the library) ends the run here.
void CheckOutput() {
  if (gOutputFailed) throw gOutputFailure;
}

// gLoggingIn: the library logs in again inside the call that runs now
// (it traced a connect line); the rest of that call's messages are the
// login's. Cleared when a library call returns (CallReturned).
bool gLoggingIn = false;

// CallReturned: a call into the library that runs statements returned.
void CallReturned() {
  gLoggingIn = false;
  CheckOutput();
}

void WriteOut() {
  if (gOutputFailed) gOut.clear();
  if (gOut.empty()) return;
  errno = 0;
  if (std::fwrite(gOut.data(), 1, gOut.size(), stdout) != gOut.size()) OutputFailed("standard output", errno);
  gOut.clear();
}

void FlushOut() {
  WriteOut();
  errno = 0;
  if (!gOutputFailed && std::fflush(stdout) != 0) OutputFailed("standard output", errno);
}

// ShowRow: a row was added to the output: on a terminal it is shown now,
// elsewhere once the buffer is full.
void ShowRow() {
  if (gOutTerminal) FlushOut();
  else if (gOut.size() >= kOutputBuffer) WriteOut();
}

// PutErr: text written to standard error at once.
void PutErr(const std::string& text) {
  errno = 0;
  if (std::fputs(text.c_str(), stderr) == EOF || std::fflush(stderr) != 0) OutputFailed("standard error", errno);
}

// TProgress: rows so far on standard error while a long result set is
// fetched, only when standard error is a terminal that the rows are not
// written to; erased before anything else is written.
class TProgress {
 public:
  void Start() {
    FOn = isatty(2) != 0 && isatty(1) == 0;
    FRows = 0;
    FNext = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  }
  void Row() {
    if (!FOn || (++FRows & 4095) != 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (now < FNext) return;
    FNext = now + std::chrono::milliseconds(500);
    FShown = true;
    PutErr("\r" + std::to_string(FRows) + " rows...");
  }
  void Clear() {
    if (!FShown) return;
    FShown = false;
    PutErr("\r\033[K");
  }
  void Stop() {
    Clear();
    FOn = false;
  }

 private:
  bool FOn = false, FShown = false;
  int64_t FRows = 0;
  std::chrono::steady_clock::time_point FNext;
};

TProgress gProgress;

// Warn: a line on standard error, after what standard output holds.
void Warn(const std::string& line) {
  gProgress.Clear();
  FlushOut();
  PutErr(line + "\n");
}

// Info: a line of information (counts, server messages): standard output,
// or standard error with --tsv.
void Info(const std::string& line) {
  if (gOptions.Tsv) {
    Warn(line);
    return;
  }
  gProgress.Clear();
  gOut += line;
  gOut += '\n';
  FlushOut();
}

// WithoutCr: text with each CR LF (the driver's and the server's line
// break) as a line feed.
std::string WithoutCr(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
  return out;
}

// IsC1Control: the UTF-8 text holds a C1 control character (U+0080 to
// U+009F, such as U+009B, which a terminal reads as ESC [) at At; kC1Sign:
// the sign that shows one (U+FFFD: no control picture stands for them).
bool IsC1Control(const std::string& text, size_t at) {
  return static_cast<unsigned char>(text[at]) == 0xC2 && at + 1 < text.size() &&
         static_cast<unsigned char>(text[at + 1]) >= 0x80 && static_cast<unsigned char>(text[at + 1]) <= 0x9F;
}
constexpr const char* kC1Sign = "\xEF\xBF\xBD";

// ShowControls: a message's text with every control character but its
// line breaks and tabs as the sign that shows it (a lone CR as U+240D, ESC
// as U+241B, DEL as U+2421), as values show them, so that none acts on the
// terminal.
std::string ShowControls(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    const unsigned char c = static_cast<unsigned char>(ch);
    if (IsC1Control(text, i)) {
      out += kC1Sign;
      ++i;
    } else if (c == '\n' || c == '\t' || (c >= 0x20 && c != 0x7F)) {
      out += ch;
    } else if (c == 0x7F) {
      out += "\xE2\x90\xA1";
    } else {
      out += {'\xE2', '\x90', char(0x80 + c)};
    }
  }
  return out;
}

// Report: a server's error as sqlcmd prints it, a block a message; a
// failure of the library as "dbxsql: status N: message".
void Report(const TFailure& f) {
  if (!f.Server.empty()) {
    std::string blocks;
    for (const std::string& b : f.Server) {
      if (!blocks.empty()) blocks += '\n';  // piece by piece: "\n" + string gives GCC 12 at -O3 a false -Wrestrict
      blocks += ShowControls(WithoutCr(b));
    }
    Warn(blocks);
    return;
  }
  std::string text = ShowControls(WithoutCr(f.Text));
  // The transport's last line, "Socket Error Code: 111($6F)", repeats in
  // numbers what the line before says in words: it goes. A receive that ran
  // into the time-out ("try again", 11) says so.
  const std::string code = "Socket Error Code: ";
  const size_t at = text.rfind(code);
  if (at != std::string::npos && at > 0 && text[at - 1] == '\n' && text.find('\n', at) == std::string::npos) {
    const bool timedOut = text.compare(at + code.size(), 6, "11($B)") == 0;
    text.resize(at - 1);
    if (timedOut)
      text += "\n(time-out: the server did not answer in time; see -o \"Connection Timeout\" and \"Command Timeout\")";
  }
  Warn("dbxsql: status " + std::to_string(f.Status) + ": " + text);
}

std::string RowsAffected(int64_t n) { return "(" + std::to_string(n) + (n == 1 ? " row" : " rows") + " affected)"; }

// TsvEscape: the escape of a character TSV output cannot hold as it is
// (a NUL as mysql's batch output writes it); null for every other
// character.
const char* TsvEscape(char c) {
  switch (c) {
    case '\0': return "\\0";
    case '\t': return "\\t";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\\': return "\\\\";
    default: return nullptr;
  }
}

void PutTsv(std::string& out, std::string_view s) {
  size_t from = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char* escape = TsvEscape(s[i]);
    if (escape == nullptr) continue;
    out.append(s.data() + from, i - from);
    out += escape;
    from = i + 1;
  }
  out.append(s.data() + from, s.size() - from);
}

// EscapeTsvFrom: the text appended to out from at on escaped in place (a
// value goes straight into the output, and is copied only when it holds
// something to escape).
void EscapeTsvFrom(std::string& out, size_t at) {
  size_t i = at;
  while (i < out.size() && TsvEscape(out[i]) == nullptr) ++i;
  if (i == out.size()) return;
  const std::string rest = out.substr(i);
  out.resize(i);
  PutTsv(out, rest);
}

bool IsNumeric(int32_t type) {
  switch (type) {
    case DBX_TYPE_INT8: case DBX_TYPE_UINT8: case DBX_TYPE_INT16: case DBX_TYPE_UINT16: case DBX_TYPE_INT32:
    case DBX_TYPE_UINT32: case DBX_TYPE_INT64: case DBX_TYPE_DOUBLE: case DBX_TYPE_SINGLE: case DBX_TYPE_BCD:
    case DBX_TYPE_FMTBCD:
      return true;
    default: return false;
  }
}

// ---- result sets ----

struct TColumn {
  std::string Name;
  int32_t Type = 0, SubType = 0, Precision = 0, Scale = 0, Flags = 0;
  int64_t Length = 0;
  // Buffers kept from row to row.
  // The form of the column's values, the same in every row: the fraction
  // digits of its times and the decimals of its numbers, and whether it is
  // a uniqueidentifier (the driver's text is in braces; the server's own
  // form, which tsql and sqlcmd show, has none).
  int Digits = 0;
  bool Guid = false;
  std::vector<char> Narrow;
  std::vector<char16_t> Wide;
  std::vector<uint8_t> Bytes;
};

// SetForm: the column's Digits and Guid from its metadata.
void SetForm(TColumn& c) {
  switch (c.Type) {
    case DBX_TYPE_TIMESTAMP:
      // datetime2(n) gives its n as the scale; datetime (precision 8) has
      // three decimals, smalldatetime (precision 4) none.
      c.Digits = c.Precision == 8 ? 3 : c.Precision == 4 ? 0 : c.Scale;
      break;
    case DBX_TYPE_TIMESTAMPOFFSET: c.Digits = c.Scale; break;
    // The time getter carries milliseconds: time(4) to time(7) show three.
    case DBX_TYPE_TIME: c.Digits = std::min(c.Scale, 3); break;
    case DBX_TYPE_DATETIME: c.Digits = 3; break;
    case DBX_TYPE_BCD:
    case DBX_TYPE_FMTBCD: c.Digits = c.Scale; break;
    case DBX_TYPE_ANSISTRING:
    case DBX_TYPE_WIDESTRING:
      c.Guid = c.SubType == DBX_SUBTYPE_FIXED && c.Precision == 38 && c.Length == 39;
      break;
    default: break;
  }
}

// IsBracedGuid: text is a GUID in braces ("{6F9619FF-8B86-D011-B42D-00C04FC964FF}").
bool IsBracedGuid(std::string_view text) {
  if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
  for (size_t i = 1; i < 37; ++i) {
    const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// StripGuidBraces: the GUID appended to out from at on without its braces.
void StripGuidBraces(std::string& out, size_t at) {
  if (!IsBracedGuid(std::string_view(out).substr(at))) return;
  out.pop_back();
  out.erase(at, 1);
}

// TVariantStamp: a date-time of the library's sql_variant text taken apart:
// "2026-12-13T12:34:56.123" (a fraction of three or seven digits, or none),
// the date alone (a datetime at midnight), the time alone (a time of day;
// a datetime on 1899-12-30), and the offset after a datetimeoffset's
// ("+02:00").
struct TVariantStamp {
  TSQLTimeStamp Stamp{};
  bool Date = false, Time = false;
  std::string Offset;
};

// ParseVariantStamp: text as a TVariantStamp; false when it is none.
bool ParseVariantStamp(std::string_view s, TVariantStamp& v) {
  size_t at = 0;
  auto digits = [&](size_t n, unsigned& value) {
    value = 0;
    for (size_t k = 0; k < n; ++k, ++at) {
      if (at >= s.size() || s[at] < '0' || s[at] > '9') return false;
      value = value * 10 + unsigned(s[at] - '0');
    }
    return true;
  };
  auto skip = [&](char c) { return at < s.size() && s[at] == c && ++at; };
  unsigned a = 0, b = 0, c = 0;
  if (s.size() >= 10 && s[4] == '-') {
    if (!digits(4, a) || !skip('-') || !digits(2, b) || !skip('-') || !digits(2, c)) return false;
    v.Stamp.Year = uint16_t(a), v.Stamp.Month = uint16_t(b), v.Stamp.Day = uint16_t(c);
    v.Date = true;
    if (at == s.size()) return true;
    if (!skip('T')) return false;
  }
  if (!digits(2, a) || !skip(':') || !digits(2, b) || !skip(':') || !digits(2, c)) return false;
  v.Stamp.Hour = uint16_t(a), v.Stamp.Minute = uint16_t(b), v.Stamp.Second = uint16_t(c);
  v.Time = true;
  if (skip('.')) {
    uint32_t ns = 0;
    int n = 0;
    for (; at < s.size() && s[at] >= '0' && s[at] <= '9' && n < 9; ++at, ++n) ns = ns * 10 + uint32_t(s[at] - '0');
    if (n == 0) return false;
    for (; n < 9; ++n) ns *= 10;
    v.Stamp.Fractions = ns;
  }
  if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    v.Offset = std::string(s.substr(at));
    unsigned h = 0, m = 0;
    ++at;
    if (!digits(2, h) || !skip(':') || !digits(2, m)) return false;
  }
  return at == s.size();
}

// PutVariant: a sql_variant value appended as a column of its base type
// prints (SetForm's forms), from the library's text of it (exact numbers
// in their fewest digits, GUIDs in braces, date-times in ISO 8601 as short
// as the value allows) and the base type the library names for it
// ("money", "datetime2(7)"): money and smallmoney with four decimals, a
// GUID without braces, a datetime with its time and three decimals,
// smalldatetime with none, datetime2(n) and datetimeoffset(n) with n,
// time(n) with n up to three. A value of any other type, or text of an
// unforeseen form, as the library gives it.
void PutVariant(std::string& out, const std::string& text, const std::string& baseType) {
  const size_t open = baseType.find('(');
  const std::string name = baseType.substr(0, open);
  int scale = 0;  // the n of datetime2(n), datetimeoffset(n), time(n)
  if (open != std::string::npos)
    std::from_chars(baseType.data() + open + 1, baseType.data() + baseType.size(), scale);
  TBcd money;
  if ((name == "money" || name == "smallmoney") && ParseBcd(text, money)) {
    PutBcd(out, money, 4);
    return;
  }
  // A real as a real column prints: the shortest text of its
  // single-precision value (the library's text is that already; a text
  // with more digits is brought back to it).
  double real = 0;
  if (name == "real") {
    const auto r = std::from_chars(text.data(), text.data() + text.size(), real);
    if (r.ec == std::errc() && r.ptr == text.data() + text.size()) {
      PutNumber(out, float(real));
      return;
    }
  }
  if (name == "uniqueidentifier") {
    const size_t at = out.size();
    out += text;
    StripGuidBraces(out, at);
    return;
  }
  const bool dated = name == "datetime" || name == "smalldatetime" || name == "datetime2" || name == "datetimeoffset";
  TVariantStamp v;
  if (!(dated || name == "date" || name == "time") || !ParseVariantStamp(text, v)) {
    out += text;
    return;
  }
  if (!v.Date) v.Stamp.Year = 1899, v.Stamp.Month = 12, v.Stamp.Day = 30;  // the day the library leaves out
  if (name == "date") {
    out.append(text, 0, 10);
  } else if (name == "time") {
    const int32_t ms = int32_t(((v.Stamp.Hour * 60 + v.Stamp.Minute) * 60 + v.Stamp.Second) * 1000 +
                               v.Stamp.Fractions / 1000000);
    PutTime(out, ms, std::min(scale, 3));
  } else {
    PutStamp(out, v.Stamp, name == "datetime" ? 3 : name == "smalldatetime" ? 0 : scale);
    out += v.Offset;
  }
}

// PutTextBytes: n bytes of a text as GetBytes gives it (wide: UTF-16 units,
// else UTF-8) appended to out as UTF-8.
void PutTextBytes(std::string& out, const uint8_t* bytes, size_t n, bool wide) {
  if (!wide) {
    out.append(reinterpret_cast<const char*>(bytes), n);
    return;
  }
  std::u16string units(n / 2, u'\0');
  std::memcpy(units.data(), bytes, units.size() * 2);
  PutUtf8(out, units.data(), units.size());
}

// PutWholeText: a text value that GetString or GetWideString ended at a NUL
// of its own (their text is zero-terminated) appended whole, read through
// GetBytes; false (nothing appended) when the value is no longer than the
// Got bytes they gave.
bool PutWholeText(std::string& out, DBXReader r, int32_t ordinal, TColumn& c, size_t got) {
  auto check = [&](DBXStatus s) { Check(s, r, "reading a value failed"); };
  int64_t length = 0;
  int32_t isNull = 0;
  // (A text column the library does not read by length keeps its text.)
  if (gLib.DBXRow_GetByteLength(r, ordinal, &length, &isNull) != DBX_SUCCESS || isNull != 0 ||
      length <= int64_t(got))
    return false;
  if (c.Bytes.size() < size_t(length) + 1) c.Bytes.resize(size_t(length) + 1);
  int64_t read = 0;
  check(gLib.DBXRow_GetBytes(r, ordinal, 0, c.Bytes.data(), length, 0, length, &read, &isNull));
  if (read < 0 || read > length) read = 0;
  PutTextBytes(out, c.Bytes.data(), size_t(read), c.Type == DBX_TYPE_WIDESTRING);
  return true;
}

// PutValue: one column of the reader's current row appended to out as
// text; false (nothing appended) when the value is NULL.
bool PutValue(std::string& out, DBXReader r, int32_t ordinal, TColumn& c) {
  int32_t isNull = 0;
  auto check = [&](DBXStatus s) { Check(s, r, "reading a value failed"); };
  const size_t declared = size_t(c.Length > 0 ? c.Length : 0) + 2;
  const size_t at = out.size();
  switch (c.Type) {
    case DBX_TYPE_ANSISTRING: {
      if (c.Narrow.size() < declared) c.Narrow.assign(declared, 0);
      c.Narrow[0] = 0;
      check(gLib.DBXRow_GetString(r, ordinal, c.Narrow.data(), &isNull));
      if (isNull != 0) break;
      const size_t n = strnlen(c.Narrow.data(), c.Narrow.size());
      if (!PutWholeText(out, r, ordinal, c, n)) out.append(c.Narrow.data(), n);
      break;
    }
    case DBX_TYPE_WIDESTRING:
    case DBX_TYPE_VARIANT: {
      // A sql_variant is read as the text of its value.
      if (c.Wide.size() < declared) c.Wide.assign(declared, 0);
      c.Wide[0] = 0;
      check(gLib.DBXRow_GetWideString(r, ordinal, c.Wide.data(), &isNull));
      if (isNull == 0) {
        size_t n = 0;
        while (n < c.Wide.size() && c.Wide[n] != 0) ++n;
        if (c.Type == DBX_TYPE_VARIANT) {
          // Printed as its base type prints, which the library names.
          char16_t base[64] = {};
          if (gLib.DBXRow_GetObjectTypeName(r, ordinal, base, int32_t(std::size(base))) != DBX_SUCCESS) base[0] = 0;
          PutVariant(out, Utf8(c.Wide.data(), n), Utf8(base, std::char_traits<char16_t>::length(base)));
        } else if (!PutWholeText(out, r, ordinal, c, 2 * n)) {
          PutUtf8(out, c.Wide.data(), n);
        }
      }
      break;
    }
    case DBX_TYPE_BOOLEAN: {
      int16_t v = 0;
      check(gLib.DBXRow_GetBoolean(r, ordinal, &v, &isNull));
      out += v ? '1' : '0';
      break;
    }
    case DBX_TYPE_UINT8: {
      int16_t v = 0;
      check(gLib.DBXRow_GetUInt8(r, ordinal, &v, &isNull));
      PutNumber(out, uint16_t(v) & 0xFF);
      break;
    }
    case DBX_TYPE_INT8: {
      int16_t v = 0;
      check(gLib.DBXRow_GetInt8(r, ordinal, &v, &isNull));
      PutNumber(out, int(int8_t(v)));
      break;
    }
    case DBX_TYPE_INT16: {
      int16_t v = 0;
      check(gLib.DBXRow_GetInt16(r, ordinal, &v, &isNull));
      PutNumber(out, v);
      break;
    }
    case DBX_TYPE_INT32: {
      int32_t v = 0;
      check(gLib.DBXRow_GetInt32(r, ordinal, &v, &isNull));
      PutNumber(out, v);
      break;
    }
    case DBX_TYPE_INT64: {
      int64_t v = 0;
      check(gLib.DBXRow_GetInt64(r, ordinal, &v, &isNull));
      PutNumber(out, v);
      break;
    }
    case DBX_TYPE_DOUBLE: {
      double v = 0;
      check(gLib.DBXRow_GetDouble(r, ordinal, &v, &isNull));
      PutNumber(out, v);
      break;
    }
    case DBX_TYPE_SINGLE: {
      float v = 0;
      check(gLib.DBXRow_GetSingle(r, ordinal, &v, &isNull));
      PutNumber(out, v);
      break;
    }
    case DBX_TYPE_BCD:
    case DBX_TYPE_FMTBCD: {
      TBcd v{};
      check(gLib.DBXRow_GetBcd(r, ordinal, &v, &isNull));
      PutBcd(out, v, c.Digits);
      break;
    }
    case DBX_TYPE_DATE: {
      int32_t v = 0;
      check(gLib.DBXRow_GetDate(r, ordinal, &v, &isNull));
      PutDate(out, v);
      break;
    }
    case DBX_TYPE_TIME: {
      int32_t v = 0;
      check(gLib.DBXRow_GetTime(r, ordinal, &v, &isNull));
      PutTime(out, v, c.Digits);
      break;
    }
    case DBX_TYPE_DATETIME: {
      double v = 0;
      check(gLib.DBXRow_GetDouble(r, ordinal, &v, &isNull));
      const int64_t ms = int64_t(v);
      PutDate(out, int32_t(ms / 86400000));
      out += 'T';
      PutTime(out, int32_t(ms % 86400000), c.Digits);
      break;
    }
    case DBX_TYPE_TIMESTAMP: {
      TSQLTimeStamp v{};
      check(gLib.DBXRow_GetTimeStamp(r, ordinal, &v, &isNull));
      PutStamp(out, v, c.Digits);
      break;
    }
    case DBX_TYPE_TIMESTAMPOFFSET: {
      TSQLTimeStampOffset v{};
      check(gLib.DBXRow_GetTimeStampOffset(r, ordinal, &v, &isNull));
      const TSQLTimeStamp t{v.Year, v.Month, v.Day, v.Hour, v.Minute, v.Second, v.Fractions};
      PutStamp(out, t, c.Digits);
      PutOffset(out, v.TimeZoneHour, v.TimeZoneMinute);
      break;
    }
    case DBX_TYPE_BYTES:
    case DBX_TYPE_VARBYTES:
    case DBX_TYPE_BLOB: {
      int64_t length = 0;
      check(gLib.DBXRow_GetByteLength(r, ordinal, &length, &isNull));
      if (isNull != 0) break;
      if (length < 0) length = 0;
      if (c.Bytes.size() < size_t(length) + 1) c.Bytes.resize(size_t(length) + 1);
      int64_t got = 0;
      check(gLib.DBXRow_GetBytes(r, ordinal, 0, c.Bytes.data(), length, 0, length, &got, &isNull));
      if (got < 0 || got > length) got = 0;
      if (c.Type == DBX_TYPE_BLOB && (c.SubType == DBX_SUBTYPE_WIDEMEMO || c.SubType == DBX_SUBTYPE_MEMO)) {
        PutTextBytes(out, c.Bytes.data(), size_t(got), c.SubType == DBX_SUBTYPE_WIDEMEMO);
      } else {
        PutHex(out, c.Bytes.data(), size_t(got));
      }
      break;
    }
    default: Put(out, "(type %d)", int(c.Type));
  }
  if (c.Guid && isNull == 0) StripGuidBraces(out, at);
  return isNull == 0;
}

// FlattenFrom: the text from at on made one line that shows what it
// holds: a line break or a tab becomes a blank, every other control
// character (NUL, ESC, a form feed, ...) the sign that shows it (U+2400 to
// U+241F, DEL U+2421, a C1 control U+FFFD), so that none reaches the
// terminal as a control.
void FlattenFrom(std::string& s, size_t at) {
  bool control = false;
  for (size_t k = at; k < s.size(); ++k) {
    const unsigned char c = static_cast<unsigned char>(s[k]);
    if (c == '\n' || c == '\r' || c == '\t') s[k] = ' ';
    else control = control || c < 0x20 || c == 0x7F || IsC1Control(s, k);
  }
  if (!control) return;
  std::string rest;
  for (size_t k = at; k < s.size(); ++k) {
    const unsigned char c = static_cast<unsigned char>(s[k]);
    if (c < 0x20) {
      rest += {'\xE2', '\x90', char(0x80 + c)};
    } else if (c == 0x7F) {
      rest += "\xE2\x90\xA1";
    } else if (IsC1Control(s, k)) {
      rest += kC1Sign;
      ++k;
    } else {
      rest += s[k];
    }
  }
  s.resize(at);
  s += rest;
}

// Rows of aligned output held to size the columns; later rows are written
// in the widths these gave (a longer value widens its own line only). On
// a terminal the rows held are written once the first of them has waited
// kSizingTime (looked at as each row comes), so that a slow result shows
// its first rows while it is still arriving.
constexpr size_t kSizingRows = 1000;
constexpr std::chrono::milliseconds kSizingTime{200};

class TResultPrinter {
 public:
  explicit TResultPrinter(std::vector<TColumn>& columns) : FColumns(columns), FWidth(columns.size()) {
    // Aligned output's header shows a name as it shows a value.
    for (const TColumn& c : columns) {
      FNames.push_back(c.Name);
      FlattenFrom(FNames.back(), 0);
    }
  }

  void Row(DBXReader r) {
    const size_t n = FColumns.size();
    if (gOptions.Tsv) {
      for (size_t i = 0; i < n; ++i) {
        if (i) gOut += '\t';
        const size_t at = gOut.size();
        if (PutValue(gOut, r, int32_t(i), FColumns[i])) {
          EscapeTsvFrom(gOut, at);
        } else {
          gOut.resize(at);  // what a getter left for a NULL
          gOut += gOptions.Null;
        }
      }
      gOut += '\n';
      ShowRow();
      return;
    }
    if (FSized) {
      // The widths are known: the row goes out as it is read, each value
      // straight into the output and padded there.
      const size_t line = gOut.size();
      for (size_t i = 0; i < n; ++i) {
        if (i) gOut += ' ';
        const size_t at = gOut.size();
        const bool value = PutValue(gOut, r, int32_t(i), FColumns[i]);
        if (!value) {
          gOut.resize(at);
          gOut += gOptions.Null;
        }
        FlattenFrom(gOut, at);
        Pad(at, i, value && IsNumeric(FColumns[i].Type));
      }
      EndLine(line);
      ShowRow();
      return;
    }
    if (FHeld.empty()) FHeldSince = std::chrono::steady_clock::now();
    for (size_t i = 0; i < n; ++i) {
      std::string cell;
      const bool value = PutValue(cell, r, int32_t(i), FColumns[i]);
      if (!value) cell = gOptions.Null;
      FlattenFrom(cell, 0);
      FHeld.push_back(std::move(cell));
      FRight.push_back(value && IsNumeric(FColumns[i].Type));
    }
    if (FHeld.size() >= kSizingRows * n ||
        (gOutTerminal && std::chrono::steady_clock::now() - FHeldSince >= kSizingTime))
      Release();
  }

  // Header: the column names (TSV) or nothing yet (aligned: written with
  // the first rows, once their widths are known). In TSV a line "\."
  // (PostgreSQL COPY's end-of-data line, which no row can be: a value's
  // backslash is written doubled) comes between two result sets of the run.
  void Header() {
    if (!gOptions.Tsv) return;
    static bool written = false;
    if (written) gOut += "\\.\n";
    written = true;
    for (size_t i = 0; i < FColumns.size(); ++i) {
      if (i) gOut += '\t';
      PutTsv(gOut, FColumns[i].Name);
    }
    gOut += '\n';
  }

  void End() {
    if (!gOptions.Tsv) Release();
    FlushOut();
  }

 private:
  // Release: writes the rows held (sizing the columns the first time).
  void Release() {
    const size_t n = FColumns.size();
    if (!FSized) {
      for (size_t i = 0; i < n; ++i) FWidth[i] = DisplayWidth(FNames[i]);
      for (size_t k = 0; k < FHeld.size(); ++k) FWidth[k % n] = std::max(FWidth[k % n], DisplayWidth(FHeld[k]));
      size_t line = gOut.size();
      for (size_t i = 0; i < n; ++i) Cell(FNames[i], i, false);
      EndLine(line);
      line = gOut.size();
      for (size_t i = 0; i < n; ++i) {
        if (i) gOut += ' ';
        gOut.append(FWidth[i], '-');
      }
      EndLine(line);
      FSized = true;
    }
    for (size_t k = 0; k < FHeld.size(); k += n) {
      const size_t line = gOut.size();
      for (size_t i = 0; i < n; ++i) Cell(FHeld[k + i], i, FRight[k + i]);
      EndLine(line);
    }
    FHeld.clear();
    FRight.clear();
    ShowRow();
  }

  // Cell: column i's text written to the output, padded to its width.
  void Cell(const std::string& v, size_t i, bool right) {
    if (i) gOut += ' ';
    const size_t at = gOut.size();
    gOut += v;
    Pad(at, i, right);
  }

  // Pad: the text of column i written to the output from at on, padded to
  // the column's width: in front when right, after it otherwise.
  void Pad(size_t at, size_t i, bool right) {
    const size_t w = DisplayWidth(std::string_view(gOut).substr(at));
    if (FWidth[i] <= w) return;
    if (right) gOut.insert(at, FWidth[i] - w, ' ');
    else gOut.append(FWidth[i] - w, ' ');
  }

  // EndLine: the line begun at line ends, without the blanks at its end.
  static void EndLine(size_t line) {
    while (gOut.size() > line && gOut.back() == ' ') gOut.pop_back();
    gOut += '\n';
  }

  std::vector<TColumn>& FColumns;
  std::vector<std::string> FNames;  // as aligned output shows them
  std::vector<size_t> FWidth;
  std::vector<std::string> FHeld;
  std::vector<bool> FRight;
  std::chrono::steady_clock::time_point FHeldSince;  // when the first row held came
  bool FSized = false;
};

// PrintResult: the reader's rows written as they are fetched.
void PrintResult(DBXReader r) {
  int32_t count = 0;
  Check(gLib.DBXReader_GetColumnCount(r, &count), r, "reading the columns failed");
  std::vector<TColumn> columns;
  for (int32_t i = 0; i < count; ++i) {
    TColumn c;
    char16_t name[DBX_MAX_NAME_UNITS] = {};
    Check(gLib.DBXReader_GetColumnMetadata(r, i, name, &c.Type, &c.SubType, &c.Length, &c.Precision, &c.Scale,
                                           &c.Flags),
          r, "reading the columns failed");
    // A column the server gave no name has an empty header, as in sqlcmd
    // (the driver's made-up "_0" keeps the result's names distinct).
    if ((c.Flags & DBX_COLUMN_UNNAMED) == 0) c.Name = Utf8(name, std::char_traits<char16_t>::length(name));
    SetForm(c);
    columns.push_back(std::move(c));
  }
  TResultPrinter printer(columns);
  printer.Header();
  gProgress.Start();
  try {
    for (;;) {
      const DBXStatus s = WaitForServer([&] { return gLib.DBXReader_Next(r); });
      CallReturned();
      CheckInterrupt();
      if (s == DBX_END_OF_DATA) break;
      Check(s, r, "reading a row failed");
      printer.Row(r);
      gProgress.Row();
    }
  } catch (...) {
    gProgress.Stop();
    printer.End();
    throw;
  }
  gProgress.Stop();
  printer.End();
}

// ---- the session ----

DBXConnection gConnection = nullptr;
bool gConnected = false;

int32_t OnTrace(void*, int64_t category, const char16_t* text) {
  // The server's messages (PRINT, informational RAISERROR) arrive as
  // miscellaneous trace lines; everything else of the trace is not shown,
  // nor are the messages of a login (database and language changed), the
  // first or one after the server ended the session.
  if (gConnected && category == 16) gLoggingIn = true;
  if (gConnected && !gLoggingIn && category == 128 && text != nullptr && !gOutputFailed) {
    try {
      Info(ShowControls(WithoutCr(Utf8(text, std::char_traits<char16_t>::length(text)))));
    } catch (const TOutputFailure&) {
      // Kept in gOutputFailure; CheckOutput raises it once the library returns.
    }
  }
  return 0;
}

// Markers: the number of '?' parameter markers of a batch, outside string
// literals, quoted names and comments.
size_t Markers(const std::string& sql) {
  size_t count = 0;
  for (size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    if (c == '?') {
      ++count;
    } else if (c == '\'' || c == '"' || c == '[') {
      const char close = c == '[' ? ']' : c;
      for (++i; i < sql.size(); ++i) {
        if (sql[i] != close) continue;
        if (i + 1 < sql.size() && sql[i + 1] == close) ++i;  // a doubled quote stays inside
        else break;
      }
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      while (i < sql.size() && sql[i] != '\n' && sql[i] != '\r') ++i;  // a line ends at CR or LF
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      // Block comments nest.
      int depth = 1;
      for (i += 2; i < sql.size() && depth > 0;) {
        if (sql[i] == '/' && i + 1 < sql.size() && sql[i + 1] == '*') ++depth, i += 2;
        else if (sql[i] == '*' && i + 1 < sql.size() && sql[i + 1] == '/') --depth, i += 2;
        else ++i;
      }
      --i;
    }
  }
  return count;
}

// kReconnectedLine: how the library's message of a failed statement begins
// its line saying that the connection logged in again as a new session.
constexpr const char* kReconnectedLine = "The connection logged in again as a new session";
// gReconnected: a batch ran into such a login; a script stops after it
// (its later batches would run on a session it did not set up).
bool gReconnected = false;

// RunBatch: runs one batch and prints every result set, count and message
// the library hands over, failures included, in their order; false when
// anything failed (each failure already printed).
bool RunBatch(std::string sql, const std::vector<TParam>& params, const std::string& where) {
  const size_t markers = Markers(sql);
  if (markers != params.size()) {
    Report(TFailure{DBX_INVALID_OPTION, where + "the batch has " + std::to_string(markers) + " parameter marker" +
                                            (markers == 1 ? "" : "s") + " (?) and " + std::to_string(params.size()) +
                                            " :param value" + (params.size() == 1 ? "" : "s") +
                                            "; it was not sent"});
    return false;
  }
  // The command is closed however the batch ends (a failed write of its
  // output, or Ctrl-C, ends the run from inside the loop below); closed
  // while its answer still arrives, it cancels that answer.
  struct TCommand {
    DBXCommand Handle = nullptr;
    TCommand() { SetPhase(TPhase::Batch); }
    ~TCommand() {
      if (Handle != nullptr) gLib.DBXBase_Close(Handle);
      SetPhase(TPhase::Idle);
    }
  } command;
  DBXCommand& c = command.Handle;
  DBXReader r = nullptr;
  DBXStatus s = DBX_SUCCESS;
  try {
    Check(gLib.DBXConnection_CreateCommand(gConnection, u"Dbx.SQL", &c), gConnection, "creating a command failed");
    const std::u16string text = Utf16(sql);
    std::string().swap(sql);  // a long batch is not held twice while it runs
    if (params.empty()) {
      s = WaitForServer([&] { return gLib.DBXCommand_ExecuteImmediate(c, text.c_str(), &r); });
    } else {
      Check(gLib.DBXCommand_Prepare(c, text.c_str(), int32_t(params.size())), c, "preparing the statement failed");
      for (size_t i = 0; i < params.size(); ++i) Bind(c, int32_t(i), params[i]);
      s = WaitForServer([&] { return gLib.DBXCommand_Execute(c, &r); });
    }
  } catch (const TFailure& f) {
    Report(f);
    return false;
  }
  CallReturned();
  bool ok = true;
  // Every result in the server's order: a result set, a statement's count
  // (no reader), or a statement's failure; after a statement's failure the
  // library goes on with what the server sent after it. 100 ends the batch,
  // and so does a move to the next result that failed without a server's
  // error: the rest of the answer is not coming (the session ended or the
  // link failed before it came, a time-out cancelled it), and every move
  // after it would fail again. Such a failure that only repeats the one
  // just shown (the execute's or a row's, which met it first) is not shown
  // twice.
  std::string shown;  // the failure shown last, when it was the library's
  for (bool moved = false;; moved = true) {
    if (s != DBX_SUCCESS) {
      ok = false;
      const TFailure f = FailureOf(s, c, "the statement failed");
      const bool ends = moved && f.Server.empty();
      const std::string told = f.Server.empty() ? std::to_string(f.Status) + ":" + f.Text : std::string();
      if (!ends || told != shown) Report(f);
      if (ends) break;
      shown = told;
      // The library says so in the statement's message when it logged in
      // again after the server ended the session (the Reconnect option).
      if (f.Text.find(kReconnectedLine) != std::string::npos) {
        Warn("dbxsql: the connection was logged in again as a new session after the server ended the old one: "
             "its database, SET options and temporary tables are a fresh login's, and the batch was not run again");
        gReconnected = true;
      }
    } else {
      shown.clear();
      try {
        // A count only where the server's DONE carried one (sqlcmd's
        // rule): none under SET NOCOUNT ON. -1: the server gave no count.
        int64_t rows = -1;
        if (r != nullptr) PrintResult(r);
        if (gLib.DBXCommand_GetRowsAffected(c, &rows) == DBX_SUCCESS && rows >= 0) Info(RowsAffected(rows));
        if (r != nullptr && !gOptions.Tsv) Info("");
      } catch (const TFailure& f) {
        Report(f);
        ok = false;
        if (f.Server.empty()) shown = std::to_string(f.Status) + ":" + f.Text;
      }
    }
    r = nullptr;
    CheckInterrupt();
    s = WaitForServer([&] { return gLib.DBXCommand_GetNextReader(c, &r); });
    CallReturned();
    CheckInterrupt();
    if (s == DBX_NO_MORE_RESULTS) break;
  }
  return ok;
}

// GoCount: how often the batch before a GO line runs, from the line's
// code text (CodeText: its comments out): 1 for "GO", N for "GO N"
// (sqlcmd's repeat count, 1 to 2147483647); 0 for a line that is not a GO
// line, -1 for GO followed by anything but such a count.
int64_t GoCount(std::string_view code) {
  std::string_view t = TrimView(code);
  if (t.size() < 2 || (t[0] != 'g' && t[0] != 'G') || (t[1] != 'o' && t[1] != 'O')) return 0;
  std::string_view rest = t.substr(2);
  if (!rest.empty() && rest[0] != ' ' && rest[0] != '\t') return 0;
  rest = TrimView(rest);
  if (rest.empty()) return 1;
  int32_t count = 0;
  return ParseInt(std::string(rest), count) && count >= 1 ? count : -1;
}

// GoCountText: what follows GO in a GO line's code text.
std::string GoCountText(std::string_view code) { return Trim(TrimView(code).substr(2)); }

// TScript: lines in, batches out (split at GO lines, with the :param lines
// of each batch). A batch with a :param line that does not parse is not
// sent. A line dbxsql cannot carry out (one of sqlcmd's commands, a GO
// with a bad count) stops a script before anything more is sent; on a
// terminal it drops the batch typed so far and the session goes on. exit
// or quit alone on a line ends the script there, the batch collected so
// far unsent (tsql's rule). dbxsql's own complaints about a script name
// its source and line ("x.sql, line 3: "); on a terminal the line is the
// one just typed and is not named. As in sqlcmd, only a line that starts
// outside quoted text and block comments (batch_lines.h) is read as GO,
// exit, quit or a ':' command: inside them every line is the batch's text.
class TScript {
 public:
  TScript(bool interactive, std::string name) : FInteractive(interactive), FName(std::move(name)) {}

  // Line: line number of the script; false when the script ends here.
  bool Line(std::string_view line, int64_t number) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    FWasGo = false;
    const std::string_view trimmed = TrimView(line);
    if (!FLines.AtCode()) {
      // Inside quoted text or a block comment an earlier line opened: text
      // of the batch, whatever it holds (GO, exit, a ':').
      Append(line, trimmed, number);
      return true;
    }
    // GO, exit and quit may carry comments before and after them (SQL
    // Server's rule for GO's line); what the line says is its code text.
    const TCodeText code = CodeText(line);
    const std::string_view said = TrimView(code.Text);
    // exit and quit as in tsql, :exit and :quit as in sqlcmd (whose :exit
    // without parentheses, too, ends the run and leaves the batch unsent).
    const std::string_view command = said.substr(!said.empty() && said[0] == ':' ? 1 : 0);
    if (command.size() == 4 && (Lower(std::string(command)) == "exit" || Lower(std::string(command)) == "quit")) {
      Discard();
      FStopped = true;
      return false;
    }
    // exit(...) and quit(...), with ":" or without (sqlcmd reads EXIT(...)
    // and :EXIT(...) alike): one rule, refused by name, never sent as SQL.
    {
      const std::string word = Lower(std::string(command.substr(0, 4)));
      if ((word == "exit" || word == "quit") && TrimView(command.substr(4)).substr(0, 1) == "(")
        return Refuse(number, std::string(said.substr(0, said.size() - command.size())) + word +
                                  "(...) is not carried out (exit, quit, :exit or :quit alone ends the run, the batch "
                                  "unsent)");
    }
    if (const int64_t count = GoCount(said); count != 0) {
      if (count < 0)
        return Refuse(number, "GO takes a repeat count from 1 to 2147483647, not '" + GoCountText(said) + "'");
      Flush(count);
      FWasGo = true;
      // A block comment that begins on the GO line and goes on past it is
      // the next batch's first text.
      if (code.Open != std::string::npos && !FStopped) {
        const std::string_view rest = line.substr(code.Open);
        Append(rest, TrimView(rest), number);
      }
      return !FStopped;
    }
    if (trimmed.substr(0, 6) == ":param" && (trimmed.size() == 6 || trimmed[6] == ' ' || trimmed[6] == '\t')) {
      if (FParams.empty() && TrimView(FText).empty()) FFirstLine = number;
      std::istringstream in(std::string(trimmed.substr(6)));
      TParam p;
      in >> p.Type;
      std::getline(in, p.Value);
      p.Value = Trim(p.Value);
      p.Where = Where(number);
      std::string problem;
      if (p.Type.empty()) problem = ":param needs a type and a value";
      else if (ParamType(p.Type) == DBX_TYPE_UNKNOWN) problem = "unknown parameter type " + p.Type + " (" + kParamTypes + ")";
      if (!problem.empty()) {
        Report(TFailure{DBX_INVALID_OPTION, p.Where + problem + "; the batch is not sent"});
        FFailed = FSkip = true;
      }
      FParams.push_back(p);
      return true;
    }
    if (!said.empty() && said[0] == ':') {
      // sqlcmd's commands (:setvar, :on error, :r, :connect, ...) are not
      // dbxsql's: a script that holds one was written for what they do.
      const std::string_view name = said.substr(0, said.find_first_of(" \t("));
      return Refuse(number, "unknown command " + std::string(name) + " (dbxsql knows :param, :exit and :quit only)");
    }
    Append(line, trimmed, number);
    return true;
  }
  // WasGo: the line given last was a GO line that ran its batch.
  bool WasGo() const { return FWasGo; }
  // Flush: runs what was collected, count times.
  void Flush(int64_t count = 1) {
    std::string text;
    text.swap(FText);
    std::vector<TParam> params;
    params.swap(FParams);
    const bool skip = FSkip;
    FSkip = false;
    if (skip || TrimView(text).empty()) return;
    const std::string where = Where(FFirstLine);
    CheckInterrupt();
    for (int64_t i = 1; i < count && !StopAfterReconnect(); ++i)
      if (!RunBatch(text, params, where)) FFailed = true;
    if (!StopAfterReconnect() && !RunBatch(std::move(text), params, where)) FFailed = true;
    StopAfterReconnect();
  }
  bool Failed() const { return FFailed; }
  // Stopped: the script ended before its end (exit, or a line refused).
  bool Stopped() const { return FStopped; }
  // Discard: the batch being collected is dropped unsent.
  void Discard() {
    FText.clear();
    FParams.clear();
    FSkip = false;
    FLines.Reset();
  }
  // Refuse: line number cannot be carried out, reported; false when the
  // script stops here.
  bool Refuse(int64_t number, const std::string& problem) {
    FFailed = true;
    Discard();
    if (FInteractive) {
      Report(TFailure{DBX_INVALID_OPTION, problem + "; the batch is not sent"});
      return true;
    }
    Report(TFailure{DBX_INVALID_OPTION,
                    Where(number) + problem + "; the script stops here and nothing more is sent"});
    FStopped = true;
    return false;
  }

 private:
  // Where: "name, line N: ", empty on a terminal.
  std::string Where(int64_t number) const {
    return FInteractive ? std::string() : FName + ", line " + std::to_string(number) + ": ";
  }

  // StopAfterReconnect: true when a batch ran into a new login: a script
  // stops there; on a terminal the user has read the notice and goes on.
  bool StopAfterReconnect() {
    if (!gReconnected) return false;
    if (FInteractive) {
      gReconnected = false;
      return false;
    }
    if (!FStopped) {
      Warn("dbxsql: the script stops here and nothing more is sent");
      FFailed = FStopped = true;
    }
    return true;
  }

  // Append: line (trimmed: without its blanks) added to the batch's text.
  void Append(std::string_view line, std::string_view trimmed, int64_t number) {
    if (FParams.empty() && !trimmed.empty() && TrimView(FText).empty()) FFirstLine = number;
    FLines.Scan(line);
    FText += line;
    FText += '\n';
  }

  std::string FText;
  std::vector<TParam> FParams;
  TBatchLines FLines;  // where the next line starts: in code, quoted text or a comment
  const bool FInteractive;
  const std::string FName;
  int64_t FFirstLine = 1;  // of the batch being collected
  bool FFailed = false, FSkip = false, FStopped = false, FWasGo = false;
};

// ---- start-up ----

// OpenInput: the -i file at path opened; refused with the system's reason
// as an argument that does not name a script (status 9, as a directory).
void OpenInput(const std::string& path, std::ifstream& file) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0)
    throw TFailure{DBX_INVALID_OPTION, "cannot read " + path + ": " + std::strerror(errno)};
  if (S_ISDIR(st.st_mode)) throw TFailure{DBX_INVALID_OPTION, "-i " + path + " is a directory"};
  errno = 0;
  file.open(path, std::ios::binary);
  if (!file)
    throw TFailure{DBX_INVALID_OPTION,
                   "cannot read " + path + ": " + (errno != 0 ? std::strerror(errno) : "the file cannot be opened")};
}

std::string ReadPassword() {
  if (const char* p = std::getenv("DBXSQL_PASSWORD")) return p;
  FILE* tty = std::fopen("/dev/tty", "r+");
  if (tty == nullptr) throw TFailure{DBX_FAILURE, "no password: set DBXSQL_PASSWORD or run on a terminal"};
  std::fputs("Password: ", tty);
  std::fflush(tty);
  termios old{};
  const bool isTerminal = tcgetattr(fileno(tty), &old) == 0;
  if (isTerminal) {
    // Ctrl-C while the echo is off puts it back before the program ends.
    SetTerminal(fileno(tty), old);
    SetPhase(TPhase::Password);
    termios quiet = old;
    quiet.c_lflag &= ~tcflag_t(ECHO);
    tcsetattr(fileno(tty), TCSAFLUSH, &quiet);
  }
  std::string password;
  for (int ch; (ch = std::fgetc(tty)) != EOF && ch != '\n';) password += char(ch);
  if (isTerminal) {
    tcsetattr(fileno(tty), TCSAFLUSH, &old);
    SetPhase(TPhase::Idle);
  }
  std::fputs("\n", tty);
  std::fclose(tty);
  return password;
}

std::string DefaultLibrary() {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string dir(self, size_t(n));
    dir = dir.substr(0, dir.rfind('/') + 1);
    // Beside the program (the build tree), then where an install puts the
    // library relative to the program.
    for (const std::string& candidate :
         {dir + "libdbexpjvo40.so", dir + DBXSQL_LIBDIR_FROM_BINDIR "/libdbexpjvo40.so"})
      if (access(candidate.c_str(), R_OK) == 0) return candidate;
  }
  return "libdbexpjvo40.so";
}

// ---- driver options ----

// The connection options dbxsql passes on: rows of the driver's option
// table that a SQL Server connection applies, and keys of its Custom
// String (sent inside one "Custom String" option). Names are compared
// without regard to ASCII case; every other name is refused.
enum class TOptionKind { Text, Integer, Boolean };

struct TDriverOption {
  const char* Name;
  const char* Aliases;  // other accepted names, '|' between them
  bool InCustomString;
  TOptionKind Kind;
  const char* Default;
  const char* Meaning;
};

const TDriverOption kDriverOptions[] = {
    {"Connection Timeout", "", false, TOptionKind::Integer, "15", "seconds to connect and log in"},
    {"Command Timeout", "CommandTimeout", false, TOptionKind::Integer, "0", "seconds a batch may run (0: no limit)"},
    {"Encrypt", "Encryption|Use Encryption for Data", true, TOptionKind::Boolean, "False",
     "encrypt the whole session (TLS)"},
    {"TrustServerCertificate", "Trust Server Certificate", true, TOptionKind::Boolean, "False",
     "accept the server's certificate without checking it"},
    {"TLS Min DH Bits", "TlsMinDhBits", true, TOptionKind::Integer, "2048",
     "smallest Diffie-Hellman group accepted (1024 to 10000, for old servers)"},
    {"TLS Min RSA Bits", "TlsMinRsaBits", true, TOptionKind::Integer, "2048",
     "smallest RSA key of the server and its CAs accepted (1024 to 2048, for old servers)"},
    {"TLS Offer 3DES", "TlsOffer3Des", true, TOptionKind::Boolean, "False", "offer the 3DES suites too (old servers)"},
    {"TransIsolation", "", false, TOptionKind::Text, "ReadCommitted",
     "ReadCommitted, RepeatableRead, DirtyRead or Snapshot"},
    {"Application Name", "ApplicationName|AppName", true, TOptionKind::Text, "", "the program name the server lists"},
    {"Workstation ID", "WorkstationID|WSID", true, TOptionKind::Text, "",
     "kept only: the login names this machine's host name"},
    {"Language", "Current Language", true, TOptionKind::Text, "",
     "kept only: the login asks for no language (its default applies)"},
    {"Packet Size", "PacketSize", true, TOptionKind::Integer, "4096", "bytes of a network packet asked for (512 to 16384)"},
    {"AutoTranslate", "Auto Translate", true, TOptionKind::Boolean, "True", "convert 8-bit text between code pages"},
    {"MultipleActiveResultSets", "MARS|MARS Connection|Multiple Active Result Sets", true, TOptionKind::Boolean,
     "False", "MARS sessions on one connection"},
    {"Failover Partner", "FailoverPartner", true, TOptionKind::Text, "", "kept only: no second server is tried"},
    {"IPVersion", "", false, TOptionKind::Text, "IPv4", "IPv4, IPv6 or IPBoth"},
    {"AttachDBFileName", "", false, TOptionKind::Text, "", "kept only: no file is attached"},
    {"FetchAll", "", false, TOptionKind::Boolean, "False",
     "read a whole result set before the first row (dbxsql streams by default)"},
    {"Prepared", "", false, TOptionKind::Boolean, "False", "prepare statements on the server"},
    {"UseDescribeParams", "", false, TOptionKind::Boolean, "False", "ask the server for parameter types"},
    {"EnableBCD", "", false, TOptionKind::Boolean, "True", "decimals as exact decimals (else as floating point)"},
    {"BCDPrecision", "", false, TOptionKind::Text, "", "precision,scale of decimals read as floating point"},
    {"UseUnicode", "", false, TOptionKind::Boolean, "True", "text as UTF-16"},
    {"UseUnicodeMemo", "", false, TOptionKind::Boolean, "True", "long text as UTF-16"},
    {"TrimFixedChar", "Trim Char", false, TOptionKind::Boolean, "False", "cut trailing blanks of char(n) values"},
    {"TrimVarChar", "", false, TOptionKind::Boolean, "False", "cut trailing blanks of varchar values"},
    {"Reconnect", "", false, TOptionKind::Boolean, "True", "log in again after the server ends the session with an error of severity 20 or more, when no transaction "
     "is open (a script stops there)"},
    {"Custom String", "", false, TOptionKind::Text, "", "Key=Value;... pairs of the driver's Custom String"},
};

bool NameIs(const std::string& name, const TDriverOption& o) {
  if (Lower(name) == Lower(o.Name)) return true;
  std::string aliases = o.Aliases;
  for (size_t start = 0; start <= aliases.size();) {
    const size_t bar = std::min(aliases.find('|', start), aliases.size());
    if (bar > start && Lower(name) == Lower(aliases.substr(start, bar - start))) return true;
    start = bar + 1;
  }
  return false;
}

// The width of the help texts: a terminal's 80 columns.
constexpr size_t kHelpWidth = 79;

// PutParagraph: text written in lines of at most kHelpWidth columns,
// broken between words.
void PutParagraph(std::ostream& out, const std::string& text) {
  std::istringstream words(text);
  std::string line;
  for (std::string word; words >> word;) {
    if (!line.empty() && line.size() + 1 + word.size() > kHelpWidth) {
      out << line << "\n";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
  }
  out << line << "\n";
}

void HelpOptions(std::ostream& out) {
  out << "Connection options (-o \"Name=Value\"; names without regard to case):\n";
  size_t width = 0;
  for (const TDriverOption& o : kDriverOptions) width = std::max(width, std::strlen(o.Name));
  const size_t indent = 2 + width + 2;
  for (const TDriverOption& o : kDriverOptions) {
    // The pieces a line may break between: the words of the meaning, the
    // default, each other name (a name with blanks stays whole).
    std::vector<std::string> pieces;
    std::istringstream meaning(o.Meaning);
    for (std::string word; meaning >> word;) pieces.push_back(word);
    if (*o.Default) pieces.push_back(std::string("[default: ") + o.Default + "]");
    if (*o.Aliases) {
      const std::string aliases = o.Aliases;
      for (size_t start = 0; start <= aliases.size();) {
        const size_t bar = std::min(aliases.find('|', start), aliases.size());
        const bool last = bar == aliases.size();
        pieces.push_back((start == 0 ? "(also: " : "") + aliases.substr(start, bar - start) + (last ? ")" : ","));
        start = bar + 1;
      }
    }
    std::string line = "  " + std::string(o.Name) + std::string(width - std::strlen(o.Name) + 2, ' ');
    bool first = true;
    for (const std::string& piece : pieces) {
      if (!first && line.size() + 1 + piece.size() > kHelpWidth) {
        out << line << "\n";
        line = std::string(indent, ' ') + piece;
      } else {
        line += (first ? "" : " ") + piece;
      }
      first = false;
    }
    out << line << "\n";
  }
  PutParagraph(out, "Host and port come from -S, the database from -d, the user from -U and the password from "
                    "DBXSQL_PASSWORD or the terminal.");
}

// The packet sizes a connection can ask for.
constexpr int64_t kMinPacketSize = 512, kMaxPacketSize = 16384;

// AddDriverOption: one -o Name=Value, checked against the table.
void AddDriverOption(const std::string& text, std::vector<std::pair<std::string, std::string>>& driver,
                     std::string& custom) {
  const size_t eq = text.find('=');
  // sqlcmd's -o names an output file; dbxsql's takes a connection option.
  if (eq == std::string::npos)
    throw TFailure{DBX_INVALID_OPTION, "-o takes a connection option, Name=Value, not '" + text +
                                           "' (dbxsql writes to standard output: > FILE for sqlcmd's -o FILE)"};
  if (eq == 0) throw TFailure{DBX_INVALID_OPTION, "-o needs Name=Value: " + text};
  const std::string name = Trim(text.substr(0, eq)), value = Trim(text.substr(eq + 1));
  const std::string lower = Lower(name);
  if (lower == "password" || lower == "user_name")
    throw TFailure{DBX_INVALID_OPTION, "-o " + name + " is not accepted (use -U and DBXSQL_PASSWORD)"};
  if (lower == "hostname" || lower == "server port" || lower == "database")
    throw TFailure{DBX_INVALID_OPTION, "-o " + name + " is not accepted (use -S host[,port] and -d database)"};
  const TDriverOption* option = nullptr;
  for (const TDriverOption& o : kDriverOptions)
    if (NameIs(name, o)) option = &o;
  if (option == nullptr) {
    std::string names;
    for (const TDriverOption& o : kDriverOptions) names += std::string(names.empty() ? "" : ", ") + o.Name;
    throw TFailure{DBX_INVALID_OPTION, "unknown option -o " + name + "; accepted: " + names +
                                           " (dbxsql --help-options lists them)"};
  }
  const std::string lowerValue = Lower(value);
  int64_t number = 0;
  // The words the library reads for a boolean option, wherever it is set.
  if (option->Kind == TOptionKind::Boolean && lowerValue != "true" && lowerValue != "false" && lowerValue != "1" &&
      lowerValue != "0")
    throw TFailure{DBX_INVALID_OPTION, "-o " + name + " takes True, False, 1 or 0, not '" + value + "'"};
  if (option->Kind == TOptionKind::Integer && (!ParseInt(value, number) || number < 0 || number > INT32_MAX))
    throw TFailure{DBX_INVALID_OPTION, "-o " + name + " takes a whole number of 0 or more, not '" + value + "'"};
  // The driver asks the server for at most 16384 bytes a packet (a larger
  // size would be lowered without a word); smaller than 512 no server takes.
  if (std::string_view(option->Name) == "Packet Size" && (number < kMinPacketSize || number > kMaxPacketSize))
    throw TFailure{DBX_INVALID_OPTION, "-o " + name + " takes " + std::to_string(kMinPacketSize) + " to " +
                                           std::to_string(kMaxPacketSize) + " (bytes), not '" + value + "'"};
  if (std::string_view(option->Name) == "IPVersion" && lowerValue != "ipv4" && lowerValue != "ipv6" &&
      lowerValue != "ipboth")
    throw TFailure{DBX_INVALID_OPTION, "-o " + name + " takes IPv4, IPv6 or IPBoth, not '" + value + "'"};
  if (!option->InCustomString) {
    driver.emplace_back(option->Name, value);
    return;
  }
  // Inside the Custom String a value is quoted; it cannot hold a quote.
  if (value.find('"') != std::string::npos || value.empty())
    throw TFailure{DBX_INVALID_OPTION, "-o " + name + " needs a value without double quotes"};
  custom += std::string(custom.empty() ? "" : ";") + option->Name + "=\"" + value + "\"";
}

// ---- arguments ----

void Usage(std::ostream& out) {
  out << "usage: dbxsql -S host[,port][\\instance] [-d database] -U user\n"
         "              [-o Name=Value]... [--tsv] [--null TEXT] [--library path]\n"
         "              [-f CODEPAGE] [-e SQL | -i file]...\n"
         "       dbxsql -? | --help | --help-options | --version\n";
  PutParagraph(out, "The password comes from DBXSQL_PASSWORD or is asked for on the terminal. The port is 1433 "
                    "unless given and follows a comma; an IPv6 address may stand bare or in brackets "
                    "(-S [::1],1433).");
  PutParagraph(out, "Each -e text and each -i file is a script, run in the order given; without them SQL is read "
                    "from standard input (a prompt on a terminal). A script is UTF-8, or UTF-16 after a byte-order "
                    "mark; -f names the code page of files and standard input without one (" +
                        std::string(kEncodings) +
                        "). A script not valid in its encoding is refused before anything is sent. Batches end "
                        "at lines holding only GO (GO N runs the batch N times; a -- comment may follow); exit or "
                        "quit (:exit, :quit) alone on a line, a comment after it or not, ends the run; ':param "
                        "TYPE VALUE' binds the next '?' (" +
                        std::string(kParamTypes) + "; VALUE NULL binds NULL).");
  PutParagraph(out, "--tsv writes tab-separated values (NULL as \\N unless --null gives another text; tab, line "
                    "breaks, backslash and NUL escaped as \\t \\n \\r \\\\ \\0; a line \\. between two "
                    "result sets); counts and messages then go to standard error. Ctrl-C cancels the running batch "
                    "and ends the run.");
}

// TServer: the -S text taken apart. An IPv6 address ("::1", "[::1]") goes
// to the driver alone, its port as the "Server Port" option and IPv6 as the
// IP version (unless -o IPVersion says otherwise): the driver's own reading
// of "host,port" takes a host name or an IPv4 address only.
struct TServer {
  std::string Host;  // as given, brackets removed from an IPv6 address
  std::string Port;  // empty: 1433 (or the instance's)
  std::string Instance;
  bool Ipv6 = false;
};

TServer gServer;

// ParseServer: host[,port][\instance] or [IPv6 address][,port]; a port
// must be a number from 1 to 65535, and follows a comma, not a colon.
TServer ParseServer(const std::string& server) {
  TServer s;
  std::string rest;
  if (!server.empty() && server[0] == '[') {
    const size_t close = server.find(']');
    if (close == std::string::npos) throw TFailure{DBX_INVALID_OPTION, "-S " + server + ": no ] after the IPv6 address"};
    s.Host = server.substr(1, close - 1);
    s.Ipv6 = true;
    rest = server.substr(close + 1);
    if (!rest.empty() && rest[0] != ',')
      throw TFailure{DBX_INVALID_OPTION, "-S " + server + ": only ,port may follow the IPv6 address"};
  } else {
    const size_t comma = server.find(',');
    const std::string head = server.substr(0, std::min(comma, server.find('\\')));
    s.Host = head;
    rest = comma == std::string::npos ? std::string() : server.substr(comma);
    const size_t slash = server.find('\\');
    if (slash != std::string::npos) {
      s.Instance = server.substr(slash + 1);
      if (comma != std::string::npos && comma > slash) s.Instance.resize(comma - slash - 1);
    }
    const size_t colons = size_t(std::count(head.begin(), head.end(), ':'));
    if (colons >= 2) {
      s.Ipv6 = true;
    } else if (colons == 1) {
      const std::string after = head.substr(head.find(':') + 1);
      if (!after.empty() && std::all_of(after.begin(), after.end(), [](char c) { return c >= '0' && c <= '9'; }))
        throw TFailure{DBX_INVALID_OPTION,
                       "-S " + server + ": the port follows a comma, not a colon (-S host,port)"};
    }
  }
  if (Trim(s.Host).empty()) throw TFailure{DBX_INVALID_OPTION, "-S needs a host: " + server};
  if (s.Ipv6 && server.find('\\') != std::string::npos)
    throw TFailure{DBX_INVALID_OPTION, "-S " + server + ": an instance name needs a host name, not an IPv6 address"};
  if (rest.empty()) return s;
  std::string port = rest.substr(1);
  port = port.substr(0, port.find('\\'));
  int32_t number = 0;
  if (!ParseInt(port, number) || number < 1 || number > 65535)
    throw TFailure{DBX_INVALID_OPTION, "-S " + server + ": the port must be a number from 1 to 65535"};
  s.Port = std::to_string(number);
  return s;
}

// IsOptionName: text is one of dbxsql's own options.
bool IsOptionName(std::string_view text) {
  static constexpr std::string_view kNames[] = {"-S",     "-d",     "-U",        "-e",        "-i",
                                                "-f",     "--tsv",  "--null",    "--library", "-o",
                                                "-P",     "-h",     "-?",        "--help",    "--help-options",
                                                "--version"};
  return std::find(std::begin(kNames), std::end(kNames), text) != std::end(kNames);
}

bool ParseArguments(int argc, char** argv) {
  std::string custom;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // value: the argument after an option that takes one; another of
    // dbxsql's options there is not taken as the value (--null -e ...).
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw TFailure{DBX_INVALID_OPTION, a + " needs a value"};
      if (IsOptionName(argv[i + 1]))
        throw TFailure{DBX_INVALID_OPTION, a + " needs a value before the next option " + argv[i + 1]};
      return argv[++i];
    };
    if (a == "-S") gOptions.Server = value();
    else if (a == "-d") gOptions.Database = value();
    else if (a == "-U") gOptions.User = value();
    else if (a == "-e") gOptions.Sources.push_back(TSource{false, value()});
    else if (a == "-i") gOptions.Sources.push_back(TSource{true, value()});
    else if (a == "-f") {
      const std::string problem = ParseEncoding(value(), gOptions.Encoding, gOptions.EncodingGiven);
      if (!problem.empty()) throw TFailure{DBX_INVALID_OPTION, problem};
    }
    else if (a == "--tsv") gOptions.Tsv = true;
    else if (a == "--null") {
      gOptions.Null = value();
      gOptions.NullGiven = true;
    } else if (a == "--library") gOptions.Library = value();
    else if (a == "-o") AddDriverOption(value(), gOptions.DriverOptions, custom);
    else if (a == "-P" || a.rfind("--password", 0) == 0) {
      throw TFailure{DBX_INVALID_OPTION, "the password is never taken from the command line (use DBXSQL_PASSWORD)"};
    } else if (a == "-?" || a == "--help") {
      Usage(std::cout);
      return false;
    } else if (a == "-h") {
      throw TFailure{DBX_INVALID_OPTION,
                     "-h (sqlcmd's header lines) is not an option of dbxsql; --help or -? shows the usage"};
    } else if (a == "--help-options") {
      HelpOptions(std::cout);
      return false;
    } else if (a == "--version") {
      std::cout << "dbxsql " DBXSQL_VERSION "\n";
      return false;
    } else {
      throw TFailure{DBX_INVALID_OPTION, "unknown argument " + a};
    }
  }
  if (gOptions.Server.empty()) throw TFailure{DBX_INVALID_OPTION, "-S host[,port][\\instance] is required"};
  gServer = ParseServer(gOptions.Server);
  if (gOptions.User.empty())
    throw TFailure{DBX_INVALID_OPTION,
                   "-U user is required: without it the driver would try integrated (Windows) login, which it "
                   "does not support on Linux"};
  if (!gOptions.NullGiven) gOptions.Null = gOptions.Tsv ? "\\N" : "NULL";
  // A NULL's text in TSV output is written as it is: one holding a tab or a
  // line break would add a column or a row, and "\." is the line between
  // result sets.
  if (gOptions.Tsv && (gOptions.Null == "\\." || gOptions.Null.find_first_of("\t\r\n") != std::string::npos))
    throw TFailure{DBX_INVALID_OPTION, "--null TEXT with --tsv may hold no tab or line break and may not be \\. "
                                       "(the line between result sets): a row stays one line of its columns"};
  // Custom String keys go in one option, after the user's own Custom String.
  if (!custom.empty()) {
    auto& options = gOptions.DriverOptions;
    auto own = std::find_if(options.begin(), options.end(),
                            [](const auto& o) { return o.first == "Custom String"; });
    if (own == options.end()) options.emplace_back("Custom String", custom);
    else own->second = Trim(own->second).empty() ? custom : own->second + ";" + custom;
  }
  // Rows stream from the server unless the user asks for the whole set.
  auto given = [](const char* name) {
    return std::any_of(gOptions.DriverOptions.begin(), gOptions.DriverOptions.end(),
                       [&](const auto& o) { return o.first == name; });
  };
  if (!given("FetchAll")) gOptions.DriverOptions.emplace_back("FetchAll", "False");
  // An address of one family cannot be reached over the other only.
  std::string ipVersion;
  for (const auto& [name, value] : gOptions.DriverOptions)
    if (name == "IPVersion") ipVersion = Lower(value);
  in_addr v4{};
  if (ipVersion == "ipv6" && inet_pton(AF_INET, gServer.Host.c_str(), &v4) == 1)
    throw TFailure{DBX_INVALID_OPTION, "-S " + gServer.Host +
                                           " is an IPv4 address, and -o IPVersion=IPv6 connects over IPv6 only"};
  if (ipVersion == "ipv4" && gServer.Ipv6)
    throw TFailure{DBX_INVALID_OPTION, "-S " + gServer.Host +
                                           " is an IPv6 address, and -o IPVersion=IPv4 connects over IPv4 only"};
  if (gServer.Ipv6) {
    if (!given("IPVersion")) gOptions.DriverOptions.emplace_back("IPVersion", "IPv6");
    if (!gServer.Port.empty()) gOptions.DriverOptions.emplace_back("Server Port", gServer.Port);
  }
  return true;
}

void Connect(DBXDriver& driver) {
  std::vector<std::u16string> names{u"DriverPackageLoader", u"GetDriverFunc", u"LibraryName", u"VendorLib"};
  std::vector<std::u16string> values{u"TDBXDynalinkDriverLoader,DBXCommonDriver250.bpl", u"getSQLDriverSQLServer",
                                     u"libdbexpjvo40.so", u""};
  auto pointers = [](const std::vector<std::u16string>& v) {
    std::vector<const char16_t*> p;
    for (const auto& s : v) p.push_back(s.c_str());
    return p;
  };
  {
    const auto n = pointers(names), v = pointers(values);
    const DBXStatus s = gLib.DBXLoader_GetDriver(int32_t(n.size()), n.data(), v.data(), nullptr, &driver);
    if (s != DBX_SUCCESS) throw TFailure{s, "the library has no SQL Server driver"};
  }
  Check(gLib.DBXDriver_CreateConnection(driver, &gConnection), driver, "creating a connection failed");
  Check(gLib.DBXConnection_SetCallbackEvent(gConnection, nullptr, &OnTrace), gConnection,
        "installing the message callback failed");
  std::string password = ReadPassword();
  names = {u"HostName", u"Database", u"User_Name", u"Password"};
  values = {Utf16(gServer.Ipv6 ? gServer.Host : gOptions.Server),
            Utf16(gOptions.Database.empty() ? "master" : gOptions.Database),
            Utf16(gOptions.User), Utf16(password)};
  std::fill(password.begin(), password.end(), '\0');
  for (const auto& [name, value] : gOptions.DriverOptions) {
    names.push_back(Utf16(name));
    values.push_back(Utf16(value));
  }
  const auto n = pointers(names), v = pointers(values);
  const DBXStatus s = gLib.DBXConnection_Connect(gConnection, int32_t(n.size()), n.data(), v.data());
  std::fill(values[3].begin(), values[3].end(), u'\0');
  if (s != DBX_SUCCESS) {
    TFailure f = FailureOf(s, gConnection, "connecting failed");
    // The transport names the host only: the port goes beside it, and the
    // instance asked for. Without a port the driver asks the host's SQL
    // Browser for the instance's and tries 1433 when none is listed; which
    // one it tried is not told here, so both are named.
    // Any other failure of the link on the way (a response cut short, a
    // login that timed out, a certificate refused) is told with the host
    // and port too.
    std::string where = ", port " + (gServer.Port.empty() ? std::string("1433") : gServer.Port);
    if (!gServer.Instance.empty())
      where = gServer.Port.empty() ? ", instance " + gServer.Instance +
                                         " (the port the host's SQL Browser lists for it; 1433 when it lists none)"
                                   : ", instance " + gServer.Instance + where;
    const std::string lead = "Cannot connect to server on host '";
    const size_t end = f.Server.empty() && f.Text.rfind(lead, 0) == 0 ? f.Text.find("':", lead.size()) : std::string::npos;
    if (end != std::string::npos) f.Text.insert(end + 1, where);
    else if (f.Server.empty() && s == DBX_FAILURE)
      f.Text = "Cannot log in to server on host '" + gServer.Host + "'" + where + ":\n" + f.Text;
    // A certificate no CA of this machine vouches for.
    if (f.Server.empty() && (f.Text.find("The certificate is not trusted") != std::string::npos ||
                             f.Text.find("Unable to find the certificate chain") != std::string::npos))
      f.Text += "\n(the server's certificate is checked against the CAs of SSL_CERT_FILE, else the system's\n"
                "bundle: SSL_CERT_FILE=ca.pem names the server's CA; -o TrustServerCertificate=True\n"
                "accepts the certificate unchecked)";
    throw f;
  }
  gConnected = true;
}

// TRunEnd: how a script ended.
struct TRunEnd {
  bool Failed = false;   // something in it failed
  bool Stopped = false;  // exit, or a refused line: nothing more runs
};

TRunEnd RunStream(std::istream& in, bool prompt, const std::string& name, TEncoding encoding) {
  TScript script(prompt, name);
  TScriptInput input(in, encoding);
  std::string line;
  int number = 1;
  for (;;) {
    if (prompt) {
      gOut += std::to_string(number) + "> ";
      FlushOut();
    }
    if (!input.Next(line)) {
      if (input.Invalid().empty()) break;
      // A line typed on a terminal (a script was checked whole before the
      // run, and is refused here only when it changed since).
      if (!script.Refuse(input.Line(), "the text is not valid: " + input.Invalid())) break;
      input.Resume();
      number = 1;
      continue;
    }
    if (!script.Line(line, input.Line())) break;
    number = script.WasGo() ? 1 : number + 1;
  }
  if (prompt) {
    gOut += "\n";
    FlushOut();
  }
  const bool readFailed = input.Failed();
  if (!script.Stopped()) script.Flush();
  if (readFailed) Report(TFailure{DBX_FAILURE, "reading the input failed"});
  return TRunEnd{script.Failed() || readFailed, script.Stopped()};
}

// TInput: a script ready to run: its name in messages and its text.
struct TInput {
  std::string Name;
  std::unique_ptr<std::istream> Stream;
  bool Prompt = false;  // a terminal: read line by line as typed
  // Without a byte-order mark: -f's code page for a file or standard
  // input; UTF-8 for an -e text, which comes as the command line's text.
  TEncoding Encoding = gOptions.Encoding;
};

// CheckInput: the script read through once as it will run, and put back
// at its start; refused before anything is sent when it holds text that
// is not valid in its encoding (nothing of it is guessed at).
void CheckInput(TInput& input) {
  const std::streampos start = input.Stream->tellg();
  TScriptInput reader(*input.Stream, input.Encoding);
  std::string line;
  while (reader.Next(line)) {
  }
  if (!reader.Invalid().empty())
    throw TFailure{DBX_INVALID_OPTION, input.Name + ": " + reader.Invalid() + "; nothing was sent" +
                                           (gOptions.EncodingGiven
                                                ? std::string()
                                                : std::string(" (-f names the script's code page: ") + kEncodings +
                                                      ")")};
  if (reader.Failed()) throw TFailure{DBX_FAILURE, "cannot read " + input.Name};
  input.Stream->clear();
  input.Stream->seekg(start);
  if (!*input.Stream) throw TFailure{DBX_FAILURE, "cannot read " + input.Name + " a second time"};
}

// Held: a stream that cannot be read twice (a pipe) held in memory.
std::unique_ptr<std::istream> Held(std::istream& in, const std::string& name) {
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) throw TFailure{DBX_FAILURE, "cannot read " + name};
  return std::make_unique<std::istringstream>(std::move(text));
}

bool IsRegularFile(int fd) {
  struct stat st{};
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// OpenInputs: every script of the run, in order (standard input when the
// command line names none), opened and checked before anything is sent.
std::vector<TInput> OpenInputs() {
  std::vector<TInput> inputs;
  int texts = 0;
  for (const TSource& source : gOptions.Sources) {
    TInput input;
    if (!source.File) {
      input.Name = "-e text " + std::to_string(++texts);
      input.Stream = std::make_unique<std::istringstream>(source.Text);
      input.Encoding = TEncoding::Utf8;
    } else {
      input.Name = source.Text;
      auto file = std::make_unique<std::ifstream>();
      OpenInput(source.Text, *file);
      // A file read twice from disk; a pipe (-i <(...)) held.
      struct stat st{};
      if (stat(source.Text.c_str(), &st) == 0 && S_ISREG(st.st_mode)) input.Stream = std::move(file);
      else input.Stream = Held(*file, source.Text);
    }
    inputs.push_back(std::move(input));
  }
  if (inputs.empty()) {
    TInput input;
    input.Name = "standard input";
    if (isatty(0)) {
      input.Prompt = true;
      input.Stream = std::make_unique<std::istream>(std::cin.rdbuf());
    } else if (IsRegularFile(0)) {
      // The file opened again, from where standard input stands in it.
      const off_t at = lseek(0, 0, SEEK_CUR);
      auto file = std::make_unique<std::ifstream>("/dev/stdin", std::ios::binary);
      if (at > 0) file->seekg(at);
      if (!*file) throw TFailure{DBX_FAILURE, "cannot read standard input"};
      input.Stream = std::move(file);
    } else {
      input.Stream = Held(std::cin, input.Name);
    }
    inputs.push_back(std::move(input));
  }
  for (TInput& input : inputs)
    if (!input.Prompt) CheckInput(input);
  return inputs;
}

// SayOutputFailed: the failed write, on standard error when that is not
// the stream that failed.
void SayOutputFailed(const TOutputFailure& f) {
  if (std::string_view(f.Stream) != "standard error")
    std::fprintf(stderr, "dbxsql: cannot write to %s: %s\n", f.Stream, std::strerror(f.Error));
}

// SayCancelled: the end of a run that Ctrl-C cancelled.
[[noreturn]] void SayCancelled() {
  try {
    Warn("dbxsql: cancelled (Ctrl-C): the running batch was stopped and nothing more is sent");
  } catch (const TOutputFailure&) {
  }
  EndByInterrupt();
}

}  // namespace

int main(int argc, char** argv) {
  DBXDriver driver = nullptr;
  int code = 0;
  try {
    if (ParseArguments(argc, argv)) {
      StartInterruptWatch();
      gOutTerminal = isatty(1) != 0;
      // Every script is opened, and read through once, before anything is
      // sent.
      std::vector<TInput> inputs = OpenInputs();
      std::string error;
      const std::string library = gOptions.Library.empty() ? DefaultLibrary() : gOptions.Library;
      if (!gLib.Load(library, error)) {
        if (gOptions.Library.empty())
          error += "\n(dbxsql looks for libdbexpjvo40.so beside itself, in the lib folder beside its bin folder\n"
                   "and where the system's loader looks; --library PATH names the library)";
        throw TFailure{DBX_FAILURE, error};
      }
      Connect(driver);
      // Each -e text and each -i file is a script of its own, read as
      // standard input is, in the order given; exit or a refused line in
      // one ends the run.
      TRunEnd end;
      for (TInput& input : inputs) {
        if (end.Stopped) break;
        const TRunEnd one = RunStream(*input.Stream, input.Prompt, input.Name, input.Encoding);
        end.Failed = end.Failed || one.Failed;
        end.Stopped = one.Stopped;
      }
      CheckInterrupt();
      code = end.Failed ? 1 : 0;
    }
    FlushOut();
  } catch (const TFailure& f) {
    code = 1;
    try {
      Report(f);
    } catch (const TOutputFailure& o) {
      SayOutputFailed(o);
    }
  } catch (const TOutputFailure& o) {
    code = 1;
    SayOutputFailed(o);
  } catch (const TInterrupted&) {
    // The command was closed on the way here: an answer still arriving was
    // cancelled with an attention.
    SayCancelled();
  } catch (const abi::__forced_unwind&) {
    // Ctrl-C cancelled the main thread inside a wait for the server: the
    // library sent the attention of the answer still arriving and gave the
    // link up. The thread's unwind ends here, with the program.
    SayCancelled();
  }
  if (gConnection != nullptr) gLib.DBXBase_Close(gConnection);
  if (driver != nullptr) gLib.DBXBase_Close(driver);
  // Closing standard output writes what its buffer still holds; a failure
  // there is a failure of the run too.
  errno = 0;
  if (std::fclose(stdout) != 0 && !gOutputFailed) {
    std::fprintf(stderr, "dbxsql: cannot write to standard output: %s\n", std::strerror(errno != 0 ? errno : EIO));
    code = 1;
  }
  if (std::fflush(stderr) != 0) code = 1;
  return code;
}
