/*
 * Runs a byte connection over a replaceable transport and ties its end to the pool that lent it.
 * CreateVio or InitVio installs the transport once, Connect opens it, and then blocks and lines go
 * straight out while reads pass through one buffer whose unread bytes lie between FReadPos and
 * FWritePos. The blocking reads first go through BeforeRead, which fits the transport's wait to
 * the deadline. Disconnect, Abort and TryReturnToPool end the use of a connection in different
 * ways, with FIsDisconnected deciding whether Disconnect still has work to do.
 */
#include "transport/secure_connection.h"

#include <cerrno>
#include <cstring>

#include "foundation/cancellation_token.h"
#include "foundation/cr_functions.h"
#include "foundation/encoding.h"
#include "rtl/format.h"
#include "transport/connection_pool.h"

namespace jvo {

namespace {
constexpr const char16_t* kUnit = u"Common\\Source\\CRSecureConnection";

bool SameSSLOptions(const TSSLOptions& a, const TSSLOptions& b) {
  return a.Enabled == b.Enabled && a.CA == b.CA && a.Cert == b.Cert && a.Key == b.Key && a.Cipher == b.Cipher &&
         a.IgnoreServerCertificateValidity == b.IgnoreServerCertificateValidity &&
         a.IgnoreServerCertificateConstraints == b.IgnoreServerCertificateConstraints &&
         a.TrustServerCertificate == b.TrustServerCertificate &&
         a.ForceUseTrustServerCertificate == b.ForceUseTrustServerCertificate &&
         a.IgnoreServerCertificateInsecurity == b.IgnoreServerCertificateInsecurity &&
         SameText(a.IdentityDNSName, b.IdentityDNSName);
}
}  // namespace

void TScSecureConnectionParameters::AssignTo(TCRPersistentOptions* Dest) const {
  // The class is checked before the cast, because the static_cast below checks nothing itself.
  if (!IsClass(Dest, TScSecureConnectionParameters::ClassInfo())) AssignError(Dest);
  auto* d = static_cast<TScSecureConnectionParameters*>(Dest);
  if (d == this) return;
  // Timeout is copied too, although Equals ignores it. IOHandler is copied as a pointer, so both
  // objects then refer to the same handler and it must outlive them both.
  d->FProxyOptions.Assign(&FProxyOptions);
  d->FSSLOptions.Assign(&FSSLOptions);
  d->MinPoolSize = MinPoolSize;
  d->MaxPoolSize = MaxPoolSize;
  d->ConnectionLifeTime = ConnectionLifeTime;
  d->ConnectionGroupName = ConnectionGroupName;
  d->ProviderName = ProviderName;
  d->BindAddress = BindAddress;
  d->Hostname = Hostname;
  d->Port = Port;
  d->IPVersion = IPVersion;
  d->Timeout = Timeout;
  d->IsSecure = IsSecure;
  d->IOHandler = IOHandler;
  d->TunnelTarget = TunnelTarget;
}

// A new field that changes the peer or its protection has to be added here as well as in AssignTo;
// otherwise connections that differ in it would count as equal.
bool TScSecureConnectionParameters::Equals(const TScSecureConnectionParameters* P) const {
  if (P == nullptr) return false;
  return MinPoolSize == P->MinPoolSize && MaxPoolSize == P->MaxPoolSize &&
         ConnectionLifeTime == P->ConnectionLifeTime && SameText(ConnectionGroupName, P->ConnectionGroupName) &&
         SameText(BindAddress, P->BindAddress) && SameText(Hostname, P->Hostname) && Port == P->Port &&
         IPVersion == P->IPVersion && SameText(FProxyOptions.Hostname, P->FProxyOptions.Hostname) &&
         FProxyOptions.Port == P->FProxyOptions.Port && SameText(FProxyOptions.Username, P->FProxyOptions.Username) &&
         FProxyOptions.Password == P->FProxyOptions.Password && SameText(ProviderName, P->ProviderName) &&
         IsSecure == P->IsSecure && SameText(TunnelTarget, P->TunnelTarget) && IOHandler == P->IOHandler &&
         SameSSLOptions(FSSLOptions, P->FSSLOptions);
}

TScSecureConnection::TScSecureConnection() : FTmpBuffer(BufferSize), FReadBuffer(BufferSize) {}

TScSecureConnection::~TScSecureConnection() {
  const TInDestructor inDestructor;  // nothing may leave a destructor
  // The last reference is gone while a pool still counts this connection as
  // lent (its holders released it without giving it back): the pool gets
  // its slot back, and the pool branch of Disconnect must not run.
  if (std::shared_ptr<TScConnectionPool> pool = std::move(FPool)) pool->LowerTaken();
  try {
    Disconnect();
  } catch (const Exception&) {
    // The transport is destroyed below in any case.
  }
  FVio.reset();
}

void TScSecureConnection::AddRef() { FRefCount.fetch_add(1); }

void TScSecureConnection::Release() {
  int32_t n = FRefCount.load();
  if (n < 1) RaiseAssertion(u"TScSecureConnection.Free RefCount = " + IntToStr(n), kUnit, __LINE__);
  // fetch_sub returns the count before the decrement, so only the caller that takes it from 1 to 0
  // deletes the object. Nothing may touch a member after this line.
  if (FRefCount.fetch_sub(1) == 1) delete this;
}

// Installs the transport and marks the connection as usable. With IsSecure set, Plain is not used
// and is freed on return; a TCRVioHandler is built from P instead. GetIsSecure and SetIsSecure
// cast FVio on the strength of this pairing, so FIsSecure and the transport's class must change
// together.
void TScSecureConnection::SetupVio(const TScSecureConnectionParameters& P, std::unique_ptr<TCRVio> Plain) {
  FIsDisconnected = false;
  TCriticalSectionLock guard(FLock);
  FIsSecure = P.IsSecure;
  if (!FIsSecure) {
    FVio = std::move(Plain);
    return;
  }
  if (P.IOHandler == nullptr) throw Exception(u"Secure connection is not available");
  FVio = std::make_unique<TCRVioHandler>(P.Hostname, P.Port, P.IOHandler, nullptr, &P.SSLOptions(), nullptr,
                                         P.IPVersion);
}

// Prepares the transport but does not open it; Connect does that afterwards, so the bind address
// is in place by then. FVio stays set after Disconnect, so a connection object cannot be given a
// second transport.
void TScSecureConnection::CreateVio(const TScSecureConnectionParameters& P) {
  if (FVio) throw Exception(u"Secure connection is already created");
  std::unique_ptr<TCRVioTcp> tcp;
  if (!P.IsSecure)
    tcp = std::make_unique<TCRVioTcp>(&P.ProxyOptions(), P.ProviderName, P.Hostname, P.Port, P.IPVersion);
  SetupVio(P, std::move(tcp));
  SetReadWriteTimeout(P.Timeout);
  Bind(P.BindAddress);
}

// Unlike CreateVio this does not bind: P.BindAddress is ignored for a transport made elsewhere.
void TScSecureConnection::InitVio(const TScSecureConnectionParameters& P, std::unique_ptr<TCRVio> AVio) {
  if (!AVio) throw Exception(u"Invalid input arguments");
  if (FVio) throw Exception(u"Secure connection is already created");
  SetupVio(P, std::move(AVio));
  SetReadWriteTimeout(P.Timeout);
}

// Gives the transport as TCP, or null when it is of another class. Callers take null as nothing to
// do: Bind and SetSocketOption return quietly, the address getters give an empty string and the
// port getters 0.
TCRVioTcp* TScSecureConnection::Tcp() const {
  return IsClass(FVio.get(), TCRVioTcp::ClassInfo()) ? static_cast<TCRVioTcp*>(FVio.get()) : nullptr;
}

void TScSecureConnection::Bind(const String& BindAddress) {
  if (BindAddress.empty()) return;
  if (TCRVioTcp* tcp = Tcp()) {
    tcp->SetBindAddress(BindAddress);
    tcp->Bind();
  }
}

void TScSecureConnection::Connect() {
  JVO_ASSERT(FVio != nullptr, kUnit);
  // Taken before the transport connects, so the connection's age includes the time spent
  // connecting. FIsConnected is set only if Connect returns without raising.
  FConnectionTime = GetTickCount();
  FVio->Connect();
  FIsConnected = true;
}

// The flags change under the lock and the slow work follows outside it. Setting FIsDisconnected
// first makes a repeated or nested call return at once, so the connection is handed back or closed
// once.
void TScSecureConnection::Disconnect() {
  {
    TCriticalSectionLock guard(FLock);
    if (FIsDisconnected) return;
    FIsDisconnected = true;
    FIsConnected = false;
  }
  std::shared_ptr<TScConnectionPool> pool = FPool;  // PutConnection clears FPool
  // With no pool, or once the pool manager has no holders, the transport is closed directly
  // instead.
  if (pool && TScConnectionPoolManager::HoldersExist()) {
    pool->Invalidate();
    pool->PutConnection(this);
  } else if (FVio) {
    FVio->Close();
  }
}

// Closes the transport without telling the pool. A later Disconnect then returns early, so a lent
// connection still has to go back through TryReturnToPool, or its slot is freed by the destructor.
void TScSecureConnection::Abort() {
  {
    TCriticalSectionLock guard(FLock);
    FIsDisconnected = true;
    FIsConnected = false;
  }
  if (FVio) FVio->Close();
}

// Asks the transport and stores the answer in FIsConnected. IsConnected only reads that stored
// value, so it can lag behind a link that has dropped since.
bool TScSecureConnection::CheckIsConnected() {
  bool result;
  {
    TCriticalSectionLock guard(FLock);
    result = !FIsDisconnected && FVio && FVio->GetConnected();
  }
  FIsConnected = result;
  return result;
}

// Tells only that a transport exists and nobody has ended the connection; the transport is not
// asked whether the link is still up.
bool TScSecureConnection::IsValid() {
  TCriticalSectionLock guard(FLock);
  return !FIsDisconnected && FVio != nullptr;
}

void TScSecureConnection::TryReturnToPool() {
  std::shared_ptr<TScConnectionPool> pool = FPool;
  if (pool && TScConnectionPoolManager::HoldersExist()) pool->PutConnection(this);
}

int32_t TScSecureConnection::Write(const uint8_t* Buffer, int32_t Offset, int32_t Count) {
  JVO_ASSERT(FVio != nullptr, kUnit);
  int32_t n = FVio->Write(Buffer, Offset, Count);
  // The error code is looked at before the count, so a failure the transport recorded keeps its
  // own text and code. A short write without a code is raised with code 0 below.
  if (FVio->LastErrorCode() != 0) throw SocketException(FVio->LastError(), FVio->LastErrorCode());
  if (n < Count) {
    // The transport stopped without an error code (no socket, or no progress).
    String text = FVio->LastError().empty() ? String(u"Error on data writing to the connection") : FVio->LastError();
    throw SocketException(text, 0);
  }
  return n;
}

void TScSecureConnection::Write(const TBytes& Buffer) { Write(Buffer.data(), 0, int32_t(Buffer.size())); }

void TScSecureConnection::WriteLine(const String& Str) {
  TBytes bytes = Encoding::Default()->GetBytes(StringView(Str));
  // Text and line end are joined so that they go to the transport in one Write: "abc" is sent as 5
  // bytes. The buffer grows for a long line and keeps that size.
  if (FTmpBuffer.size() < bytes.size() + 2) FTmpBuffer.resize(bytes.size() + 2);
  std::memcpy(FTmpBuffer.data(), bytes.data(), bytes.size());
  FTmpBuffer[bytes.size()] = 13;
  FTmpBuffer[bytes.size() + 1] = 10;
  Write(FTmpBuffer.data(), 0, int32_t(bytes.size() + 2));
}

int32_t TScSecureConnection::BufferedCopy(uint8_t* Buffer, int32_t Offset, int32_t Count) {
  // Gives at most what is buffered, possibly less than Count. With a null Buffer only FReadPos
  // moves, which is how bytes are skipped.
  int32_t n = std::min(Count, FWritePos - FReadPos);
  if (n <= 0) return 0;
  if (Buffer != nullptr) std::memcpy(Buffer + Offset, FReadBuffer.data() + FReadPos, size_t(n));
  FReadPos += n;
  Compact();
  return n;
}

// Call this only after the consumed bytes have been copied out, since it may move or abandon them.
// The move happens only in a buffer that has grown past BufferSize: with FReadPos 33000 and
// FWritePos 33500, 500 bytes go to the front and the positions become 0 and 500.
void TScSecureConnection::Compact() {
  if (FReadPos == FWritePos) {
    FReadPos = FWritePos = 0;
  } else if (FReadPos >= BufferSize) {
    std::memmove(FReadBuffer.data(), FReadBuffer.data() + FReadPos, size_t(FWritePos - FReadPos));
    FWritePos -= FReadPos;
    FReadPos = 0;
  }
}

int32_t TScSecureConnection::ReadNoWait(uint8_t* Buffer, int32_t Offset, int32_t Count) {
  // This read bypasses the buffer, so buffered bytes would be overtaken by later ones. The caller
  // must drain them first.
  if (FWritePos != FReadPos) throw Exception(u"ReadNoWait internal error");
  JVO_ASSERT(FVio != nullptr, kUnit);
  BeforeRead();
  return FVio->ReadNoWait(Buffer, Offset, Count);
}

void TScSecureConnection::SetDeadline(std::chrono::steady_clock::time_point Deadline, int32_t LimitSeconds) {
  FHasDeadline = true;
  FDeadline = Deadline;
  FDeadlineSeconds = LimitSeconds;
}

void TScSecureConnection::ClearDeadline() {
  if (!FHasDeadline) return;
  FHasDeadline = false;
  // BeforeRead may have shortened the transport's wait, so the configured time-out is put back for
  // the next exchange.
  if (FVio) FVio->SetTimeout(FReadTimeout);
}

void TScSecureConnection::RaiseDeadlinePassed(int32_t Code) {
  throw SocketException(u"The exchange took longer than its time limit of " + IntToStr(FDeadlineSeconds) + u" s",
                        Code);
}

// Must run before each transport read that can block, since the time left shrinks from one read to
// the next.
void TScSecureConnection::BeforeRead() {
  if (!FHasDeadline || !FVio) return;
  const auto left = FDeadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero())
    RaiseDeadlinePassed(ETIMEDOUT);
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
  // With 2300 ms left the wait is 3 s, or 2 s if FReadTimeout is 2. Rounding up means a read can
  // end a little after the deadline. An FReadTimeout of 0 sets no cap.
  int64_t seconds = (ms + 999) / 1000;
  if (FReadTimeout > 0 && seconds > FReadTimeout) seconds = FReadTimeout;
  FVio->SetTimeout(int32_t(seconds));
}

