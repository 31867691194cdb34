// Non-blocking mode of the SQL command and record-set bases: the worker
// thread wrapper, the non-blocking execution of a command and the
// background fetch of a record set (see mssql_command_base.h).
//
// Locks, in the order they are taken: the command's FBreakExecCS, the
// command's FLock (one fetch step, one move over the record list), the
// link lock, the context's ContextLock (one row).
#include <thread>

#include "foundation/cr_error.h"
#include "zud/mssql_command_base.h"
#include "zud/mssql_connection.h"

namespace jvo {

namespace {

// The after-fetch event as the fetch worker sends it to the owner.
void* const kAfterFetchEvent = reinterpret_cast<void*>(intptr_t(1));

constexpr const char16_t* kFetchCanceled = u"Query opening was canceled during data fetching";

// CopyException: what the command's connector keeps of an exception raised
// on a worker (an ETDSError stays one); without a connector a plain
// exception with the same message.
Exception* CopyException(TCRCommand* command, const Exception& e) {
  TCRConnection* connection = command != nullptr ? command->FConnection : nullptr;
  TCRConnector* connector = connection != nullptr ? connection->GetConnector() : nullptr;
  if (dynamic_cast<TTDSConnector*>(connector) != nullptr) return TTDSConnector::CloneException(e);
  return new Exception(e.Message());
}

Exception* CopyException(TCRCommand* command, const std::exception& e) {
  if (const auto* ex = dynamic_cast<const Exception*>(&e)) return CopyException(command, *ex);
  return new Exception(Utf8ToString(e.what()));
}

}  // namespace

// ---- TSqlThreadWrapper -------------------------------------------------------

TSqlThreadWrapper::TSqlThreadWrapper(TCRCommand* command, std::function<void()> runMethod)
    : FCommand(command), FRunMethod(std::move(runMethod)) {}

TSqlThreadWrapper::~TSqlThreadWrapper() {
  const TInDestructor inDestructor;  // nothing may leave a destructor
  // The work runs DoExecute of this class: it must be over before the
  // members go.
  WaitForExit();
}

void TSqlThreadWrapper::DoExecute() {
  if (FRunMethod) FRunMethod();
}

Exception* TSqlThreadWrapper::CloneException(const Exception& E) { return CopyException(FCommand, E); }

void FreeThreadWrapper(TSqlThreadWrapper*& slot) {
  TSqlThreadWrapper* w = slot;
  if (w == nullptr) return;
  if (w->InThread()) {
    // A handler running on the worker cannot wait for it.
    w->TryTerminate();
    return;
  }
  // The worker reads the slot while it runs: cleared once it has ended.
  w->Free();
  slot = nullptr;
}

// ---- TSqlCommand: non-blocking execution --------------------------------------

TSqlCommand::~TSqlCommand() {
  const TInDestructor inDestructor;  // nothing may leave a destructor
  // The derived destructors have stopped the executor (its work calls their
  // operations); this only frees one that is left.
  FreeThreadWrapper(FExecutor);
}

void TSqlCommand::StartAsyncExecute() {
  FreeThreadWrapper(FExecutor);
  FAsyncError.reset();
  FAsyncFail = false;
  auto* w = new TSqlThreadWrapper(this, [this] { WaitAsyncEnd(); });
  w->OnException = TCRThreadExceptionEvent::Bind<&TSqlCommand::AsyncException>(this);
  w->OnTerminate = TCRThreadTerminateEvent::Bind<&TSqlCommand::AsyncTerminate>(this);
  FExecutor = w;
  FAsyncRunning = true;
  w->Resume();
}

void TSqlCommand::AsyncException(TObject*, Exception* e, bool& fail) {
  if (e == nullptr) return;
  ProcessExecError(*e, fail);
  if (!FAsyncError) {
    FAsyncError.reset(CopyException(this, *e));
    FAsyncFail = fail;
  }
  // The error is raised by WaitForExecute; it must not reach the
  // application handler as well.
  fail = false;
}

void TSqlCommand::AsyncTerminate(TObject*) {
  {
    TCriticalSectionLock guard(FBreakExecCS);
    try {
      EndExecute(FAsyncError.get());
    } catch (const std::exception& e) {
      if (!FAsyncError) {
        FAsyncError.reset(CopyException(this, e));
        FAsyncFail = true;
      }
    }
  }
  FAsyncRunning = false;
}

bool TSqlCommand::AsyncExecuting() const { return FAsyncRunning.load(); }

void TSqlCommand::WaitForExecute() {
  if (FExecutor == nullptr || FExecutor->InThread()) return;
  FExecutor->WaitFor();
  FreeThreadWrapper(FExecutor);
  std::unique_ptr<Exception> error = std::move(FAsyncError);
  const bool fail = FAsyncFail;
  FAsyncFail = false;
  if (error && fail) error->Raise();
}

void TSqlCommand::StopExecutor() {
  if (FExecutor == nullptr) return;
  if (FExecutor->InThread()) {
    FExecutor->TryTerminate();
    return;
  }
  {
    // A response still arriving is cancelled, so the worker is not left
    // waiting for the rest of it.
    TCriticalSectionLock guard(FBreakExecCS);
    if (FExecuting) {
      try {
        CancelResponse();
      } catch (const abi::__forced_unwind&) {
        throw;
      } catch (...) {
        // Best-effort: a cancel that fails leaves the worker to fail on its own read.
      }
    }
  }
  FreeThreadWrapper(FExecutor);
  FAsyncError.reset();
  FAsyncFail = false;
}

void TSqlCommand::BreakExec() {
  if (FNonBlocking && FExecutor != nullptr) {
    FWaitForBreak = true;
    StopExecutor();
    return;
  }
  TCriticalSectionLock guard(FBreakExecCS);
  // A background fetch step ends before the attention goes out.
  TFetchReaderLock fetch(*this);
  FWaitForBreak = true;
  const TCursorState state = GetCursorState();
  if (state == csExecuting || FExecuting || (state >= csExecuted && state <= csFetchingAll)) CancelResponse();
}

// ---- TSqlRecordSet: background fetch --------------------------------------------

TSqlRecordSet::~TSqlRecordSet() {
  const TInDestructor inDestructor;  // nothing may leave a destructor
  try {
    StopBackgroundFetch();
  } catch (...) {
    // Destructor: nothing may leave it.
  }
}

bool TSqlRecordSet::UseFetchLock() const { return FSqlCommand != nullptr && FSqlCommand->FNonBlocking; }

bool TSqlRecordSet::BackgroundFetching() const {
  return FFetchExecutor != nullptr && FFetchExecutor->ThreadState() != tsFinished;
}

void TSqlRecordSet::FetchAll() {
  TSqlCommand* cmd = FSqlCommand;
  if (cmd == nullptr) {
    TCRRecordSet::FetchAll();
    return;
  }
  if (cmd->GetCursorState() >= csFetchingAll && !IsDynamicCursor()) return;
  cmd->SetCursorState(csFetchingAll);
  // A record set that keeps one block (forward only, server cursors) would
  // have its rows overwritten under the reader: it fetches on this thread.
  const bool inWorker = FFetchExecutor != nullptr && FFetchExecutor->InThread();
  if (!cmd->FNonBlocking || FUniDirectional || ReuseFetchBlock() || inWorker) {
    TCRRecordSet::FetchAll();
    return;
  }
  FreeThreadWrapper(FFetchExecutor);
  {
    TFetchReaderLock guard(*cmd);
    FFetchError.reset();
  }
  auto* w = new TSqlThreadWrapper(cmd, nullptr);
  w->FRunMethod = [this, w] { BackgroundFetch(w); };
  w->OnException = TCRThreadExceptionEvent::Bind<&TSqlRecordSet::FetchException>(this);
  w->OnTerminate = TCRThreadTerminateEvent::Bind<&TSqlRecordSet::FetchTerminate>(this);
  w->OnSendEvent = TCRThreadEvent::Bind<&TSqlRecordSet::FetchEvent>(this);
  StringHeap()->SetThreadSafety(true);
  FFetchExecutor = w;
}

void TSqlRecordSet::BackgroundFetch(TSqlThreadWrapper* worker) {
  TSqlCommand* cmd = FSqlCommand;
  while (!FWaitForFetchBreak && !worker->Terminated()) {
    {
      TCriticalSectionLock guard(cmd->FLock);
      try {
        if (!BackgroundFetchStep()) return;
      } catch (const std::exception& e) {
        // Kept under the lock, so that the reader's next fetch step finds it.
        KeepFetchError(e);
        return;
      }
    }
    // A caller waiting for the lock goes first (TFetchReaderLock).
    while (cmd->FLockWaiters.load() > 0 && !FWaitForFetchBreak && !worker->Terminated()) std::this_thread::yield();
  }
}

// The fetch step of the worker: Fetch without touching the reader's
// position flags.
bool TSqlRecordSet::BackgroundFetchStep() {
  TCRCommand* cmd = GetCommand();
  const TCursorState state = cmd->GetCursorState();
  if (state == csInactive || state == csFetched) return false;
  bool cancel = false;
  DoBeforeFetch(cancel);
  if (cancel) return false;
  bool result;
  try {
    result = InternalFetch(false);
  } catch (...) {
    DoAfterFetch();
    throw;
  }
  DoAfterFetch();
  return result;
}

bool TSqlRecordSet::KeepFetchError(const std::exception& e) {
  bool fail = true;
  const auto* ex = dynamic_cast<const Exception*>(&e);
  if (IgnoreBackgroundFetchError(e) || (ex != nullptr && ex->Message() == kFetchCanceled)) {
    fail = false;
  } else if (ex != nullptr && FSqlCommand->FConnection != nullptr && dynamic_cast<const ECRError*>(ex) != nullptr) {
    FSqlCommand->FConnection->DoError(*ex, fail);
  }
  if (fail && !FFetchError) FFetchError.reset(CopyException(FSqlCommand, e));
  return fail;
}

void TSqlRecordSet::FetchException(TObject*, Exception* e, bool& fail) {
  if (e == nullptr) return;
  TCriticalSectionLock guard(FSqlCommand->FLock);
  KeepFetchError(*e);
  // Kept for the reader: not for the application handler as well.
  fail = false;
}

void TSqlRecordSet::FetchTerminate(TObject*) {
  TCriticalSectionLock guard(FSqlCommand->FLock);
  StringHeap()->SetThreadSafety(false);
  if (IndexFieldCount() > 0) {
    try {
      TMemData::SortItems();
    } catch (const std::exception& e) {
      if (!FFetchError) FFetchError.reset(CopyException(FSqlCommand, e));
    }
  }
}

void TSqlRecordSet::FetchEvent(TObject*, void* event) {
  if (event == kAfterFetchEvent && FOnAfterFetch) FOnAfterFetch();
}

void TSqlRecordSet::DoAfterFetch() {
  if (!FOnAfterFetch) return;
  if (FFetchExecutor != nullptr && FFetchExecutor->InThread())
    FFetchExecutor->SendEvent(kAfterFetchEvent);
  else
    FOnAfterFetch();
}

void TSqlRecordSet::SortItems() {
  TSqlCommand* cmd = FSqlCommand;
  if (!UseFetchLock()) {
    TCRRecordSet::SortItems();
    return;
  }
  {
    TFetchReaderLock guard(*cmd);
    const TCursorState state = cmd->GetCursorState();
    if (state == csFetched || (FFetchExecutor != nullptr && FFetchExecutor->InThread())) {
      TCRRecordSet::SortItems();
      return;
    }
    if (state >= csFetchingAll) {
      // Fetching already: the sort runs when the worker ends
      // (FetchTerminate).
      if (FFetchExecutor != nullptr) FFetchExecutor->Resume();
      return;
    }
  }
  // Not under the lock: FetchAll waits for an old worker, which may need it.
  FetchAll();
  TFetchReaderLock guard(*cmd);
  if (FFetchExecutor != nullptr)
    FFetchExecutor->Resume();
  else if (IndexFieldCount() > 0)
    TMemData::SortItems();
}

void TSqlRecordSet::ExecFetch(bool disableInitFields) {
  TCRRecordSet::ExecFetch(disableInitFields);
  if (FFetchExecutor != nullptr && FFetchExecutor->ThreadState() == tsSuspended) SortItems();
}

void TSqlRecordSet::BreakFetch() {
  TCRRecordSet::BreakFetch();
  FreeThreadWrapper(FFetchExecutor);
}

void TSqlRecordSet::StopBackgroundFetch() {
  if (FFetchExecutor == nullptr) return;
  if (FFetchExecutor->InThread()) {
    FWaitForFetchBreak = true;
    FFetchExecutor->TryTerminate();
    return;
  }
  const bool running = BackgroundFetching();
  if (running) FWaitForFetchBreak = true;
  FreeThreadWrapper(FFetchExecutor);
  // The caller stopped it: what it failed with no longer matters.
  FFetchError.reset();
  if (running) FWaitForFetchBreak = false;
  StringHeap()->SetThreadSafety(false);
}

void TSqlRecordSet::WaitForFetch() {
  if (FFetchExecutor == nullptr || FFetchExecutor->InThread()) return;
  FFetchExecutor->WaitFor();
  std::unique_ptr<Exception> error;
  {
    TFetchReaderLock guard(*FSqlCommand);
    error = std::move(FFetchError);
  }
  if (error) error->Raise();
}

void TSqlRecordSet::Disconnect() {
  if (UseFetchLock()) BreakFetch();
  FDisconnectedMode = GetConnection() != nullptr && GetConnection()->FDisconnectedMode;
  TCRRecordSet::Disconnect();
}

bool TSqlRecordSet::Fetch(bool fetchBack) {
  if (!UseFetchLock()) return TCRRecordSet::Fetch(fetchBack);
  TFetchReaderLock guard(*FSqlCommand);
  if (FFetchError && !(FFetchExecutor != nullptr && FFetchExecutor->InThread())) {
    std::unique_ptr<Exception> error = std::move(FFetchError);
    error->Raise();
  }
  return TCRRecordSet::Fetch(fetchBack);
}

bool TSqlRecordSet::InternalFetch(bool fetchBack) {
  if (!UseFetchLock()) return TCRRecordSet::InternalFetch(fetchBack);
  TFetchReaderLock guard(*FSqlCommand);
  return TCRRecordSet::InternalFetch(fetchBack);
}

void TSqlRecordSet::GetNextRecord(void* recBuf) {
  if (!UseFetchLock()) {
    TCRRecordSet::GetNextRecord(recBuf);
    return;
  }
  TFetchReaderLock guard(*FSqlCommand);
  TCRRecordSet::GetNextRecord(recBuf);
}

void TSqlRecordSet::GetPriorRecord(void* recBuf) {
  if (!UseFetchLock()) {
    TCRRecordSet::GetPriorRecord(recBuf);
    return;
  }
  TFetchReaderLock guard(*FSqlCommand);
  TCRRecordSet::GetPriorRecord(recBuf);
}

bool TSqlRecordSet::GetEOF() const {
  if (!UseFetchLock()) return TCRRecordSet::GetEOF();
  TFetchReaderLock guard(*FSqlCommand);
  return TCRRecordSet::GetEOF();
}

bool TSqlRecordSet::GetBOF() const {
  if (!UseFetchLock()) return TCRRecordSet::GetBOF();
  TFetchReaderLock guard(*FSqlCommand);
  return TCRRecordSet::GetBOF();
}

void TSqlRecordSet::SetToBegin() {
  if (!UseFetchLock()) {
    TCRRecordSet::SetToBegin();
    return;
  }
  TFetchReaderLock guard(*FSqlCommand);
  TCRRecordSet::SetToBegin();
}

void TSqlRecordSet::SetToEnd() {
  if (!UseFetchLock()) {
    TCRRecordSet::SetToEnd();
    return;
  }
  TFetchReaderLock guard(*FSqlCommand);
  TCRRecordSet::SetToEnd();
}

int32_t TSqlRecordSet::GetRecordCount() const {
  if (!UseFetchLock()) return TCRRecordSet::GetRecordCount();
  TFetchReaderLock guard(*FSqlCommand);
  return TCRRecordSet::GetRecordCount();
}

}  // namespace jvo
