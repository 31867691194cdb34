// PeakResidentKiB / ResetPeakResident: the process's resident peak (VmHWM),
// and its reset to the present resident size; the measure of the tests that
// bound the memory a long value takes.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

namespace jvo::test {

inline long PeakResidentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}
inline bool ResetPeakResident() { return bool(std::ofstream("/proc/self/clear_refs") << "5\n"); }

}  // namespace jvo::test
