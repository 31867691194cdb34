// The handshake's own certificate check (no validator given): the CA
// certificate of the options is the one anchor, the revocation event is
// asked for the lists, and without an anchor every server is untrusted.
// Against openssl s_server with its self-signed certificate, and on the
// chains of tests/pki/x509_peer.py.
#include <gtest/gtest.h>

#include <unistd.h>

#include <sstream>

#include "pki/x509_crl.h"
#include "pki/x509_server_check.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/scratch.h"
#include "support/shared_keys.h"
#include "tls/x509_chain_validator.h"
#include "tls_peer_fixture.h"

namespace jvo::test {
namespace {

std::string Message(TTlsConnection& Conn) {
  try {
    Conn.Channel().Connect();
    return "no error";
  } catch (const Exception& e) {
    return e.what();
  }
}

TEST(TlsDefaultValidator, CACertificateIsTheAnchor) {
  JVO_REQUIRE_TOOL("openssl");
  TScCertificate serverCert, otherCert;
  serverCert.ImportFromFile(Utf8ToString(TlsServerFiles().Cert));
  TScratchDir dir("tlsca");
  // Another key than the server's: a shared one of a second kind.
  RunShell("openssl req -x509 -new -key " + SharedKey("rsa2048-a") + " -out " + dir.Path("o.pem") +
           " -days 2 -subj /CN=other 2>/dev/null");
  otherCert.ImportFromFile(Utf8ToString(dir.Path("o.pem")));
  const struct {
    TScCertificate* CA;
    const char* Message;  // contained in the error
  } cases[] = {
      {&serverCert, "no error"},  // the self-signed server certificate is the anchor itself
      {nullptr, "not trusted"},
      {&otherCert, "not trusted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Message);
    TEchoServer server;
    ASSERT_TRUE(server.StartOpenSsl({"-tls1_2"}));
    TFixtureOptions o = FixtureOptions();
    o.Options->FTrustServerCertificate = false;
    o.Options->FCACertificate = c.CA;
    TTlsConnection conn(std::move(o.Options));
    ASSERT_TRUE(conn.ConnectTcp(server.Port()));
    const std::string message = Message(conn);
    EXPECT_NE(message.find(c.Message), std::string::npos) << message;
  }
}

struct TCrlSource {
  TCertificateRevocationList* List = nullptr;
  int Calls = 0;
  void OnRequest(TObject*, const TGeneralNames*, bool, TCertificateRevocationList*& Out) {
    ++Calls;
    Out = List;
  }
};

TEST(TlsDefaultValidator, RevocationThroughTheEvent) {
  JVO_REQUIRE_TOOL("openssl");
  TScratchDir dir("tlscrl");
  int status = -1;
  // Built by appending: GCC 12 misreads the same chain of + as out of bounds.
  std::string command("/usr/bin/python3 '");
  command.append(JVO_SOURCE_DIR).append("/tests/pki/x509_peer.py' chains '").append(dir.Path()).append("'");
  RunCommand(command, &status);
  ASSERT_EQ(status, 0);
  TCertificateRevocationList crl;
  crl.ImportFromFile(Utf8ToString(dir.Path("int.crl.pem")));
  TScCertificate root;
  root.ImportFromFile(Utf8ToString(dir.Path("revoked_anchor.pem")));
  auto der = [&](const std::string& f) {
    TScCertificate c;
    c.ImportFromFile(Utf8ToString(dir.Path(f)));
    return c.GetRawData();
  };
  const struct {
    const char* Case;
    TScCertificateStatusSet Status;
  } cases[] = {
      {"revoked", StatusBit(csCertificateIsRevoked)},
      {"not_revoked", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Case);
    TCrlSource source{&crl};
    TX509ChainValidator validator(&root, TTlsCRLRequestEvent::Bind<&TCrlSource::OnRequest>(&source));
    TTlsServerCertificateContext context;  // no host name: no name check
    const std::string base = c.Case;
    const TTlsServerCertificateVerdict v = validator.Validate({der(base + "_0.pem"), der(base + "_1.pem")}, context);
    EXPECT_EQ(v.Status, c.Status);
    EXPECT_EQ(source.Calls, 1);
    EXPECT_FALSE(v.SelfIssued);
    ASSERT_TRUE(v.PublicKey);
  }
  // A self-issued server certificate: final {csOtherError, csUntrustedRoot}.
  TX509ChainValidator validator(&root, TTlsCRLRequestEvent());
  const TTlsServerCertificateVerdict v = validator.Validate({der("self_signed_leaf_0.pem")}, TTlsServerCertificateContext());
  EXPECT_EQ(v.Status, StatusBit(csOtherError) | StatusBit(csUntrustedRoot));
  EXPECT_TRUE(v.SelfIssued);
}

// The trust-file form on the whole server table of tests/pki/x509_peer.py:
// reading only the certificates of the trust file whose subject may stand
// on the path gives the statuses the check gives with every certificate of
// the file as an anchor. The file is read again when it changes at the same
// path (the root exchanged for one that may not serve TLS, then removed).
TEST(TlsTrustFileValidator, LazyAnchorsGiveTheStatusesOfTheWholeFile) {
  JVO_REQUIRE_TOOL("openssl");
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import cryptography'"), "python3-cryptography");
  TScratchDir dir("tlstrust");
  int status = -1;
  std::string command("/usr/bin/python3 '");
  command.append(JVO_SOURCE_DIR).append("/tests/pki/x509_peer.py' server '").append(dir.Path()).append("'");
  const std::string records = RunCommand(command, &status);
  ASSERT_EQ(status, 0);
  auto load = [&](const std::string& Files, std::vector<std::unique_ptr<TScCertificate>>& Owned) {
    TScCertificateList list;
    std::istringstream in(Files);
    for (std::string f; std::getline(in, f, ',');) {
      Owned.push_back(std::make_unique<TScCertificate>());
      Owned.back()->ImportFromFile(Utf8ToString(dir.Path(f)));
      list.push_back(Owned.back().get());
    }
    return list;
  };
  int cases = 0;
  for (const std::string& line : SplitLines(records)) {
    std::vector<std::string> f;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, '\t');) f.push_back(field);
    if (f.size() != 7 || f[0] != "case") continue;
    SCOPED_TRACE(f[1]);
    std::vector<std::unique_ptr<TScCertificate>> owned;
    TScServerCheck check;
    check.HostName = Utf8ToString(f[5]);
    check.KeyUse = f[6] == "rsa" ? skKeyTransport : skSignature;
    std::vector<TBytes> chain;
    std::string whole, lazy;
    try {
      const TScCertificateList received = load(f[3], owned);
      for (TScCertificate* c : received) chain.push_back(c->GetRawData());
      check.Trusted = load(f[4], owned);
      whole = std::to_string(ComputeServerCertificateStatus(received, check));
    } catch (const EScError& e) {
      whole = e.what();
    }
    if (chain.empty()) continue;  // a certificate refused as it is read
    ++cases;
    TTlsServerCertificateContext context;
    context.KeyUse = check.KeyUse;
    try {
      TX509ChainValidator validator(check.HostName, dir.Path("srv_" + f[1] + "_anchor.pem"));
      lazy = std::to_string(validator.Validate(chain, context).Status);
    } catch (const EScError& e) {
      lazy = e.what();
    }
    EXPECT_EQ(lazy, whole);
  }
  EXPECT_GT(cases, 60);

