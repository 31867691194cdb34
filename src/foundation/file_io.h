// Whole-file reads and writes of the library's own files (certificates, keys,
// trust bundles). Every descriptor is opened close-on-exec, so a program the
// host starts from another thread (fork+exec, posix_spawn, system()) never
// inherits it. Interrupted calls are resumed, short writes continued.
// Callers turn the result into their own error text.
#pragma once

#include <cstddef>
#include <string>

#include "foundation/secure_bytes.h"
#include "rtl/ustring.h"

namespace jvo {

enum class TFileIoResult { Ok, CannotOpen, TooLarge, CannotRead, CannotWrite };

// OpenFileCloexec: ::open(Path, Flags | O_CLOEXEC, Mode), resumed after
// EINTR; the descriptor or -1 (errno set). The caller closes it.
int OpenFileCloexec(const std::string& Path, int Flags, unsigned Mode = 0666);

// CloseNoCancel: ::close(Fd), no cancellation point of the calling thread
// (its cancel state is disabled around the call and put back). Destructors,
// and code that runs while a forced unwind may not pass, close through it:
// close() is a cancellation point, so a cancel sent to a host thread while
// it worked (parsing a trust file, say) would be acted upon in the
// destructor that closes the file, and a forced unwind cannot leave a
// destructor. The result and errno are close()'s; the descriptor is
// released whatever the result (Linux), so it is never closed again.
int CloseNoCancel(int Fd) noexcept;

// ReadUpTo: Fd read from where it stands into Out (appended) until the end
// of the file or until Out holds Limit bytes, whichever comes first; reads
// go straight into Out, 64 KiB at a time, resumed after EINTR. False (errno
// set) when a read fails; Out then keeps what was read before it. The
// caller owns Fd. For TBytes and TSecureBytes (a secret read this way
// reaches no buffer that does not wipe itself).
template <class Buffer>
bool ReadUpTo(int Fd, size_t Limit, Buffer& Out);
extern template bool ReadUpTo(int, size_t, TBytes&);
extern template bool ReadUpTo(int, size_t, TSecureBytes&);

// ReadWholeFile: the file's bytes into Out. A file longer than MaxBytes is
// TooLarge and nothing beyond MaxBytes + 1 bytes is read; Out is empty on any
// result but Ok.
TFileIoResult ReadWholeFile(const std::string& Path, size_t MaxBytes, TBytes& Out);

// WriteWholeFile: creates or truncates Path (mode 0666 before the umask) and
// writes Size bytes. CannotOpen when it cannot be created, CannotWrite when a
// write fails (the file may then hold part of the data).
TFileIoResult WriteWholeFile(const std::string& Path, const uint8_t* Data, size_t Size);

}  // namespace jvo
