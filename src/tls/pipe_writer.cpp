/*
 * Carries out the writing half of the pipe, and adds a stream that writes into it and the pairing
 * of two pipes. Written bytes stay private until a commit, made by a flush or by completing, lets
 * the reader see them. A flush then waits on FWriterEvent while the writer is paused, until the
 * reader catches up or completes, or the flush is cancelled or times out. The poWriting bit tells
 * the reader whether the writer still holds memory in the last segment.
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

// Writing

TFlushResult TPipe::FlushCore(uint32_t timeoutMs, TScCancellationToken* token) {
  TThreadMethod continuation;
  std::exception_ptr error;
  bool mustWait = false;
  TFlushResult result;
  {
    TCriticalSectionLock lock(FLock);
    // Committed before the token is looked at, so even a flush refused for a cancelled token has
    // handed over what was written.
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
      // Kept until the reader's continuation has run: it has already left its field, so raising
      // here would lose that wake-up.
      error = std::current_exception();
    }
  }
  RunContinuation(continuation);
  if (error) std::rethrow_exception(error);
  if (!mustWait) return result;
  if (token != nullptr && token->CanBeCanceled())
    token->Register(TThreadMethod::Bind<&TPipeWriter::CancelPendingFlush>(FWriter.get()));
  // Started only now, so work done inline by the reader's continuation does not use up the
  // time-out.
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
    // The bytes stay committed and the writer stays paused; repeating the same write would send
    // them twice.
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
    // Bytes advanced over but not yet flushed still reach the reader, ahead of the completion.
    Commit();
    FWriterException = std::move(error);
    FWriterState.fetch_or(psCompleted);
    // AdvanceReader does not set psPending again once the writer has psCompleted, so from here on
    // reads no longer wait.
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

// TPipeWriter

TMemoryView TPipeWriter::GetMemory(int32_t sizeHint) {
  if (FPipe->FWriterState & psCompleted) throw InvalidOperationException(SWritingAfterCompleted);
  if (sizeHint < 0) throw ArgumentException(u"SizeHint");
  // Fast path without the lock: only this writer sets and clears poWriting,
  // and the reader leaves the write memory alone while it is set.
  if ((FPipe->FOperationState & poWriting) && FPipe->FWriteMemory.Count > 0 && FPipe->FWriteMemory.Count >= sizeHint)
    return FPipe->FWriteMemory;
  // Reached when no memory is held or too little is left: with 100 bytes free, hints 0 to 100
  // return that memory, 101 comes here.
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
  // FWriteHeadBytes also keeps AdvanceReader from dropping the segment while it has uncommitted
  // bytes. After 100 of 4096 bytes the write memory shrinks to 3996, so the next GetMemory
  // continues behind them.
  FPipe->FUnflushedBytes += count;
  FPipe->FWriteHeadBytes += count;
  FPipe->FWriteMemory = TMemoryRef::Slice(FPipe->FWriteMemory, count);
}

TFlushResult TPipeWriter::Flush(uint32_t timeoutMs, TScCancellationToken* token) {
  return FPipe->FlushCore(timeoutMs, token);
}

// Copies under the lock, so the reader cannot release the segment meanwhile, then lets go of it
// before the flush, which may wait.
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
      // Fills what is free before adding a segment: 5000 bytes with 1000 free and new segments of
      // 4096 go in as 1000 and 4000.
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

// Stores or runs the method, decided under one lock so a resume in between is not missed. A stored
// method is taken out once, when the reader catches up or completes, or the flush is cancelled.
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

// Nothing is readable until the writer flushes or completes, and as GetMemory and Advance do not
// wait for the reader, the pause threshold does not hold this loop back.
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
  // Fetched before p and q are moved from; the pointers stay good because only ownership moves,
  // not the TPipe objects.
  TPipeReader* pr = p->Reader();
  TPipeWriter* pw = p->Writer();
  TPipeReader* qr = q->Reader();
  TPipeWriter* qw = q->Writer();
  // Crossed over: first reads p and writes q, second reads q and writes p.
  first = std::make_unique<TDuplexPipe>(std::move(p), pr, qw);
  second = std::make_unique<TDuplexPipe>(std::move(q), qr, pw);
}

}  // namespace jvo
