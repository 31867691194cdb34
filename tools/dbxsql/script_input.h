// TScriptInput: the lines of a script read from a stream, as UTF-8. A
// byte-order mark at the start says how the text is written: UTF-8 (the
// mark is dropped), UTF-16 little-endian (FF FE) or big-endian (FE FF),
// read and converted line by line; without one the text is taken as
// UTF-8, as it is.
#pragma once

#include <istream>
#include <string>

namespace dbxsql {

class TScriptInput {
 public:
  explicit TScriptInput(std::istream& in) : FIn(in) {}

  // Next: the next line without its line feed (a CR before it stays);
  // false at the end of the input or when reading failed.
  bool Next(std::string& line);

  // Failed: reading the stream failed (not merely ended).
  bool Failed() const { return FIn.bad(); }

 private:
  enum class TForm { Unknown, Utf8, Utf16Le, Utf16Be };

  void ReadMark();
  bool NextUtf16(std::string& line);

  std::istream& FIn;
  TForm FForm = TForm::Unknown;
};

}  // namespace dbxsql
