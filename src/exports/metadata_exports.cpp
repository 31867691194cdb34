// The metadata object's commands: a metadata handle runs through the
// command exports; its command text names a catalogue command, whose
// answer is the reader.
#include "exports/call_lock.h"
#include "exports/handles.h"

namespace jvo::exports {

DBXStatus RunMetaData(TCRSQLMetaData* meta, const String& text, DBXReader* reader) {
  return Guard(meta, [&]() -> DBXStatus {
    if (reader == nullptr) return DBXERR_FAILURE;
    // Each answer gets a reader handle of its own: the last one ends
    // before the next command runs, whether that one succeeds or not.
    meta->EndReaders();
    TMemSQLCursor* cursor = nullptr;
    const DBXStatus status = RunMetaDataCommand(meta, text, &cursor);
    ShareCallGate(cursor, meta);
    *reader = HandleOf(cursor);
    return status;
  });
}

}  // namespace jvo::exports
