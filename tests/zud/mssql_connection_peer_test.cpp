// The SQL Server connection against the loopback test server (testserver/,
// Python, run with encryption not supported): login in every protocol
// version it answers, the set-up batch as the server received it, server
// errors and messages, transactions as transaction manager requests and as
// SQL, the database change, the password change, a named instance through
// the server's Browser, the reconnect after a fatal error, the login in
// every encryption setting (TLS for the login only or for the session) and
// the refusals before LOGIN7. What the server received is read
// from its event log (--log). A missing python3 fails the test.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "login_fixture.h"
#include "zud/zud_fixture.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/scratch.h"
#include "zud/mssql_connection.h"
#include "zud/zud7_transaction.h"
#include "zud_peer_connection.h"

namespace jvo {
namespace {

using test::JsonNumber;
using test::JsonString;

using TServer = test::TPeerServer;

// TTrustFileRestore: puts SSL_CERT_FILE back as it was when the test ends.
struct TTrustFileRestore {
  const char* Saved = std::getenv("SSL_CERT_FILE");
  std::string Value = Saved ? Saved : "";
  bool Had = Saved != nullptr;
  ~TTrustFileRestore() {
    if (Had)
      setenv("SSL_CERT_FILE", Value.c_str(), 1);
    else
      unsetenv("SSL_CERT_FILE");
  }
};

// NewConnection: a connection to the server as sa, named by its application.
std::unique_ptr<TMSSQLConnection> NewConnection(const TServer& Srv, const String& Password = test::kLoopbackPassword) {
  test::TConnectOptions options;
  options.Password = Password;
  options.AppName = u"conn peer test";
  return Srv.NewConnection(options);
}

// ErrorOf: the ETDSError that f raises (Number -1 when none).
struct TErrorSeen {
  int32_t Number = -1;
  uint8_t Class = 0;
  std::string Message;
};
template <class F>
TErrorSeen ErrorOf(F&& f) {
  TErrorSeen seen;
  try {
    f();
  } catch (const ETDSError& e) {
    seen.Number = e.ErrorCode();
    seen.Class = e.Class;
    seen.Message = e.what();
  }
  return seen;
}

TEST(MSSQLConnectionPeer, LogsInInEveryProtocolVersionAndSendsTheSetupBatch) {
  JVO_REQUIRE_PYTHON();
  const struct {
    const char* Tds;
    const char* Client;
    uint32_t Version;
  } cases[] = {{"7.1", "7.1", 0x71000001}, {"7.2", "7.2", 0x72090002}, {"7.3A", "7.3", 0x730A0003},
               {"7.3B", "7.3", 0x730B0003}, {"7.4", "7.4", 0x74000004}};
  for (const auto& v : cases) {
    SCOPED_TRACE(v.Tds);
    TServer srv({"--tds", v.Tds});
    ASSERT_GT(srv.Port(), 0);
    auto c = NewConnection(srv);
    c->Connect(String());
    EXPECT_TRUE(c->GetConnected());
    EXPECT_EQ(c->GetLink()->GetTdsVersion(), v.Version);
    EXPECT_EQ(c->GetClientVersion(), Utf8ToString(v.Client));
    EXPECT_EQ(c->ServerMajorVer(), 16);
    EXPECT_EQ(c->GetServerVersionFull(), u"Microsoft SQL Server 16.0.1000");
    EXPECT_EQ(srv.BatchTexts(), std::vector<std::string>{"SET NO_BROWSETABLE ON;\r"});
    const auto logins = srv.Events("login7");
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(JsonString(logins[0], "username"), "sa");
    EXPECT_EQ(JsonString(logins[0], "cltintname"), "ODBC");
    EXPECT_EQ(JsonString(logins[0], "appname"), "conn peer test");
    EXPECT_EQ(JsonString(logins[0], "servername"), "127.0.0.1");
    EXPECT_EQ(JsonString(logins[0], "database"), "master");
    EXPECT_NE(logins[0].find("\"password_ok\": true"), std::string::npos) << logins[0];
    c->Ping();
    EXPECT_EQ(srv.BatchTexts().back(), "SELECT 1");
    c->Disconnect();
    EXPECT_FALSE(c->GetConnected());
  }
}

TEST(MSSQLConnectionPeer, SetupBatchFollowsTheOptions) {
  JVO_REQUIRE_PYTHON();
  TServer srv({"--database", "test]db"});
  ASSERT_GT(srv.Port(), 0);
  auto c = NewConnection(srv);
  c->SetProp(prMSQuotedIdentifier, false);  // not connected: only stored
  c->SetProp(prMSSetLockTimeout, true);
  c->SetProp(prMSDefaultLockTimeout, int32_t(5000));
  c->SetIsolationLevel(ilRepeatableRead);
  EXPECT_TRUE(srv.BatchTexts().empty());
  c->Connect(String());
  EXPECT_EQ(srv.BatchTexts(),
            std::vector<std::string>{"SET NO_BROWSETABLE ON;\rSET QUOTED_IDENTIFIER OFF;\rSET LOCK_TIMEOUT 5000;\r"
                                     "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ;\r"});
  // Changes of an open connection go out at once; an unchanged value sends nothing.
  c->SetProp(prMSQuotedIdentifier, false);
  c->SetProp(prMSQuotedIdentifier, true);
  c->SetIsolationLevel(ilSnapshot);
  c->SetProp(prDatabase, String(u"test]db"));
  const auto texts = srv.BatchTexts();
  ASSERT_EQ(texts.size(), 5u) << ::testing::PrintToString(texts);
  EXPECT_EQ(texts[1], "SET QUOTED_IDENTIFIER ON");
  EXPECT_EQ(texts[2], "SET TRANSACTION ISOLATION LEVEL SNAPSHOT");
  // The edition decides between USE and a new login (the cloud edition).
  EXPECT_EQ(texts[3], "SELECT CAST(SERVERPROPERTY('EDITION') AS VARCHAR(128))");
  EXPECT_FALSE(c->IsSQLAzureEdition());
  EXPECT_EQ(texts[4], "USE [test]]db]");
  EXPECT_EQ(std::string(test::Message([&] { c->SetProp(prDatabase, String()); })),
            "Changing database name to default value is not allowed");
}

TEST(MSSQLConnectionPeer, BadPasswordIsLoginFailed18456) {
  JVO_REQUIRE_PYTHON();
  TServer srv;
  ASSERT_GT(srv.Port(), 0);
  auto c = NewConnection(srv, u"wrong password");
  const TErrorSeen e = ErrorOf([&] { c->Connect(String()); });
  EXPECT_EQ(e.Number, 18456);
  EXPECT_EQ(e.Class, 14);
  EXPECT_NE(e.Message.find("Login failed for user 'sa'"), std::string::npos) << e.Message;
  EXPECT_EQ(e.Message.find("wrong password"), std::string::npos);
  EXPECT_FALSE(c->GetConnected());
}

TEST(MSSQLConnectionPeer, ErrorsJoinLatestFirstAndInformationArrivesAtOnce) {
  JVO_REQUIRE_PYTHON();
  TServer srv;
  ASSERT_GT(srv.Port(), 0);
  auto c = NewConnection(srv);
  std::vector<std::string> infos;
  auto onInfo = [&](const Exception& e) { infos.push_back(e.what()); };
  c->FOnInfoMessage = TInfoMessageProc::FromCallable(&onInfo);
  c->Connect(String());
  infos.clear();
  const TErrorSeen e = ErrorOf([&] {
    c->ExecuteSQL(u"RAISERROR('A', 16, 1); PRINT 'I'; RAISERROR('B', 14, 2)");
  });
  EXPECT_EQ(e.Number, 50000);
  EXPECT_EQ(e.Class, 16);
  EXPECT_EQ(e.Message, "B\r\nA");
  EXPECT_EQ(infos, std::vector<std::string>{"I"});
  // Only information: nothing raised, the text reaches the handler.
  infos.clear();
  c->ExecuteSQL(u"RAISERROR('just saying', 10, 1)");
  EXPECT_EQ(infos, std::vector<std::string>{"just saying"});
  // The connection goes on.
  c->Ping();
}

TEST(MSSQLConnectionPeer, FatalErrorWithClosedSocketReconnects) {
  JVO_REQUIRE_PYTHON();
  TServer srv({"--fault", "kind=close,at=100000,match=RAISERROR"});
  ASSERT_GT(srv.Port(), 0);
  auto c = NewConnection(srv);
  int attempts = 0;
  auto onError = [&](const Exception& e, bool&, bool& reconnect, int32_t attempt) {
    const auto* tds = dynamic_cast<const ETDSError*>(&e);
    reconnect = tds != nullptr && tds->ErrorCode() != 0 && tds->Class >= 20 && attempt < 3;
    ++attempts;
  };
  c->FOnError = TErrorProc::FromCallable(&onError);
  c->Connect(String());
  const TErrorSeen e = ErrorOf([&] { c->ExecuteSQL(u"RAISERROR('fatal', 20, 1) WITH LOG"); });
  EXPECT_EQ(e.Number, 50000);
  EXPECT_EQ(e.Class, 20);
  EXPECT_GE(attempts, 1);
  EXPECT_TRUE(c->FReconnected);
  EXPECT_TRUE(c->GetConnected());
  EXPECT_EQ(srv.Events("login7").size(), 2u);
  c->Ping();
  EXPECT_EQ(srv.BatchTexts().back(), "SELECT 1");
}

TEST(MSSQLConnectionPeer, TransactionsAsManagerRequestsFrom72AndAsSqlBelow) {
  JVO_REQUIRE_PYTHON();
  {
    TServer srv;
    ASSERT_GT(srv.Port(), 0);
    auto c = NewConnection(srv);
    c->Connect(String());
    TCRTransaction* t = c->GetInternalTransaction();
    t->FIsolationLevel = ilSnapshot;
    t->StartTransaction();
    EXPECT_TRUE(t->FActive);
    const uint64_t descriptor = static_cast<TTDS7Transaction*>(t)->GetHolder()->Descriptor;
    EXPECT_NE(descriptor, 0u);
    c->ExecuteSQL(u"CREATE TABLE t1 (a int)");  // refused by the server without the descriptor
    t->Savepoint(u"s1");
    c->ExecuteSQL(u"INSERT INTO t1 VALUES (1)");
    t->RollbackToSavepoint(u"s1");
    t->Commit();
    EXPECT_FALSE(t->FActive);
    t->Commit();  // no transaction: nothing sent
    const auto tm = srv.Events("tm");
    ASSERT_EQ(tm.size(), 4u);
    EXPECT_EQ(JsonNumber(tm[0], "request"), 5);
    EXPECT_EQ(JsonNumber(tm[0], "isolation"), 5);
    EXPECT_EQ(JsonNumber(tm[1], "request"), 9);
    EXPECT_EQ(JsonString(tm[1], "name"), "s1");
    EXPECT_EQ(JsonNumber(tm[2], "request"), 8);
    EXPECT_EQ(JsonString(tm[2], "name"), "s1");
    EXPECT_EQ(JsonNumber(tm[3], "request"), 7);
    EXPECT_EQ(JsonNumber(tm[3], "transaction_descriptor"), (long long)descriptor);
    const auto batches = srv.Events("batch");
    EXPECT_EQ(JsonNumber(batches[0], "transaction_descriptor"), 0);
    EXPECT_EQ(JsonNumber(batches[1], "transaction_descriptor"), (long long)descriptor);
    EXPECT_EQ(srv.Events("descriptor_mismatch").size(), 0u);
    t->StartTransaction();
    t->Rollback();
    EXPECT_EQ(JsonNumber(srv.Events("tm").back(), "request"), 8);
    EXPECT_EQ(std::string(test::Message([&] { t->Savepoint(String(128, u'n')); })),
              "Transaction name is too long: 128 characters (at most 127)");
    // A second transaction object after the first one ended: its own begin
    // and commit reach the server with its own descriptor, and the row stays.
    TTDS7Transaction second;
    second.AddConnection(c.get());
    second.StartTransaction();
    const uint64_t secondDescriptor = second.GetHolder()->Descriptor;
    EXPECT_NE(secondDescriptor, 0u);
    c->ExecuteSQL(u"INSERT INTO t1 VALUES (2)");
    second.Commit();
    EXPECT_EQ(JsonNumber(srv.Events("tm").back(), "request"), 7);
    EXPECT_EQ(JsonNumber(srv.Events("tm").back(), "transaction_descriptor"), (long long)secondDescriptor);
    EXPECT_EQ(JsonNumber(srv.Events("batch").back(), "transaction_descriptor"), (long long)secondDescriptor);
    t->StartTransaction();  // the first object registers again
    EXPECT_NE(static_cast<TTDS7Transaction*>(t)->GetHolder()->Descriptor, 0u);
    t->Rollback();
    EXPECT_EQ(srv.Events("descriptor_mismatch").size(), 0u);
  }
  {
    TServer srv({"--tds", "7.1"});
    ASSERT_GT(srv.Port(), 0);
    auto c = NewConnection(srv);
    c->Connect(String());
    TCRTransaction* t = c->GetInternalTransaction();
    t->FIsolationLevel = ilRepeatableRead;
    t->StartTransaction();
    t->Savepoint(u"s]1");
    t->RollbackToSavepoint(u"s]1");
    t->Commit();
    t->StartTransaction();
    t->Rollback();
    EXPECT_TRUE(srv.Events("tm").empty());
    const auto texts = srv.BatchTexts();
    // (below 7.2 the commit asks whether a transaction is still open)
    ASSERT_EQ(texts.size(), 10u);
    EXPECT_EQ(std::vector<std::string>(texts.begin() + 1, texts.end()),
              (std::vector<std::string>{"SET TRANSACTION ISOLATION LEVEL REPEATABLE READ", "BEGIN TRANSACTION",
                                        "SAVE TRANSACTION [s]]1]", "ROLLBACK TRANSACTION [s]]1]", "COMMIT",
                                        "SELECT @@TRANCOUNT", "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ",
                                        "BEGIN TRANSACTION", "ROLLBACK"}));
  }
}

TEST(MSSQLConnectionPeer, LogsInAndQueriesInEveryEncryptionSetting) {
  JVO_REQUIRE_PYTHON();
  // A batch of several TLS records and TDS packets each way.
  const std::string longText = "SELECT 1 /*" + std::string(40000, 'x') + "*/";
  const struct {
    const char* Setting;
    bool Encrypt;
    bool Trust;
    int TlsEvents;    // handshakes the server saw
    bool SessionTls;  // the link stays in TLS after the login
  } cases[] = {
      {"not_supported", false, false, 0, false},
      {"off", false, false, 1, false},  // the login alone, validated by nobody
      {"off", true, true, 1, true},     // the client asks: the whole session
      {"on", false, true, 1, true},
      {"required", false, true, 1, true},
      {"required", true, true, 1, true},
  };
  for (const char* tds : {"7.4", "7.3B", "7.3A", "7.2", "7.1"}) {
    for (const auto& k : cases) {
      SCOPED_TRACE(std::string(tds) + " " + k.Setting + (k.Encrypt ? " encrypt" : "") + (k.Trust ? " trust" : ""));
      TServer srv({"--encryption", k.Setting, "--tds", tds});
      ASSERT_GT(srv.Port(), 0);
      auto c = NewConnection(srv);
      c->SetProp(prMSEncrypt, k.Encrypt);
      c->SetProp(prMSTrustServerCertificate, k.Trust);
      c->Connect(String());
      ASSERT_TRUE(c->GetConnected());
      EXPECT_EQ(c->GetLink()->GetTlsState(), k.SessionTls ? 1 : 0);
      c->ExecuteSQL(Utf8ToString(longText));
      c->ExecuteSQL(u"SELECT 1");
      const auto tls = srv.Events("tls");
      ASSERT_EQ(int(tls.size()), k.TlsEvents);
      if (k.TlsEvents > 0) {
        EXPECT_EQ(tls[0].find("\"login_only\": true") != std::string::npos, !k.SessionTls) << tls[0];
      }
      EXPECT_EQ(srv.Events("login7").size(), 1u);
      const auto texts = srv.BatchTexts();
      ASSERT_GE(texts.size(), 2u);
      EXPECT_EQ(texts[texts.size() - 2], longText);
      EXPECT_EQ(texts.back(), "SELECT 1");
      c->Disconnect();
    }
  }
}

TEST(MSSQLConnectionPeer, RefusalsBeforeLogin7) {
  JVO_REQUIRE_PYTHON();
  const struct {
    const char* Setting;
    bool Encrypt;
    const char* Message;  // contained in the error
  } cases[] = {
      {"not_supported", true, "SQL Server does not support encryption"},
      // Validation is asked, and nothing vouches for the server's
      // self-signed certificate.
      {"on", false, "The certificate is not trusted"},
      {"required", false, "The certificate is not trusted"},
      {"off", true, "The certificate is not trusted"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.Setting) + (k.Encrypt ? " encrypt" : ""));
    TServer srv({"--encryption", k.Setting});
    ASSERT_GT(srv.Port(), 0);
    auto c = NewConnection(srv);
    c->SetProp(prMSEncrypt, k.Encrypt);
    const std::string message = test::Message([&] { c->Connect(String()); });
    EXPECT_NE(message.find(k.Message), std::string::npos) << message;
    EXPECT_FALSE(c->GetConnected());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(srv.Events("prelogin").size(), 1u);
    // The login never left the client.
    for (const char* kind : {"login7", "batch"}) EXPECT_TRUE(srv.Events(kind).empty()) << kind;
    EXPECT_TRUE(srv.Events("tls").empty());
  }
}

TEST(MSSQLConnectionPeer, ServerCertificateValidation) {
  JVO_REQUIRE_PYTHON();
  test::TScratchDir dir("certs");
  // root.crt -> inter.crt -> leaf.crt (names localhost and 127.0.0.1), and
  // two self-signed certificates: localhost.crt (localhost and 127.0.0.1)
  // and other.crt (other and 127.0.0.1).
  int status = -1;
  test::RunCommand("cd '" + dir.Path() + "' && PYTHONPATH='" JVO_SOURCE_DIR "' python3 -c \"import os; "
                   "from testserver.server import make_ca_chain, make_certificate; d = os.getcwd(); "
                   "make_ca_chain(d); make_certificate(d); make_certificate(d, cn='other')\"",
                   &status);
  ASSERT_EQ(status, 0);
  const TTrustFileRestore restore;
  const struct {
    const char* Cert;
    const char* Key;
    const char* TrustFile;
    const char* Host;
    bool Trust;        // TrustServerCertificate
    const char* Error;  // contained in the error; nullptr: logged in
  } cases[] = {
      {"chain.crt", "leaf.key", "root.crt", "127.0.0.1", false, nullptr},
      {"chain.crt", "leaf.key", "root.crt", "localhost", false, nullptr},
      {"chain.crt", "leaf.key", "localhost.crt", "127.0.0.1", false, "not trusted"},
      {"localhost.crt", "localhost.key", "root.crt", "127.0.0.1", false, "not trusted"},
      {"other.crt", "other.key", "other.crt", "localhost", false, "subject name"},
      {"other.crt", "other.key", "other.crt", "127.0.0.1", false, nullptr},
      {"localhost.crt", "localhost.key", "root.crt", "127.0.0.1", true, nullptr},
      {"other.crt", "other.key", "root.crt", "localhost", true, nullptr},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.Cert) + " trusting " + k.TrustFile + " at " + k.Host + (k.Trust ? " trust" : ""));
    setenv("SSL_CERT_FILE", dir.Path(k.TrustFile).c_str(), 1);
    TServer srv({"--encryption", "required", "--cert", dir.Path(k.Cert), "--key", dir.Path(k.Key)});
    ASSERT_GT(srv.Port(), 0);
    auto c = NewConnection(srv);
    c->SetServer(Utf8ToString(k.Host));
    c->SetProp(prMSEncrypt, true);
    c->SetProp(prMSTrustServerCertificate, k.Trust);
    const std::string message = test::Message([&] { c->Connect(String()); });
    if (k.Error == nullptr) {
      EXPECT_EQ(message, "no error");
      EXPECT_TRUE(c->GetConnected());
      if (c->GetConnected()) c->ExecuteSQL(u"SELECT 1");
    } else {
      EXPECT_NE(message.find(k.Error), std::string::npos) << message;
      EXPECT_FALSE(c->GetConnected());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_TRUE(srv.Events("login7").empty());
    }
  }
}

