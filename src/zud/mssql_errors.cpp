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
  // in Messages only), the latest first, built once from the end: a
  // response may carry many of them.
  std::vector<const String*> texts;
  size_t units = 0;
  for (size_t i = 0; i < Messages.size(); ++i) {
    if (i > 0 && Messages[i].Class <= 10) continue;
    texts.push_back(&Messages[i].Message);
    units += Messages[i].Message.size() + 2;
  }
  String text;
  if (Dropped > 0) text = Format(kMessagesDropped, Dropped) + u"\r\n";
  text.reserve(text.size() + units);
  for (size_t i = texts.size(); i-- > 0;) {
    text += *texts[i];
    if (i > 0) text += u"\r\n";
  }
  e.SetMessage(text);
  e.Messages = Messages;
  e.DroppedMessages = Dropped;
  return e;
}

}  // namespace jvo
