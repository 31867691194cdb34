// Sorting and filtering 200,000 records: the index "a DESC; b CIS" (an
// integer and a case-insensitive text column), removing it again (back to
// the order of arrival), and filters with a comparison, an IN list and a
// LIKE with several wildcards, each evaluated on every record. After the
// run a table prints each filter's time relative to the comparison.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <random>
#include <vector>
#include <string>

#include "memdata/mem_data.h"
#include "support/mem_record_set.h"

namespace jvo {
namespace {

constexpr int kRecords = 200000;

using test::TMemRecordSet;

TMemRecordSet* MakeSet() {
  auto* rs = new TMemRecordSet({{u"a", dtInt32}, {u"b", dtString, 12}, {u"c", dtFloat}});
  rs->Open();
  std::mt19937 rng(5);
  static const char* const letters = "abcdefghijABCDEFGHIJ_0123";
  for (int i = 0; i < kRecords; ++i) {
    void* rec = rs->AllocRecBuf();
    rs->InitRecord(rec);
    const int32_t a = static_cast<int32_t>(rng() % 1000);
    rs->PutField(rs->FFields.Items(0), rec, &a);
    std::string b;
    for (int k = 0; k < 8; ++k) b += letters[rng() % 25];
    rs->PutField(rs->FFields.Items(1), rec, b.c_str());
    const double c = static_cast<double>(rng() % 100000) / 100;
    rs->PutField(rs->FFields.Items(2), rec, &c);
    rs->AppendRecord(rec);
    rs->FreeRecBuf(rec);
  }
  return rs;
}

TMemRecordSet* Shared() {
  static TMemRecordSet* rs = MakeSet();
  return rs;
}

void SortAndRestore(benchmark::State& state) {
  TMemRecordSet* rs = Shared();
  for (auto _ : state) {
    rs->SetIndexFieldNames(u"a DESC; b CIS");
    rs->SetIndexFieldNames(u"");
  }
  state.SetItemsProcessed(state.iterations() * kRecords * 2);
}
BENCHMARK(SortAndRestore)->Unit(benchmark::kMillisecond)->Iterations(3);

void Filter(benchmark::State& state, const char16_t* text) {
  TMemRecordSet* rs = Shared();
  int32_t visible = 0;
  for (auto _ : state) {
    rs->SetFilterText(text);
    rs->FilterUpdated();
    visible = rs->GetRecordCount();
  }
  rs->SetFilterText(u"");
  rs->FilterUpdated();
  state.SetItemsProcessed(state.iterations() * kRecords);
  state.counters["visible"] = visible;
}
BENCHMARK_CAPTURE(Filter, Comparison, u"a > 500 AND c <= 250.5")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Filter, InList, u"a IN (1, 5, 9, 100, 999) OR b IN ('abc', 'ABCDEFGH')")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Filter, LikeWildcards, u"b LIKE '%a%b%c%\\_%'")->Unit(benchmark::kMillisecond);

// Console output as usual; afterwards each filter's CPU time per run
// relative to the single comparison.
class FilterRatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> Times;
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) Times[r.benchmark_name()] = r.GetAdjustedCPUTime();
  }
};

}  // namespace
}  // namespace jvo

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  jvo::FilterRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double comparison = reporter.Times["Filter/Comparison"];
  if (comparison > 0) {
    std::printf("\n%-22s %12s\n", "filter", "x comparison");
    for (const char* name : {"Filter/InList", "Filter/LikeWildcards"}) {
      auto it = reporter.Times.find(name);
      if (it != reporter.Times.end()) std::printf("%-22s %12.2f\n", name, it->second / comparison);
    }
  }
  benchmark::Shutdown();
  return 0;
}
