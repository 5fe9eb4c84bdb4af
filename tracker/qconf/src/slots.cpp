// Model slots: the configuration records and their working copies.
#include <array>
#include <cstddef>
#include <new>
#include <vector>

#include "internal.h"

// Owns the storage behind the global slot pointers. Initialising builds records, parameter blocks
// and pointer tables in a local Slots and then publishes them; the reference tables point into the
// records, the active ones at separate blocks. Slots are valid only between initialising and
// uninitialising, which sets the globals back to null.
static_assert(sizeof(trackerStru) == 658);
static_assert(offsetof(trackerStru, model) == 0);
static_assert(offsetof(trackerStru, configfile) == 4);
// The fields follow each other without padding: 4 + 86 = 90, 67 doubles reach 626 and 4 more reach
// 658.
static_assert(offsetof(trackerStru, aim) == 90);
static_assert(offsetof(trackerStru, level) == 626);

extern "C" {
trackerStru* tracker = nullptr;
double** aimPrmReference = nullptr;
double** levelPrmReference = nullptr;
double** aimPrmActive = nullptr;
double** levelPrmActive = nullptr;
}

namespace {

struct Slots {
  std::vector<trackerStru> records;
  std::vector<double*> aimRef, levelRef, aimAct, levelAct;
  std::vector<std::array<double, TKR_NAIM>> aimBlocks;
  std::vector<std::array<double, TKR_NLEVEL>> levelBlocks;
};

Slots gSlots;
int gCount = 0;

}  // namespace

namespace qconf {

bool validSlot(int slot) { return tracker != nullptr && slot >= 0 && slot < gCount; }

}  // namespace qconf

extern "C" int tkr_initialize_library(int n) {
  // Tested before n, so a repeated call returns 0 whatever count it asks for.
  if (tracker) return 0;  // already initialised: keep the slots
  if (n < 1) return -1;
  Slots s;
  try {
    s.records.assign(n, trackerStru{});
    s.aimBlocks.assign(n, {});
    s.levelBlocks.assign(n, {});
    s.aimRef.resize(n);
    s.levelRef.resize(n);
    s.aimAct.resize(n);
    s.levelAct.resize(n);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  for (int i = 0; i < n; ++i) {
    char* rec = reinterpret_cast<char*>(&s.records[i]);
    s.aimRef[i] = reinterpret_cast<double*>(rec + offsetof(trackerStru, aim));
    s.levelRef[i] = reinterpret_cast<double*>(rec + offsetof(trackerStru, level));
    s.aimAct[i] = s.aimBlocks[i].data();
    s.levelAct[i] = s.levelBlocks[i].data();
  }
  // Moving a vector hands over its heap buffer, so the addresses collected from s above stay
  // valid; a copy would leave them pointing into freed memory.
  gSlots = std::move(s);
  gCount = n;
  tracker = gSlots.records.data();
  aimPrmReference = gSlots.aimRef.data();
  levelPrmReference = gSlots.levelRef.data();
  aimPrmActive = gSlots.aimAct.data();
  levelPrmActive = gSlots.levelAct.data();
  return 0;
}

extern "C" void tkr_uninitialize_library(void) {
  tracker = nullptr;
  aimPrmReference = levelPrmReference = aimPrmActive = levelPrmActive = nullptr;
  gCount = 0;
  gSlots = Slots{};
}
