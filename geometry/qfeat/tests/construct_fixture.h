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

namespace ctest {

constexpr double kNone = DBL_MAX;

// ---- an independent placement algebra -----------------------------------------------------

struct Place {
  double r[3][3];  // rows: the frame's axes in the parent
  double t[3];     // origin in the parent
};

inline Place identityPlace() { return Place{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {0, 0, 0}}; }

inline vector rotToParent(const Place& p, vector x) {
  return {p.r[0][0] * x.x + p.r[1][0] * x.y + p.r[2][0] * x.z,
          p.r[0][1] * x.x + p.r[1][1] * x.y + p.r[2][1] * x.z,
          p.r[0][2] * x.x + p.r[1][2] * x.y + p.r[2][2] * x.z};
}
inline vector rotToLocal(const Place& p, vector y) {
  return {p.r[0][0] * y.x + p.r[0][1] * y.y + p.r[0][2] * y.z,
          p.r[1][0] * y.x + p.r[1][1] * y.y + p.r[1][2] * y.z,
          p.r[2][0] * y.x + p.r[2][1] * y.y + p.r[2][2] * y.z};
}
inline point toParent(const Place& p, point x) {
  vector v = rotToParent(p, x);
  return {v.x + p.t[0], v.y + p.t[1], v.z + p.t[2]};
}
inline point toLocal(const Place& p, point y) {
  return rotToLocal(p, {y.x - p.t[0], y.y - p.t[1], y.z - p.t[2]});
}
// Placement of a child frame in the grandparent: outer o inner.
inline Place compose(const Place& outer, const Place& inner) {
  Place c{};
  for (int i = 0; i < 3; ++i) {
    vector row = rotToParent(outer, {inner.r[i][0], inner.r[i][1], inner.r[i][2]});
    c.r[i][0] = row.x;
    c.r[i][1] = row.y;
    c.r[i][2] = row.z;
  }
  point o = toParent(outer, {inner.t[0], inner.t[1], inner.t[2]});
  c.t[0] = o.x;
  c.t[1] = o.y;
  c.t[2] = o.z;
  return c;
}

inline Place randomPlace(std::mt19937& rng) {
  std::uniform_real_distribution<double> ang(-3.0, 3.0), off(-5.0, 5.0);
  double a = ang(rng), b = ang(rng), c = ang(rng);
  double rx[3][3] = {{1, 0, 0}, {0, std::cos(a), -std::sin(a)}, {0, std::sin(a), std::cos(a)}};
  double ry[3][3] = {{std::cos(b), 0, std::sin(b)}, {0, 1, 0}, {-std::sin(b), 0, std::cos(b)}};
  double rz[3][3] = {{std::cos(c), -std::sin(c), 0}, {std::sin(c), std::cos(c), 0}, {0, 0, 1}};
  double tmp[3][3] = {};
  Place p{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) tmp[i][j] += ry[i][k] * rx[k][j];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) p.r[i][j] += rz[i][k] * tmp[k][j];
  for (double& v : p.t) v = off(rng);
  return p;
}

// The stored form of a frame: the inverse of its placement.
inline xfrm storedFrame(const Place& p) {
  xfrm x;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) x.r.m[i][j] = p.r[j][i];
  x.t = toLocal(p, {0, 0, 0});
  return x;
}

inline double dot3(vector a, vector b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline vector sub3(point a, point b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline double norm3(vector a) { return std::sqrt(dot3(a, a)); }

#define EXPECT_PT_NEAR(a, b, tol)       \
  do {                                  \
    point a_ = (a), b_ = (b);           \
    EXPECT_NEAR(a_.x, b_.x, tol) << #a; \
    EXPECT_NEAR(a_.y, b_.y, tol) << #a; \
    EXPECT_NEAR(a_.z, b_.z, tol) << #a; \
  } while (0)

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
    XTAG t;
    lumpTag(1, set, name, 1, &t);
    lumpStru* l = nullptr;
    EXPECT_EQ(lumpCreate(&t, &l), 0);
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
