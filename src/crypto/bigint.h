// TBigInteger: the multi-precision signed integer of the public-key code
// (RSA, Diffie-Hellman, elliptic curves over prime and binary fields) and of
// the SQL numeric conversion.
//
// Value semantics: every operation that yields a number returns a NEW
// TBigInteger owned by the caller (TBigIntegerPtr); the operands are left
// unchanged. The few operations that change the object itself say "in place".
// Byte interfaces are big-endian unless the name ends in LE.
//
// Representation: 32-bit words in two's complement, least significant first.
// FData[0 .. FDataLength-1] are the used words, FData[FDataLength] is the sign
// word ($FFFFFFFF for a negative number, 0 otherwise) and any words above it
// repeat the sign. Every operation leaves its result in canonical form: a
// non-negative value has no zero top word (0 is one word 0); a negative value
// uses as many words as its magnitude needs (-1 and -2^31 one word, -2^32
// two). The comparisons rely on this form.
//
// Failures raise jvo::Exception with one of the texts "Invalid input
// arguments", "Value negative underflow", "The BigInteger value has no
// inverse", "Radix must be in following range: [2..36]", "Only positive
// exponent is allowed", "Internal Error"; division or reduction by zero raises
// EZeroDivide. A failing operation leaves Self and its operands unchanged.
//
// Threads: a value that only is read may be shared. Values that change in
// place (SetBit, Shr_1, XorSelf, SetToZero, GenRandomBits, Assign) belong to
// one thread at a time. The prepared data of a modulus (Barrett constant or
// reduction polynomial) is computed once under the value's own lock, so one
// prepared modulus may serve several threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "crypto/bigint_mpn.h"
#include "crypto/random.h"
#include "rtl/bcd.h"
#include "rtl/classinfo.h"
#include "rtl/ustring.h"

namespace jvo {

class TBigInteger;
using TBigIntegerPtr = std::unique_ptr<TBigInteger>;
using TLongWordArr = std::vector<uint32_t>;
using TIntArr = std::vector<int32_t>;

class TBigInteger : public TObject {
  JVO_CLASS(TBigInteger, TObject)

 public:
  // --- construction (bigint.cpp) -------------------------------------------
  // TBigInteger(): the empty number (no words); only a target to be filled.
  TBigInteger();
  // TBigInteger(value, isPositive): the signed 64-bit value; with isPositive
  // the 64 bits are read as unsigned (a negative value gives value + 2^64).
  explicit TBigInteger(int64_t value, bool isPositive = false);
  TBigInteger(const TBigInteger& src);
  // TBigInteger(text, radix): digits 0-9, A-Z (either case) in radix 2..36,
  // an optional leading "-", blanks and control characters around ignored.
  // A bad digit or an empty text raises "Invalid input arguments"; "-" with
  // no non-zero digit raises "Value negative underflow"; a radix outside
  // 2..36 raises the radix error.
  TBigInteger(StringView text, int32_t radix);
  // TBigInteger(data[, offset, count]): the non-negative number whose
  // big-endian bytes are data[offset .. offset+count-1]; a range outside the
  // array raises "Invalid input arguments".
  explicit TBigInteger(const TBytes& data);
  TBigInteger(const TBytes& data, int32_t offset, int32_t count);
  // CreateFromWords: the non-negative number whose 32-bit words are given
  // most significant first.
  static TBigIntegerPtr CreateFromWords(const std::vector<uint32_t>& wordsMsbFirst);
  // TBigInteger(bcd): the non-negative integer of all Precision digits of a
  // packed decimal (two per byte of Fraction, high nibble first), ignoring
  // its sign and decimal places: -123.45 gives 12345. A digit nibble above 9
  // or a Precision above 64 raises "Invalid input arguments".
  explicit TBigInteger(const TBcd& value);

  ~TBigInteger() override;
  TBigInteger& operator=(const TBigInteger&) = delete;

  // Assign: Self takes source's value (prepared data is not copied). Another
  // class raises EConvertError "Cannot assign a <class> to a TBigInteger".
  void Assign(const TBigInteger& source);
  void Assign(const TObject* source);

