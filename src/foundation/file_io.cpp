#include "foundation/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "rtl/exception.h"

namespace jvo {
namespace {

// TFd: closes the descriptor on every way out.
struct TFd {
  int Fd;
  ~TFd() {
    if (Fd >= 0) CloseNoCancel(Fd);
  }
};

}  // namespace

int CloseNoCancel(int Fd) noexcept {
  int result = 0, code = 0;
  {
    const TNoCancel noCancel;
    result = ::close(Fd);
    code = errno;
  }
  errno = code;  // (as close left it)
  return result;
}

template <class Buffer>
bool ReadUpTo(int Fd, size_t Limit, Buffer& Out) {
  constexpr size_t kChunk = 64 * 1024;
  while (Out.size() < Limit) {
    const size_t have = Out.size();
    Out.resize(have + std::min(kChunk, Limit - have));
    const ssize_t n = ::read(Fd, Out.data() + have, Out.size() - have);
    if (n < 0 && errno == EINTR) {
      Out.resize(have);
      continue;
    }
    if (n < 0) {
      Out.resize(have);  // shrinking leaves errno as the read set it
      return false;
    }
    Out.resize(have + static_cast<size_t>(n));
    if (n == 0) break;
  }
  return true;
}
template bool ReadUpTo(int, size_t, TBytes&);
template bool ReadUpTo(int, size_t, TSecureBytes&);

int OpenFileCloexec(const std::string& Path, int Flags, unsigned Mode) {
  for (;;) {
    const int fd = ::open(Path.c_str(), Flags | O_CLOEXEC, static_cast<mode_t>(Mode));
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

TFileIoResult ReadWholeFile(const std::string& Path, size_t MaxBytes, TBytes& Out) {
  Out.clear();
  TFd f{OpenFileCloexec(Path, O_RDONLY)};
  if (f.Fd < 0) return TFileIoResult::CannotOpen;
  // One byte past the cap tells a file of exactly MaxBytes from a longer one.
  const size_t limit = MaxBytes == SIZE_MAX ? MaxBytes : MaxBytes + 1;
  if (!ReadUpTo(f.Fd, limit, Out)) {
    Out.clear();
    return TFileIoResult::CannotRead;
  }
  if (Out.size() > MaxBytes) {
    Out.clear();
    return TFileIoResult::TooLarge;
  }
  return TFileIoResult::Ok;
}

TFileIoResult WriteWholeFile(const std::string& Path, const uint8_t* Data, size_t Size) {
  TFd f{OpenFileCloexec(Path, O_WRONLY | O_CREAT | O_TRUNC)};
  if (f.Fd < 0) return TFileIoResult::CannotOpen;
  size_t done = 0;
  while (done < Size) {
    const ssize_t n = ::write(f.Fd, Data + done, Size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return TFileIoResult::CannotWrite;
    done += static_cast<size_t>(n);
  }
  // A close that fails can mean the data did not reach the file (NFS, quota).
  const int fd = f.Fd;
  f.Fd = -1;
  if (CloseNoCancel(fd) != 0 && errno != EINTR) return TFileIoResult::CannotWrite;
  return TFileIoResult::Ok;
}

}  // namespace jvo
