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

namespace {

using Clock = std::chrono::steady_clock;

// TWaitClock: the time left of a wait that began at construction.
class TWaitClock {
 public:
  explicit TWaitClock(uint32_t timeoutMs) : FTimeout(timeoutMs), FStart(Clock::now()) {}
  // Remaining: INFINITE for an unlimited wait, else the milliseconds left.
  uint32_t Remaining() const {
    if (FTimeout == INFINITE) return INFINITE;
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - FStart).count();
    return spent >= FTimeout ? 0 : static_cast<uint32_t>(FTimeout - spent);
  }

 private:
  uint32_t FTimeout;
  Clock::time_point FStart;
};

// Runs the callbacks taken out under the lock in order; the first failure
// is raised after all have run.
void RunAll(const std::vector<std::function<void()>>& calls) {
  std::exception_ptr first;
  for (const auto& call : calls) {
    try {
      call();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

}  // namespace

// TPipe

TPipe::TPipe(const TPipeOptions& options) {
  if (options.MinimumSegmentSize < 0) throw ArgumentException(u"MinimumSegmentSize");
  if (options.PauseWriterThreshold < -1) throw ArgumentException(u"PauseWriterThreshold");
  if (options.ResumeWriterThreshold < -1) throw ArgumentException(u"ResumeWriterThreshold");
  FMinimumSegmentSize = options.MinimumSegmentSize;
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
  if (readerToken) readerToken->Unregister(TThreadMethod::Bind<&TPipeReader::CancelPendingRead>(FReader.get()));
  if (writerToken) writerToken->Unregister(TThreadMethod::Bind<&TPipeWriter::CancelPendingFlush>(FWriter.get()));
  FReaderEvent.SetEvent();
  FWriterEvent.SetEvent();
}

void TPipe::Reset() {
  TCriticalSectionLock lock(FLock);
  if (!FDisposed) throw InvalidOperationException(SReaderAndWriterHasToBeCompleted);
  FDisposed = false;
  FReaderException.reset();
  FWriterException.reset();
  FReaderToken = FWriterToken = nullptr;
  FReaderContinuation = FWriterContinuation = TThreadMethod();
  FReaderCompletedCallback = FWriterCompletedCallback = TPipeCompletionEvent();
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
  return FUnconsumedBytes;
}

int32_t TPipe::SpareSegments() {
  TCriticalSectionLock lock(FLock);
  return FSegmentPool.Count();
}

TBufferSegment* TPipe::CreateSegment(int32_t sizeHint) {
  TMemoryPool* pool = GlobalMemoryPool();
  if (pool == nullptr) throw InvalidOperationException(u"Internal Error");
  std::unique_ptr<TBufferSegment> segment;
  TBufferSegment* spare;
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
  if (FUnflushedBytes == 0) return false;
  FWriteHead->SetEnd(FWriteHead->End() + FWriteHeadBytes);
  FReadTail = FWriteHead;
  FReadTailIndex = FWriteHead->End();
  const int64_t old = FUnconsumedBytes;
  FUnconsumedBytes += FUnflushedBytes;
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
    std::unique_ptr<Exception> error = std::move(FWriterException);
    error->Raise();
  }
  result.Sequence =
      FReadHead == nullptr ? nullptr
                           : std::make_unique<TByteSequence>(FReadHead, FReadHeadIndex, FReadTail, FReadTailIndex);
  FOperationState.fetch_or(result.IsCanceled ? poReadingTentative : poReading);
}

void TPipe::FillFlushResult(TFlushResult& result) {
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
      const int32_t hi = s == FReadTail ? FReadTailIndex : s->End();
      return p.Index >= lo && p.Index <= hi;
    }
    if (s == FReadTail) break;
  }
  return false;
}

