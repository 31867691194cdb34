/*
 * Converts exception messages to UTF-8 on demand, counts nested destructor scopes per thread by
 * saving and restoring the outer depth, and words the assertion and list index errors.
 */
#include "rtl/exception.h"

#include "rtl/thread_word.h"

namespace jvo {

const char* Exception::what() const noexcept {
  if (FUtf8.empty() && !FMessage.empty()) {
    try {
      FUtf8 = StringToUtf8(FMessage);
    } catch (...) {
      // what() is noexcept, so a conversion that throws, for example for lack of memory, must end
      // in a fixed text here.
      return "exception";
    }
  }
  return FUtf8.c_str();
}

namespace {
// gDepth: the depth of TInDestructor scopes of each thread.
TThreadWord gDepth;

[[gnu::destructor(101)]] void DeleteDepthKey() { gDepth.Delete(); }
}  // namespace

TInDestructor::TInDestructor() noexcept : FOuter(gDepth.Get()) { gDepth.Set(FOuter + 1); }

TInDestructor::~TInDestructor() { gDepth.Set(FOuter); }

bool TInDestructor::Active() noexcept { return gDepth.Get() != 0; }

void RaiseAssertion(StringView message, StringView unit, int line) {
  String text(message);
  text += u" (";
  text += unit;
  text += u", line ";
  text += IntToStr(line);
  text += u")";
  throw EAssertionFailed(std::move(text));
}

void RaiseListIndexError(int64_t index) {
  throw EListError(u"List index out of bounds (" + IntToStr(index) + u")");
}

}  // namespace jvo
