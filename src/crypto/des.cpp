/*
 * Encrypts and decrypts 8-byte blocks with DES and with three chained DES passes, using lookup
 * tables that merge the bit permutations into the S-boxes. InitKey expands the key into 128-byte
 * schedules stored back to back in FUser, and the block methods only read them, so a key must be
 * set before a block is processed. Direction lies wholly in the schedule: the same Crypt routine
 * runs for both, fed sub-keys in forward or reverse order. The offsets used when the schedules are
 * written and when they are read must therefore agree.
 */
#include "crypto/des.h"

#include <cstring>

#include "crypto/ct_utils.h"
#include "crypto/dec_util.h"

namespace jvo {

namespace {

// FIPS 46-3 tables; bit 1 is the most significant bit.
constexpr uint8_t kIP[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                         62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                         57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                         61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
constexpr uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                        2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
// The first 28 entries fill half c and the last 28 half d. Positions 8, 16, ..., 64 do not occur,
// which is why the parity bits have no effect.
constexpr uint8_t kPC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
                          35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
                          46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
constexpr uint8_t kPC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                          26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                          51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
// The shifts add up to 28, so after sixteen rounds both halves are back where they started.
constexpr uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
// S-boxes as four rows of sixteen.
constexpr uint8_t kS[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5,  3,  8,  4,  1,  14, 8,  13, 6,  2, 11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2,  4,  9,  1,  7,  5,  11, 3,  14, 10, 0, 6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7, 2,  13, 12, 0,  5,  10, 3,  13, 4,  7,  15, 2,
     8,  14, 12, 0,  1,  10, 6,  9,  11, 5, 0,  14, 7,  11, 10, 4,  13, 1,  5,  8,  12, 6,
     9,  3,  2,  15, 13, 8,  10, 1,  3,  15, 4, 2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,  13, 7,  0,  9,  3,  4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6,  4,  9,  8,  15, 3,  0,  11, 1,  2,  12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7,  4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3,  0,  6,  9,  10, 1,  2, 8,  5,  11, 12, 4,  15, 13, 8,  11, 5,  6,  15,
     0,  3,  4,  7,  2,  12, 1,  10, 14, 9, 10, 6,  9,  0,  12, 11, 7,  13, 15, 1,  3,  14,
     5,  2,  8,  4,  3,  15, 0,  6,  10, 1, 13, 8,  9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6, 8,  5,  3,  15, 13, 0,  14, 9,  14, 11, 2,  12, 4, 7,
     13, 1,  5,  0,  15, 10, 3,  9, 8,  6,  4,  2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0,  14, 11, 8,  12, 7, 1,  14, 2,  13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11, 10, 15, 4,  2, 7,  12,
     9,  5,  6,  1,  13, 14, 0,  11, 3,  8,  9,  14, 15, 5,  2,  8,  12, 3,  7,  0, 4,  10,
     1,  13, 11, 6,  4,  3,  2,  12, 9,  5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0,  8,  13, 3,  12, 9,  7,  5,  10, 6,  1, 13, 0,  11, 7, 4, 9,
     1,  10, 14, 3,  5,  12, 2,  15, 8,  6,  1,  4,  11, 13, 12, 3, 7,  14, 10, 15, 6, 8,
     0,  5,  9,  2,  6,  11, 13, 8,  1,  4,  10, 7,  9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2,  8,  4,  6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7,  1,  15, 13, 8, 10, 3,
     7,  4,  12, 5,  6,  11, 0,  14, 9,  2,  7,  11, 4,  1,  9,  12, 14, 2,  0,  6, 10, 13,
     15, 3,  5,  8,  2,  1,  14, 7,  4,  10, 8,  13, 15, 12, 9,  0,  3,  5,  6,  11},
};

// Tables made by the compiler: SP[i][x] = P(S_i(x) in nibble i) for a
// 6-bit input x, and the byte-sliced initial and final permutations of the
// 64-bit block. Nothing of them is computed while the library loads.
struct TDesTables {
  // For a fixed i the entries touch only the four output bits that P gives to S-box i, so the
  // eight lookups of a round can be joined with OR.
  uint32_t SP[8][64] = {};
  uint64_t IP[8][256] = {};
  uint64_t FP[8][256] = {};

