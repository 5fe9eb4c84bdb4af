// Surface patches: a thin-plate spline height field over a local frame with a circular
// footprint; constructions, evaluation, normals, offsetting and scaling, coverage, and the
// closest-point, intersection and containment functions.
#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "patch_internal.h"
#include "qfit/minimize.h"

using namespace qshape;

namespace {

// Fits a thin-plate spline z = height(u, v) through knots held in a local frame and answers
// geometric queries on it. The constructions fill the frame and radius, then placeKnots writes the
// local knots, solves for the coefficients and moves the frame origin onto the surface. The
// surface queries first copy the record into a PatchSurface, so they work on a snapshot and may
// overwrite the record afterwards. Searches run over (u, v) in frame coordinates, while points
// enter and leave in parent coordinates; pointResolve with 0 goes into the frame and with 1 comes
// back out.
constexpr int kMaxKnots = 81;
// Widens the closest-point search beyond the footprint radius: with radius 10, u and v may run to
// 16.18 either way.
constexpr double kGolden = 1.618034;
constexpr double kSearchTol = 1e-6;
constexpr double kDiffStep = 1e-6;
constexpr double kHalvingTol = 1e-14;
// Guarantees that the halving search ends: for parameters near 100 neighbouring doubles are about
// 1.4e-14 apart, so rounding can keep an interval from shrinking below kHalvingTol.
constexpr int kMaxHalvingPasses = 400;

// r^2 ln r from r^2; 0 at and near the knot itself.
double tps(double r2) { return r2 <= 1e-14 ? 0.0 : r2 * std::log(std::sqrt(r2)); }

// Solves the spline system of the patch's knots into coef.
void buildSpline(patch* pt) {
  // The first n unknowns are the knot weights, the last three the constant, u and v terms of a
  // plane. The three extra rows force the weights to sum to zero and to have no first moment in x
  // or y, which makes the system square. PatchSurface::height depends on this coefficient order.
  const int n = pt->count;
  const int m = n + 3;
  std::vector<double> A(static_cast<std::size_t>(m) * m, 0.0), b(static_cast<std::size_t>(m), 0.0);
  auto at = [&](int i, int j) -> double& { return A[static_cast<std::size_t>(i) * m + j]; };
  for (int i = 0; i < n; ++i) {
    const point ki = pt->knot[i];
    for (int j = 0; j < n; ++j) {
      const point kj = pt->knot[j];
      const double dx = kj.x - ki.x, dy = kj.y - ki.y;
      at(i, j) = tps(dx * dx + dy * dy);
    }
    at(i, n) = 1.0;
    at(i, n + 1) = ki.x;
    at(i, n + 2) = ki.y;
    at(n, i) = 1.0;
    at(n + 1, i) = ki.x;
    at(n + 2, i) = ki.y;
    // Only the knot rows get a right-hand side; the three side conditions keep the zeros from the
    // initialization.
    b[static_cast<std::size_t>(i)] = ki.z;
  }
  solveSystemLU(static_cast<unsigned>(m), A.data(), b.data());
  for (int i = 0; i < m; ++i) pt->coef[i] = b[static_cast<std::size_t>(i)];
}

// Steps 5 to 7 of the constructions: knots into the frame, spline, origin onto the surface.
void placeKnots(int n, const point* points, patch* pt) {
  const xfrm frame = pt->frame;
  for (int i = 0; i < n; ++i) {
    point k = points[i];
    pointResolve(0, &frame, &k);
    pt->knot[i] = k;
  }
  // This first solve exists for the search below, which needs a surface before it can find the
  // point nearest the origin.
  buildSpline(pt);
  const point origin = frame.t;
  // Starting c at the origin means that a search without a result gives d = 0 and leaves the frame
  // where it is.
  point c = origin;
  double dist = 0.0;
  double prm[2] = {0.0, 0.0};
  PatchSurface(*pt).closest(origin, prm, dist, c);
  const point d = sub(c, origin);
  xfrm moved = pt->frame;
  moved.t = add(origin, d);
  pt->frame = moved;
  // The knots are relative to the old origin, so they must move by -d to stay fixed in the parent
  // system. If the origin rises by 2 along local Z, each knot's z drops by 2. The direction is
  // rotated into the frame first because d is in parent coordinates.
  point dir = neg(d);
  const double len = vectorNormalize(&dir);
  if (len > 1e-6) {
    vectorResolve(0, &frame.r, &dir);
    for (int i = 0; i < n; ++i) pt->knot[i] = axpy(pt->knot[i], len, dir);
  }
  // The coefficients belong to the knot positions just changed, so they are solved again.
  buildSpline(pt);
}

// Objectives bounded by lim in both parameters: -1 beyond, else 0 and the value of f.
template <class F>
auto boundedBy(double lim, F f) {
  // The minimizer hands over parameters counted from 1, hence x[1] and x[2]. Returning -1 without
  // setting value marks a trial outside the square.
  return [lim, f](const double* x, double* value) {
    if (std::fabs(x[1]) > lim || std::fabs(x[2]) > lim) return -1;
    *value = f(x[1], x[2]);
    return 0;
  };
}

// Final steps of both closest-point searches: foot, signed distance, parameters, containment.
int finishClosest(const PatchSurface& s, const point& target, double u, double v, double found,
                  int status, double* prm, double* dist, point* p) {
  // The distance is negative when the target lies on the side the normal points away from. Foot,
  // distance and parameters are written before the containment test, so a -1 from here still comes
  // with a usable foot.
  const point foot = s.at(u, v);
  const point nrm = s.normal(u, v);
  *p = foot;
  *dist = dot(sub(target, foot), nrm) < 0.0 ? -found : found;
  if (prm) {
    prm[0] = u;
    prm[1] = v;
  }
  return s.contains(foot) ? status : -1;
}

}  // namespace

