/*
 * Starts the Python test server as a child, learns its port from its output, and reads back what
 * it did from its event log. TLoggedTestServer hands the log path to TTestServerProcess; Events,
 * BatchTexts and Requests reopen that log at each call, so they see what has been written up to
 * then. The log is searched for exact pieces such as "kind": "batch", with one space after the
 * colon, so these readers depend on the server's way of writing JSON. The Peer functions query the
 * server's tables through short pytds scripts.
 */
#include "support/testserver_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "support/peers.h"
#include "support/process.h"
#include "support/shared_keys.h"

namespace jvo::test {

namespace {

// NeedsTlsFiles: the server will speak TLS and was given no certificate of
// its own; then it gets the build tree's shared key instead of generating
// one at every start.
bool NeedsTlsFiles(const std::vector<std::string>& args) {
  std::string encryption = "not_supported";
  // Stopping one short of the end keeps args[i + 1] in range. When --encryption is given twice,
  // the last one counts.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--cert" || args[i] == "--key") return false;
    if (args[i] == "--encryption") encryption = args[i + 1];
  }
  return encryption != "not_supported";
}

}  // namespace

TTestServerProcess::TTestServerProcess(const std::vector<std::string>& args) {
  int fds[2];
  // Both ends are close-on-exec, so the server inherits only the copy that dup2 makes as its
  // standard output. Without a pipe nothing is started, and Port() stays 0.
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  std::vector<std::string> argv{Python(), "-m", "testserver", "--encryption", "not_supported"};
  argv.insert(argv.end(), args.begin(), args.end());
  // Built before the fork, so any openssl run happens in the test program, and the certificate is
  // remembered there for the next server. Both files come from the same kind, so certificate and
  // key match.
  if (NeedsTlsFiles(args)) argv.insert(argv.end(), {"--cert", SharedSelfSignedCert("rsa2048"), "--key", SharedKey("rsa2048")});
  const pid_t parent = getpid();
  FPid = fork();
  if (FPid == 0) {
    EndWithParent(parent);
    dup2(fds[1], 1);
    setenv("PYTHONPATH", JVO_SOURCE_DIR, 1);
    // The server's modules are compiled once per build tree, not at every
    // start (a fifth of a start's CPU), into the tree, not the checkout.
    unsetenv("PYTHONDONTWRITEBYTECODE");
    setenv("PYTHONPYCACHEPREFIX", JVO_TEST_PYCACHE_DIR, 1);
    std::vector<char*> cargs;
    for (auto& a : argv) cargs.push_back(const_cast<char*>(a.c_str()));
    cargs.push_back(nullptr);
    execv(cargs[0], cargs.data());
    // Reached only when execv fails. _exit skips the exit handlers and static destructors copied
    // from the test program, which could otherwise remove its ProcessScratchDir.
    _exit(127);
  }
  // The parent must drop its write end, or the pipe would not reach its end when the server dies
  // early, and the wait below would run to its full time-out.
  close(fds[1]);
  FOut = fds[0];
  std::string line, why;
  if (WaitForReadyLine(FOut, "the test server (python3 -m testserver)", "port=", line, &why)) {
    // The 5 skips "port=", and atoi stops at the first character that is not a digit: "port=14330
    // x" gives 14330.
    FPort = std::atoi(line.c_str() + 5);
    FBanner = line;
  } else {
    // Said here, once for every test that starts a server: the test's own
    // check of Port() then fails after it.
    FBanner = why;
    ADD_FAILURE() << why;
  }
}

TTestServerProcess::~TTestServerProcess() {
  if (FPid > 0) {
    // The server stops within a few seconds of SIGTERM (its threads are
    // joined with a bound of their own); one that does not is killed, so a
    // stuck server fails its test by its output rather than hanging it.
    kill(FPid, SIGTERM);
    if (ChildExitCode(FPid, std::chrono::seconds(120)) == -1)
      ADD_FAILURE() << "the test server did not stop within 120 s of SIGTERM; killed";
  }
  // Closed only after the server has ended, so that output during its shutdown does not meet a
  // closed pipe.
  if (FOut >= 0) close(FOut);
}

