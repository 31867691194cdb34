// TBigInteger against independent implementations: Python's int (through
// bigint_oracle.py) for every operation, and the openssl command line for raw
// RSA and primality.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <sstream>
#include <vector>

#include "crypto/bigint.h"
#include "crypto/bigint_fixture.h"
#include "rtl/exception.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/scratch.h"
#include "support/shared_keys.h"

namespace jvo {
namespace {

using bigint_test::FromHex;
using bigint_test::ToHex;
using test::ForEachOutputLine;
using test::ReadFile;
using test::RunCommand;
using test::SourcePath;
using test::WriteFile;

// A decimal JVO_BIGINT_SEED replays a run; without it each call draws a new seed. Values taken
// from SystemRandom() are not covered by the seed.
uint64_t RunSeed() {
  if (const char* s = std::getenv("JVO_BIGINT_SEED")) return std::strtoull(s, nullptr, 10);
  return std::random_device{}();
}

// Splits at runs of whitespace, so a field can't be empty; a blank line gives an empty list, which
// the caller must skip before CheckCase reads f[0].
std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> f;
  std::istringstream in(line);
  std::string s;
  while (in >> s) f.push_back(s);
  return f;
}

// CheckCase: our answer to one oracle line; empty when it matches, else a
// description of the difference.
std::string CheckCase(const std::vector<std::string>& f) {
  // f[0] names the operation, the operands follow and the expected answer comes last.
  const std::string& op = f[0];
  // Compares text, not numbers, so the expected value must be written just as ToHex writes it:
  // lower case, no leading zeros, "-" in front of negatives.
  auto got = [&](const TBigInteger& r, const std::string& want) {
    std::string g = ToHex(r);
    return g == want ? std::string() : "got " + g;
  };
  // Field lines hold the kind, the polynomial, two operands and the result. Both operands are
  // parsed for each kind, so f[4] must be valid hex even where only a is used.
  if (op == "gf") {
    auto poly = FromHex(f[2]);
    poly->PrepareForGF2mCalc();
    auto a = FromHex(f[3]), b = FromHex(f[4]);
    const std::string& kind = f[1];
    if (kind == "SQR") {
      std::string e = got(*a->ModSqr_GF2m(poly.get()), f[5]);
      if (!e.empty()) return e;
      return got(*a->ModMul_GF2m(a.get(), poly.get()), f[5]);  // same object: squaring
    }
    if (kind == "MUL") return got(*a->ModMul_GF2m(b.get(), poly.get()), f[5]);
    if (kind == "MOD") return got(*a->Mod_GF2m(poly.get()), f[5]);
    if (kind == "INV") return got(*a->ModInv_GF2m(poly.get()), f[5]);
    if (kind == "DIV") return got(*a->ModDiv_GF2m(b.get(), poly.get()), f[5]);
    return "unknown gf op";
  }
  auto a = FromHex(f[1]);
  // The shift count is decimal, unlike the hex operands, and is the same for both directions.
  if (op == "shl" || op == "shr") {
    int s = std::stoi(f[2]);
    return got(*(op == "shl" ? a->Shl_(s) : a->Shr_(s)), f[3]);
  }
  // Checks both directions separately: a must print as exactly the oracle's text, and that text,
  // not our own output, must parse back to a.
  if (op == "str") {
    int radix = std::stoi(f[2]);
    std::string s = StringToUtf8(a->ToString(radix));
    if (s != f[3]) return "ToString gave " + s;
    TBigInteger back(Utf8ToString(f[3]), radix);
    return back.Equal(*a) ? std::string() : "parse gave " + ToHex(back);
  }
  if (op == "prime") {
    bool want = f[2] == "1";
    return a->IsProbablePrime(20) == want ? std::string() : "IsProbablePrime disagrees";
  }
  // From here on f[2] is a second hex operand. The branches above must return first, because their
  // f[2] is a decimal count, a radix or a flag.
  auto b = FromHex(f[2]);
  if (op == "add") return got(*a->Add(*b), f[3]);
  if (op == "sub") return got(*a->Minus(*b), f[3]);
  if (op == "mul") return got(*a->Mul(*b), f[3]);
  if (op == "div") return got(*a->Div_(*b), f[3]);
  if (op == "mod") return got(*a->Mod_(*b), f[3]);
  if (op == "and") return got(*a->And_(*b), f[3]);
  if (op == "or") return got(*a->Or_(*b), f[3]);
  // Runs the XOR twice, once into a new number and once in place; the in-place one works on a
  // copy.
  if (op == "xor") {
    std::string e = got(*a->Xor_(*b), f[3]);
    if (!e.empty()) return e;
    TBigInteger c(*a);
    c.XorSelf(*b);
    return got(c, f[3]);
  }
  if (op == "gcd") return got(*a->gcd(*b), f[3]);
  // The expected value is -1, 0 or 1, and all five comparison methods must fit it. For 0, Less and
  // Greater must be false while Equal, LessOrEqual and GreaterOrEqual are true.
  if (op == "cmp") {
    int want = std::stoi(f[3]);
    int g = a->Less(*b) ? -1 : a->Greater(*b) ? 1 : 0;
    bool ok = g == want && a->Equal(*b) == (want == 0) && a->LessOrEqual(*b) == (want <= 0) &&
              a->GreaterOrEqual(*b) == (want >= 0);
    return ok ? std::string() : "comparison disagrees";
  }
  // "none" marks operands without an inverse, such as 2 modulo 4. Then only the exception with
  // this exact message passes; a returned number or another message is reported as a difference.
  if (op == "inv") {
    try {
      auto r = a->ModInverse(*b);
      return f[3] == "none" ? "inverse " + ToHex(*r) + " where none exists" : got(*r, f[3]);
    } catch (const Exception& e) {
      if (f[3] == "none" && e.Message() == u"The BigInteger value has no inverse") return {};
      return "raised " + std::string(e.what());
    }
  }
  // Here f[3] is the modulus and the result moves to f[4].
  if (op == "pow") return got(*a->ModPow(*b, *FromHex(f[3])), f[4]);
  // Checks two routes to the same product: the combined ModMul, and a full multiplication followed
  // by an explicit Barrett reduction with the prepared modulus.
  if (op == "modmul") {
    auto m = FromHex(f[3]);
    m->PrepareForBarrettReduction();
    std::string e = got(*a->ModMul(*b, *m), f[4]);
    if (!e.empty()) return e;
    return got(*a->Mul(*b)->BarrettReduction(*m), f[4]);
  }
  // An unknown operation counts as a difference, so one added to the oracle alone fails instead of
  // passing unchecked.
  return "unknown op";
}

TEST(BigIntegerPeer, AgreesWithPythonIntOnRandomAndEdgeCases) {
  JVO_REQUIRE_PYTHON();
  const uint64_t seed = RunSeed();
  SCOPED_TRACE("JVO_BIGINT_SEED=" + std::to_string(seed));
  // 30,000 random cases a run (a new seed each run) on top of the oracle's
  // fixed edge cases (the add-back divisors, the field polynomials, the
  // special shapes it mixes into the operands). The oracle's lines are checked
  // as they come: its output is megabytes, which held whole (and copied into
  // a stream) cost more than the arithmetic under the sanitizers.
  constexpr size_t kRandomCases = 30000;
  const std::string command = "'" + test::Python() + "' " + SourcePath("tests/crypto/bigint_oracle.py") + " " +
                              std::to_string(seed) + " " + std::to_string(kRandomCases);
  size_t cases = 0, failures = 0;
  const int status = ForEachOutputLine(command, [&](const std::string& line) {
    auto f = Split(line);
    if (f.empty()) return;
    ++cases;
    std::string diff;
    // An exception from one case becomes that case's difference, and the remaining lines are still
    // checked.
    try {
      diff = CheckCase(f);
    } catch (const std::exception& e) {
      diff = std::string("raised ") + e.what();
    }
    // Every mismatch is counted, but only the first ten are printed, with long operands cut to 400
    // characters.
    if (!diff.empty() && ++failures <= 10) ADD_FAILURE() << line.substr(0, 400) << "\n  -> " << diff.substr(0, 400);
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(failures, 0u);
  // Guards against an oracle that stops early: too few lines would otherwise look like success.
  EXPECT_GE(cases, kRandomCases);
}

// --- openssl ----------------------------------------------------------------

class BigIntegerOpenSsl : public ::testing::Test {
 protected:
  void SetUp() override { JVO_REQUIRE_TOOL("openssl"); }
  // FScratch must stay declared before FDir, whose initializer reads its path; members are
  // initialized in declaration order.
  test::TScratchDir FScratch{"jvo-bigint"};
  const std::string FDir = FScratch.Path();
};

// ParseRsaField: one number of `openssl rsa -text` ("modulus:", then lines of
// colon-separated hex bytes).
std::string ParseRsaField(const std::string& text, const std::string& name) {
  // The leading newline ties the match to the start of a line, so a longer label that ends in the
  // same word is not taken.
  size_t p = text.find("\n" + name + ":");
  if (p == std::string::npos) return {};
  // p is at the newline before the label; searching from p + 1 finds the end of the label's own
  // line, where the digits begin.
  p = text.find('\n', p + 1);
  std::string hex;
  for (size_t i = p + 1; i < text.size(); ++i) {
    char c = text[i];
    // Indented lines continue the number; a newline followed by anything but a space ends the
    // field.
    if (c == '\n' && (i + 1 >= text.size() || text[i + 1] != ' ')) break;
    if (isxdigit(static_cast<unsigned char>(c))) hex.push_back(c);
  }
  // Strips the zero byte openssl prints before a number whose top bit is set: "00:c3:5f" gives
  // "c35f".
  size_t nz = hex.find_first_not_of('0');
  return nz == std::string::npos ? "0" : hex.substr(nz);
}

TEST_F(BigIntegerOpenSsl, RawRsa2048MatchesPkeyutl) {
  const std::string key = test::SharedKey("rsa2048");
  int status = 0;
  std::string text = RunCommand("openssl rsa -in '" + key + "' -noout -text 2>/dev/null", &status);
  ASSERT_EQ(status, 0);
  auto n = FromHex(ParseRsaField(text, "modulus"));
  auto d = FromHex(ParseRsaField(text, "privateExponent"));
  TBigInteger e(65537);
  // The 256-byte buffers and the cleared top bit below rely on a modulus of exactly 2048 bits.
  ASSERT_EQ(n->BitCount(), 2048);

  std::mt19937_64 rng(RunSeed());
  for (int round = 0; round < 3; ++round) {
    TBytes msg(256);
    for (auto& b : msg) b = static_cast<uint8_t>(rng());
    // The modulus has bit 2047 set, so a message without it is smaller. Raw RSA needs that, and
    // the round trip at the end could not return m otherwise.
    msg[0] &= 0x7F;  // below the modulus
    WriteFile(FDir + "/msg", msg);
    TBigInteger m(msg);

    // Without padding the command is a bare modular exponentiation, so its output is deterministic
    // and can be compared byte for byte.
    RunCommand("openssl pkeyutl -encrypt -inkey '" + key + "' -pkeyopt rsa_padding_mode:none -in '" + FDir +
                   "/msg' -out '" + FDir + "/enc' 2>/dev/null",
               &status);
    ASSERT_EQ(status, 0);
    auto c = m.ModPow(e, *n);
    // A fixed width of 256 keeps leading zero bytes, which openssl's output file also has.
    EXPECT_EQ(c->GetBytes(256), ReadFile(FDir + "/enc"));

    // The private operation is applied to the message itself, not to the ciphertext above, so it
    // is checked independently of the public one.
    RunCommand("openssl pkeyutl -decrypt -inkey '" + key + "' -pkeyopt rsa_padding_mode:none -in '" + FDir +
                   "/msg' -out '" + FDir + "/dec' 2>/dev/null",
               &status);
    ASSERT_EQ(status, 0);
    auto s = m.ModPowSecret(*d, *n);  // the private exponent
    EXPECT_EQ(s->GetBytes(256), ReadFile(FDir + "/dec"));
    // And back: the public operation undoes the private one.
    EXPECT_TRUE(s->ModPow(e, *n)->Equal(m));
  }
}

TEST_F(BigIntegerOpenSsl, IsProbablePrimeMatchesOpensslPrime) {
  std::vector<std::string> numbers = {
      "2", "3", "4", "7", "1999", "2001", "2003", "3215031751",  // strong pseudoprime to 2, 3, 5, 7
      "561", "41041", "825265", "321197185",                  // Carmichael numbers
      "170141183460469231731687303715884105727",              // 2^127 - 1
      "170141183460469231731687303715884105729",
      "3317044064679887385961981",  // strong pseudoprime to the first 12 prime bases
      "18446744073709551557", "18446744073709551559", "4294967291", "4294967297"};
  // Random odd values of several sizes, and generated primes with a
  // neighbouring composite.
  std::mt19937_64 rng(RunSeed());
  for (int bits : {64, 96, 128, 256, 512}) {
    for (int i = 0; i < 10; ++i) {
      TBigInteger x;
      x.GenRandomBits(bits, SystemRandom());
      // Forces an odd number, since an even one would be settled without a real primality test.
      x.SetBit(0);
      numbers.push_back(StringToUtf8(x.ToString()));
    }
  }
  // p + 2 is odd and usually composite, but nothing depends on that: openssl's verdict decides, so
  // a twin prime is fine too.
  for (int bits : {64, 256, 512, 1024}) {
    auto p = TBigInteger::GenPseudoPrime(bits, 0, SystemRandom());
    EXPECT_EQ(p->BitCount(), bits);
    numbers.push_back(StringToUtf8(p->ToString()));
    numbers.push_back(StringToUtf8(p->Add(2)->ToString()));
  }
  // One command tests all numbers. openssl answers with a line for each in argument order, which
  // lets the loop below pair them by index.
  std::string cmd = "openssl prime";
  for (auto& s : numbers) cmd += " " + s;
  int status = 0;
  std::string out = RunCommand(cmd + " 2>&1", &status);
  ASSERT_EQ(status, 0) << out;
  std::istringstream in(out);
  std::string line;
  size_t i = 0;
  while (std::getline(in, line) && i < numbers.size()) {
    // A line without "is not prime" counts as a verdict of prime.
    bool opensslSaysPrime = line.find("is not prime") == std::string::npos;
    TBigInteger x(Utf8ToString(numbers[i]), 10);
    EXPECT_EQ(x.IsProbablePrime(20), opensslSaysPrime) << numbers[i] << ": " << line;
    ++i;
  }
  // Fewer answers than numbers would end the loop quietly; this makes that a failure.
  EXPECT_EQ(i, numbers.size());
}

}  // namespace
}  // namespace jvo
