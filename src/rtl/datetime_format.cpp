/*
 * Expands a date-time pattern into text in a single pass, run by run. FormatDateTimeFields makes
 * one Formatter per call, feeds it the pattern through Append and moves the result out with Take.
 * Patterns held in the settings go back through Append into the same object, so output, 12-hour
 * switch and depth are shared between levels, while the last letter seen belongs to each Run.
 */
#include "rtl/datetime_format.h"

#include "rtl/datetime.h"
#include "rtl/utf8.h"

namespace jvo {

namespace {

char16_t Upper(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

// pos must not exceed s.size(), or the unsigned subtraction wraps and passes the length test.
bool StartsWithText(StringView s, size_t pos, StringView word) {
  return s.size() - pos >= word.size() && CompareText(s.substr(pos, word.size()), word) == 0;
}

class Formatter {
 public:
  Formatter(const TDateTimeFields& f, const TFormatSettings& fs, TFractionStyle style)
      : F(f), FS(fs), FStyle(style) {
    TDateTime date;
    // An impossible date such as 30 February leaves the weekday at 0 and the era at -1, so later
    // lookups skip the name tables.
    if (TryEncodeDate(f.Year, f.Month, f.Day, date)) {
      FDate = date;
      FDayOfWeek = DayOfWeek(date);
      FindEra();
    }
  }

  void Append(StringView format) {
    // Two levels of patterns at most: a third level writes nothing.
    if (FLevel >= 2) return;
    // Level 1 is the caller's pattern, level 2 one from the settings. A ShortDateFormat that
    // itself contains "c" is therefore cut off instead of recursing without end.
    ++FLevel;
    Run(format);
    --FLevel;
  }

  String Take() { return std::move(FOut); }

 private:
  // Pads but never cuts: 7 with two digits gives "07", 123 stays "123".
  void Number(uint64_t v, int digits) {
    String s = UIntToStr(v);
    while (static_cast<int>(s.size()) < digits) s.insert(s.begin(), u'0');
    FOut += s;
  }

  void FindEra() {
    int found = -1;
    // The scan does not stop at a match, so the last entry starting on or before the date wins;
    // this is the latest era only if the table ascends by EraStart.
    for (size_t i = 0; i < FS.EraInfo.size(); ++i) {
      if (FS.EraInfo[i].EraStart <= FDate) found = static_cast<int>(i);
    }
    // The first entry, or none, means no era.
    if (found >= 1) FEra = found;
  }

  // Scan on from an h run: does the first a or h letter start a marker?
  bool MarkerAhead(StringView s, size_t pos) const {
    // In "h:n h am/pm" the first h meets another h and stays on the 24-hour clock; the second one
    // meets the marker. A day name such as "aaa" also ends the scan with false.
    char16_t quote = 0;
    for (size_t i = pos; i < s.size(); ++i) {
      const char16_t c = s[i];
      if (quote != 0) {
        if (c == quote) quote = 0;
        continue;
      }
      if (c == u'"' || c == u'\'') {
        quote = c;
      } else if (c == u'h' || c == u'H') {
        return false;
      } else if (c == u'a' || c == u'A') {
        return StartsWithText(s, i, u"am/pm") || StartsWithText(s, i, u"a/p") || StartsWithText(s, i, u"ampm");
      }
    }
    return false;
  }

  void Run(StringView s) {
    size_t i = 0;
    char16_t lastToken = 0;
    while (i < s.size()) {
      const char16_t starter = s[i];
      if (StartsSurrogatePair(s.data(), i, s.size())) {
        FOut += s.substr(i, 2);
        i += 2;
        lastToken = u' ';
        continue;
      }
      char16_t token = Upper(starter);
      if (token >= u'A' && token <= u'Z') {
        // Separators and quoted text leave lastToken alone, so the mm of "hh:mm" becomes minutes.
        // The N is then remembered, and a further mm is the month again.
        if (token == u'M' && lastToken == u'H') token = u'N';
        lastToken = token;
      }
      // The run of the same character (same case).
      size_t count = 1;
      // Compares with the exact character, so "dD" is two runs and writes the day twice.
      auto takeRun = [&] {
        while (i + count < s.size() && s[i + count] == starter) ++count;
      };
      switch (token) {
        case u'Y':
          takeRun();
          if (count <= 2) {
            Number(F.Year % 100, 2);
          } else {
            Number(F.Year, 4);
          }
          i += count;
          break;
        case u'G':
          takeRun();
          if (FEra >= 0) FOut += FS.EraInfo[FEra].EraName;
          i += count;
          break;
        case u'E': {
          takeRun();
          if (FEra >= 0) {
            // Year 2030 with offset 2018 gives 12: "eee" writes "012", "ee" writes "12" and "e"
            // keeps only the last digit, "2".
            const int64_t y = static_cast<int64_t>(F.Year) - FS.EraInfo[FEra].EraOffset;
            String digits = IntToStr(y < 0 ? -y : y);
            while (digits.size() < count) digits.insert(digits.begin(), u'0');
            if (digits.size() > count) digits.erase(0, digits.size() - count);
            FOut += digits;
          } else {
            Number(F.Year, 0);
          }
          i += count;
          break;
        }
        case u'M':
          takeRun();
          if (count <= 2) {
            Number(F.Month, static_cast<int>(count));
          } else if (F.Month >= 1 && F.Month <= 12) {
            FOut += count == 3 ? FS.ShortMonthNames[F.Month - 1] : FS.LongMonthNames[F.Month - 1];
          }
          i += count;
          break;
        case u'D':
          takeRun();
          if (count <= 2) {
            Number(F.Day, static_cast<int>(count));
          } else if (count <= 4) {
            if (FDayOfWeek >= 1) FOut += count == 3 ? FS.ShortDayNames[FDayOfWeek - 1] : FS.LongDayNames[FDayOfWeek - 1];
          } else if (count == 5) {
            Append(FS.ShortDateFormat);
          } else {
            Append(FS.LongDateFormat);
          }
          i += count;
          break;
        case u'H': {
          takeRun();
          // On the 12-hour clock 0 becomes 12, 12 stays and 13 becomes 1. The look-ahead sees only
          // the pattern of the current level, not what follows in an outer one.
          const bool twelve = FUse12 || MarkerAhead(s, i + count);
          unsigned h = F.Hour;
          if (twelve) {
            if (h == 0) {
              h = 12;
            } else if (h > 12) {
              h -= 12;
            }
          }
          Number(h, count > 2 ? 2 : static_cast<int>(count));
          i += count;
          break;
        }
        case u'N':
          takeRun();
          Number(F.Minute, count > 2 ? 2 : static_cast<int>(count));
          i += count;
          break;
        case u'S':
          takeRun();
          Number(F.Second, count > 2 ? 2 : static_cast<int>(count));
          i += count;
          break;
        case u'T':
          takeRun();
          Append(count == 1 ? StringView(FS.ShortTimeFormat) : StringView(FS.LongTimeFormat));
          i += count;
          break;
        case u'Z':
          takeRun();
          Fractions(count);
          i += count;
          break;
        case u'A':
          i += Marker(s, i, starter);
          break;
        case u'C':
          takeRun();
          Append(FS.ShortDateFormat);
          if (F.Hour != 0 || F.Minute != 0 || F.Second != 0 || F.Fractions != 0) {
            FOut += u' ';
            Append(FS.LongTimeFormat);
          }
          i += count;
          break;
        case u'/':
          if (FS.DateSeparator != 0) FOut += FS.DateSeparator;
          ++i;
          break;
        case u':':
          if (FS.TimeSeparator != 0) FOut += FS.TimeSeparator;
          ++i;
          break;
        case u'\'':
        case u'"': {
          // Only the same quote character closes the text, so the other kind can stand inside it.
          // A doubled quote is no escape: 'it''s' gives "its".
          const size_t end = s.find(starter, i + 1);
          if (end == StringView::npos) {
            FOut += s.substr(i + 1);
            i = s.size();
          } else {
            FOut += s.substr(i + 1, end - i - 1);
            i = end + 1;
          }
          break;
        }
        default:
          FOut += starter;
          ++i;
          break;
      }
    }
  }

  void Fractions(size_t count) {
    if (FStyle == TFractionStyle::Milliseconds) {
      Number(F.Fractions, count > 3 ? 3 : static_cast<int>(count));
      return;
    }
    // Digits are cut, not rounded: 5000000 ns is padded to "005000000", and zzz writes "005".
    // Without the padding the leading zeros would be lost.
    const size_t n = count > 7 ? 7 : count;
    String digits = UIntToStr(F.Fractions);
    while (digits.size() < 9) digits.insert(digits.begin(), u'0');
    FOut += digits.substr(0, n);
  }

  // An a/A at s[i]: a marker, a day name or the letter itself. Returns the
  // characters consumed.
  size_t Marker(StringView s, size_t i, char16_t starter) {
    const bool pm = F.Hour > 11;
    if (StartsWithText(s, i, u"am/pm")) {
      // Copies the pattern's own letters to keep their case; offset 3 is where "pm" begins.
      FOut += s.substr(pm ? i + 3 : i, 2);
      FUse12 = true;
      return 5;
    }
    if (StartsWithText(s, i, u"a/p")) {
      FOut += s[pm ? i + 2 : i];
      FUse12 = true;
      return 3;
    }
    if (StartsWithText(s, i, u"ampm")) {
      FOut += pm ? FS.TimePMString : FS.TimeAMString;
      FUse12 = true;
      return 4;
    }
    // Must be tested before "aaa", which would match the same text and leave one a over.
    if (StartsWithText(s, i, u"aaaa")) {
      if (FDayOfWeek >= 1) FOut += FS.LongDayNames[FDayOfWeek - 1];
      return 4;
    }
    if (StartsWithText(s, i, u"aaa")) {
      if (FDayOfWeek >= 1) FOut += FS.ShortDayNames[FDayOfWeek - 1];
      return 3;
    }
    FOut += starter;
    return 1;
  }

  const TDateTimeFields& F;
  const TFormatSettings& FS;
  const TFractionStyle FStyle;
  TDateTime FDate = 0;
  int FDayOfWeek = 0;
  int FEra = -1;
  // Once a marker has been written this stays set for the rest of the call, across levels.
  bool FUse12 = false;
  int FLevel = 0;
  String FOut;
};

}  // namespace

String FormatDateTimeFields(StringView format, const TDateTimeFields& fields, const TFormatSettings& fs,
                            TFractionStyle style) {
  Formatter f(fields, fs, style);
  f.Append(format.empty() ? StringView(u"C") : format);
  return f.Take();
}

}  // namespace jvo
