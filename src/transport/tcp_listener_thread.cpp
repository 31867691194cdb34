#include "transport/tcp_listener_thread.h"

#include <sys/socket.h>

namespace jvo {

TTcpListenerThread::TTcpListenerThread(const TTcpListenerEvents& Events, const String& BindAddress, int32_t Port,
                                       TIPVersion IPVersion, int32_t ReceiveTimeout, bool KeepAlive,
                                       int32_t Backlog)
    : FEvents(Events), FVio(std::make_unique<TCRVioTcp>()) {
  FVio->SetBindAddress(BindAddress);
  FVio->SetPort(Port);
  FVio->SetIPVersion(IPVersion);
  FVio->SetReceiveTimeout(ReceiveTimeout);
  FVio->Bind();
  FVio->SetSocketOption(SOL_SOCKET, SO_KEEPALIVE, KeepAlive ? 1 : 0);
  FVio->Listen(Backlog);
  Start();
}

TTcpListenerThread::~TTcpListenerThread() {
  const TInDestructor inDestructor;  // nothing may leave a destructor
  // Execute uses FVio and the events: stop it before they go.
  TerminateAndWait();
}

void TTcpListenerThread::TerminatedSet() {
  // Wakes a wait or accept in progress; later ones find no socket.
  FVio->Close();
}

void TTcpListenerThread::AcceptOne() {
  if (!FVio->WaitForData(-1) || Terminated()) return;
  TSocketRef sd;
  sockaddr_storage from{};
  FVio->Accept(sd, from);
  std::unique_ptr<TCRVioTcp> accepted = FVio->CreateNew(std::move(sd), from);
  if (FEvents.OnAccepted) FEvents.OnAccepted(this, std::move(accepted));
}

void TTcpListenerThread::Finish() {
  try {
    FVio->Close();
    if (FEvents.OnStopped) FEvents.OnStopped(this);
  } catch (...) {
    FFinished.store(true);
    throw;
  }
  FFinished.store(true);
}

void TTcpListenerThread::Execute() {
  try {
    if (FEvents.OnStarted) FEvents.OnStarted(this);
    while (!Terminated() && !(FEvents.OnCheckStop && FEvents.OnCheckStop(this))) {
      try {
        AcceptOne();
      } catch (const Exception& e) {
        if (!Terminated() && FEvents.OnError) FEvents.OnError(this, e);
      } catch (const std::exception& e) {
        if (!Terminated() && FEvents.OnError) FEvents.OnError(this, Exception(e.what()));
      }
    }
  } catch (...) {
    // The loop's own failure is the one kept; a second one while finishing
    // is dropped.
    try {
      Finish();
    } catch (...) {
      // The loop's own failure is the one passed on.
    }
    throw;
  }
  Finish();
}

}  // namespace jvo
