// TTDS7Connection: the ZUD 7 link: PRELOGIN and the encryption decision, the
// TLS hand-off, LOGIN7 and the login response.
//
// Encryption: the PRELOGIN answer decides (EncryptionState 0 off: TLS for
// LOGIN7 only; 1 on or required: TLS for the whole session; 2 not supported:
// no TLS). A client that asks for encryption and is answered anything but on
// or required gets "SQL Server does not support encryption". TLS runs
// through a TTDSTlsChannel made by the factory registered with
// SetTdsTlsChannelFactory; its handshake records travel inside PRELOGIN
// packets (TlsSend / TlsReceive while TlsState is 0), afterwards its records
// run directly on the socket. Without a factory a login that needs TLS
// closes the transport and fails before anything else is sent, so nothing
// of LOGIN7 ever goes out in clear to a server that expects it encrypted.
//
// Multiple active result sets: asked for in the PRELOGIN MARS option (from
// 7.2 on). When the server agrees, the link multiplexes from the end of the
// login response on: the first multiplexed request creates the SMP manager
// (over LinkRead / LinkWrite, so through TLS while TLS is on, and with the
// link's first lasting failure kept as on a raw link) and each ZUD 7
// context takes a session slot (AcquireMarsSession) for its requests. A
// server that does not agree fails the login with "The server does not
// support multiple active result sets" rather than leaving the client to
// send SMP to a peer that does not speak it.
//
// Secrets: the LOGIN7 image is zeroed once sent (WriteTdsPackets), and the
// link's copy of the passwords is wiped as soon as LOGIN7 has been sent,
// whether or not the send succeeded. Error texts name a password's length,
// never its value.
#pragma once

#include <functional>

#include <cstdint>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "zud/zud7_command_context.h"
#include "zud/zud_link.h"
#include "zud/zud_login_info.h"

