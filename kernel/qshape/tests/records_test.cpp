// Shape records: layouts, builders, default placement, resolve and reflect; the axis selection
// of the one-shot fits.
#include <cstddef>
#include <cstring>

#include "../src/shapefit_internal.h"
#include "test_util.h"

using namespace qtest;

namespace {

// Checks the shape records field by field: their packed sizes, the builders that fill them, their
// default placement, and the resolve and reflect calls that change them in place. Expected values
// are worked by hand or come from the point and vector calls that a record has to agree with.
// Random frames for the round trips come from fixed seeds. The last two tests turn to the axis
// selection and the tag tables in the qshape namespace.
TEST(Records, PackedLayouts) {
  static_assert(alignof(line) == 1 && alignof(plane) == 1 && alignof(xfrm) == 1);
  EXPECT_EQ(sizeof(line), 48u);
  EXPECT_EQ(sizeof(plane), 48u);
  EXPECT_EQ(sizeof(circle), 56u);
  EXPECT_EQ(sizeof(sphere), 32u);
  EXPECT_EQ(sizeof(tube), 56u);
  EXPECT_EQ(sizeof(cone), 56u);
  EXPECT_EQ(sizeof(ellipsoid), 64u);
  EXPECT_EQ(sizeof(hyperboloid), 64u);
  EXPECT_EQ(sizeof(paraboloid), 56u);
  EXPECT_EQ(sizeof(xfrm), 96u);
  // A line and a plane, and a circle and a tube, share their layouts.
  line l{P(1, 2, 3), P(0, 0, 1)};
  // Equal sizes would not show a swapped field order, so the bytes of the line are read back
  // through the plane: its normal has to sit where the line keeps u.
  plane pl;
  std::memcpy(&pl, &l, sizeof pl);
  EXPECT_TRUE(near3(pl.normal, l.u, 0));
}

TEST(Records, FromComponentsCopiesUnchanged) {
  const point p = P(1, 2, 3), u2 = P(0, 2, 0);  // a direction of length 2 is stored as given
  line l;
  lineFromComponents(&p, &u2, &l);
  EXPECT_TRUE(near3(l.p, p, 0));
  EXPECT_TRUE(near3(l.u, u2, 0));
  plane pl;
  planeFromComponents(&p, &u2, &pl);
  EXPECT_TRUE(near3(pl.normal, u2, 0));
  circle c;
  circleFromComponents(&p, &u2, 4.5, &c);
  EXPECT_TRUE(near3(c.centre, p, 0));
  EXPECT_TRUE(near3(c.normal, u2, 0));
  // The unary plus makes a temporary double, so the macro's reference binds to that and not to a
  // possibly misaligned field of a packed record.
  EXPECT_EQ(+c.radius, 4.5);
  sphere s;
  sphereFromComponents(&p, 2.5, &s);
  EXPECT_TRUE(near3(s.centre, p, 0));
  EXPECT_EQ(+s.radius, 2.5);
  tube t;
  tubeFromComponents(&p, &u2, 0.25, &t);
  EXPECT_TRUE(near3(t.axis, u2, 0));
  EXPECT_EQ(+t.radius, 0.25);
  cone k;
  // The cone and the three records after it are built on l, so l has to be filled first. Its
  // direction of length 2 has to arrive in the axis unscaled.
  coneFromComponents(&l, 0.3, &k);
  EXPECT_TRUE(near3(k.axis.u, u2, 0));
  EXPECT_EQ(+k.angle, 0.3);
  ellipsoid e;
  ellipsoidFromComponents(&l, 2, 1, &e);
  EXPECT_EQ(+e.a, 2.0);
  EXPECT_EQ(+e.b, 1.0);
  hyperboloid h;
  hyperboloidFromComponents(&l, 3, 4, &h);
  EXPECT_TRUE(near3(h.axis.p, p, 0));
  EXPECT_EQ(+h.b, 4.0);
  paraboloid q;
  paraboloidFromComponents(&l, 0.7, &q);
  EXPECT_EQ(+q.focal, 0.7);
}

TEST(Records, InitializePlacesOnZAxis) {
  cone k;
  coneInitialize(0.25, &k);
  ellipsoid e;
  ellipsoidInitialize(2, 1, &e);
  hyperboloid h;
  hyperboloidInitialize(3, 4, &h);
  paraboloid q;
  paraboloidInitialize(0.5, &q);
  // These initializers take only the shape's sizes, so the placement is theirs to supply: origin
  // at zero, direction +Z, compared exactly.
  for (const line* ax : {&k.axis, &e.axis, &h.axis, &q.axis}) {
    EXPECT_TRUE(near3(ax->p, P(0, 0, 0), 0));
    EXPECT_TRUE(near3(ax->u, P(0, 0, 1), 0));
  }
  EXPECT_EQ(+k.angle, 0.25);
  EXPECT_EQ(+e.a, 2.0);
  EXPECT_EQ(+e.b, 1.0);
  EXPECT_EQ(+h.a, 3.0);
  EXPECT_EQ(+q.focal, 0.5);
}

TEST(Records, ResolveRoundTripProperty) {
  Rng rng(41);
  for (int k = 0; k < 200; ++k) {
    xfrm f = rng.frame(5);
    const point p = rng.pt(5);
    const uector u = rng.dir();
    const double r = rng.uni(0.1, 3);

    line l{p, u}, l0 = l;
    lineResolve(1, &f, &l);
    point pp = p, uu = u;
    pointResolve(1, &f, &pp);
    // A direction takes only the rotation f.r, while a position also takes the translation. The
    // zero tolerance below makes lineResolve match these two calls to the last bit.
    vectorResolve(1, &f.r, &uu);
    EXPECT_TRUE(near3(l.p, pp, 0));
    EXPECT_TRUE(near3(l.u, uu, 0));
    lineResolve(0, &f, &l);
    EXPECT_TRUE(near3(l.p, l0.p, 1e-12));
    EXPECT_TRUE(near3(l.u, l0.u, 1e-14));

    // The plane makes the trip in the other order, into the frame and then out, so both orders are
    // covered across the records.
    plane pl{p, u};
    planeResolve(0, &f, &pl);
    planeResolve(1, &f, &pl);
    EXPECT_TRUE(near3(pl.p, p, 1e-12));
    EXPECT_TRUE(near3(pl.normal, u, 1e-14));

    circle c{p, u, r};
    circleResolve(1, &f, &c);
    EXPECT_EQ(+c.radius, r);
    circleResolve(5, &f, &c);  // any flag other than 1 resolves into the frame
    EXPECT_TRUE(near3(c.centre, p, 1e-12));
    EXPECT_TRUE(near3(c.normal, u, 1e-14));

    sphere s{p, r};
    sphereResolve(1, &f, &s);
    EXPECT_TRUE(near3(s.centre, pp, 0));
    sphereResolve(0, &f, &s);
    EXPECT_TRUE(near3(s.centre, p, 1e-12));
    EXPECT_EQ(+s.radius, r);

    tube t{p, u, r};
    tubeResolve(1, &f, &t);
    tubeResolve(0, &f, &t);
    EXPECT_TRUE(near3(t.p, p, 1e-12));
    EXPECT_TRUE(near3(t.axis, u, 1e-14));
    EXPECT_EQ(+t.radius, r);
  }
}

TEST(Records, ReflectTable) {
  const point p = P(1, 2, 3), u = P(0.6, 0, 0.8);
  struct Case {
    // The absolute value 1, 2 or 3 names the component to negate, in position and direction alike:
    // axis 1 turns (1, 2, 3) into (-1, 2, 3). The smallest int is in the table because its
    // absolute value does not fit in an int.
    int axis;
    point p, u;
  } cases[] = {
      {1, P(-1, 2, 3), P(-0.6, 0, 0.8)},
      {2, P(1, -2, 3), P(0.6, 0, 0.8)},
      {-2, P(1, -2, 3), P(0.6, 0, 0.8)},  // the sign of the axis number does not matter
      {-3, P(1, 2, -3), P(0.6, 0, -0.8)},
      {0, p, u},  // no such axis: unchanged
      {4, p, u},
      {-4, p, u},
      {-2147483647 - 1, p, u},
  };
  for (const auto& c : cases) {
    line l{p, u};
    lineReflect(c.axis, &l);
    EXPECT_TRUE(near3(l.p, c.p, 0)) << c.axis;
    EXPECT_TRUE(near3(l.u, c.u, 0)) << c.axis;
    plane pl{p, u};
    planeReflect(c.axis, &pl);
    EXPECT_TRUE(near3(pl.p, c.p, 0));
    EXPECT_TRUE(near3(pl.normal, c.u, 0));
    circle ci{p, u, 2.0};
    circleReflect(c.axis, &ci);
    EXPECT_TRUE(near3(ci.centre, c.p, 0));
    EXPECT_TRUE(near3(ci.normal, c.u, 0));
    EXPECT_EQ(+ci.radius, 2.0);
    tube t{p, u, 3.0};
    tubeReflect(c.axis, &t);
    EXPECT_TRUE(near3(t.p, c.p, 0));
    EXPECT_TRUE(near3(t.axis, c.u, 0));
    EXPECT_EQ(+t.radius, 3.0);
  }
}

// A record embedded at an odd offset of a packed record is handled in place.
TEST(Records, EmbeddedAtOddOffset) {
#pragma pack(push, 1)
  struct Holder {
    char tag[3];
    line l;
  } h{};
#pragma pack(pop)
  static_assert(offsetof(Holder, l) == 3);
  h.l = line{P(1, 2, 3), P(0, 0, 1)};
  xfrm f;
  double prm[6] = {1, 0, 0, 0, 0, kPi / 2};
  xfrmFromParameters(prm, &f);
  line* lp = &h.l;
  // Into the frame: (1, 2, 3) less the origin (1, 0, 0) is (0, 2, 3), and dotting with the rows
  // (0, 1, 0), (-1, 0, 0), (0, 0, 1) gives (2, 0, 3). Reflecting axis 2 then only flips a y of
  // about zero.
  lineResolve(0, &f, lp);
  lineReflect(2, lp);
  line copy = h.l;
  EXPECT_TRUE(near3(copy.p, P(2, 0, 3), 1e-15));
  EXPECT_TRUE(near3(copy.u, P(0, 0, 1), 1e-15));
}

TEST(ShapeFit, AxisSelectionPutsNamedAxisOnZ) {
  Rng rng(43);
  for (int k = 0; k < 20; ++k) {
    xfrm start = rng.frame(2);
    struct Case {
      int sel;
      int axis;     // 0..2: frame axis that must become Z
      double sign;  // reversed for a negative selector
    } cases[] = {{1, 0, 1}, {2, 1, 1}, {3, 2, 1}, {-1, 0, -1}, {-2, 1, -1},
                 {-3, 2, -1}, {0, 2, 1}, {7, 2, 1}};
    for (const auto& c : cases) {
      xfrm f = start;
      qshape::applyAxisSel(c.sel, &f);
      // Row 2 is the frame's Z. The wanted row is read from start, since f has already been
      // changed. Selectors 0 and 7 name no axis and expect Z to stay as it was.
      point z = rowOf(f.r, 2), want = rowOf(start.r, c.axis);
      EXPECT_TRUE(near3(z, P(c.sign * want.x, c.sign * want.y, c.sign * want.z), 0)) << c.sel;
      // Still a right-handed frame with the same origin.
      EXPECT_TRUE(near3(crossp(rowOf(f.r, 0), rowOf(f.r, 1)), z, 1e-14)) << c.sel;
      EXPECT_TRUE(near3(f.t, start.t, 0));
    }
  }
}

TEST(ShapeFit, TagTableTexts) {
  EXPECT_STREQ(qshape::kPointFitPrmTags[0], "TX | B");  // no closing parenthesis on purpose
  EXPECT_STREQ(qshape::kPointFitPrmTags[1], "TY | B)");
  // The text is compared character by character, so the spaces at both ends belong to the tag.
  EXPECT_STREQ(qshape::kLineDevTags[4], " . . . ");
  EXPECT_STREQ(qshape::kTubePrmTags[1], "Translation Y'");
  EXPECT_STREQ(qshape::kPbloidDevTagsAxial[1], "Pt 2 dA");
}

}  // namespace
