// The handle table: registration, kinds, staleness of released handles, threads; the quit flag.
#include "win/handles.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "win/quit.h"

TEST(Handles, RegisterLookupRelease) {
  int a = 1, b = 2;
  uint32_t ha = vorn::handleRegister(&a);
  uint32_t hb = vorn::handleRegister(&b, vorn::userHandleKind(99));
  ASSERT_NE(ha, 0u);
  ASSERT_NE(hb, 0u);
  EXPECT_NE(ha, hb);
  EXPECT_EQ(vorn::handleGet<int>(ha), &a);
  EXPECT_EQ(vorn::handleGet<int>(hb, vorn::userHandleKind(99)), &b);
  EXPECT_EQ(vorn::handleLookup(hb, vorn::HandleKind::Window), nullptr);  // wrong kind
  EXPECT_TRUE(vorn::handleRelease(ha));
  EXPECT_FALSE(vorn::handleRelease(ha));
  EXPECT_EQ(vorn::handleLookup(ha), nullptr);  // stale
  EXPECT_EQ(vorn::handleLookup(0), nullptr);
  EXPECT_EQ(vorn::handleLookup(0xFFFFFFFFu), nullptr);
  EXPECT_EQ(vorn::handleRegister(nullptr), 0u);
  // A slot reused later carries a new generation: the old handle still misses.
  std::vector<uint32_t> hs;
  for (int i = 0; i < 100; ++i) hs.push_back(vorn::handleRegister(&a));
  EXPECT_EQ(vorn::handleLookup(ha), nullptr);
  for (uint32_t h : hs) vorn::handleRelease(h);
  vorn::handleRelease(hb);
}

// A released handle never resolves again, neither to its old object nor to another owner's:
// not within 2^24 create/release cycles of the table, and for as long as the 32 bits allow
// after that. Other owners' live handles sit in the table meanwhile, so a reused slot would
// have to carry the staleness by itself.
TEST(Handles, AReleasedHandleStaysStaleForTwoToTheTwentyFourCycles) {
  int mine = 1, other = 2;
  std::vector<uint32_t> live;
  for (int i = 0; i < 3; ++i) live.push_back(vorn::handleRegister(&mine));
  uint32_t h = vorn::handleRegister(&mine);
  ASSERT_NE(h, 0u);
  ASSERT_TRUE(vorn::handleRelease(h));
  constexpr uint32_t kCycles = (1u << 24) + (1u << 16);  // the promise, and some way beyond
  uint32_t cycle = 0, n = 0;
  for (; cycle < kCycles; ++cycle) {  // plain checks: a gtest assertion per cycle is slow
    n = vorn::handleRegister(&other);
    if (n == 0 || n == h || !vorn::handleRelease(n)) break;
  }
  ASSERT_EQ(cycle, kCycles) << "cycle " << cycle << " gave " << n << ", released: " << h;
  EXPECT_EQ(vorn::handleLookup(h), nullptr);
  EXPECT_FALSE(vorn::handleRelease(h));
  for (uint32_t x : live) EXPECT_EQ(vorn::handleGet<int>(x), &mine);  // untouched meanwhile
  for (uint32_t x : live) vorn::handleRelease(x);
}

// A handle is never a small number, so that an id or a count passed by mistake never resolves.
TEST(Handles, SmallNumbersAreNeverHandles) {
  int a = 0;
  std::vector<uint32_t> hs;
  for (int i = 0; i < 5000; ++i) hs.push_back(vorn::handleRegister(&a));
  for (uint32_t h : hs) EXPECT_GE(h, 0x100000u);
  for (uint32_t v = 0; v < 0x100000u; v += 7) ASSERT_EQ(vorn::handleLookup(v), nullptr);
  for (uint32_t h : hs) vorn::handleRelease(h);
}

TEST(Handles, ThreadSafe) {
  uint32_t before = vorn::handleCount();
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([] {
      int x;
      for (int i = 0; i < 2000; ++i) {
        uint32_t h = vorn::handleRegister(&x);
        ASSERT_EQ(vorn::handleGet<int>(h), &x);
        ASSERT_TRUE(vorn::handleRelease(h));
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(vorn::handleCount(), before);
}

TEST(Quit, PerThreadFlag) {
  int code = 0;
  EXPECT_FALSE(vorn::quitPending());
  win::PostQuitMessage(-1);
  EXPECT_TRUE(vorn::quitPending(&code));
  EXPECT_EQ(code, -1);
  std::thread([] { EXPECT_FALSE(vorn::quitPending()); }).join();
  vorn::quitClear();
  EXPECT_FALSE(vorn::quitPending());
}
