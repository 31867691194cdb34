// Differential tests against independent implementations: the openssl
// command line (legacy provider for DES, Blowfish, CAST5 and RC4), Python's
// cryptography, hashlib, hmac and bcrypt modules, and pycryptodome for the
// variable key lengths, MD2 and MD4. Random keys, IVs and lengths.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "crypto/aes.h"
#include "crypto/blowfish.h"
#include "crypto/cast128.h"
#include "crypto/des.h"
#include "crypto/hmac.h"
#include "crypto/md2.h"
#include "crypto/md5.h"
#include "crypto/rc4.h"
#include "crypto/sha256.h"
#include "crypto/sha512.h"
#include "crypto_test_util.h"

namespace jvo::test {
namespace {

const char* kOpensslProviders = " -provider legacy -provider default";

// REQUIRE_PEERS: every test here needs the openssl command and Python with
// the three modules (scripts/apt/crypto.txt).
#define REQUIRE_PEERS()                                                                                \
  JVO_REQUIRE_TOOL("openssl");                                                                         \
  JVO_REQUIRE_PEER(CommandSucceeds("'" + Python() + "' -c 'import cryptography, bcrypt, Cryptodome'"), \
                   "python3 with the cryptography, bcrypt and Cryptodome modules")

// HexOrDash: the hex of b, or "-" for an empty array (a field the peer
// scripts split on blanks cannot be empty).
std::string HexOrDash(const TBytes& b) { return b.empty() ? std::string("-") : Hex(b); }

// PythonLines: runs the script on input and returns its output lines; ok
// tells whether it exited 0.
std::vector<std::string> PythonLines(const char* script, const std::string& input, bool* ok) {
  const TBytes out = RunPython(script, TBytes(input.begin(), input.end()), ok);
  return SplitLines(std::string(out.begin(), out.end()));
}

TBytes OpensslEnc(const std::string& cipher, const TBytes& key, const TBytes& iv, const TBytes& data, bool decrypt) {
  std::string cmd = "openssl enc -" + cipher + (decrypt ? " -d" : "") + " -nopad -K " + Hex(key);
  if (!iv.empty()) cmd += " -iv " + Hex(iv);
  cmd += kOpensslProviders;
  bool ok = false;
  TBytes out = RunTool(cmd, data, &ok);
  EXPECT_TRUE(ok) << cmd;
  return out;
}

struct EncCase {
  const char* Openssl;
  const TSymmetricAlgorithmClass* Cls;
  TCipherMode Mode;
  size_t KeyLen, IvLen, Block;
};

TEST(CryptoPeers, CiphersAgainstOpensslEnc) {
  REQUIRE_PEERS();
  const EncCase cases[] = {
      {"aes-128-ecb", TCipher_Rijndael::ClassInfo(), cmECB, 16, 0, 16},
      {"aes-192-ecb", TCipher_Rijndael::ClassInfo(), cmECB, 24, 0, 16},
      {"aes-256-ecb", TCipher_Rijndael::ClassInfo(), cmECB, 32, 0, 16},
      {"aes-128-cbc", TCipher_Rijndael::ClassInfo(), cmCBC, 16, 16, 16},
      {"aes-256-cbc", TCipher_Rijndael::ClassInfo(), cmCBC, 32, 16, 16},
      {"aes-128-ctr", TCipher_Rijndael::ClassInfo(), cmCTR, 16, 16, 1},
      {"aes-256-ctr", TCipher_Rijndael::ClassInfo(), cmCTR, 32, 16, 1},
      {"des-ecb", TCipher_1DES::ClassInfo(), cmECB, 8, 0, 8},
      {"des-cbc", TCipher_1DES::ClassInfo(), cmCBC, 8, 8, 8},
      {"des-ede3-ecb", TCipher_3DES::ClassInfo(), cmECB, 24, 0, 8},
      {"des-ede-ecb", TCipher_3DES::ClassInfo(), cmECB, 16, 0, 8},
      {"des-ede3-cbc", TCipher_3DES::ClassInfo(), cmCBC, 24, 8, 8},
      {"bf-ecb", TCipher_Blowfish::ClassInfo(), cmECB, 16, 0, 8},
      {"bf-cbc", TCipher_Blowfish::ClassInfo(), cmCBC, 16, 8, 8},
      {"cast5-ecb", TCipher_Cast128::ClassInfo(), cmECB, 16, 0, 8},
      {"cast5-cbc", TCipher_Cast128::ClassInfo(), cmCBC, 16, 8, 8},
      {"rc4", TCipher_RC4::ClassInfo(), cmECB, 16, 0, 1},
  };
  Rng rng(101);
  for (const auto& k : cases) {
    for (int round = 0; round < 4; ++round) {
      TBytes key = rng.Bytes(k.KeyLen), iv = rng.Bytes(k.IvLen);
      size_t len = round == 0 ? 0 : rng.Below(3000);
      len -= len % k.Block;
      TBytes data = rng.Bytes(len);
      SCOPED_TRACE(std::string(k.Openssl) + " len " + std::to_string(len));
      TBytes theirs = OpensslEnc(k.Openssl, key, iv, data, false);
      auto c = MakeCipher(k.Cls, k.Mode, key, iv);
      EXPECT_EQ(Hex(Encrypt(*c, data)), Hex(theirs));
      // Decrypt theirs in whole-block pieces of 64 bytes (chain carried).
      auto d = MakeCipher(k.Cls, k.Mode, key, iv);
      TBytes back = theirs;
      for (size_t off = 0; off < back.size(); off += 64)
        d->DecodeBuffer(back.data() + off, back.data() + off, static_cast<int32_t>(std::min<size_t>(64, back.size() - off)));
      EXPECT_EQ(Hex(back), Hex(data));
    }
  }
}

// Variable key lengths (Blowfish 4..56, CAST-128 5..16, RC4 5..256 bytes)
// against pycryptodome, whose ciphers take every legal length.
TEST(CryptoPeers, VariableKeyLengthsAgainstPycryptodome) {
  REQUIRE_PEERS();
  const char* script = R"PY(
import sys
from Cryptodome.Cipher import Blowfish, CAST, ARC4
for line in sys.stdin:
    name, key, data = line.split()
    key, data = bytes.fromhex(key), bytes.fromhex(data)
    if name == 'bf': c = Blowfish.new(key, Blowfish.MODE_ECB)
    elif name == 'cast': c = CAST.new(key, CAST.MODE_ECB)
    else: c = ARC4.new(key)
    print(c.encrypt(data).hex())
)PY";
  Rng rng(102);
  std::string input;
  struct Run {
    const TSymmetricAlgorithmClass* Cls;
    TBytes Key, Data;
  };
  std::vector<Run> runs;
  for (size_t len = 4; len <= 56; ++len) runs.push_back({TCipher_Blowfish::ClassInfo(), rng.Bytes(len), rng.Bytes(8 * (1 + rng.Below(20)))});
  for (size_t len = 5; len <= 16; ++len) runs.push_back({TCipher_Cast128::ClassInfo(), rng.Bytes(len), rng.Bytes(8 * (1 + rng.Below(20)))});
  for (size_t len : {5, 6, 13, 16, 32, 100, 255, 256}) runs.push_back({TCipher_RC4::ClassInfo(), rng.Bytes(len), rng.Bytes(1 + rng.Below(500))});
  for (const auto& r : runs) {
    const char* name = r.Cls == TCipher_Blowfish::ClassInfo() ? "bf" : r.Cls == TCipher_Cast128::ClassInfo() ? "cast" : "rc4";
    input += std::string(name) + " " + Hex(r.Key) + " " + Hex(r.Data) + "\n";
  }
  bool ok = false;
  const std::vector<std::string> lines = PythonLines(script, input, &ok);
  ASSERT_TRUE(ok);
  ASSERT_GE(lines.size(), std::size(runs));
  for (size_t i = 0; i < std::size(runs); ++i) {
    const auto& r = runs[i];
    SCOPED_TRACE(StringToUtf8(r.Cls->ClassName()) + " key " + std::to_string(r.Key.size()));
    auto c = MakeCipher(r.Cls, cmECB, r.Key, TBytes());
    EXPECT_EQ(Hex(Encrypt(*c, r.Data)), lines[i]);
  }
}

// AES-GCM against Python's cryptography: 12-byte and other IV lengths,
// AAD, odd lengths; a flipped tag bit is refused by both.
TEST(CryptoPeers, AesGcmAgainstPythonCryptography) {
  REQUIRE_PEERS();
  const char* script = R"PY(
import sys
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
for line in sys.stdin:
    key, iv, aad, pt = [bytes.fromhex(x) if x != '-' else b'' for x in line.split()]
    e = Cipher(algorithms.AES(key), modes.GCM(iv)).encryptor()
    e.authenticate_additional_data(aad)
    ct = e.update(pt) + e.finalize()
    print((ct.hex() or '-') + ' ' + e.tag.hex())
)PY";
  Rng rng(103);
  struct Run {
    TBytes Key, Iv, Aad, Pt;
  };
  std::vector<Run> runs;
  for (int i = 0; i < 60; ++i) {
    size_t ivLen = i % 3 == 0 ? 12 : 8 + rng.Below(9);
    size_t ptLen = i < 5 ? i : rng.Below(2500);
    runs.push_back({rng.Bytes(16 + 8 * rng.Below(3)), rng.Bytes(ivLen), rng.Bytes(i % 4 == 0 ? 0 : rng.Below(70)),
                    rng.Bytes(ptLen)});
  }
  std::string input;
  for (const auto& r : runs) input += Hex(r.Key) + " " + Hex(r.Iv) + " " + HexOrDash(r.Aad) + " " + HexOrDash(r.Pt) + "\n";
  bool ok = false;
  const std::vector<std::string> lines = PythonLines(script, input, &ok);
  ASSERT_TRUE(ok);
  ASSERT_GE(lines.size(), std::size(runs));
  for (size_t i = 0; i < std::size(runs); ++i) {
    const auto& r = runs[i];
    const std::string& line = lines[i];
    std::string ct = line.substr(0, line.find(' ')), tag = line.substr(line.find(' ') + 1);
    if (ct == "-") ct.clear();
    SCOPED_TRACE("iv " + std::to_string(r.Iv.size()) + " pt " + std::to_string(r.Pt.size()));
    auto c = MakeCipher(TCipher_Rijndael::ClassInfo(), cmGCM, r.Key, r.Iv);
    c->SetAAD(r.Aad);
    TBytes buf = r.Pt;
    c->EncodeBuffer(buf.data(), buf.data(), static_cast<int32_t>(buf.size()));
    EXPECT_EQ(Hex(buf), ct);
    EXPECT_EQ(Hex(c->GetTag()), tag);
    TBytes t = FromHex(tag);
    c->SetIVValue(r.Iv);
    c->SetReceivedTag(t, 0, 16);
    c->DecodeBuffer(buf.data(), buf.data(), static_cast<int32_t>(buf.size()));
    EXPECT_EQ(Hex(buf), Hex(r.Pt));
    t[rng.Below(16)] ^= static_cast<uint8_t>(1 << rng.Below(8));
    c->SetIVValue(r.Iv);
    c->SetReceivedTag(t, 0, 16);
    TBytes forged = FromHex(ct);
    EXPECT_THROW(c->DecodeBuffer(forged.data(), forged.data(), static_cast<int32_t>(forged.size())), Exception);
  }
}

