// Headers nearly every file of the internal libraries reaches, precompiled
// once for all of them (see JVO_PCH in cmake/JvoHelpers.cmake). Only the standard
// library and the runtime layer, which every library may include.
#pragma once
#ifdef __cplusplus
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "rtl/exception.h"
#include "rtl/format.h"
#include "rtl/ustring.h"
#include "rtl/variant.h"
#endif
