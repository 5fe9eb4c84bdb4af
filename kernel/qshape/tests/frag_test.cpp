// Curve pieces: knots, the cubic between them, searches, offsetting and the record rules.
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "Qshape32.h"
#include "surface_oracle.h"

using namespace qtest;

namespace {

// Natural cubic spline second derivatives by a dense solve (independent of the library).
std::vector<double> naturalSecondDerivatives(const std::vector<double>& x,
                                             const std::vector<double>& y) {
  const int n = static_cast<int>(x.size());
  std::vector<std::vector<double>> a(n, std::vector<double>(n + 1, 0.0));
  a[0][0] = 1.0;
  a[n - 1][n - 1] = 1.0;
  for (int i = 1; i < n - 1; ++i) {
    const double h0 = x[i] - x[i - 1], h1 = x[i + 1] - x[i];
    a[i][i - 1] = h0 / 6;
    a[i][i] = (h0 + h1) / 3;
    a[i][i + 1] = h1 / 6;
    a[i][n] = (y[i + 1] - y[i]) / h1 - (y[i] - y[i - 1]) / h0;
  }
  for (int c = 0; c < n; ++c) {
    int p = c;
    for (int r = c + 1; r < n; ++r)
      if (std::fabs(a[r][c]) > std::fabs(a[p][c])) p = r;
    std::swap(a[c], a[p]);
    for (int r = 0; r < n; ++r) {
      if (r == c) continue;
      const double m = a[r][c] / a[c][c];
      for (int k = c; k <= n; ++k) a[r][k] -= m * a[c][k];
    }
  }
  std::vector<double> M(n);
  for (int i = 0; i < n; ++i) M[i] = a[i][n] / a[i][i];
  return M;
}

// The cubic of interval [x_i, x_i+1] at t.
double cubicAt(const std::vector<double>& x, const std::vector<double>& y,
               const std::vector<double>& M, double t) {
  std::size_t i = 0;
  while (i + 2 < x.size() && t > x[i + 1]) ++i;
  const double h = x[i + 1] - x[i], a = (x[i + 1] - t) / h, b = (t - x[i]) / h;
  return a * y[i] + b * y[i + 1] +
         ((a * a * a - a) * M[i] + (b * b * b - b) * M[i + 1]) * h * h / 6;
}

// Points of a bent curve in frame f: local x from 0 to L with both ends on the local X axis.
struct Curve {
  xfrm f;
  double L = 1.2;
  std::vector<double> x, y, z;
  std::vector<point> pts;
};

Curve makeCurve(unsigned seed, int n) {
  Rng rng(seed);
  Curve c;
  c.f = rng.frame(1.0);
  for (int i = 0; i < n; ++i) {
    const double t = c.L * i / (n - 1) + (i > 0 && i < n - 1 ? rng.uni(-0.02, 0.02) : 0.0);
    c.x.push_back(t);
    c.y.push_back(0.1 * std::sin(kPi * t / c.L));
    c.z.push_back(0.3 * t * (t - c.L) * (t - 0.4));
    c.pts.push_back(out(c.f, P(c.x.back(), c.y.back(), c.z.back())));
  }
  return c;
}

std::unique_ptr<frag> create(const Curve& c) {
  auto piece = std::make_unique<frag>();
  EXPECT_EQ(fragCreate(static_cast<int>(c.pts.size()), c.pts.data(), piece.get()), 0);
  return piece;
}

}  // namespace

TEST(Frag, InterpolatesItsKnotsAndFollowsTheCubicBetweenThem) {
  const Curve c = makeCurve(41, 9);
  auto piece = create(c);
  EXPECT_EQ(+piece->count, 9);
  EXPECT_NEAR(piece->length, c.L, 1e-12);
  for (int i = 0; i < 9; ++i) {
    point k, s;
    fragKnot(i, piece.get(), &k);
    fragSolve(piece.get(), piece->knotX[i], &s);
    EXPECT_TRUE(near3(k, c.pts[static_cast<std::size_t>(i)], 1e-12));
    EXPECT_TRUE(near3(s, c.pts[static_cast<std::size_t>(i)], 1e-12));
  }
  // Between the knots the curve is the natural cubic spline of y and of z over x (the
  // piece's frame may turn about the chord; the spline commutes with that turn).
  const auto My = naturalSecondDerivatives(c.x, c.y), Mz = naturalSecondDerivatives(c.x, c.z);
  for (int k = 0; k <= 100; ++k) {
    const double t = c.L * k / 100.0;
    point s;
    fragSolve(piece.get(), t, &s);
    EXPECT_TRUE(
        near3(s, out(c.f, P(t, cubicAt(c.x, c.y, My, t), cubicAt(c.x, c.z, Mz, t))), 1e-12));
  }
}

