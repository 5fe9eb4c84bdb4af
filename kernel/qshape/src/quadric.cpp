// Ellipsoids, hyperboloids and paraboloids of revolution: closest points and normals.
#include <cmath>

#include "quadric_internal.h"

namespace qshape {

// Finds closest points and normals on surfaces of revolution by reducing each query to a plane
// problem. queryFrame lays a frame through the axis and the point, which becomes (rho, 0, h);
// stepSearch then looks for the meridian point whose residual vanishes, and writeOut carries foot
// and normal back to parent coordinates. Queries on the axis have no such frame and are answered
// directly. Two helpers apply the same axis increments, trialAxis to a trial line and
// moveWorkFrame to the frame itself, while radiusTableAt interpolates linearly in a table of
// pairs.
double radiusTableAt(int count, const double* pairs, double r, double empty) {
  if (count <= 0 || !pairs) return empty;
  if (count == 1) return pairs[1];
  int i = 1;
  while (i < count && !(pairs[2 * i] > r)) ++i;
  // Past the last radius the last segment is extended: pairs (0, 1) and (10, 3) give 4 at radius
  // 15. Below the first radius the first segment is extended likewise.
  if (i > count - 1) i = count - 1;
  const double x0 = pairs[2 * (i - 1)], y0 = pairs[2 * (i - 1) + 1];
  const double x1 = pairs[2 * i], y1 = pairs[2 * i + 1];
  // Equal radii would divide by zero; the later value is taken.
  if (x1 == x0) return y1;
  return y1 + (y1 - y0) * (r - x1) / (x1 - x0);
}

bool queryFrame(const point& c, const uector& u, const point& q, xfrm& frame) {
  if (xfrmFromOriginUectorPoint(&c, &u, &q, &frame) != 0) return false;
  // Brings the axis to Z and the side of q to X, so that callers can read rho from x and h from z.
  xfrmSwapAxes(3, 1, &frame);
  return true;
}

line trialAxis(const xfrm& frame, const double* prm) {
  const point ax = row(frame.r, 0), ay = row(frame.r, 1), az = row(frame.r, 2);
  line trial{frame.t, az};
  pointTranslate(prm[0], &ax, &trial.p);
  pointTranslate(prm[1], &ay, &trial.p);
  pointTranslate(prm[2], &az, &trial.p);
  vectorRotate(trig(prm[3]), &ax, &trial.u);
  vectorRotate(trig(prm[4]), &ay, &trial.u);
  // The line was built in parent coordinates; this expresses it in the frame, which itself stays
  // unmoved.
  lineResolve(0, &frame, &trial);
  return trial;
}

void moveWorkFrame(const double* prm, xfrm& frame) {
  // The slides come before the spins so that they run along the unturned axes, as in trialAxis.
  xfrmSlide(0, 1, prm[0], &frame);
  xfrmSlide(0, 2, prm[1], &frame);
  xfrmSlide(0, 3, prm[2], &frame);
  xfrmSpin(0, 1, trig(prm[3]), &frame);
  xfrmSpin(0, 2, trig(prm[4]), &frame);
}

}  // namespace qshape

using namespace qshape;

namespace {

const double kHalfPi = 2.0 * std::atan(1.0);

// Writes a local point and a local direction of frame out to parent coordinates.
void writeOut(const xfrm& frame, point local, point localNormal, point* p, uector* normal) {
  pointResolve(1, &frame, &local);
  // Callers may pass a gradient of any length.
  vectorNormalize(&localNormal);
  vectorResolve(1, &frame.r, &localNormal);
  *p = local;
  *normal = localNormal;
}

// q in the local frame of a query: (rho, 0, h).
point localPoint(const xfrm& frame, point q) {
  pointResolve(0, &frame, &q);
  return q;
}

// A march along the meridian parameter outwards from the axis: anchored at 0, first probe at
// rho, the step growing while probes are accepted.
StepSearch outwardSearch(double rho, double scaleLength) {
  // The lower bound of 0 keeps the search on radii that exist.
  StepSearch cfg;
  cfg.anchor = 0.0;
  cfg.probe = rho;
  cfg.step = rho;
  cfg.grow = true;
  cfg.lo = 0.0;
  cfg.scaleLength = scaleLength;
  return cfg;
}

// Residual (q - S)·T of a meridian point S with tangent angle theta.
double meridianResidual(double qx, double qz, double sx, double sz, double theta) {
  // Zero means that q lies on the surface normal through S. For S at the origin with theta 0 and q
  // = (3, 5) the residual is 3, so the foot lies further out.
  return (qx - sx) * std::cos(theta) + (qz - sz) * std::sin(theta);
}

}  // namespace