  // Example with kIP: perm[0] = 58, so input bit 58 feeds output bit 1. That input bit is bit 0x40
  // of byte 7, hence out[7][0x40] = 1 << 63.
  static constexpr void SlicePermutation(const uint8_t* perm, uint64_t (*out)[256]) {
    // perm[j] = input bit (1-based, MSB first) of output bit j. The output
    // bits of each input bit first, then each byte value as the union of
    // those of its set bits.
    uint64_t of[64] = {};
    for (int j = 0; j < 64; ++j) of[perm[j] - 1] |= 1ull << (63 - j);
    for (int k = 0; k < 8; ++k)
      for (int v = 0; v < 256; ++v) {
        uint64_t r = 0;
        for (int b = 0; b < 8; ++b)
          if ((v >> (7 - b)) & 1) r |= of[8 * k + b];
        out[k][v] = r;
      }
  }

  constexpr TDesTables() {
    for (int i = 0; i < 8; ++i)
      for (int x = 0; x < 64; ++x) {
        // The outer two bits of x select the row and the middle four the column. For i = 0 and x =
        // 27 (011011) that is row 1, column 13, value 5, placed in the top nibble as 0x50000000.
        int row = ((x >> 4) & 2) | (x & 1);
        int col = (x >> 1) & 0xf;
        uint32_t s = static_cast<uint32_t>(kS[i][row * 16 + col]) << (28 - 4 * i);
        uint32_t p = 0;
        for (int j = 0; j < 32; ++j)
          if ((s >> (32 - kP[j])) & 1) p |= 1u << (31 - j);
        SP[i][x] = p;
      }
    uint8_t fp[64] = {};
    // Inverts kIP by swapping index and value: kIP[0] = 58 gives fp[57] = 1, so the final
    // permutation needs no table of its own.
    for (int j = 0; j < 64; ++j) fp[kIP[j] - 1] = static_cast<uint8_t>(j + 1);
    SlicePermutation(kIP, IP);
    SlicePermutation(fp, FP);
  }

