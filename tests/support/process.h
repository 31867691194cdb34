// Running subprocesses and oracles and reading what they print.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace jvo::test {

// RunCommand: runs the command with /bin/sh and returns its standard output
// (standard error passes through to the test's own). *status gets the exit
// status, -1 when it did not exit normally or could not start. The second
// form feeds input to its standard input.
std::string RunCommand(const std::string& command, int* status = nullptr);
std::string RunCommand(const std::string& command, const std::string& input, int* status);

// ForEachOutputLine: runs the command with /bin/sh and hands each line of its
// standard output (without the line feed) to onLine as it comes, so that a
// long output is never held whole; returns the exit status (-1 as above).
int ForEachOutputLine(const std::string& command, const std::function<void(const std::string&)>& onLine);

// RunShell: runs the command with /bin/sh, output not captured; its exit
// status (-1 as above).
int RunShell(const std::string& command);

// SplitLines: the text cut at line feeds (a last line without one counts).
std::vector<std::string> SplitLines(const std::string& text);

// SplitTabs: a line cut at its tabs (empty fields kept: n tabs give n + 1
// fields).
std::vector<std::string> SplitTabs(const std::string& line);

// RunLines: the standard output of the command as lines.
std::vector<std::string> RunLines(const std::string& command, int* status = nullptr);

// RunPythonScript: runs the script text with Python() (input on stdin) and
// returns its standard output.
std::string RunPythonScript(const std::string& script, const std::string& input, int* status);

// RunPythonOracle: runs a Python script that reads the input lines from the
// file named by argv[1] and prints one answer line per input line; returns
// the answers. Adds a test failure when the interpreter cannot run, exits
// non-zero or answers a different number of lines.
std::vector<std::string> RunPythonOracle(const std::string& script, const std::vector<std::string>& input);

// EndWithParent: called in a child between fork and exec; the child gets
// SIGTERM when the test program ends, however it ends (a failed assertion or
// a sanitizer report runs no destructor, and a server left behind would keep
// ctest's output pipe open until the test's time-out). parent is the test
// program's pid, taken before the fork.
void EndWithParent(pid_t parent);

// CountThreads: the threads of this process now (/proc/self/task).
int CountThreads();

// SocketDescriptors: the sockets among the descriptors of process pid (0:
// this process), each descriptor's number with its socket's inode.
std::map<int, unsigned long> SocketDescriptors(pid_t pid = 0);

// ProcessCpuSeconds: the CPU time of this process so far, user and system
// (getrusage); a test server started as a child process is not in it.
double ProcessCpuSeconds();

// ResetPeakMemory / PeakMemoryKb: the process's peak resident size (VmHWM
// of /proc/self/status) is set back to the size now, and read. False, or
// -1, where the kernel offers neither (a test must then fail, not pass).
bool ResetPeakMemory();
int64_t PeakMemoryKb();

// ChildExitCode: waits up to limit for the forked child pid to end; its exit
// code (128 + the signal's number when a signal ended it), or -1 when it had
// not ended by then: it hung, and is killed and reaped.
int ChildExitCode(pid_t pid, std::chrono::milliseconds limit);

// ChildOutput: reads fd (the read end of the forked child pid's output pipe)
// until the child closes it or limit passes, then closes fd and reaps the
// child (killed first when it had not closed its output by then). true when
// the output ended in time; text gets what came of it, *status (when given)
// the wait status.
bool ChildOutput(pid_t pid, int fd, std::chrono::milliseconds limit, std::string& text, int* status = nullptr);

// SelfOutput: runs a fresh copy of this test program (named name in its
// argv[0], given the one argument filter, say "--gtest_filter=Suite.*") with
// env set in its environment, and reads its standard output as ChildOutput
// does: true when it ended within limit.
bool SelfOutput(const char* name, const std::string& filter,
                const std::vector<std::pair<std::string, std::string>>& env, std::chrono::milliseconds limit,
                std::string& text, int* status = nullptr);

// ProgramExitCode: runs the program args[0] (a path) with args, env set in
// its environment, and reads its standard output and error into output as
// ChildOutput does; its exit code (128 + the signal's number when a signal
// ended it), -1 when it did not end within limit (it is then killed), -2
// when it could not start.
int ProgramExitCode(const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& env,
                    std::chrono::milliseconds limit, std::string& output);

// kPeerReadyTimeoutMs: how long the harness waits for a peer it started (the
// test server, a Python fixture server, openssl, gnutls-serv, tinyproxy,
// node, ...) to be ready. One generous deadline for every peer: on a machine
// busy with other work an interpreter can take many seconds to start, and a
// peer that is ready answers at once, so the wait costs time only when
// something is wrong.
inline constexpr int kPeerReadyTimeoutMs = 60000;

// WaitUntilListening: waits until process pid holds a listening TCP socket on
// port (IPv4 or IPv6); false when the process ended first (its bind failed,
// say) or kPeerReadyTimeoutMs passed. A peer told to listen on a port that
// FreeLoopbackPort-style probing found free may lose it to another program
// of a parallel test run before it binds; a connection to the port then
// reaches that other program. Asking the kernel who listens tells the two apart.
bool WaitUntilListening(pid_t pid, int port);

// ReadLineWithin: the next line from fd, without its line feed, within
// timeoutMs in all; false at the end of output or when the time ran out
// (line then holds what came of it).
bool ReadLineWithin(int fd, std::string& line, int timeoutMs);

// WaitForReadyLine: reads lines from fd until one begins with prefix (true;
// line holds it), within kPeerReadyTimeoutMs in all. Otherwise false, and
// *why (when given) names the peer and quotes what it printed.
bool WaitForReadyLine(int fd, const std::string& peer, const std::string& prefix, std::string& line,
                      std::string* why = nullptr);

// TChildProcess: a program running beside the test with its standard output
// on a pipe, stopped (SIGTERM) and reaped at the latest on destruction.
class TChildProcess {
 public:
  TChildProcess() = default;
  ~TChildProcess();
  TChildProcess(const TChildProcess&) = delete;
  TChildProcess& operator=(const TChildProcess&) = delete;
  // Start: runs argv (argv[0] a path) ; false when it could not start.
  bool Start(const std::vector<std::string>& argv);
  // ReadLine: the next output line without its line feed; false at the end
  // of output or when none came within timeoutMs.
  bool ReadLine(std::string& line, int timeoutMs = kPeerReadyTimeoutMs);
  // WaitForLine: skips output lines until one begins with prefix, as
  // WaitForReadyLine does; peer names the program in *why.
  bool WaitForLine(const std::string& peer, const std::string& prefix, std::string& line, std::string* why = nullptr);
  // ReadAll: the rest of the output, until the program closes it.
  std::string ReadAll();
  // Wait: the exit status after the program ends by itself (-1 when it did
  // not exit normally).
  int Wait();
  // Stop: SIGTERM, then reaped.
  void Stop();
  pid_t Pid() const { return FPid; }

 private:
  pid_t FPid = -1;
  int FOut = -1;
};

}  // namespace jvo::test
