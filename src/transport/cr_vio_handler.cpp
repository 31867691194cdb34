/*
 * Carries a transport's operations over to a pluggable handler, using the handle that Connect
 * obtains and the transport owns. The forwarding methods test FHandle first, so before a
 * connection they do nothing or return a neutral value. Reads take the base class's buffered path
 * and come back through ReadNoWait, while writes go straight to the handler. The handler base's
 * default bodies and the process-wide default handler are here too.
 */
#include "transport/cr_vio_handler.h"

#include <algorithm>
#include <atomic>

namespace jvo {

namespace {
constexpr const char16_t* kUnit = u"Common\\Source\\CRVio";
[[noreturn]] void NotOverridden() {
  // __LINE__ expands here, so the assertion reports this helper's position whichever operation was
  // called.
  RaiseAssertion(u"Not overriden in an inherited class", kUnit, __LINE__);
}
}  // namespace

namespace {
// Atomic because it may be set and read on different threads; only the pointer is held, not
// ownership.
std::atomic<TCRIOHandler*> gDefaultSecureIOHandler{nullptr};
}  // namespace

void SetDefaultSecureIOHandler(TCRIOHandler* Handler) { gDefaultSecureIOHandler.store(Handler); }
TCRIOHandler* GetDefaultSecureIOHandler() { return gDefaultSecureIOHandler.load(); }

// The value is dropped: a handler overriding neither method of this pair still answers False after
// True was set.
void TCRIOHandler::SetIsSecure(THandlerObject*, bool) {}
bool TCRIOHandler::GetIsSecure(THandlerObject*) { return false; }
void TCRIOHandler::Renegotiate(THandlerObject*) { NotOverridden(); }
String TCRIOHandler::GetHandlerType() { return String(); }
void TCRIOHandler::Disconnect(THandlerObject*) { NotOverridden(); }
int32_t TCRIOHandler::ReadNoWait(THandlerObject*, uint8_t*, int32_t, int32_t) { NotOverridden(); }
int32_t TCRIOHandler::Read(THandlerObject*, uint8_t*, int32_t, int32_t) { NotOverridden(); }
int32_t TCRIOHandler::Write(THandlerObject*, const uint8_t*, int32_t, int32_t) { NotOverridden(); }
bool TCRIOHandler::WaitForData(THandlerObject*, int32_t) { NotOverridden(); }
int32_t TCRIOHandler::GetTimeout(THandlerObject*) { NotOverridden(); }
void TCRIOHandler::SetTimeout(THandlerObject*, int32_t) { NotOverridden(); }

// Duplicates are kept, so a client registered twice must be unregistered twice.
void TCRIOHandlerUtils::RegisterClient(TCRIOHandler* Obj, TObject* Client) { Obj->FList.push_back(Client); }

void TCRIOHandlerUtils::UnRegisterClient(TCRIOHandler* Obj, TObject* Client) {
  auto it = std::find(Obj->FList.begin(), Obj->FList.end(), Client);
  // An unknown client changes nothing; erasing at end() would be undefined.
  if (it != Obj->FList.end()) Obj->FList.erase(it);
}

TCRVioHandler::TCRVioHandler(String Hostname, int32_t Port, TCRIOHandler* IOHandler,
                             const THttpOptions* HttpOptions, const TSSLOptions* SSLOptions,
                             const TSSHOptions* SSHOptions, TIPVersion IPVersion)
    : FIOHandler(IOHandler), FHostname(std::move(Hostname)), FPort(Port), FIPVersion(IPVersion) {
  JVO_ASSERT(IOHandler != nullptr, kUnit);
  if (HttpOptions != nullptr) FHttpOptions.Assign(HttpOptions);
  if (SSLOptions != nullptr) FSSLOptions.Assign(SSLOptions);
  if (SSHOptions != nullptr) FSSHOptions.Assign(SSHOptions);
  FBeginReceive = true;
}

// DestroyTransport runs this class's Close (the handler's Disconnect), with
// its exceptions swallowed.
TCRVioHandler::~TCRVioHandler() { DestroyTransport(); }

int32_t TCRVioHandler::GetTimeout() { return FHandle ? FIOHandler->GetTimeout(FHandle.get()) : FTimeout; }

void TCRVioHandler::SetTimeout(int32_t Value) {
  // Kept also with a handle: a later Connect opens the next one with it.
  FTimeout = Value;
  if (FHandle) FIOHandler->SetTimeout(FHandle.get(), Value);
}

void TCRVioHandler::Connect() {
  // Run for its reset of the read buffer, so bytes left from an earlier channel are not served on
  // the new one; the result is ignored.
  TCRVio::TryConnect();
  // Dropped first, so if the handler's Connect throws, the transport is left without a handle.
  FHandle.reset();
  FHandle = FIOHandler->Connect(FHostname, FPort, &FHttpOptions, &FSSLOptions, &FSSHOptions, FIPVersion, FTimeout);
  // A timeout of 30 is applied to the opening above and then to the handle; with 0 the handle's
  // own setting stays.
  if (FHandle && FTimeout > 0) FIOHandler->SetTimeout(FHandle.get(), FTimeout);
}

void TCRVioHandler::Close() {
  // The handle stays set, so destruction after an explicit Close calls Disconnect on it again.
  if (FHandle) FIOHandler->Disconnect(FHandle.get());
}

int32_t TCRVioHandler::ReadNoWait(uint8_t* Buffer, int32_t Offset, int32_t Count) {
  return FHandle ? FIOHandler->ReadNoWait(FHandle.get(), Buffer, Offset, Count) : 0;
}

int32_t TCRVioHandler::WriteNoWait(const uint8_t*, int32_t, int32_t) {
  // The base Write loops over this method, but the override below bypasses it.
  JVO_ASSERT_MSG(false, u"Not implemented", kUnit);
  return 0;
}

int32_t TCRVioHandler::Read(uint8_t* Buffer, int32_t Offset, int32_t Count) {
  // The handler's own Read is not used here.
  return FHandle ? TCRVio::Read(Buffer, Offset, Count) : 0;
}

int32_t TCRVioHandler::Write(const uint8_t* Buffer, int32_t Offset, int32_t Count) {
  return FHandle ? FIOHandler->Write(FHandle.get(), Buffer, Offset, Count) : 0;
}

bool TCRVioHandler::WaitForData(int32_t MillisecondsTimeout) {
  return FHandle ? FIOHandler->WaitForData(FHandle.get(), MillisecondsTimeout) : false;
}

void TCRVioHandler::Renegotiate() {
  if (FHandle) FIOHandler->Renegotiate(FHandle.get());
}

bool TCRVioHandler::GetIsSecure() { return FHandle ? FIOHandler->GetIsSecure(FHandle.get()) : false; }

void TCRVioHandler::SetIsSecure(bool Value) {
  if (FHandle) FIOHandler->SetIsSecure(FHandle.get(), Value);
}

}  // namespace jvo
