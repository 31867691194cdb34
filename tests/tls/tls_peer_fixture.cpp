/*
 * Runs a real TLS server as a child process on a loopback port and ties a TLS client channel to a
 * socket that talks to it. The channel reaches the network through callbacks the connection binds
 * to it, so ConnectTcp must succeed before the channel's own Connect is called. Outgoing bytes
 * pass through Send, which picks the client random out of the ClientHello. That random is the key
 * under which MasterSecretOf finds the server's view of the session in the key log.
 */
#include "tls_peer_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/peers.h"
#include "support/shared_keys.h"
#include "tls/handshake_layer.h"
#include "tls_fixture_offer.h"

namespace jvo::test {

std::string Hex(std::span<const uint8_t> Bytes) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t b : Bytes) {
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s;
}

const TTlsServerFiles& TlsServerFiles() {
  static const TTlsServerFiles files = [] {
    TTlsServerFiles f;
    f.Dir = ProcessScratchDir();
    f.Key = SharedKey("rsa2048");
    f.Cert = f.Dir + "/tls_server_cert.pem";
    RunShell("openssl req -x509 -new -key " + f.Key + " -out " + f.Cert +
             " -subj /CN=localhost -days 2 >/dev/null 2>&1");
    return f;
  }();
  return files;
}

int FreeLoopbackPort() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick an unused port, and getsockname reads the choice back. After close
  // another program can take it, which is why StartOnFreePort tries more than once.
  a.sin_port = 0;
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

bool StartOnFreePort(TChildProcess& Process, int& Port, const std::function<std::vector<std::string>(int)>& ArgvFor) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    Port = FreeLoopbackPort();
    // A program that cannot be started ends the search at once; one that starts but does not
    // listen leads to another port.
    if (!Process.Start(ArgvFor(Port))) return false;
    if (WaitUntilListening(Process.Pid(), Port)) return true;
    Process.Stop();
  }
  return false;
}

TEchoServer::~TEchoServer() { FProcess.Stop(); }

bool TEchoServer::StartOpenSsl(const std::vector<std::string>& Arguments) {
  const TTlsServerFiles& files = TlsServerFiles();
  FDir = std::make_unique<TScratchDir>("tlsserver");
  return StartOnFreePort(FProcess, FPort, [&](int Port) -> std::vector<std::string> {
    // The server's output (what it received) is its input again: an echo.
    std::string cmd = "cd " + FDir->Path() + " && { [ -p echo ] || mkfifo echo; } && exec openssl s_server -quiet " +
                      "-naccept " + std::to_string(FAccepts) + " -accept 127.0.0.1:" + std::to_string(Port) +
                      " -cert " + files.Cert + " -key " + files.Key + " -keylogfile " + KeyLogPath();
    // The single quotes keep the shell from interpreting an argument, so an argument must not
    // contain a single quote itself.
    for (const auto& a : Arguments) cmd += " '" + a + "'";
    // 0<>echo opens the FIFO for reading and writing at once, so the open does not block waiting
    // for another party; 1>&0 then makes stdout the same FIFO.
    cmd += " 0<>echo 1>&0 2>" + FDir->Path("stderr.txt");
    return {"/bin/sh", "-c", cmd};
  });
}

bool TEchoServer::StartGnuTls(const std::string& Priority) {
  const TTlsServerFiles& files = TlsServerFiles();
  FDir = std::make_unique<TScratchDir>("tlsserver");
  return StartOnFreePort(FProcess, FPort, [&](int Port) -> std::vector<std::string> {
    return {"/bin/sh", "-c",
            "cd " + FDir->Path() + " && SSLKEYLOGFILE=" + KeyLogPath() + " exec gnutls-serv --echo --port " +
                std::to_string(Port) + " --x509keyfile " + files.Key + " --x509certfile " + files.Cert +
                " --priority '" + Priority + "' >/dev/null 2>&1"};
  });
}

