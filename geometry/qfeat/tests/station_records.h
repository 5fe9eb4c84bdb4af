// Station records for the qfeat tests: a new station, and the entries of its position, move
// and event lists.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "Qfeat32.h"

namespace qfeat_test {

inline lumpStru* station(const char* name, uint8_t set = 1) {
  XTAG t;
  lumpTag(1, set, name, 1, &t);
  lumpStru* l = nullptr;
  EXPECT_EQ(lumpCreate(&t, &l), 0);
  return l;
}

// Entry i (from 0) of a list of block handles.
template <class T>
T* entry(uint32_t list, uint32_t i) {
  auto* slots = static_cast<uint32_t*>(qfeatBlock(list));
  return static_cast<T*>(qfeatBlock(slots[i]));
}
// Position and move i, counted from 1.
inline lumpPosition* pos(const lumpStru* l, uint32_t i) { return entry<lumpPosition>(l->positions, i - 1); }
inline lumpMove* move(const lumpStru* l, uint32_t i) { return entry<lumpMove>(l->moves, i - 1); }

}  // namespace qfeat_test
