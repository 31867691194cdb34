/*
 * Encrypts 8-byte blocks with a Feistel network that cycles through three round functions. InitKey
 * runs ScheduleHalf twice over one 16-byte state, first for the masking keys and then for the
 * rotation counts, and stores both in FUser with the round count in FRounds. EncodeBlock and
 * DecodeBlock share F and those keys, and differ only in the direction of the rounds. S1 to S4
 * serve the rounds, S5 to S8 the key schedule.
 */
#include "crypto/cast128.h"

#include <cstring>

#include "crypto/cast128_tables.h"
#include "crypto/ct_utils.h"
#include "crypto/dec_util.h"

namespace jvo {

namespace {

const uint32_t* const S1 = kCast128SBox[0];
const uint32_t* const S2 = kCast128SBox[1];
const uint32_t* const S3 = kCast128SBox[2];
const uint32_t* const S4 = kCast128SBox[3];
const uint32_t* const S5 = kCast128SBox[4];
const uint32_t* const S6 = kCast128SBox[5];
const uint32_t* const S7 = kCast128SBox[6];
const uint32_t* const S8 = kCast128SBox[7];

// Round functions of RFC 2144, 2.2 (types 1, 2, 3 by round number mod 3).
inline uint32_t F(int type, uint32_t d, uint32_t km, uint32_t kr) {
  uint32_t i;
  // The type is counted from 0, so case 0 is type 1 of the RFC. The cases differ in how km is
  // combined with d and in the order of the add, subtract and XOR steps. Encoding and decoding
  // must pass the same type for a given round.
  switch (type) {
    case 0:
      i = RotateLeft32(km + d, static_cast<int>(kr));
      return ((S1[i >> 24] ^ S2[(i >> 16) & 0xff]) - S3[(i >> 8) & 0xff]) + S4[i & 0xff];
    case 1:
      i = RotateLeft32(km ^ d, static_cast<int>(kr));
      return ((S1[i >> 24] - S2[(i >> 16) & 0xff]) + S3[(i >> 8) & 0xff]) ^ S4[i & 0xff];
    default:
      i = RotateLeft32(km - d, static_cast<int>(kr));
      return ((S1[i >> 24] + S2[(i >> 16) & 0xff]) ^ S3[(i >> 8) & 0xff]) - S4[i & 0xff];
  }
}

// One half of the key schedule of RFC 2144, 2.4: 16 sub-keys from x,
// leaving x advanced for the next half.
void ScheduleHalf(uint8_t* x, uint32_t* k) {
  // z and x take turns: z is computed from x, then x from z, and four sub-keys are drawn after
  // each of these steps. The lines cannot be reordered, because each word after the first in a
  // group indexes the S-boxes with bytes written just before it; z + 4, for instance, needs z[0]
  // to z[3].
  uint8_t z[16];
  // Big-endian storage makes z[0] the top byte of the first word, the byte numbering that the
  // S-box indexes below rely on.
  auto put = [](uint8_t* dst, uint32_t v) { PutUInt32BE(v, dst, 0); };
  auto w = [](const uint8_t* src) { return GetUInt32BE(src, 0); };
  put(z + 0, w(x + 0) ^ S5[x[13]] ^ S6[x[15]] ^ S7[x[12]] ^ S8[x[14]] ^ S7[x[8]]);
  put(z + 4, w(x + 8) ^ S5[z[0]] ^ S6[z[2]] ^ S7[z[1]] ^ S8[z[3]] ^ S8[x[10]]);
  put(z + 8, w(x + 12) ^ S5[z[7]] ^ S6[z[6]] ^ S7[z[5]] ^ S8[z[4]] ^ S5[x[9]]);
  put(z + 12, w(x + 4) ^ S5[z[10]] ^ S6[z[9]] ^ S7[z[11]] ^ S8[z[8]] ^ S6[x[11]]);
  k[0] = S5[z[8]] ^ S6[z[9]] ^ S7[z[7]] ^ S8[z[6]] ^ S5[z[2]];
  k[1] = S5[z[10]] ^ S6[z[11]] ^ S7[z[5]] ^ S8[z[4]] ^ S6[z[6]];
  k[2] = S5[z[12]] ^ S6[z[13]] ^ S7[z[3]] ^ S8[z[2]] ^ S7[z[9]];
  k[3] = S5[z[14]] ^ S6[z[15]] ^ S7[z[1]] ^ S8[z[0]] ^ S8[z[12]];
  put(x + 0, w(z + 8) ^ S5[z[5]] ^ S6[z[7]] ^ S7[z[4]] ^ S8[z[6]] ^ S7[z[0]]);
  put(x + 4, w(z + 0) ^ S5[x[0]] ^ S6[x[2]] ^ S7[x[1]] ^ S8[x[3]] ^ S8[z[2]]);
  put(x + 8, w(z + 4) ^ S5[x[7]] ^ S6[x[6]] ^ S7[x[5]] ^ S8[x[4]] ^ S5[z[1]]);
  put(x + 12, w(z + 12) ^ S5[x[10]] ^ S6[x[9]] ^ S7[x[11]] ^ S8[x[8]] ^ S6[z[3]]);
  k[4] = S5[x[3]] ^ S6[x[2]] ^ S7[x[12]] ^ S8[x[13]] ^ S5[x[8]];
  k[5] = S5[x[1]] ^ S6[x[0]] ^ S7[x[14]] ^ S8[x[15]] ^ S6[x[13]];
  k[6] = S5[x[7]] ^ S6[x[6]] ^ S7[x[8]] ^ S8[x[9]] ^ S7[x[3]];
  k[7] = S5[x[5]] ^ S6[x[4]] ^ S7[x[10]] ^ S8[x[11]] ^ S8[x[7]];
  put(z + 0, w(x + 0) ^ S5[x[13]] ^ S6[x[15]] ^ S7[x[12]] ^ S8[x[14]] ^ S7[x[8]]);
  put(z + 4, w(x + 8) ^ S5[z[0]] ^ S6[z[2]] ^ S7[z[1]] ^ S8[z[3]] ^ S8[x[10]]);
  put(z + 8, w(x + 12) ^ S5[z[7]] ^ S6[z[6]] ^ S7[z[5]] ^ S8[z[4]] ^ S5[x[9]]);
  put(z + 12, w(x + 4) ^ S5[z[10]] ^ S6[z[9]] ^ S7[z[11]] ^ S8[z[8]] ^ S6[x[11]]);
  k[8] = S5[z[3]] ^ S6[z[2]] ^ S7[z[12]] ^ S8[z[13]] ^ S5[z[9]];
  k[9] = S5[z[1]] ^ S6[z[0]] ^ S7[z[14]] ^ S8[z[15]] ^ S6[z[12]];
  k[10] = S5[z[7]] ^ S6[z[6]] ^ S7[z[8]] ^ S8[z[9]] ^ S7[z[2]];
  k[11] = S5[z[5]] ^ S6[z[4]] ^ S7[z[10]] ^ S8[z[11]] ^ S8[z[6]];
  put(x + 0, w(z + 8) ^ S5[z[5]] ^ S6[z[7]] ^ S7[z[4]] ^ S8[z[6]] ^ S7[z[0]]);
  put(x + 4, w(z + 0) ^ S5[x[0]] ^ S6[x[2]] ^ S7[x[1]] ^ S8[x[3]] ^ S8[z[2]]);
  put(x + 8, w(z + 4) ^ S5[x[7]] ^ S6[x[6]] ^ S7[x[5]] ^ S8[x[4]] ^ S5[z[1]]);
  put(x + 12, w(z + 12) ^ S5[x[10]] ^ S6[x[9]] ^ S7[x[11]] ^ S8[x[8]] ^ S6[z[3]]);
  k[12] = S5[x[8]] ^ S6[x[9]] ^ S7[x[7]] ^ S8[x[6]] ^ S5[x[3]];
  k[13] = S5[x[10]] ^ S6[x[11]] ^ S7[x[5]] ^ S8[x[4]] ^ S6[x[7]];
  k[14] = S5[x[12]] ^ S6[x[13]] ^ S7[x[3]] ^ S8[x[2]] ^ S7[x[8]];
  k[15] = S5[x[14]] ^ S6[x[15]] ^ S7[x[1]] ^ S8[x[0]] ^ S8[x[13]];
  SecureZero(z, sizeof(z));
}

}  // namespace

void TCipher_Cast128::GetCipherInfo(int32_t& BlockSize, int32_t& UserSize, TKeySizes& KeySizes) {
  BlockSize = 8;
  // 32 words of 4 bytes: 16 masking keys, then 16 rotation counts.
  UserSize = 128;
  // Sizes are in bits, so 40 to 128 in steps of 8 means 5 to 16 whole bytes.
  KeySizes = MakeKeySizes(40, 128, 8);
}

TCipher_Cast128::TCipher_Cast128() : TSymmetricAlgorithm(TCipherInfo::Of<TCipher_Cast128>()) {}

void TCipher_Cast128::InitKey(const uint8_t* Key, int32_t KeyLength, const uint8_t* IV) {
  CheckKeySize(KeyLength);
  // A 10-byte key gets 12 rounds, an 11-byte key 16. All 16 sub-keys of each kind are computed
  // either way, as the second half continues from the state the first one leaves.
  FRounds = KeyLength > 10 ? 16 : 12;
  uint8_t x[16] = {};
  std::memcpy(x, Key, KeyLength);
  uint32_t* km = reinterpret_cast<uint32_t*>(FUser.data());
  uint32_t kr[16];
  // The order matters: the first call advances x, so swapping the two would exchange masking and
  // rotation keys.
  ScheduleHalf(x, km);
  ScheduleHalf(x, kr);
  uint32_t* krOut = km + 16;
  // A rotation count needs only the low 5 bits, 0 to 31. The full words stay in the local kr,
  // which is wiped below.
  for (int i = 0; i < 16; ++i) krOut[i] = kr[i] & 0x1f;
  SecureZero(x, sizeof(x));
  SecureZero(kr, sizeof(kr));
  InitEnd(IV);
}

void TCipher_Cast128::EncodeBlock(uint8_t* Buffer, int32_t WordIndex, int32_t) {
  uint8_t* b = Buffer + 4 * static_cast<ptrdiff_t>(WordIndex);
  const uint32_t* km = reinterpret_cast<const uint32_t*>(FUser.data());
  const uint32_t* kr = km + 16;
  uint32_t l = GetUInt32BE(b, 0), r = GetUInt32BE(b, 4);
  for (int i = 0; i < FRounds; ++i) {
    uint32_t t = l ^ F(i % 3, r, km[i], kr[i]);
    l = r;
    r = t;
  }
  // The halves are stored crossed, which undoes the swap of the last round and lets DecodeBlock
  // run the same loop body.
  PutUInt32BE(r, b, 0);
  PutUInt32BE(l, b, 4);
}

void TCipher_Cast128::DecodeBlock(uint8_t* Buffer, int32_t WordIndex, int32_t) {
  uint8_t* b = Buffer + 4 * static_cast<ptrdiff_t>(WordIndex);
  const uint32_t* km = reinterpret_cast<const uint32_t*>(FUser.data());
  const uint32_t* kr = km + 16;
  uint32_t l = GetUInt32BE(b, 0), r = GetUInt32BE(b, 4);
  // Starts at the last round used: round 11 (type 2) after 12 rounds, round 15 (type 0) after 16.
  // Taking i % 3 from the real round number keeps each type paired with its keys.
  for (int i = FRounds - 1; i >= 0; --i) {
    uint32_t t = l ^ F(i % 3, r, km[i], kr[i]);
    l = r;
    r = t;
  }
  PutUInt32BE(r, b, 0);
  PutUInt32BE(l, b, 4);
}

}  // namespace jvo
