// Speed of the record-path primitives beside OpenSSL's libcrypto on 16 KiB
// buffers: AES-128/192/256-CBC encrypt and decrypt, AES-128/256-GCM encrypt
// and decrypt (a fresh IV and tag per buffer, as a TLS record), SHA-1,
// SHA-256, SHA-384, SHA-512, MD5 and HMAC-SHA256. After the run a table
// prints each ratio ours/OpenSSL (throughput; above 1 means faster than
// OpenSSL). Rates are per CPU second (Google Benchmark's default), so a
// shared machine's load does not count. With --benchmark_repetitions=N the
// table uses the median of the N runs. --cpu=narrow (or portable) limits our
// side to the 128-bit instruction-set paths (or to none), to measure those.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/params.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "crypto/aes.h"
#include "crypto/cpu_features.h"
#include "crypto/hmac.h"
#include "crypto/md5.h"
#include "crypto/sha256.h"
#include "crypto/sha512.h"

namespace {

using jvo::TBytes;
constexpr size_t kSize = 16 * 1024;

TBytes Filled(size_t n, uint8_t seed) {
  TBytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 31);
  return b;
}

// --- AES-CBC ---------------------------------------------------------------

void OursAesCbc(benchmark::State& state, int keyLen, bool encrypt) {
  jvo::TCipher_Rijndael c;
  c.SetMode(jvo::cmCBC);
  c.SetKey(Filled(keyLen, 1));
  c.SetIVValue(Filled(16, 2));
  TBytes buf = Filled(kSize, 3);
  for (auto _ : state) {
    if (encrypt)
      c.EncodeBuffer(buf.data(), buf.data(), kSize);
    else
      c.DecodeBuffer(buf.data(), buf.data(), kSize);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
}

void OpensslAesCbc(benchmark::State& state, int keyLen, bool encrypt) {
  const EVP_CIPHER* cipher = keyLen == 16   ? EVP_aes_128_cbc()
                             : keyLen == 24 ? EVP_aes_192_cbc()
                                            : EVP_aes_256_cbc();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  TBytes key = Filled(keyLen, 1), iv = Filled(16, 2), buf = Filled(kSize, 3);
  EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv.data(), encrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  int outl = 0;
  for (auto _ : state) {
    EVP_CipherUpdate(ctx, buf.data(), &outl, buf.data(), kSize);
    benchmark::DoNotOptimize(buf.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
}

// --- AES-GCM ---------------------------------------------------------------

// Encryption runs in place. Decryption is timed on a buffer that was
// encrypted once, with the tag it got, so every iteration passes the tag
// check; both sides copy that ciphertext into the buffer and decrypt it in
// place.
void OursAesGcm(benchmark::State& state, int keyLen, bool encrypt) {
  jvo::TCipher_Rijndael c;
  c.SetMode(jvo::cmGCM);
  c.SetKey(Filled(keyLen, 1));
  c.SetAAD(Filled(13, 9));
  TBytes iv = Filled(12, 2), plain = Filled(kSize, 3), buf = plain;
  c.SetIVValue(iv);
  c.EncodeBuffer(buf.data(), buf.data(), kSize);
  const TBytes cipherText = buf, tag = c.GetTag();
  for (auto _ : state) {
    c.SetIVValue(iv);
    if (encrypt) {
      c.EncodeBuffer(buf.data(), buf.data(), kSize);
      benchmark::DoNotOptimize(c.GetTag());
    } else {
      c.SetReceivedTag(tag, 0, 16);
      std::memcpy(buf.data(), cipherText.data(), kSize);
      c.DecodeBuffer(buf.data(), buf.data(), kSize);
      benchmark::DoNotOptimize(buf.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
}

void OpensslAesGcm(benchmark::State& state, int keyLen, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const EVP_CIPHER* cipher = keyLen == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm();
  TBytes key = Filled(keyLen, 1), iv = Filled(12, 2), aad = Filled(13, 9), plain = Filled(kSize, 3), buf = plain;
  uint8_t tag[16];
  int outl = 0;
  EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), iv.data());
  EVP_EncryptUpdate(ctx, nullptr, &outl, aad.data(), static_cast<int>(aad.size()));
  EVP_EncryptUpdate(ctx, buf.data(), &outl, plain.data(), kSize);
  EVP_EncryptFinal_ex(ctx, buf.data() + outl, &outl);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
  const TBytes cipherText = buf;
  if (!encrypt) EVP_DecryptInit_ex(ctx, cipher, nullptr, key.data(), nullptr);
  for (auto _ : state) {
    if (encrypt) {
      EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv.data());
      EVP_EncryptUpdate(ctx, nullptr, &outl, aad.data(), static_cast<int>(aad.size()));
      EVP_EncryptUpdate(ctx, buf.data(), &outl, buf.data(), kSize);
      EVP_EncryptFinal_ex(ctx, buf.data() + outl, &outl);
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
      benchmark::DoNotOptimize(tag);
    } else {
      EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, iv.data());
      EVP_DecryptUpdate(ctx, nullptr, &outl, aad.data(), static_cast<int>(aad.size()));
      std::memcpy(buf.data(), cipherText.data(), kSize);
      EVP_DecryptUpdate(ctx, buf.data(), &outl, buf.data(), kSize);
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag);
      if (EVP_DecryptFinal_ex(ctx, buf.data() + outl, &outl) != 1) state.SkipWithError("tag check failed");
      benchmark::DoNotOptimize(buf.data());
    }
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
}

// --- Digests and HMAC --------------------------------------------------------

template <class H>
void OursDigest(benchmark::State& state) {
  H h;
  TBytes buf = Filled(kSize, 4);
  for (auto _ : state) benchmark::DoNotOptimize(h.ComputeHash(buf));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
}

void OpensslDigest(benchmark::State& state, const EVP_MD* md) {
  TBytes buf = Filled(kSize, 4);
  uint8_t out[64];
  unsigned len = 0;
  for (auto _ : state) {
    EVP_Digest(buf.data(), kSize, out, &len, md, nullptr);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
}

void OursHmacSha256(benchmark::State& state) {
  jvo::THMAC h(std::make_unique<jvo::THash_SHA2_256>(), Filled(32, 5));
  TBytes buf = Filled(kSize, 4);
  for (auto _ : state) benchmark::DoNotOptimize(h.ComputeHash(buf));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
}

// OpenSSL's side keys one MAC context once and re-initialises it per
// message without a key, which keeps the hashed key pads (as `openssl speed
// -hmac` does); the one-shot HMAC() call would rebuild them every time.
void OpensslHmacSha256(benchmark::State& state) {
  TBytes key = Filled(32, 5), buf = Filled(kSize, 4);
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
    EVP_MAC_update(ctx, buf.data(), kSize);
    EVP_MAC_final(ctx, out, &len, sizeof out);
    benchmark::DoNotOptimize(out);
  }
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
}

// Pairs are registered as "<name>/ours" and "<name>/openssl".
void RegisterAll() {
  struct Cbc {
    const char* Name;
    int Key;
    bool Encrypt;
  } cbcs[] = {{"AES-128-CBC-encrypt", 16, true},
              {"AES-128-CBC-decrypt", 16, false},
              {"AES-192-CBC-decrypt", 24, false},
              {"AES-256-CBC-encrypt", 32, true},
              {"AES-256-CBC-decrypt", 32, false}};
  for (const auto& c : cbcs) {
    benchmark::RegisterBenchmark((std::string(c.Name) + "/ours").c_str(), OursAesCbc, c.Key, c.Encrypt);
    benchmark::RegisterBenchmark((std::string(c.Name) + "/openssl").c_str(), OpensslAesCbc, c.Key, c.Encrypt);
  }
  struct Gcm {
    const char* Name;
    int Key;
    bool Encrypt;
  } gcms[] = {{"AES-128-GCM-encrypt", 16, true},
              {"AES-128-GCM-decrypt", 16, false},
              {"AES-256-GCM-encrypt", 32, true},
              {"AES-256-GCM-decrypt", 32, false}};
  for (const auto& g : gcms) {
    benchmark::RegisterBenchmark((std::string(g.Name) + "/ours").c_str(), OursAesGcm, g.Key, g.Encrypt);
    benchmark::RegisterBenchmark((std::string(g.Name) + "/openssl").c_str(), OpensslAesGcm, g.Key, g.Encrypt);
  }
  benchmark::RegisterBenchmark("SHA-1/ours", OursDigest<jvo::THash_SHA1>);
  benchmark::RegisterBenchmark("SHA-1/openssl", OpensslDigest, EVP_sha1());
  benchmark::RegisterBenchmark("SHA-256/ours", OursDigest<jvo::THash_SHA2_256>);
  benchmark::RegisterBenchmark("SHA-256/openssl", OpensslDigest, EVP_sha256());
  benchmark::RegisterBenchmark("SHA-384/ours", OursDigest<jvo::THash_SHA2_384>);
  benchmark::RegisterBenchmark("SHA-384/openssl", OpensslDigest, EVP_sha384());
  benchmark::RegisterBenchmark("SHA-512/ours", OursDigest<jvo::THash_SHA2_512>);
  benchmark::RegisterBenchmark("SHA-512/openssl", OpensslDigest, EVP_sha512());
  benchmark::RegisterBenchmark("MD5/ours", OursDigest<jvo::THash_MD5>);
  benchmark::RegisterBenchmark("MD5/openssl", OpensslDigest, EVP_md5());
  benchmark::RegisterBenchmark("HMAC-SHA256/ours", OursHmacSha256);
  benchmark::RegisterBenchmark("HMAC-SHA256/openssl", OpensslHmacSha256);
}

// Console output as usual, and the throughput of every run kept for the
// ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> Rates;
  std::vector<std::string> Order;
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration && r.aggregate_name != "median") continue;
      auto it = r.counters.find("bytes_per_second");
      if (it == r.counters.end()) continue;
      std::string name = r.run_name.function_name;
      if (!Rates.count(name)) Order.push_back(name);
      Rates[name] = it->second.value;
    }
  }
};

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
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n%-24s %12s %12s %8s\n", "primitive (16 KiB)", "ours MB/s", "OpenSSL MB/s", "ratio");
  for (const auto& name : reporter.Order) {
    auto slash = name.rfind("/ours");
    if (slash == std::string::npos || slash + 5 != name.size()) continue;
    std::string base = name.substr(0, slash);
    auto peer = reporter.Rates.find(base + "/openssl");
    if (peer == reporter.Rates.end() || peer->second <= 0) continue;
    double ours = reporter.Rates[name];
    std::printf("%-24s %12.0f %12.0f %8.2f\n", base.c_str(), ours / 1e6, peer->second / 1e6, ours / peer->second);
  }
  benchmark::Shutdown();
  return 0;
}
