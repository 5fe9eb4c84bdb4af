// A scene for the observation tests: a world frame, a station placed in it with a station
// record that can move, a point feature, and groups of the feature made from true points with
// plain trigonometry (range, azimuth, zenith from +Z in the station's frame).
#pragma once

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fixture.h"
#include "win/clock.h"

namespace obstest {

using namespace qstest;

constexpr double kTol = 1e-9;

struct Place {
  double r[3][3];  // rows: the frame's axes in the parent
  double t[3];
};
inline point toLocal(const Place& p, point y) {
  const double d[3] = {y.x - p.t[0], y.y - p.t[1], y.z - p.t[2]};
  double o[3];
  for (int i = 0; i < 3; ++i) o[i] = p.r[i][0] * d[0] + p.r[i][1] * d[1] + p.r[i][2] * d[2];
  return {o[0], o[1], o[2]};
}
inline vector rotToParent(const Place& p, vector x) {
  return {p.r[0][0] * x.x + p.r[1][0] * x.y + p.r[2][0] * x.z,
          p.r[0][1] * x.x + p.r[1][1] * x.y + p.r[2][1] * x.z,
          p.r[0][2] * x.x + p.r[1][2] * x.y + p.r[2][2] * x.z};
}
// Rotation about z by a, then about x by b; origin o.
inline Place place(double a, double b, point o) {
  const double rz[3][3] = {{std::cos(a), std::sin(a), 0}, {-std::sin(a), std::cos(a), 0}, {0, 0, 1}};
  const double rx[3][3] = {{1, 0, 0}, {0, std::cos(b), std::sin(b)}, {0, -std::sin(b), std::cos(b)}};
  Place p{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) p.r[i][j] += rx[i][k] * rz[k][j];
  p.t[0] = o.x;
  p.t[1] = o.y;
  p.t[2] = o.z;
  return p;
}
// The stored form of a frame: the inverse of its placement.
inline xfrm stored(const Place& p) {
  xfrm x;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) x.r.m[i][j] = p.r[j][i];
  x.t = toLocal(p, {0, 0, 0});
  return x;
}
// (range, azimuth, zenith from +Z) of a local point.
inline point spherical(point v) {
  const double r = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
  return {r, std::atan2(v.y, v.x), std::acos(v.z / r)};
}

inline void expectNear(point a, point b, const char* what) {
  EXPECT_NEAR(a.x, b.x, kTol) << what;
  EXPECT_NEAR(a.y, b.y, kTol) << what;
  EXPECT_NEAR(a.z, b.z, kTol) << what;
}

template <class T>
T* at(uint32_t slot) {
  return static_cast<T*>(qfeatBlock(slot));
}

class Scene : public Db {
 protected:
  void SetUp() override {
    Db::SetUp();
    XTAG lt;
    lumpTag(1, 1, "ST1", 1, &lt);
    ASSERT_EQ(lumpCreate(&lt, &lump_), 0);
    lumpSetInitScale(1.0, lump_);
    world_ = entity(QFEAT_FRAME, "WORLD", nullptr);
    xfrmInitialize(&identity_);
    std::memcpy(qfeatBlock(world_->data), &identity_, sizeof identity_);
    world52_ = makeGent(featTag(QFEAT_FRAME, "WORLD", 1, 52), 1, nullptr, lump_);
    world52_->state = 4;
    std::memcpy(qfeatBlock(world52_->data), &identity_, sizeof identity_);
    pose_ = place(0.7, -0.3, {2.0, -1.0, 0.5});
    station_ = entity(QFEAT_STATION, "STATION 1", world_);
    const xfrm s = stored(pose_);
    std::memcpy(qfeatBlock(station_->data), &s, sizeof s);
    feature_ = entity(QFEAT_POINT, "P", world_);
    const point q{4.0, 3.0, 1.0};
    std::memcpy(qfeatBlock(feature_->data), &q, sizeof q);
  }
  gentStru* entity(uint8_t type, const char* name, gentStru* parent) {
    gentStru* g = makeGent(featTag(type, name), 1, parent, lump_);
    g->state = 4;
    g->condition = {QFEAT_COND_CURRENT, DBL_MAX};
    return g;
  }
  // A group of the feature with the given records (created now, offsets 0, 1, 2, ...).
  ogrStru* group(uint8_t device, const std::vector<point>& recs, std::vector<uint8_t> used = {},
                 gentStru* of = nullptr) {
    ogrStru* g = nullptr;
    const XTAG ft = (of ? of : feature_)->tag;
    XTAG t;
    char name[27];
    std::memcpy(name, ft.name, 26);
    name[26] = 0;
    ogrTag(1, ft.type[1], 1, name, ft.number, &t);
    EXPECT_EQ(ogrCreate(&t, device, station_, static_cast<uint32_t>(recs.size()), &g), 0);
    for (size_t j = 0; j < recs.size(); ++j) {
      at<uint8_t>(g->used)[j] = used.empty() ? 1 : used[j];
      at<double>(g->times)[j] = static_cast<double>(j);
      if (device == 121)
        std::memcpy(at<uint8_t>(g->observations) + 80 * j + 56, &recs[j], 24);
      else
        at<point>(g->observations)[j] = recs[j];
    }
    groups_.push_back(g);
    return g;
  }
  // Tracker records of true world points seen from the station.
  std::vector<point> tracker(const std::vector<point>& truth) {
    std::vector<point> r;
    for (point p : truth) r.push_back(spherical(toLocal(pose_, p)));
    return r;
  }
  void TearDown() override {
    for (ogrStru* g : groups_) ogrFree(g);
    Db::TearDown();
  }
  lumpStru* lump_ = nullptr;
  gentStru* world_ = nullptr;
  gentStru* world52_ = nullptr;  // the world frame of the other coordinate set
  gentStru* station_ = nullptr;
  gentStru* feature_ = nullptr;
  xfrm identity_{};
  Place pose_{};
  std::vector<ogrStru*> groups_;
  vorn::clock::VirtualClock clock_;
};

}  // namespace obstest
