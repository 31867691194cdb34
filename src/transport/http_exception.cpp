#include "transport/http_exception.h"

namespace jvo {

namespace {
// Numbers in the order of TScHttpStatusCode.
constexpr int16_t kNumbers[] = {202, 300, 502, 400, 409, 100, 201, 417, 403, 302, 504, 410, 505, 500, 411, 405,
                                301, 301, 300, 204, 203, 406, 404, 501, 304, 200, 206, 402, 412, 407, 302, 307,
                                303, 416, 413, 408, 414, 205, 303, 503, 101, 307, 401, 415, 306, 426, 305, 0};
static_assert(sizeof(kNumbers) / sizeof(kNumbers[0]) == size_t(scUnknown) + 1);
}  // namespace

int32_t HttpStatusNumber(TScHttpStatusCode Code) { return Code <= scUnknown ? kNumbers[Code] : 0; }

TScHttpStatusCode HttpStatusCode(int32_t Number) {
  if (Number == 0) return scUnknown;
  for (int i = 0; i < int(scUnknown); ++i)
    if (kNumbers[i] == Number) return TScHttpStatusCode(i);
  return scUnknown;
}

}  // namespace jvo