  // --- conversions (bigint.cpp) --------------------------------------------
  // ToString: digits in radix 2..36 (upper-case letters), "-" for negatives.
  String ToString(int32_t radix = 10) const;
  // GetBytes: big-endian magnitude of a non-negative value; count -1 gives
  // the minimal length (one byte 0 for zero), otherwise exactly count bytes
  // with leading zeros. Count below the minimal length or below 1 and not -1
  // raises "Invalid input arguments"; a negative value "Value negative
  // underflow".
  TBytes GetBytes(int32_t count = -1) const;
  // GetBytesLE: minimal little-endian bytes ([0] for zero).
  TBytes GetBytesLE() const;
  // GetData: a copy of the used words, least significant first.
  TLongWordArr GetData() const;
  // LongValue / IntValue: the low used words as they are (two's complement
  // for negative values; LongValue is word 0 alone when one word is used).
  uint64_t LongValue() const;
  uint32_t IntValue() const;
  // BitCount: significant bits of a non-negative value; a negative value
  // raises "Value negative underflow".
  int32_t BitCount() const;
  bool IsOdd() const;
  bool IsNegative() const;
  bool IsNegativeOrZero() const;
  // GetBit: bit bitNum of the used words (0 at or above 32*FDataLength or
  // for a negative bitNum).
  int32_t GetBit(int32_t bitNum) const;
  // SetBit (in place): sets bit bitNum; a negative bitNum raises "Invalid
  // input arguments". On a negative value it sets the bit of the two's
  // complement (bits above the used words are already ones).
  void SetBit(int32_t bitNum);
  // SetToZero (in place).
  void SetToZero();

  // PutBigIntegerLE: writes bi.GetBytes reversed into dest from offset and
  // returns the count; too short a dest raises "Invalid input arguments".
  static int32_t PutBigIntegerLE(const TBigInteger& bi, TBytes& dest, int32_t offset);
  // GetBigIntegerLE: little-endian src[offset .. offset+count-1] as
  // big-endian bytes without leading zeros (a run of zeros gives [0]; no
  // bytes give an empty result).
  static TBytes GetBigIntegerLE(const TBytes& src, int32_t offset, int32_t count);
  static TBytes GetBigIntegerLE(const TBytes& src);

  // --- comparisons (bigint.cpp) --------------------------------------------
  bool Equal(const TBigInteger* bi) const;  // false for null
  bool Equal(const TBigInteger& bi) const { return Equal(&bi); }
  bool NotEqual(const TBigInteger* bi) const { return !Equal(bi); }
  bool NotEqual(const TBigInteger& bi) const { return !Equal(&bi); }
  bool Greater(const TBigInteger& bi) const { return Compare(bi) > 0; }
  bool Less(const TBigInteger& bi) const { return Compare(bi) < 0; }
  bool GreaterOrEqual(const TBigInteger& bi) const { return Compare(bi) >= 0; }
  bool LessOrEqual(const TBigInteger& bi) const { return Compare(bi) <= 0; }

