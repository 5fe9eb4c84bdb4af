// The per-point distance loops of the sphere, tube, circle and plane evaluations, two points at
// a time where SSE2 is available (the tube's four with AVX, eight with AVX-512). Every lane does
// the scalar helpers' operations in their order (no fused multiply-add), so the results are
// theirs to the bit.
#include "shapes_internal.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace qshape {

namespace {

#if defined(__SSE2__)
// Coordinates of points i and i + 1 as x = (x_i, x_i+1), y, z.
inline void loadPair(const point* q, __m128d& x, __m128d& y, __m128d& z) {
  const double* d = &q->x;
  const __m128d a = _mm_loadu_pd(d);      // x0 y0
  const __m128d b = _mm_loadu_pd(d + 2);  // z0 x1
  const __m128d c = _mm_loadu_pd(d + 4);  // y1 z1
  x = _mm_shuffle_pd(a, b, 0b10);         // x0 x1
  y = _mm_shuffle_pd(a, c, 0b01);         // y0 y1
  z = _mm_shuffle_pd(b, c, 0b10);         // z0 z1
}

// lengthOf on both lanes: sqrt(s) where s > 0, else 0 (a NaN sum gives 0 as well).
inline __m128d lengthPair(__m128d vx, __m128d vy, __m128d vz) {
  const __m128d s = _mm_add_pd(_mm_add_pd(_mm_mul_pd(vx, vx), _mm_mul_pd(vy, vy)), _mm_mul_pd(vz, vz));
  return _mm_and_pd(_mm_sqrt_pd(s), _mm_cmpgt_pd(s, _mm_setzero_pd()));
}
// The feet of two points on the plane through c across the unit axis u: f = q + (-dot(q - c, u)) u.
struct AxisPair {
  __m128d cx, cy, cz, ux, uy, uz;
  AxisPair(const point& c, const uector& u)
      : cx(_mm_set1_pd(c.x)), cy(_mm_set1_pd(c.y)), cz(_mm_set1_pd(c.z)),
        ux(_mm_set1_pd(u.x)), uy(_mm_set1_pd(u.y)), uz(_mm_set1_pd(u.z)) {}
  void foot(__m128d x, __m128d y, __m128d z, __m128d& fx, __m128d& fy, __m128d& fz) const {
    const __m128d d = _mm_add_pd(_mm_add_pd(_mm_mul_pd(_mm_sub_pd(x, cx), ux), _mm_mul_pd(_mm_sub_pd(y, cy), uy)),
                                 _mm_mul_pd(_mm_sub_pd(z, cz), uz));
    const __m128d s = _mm_xor_pd(d, _mm_set1_pd(-0.0));
    fx = _mm_add_pd(x, _mm_mul_pd(s, ux));
    fy = _mm_add_pd(y, _mm_mul_pd(s, uy));
    fz = _mm_add_pd(z, _mm_mul_pd(s, uz));
  }
  // The distance of the foot from c.
  __m128d radius(__m128d fx, __m128d fy, __m128d fz) const {
    return lengthPair(_mm_sub_pd(cx, fx), _mm_sub_pd(cy, fy), _mm_sub_pd(cz, fz));
  }
};
#endif

#if defined(__x86_64__) && defined(__GNUC__)
// radialDistances four points at a time with AVX (no fused multiply-add: the same roundings);
// returns the count done.
__attribute__((target("avx"))) int radialDistancesAvx(int n, const point* q, const point& c,
                                                      const uector& u, double r, double* dev) {
  const __m256d cx = _mm256_set1_pd(c.x), cy = _mm256_set1_pd(c.y), cz = _mm256_set1_pd(c.z);
  const __m256d ux = _mm256_set1_pd(u.x), uy = _mm256_set1_pd(u.y), uz = _mm256_set1_pd(u.z);
  const __m256d rr = _mm256_set1_pd(r), sign = _mm256_set1_pd(-0.0), zero = _mm256_setzero_pd();
  int i = 0;
  for (; i + 3 < n; i += 4) {
    __m128d x0, y0, z0, x1, y1, z1;
    loadPair(q + i, x0, y0, z0);
    loadPair(q + i + 2, x1, y1, z1);
    const __m256d x = _mm256_set_m128d(x1, x0), y = _mm256_set_m128d(y1, y0),
                  z = _mm256_set_m128d(z1, z0);
    const __m256d d = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(_mm256_sub_pd(x, cx), ux),
                                                  _mm256_mul_pd(_mm256_sub_pd(y, cy), uy)),
                                    _mm256_mul_pd(_mm256_sub_pd(z, cz), uz));
    const __m256d s = _mm256_xor_pd(d, sign);
    const __m256d vx = _mm256_sub_pd(cx, _mm256_add_pd(x, _mm256_mul_pd(s, ux)));
    const __m256d vy = _mm256_sub_pd(cy, _mm256_add_pd(y, _mm256_mul_pd(s, uy)));
    const __m256d vz = _mm256_sub_pd(cz, _mm256_add_pd(z, _mm256_mul_pd(s, uz)));
    const __m256d ss = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(vx, vx), _mm256_mul_pd(vy, vy)),
                                     _mm256_mul_pd(vz, vz));
    const __m256d len = _mm256_and_pd(_mm256_sqrt_pd(ss), _mm256_cmp_pd(ss, zero, _CMP_GT_OQ));
    _mm256_storeu_pd(dev + i, _mm256_sub_pd(len, rr));
  }
  return i;
}

