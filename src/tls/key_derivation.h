// The pseudo-random functions and hash constructions of SSL 3.0 and TLS 1.0
// to 1.2:
//
// - TPHash: one P_hash stream (RFC 5246 section 5).
// - TPrf, TTls10Prf (P_MD5 xor P_SHA-1 over the halves of the secret) and
//   TTls12Prf (P_SHA256, or P_SHA384 for suites whose hash is SHA-384).
// - TSsl3KeyGenerator: the MD5/SHA-1 output stream of SSL 3.0 (at most 416
//   bytes).
// - TSsl3Mac: the SSL 3.0 record MAC; TSsl3MasterHash: the SSL 3.0 finish of
//   a handshake hash with the master secret.
// - TMD5SHA1CSP: MD5 and SHA-1 side by side (36 bytes), the transcript hash
//   of SSL 3.0, TLS 1.0 and 1.1; for SSL 3.0 it finishes each half with the
//   master secret.
//
// Streams hand out their bytes in order: successive GetBytes calls continue
// one stream. Every secret, seed, block and pad they hold is wiped when they
// are destroyed.
#pragma once

#include <memory>
#include <span>

#include "crypto/hash_algorithm.h"
#include "crypto/secure_bytes.h"
#include "crypto/hmac.h"
#include "pki/sc_algorithms.h"
#include "pki/sc_error.h"

namespace jvo {

class TPHash {
 public:
  // A null hash or an empty seed raises 2.
  TPHash(std::unique_ptr<THashAlgorithm> Hash, std::span<const uint8_t> Secret, const TBytes& Seed);
  ~TPHash();
  TPHash(const TPHash&) = delete;
  TPHash& operator=(const TPHash&) = delete;
  TBytes GetBytes(int32_t Count);
  void GetBytes(uint8_t* Dest, int32_t Count);

 private:
  void NextBlock();
  std::unique_ptr<THMAC> FHmac;
  TSecureBytes FSeed, FBlock, FA;
  int32_t FPosition = 0;
};

class TPrf {
 public:
  virtual ~TPrf() = default;
  TBytes GetBytes(int32_t Count);
  // GetSecret: the next Count bytes in a self-wiping buffer (a master
  // secret, a key block).
  TSecureBytes GetSecret(int32_t Count);
  virtual void GetBytes(uint8_t* Dest, int32_t Count) = 0;

 protected:
  explicit TPrf(TScHashAlgorithm Hash) : FHash(Hash) {}
  static TBytes LabelSeed(const char* Label, const TBytes& Seed);
  TScHashAlgorithm FHash;
};

class TTls10Prf : public TPrf {
 public:
  // An empty label raises 2.
  TTls10Prf(std::span<const uint8_t> Secret, const char* Label, const TBytes& Seed, TScHashAlgorithm Hash = haSHA1);
  using TPrf::GetBytes;
  void GetBytes(uint8_t* Dest, int32_t Count) override;

 private:
  std::unique_ptr<TPHash> FMd5, FSha1;
};

class TTls12Prf : public TPrf {
 public:
  TTls12Prf(std::span<const uint8_t> Secret, const char* Label, const TBytes& Seed, TScHashAlgorithm Hash);
  using TPrf::GetBytes;
  void GetBytes(uint8_t* Dest, int32_t Count) override;

 private:
  std::unique_ptr<TPHash> FStream;
};

class TSsl3KeyGenerator {
 public:
  // Randoms: client random || server random (64 bytes, else 2); with
  // ClientFirst false the stream uses server random || client random.
  TSsl3KeyGenerator(std::span<const uint8_t> Secret, const TBytes& Randoms, bool ClientFirst);
  ~TSsl3KeyGenerator();
  TSsl3KeyGenerator(const TSsl3KeyGenerator&) = delete;
  TSsl3KeyGenerator& operator=(const TSsl3KeyGenerator&) = delete;
  // GetBytes: beyond 416 bytes in all raises 105.
  TSecureBytes GetBytes(int32_t Count);

 private:
  void NextBlock();
  TSecureBytes FSecret, FBlock, FRandoms;
  int32_t FPosition = 0;
  int32_t FCounter = 1;
  std::unique_ptr<THashAlgorithm> FMd5, FSha1;
};

// The SSL 3.0 pad length of a hash (MD5 48, SHA-1 40); other hashes raise
// seInvalidHashAlgorithm.
int32_t Ssl3PadLength(TScHashAlgorithm Hash);

class TSsl3Mac : public TKeyedHashAlgorithm {
  JVO_CLASS_META(TSsl3Mac, TKeyedHashAlgorithm, THashAlgorithmClass)
 public:
  // Hash: haMD5 or haSHA1; an empty secret raises 2.
  TSsl3Mac(TScHashAlgorithm Hash, std::span<const uint8_t> Secret);
  ~TSsl3Mac() override;
  void Initialize() override;

 protected:
  void HashData(const uint8_t* Data, int32_t Offset, int32_t Count) override;
  TBytes FinishHash() override;
  int32_t GetInstanceHashSize() override;

 private:
  std::unique_ptr<THashAlgorithm> FInner;
  bool FPrefixed = false;
  TBytes FPad1, FPad2;
};

class TSsl3MasterHash : public TKeyedHashAlgorithm {
  JVO_CLASS_META(TSsl3MasterHash, TKeyedHashAlgorithm, THashAlgorithmClass)
 public:
  // Wraps Hash (not owned); an empty master secret raises 2.
  TSsl3MasterHash(TScHashAlgorithm HashId, THashAlgorithm* Hash, std::span<const uint8_t> MasterSecret);
  ~TSsl3MasterHash() override;
  void Initialize() override { FHash->Initialize(); }
  // Finish: the SSL 3.0 digest of everything the wrapped hash absorbed.
  TBytes Finish() { return FinishHash(); }

 protected:
  void HashData(const uint8_t* Data, int32_t Offset, int32_t Count) override;
  TBytes FinishHash() override;
  int32_t GetInstanceHashSize() override;

 private:
  THashAlgorithm* FHash;
  TBytes FPad1, FPad2;
};

class TMD5SHA1CSP : public THashAlgorithm {
  JVO_CLASS_META(TMD5SHA1CSP, THashAlgorithm, THashAlgorithmClass)
 public:
  TMD5SHA1CSP();
  void Initialize() override;
  static int32_t GetHashSize() { return 36; }
  void SetMasterSecret(std::span<const uint8_t> Value) { FMasterSecret = TSecureBytes(Value.begin(), Value.end()); }
  TScSSLProtocol FProtocol = tpTls10;

 protected:
  void HashData(const uint8_t* Data, int32_t Offset, int32_t Count) override;
  // FinishHash: for SSL 3.0 without a master secret raises 2.
  TBytes FinishHash() override;
  int32_t GetInstanceHashSize() override { return 36; }

 private:
  std::unique_ptr<THashAlgorithm> FMd5, FSha1;
  TSecureBytes FMasterSecret;
};

}  // namespace jvo
