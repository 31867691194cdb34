// Elliptic-curve speed beside OpenSSL's libcrypto (EVP) in one run: X25519
// agreement, Ed25519 signing and verification, ECDH and ECDSA signing and
// verification on P-256, P-384 and P-521. After the Google Benchmark table
// it prints, per operation, OpenSSL's time divided by ours (1.0 = as fast),
// beside the target each operation is held to.
//
// How it measures: each side does only the operation in its loop, on keys
// made once. OpenSSL's side sets up its context once, as `openssl speed`
// does (EVP_PKEY_derive_init and the peer, EVP_PKEY_sign_init or
// EVP_PKEY_verify_init, EVP_DigestSignInit or EVP_DigestVerifyInit for
// Ed25519) and calls only the operation in the loop; a context set up in
// the loop would add its cost to OpenSSL's time and flatter ours. CPU time
// is compared (the machine is usually shared and the wall clock would
// mostly measure the load); every benchmark runs 5 times in a random
// interleaved order (unless --benchmark_repetitions or
// --benchmark_enable_random_interleaving is given) and each ratio is of
// the two sides' medians. X25519 is agreement with a fixed peer value on
// both sides (each checks for the all-zero result); on a CPU with mulx and
// adcx/adox both sides use them (OpenSSL's assembly, our field code's).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench_ratio.h"

#include "pki/asymmetric_key.h"
#include "pki/curve25519.h"
#include "pki/ec_curve.h"
#include "pki/ec_prime_field.h"
#include "pki/storage_item.h"

namespace jvo {
namespace {

TBytes Filled(size_t n, uint8_t seed) {
  TBytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 29);
  return b;
}

// --- X25519 / Ed25519 ---------------------------------------------------

void OursX25519(benchmark::State& state) {
  TBytes k = Filled(32, 1), u(32, 0), out(32);
  u[0] = 9;
  X25519(u.data(), Filled(32, 7).data(), u.data());
  for (auto _ : state) {
    X25519Agree(out.data(), k.data(), u.data());
    benchmark::DoNotOptimize(out.data());
  }
}

EVP_PKEY* Keygen(const char* type, const char* curve = nullptr) {
  return curve ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, curve) : EVP_PKEY_Q_keygen(nullptr, nullptr, type);
}

void OpenSslDerive(benchmark::State& state, const char* type, const char* curve) {
  EVP_PKEY* a = Keygen(type, curve);
  EVP_PKEY* b = Keygen(type, curve);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(a, nullptr);
  EVP_PKEY_derive_init(ctx);
  EVP_PKEY_derive_set_peer(ctx, b);
  unsigned char out[80];
  for (auto _ : state) {
    size_t len = sizeof out;
    EVP_PKEY_derive(ctx, out, &len);
    benchmark::DoNotOptimize(out);
  }
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(a);
  EVP_PKEY_free(b);
}

void OpenSslX25519(benchmark::State& state) { OpenSslDerive(state, "X25519", nullptr); }

void OursEd25519Sign(benchmark::State& state) {
  TBytes seed = Filled(32, 3), msg = Filled(64, 4);
  uint8_t pub[32];
  Ed25519PublicKey(seed.data(), pub);
  for (auto _ : state) benchmark::DoNotOptimize(Ed25519Sign(msg, seed.data(), pub));
}

void OursEd25519Verify(benchmark::State& state) {
  TBytes seed = Filled(32, 3), msg = Filled(64, 4);
  uint8_t pub[32];
  Ed25519PublicKey(seed.data(), pub);
  TBytes sig = Ed25519Sign(msg, seed.data());
  for (auto _ : state) benchmark::DoNotOptimize(Ed25519Verify(msg, sig, pub));
}

