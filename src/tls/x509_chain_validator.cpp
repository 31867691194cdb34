#include "tls/x509_chain_validator.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "foundation/file_io.h"
#include "pki/key_formats.h"
#include "pki/sc_error.h"
#include "pki/x509_certificate.h"
#include "pki/x509_server_check.h"
#include "rtl/fork_locks.h"
#include "tls/leaf_key_validator.h"

namespace jvo {
namespace {

using TCertificates = std::vector<std::unique_ptr<TScCertificate>>;
using TDeadline = std::chrono::steady_clock::time_point;

// ErrnoText: the system's message for an errno value.
String ErrnoText(int Code) {
  char buf[256];
  return Utf8ToString(strerror_r(Code, buf, sizeof buf));  // the GNU form: the text, in buf or not
}

[[noreturn]] void RaiseTrustFileTimeOut(const String& Name) {
  throw EScError(u"The time-out ended while the trust file \"" + Name + u"\" was read", seConnectionTimeout);
}

// TTrustFileIdentity: what tells one state of a file from another: the
// file (device, inode), its size and its modification and change times.
struct TTrustFileIdentity {
  dev_t Device = 0;
  ino_t Inode = 0;
  off_t Size = 0;
  int64_t Modified = 0, Changed = 0;  // nanoseconds
  bool operator==(const TTrustFileIdentity&) const = default;
};

// TTrustFile: the certificates of one state of a trust file, kept as their
// DER bytes with the keys of their subject names (CertificateNameKeys),
// sorted by key: nothing of a certificate is decoded until a chain asks
// for an issuer of its subject's name (Anchors). Never changed once built,
// so connections share it without a lock.
class TTrustFile {
 public:
  // Build: the certificates of the PEM text; entries that are no
  // certificate's frame are skipped (a system bundle may hold kinds this
  // reader does not know). The deadline is checked before each
  // certificate.
  TTrustFile(const TBytes& Text, const String& Name, TDeadline Deadline) {
    const std::string_view all(reinterpret_cast<const char*>(Text.data()), Text.size());
    constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
    constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
    FDer.reserve(Text.size() / 4 * 3);  // at most what the Base64 text holds
    size_t at = 0;
    for (;;) {
      if (std::chrono::steady_clock::now() > Deadline) RaiseTrustFileTimeOut(Name);
      const size_t b = all.find(kBegin, at);
      if (b == std::string_view::npos) break;
      const size_t e = all.find(kEnd, b + kBegin.size());
      if (e == std::string_view::npos) break;
      at = e + kEnd.size();
      TBytes der;
      try {
        der = keys::Base64Decode(all.substr(b + kBegin.size(), e - b - kBegin.size()));
      } catch (const Exception&) {
        continue;
      }
      uint64_t issuer = 0, subject = 0;
      if (der.empty() || !CertificateNameKeys(der.data(), der.size(), issuer, subject)) continue;
      FEntries.push_back({subject, FDer.size(), der.size()});
      FDer.insert(FDer.end(), der.begin(), der.end());
    }
    FDer.shrink_to_fit();
    std::stable_sort(FEntries.begin(), FEntries.end(),
                     [](const TEntry& x, const TEntry& y) { return x.Subject < y.Subject; });
  }

