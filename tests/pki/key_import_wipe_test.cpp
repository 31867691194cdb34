// Importing a private key leaves no copy of the key file's text in freed
// memory: not the bytes read from the file or stream, not the base64 body
// joined from the lines, not a line of it. Every block the program frees
// while a key is imported is searched for one line of the key's base64 text
// (support/freed_block_watch.h); formats, line ends, a failing import and
// both ways in (file and stream) are covered.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "foundation/stream.h"
#include "key_test_util.h"
#include "pki/key_formats.h"
#include "support/freed_block_watch.h"
#include "support/scratch.h"

JVO_DEFINE_FREED_BLOCK_WATCH

namespace jvo::test {
namespace {

// BodyLine: a full line from the middle of the base64 body of a key text.
std::string BodyLine(const std::string& text) {
  std::vector<std::string> body;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    while (!line.empty() && line.front() == ' ') line.erase(0, 1);
    if (line.size() >= 40 && line.find(':') == std::string::npos && line.find("--") == std::string::npos)
      body.push_back(line);
    start = end + 1;
  }
  return body.empty() ? std::string() : body[body.size() / 2];
}

// WithCrlfAndIndent: CRLF line ends, the lines of the body indented and
// followed by blanks.
std::string WithCrlfAndIndent(const std::string& text) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    out += line.rfind("-----", 0) == 0 ? line + "\r\n" : "  " + line + " \t\r\n";
    start = end + 1;
  }
  return out;
}


// PuttyText: a PuTTY file of the key whose MAC is wrong, so the import reads
// and decodes the private lines and then fails.
std::string PuttyText(TAsymmetricKey& key) {
  const std::string pub = keys::Base64Encode(keys::GetSSHPublicBlob(key));
  const std::string priv = keys::Base64Encode(TBytes(300, 0x5C));
  auto lines = [](const std::string& b64) {
    std::string out;
    size_t n = 0;
    for (size_t i = 0; i < b64.size(); i += 64, ++n) out += b64.substr(i, 64) + "\n";
    return std::to_string(n) + "\n" + out;
  };
  return "PuTTY-User-Key-File-2: ssh-rsa\nEncryption: none\nComment: c\nPublic-Lines: " + lines(pub) +
         "Private-Lines: " + lines(priv) + "Private-MAC: " + std::string(40, '0') + "\n";
}

class KeyImportWipe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Key = new TAsymmetricKey();
    Key->Generate(aaRSA, 1024);
  }
  static void TearDownTestSuite() { delete Key; }
  static TAsymmetricKey* Key;
};
TAsymmetricKey* KeyImportWipe::Key = nullptr;

TEST_F(KeyImportWipe, NoCopyOfTheKeyTextOutlivesTheImport) {
  struct TCase {
    std::string Name;
    std::string Text;
    std::string Passphrase;
    bool Fails = false;
  };
  const std::string pkcs1 = ExportText(*Key, false, kfPEM);
  const std::vector<TCase> cases = {
      {"PKCS#1 PEM", pkcs1, ""},
      {"PKCS#1 PEM, CRLF and blanks around lines", WithCrlfAndIndent(pkcs1), ""},
      {"PKCS#1 PEM after leading text", "Bag Attributes\n    friendlyName: k\n" + pkcs1, ""},
      {"encrypted PEM", ExportText(*Key, false, kfPEM, "pw", saAES128_cbc), "pw"},
      {"PKCS#8", ExportText(*Key, false, kfPKCS8), ""},
      {"encrypted PKCS#8", ExportText(*Key, false, kfPKCS8Encrypted, "pw", saAES256_cbc), "pw"},
      {"SSH2 (RFC 4716)", ExportText(*Key, false, kfIETF, "pw"), "pw"},
      {"PuTTY, wrong MAC", PuttyText(*Key), "", true},
      {"PKCS#1 PEM cut before its end line", pkcs1.substr(0, pkcs1.find("-----END")), "", true},
      // Not recognised as PEM: the text goes through the binary readers.
      {"PKCS#1 PEM with blanks after its BEGIN line", "-----BEGIN RSA PRIVATE KEY----- \n" +
                                                         pkcs1.substr(pkcs1.find('\n') + 1), "", true},
  };
  TScratchDir dir("keywipe");
  for (const auto& c : cases) {
    const std::string needle = BodyLine(c.Text);
    ASSERT_GE(needle.size(), 40u) << c.Name;
    const std::string path = dir.Path("key.txt");
    {
      std::ofstream(path, std::ios::binary) << c.Text;
    }
    for (const bool fromFile : {true, false}) {
      SCOPED_TRACE(c.Name + (fromFile ? " (file)" : " (stream)"));
      const String passphrase = Utf8ToString(c.Passphrase);
      const String fileName = Utf8ToString(path);
      TBytesStream stream(TBytes(c.Text.begin(), c.Text.end()));
      TAsymmetricKey key;
      bool failed = false;
      std::string message;
      TFreedBlockWatch watch(needle);
      try {
        if (fromFile)
          key.ImportFromFile(fileName, passphrase);
        else
          key.ImportFrom(stream, passphrase);
      } catch (const Exception& e) {
        failed = true;
        message = e.what();
      }
      watch.Stop();
      EXPECT_EQ(failed, c.Fails) << message;
      EXPECT_EQ(watch.Hits(), 0) << "freed blocks that still held the key's text";
      if (!failed) {
        EXPECT_TRUE(key.Equals(Key));
      }
    }
  }
}

// The control: a copy of the text made and dropped during an import is seen.
TEST_F(KeyImportWipe, TheWatchSeesADroppedCopy) {
  const std::string text = ExportText(*Key, false, kfPEM);
  TFreedBlockWatch watch(BodyLine(text));
  { std::string copy = text; }
  watch.Stop();
  EXPECT_EQ(watch.Hits(), 1);
}

// The size limit holds while a file is read: a file far larger than it is
// not read whole (its first MiB is what the import sees).
TEST_F(KeyImportWipe, FileSizeLimitAppliesWhileReading) {
  TScratchDir dir("keywipe");
  const std::string path = dir.Path("big.txt");
  const std::string pkcs1 = ExportText(*Key, false, kfPEM);
  {
    std::ofstream out(path, std::ios::binary);
    out << pkcs1;
    const std::string filler(1 << 16, '\n');
    for (int i = 0; i < 40; ++i) out << filler;  // 2.5 MiB of blank lines after the key
  }
  TAsymmetricKey key;
  key.ImportFromFile(Utf8ToString(path));
  EXPECT_TRUE(key.Equals(Key));
  // A key that starts beyond the first MiB is not reached.
  {
    std::ofstream out(path, std::ios::binary);
    const std::string filler(1 << 16, '\n');
    for (int i = 0; i < 20; ++i) out << filler;
    out << pkcs1;
  }
  TAsymmetricKey far;
  EXPECT_THROW(far.ImportFromFile(Utf8ToString(path)), EScError);
}

}  // namespace
}  // namespace jvo::test
