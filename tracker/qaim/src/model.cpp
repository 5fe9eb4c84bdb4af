// Forward aim model: the beam from the laser through the head to the target and back onto a
// quadcell.
#include <cmath>

#include "internal.h"

namespace qaim {
namespace {

const double kC45 = std::cos(M_PI / 4.0);
constexpr double kDeviation = M_PI / 2.0;
constexpr double kTiny = 1e-14;

inline double dot(const point& a, const point& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// Right-handed turn of v about coordinate axis 1 (X), 2 (Y) or 3 (Z).
inline void spin(int axis, struct trig t, vector& v) { vectorSpin1(axis, t, &v); }
inline void spin(int axis, double angle, vector& v) { vectorSpin1(axis, trig(angle), &v); }
// The turn back: the beam retraces each turn with the record it went out with.
inline struct trig back(struct trig t) { return {-t.angle, t.cos, -t.sin}; }

// Point reflection through c: the beam's point becomes the mirror of c's foot, reversed.
void pointReflect(line& b, const point& c) {
  point q = c;
  pointCpaLine(&b, &q);
  b.p = point{c.x - (q.x - c.x), c.y - (q.y - c.y), c.z - (q.z - c.z)};
  b.u = point{-b.u.x, -b.u.y, -b.u.z};
}

// Mirror reflection off a plane. -1 parallel (nothing changes), -2 hit from behind (the point
// has moved, the direction not), 0 reflected.
int mirrorReflect(line& b, const plane& m) {
  point hit;
  if (pointCpaLineAndPlane(&b, &m, &hit) != 0) return -1;
  b.p = hit;
  double dn = dot(b.u, m.normal);
  if (dn > 0) return -2;
  pointTranslate(-2.0 * dn, &m.normal, &b.u);
  return 0;
}

// Deviating prism: two mirrors through P, their normals N turned about the roof axis A by
// -/+ a quarter of the deviation (the first one reversed). Built once per body.
struct Prism {
  uector normal;
  plane m1, m2;
};

Prism makePrism(const point& p, const uector& axis, const uector& normal) {
  uector n1 = normal, n2 = normal;
  vectorRotate(trig(-kDeviation / 4.0), &axis, &n1);
  vectorRotate(trig(kDeviation / 4.0), &axis, &n2);
  return Prism{normal, plane{p, {-n1.x, -n1.y, -n1.z}}, plane{p, n2}};
}

void prismReflect(line& b, const Prism& pr) {
  if (dot(b.u, pr.normal) > 0) {
    mirrorReflect(b, pr.m1);
    mirrorReflect(b, pr.m2);
  } else {
    mirrorReflect(b, pr.m2);
    mirrorReflect(b, pr.m1);
  }
}

// Thin lens: rays are bent towards the axis by atan(rho / f).
void lensRefract(line& b, const point& q, const uector& axis, double f) {
  const plane lens{q, axis};
  point hit;
  if (pointCpaLineAndPlane(&b, &lens, &hit) != 0) return;
  b.p = hit;
  double rho = distBetweenPoints(&q, &hit);
  if (rho < kTiny) return;
  vector r{hit.x - q.x, hit.y - q.y, hit.z - q.z}, z;
  vectorCross(&r, &axis, &z);
  if (vectorNormalize(&z) == 0.0) return;
  double angle = std::atan(rho / f);
  vectorRotate(trig(dot(b.u, axis) >= 0 ? angle : -angle), &z, &b.u);
}

// Target reflection in head coordinates.
void targetReflect(line& b, int kind, const point& target, const plane& mirror) {
  if (kind == 2)
    mirrorReflect(b, mirror);
  else
    pointReflect(b, target);
}

void quadcellRead(const point& h, const point& qpoint, struct trig theta, double s, bool upstream,
                  double out[2]) {
  double dx = h.x - qpoint.x, dy = h.y - qpoint.y;
  double a = dx * theta.cos + dy * theta.sin;
  double b = -dx * theta.sin + dy * theta.cos;
  if (upstream) {
    out[0] = -s * b;
    out[1] = -s * a;
  } else {
    out[0] = s * b;
    out[1] = s * a;
  }
}

// Where the beam meets the quadcell plane through q (normal (0, 0, -1)); the beam's own point
// when it runs parallel to the plane.
point quadcellHit(const line& b, const point& q) {
  const plane cell{q, {0, 0, -1}};
  point h;
  if (pointCpaLineAndPlane(&b, &cell, &h) != 0) h = b.p;
  return h;
}

// Azimuth frame, elevation frame (inside the azimuth frame) and head frame.
struct Frames {
  xfrm az, el, head;
};

Frames makeFrames(const double* prm, const double angles[2]) {
  Frames f;
  double az = angles[0];
  xfrmInitialize(&f.az);
  xfrmSpin(0, 3, trig(az + prm[41] * std::sin(az) + prm[42] * std::cos(az)), &f.az);
  xfrmInitialize(&f.el);
  xfrmSlide(0, 1, prm[18], &f.el);
  xfrmSpin(0, 1, trig(prm[19]), &f.el);
  xfrmSpin(0, 2, trig(angles[1]), &f.el);
  f.head = f.el;
  xfrmResolve(1, &f.az, &f.head);
  return f;
}

// The head origin along the head's Y axis.
line elevationAxisOf(const xfrm& head) {
  return line{head.t, {head.r.m[1][0], head.r.m[1][1], head.r.m[1][2]}};
}

// Target in head coordinates (mode 0): point, or mirror {target, -unit(target)}.
void prepareTarget(const Frames& f, const point& target, int kind, point& pt, plane& mirror) {
  if (kind == 2) {
    mirror = plane{target, {-target.x, -target.y, -target.z}};
    vectorNormalize(&mirror.normal);
    planeResolve(0, &f.head, &mirror);
  } else {
    pt = target;
    pointResolve(0, &f.head, &pt);
  }
}

// The pass through the elevation frame, the same in both bodies: into it, prism 2 and the
// outgoing beam's offsets, the target (the return beam is stored), back to the foot of the
// head origin, the offsets undone, prism 2 again and out of it.
void headPass(line& b, const Prism& prism2, const Frames& f, const double* prm, int kind,
              const point& pt, const plane& mirror, ModelState& st) {
  lineResolve(0, &f.el, &b);
  prismReflect(b, prism2);
  b.p.x += prm[20];
  b.p.y += prm[21];
  const struct trig tx = trig(prm[22]), ty = trig(prm[23]);
  spin(1, tx, b.u);
  spin(2, ty, b.u);

  targetReflect(b, kind, pt, mirror);
  st.returnBeam = b;
  lineResolve(1, &f.head, &st.returnBeam);

  point foot{0, 0, 0};
  pointCpaLine(&b, &foot);
  b.p = foot;
  spin(2, back(ty), b.u);
  spin(1, back(tx), b.u);
  b.p.y -= prm[21];
  b.p.x -= prm[20];
  prismReflect(b, prism2);
  lineResolve(1, &f.el, &b);
}

void body7300(qamTargetStru& target, double* prm, const double angles[2], double out[2],
              ModelState& st) {
  static const Prism prism1 = makePrism({0, 0, 0.0701294}, {1, 0, 0}, {0, kC45, -kC45});
  const point relay{0, 0, 0.0350647};
  static const Prism prism2 = makePrism({0, 0, 0}, {-1, 0, 0}, {0, -kC45, kC45});
  const point qUp{prm[8], prm[9], (1000.0 * prm[10] + 1.0) * 5.568696};
  const point qDown{prm[13], prm[14], (1000.0 * prm[15] + 1.0) * 0.488696};
  const struct trig thetaUp = trig(1000.0 * prm[11]), thetaDown = trig(1000.0 * prm[16]);
  const double sUp = (1000.0 * prm[12] + 1.0) * 105.04201680672269;
  const double sDown = (1000.0 * prm[17] + 1.0) * 280.1120448179272;

  Frames f = makeFrames(prm, angles);
  st.elevationAxis = elevationAxisOf(f.head);

  int kind = target.kind;
  point pt{};
  plane mirror{};
  if (target.mode == 1) {
    if (kind == 2) {
      uector n{0, 0, -1};
      spin(1, prm[45] + prm[22], n);
      spin(2, prm[46] + prm[23], n);
      mirror = plane{{0, 0, 0.021717}, n};
      plane base = mirror;
      planeResolve(1, &f.head, &base);
      point foot{0, 0, 0};
      pointCpaPlane(&base, &foot);
      setTargetPoint(target, foot);
    } else {
      pt = point{prm[43] + prm[20], prm[44] + prm[21], 0.032639};
      point base = pt;
      pointResolve(1, &f.head, &base);
      setTargetPoint(target, base);
    }
  } else {
    prepareTarget(f, targetPoint(target), kind, pt, mirror);
  }

  // Outgoing beam.
  uector d{0, 0, -1};
  spin(1, prm[2], d);
  spin(2, prm[3], d);
  const line azimuthBeam{{prm[0], prm[1], 0}, d};
  line b = azimuthBeam;
  lineResolve(0, &f.az, &b);
  prismReflect(b, prism1);
  pointReflect(b, relay);
  b.p.x += prm[4] + prm[18];
  b.p.z += prm[5];
  const struct trig rx = trig(prm[6] + prm[19]), rz = trig(prm[7]);
  spin(1, rx, b.u);
  spin(3, rz, b.u);
  headPass(b, prism2, f, prm, kind, pt, mirror, st);

  // Return path.
  spin(3, back(rz), b.u);
  spin(1, back(rx), b.u);
  b.p.z -= prm[5];
  b.p.x -= prm[4] + prm[18];
  pointReflect(b, relay);
  prismReflect(b, prism1);
  lineResolve(1, &f.az, &b);

  const bool upstream = target.quadcell == 0;
  const point& q = upstream ? qUp : qDown;
  quadcellRead(quadcellHit(b, q), q, upstream ? thetaUp : thetaDown, upstream ? sUp : sDown,
               upstream, out);

  // Readings the outgoing azimuth beam itself would give.
  double r[2];
  quadcellRead(quadcellHit(azimuthBeam, qUp), qUp, thetaUp, sUp, true, r);
  prm[63] = r[0];
  prm[64] = r[1];
  quadcellRead(quadcellHit(azimuthBeam, qDown), qDown, thetaDown, sDown, false, r);
  prm[65] = r[0];
  prm[66] = r[1];
}

void body6300(qamTargetStru& target, const double* prm, const double angles[2], double out[2],
              ModelState& st) {
  const point lens1{0, -0.2032, 0.142875}, lens2{0, -0.2032, 0.0218948};
  const uector lensAxis{0, 0, -1};
  const double f1 = 0.0109982, f2 = 0.109982;
  const point baseRelay{0, -0.1016, -0.127};
  static const Prism prism1 = makePrism({0, 0, -0.0508}, {1, 0, 0}, {0, -kC45, kC45});
  const point headRelay{0, 0, -0.0254};
  static const Prism prism2 = makePrism({0, 0, 0}, {1, 0, 0}, {0, kC45, kC45});
  const double offsetY = 0.08255;
  const point quad{prm[8], prm[9] - 0.2032, 0.272415};

  Frames f = makeFrames(prm, angles);
  st.elevationAxis = elevationAxisOf(f.head);

  int kind = target.kind;
  point pt{};
  plane mirror{};
  prepareTarget(f, targetPoint(target), kind, pt, mirror);

  uector d{0, 0, -1};
  spin(1, prm[2], d);
  spin(2, prm[3], d);
  line b{{prm[0], prm[1] - 0.2032, 0.272415}, d};
  lensRefract(b, lens1, lensAxis, f1);
  lensRefract(b, lens2, lensAxis, f2);
  pointReflect(b, baseRelay);
  lineResolve(0, &f.az, &b);
  prismReflect(b, prism1);
  pointReflect(b, headRelay);
  b.p.y += offsetY;
  b.p.x += prm[4];
  b.p.z -= prm[5];
  const struct trig rx = trig(prm[6]), rz = trig(prm[7]);
  spin(1, rx, b.u);
  spin(3, back(rz), b.u);
  headPass(b, prism2, f, prm, kind, pt, mirror, st);

  spin(3, rz, b.u);
  spin(1, back(rx), b.u);
  b.p.z += prm[5];
  b.p.x -= prm[4];
  pointReflect(b, headRelay);
  prismReflect(b, prism1);
  lineResolve(1, &f.az, &b);
  pointReflect(b, baseRelay);
  lensRefract(b, lens2, lensAxis, f2);
  lensRefract(b, lens1, lensAxis, f1);

  point h = quadcellHit(b, quad);
  out[0] = h.x - prm[8];
  out[1] = h.y - (prm[9] - 0.2032);
}

}  // namespace

bool openLoop(int model, qamTargetStru& target, double* prm, const double angles[2], double out[2],
              ModelState& state) {
  if (model == kModel7300) {
    body7300(target, prm, angles, out, state);
    return true;
  }
  if (model == kModel6300) {
    body6300(target, prm, angles, out, state);
    return true;
  }
  return false;
}

ModelState& lastState() {
  static thread_local ModelState state;
  return state;
}

double returnDistance(const ModelState& st) {
  point p;
  pointCpaTwoLines(&st.returnBeam, &st.elevationAxis, &p);
  return distBetweenPoints(&st.returnBeam.p, &p);
}

}  // namespace qaim

extern "C" void qamOpenLoopSolution(qamTargetStru* target, double* prm, const double* angles,
                                    double* out) {
  if (!target || !prm || !angles || !out) return;
  qaim::openLoop(qamModel, *target, prm, angles, out, qaim::lastState());
}
