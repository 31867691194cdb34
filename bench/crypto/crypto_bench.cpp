// Speed of the record-path primitives beside OpenSSL's libcrypto (EVP):
// AES-128/192/256-CBC encrypt and decrypt, AES-128/256-GCM encrypt and
// decrypt (a fresh IV and tag per buffer, as a TLS record), SHA-1, SHA-256,
// SHA-384, SHA-512, MD5 and HMAC-SHA256, on 16 KiB buffers and, where a TLS
// record or the handshake hashing makes many small calls, on 64-byte and
// 1 KiB messages (there the fixed cost of a call is what is measured).
//
// How it measures: each side does only the operation in its loop, on a
// cipher, digest or MAC object set up once. OpenSSL's side uses one EVP
// context per benchmark, made before the loop: a cipher context keyed
// once; a digest fetched once (EVP_MD_fetch) and its context re-initialised
// with it per message (EVP_DigestInit_ex, Update, Final_ex); an HMAC fetched
// and keyed once and re-initialised per message without the key. CPU time
// is compared (the machine may be shared); every benchmark runs 5 times in
// a random interleaved order (unless --benchmark_repetitions or
// --benchmark_enable_random_interleaving is given). After the table, each
// operation measured both ways is printed with OpenSSL's median time, ours
// and their ratio (OpenSSL's time divided by ours, above 1 means faster than
// OpenSSL). The small-message cases are listed again with their floor. --cpu=narrow (or portable)
// limits our side to the 128-bit instruction-set paths (or to none), to
// measure those.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench_ratio.h"

#include "crypto/aes.h"
#include "crypto/cpu_features.h"
#include "crypto/hmac.h"
#include "crypto/md5.h"
#include "crypto/sha256.h"
#include "crypto/sha512.h"

namespace {

using jvo::TBytes;

TBytes Filled(size_t n, uint8_t seed) {
  TBytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 31);
  return b;
}

// --- AES-CBC ---------------------------------------------------------------