// AVX-512 brings fused multiply-add with it: keep every product and sum rounded on its own.
#if !defined(__clang__)
#pragma GCC push_options
#pragma GCC optimize("fp-contract=off")
#endif
// radialDistancesAvx eight points at a time with AVX-512; returns the count done.
__attribute__((target("avx512f"))) int radialDistancesAvx512(int n, const point* q,
                                                             const point& c, const uector& u,
                                                             double r, double* dev) {
  const __m512d cx = _mm512_set1_pd(c.x), cy = _mm512_set1_pd(c.y), cz = _mm512_set1_pd(c.z);
  const __m512d ux = _mm512_set1_pd(u.x), uy = _mm512_set1_pd(u.y), uz = _mm512_set1_pd(u.z);
  const __m512d rr = _mm512_set1_pd(r), zero = _mm512_setzero_pd();
  const __m512i sign = _mm512_set1_epi64(static_cast<long long>(0x8000000000000000ULL));
  // _mm512_set_epi64 lists lanes 7 down to 0.
  const __m512i ix1 = _mm512_set_epi64(0, 0, 15, 12, 9, 6, 3, 0),
                ix2 = _mm512_set_epi64(13, 10, 5, 4, 3, 2, 1, 0);
  const __m512i iy1 = _mm512_set_epi64(0, 0, 0, 13, 10, 7, 4, 1),
                iy2 = _mm512_set_epi64(14, 11, 8, 4, 3, 2, 1, 0);
  const __m512i iz1 = _mm512_set_epi64(0, 0, 0, 14, 11, 8, 5, 2),
                iz2 = _mm512_set_epi64(15, 12, 9, 4, 3, 2, 1, 0);
  int i = 0;
  for (; i + 7 < n; i += 8) {
    // x0 y0 z0 x1 ... z7 from three loads into x, y and z (an index's bit 3 picks the second).
    const double* p = &q[i].x;
    const __m512d a = _mm512_loadu_pd(p), b = _mm512_loadu_pd(p + 8), e = _mm512_loadu_pd(p + 16);
    const __m512d x = _mm512_permutex2var_pd(_mm512_permutex2var_pd(a, ix1, b), ix2, e);
    const __m512d y = _mm512_permutex2var_pd(_mm512_permutex2var_pd(a, iy1, b), iy2, e);
    const __m512d z = _mm512_permutex2var_pd(_mm512_permutex2var_pd(a, iz1, b), iz2, e);
    const __m512d d = _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(_mm512_sub_pd(x, cx), ux),
                                                  _mm512_mul_pd(_mm512_sub_pd(y, cy), uy)),
                                    _mm512_mul_pd(_mm512_sub_pd(z, cz), uz));
    const __m512d s = _mm512_castsi512_pd(_mm512_xor_si512(_mm512_castpd_si512(d), sign));
    const __m512d vx = _mm512_sub_pd(cx, _mm512_add_pd(x, _mm512_mul_pd(s, ux)));
    const __m512d vy = _mm512_sub_pd(cy, _mm512_add_pd(y, _mm512_mul_pd(s, uy)));
    const __m512d vz = _mm512_sub_pd(cz, _mm512_add_pd(z, _mm512_mul_pd(s, uz)));
    const __m512d ss = _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(vx, vx), _mm512_mul_pd(vy, vy)),
                                     _mm512_mul_pd(vz, vz));
    const __m512d len = _mm512_maskz_sqrt_pd(_mm512_cmp_pd_mask(ss, zero, _CMP_GT_OQ), ss);
    _mm512_storeu_pd(dev + i, _mm512_sub_pd(len, rr));
  }
  return i;
}
#if !defined(__clang__)
#pragma GCC pop_options
#endif
#endif

}  // namespace

