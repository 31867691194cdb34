// TBigInteger beside OpenSSL's BIGNUM: modular exponentiation (RSA-sized,
// full, secret and public exponents), multiplication, division and the
// modular inverse. After the Google Benchmark table it prints, per
// operation, OpenSSL's CPU time divided by ours (the fraction of OpenSSL's
// speed that we reach, 1.0 = as fast), then the targets: multiply >= 0.8,
// modpow 2048 with e=65537 >= 0.9, constant-time 2048-bit modpow >= 0.8
// (OpenSSL's BN_mod_exp_mont_consttime).
#include <benchmark/benchmark.h>
#include <openssl/bn.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>

#include "bench_ratio.h"

#include "crypto/bigint.h"
#include "crypto/bigint_mpn.h"

namespace jvo {
namespace {

TBytes RandomBytes(size_t n, uint64_t seed, bool odd) {
  std::mt19937_64 rng(seed);
  TBytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  b[0] |= 0x80;  // exactly 8n bits
  if (odd) b[n - 1] |= 1;
  return b;
}

struct Operands {
  TBytes base, exp, mod;
};

Operands MakeOperands(int modBits, int expBits) {
  Operands o;
  o.mod = RandomBytes(static_cast<size_t>(modBits / 8), 1, true);
  o.base = RandomBytes(static_cast<size_t>(modBits / 8), 2, false);
  o.base[0] &= 0x7F;  // below the modulus
  if (expBits == 17) {
    o.exp = {0x01, 0x00, 0x01};
  } else {
    o.exp = RandomBytes(static_cast<size_t>(expBits / 8), 3, true);
  }
  return o;
}

BIGNUM* ToBn(const TBytes& b) { return BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr); }

void OursModPow(benchmark::State& state, int modBits, int expBits) {
  Operands o = MakeOperands(modBits, expBits);
  TBigInteger a(o.base), e(o.exp), m(o.mod);
  for (auto _ : state) benchmark::DoNotOptimize(a.ModPow(e, m));
}

// The secret-exponent entry point beside OpenSSL's constant-time path (the
// one its RSA private operation takes).
void OursModPowSecret(benchmark::State& state, int modBits, int expBits) {
  Operands o = MakeOperands(modBits, expBits);
  TBigInteger a(o.base), e(o.exp), m(o.mod);
  for (auto _ : state) benchmark::DoNotOptimize(a.ModPowSecret(e, m));
}

void OpenSslModPowImpl(benchmark::State& state, int modBits, int expBits, bool constTime) {
  Operands o = MakeOperands(modBits, expBits);
  BIGNUM *a = ToBn(o.base), *e = ToBn(o.exp), *m = ToBn(o.mod), *r = BN_new();
  if (constTime) BN_set_flags(e, BN_FLG_CONSTTIME);
  BN_CTX* ctx = BN_CTX_new();
  for (auto _ : state) {
    BN_mod_exp(r, a, e, m, ctx);
    benchmark::DoNotOptimize(r);
  }
  BN_CTX_free(ctx);
  BN_free(a), BN_free(e), BN_free(m), BN_free(r);
}

void OpenSslModPow(benchmark::State& state, int modBits, int expBits) { OpenSslModPowImpl(state, modBits, expBits, false); }
void OpenSslModPowSecret(benchmark::State& state, int modBits, int expBits) {
  OpenSslModPowImpl(state, modBits, expBits, true);
}

void OursMul(benchmark::State& state) {
  TBigInteger a(RandomBytes(256, 4, false)), b(RandomBytes(256, 5, false));
  for (auto _ : state) benchmark::DoNotOptimize(a.Mul(b));
}

void OpenSslMul(benchmark::State& state) {
  BIGNUM *a = ToBn(RandomBytes(256, 4, false)), *b = ToBn(RandomBytes(256, 5, false)), *r = BN_new();
  BN_CTX* ctx = BN_CTX_new();
  for (auto _ : state) {
    BN_mul(r, a, b, ctx);
    benchmark::DoNotOptimize(r);
  }
  BN_CTX_free(ctx);
  BN_free(a), BN_free(b), BN_free(r);
}

// Division: a 4096-bit dividend by a 2048-bit divisor (quotient and remainder).
void OursDiv(benchmark::State& state) {
  TBigInteger a(RandomBytes(512, 6, false)), b(RandomBytes(256, 7, false));
  for (auto _ : state) {
    benchmark::DoNotOptimize(a.Div_(b));
    benchmark::DoNotOptimize(a.Mod_(b));
  }
}

void OpenSslDiv(benchmark::State& state) {
  BIGNUM *a = ToBn(RandomBytes(512, 6, false)), *b = ToBn(RandomBytes(256, 7, false));
  BIGNUM *q = BN_new(), *r = BN_new();
  BN_CTX* ctx = BN_CTX_new();
  for (auto _ : state) {
    // Two calls, as ours computes the quotient and the remainder separately.
    BN_div(q, nullptr, a, b, ctx);
    BN_div(nullptr, r, a, b, ctx);
    benchmark::DoNotOptimize(q);
    benchmark::DoNotOptimize(r);
  }
  BN_CTX_free(ctx);
  BN_free(a), BN_free(b), BN_free(q), BN_free(r);
}

// Inverse of a 2048-bit value modulo a 2048-bit odd modulus (the blinding
// inverse of an RSA private operation); the value is the first from the
// random base up that has one.
Operands InverseOperands() {
  Operands o = MakeOperands(2048, 17);
  BIGNUM *a = ToBn(o.base), *m = ToBn(o.mod), *g = BN_new();
  BN_CTX* ctx = BN_CTX_new();
  for (BN_gcd(g, a, m, ctx); !BN_is_one(g); BN_gcd(g, a, m, ctx)) BN_add_word(a, 1);
  o.base.resize(static_cast<size_t>(BN_num_bytes(a)));
  BN_bn2bin(a, o.base.data());
  BN_CTX_free(ctx);
  BN_free(a), BN_free(m), BN_free(g);
  return o;
}

void OursModInverse(benchmark::State& state) {
  Operands o = InverseOperands();
  TBigInteger a(o.base), m(o.mod);
  for (auto _ : state) benchmark::DoNotOptimize(a.ModInverse(m));
}

void OpenSslModInverse(benchmark::State& state) {
  Operands o = InverseOperands();
  BIGNUM *a = ToBn(o.base), *m = ToBn(o.mod), *r = BN_new();
  BN_CTX* ctx = BN_CTX_new();
  for (auto _ : state) {
    BN_mod_inverse(r, a, m, ctx);
    benchmark::DoNotOptimize(r);
  }
  BN_CTX_free(ctx);
  BN_free(a), BN_free(m), BN_free(r);
}

BENCHMARK_CAPTURE(OursModPow, modpow2048_full, 2048, 2048)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(OpenSslModPow, modpow2048_full, 2048, 2048)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(OursModPowSecret, modpow2048_secret, 2048, 2048)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(OpenSslModPowSecret, modpow2048_secret, 2048, 2048)->Unit(benchmark::kMicrosecond);
// The size of each CRT half of an RSA-2048 private operation.
BENCHMARK_CAPTURE(OursModPowSecret, modpow1024_secret, 1024, 1024)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(OpenSslModPowSecret, modpow1024_secret, 1024, 1024)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(OursModPow, modpow2048_65537, 2048, 17)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(OpenSslModPow, modpow2048_65537, 2048, 17)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(OursModPow, modpow4096_65537, 4096, 17)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(OpenSslModPow, modpow4096_65537, 4096, 17)->Unit(benchmark::kMicrosecond);
BENCHMARK(OursMul)->Name("OursMul/mul2048");
BENCHMARK(OpenSslMul)->Name("OpenSslMul/mul2048");
BENCHMARK(OursModInverse)->Name("OursModInverse/inverse2048")->Unit(benchmark::kMicrosecond);
BENCHMARK(OpenSslModInverse)->Name("OpenSslModInverse/inverse2048")->Unit(benchmark::kMicrosecond);
BENCHMARK(OursDiv)->Name("OursDiv/div4096by2048");
BENCHMARK(OpenSslDiv)->Name("OpenSslDiv/div4096by2048");

}  // namespace
}  // namespace jvo

