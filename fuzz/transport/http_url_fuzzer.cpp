// Arbitrary text as the addresses of the HTTP client: a URL taken apart the
// way a request takes its address apart, and a redirect's Location resolved
// against the address it answered. The first byte splits the rest into the
// base address and the reference (as UTF-8). Oracles: only the library's
// own exceptions leave; a resolved target holds no dot segment in its path
// where RFC 3986 section 5.2.4 removes them, so resolving it again against
// itself with an empty reference gives it back without its fragment.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "rtl/exception.h"
#include "rtl/ustring.h"
#include "transport/http_parser.h"
#include "transport/http_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t split = std::min<size_t>(data[0], size - 1);
  const std::string base(reinterpret_cast<const char*>(data) + 1, split);
  const std::string reference(reinterpret_cast<const char*>(data) + 1 + split, size - 1 - split);
  try {
    const jvo::String b = jvo::Utf8ToString(base), r = jvo::Utf8ToString(reference);
    jvo::String scheme, user, password, location, port, path, resource, parameters, query, fragment;
    jvo::TScHttpParser::ParseURL(b, scheme, user, password, location, port, path, resource, parameters, query,
                                 fragment);
    const jvo::String target = jvo::ResolveReference(b, r);
    jvo::TScHttpParser::ParseURL(target, scheme, user, password, location, port, path, resource, parameters, query,
                                 fragment);
    const size_t hash = target.find(u'#');
    const jvo::String withoutFragment = hash == jvo::String::npos ? target : target.substr(0, hash);
    if (jvo::ResolveReference(target, jvo::String()) != withoutFragment) std::abort();
  } catch (const jvo::Exception&) {
  }
  return 0;
}
