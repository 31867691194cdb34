// dbxsql: a command-line SQL client over the driver library, written as a
// framework host: it loads libdbexpjvo40.so with dlopen, asks
// DBXLoader_GetDriver for the driver and from then on uses only the exported
// functions of include/dbexpjvo40.h.
//
//   dbxsql -S host[,port][\instance] [-d database] [-U user]
//          [-o "Name=Value"]... [--tsv] [--library path]
//          [-e SQL]... | [-i file] | (SQL on standard input / a prompt)
//
// The password is read from the environment variable DBXSQL_PASSWORD, or
// asked for on the terminal; it is never taken from the command line.
// Scripts are split into batches at lines holding only GO. A line
// ":param TYPE VALUE" (or ":param TYPE NULL") binds a value to the next '?'
// of the batch that follows; such a batch is prepared and executed with its
// parameters.
//
// Output: each result set as aligned text (or, with --tsv, tab-separated
// with a header line), then "(N rows affected)"; the server's messages as
// they come. With --tsv the counts and messages go to standard error, so
// standard output holds only the data. A failed batch prints its status and
// the server's message to standard error; later batches still run and the
// exit code is 1.
#include <termios.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "dbexpjvo40.h"
#include "dbxhost/dbx_library.h"

namespace {

// ---- the library ----

// Every exported function, looked up by name with the header's types.
dbxhost::TDbxLibrary gLib;

// ---- text ----

std::u16string Utf16(const std::string& s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp = c;
    size_t n = 1;
    if (c >= 0xF0 && i + 3 < s.size() + 0) {
      n = 4;
      cp = c & 0x07;
    } else if (c >= 0xE0) {
      n = 3;
      cp = c & 0x0F;
    } else if (c >= 0xC0) {
      n = 2;
      cp = c & 0x1F;
    } else if (c >= 0x80) {
      cp = 0xFFFD;
    }
    if (n > 1) {
      if (i + n > s.size()) {
        cp = 0xFFFD;
        n = s.size() - i;
      } else {
        for (size_t k = 1; k < n; ++k) {
          const unsigned char d = static_cast<unsigned char>(s[i + k]);
          if ((d & 0xC0) != 0x80) {
            cp = 0xFFFD;
            n = k;
            break;
          }
          cp = (cp << 6) | (d & 0x3F);
        }
      }
    }
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += char16_t(0xD800 + (cp >> 10));
      out += char16_t(0xDC00 + (cp & 0x3FF));
    } else {
      out += char16_t(cp);
    }
    i += n;
  }
  return out;
}

