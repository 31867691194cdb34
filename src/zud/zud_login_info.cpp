/*
 * Wipes both passwords of this one copy, leaving its other fields unchanged.
 */
#include "zud/zud_login_info.h"

namespace jvo {

void TTDSLoginInfo::WipePassword() {
  Password.Wipe();
  NewPassword.Wipe();
}

}  // namespace jvo
