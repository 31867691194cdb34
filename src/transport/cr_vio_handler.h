// TCRIOHandler: base of a pluggable I/O handler, a component that opens a
// channel to a server by means of its own and reads, writes and waits on it
// through an opaque handle object. The library has no concrete handler:
// every operation of the base fails with the assertion "Not overriden in an
// inherited class" (except the secure flag, the type and Connect).
//
// TCRVioHandler: the transport that delegates to such a handler. Its Close
// only asks the handler to disconnect (OnClose never fires, Connected stays
// True), and its receive-in-progress flag is set at creation, so the
// asynchronous modes raise "Input/Output error" until an EndReceive. Without
// a handle (before Connect) reads and writes return 0 and call nothing.
#pragma once

#include <memory>
#include <vector>

#include "transport/connection_options.h"
#include "transport/cr_vio.h"
#include "transport/cr_vio_socket.h"

namespace jvo {

// THandlerObject: the handle of an open channel; owned by the transport.
class THandlerObject : public TObject {
  JVO_CLASS(THandlerObject, TObject)
};

class TCRIOHandler : public TObject {
  JVO_CLASS(TCRIOHandler, TObject)
 public:
  explicit TCRIOHandler(TObject* AOwner = nullptr) : FOwner(AOwner) {}
  ~TCRIOHandler() override = default;

  virtual void SetIsSecure(THandlerObject* Handle, bool Value);
  virtual bool GetIsSecure(THandlerObject* Handle);
  virtual void Renegotiate(THandlerObject* Handle);
  virtual String GetHandlerType();
  // Connect: opens a channel; the returned handle is owned by the caller.
  // Timeout (seconds, 0 for none) bounds the work of opening it: the
  // connect and each wait for the server (a TLS handshake's reads), with
  // the same meaning as the handle's SetTimeout for later reads.
  virtual std::unique_ptr<THandlerObject> Connect(const String& Server, int32_t Port, THttpOptions* HttpOptions,
                                                  TSSLOptions* SSLOptions, TSSHOptions* SSHOptions,
                                                  TIPVersion IPVersion, int32_t Timeout) = 0;
  virtual void Disconnect(THandlerObject* Handle);
  virtual int32_t ReadNoWait(THandlerObject* Handle, uint8_t* Buffer, int32_t Offset, int32_t Count);
  virtual int32_t Read(THandlerObject* Handle, uint8_t* Buffer, int32_t Offset, int32_t Count);
  virtual int32_t Write(THandlerObject* Handle, const uint8_t* Buffer, int32_t Offset, int32_t Count);
  virtual bool WaitForData(THandlerObject* Handle, int32_t MillisecondsTimeout);
  virtual int32_t GetTimeout(THandlerObject* Handle);
  virtual void SetTimeout(THandlerObject* Handle, int32_t Value);

  TObject* Owner() const { return FOwner; }
  // Clients registered through TCRIOHandlerUtils; never dereferenced here.
  std::vector<TObject*> FList;

 private:
  TObject* FOwner;
};

// The handler secure connections use when the caller names none (the TLS
// library registers its handler when it is loaded); null when none is
// registered. The handler must live as long as the process.
void SetDefaultSecureIOHandler(TCRIOHandler* Handler);
TCRIOHandler* GetDefaultSecureIOHandler();

class TCRIOHandlerUtils {
 public:
  static void RegisterClient(TCRIOHandler* Obj, TObject* Client);
  // UnRegisterClient: removes the first occurrence of Client.
  static void UnRegisterClient(TCRIOHandler* Obj, TObject* Client);
};

class TCRVioHandler : public TCRVio {
  JVO_CLASS(TCRVioHandler, TCRVio)
 public:
  // The option records may be null and may be freed by the caller afterwards:
  // the transport keeps copies. IOHandler must not be null (assertion).
  TCRVioHandler(String Hostname, int32_t Port, TCRIOHandler* IOHandler, const THttpOptions* HttpOptions,
                const TSSLOptions* SSLOptions, const TSSHOptions* SSHOptions, TIPVersion IPVersion);
  ~TCRVioHandler() override;

  int32_t GetTimeout() override;
  void SetTimeout(int32_t Value) override;
  int32_t GetReceiveTimeout() override { return GetTimeout(); }
  void SetReceiveTimeout(int32_t Value) override { SetTimeout(Value); }
  void Connect() override;
  void Close() override;
  int32_t ReadNoWait(uint8_t* Buffer, int32_t Offset, int32_t Count) override;
  int32_t WriteNoWait(const uint8_t* Buffer, int32_t Offset, int32_t Count) override;
  int32_t Read(uint8_t* Buffer, int32_t Offset, int32_t Count) override;
  int32_t Write(const uint8_t* Buffer, int32_t Offset, int32_t Count) override;
  bool WaitForData(int32_t MillisecondsTimeout) override;

  void Renegotiate();
  bool GetIsSecure();
  void SetIsSecure(bool Value);
  const String& Host() const { return FHostname; }
  int32_t Port() const { return FPort; }

 private:
  TCRIOHandler* FIOHandler;
  std::unique_ptr<THandlerObject> FHandle;
  String FHostname;
  int32_t FPort;
  int32_t FTimeout = 0;
  TIPVersion FIPVersion;
  THttpOptions FHttpOptions;
  TSSLOptions FSSLOptions;
  TSSHOptions FSSHOptions;
};

}  // namespace jvo
