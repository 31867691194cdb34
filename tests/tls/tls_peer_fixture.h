// Live TLS peers for the client tests: a loopback TCP connection carrying a
// TTlsClientChannel, and TLS servers (openssl s_server, gnutls-serv) that
// echo what they receive, with a server key log to compare secrets with.
#pragma once

#include <sys/socket.h>

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/scratch.h"
#include "tls/hello_extensions.h"
#include "tls/tls_channel.h"

namespace jvo::test {

// TTlsServerFiles: an RSA 2048 key and a self-signed certificate for
// "localhost", made once per test process.
struct TTlsServerFiles {
  std::string Dir, Key, Cert;
};
const TTlsServerFiles& TlsServerFiles();

// FreeLoopbackPort: a TCP port on 127.0.0.1 that was free a moment ago.
int FreeLoopbackPort();

// StartOnFreePort: starts the program ArgvFor(port) gives for a port that
// FreeLoopbackPort found free, and waits until that very process listens on
// it; when another program took the port first (the process ends), tries
// again on another port. Port gets the port; false when no attempt came up.
// Programs started this way must tolerate a second start in the same folder
// (a FIFO made only when missing, say).
bool StartOnFreePort(TChildProcess& Process, int& Port, const std::function<std::vector<std::string>(int)>& ArgvFor);

// TEchoServer: a TLS server on 127.0.0.1 that echoes everything it reads,
// for one connection. Start returns false when the program could not run.
class TEchoServer {
 public:
  ~TEchoServer();
  // StartOpenSsl: openssl s_server with the extra arguments (cipher,
  // version flags), key log in KeyLogPath().
  bool StartOpenSsl(const std::vector<std::string>& Arguments);
  // SetAccepts: connections the next StartOpenSsl serves, one after the other.
  void SetAccepts(int Count) { FAccepts = Count; }
  // StartGnuTls: gnutls-serv --echo with the priority string (it echoes
  // whole lines only).
  bool StartGnuTls(const std::string& Priority);
  int Port() const { return FPort; }
  // Wait: the server's exit status once it has served its connections.
  int Wait() { return FProcess.Wait(); }
  std::string KeyLogPath() const { return FDir->Path("keylog.txt"); }
  // MasterSecretOf: the master secret logged for the client random (hex,
  // lower case), empty when none is logged.
  std::string MasterSecretOf(const std::string& ClientRandomHex) const;

 private:
  std::unique_ptr<TScratchDir> FDir;

  TChildProcess FProcess;
  int FPort = 0;
  int FAccepts = 1;
};

// TTlsConnection: a TCP connection to a loopback port with a TLS channel on
// top (the channel's events point at the socket). Connect retries for a few
// seconds while the server is starting.
class TTlsConnection {
 public:
  explicit TTlsConnection(std::unique_ptr<TTlsClientOptions> Options);
  ~TTlsConnection();
  bool ConnectTcp(int Port, int TimeoutMs = kPeerReadyTimeoutMs);
  TTlsClientChannel& Channel() { return *FChannel; }
  // ReadExactly: Count bytes through the channel.
  TBytes ReadExactly(size_t Count);
  void SetReceiveTimeout(int Ms);
  int Socket() const { return FSocket; }
  // The client random of the last ClientHello, captured from the wire.
  const std::string& ClientRandomHex() const { return FClientRandomHex; }

 private:
  void Send(const uint8_t* Data, int32_t Count);
  int32_t Receive(TBytes& Buffer, int32_t Offset, int32_t Count);
  bool WaitForData(int32_t TimeoutMs);
  std::unique_ptr<TTlsClientChannel> FChannel;
  int FSocket = -1;
  std::string FClientRandomHex;
};

// FixtureOptions: options filled from the fixture offer
// (tls_fixture_offer.h), trusting the server's certificate; the extension
// lists live as long as the returned holder.
struct TFixtureOptions {
  std::unique_ptr<TTlsClientOptions> Options;
  std::shared_ptr<TTlsHelloExtensions> Client, Server;
};
TFixtureOptions FixtureOptions();

std::string Hex(std::span<const uint8_t> Bytes);

}  // namespace jvo::test