void TPipe::ReleaseSegments() {
  if (FDisposed) return;
  FDisposed = true;
  std::vector<TBufferSegment*> chain;
  for (TBufferSegment* s = FReadHead != nullptr ? FReadHead : FReadTail; s != nullptr; s = s->Next())
    chain.push_back(s);
  for (TBufferSegment* extra : {FReadTail, FWriteHead})
    if (extra != nullptr && std::find(chain.begin(), chain.end(), extra) == chain.end()) chain.push_back(extra);
  for (TBufferSegment* s : chain) {
    s->Reset();
    delete s;
  }
  FReadHead = FReadTail = FWriteHead = nullptr;
  FReadHeadIndex = FReadTailIndex = FWriteHeadBytes = 0;
  FWriteMemory = TMemoryView{};
  FLastExaminedIndex = -1;
}

void TPipe::RunContinuation(const TThreadMethod& method) {
  if (!method) return;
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
  TScheduledCallback::Schedule(std::make_unique<TPipeStateCallback>(this, callback, CloneException(error)),
                               FCallbackMode);
}

// Reading

bool TPipe::StartRead(TScCancellationToken* token, TReadResult& result) {
  if (FReaderState & psCompleted) throw InvalidOperationException(SReadingAfterCompleted);
  if (token != nullptr) token->ThrowIfCancellationRequested();
  TCriticalSectionLock lock(FLock);
  if (FReaderState & psCompleted) throw InvalidOperationException(SReadingAfterCompleted);
  if (ReadMustWait()) {
    if (token != nullptr && token->CanBeCanceled()) FReaderToken = token;
    return false;
  }
  FillReadResult(result);
  return true;
}

TReadResult TPipe::WaitForRead(uint32_t timeoutMs) {
  const TWaitClock clock(timeoutMs);
  for (;;) {
    const TWaitResult r = FReaderEvent.WaitFor(clock.Remaining());
    TScCancellationToken* token = nullptr;
    {
      TCriticalSectionLock lock(FLock);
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
    FReaderState.fetch_or(psCanceled);
    FReaderEvent.SetEvent();
    continuation = FReaderContinuation;
    FReaderContinuation = TThreadMethod();
  }
  RunContinuation(continuation);
}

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
  std::vector<std::function<void()>> calls;
  if (callback) calls.emplace_back([&] { RunCompletion(callback, callbackError.get()); });
  if (continuation) calls.emplace_back([&] { RunContinuation(continuation); });
  RunAll(calls);
}

// Writing

TFlushResult TPipe::FlushCore(uint32_t timeoutMs, TScCancellationToken* token) {
  TThreadMethod continuation;
  std::exception_ptr error;
  bool mustWait = false;
  TFlushResult result;
  {
    TCriticalSectionLock lock(FLock);
    if (Commit()) {
      continuation = FReaderContinuation;
      FReaderContinuation = TThreadMethod();
    }
    try {
      if (token != nullptr) token->ThrowIfCancellationRequested();
      if (FlushMustWait()) {
        mustWait = true;
        if (token != nullptr && token->CanBeCanceled()) FWriterToken = token;
      } else {
        FillFlushResult(result);
      }
    } catch (...) {
      error = std::current_exception();
    }
  }
  RunContinuation(continuation);
  if (error) std::rethrow_exception(error);
  if (!mustWait) return result;
  if (token != nullptr && token->CanBeCanceled())
    token->Register(TThreadMethod::Bind<&TPipeWriter::CancelPendingFlush>(FWriter.get()));
  const TWaitClock clock(timeoutMs);
  for (;;) {
    const TWaitResult r = FWriterEvent.WaitFor(clock.Remaining());
    TScCancellationToken* held = nullptr;
    {
      TCriticalSectionLock lock(FLock);
      if (!FlushMustWait()) break;
      if (r == wrSignaled && clock.Remaining() > 0) {
        FWriterEvent.ResetEvent();
        continue;
      }
      held = FWriterToken;
      FWriterToken = nullptr;
    }
    if (held != nullptr) held->Unregister(TThreadMethod::Bind<&TPipeWriter::CancelPendingFlush>(FWriter.get()));
    throw OperationCanceledException::CreateFmt(u"The writing timed out after %d milliseconds",
                                                static_cast<int64_t>(timeoutMs));
  }
  return GetFlushResultCore();
}

