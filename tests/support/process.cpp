/*
 * Runs other programs for tests and reads facts about processes from /proc. Shell commands go
 * through popen or system, with any input first written to a scratch file; the Python runners
 * build on that path. TChildProcess instead forks a longer-lived peer: Start sets FPid and FOut,
 * the read methods use FOut, and Wait or Stop reaps the child and clears both. SelfOutput and
 * ProgramExitCode prepare arguments and environment, fork, and leave it to ChildOutput to collect
 * the output, kill on timeout and reap.
 */
#include "support/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "support/peers.h"
#include "support/sanitizers.h"
#include "support/scratch.h"

#if defined(JVO_TEST_ASAN) && defined(__clang__)
#include <pthread.h>

// The address sanitizer's runtime (clang 14) takes no lock of its own
// around fork(): a child forked while another thread was inside the
// sanitizer's allocator (refilling a cache) or its stack store waits there
// for ever. Later runtimes lock them in their fork handler; a test program
// that forks does the same here. Its handler is registered before main,
// ahead of the driver library's own, so that it runs last before the fork
// (the library's handler takes the library's locks first, whose holders
// may be allocating) and first after it: a library linked into the program
// registers its handler from its own static objects (the process's monitor
// client), so this one is registered by a constructor of the first priority,
// ahead of every static object's initialiser. In the other order the
// library's child hook, which frees what the parent had queued, ran while
// the stack store was still locked and the child spun there for ever. The
// functions are the runtime's, linked into the same program.
namespace __lsan {
void LockThreadRegistry();
void UnlockThreadRegistry();
void LockAllocator();
void UnlockAllocator();
}  // namespace __lsan
namespace __sanitizer {
void StackDepotLockAll();
void StackDepotUnlockAll();
}  // namespace __sanitizer

namespace {
void SanitizerBeforeFork() {
  __lsan::LockThreadRegistry();
  __lsan::LockAllocator();
  __sanitizer::StackDepotLockAll();
}
void SanitizerAfterFork() {
  __sanitizer::StackDepotUnlockAll();
  __lsan::UnlockAllocator();
  __lsan::UnlockThreadRegistry();
}
// One function serves as both the parent and the child hook: fork copies the held locks, so either
// side has to release its own copy.
__attribute__((constructor(101))) void RegisterSanitizerForkHandler() {
  pthread_atfork(SanitizerBeforeFork, SanitizerAfterFork, SanitizerAfterFork);
}
}  // namespace
#endif

namespace jvo::test {
namespace {

// Decodes a wait status: raw 0x0300 gives 3. Death by a signal gives -1, as does the -1 with which
// pclose or system reports its own failure.
int ExitStatus(int raw) { return raw != -1 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1; }

// Makes one shell word of s. A single quote cannot stand inside single quotes, so the text is
// closed, an escaped quote added and the text reopened: it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

}  // namespace

// Reads to the end of the output before pclose waits, so a command with much output is not stuck
// on a full pipe. Standard error is not captured. Appending by count keeps zero bytes.
std::string RunCommand(const std::string& command, int* status) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) {
    if (status != nullptr) *status = -1;
    return out;
  }
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int rc = pclose(p);
  if (status != nullptr) *status = ExitStatus(rc);
  return out;
}

// With the input in a file this process has just one pipe to serve, so neither side can block on
// unread input. The scratch folder must live until the command has ended, hence the local dir.
std::string RunCommand(const std::string& command, const std::string& input, int* status) {
  TScratchDir dir("jvo-run");
  WriteFile(dir.Path("stdin"), input);
  return RunCommand("(" + command + ") <" + Quote(dir.Path("stdin")), status);
}

// Hands over lines while the command still runs, without their newline. Returns the exit code, or
// -1 when the command could not start or died by a signal.
int ForEachOutputLine(const std::string& command, const std::function<void(const std::string&)>& onLine) {
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return -1;
  std::string line;
  char buf[65536];
  try {
    while (std::fgets(buf, sizeof buf, p) != nullptr) {
      line += buf;
      if (line.back() != '\n') continue;  // a line longer than the buffer goes on
      line.pop_back();
      onLine(line);
      line.clear();
    }
    // Output that ends without a newline still delivers its last line.
    if (!line.empty()) onLine(line);
  } catch (...) {
    pclose(p);  // closes the pipe first: a command still writing ends on it
    throw;
  }
  return ExitStatus(pclose(p));
}

int RunShell(const std::string& command) { return ExitStatus(std::system(command.c_str())); }

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  for (size_t nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1) lines.push_back(text.substr(pos, nl - pos));
  // For "a\n" pos is now 2, the size, so a final newline adds no empty line; "a\n\nb" does keep
  // its empty middle one.
  if (pos < text.size()) lines.push_back(text.substr(pos));
  return lines;
}

