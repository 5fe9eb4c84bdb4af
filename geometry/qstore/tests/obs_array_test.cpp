// Observation arrays on a scene of known poses: a world frame, a station placed in it with a
// station record that moves, a point feature, and tracker, angle and level groups made from
// true points with plain trigonometry. The gathered points must come back as the truth.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "obs_scene.h"

using namespace qstest;

namespace {

using namespace obstest;
class ObsArrays : public Scene {};

TEST_F(ObsArrays, TrackerGroupsGiveTheTruthInCreationOrder) {
  const std::vector<point> a{{5, 1, 2}, {3, -2, 0.25}, {1, 1, 1}};
  const std::vector<point> b{{-4, 6, 3}, {7, 7, -1}};
  ogrStru* ga = group(130, tracker(a), {1, 0, 1});
  vorn::clock::advance(3000);
  ogrStru* gb = group(130, tracker(b));
  ASSERT_EQ(ogrInsert(gb), 0);  // stored in the reverse order
  ASSERT_EQ(ogrInsert(ga), 0);
  const std::vector<point> want{a[0], a[2], b[0], b[1]};
  uint32_t n = 0;
  point* pts = nullptr;
  ASSERT_EQ(obsArray(feature_, world_, &n, &pts), 0);
  ASSERT_EQ(n, want.size());
  for (uint32_t i = 0; i < n; ++i) expectNear(pts[i], want[i], "world");
  free(pts);
  // In the station's own frame.
  ASSERT_EQ(obsArray(feature_, station_, &n, &pts), 0);
  ASSERT_EQ(n, want.size());
  for (uint32_t i = 0; i < n; ++i) expectNear(pts[i], toLocal(pose_, want[i]), "station");
  free(pts);
  // Carried on into the station frame under the current condition: the same points.
  ASSERT_EQ(obsArray(feature_, world_, &n, &pts), 0);
  datum* d = nullptr;
  XTAG dt;
  datumTag(1, "D", 1, &dt);
  ASSERT_EQ(datumCreate(&dt, QFEAT_FRAME, "WORLD                     ", &d), 0);
  ASSERT_EQ(obsArrayFrameCondCoord(world_, feature_, station_, d, {QFEAT_COND_CURRENT, DBL_MAX},
                                   n, pts), 0);
  for (uint32_t i = 0; i < n; ++i) expectNear(pts[i], toLocal(pose_, want[i]), "carried");
  EXPECT_EQ(obsArrayFrameCondCoord(world_, feature_, station_, d, {QFEAT_COND_CURRENT, DBL_MAX},
                                   0, nullptr), 0);
  // Through the datum into a frame of the other coordinate set.
  const Place q = place(-1.1, 0.4, {0.5, 0.25, -2.0});
  gentStru* f52 = makeGent(featTag(QFEAT_FRAME, "F52", 1, 52), 1, world52_, lump_);
  f52->state = 4;
  const xfrm qs = stored(q);
  std::memcpy(qfeatBlock(f52->data), &qs, sizeof qs);
  free(pts);
  ASSERT_EQ(obsArrayCoord(world_, feature_, f52, d, {QFEAT_COND_CURRENT, DBL_MAX}, &n, &pts), 0);
  ASSERT_EQ(n, want.size());
  for (uint32_t i = 0; i < n; ++i) expectNear(pts[i], toLocal(q, want[i]), "other set");
  EXPECT_EQ(getDataStructureVersion(), 2u);  // switched to 0 only for the call
  free(pts);
  // The mean of one group, in the station's frame.
  point mean;
  point_Ogr(ga, &mean);
  const point l0 = toLocal(pose_, a[0]), l2 = toLocal(pose_, a[2]);
  expectNear(mean, {(l0.x + l2.x) / 2, (l0.y + l2.y) / 2, (l0.z + l2.z) / 2}, "mean");
}

TEST_F(ObsArrays, NoGroupsNoUsedObservationsAndNoMean) {
  uint32_t n = 5;
  point* pts = reinterpret_cast<point*>(8);
  EXPECT_EQ(obsArray(feature_, world_, &n, &pts), QSTORE_NOT_FOUND);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(pts, nullptr);
  ogrStru* g = group(130, tracker({{1, 2, 3}, {2, 3, 4}}), {0, 0});
  ASSERT_EQ(ogrInsert(g), 0);
  EXPECT_EQ(obsArray(feature_, world_, &n, &pts), QSTORE_NO_OBSERVATIONS);
  point mean{9, 9, 9};
  point_Ogr(g, &mean);  // no used observation: no division by zero
  EXPECT_EQ(mean.x, 0.0);
  EXPECT_EQ(mean.y, 0.0);
  EXPECT_EQ(mean.z, 0.0);
  EXPECT_FALSE(std::isnan(mean.x));
  world_->state = 3;
  EXPECT_EQ(obsArrayToStation(&g, 1, feature_, world_, &n, &pts), QFEAT_INCOMPLETE);
  world_->state = 4;
  EXPECT_EQ(obsArrayToStation(nullptr, 0, feature_, world_, &n, &pts), 0);
  EXPECT_EQ(obsArray(feature_, nullptr, &n, &pts), QFEAT_BAD_ENTITY);
}

TEST_F(ObsArrays, MovesAndUnrecordedMovesOfTheStation) {
  // Observed before a move at t0 + 100 s; the move (with a scale) carries them to the current
  // position.
  const double t0 = std::floor(lumpEventTime());
  const std::vector<point> truth{{5, 1, 2}, {3, -2, 0.25}};
  ogrStru* g = group(130, tracker(truth));
  ASSERT_EQ(ogrInsert(g), 0);
  ASSERT_EQ(lumpMoved(t0 + 100, lump_), 0);
  ASSERT_EQ(lumpAppendMove(lump_), 0);
  auto* m = at<lumpMove>(at<uint32_t>(lump_->moves)[0]);
  const double p[6] = {0.5, -1.0, 0.25, 0.1, -0.2, 0.3};
  xfrmFromParameters(p, &m->x);
  m->scale = 1.001;
  uint32_t n = 0;
  point* pts = nullptr;
  ASSERT_EQ(obsArray(feature_, world_, &n, &pts), 0);
  ASSERT_EQ(n, 2u);
  for (uint32_t i = 0; i < n; ++i) {
    point want{truth[i].x * m->scale, truth[i].y * m->scale, truth[i].z * m->scale};
    pointResolve(1, &m->x, &want);
    expectNear(pts[i], want, "moved");
  }
  free(pts);
  // Observations after a move event that has no position of its own are skipped: all of them
  // here, which is 0 and an empty array.
  event* e = nullptr;
  ASSERT_EQ(lumpEventCreate(QFEAT_EVENT_MOVE, 1, t0 + 200, DBL_MAX, &e), 0);
  ASSERT_EQ(lumpEventPush(e, lump_), 0);
  vorn::clock::advance(300000);
  ogrStru* late = group(130, tracker(truth));
  ASSERT_EQ(ogrInsert(late), 0);
  ogrStru* only[] = {late};
  ASSERT_EQ(obsArrayToStation(only, 1, feature_, world_, &n, &pts), 0);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(pts, nullptr);
}

TEST_F(ObsArrays, AngleAndLevelGroups) {
  // A line of sight from the station through a world point D; the feature's point q lies off
  // it. The gathered point is the foot of q on the line.
  const point q{4.0, 3.0, 1.0}, d{6.0, 2.0, 2.5};
  const point origin{pose_.t[0], pose_.t[1], pose_.t[2]};
  point los = spherical(toLocal(pose_, d));
  los.x = 1.0;  // only the direction counts
  const point dir0{d.x - origin.x, d.y - origin.y, d.z - origin.z};
  const double len = std::sqrt(dir0.x * dir0.x + dir0.y * dir0.y + dir0.z * dir0.z);
  const point u{dir0.x / len, dir0.y / len, dir0.z / len};
  const double s = (q.x - origin.x) * u.x + (q.y - origin.y) * u.y + (q.z - origin.z) * u.z;
  const point foot{origin.x + s * u.x, origin.y + s * u.y, origin.z + s * u.z};
  ogrStru* g = group(129, {los});
  // A level reading: a vector in the station's frame, rotated into the world.
  const vector v{0.0, 0.6, 0.8};
  ogrStru* lv = group(121, {v});
  vorn::clock::advance(1000);
  ASSERT_EQ(ogrInsert(g), 0);
  ASSERT_EQ(ogrInsert(lv), 0);
  uint32_t n = 0;
  point* pts = nullptr;
  ASSERT_EQ(obsArray(feature_, world_, &n, &pts), 0);
  ASSERT_EQ(n, 2u);
  expectNear(pts[0], foot, "foot");
  expectNear(pts[1], rotToParent(pose_, v), "level");
  free(pts);
  // Time stamps: creation time + offset, with the observing station's tag.
  gentStru* chosen = nullptr;
  double* times = nullptr;
  XTAG* tags = nullptr;
  ASSERT_EQ(obsTimestampArray(feature_, &chosen, &n, &times, &tags), 0);
  EXPECT_EQ(chosen, station_);
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(times[0], +g->created);
  EXPECT_EQ(times[1], +lv->created);
  EXPECT_EQ(std::memcmp(&tags[1], &station_->tag, sizeof(XTAG)), 0);
  free(times);
  free(tags);
  // With another station given, none of the groups takes part.
  gentStru* other = entity(QFEAT_STATION, "STATION 7", world_);
  EXPECT_EQ(obsTimestampArray(feature_, &other, &n, &times, &tags), QSTORE_NO_OBSERVATIONS);
  EXPECT_EQ(times, nullptr);
}

}  // namespace