void OursAesCbc(benchmark::State& state, int keyLen, bool encrypt, size_t size) {
  jvo::TCipher_Rijndael c;
  c.SetMode(jvo::cmCBC);
  c.SetKey(Filled(keyLen, 1));
  c.SetIVValue(Filled(16, 2));
  TBytes buf = Filled(size, 3);
  for (auto _ : state) {
    if (encrypt)
      c.EncodeBuffer(buf.data(), buf.data(), static_cast<int32_t>(size));
    else
      c.DecodeBuffer(buf.data(), buf.data(), static_cast<int32_t>(size));
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

void OpensslAesCbc(benchmark::State& state, int keyLen, bool encrypt, size_t size) {
  const EVP_CIPHER* cipher = keyLen == 16   ? EVP_aes_128_cbc()
                             : keyLen == 24 ? EVP_aes_192_cbc()
                                            : EVP_aes_256_cbc();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  TBytes key = Filled(keyLen, 1), iv = Filled(16, 2), buf = Filled(size, 3);
  EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv.data(), encrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  int outl = 0;
  for (auto _ : state) {
    EVP_CipherUpdate(ctx, buf.data(), &outl, buf.data(), static_cast<int>(size));
    benchmark::DoNotOptimize(buf.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

// --- AES-GCM ---------------------------------------------------------------

// Encryption runs in place. Decryption is timed on a buffer that was
// encrypted once, with the tag it got, so every iteration passes the tag
// check; both sides copy that ciphertext into the buffer and decrypt it in
// place.
void OursAesGcm(benchmark::State& state, int keyLen, bool encrypt, size_t size) {
  jvo::TCipher_Rijndael c;
  c.SetMode(jvo::cmGCM);
  c.SetKey(Filled(keyLen, 1));
  c.SetAAD(Filled(13, 9));
  TBytes iv = Filled(12, 2), plain = Filled(size, 3), buf = plain;
  c.SetIVValue(iv);
  c.EncodeBuffer(buf.data(), buf.data(), static_cast<int32_t>(size));
  const TBytes cipherText = buf, tag = c.GetTag();
  for (auto _ : state) {
    c.SetIVValue(iv);
    if (encrypt) {
      c.EncodeBuffer(buf.data(), buf.data(), static_cast<int32_t>(size));
      benchmark::DoNotOptimize(c.GetTag());
    } else {
      c.SetReceivedTag(tag, 0, 16);
      std::memcpy(buf.data(), cipherText.data(), size);
      c.DecodeBuffer(buf.data(), buf.data(), static_cast<int32_t>(size));
      benchmark::DoNotOptimize(buf.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

void OpensslAesGcm(benchmark::State& state, int keyLen, bool encrypt, size_t size) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const EVP_CIPHER* cipher = keyLen == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm();
  TBytes key = Filled(keyLen, 1), iv = Filled(12, 2), aad = Filled(13, 9), plain = Filled(size, 3), buf = plain;
  uint8_t tag[16];
  int outl = 0;
  EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), iv.data());
  EVP_EncryptUpdate(ctx, nullptr, &outl, aad.data(), static_cast<int>(aad.size()));
  EVP_EncryptUpdate(ctx, buf.data(), &outl, plain.data(), static_cast<int>(size));
  EVP_EncryptFinal_ex(ctx, buf.data() + outl, &outl);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
  const TBytes cipherText = buf;
  if (!encrypt) EVP_DecryptInit_ex(ctx, cipher, nullptr, key.data(), nullptr);
  for (auto _ : state) {
    if (encrypt) {
      EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv.data());
      EVP_EncryptUpdate(ctx, nullptr, &outl, aad.data(), static_cast<int>(aad.size()));
      EVP_EncryptUpdate(ctx, buf.data(), &outl, buf.data(), static_cast<int>(size));
      EVP_EncryptFinal_ex(ctx, buf.data() + outl, &outl);
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
      benchmark::DoNotOptimize(tag);
    } else {
      EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, iv.data());
      EVP_DecryptUpdate(ctx, nullptr, &outl, aad.data(), static_cast<int>(aad.size()));
      std::memcpy(buf.data(), cipherText.data(), size);
      EVP_DecryptUpdate(ctx, buf.data(), &outl, buf.data(), static_cast<int>(size));
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag);
      if (EVP_DecryptFinal_ex(ctx, buf.data() + outl, &outl) != 1) state.SkipWithError("tag check failed");
      benchmark::DoNotOptimize(buf.data());
    }
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

// --- Digests and HMAC --------------------------------------------------------

template <class H>
void OursDigest(benchmark::State& state, size_t size) {
  H h;
  TBytes buf = Filled(size, 4);
  for (auto _ : state) benchmark::DoNotOptimize(h.ComputeHash(buf));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

// OpenSSL's side fetches the digest once and sets up one context, which it
// re-initialises per message with that digest (EVP_DigestInit_ex on the same
// context and EVP_MD). The one-shot EVP_Digest would make and free a
// context per message, and with the legacy EVP_sha512() handle OpenSSL 3
// would also look the algorithm up in its provider on every call.
void OpensslDigest(benchmark::State& state, const char* name, size_t size) {
  TBytes buf = Filled(size, 4);
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (md == nullptr || ctx == nullptr || EVP_DigestInit_ex(ctx, md, nullptr) != 1)
    state.SkipWithError("EVP_MD_fetch or EVP_DigestInit_ex failed");
  uint8_t out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  for (auto _ : state) {
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, buf.data(), size);
    EVP_DigestFinal_ex(ctx, out, &len);
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

void OursHmacSha256(benchmark::State& state, size_t size) {
  jvo::THMAC h(std::make_unique<jvo::THash_SHA2_256>(), Filled(32, 5));
  TBytes buf = Filled(size, 4);
  for (auto _ : state) benchmark::DoNotOptimize(h.ComputeHash(buf));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

// OpenSSL's side keys one MAC context once and re-initialises it per
// message without a key, which keeps the hashed key pads (as `openssl speed
// -hmac` does); the one-shot HMAC() call would rebuild them every time.
void OpensslHmacSha256(benchmark::State& state, size_t size) {
  TBytes key = Filled(32, 5), buf = Filled(size, 4);
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  if (EVP_MAC_init(ctx, key.data(), key.size(), params) != 1) state.SkipWithError("EVP_MAC_init failed");
  uint8_t out[32];
  size_t len = 0;
  for (auto _ : state) {
    EVP_MAC_init(ctx, nullptr, 0, nullptr);  // same key: the pads are kept
    EVP_MAC_update(ctx, buf.data(), size);
    EVP_MAC_final(ctx, out, &len, sizeof out);
    benchmark::DoNotOptimize(out);
  }
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

// Pairs are registered as "Ours/<name>/<bytes>" and "OpenSsl/<name>/<bytes>".
template <class F, class... A>
void Pair(const std::string& what, size_t size, F ours, F theirs, A... args) {
  const std::string name = what + "/" + std::to_string(size);
  benchmark::RegisterBenchmark(("Ours/" + name).c_str(), ours, args..., size);
  benchmark::RegisterBenchmark(("OpenSsl/" + name).c_str(), theirs, args..., size);
}

constexpr size_t kLarge = 16 * 1024;

void RegisterAll() {
  struct Cipher {
    const char* Name;
    int Key;
    bool Encrypt;
    bool Small;  // also at 64 bytes
  };
  const Cipher cbcs[] = {{"AES-128-CBC-encrypt", 16, true, true},
                         {"AES-128-CBC-decrypt", 16, false, true},
                         {"AES-192-CBC-decrypt", 24, false, false},
                         {"AES-256-CBC-encrypt", 32, true, false},
                         {"AES-256-CBC-decrypt", 32, false, false}};
  for (const auto& c : cbcs) {
    Pair(c.Name, kLarge, OursAesCbc, OpensslAesCbc, c.Key, c.Encrypt);
    if (c.Small) Pair(c.Name, 64, OursAesCbc, OpensslAesCbc, c.Key, c.Encrypt);
  }
  const Cipher gcms[] = {{"AES-128-GCM-encrypt", 16, true, false},
                         {"AES-128-GCM-decrypt", 16, false, false},
                         {"AES-256-GCM-encrypt", 32, true, false},
                         {"AES-256-GCM-decrypt", 32, false, false}};
  for (const auto& g : gcms) Pair(g.Name, kLarge, OursAesGcm, OpensslAesGcm, g.Key, g.Encrypt);
  struct Digest {
    const char* Name;
    void (*Ours)(benchmark::State&, size_t);
    const char* Theirs;  // OpenSSL's name of the digest
    bool Small;  // also at 64 bytes and 1 KiB
  };
  const Digest digests[] = {{"SHA-1", OursDigest<jvo::THash_SHA1>, "SHA1", false},
                            {"SHA-256", OursDigest<jvo::THash_SHA2_256>, "SHA256", true},
                            {"SHA-384", OursDigest<jvo::THash_SHA2_384>, "SHA384", true},
                            {"SHA-512", OursDigest<jvo::THash_SHA2_512>, "SHA512", true},
                            {"MD5", OursDigest<jvo::THash_MD5>, "MD5", false}};
  for (const auto& d : digests)
    for (size_t size : {kLarge, size_t(64), size_t(1024)}) {
      if (size != kLarge && !d.Small) continue;
      const std::string name = std::string(d.Name) + "/" + std::to_string(size);
      benchmark::RegisterBenchmark(("Ours/" + name).c_str(), d.Ours, size);
      benchmark::RegisterBenchmark(("OpenSsl/" + name).c_str(), OpensslDigest, d.Theirs, size);
    }
  for (size_t size : {kLarge, size_t(64), size_t(1024)})
    Pair("HMAC-SHA256", size, OursHmacSha256, OpensslHmacSha256);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--cpu=", 0) != 0) continue;
    if (a == "--cpu=narrow")
      jvo::SetCpuFeatureMask(jvo::kCpuAllFeatures & ~jvo::kCpuWideFeatures);
    else if (a == "--cpu=portable")
      jvo::SetCpuFeatureMask(0);
    else if (a != "--cpu=wide") {
      std::fprintf(stderr, "unknown %s (wide, narrow or portable)\n", argv[i]);
      return 2;
    }
    for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
    --argc;
    --i;
  }
  RegisterAll();
  std::vector<char*> args = jvo::bench::AlternatingRepetitions(argc, argv);
  int count = static_cast<int>(args.size()) - 1;
  benchmark::Initialize(&count, args.data());
  jvo::bench::TOpenSslRatioReporter reporter(true);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios("speed relative to OpenSSL (OpenSSL time / our time):", 26);
  const std::map<std::string, double> floors = {
      {"AES-128-CBC-decrypt/64", 1.0}, {"HMAC-SHA256/64", 1.0}, {"SHA-384/1024", 1.0}, {"SHA-512/1024", 1.0}};
  std::printf("\nsmall messages (targets):\n");
  for (const auto& [what, floor] : floors) reporter.PrintLine(what, 26, floor);
  benchmark::Shutdown();
  return 0;
}