std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> out;
  size_t start = 0;
  // Runs one step past the last character so that the end of the line closes a field like a tab.
  // Unlike SplitLines this keeps an empty last field: "a\t" gives two fields, and an empty line
  // gives one.
  for (size_t i = 0; i <= line.size(); ++i) {
    if (i == line.size() || line[i] == '\t') {
      out.push_back(line.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

std::vector<std::string> RunLines(const std::string& command, int* status) {
  return SplitLines(RunCommand(command, status));
}

std::string RunPythonScript(const std::string& script, const std::string& input, int* status) {
  TScratchDir dir("jvo-py");
  WriteFile(dir.Path("script.py"), script);
  return RunCommand(Quote(Python()) + " " + Quote(dir.Path("script.py")), input, status);
}

// Passes the input as a file of lines and expects one answer line for each, so an entry must not
// hold a newline. The EXPECT checks record a failure but do not stop the test: the caller may
// still receive a vector of another size.
std::vector<std::string> RunPythonOracle(const std::string& script, const std::vector<std::string>& input) {
  TScratchDir dir("jvo-oracle");
  std::string text;
  for (const auto& line : input) text += line + '\n';
  WriteFile(dir.Path("oracle.py"), script);
  WriteFile(dir.Path("input.txt"), text);
  int status = -1;
  std::vector<std::string> out =
      RunLines(Quote(Python()) + " " + Quote(dir.Path("oracle.py")) + " " + Quote(dir.Path("input.txt")), &status);
  EXPECT_EQ(status, 0) << "python oracle failed";
  EXPECT_EQ(out.size(), input.size());
  return out;
}

// For the child, straight after fork; parent is the pid read before the fork. The death signal
// setting survives execv. Linux sends the signal when the thread that forked ends, so that thread
// has to outlive the child's use.
void EndWithParent(pid_t parent) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) _exit(127);  // the parent ended before the call
}

TChildProcess::~TChildProcess() { Stop(); }

// True means that the fork worked, not that the program runs: a failed execv shows later as exit
// code 127 from Wait. execv does not search PATH, so argv[0] must be a path.
bool TChildProcess::Start(const std::vector<std::string>& argv) {
  Stop();
  if (argv.empty()) return false;
  int pipefd[2];
  // Close-on-exec drops both pipe ends in the new program, while the copy that dup2 puts on
  // descriptor 1 does not inherit the flag and stays open.
  if (pipe2(pipefd, O_CLOEXEC) != 0) return false;
  // Built before the fork so that the child has nothing to allocate.
  std::vector<char*> cargs;
  for (const auto& a : argv) cargs.push_back(const_cast<char*>(a.c_str()));
  cargs.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    close(pipefd[0]);
    close(pipefd[1]);
    return false;
  }
  if (pid == 0) {
    EndWithParent(parent);
    dup2(pipefd[1], 1);
    execv(cargs[0], cargs.data());
    _exit(127);
  }
  // While the parent held a write end, reading FOut would never reach end of file and ReadAll
  // would hang.
  close(pipefd[1]);
  FPid = pid;
  FOut = pipefd[0];
  return true;
}

// Reads byte by byte, so nothing after the newline is taken and a later ReadLine or ReadAll finds
// the rest. On a timeout it returns false and line keeps the part read so far.
bool ReadLineWithin(int fd, std::string& line, int timeoutMs) {
  line.clear();
  if (fd < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Worked out anew in each round, so the limit covers the whole line and a peer that drips
    // single bytes cannot stretch it.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char c;
    const ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // An unfinished last line counts as a line; the next call then finds nothing and returns
    // false.
    if (n <= 0) return !line.empty();
    if (c == '\n') return true;
    line += c;
  }
}

// Skips lines until one starts with prefix, under one deadline for them together, and leaves that
// line in line. The skipped text is kept for the message in why.
bool WaitForReadyLine(int fd, const std::string& peer, const std::string& prefix, std::string& line,
                      std::string* why) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPeerReadyTimeoutMs);
  std::string printed;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const bool got = left.count() > 0 && ReadLineWithin(fd, line, static_cast<int>(left.count()));
    if (got && line.rfind(prefix, 0) == 0) return true;
    // The size is tested before the append, so a line is kept whole and the text may pass 4096 by
    // its length.
    if (printed.size() < 4096) printed += line + (got ? "\n" : "");
    if (!got) break;
  }
  if (why != nullptr) {
    // ReadLineWithin returns false both for a timeout and for the end of output; the clock decides
    // which wording fits.
    const bool timedOut = std::chrono::steady_clock::now() >= deadline;
    *why = peer + (timedOut ? " did not print \"" + prefix + "\" within " + std::to_string(kPeerReadyTimeoutMs / 1000) + " s"
                            : " ended its output before printing \"" + prefix + "\"") +
           (printed.empty() ? "; it printed nothing on standard output" : "; it printed: " + printed);
  }
  return false;
}

