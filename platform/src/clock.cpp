// The real and the virtual clock: tick count, sleeping, wall-clock and local time.
#include "win/clock.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "core_internal.h"

namespace {

// Answers the tick, sleep and date calls from either the system's clocks or a virtual tick, chosen
// afresh by gVirtual at each call. In virtual mode time stands still until advance, Sleep or
// clockAdvanceTo moves the tick. The wall clock is then computed from that same tick, so ticks and
// dates move together.
std::atomic<bool> gVirtual{false};
std::atomic<uint64_t> gVirtualTick{1000};
std::atomic<int64_t> gVirtualEpochAtStart{0};  // epoch ms when the virtual tick was 1000
std::atomic<int> gGraceMs{50};

uint64_t realTickMs() {
  using namespace std::chrono;
  // The steady clock does not jump when the system's date is changed, unlike the one realEpochMs
  // reads.
  return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

int64_t realEpochMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void fill(win::SYSTEMTIME* st, const std::tm& t, int ms) {
  st->wYear = static_cast<win::WORD>(t.tm_year + 1900);
  st->wMonth = static_cast<win::WORD>(t.tm_mon + 1);
  st->wDayOfWeek = static_cast<win::WORD>(t.tm_wday);
  st->wDay = static_cast<win::WORD>(t.tm_mday);
  st->wHour = static_cast<win::WORD>(t.tm_hour);
  st->wMinute = static_cast<win::WORD>(t.tm_min);
  st->wSecond = static_cast<win::WORD>(t.tm_sec);
  st->wMilliseconds = static_cast<win::WORD>(ms);
}

}  // namespace

namespace vorn::clock {

void useVirtual(int64_t epochMs) {
  gVirtualTick = 1000;
  gVirtualEpochAtStart = epochMs;
  // Set last, so a thread that sees the virtual mode also finds the new tick and epoch in place.
  gVirtual = true;
}
void useReal() { gVirtual = false; }
bool isVirtual() { return gVirtual.load(); }
void advance(uint64_t ms) {
  if (gVirtual) gVirtualTick += ms;
}
void setGraceMs(int ms) { gGraceMs = ms < 0 ? 0 : ms; }
int graceMs() { return gGraceMs.load(); }
uint64_t nowMs() { return gVirtual ? gVirtualTick.load() : realTickMs(); }
int64_t epochMs() {
  if (!gVirtual) return realEpochMs();
  // The tick starts at 1000, so tick 1250 means 250 ms after the starting epoch.
  return gVirtualEpochAtStart.load() + static_cast<int64_t>(gVirtualTick.load() - 1000);
}

}  // namespace vorn::clock

namespace vorn::detail {
void clockAdvanceTo(uint64_t tickMs) {
  uint64_t cur = gVirtualTick.load();
  // A failed exchange reloads cur, so the loop also ends when another thread has already moved the
  // tick to tickMs or beyond.
  while (cur < tickMs && !gVirtualTick.compare_exchange_weak(cur, tickMs)) {
  }
}
}  // namespace vorn::detail

namespace win {

// Keeps the low 32 bits, so the count wraps to 0 after about 49.7 days.
DWORD GetTickCount() { return static_cast<DWORD>(vorn::clock::nowMs()); }
uint64_t GetTickCount64() { return vorn::clock::nowMs(); }

void Sleep(DWORD ms) {
  if (vorn::clock::isVirtual()) {
    // A virtual sleep moves the clock itself and returns without waiting; the yield lets other
    // threads run.
    vorn::clock::advance(ms);
    std::this_thread::yield();
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::time_t time(std::time_t* out) {
  int64_t ms = vorn::clock::epochMs();
  // Rounds down before 1970 too: -1 ms gives (-1 - 999) / 1000 = -1, where plain division would
  // give 0.
  std::time_t t = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  if (out) *out = t;
  return t;
}

std::tm* localtime(const std::time_t* t) {
  // One buffer per thread: the next call on the same thread overwrites the result.
  static thread_local std::tm buf;
  if (!t || !localtime_r(t, &buf)) return nullptr;
  return &buf;
}

void GetLocalTime(SYSTEMTIME* st) {
  if (!st) return;
  int64_t ms = vorn::clock::epochMs();
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  fill(st, tm, static_cast<int>(ms % 1000));
}

void GetSystemTime(SYSTEMTIME* st) {
  if (!st) return;
  int64_t ms = vorn::clock::epochMs();
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  fill(st, tm, static_cast<int>(ms % 1000));
}

}  // namespace win
