// TThreadWord: one word of each thread's own, kept in a pthread key rather
// than a thread_local (the dynamic TLS block of a library loaded with dlopen
// trips the leak checker's scan of the threads at the process's exit).
//
// Life cycle: an object is a static of the library; its key is made while
// the library loads (the constructor) and deleted by Delete, which its
// owner calls from a [[gnu::destructor]] function, so that the key outlives
// every static destructor of the library that may still read it, and a
// library loaded and unloaded again and again takes no key for good. A key
// that could not be made reads 0 and takes no value.
#pragma once

#include <pthread.h>

#include <cstdint>

namespace jvo {

class TThreadWord {
 public:
  TThreadWord() noexcept : FMade(pthread_key_create(&FKey, nullptr) == 0) {}
  TThreadWord(const TThreadWord&) = delete;
  TThreadWord& operator=(const TThreadWord&) = delete;

  uintptr_t Get() const noexcept { return FMade ? reinterpret_cast<uintptr_t>(pthread_getspecific(FKey)) : 0; }
  void Set(uintptr_t value) const noexcept {
    if (FMade) pthread_setspecific(FKey, reinterpret_cast<void*>(value));
  }
  void Delete() noexcept {
    if (FMade) pthread_key_delete(FKey);
    FMade = false;
  }

 private:
  pthread_key_t FKey{};
  bool FMade;
};

}  // namespace jvo