void OpenSslEd25519(benchmark::State& state, bool sign) {
  EVP_PKEY* k = Keygen("ED25519");
  TBytes msg = Filled(64, 4);
  unsigned char sig[64];
  size_t len = sizeof sig;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestSignInit(md, nullptr, nullptr, nullptr, k);
  EVP_DigestSign(md, sig, &len, msg.data(), msg.size());
  if (!sign) {
    EVP_MD_CTX_free(md);
    md = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, k);
  }
  for (auto _ : state) {
    if (sign) {
      size_t l = sizeof sig;
      if (EVP_DigestSign(md, sig, &l, msg.data(), msg.size()) != 1) {
        state.SkipWithError("EVP_DigestSign failed on a context used before");
        break;
      }
    } else {
      benchmark::DoNotOptimize(EVP_DigestVerify(md, sig, len, msg.data(), msg.size()));
    }
  }
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(k);
}

// --- prime curves ---------------------------------------------------------
// Our side calls the curve's shared engine directly (the class path is
// measured separately below), so it runs the field code the library picks
// on this CPU: on x86-64 with BMI2 and ADX the P-256 products and every
// four-limb scalar product are the MULX/ADCX/ADOX kernels. ECDH and signing
// use the constant-time multiplications (signed 5-bit windows), verifying
// the variable-time one; a sign iteration draws a fresh nonce, as OpenSSL's
// does.

const TPrimeCurveEngine* Engine(const char* name) {
  for (int i = 0; i < kCurveCount; ++i) {
    std::u16string n = CurveParameters(static_cast<TScECName>(i)).CurveName;
    if (std::string(n.begin(), n.end()) == name) return TPrimeCurveEngine::ForCurve(static_cast<TScECName>(i));
  }
  return nullptr;
}

void OursEcdh(benchmark::State& state, const char* curve) {
  const TPrimeCurveEngine* e = Engine(curve);
  TBytes d1, q1, d2, q2;
  e->GenerateKey(*GlobalRandom(), d1, q1);
  e->GenerateKey(*GlobalRandom(), d2, q2);
  for (auto _ : state) benchmark::DoNotOptimize(e->Agree(d1.data(), d1.size(), q2.data(), q2.size()));
}

void OursEcdsa(benchmark::State& state, const char* curve, bool sign) {
  const TPrimeCurveEngine* e = Engine(curve);
  TBytes d, q, r, s, digest = Filled(e->OrderSize(), 5);
  auto rnd = GlobalRandom();
  e->GenerateKey(*rnd, d, q);
  e->Sign(digest.data(), digest.size(), d.data(), d.size(), *rnd, r, s);
  for (auto _ : state) {
    if (sign) {
      e->Sign(digest.data(), digest.size(), d.data(), d.size(), *rnd, r, s);
    } else {
      benchmark::DoNotOptimize(
          e->Verify(digest.data(), digest.size(), r.data(), r.size(), s.data(), s.size(), q.data(), q.size()));
    }
  }
}

void OpenSslEcdsa(benchmark::State& state, const char* curve, bool sign) {
  EVP_PKEY* k = Keygen("EC", curve);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k, nullptr);
  TBytes digest = Filled(32, 5);
  unsigned char sig[160];
  size_t len = sizeof sig;
  EVP_PKEY_sign_init(ctx);
  EVP_PKEY_sign(ctx, sig, &len, digest.data(), digest.size());
  if (!sign) EVP_PKEY_verify_init(ctx);
  for (auto _ : state) {
    if (sign) {
      size_t l = sizeof sig;
      EVP_PKEY_sign(ctx, sig, &l, digest.data(), digest.size());
    } else {
      benchmark::DoNotOptimize(EVP_PKEY_verify(ctx, sig, len, digest.data(), digest.size()));
    }
  }
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(k);
}

// --- through the curve classes (TBigInteger scalars, as keys hold them) ----

TScECName CurveId(const char* name) {
  for (int i = 0; i < kCurveCount; ++i) {
    std::u16string n = CurveParameters(static_cast<TScECName>(i)).CurveName;
    if (std::string(n.begin(), n.end()) == name) return static_cast<TScECName>(i);
  }
  return static_cast<TScECName>(0);
}

