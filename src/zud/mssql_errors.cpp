#include "zud/mssql_errors.h"

#include "rtl/format.h"

namespace jvo {

namespace {
constexpr const char16_t* kUnit = u"SqlServer\\Source\\TdsErrors";
constexpr const char16_t kMessagesDropped[] = u"(%d more server messages of this response were not kept)";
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

ETDSError MakeServerError(const std::vector<TTDSServerMessage>& Messages, int64_t Dropped) {
  JVO_ASSERT(!Messages.empty(), kUnit);
  ETDSError e = MakeServerError(Messages.front());
  // The text is the errors' (informational messages that followed one are
  // in Messages only), the latest first, appended from the end: a response
  // may carry many of them.
  String text;
  if (Dropped > 0) text = Format(kMessagesDropped, Dropped) + u"\r\n";
  bool first = true;
  for (size_t i = Messages.size(); i-- > 0;) {
    if (i > 0 && Messages[i].Class <= 10) continue;
    if (!first) text += u"\r\n";
    text += Messages[i].Message;
    first = false;
  }
  e.SetMessage(text);
  e.Messages = Messages;
  e.DroppedMessages = Dropped;
  return e;
}

}  // namespace jvo
