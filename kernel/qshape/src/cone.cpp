// Cones: the closest point with its surface normal, and the one-shot least-squares cone fit.
#include <cmath>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#define QSHAPE_CONE_AVX 1
#include <immintrin.h>
#endif

#include "qfit/jacobian.h"
#include "qfit/workspace.h"

#include "quadric_internal.h"
#include "shapes_internal.h"

using namespace qshape;

namespace {

constexpr int kConePrm = 6;

// The frame of a point p about the cone: origin at the apex, Z along the axis, X from the
// axis towards p. False when p lies on the axis line.
bool coneFrame(const cone& c, const point& p, xfrm& frame) {
  if (xfrmFromOriginUectorPoint(&c.axis.p, &c.axis.u, &p, &frame) != 0) return false;
  xfrmSwapAxes(3, 1, &frame);
  return true;
}

point coneSurfaceNormal(const cone& c, const point& q) {
  xfrm frame;
  if (!coneFrame(c, q, frame)) return neg(c.axis.u);
  point nrm{std::cos(c.angle), 0.0, -std::sin(c.angle)};
  vectorResolve(1, &frame.r, &nrm);
  return nrm;
}

bool angleInRange(double a) { return a > 0.0 && a < 2.0 * std::atan(1.0); }

// Context of coneFit: the caller's set-up record, the work frame, the caller's cone record, the
// work copy of the points and the termination state of the lean fit record.
struct ConeContext {
  const coneFitStru* setup = nullptr;
  xfrm* frame = nullptr;
  cone* shape = nullptr;
  point* work = nullptr;
  qfit::LeanTerm* term = nullptr;
};

bool readConeContext(fitStru* fit, ConeContext& ctx) {
  return readItems(&fit->args, ctx.setup, ctx.frame, ctx.shape, ctx.work, ctx.term);
}

// The cone of the work frame: apex at its origin, axis along its Z axis.
void coneOfFrame(double angle, const xfrm& frame, cone* c) {
  coneInitialize(angle, c);
  lineResolve(1, &frame, &c->axis);
}

// pointCpaCone for many points of one cone: the same operations in the same order, inline, with
// the cone's sine and cosine taken once.
class ConeClosest {
 public:
  explicit ConeClosest(const cone& c) : apex_(c.axis.p), u_(c.axis.u) {
    const struct trig t = trig(c.angle);
    // vectorSpin1(2, t, (0, 0, 1)) and the surface normal (cos, 0, -sin) of the frame.
    ray_ = point{t.sin * 1.0 + t.cos * 0.0, 0.0, t.cos * 1.0 - t.sin * 0.0};
    normal_ = point{std::cos(c.angle), 0.0, -std::sin(c.angle)};
  }

  // p becomes its closest point on the cone, normal the outward surface normal there.
  void operator()(point* p, point* normal) const {
    const point pp = *p;
    rmat r;
    if (!frameRows(pp, r)) {
      *p = apex_;
      *normal = neg(u_);
      return;
    }
    const point v = sub(pp, apex_);
    const point local{dot(row(r, 0), v), dot(row(r, 1), v), dot(row(r, 2), v)};
    const point origin{0.0, 0.0, 0.0};
    const point foot = axpy(origin, dot(sub(local, origin), ray_), ray_);
    const point q = add(resolveOut(r, foot), apex_);
    if (dot(u_, sub(q, apex_)) < 0.0) {
      point w = sub(pp, apex_);
      vectorNormalize(&w);
      *normal = w;
      *p = apex_;
      return;
    }
    *p = q;
    rmat rq;
    *normal = frameRows(q, rq) ? resolveOut(rq, normal_) : neg(u_);
  }

 private:
  // coneFrame's rotation rows for point p (xfrmFromOriginUectorPoint, then axes 3 and 1
  // swapped): false when p lies on the axis line.
  bool frameRows(const point& p, rmat& r) const {
    const point b = sub(p, apex_);
    point r2 = cross(u_, b);
    const double len = lengthOf(r2);
    if (!(len >= kTiny)) return false;
    r2.x /= len;
    r2.y /= len;
    r2.z /= len;
    setRow(r, 0, scale(1.0, cross(r2, u_)));
    setRow(r, 1, scale(1.0, r2));
    setRow(r, 2, scale(1.0, u_));
    return true;
  }
  // vectorResolve(1, r, v).
  static point resolveOut(const rmat& r, const point& v) {
    return add(add(scale(v.x, row(r, 0)), scale(v.y, row(r, 1))), scale(v.z, row(r, 2)));
  }

