// TOpenSslRatioReporter: the console table of a benchmark program that runs
// each operation twice, as "Ours.../<what>" and "OpenSsl.../<what>", and
// afterwards the speed of ours relative to OpenSSL per operation: both
// sides' times (nanoseconds an operation) and their ratio, which is the one
// of the two printed figures. When the program runs repetitions, each side's
// time is the median of its repetitions (the aggregate rows are not used),
// so with AlternatingRepetitions the ratio is one of medians of alternated
// runs.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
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
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      const std::string name = r.run_name.str();
      const size_t slash = name.find('/');
      if (slash == std::string::npos) continue;
      const std::string who = name.substr(0, slash), what = name.substr(slash + 1);
      // In nanoseconds, whatever unit the benchmark reports in.
      const double t = (FCpuTime ? r.GetAdjustedCPUTime() : r.GetAdjustedRealTime()) * 1e9 /
                       benchmark::GetTimeUnitMultiplier(r.time_unit);
      if (who.rfind("Ours", 0) == 0) FOurs[what].push_back(t);
      if (who.rfind("OpenSsl", 0) == 0) FOpenSsl[what].push_back(t);
    }
  }

  // PrintRatios: Heading, then one line per operation measured both ways
  // (name padded to Width): OpenSSL's median time, ours, and the ratio of
  // the two; with Floors, each listed operation also shows its floor and
  // whether it fell below.
  void PrintRatios(const char* Heading, int Width,
                   const std::map<std::string, double>* Floors = nullptr) const {
    std::printf("\n%s\n  %-*s %14s %14s %7s\n", Heading, Width, "", "OpenSSL ns", "ours ns", "ratio");
    for (const auto& [what, times] : FOurs) {
      if (FOpenSsl.find(what) == FOpenSsl.end() || Median(times) <= 0) continue;
      auto f = Floors != nullptr ? Floors->find(what) : std::map<std::string, double>::const_iterator{};
      PrintLine(what, Width, Floors != nullptr && f != Floors->end() ? f->second : 0.0);
    }
  }

  // PrintLine: one operation's line as PrintRatios prints it, with its floor
  // when Floor is above 0; nothing when it was not measured both ways.
  void PrintLine(const std::string& what, int Width, double Floor) const {
    const double ratio = Ratio(what);
    if (ratio <= 0) return;
    const double theirs = Median(FOpenSsl.at(what)), ours = Median(FOurs.at(what));
    std::printf("  %-*s %14.1f %14.1f %7.2f", Width, what.c_str(), theirs, ours, theirs / ours);
    if (Floor > 0) std::printf("  (floor %.2f%s)", Floor, ratio >= Floor ? "" : ", BELOW");
    std::printf("\n");
  }

  // Ratio: OpenSSL time / our time of one operation (0 when not measured
  // both ways).
  double Ratio(const std::string& what) const {
    auto o = FOurs.find(what), t = FOpenSsl.find(what);
    return o == FOurs.end() || t == FOpenSsl.end() ? 0.0 : Median(t->second) / Median(o->second);
  }

 private:
  static double Median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 != 0 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
  bool FCpuTime;
  std::map<std::string, std::vector<double>> FOurs, FOpenSsl;
};

// AlternatingRepetitions: the arguments for benchmark::Initialize with, unless
// the command line sets them, 5 repetitions of every benchmark run in a
// random interleaved order (ours and OpenSSL's alternate instead of one side
// running all its repetitions while the machine is in one state). The
// returned vector owns nothing: it points at argv and at static strings.
inline std::vector<char*> AlternatingRepetitions(int argc, char** argv) {
  static char repetitions[] = "--benchmark_repetitions=5";
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  std::vector<char*> out(argv, argv + argc);
  bool hasRepetitions = false, hasInterleave = false;
  for (int i = 1; i < argc; ++i) {
    hasRepetitions = hasRepetitions || std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
    hasInterleave = hasInterleave || std::strncmp(argv[i], "--benchmark_enable_random_interleaving", 38) == 0;
  }
  if (!hasRepetitions) out.push_back(repetitions);
  if (!hasInterleave) out.push_back(interleave);
  out.push_back(nullptr);
  return out;
}

}  // namespace jvo::bench
