// Exception: the one root of every exception the library raises.
//
// It carries a UTF-16 message (Message()); what() gives the same text in
// UTF-8. Library exceptions (ECRError, ETDSError, EScError, SocketException,
// the utility exceptions...) derive from it, so one catch at the export
// boundary sees them all.
//
// Assertion failures of internal consistency checks are EAssertionFailed with
// the text "<message> (<unit>, line <n>)", where unit names the source unit as
// the messages of the library spell it ("Common\Source\CRAccess"). They are
// for programmer errors only, never for bytes that came from outside.
#pragma once

#include <cxxabi.h>
#include <pthread.h>

#include <cstdint>
#include <exception>
#include <memory>

#include "rtl/ustring.h"

namespace jvo {

class Exception : public std::exception {
 public:
  explicit Exception(String message) : FMessage(std::move(message)) {}
  explicit Exception(const char* message) : FMessage(Utf8ToString(message)) {}
  ~Exception() override = default;

  const String& Message() const noexcept { return FMessage; }
  void SetMessage(String message) {
    FMessage = std::move(message);
    FUtf8.clear();
  }
  const char* what() const noexcept override;

  // Clone: a heap copy of the same class, for exceptions that are held and
  // raised again on another thread. RaiseCopy throws an object of the same
  // class. Every descendant that adds state declares JVO_EXCEPTION.
  virtual Exception* Clone() const { return new Exception(*this); }
  [[noreturn]] virtual void Raise() const { throw *this; }
  virtual const char* ClassName() const noexcept { return "Exception"; }

 private:
  String FMessage;
  mutable std::string FUtf8;
};

}  // namespace jvo

// JVO_EXCEPTION(Cls): the Clone/Raise/ClassName trio of an exception class.
#define JVO_EXCEPTION(Cls)                                                          \
 public:                                                                            \
  ::jvo::Exception* Clone() const override { return new Cls(*this); }              \
  [[noreturn]] void Raise() const override { throw *this; }                        \
  const char* ClassName() const noexcept override { return #Cls; }                 \
                                                                                    \
 private:

// JVO_SIMPLE_EXCEPTION(Cls, Base): a message-only exception class.
#define JVO_SIMPLE_EXCEPTION(Cls, Base)          \
  class Cls : public Base {                      \
   public:                                       \
    using Base::Base;                            \
    JVO_EXCEPTION(Cls)                           \
  };

namespace jvo {

// The platform's general exception classes.
JVO_SIMPLE_EXCEPTION(EAssertionFailed, Exception)
JVO_SIMPLE_EXCEPTION(EConvertError, Exception)      // impossible or malformed conversion
JVO_SIMPLE_EXCEPTION(ERangeError, Exception)        // value out of the target's range
JVO_SIMPLE_EXCEPTION(EListError, Exception)         // list index out of bounds
JVO_SIMPLE_EXCEPTION(EZeroDivide, Exception)        // division by zero (integer and decimal)
JVO_SIMPLE_EXCEPTION(EOverflow, Exception)          // arithmetic overflow
JVO_SIMPLE_EXCEPTION(EVariantError, Exception)      // Variant type errors
JVO_SIMPLE_EXCEPTION(EOutOfMemory, Exception)
JVO_SIMPLE_EXCEPTION(EAbort, Exception)             // silent abort
JVO_SIMPLE_EXCEPTION(EStreamError, Exception)       // stream read/write errors
JVO_SIMPLE_EXCEPTION(EFileError, Exception)         // file open/create failures
JVO_SIMPLE_EXCEPTION(ENotSupported, Exception)
JVO_SIMPLE_EXCEPTION(EInvalidOperation, Exception)
JVO_SIMPLE_EXCEPTION(EThreadError, Exception)

// A host thread cancelled inside a call (pthread_cancel) leaves it through
// glibc's forced unwind, abi::__forced_unwind: no failure of the call but
// the thread's end. Every catch-all that would keep an exception from
// travelling on lets this one pass (a "catch (const abi::__forced_unwind&)
// { throw; }" before it), so the thread ends and the process goes on.
//
// TNoCancel: the scope is no cancellation point of its thread (the cancel
// state is disabled, and put back at its end): code that may still wait on
// the server where nothing may leave it (a destructor that skips the rest
// of an answer, a close that ends a session) is not unwound half-way; a
// cancel sent meanwhile acts at the thread's next cancellation point.
class TNoCancel {
 public:
  TNoCancel() noexcept { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &FOld); }
  ~TNoCancel() { pthread_setcancelstate(FOld, nullptr); }
  TNoCancel(const TNoCancel&) = delete;
  TNoCancel& operator=(const TNoCancel&) = delete;

 private:
  int FOld = PTHREAD_CANCEL_ENABLE;
};

// TInDestructor: the scope of a destructor (or of a clean-up run from one)
// that may still wait on the server or on the system. A forced unwind
// cannot leave a destructor (destructors are noexcept: the process would
// abort), so none may begin in the scope: no cancellation point acts there
// (TNoCancel), and no code of the host's is called from it (Active(): the
// trace callback is held back, so that a pthread_exit there, or a call
// that waits, cannot happen). What such a destructor still says to the
// host it says before, from the close that frees the object. (The depth of
// scopes is the thread's value of a pthread key, not a thread_local: the
// dynamic TLS block of a library loaded with dlopen trips the leak
// checker's scan of the threads at exit.)
class TInDestructor : public TNoCancel {
 public:
  TInDestructor() noexcept;
  ~TInDestructor();
  TInDestructor(const TInDestructor&) = delete;
  TInDestructor& operator=(const TInDestructor&) = delete;
  static bool Active() noexcept;

 private:
  uintptr_t FOuter = 0;  // the depth this scope put back at its end
};

// RaiseAssertion: throws EAssertionFailed "<message> (<unit>, line <line>)".
[[noreturn]] void RaiseAssertion(StringView message, StringView unit, int line);
// RaiseListIndexError: the list index error "List index out of bounds (%d)".
[[noreturn]] void RaiseListIndexError(int64_t index);

}  // namespace jvo

// JVO_ASSERT(cond, unit): an internal consistency check; unit is a UTF-16
// literal naming the source unit, for example u"Common\\Source\\CRAccess".
#define JVO_ASSERT(cond, unit)                                                      \
  do {                                                                              \
    if (!(cond)) ::jvo::RaiseAssertion(u"Assertion failure", unit, __LINE__);        \
  } while (0)
#define JVO_ASSERT_MSG(cond, msg, unit)                                             \
  do {                                                                              \
    if (!(cond)) ::jvo::RaiseAssertion(msg, unit, __LINE__);                        \
  } while (0)