  point apex_, u_, ray_, normal_;

 public:
#if defined(__SSE2__)
  // The deviations w - (closest point + offset normal) of points w[0] and w[1] into dev[0..5],
  // two lanes doing the operations of operator() in its order; false (nothing written) when
  // either point lies on the axis line or behind the apex, or its foot on the axis line.
  bool pairDeviations(const point* w, double offset, double* dev) const {
    const __m128d ax = _mm_set1_pd(apex_.x), ay = _mm_set1_pd(apex_.y), az = _mm_set1_pd(apex_.z);
    const __m128d ux = _mm_set1_pd(u_.x), uy = _mm_set1_pd(u_.y), uz = _mm_set1_pd(u_.z);
    const __m128d one = _mm_set1_pd(1.0), zero = _mm_setzero_pd(), tiny = _mm_set1_pd(kTiny);
    const double* d = &w->x;
    const __m128d p0 = _mm_loadu_pd(d), p1 = _mm_loadu_pd(d + 2), p2 = _mm_loadu_pd(d + 4);
    const __m128d px = _mm_shuffle_pd(p0, p1, 0b10), py = _mm_shuffle_pd(p0, p2, 0b01),
                  pz = _mm_shuffle_pd(p1, p2, 0b10);

    // frameRows: rows X, Y, Z of the frame through a point (b = point - apex); false lanes in ok.
    struct Rows {
      __m128d xx, xy, xz, yx, yy, yz, zx, zy, zz;
    };
    auto rows = [&](__m128d bx, __m128d by, __m128d bz, Rows& r) {
      __m128d r2x = _mm_sub_pd(_mm_mul_pd(uy, bz), _mm_mul_pd(by, uz));
      __m128d r2y = _mm_sub_pd(_mm_mul_pd(uz, bx), _mm_mul_pd(ux, bz));
      __m128d r2z = _mm_sub_pd(_mm_mul_pd(ux, by), _mm_mul_pd(bx, uy));
      const __m128d ss = _mm_add_pd(_mm_add_pd(_mm_mul_pd(r2x, r2x), _mm_mul_pd(r2y, r2y)),
                                    _mm_mul_pd(r2z, r2z));
      const __m128d len = _mm_and_pd(_mm_sqrt_pd(ss), _mm_cmpgt_pd(ss, zero));
      const int ok = _mm_movemask_pd(_mm_cmpge_pd(len, tiny));
      r2x = _mm_div_pd(r2x, len);
      r2y = _mm_div_pd(r2y, len);
      r2z = _mm_div_pd(r2z, len);
      // cross(r2, u), r2, u, each scaled by 1.
      r.xx = _mm_mul_pd(one, _mm_sub_pd(_mm_mul_pd(r2y, uz), _mm_mul_pd(uy, r2z)));
      r.xy = _mm_mul_pd(one, _mm_sub_pd(_mm_mul_pd(r2z, ux), _mm_mul_pd(r2x, uz)));
      r.xz = _mm_mul_pd(one, _mm_sub_pd(_mm_mul_pd(r2x, uy), _mm_mul_pd(ux, r2y)));
      r.yx = _mm_mul_pd(one, r2x);
      r.yy = _mm_mul_pd(one, r2y);
      r.yz = _mm_mul_pd(one, r2z);
      r.zx = _mm_mul_pd(one, ux);
      r.zy = _mm_mul_pd(one, uy);
      r.zz = _mm_mul_pd(one, uz);
      return ok == 3;
    };
    auto dot3 = [](__m128d a0, __m128d a1, __m128d a2, __m128d b0, __m128d b1, __m128d b2) {
      return _mm_add_pd(_mm_add_pd(_mm_mul_pd(a0, b0), _mm_mul_pd(a1, b1)), _mm_mul_pd(a2, b2));
    };
    // resolveOut: (f.x X + f.y Y) + f.z Z, per coordinate.
    auto out = [](const Rows& r, __m128d fx, __m128d fy, __m128d fz, __m128d& ox, __m128d& oy,
                  __m128d& oz) {
      ox = _mm_add_pd(_mm_add_pd(_mm_mul_pd(fx, r.xx), _mm_mul_pd(fy, r.yx)), _mm_mul_pd(fz, r.zx));
      oy = _mm_add_pd(_mm_add_pd(_mm_mul_pd(fx, r.xy), _mm_mul_pd(fy, r.yy)), _mm_mul_pd(fz, r.zy));
      oz = _mm_add_pd(_mm_add_pd(_mm_mul_pd(fx, r.xz), _mm_mul_pd(fy, r.yz)), _mm_mul_pd(fz, r.zz));
    };

    const __m128d bx = _mm_sub_pd(px, ax), by = _mm_sub_pd(py, ay), bz = _mm_sub_pd(pz, az);
    Rows r;
    if (!rows(bx, by, bz, r)) return false;
    const __m128d lx = dot3(r.xx, r.xy, r.xz, bx, by, bz);
    const __m128d ly = dot3(r.yx, r.yy, r.yz, bx, by, bz);
    const __m128d lz = dot3(r.zx, r.zy, r.zz, bx, by, bz);
    const __m128d rx = _mm_set1_pd(ray_.x), ry = _mm_set1_pd(ray_.y), rz = _mm_set1_pd(ray_.z);
    const __m128d t = dot3(_mm_sub_pd(lx, zero), _mm_sub_pd(ly, zero), _mm_sub_pd(lz, zero), rx, ry, rz);
    const __m128d fx = _mm_add_pd(zero, _mm_mul_pd(t, rx)), fy = _mm_add_pd(zero, _mm_mul_pd(t, ry)),
                  fz = _mm_add_pd(zero, _mm_mul_pd(t, rz));
    __m128d qx, qy, qz;
    out(r, fx, fy, fz, qx, qy, qz);
    qx = _mm_add_pd(qx, ax);
    qy = _mm_add_pd(qy, ay);
    qz = _mm_add_pd(qz, az);
    const __m128d qbx = _mm_sub_pd(qx, ax), qby = _mm_sub_pd(qy, ay), qbz = _mm_sub_pd(qz, az);
    if (_mm_movemask_pd(_mm_cmplt_pd(dot3(ux, uy, uz, qbx, qby, qbz), zero)) != 0) return false;
    Rows rq;
    if (!rows(qbx, qby, qbz, rq)) return false;
    __m128d nx, ny, nz;
    out(rq, _mm_set1_pd(normal_.x), _mm_set1_pd(normal_.y), _mm_set1_pd(normal_.z), nx, ny, nz);
    // q + offset normal (pointTranslate), then w - q.
    const __m128d off = _mm_set1_pd(offset);
    const __m128d ex = _mm_sub_pd(px, _mm_add_pd(qx, _mm_mul_pd(off, nx)));
    const __m128d ey = _mm_sub_pd(py, _mm_add_pd(qy, _mm_mul_pd(off, ny)));
    const __m128d ez = _mm_sub_pd(pz, _mm_add_pd(qz, _mm_mul_pd(off, nz)));
    _mm_storeu_pd(dev, _mm_unpacklo_pd(ex, ey));
    _mm_storeu_pd(dev + 2, _mm_shuffle_pd(ez, ex, 0b10));
    _mm_storeu_pd(dev + 4, _mm_unpackhi_pd(ey, ez));
    return true;
  }
#endif
#if defined(QSHAPE_CONE_AVX)
  // The apex, axis, surface ray and surface normal of the frame, for the lane helpers.
  struct Shape {
    point apex, u, ray, normal;
  };
  Shape shape() const { return {apex_, u_, ray_, normal_}; }

