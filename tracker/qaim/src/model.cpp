// Forward aim model: the beam from the laser through the head to the target and back onto a
// quadcell.
#include <cmath>

#include "internal.h"

namespace qaim {
namespace {

const double kC45 = std::cos(M_PI / 4.0);
constexpr double kDeviation = M_PI / 2.0;

// Point reflection through c: the beam's point becomes the mirror of c's foot, reversed.
void pointReflect(Line& b, V3 c) {
  V3 q = footOnLine(b, c);
  b.p = c - (q - c);
  b.u = (-1.0) * b.u;
}

// Mirror reflection off a plane. -1 parallel (nothing changes), -2 hit from behind (the point
// has moved, the direction not), 0 reflected.
int mirrorReflect(Line& b, const Plane& m) {
  V3 hit;
  if (!linePlane(b, m, hit)) return -1;
  b.p = hit;
  double dn = dot(b.u, m.n);
  if (dn > 0) return -2;
  b.u = b.u - (2.0 * dn) * m.n;
  return 0;
}

struct Prism {
  V3 p, axis, normal;
};

void prismReflect(Line& b, const Prism& pr) {
  V3 n1 = pr.normal, n2 = pr.normal;
  rotate(-kDeviation / 4.0, pr.axis, n1);
  rotate(kDeviation / 4.0, pr.axis, n2);
  Plane m1{pr.p, (-1.0) * n1}, m2{pr.p, n2};
  if (dot(b.u, pr.normal) > 0) {
    mirrorReflect(b, m1);
    mirrorReflect(b, m2);
  } else {
    mirrorReflect(b, m2);
    mirrorReflect(b, m1);
  }
}

// Thin lens: rays are bent towards the axis by atan(rho / f).
void lensRefract(Line& b, V3 q, V3 axis, double f) {
  V3 hit;
  if (!linePlane(b, Plane{q, axis}, hit)) return;
  b.p = hit;
  V3 r = hit - q;
  double rho = length(r);
  if (rho < kTiny) return;
  V3 z = cross(r, axis);
  if (normalize(z) == 0.0) return;
  double angle = std::atan(rho / f);
  rotate(dot(b.u, axis) >= 0 ? angle : -angle, z, b.u);
}

// Target reflection in head coordinates.
void targetReflect(Line& b, int kind, V3 point, const Plane& mirror) {
  if (kind == 2)
    mirrorReflect(b, mirror);
  else
    pointReflect(b, point);
}

void quadcellRead(V3 h, V3 qpoint, double theta, double s, bool upstream, double out[2]) {
  double dx = h.x - qpoint.x, dy = h.y - qpoint.y;
  double a = dx * std::cos(theta) + dy * std::sin(theta);
  double b = -dx * std::sin(theta) + dy * std::cos(theta);
  if (upstream) {
    out[0] = -s * b;
    out[1] = -s * a;
  } else {
    out[0] = s * b;
    out[1] = s * a;
  }
}

// Azimuth frame, elevation frame (inside the azimuth frame) and head frame.
struct Frames {
  Xf az, el, head;
};

Frames makeFrames(const double* prm, const double angles[2]) {
  Frames f;
  double az = angles[0];
  f.az.spinOwn(3, az + prm[41] * std::sin(az) + prm[42] * std::cos(az));
  f.el.slideOwn(1, prm[18]);
  f.el.spinOwn(1, prm[19]);
  f.el.spinOwn(2, angles[1]);
  f.head = compose(f.az, f.el);
  return f;
}

// Target in head coordinates (mode 0): point, or mirror {target, -unit(target)}.
void prepareTarget(const Frames& f, V3 target, int kind, V3& point, Plane& mirror) {
  if (kind == 2) {
    V3 n = (-1.0) * target;
    normalize(n);
    mirror = f.head.planeIn(Plane{target, n});
  } else {
    point = f.head.pointIn(target);
  }
}

void body7300(qamTargetStru& target, double* prm, const double angles[2], double out[2],
              ModelState& st) {
  const Prism prism1{{0, 0, 0.0701294}, {1, 0, 0}, {0, kC45, -kC45}};
  const V3 relay{0, 0, 0.0350647};
  const Prism prism2{{0, 0, 0}, {-1, 0, 0}, {0, -kC45, kC45}};
  const V3 qUp{prm[8], prm[9], (1000.0 * prm[10] + 1.0) * 5.568696};
  const V3 qDown{prm[13], prm[14], (1000.0 * prm[15] + 1.0) * 0.488696};
  const double thetaUp = 1000.0 * prm[11], sUp = (1000.0 * prm[12] + 1.0) * 105.04201680672269;
  const double thetaDown = 1000.0 * prm[16], sDown = (1000.0 * prm[17] + 1.0) * 280.1120448179272;

  Frames f = makeFrames(prm, angles);
  st.elevationAxis = {f.head.t, f.head.r[1]};

  int kind = target.kind;
  V3 point;
  Plane mirror;
  if (target.mode == 1) {
    if (kind == 2) {
      V3 n{0, 0, -1};
      spin1(1, prm[45] + prm[22], n);
      spin1(2, prm[46] + prm[23], n);
      mirror = Plane{{0, 0, 0.021717}, n};
      Plane base = f.head.planeOut(mirror);
      setTargetPoint(target, dot(base.p, base.n) * base.n);
    } else {
      point = V3{prm[43] + prm[20], prm[44] + prm[21], 0.032639};
      setTargetPoint(target, f.head.pointOut(point));
    }
  } else {
    prepareTarget(f, targetPoint(target), kind, point, mirror);
  }

  // Outgoing beam.
  V3 d{0, 0, -1};
  spin1(1, prm[2], d);
  spin1(2, prm[3], d);
  const Line azimuthBeam{{prm[0], prm[1], 0}, d};
  Line b = f.az.lineIn(azimuthBeam);
  prismReflect(b, prism1);
  pointReflect(b, relay);
  b.p.x += prm[4] + prm[18];
  b.p.z += prm[5];
  spin1(1, prm[6] + prm[19], b.u);
  spin1(3, prm[7], b.u);
  b = f.el.lineIn(b);
  prismReflect(b, prism2);
  b.p.x += prm[20];
  b.p.y += prm[21];
  spin1(1, prm[22], b.u);
  spin1(2, prm[23], b.u);

  targetReflect(b, kind, point, mirror);
  st.returnBeam = f.head.lineOut(b);

  // Return path.
  b.p = footOnLine(b, V3{});
  spin1(2, -prm[23], b.u);
  spin1(1, -prm[22], b.u);
  b.p.y -= prm[21];
  b.p.x -= prm[20];
  prismReflect(b, prism2);
  b = f.el.lineOut(b);
  spin1(3, -prm[7], b.u);
  spin1(1, -(prm[6] + prm[19]), b.u);
  b.p.z -= prm[5];
  b.p.x -= prm[4] + prm[18];
  pointReflect(b, relay);
  prismReflect(b, prism1);
  b = f.az.lineOut(b);

  const bool upstream = target.quadcell == 0;
  const V3 q = upstream ? qUp : qDown;
  V3 h = b.p;
  linePlane(b, Plane{q, {0, 0, -1}}, h);
  quadcellRead(h, q, upstream ? thetaUp : thetaDown, upstream ? sUp : sDown, upstream, out);

  // Readings the outgoing azimuth beam itself would give.
  double r[2];
  h = azimuthBeam.p;
  linePlane(azimuthBeam, Plane{qUp, {0, 0, -1}}, h);
  quadcellRead(h, qUp, thetaUp, sUp, true, r);
  prm[63] = r[0];
  prm[64] = r[1];
  h = azimuthBeam.p;
  linePlane(azimuthBeam, Plane{qDown, {0, 0, -1}}, h);
  quadcellRead(h, qDown, thetaDown, sDown, false, r);
  prm[65] = r[0];
  prm[66] = r[1];
}

void body6300(qamTargetStru& target, const double* prm, const double angles[2], double out[2],
              ModelState& st) {
  const V3 lens1{0, -0.2032, 0.142875}, lens2{0, -0.2032, 0.0218948};
  const V3 lensAxis{0, 0, -1};
  const double f1 = 0.0109982, f2 = 0.109982;
  const V3 baseRelay{0, -0.1016, -0.127};
  const Prism prism1{{0, 0, -0.0508}, {1, 0, 0}, {0, -kC45, kC45}};
  const V3 headRelay{0, 0, -0.0254};
  const Prism prism2{{0, 0, 0}, {1, 0, 0}, {0, kC45, kC45}};
  const double offsetY = 0.08255;
  const V3 quad{prm[8], prm[9] - 0.2032, 0.272415};

  Frames f = makeFrames(prm, angles);
  st.elevationAxis = {f.head.t, f.head.r[1]};

  int kind = target.kind;
  V3 point;
  Plane mirror;
  prepareTarget(f, targetPoint(target), kind, point, mirror);

  V3 d{0, 0, -1};
  spin1(1, prm[2], d);
  spin1(2, prm[3], d);
  Line b{{prm[0], prm[1] - 0.2032, 0.272415}, d};
  lensRefract(b, lens1, lensAxis, f1);
  lensRefract(b, lens2, lensAxis, f2);
  pointReflect(b, baseRelay);
  b = f.az.lineIn(b);
  prismReflect(b, prism1);
  pointReflect(b, headRelay);
  b.p.y += offsetY;
  b.p.x += prm[4];
  b.p.z -= prm[5];
  spin1(1, prm[6], b.u);
  spin1(3, -prm[7], b.u);
  b = f.el.lineIn(b);
  prismReflect(b, prism2);
  b.p.x += prm[20];
  b.p.y += prm[21];
  spin1(1, prm[22], b.u);
  spin1(2, prm[23], b.u);

  targetReflect(b, kind, point, mirror);
  st.returnBeam = f.head.lineOut(b);

  b.p = footOnLine(b, V3{});
  spin1(2, -prm[23], b.u);
  spin1(1, -prm[22], b.u);
  b.p.y -= prm[21];
  b.p.x -= prm[20];
  prismReflect(b, prism2);
  b = f.el.lineOut(b);
  spin1(3, prm[7], b.u);
  spin1(1, -prm[6], b.u);
  b.p.z += prm[5];
  b.p.x -= prm[4];
  pointReflect(b, headRelay);
  prismReflect(b, prism1);
  b = f.az.lineOut(b);
  pointReflect(b, baseRelay);
  lensRefract(b, lens2, lensAxis, f2);
  lensRefract(b, lens1, lensAxis, f1);

  V3 h = b.p;
  linePlane(b, Plane{quad, {0, 0, -1}}, h);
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
  V3 p;
  cpaTwoLines(st.returnBeam, st.elevationAxis, p);
  return length(p - st.returnBeam.p);
}

}  // namespace qaim

extern "C" void qamOpenLoopSolution(qamTargetStru* target, double* prm, const double* angles,
                                    double* out) {
  if (!target || !prm || !angles || !out) return;
  qaim::openLoop(qamModel, *target, prm, angles, out, qaim::lastState());
}
