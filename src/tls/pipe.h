// TPipe: a byte pipe joining one writer and one reader through a chain of
// pooled buffer segments.
//
// The writer asks for memory (GetMemory), fills it, Advances and Flushes;
// the reader receives the flushed bytes as a TByteSequence (TryRead, Read),
// consumes part of them and marks how far it has examined (AdvanceTo). When
// PauseWriterThreshold > 0, a flush that brings the unexamined bytes to the
// threshold pauses the writer; it resumes when the reader brings them below
// ResumeWriterThreshold (or to 0). Both sides can wait with a time-out, be
// cancelled, and Complete with or without an exception, which the other
// side receives with its next result.
//
// Guarantees:
// - Every count, offset and position is checked: Advance never counts more
//   than the memory handed out; AdvanceTo accepts only positions between the
//   reader's head and the flushed end, examined not before consumed and not
//   before what was examined earlier. So the reader never sees bytes that
//   were not flushed, nor the same bytes twice.
// - A time-out (OperationCanceledException "The reading/writing timed out
//   after %d milliseconds"), a cancelled token (OperationCanceledException
//   "Operation canceled"), CancelPendingRead/Flush and the other side's
//   completion each end a blocked Read or Flush; a timed-out wait takes back
//   its token registration, so no callback points at the pipe afterwards.
// - Blocks go back to the global pool (which wipes them) when the reader
//   passes them and when both sides have completed.
//
// Threads: one reader and one writer may work on different threads; a second
// concurrent read is refused ("Reading is already in progress"). All state
// is guarded by one lock; waits and callbacks run outside it. Callbacks run
// inline on the thread that triggers them. Memory from GetMemory is valid
// until the next Advance/Flush/Complete; a sequence until the next AdvanceTo
// or Complete of the reader. The pipe must not be destroyed while a thread
// waits in it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "foundation/cancellation_token.h"
#include "foundation/stream.h"
#include "rtl/exception.h"
#include "rtl/method.h"
#include "rtl/sync.h"
#include "tls/async_events.h"
#include "tls/buffer_segment.h"
#include "tls/byte_sequence.h"
#include "tls/memory_view.h"

namespace jvo {

extern const char16_t* const SReaderAndWriterHasToBeCompleted;
extern const char16_t* const SWritingAfterCompleted;
extern const char16_t* const SReadingAfterCompleted;
extern const char16_t* const SGetResultBeforeCompleted;
extern const char16_t* const SReadingIsInProgress;
extern const char16_t* const SInvalidExaminedOrConsumedPosition;
extern const char16_t* const SInvalidExaminedPosition;
extern const char16_t* const SAdvanceToInvalidCursor;
extern const char16_t* const SNoReadingOperationToComplete;

// TPipeOptions: -1 thresholds mean 64 (pause) and 16 (resume) times the
// minimum segment size; a pause threshold of 0 switches pausing off.
// Create refuses a negative minimum segment size and thresholds below -1
// (ArgumentException naming the field).
struct TPipeOptions {
  int32_t MinimumSegmentSize = 4096;
  int64_t PauseWriterThreshold = -1;
  int64_t ResumeWriterThreshold = -1;
};

// The states of one side's awaitable, and the operations in progress.
using TScPipeStates = uint8_t;
constexpr TScPipeStates psPending = 1, psCanceled = 2, psCompleted = 4;
using TScPipeStateOperations = uint8_t;
constexpr TScPipeStateOperations poReading = 1, poReadingTentative = 2, poWriting = 4;

struct TReadResult {
  bool IsCanceled = false;
  bool IsCompleted = false;  // the writer has completed
  // The unread bytes, or null when there is no segment.
  std::unique_ptr<TByteSequence> Sequence;
};

struct TFlushResult {
  bool IsCanceled = false;
  bool IsCompleted = false;  // the reader has completed
};

// TPipeCompletionEvent: called with the exception the other side completed
// with (null for a normal completion). The exception belongs to the pipe.
using TPipeCompletionEvent = TMethod<void(Exception*)>;

class TPipe;

class TPipeReader {
 public:
  explicit TPipeReader(TPipe* pipe) : FPipe(pipe) {}
  // TryRead: true with the result when a read can proceed now; never waits.
  bool TryRead(TReadResult& result);
  // Read: waits up to timeoutMs (INFINITE: no limit) for bytes, completion or
  // cancellation.
  TReadResult Read(uint32_t timeoutMs = INFINITE, TScCancellationToken* token = nullptr);
  TReadResult GetResult();
  void AdvanceTo(const TSequencePosition& consumed);
  void AdvanceTo(const TSequencePosition& consumed, const TSequencePosition& examined);
  void CancelPendingRead();
  void Complete(std::unique_ptr<Exception> error = nullptr);
  void RegisterReadContinuation(const TThreadMethod& method);
  void OnWriterCompleted(const TPipeCompletionEvent& callback);

