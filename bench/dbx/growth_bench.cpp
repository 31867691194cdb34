// Works that grow with their size, each at three sizes a factor of two
// apart, with the fitted order of growth (Google Benchmark's Complexity):
// parameters set in order on a new command (setParameter of 500 to 2,000
// int parameters, what a host that binds many does before each
// execution) and the table list of a statement of 106 to 426 tables in its
// FROM lists (a new record set's first two runs of FillTablesInfoFromSQL).
// The wide result, the third such work, needs a server: see
// bench/fetch/run_call_cost.sh, which counts all three by callgrind.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "dbx/sqlserver_command.h"
#include "dbx/sqlserver_connection.h"
#include "zud/zud_record_set.h"

namespace {

using namespace jvo;

void BM_SetParametersInOrder(benchmark::State& state) {
  const int n = int(state.range(0));
  TSQLServerSQLConnection connection(250);
  for (auto _ : state) {
    TSQLServerSQLCommand command(&connection);
    command.Init();
    for (int i = 1; i <= n; ++i) {
      const int32_t v = i;
      command.setParameter(uint16_t(i), 0, 1, fldINT32, 0, 0, 0, 4, &v, 0);
    }
    benchmark::DoNotOptimize(command.GetParameterCount());
  }
  state.SetComplexityN(n);
}
BENCHMARK(BM_SetParametersInOrder)->Arg(500)->Arg(1000)->Arg(2000)->Complexity()->Unit(benchmark::kMicrosecond);

void BM_FromListFirstTwoRuns(benchmark::State& state) {
  const int n = int(state.range(0));
  String sql;
  for (int i = 0; i < n; ++i)
    sql += (i == 0 ? String() : String(u" UNION ALL ")) + u"SELECT a FROM fl" + IntToStr(i) + u" t" + IntToStr(i);
  for (auto _ : state) {
    TTDS7RecordSet rs;
    rs.GetCommand()->SetSQL(sql);
    FillTablesInfoFromSQL(&rs, u"db");
    FillTablesInfoFromSQL(&rs, u"db");
    benchmark::DoNotOptimize(rs.TablesInfo()->Count());
  }
  state.SetComplexityN(n);
}
BENCHMARK(BM_FromListFirstTwoRuns)->Arg(106)->Arg(213)->Arg(426)->Complexity()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