// The login's TLS offer against servers that accept only what hardened
// settings allow: one ECDHE suite with AES-GCM, or an ECDSA certificate.
// Either way the session has forward secrecy and AEAD records.
TEST(MSSQLConnectionPeer, LoginTlsReachesHardenedServers) {
  JVO_REQUIRE_PYTHON();
  test::TScratchDir dir("ecdsa");
  ASSERT_EQ(test::RunShell("cd '" + dir.Path() +
                           "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ec.key "
                           "-out ec.crt -subj /CN=localhost -days 2 >/dev/null 2>&1"),
            0);
  const struct {
    const char* Ciphers;  // nullptr: the server's default list
    bool Ecdsa;
    const char* Cipher;   // what the server reports, or a part of it
  } cases[] = {
      {"ECDHE-RSA-AES128-GCM-SHA256", false, "\"ECDHE-RSA-AES128-GCM-SHA256\""},
      {nullptr, true, "\"ECDHE-ECDSA-AES"},
      {nullptr, false, "\"ECDHE-RSA-AES"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.Ciphers ? k.Ciphers : "default") + (k.Ecdsa ? " ecdsa" : ""));
    std::vector<std::string> args{"--encryption", "required"};
    if (k.Ciphers) args.insert(args.end(), {"--ciphers", k.Ciphers});
    if (k.Ecdsa) args.insert(args.end(), {"--cert", dir.Path("ec.crt"), "--key", dir.Path("ec.key")});
    TServer srv(args);
    ASSERT_GT(srv.Port(), 0);
    auto c = NewConnection(srv);
    c->SetServer(u"localhost");
    c->SetProp(prMSEncrypt, true);
    c->SetProp(prMSTrustServerCertificate, true);
    EXPECT_EQ(test::Message([&] { c->Connect(String()); }), "no error");
    ASSERT_TRUE(c->GetConnected());
    c->ExecuteSQL(u"SELECT 1");
    const auto tls = srv.Events("tls");
    ASSERT_EQ(tls.size(), 1u);
    EXPECT_NE(tls[0].find(k.Cipher), std::string::npos) << tls[0];
    EXPECT_NE(tls[0].find("GCM"), std::string::npos) << tls[0];
    c->Disconnect();
  }
}

