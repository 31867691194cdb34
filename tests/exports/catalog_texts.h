// The catalogue queries as the server must receive them, character for
// character (CR LF and tabs included), for the metadata tests of the host.
// They are kept once, in tests/testserver/catalog_texts.json, which the
// Python peer suite runs against the test server too: a JSON object whose
// values are arrays of strings, the lines of one query. A %s is filled by
// Fill with the arguments in order.
#pragma once

#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>

namespace jvo::test::catalog {

namespace detail {

// TJsonTexts: reads the file's one shape (an object of arrays of strings)
// and nothing else; any other shape or a bad escape throws with the offset.
class TJsonTexts {
 public:
  explicit TJsonTexts(std::string text) : FText(std::move(text)) {}

  std::map<std::string, std::string> Read() {
    std::map<std::string, std::string> out;
    Expect('{');
    if (Peek() == '}') return ++FAt, out;
    for (;;) {
      std::string name = String();
      Expect(':');
      Expect('[');
      std::string joined;
      if (Peek() != ']') {
        for (;;) {
          joined += String();
          if (Peek() != ',') break;
          ++FAt;
        }
      }
      Expect(']');
      if (!out.emplace(std::move(name), std::move(joined)).second) Fail("a name given twice");
      if (Peek() != ',') break;
      ++FAt;
    }
    Expect('}');
    if (Peek() != 0) Fail("text after the object");
    return out;
  }

 private:
  [[noreturn]] void Fail(const char* what) const {
    throw std::runtime_error("catalog_texts.json: " + std::string(what) + " at offset " + std::to_string(FAt));
  }
  char Peek() {
    while (FAt < FText.size() && (FText[FAt] == ' ' || FText[FAt] == '\n' || FText[FAt] == '\r' || FText[FAt] == '\t'))
      ++FAt;
    return FAt < FText.size() ? FText[FAt] : 0;
  }
  void Expect(char c) {
    if (Peek() != c) Fail((std::string("expected '") + c + "'").c_str());
    ++FAt;
  }
  std::string String() {
    Expect('"');
    std::string out;
    for (;;) {
      if (FAt >= FText.size()) Fail("an unterminated string");
      const char c = FText[FAt++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (FAt >= FText.size()) Fail("an unterminated escape");
      switch (const char e = FText[FAt++]) {
        case '"': case '\\': case '/': out += e; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          // The queries are ASCII; a wider character would need UTF-8 here.
          if (FAt + 4 > FText.size()) Fail("a short \\u escape");
          const unsigned long v = std::stoul(FText.substr(FAt, 4), nullptr, 16);
          if (v > 0x7F) Fail("a \\u escape beyond ASCII");
          out += char(v);
          FAt += 4;
          break;
        }
        default: Fail("an unknown escape");
      }
    }
  }

  std::string FText;
  size_t FAt = 0;
};

inline const std::map<std::string, std::string>& Texts() {
  static const std::map<std::string, std::string> texts = [] {
    static constexpr const char* path = JVO_SOURCE_DIR "/tests/testserver/catalog_texts.json";
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(std::string("cannot read ").append(path));
    return TJsonTexts(std::string(std::istreambuf_iterator<char>(in), {})).Read();
  }();
  return texts;
}

}  // namespace detail

// Text: the query of that name in the file; throws when there is none.
inline const std::string& Text(const std::string& name) {
  const auto& texts = detail::Texts();
  const auto it = texts.find(name);
  if (it == texts.end()) throw std::runtime_error("catalog_texts.json has no text " + name);
  return it->second;
}

inline std::string Fill(const std::string& text, std::initializer_list<std::string> args) {
  std::string out;
  auto next = args.begin();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == 's' && next != args.end()) {
      out += *next++;
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace jvo::test::catalog