  // pairDeviations for four points w[0..3] into dev[0..11] with AVX, and for eight into
  // dev[0..23] with AVX-512: false (nothing written) when any of them takes the scalar path.
  __attribute__((target("avx"))) bool quadDeviations(const point* w, double offset,
                                                     double* dev) const;
  __attribute__((target("avx512f"))) bool octDeviations(const point* w, double offset,
                                                        double* dev) const;
  // coneFit's residuals dot(w - closest point, normal) - offset of four (eight) points.
  __attribute__((target("avx"))) bool quadResiduals(const point* w, double offset,
                                                    double* res) const;
  __attribute__((target("avx512f"))) bool octResiduals(const point* w, double offset,
                                                       double* res) const;
#endif
};

#if defined(QSHAPE_CONE_AVX)
#define QSHAPE_AVX_INLINE __attribute__((target("avx"), always_inline)) inline

struct Rows4 {
  __m256d xx, xy, xz, yx, yy, yz;  // rows X and Y; row Z is the axis
};

QSHAPE_AVX_INLINE __m256d dot4(__m256d a0, __m256d a1, __m256d a2, __m256d b0, __m256d b1,
                               __m256d b2) {
  return _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(a0, b0), _mm256_mul_pd(a1, b1)),
                       _mm256_mul_pd(a2, b2));
}