std::string Utf8(const char16_t* p, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    uint32_t cp = p[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && p[i + 1] >= 0xDC00 && p[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (p[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out += char(cp);
    } else if (cp < 0x800) {
      out += char(0xC0 | (cp >> 6));
      out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += char(0xE0 | (cp >> 12));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    } else {
      out += char(0xF0 | (cp >> 18));
      out += char(0x80 | ((cp >> 12) & 0x3F));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

std::string Utf8(const std::u16string& s) { return Utf8(s.data(), s.size()); }

// Width: the columns a UTF-8 text takes (one per code point).
size_t Width(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return s.substr(b, e - b);
}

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

struct TFailure {
  DBXStatus Status;
  std::string Text;
};

[[noreturn]] void Fail(DBXStatus status, DBXHandle handle, const std::string& what) {
  std::string text = Message(handle);
  if (text.empty()) text = what;
  throw TFailure{status, text};
}

void Check(DBXStatus status, DBXHandle handle, const char* what) {
  if (status != DBX_SUCCESS) Fail(status, handle, what);
}

// ---- value text ----

std::string Hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789ABCDEF";
  std::string s = "0x";
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

std::string BcdText(const TBcd& b) {
  const int precision = b.Precision > 64 ? 64 : b.Precision;
  int scale = b.SignSpecialPlaces & 0x3F;
  if (scale > precision) scale = precision;
  std::string digits;
  for (int k = 0; k < precision; ++k)
    digits += char('0' + ((k & 1) ? (b.Fraction[k >> 1] & 15) : (b.Fraction[k >> 1] >> 4)));
  std::string whole = digits.substr(0, size_t(precision - scale));
  const std::string frac = digits.substr(size_t(precision - scale));
  size_t first = 0;
  while (first < whole.size() && whole[first] == '0') ++first;
  whole = whole.substr(first);
  if (whole.empty()) whole = "0";
  std::string out = whole;
  if (!frac.empty()) out += "." + frac;
  bool zero = true;
  for (char c : digits) zero = zero && c == '0';
  if ((b.SignSpecialPlaces & 0x80) && !zero) out = "-" + out;
  return out;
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
  while (digits.size() > size_t(scale) + 1 && digits[0] == '0') digits.erase(0, 1);
  if (digits.empty() || digits.size() > 64 || scale > 63) return false;
  out.Precision = uint8_t(digits.size());
  out.SignSpecialPlaces = uint8_t((negative ? 0x80 : 0) | scale);
  for (size_t k = 0; k < digits.size(); ++k) {
    const uint8_t d = uint8_t(digits[k] - '0');
    out.Fraction[k >> 1] |= (k & 1) ? d : uint8_t(d << 4);
  }
  return true;
}

template <class T>
std::string Shortest(T v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// The calendar of day numbers counted from 0001-01-01 = day 1.
void CivilFromDays(int64_t day, int& y, int& m, int& d) {
  int64_t z = day - 719163 + 719468;  // days from 0000-03-01
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = int(doy - (153 * mp + 2) / 5 + 1);
  m = int(mp < 10 ? mp + 3 : mp - 9);
  y = int(yoe + era * 400 + (m <= 2 ? 1 : 0));
}

int64_t DaysFromCivil(int y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468 + 719163;
}

std::string Printf(const char* format, auto... args) {
  char buf[96];
  std::snprintf(buf, sizeof buf, format, args...);
  return buf;
}

// FractionText: a fraction of a second in nanoseconds as ".fff" when it is
// whole milliseconds, else ".fffffff" (100-ns steps, the server's finest) or
// all nine digits.
std::string FractionText(uint32_t fractions) {
  if (fractions % 1000000 == 0) return Printf(".%03u", fractions / 1000000);
  if (fractions % 100 == 0) return Printf(".%07u", fractions / 100);
  return Printf(".%09u", fractions);
}

std::string StampText(const TSQLTimeStamp& t) {
  return Printf("%04u-%02u-%02uT%02u:%02u:%02u", t.Year, t.Month, t.Day, t.Hour, t.Minute, t.Second) +
         FractionText(t.Fractions);
}

std::string OffsetText(int hour, int minute) {
  const bool negative = hour < 0 || (hour == 0 && minute < 0);
  return Printf("%c%02d:%02d", negative ? '-' : '+', std::abs(hour), std::abs(minute));
}

std::string TimeText(int32_t ms) {
  return Printf("%02d:%02d:%02d.%03d", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000);
}

std::string DateText(int32_t day) {
  int y, m, d;
  CivilFromDays(day, y, m, d);
  return Printf("%04d-%02d-%02d", y, m, d);
}

// ---- result sets ----

struct TColumn {
  std::string Name;
  int32_t Type = 0, SubType = 0, Precision = 0, Scale = 0, Flags = 0;
  int64_t Length = 0;
};

struct TResult {
  std::vector<TColumn> Columns;
  std::vector<std::vector<std::string>> Rows;
  std::vector<std::vector<bool>> Null;
};

// Value: one column of the reader's current row as text; isNull set.
std::string Value(DBXReader r, int32_t ordinal, const TColumn& c, bool& null) {
  int32_t isNull = 0;
  std::string out;
  auto check = [&](DBXStatus s) { Check(s, r, "reading a value failed"); };
  switch (c.Type) {
    case DBX_TYPE_ANSISTRING: {
      std::vector<char> b(size_t(c.Length > 0 ? c.Length : 0) + 2, 0);
      check(gLib.DBXRow_GetString(r, ordinal, b.data(), &isNull));
      out.assign(b.data(), strnlen(b.data(), b.size()));
      break;
    }
    case DBX_TYPE_WIDESTRING: {
      std::vector<char16_t> b(size_t(c.Length > 0 ? c.Length : 0) + 2, 0);
      check(gLib.DBXRow_GetWideString(r, ordinal, b.data(), &isNull));
      out = Utf8(b.data(), std::char_traits<char16_t>::length(b.data()));
      break;
    }
    case DBX_TYPE_BOOLEAN: {
      int16_t v = 0;
      check(gLib.DBXRow_GetBoolean(r, ordinal, &v, &isNull));
      out = v ? "1" : "0";
      break;
    }
    case DBX_TYPE_UINT8: {
      int16_t v = 0;
      check(gLib.DBXRow_GetUInt8(r, ordinal, &v, &isNull));
      out = std::to_string(uint16_t(v) & 0xFF);
      break;
    }
    case DBX_TYPE_INT8: {
      int16_t v = 0;
      check(gLib.DBXRow_GetInt8(r, ordinal, &v, &isNull));
      out = std::to_string(int8_t(v));
      break;
    }
    case DBX_TYPE_INT16: {
      int16_t v = 0;
      check(gLib.DBXRow_GetInt16(r, ordinal, &v, &isNull));
      out = std::to_string(v);
      break;
    }
    case DBX_TYPE_INT32: {
      int32_t v = 0;
      check(gLib.DBXRow_GetInt32(r, ordinal, &v, &isNull));
      out = std::to_string(v);
      break;
    }
    case DBX_TYPE_INT64: {
      int64_t v = 0;
      check(gLib.DBXRow_GetInt64(r, ordinal, &v, &isNull));
      out = std::to_string(v);
      break;
    }
    case DBX_TYPE_DOUBLE: {
      double v = 0;
      check(gLib.DBXRow_GetDouble(r, ordinal, &v, &isNull));
      out = Shortest(v);
      break;
    }
    case DBX_TYPE_SINGLE: {
      float v = 0;
      check(gLib.DBXRow_GetSingle(r, ordinal, &v, &isNull));
      out = Shortest(v);
      break;
    }
    case DBX_TYPE_BCD:
    case DBX_TYPE_FMTBCD: {
      TBcd v{};
      check(gLib.DBXRow_GetBcd(r, ordinal, &v, &isNull));
      out = BcdText(v);
      break;
    }
    case DBX_TYPE_DATE: {
      int32_t v = 0;
      check(gLib.DBXRow_GetDate(r, ordinal, &v, &isNull));
      out = DateText(v);
      break;
    }
    case DBX_TYPE_TIME: {
      int32_t v = 0;
      check(gLib.DBXRow_GetTime(r, ordinal, &v, &isNull));
      out = TimeText(v);
      break;
    }
    case DBX_TYPE_DATETIME: {
      double v = 0;
      check(gLib.DBXRow_GetDouble(r, ordinal, &v, &isNull));
      const int64_t ms = int64_t(v);
      out = DateText(int32_t(ms / 86400000)) + "T" + TimeText(int32_t(ms % 86400000));
      break;
    }
    case DBX_TYPE_TIMESTAMP: {
      TSQLTimeStamp v{};
      check(gLib.DBXRow_GetTimeStamp(r, ordinal, &v, &isNull));
      out = StampText(v);
      break;
    }
    case DBX_TYPE_TIMESTAMPOFFSET: {
      TSQLTimeStampOffset v{};
      check(gLib.DBXRow_GetTimeStampOffset(r, ordinal, &v, &isNull));
      const TSQLTimeStamp t{v.Year, v.Month, v.Day, v.Hour, v.Minute, v.Second, v.Fractions};
      out = StampText(t) + OffsetText(v.TimeZoneHour, v.TimeZoneMinute);
      break;
    }
    case DBX_TYPE_BYTES:
    case DBX_TYPE_VARBYTES:
    case DBX_TYPE_BLOB: {
      int64_t length = 0;
      check(gLib.DBXRow_GetByteLength(r, ordinal, &length, &isNull));
      if (isNull != 0) break;
      std::vector<uint8_t> b(size_t(length > 0 ? length : 0) + 1);
      int64_t got = 0;
      check(gLib.DBXRow_GetBytes(r, ordinal, 0, b.data(), length, 0, length, &got, &isNull));
      if (got < 0 || got > length) got = 0;
      if (c.Type == DBX_TYPE_BLOB && c.SubType == DBX_SUBTYPE_WIDEMEMO)
        out = Utf8(reinterpret_cast<const char16_t*>(b.data()), size_t(got) / 2);
      else if (c.Type == DBX_TYPE_BLOB && c.SubType == DBX_SUBTYPE_MEMO)
        out.assign(reinterpret_cast<const char*>(b.data()), size_t(got));
      else
        out = Hex(b.data(), size_t(got));
      break;
    }
    default: out = "(type " + std::to_string(c.Type) + ")";
  }
  null = isNull != 0;
  return null ? "NULL" : out;
}

TResult ReadAll(DBXReader r) {
  TResult result;
  int32_t count = 0;
  Check(gLib.DBXReader_GetColumnCount(r, &count), r, "reading the columns failed");
  for (int32_t i = 0; i < count; ++i) {
    TColumn c;
    char16_t name[DBX_MAX_NAME_UNITS] = {};
    Check(gLib.DBXReader_GetColumnMetadata(r, i, name, &c.Type, &c.SubType, &c.Length, &c.Precision, &c.Scale,
                                           &c.Flags),
          r, "reading the columns failed");
    c.Name = Utf8(name, std::char_traits<char16_t>::length(name));
    result.Columns.push_back(c);
  }
  for (;;) {
    const DBXStatus s = gLib.DBXReader_Next(r);
    if (s == DBX_END_OF_DATA) break;
    Check(s, r, "reading a row failed");
    std::vector<std::string> row;
    std::vector<bool> nulls;
    for (int32_t i = 0; i < count; ++i) {
      bool null = false;
      row.push_back(Value(r, i, result.Columns[size_t(i)], null));
      nulls.push_back(null);
    }
    result.Rows.push_back(std::move(row));
    result.Null.push_back(std::move(nulls));
  }
  return result;
}

struct TOptions {
  std::string Server, Database, User, Library;
  std::vector<std::pair<std::string, std::string>> DriverOptions;
  std::vector<std::string> Statements;
  std::string File;
  bool Tsv = false;
};

TOptions gOptions;

// Info: a line of information (counts, server messages): standard output,
// or standard error with --tsv.
void Info(const std::string& line) {
  std::ostream& out = gOptions.Tsv ? std::cerr : std::cout;
  out << line << "\n";
  out.flush();
}

std::string RowsAffected(int64_t n) { return "(" + std::to_string(n) + (n == 1 ? " row" : " rows") + " affected)"; }

std::string TsvField(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\\': out += "\\\\"; break;
      default: out += c;
    }
  }
  return out;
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

void Print(const TResult& r) {
  const size_t n = r.Columns.size();
  if (gOptions.Tsv) {
    for (size_t i = 0; i < n; ++i) std::cout << (i ? "\t" : "") << TsvField(r.Columns[i].Name);
    std::cout << "\n";
    for (const auto& row : r.Rows) {
      for (size_t i = 0; i < n; ++i) std::cout << (i ? "\t" : "") << TsvField(row[i]);
      std::cout << "\n";
    }
    std::cout.flush();
    return;
  }
  // Aligned: a line break inside a value is shown as a space.
  std::vector<std::vector<std::string>> cells;
  for (const auto& row : r.Rows) {
    std::vector<std::string> line;
    for (std::string v : row) {
      for (char& c : v)
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
      line.push_back(v);
    }
    cells.push_back(std::move(line));
  }
  std::vector<size_t> width(n);
  for (size_t i = 0; i < n; ++i) {
    width[i] = Width(r.Columns[i].Name);
    for (const auto& row : cells) width[i] = std::max(width[i], Width(row[i]));
  }
  auto cell = [&](const std::string& v, size_t i, bool right) {
    const std::string pad(width[i] - Width(v), ' ');
    return right ? pad + v : v + pad;
  };
  auto emit = [&](std::string line) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    std::cout << line << "\n";
  };
  std::string header, rule;
  for (size_t i = 0; i < n; ++i) {
    header += (i ? " " : "") + cell(r.Columns[i].Name, i, false);
    rule += (i ? " " : "") + std::string(width[i], '-');
  }
  emit(header);
  emit(rule);
  for (size_t k = 0; k < cells.size(); ++k) {
    std::string line;
    for (size_t i = 0; i < n; ++i)
      line += (i ? " " : "") + cell(cells[k][i], i, IsNumeric(r.Columns[i].Type) && !r.Null[k][i]);
    emit(line);
  }
  std::cout.flush();
}

// ---- parameters ----

struct TParam {
  std::string Type, Value;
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
  if (withOffset && at < text.size() && (text[at] == '+' || text[at] == '-' || text[at] == ' ')) {
    if (text[at] == ' ') ++at;
    const int sign = text[at] == '-' ? -1 : 1;
    unsigned oh = 0, om = 0;
    if (std::sscanf(text.c_str() + at + 1, "%2u:%2u", &oh, &om) != 2) return false;
    t.TimeZoneHour = int16_t(sign * int(oh));
    t.TimeZoneMinute = int16_t(sign * int(om));
    at += 6;
  }
  if (at != text.size() || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59) return false;
  t.Year = uint16_t(y);
  t.Month = uint16_t(mo);
  t.Day = uint16_t(d);
  t.Hour = uint16_t(h);
  t.Minute = uint16_t(mi);
  t.Second = uint16_t(s);
  t.Fractions = fractions;
  return true;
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

// Bind: describes and sets parameter ordinal of the command.
void Bind(DBXCommand c, int32_t ordinal, const TParam& p) {
  const std::string type = Lower(p.Type);
  const bool null = p.Value == "NULL";
  auto bad = [&]() { throw TFailure{DBX_INVALID_OPTION, "invalid " + p.Type + " parameter value: " + p.Value}; };
  auto describe = [&](int32_t t, int32_t sub, int64_t size) {
    Check(gLib.DBXParameterRow_SetParameterType(c, ordinal, nullptr, 0, DBX_PARAM_IN, t, sub, size, 0, 0), c,
          "describing a parameter failed");
  };
  auto set = [&](DBXStatus s) { Check(s, c, "setting a parameter failed"); };
  int32_t fwType = 0;
  if (type == "int") fwType = DBX_TYPE_INT32;
  else if (type == "bigint") fwType = DBX_TYPE_INT64;
  else if (type == "smallint") fwType = DBX_TYPE_INT16;
  else if (type == "bit") fwType = DBX_TYPE_BOOLEAN;
  else if (type == "float") fwType = DBX_TYPE_DOUBLE;
  else if (type == "decimal") fwType = DBX_TYPE_FMTBCD;
  else if (type == "nvarchar") fwType = DBX_TYPE_WIDESTRING;
  else if (type == "varchar") fwType = DBX_TYPE_ANSISTRING;
  else if (type == "date") fwType = DBX_TYPE_DATE;
  else if (type == "time") fwType = DBX_TYPE_TIME;
  else if (type == "datetime2") fwType = DBX_TYPE_TIMESTAMP;
  else if (type == "datetimeoffset") fwType = DBX_TYPE_TIMESTAMPOFFSET;
  else if (type == "varbinary") fwType = DBX_TYPE_VARBYTES;
  else
    throw TFailure{DBX_NOT_SUPPORTED, "unknown parameter type " + p.Type +
                                          " (int, bigint, smallint, bit, float, decimal, nvarchar, varchar, date, "
                                          "time, datetime2, datetimeoffset, varbinary)"};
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
      describe(fwType, 0, 4);
      set(gLib.DBXWritableRow_SetTime(c, ordinal,
                                      int32_t(((t.Hour * 60 + t.Minute) * 60 + t.Second) * 1000 + t.Fractions / 1000000)));
      break;
    }
    case DBX_TYPE_TIMESTAMP: {
      TSQLTimeStampOffset t;
      if (!ParseStamp(p.Value, t, false)) bad();
      const TSQLTimeStamp s{t.Year, t.Month, t.Day, t.Hour, t.Minute, t.Second, t.Fractions};
      describe(fwType, 0, 16);
      set(gLib.DBXWritableRow_SetTimeStamp(c, ordinal, &s));
      break;
    }
    case DBX_TYPE_TIMESTAMPOFFSET: {
      TSQLTimeStampOffset t;
      if (!ParseStamp(p.Value, t, true)) bad();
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

// ---- the session ----

DBXConnection gConnection = nullptr;
bool gConnected = false;

int32_t OnTrace(void*, int64_t category, const char16_t* text) {
  // The server's messages (PRINT, informational RAISERROR) arrive as
  // miscellaneous trace lines; everything else of the trace is not shown,
  // nor are the messages of the login (database and language changed).
  if (gConnected && category == 128 && text != nullptr)
    Info(Utf8(text, std::char_traits<char16_t>::length(text)));
  return 0;
}

// RunBatch: runs one batch and prints what it gives; false when it failed
// (the failure already printed).
bool RunBatch(const std::string& sql, const std::vector<TParam>& params) {
  DBXCommand c = nullptr;
  try {
    Check(gLib.DBXConnection_CreateCommand(gConnection, u"Dbx.SQL", &c), gConnection, "creating a command failed");
    const std::u16string text = Utf16(sql);
    DBXReader r = nullptr;
    if (params.empty()) {
      Check(gLib.DBXCommand_ExecuteImmediate(c, text.c_str(), &r), c, "the statement failed");
    } else {
      Check(gLib.DBXCommand_Prepare(c, text.c_str(), int32_t(params.size())), c, "preparing the statement failed");
      for (size_t i = 0; i < params.size(); ++i) Bind(c, int32_t(i), params[i]);
      Check(gLib.DBXCommand_Execute(c, &r), c, "the statement failed");
    }
    for (;;) {
      if (r != nullptr) {
        const TResult result = ReadAll(r);
        Print(result);
        Info(RowsAffected(int64_t(result.Rows.size())));
        if (!gOptions.Tsv) std::cout << "\n";
      } else {
        int64_t rows = -1;
        if (gLib.DBXCommand_GetRowsAffected(c, &rows) == DBX_SUCCESS && rows >= 0) Info(RowsAffected(rows));
      }
      DBXReader next = nullptr;
      const DBXStatus s = gLib.DBXCommand_GetNextReader(c, &next);
      if (s == DBX_NO_MORE_RESULTS) break;
      Check(s, c, "reading the next result failed");
      if (next == nullptr) break;
      r = next;
    }
    gLib.DBXBase_Close(c);
    return true;
  } catch (const TFailure& f) {
    std::cout.flush();
    std::cerr << "dbxsql: status " << f.Status << ": " << f.Text << "\n";
    if (c != nullptr) gLib.DBXBase_Close(c);
    return false;
  }
}

bool IsGo(const std::string& line) { return Lower(Trim(line)) == "go"; }

// TScript: lines in, batches out (split at GO lines, with the :param lines
// of each batch).
class TScript {
 public:
  // Line: one line of the script; false after a failed batch.
  bool Line(const std::string& raw) {
    std::string line = raw;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (IsGo(line)) return Flush();
    const std::string trimmed = Trim(line);
    if (trimmed.rfind(":param", 0) == 0 && (trimmed.size() == 6 || trimmed[6] == ' ' || trimmed[6] == '\t')) {
      std::istringstream in(trimmed.substr(6));
      TParam p;
      in >> p.Type;
      std::getline(in, p.Value);
      p.Value = Trim(p.Value);
      if (p.Type.empty()) {
        std::cerr << "dbxsql: :param needs a type and a value\n";
        FFailed = true;
        return false;
      }
      FParams.push_back(p);
      return true;
    }
    FText += line + "\n";
    return true;
  }
  // Flush: runs what was collected.
  bool Flush() {
    const bool empty = Trim(FText).empty();
    const std::string text = FText;
    const std::vector<TParam> params = FParams;
    FText.clear();
    FParams.clear();
    if (empty) return true;
    const bool ok = RunBatch(text, params);
    if (!ok) FFailed = true;
    return ok;
  }
  bool Failed() const { return FFailed; }
  bool Pending() const { return !Trim(FText).empty(); }

 private:
  std::string FText;
  std::vector<TParam> FParams;
  bool FFailed = false;
};

// ---- start-up ----

std::string ReadPassword() {
  if (const char* p = std::getenv("DBXSQL_PASSWORD")) return p;
  FILE* tty = std::fopen("/dev/tty", "r+");
  if (tty == nullptr) throw TFailure{DBX_FAILURE, "no password: set DBXSQL_PASSWORD or run on a terminal"};
  std::fputs("Password: ", tty);
  std::fflush(tty);
  termios old{};
  const bool isTerminal = tcgetattr(fileno(tty), &old) == 0;
  if (isTerminal) {
    termios quiet = old;
    quiet.c_lflag &= ~tcflag_t(ECHO);
    tcsetattr(fileno(tty), TCSAFLUSH, &quiet);
  }
  std::string password;
  for (int ch; (ch = std::fgetc(tty)) != EOF && ch != '\n';) password += char(ch);
  if (isTerminal) tcsetattr(fileno(tty), TCSAFLUSH, &old);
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
    const std::string candidate = dir + "libdbexpjvo40.so";
    if (access(candidate.c_str(), R_OK) == 0) return candidate;
  }
  return "libdbexpjvo40.so";
}

void Usage(std::ostream& out) {
  out << "usage: dbxsql -S host[,port][\\instance] [-d database] [-U user] [-o Name=Value]...\n"
         "              [--tsv] [--library path] [-e SQL]... | [-i file]\n"
         "The password comes from DBXSQL_PASSWORD or is asked for on the terminal.\n"
         "Without -e or -i, SQL is read from standard input (a prompt on a terminal);\n"
         "batches end at lines holding only GO; ':param TYPE VALUE' binds the next '?'.\n";
}

bool ParseArguments(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw TFailure{DBX_INVALID_OPTION, a + " needs a value"};
      return argv[++i];
    };
    if (a == "-S") gOptions.Server = value();
    else if (a == "-d") gOptions.Database = value();
    else if (a == "-U") gOptions.User = value();
    else if (a == "-e") gOptions.Statements.push_back(value());
    else if (a == "-i") gOptions.File = value();
    else if (a == "--tsv") gOptions.Tsv = true;
    else if (a == "--library") gOptions.Library = value();
    else if (a == "-o") {
      const std::string o = value();
      const size_t eq = o.find('=');
      if (eq == std::string::npos || eq == 0) throw TFailure{DBX_INVALID_OPTION, "-o needs Name=Value: " + o};
      const std::string name = o.substr(0, eq);
      if (Lower(name) == "password" || Lower(name) == "user_name")
        throw TFailure{DBX_INVALID_OPTION, "-o " + name + " is not accepted (use -U and DBXSQL_PASSWORD)"};
      gOptions.DriverOptions.emplace_back(name, o.substr(eq + 1));
    } else if (a == "-P" || a.rfind("--password", 0) == 0) {
      throw TFailure{DBX_INVALID_OPTION, "the password is never taken from the command line (use DBXSQL_PASSWORD)"};
    } else if (a == "-h" || a == "--help") {
      Usage(std::cout);
      return false;
    } else {
      throw TFailure{DBX_INVALID_OPTION, "unknown argument " + a};
    }
  }
  if (gOptions.Server.empty()) throw TFailure{DBX_INVALID_OPTION, "-S host[,port][\\instance] is required"};
  if (!gOptions.Statements.empty() && !gOptions.File.empty())
    throw TFailure{DBX_INVALID_OPTION, "-e and -i cannot be used together"};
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
  std::string password;
  if (!gOptions.User.empty()) password = ReadPassword();
  names = {u"HostName", u"Database", u"User_Name", u"Password"};
  values = {Utf16(gOptions.Server), Utf16(gOptions.Database.empty() ? "master" : gOptions.Database),
            Utf16(gOptions.User), Utf16(password)};
  std::fill(password.begin(), password.end(), '\0');
  for (const auto& [name, value] : gOptions.DriverOptions) {
    names.push_back(Utf16(name));
    values.push_back(Utf16(value));
  }
  const auto n = pointers(names), v = pointers(values);
  const DBXStatus s = gLib.DBXConnection_Connect(gConnection, int32_t(n.size()), n.data(), v.data());
  std::fill(values[3].begin(), values[3].end(), u'\0');
  Check(s, gConnection, "connecting failed");
  gConnected = true;
}

int RunStream(std::istream& in, bool prompt) {
  TScript script;
  std::string line;
  int number = 1;
  for (;;) {
    if (prompt) {
      std::cout << number << "> " << std::flush;
    }
    if (!std::getline(in, line)) break;
    if (prompt) {
      const std::string t = Lower(Trim(line));
      if ((t == "exit" || t == "quit") && !script.Pending()) break;
    }
    script.Line(line);
    number = IsGo(line) ? 1 : number + 1;
  }
  if (prompt) std::cout << "\n";
  script.Flush();
  return script.Failed() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(true);
  DBXDriver driver = nullptr;
  int code = 0;
  try {
    if (!ParseArguments(argc, argv)) return 0;
    std::string error;
    if (!gLib.Load(gOptions.Library.empty() ? DefaultLibrary() : gOptions.Library, error))
      throw TFailure{DBX_FAILURE, error};
    Connect(driver);
    if (!gOptions.Statements.empty()) {
      for (const std::string& sql : gOptions.Statements)
        if (!RunBatch(sql, {})) code = 1;
    } else if (!gOptions.File.empty()) {
      std::ifstream in(gOptions.File);
      if (!in) throw TFailure{DBX_FAILURE, "cannot read " + gOptions.File};
      code = RunStream(in, false);
    } else {
      code = RunStream(std::cin, isatty(0) != 0);
    }
  } catch (const TFailure& f) {
    std::cout.flush();
    std::cerr << "dbxsql: status " << f.Status << ": " << f.Text << "\n";
    code = 1;
  }
  if (gConnection != nullptr) gLib.DBXBase_Close(gConnection);
  if (driver != nullptr) gLib.DBXBase_Close(driver);
  return code;
}
