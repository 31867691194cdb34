// Rows given up part way, against the loopback test server: the response
// to a SELECT is cut, or has a stray byte put in, at every byte from the
// start of its rows to its end, so the fetch fails before a row's first
// column, inside each column (a string-heap text, a blob read in pieces, a
// Variant, fixed values; NULL and not) and after a row's last one. The
// record set writes each record once, with no pass that nulls the record's
// string-heap, blob and Variant slots ahead of the values: whatever the
// point of failure, the records taken must hold only null slots or values
// of their own when the failed block is released. The rows read before the
// failure are whole and right, and the sanitizer build (leaks on) is the
// judge of what was released: no leak, no double release, no release of a
// slot that was never written. Blocks of a few rows are small allocations
// that the sanitizer fills with garbage, and later blocks reuse freed
// memory, so a slot left unwritten holds no null by chance.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "memdata/data_types.h"
#include "zud/mssql_connection.h"
#include "zud/zud_fixture.h"
#include "zud/zud_record_set.h"
#include "zud_peer_connection.h"

namespace jvo {
namespace {

// The stream is shorter than this (the test checks that it is).
constexpr int kMaxCut = 900;

// ReadAll: every record of the query, one line a record ("v1|v2|..."), up
// to the failure; error is its message ("" when none).
std::vector<std::string> ReadAll(TMSSQLConnection& c, const String& sql, int fetchRows, std::string& error,
                                 std::vector<uint16_t>* types = nullptr) {
  std::vector<std::string> rows;
  error.clear();
  auto rs = std::make_unique<TTDS7RecordSet>();
  rs->SetConnection(&c);
  rs->SetSQL(sql);
  // Texts longer than 31 characters on the string heap.
  rs->SetProp(prFlatBuffers, false);
  rs->FFetchAll = false;
  rs->FUniDirectional = false;
  rs->FFetchRows = fetchRows;
  void* rec = nullptr;
  try {
    rs->Open();
    if (types != nullptr)
      for (TFieldDesc* f : rs->Fields()) types->push_back(f->FDataType);
    rec = rs->AllocRecBuf();
    rs->SetToBegin();
    while (true) {
      rs->GetNextRecord(rec);
      if (rs->Eof()) break;
      std::string line;
      for (TFieldDesc* f : rs->Fields()) {
        Variant v;
        rs->GetFieldAsVariant(f, rec, v);
        line += test::Show(v, true) + "|";
      }
      rows.push_back(line);
    }
  } catch (const std::exception& e) {
    error = e.what();
    if (error.empty()) error = "exception";
  }
  if (rec != nullptr) rs->FreeRecBuf(rec);
  try {
    rs->Close();
  } catch (const std::exception&) {
    // The link may be gone after the failure: nothing more to check here.
  }
  return rows;
}

std::string Tag(const char* kind, int at) { return "/*" + std::string(kind) + std::to_string(at) + "*/"; }

class ZudBrokenRowPeer : public ::testing::Test {
 protected:
  static std::vector<std::string> ServerArgs() {
    // Long values in chunks of 5 bytes: a blob is read in several pieces.
    std::vector<std::string> args = {"--plp-chunk", "5"};
    for (int at = 0; at <= kMaxCut; ++at) {
      args.push_back("--fault");
      args.push_back("kind=truncate,count=3,at=" + std::to_string(at) + ",match=" + Tag("cut", at));
      args.push_back("--fault");
      args.push_back("kind=unknown_token,token=0xFF,at=" + std::to_string(at) + ",match=" + Tag("ins", at));
    }
    return args;
  }
  // A table whose rows hold each kind of record slot: fixed values, texts
  // on the string heap (wide and 8-bit), bytes on the heap, blobs of bytes
  // and of wide text read in pieces, a Variant object, and NULLs of each.
  void SetUp() override {
    ASSERT_GT(Srv.Port(), 0) << Srv.Banner();
    C = Srv.Connect();
    C->ExecuteSQL(
        u"CREATE TABLE r (i int, s nvarchar(40), a varchar(40), x varbinary(40), b varbinary(max), "
        u"m nvarchar(max), v sql_variant, d datetime2)");
    C->ExecuteSQL(
        u"INSERT INTO r VALUES "
        u"(1, N'first wide text of the row set, long', 'first narrow text, long enough to heap', "
        u"0x0102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F20, 0x00112233445566778899AABBCC, "
        u"N'a wide memo in pieces', 42, '2024-05-06 07:08:09.1234567'), "
        u"(2, NULL, NULL, NULL, NULL, NULL, NULL, NULL), "
        u"(3, N'third', 'narrow', 0x33, 0x3333333333333333333333, N'm3 memo text', N'variant text', "
        u"'1999-12-31 23:59:59'), "
        u"(4, NULL, 'only text', NULL, 0x44, NULL, 7.5, NULL)");
  }
  String Query(const std::string& tag) {
    return Utf8ToString("SELECT i, s, a, x, b, m, v, d FROM r ORDER BY i " + tag);
  }
  // Fresh: the connection, made again when a failure left it unusable (a
  // link the client closed after an answer it could not follow included).
  TMSSQLConnection& Fresh() {
    if (!C->GetConnected() || C->GetLink() == nullptr || !C->GetLink()->IsConnectionFree() ||
        C->GetLink()->GetTransport() == nullptr)
      C = Srv.Connect();
    return *C;
  }