// The frame rows through the points b + apex (pairDeviations' rows): false when any lane lies
// on the axis line.
QSHAPE_AVX_INLINE bool rows4(__m256d ux, __m256d uy, __m256d uz, __m256d bx, __m256d by,
                             __m256d bz, Rows4& r) {
  const __m256d zero = _mm256_setzero_pd(), tiny = _mm256_set1_pd(kTiny);
  __m256d r2x = _mm256_sub_pd(_mm256_mul_pd(uy, bz), _mm256_mul_pd(by, uz));
  __m256d r2y = _mm256_sub_pd(_mm256_mul_pd(uz, bx), _mm256_mul_pd(ux, bz));
  __m256d r2z = _mm256_sub_pd(_mm256_mul_pd(ux, by), _mm256_mul_pd(bx, uy));
  const __m256d ss = dot4(r2x, r2y, r2z, r2x, r2y, r2z);
  const __m256d len =
      _mm256_and_pd(_mm256_sqrt_pd(ss), _mm256_cmp_pd(ss, zero, _CMP_GT_OQ));
  const bool ok = _mm256_movemask_pd(_mm256_cmp_pd(len, tiny, _CMP_GE_OQ)) == 0xF;
  r2x = _mm256_div_pd(r2x, len);
  r2y = _mm256_div_pd(r2y, len);
  r2z = _mm256_div_pd(r2z, len);
  r.xx = _mm256_sub_pd(_mm256_mul_pd(r2y, uz), _mm256_mul_pd(uy, r2z));
  r.xy = _mm256_sub_pd(_mm256_mul_pd(r2z, ux), _mm256_mul_pd(r2x, uz));
  r.xz = _mm256_sub_pd(_mm256_mul_pd(r2x, uy), _mm256_mul_pd(ux, r2y));
  r.yx = r2x;
  r.yy = r2y;
  r.yz = r2z;
  return ok;
}

// (f.x X + f.y Y) + f.z Z per coordinate, Z being the axis u.
QSHAPE_AVX_INLINE void out4(const Rows4& r, __m256d ux, __m256d uy, __m256d uz, __m256d fx,
                            __m256d fy, __m256d fz, __m256d& ox, __m256d& oy, __m256d& oz) {
  ox = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(fx, r.xx), _mm256_mul_pd(fy, r.yx)),
                     _mm256_mul_pd(fz, ux));
  oy = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(fx, r.xy), _mm256_mul_pd(fy, r.yy)),
                     _mm256_mul_pd(fz, uy));
  oz = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(fx, r.xz), _mm256_mul_pd(fy, r.yz)),
                     _mm256_mul_pd(fz, uz));
}

// ConeClosest::operator() on the lanes of p: the closest points q and the surface normals n
// there, every lane worked out without branching; false when any lane takes the scalar path
// (on the axis line or behind the apex), its results then being of no use.
QSHAPE_AVX_INLINE bool closest4(const ConeClosest::Shape& k, const __m256d p[3], __m256d q[3],
                                __m256d n[3]) {
  const __m256d ax = _mm256_set1_pd(k.apex.x), ay = _mm256_set1_pd(k.apex.y),
                az = _mm256_set1_pd(k.apex.z);
  const __m256d ux = _mm256_set1_pd(k.u.x), uy = _mm256_set1_pd(k.u.y), uz = _mm256_set1_pd(k.u.z);
  const __m256d zero = _mm256_setzero_pd();
  const __m256d bx = _mm256_sub_pd(p[0], ax), by = _mm256_sub_pd(p[1], ay),
                bz = _mm256_sub_pd(p[2], az);
  Rows4 r;
  const bool ok = rows4(ux, uy, uz, bx, by, bz, r);
  const __m256d lx = dot4(r.xx, r.xy, r.xz, bx, by, bz);
  const __m256d ly = dot4(r.yx, r.yy, r.yz, bx, by, bz);
  const __m256d lz = dot4(ux, uy, uz, bx, by, bz);
  const __m256d rx = _mm256_set1_pd(k.ray.x), ry = _mm256_set1_pd(k.ray.y),
                rz = _mm256_set1_pd(k.ray.z);
  const __m256d t = dot4(_mm256_sub_pd(lx, zero), _mm256_sub_pd(ly, zero),
                         _mm256_sub_pd(lz, zero), rx, ry, rz);
  const __m256d fx = _mm256_add_pd(zero, _mm256_mul_pd(t, rx)),
                fy = _mm256_add_pd(zero, _mm256_mul_pd(t, ry)),
                fz = _mm256_add_pd(zero, _mm256_mul_pd(t, rz));
  out4(r, ux, uy, uz, fx, fy, fz, q[0], q[1], q[2]);
  q[0] = _mm256_add_pd(q[0], ax);
  q[1] = _mm256_add_pd(q[1], ay);
  q[2] = _mm256_add_pd(q[2], az);
  const __m256d qbx = _mm256_sub_pd(q[0], ax), qby = _mm256_sub_pd(q[1], ay),
                qbz = _mm256_sub_pd(q[2], az);
  const __m256d along = dot4(ux, uy, uz, qbx, qby, qbz);
  const bool ahead = _mm256_movemask_pd(_mm256_cmp_pd(along, zero, _CMP_LT_OQ)) == 0;
  Rows4 rq;
  const bool okq = rows4(ux, uy, uz, qbx, qby, qbz, rq);
  out4(rq, ux, uy, uz, _mm256_set1_pd(k.normal.x), _mm256_set1_pd(k.normal.y),
       _mm256_set1_pd(k.normal.z), n[0], n[1], n[2]);
  return ok & ahead & okq;
}

