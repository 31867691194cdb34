#include "script_input.h"

#include "text.h"

namespace dbxsql {

void TScriptInput::ReadMark() {
  FForm = TForm::Utf8;
  // Only a byte that UTF-8 never starts a character with is looked past
  // (on a terminal nothing more is waited for than the line typed), and at
  // most one is put back.
  const int first = FIn.peek();
  if (first != 0xFF && first != 0xFE) return;
  FIn.get();
  const int second = FIn.peek();
  if (first == 0xFF && second == 0xFE) FForm = TForm::Utf16Le;
  else if (first == 0xFE && second == 0xFF) FForm = TForm::Utf16Be;
  if (FForm != TForm::Utf8) FIn.get();
  else FIn.putback(char(first));
}

bool TScriptInput::Next(std::string& line) {
  const bool first = FForm == TForm::Unknown;
  if (first) ReadMark();
  if (FForm != TForm::Utf8) return NextUtf16(line);
  if (!std::getline(FIn, line)) return false;
  if (first && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
  return true;
}

bool TScriptInput::NextUtf16(std::string& line) {
  line.clear();
  std::u16string units;
  bool any = false;
  for (;;) {
    const int a = FIn.get();
    if (a == std::char_traits<char>::eof()) break;
    any = true;
    const int b = FIn.get();
    if (b == std::char_traits<char>::eof()) {
      // An odd byte at the end is half a character.
      units += u'\uFFFD';
      break;
    }
    const char16_t unit = FForm == TForm::Utf16Le ? char16_t(a | (b << 8)) : char16_t((a << 8) | b);
    if (unit == u'\n') break;
    units += unit;
  }
  if (!any) return false;
  PutUtf8(line, units.data(), units.size());
  return true;
}

}  // namespace dbxsql
