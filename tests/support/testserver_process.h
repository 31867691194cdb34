// The loopback test server as a child process: python3 -m testserver on an
// ephemeral loopback port with encryption not supported and the given extra
// arguments. Port() is 0 when it did not start; Banner() is then why (what
// it printed), else the line that gave its port ("port=N ..."). The
// destructor stops it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/scratch.h"

namespace jvo::test {

class TTestServerProcess {
 public:
  explicit TTestServerProcess(const std::vector<std::string>& args);
  ~TTestServerProcess();
  TTestServerProcess(const TTestServerProcess&) = delete;
  TTestServerProcess& operator=(const TTestServerProcess&) = delete;
  int Port() const { return FPort; }
  const std::string& Banner() const { return FBanner; }

 private:
  int FPid = -1;
  int FOut = -1;
  int FPort = 0;
  std::string FBanner;
};

// TLoggedRequest: one request of the log: a batch (Text its text) or an
// RPC (Text its procedure's name, "" when called by number ProcId, and the
// values of its parameters in order, a null as nullopt, other JSON values
// as written).
struct TLoggedRequest {
  bool Rpc = false;
  std::string Text;
  long long ProcId = -1;
  std::vector<std::optional<std::string>> Values;
  // Statement: the SQL text the request runs: a batch's text, the first
  // value of sp_executesql (by name or number 10), else "".
  std::string Statement() const;
};

// TLoggedTestServer: the test server writing its event log (--log) into a
// scratch folder of its own, and the events it recorded.
class TLoggedTestServer {
 public:
  explicit TLoggedTestServer(std::vector<std::string> args = {});
  int Port() const { return FProcess.Port(); }
  const std::string& Banner() const { return FProcess.Banner(); }
  std::string LogPath() const { return FDir.Path("events.jsonl"); }
  // Events: the log lines of one kind, oldest first.
  std::vector<std::string> Events(const std::string& kind) const;
  // BatchTexts: the texts of the SQL batches, oldest first.
  std::vector<std::string> BatchTexts() const;
  // Requests: the batches and RPCs, oldest first.
  std::vector<TLoggedRequest> Requests() const;

 private:
  TScratchDir FDir{"testserver"};
  TTestServerProcess FProcess;  // after FDir: its log lives there
};

// PeerTableValues: the values of column v of each table in order, as
// python3-tds reads them on a session of its own: "a:1,2 b: c:missing" (a
// table that is not there: "missing"). A failure of the peer fails the test.
std::string PeerTableValues(int port, const std::vector<std::string>& tables);

// PeerIdValueRows: the rows of columns id and v of Table, ordered by id, as
// python3-tds reads them on a session of its own: a line "id<TAB>v" each.
// Status receives the peer's exit status (its output then says why).
std::string PeerIdValueRows(int port, const std::string& table, int* status);

// JsonText: UTF-16 text as the server's log writes it in a JSON string
// (every unit outside ASCII as \uXXXX, in lower case).
std::string JsonText(const std::u16string& text);

// JsonString / JsonNumber: a field of one log line ("" / -1 when absent);
// JsonString decodes the escapes the server writes.
std::string JsonString(const std::string& line, const std::string& key);
long long JsonNumber(const std::string& line, const std::string& key);

}  // namespace jvo::test
