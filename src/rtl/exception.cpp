#include "rtl/exception.h"

namespace jvo {

const char* Exception::what() const noexcept {
  if (FUtf8.empty() && !FMessage.empty()) {
    try {
      FUtf8 = StringToUtf8(FMessage);
    } catch (...) {
      return "exception";
    }
  }
  return FUtf8.c_str();
}

namespace {
// gDepthKey: the key of the depth of TInDestructor scopes, made while the
// library loads and deleted after every static destructor of it (a
// library loaded and unloaded again and again takes no key for good). A
// key that could not be made holds nothing back.
pthread_key_t gDepthKey{};
const bool gDepthKeyMade = pthread_key_create(&gDepthKey, nullptr) == 0;

[[gnu::destructor(101)]] void DeleteDepthKey() {
  if (gDepthKeyMade) pthread_key_delete(gDepthKey);
}

uintptr_t Depth() noexcept {
  return gDepthKeyMade ? reinterpret_cast<uintptr_t>(pthread_getspecific(gDepthKey)) : 0;
}
}  // namespace

TInDestructor::TInDestructor() noexcept : FOuter(Depth()) {
  if (gDepthKeyMade) pthread_setspecific(gDepthKey, reinterpret_cast<void*>(FOuter + 1));
}

TInDestructor::~TInDestructor() {
  if (gDepthKeyMade) pthread_setspecific(gDepthKey, reinterpret_cast<void*>(FOuter));
}

bool TInDestructor::Active() noexcept { return Depth() != 0; }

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