QSHAPE_AVX_INLINE void load4(const point* w, __m256d p[3]) {
  p[0] = _mm256_set_pd(w[3].x, w[2].x, w[1].x, w[0].x);
  p[1] = _mm256_set_pd(w[3].y, w[2].y, w[1].y, w[0].y);
  p[2] = _mm256_set_pd(w[3].z, w[2].z, w[1].z, w[0].z);
}

bool ConeClosest::quadDeviations(const point* w, double offset, double* dev) const {
  __m256d p[3], q[3], n[3];
  load4(w, p);
  if (!closest4(shape(), p, q, n)) return false;
  // q + offset n (pointTranslate), then w - q.
  const __m256d off = _mm256_set1_pd(offset);
  alignas(32) double e[3][4];
  for (int j = 0; j < 3; ++j)
    _mm256_store_pd(e[j], _mm256_sub_pd(p[j], _mm256_add_pd(q[j], _mm256_mul_pd(off, n[j]))));
  for (int k = 0; k < 4; ++k) {
    dev[3 * k] = e[0][k];
    dev[3 * k + 1] = e[1][k];
    dev[3 * k + 2] = e[2][k];
  }
  return true;
}

bool ConeClosest::quadResiduals(const point* w, double offset, double* res) const {
  __m256d p[3], q[3], n[3];
  load4(w, p);
  if (!closest4(shape(), p, q, n)) return false;
  // dot(w - q, n) - offset.
  const __m256d d = dot4(_mm256_sub_pd(p[0], q[0]), _mm256_sub_pd(p[1], q[1]),
                         _mm256_sub_pd(p[2], q[2]), n[0], n[1], n[2]);
  _mm256_storeu_pd(res, _mm256_sub_pd(d, _mm256_set1_pd(offset)));
  return true;
}

// AVX-512 brings fused multiply-add with it: keep every product and sum rounded on its own.
#if !defined(__clang__)
#pragma GCC push_options
#pragma GCC optimize("fp-contract=off")
#endif
#define QSHAPE_512_INLINE __attribute__((target("avx512f"), always_inline)) inline

struct Rows8 {
  __m512d xx, xy, xz, yx, yy, yz;  // rows X and Y; row Z is the axis
};

QSHAPE_512_INLINE __m512d dot8(__m512d a0, __m512d a1, __m512d a2, __m512d b0, __m512d b1,
                               __m512d b2) {
  return _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(a0, b0), _mm512_mul_pd(a1, b1)),
                       _mm512_mul_pd(a2, b2));
}

