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

void TSymmetricAlgorithm::EncodeGCM(uint8_t* Buffer, int32_t Count) {
  StartGCM();
  GCMKeystream(Buffer, Count);
  GHashUpdate(FGcmPreCalc, FGHASH.data(), Buffer, static_cast<size_t>(Count));
  FinishGCM(Count);
}

void TSymmetricAlgorithm::DecodeGCM(uint8_t* Buffer, int32_t Count) {
  // The tag is checked over the ciphertext before anything is decrypted, so
  // a forged message never yields plaintext.
  StartGCM();
  GHashUpdate(FGcmPreCalc, FGHASH.data(), Buffer, static_cast<size_t>(Count));
  FinishGCM(Count);
  bool ok = FReceivedTag.size() == 16 && ConstantTimeEqual(FReceivedTag.data(), FTag.data(), 16);
  if (!ok) throw Exception(SInvalidEncData);
  GCMKeystream(Buffer, Count);
}

}  // namespace jvo