// bcrypt_pbkdf built the way the key-file code builds it (BlowfishLE in
// ECB, InitEx with salt, 64 x {InitEx(salt), InitEx(key)}, the constant
// text encrypted 64 times) against python3-bcrypt's kdf.
TBytes BcryptHash(const TBytes& sha2pass, const TBytes& sha2salt) {
  TCipher_BlowfishLE c;
  c.SetMode(cmECB);
  c.InitEx(sha2pass, sha2salt);
  for (int i = 0; i < 64; ++i) {
    c.InitEx(sha2salt);
    c.InitEx(sha2pass);
  }
  // The text is defined as big-endian words; the LE cipher reads each word
  // with its bytes reversed, and its output is little-endian as bcrypt's.
  TBytes text = Ascii("OxychromaticBlowfishSwatDynamite");
  for (size_t i = 0; i < text.size(); i += 4) std::reverse(text.begin() + i, text.begin() + i + 4);
  for (int i = 0; i < 64; ++i) c.EncodeBuffer(text.data(), text.data(), 32);
  return text;
}

TBytes BcryptPbkdf(const TBytes& pass, const TBytes& salt, size_t keyLen, int rounds) {
  THash_SHA2_512 sha;
  TBytes sha2pass = sha.ComputeHash(pass), key(keyLen);
  size_t stride = (keyLen + 31) / 32;
  for (uint32_t count = 1; (count - 1) * 1 < stride; ++count) {
    TBytes countSalt = salt;
    for (int s = 24; s >= 0; s -= 8) countSalt.push_back(static_cast<uint8_t>(count >> s));
    TBytes tmp = BcryptHash(sha2pass, sha.ComputeHash(countSalt)), out = tmp;
    for (int r = 1; r < rounds; ++r) {
      tmp = BcryptHash(sha2pass, sha.ComputeHash(tmp));
      for (size_t j = 0; j < 32; ++j) out[j] ^= tmp[j];
    }
    for (size_t i = 0; i < 32; ++i) {
      size_t dest = i * stride + (count - 1);
      if (dest >= keyLen) break;
      key[dest] = out[i];
    }
  }
  return key;
}

