// Every construction is covariant: with its inputs spread over randomly placed frames, the
// result equals the result built in the root frame, expressed in the lead input's frame. Each
// run also leaves the caller's data-structure version, ready inputs and a bound, ready result.
#include <functional>
#include <memory>

#include "construct_fixture.h"

namespace {

using namespace ctest;

using Shape = std::vector<double>;

// The placement of the parent in a frame placed at p.
Place invertPlace(const Place& p) {
  // Transposing a rotation inverts it, so this holds only while p.r is orthonormal. The
  // translation is the parent's origin seen from the frame: with no rotation and a shift of (1, 2,
  // 3) it comes out as (-1, -2, -3).
  Place q{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) q.r[i][j] = p.r[j][i];
  const point o = toLocal(p, {0, 0, 0});
  q.t[0] = o.x, q.t[1] = o.y, q.t[2] = o.z;
  return q;
}

// A shape given in the root frame, expressed in a frame placed at p.
Shape mapInto(uint8_t type, Shape s, const Place& p) {
  // Both helpers rewrite three consecutive doubles of s, starting at index i. Since s is taken by
  // value, the caller's shape stays as it was, which the tests rely on when they map one root
  // shape into several frames.
  auto pt = [&](size_t i) {
    point q = toLocal(p, {s[i], s[i + 1], s[i + 2]});
    s[i] = q.x, s[i + 1] = q.y, s[i + 2] = q.z;
  };
  // Directions are only rotated. Running them through pt would add the frame's shift and spoil
  // their length.
  auto dir = [&](size_t i) {
    vector v = rotToLocal(p, {s[i], s[i + 1], s[i + 2]});
    s[i] = v.x, s[i + 1] = v.y, s[i + 2] = v.z;
  };
  // Each kind changes just the doubles that hold positions or directions. Trailing numbers such as
  // radii and angles do not depend on the frame and are passed through.
  switch (type) {
    case QFEAT_POINT: case QFEAT_SPHERE: pt(0); break;
    case QFEAT_CURVE_PIECE: case QFEAT_SURFACE_PIECE:  // a placement: axes as rows, then origin
      // Only the leading twelve doubles of a piece move. The rest of the record is taken as
      // relative to the piece's own axes, so it is copied unchanged.
      dir(0), dir(3), dir(6), pt(9);
      break;
    case QFEAT_VECTOR: dir(0); break;
    case QFEAT_FRAME: {  // stored inverted: columns are the axes, translation -(R o)
      // The stored form is turned back into an ordinary placement, moved, and stored again. The
      // rotation has to be filled in first, because the next step uses f to undo the stored
      // translation.
      Place f{};
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) f.r[i][j] = s[3 * j + i];
      // With the stored translation t = -(R o), rotating -t back by the inverse of R yields the
      // origin o.
      const point o = rotToParent(f, {-s[9], -s[10], -s[11]});
      f.t[0] = o.x, f.t[1] = o.y, f.t[2] = o.z;
      // Reading right to left: from the frame's own coordinates to the root through f, then from
      // the root into the frame at p. Swapping the arguments would give a different placement.
      const Place local = compose(invertPlace(p), f);
      const xfrm x = storedFrame(local);
      // The transform overwrites the whole shape, so s must hold at least twelve doubles here, the
      // count doublesOf gives for a frame.
      std::memcpy(s.data(), &x, sizeof x);
      break;
    }
    // Needs at least six doubles. A seventh or eighth, such as the radius of a tube, is left
    // alone.
    default: pt(0); dir(3); break;  // point then direction: lines, planes, circles, tubes, quadrics
  }
  return s;
}

// Number of leading doubles that define the geometry of a result. Rigid::run copies just these, so
// whatever a record stores behind them takes no part in the comparison. The default of 7 is a
// point, a direction and one more number, as for circles, tubes, cones and paraboloids.
size_t doublesOf(uint8_t type) {
  switch (type) {
    case QFEAT_POINT: case QFEAT_VECTOR: return 3;
    case QFEAT_SPHERE: return 4;
    case QFEAT_LINE: case QFEAT_PLANE: return 6;
    case QFEAT_ELLIPSOID: case QFEAT_HYPERBOLOID: return 8;
    case QFEAT_FRAME: return 12;
    default: return 7;
  }
}

// The vector must not be zero, since the division has no guard; the callers here pass fixed
// nonzero vectors.
vector unit(vector v) {
  double n = norm3(v);
  return {v.x / n, v.y / n, v.z / n};
}
Shape S(point p) { return {p.x, p.y, p.z}; }
// Lays out point, direction and then the extra numbers, the order that the default branch of
// mapInto expects. A tube with radius 0.5 becomes seven doubles with the radius at index 6.
Shape S(point p, vector u, std::vector<double> more = {}) {
  Shape s{p.x, p.y, p.z, u.x, u.y, u.z};
  s.insert(s.end(), more.begin(), more.end());
  return s;
}

