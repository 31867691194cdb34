#include "crypto/aes.h"

#include <cstring>

#include "crypto/cpu_features.h"
#include "crypto/ct_utils.h"
#include "crypto/dec_util.h"

namespace jvo {

namespace {

// The tables of the portable path, computed once: the S-box and its inverse
// from the field inverse and the affine map of FIPS-197 5.1.1, and the round
// tables with columns held as little-endian words (byte 0 of a column in the
// low bits), so Te[r] = rotl(Te[0], 8r) and likewise for Td.
struct TAesTables {
  uint8_t S[256], InvS[256];
  uint32_t Te[4][256], Td[4][256];

  static uint8_t Mul(uint8_t a, uint8_t b) {
    uint8_t p = 0;
    while (b) {
      if (b & 1) p ^= a;
      a = static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1b : 0));
      b >>= 1;
    }
    return p;
  }

  TAesTables() {
    // The field inverse through powers of the generator 3: x = 3^k has the
    // inverse 3^(255-k) (a search over every candidate cost millions of
    // instructions at the first key set up).
    uint8_t power[255], logOf[256] = {};
    uint8_t g = 1;
    for (int k = 0; k < 255; ++k) {
      power[k] = g;
      logOf[g] = static_cast<uint8_t>(k);
      g = Mul(g, 3);
    }
    for (int x = 0; x < 256; ++x) {
      const uint8_t inv = x == 0 ? 0 : power[(255 - logOf[x]) % 255];
      uint8_t s = inv;
      for (int i = 1; i <= 4; ++i) s ^= static_cast<uint8_t>((inv << i) | (inv >> (8 - i)));
      s ^= 0x63;
      S[x] = s;
      InvS[s] = static_cast<uint8_t>(x);
    }
    for (int x = 0; x < 256; ++x) {
      uint8_t s = S[x];
      uint32_t te = Mul(s, 2) | (uint32_t(s) << 8) | (uint32_t(s) << 16) | (uint32_t(Mul(s, 3)) << 24);
      uint8_t v = InvS[x];
      uint32_t td = Mul(v, 14) | (uint32_t(Mul(v, 9)) << 8) | (uint32_t(Mul(v, 13)) << 16) |
                    (uint32_t(Mul(v, 11)) << 24);
      for (int r = 0; r < 4; ++r) {
        Te[r][x] = RotateLeft32(te, 8 * r);
        Td[r][x] = RotateLeft32(td, 8 * r);
      }
    }
  }
};

const TAesTables& Tables() {
  static const TAesTables t;
  return t;
}

namespace {
// Made while the library loads, so a fork never meets it half made.
[[maybe_unused]] const bool gAesAtLoad = (static_cast<void>(Tables()), true);
}  // namespace

void EncryptPortable(const TAesTables& T, const uint8_t* rk, int rounds, uint8_t* b) {
  uint32_t s[4], t[4];
  for (int c = 0; c < 4; ++c) s[c] = GetUInt32LE(b + 4 * c) ^ GetUInt32LE(rk + 4 * c);
  for (int r = 1; r < rounds; ++r) {
    const uint8_t* k = rk + 16 * r;
    for (int c = 0; c < 4; ++c)
      t[c] = T.Te[0][s[c] & 0xff] ^ T.Te[1][(s[(c + 1) & 3] >> 8) & 0xff] ^
             T.Te[2][(s[(c + 2) & 3] >> 16) & 0xff] ^ T.Te[3][s[(c + 3) & 3] >> 24] ^ GetUInt32LE(k + 4 * c);
    std::memcpy(s, t, sizeof(s));
  }
  const uint8_t* k = rk + 16 * rounds;
  for (int c = 0; c < 4; ++c) {
    uint32_t v = uint32_t(T.S[s[c] & 0xff]) | (uint32_t(T.S[(s[(c + 1) & 3] >> 8) & 0xff]) << 8) |
                 (uint32_t(T.S[(s[(c + 2) & 3] >> 16) & 0xff]) << 16) | (uint32_t(T.S[s[(c + 3) & 3] >> 24]) << 24);
    PutUInt32LE(v ^ GetUInt32LE(k + 4 * c), b + 4 * c);
  }
}

