// TTcpListenerThread: a thread that listens on a TCP address and hands every
// accepted connection to its owner through events, all called on the
// listener's own thread.
//
// The constructor binds and listens (raising SocketException when it cannot;
// no thread is started then) and starts the thread. The thread calls
// OnStarted, then loops until it is terminated or OnCheckStop returns true:
// it waits for a connection and passes the accepted transport to OnAccepted.
// A failure inside one pass (a failed accept, a handler that raised) goes to
// OnError and the loop goes on; a failure while the listener is being
// terminated is not reported. At the end the listening socket is closed,
// OnStopped is called and ListenerFinished becomes true, also when the loop
// ended with an exception (kept as the thread's FatalException).
//
// Terminate closes the listening socket, which wakes the wait at once; the
// destructor terminates and waits for the thread.
#pragma once

#include <atomic>
#include <memory>

#include "rtl/exception.h"
#include "rtl/method.h"
#include "rtl/thread.h"
#include "transport/cr_vio_tcp.h"

namespace jvo {

// OnAccepted receives the accepted transport; a handler takes it by moving
// it out, whatever it leaves is closed and freed by the listener.
using TTcpAcceptedEvent = TMethod<void(TObject* Sender, std::unique_ptr<TCRVioTcp>&& Vio)>;
using TTcpErrorEvent = TMethod<void(TObject* Sender, const Exception& E)>;
using TTcpCheckStopEvent = TMethod<bool(TObject* Sender)>;

struct TTcpListenerEvents {
  TNotifyEvent OnStarted;
  TNotifyEvent OnStopped;
  TTcpAcceptedEvent OnAccepted;
  TTcpErrorEvent OnError;
  // OnCheckStop: true ends the loop; checked before each wait.
  TTcpCheckStopEvent OnCheckStop;
};

class TTcpListenerThread final : public TThread {
  JVO_CLASS(TTcpListenerThread, TThread)
 public:
  // ReceiveTimeout is the transport's receive timeout (SetReceiveTimeout);
  // KeepAlive sets SO_KEEPALIVE on the listening socket, which accepted
  // connections inherit.
  TTcpListenerThread(const TTcpListenerEvents& Events, const String& BindAddress, int32_t Port,
                     TIPVersion IPVersion, int32_t ReceiveTimeout, bool KeepAlive, int32_t Backlog);
  ~TTcpListenerThread() override;

  // ListenerFinished: the loop has ended, the socket is closed and
  // OnStopped has been called.
  bool ListenerFinished() const { return FFinished.load(); }

 protected:
  void Execute() override;
  void TerminatedSet() override;

 private:
  void AcceptOne();
  void Finish();

  TTcpListenerEvents FEvents;
  std::unique_ptr<TCRVioTcp> FVio;
  std::atomic<bool> FFinished{false};
};

}  // namespace jvo