// A record as a run of doubles (the last one padded).
template <class Record>
Shape asShape(const Record& r) {
  // The size is rounded up to whole doubles, so a 20-byte record would take three, with the last
  // four bytes zero. Rounding down would cut off the tail of the record.
  Shape s((sizeof r + 7) / 8, 0.0);
  std::memcpy(s.data(), &r, sizeof r);
  return s;
}
// Nine points on a gentle space curve, with x running from 0 to 1 and z from 0 to 0.16. The cases
// cut it with lines and planes at x values inside that range.
Shape curvePiece() {
  std::vector<point> pts;
  for (int i = 0; i <= 8; ++i) pts.push_back({0.125 * i, 0.1 * std::sin(0.7 * i), 0.02 * i});
  auto fr = std::make_unique<frag>();
  fragCreate(static_cast<int>(pts.size()), pts.data(), fr.get());
  return asShape(*fr);
}
Shape surfacePiece() {  // the bowl z = x^2 + y^2 over a footprint of radius 0.5
  // The translation stays zero from the initialiser and the rotation is set to the identity, so
  // the piece's frame coincides with the root.
  xfrm frame{};
  frame.r.m[0][0] = frame.r.m[1][1] = frame.r.m[2][2] = 1;
  // A 5 by 5 grid with a step of 0.15. The factor 0.0225 is 0.15 squared, which puts the points
  // exactly on the bowl: the corner i = j = 2 is (0.3, 0.3, 0.18). That corner lies about 0.424
  // from the centre, inside the footprint of 0.5.
  std::vector<point> pts;
  for (int i = -2; i <= 2; ++i)
    for (int j = -2; j <= 2; ++j) pts.push_back({0.15 * i, 0.15 * j, 0.0225 * (i * i + j * j)});
  auto pt = std::make_unique<patch>();
  patchCreate2(&frame, 0.5, static_cast<int>(pts.size()), pts.data(), pt.get());
  return asShape(*pt);
}
// Reads the first three doubles of an entity's data, so it serves for a vector as well as for a
// point; the uector_3Re case uses it that way.
point pointIn(const gentStru* g) {
  point p;
  std::memcpy(&p, qfeatBlock(g->data), sizeof p);
  return p;
}
// Resolves the parent handle to the entity. Constructions that take bare numbers need it to be
// told which frame those numbers belong to.
gentStru* parentIn(const gentStru* g) { return static_cast<gentStru*>(qfeatBlock(g->parent)); }

using Inputs = std::vector<gentStru*>;

// One row of the table. The lead is the input whose frame the result must end up in, which is not
// always the first argument of the construction: call may reorder the inputs, as the cases on
// curve and surface pieces do.
struct Case {
  const char* name;
  uint8_t type;
  std::vector<std::pair<uint8_t, Shape>> inputs;  // in the root frame; the first is the lead
  std::function<uint32_t(World&, const Inputs&, gentStru*)> call;
};

// Points on known shapes in the root frame.
std::vector<std::pair<uint8_t, Shape>> pointsOn(const std::function<point(int)>& at, int n) {
  std::vector<std::pair<uint8_t, Shape>> v;
  for (int i = 0; i < n; ++i) v.push_back({QFEAT_POINT, S(at(i))});
  return v;
}