TEST(CryptoPeers, BcryptExpansionAgainstPythonBcrypt) {
  REQUIRE_PEERS();
  const char* script = R"PY(
import sys, bcrypt
for line in sys.stdin:
    p, s, n, r = line.split()
    print(bcrypt.kdf(bytes.fromhex(p), bytes.fromhex(s), int(n), int(r), ignore_few_rounds=True).hex())
)PY";
  struct Run {
    TBytes Pass, Salt;
    size_t Len;
    int Rounds;
  } runs[] = {{Ascii("password"), Ascii("salt"), 32, 4},
              {Ascii("correct horse"), TBytes(16, 0x5a), 48, 2},
              {TBytes(1, 'x'), TBytes(7, 1), 16, 1}};
  std::string input;
  for (const auto& r : runs)
    input += Hex(r.Pass) + " " + Hex(r.Salt) + " " + std::to_string(r.Len) + " " + std::to_string(r.Rounds) + "\n";
  bool ok = false;
  const std::vector<std::string> lines = PythonLines(script, input, &ok);
  ASSERT_TRUE(ok);
  ASSERT_GE(lines.size(), std::size(runs));
  for (size_t i = 0; i < std::size(runs); ++i) {
    const auto& r = runs[i];
    EXPECT_EQ(Hex(BcryptPbkdf(r.Pass, r.Salt, r.Len, r.Rounds)), lines[i]);
  }
}

