// Headers nearly every test file reaches, precompiled once for all test programs
// (see JVO_PCH in cmake/JvoHelpers.cmake): the test framework, whose parsing
// is most of a small test file's compile time, and the standard library.
// Nothing of the driver's own, so that the hosts of the public header stay
// apart from the internal libraries.
#pragma once
#ifdef __cplusplus
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#endif
