// TCRVioUdp: single datagrams over a UDP socket, to one host or as a
// broadcast, and whether a received datagram came from that host.
//
// CreateSocket raises SocketException when no socket can be made. Write sends
// one datagram and returns the bytes sent, -1 on failure (LastError says
// why). Read waits up to ReceiveTimeout seconds for one datagram: 0 when none
// arrived (or the wait failed), -1 on a receive error, else its length (the
// rest of a longer datagram is lost). The sender's address is received into
// a sockaddr_storage of the transport's own, whatever its family.
// ReadFromHost compares the sender's family and address (not the port) with
// the host's; with an empty Host it reports False.
#pragma once

#include <optional>

#include "transport/address_resolution.h"
#include "transport/cr_vio_socket.h"

namespace jvo {

class TCRVioUdp : public TCRVioSocket {
  JVO_CLASS(TCRVioUdp, TCRVioSocket)
 public:
  using TCRVioSocket::TCRVioSocket;
  ~TCRVioUdp() override;

  void Connect() override;
  int32_t ReadNoWait(uint8_t* Buffer, int32_t Offset, int32_t Count) override;
  int32_t WriteNoWait(const uint8_t* Buffer, int32_t Offset, int32_t Count) override;
  int32_t Read(uint8_t* Buffer, int32_t Offset, int32_t Count) override;
  int32_t Write(const uint8_t* Buffer, int32_t Offset, int32_t Count) override;

  void CreateSocket();
  int32_t ReadFromHost(uint8_t* Buffer, int32_t Offset, int32_t Count, bool& FromHost);

  bool GetIsBroadcast() const { return FIsBroadcast; }
  void SetIsBroadcast(bool Value) { FIsBroadcast = Value; }

 protected:
  void DoClose() override;

 private:
  // LookupAddress: the first address of the kind, resolved once per open.
  const transport_detail::TResolvedAddress* LookupAddress(bool Broadcast);

  bool FIsBroadcast = false;
  std::optional<transport_detail::TResolvedAddress> FBroadcastHostAddrInfo;
  std::optional<transport_detail::TResolvedAddress> FHostAddrInfo;
  sockaddr_storage FFromAddr{};
  socklen_t FFromAddrLen = 0;
};

}  // namespace jvo
