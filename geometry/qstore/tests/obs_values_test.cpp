// Tolerance values, trajectories and relocation observations on the scene.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

#include "obs_scene.h"

namespace {

using namespace obstest;

// These tests evaluate observation groups against data whose outcome can be worked out by hand:
// deviations from a reference shape, a curve built from several groups, and mean readings per
// group. A profile takes used observations of one feature, measures each against the reference's
// stored shape in the evaluation station's frame, and writes one number and a state into value_.
// Points given in that frame therefore show their deviation directly in their coordinates. Where
// order in time matters, the virtual clock is advanced between creating one group and the next.
class Values : public Scene {
 protected:
  void SetUp() override {
    // The base scene comes first, because the value below is created in its lump.
    Scene::SetUp();
    XTAG vt;
    valuTag(1, 9, 1, "FORM", 1, &vt);
    ASSERT_EQ(valuCreate(&vt, 0, lump_, &value_), 0);
    value_->state = 4;
    value_->condition = {QFEAT_COND_CURRENT, DBL_MAX};
    XTAG dt;
    datumTag(1, "D", 1, &dt);
    ASSERT_EQ(datumCreate(&dt, QFEAT_FRAME, "WORLD                     ", &datum_), 0);
  }
  // A reference feature with its stored shape.
  template <class T>
  gentStru* reference(uint8_t type, const char* name, const T& shape) {
    gentStru* r = entity(type, name, world_);
    std::memcpy(qfeatBlock(r->data), &shape, sizeof shape);
    return r;
  }
  // A feature measured at points given in the station's frame.
  gentStru* measuredLocal(const char* name, const std::vector<point>& local,
                          std::vector<uint8_t> used = {}) {
    // Made as a plane whatever it is compared with: the reference's type decides how a deviation
    // is measured, so the same helper serves the sphere and the cylinder.
    gentStru* f = entity(QFEAT_PLANE, name, world_);
    std::vector<point> recs;
    // The points are already in the station's frame, so they become range and angles without the
    // station's placement.
    for (point p : local) recs.push_back(spherical(p));
    EXPECT_EQ(ogrInsert(group(130, recs, used, f)), 0);
    return f;
  }
  valu* value_ = nullptr;
  datum* datum_ = nullptr;
};

TEST_F(Values, ProfileOfAPlaneAndASphere) {
  gentStru* ref = reference(QFEAT_PLANE, "REF", plane{{0, 0, 0}, {0, 0, 1}});
  // Against the plane z = 0 the deviations are the z values: -0.02, 0.01 and 0.03.
  gentStru* f = measuredLocal("F", {{1, 2, -0.02}, {2, 1, 0.01}, {-1, 3, 0.03}});
  struct Case {
    uint8_t kind;
    double want;
  } cases[] = {{6, 0.06}, {'a', 0.03}, {'*', -0.03}};
  // Kind 6 gives twice the largest size, 2 * 0.03 = 0.06, and not the range of 0.05; 'a' gives
  // that deviation with its sign and '*' its negative.
  for (const Case& c : cases) {
    // Cleared each time round, so the state 4 below belongs to this call.
    value_->state = 0;
    ASSERT_EQ(profileValu(c.kind, f, ref, datum_, nullptr, value_), 0);
    EXPECT_NEAR(+value_->value, c.want, 1e-12) << int(c.kind);
    EXPECT_EQ(value_->state, 4);
  }
  // Equal extremes: the smallest deviation for 'a', its negation for '*'.
  gentStru* even = measuredLocal("EVEN", {{1, 2, -0.02}, {2, 1, 0.02}});
  ASSERT_EQ(profileValu('a', even, ref, datum_, nullptr, value_), 0);
  EXPECT_NEAR(+value_->value, -0.02, 1e-12);
  ASSERT_EQ(profileValu('*', even, ref, datum_, nullptr, value_), 0);
  EXPECT_NEAR(+value_->value, 0.02, 1e-12);
  // A sphere of radius 0.1: points at 0.1005 and 0.0990 from its centre give a zone of 0.002.
  gentStru* ball = reference(QFEAT_SPHERE, "BALL", sphere{{1, 1, 1}, 0.1});
  gentStru* s = measuredLocal("S", {{1.1005, 1, 1}, {1, 1, 0.901}});
  ASSERT_EQ(profileValu(6, s, ball, datum_, nullptr, value_), 0);
  EXPECT_NEAR(+value_->value, 0.002, 1e-12);
  // A cylinder: distance from the axis less the radius.
  gentStru* cyl = reference(QFEAT_TUBE, "CYL", tube{{0, 0, 0}, {0, 0, 1}, 0.5});
  gentStru* c = measuredLocal("C", {{0.5, 0, 3}, {0, -0.52, -1}});
  // The first point lies on the surface and the second 0.52 from the axis, 0.02 outside; their
  // heights 3 and -1 do not matter.
  ASSERT_EQ(profileValu('a', c, cyl, datum_, nullptr, value_), 0);
  EXPECT_NEAR(+value_->value, 0.02, 1e-12);
}

TEST_F(Values, AProbeOffsetMovesEveryDeviationByItsRadius) {
  // The measured sphere (world data) and the reference (the same sphere in the evaluation
  // station's frame, where the reference's data is read as it stands).
  const point c{4, 3, 1};
  const double r = 0.2;
  gentStru* measuredSphere = entity(QFEAT_SPHERE, "MS", world_);
  const sphere ms{c, r};
  std::memcpy(qfeatBlock(measuredSphere->data), &ms, sizeof ms);
  gentStru* ref = reference(QFEAT_SPHERE, "RS", sphere{toLocal(pose_, c), r});
  // Deviations of 0.0005, -0.001 and 0 from the radius, so the second decides all three kinds of
  // result.
  const std::vector<point> pts{{c.x + r + 0.0005, c.y, c.z}, {c.x, c.y - (r - 0.001), c.z},
                               {c.x, c.y, c.z + r}};
  ASSERT_EQ(ogrInsert(group(130, tracker(pts), {}, measuredSphere)), 0);
  ASSERT_EQ(profileValu('a', measuredSphere, ref, datum_, nullptr, value_), 0);
  EXPECT_NEAR(+value_->value, -0.001, 1e-12);
  ASSERT_EQ(profileValu(6, measuredSphere, ref, datum_, nullptr, value_), 0);
  EXPECT_NEAR(+value_->value, 0.002, 1e-12);
  // A probe of radius 0.002: every point comes 0.002 closer to the centre.
  XTAG ot;
  offsetTag(1, QFEAT_SPHERE, "PROBE", 1, &ot);
  offsetStru* probe = nullptr;
  ASSERT_EQ(offsetCreate(&ot, &probe), 0);
  ASSERT_EQ(offsetSimple(QFEAT_OFFSET_RADIAL, value_, probe), 0);
  // The table row for spheres holds its number of entries in byte 1 and their kinds from byte 2
  // on; entry i describes element i of the offset.
  const uint8_t* row = qfeat_offset_table[offsetTblIndex(QFEAT_SPHERE)];
  for (int i = 0; i < row[1]; ++i)
    if (row[2 + i] == QFEAT_OFFSET_RADIAL) {
      // Elements lie 115 bytes apart, so the address is worked out in bytes and not by indexing a
      // typed array.
      auto* e = reinterpret_cast<offsetElement*>(static_cast<uint8_t*>(qfeatBlock(probe->elements)) + 115 * i);
      e->value = 0;
      e->amount = 0.002;
    }
  ASSERT_EQ(profileValu('a', measuredSphere, ref, datum_, probe, value_), 0);
  // The three deviations become -0.0015, -0.003 and -0.002; the largest in size is still the
  // second, and kind 6 doubles it to 0.006.
  EXPECT_NEAR(+value_->value, -0.003, 1e-12);
  ASSERT_EQ(profileValu('*', measuredSphere, ref, datum_, probe, value_), 0);
  EXPECT_NEAR(+value_->value, 0.003, 1e-12);
  ASSERT_EQ(profileValu(6, measuredSphere, ref, datum_, probe, value_), 0);
  EXPECT_NEAR(+value_->value, 0.006, 1e-12);
}

TEST_F(Values, ProfileRefusals) {
  gentStru* ref = reference(QFEAT_PLANE, "REF", plane{{0, 0, 0}, {0, 0, 1}});
  // Both records are marked unused, so a valid kind finds nothing to evaluate.
  gentStru* f = measuredLocal("F", {{1, 2, -0.02}, {2, 1, 0.01}}, {0, 0});
  // A marker that shows whether a refused call wrote the value.
  value_->value = 7;
  // An unknown kind is refused before the state is touched, whereas the lack of observations is
  // found after it.
  EXPECT_EQ(profileValu(5, f, ref, datum_, nullptr, value_), 21);
  EXPECT_EQ(value_->state, 4);
  EXPECT_EQ(profileValu(6, f, ref, datum_, nullptr, value_), QSTORE_NO_OBSERVATIONS);
  EXPECT_EQ(value_->state, 3);
  EXPECT_EQ(+value_->value, 7);
  // A reference without a deviation rule.
  gentStru* g = measuredLocal("G", {{1, 2, -0.02}});
  gentStru* ln = reference(QFEAT_LINE, "LN", line{{0, 0, 0}, {0, 0, 1}});
  // Raised again, since the refusal above left it at 3 and a further drop could not be seen.
  value_->state = 4;
  EXPECT_EQ(profileValu(6, g, ln, datum_, nullptr, value_), QFEAT_WRONG_TYPE);
  EXPECT_EQ(value_->state, 3);
  EXPECT_EQ(parallelismValu(nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(perpityValu(nullptr, nullptr, nullptr), 0);
}

TEST_F(Values, TrajectoryListsGroupsInCreationOrder) {
  gentStru* tr = makeGent(featTag(QFEAT_CURVE, "TRAJ"), 1, world_, lump_);
  const std::vector<point> first{{1, 2, 3}, {2, 2, 3}}, second{{3, 2, 1}, {4, 1, 0}, {5, 0, -1}};
  ogrStru* a = group(130, tracker(first), {}, tr);
  // Separates the creation times, so that the second group is clearly the later one.
  vorn::clock::advance(5000);
  ogrStru* b = group(130, tracker(second), {1, 0, 1}, tr);
  // Inserted in reverse, so a result in insertion order would fail.
  ASSERT_EQ(ogrInsert(b), 0);
  ASSERT_EQ(ogrInsert(a), 0);
  ASSERT_EQ(traj_Obs(world_, tr), 0);
  // Two points from the first group and two of three from the second, whose middle record is
  // unused; the curve grows from its single place to hold them.
  ASSERT_EQ(+tr->count, 4u);
  const point want[] = {first[0], first[1], second[0], second[2]};
  for (int i = 0; i < 4; ++i) expectNear(at<point>(tr->data)[i], want[i], "trajectory");
  EXPECT_EQ(tr->state, 4);
  EXPECT_EQ(+tr->parent, qfeatHandleOf(world_));
  gentStru* empty = makeGent(featTag(QFEAT_CURVE, "EMPTY"), 1, world_, lump_);
  EXPECT_EQ(traj_Obs(world_, empty), QSTORE_NOT_FOUND);
  EXPECT_EQ(empty->state, 3);
}

TEST_F(Values, RelocationObservationsPerGroup) {
  // A nonzero start, so the count of 0 must have been written by the call.
  uint32_t n = 9;
  char* names = nullptr;
  double* times = nullptr;
  point* obs = nullptr;
  ASSERT_EQ(lumpRelocationObs(lump_, &n, &names, &times, &obs), 0);  // no names
  EXPECT_EQ(n, 0u);
  for (const char* name : {"R1", "R2"}) {
    // A list entry is a name padded with blanks to 26 characters, followed by one more byte.
    uint8_t entry[27];
    std::memset(entry, ' ', 26);
    std::memcpy(entry, name, 2);
    entry[26] = 1;
    ASSERT_EQ(objListAppend(entry, &lump_->targets), 0);
  }
  gentStru* r1 = entity(QFEAT_POINT, "R1", world_);
  gentStru* r2 = entity(QFEAT_POINT, "R2", world_);
  // Given directly as range, azimuth and zenith, because the result is a mean of the readings and
  // not of points in space.
  ogrStru* a = group(130, {{1, 0.1, 0.2}, {3, 0.3, 0.4}}, {}, r1);
  vorn::clock::advance(7000);
  ogrStru* b = group(130, {{5, 0.5, 0.6}, {9, 9, 9}}, {1, 0}, r1);
  ogrStru* c = group(130, {{2, 2, 2}}, {0}, r2);  // nothing used: no entry
  for (ogrStru* g : {a, b, c}) ASSERT_EQ(ogrInsert(g), 0);
  ASSERT_EQ(lumpRelocationObs(lump_, &n, &names, &times, &obs), 0);
  // Entries are per group and not per name: R1 has two and R2 none.
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(std::string(names, 26), std::string("R1") + std::string(24, ' '));
  EXPECT_EQ(std::string(names + 26, 26), std::string("R1") + std::string(24, ' '));
  // The time is that of the last used observation: offset 1 in the first group, not the mean 0.5,
  // and offset 0 in the second, whose later record is unused.
  EXPECT_EQ(times[0], +a->created + 1);
  EXPECT_EQ(times[1], +b->created + 0);
  expectNear(obs[0], {2, 0.2, 0.3}, "mean a");
  expectNear(obs[1], {5, 0.5, 0.6}, "mean b");
  // The three arrays belong to the caller, who releases each with free.
  free(names);
  free(times);
  free(obs);
}

}  // namespace
