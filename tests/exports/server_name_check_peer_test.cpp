// The certificate of an encrypted login is held to the host the link
// connects to, whatever form the server name takes: an empty host name,
// "tcp:", "tcp:,port" and a Database of "/db" connect to localhost and must
// be checked against "localhost", as "localhost", "(local)" and "." are.
// The server presents a certificate openssl made for another name (and
// openssl, asked with x509 -checkhost, says it does not match localhost),
// issued by a CA the process trusts: every form must be refused for the
// name. The same forms against a certificate for localhost log in, so the
// refusals above are the name's and nothing else's.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "host_fixture.h"
#include "server_fixture.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/scratch.h"
#include "support/shared_keys.h"

namespace jvo::test::server_name_check {
namespace {

constexpr char kOtherName[] = "db.other.test";

// TTrustFile: SSL_CERT_FILE names Path while the test runs.
struct TTrustFile {
  std::string Saved;
  bool Had;
  explicit TTrustFile(const std::string& path) : Had(std::getenv("SSL_CERT_FILE") != nullptr) {
    if (Had) Saved = std::getenv("SSL_CERT_FILE");
    setenv("SSL_CERT_FILE", path.c_str(), 1);
  }
  ~TTrustFile() {
    if (Had)
      setenv("SSL_CERT_FILE", Saved.c_str(), 1);
    else
      unsetenv("SSL_CERT_FILE");
  }
};

// CheckHost: openssl's verdict on the certificate and the host name.
bool OpensslMatches(const std::string& cert, const std::string& host) {
  int status = -1;
  const std::string out = RunCommand("openssl x509 -in '" + cert + "' -noout -checkhost '" + host + "'", &status);
  EXPECT_EQ(status, 0) << out;
  return out.find("does match certificate") != std::string::npos;
}

struct TForm {
  const char* Name;
  std::u16string HostName;  // "%p" stands for the port, here and in Database
  std::u16string Database;
  bool PortProperty;  // the port as property "Server Port" too
};

std::u16string WithPort(std::u16string text, int port) {
  const size_t at = text.find(u"%p");
  if (at != std::u16string::npos) text.replace(at, 2, Utf16(std::to_string(port)));
  return text;
}

// Login: connects with the form through the exported functions; "" or the
// error message.
std::string Login(const TForm& f, int port) {
  TDriverSession s;
  TProps props{{u"HostName", WithPort(f.HostName, port)},
               {u"Database", WithPort(f.Database, port)},
               {u"User_Name", u"sa"},
               {u"Password", u"Loopback#1"},
               {u"Custom String", u"Encrypt=True"}};
  if (f.PortProperty) props.Add(u"Server Port", Utf16(std::to_string(port)));
  if (s.H.DBXConnection_Connect(s.Connection, props.Count(), props.Names(), props.Values()) == 0) return "";
  const std::string message = ErrorMessage(s.Connection);
  return message.empty() ? "failed without a message" : message;
}

const TForm kForms[] = {
    {"tcp: alone", u"tcp:", u"master", true},
    {"tcp: with a port", u"tcp:,%p", u"master", false},
    {"tcp: with blanks and a port", u" tcp : , %p", u"master", false},
    // Without a HostName the Database names the server before a '/'.
    {"an empty host name, Database /db", u"", u"/master", true},
    {"an empty host name, Database tcp:,port/db", u"", u"tcp:,%p/master", false},
    {"localhost", u"localhost", u"master", true},
    {"(local)", u"(local)", u"master", true},
    {"(local) with a port", u"(local),%p", u"master", false},
    {".", u".", u"master", true},
};

TEST(ServerNameCheckPeer, EveryFormOfLocalhostIsCheckedAgainstLocalhost) {
  JVO_REQUIRE_PYTHON();
  TScratchDir dir("names");
  const std::string key = SharedKey("rsa2048");
  const std::string other = dir.Path("other.crt");
  ASSERT_EQ(RunShell("openssl req -x509 -new -key " + key + " -out " + other + " -days 30 -subj /CN=" + kOtherName +
                     " -addext subjectAltName=DNS:" + kOtherName + " >/dev/null 2>&1"),
            0);
  const std::string local = SharedSelfSignedCert("rsa2048");
  ASSERT_FALSE(OpensslMatches(other, "localhost"));
  ASSERT_TRUE(OpensslMatches(other, kOtherName));
  ASSERT_TRUE(OpensslMatches(local, "localhost"));

  {
    TTrustFile trust(other);
    THostServer srv({"--encryption", "required", "--cert", other, "--key", key});
    ASSERT_GT(srv.Port(), 0) << srv.Banner();
    for (const TForm& f : kForms) {
      SCOPED_TRACE(f.Name);
      EXPECT_EQ(Login(f, srv.Port()),
                "The certificate subject name does not match the server name \"localhost\"");
    }
    EXPECT_TRUE(srv.Events("login7").empty());
  }
  {
    TTrustFile trust(local);
    THostServer srv({"--encryption", "required", "--cert", local, "--key", key});
    ASSERT_GT(srv.Port(), 0) << srv.Banner();
    for (const TForm& f : kForms) {
      SCOPED_TRACE(f.Name);
      EXPECT_EQ(Login(f, srv.Port()), "");
    }
  }
}

}  // namespace
}  // namespace jvo::test::server_name_check