void DecryptPortable(const TAesTables& T, const uint8_t* dk, int rounds, uint8_t* b) {
  uint32_t s[4], t[4];
  for (int c = 0; c < 4; ++c) s[c] = GetUInt32LE(b + 4 * c) ^ GetUInt32LE(dk + 4 * c);
  for (int r = 1; r < rounds; ++r) {
    const uint8_t* k = dk + 16 * r;
    for (int c = 0; c < 4; ++c)
      t[c] = T.Td[0][s[c] & 0xff] ^ T.Td[1][(s[(c + 3) & 3] >> 8) & 0xff] ^
             T.Td[2][(s[(c + 2) & 3] >> 16) & 0xff] ^ T.Td[3][s[(c + 1) & 3] >> 24] ^ GetUInt32LE(k + 4 * c);
    std::memcpy(s, t, sizeof(s));
  }
  const uint8_t* k = dk + 16 * rounds;
  for (int c = 0; c < 4; ++c) {
    uint32_t v = uint32_t(T.InvS[s[c] & 0xff]) | (uint32_t(T.InvS[(s[(c + 3) & 3] >> 8) & 0xff]) << 8) |
                 (uint32_t(T.InvS[(s[(c + 2) & 3] >> 16) & 0xff]) << 16) |
                 (uint32_t(T.InvS[s[(c + 1) & 3] >> 24]) << 24);
    PutUInt32LE(v ^ GetUInt32LE(k + 4 * c), b + 4 * c);
  }
}

}  // namespace

void TCipher_Rijndael::GetCipherInfo(int32_t& BlockSize, int32_t& UserSize, TKeySizes& KeySizes) {
  BlockSize = 16;
  UserSize = 480;
  KeySizes = MakeKeySizes(128, 256, 64);
}

TCipher_Rijndael::TCipher_Rijndael() : TSymmetricAlgorithm(TCipherInfo::Of<TCipher_Rijndael>()) {}

void TCipher_Rijndael::InitKey(const uint8_t* Key, int32_t KeyLength, const uint8_t* IV) {
  CheckKeySize(KeyLength);
  const TAesTables& T = Tables();
  FRounds = KeyLength <= 16 ? 10 : KeyLength <= 24 ? 12 : 14;
  const int nk = KeyLength / 4;
  const int total = 4 * (FRounds + 1);
  uint32_t w[60];
  for (int i = 0; i < nk; ++i) w[i] = GetUInt32BE(Key, 4 * i);
  uint32_t rcon = 1;
  auto subWord = [&T](uint32_t x) {
    return (uint32_t(T.S[x >> 24]) << 24) | (uint32_t(T.S[(x >> 16) & 0xff]) << 16) |
           (uint32_t(T.S[(x >> 8) & 0xff]) << 8) | T.S[x & 0xff];
  };
  for (int i = nk; i < total; ++i) {
    uint32_t temp = w[i - 1];
    if (i % nk == 0) {
      temp = subWord(RotateLeft32(temp, 8)) ^ (rcon << 24);
      rcon = (rcon << 1) ^ ((rcon & 0x80) ? 0x11b : 0);
    } else if (nk > 6 && i % nk == 4) {
      temp = subWord(temp);
    }
    w[i] = w[i - nk] ^ temp;
  }
  uint8_t* ek = FUser.data();
  uint8_t* dk = FUser.data() + 240;
  for (int i = 0; i < total; ++i) PutUInt32BE(w[i], ek, 4 * i);
  // Equivalent inverse cipher (FIPS-197 5.3.5): reversed round keys with
  // InvMixColumns applied to all but the first and the last.
  std::memcpy(dk, ek + 16 * FRounds, 16);
  std::memcpy(dk + 16 * FRounds, ek, 16);
  for (int r = 1; r < FRounds; ++r) {
    const uint8_t* src = ek + 16 * (FRounds - r);
    for (int c = 0; c < 4; ++c) {
      const uint8_t* col = src + 4 * c;
      uint32_t v = T.Td[0][T.S[col[0]]] ^ T.Td[1][T.S[col[1]]] ^ T.Td[2][T.S[col[2]]] ^ T.Td[3][T.S[col[3]]];
      PutUInt32LE(v, dk + 16 * r + 4 * c);
    }
  }
  SecureZero(w, sizeof(w));
  FUseAesNi = CpuHasAesNi();
  FUseVaes512 = FUseAesNi && CpuHasVaes512();
  InitEnd(IV);
}

