// Options that are accepted but only kept: the login's language and the
// workstation name of the Custom String (in each of their spellings) are
// stored, and the LOGIN7 that reaches the server is the one without them:
// no language (the login's default language applies) and this machine's
// host name. The header and dbxsql --help-options say so. The judge is the
// test server's login log.
//
// And the options of the framework's shared table that ask for protection
// this driver gives another way (SSLMode=require, SSLKey, EncryptionKey,
// ...), and the Custom String's Encrypt and TrustServerCertificate given as
// properties of their own: each fails the connect with a message naming
// what the driver uses instead, and no login is sent; a value that asks for
// nothing, the table's other rows and the framework's own properties
// connect as before.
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

TEST(ExportsKeptOptionsPeer, ProtectionTheDriverDoesNotGiveThatWayFailsTheConnect) {
  JVO_REQUIRE_PYTHON();
  THostServer srv;
  ASSERT_GT(srv.Port(), 0);
  struct TCase {
    const char16_t* Name;
    const char16_t* Value;
    const char* Refusal;  // a part of the message; null: connects
  };
  const TCase cases[] = {
      {u"SSLMode", u"require", "Encrypt=True"},
      {u"SSLMode", u"verify-full", "SSLMode=verify-full"},
      {u"SSLMode", u"verify-ca", "Encrypt=True"},
      {u"sslmode", u"REQUIRE", "Encrypt=True"},
      {u"SSLKey", u"/etc/shadow", "SSLKey is not supported"},
      {u"SSLCert", u"client.pem", "SSLCert is not supported"},
      {u"SSLCACert", u"ca.pem", "SSL_CERT_FILE"},
      {u"EncryptionKey", u"secret", "EncryptionKey is not supported"},
      {u"NewEncryptionKey", u"secret", "NewEncryptionKey is not supported"},
      {u"Encrypt", u"True", "Custom String=Encrypt=True"},
      {u"Encrypt", u"Maybe", "key of the Custom String"},
      {u"TrustServerCertificate", u"True", "key of the Custom String"},
      {u"SSLMode", u"disable", nullptr},
      {u"SSLMode", u"prefer", nullptr},
      {u"SSLMode", u"allow", nullptr},
      {u"SSLMode", u"", nullptr},
      {u"SSLKey", u"", nullptr},
      {u"EncryptionKey", u"  ", nullptr},
      {u"SSLCipherList", u"HIGH", nullptr},
      {u"RoleName", u"r1", nullptr},
      {u"Bogus", u"1", nullptr},
      {u"DriverName", u"MSSQL", nullptr},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(Utf8Of(std::u16string(c.Name) + u"=" + c.Value));
    const size_t before = srv.Events("login7").size();
    TDriverSession s;
    const DBXStatus status = s.Connect(srv.Port(), {{c.Name, c.Value}});
    if (c.Refusal == nullptr) {
      EXPECT_EQ(status, 0) << ErrorMessage(s.Connection);
      EXPECT_EQ(srv.Events("login7").size(), before + 1);
      continue;
    }
    EXPECT_EQ(status, 9);
    EXPECT_NE(ErrorMessage(s.Connection).find(c.Refusal), std::string::npos) << ErrorMessage(s.Connection);
    EXPECT_EQ(srv.Events("login7").size(), before) << "a refused option sends no login";
  }
}

}  // namespace
}  // namespace jvo::test
