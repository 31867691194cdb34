// TScriptInput: the lines of a script read from a stream, as UTF-8. A
// byte-order mark at the start says how the text is written: UTF-8 (the
// mark is dropped), UTF-16 little-endian (FF FE) or big-endian (FE FF).
// Without one the text is in the encoding the user named (-f), else in
// UTF-8; with one, in the mark's encoding whatever -f names (UTF-8's mark
// under -f 1200 too: the file says what it is). Text that is not valid in its encoding (a byte UTF-8 never
// writes, half a character, a lone surrogate, a byte Windows-1252 leaves
// undefined) and a NUL character end the input: Invalid() then says what
// and where, so that nothing of it is guessed at and sent.
#pragma once

#include <cstdint>
#include <istream>
#include <string>

namespace dbxsql {

// TEncoding: how a script without a byte-order mark is written.
enum class TEncoding { Utf8, Utf16Le, Utf16Be, Windows1252 };

// ParseEncoding: sqlcmd's -f value: the scripts' code page alone or as
// i:N ("65001", "i:1252"), the output's as o:N, or both with a comma
// between ("i:1252,o:65001"). dbxsql writes UTF-8, so o: takes 65001
// only. Empty when taken (encoding and inputGiven set when an input code
// page was named), else what is wrong.
std::string ParseEncoding(const std::string& text, TEncoding& encoding, bool& inputGiven);

// kEncodings: the -f values ParseEncoding takes, for the help and its
// refusals.
extern const char* const kEncodings;

class TScriptInput {
 public:
  TScriptInput(std::istream& in, TEncoding encoding) : FIn(in), FGiven(encoding) {}

  // Next: the next line without its line feed (a CR before it stays);
  // false at the end of the input, when reading failed, or at text that
  // is not valid (Invalid()).
  bool Next(std::string& line);

  // Failed: reading the stream failed (not merely ended).
  bool Failed() const { return FIn.bad(); }

  // Invalid: empty, or what was not valid and where, counted from the
  // stream's first byte ("byte 0xE9 at offset 14 (line 2) is not UTF-8").
  const std::string& Invalid() const { return FInvalid; }

  // Resume: reading goes on after text that was not valid (a terminal's
  // line, dropped).
  void Resume() { FInvalid.clear(); }

  // Line: the number of the line Next gave last (from 1).
  int64_t Line() const { return FLine; }

 private:
  enum class TForm { Unknown, Utf8, Utf16Le, Utf16Be, Windows1252 };

  void ReadMark();
  int GetByte();
  bool NextUtf8(std::string& line);
  bool NextUtf16(std::string& line);
  bool NextWindows1252(std::string& line);
  void SetInvalid(int64_t offset, const std::string& what);

  std::istream& FIn;
  const TEncoding FGiven;
  TForm FForm = TForm::Unknown;
  int64_t FOffset = 0;     // of the next byte to read
  int64_t FLineStart = 0;  // of the first byte of the line read last (UTF-8, Windows-1252)
  int64_t FLine = 0;
  std::string FInvalid;
  // Bytes read at the start to look for UTF-8's mark under a UTF-16 -f
  // that turned out to be text: read again before the stream's next ones.
  std::string FPending;
};

}  // namespace dbxsql
