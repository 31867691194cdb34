// The file storage from several threads: saves of keys and users running
// while the password changes. Every object must end up readable with the
// final password, whichever side of the change its save fell on.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "key_test_util.h"
#include "pki/storage_file.h"
#include "rtl/gcc_warnings.h"
#include "rtl/ustring.h"
#include "support/scratch.h"

namespace jvo::test {
namespace {

TEST(FileStorageThreads, SavesDuringPasswordChangesStayReadable) {
  TScratchDir dir("file_storage_mt");
  const String folder = Utf8ToString(dir.Path("store"));
  TAsymmetricKey key;
  key.Generate(aaRSA, 1024);
  TFileCryptoStorage storage;
  storage.SetPath(folder);
  storage.SetAlgorithm(saAES128_cbc);
  storage.SetPassword(u"p0");
  constexpr int kPerThread = 6;
  std::atomic<bool> failed{false};

  std::thread keys([&] {
    try {
      for (int i = 0; i < kPerThread; ++i) {
        auto k = std::make_unique<TAsymmetricKey>();
        k->Assign(&key);
        k->SetName(u"k" + IntToStr(i));
        storage.Keys()->Add(k.release());
      }
    } catch (...) {
      failed = true;
    }
  });
  std::thread users([&] {
    try {
      for (int i = 0; i < kPerThread; ++i) {
        auto u = std::make_unique<TStorageUser>();
        u->SetName(u"u" + IntToStr(i));
        u->SetAttribute1(u"attribute " + IntToStr(i));
        storage.Users()->Add(u.release());
      }
    } catch (...) {
      failed = true;
    }
  });
  std::thread changes([&] {
    try {
      // False positive of GCC 12 at -O3: it sees a huge, overlapping memcpy in u"p" + IntToStr(i).
      JVO_GCC_IGNORE_BEGIN("-Wstringop-overflow")
      JVO_GCC_IGNORE_BEGIN("-Wrestrict")
      for (int i = 1; i <= 4; ++i) storage.ChangePassword(u"p" + IntToStr(i));
      JVO_GCC_IGNORE_END
      JVO_GCC_IGNORE_END
    } catch (...) {
      failed = true;
    }
  });
  keys.join();
  users.join();
  changes.join();
  ASSERT_FALSE(failed);

  TFileCryptoStorage reopened;
  reopened.SetPath(folder);
  reopened.SetAlgorithm(saAES128_cbc);
  reopened.SetPassword(u"p4");
  ASSERT_EQ(reopened.Keys()->Count(), kPerThread);
  ASSERT_EQ(reopened.Users()->Count(), kPerThread);
  for (int i = 0; i < kPerThread; ++i) {
    EXPECT_TRUE(reopened.Keys()->GetItemByName(u"k" + IntToStr(i))->Equals(&key));
    EXPECT_EQ(reopened.Users()->GetItemByName(u"u" + IntToStr(i))->Attribute1(), u"attribute " + IntToStr(i));
  }
}

}  // namespace
}  // namespace jvo::test
