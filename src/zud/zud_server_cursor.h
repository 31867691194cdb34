// Server cursors of a ZUD 7 command: sp_cursoropen, sp_cursorfetch,
// sp_cursoroption, sp_cursor and sp_cursorclose sent by procedure id. Each
// request puts its fixed parameters in front of the command's parameter
// list, sends, and takes them out again; the values of sp_cursor's column
// parameters travel by name.
//
// The option words and fetch types are the server's published ones:
// scrollopt KEYSET 0x1, DYNAMIC 0x2, STATIC 0x8 with CHECK_ACCEPTED_TYPES
// 0x8000 and the *_ACCEPTABLE bits 0x10000 (keyset), 0x20000 (dynamic),
// 0x80000 (static); ccopt READ_ONLY 0x1, OPTIMISTIC 0x4, UPDT_IN_PLACE 0x4000,
// CHECK_ACCEPTED_OPTS 0x8000, READ_ONLY_ACCEPTABLE 0x10000,
// OPTIMISTIC_ACCEPTABLE 0x40000; fetch FIRST 0x1, NEXT 0x2, PREV 0x4,
// LAST 0x8, ABSOLUTE 0x10, RELATIVE 0x20, REFRESH 0x80, INFO 0x100; sp_cursor
// optype UPDATE 0x1, DELETE 0x2, INSERT 0x4, REFRESH 0x8, SETPOSITION 0x20.
#pragma once

#include <cstdint>
#include <vector>

#include "zud/zud_command.h"

namespace jvo {

constexpr uint16_t TDS_PROC_CURSOR = 1;
constexpr uint16_t TDS_PROC_CURSOROPEN = 2;
constexpr uint16_t TDS_PROC_CURSORFETCH = 7;
constexpr uint16_t TDS_PROC_CURSOROPTION = 8;
constexpr uint16_t TDS_PROC_CURSORCLOSE = 9;

constexpr int32_t kCursorFetchFirst = 0x1;
constexpr int32_t kCursorFetchNext = 0x2;
constexpr int32_t kCursorFetchPrev = 0x4;
constexpr int32_t kCursorFetchLast = 0x8;
constexpr int32_t kCursorFetchAbsolute = 0x10;
constexpr int32_t kCursorFetchRelative = 0x20;
constexpr int32_t kCursorFetchRefresh = 0x80;
constexpr int32_t kCursorFetchInfo = 0x100;

constexpr int32_t kCursorOpUpdate = 0x21;   // SETPOSITION | UPDATE
constexpr int32_t kCursorOpDelete = 0x22;   // SETPOSITION | DELETE
constexpr int32_t kCursorOpInsert = 0x4;
constexpr int32_t kCursorOpRefresh = 0x28;  // SETPOSITION | REFRESH

// The option words of sp_cursoropen for a cursor type (0 for the default
// result set).
uint32_t CursorScrollOpt(TMSCursorType type);
uint32_t CursorCcOpt(TMSCursorType type);
// GrantedCursorType: the type a granted scrollopt names; "Unknown cursor
// type %.2X" when it names none of keyset, dynamic and static.
TMSCursorType GrantedCursorType(uint32_t scrollopt);

// One named column value of sp_cursor.
struct TCursorColumnValue {
  String Name;
  uint16_t DataType = 0;
  Variant Value;
};

// TTDSServerCursor: the cursor requests of a command. Open runs inside the
// command's execution (the link is held); the others claim the link
// themselves. Fetch answers the rows of the block (each row's values in
// column order, the trailing ROWSTAT column included).
class TTDSServerCursor {
 public:
  static void Open(TTDS7Command& command);
  static void Close(TTDS7Command& command);
  static void Option(TTDS7Command& command, int32_t code, int32_t value);
  // Fetch: the rows of one block; for kCursorFetchInfo rowNum and nRows
  // come back (the current row and the row count). Return status 1 raises
  // "sp_cursorfetch exception Procedure failed.".
  static std::vector<std::vector<Variant>> Fetch(TTDS7Command& command, int32_t fetchType, int32_t& rowNum,
                                                 int32_t& nRows);
  // FetchTo: as Fetch, the rows handed to sink (rowsSeen counts them); the
  // answer is the return status.
  static int32_t FetchTo(TTDS7Command& command, int32_t fetchType, int32_t& rowNum, int32_t& nRows,
                         TTDSRowSink& sink, int32_t& rowsSeen);
  // Insert: a new row of table from the named values.
  static void Insert(TTDS7Command& command, const String& table, const std::vector<TCursorColumnValue>& values);
  // Update / Delete / Refresh: row rowNum of the last fetched block.
  static void Update(TTDS7Command& command, const String& table, int32_t rowNum,
                     const std::vector<TCursorColumnValue>& values);
  static void Delete(TTDS7Command& command, int32_t rowNum);
  static void Refresh(TTDS7Command& command, int32_t rowNum);

  // LockLink: the command's link locked and claimed for one request.
  static TTDSConnection* LockLink(TTDS7Command& command) { return command.LockLink(); }
};

}  // namespace jvo