 private:
  TPipe* FPipe;
};

class TPipeWriter {
 public:
  explicit TPipeWriter(TPipe* pipe) : FPipe(pipe) {}
  // GetMemory: free write memory of at least sizeHint bytes (at least one
  // byte for 0).
  TMemoryView GetMemory(int32_t sizeHint = 0);
  // Advance: count (0..free memory) bytes of that memory are written.
  void Advance(int32_t count);
  TFlushResult Flush(uint32_t timeoutMs = INFINITE, TScCancellationToken* token = nullptr);
  // Write: copies the view's bytes into the pipe, then flushes.
  TFlushResult Write(const TMemoryView& view, uint32_t timeoutMs = INFINITE, TScCancellationToken* token = nullptr);
  TFlushResult GetFlushResult();
  void CancelPendingFlush();
  void Complete(std::unique_ptr<Exception> error = nullptr);
  void RegisterFlushContinuation(const TThreadMethod& method);
  void OnReaderCompleted(const TPipeCompletionEvent& callback);

 private:
  TPipe* FPipe;
};

class TPipe {
 public:
  explicit TPipe(const TPipeOptions& options = TPipeOptions());
  ~TPipe();
  TPipe(const TPipe&) = delete;
  TPipe& operator=(const TPipe&) = delete;

  TPipeReader* Reader() const { return FReader.get(); }
  TPipeWriter* Writer() const { return FWriter.get(); }
  // Reset: makes a pipe whose both sides completed usable again.
  void Reset();

  int32_t MinimumSegmentSize() const { return FMinimumSegmentSize; }
  int64_t PauseWriterThreshold() const { return FPauseWriterThreshold; }
  int64_t ResumeWriterThreshold() const { return FResumeWriterThreshold; }
  // UnconsumedBytes: flushed bytes the reader has not examined yet.
  int64_t UnconsumedBytes();
  // SpareSegments: segment objects kept for reuse.
  int32_t SpareSegments();

 private:
  friend class TPipeReader;
  friend class TPipeWriter;

  bool ReadMustWait() const { return (FReaderState & psPending) && !(FReaderState & psCanceled); }
  bool FlushMustWait() const { return (FWriterState & psPending) && !(FWriterState & psCanceled); }

  // Under FLock.
  TBufferSegment* CreateSegment(int32_t sizeHint);
  void AllocateWriteHead(int32_t sizeHint);
  void AppendSegment(int32_t sizeHint);
  bool Commit();
  void FillReadResult(TReadResult& result);
  void FillFlushResult(TFlushResult& result);
  void ReturnSegments(TBufferSegment* from, TBufferSegment* to);
  void ReleaseSegments();
  bool InReadableRange(const TSequencePosition& p) const;
  void AdvanceReader(const TSequencePosition& consumed, const TSequencePosition& examined);
  void WriterCompleted(std::unique_ptr<Exception> error);
  void ReaderCompleted(std::unique_ptr<Exception> error);

  bool StartRead(TScCancellationToken* token, TReadResult& result);
  TReadResult WaitForRead(uint32_t timeoutMs);
  TReadResult GetReadResult();
  TFlushResult FlushCore(uint32_t timeoutMs, TScCancellationToken* token);
  TFlushResult GetFlushResultCore();
  void CancelRead();
  void CancelFlush();

  void RunContinuation(const TThreadMethod& method);
  void RunCompletion(const TPipeCompletionEvent& callback, Exception* error);

