// Point constructions against closed forms, feet on quadrics and profiled paraboloids against a
// dense search over the meridian written here, and the partial results of the curve- and
// surface-piece searches.
#include <functional>
#include <memory>

#include "construct_fixture.h"

namespace {

using namespace ctest;

// Checks for the point constructions. Most tests go through run, which makes a new result block,
// so what a test reads afterwards can only come from that one call.
class PointC : public World {
 public:
  // Returns the stored point even when rc is an error, because some failing searches still write
  // the point they found. State 4 goes with success and 3 with a failure during solving. Calls
  // refused at entry keep state 0, so they must be checked without this helper.
  point run(const std::function<uint32_t(gentStru*)>& call, uint32_t rc = 0,
            gentStru** out = nullptr) {
    gentStru* r = result(QFEAT_POINT);
    EXPECT_EQ(call(r), rc);
    EXPECT_EQ(getDataStructureVersion(), 2u);
    EXPECT_EQ(r->state, rc == 0 ? 4 : 3);
    if (out) *out = r;
    return shapeOf<point>(r);
  }
};

// The vector must not have zero length, since the division has no guard.
vector unit(vector v) {
  const double n = norm3(v);
  return {v.x / n, v.y / n, v.z / n};
}

TEST_F(PointC, ClosedForms) {
  const double r2 = std::sqrt(0.5);
  struct Case {
    const char* name;
    // The inputs are built when the case runs, not when the table is filled, so the fixture is
    // passed in as an argument.
    std::function<uint32_t(PointC&, gentStru*)> call;
    uint32_t rc;
    point want;
  };
  const tube unitTube{{0, 0, 0}, {0, 0, 1}, 1.0};
  // The returned lambda copies the line, the choice and the tube, because it stays in the table
  // after this call's arguments are gone.
  auto liTu = [unitTube](int32_t choice, line l) {
    return [=](PointC& w, gentStru* r) {
      return point_LiTu(choice, w.shape(QFEAT_LINE, l), w.shape(QFEAT_TUBE, unitTube), nullptr, r);
    };
  };
  // The result lies on the line through a and b, dist back from b towards a. With b at x = 1,
  // +0.25 gives 0.75 and -0.25 goes past b to 1.25.
  auto hidden = [](point a, point b, double dist) {
    return [=](PointC& w, gentStru* r) {
      return point_HiddenPo(w.pointF(a), w.pointF(b), w.value(20, dist), nullptr, r);
    };
  };
  const uint32_t kFail = QFEAT_KERNEL_FAILED;
  // Some expected values need a step of thought. The oblique line starts at z = 1 and climbs, so
  // it meets z = 0 behind its start, at x = -1. The skew lines are closest at x = 2 and the answer
  // stays on the first, at z = 0. The line at y = 2 misses the tube of radius 1, and both choices
  // then give the tube's nearest point, (0, 1, 0.5). Choice 0 gives the same crossing as choice 2.
  const std::vector<Case> cases = {
      {"midpoint", [](PointC& w, gentStru* r) { return point_2Po(w.pointF({0, 0, 0}), w.pointF({2, 4, 6}), nullptr, r); }, 0, {1, 2, 3}},
      {"midpoint of one point", [](PointC& w, gentStru* r) { return point_2Po(w.pointF({1, -2, 5}), w.pointF({1, -2, 5}), nullptr, r); }, 0, {1, -2, 5}},
      {"foot on a line", [](PointC& w, gentStru* r) { return point_PoLi(w.pointF({1, 2, 3}), w.shape(QFEAT_LINE, line{{0, 0, 0}, {1, 0, 0}}), nullptr, r); }, 0, {1, 0, 0}},
      {"foot on a plane", [](PointC& w, gentStru* r) { return point_PoPl(w.pointF({1, 2, 3}), w.shape(QFEAT_PLANE, plane{{5, 5, 1}, {0, 0, 1}}), nullptr, r); }, 0, {1, 2, 1}},
      {"foot on a sphere", [](PointC& w, gentStru* r) { return point_PoSp(w.pointF({0, 0, 3}), w.shape(QFEAT_SPHERE, sphere{{0, 0, 0}, 2}), nullptr, r); }, 0, {0, 0, 2}},
      {"point at the sphere's centre", [](PointC& w, gentStru* r) { return point_PoSp(w.pointF({1, 1, 1}), w.shape(QFEAT_SPHERE, sphere{{1, 1, 1}, 2}), nullptr, r); }, kFail, {}},
      {"crossing lines", [](PointC& w, gentStru* r) { return point_2Li(w.shape(QFEAT_LINE, line{{0, 0, 0}, {1, 0, 0}}), w.shape(QFEAT_LINE, line{{2, -1, 0}, {0, 1, 0}}), nullptr, r); }, 0, {2, 0, 0}},
      {"skew lines: on the first", [](PointC& w, gentStru* r) { return point_2Li(w.shape(QFEAT_LINE, line{{0, 0, 0}, {1, 0, 0}}), w.shape(QFEAT_LINE, line{{2, -1, 1}, {0, 1, 0}}), nullptr, r); }, 0, {2, 0, 0}},
      {"parallel lines", [](PointC& w, gentStru* r) { return point_2Li(w.shape(QFEAT_LINE, line{{0, 0, 0}, {1, 0, 0}}), w.shape(QFEAT_LINE, line{{0, 1, 0}, {1, 0, 0}}), nullptr, r); }, kFail, {}},
      {"line and plane", [r2](PointC& w, gentStru* r) { return point_LiPl(w.shape(QFEAT_LINE, line{{0, 0, 1}, {r2, 0, r2}}), w.shape(QFEAT_PLANE, plane{{3, 3, 0}, {0, 0, 1}}), nullptr, r); }, 0, {-1, 0, 0}},
      {"line parallel to the plane", [](PointC& w, gentStru* r) { return point_LiPl(w.shape(QFEAT_LINE, line{{0, 0, 1}, {1, 0, 0}}), w.shape(QFEAT_PLANE, plane{{0, 0, 0}, {0, 0, 1}}), nullptr, r); }, kFail, {}},
      {"tube, first crossing", liTu(1, {{-3, 0, 0.5}, {1, 0, 0}}), 0, {-1, 0, 0.5}},
      {"tube, second crossing", liTu(2, {{-3, 0, 0.5}, {1, 0, 0}}), 0, {1, 0, 0.5}},
      {"tube, choice 0", liTu(0, {{-3, 0, 0.5}, {1, 0, 0}}), 0, {1, 0, 0.5}},
      {"tube missed, choice 1", liTu(1, {{-3, 2, 0.5}, {1, 0, 0}}), 0, {0, 1, 0.5}},
      {"tube missed, choice 2", liTu(2, {{-3, 2, 0.5}, {1, 0, 0}}), 0, {0, 1, 0.5}},
      {"line along the tube", liTu(1, {{0.5, 0, 0}, {0, 0, 1}}), kFail, {}},
      {"hidden point +d", hidden({0, 0, 0}, {1, 0, 0}, 0.25), 0, {0.75, 0, 0}},
      {"hidden point -d", hidden({0, 0, 0}, {1, 0, 0}, -0.25), 0, {1.25, 0, 0}},
      {"hidden point of one point", hidden({1, 0, 0}, {1, 0, 0}, 0.25), kFail, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const point got = run([&](gentStru* r) { return c.call(*this, r); }, c.rc);
    // Failing cases carry an empty want that is only a filler, so it is not compared.
    if (c.rc == 0) EXPECT_PT_NEAR(got, c.want, 1e-12);
  }
}

TEST_F(PointC, NumbersBindToTheParent) {
  gentStru* f = frame(root_, identityPlace());
  // A scale that differs from 1 makes it visible that the result takes over the condition of its
  // parent frame.
  f->condition = {QFEAT_COND_SCALE, 1.25};
  gentStru* r = result(QFEAT_POINT);
  ASSERT_EQ(point_3Re(1, 2, 3, f, r), 0u);
  // The tolerance is 0 because the coordinates are stored as given; the parent's scale of 1.25
  // must not be applied to them.
  EXPECT_PT_NEAR(shapeOf<point>(r), (point{1, 2, 3}), 0);
  EXPECT_EQ(qfeatBlock(r->parent), f);
  EXPECT_EQ(+r->condition.value, 1.25);
  EXPECT_EQ(r->state, 4);
  // A point cannot serve as the parent. This comes last because it reuses r, whose content has
  // already been checked.
  EXPECT_EQ(point_3Re(1, 2, 3, pointF({0, 0, 0}), r), uint32_t{QFEAT_BAD_ENTITY});
}

TEST_F(PointC, EntryChecks) {
  gentStru* p = pointF({0, 0, 0});
  gentStru* q = pointF({1, 0, 0});
  gentStru* l = shape(QFEAT_LINE, line{{0, 0, 0}, {1, 0, 0}});
  // A construction is covered by the result type check only if it is listed here. The line l
  // stands in for the surfaces and pieces too, since these calls must be refused before any
  // solving.
  const std::vector<std::function<uint32_t(gentStru*)>> all = {
      [&](gentStru* r) { return point_2Po(p, q, nullptr, r); },
      [&](gentStru* r) { return point_3Re(0, 0, 0, root_, r); },
      [&](gentStru* r) { return point_2Li(l, l, nullptr, r); },
      [&](gentStru* r) { return point_HiddenPo(p, q, value(20, 1), nullptr, r); },
      [&](gentStru* r) { return point_LiPl(l, l, nullptr, r); },
      [&](gentStru* r) { return point_LiTu(1, l, l, nullptr, r); },
      [&](gentStru* r) { return point_PoLi(p, l, nullptr, r); },
      [&](gentStru* r) { return point_PoPl(p, l, nullptr, r); },
      [&](gentStru* r) { return point_PoSp(p, l, nullptr, r); },
      [&](gentStru* r) { return point_PoCone(p, l, nullptr, r); },
      [&](gentStru* r) { return point_PoElp(p, l, nullptr, r); },
      [&](gentStru* r) { return point_PoHyp(p, l, nullptr, r); },
      [&](gentStru* r) { return point_PoPb(p, l, 0, nullptr, nullptr, r); },
      [&](gentStru* r) { return point_PoPbloid(p, l, nullptr, r); },
      [&](gentStru* r) { return point_PoFrag(p, l, nullptr, r); },
      [&](gentStru* r) { return point_LiFrag(l, l, nullptr, r); },
      [&](gentStru* r) { return point_PlFrag(l, l, nullptr, r); },
      [&](gentStru* r) { return point_PoPatch(p, l, nullptr, r); },
      [&](gentStru* r) { return point_LiPatch(l, l, nullptr, r); },
      [&](gentStru* r) { return point_PlPatch(l, l, nullptr, r); },
  };
  for (size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(i);
    // A new block for each call, so a state other than 0 can be blamed on the entry named by the
    // trace.
    gentStru* wrong = result(QFEAT_LINE);
    EXPECT_EQ(all[i](wrong), uint32_t{QFEAT_WRONG_TYPE});
    EXPECT_EQ(wrong->state, 0);
  }
  // Missing inputs and tables are refused before anything is read.
  gentStru* r = result(QFEAT_POINT);
  EXPECT_EQ(point_PoLi(nullptr, l, nullptr, r), uint32_t{QFEAT_BAD_ENTITY});
  EXPECT_EQ(point_PoCone(p, nullptr, nullptr, r), uint32_t{QFEAT_BAD_ENTITY});
  EXPECT_EQ(point_HiddenPo(p, q, nullptr, nullptr, r), uint32_t{QFEAT_BAD_ARGUMENT});
  gentStru* pb = shape(QFEAT_PARABOLOID, paraboloid{{{0, 0, 0}, {0, 0, 1}}, 0.5});
  // A count of 3 promises a table, so a null one is refused. A count of 0 with a null table is
  // valid and means the plain paraboloid.
  EXPECT_EQ(point_PoPb(p, pb, 3, nullptr, nullptr, r), uint32_t{QFEAT_BAD_ARGUMENT});
  EXPECT_EQ(r->state, 0);
}

// ---- feet on surfaces of revolution --------------------------------------------------------

// A meridian: radial distance and axial position from the axis point at parameter s.
using Meridian = std::function<std::pair<double, double>(double)>;

// The nearest point of the meridian curve to (rho, h), by a dense grid refined around its best
// cell: the parameter.
double nearestParam(const Meridian& m, double s0, double s1, double rho, double h) {
  // The squared distance has its minimum at the same parameter and needs no root.
  auto d2 = [&](double s) {
    auto [r, z] = m(s);
    return (r - rho) * (r - rho) + (z - h) * (z - h);
  };
  double lo = s0, hi = s1;
  double best = s0;
  for (int round = 0; round < 14; ++round) {
    // The first round is fine because it alone chooses among several local minima; later rounds
    // cannot leave the window around its best cell. That window is four steps wide and is cut into
    // 200, so the step shrinks by 50 a round. Over a range of 3 it goes from 0.00075 to 0.000015.
    const int n = round == 0 ? 4000 : 200;
    const double step = (hi - lo) / n;
    double bestD = INFINITY;
    for (int i = 0; i <= n; ++i) {
      const double s = lo + i * step;
      if (double d = d2(s); d < bestD) bestD = d, best = s;
    }
    // Two steps to each side keep the true minimum inside even when it lies in a neighbouring
    // cell. The clamp stops the search from running past the ends of the meridian.
    lo = std::max(s0, best - 2 * step);
    hi = std::min(s1, best + 2 * step);
  }
  return best;
}

// u must have unit length, because dot products with it are used directly as lengths along the
// axis.
struct Axis {
  point c;
  vector u;
};

// (rho, h) of p about the axis, and the unit radial direction.
void meridianOf(const Axis& a, point p, double* rho, double* h, vector* radial) {
  // Splits the offset from the axis point into a part along u, whose length is h, and the rest,
  // whose length is rho. The point must be off the axis: there the rest is zero and has no
  // direction.
  const vector d = sub3(p, a.c);
  *h = dot3(d, a.u);
  const vector across{d.x - *h * a.u.x, d.y - *h * a.u.y, d.z - *h * a.u.z};
  *rho = norm3(across);
  *radial = unit(across);
}
// The inverse of meridianOf: the same radial direction with r = rho and z = h gives the point
// back.
point fromMeridian(const Axis& a, const vector& radial, double r, double z) {
  return {a.c.x + r * radial.x + z * a.u.x, a.c.y + r * radial.y + z * a.u.y,
          a.c.z + r * radial.z + z * a.u.z};
}

// The foot of p on the surface, by the dense search.
point denseFoot(const Axis& a, const Meridian& m, double s0, double s1, point p) {
  // On a surface of revolution the nearest point lies in the half plane through the axis and p. A
  // search along one meridian is therefore enough, and the result is turned back into space with
  // p's own radial direction.
  double rho, h;
  vector radial;
  meridianOf(a, p, &rho, &h, &radial);
  auto [r, z] = m(nearestParam(m, s0, s1, rho, h));
  return fromMeridian(a, radial, r, z);
}

// Linear reading of a radius table {radius, value}, extended along its last segment.
double tableAt(const std::vector<double>& t, double r) {
  // Needs at least two knots. In {0, 0, 0.3, 0.002, 0.6, 0.001, 1, 0.004} a radius of 0.45 selects
  // the segment from 0.3 to 0.6 and gives 0.002 - 0.001 * 0.15 / 0.3 = 0.0015. Beyond 1.0 the
  // index stops at the last segment, which is then extended.
  const size_t n = t.size() / 2;
  size_t i = 1;
  while (i < n - 1 && t[2 * i] <= r) ++i;
  const double x0 = t[2 * i - 2], y0 = t[2 * i - 1], x1 = t[2 * i], y1 = t[2 * i + 1];
  return y0 + (y1 - y0) * (r - x0) / (x1 - x0);
}

TEST_F(PointC, FeetOnQuadricsAgreeWithADenseSearch) {
  // The axis is oblique and away from the origin, so a mix-up of coordinates or a forgotten offset
  // shows up.
  const Axis ax{{0.3, -0.2, 0.5}, unit({0.2, 0.4, 0.9})};
  // The fixed seed makes the test points the same on each run.
  std::mt19937 rng(141);
  // Points near each surface, off the axis.
  auto near = [&](const Meridian& m, double s) {
    auto [r, z] = m(s);
    // This direction is perpendicular to the axis, as u.x * u.y - u.y * u.x is 0. It would be zero
    // for an axis along z, which the axis chosen here avoids.
    const vector radial = unit({ax.u.y, -ax.u.x, 0});
    point on = fromMeridian(ax, radial, r, z);
    std::uniform_real_distribution<double> off(-0.05, 0.05);
    return point{on.x + off(rng), on.y + off(rng), on.z + off(rng)};
  };
  // A and B are half lengths along and across the axis, while the feature blocks below take the
  // full lengths 2A and 2B. The cone's angle is measured from the axis to its side.
  const double angle = 0.4, A = 0.6, B = 0.3, f = 0.25;
  const Meridian coneM = [&](double h) { return std::pair{h * std::tan(angle), h}; };
  const Meridian ellM = [&](double t) { return std::pair{B * std::sin(t), A * std::cos(t)}; };
  const Meridian hypM = [&](double r) { return std::pair{r, A * std::sqrt(1 + r * r / (B * B))}; };
  const Meridian parM = [&](double r) { return std::pair{r, r * r / (4 * f)}; };
  // shape holds the block's numbers in order: axis point, axis direction, then sizes. at is the
  // parameter near which the test points are placed, and s0 to s1 must contain their feet or the
  // dense search would stop at an end.
  struct Q {
    const char* name;
    uint8_t type;
    std::vector<double> shape;
    Meridian m;
    double s0, s1, at;
    std::function<uint32_t(gentStru*, gentStru*, gentStru*)> call;
  };
  const point& c = ax.c;
  const vector& u = ax.u;
  const std::vector<Q> quads = {
      {"cone", QFEAT_CONE, {c.x, c.y, c.z, u.x, u.y, u.z, angle}, coneM, 0, 3, 0.8,
       [](gentStru* p, gentStru* s, gentStru* r) { return point_PoCone(p, s, nullptr, r); }},
      {"ellipsoid", QFEAT_ELLIPSOID, {c.x, c.y, c.z, u.x, u.y, u.z, 2 * A, 2 * B}, ellM, 0, M_PI, 1.0,
       [](gentStru* p, gentStru* s, gentStru* r) { return point_PoElp(p, s, nullptr, r); }},
      {"hyperboloid", QFEAT_HYPERBOLOID, {c.x, c.y, c.z, u.x, u.y, u.z, 2 * A, 2 * B}, hypM, 0, 3, 0.4,
       [](gentStru* p, gentStru* s, gentStru* r) { return point_PoHyp(p, s, nullptr, r); }},
      {"paraboloid", QFEAT_PARABOLOID, {c.x, c.y, c.z, u.x, u.y, u.z, f}, parM, 0, 3, 0.5,
       [](gentStru* p, gentStru* s, gentStru* r) { return point_PoPb(p, s, 0, nullptr, nullptr, r); }},
  };
  for (const Q& q : quads) {
    SCOPED_TRACE(q.name);
    // The size is in bytes, 8 for each double.
    gentStru* s = feature(q.type, root_, q.shape.data(), 8 * q.shape.size());
    for (double at : {q.at, 0.6 * q.at, 1.4 * q.at}) {
      const point p = near(q.m, at);
      const point got = run([&](gentStru* r) { return q.call(pointF(p), s, r); });
      EXPECT_PT_NEAR(got, denseFoot(ax, q.m, q.s0, q.s1, p), 1e-9);
    }
  }

  // A paraboloid with a profile: the nominal foot's normal line meets the corrected surface.
  const std::vector<double> profile = {0.0, 0.0, 0.3, 0.002, 0.6, 0.001, 1.0, 0.004};
  // Index 3 is the paraboloid, so the order of quads matters here. The 56 bytes are its seven
  // doubles.
  gentStru* par = feature(QFEAT_PARABOLOID, root_, quads[3].shape.data(), 56);
  for (double at : {0.2, 0.45, 0.8}) {
    const point p = near(parM, at);
    const point got = run([&](gentStru* r) {
      return point_PoPb(pointF(p), par, 4, profile.data(), nullptr, r);
    });
    double rho, h;
    vector radial;
    meridianOf(ax, p, &rho, &h, &radial);
    // The foot is taken on the nominal surface first, without the profile. The expected result is
    // therefore not quite the nearest point of the corrected surface.
    const double r0 = nearestParam(parM, 0, 3, rho, h);
    const double z0 = r0 * r0 / (4 * f);
    // This direction is not normalised; t only scales it, and the crossing point comes out the
    // same.
    const double nr = r0 / (2 * f), nz = -1.0;  // the normal's direction in the meridian
    // Along the normal line, where the height above the corrected meridian is 0 (bisection).
    auto gap = [&](double t) {
      const double r = r0 + t * nr, z = z0 + t * nz;
      return z - (r * r / (4 * f) + tableAt(profile, r));
    };
    // Bisection needs the gap to change sign between these ends. The profile's corrections are at
    // most 0.004, so the crossing lies close to t = 0. The half whose ends differ in sign is kept.
    double lo = -0.1, hi = 0.1;
    for (int i = 0; i < 200; ++i) {
      const double mid = 0.5 * (lo + hi);
      (gap(lo) < 0) == (gap(mid) < 0) ? lo = mid : hi = mid;
    }
    const double t = 0.5 * (lo + hi);
    EXPECT_PT_NEAR(got, fromMeridian(ax, radial, r0 + t * nr, z0 + t * nz), 1e-9);
  }
}

// Unlike point_PoPb with a table, point_PoPbloid is expected to give the true nearest point of the
// corrected surface, so the profile is part of the meridian that is searched.
TEST_F(PointC, FootOnAProfiledParaboloidAgreesWithADenseSearch) {
  const Axis ax{{0.1, 0.2, -0.3}, unit({-0.3, 0.2, 0.9})};
  const double f = 0.3, e = 1.2;
  const std::vector<double> profile = {0.0, 0.0, 0.2, 0.003, 0.5, -0.002, 0.9, 0.001};
  gentStru* axisF = shape(QFEAT_LINE, line{ax.c, ax.u});
  gentStru* pb = result(QFEAT_PARABOLOID);
  ASSERT_EQ(pbloid_Components(axisF, value(20, f), value(11, e), 4, profile.data(), datum_, pb),
            0u);
  // Taken before the searches, because each of them reads the same stored block and must not alter
  // it.
  const std::vector<uint8_t> stored(bytesOf(pb), bytesOf(pb) + gentDataSize(pb));
  // Z(r) of the conic with vertex at the axis point, plus the profile.
  const double qa = e * e - 1, qb = 2 * f * (e + 1);
  const Meridian m = [&](double r) {
    return std::pair{r, (-qb + std::sqrt(qb * qb + 4 * qa * r * r)) / (2 * qa) + tableAt(profile, r)};
  };
  for (double at : {0.15, 0.4, 0.7}) {
    auto [r, z] = m(at);
    const vector radial = unit({ax.u.y, -ax.u.x, 0});
    // The point is moved 0.02 outwards and 0.03 down, so it is off the surface and its foot is not
    // simply the starting parameter.
    point p = fromMeridian(ax, radial, r + 0.02, z - 0.03);
    const point got = run([&](gentStru* res) { return point_PoPbloid(pointF(p), pb, nullptr, res); });
    EXPECT_PT_NEAR(got, denseFoot(ax, m, 0, 2, p), 1e-9);
  }
  EXPECT_EQ(std::memcmp(stored.data(), bytesOf(pb), stored.size()), 0);  // input unchanged
}

TEST_F(PointC, QuadricFeetTakeTheFrameOfThePointsSet) {
  gentStru* cn = shape(QFEAT_CONE, cone{{{0, 0, 0}, {0, 0, 1}}, 0.5});
  // The result is made with 52, while the point and the cone keep the fixture's default. The
  // checks on parent and station show what it is bound to when no datum is given.
  gentStru* r = result(QFEAT_POINT, root_, 52);
  ASSERT_EQ(point_PoCone(pointF({1, 0, 1}), cn, nullptr, r), 0u);
  EXPECT_EQ(qfeatBlock(r->parent), root_);
  EXPECT_EQ(qfeatBlock(r->station), home_);
}

// ---- curve and surface pieces --------------------------------------------------------------

TEST_F(PointC, CurvePieceSearchesOutsideThePieceLeaveAPartialResult) {
  // The knots run from x = 0 to x = 1. A target at 0.6 is thus on the piece, while 1.3, -0.4 and
  // -0.5 are reached only on its extensions.
  std::vector<point> pts;
  for (int i = 0; i <= 8; ++i) pts.push_back({0.125 * i, 0.1 * std::sin(0.7 * i), 0.0});
  auto fr = std::make_unique<frag>();
  ASSERT_EQ(fragCreate(static_cast<int>(pts.size()), pts.data(), fr.get()), 0);
  gentStru* piece = feature(QFEAT_CURVE_PIECE, root_, fr.get(), sizeof(frag));
  gentStru* r = nullptr;

  // A plane across the piece: the crossing, ready.
  point got = run([&](gentStru* res) {
    return point_PlFrag(shape(QFEAT_PLANE, plane{{0.6, 0, 0}, {1, 0, 0}}), piece, nullptr, res);
  });
  EXPECT_NEAR(got.x, 0.6, 1e-6);
  // A plane across the extension beyond the end: 133, the found point written, bound.
  got = run([&](gentStru* res) {
    return point_PlFrag(shape(QFEAT_PLANE, plane{{1.3, 0, 0}, {1, 0, 0}}), piece, nullptr, res);
  }, QFEAT_OUTSIDE_PIECE, &r);
  EXPECT_NEAR(got.x, 1.3, 1e-6);
  EXPECT_EQ(qfeatBlock(r->parent), root_);
  EXPECT_EQ(r->condition.kind, QFEAT_COND_CURRENT);
  // A line crossing the extension.
  got = run([&](gentStru* res) {
    // The line runs along y in the plane of the curve, so x must be -0.4 wherever the extension
    // passes.
    return point_LiFrag(shape(QFEAT_LINE, line{{-0.4, 0, 0}, {0, 1, 0}}), piece, nullptr, res);
  }, QFEAT_OUTSIDE_PIECE, &r);
  EXPECT_NEAR(got.x, -0.4, 1e-6);
  // A point beyond the start.
  got = run([&](gentStru* res) { return point_PoFrag(pointF({-0.5, 0, 0.1}), piece, nullptr, res); },
            QFEAT_OUTSIDE_PIECE, &r);
  // Where this foot falls depends on how the curve is extended, so the test asks only that
  // something was written; an unwritten result reads as the origin.
  EXPECT_GT(norm3(got), 0.0);
  // A point over the middle: its foot, ready.
  const point above{0.5, 0.3, 0.2};
  got = run([&](gentStru* res) { return point_PoFrag(pointF(above), piece, nullptr, res); });
  const double length = fr->length;
  // The same refining search as for the meridians, but over the distance along the curve and
  // limited to 0 to length, so the extensions cannot win.
  double lo = 0, hi = length, best = 0;
  for (int round = 0; round < 12; ++round) {
    const double step = (hi - lo) / 200;
    double bestD = INFINITY;
    for (int i = 0; i <= 200; ++i) {
      point on;
      fragSolve(fr.get(), lo + i * step, &on);
      if (double d = norm3(sub3(on, above)); d < bestD) bestD = d, best = lo + i * step;
    }
    lo = std::max(0.0, best - 2 * step), hi = std::min(length, best + 2 * step);
  }
  point nearest;
  fragSolve(fr.get(), best, &nearest);
  EXPECT_PT_NEAR(got, nearest, 1e-6);
  // A line that was not brought into the common frame: 107.
  gentStru* other = shape(QFEAT_LINE, line{{0, 0, 0}, {0, 0, 1}});
  other->state = 3;
  EXPECT_EQ(point_LiFrag(other, piece, nullptr, result(QFEAT_POINT)), uint32_t{QFEAT_INCOMPLETE});
  // The state goes back to 4 first, so that the next refusal is due to the set alone.
  other->state = 4;
  other->tag.type[2] = 52;  // another set, no datum
  EXPECT_EQ(point_LiFrag(other, piece, nullptr, result(QFEAT_POINT)), uint32_t{QFEAT_TOO_FEW});
}

TEST_F(PointC, SurfacePieceSearches) {
  // A bowl z = x^2 + y^2 through two rings of knots (no knot at the centre, where the
  // kernel's containment test takes its triangles).
  std::vector<point> pts;
  // Six knots at radius 0.2 have height 0.04 and eight at 0.4 have 0.16, both the radius squared.
  // The outer ring is turned by half a step.
  for (int i = 0; i < 6; ++i) pts.push_back({0.2 * std::cos(i * M_PI / 3), 0.2 * std::sin(i * M_PI / 3), 0.04});
  for (int i = 0; i < 8; ++i)
    pts.push_back({0.4 * std::cos((i + 0.5) * M_PI / 4), 0.4 * std::sin((i + 0.5) * M_PI / 4), 0.16});
  auto pt = std::make_unique<patch>();
  point centre{0, 0, 0};
  uector up{0, 0, 1};
  ASSERT_EQ(patchCreate(static_cast<int>(pts.size()), &centre, &up, pts.data(), pt.get()), 0);
  gentStru* piece = feature(QFEAT_SURFACE_PIECE, root_, pt.get(), sizeof(patch));
  gentStru* r = nullptr;

  point got = run([&](gentStru* res) {
    return point_LiPatch(shape(QFEAT_LINE, line{{0.1, 0.2, -1}, {0, 0, 1}}), piece, nullptr, res);
  });
  // The line is vertical, so x and y are known in advance. The height depends on how the surface
  // runs between the knots and is not checked.
  EXPECT_NEAR(got.x, 0.1, 1e-6);
  EXPECT_NEAR(got.y, 0.2, 1e-6);
  // Beyond the footprint: 121, the found point written.
  got = run([&](gentStru* res) {
    return point_LiPatch(shape(QFEAT_LINE, line{{2, 0, -1}, {0, 0, 1}}), piece, nullptr, res);
  }, QFEAT_NO_SOLUTION, &r);
  EXPECT_NEAR(got.x, 2, 1e-6);
  EXPECT_EQ(qfeatBlock(r->parent), root_);
  // The lowest point along the plane's normal.
  got = run([&](gentStru* res) {
    return point_PlPatch(shape(QFEAT_PLANE, plane{{5, 5, 5}, {0, 0, 1}}), piece, nullptr, res);
  });
  double lowest = INFINITY;  // a dense grid over the footprint
  for (int i = -100; i <= 100; ++i)
    for (int j = -100; j <= 100; ++j) {
      // Steps of 0.004 cover -0.4 to 0.4 both ways, and i = j = 0 puts the centre itself on the
      // grid.
      const double prm[2] = {0.004 * i, 0.004 * j};
      point on;
      patchSolve(pt.get(), prm, &on);
      lowest = std::min(lowest, on.z);
    }
  EXPECT_NEAR(got.x, 0.0, 1e-4);  // the symmetric bowl's bottom; the search ends within 1e-5
  EXPECT_NEAR(got.y, 0.0, 1e-4);
  // The height can be held much tighter than the position, because a bowl is flat at its bottom:
  // being 1e-5 off in x changes x^2 by only 1e-10.
  EXPECT_NEAR(got.z, lowest, 1e-8);
  // A point above the bowl: its nearest point; one far outside: 121 and nothing written.
  got = run([&](gentStru* res) { return point_PoPatch(pointF({0.1, 0, 0.5}), piece, nullptr, res); });
  double prm[2] = {0, 0}, dist = 0;
  point q{0.1, 0, 0.5};
  // q goes in as the given point and comes back as the nearest one, so the construction is
  // compared with the kernel's own answer and not with a separate search.
  pointCpaPatch(pt.get(), prm, &dist, &q);
  EXPECT_PT_NEAR(got, q, 1e-9);
  run([&](gentStru* res) { return point_PoPatch(pointF({3, 0, 0}), piece, nullptr, res); },
      QFEAT_NO_SOLUTION, &r);
  // Zeros with tolerance 0 mean an untouched result. A line beyond the footprint returns the same
  // code but does write its point, so the code alone does not tell whether one is there.
  EXPECT_PT_NEAR(shapeOf<point>(r), (point{0, 0, 0}), 0);
}

}  // namespace
