#include "zud/zud7_login.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <span>

#include "foundation/byte_reader.h"
#include "foundation/cr_error.h"
#include "rtl/format.h"
#include "foundation/socket_exception.h"
#include "pki/sc_error.h"
#include "zud/vector_registers.h"
#include "zud/zud_packet_reader.h"
#include "zud/zud_wire.h"

namespace jvo {

namespace {

constexpr int32_t kLogin7Fixed = 94;
constexpr int32_t kMaxLoginText = 128;

std::atomic<TTDSTlsChannelFactory> gTlsFactory{nullptr};

void PutBe16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

[[noreturn]] void BrokenPrelogin(const String& why) { throw Exception(u"Broken PRELOGIN answer: " + why); }


// MachineName: the client machine's name as the server lists it.
String MachineName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return String();
  String text = Utf8ToString(name);
  if (text.size() > 128) text.resize(128);
  return text;
}

}  // namespace

void SetTdsTlsChannelFactory(TTDSTlsChannelFactory Factory) { gTlsFactory.store(Factory); }
TTDSTlsChannelFactory GetTdsTlsChannelFactory() { return gTlsFactory.load(); }

// ---- PRELOGIN ----

void WritePrelogin(TTDSPacketWriter& Writer, uint32_t TdsVersion, bool Encrypt, const String& InstanceName,
                   bool Mars) {
  for (char16_t c : InstanceName)
    if (c == 0 || c > 0x7F) throw Exception(Format(u"Instance name %s must be ASCII", InstanceName));
  if (InstanceName.size() > 255) throw Exception(Format(u"Instance name %s is too long", InstanceName));
  const bool withMars = TdsVersion >= kTdsVersion72;
  const uint16_t n = uint16_t(InstanceName.size());
  const uint16_t tableSize = withMars ? 26 : 21;
  const uint16_t versionAt = tableSize, encryptAt = uint16_t(tableSize + 6), instAt = uint16_t(tableSize + 7),
                 threadAt = uint16_t(tableSize + 8 + n), marsAt = uint16_t(tableSize + 12 + n);
  uint8_t table[26];
  auto entry = [&](int i, uint8_t token, uint16_t offset, uint16_t length) {
    table[i * 5] = token;
    PutBe16(table + i * 5 + 1, offset);
    PutBe16(table + i * 5 + 3, length);
  };
  entry(0, PL_OPTION_VERSION, versionAt, 6);
  entry(1, PL_OPTION_ENCRYPTION, encryptAt, 1);
  entry(2, PL_OPTION_INSTOPT, instAt, uint16_t(n + 1));
  entry(3, PL_OPTION_THREADID, threadAt, 4);
  if (withMars) entry(4, PL_OPTION_MARS, marsAt, 1);
  table[tableSize - 1] = PL_OPTION_TERMINATOR;
  Writer.WriteBytes(table, tableSize);
  const uint8_t version[6] = {uint8_t(withMars ? 0x09 : 0x08), 0, uint8_t(withMars ? 0 : 0x01),
                              uint8_t(withMars ? 0 : 0x55), 0, 0};
  Writer.WriteBytes(version, 6);
  Writer.WriteByte(Encrypt ? 1 : 0);
  for (char16_t c : InstanceName) Writer.WriteByte(uint8_t(c));
  Writer.WriteByte(0);
  Writer.WriteLongWord(0);
  if (withMars) Writer.WriteByte(Mars ? 1 : 0);
}

TPreloginAnswer ParsePreloginAnswer(const uint8_t* Data, size_t Size) {
  TPreloginAnswer answer;
  TByteReader table(std::span<const uint8_t>(Data, Size),
                    [] { BrokenPrelogin(u"the option table runs past the end"); });
  while (!table.Empty()) {
    const uint8_t token = table.U8();
    if (token == PL_OPTION_TERMINATOR || token > PL_OPTION_TRACEID) break;
    const size_t offset = table.U16();
    const size_t length = table.U16();
    if (length == 0) continue;
    if (offset > Size || length > Size - offset)
      BrokenPrelogin(Format(u"option %d lies outside the message", int32_t(token)));
    const uint8_t first = Data[offset];
    if (token == PL_OPTION_ENCRYPTION) {
      switch (first) {
        case TDS_ENCRYPT_OFF: answer.EncryptionState = TDS_ENCRYPT_OFF; break;
        case TDS_ENCRYPT_ON:
        case TDS_ENCRYPT_REQ: answer.EncryptionState = TDS_ENCRYPT_ON; break;
        case TDS_ENCRYPT_NOT_SUP: answer.EncryptionState = TDS_ENCRYPT_NOT_SUP; break;
        default: break;
      }
    } else if (token == PL_OPTION_INSTOPT && first == 1) {
      answer.InstanceMismatch = true;
    } else if (token == PL_OPTION_MARS) {
      answer.Mars = first == 1;
    }
  }
  return answer;
}

