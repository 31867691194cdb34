#include "foundation/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <string>

#include "support/cancel_pending.h"

namespace jvo {
namespace {

class FileIo : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/jvo-fileio-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    Dir = tmpl;
  }
  void TearDown() override {
    for (const char* name : {"/a", "/b", "/missing/x"}) ::unlink((Dir + name).c_str());
    ::rmdir(Dir.c_str());
  }
  static int OpenDescriptors() {
    int n = 0;
    DIR* d = ::opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
    return n;
  }
  std::string Dir;
};

// A child the host execs from another thread must not inherit a descriptor
// of ours: both the read and the write opening carry FD_CLOEXEC.
TEST_F(FileIo, DescriptorsAreCloseOnExec) {
  const std::string path = Dir + "/a";
  for (int flags : {O_WRONLY | O_CREAT | O_TRUNC, O_RDONLY}) {
    const int fd = OpenFileCloexec(path, flags);
    ASSERT_GE(fd, 0) << flags;
    const int fdFlags = ::fcntl(fd, F_GETFD);
    ::close(fd);
    EXPECT_NE(fdFlags & FD_CLOEXEC, 0) << flags;
  }
}

// A destructor that closes a descriptor while a cancel of its thread is
// pending (sent while the thread worked where nothing is a cancellation
// point, as a TLS login reading its trust file does): CloseNoCancel acts
// on no cancel there (close() would, and a forced unwind cannot leave a
// destructor: the process aborts). The descriptor is closed, a failing
// close gives close()'s result and errno, and the cancel, the thread's
// state put back, acts at the next cancellation point.
struct TCancelPendingRun {
  int Fd = -1;
  int Closed = -2, BadClose = -2, BadErrno = 0, StateAfter = -1;
};

// CloseWithCancelPending: the closes with a cancel of the thread pending.
// (A function of its own that returns: the forced unwind passes no frame
// with locals, whose stack the address sanitizer would leave marked.)
[[gnu::noinline]] void CloseWithCancelPending(TCancelPendingRun* r) {
  pthread_cancel(pthread_self());
  {
    struct TCloser {
      TCancelPendingRun* R;
      ~TCloser() { R->Closed = CloseNoCancel(R->Fd); }
    } closer{r};
  }
  r->BadClose = CloseNoCancel(r->Fd);
  r->BadErrno = errno;
  int state = -1;
  pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &state);
  r->StateAfter = state;
}

TEST_F(FileIo, ACloseInADestructorIsNoCancellationPoint) {
  TCancelPendingRun run;
  run.Fd = OpenFileCloexec(Dir + "/a", O_WRONLY | O_CREAT | O_TRUNC);
  ASSERT_GE(run.Fd, 0);
  EXPECT_EQ(test::ResultAfterCancelPoint(CloseWithCancelPending, &run), PTHREAD_CANCELED);
  EXPECT_EQ(run.Closed, 0);
  EXPECT_EQ(run.BadClose, -1);
  EXPECT_EQ(run.BadErrno, EBADF);
  EXPECT_EQ(run.StateAfter, PTHREAD_CANCEL_ENABLE);
}

// The cap: exactly MaxBytes is read whole, one byte more is TooLarge; files
// bigger than one read chunk are read whole; an existing longer file is
// truncated by the write.
TEST_F(FileIo, WriteThenReadAtTheCap) {
  const std::string path = Dir + "/a";
  TBytes big(200 * 1024 + 7);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 31 + 5);
  ASSERT_EQ(WriteWholeFile(path, big.data(), big.size()), TFileIoResult::Ok);
  const int before = OpenDescriptors();
  TBytes got{1, 2, 3};
  EXPECT_EQ(ReadWholeFile(path, big.size(), got), TFileIoResult::Ok);
  EXPECT_EQ(got, big);
  EXPECT_EQ(ReadWholeFile(path, big.size() - 1, got), TFileIoResult::TooLarge);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(ReadWholeFile(path, SIZE_MAX, got), TFileIoResult::Ok);
  EXPECT_EQ(got, big);
  EXPECT_EQ(OpenDescriptors(), before);

  const TBytes small{0x30, 0x00};
  ASSERT_EQ(WriteWholeFile(path, small.data(), small.size()), TFileIoResult::Ok);
  EXPECT_EQ(ReadWholeFile(path, 2, got), TFileIoResult::Ok);
  EXPECT_EQ(got, small);
  ASSERT_EQ(WriteWholeFile(path, nullptr, 0), TFileIoResult::Ok);
  EXPECT_EQ(ReadWholeFile(path, 0, got), TFileIoResult::Ok);
  EXPECT_TRUE(got.empty());
}

TEST_F(FileIo, Failures) {
  const int before = OpenDescriptors();
  TBytes got{9};
  EXPECT_EQ(ReadWholeFile(Dir + "/b", 100, got), TFileIoResult::CannotOpen);
  EXPECT_TRUE(got.empty());
  // A directory opens for reading but cannot be read.
  got = {9};
  EXPECT_EQ(ReadWholeFile(Dir, 100, got), TFileIoResult::CannotRead);
  EXPECT_TRUE(got.empty());
  const uint8_t one = 1;
  EXPECT_EQ(WriteWholeFile(Dir + "/missing/x", &one, 1), TFileIoResult::CannotOpen);
  EXPECT_EQ(WriteWholeFile(Dir, &one, 1), TFileIoResult::CannotOpen);
  EXPECT_EQ(OpenDescriptors(), before);
}

}  // namespace
}  // namespace jvo