  // Anchors: the certificates whose subject name has one of Keys, decoded
  // now, in the order of the file within each key; entries that do not
  // parse are passed over. The deadline is checked before each.
  void Anchors(std::vector<uint64_t> Keys, TCertificates& Out, const String& Name, TDeadline Deadline) const {
    std::sort(Keys.begin(), Keys.end());
    Keys.erase(std::unique(Keys.begin(), Keys.end()), Keys.end());
    std::vector<const TEntry*> picked;
    for (uint64_t k : Keys) {
      auto range = std::equal_range(FEntries.begin(), FEntries.end(), TEntry{k, 0, 0},
                                    [](const TEntry& x, const TEntry& y) { return x.Subject < y.Subject; });
      for (auto it = range.first; it != range.second; ++it) picked.push_back(&*it);
    }
    // In the order of the file, as the whole file was read before.
    std::sort(picked.begin(), picked.end(), [](const TEntry* x, const TEntry* y) { return x->Offset < y->Offset; });
    for (const TEntry* entry : picked) {
      if (std::chrono::steady_clock::now() > Deadline) RaiseTrustFileTimeOut(Name);
      try {
        auto c = std::make_unique<TScCertificate>();
        c->SetRawData(TBytes(FDer.begin() + static_cast<std::ptrdiff_t>(entry->Offset),
                             FDer.begin() + static_cast<std::ptrdiff_t>(entry->Offset + entry->Size)));
        Out.push_back(std::move(c));
      } catch (const Exception&) {
      }
    }
  }

 private:
  struct TEntry {
    uint64_t Subject;
    size_t Offset, Size;
  };
  TBytes FDer;
  std::vector<TEntry> FEntries;
};

// The trust file last read, kept while its path and identity stay the
// same: a file is read once per change, not once per connection. One
// thread reads and parses a state of the file that is not kept; the others
// that need the same state meanwhile wait for that parse (each until its
// own deadline), then take what it kept, or parse it themselves when it
// failed (its deadline passed first) or kept nothing (the file changed as
// it was read). A file other than the one being parsed is read at once.
//
// Life cycle: made while the library loads, so that it is destroyed after
// the library's end has waited for the calls inside (and not at all while
// one was left inside, see exports/static_ends.cpp); its lock is a fork
// lock (a leaf: nothing is taken under it), so a child forked while
// another thread held it finds it free, and the file it finds whole.
struct TTrustFileCache {
  TForkSafeMutex Lock{frLeaf};
  std::string Path;                         // under Lock
  TTrustFileIdentity Identity;              // under Lock
  std::shared_ptr<const TTrustFile> File;   // under Lock
  // The parse under way (under Lock): the state of the file it reads, and
  // the epoch of the process it runs in (a child of fork has none of its
  // parent's threads: a parse the parent began is none of the child's).
  bool Parsing = false;
  std::string ParsingPath;
  TTrustFileIdentity ParsingIdentity;
  uint32_t ParsingEpoch = 0;
  // Parses: raised when a parse ends, kept or not (changed under Lock),
  // and waited on as a futex by the threads waiting for it.
  std::atomic<uint32_t> Parses{0};
};
static_assert(sizeof(std::atomic<uint32_t>) == 4 && std::atomic<uint32_t>::is_always_lock_free,
              "the count of ended parses is waited on as a futex");

TTrustFileCache gTrustFileCache;

int64_t Nanoseconds(const timespec& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

// TParseUnderWay: the mark of this thread's parse in the cache, taken off
// when it ends however it ends (an error, the deadline, a cancel's
// unwind), and the waiting threads woken.
class TParseUnderWay {
 public:
  TParseUnderWay(TTrustFileCache& Cache, uint32_t Epoch) : FCache(Cache), FEpoch(Epoch) {}
  TParseUnderWay(const TParseUnderWay&) = delete;
  TParseUnderWay& operator=(const TParseUnderWay&) = delete;
  ~TParseUnderWay() {
    {
      const std::lock_guard<TForkSafeMutex> guard(FCache.Lock);
      if (FCache.Parsing && FCache.ParsingEpoch == FEpoch) FCache.Parsing = false;
      FCache.Parses.fetch_add(1, std::memory_order_release);
    }
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&FCache.Parses), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr,
            0);
  }