  // --- arithmetic (bigint_arith.cpp) ---------------------------------------
  TBigIntegerPtr Add(const TBigInteger& bi) const;
  TBigIntegerPtr Add(int64_t value) const;
  TBigIntegerPtr Minus(const TBigInteger& bi) const;
  TBigIntegerPtr Minus(int64_t value) const;
  TBigIntegerPtr Negate() const;
  TBigIntegerPtr Abs() const;
  TBigIntegerPtr Mul(const TBigInteger& bi) const;
  TBigIntegerPtr Mul(int64_t value) const;
  // Div_: quotient truncated toward zero. Mod_: remainder in 0 .. |bi|-1,
  // for a negative Self too. A zero divisor raises EZeroDivide.
  TBigIntegerPtr Div_(const TBigInteger& bi) const;
  TBigIntegerPtr Mod_(const TBigInteger& bi) const;
  TBigIntegerPtr Mod_(int64_t value) const;
  // Max_ / Min_: a copy of the greater / smaller operand (bi on equality).
  TBigIntegerPtr Max_(const TBigInteger& bi) const;
  TBigIntegerPtr Min_(const TBigInteger& bi) const;
  // gcd: of |Self| and |bi| (|Self| when bi is 0).
  TBigIntegerPtr gcd(const TBigInteger& bi) const;
  // ModInverse: x in 0 .. |modulus|-1 with Self*x = 1 (mod modulus). No
  // inverse (a common factor, or Self = 0 mod modulus) raises "The
  // BigInteger value has no inverse"; modulus 0 raises EZeroDivide.
  TBigIntegerPtr ModInverse(const TBigInteger& modulus) const;
  // Shl_ / Shr_: Self * 2^shift and floor(Self / 2^shift) (arithmetic shift,
  // -5 shr 1 = -3). A negative shift shifts the other way.
  TBigIntegerPtr Shl_(int32_t shiftVal) const;
  TBigIntegerPtr Shr_(int32_t shiftVal) const;
  // Shr_1 (in place): Self := floor(Self / 2).
  void Shr_1();
  // Or_ / And_ / Xor_ / XorSelf (in place): bitwise operations; negative
  // operands act as infinite two's complement.
  TBigIntegerPtr Or_(const TBigInteger& bi) const;
  TBigIntegerPtr And_(const TBigInteger& bi) const;
  TBigIntegerPtr Xor_(const TBigInteger& bi) const;
  void XorSelf(const TBigInteger& bi);

  // PrepareForBarrettReduction (once; the value itself does not change):
  // computes b^(2k) div |Self|, b = 2^32, k = used words. Self = 0 raises
  // EZeroDivide. A value already prepared (for either use) stays as it is.
  void PrepareForBarrettReduction() const;
  // BarrettReduction: Self mod n, n prepared for Barrett reduction (else
  // "Invalid input arguments"). Any Self is accepted; 0 <= Self < b^(2k) takes the Barrett
  // path.
  TBigIntegerPtr BarrettReduction(const TBigInteger& n) const;
  // ModMul: (Self * bi) mod modulus, modulus prepared.
  TBigIntegerPtr ModMul(const TBigInteger& bi, const TBigInteger& modulus) const;
  // ModPow: Self^exp mod |n|, for PUBLIC exponents only (RSA's e, a
  // signature check): an exponent of 64 bits or less takes a variable-time
  // sliding window, and an even modulus a square-and-multiply whose steps
  // follow the exponent's bits. A negative Self or exp raises "Only positive
  // exponent is allowed"; n = 0 raises EZeroDivide; |n| = 1 gives 0.
  TBigIntegerPtr ModPow(const TBigInteger& exp, const TBigInteger& n) const;
  // ModPowSecret: Self^exp mod |n| for a SECRET exponent (a private key, a
  // CRT exponent, a Diffie-Hellman exponent); every private-key operation
  // goes through it. Whatever the exponent, the squarings, multiplications
  // and table reads depend only on the sizes of n and exp. |n| must be odd
  // (an even modulus raises "Invalid input arguments"); the other errors
  // are ModPow's. With ExpBits > 0 the work depends on ExpBits instead of
  // the modulus's length: a public bound of the exponent (a DSA nonce is
  // below q, far shorter than p); an exponent of more bits raises "Invalid
  // input arguments".
  TBigIntegerPtr ModPowSecret(const TBigInteger& exp, const TBigInteger& n, int32_t ExpBits = 0) const;
  // ModPowSecretPair: r1 = b1.ModPowSecret(e1, n1) and r2 =
  // b2.ModPowSecret(e2, n2), computed together where the kernels allow (the
  // two halves of an RSA private operation). The errors are ModPowSecret's;
  // on an error r1 and r2 are left unchanged.
  static void ModPowSecretPair(const TBigInteger& b1, const TBigInteger& e1, const TBigInteger& n1,
                               const TBigInteger& b2, const TBigInteger& e2, const TBigInteger& n2, TBigIntegerPtr& r1,
                               TBigIntegerPtr& r2);
  // ClearPrepared (in place): forgets the prepared data.
  void ClearPrepared() const;

