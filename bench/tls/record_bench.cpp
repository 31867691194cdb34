// Record protection and checking of 16 KiB records, ours beside OpenSSL's
// EVP on the same work: AES-128-GCM (TLS 1.2 nonce and additional data) and
// AES-128-CBC with HMAC-SHA1 (explicit IV, MAC then encrypt; the check
// decrypts and verifies padding and MAC). Ours runs the whole record layer:
// protect into the output pipe, drain it, parse and check the record, and
// take the plaintext out of the receive buffer.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>

#include "bench_ratio.h"
#include "crypto/aes.h"
#include "crypto/hmac.h"
#include "pki/algorithm_support.h"
#include "tls/record_layer.h"

namespace jvo {
namespace {

// 2^14 bytes, the most plaintext one TLS 1.2 record may carry, so each send below makes a single
// full record.
constexpr int32_t kRecord = 16384;

// One record layer that reads back what it wrote. Options points at Client and Server, and Layer
// is given the address of Options, so a TOurs must stay where it was built. Layer is declared
// after them and is therefore destroyed first.
struct TOurs {
  TTlsHelloExtensions Client, Server;
  TTlsClientOptions Options;
  std::unique_ptr<TRecordLayer> Layer;
  TRecordBuffer Records;
  TReceiveBuffer Received{18432};
  TBytes Data = TBytes(kRecord, 0x42), Out = TBytes(kRecord);

  explicit TOurs(bool Gcm) {
    Options.FProtocols = ProtocolBit(tpTls12);
    Options.FClientHelloExtensions = &Client;
    Options.FServerHelloExtensions = &Server;
    Layer = std::make_unique<TRecordLayer>(&Options);
    // No handshake runs here: the keys are installed by hand below.
    Layer->HandshakeLayer()->SetHandshakeActive(false);
    // Parentheses give a count and a fill value, so key is 16 bytes of 7. The 4-byte iv is the
    // fixed part of a TLS 1.2 GCM nonce; the other 8 bytes travel in each record.
    const TBytes key(16, 7), macKey(20, 9), iv(4, 3);
    // Pass 0 sets up writing and pass 1 reading, each with its own cipher and MAC objects but
    // equal keys; with differing keys the layer could not check its own records.
    for (int direction = 0; direction < 2; ++direction) {
      std::unique_ptr<TSymmetricAlgorithm> c = std::make_unique<TCipher_Rijndael>();
      c->SetMode(Gcm ? cmGCM : cmCBC);
      c->SetKey(key);
      std::unique_ptr<TKeyedHashAlgorithm> mac;
      // For GCM mac stays null, since the cipher makes its own tag.
      if (!Gcm) mac = std::make_unique<THMAC>(TAlgorithmSupport::CreateHash(haSHA1), macKey);
      if (direction == 0)
        Layer->InstallWriteKeys(c, Gcm ? iv : TBytes(), mac);
      else
        Layer->InstallReadKeys(c, Gcm ? iv : TBytes(), mac);
    }
  }

