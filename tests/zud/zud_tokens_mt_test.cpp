// A long response read while its packets still arrive: the receive thread
// reads ahead while the caller fetches rows; every row arrives once, in
// order, and the response ends cleanly.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "zud/zud_fixture.h"
#include "zud/zud_tokens.h"

namespace jvo {
namespace {

using test::Packets;
using test::TLinkFixture;

// Builds a response of 3000 rows by hand, an int and an nvarchar of changing length, and feeds it
// from a second thread while the test thread calls FetchRow until it returns false. The row number
// doubles as the int value, so a lost, repeated or swapped row breaks the comparison with the
// running count.
TEST(ZudTokensThreads, RowsOfAMultiPacketResponseWhileItArrives) {
  constexpr int kRows = 3000;
  std::string s;
  auto w16 = [&](uint16_t v) { s.append(reinterpret_cast<const char*>(&v), 2); };
  auto w32 = [&](uint32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); };
  s += '\x81';
  w16(2);
  w32(0);
  w16(1);
  s += '\x38';
  s += '\x01';
  s += 'a';
  s += '\0';
  w32(0);
  w16(1);
  s += '\xE7';
  w16(40);
  s.append("\x09\x04\xD0\x00\x34", 5);
  s += '\x01';
  s += 'b';
  s += '\0';
  for (int i = 0; i < kRows; ++i) {
    s += '\xD1';
    w32(uint32_t(i));
    const int n = i % 20;
    w16(uint16_t(n * 2));
    for (int k = 0; k < n; ++k) w16(uint16_t(u'a' + k));
  }
  s += '\xFD';
  w16(0x10);
  w16(0xC1);
  w32(kRows);
  w32(0);
  const std::string stream = Packets(s, 512);

  TLinkFixture f({}, false);
  f.Link->LoginAcknowledged = true;
  std::thread feeder([&] {
    // Pieces of 700 bytes do not line up with the 512-byte packets, so packets arrive cut in two.
    for (size_t pos = 0; pos < stream.size(); pos += 700) {
      f.Vio->Feed(stream.substr(pos, 700));
      if (pos % 7000 == 0) std::this_thread::yield();
    }
    f.Vio->Finish();
  });
  f.Context->BeginResponse();
  std::vector<TTDSColumnValue> v;
  int rows = 0;
  bool ordered = true;
  while (f.Context->FetchRow(v)) {
    uint32_t id;
    std::memcpy(&id, v[0].Data.data(), 4);
    ordered = ordered && id == uint32_t(rows) && v[1].Data.size() == size_t(rows % 20) * 2;
    ++rows;
  }
  // The join comes before f goes out of scope, since the feeder uses f by reference.
  feeder.join();
  EXPECT_EQ(rows, kRows);
  EXPECT_TRUE(ordered);
  EXPECT_EQ(f.Context->RowsAffected, kRows);
  EXPECT_TRUE(f.Context->GetResponseComplete());
  EXPECT_FALSE(f.Reader().HasUnreadData());
}

}  // namespace
}  // namespace jvo
