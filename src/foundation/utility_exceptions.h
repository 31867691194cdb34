// The small exception classes of the pipe, TLS and certificate code, and
// CloneException.
//
// Each derives directly from Exception and carries only its message.
// AggregateException owns the inner exceptions it is given.
#pragma once

#include <memory>
#include <vector>

#include "rtl/exception.h"
#include "rtl/format.h"

namespace jvo {

class ArgumentException : public Exception {
 public:
  ArgumentException() : Exception(String()) {}
  explicit ArgumentException(String msg) : Exception(std::move(msg)) {}
  JVO_EXCEPTION(ArgumentException)
};

class NotSupportedException : public Exception {
 public:
  NotSupportedException() : Exception(String()) {}
  explicit NotSupportedException(String msg) : Exception(std::move(msg)) {}
  JVO_EXCEPTION(NotSupportedException)
};

JVO_SIMPLE_EXCEPTION(InvalidDataException, Exception)
JVO_SIMPLE_EXCEPTION(InvalidOperationException, Exception)
JVO_SIMPLE_EXCEPTION(JSONException, Exception)

class OperationCanceledException : public Exception {
 public:
  using Exception::Exception;
  // The message Format(fmt, args...) (rtl/format.h).
  template <class... Args>
  static OperationCanceledException CreateFmt(StringView fmt, const Args&... args) {
    return OperationCanceledException(Format(fmt, args...));
  }
  JVO_EXCEPTION(OperationCanceledException)
};

// AggregateException: the exceptions collected while several callbacks ran.
// The message joins the inner messages in order with CR LF. Copies (Clone,
// Raise) share the inner exceptions.
class AggregateException : public Exception {
 public:
  explicit AggregateException(std::vector<std::unique_ptr<Exception>> exceptions);
  explicit AggregateException(String msg) : Exception(std::move(msg)) {}

  // Exceptions: the inner exceptions in the order given (owned).
  const std::vector<std::shared_ptr<Exception>>& Exceptions() const { return FExceptions; }

  JVO_EXCEPTION(AggregateException)
 private:
  std::vector<std::shared_ptr<Exception>> FExceptions;
};

// CloneException: a new exception carrying E's message, owned by the caller.
// Its class is E's when E's class name is exactly ArgumentException,
// InvalidDataException, InvalidOperationException, JSONException or
// OperationCanceledException; for every other class (subclasses of these
// included) it is a plain Exception. Other fields of E (an error code) are
// not copied. Null gives null.
std::unique_ptr<Exception> CloneException(const Exception* E);

}  // namespace jvo