// May return fewer bytes than asked, so callers that need Count bytes must loop. A failed
// transport read is not raised here: the result is just what the buffer gave, possibly 0.
int32_t TScSecureConnection::Read(uint8_t* Buffer, int32_t Offset, int32_t Count) {
  int32_t n = BufferedCopy(Buffer, Offset, Count);
  if (n >= Count) return n;
  JVO_ASSERT(FVio != nullptr, kUnit);
  BeforeRead();
  int32_t rest = Count - n;
  int32_t got;
  // With 100 bytes buffered, a Count of 3000 leaves 2900 and is read straight into Buffer. A Count
  // of 500 leaves 400, so the buffer is refilled and any surplus waits there for the next call.
  if (Buffer != nullptr && rest >= 2048) {
    got = FVio->ReadNoWait(Buffer, Offset + n, rest);
  } else {
    // BufferedCopy gave less than Count, so the buffer is drained and refilling it from position 0
    // loses nothing.
    JVO_ASSERT(FReadPos == FWritePos, kUnit);
    int32_t r = FVio->ReadNoWait(FReadBuffer.data(), 0, int32_t(FReadBuffer.size()));
    if (r < 1) return n;
    FReadPos = 0;
    FWritePos = r;
    got = BufferedCopy(Buffer, Offset + n, rest);
  }
  return got > 0 ? n + got : n;
}