// Byte offsets of the record: the z derivatives at 112, the y derivatives of knots 0 and 1
// at 96 and of the others at 2232. Older writers put all y derivatives at 96 and the z ones
// at 112 over them, or the z ones at 2216.
constexpr std::size_t kAtY = 96, kAtZ = 112, kAtYTail = 2232, kAtOldZ = 2216, kAtKnotX = 4336;

void putDoubles(frag& f, std::size_t at, const std::vector<double>& v) {
  std::memcpy(reinterpret_cast<char*>(&f) + at, v.data(), v.size() * sizeof(double));
}
std::vector<double> getDoubles(const frag& f, std::size_t at, std::size_t n) {
  std::vector<double> v(n);
  std::memcpy(v.data(), reinterpret_cast<const char*>(&f) + at, n * sizeof(double));
  return v;
}

TEST(Frag, RecordLayoutsOfEveryWriterReadRightAfterRebuild) {
  const int n = 7;
  const Curve c = makeCurve(42, n);
  auto good = create(c);
  // The piece's own knots (its frame may turn about the chord) give the oracle derivatives.
  const auto kx = getDoubles(*good, kAtKnotX, n), ky = getDoubles(*good, kAtKnotX + 2120, n),
             kz = getDoubles(*good, kAtKnotX + 2 * 2120, n);
  const auto My = naturalSecondDerivatives(kx, ky), Mz = naturalSecondDerivatives(kx, kz);
  // A new record: z data at 112, y data at 96 (two knots) and 2232 (the rest).
  const auto z = getDoubles(*good, kAtZ, n), y01 = getDoubles(*good, kAtY, 2),
             y2 = getDoubles(*good, kAtYTail, n - 2);
  for (int i = 0; i < n; ++i) {
    EXPECT_NEAR(z[i], Mz[i], 1e-9) << i;
    EXPECT_NEAR(i < 2 ? y01[i] : y2[i - 2], My[i], 1e-9) << i;
  }

  struct Writer {
    const char* what;
    void (*write)(frag&, const std::vector<double>& y, const std::vector<double>& z);
  };
  const Writer writers[] = {
      {"y at 96, z at 112 over it",
       [](frag& f, const std::vector<double>& y, const std::vector<double>& z) {
         putDoubles(f, kAtY, y);
         putDoubles(f, kAtZ, z);
       }},
      {"y at 96, z at 2216",
       [](frag& f, const std::vector<double>& y, const std::vector<double>& z) {
         putDoubles(f, kAtY, y);
         putDoubles(f, kAtOldZ, z);
       }},
  };
  for (const Writer& w : writers) {
    SCOPED_TRACE(w.what);
    frag old = *good;
    std::memset(reinterpret_cast<char*>(&old) + kAtY, 0x5a, kAtKnotX - kAtY);
    w.write(old, My, Mz);
    point a, b;
    fragSolve(&old, 0.31, &a);
    fragSolve(good.get(), 0.31, &b);
    EXPECT_GT(distance(a, b), 1e-6);
    EXPECT_EQ(fragRebuild(&old), 0);
    EXPECT_EQ(getDoubles(old, kAtZ, n), z);
    EXPECT_EQ(getDoubles(old, kAtY, 2), y01);
    EXPECT_EQ(getDoubles(old, kAtYTail, n - 2), y2);
    for (double t : {0.0, 0.31, 0.77, c.L}) {
      fragSolve(&old, t, &a);
      fragSolve(good.get(), t, &b);
      EXPECT_TRUE(near3(a, b, 1e-15)) << t;
    }
  }
  frag bad = *good;
  bad.count = 1;
  EXPECT_EQ(fragRebuild(&bad), -1);
}

TEST(Frag, StraightPieceAndTangents) {
  const point two[] = {P(1, 2, 3), P(2, 4, 5)};
  frag piece;
  ASSERT_EQ(fragCreate(2, two, &piece), 0);
  const point chord = P(1 / 3.0, 2 / 3.0, 2 / 3.0);
  for (double t : {-0.5, 0.0, 1.0, 2.9, 4.0}) {
    point s;
    uector u;
    fragSolve(&piece, t, &s);
    fragTangentFromPrm(&piece, t, &u);
    EXPECT_TRUE(near3(s, P(1 + t * chord.x, 2 + t * chord.y, 3 + t * chord.z), 1e-12));
    EXPECT_TRUE(near3(u, chord, 1e-9));
  }
}

