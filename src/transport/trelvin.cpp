#include "transport/trelvin.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>
#include <iterator>

#include "foundation/cr_functions.h"
#include "foundation/file_io.h"

namespace jvo {

namespace {
// The program path as the process was started with it (first argument).
String ProcessExeName() {
  TBytes cmdline;
  if (ReadWholeFile("/proc/self/cmdline", SIZE_MAX, cmdline) != TFileIoResult::Ok) return String();
  const auto end = std::find(cmdline.begin(), cmdline.end(), uint8_t(0));
  return Utf8ToString(std::string_view(reinterpret_cast<const char*>(cmdline.data()), size_t(end - cmdline.begin())));
}

int32_t NextSlot(int32_t i) { return i + 1 == TTrelvin::kCacheSize ? 0 : i + 1; }
}  // namespace


// --- TEventSendThread ---------------------------------------------------

TEventSendThread::TEventSendThread(TTrelvin* ATrelvin) : FTrelvin(ATrelvin) {
  FThread = std::thread([this] { Execute(); });
}

TEventSendThread::~TEventSendThread() {
  // A destructor lets no cancel unwind it (the join is a cancellation point).
  const TNoCancel noCancel;
  Join();
}

void TEventSendThread::Terminate() {
  FTrelvin->FStopAtMs.store(SteadyMs() + int64_t(FTrelvin->SendTimeout) + 1000);
  FTerminated.store(true);
  FTrelvin->FNewMesEvent.SetEvent();
  (void)FEndEvent.WaitFor(1000);
}

void TEventSendThread::Join() {
  if (FThread.joinable()) FThread.join();
}

void TEventSendThread::Execute() {
  TTrelvin& t = *FTrelvin;
  try {
    while (!FTerminated.load()) {
      (void)t.FNewMesEvent.WaitFor(INFINITE);
      // Once asked to end, what is still queued goes out while the drain
      // time lasts and is dropped after it: the monitor is best effort and
      // must not hold the host's unload or exit.
      while (t.FCacheHead.load() != t.FCacheTail.load() && !StopTimePassed(t.FStopAtMs)) {
        int32_t head = t.FCacheHead.load();
        const std::unique_ptr<TMonitorMessage> m = std::move(t.FEventCache[size_t(head)]);
        if (m) t.FQueuedBytes.fetch_sub(m->Footprint());
        bool isFinish = false;
        int32_t eventType = -1;
        if (auto* em = dynamic_cast<TEventMessage*>(m.get())) eventType = em->EventType;
        isFinish = eventType == 1;
        bool wasActive = false;
        bool active = false;
        // A connection that died between the two probes and was opened
        // again is new to the monitor as well: it gets the startup message.
        bool reconnected = false;
        try {
          wasActive = t.FPacker && t.FPacker->CheckActive();
          active = isFinish ? wasActive : t.IsMonitorActive(&reconnected);
        } catch (...) {
          active = false;
        }
        FConnectEvent.SetEvent();
        if (active) {
          TStartupMessage* startup = t.GetStartupMessage();
          if ((!wasActive || reconnected) && eventType != 0) t.FPacker->WriteMessage(*startup);
          t.FPacker->WriteMessage(*m);
          if (isFinish) t.FPacker->Close();
        }
        t.FCacheHead.store(NextSlot(head));
      }
    }
  } catch (...) {
    // The monitor is optional: a failing sender drops its messages and never reaches the host.
  }
  FConnectEvent.SetEvent();
  FEndEvent.SetEvent();
}

// --- TTrelvin -----------------------------------------------------------

TTrelvin::TTrelvin() = default;

TTrelvin::~TTrelvin() {
  const TInDestructor inDestructor;  // nothing may leave a destructor
  // A child that no fork handler ran in forgets its parent's sender here.
  SeeProcess();
  if (FSendThread) {
    FSendThread->Terminate();
    FSendThread->Join();
    FSendThread.reset();
  }
  // Messages the thread never handled (it ended early) go with the ring.
  FPacker.reset();
}

void TTrelvin::ForgetInChild(void* Self) noexcept {
  TTrelvin& t = *static_cast<TTrelvin*>(Self);
  // The parent's sender, its events and its packer (whose socket the
  // transport's hook gave up) stay behind in this process, untouched: the
  // thread is not here to be joined, and a waiter of the parent may be
  // counted on their conditions.
  (void)t.FSendThread.release();
  (void)t.FPacker.release();
  t.FSenderStarted = false;
  t.FStopAtMs.store(0);
  // What the parent queued is the parent's to send.
  for (auto& slot : t.FEventCache) slot.reset();
  t.FCacheHead.store(0);
  t.FCacheTail.store(0);
  t.FQueuedBytes.store(0);
  t.FNewMesEvent.MakeAnew();
}

TStartupMessage* TTrelvin::GetStartupMessage() {
  const std::lock_guard<TForkSafeMutex> guard(FAddEventLock);
  if (!FStartupMessage) {
    auto msg = std::make_unique<TStartupMessage>();
    msg->ProcessId = 0;
    msg->EventType = 0;
    msg->Description = Caption + u" monitoring is started";
    msg->ExeName = ProcessExeName();
    FStartupMessage = std::move(msg);
  }
  return FStartupMessage.get();
}

void TTrelvin::AddEvent(std::unique_ptr<TMonitorMessage> Msg, bool Wait) {
  bool startSender = false;
  {
    std::lock_guard<TForkSafeMutex> guard(FAddEventLock);
    int32_t tail = FCacheTail.load();
    int32_t next = NextSlot(tail);
    const size_t bytes = Msg->Footprint();
    const bool empty = tail == FCacheHead.load();
    // Full, or past the byte bound: the message is dropped.
    if (next == FCacheHead.load() || (!empty && FQueuedBytes.load() + bytes > kMaxQueuedBytes)) {
      FDropped.fetch_add(1);
      return;
    }
    FQueuedBytes.fetch_add(bytes);
    FEventCache[size_t(tail)] = std::move(Msg);
    FCacheTail.store(next);
    startSender = !std::exchange(FSenderStarted, true);
  }
  FNewMesEvent.SetEvent();
  if (!startSender) return;
  // The sender's first connection attempt is waited for with no lock
  // held: other producers keep queuing.
  std::unique_ptr<TEventSendThread> sender;
  try {
    sender = std::make_unique<TEventSendThread>(this);
  } catch (...) {
    std::lock_guard<TForkSafeMutex> guard(FAddEventLock);
    FSenderStarted = false;  // the next message tries again
    throw;
  }
  TEventSendThread* started = sender.get();
  {
    std::lock_guard<TForkSafeMutex> guard(FAddEventLock);
    FSendThread = std::move(sender);
  }
  // The driver always runs as a shared library: the first connection
  // attempt is given a moment, so that the first messages find it made.
  if (Wait) started->WaitFirstAttempt();
}

void TTrelvin::WaitFirstAttempt() {
  TEventSendThread* sender;
  {
    std::lock_guard<TForkSafeMutex> guard(FAddEventLock);
    sender = FSendThread.get();
  }
  if (sender != nullptr) sender->WaitFirstAttempt();
}

// The ring owns what it holds: it gets a copy of the startup message.
void TTrelvin::Startup(bool Wait) { AddEvent(std::make_unique<TStartupMessage>(*GetStartupMessage()), Wait); }

void TTrelvin::Finish() {
  {
    const std::lock_guard<TForkSafeMutex> guard(FAddEventLock);
    if (!FSenderStarted) return;
  }
  auto msg = std::make_unique<TEventMessage>();
  msg->ProcessId = 0;
  msg->EventType = 1;
  msg->Description = Caption + u" monitoring is finished";
  AddEvent(std::move(msg));
}

void TTrelvin::SendEventStart(TMonitorEvent& Event) {
  auto msg = std::make_unique<TEventStartMessage>();
  Event.EventID = uint32_t(FLastEventID.fetch_add(1) + 1);
  msg->ProcessId = 0;
  msg->EventType = Event.EventType;
  msg->Description = Event.Description;
  msg->StartTime = GetTickCount();
  msg->EventID = int32_t(Event.EventID);
  static_cast<TMonitorObjectRef&>(*msg) = Event;
  msg->SetSQL(Event.SQL);
  msg->Params = Event.Params;
  msg->CallStack = Event.CallStack;
  AddEvent(std::move(msg));
}

void TTrelvin::SendEventEnd(const TMonitorEvent& Event) {
  auto msg = std::make_unique<TEventEndMessage>();
  msg->ProcessId = 0;
  msg->EventType = Event.EventType;
  msg->Description = Event.Description;
  msg->EndTime = GetTickCount();
  msg->EventID = Event.EventID != 0 ? int32_t(Event.EventID) : FLastEventID.load();
  msg->Failed = Event.Failed ? 1 : 0;
  msg->ErrorText = Event.ErrorText;
  msg->Params = Event.Params;
  msg->RowsAffected = Event.RowsAffected;
  AddEvent(std::move(msg));
}

void TTrelvin::SendEvent(TMonitorEvent& Event) {
  SendEventStart(Event);
  SendEventEnd(Event);
}

bool TTrelvin::IsMonitorActive(bool* Opened) {
  if (Opened != nullptr) *Opened = false;
  if (FPacker && FPacker->CheckActive()) return true;
  if (!FPacker) {
    FPacker = std::make_unique<TSocketMessagePacker>();
    FPacker->StopAtMs = &FStopAtMs;
  }
  FPacker->Host = Host;
  FPacker->Port = Port;
  FPacker->ReconnectTimeout = ReconnectTimeout;
  FPacker->SendTimeout = SendTimeout;
  bool opened = FPacker->Open();
  if (Opened != nullptr) *Opened = opened;
  return opened;
}

namespace {
// Never destroyed by a static destructor (EndTrelvin does).
alignas(TTrelvin) unsigned char gTrelvinRoom[sizeof(TTrelvin)];
constinit TTrelvin* gTrelvinMade = nullptr;
}  // namespace

TTrelvin* GetTrelvin() {
  // Made once even under concurrent first calls (a pointer: no destructor
  // is registered for it).
  static TTrelvin* const instance = gTrelvinMade = new (gTrelvinRoom) TTrelvin;
  return instance;
}

void EndTrelvin() noexcept {
  TTrelvin* made = gTrelvinMade;
  gTrelvinMade = nullptr;
  if (made != nullptr) made->~TTrelvin();
}

namespace {
// Made while the library loads, so a fork never meets it half made.
[[maybe_unused]] const bool gTrelvinAtLoad = (static_cast<void>(GetTrelvin()), true);
}  // namespace

}  // namespace jvo
