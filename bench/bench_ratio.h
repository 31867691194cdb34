// TOpenSslRatioReporter: the console table of a benchmark program that runs
// each operation twice, as "Ours.../<what>" and "OpenSsl.../<what>", and
// afterwards the speed of ours relative to OpenSSL per operation.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace jvo::bench {

class TOpenSslRatioReporter : public benchmark::ConsoleReporter {
 public:
  // CpuTime: compare CPU time (on a shared machine the wall clock also
  // counts the time other processes held the core), else wall time.
  explicit TOpenSslRatioReporter(bool CpuTime) : FCpuTime(CpuTime) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      const std::string name = r.benchmark_name();
      const size_t slash = name.find('/');
      if (slash == std::string::npos) continue;
      const std::string who = name.substr(0, slash), what = name.substr(slash + 1);
      const double t = FCpuTime ? r.GetAdjustedCPUTime() : r.GetAdjustedRealTime();
      if (who.rfind("Ours", 0) == 0) FOurs[what] = t;
      if (who.rfind("OpenSsl", 0) == 0) FOpenSsl[what] = t;
    }
  }

  // PrintRatios: Heading, then one line per operation measured both ways
  // (name padded to Width); with Floors, each listed operation also shows
  // its floor and whether it fell below.
  void PrintRatios(const char* Heading, int Width,
                   const std::map<std::string, double>* Floors = nullptr) const {
    std::printf("\n%s\n", Heading);
    for (const auto& [what, ours] : FOurs) {
      auto it = FOpenSsl.find(what);
      if (it == FOpenSsl.end() || ours <= 0) continue;
      const double ratio = it->second / ours;
      auto f = Floors != nullptr ? Floors->find(what) : std::map<std::string, double>::const_iterator{};
      if (Floors != nullptr && f != Floors->end())
        std::printf("  %-*s %6.2f  (floor %.2f%s)\n", Width, what.c_str(), ratio, f->second,
                    ratio >= f->second ? "" : ", BELOW");
      else
        std::printf("  %-*s %6.2f\n", Width, what.c_str(), ratio);
    }
  }

  // Ratio: OpenSSL time / our time of one operation (0 when not measured
  // both ways).
  double Ratio(const std::string& what) const {
    auto o = FOurs.find(what), t = FOpenSsl.find(what);
    return o == FOurs.end() || t == FOpenSsl.end() ? 0.0 : t->second / o->second;
  }

 private:
  bool FCpuTime;
  std::map<std::string, double> FOurs, FOpenSsl;
};

}  // namespace jvo::bench