// Builds the table afresh on each call. To add a construction, list its inputs in root coordinates
// with the lead first, and have call return 0 on success. The text of the name matters too:
// Rigid::run and the main test search it to pick the expected condition and the tolerance.
std::vector<Case> cases() {
  const vector n1 = unit({0.2, 0.3, 0.93}), n2 = unit({0.9, -0.1, 0.2});
  const vector u1 = unit({1, 0.2, 0.1}), u2 = unit({0.1, 1, 0.3});
  // Its x and y parts are in the ratio 3 to 4, which makes it perpendicular to a below: 0.3 * 0.8
  // - 0.4 * 0.6 = 0. Changing one of the two without the other breaks the orthonormal pair, and
  // with it the points generated from it.
  const vector ax = unit({0.3, 0.4, 0.8});
  const point c0{1, 2, 3};
  // An orthonormal pair across the circle and tube axis.
  const vector a = unit({0.8, -0.6, 0}), b = {ax.y * a.z - ax.z * a.y, ax.z * a.x - ax.x * a.z,
                                              ax.x * a.y - ax.y * a.x};
  // Cylinder coordinates about the axis through c0 along ax: radius r, angle t in radians, height
  // h. A radius of 0 stays on the axis, and a height of 0 stays in the plane through c0 across it.
  auto around = [=](double r, double t, double h) {
    return point{c0.x + r * (std::cos(t) * a.x + std::sin(t) * b.x) + h * ax.x,
                 c0.y + r * (std::cos(t) * a.y + std::sin(t) * b.y) + h * ax.y,
                 c0.z + r * (std::cos(t) * a.z + std::sin(t) * b.z) + h * ax.z};
  };
  // Adapts a fit, which wants a count, an array of const pointers and room for statistics, to the
  // signature of Case::call. The statistics go into a local array and are dropped, as only the
  // fitted shape is compared.
  auto fit = [](auto f) {
    return [f](World& w, const Inputs& in, gentStru* r) {
      std::vector<const gentStru*> pts(in.begin(), in.end());
      statStru st[3];
      (void)w;
      return f(static_cast<uint32_t>(pts.size()), pts.data(), st, r);
    };
  };
  // Three pairs of numbers, passed with a count of 3. The lambdas capture the array by value,
  // which copies all six doubles; a reference would dangle once this function returns the table.
  const double profile[] = {0.0, 0.0, 0.1, 0.001, 0.2, 0.003};
  return {
      {"line_2Po", QFEAT_LINE, {{QFEAT_POINT, S({0.3, -1, 2})}, {QFEAT_POINT, S({1.7, 0.4, -0.5})}},
       [](World&, const Inputs& in, gentStru* r) { return line_2Po(in[0], in[1], nullptr, r); }},
      {"line_2Pl", QFEAT_LINE, {{QFEAT_PLANE, S({1, 2, 3}, n1)}, {QFEAT_PLANE, S({-1, 0.5, 2}, n2)}},
       [](World&, const Inputs& in, gentStru* r) { return line_2Pl(in[0], in[1], nullptr, r); }},
      {"line_2Li", QFEAT_LINE, {{QFEAT_LINE, S({0, 1, 2}, u1)}, {QFEAT_LINE, S({2, -1, 0}, u2)}},
       [](World&, const Inputs& in, gentStru* r) { return line_2Li(in[0], in[1], nullptr, r); }},
      {"line_PoVe", QFEAT_LINE, {{QFEAT_POINT, S({1, 2, 3})}, {QFEAT_VECTOR, S({0.3, -0.4, 1.2})}},
       [](World&, const Inputs& in, gentStru* r) { return line_PoVe(in[0], in[1], nullptr, r); }},
      {"line_PoTu 1", QFEAT_LINE,
       {{QFEAT_POINT, S({3, 1, 1})}, {QFEAT_TUBE, S({1, 1, 1}, ax, {0.5})}},
       [](World&, const Inputs& in, gentStru* r) { return line_PoTu(1, in[0], in[1], nullptr, r); }},
      {"line_PoTu 2", QFEAT_LINE,
       {{QFEAT_POINT, S({3, 1, 1})}, {QFEAT_TUBE, S({1, 1, 1}, ax, {0.5})}},
       [](World&, const Inputs& in, gentStru* r) { return line_PoTu(2, in[0], in[1], nullptr, r); }},
      {"line_Ci", QFEAT_LINE, {{QFEAT_CIRCLE, S(c0, ax, {0.7})}},
       [](World&, const Inputs& in, gentStru* r) { return line_Ci(in[0], r); }},
      {"plane_3Po", QFEAT_PLANE,
       {{QFEAT_POINT, S({0, 0, 0})}, {QFEAT_POINT, S({1, 0.2, 0.1})}, {QFEAT_POINT, S({0.3, 1.1, -0.2})}},
       [](World&, const Inputs& in, gentStru* r) { return plane_3Po(in[0], in[1], in[2], nullptr, r); }},
      {"plane_2Pl", QFEAT_PLANE, {{QFEAT_PLANE, S({1, 2, 3}, n1)}, {QFEAT_PLANE, S({-1, 0.5, 2}, n2)}},
       [](World&, const Inputs& in, gentStru* r) { return plane_2Pl(in[0], in[1], nullptr, r); }},
      {"plane_PoVe", QFEAT_PLANE, {{QFEAT_POINT, S({1, 2, 3})}, {QFEAT_VECTOR, S(u2)}},
       [](World&, const Inputs& in, gentStru* r) { return plane_PoVe(in[0], in[1], nullptr, r); }},
      {"plane_Ci", QFEAT_PLANE, {{QFEAT_CIRCLE, S(c0, ax, {0.7})}},
       [](World&, const Inputs& in, gentStru* r) { return plane_Ci(in[0], r); }},
      {"circle_PoVeRad", QFEAT_CIRCLE, {{QFEAT_POINT, S({1, 2, 3})}, {QFEAT_VECTOR, S(u1)}},
       [](World& w, const Inputs& in, gentStru* r) {
         return circle_PoVeRad(in[0], in[1], w.value(20, 0.4), nullptr, r);
       }},
      {"circle_2LiPo", QFEAT_CIRCLE,
       {{QFEAT_LINE, S({0, 0, 0}, {1, 0, 0})}, {QFEAT_LINE, S({0, 0, 0}, u1)}, {QFEAT_POINT, S({1, 0.5, 0})}},
       [](World&, const Inputs& in, gentStru* r) {
         // Both lines pass through the origin, so they do meet, and they are not parallel.
         return circle_2LiPo(1, in[0], in[1], in[2], nullptr, r);
       }},
      {"line_Po", QFEAT_LINE, pointsOn([=](int i) { return around(0, 0, 0.3 * i - 0.7); }, 6),
       fit([](uint32_t n, const gentStru* const* p, statStru* st, gentStru* r) {
         // The six points lie exactly on the axis, at heights from -0.7 to 0.8 in steps of 0.3.
         return line_Po(n, p, nullptr, st, r);
       })},
      {"plane_Po", QFEAT_PLANE, pointsOn([=](int i) { return around(0.3 + 0.2 * i, 1.1 * i, 0); }, 8),
       fit([](uint32_t n, const gentStru* const* p, statStru* st, gentStru* r) {
         // The radius grows from 0.3 to 1.7 while the height stays 0, which gives eight coplanar
         // points well spread around c0.
         return plane_Po(n, p, nullptr, st, r);
       })},
      {"circle_Po", QFEAT_CIRCLE, pointsOn([=](int i) { return around(0.7, 0.8 * i, 0); }, 8),
       fit([](uint32_t n, const gentStru* const* p, statStru* st, gentStru* r) {
         // Angles run from 0 to 5.6 radians, just short of a full turn, so no point repeats.
         return circle_Po(n, p, 0, nullptr, st, r);
       })},
      {"sphere_Po", QFEAT_SPHERE,
       pointsOn([=](int i) { return around(0.6 * std::sin(0.5 + 0.3 * i), 1.3 * i, 0.6 * std::cos(0.5 + 0.3 * i)); }, 9),
       fit([](uint32_t n, const gentStru* const* p, statStru* st, gentStru* r) {
         // Radius 0.6 sin and height 0.6 cos of the same angle keep every point 0.6 from c0. That
         // angle ends at 2.9, below pi, so the radius stays positive.
         return sphere_Po(n, p, 0, nullptr, st, r);
       })},
      // Pairs of points along the tube first: the kernel takes its start axis from the first two.
      {"tube_Po", QFEAT_TUBE,
       pointsOn([=](int i) { return around(0.45, 1.1 * (i / 2) + 0.1 * i, (i % 2 ? 0.8 : -0.8) + 0.05 * i); }, 10),
       fit([](uint32_t n, const gentStru* const* p, statStru* st, gentStru* r) {
         // The integer division i / 2 gives both points of a pair nearly the same angle. Points 0
         // and 1 sit at angles 0 and 0.1 and heights -0.8 and 0.85, so the line joining them runs
         // close to the true axis.
         return tube_Po(n, p, 0, nullptr, st, r);
       })},
      {"cone_Components", QFEAT_CONE, {{QFEAT_LINE, S({1, 0, 2}, ax)}},
       [](World& w, const Inputs& in, gentStru* r) {
         return cone_Components(in[0], w.value(2, 0.3), w.datum_, r);
       }},
      {"ellipsoid_Components", QFEAT_ELLIPSOID, {{QFEAT_LINE, S({1, 0, 2}, ax)}},
       [](World& w, const Inputs& in, gentStru* r) {
         return ellipsoid_Components(in[0], w.value(20, 0.5), w.value(20, 0.25), w.datum_, r);
       }},
      {"hyperboloid_Components", QFEAT_HYPERBOLOID, {{QFEAT_LINE, S({1, 0, 2}, ax)}},
       [](World& w, const Inputs& in, gentStru* r) {
         return hyperboloid_Components(in[0], w.value(20, 0.5), w.value(20, 0.25), w.datum_, r);
       }},
      {"paraboloid_Components", QFEAT_PARABOLOID, {{QFEAT_LINE, S({1, 0, 2}, ax)}},
       [](World& w, const Inputs& in, gentStru* r) {
         return paraboloid_Components(in[0], w.value(20, 0.15), w.datum_, r);
       }},
      {"pbloid_Components", QFEAT_PARABOLOID, {{QFEAT_LINE, S({1, 0, 2}, ax)}},
       [profile](World& w, const Inputs& in, gentStru* r) {
         return pbloid_Components(in[0], w.value(20, 0.15), w.value(11, 0.8), 3, profile, w.datum_,
                                  r);
       }},
      // Points.
      {"point_2Po", QFEAT_POINT, {{QFEAT_POINT, S({0.3, -1, 2})}, {QFEAT_POINT, S({1.7, 0.4, -0.5})}},
       [](World&, const Inputs& in, gentStru* r) { return point_2Po(in[0], in[1], nullptr, r); }},
      {"point_3Re", QFEAT_POINT, {{QFEAT_POINT, S({0.3, -1, 2})}},
       [](World&, const Inputs& in, gentStru* r) {
         // The numbers are read back from the input rather than written here, because the test
         // moves the input into another frame. Fixed root coordinates would be wrong in the moved
         // runs.
         const point p = pointIn(in[0]);
         return point_3Re(p.x, p.y, p.z, parentIn(in[0]), r);
       }},
      {"point_2Li", QFEAT_POINT, {{QFEAT_LINE, S({0, 1, 2}, u1)}, {QFEAT_LINE, S({2, -1, 0}, u2)}},
       [](World&, const Inputs& in, gentStru* r) { return point_2Li(in[0], in[1], nullptr, r); }},
      {"point_HiddenPo", QFEAT_POINT, {{QFEAT_POINT, S({0.3, -1, 2})}, {QFEAT_POINT, S({1.7, 0.4, -0.5})}},
       [](World& w, const Inputs& in, gentStru* r) {
         return point_HiddenPo(in[0], in[1], w.value(20, 0.3), nullptr, r);
       }},
      {"point_LiPl", QFEAT_POINT, {{QFEAT_LINE, S({0, 1, 2}, u1)}, {QFEAT_PLANE, S({1, 2, 3}, n1)}},
       [](World&, const Inputs& in, gentStru* r) { return point_LiPl(in[0], in[1], nullptr, r); }},
      {"point_LiTu", QFEAT_POINT, {{QFEAT_LINE, S({1, 1, 1}, u2)}, {QFEAT_TUBE, S({1.2, 0.9, 1}, ax, {0.5})}},
       [](World&, const Inputs& in, gentStru* r) { return point_LiTu(1, in[0], in[1], nullptr, r); }},
      {"point_PoLi", QFEAT_POINT, {{QFEAT_POINT, S({1, 2, 3})}, {QFEAT_LINE, S({0, 1, 2}, u1)}},
       [](World&, const Inputs& in, gentStru* r) { return point_PoLi(in[0], in[1], nullptr, r); }},
      {"point_PoPl", QFEAT_POINT, {{QFEAT_POINT, S({1, 2, 3})}, {QFEAT_PLANE, S({0, 1, 2}, n2)}},
       [](World&, const Inputs& in, gentStru* r) { return point_PoPl(in[0], in[1], nullptr, r); }},
      {"point_PoSp", QFEAT_POINT, {{QFEAT_POINT, S({1, 2, 3})}, {QFEAT_SPHERE, Shape{0.5, 1, 2, 0.7}}},
       [](World&, const Inputs& in, gentStru* r) { return point_PoSp(in[0], in[1], nullptr, r); }},
      {"point_PoCone", QFEAT_POINT, {{QFEAT_POINT, S({1.5, 0.4, 2.6})}, {QFEAT_CONE, S({1, 0, 2}, ax, {0.3})}},
       [](World&, const Inputs& in, gentStru* r) { return point_PoCone(in[0], in[1], nullptr, r); }},
      {"point_PoElp", QFEAT_POINT, {{QFEAT_POINT, S({1.5, 0.4, 2.6})}, {QFEAT_ELLIPSOID, S({1, 0, 2}, ax, {1.0, 0.6})}},
       [](World&, const Inputs& in, gentStru* r) { return point_PoElp(in[0], in[1], nullptr, r); }},
      {"point_PoHyp", QFEAT_POINT, {{QFEAT_POINT, S({1.5, 0.4, 2.6})}, {QFEAT_HYPERBOLOID, S({1, 0, 2}, ax, {0.5, 0.3})}},
       [](World&, const Inputs& in, gentStru* r) { return point_PoHyp(in[0], in[1], nullptr, r); }},
      {"point_PoPb", QFEAT_POINT, {{QFEAT_POINT, S({1.5, 0.4, 2.6})}, {QFEAT_PARABOLOID, S({1, 0, 2}, ax, {0.15})}},
       [profile](World&, const Inputs& in, gentStru* r) {
         return point_PoPb(in[0], in[1], 3, profile, nullptr, r);
       }},
      // The profiled paraboloid is made on the lead input's axis, in its frame.
      {"point_PoPbloid", QFEAT_POINT, {{QFEAT_LINE, S({1, 0, 2}, ax)}, {QFEAT_POINT, S({1.5, 0.4, 2.6})}},
       [profile](World& w, const Inputs& in, gentStru* r) {
         // An intermediate entity, separate from the inputs that run checks. Giving it the lead's
         // parent makes it move with the line, so the point found on it is expected in that same
         // frame.
         gentStru* pb = w.result(QFEAT_PARABOLOID, parentIn(in[0]));
         // A failure here is returned as the case's own code, so run reports it instead of going
         // on with an unfinished paraboloid.
         if (uint32_t rc = pbloid_Components(in[0], w.value(20, 0.15), w.value(11, 1.2), 3,
                                             profile, w.datum_, pb))
           return rc;
         return point_PoPbloid(in[1], pb, nullptr, r);
       }},
      {"point_PoFrag", QFEAT_POINT, {{QFEAT_CURVE_PIECE, curvePiece()}, {QFEAT_POINT, S({0.5, 0.3, 0.1})}},
       [](World&, const Inputs& in, gentStru* r) { return point_PoFrag(in[1], in[0], nullptr, r); }},
      {"point_LiFrag", QFEAT_POINT, {{QFEAT_CURVE_PIECE, curvePiece()}, {QFEAT_LINE, S({0.4, -1, 0.3}, {0, 1, 0})}},
       [](World&, const Inputs& in, gentStru* r) { return point_LiFrag(in[1], in[0], nullptr, r); }},
      {"point_PlFrag", QFEAT_POINT, {{QFEAT_CURVE_PIECE, curvePiece()}, {QFEAT_PLANE, S({0.6, 0, 0}, {1, 0, 0})}},
       [](World&, const Inputs& in, gentStru* r) { return point_PlFrag(in[1], in[0], nullptr, r); }},
      {"point_PoPatch", QFEAT_POINT, {{QFEAT_SURFACE_PIECE, surfacePiece()}, {QFEAT_POINT, S({0.1, 0.05, 0.4})}},
       [](World&, const Inputs& in, gentStru* r) { return point_PoPatch(in[1], in[0], nullptr, r); }},
      {"point_LiPatch", QFEAT_POINT, {{QFEAT_SURFACE_PIECE, surfacePiece()}, {QFEAT_LINE, S({0.1, 0.2, -1}, {0, 0, 1})}},
       [](World&, const Inputs& in, gentStru* r) { return point_LiPatch(in[1], in[0], nullptr, r); }},
      {"point_PlPatch", QFEAT_POINT, {{QFEAT_SURFACE_PIECE, surfacePiece()}, {QFEAT_PLANE, S({5, 5, 5}, unit({0.1, 0.05, 1}))}},
       [](World&, const Inputs& in, gentStru* r) { return point_PlPatch(in[1], in[0], nullptr, r); }},
      // Frames.
      {"frame_OVV", QFEAT_FRAME, {{QFEAT_POINT, S({1, 2, 3})}, {QFEAT_VECTOR, S({0.3, -0.4, 1.2})}, {QFEAT_VECTOR, S(u2)}},
       [](World&, const Inputs& in, gentStru* r) { return uint32_t(frame_OVV(in[0], in[1], in[2], nullptr, 3, -1, r)); }},
      {"frame_OPP", QFEAT_FRAME, {{QFEAT_POINT, S({1, 2, 3})}, {QFEAT_POINT, S({1.7, 0.4, -0.5})}, {QFEAT_POINT, S({0.3, -1, 2})}},
       [](World&, const Inputs& in, gentStru* r) { return uint32_t(frame_OPP(in[0], in[1], in[2], nullptr, -2, 3, r)); }},
      {"frame_OPV", QFEAT_FRAME, {{QFEAT_POINT, S({1, 2, 3})}, {QFEAT_POINT, S({1.7, 0.4, -0.5})}, {QFEAT_VECTOR, S(u1)}},
       [](World&, const Inputs& in, gentStru* r) { return uint32_t(frame_OPV(in[0], in[1], in[2], nullptr, 1, 2, r)); }},
      {"frame_OVP", QFEAT_FRAME, {{QFEAT_POINT, S({1, 2, 3})}, {QFEAT_VECTOR, S(u1)}, {QFEAT_POINT, S({1.7, 0.4, -0.5})}},
       [](World&, const Inputs& in, gentStru* r) { return uint32_t(frame_OVP(in[0], in[1], in[2], nullptr, 2, 1, r)); }},
      {"frame_PLP", QFEAT_FRAME, {{QFEAT_POINT, S({1.7, 0.4, -0.5})}, {QFEAT_PLANE, S({1, 2, 3}, n1)}, {QFEAT_LINE, S({0, 1, 2}, u1)}},
       [](World&, const Inputs& in, gentStru* r) { return uint32_t(frame_PLP(in[1], in[2], in[0], nullptr, 1, -3, r)); }},
      {"frame_321", QFEAT_FRAME,
       {{QFEAT_POINT, S({0, 0, 0.1})}, {QFEAT_POINT, S({1, 0.1, 0.12})}, {QFEAT_POINT, S({0.2, 1, 0.05})},
        {QFEAT_POINT, S({0.3, 0.2, 2})}, {QFEAT_POINT, S({1.2, 0.5, 2.2})}, {QFEAT_POINT, S({0.4, 0.7, -1})}},
       [](World&, const Inputs& in, gentStru* r) {
         // The construction takes its points as one array of six, in the order of the case's
         // inputs.
         const gentStru* p[6] = {in[0], in[1], in[2], in[3], in[4], in[5]};
         return uint32_t(frame_321(p, nullptr, 1, 2, r));
       }},
      // Vectors.
      {"vector_2Po", QFEAT_VECTOR, {{QFEAT_POINT, S({0.3, -1, 2})}, {QFEAT_POINT, S({1.7, 0.4, -0.5})}},
       [](World&, const Inputs& in, gentStru* r) { return vector_2Po(in[0], in[1], nullptr, r); }},
      {"vector_2Ve", QFEAT_VECTOR, {{QFEAT_VECTOR, S(u1)}, {QFEAT_VECTOR, S(u2)}},
       [](World&, const Inputs& in, gentStru* r) { return vector_2Ve(in[0], in[1], nullptr, r); }},
      {"uector_3Re", QFEAT_VECTOR, {{QFEAT_VECTOR, S({0.3, -0.4, 1.2})}},
       [](World&, const Inputs& in, gentStru* r) {
         const point v = pointIn(in[0]);
         return uector_3Re(v.x, v.y, v.z, parentIn(in[0]), r);
       }},
  };
}