TFlushResult TPipe::GetFlushResultCore() {
  TFlushResult result;
  TScCancellationToken* token;
  std::exception_ptr error;
  {
    TCriticalSectionLock lock(FLock);
    if (FlushMustWait()) throw InvalidOperationException(SGetResultBeforeCompleted);
    token = FWriterToken;
    FWriterToken = nullptr;
    try {
      FillFlushResult(result);
    } catch (...) {
      error = std::current_exception();
    }
  }
  if (token != nullptr) token->Unregister(TThreadMethod::Bind<&TPipeWriter::CancelPendingFlush>(FWriter.get()));
  if (error) std::rethrow_exception(error);
  if (token != nullptr) token->ThrowIfCancellationRequested();
  return result;
}

void TPipe::CancelFlush() {
  TThreadMethod continuation;
  {
    TCriticalSectionLock lock(FLock);
    FWriterState.fetch_or(psCanceled);
    FWriterEvent.SetEvent();
    continuation = FWriterContinuation;
    FWriterContinuation = TThreadMethod();
  }
  RunContinuation(continuation);
}

void TPipe::WriterCompleted(std::unique_ptr<Exception> error) {
  TPipeCompletionEvent callback;
  std::unique_ptr<Exception> callbackError;
  TThreadMethod continuation;
  {
    TCriticalSectionLock lock(FLock);
    if (FWriterState & psCompleted) return;
    Commit();
    FWriterException = std::move(error);
    FWriterState.fetch_or(psCompleted);
    FReaderState.fetch_and(static_cast<TScPipeStates>(~psPending));
    FReaderEvent.SetEvent();
    if (FReaderState & psCompleted) ReleaseSegments();
    if (FWriterCompletedCallback) {
      callback = FWriterCompletedCallback;
      FWriterCompletedCallback = TPipeCompletionEvent();
      callbackError = std::move(FWriterException);
    }
    continuation = FReaderContinuation;
    FReaderContinuation = TThreadMethod();
  }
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

void TPipeReader::AdvanceTo(const TSequencePosition& consumed) { FPipe->AdvanceReader(consumed, consumed); }

void TPipeReader::AdvanceTo(const TSequencePosition& consumed, const TSequencePosition& examined) {
  FPipe->AdvanceReader(consumed, examined);
}

void TPipeReader::CancelPendingRead() { FPipe->CancelRead(); }

void TPipeReader::Complete(std::unique_ptr<Exception> error) { FPipe->ReaderCompleted(std::move(error)); }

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

// TPipeWriter

TMemoryView TPipeWriter::GetMemory(int32_t sizeHint) {
  if (FPipe->FWriterState & psCompleted) throw InvalidOperationException(SWritingAfterCompleted);
  if (sizeHint < 0) throw ArgumentException(u"SizeHint");
  // Fast path without the lock: only this writer sets and clears poWriting,
  // and the reader leaves the write memory alone while it is set.
  if ((FPipe->FOperationState & poWriting) && FPipe->FWriteMemory.Count > 0 && FPipe->FWriteMemory.Count >= sizeHint)
    return FPipe->FWriteMemory;
  TCriticalSectionLock lock(FPipe->FLock);
  FPipe->AllocateWriteHead(sizeHint);
  return FPipe->FWriteMemory;
}

void TPipeWriter::Advance(int32_t count) {
  TCriticalSectionLock lock(FPipe->FLock);
  if (FPipe->FWriterState & psCompleted) throw InvalidOperationException(SWritingAfterCompleted);
  // Only memory handed out by GetMemory since the last flush can be
  // advanced over: anything else would show the reader unwritten bytes.
  if (count < 0 || count > FPipe->FWriteMemory.Count || (count > 0 && !(FPipe->FOperationState & poWriting)))
    throw ArgumentException(u"Count");
  FPipe->FUnflushedBytes += count;
  FPipe->FWriteHeadBytes += count;
  FPipe->FWriteMemory = TMemoryRef::Slice(FPipe->FWriteMemory, count);
}

TFlushResult TPipeWriter::Flush(uint32_t timeoutMs, TScCancellationToken* token) {
  return FPipe->FlushCore(timeoutMs, token);
}

TFlushResult TPipeWriter::Write(const TMemoryView& view, uint32_t timeoutMs, TScCancellationToken* token) {
  {
    TCriticalSectionLock lock(FPipe->FLock);
    if (FPipe->FWriterState & psCompleted) throw InvalidOperationException(SWritingAfterCompleted);
    TMemoryRef::CheckView(view);
    if (view.Data == nullptr && view.Count > 0) throw ArgumentException(u"Memory");
    FPipe->AllocateWriteHead(0);
    const uint8_t* source = view.Ptr();
    int32_t left = view.Count;
    while (left > 0) {
      if (FPipe->FWriteMemory.Count == 0) FPipe->AppendSegment(0);
      const int32_t n = std::min(left, FPipe->FWriteMemory.Count);
      std::memcpy(FPipe->FWriteMemory.Ptr(), source, static_cast<size_t>(n));
      FPipe->FUnflushedBytes += n;
      FPipe->FWriteHeadBytes += n;
      FPipe->FWriteMemory = TMemoryRef::Slice(FPipe->FWriteMemory, n);
      source += n;
      left -= n;
    }
  }
  return FPipe->FlushCore(timeoutMs, token);
}

TFlushResult TPipeWriter::GetFlushResult() { return FPipe->GetFlushResultCore(); }

void TPipeWriter::CancelPendingFlush() { FPipe->CancelFlush(); }

void TPipeWriter::Complete(std::unique_ptr<Exception> error) { FPipe->WriterCompleted(std::move(error)); }

void TPipeWriter::RegisterFlushContinuation(const TThreadMethod& method) {
  {
    TCriticalSectionLock lock(FPipe->FLock);
    if (FPipe->FlushMustWait()) {
      FPipe->FWriterContinuation = method;
      return;
    }
  }
  FPipe->RunContinuation(method);
}

void TPipeWriter::OnReaderCompleted(const TPipeCompletionEvent& callback) {
  if (!callback) throw ArgumentException(u"Event");
  {
    TCriticalSectionLock lock(FPipe->FLock);
    if (!(FPipe->FReaderState & psCompleted)) {
      FPipe->FReaderCompletedCallback = callback;
      return;
    }
  }
  FPipe->RunCompletion(callback, nullptr);
}

// TPipeWriterStream

TPipeWriterStream::TPipeWriterStream(TPipeWriter* writer) : FWriter(writer) {
  if (writer == nullptr) throw ArgumentException(u"PipeWriter");
}

int64_t TPipeWriterStream::Read(void*, int64_t) { throw Exception(u"The stream is write-only"); }

void TPipeWriterStream::SetSize(int64_t) { throw Exception(u"The stream is write-only"); }

int64_t TPipeWriterStream::Write(const void* buffer, int64_t count) {
  if (count < 0) throw ArgumentException(u"Count");
  if (count > 0 && buffer == nullptr) throw ArgumentException(u"Memory");
  const auto* source = static_cast<const uint8_t*>(buffer);
  int64_t left = count;
  while (left > 0) {
    const TMemoryView memory = FWriter->GetMemory(0);
    const int32_t n = static_cast<int32_t>(std::min<int64_t>(left, memory.Count));
    std::memcpy(memory.Ptr(), source, static_cast<size_t>(n));
    FWriter->Advance(n);
    source += n;
    left -= n;
  }
  return count;
}

// TDuplexPipe

void TDuplexPipe::CreatePair(const TPipeOptions& options, std::unique_ptr<TDuplexPipe>& first,
                             std::unique_ptr<TDuplexPipe>& second) {
  auto p = std::make_unique<TPipe>(options);
  auto q = std::make_unique<TPipe>(options);
  TPipeReader* pr = p->Reader();
  TPipeWriter* pw = p->Writer();
  TPipeReader* qr = q->Reader();
  TPipeWriter* qw = q->Writer();
  first = std::make_unique<TDuplexPipe>(std::move(p), pr, qw);
  second = std::make_unique<TDuplexPipe>(std::move(q), qr, pw);
}

}  // namespace jvo