  void RoundTrip() {
    Layer->SendRecord(nullptr, 0, Data.data(), kRecord, ContentType::kApplicationData);
    TReadResult r;
    Layer->Reader()->TryRead(r);
    const int32_t n = static_cast<int32_t>(r.Sequence->Length());
    // Space comes first, because the copy writes at FWritePos and the data pointer must be taken
    // after any growth.
    Records.EnsureSpace(n);
    r.Sequence->CopyTo(Records.FData.data() + Records.FWritePos);
    Records.FWritePos += n;
    // Hands the bytes back to the pipe, so it has to follow the copy out of the sequence.
    Layer->Reader()->AdvanceTo(r.Sequence->End());
    int32_t missing = 0;
    Layer->ProcessRecords(Records, Received, missing);
    // Empties the receive buffer, so the next round trip starts with room for a full record.
    Received.Read(Out.data(), 0, kRecord);
  }
};

void OursGcm(benchmark::State& state) {
  TOurs o(true);
  for (auto _ : state) o.RoundTrip();
  state.SetBytesProcessed(state.iterations() * kRecord);
}

void OursCbcSha(benchmark::State& state) {
  TOurs o(false);
  for (auto _ : state) o.RoundTrip();
  state.SetBytesProcessed(state.iterations() * kRecord);
}

void OpenSslGcm(benchmark::State& state) {
  unsigned char key[16] = {7}, nonce[12] = {3}, aad[13] = {0}, tag[16];
  std::vector<unsigned char> data(kRecord, 0x42), enc(kRecord), dec(kRecord);
  EVP_CIPHER_CTX* e = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* d = EVP_CIPHER_CTX_new();
  int len = 0;
  for (auto _ : state) {
    EVP_EncryptInit_ex(e, EVP_aes_128_gcm(), nullptr, key, nonce);
    // A null output buffer marks the input as additional data, which must go in before the
    // record's data. 13 bytes is the TLS 1.2 length: sequence number 8, type 1, version 2, length
    // 2.
    EVP_EncryptUpdate(e, nullptr, &len, aad, 13);
    EVP_EncryptUpdate(e, enc.data(), &len, data.data(), kRecord);
    EVP_EncryptFinal_ex(e, enc.data() + len, &len);
    // The tag exists only once the final call has run.
    EVP_CIPHER_CTX_ctrl(e, EVP_CTRL_GCM_GET_TAG, 16, tag);
    EVP_DecryptInit_ex(d, EVP_aes_128_gcm(), nullptr, key, nonce);
    EVP_DecryptUpdate(d, nullptr, &len, aad, 13);
    EVP_DecryptUpdate(d, dec.data(), &len, enc.data(), kRecord);
    // The expected tag must be set before the final call, which compares it and fails on a
    // mismatch.
    EVP_CIPHER_CTX_ctrl(d, EVP_CTRL_GCM_SET_TAG, 16, tag);
    if (EVP_DecryptFinal_ex(d, dec.data() + len, &len) <= 0) state.SkipWithError("tag");
    ++nonce[11];
  }
  EVP_CIPHER_CTX_free(e);
  EVP_CIPHER_CTX_free(d);
  state.SetBytesProcessed(state.iterations() * kRecord);
}

void OpenSslCbcSha(benchmark::State& state) {
  unsigned char key[16] = {7}, macKey[20] = {9}, iv[16] = {1}, head[13] = {0}, mac[20];
  std::vector<unsigned char> buf(kRecord + 20 + 16 + 16), dec(buf.size());
  EVP_CIPHER_CTX* e = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* d = EVP_CIPHER_CTX_new();
  size_t macLen = 0;
  int len = 0;
  EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  char sha1[] = "SHA1";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, sha1, 0), OSSL_PARAM_construct_end()};
  EVP_MAC_CTX* h = EVP_MAC_CTX_new(hmac);
  for (auto _ : state) {
    // Encryption below is in place, so the plaintext must be laid down again each time.
    std::memset(buf.data(), 0x42, kRecord);
    EVP_MAC_init(h, macKey, 20, params);
    EVP_MAC_update(h, head, 13);
    EVP_MAC_update(h, buf.data(), kRecord);
    EVP_MAC_final(h, buf.data() + kRecord, &macLen, 20);
    const int plain = kRecord + 20;
    // TLS padding: plain is 16404 and 16404 % 16 is 4, so pad is 11. Twelve bytes of value 11
    // follow, the last being the length byte, and total is 16416, or 1026 blocks.
    const int pad = 15 - plain % 16;
    std::memset(buf.data() + plain, pad, static_cast<size_t>(pad + 1));
    const int total = plain + pad + 1;
    RAND_bytes(iv, 16);
    EVP_EncryptInit_ex(e, EVP_aes_128_cbc(), nullptr, key, iv);
    // The padding is already in the buffer. With OpenSSL's own turned off, the update call yields
    // every block of the whole-block input, and no final call is needed.
    EVP_CIPHER_CTX_set_padding(e, 0);
    EVP_EncryptUpdate(e, buf.data(), &len, buf.data(), total);
    EVP_DecryptInit_ex(d, EVP_aes_128_cbc(), nullptr, key, iv);
    EVP_CIPHER_CTX_set_padding(d, 0);
    EVP_DecryptUpdate(d, dec.data(), &len, buf.data(), total);
    EVP_MAC_init(h, macKey, 20, params);
    EVP_MAC_update(h, head, 13);
    EVP_MAC_update(h, dec.data(), kRecord);
    EVP_MAC_final(h, mac, &macLen, 20);
    if (CRYPTO_memcmp(mac, dec.data() + kRecord, 20) != 0) state.SkipWithError("mac");
  }
  EVP_MAC_CTX_free(h);
  EVP_MAC_free(hmac);
  EVP_CIPHER_CTX_free(e);
  EVP_CIPHER_CTX_free(d);
  state.SetBytesProcessed(state.iterations() * kRecord);
}

// The part after the slash is the same on both sides and is also the key of the floors in main.
BENCHMARK(OursGcm)->Name("Ours/aes128_gcm_16k");
BENCHMARK(OpenSslGcm)->Name("OpenSsl/aes128_gcm_16k");
BENCHMARK(OursCbcSha)->Name("Ours/aes128_cbc_sha_16k");
BENCHMARK(OpenSslCbcSha)->Name("OpenSsl/aes128_cbc_sha_16k");

}  // namespace
}  // namespace jvo

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  jvo::bench::TOpenSslRatioReporter reporter(true);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // A floor of 0.7 is met when OpenSSL takes 7 us and ours at most 10 us.
  const std::map<std::string, double> floors{{"aes128_gcm_16k", 0.7}, {"aes128_cbc_sha_16k", 0.5}};
  reporter.PrintRatios("speed relative to OpenSSL (OpenSSL CPU time / our CPU time):", 22, &floors);
  benchmark::Shutdown();
  return 0;
}
