// TScHttpParser: stateless helpers of the HTTP client that take a URL apart
// and split header values. All positions are UTF-16 units; all operations
// are total (no input raises).
//
// ParseURL splits "scheme://user:password@host:port/path/resource;params?query#frag"
// in this order: the fragment (from the first '#'), the scheme (only when a
// '/' follows its colon), the network location (after "//" up to the next
// '/'; without "//", everything before the first '/'), the query (from the
// first '?'), the parameters (from the first ';'), the resource (after the
// last '/' when the rest holds a '.'), the path ("/" when empty), then user,
// password and port out of the location. A location that starts with '['
// is an IPv6 literal: the host runs to the matching ']' (kept with its
// brackets) and the port is the ":<digits>" after it.
//
// These rules are looser than RFC 3986 in places callers may rely on: a '?'
// before any '/' stays in the network location, the user ends at the FIRST
// '@', and "scheme:" without a following '/' is not a scheme.
//
// DefaultPort: the port text of a scheme ("https:" -> "443"; case-insensitive);
// "80" for a scheme it does not know.
#pragma once

#include <cstdint>
#include <vector>

#include "rtl/ustring.h"

namespace jvo {

class TScHttpParser {
 public:
  static String ParseScheme(String& ParseString);
  static void ParseURL(const String& URL, String& Scheme, String& User, String& Password, String& NetworkLocation,
                       String& Port, String& Path, String& Resource, String& Parameters, String& Query,
                       String& Fragment);
  // NthWord: the Number-th (1-based) Delimiter-separated word, empty when
  // there is none.
  static String NthWord(const String& InputString, char16_t Delimiter, int32_t Number);
  static int32_t WordsCount(const String& InputString, char16_t Delimiter);
  // ParseKeyValue: Key is the text before the first ':' as it stands, Value
  // the rest with characters <= ' ' trimmed at both ends; no ':' gives the
  // whole token as Key and an empty Value.
  static void ParseKeyValue(const String& Token, String& Key, String& Value);
  // ParseTokens: the trimmed pieces between delimiters; a trailing delimiter
  // adds no empty piece.
  static std::vector<String> ParseTokens(const String& Tokens, char16_t Delimiter);
  // FindToken: 0-based index of the first piece equal to Token without regard
  // to case, -1 when none.
  static int32_t FindToken(const String& Token, const String& Tokens, char16_t Delimiter);
};

String DefaultPort(const String& Scheme);

// TrimControls: s without characters <= ' ' at both ends.
String TrimControls(StringView s);

}  // namespace jvo