// Scans the buffered bytes for CR LF and reads more until one turns up. A connection that is no
// longer valid gives an empty string, just as an empty line does, so callers that must tell them
// apart have to check IsValid.
String TScSecureConnection::ReadLine(TScCancellationToken* CancellationToken, int32_t MaxLength) {
  if (!IsValid()) return String();
  int32_t search = FReadPos;
  for (;;) {
    for (int32_t i = search; i < FWritePos; ++i) {
      // A lone CR or LF stays part of the line. The test i > FReadPos keeps the look back from
      // reaching a byte that was already consumed.
      if (FReadBuffer[size_t(i)] == 10 && i > FReadPos && FReadBuffer[size_t(i) - 1] == 13) {
        // For "OK" CR LF at position 0 the LF is at 3, so len is 2 and FReadPos moves to 4.
        int32_t len = i - 1 - FReadPos;
        if (len > MaxLength) throw ELineTooLong(u"Line is too long");
        String line = Encoding::Default()->GetString(FReadBuffer, FReadPos, len);
        FReadPos = i + 1;
        Compact();
        return line;
      }
    }
    // No line end in the buffered bytes; a line still open at the limit
    // (CR LF not counted) can only grow past it.
    if (FWritePos - FReadPos > MaxLength + 1) throw ELineTooLong(u"Line is too long");
    // Only new bytes are scanned next time. A CR that ended the last read is still found, because
    // the test looks one byte back from the LF.
    search = FWritePos;
    // A full buffer leaves no room to read into. Consumed bytes are moved out first, and the
    // buffer grows only if the open line alone fills it; search shifts along with the data.
    if (FWritePos == int32_t(FReadBuffer.size())) {
      if (FReadPos > 0) {
        std::memmove(FReadBuffer.data(), FReadBuffer.data() + FReadPos, size_t(FWritePos - FReadPos));
        FWritePos -= FReadPos;
        search -= FReadPos;
        FReadPos = 0;
      }
      if (FWritePos == int32_t(FReadBuffer.size())) FReadBuffer.resize(FReadBuffer.size() + BufferSize);
    }
    JVO_ASSERT(FVio != nullptr, kUnit);
    BeforeRead();
    int32_t r = FVio->ReadNoWait(FReadBuffer.data(), FWritePos, int32_t(FReadBuffer.size()) - FWritePos);
    if (r < 1) RaiseLastError();
    FWritePos += r;
    // Checked after FWritePos has moved, so the bytes received stay in the buffer if this raises.
    // The token does not interrupt a read that is waiting, and it is not consulted when the line
    // was already buffered.
    if (CancellationToken != nullptr) CancellationToken->ThrowIfCancellationRequested();
  }
}

