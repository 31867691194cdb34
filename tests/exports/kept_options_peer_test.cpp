// Options that are accepted but only kept: the login's language and the
// workstation name of the Custom String (in each of their spellings) are
// stored, and the LOGIN7 that reaches the server is the one without them:
// no language (the login's default language applies) and this machine's
// host name. The header and dbxsql --help-options say so. The judge is the
// test server's login log.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host_fixture.h"
#include "server_fixture.h"
#include "support/peers.h"

namespace jvo::test {
namespace {

TEST(ExportsKeptOptionsPeer, LanguageAndWorkstationAreAcceptedAndNotSent) {
  JVO_REQUIRE_PYTHON();
  THostServer srv;
  ASSERT_GT(srv.Port(), 0);
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  const char16_t* const customStrings[] = {
      u"Language=Deutsch;Workstation ID=ws1",
      u"Current Language=Deutsch;WSID=ws1",
      u"WorkstationID=\"ws 1\";Application Name=kept",
  };
  for (const char16_t* custom : customStrings) {
    SCOPED_TRACE(std::string(custom, custom + std::char_traits<char16_t>::length(custom)));
    const size_t before = srv.Events("login7").size();
    TDriverSession s;
    ASSERT_EQ(s.Connect(srv.Port(), {{u"Custom String", custom}}), 0) << ErrorMessage(s.Connection);
    EXPECT_EQ(s.Run(u"SELECT 1"), 0);
    const std::vector<std::string> logins = srv.Events("login7");
    ASSERT_EQ(logins.size(), before + 1);
    EXPECT_EQ(JsonString(logins.back(), "language"), "") << logins.back();
    EXPECT_EQ(JsonString(logins.back(), "hostname"), host) << logins.back();
  }
}

}  // namespace
}  // namespace jvo::test
