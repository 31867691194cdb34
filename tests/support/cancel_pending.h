// Running a piece of a test on a thread that a cancel ends.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

namespace jvo::test {

// ResultAfterCancelPoint: runs fn(arg) on a thread of its own, then a
// cancellation point (pthread_testcancel), and gives the thread's result as
// pthread_join has it: PTHREAD_CANCELED where fn left a cancel of its thread
// pending, null where none was (or the thread could not start, a failure of
// the test). fn sends the cancel itself; it is a function of its own that
// returns, so the forced unwind passes no frame of it.
template <class T>
void* ResultAfterCancelPoint(void (*fn)(T*), T* arg) {
  struct TCall {
    void (*Fn)(T*);
    T* Arg;
  } call{fn, arg};
  pthread_t thread;
  const int created = pthread_create(
      &thread, nullptr,
      [](void* p) -> void* {
        static_cast<TCall*>(p)->Fn(static_cast<TCall*>(p)->Arg);
        pthread_testcancel();
        return nullptr;
      },
      &call);
  if (created != 0) {
    ADD_FAILURE() << "pthread_create: " << created;
    return nullptr;
  }
  void* result = nullptr;
  EXPECT_EQ(pthread_join(thread, &result), 0);
  return result;
}

}  // namespace jvo::test