namespace jvo {

class TTDS7Connection;

// TTDSTlsChannel: a TLS client session over the link (the TLS client fills
// it in). Connect runs the whole handshake, emitting records through the
// link's TlsSend and reading them through TlsReceive.
class TTDSTlsChannel {
 public:
  virtual ~TTDSTlsChannel() = default;
  virtual void Connect() = 0;
  virtual int32_t Send(const uint8_t* Buffer, int32_t Offset, int32_t Count) = 0;
  virtual int32_t Receive(uint8_t* Buffer, int32_t Offset, int32_t Count) = 0;
  // DataWaiting: whether data of the stream waits, buffered or on the
  // transport (TransportHasBytes: bytes wait there). A session whose
  // records may carry no data reads what waits to tell; the default takes
  // every byte that waits for data. A session that has ended (or ends
  // while its waiting records are read) has no data waiting: its end is
  // raised by the next Send or Receive, never here.
  virtual bool DataWaiting(const std::function<bool()>& TransportHasBytes) { return TransportHasBytes(); }
};

// TTDSTlsSettings: what the link asks of the TLS session.
struct TTDSTlsSettings {
  // False when TrustServerCertificate is set or the TLS covers the login only.
  bool ValidateCertificate = true;
  int32_t TimeoutMs = 0;
  // HostName: also the server_name the ClientHello sends (not for an
  // address literal).
  String HostName;
  // Offer3Des: the 3DES suites are offered too (old servers); MinDhBits:
  // the smallest DHE group accepted.
  bool Offer3Des = false;
  int32_t MinDhBits = 2048;
  // MinRsaBits: the smallest RSA key of the server and its CAs accepted.
  int32_t MinRsaBits = 2048;
};

using TTDSTlsChannelFactory = std::unique_ptr<TTDSTlsChannel> (*)(TTDS7Connection& Link,
                                                                  const TTDSTlsSettings& Settings);
// SetTdsTlsChannelFactory: the factory of TLS sessions (none: a login that
// needs TLS fails).
void SetTdsTlsChannelFactory(TTDSTlsChannelFactory Factory);
TTDSTlsChannelFactory GetTdsTlsChannelFactory();

// Bounds of what the login receives, on the wire (packet headers included),
// far above what a server sends: the PRELOGIN answer (kMaxPreloginAnswer,
// 64 KiB: a server's is under 100 bytes), the TLS handshake's records in
// PRELOGIN messages, every message of the handshake together
// (kMaxHandshakeStream, 1 MiB: a certificate chain of many certificates
// included), and the answer to LOGIN7 (kMaxLoginAnswer, 1 MiB). Past one
// the login fails with a text that names it, having kept no more.
inline constexpr int64_t kMaxPreloginAnswer = int64_t(1) << 16;
inline constexpr int64_t kMaxHandshakeStream = int64_t(1) << 20;
inline constexpr int64_t kMaxLoginAnswer = int64_t(1) << 20;

// PRELOGIN encryption values.
constexpr uint8_t TDS_ENCRYPT_OFF = 0;
constexpr uint8_t TDS_ENCRYPT_ON = 1;
constexpr uint8_t TDS_ENCRYPT_NOT_SUP = 2;
constexpr uint8_t TDS_ENCRYPT_REQ = 3;

// PRELOGIN option tokens.
constexpr uint8_t PL_OPTION_VERSION = 0;
constexpr uint8_t PL_OPTION_ENCRYPTION = 1;
constexpr uint8_t PL_OPTION_INSTOPT = 2;
constexpr uint8_t PL_OPTION_THREADID = 3;
constexpr uint8_t PL_OPTION_MARS = 4;
constexpr uint8_t PL_OPTION_TRACEID = 5;
constexpr uint8_t PL_OPTION_TERMINATOR = 0xFF;

// WritePrelogin: the PRELOGIN payload (after the 8 reserved header bytes)
// for the protocol version: VERSION, ENCRYPTION, INSTOPT, THREADID and, from
// 7.2, MARS. The instance name goes one byte per character; a character
// outside ASCII raises "Instance name %s must be ASCII".
void WritePrelogin(TTDSPacketWriter& Writer, uint32_t TdsVersion, bool Encrypt, const String& InstanceName,
                   bool Mars);

// TPreloginAnswer: what the client takes of a PRELOGIN answer.
struct TPreloginAnswer {
  uint8_t EncryptionState = TDS_ENCRYPT_NOT_SUP;  // 0 off, 1 on (also for required), 2 not supported
  bool InstanceMismatch = false;
  bool Mars = false;  // the MARS option answered 1
};
// ParsePreloginAnswer: walks the option table; an option whose data lies
// outside the answer, or a table that runs past it, raises "Broken PRELOGIN
// answer: ...". A token of 6 or more ends the walk.
TPreloginAnswer ParsePreloginAnswer(const uint8_t* Data, size_t Size);

// TLogin7Fields: the texts and flags of one LOGIN7 message.
struct TLogin7Fields {
  uint32_t TdsVersion = kTdsVersion74;
  int32_t PacketSize = 4096;
  bool ReadOnlyIntent = false;
  String HostName;  // the client machine
  uint32_t ClientPID = 0;
  String UserName;
  TSecureString Password;
  String AppName;
  String ServerName;
  String ClientInterfaceName;
  String Language;
  String Database;
  TSecureString NewPassword;  // sent from 7.2 on, with the change-password flag
};
// CheckLogin7Fields: every text within 128 characters, in the order user,
// password, application, server, interface, language, database; raises
// "<Field> %s length exceeds maxlength %d" (the password by its length).
void CheckLogin7Fields(const TLogin7Fields& Fields);
// WriteLogin7: the LOGIN7 record (after the 8 reserved header bytes).
void WriteLogin7(TTDSPacketWriter& Writer, const TLogin7Fields& Fields);

// TTDS7SmpSlot: one multiplexed session of a link. Free: no request of
// a context is waiting for its response on it (True again once the last
// packet of the response has been read). Owner: the context that took it
// last, so a context that kept its slot past the end of a response notices
// when another one has taken it since. Frame: where the session's packets
// stand (see TTDSPacketFrame), used by the context that reads the session's
// response (taking the slot hands it over).
struct TTDS7SmpSlot {
  explicit TTDS7SmpSlot(int32_t Id) : SmpSessionId(Id) {}
  const int32_t SmpSessionId;
  std::atomic<bool> Free{true};
  std::atomic<const void*> Owner{nullptr};
  TTDSPacketFrame Frame;
};

class TTDS7Connection : public TTDSConnection {
  JVO_CLASS(TTDS7Connection, TTDSConnection)
 public:
  TTDS7Connection();
  ~TTDS7Connection() override;

