// Whole-file reads and writes of the library's own files (certificates, keys,
// trust bundles). Every descriptor is opened close-on-exec, so a program the
// host starts from another thread (fork+exec, posix_spawn, system()) never
// inherits it. Interrupted calls are resumed, short writes continued.
// Callers turn the result into their own error text.
#pragma once

#include <cstddef>
#include <string>

#include "rtl/ustring.h"

namespace jvo {

enum class TFileIoResult { Ok, CannotOpen, TooLarge, CannotRead, CannotWrite };

// OpenFileCloexec: ::open(Path, Flags | O_CLOEXEC, Mode), resumed after
// EINTR; the descriptor or -1 (errno set). The caller closes it.
int OpenFileCloexec(const std::string& Path, int Flags, unsigned Mode = 0666);

// ReadWholeFile: the file's bytes into Out. A file longer than MaxBytes is
// TooLarge and nothing beyond MaxBytes + 1 bytes is read; Out is empty on any
// result but Ok.
TFileIoResult ReadWholeFile(const std::string& Path, size_t MaxBytes, TBytes& Out);

// WriteWholeFile: creates or truncates Path (mode 0666 before the umask) and
// writes Size bytes. CannotOpen when it cannot be created, CannotWrite when a
// write fails (the file may then hold part of the data).
TFileIoResult WriteWholeFile(const std::string& Path, const uint8_t* Data, size_t Size);

}  // namespace jvo