// Tops up the buffer with at most one transport read and returns the unread count, which can still
// be below NeedCount. A failed read is not raised. A negative TimeoutMSec skips WaitForData and
// goes straight to the read.
int32_t TScSecureConnection::CheckForDataOnSource(int32_t NeedCount, int32_t TimeoutMSec) {
  if (NeedCount > 0 && FWritePos - FReadPos < NeedCount) {
    if (int32_t(FReadBuffer.size()) < FWritePos + NeedCount) FReadBuffer.resize(FReadBuffer.size() + 4096);
    if (FVio && (TimeoutMSec < 0 || FVio->WaitForData(TimeoutMSec))) {
      BeforeRead();
      int32_t r = FVio->ReadNoWait(FReadBuffer.data(), FWritePos, int32_t(FReadBuffer.size()) - FWritePos);
      if (r > 0) FWritePos += r;
    }
  }
  return FWritePos - FReadPos;
}

// Asks the transport only. Bytes already in the read buffer do not count, so look at BufferedCount
// first.
bool TScSecureConnection::WaitForData(int32_t MillisecondsTimeout) {
  return FVio ? FVio->WaitForData(MillisecondsTimeout) : false;
}

void TScSecureConnection::ClearBuffer() {
  // Unread bytes are dropped, and a buffer that had grown returns to BufferSize.
  FReadBuffer.assign(BufferSize, 0);
  FReadPos = FWritePos = 0;
}

