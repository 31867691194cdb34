// The GCM part of the mode engine (NIST SP 800-38D): counter blocks with
// inc32, GHASH over AAD and ciphertext, the tag, and the tag check.
#include <cstring>

#include "crypto/ct_utils.h"
#include "crypto/dec_util.h"
#include "crypto/symmetric_algorithm.h"

namespace jvo {

void TSymmetricAlgorithm::PrepareGHASH() {
  CheckInitialized();
  uint8_t h[16] = {};
  EncodeBlock(h, 0, 0);
  GHashPrepare(FGcmPreCalc, h);
  SecureZero(h, sizeof(h));
}

void TSymmetricAlgorithm::StartGCM() {
  FTag = FVector;
  EncodeBlock(FTag.data(), 0, 0);  // E(J0)
  std::memset(FGHASH.data(), 0, 16);
  GHashUpdate(FGcmPreCalc, FGHASH.data(), FAAD.data(), FAAD.size());
}

void TSymmetricAlgorithm::FinishGCM(int32_t Count) {
  // [len(A)]64 || [len(C)]64, both in bits (SP 800-38D, 7.1 step 5).
  uint8_t len[16];
  PutUInt64BE(static_cast<uint64_t>(FAAD.size()) * 8, len, 0);
  PutUInt64BE(static_cast<uint64_t>(Count) * 8, len, 8);
  GHashBlocks(FGcmPreCalc, FGHASH.data(), len, 1);
  XorBuffers(FTag.data(), 0, FGHASH.data(), 16);
}

void TSymmetricAlgorithm::GCMKeystream(uint8_t* Buffer, int32_t Count) {
  size_t whole = static_cast<size_t>(Count) / 16;
  size_t n = static_cast<size_t>(Count) % 16;
  if (whole) {
    Inc32(FVector.data());
    uint32_t low = GetUInt32BE(FVector.data(), 12);
    if (static_cast<uint64_t>(low) + (whole - 1) <= 0xFFFFFFFFull) {
      // No wrap of the 32-bit counter inside this run: the bulk counter
      // (which carries into byte 11 only on a wrap) gives the same blocks.
      uint8_t ctr[16];
      std::memcpy(ctr, FVector.data(), 16);
      CTRBlocks(Buffer, whole, ctr);
      PutUInt32BE(low + static_cast<uint32_t>(whole - 1), FVector.data(), 12);
    } else {
      for (size_t i = 0; i < whole; ++i) {
        if (i) Inc32(FVector.data());
        FBuffer = FVector;
        EncodeBlock(FBuffer.data(), 0, 0);
        XorBuffers(Buffer + 16 * i, 0, FBuffer.data(), 16);
      }
    }
  }
  if (n) {
    Inc32(FVector.data());
    FBuffer = FVector;
    EncodeBlock(FBuffer.data(), 0, 0);
    XorBuffers(Buffer + 16 * whole, 0, FBuffer.data(), static_cast<int32_t>(n));
  }
}

bool TSymmetricAlgorithm::GCMBlocks(uint8_t*, size_t, const uint8_t*, uint8_t*, bool) { return false; }

int32_t TSymmetricAlgorithm::GCMOnePass(uint8_t* Buffer, int32_t Count, bool Decrypt) {
  const size_t whole = static_cast<size_t>(Count) / 16;
  if (whole == 0) return 0;
  uint8_t ctr[16];
  std::memcpy(ctr, FVector.data(), 16);
  Inc32(ctr);
  const uint32_t low = GetUInt32BE(ctr, 12);
  // A run in which the 32-bit counter wraps goes the two-pass way, which
  // steps the counter block by block.
  if (static_cast<uint64_t>(low) + (whole - 1) > 0xFFFFFFFFull) return 0;
  if (!GCMBlocks(Buffer, whole, ctr, FGHASH.data(), Decrypt)) return 0;
  PutUInt32BE(low + static_cast<uint32_t>(whole - 1), FVector.data(), 12);
  return static_cast<int32_t>(whole * 16);
}

void TSymmetricAlgorithm::EncodeGCM(uint8_t* Buffer, int32_t Count) {
  StartGCM();
  const int32_t done = GCMOnePass(Buffer, Count, false);
  GCMKeystream(Buffer + done, Count - done);
  GHashUpdate(FGcmPreCalc, FGHASH.data(), Buffer + done, static_cast<size_t>(Count - done));
  FinishGCM(Count);
}

void TSymmetricAlgorithm::DecodeGCM(uint8_t* Buffer, int32_t Count) {
  // A forged message never yields plaintext: without a one-pass routine the
  // tag is checked over the ciphertext before anything is decrypted; with
  // one, the blocks it decrypted are encrypted back before the error.
  StartGCM();
  const TBytes j0 = FVector;
  const int32_t done = GCMOnePass(Buffer, Count, true);
  GHashUpdate(FGcmPreCalc, FGHASH.data(), Buffer + done, static_cast<size_t>(Count - done));
  FinishGCM(Count);
  bool ok = FReceivedTag.size() == 16 && ConstantTimeEqual(FReceivedTag.data(), FTag.data(), 16);
  if (!ok) {
    if (done > 0) {
      FVector = j0;
      GCMKeystream(Buffer, done);
      FVector = j0;
    }
    throw Exception(SInvalidEncData);
  }
  GCMKeystream(Buffer + done, Count - done);
}

}  // namespace jvo