  int32_t ReadRaw(uint8_t* Buffer, int32_t Offset, int32_t Count) override;
  int32_t WriteRaw(const uint8_t* Buffer, int32_t Offset, int32_t Count) override;
  void Close() override;
  bool SupportsCancel() override { return true; }
  // InputWaiting: with TLS on, data the session delivers (records without
  // data are read and passed over); the server's close_notify is no data.
  // A failure of the session is a SocketException with its reason.
  bool InputWaiting() override;

  // Login: connects the transport, PRELOGIN, LOGIN7 and the login response
  // (LOGINACK, ENVCHANGE, INFO, ERROR, DONE). The login record is copied;
  // the copy's passwords are wiped once LOGIN7 has been sent.
  void Login(const TTDSLoginInfo& Info, bool Encrypt, TTDSLinkErrorEvent LinkError,
             TTDSServerMessagesEvent ServerMessages, TTDSInfoMessageEvent InfoMessage);

  // The TLS channel's transport: handshake records in PRELOGIN packets while
  // TlsState is 0, then straight on the socket.
  void TlsSend(const uint8_t* Data, int32_t Count);
  int32_t TlsReceive(uint8_t* Buffer, int32_t Offset, int32_t Count);
  [[noreturn]] void TlsClose();
  void DropTLS();

  // AcquireMarsSession: a free session slot of the link for a context's
  // request, taken (Free False) before it is returned; a new SMP session
  // (the lowest free id) when every slot is busy. The first call creates the
  // SMP manager. Thread-safe.
  TTDS7SmpSlot* AcquireMarsSession(const void* Owner = nullptr);
  int32_t MarsSessionCount();

  TTDS7CommandContext* GetContext() { return FContext.get(); }
  const TTDSLoginInfo& GetLoginInfo() const { return FLoginInfo; }
  uint8_t GetTlsState() const { return FTlsState; }
  uint8_t GetEncryptionState() const { return FEncryptionState; }

  String ClientInterfaceName;

 private:
  void SendPrelogin(bool Encrypt);
  void SendLogin7();
  void StartTLS();
  bool NeedCertificateValidation() const;
  // TlsReadError: the text of a failed read of the TLS session.
  String TlsReadError(const Exception& E) const;

  uint8_t FTlsState = 0;
  // FHandshakeWire: the bytes of the PRELOGIN messages the handshake has
  // read so far (see kMaxHandshakeStream).
  int64_t FHandshakeWire = 0;
  // FTlsPeerClosed: the server's close_notify ended the session (TlsClose).
  bool FTlsPeerClosed = false;
  uint8_t FEncryptionState = TDS_ENCRYPT_NOT_SUP;
  bool FMarsAgreed = false;
  std::unique_ptr<TTDSTlsChannel> FTlsChannel;
  std::unique_ptr<TTDS7CommandContext> FContext;
  TTDSLoginInfo FLoginInfo;
  std::mutex FMarsLock;  // guards MarsSessions and the manager's creation
  std::vector<std::unique_ptr<TTDS7SmpSlot>> MarsSessions;
  // Slots of sessions a close ended: a command context may still point at
  // one (a reader of the closed link reads once more, to fail), so they
  // live as long as the link, owned by no one and never free.
  std::vector<std::unique_ptr<TTDS7SmpSlot>> RetiredMarsSessions;
  // CloseMarsSessions: the slots are retired and every session is closed
  // (FIN).
  void CloseMarsSessions();
};

}  // namespace jvo
