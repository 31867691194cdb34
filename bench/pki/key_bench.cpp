// RSA-2048, RSA-4096 and DSA-2048 signing and verification of a SHA-256
// digest beside OpenSSL's EVP interface on the same keys (what `openssl
// speed rsa2048 rsa4096 dsa2048` measures). After the table it prints, per
// operation, OpenSSL's time divided by ours (1.0 = as fast) and the targets
// RSA-2048 sign and verify and DSA-2048 sign each >= 0.8.
//
// How it measures: each side does only the operation in its loop. Ours
// signs and verifies with a key object made once; OpenSSL's side, as
// `openssl speed` does, sets up one signing and one verifying context per
// key once (EVP_PKEY_sign_init / EVP_PKEY_verify_init with SHA-256) and
// calls EVP_PKEY_sign / EVP_PKEY_verify in its loop; a context built in the
// loop would add its set-up to OpenSSL's time and flatter ours. CPU time is
// compared (the machine may be shared); every benchmark runs 5 times in a
// random interleaved order (unless --benchmark_repetitions or
// --benchmark_enable_random_interleaving is given) and each ratio is of the
// two sides' medians.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <map>
#include <string>

#include "bench_ratio.h"

#include "foundation/stream.h"
#include "pki/asymmetric_key.h"

namespace jvo {
namespace {

struct TPair {
  EVP_PKEY* Theirs = nullptr;
  std::unique_ptr<TAsymmetricKey> Ours;
};

TPair MakePair(const char* type, int bits) {
  TPair p;
  EVP_PKEY_CTX* ctx = nullptr;
  if (std::string(type) == "RSA") {
    ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits);
    EVP_PKEY_keygen(ctx, &p.Theirs);
  } else {
    EVP_PKEY* params = nullptr;
    ctx = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
    EVP_PKEY_paramgen_init(ctx);
    EVP_PKEY_CTX_set_dsa_paramgen_bits(ctx, bits);
    EVP_PKEY_paramgen(ctx, &params);
    EVP_PKEY_CTX_free(ctx);
    ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, params, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &p.Theirs);
    EVP_PKEY_free(params);
  }
  EVP_PKEY_CTX_free(ctx);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, p.Theirs, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  TBytesStream s(TBytes(data, data + n));
  BIO_free(bio);
  p.Ours = std::make_unique<TAsymmetricKey>();
  p.Ours->ImportFrom(s);
  return p;
}

TPair& Key(const std::string& which) {
  static std::map<std::string, TPair> keys;
  auto it = keys.find(which);
  if (it != keys.end()) return it->second;
  TPair p = which == "rsa2048" ? MakePair("RSA", 2048) : which == "rsa4096" ? MakePair("RSA", 4096) : MakePair("DSA", 2048);
  return keys.emplace(which, std::move(p)).first->second;
}

const TBytes kDigest(32, 0x5A);

// TContext: an OpenSSL signing or verifying context with SHA-256, set up
// once.
struct TContext {
  EVP_PKEY_CTX* Ctx;
  TContext(EVP_PKEY* k, bool sign) : Ctx(EVP_PKEY_CTX_new(k, nullptr)) {
    if (sign) EVP_PKEY_sign_init(Ctx);
    else EVP_PKEY_verify_init(Ctx);
    EVP_PKEY_CTX_set_signature_md(Ctx, EVP_sha256());
  }
  ~TContext() { EVP_PKEY_CTX_free(Ctx); }
  TContext(const TContext&) = delete;
  TContext& operator=(const TContext&) = delete;
};

TBytes TheirSign(EVP_PKEY_CTX* ctx) {
  size_t len = 0;
  EVP_PKEY_sign(ctx, nullptr, &len, kDigest.data(), kDigest.size());
  TBytes sig(len);
  EVP_PKEY_sign(ctx, sig.data(), &len, kDigest.data(), kDigest.size());
  sig.resize(len);
  return sig;
}

void OursSign(benchmark::State& st, const std::string& which) {
  TAsymmetricKey& k = *Key(which).Ours;
  for (auto _ : st) benchmark::DoNotOptimize(k.SignHash(kDigest, haSHA2_256));
}
void OursVerify(benchmark::State& st, const std::string& which) {
  TAsymmetricKey& k = *Key(which).Ours;
  const TBytes sig = k.SignHash(kDigest, haSHA2_256);
  for (auto _ : st)
    if (!k.VerifyHashSign(kDigest, sig, haSHA2_256)) st.SkipWithError("does not verify");
}
void OpenSslSign(benchmark::State& st, const std::string& which) {
  const TContext sign(Key(which).Theirs, true);
  for (auto _ : st) benchmark::DoNotOptimize(TheirSign(sign.Ctx));
}
void OpenSslVerify(benchmark::State& st, const std::string& which) {
  const TContext sign(Key(which).Theirs, true), verify(Key(which).Theirs, false);
  const TBytes sig = TheirSign(sign.Ctx);
  for (auto _ : st)
    if (EVP_PKEY_verify(verify.Ctx, sig.data(), sig.size(), kDigest.data(), kDigest.size()) != 1)
      st.SkipWithError("does not verify");
}

#define PAIR(op, which)                                                       \
  BENCHMARK_CAPTURE(Ours##op, which, #which)->Name("Ours/" #which "_" #op); \
  BENCHMARK_CAPTURE(OpenSsl##op, which, #which)->Name("OpenSsl/" #which "_" #op)
PAIR(Sign, rsa2048);
PAIR(Verify, rsa2048);
PAIR(Sign, rsa4096);
PAIR(Verify, rsa4096);
PAIR(Sign, dsa2048);
PAIR(Verify, dsa2048);

}  // namespace
}  // namespace jvo

int main(int argc, char** argv) {
  std::vector<char*> args = jvo::bench::AlternatingRepetitions(argc, argv);
  int count = static_cast<int>(args.size()) - 1;
  benchmark::Initialize(&count, args.data());
  jvo::bench::TOpenSslRatioReporter reporter(true);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios("speed relative to OpenSSL (OpenSSL time / our time):", 16);
  const std::map<std::string, double> floors = {{"rsa2048_Sign", 0.8}, {"rsa2048_Verify", 0.8}, {"dsa2048_Sign", 0.8}};
  std::printf("\ntargets:\n");
  for (const auto& [what, floor] : floors) reporter.PrintLine(what, 16, floor);
  benchmark::Shutdown();
  return 0;
}