// ---- LOGIN7 ----

void CheckLogin7Fields(const TLogin7Fields& Fields) {
  auto check = [](const char16_t* what, std::u16string_view text, bool secret) {
    if (int32_t(text.size()) <= kMaxLoginText) return;
    const String shown = secret ? Format(u"(%d characters)", int32_t(text.size())) : String(text);
    throw Exception(Format(u"%s %s length exceeds maxlength %d", what, shown, kMaxLoginText));
  };
  check(u"UserName", Fields.UserName, false);
  check(u"Password", Fields.Password, true);
  check(u"AppName", Fields.AppName, false);
  check(u"ServerName", Fields.ServerName, false);
  check(u"CltIntName", Fields.ClientInterfaceName, false);
  check(u"Language", Fields.Language, false);
  check(u"Database", Fields.Database, false);
  check(u"NewPassword", Fields.NewPassword, true);
  check(u"HostName", Fields.HostName, false);
}

namespace {

// WriteObfuscated: a password's UTF-16LE bytes with their halves swapped
// and XOR 0xA5.
void WriteObfuscated(TTDSPacketWriter& w, std::u16string_view text) {
  for (char16_t c : text) {
    for (uint8_t b : {uint8_t(c & 0xFF), uint8_t(c >> 8)}) w.WriteByte(uint8_t(((b << 4) | (b >> 4)) ^ 0xA5));
  }
}

}  // namespace

void WriteLogin7(TTDSPacketWriter& Writer, const TLogin7Fields& Fields) {
  CheckLogin7Fields(Fields);
  const int64_t start = Writer.WritePos;
  const bool changePassword = Fields.TdsVersion >= kTdsVersion72 && !Fields.NewPassword.empty();
  Writer.Reserve(kLogin7Fixed);
  uint8_t fixed[kLogin7Fixed] = {};
  auto put16 = [&](int at, uint16_t v) {
    fixed[at] = uint8_t(v);
    fixed[at + 1] = uint8_t(v >> 8);
  };
  auto put32 = [&](int at, uint32_t v) {
    for (int i = 0; i < 4; ++i) fixed[at + i] = uint8_t(v >> (8 * i));
  };
  auto text = [&](int at, const String& value) {
    put16(at, uint16_t(Writer.WritePos - start));
    put16(at + 2, uint16_t(value.size()));
    Writer.WriteWideChars(value);
  };
  auto secret = [&](int at, std::u16string_view value) {
    put16(at, uint16_t(Writer.WritePos - start));
    put16(at + 2, uint16_t(value.size()));
    WriteObfuscated(Writer, value);
  };
  text(36, Fields.HostName);
  text(40, Fields.UserName);
  secret(44, Fields.Password);
  text(48, Fields.AppName);
  text(52, Fields.ServerName);
  text(56, String());  // extension
  text(60, Fields.ClientInterfaceName);
  text(64, Fields.Language);
  text(68, Fields.Database);
  text(78, String());  // SSPI
  text(82, String());  // attached database file
  if (Fields.TdsVersion >= kTdsVersion72) secret(86, changePassword ? std::u16string_view(Fields.NewPassword) : std::u16string_view());
  const int64_t total = Writer.WritePos - start;
  put32(0, uint32_t(total));
  put32(4, Fields.TdsVersion);
  put32(8, uint32_t(Fields.PacketSize));
  put32(12, 0x0683F2F8);
  put32(16, Fields.ClientPID);
  fixed[24] = 0xE0;
  fixed[25] = 0x03;
  fixed[26] = Fields.ReadOnlyIntent && Fields.TdsVersion >= kTdsVersion74 ? 0x20 : 0;
  fixed[27] = changePassword ? 0x01 : 0;
  Writer.WriteAt(fixed, kLogin7Fixed, start);
}