namespace {

// --kernels=portable|bmiadx|ifma limits our kernel sets (default: whatever
// the CPU has), to measure the portable and BMI2/ADX paths too.
jvo::bigint::TKernelSet ParseKernels(int* argc, char** argv) {
  using jvo::bigint::TKernelSet;
  TKernelSet set = TKernelSet::Ifma;
  int out = 1;
  for (int i = 1; i < *argc; ++i) {
    const std::string a = argv[i];
    if (a == "--kernels=portable")
      set = TKernelSet::Portable;
    else if (a == "--kernels=bmiadx")
      set = TKernelSet::BmiAdx;
    else if (a == "--kernels=ifma")
      set = TKernelSet::Ifma;
    else
      argv[out++] = argv[i];
  }
  *argc = out;
  return set;
}

const char* KernelName(jvo::bigint::TKernelSet set) {
  using jvo::bigint::TKernelSet;
  if (set == TKernelSet::Ifma && jvo::bigint::IfmaKernelsActive()) return "AVX-512 IFMA + BMI2/ADX";
  if (set >= TKernelSet::BmiAdx && jvo::bigint::FastKernelsActive()) return "BMI2/ADX";
  return "portable";
}

}  // namespace

int main(int argc, char** argv) {
  const jvo::bigint::TKernelSet kernels = ParseKernels(&argc, argv);
  jvo::bigint::LimitKernels(kernels);
  benchmark::Initialize(&argc, argv);
  jvo::bench::TOpenSslRatioReporter reporter(true);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nour kernels: %s\n", KernelName(kernels));
  reporter.PrintRatios("speed relative to OpenSSL (OpenSSL CPU time / our CPU time):", 22);
  struct {
    const char* what;
    double floor;
  } targets[] = {{"mul2048", 0.8}, {"modpow2048_65537", 0.9}, {"modpow2048_secret", 0.8}};
  std::printf("targets:");
  for (const auto& t : targets) {
    const double r = reporter.Ratio(t.what);
    if (r > 0) std::printf(" %s %.2f >= %.2f %s;", t.what, r, t.floor, r >= t.floor ? "met" : "MISSED");
  }
  std::printf("\n");
  benchmark::Shutdown();
  return 0;
}
