// A host of the header that makes child processes every way a program can
// (fork(), glibc's _Fork(), a raw fork system call, vfork and exec,
// posix_spawn, system()) while its SQL monitor is in every state (none;
// started and idle; sending from another thread; being started, its first
// connection attempt still running against a monitor that does not
// accept; other threads connecting, to the server and to a refused port).
// Each child ends (exit), unloads the library (dlclose), uses it (a call on
// the inherited connection fails, a connection of its own runs a query),
// or execs a program that lists its descriptors. No child may hang or
// abort, no child may hold a socket of its parent's (after the fork
// handler ran, or once its first call or the unload found it out), and no
// program started any way holds one.
//
// The monitor records what each connection brings: a child of a monitored
// parent that uses the library sends its own statements through a sender
// of its own (they arrive on a connection of the child's, a well-formed
// stream), and the parent's statements go on arriving on the parent's,
// which holds nothing of a child's. With no monitor, a connection over TLS
// is inherited too: a child's call on it is refused before a record is
// sent (the parent's next statement on it runs: the record numbers of the
// two ends still agree). With a thread connecting, a hundred more
// children of fork() only look at their descriptors: none may hold a
// socket the library made, not even one made in the instant of the fork.
//
// A child of _Fork() or of the raw system call, forked while other threads
// of the parent run (the sending and connecting states), only execs: such
// a child may call only async-signal-safe functions (the C library's own
// allocator may be held by a thread it does not have). Under the thread
// sanitizer, which does not see such a fork, the same holds in every state
// with a thread of the library.
//
// Each monitor state runs in a fresh copy of this program (the monitor
// takes its address once per process), the state of a monitor being
// started once per child: the start is what the fork must meet.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host_fixture.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/sanitizers.h"
#include "support/scratch.h"
#include "support/testserver_process.h"

// (The thread sanitizer lets children of a process with threads go on in
// this program: fork_host_mt_test.cpp sets die_after_fork=0.)

extern char** environ;