class Rigid : public World {
 public:
  // Runs one case with input i placed in parents[i], whose shape must already be in that frame's
  // coordinates, and checks the side effects. It returns the leading doubles of the result, in the
  // frame of parents[0]. The parents list needs as many entries as the case has inputs.
  Shape run(const Case& s, const std::vector<gentStru*>& parents, uint32_t version,
            gentStru** resultOut) {
    Inputs in;
    for (size_t i = 0; i < s.inputs.size(); ++i) {
      const auto& [type, shape] = s.inputs[i];
      in.push_back(feature(type, parents[i], shape.data(), 8 * shape.size()));
    }
    gentStru* r = result(s.type);
    // Snapshots of the input data, taken before the call so that a construction that writes into
    // its arguments shows up byte for byte.
    std::vector<std::vector<uint8_t>> was;
    for (gentStru* g : in) was.emplace_back(bytesOf(g), bytesOf(g) + gentDataSize(g));
    setDataStructureVersion(version);
    EXPECT_EQ(s.call(*this, in, r), 0u);
    for (size_t i = 0; i < in.size(); ++i)
      EXPECT_EQ(std::memcmp(was[i].data(), bytesOf(in[i]), was[i].size()), 0) << "input " << i;
    // Has to come before the reset below, which would otherwise hide a construction that left a
    // different version behind.
    EXPECT_EQ(getDataStructureVersion(), version);
    // Puts back version 2, so the caller's next frames and inputs are not built under the version
    // being tested.
    setDataStructureVersion(2);
    for (gentStru* g : in) EXPECT_EQ(g->state, 4);
    EXPECT_EQ(r->state, 4);
    // The parent must be the very entity of the lead, not merely one with the same placement.
    EXPECT_EQ(qfeatBlock(r->parent), parents[0]);
    EXPECT_EQ(qfeatBlock(r->station), home_);
    // Constructions from a circle's own placement take its condition, the others the current
    // station position.
    const std::string name = s.name;
    // The search is case-sensitive: "_Ci" matches line_Ci and plane_Ci but not names that start
    // with "circle_". The "_3Re" cases, which are given bare numbers and a frame, are expected to
    // show the same kind as the input that supplied them.
    const bool own = name.find("_Ci") != std::string::npos || name.find("_3Re") != std::string::npos;
    EXPECT_EQ(r->condition.kind, own ? in[0]->condition.kind : uint8_t{QFEAT_COND_CURRENT});
    *resultOut = r;
    Shape out(doublesOf(s.type));
    std::memcpy(out.data(), bytesOf(r), 8 * out.size());
    return out;
  }
};