  // --- primality and random values (bigint_prime.cpp) ----------------------
  // GenRandomBits (in place): a random number of exactly bits bits (top bit
  // set) from rand. A null rand raises "Internal Error"; bits < 1 raises
  // "Invalid input arguments".
  void GenRandomBits(int32_t bits, const IScRandomPtr& rand);
  // GenPseudoPrime: a new random odd probable prime of exactly bits bits
  // (bits >= 2). A confidence of 0 or less uses the standard number of
  // Rabin-Miller rounds for the size, so a composite is never returned.
  static TBigIntegerPtr GenPseudoPrime(int32_t bits, int32_t confidence, const IScRandomPtr& rand);
  // IsProbablePrime: trial division by the primes below 2000, then
  // confidence rounds of Rabin-Miller (none when confidence <= 0), on |Self|.
  bool IsProbablePrime(int32_t confidence) const;
  static bool RabinMillerTest(const TBigInteger& x, int32_t confidence);

  // --- GF(2^m) (gf2m.cpp) ---------------------------------------------------
  // A TBigInteger may hold a polynomial over GF(2) (bit i = coefficient of
  // x^i). The reduction polynomial (modulus) must be a trinomial or a
  // pentanomial with a constant term, prepared by PrepareForGF2mCalc; the
  // operands must be non-negative (Mod_GF2m: any size; the others below
  // 2^m). Violations raise "Invalid input arguments".
  void PrepareForGF2mCalc() const;
  TIntArr GetSetBitsArray() const;
  TBigIntegerPtr Mod_GF2m(const TBigInteger* modulus) const;
  TBigIntegerPtr ModSqr_GF2m(const TBigInteger* modulus) const;
  TBigIntegerPtr ModMul_GF2m(const TBigInteger* bi, const TBigInteger* modulus) const;
  // ModInv_GF2m: an element without inverse (0) raises "Invalid input
  // arguments".
  TBigIntegerPtr ModInv_GF2m(const TBigInteger* modulus) const;
  TBigIntegerPtr ModDiv_GF2m(const TBigInteger* bi, const TBigInteger* modulus) const;

  // --- internal bridge to the limb engine ----------------------------------
  // Magnitude: |Self| as 64-bit limbs (trimmed); negative tells the sign.
  bigint::Limbs Magnitude(bool* negative = nullptr) const;
  // FromMagnitude: the canonical number of sign and magnitude.
  static TBigIntegerPtr FromMagnitude(bool negative, const bigint::Limb* limbs, size_t count);
  static TBigIntegerPtr FromMagnitude(bool negative, const bigint::Limbs& limbs) {
    return FromMagnitude(negative, limbs.data(), limbs.size());
  }

 private:
  using Words = std::vector<uint32_t, bigint::WipingAllocator<uint32_t>>;
  enum class TPrepared : uint8_t { None, Barrett, Polynomial };

  int Compare(const TBigInteger& bi) const;
  void Normalize();
  void SetMagnitude(bool negative, const bigint::Limb* limbs, size_t count);
  void InitFromBcd(int precision, const uint8_t* fraction, size_t fractionSize);
  void TakeValue(TBigInteger& src);
  // PolyArray: the prepared exponents of a reduction polynomial; raises
  // "Invalid input arguments" when modulus is null or not prepared as one.
  static const TIntArr& PolyArray(const TBigInteger* modulus);
  // PolyWords: the used words of a non-negative polynomial; a negative
  // value raises "Invalid input arguments".
  TLongWordArr PolyWords() const;
  static TBigIntegerPtr FromWords(const uint32_t* words, size_t count);

  Words FData;
  int32_t FDataLength = 0;
  mutable std::mutex FLock;
  // Prepared data: a cache of values derived from this one, so computing it
  // does not change the value (the members are mutable, guarded by FLock).
  mutable std::atomic<bool> FIsPrepared{false};
  mutable TPrepared FPreparedKind = TPrepared::None;
  mutable bigint::Limbs FConstant;  // Barrett constant b^(2k) div |Self|
  mutable TIntArr FPolyArrray;      // exponents of the reduction polynomial, descending
};

}  // namespace jvo