// ---- the link ----

TTDS7Connection::TTDS7Connection() {
  SetTdsVersion(kTdsVersion74);
  FContext = std::make_unique<TTDS7CommandContext>(this);
}

TTDS7Connection::~TTDS7Connection() {
  const TInDestructor inDestructor;  // nothing may leave a destructor
  // The sessions are closed while the channel they run on still exists
  // (CloseAllSessions swallows a failing FIN: the link is going away).
  CloseMarsSessions();
  SetSMPManager(nullptr);
  FTlsChannel.reset();
  FContext.reset();
  FLoginInfo.WipePassword();
}

int32_t TTDS7Connection::ReadRaw(uint8_t* Buffer, int32_t Offset, int32_t Count) {
  if (FTlsState == 0) return TTDSConnection::ReadRaw(Buffer, Offset, Count);
  try {
    return FTlsChannel->Receive(Buffer, Offset, Count);
  } catch (const Exception& e) {
    // The session's own reason stays in the text: an alert, a record it
    // refused, the stream cut without close_notify, the transport's error.
    const String text = TlsReadError(e);
    // A time limit that ran out is no failure of the session: the channel
    // keeps the part of a record that came, and the read fails as on a
    // clear link, so that the packet reader keeps what came of a packet
    // and the reading goes on from there after the cancel.
    if (ClockExpired()) throw SocketException(text, EAGAIN);
    // A read after the link's writes failed (the session met that failure
    // on its way) is told as a call after that failure.
    String before;
    int32_t beforeCode = 0;
    const bool failedBefore = Failure(before, beforeCode);
    NoteFailure(text, -1);
    String told = text;
    if (failedBefore) LastingFailure(told);
    if (OnLinkError) OnLinkError(-1, told, nullptr);
    return 0;
  }
}

String TTDS7Connection::TlsReadError(const Exception& E) const {
  if (FTlsPeerClosed) return u"Socket error on reading: the server closed the TLS session (close_notify)";
  return u"Socket error on reading: " + E.Message();
}

bool TTDS7Connection::InputWaiting() {
  if (FTlsState == 0 || !FTlsChannel) return TTDSConnection::InputWaiting();
  // A session that ended (the server's close_notify or fatal alert, a
  // record refused), now or before, has nothing waiting: an answer read
  // whole ahead of its end stands, and the next use of the link meets the
  // end. What raises here is the transport's failure.
  try {
    return FTlsChannel->DataWaiting([this] { return TTDSConnection::InputWaiting(); });
  } catch (const Exception& e) {
    throw SocketException(TlsReadError(e), -1);
  }
}

int32_t TTDS7Connection::WriteRaw(const uint8_t* Buffer, int32_t Offset, int32_t Count) {
  if (FTlsState == 0) return TTDSConnection::WriteRaw(Buffer, Offset, Count);
  try {
    return FTlsChannel->Send(Buffer, Offset, Count);
  } catch (const EScError& e) {
    // A session that ended while reading (the server's close, a record or
    // alert that broke it) sends nothing more: its end, as a read gave it.
    throw SocketException(TlsReadError(e), -1);
  }
}

void TTDS7Connection::Close() {
  struct TFinally {
    TTDS7Connection* L;
    ~TFinally() {
      L->TTDSConnection::Close();
      L->SetSMPManager(nullptr);
      L->MultipleActiveResultSets = false;
    }
  } finally{this};
  CloseMarsSessions();
  if (FTlsState == 1) DropTLS();
}

void TTDS7Connection::CloseMarsSessions() {
  std::lock_guard<std::mutex> g(FMarsLock);
  TSMPManager* smp = GetSMPManager();
  if (smp == nullptr) return;
  for (auto& slot : MarsSessions) {
    slot->Owner.store(nullptr);
    slot->Free.store(false);
    RetiredMarsSessions.push_back(std::move(slot));
  }
  MarsSessions.clear();
  smp->CloseAllSessions();
}