namespace jvo::test {
namespace {
namespace fork_kinds {

enum TKind { kFork, kUnderscoreFork, kSyscallFork, kVforkExec, kPosixSpawn, kSystem };
enum TAction { aExit, aDlclose, aUse, aExec };
enum TState { sNone, sStarted, sSending, sStarting, sConnecting };

const char* KindName(TKind k) {
  static const char* const names[] = {"fork()", "_Fork()", "syscall(SYS_fork)", "vfork+exec", "posix_spawn", "system()"};
  return names[k];
}
const char* ActionName(TAction a) {
  static const char* const names[] = {"exits", "dlcloses", "uses the library", "execs a descriptor lister"};
  return names[a];
}

// SocketInodes: the inodes of the sockets among this process's descriptors.
std::set<unsigned long> SocketInodes() {
  std::set<unsigned long> inodes;
  for (const auto& [fd, inode] : SocketDescriptors()) inodes.insert(inode);
  return inodes;
}

bool HoldsAnyOf(const std::set<unsigned long>& inodes) {
  for (unsigned long i : SocketInodes())
    if (inodes.count(i) != 0) return true;
  return false;
}

// TMonitorPeer: a monitor in a process of its own (so that its sockets are
// not this program's): one that accepts every connection and reads it to
// the end, recording what it reads into Dir, a file per connection named
// "conn.<n>.<the peer's port>"; or one that accepts nothing, its queue full
// (a connect to it waits until the sender gives up).
struct TMonitorPeer {
  pid_t Pid = -1;
  int Port = 0;
  TScratchDir Dir{"fork-monitor"};
  explicit TMonitorPeer(bool accepting) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return;
    const pid_t parent = getpid();
    Pid = fork();
    if (Pid == 0) {
      EndWithParent(parent);
      const int ls = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      if (bind(ls, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(ls, accepting ? 64 : 0) != 0) _exit(1);
      getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
      if (!accepting) {
        // One connection never accepted fills the queue of a backlog of 0.
        const int filler = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(filler, reinterpret_cast<sockaddr*>(&a), len) != 0) _exit(1);
      }
      const int port = ntohs(a.sin_port);
      if (write(ready[1], &port, sizeof port) != sizeof port) _exit(1);
      if (!accepting) {
        for (;;) pause();
      }
      std::vector<std::thread> readers;
      for (int n = 1;; ++n) {
        sockaddr_in peer{};
        socklen_t peerLen = sizeof peer;
        const int c = accept(ls, reinterpret_cast<sockaddr*>(&peer), &peerLen);
        if (c < 0) continue;
        const std::string path = Dir.Path("conn." + std::to_string(n) + "." + std::to_string(ntohs(peer.sin_port)));
        readers.emplace_back([c, path] {
          const int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
          char buf[65536];
          ssize_t got;
          while ((got = read(c, buf, sizeof buf)) > 0)
            if (out >= 0 && write(out, buf, size_t(got)) != got) _exit(1);
          close(c);
          if (out >= 0) close(out);
        });
      }
    }
    close(ready[1]);
    if (Pid > 0 && read(ready[0], &Port, sizeof Port) != sizeof Port) Port = 0;
    close(ready[0]);
  }
  ~TMonitorPeer() {
    if (Pid > 0) {
      kill(Pid, SIGKILL);
      waitpid(Pid, nullptr, 0);
    }
  }
  // Streams: what each connection brought so far, by the peer's port.
  std::vector<std::pair<int, std::string>> Streams() const {
    std::vector<std::pair<int, std::string>> streams;
    DIR* d = opendir(Dir.Path().c_str());
    if (d == nullptr) return streams;
    while (const dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name.rfind("conn.", 0) != 0) continue;
      streams.emplace_back(std::atoi(name.c_str() + name.rfind('.') + 1), ReadFileText(Dir.Path(name)));
    }
    closedir(d);
    return streams;
  }
};

// LocalPorts: the local ports of this process's TCP sockets (IPv4).
std::set<int> LocalPorts() {
  std::set<int> ports;
  for (const auto& [fd, inode] : SocketDescriptors()) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.sin_family == AF_INET)
      ports.insert(ntohs(a.sin_port));
  }
  return ports;
}

// Decoded: the monitor stream decoded by the transport tests' Python peer
// (a decoder of its own), one line per message, "MALFORMED ..." when it is
// not a whole stream of whole messages.
std::string Decoded(const std::string& stream, const std::string& path) {
  {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return "MALFORMED cannot write " + path;
    std::fwrite(stream.data(), 1, stream.size(), f);
    std::fclose(f);
  }
  return RunCommand("'" + Python() + "' '" JVO_SOURCE_DIR "/tests/transport/peers/transport_peer.py' decode '" + path +
                    "'");
}

int32_t Traced(void*, int64_t, const char16_t*) { return 0; }

// TScenario: this process's host: the server's port, the monitor's (0:
// none), whether its links are TLS, and the connection the children
// inherit.
struct TScenario {
  int ServerPort = 0;
  int MonitorPort = 0;
  bool Tls = false;
  TDriverHost& H = Host();
  DBXDriver Driver = nullptr;