// Lines, planes and tubes are compared as geometry: the graphics step may move their point
// along the line or within the plane.
void expectSameGeometry(uint8_t type, const Shape& want, const Shape& got, double tol) {
  const point wp{want[0], want[1], want[2]}, gp{got[0], got[1], got[2]};
  switch (type) {
    case QFEAT_LINE: case QFEAT_TUBE: {
      const vector u{got[3], got[4], got[5]};
      // Removes the part of the offset that runs along the line and demands that the rest vanish.
      // If the points differ by (0, 0, -5) and u is (0, 0, 1), along is -5 and nothing remains.
      // This needs u to have length 1.
      vector d = sub3(wp, gp);
      double along = dot3(d, u);
      EXPECT_NEAR(norm3({d.x - along * u.x, d.y - along * u.y, d.z - along * u.z}), 0.0, tol);
      // Direction signs count, so a line running the opposite way fails. For a tube the loop also
      // reaches the radius at index 6.
      for (size_t i = 3; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], tol) << i;
      break;
    }
    case QFEAT_PLANE: {
      const vector n{got[3], got[4], got[5]};
      // Only the offset along the normal matters; a shift within the plane gives 0.
      EXPECT_NEAR(dot3(sub3(wp, gp), n), 0.0, tol);
      for (size_t i = 3; i < 6; ++i) EXPECT_NEAR(got[i], want[i], tol) << i;
      break;
    }
    default:
      for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], tol) << i;
  }
}