TTDS7SmpSlot* TTDS7Connection::AcquireMarsSession(const void* Owner) {
  std::lock_guard<std::mutex> g(FMarsLock);
  if (GetSMPManager() == nullptr) {
    SetSMPManager(std::make_unique<TSMPManager>(
        [this](const uint8_t* b, int o, int n) { return LinkWrite(b, o, n); },
        [this](uint8_t* b, int o, int n) { return LinkRead(b, o, n); }, GetPacketSize()));
  }
  for (auto& slot : MarsSessions) {
    bool expected = true;
    if (slot->Free.compare_exchange_strong(expected, false)) {
      slot->Owner.store(Owner);
      return slot.get();
    }
  }
  const uint16_t id = GetSMPManager()->OpenSession();
  auto slot = std::make_unique<TTDS7SmpSlot>(int32_t(id));
  slot->Free.store(false);
  slot->Owner.store(Owner);
  MarsSessions.push_back(std::move(slot));
  return MarsSessions.back().get();
}

int32_t TTDS7Connection::MarsSessionCount() {
  std::lock_guard<std::mutex> g(FMarsLock);
  return int32_t(MarsSessions.size());
}

void TTDS7Connection::DropTLS() {
  FTlsState = 0;
  FTlsChannel.reset();
}

bool TTDS7Connection::NeedCertificateValidation() const {
  return !(FLoginInfo.TrustServerCertificate || FEncryptionState == TDS_ENCRYPT_OFF);
}

void TTDS7Connection::Login(const TTDSLoginInfo& Info, bool Encrypt, TTDSLinkErrorEvent LinkError,
                            TTDSServerMessagesEvent ServerMessages, TTDSInfoMessageEvent InfoMessage) {
  FLoginInfo = Info;
  struct TWipe {
    TTDSLoginInfo& I;
    ~TWipe() {
      I.WipePassword();
      // Threads started later (the receive thread) inherit no piece of it.
      ClearVectorRegisters();
    }
  } wipe{FLoginInfo};
  MultipleActiveResultSets = false;
  FMarsAgreed = false;
  OnServerMessages = ServerMessages;
  OnInfoMessage = InfoMessage;
  LoginAcknowledged = false;
  SessionDatabase.clear();
  SessionLanguage.clear();
  KeepsOwnState = false;
  // A login starts a new server session: whatever the earlier one had open
  // ended with it.
  ServerSession().Begin(this);
  FatalEnd = fsNone;
  const auto started = std::chrono::steady_clock::now();
  TTDSConnection::Connect(Encrypt, LinkError);
  StartLoginClock(GetTimeout(), std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - started).count());
  if (GetTdsVersion() >= kTdsVersion71) {
    FEncryptionState = TDS_ENCRYPT_NOT_SUP;
    SendPrelogin(Encrypt);
    if (Encrypt && FEncryptionState != TDS_ENCRYPT_ON) throw Exception(u"SQL Server does not support encryption");
  }
  if (FLoginInfo.MultipleActiveResultSets && !FMarsAgreed)
    throw Exception(u"The server does not support multiple active result sets");
  SendLogin7();
  FContext->ReadResponse(kMaxLoginAnswer, u"the login");
  while (!(FContext->GetResponseComplete() && !FContext->GetReader()->HasUnreadData())) FContext->ProcessTokens();
  if (!LoginAcknowledged) throw Exception(u"The server did not acknowledge the login");
  SetLoginComplete(true);
  // From here on the server expects SMP on the link.
  MultipleActiveResultSets = FMarsAgreed;
}

