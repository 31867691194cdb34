/*
 * Supplies the MD5 compression step for the buffering, padding and output inherited from
 * THash_MD4. Transform loads the four state words from FDigest, runs 64 steps on each 64-byte
 * block and stores the words back once all blocks are done. The inherited HashData and Finish
 * reach it through the virtual call, so it must accept several consecutive blocks and leave its
 * result in FDigest.
 */
#include "crypto/md5.h"

#include "crypto/dec_util.h"

namespace jvo {

void THash_MD5::Transform(const uint8_t* Data, size_t Blocks) {
  // These locals hold the state between blocks; with Blocks at 0 they go back unchanged.
  uint32_t a0 = FDigest[0], b0 = FDigest[1], c0 = FDigest[2], d0 = FDigest[3];
  for (; Blocks > 0; --Blocks, Data += 64) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = GetUInt32LE(Data + 4 * i);
    uint32_t a = a0, b = b0, c = c0, d = d0;
// Unlike the MD4 steps, b is added after the rotation, so each step also depends directly on the
// register written just before. The parameter x is a single message word here, not the array.
#define STEP(f, a, b, c, d, x, t, s) a = b + RotateLeft32(a + f(b, c, d) + x + t, s)
// Picks bits without a NOT: where x is 1 the result is y, where x is 0 it is z.
#define F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// The same selection with z in control: x where z is 1, y where it is 0.
#define G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define H(x, y, z) ((x) ^ (y) ^ (z))
#define I(x, y, z) ((y) ^ ((x) | ~(z)))
    // Round 1 takes the words in order. In every round the target register cycles a, d, c, b, and
    // four rotation counts repeat with it, so lines can't be reordered.
    STEP(F, a, b, c, d, x[0], 0xd76aa478, 7);
    STEP(F, d, a, b, c, x[1], 0xe8c7b756, 12);
    STEP(F, c, d, a, b, x[2], 0x242070db, 17);
    STEP(F, b, c, d, a, x[3], 0xc1bdceee, 22);
    STEP(F, a, b, c, d, x[4], 0xf57c0faf, 7);
    STEP(F, d, a, b, c, x[5], 0x4787c62a, 12);
    STEP(F, c, d, a, b, x[6], 0xa8304613, 17);
    STEP(F, b, c, d, a, x[7], 0xfd469501, 22);
    STEP(F, a, b, c, d, x[8], 0x698098d8, 7);
    STEP(F, d, a, b, c, x[9], 0x8b44f7af, 12);
    STEP(F, c, d, a, b, x[10], 0xffff5bb1, 17);
    STEP(F, b, c, d, a, x[11], 0x895cd7be, 22);
    STEP(F, a, b, c, d, x[12], 0x6b901122, 7);
    STEP(F, d, a, b, c, x[13], 0xfd987193, 12);
    STEP(F, c, d, a, b, x[14], 0xa679438e, 17);
    STEP(F, b, c, d, a, x[15], 0x49b40821, 22);
    // Round 2 starts at word 1 and moves on by 5 modulo 16: 1, 6, 11, 0.
    STEP(G, a, b, c, d, x[1], 0xf61e2562, 5);
    STEP(G, d, a, b, c, x[6], 0xc040b340, 9);
    STEP(G, c, d, a, b, x[11], 0x265e5a51, 14);
    STEP(G, b, c, d, a, x[0], 0xe9b6c7aa, 20);
    STEP(G, a, b, c, d, x[5], 0xd62f105d, 5);
    STEP(G, d, a, b, c, x[10], 0x02441453, 9);
    STEP(G, c, d, a, b, x[15], 0xd8a1e681, 14);
    STEP(G, b, c, d, a, x[4], 0xe7d3fbc8, 20);
    STEP(G, a, b, c, d, x[9], 0x21e1cde6, 5);
    STEP(G, d, a, b, c, x[14], 0xc33707d6, 9);
    STEP(G, c, d, a, b, x[3], 0xf4d50d87, 14);
    STEP(G, b, c, d, a, x[8], 0x455a14ed, 20);
    STEP(G, a, b, c, d, x[13], 0xa9e3e905, 5);
    STEP(G, d, a, b, c, x[2], 0xfcefa3f8, 9);
    STEP(G, c, d, a, b, x[7], 0x676f02d9, 14);
    STEP(G, b, c, d, a, x[12], 0x8d2a4c8a, 20);
    // Round 3 starts at word 5 and moves on by 3 modulo 16: 5, 8, 11, 14, 1.
    STEP(H, a, b, c, d, x[5], 0xfffa3942, 4);
    STEP(H, d, a, b, c, x[8], 0x8771f681, 11);
    STEP(H, c, d, a, b, x[11], 0x6d9d6122, 16);
    STEP(H, b, c, d, a, x[14], 0xfde5380c, 23);
    STEP(H, a, b, c, d, x[1], 0xa4beea44, 4);
    STEP(H, d, a, b, c, x[4], 0x4bdecfa9, 11);
    STEP(H, c, d, a, b, x[7], 0xf6bb4b60, 16);
    STEP(H, b, c, d, a, x[10], 0xbebfbc70, 23);
    STEP(H, a, b, c, d, x[13], 0x289b7ec6, 4);
    STEP(H, d, a, b, c, x[0], 0xeaa127fa, 11);
    STEP(H, c, d, a, b, x[3], 0xd4ef3085, 16);
    STEP(H, b, c, d, a, x[6], 0x04881d05, 23);
    STEP(H, a, b, c, d, x[9], 0xd9d4d039, 4);
    STEP(H, d, a, b, c, x[12], 0xe6db99e5, 11);
    STEP(H, c, d, a, b, x[15], 0x1fa27cf8, 16);
    STEP(H, b, c, d, a, x[2], 0xc4ac5665, 23);
    // Round 4 starts at word 0 and moves on by 7 modulo 16: 0, 7, 14, 5.
    STEP(I, a, b, c, d, x[0], 0xf4292244, 6);
    STEP(I, d, a, b, c, x[7], 0x432aff97, 10);
    STEP(I, c, d, a, b, x[14], 0xab9423a7, 15);
    STEP(I, b, c, d, a, x[5], 0xfc93a039, 21);
    STEP(I, a, b, c, d, x[12], 0x655b59c3, 6);
    STEP(I, d, a, b, c, x[3], 0x8f0ccc92, 10);
    STEP(I, c, d, a, b, x[10], 0xffeff47d, 15);
    STEP(I, b, c, d, a, x[1], 0x85845dd1, 21);
    STEP(I, a, b, c, d, x[8], 0x6fa87e4f, 6);
    STEP(I, d, a, b, c, x[15], 0xfe2ce6e0, 10);
    STEP(I, c, d, a, b, x[6], 0xa3014314, 15);
    STEP(I, b, c, d, a, x[13], 0x4e0811a1, 21);
    STEP(I, a, b, c, d, x[4], 0xf7537e82, 6);
    STEP(I, d, a, b, c, x[11], 0xbd3af235, 10);
    STEP(I, c, d, a, b, x[2], 0x2ad7d2bb, 15);
    STEP(I, b, c, d, a, x[9], 0xeb86d391, 21);
#undef STEP
#undef F
#undef G
#undef H
#undef I
    // Adding the state from before the block chains it to the next one; the sums wrap modulo 2^32.
    a0 += a;
    b0 += b;
    c0 += c;
    d0 += d;
  }
  FDigest[0] = a0;
  FDigest[1] = b0;
  FDigest[2] = c0;
  FDigest[3] = d0;
}

}  // namespace jvo
