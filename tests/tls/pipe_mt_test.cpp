/*
 * Runs a pipe's writer and reader on separate threads: a long stream under random chunk sizes,
 * blocked waits ended by a token or a call from another thread, and time-outs racing with new
 * data. In the long stream each byte is a function of its position, so the reader can check it
 * without sharing a buffer with the writer. Threads report through atomics or test failures, and
 * the final outcome is judged after they are joined.
 */
#include "tls/pipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>

#include "foundation/utility_exceptions.h"

namespace jvo {
namespace {

// The product alone repeats every 256 positions; the shifted term changes every 512, so position 0
// gives 0 and position 512 gives 1.
uint8_t StreamByte(int64_t p) { return static_cast<uint8_t>((p * 131) ^ (p >> 9)); }

// Writer and reader on two threads with random chunk sizes, random partial
// consumption and examination, and pause thresholds: every byte arrives once,
// in order.
void RunThreaded(const TPipeOptions& options, uint32_t seed, int64_t total) {
  TPipe pipe(options);
  std::atomic<bool> failed{false};
  std::thread writer([&] {
    std::mt19937 rng(seed);
    int64_t pos = 0;
    try {
      while (pos < total) {
        const int32_t hint = static_cast<int32_t>(std::uniform_int_distribution<int>(0, 3)(rng) == 0
                                                      ? std::uniform_int_distribution<int>(0, 70000)(rng)
                                                      : std::uniform_int_distribution<int>(0, 2000)(rng));
        const TMemoryView m = pipe.Writer()->GetMemory(hint);
        // The view may be larger than the hint and n may be 0; the cap at total - pos makes the
        // stream end exactly at total.
        const int32_t n = static_cast<int32_t>(std::min<int64_t>(
            total - pos, std::uniform_int_distribution<int32_t>(0, m.Count)(rng)));
        for (int32_t i = 0; i < n; ++i) m.Ptr()[i] = StreamByte(pos + i);
        pipe.Writer()->Advance(n);
        pos += n;
        // About one advance in three is followed by a flush, so unflushed bytes pile up; with a
        // pause threshold set this call can block until the reader has examined enough.
        if (std::uniform_int_distribution<int>(0, 2)(rng) == 0) pipe.Writer()->Flush();
      }
      // Complete also delivers bytes advanced since the last flush, which the reader needs to
      // reach total.
      pipe.Writer()->Complete();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "writer: " << e.what();
      failed = true;
      // Without this the reader could wait forever in its infinite Read.
      pipe.Writer()->Complete();
    }
  });
  std::mt19937 rng(seed + 1);
  int64_t consumed = 0, examined = 0;
  bool finished = false;
  try {
    for (;;) {
      TReadResult r = pipe.Reader()->Read(INFINITE);
      const int64_t len = r.Sequence ? r.Sequence->Length() : 0;
      if (r.Sequence) {
        // Only bytes not seen before are checked, so a repeat shows up as a
        // mismatch of positions.
        TSequencePosition p = r.Sequence->Start();
        TMemoryView v;
        // Bytes left unconsumed are handed out again, so the sequence starts at consumed, not at
        // examined.
        int64_t at = consumed;
        while (r.Sequence->TryGet(p, v)) {
          for (int32_t i = 0; i < v.Count; ++i, ++at)
            if (v.Ptr()[i] != StreamByte(at)) throw Exception(u"wrong byte");
        }
      }
      if (r.IsCompleted && consumed + len == total) {
        pipe.Reader()->AdvanceTo(r.Sequence ? r.Sequence->End() : TSequencePosition{});
        finished = true;
        break;
      }
      ASSERT_FALSE(r.IsCompleted) << "writer completed early at " << consumed + len;
      // Examined may not move backwards. With consumed 100 and examined 160, minExamined is 60, so
      // c = 20 still needs an e of at least 60.
      const int64_t minExamined = examined - consumed;
      const int64_t c = std::uniform_int_distribution<int64_t>(0, len)(rng);
      // Examining everything now and then lets the reader wait for more.
      const int64_t e = std::uniform_int_distribution<int>(0, 1)(rng) == 0
                            ? len
                            : std::uniform_int_distribution<int64_t>(std::max(c, minExamined), len)(rng);
      pipe.Reader()->AdvanceTo(r.Sequence->GetPosition(c), r.Sequence->GetPosition(e));
      // Needs the old consumed, because e counts from the start of this sequence; it must run
      // before the next line.
      examined = consumed + e;
      consumed += c;
    }
  } catch (const std::exception& e) {
    ADD_FAILURE() << "reader: " << e.what();
    // Releases a writer paused in Flush, which would otherwise keep the join below from returning.
    pipe.Reader()->Complete();
  }
  writer.join();
  EXPECT_FALSE(failed.load());
  EXPECT_TRUE(finished);
}

TEST(PipeThreads, WriterAndReaderDeliverEveryByteOnceInOrder) {
  // Each row is segment size, pause threshold and resume threshold; the last has a resume value
  // above its pause value.
  const TPipeOptions options[] = {{4096, 0, 0}, {4096, -1, -1}, {100, 5000, 1000}, {0, 700, 0}, {65536, 200000, 300000}};
  uint32_t seed = 1;
  for (const TPipeOptions& o : options) {
    SCOPED_TRACE(testing::Message() << o.MinimumSegmentSize << " " << o.PauseWriterThreshold << "/"
                                    << o.ResumeWriterThreshold);
    RunThreaded(o, seed++, 3'000'000);
  }
}

// What ends a blocked reader or writer, from another thread.
TEST(PipeThreads, BlockedSidesAreReleased) {
  enum Outcome { Canceled, IsCanceled, IsCompleted, Raised };
  struct Case {
    const char* name;
    bool blockReader;  // else a paused writer blocks in Flush
    std::function<void(TPipe&, TScCancellationToken&)> wake;
    Outcome outcome;
  };
  const Case cases[] = {
      {"reader: token cancelled", true, [](TPipe&, TScCancellationToken& t) { t.Cancel(); }, Canceled},
      {"reader: CancelPendingRead", true, [](TPipe& p, TScCancellationToken&) { p.Reader()->CancelPendingRead(); },
       IsCanceled},
      {"reader: writer completes", true, [](TPipe& p, TScCancellationToken&) { p.Writer()->Complete(); },
       IsCompleted},
      {"reader: writer fails", true,
       [](TPipe& p, TScCancellationToken&) { p.Writer()->Complete(std::make_unique<InvalidDataException>(u"x")); },
       Raised},
      {"writer: token cancelled", false, [](TPipe&, TScCancellationToken& t) { t.Cancel(); }, Canceled},
      {"writer: CancelPendingFlush", false,
       [](TPipe& p, TScCancellationToken&) { p.Writer()->CancelPendingFlush(); }, IsCanceled},
      {"writer: reader completes", false, [](TPipe& p, TScCancellationToken&) { p.Reader()->Complete(); },
       IsCompleted},
      {"writer: reader fails", false,
       [](TPipe& p, TScCancellationToken&) { p.Reader()->Complete(std::make_unique<InvalidDataException>(u"x")); },
       Raised},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty pipe blocks a reader; 20 flushed bytes against a pause threshold of 10 block a
    // writer.
    TPipe pipe(TPipeOptions{4096, 10, 5});
    TScCancellationToken token;
    if (!c.blockReader) {
      const TMemoryView m = pipe.Writer()->GetMemory(20);
      std::memset(m.Ptr(), 1, 20);
      pipe.Writer()->Advance(20);
    }
    // Holds an Outcome, -1 while the thread has not finished, or -2 for a return with neither flag
    // set.
    std::atomic<int> outcome{-1};
    std::thread blocked([&] {
      try {
        if (c.blockReader) {
          TReadResult r = pipe.Reader()->Read(INFINITE, &token);
          outcome = r.IsCanceled ? IsCanceled : r.IsCompleted ? IsCompleted : -2;
        } else {
          TFlushResult r = pipe.Writer()->Flush(INFINITE, &token);
          outcome = r.IsCanceled ? IsCanceled : r.IsCompleted ? IsCompleted : -2;
        }
      } catch (const OperationCanceledException&) {
        // A cancelled token throws, whereas CancelPendingRead and CancelPendingFlush make the call
        // return with IsCanceled set.
        outcome = Canceled;
      } catch (const InvalidDataException&) {
        outcome = Raised;
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(outcome.load(), -1) << "did not block";
    c.wake(pipe, token);
    blocked.join();  // the wait has ended: no thread is left waiting
    EXPECT_EQ(outcome.load(), c.outcome);
  }
}

TEST(PipeThreads, TimedOutWaitsCanRaceWithTheOtherSide) {
  // A read that times out just as bytes arrive either times out or returns
  // them; the bytes are never lost.
  for (int round = 0; round < 200; ++round) {
    TPipe pipe;
    std::thread writer([&] {
      const TMemoryView m = pipe.Writer()->GetMemory(1);
      m.Ptr()[0] = 42;
      pipe.Writer()->Advance(1);
      pipe.Writer()->Flush();
    });
    TReadResult r;
    try {
      r = pipe.Reader()->Read(1);
    } catch (const OperationCanceledException&) {
      // Once the writer is joined its byte has been flushed, so the second Read finds it without
      // waiting.
      writer.join();
      r = pipe.Reader()->Read(INFINITE);
    }
    // The catch path has joined already, and joining a thread twice throws.
    if (writer.joinable()) writer.join();
    ASSERT_TRUE(r.Sequence);
    ASSERT_EQ(r.Sequence->ToArray(), TBytes{42});
    pipe.Reader()->AdvanceTo(r.Sequence->End());
  }
}

}  // namespace
}  // namespace jvo
