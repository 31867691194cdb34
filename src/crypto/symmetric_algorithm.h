// TSymmetricAlgorithm: the base of every symmetric cipher, and the mode
// engine (ECB, CBC, CTR, GCM) that runs a cipher over a buffer.
//
// A concrete cipher supplies its sizes (passed to the constructor), one-block
// EncodeBlock/DecodeBlock, and InitKey; it may also override the bulk hooks
// (EncodeBlocks ... CTRBlocks) with a faster multi-block routine. Callers set
// Mode, then Key, then IV (setting a key zeroes the IV), and then encrypt or
// decrypt in place with EncodeBuffer/DecodeBuffer; the chaining state carries
// over from call to call until ResetChain, ClearIV, a new IV or a new key.
//
// Ownership: a cipher is a plain object. CreateEncryptor/CreateDecryptor hand
// out the cipher itself as a shared ICryptoTransform, so they need the cipher
// to be held by a std::shared_ptr (raise Exception otherwise); the cipher
// then lives as long as its last holder.
//
// Errors raise jvo::Exception with the texts below. Key schedules, IVs,
// chaining registers and the GHASH table are wiped when the object is
// re-keyed or destroyed.
#pragma once

#include <cstdint>
#include <memory>

#include "crypto/ghash.h"
#include "rtl/classinfo.h"
#include "rtl/exception.h"