  bool FDisposed = false;
  TCallbackMode FCallbackMode = cmInline;
  TCriticalSection FLock;
  int32_t FMinimumSegmentSize;
  int64_t FPauseWriterThreshold;
  int64_t FResumeWriterThreshold;
  TScCancellationToken* FReaderToken = nullptr;
  TScCancellationToken* FWriterToken = nullptr;
  // The states are written under FLock; the writer reads its own bits
  // without it on the GetMemory fast path.
  std::atomic<TScPipeStates> FReaderState{psPending};
  std::atomic<TScPipeStates> FWriterState{0};
  TThreadMethod FReaderContinuation;
  TThreadMethod FWriterContinuation;
  TEvent FReaderEvent{true, false};
  TEvent FWriterEvent{true, true};
  TPipeCompletionEvent FReaderCompletedCallback;
  TPipeCompletionEvent FWriterCompletedCallback;
  std::unique_ptr<Exception> FReaderException;
  std::unique_ptr<Exception> FWriterException;
  std::atomic<TScPipeStateOperations> FOperationState{0};
  std::unique_ptr<TPipeReader> FReader;
  std::unique_ptr<TPipeWriter> FWriter;
  int64_t FUnconsumedBytes = 0;
  int64_t FUnflushedBytes = 0;
  int64_t FLastExaminedIndex = -1;
  TSegmentStack FSegmentPool{16};
  TBufferSegment* FReadHead = nullptr;
  int32_t FReadHeadIndex = 0;
  TBufferSegment* FReadTail = nullptr;
  int32_t FReadTailIndex = 0;
  TBufferSegment* FWriteHead = nullptr;
  TMemoryView FWriteMemory;
  int32_t FWriteHeadBytes = 0;
};

// TPipeCallback / TPipeStateCallback: a pipe continuation or completion
// callback scheduled away from the calling thread. The state callback owns a
// copy of the exception.
class TPipeCallback : public TScheduledCallback {
 public:
  TPipeCallback(TPipe* pipe, const TThreadMethod& method) : FPipe(pipe), FMethod(method) {}
  void Invoke() override {
    if (FMethod) FMethod();
  }

 private:
  [[maybe_unused]] TPipe* FPipe;  // the pipe it was scheduled for; not read
  TThreadMethod FMethod;
};

class TPipeStateCallback : public TScheduledCallback {
 public:
  TPipeStateCallback(TPipe* pipe, const TPipeCompletionEvent& callback, std::unique_ptr<Exception> error)
      : FPipe(pipe), FCallback(callback), FException(std::move(error)) {}
  void Invoke() override {
    if (FCallback) FCallback(FException.get());
  }

 private:
  [[maybe_unused]] TPipe* FPipe;  // the pipe it was scheduled for; not read
  TPipeCompletionEvent FCallback;
  std::unique_ptr<Exception> FException;
};

// TPipeWriterStream: a write-only stream into a pipe's writer (not owned).
// Write copies through GetMemory/Advance and does not flush.
class TPipeWriterStream : public TStream {
 public:
  // A null writer raises ArgumentException "PipeWriter".
  explicit TPipeWriterStream(TPipeWriter* writer);
  int64_t Read(void* buffer, int64_t count) override;  // "The stream is write-only"
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t, TSeekOrigin) override { return 0; }
  int64_t GetSize() override { return 0; }
  void SetSize(int64_t newSize) override;  // "The stream is write-only"

 private:
  TPipeWriter* FWriter;
};

// TDuplexPipe: one end of a pair of pipes; owns its pipe, reads from it and
// writes into the partner's pipe.
class TDuplexPipe {
 public:
  TDuplexPipe(std::unique_ptr<TPipe> pipe, TPipeReader* reader, TPipeWriter* writer)
      : FPipe(std::move(pipe)), FReader(reader), FWriter(writer) {}
  TPipeReader* Reader() const { return FReader; }
  TPipeWriter* Writer() const { return FWriter; }
  TPipe* Pipe() const { return FPipe.get(); }

  // CreatePair: two ends, so that what one writes the other reads. Each end
  // owns its own pipe; free both ends together.
  static void CreatePair(const TPipeOptions& options, std::unique_ptr<TDuplexPipe>& first,
                         std::unique_ptr<TDuplexPipe>& second);

 private:
  std::unique_ptr<TPipe> FPipe;
  TPipeReader* FReader;
  TPipeWriter* FWriter;
};

}  // namespace jvo
