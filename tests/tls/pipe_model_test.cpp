// The pipe against a model: random GetMemory / Advance / Write / Flush /
// TryRead / AdvanceTo sequences over random segment sizes and pause/resume
// thresholds. The model is a queue of flushed, unconsumed bytes plus the
// stream positions of the consumed, examined and flushed ends; every read
// must show exactly the queue, and the writer must pause and resume exactly
// where the thresholds say.
#include <gtest/gtest.h>

#include <deque>
#include <vector>
#include <random>

#include "foundation/utility_exceptions.h"
#include "tls/pipe.h"

namespace jvo {
namespace {

struct TPipeModel {
  std::deque<uint8_t> unconsumed;  // flushed, not consumed
  TBytes unflushed;                // advanced, not flushed
  int64_t consumed = 0, examined = 0, tail = 0;
  bool readerPending = true;
  bool writerPaused = false;
  int64_t pause, resume;

  int64_t Unexamined() const { return tail - examined; }
  void Commit() {
    if (unflushed.empty()) return;
    const int64_t old = Unexamined();
    unconsumed.insert(unconsumed.end(), unflushed.begin(), unflushed.end());
    tail += static_cast<int64_t>(unflushed.size());
    unflushed.clear();
    if (pause > 0 && old < pause && Unexamined() >= pause) writerPaused = true;
    readerPending = false;
  }
  void Advance(int64_t c, int64_t e) {
    examined = consumed + e;
    unconsumed.erase(unconsumed.begin(), unconsumed.begin() + c);
    consumed += c;
    if (writerPaused && (Unexamined() < resume || Unexamined() == 0)) writerPaused = false;
    if (examined == tail) readerPending = true;
  }
};

void RunModel(uint32_t seed) {
  std::mt19937 rng(seed);
  auto pick = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
  const int32_t segSizes[] = {0, 1, 100, 4096, 5000};
  const int64_t thresholds[][2] = {{0, 0}, {-1, -1}, {1000, 500}, {10000, 100}, {3000, 0}, {2000, 2000}, {500, 4000}};
  TPipeOptions options;
  options.MinimumSegmentSize = segSizes[pick(0, 4)];
  const auto& t = thresholds[pick(0, 6)];
  options.PauseWriterThreshold = t[0];
  options.ResumeWriterThreshold = t[1];
  TPipe pipe(options);
  TPipeModel model;
  model.pause = pipe.PauseWriterThreshold();
  model.resume = pipe.ResumeWriterThreshold();
  SCOPED_TRACE(testing::Message() << "seed " << seed << " seg " << options.MinimumSegmentSize << " pause "
                                  << model.pause << " resume " << model.resume);
  TPipeReader* reader = pipe.Reader();
  TPipeWriter* writer = pipe.Writer();
  TMemoryView memory;  // what GetMemory handed out and is not advanced yet
  bool holding = false;
  TReadResult current;
  bool reading = false;
  uint32_t x = seed * 2654435761u | 1u;  // cheap data bytes (xorshift)
  auto nextByte = [&x] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return static_cast<uint8_t>(x >> 24);
  };
  auto fill = [&](uint8_t* p, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
      p[i] = nextByte();
      model.unflushed.push_back(p[i]);
    }
  };
  auto flushExpect = [&](const std::function<void()>& f) {
    // Flush with a zero time-out: a paused writer times out, anything else
    // returns at once. Either way the bytes are committed.
    model.Commit();
    holding = false;
    if (model.writerPaused) {
      EXPECT_THROW(f(), OperationCanceledException);
    } else {
      EXPECT_NO_THROW(f());
    }
  };
  for (int step = 0; step < 1500; ++step) {
    switch (pick(0, 9)) {
      case 0:
      case 1: {  // GetMemory
        const int32_t hint = pick(0, 3) == 0 ? static_cast<int32_t>(pick(0, 70000)) : static_cast<int32_t>(pick(0, 300));
        memory = writer->GetMemory(hint);
        ASSERT_GE(memory.Count, std::max(hint, 1));
        holding = true;
        break;
      }
      case 2:
      case 3: {  // Advance
        if (!holding) {
          EXPECT_THROW(writer->Advance(1), ArgumentException);
          break;
        }
        EXPECT_THROW(writer->Advance(memory.Count + 1), ArgumentException);
        EXPECT_THROW(writer->Advance(-1), ArgumentException);
        const int32_t n = static_cast<int32_t>(pick(0, memory.Count));
        fill(memory.Ptr(), n);
        writer->Advance(n);
        memory = TMemoryRef::Slice(memory, n);
        break;
      }
      case 4: {  // Write a view (after what is already advanced)
        TBytes bytes(static_cast<size_t>(pick(0, 9000)));
        for (auto& b : bytes) b = nextByte();
        model.unflushed.insert(model.unflushed.end(), bytes.begin(), bytes.end());
        flushExpect([&] { writer->Write(TMemoryView{bytes.data(), 0, static_cast<int32_t>(bytes.size())}, 0); });
        break;
      }
      case 5: {  // Flush
        flushExpect([&] { writer->Flush(0); });
        break;
      }
      case 6:
      case 7: {  // TryRead
        if (reading) {
          TReadResult again;
          EXPECT_THROW(reader->TryRead(again), InvalidOperationException);
          break;
        }
        const bool ready = reader->TryRead(current);
        ASSERT_EQ(ready, !model.readerPending);
        if (!ready) break;
        reading = true;
        ASSERT_FALSE(current.IsCanceled);
        const TBytes got = current.Sequence ? current.Sequence->ToArray() : TBytes();
        ASSERT_EQ(got.size(), model.unconsumed.size());
        ASSERT_TRUE(std::equal(got.begin(), got.end(), model.unconsumed.begin()));
        break;
      }
      case 8:
      case 9: {  // AdvanceTo
        if (!reading) {
          EXPECT_THROW(reader->AdvanceTo(TSequencePosition{}), InvalidOperationException);
          break;
        }
        const int64_t minExamined = model.examined - model.consumed;
        if (!current.Sequence) {
          reader->AdvanceTo(TSequencePosition{});
          reading = false;
          break;
        }
        // Bytes flushed after the read are not in this sequence.
        const int64_t len = current.Sequence->Length();
        if (minExamined > 0 && pick(0, 3) == 0) {
          // Examining less than before is refused and changes nothing.
          const TSequencePosition back = current.Sequence->GetPosition(minExamined - 1);
          EXPECT_THROW(reader->AdvanceTo(current.Sequence->Start(), back), InvalidOperationException);
        }
        if (pick(0, 4) == 0) {
          // Any position on one of the sequence's segments, the unflushed
          // part of the last one included: accepted exactly when it lies
          // between the consumed and the flushed end (bytes flushed since the
          // read count) and not before what was examined; refused with
          // nothing changed otherwise.
          std::vector<TBufferSegment*> segments;
          TSequencePosition walk = current.Sequence->Start();
          TMemoryView piece;
          for (TSequencePosition at = walk; current.Sequence->TryGet(walk, piece); at = walk) segments.push_back(at.Segment);
          TBufferSegment* seg = segments[static_cast<size_t>(pick(0, static_cast<int64_t>(segments.size()) - 1))];
          const int32_t hi = seg->Block().Size;
          const TSequencePosition p{seg, static_cast<int32_t>(pick(-2, std::min<int64_t>(hi, seg->End() + 40)))};
          const int64_t offset = p.StreamPosition() - current.Sequence->Start().StreamPosition();
          const bool inside = p.Index >= 0 && p.Index <= seg->End() && offset >= 0 &&
                              offset <= model.tail - model.consumed;
          if (!inside || offset < minExamined) {
            EXPECT_THROW(reader->AdvanceTo(p), InvalidOperationException);
          } else {
            reader->AdvanceTo(p);
            model.Advance(offset, offset);
            current = TReadResult();
            reading = false;
            break;
          }
        }
        const int64_t c = pick(0, 2) == 0 ? len : pick(0, len);
        const int64_t e = pick(0, 1) == 0 ? len : pick(std::max(c, minExamined), len);
        if (c > 0 && pick(0, 5) == 0) {
          // Examined before consumed is refused too.
          EXPECT_THROW(reader->AdvanceTo(current.Sequence->GetPosition(c), current.Sequence->GetPosition(c - 1)),
                       InvalidOperationException);
        }
        reader->AdvanceTo(current.Sequence->GetPosition(c), current.Sequence->GetPosition(e));
        model.Advance(c, e);
        current = TReadResult();
        reading = false;
        break;
      }
    }
    ASSERT_EQ(pipe.UnconsumedBytes(), model.Unexamined()) << "step " << step;
  }
  // Drain: the writer completes, the reader takes everything that is left.
  if (reading) {
    if (current.Sequence)
      reader->AdvanceTo(current.Sequence->Start(), current.Sequence->GetPosition(model.examined - model.consumed));
    else
      reader->AdvanceTo(TSequencePosition{});
    current = TReadResult();
  }
  model.Commit();
  writer->Complete();
  TReadResult last;
  ASSERT_TRUE(reader->TryRead(last));
  EXPECT_TRUE(last.IsCompleted);
  const TBytes rest = last.Sequence ? last.Sequence->ToArray() : TBytes();
  ASSERT_EQ(rest.size(), model.unconsumed.size());
  ASSERT_TRUE(std::equal(rest.begin(), rest.end(), model.unconsumed.begin()));
  reader->AdvanceTo(last.Sequence ? last.Sequence->End() : TSequencePosition{});
  last = TReadResult();
  reader->Complete();
  pipe.Reset();  // both sides completed: the pipe can be used again
  TReadResult none;
  EXPECT_FALSE(reader->TryRead(none));
}

TEST(PipeModel, RandomOperationsDeliverExactlyTheFlushedBytes) {
  for (uint32_t seed = 1; seed <= 200; ++seed) {
    try {
      RunModel(seed);
    } catch (const std::exception& e) {
      FAIL() << "seed " << seed << ": " << e.what();
    }
    if (testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace jvo
