// The password a host hands to DBXConnection_Connect leaves no trace in the
// heap: every block the library frees while it connects, runs a statement,
// disconnects and frees the connection is kept by a freed-block recorder,
// and none of them holds the password (as UTF-16, as UTF-8, or in the
// obfuscated form LOGIN7 carries). The user name, which the library keeps
// in plain strings, is the control: it is found, so the recorder did see
// the library's blocks. The login's outcome is the server's word (its
// event log).
//
// Nor does it stay in any writable memory of the process once the
// connection is freed, the stacks of the threads the library started
// (its connect and receive threads; glibc keeps an ended thread's stack
// for the next thread) included: every writable mapping that
// /proc/self/maps lists but the host thread's own stack is read through
// /proc/self/mem and searched for every 8-character piece of each password
// (UTF-16 and the LOGIN7 form), for passwords of 12 to 32 characters, with
// logins accepted and refused, with the login under TLS and without TLS.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "host_fixture.h"
#include "server_fixture.h"
#include "support/freed_block_watch.h"
#include "support/peers.h"
#include "support/process.h"

JVO_DEFINE_FREED_BLOCK_WATCH

namespace jvo::test {
namespace {

std::vector<uint8_t> Utf16Le(const std::u16string& s) {
  std::vector<uint8_t> out;
  for (char16_t u : s) {
    out.push_back(uint8_t(u));
    out.push_back(uint8_t(u >> 8));
  }
  return out;
}

// Login7Form: the password's bytes as LOGIN7 carries them (the halves of
// each byte swapped, then XOR 0xA5).
std::vector<uint8_t> Login7Form(const std::u16string& s) {
  std::vector<uint8_t> out = Utf16Le(s);
  for (uint8_t& b : out) b = uint8_t(((b << 4) | (b >> 4)) ^ 0xA5);
  return out;
}

TEST(ExportsSecretsPeer, NoFreedBlockHoldsThePasswordAfterDisconnectAndFree) {
  JVO_REQUIRE_PYTHON();
  const std::u16string kUser = u"watched_user_1";
  const std::u16string kPassword = u"Wiped#Pass-7Q3zXk";
  THostServer srv({"--account", "watched_user_1:Wiped#Pass-7Q3zXk"});
  ASSERT_GT(srv.Port(), 0);
  const struct {
    const char* Name;
    std::u16string Password;
    DBXStatus Status;
  } cases[] = {
      {"the login succeeds", kPassword, DBX_SUCCESS},
      // A longer text, so that it is not the right one but holds it.
      {"the login is refused", kPassword + u"-wrong", DBX_LOGIN_FAILED},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Name);
    // The host's own copies exist before the recorder opens and go after it
    // stopped.
    TProps props{{u"HostName", u"127.0.0.1"},
                 {u"Database", u"master"},
                 {u"User_Name", kUser},
                 {u"Password", k.Password},
                 {u"Server Port", Utf16(std::to_string(srv.Port()))}};
    const char16_t* const* names = props.Names();
    const char16_t* const* values = props.Values();
    TDriverHost& h = Host();
    const size_t loginsBefore = srv.Events("login7").size();
    TFreedBlockRecorder recorder;
    {
      TDriverSession s;
      ASSERT_NE(s.Connection, nullptr);
      EXPECT_EQ(h.DBXConnection_Connect(s.Connection, props.Count(), names, values), k.Status);
      if (k.Status == DBX_SUCCESS) {
        EXPECT_EQ(s.Run(u"SELECT 1"), 0);
        EXPECT_EQ(h.DBXConnection_Disconnect(s.Connection), 0);
      }
    }  // the connection and the driver are closed here
    recorder.Stop();
    ASSERT_TRUE(recorder.Complete());
    ASSERT_GT(recorder.Kept(), 0u);
    EXPECT_TRUE(recorder.Held(Utf16Le(kUser))) << "the recorder did not see the library's blocks";
    EXPECT_FALSE(recorder.Held(Utf16Le(k.Password))) << "a freed block held the password as UTF-16";
    const std::string utf8(k.Password.begin(), k.Password.end());  // ASCII
    EXPECT_FALSE(recorder.Held(std::vector<uint8_t>(utf8.begin(), utf8.end())))
        << "a freed block held the password as UTF-8";
    EXPECT_FALSE(recorder.Held(Login7Form(k.Password))) << "a freed block held the password as LOGIN7 sends it";
    // The server saw the login with this password (its log names the user).
    const std::vector<std::string> logins = srv.Events("login7");
    ASSERT_EQ(logins.size(), loginsBefore + 1);
    EXPECT_NE(logins.back().find("watched_user_1"), std::string::npos) << logins.back();
  }
}

// The scan below must not find the test's own copies: every password is
// kept XOR kMask (its pieces too) and unmasked only into the buffer handed
// to the library, which is wiped after the call.
constexpr uint8_t kMask = 0xA7;

// Wipe: the bytes overwritten in a way the compiler keeps.
void Wipe(void* p, size_t n) {
  auto* v = static_cast<volatile uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) v[i] = 0;
}

