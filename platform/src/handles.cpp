// The handle table: one process-wide map from 32-bit handles to registered objects and kinds.
#include "win/handles.h"

#include <mutex>
#include <unordered_map>

#include "vorn/assert.h"

namespace vorn {
namespace {

// Handles are the values of one counter that runs through [kFirst, 2^32) and then starts again
// at kFirst, passing over values that are still live. A released handle therefore comes back
// only after every other value of the range has been handed out (about 4.29e9 registrations),
// whatever the order of releases; no slot of a table is reused early. Values below kFirst are
// never handles.
constexpr uint32_t kFirst = 0x100000;
constexpr uint32_t kMaxLive = 0xFFFFF;  // live handles at which the table counts as full

struct Entry {
  void* obj;
  HandleKind kind;
};

struct Table {
  std::mutex lock;
  std::unordered_map<uint32_t, Entry> live;  // under lock
  uint32_t next = kFirst;                    // the next value to try, under lock
};

Table& table() {
  static Table* t = new Table;  // never destroyed: handles may be released during exit
  return *t;
}

// The counter's next value that is not live (called under the lock, with room in the table).
uint32_t takeValue(Table& t) {
  for (;;) {
    uint32_t v = t.next;
    t.next = v == UINT32_MAX ? kFirst : v + 1;
    if (!t.live.count(v)) return v;
  }
}

}  // namespace

uint32_t handleRegister(void* obj, HandleKind kind) {
  if (!obj) return 0;
  Table& t = table();
  std::lock_guard g(t.lock);
  if (t.live.size() >= kMaxLive) return 0;
  uint32_t h = takeValue(t);
  VORN_ASSERT(h >= kFirst);
  t.live.emplace(h, Entry{obj, kind});
  return h;
}

void* handleLookup(uint32_t h, HandleKind kind) {
  if (h < kFirst) return nullptr;
  Table& t = table();
  std::lock_guard g(t.lock);
  auto it = t.live.find(h);
  if (it == t.live.end()) return nullptr;
  if (kind != HandleKind::Any && it->second.kind != kind) return nullptr;
  return it->second.obj;
}

bool handleRelease(uint32_t h) {
  if (h < kFirst) return false;
  Table& t = table();
  std::lock_guard g(t.lock);
  return t.live.erase(h) > 0;
}

uint32_t handleCount() {
  Table& t = table();
  std::lock_guard g(t.lock);
  return static_cast<uint32_t>(t.live.size());
}

}  // namespace vorn
