// TScSecureConnectionParameters: the recipe of a pooled connection and the
// key of its pool. Equals compares every field that changes what is at the
// other end or how it is protected: pool sizes and lifetime, group name,
// bind address, host, port, IP version, the proxy options, the provider
// name, IsSecure, the tunnel target, the I/O handler (by identity) and all
// of the SSL options. Host and other names compare without regard to ASCII
// case; file names, keys and cipher lists of the SSL options exactly. Only
// Timeout is left out, so requests that differ in it alone share a pool. A
// connection set up with certificate checks off is therefore never handed
// to a request that asked for them.
//
// TScSecureConnection: a reference-counted, buffered byte connection over
// one transport (TCRVioTcp, or TCRVioHandler when an I/O handler provides
// the secure channel). It writes blocks and CR LF lines and reads blocks and
// CR LF lines through a 32 KB buffer. It starts with one reference; the last
// Release destroys it (Disconnect, then the transport). One thread uses a
// connection at a time; the state flags are guarded by FLock.
//
// Pooled connections: FPool is set while a pool has lent the connection (it
// keeps the pool alive even after the pool manager is cleared). Disconnect
// of a lent connection invalidates the pool and hands the connection back,
// which drops it; TryReturnToPool hands a healthy connection back for reuse.
//
// ReadLine raises ELineTooLong when no CR LF comes within MaxLength bytes;
// a transport read that ends the stream raises (RaiseLastError): a read
// that got nothing within the time-out as SocketException "Timeout expired:
// the server sent nothing for N s", the transport's SocketException when it
// recorded another error, otherwise "Error on data
// reading from the connection: " CR LF "An existing connection was forcibly
// closed by the remote host". Write raises SocketException when the
// transport did not take every byte.
#pragma once

#include <chrono>

#include <atomic>
#include <cstdint>
#include <memory>

#include "rtl/sync.h"
#include "rtl/ustring.h"
#include "transport/connection_options.h"
#include "transport/cr_vio.h"
#include "transport/cr_vio_handler.h"
#include "transport/cr_vio_tcp.h"

namespace jvo {

class TScCancellationToken;
class TScConnectionPool;

class TScSecureConnectionParameters : public TCRPersistentOptions {
  JVO_CLASS(TScSecureConnectionParameters, TCRPersistentOptions)
 public:
  void AssignTo(TCRPersistentOptions* Dest) const override;
  bool Equals(const TScSecureConnectionParameters* ConnectionParameters) const;
  TProxyOptions& ProxyOptions() { return FProxyOptions; }
  const TProxyOptions& ProxyOptions() const { return FProxyOptions; }
  TSSLOptions& SSLOptions() { return FSSLOptions; }
  const TSSLOptions& SSLOptions() const { return FSSLOptions; }

  int32_t MinPoolSize = 0;
  int32_t MaxPoolSize = 100;
  int32_t ConnectionLifeTime = 0;  // ms; 0 = unlimited
  String ConnectionGroupName;
  String ProviderName;
  String BindAddress;
  String Hostname;
  int32_t Port = 0;
  TIPVersion IPVersion = ivIPv4;
  int32_t Timeout = 0;  // seconds
  bool IsSecure = false;
  TCRIOHandler* IOHandler = nullptr;  // not owned
  // TunnelTarget: "host:port" that a CONNECT through the HTTP proxy at
  // Hostname:Port opens on this connection; empty without a proxy. A tunnel
  // to one server is never handed to a request for another.
  String TunnelTarget;

 private:
  TProxyOptions FProxyOptions;
  TSSLOptions FSSLOptions;
};

// ELineTooLong: ReadLine met no line end within its limit.
JVO_SIMPLE_EXCEPTION(ELineTooLong, Exception)

class TScSecureConnection {
 public:
  static constexpr int32_t BufferSize = 32768;

  TScSecureConnection();
  ~TScSecureConnection();
  TScSecureConnection(const TScSecureConnection&) = delete;
  TScSecureConnection& operator=(const TScSecureConnection&) = delete;

  void AddRef();
  // Release: one reference less; destroys the object at the last one. A count
  // below 1 is an assertion failure.
  void Release();
  int32_t RefCount() const { return FRefCount.load(); }