// TLS 1.0 with a CBC suite, as old servers still speak it: OpenSSL (the test
// server's TLS) puts an empty application-data record before each real one
// (its countermeasure to the predictable CBC IV of TLS 1.0), which carries
// no byte of the stream. The login, a long batch over many records and a
// short one go through, for the login alone and for the whole session; the
// server's log says which version and suite it spoke.
TEST(MSSQLConnectionPeer, LoginAtTls10WithCbcReadsPastEmptyRecords) {
  JVO_REQUIRE_PYTHON();
  const std::string longText = "SELECT 1 /*" + std::string(40000, 'x') + "*/";
  const struct {
    const char* Setting;
    bool Encrypt;
    const char* Ciphers;  // the server's only suites
  } cases[] = {
      {"required", true, "DEFAULT:@SECLEVEL=0"},
      {"off", false, "DEFAULT:@SECLEVEL=0"},  // the login alone
      {"required", true, "AES256-SHA:@SECLEVEL=0"},
      {"required", true, "ECDHE-RSA-AES128-SHA:@SECLEVEL=0"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.Setting) + " " + k.Ciphers);
    TServer srv({"--encryption", k.Setting, "--tls-min", "TLSv1", "--tls-max", "TLSv1", "--ciphers", k.Ciphers});
    ASSERT_GT(srv.Port(), 0);
    auto c = NewConnection(srv);
    c->SetProp(prMSEncrypt, k.Encrypt);
    c->SetProp(prMSTrustServerCertificate, true);
    EXPECT_EQ(test::Message([&] { c->Connect(String()); }), "no error");
    ASSERT_TRUE(c->GetConnected());
    c->ExecuteSQL(Utf8ToString(longText));
    c->ExecuteSQL(u"SELECT 1");
    const auto tls = srv.Events("tls");
    ASSERT_EQ(tls.size(), 1u);
    EXPECT_EQ(test::JsonString(tls[0], "version"), "TLSv1") << tls[0];
    const std::string cipher = test::JsonString(tls[0], "cipher");
    EXPECT_EQ(cipher.find("GCM"), std::string::npos) << cipher;
    EXPECT_NE(cipher.find("SHA"), std::string::npos) << cipher;
    const auto texts = srv.BatchTexts();
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ(texts[texts.size() - 2], longText);
    EXPECT_EQ(texts.back(), "SELECT 1");
    c->Disconnect();
  }
}