namespace qshape {

PatchSurface::PatchSurface(const patch& pt)
    : frame_(pt.frame), n_(std::clamp<int>(pt.count, 0, kMaxKnots)), radius_(pt.radius) {
  // The count is clamped to the record's capacity before it sizes the copies, and there are three
  // more coefficients than knots for the plane terms.
  knots_.resize(static_cast<std::size_t>(n_));
  coef_.resize(static_cast<std::size_t>(n_) + 3);
  for (int i = 0; i < n_; ++i) knots_[static_cast<std::size_t>(i)] = pt.knot[i];
  for (int i = 0; i < n_ + 3; ++i) coef_[static_cast<std::size_t>(i)] = pt.coef[i];
}

double PatchSurface::height(double u, double v) const {
  // Starts with the plane part, then adds each knot's weighted radial term; a knot contributes
  // nothing at its own position because tps(0) is 0.
  double z = coef_[static_cast<std::size_t>(n_)] + coef_[static_cast<std::size_t>(n_) + 1] * u +
             coef_[static_cast<std::size_t>(n_) + 2] * v;
  for (int i = 0; i < n_; ++i) {
    const point& k = knots_[static_cast<std::size_t>(i)];
    const double dx = u - k.x, dy = v - k.y;
    z += coef_[static_cast<std::size_t>(i)] * tps(dx * dx + dy * dy);
  }
  return z;
}

point PatchSurface::at(double u, double v) const {
  point p{u, v, height(u, v)};
  pointResolve(1, &frame_, &p);
  return p;
}

// The order of the cross product fixes the side: with local tangents (1, 0, a) and (0, 1, b) it
// gives (-a, -b, 1), whose Z is positive. Swapping them would flip the sign of the distances in
// finishClosest.
point PatchSurface::normal(double u, double v) const {
  point a = at(u - kDiffStep, v), b = at(u + kDiffStep, v);
  point tu = sub(b, a);
  vectorNormalize(&tu);
  a = at(u, v - kDiffStep);
  b = at(u, v + kDiffStep);
  point tv = sub(b, a);
  vectorNormalize(&tv);
  point n;
  vectorCross(&tu, &tv, &n);
  vectorNormalize(&n);
  return n;
}

int PatchSurface::closest(const point& p, double prm[2], double& dist, point& foot,
                          bool* found) const {
  if (found) *found = false;
  // A target that is not a finite point has no foot point (the objective would be NaN
  // everywhere, which the minimizer takes for a minimum).
  if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) return -1;
  double x[2] = {prm[0], prm[1]};
  const double lim = kGolden * radius_;
  bounds b[2] = {{-lim, lim}, {-lim, lim}};
  double fmin = 0.0;
  const auto distance = boundedBy(lim, [&](double u, double v) {
    const point s = at(u, v);
    return distBetweenPoints(&p, &s);
  });
  // A negative status leaves prm, dist and foot untouched; placeKnots and pointCpaPatch rely on
  // that.
  const int status = qfit::minimizeBounded(distance, kSearchTol, 2, b, x, &fmin);
  if (status < 0) return status;
  if (found) *found = true;
  return finishClosest(*this, p, x[0], x[1], fmin, status, prm, &dist, &foot);
}

