// A small world for the construction tests: a station, a root frame, frames placed in it, and
// features, values and datums made from plain shapes. Everything made is destroyed afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Qfeat32.h"
#include "placement.h"
#include "station_records.h"

namespace ctest {

constexpr double kNone = DBL_MAX;

// ---- the world ------------------------------------------------------------------------------

class World : public ::testing::Test {
 public:
  void SetUp() override {
    setDataStructureVersion(2);
    home_ = station("HOME", 1);
    root_ = frame(nullptr, identityPlace());
    // A valid datum that names no frame in any set (inputs and results share set 1).
    XTAG dt;
    datumTag(1, "DATUM", 1, &dt);
    EXPECT_EQ(datumAlloc(&dt, &datum_), 0);
    datum_->entityType = QFEAT_FRAME;
    std::memset(datum_->entityName, ' ', 26);
    std::memcpy(datum_->entityName, "DATUM", 5);
  }
  void TearDown() override {
    setDataStructureVersion(2);
    for (auto it = gents_.rbegin(); it != gents_.rend(); ++it) gentDestroy(*it);
    for (valu* v : valus_) valuDestroy(v);
    datumFree(datum_);
    for (lumpStru* l : lumps_) lumpDestroy(l);
  }

  lumpStru* station(const char* name, uint8_t set) {
    lumpStru* l = qfeat_test::station(name, set);
    lumpSetInitScale(1.0, l);
    lumps_.push_back(l);
    return l;
  }

  std::string nextName() { return "E" + std::to_string(++serial_); }

  // A feature of the type with the bytes at the start of its data, ready (state 4).
  gentStru* feature(uint8_t type, gentStru* parent, const void* bytes, size_t size,
                    uint8_t set = 1, lumpStru* st = nullptr, std::string name = {}) {
    XTAG t;
    if (name.empty()) name = nextName();
    gentTag(1, type, set, name.c_str(), 1, &t);
    gentStru* g = nullptr;
    EXPECT_EQ(gentCreate(&t, 0, parent, st ? st : home_, 1, &g), 0);
    if (!g) return nullptr;
    if (bytes) std::memcpy(qfeatBlock(g->data), bytes, size);
    g->state = 4;
    gents_.push_back(g);
    return g;
  }
  gentStru* frame(gentStru* parent, const Place& p, uint8_t set = 1, lumpStru* st = nullptr,
                  const std::string& name = {}) {
    xfrm s = storedFrame(p);
    return feature(QFEAT_FRAME, parent, &s, sizeof s, set, st, name);
  }
  template <class Shape>
  gentStru* shape(uint8_t type, const Shape& s, gentStru* parent = nullptr) {
    return feature(type, parent ? parent : root_, &s, sizeof s);
  }
  gentStru* pointF(point p, gentStru* parent = nullptr) { return shape(QFEAT_POINT, p, parent); }
  gentStru* vectorF(vector v, gentStru* parent = nullptr) {
    return shape(QFEAT_VECTOR, v, parent);
  }
  // A result feature as the caller creates it (state 0).
  gentStru* result(uint8_t type, gentStru* parent = nullptr, uint8_t set = 1) {
    gentStru* g = feature(type, parent ? parent : root_, nullptr, 0, set);
    if (g) g->state = 0;
    return g;
  }
  valu* value(uint8_t type, double v) {
    XTAG t;
    const std::string name = nextName();
    valuTag(1, type, 1, name.c_str(), 1, &t);
    valu* out = nullptr;
    EXPECT_EQ(valuCreate(&t, 0, home_, &out), 0);
    if (!out) return nullptr;
    out->value = v;
    out->state = 4;
    valus_.push_back(out);
    return out;
  }

  static const uint8_t* bytesOf(const gentStru* g) {
    return static_cast<const uint8_t*>(qfeatBlock(g->data));
  }
  template <class Shape>
  static Shape shapeOf(const gentStru* g) {
    Shape s;
    std::memcpy(&s, bytesOf(g), sizeof s);
    return s;
  }

  lumpStru* home_ = nullptr;
  gentStru* root_ = nullptr;
  datum* datum_ = nullptr;
  int serial_ = 0;
  std::vector<gentStru*> gents_;
  std::vector<valu*> valus_;
  std::vector<lumpStru*> lumps_;
};

}  // namespace ctest
