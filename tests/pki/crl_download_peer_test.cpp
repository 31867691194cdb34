// Downloading revocation lists from a loopback HTTP server (Python's
// http.server) serving lists that openssl made.
#include <gtest/gtest.h>

#include <fstream>

#include "key_test_util.h"
#include "pki/storage_list.h"
#include "pki/x509_crl.h"
#include "rtl/ustring.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/scratch.h"
#include "transport/http_exception.h"

namespace jvo::test {
namespace {

// Makes a throwaway CA and its revocation list with openssl, serves the scratch directory over
// HTTP and compares what DownloadCrl returns with the same list read from disk. The script leaves
// the list as DER and as PEM, plus a text file that is no list, for the failure case. It must
// finish before the downloads start, and the URLs can be built only once the server has announced
// its port.
const char* const kMakeCrl = R"(set -e
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -subj "/CN=Download CA" -days 30 2>/dev/null
: > index.txt
echo 01 > crlnumber
printf '[ca]\ndefault_ca = d\n[d]\ndatabase = index.txt\ncrlnumber = crlnumber\ndefault_md = sha256\ndefault_crl_days = 7\n' > ca.cnf
openssl ca -config ca.cnf -gencrl -keyfile ca.key -cert ca.pem -out ca.crl.pem -batch 2>/dev/null
openssl crl -in ca.crl.pem -outform DER -out ca.crl
echo not a revocation list > note.txt
)";

TEST(CrlDownload, FetchesAndNamesListsFromALoopbackServer) {
  JVO_REQUIRE_TOOL("openssl");
  JVO_REQUIRE_PYTHON();
  TScratchDir dir("crl-download");
  {
    // The inner scope closes the stream, so the script is flushed to disk before the shell reads
    // it.
    std::ofstream script(dir.Path("make.sh"));
    script << kMakeCrl;
  }
  ASSERT_EQ(RunShell("cd '" + dir.Path() + "' && sh make.sh"), 0);

  TChildProcess server;
  // Port 0 lets the system pick a free port; -u stops Python from holding the announcement back in
  // its buffer while ReadLine waits.
  ASSERT_TRUE(server.Start({Python(), "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", dir.Path()}));
  std::string line;
  ASSERT_TRUE(server.ReadLine(line)) << "http.server printed nothing";
  // "Serving HTTP on 127.0.0.1 port <n> (http://...) ..."
  const size_t at = line.find(" port ");
  ASSERT_NE(at, std::string::npos) << line;
  // " port " is six characters long, so at + 6 is the first digit, and stoi stops at the blank
  // after the number.
  const int port = std::stoi(line.substr(at + 6));
  const auto url = [&](const std::string& file) {
    return Utf8ToString("http://127.0.0.1:" + std::to_string(port) + "/" + file);
  };

  TCertificateRevocationList local;
  local.ImportFromFile(Utf8ToString(dir.Path("ca.crl")));
  for (const char* file : {"ca.crl", "ca.crl.pem"}) {
    SCOPED_TRACE(file);
    std::unique_ptr<TCertificateRevocationList> crl = TCertificateRevocationList::DownloadCrl(url(file));
    ASSERT_NE(crl, nullptr);
    EXPECT_EQ(crl->Name(), TCrlList::NameFromUrl(url(file)));
    // A downloaded list stands alone: it has a name taken from its URL but belongs to no storage
    // list.
    EXPECT_EQ(crl->List(), nullptr);
    EXPECT_TRUE(crl->Equals(&local));
    EXPECT_NE(StringToUtf8(crl->GetIssuer()).find("Download CA"), std::string::npos);
  }

  // A successful transfer of the wrong content is an EScError, while an HTTP failure surfaces as
  // HttpException with the status code.
  EXPECT_EQ(ScCode([&] { TCertificateRevocationList::DownloadCrl(url("note.txt")); }), seWrongCRLContext);
  try {
    TCertificateRevocationList::DownloadCrl(url("missing.crl"));
    FAIL() << "a missing list downloaded";
  } catch (const HttpException& e) {
    EXPECT_EQ(e.Code(), 404);
  }
}

}  // namespace
}  // namespace jvo::test