TEST_F(Rigid, EveryConstructionUnderRandomRigidChangesOfItsFrames) {
  // A fixed seed makes a failing placement come back on the next run.
  std::mt19937 rng(2024);
  for (const Case& s : cases()) {
    SCOPED_TRACE(s.name);
    // A fit ends once every deviation is within 1e-6, so its shape agrees only to about that.
    // Searches on curve and surface pieces and profiled paraboloids end within 1e-6.
    const std::string name = s.name;
    const bool search = name.find("Frag") != std::string::npos ||
                        name.find("Patch") != std::string::npos ||
                        name.find("Pbloid") != std::string::npos;
    // More than three inputs marks a fit; frame_321 has six points but is solved without one,
    // hence the exclusion by type. The name search is case-sensitive, so point_PoPbloid gets 1e-6
    // while pbloid_Components and point_PoPb are held to 1e-9.
    const double tol = s.inputs.size() > 3 && s.type != QFEAT_FRAME ? 1e-5 : search ? 1e-6 : 1e-9;
    gentStru* r = nullptr;
    const std::vector<gentStru*> inRoot(s.inputs.size(), root_);
    // The reference result: all inputs in the root, at data-structure version 0. Each trial below
    // is measured against it.
    const Shape world = run(s, inRoot, 0, &r);
    for (int trial = 0; trial < 4; ++trial) {
      SCOPED_TRACE(trial);
      // Frames A and B in the root and C in A, placed at random; every input in one of them.
      const Place pa = randomPlace(rng), pb = randomPlace(rng), pc = randomPlace(rng);
      gentStru* fa = frame(root_, pa);
      gentStru* fb = frame(root_, pb);
      gentStru* fc = frame(fa, pc);
      // Pairs each frame with its placement in the root. C was placed relative to A, so its own
      // placement has to be composed with A's before root shapes can be mapped into it.
      const std::vector<std::pair<gentStru*, Place>> frames = {
          {fa, pa}, {fb, pb}, {fc, compose(pa, pc)}};
      std::vector<gentStru*> parents;
      std::vector<std::pair<uint8_t, Shape>> local;
      // Works on a copy, because s must keep its root coordinates for the next trial.
      Case moved = s;
      for (auto& [type, shape] : moved.inputs) {
        // Drawn separately for each input, so some trials mix frames and others put several inputs
        // in the same one.
        const auto& [f, place] = frames[std::uniform_int_distribution<size_t>(0, 2)(rng)];
        parents.push_back(f);
        shape = mapInto(type, shape, place);
      }
      // Finds the placement of the first input's frame by its pointer. That pointer was drawn from
      // this same list, so the search succeeds and the last return only satisfies the compiler.
      const Place& lead = [&]() -> const Place& {
        for (const auto& fp : frames)
          if (fp.first == parents[0]) return fp.second;
        return frames[0].second;
      }();
      // Even trials run at version 0 and odd ones at version 2, so both are exercised against the
      // same reference.
      const Shape got = run(moved, parents, trial % 2 ? 2 : 0, &r);
      // The reference is moved into the lead's frame, rather than the result into the root, so the
      // numbers compared are the ones the construction stored.
      expectSameGeometry(s.type, mapInto(s.type, world, lead), got, tol);
    }
  }
}