TEST(Frag, SearchesFindKnownPoints) {
  const Curve c = makeCurve(43, 9);
  auto piece = create(c);
  // A point off the curve along a normal of the curve at t0.
  const double t0 = 0.5;
  point s;
  uector tan;
  fragSolve(piece.get(), t0, &s);
  fragTangentFromPrm(piece.get(), t0, &tan);
  point side = crossp(tan, rowOf(c.f.r, 2));
  vectorNormalize(&side);
  point q = P(s.x + 0.01 * side.x, s.y + 0.01 * side.y, s.z + 0.01 * side.z);
  double t = 0.0, dist = 0.0;
  EXPECT_GE(pointCpaFrag(piece.get(), &t, &dist, &q), 0);
  EXPECT_NEAR(t, t0, 1e-4);
  EXPECT_NEAR(dist, 0.01, 1e-8);
  EXPECT_TRUE(near3(q, s, 1e-4));

  // A line through the curve point at t0.
  const line ln{P(s.x - side.x, s.y - side.y, s.z - side.z), side};
  double prm[2] = {0.6, 0.0};
  EXPECT_GE(lineCpaFrag(piece.get(), &ln, prm, &dist), 0);
  EXPECT_LT(dist, 1e-6);
  EXPECT_NEAR(prm[0], t0, 1e-4);
  EXPECT_NEAR(prm[1], 1.0, 1e-4);

  // A plane normal to the chord through knot 3.
  point k3;
  fragKnot(3, piece.get(), &k3);
  const plane pl{k3, rowOf(piece->frame.r, 0)};
  t = 0.0;
  EXPECT_GE(planeCpaFrag(piece.get(), &pl, &t, &dist), 0);
  EXPECT_NEAR(t, piece->knotX[3], 1e-6);
  EXPECT_NEAR(dist, 0.0, 1e-6);

  // Proximity: beside the middle 1, beyond the last knot along the chord 0.
  point mid = q;
  EXPECT_EQ(pointProxFrag(0.5, piece.get(), &mid), 1);
  point beyond = out(c.f, P(c.L + 0.3, 0.0, 0.0));
  EXPECT_EQ(pointProxFrag(0.5, piece.get(), &beyond), 0);

  // Extreme points of a flat bump y = 0.5 sin(pi t / 6) along directions in its plane: the
  // top for the Y axis, where the slope is -tan(a) for Y tilted towards X by a, and beyond
  // the knots for a tilt whose slope the bump never reaches.
  const double Lb = 6.0;
  Rng rng(44);
  const xfrm fb = rng.frame(1.0);
  std::vector<point> bumpPts;
  for (int i = 0; i < 9; ++i) {
    const double x = Lb * i / 8;
    bumpPts.push_back(out(fb, P(x, 0.5 * std::sin(kPi * x / Lb), 0.0)));
  }
  frag bump;
  ASSERT_EQ(fragCreate(9, bumpPts.data(), &bump), 0);
  const point X = rowOf(fb.r, 0), Y = rowOf(fb.r, 1);
  auto tilted = [&](double a) {
    return P(Y.x * std::cos(a) + X.x * std::sin(a), Y.y * std::cos(a) + X.y * std::sin(a),
             Y.z * std::cos(a) + X.z * std::sin(a));
  };
  for (double a : {0.0, 0.1}) {
    const uector u = tilted(a);
    t = 2.0;
    EXPECT_GE(fragPrmFromUector(&bump, &u, &t), 0);
    const double slope = -std::tan(a) / (0.5 * kPi / Lb);
    EXPECT_NEAR(t, Lb / kPi * std::acos(slope), 5e-3);
  }
  const uector steep = tilted(0.4);
  t = 3.0;
  EXPECT_EQ(fragPrmFromUector(&bump, &steep, &t), -3);
  EXPECT_EQ(t, 3.0);
}