// The frame rows through the points b + apex (pairDeviations' rows): false when any lane lies
// on the axis line.
QSHAPE_512_INLINE bool rows8(__m512d ux, __m512d uy, __m512d uz, __m512d bx, __m512d by,
                             __m512d bz, Rows8& r) {
  const __m512d zero = _mm512_setzero_pd(), tiny = _mm512_set1_pd(kTiny);
  __m512d r2x = _mm512_sub_pd(_mm512_mul_pd(uy, bz), _mm512_mul_pd(by, uz));
  __m512d r2y = _mm512_sub_pd(_mm512_mul_pd(uz, bx), _mm512_mul_pd(ux, bz));
  __m512d r2z = _mm512_sub_pd(_mm512_mul_pd(ux, by), _mm512_mul_pd(bx, uy));
  const __m512d ss = dot8(r2x, r2y, r2z, r2x, r2y, r2z);
  const __m512d len =
      _mm512_maskz_sqrt_pd(_mm512_cmp_pd_mask(ss, zero, _CMP_GT_OQ), ss);
  const bool ok = _mm512_cmp_pd_mask(len, tiny, _CMP_GE_OQ) == 0xFF;
  r2x = _mm512_div_pd(r2x, len);
  r2y = _mm512_div_pd(r2y, len);
  r2z = _mm512_div_pd(r2z, len);
  r.xx = _mm512_sub_pd(_mm512_mul_pd(r2y, uz), _mm512_mul_pd(uy, r2z));
  r.xy = _mm512_sub_pd(_mm512_mul_pd(r2z, ux), _mm512_mul_pd(r2x, uz));
  r.xz = _mm512_sub_pd(_mm512_mul_pd(r2x, uy), _mm512_mul_pd(ux, r2y));
  r.yx = r2x;
  r.yy = r2y;
  r.yz = r2z;
  return ok;
}

// (f.x X + f.y Y) + f.z Z per coordinate, Z being the axis u.
QSHAPE_512_INLINE void out8(const Rows8& r, __m512d ux, __m512d uy, __m512d uz, __m512d fx,
                            __m512d fy, __m512d fz, __m512d& ox, __m512d& oy, __m512d& oz) {
  ox = _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(fx, r.xx), _mm512_mul_pd(fy, r.yx)),
                     _mm512_mul_pd(fz, ux));
  oy = _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(fx, r.xy), _mm512_mul_pd(fy, r.yy)),
                     _mm512_mul_pd(fz, uy));
  oz = _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(fx, r.xz), _mm512_mul_pd(fy, r.yz)),
                     _mm512_mul_pd(fz, uz));
}

// ConeClosest::operator() on the lanes of p: the closest points q and the surface normals n
// there, every lane worked out without branching; false when any lane takes the scalar path
// (on the axis line or behind the apex), its results then being of no use.
QSHAPE_512_INLINE bool closest8(const ConeClosest::Shape& k, const __m512d p[3], __m512d q[3],
                                __m512d n[3]) {
  const __m512d ax = _mm512_set1_pd(k.apex.x), ay = _mm512_set1_pd(k.apex.y),
                az = _mm512_set1_pd(k.apex.z);
  const __m512d ux = _mm512_set1_pd(k.u.x), uy = _mm512_set1_pd(k.u.y), uz = _mm512_set1_pd(k.u.z);
  const __m512d zero = _mm512_setzero_pd();
  const __m512d bx = _mm512_sub_pd(p[0], ax), by = _mm512_sub_pd(p[1], ay),
                bz = _mm512_sub_pd(p[2], az);
  Rows8 r;
  const bool ok = rows8(ux, uy, uz, bx, by, bz, r);
  const __m512d lx = dot8(r.xx, r.xy, r.xz, bx, by, bz);
  const __m512d ly = dot8(r.yx, r.yy, r.yz, bx, by, bz);
  const __m512d lz = dot8(ux, uy, uz, bx, by, bz);
  const __m512d rx = _mm512_set1_pd(k.ray.x), ry = _mm512_set1_pd(k.ray.y),
                rz = _mm512_set1_pd(k.ray.z);
  const __m512d t = dot8(_mm512_sub_pd(lx, zero), _mm512_sub_pd(ly, zero),
                         _mm512_sub_pd(lz, zero), rx, ry, rz);
  const __m512d fx = _mm512_add_pd(zero, _mm512_mul_pd(t, rx)),
                fy = _mm512_add_pd(zero, _mm512_mul_pd(t, ry)),
                fz = _mm512_add_pd(zero, _mm512_mul_pd(t, rz));
  out8(r, ux, uy, uz, fx, fy, fz, q[0], q[1], q[2]);
  q[0] = _mm512_add_pd(q[0], ax);
  q[1] = _mm512_add_pd(q[1], ay);
  q[2] = _mm512_add_pd(q[2], az);
  const __m512d qbx = _mm512_sub_pd(q[0], ax), qby = _mm512_sub_pd(q[1], ay),
                qbz = _mm512_sub_pd(q[2], az);
  const bool ahead = _mm512_cmp_pd_mask(dot8(ux, uy, uz, qbx, qby, qbz), zero, _CMP_LT_OQ) == 0;
  Rows8 rq;
  const bool okq = rows8(ux, uy, uz, qbx, qby, qbz, rq);
  out8(rq, ux, uy, uz, _mm512_set1_pd(k.normal.x), _mm512_set1_pd(k.normal.y),
       _mm512_set1_pd(k.normal.z), n[0], n[1], n[2]);
  return ok & ahead & okq;
}