// Distances and angles do not change under rigid changes of the frames their inputs lie in.
TEST_F(Rigid, ValuesUnderRandomRigidChangesOfTheirFrames) {
  const vector n1 = unit({0.2, 0.3, 0.93}), u1 = unit({1, 0.2, 0.1}), u2 = unit({0.1, 1, 0.3});
  // Like Case, but the result is a number. It belongs to no frame, so there is no lead and nothing
  // has to be mapped back.
  struct ValueCase {
    const char* name;
    std::vector<std::pair<uint8_t, Shape>> inputs;
    std::function<uint32_t(World&, const Inputs&, valu*)> call;
  };
  // Where a third input is listed it goes in as the first argument, the line or plane that the
  // measurement refers to; the other two-input calls on points and vectors pass null there.
  const std::vector<ValueCase> cases = {
      {"dist_2Po", {{QFEAT_POINT, S({0.3, -1, 2})}, {QFEAT_POINT, S({1.7, 0.4, -0.5})}},
       [](World& w, const Inputs& in, valu* v) { return dist_2Po(nullptr, in[0], in[1], w.datum_, v); }},
      {"dist_2Po line", {{QFEAT_POINT, S({0.3, -1, 2})}, {QFEAT_POINT, S({1.7, 0.4, -0.5})}, {QFEAT_LINE, S({0, 1, 2}, u1)}},
       [](World& w, const Inputs& in, valu* v) { return dist_2Po(in[2], in[0], in[1], w.datum_, v); }},
      {"dist_2Po plane", {{QFEAT_POINT, S({0.3, -1, 2})}, {QFEAT_POINT, S({1.7, 0.4, -0.5})}, {QFEAT_PLANE, S({0, 1, 2}, n1)}},
       [](World& w, const Inputs& in, valu* v) { return dist_2Po(in[2], in[0], in[1], w.datum_, v); }},
      {"dist_PoPatch", {{QFEAT_POINT, S({0.1, 0.05, 0.4})}, {QFEAT_SURFACE_PIECE, surfacePiece()}},
       [](World& w, const Inputs& in, valu* v) { return dist_PoPatch(in[0], in[1], w.datum_, v); }},
      {"angle_2Ve", {{QFEAT_VECTOR, S(u1)}, {QFEAT_VECTOR, S(u2)}},
       [](World& w, const Inputs& in, valu* v) { return angle_2Ve(nullptr, in[0], in[1], w.datum_, v); }},
      {"angle_2Ve plane", {{QFEAT_VECTOR, S(u1)}, {QFEAT_VECTOR, S(u2)}, {QFEAT_PLANE, S({0, 1, 2}, n1)}},
       [](World& w, const Inputs& in, valu* v) { return angle_2Ve(in[2], in[0], in[1], w.datum_, v); }},
  };
  std::mt19937 rng(142);
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Makes the inputs at the given places, measures once under the given version and returns the
    // number. The list where pairs each input with its parent and that parent's placement in the
    // root, and the two must agree.
    auto once = [&](const std::vector<std::pair<gentStru*, Place>>& where, uint32_t version) {
      Inputs in;
      std::vector<std::vector<uint8_t>> was;
      for (size_t i = 0; i < c.inputs.size(); ++i) {
        const auto& [type, shape] = c.inputs[i];
        const Shape local = mapInto(type, shape, where[i].second);
        in.push_back(feature(type, where[i].first, local.data(), 8 * local.size()));
        was.emplace_back(bytesOf(in.back()), bytesOf(in.back()) + gentDataSize(in.back()));
      }
      valu* v = value(20, 0.0);
      // Cleared so that the state of 4 checked below can only come from the measurement itself.
      v->state = 0;
      setDataStructureVersion(version);
      EXPECT_EQ(c.call(*this, in, v), 0u);
      EXPECT_EQ(getDataStructureVersion(), version);
      setDataStructureVersion(2);
      EXPECT_EQ(v->state, 4);
      EXPECT_EQ(qfeatBlock(v->station), home_);
      EXPECT_EQ(v->condition.kind, QFEAT_COND_CURRENT);
      for (size_t i = 0; i < in.size(); ++i)
        EXPECT_EQ(std::memcmp(was[i].data(), bytesOf(in[i]), was[i].size()), 0) << i;
      return v->value;
    };
    // With the identity placement mapInto leaves the shapes as they are, so this is the value in
    // root coordinates.
    const double world = once(std::vector<std::pair<gentStru*, Place>>(c.inputs.size(), {root_, identityPlace()}), 2);
    for (int trial = 0; trial < 4; ++trial) {
      const Place pa = randomPlace(rng), pb = randomPlace(rng);
      gentStru* fa = frame(root_, pa);
      gentStru* fb = frame(fa, pb);
      // B is nested in A, hence the composed placement. The root is a candidate too, so inputs at
      // different depths of the tree get combined.
      const std::pair<gentStru*, Place> frames[] = {{fa, pa}, {fb, compose(pa, pb)}, {root_, identityPlace()}};
      std::vector<std::pair<gentStru*, Place>> where;
      for (size_t i = 0; i < c.inputs.size(); ++i)
        where.push_back(frames[std::uniform_int_distribution<size_t>(0, 2)(rng)]);
      // Trials alternate between versions 1 and 0. Together with the reference at version 2, all
      // three are covered.
      EXPECT_NEAR(once(where, trial % 2 ? 0 : 1), world, 1e-9);
    }
  }
}

}  // namespace
