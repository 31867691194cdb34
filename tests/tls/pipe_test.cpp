/*
 * Exercises both ends of a byte pipe on a single thread. The writer asks for memory, advances over
 * what it filled and flushes; the reader takes the flushed bytes as a sequence and closes the read
 * with AdvanceTo. AdvanceTo names a consumed and an examined position, and the examined one
 * decides whether a paused writer may go on. With no second thread to end a wait, the tests use
 * short time limits or arrange the data, cancellation or completion beforehand.
 */
#include "tls/pipe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "foundation/utility_exceptions.h"

namespace jvo {
namespace {

// Writes n bytes (value i % 256) through GetMemory/Advance, without flushing.
void Put(TPipeWriter* w, int64_t n, uint8_t base = 0) {
  while (n > 0) {
    // GetMemory may hand out less than n bytes, so the loop goes on piece by piece. The values
    // restart at base with each piece, so they do not follow the position in the whole write.
    const TMemoryView m = w->GetMemory(0);
    const int32_t k = static_cast<int32_t>(std::min<int64_t>(n, m.Count));
    for (int32_t i = 0; i < k; ++i) m.Ptr()[i] = static_cast<uint8_t>(base + i);
    w->Advance(k);
    n -= k;
  }
}

template <class E, class F>
String Message(F f) {
  // Exceptions of another type pass through and fail the test. The text returned when nothing is
  // thrown matches no expected message, so a missing exception shows up as a mismatch.
  try {
    f();
  } catch (const E& e) {
    return e.Message();
  }
  return u"<no exception>";
}

// WriterPaused: a flush with nothing new times out at once only when paused.
bool WriterPaused(TPipeWriter* w) {
  try {
    // This is a real flush: bytes advanced earlier are committed by it, even when it times out.
    w->Flush(0);
    return false;
  } catch (const OperationCanceledException&) {
    return true;
  }
}

// Examines (without consuming) until only `left` bytes stay unexamined.
void ExamineLeaving(TPipe& pipe, int64_t left) {
  TReadResult r;
  ASSERT_TRUE(pipe.Reader()->TryRead(r));
  const int64_t len = r.Sequence->Length();
  // Consumed stays at the start, so the bytes remain readable and a later call measures from the
  // same origin. With 100 bytes and left = 49 the examined position is 51.
  pipe.Reader()->AdvanceTo(r.Sequence->Start(), r.Sequence->GetPosition(len - left));
}

TEST(Pipe, ReadCycleOfANewPipe) {
  TPipe pipe;
  TReadResult r;
  EXPECT_FALSE(pipe.Reader()->TryRead(r));
  Put(pipe.Writer(), 10);
  EXPECT_FALSE(pipe.Reader()->TryRead(r));  // not flushed yet
  pipe.Writer()->Flush();
  ASSERT_TRUE(pipe.Reader()->TryRead(r));
  ASSERT_TRUE(r.Sequence);
  EXPECT_EQ(r.Sequence->ToArray(), (TBytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_FALSE(r.IsCompleted);
  pipe.Reader()->AdvanceTo(r.Sequence->End());
  EXPECT_FALSE(pipe.Reader()->TryRead(r));
}

TEST(Pipe, GetMemoryRoundsUpAndChecksItsArguments) {
  TPipe pipe;
  // The hint is a lower bound: 20000 gives 32768 bytes, and Advance accepts up to that Count, so
  // 32769 is one too many. The refused calls leave the memory in place, and Advance(5) below still
  // works.
  EXPECT_EQ(pipe.Writer()->GetMemory(20000).Count, 32768);
  EXPECT_EQ(Message<ArgumentException>([&] { pipe.Writer()->GetMemory(-1); }), u"SizeHint");
  EXPECT_EQ(Message<ArgumentException>([&] { pipe.Writer()->Advance(32769); }), u"Count");
  EXPECT_EQ(Message<ArgumentException>([&] { pipe.Writer()->Advance(-1); }), u"Count");
  pipe.Writer()->Advance(5);
  pipe.Writer()->Flush();
  // After a flush the memory has to be asked for again before advancing.
  EXPECT_EQ(Message<ArgumentException>([&] { pipe.Writer()->Advance(1); }), u"Count");
  struct Bad {
    TPipeOptions options;
    const char16_t* field;
  };
  // Each row spoils one option. A threshold of -1 is valid and asks for the default, so -2 stands
  // for the refused values there, while the segment size already refuses -1.
  const Bad bad[] = {{{-1, 0, 0}, u"MinimumSegmentSize"},
                     {{4096, -2, 0}, u"PauseWriterThreshold"},
                     {{4096, 0, -2}, u"ResumeWriterThreshold"}};
  for (const Bad& b : bad) EXPECT_EQ(Message<ArgumentException>([&] { TPipe p(b.options); }), b.field);
  TPipe defaults(TPipeOptions{4096, -1, -1});
  EXPECT_EQ(defaults.PauseWriterThreshold(), 65536 * 4);
  EXPECT_EQ(defaults.ResumeWriterThreshold(), 65536);
}

TEST(Pipe, PauseAndResumeThresholds) {
  struct Case {
    int32_t segment;
    int64_t pause, resume;
    int64_t flushed;        // bytes flushed in one go
    bool paused;            // the writer pauses
    int64_t stillPaused;    // leaving this many unexamined keeps it paused (-1: skip)
    int64_t resumes;        // leaving this many resumes it
  };
  // The two limits compare differently: a writer pauses once the unexamined bytes reach the pause
  // threshold, and resumes when they fall below the resume threshold. With 100 and 50, flushing 99
  // passes and 100 pauses; leaving 50 keeps the pause and 49 ends it. No count can fall below 0,
  // so a resume threshold of 0 is met at 0 itself.
  const Case cases[] = {
      {4096, -1, -1, 262144, true, 65536, 65535},  // the defaults: 64 and 16 segments
      {4096, 0, 0, 1 << 20, false, -1, 0},         // pausing switched off
      {4096, 100, 50, 99, false, -1, 0},           // below the threshold
      {4096, 100, 50, 100, true, 50, 49},
      {4096, 100, 0, 100, true, 1, 0},             // resume 0: resumes once everything is examined
      {4096, 100, 500, 150, true, -1, 99},         // resume above pause: below it resumes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.pause << "/" << c.resume << " flushed " << c.flushed);
    TPipe pipe(TPipeOptions{c.segment, c.pause, c.resume});
    Put(pipe.Writer(), c.flushed);
    if (c.paused) {
      // The flush that times out has still committed its bytes, so the flush in WriterPaused adds
      // nothing and reports the state alone.
      EXPECT_EQ(Message<OperationCanceledException>([&] { pipe.Writer()->Flush(10); }),
                u"The writing timed out after 10 milliseconds");
    } else {
      EXPECT_NO_THROW(pipe.Writer()->Flush(0));
    }
    EXPECT_EQ(WriterPaused(pipe.Writer()), c.paused);
    // The larger remainder comes first because the examined position cannot go back: for 100 bytes
    // it moves to 50, then to 51.
    if (c.stillPaused >= 0) {
      ExamineLeaving(pipe, c.stillPaused);
      EXPECT_TRUE(WriterPaused(pipe.Writer()));
    }
    ExamineLeaving(pipe, c.resumes);
    EXPECT_FALSE(WriterPaused(pipe.Writer()));
    // Nothing was consumed, yet the count has dropped to what is left unexamined: UnconsumedBytes
    // follows the examined position.
    EXPECT_EQ(pipe.UnconsumedBytes(), c.resumes);
  }
}

TEST(Pipe, TimeOutsEndTheWaitWithTheTimeOutText) {
  struct Case {
    bool read;
    uint32_t timeout;
    const char16_t* text;
  };
  const Case cases[] = {{true, 0, u"The reading timed out after 0 milliseconds"},
                        {true, 30, u"The reading timed out after 30 milliseconds"},
                        {false, 0, u"The writing timed out after 0 milliseconds"},
                        {false, 30, u"The writing timed out after 30 milliseconds"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.read << " " << c.timeout);
    auto pipe = std::make_unique<TPipe>(TPipeOptions{4096, 10, 5});
    TScCancellationToken token;
    // A read waits simply because the pipe is empty. A flush waits only when paused, and 10 bytes
    // just reach the pause threshold of 10.
    if (!c.read) Put(pipe->Writer(), 10);
    const auto start = std::chrono::steady_clock::now();
    const String text = Message<OperationCanceledException>([&] {
      if (c.read)
        pipe->Reader()->Read(c.timeout, &token);
      else
        pipe->Writer()->Flush(c.timeout, &token);
    });
    EXPECT_EQ(text, c.text);
    // Only a lower bound is checked, since a busy machine may wake the thread late.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(c.timeout));
    // The pipe still works afterwards.
    if (c.read) {
      Put(pipe->Writer(), 3);
      pipe->Writer()->Flush();
      EXPECT_EQ(pipe->Reader()->Read(0).Sequence->Length(), 3);
    } else {
      ExamineLeaving(*pipe, 0);
      EXPECT_FALSE(WriterPaused(pipe->Writer()));
    }
    // The timed-out wait took its registration back: cancelling the token
    // after the pipe is gone touches nothing.
    pipe.reset();
    token.Cancel();
  }
}

TEST(Pipe, CancellationTable) {
  struct Case {
    const char* name;
    void (*run)(TPipe&, TScCancellationToken&);
  };
  const Case cases[] = {
      {"token cancelled before a read",
       [](TPipe& p, TScCancellationToken& t) {
         t.Cancel();
         // With an infinite time limit the cancellation alone can end this call, so a lost one
         // would show as a hanging test.
         EXPECT_EQ(Message<OperationCanceledException>([&] { p.Reader()->Read(INFINITE, &t); }),
                   u"Operation canceled");
         TReadResult r;
         EXPECT_FALSE(p.Reader()->TryRead(r));  // nothing changed
       }},
      {"CancelPendingRead before a read",
       [](TPipe& p, TScCancellationToken&) {
         p.Reader()->CancelPendingRead();
         TReadResult r = p.Reader()->Read(INFINITE);
         EXPECT_TRUE(r.IsCanceled);
         EXPECT_FALSE(r.Sequence);
         p.Reader()->AdvanceTo(TSequencePosition{});
         EXPECT_FALSE(p.Reader()->TryRead(r));  // the cancellation was used up
         EXPECT_THROW(p.Reader()->Read(20), OperationCanceledException);  // and a read waits again
       }},
      {"CancelPendingRead with unread bytes",
       [](TPipe& p, TScCancellationToken&) {
         Put(p.Writer(), 7);
         p.Writer()->Flush();
         p.Reader()->CancelPendingRead();
         TReadResult r = p.Reader()->Read(INFINITE);
         EXPECT_TRUE(r.IsCanceled);
         EXPECT_EQ(r.Sequence->Length(), 7);
         // A cancelled result does not block the next read.
         TReadResult again;
         ASSERT_TRUE(p.Reader()->TryRead(again));
         EXPECT_FALSE(again.IsCanceled);
         p.Reader()->AdvanceTo(again.Sequence->End());
       }},
      {"CancelPendingFlush of a paused writer",
       [](TPipe& p, TScCancellationToken&) {
         Put(p.Writer(), 20);
         EXPECT_THROW(p.Writer()->Flush(0), OperationCanceledException);
         // No flush is waiting now, so the request is kept for the next one, which returns with
         // IsCanceled set instead of waiting or throwing.
         p.Writer()->CancelPendingFlush();
         EXPECT_TRUE(p.Writer()->Flush(INFINITE).IsCanceled);
         EXPECT_TRUE(WriterPaused(p.Writer()));  // still paused
       }},
      {"token cancelled before a flush commits first",
       [](TPipe& p, TScCancellationToken& t) {
         // The flush below throws, yet the 4 bytes reach the reader: a caller that catches the
         // exception must not write them again.
         Put(p.Writer(), 4);
         t.Cancel();
         EXPECT_THROW(p.Writer()->Flush(INFINITE, &t), OperationCanceledException);
         TReadResult r;
         ASSERT_TRUE(p.Reader()->TryRead(r));
         EXPECT_EQ(r.Sequence->Length(), 4);
         p.Reader()->AdvanceTo(r.Sequence->End());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TPipe pipe(TPipeOptions{4096, 10, 5});
    TScCancellationToken token;
    c.run(pipe, token);
  }
}

TEST(Pipe, ReadingOperationsMustPairUp) {
  TPipe pipe;
  EXPECT_EQ(Message<InvalidOperationException>([&] { pipe.Reader()->GetResult(); }), SGetResultBeforeCompleted);
  EXPECT_EQ(Message<InvalidOperationException>([&] { pipe.Reader()->AdvanceTo(TSequencePosition{}); }),
            SNoReadingOperationToComplete);
  Put(pipe.Writer(), 5);
  pipe.Writer()->Flush();
  TReadResult first = pipe.Reader()->GetResult();
  EXPECT_EQ(Message<InvalidOperationException>([&] { pipe.Reader()->GetResult(); }), SReadingIsInProgress);
  // As the examined position also stays at the start, the 5 bytes still count as new, and the next
  // GetResult succeeds without another flush.
  pipe.Reader()->AdvanceTo(first.Sequence->Start());  // consumed nothing, examined nothing
  TReadResult second = pipe.Reader()->GetResult();
  EXPECT_EQ(second.Sequence->Length(), 5);
  pipe.Reader()->AdvanceTo(second.Sequence->End());
}

TEST(Pipe, AdvanceToRefusesPositionsOutsideTheUnreadBytes) {
  TPipe pipe(TPipeOptions{4096, 0, 0});
  // This fills a segment of 4096 bytes exactly, so the next 10 bytes lie in a second one, at
  // indexes 0 to 9. The zero thresholds keep the flush of 4106 bytes from pausing.
  Put(pipe.Writer(), 4096);
  Put(pipe.Writer(), 10, 100);
  pipe.Writer()->Flush();
  TReadResult r;
  ASSERT_TRUE(pipe.Reader()->TryRead(r));
  // Position 100 falls behind the 200 bytes consumed below and serves as the outdated position in
  // the table.
  const TSequencePosition early = r.Sequence->GetPosition(100);
  TBufferSegment* tailSegment = r.Sequence->End().Segment;
  pipe.Reader()->AdvanceTo(r.Sequence->GetPosition(200));
  // The tail segment now holds 15 bytes, of which 10 are flushed. Indexes 12 and 15 therefore lie
  // inside or at the end of the written bytes, yet beyond what the reader may name.
  Put(pipe.Writer(), 5);  // advanced, not flushed
  ASSERT_TRUE(pipe.Reader()->TryRead(r));
  struct Case {
    const char* name;
    TSequencePosition consumed, examined;
    const char16_t* error;
  };
  const Case cases[] = {
      {"already consumed", early, early, SAdvanceToInvalidCursor},
      {"beyond the flushed bytes", {tailSegment, 12}, {tailSegment, 12}, SAdvanceToInvalidCursor},
      {"negative index", {tailSegment, -1}, {tailSegment, -1}, SAdvanceToInvalidCursor},
      {"examined beyond the flushed bytes", r.Sequence->Start(), {tailSegment, 15}, SInvalidExaminedPosition},
      {"examined before consumed", r.Sequence->GetPosition(10), r.Sequence->GetPosition(9),
       SInvalidExaminedOrConsumedPosition},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A refused AdvanceTo does not close the read, which lets the rows share one TryRead.
    EXPECT_EQ(Message<InvalidOperationException>([&] { pipe.Reader()->AdvanceTo(c.consumed, c.examined); }),
              c.error);
  }
  // Nothing changed: the read is still open over the same bytes.
  EXPECT_EQ(pipe.UnconsumedBytes(), 4106 - 200);
  pipe.Reader()->AdvanceTo(r.Sequence->GetPosition(10), r.Sequence->GetPosition(20));
  ASSERT_TRUE(pipe.Reader()->TryRead(r));
  // The sequence now begins at the former offset 10, so position 9 is the former 19, one byte
  // before the 20 already examined. The examined position may not go back, even when nothing is
  // consumed.
  EXPECT_EQ(Message<InvalidOperationException>(
                [&] { pipe.Reader()->AdvanceTo(r.Sequence->Start(), r.Sequence->GetPosition(9)); }),
            SInvalidExaminedPosition);
  pipe.Reader()->AdvanceTo(r.Sequence->End());
  EXPECT_GE(pipe.SpareSegments(), 1);  // the passed segment is kept for reuse
}

TEST(Pipe, CompletionHandsExceptionsToTheOtherSide) {
  {
    TPipe pipe;
    Put(pipe.Writer(), 3);
    pipe.Writer()->Complete(std::make_unique<InvalidDataException>(u"broken"));
    // The read that raises leaves no read open, so the next one can follow without an AdvanceTo
    // and still gets the bytes.
    EXPECT_EQ(Message<InvalidDataException>([&] { pipe.Reader()->Read(0); }), u"broken");
    TReadResult r = pipe.Reader()->Read(0);  // raised once only
    EXPECT_TRUE(r.IsCompleted);
    EXPECT_EQ(r.Sequence->Length(), 3);  // committed by the completion
    pipe.Reader()->AdvanceTo(r.Sequence->End());
    EXPECT_TRUE(pipe.Reader()->Read(0).IsCompleted);  // a completed writer never makes the reader wait
    EXPECT_EQ(Message<InvalidOperationException>([&] { pipe.Writer()->GetMemory(1); }), SWritingAfterCompleted);
    EXPECT_EQ(Message<InvalidOperationException>([&] { pipe.Writer()->Advance(0); }), SWritingAfterCompleted);
    EXPECT_EQ(Message<InvalidOperationException>([&] { pipe.Reset(); }), SReaderAndWriterHasToBeCompleted);
  }
  {
    TPipe pipe;
    String seen;
    auto onDone = [&](Exception* e) { seen = e ? e->Message() : u"<none>"; };
    pipe.Reader()->OnWriterCompleted(TPipeCompletionEvent::FromCallable(&onDone));
    EXPECT_EQ(Message<ArgumentException>([&] { pipe.Reader()->OnWriterCompleted(TPipeCompletionEvent()); }),
              u"Event");
    pipe.Writer()->Complete(std::make_unique<InvalidDataException>(u"gone"));
    EXPECT_EQ(seen, u"gone");
    EXPECT_TRUE(pipe.Reader()->Read(0).IsCompleted);  // the callback took the exception
    pipe.Reader()->OnWriterCompleted(TPipeCompletionEvent::FromCallable(&onDone));
    EXPECT_EQ(seen, u"<none>");  // already completed: runs at once
  }
  {
    TPipe pipe;
    pipe.Reader()->Complete(std::make_unique<InvalidOperationException>(u"reader quit"));
    Put(pipe.Writer(), 2);
    EXPECT_EQ(Message<InvalidOperationException>([&] { pipe.Writer()->Flush(); }), u"reader quit");
    EXPECT_TRUE(pipe.Writer()->Flush().IsCompleted);
    TReadResult r;
    EXPECT_EQ(Message<InvalidOperationException>([&] { pipe.Reader()->TryRead(r); }), SReadingAfterCompleted);
    pipe.Writer()->Complete();
    // With both sides complete, Reset opens the pipe for new use. The 2 bytes written before are
    // gone, as the length of 1 below shows.
    pipe.Reset();
    Put(pipe.Writer(), 1);
    pipe.Writer()->Flush();
    ASSERT_TRUE(pipe.Reader()->TryRead(r));
    EXPECT_EQ(r.Sequence->Length(), 1);
    pipe.Reader()->AdvanceTo(r.Sequence->End());
  }
}

TEST(Pipe, ContinuationsRunWhenTheirSideCanProceed) {
  TPipe pipe(TPipeOptions{4096, 10, 5});
  int readRuns = 0, flushRuns = 0;
  auto onRead = [&] { ++readRuns; };
  auto onFlush = [&] { ++flushRuns; };
  pipe.Reader()->RegisterReadContinuation(TThreadMethod::FromCallable(&onRead));
  EXPECT_EQ(readRuns, 0);  // a read would wait: stored
  pipe.Writer()->Flush();
  EXPECT_EQ(readRuns, 0);  // nothing committed: not woken
  // 12 bytes pass the pause threshold of 10, so the flush below does two things: it commits, which
  // runs the stored read continuation, and then times out as a paused writer.
  Put(pipe.Writer(), 12);
  EXPECT_THROW(pipe.Writer()->Flush(0), OperationCanceledException);
  EXPECT_EQ(readRuns, 1);
  pipe.Reader()->RegisterReadContinuation(TThreadMethod::FromCallable(&onRead));
  EXPECT_EQ(readRuns, 2);  // a read can proceed: runs at once
  pipe.Writer()->RegisterFlushContinuation(TThreadMethod::FromCallable(&onFlush));
  EXPECT_EQ(flushRuns, 0);  // paused: stored
  // 4 unexamined bytes are below the resume threshold of 5, so the stored flush continuation has
  // run by the time AdvanceTo returns.
  ExamineLeaving(pipe, 4);
  EXPECT_EQ(flushRuns, 1);
}

TEST(Pipe, WriteCopiesAcrossSegmentsAndTheStreamAdapterDoesNotFlush) {
  TPipe pipe(TPipeOptions{100, 0, 0});
  TBytes data(1000);
  // 7 shares no factor with 256, so the values pass through 256 different bytes before they
  // repeat, and pieces shifted by less than that show up.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  // Write commits by itself: the reader gets the bytes without a Flush, unlike with the stream
  // adapter further down.
  pipe.Writer()->Write(TMemoryView{data.data(), 0, 1000});
  TReadResult r;
  ASSERT_TRUE(pipe.Reader()->TryRead(r));
  EXPECT_EQ(r.Sequence->ToArray(), data);
  TSequenceReadStream in(r.Sequence.get());
  TBytes back(1000);
  // back has room for 1000 bytes while 2000 are asked for, so the stream must stop at the end of
  // the sequence. It reads from the open read's sequence, hence its use before AdvanceTo.
  EXPECT_EQ(in.Read(back.data(), 2000), 1000);
  EXPECT_EQ(back, data);
  pipe.Reader()->AdvanceTo(r.Sequence->End());
  EXPECT_EQ(Message<ArgumentException>([&] { pipe.Writer()->Write(TMemoryView{nullptr, 0, 3}); }), u"Memory");

  TPipeWriterStream out(pipe.Writer());
  EXPECT_EQ(out.Write(data.data(), 1000), 1000);
  EXPECT_FALSE(pipe.Reader()->TryRead(r));  // not flushed
  pipe.Writer()->Flush();
  ASSERT_TRUE(pipe.Reader()->TryRead(r));
  EXPECT_EQ(r.Sequence->ToArray(), data);
  pipe.Reader()->AdvanceTo(r.Sequence->End());
  EXPECT_THROW(out.Read(back.data(), 1), Exception);
  EXPECT_EQ(out.GetSize(), 0);
  EXPECT_EQ(Message<ArgumentException>([] { TPipeWriterStream s(nullptr); }), u"PipeWriter");
}

TEST(Pipe, DuplexPairCrossesTheTwoPipes) {
  std::unique_ptr<TDuplexPipe> a, b;
  TDuplexPipe::CreatePair(TPipeOptions(), a, b);
  uint8_t hello[] = {'h', 'i'};
  a->Writer()->Write(TMemoryView{hello, 0, 2});
  TReadResult r;
  EXPECT_FALSE(a->Reader()->TryRead(r));
  ASSERT_TRUE(b->Reader()->TryRead(r));
  EXPECT_EQ(r.Sequence->ToArray(), (TBytes{'h', 'i'}));
  b->Reader()->AdvanceTo(r.Sequence->End());
  // Offset 1 and count 1 select the 'i' alone, so this also checks that Write respects the view's
  // offset.
  b->Writer()->Write(TMemoryView{hello, 1, 1});
  ASSERT_TRUE(a->Reader()->TryRead(r));
  EXPECT_EQ(r.Sequence->ToArray(), (TBytes{'i'}));
  a->Reader()->AdvanceTo(r.Sequence->End());
}

}  // namespace
}  // namespace jvo
