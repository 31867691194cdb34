// TSqlRecordSet::SortItems (see mssql_command_base.h).
#include "zud/mssql_command_base.h"

namespace jvo {

void TSqlRecordSet::SortItems() {
  TSqlCommand* command = SqlCommand();
  if (command == nullptr || !command->FNonBlocking || command->GetCursorState() == csFetched) {
    TCRRecordSet::SortItems();
    return;
  }
  FetchAll();
  // A fetch that ran to its end leaves the rows to sort now; one that goes
  // on in the background sorts them when it ends.
  if (command->GetCursorState() == csFetched) TCRRecordSet::SortItems();
}

}  // namespace jvo