// TMaskedPieces: the 16-byte pieces (8 characters in UTF-16, 16 bytes of
// the LOGIN7 form) of the secrets searched, masked, found by their first
// two bytes.
class TMaskedPieces {
 public:
  static constexpr size_t kPiece = 16;
  // Add: every piece of Masked (a secret's bytes XOR kMask), under Label.
  void Add(const std::vector<uint8_t>& masked, const std::string& label) {
    for (size_t at = 0; at + kPiece <= masked.size(); at += 2) {
      FPieces.push_back({std::vector<uint8_t>(masked.begin() + long(at), masked.begin() + long(at + kPiece)), label});
      FFirst.emplace(uint16_t(masked[at] | (masked[at + 1] << 8)), FPieces.size() - 1);
    }
  }
  // Find: the labels of the pieces found in Data (each once).
  void Find(const uint8_t* data, size_t n, std::vector<std::string>& found) const {
    for (size_t i = 0; i + kPiece <= n; ++i) {
      const uint16_t key = uint16_t((data[i] ^ kMask) | ((data[i + 1] ^ kMask) << 8));
      const auto range = FFirst.equal_range(key);
      for (auto it = range.first; it != range.second; ++it) {
        const std::vector<uint8_t>& piece = FPieces[it->second].Masked;
        size_t j = 2;
        while (j < kPiece && uint8_t(data[i + j] ^ kMask) == piece[j]) ++j;
        if (j == kPiece) found.push_back(FPieces[it->second].Label);
      }
    }
  }

 private:
  struct TPiece {
    std::vector<uint8_t> Masked;
    std::string Label;
  };
  std::vector<TPiece> FPieces;
  std::unordered_multimap<uint16_t, size_t> FFirst;
};

// ScanWritableMemory: Pieces in every readable and writable mapping of the
// process but the calling thread's stack ([stack]); the bytes scanned.
size_t ScanWritableMemory(const TMaskedPieces& pieces, std::vector<std::string>& found) {
  std::ifstream maps("/proc/self/maps");
  std::vector<std::pair<uintptr_t, uintptr_t>> ranges;
  for (std::string line; std::getline(maps, line);) {
    std::istringstream in(line);
    std::string span, perms, offset, device, inode, path;
    in >> span >> perms >> offset >> device >> inode;
    std::getline(in, path);
    if (perms.size() < 2 || perms[0] != 'r' || perms[1] != 'w') continue;
    if (path.find("[stack]") != std::string::npos || path.find("[vvar") != std::string::npos) continue;
    const uintptr_t begin = std::stoull(span.substr(0, span.find('-')), nullptr, 16);
    const uintptr_t end = std::stoull(span.substr(span.find('-') + 1), nullptr, 16);
    // A sanitizer's shadow is reserved by terabytes and never a secret's
    // home: mappings above 4 GiB are left out.
    if (end - begin > (uintptr_t(4) << 30)) continue;
    ranges.emplace_back(begin, end);
  }
  const int mem = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  if (mem < 0) return 0;
  size_t scanned = 0;
  std::vector<uint8_t> chunk(size_t(1) << 20);
  for (const auto& [begin, end] : ranges) {
    // Chunks overlap by a piece less one byte, so no piece is cut.
    for (uintptr_t at = begin; at < end;) {
      const size_t want = std::min<size_t>(chunk.size(), end - at);
      const ssize_t got = pread(mem, chunk.data(), want, off_t(at));
      if (got <= 0) break;
      pieces.Find(chunk.data(), size_t(got), found);
      scanned += size_t(got);
      if (at + size_t(got) >= end) break;
      at += size_t(got) > TMaskedPieces::kPiece ? size_t(got) - (TMaskedPieces::kPiece - 1) : size_t(got);
    }
  }
  close(mem);
  Wipe(chunk.data(), chunk.size());
  return scanned;
}

