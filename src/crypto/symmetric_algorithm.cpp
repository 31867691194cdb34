/*
 * Runs a cipher's one-block operations over buffers in ECB, CBC or CTR, and hands GCM buffers to
 * EncodeGCM and DecodeGCM. A key goes through SetKey to the cipher's InitKey, which ends in
 * InitEnd; data goes from EncodeBuffer or DecodeBuffer through Crypt to CryptModes and the bulk
 * hooks. FVector holds the IV, and in CTR the running counter, while FFeedback holds the CBC
 * chaining block and FBuffer is scratch space. The IV has to be set after the key, since keying
 * wipes it. The object carries all this state, so calls on it must not overlap.
 */
#include "crypto/symmetric_algorithm.h"

#include <cstring>

#include "crypto/ct_utils.h"
#include "crypto/dec_util.h"
#include "crypto/random.h"

namespace jvo {

const char16_t* const SNotInitialized = u"%s is not initialized. Set Key first";
const char16_t* const SInvalidIV = u"Invalid Initialization Vector";
const char16_t* const SInvalidKeySize = u"Length from Encryption key is invalid.\r\nKeysize for %s must be %d-%d bytes";
const char16_t* const SGCMModeMustBeUsed = u"GCM mode must be used";
const char16_t* const SGCMCannotBeUsed = u"GCM supports only symmetric block ciphers whose block size is 128 bits";
const char16_t* const SInvalidEncData = u"Encrypted data is corrupt";
const char16_t* const SInvalidInputArgs = u"Invalid input arguments";
const char16_t* const SEcbPartialBlock = u"ECB data length must be a multiple of the block size";

void CheckRange(size_t Size, int32_t Offset, int32_t Count) {
  // Count is compared with Size - Offset, so no sum can overflow, and the Offset test before it
  // keeps the subtraction from going below zero. With Size 10 and Offset 8, Count 2 passes and
  // Count 3 throws; Offset 10 with Count 0 passes.
  if (Offset < 0 || Count < 0 || static_cast<size_t>(Offset) > Size ||
      static_cast<size_t>(Count) > Size - static_cast<size_t>(Offset))
    throw Exception(SInvalidInputArgs);
}

TSymmetricAlgorithm::TSymmetricAlgorithm(int32_t BlockSize, int32_t UserSize, const TKeySizes& KeySizes)
    : FLegalKeySizes(KeySizes),
      FIntSize(BlockSize / 4),
      FBuffer(BlockSize),
      FFeedback(BlockSize),
      FVector(BlockSize),
      FTag(BlockSize),
      FGHASH(BlockSize),
      FUser(UserSize),
      FUserSize(UserSize),
      FKeySize(KeySizes.MaxSize / 8),
      FBlockSize(BlockSize) {
  std::memset(&FGcmPreCalc, 0, sizeof(FGcmPreCalc));
}

TSymmetricAlgorithm::~TSymmetricAlgorithm() {
  // In a destructor this call reaches this class's WipeState, not an override, so a derived class
  // with secrets of its own has to wipe them in its own destructor.
  WipeState();
  // WipeState leaves these two alone, so the AAD and the expected tag survive a change of key.
  SecureZero(FAAD);
  SecureZero(FReceivedTag);
}

void TSymmetricAlgorithm::WipeState() {
  FInitialized = false;
  SecureZero(FVector);
  SecureZero(FFeedback);
  SecureZero(FBuffer);
  SecureZero(FTag);
  SecureZero(FGHASH);
  SecureZero(FUser);
  SecureZero(&FGcmPreCalc, sizeof(FGcmPreCalc));
}

void TSymmetricAlgorithm::RaiseNotInitialized() const {
  String msg = SNotInitialized;
  msg.replace(msg.find(u"%s"), 2, ClassName());
  throw Exception(msg);
}

void TSymmetricAlgorithm::SetMode(TCipherMode Value) {
  if (Value == FMode) return;
  if (Value == cmGCM) {
    if (FBlockSize != 16) throw Exception(SGCMCannotBeUsed);
    if (FInitialized) PrepareGHASH();
  }
  FMode = Value;
}

void TSymmetricAlgorithm::SetKey(const TBytes& Key) { SetKey(Key.data(), static_cast<int32_t>(Key.size())); }

void TSymmetricAlgorithm::SetKey(const uint8_t* Key, int32_t KeyLength) {
  FKeySize = KeyLength;
  // CheckKeySize wipes FVector before InitEnd reads it, so passing FVector as the IV is what gives
  // a new key an all-zero IV.
  InitKey(Key, KeyLength, FVector.data());
}

bool TSymmetricAlgorithm::ValidKeySize(int32_t BitLength) const {
  const int64_t min = FLegalKeySizes.MinSize, max = FLegalKeySizes.MaxSize, skip = FLegalKeySizes.SkipSize;
  // Returning early for a zero skip also keeps the modulo below from dividing by zero. With
  // MinSize 128, MaxSize 256 and SkipSize 64, 192 bits passes because 64 % 64 is 0, while 160
  // leaves 32 and fails.
  if (skip <= 0) return BitLength == min;
  if (BitLength < min || BitLength > max) return false;
  return (BitLength - min) % skip == 0;
}

void TSymmetricAlgorithm::CheckKeySize(int32_t KeyLength) {
  FInitialized = false;
  WipeState();
  // The limit of 1 << 24 bytes is tested first so that KeyLength * 8 stays within int32_t: the
  // largest product is 1 << 27.
  if (KeyLength < 0 || KeyLength > (1 << 24) || !ValidKeySize(KeyLength * 8)) {
    String msg = SInvalidKeySize;
    msg.replace(msg.find(u"%s"), 2, ClassName());
    msg.replace(msg.find(u"%d"), 2, IntToStr(FLegalKeySizes.MinSize / 8));
    msg.replace(msg.find(u"%d"), 2, IntToStr(FLegalKeySizes.MaxSize / 8));
    throw Exception(msg);
  }
}

void TSymmetricAlgorithm::InitEnd(const uint8_t* IV) {
  // A null IV turns the encryption of the current FVector into the IV. FVector passed as its own
  // IV needs no copy. The key schedule must be complete by now, since EncodeBlock and PrepareGHASH
  // depend on it.
  if (IV == nullptr)
    EncodeBlock(FVector.data(), 0, 0);
  else if (IV != FVector.data())
    std::memcpy(FVector.data(), IV, FBlockSize);
  FFeedback = FVector;
  FInitialized = true;
  if (FMode == cmGCM) PrepareGHASH();
}

void TSymmetricAlgorithm::SetIV(const TBytes& Value, int32_t Offset, int32_t Count) {
  if (Count > 0) CheckRange(Value.size(), Offset, Count);
  SetIV(Count > 0 ? Value.data() + Offset : nullptr, Count);
}

void TSymmetricAlgorithm::SetIV(const uint8_t* Value, int32_t Count) {
  if (GetBlockSize() == 1 && Count == 0) return;
  if (Count <= 0 || Count > FBlockSize) throw Exception(SInvalidIV);
  if (FMode != cmGCM) {
    std::memcpy(FVector.data(), Value, Count);
    FFeedback = FVector;
  } else if (Count == 12) {
    std::memcpy(FVector.data(), Value, 12);
    PutUInt32BE(1, FVector.data(), 12);
  } else {
    // J0 = GHASH(IV || 0-pad || [0]64 || [len(IV)]64) needs H, so the key
    // comes first.
    CheckInitialized();
    // FVector doubles as the GHASH accumulator, so it has to start at zero. A 16-byte IV is hashed
    // as one block, then comes a length block that holds 128 bits, which is 0x80 in its last byte.
    std::memset(FVector.data(), 0, 16);
    GHashUpdate(FGcmPreCalc, FVector.data(), Value, static_cast<size_t>(Count));
    uint8_t len[16] = {};
    PutUInt64BE(static_cast<uint64_t>(Count) * 8, len, 8);
    GHashBlocks(FGcmPreCalc, FVector.data(), len, 1);
  }
}

void TSymmetricAlgorithm::ClearIV() {
  SecureZero(FVector);
  SecureZero(FFeedback);
  SecureZero(FTag);
  SecureZero(FGHASH);
}

TBytes TSymmetricAlgorithm::GetTag() const {
  if (FMode != cmGCM) throw Exception(SGCMModeMustBeUsed);
  return FTag;
}

void TSymmetricAlgorithm::SetReceivedTag(const TBytes& Value, int32_t Offset, int32_t Count) {
  // The old tag is overwritten before clear, because clear drops the size but leaves the bytes in
  // the vector's storage.
  SecureZero(FReceivedTag);
  FReceivedTag.clear();
  if (Count < 1) return;
  CheckRange(Value.size(), Offset, Count);
  FReceivedTag.assign(Value.begin() + Offset, Value.begin() + Offset + Count);
}

// The result is this same object, not a copy, so it shares key, IV and chaining state. The
// direction is one field: after CreateEncryptor and then CreateDecryptor, both pointers decrypt.
std::shared_ptr<ICryptoTransform> TSymmetricAlgorithm::CreateEncryptor() {
  std::weak_ptr<TSymmetricAlgorithm> self = weak_from_this();
  if (self.expired()) throw Exception(u"CreateEncryptor needs a cipher held by a shared pointer");
  FTransformBlockMethod = TTransformKind::Encode;
  return self.lock();
}

std::shared_ptr<ICryptoTransform> TSymmetricAlgorithm::CreateDecryptor() {
  std::weak_ptr<TSymmetricAlgorithm> self = weak_from_this();
  if (self.expired()) throw Exception(u"CreateDecryptor needs a cipher held by a shared pointer");
  FTransformBlockMethod = TTransformKind::Decode;
  return self.lock();
}

void TSymmetricAlgorithm::EncodeBuffer(const uint8_t* Source, uint8_t* Dest, int32_t DataSize) {
  // memmove allows Source and Dest to overlap. A size of zero still goes on to Encode, since GCM
  // has work to do for an empty message.
  if (DataSize > 0 && Source != Dest) std::memmove(Dest, Source, DataSize);
  Encode(Dest, DataSize);
}

void TSymmetricAlgorithm::DecodeBuffer(const uint8_t* Source, uint8_t* Dest, int32_t DataSize) {
  if (DataSize > 0 && Source != Dest) std::memmove(Dest, Source, DataSize);
  Decode(Dest, DataSize);
}

void TSymmetricAlgorithm::EncodeBuffer(const TBytes& Source, int32_t SrcOffset, int32_t DataSize, TBytes& Dest,
                                       int32_t DstOffset) {
  if (DataSize < 0) DataSize = 0;
  CheckRange(Source.size(), SrcOffset, DataSize);
  CheckRange(Dest.size(), DstOffset, DataSize);
  EncodeBuffer(Source.data() + SrcOffset, Dest.data() + DstOffset, DataSize);
}

void TSymmetricAlgorithm::DecodeBuffer(const TBytes& Source, int32_t SrcOffset, int32_t DataSize, TBytes& Dest,
                                       int32_t DstOffset) {
  if (DataSize < 0) DataSize = 0;
  CheckRange(Source.size(), SrcOffset, DataSize);
  CheckRange(Dest.size(), DstOffset, DataSize);
  DecodeBuffer(Source.data() + SrcOffset, Dest.data() + DstOffset, DataSize);
}

void TSymmetricAlgorithm::CodeBuffer(uint8_t* Buffer, int32_t BufferSize) {
  EncodeBuffer(Buffer, Buffer, BufferSize);
  ResetChain();
}

void TSymmetricAlgorithm::RunTransform(const TBytes& In, int32_t InOffset, int32_t Count, TBytes& Out,
                                       int32_t OutOffset) {
  switch (FTransformBlockMethod) {
    case TTransformKind::Encode:
      EncodeBuffer(In, InOffset, Count, Out, OutOffset);
      break;
    case TTransformKind::Decode:
      DecodeBuffer(In, InOffset, Count, Out, OutOffset);
      break;
    default:
      throw Exception(u"Internal Error");
  }
}

void TSymmetricAlgorithm::TransformBlock(TBytes& Data, int32_t Offset, int32_t Count) {
  RunTransform(Data, Offset, Count, Data, Offset);
}

int32_t TSymmetricAlgorithm::TransformBlock(const TBytes& InputBuffer, int32_t InputOffset, int32_t InputCount,
                                            TBytes& OutputBuffer, int32_t OutputOffset) {
  RunTransform(InputBuffer, InputOffset, InputCount, OutputBuffer, OutputOffset);
  return InputCount;
}

void TSymmetricAlgorithm::TransformFinalBlock(TBytes& InputBuffer, int32_t InputOffset, int32_t InputCount) {
  TransformBlock(InputBuffer, InputOffset, InputCount);
}

void TSymmetricAlgorithm::GenerateIV() {
  TBytes iv(FBlockSize);
  SystemRandomBytes(iv.data(), iv.size());
  SetIVValue(iv);
  SecureZero(iv);
}

void TSymmetricAlgorithm::GenerateKey() {
  // SetKey zeroes the IV, so GenerateIV has to be called after this, not before.
  TBytes key(FKeySize);
  SystemRandomBytes(key.data(), key.size());
  SetKey(key);
  SecureZero(key);
}

void TSymmetricAlgorithm::ResetChain() {
  if (FVector != FFeedback) {
    FBuffer = FFeedback;
    FFeedback = FVector;
  }
}

void TSymmetricAlgorithm::IncrementCounter(uint8_t* Counter) const {
  // The loop goes on to the next byte only when one wraps to zero, which is the carry: an ending
  // of 01 FF becomes 02 00. A carry out of byte 1 is dropped.
  for (int32_t i = FBlockSize - 1; i >= 1; --i)
    if (++Counter[i] != 0) break;
}

void TSymmetricAlgorithm::Inc32(uint8_t* Counter) { PutUInt32BE(GetUInt32BE(Counter, 12) + 1, Counter, 12); }

void TSymmetricAlgorithm::EncodeBlocks(uint8_t* Data, size_t Blocks) {
  for (size_t i = 0; i < Blocks; ++i) EncodeBlock(Data + i * FBlockSize, 0, 0);
}

void TSymmetricAlgorithm::DecodeBlocks(uint8_t* Data, size_t Blocks) {
  for (size_t i = 0; i < Blocks; ++i) DecodeBlock(Data + i * FBlockSize, 0, 0);
}

void TSymmetricAlgorithm::EncodeCBCBlocks(uint8_t* Data, size_t Blocks, uint8_t* Chain) {
  const uint8_t* prev = Chain;
  for (size_t i = 0; i < Blocks; ++i) {
    uint8_t* block = Data + i * FBlockSize;
    XorBuffers(block, 0, prev, FBlockSize);
    EncodeBlock(block, 0, 0);
    prev = block;
  }
  if (Blocks) std::memcpy(Chain, prev, FBlockSize);
}

void TSymmetricAlgorithm::DecodeCBCBlocks(uint8_t* Data, size_t Blocks, uint8_t* Chain) {
  // Decrypting in place destroys the ciphertext that the next block needs, so each block is saved
  // first, the two slots taking turns. Block 0 is saved in slot 1 and XORed with slot 0, the old
  // Chain; block 1 is saved in slot 0 and uses slot 1. After two blocks, slot 2 & 1 = 0 holds the
  // last ciphertext. A slot's 32 bytes are the largest block size this routine can take.
  uint8_t saved[2][32];
  std::memcpy(saved[0], Chain, FBlockSize);
  for (size_t i = 0; i < Blocks; ++i) {
    uint8_t* block = Data + i * FBlockSize;
    uint8_t* save = saved[(i + 1) & 1];
    std::memcpy(save, block, FBlockSize);
    DecodeBlock(block, 0, 0);
    XorBuffers(block, 0, saved[i & 1], FBlockSize);
  }
  std::memcpy(Chain, saved[Blocks & 1], FBlockSize);
  SecureZero(saved, sizeof(saved));
}

void TSymmetricAlgorithm::CTRBlocks(uint8_t* Data, size_t Blocks, uint8_t* Counter) {
  uint8_t ks[32];
  for (size_t i = 0; i < Blocks; ++i) {
    std::memcpy(ks, Counter, FBlockSize);
    EncodeBlock(ks, 0, 0);
    XorBuffers(Data + i * FBlockSize, 0, ks, FBlockSize);
    IncrementCounter(Counter);
  }
  SecureZero(ks, sizeof(ks));
}

void TSymmetricAlgorithm::PartialTail(uint8_t* Tail, int32_t n) {
  // The tail is XORed with E(chaining value); encryption and decryption do
  // the same, so they agree.
  FBuffer = FFeedback;
  EncodeBlock(FBuffer.data(), 0, n);
  XorBuffers(Tail, 0, FBuffer.data(), n);
  // The keystream is folded into the chaining register, so that what follows in a later call
  // chains on from a changed value.
  XorBuffers(FFeedback.data(), 0, FBuffer.data(), FBlockSize);
}

void TSymmetricAlgorithm::CTRCrypt(uint8_t* Buffer, int32_t Count) {
  // The usual 16-byte block without a division: it counts on a short record.
  size_t whole = FBlockSize == 16 ? static_cast<size_t>(Count) >> 4 : static_cast<size_t>(Count) / FBlockSize;
  int32_t n = Count - static_cast<int32_t>(whole) * FBlockSize;
  if (whole) CTRBlocks(Buffer, whole, FVector.data());
  // A tail uses up a whole counter value and the rest of its keystream is dropped. For 20 bytes in
  // 16-byte blocks, whole is 1, n is 4 and the counter moves on by 2, so a message split over
  // several calls must be cut at block boundaries to match a single call.
  if (n > 0) {
    FBuffer = FVector;
    EncodeBlock(FBuffer.data(), 0, 0);
    XorBuffers(Buffer + whole * FBlockSize, 0, FBuffer.data(), n);
    IncrementCounter(FVector.data());
  }
}

void TSymmetricAlgorithm::CheckEcbTail(int32_t n) {
  // A block cipher cannot turn a partial block into ciphertext that decrypts
  // back; only the stream cipher (block size 1 to its users) takes one.
  if (n > 0 && GetBlockSize() != 1) throw Exception(SEcbPartialBlock);
}

void TSymmetricAlgorithm::Encode(uint8_t* Buffer, int32_t Count) { Crypt(Buffer, Count, false); }

void TSymmetricAlgorithm::Decode(uint8_t* Buffer, int32_t Count) { Crypt(Buffer, Count, true); }

void TSymmetricAlgorithm::Crypt(uint8_t* Buffer, int32_t Count, bool Decrypt) {
  CheckInitialized();
  // A short record's fixed cost is mostly this call chain: whole blocks of
  // the usual 16-byte block in CBC are handed on as a tail call.
  if (FMode == cmCBC && FBlockSize == 16 && Count > 0 && (Count & 15) == 0) {
    const size_t whole = static_cast<size_t>(Count) >> 4;
    if (Decrypt) return DecodeCBCBlocks(Buffer, whole, FFeedback.data());
    return EncodeCBCBlocks(Buffer, whole, FFeedback.data());
  }
  CryptModes(Buffer, Count, Decrypt);
}

void TSymmetricAlgorithm::CryptModes(uint8_t* Buffer, int32_t Count, bool Decrypt) {
  // GCM comes before the return for empty input because an empty message still has a tag; a
  // negative Count is run as 0.
  if (FMode == cmGCM) {
    if (Decrypt)
      DecodeGCM(Buffer, Count < 0 ? 0 : Count);
    else
      EncodeGCM(Buffer, Count < 0 ? 0 : Count);
    return;
  }
  if (Count <= 0) return;
  // The usual 16-byte block without a division: it counts on a short record.
  size_t whole = FBlockSize == 16 ? static_cast<size_t>(Count) >> 4 : static_cast<size_t>(Count) / FBlockSize;
  int32_t n = Count - static_cast<int32_t>(whole) * FBlockSize;
  uint8_t* tail = Buffer + whole * FBlockSize;
  switch (FMode) {
    case cmECB:
      // This check has to stay ahead of the whole blocks, or a refused buffer would already be
      // partly changed.
      CheckEcbTail(n);
      if (whole) {
        if (Decrypt)
          DecodeBlocks(Buffer, whole);
        else
          EncodeBlocks(Buffer, whole);
      }
      if (n > 0) {
        // A partial block is turned into keystream in both directions (the
        // stream cipher is the only user of partial ECB blocks).
        std::memcpy(FBuffer.data(), tail, n);
        EncodeBlock(FBuffer.data(), 0, n);
        std::memcpy(tail, FBuffer.data(), n);
      }
      break;
    case cmCBC:
      if (whole) {
        if (Decrypt)
          DecodeCBCBlocks(Buffer, whole, FFeedback.data());
        else
          EncodeCBCBlocks(Buffer, whole, FFeedback.data());
      }
      // The whole blocks must run first: in both directions they leave the last ciphertext block
      // in FFeedback, from which PartialTail makes its keystream.
      if (n > 0) PartialTail(tail, n);
      break;
    case cmCTR:
      CTRCrypt(Buffer, Count);
      break;
    default:
      break;
  }
}

}  // namespace jvo