struct DigestPeer {
  const THashAlgorithmClass* Cls;
  const char* Python;  // constructor expression taking data
  const char* Hmac;    // hmac digestmod (hashlib name or pycryptodome module)
};

const DigestPeer kDigests[] = {
    {THash_MD2::ClassInfo(), "MD2.new(d).digest()", "MD2"},
    {THash_MD4::ClassInfo(), "MD4.new(d).digest()", "MD4"},
    {THash_MD5::ClassInfo(), "hashlib.md5(d).digest()", "'md5'"},
    {THash_SHA1::ClassInfo(), "hashlib.sha1(d).digest()", "'sha1'"},
    {THash_SHA2_224::ClassInfo(), "hashlib.sha224(d).digest()", "'sha224'"},
    {THash_SHA2_256::ClassInfo(), "hashlib.sha256(d).digest()", "'sha256'"},
    {THash_SHA2_384::ClassInfo(), "hashlib.sha384(d).digest()", "'sha384'"},
    {THash_SHA2_512::ClassInfo(), "hashlib.sha512(d).digest()", "'sha512'"},
};

// Digests and HMACs of random messages (fed in 1/63/64/65-byte pieces)
// against hashlib / hmac (pycryptodome for MD2 and MD4), HMAC keys of the
// block size, one more, and 131 bytes.
TEST(CryptoPeers, DigestsAndHmacsAgainstPython) {
  REQUIRE_PEERS();
  const char* script = R"PY(
import sys, hashlib, hmac
from Cryptodome.Hash import MD2, MD4, HMAC
for line in sys.stdin:
    expr, mod, key, d = line.split()
    d = bytes.fromhex(d) if d != '-' else b''
    key = bytes.fromhex(key) if key != '-' else b''
    h = eval(expr)
    if mod in ('MD2', 'MD4'):
        m = HMAC.new(key, d, digestmod=eval(mod)).digest()
    else:
        m = hmac.new(key, d, eval(mod)).digest()
    print(h.hex() + ' ' + m.hex())
)PY";
  Rng rng(104);
  struct Run {
    const DigestPeer* Peer;
    TBytes Key, Data;
  };
  std::vector<Run> runs;
  for (const auto& p : kDigests) {
    THMAC probe(p.Cls->Create(), TBytes());
    size_t block = probe.BlockSize();
    for (size_t keyLen : {block, block + 1, size_t(131), size_t(0), size_t(rng.Below(200))})
      runs.push_back({&p, rng.Bytes(keyLen), rng.Bytes(rng.Below(3000))});
    runs.push_back({&p, rng.Bytes(20), rng.Bytes(0)});
  }
  std::string input;
  for (const auto& r : runs) input += std::string(r.Peer->Python) + " " + r.Peer->Hmac + " " + HexOrDash(r.Key) + " " + HexOrDash(r.Data) + "\n";
  bool ok = false;
  const std::vector<std::string> lines = PythonLines(script, input, &ok);
  ASSERT_TRUE(ok);
  ASSERT_GE(lines.size(), std::size(runs));
  for (size_t i = 0; i < std::size(runs); ++i) {
    const auto& r = runs[i];
    const std::string& line = lines[i];
    std::string digest = line.substr(0, line.find(' ')), mac = line.substr(line.find(' ') + 1);
    SCOPED_TRACE(StringToUtf8(r.Peer->Cls->ClassName()) + " key " + std::to_string(r.Key.size()) + " data " +
                 std::to_string(r.Data.size()));
    auto h = r.Peer->Cls->Create();
    EXPECT_EQ(Hex(h->ComputeHash(r.Data)), digest);
    for (size_t piece : {1, 63, 64, 65}) {
      size_t off = 0;
      for (; off + piece < r.Data.size(); off += piece) h->TransformBlock(r.Data, static_cast<int32_t>(off), static_cast<int32_t>(piece));
      h->TransformFinalBlock(r.Data, static_cast<int32_t>(off), static_cast<int32_t>(r.Data.size() - off));
      EXPECT_EQ(Hex(h->Hash()), digest) << "piece " << piece;
      h->Initialize();
    }
    THMAC m(r.Peer->Cls->Create(), r.Key);
    EXPECT_EQ(Hex(m.ComputeHash(r.Data)), mac);
  }
}