// Tries the triangles formed by the frame origin and each pair of knots and stops at the first
// that accepts the point. With 81 knots that is up to 3240 pairs. Fewer than two knots contain
// nothing.
bool PatchSurface::contains(const point& p) const {
  point q = p;
  pointResolve(0, &frame_, &q);
  point o = frame_.t;
  pointResolve(0, &frame_, &o);
  for (int i = 0; i < n_; ++i) {
    for (int j = i + 1; j < n_; ++j) {
      const point V[3] = {o, knots_[static_cast<std::size_t>(i)],
                          knots_[static_cast<std::size_t>(j)]};
      bool pass = true;
      for (int m = 0; m < 3 && pass; ++m) {
        // M is the midpoint of an edge and w points to it from the opposite corner; a point beyond
        // M along w is rejected. For corners (0,0), (2,0), (0,2), the point (2,2) fails at M =
        // (1,1), while (0.5,0.5) passes all three edges. A zero w means a degenerate triangle,
        // which is skipped.
        point M = V[(m + 1) % 3];
        pointBetween(&V[m], &M);
        point w = sub(M, V[(m + 2) % 3]);
        if (vectorNormalize(&w) == 0.0 || dot(w, sub(q, M)) > 0.0) pass = false;
      }
      if (pass) return true;
    }
  }
  return false;
}

}  // namespace qshape

