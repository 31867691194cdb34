#include "transport/http_parser.h"

namespace jvo {

namespace {

bool IsSchemeChar(char16_t c) {
  return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'+' ||
         c == u'-' || c == u'.';
}

// CutTail: the tail of Text from the first Mark, removed from Text; without
// Keep the mark itself is dropped from the result.
String CutTail(String& Text, char16_t Mark, bool Keep) {
  if (Text.empty()) return String();
  size_t p = Text.find(Mark);
  if (p == String::npos) return String();
  String tail = Text.substr(p);
  Text.erase(p);
  if (!Keep) tail.erase(0, 1);
  return tail;
}

struct TPortRow {
  const char16_t* Scheme;
  const char16_t* Port;
};
constexpr TPortRow kDefaultPorts[] = {
    {u"http:", u"80"},     {u"https:", u"443"},  {u"ws:", u"80"},       {u"wss:", u"443"},    {u"ftp:", u"21"},
    {u"telnet:", u"23"},   {u"smtp:", u"25"},    {u"whois:", u"43"},    {u"whois++:", u"63"}, {u"gopher:", u"70"},
    {u"pop3:", u"110"},    {u"nntp:", u"119"},   {u"news:", u"119"},    {u"imap2:", u"143"},  {u"irc:", u"194"},
    {u"wais:", u"210"},    {u"imap3:", u"220"},  {u"ldap:", u"389"},
};

}  // namespace

String TrimControls(StringView s) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] <= u' ') ++b;
  while (e > b && s[e - 1] <= u' ') --e;
  return String(s.substr(b, e - b));
}

String TScHttpParser::ParseScheme(String& ParseString) {
  const size_t len = ParseString.size();
  if (len < 3) return String();
  size_t i = 0;  // 0-based form of the 1-based walk
  while (i + 1 < len - 1 && IsSchemeChar(ParseString[i])) ++i;
  if (ParseString[i] == u':' && ParseString[i + 1] == u'/') {
    String scheme = ParseString.substr(0, i + 1);
    ParseString.erase(0, i + 1);
    return scheme;
  }
  return String();
}

void TScHttpParser::ParseURL(const String& URL, String& Scheme, String& User, String& Password,
                             String& NetworkLocation, String& Port, String& Path, String& Resource,
                             String& Parameters, String& Query, String& Fragment) {
  String rest = URL;
  Fragment = CutTail(rest, u'#', true);
  Scheme = ParseScheme(rest);
  NetworkLocation.clear();
  if (rest.compare(0, 2, u"//") == 0) {
    size_t end = rest.find(u'/', 2);
    if (end == String::npos) end = rest.size();
    NetworkLocation = rest.substr(2, end - 2);
    rest.erase(0, end);
  } else {
    size_t slash = rest.find(u'/');
    if (slash == String::npos) {
      NetworkLocation = rest;
      rest.clear();
    } else if (slash > 0) {
      NetworkLocation = rest.substr(0, slash);
      rest.erase(0, slash);
    }
  }
  Query = CutTail(rest, u'?', true);
  Parameters = CutTail(rest, u';', true);
  Resource.clear();
  size_t lastSlash = rest.rfind(u'/');
  if (rest.find(u'.') != String::npos && lastSlash != String::npos) {
    Resource = rest.substr(lastSlash + 1);
    rest.erase(lastSlash + 1);
  }
  Path = rest.empty() ? String(u"/") : rest;
  User.clear();
  Password.clear();
  Port.clear();
  if (NetworkLocation.empty()) return;
  size_t at = NetworkLocation.find(u'@');
  if (at != String::npos) {
    User = NetworkLocation.substr(0, at);
    NetworkLocation.erase(0, at + 1);
  }
  Password = CutTail(User, u':', false);
  if (!NetworkLocation.empty() && NetworkLocation[0] == u'[') {
    // An IPv6 literal: its colons belong to the host.
    size_t close = NetworkLocation.find(u']');
    if (close != String::npos && close + 1 < NetworkLocation.size() && NetworkLocation[close + 1] == u':') {
      Port = NetworkLocation.substr(close + 1);
      NetworkLocation.erase(close + 1);
    }
    return;
  }
  Port = CutTail(NetworkLocation, u':', true);
}

String TScHttpParser::NthWord(const String& InputString, char16_t Delimiter, int32_t Number) {
  if (InputString.empty() || Number < 1) return String();
  size_t start = 0;
  for (int32_t n = 1; n < Number; ++n) {
    size_t p = InputString.find(Delimiter, start);
    if (p == String::npos) return String();
    start = p + 1;
  }
  size_t end = InputString.find(Delimiter, start);
  if (end == String::npos) end = InputString.size();
  return InputString.substr(start, end - start);
}

int32_t TScHttpParser::WordsCount(const String& InputString, char16_t Delimiter) {
  if (InputString.empty()) return 0;
  int32_t n = 1;
  for (char16_t c : InputString)
    if (c == Delimiter) ++n;
  return n;
}

void TScHttpParser::ParseKeyValue(const String& Token, String& Key, String& Value) {
  size_t p = Token.find(u':');
  if (p == String::npos) {
    Key = Token;
    Value.clear();
    return;
  }
  Key = Token.substr(0, p);
  Value = TrimControls(StringView(Token).substr(p + 1));
}

std::vector<String> TScHttpParser::ParseTokens(const String& Tokens, char16_t Delimiter) {
  std::vector<String> result;
  size_t start = 0;
  for (size_t i = 0; i < Tokens.size(); ++i) {
    if (Tokens[i] == Delimiter) {
      result.push_back(TrimControls(StringView(Tokens).substr(start, i - start)));
      start = i + 1;
    }
  }
  if (start < Tokens.size()) result.push_back(TrimControls(StringView(Tokens).substr(start)));
  return result;
}

int32_t TScHttpParser::FindToken(const String& Token, const String& Tokens, char16_t Delimiter) {
  std::vector<String> list = ParseTokens(Tokens, Delimiter);
  for (size_t i = 0; i < list.size(); ++i)
    if (SameText(list[i], Token)) return int32_t(i);
  return -1;
}

String DefaultPort(const String& Scheme) {
  for (const TPortRow& row : kDefaultPorts)
    if (SameText(Scheme, row.Scheme)) return row.Port;
  return u"80";
}

}  // namespace jvo
