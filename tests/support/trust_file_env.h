// TTrustFile: the trust file of the certificate checks (SSL_CERT_FILE) set
// to a path for the life of the object, and given back as it was (set to
// its old value, or unset) at its end.
#pragma once

#include <cstdlib>
#include <string>

namespace jvo::test {

class TTrustFile {
 public:
  explicit TTrustFile(const std::string& path) {
    const char* saved = std::getenv("SSL_CERT_FILE");
    FHad = saved != nullptr;
    if (FHad) FSaved = saved;
    setenv("SSL_CERT_FILE", path.c_str(), 1);
  }
  ~TTrustFile() { FHad ? setenv("SSL_CERT_FILE", FSaved.c_str(), 1) : unsetenv("SSL_CERT_FILE"); }
  TTrustFile(const TTrustFile&) = delete;
  TTrustFile& operator=(const TTrustFile&) = delete;

 private:
  bool FHad = false;
  std::string FSaved;
};

}  // namespace jvo::test