std::string TEchoServer::MasterSecretOf(const std::string& ClientRandomHex) const {
  std::ifstream in(KeyLogPath());
  std::string label, random, secret;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    // The master secret stands under CLIENT_RANDOM. TLS 1.3 secrets are logged under other labels,
    // so such a session gives an empty string.
    if (ls >> label >> random >> secret && label == "CLIENT_RANDOM") {
      for (auto& c : random) c = static_cast<char>(tolower(c));
      for (auto& c : secret) c = static_cast<char>(tolower(c));
      if (random == ClientRandomHex) return secret;
    }
  }
  return std::string();
}

TTlsConnection::TTlsConnection(std::unique_ptr<TTlsClientOptions> Options)
    : FChannel(std::make_unique<TTlsClientChannel>(std::move(Options))) {
  FChannel->OnSend = TTlsSendEvent::Bind<&TTlsConnection::Send>(this);
  FChannel->OnReceive = TTlsReceiveEvent::Bind<&TTlsConnection::Receive>(this);
  FChannel->OnWaitForData = TTlsWaitEvent::Bind<&TTlsConnection::WaitForData>(this);
}

bool TTlsConnection::WaitForData(int32_t TimeoutMs) {
  pollfd p{FSocket, POLLIN, 0};
  return poll(&p, 1, TimeoutMs) > 0;
}

TTlsConnection::~TTlsConnection() {
  // The channel goes first, so that its destructor still finds an open socket if it uses the
  // callbacks.
  FChannel.reset();
  if (FSocket >= 0) close(FSocket);
}

bool TTlsConnection::ConnectTcp(int Port, int TimeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
  for (;;) {
    FSocket = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(Port));
    if (connect(FSocket, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) break;
    close(FSocket);
    // Each try uses a new socket, and -1 keeps the destructor from closing this one again when the
    // deadline has passed.
    FSocket = -1;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  int one = 1;
  setsockopt(FSocket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  SetReceiveTimeout(15000);
  return true;
}

void TTlsConnection::SetReceiveTimeout(int Ms) {
  timeval tv{Ms / 1000, (Ms % 1000) * 1000};
  setsockopt(FSocket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

void TTlsConnection::Send(const uint8_t* Data, int32_t Count) {
  // The ClientHello's random: record header 5, message header 4, version 2.
  if (Count > 43 && Data[0] == 22 && Data[5] == 1) FClientRandomHex = Hex(TBytes(Data + 11, Data + 43));
  while (Count > 0) {
    // send may take just part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error instead of a SIGPIPE that would end the test process.
    const ssize_t n = send(FSocket, Data, static_cast<size_t>(Count), MSG_NOSIGNAL);
    if (n <= 0) throw Exception(u"send failed");
    Data += n;
    Count -= static_cast<int32_t>(n);
  }
}

int32_t TTlsConnection::Receive(TBytes& Buffer, int32_t Offset, int32_t Count) {
  const ssize_t n = recv(FSocket, Buffer.data() + Offset, static_cast<size_t>(Count), 0);
  // A closed connection, a socket error and an expired receive timeout all reach the channel as 0
  // bytes.
  return n <= 0 ? 0 : static_cast<int32_t>(n);
}

TBytes TTlsConnection::ReadExactly(size_t Count) {
  TBytes out(Count);
  size_t done = 0;
  while (done < Count) {
    // One call may bring less than asked: 20000 bytes need at least two TLS records of at most
    // 16384 each.
    const int32_t n = FChannel->Receive(out, static_cast<int32_t>(done), static_cast<int32_t>(Count - done));
    done += static_cast<size_t>(n);
  }
  return out;
}

TFixtureOptions FixtureOptions() {
  TFixtureOptions o;
  o.Options = std::make_unique<TTlsClientOptions>();
  o.Client = std::make_shared<TTlsHelloExtensions>();
  o.Server = std::make_shared<TTlsHelloExtensions>();
  ApplyClientOffer(FixtureOffer(), *o.Options, *o.Client, *o.Server);
  o.Options->FTrustServerCertificate = true;
  return o;
}

}  // namespace jvo::test
