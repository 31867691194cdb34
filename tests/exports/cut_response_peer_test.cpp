// A response that stops between two tokens, before the DONE that ends it,
// has lost its rest: the host must be told, not handed the rows that came
// as if they were the whole result. The test server ends the token stream
// of a marked request after a given byte and sends what is left as a
// complete message (the end-of-message status on its last packet), or
// closes the connection there; the cuts fall right after the column
// description, after a ROW, after an NBCROW, after the last row and between
// the two results of a batch. Each is read through the exported functions,
// buffered (FetchAll=True) and forward-only (FetchAll=False), in the clear
// and over TLS: some call must fail with the message, after no more rows
// than came before the cut, and never end the data quietly; the next
// statement on the same connection then says the link is gone: the client
// closed it after the cut (the rest of a message cut short could still
// come and be read as the next answer), or the server did. The failing
// call fails again when made again, and so does the command's move to its
// next result (no 10 or 100 for rows and results that did not come); after
// Disconnect and Connect the command runs whole. The uncut responses and the cuts
// inside a ROW and inside the final DONE are the controls: the first prove
// the byte layout below, the others that a cut inside a token still fails
// as before.
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "host_fixture.h"
#include "server_fixture.h"

namespace jvo::test::cut_response {
namespace {

constexpr char kCutMessage[] = "Broken packet, the response ended before its final DONE";

// The result of kSelect over the table of MakeTable, at protocol 7.4: the
// description of one nullable int column "v" (token, count, user type,
// flags, type and length, name: 14 bytes), a ROW of 10 (token, length,
// 4 bytes), an NBCROW of NULL (token, bitmap), a ROW of 30 and the DONE.
constexpr int kDescription = 14, kRow = 6, kNullRow = 2, kDone = 13;
constexpr int kResult = kDescription + kRow + kNullRow + kRow + kDone;
constexpr char kSelect[] = "SELECT v FROM t ORDER BY k";

struct TCut {
  const char* Name;
  bool Batch;  // two results: kSelect twice
  int At;      // bytes of the token stream that go out
  int RowsBefore;  // rows whole before the cut
  bool Whole;      // no cut: every row, no failure
  bool Boundary;   // the cut falls between two tokens
  bool Close;      // the server closes the connection there instead (At counts
                   // the 8-byte packet header too)
};

constexpr int kHeader = 8;

const TCut kCuts[] = {
    {"the whole response", false, kResult, 3, true, false, false},
    {"nothing at all", false, 0, 0, false, true, false},
    {"after the description", false, kDescription, 0, false, true, false},
    {"after the first ROW", false, kDescription + kRow, 1, false, true, false},
    {"after the NBCROW", false, kDescription + kRow + kNullRow, 2, false, true, false},
    {"after the last row", false, kResult - kDone, 3, false, true, false},
    {"inside the DONE", false, kResult - 1, 3, false, false, false},
    {"inside the first ROW", false, kDescription + 3, 0, false, false, false},
    {"the whole batch", true, 2 * kResult, 6, true, false, false},
    {"between the two results", true, kResult, 3, false, true, false},
    {"after the second description", true, kResult + kDescription, 3, false, true, false},
    {"connection closed after the description", false, kHeader + kDescription, 0, false, false, true},
    {"connection closed after the first ROW", false, kHeader + kDescription + kRow, 1, false, false, true},
};

std::string Tag(size_t k) { return "/*cut" + std::to_string(k) + "*/"; }

std::u16string Sql(const TCut& cut, size_t k) {
  std::string sql = kSelect;
  if (cut.Batch) {
    sql += "; ";
    sql += kSelect;
  }
  sql += ' ';
  sql += Tag(k);
  return Utf16(sql);
}

std::vector<std::string> ServerArgs(const char* encryption) {
  std::vector<std::string> args{"--encryption", encryption};
  for (size_t k = 0; k < std::size(kCuts); ++k) {
    args.push_back("--fault");
    args.push_back(std::string("kind=") + (kCuts[k].Close ? "close" : "truncate") +
                   ",count=1000,at=" + std::to_string(kCuts[k].At) + ",match=" + Tag(k));
  }
  return args;
}

// TOutcome: what a host got from running a statement and reading every
// row of every result: the rows, and the first failing call's status and
// message (status 0 when all ended normally).
struct TOutcome {
  int Rows = 0;
  DBXStatus Status = 0;
  std::string Message;
  // Later: what the calls after a failing Next or GetNextReader gave that
  // was not that failure again (the same call twice more, then twice the
  // command's move to its next result): "" when each failed the same way.
  std::string Later;
};

// Repeats: what call gave, twice, that was not status and message again.
template <class F>
std::string Repeats(DBXHandle handle, const TOutcome& o, const char* name, F call) {
  std::string other;
  for (int n = 0; n < 2; ++n) {
    const DBXStatus st = call();
    const std::string message = st == 0 ? "" : ErrorMessage(handle);
    if (st != o.Status || message != o.Message)
      other += std::string(name) + " gave " + std::to_string(st) + " " + message + "; ";
  }
  return other;
}

TOutcome ReadEverything(TDriverSession& s, DBXCommand c, const std::u16string& sql) {
  TOutcome o;
  DBXReader r = nullptr;
  o.Status = s.H.DBXCommand_ExecuteImmediate(c, sql.c_str(), &r);
  if (o.Status != 0) {
    o.Message = ErrorMessage(c);
    return o;
  }
  if (r == nullptr) return o;
  for (;;) {
    DBXStatus st;
    while ((st = s.H.DBXReader_Next(r)) == 0) ++o.Rows;
    DBXReader next = nullptr;
    const auto move = [&] {
      next = nullptr;
      return s.H.DBXCommand_GetNextReader(c, &next);
    };
    if (st != DBX_END_OF_DATA) {
      o.Status = st;
      o.Message = ErrorMessage(r);
      o.Later = Repeats(r, o, "Next", [&] { return s.H.DBXReader_Next(r); }) + Repeats(c, o, "GetNextReader", move);
      if (next != nullptr) r = next;
      break;
    }
    st = move();
    if (st == DBX_NO_MORE_RESULTS) break;
    if (st != 0) {
      o.Status = st;
      o.Message = ErrorMessage(c);
      o.Later = Repeats(c, o, "GetNextReader", move);
      break;
    }
    if (next == nullptr) break;
    r = next;
  }
  s.H.DBXBase_Close(r);
  return o;
}

void CheckCuts(THostServer& srv, const TProps& extra) {
  for (const char16_t* fetchAll : {u"True", u"False"}) {
    SCOPED_TRACE(std::string("FetchAll=") + (fetchAll[0] == u'T' ? "True" : "False"));
    TProps props = extra;
    props.Add(u"FetchAll", fetchAll);
    for (size_t k = 0; k < std::size(kCuts); ++k) {
      const TCut& cut = kCuts[k];
      SCOPED_TRACE(std::string("cut ") + cut.Name + " (byte " + std::to_string(cut.At) + ")");
      TDriverSession s;
      ASSERT_EQ(s.Connect(srv.Port(), props), 0) << ErrorMessage(s.Connection);
      DBXCommand c = s.NewCommand();
      const TOutcome o = ReadEverything(s, c, Sql(cut, k));
      if (cut.Whole) {
        EXPECT_EQ(o.Status, 0) << o.Message;
        EXPECT_EQ(o.Rows, cut.RowsBefore);
      } else {
        EXPECT_NE(o.Status, 0) << "the data ended quietly after " << o.Rows << " rows";
        EXPECT_LE(o.Rows, cut.RowsBefore);
        EXPECT_EQ(o.Later, "");
        if (cut.Boundary) {
          EXPECT_EQ(o.Message, kCutMessage);
        } else {
          EXPECT_FALSE(o.Message.empty());
        }
      }
      // A message cut short may have its rest still to come: the client
      // closed the link, and the next call says why. A link the server
      // closed says so too.
      const TOutcome again = ReadEverything(s, c, Utf16(kSelect));
      if (cut.Whole) {
        EXPECT_EQ(again.Status, 0) << again.Message;
        EXPECT_EQ(again.Rows, 3);
      } else {
        EXPECT_NE(again.Status, 0);
        EXPECT_EQ(again.Rows, 0);
        EXPECT_FALSE(again.Message.empty());
        if (cut.Boundary) {
          EXPECT_NE(again.Message.find(std::string("closed by the client after an earlier failure: ") + kCutMessage),
                    std::string::npos)
              << again.Message;
        }
      }
      // On a new session the command runs again and reads its rows whole:
      // nothing of the cut stays with it.
      ASSERT_EQ(s.H.DBXConnection_Disconnect(s.Connection), 0) << ErrorMessage(s.Connection);
      ASSERT_EQ(s.Connect(srv.Port(), props), 0) << ErrorMessage(s.Connection);
      const TOutcome fresh = ReadEverything(s, c, Utf16(kSelect));
      EXPECT_EQ(fresh.Status, 0) << fresh.Message;
      EXPECT_EQ(fresh.Rows, 3);
      s.H.DBXBase_Close(c);
    }
  }
}

// MakeTable: the table kSelect reads: (1, 10), (2, NULL), (3, 30).
void MakeTable(THostServer& srv, const TProps& extra) {
  TDriverSession s;
  ASSERT_EQ(s.Connect(srv.Port(), extra), 0) << ErrorMessage(s.Connection);
  ASSERT_EQ(s.Run(u"CREATE TABLE t (k int NOT NULL, v int)"), 0);
  ASSERT_EQ(s.Run(u"INSERT INTO t VALUES (1, 10), (2, NULL), (3, 30)"), 0);
}

TEST(CutResponsePeer, AResponseCutBetweenTokensFailsInTheClear) {
  THostServer srv(ServerArgs("not_supported"));
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  ASSERT_NO_FATAL_FAILURE(MakeTable(srv, {}));
  CheckCuts(srv, {});
}

TEST(CutResponsePeer, AResponseCutBetweenTokensFailsOverTls) {
  THostServer srv(ServerArgs("on"));
  ASSERT_GT(srv.Port(), 0) << srv.Banner();
  const TProps tls{{u"Custom String", u"Encrypt=True;TrustServerCertificate=True"}};
  ASSERT_NO_FATAL_FAILURE(MakeTable(srv, tls));
  CheckCuts(srv, tls);
  EXPECT_FALSE(srv.Events("tls").empty());
}

}  // namespace
}  // namespace jvo::test::cut_response
