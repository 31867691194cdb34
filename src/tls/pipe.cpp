/*
 * Passes bytes from a writer to a reader through a linked chain of memory segments, holding the
 * writer back when too much is unread. AllocateWriteHead provides room at the write head; bytes
 * written there stay unflushed until Commit moves the read tail over them and signals the reader.
 * FillReadResult then exposes the range from read head to read tail, and FillFlushResult reports
 * the reader's side to the writer. Each side has a state word and an event that must change
 * together. The helpers that change the chain take no lock themselves, so their calls must be
 * serialised.
 */
#include "tls/pipe.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <vector>

#include "foundation/utility_exceptions.h"
#include "tls/memory_pool.h"

namespace jvo {

const char16_t* const SReaderAndWriterHasToBeCompleted =
    u"Both reader and writer has to be completed to be able to reset the pipe";
const char16_t* const SWritingAfterCompleted = u"Writing is not allowed after writer was completed";
const char16_t* const SReadingAfterCompleted = u"Reading is not allowed after reader was completed";
const char16_t* const SGetResultBeforeCompleted = u"Can not GetResult unless awaiter is completed";
const char16_t* const SReadingIsInProgress = u"Reading is already in progress";
const char16_t* const SInvalidExaminedOrConsumedPosition =
    u"The examined position must be greater than or equal to the consumed position";
const char16_t* const SInvalidExaminedPosition =
    u"The examined position cannot be less than the previously examined position";
const char16_t* const SAdvanceToInvalidCursor = u"The PipeReader has already advanced past the provided position";
const char16_t* const SNoReadingOperationToComplete = u"No reading operation to complete";

// TPipe

TPipe::TPipe(const TPipeOptions& options) {
  if (options.MinimumSegmentSize < 0) throw ArgumentException(u"MinimumSegmentSize");
  if (options.PauseWriterThreshold < -1) throw ArgumentException(u"PauseWriterThreshold");
  if (options.ResumeWriterThreshold < -1) throw ArgumentException(u"ResumeWriterThreshold");
  FMinimumSegmentSize = options.MinimumSegmentSize;
  // With -1 the thresholds follow the segment size: a minimum of 4096 gives a pause at 262144
  // bytes and a resume at 65536. The LL factor makes the multiplication 64 bits wide. A pause
  // threshold of 0 turns pausing off, since Commit tests for a value above 0.
  FPauseWriterThreshold =
      options.PauseWriterThreshold == -1 ? 64LL * options.MinimumSegmentSize : options.PauseWriterThreshold;
  FResumeWriterThreshold =
      options.ResumeWriterThreshold == -1 ? 16LL * options.MinimumSegmentSize : options.ResumeWriterThreshold;
  FReader = std::make_unique<TPipeReader>(this);
  FWriter = std::make_unique<TPipeWriter>(this);
}

TPipe::~TPipe() {
  TScCancellationToken* readerToken;
  TScCancellationToken* writerToken;
  {
    TCriticalSectionLock lock(FLock);
    ReleaseSegments();
    readerToken = FReaderToken;
    writerToken = FWriterToken;
    FReaderToken = FWriterToken = nullptr;
  }
  // The tokens were copied and cleared under the lock, and are unregistered once it is released.
  // This has to happen while FReader and FWriter still exist, because the bound methods point at
  // them.
  if (readerToken) readerToken->Unregister(TThreadMethod::Bind<&TPipeReader::CancelPendingRead>(FReader.get()));
  if (writerToken) writerToken->Unregister(TThreadMethod::Bind<&TPipeWriter::CancelPendingFlush>(FWriter.get()));
  FReaderEvent.SetEvent();
  FWriterEvent.SetEvent();
}

void TPipe::Reset() {
  TCriticalSectionLock lock(FLock);
  // FDisposed is set by ReleaseSegments, which also nulls the segment pointers; that is why they
  // are not cleared below. Spare segments in FSegmentPool survive a reset.
  if (!FDisposed) throw InvalidOperationException(SReaderAndWriterHasToBeCompleted);
  FDisposed = false;
  FReaderException.reset();
  FWriterException.reset();
  FReaderToken = FWriterToken = nullptr;
  FReaderContinuation = FWriterContinuation = TThreadMethod();
  FReaderCompletedCallback = FWriterCompletedCallback = TPipeCompletionEvent();
  // A fresh pipe has nothing to read but room to write, so the reader starts pending with its
  // event reset while the writer starts with its event signalled.
  FReaderState = psPending;
  FReaderEvent.ResetEvent();
  FWriterState = 0;
  FWriterEvent.SetEvent();
  FOperationState = 0;
  FUnconsumedBytes = FUnflushedBytes = 0;
  FReadHeadIndex = FReadTailIndex = FWriteHeadBytes = 0;
  FLastExaminedIndex = -1;
  FWriteMemory = TMemoryView{};
}

int64_t TPipe::UnconsumedBytes() {
  TCriticalSectionLock lock(FLock);
  // Counts flushed bytes; those written but not yet committed are in FUnflushedBytes.
  return FUnconsumedBytes;
}

int32_t TPipe::SpareSegments() {
  TCriticalSectionLock lock(FLock);
  return FSegmentPool.Count();
}

TBufferSegment* TPipe::CreateSegment(int32_t sizeHint) {
  TMemoryPool* pool = GlobalMemoryPool();
  // Tested before a spare is popped, so a missing pool does not cost a segment.
  if (pool == nullptr) throw InvalidOperationException(u"Internal Error");
  std::unique_ptr<TBufferSegment> segment;
  TBufferSegment* spare;
  // The unique_ptr owns the segment until release, so it is deleted if Rent throws. After that the
  // caller must link the raw pointer into the chain, where ReleaseSegments finds it.
  if (FSegmentPool.Pop(spare))
    segment.reset(spare);
  else
    segment = std::make_unique<TBufferSegment>();
  segment->SetMemory(pool->Rent(std::max(sizeHint, FMinimumSegmentSize)));
  FWriteMemory = segment->AvailableMemory();
  return segment.release();
}

void TPipe::AppendSegment(int32_t sizeHint) {
  // The bytes advanced in the old head become part of its end now; they are
  // still unflushed and stay invisible until the read tail passes them.
  if (FWriteHeadBytes > 0) {
    FWriteHead->SetEnd(FWriteHead->End() + FWriteHeadBytes);
    // Zeroed so that Commit does not add these bytes again: 100 bytes advanced in a head with End
    // 0 make its End 100 here, and Commit later adds just what was written to the new head.
    // FUnflushedBytes still includes the 100.
    FWriteHeadBytes = 0;
  }
  TBufferSegment* segment = CreateSegment(sizeHint);
  FWriteHead->SetNext(segment);
  FWriteHead = segment;
}

void TPipe::AllocateWriteHead(int32_t sizeHint) {
  FOperationState.fetch_or(poWriting);
  if (FWriteHead == nullptr) {
    TBufferSegment* segment = CreateSegment(sizeHint);
    FReadHead = FReadTail = FWriteHead = segment;
    FReadHeadIndex = FReadTailIndex = 0;
    FLastExaminedIndex = 0;
  } else if (FWriteMemory.Count == 0 || FWriteMemory.Count < sizeHint) {
    AppendSegment(sizeHint);
  }
}

bool TPipe::Commit() {
  FOperationState.fetch_and(static_cast<TScPipeStateOperations>(~poWriting));
  // With nothing new to show, the writing flag is cleared but the reader is not woken.
  if (FUnflushedBytes == 0) return false;
  FWriteHead->SetEnd(FWriteHead->End() + FWriteHeadBytes);
  FReadTail = FWriteHead;
  // Read after SetEnd, so that the tail index takes in the bytes just flushed.
  FReadTailIndex = FWriteHead->End();
  const int64_t old = FUnconsumedBytes;
  FUnconsumedBytes += FUnflushedBytes;
  // Pauses on the crossing alone: with a threshold of 262144, going from 260000 to 264096 makes
  // the writer pending, while a flush that starts at or above the threshold leaves its state as it
  // is. A completed reader will drain nothing, so the writer is not paused for it.
  if (FPauseWriterThreshold > 0 && old < FPauseWriterThreshold && FUnconsumedBytes >= FPauseWriterThreshold &&
      !(FReaderState & psCompleted)) {
    FWriterState.fetch_or(psPending);
    FWriterEvent.ResetEvent();
  }
  FUnflushedBytes = 0;
  FWriteHeadBytes = 0;
  FReaderState.fetch_and(static_cast<TScPipeStates>(~psPending));
  FReaderEvent.SetEvent();
  return true;
}

void TPipe::FillReadResult(TReadResult& result) {
  if (ReadMustWait()) throw InvalidOperationException(SGetResultBeforeCompleted);
  // Refused before anything changes, so a refused read loses no state.
  if (FOperationState & poReading) throw InvalidOperationException(SReadingIsInProgress);
  result.IsCanceled = (FReaderState & psCanceled) != 0;
  FReaderState.fetch_and(static_cast<TScPipeStates>(~psCanceled));
  // A used-up cancellation of a reader that has nothing new must not leave
  // the event signalled, or the next wait would spin.
  if (ReadMustWait()) FReaderEvent.ResetEvent();
  result.IsCompleted = (FWriterState & psCompleted) != 0;
  if (result.IsCompleted && FWriterException) {
    // Moved out of the field first, so the writer's failure is raised once; a later read finds no
    // stored exception and just sees IsCompleted.
    std::unique_ptr<Exception> error = std::move(FWriterException);
    error->Raise();
  }
  result.Sequence =
      FReadHead == nullptr ? nullptr
                           : std::make_unique<TByteSequence>(FReadHead, FReadHeadIndex, FReadTail, FReadTailIndex);
  // A cancelled read is marked with poReadingTentative instead of poReading, the flag tested by
  // the in-progress check above.
  FOperationState.fetch_or(result.IsCanceled ? poReadingTentative : poReading);
}

void TPipe::FillFlushResult(TFlushResult& result) {
  // Mirrors FillReadResult for the writer: the cancellation is used up by this call, the event is
  // reset if the flush would still have to wait, and a failure stored by the reader is raised
  // once.
  result.IsCanceled = (FWriterState & psCanceled) != 0;
  FWriterState.fetch_and(static_cast<TScPipeStates>(~psCanceled));
  if (FlushMustWait()) FWriterEvent.ResetEvent();
  result.IsCompleted = (FReaderState & psCompleted) != 0;
  if (result.IsCompleted && FReaderException) {
    std::unique_ptr<Exception> error = std::move(FReaderException);
    error->Raise();
  }
}

bool TPipe::InReadableRange(const TSequencePosition& p) const {
  if (p.Segment == nullptr || FReadHead == nullptr) return false;
  for (const TBufferSegment* s = FReadHead; s != nullptr; s = s->Next()) {
    if (s == p.Segment) {
      const int32_t lo = s == FReadHead ? FReadHeadIndex : 0;
      // Both bounds are inclusive, so a position just past the last byte is valid. With a head
      // index of 10, a head End of 100 and a tail index of 40 in the next segment, the head
      // accepts 10 to 100 and the tail 0 to 40; if head and tail are one segment, it accepts 10 to
      // 40.
      const int32_t hi = s == FReadTail ? FReadTailIndex : s->End();
      return p.Index >= lo && p.Index <= hi;
    }
    // Segments after the read tail hold unflushed bytes, so positions in them are refused.
    if (s == FReadTail) break;
  }
  return false;
}

void TPipe::ReleaseSegments() {
  if (FDisposed) return;
  FDisposed = true;
  // The pointers are collected first because Next cannot be read from a deleted segment. The tail
  // and write head are added if the walk did not reach them, and the search keeps a segment from
  // being deleted twice.
  std::vector<TBufferSegment*> chain;
  for (TBufferSegment* s = FReadHead != nullptr ? FReadHead : FReadTail; s != nullptr; s = s->Next())
    chain.push_back(s);
  for (TBufferSegment* extra : {FReadTail, FWriteHead})
    if (extra != nullptr && std::find(chain.begin(), chain.end(), extra) == chain.end()) chain.push_back(extra);
  for (TBufferSegment* s : chain) {
    s->Reset();
    delete s;
  }
  // With FWriteHead null, the next AllocateWriteHead starts a new chain.
  FReadHead = FReadTail = FWriteHead = nullptr;
  FReadHeadIndex = FReadTailIndex = FWriteHeadBytes = 0;
  FWriteMemory = TMemoryView{};
  FLastExaminedIndex = -1;
}

void TPipe::RunContinuation(const TThreadMethod& method) {
  if (!method) return;
  // Inline mode runs the method on the calling thread before returning, so it executes under
  // whatever locks the caller holds. Other modes hand it to the scheduler.
  if (FCallbackMode == cmInline) {
    method();
    return;
  }
  if (FCallbackMode == cmAsyncProcessor) EnsureAsyncEventProcessor();
  TScheduledCallback::Schedule(std::make_unique<TPipeCallback>(this, method), FCallbackMode);
}

void TPipe::RunCompletion(const TPipeCompletionEvent& callback, Exception* error) {
  if (!callback) RaiseAssertion(u"Assertion failure", u"ZUD\\Source\\TdsPipe", 2070);
  if (FCallbackMode == cmInline) {
    callback(error);
    return;
  }
  if (FCallbackMode == cmAsyncProcessor) EnsureAsyncEventProcessor();
  // The error is cloned because the callback may run after the caller's exception is gone; the
  // inline path passes the original pointer, valid for the length of the call.
  TScheduledCallback::Schedule(std::make_unique<TPipeStateCallback>(this, callback, CloneException(error)),
                               FCallbackMode);
}

}  // namespace jvo