  TProps Props() const {
    TProps p{{u"HostName", u"127.0.0.1"}, {u"Database", u"master"}, {u"User_Name", u"sa"},
             {u"Password", u"Loopback#1"}, {u"Server Port", Utf16(std::to_string(ServerPort))}};
    if (Tls) p.Add(u"Custom String", u"Encrypt=True;TrustServerCertificate=True");
    if (MonitorPort != 0) {
      p.Add(u"TrelvinHost", u"127.0.0.1");
      p.Add(u"TrelvinPort", Utf16(std::to_string(MonitorPort)));
    }
    return p;
  }
  // Connect: a connection (traced, and monitored when there is a
  // monitor), or null.
  DBXConnection Connect() const {
    DBXConnection c = nullptr;
    if (H.DBXDriver_CreateConnection(Driver, &c) != 0) return nullptr;
    static int traceHandle;
    H.DBXConnection_SetCallbackEvent(c, &traceHandle, &Traced);
    TProps p = Props();
    if (H.DBXConnection_Connect(c, p.Count(), p.Names(), p.Values()) != 0) {
      H.DBXBase_Close(c);
      return nullptr;
    }
    return c;
  }
  // Query: SELECT 1 (or another query of one row whose first value is
  // 1) on the connection: its status (0xFFFF for a refused inherited
  // link), or 1000 when it ran but read wrong.
  DBXStatus Query(DBXConnection c, const std::u16string& sql = u"SELECT 1") const {
    DBXCommand cmd = nullptr;
    DBXStatus st = H.DBXConnection_CreateCommand(c, u"Dbx.SQL", &cmd);
    if (st != 0) return st;
    DBXReader r = nullptr;
    st = H.DBXCommand_ExecuteImmediate(cmd, sql.c_str(), &r);
    if (st == 0) {
      int32_t v = 0, isNull = 1;
      if (r == nullptr || H.DBXReader_Next(r) != 0 || H.DBXRow_GetInt32(reinterpret_cast<DBXRow>(r), 0, &v, &isNull) != 0 ||
          v != 1)
        st = 1000;
      if (r != nullptr) H.DBXBase_Close(r);
    }
    H.DBXBase_Close(cmd);
    return st;
  }
};

// Child exit codes (bits): the inherited link was not refused; the
// child's own connection or query failed; a parent's socket was still held;
// dlclose failed.
constexpr int kInheritedUsed = 1, kOwnFailed = 2, kHeldParentSocket = 4, kUnloadFailed = 8;

pid_t ForkOf(TKind kind) {
  switch (kind) {
    case kFork: return fork();
    case kUnderscoreFork: return _Fork();
    default: return static_cast<pid_t>(syscall(SYS_fork));
  }
}

// ListerCommand: the shell command that writes the descriptors of the
// program it starts (ls itself) to path.
std::string ListerCommand(const std::string& path) { return "exec ls -l /proc/self/fd/ >'" + path + "' 2>&1"; }

// ChildSql: the query a child that uses the library runs on its own
// connection (the monitor's record of it names the child).
std::u16string ChildSql(int cell) { return u"SELECT 1 AS child" + Utf16(std::to_string(cell)) + u"_own"; }