// A server whose only suite is DHE with a 1024-bit group: the login refuses
// it by default, and reaches it when the option lowers the minimum.
TEST(MSSQLConnectionPeer, LoginTlsDhMinimumAndItsOption) {
  JVO_REQUIRE_PYTHON();
  test::TScratchDir dir("dh");
  ASSERT_EQ(test::RunShell("openssl dhparam -dsaparam -out '" + dir.Path("dh1024.pem") + "' 1024 >/dev/null 2>&1"), 0);
  for (const int32_t minimum : {2048, 1024}) {
    SCOPED_TRACE(minimum);
    TServer srv({"--encryption", "required", "--ciphers", "DHE-RSA-AES128-SHA:@SECLEVEL=0", "--dhparams",
                 dir.Path("dh1024.pem")});
    ASSERT_GT(srv.Port(), 0);
    auto c = NewConnection(srv);
    c->SetProp(prMSEncrypt, true);
    c->SetProp(prMSTrustServerCertificate, true);
    c->SetProp(prMSTlsMinDhBits, minimum);
    const std::string message = test::Message([&] { c->Connect(String()); });
    if (minimum == 2048) {
      EXPECT_NE(message.find("Diffie-Hellman group has 1024 bits"), std::string::npos) << message;
      EXPECT_FALSE(c->GetConnected());
    } else {
      EXPECT_EQ(message, "no error");
      EXPECT_TRUE(c->GetConnected());
      if (c->GetConnected()) c->Disconnect();
    }
  }
}

