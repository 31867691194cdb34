// CryptoAPI PUBLICKEYBLOB and PRIVATEKEYBLOB of RSA and DSA keys (all fields
// little-endian). Every field is checked against the blob's length before
// it is read.
#include "pki/key_formats.h"

namespace jvo::keys {

namespace {

// Does no bounds check of its own, so callers must guarantee that at + 4 does not pass the end of
// b.
uint32_t U32(const TBytes& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// LittleEndianInt: the number of Blob[At, At + Count), checked.
TBigIntegerPtr LittleEndianInt(const TBytes& Blob, size_t At, size_t Count) {
  // Comparing Count with what is left after At, rather than adding the two, keeps the test right
  // even where the sum would wrap.
  if (At > Blob.size() || Count > Blob.size() - At) TAsymmetricKey::RaiseBrokenKey();
  // Reverse iterators yield the range last byte first, which makes it big-endian for BigOf. With
  // 20 bytes, At 16 and Count 4, they run over bytes 19, 18, 17, 16.
  TBytes be(Blob.rbegin() + static_cast<std::ptrdiff_t>(Blob.size() - At - Count),
            Blob.rbegin() + static_cast<std::ptrdiff_t>(Blob.size() - At));
  TWipe w(be);
  return BigOf(be);
}

}  // namespace

void ReadCryptoApiBlob(TAsymmetricKey& Key, const TBytes& Blob) {
  // Sixteen bytes cover the type byte and the U32 reads at offsets 4, 8 and 12.
  if (Blob.size() <= 15) TAsymmetricKey::RaiseBrokenKey();
  const uint8_t type = Blob[0];
  if (type != 6 && type != 7) RaiseScError(seWrongDataFormat);
  const bool priv = type == 7;
  const uint32_t alg = U32(Blob, 4), magic = U32(Blob, 8), bits = U32(Blob, 12);
  auto magicIs = [&](const char* m) { return magic == U32(TBytes(m, m + 4), 0); };
  // A multiple of 16 makes h a whole number of bytes and m exactly 2 * h, and the cap keeps the
  // offsets below small.
  if (bits == 0 || bits > 16384 || bits % 16 != 0) TAsymmetricKey::RaiseBrokenKey();
  const size_t m = bits / 8, h = bits / 16;
  if (alg == 0x2400 || alg == 0xA400) {
    if (!magicIs(priv ? "RSA2" : "RSA1")) TAsymmetricKey::RaiseBrokenKey();
    Key.SetAlgorithm(aaRSA);
    TRSAData& d = Key.RSA();
    d.PubExp = LittleEndianInt(Blob, 16, 4);
    d.PubMod = LittleEndianInt(Blob, 20, m);
    if (priv) {
      d.P = LittleEndianInt(Blob, 20 + m, h);
      d.Q = LittleEndianInt(Blob, 20 + m + h, h);
      // Two half-length fields after Q are skipped. For 2048 bits (m = 256, h = 128) Q is at 404,
      // U at 788 and D at 916.
      d.U = LittleEndianInt(Blob, 20 + m + 4 * h, h);
      d.D = LittleEndianInt(Blob, 20 + m + 5 * h, m);
      FixRSACRTValues(Key);
    }
    if (d.PubMod->IsNegativeOrZero() || d.PubExp->IsNegativeOrZero()) TAsymmetricKey::RaiseBrokenKey();
  } else if (alg == 0x2200) {
    if (!magicIs(priv ? "DSS2" : "DSS1")) TAsymmetricKey::RaiseBrokenKey();
    Key.SetAlgorithm(aaDSA);
    TDSAData& d = Key.DSA();
    d.P = LittleEndianInt(Blob, 16, m);
    d.Q = LittleEndianInt(Blob, 16 + m, 20);
    d.G = LittleEndianInt(Blob, 36 + m, m);
    if (d.P->IsNegativeOrZero() || d.Q->IsNegativeOrZero()) TAsymmetricKey::RaiseBrokenKey();
    if (priv) {
      d.X = LittleEndianInt(Blob, 36 + 2 * m, 20);
      // A private blob holds X where a public one holds Y, so the public value has to be computed.
      ComputeDSAPublic(Key);
    } else {
      d.Y = LittleEndianInt(Blob, 36 + 2 * m, m);
    }
  } else {
    RaiseScError(seWrongDataFormat);
  }
  Key.SetKeyReady();
}

}  // namespace jvo::keys