void TTDS7Connection::SendPrelogin(bool Encrypt) {
  TTDSPacketWriter* w = FContext->GetWriter();
  w->ResetPositions();
  w->Reserve(8);
  WritePrelogin(*w, GetTdsVersion(), Encrypt, FLoginInfo.InstanceName, FLoginInfo.MultipleActiveResultSets);
  FContext->SendPacket(TDS_PACKET_PRELOGIN, 0);
  TTDSPacketReader* r = FContext->GetReader();
  r->Clear();
  const bool whole = r->ReceiveWithin(kMaxPreloginAnswer);
  const int64_t size = r->GetReceivedSize() - r->GetPosition();
  if (!whole || size < 0 || size > kMaxPreloginAnswer) {
    r->Clear();
    BrokenPrelogin(u"the answer is too long (more than 65,536 bytes)");
  }
  std::vector<uint8_t> answer(static_cast<size_t>(size));
  if (size > 0) r->ReadBytes(answer.data(), size);
  r->Clear();
  const TPreloginAnswer a = ParsePreloginAnswer(answer.data(), answer.size());
  FEncryptionState = a.EncryptionState;
  if (a.InstanceMismatch) {
    if (GetTransport() != nullptr) GetTransport()->Close();
    throw Exception(u"Connection terminated due to INSTOPT: Server reported instance name mismatch for " +
                    FLoginInfo.InstanceName);
  }
  // MARS is on only when it was asked for in the option (7.2 and later) and
  // the server answered 1.
  FMarsAgreed = FLoginInfo.MultipleActiveResultSets && GetTdsVersion() >= kTdsVersion72 && a.Mars;
}

void TTDS7Connection::SendLogin7() {
  TLogin7Fields f;
  f.TdsVersion = GetTdsVersion();
  f.PacketSize = GetPacketSize();
  f.ReadOnlyIntent = FLoginInfo.ReadOnlyIntent;
  f.HostName = MachineName();
  f.ClientPID = uint32_t(getpid());
  f.UserName = FLoginInfo.UserName;
  f.Password = FLoginInfo.Password;
  f.AppName = FLoginInfo.AppName;
  f.ServerName = FLoginInfo.InstanceName.empty() ? FLoginInfo.HostName
                                                  : FLoginInfo.HostName + u"\\" + FLoginInfo.InstanceName;
  f.ClientInterfaceName = ClientInterfaceName;
  f.Language = FLoginInfo.Language;
  f.Database = FLoginInfo.Database;
  f.NewPassword = FLoginInfo.NewPassword;
  CheckLogin7Fields(f);
  if (FEncryptionState == TDS_ENCRYPT_OFF || FEncryptionState == TDS_ENCRYPT_ON) StartTLS();
  struct TDrop {
    TTDS7Connection* L;
    ~TDrop() {
      if (L->FEncryptionState == TDS_ENCRYPT_OFF && L->FTlsState == 1) L->DropTLS();
    }
  } drop{this};
  if (FLoginInfo.WindowsAuthentication) throw Exception(u"Windows Authentication is not supported");
  TTDSPacketWriter* w = FContext->GetWriter();
  w->ResetPositions();
  w->Reserve(8);
  try {
    WriteLogin7(*w, f);
  } catch (...) {
    w->Wipe();
    throw;
  }
  FLoginInfo.WipePassword();
  FContext->GetReader()->Clear();
  FContext->SendPacket(TDS_PACKET_LOGIN7, 0);
}

void TTDS7Connection::StartTLS() {
  FContext->GetReader()->Clear();
  const TTDSTlsChannelFactory factory = GetTdsTlsChannelFactory();
  if (factory == nullptr) {
    // Nothing more may go out: the server expects the login inside TLS.
    if (GetTransport() != nullptr) GetTransport()->Close();
    throw Exception(FEncryptionState == TDS_ENCRYPT_OFF
                        ? String(u"The server encrypts the login (PRELOGIN answered ENCRYPT_OFF), and this "
                                 u"connection has no TLS client: the login was not sent")
                        : String(u"The server requires encryption (PRELOGIN answered ENCRYPT_ON or ENCRYPT_REQ), "
                                 u"and this connection has no TLS client: the login was not sent"));
  }
  TTDSTlsSettings settings;
  settings.ValidateCertificate = NeedCertificateValidation();
  settings.TimeoutMs = GetTimeout() * 1000;
  // The certificate is held to the host the link connected to: the
  // transport connects an empty host name to localhost.
  settings.HostName = FLoginInfo.HostName.empty() ? String(u"localhost") : FLoginInfo.HostName;
  settings.MinDhBits = FLoginInfo.TlsMinDhBits;
  settings.MinRsaBits = FLoginInfo.TlsMinRsaBits;
  settings.Offer3Des = FLoginInfo.TlsOffer3Des;
  FTlsPeerClosed = false;
  FHandshakeWire = 0;
  FTlsChannel = factory(*this, settings);
  try {
    FTlsChannel->Connect();
  } catch (...) {
    FTlsChannel.reset();
    throw;
  }
  FTlsState = 1;
}

