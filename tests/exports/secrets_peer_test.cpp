// The password a host hands to DBXConnection_Connect leaves no trace in the
// heap: every block the library frees while it connects, runs a statement,
// disconnects and frees the connection is kept by a freed-block recorder,
// and none of them holds the password (as UTF-16, as UTF-8, or in the
// obfuscated form LOGIN7 carries). The user name, which the library keeps
// in plain strings, is the control: it is found, so the recorder did see
// the library's blocks. The login's outcome is the server's word (its
// event log).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_fixture.h"
#include "server_fixture.h"
#include "support/freed_block_watch.h"
#include "support/peers.h"

JVO_DEFINE_FREED_BLOCK_WATCH

namespace jvo::test {
namespace {

std::vector<uint8_t> Utf16Le(const std::u16string& s) {
  std::vector<uint8_t> out;
  for (char16_t u : s) {
    out.push_back(uint8_t(u));
    out.push_back(uint8_t(u >> 8));
  }
  return out;
}

// Login7Form: the password's bytes as LOGIN7 carries them (the halves of
// each byte swapped, then XOR 0xA5).
std::vector<uint8_t> Login7Form(const std::u16string& s) {
  std::vector<uint8_t> out = Utf16Le(s);
  for (uint8_t& b : out) b = uint8_t(((b << 4) | (b >> 4)) ^ 0xA5);
  return out;
}

TEST(ExportsSecretsPeer, NoFreedBlockHoldsThePasswordAfterDisconnectAndFree) {
  JVO_REQUIRE_PYTHON();
  const std::u16string kUser = u"watched_user_1";
  const std::u16string kPassword = u"Wiped#Pass-7Q3zXk";
  THostServer srv({"--account", "watched_user_1:Wiped#Pass-7Q3zXk"});
  ASSERT_GT(srv.Port(), 0);
  const struct {
    const char* Name;
    std::u16string Password;
    DBXStatus Status;
  } cases[] = {
      {"the login succeeds", kPassword, DBX_SUCCESS},
      // A longer text, so that it is not the right one but holds it.
      {"the login is refused", kPassword + u"-wrong", DBX_LOGIN_FAILED},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Name);
    // The host's own copies exist before the recorder opens and go after it
    // stopped.
    TProps props{{u"HostName", u"127.0.0.1"},
                 {u"Database", u"master"},
                 {u"User_Name", kUser},
                 {u"Password", k.Password},
                 {u"Server Port", Utf16(std::to_string(srv.Port()))}};
    const char16_t* const* names = props.Names();
    const char16_t* const* values = props.Values();
    TDriverHost& h = Host();
    const size_t loginsBefore = srv.Events("login7").size();
    TFreedBlockRecorder recorder;
    {
      TDriverSession s;
      ASSERT_NE(s.Connection, nullptr);
      EXPECT_EQ(h.DBXConnection_Connect(s.Connection, props.Count(), names, values), k.Status);
      if (k.Status == DBX_SUCCESS) {
        EXPECT_EQ(s.Run(u"SELECT 1"), 0);
        EXPECT_EQ(h.DBXConnection_Disconnect(s.Connection), 0);
      }
    }  // the connection and the driver are closed here
    recorder.Stop();
    ASSERT_TRUE(recorder.Complete());
    ASSERT_GT(recorder.Kept(), 0u);
    EXPECT_TRUE(recorder.Held(Utf16Le(kUser))) << "the recorder did not see the library's blocks";
    EXPECT_FALSE(recorder.Held(Utf16Le(k.Password))) << "a freed block held the password as UTF-16";
    const std::string utf8(k.Password.begin(), k.Password.end());  // ASCII
    EXPECT_FALSE(recorder.Held(std::vector<uint8_t>(utf8.begin(), utf8.end())))
        << "a freed block held the password as UTF-8";
    EXPECT_FALSE(recorder.Held(Login7Form(k.Password))) << "a freed block held the password as LOGIN7 sends it";
    // The server saw the login with this password (its log names the user).
    const std::vector<std::string> logins = srv.Events("login7");
    ASSERT_EQ(logins.size(), loginsBefore + 1);
    EXPECT_NE(logins.back().find("watched_user_1"), std::string::npos) << logins.back();
  }
}

}  // namespace
}  // namespace jvo::test