// The login against a server that presents each chain of the certificate
// table (tests/pki/x509_peer.py, RSA keys), the trust file holding the
// case's anchors: the bad ones are refused before the login leaves the
// client, with a message that names the cause, and the verdict is the one
// `openssl verify -purpose sslserver` gave the same files. The test server
// presents RSA-1024 keys and SHA-1 signatures (its context at security
// level 0); the name constraints are judged on names this machine reaches
// (localhost, 127.0.0.1). A lowered minimum lets the RSA-1024 key in.
TEST(MSSQLConnectionPeer, ServerChainsEndToEnd) {
  JVO_REQUIRE_PYTHON();
  test::TScratchDir dir("chains");
  int status = -1;
  std::map<std::string, bool> opensslPasses;
  for (const std::string& line : test::RunLines("/usr/bin/python3 '" JVO_SOURCE_DIR "/tests/pki/x509_peer.py' "
                                                "server-rsa '" + dir.Path() + "'",
                                                &status)) {
    // case, name, pass|fail, ...
    const size_t a = line.find('\t'), b = line.find('\t', a + 1), c = line.find('\t', b + 1);
    if (line.compare(0, a, "case") == 0) opensslPasses[line.substr(a + 1, b - a - 1)] = line.substr(b + 1, c - b - 1) == "pass";
  }
  ASSERT_EQ(status, 0);
  const TTrustFileRestore restore;
  const struct {
    const char* Case;
    const char* Error;  // contained in the error; nullptr: logged in
    const char16_t* Server = u"localhost";
    int32_t MinRsaBits = 0;  // 0: the default minimum
    // A bound on the reader's work refuses what openssl reads on.
    bool OpensslDiffers = false;
  } cases[] = {
      {"good", nullptr},
      {"order_leaf_root_int", nullptr},  // sent as [server, root, intermediate]
      {"missing_intermediate", "not trusted"},
      {"self_issued", "not trusted"},
      {"bad_signature", "signature is not valid"},
      {"expired", "validity period"},
      {"eku_client_only", "key usage"},
      {"ku_certsign_only", "key usage"},
      {"int_eku_client_only", "key usage"},
      {"nc_dns_outside_noncritical", "outside the name constraints of the CA \"Server Intermediate\""},
      {"nc_ip_outside", "outside the name constraints"},
      {"leaf_rsa1024", "key has 1024 bits"},
      {"leaf_rsa1024", nullptr, u"localhost", 1024},
      {"int_rsa1024", "The RSA key of the CA certificate \"Server Intermediate\" is too small: 1024 bits; at least "
                      "2048 are required"},
      {"ecdsa_sha1", "insecure signature"},  // an RSA leaf signed with SHA-1 in this table
      {"wrong_host", "The certificate subject name does not match the server name \"localhost\""},
      {"nc_dns_inside_localhost", nullptr},
      {"nc_dns_excluded_localhost", "name constraints"},
      {"nc_ip_inside_loopback", nullptr, u"127.0.0.1"},
      {"nc_directory_inside", nullptr},
      // Root roll-over: the path stops at whichever root is trusted.
      {"cross_r2_trusted", nullptr},
      {"cross_r1_trusted", nullptr},
      {"cross_both_trusted", nullptr},
      {"cross_and_r2_r2_trusted", nullptr},
      {"cross_and_r2_r1_trusted", nullptr},
      {"cross_and_r2_other_trusted", "not trusted"},
      {"cross_unordered_decoys", nullptr},
      // A link that fails ahead of the one that holds: the path backs up.
      {"bridge_expired_cross_first", nullptr},
      {"bridge_expired_cross_mixed", nullptr},
      {"bridge_only_expired_cross", "not trusted"},
      {"int_expired_copy_first", nullptr},
      {"root_expired_copy_first", nullptr},
      {"int_name_only_decoy_first", nullptr},
      {"int_name_only_decoy_alone", "not trusted"},
      {"past_the_cap",
       "The server sent 34 certificates, more than the 32 a path is built from; the first 32 lead to no trusted root",
       u"localhost", 0, true},
      {"int_behind_expired_copies_past_cap",
       "The certificate is not within its validity period; the server sent 34 certificates, more than the 32 a path "
       "is built from",
       u"localhost", 0, true},
      {"cross_pair_copies", nullptr},
      {"trust_many_roots_same_name", nullptr},
      {"v1_root_anchor", nullptr},
      {"v1_intermediate", "basic constraints"},
      {"oid_too_long", "Wrong data format: an object identifier of 1031 bytes is longer than 1024", u"localhost",
       0, true},
      {"oid_arc_too_long", "an arc of an object identifier has 21 base-128 digits, more than 20", u"localhost", 0,
       true},
      // The trusted certificate is held to the rules of the rest of the
      // path: in the trust file, sent by the server too, an intermediate
      // that is the anchor (openssl -partial_chain).
      {"anchor_eku_client_only",
       "The extended key usage of the certificate \"Server Root\" does not list serverAuth"},
      {"anchor_eku_any_only", "The extended key usage of the certificate \"Server Root\" does not list serverAuth"},
      {"sent_root_eku_client_only",
       "The extended key usage of the certificate \"Server Root\" does not list serverAuth"},
      {"int_anchor", nullptr},
      {"int_anchor_eku_client_only",
       "The extended key usage of the certificate \"Server Intermediate\" does not list serverAuth"},
      {"anchor_rsa1024", "The RSA key of the CA certificate \"Server Root\" is too small: 1024 bits; at least 2048 "
                         "are required"},
      {"anchor_rsa1024", nullptr, u"localhost", 1024},
      {"anchor_ec_p192", "The EC key of the CA certificate \"Server Root\" is too small: 192 bits; at least 224 are "
                         "required"},
      {"nc_dns_permitted_root_dot", "outside the name constraints"},
      {"nc_dns_excluded_trailing_dot", nullptr},
      {"ns_type_client_only", "The Netscape certificate type of the server certificate does not allow an SSL server"},
      {"nc_uri_outside", "outside the name constraints of the CA \"Server Intermediate\""},
      {"nc_rid_in_leaf", "hold a registered ID, a form the name constraints of the CA \"Server Intermediate\" "
                         "constrain and this client does not compare"},
      // CAs with an RSASSA-PSS key, a critical policyConstraints, roots of
      // the trust file without basicConstraints that openssl takes as CAs.
      {"pss_int", nullptr},
      {"pss_root", nullptr},
      {"pss_int_pkcs1_leaf", "signature is not valid"},
      {"int_policy_constraints_critical", nullptr},
      {"v1_root_with_extensions", nullptr},
      {"root_ku_no_basic_constraints", nullptr},
      {"root_no_extensions_v3", "basic constraints"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.Case) + (k.MinRsaBits != 0 ? " with a lowered minimum" : ""));
    ASSERT_TRUE(opensslPasses.count(k.Case));
    if (k.MinRsaBits == 0) {
      EXPECT_EQ(opensslPasses.at(k.Case), k.Error == nullptr || k.OpensslDiffers);
    }
    const std::string base = dir.Path(std::string("srv_") + k.Case);
    setenv("SSL_CERT_FILE", (base + "_anchor.pem").c_str(), 1);
    TServer srv({"--encryption", "required", "--cert", base + "_chain.pem", "--key", base + ".key"});
    ASSERT_GT(srv.Port(), 0);
    auto c = NewConnection(srv);
    c->SetServer(k.Server);
    c->SetProp(prMSEncrypt, true);
    if (k.MinRsaBits != 0) c->SetProp(prMSTlsMinRsaBits, k.MinRsaBits);
    const std::string message = test::Message([&] { c->Connect(String()); });
    if (k.Error == nullptr) {
      EXPECT_EQ(message, "no error");
      EXPECT_TRUE(c->GetConnected());
    } else {
      EXPECT_NE(message.find(k.Error), std::string::npos) << message;
      EXPECT_FALSE(c->GetConnected());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_TRUE(srv.Events("login7").empty());
    }
  }
}

