// Feature fits from observations on the scene: noise-free tracker observations of known shapes
// come back as the shapes; the feature is tied to the frame and its station's current
// position; failures leave state 3 and the old data; the level plane and the curve.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

#include "obs_scene.h"

namespace {

using namespace obstest;

// The shape tests turn true world points into used tracker records of a new feature, run the fit
// for its type and compare the shape in the feature's data block with the known one. The one-shot
// fits read part of their start from that same block and the rest from an options record, so both
// are filled before the call. Results are copied out of the block after the fit and compared up to
// what the shape leaves free, such as the sense of an axis. The iteration limit and the data
// structure version are global, so the tests that change them put them back.
class Fits : public Scene {
 protected:
  // A feature of a type with its tracker group of true points, stored.
  gentStru* measured(uint8_t type, const char* name, const std::vector<point>& truth,
                     uint32_t count = 1) {
    gentStru* f = makeGent(featTag(type, name), count, world_, lump_);
    // Starts from 0 so that the state 4 expected later can only have been set by the fit under
    // test.
    f->state = 0;
    // With no points the feature gets no group at all; the caller can then attach one of its own,
    // as the test for unused observations does.
    if (!truth.empty()) {
      ogrStru* g = group(130, tracker(truth), {}, f);
      // EXPECT rather than ASSERT, because a fatal assertion returns from its function without a
      // value and this one returns the feature.
      EXPECT_EQ(ogrInsert(g), 0);
    }
    return f;
  }
  template <class T>
  T shapeOf(const gentStru* f) {
    T s;
    std::memcpy(&s, qfeatBlock(f->data), sizeof s);
    return s;
  }
  void expectTied(const gentStru* f) {
    EXPECT_EQ(f->state, 4);
    // The unary plus hands the macro a value; gtest takes its arguments by reference, which would
    // otherwise bind to the member of the stored record itself.
    EXPECT_EQ(+f->parent, qfeatHandleOf(world_));
    // Positions count from 1, so the current one has the index that equals the count.
    EXPECT_EQ(+f->positionIndex, lump_->positionCount);
    EXPECT_EQ(f->condition.kind, QFEAT_COND_CURRENT);
    double scale = 0;
    // A fatal failure here leaves only this helper, not the test that called it.
    ASSERT_EQ(absScaleFromCondition(lump_, {QFEAT_COND_CURRENT, DBL_MAX}, &scale), 0);
    // The fit replaces the open value DBL_MAX by the scale that the current condition resolves to,
    // and it must be exactly that number.
    EXPECT_EQ(+f->condition.value, scale);
  }
};

double dot(point a, point b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
point sub(point a, point b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
point cross(point a, point b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
double norm(point a) { return std::sqrt(dot(a, a)); }

TEST_F(Fits, LinePlaneAndSphereRecoverTheirShapes) {
  // The direction has unit length (0.36 + 0.64 = 1), which lets the checks below read a dot
  // product as a cosine and a cross product as a distance.
  const point p0{1, 2, 3}, d{0.6, 0.0, 0.8};
  std::vector<point> onLine;
  // The parameters are uneven, with a mean near 0.88, so the centroid is not p0 and the fitted
  // point may lie elsewhere on the line.
  for (double s : {-2.0, -0.5, 0.3, 1.0, 2.5, 4.0}) onLine.push_back({p0.x + s * d.x, p0.y, p0.z + s * d.z});
  gentStru* ln = measured(QFEAT_LINE, "L", onLine);
  statStru st[1]{};
  ASSERT_EQ(line_Obs(world_, st, ln), 0);
  line l = shapeOf<line>(ln);
  // The fit may return the direction either way round, so only the size of the cosine counts.
  EXPECT_NEAR(std::fabs(dot(l.u, d)), 1.0, 1e-12);
  // With d of unit length this is the distance of the fitted point from the true line; sliding
  // along the line costs nothing.
  EXPECT_NEAR(norm(cross(sub(l.p, p0), d)), 0.0, 1e-9);
  EXPECT_NEAR(st[0].max, 0.0, 1e-9);
  expectTied(ln);

  const point n{0, 0.6, -0.8};  // plane through p0 with normal n
  // Both vectors are perpendicular to n (0.6 * 0.8 - 0.8 * 0.6 = 0), so every combination of them
  // added to p0 stays in the plane.
  const point e1{1, 0, 0}, e2{0, 0.8, 0.6};
  std::vector<point> onPlane;
  for (auto [a, b] : std::vector<std::pair<double, double>>{{0, 0}, {1, 0}, {0, 1}, {2, 3}, {-1, 2}, {3, -2}})
    onPlane.push_back({p0.x + a * e1.x + b * e2.x, p0.y + a * e1.y + b * e2.y, p0.z + a * e1.z + b * e2.z});
  gentStru* pl = measured(QFEAT_PLANE, "PL", onPlane);
  ASSERT_EQ(plane_Obs(world_, st, pl), 0);
  plane p = shapeOf<plane>(pl);
  EXPECT_NEAR(std::fabs(dot(p.normal, n)), 1.0, 1e-12);
  EXPECT_NEAR(dot(sub(p.p, p0), n), 0.0, 1e-9);
  expectTied(pl);

  const point c{3, 1, -1};
  const double r = 0.75;
  std::vector<point> onSphere;
  for (auto [az, zen] : std::vector<std::pair<double, double>>{{0, 0.3}, {1, 1.2}, {2, 2.0}, {3, 0.9}, {4, 2.6}, {5, 1.6}})
    onSphere.push_back({c.x + r * std::cos(az) * std::sin(zen), c.y + r * std::sin(az) * std::sin(zen),
                        c.z + r * std::cos(zen)});
  gentStru* sp = measured(QFEAT_SPHERE, "SP", onSphere);
  ASSERT_EQ(sphere_Obs(world_, 0, st, sp), 0);
  sphere s = shapeOf<sphere>(sp);
  EXPECT_NEAR(norm(sub(s.centre, c)), 0.0, 1e-9);
  EXPECT_NEAR(+s.radius, r, 1e-9);
  expectTied(sp);
  // Holding the radius keeps the feature's radius and moves only the centre.
  s.radius = 0.7;
  // The sphere fit takes a held radius from the data block, so the changed radius has to be stored
  // there before the call.
  std::memcpy(qfeatBlock(sp->data), &s, sizeof s);
  ASSERT_EQ(sphere_Obs(world_, 1, st, sp), 0);
  // Compared exactly, since a held radius must come back untouched and not as a fitted value close
  // to it.
  EXPECT_EQ(shapeOf<sphere>(sp).radius, 0.7);
  // The points lie 0.75 from the true centre, so with the centre unmoved each would be 0.05 off a
  // radius of 0.7.
  EXPECT_GT(st[0].max, 0.01);  // the held radius leaves residuals
}

TEST_F(Fits, CircleGivesThreeStatisticRecords) {
  const point c{1, -2, 0.5}, u{1, 0, 0}, v{0, 0.6, 0.8};
  const double r = 1.25;
  std::vector<point> on;
  for (double a : {0.0, 0.9, 1.7, 2.8, 4.0, 5.1})
    on.push_back({c.x + r * (std::cos(a) * u.x + std::sin(a) * v.x), c.y + r * (std::cos(a) * u.y + std::sin(a) * v.y),
                  c.z + r * (std::cos(a) * u.z + std::sin(a) * v.z)});
  gentStru* ci = measured(QFEAT_CIRCLE, "C", on);
  statStru st[3];
  // Fills the records with huge numbers, so one that the fit failed to write cannot pass the check
  // against zero.
  std::memset(st, 0x7f, sizeof st);
  ASSERT_EQ(circle_Obs(world_, 0, st, ci), 0);
  circle got = shapeOf<circle>(ci);
  EXPECT_NEAR(norm(sub(got.centre, c)), 0.0, 1e-9);
  EXPECT_NEAR(+got.radius, r, 1e-9);
  for (const statStru& s : st) EXPECT_NEAR(s.max, 0.0, 1e-9);
  expectTied(ci);
}

TEST_F(Fits, CylinderRecoversItsAxisAndRadius) {
  const point a0{1, 1, 0}, ax{0, 0.6, 0.8}, e1{1, 0, 0}, e2{0, 0.8, -0.6};
  const double r = 0.3;
  std::vector<point> on;
  int k = 0;
  for (double h : {-1.0, -0.2, 0.5, 1.3})
    for (double a : {0.2, 1.9, 3.7}) {
      // The running shift of 0.4 turns each ring against the one before: the first angle is 0.2 at
      // the lowest height and 0.2 + 3 * 0.4 = 1.4 at the next. The points therefore do not line up
      // along the axis.
      const double t = a + 0.4 * k++;
      on.push_back({a0.x + h * ax.x + r * (std::cos(t) * e1.x + std::sin(t) * e2.x),
                    a0.y + h * ax.y + r * (std::cos(t) * e1.y + std::sin(t) * e2.y),
                    a0.z + h * ax.z + r * (std::cos(t) * e1.z + std::sin(t) * e2.z)});
    }
  gentStru* tb = measured(QFEAT_TUBE, "TB", on);
  statStru st[1]{};
  ASSERT_EQ(tube_Obs(world_, 0, st, tb), 0);
  const tube got = shapeOf<tube>(tb);
  // The fit stops once every residual is within its tolerance of 1e-6 (status 4): the shape is
  // recovered to that tolerance, not to rounding.
  EXPECT_NEAR(std::fabs(dot(got.axis, ax)), 1.0, 1e-9);
  // The fitted point may be anywhere along the axis, so only its distance from the true axis is
  // measured.
  EXPECT_NEAR(norm(cross(sub(got.p, a0), ax)), 0.0, 1e-5);
  EXPECT_NEAR(+got.radius, r, 1e-6);
  EXPECT_LE(std::fabs(st[0].max), 1e-6);
  // Residuals carry a sign, so a small maximum alone would let a large negative one through.
  EXPECT_LE(std::fabs(st[0].min), 1e-6);
  expectTied(tb);
}

TEST_F(Fits, OneShotConeTakesTheCallersOptions) {
  const point apex{0.5, -0.5, 0.25};
  const point u{0, 0.6, 0.8}, e1{1, 0, 0}, e2{0, 0.8, -0.6};
  const double alpha = 0.5;
  std::vector<point> on;
  int k = 0;
  for (double l : {0.3, 0.6, 0.9, 1.2})
    for (double t : {0.1, 1.5, 3.0, 4.4, 5.6}) {
      // Twenty points on four rings, each turned a further 0.17, so that no ring repeats the
      // angles of another.
      const double th = t + 0.17 * k++;
      const point d{std::cos(th) * e1.x + std::sin(th) * e2.x, std::cos(th) * e1.y + std::sin(th) * e2.y,
                    std::cos(th) * e1.z + std::sin(th) * e2.z};
      // The bracket is a unit vector at the angle alpha from the axis, so l is the distance from
      // the apex along the cone's side.
      on.push_back({apex.x + l * (std::cos(alpha) * u.x + std::sin(alpha) * d.x),
                    apex.y + l * (std::cos(alpha) * u.y + std::sin(alpha) * d.y),
                    apex.z + l * (std::cos(alpha) * u.z + std::sin(alpha) * d.z)});
    }
  gentStru* cn = measured(QFEAT_CONE, "CN", on);
  cone start{};
  // The start is split: the angle, 0.01 too small, goes in the data block, while the apex and axis
  // go in the options' frame.
  start.angle = alpha - 0.01;
  std::memcpy(qfeatBlock(cn->data), &start, sizeof start);
  coneFitStru options{};
  const point nearApex{apex.x + 0.002, apex.y, apex.z - 0.001};
  point axis{u.x + 0.003, u.y, u.z};
  // Disturbing one component makes the axis slightly longer than 1, so it is scaled back before a
  // frame is built from it.
  const double al = norm(axis);
  axis = {axis.x / al, axis.y / al, axis.z / al};
  int ref = 3;
  xfrmFromOriginUector(&ref, &nearApex, &axis, &options.frame);
  options.axisSel = 1;
  statStru st[1]{};
  ASSERT_EQ(cone_Obs(world_, &options, st, cn), 0);
  // The fit writes the number of points it used back into the caller's options, which began as
  // zero.
  const uint32_t n = options.n;
  const point* left = options.points;
  EXPECT_EQ(n, on.size());
  EXPECT_EQ(left, nullptr);  // not left pointing at the freed array
  const cone got = shapeOf<cone>(cn);
  EXPECT_NEAR(norm(sub(got.axis.p, apex)), 0.0, 1e-6);
  // Taken without fabs: a cone opens one way, so an axis pointing back out of the apex would give
  // -1 and fail.
  EXPECT_NEAR(dot(got.axis.u, u), 1.0, 1e-9);
  EXPECT_NEAR(got.angle, alpha, 1e-6);
  EXPECT_LE(std::fabs(st[0].max), 1e-6);
  expectTied(cn);
}

TEST_F(Fits, OneShotEllipsoidFromAStartFrame) {
  const double A = 0.3, B = 0.2;  // half lengths along and across the axis
  xfrm truth;
  xfrmInitialize(&truth);
  truth.t = {1.0, 0.5, -0.2};
  std::vector<point> on;
  for (int i = 0; i < 40; ++i) {
    // The angle t runs from 0.1 to 3.0, just short of both poles, while phi winds round in steps
    // of 2.4, which spreads the 40 points over the whole surface.
    const double t = 0.1 + 2.9 * i / 39.0, phi = 2.4 * i;
    point p{B * std::sin(t) * std::cos(phi), B * std::sin(t) * std::sin(phi), A * std::cos(t)};
    pointResolve(1, &truth, &p);
    on.push_back(p);
  }
  gentStru* el = measured(QFEAT_ELLIPSOID, "EL", on);
  ellipsoid start{};
  // The stored a and b are full lengths, 0.6 and 0.4, hence the factor 2; the start is 2% too long
  // and 2% too narrow.
  start.a = 2 * A * 1.02;
  start.b = 2 * B * 0.98;
  std::memcpy(qfeatBlock(el->data), &start, sizeof start);
  quadricFitStru options{};
  options.frame = truth;  // the start pole: the truth slid to its pole and disturbed
  // Moves the start origin from the centre to the lower pole, z = -0.2 - 0.3 = -0.5.
  xfrmSlide(0, 3, -A, &options.frame);
  xfrmSlide(0, 1, 0.002, &options.frame);
  xfrmSpin(0, 1, trig(0.01), &options.frame);
  options.axisSel = 3;
  statStru st[1]{};
  ASSERT_EQ(ellipsoid_Obs(world_, &options, st, el), 0);
  const ellipsoid got = shapeOf<ellipsoid>(el);
  // The start frame sits at a pole, but the result is given about the centre.
  EXPECT_NEAR(norm(sub(got.axis.p, truth.t)), 0.0, 1e-6);
  // Turning the axis round leaves an ellipsoid unchanged, so either sense is accepted.
  EXPECT_NEAR(std::fabs(got.axis.u.z), 1.0, 1e-9);
  EXPECT_NEAR(got.a, 2 * A, 1e-6);
  EXPECT_NEAR(got.b, 2 * B, 1e-6);
  EXPECT_LE(std::fabs(st[0].max), 1e-6);
  expectTied(el);
}

TEST_F(Fits, OneShotHyperboloidAndParaboloid) {
  const double A = 0.3, B = 0.2, F = 0.25;
  xfrm truth;
  xfrmInitialize(&truth);
  truth.t = {-0.5, 1.0, 0.4};
  std::vector<point> hyp, par;
  for (int i = 0; i < 40; ++i) {
    const double r = 0.5 * (i + 1) / 40.0, phi = 2.4 * i;
    // One sheet only, with its vertex at height A on the axis; at r = 0.2 the height is 0.3 *
    // sqrt(2), about 0.424.
    point h{r * std::cos(phi), r * std::sin(phi), A * std::sqrt(1 + r * r / (B * B))};
    // The radius is widened to 1.2 r and the height follows as radius squared over 4F, so r = 0.5
    // gives radius 0.6 and height 0.36.
    point q{1.2 * r * std::cos(phi), 1.2 * r * std::sin(phi), 1.44 * r * r / (4 * F)};
    pointResolve(1, &truth, &h);
    pointResolve(1, &truth, &q);
    hyp.push_back(h);
    par.push_back(q);
  }
  statStru st[1]{};
  // Hyperboloid: the start frame at the vertex (slid by A), disturbed.
  gentStru* hy = measured(QFEAT_HYPERBOLOID, "HY", hyp);
  hyperboloid hs{};
  hs.a = 2 * A * 1.02;
  hs.b = 2 * B * 0.98;
  std::memcpy(qfeatBlock(hy->data), &hs, sizeof hs);
  quadricFitStru ho{};
  ho.frame = truth;
  xfrmSlide(0, 3, A, &ho.frame);
  xfrmSlide(0, 2, -0.001, &ho.frame);
  xfrmSpin(0, 2, trig(-0.01), &ho.frame);
  ho.axisSel = 3;
  ASSERT_EQ(hyperboloid_Obs(world_, &ho, st, hy), 0);
  const hyperboloid gh = shapeOf<hyperboloid>(hy);
  // The start frame is at the vertex, yet the result's point is the centre, a distance A below it.
  EXPECT_NEAR(norm(sub(gh.axis.p, truth.t)), 0.0, 1e-6);
  EXPECT_NEAR(gh.a, 2 * A, 1e-6);
  EXPECT_NEAR(gh.b, 2 * B, 1e-6);
  expectTied(hy);
  // Paraboloid: the start vertex at the frame's origin.
  gentStru* pb = measured(QFEAT_PARABOLOID, "PB", par);
  paraboloid ps{};
  ps.focal = F * 1.03;
  std::memcpy(qfeatBlock(pb->data), &ps, sizeof ps);
  paraboloidFitStru po{};
  po.frame = truth;
  xfrmSlide(0, 1, 0.002, &po.frame);
  xfrmSpin(0, 1, trig(0.01), &po.frame);
  po.axisSel = 3;
  ASSERT_EQ(paraboloid_Obs(world_, &po, st, pb), 0);
  const paraboloid gp = shapeOf<paraboloid>(pb);
  // For a paraboloid the axis point is the vertex itself, so no slide separates the start frame
  // from the result.
  EXPECT_NEAR(norm(sub(gp.axis.p, truth.t)), 0.0, 1e-6);
  EXPECT_NEAR(std::fabs(gp.axis.u.z), 1.0, 1e-9);
  EXPECT_NEAR(+gp.focal, F, 1e-6);
  EXPECT_LE(std::fabs(st[0].max), 1e-6);
  expectTied(pb);
}

TEST_F(Fits, ConicOfRevolutionTakesItsNineOptions) {
  const double q = 0.25, e = 0.6;
  // Height of the conic at radius r, written with the root in the denominator so that e = 1 needs
  // no special case: it then gives r * r / (4 * q), a paraboloid. Here b = 0.8, and r = 0.3 gives
  // 0.18 / (0.8 + 0.64) = 0.125. The root stays real up to r = 0.5.
  auto conicZ = [&](double r) {
    const double b = 2 * q * (e + 1);
    return 2 * r * r / (b + std::sqrt(b * b + 4 * (e * e - 1) * r * r));
  };
  xfrm truth;
  xfrmInitialize(&truth);
  truth.t = {0.3, -0.2, 0.9};
  std::vector<point> on;
  for (int i = 0; i < 40; ++i) {
    // The first three points lie 120 degrees apart on one circle of radius 0.2 about the axis,
    // which gives the start mode below a circle to begin from. The others run out to r = 0.3.
    const double r = i < 3 ? 0.2 : 0.02 + 0.28 * i / 39.0;
    const double phi = i < 3 ? 2.0 * 3.141592653589793 * i / 3.0 : 2.4 * i;
    point p{r * std::cos(phi), r * std::sin(phi), conicZ(r)};
    pointResolve(1, &truth, &p);
    on.push_back(p);
  }
  gentStru* pb = measured(QFEAT_PARABOLOID, "CONIC", on);
  pbloid start{};
  // The stored axis passes through the origin, about 0.97 from the true vertex, so the fit has to
  // find the position from the points.
  start.axis = line{{0, 0, 0}, {0, 0, 1}};
  start.focal = q * 1.05;
  start.eccentricity = e + 0.05;
  std::memcpy(qfeatBlock(pb->data), &start, sizeof start);
  pbloidFitControl control{};
  control.startMode = 1;  // from a circle of points
  control.eccentricity = 1;
  control.focal = 1;
  for (auto& b : control.fit) b = 1;
  statStru st[1]{};
  ASSERT_EQ(pbloid_Obs(world_, &control, 3, nullptr, nullptr, 0.0, 0, nullptr, nullptr, st, pb), 0);
  const pbloid got = shapeOf<pbloid>(pb);
  EXPECT_NEAR(+got.eccentricity, e, 1e-4);  // kept whole: no display data written over it
  EXPECT_NEAR(+got.focal, q, 1e-5);
  EXPECT_NEAR(norm(sub(got.axis.p, truth.t)), 0.0, 1e-5);
  EXPECT_LE(std::fabs(st[0].max), 1e-5);
  expectTied(pb);
}

TEST_F(Fits, RefusalsAndFailures) {
  std::vector<point> pts{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {-1, 0, 0}, {0, -1, 0}, {0, 0, -1.2}};
  statStru st[3]{};
  // 118: a circle fit of a sphere feature leaves it unsolved; a sphere fit of a circle
  // feature leaves its state.
  gentStru* sp = measured(QFEAT_SPHERE, "S", pts);
  // Set by hand to look solved, so that the drop to 3 can be seen.
  sp->state = 4;
  EXPECT_EQ(circle_Obs(world_, 0, st, sp), QFEAT_WRONG_TYPE);
  EXPECT_EQ(sp->state, 3);
  gentStru* ci = measured(QFEAT_CIRCLE, "CI", pts);
  ci->state = 4;
  EXPECT_EQ(sphere_Obs(world_, 0, st, ci), QFEAT_WRONG_TYPE);
  EXPECT_EQ(ci->state, 4);
  // A data block smaller than the fit's shape: 118 before the state changes.
  gentStru* pt = measured(QFEAT_POINT, "PT", pts);
  pt->state = 4;
  EXPECT_EQ(line_Obs(world_, st, pt), QFEAT_WRONG_TYPE);
  EXPECT_EQ(pt->state, 4);
  // 115 tag, 213 station record.
  gentStru* ln = measured(QFEAT_LINE, "LN", pts);
  ln->tag.id = 0;
  EXPECT_EQ(line_Obs(world_, st, ln), QFEAT_BAD_RESULT_TAG);
  // The tag is made good again before the station is broken, so each refusal has a single cause.
  ln->tag.id = 1;
  const uint32_t keep = ln->station;
  ln->station = 0;
  EXPECT_EQ(line_Obs(world_, st, ln), QSTORE_BAD_STATION_RECORD);
  ln->station = keep;
  // 206: no used observation.
  gentStru* none = measured(QFEAT_POINT, "NONE", {});
  // The group exists and holds six records, all marked unused, which is a different case from a
  // feature without a group.
  ogrStru* unused = group(130, tracker(pts), std::vector<uint8_t>(pts.size(), 0), none);
  ASSERT_EQ(ogrInsert(unused), 0);
  EXPECT_EQ(point_Obs(world_, st, none), QSTORE_NO_OBSERVATIONS);
  EXPECT_EQ(none->state, 3);
  // The iteration limit: 102, the statistics written, the old data kept, state 3.
  const std::vector<point> rough{{1, 0, 0.01}, {0, 1.02, 0}, {0, 0, 1}, {-1, 0, 0.03}, {0.01, -1, 0},
                                 {0, 0.02, -1}, {0.7, 0.7, 0.05}};
  gentStru* s2 = measured(QFEAT_SPHERE, "ROUGH", rough);
  // Far from any sphere through these points, so a write of a partial result would show in the
  // byte comparison.
  const sphere before{{9, 9, 9}, 0.5};
  std::memcpy(qfeatBlock(s2->data), &before, sizeof before);
  s2->state = 4;
  const int32_t its = qfeat_fitMaxIts;
  // These points lie slightly off a sphere, and one iteration is not enough to settle them.
  qfeat_fitMaxIts = 1;
  st[0] = {};
  const int rc = sphere_Obs(world_, 0, st, s2);
  // Restored straight after the call, before any check, because the limit is shared by all fits.
  qfeat_fitMaxIts = its;
  EXPECT_EQ(rc, QFEAT_NO_CONVERGENCE);
  EXPECT_EQ(s2->state, 3);
  EXPECT_EQ(std::memcmp(qfeatBlock(s2->data), &before, sizeof before), 0);
  EXPECT_GT(st[0].max, 0.0);
  EXPECT_EQ(frag_Obs(nullptr, nullptr), 0);
}

TEST_F(Fits, PointOfOneObservationAndItsSpread) {
  gentStru* one = measured(QFEAT_POINT, "ONE", {{2, 3, 4}});
  // Filled with 9 so that the zeros must have been written by the fit; a single point has no
  // spread.
  double st[4] = {9, 9, 9, 9};
  ASSERT_EQ(point_Obs(world_, reinterpret_cast<statStru*>(st), one), 0);
  expectNear(shapeOf<point>(one), {2, 3, 4}, "point");
  for (double v : st) EXPECT_EQ(v, 0.0);
  expectTied(one);
  // Corners of a 2 by 4 rectangle: the mean is its middle, and each corner is sqrt(1 + 4) =
  // sqrt(5) from it.
  const point pts[] = {{0, 0, 0}, {2, 0, 0}, {0, 0, 4}, {2, 0, 4}};
  point mean;
  double spread[4];
  point_Array(4, pts, &mean, spread);
  expectNear(mean, {1, 0, 2}, "mean");
  EXPECT_NEAR(spread[0], std::sqrt(5.0), 1e-15);
  // The root of the summed squares over n - 1: four times 5, divided by 3.
  EXPECT_NEAR(spread[3], std::sqrt(4 * 5.0 / 3), 1e-14);
}

TEST_F(Fits, CurveKeepsItsTrailerUnderVersion1) {
  setDataStructureVersion(1);
  gentStru* cv = makeGent(featTag(QFEAT_CURVE, "CV"), 2, world_, lump_);
  auto* old = static_cast<uint8_t*>(qfeatBlock(cv->data));
  // Two points take 48 bytes and the trailer the 72 after them. Its bytes run from 0xA0 to 0xE7
  // without repeating, so a shift by even one byte would be noticed.
  for (int i = 0; i < 72; ++i) old[48 + i] = static_cast<uint8_t>(0xA0 + i);
  std::vector<uint8_t> trailer(old + 48, old + 120);
  const std::vector<point> truth{{1, 2, 3}, {2, 3, 4}, {3, 4, 6}};
  ASSERT_EQ(ogrInsert(group(130, tracker(truth), {}, cv)), 0);
  ASSERT_EQ(curve_Obs(world_, cv), 0);
  ASSERT_EQ(+cv->count, 3u);
  // Fetched anew, since the curve grew from two points to three and its block may have moved; the
  // old pointer must not be used after the fit.
  auto* data = static_cast<uint8_t*>(qfeatBlock(cv->data));
  for (uint32_t i = 0; i < 3; ++i) {
    point p;
    std::memcpy(&p, data + 24 * i, 24);
    expectNear(p, truth[i], "curve");
  }
  // The third point pushes the trailer from byte 48 to byte 72, where it must arrive unchanged.
  EXPECT_EQ(std::vector<uint8_t>(data + 72, data + 144), trailer);
  expectTied(cv);
  // A curve all of whose observations are skipped: 3.
  gentStru* late = makeGent(featTag(QFEAT_CURVE, "LATE"), 1, world_, lump_);
  event* e = nullptr;
  // The event begins before the current time and has no end, so it covers the observations of the
  // group made next.
  ASSERT_EQ(lumpEventCreate(QFEAT_EVENT_MOVE, 1, std::floor(lumpEventTime()) - 1, DBL_MAX, &e), 0);
  ASSERT_EQ(lumpEventPush(e, lump_), 0);  // a move the record has no position for
  ASSERT_EQ(ogrInsert(group(130, tracker(truth), {}, late)), 0);
  EXPECT_EQ(curve_Obs(world_, late), QSTORE_READ_FAILED);
  EXPECT_EQ(curve_Obs(world_, feature_), QFEAT_WRONG_TYPE);
  // Back to the version the other tests run under.
  setDataStructureVersion(2);
}

TEST_F(Fits, LevelPlane) {
  gentStru* lp = makeGent(featTag(QFEAT_PLANE, "LEVEL"), 1, world_, lump_);
  // The sideways parts 0.1 and -0.1 cancel, so the mean direction is exactly +Z in the station's
  // frame.
  ASSERT_EQ(ogrInsert(group(121, {{0, 0, 1}, {0, 0.1, 0.995}, {0, -0.1, 0.995}}, {}, lp)), 0);
  ASSERT_EQ(plane_Lobs(station_, lp), 0);
  plane p = shapeOf<plane>(lp);
  expectNear(p.p, {0, 0, 0}, "origin");
  expectNear(p.normal, {0, 0, 1}, "normal");
  EXPECT_EQ(lp->state, 4);
  EXPECT_EQ(+lp->parent, qfeatHandleOf(station_));
  // Levels give a direction and no length, so the condition keeps its open value instead of a
  // scale; expectTied would not fit here.
  EXPECT_EQ(+lp->condition.value, DBL_MAX);
  // Every reading skipped (an observing station with no path to the frame): 206, state 3.
  gentStru* lone = entity(QFEAT_STATION, "LONE 2", nullptr);
  gentStru* lp2 = makeGent(featTag(QFEAT_PLANE, "LEVEL2"), 1, world_, lump_);
  ogrStru* g = group(121, {{0, 0, 1}}, {}, lp2);
  // Changed before the insert, so that the stored group names the station without a parent.
  g->station = qfeatHandleOf(lone);
  ASSERT_EQ(ogrInsert(g), 0);
  gentStru* other = entity(QFEAT_FRAME, "ELSEWHERE", nullptr);
  EXPECT_EQ(plane_Lobs(other, lp2), QSTORE_NO_OBSERVATIONS);
  EXPECT_EQ(lp2->state, 3);
  // No level group: 202, state 3.
  gentStru* bare = makeGent(featTag(QFEAT_PLANE, "BARE"), 1, world_, lump_);
  bare->state = 4;
  EXPECT_EQ(plane_Lobs(world_, bare), QSTORE_NOT_FOUND);
  EXPECT_EQ(bare->state, 3);
  // A point's data block has no room for a plane: 118, nothing changed.
  EXPECT_EQ(plane_Lobs(world_, feature_), QFEAT_WRONG_TYPE);
  EXPECT_EQ(feature_->state, 4);
}

}  // namespace
