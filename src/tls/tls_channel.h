// TTlsClientChannel: the TLS client as the rest of the driver sees it. It
// owns no socket: every byte it produces leaves through OnSend and every
// byte it consumes arrives through OnReceive, so the caller decides how the
// records travel (inside PRELOGIN packets during the login's handshake,
// directly on the connection afterwards).
//
// Use: create with filled options (the channel owns them from then on), set
// OnSend and OnReceive (and OnClose), call Connect, then Send and Receive.
// Freeing the channel ends TLS without sending anything.
//
// Time: with the options' FTimeout above 0 the whole handshake, and each
// Receive that has to read, must get the server's bytes within that many
// milliseconds, else EScError seConnectionTimeout (handshake) or
// seTimeoutSession (Receive). The channel waits through OnWaitForData;
// without that event only the handshake is checked, between its reads.
//
// Failures are EScError (handshake and records; bytes that are no TLS
// record are refused on their header, before the length they claim is
// waited for), SocketException when OnReceive reports the end of the
// transport (its text says where: during the handshake, inside a record,
// or between records without close_notify, which may have cut the data
// short), and whatever OnReceive or OnSend raises.
//
// A failure that ends the session is kept, and every later Send and
// Receive raises it again at once, without reading or writing the
// transport: a failed handshake (whatever failed, Connect included), a
// record refused or a failure of what the records carry (the server's
// fatal alert among them), and a failure of OnSend, raised first on the
// thread that was sending (Connect, Send, or a Receive that answered the
// peer's alerts). A Receive whose own data came before its failure returns
// that data; the next call raises. What OnReceive raises or reports after
// the handshake (the transport's end, a time-out) leaves the session as it
// was: a record cut short is read on where it stopped.
//
// Threads: Send and Receive may run on two threads at once; two Receives at
// once, or anything during Connect, are not supported. No lock is held
// while OnSend or OnReceive run: whichever thread drains the output sends
// what the other queued meanwhile (so Send may return while its records are
// still going out through the other thread's OnSend).
//
// The server's close_notify closes the channel for good: the data that
// came before it (also with the last handshake flight) is read first, then
// every Receive returns 0 without reading the transport again, the first of
// them calling OnClose. It is answered with the client's own close_notify,
// after which nothing may be sent: a later Send raises seConnectionClosed.
//
// Ended / RaiseEnd: whether the session has ended (closed by the server or
// failed), and that end raised (the kept failure, or seConnectionClosed
// for the close), for a caller that must not wait for input such a session
// will never deliver.
//
// Receive takes one record at most and returns 0 for a record that carries
// no application data (an empty record, as TLS 1.0 CBC senders put before
// each real one, a session ticket, a key update, a warning alert) as well
// as at the close. ReceiveData is the read of a byte stream: it reads on
// until data, the close, an error or the deadline, so its 0 always means
// the peer closed. A peer cannot keep it reading for ever: more than
// TRecordLayer::MaxEmptyRecords records in a row without data are an error
// (session tickets aside: only a bounded number of them is kept).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "rtl/method.h"
#include "tls/handshake_message.h"
#include "tls/receive_buffer.h"
#include "tls/record_layer.h"
#include "tls/tls_options.h"

namespace jvo {

using TTlsSendEvent = TMethod<void(const uint8_t* Data, int32_t Count)>;
// TTlsReceiveEvent: stores 1..Count bytes at Buffer[Offset] and returns how
// many; a value below 1 means the transport is closed.
using TTlsReceiveEvent = TMethod<int32_t(TBytes& Buffer, int32_t Offset, int32_t Count)>;
// TTlsWaitEvent: waits up to TimeoutMs for bytes to read from the transport;
// false when none arrived in that time.
using TTlsWaitEvent = TMethod<bool(int32_t TimeoutMs)>;

class TTlsClientChannel : public TObject {
  JVO_CLASS(TTlsClientChannel, TObject)
 public:
  static constexpr int32_t ReceiveBlockSize = 18432;

  explicit TTlsClientChannel(std::unique_ptr<TTlsClientOptions> Options);
  ~TTlsClientChannel() override;
  TTlsClientChannel(const TTlsClientChannel&) = delete;
  TTlsClientChannel& operator=(const TTlsClientChannel&) = delete;

  // NotifyError: called with the first exception raised while output is
  // handed to OnSend, before it leaves the channel.
  virtual void NotifyError(const Exception& E);
  virtual int32_t GetAvailable();
  virtual void Connect();
  int32_t Send(const uint8_t* Data, int32_t Offset, int32_t Count);
  int32_t Receive(TBytes& Buffer, int32_t Offset, int32_t Count);
  // ReceiveData: 1..Count bytes, or 0 once the peer has closed (OnClose
  // called); Count 0 returns 0 without reading. The pointer form stores
  // them at Buffer, which must hold Count bytes.
  int32_t ReceiveData(TBytes& Buffer, int32_t Offset, int32_t Count);
  int32_t ReceiveData(uint8_t* Buffer, int32_t Count);
  bool Ended() const { return FFailed.load(std::memory_order_acquire) || FPeerClosed.load(std::memory_order_acquire); }
  // TransportEnded: a read met the end of the transport's stream (the
  // server closed the connection, between records or inside one); every
  // later read that needs more meets it again.
  bool TransportEnded() const { return FTransportEnded.load(std::memory_order_acquire); }
  void RaiseEnd();