// A server that agrees to encrypt, then answers the client's hello with
// bytes that are no TLS record, or with a record it cuts short, and closes:
// the login names what the server sent, at once (a header of garbage is not
// taken for a length to wait for).
TEST(MSSQLConnectionPeer, LoginNamesAServerThatSendsNoTls) {
  JVO_REQUIRE_PYTHON();
  // Answers PRELOGIN with encryption on, reads the next packet (the hello)
  // and sends argv[1] (hex) in a PRELOGIN packet, then closes.
  const char* const kServer = R"(import socket, struct, sys
s = socket.socket()
s.bind(('127.0.0.1', 0))
s.listen(1)
print(s.getsockname()[1], flush=True)
c, _ = s.accept()
def packet():
    head = b''
    while len(head) < 8:
        head += c.recv(8 - len(head))
    body, n = b'', struct.unpack('>H', head[2:4])[0] - 8
    while len(body) < n:
        body += c.recv(n - len(body))
packet()
answer = struct.pack('>BHHBHHB', 0, 11, 6, 1, 17, 1, 0xFF) + bytes.fromhex('0f0007d00000') + b'\x01'
c.sendall(struct.pack('>BBHHBB', 4, 1, 8 + len(answer), 0, 1, 0) + answer)
packet()
garbage = bytes.fromhex(sys.argv[1])
c.sendall(struct.pack('>BBHHBB', 0x12, 1, 8 + len(garbage), 0, 1, 0) + garbage)
c.close()
)";
  const struct {
    const char* Hex;
    const char* Error;
  } cases[] = {
      {"414141414141414141414141", "The server sent bytes that are not a TLS record (content type 65, version 65.65)"},
      {"485454502f312e3120343030", "The server sent bytes that are not a TLS record (content type 72, version 84.84)"},
      {"160303100002000041", "The server closed the connection in the middle of a TLS record during the TLS handshake"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Hex);
    test::TChildProcess server;
    ASSERT_TRUE(server.Start({test::Python(), "-u", "-c", kServer, k.Hex}));
    std::string port;
    ASSERT_TRUE(server.ReadLine(port)) << "the scripted server printed nothing";
    auto c = test::NewLoopbackConnection(std::stoi(port));
    c->SetProp(prMSEncrypt, true);
    c->SetProp(prMSTrustServerCertificate, true);
    EXPECT_EQ(test::Message([&] { c->Connect(String()); }), k.Error);
    EXPECT_FALSE(c->GetConnected());
  }
}