TEST(ExportsSecretsPeer, NoWritableMemoryHoldsAPasswordAfterFreeNotEvenAThreadsStack) {
  JVO_REQUIRE_PYTHON();
  std::mt19937 random(std::random_device{}());
  const char16_t alphabet[] = u"ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789#%+-=";
  // The passwords, masked from the start: UTF-16LE bytes XOR kMask.
  auto newPassword = [&](size_t length) {
    std::vector<uint8_t> masked;
    for (size_t i = 0; i < length; ++i) {
      const char16_t c = alphabet[random() % (std::size(alphabet) - 1)];
      masked.push_back(uint8_t(c) ^ kMask);
      masked.push_back(uint8_t(c >> 8) ^ kMask);
    }
    return masked;
  };
  struct TCase {
    std::string User;
    std::vector<uint8_t> Accepted, Refused;  // masked
  };
  std::vector<TCase> cases;
  // 16 characters first: the first connect of the process is where a
  // thread's first symbol lookups happen, and 16 UTF-16 characters fill one
  // 256-bit register.
  for (size_t length : {16, 12, 23, 32}) cases.push_back({"secret" + std::to_string(length), newPassword(length),
                                                           newPassword(length)});
  TMaskedPieces pieces;
  for (const TCase& k : cases) {
    for (const auto* masked : {&k.Accepted, &k.Refused}) {
      const std::string label = k.User + (masked == &k.Accepted ? " accepted" : " refused");
      pieces.Add(*masked, label + " (UTF-16)");
      // The LOGIN7 form of each byte (halves swapped, XOR 0xA5), masked.
      std::vector<uint8_t> login7(*masked);
      for (uint8_t& b : login7) {
        const uint8_t plain = b ^ kMask;
        b = uint8_t((((plain << 4) | (plain >> 4)) ^ 0xA5) ^ kMask);
      }
      pieces.Add(login7, label + " (LOGIN7)");
    }
  }
  // The server's accounts: the UTF-8 form lives in this process's copies of
  // the server's command line, so it is not one of the pieces searched.
  auto accounts = [&](const char* encryption) {
    std::vector<std::string> args{"--encryption", encryption};
    for (const TCase& k : cases) {
      std::string text = k.User + ":";
      for (size_t i = 0; i < k.Accepted.size(); i += 2) text += char(k.Accepted[i] ^ kMask);  // ASCII
      args.insert(args.end(), {"--account", text});
    }
    return args;
  };
  for (const char* encryption : {"off", "not_supported"}) {
    // "off": the login runs under TLS; "not_supported": no TLS at all.
    SCOPED_TRACE(std::string("server encryption ") + encryption);
    THostServer srv(accounts(encryption));
    ASSERT_GT(srv.Port(), 0);
    TDriverHost& h = Host();
    for (const TCase& k : cases) {
      for (const bool accepted : {true, false}) {
        SCOPED_TRACE(k.User + (accepted ? " accepted" : " refused"));
        const std::vector<uint8_t>& masked = accepted ? k.Accepted : k.Refused;
        std::vector<char16_t> password(masked.size() / 2 + 1, 0);
        for (size_t i = 0; i + 1 < masked.size(); i += 2)
          password[i / 2] = char16_t(uint8_t(masked[i] ^ kMask) | (uint8_t(masked[i + 1] ^ kMask) << 8));
        const std::u16string user = Utf16(k.User), port = Utf16(std::to_string(srv.Port()));
        const char16_t* names[] = {u"HostName", u"Database", u"User_Name", u"Password", u"Server Port"};
        const char16_t* values[] = {u"127.0.0.1", u"master", user.c_str(), password.data(), port.c_str()};
        {
          TDriverSession s;
          ASSERT_NE(s.Connection, nullptr);
          EXPECT_EQ(h.DBXConnection_Connect(s.Connection, 5, names, values),
                    accepted ? DBX_SUCCESS : DBX_LOGIN_FAILED)
              << ErrorMessage(s.Connection);
          if (accepted) {
            EXPECT_EQ(s.Run(u"SELECT 1"), 0);
            EXPECT_EQ(h.DBXConnection_Disconnect(s.Connection), 0);
          }
        }  // the connection and the driver are closed here
        Wipe(password.data(), password.size() * sizeof(char16_t));
      }
    }
  }
  // The control: a thread of this test leaves a marker on its stack, 8 KiB
  // below its first frame (where a thread's calls leave what they spill,
  // and what the thread's own end does not overwrite), and ends; the scan
  // must find it there, as it would a library thread's.
  std::vector<uint8_t> marker = newPassword(12);
  pieces.Add(marker, "control");
  std::thread([&marker] {
    auto* deep = static_cast<uint8_t*>(__builtin_alloca(8192));
    for (size_t i = 0; i < marker.size(); ++i) deep[i] = marker[i] ^ kMask;
    asm volatile("" : : "r"(deep) : "memory");
  }).join();
  std::vector<std::string> found;
  const size_t scanned = ScanWritableMemory(pieces, found);
  EXPECT_GT(scanned, 0u);
  std::string secrets;
  bool control = false;
  for (const std::string& f : found) {
    if (f == "control") control = true;
    else if (secrets.find(f) == std::string::npos) secrets += f + "; ";
  }
  EXPECT_TRUE(control) << "the scan did not see an ended thread's stack";
  EXPECT_EQ(secrets, "") << "pieces of these passwords stayed in writable memory";
  // Once more in a process of its own that loads the library with
  // RTLD_LAZY, as hosts that bind on first use do.
  const char* lazy = std::getenv("JVO_DLOPEN_LAZY");
  if (lazy == nullptr || std::string(lazy) != "1") {
    char self[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    int status = -1;
    const std::string out = RunCommand("JVO_DLOPEN_LAZY=1 '" + std::string(self, size_t(n)) +
                                           "' --gtest_filter=ExportsSecretsPeer.NoWritableMemoryHoldsAPasswordAfterFreeNotEvenAThreadsStack 2>&1",
                                       "", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace jvo::test