  TTlsSendEvent OnSend;
  TTlsReceiveEvent OnReceive;
  TNotifyEvent OnClose;
  TTlsWaitEvent OnWaitForData;
  void SetOnData(const TNotifyEvent& Event) { FReceiveBuffer->SetOnData(Event); }
  TTlsClientOptions& Options() { return *FOptions; }
  TTlsSessionParameters& SessionParameters() { return FRecordLayer->HandshakeLayer()->SessionParameters(); }
  // ServerChain: the server's certificates as received (DER, end-entity first).
  const std::vector<TBytes>& ServerChain() const { return FRecordLayer->HandshakeLayer()->ServerChain(); }
  TScSSLProtocol Protocol() const { return FRecordLayer->HandshakeLayer()->GetVersion(); }
  uint8_t CipherSuite() const { return FRecordLayer->HandshakeLayer()->SessionParameters().FCipherSuite; }

 private:
  // FlushOutput: for Connect and Send, which take the send gate and drain
  // all queued output. OfferOutput: for Receive, which never waits for the
  // gate nor sends while a Send holds it (see the .cpp).
  void FlushOutput();
  void OfferOutput();
  // DrainHeld: with the gate held, all queued output and every request
  // made meanwhile. ServeLeftRequests: after the gate is released, the
  // requests others made while it was held (nothing when there are none).
  void DrainHeld();
  void ServeLeftRequests();
  void DrainRequested();
  void DrainOutput();
  void ReadRecordData(int32_t Needed);
  // RaiseTransportEnded: the SocketException for a transport that ended,
  // naming where: in the handshake, inside a record, or between records
  // without close_notify (the data may be cut short).
  [[noreturn]] void RaiseTransportEnded();
  // ReportClose: sets Closed; calls OnClose the first time.
  void ReportClose(bool& Closed);
  // ProcessInput: the records in the buffer, reading the rest of a record
  // that has not all come; DataFirst: not while data of whole records waits
  // for the caller (the record's rest stays for the next read).
  TRecordResult ProcessInput(bool DataFirst);
  // ProcessRecords: the record layer's loop; its failure ends the session.
  TRecordResult ProcessRecords(int32_t& Missing);
  // ReadDecrypted: up to Count bytes of the receive buffer into Buffer.
  int32_t ReadDecrypted(uint8_t* Buffer, int32_t Count);
  // ReceiveRecord: buffered data, else what one record brings; Closed is
  // set when the peer's close_notify ended it. StartTime starts the
  // session's clock for the reads of the transport it makes.
  int32_t ReceiveRecord(uint8_t* Buffer, int32_t Count, bool StartTime, bool& Closed);
  // StartClock: the time allowed (FTimeout), reported with Code when it
  // runs out; counted from now on when Now, else from the first wait for
  // the transport (a Receive that buffered data serves reads no clock).
  // WaitForInput: before each read of the transport.
  void StartClock(TScErrorCode Code, bool Now);
  void WaitForInput();
  // KeepFailure: remembers the session's first failure; RaiseFailure
  // raises a copy of it, if there is one.
  void KeepFailure(const Exception& E);
  void RaiseFailure();
  [[noreturn]] void RaiseClosed();

  std::mutex FSendGate;
  std::atomic<bool> FFlushRequested{false};
  // FPeerClosed: the server's close_notify arrived (and was answered); set
  // by the receiving thread, read by a sending one. FCloseReported: a read
  // has reported it (OnClose called); the receiving thread's.
  std::atomic<bool> FPeerClosed{false};
  std::atomic<bool> FTransportEnded{false};
  bool FCloseReported = false;
  // FFailure is set once, under FFailureLock; FFailed tells that it is, so
  // a call looks at the lock only after a failure.
  std::mutex FFailureLock;
  std::unique_ptr<Exception> FFailure;
  std::atomic<bool> FFailed{false};
  // FSendFailed: OnSend has failed (nothing more is offered to it).
  std::atomic<bool> FSendFailed{false};

  std::chrono::steady_clock::time_point FDeadline;
  bool FDeadlineSet = false;
  bool FClockRunning = false;
  TScErrorCode FTimeoutCode = seConnectionTimeout;

  std::unique_ptr<TTlsClientOptions> FOptions;
  std::unique_ptr<TRecordBuffer> FRecordBuffer;
  std::unique_ptr<TRecordLayer> FRecordLayer;
  std::unique_ptr<TReceiveBuffer> FReceiveBuffer;
};

}  // namespace jvo
