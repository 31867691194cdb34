// TBatchLines: where each line of a script starts in the SQL around it, as
// sqlcmd reads a script: inside quoted text ('...', N'...', "...", [...])
// or a block comment (/* ... */, nested as SQL Server nests them) that an
// earlier line opened, or in plain code. Only a line that starts in plain
// code can be one of the script's own lines (GO, exit, quit, :param and
// sqlcmd's other commands); any other line is text of the batch, whatever
// it holds. A "--" comment ends with its line (a CR ends it too, as the
// server reads it); quotes and comment marks inside a comment, and comment
// marks inside quoted text, are text. The state is two small values; a
// line of any length is read once, with no allocation unless its code text
// is asked for.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dbxsql {

// TCodeText: a line that starts in plain code, without its comments: each
// block comment that ends on the line is one blank, a "--" comment is
// dropped to the line's end, quoted text stays as it is. Open: the offset
// in the line where a block comment begins that the line does not close
// (std::string::npos when none); the text from there on is left out of
// Text.
struct TCodeText {
  std::string Text;
  size_t Open = std::string::npos;
};

// CodeText: line (which starts in plain code) as a TCodeText.
TCodeText CodeText(std::string_view line);

class TBatchLines {
 public:
  // AtCode: the next line starts in plain code.
  bool AtCode() const { return FQuote == 0 && FDepth == 0; }

  // Scan: the state after line, a line of the batch's text.
  void Scan(std::string_view line);

  // Reset: plain code again (the batch was dropped).
  void Reset() {
    FQuote = 0;
    FDepth = 0;
  }

 private:
  char FQuote = 0;     // the character that closes the quoted text open, or 0
  int64_t FDepth = 0;  // the block comments open
};

}  // namespace dbxsql
