// The sweep machinery itself: it must see a leak, a fault that never stops firing, and an
// operation that fails without a fault; otherwise a quiet sweep proves nothing.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/system/memory.h"
#include "support/fault_sweep.h"

namespace {

// Two allocations; when the second fails the first is not freed (kept in g_lost, so that the
// program's own leak checker does not report it when the test frees it at the end).
void* g_kept = nullptr;
void* g_lost = nullptr;
bool LeakyPair() {
  void* a = sysmem::Alloc(100);
  if (!a) return false;
  void* b = sysmem::Alloc(100);
  if (!b) {
    g_lost = a;
    return false;
  }
  g_kept = a;
  sysmem::Free(b);
  return true;
}

TEST(SweepHarness, SeesALeak) {
  EXPECT_NONFATAL_FAILURE(sweep::Sweep("leaky",
                                       [](long n) {
                                         bool fired = sweep::Inject(n, [] { LeakyPair(); });
                                         sysmem::Free(g_kept);
                                         g_kept = nullptr;
                                         return fired;
                                       }),
                          "bytes leaked with allocation 2");
  sysmem::Free(g_lost);
  g_lost = nullptr;
}

TEST(SweepHarness, CountsFaultsUntilDone) {
  sweep::Result r = sweep::Sweep("pair", [](long n) {
    void* a = nullptr;
    void* b = nullptr;
    bool fired = sweep::Inject(n, [&] {
      a = sysmem::Alloc(10);
      if (a) b = sysmem::Alloc(10);
    });
    sysmem::Free(a);
    sysmem::Free(b);
    return fired;
  });
  EXPECT_TRUE(r.completed);
  EXPECT_EQ(r.faults, 2);
}

TEST(SweepHarness, SeesAnOperationThatNeverCompletes) {
  EXPECT_NONFATAL_FAILURE(sweep::Sweep(
                              "endless", [](long) { return true; }, 50),
                          "still failing after 50");
}

TEST(SweepHarness, SameShowsWhereTwoPicturesPart) {
  EXPECT_TRUE(sweep::Same("a\nb\n", "a\nb\n"));
  ::testing::AssertionResult r = sweep::Same("a\nb\nc\n", "a\nx\nc\n");
  EXPECT_FALSE(r);
  EXPECT_NE(std::string(r.message()).find("line 2"), std::string::npos) << r.message();
  EXPECT_NE(std::string(r.message()).find("- b"), std::string::npos) << r.message();
  EXPECT_NE(std::string(r.message()).find("+ x"), std::string::npos) << r.message();
}

}  // namespace
