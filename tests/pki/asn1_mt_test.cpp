// The template cache under threads: many codecs compile and use the same
// templates at once; every thread sees complete prototypes.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "pki/asn1.h"
#include "pki/asn1_templates.h"

namespace jvo {
namespace {

TEST(ASN1Threads, TemplateCacheSharedByThreads) {
  const TBytes sig{0x30, 0x06, 0x02, 0x01, 0x05, 0x02, 0x01, 0x07};
  std::vector<std::thread> threads;
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round)
        for (int no = (t + round) % kASN1TemplateCount, k = 0; k < kASN1TemplateCount;
             ++k, no = (no + 1) % kASN1TemplateCount) {
          TASN1Codec c;
          if (!c.Init(no) || c.Root()->MemberCount() == 0) ++failures[static_cast<size_t>(t)];
        }
      TASN1Codec c;
      if (!c.Parse(tDsaEcdsaSignature, sig) || c.GetElement(u"S")->GetAsInteger() != 7) ++failures[static_cast<size_t>(t)];
    });
  for (auto& th : threads) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

}  // namespace
}  // namespace jvo
