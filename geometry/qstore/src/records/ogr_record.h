// Observation-group records (kind 125): the lengths of both layouts and the unpacker shared by
// ogrUnpack, ogrUnpackOld and the upgrade.
#pragma once

#include <cstdint>

#include "records/records.h"

namespace vorn::qstore {

// Where the variable part begins: 87 in the current layout, 83 in the older one.
constexpr uint32_t kOgrVarAt = 87;
constexpr uint32_t kOgrOldVarAt = 83;

// Observation-record bytes of the older layout: 80 level, 24 tracker, 0 angle and others.
uint32_t ogrOldObsSize(uint8_t device);
// Record length of the current layout: 87 + 34 + count × (1 + X + 8 + 24) + extra block.
uint64_t ogrRecordLength64(uint8_t device, uint64_t count, uint64_t extraLength);
// The length a record of len bytes would have in the older layout, by its own head (0 when it
// is too short for the older head).
uint64_t ogrOldRecordLength64(const uint8_t* rec, uint64_t len);
// Unpacks a record of len bytes (current or older layout). stationTag, when given, rewrites
// the station's tag read before the station is looked up. 0, 3, 6 or 205; on failure the group
// is released with ogrFree.
int ogrUnpackFrom(const uint8_t* rec, uint32_t len, ogrStru* g, bool old,
                  void (*stationTag)(XTAG*));

}  // namespace vorn::qstore
