// Curve pieces: a smooth curve through 2 to 265 points in a frame whose X axis runs along the
// chord; y and z are natural cubic splines over the local x. Construction, evaluation,
// tangents, closest-point and intersection searches, proximity and offsetting across a patch.
#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <vector>

#include "patch_internal.h"
#include "qfit/minimize.h"
#include "vorn/assert.h"

using namespace qshape;

namespace {

constexpr int kMaxKnots = 265;
constexpr double kSearchTol = 1e-6;
// Half the span of the central difference in tangent, in the same length units as the local x.
constexpr double kDiffStep = 1e-6;
constexpr double kNaturalEnd = 1e30;
// The pointCpaPatch status that makes fragOffset give up altogether; a negative status drops just
// the knot in hand.
constexpr int kOffsetStop = 15;

// Second derivative of y at knot i: the first two in curvY, the others in curvYTail.
double curvY(const frag& f, int i) {
  VORN_ASSERT(i >= 0 && i < kMaxKnots);
  return i < 2 ? f.curvY[i] : f.curvYTail[i - 2];
}
void setCurvY(frag& f, int i, double v) {
  VORN_ASSERT(i >= 0 && i < kMaxKnots);
  (i < 2 ? f.curvY[i] : f.curvYTail[i - 2]) = v;
}

// Aligned, 1-based working copy of a piece's splines (index 0 unused).
class FragCurve {
 public:
  // Knot i of the record goes to index i + 1, the numbering that spline and splint take. Clamping
  // the count to 0..265 keeps a bad count from reading past the record's arrays.
  explicit FragCurve(const frag& f)
      : frame_(f.frame), n_(std::clamp<int>(f.count, 0, kMaxKnots)), length_(f.length) {
    const auto size = static_cast<std::size_t>(n_) + 1;
    x_.assign(size, 0.0);
    y_.assign(size, 0.0);
    z_.assign(size, 0.0);
    y2_.assign(size, 0.0);
    z2_.assign(size, 0.0);
    for (int i = 0; i < n_; ++i) {
      const auto k = static_cast<std::size_t>(i) + 1;
      x_[k] = f.knotX[i];
      y_[k] = f.knotY[i];
      z_[k] = f.knotZ[i];
      y2_[k] = curvY(f, i);
      z2_[k] = f.curvZ[i];
    }
  }
  double length() const { return length_; }
  point local(double t) const {
    point p{t, 0.0, 0.0};
    // With fewer than two knots there is no spline to evaluate, so the curve is its chord, y = z =
    // 0. t is not limited to 0..length: the searches may ask for points beyond either end.
    if (n_ < 2) return p;
    splint(x_.data(), y_.data(), y2_.data(), n_, t, &p.y);
    splint(x_.data(), z_.data(), z2_.data(), n_, t, &p.z);
    return p;
  }
  point at(double t) const {
    point p = local(t);
    pointResolve(1, &frame_, &p);
    return p;
  }
  // Unit direction of increasing t, from two points 2e-6 apart in local x. At an end knot one of
  // the two lies outside the knot span.
  point tangent(double t) const {
    point d = sub(at(t + kDiffStep), at(t - kDiffStep));
    vectorNormalize(&d);
    return d;
  }

 private:
  xfrm frame_;
  int n_;
  double length_;
  std::vector<double> x_, y_, z_, y2_, z2_;
};

bool knotsIncrease(int n, const double* x) {
  for (int i = 1; i < n; ++i) {
    // The negated test rejects a NaN as well as equal or falling neighbours.
    if (!(x[i] > x[i - 1])) return false;
  }
  return true;
}

// Natural splines of y and z over x (0-based, n values) into the record's arrays.
void buildSplines(int n, const double* x, const double* y, const double* z, frag* piece) {
  VORN_ASSERT(n >= 2 && n <= kMaxKnots && knotsIncrease(n, x));
  const auto size = static_cast<std::size_t>(n) + 1;
  // spline works on 1-based arrays, hence the extra element and the shift by one here and in the
  // copy back. Only the second derivatives are written to the record; knots and count are the
  // caller's job.
  std::vector<double> xs(size), ys(size), zs(size), y2(size), z2(size);
  for (int i = 0; i < n; ++i) {
    xs[static_cast<std::size_t>(i) + 1] = x[i];
    ys[static_cast<std::size_t>(i) + 1] = y[i];
    zs[static_cast<std::size_t>(i) + 1] = z[i];
  }
  spline(xs.data(), ys.data(), n, kNaturalEnd, kNaturalEnd, y2.data());
  spline(xs.data(), zs.data(), n, kNaturalEnd, kNaturalEnd, z2.data());
  for (int i = 0; i < n; ++i) {
    setCurvY(*piece, i, y2[static_cast<std::size_t>(i) + 1]);
    piece->curvZ[i] = z2[static_cast<std::size_t>(i) + 1];
  }
}

// Powell's search over the curve's parameters (and a line's), x holding the start values;
// the objective is a closure over its target.
int search(qfit::MinObjective f, int n, double* x, double* fmin) {
  // x is 0-based, but the objective receives its parameters 1-based: x[0] arrives as v[1] and x[1]
  // as v[2]. On return x holds the parameters found.
  return qfit::minimize(f, kSearchTol, n, x, fmin);
}

}  // namespace

