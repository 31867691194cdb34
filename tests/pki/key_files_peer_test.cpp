// Key files made by independent tools (openssl, ssh-keygen, puttygen) import
// with the same numbers, and our exports are read back by openssl.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>

#include "foundation/base64.h"
#include "key_test_util.h"
#include "pki/key_formats.h"
#include "peer_util.h"
#include "support/shared_keys.h"

namespace jvo::test {
namespace {

// The tests share one temporary folder for the whole suite and reuse file names such as out.key,
// in.key and k.key. Each test must therefore write such a file before reading it, and two tests
// must not run at once in the same folder.
class KeyFilesPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/jvo_keys_XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so tmpl has to be a writable array and not a pointer
    // to a literal.
    const char* d = mkdtemp(tmpl);
    ASSERT_NE(d, nullptr);
    Dir = d;
    // Without openssl no keys are copied; the missing tool is left to the REQUIRE_TOOL checks in
    // SetUp, which run before each test.
    if (!CommandWorks("openssl version")) return;
    // One RSA and two DSA keys (a 2048/256 one and a 1024/160 one that
    // CryptoAPI blobs can hold) for every conversion below.
    // They are the build tree's shared keys, copied here.
    Sh("cp " + SharedKey("rsa2048") + " rsa.pem && cp " + SharedKey("dsa2048") + " dsa.pem && cp " +
       SharedKey("dsa1024-160") + " dsa1.pem");
  }
  static void TearDownTestSuite() { RunCapture("rm -rf " + Dir); }

  // Runs a shell command inside Dir, so commands can use bare file names. Stderr is merged into
  // the returned text, which puts the tool's own message into the failure report. A failing
  // command is recorded with ADD_FAILURE and the test goes on, because the fatal ASSERT macros
  // can't be used in a function that returns a value.
  static std::string Sh(const std::string& cmd, bool mustWork = true) {
    bool ok = false;
    std::string out = RunCapture("cd " + Dir + " && " + cmd + " 2>&1", "", &ok);
    if (mustWork && !ok) ADD_FAILURE() << cmd << "\n" << out;
    return out;
  }
  static std::string File(const std::string& name) { return Dir + "/" + name; }
  static std::string Text(const std::string& name) {
    TBytes b = ReadAll(File(name));
    return std::string(b.begin(), b.end());
  }
  static std::unique_ptr<TAsymmetricKey> Load(const std::string& name, const std::string& pass = "") {
    return KeyFromBytes(ReadAll(File(name)), pass);
  }
  static void Write(const std::string& name, const std::string& text) {
    // The temporary stream is closed at the end of this statement, so the file is complete on disk
    // before the next command reads it. Binary mode keeps line endings as given.
    std::ofstream(File(name), std::ios::binary) << text;
  }
  void SetUp() override {
    REQUIRE_TOOL("openssl version", "openssl");
    REQUIRE_TOOL("ssh-keygen -? 2>&1 | grep -q usage", "ssh-keygen (openssh-client)");
    REQUIRE_TOOL("puttygen --version", "puttygen (putty-tools)");
  }
  static std::string Dir;
};
std::string KeyFilesPeer::Dir;