 private:
  TTrustFileCache& FCache;
  const uint32_t FEpoch;
};

// WaitForParse: returns when the count of ended parses is no longer Seen,
// or after a while (the caller looks again); raises the time-out once the
// deadline has passed. (No cancellation point: the deadline bounds it.)
void WaitForParse(TTrustFileCache& Cache, uint32_t Seen, TDeadline Deadline, const String& Name) {
  const auto now = std::chrono::steady_clock::now();
  if (now > Deadline) RaiseTrustFileTimeOut(Name);
  const auto left = std::min<std::chrono::steady_clock::duration>(Deadline - now, std::chrono::seconds(1));
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count() + 1;
  const timespec wait{time_t(ns / 1000000000), long(ns % 1000000000)};
  // Woken, timed out, interrupted by a signal or the count moved on: the
  // caller looks at the cache again in every case.
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&Cache.Parses), FUTEX_WAIT_PRIVATE, Seen, &wait, nullptr, 0);
}

// OpenTrustFile: the certificates of the trust file, read as the
// certificate import reads a file: a regular file of at most
// kMaxX509Import bytes. It is opened without waiting (a FIFO opened for
// reading would wait for a writer), and a device (/dev/zero,
// /dev/urandom), a pipe, a folder or a larger file is refused at once,
// before a byte is read, so that the check ends in a moment whatever the
// file names. A file that is not there holds no certificate (nothing is
// trusted). Any other failure (no descriptor left, no permission to read
// it) fails the check with what failed, never with an empty store's "not
// trusted". A file whose path and identity (device, inode, size,
// modification and change times) are those of the one read last is not
// read again; while another thread parses the same state of it, this one
// waits for that parse (until its deadline) rather than parse it too.
std::shared_ptr<const TTrustFile> OpenTrustFile(const std::string& Path, TDeadline Deadline) {
  const String name = Utf8ToString(Path);
  const int fd = OpenFileCloexec(Path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    const int code = errno;
    if (code == ENOENT || code == ENOTDIR) return std::make_shared<TTrustFile>(TBytes(), name, Deadline);
    throw EScError(u"Cannot open the trust file \"" + name + u"\": " + ErrnoText(code));
  }
  struct TCloser {
    int Fd;
    ~TCloser() { CloseNoCancel(Fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int code = errno;
    throw EScError(u"Cannot read the trust file \"" + name + u"\": " + ErrnoText(code));
  }
  if (!S_ISREG(st.st_mode)) throw EScError(u"The trust file \"" + name + u"\" is not a regular file");
  const auto tooLarge = [&] {
    return EScError(u"The trust file \"" + name + u"\" is larger than " + IntToStr(int64_t(kMaxX509Import)) +
                    u" bytes");
  };
  if (st.st_size > kMaxX509Import) throw tooLarge();
  const TTrustFileIdentity identity{st.st_dev, st.st_ino, st.st_size, Nanoseconds(st.st_mtim),
                                    Nanoseconds(st.st_ctim)};
  TTrustFileCache& cache = gTrustFileCache;
  std::optional<TParseUnderWay> parsing;
  for (;;) {
    // (Read before the lock: a child no fork handler ran in is adopted
    // here, its locks made anew.)
    const uint32_t epoch = ForkEpoch();
    uint32_t seen = 0;
    {
      const std::lock_guard<TForkSafeMutex> guard(cache.Lock);
      if (cache.File && cache.Path == Path && cache.Identity == identity) return cache.File;
      if (!cache.Parsing || cache.ParsingEpoch != epoch) {
        cache.ParsingPath = Path;
        cache.ParsingIdentity = identity;
        cache.ParsingEpoch = epoch;
        cache.Parsing = true;
        parsing.emplace(cache, epoch);
        break;
      }
      // Another file, or another state of it: read at once.
      if (cache.ParsingPath != Path || !(cache.ParsingIdentity == identity)) break;
      seen = cache.Parses.load(std::memory_order_relaxed);
    }
    WaitForParse(cache, seen, Deadline, name);
  }
  // The size may have changed since: the read stops one byte past the cap.
  TBytes bytes;
  if (!ReadUpTo(fd, size_t(kMaxX509Import) + 1, bytes)) {
    const int code = errno;
    throw EScError(u"Cannot read the trust file \"" + name + u"\": " + ErrnoText(code));
  }
  if (bytes.size() > size_t(kMaxX509Import)) throw tooLarge();
  auto file = std::make_shared<const TTrustFile>(bytes, name, Deadline);
  // Kept only when the file did not change while it was read (a file
  // being written is read again next time).
  struct stat after {};
  if (::fstat(fd, &after) == 0 &&
      TTrustFileIdentity{after.st_dev, after.st_ino, after.st_size, Nanoseconds(after.st_mtim),
                         Nanoseconds(after.st_ctim)} == identity) {
    const std::lock_guard<TForkSafeMutex> guard(cache.Lock);
    cache.Path = Path;
    cache.Identity = identity;
    cache.File = file;
  }
  return file;  // (the parse's mark taken off, the waiting threads woken)
}

}  // namespace

TX509ChainValidator::TX509ChainValidator(const String& HostName, std::string TrustFile)
    : FHostName(HostName), FTrustFile(std::move(TrustFile)), FUseTrustFile(true) {}

TX509ChainValidator::TX509ChainValidator(TScCertificate* CACertificate, TTlsCRLRequestEvent OnCRLRequest)
    : FCACertificate(CACertificate), FOnCRLRequest(OnCRLRequest) {}

std::string TX509ChainValidator::DefaultTrustFile() {
  const char* env = std::getenv("SSL_CERT_FILE");
  if (env != nullptr && *env != 0) return env;
  return "/etc/ssl/certs/ca-certificates.crt";
}

TTlsServerCertificateVerdict TX509ChainValidator::Validate(const std::vector<TBytes>& Chain,
                                                           const TTlsServerCertificateContext& Context) {
  if (Chain.empty()) RaiseScError(sePeerCertificateNotReceived);
  // The key as the key-info reader reads it; the status is this validator's.
  TTlsServerCertificateVerdict verdict = TLeafKeyValidator().Validate(Chain, Context);
  verdict.Status = 0;
  TCertificates owned;
  TScCertificateList received;
  for (const TBytes& der : Chain) {
    if (received.size() == kMaxServerChainLength) break;
    owned.push_back(std::make_unique<TScCertificate>());
    owned.back()->SetRawData(der);
    received.push_back(owned.back().get());
  }
  TCertificates anchors;
  TScServerCheck check;
  if (FUseTrustFile) {
    // Only the trust file's certificates that may stand on a path are
    // decoded: those named as the issuer of a received certificate, and
    // those with a received certificate's subject (which may be one of
    // them itself).
    const TDeadline deadline = Context.Deadline;
    const std::shared_ptr<const TTrustFile> file = OpenTrustFile(FTrustFile, deadline);
    std::vector<uint64_t> keys;
    for (size_t i = 0; i < Chain.size() && i < kMaxServerChainLength; ++i) {
      uint64_t issuer = 0, subject = 0;
      if (!CertificateNameKeys(Chain[i].data(), Chain[i].size(), issuer, subject)) continue;
      keys.push_back(issuer);
      keys.push_back(subject);
    }
    file->Anchors(std::move(keys), anchors, Utf8ToString(FTrustFile), deadline);
    for (const auto& a : anchors) check.Trusted.push_back(a.get());
  } else if (FCACertificate != nullptr) {
    check.Trusted.push_back(FCACertificate);
  }
  // The name the caller connected to, as given (a trailing dot kept: the
  // server_name sent carries none, RFC 6066 section 3).
  check.HostName = FHostName.empty() ? Context.HostName : FHostName;
  check.KeyUse = Context.KeyUse;
  check.MinRsaKeySize = Context.MinRsaKeySize;
  check.MinEcKeySize = Context.MinEcKeySize;
  check.OnCRLRequest = FOnCRLRequest;
  // Only the first certificates were read: a path that needed a later one
  // is refused, and the texts name the cap.
  check.Sent = Chain.size();
  TScCertificateList ordered;
  verdict.Status = ComputeServerCertificateStatus(received, check, &ordered, &verdict.Reasons);
  verdict.SelfIssued = ordered.empty();
  return verdict;
}

}  // namespace jvo