bool TChildProcess::ReadLine(std::string& line, int timeoutMs) { return ReadLineWithin(FOut, line, timeoutMs); }

bool TChildProcess::WaitForLine(const std::string& peer, const std::string& prefix, std::string& line,
                                std::string* why) {
  return WaitForReadyLine(FOut, peer, prefix, line, why);
}

// Blocks without a time limit until the child and whatever inherited its output have closed the
// pipe. FOut stays open for Wait to close.
std::string TChildProcess::ReadAll() {
  std::string text;
  if (FOut < 0) return text;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(FOut, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

// Reaps the child and closes the pipe; a second call returns -1. Read large output first: the pipe
// is not drained here, and a child blocked on a full one does not end.
int TChildProcess::Wait() {
  int status = -1;
  if (FPid > 0) {
    int raw = 0;
    while (waitpid(FPid, &raw, 0) < 0 && errno == EINTR) {
    }
    status = ExitStatus(raw);
    // Cleared once reaped, so that a later Stop cannot signal another process that was given the
    // same pid.
    FPid = -1;
  }
  if (FOut >= 0) {
    close(FOut);
    FOut = -1;
  }
  return status;
}

// Sends SIGTERM and then waits without a limit, so the child must end on that signal. After Wait
// it has nothing left to do.
void TChildProcess::Stop() {
  if (FPid > 0) kill(FPid, SIGTERM);
  Wait();
}

namespace {

// ListeningInodes: the socket inodes of the listening TCP sockets on port,
// from /proc/net/tcp and tcp6 ("sl local rem st ... uid timeout inode").
std::vector<unsigned long> ListeningInodes(int port) {
  std::vector<unsigned long> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    FILE* f = fopen(table, "r");
    // A kernel without IPv6 has no tcp6 table; the other one still counts.
    if (!f) continue;
    char line[512];
    if (!fgets(line, sizeof line, f)) line[0] = 0;  // the heading
    while (fgets(line, sizeof line, f)) {
      char local[80], remote[80];
      unsigned state = 0;
      unsigned long inode = 0;
      // Starred fields are skipped and not counted, so a full match returns 4.
      if (sscanf(line, " %*d: %79s %79s %x %*s %*s %*s %*s %*s %lu", local, remote, &state, &inode) != 4) continue;
      const char* colon = strrchr(local, ':');
      constexpr unsigned kTcpListen = 0x0A;
      // The port is the hexadecimal part after the last colon: "0100007F:1F90" is port 8080.
      if (colon && state == kTcpListen && static_cast<int>(strtol(colon + 1, nullptr, 16)) == port)
        inodes.push_back(inode);
    }
    fclose(f);
  }
  return inodes;
}

// Ties the port to this very process: a listener of some other program on the same port has an
// inode that is not among pid's descriptors.
bool HoldsSocket(pid_t pid, const std::vector<unsigned long>& inodes) {
  for (const auto& [fd, inode] : SocketDescriptors(pid))
    for (unsigned long i : inodes)
      if (i == inode) return true;
  return false;
}

// A child that ended but was not reaped keeps its /proc entry as a zombie, so the state letter has
// to be read as well; a missing file means it is gone.
bool Ended(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return true;
  char state = 0;
  // "pid (comm) state ...": comm may hold blanks, so read after the last ')'.
  char buf[512];
  const size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = 0;
  if (const char* close = strrchr(buf, ')')) sscanf(close + 1, " %c", &state);
  return state == 'Z' || state == 'X';
}

}  // namespace

std::map<int, unsigned long> SocketDescriptors(pid_t pid) {
  const std::string dir = pid == 0 ? std::string("/proc/self/fd") : "/proc/" + std::to_string(pid) + "/fd";
  std::map<int, unsigned long> sockets;
  DIR* d = opendir(dir.c_str());
  if (!d) return sockets;
  while (dirent* e = readdir(d)) {
    char target[64];
    // readlink adds no terminator, hence the spare byte. It fails for "." and "..", which are not
    // links, and so skips them.
    const ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = 0;
    unsigned long inode = 0;
    if (sscanf(target, "socket:[%lu]", &inode) == 1) sockets.emplace(atoi(e->d_name), inode);
  }
  closedir(d);
  return sockets;
}

// Looks into /proc every 10 ms instead of connecting, so the server never sees a probe connection.
// Returns false early when the process ends, else at the deadline.
bool WaitUntilListening(pid_t pid, int port) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPeerReadyTimeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (HoldsSocket(pid, ListeningInodes(port))) return true;
    if (Ended(pid)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

int CountThreads() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// User plus system time over the threads of the process; 1 s and 500000 us count as 1.5.
double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

bool ResetPeakMemory() {
  // Writing 5 to clear_refs resets the peak resident size (Linux 4.0 on).
  FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (f == nullptr) return false;
  const bool written = std::fputs("5", f) >= 0;
  // fputs may merely fill the buffer, and the write then happens in fclose, so both results count.
  // fclose stands first so that the file is closed even when fputs failed.
  return std::fclose(f) == 0 && written;
}

int64_t PeakMemoryKb() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long long kb = -1;
  while (std::fgets(line, sizeof line, f) != nullptr)
    if (std::sscanf(line, "VmHWM: %lld kB", &kb) == 1) break;
  std::fclose(f);
  return kb;
}

// Returns the exit code, 128 plus the signal number (137 for SIGKILL), or -1 when the limit passed
// and the child was killed here.
int ChildExitCode(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // SIGKILL cannot be ignored, so this wait ends and leaves no zombie.
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Takes over both fd and pid: whatever the result, fd is closed and the child reaped. True means
// that the output reached its end within the limit. status receives the raw wait status, not an
// exit code.
bool ChildOutput(pid_t pid, int fd, std::chrono::milliseconds limit, std::string& text, int* status) {
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) {
      ended = true;
      break;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  if (!ended) kill(pid, SIGKILL);
  int waited = 0;
  // The limit covers the reading alone: a child that closed its output but runs on is waited for
  // here.
  waitpid(pid, &waited, 0);
  if (status != nullptr) *status = waited;
  return ended;
}

namespace {

// EnvironmentWith: this process's environment with env set in it (an entry
// of the same name replaced), as entries and the pointers execve takes
// (into entries, whose texts must outlive them). Made before a fork: a
// child of a program with other threads may only call async-signal-safe
// functions.
std::vector<char*> EnvironmentWith(const std::vector<std::pair<std::string, std::string>>& env,
                                   std::vector<std::string>& entries) {
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    // The "=" belongs to the comparison: key PATH must not replace an entry such as PATHS=x.
    for (const auto& [key, value] : env) replaced = replaced || entry.rfind(key + "=", 0) == 0;
    if (!replaced) entries.push_back(entry);
  }
  for (const auto& [key, value] : env) entries.push_back(key + "=" + value);
  std::vector<char*> envp;
  // Pointers are taken once entries is complete, since a push_back that moves the strings would
  // leave earlier ones dangling.
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  return envp;
}

}  // namespace

// Starts this same executable again, with name as argv[0] and filter as its one argument, and
// collects its standard output. False stands for a failed pipe or fork as well as for a passed
// limit.
bool SelfOutput(const char* name, const std::string& filter,
                const std::vector<std::pair<std::string, std::string>>& env, std::chrono::milliseconds limit,
                std::string& text, int* status) {
  std::vector<std::string> entries;
  const std::vector<char*> envp = EnvironmentWith(env, entries);
  std::string arg0 = name, arg1 = filter;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  int out[2];
  if (pipe(out) != 0) return false;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    // These descriptors carry no close-on-exec flag, so the child closes them itself and keeps the
    // pipe just as descriptor 1.
    close(out[0]);
    close(out[1]);
    execve("/proc/self/exe", argv, envp.data());
    _exit(127);
  }
  close(out[1]);
  if (pid < 0) {
    close(out[0]);
    return false;
  }
  return ChildOutput(pid, out[0], limit, text, status);
}

// Returns the exit code, 128 plus the signal number, -1 when the limit passed, or -2 when nothing
// was started. 127 can also mean that execve failed; args[0] must be a path, as PATH is not
// searched.
int ProgramExitCode(const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& env,
                    std::chrono::milliseconds limit, std::string& output) {
  if (args.empty()) return -2;
  std::vector<std::string> entries;
  const std::vector<char*> envp = EnvironmentWith(env, entries);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return -2;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    // Both streams share one pipe, so output holds them in the order written.
    dup2(out[1], 2);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(out[1]);
  if (pid < 0) {
    close(out[0]);
    return -2;
  }
  int status = 0;
  if (!ChildOutput(pid, out[0], limit, output, &status)) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace jvo::test