  void CreateVio(const TScSecureConnectionParameters& ConnectionParameters);
  // InitVio: adopts AVio, a transport made elsewhere (ownership passes here,
  // also on failure). Any transport will do; tests hand in one over memory.
  void InitVio(const TScSecureConnectionParameters& ConnectionParameters, std::unique_ptr<TCRVio> AVio);
  void AssignSession(TScSecureConnection* Source) { (void)Source; }
  void Bind(const String& BindAddress);
  void Connect();
  void Disconnect();
  void Abort();
  bool CheckIsConnected();
  bool IsValid();
  void TryReturnToPool();

  int32_t Write(const uint8_t* Buffer, int32_t Offset, int32_t Count);
  void Write(const TBytes& Buffer);
  void WriteLine(const String& Str);
  int32_t ReadNoWait(uint8_t* Buffer, int32_t Offset, int32_t Count);
  // Read: buffered bytes first, then at most one transport read (straight
  // into Buffer for 2048 bytes or more). A null Buffer discards.
  int32_t Read(uint8_t* Buffer, int32_t Offset, int32_t Count);
  String ReadLine(TScCancellationToken* CancellationToken, int32_t MaxLength = 1 << 20);
  int32_t CheckForDataOnSource(int32_t NeedCount, int32_t TimeoutMSec);
  bool WaitForData(int32_t MillisecondsTimeout);
  void ClearBuffer();
  int32_t BufferedCount() const { return FWritePos - FReadPos; }
  void SetReadWriteTimeout(int32_t Value);
  // SetDeadline: the reads of the exchange under way end by Deadline (a
  // steady-clock time; the default: none): each waits no longer than what
  // is left (in whole seconds, rounded up, at most the read time-out), and
  // a read once it has passed raises SocketException "The exchange took
  // longer than its time limit of N s" (N: LimitSeconds). A connection
  // handed to another exchange gets that exchange's deadline.
  void SetDeadline(std::chrono::steady_clock::time_point Deadline, int32_t LimitSeconds);
  void ClearDeadline();
  void SetSocketOption(int32_t OptionLevel, int32_t OptionName, int32_t OptionValue);
  [[noreturn]] void RaiseLastError();
  String GetLocalIP();
  String GetRemoteIP();
  int32_t GetLocalPort();
  int32_t GetRemotePort();

  bool IsConnected() const { return FIsConnected.load(); }
  bool GetIsSecure();
  void SetIsSecure(bool Value);
  void SetOnAsyncReceive(TCRVioNotifyEvent Value);
  void SetAfterDisconnect(TCRVioNotifyEvent Value);
  TCRVio* Vio() const { return FVio.get(); }

 private:
  friend class TScConnectionPool;
  void SetupVio(const TScSecureConnectionParameters& ConnectionParameters, std::unique_ptr<TCRVio> Plain);
  // BeforeRead: the transport's wait cut to the deadline's rest; raises
  // once the deadline has passed.
  void BeforeRead();
  [[noreturn]] void RaiseDeadlinePassed(int32_t Code);
  int32_t BufferedCopy(uint8_t* Buffer, int32_t Offset, int32_t Count);
  void Compact();
  TCRVioTcp* Tcp() const;

  std::atomic<int32_t> FRefCount{1};
  bool FHasDeadline = false;
  std::chrono::steady_clock::time_point FDeadline{};
  int32_t FDeadlineSeconds = 0;
  int32_t FReadTimeout = 0;  // seconds, as set; the transport's may be cut to the deadline
  TBytes FTmpBuffer;
  TBytes FReadBuffer;
  int32_t FReadPos = 0;
  int32_t FWritePos = 0;
  TCriticalSection FLock;
  std::unique_ptr<TCRVio> FVio;
  bool FIsSecure = false;
  uint32_t FConnectionTime = 0;
  int32_t FPoolVersion = 0;
  std::shared_ptr<TScConnectionPool> FPool;
  std::atomic<bool> FIsConnected{false};
  bool FIsDisconnected = false;
  TCRVioNotifyEvent FOnAsyncReceive;
};

}  // namespace jvo