enum class TCurveOp { Keygen, Ecdh, Sign, Verify };

void OursCurve(benchmark::State& state, const char* curve, TCurveOp op) {
  auto c = CreateCurve(CurveId(curve));
  std::unique_ptr<TObject> d1, d2;
  std::unique_ptr<TEcPoint> q1, q2;
  c->GenerateKeyPair(nullptr, d1, q1);
  c->GenerateKeyPair(nullptr, d2, q2);
  TBytes digest = Filled(32, 5);
  TBytes sig = c->SignHash(digest, d1.get(), q1.get());
  for (auto _ : state) {
    switch (op) {
      case TCurveOp::Keygen: {
        std::unique_ptr<TObject> d;
        std::unique_ptr<TEcPoint> q;
        c->GenerateKeyPair(nullptr, d, q);
        benchmark::DoNotOptimize(q.get());
        break;
      }
      case TCurveOp::Ecdh:
        benchmark::DoNotOptimize(c->MultiplyPoint(q2.get(), d1.get()));
        break;
      case TCurveOp::Sign:
        benchmark::DoNotOptimize(c->SignHash(digest, d1.get(), q1.get()));
        break;
      case TCurveOp::Verify:
        benchmark::DoNotOptimize(c->VerifyHashSign(digest, sig, q1.get()));
        break;
    }
  }
}

// A new key object per key pair, as an ECDHE handshake makes its key.
void OursFreshKey(benchmark::State& state, const char* curve) {
  for (auto _ : state) {
    TAsymmetricKey key;
    key.GenerateEC(CurveId(curve));
    benchmark::DoNotOptimize(&key);
  }
}

void OpenSslKeygen(benchmark::State& state, const char* curve) {
  for (auto _ : state) {
    EVP_PKEY* k = Keygen("EC", curve);
    benchmark::DoNotOptimize(k);
    EVP_PKEY_free(k);
  }
}

BENCHMARK(OursX25519)->Name("Ours/x25519");
BENCHMARK(OpenSslX25519)->Name("OpenSsl/x25519");
BENCHMARK(OursEd25519Sign)->Name("Ours/ed25519_sign");
BENCHMARK_CAPTURE(OpenSslEd25519, sign, true)->Name("OpenSsl/ed25519_sign");
BENCHMARK(OursEd25519Verify)->Name("Ours/ed25519_verify");
BENCHMARK_CAPTURE(OpenSslEd25519, verify, false)->Name("OpenSsl/ed25519_verify");
BENCHMARK_CAPTURE(OursEcdh, p256, "secp256r1")->Name("Ours/p256_ecdh");
BENCHMARK_CAPTURE(OpenSslDerive, p256, "EC", "P-256")->Name("OpenSsl/p256_ecdh");
BENCHMARK_CAPTURE(OursEcdsa, p256s, "secp256r1", true)->Name("Ours/p256_sign");
BENCHMARK_CAPTURE(OpenSslEcdsa, p256s, "P-256", true)->Name("OpenSsl/p256_sign");
BENCHMARK_CAPTURE(OursEcdsa, p256v, "secp256r1", false)->Name("Ours/p256_verify");
BENCHMARK_CAPTURE(OpenSslEcdsa, p256v, "P-256", false)->Name("OpenSsl/p256_verify");
BENCHMARK_CAPTURE(OursEcdh, p384, "secp384r1")->Name("Ours/p384_ecdh");
BENCHMARK_CAPTURE(OpenSslDerive, p384, "EC", "P-384")->Name("OpenSsl/p384_ecdh");
BENCHMARK_CAPTURE(OursEcdsa, p384s, "secp384r1", true)->Name("Ours/p384_sign");
BENCHMARK_CAPTURE(OpenSslEcdsa, p384s, "P-384", true)->Name("OpenSsl/p384_sign");
BENCHMARK_CAPTURE(OursEcdh, p521, "secp521r1")->Name("Ours/p521_ecdh");
BENCHMARK_CAPTURE(OpenSslDerive, p521, "EC", "P-521")->Name("OpenSsl/p521_ecdh");

