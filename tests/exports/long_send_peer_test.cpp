// A long value is sent without extra copies: a varbinary(max) parameter of
// 10 and 50 MiB set with DBXWritableRow_SetBytes and sent with an INSERT
// raises the process's resident peak by about the one copy the command keeps
// of the value (the host may free its buffer once SetBytes returned), not by
// further copies made for the message. python3-tds then reads the stored
// values back, and every byte is compared with the pattern the host sent.
#include <gtest/gtest.h>
#include <malloc.h>

#include <fstream>
#include <string>
#include <vector>

#include "host_fixture.h"
#include "resident_peak.h"
#include "server_fixture.h"
#include "support/peers.h"
#include "support/process.h"

namespace jvo::test {
namespace {

// PatternByte: byte I of the value of row Id (the Python oracle computes the
// same), so that a byte moved, lost or repeated anywhere shows.
uint8_t PatternByte(int64_t id, int64_t i) { return uint8_t((i * 131 + (i >> 9) * 7 + id * 29) & 0xFF); }

// The oracle: for each row id, its length and whether every byte is the
// pattern (the first wrong offset otherwise).
constexpr const char* kPytdsCheck = R"PY(
import sys, pytds
lines = open(sys.argv[1]).read().split('\n')
conn = pytds.connect(dsn='127.0.0.1', port=int(lines[0]), user='sa', password='Loopback#1', database='master',
                     autocommit=True)
cur = conn.cursor()
print('connected')
# PatternByte, built a block at a time: within a block of 512 bytes (k >> 9
# the same) byte k is (k * 131) & 0xFF of the block's first 512 offsets
# (512 * 131 is a multiple of 256) plus the block's constant.
first = bytes((k * 131) & 0xFF for k in range(512))
blocks = [first.translate(bytes((x + c) & 0xFF for x in range(256))) for c in range(256)]
def pattern(ident, n):
    return b''.join(blocks[(b * 7 + ident * 29) & 0xFF] for b in range((n + 511) >> 9))[:n]
for line in lines[1:]:
    if not line:
        continue
    ident = int(line)
    cur.execute('SELECT v FROM ls WHERE id = %d' % ident)
    row = cur.fetchone()
    v = bytes(row[0]) if row is not None and row[0] is not None else None
    if v is None:
        print('missing')
        continue
    n = len(v)
    expected = pattern(ident, n)
    if v == expected:
        print('%d ok' % n)
    else:
        bad = next(k for k in range(n) if v[k] != expected[k])
        print('%d differs at %d' % (n, bad))
)PY";

TEST(ExportsLongSendPeer, ALongParameterIsSentWithoutExtraCopies) {
  JVO_REQUIRE_PYTHON();
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import pytds'"), "python3-tds");
  THostServer srv;
  ASSERT_GT(srv.Port(), 0);
  TDriverSession s;
  ASSERT_EQ(s.Connect(srv.Port()), 0) << ErrorMessage(s.Connection);
  ASSERT_EQ(s.Run(u"CREATE TABLE ls (id int, v varbinary(max))"), 0);
#if defined(__SANITIZE_ADDRESS__)
  // The shadow memory adds an eighth, and freed blocks stay resident a while.
  constexpr double kMostGrowth = 1.6;
#else
  constexpr double kMostGrowth = 1.35;
#endif
  const struct {
    int32_t Id;
    int64_t Size;
  } cases[] = {{1, int64_t(10) << 20}, {2, int64_t(50) << 20}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Size);
    std::vector<uint8_t> value(size_t(k.Size));  // the host's copy, resident before the measure
    for (int64_t i = 0; i < k.Size; ++i) value[size_t(i)] = PatternByte(k.Id, i);
    DBXCommand c = s.NewCommand();
    ASSERT_EQ(s.H.DBXCommand_Prepare(c, u"INSERT INTO ls VALUES (?, ?)", 2), 0) << ErrorMessage(c);
    ASSERT_EQ(s.H.DBXParameterRow_SetParameterType(c, 0, u"id", 0, DBX_PARAM_IN, DBX_TYPE_INT32, 0, 4, 0, 0), 0);
    ASSERT_EQ(s.H.DBXParameterRow_SetParameterType(c, 1, u"v", 0, DBX_PARAM_IN, DBX_TYPE_BLOB, DBX_SUBTYPE_BINARY,
                                                   k.Size, 0, 0),
              0);
    ASSERT_EQ(s.H.DBXWritableRow_SetInt32(c, 0, k.Id), 0) << ErrorMessage(c);
    // The memory earlier tests of this program freed stays with the heap
    // (the library leaves the host's heap alone): a copy made from it would
    // raise no peak. The host gives it back first, so the measure sees the
    // copies the send makes.
    malloc_trim(0);
    ASSERT_TRUE(ResetPeakResident());
    const long base = PeakResidentKiB();
    ASSERT_GT(base, 0);
    ASSERT_EQ(s.H.DBXWritableRow_SetBytes(c, 1, 0, value.data(), k.Size, 0, k.Size), 0) << ErrorMessage(c);
    DBXReader r = nullptr;
    ASSERT_EQ(s.H.DBXCommand_Execute(c, &r), 0) << ErrorMessage(c);
    const long peak = PeakResidentKiB();
    int64_t rows = 0;
    EXPECT_EQ(s.H.DBXCommand_GetRowsAffected(c, &rows), 0);
    EXPECT_EQ(rows, 1);
    EXPECT_EQ(s.H.DBXBase_Close(c), 0);
    const double growth = double(peak - base) * 1024 / double(k.Size);
    EXPECT_LT(growth, kMostGrowth) << "resident peak rose by " << (peak - base) << " KiB sending a "
                                   << (k.Size >> 10) << " KiB value";
    EXPECT_GT(growth, 0.5) << "the measure missed the kept copy of the value";
  }
  const std::vector<std::string> answers = RunPythonOracle(kPytdsCheck, {std::to_string(srv.Port()), "1", "2"});
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[1], std::to_string(int64_t(10) << 20) + " ok");
  EXPECT_EQ(answers[2], std::to_string(int64_t(50) << 20) + " ok");
}

}  // namespace
}  // namespace jvo::test
