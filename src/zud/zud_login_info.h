// TTDSLoginInfo: what a login needs, filled by the connector from the
// connection's settings and read by the ZUD 7 login. The password is
// wiped (WipePassword) once LOGIN7 has been sent and when the record goes.
#pragma once

#include <cstdint>

#include "rtl/ustring.h"

namespace jvo {

struct TTDSLoginInfo {
  String UserName;
  String Password;
  // NewPassword: set while the password is being changed; the login then
  // sends Password (the current one) and NewPassword.
  String NewPassword;
  String AppName;
  String InstanceName;
  String HostName;
  String Language;  // always empty
  String Database;
  bool WindowsAuthentication = false;
  String Domain;  // USERDOMAIN of the environment
  int32_t Port = 0;
  bool TrustServerCertificate = false;
  // The login's TLS offer (see TTDSTlsSettings).
  int32_t TlsMinDhBits = 2048;
  int32_t TlsMinRsaBits = 2048;
  bool TlsOffer3Des = false;
  bool MultipleActiveResultSets = false;
  bool ReadOnlyIntent = false;

  TTDSLoginInfo() = default;
  TTDSLoginInfo(const TTDSLoginInfo&) = default;
  TTDSLoginInfo& operator=(const TTDSLoginInfo&) = default;
  ~TTDSLoginInfo() { WipePassword(); }

  // WipePassword: overwrites both passwords' characters, then empties them.
  void WipePassword();
};

}  // namespace jvo