TEST_F(KeyFilesPeer, OpensslFilesImportWithEqualValues) {
  struct Case {
    const char* reference;  // the key the file must equal
    const char* make;       // command writing out.key
    const char* pass;
    bool isPrivate;
  };
  // Every row writes out.key over the one before it. The rows cover traditional and PKCS#8
  // containers, PEM and DER, public-only forms, and several ciphers and key-derivation schemes; a
  // non-empty pass marks the encrypted ones.
  const Case cases[] = {
      {"rsa.pem", "cp rsa.pem out.key", "", true},
      {"rsa.pem", "openssl rsa -in rsa.pem -traditional -out out.key", "", true},
      {"rsa.pem", "openssl rsa -in rsa.pem -traditional -outform DER -out out.key", "", true},
      {"rsa.pem", "openssl rsa -in rsa.pem -pubout -out out.key", "", false},
      {"rsa.pem", "openssl rsa -in rsa.pem -RSAPublicKey_out -out out.key", "", false},
      {"rsa.pem", "openssl rsa -in rsa.pem -RSAPublicKey_out -outform DER -out out.key", "", false},
      {"rsa.pem", "openssl pkcs8 -topk8 -in rsa.pem -nocrypt -outform DER -out out.key", "", true},
      {"rsa.pem", "openssl pkcs8 -topk8 -in rsa.pem -v2 aes-256-cbc -passout pass:pw -out out.key", "pw", true},
      {"rsa.pem", "openssl pkcs8 -topk8 -in rsa.pem -v2 aes-128-cbc -v2prf hmacWithSHA1 -passout pass:pw -out out.key",
       "pw", true},
      {"rsa.pem", "openssl pkcs8 -topk8 -in rsa.pem -v2 des3 -passout pass:pw -out out.key", "pw", true},
      {"rsa.pem",
       "openssl pkcs8 -topk8 -in rsa.pem -v1 PBE-SHA1-DES -provider legacy -provider default -passout pass:pw "
       "-out out.key",
       "pw", true},
      {"rsa.pem",
       "openssl pkcs8 -topk8 -in rsa.pem -v1 PBE-MD5-DES -provider legacy -provider default -passout pass:pw "
       "-out out.key",
       "pw", true},
      {"rsa.pem", "openssl rsa -in rsa.pem -traditional -aes-128-cbc -passout pass:pw -out out.key", "pw", true},
      {"rsa.pem", "openssl rsa -in rsa.pem -traditional -aes-256-ctr -passout pass:pw -out out.key", "pw", true},
      {"rsa.pem", "openssl rsa -in rsa.pem -traditional -des3 -passout pass:pw -out out.key", "pw", true},
      {"dsa.pem", "cp dsa.pem out.key", "", true},
      {"dsa.pem", "openssl dsa -in dsa.pem -out out.key", "", true},
      {"dsa.pem", "openssl dsa -in dsa.pem -aes-192-cbc -passout pass:pw -out out.key", "pw", true},
      {"dsa.pem", "openssl dsa -in dsa.pem -pubout -out out.key", "", false},
      {"dsa.pem", "openssl pkcs8 -topk8 -in dsa.pem -v2 aes-256-cbc -passout pass:pw -out out.key", "pw", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.make);
    Sh(c.make);
    auto ref = Load(c.reference);
    std::unique_ptr<TAsymmetricKey> key;
    // This has to be a fatal check: after a failed import key would stay null, and the next line
    // dereferences it.
    ASSERT_NO_THROW(key = Load("out.key", c.pass));
    EXPECT_EQ(key->IsPrivate(), c.isPrivate);
    // The reference is always a private key, yet the public-only rows must compare equal too, so
    // equality here doesn't prove that the private part was read. The signature below does that.
    EXPECT_TRUE(key->Equals(ref.get()));
    if (c.isPrivate) {
      // The private values work: sign here, verify with the reference.
      TBytes sig = key->Sign(Ascii("message"), haSHA2_256);
      EXPECT_TRUE(ref->VerifySign(Ascii("message"), sig, haSHA2_256));
    }
    if (*c.pass) {
      // A wrong passphrase is an error, never a different key.
      EXPECT_THROW(Load("out.key", "wrong"), EScError);
    }
  }
}

