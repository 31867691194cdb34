#include "transport/http_headers.h"

#include "rtl/format.h"
#include "transport/http_exception.h"
#include "transport/http_request.h"

namespace jvo {

namespace {
constexpr const char16_t* kProtectedNames[] = {
    u"Accept",     u"Cache-Control", u"Connection", u"Content-Length",    u"Content-Type",
    u"Cookie",     u"Date",          u"Expect",     u"From",              u"Host",
    u"If-Modified-Since", u"Port",   u"Pragma",     u"Proxy-Connection",  u"Range",
    u"Referer",    u"Transfer-Encoding", u"Upgrade", u"User-Agent"};
}  // namespace

void TScRequestCachePolicy::AssignTo(TCRPersistentOptions* Dest) const {
  if (!IsClass(Dest, TScRequestCachePolicy::ClassInfo())) AssignError(Dest);
  static_cast<TScRequestCachePolicy*>(Dest)->Level = Level;
}

String TScWebHeaderCollection::ToString() const {
  String s;
  s.reserve(1024);
  for (int i = 0; i < Count(); ++i) s += GetKey(i) + u": " + GetValue(i) + u"\r\n";
  return s;
}

String TScWebHeaderCollection::GetText() const {
  String s;
  for (int i = 0; i < Count(); ++i) s += GetKey(i) + u"=" + GetValue(i) + u"\r\n";
  return s;
}

void TScWebHeaderCollection::SetText(const String& Value) {
  Clear();
  size_t pos = 0;
  while (pos < Value.size()) {
    size_t end = Value.find_first_of(u"\r\n", pos);
    if (end == String::npos) end = Value.size();
    String line = Value.substr(pos, end - pos);
    size_t eq = line.find(u'=');
    if (eq == String::npos)
      Add(line, String());
    else
      Add(line.substr(0, eq), line.substr(eq + 1));
    pos = end;
    if (pos < Value.size() && Value[pos] == u'\r') ++pos;
    if (pos < Value.size() && Value[pos] == u'\n') ++pos;
  }
}

void CheckHeaderText(const String& Name, const String& Value) {
  bool bad = Name.empty() || Name.find_first_of(u": \t\r\n", 0, 5) != String::npos ||
             Name.find(u'\0') != String::npos || Value.find_first_of(u"\r\n", 0, 2) != String::npos ||
             Value.find(u'\0') != String::npos;
  if (bad) throw HttpException(Format(u"Invalid character in the '%s' header", Name));
}

void TScWebRequestHeaderCollection::CheckItem(const String& key, const String& value) {
  CheckHeaderText(key, value);
  if (OnCheckNewHeader) {
    OnCheckNewHeader(key, value);
    return;
  }
  for (const char16_t* name : kProtectedNames)
    if (SameText(key, name))
      throw Exception(Format(u"The '%s' header must be modified using the appropriate property or method", key));
}

String TScWebRequestHeaderCollection::ToString() const { return FOwner->HeaderLines(); }

}  // namespace jvo
