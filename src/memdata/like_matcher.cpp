// The wildcard matcher: the pattern becomes tokens (any run, any one
// character, a literal), then the greedy match that remembers only the last
// run and the value position it was tried at.
#include "memdata/like_matcher.h"

#include <vector>

namespace jvo {

namespace {

enum class TokenKind : uint8_t { Run, One, Literal };

struct Token {
  TokenKind Kind;
  char16_t Ch;
};

std::vector<Token> Tokenize(StringView p, bool noPartialCompare) {
  std::vector<Token> tokens;
  tokens.reserve(p.size());
  for (size_t i = 0; i < p.size(); ++i) {
    const char16_t c = p[i];
    if (c == u'%' || (c == u'*' && !(noPartialCompare && i + 1 == p.size()))) {
      // Adjacent runs match what one run matches.
      if (tokens.empty() || tokens.back().Kind != TokenKind::Run) tokens.push_back({TokenKind::Run, 0});
    } else if (c == u'\\' && i + 1 < p.size() && p[i + 1] == u'_') {
      tokens.push_back({TokenKind::Literal, u'_'});
      ++i;
    } else if (c == u'_') {
      tokens.push_back({TokenKind::One, 0});
    } else {
      tokens.push_back({TokenKind::Literal, c});
    }
  }
  return tokens;
}

}  // namespace

bool LikeMatch(StringView value, StringView pattern, bool noPartialCompare) {
  const std::vector<Token> t = Tokenize(pattern, noPartialCompare);
  size_t i = 0;  // token
  size_t j = 0;  // value unit
  size_t runToken = SIZE_MAX;
  size_t runValue = 0;
  while (j < value.size()) {
    if (i < t.size() && t[i].Kind == TokenKind::Run) {
      runToken = i++;
      runValue = j;
      continue;
    }
    if (i < t.size() && (t[i].Kind == TokenKind::One || t[i].Ch == value[j])) {
      ++i;
      ++j;
      continue;
    }
    if (runToken == SIZE_MAX) return false;
    // Let the last run take one more unit and try again after it.
    i = runToken + 1;
    j = ++runValue;
  }
  while (i < t.size() && t[i].Kind == TokenKind::Run) ++i;
  return i == t.size();
}

}  // namespace jvo