// RunCell: one child of the scenario; empty when it did what it should. A
// child that uses the library runs ChildSql(cell) on its own connection
// and writes the local ports of its sockets then to ports (when given).
std::string RunCell(const TScenario& sc, DBXConnection inherited, TKind kind, TAction action,
                    const std::set<unsigned long>& parentSockets, const std::string& listing, int cell = 0,
                    const std::string& ports = "") {
  const std::string command = ListerCommand(listing);
  char* const argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(command.c_str()), nullptr};
  pid_t pid = -1;
  int code = -1;
  if (kind == kSystem) {
    const int raw = std::system(command.c_str());
    code = raw != -1 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  } else if (kind == kPosixSpawn) {
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0) return "posix_spawn failed";
  } else if (kind == kVforkExec) {
    pid = vfork();
    if (pid == 0) {
      execve("/bin/sh", argv, environ);
      _exit(127);
    }
  } else {
    pid = ForkOf(kind);
    if (pid == 0) {
      int result = 0;
      // The fork handler ran in a child of fork(): nothing of the parent's
      // is held from the start.
      if (kind == kFork && HoldsAnyOf(parentSockets)) result |= kHeldParentSocket;
      switch (action) {
        case aExit: std::exit(result);
        case aDlclose:
          if (dlclose(sc.H.Handle) != 0) result |= kUnloadFailed;
          if (HoldsAnyOf(parentSockets)) result |= kHeldParentSocket;
          _exit(result);
        case aUse: {
          if (sc.Query(inherited) != 0xFFFF) result |= kInheritedUsed;
          if (HoldsAnyOf(parentSockets)) result |= kHeldParentSocket;
          DBXConnection own = sc.Connect();
          if (own == nullptr || sc.Query(own, ChildSql(cell)) != 0) result |= kOwnFailed;
          if (!ports.empty()) {
            if (FILE* f = std::fopen(ports.c_str(), "w")) {
              for (int port : LocalPorts()) std::fprintf(f, "%d\n", port);
              std::fclose(f);
            }
          }
          if (own != nullptr && sc.H.DBXBase_Close(own) != 0) result |= kOwnFailed;
          if (sc.H.DBXBase_Close(inherited) != 0) result |= kOwnFailed;
          std::exit(result);
        }
        case aExec:
          execve("/bin/sh", argv, environ);
          _exit(127);
      }
    }
  }
  if (kind != kSystem) {
    if (pid < 0) return "the child was not made";
    code = ChildExitCode(pid, std::chrono::minutes(3));
  }
  if (code == -1) return "hung (killed after 3 minutes)";
  if (code != 0) return "ended with " + std::to_string(code);
  if (action != aExec) return "";
  std::string text;
  try {
    text = ReadFileText(listing);
  } catch (const std::exception& e) {
    return std::string("no listing: ") + e.what();
  }
  std::remove(listing.c_str());
  if (text.find("/proc/") == std::string::npos && text.find("->") == std::string::npos)
    return "the lister printed nothing: " + text;
  for (size_t at = 0; (at = text.find("socket:[", at)) != std::string::npos; ++at) {
    const unsigned long inode = std::strtoul(text.c_str() + at + 8, nullptr, 10);
    if (parentSockets.count(inode) != 0) return "the program holds a socket of its parent's: " + text;
  }
  return "";
}

struct TCell {
  TKind Kind;
  TAction Action;
};

// Cells: what each kind of child is made to do; a child of the raw forks
// of a busy parent only execs. (Nor does the thread sanitizer follow a
// fork it did not see: a child of a raw fork of a process in which a
// thread of the library has run only execs under it.)
std::vector<TCell> Cells(TState state) {
  std::vector<TCell> cells;
#if defined(JVO_TEST_TSAN)
  const bool busy = state != sNone;
#else
  const bool busy = state == sSending || state == sConnecting;
#endif
  for (TKind k : {kFork, kUnderscoreFork, kSyscallFork})
    for (TAction a : {aExit, aDlclose, aUse, aExec})
      if (k == kFork || !busy || a == aExec) cells.push_back({k, a});
  for (TKind k : {kVforkExec, kPosixSpawn, kSystem}) cells.push_back({k, aExec});
  return cells;
}

int EnvInt(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::atoi(v) : 0;
}

// RunTlsCells: the cells over TLS (no monitor): a child of fork() and
// one of the raw fork system call use the library while the parent holds
// a connection over TLS; after each, the parent's next query on that
// connection runs.
template <class TLibrarySockets>
void RunTlsCells(const TScenario& clear, const TLibrarySockets& librarySockets, const TScratchDir& dir) {
  TScenario sc = clear;
  sc.ServerPort = EnvInt("JVO_FORK_TLS_SERVER_PORT");
  ASSERT_GT(sc.ServerPort, 0);
  sc.Tls = true;
  DBXConnection inherited = sc.Connect();
  ASSERT_NE(inherited, nullptr);
  ASSERT_EQ(sc.Query(inherited), 0);
  for (TKind kind : {kFork, kSyscallFork}) {
    const std::string failure = RunCell(sc, inherited, kind, aUse, librarySockets(), dir.Path("fds.txt"));
    EXPECT_EQ(failure, "") << "over TLS, a child of " << KindName(kind) << " that uses the library";
    EXPECT_EQ(sc.Query(inherited), 0) << "the parent's TLS session after a child of " << KindName(kind) << ": "
                                      << ErrorMessage(inherited);
  }
  EXPECT_EQ(sc.H.DBXBase_Close(inherited), 0);
}

