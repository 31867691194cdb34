/*
 * Turns TLS and SSL 3.0 secrets into key material and digests. The TLS PRFs join label and seed
 * and draw their bytes from TPHash, an HMAC chain that works as a stream: TLS 1.0 XORs an MD5 and
 * a SHA-1 stream, TLS 1.2 uses a single one. SSL 3.0 has its own block generator and two pad-based
 * constructions, one with the key before the data and one with the master secret after it. The
 * generators keep their read position between calls, so successive reads return consecutive parts
 * of one stream and their order matters. The hash classes return to a fresh state when they
 * finish.
 */
#include "tls/key_derivation.h"

#include <algorithm>
#include <cstring>

#include "crypto/ct_utils.h"
#include "pki/algorithm_support.h"

namespace jvo {

// --- P_hash -----------------------------------------------------------------

TPHash::TPHash(std::unique_ptr<THashAlgorithm> Hash, std::span<const uint8_t> Secret, const TBytes& Seed) {
  // An empty secret is accepted here, but an empty seed is not.
  if (!Hash || Seed.empty()) RaiseScError(seInvalidInputArgs);
  FHmac = std::make_unique<THMAC>(std::move(Hash), Secret);
  FSeed.assign(Seed.begin(), Seed.end());
  // This is A(1) = HMAC(secret, seed). FA holds the A value for the block about to be made, so it
  // must be set before the first NextBlock.
  SecureAssign(FA, FHmac->ComputeHash(FSeed.data(), 0, static_cast<int32_t>(FSeed.size())));
  NextBlock();
}

TPHash::~TPHash() = default;

// Output block i is HMAC(secret, A(i) + seed). FA moves on to A(i+1) = HMAC(secret, A(i)) only
// after the block is taken; advancing it earlier would skip a block and change every byte that
// follows.
void TPHash::NextBlock() {
  FHmac->TransformBlock(FA.data(), static_cast<int32_t>(FA.size()));
  FHmac->TransformFinalBlock(FSeed.data(), static_cast<int32_t>(FSeed.size()));
  FBlock.assign(FHmac->Hash().begin(), FHmac->Hash().end());
  FHmac->Initialize();
  SecureAssign(FA, FHmac->ComputeHash(FA.data(), 0, static_cast<int32_t>(FA.size())));
  FPosition = 0;
}

void TPHash::GetBytes(uint8_t* Dest, int32_t Count) {
  if (Count < 0) RaiseScError(seInvalidInputArgs);
  while (Count > 0) {
    // A new block is made only when more bytes are needed. With 32-byte blocks, a request for 40
    // bytes copies 32, makes the next block and copies 8; the next call then starts at position 8
    // of that block.
    if (FPosition == static_cast<int32_t>(FBlock.size())) NextBlock();
    const int32_t n = std::min(Count, static_cast<int32_t>(FBlock.size()) - FPosition);
    std::memcpy(Dest, FBlock.data() + FPosition, static_cast<size_t>(n));
    FPosition += n;
    Dest += n;
    Count -= n;
  }
}

TBytes TPHash::GetBytes(int32_t Count) {
  // Checked before the cast, since a negative count would become a huge size_t.
  if (Count < 0) RaiseScError(seInvalidInputArgs);
  TBytes out(static_cast<size_t>(Count));
  GetBytes(out.data(), Count);
  return out;
}

// --- PRFs -------------------------------------------------------------------

TBytes TPrf::GetBytes(int32_t Count) {
  if (Count < 0) RaiseScError(seInvalidInputArgs);
  TBytes out(static_cast<size_t>(Count));
  GetBytes(out.data(), Count);
  return out;
}

// Draws from the same stream as GetBytes, so it advances the position too; only the container type
// of the result differs.
TSecureBytes TPrf::GetSecret(int32_t Count) {
  if (Count < 0) RaiseScError(seInvalidInputArgs);
  TSecureBytes out(static_cast<size_t>(Count));
  GetBytes(out.data(), Count);
  return out;
}

// The label goes in without its terminating zero. As it can't be empty, the result is never empty
// either, which TPHash requires of its seed.
TBytes TPrf::LabelSeed(const char* Label, const TBytes& Seed) {
  if (Label == nullptr || *Label == 0) RaiseScError(seInvalidInputArgs);
  TBytes out(Label, Label + std::strlen(Label));
  out.insert(out.end(), Seed.begin(), Seed.end());
  return out;
}

TTls10Prf::TTls10Prf(std::span<const uint8_t> Secret, const char* Label, const TBytes& Seed, TScHashAlgorithm Hash)
    : TPrf(Hash) {
  const TBytes labelSeed = LabelSeed(Label, Seed);
  // The halves overlap by a byte when the length is odd.
  const size_t half = (Secret.size() + 1) / 2;
  // A 48-byte secret gives two separate halves of 24 bytes. A 5-byte one gives half = 3, so MD5 is
  // keyed with bytes 0-2 and SHA-1 with bytes 2-4. The Hash argument doesn't affect this choice of
  // hashes.
  FMd5 = std::make_unique<TPHash>(TAlgorithmSupport::CreateHash(haMD5), Secret.first(half), labelSeed);
  FSha1 = std::make_unique<TPHash>(TAlgorithmSupport::CreateHash(haSHA1), Secret.last(half), labelSeed);
}

void TTls10Prf::GetBytes(uint8_t* Dest, int32_t Count) {
  if (Count < 0) RaiseScError(seInvalidInputArgs);
  TSecureBytes other(static_cast<size_t>(Count));
  // Both streams must advance by the same Count in every call, or later output would XOR bytes
  // from different positions. Their block sizes differ (16 and 20), which is why each TPHash
  // tracks its own position.
  FMd5->GetBytes(Dest, Count);
  FSha1->GetBytes(other.data(), Count);
  for (int32_t i = 0; i < Count; ++i) Dest[i] ^= other[static_cast<size_t>(i)];
}

TTls12Prf::TTls12Prf(std::span<const uint8_t> Secret, const char* Label, const TBytes& Seed, TScHashAlgorithm Hash)
    : TPrf(Hash) {
  // Every hash other than SHA-384 falls back to SHA-256, while the base class still receives the
  // value as passed.
  FStream = std::make_unique<TPHash>(TAlgorithmSupport::CreateHash(Hash == haSHA2_384 ? haSHA2_384 : haSHA2_256),
                                     Secret, LabelSeed(Label, Seed));
}

void TTls12Prf::GetBytes(uint8_t* Dest, int32_t Count) { FStream->GetBytes(Dest, Count); }

// --- SSL 3.0 ----------------------------------------------------------------

TSsl3KeyGenerator::TSsl3KeyGenerator(std::span<const uint8_t> Secret, const TBytes& Randoms, bool ClientFirst) {
  // Two 32-byte randoms back to back. ClientFirst keeps them in the given order; otherwise the
  // halves are swapped.
  if (Randoms.size() != 64) RaiseScError(seInvalidInputArgs);
  FSecret.assign(Secret.begin(), Secret.end());
  if (ClientFirst) {
    FRandoms.assign(Randoms.begin(), Randoms.end());
  } else {
    FRandoms.assign(Randoms.begin() + 32, Randoms.end());
    FRandoms.insert(FRandoms.end(), Randoms.begin(), Randoms.begin() + 32);
  }
  FMd5 = TAlgorithmSupport::CreateHash(haMD5);
  FSha1 = TAlgorithmSupport::CreateHash(haSHA1);
  NextBlock();
}

TSsl3KeyGenerator::~TSsl3KeyGenerator() = default;

// One block is MD5(secret + SHA1(salt + secret + randoms)), 16 bytes long.
void TSsl3KeyGenerator::NextBlock() {
  // The salt is the letter number FCounter repeated FCounter times: 1 gives "A", 3 gives "CCC", 26
  // gives 26 times "Z". There is no letter after that, so the generator raises instead of going
  // on.
  if (FCounter > 26) RaiseScError(seSsl3PsepdoRandomError);
  TBytes salt(static_cast<size_t>(FCounter), static_cast<uint8_t>(64 + FCounter));
  FSha1->TransformBlock(salt.data(), static_cast<int32_t>(salt.size()));
  FSha1->TransformBlock(FSecret.data(), static_cast<int32_t>(FSecret.size()));
  FSha1->TransformFinalBlock(FRandoms.data(), static_cast<int32_t>(FRandoms.size()));
  FSha1->Initialize();
  FMd5->TransformBlock(FSecret.data(), static_cast<int32_t>(FSecret.size()));
  FMd5->TransformFinalBlock(FSha1->Hash().data(), static_cast<int32_t>(FSha1->Hash().size()));
  FBlock.assign(FMd5->Hash().begin(), FMd5->Hash().end());
  FMd5->Initialize();
  FPosition = 0;
  ++FCounter;
}

TSecureBytes TSsl3KeyGenerator::GetBytes(int32_t Count) {
  if (Count < 0) RaiseScError(seInvalidInputArgs);
  TSecureBytes out(static_cast<size_t>(Count));
  int32_t done = 0;
  while (done < Count) {
    // Fetching lazily means the counter limit raises only when bytes beyond the last block are
    // really wanted.
    if (FPosition == 16) NextBlock();
    const int32_t n = std::min(Count - done, 16 - FPosition);
    std::memcpy(out.data() + done, FBlock.data() + FPosition, static_cast<size_t>(n));
    FPosition += n;
    done += n;
  }
  return out;
}

// The SSL 3.0 pad depends on the hash, and only MD5 and SHA-1 have one; any other hash raises.
int32_t Ssl3PadLength(TScHashAlgorithm Hash) {
  if (Hash == haMD5) return 48;
  if (Hash == haSHA1) return 40;
  RaiseScError(seInvalidHashAlgorithm);
}

TSsl3Mac::TSsl3Mac(TScHashAlgorithm Hash, std::span<const uint8_t> Secret) {
  if (Secret.empty()) RaiseScError(seInvalidInputArgs);
  const int32_t pad = Ssl3PadLength(Hash);
  FInner = TAlgorithmSupport::CreateHash(Hash);
  FPad1.assign(static_cast<size_t>(pad), 0x36);
  FPad2.assign(static_cast<size_t>(pad), 0x5C);
  FKeyValue.assign(Secret.begin(), Secret.end());
  Initialize();
}

TSsl3Mac::~TSsl3Mac() = default;

void TSsl3Mac::Initialize() {
  FInner->Initialize();
  FPrefixed = false;
}

// The key and the 0x36 pad go in ahead of the first data, once per message; FPrefixed records
// that. Empty data still triggers the prefix.
void TSsl3Mac::HashData(const uint8_t* Data, int32_t Offset, int32_t Count) {
  if (!FPrefixed) {
    FInner->TransformBlock(FKeyValue.data(), static_cast<int32_t>(FKeyValue.size()));
    FInner->TransformBlock(FPad1.data(), static_cast<int32_t>(FPad1.size()));
    FPrefixed = true;
  }
  if (Data != nullptr && Count > 0) FInner->TransformBlock(Data + Offset, Count);
}

// Returns H(key + pad2 + H(key + pad1 + data)). A message without data still needs the prefix,
// hence the empty HashData call. The inner digest is copied out because the same hash object then
// computes the outer one.
TBytes TSsl3Mac::FinishHash() {
  if (!FPrefixed) HashData(nullptr, 0, 0);
  FInner->TransformFinalBlock(nullptr, 0);
  const TSecureBytes inner = SecureCopy(FInner->Hash());
  FInner->Initialize();
  FInner->TransformBlock(FKeyValue.data(), static_cast<int32_t>(FKeyValue.size()));
  FInner->TransformBlock(FPad2.data(), static_cast<int32_t>(FPad2.size()));
  FInner->TransformFinalBlock(inner.data(), static_cast<int32_t>(inner.size()));
  TBytes out = FInner->Hash();
  FInner->Initialize();
  FPrefixed = false;
  return out;
}

int32_t TSsl3Mac::GetInstanceHashSize() { return FInner->HashSize(); }

// Hash is borrowed, not owned, and is deliberately not reset: it may already have absorbed the
// messages that this digest has to cover.
TSsl3MasterHash::TSsl3MasterHash(TScHashAlgorithm HashId, THashAlgorithm* Hash, std::span<const uint8_t> MasterSecret)
    : FHash(Hash) {
  if (MasterSecret.empty() || Hash == nullptr) RaiseScError(seInvalidInputArgs);
  const int32_t pad = Ssl3PadLength(HashId);
  FPad1.assign(static_cast<size_t>(pad), 0x36);
  FPad2.assign(static_cast<size_t>(pad), 0x5C);
  FKeyValue.assign(MasterSecret.begin(), MasterSecret.end());
}

TSsl3MasterHash::~TSsl3MasterHash() = default;

void TSsl3MasterHash::HashData(const uint8_t* Data, int32_t Offset, int32_t Count) {
  if (Data != nullptr && Count > 0) FHash->TransformBlock(Data + Offset, Count);
}

// Here the secret follows the data: H(secret + pad2 + H(data + secret + pad1)). The borrowed hash
// is left initialized for its owner.
TBytes TSsl3MasterHash::FinishHash() {
  FHash->TransformBlock(FKeyValue.data(), static_cast<int32_t>(FKeyValue.size()));
  FHash->TransformFinalBlock(FPad1.data(), static_cast<int32_t>(FPad1.size()));
  const TSecureBytes inner = SecureCopy(FHash->Hash());
  FHash->Initialize();
  FHash->TransformBlock(FKeyValue.data(), static_cast<int32_t>(FKeyValue.size()));
  FHash->TransformBlock(FPad2.data(), static_cast<int32_t>(FPad2.size()));
  FHash->TransformFinalBlock(inner.data(), static_cast<int32_t>(inner.size()));
  TBytes out = FHash->Hash();
  FHash->Initialize();
  return out;
}

int32_t TSsl3MasterHash::GetInstanceHashSize() { return FHash->HashSize(); }

// --- MD5 and SHA-1 side by side ---------------------------------------------

TMD5SHA1CSP::TMD5SHA1CSP()
    : FMd5(TAlgorithmSupport::CreateHash(haMD5)), FSha1(TAlgorithmSupport::CreateHash(haSHA1)) {}

void TMD5SHA1CSP::Initialize() {
  FMd5->Initialize();
  FSha1->Initialize();
}

void TMD5SHA1CSP::HashData(const uint8_t* Data, int32_t Offset, int32_t Count) {
  if (Data == nullptr || Count <= 0) return;
  FMd5->TransformBlock(Data + Offset, Count);
  FSha1->TransformBlock(Data + Offset, Count);
}

// Gives 36 bytes, the MD5 digest (16) followed by the SHA-1 digest (20). FProtocol and
// FMasterSecret are read only here, so they may be set after data has been hashed. For SSL 3.0 the
// running hashes are finished through TSsl3MasterHash, which needs a master secret.
TBytes TMD5SHA1CSP::FinishHash() {
  TBytes md5, sha1;
  if (FProtocol == tpSsl30) {
    if (FMasterSecret.empty()) RaiseScError(seInvalidInputArgs);
    md5 = TSsl3MasterHash(haMD5, FMd5.get(), FMasterSecret).Finish();
    sha1 = TSsl3MasterHash(haSHA1, FSha1.get(), FMasterSecret).Finish();
  } else {
    FMd5->TransformFinalBlock(nullptr, 0);
    FSha1->TransformFinalBlock(nullptr, 0);
    md5 = FMd5->Hash();
    sha1 = FSha1->Hash();
    FMd5->Initialize();
    FSha1->Initialize();
  }
  md5.insert(md5.end(), sha1.begin(), sha1.end());
  return md5;
}

}  // namespace jvo