void TCipher_Rijndael::EncodeBlock(uint8_t* Buffer, int32_t WordIndex, int32_t) {
  uint8_t* b = Buffer + 4 * static_cast<ptrdiff_t>(WordIndex);
  if (FUseAesNi)
    AesNiEncryptBlocks(FUser.data(), FRounds, b, 1);
  else
    EncryptPortable(Tables(), FUser.data(), FRounds, b);
}

void TCipher_Rijndael::DecodeBlock(uint8_t* Buffer, int32_t WordIndex, int32_t) {
  uint8_t* b = Buffer + 4 * static_cast<ptrdiff_t>(WordIndex);
  if (FUseAesNi)
    AesNiDecryptBlocks(FUser.data() + 240, FRounds, b, 1);
  else
    DecryptPortable(Tables(), FUser.data() + 240, FRounds, b);
}

void TCipher_Rijndael::EncodeBlocks(uint8_t* Data, size_t Blocks) {
  if (FUseAesNi) return AesNiEncryptBlocks(FUser.data(), FRounds, Data, Blocks);
  const TAesTables& T = Tables();
  for (size_t i = 0; i < Blocks; ++i) EncryptPortable(T, FUser.data(), FRounds, Data + 16 * i);
}

void TCipher_Rijndael::DecodeBlocks(uint8_t* Data, size_t Blocks) {
  if (FUseAesNi) return AesNiDecryptBlocks(FUser.data() + 240, FRounds, Data, Blocks);
  const TAesTables& T = Tables();
  for (size_t i = 0; i < Blocks; ++i) DecryptPortable(T, FUser.data() + 240, FRounds, Data + 16 * i);
}

void TCipher_Rijndael::EncodeCBCBlocks(uint8_t* Data, size_t Blocks, uint8_t* Chain) {
  if (FUseAesNi) return AesNiEncryptCBC(FUser.data(), FRounds, Data, Blocks, Chain);
  TSymmetricAlgorithm::EncodeCBCBlocks(Data, Blocks, Chain);
}

void TCipher_Rijndael::DecodeCBCBlocks(uint8_t* Data, size_t Blocks, uint8_t* Chain) {
  // Below 32 blocks the eight-block AES-NI loop keeps as many blocks in
  // flight as the wide one, without loading the keys into 512-bit registers.
  if (FUseVaes512 && Blocks >= 32) return AesVaesDecryptCBC(FUser.data() + 240, FRounds, Data, Blocks, Chain);
  if (FUseAesNi) return AesNiDecryptCBC(FUser.data() + 240, FRounds, Data, Blocks, Chain);
  TSymmetricAlgorithm::DecodeCBCBlocks(Data, Blocks, Chain);
}

bool TCipher_Rijndael::GCMBlocks(uint8_t* Data, size_t Blocks, const uint8_t* Counter, uint8_t* GHash, bool Decrypt) {
  // The GHASH table says whether its carry-less powers were built.
  if (!FUseAesNi || !FGcmPreCalc.UseClmul) return false;
  if (FUseVaes512)
    AesVaesGcm(FUser.data(), FRounds, FGcmPreCalc.HPow, Data, Blocks, Counter, GHash, Decrypt);
  else
    AesNiGcm(FUser.data(), FRounds, FGcmPreCalc.HPow, Data, Blocks, Counter, GHash, Decrypt);
  return true;
}

void TCipher_Rijndael::CTRBlocks(uint8_t* Data, size_t Blocks, uint8_t* Counter) {
  if (!FUseAesNi) return TSymmetricAlgorithm::CTRBlocks(Data, Blocks, Counter);
  while (Blocks > 0) {
    uint32_t low = GetUInt32BE(Counter, 12);
    uint64_t room = 0x100000000ull - low;  // blocks before the last four bytes wrap
    size_t chunk = Blocks < room ? Blocks : static_cast<size_t>(room);
    AesNiCTR(FUser.data(), FRounds, Data, chunk, Counter);
    Data += 16 * chunk;
    Blocks -= chunk;
    PutUInt32BE(low + static_cast<uint32_t>(chunk), Counter, 12);
    if (chunk == room) {
      // Carry out of byte 12 into bytes 11 .. 1 (byte 0 never changes).
      for (int i = 11; i >= 1; --i)
        if (++Counter[i] != 0) break;
    }
  }
}

}  // namespace jvo