// HoldsSocketOutside: this process holds a socket whose inode is not
// among known (sorted). System calls only, nothing allocated: fit for a
// child of a process whose other threads may hold any lock.
bool HoldsSocketOutside(const unsigned long* known, size_t count) {
  const int dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return true;
  alignas(dirent64) char buf[4096];
  bool holds = false;
  long n;
  while ((n = syscall(SYS_getdents64, dir, buf, sizeof buf)) > 0) {
    for (long at = 0; at < n;) {
      const auto* e = reinterpret_cast<const dirent64*>(buf + at);
      at += e->d_reclen;
      char target[64];
      const ssize_t len = readlinkat(dir, e->d_name, target, sizeof target);
      if (len < 9 || std::memcmp(target, "socket:[", 8) != 0) continue;
      unsigned long inode = 0;
      for (ssize_t i = 8; i < len && target[i] >= '0' && target[i] <= '9'; ++i)
        inode = inode * 10 + unsigned(target[i] - '0');
      if (!std::binary_search(known, known + count, inode)) holds = true;
    }
  }
  close(dir);
  return holds;
}

// LookingChildren: while another thread connects to a port nothing listens
// on (it makes a socket, is refused at once and makes the next), children
// of fork() that only look at their descriptors and end: none may hold a
// socket the library made, not even one made while the fork was under way.
// They are forked one after the other and reaped after the last (the
// thread runs only as long as the forks take). With a library that made
// its sockets outside the lock the fork handler takes, 12 of 150 such
// children held one.
void LookingChildren(const TScenario& sc, const std::set<unsigned long>& harness) {
  // (Under a sanitizer a fork costs about a third of a CPU second: a few
  // there, where the other cells fork too.)
#if defined(JVO_TEST_ASAN) || defined(JVO_TEST_TSAN)
  constexpr int kChildren = 4;
#else
  constexpr int kChildren = 100;
#endif
  const std::vector<unsigned long> known(harness.begin(), harness.end());
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::thread connecting([&] {
    TScenario refused = sc;
    refused.ServerPort = EnvInt("JVO_FORK_REFUSED_PORT");
    while (!stop.load()) {
      if (DBXConnection c = refused.Connect()) refused.H.DBXBase_Close(c);
      ++rounds;
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (rounds.load() < 8 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::vector<pid_t> children;
  for (int i = 0; i < kChildren; ++i) {
    const pid_t pid = fork();
    if (pid == 0) _exit(HoldsSocketOutside(known.data(), known.size()) ? 1 : 0);
    if (pid < 0) break;
    children.push_back(pid);
  }
  stop.store(true);
  connecting.join();
  EXPECT_EQ(children.size(), size_t(kChildren)) << "fork failed";
  int held = 0, other = 0;
  for (pid_t pid : children) {
    const int code = ChildExitCode(pid, std::chrono::minutes(3));
    if (code == 1) ++held;
    else if (code != 0) ++other;
  }
  EXPECT_EQ(held, 0) << "of " << kChildren << " children forked while a thread connected, " << held
                     << " held a socket of the library";
  EXPECT_EQ(other, 0) << "children that hung or ended otherwise";
}

// CheckMonitorStreams: the monitor got each child's query on a connection
// of the child's own (a whole stream, from the startup message on), and
// the parent's last query on one of the parent's, which holds no child's
// query.
void CheckMonitorStreams(const TMonitorPeer& monitor, const std::vector<std::pair<int, std::string>>& children,
                         const TScratchDir& dir) {
  const std::set<int> parentPorts = LocalPorts();
  auto utf8 = [](const std::u16string& s) { return std::string(s.begin(), s.end()); };
  // streamOf: a connection from one of ports brought text as the query of
  // an event, in a stream of whole messages (decoded gets it decoded);
  // false when none did within two minutes.
  auto streamOf = [&](const std::string& text, const std::set<int>& ports, std::string& decoded) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    do {
      for (const auto& [port, stream] : monitor.Streams())
        if (ports.count(port) != 0 && stream.find(text) != std::string::npos) {
          decoded = Decoded(stream, dir.Path("stream"));
          if (decoded.find("|" + text + "|") != std::string::npos && decoded.find("MALFORMED") == std::string::npos)
            return true;
        }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  };
  std::string decoded;
  EXPECT_TRUE(streamOf("SELECT 1 AS parent", parentPorts, decoded))
      << "the parent's query did not arrive on a connection of the parent's";
  for (const auto& [cell, portsFile] : children) {
    const std::string text = utf8(ChildSql(cell));
    EXPECT_EQ(decoded.find(text), std::string::npos) << "the parent's monitor stream holds a child's query:\n"
                                                     << decoded;
    std::set<int> childPorts;
    try {
      for (const std::string& line : SplitLines(ReadFileText(portsFile)))
        if (!line.empty()) childPorts.insert(std::atoi(line.c_str()));
    } catch (const std::exception& e) {
      ADD_FAILURE() << "cell " << cell << ": no ports of the child: " << e.what();
      continue;
    }
    std::string childStream;
    EXPECT_TRUE(streamOf(text, childPorts, childStream))
        << "cell " << cell << ": the child's query did not arrive on a connection of the child's";
    EXPECT_EQ(childStream.rfind("2|", 0), 0u) << "cell " << cell << ": the child's stream does not begin with the "
                                                 "startup message:\n" << childStream;
  }
}

// RunState: every cell of the state (or the one cell JVO_FORK_CELL names,
// for the state whose start each child must meet), each failure a test
// failure.
void RunState(TState state) {
  const std::set<unsigned long> before = SocketInodes();  // not the library's
  std::unique_ptr<TMonitorPeer> monitor;
  if (state != sNone && state != sConnecting) {
    monitor = std::make_unique<TMonitorPeer>(state != sStarting);
    ASSERT_GT(monitor->Port, 0) << "the monitor peer did not start";
  }
  TScenario sc;
  sc.ServerPort = EnvInt("JVO_FORK_SERVER_PORT");
  ASSERT_GT(sc.ServerPort, 0);
  sc.MonitorPort = monitor ? monitor->Port : 0;
  sc.Driver = LoadDriver();
  ASSERT_NE(sc.Driver, nullptr);
  TScratchDir dir("fork-kinds");

  std::atomic<bool> stop{false};
  std::atomic<int> busyRounds{0};
  std::vector<std::thread> threads;
  std::vector<TCell> cells = Cells(state);
  if (state == sStarting) {
    const int only = EnvInt("JVO_FORK_CELL");
    ASSERT_LT(size_t(only), cells.size());
    cells = {cells[size_t(only)]};
  }
  // The connection the child inherits; with a monitor being started it is
  // made without one first, so that the start is the other thread's.
  const int monitorPort = sc.MonitorPort;
  if (state == sStarting) sc.MonitorPort = 0;
  DBXConnection inherited = sc.Connect();
  ASSERT_NE(inherited, nullptr);
  ASSERT_EQ(sc.Query(inherited), 0);
  sc.MonitorPort = monitorPort;

  if (state == sStarted) {
    // A monitored statement: the sender runs and then waits for more.
    DBXConnection c = sc.Connect();
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(sc.Query(c), 0);
    ASSERT_EQ(sc.H.DBXBase_Close(c), 0);
  }
  if (state == sStarting) {
    // The first monitored call: the sender's first connect waits on a
    // monitor that does not accept; the fork comes while it runs.
    threads.emplace_back([&] {
      DBXConnection c = sc.Connect();
      if (c != nullptr) sc.H.DBXBase_Close(c);
      ++busyRounds;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + (100 * EnvInt("JVO_FORK_CELL")) % 650));
  }
  if (state == sSending) {
    threads.emplace_back([&] {
      DBXConnection c = sc.Connect();
      while (c != nullptr && !stop.load()) {
        sc.Query(c);
        ++busyRounds;
      }
      if (c != nullptr) sc.H.DBXBase_Close(c);
    });
  }
  if (state == sConnecting) {
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&, i] {
        TScenario own = sc;
        // Half of them connect to a port nothing listens on.
        if (i % 2 == 1) own.ServerPort = EnvInt("JVO_FORK_REFUSED_PORT");
        while (!stop.load()) {
          DBXConnection c = own.Connect();
          if (c != nullptr) {
            own.Query(c);
            own.H.DBXBase_Close(c);
          }
          ++busyRounds;
        }
      });
  }
  if (state == sSending || state == sConnecting) {
    // Under way before the first fork.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (busyRounds.load() < 2 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  // Every socket of the library in the parent now (those made before the
  // library was loaded are the harness's).
  auto librarySockets = [&] {
    std::set<unsigned long> sockets;
    for (unsigned long i : SocketInodes())
      if (before.count(i) == 0) sockets.insert(i);
    return sockets;
  };
  // The children that used the library with a monitor that records: the
  // cell and the file of the child's ports.
  std::vector<std::pair<int, std::string>> monitoredChildren;
  for (size_t i = 0; i < cells.size(); ++i) {
    const TCell& cell = cells[i];
    std::string ports;
    if (cell.Action == aUse && (state == sStarted || state == sSending)) {
      ports = dir.Path("ports." + std::to_string(i));
      monitoredChildren.emplace_back(int(i), ports);
    }
    const std::string failure =
        RunCell(sc, inherited, cell.Kind, cell.Action, librarySockets(), dir.Path("fds.txt"), int(i), ports);
    EXPECT_EQ(failure, "") << "a child of " << KindName(cell.Kind) << " that " << ActionName(cell.Action);
    // (The death test shows the fresh program's standard error.)
    if (!failure.empty())
      std::fprintf(stderr, "a child of %s that %s: %s\n", KindName(cell.Kind), ActionName(cell.Action),
                   failure.c_str());
  }
  if (state == sNone) RunTlsCells(sc, librarySockets, dir);
  stop.store(true);
  for (std::thread& t : threads) t.join();
  if (state == sConnecting) LookingChildren(sc, before);
  // The parent's own link is whole.
  EXPECT_EQ(sc.Query(inherited, u"SELECT 1 AS parent"), 0);
  if (!monitoredChildren.empty()) CheckMonitorStreams(*monitor, monitoredChildren, dir);
  EXPECT_EQ(sc.H.DBXBase_Close(inherited), 0);
  EXPECT_EQ(sc.H.DBXBase_Close(sc.Driver), 0);
}

// A port on loopback that nothing listens on (bound, then let go of).
int RefusedPort() {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(s, reinterpret_cast<sockaddr*>(&a), len);
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

// InFreshProcess: RunState(state) in a new copy of this program, with the
// server's port (and the cell) in its environment. The children end with
// exit(), which under the address sanitizer would look for leaks in memory
// a thread they do not have still held: not at exit there.
void InFreshProcess(TState state, int port, int cell = 0) {
  setenv("JVO_FORK_SERVER_PORT", std::to_string(port).c_str(), 1);
  setenv("JVO_FORK_REFUSED_PORT", std::to_string(RefusedPort()).c_str(), 1);
  setenv("JVO_FORK_CELL", std::to_string(cell).c_str(), 1);
  setenv("LSAN_OPTIONS", "leak_check_at_exit=0", 1);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        RunState(state);
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

// ServerPort: the test server of this program, started once; a fresh copy
// of the program finds its port in the environment.
int ServerPort() {
  if (const int port = EnvInt("JVO_FORK_SERVER_PORT"); port > 0) return port;
  static TTestServerProcess srv({});
  EXPECT_GT(srv.Port(), 0) << srv.Banner();
  return srv.Port();
}

TEST(ForkKinds, NoMonitor) {
  // The TLS cells' server (started once, as ServerPort's).
  if (EnvInt("JVO_FORK_TLS_SERVER_PORT") == 0) {
    static TTestServerProcess tls({"--encryption", "on"});
    ASSERT_GT(tls.Port(), 0) << tls.Banner();
    setenv("JVO_FORK_TLS_SERVER_PORT", std::to_string(tls.Port()).c_str(), 1);
  }
  InFreshProcess(sNone, ServerPort());
}

TEST(ForkKinds, MonitorStartedAndIdle) { InFreshProcess(sStarted, ServerPort()); }

TEST(ForkKinds, MonitorSendingFromAnotherThread) { InFreshProcess(sSending, ServerPort()); }

TEST(ForkKinds, MonitorBeingStartedAgainstOneThatDoesNotAccept) {
  const int port = ServerPort();
  const size_t cells = Cells(sStarting).size();
  for (size_t i = 0; i < cells; ++i) {
    SCOPED_TRACE("cell " + std::to_string(i));
    InFreshProcess(sStarting, port, int(i));
  }
}

TEST(ForkKinds, OtherThreadsConnecting) { InFreshProcess(sConnecting, ServerPort()); }

// A child that gives the old number of its parent's link to a file of its
// own (its log), closes the connection it inherited, and forks a worker
// that writes to the log: nothing of the library touches that number any
// more, in the child or in the worker, so every line of both is kept.
TEST(ForkKinds, AFileAtTheInheritedLinksOldNumberKeepsEveryLine) {
  const std::set<unsigned long> before = SocketInodes();
  TDriverSession s;
  ASSERT_EQ(s.Connect(ServerPort()), 0) << ErrorMessage(s.Connection);
  ASSERT_EQ(s.Run(u"SELECT 1"), 0);
  // The link's descriptor: the socket the connect made.
  int link = -1;
  for (const auto& [fd, inode] : SocketDescriptors())
    if (before.count(inode) == 0) link = fd;
  ASSERT_GE(link, 0) << "the link's socket was not found";
  TScratchDir dir("fork-log");
  const std::string log = dir.Path("log.txt");
  constexpr int kWorkerLines = 200;
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd < 0 || dup2(fd, link) != link) _exit(10);
    if (fd != link) close(fd);
    auto line = [&](const std::string& text) { return write(link, (text + "\n").data(), text.size() + 1) == ssize_t(text.size() + 1); };
    if (!line("child 1")) _exit(11);
    // The inherited connection let go of: its handle closes nothing.
    if (s.H.DBXBase_Close(s.Connection) != 0) _exit(12);
    if (!line("child 2")) _exit(13);
    const pid_t worker = fork();
    if (worker == 0) {
      for (int i = 0; i < kWorkerLines; ++i)
        if (!line("worker " + std::to_string(i))) _exit(14);
      _exit(0);
    }
    if (worker < 0 || ChildExitCode(worker, std::chrono::minutes(2)) != 0) _exit(15);
    if (!line("child 3")) _exit(16);
    _exit(0);
  }
  ASSERT_GT(pid, 0);
  ASSERT_EQ(ChildExitCode(pid, std::chrono::minutes(3)), 0);
  std::vector<std::string> expected = {"child 1", "child 2"};
  for (int i = 0; i < kWorkerLines; ++i) expected.push_back("worker " + std::to_string(i));
  expected.push_back("child 3");
  EXPECT_EQ(SplitLines(ReadFileText(log)), expected);
  // The parent's link is its own still.
  EXPECT_EQ(s.Run(u"SELECT 1"), 0) << ErrorMessage(s.Connection);
}

}  // namespace fork_kinds
}  // namespace
}  // namespace jvo::test
