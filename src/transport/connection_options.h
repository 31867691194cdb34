// Connection option records: the settings of the ways a connection can be
// tunnelled or protected. They hold values and copy themselves; nothing else.
//
// TCRPersistentOptions::Assign(Source) asks Source to copy itself into this
// object (Source->AssignTo(this)). AssignTo of TProxyOptions, TSSLOptions and
// TSSHOptions copies only into an object whose class name is exactly the
// source's class name (a derived class is refused); THttpOptions copies into
// any object whose class or an ancestor is named THttpOptions. A refused copy
// raises EConvertError "Cannot assign a <source class> to a <dest class>".
#pragma once

#include <cstdint>

#include "rtl/classinfo.h"
#include "rtl/ustring.h"

namespace jvo {

// TCRPersistentOptions: the persistent base of the option records.
class TCRPersistentOptions : public TObject {
  JVO_CLASS(TCRPersistentOptions, TObject)
 public:
  void Assign(const TCRPersistentOptions* Source);
  virtual void AssignTo(TCRPersistentOptions* Dest) const;

 protected:
  [[noreturn]] void AssignError(const TObject* Dest) const;
};

class TProxyOptions : public TCRPersistentOptions {
  JVO_CLASS(TProxyOptions, TCRPersistentOptions)
 public:
  void AssignTo(TCRPersistentOptions* Dest) const override;

  String Hostname;
  int32_t Port = 0;
  String Username;
  String Password;
};

class THttpOptions : public TCRPersistentOptions {
  JVO_CLASS(THttpOptions, TCRPersistentOptions)
 public:
  void AssignTo(TCRPersistentOptions* Dest) const override;
  // Equals: False for null; else Url, Username, Password,
  // TrustServerCertificate and the proxy's Hostname, Port, Username and
  // Password all equal (Enabled is not compared).
  bool Equals(const THttpOptions* HttpOptions) const;

  const TProxyOptions& ProxyOptions() const { return FProxyOptions; }
  TProxyOptions& ProxyOptions() { return FProxyOptions; }
  // SetProxyOptions copies Value into the owned record.
  void SetProxyOptions(const TProxyOptions* Value) { FProxyOptions.Assign(Value); }

  bool Enabled = false;
  String Url;
  String Username;
  String Password;
  bool TrustServerCertificate = false;

 private:
  TProxyOptions FProxyOptions;
};

class TSSLOptions : public TCRPersistentOptions {
  JVO_CLASS(TSSLOptions, TCRPersistentOptions)
 public:
  void AssignTo(TCRPersistentOptions* Dest) const override;

  bool Enabled = false;
  String CA;
  String Cert;
  String Key;
  String Cipher;
  bool IgnoreServerCertificateValidity = false;
  bool IgnoreServerCertificateConstraints = false;
  bool TrustServerCertificate = false;
  bool ForceUseTrustServerCertificate = false;
  bool IgnoreServerCertificateInsecurity = false;
  String IdentityDNSName;
};

class TSSHOptions : public TCRPersistentOptions {
  JVO_CLASS(TSSHOptions, TCRPersistentOptions)
 public:
  void AssignTo(TCRPersistentOptions* Dest) const override;

  bool Enabled = false;
  String Hostname;
  int32_t Port = 0;
  String Username;
  String Password;
  String ClientKey;
  String ClientKeyPassword;
  String ServerKey;
  String Path;
};

}  // namespace jvo
