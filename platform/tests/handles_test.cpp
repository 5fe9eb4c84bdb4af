#include "win/handles.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "win/quit.h"

TEST(Handles, RegisterLookupRelease) {
  int a = 1, b = 2;
  uint32_t ha = vorn::handleRegister(&a);
  uint32_t hb = vorn::handleRegister(&b, vorn::HandleKind::QlinkSession);
  ASSERT_NE(ha, 0u);
  ASSERT_NE(hb, 0u);
  EXPECT_NE(ha, hb);
  EXPECT_EQ(vorn::handleGet<int>(ha), &a);
  EXPECT_EQ(vorn::handleGet<int>(hb, vorn::HandleKind::QlinkSession), &b);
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