TEST_F(KeyFilesPeer, CryptoApiBlobsImport) {
  // The DSA blobs are made from the 1024/160 key, and each key is written in both private and
  // public form.
  Sh("openssl rsa -in rsa.pem -outform MSBLOB -out priv.blob && openssl rsa -in rsa.pem -pubout -outform MSBLOB "
     "-out pub.blob && openssl dsa -in dsa1.pem -outform MSBLOB -out dpriv.blob && "
     "openssl dsa -in dsa1.pem -pubout -outform MSBLOB -out dpub.blob");
  const struct {
    const char* blob;
    const char* reference;
    bool isPrivate;
  } cases[] = {{"priv.blob", "rsa.pem", true},
               {"pub.blob", "rsa.pem", false},
               {"dpriv.blob", "dsa1.pem", true},
               {"dpub.blob", "dsa1.pem", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.blob);
    TAsymmetricKey key;
    TKeyHelper::ImportCryptoAPIBlob(key, ReadAll(File(c.blob)));
    EXPECT_EQ(key.IsPrivate(), c.isPrivate);
    auto ref = Load(c.reference);
    EXPECT_TRUE(key.Equals(ref.get()));
  }
  TAsymmetricKey key;
  TKeyHelper::ImportCryptoAPIBlob(key, ReadAll(File("pub.blob")));
  // Checks the size separately on the public blob, where it can only come from the blob's own
  // header and modulus.
  EXPECT_EQ(key.BitCount(), 2048);
  // Truncated blobs are refused, never read past their end.
  TBytes priv = ReadAll(File("priv.blob"));
  // The lengths aim at different parts of the blob. A CryptoAPI RSA blob starts with an 8-byte
  // header and a 12-byte RSA header, so 16 ends inside the headers and 20 ends just before the
  // modulus. The last two cut through the numbers, down to a single missing byte.
  for (size_t n : {size_t(0), size_t(16), size_t(20), priv.size() / 2, priv.size() - 1}) {
    TBytes cut(priv.begin(), priv.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_EQ(ScCode([&] { TKeyHelper::ImportCryptoAPIBlob(key, cut); }), seBrokenKey) << n;
  }
}

TEST_F(KeyFilesPeer, OurExportsReadByOpenssl) {
  auto rsa = Load("rsa.pem");
  auto dsa = Load("dsa.pem");
  // The cut removes openssl's "Modulus=" and the literal puts it back, while the trailing newline
  // stays. The string can then be compared with the complete output of the check commands.
  const std::string modulus = "Modulus=" + Sh("openssl rsa -in rsa.pem -noout -modulus | cut -d= -f2");
  struct Case {
    bool rsaKey;
    bool publicOnly;
    TScKeyFormat format;
    const char* pass;
    TScSymmetricAlgorithm cipher;
    const char* check;  // openssl command reading in.key
  };
  const Case cases[] = {
      {true, false, kfDefault, "", saTripleDES_cbc, "openssl rsa -in in.key -noout -modulus"},
      {true, false, kfDefault, "pw", saAES256_cbc, "openssl rsa -in in.key -passin pass:pw -noout -modulus"},
      {true, false, kfPEM, "pw", saTripleDES_cbc, "openssl rsa -in in.key -passin pass:pw -noout -modulus"},
      {true, false, kfDefault, "pw", saAES128_ctr, "openssl rsa -in in.key -passin pass:pw -noout -modulus"},
      {true, true, kfPEM, "", saTripleDES_cbc, "openssl rsa -RSAPublicKey_in -in in.key -noout -modulus"},
      {true, false, kfPKCS8, "", saTripleDES_cbc, "openssl pkey -in in.key | openssl rsa -noout -modulus"},
      {true, false, kfPKCS8Encrypted, "pw", saAES256_cbc,
       "openssl pkcs8 -in in.key -passin pass:pw | openssl rsa -noout -modulus"},
      {true, false, kfPKCS8Encrypted, "pw", saTripleDES_cbc,
       "openssl pkcs8 -in in.key -passin pass:pw | openssl rsa -noout -modulus"},
      {false, false, kfDefault, "pw", saAES192_cbc, "openssl dsa -in in.key -passin pass:pw -noout -text"},
      {false, false, kfPKCS8Encrypted, "pw", saAES128_cbc, "openssl pkey -in in.key -passin pass:pw -noout -text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.check);
    TAsymmetricKey& key = c.rsaKey ? *rsa : *dsa;
    // Every export goes through a file, so openssl and our own reader see exactly the same bytes.
    Write("in.key", ExportText(key, c.publicOnly, c.format, c.pass, c.cipher));
    std::string out = Sh(c.check);
    // For the DSA rows there is no value to compare; the test is that openssl exits without error,
    // which Sh records, and that the key reads back equal below.
    if (c.rsaKey) {
      EXPECT_EQ(out, modulus);
    }
    // And back in here.
    auto again = Load("in.key", c.pass);
    EXPECT_TRUE(again->Equals(&key));
  }
  // An RFC 4716 public key and an OpenSSH line are read by ssh-keygen.
  Write("in.pub", ExportText(*rsa, true, kfIETF, "", saTripleDES_cbc, "a comment"));
  // ssh-keygen -i converts the RFC 4716 file to the one-line form, so finding the "ssh-rsa "
  // prefix shows that it parsed the key.
  EXPECT_NE(Sh("ssh-keygen -i -f in.pub").find("ssh-rsa "), std::string::npos);
  Write("in.pub", ExportText(*rsa, true, kfDefault, "", saTripleDES_cbc, "a comment"));
  // The listing prints the comment before the key type, so this also shows that the comment,
  // including its space, survived the export.
  EXPECT_NE(Sh("ssh-keygen -l -f in.pub").find("a comment (RSA)"), std::string::npos);
}

// Bodies whose length is a multiple of the cipher block still get a whole
// padding block, or openssl refuses them.
TEST_F(KeyFilesPeer, BlockAlignedBodiesReadByOpenssl) {
  bool pemDone = false, pkcs8Done = false;
  // DER lengths depend on the random numbers in the key, so new keys are generated until both
  // formats have met a length divisible by 16. The size cycles through 512, 640, 768, 896 and 1024
  // bits to vary the lengths further.
  for (int i = 0; i < 200 && !(pemDone && pkcs8Done); ++i) {
    TAsymmetricKey key;
    key.Generate(aaRSA, 512 + 128 * (i % 5));
    // The unencrypted DER length stands for the plaintext length of the encrypted PEM body. At 608
    // bytes, which is 38 blocks, padding must add a full block and give 624; at 610 it would add
    // only 14 bytes.
    const size_t pemLen = TKeyHelper::ExportDER(key).size();
    Write("k.key", ExportText(key, false, kfPKCS8Der));
    // The PKCS#8 body is longer than the traditional one, so its length is measured separately,
    // from an unencrypted export.
    const size_t p8Len = ReadAll(File("k.key")).size();
    if (!pemDone && pemLen % 16 == 0) {
      Write("in.key", ExportText(key, false, kfDefault, "pw", saAES128_cbc));
      Sh("openssl rsa -in in.key -passin pass:pw -noout -check");
      EXPECT_TRUE(Load("in.key", "pw")->Equals(&key));
      pemDone = true;
    }
    if (!pkcs8Done && p8Len % 16 == 0) {
      Write("in.key", ExportText(key, false, kfPKCS8Encrypted, "pw", saAES256_cbc));
      Sh("openssl pkcs8 -in in.key -passin pass:pw -out /dev/null");
      EXPECT_TRUE(Load("in.key", "pw")->Equals(&key));
      pkcs8Done = true;
    }
  }
  // Without this the test would pass without having checked anything if no key hit an aligned
  // length within 200 tries.
  EXPECT_TRUE(pemDone && pkcs8Done);
}

// ssh-keygen prints SHA-256 fingerprints without Base64 padding: 32 bytes encode to 44 characters
// ending in one '=', and 43 are shown.
std::string KeyBase64NoPad(const TBytes& b) {
  TBytes t = TBase64::Encode(b);
  std::string s(t.begin(), t.end());
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

TEST_F(KeyFilesPeer, SshKeygenKeysAndFingerprints) {
  for (const char* pass : {"", "secret pass"}) {
    SCOPED_TRACE(pass);
    // The old files are removed first because ssh-keygen asks before overwriting. The passphrase
    // and the comment are quoted since both contain a space, which also makes the reader take the
    // comment to the end of the line.
    Sh("rm -f s s.pub && ssh-keygen -q -t rsa -b 2048 -N '" + std::string(pass) + "' -C 'user@host x' -f s");
    auto priv = Load("s", pass);
    ASSERT_TRUE(priv->IsPrivate());
    String comment;
    TAsymmetricKey pub;
    TBytesStream st(ReadAll(File("s.pub")));
    // ImportFrom is called directly here, not through Load, because the test needs the comment it
    // hands back.
    pub.ImportFrom(st, String(), comment);
    EXPECT_EQ(comment, u"user@host x");
    EXPECT_TRUE(pub.Equals(priv.get()));
    String md5;
    pub.GetFingerprintText(haMD5, md5);
    TBytes sha;
    pub.GetFingerprint(haSHA2_256, sha);
    // The second field of the listing is the fingerprint with its hash name in front. The expected
    // text ends in a newline because cut prints one.
    EXPECT_EQ(Sh("ssh-keygen -l -E md5 -f s.pub | cut -d' ' -f2"), "MD5:" + StringToUtf8(md5) + "\n");
    EXPECT_EQ(Sh("ssh-keygen -l -E sha256 -f s.pub | cut -d' ' -f2"), "SHA256:" + KeyBase64NoPad(sha) + "\n");
    // The private key signs what the public one verifies.
    TBytes sig = priv->Sign(Ascii("data"), haSHA2_512);
    EXPECT_TRUE(pub.VerifySign(Ascii("data"), sig, haSHA2_512));
    if (*pass) {
      // A wrong passphrase and an absent one give different error codes, so a caller can tell when
      // to ask for a passphrase. Changing either code breaks that distinction.
      EXPECT_EQ(ScCode([&] { Load("s", "wrong"); }), seWrongDataFormat);
      EXPECT_EQ(ScCode([&] { Load("s", ""); }), seInternalError);
    }
  }
  // The RFC 4716 form of ssh-keygen's export.
  Sh("ssh-keygen -e -f s.pub > s.ietf");
  // The files are left from the last turn of the loop, so this compares the public half of the
  // passphrase-protected key.
  EXPECT_TRUE(Load("s.ietf")->Equals(Load("s.pub").get()));
}

// The bounds on key-derivation work: what users' tools write (ssh-keygen's
// default 16 bcrypt rounds, 4096 PBKDF2 iterations from openssl) imports
// with the defaults; a process that lowers them, as the fuzz targets do,
// refuses the same files, and the defaults come back when set again.
TEST_F(KeyFilesPeer, KdfLimitsBoundTheWorkOfOneFile) {
  Sh("rm -f k16 k16.pub && ssh-keygen -q -t ed25519 -a 16 -N pw -f k16");
  Sh("openssl pkcs8 -topk8 -in rsa.pem -v2 aes-128-cbc -iter 4096 -passout pass:pw -out p4096.pem");
  const struct {
    const char* File;
    const char* Public;  // the same key as the tool wrote it without a password
    int Refused;         // the error under the lowered bounds
  } files[] = {{"k16", "k16.pub", seWrongDataFormat}, {"p4096.pem", "rsa.pem", seBrokenKey}};
  const keys::TKdfLimits defaults;
  // Puts the default limits back when the test leaves scope, also when a fatal check returns early
  // or an exception passes through. The limits outlive this test, and lowered ones would make
  // later tests refuse valid files.
  struct TRestore {
    ~TRestore() { keys::SetKdfLimits(keys::TKdfLimits()); }
  } restore;
  for (const auto& f : files) {
    SCOPED_TRACE(f.File);
    // On the second turn this confirms that the reset at the end of the first one took effect.
    EXPECT_EQ(keys::KdfLimits().MaxBcryptRounds, defaults.MaxBcryptRounds);
    auto key = Load(f.File, "pw");
    EXPECT_TRUE(key->IsPrivate());
    EXPECT_TRUE(key->Equals(Load(f.Public).get()));
    // Both bounds lie below what the files need: 2 against 16 bcrypt rounds, and 2048 against 4096
    // PBKDF2 iterations. The password is still correct, so the limit is the only reason for
    // refusal.
    keys::SetKdfLimits(keys::TKdfLimits{2, 2048});
    EXPECT_EQ(ScCode([&] { Load(f.File, "pw"); }), f.Refused);
    keys::SetKdfLimits(defaults);
  }
}

TEST_F(KeyFilesPeer, PuttygenFilesImportAndTheMacIsChecked) {
  // puttygen reads the new passphrase from this file instead of prompting, which would stall an
  // unattended run.
  Write("pw.txt", "ppk pass\n");
  Sh("openssl rsa -in rsa.pem -traditional -out rsa_trad.pem && openssl dsa -in dsa.pem -out "
     "dsa_trad.pem");
  for (const char* t : {"ed25519", "ecdsa -b 256", "ecdsa -b 384", "ecdsa -b 521"}) {
    // The first two letters tell ed25519 from the ecdsa entries. For those, t + 9 skips "ecdsa -b
    // " and leaves the size, so "ecdsa -b 384" gives the file name ssh_384, as the table below
    // expects.
    const std::string name = std::string("ssh_") + (t[0] == 'e' && t[1] == 'd' ? "ed25519" : t + 9);
    Sh("rm -f " + name + " && ssh-keygen -q -N '' -t " + t + " -f " + name);
  }
  struct Case {
    const char* source;
    const char* extra;
    const char* pass;
  };
  const Case cases[] = {{"rsa_trad.pem", "", ""},
                        {"rsa_trad.pem", "--new-passphrase pw.txt", "ppk pass"},
                        {"dsa_trad.pem", "", ""},
                        {"dsa_trad.pem", "--new-passphrase pw.txt", "ppk pass"},
                        {"ssh_ed25519", "", ""},
                        {"ssh_ed25519", "--new-passphrase pw.txt", "ppk pass"},
                        {"ssh_256", "", ""},
                        {"ssh_384", "--new-passphrase pw.txt", "ppk pass"},
                        {"ssh_521", "", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " " + c.extra);
    // Version 2 is requested explicitly because the reader refuses version 3 files, as
    // UnsupportedKindsAreNamed checks.
    Sh(std::string("puttygen ") + c.source + " -O private -o k.ppk --ppk-param version=2 -C 'putty comment' " +
       c.extra);
    // Searching backwards from position 0 can match only at the start of the text, so this is a
    // prefix test. It is fatal, since the checks below make sense only for a version 2 file.
    ASSERT_EQ(Text("k.ppk").rfind("PuTTY-User-Key-File-2:", 0), 0u);
    String comment;
    TAsymmetricKey key;
    TBytesStream st(ReadAll(File("k.ppk")));
    key.ImportFrom(st, Utf8ToString(c.pass), comment);
    EXPECT_EQ(comment, u"putty comment");
    EXPECT_TRUE(key.IsPrivate());
    EXPECT_TRUE(key.Equals(Load(c.source).get()));
    // Keys reported as aaEC sign with SHA-256 and the others with SHA-1; the source key must
    // verify with the same choice.
    const TScHashAlgorithm hash = key.Algorithm() == aaEC ? haSHA2_256 : haSHA1;
    TBytes sig = key.Sign(Ascii("x"), hash);
    EXPECT_TRUE(Load(c.source)->VerifySign(Ascii("x"), sig, hash));
    if (*c.pass) {
      // In this format a wrong passphrase shows up as a broken key, unlike the OpenSSH files
      // above, while a missing one gives seInternalError in both.
      EXPECT_EQ(ScCode([&] { Load("k.ppk", "wrong"); }), seBrokenKey);
      EXPECT_EQ(ScCode([&] { Load("k.ppk", ""); }), seInternalError);
    } else {
      // An altered comment breaks the MAC.
      std::string t = Text("k.ppk");
      // Searching for the whole comment finds the right spot, then only its first five letters
      // change case. The length stays the same and the file still parses, so nothing but the MAC
      // can reveal the change.
      t.replace(t.find("putty comment"), 5, "PUTTY");
      EXPECT_EQ(ScCode([&] { KeyFromText(t); }), seBrokenKey);
    }
  }
}

// Well-formed files of kinds the readers do not take say what they are;
// "Key is broken" stays for damaged input.
TEST_F(KeyFilesPeer, UnsupportedKindsAreNamed) {
  Write("pw.txt", "pw\n");
  // Each command must leave its result in k.key. The first row names no PPK version, so it relies
  // on puttygen writing version 3 by default. In the last row chmod 600 is needed because
  // ssh-keygen rejects private key files that others can read, and its -p option rewrites the key
  // in OpenSSH format.
  const struct {
    const char* Make;  // run in the folder, writes k.key
    const char* Pass;
    const char* Message;
  } cases[] = {
      {"openssl rsa -in rsa.pem -traditional -out t.pem && puttygen t.pem -O private -o k.key", "",
       "PuTTY key file version 3 is not supported"},
      {"openssl pkcs8 -topk8 -in rsa.pem -v1 PBE-SHA1-3DES -passout pass:pw -out k.key", "pw",
       "Unsupported key encryption: PBE-SHA1-3DES"},
      {"openssl genpkey -algorithm RSA-PSS -pkeyopt rsa_keygen_bits:1024 -out k.key", "",
       "Unsupported key algorithm: RSA-PSS"},
      {"openssl genpkey -algorithm ED448 -out k.key", "", "Unsupported key algorithm: Ed448"},
      {"openssl genpkey -algorithm X448 -out k.key", "", "Unsupported key algorithm: X448"},
      {"openssl genpkey -algorithm ED448 | openssl pkey -pubout -out k.key", "", "Unsupported key algorithm: Ed448"},
      {"openssl dsa -in dsa1.pem -out t.pem && chmod 600 t.pem && ssh-keygen -q -p -N '' -f t.pem && "
       "cp t.pem k.key",
       "", "Unsupported key algorithm: ssh-dss"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Make);
    // The previous k.key is deleted first, so a command that fails can't leave an older file to be
    // loaded in its place.
    Sh(std::string("rm -f k.key && ") + c.Make);
    // Stays empty if the load succeeds, so an import that is wrongly accepted fails the comparison
    // as well.
    std::string message;
    try {
      Load("k.key", c.Pass);
    } catch (const EScError& e) {
      message = e.what();
    }
    EXPECT_EQ(message, c.Message);
  }
  // A damaged file of a kind that is read is still broken.
  Sh("openssl pkcs8 -topk8 -nocrypt -in rsa.pem -outform DER -out k.der && head -c 200 k.der > cut.der");
  // The outer DER length still announces the complete key, but only 200 bytes follow, so the
  // reader must stop with the damaged-file error.
  EXPECT_EQ(ScCode([&] { Load("cut.der"); }), seBrokenKey);
}

}  // namespace
}  // namespace jvo::test
