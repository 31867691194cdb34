// The session multiplexing layer over arbitrary bytes from the peer: up to
// four sessions read (in sizes the input picks) and write in turn until the
// input ends or a packet is refused. Nothing may read outside the input or
// the buffers, and queued data stays within what the windows allow.
//
// Input: byte 0: bits 0-1 sessions - 1, bits 2-7 a seed for the read sizes
// and the write steps; the rest: the peer's bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "zud/smp_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace jvo;
  if (size < 1) return 0;
  const int sessions = (data[0] & 3) + 1;
  uint32_t seed = data[0] >> 2;
  size_t at = 1;
  TSMPManager manager([](const uint8_t*, int, int n) { return n; },
                      [&](uint8_t* b, int off, int n) {
                        int k = 0;
                        while (k < n && at < size) b[off + k++] = data[at++];
                        return k;
                      },
                      512);
  std::vector<uint8_t> buffer(700);
  try {
    for (int i = 0; i < sessions; ++i) manager.OpenSession();
    for (int step = 0; step < 4096 && at < size; ++step) {
      seed = seed * 1103515245u + 12345u;
      const uint16_t id = static_cast<uint16_t>((seed >> 8) % sessions);
      if ((seed >> 20) % 7 == 0) {
        manager.WriteData(id, buffer.data(), 0, static_cast<int>((seed >> 4) % 600));
      } else {
        const int want = static_cast<int>((seed >> 12) % 700) + 1;
        const int n = manager.ReadData(id, buffer.data(), 0, want);
        if (n < 0 || n > want) std::abort();
        if (n == 0) break;  // the session is gone
      }
      for (int i = 0; i < manager.SessionCount(); ++i) {
        TSMPSession* s = manager.FindSession(static_cast<uint16_t>(i));
        if (s->Chunks.size() > 64) std::abort();
      }
    }
  } catch (const ESMPError&) {
  }
  manager.CloseAllSessions();
  return 0;
}