namespace jvo {

enum TCipherMode : uint8_t { cmECB = 0, cmCBC = 1, cmCTR = 2, cmGCM = 3 };
enum TPaddingMode : uint8_t { pmNone = 0, pmPKCS7 = 1, pmZeros = 2 };

// Error texts of the framework.
extern const char16_t* const SNotInitialized;     // "%s is not initialized. Set Key first"
extern const char16_t* const SInvalidIV;          // "Invalid Initialization Vector"
extern const char16_t* const SInvalidKeySize;     // "Length from Encryption key is invalid.\r\nKeysize for %s must be %d-%d bytes"
extern const char16_t* const SGCMModeMustBeUsed;  // "GCM mode must be used"
extern const char16_t* const SGCMCannotBeUsed;    // "GCM supports only symmetric block ciphers whose block size is 128 bits"
extern const char16_t* const SInvalidEncData;     // "Encrypted data is corrupt"
extern const char16_t* const SInvalidInputArgs;   // "Invalid input arguments"
extern const char16_t* const SEcbPartialBlock;    // "ECB data length must be a multiple of the block size"

// TKeySizes: the legal key lengths in bits: MinSize, MinSize + SkipSize, ...
// up to MaxSize (only MinSize when SkipSize is 0).
class TKeySizes {
 public:
  int32_t MaxSize = 0;
  int32_t MinSize = 0;
  int32_t SkipSize = 0;
};

// MakeKeySizes: a TKeySizes from its three values.
inline TKeySizes MakeKeySizes(int32_t MinSize, int32_t MaxSize, int32_t SkipSize) {
  TKeySizes k;
  k.MinSize = MinSize;
  k.MaxSize = MaxSize;
  k.SkipSize = SkipSize;
  return k;
}

// TCipherInfo: a cipher class's block size, schedule size (bytes of FUser)
// and key sizes; Of<T>() takes them from T::GetCipherInfo, so that a cipher
// object and its class reference report the same values.
struct TCipherInfo {
  int32_t BlockSize = 0;
  int32_t UserSize = 0;
  TKeySizes KeySizes;
  template <class T>
  static TCipherInfo Of() {
    TCipherInfo i;
    T::GetCipherInfo(i.BlockSize, i.UserSize, i.KeySizes);
    return i;
  }
};

// ICryptoTransform: a cipher seen as an in-place transform in its selected
// direction. Byte-array forms check their ranges and raise Exception
// "Invalid input arguments" for a range outside the array.
class ICryptoTransform {
 public:
  virtual ~ICryptoTransform() = default;
  virtual void TransformBlock(TBytes& Data, int32_t Offset, int32_t Count) = 0;
  virtual int32_t TransformBlock(const TBytes& InputBuffer, int32_t InputOffset, int32_t InputCount,
                                 TBytes& OutputBuffer, int32_t OutputOffset) = 0;
  // TransformFinalBlock: exactly the in-place TransformBlock (no padding).
  virtual void TransformFinalBlock(TBytes& InputBuffer, int32_t InputOffset, int32_t InputCount) = 0;
  virtual void SetIV(const TBytes& Value, int32_t Offset, int32_t Count) = 0;
  virtual int32_t GetBlockSize() = 0;
};

class TSymmetricAlgorithm;

// TSymmetricAlgorithmClass: a cipher class reference; Create makes a new
// cipher of the class (CBC, no key).
class TSymmetricAlgorithmClass : public TClassInfo {
 public:
  using TClassInfo::TClassInfo;
  virtual std::unique_ptr<TSymmetricAlgorithm> Create() const { return nullptr; }
  // GetCipherInfo: the class's block size and key-schedule size in bytes
  // and its legal key sizes (all 0 for the base).
  virtual void GetCipherInfo(int32_t& BlockSize, int32_t& UserSize, TKeySizes& KeySizes) const {
    BlockSize = UserSize = 0;
    KeySizes = TKeySizes();
  }
};

template <class T>
class TSymmetricAlgorithmClassOf : public TSymmetricAlgorithmClass {
 public:
  using TSymmetricAlgorithmClass::TSymmetricAlgorithmClass;
  std::unique_ptr<TSymmetricAlgorithm> Create() const override { return std::make_unique<T>(); }
  void GetCipherInfo(int32_t& BlockSize, int32_t& UserSize, TKeySizes& KeySizes) const override {
    T::GetCipherInfo(BlockSize, UserSize, KeySizes);
  }
};

class TSymmetricAlgorithm : public TObject,
                            public ICryptoTransform,
                            public std::enable_shared_from_this<TSymmetricAlgorithm> {
  JVO_CLASS_META(TSymmetricAlgorithm, TObject, TSymmetricAlgorithmClass)

 public:
  ~TSymmetricAlgorithm() override;
  TSymmetricAlgorithm(const TSymmetricAlgorithm&) = delete;
  // GetCipherInfo (class operation): the base reports 0 for everything.
  static void GetCipherInfo(int32_t& BlockSize, int32_t& UserSize, TKeySizes& KeySizes) {
    BlockSize = UserSize = 0;
    KeySizes = TKeySizes();
  }
  TSymmetricAlgorithm& operator=(const TSymmetricAlgorithm&) = delete;

  bool Initialized() const { return FInitialized; }
  TCipherMode Mode() const { return FMode; }
  // SetMode: cmGCM needs a 16-byte block (else SGCMCannotBeUsed); with a key
  // in place it builds the GHASH table.
  void SetMode(TCipherMode Value);
  TPaddingMode Padding() const { return FPadding; }
  void SetPadding(TPaddingMode Value) { FPadding = Value; }
  int32_t KeySize() const { return FKeySize; }  // bytes
  const TKeySizes& LegalKeySizes() const { return FLegalKeySizes; }
  int32_t BlockSize() const { return FBlockSize; }
  // SetKey: checks the length (SInvalidKeySize, leaving the object wiped),
  // builds the key schedule and zeroes the IV.
  void SetKey(const TBytes& Key);
  void SetKey(const uint8_t* Key, int32_t KeyLength);
  void SetIVValue(const TBytes& Value) { SetIV(Value, 0, static_cast<int32_t>(Value.size())); }
  const TBytes& AAD() const { return FAAD; }
  void SetAAD(TBytes Value) { FAAD = std::move(Value); }
  // GetTag: the tag of the last GCM operation (SGCMModeMustBeUsed outside GCM).
  TBytes GetTag() const;
  // SetReceivedTag: the tag the next GCM decryption must produce.
  void SetReceivedTag(const TBytes& Value, int32_t Offset, int32_t Count);

  // SetIV: the IV is Value[Offset .. Offset+Count-1]. Stream cipher with
  // Count 0: ignored. Count 0 or above BlockSize: SInvalidIV. GCM: a 12-byte
  // IV gives J0 = IV || 1; other lengths are hashed (needs the key first).
  void SetIV(const TBytes& Value, int32_t Offset, int32_t Count) override;
  void SetIV(const uint8_t* Value, int32_t Count);
  // ClearIV: zeroes IV, chaining register, tag and GHASH accumulator.
  void ClearIV();

  std::shared_ptr<ICryptoTransform> CreateEncryptor();
  std::shared_ptr<ICryptoTransform> CreateDecryptor();

  // EncodeBuffer / DecodeBuffer: copy Source to Dest when they start at
  // different places, then en/decrypt Dest in place. In ECB a block cipher
  // refuses a partial last block (SEcbPartialBlock, nothing changed); the
  // stream cipher takes any length. GCM decryption checks the tag: on a
  // mismatch it raises SInvalidEncData and Dest holds the ciphertext (a
  // one-pass decryption puts it back before it raises).
  void EncodeBuffer(const uint8_t* Source, uint8_t* Dest, int32_t DataSize);
  void DecodeBuffer(const uint8_t* Source, uint8_t* Dest, int32_t DataSize);
  void EncodeBuffer(const TBytes& Source, int32_t SrcOffset, int32_t DataSize, TBytes& Dest, int32_t DstOffset);
  void DecodeBuffer(const TBytes& Source, int32_t SrcOffset, int32_t DataSize, TBytes& Dest, int32_t DstOffset);
  // CodeBuffer: EncodeBuffer in place, then ResetChain (each call starts
  // again from the IV).
  void CodeBuffer(uint8_t* Buffer, int32_t BufferSize);

  // ValidKeySize: BitLength = MinSize + k*SkipSize <= MaxSize for some k >= 0.
  bool ValidKeySize(int32_t BitLength) const;

  // GenerateIV / GenerateKey: a BlockSize-byte IV / KeySize-byte key from the
  // kernel's random generator, assigned through SetIV / SetKey.
  virtual void GenerateIV();
  virtual void GenerateKey();

  virtual void ResetChain();
  int32_t GetBlockSize() override { return FBlockSize; }

  // ICryptoTransform
  void TransformBlock(TBytes& Data, int32_t Offset, int32_t Count) override;
  int32_t TransformBlock(const TBytes& InputBuffer, int32_t InputOffset, int32_t InputCount, TBytes& OutputBuffer,
                         int32_t OutputOffset) override;
  void TransformFinalBlock(TBytes& InputBuffer, int32_t InputOffset, int32_t InputCount) override;

  // Block operations on the word-addressed buffer: the block starts at byte
  // 4*WordIndex. Len matters only to the stream cipher (0 = a whole block).
  virtual void EncodeBlock(uint8_t* Buffer, int32_t WordIndex, int32_t Len) = 0;
  virtual void DecodeBlock(uint8_t* Buffer, int32_t WordIndex, int32_t Len) = 0;

 protected:
  TSymmetricAlgorithm(int32_t BlockSize, int32_t UserSize, const TKeySizes& KeySizes);
  explicit TSymmetricAlgorithm(const TCipherInfo& Info)
      : TSymmetricAlgorithm(Info.BlockSize, Info.UserSize, Info.KeySizes) {}

  // InitKey: CheckKeySize, key schedule into FUser, then InitEnd(IV).
  virtual void InitKey(const uint8_t* Key, int32_t KeyLength, const uint8_t* IV) = 0;
  // CheckKeySize: wipes the state; SInvalidKeySize unless ValidKeySize.
  void CheckKeySize(int32_t KeyLength);
  // InitEnd: IV null -> FVector := E(FVector); else copy; then chaining
  // register := IV, Initialized, and the GHASH table in GCM.
  void InitEnd(const uint8_t* IV);
  virtual void WipeState();

  // Bulk hooks: whole blocks, in place. The defaults loop over the one-block
  // operations; a cipher with a faster routine overrides them.
  virtual void EncodeBlocks(uint8_t* Data, size_t Blocks);
  virtual void DecodeBlocks(uint8_t* Data, size_t Blocks);
  // Chain: in = the previous ciphertext block (the IV first), out = the last
  // ciphertext block.
  virtual void EncodeCBCBlocks(uint8_t* Data, size_t Blocks, uint8_t* Chain);
  virtual void DecodeCBCBlocks(uint8_t* Data, size_t Blocks, uint8_t* Chain);
  // CTRBlocks: Data XOR= E(Counter) block by block, incrementing Counter
  // after each block (IncrementCounter rule).
  virtual void CTRBlocks(uint8_t* Data, size_t Blocks, uint8_t* Counter);
  // GCMBlocks: whole blocks of a GCM message in one pass: Data XOR=
  // E(Counter + i) with inc32 (the caller guarantees that the last four
  // bytes do not wrap), and GHash (the accumulator, 16 bytes) over the
  // ciphertext: the input when Decrypt, else the output. False (nothing
  // done): the cipher has no such routine, and the engine runs CTR and
  // GHASH as two passes.
  virtual bool GCMBlocks(uint8_t* Data, size_t Blocks, const uint8_t* Counter, uint8_t* GHash, bool Decrypt);

  // IncrementCounter: big-endian +1 over bytes 1..B-1 (byte 0 never
  // changes). GCM uses Inc32 on the last four bytes instead.
  void IncrementCounter(uint8_t* Counter) const;
  static void Inc32(uint8_t* Counter);

  TKeySizes FLegalKeySizes;
  TCipherMode FMode = cmCBC;
  TPaddingMode FPadding = pmNone;
  int32_t FIntSize;
  TBytes FBuffer;
  TBytes FFeedback;
  TBytes FVector;
  TBytes FTag;
  TBytes FGHASH;
  TBytes FAAD;
  TBytes FReceivedTag;
  bool FInitialized = false;
  TGHashTable FGcmPreCalc;
  TBytes FUser;
  int32_t FUserSize;
  int32_t FKeySize;
  int32_t FBlockSize;

 private:
  enum class TTransformKind : uint8_t { None, Encode, Decode };
  TTransformKind FTransformBlockMethod = TTransformKind::None;

  void Encode(uint8_t* Buffer, int32_t Count);
  void Decode(uint8_t* Buffer, int32_t Count);
  // Crypt: Encode or Decode in the selected mode (one body for both
  // directions). Whole CBC blocks, a block cipher record's usual case, go
  // straight to the bulk hook; CryptModes does the rest.
  void Crypt(uint8_t* Buffer, int32_t Count, bool Decrypt);
  void CryptModes(uint8_t* Buffer, int32_t Count, bool Decrypt);
  void CheckInitialized() const {
    if (!FInitialized) RaiseNotInitialized();
  }
  [[noreturn]] void RaiseNotInitialized() const;
  void CheckEcbTail(int32_t n);
  void RunTransform(const TBytes& In, int32_t InOffset, int32_t Count, TBytes& Out, int32_t OutOffset);
  void PartialTail(uint8_t* Tail, int32_t n);
  void CTRCrypt(uint8_t* Buffer, int32_t Count);
  // GCM (gcm.cpp)
  void PrepareGHASH();
  void StartGCM();
  void FinishGCM(int32_t Count);
  void GCMKeystream(uint8_t* Buffer, int32_t Count);
  // GCMOnePass: the whole blocks of Buffer through GCMBlocks when the
  // counter does not wrap in them; the number of bytes done (0: none).
  int32_t GCMOnePass(uint8_t* Buffer, int32_t Count, bool Decrypt);
  void EncodeGCM(uint8_t* Buffer, int32_t Count);
  void DecodeGCM(uint8_t* Buffer, int32_t Count);
};

// CheckRange: raises SInvalidInputArgs unless [Offset, Offset+Count) lies in
// an array of Size bytes (Count >= 0).
void CheckRange(size_t Size, int32_t Offset, int32_t Count);

}  // namespace jvo