namespace {
std::vector<std::string> WithLog(const TScratchDir& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"--log", dir.Path("events.jsonl")});
  return args;
}
}  // namespace

// Members are destroyed in reverse order, so the server has stopped before FDir removes the folder
// it logs to.
TLoggedTestServer::TLoggedTestServer(std::vector<std::string> args) : FProcess(WithLog(FDir, std::move(args))) {}

std::vector<std::string> TLoggedTestServer::Events(const std::string& kind) const {
  std::vector<std::string> out;
  std::ifstream in(LogPath());
  std::string line;
  while (std::getline(in, line))
    if (line.find("\"kind\": \"" + kind + "\"") != std::string::npos) out.push_back(line);
  return out;
}

std::vector<std::string> TLoggedTestServer::BatchTexts() const {
  std::vector<std::string> out;
  for (const std::string& e : Events("batch")) out.push_back(JsonString(e, "text"));
  return out;
}

namespace {

// Appends one code point as one to four bytes, the lead byte holding the top bits and each later
// byte six more. For example, 0x20AC becomes E2 82 AC.
void PutUtf8(std::string& out, unsigned long cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

// JsonStringAt: the JSON string whose opening quote is line[at], decoded
// (a \u escape as the character, a pair of them as one); At moves past it.
std::string JsonStringAt(const std::string& line, size_t& at) {
  std::string out;
  for (++at; at < line.size() && line[at] != '"'; ++at) {
    if (line[at] != '\\') {
      out += line[at];
      continue;
    }
    if (++at >= line.size()) break;
    const char e = line[at];
    switch (e) {
      case 'r': out += '\r'; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'u': {
        unsigned long cp = std::strtoul(line.substr(at + 1, 4).c_str(), nullptr, 16);
        // Leaves at on the last hex digit; the loop's own step then moves to the next character.
        at += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF && line.compare(at + 1, 2, "\\u") == 0) {
          const unsigned long low = std::strtoul(line.substr(at + 3, 4).c_str(), nullptr, 16);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            at += 6;
          }
        }
        PutUtf8(out, cp);
        break;
      }
      default: out += e;
    }
  }
  ++at;
  return out;
}

}  // namespace

std::string TLoggedRequest::Statement() const {
  if (!Rpc) return Text;
  // A first value that is null, or a call without parameters, falls through to the empty string.
  if ((ProcId == 10 || Text == "sp_executesql") && !Values.empty() && Values[0]) return *Values[0];
  return std::string();
}