void TScSecureConnection::SetReadWriteTimeout(int32_t Value) {
  // Kept apart from the transport's value because BeforeRead uses it as the cap and ClearDeadline
  // restores it.
  FReadTimeout = Value;
  if (FVio) FVio->SetTimeout(Value);
}

void TScSecureConnection::SetSocketOption(int32_t OptionLevel, int32_t OptionName, int32_t OptionValue) {
  if (TCRVioTcp* tcp = Tcp()) tcp->SetSocketOption(OptionLevel, OptionName, OptionValue);
}

void TScSecureConnection::RaiseLastError() {
  // A read that waited the whole time-out in vain is named as a time-out,
  // not by its errno text ("Resource temporarily unavailable").
  const int32_t code = FVio ? FVio->LastErrorCode() : 0;
  if (code == EAGAIN || code == EWOULDBLOCK) {
    // A wait cut short by the deadline also ends as a time-out, so the deadline is tested first
    // and named as the cause.
    if (FHasDeadline && std::chrono::steady_clock::now() >= FDeadline)
      RaiseDeadlinePassed(code);
    // FVio cannot be null here, since code would then be 0.
    throw SocketException(u"Timeout expired: the server sent nothing for " + IntToStr(FVio->GetTimeout()) + u" s",
                          code);
  }
  if (FVio && !FVio->LastError().empty()) throw SocketException(FVio->LastError(), FVio->LastErrorCode());
  throw Exception(
      u"Error on data reading from the connection: \r\nAn existing connection was forcibly closed by the remote host");
}

