// Feeds arbitrary bytes to the elliptic-curve parsers of outside input: the
// DER signature reader, point decoding on a prime and a binary curve, a
// signature check with the bytes as public key and signature, and
// Ed25519/X25519 with the bytes as peer values. Every failure is a False
// result or an EScError; nothing may read outside the input.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "pki/curve25519.h"
#include "pki/ec_binary_engine.h"
#include "pki/ec_curve.h"
#include "pki/ec_prime_field.h"
#include "pki/sc_error.h"

using namespace jvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TBytes in(data, data + size);
  TBytes r, s;
  if (EcdsaDerDecode(data, size, r, s)) {
    TBytes again = EcdsaDerEncode(r, s);
    if (again != in) __builtin_trap();  // DER has one encoding
  }
  static const TPrimeCurveEngine* p256 = TPrimeCurveEngine::ForCurve(7);
  static const uint8_t digest[32] = {1, 2, 3};
  if (p256->IsValidPoint(data, size)) {
    (void)p256->Verify(digest, sizeof digest, data, size / 2, data + size / 2, size - size / 2, data, size);
  }
  static auto binary = CreateCurve(12);  // sect163r2
  try {
    (void)binary->DecodePoint(in, 0, static_cast<int32_t>(in.size()));
  } catch (const EScError&) {
  }
  static const TBinaryCurveEngine* b163 = TBinaryCurveEngine::ForCurve(12);
  (void)b163->Verify(digest, sizeof digest, data, size / 2, data + size / 2, size - size / 2, data, size);
  if (size >= 32) {
    uint8_t out[32];
    static const uint8_t scalar[32] = {7, 7, 7};
    (void)X25519Agree(out, scalar, data);
    (void)Ed25519Verify(data + 32, size - 32, data, size < 96 ? size - 32 : 64, data);
  }
  return 0;
}