  uint64_t Permute(const uint64_t (*t)[256], uint64_t x) const {
    uint64_t r = 0;
    // Byte 0 is the most significant, matching the big-endian load of the block.
    for (int k = 0; k < 8; ++k) r |= t[k][(x >> (56 - 8 * k)) & 0xff];
    return r;
  }
};

constexpr TDesTables kDesTables;

const TDesTables& Tables() { return kDesTables; }

}  // namespace

void TCipher_1DES::GetCipherInfo(int32_t& BlockSize, int32_t& UserSize, TKeySizes& KeySizes) {
  BlockSize = 8;
  // Room for two 128-byte schedules, encryption at 0 and decryption at 128.
  UserSize = 256;
  KeySizes = MakeKeySizes(64, 64, 0);
}

void TCipher_3DES::GetCipherInfo(int32_t& BlockSize, int32_t& UserSize, TKeySizes& KeySizes) {
  BlockSize = 8;
  // Six schedules of 128 bytes: three passes for each direction.
  UserSize = 768;
  KeySizes = MakeKeySizes(128, 192, 64);
}

TCipher_1DES::TCipher_1DES() : TSymmetricAlgorithm(TCipherInfo::Of<TCipher_1DES>()) {}
// Lets the derived cipher hand its own block, buffer and key sizes to the base class.
TCipher_1DES::TCipher_1DES(const TCipherInfo& Info) : TSymmetricAlgorithm(Info) {}
TCipher_3DES::TCipher_3DES() : TCipher_1DES(TCipherInfo::Of<TCipher_3DES>()) {}

void TCipher_1DES::MakeSchedule(const uint8_t* Key, bool Decrypt, uint8_t* Schedule) {
  uint64_t k = GetUInt64BE(Key);
  uint32_t c = 0, d = 0;  // 28-bit halves in the low bits
  for (int j = 0; j < 28; ++j) {
    c = (c << 1) | ((k >> (64 - kPC1[j])) & 1);
    d = (d << 1) | ((k >> (64 - kPC1[j + 28])) & 1);
  }
  for (int round = 0; round < 16; ++round) {
    for (int s = 0; s < kShifts[round]; ++s) {
      // A rotation within 28 bits: bit 27 re-enters at bit 0, and the mask drops what moved past
      // the half.
      c = ((c << 1) | (c >> 27)) & 0x0FFFFFFF;
      d = ((d << 1) | (d >> 27)) & 0x0FFFFFFF;
    }
    uint64_t cd = (static_cast<uint64_t>(c) << 28) | d;  // 56 bits, bit 1 = bit 55
    // Decryption stores the same sub-keys back to front, so round 0 lands at offset 120 and is
    // used last.
    uint8_t* out = Schedule + 8 * (Decrypt ? 15 - round : round);
    for (int g = 0; g < 8; ++g) {
      uint8_t v = 0;
      // Position n of the 56-bit value sits at shift 56 - n; the first entry, 14, reads bit 42.
      // Each result stays below 64, as the XOR with a six-bit group in Crypt must index a 64-entry
      // table.
      for (int b = 0; b < 6; ++b) v = static_cast<uint8_t>((v << 1) | ((cd >> (56 - kPC2[6 * g + b])) & 1));
      out[g] = v;
    }
  }
  c = d = 0;
  k = 0;
}

void TCipher_1DES::Crypt(const uint8_t* Schedule, uint8_t* Block) {
  const TDesTables& T = Tables();
  uint64_t x = T.Permute(T.IP, GetUInt64BE(Block));
  uint32_t l = static_cast<uint32_t>(x >> 32), r = static_cast<uint32_t>(x);
  for (int round = 0; round < 16; ++round) {
    const uint8_t* k = Schedule + 8 * round;
    // For i = 0 the rotation by 31 puts bit 32 in front of bits 1 to 5; for i = 7 the rotation by
    // 27 yields bits 28 to 32 and then bit 1.
    uint32_t f = 0;
    // E expansion: group i is the six bits 4i-1 .. 4i+4 (cyclic, MSB = 0).
    for (int i = 0; i < 8; ++i) f |= T.SP[i][((RotateLeft32(r, (4 * i + 31) & 31) >> 26) & 0x3f) ^ k[i]];
    uint32_t t = l ^ f;
    l = r;
    r = t;
  }
  // The loop also swaps the halves after the last round. Joining them as r, l undoes that swap,
  // and without this the reversed schedule would not invert the cipher.
  uint64_t pre = (static_cast<uint64_t>(r) << 32) | l;
  PutUInt64BE(T.Permute(T.FP, pre), Block, 0);
}

void TCipher_1DES::InitKey(const uint8_t* Key, int32_t KeyLength, const uint8_t* IV) {
  CheckKeySize(KeyLength);
  MakeSchedule(Key, false, FUser.data());
  MakeSchedule(Key, true, FUser.data() + 128);
  InitEnd(IV);
}

// Works in place. WordIndex counts 32-bit words, so index 2 addresses the block at byte 8.
void TCipher_1DES::EncodeBlock(uint8_t* Buffer, int32_t WordIndex, int32_t) {
  Crypt(FUser.data(), Buffer + 4 * static_cast<ptrdiff_t>(WordIndex));
}

void TCipher_1DES::DecodeBlock(uint8_t* Buffer, int32_t WordIndex, int32_t) {
  Crypt(FUser.data() + 128, Buffer + 4 * static_cast<ptrdiff_t>(WordIndex));
}

void TCipher_3DES::InitKey(const uint8_t* Key, int32_t KeyLength, const uint8_t* IV) {
  CheckKeySize(KeyLength);
  const uint8_t* k1 = Key;
  const uint8_t* k2 = Key + 8;
  // A 16-byte key has no third part, and reading at offset 16 would run past its end.
  const uint8_t* k3 = KeyLength >= 24 ? Key + 16 : Key;
  uint8_t* s = FUser.data();
  // E(K1), D(K2), E(K3) for encryption; D(K3), E(K2), D(K1) for decryption.
  MakeSchedule(k1, false, s);
  // The middle pass runs against the direction of the outer two, so equal sub-keys K1 = K2 cancel
  // and leave a single DES pass under K3.
  MakeSchedule(k2, true, s + 128);
  MakeSchedule(k3, false, s + 256);
  MakeSchedule(k3, true, s + 384);
  MakeSchedule(k2, false, s + 512);
  MakeSchedule(k1, true, s + 640);
  InitEnd(IV);
}

void TCipher_3DES::EncodeBlock(uint8_t* Buffer, int32_t WordIndex, int32_t) {
  uint8_t* b = Buffer + 4 * static_cast<ptrdiff_t>(WordIndex);
  Crypt(FUser.data(), b);
  Crypt(FUser.data() + 128, b);
  Crypt(FUser.data() + 256, b);
}

// Undoes the passes last one first, starting with K3; the schedules from offset 384 on are stored
// in just that order.
void TCipher_3DES::DecodeBlock(uint8_t* Buffer, int32_t WordIndex, int32_t) {
  uint8_t* b = Buffer + 4 * static_cast<ptrdiff_t>(WordIndex);
  Crypt(FUser.data() + 384, b);
  Crypt(FUser.data() + 512, b);
  Crypt(FUser.data() + 640, b);
}

}  // namespace jvo