  test::TPeerServer Srv{ServerArgs()};
  std::unique_ptr<TMSSQLConnection> C;
};

TEST_F(ZudBrokenRowPeer, ARowGivenUpAtAnyByteLeavesTheRowsBeforeWholeAndReleasesTheRest) {
  std::string error;
  std::vector<uint16_t> types;
  const std::vector<std::string> all = ReadAll(Fresh(), Query(""), 25, error, &types);
  ASSERT_EQ(error, "");
  ASSERT_EQ(all.size(), 4u);
  // Every kind of slot the release frees is there.
  const std::vector<uint16_t> slots = {dtInt32, dtExtWideString, dtExtString, dtExtVarBytes,
                                       dtBlob,  dtWideMemo,      dtVariant,   dtSQLTimeStamp};
  EXPECT_EQ(types, slots);
  EXPECT_EQ(all[1], "3:2|null|null|null|null|null|null|null|");
  // The response cut after each byte. Blocks of one row (the failing row is
  // the block's only record), of two (the failure falls in the first or the
  // second record of a block) and of all rows at once. Every cut before the
  // end fails, inside a token or between two: the first cut that reads
  // quietly is the whole response.
  int length = 0;
  for (int fetchRows : {1, 2, 25}) {
    int failures = 0, between = 0;
    length = 0;
    for (int at = 0; at <= kMaxCut && length == 0; ++at) {
      SCOPED_TRACE("fetch rows " + std::to_string(fetchRows) + ", cut after byte " + std::to_string(at));
      const std::vector<std::string> got = ReadAll(Fresh(), Query(Tag("cut", at)), fetchRows, error);
      ASSERT_LE(got.size(), all.size());
      for (size_t k = 0; k < got.size(); ++k) EXPECT_EQ(got[k], all[k]);
      if (error.empty()) {
        EXPECT_EQ(got.size(), all.size()) << "the rows ended quietly";
        length = at;
      }
      if (!error.empty()) ++failures;
      if (error == "Broken packet, the response ended before its final DONE") ++between;
    }
    ASSERT_GT(length, 0) << "the response is longer than " << kMaxCut << " bytes";
    EXPECT_EQ(failures, length);
    // The cuts between two tokens: before the description, after it and
    // after each of the 4 rows.
    EXPECT_EQ(between, 6);
  }
  // A stray byte put in before each byte: what follows is read from the
  // wrong bytes (lengths, values, tokens), so values also fail to convert,
  // not only to frame. The values read may be wrong; nothing may be left
  // behind.
  std::map<std::string, int> errors;
  for (int at = 0; at < length; ++at) {
    SCOPED_TRACE("stray byte at " + std::to_string(at));
    ReadAll(Fresh(), Query(Tag("ins", at)), 2, error);
    if (!error.empty()) ++errors[error.substr(0, 40)];
  }
  std::string seen;
  for (const auto& [text, count] : errors) seen += text + " x" + std::to_string(count) + "\n";
  EXPECT_GE(errors.size(), 3u) << seen;
}

}  // namespace
}  // namespace jvo
