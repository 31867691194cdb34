#include "transport/http_date.h"

#include "rtl/exception.h"

namespace jvo {

namespace {
constexpr const char16_t* kDays[] = {u"Sun", u"Mon", u"Tue", u"Wed", u"Thu", u"Fri", u"Sat"};
constexpr const char16_t* kMonths[] = {u"Jan", u"Feb", u"Mar", u"Apr", u"May", u"Jun",
                                       u"Jul", u"Aug", u"Sep", u"Oct", u"Nov", u"Dec"};

[[noreturn]] void BadFormat() { throw EConvertError(u"Invalid date format"); }

String TwoDigits(int v) {
  String s(2, u'0');
  s[0] = char16_t(u'0' + v / 10);
  s[1] = char16_t(u'0' + v % 10);
  return s;
}

// TDateText: 1-based reads of the text, each checked.
struct TDateText {
  const String& S;
  int Digit(size_t pos) const {
    char16_t c = S[pos - 1];
    if (c < u'0' || c > u'9') BadFormat();
    return c - u'0';
  }
  int Number(size_t from, size_t to) const {
    int v = 0;
    for (size_t p = from; p <= to; ++p) v = v * 10 + Digit(p);
    return v;
  }
  int Month(size_t from) const {
    StringView name = StringView(S).substr(from - 1, 3);
    for (int m = 0; m < 12; ++m)
      if (SameText(name, kMonths[m])) return m + 1;
    BadFormat();
  }
};
}  // namespace

String HttpDateToStr(TDateTime Value) {
  uint16_t year, month, day, dow, hour, min, sec, msec;
  DecodeDateFully(Value, year, month, day, dow);
  DecodeTime(Value, hour, min, sec, msec);
  JVO_ASSERT(dow >= 1 && dow <= 7 && month >= 1 && month <= 12, u"Common\\Source\\CRHttp");
  return String(kDays[dow - 1]) + u", " + TwoDigits(day) + u" " + kMonths[month - 1] + u" " + IntToStr(year) +
         u" " + TwoDigits(hour) + u":" + TwoDigits(min) + u":" + TwoDigits(sec) + u" GMT";
}

TDateTime HttpStrToDate(const String& Text) {
  const size_t len = Text.size();
  TDateText t{Text};
  int year, month, day, hour, min, sec;
  if (len < 3 || Text.compare(len - 3, 3, u"GMT") != 0) {
    if (len != 24) BadFormat();
    day = Text[8] == u' ' ? t.Digit(10) : t.Number(9, 10);
    month = t.Month(5);
    hour = t.Number(12, 13);
    min = t.Number(15, 16);
    sec = t.Number(18, 19);
    year = t.Number(21, 24);
  } else if (len >= 4 && Text[3] == u',') {
    if (len != 29) BadFormat();
    day = t.Number(6, 7);
    month = t.Month(9);
    year = t.Number(13, 16);
    hour = t.Number(18, 19);
    min = t.Number(21, 22);
    sec = t.Number(24, 25);
  } else {
    size_t comma = Text.find(u',');
    size_t c = comma == String::npos ? 0 : comma + 1;
    if (len != c + 23) BadFormat();
    day = t.Number(c + 2, c + 3);
    month = t.Month(c + 5);
    year = t.Number(c + 9, c + 10);
    year += year < 52 ? 2000 : 1900;
    hour = t.Number(c + 12, c + 13);
    min = t.Number(c + 15, c + 16);
    sec = t.Number(c + 18, c + 19);
  }
  TDateTime date = EncodeDate(uint16_t(year), uint16_t(month), uint16_t(day));
  TDateTime time;
  if (!TryEncodeTime(uint16_t(hour), uint16_t(min), uint16_t(sec), 0, time)) BadFormat();
  return date < 0 ? date - time : date + time;
}

}  // namespace jvo