  // One path, its contents changed.
  TScCertificate leaf, intermediate;
  leaf.ImportFromFile(Utf8ToString(dir.Path("srv_good_0.pem")));
  intermediate.ImportFromFile(Utf8ToString(dir.Path("srv_good_1.pem")));
  const std::vector<TBytes> chain{leaf.GetRawData(), intermediate.GetRawData()};
  const std::string trust = dir.Path("trust.pem");
  TTlsServerCertificateContext context;
  const auto verdict = [&] { return TX509ChainValidator(u"server.test", trust).Validate(chain, context).Status; };
  WriteFile(trust, ReadFileText(dir.Path("srv_good_anchor.pem")));
  EXPECT_EQ(verdict(), 0u);
  EXPECT_EQ(verdict(), 0u);
  WriteFile(trust, ReadFileText(dir.Path("srv_anchor_eku_client_only_anchor.pem")));
  EXPECT_EQ(verdict(), StatusBit(csInvalidKeyUsage));
  WriteFile(trust, ReadFileText(dir.Path("srv_good_anchor.pem")));
  EXPECT_EQ(verdict(), 0u);
  ASSERT_EQ(::unlink(trust.c_str()), 0);
  EXPECT_EQ(verdict(), StatusBit(csUntrustedRoot));
}

}  // namespace
}  // namespace jvo::test