extern "C" {

// Returns -1 for fewer than 2 points, -2 for more than 265, -3 when the first and last points
// coincide (no chord) and -4 when local x does not strictly increase. On -3 the count alone is
// written; the other failures leave the record as it was.
int fragCreate(int n, const point* points, frag* piece) {
  if (n < 2) return -1;
  if (n > kMaxKnots) return -2;
  const point first = points[0];
  point c = sub(points[n - 1], first);
  const double length = vectorNormalize(&c);
  if (length == 0.0) {
    piece->count = static_cast<uint16_t>(n);
    return -3;
  }
  // The chord alone does not fix the turn about itself, so a coordinate axis picked from its
  // components serves as the frame's second direction.
  point e{0.0, 0.0, 0.0};
  set(e, vectorMinorIndex(&c), 1.0);
  xfrm frame;
  xfrmFromOriginUectorUector(&first, &c, &e, &frame);
  std::vector<double> x(static_cast<std::size_t>(n)), y(x.size()), z(x.size());
  for (int i = 0; i < n; ++i) {
    point k = points[i];
    pointResolve(0, &frame, &k);
    x[static_cast<std::size_t>(i)] = k.x;
    y[static_cast<std::size_t>(i)] = k.y;
    z[static_cast<std::size_t>(i)] = k.z;
  }
  // Points (0,0,0), (1,1,0), (2,0,0) give local x 0, 1, 2 and pass; with (3,1,0) in the middle
  // they give 0, 3, 2 and fail. The test comes before the first write to the record.
  if (!knotsIncrease(n, x.data())) return -4;  // folds back: no spline over x exists
  piece->count = static_cast<uint16_t>(n);
  piece->length = length;
  piece->frame = frame;
  for (int i = 0; i < n; ++i) {
    piece->knotX[i] = x[static_cast<std::size_t>(i)];
    piece->knotY[i] = y[static_cast<std::size_t>(i)];
    piece->knotZ[i] = z[static_cast<std::size_t>(i)];
  }
  buildSplines(n, x.data(), y.data(), z.data(), piece);
  return 0;
}

// Refits the second derivatives to the knots now in the record, under the same rule of increasing
// x. Count, length and frame are taken as they stand.
int fragRebuild(frag* piece) {
  const int n = piece->count;
  if (n < 2 || n > kMaxKnots) return -1;
  std::vector<double> x(static_cast<std::size_t>(n)), y(x.size()), z(x.size());
  for (int i = 0; i < n; ++i) {
    x[static_cast<std::size_t>(i)] = piece->knotX[i];
    y[static_cast<std::size_t>(i)] = piece->knotY[i];
    z[static_cast<std::size_t>(i)] = piece->knotZ[i];
  }
  if (!knotsIncrease(n, x.data())) return -4;
  buildSplines(n, x.data(), y.data(), z.data(), piece);
  return 0;
}

void fragClone(const frag* source, frag* target) {
  if (source && target && source != target) *target = *source;
}

// The index is checked against the capacity, not the piece's count, so the caller must keep i
// below the count to get a real knot.
void fragKnot(int i, const frag* piece, point* out) {
  if (i < 0 || i >= kMaxKnots) return;  // outside the record: out stays as it was
  point k{piece->knotX[i], piece->knotY[i], piece->knotZ[i]};
  const xfrm f = piece->frame;
  pointResolve(1, &f, &k);
  *out = k;
}

// t is a local x in length units, not a fraction. Each call copies the whole piece into a new
// FragCurve, so loops do better to hold one, as the searches do.
void fragSolve(const frag* piece, double t, point* out) { *out = FragCurve(*piece).at(t); }

void fragTangentFromPrm(const frag* piece, double t, uector* out) {
  *out = FragCurve(*piece).tangent(t);
}

// p is the target on entry and the curve point found on return; t likewise carries the start value
// in and the result out, a null t starting at mid-chord. The search is local, so the start can
// decide which minimum is found, and the result may lie outside 0..length.
int pointCpaFrag(const frag* piece, double* t, double* dist, point* p) {
  const FragCurve c(*piece);
  double x[1] = {t ? *t : c.length() / 2.0};
  const point target = *p;
  double fmin = 0.0;
  const int status = search(
      [&](const double* v) {
        const point s = c.at(v[1]);
        return distBetweenPoints(&s, &target);
      },
      1, x, &fmin);
  *p = c.at(x[0]);
  *dist = fmin;
  if (t) *t = x[0];
  return status;
}

// prm[0] is the curve's local x and prm[1] the multiple of the line's direction from its base
// point. A null prm starts from mid-chord and the base point.
int lineCpaFrag(const frag* piece, const line* ln, double prm[2], double* dist) {
  const FragCurve c(*piece);
  double x[2] = {prm ? prm[0] : c.length() / 2.0, prm ? prm[1] : 0.0};
  const line target = *ln;
  double fmin = 0.0;
  const int status = search(
      [&](const double* v) {
        const point s = c.at(v[1]);
        const point q = axpy(target.p, v[2], target.u);
        return distBetweenPoints(&s, &q);
      },
      2, x, &fmin);
  *dist = fmin;
  if (prm) {
    prm[0] = x[0];
    prm[1] = x[1];
  }
  return status;
}

int planeCpaFrag(const frag* piece, const plane* pl, double* t, double* dist) {
  const FragCurve c(*piece);
  double x[1] = {t ? *t : c.length() / 2.0};
  const plane target = *pl;
  double fmin = 0.0;
  const int status = search(
      [&](const double* v) {
        const point s = c.at(v[1]);
        return std::fabs(distBetweenPoints1D(&target.normal, &s, &target.p));
      },
      1, x, &fmin);
  // The search minimised the absolute distance, so the signed one is formed afresh at the point
  // found.
  const point s = c.at(x[0]);
  *dist = distBetweenPoints1D(&pl->normal, &pl->p, &s);
  if (t) *t = x[0];
  return status;
}

// Tests where along the chord the closest point falls, not how far p is from the curve. tol is a
// fraction of the length: for length 10, 0.5 accepts t from 0 to 10 and 0.6 from -1 to 11.
int pointProxFrag(double tol, const frag* piece, const point* p) {
  const double half = piece->length / 2.0;
  double t = half, dist = 0.0;
  point q = *p;
  pointCpaFrag(piece, &t, &dist, &q);
  return std::fabs(half - t) <= tol * piece->length ? 1 : 0;
}

int fragPrmFromUector(const frag* piece, const uector* u, double* t) {
  double x[1];
  int status;
  point foot;
  {
    const FragCurve c(*piece);
    x[0] = t ? *t : c.length() / 2.0;
    const point dir = *u;
    double fmin = 0.0;
    // 0 where the tangent is perpendicular to dir, 1 where it is parallel.
    status = search(
        [&](const double* v) {
          const point T = c.tangent(v[1]);
          point A = cross(dir, T);
          // A tangent parallel to dir leaves no perpendicular to build B from. Otherwise B is the
          // unit part of dir across T, and its dot with a unit dir is the sine of their angle: at
          // 60 degrees the value is 1 - 0.866 = 0.134.
          if (vectorNormalize(&A) == 0.0) return 1.0;
          point B = cross(T, A);
          vectorNormalize(&B);
          return 1.0 - std::fabs(dot(B, dir));
        },
        1, x, &fmin);
    foot = c.at(x[0]);
  }
  // A solution beyond the ends of the piece is refused, and t keeps its start value.
  if (pointProxFrag(0.5, piece, &foot) == 0) return -3;
  if (t) *t = x[0];
  return status;
}

// Moves each usable knot and refits a piece through the survivors, with a new chord and frame. A
// result of -1 means failed allocation or fewer than two knots left; -4 means a stopped patch
// search or moved knots that fold back.
int fragOffset(double distance, int side, const patch* surface, double tol, frag* piece) {
  const FragCurve c(*piece);
  const int n = std::clamp<int>(piece->count, 0, kMaxKnots);
  std::vector<point> moved;
  std::unique_ptr<frag> rebuilt;
  try {
    moved.reserve(static_cast<std::size_t>(n));
    rebuilt = std::make_unique<frag>();
  } catch (const std::bad_alloc&) {
    return -1;
  }
  const PatchSurface s(*surface);
  double uv[2] = {0.0, 0.0};
  for (int i = 0; i < n; ++i) {
    point q;
    fragKnot(i, piece, &q);
    double d = 0.0;
    if (pointProxPatch(tol, surface, &q, &d) == 0) continue;
    const point T = c.tangent(piece->knotX[i]);
    point foot = q;
    const int status = pointCpaPatch(surface, uv, &d, &foot);
    if (status == kOffsetStop) return -4;
    if (status < 0) continue;  // no sound foot point: the knot is dropped
    const point N = s.normal(uv[0], uv[1]);
    point D = N;
    // Sides 1 and 2 move within the surface, to opposite sides of the curve: T = (1,0,0) and N =
    // (0,0,1) give (0,-1,0) for side 1 and (0,1,0) for side 2. Other values move along the normal.
    if (side == 1 || side == 2) {
      D = side == 1 ? cross(T, N) : cross(N, T);
      vectorNormalize(&D);
    }
    moved.push_back(axpy(q, distance, D));
  }
  const int status = fragCreate(static_cast<int>(moved.size()), moved.data(), rebuilt.get());
  // The refit goes to a separate record, so a failure leaves the caller's piece unchanged.
  if (status == 0) *piece = *rebuilt;
  return status;
}

}  // extern "C"
