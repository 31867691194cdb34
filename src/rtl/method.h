// TMethod: the platform's method pointer (code and object) for handlers.
//
// A handler is a pair of a code pointer and a data pointer; two handlers are
// equal when both parts are equal (MethodsEqual of the design). TMethod does
// not own its object: the owner of a handler keeps the object alive while the
// handler is assigned.
//
//   struct TOwner { void OnTimer(TObject* sender); };
//   TNotifyEvent h = TNotifyEvent::Bind<&TOwner::OnTimer>(&owner);
//   auto fn = [&](TObject*) {...};
//   TNotifyEvent h2 = TNotifyEvent::FromCallable(&fn);  // fn must outlive h2
//
// Calling an unassigned TMethod raises EInvalidOperation.
#pragma once

#include <type_traits>

#include "rtl/exception.h"

namespace jvo {

class TObject;

template <class Sig>
class TMethod;

template <class R, class... A>
class TMethod<R(A...)> {
 public:
  using Code = R (*)(void*, A...);

  constexpr TMethod() = default;
  constexpr TMethod(Code code, void* data) : FCode(code), FData(data) {}

  // Bind: the member function Fn of obj.
  template <auto Fn, class T>
  static TMethod Bind(T* obj) {
    return TMethod(&Trampoline<Fn, T>, static_cast<void*>(const_cast<std::remove_const_t<T>*>(obj)));
  }
  // FromCallable: a callable object (lambda) that outlives the handler.
  template <class F>
  static TMethod FromCallable(F* f) {
    return TMethod(&CallableTrampoline<F>, static_cast<void*>(f));
  }

  explicit operator bool() const { return FCode != nullptr; }
  bool Assigned() const { return FCode != nullptr; }
  R operator()(A... args) const {
    if (FCode == nullptr) throw EInvalidOperation(u"Handler not assigned");
    return FCode(FData, static_cast<A>(args)...);
  }
  Code GetCode() const { return FCode; }
  void* GetData() const { return FData; }
  friend bool operator==(const TMethod& a, const TMethod& b) { return a.FCode == b.FCode && a.FData == b.FData; }

 private:
  template <auto Fn, class T>
  static R Trampoline(void* data, A... args) {
    return (static_cast<T*>(data)->*Fn)(static_cast<A>(args)...);
  }
  template <class F>
  static R CallableTrampoline(void* data, A... args) {
    return (*static_cast<F*>(data))(static_cast<A>(args)...);
  }

  Code FCode = nullptr;
  void* FData = nullptr;
};

// MethodsEqual: the same code and the same object.
template <class Sig>
bool MethodsEqual(const TMethod<Sig>& a, const TMethod<Sig>& b) {
  return a == b;
}

// The common handler shapes.
using TNotifyEvent = TMethod<void(TObject*)>;
using TThreadMethod = TMethod<void()>;

}  // namespace jvo
