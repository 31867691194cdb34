/*
 * Key pairs, scalar multiplication, point coding and signatures for two curve families:
 * Weierstrass curves on big integers and Curve25519 on plain 32-byte arrays. A Weierstrass
 * operation asks Engine() first; if there is one, scalars and points go to it as fixed-length
 * bytes and come back as points with Z = 1. Otherwise the work falls to MultiplyPointVartime,
 * built on the add, double, negate and ToAffine steps that the field subclasses supply. The
 * parameters must be set before InitField runs, and both before other operations. Foreign points
 * enter through DecodePoint, which checks them against the curve; the big-integer multiplication
 * does not check again.
 */
#include "pki/ec_curve.h"

#include <cstring>

#include "crypto/ct_utils.h"
#include "pki/curve25519.h"
#include "pki/packet_io.h"
#include "pki/sc_error.h"
#include "pki/storage_item.h"
#include "rtl/exception.h"

namespace jvo {

namespace {

// A null source is reported as nil, but target is dereferenced and must exist.
[[noreturn]] void CannotAssign(const TObject* source, const TObject* target) {
  throw EConvertError(u"Cannot assign a " + (source ? source->ClassName() : String(u"nil")) + u" to a " +
                      target->ClassName());
}

// Gives the receiver its own integer, so that a later in-place change such as SetToZero does not
// reach the source; null stays null.
TBigIntegerPtr Copy(const TBigIntegerPtr& v) { return v ? std::make_unique<TBigInteger>(*v) : nullptr; }

bool IsOne(const TBigIntegerPtr& v) { return v && v->BitCount() == 1; }
// A missing value counts as zero, so a point whose Z was never set is treated as the point at
// infinity.
bool IsZero(const TBigIntegerPtr& v) { return !v || v->BitCount() == 0; }

// Never returns null: with neither a given nor a global generator it raises, so callers may
// dereference the result at once.
IScRandomPtr RandomOrGlobal(const IScRandomPtr& random) {
  IScRandomPtr r = random ? random : GlobalRandom();
  if (!r) throw Exception(u"Internal Error");
  return r;
}

// The class check has to come before the static_cast, which verifies nothing itself; a wrong class
// becomes seInvalidInputArgs. The three helpers below follow the same pattern.
const TEcProjectivePoint& AsProjective(const TEcPoint* p) {
  if (!IsClassByName(p, TEcProjectivePoint::ClassInfo())) throw EScError(seInvalidInputArgs);
  return static_cast<const TEcProjectivePoint&>(*p);
}

const TEc25519Point& As25519(const TEcPoint* p) {
  if (!IsClassByName(p, TEc25519Point::ClassInfo())) throw EScError(seInvalidInputArgs);
  return static_cast<const TEc25519Point&>(*p);
}

const T32BytesField& As32(const TObject* v) {
  if (!IsClassByName(v, T32BytesField::ClassInfo())) throw EScError(seInvalidInputArgs);
  return static_cast<const T32BytesField&>(*v);
}

const TBigInteger& AsBig(const TObject* v) {
  if (!IsClassByName(v, TBigInteger::ClassInfo())) throw EScError(seInvalidInputArgs);
  return static_cast<const TBigInteger&>(*v);
}

// Wiped: a byte array that is overwritten with zeros when it goes.
struct Wiped {
  TBytes b;
  // Being a destructor, this also runs when an engine call throws, so secret bytes are cleared on
  // the error paths too.
  ~Wiped() { SecureZero(b); }
};

}  // namespace

// --- values and points -------------------------------------------------------

T32BytesField::T32BytesField(const TBytes& data) {
  if (data.size() >= 32) std::memcpy(FValue, data.data(), 32);
}

T32BytesField::~T32BytesField() { SecureZero(FValue, sizeof FValue); }

void T32BytesField::Assign(const TObject* source) {
  if (!IsClassByName(source, T32BytesField::ClassInfo())) CannotAssign(source, this);
  std::memcpy(FValue, static_cast<const T32BytesField*>(source)->FValue, 32);
}

bool T32BytesField::Equal(const T32BytesField& other) const { return std::memcmp(FValue, other.FValue, 32) == 0; }

void TEcProjectivePoint::Assign(const TEcPoint* source) {
  // A null source leaves the point unchanged and is not an error; only a source of another class
  // raises.
  if (source == nullptr) return;
  if (!IsClassByName(source, TEcProjectivePoint::ClassInfo())) CannotAssign(source, this);
  if (source == this) return;
  auto& s = static_cast<const TEcProjectivePoint&>(*source);
  FX = Copy(s.FX);
  FY = Copy(s.FY);
  FZ = Copy(s.FZ);
}

bool TEcProjectivePoint::Equals(const TEcPoint* other) const {
  if (!IsClassByName(other, TEcProjectivePoint::ClassInfo())) return false;
  auto& o = static_cast<const TEcProjectivePoint&>(*other);
  auto same = [](const TBigIntegerPtr& a, const TBigIntegerPtr& b) { return !a || a->Equal(b.get()); };
  return same(FX, o.FX) && same(FY, o.FY) && same(FZ, o.FZ);
}

void TEc25519Point::Assign(const TEcPoint* source) {
  if (source == nullptr) return;
  if (!IsClassByName(source, TEc25519Point::ClassInfo())) CannotAssign(source, this);
  std::memcpy(FValue, static_cast<const TEc25519Point*>(source)->FValue, 32);
}

bool TEc25519Point::Equals(const TEcPoint* other) const {
  if (!IsClassByName(other, TEc25519Point::ClassInfo())) return false;
  return std::memcmp(FValue, static_cast<const TEc25519Point*>(other)->FValue, 32) == 0;
}

void CopyPoint(const TEcProjectivePoint& source, TEcProjectivePoint& destination) {
  if (&source == &destination) return;
  destination.FX = Copy(source.FX);
  destination.FY = Copy(source.FY);
  destination.FZ = Copy(source.FZ);
}

// Only Z marks infinity. X and Y keep their old values, or stay null on a fresh point, so code
// must test Z before it reads them.
void SetPointAtInfinity(TEcProjectivePoint& point) {
  if (point.FZ)
    point.FZ->SetToZero();
  else
    point.FZ = std::make_unique<TBigInteger>(int64_t{0});
}

// Pads but never cuts: a value longer than FSize bytes comes back at its full length.
TBytes EcIntegerToBytes(const TEllipticCurve& curve, const TBigInteger& value) {
  TBytes b = value.GetBytes();
  if (static_cast<int32_t>(b.size()) < curve.FSize) b.insert(b.begin(), curve.FSize - b.size(), 0);
  return b;
}

// Slides a 5-bit window w up the scalar and takes an odd digit from -15 to 15 whenever w is odd,
// which leaves at least three zeros between nonzero digits except near the top. For k = 49 (c = 6)
// w starts as 17, giving the digit -15 and a carry; the carry comes out as the digit 1 at position
// 6, and 64 - 15 = 49.
std::vector<int32_t> ComputeNaf(const TBigInteger& k) {
  const int32_t c = k.BitCount();
  // One digit more than k has bits, since a carry can pass the top bit: 49 has 6 bits but needs
  // position 6.
  std::vector<int32_t> digits(static_cast<size_t>(c) + 1);
  int32_t w = static_cast<int32_t>(k.IntValue() & 31);
  int32_t i = 0;
  while (i + 5 < c || w != 0) {
    int32_t d = 0;
    if (w & 1) {
      if (!(w & 16))
        d = w;
      else if (i + 5 < c)
        d = w - 32;
      else
        d = w - 16;
    }
    // The digit must be zero or odd and within 15, because MultiplyPointVartime uses half its
    // magnitude as an index into a table of eight odd multiples.
    if (d < -15 || d > 15 || (d != 0 && !(d & 1))) throw EScError(sewNAFError);
    w -= d;
    // After a nonzero digit only a carry may remain in the window, that is 0, 16 or 32.
    if (d != 0 && w != 0 && w != 16 && w != 32) throw EScError(sewNAFError);
    if (i >= c + 1) throw EScError(sewNAFError);
    digits[static_cast<size_t>(i)] = d;
    // Moves the window up one position and brings in the next bit of k at weight 16; a carry of 32
    // becomes 16 here and can make 32 again with that bit.
    w = w / 2 + k.GetBit(i + 5) * 16;
    if (w > 32) throw EScError(sewNAFError);
    ++i;
  }
  digits.resize(static_cast<size_t>(i));
  return digits;
}

// --- Weierstrass curves ------------------------------------------------------

std::unique_ptr<TEllipticCurve> CreateCurve(TScECName name) {
  const TScECParameters& record = CurveParameters(name);
  switch (record.CryptographyClass) {
    case TScECCurveClass::PrimeField:
      return std::make_unique<TPrimeFieldCurve>(record);
    case TScECCurveClass::BinaryField:
      return std::make_unique<TBinaryFieldCurve>(record);
    default:
      // The record's values are not read here: the object starts with its defaults, FKind being
      // ckX25519, so a caller wanting Ed25519 sets FKind itself.
      return std::make_unique<TCurve25519>();
  }
}

// Parses the hexadecimal table row into big integers. It does not call InitField; the subclass
// constructors do so right after it. FCofactor keeps its value, so a named curve relies on the
// size test in MayHaveCofactor.
void TWeierstrassCurve::FromRecord(const TScECParameters& record) {
  FIsNamed = true;
  FSize = record.Size;
  FP = std::make_unique<TBigInteger>(record.p, 16);
  FA = std::make_unique<TBigInteger>(record.a, 16);
  FB = std::make_unique<TBigInteger>(record.b, 16);
  FN = std::make_unique<TBigInteger>(record.n, 16);
  FG = std::make_unique<TEcProjectivePoint>(std::make_unique<TBigInteger>(record.Gx, 16),
                                            std::make_unique<TBigInteger>(record.Gy, 16),
                                            std::make_unique<TBigInteger>(int64_t{1}));
}

int32_t TWeierstrassCurve::GetBitSize() const { return FP ? FP->BitCount() : 0; }

void TWeierstrassCurve::Assign(const TEllipticCurve* source) {
  if (source == nullptr) return;
  if (source->ClassType() != ClassType()) CannotAssign(source, this);
  auto& s = static_cast<const TWeierstrassCurve&>(*source);
  FIsNamed = s.FIsNamed;
  FSize = s.FSize;
  FSeed = s.FSeed;
  FCofactor = s.FCofactor;
  FP = Copy(s.FP);
  FA = Copy(s.FA);
  FB = Copy(s.FB);
  FN = Copy(s.FN);
  FG.reset();
  if (s.FG) {
    FG = std::make_unique<TEcProjectivePoint>();
    CopyPoint(*s.FG, *FG);
  }
  // Has to stay last: the field setup belongs to the parameters just copied, not to the ones this
  // object held before.
  InitField();
}

// Compares the domain parameters only; seed, cofactor and the named flag do not count. Two absent
// parameters match, but a curve without a base point equals nothing.
bool TWeierstrassCurve::Equals(const TEllipticCurve* other) const {
  if (other == nullptr || other->ClassType() != ClassType()) return false;
  auto& o = static_cast<const TWeierstrassCurve&>(*other);
  auto eq = [](const TBigIntegerPtr& a, const TBigIntegerPtr& b) { return a && b ? a->Equal(*b) : !a && !b; };
  return FSize == o.FSize && eq(FP, o.FP) && eq(FA, o.FA) && eq(FB, o.FB) && eq(FN, o.FN) && FG && o.FG &&
         FG->Equals(o.FG.get());
}

bool TWeierstrassCurve::MayHaveCofactor() const {
  // Binary curves always have even order. A prime curve has cofactor 1 when
  // 2n exceeds the Hasse bound p + 1 + 2 sqrt(p).
  if (FCofactor > 1 || IsClassByName(this, TBinaryFieldCurve::ClassInfo())) return true;
  TBigInteger bound(int64_t{1});
  // The shift rounds 2 sqrt(p) up to a power of two. For p = 23 (5 bits) the bound is 24 + 16 =
  // 40: n = 29 gives 58 and rules a cofactor out, n = 13 gives 26 and does not. Rounding up can
  // only cause an order check that was not needed. A stated cofactor of 1 is not relied on.
  auto hasse = FP->Add(1)->Add(*bound.Shl_((FP->BitCount() + 1) / 2 + 1));
  return !FN->Shl_(1)->Greater(*hasse);
}

// RandomScalar: uniform in [1, n-1]: bit-length-of-n random values drawn
// again while 0 or not below n (no modulo bias).
TBigIntegerPtr TWeierstrassCurve::RandomScalar(const IScRandomPtr& random) const {
  IScRandomPtr rnd = RandomOrGlobal(random);
  const int32_t bits = FN->BitCount();
  Wiped buf;
  buf.b.resize(static_cast<size_t>((bits + 7) / 8));
  for (;;) {
    rnd->Random(buf.b, 0, static_cast<int32_t>(buf.b.size()));
    // Clears the bits above the length of n in the leading byte. For a 521-bit n there are 66
    // bytes and 7 spare bits, so the mask is 1. Without it nearly every draw would be too large
    // and the loop would run far longer.
    buf.b[0] &= static_cast<uint8_t>(0xFF >> (8 * buf.b.size() - bits));
    auto d = std::make_unique<TBigInteger>(buf.b);
    if (d->BitCount() != 0 && d->Less(*FN)) return d;
  }
}

namespace {

// FixedScalar: k's magnitude as exactly count big-endian bytes, written from
// its words in one pass whatever their values (the word count of a
// TBigInteger is its own). A value wider than count bytes, which only an
// out-of-range caller value is, raises seInvalidInputArgs or, with
// reduceWide, is reduced modulo n on big integers first.
void FixedScalar(const TBigInteger& k, const TBigInteger& n, size_t count, TBytes& out, bool reduceWide) {
  // Only the magnitude is copied below, so a negative value would silently turn into its positive
  // counterpart.
  if (k.IsNegative()) throw EScError(seInvalidInputArgs);
  TLongWordArr words = k.GetData();
  if (words.size() * 4 > count) {
    if (!reduceWide) throw EScError(seInvalidInputArgs);
    // The unreduced scalar is cleared before the assignment gives up its buffer.
    SecureZero(words.data(), words.size() * sizeof(uint32_t));
    // The reduced words are not measured again, so count must be at least four times the word
    // count of n, or the index below would run past the start.
    words = k.Mod_(n)->GetData();
  }
  out.assign(count, 0);
  // Words come least significant first and the output is big-endian: with count = 8, the word
  // 0x01020304 at index 0 puts 04 in out[7] and 01 in out[4], and the first four bytes stay 0.
  for (size_t i = 0; i < words.size(); ++i)
    for (size_t b = 0; b < 4; ++b) out[count - 1 - (4 * i + b)] = static_cast<uint8_t>(words[i] >> (8 * b));
  SecureZero(words.data(), words.size() * sizeof(uint32_t));
}

}  // namespace

bool TWeierstrassCurve::IsPrivateScalar(const TBigInteger& d) {
  if (d.IsNegative()) return false;
  if (const TCurveEngine* e = Engine()) {
    Wiped b;
    try {
      // Reduction is off on purpose: with it, a value too wide for the engine would be brought
      // below n and could be accepted.
      FixedScalar(d, *FN, static_cast<size_t>(e->ScalarInputSize()), b.b, false);
    } catch (const EScError&) {
      return false;  // wider than any scalar of the curve
    }
    return e->IsValidScalar(b.b.data(), b.b.size());
  }
  return d.BitCount() != 0 && d.Less(*FN);
}

// Class and size are compared first, which spares parsing the hexadecimal strings of most rows.
// The base point is matched on X and Y alone, so it is expected in affine form.
int TWeierstrassCurve::NamedCurveId(TScECCurveClass family) const {
  if (!FP || !FA || !FB || !FN || !FG || !FG->FX || !FG->FY) return -1;
  for (int i = 0; i < kCurveCount; ++i) {
    const TScECParameters& c = CurveParameters(static_cast<TScECName>(i));
    if (c.CryptographyClass != family || c.Size != FSize) continue;
    if (TBigInteger(c.p, 16).Equal(*FP) && TBigInteger(c.n, 16).Equal(*FN) && TBigInteger(c.a, 16).Equal(*FA) &&
        TBigInteger(c.b, 16).Equal(*FB) && TBigInteger(c.Gx, 16).Equal(*FG->FX) &&
        TBigInteger(c.Gy, 16).Equal(*FG->FY))
      return i;
  }
  return -1;
}

// Expects a leading format byte, which is skipped, then X and Y of FSize bytes each.
std::unique_ptr<TEcProjectivePoint> TWeierstrassCurve::PointFromEngine(const TBytes& encoded) const {
  auto p = std::make_unique<TEcProjectivePoint>();
  p->FX = std::make_unique<TBigInteger>(encoded, 1, FSize);
  p->FY = std::make_unique<TBigInteger>(encoded, 1 + FSize, FSize);
  p->FZ = std::make_unique<TBigInteger>(int64_t{1});
  return p;
}

void TWeierstrassCurve::GenerateKeyPair(const IScRandomPtr& random, std::unique_ptr<TObject>& privateKey,
                                        std::unique_ptr<TEcPoint>& publicPoint) {
  TBigIntegerPtr d;
  std::unique_ptr<TEcPoint> q;
  if (const TCurveEngine* e = Engine()) {
    Wiped priv;
    TBytes pub;
    e->GenerateKey(*RandomOrGlobal(random), priv.b, pub);
    d = std::make_unique<TBigInteger>(priv.b);
    q = PointFromEngine(pub);
  } else {
    d = RandomScalar(random);
    q = MultiplyPoint(FG.get(), d.get());
  }
  // Checks the finished point whichever branch made it. The cast holds because both branches
  // produce a TEcProjectivePoint.
  if (!IsOnCurve(static_cast<TEcProjectivePoint&>(*q))) {
    // The pair is handed over even on this failure, so a caller must go by the exception and not
    // by whether the outputs are filled.
    privateKey = std::move(d);
    publicPoint = std::move(q);
    throw EScError(seWrongEllipticCurvesParameters);
  }
  privateKey = std::move(d);
  publicPoint = std::move(q);
}

std::unique_ptr<TEcPoint> TWeierstrassCurve::MultiplyPoint(const TEcPoint* point, const TObject* scalar) {
  const TEcProjectivePoint& p = AsProjective(point);
  const TBigInteger& k = AsBig(scalar);
  // EncodePoint writes X and Y without looking at Z beyond zero, so a point that is not affine
  // would be sent to the engine as a different point.
  if (!IsOne(p.FZ) || !p.FX || !p.FY) throw EScError(seInvalidInputArgs);
  if (const TCurveEngine* e = Engine()) {
    Wiped in, kb;
    // Here a scalar too wide for the engine's input is reduced modulo n, unlike in signing, where
    // it is refused.
    FixedScalar(k, *FN, static_cast<size_t>(e->ScalarInputSize()), in.b, true);
    if (!e->ReduceScalar(in.b.data(), in.b.size(), kb.b)) throw EScError(sePointInfinitive);
    TBytes enc;
    try {
      enc = EncodePoint(&p);  // a coordinate wider than the field does not encode
    } catch (const Exception&) {
      throw EScError(seWrongECPointFormat);
    }
    Wiped out;
    out.b = e->Multiply(enc.data(), enc.size(), kb.b.data(), kb.b.size());
    return PointFromEngine(out.b);
  }
  return MultiplyPointVartime(p, k);
}

// Processes the signed digits from the top with a table of the odd multiples P, 3P up to 15P. The
// table is never negated; the running sum changes sign instead. For 49 the sum grows from P to
// 64P, is negated at the digit -15, becomes -49P by adding 15P, and is negated once more at the
// end.
std::unique_ptr<TEcProjectivePoint> TWeierstrassCurve::MultiplyPointVartime(const TEcProjectivePoint& p,
                                                                           const TBigInteger& k) {
  if (!IsOne(p.FZ)) throw EScError(seInvalidInputArgs);
  if (k.IsNegative()) throw EScError(seInvalidInputArgs);
  std::vector<int32_t> digits = ComputeNaf(k);
  TEcProjectivePoint T[8];
  CopyPoint(p, T[0]);
  auto R = std::make_unique<TEcProjectivePoint>();
  // R holds 2P while the table is built, each entry being the previous one plus 2P, and is then
  // reused as the running sum.
  DoublePoint(T[0], *R);
  // A point with Z = 0 has no affine form, so infinity is left as it is.
  if (KeepPrecomputedAffine() && !IsZero(R->FZ)) ToAffine(*R);
  for (int j = 1; j < 8; ++j) {
    AddPoints(T[j - 1], *R, T[j]);
    if (KeepPrecomputedAffine() && !IsZero(T[j].FZ)) ToAffine(T[j]);
  }
  bool started = false, negative = false;
  for (size_t i = digits.size(); i-- > 0;) {
    const int32_t d = digits[i];
    // Source and result are the same object here and in the AddPoints call below, so the field
    // implementations must allow that.
    if (started) DoublePoint(*R, *R);
    if (d == 0) continue;
    // Before the first nonzero digit R still holds 2P from the table, so only the flag changes and
    // there is no sum to negate.
    if ((d < 0) != negative) {
      if (started) NegatePoint(*R);
      negative = !negative;
    }
    // Halving the odd magnitude gives the table index: 1 maps to T[0], 3 to T[1], 15 to T[7].
    const TEcProjectivePoint& t = T[(d < 0 ? -d : d) / 2];
    if (!started) {
      CopyPoint(t, *R);
      started = true;
    } else {
      AddPoints(*R, t, *R);
    }
  }
  if (!started)
    SetPointAtInfinity(*R);
  else if (negative)
    NegatePoint(*R);
  // Infinity reaches this call too, for a zero scalar among others. DecodePoint depends on a
  // product at infinity ending in sePointInfinitive.
  ToAffine(*R);
  return R;
}

// Accepts just the uncompressed form, a byte 4 followed by X and Y; with FSize = 32 that is
// exactly 65 bytes. The checks run from cheap to costly: length, field range, curve equation, then
// the order where a cofactor is possible.
std::unique_ptr<TEcPoint> TWeierstrassCurve::DecodePoint(const TBytes& data, int32_t offset, int32_t count) {
  if (offset < 0 || count < 0 || static_cast<size_t>(offset) + count > data.size())
    throw EScError(seWrongECPointFormat);
  auto p = std::make_unique<TEcProjectivePoint>();
  // The point at infinity (the single byte 0) is no public key and no
  // key share: refused like any other bad encoding.
  if (count != 2 * FSize + 1 || data[offset] != 4) throw EScError(seWrongECPointFormat);
  p->FX = std::make_unique<TBigInteger>(data, offset + 1, FSize);
  p->FY = std::make_unique<TBigInteger>(data, offset + 1 + FSize, FSize);
  p->FZ = std::make_unique<TBigInteger>(int64_t{1});
  // Coordinates are field elements: below p (prime) or of degree below m.
  const bool binary = IsClassByName(this, TBinaryFieldCurve::ClassInfo());
  auto inField = [&](const TBigInteger& v) {
    // A polynomial of degree m has m + 1 bits, so a reduced element must have fewer bits than FP;
    // comparing it as a number would not express that rule.
    return binary ? v.BitCount() < FP->BitCount() : v.Less(*FP);
  };
  if (!inField(*p->FX) || !inField(*p->FY)) throw EScError(seWrongECPointFormat);
  if (binary) {
    if (const TCurveEngine* e = Engine()) {
      // On the curve, x not 0 and of order n, on fixed-size field elements.
      if (!e->IsValidPoint(data.data() + offset, static_cast<size_t>(count))) throw EScError(seWrongECPointFormat);
      return p;
    }
  }
  if (!IsOnCurve(*p)) throw EScError(seWrongECPointFormat);
  if (MayHaveCofactor()) {
    // n * P must be the point at infinity.
    bool inSubgroup = false;
    try {
      MultiplyPointVartime(*p, *FN);
    } catch (const EScError& e) {
      // The exception is the success case here. A multiplication that returns normally has found a
      // finite point, so P does not have order n; any other error code also leads to refusal.
      inSubgroup = e.ErrorCode() == sePointInfinitive;
    }
    if (!inSubgroup) throw EScError(seWrongECPointFormat);
  }
  return p;
}

// Infinity, including a point without Z, becomes a single zero byte, which DecodePoint does not
// read back. Any other point must already be affine with X and Y set, since they are written as
// they stand.
TBytes TWeierstrassCurve::EncodePoint(const TEcPoint* point) {
  const TEcProjectivePoint& p = AsProjective(point);
  if (IsZero(p.FZ)) return TBytes{0};
  TBytes out{4};
  TBytes x = p.FX->GetBytes(FSize), y = p.FY->GetBytes(FSize);
  out.insert(out.end(), x.begin(), x.end());
  out.insert(out.end(), y.begin(), y.end());
  return out;
}

namespace {

// DigestValue: the leftmost bit-length-of-n bits of the digest.
TBigIntegerPtr DigestValue(const TBytes& digest, const TBigInteger& n) {
  const int32_t bits = n.BitCount();
  const size_t bytes = static_cast<size_t>((bits + 7) / 8);
  const size_t use = std::min(bytes, digest.size());
  auto e = std::make_unique<TBigInteger>(TBytes(digest.begin(), digest.begin() + static_cast<std::ptrdiff_t>(use)));
  if (static_cast<int32_t>(use * 8) > bits) e = e->Shr_(static_cast<int32_t>(use * 8) - bits);
  return e;
}

}  // namespace

// Computes r as the x coordinate of kG modulo n and s = (e + d r) / k modulo n, with a fresh k for
// each attempt, and starts again when r or s is 0.
TBytes TWeierstrassCurve::SignHash(const TBytes& digest, const TObject* privateKey, const TEcPoint* publicPoint) {
  (void)publicPoint;
  const TBigInteger& d = AsBig(privateKey);
  TBigIntegerPtr r, s;
  if (const TCurveEngine* e = Engine()) {
    // The engine refuses a key outside [1, n-1] (seInvalidInputArgs).
    Wiped db;
    FixedScalar(d, *FN, static_cast<size_t>(e->ScalarInputSize()), db.b, false);
    TBytes rb, sb;
    e->Sign(digest.data(), digest.size(), db.b.data(), db.b.size(), *RandomOrGlobal(nullptr), rb, sb);
    r = std::make_unique<TBigInteger>(rb);
    s = std::make_unique<TBigInteger>(sb);
  } else {
    FN->PrepareForBarrettReduction();
    auto ev = DigestValue(digest, *FN);
    for (;;) {
      auto k = RandomScalar(nullptr);
      auto P = MultiplyPointVartime(*FG, *k);
      r = P->FX->Mod_(*FN);
      if (r->BitCount() == 0) continue;
      auto kinv = k->ModInverse(*FN);
      // Cleared as soon as its inverse exists: anyone knowing k for one signature can solve the
      // equation for the private key. The inverse is cleared for the same reason.
      k->SetToZero();
      auto t = d.ModMul(*r, *FN)->Add(*ev)->Mod_(*FN);
      s = kinv->ModMul(*t, *FN);
      kinv->SetToZero();
      if (s->BitCount() != 0) break;
    }
  }
  // The flag selects the encoding alone, and VerifyHashSign reads by the same flag, so signer and
  // verifier must have it set alike.
  if (FSshSignatureFormat) {
    TPacketWriter w;
    w.WriteMPInt(r->GetBytes());
    w.WriteMPInt(s->GetBytes());
    return w.ToBytes();
  }
  return EcdsaDerEncode(r->GetBytes(), s->GetBytes());
}

bool TWeierstrassCurve::VerifyHashSign(const TBytes& digest, const TBytes& signature, const TEcPoint* publicPoint) {
  const TEcProjectivePoint& q = AsProjective(publicPoint);
  TBytes rb, sb;
  if (FSshSignatureFormat) {
    // Two SSH mpints (RFC 4251): non-negative, minimal, nothing after them.
    try {
      TPacketReader reader(signature);
      for (TBytes* v : {&rb, &sb}) {
        *v = reader.ReadString();
        // A set top bit would make the mpint negative.
        if (!v->empty() && ((*v)[0] & 0x80)) return false;
        // A leading zero is allowed only where it keeps the number positive: 00 80 passes, 00 7F
        // is refused. This leaves one encoding for each value.
        if (v->size() >= 2 && (*v)[0] == 0 && !((*v)[1] & 0x80)) return false;
        // An empty mpint stands for zero; it is given one byte so that it is handled as an
        // ordinary number from here on.
        if (v->empty()) v->push_back(0);
      }
      if (reader.GetRestCount() != 0) return false;
    } catch (const Exception&) {
      return false;
    }
  } else if (!EcdsaDerDecode(signature.data(), signature.size(), rb, sb)) {
    return false;
  }
  if (IsZero(q.FZ) || !IsOne(q.FZ)) return false;
  if (const TCurveEngine* e = Engine()) {
    TBytes enc;
    try {
      enc = EncodePoint(&q);  // a coordinate wider than the field does not encode
    } catch (const Exception&) {
      return false;
    }
    return e->Verify(digest.data(), digest.size(), rb.data(), rb.size(), sb.data(), sb.size(), enc.data(), enc.size());
  }
  TBigInteger r(rb), s(sb);
  // Zero has to be excluded before the inversion below, as it has no inverse, and values of n or
  // more would give a second form of the same signature.
  if (r.BitCount() == 0 || !r.Less(*FN) || s.BitCount() == 0 || !s.Less(*FN)) return false;
  FN->PrepareForBarrettReduction();
  auto e = DigestValue(digest, *FN);
  auto w = s.ModInverse(*FN);
  // Both products are reduced modulo n, which also takes care of a digest value that is n or more.
  auto u1 = e->ModMul(*w, *FN), u2 = r.ModMul(*w, *FN);
  // u1 or u2 may be 0 (a digest that is a multiple of n): that product is
  // the point at infinity and the sum is the other one.
  auto product = [&](const TEcProjectivePoint& base, const TBigInteger& u) {
    auto out = std::make_unique<TEcProjectivePoint>();
    if (u.BitCount() == 0) {
      SetPointAtInfinity(*out);
      return out;
    }
    return MultiplyPointVartime(base, u);
  };
  auto P1 = product(*FG, *u1), P2 = product(q, *u2);
  TEcProjectivePoint R;
  // An infinity made by product has null X and Y, so it must not reach AddPoints.
  if (IsZero(P1->FZ)) {
    CopyPoint(*P2, R);
  } else if (IsZero(P2->FZ)) {
    CopyPoint(*P1, R);
  } else {
    AddPoints(*P1, *P2, R);
  }
  // Infinity has no x coordinate to compare, so this test must come before ToAffine.
  if (IsZero(R.FZ)) return false;
  ToAffine(R);
  // x is a field element and can be n or more, while r was reduced when signing; without the
  // reduction some valid signatures would fail.
  return R.FX->Mod_(*FN)->Equal(r);
}

// --- Curve25519 ----------------------------------------------------------

std::unique_ptr<TEc25519Point> DeriveCurve25519PublicKey(const TCurve25519& curve, const T32BytesField& privateKey) {
  auto p = std::make_unique<TEc25519Point>();
  if (curve.FKind == ckX25519) {
    // The standard base point has u = 9 in little-endian order, hence 9 in the first byte and
    // zeros after it.
    uint8_t base[32] = {9};
    X25519(p->FValue, privateKey.FValue, base);
  } else if (curve.FKind == ckEd25519) {
    Ed25519PublicKey(privateKey.FValue, p->FValue);
  } else {
    throw EScError(u"This PreHash type is not supported", seInternalError);
  }
  return p;
}

void TCurve25519::GenerateKeyPair(const IScRandomPtr& random, std::unique_ptr<TObject>& privateKey,
                                  std::unique_ptr<TEcPoint>& publicPoint) {
  IScRandomPtr rnd = RandomOrGlobal(random);
  auto priv = std::make_unique<T32BytesField>();
  // The 32 bytes are kept as drawn; no bits are fixed at this point.
  rnd->Random(priv->FValue, 32);
  // Derived before the key is moved out; if this raises, neither output has been changed.
  publicPoint = DeriveCurve25519PublicKey(*this, *priv);
  privateKey = std::move(priv);
}

void TCurve25519::Assign(const TEllipticCurve* source) {
  if (source == nullptr) return;
  if (source->ClassType() != ClassType()) CannotAssign(source, this);
  auto& s = static_cast<const TCurve25519&>(*source);
  FIsNamed = s.FIsNamed;
  FSize = s.FSize;
  FKind = s.FKind;
}

bool TCurve25519::Equals(const TEllipticCurve* other) const {
  return other != nullptr && other->ClassType() == ClassType() && other->FSize == FSize;
}

std::unique_ptr<TEcPoint> TCurve25519::MultiplyPoint(const TEcPoint* point, const TObject* scalar) {
  const TEc25519Point& p = As25519(point);
  const T32BytesField& k = As32(scalar);
  auto r = std::make_unique<TEc25519Point>();
  // X25519Agree reports failure through its result, which must be tested before r is handed out as
  // a shared value.
  if (!X25519Agree(r->FValue, k.FValue, p.FValue)) throw EScError(seWrongECPointFormat);
  return r;
}

std::unique_ptr<TEcPoint> TCurve25519::DecodePoint(const TBytes& data, int32_t offset, int32_t count) {
  // The length is compared with FSize while 32 bytes are copied below, so FSize must remain 32.
  if (count != FSize || offset < 0 || static_cast<size_t>(offset) + count > data.size())
    throw EScError(seWrongECPointFormat);
  auto p = std::make_unique<TEc25519Point>();
  // The bytes are taken without any check of their value; an unsuitable X25519 value shows up only
  // in MultiplyPoint.
  std::memcpy(p->FValue, data.data() + offset, 32);
  return p;
}

TBytes TCurve25519::EncodePoint(const TEcPoint* point) {
  const TEc25519Point& p = As25519(point);
  return TBytes(p.FValue, p.FValue + 32);
}

// Unlike the Weierstrass version, this one needs the public point, and digest is passed on whole
// without shortening.
TBytes TCurve25519::SignHash(const TBytes& digest, const TObject* privateKey, const TEcPoint* publicPoint) {
  const T32BytesField& k = As32(privateKey);
  const TEc25519Point& p = As25519(publicPoint);
  return Ed25519Sign(digest, k.FValue, p.FValue);
}

bool TCurve25519::VerifyHashSign(const TBytes& digest, const TBytes& signature, const TEcPoint* publicPoint) {
  const TEc25519Point& p = As25519(publicPoint);
  return Ed25519Verify(digest, signature, p.FValue);
}

}  // namespace jvo
