// The handshake's own certificate check (no validator given): the CA
// certificate of the options is the one anchor, the revocation event is
// asked for the lists, and without an anchor every server is untrusted.
// Against openssl s_server with its self-signed certificate, and on the
// chains of tests/pki/x509_peer.py.
#include <gtest/gtest.h>

#include "pki/x509_crl.h"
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

}  // namespace
}  // namespace jvo::test
