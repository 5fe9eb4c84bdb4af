// Rotation matrices and transforms.
#include "test_util.h"

using namespace qtest;

namespace {

// Checks rotation matrices first and then frames, which pair a matrix with an origin. The rows of
// a matrix are the frame's axes in parent coordinates, and most hand-worked values follow from
// that. Three kinds of check alternate: small cases with known answers, comparison with a plain
// triple-loop product, and random round trips from fixed seeds. Several tests carry one matrix or
// frame through successive steps, so the order of statements within them matters.
rmat identity() {
  rmat r;
  rmatInitialize(&r);
  return r;
}

// Takes radians in the order x, y, z and returns the matrix by value, so that single-axis turns
// can be combined inside one expression with product.
rmat fromParams(double rx, double ry, double rz) {
  double p[3] = {rx, ry, rz};
  rmat r;
  rmatFromParameters(p, &r);
  return r;
}

// Plain matrix product a * b.
rmat product(const rmat& a, const rmat& b) {
  // The braces zero the matrix, which the += in the loop depends on.
  rmat o{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) o.m[i][j] += a.m[i][k] * b.m[k][j];
  return o;
}

TEST(Rmat, ParametersEdgeCases) {
  rmat r = fromParams(0, 0, kPi / 2);
  EXPECT_TRUE(near3(rowOf(r, 0), P(0, 1, 0), 1e-16));
  EXPECT_TRUE(near3(rowOf(r, 1), P(-1, 0, 0), 1e-16));
  EXPECT_TRUE(near3(rowOf(r, 2), P(0, 0, 1), 1e-16));
  point v = P(0, 1, 0);
  // Resolving into the frame dots the vector with each row: (0, 1, 0) against row 0, also (0, 1,
  // 0), gives 1, and the other two rows give 0.
  vectorResolve(0, &r, &v);
  EXPECT_TRUE(near3(v, P(1, 0, 0), 1e-16));
  double p[3];
  rmatToParameters(&r, p);
  EXPECT_TRUE(near3(P(p[0], p[1], p[2]), P(0, 0, kPi / 2), 1e-15));

  // Extraction returns one standard set of angles, not always the set put in. With ry = 2.0, past
  // a quarter turn, the same matrix comes back as (rx - pi, pi - ry, rz - pi), so ry becomes about
  // 1.14. At ry = pi / 2 only the difference rx - rz is determined: 0.3 - 0.2 leaves rx = 0.1 with
  // rz set to 0.
  struct Case {
    point in, out;
  } cases[] = {
      {P(0.3, -0.4, 2.5), P(0.3, -0.4, 2.5)},
      {P(0.3, 2.0, 2.5), P(0.3 - kPi, kPi - 2.0, 2.5 - kPi)},
      {P(0.3, kPi / 2, 0.2), P(0.1, kPi / 2, 0)},  // gimbal lock: the whole turn goes to rx
  };
  for (const auto& c : cases) {
    rmat m = fromParams(c.in.x, c.in.y, c.in.z);
    rmatToParameters(&m, p);
    EXPECT_TRUE(near3(P(p[0], p[1], p[2]), c.out, 1e-14));
  }
  rmat lock = fromParams(0.3, kPi / 2, 0.2);
  // This element is -sin(ry), so it has to be exactly -1 at a quarter turn; the gimbal lock case
  // above rests on the same matrix.
  EXPECT_EQ(+lock.m[0][2], -1.0);
}

TEST(Rmat, ParameterRoundTripProperty) {
  Rng rng(1);
  for (int k = 0; k < 1000; ++k) {
    // The ranges stay inside the set of angles that extraction returns: ry stops short of pi / 2,
    // about 1.571, and rx and rz stop short of pi. Wider ranges could return an equivalent but
    // different triple and fail the comparison.
    double rx = rng.uni(-3.1, 3.1), ry = rng.uni(-1.5, 1.5), rz = rng.uni(-3.1, 3.1);
    rmat r = fromParams(rx, ry, rz);
    double p[3];
    rmatToParameters(&r, p);
    EXPECT_NEAR(p[0], rx, 1e-12);
    EXPECT_NEAR(p[1], ry, 1e-12);
    EXPECT_NEAR(p[2], rz, 1e-12);
    // It is the transpose of Rz * Ry * Rx.
    rmat x = fromParams(rx, 0, 0), y = fromParams(0, ry, 0), z = fromParams(0, 0, rz);
    // Each factor is itself a transposed single turn, and transposing a product reverses its
    // order, so the x turn stands first here.
    EXPECT_TRUE(nearRmat(r, product(product(x, y), z), 1e-14));
  }
}

TEST(Rmat, ScrewEdgeCasesAndRoundTrip) {
  const point z = P(0, 0, 1);
  rmat r;
  double angle;
  point axis;
  rmatFromScrew(1.0, &z, &r);
  EXPECT_EQ(rmatToScrew(&r, &angle, &axis), 0);
  EXPECT_NEAR(angle, 1.0, 1e-15);
  EXPECT_TRUE(near3(axis, z, 1e-15));
  // A turn of -1 about +Z is the same rotation as +1 about -Z, and the second form is the one
  // returned.
  rmatFromScrew(-1.0, &z, &r);
  EXPECT_EQ(rmatToScrew(&r, &angle, &axis), 0);
  EXPECT_NEAR(angle, 1.0, 1e-15);
  EXPECT_TRUE(near3(axis, P(0, 0, -1), 1e-15));
  r = identity();
  EXPECT_EQ(rmatToScrew(&r, &angle, &axis), -1);
  EXPECT_EQ(angle, 0.0);
  EXPECT_TRUE(near3(axis, P(0, 0, 0), 0));
  const point x = P(1, 0, 0);
  // The differences of opposite off-diagonal elements scale with the sine of the angle, which
  // vanishes at a half turn as it does at zero. Both cases therefore return -1 with angle 0, and
  // that result alone does not mean the matrix is the identity.
  rmatFromScrew(kPi, &x, &r);
  EXPECT_EQ(rmatToScrew(&r, &angle, &axis), -1);  // half turn: no axis from the differences
  EXPECT_EQ(angle, 0.0);

  // Rows are the parent's axes turned about the axis: resolving out of the frame turns vectors.
  rmatFromScrew(kPi / 2, &z, &r);
  point v = P(1, 0, 0);
  vectorResolve(1, &r, &v);
  EXPECT_TRUE(near3(v, P(0, 1, 0), 1e-15));

  Rng rng(2);
  for (int k = 0; k < 1000; ++k) {
    // The margin of 0.01 keeps clear of both ends, where the axis cannot be recovered.
    double a = rng.uni(0.01, kPi - 0.01);
    uector u = rng.dir();
    rmatFromScrew(a, &u, &r);
    ASSERT_EQ(rmatToScrew(&r, &angle, &axis), 0);
    EXPECT_NEAR(angle, a, 1e-10);
    EXPECT_TRUE(near3(axis, u, 1e-10));
    EXPECT_NEAR(angleFromRmat(&r), a, 1e-7);
  }
}

TEST(Rmat, FromUectors) {
  // The index is both input and output: 3 asks the function to pick a reference axis, and the one
  // used is written back. Here it picks 0, so row 0 is the given z, row 1 is the parent's x, and
  // row 2 is their cross product, y.
  int idx = 3;
  const point z = P(0, 0, 1);
  rmat r;
  rmatFromUector(&idx, &z, &r);
  EXPECT_EQ(idx, 0);
  EXPECT_TRUE(near3(rowOf(r, 0), P(0, 0, 1), 0));
  EXPECT_TRUE(near3(rowOf(r, 1), P(1, 0, 0), 0));
  EXPECT_TRUE(near3(rowOf(r, 2), P(0, 1, 0), 0));

  // A named reference axis is kept; an index outside 0..3 leaves the record unchanged.
  idx = 1;
  // With y as reference, row 2 becomes z cross y, which is -x.
  rmatFromUector(&idx, &z, &r);
  EXPECT_EQ(idx, 1);
  EXPECT_TRUE(near3(rowOf(r, 2), P(-1, 0, 0), 0));
  rmat before = r;
  for (int bad : {-1, 4, 100}) {
    idx = bad;
    rmatFromUector(&idx, &z, &r);
    EXPECT_EQ(idx, bad);
    EXPECT_TRUE(nearRmat(r, before, 0));
  }

  // Only the part of b perpendicular to x counts: (1, 2, 0) loses its x part and gives y, hence
  // the identity. The vector back is antiparallel to x and has no such part, so it is refused.
  const point x = P(1, 0, 0), b = P(1, 2, 0), back = P(-3, 0, 0);
  EXPECT_EQ(rmatFromUectorUector(&x, &b, &r), 0);
  EXPECT_TRUE(nearRmat(r, identity(), 0));
  EXPECT_EQ(rmatFromUectorUector(&x, &back, &r), -1);

  Rng rng(4);
  for (int k = 0; k < 300; ++k) {
    uector u = rng.dir();
    // The index has to be set again on each pass, because the call overwrites it with the axis it
    // chose.
    idx = 3;
    rmatFromUector(&idx, &u, &r);
    EXPECT_TRUE(near3(crossp(rowOf(r, 0), rowOf(r, 1)), rowOf(r, 2), 1e-14));
    EXPECT_TRUE(near3(rowOf(r, 0), u, 0));
    point bb = rng.pt(2);
    if (rmatFromUectorUector(&u, &bb, &r) == 0) {
      // Row 1 dotted with bb has to equal the length of the part of bb perpendicular to u, by
      // Pythagoras. Taking the positive root also fixes the sign, so row 1 points to the side bb
      // lies on.
      EXPECT_NEAR(dotp(rowOf(r, 1), bb), std::sqrt(dotp(bb, bb) - dotp(u, bb) * dotp(u, bb)),
                  1e-12);
      EXPECT_NEAR(dotp(rowOf(r, 2), bb), 0, 1e-14);
    }
  }
}

TEST(Rmat, NormalizeTable) {
  // Row 0 is scaled to (1, 0, 0). Row 1 loses its x part, leaving (0, 3, 0), and is scaled to (0,
  // 1, 0). Row 2 is rebuilt from those two, so the 9s leave no trace in the result.
  rmat r{{{2, 0, 0}, {1, 3, 0}, {9, 9, 9}}};
  EXPECT_EQ(rmatNormalize(&r), 0);
  EXPECT_TRUE(nearRmat(r, identity(), 1e-15));
  // The codes tell the causes apart: -1 for a zero first row, -2 for a zero second row, -3 for two
  // parallel rows.
  rmat zero0{{{0, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  EXPECT_EQ(rmatNormalize(&zero0), -1);
  rmat zero1{{{1, 0, 0}, {0, 0, 0}, {0, 0, 1}}};
  EXPECT_EQ(rmatNormalize(&zero1), -2);
  rmat parallel{{{1, 0, 0}, {-2, 0, 0}, {0, 0, 1}}};
  EXPECT_EQ(rmatNormalize(&parallel), -3);
}

TEST(Rmat, ProductsInverseAndAliasing) {
  Rng rng(6);
  for (int k = 0; k < 200; ++k) {
    rmat a = fromParams(rng.uni(-3, 3), rng.uni(-1.5, 1.5), rng.uni(-3, 3));
    rmat b = fromParams(rng.uni(-3, 3), rng.uni(-1.5, 1.5), rng.uni(-3, 3));
    rmat c;
    rmatMultiply(&a, &b, &c);
    // With axes stored as rows, the composition of a and b is the plain matrix product in reverse
    // order.
    EXPECT_TRUE(nearRmat(c, product(b, a), 1e-15));
    // The output may be either input.
    rmat a2 = a, b2 = b;
    // Zero tolerance: an output that aliases an input has to give the same bits as a separate one,
    // so no input element may be overwritten while it is still needed.
    rmatMultiply(&a2, &b, &a2);
    EXPECT_TRUE(nearRmat(a2, c, 0));
    rmatMultiply(&a, &b2, &b2);
    EXPECT_TRUE(nearRmat(b2, c, 0));
    rmat s = a;
    rmatMultiply(&s, &s, &s);
    EXPECT_TRUE(nearRmat(s, product(a, a), 1e-15));

    rmat t = b;
    // Flag 1 puts a on the left of t in the plain product and flag 0 puts it on the right. Hence t
    // is restored from b between the two calls.
    rmatTimesEquals(1, &a, &t);
    EXPECT_TRUE(nearRmat(t, product(a, b), 1e-15));
    t = b;
    rmatTimesEquals(0, &a, &t);
    EXPECT_TRUE(nearRmat(t, product(b, a), 1e-15));
    t = a;
    rmatTimesEquals(1, &t, &t);
    EXPECT_TRUE(nearRmat(t, product(a, a), 1e-15));

    rmat inv = a;
    rmatInvert(&inv);
    EXPECT_TRUE(nearRmat(product(inv, a), identity(), 1e-14));
    point v = rng.pt(5), w = v;
    vectorResolve(0, &a, &w);
    vectorResolve(1, &a, &w);
    EXPECT_TRUE(near3(v, w, 1e-13));
    w = v;
    vectorResolve(7, &a, &w);  // any flag other than 1 resolves into the frame
    EXPECT_TRUE(near3(w, P(dotp(rowOf(a, 0), v), dotp(rowOf(a, 1), v), dotp(rowOf(a, 2), v)),
                      1e-15));
  }
  rmat src = fromParams(0.1, 0.2, 0.3), dst;
  rmatCopy(&src, &dst);
  EXPECT_TRUE(nearRmat(src, dst, 0));
}

// The cosine of the turn is (trace - 1) / 2, so a trace outside -1 to 3 has no arccosine and would
// give NaN unless it is clamped.
TEST(Rmat, AngleFromRmatClampsRoundedTraces) {
  rmat r = identity();
  r.m[0][0] = 1.0000000000000002;  // trace just above 3
  double a = angleFromRmat(&r);
  EXPECT_EQ(a, 0.0);
  rmat h{{{-1.0000000000000002, 0, 0}, {0, -1, 0}, {0, 0, 1}}};  // trace just below -1
  EXPECT_DOUBLE_EQ(angleFromRmat(&h), kPi);
  // Starts at a value the call cannot return for this matrix, so an output that is never written
  // shows up.
  double out = -1;
  angleFromRmat_ref(&r, &out);
  EXPECT_EQ(out, 0.0);
  const point z = P(0, 0, 1);
  rmatFromScrew(-0.7, &z, &r);
  EXPECT_NEAR(angleFromRmat(&r), 0.7, 1e-15);
}

// ---------------------------------------------------------------------------------------------
// Transforms
// ---------------------------------------------------------------------------------------------

xfrm turnZ(point t) {
  xfrm x;
  // The translation comes first, then the angles. The quarter turn puts the frame's X axis along
  // the parent's Y and its Y axis along the parent's -X.
  double p[6] = {t.x, t.y, t.z, 0, 0, kPi / 2};
  xfrmFromParameters(p, &x);
  return x;
}

TEST(Xfrm, ResolveInvertMultiplyEdgeCases) {
  xfrm x = turnZ(P(1, 2, 3));
  // Less the origin (1, 2, 3) this is (0, 1, 0), which lies along the frame's X axis, so it
  // resolves to (1, 0, 0).
  point p = P(1, 3, 3);
  pointResolve(0, &x, &p);
  EXPECT_TRUE(near3(p, P(1, 0, 0), 1e-15));
  pointResolve(1, &x, &p);
  EXPECT_TRUE(near3(p, P(1, 3, 3), 1e-15));

  xfrm inv = x;
  xfrmInvert(&inv);
  // The inverse's origin is the negated origin resolved into the frame: (-1, -2, -3) dotted with
  // the rows (0, 1, 0), (-1, 0, 0), (0, 0, 1) gives (-2, 1, -3).
  EXPECT_TRUE(near3(inv.t, P(-2, 1, -3), 1e-15));
  rmat rt = x.r;
  rmatInvert(&rt);
  EXPECT_TRUE(nearRmat(inv.r, rt, 0));
  p = P(1, 2, 3);
  pointResolve(1, &inv, &p);
  EXPECT_TRUE(near3(p, P(0, 0, 0), 1e-15));

  xfrm a = turnZ(P(0, 0, 0)), b, c;
  xfrmInitialize(&b);
  b.t = P(1, 0, 0);
  xfrmMultiply(&a, &b, &c);
  // The origin of b, one unit along x, is resolved out of a, whose X axis is the parent's Y, so it
  // lands on (0, 1, 0).
  EXPECT_TRUE(near3(c.t, P(0, 1, 0), 1e-15));
  EXPECT_TRUE(nearRmat(c.r, a.r, 0));

  double prm[6];
  xfrmToParameters(&x, prm);
  EXPECT_TRUE(near3(P(prm[0], prm[1], prm[2]), P(1, 2, 3), 0));
  EXPECT_TRUE(near3(P(prm[3], prm[4], prm[5]), P(0, 0, kPi / 2), 1e-15));
  xfrm copy;
  xfrmCopy(&x, &copy);
  EXPECT_TRUE(nearXfrm(copy, x, 0));
}

TEST(Xfrm, AlgebraProperties) {
  Rng rng(7);
  xfrm id;
  xfrmInitialize(&id);
  for (int k = 0; k < 300; ++k) {
    xfrm a = rng.frame(10), b = rng.frame(10);
    // Parameters round trip.
    double p[6], q[6];
    xfrmToParameters(&a, p);
    xfrm a2;
    xfrmFromParameters(p, &a2);
    xfrmToParameters(&a2, q);
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(p[i], q[i], 1e-12);
    EXPECT_TRUE(nearXfrm(a, a2, 1e-14));

    // Invert after multiply gives the identity.
    xfrm c, ci, e;
    xfrmMultiply(&a, &b, &c);
    ci = c;
    xfrmInvert(&ci);
    xfrmMultiply(&c, &ci, &e);
    EXPECT_TRUE(nearXfrm(e, id, 1e-13));
    xfrmMultiply(&ci, &c, &e);
    EXPECT_TRUE(nearXfrm(e, id, 1e-13));

    // Composition: resolving out of a o b equals out of b then out of a.
    point v = rng.pt(5), w1 = v, w2 = v;
    pointResolve(1, &c, &w1);
    pointResolve(1, &b, &w2);
    pointResolve(1, &a, &w2);
    EXPECT_TRUE(near3(w1, w2, 1e-12));
    // Resolve into and out of a frame gives the input.
    w1 = v;
    pointResolve(0, &a, &w1);
    pointResolve(1, &a, &w1);
    EXPECT_TRUE(near3(w1, v, 1e-13));

    // Aliased outputs.
    xfrm a3 = a;
    xfrmMultiply(&a3, &b, &a3);
    EXPECT_TRUE(nearXfrm(a3, c, 0));
    xfrm b3 = b;
    xfrmMultiply(&a, &b3, &b3);
    EXPECT_TRUE(nearXfrm(b3, c, 0));

    // TimesEquals in both orders.
    xfrm t = b;
    // Flag 1 makes a the outer frame, which matches xfrmMultiply(&a, &b). Flag 0 makes t the outer
    // frame and matches the opposite order.
    xfrmTimesEquals(1, &a, &t);
    EXPECT_TRUE(nearXfrm(t, c, 1e-15));
    t = b;
    xfrmTimesEquals(0, &a, &t);
    xfrm ba;
    xfrmMultiply(&b, &a, &ba);
    EXPECT_TRUE(nearXfrm(t, ba, 1e-15));

    // xfrmResolve into and out of a frame returns the input; other flags change nothing.
    xfrm r = b;
    xfrmResolve(0, &a, &r);
    xfrmResolve(1, &a, &r);
    EXPECT_TRUE(nearXfrm(r, b, 1e-13));
    // Unlike vectorResolve, where a flag other than 1 resolves into the frame, this call treats 2
    // as no operation.
    xfrmResolve(2, &a, &r);
    EXPECT_TRUE(nearXfrm(r, b, 1e-13));
    // Resolving a frame into itself gives the identity, even in place.
    r = a;
    xfrmResolve(0, &r, &r);
    EXPECT_TRUE(nearXfrm(r, id, 1e-13));
  }
}

TEST(Xfrm, SlideSpinTable) {
  Rng rng(8);
  xfrm x = rng.frame(3);
  xfrm y = x;
  // The first argument chooses whose axes are used, 1 for the parent's and 0 for the frame's own.
  // A negative axis number reverses the direction, so -3 with distance 2 lowers z by 2.
  xfrmSlide(1, -3, 2.0, &y);
  EXPECT_TRUE(near3(y.t, P(x.t.x, x.t.y, x.t.z - 2), 1e-15));
  y = x;
  xfrmSlide(0, 1, 2.0, &y);
  EXPECT_TRUE(near3(y.t, P(x.t.x + 2 * x.r.m[0][0], x.t.y + 2 * x.r.m[0][1],
                           x.t.z + 2 * x.r.m[0][2]),
                    1e-15));
  y = x;
  xfrmSlide(0, -2, 1.5, &y);
  EXPECT_TRUE(near3(y.t, P(x.t.x - 1.5 * x.r.m[1][0], x.t.y - 1.5 * x.r.m[1][1],
                           x.t.z - 1.5 * x.r.m[1][2]),
                    1e-15));

  xfrm base;
  xfrmInitialize(&base);
  base.t = P(1, 0, 0);
  y = base;
  // A spin about the parent's Z carries the origin along, from (1, 0, 0) to (0, 1, 0). With flag 0
  // the axis passes through the frame's own origin, which then has to stay exactly in place.
  xfrmSpin(1, 3, trig(kPi / 2), &y);
  EXPECT_TRUE(near3(rowOf(y.r, 0), P(0, 1, 0), 1e-15));
  EXPECT_TRUE(near3(rowOf(y.r, 1), P(-1, 0, 0), 1e-15));
  EXPECT_TRUE(near3(y.t, P(0, 1, 0), 1e-15));
  y = base;
  xfrmSpin(0, 3, trig(kPi / 2), &y);
  EXPECT_TRUE(near3(rowOf(y.r, 0), P(0, 1, 0), 1e-15));
  EXPECT_TRUE(near3(rowOf(y.r, 1), P(-1, 0, 0), 1e-15));
  EXPECT_TRUE(near3(y.t, P(1, 0, 0), 0));
  y = base;
  xfrmSpin(0, -3, trig(kPi / 2), &y);
  EXPECT_TRUE(near3(rowOf(y.r, 0), P(0, -1, 0), 1e-15));
  y = base;
  xfrmSpin(0, 0, trig(kPi / 2), &y);  // 0 acts as 3
  EXPECT_TRUE(near3(rowOf(y.r, 0), P(0, 1, 0), 1e-15));

  // A turn about the frame's own axis equals the turn about that axis line in the parent.
  for (int k = 0; k < 100; ++k) {
    xfrm f = rng.frame(3);
    int axis = 1 + k % 3;
    double a = rng.uni(-3, 3);
    xfrm g = f;
    xfrmSpin(0, axis, trig(a), &g);
    const point ax = rowOf(f.r, axis - 1);
    for (int i = 0; i < 3; ++i) {
      point rr = rowOf(f.r, i);
      vectorRotate(trig(a), &ax, &rr);
      EXPECT_TRUE(near3(rowOf(g.r, i), rr, 1e-14));
    }
    EXPECT_TRUE(near3(g.t, f.t, 0));
  }
}

TEST(Xfrm, SwapAxesAndReflectTable) {
  struct Case {
    // The old X axis goes to axis a and the old Y axis to axis b, each reversed if its number is
    // negative; the remaining axis completes a right-handed frame. For (3, 1), old X becomes Z and
    // old Y becomes X, so the new Y is Z cross X, the old Z.
    int a, b;
    point x, y, z;
  } cases[] = {
      {2, 1, P(0, 1, 0), P(1, 0, 0), P(0, 0, -1)},
      {3, 1, P(0, 1, 0), P(0, 0, 1), P(1, 0, 0)},
      {1, 2, P(1, 0, 0), P(0, 1, 0), P(0, 0, 1)},
      {-1, 2, P(-1, 0, 0), P(0, 1, 0), P(0, 0, -1)},
      {1, -3, P(1, 0, 0), P(0, 0, 1), P(0, -1, 0)},
  };
  for (const auto& c : cases) {
    xfrm x;
    xfrmInitialize(&x);
    x.t = P(4, 5, 6);
    xfrmSwapAxes(c.a, c.b, &x);
    EXPECT_TRUE(near3(rowOf(x.r, 0), c.x, 0)) << c.a << "," << c.b;
    EXPECT_TRUE(near3(rowOf(x.r, 1), c.y, 0)) << c.a << "," << c.b;
    EXPECT_TRUE(near3(rowOf(x.r, 2), c.z, 0)) << c.a << "," << c.b;
    EXPECT_TRUE(near3(x.t, P(4, 5, 6), 0));
  }

  Rng rng(9);
  xfrm x = rng.frame(3);
  xfrm y = x;
  // Mirroring negates the y component of each axis and of the origin. One negated column flips the
  // determinant, so the result is left-handed and no longer a rotation.
  xfrmReflect(-2, &y);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(+y.r.m[i][1], -x.r.m[i][1]);
    EXPECT_EQ(+y.r.m[i][0], +x.r.m[i][0]);
    EXPECT_EQ(+y.r.m[i][2], +x.r.m[i][2]);
  }
  EXPECT_TRUE(near3(y.t, P(x.t.x, -x.t.y, x.t.z), 0));

  // Axis numbers out of range leave the frame unchanged.
  for (int bad : {0, 4, -4, 1000, -2147483647 - 1}) {
    // The frame is restored before each call, so a change made by one call cannot be hidden or
    // undone by the next.
    y = x;
    xfrmReflect(bad, &y);
    EXPECT_TRUE(nearXfrm(y, x, 0)) << bad;
    y = x;
    xfrmSlide(0, bad, 1.0, &y);
    EXPECT_TRUE(nearXfrm(y, x, 0)) << bad;
    y = x;
    xfrmSlide(1, bad, 1.0, &y);
    EXPECT_TRUE(nearXfrm(y, x, 0)) << bad;
    y = x;
    xfrmSwapAxes(bad, 1, &y);
    EXPECT_TRUE(nearXfrm(y, x, 0)) << bad;
    y = x;
    xfrmSwapAxes(2, bad, &y);
    EXPECT_TRUE(nearXfrm(y, x, 0)) << bad;
  }
  y = x;
  xfrmSwapAxes(2, -2, &y);  // the same axis twice
  EXPECT_TRUE(nearXfrm(y, x, 0));
}

TEST(Xfrm, ConstructionsTable) {
  const point o = P(1, 1, 1);
  xfrm x;
  // Here -1 means the first point is at the origin, -2 the second point is at the origin, and -3
  // all three lie on one line.
  EXPECT_EQ(xfrmFromOriginPointPoint(&o, &o, &o, &x), -1);
  const point p1 = P(2, 1, 1), onLine = P(5, 1, 1), p2 = P(1.5, 3, 1);
  EXPECT_EQ(xfrmFromOriginPointPoint(&o, &p1, &o, &x), -2);
  EXPECT_EQ(xfrmFromOriginPointPoint(&o, &p1, &onLine, &x), -3);
  EXPECT_TRUE(near3(x.t, o, 0));
  EXPECT_TRUE(near3(rowOf(x.r, 0), P(1, 0, 0), 0));  // rows done before the failure stay
  EXPECT_EQ(xfrmFromOriginPointPoint(&o, &p1, &p2, &x), 0);
  EXPECT_TRUE(near3(rowOf(x.r, 0), P(1, 0, 0), 0));
  EXPECT_TRUE(near3(rowOf(x.r, 1), P(0, 1, 0), 1e-15));
  EXPECT_TRUE(near3(rowOf(x.r, 2), P(0, 0, 1), 1e-15));

  const point uy = P(0, 1, 0), ux = P(1, 0, 0);
  EXPECT_EQ(xfrmFromOriginPointUector(&o, &o, &uy, &x), -1);
  EXPECT_EQ(xfrmFromOriginPointUector(&o, &p1, &ux, &x), -2);
  EXPECT_EQ(xfrmFromOriginPointUector(&o, &p1, &uy, &x), 0);
  EXPECT_TRUE(near3(rowOf(x.r, 2), P(0, 0, 1), 0));

  // The code for a parallel second direction depends on the function: -3 from three points, -2
  // with a point then a direction, and -1 here.
  EXPECT_EQ(xfrmFromOriginUectorPoint(&o, &ux, &onLine, &x), -1);
  EXPECT_EQ(xfrmFromOriginUectorPoint(&o, &ux, &p2, &x), 0);
  EXPECT_TRUE(near3(rowOf(x.r, 1), P(0, 1, 0), 1e-15));
  // The length of 2 has to be scaled away, since row 1 is expected as a unit vector.
  const point down = P(0, -2, 0);
  EXPECT_EQ(xfrmFromOriginUectorUector(&o, &ux, &down, &x), 0);
  EXPECT_TRUE(near3(rowOf(x.r, 1), P(0, -1, 0), 1e-15));
  EXPECT_TRUE(near3(x.t, o, 0));

  int idx = 3;
  const point uz = P(0, 0, 1);
  xfrmFromOriginUector(&idx, &o, &uz, &x);
  EXPECT_EQ(idx, 0);
  EXPECT_TRUE(near3(rowOf(x.r, 0), P(0, 0, 1), 0));
  EXPECT_TRUE(near3(rowOf(x.r, 1), P(1, 0, 0), 0));
  EXPECT_TRUE(near3(rowOf(x.r, 2), P(0, 1, 0), 0));
  EXPECT_TRUE(near3(x.t, o, 0));
}

}  // namespace