QSHAPE_512_INLINE void load8(const point* w, __m512d p[3]) {
  p[0] = _mm512_set_pd(w[7].x, w[6].x, w[5].x, w[4].x, w[3].x, w[2].x, w[1].x, w[0].x);
  p[1] = _mm512_set_pd(w[7].y, w[6].y, w[5].y, w[4].y, w[3].y, w[2].y, w[1].y, w[0].y);
  p[2] = _mm512_set_pd(w[7].z, w[6].z, w[5].z, w[4].z, w[3].z, w[2].z, w[1].z, w[0].z);
}

bool ConeClosest::octDeviations(const point* w, double offset, double* dev) const {
  __m512d p[3], q[3], n[3];
  load8(w, p);
  if (!closest8(shape(), p, q, n)) return false;
  // q + offset n (pointTranslate), then w - q.
  const __m512d off = _mm512_set1_pd(offset);
  alignas(64) double e[3][8];
  for (int j = 0; j < 3; ++j)
    _mm512_store_pd(e[j], _mm512_sub_pd(p[j], _mm512_add_pd(q[j], _mm512_mul_pd(off, n[j]))));
  for (int k = 0; k < 8; ++k) {
    dev[3 * k] = e[0][k];
    dev[3 * k + 1] = e[1][k];
    dev[3 * k + 2] = e[2][k];
  }
  return true;
}

bool ConeClosest::octResiduals(const point* w, double offset, double* res) const {
  __m512d p[3], q[3], n[3];
  load8(w, p);
  if (!closest8(shape(), p, q, n)) return false;
  // dot(w - q, n) - offset.
  const __m512d d = dot8(_mm512_sub_pd(p[0], q[0]), _mm512_sub_pd(p[1], q[1]),
                         _mm512_sub_pd(p[2], q[2]), n[0], n[1], n[2]);
  _mm512_storeu_pd(res, _mm512_sub_pd(d, _mm512_set1_pd(offset)));
  return true;
}

#if !defined(__clang__)
#pragma GCC pop_options
#endif

#endif

// The deviations of the points [first, first + count) of the work copy for the trial
// parameters prm (three per point); false, with nothing written, when the trial leaves the
// valid shapes.
bool coneDeviations(const ConeContext& ctx, const double* prm, int first, int count,
                    double* dev) {
  cone trial;
  trial.axis = trialAxis(*ctx.frame, prm);
  trial.angle = ctx.shape->angle + prm[5];
  if (!angleInRange(trial.angle)) return false;
  const double offset = ctx.setup->offset;
  const ConeClosest closest(trial);
  const point* work = ctx.work + first;
  const int nDev = 3 * count;
  auto one = [&](int i) {
    const point w = work[i];
    point q = w, nrm;
    closest(&q, &nrm);
    q = axpy(q, offset, nrm);  // pointTranslate
    dev[3 * i] = w.x - q.x;
    dev[3 * i + 1] = w.y - q.y;
    dev[3 * i + 2] = w.z - q.z;
  };
  int i = 0;
#if defined(QSHAPE_CONE_AVX)
  if (haveAvx512())
    for (; 3 * i + 23 < nDev; i += 8)
      if (!closest.octDeviations(work + i, offset, dev + 3 * i))
        for (int k = 0; k < 8; ++k) one(i + k);
  if (haveAvx())
    for (; 3 * i + 11 < nDev; i += 4)
      if (!closest.quadDeviations(work + i, offset, dev + 3 * i))
        for (int k = 0; k < 4; ++k) one(i + k);
#endif
#if defined(__SSE2__)
  for (; 3 * i + 5 < nDev; i += 2)
    if (!closest.pairDeviations(work + i, offset, dev + 3 * i)) {
      one(i);
      one(i + 1);
    }
#endif
  for (; 3 * i + 2 < nDev; ++i) one(i);
  return true;
}

int coneEvaluate(fitStru* fit) {
  ConeContext ctx;
  if (!readConeContext(fit, ctx)) return -1;
  if (!coneDeviations(ctx, fit->prm, 0, fit->nDev / 3, fit->dev)) {
    sdaSet(static_cast<unsigned>(fit->nDev), 0.0, fit->dev);
    return FIT_DIVERGING;  // the trial left the valid shapes
  }
  return 0;
}