extern "C" {

void pointCpaEllipsoid(const ellipsoid* e, point* p, uector* normal) {
  const ellipsoid el = *e;
  const point q = *p;
  const double A = std::fabs(el.a) / 2.0, B = std::fabs(el.b) / 2.0;
  const point& c = el.axis.p;
  const uector& u = el.axis.u;
  xfrm frame;
  // On the axis the pole on the side of q is taken; the centre itself counts as the positive side.
  if (!queryFrame(c, u, q, frame)) {
    const double d = dot(sub(q, c), u);
    const double side = d < 0.0 ? -1.0 : 1.0;
    *p = axpy(c, side * A, u);
    *normal = scale(side, u);
    return;
  }
  const point lq = localPoint(frame, q);
  const double rho = lq.x, h = lq.z;
  if (A < kTiny || B < kTiny) {
    // Degenerate: a segment along the axis (B = 0) or a disc across it (A = 0).
    if (B < kTiny) {
      // Clamps to the segment: with A = 5, h = 7 gives the end at 5 and a normal along the axis,
      // while h = 2 gives a normal across it.
      const double z = std::fmin(std::fmax(h, -A), A);
      point n = std::fabs(h) > A ? mk(0.0, 0.0, h) : mk(1.0, 0.0, 0.0);
      writeOut(frame, mk(0.0, 0.0, z), n, p, normal);
    } else {
      writeOut(frame, mk(std::fmin(rho, B), 0.0, 0.0), mk(0.0, 0.0, h < 0.0 ? -1.0 : 1.0), p,
               normal);
    }
    return;
  }
  // Radius at height z: A = 5, B = 3 and z = 4 give 1.8. The fmax stops rounding at the pole from
  // producing the root of a negative number.
  auto meridianX = [&](double z) {
    return std::sqrt(std::fmax(0.0, B * B * (A * A - z * z)) / (A * A));
  };
  auto R = [&](double z) {
    const double sx = meridianX(z);
    double theta;
    // At the equator the tangent is upright and the quotient below would divide by zero; the sign
    // is the limit reached from the half being searched.
    if (std::fabs(z) < 1e-6) {
      theta = h > 0.0 ? -kHalfPi : kHalfPi;
    } else {
      theta = std::atan(-A * A * sx / (B * B * z));
    }
    return meridianResidual(rho, h, sx, z, theta);
  };
  StepSearch cfg;
  // The search runs over z in the half that holds q, between the pole and the equator.
  cfg.anchor = h < 0.0 ? -A : A;
  cfg.probe = 0.0;
  cfg.step = -cfg.anchor;
  cfg.keepSide = true;
  cfg.lo = h < 0.0 ? -A : 0.0;
  cfg.hi = h < 0.0 ? 0.0 : A;
  cfg.scaleLength = A;
  const double z = stepSearch(cfg, R);
  const double sx = meridianX(z);
  // The local normal is the gradient of x² / B² + z² / A², which points outwards.
  writeOut(frame, mk(sx, 0.0, z), mk(sx / (B * B), 0.0, z / (A * A)), p, normal);
}

// Works on the one sheet on the side the axis direction points to, with its vertex at A from the
// centre.
void pointCpaHyperboloid(const hyperboloid* hb, point* p, uector* normal) {
  const hyperboloid hy = *hb;
  const point q = *p;
  const double A = std::fabs(hy.a) / 2.0, B = std::fabs(hy.b) / 2.0;
  const point& c = hy.axis.p;
  const uector& u = hy.axis.u;
  xfrm frame;
  if (!queryFrame(c, u, q, frame) || B < kTiny) {
    // On the axis, or a sheet collapsed onto the axis: the vertex.
    *p = axpy(c, A, u);
    *normal = neg(u);
    return;
  }
  const point lq = localPoint(frame, q);
  const double rho = lq.x, h = lq.z;
  if (A < kTiny) {
    // A sheet flattened onto the plane across the axis through the centre.
    writeOut(frame, mk(rho, 0.0, 0.0), mk(0.0, 0.0, -1.0), p, normal);
    return;
  }
  // Height over radius: A = 3, B = 4 and r = 3 give 3.75. Each radius has one height on the sheet,
  // so the radius serves as the search parameter.
  auto meridianZ = [&](double r) { return std::sqrt(A * A * (B * B + r * r) / (B * B)); };
  auto R = [&](double r) {
    const double sz = meridianZ(r);
    const double theta = sz > 0.0 ? std::atan(A * A * r / (B * B * sz)) : kHalfPi;
    return meridianResidual(rho, h, r, sz, theta);
  };
  const double r = stepSearch(outwardSearch(rho, std::fmax(A, B)), R);
  const double sz = meridianZ(r);
  writeOut(frame, mk(r, 0.0, sz), mk(r / (B * B), 0.0, -sz / (A * A)), p, normal);
}

// Finds the foot on the bare paraboloid first and, with a profile, moves it to the corrected
// surface. The normal stays that of the bare paraboloid in both cases.
void pointCpaParaboloid(const paraboloid* par, uint16_t profileCount, const double* profile,
                        point* p, uector* normal) {
  const paraboloid pb = *par;
  const point q = *p;
  // A profile needs two pairs to count; a single pair is ignored here, although radiusTableAt
  // would treat it as a constant.
  const bool useProfile = profileCount >= 2 && profile != nullptr;
  auto corr = [&](double r) { return useProfile ? radiusTableAt(profileCount, profile, r) : 0.0; };
  const double f = pb.focal;
  const point& v = pb.axis.p;
  const uector& u = pb.axis.u;
  xfrm frame;
  // Also keeps a vanishing focal distance out of the divisions below; the foot is the vertex
  // shifted by the profile value at radius 0.
  if (!queryFrame(v, u, q, frame) || std::fabs(f) < kTiny) {
    *p = axpy(v, corr(0.0), u);
    *normal = neg(u);
    return;
  }
  const point lq = localPoint(frame, q);
  const double rho = lq.x, h = lq.z;
  auto R = [&](double r) {
    // With f = 5 and r = 10 the meridian point has height 5 and a tangent of 45 degrees.
    return meridianResidual(rho, h, r, r * r / (4.0 * f), std::atan(r / (2.0 * f)));
  };
  const double r = stepSearch(outwardSearch(rho, std::fmax(std::fabs(f), rho)), R);
  point foot = mk(r, 0.0, r * r / (4.0 * f));
  const point localNormal = mk(r / (2.0 * f), 0.0, -1.0);
  if (useProfile) {
    // Where the nominal normal line through the nominal foot meets the corrected surface.
    const double theta = std::atan(r / (2.0 * f));
    const point Q = foot;
    auto Rc = [&](double t) {
      // theta stays that of the nominal foot while t varies, so a zero marks a point on that one
      // normal line.
      return meridianResidual(Q.x, Q.z, t, t * t / (4.0 * f) + corr(t), theta);
    };
    const double t = stepSearch(outwardSearch(Q.x, std::fmax(std::fabs(f), Q.x)), Rc);
    foot = mk(t, 0.0, t * t / (4.0 * f) + corr(t));
  }
  writeOut(frame, foot, localNormal, p, normal);
}

}  // extern "C"
