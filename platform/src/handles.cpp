#include "win/handles.h"

#include <mutex>
#include <deque>
#include <vector>

namespace vorn {
namespace {

// A handle is (generation << 20) | (slot + 1); generations make a stale handle miss.
constexpr uint32_t kSlotBits = 20;
constexpr uint32_t kSlotMask = (1u << kSlotBits) - 1;
constexpr uint32_t kMaxSlots = kSlotMask;  // slot + 1 must fit the mask

struct Entry {
  void* obj = nullptr;
  HandleKind kind = HandleKind::Generic;
  uint32_t generation = 1;
  bool live = false;
};

struct Table {
  std::mutex lock;
  std::vector<Entry> entries;
  std::deque<uint32_t> freeSlots;
  uint32_t live = 0;
};

Table& table() {
  static Table* t = new Table;  // never destroyed: handles may be released during exit
  return *t;
}

}  // namespace

uint32_t handleRegister(void* obj, HandleKind kind) {
  if (!obj) return 0;
  Table& t = table();
  std::lock_guard g(t.lock);
  uint32_t slot;
  if (!t.freeSlots.empty()) {
    slot = t.freeSlots.front();
    t.freeSlots.pop_front();
  } else {
    if (t.entries.size() >= kMaxSlots) return 0;
    slot = static_cast<uint32_t>(t.entries.size());
    t.entries.emplace_back();
  }
  Entry& e = t.entries[slot];
  e.obj = obj;
  e.kind = kind;
  e.live = true;
  ++t.live;
  return ((e.generation & 0xFFFu) << kSlotBits) | (slot + 1);
}

static Entry* find(Table& t, uint32_t h) {
  uint32_t slot = (h & kSlotMask);
  if (slot == 0 || slot > t.entries.size()) return nullptr;
  Entry& e = t.entries[slot - 1];
  if (!e.live || ((e.generation & 0xFFFu) != (h >> kSlotBits))) return nullptr;
  return &e;
}

void* handleLookup(uint32_t h, HandleKind kind) {
  Table& t = table();
  std::lock_guard g(t.lock);
  Entry* e = find(t, h);
  if (!e) return nullptr;
  if (kind != HandleKind::Any && e->kind != kind) return nullptr;
  return e->obj;
}

bool handleRelease(uint32_t h) {
  Table& t = table();
  std::lock_guard g(t.lock);
  Entry* e = find(t, h);
  if (!e) return false;
  e->live = false;
  e->obj = nullptr;
  e->generation = (e->generation % 0xFFFu) + 1;
  --t.live;
  // Released slots queue at the back so that a stale handle stays stale for long.
  t.freeSlots.push_back(static_cast<uint32_t>(e - t.entries.data()));
  return true;
}

uint32_t handleCount() {
  Table& t = table();
  std::lock_guard g(t.lock);
  return t.live;
}

}  // namespace vorn
