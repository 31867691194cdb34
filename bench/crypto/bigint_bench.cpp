// TBigInteger beside OpenSSL's BIGNUM: modular exponentiation (RSA-sized,
// full and public exponents), multiplication and division. After the
// Google Benchmark table it prints, per operation, OpenSSL's CPU time divided
// by ours: the fraction of OpenSSL's speed that we reach (1.0 = as fast).
#include <benchmark/benchmark.h>
#include <openssl/bn.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>

#include "bench_ratio.h"

#include "crypto/bigint.h"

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

BENCHMARK_CAPTURE(OursModPow, modpow2048_full, 2048, 2048)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(OpenSslModPow, modpow2048_full, 2048, 2048)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(OursModPowSecret, modpow2048_secret, 2048, 2048)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(OpenSslModPowSecret, modpow2048_secret, 2048, 2048)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(OursModPow, modpow2048_65537, 2048, 17)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(OpenSslModPow, modpow2048_65537, 2048, 17)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(OursModPow, modpow4096_65537, 4096, 17)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(OpenSslModPow, modpow4096_65537, 4096, 17)->Unit(benchmark::kMicrosecond);
BENCHMARK(OursMul)->Name("OursMul/mul2048");
BENCHMARK(OpenSslMul)->Name("OpenSslMul/mul2048");
BENCHMARK(OursDiv)->Name("OursDiv/div4096by2048");
BENCHMARK(OpenSslDiv)->Name("OpenSslDiv/div4096by2048");

}  // namespace
}  // namespace jvo

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  jvo::bench::TOpenSslRatioReporter reporter(true);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios("speed relative to OpenSSL (OpenSSL CPU time / our CPU time):", 22);
  benchmark::Shutdown();
  return 0;
}
