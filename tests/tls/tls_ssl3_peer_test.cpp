// SSL 3.0 against python3-scapy's SSL 3.0 code (there is no SSL 3.0 server
// to talk to): master secret and key block of the key generator, the record
// MAC with MD5 and SHA-1, and the Finished of both sides.
#include <gtest/gtest.h>

#include "support/peers.h"
#include "support/process.h"
#include "tls/handshake_layer.h"
#include "tls/key_derivation.h"
#include "tls_peer_fixture.h"

namespace jvo::test {
namespace {

// Byte i is (i * 7 + seed) mod 256, the same formula as the script's b, so both sides build equal
// inputs without passing them over. Bytes(32, 2) starts 2, 9, 16; with seed 5, i = 36 gives 257,
// stored as 1.
TBytes Bytes(size_t n, uint8_t seed) {
  TBytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + seed);
  return b;
}

// The test picks the six printed lines by index, so their order matters, and each length and seed
// here must match the Bytes call for the same input below.
const char* kScript = R"(
import sys
from scapy.layers.tls.crypto.prf import _ssl_PRF, PRF
from scapy.layers.tls.crypto.h_mac import Hmac_MD5, Hmac_SHA
b = lambda n, s: bytes((i * 7 + s) & 255 for i in range(n))
pre, cr, sr = b(48, 1), b(32, 2), b(32, 3)
master = _ssl_PRF(pre, cr + sr, 48)
print(master.hex())
print(_ssl_PRF(master, sr + cr, 104).hex())
record = b(8, 4) + bytes([23]) + (100).to_bytes(2, 'big') + b(100, 5)
print(Hmac_MD5(b(16, 6)).digest_sslv3(record).hex())
print(Hmac_SHA(b(20, 7)).digest_sslv3(record).hex())
msgs = b(300, 8)
prf = PRF(tls_version=0x300)
print(prf.compute_verify_data('client', 'write', msgs, master).hex())
print(prf.compute_verify_data('server', 'write', msgs, master).hex())
)";

// Taking a by value leaves the caller's head unchanged for the next hash in the loop.
TBytes Ssl3Cat(TBytes a, const TBytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Ssl3KnownAnswers, AgreeWithScapy) {
  JVO_REQUIRE_PEER(CommandSucceeds(Python() + " -c 'import scapy.layers.tls.crypto.prf'"), "python3-scapy");
  int status = 0;
  const std::vector<std::string> lines = SplitLines(RunPythonScript(kScript, "", &status));
  ASSERT_EQ(status, 0);
  // An assertion that ends the test, since lines[0] to lines[5] are read unchecked below.
  ASSERT_EQ(lines.size(), 6u);
  // Client random first. The script swaps to sr + cr for the key block, while the generator gets
  // this same order both times and only its flag differs.
  TBytes randoms = Bytes(32, 2);
  const TBytes server = Bytes(32, 3);
  randoms.insert(randoms.end(), server.begin(), server.end());
  const TSecureBytes master = TSsl3KeyGenerator(Bytes(48, 1), randoms, true).GetBytes(48);
  EXPECT_EQ(Hex(master), lines[0]);
  // RSA_3DES_168_CBC_SHA: two 20-byte MAC secrets, two 24-byte keys, two 8-byte IVs.
  EXPECT_EQ(Hex(TSsl3KeyGenerator(master, randoms, false).GetBytes(104)), lines[1]);
  const TBytes payload = Bytes(100, 5);
  TBytes head = Bytes(8, 4);
  // Completes the 11 bytes before the payload: sequence number, type 23, then the length 100 in
  // two big-endian bytes.
  head.insert(head.end(), {23, 0, 100});
  for (auto [hash, key, line] : {std::tuple{haMD5, Bytes(16, 6), 2}, std::tuple{haSHA1, Bytes(20, 7), 3}}) {
    TSsl3Mac mac(hash, key);
    mac.TransformBlock(head.data(), static_cast<int32_t>(head.size()));
    mac.TransformFinalBlock(payload.data(), static_cast<int32_t>(payload.size()));
    EXPECT_EQ(Hex(mac.Hash()), lines[static_cast<size_t>(line)]);
    // Reused for a second record: the same answer.
    mac.Initialize();
    EXPECT_EQ(Hex(mac.ComputeHash(Ssl3Cat(head, payload))), lines[static_cast<size_t>(line)]);
  }
  TSsl3HandshakeLayer layer(nullptr);
  const TBytes messages = Bytes(300, 8);
  layer.AppendTranscript(messages.data(), static_cast<int32_t>(messages.size()));
  layer.SetMasterSecret(master);
  EXPECT_EQ(Hex(layer.MakeClientFinished()), lines[4]);
  TBytes serverFinished;
  // Two hex digits make a byte, so the 36 bytes (MD5's 16 and SHA-1's 20) come from 72 digits.
  for (size_t i = 0; i + 1 < lines[5].size(); i += 2)
    serverFinished.push_back(static_cast<uint8_t>(std::stoi(lines[5].substr(i, 2), nullptr, 16)));
  EXPECT_NO_THROW(layer.CheckServerFinished(serverFinished, 0, 36));
  serverFinished[35] ^= 1;
  EXPECT_THROW(layer.CheckServerFinished(serverFinished, 0, 36), EScError);
  // The flipped byte 35 lies outside these 35 bytes, so the short length alone has to cause the
  // refusal.
  EXPECT_THROW(layer.CheckServerFinished(serverFinished, 0, 35), EScError);
}

}  // namespace
}  // namespace jvo::test
