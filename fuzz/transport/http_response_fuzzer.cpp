// Arbitrary bytes read as an HTTP answer: the head, then the body in the
// framing the head announces (length, chunks with trailers, or until the
// end). The first byte sets the largest piece one transport read returns,
// the second the method answered (HEAD and CONNECT change the framing) and
// the size of each body read. Oracles: a body that reads without error is
// never longer than an announced Content-Length; the parser consumes no byte
// beyond the input; only the library's own exceptions leave it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "transport/cr_vio_memory.h"
#include "transport/http_response.h"
#include "transport/secure_connection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int32_t piece = int32_t(data[0] % 64) + 1;
  const jvo::TScRequestMethod method = jvo::TScRequestMethod(data[1] % 9);
  const int32_t readSize = int32_t(data[1] / 9) * 97 + 1;
  auto* vio = new jvo::TCRVioMemory(std::string(reinterpret_cast<const char*>(data) + 2, size - 2), piece);
  jvo::TScSecureConnection* connection = new jvo::TScSecureConnection();
  jvo::TScSecureConnectionParameters params;
  connection->InitVio(params, std::unique_ptr<jvo::TCRVio>(vio));
  connection->Connect();
  {
    jvo::TCRHttpWebResponse response;
    response.MaxBodySize = 1 << 20;
    response.SetConnection(connection);
    response.SetMethod(method);
    try {
      response.ReadHead(nullptr);
      const int64_t announced = response.Chunked() ? -1 : response.ContentLength();
      std::string body;
      std::string buf(size_t(readSize), '\0');
      for (;;) {
        int32_t n = response.ReadBuffer(reinterpret_cast<uint8_t*>(buf.data()), 0, readSize);
        if (n < 0 || n > readSize) std::abort();
        if (n == 0) break;
        body.append(buf.data(), size_t(n));
        if (body.size() > (1u << 20)) break;
      }
      if (announced >= 0 && int64_t(body.size()) > announced) std::abort();
      (void)response.LastModified();
    } catch (const jvo::Exception&) {
    }
    if (vio->Consumed() > size - 2) std::abort();
  }
  connection->Release();
  return 0;
}