void TTDS7Connection::TlsSend(const uint8_t* Data, int32_t Count) {
  if (FTlsState == 0) {
    TTDSPacketWriter* w = FContext->GetWriter();
    w->ResetPositions();
    w->Reserve(8);
    w->WriteBytes(Data, Count);
    FContext->SendPacket(TDS_PACKET_PRELOGIN, 0);
    return;
  }
  TCRVio* t = GetTransport();
  if (t == nullptr) {
    if (OnLinkError) OnLinkError(-1, u"Socket error on writing", nullptr);
    return;
  }
  if (t->Write(Data, 0, Count) == Count) return;
  const int32_t code = t->LastErrorCode();
  // (A write's failure: what the server sent before it closed is still
  // read.)
  if (code != EAGAIN && code != EWOULDBLOCK) NoteFailure(t->LastError(), code, false);
  if (OnLinkError) OnLinkError(code, t->LastError(), nullptr);
}

int32_t TTDS7Connection::TlsReceive(uint8_t* Buffer, int32_t Offset, int32_t Count) {
  if (FTlsState == 1) {
    TCRVio* t = GetTransport();
    if (t == nullptr) return 0;
    const int32_t n = t->Read(Buffer, Offset, Count);
    // A failed read (a reset, a time limit run out) is the transport's
    // error, not the end of the stream.
    if (n <= 0 && t->LastErrorCode() != 0) throw SocketException(t->LastError(), t->LastErrorCode());
    return n;
  }
  // During the handshake the server's records come in PRELOGIN messages,
  // and a flight of them may be cut over several messages anywhere (a
  // record's header in one, its body in the next): when the message read
  // is used up, the next one is read, for as long as the TLS layer asks
  // for bytes. Only the transport's end or failure or the login's time
  // limit stops it, so 0 is never returned for a server that is still
  // there. An empty message brings nothing: the next one is read.
  TTDSPacketReader* r = FContext->GetReader();
  while (!r->HasUnreadData()) {
    r->Clear();
    r->Reset();
    // The message read before ended the last answer: the next one is a new
    // message the server sends on its own (its packet ids start again).
    FContext->SetResponseComplete(false);
    SetResponseReceived(false);
    ResetPacketIds();
    // A server that closes the connection between messages gives 0: the
    // TLS layer then says where in the handshake it stopped (inside a
    // record, or between records). The first byte of the next header is
    // read for that here and left in the raw frame, where the packet read
    // goes on; a failed read (a reset, the time limit) is the packet
    // read's to report.
    TRawFrame& frame = RawFrame();
    if (frame.HeaderGot == 0) {
      const int32_t n = TTDSConnection::ReadRaw(frame.Header, 0, 1);
      if (n <= 0 && GetTransport() != nullptr && GetTransport()->LastErrorCode() == 0) return 0;
      if (n > 0) frame.HeaderGot = 1;
    }
    // The messages of the handshake together, empty ones included, are
    // bounded: a server that never ends its flight is refused there.
    const bool whole = r->ReceiveWithin(kMaxHandshakeStream - FHandshakeWire);
    FHandshakeWire += r->WireSize();
    if (!whole || FHandshakeWire > kMaxHandshakeStream) {
      r->Clear();
      throw Exception(u"The server's TLS handshake came to more than 1,048,576 bytes of PRELOGIN messages, more than "
                      u"a server sends for it");
    }
  }
  const int64_t unread = r->GetReceivedSize() - r->GetPosition();
  const int32_t n = int32_t(std::min<int64_t>(Count, unread));
  if (n > 0) r->ReadBytes(Buffer + Offset, n);
  return n;
}

void TTDS7Connection::TlsClose() {
  FTlsPeerClosed = true;
  if (GetTransport() != nullptr) GetTransport()->Close();
  throw Exception(u"Connection terminated due to SSL error");
}

}  // namespace jvo
