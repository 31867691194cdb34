#include "support/shared_keys.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>

#include "support/process.h"
#include "support/scratch.h"

namespace jvo::test {

namespace {

std::string GenerateCommand(const std::string& kind, const std::string& out) {
  if (kind == "rsa2048" || kind == "rsa2048-a" || kind == "rsa2048-b" || kind == "rsa2048-c")
    return "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + out + " >/dev/null 2>&1";
  if (kind == "p256")
    return "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + out + " >/dev/null 2>&1";
  // DSA: fresh parameters, then a key of them.
  std::string params;
  if (kind == "dsa2048") params = "-pkeyopt dsa_paramgen_bits:2048";
  if (kind == "dsa1024-160") params = "-pkeyopt dsa_paramgen_bits:1024 -pkeyopt dsa_paramgen_q_bits:160";
  if (!params.empty())
    return "openssl genpkey -genparam -algorithm DSA " + params + " -out " + out + ".params >/dev/null 2>&1 && " +
           "openssl genpkey -paramfile " + out + ".params -out " + out + " >/dev/null 2>&1; status=$?; rm -f " + out +
           ".params; exit $status";
  throw std::runtime_error("no shared key of kind " + kind);
}

std::string KeyDir() {
  if (const char* dir = std::getenv("JVO_TEST_KEY_DIR"); dir != nullptr && *dir != '\0') return dir;
  return JVO_TEST_KEY_DIR_DEFAULT;
}

// Holds an exclusive lock on the folder's lock file: test programs that
// ctest runs side by side wait for the one generating a key.
class TDirLock {
 public:
  explicit TDirLock(const std::string& path) : FFd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    if (FFd < 0 || flock(FFd, LOCK_EX) != 0) throw std::runtime_error("cannot lock " + path);
  }
  ~TDirLock() { close(FFd); }
  TDirLock(const TDirLock&) = delete;
  TDirLock& operator=(const TDirLock&) = delete;

 private:
  int FFd;
};

std::mutex GMutex;

}  // namespace

std::string SharedKey(const std::string& kind) {
  GenerateCommand(kind, "");  // an unknown kind raises before any file work
  std::lock_guard<std::mutex> guard(GMutex);
  const std::string dir = KeyDir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const std::string path = dir + "/" + kind + ".pem";
  if (std::filesystem::exists(path)) return path;
  TDirLock lock(dir + "/.lock");
  if (std::filesystem::exists(path)) return path;  // another process made it meanwhile
  // Generated under a name of this process and renamed, so that a reader
  // never sees half a key.
  const std::string tmp = path + ".tmp" + std::to_string(getpid());
  if (RunShell(GenerateCommand(kind, tmp)) != 0) {
    std::filesystem::remove(tmp, ec);
    throw std::runtime_error("openssl could not generate the " + kind + " key in " + dir);
  }
  std::filesystem::rename(tmp, path);
  return path;
}

std::string SharedSelfSignedCert(const std::string& kind) {
  const std::string key = SharedKey(kind);
  std::lock_guard<std::mutex> guard(GMutex);
  static std::map<std::string, std::string> made;
  if (auto it = made.find(kind); it != made.end()) return it->second;
  const std::string cert = ProcessScratchDir() + "/shared_" + kind + "_localhost.crt";
  if (RunShell("openssl req -x509 -new -key " + key + " -out " + cert +
               " -days 30 -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 >/dev/null 2>&1") != 0)
    throw std::runtime_error("openssl could not make a certificate from " + key);
  made.emplace(kind, cert);
  return cert;
}

}  // namespace jvo::test
