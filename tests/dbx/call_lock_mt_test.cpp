// The exports' call lock hands its call the object its one lookup found.
// A call that waits for the lock while another thread lets the handle go
// (a reader closed there) must find nothing once it holds the lock, even
// when a later object took the handle's slot meanwhile; a handle still
// held leads to its object, and a kind accessor gives null for another
// kind.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "exports/call_lock.h"

namespace jvo {
namespace {

using exports::TCallLock;
using exports::TConnectionCalls;

DBXHandle AsHandle(uint64_t value) { return reinterpret_cast<DBXHandle>(static_cast<uintptr_t>(value)); }

// WaitWhile: what a TCallLock on Handle gives to a thread that makes it
// while this one holds Gate and runs Meanwhile before letting go of it.
struct TWaitResult {
  TCRSQLObject* Object = nullptr;
  bool CursorNull = false;
};

template <class F>
TWaitResult WaitWhile(TCallGate& gate, uint64_t handle, F&& meanwhile) {
  TWaitResult result;
  std::atomic<bool> started{false};
  gate.Lock.lock();
  std::thread waiter([&] {
    started.store(true);
    const TCallLock serial(AsHandle(handle));
    result.Object = serial.Object();
    result.CursorNull = serial.Cursor() == nullptr;
  });
  while (!started.load()) std::this_thread::yield();
  // Long enough for the waiter to have looked the handle up and to be
  // waiting for the lock (a slower waiter finds the handle gone at once,
  // which must give the same answer).
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  meanwhile();
  gate.Lock.unlock();
  waiter.join();
  return result;
}

TEST(CallLock, AHandleLetGoOfWhileTheCallWaitedLeadsNowhere) {
  auto gate = std::make_shared<TConnectionCalls>();
  TCRSQLObject reader(otCursor, DefaultIdeVer);
  reader.FCallGate = gate;
  reader.FHandle = AcquireHandle(&reader);
  const uint64_t handle = reader.FHandle;
  const TWaitResult r = WaitWhile(*gate, handle, [&] { reader.DropHandle(); });
  EXPECT_EQ(r.Object, nullptr);
  EXPECT_TRUE(r.CursorNull);
}

TEST(CallLock, AHandleWhoseSlotAnotherObjectTookWhileTheCallWaitedNeverReachesIt) {
  auto gate = std::make_shared<TConnectionCalls>();
  TCRSQLObject reader(otCursor, DefaultIdeVer);
  reader.FCallGate = gate;
  reader.FHandle = AcquireHandle(&reader);
  const uint64_t handle = reader.FHandle;
  std::vector<std::unique_ptr<TCRSQLObject>> later;
  bool slotTaken = false;
  const TWaitResult r = WaitWhile(*gate, handle, [&] {
    reader.DropHandle();
    // Objects sharing the gate take free slots (the longest free first)
    // until one has the reader's slot.
    for (int i = 0; i < 1 << 16 && !slotTaken; ++i) {
      later.push_back(std::make_unique<TCRSQLObject>(otCursor, DefaultIdeVer));
      later.back()->FCallGate = gate;
      later.back()->FHandle = AcquireHandle(later.back().get());
      slotTaken = uint32_t(later.back()->FHandle) == uint32_t(handle);
    }
  });
  ASSERT_TRUE(slotTaken);
  EXPECT_NE(later.back()->FHandle, handle);
  EXPECT_EQ(ObjectOfHandle(later.back()->FHandle), later.back().get());
  EXPECT_EQ(r.Object, nullptr);
  EXPECT_TRUE(r.CursorNull);
}

TEST(CallLock, AHandleStillHeldAfterTheWaitLeadsToItsObjectOfItsKindOnly) {
  auto gate = std::make_shared<TConnectionCalls>();
  TCRSQLObject command(otCommand, DefaultIdeVer);
  command.FCallGate = gate;
  command.FHandle = AcquireHandle(&command);
  const TWaitResult r = WaitWhile(*gate, command.FHandle, [] {});
  EXPECT_EQ(r.Object, &command);
  EXPECT_TRUE(r.CursorNull);  // a command is no reader
  // Without a wait, and for values no table gave out: nothing.
  for (const uint64_t value : {uint64_t(0), command.FHandle + (uint64_t(1) << 32), ~uint64_t(0)}) {
    const TCallLock serial(AsHandle(value));
    EXPECT_EQ(serial.Object(), nullptr) << value;
  }
}

}  // namespace
}  // namespace jvo
