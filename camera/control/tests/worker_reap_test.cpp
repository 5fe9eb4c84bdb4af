// The record of a worker letting go of an ended thread's state: nothing is written to the state
// once it is freed (freed blocks are kept filled here and checked; a ThreadSanitizer build sees
// the same fault on its own).
#include <malloc.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "vorn/control/transport.h"
#include "vorn_testing/clock_pump.h"

#if defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define VORN_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define VORN_SANITIZED 1
#endif

namespace {

// While the quarantine is on, a freed block is filled with kFill and kept. Zero leaves a freed
// mutex an unlocked plain one, so that an unlock of it goes through and writes.
constexpr unsigned char kFill = 0;
constexpr size_t kMaxHeld = 256;
std::atomic<bool> gQuarantine{false};
std::atomic<size_t> gHeldCount{0};
void* gHeld[kMaxHeld];
size_t gHeldSize[kMaxHeld];

void release(void* p) noexcept {
  if (!p) return;
#ifndef VORN_SANITIZED
  if (gQuarantine.load()) {
    const size_t i = gHeldCount.fetch_add(1);
    if (i < kMaxHeld) {
      const size_t n = malloc_usable_size(p);
      std::memset(p, kFill, n);
      gHeld[i] = p;
      gHeldSize[i] = n;
      return;
    }
  }
#endif
  std::free(p);
}

// Ends the quarantine: the number of kept blocks written after they were freed.
size_t endQuarantine() {
  gQuarantine.store(false);
  size_t written = 0;
  const size_t n = std::min(gHeldCount.load(), kMaxHeld);
  for (size_t i = 0; i < n; ++i) {
    const auto* b = static_cast<const unsigned char*>(gHeld[i]);
    for (size_t k = 0; k < gHeldSize[i]; ++k)
      if (b[k] != kFill) {
        ++written;
        break;
      }
    std::free(gHeld[i]);
  }
  gHeldCount.store(0);
  return written;
}

}  // namespace

#ifndef VORN_SANITIZED
void* operator new(std::size_t n) {
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
#endif

namespace vorn::control {
namespace {

std::atomic<pid_t> gTid{0};
int32_t noteTidAndEnd(void*) {
  gTid.store(static_cast<pid_t>(::syscall(SYS_gettid)));
  return 5;
}

bool threadGone(pid_t tid) { return ::access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) != 0; }

TEST(WorkerReap, AnEndedThreadsStateIsLetGoOfOnlyAfterItsLock) {
  // Each call that reaps first: the record holds the last reference once the thread is gone.
  for (const char* call : {"SetPriority", "Start", "Stop"}) {
    WorkerThreadDesc d{0, nullptr, 128, noteTidAndEnd};
    WorkerThread* w = nullptr;
    ASSERT_EQ(WorkerThread_Create(&w, &d), 0);
    gTid.store(0);
    ASSERT_EQ(WorkerThread_Start(w), 0);
    ASSERT_TRUE(vorn::testing::waitReal([] { return gTid.load() != 0; }));
    ASSERT_TRUE(vorn::testing::waitReal([] { return threadGone(gTid.load()); })) << call;
    gQuarantine.store(true);
    const std::string c = call;
    if (c == "SetPriority") {
      EXPECT_EQ(WorkerThread_SetPriority(w, 100), 0);
    } else if (c == "Start") {
      gTid.store(0);
      EXPECT_EQ(WorkerThread_Start(w), 0);  // the ended thread is reaped, a new one starts
      // The new thread has freed what it frees before the blocks are checked.
      EXPECT_TRUE(vorn::testing::waitReal([] { return gTid.load() != 0 && threadGone(gTid.load()); }));
    } else {
      EXPECT_EQ(WorkerThread_Stop(w), -1);  // nothing runs any more
    }
    EXPECT_EQ(endQuarantine(), 0u) << call;
    if (c == "Start") {
      int32_t code = 0;
      EXPECT_TRUE(vorn::testing::waitReal([&] { return WorkerThread_Join(w, 0, &code) == 5; }));
    } else {
      EXPECT_EQ(w->handle, nullptr) << call;
    }
    ASSERT_EQ(WorkerThread_Destroy(&w), 0);
  }
}

}  // namespace
}  // namespace vorn::control