String TScSecureConnection::GetLocalIP() {
  TCRVioTcp* tcp = Tcp();
  return tcp ? tcp->GetLocalIP() : String();
}
String TScSecureConnection::GetRemoteIP() {
  TCRVioTcp* tcp = Tcp();
  return tcp ? tcp->GetRemoteIP() : String();
}
int32_t TScSecureConnection::GetLocalPort() {
  TCRVioTcp* tcp = Tcp();
  return tcp ? tcp->GetLocalPort() : 0;
}
int32_t TScSecureConnection::GetRemotePort() {
  TCRVioTcp* tcp = Tcp();
  return tcp ? tcp->GetRemotePort() : 0;
}

bool TScSecureConnection::GetIsSecure() {
  if (!FIsSecure || !FVio) return false;
  return static_cast<TCRVioHandler*>(FVio.get())->GetIsSecure();
}

void TScSecureConnection::SetIsSecure(bool Value) {
  if (!FIsSecure || !FVio) return;
  static_cast<TCRVioHandler*>(FVio.get())->SetIsSecure(Value);
}

void TScSecureConnection::SetOnAsyncReceive(TCRVioNotifyEvent Value) {
  FOnAsyncReceive = Value;
  if (!FVio) return;
  // Read before the move below empties Value. The handler is installed before the transport turns
  // non-blocking; an empty handler switches it back to blocking.
  bool assigned = bool(Value);
  FVio->SetOnAsyncReceive(std::move(Value));
  FVio->SetNonBlocking(assigned);
}

void TScSecureConnection::SetAfterDisconnect(TCRVioNotifyEvent Value) {
  // Without a transport the handler is dropped, so set it after CreateVio or InitVio.
  if (FVio) FVio->SetOnClose(std::move(Value));
}

}  // namespace jvo