// SHA-384 and SHA-512 of every length 0..2200 against hashlib, on every
// dispatch level (portable, BMI2, AVX2, AVX-512): the padded end in one
// block or two after any number of block pairs, one-shot (the whole-message
// path of the vector code) and fed in three pieces, cut at random and next
// to a block boundary.
TEST(CryptoPeers, Sha512FamilyEveryLengthAgainstHashlib) {
  REQUIRE_PEERS();
  const char* script = R"PY(
import sys, hashlib
m = bytes.fromhex(sys.stdin.read().strip())
for n in range(len(m) + 1):
    print(hashlib.sha384(m[:n]).hexdigest() + ' ' + hashlib.sha512(m[:n]).hexdigest())
)PY";
  const size_t kMax = 2200;
  Rng rng(384512);
  const TBytes msg = rng.Bytes(kMax);
  bool ok = false;
  const std::vector<std::string> lines = PythonLines(script, Hex(msg) + "\n", &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(lines.size(), kMax + 1);
  for (const TCpuTier tier : {TCpuTier::Portable, TCpuTier::Narrow, TCpuTier::Avx2, TCpuTier::Wide}) {
    SCOPED_TRACE(CpuTierName(tier));
    CpuPath path(tier);
    THash_SHA2_384 sha384;
    THash_SHA2_512 sha512;
    int failures = 0;
    for (size_t n = 0; n <= kMax; ++n) {
      const std::string& line = lines[n];
      const std::string want[2] = {line.substr(0, line.find(' ')), line.substr(line.find(' ') + 1)};
      THashAlgorithm* hashes[2] = {&sha384, &sha512};
      const int32_t len = static_cast<int32_t>(n);
      // Cuts: two at random, and one beside the last block boundary.
      const int32_t boundary = std::max<int32_t>(0, std::min<int32_t>(len, len / 128 * 128 - 1 + rng.Below(3)));
      int32_t cut1 = static_cast<int32_t>(rng.Below(len + 1)), cut2 = static_cast<int32_t>(rng.Below(len + 1));
      if (cut1 > cut2) std::swap(cut1, cut2);
      for (int k = 0; k < 2; ++k) {
        THashAlgorithm& h = *hashes[k];
        const std::string oneShot = Hex(h.ComputeHash(msg.data(), 0, len));
        const std::string kept = Hex(h.Hash());  // the copy Hash() keeps of it
        h.TransformBlock(msg.data(), cut1);
        h.TransformBlock(msg.data() + cut1, cut2 - cut1);
        h.TransformFinalBlock(msg, cut2, len - cut2);
        const std::string pieces = Hex(h.Hash());
        h.Initialize();
        h.TransformBlock(msg.data(), boundary);
        h.TransformFinalBlock(msg, boundary, len - boundary);
        const std::string atBoundary = Hex(h.Hash());
        h.Initialize();
        if ((oneShot != want[k] || kept != want[k] || pieces != want[k] || atBoundary != want[k]) && ++failures <= 5)
          ADD_FAILURE() << (k == 0 ? "SHA-384" : "SHA-512") << " length " << n << " cuts " << cut1 << "/" << cut2
                        << "/" << boundary << ": one-shot " << oneShot << " (kept " << kept << "), pieces " << pieces
                        << ", at the boundary " << atBoundary << ", hashlib " << want[k];
      }
    }
    EXPECT_EQ(failures, 0);
  }
}