TEST(Frag, OffsetAcrossAPatch) {
  // A flat patch in the local X-Y plane of f, and a curve lying on it.
  Rng rng(45);
  const xfrm f = rng.frame(1.0);
  std::vector<point> grid;
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 5; ++j) grid.push_back(out(f, P(-1 + 0.5 * i, -1 + 0.5 * j, 0.0)));
  patch surface;
  point c = f.t;
  uector ax = rowOf(f.r, 2);
  ASSERT_EQ(patchCreate(25, &c, &ax, grid.data(), &surface), 0);
  std::vector<point> pts;
  for (int i = 0; i < 6; ++i) {
    const double x = -0.5 + 0.2 * i;
    pts.push_back(out(f, P(x, 0.1 * x * x, 0.0)));
  }
  frag piece;
  ASSERT_EQ(fragCreate(6, pts.data(), &piece), 0);
  // Distance 0 along the normal rebuilds the same piece.
  frag same = piece;
  EXPECT_EQ(fragOffset(0.0, 0, &surface, 1.5, &same), 0);
  for (int i = 0; i < 6; ++i) {
    point a, b;
    fragKnot(i, &piece, &a);
    fragKnot(i, &same, &b);
    EXPECT_TRUE(near3(a, b, 1e-9));
  }
  // Along the normal by 0.01: every knot moves by 0.01 along the frame's Z axis.
  frag up = piece;
  EXPECT_EQ(fragOffset(0.01, 0, &surface, 1.5, &up), 0);
  const point z = rowOf(f.r, 2);
  for (int i = 0; i < 6; ++i) {
    point k;
    fragKnot(i, &up, &k);
    EXPECT_TRUE(
        near3(k, P(pts[i].x + 0.01 * z.x, pts[i].y + 0.01 * z.y, pts[i].z + 0.01 * z.z), 1e-7));
  }
  // Sideways (tangent x normal) stays in the patch's plane.
  frag sideways = piece;
  EXPECT_EQ(fragOffset(0.05, 1, &surface, 1.5, &sideways), 0);
  point k;
  fragKnot(2, &sideways, &k);
  point lk = k;
  pointResolve(0, &f, &lk);
  EXPECT_NEAR(lk.z, 0.0, 1e-7);
  EXPECT_NEAR(distance(k, pts[2]), 0.05, 1e-7);
  // A surface that no knot comes near: -1 and the piece unchanged.
  patch far = surface;
  far.frame.t = P(far.frame.t.x + 100.0, far.frame.t.y, far.frame.t.z);
  frag kept = piece;
  EXPECT_EQ(fragOffset(0.01, 0, &far, 0.001, &kept), -1);
  EXPECT_EQ(std::memcmp(&kept, &piece, sizeof piece), 0);
}

TEST(Frag, RecordRulesAndAdversarialInput) {
  auto piece = std::make_unique<frag>();
  std::memset(piece.get(), 0x33, sizeof(frag));
  const frag before = *piece;
  const point one[] = {P(0, 0, 0)};
  EXPECT_EQ(fragCreate(1, one, piece.get()), -1);
  std::vector<point> many(266);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = P(0.01 * i, 0, 0);
  EXPECT_EQ(fragCreate(266, many.data(), piece.get()), -2);
  EXPECT_EQ(std::memcmp(&before, piece.get(), sizeof(frag)), 0);
  EXPECT_EQ(fragCreate(265, many.data(), piece.get()), 0);
  const point loop[] = {P(0, 0, 0), P(1, 1, 0), P(0, 0, 0)};
  EXPECT_EQ(fragCreate(3, loop, piece.get()), -3);
  // Points that fold back along the chord: no spline over x; the record is not touched.
  const point fold[] = {P(0, 0, 0), P(0.8, 0.1, 0), P(0.5, 0.2, 0), P(1, 0, 0)};
  const frag kept = *piece;
  EXPECT_EQ(fragCreate(4, fold, piece.get()), -4);
  EXPECT_EQ(std::memcmp(&kept, piece.get(), sizeof(frag)), 0);

  frag copy;
  fragClone(piece.get(), nullptr);
  fragClone(nullptr, &copy);
  fragClone(piece.get(), &copy);
  EXPECT_EQ(std::memcmp(&copy, piece.get(), sizeof(frag)), 0);
  point untouched = P(7, 7, 7);
  fragKnot(300, piece.get(), &untouched);
  fragKnot(-1, piece.get(), &untouched);
  EXPECT_TRUE(near3(untouched, P(7, 7, 7), 0.0));

  // Far, huge and non-finite targets end the searches.
  const Curve c = makeCurve(46, 5);
  auto bent = create(c);
  for (point q : {P(1e9, -1e9, 1e9), P(NAN, 0, 0), P(INFINITY, 1, 1)}) {
    double t = 0.0, dist = 0.0;
    pointCpaFrag(bent.get(), &t, &dist, &q);
    point p = q;
    pointProxFrag(0.5, bent.get(), &p);
  }
  SUCCEED();
}
