// TTDSLoginInfo: what a login needs, filled by the connector from the
// connection's settings and read by the ZUD 7 login. The passwords are
// self-wiping strings (every copy wipes itself when it goes); the link's
// own copy is also wiped (WipePassword) once LOGIN7 has been sent.
#pragma once

#include <cstdint>

#include "foundation/secure_bytes.h"
#include "rtl/ustring.h"

namespace jvo {

struct TTDSLoginInfo {
  String UserName;
  TSecureString Password;
  // NewPassword: set while the password is being changed; the login then
  // sends Password (the current one) and NewPassword.
  TSecureString NewPassword;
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

  // WipePassword: overwrites both passwords, then empties them.
  void WipePassword();
};

}  // namespace jvo
