/*
 * Carries out the reading half of the pipe: handing out flushed bytes, waiting for them, and
 * taking back the segments the reader has passed. A read first tries to finish at once under
 * FLock; otherwise it waits on FReaderEvent, with the state bits deciding when the wait is over.
 * Each result is closed by advancing, which may also wake a paused writer and give segments back
 * to the pool. Continuations and callbacks are taken out of their fields under the lock and run
 * after its release, so they can call into the pipe again.
 */
#include "tls/pipe.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <vector>

#include "foundation/utility_exceptions.h"
#include "tls/pipe_internal.h"

namespace jvo {

using pipe_detail::RunAll;
using pipe_detail::TWaitClock;

// Reading

bool TPipe::StartRead(TScCancellationToken* token, TReadResult& result) {
  if (FReaderState & psCompleted) throw InvalidOperationException(SReadingAfterCompleted);
  if (token != nullptr) token->ThrowIfCancellationRequested();
  TCriticalSectionLock lock(FLock);
  if (FReaderState & psCompleted) throw InvalidOperationException(SReadingAfterCompleted);
  if (ReadMustWait()) {
    // Remembered so that whichever path ends the wait, time-out or result, can withdraw the
    // registration made in Read.
    if (token != nullptr && token->CanBeCanceled()) FReaderToken = token;
    return false;
  }
  FillReadResult(result);
  return true;
}

TReadResult TPipe::WaitForRead(uint32_t timeoutMs) {
  // One clock spans all rounds of the loop, so stale wake-ups do not lengthen the wait: with a
  // limit of 500 ms and a stale signal after 200 ms, the next round waits 300 ms.
  const TWaitClock clock(timeoutMs);
  for (;;) {
    const TWaitResult r = FReaderEvent.WaitFor(clock.Remaining());
    TScCancellationToken* token = nullptr;
    {
      TCriticalSectionLock lock(FLock);
      // The state has the last word: if bytes arrive just as the wait runs out, the read still
      // succeeds.
      if (!ReadMustWait()) break;
      if (r == wrSignaled && clock.Remaining() > 0) {
        // Every change of the state signals under this lock, so a signal
        // seen while the read must still wait is stale.
        FReaderEvent.ResetEvent();
        continue;
      }
      token = FReaderToken;
      FReaderToken = nullptr;
    }
    // Timed out: the token no longer points at this read.
    if (token != nullptr) token->Unregister(TThreadMethod::Bind<&TPipeReader::CancelPendingRead>(FReader.get()));
    throw OperationCanceledException::CreateFmt(u"The reading timed out after %d milliseconds",
                                                static_cast<int64_t>(timeoutMs));
  }
  return GetReadResult();
}

// Ends a wait and also serves GetResult, whose caller may not have waited; hence the check that a
// result is due.
TReadResult TPipe::GetReadResult() {
  TReadResult result;
  TScCancellationToken* token;
  std::exception_ptr error;
  {
    TCriticalSectionLock lock(FLock);
    if (ReadMustWait()) throw InvalidOperationException(SGetResultBeforeCompleted);
    token = FReaderToken;
    FReaderToken = nullptr;
    try {
      FillReadResult(result);
    } catch (...) {
      error = std::current_exception();
    }
  }
  if (token != nullptr) token->Unregister(TThreadMethod::Bind<&TPipeReader::CancelPendingRead>(FReader.get()));
  if (error) std::rethrow_exception(error);
  if (token != nullptr && token->IsCancellationRequested()) {
    // The result is dropped; the reading operation it began ends with it.
    {
      TCriticalSectionLock lock(FLock);
      FOperationState.fetch_and(static_cast<TScPipeStateOperations>(~(poReading | poReadingTentative)));
    }
    token->ThrowIfCancellationRequested();
  }
  return result;
}

void TPipe::CancelRead() {
  TThreadMethod continuation;
  {
    TCriticalSectionLock lock(FLock);
    // psCanceled outweighs psPending in ReadMustWait, so a blocked read wakes although no bytes
    // came. With no read waiting, the bit stays set for the next one.
    FReaderState.fetch_or(psCanceled);
    FReaderEvent.SetEvent();
    continuation = FReaderContinuation;
    FReaderContinuation = TThreadMethod();
  }
  RunContinuation(continuation);
}

// Works in steps: check both positions, move the examined mark and perhaps resume the writer, move
// the read head past consumed segments, then close the reading operation. If neither position has
// a segment, only the operation is closed.
void TPipe::AdvanceReader(const TSequencePosition& consumedIn, const TSequencePosition& examinedIn) {
  TThreadMethod writerContinuation;
  std::vector<TBufferSegment*> returned;
  {
    TCriticalSectionLock lock(FLock);
    // Checked first: a refused advance changes nothing.
    if (!(FOperationState & (poReading | poReadingTentative)))
      throw InvalidOperationException(SNoReadingOperationToComplete);
    const TSequencePosition consumed = consumedIn;
    // What is consumed is examined too.
    const TSequencePosition examined = examinedIn.Segment == nullptr ? consumedIn : examinedIn;
    if (consumed.Segment != nullptr && !InReadableRange(consumed))
      throw InvalidOperationException(SAdvanceToInvalidCursor);
    if (examined.Segment != nullptr && !InReadableRange(examined))
      throw InvalidOperationException(SInvalidExaminedPosition);
    if (consumed.Segment != nullptr && examined.StreamPosition() < consumed.StreamPosition())
      throw InvalidOperationException(SInvalidExaminedOrConsumedPosition);

    const bool examinedAll = examined.Segment != nullptr &&
                             examined.StreamPosition() == FReadTail->RunningIndex() + FReadTailIndex;
    bool resumed = false;
    if (examined.Segment != nullptr && FLastExaminedIndex >= 0) {
      // With 100 examined so far, 50 bytes outstanding and a new mark of 130, count is 30 and 20
      // stay outstanding; a resume threshold of 25 would then wake a paused writer.
      const int64_t count = examined.StreamPosition() - FLastExaminedIndex;
      if (count < 0 || count > FUnconsumedBytes) throw InvalidOperationException(SInvalidExaminedPosition);
      FUnconsumedBytes -= count;
      FLastExaminedIndex = examined.StreamPosition();
      // A paused writer resumes below the resume threshold, and always once
      // nothing is left unexamined (a resume threshold of 0 or above the
      // pause threshold would otherwise keep it paused for good).
      if ((FWriterState & psPending) &&
          (FUnconsumedBytes < FResumeWriterThreshold || FUnconsumedBytes == 0)) {
        FWriterState.fetch_and(static_cast<TScPipeStates>(~psPending));
        FWriterEvent.SetEvent();
        resumed = true;
      }
    }

    if (consumed.Segment != nullptr) {
      TBufferSegment* returnStart = FReadHead;
      TBufferSegment* returnEnd = consumed.Segment;
      auto moveToNext = [&] {
        TBufferSegment* next = returnEnd->Next();
        if (FReadTail == returnEnd) {
          FReadTail = next;
          FReadTailIndex = 0;
        }
        FReadHead = next;
        FReadHeadIndex = 0;
        returnEnd = next;
      };
      // A fully consumed segment can go unless the writer still needs it: unflushed bytes in it,
      // or memory handed out from it, keep it in the chain.
      if (consumed.Index == consumed.Segment->End()) {
        if (consumed.Segment != FWriteHead) {
          moveToNext();
        } else if (FWriteHeadBytes > 0) {
          FReadHead = consumed.Segment;
          FReadHeadIndex = consumed.Index;
        } else if (!(FOperationState & poWriting)) {
          FWriteHead = nullptr;
          FWriteMemory = TMemoryView{};
          moveToNext();
        } else {
          // The writer still holds memory in this segment: keep it and count
          // positions from its start again.
          FLastExaminedIndex = FReadTailIndex;
          // Consuming to the end here means everything flushed was examined, so the mark equals
          // the tail index: with a running index of 4096 and a tail index of 100, position 4196
          // becomes 100.
          consumed.Segment->SetRunningIndex(0);
          FReadHead = consumed.Segment;
          FReadHeadIndex = consumed.Index;
        }
      } else {
        FReadHead = consumed.Segment;
        FReadHeadIndex = consumed.Index;
      }
      for (TBufferSegment* s = returnStart; s != nullptr && s != returnEnd; s = s->Next()) returned.push_back(s);
    }

    // The next read has to wait only if nothing flushed is left unexamined. A reader holding half
    // a message consumes nothing, examines to the end, and so sleeps until more arrives instead of
    // getting the same half again.
    if (examinedAll && !(FWriterState & psCompleted)) {
      FReaderState.fetch_or(psPending);
      FReaderEvent.ResetEvent();
    }
    FOperationState.fetch_and(static_cast<TScPipeStateOperations>(~(poReading | poReadingTentative)));
    if (resumed) {
      writerContinuation = FWriterContinuation;
      FWriterContinuation = TThreadMethod();
    }
  }
  // The passed segments are no longer reachable from the pipe; their blocks
  // are wiped and returned without holding the lock.
  if (!returned.empty()) {
    for (TBufferSegment* s : returned) s->Reset();
    TCriticalSectionLock lock(FLock);
    for (TBufferSegment* s : returned) {
      // The pool stops growing at 256 segments: with 255 inside one more is pushed, with 256 it is
      // deleted.
      if (FSegmentPool.Count() > 255)
        delete s;
      else
        FSegmentPool.Push(s);
    }
  }
  RunContinuation(writerContinuation);
}

void TPipe::ReaderCompleted(std::unique_ptr<Exception> error) {
  TPipeCompletionEvent callback;
  std::unique_ptr<Exception> callbackError;
  TThreadMethod continuation;
  {
    TCriticalSectionLock lock(FLock);
    if (FReaderState & psCompleted) return;
    FOperationState.fetch_and(static_cast<TScPipeStateOperations>(~(poReading | poReadingTentative)));
    FReaderException = std::move(error);
    FReaderState.fetch_or(psCompleted);
    // Lifts the pause, as nobody will examine bytes any more and a blocked flush would otherwise
    // wait for good.
    FWriterState.fetch_and(static_cast<TScPipeStates>(~psPending));
    FWriterEvent.SetEvent();
    if (FWriterState & psCompleted) ReleaseSegments();
    if (FReaderCompletedCallback) {
      callback = FReaderCompletedCallback;
      FReaderCompletedCallback = TPipeCompletionEvent();
      callbackError = std::move(FReaderException);
    }
    continuation = FWriterContinuation;
    FWriterContinuation = TThreadMethod();
  }
  // The callback runs before the flush continuation, and a failure in the first does not keep the
  // second from running.
  std::vector<std::function<void()>> calls;
  if (callback) calls.emplace_back([&] { RunCompletion(callback, callbackError.get()); });
  if (continuation) calls.emplace_back([&] { RunContinuation(continuation); });
  RunAll(calls);
}

// TPipeReader

bool TPipeReader::TryRead(TReadResult& result) {
  result = TReadResult();
  return FPipe->StartRead(nullptr, result);
}

TReadResult TPipeReader::Read(uint32_t timeoutMs, TScCancellationToken* token) {
  TReadResult result;
  if (FPipe->StartRead(token, result)) return result;
  if (token != nullptr && token->CanBeCanceled())
    token->Register(TThreadMethod::Bind<&TPipeReader::CancelPendingRead>(this));
  return FPipe->WaitForRead(timeoutMs);
}

TReadResult TPipeReader::GetResult() { return FPipe->GetReadResult(); }

// Bytes after consumed count as not examined, so with 10 flushed and 4 consumed the next read
// returns the other 6 without waiting.
void TPipeReader::AdvanceTo(const TSequencePosition& consumed) { FPipe->AdvanceReader(consumed, consumed); }

void TPipeReader::AdvanceTo(const TSequencePosition& consumed, const TSequencePosition& examined) {
  FPipe->AdvanceReader(consumed, examined);
}

void TPipeReader::CancelPendingRead() { FPipe->CancelRead(); }

void TPipeReader::Complete(std::unique_ptr<Exception> error) { FPipe->ReaderCompleted(std::move(error)); }

// The test and the store share one lock, so a flush in between cannot be missed. There is one
// slot: a later method replaces a waiting one.
void TPipeReader::RegisterReadContinuation(const TThreadMethod& method) {
  {
    TCriticalSectionLock lock(FPipe->FLock);
    if (FPipe->ReadMustWait()) {
      FPipe->FReaderContinuation = method;
      return;
    }
  }
  FPipe->RunContinuation(method);
}

void TPipeReader::OnWriterCompleted(const TPipeCompletionEvent& callback) {
  if (!callback) throw ArgumentException(u"Event");
  {
    TCriticalSectionLock lock(FPipe->FLock);
    if (!(FPipe->FWriterState & psCompleted)) {
      FPipe->FWriterCompletedCallback = callback;
      return;
    }
  }
  FPipe->RunCompletion(callback, nullptr);
}

}  // namespace jvo