std::vector<TLoggedRequest> TLoggedTestServer::Requests() const {
  std::vector<TLoggedRequest> out;
  std::ifstream in(LogPath());
  std::string line;
  while (std::getline(in, line)) {
    TLoggedRequest r;
    if (line.find("\"kind\": \"batch\"") != std::string::npos) {
      const size_t text = line.find("\"text\": \"");
      // The opening quote of the value is the ninth character of the piece searched for, so + 8
      // lands on it, where JsonStringAt expects to start. The position is used only when the piece
      // was found.
      size_t at = text + 8;
      if (text != std::string::npos) r.Text = JsonStringAt(line, at);
    } else if (line.find("\"kind\": \"rpc\"") != std::string::npos) {
      r.Rpc = true;
      const size_t name = line.find("\"name\": \"");
      size_t at = name + 8;
      if (name != std::string::npos) r.Text = JsonStringAt(line, at);
      r.ProcId = JsonNumber(line, "procid");
      const size_t params = line.find("\"params\": [");
      const size_t end = line.find("], \"", params);
      // Visits the values between the opening of params and the bracket that ends it. When no
      // further value is found, at is npos, which is never below end, so the loop stops. Each
      // branch leaves at where the next search may begin.
      for (size_t at = line.find("\"value\": ", params); params != std::string::npos && at < end;
           at = line.find("\"value\": ", at)) {
        at += 9;
        if (line[at] == '"') {
          r.Values.push_back(JsonStringAt(line, at));
        } else if (line.compare(at, 4, "null") == 0) {
          r.Values.push_back(std::nullopt);
        } else {
          // A bare value runs to the next comma or closing brace: from 42} the text "42" is kept,
          // as a string and not as a number.
          const size_t stop = line.find_first_of(",}", at);
          r.Values.push_back(line.substr(at, stop - at));
          at = stop;
        }
      }
    } else {
      continue;
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::string JsonString(const std::string& line, const std::string& key) {
  // The opening quote is part of the piece searched for, so a field whose value is a number or
  // null counts as absent. The first match in the line is taken.
  const std::string k = "\"" + key + "\": \"";
  size_t at = line.find(k);
  if (at == std::string::npos) return std::string();
  std::string out;
  for (at += k.size(); at < line.size() && line[at] != '"'; ++at) {
    if (line[at] != '\\') {
      out += line[at];
      continue;
    }
    if (++at >= line.size()) break;
    const char e = line[at];
    switch (e) {
      case 'r': out += '\r'; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'u':
        out += char(std::strtol(line.substr(at + 1, 4).c_str(), nullptr, 16));
        at += 4;
        break;
      default: out += e;
    }
  }
  return out;
}

std::string JsonText(const std::u16string& text) {
  std::string out;
  // Works on UTF-16 units, not characters, so a surrogate pair becomes two escapes. Units below
  // 0x80 are copied as they are, including quotes and backslashes.
  for (const char16_t unit : text) {
    char buffer[8];
    if (unit < 0x80) {
      out += char(unit);
    } else {
      std::snprintf(buffer, sizeof buffer, "\\u%04x", unsigned(unit));
      out += buffer;
    }
  }
  return out;
}

long long JsonNumber(const std::string& line, const std::string& key) {
  const std::string k = "\"" + key + "\": ";
  const size_t at = line.find(k);
  if (at == std::string::npos) return -1;
  // strtoll stops at the first character that does not belong to the number; a value that is no
  // number at all, such as null, gives 0, not -1.
  return std::strtoll(line.c_str() + at + k.size(), nullptr, 10);
}

std::string PeerTableValues(int port, const std::vector<std::string>& tables) {
  // The script splits its input at white space: the port comes first, then the tables, so a table
  // name must not contain a space.
  std::string input = std::to_string(port) + "\n";
  for (const std::string& t : tables) input += t + "\n";
  int status = -1;
  const std::string out = RunPythonScript(R"PY(
import sys, pytds
lines = sys.stdin.read().split()
conn = pytds.connect(dsn='127.0.0.1', port=int(lines[0]), user='sa', password='Loopback#1', autocommit=True,
                     login_timeout=20)
cur = conn.cursor()
parts = []
for t in lines[1:]:
    try:
        cur.execute('SELECT v FROM %s ORDER BY v' % t)
        parts.append('%s:%s' % (t, ','.join(str(r[0]) for r in cur.fetchall())))
    except pytds.ProgrammingError:
        parts.append('%s:missing' % t)
print(' '.join(parts))
)PY",
                                          input, &status);
  // Only a ProgrammingError is turned into "missing"; any other exception ends the script before
  // its single print, leaving the output empty and the status non-zero.
  EXPECT_EQ(status, 0) << out;
  // Drops the line feed that print adds.
  return out.empty() ? out : out.substr(0, out.size() - 1);
}

std::string PeerIdValueRows(int port, const std::string& table, int* status) {
  // The status is handed to the caller unchecked, unlike in PeerTableValues. The script unpacks
  // exactly two words, so the table name must be a single word.
  return RunPythonScript(R"PY(
import sys, pytds
port, table = sys.stdin.read().split()
conn = pytds.connect(dsn='127.0.0.1', port=int(port), user='sa', password='Loopback#1', autocommit=True)
cur = conn.cursor()
cur.execute('SELECT id, v FROM %s ORDER BY id' % table)
for r in cur.fetchall():
    print('%d\t%s' % (r[0], r[1]))
)PY",
                         std::to_string(port) + "\n" + table + "\n", status);
}

}  // namespace jvo::test
