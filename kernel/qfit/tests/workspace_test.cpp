// The per-thread cache of work blocks: reuse, zeroing, large blocks, and what a thread keeps.
#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "Qfit32.h"
#include "qfit/workspace.h"

namespace {

bool allZero(const double* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] != 0.0) return false;
  return true;
}

}  // namespace

TEST(WorkCache, ABlockComesBackZeroedWhenAsked) {
  // In a thread of its own, so that no other test's blocks are in its cache.
  std::thread([] {
    constexpr std::size_t kCount = 100000;
    double* a = qfit::takeWorkArray<double>(kCount, false);
    for (std::size_t i = 0; i < kCount; ++i) a[i] = 1.0 + static_cast<double>(i);
    qfit::giveWork(a);
    double* b = qfit::takeWorkArray<double>(kCount, true);
    EXPECT_EQ(b, a);  // the kept block, not a fresh one
    EXPECT_TRUE(allZero(b, kCount));
    qfit::giveWork(b);
    // A much smaller request does not take the large block.
    double* c = qfit::takeWorkArray<double>(kCount / 4, false);
    EXPECT_NE(c, a);
    qfit::giveWork(c);
  }).join();
}

TEST(WorkCache, LargeBlocksAreAlignedAndUsable) {
  std::thread([] {
    const std::size_t count = qfit::kWorkHugeBytes / sizeof(double) + 12345;
    double* p = qfit::takeWorkArray<double>(count, true);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 64, 0u);
    EXPECT_TRUE(allZero(p, count));
    p[count - 1] = 3.0;
    qfit::giveWork(p);
    void* tiny = qfit::tryTakeWork(0);
    EXPECT_NE(tiny, nullptr);
    qfit::giveWork(tiny);
  }).join();
}

TEST(WorkCache, AThreadKeepsItsLimitPlusWhatItHasOut) {
  std::thread([] {
    const std::size_t bytes = std::size_t{10} << 20;
    // 100 MB out (a large fit's arrays): 100 MB of scratch given back meanwhile stays.
    std::vector<void*> held, scratch;
    for (int k = 0; k < 10; ++k) held.push_back(qfit::takeWork(bytes, false));
    for (int k = 0; k < 10; ++k) scratch.push_back(qfit::takeWork(bytes, false));
    for (void* b : scratch) qfit::giveWork(b);
    EXPECT_EQ(qfit::keptWorkBytes(), 10 * bytes);
    // Taken again, the kept blocks serve.
    for (void*& b : scratch) b = qfit::takeWork(bytes, false);
    EXPECT_EQ(qfit::keptWorkBytes(), 0u);
    for (void* b : scratch) qfit::giveWork(b);
    // Everything back: only the most recent blocks up to the limit stay.
    for (void* b : held) qfit::giveWork(b);
    EXPECT_LE(qfit::keptWorkBytes(), qfit::kWorkCacheBytes);
    EXPECT_GE(qfit::keptWorkBytes(), qfit::kWorkCacheBytes - bytes);
    // Small blocks are never kept.
    const std::size_t before = qfit::keptWorkBytes();
    qfit::giveWork(qfit::takeWork(qfit::kWorkCacheMinBytes / 2, false));
    EXPECT_EQ(qfit::keptWorkBytes(), before);
  }).join();
}

TEST(WorkCache, AFitGivesItsArraysBackToTheThread) {
  std::thread([] {
    const std::size_t before = qfit::keptWorkBytes();
    fitStru fit{};
    fitInitialize(5, 100000, 10, 1e-9, nullptr, nullptr, &fit);
    fitFree(&fit);
    // The jacobian (4 MB), the deviations and the termination arrays are kept for the next fit.
    EXPECT_GE(qfit::keptWorkBytes(), before + std::size_t{5} * 100000 * sizeof(double));
  }).join();
}

TEST(WorkCache, ALargeOldBlockStaysWhenYoungerOnesMakeUpTheExcess) {
  std::thread([] {
    // A fit's largest array given back first, then smaller ones 8 MB beyond the limit: one of
    // the smaller ones goes, not the largest.
    const std::size_t piece = std::size_t{8} << 20;
    const std::size_t large = qfit::kWorkCacheBytes / 2;
    void* big = qfit::takeWork(large, false);
    std::vector<void*> small;
    for (std::size_t kept = large; kept <= qfit::kWorkCacheBytes; kept += piece)
      small.push_back(qfit::takeWork(piece, false));
    qfit::giveWork(big);
    for (void* b : small) qfit::giveWork(b);
    EXPECT_LE(qfit::keptWorkBytes(), qfit::kWorkCacheBytes);
    EXPECT_GE(qfit::keptWorkBytes(), qfit::kWorkCacheBytes - piece);
    void* again = qfit::takeWork(large, false);
    EXPECT_EQ(again, big);
    qfit::giveWork(again);
  }).join();
}