int coneImprove(fitStru* fit) {
  ConeContext ctx;
  if (!readConeContext(fit, ctx)) return FIT_UPDATE_FAILED;
  const int nPoints = static_cast<int>(ctx.setup->n);
  if (improveUpdate(fit, nPoints, 3,
                    [&ctx](const double* prm, int first, int count, double* dev) {
                      return coneDeviations(ctx, prm, first, count, dev);
                    },
                    false) != 0)  // coneFit's record stays inside it
    return FIT_UPDATE_FAILED;

  const double* prm = fit->prm;
  xfrm& f = *ctx.frame;
  moveWorkFrame(prm, f);
  const double angle = ctx.shape->angle + prm[5];
  if (!angleInRange(angle)) return FIT_DIVERGING;

  expressPoints(f, static_cast<int>(ctx.setup->n), ctx.setup->points, ctx.work);
  coneOfFrame(angle, f, ctx.shape);
  zeroDisplacements(fit, kConePrm);
  fitEvaluate(fit);  // improveFinish on the lean record
  return qfit::fitTerminateLean(fit, *ctx.term);
}

}  // namespace

extern "C" {

void pointCpaCone(const cone* c, point* p, vector* normal) {
  const cone k = *c;
  const point pp = *p;
  xfrm frame;
  if (!coneFrame(k, pp, frame)) {
    *p = k.axis.p;
    *normal = neg(k.axis.u);
    return;
  }
  // The surface ray on p's side, in the frame.
  point local = pp;
  pointResolve(0, &frame, &local);
  point ray{0.0, 0.0, 1.0};
  vectorSpin1(2, trig(k.angle), &ray);
  const line rayLine{{0.0, 0.0, 0.0}, ray};
  pointCpaLine(&rayLine, &local);
  point q = local;
  pointResolve(1, &frame, &q);

  if (distBetweenPoints1D(&k.axis.u, &k.axis.p, &q) < 0.0) {
    point v = sub(pp, k.axis.p);
    vectorNormalize(&v);
    *normal = v;
    *p = k.axis.p;
    return;
  }
  *p = q;
  *normal = coneSurfaceNormal(k, q);
}

int coneFit(const coneFitStru* setup, cone* c, double* residuals) {
  if (!setup || !c || (setup->n > 0 && (!setup->points || !residuals))) return -1;
  const int n = static_cast<int>(setup->n);

  xfrm frame;
  const std::unique_ptr<point, void (*)(void*)> work(
      static_cast<point*>(qfit::tryTakeWork(static_cast<std::size_t>(n) * sizeof(point))),
      [](void* p) { qfit::giveWork(p); });
  if (!work) return -1;

  fitStru fit;
  qfit::LeanTerm term;
  term.tol = kOneShotTol;
  auto init = [&]() {
    // A record that stays here: no row-major jacobian (the steps write it for the least
    // squares only), no deviation tags, no per-deviation termination arrays.
    qfit::fitInitializeLean(kConePrm, 3 * n, kOneShotMaxIterCone, kOneShotTol, coneEvaluate,
                            &fit);
    holdFixedMoves(*setup, &fit);
    if (setup->fixAngle) holdParameter(&fit, 5);

    xfrmCopy(&setup->frame, &frame);
    applyAxisSel(setup->axisSel, &frame);
    expressPoints(frame, n, setup->points, work.get());
    coneOfFrame(c->angle, frame, c);

    pushItems(&fit.args, setup, &frame, c, work.get(), &term);
    fitEvaluate(&fit);  // setupFinish on the lean record
    return qfit::fitTerminateLean(&fit, term) == FIT_CONTINUE ? FIT_CONTINUE : FIT_CONVERGED;
  };
  const int status = iterateFit(init, [&]() { return coneImprove(&fit); });
  fitFree(&fit);

  const ConeClosest closest(*c);
  int i = 0;
#if defined(QSHAPE_CONE_AVX)
  if (haveAvx512())
    for (; i + 7 < n; i += 8)
      if (!closest.octResiduals(setup->points + i, setup->offset, residuals + i)) break;
  if (haveAvx())
    for (; i + 3 < n; i += 4)
      if (!closest.quadResiduals(setup->points + i, setup->offset, residuals + i)) break;
#endif
  for (; i < n; ++i) {
    const point pt = setup->points[i];
    point q = pt, nrm;
    closest(&q, &nrm);
    residuals[i] = dot(sub(pt, q), nrm) - setup->offset;
  }
  return status;
}

}  // extern "C"
