#include "zud/zud_login_info.h"

namespace jvo {

void TTDSLoginInfo::WipePassword() {
  volatile char16_t* p = Password.data();
  for (size_t i = 0; i < Password.size(); ++i) p[i] = 0;
  Password.clear();
}

}  // namespace jvo