TEST(MSSQLConnectionPeer, NamedInstanceThroughTheBrowser) {
  JVO_REQUIRE_PYTHON();
  TServer srv({"--browser-port", "0", "--instance", "INST"});
  ASSERT_GT(srv.Port(), 0);
  ASSERT_GT(srv.BrowserPort(), 0);
  const int32_t savedBrowserPort = TTDS7Connector::BrowserPort;
  TTDS7Connector::BrowserPort = srv.BrowserPort();
  struct TRestore {
    int32_t V;
    ~TRestore() { TTDS7Connector::BrowserPort = V; }
  } restore{savedBrowserPort};
  {
    auto c = NewConnection(srv);
    c->SetServer(u"127.0.0.1\\inst");
    c->SetProp(prPort, int32_t(1433));  // the default: ask the Browser
    c->Connect(String());
    EXPECT_TRUE(c->GetConnected());
    EXPECT_EQ(srv.Events("browser").size(), 1u);
    EXPECT_EQ(JsonString(srv.Events("login7").back(), "servername"), "127.0.0.1\\inst");
  }
  {
    // An instance with its port asks no Browser; the server refuses a name
    // that is not its own.
    auto c = NewConnection(srv);
    c->SetServer(u"127.0.0.1\\NOPE," + IntToStr(srv.Port()));
    EXPECT_EQ(test::Message([&] { c->Connect(String()); }),
              "Connection terminated due to INSTOPT: Server reported instance name mismatch for NOPE");
    EXPECT_EQ(srv.Events("browser").size(), 1u);
    EXPECT_EQ(srv.Events("login7").size(), 1u);
  }
}

TEST(MSSQLConnectionPeer, ChangePasswordSendsTheNewOneWithTheCurrentOne) {
  JVO_REQUIRE_PYTHON();
  TServer srv({"--account", "u1:Old#pass1"});
  ASSERT_GT(srv.Port(), 0);
  auto c = NewConnection(srv, u"Old#pass1");
  c->SetUsername(u"u1");
  // A wrong current password: the login fails and the old one is back.
  c->SetPassword(u"Wrong#1");
  EXPECT_EQ(ErrorOf([&] { c->ChangePassword(u"New#pass2"); }).Number, 18456);
  EXPECT_EQ(c->GetPassword(), u"Wrong#1");
  EXPECT_FALSE(c->GetConnected());
  c->SetPassword(u"Old#pass1");
  c->ChangePassword(u"New#pass2");
  EXPECT_FALSE(c->GetConnected());  // it was not connected before
  EXPECT_TRUE(c->Options.OldPassword.empty());
  ASSERT_EQ(srv.Events("password_changed").size(), 1u);
  const auto logins = srv.Events("login7");
  EXPECT_NE(logins.back().find("\"change_password\": true"), std::string::npos) << logins.back();
  EXPECT_EQ(ErrorOf([&] { NewConnection(srv, u"Old#pass1")->Connect(String()); }).Number, 18456);
  auto again = NewConnection(srv, u"New#pass2");
  again->SetUsername(u"u1");
  again->Connect(String());
  EXPECT_TRUE(again->GetConnected());
}

}  // namespace
}  // namespace jvo

