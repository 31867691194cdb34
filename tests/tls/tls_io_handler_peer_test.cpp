// Revocation lists downloaded over https: the HTTP client's secure
// connections go through the TLS library's I/O handler, against Python's
// https server (OpenSSL underneath) with a certificate made for the test,
// once capped at TLS 1.2 and once at TLS 1.3; the server's chain is checked
// against SSL_CERT_FILE and the host name. The server prints the version
// it spoke for each request.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "pki/x509_crl.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/scratch.h"
#include "tls/tls_io_handler.h"

namespace jvo::test {
namespace {

const char* const kMake = R"(set -e
openssl req -x509 -newkey rsa:2048 -nodes -keyout srv.key -out srv.pem -subj "/CN=localhost" -days 2 \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" 2>/dev/null
openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem -subj "/CN=other" -days 2 2>/dev/null
: > index.txt
echo 01 > crlnumber
printf '[ca]\ndefault_ca = d\n[d]\ndatabase = index.txt\ncrlnumber = crlnumber\ndefault_md = sha256\ndefault_crl_days = 7\n' > ca.cnf
openssl ca -config ca.cnf -gencrl -keyfile srv.key -cert srv.pem -out list.crl -batch 2>/dev/null
)";

const char* const kServer = R"(import http.server, ssl, sys
class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        print(self.request.version(), flush=True)
s = http.server.HTTPServer(('127.0.0.1', 0), Handler)
c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
c.maximum_version = getattr(ssl.TLSVersion, sys.argv[1])
c.load_cert_chain('srv.pem', 'srv.key')
s.socket = c.wrap_socket(s.socket, server_side=True)
print(s.server_address[1], flush=True)
s.serve_forever()
)";

TEST(TlsIOHandler, CrlDownloadsOverHttps) {
  JVO_REQUIRE_TOOL("openssl");
  JVO_REQUIRE_PYTHON();
  RegisterTlsIOHandler();
  TScratchDir dir("https");
  {
    std::ofstream(dir.Path("make.sh")) << kMake;
    std::ofstream(dir.Path("server.py")) << kServer;
  }
  ASSERT_EQ(RunShell("cd '" + dir.Path() + "' && sh make.sh"), 0);
  const char* saved = std::getenv("SSL_CERT_FILE");
  const std::string savedValue = saved ? saved : "";
  struct TRestore {
    const std::string& V;
    bool Had;
    ~TRestore() {
      if (Had)
        setenv("SSL_CERT_FILE", V.c_str(), 1);
      else
        unsetenv("SSL_CERT_FILE");
    }
  } restore{savedValue, saved != nullptr};

  TCertificateRevocationList local;
  local.ImportFromFile(Utf8ToString(dir.Path("list.crl")));
  for (const char* version : {"TLSv1_2", "TLSv1_3"}) {
    SCOPED_TRACE(version);
    TChildProcess server;
    ASSERT_TRUE(server.Start(
        {"/bin/sh", "-c", "cd '" + dir.Path() + "' && exec " + Python() + " -u server.py " + version}));
    std::string line;
    ASSERT_TRUE(server.ReadLine(line)) << "the https server printed nothing";
    const std::string port = line;
    const struct {
      const char* Host;
      const char* Trust;
      const char* Error;  // contained in the error; nullptr: downloaded
    } cases[] = {
        {"localhost", "srv.pem", nullptr},
        {"127.0.0.1", "srv.pem", nullptr},
        {"localhost", "other.pem", "not trusted"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.Host) + " trusting " + c.Trust);
      setenv("SSL_CERT_FILE", dir.Path(c.Trust).c_str(), 1);
      const String url = Utf8ToString("https://" + std::string(c.Host) + ":" + port + "/list.crl");
      std::string error = "no error";
      try {
        std::unique_ptr<TCertificateRevocationList> crl = TCertificateRevocationList::DownloadCrl(url);
        ASSERT_NE(crl, nullptr);
        EXPECT_TRUE(crl->Equals(&local));
      } catch (const Exception& e) {
        error = e.what();
      }
      if (c.Error == nullptr) {
        EXPECT_EQ(error, "no error");
        // The server's own word on the version of the request it served.
        ASSERT_TRUE(server.ReadLine(line));
        EXPECT_EQ(line, std::string(version) == "TLSv1_2" ? "TLSv1.2" : "TLSv1.3");
      } else {
        EXPECT_NE(error.find(c.Error), std::string::npos) << error;
      }
    }
  }
}

}  // namespace
}  // namespace jvo::test