void centreDistances(int n, const point* q, const point& c, double r, double* dev) {
  int i = 0;
#if defined(__SSE2__)
  const __m128d cx = _mm_set1_pd(c.x), cy = _mm_set1_pd(c.y), cz = _mm_set1_pd(c.z);
  const __m128d rr = _mm_set1_pd(r);
  for (; i + 1 < n; i += 2) {
    __m128d x, y, z;
    loadPair(q + i, x, y, z);
    const __m128d len = lengthPair(_mm_sub_pd(cx, x), _mm_sub_pd(cy, y), _mm_sub_pd(cz, z));
    _mm_storeu_pd(dev + i, _mm_sub_pd(len, rr));
  }
#endif
  for (; i < n; ++i) dev[i] = distance(q[i], c) - r;
}

void radialDistances(int n, const point* q, const point& c, const uector& u, double r,
                     double* dev) {
  int i = 0;
#if defined(__x86_64__) && defined(__GNUC__)
  if (haveAvx512()) i = radialDistancesAvx512(n, q, c, u, r, dev);
  if (haveAvx()) i += radialDistancesAvx(n - i, q + i, c, u, r, dev + i);
#endif
#if defined(__SSE2__)
  const AxisPair axis(c, u);
  const __m128d rr = _mm_set1_pd(r);
  for (; i + 1 < n; i += 2) {
    __m128d x, y, z, fx, fy, fz;
    loadPair(q + i, x, y, z);
    axis.foot(x, y, z, fx, fy, fz);
    _mm_storeu_pd(dev + i, _mm_sub_pd(axis.radius(fx, fy, fz), rr));
  }
#endif
  for (; i < n; ++i) dev[i] = radialDistance(q[i], c, u) - r;
}

void circleDeviations(int n, const point* q, const point& c, const uector& u, double r,
                      double* dev) {
  int i = 0;
#if defined(__SSE2__)
  const AxisPair axis(c, u);
  const __m128d rr = _mm_set1_pd(r);
  for (; i + 1 < n; i += 2) {
    __m128d x, y, z, fx, fy, fz;
    loadPair(q + i, x, y, z);
    axis.foot(x, y, z, fx, fy, fz);
    const __m128d radial = _mm_sub_pd(axis.radius(fx, fy, fz), rr);
    const __m128d across = _mm_sub_pd(x, fx);
    _mm_storeu_pd(dev + 2 * i, _mm_unpacklo_pd(radial, across));
    _mm_storeu_pd(dev + 2 * i + 2, _mm_unpackhi_pd(radial, across));
  }
#endif
  for (; i < n; ++i) {
    const point f = axpy(q[i], -dot(sub(q[i], c), u), u);
    dev[2 * i] = distance(f, c) - r;
    dev[2 * i + 1] = q[i].x - f.x;
  }
}

void planeDistances(int n, const point* q, const point& c, const uector& u, double* dev) {
  int i = 0;
#if defined(__SSE2__)
  const __m128d cx = _mm_set1_pd(c.x), cy = _mm_set1_pd(c.y), cz = _mm_set1_pd(c.z);
  const __m128d ux = _mm_set1_pd(u.x), uy = _mm_set1_pd(u.y), uz = _mm_set1_pd(u.z);
  for (; i + 1 < n; i += 2) {
    __m128d x, y, z;
    loadPair(q + i, x, y, z);
    const __m128d d = _mm_add_pd(_mm_add_pd(_mm_mul_pd(ux, _mm_sub_pd(x, cx)),
                                            _mm_mul_pd(uy, _mm_sub_pd(y, cy))),
                                 _mm_mul_pd(uz, _mm_sub_pd(z, cz)));
    _mm_storeu_pd(dev + i, d);
  }
#endif
  for (; i < n; ++i) dev[i] = dot(u, sub(q[i], c));
}

}  // namespace qshape
