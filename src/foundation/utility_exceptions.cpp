/*
 * Bundles several exceptions into one with a joined message, and copies a single exception by
 * matching its class name.
 */
#include "foundation/utility_exceptions.h"

#include <cstring>

namespace jvo {

namespace {

String JoinMessages(const std::vector<std::unique_ptr<Exception>>& exceptions) {
  String msg;
  for (const auto& e : exceptions) {
    if (!e) continue;
    // The test looks at the text so far, not the position: messages "", "a", "b" give "a", CR LF,
    // "b" with no leading break.
    if (!msg.empty()) msg += u"\r\n";
    msg += e->Message();
  }
  return msg;
}

}  // namespace

AggregateException::AggregateException(std::vector<std::unique_ptr<Exception>> exceptions)
    : Exception(JoinMessages(exceptions)) {
  FExceptions.reserve(exceptions.size());
  // The base class has already joined the messages, which must happen before the pointers move
  // out. Null entries are skipped there but kept here, so indexes match the given vector.
  for (auto& e : exceptions) FExceptions.emplace_back(std::move(e));
}

std::unique_ptr<Exception> CloneException(const Exception* E) {
  if (E == nullptr) return nullptr;
  const char* name = E->ClassName();
  const String& msg = E->Message();
  if (std::strcmp(name, "ArgumentException") == 0) return std::make_unique<ArgumentException>(msg);
  if (std::strcmp(name, "InvalidDataException") == 0) return std::make_unique<InvalidDataException>(msg);
  if (std::strcmp(name, "InvalidOperationException") == 0) return std::make_unique<InvalidOperationException>(msg);
  if (std::strcmp(name, "JSONException") == 0) return std::make_unique<JSONException>(msg);
  if (std::strcmp(name, "OperationCanceledException") == 0) return std::make_unique<OperationCanceledException>(msg);
  return std::make_unique<Exception>(msg);
}

}  // namespace jvo