TEST(CryptoPeers, OneMillionAAgainstOpensslDgst) {
  REQUIRE_PEERS();
  TBytes million(1000000, 'a');
  struct Run {
    const char* Name;
    const THashAlgorithmClass* Cls;
  } runs[] = {{"md5", THash_MD5::ClassInfo()},      {"sha1", THash_SHA1::ClassInfo()},
              {"sha224", THash_SHA2_224::ClassInfo()}, {"sha256", THash_SHA2_256::ClassInfo()},
              {"sha384", THash_SHA2_384::ClassInfo()}, {"sha512", THash_SHA2_512::ClassInfo()}};
  for (const auto& r : runs) {
    bool ok = false;
    TBytes out = RunTool(std::string("openssl dgst -") + r.Name + " -binary", million, &ok);
    ASSERT_TRUE(ok) << r.Name;
    EXPECT_EQ(Hex(r.Cls->Create()->ComputeHash(million)), Hex(out)) << r.Name;
  }
}

// Messages of 4 GiB and more: the byte counters are 64 bits wide. The
// expected digests are Python's hashlib (OpenSSL) over the same message,
// computed once with the script below: running it on every test run doubled
// the test's time for an answer that never changes.
//
//   import hashlib
//   buf = bytes((i * 7) % 251 for i in range(1 << 20))
//   hs = [hashlib.md5(), hashlib.sha256(), hashlib.sha512()]
//   for _ in range(4097):
//       for h in hs: h.update(buf)
//   for h in hs:
//       h.update(buf[:13])
//       print(h.hexdigest())
TEST(CryptoPeers, DigestsBeyondFourGiB) {
  const size_t chunk = 1 << 20, chunks = 4097, tail = 13;  // 4 GiB + 1 MiB + 13 bytes
  TBytes buf(chunk);
  for (size_t i = 0; i < chunk; ++i) buf[i] = static_cast<uint8_t>((i * 7) % 251);
  THash_MD5 md5;
  THash_SHA2_256 sha256;
  THash_SHA2_512 sha512;
  THashAlgorithm* hs[] = {&md5, &sha256, &sha512};
  for (THashAlgorithm* h : hs) {
    for (size_t i = 0; i < chunks; ++i) h->TransformBlock(buf.data(), static_cast<int32_t>(chunk));
    h->TransformFinalBlock(buf.data(), static_cast<int32_t>(tail));
  }
  EXPECT_EQ(Hex(md5.Hash()), "8e02fdf8626508fcde6f438b68fea0f6");
  EXPECT_EQ(Hex(sha256.Hash()), "4e4e34d0e13f724ecba54a56f15b3781fd6a0f5c3549af04e2577b103558465b");
  EXPECT_EQ(Hex(sha512.Hash()),
            "71e757931d84014878cc4a57b64ba35f7c9d1f64c4ebcdc4e3301af01f98d2a6"
            "f5196f75c41e10c46ec9fb1c4a85fb76b24a763d04041efc56f0224c3ac42b01");
}

}  // namespace
}  // namespace jvo::test