extern "C" {

// The count is cleared first, so returns -1, -2 and -4 leave a record that patchIsNull reports as
// null. The caller's axis is normalized in place, and on -4 it receives the failed result.
int patchCreate(int n, const point* centre, uector* axis, const point* points, patch* pt) {
  pt->count = 0;
  if (n < 3) return -1;
  if (n > kMaxKnots) return -2;
  point ax = *axis;
  if (vectorNormalize(&ax) == 0.0) {
    *axis = ax;
    return -4;
  }
  *axis = ax;
  const point c = *centre;
  pt->count = static_cast<uint16_t>(n);
  // The radius is the largest distance from the axis, measured across it. The point that sets it
  // also orients the frame about the axis; with >= the last of several equally distant points
  // wins.
  double R = 0.0;
  point far = points[0];
  for (int i = 0; i < n; ++i) {
    const point q = points[i];
    const double d = distBetweenPoints2D(&ax, &c, &q);
    if (d >= R) {
      R = d;
      far = q;
    }
  }
  pt->radius = R;
  xfrm frame;
  if (!queryFrame(c, ax, far, frame)) return -3;
  pt->frame = frame;
  placeKnots(n, points, pt);
  return 0;
}

// Takes frame and radius from the caller instead of deriving them, and asks for at least 16
// points. The arguments are checked before the record is touched; the negated radius test also
// rejects NaN.
int patchCreate2(const xfrm* frame, double radius, int n, const point* points, patch* pt) {
  if (n < 16) return -1;
  if (n > kMaxKnots) return -2;
  if (!(radius > 0.0)) return -3;
  pt->count = static_cast<uint16_t>(n);
  pt->radius = radius;
  xfrm f;
  xfrmCopy(frame, &f);
  pt->frame = f;
  placeKnots(n, points, pt);
  return 0;
}

int patchIsNull(const patch* pt) { return pt->count == 0 ? 1 : 0; }

int patchClone(const patch* source, patch* target) {
  if (!source || !target) return -9;
  if (source->count == 0) return -10;
  // Copying a record onto itself is skipped but still counts as success.
  if (source != target) *target = *source;
  return 0;
}

void patchKnot(int i, const patch* pt, point* out) {
  if (i < 0 || i >= kMaxKnots) return;  // outside the record: out stays as it was
  point k = pt->knot[i];
  const xfrm f = pt->frame;
  pointResolve(1, &f, &k);
  *out = k;
}

void patchSolve(const patch* pt, const double prm[2], point* out) {
  *out = PatchSurface(*pt).at(prm[0], prm[1]);
}

void patchNormalFromPrm(const patch* pt, const double prm[2], uector* out) {
  *out = PatchSurface(*pt).normal(prm[0], prm[1]);
}

void patchScale(double factor, patch* pt) {
  // Scaling is about the parent origin, so the frame origin takes the factor too while the
  // rotation stays: factor 2 moves an origin at (1, 2, 3) to (2, 4, 6).
  xfrm f = pt->frame;
  f.t = scale(factor, f.t);
  pt->frame = f;
  for (int i = 0; i < pt->count && i < kMaxKnots; ++i) pt->knot[i] = scale(factor, pt->knot[i]);
  pt->radius *= factor;
}

// Moves each knot along the surface normal at its own (x, y) and builds a new patch from the
// results. The snapshot s lets patchCreate overwrite pt. Since s holds at most 81 knots, -2 can
// only mean a failed allocation here.
int patchOffset(double distance, patch* pt) {
  const PatchSurface s(*pt);
  const int n = s.count();
  std::vector<point> moved;
  try {
    moved.resize(static_cast<std::size_t>(n));
  } catch (const std::bad_alloc&) {
    return -2;
  }
  for (int i = 0; i < n; ++i) {
    const point k = s.knot(i);
    const point at = s.at(k.x, k.y);
    moved[static_cast<std::size_t>(i)] = axpy(at, distance, s.normal(k.x, k.y));
  }
  point origin = s.frame().t;
  uector axis = row(s.frame().r, 2);
  return patchCreate(n, &origin, &axis, moved.data(), pt);
}

// Rates how well the knots surround the origin: distances are summed per quadrant, and the weakest
// sum over 20 is the result, capped at 2. Sums of 50, 30, 40 and 10 give 0.5; an empty quadrant
// gives 0. A knot on a quadrant border counts on both sides.
double patchCoverage(double scaleBy, const patch* pt) {
  const PatchSurface s(*pt);
  point o = s.frame().t;
  pointResolve(0, &s.frame(), &o);
  double q[4] = {0.0, 0.0, 0.0, 0.0};
  for (int i = 0; i < s.count(); ++i) {
    const point k = s.knot(i);
    const double d = distBetweenPoints(&k, &o) / scaleBy;
    if (k.x >= o.x && k.y >= o.y) q[0] += d;
    if (k.x <= o.x && k.y >= o.y) q[1] += d;
    if (k.x <= o.x && k.y <= o.y) q[2] += d;
    if (k.x >= o.x && k.y <= o.y) q[3] += d;
  }
  double r = 2.0;
  for (double v : q) r = std::fmin(r, v / 20.0);
  return r;
}

void patchCoverage_ref(double scaleBy, const patch* pt, double* out) {
  const double r = patchCoverage(scaleBy, pt);
  if (out) *out = r;
}

int pointInPatch(const patch* pt, const point* p) { return PatchSurface(*pt).contains(*p) ? 1 : 0; }

int pointProxPatch(double tol, const patch* pt, const point* p, double* dist) {
  // Measures across the frame's Z axis only, so height above the surface plays no part. With
  // radius 10 and tol 1.1, points closer than 11 to the axis pass.
  const xfrm f = pt->frame;
  const point z = row(f.r, 2);
  const double d = distBetweenPoints2D(&z, &f.t, p);
  *dist = d;
  return d < tol * pt->radius ? 1 : 0;
}

// On entry p is the target and prm an optional start, (0, 0) if null; on success they become foot
// and parameters.
int pointCpaPatch(const patch* pt, double prm[2], double* dist, point* p) {
  const PatchSurface s(*pt);
  double x[2] = {prm ? prm[0] : 0.0, prm ? prm[1] : 0.0};
  double d = 0.0;
  point foot = *p;
  bool found = false;
  const int status = s.closest(*p, x, d, foot, &found);
  if (!found) return status;  // no foot point: outputs left alone
  *p = foot;
  *dist = d;
  if (prm) {
    prm[0] = x[0];
    prm[1] = x[1];
  }
  return status;
}

// Solves the same task as pointCpaPatch without the minimizer, by shrinking an interval for u and
// one for v. Each pass samples low, middle and high of one parameter with the other at its middle,
// and keeps the half around the nearest sample. From -10, 0, 10 a nearest middle leaves -5, 0, 5.
// A successful return value is the number of passes.
int ptCpaPatch(const patch* pt, double prm[2], double* dist, point* p) {
  const PatchSurface s(*pt);
  const point target = *p;
  const double R = s.radius();
  double lo[2], mid[2], hi[2], width[2];
  for (int k = 0; k < 2; ++k) {
    // The ends lie slightly beyond R so that a search that settles on an end is recognized by the
    // range test after the loop.
    lo[k] = -R - 1e-6;
    mid[k] = prm ? prm[k] : 0.0;
    hi[k] = R + 1e-6;
    width[k] = 2.0 * R;
  }
  double chosen[2] = {mid[0], mid[1]};
  int passes = 0;
  while ((kHalvingTol < width[0] || kHalvingTol < width[1]) && passes < kMaxHalvingPasses) {
    ++passes;
    double d[2][3];
    const double vals[2][3] = {{lo[0], mid[0], hi[0]}, {lo[1], mid[1], hi[1]}};
    for (int j = 0; j < 3; ++j) {
      point a = s.at(vals[0][j], mid[1]);
      d[0][j] = distBetweenPoints(&target, &a);
      point b = s.at(mid[0], vals[1][j]);
      d[1][j] = distBetweenPoints(&target, &b);
    }
    for (int k = 0; k < 2; ++k) {
      int pos = 0;
      for (int j = 1; j < 3; ++j) {
        if (d[k][j] < d[k][pos]) pos = j;
      }
      chosen[k] = vals[k][pos];
      // A parameter that is already narrow enough keeps its interval, but its best sample is still
      // updated while the other one shrinks.
      if (!(width[k] > kHalvingTol)) continue;
      if (pos == 0) {
        hi[k] = mid[k];
        mid[k] = (lo[k] + hi[k]) / 2.0;
      } else if (pos == 1) {
        lo[k] = (lo[k] + mid[k]) / 2.0;
        hi[k] = (mid[k] + hi[k]) / 2.0;
      } else {
        lo[k] = mid[k];
        mid[k] = (lo[k] + hi[k]) / 2.0;
      }
      width[k] = hi[k] - lo[k];
    }
  }
  if (std::fabs(chosen[0]) > R || std::fabs(chosen[1]) > R) return -1;
  const point foot = s.at(chosen[0], chosen[1]);
  return finishClosest(s, target, chosen[0], chosen[1], distBetweenPoints(&target, &foot), passes,
                       prm, dist, p);
}

int pointOffsetPatch(double distance, const patch* pt, point* p) {
  double prm[2] = {0.0, 0.0};
  double dist = 0.0;
  // The search overwrites its point, so it gets a copy; p itself is shifted, not its foot. Without
  // a foot, prm stays (0, 0) and the normal there is used, with the negative status returned.
  point q = *p;
  const int status = pointCpaPatch(pt, prm, &dist, &q);
  const point n = PatchSurface(*pt).normal(prm[0], prm[1]);
  *p = axpy(*p, distance, n);
  return status;
}

int patchPrmFromUector(const patch* pt, const uector* u, double prm[2]) {
  const PatchSurface s(*pt);
  point U = *u;
  vectorNormalize(&U);
  const double R = s.radius();
  double x[2] = {prm ? prm[0] : 0.0, prm ? prm[1] : 0.0};
  bounds b[2];
  // The search box is the start plus or minus R, cut to the footprint square: R = 10 and a start
  // of 4 give -6 to 10.
  for (int k = 0; k < 2; ++k) b[k] = bounds{std::fmax(x[k] - R, -R), std::fmin(x[k] + R, R)};
  double fmin = 0.0;
  const point o = s.frame().t;
  // Minimizes the signed height along U, so the result is the surface point lying furthest against
  // U. Measuring from the frame origin only shifts the values by a constant.
  const auto height = boundedBy(R, [&](double pu, double pv) {
    const point q = s.at(pu, pv);
    return distBetweenPoints1D(&U, &o, &q);
  });
  const int status = qfit::minimizeBounded(height, kSearchTol, 2, b, x, &fmin);
  if (status < 0) return status;
  if (!s.contains(s.at(x[0], x[1]))) return -3;
  if (prm) {
    prm[0] = x[0];
    prm[1] = x[1];
  }
  return status;
}

int planeCpaPatch(const patch* pt, const plane* pl, point* out) {
  double prm[2] = {0.0, 0.0};
  // Only the plane's normal is used: moving the plane along it changes all distances equally and
  // not which point is extreme.
  const uector n = pl->normal;
  const int status = patchPrmFromUector(pt, &n, prm);
  if (status >= 0) patchSolve(pt, prm, out);
  return status;
}

// Searches u, v and the position along the line together, without bounds, so the result may lie
// outside the footprint. The distance is unsigned, and dist and prm are written whatever the
// status.
int lineCpaPatch(const patch* pt, const line* ln, double prm[3], double* dist) {
  const PatchSurface s(*pt);
  double x[3] = {prm ? prm[0] : 0.0, prm ? prm[1] : 0.0, prm ? prm[2] : 0.0};
  const line target = *ln;
  double fmin = 0.0;
  const int status = qfit::minimize(
      [&](const double* v) {
        const point q = s.at(v[1], v[2]);
        const point r = axpy(target.p, v[3], target.u);
        return distBetweenPoints(&q, &r);
      },
      kSearchTol, 3, x, &fmin);
  *dist = fmin;
  if (prm) {
    for (int k = 0; k < 3; ++k) prm[k] = x[k];
  }
  return status;
}

}  // extern "C"
