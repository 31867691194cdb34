#include "crypto/random.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/file_io.h"
#include "rtl/exception.h"
#include "rtl/fork_locks.h"

namespace jvo {

namespace {

// ReadUrandom: the fallback for kernels without getrandom(2).
bool ReadUrandom(uint8_t* p, size_t count) {
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  while (count > 0) {
    ssize_t n = read(fd, p, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      CloseNoCancel(fd);
      return false;
    }
    p += n;
    count -= static_cast<size_t>(n);
  }
  CloseNoCancel(fd);
  return true;
}

}  // namespace

void SystemRandomBytes(void* buf, size_t count) {
  auto* p = static_cast<uint8_t*>(buf);
  while (count > 0) {
    // getrandom returns at most 32 MiB per call and may be interrupted.
    ssize_t n = getrandom(p, count, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOSYS && ReadUrandom(p, count)) return;
      throw Exception(u"Internal Error");
    }
    p += n;
    count -= static_cast<size_t>(n);
  }
}

void TScSystemRandom::Randomize(const TBytes&) {
  // The kernel pool is seeded by the kernel; caller seeds add nothing.
}

void TScSystemRandom::Random(TBytes& buf, int32_t Offset, int32_t Count) {
  if (Count < 1) return;
  if (Offset < 0 || static_cast<size_t>(Offset) > buf.size() ||
      static_cast<size_t>(Count) > buf.size() - static_cast<size_t>(Offset))
    throw Exception(u"Invalid input arguments");
  SystemRandomBytes(buf.data() + Offset, static_cast<size_t>(Count));
}

void TScSystemRandom::Random(void* buf, int32_t Count) {
  if (buf == nullptr || Count < 1) return;
  SystemRandomBytes(buf, static_cast<size_t>(Count));
}

namespace {
IScRandomPtr* gSystemRandom = nullptr;
}  // namespace

IScRandomPtr SystemRandom() {
  // Freed after every other object of the library (other units' static
  // destructors may still use it), when the library unloads or the
  // process exits.
  static IScRandomPtr* instance = gSystemRandom = new IScRandomPtr(std::make_shared<TScSystemRandom>());
  return *instance;
}

namespace {
// Made while the library loads, so a fork never meets it half made.
[[maybe_unused]] const bool gRandomAtLoad = (static_cast<void>(SystemRandom()), true);

// Run after the static destructors of every unit of the library.
[[gnu::destructor(102)]] void FreeSystemRandom() {
  if (LeaveStateAtEnd()) return;  // a call still inside may draw from it
  delete gSystemRandom;
  gSystemRandom = nullptr;
}
}  // namespace

}  // namespace jvo