BENCHMARK_CAPTURE(OursCurve, p256k, "secp256r1", TCurveOp::Keygen)->Name("Ours/p256_curve_keygen");
BENCHMARK_CAPTURE(OpenSslKeygen, p256k, "P-256")->Name("OpenSsl/p256_curve_keygen");
BENCHMARK_CAPTURE(OursFreshKey, p256f, "secp256r1")->Name("Ours/p256_fresh_keygen");
BENCHMARK_CAPTURE(OpenSslKeygen, p256f, "P-256")->Name("OpenSsl/p256_fresh_keygen");
BENCHMARK_CAPTURE(OursCurve, p256e, "secp256r1", TCurveOp::Ecdh)->Name("Ours/p256_curve_ecdh");
BENCHMARK_CAPTURE(OpenSslDerive, p256c, "EC", "P-256")->Name("OpenSsl/p256_curve_ecdh");
BENCHMARK_CAPTURE(OursCurve, p256s, "secp256r1", TCurveOp::Sign)->Name("Ours/p256_curve_sign");
BENCHMARK_CAPTURE(OpenSslEcdsa, p256cs, "P-256", true)->Name("OpenSsl/p256_curve_sign");
BENCHMARK_CAPTURE(OursCurve, b283k, "sect283k1", TCurveOp::Keygen)->Name("Ours/sect283k1_keygen");
BENCHMARK_CAPTURE(OpenSslKeygen, b283k, "sect283k1")->Name("OpenSsl/sect283k1_keygen");
BENCHMARK_CAPTURE(OursFreshKey, b283f, "sect283k1")->Name("Ours/sect283k1_fresh_keygen");
BENCHMARK_CAPTURE(OpenSslKeygen, b283f, "sect283k1")->Name("OpenSsl/sect283k1_fresh_keygen");
BENCHMARK_CAPTURE(OursCurve, b283e, "sect283k1", TCurveOp::Ecdh)->Name("Ours/sect283k1_ecdh");
BENCHMARK_CAPTURE(OpenSslDerive, b283e, "EC", "sect283k1")->Name("OpenSsl/sect283k1_ecdh");
BENCHMARK_CAPTURE(OursCurve, b283s, "sect283k1", TCurveOp::Sign)->Name("Ours/sect283k1_sign");
BENCHMARK_CAPTURE(OpenSslEcdsa, b283s, "sect283k1", true)->Name("OpenSsl/sect283k1_sign");
BENCHMARK_CAPTURE(OursCurve, b283v, "sect283k1", TCurveOp::Verify)->Name("Ours/sect283k1_verify");
BENCHMARK_CAPTURE(OpenSslEcdsa, b283v, "sect283k1", false)->Name("OpenSsl/sect283k1_verify");

// The target each ratio is held to.
const std::map<std::string, double> kTargets = {
    {"x25519", 1.0},    {"ed25519_sign", 1.0}, {"ed25519_verify", 1.0}, {"p256_ecdh", 0.8},
    {"p256_sign", 0.8}, {"p256_verify", 0.8},  {"p384_ecdh", 0.3},      {"p384_sign", 0.3}};

}  // namespace
}  // namespace jvo

int main(int argc, char** argv) {
  std::vector<char*> args = jvo::bench::AlternatingRepetitions(argc, argv);
  int count = static_cast<int>(args.size()) - 1;
  benchmark::Initialize(&count, args.data());
  jvo::bench::TOpenSslRatioReporter reporter(true);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios("speed relative to OpenSSL (OpenSSL time / our time):", 16, &jvo::kTargets);
  benchmark::Shutdown();
  return 0;
}
