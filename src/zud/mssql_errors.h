// ETDSError: the one exception of server errors and link failures of a SQL
// Server connection.
//
// A server error carries the number, state, class, line, server and
// procedure of the first message of its response; its text is every
// error message of that response, the latest first, joined by CR LF;
// Messages keeps each of them, fields and text, in the order the server
// sent them (for a client that shows one block per message), with the
// informational messages that came between an error and its statement's
// end (3621 "The statement has been terminated."), as many of them as the
// response keeps (DroppedMessages counts the rest). A link
// failure carries number 0, class 0 and the transport's code in
// LinkErrorCode.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/cr_error.h"
#include "zud/zud_command_context.h"

namespace jvo {

// kFatalErrorClass: a server error of this class or above ends the session
// once its answer is sent (and rolls back what the session had open).
inline constexpr uint8_t kFatalErrorClass = 20;

class ETDSError : public ECRError {
 public:
  ETDSError(int32_t ErrorCode, const String& Msg) : ECRError(ErrorCode, Msg) {}
  // Assign: the error code, the link error code and the message; the
  // message details (server, procedure, state, class, line) are not copied.
  void Assign(const ETDSError& Source);

  int32_t LinkErrorCode = 0;
  String ServerName;
  String ProcName;
  uint8_t State = 0;
  uint8_t Class = 0;
  int32_t LineNumber = 0;  // 4 bytes on the wire from 7.2 on
  // Messages: every message of the response, in the server's order (empty
  // for a link failure).
  std::vector<TTDSServerMessage> Messages;
  // DroppedMessages: the messages of the response that were not kept (a
  // response keeps a bounded number; TTDSCommandContext::Messages). The
  // text then begins with a line that counts them.
  int64_t DroppedMessages = 0;

  JVO_EXCEPTION(ETDSError)
};

// MakeServerError: the error of one response's messages (not empty).
// Dropped: the messages of the response not kept.
ETDSError MakeServerError(const std::vector<TTDSServerMessage>& Messages, int64_t Dropped = 0);
// MakeServerError: the error of one message.
ETDSError MakeServerError(const TTDSServerMessage& Message);

}  // namespace jvo
