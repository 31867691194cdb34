// TCRVioTcp: the TCP transport. Resolves a host, connects over IPv4, IPv6 or
// either (ivIPBoth tries each resolved address in turn), optionally within a
// connection timeout enforced by a connector thread, optionally through an
// HTTP proxy asked to tunnel with CONNECT; then moves bytes with recv/send.
// It can also bind, listen and accept, and tells local and remote addresses.
//
// Connect raises SocketException when no connection could be made; a failed
// attempt leaves no socket. A failed proxy handshake raises after the
// connection to the proxy was made and leaves it open (the caller closes).
//
// Timed connect: the connector thread works on a connect attempt of its own
// (socket, address, error text), shared with the caller and never with the
// transport. The caller adopts the result only while it still waits; after
// the timeout it gives up, shuts the attempt's socket down (which ends a
// pending connect at once) and returns; the connector then closes its socket
// and ends without touching the transport. A Close from another thread while
// a connect is pending ends it with "Socket was aborted".
//
// ReadNoWait / WriteNoWait: one recv / send (MSG_NOSIGNAL). A recv
// interrupted by a signal is retried after 50 ms, at most 3 times; any other
// failure, the receive timeout (EAGAIN) included, records "Error on data
// reading from the connection..." with errno and returns 0. A peer close
// returns 0 with no error.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>

#include "transport/connection_options.h"
#include "transport/cr_vio_socket.h"

namespace jvo {

enum TCRConnectMode { cmBind, cmConnect };

struct TConnectAttempt;

// TConnector: the thread of one timed connect attempt. It shares only the
// attempt record with its creator, and finishes alone when the creator
// gives up; the library joins it (at the latest when it unloads).
class TConnector {
 public:
  TConnector(std::shared_ptr<TConnectAttempt> Attempt);
  ~TConnector();
  // Wait: True when the attempt did NOT end within Timeout milliseconds.
  bool Wait(uint32_t Timeout);
  // Abandon: the creator gives up; the thread finishes alone.
  void Abandon();
  TConnectAttempt& Attempt() { return *FAttempt; }

 private:
  std::shared_ptr<TConnectAttempt> FAttempt;
};

class TCRVioTcp : public TCRVioSocket {
  JVO_CLASS(TCRVioTcp, TCRVioSocket)
 public:
  TCRVioTcp();
  TCRVioTcp(String Hostname, int32_t Port, TIPVersion IPVersion);
  TCRVioTcp(const TProxyOptions* ProxyOptions, String ProviderName, String Hostname, int32_t Port,
            TIPVersion IPVersion);
  ~TCRVioTcp() override;

  int32_t GetAvailable() override;
  bool TryConnect() override;
  void Connect() override;
  int32_t ReadNoWait(uint8_t* Buffer, int32_t Offset, int32_t Count) override;
  int32_t WriteNoWait(const uint8_t* Buffer, int32_t Offset, int32_t Count) override;
  int32_t Write(const uint8_t* Buffer, int32_t Offset, int32_t Count) override;
  void CloseSocket() override;

  void Bind();
  void Listen(int32_t Backlog);
  // Listen: the bound socket listens; it does not block (Accept waits for
  // a connection with poll, then takes it).
  // Accept: waits for the next connection; NewSd is its socket, From its
  // peer address.
  void Accept(TSocketRef& NewSd, sockaddr_storage& From);
  // CreateNew: a transport around an accepted socket.
  std::unique_ptr<TCRVioTcp> CreateNew(TSocketRef NewSd, const sockaddr_storage& From);
  void ShutDown(int32_t How);

  static uint32_t GetSockAddrSize(const sockaddr* SockAddr);
  String GetLocalIP();
  String GetRemoteIP();
  int32_t GetLocalPort();
  int32_t GetRemotePort();
  int32_t GetSocketOption(int32_t OptionLevel, int32_t OptionName);
  void SetSocketOption(int32_t OptionLevel, int32_t OptionName, int32_t OptionValue);

  IScAsyncResult* BeginConnect(const String& AHost, int32_t APort, TIPVersion AIPVersion, AsyncCallback Callback,
                               void* State = nullptr);
  void EndConnect(IScAsyncResult* AsyncResult);
  IScAsyncResult* BeginAccept(AsyncCallback Callback, void* State = nullptr);
  // EndAccept: the accepted transport; the caller owns it.
  TCRVioTcp* EndAccept(IScAsyncResult* AsyncResult);

  // LocalSockAddr / RemoteSockAddr: copies of the addresses; raise "Socket
  // not connected" when there is none.
  sockaddr_storage LocalSockAddr();
  sockaddr_storage RemoteSockAddr();

  const String& ProviderName() const { return FProviderName; }
  TProxyOptions& ProxyOptions() { return FProxyOptions; }

 protected:
  // WaitForConnect: True when the connector ended within the time given;
  // AErrorDesc is the text to report on a timeout (empty here).
  virtual bool WaitForConnect(TConnector& AConnector, uint32_t AConnectionTimeoutMSec, String& AErrorDesc);

 private:
  void ApplySocketSettings();
  bool AdoptAttempt(TConnectAttempt& Attempt);
  static String AddressText(const sockaddr_storage& Addr);
  static int32_t AddressPort(const sockaddr_storage& Addr);

  String FProviderName;
  TProxyOptions FProxyOptions;
  // Guarded by hLockSd: addresses (family AF_UNSPEC when empty) and the
  // connect attempt a Close must stop.
  sockaddr_storage FLocalSockAddr{};
  sockaddr_storage FRemoteSockAddr{};
  std::shared_ptr<TConnectAttempt> FPendingConnect;
  TCRConnectMode FConnectMode = cmConnect;
  bool FBeginConnect = false;
  bool FBeginAccept = false;
  TCRVioTcp* FAcceptedSocket = nullptr;
};

}  // namespace jvo
