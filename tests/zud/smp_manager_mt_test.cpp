// Two sessions read by two threads over one socket: each thread processes
// whatever packet arrives, for either session, while the other waits. The
// peer (a third thread) interleaves DATA for both sessions and sends only
// what our announced windows allow.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "zud/smp_manager.h"

namespace jvo {
namespace {

constexpr int kPackets = 300;

bool ReadAll(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t k = ::recv(fd, p, n, 0);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The peer: reads our two SYNs, then sends kPackets DATA packets per
// session, alternating, each only once our window allows it; our ACKs are
// read whenever both windows are used up.
void Peer(int fd, std::atomic<bool>& failed) {
  uint8_t header[16];
  for (int i = 0; i < 2; ++i)
    if (!ReadAll(fd, header, 16) || header[1] != kSMPSyn) return failed.store(true);
  std::array<uint32_t, 2> sent{0, 0}, window{4, 4};
  while (sent[0] < kPackets || sent[1] < kPackets) {
    bool progressed = false;
    for (uint16_t sid = 0; sid < 2; ++sid) {
      if (sent[sid] >= kPackets || sent[sid] + 1 > window[sid]) continue;
      uint8_t packet[24] = {0x53, kSMPData, static_cast<uint8_t>(sid), 0};
      Put32(packet + 4, 24);
      Put32(packet + 8, ++sent[sid]);
      Put32(packet + 12, 4);
      Put32(packet + 16, sid);
      Put32(packet + 20, sent[sid]);
      if (::send(fd, packet, sizeof packet, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof packet))
        return failed.store(true);
      progressed = true;
    }
    if (progressed) continue;
    if (!ReadAll(fd, header, 16)) return failed.store(true);
    if (header[1] != kSMPAck) return failed.store(true);
    const uint16_t sid = static_cast<uint16_t>(header[2] | header[3] << 8);
    if (sid > 1 || SMPAfter(window[sid], Get32(header + 12))) return failed.store(true);
    window[sid] = Get32(header + 12);
  }
}

TEST(SMPManagerThreads, TwoSessionsReadInterleavedByTwoThreads) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  std::atomic<bool> peerFailed{false};
  std::thread peer(Peer, fds[1], std::ref(peerFailed));
  {
    TSMPManager manager(
        [&](const uint8_t* b, int off, int n) { return static_cast<int>(::send(fds[0], b + off, n, MSG_NOSIGNAL)); },
        [&](uint8_t* b, int off, int n) { return static_cast<int>(::recv(fds[0], b + off, n, 0)); }, 4096);
    const uint16_t a = manager.OpenSession();
    const uint16_t b = manager.OpenSession();
    std::array<std::atomic<int>, 2> good{};
    auto reader = [&](uint16_t sid) {
      uint8_t payload[8];
      for (int expected = 1; expected <= kPackets; ++expected) {
        if (manager.ReadData(sid, payload, 0, 8) != 8) return;
        if (Get32(payload) != sid || Get32(payload + 4) != static_cast<uint32_t>(expected)) return;
        ++good[sid];
      }
    };
    std::thread ta(reader, a), tb(reader, b);
    ta.join();
    tb.join();
    EXPECT_EQ(good[0].load(), kPackets);
    EXPECT_EQ(good[1].load(), kPackets);
    ::shutdown(fds[0], SHUT_RDWR);
  }
  peer.join();
  EXPECT_FALSE(peerFailed.load());
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace jvo
