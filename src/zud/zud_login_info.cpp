#include "zud/zud_login_info.h"

namespace jvo {

namespace {
void Wipe(String& s) {
  volatile char16_t* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}
}  // namespace

void TTDSLoginInfo::WipePassword() {
  Wipe(Password);
  Wipe(NewPassword);
}

}  // namespace jvo
