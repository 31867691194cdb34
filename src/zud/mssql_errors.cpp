#include "zud/mssql_errors.h"

namespace jvo {

namespace {
constexpr const char16_t* kUnit = u"SqlServer\\Source\\TdsErrors";
}

void ETDSError::Assign(const ETDSError& Source) {
  FErrorCode = Source.FErrorCode;
  LinkErrorCode = Source.LinkErrorCode;
  SetMessage(Source.Message());
}

ETDSError MakeServerError(const TTDSServerMessage& Message) {
  ETDSError e(Message.Number, Message.Message);
  e.ServerName = Message.Server;
  e.ProcName = Message.ProcName;
  e.State = Message.State;
  e.Class = Message.Class;
  e.LineNumber = Message.LineNumber;
  e.Messages.push_back(Message);
  return e;
}

ETDSError MakeServerError(const std::vector<TTDSServerMessage>& Messages) {
  JVO_ASSERT(!Messages.empty(), kUnit);
  ETDSError e = MakeServerError(Messages.front());
  // The text is the errors' (informational messages that followed one are
  // in Messages only).
  String text;
  bool first = true;
  for (const TTDSServerMessage& m : Messages) {
    if (m.Class <= 10 && !first) continue;
    text = first ? m.Message : m.Message + u"\r\n" + text;
    first = false;
  }
  e.SetMessage(text);
  e.Messages = Messages;
  return e;
}

}  // namespace jvo