namespace jvo {
namespace {

// DripFault: a fault that sends the first Bytes bytes of the chosen message
// one at a time, Gap seconds apart (the rest follows the last gap).
std::string DripFault(const std::string& Selector, int Bytes, double Gap) {
  std::string offsets;
  for (int i = 1; i <= Bytes; ++i) offsets += (i > 1 ? "+" : "") + std::to_string(i);
  return "kind=split,offsets=" + offsets + ",delay=" + std::to_string(Gap) + "," + Selector;
}
// StallFault: one byte of the chosen message, then Seconds of silence.
std::string StallFault(const std::string& Selector, int Seconds = 4) {
  return "kind=split,offsets=1,delay=" + std::to_string(Seconds) + "," + Selector;
}

// Timed: the message f fails with and the seconds it took.
std::pair<std::string, double> Timed(const std::function<void()>& f) {
  const auto start = std::chrono::steady_clock::now();
  std::string message = test::Message(f);
  return {message, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
}

// The connection time-out is one limit over the whole login: a server that
// stalls or drips at any step (PRELOGIN, LOGIN7 in clear and inside TLS,
// the set-up batch) fails the connect within it, saying so. Each case's
// fault is tied to its application name (the PRELOGIN one, which comes
// before the name is known, to the first connection).
// Two seconds: a loaded machine (sanitizers, two cores) may take more than
// one to answer a login that nothing stalls.
constexpr int kTimeoutSeconds = 2;

TEST(MSSQLConnectionPeer, LoginTimeoutIsOneLimitOverEveryStep) {
  JVO_REQUIRE_PYTHON();
  struct TCase {
    const char* What;
    bool Tls;
    std::string Fault;
  };
  const TCase cases[] = {
      {"PRELOGIN answer stalls", false, StallFault("prelogin=1")},
      {"login response stalls", false, StallFault("login=1,app=case1")},
      {"login response drips", false, DripFault("login=1,app=case2", 100, 0.3)},
      {"set-up batch stalls", false, StallFault("match=NO_BROWSETABLE,app=case3")},
      {"set-up batch drips", false, DripFault("match=NO_BROWSETABLE,app=case4", 100, 0.3)},
      {"login response stalls inside TLS", true, StallFault("login=1,app=case5")},
  };
  std::vector<std::string> clear{"--encryption", "not_supported"}, tls{"--encryption", "on"};
  for (const TCase& k : cases) (k.Tls ? tls : clear).insert((k.Tls ? tls : clear).end(), {"--fault", k.Fault});
  TServer clearSrv(clear), tlsSrv(tls);
  ASSERT_GT(clearSrv.Port(), 0);
  ASSERT_GT(tlsSrv.Port(), 0);
  int n = 0;
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.What);
    auto c = NewConnection(k.Tls ? tlsSrv : clearSrv);
    c->SetProp(prMSApplicationName, Utf8ToString("case" + std::to_string(n++)));
    c->SetProp(prConnectionTimeout, int32_t(kTimeoutSeconds));
    if (k.Tls) c->SetProp(prMSTrustServerCertificate, true);
    const auto [message, seconds] = Timed([&] { c->Connect(String()); });
    EXPECT_EQ(message, "Login timeout expired");
    EXPECT_LT(seconds, kTimeoutSeconds + 30.0);  // room for a busy machine
    EXPECT_FALSE(c->GetConnected());
  }
  EXPECT_EQ(clearSrv.Events("fault").size(), 5u);
  EXPECT_EQ(tlsSrv.Events("fault").size(), 1u);
}

// The transaction manager requests get the connection time-out too; the
// link whose answer did not come is closed, and the connection reconnects.
TEST(MSSQLConnectionPeer, TransactionRequestsTimeOutWithTheConnectionTimeout) {
  JVO_REQUIRE_PYTHON();
  TServer srv({"--fault", StallFault("match=TM BEGIN"), "--fault", StallFault("match=TM COMMIT")});
  ASSERT_GT(srv.Port(), 0);
  for (const char* request : {"begin", "commit"}) {
    SCOPED_TRACE(request);
    auto c = NewConnection(srv);
    c->SetProp(prConnectionTimeout, int32_t(kTimeoutSeconds));
    c->Connect(String());
    TCRTransaction* t = c->GetInternalTransaction();
    const auto [message, seconds] = Timed([&] {
      t->StartTransaction();
      c->ExecuteSQL(u"SELECT 1");
      t->Commit();
    });
    EXPECT_EQ(message, "Query timeout expired");
    EXPECT_LT(seconds, kTimeoutSeconds + 30.0);  // room for a busy machine
    EXPECT_EQ(c->GetLink()->GetTransport(), nullptr);
    c->Disconnect();
    c->Connect(String());
    EXPECT_NO_THROW(c->ExecuteSQL(u"SELECT 2"));
  }
  EXPECT_EQ(srv.Events("fault").size(), 2u);
}

}  // namespace
}  // namespace jvo
