// Pbloids: conics of revolution (ellipsoid, paraboloid, hyperboloid) given by vertex, axis,
// focal distance and eccentricity, with an optional profile of axial offsets over the radius.
#include <cfloat>
#include <cmath>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "win/handles.h"

#include "pbloid_internal.h"
#include "qfit/minimize.h"

using namespace qshape;

namespace {

// Evaluates a conic of revolution as a relation between axial position Z and radius r, and finds
// closest points and normals from it. pointCpaPbloid turns the point into its meridian plane,
// takes a start from pbloidStart if none is given, minimizes the squared distance over r (mode 0)
// or Z (other modes), polishes the result and turns the foot back. pbloidNormal builds on that
// foot. An optional profile is stored in the record as a handle to the caller's array, which
// therefore has to stay alive as long as the record is used.
constexpr double kGolden = 1.618034;
constexpr int kStartTries = 100;
// Serves as infinity: for open search ranges, vertical slopes and an axial position that does not
// exist.
constexpr double kL = DBL_MAX;

constexpr auto kProfileKind = static_cast<vorn::HandleKind>(QSHAPE_PROFILE_HANDLE_KIND);
static_assert(kProfileKind == vorn::userHandleKind(2));  // as listed in win/handles.h

// One handle per profile array, so that building many records over the same array does not
// grow the handle table.
uint32_t profileHandle(double* profile) {
  static std::mutex lock;
  static std::unordered_map<const double*, uint32_t> handles;
  std::lock_guard guard(lock);
  auto it = handles.find(profile);
  // A remembered handle is reused only if it still resolves to this array; otherwise a new one
  // replaces it. A failed registration is not remembered, so a later call can try again.
  if (it != handles.end() && vorn::handleLookup(it->second, kProfileKind) == profile) {
    return it->second;
  }
  const uint32_t h = vorn::handleRegister(profile, kProfileKind);
  if (h != 0) handles[profile] = h;
  return h;
}

// Meridian foot (axial, radial) of a search parameter: false where the relation fails.
bool footOf(const pbloid& pb, uint8_t mode, double t, double& Z, double& r) {
  // In mode 0 the parameter is the radius, which may be negative, and in other modes it is the
  // axial position.
  if (mode == 0) {
    r = t;
    return pbloidAxialAt(pb, t, &Z) == 0;
  }
  Z = t;
  return pbloidRadiusAt(pb, t, &r) == 0;
}

// Squared distance from the point P (meridian coordinates) to the foot of parameter t.
int meridianDistance(const pbloid& pb, uint8_t mode, const point& P, double t, double* value) {
  double Z = 0.0, r = 0.0;
  if (!footOf(pb, mode, t, Z, r)) return -1;
  const double dx = P.x - Z, dy = P.y - r;
  *value = dx * dx + dy * dy + P.z * P.z;
  return 0;
}

// Drives the slope of the squared meridian distance to zero from the minimizer's result, so
// that the foot is exact far below the search tolerance (the fit differentiates distances
// numerically). Only steps that reduce the slope are taken, within [lo, hi].
double polishFoot(const pbloid& pb, uint8_t mode, const point& P, double x, double lo, double hi) {
  // A failed relation becomes NaN, which carries into the slope. At Z = 0 in axial mode the lower
  // sample falls below the vertex, so the starting slope is NaN and x is returned unchanged.
  auto g = [&](double t) {
    double v = 0.0;
    return meridianDistance(pb, mode, P, t, &v) == 0 ? v : std::numeric_limits<double>::quiet_NaN();
  };
  const double scale = pb.focal;
  auto slope = [&](double t) {
    // The step grows with the parameter but never falls below a millionth of the focal distance,
    // so it stays usable at t = 0.
    const double h = 1e-6 * std::fmax(std::fabs(t), scale);
    return (g(t + h) - g(t - h)) / (2.0 * h);
  };
  StepSearch cfg;
  cfg.lo = lo;
  cfg.hi = hi;
  cfg.scaleLength = scale;
  const double r = slope(x);
  return std::isfinite(r) ? polishRoot(x, r, cfg, slope) : x;
}

}  // namespace

namespace qshape {

const double* pbloidProfile(const pbloid& pb) {
  if (pb.profileCount == 0) return nullptr;
  return vorn::handleGet<const double>(pb.profile, kProfileKind);
}

// Distance between the two ends of a closed ellipsoid, meaningful only for eccentricity below 1:
// focal 3 and eccentricity 0.5 give 12.
double pbloidLength(const pbloid& pb) { return 2.0 * pb.focal / (1.0 - pb.eccentricity); }

// Uses r^2 = 2q(e+1)Z + (e^2-1)Z^2. With q = 3 and e = 0.5, Z = 6 gives 54 - 27 = 27, so r is
// about 5.196, the widest circle. The clamp to 0 keeps rounding near the far end from producing
// the root of a negative number. Profile offsets do not enter here.
int pbloidRadiusAt(const pbloid& pb, double Z, double* r) {
  const double e = pb.eccentricity, q = pb.focal;
  if (Z < 0.0 || (e < 1.0 && Z > pbloidLength(pb)) || std::isnan(Z)) {
    *r = 0.0;
    return -1;
  }
  *r = std::sqrt(std::fmax(0.0, 2.0 * q * (e + 1.0) * Z + (e * e - 1.0) * Z * Z));
  return 0;
}

// Solves the relation of pbloidRadiusAt for Z and adds the profile offset at |r|. The paraboloid
// is handled apart because its quadratic term vanishes. A radius wider than the ellipsoid has no
// real root; pbloidStart relies on that failure to shrink its radius.
int pbloidAxialAt(const pbloid& pb, double r, double* Z) {
  const double e = pb.eccentricity, q = pb.focal;
  const double s = radiusTableAt(pb.profileCount, pbloidProfile(pb), std::fabs(r));
  if (e == 1.0) {
    *Z = r * r / (4.0 * q) + s;
    return 0;
  }
  double roots[2];
  if (rootQuadratic(e * e - 1.0, 2.0 * q * (e + 1.0), -r * r, roots) == -3 ||
      !std::isfinite(roots[1])) {
    *Z = kL;
    return -1;
  }
  *Z = roots[1] + s;
  return 0;
}

// Derivative of the radius by Z. It is 0 at the widest circle, for example Z = 6 with q = 3 and e
// = 0.5, and vertical at both ends, where the sign tells the opening end from the closing one.
double pbloidSlopeAt(const pbloid& pb, double Z) {
  const double e = pb.eccentricity, q = pb.focal;
  if (Z <= 0.0) return kL;
  if (e < 1.0 && Z > pbloidLength(pb)) return -kL;
  const double A = e * e - 1.0, B = 2.0 * q * (e + 1.0), D = B * Z + A * Z * Z;
  if (!(D > 0.0)) return Z >= 1e-6 ? -kL : kL;
  return (2.0 * A * Z + B) / (2.0 * std::sqrt(D));
}

double pbloidWeightAt(int count, const double* table, double r) {
  return radiusTableAt(count, table, r, 1.0);
}

int pbloidStart(const pbloid& pb, uint8_t mode, double r, double Z, double prm[2]) {
  const double e = pb.eccentricity, q = pb.focal;
  if (mode == 0) {
    double z = 0.0;
    int tries = 0;
    // Shrinks the radius until the conic has a point there: with q = 3 and e = 0.5, a radius of 8
    // fails and 4.944 works, which gives the start 2.472 and the step 2.225.
    while (pbloidAxialAt(pb, r, &z) != 0) {
      if (++tries >= kStartTries) return -1;
      r /= kGolden;
    }
    if (e >= 1.0) {
      prm[0] = r;
      prm[1] = 0.9 * r;
    } else {
      prm[0] = r / 2.0;
      prm[1] = 0.9 * r / 2.0;
    }
    return 0;
  }
  double rr = 0.0;
  int tries = 0;
  // Pulls a Z beyond the far end back into range. A negative Z stays negative under division, so
  // it uses up the tries and returns -1.
  while (pbloidRadiusAt(pb, Z, &rr) != 0) {
    if (++tries >= kStartTries) return -1;
    Z /= kGolden;
  }
  prm[0] = Z;
  if (e < 1.0) {
    const double c = q / (1.0 - e);  // the centre of the closed ellipsoid
    // Takes the smaller of the distances to the centre and to the nearer end: with c = 6, Z = 2
    // gives a step of 1.8.
    prm[1] = 0.9 * std::fmin(std::fabs(Z - c), c - std::fabs(Z - c));
  } else {
    prm[1] = 0.9 * std::fabs(Z);  // open conic: a step of the order of the start itself
  }
  return 0;
}

}  // namespace qshape

extern "C" {

int pbloidFromComponents(const line* axis, double focal, double eccentricity, int profileCount,
                         double* profile, pbloid* out) {
  // Profile radii sit at even indices, must start at 0 and rise strictly; the negated comparison
  // also rejects NaN. The count limit is what the 16-bit field can hold.
  if (profileCount != 0) {
    if (profileCount < 2 || profileCount > 0xFFFF || !profile || profile[0] != 0.0) return -1;
    for (int i = 1; i < profileCount; ++i) {
      if (!(profile[2 * i] > profile[2 * (i - 1)])) return -1;
    }
  }
  if (eccentricity < 0.0) return -2;
  if (!(focal > 0.0)) return -3;
  uint32_t h = 0;
  if (profileCount != 0) {
    // Registering comes after all checks, so rejected arguments leave no entry in the handle
    // table.
    h = profileHandle(profile);
    if (h == 0) return -1;  // the handle table is full
  }
  pbloid pb;
  pb.axis = *axis;
  pb.focal = focal;
  pb.eccentricity = eccentricity;
  pb.profileCount = static_cast<uint16_t>(profileCount);
  pb.profile = h;
  *out = pb;
  return 0;
}

double pbloidShapeOffset(const pbloid* pb, double r) {
  return radiusTableAt(pb->profileCount, pbloidProfile(*pb), std::fabs(r));
}

void pbloidShapeOffset_ref(const pbloid* pb, double r, double* out) {
  const double v = pbloidShapeOffset(pb, r);
  if (out) *out = v;
}

int pointCpaPbloid(const pbloid* pbIn, double tol, uint8_t mode, double prm[2], double* dist,
                   point* p) {
  const pbloid pb = *pbIn;
  const point vertex = pb.axis.p;
  const uector u = pb.axis.u;
  const double e = pb.eccentricity;
  xfrm frame;
  // A point on the axis defines no meridian plane, so its foot is one of the ends. With length 12
  // and no offset, height 10 gives the far end and distance -2, while height 4 gives the vertex
  // and distance 4. prm is left alone.
  if (xfrmFromOriginUectorPoint(&vertex, &u, p, &frame) != 0) {
    const double h = distBetweenPoints1D(&u, &vertex, p);
    const double s0 = pbloidShapeOffset(&pb, 0.0);
    const double d = h - s0;
    const double H = pbloidLength(pb);
    if (d > 1e-14 && e < 1.0 && d > H / 2.0) {
      *p = axpy(vertex, s0 + H, u);
      *dist = d - H;
    } else {
      point foot = vertex;
      pointTranslate(s0, &u, &foot);
      *p = foot;
      *dist = d;
    }
    return 0;
  }
  // In this frame x is the axial position and y the radius, the order in which pbloidStart
  // receives them reversed.
  point P = *p;
  pointResolve(0, &frame, &P);
  *p = P;
  // A first parameter of exactly 0 requests a computed start; other values continue from an
  // earlier call's result and step.
  if (prm[0] == 0.0 && pbloidStart(pb, mode, P.y, P.x, prm) != 0) return -2;

  double lo, hi;
  if (mode == 0) {
    // This is the ellipsoid's widest radius, 5.196 for q = 3 and e = 0.5; beyond it pbloidAxialAt
    // has no solution.
    hi = e < 1.0 ? std::sqrt((1.0 + e) * pb.focal * pb.focal / (1.0 - e)) : kL;
    lo = -hi;
  } else {
    lo = 0.0;
    hi = e < 1.0 ? pbloidLength(pb) : kL;
  }
  double x = prm[0], step = prm[1], t = tol, fx = 0.0;
  const int status = qfit::minimize1D(
      [&](double s, double* value) { return meridianDistance(pb, mode, P, s, value); }, &step, &t,
      lo, hi, &x, &fx);
  if (status >= 0) x = polishFoot(pb, mode, P, x, lo, hi);
  if (status < 0) {
    // Ask the next call for a computed start rather than leave it at an unusable parameter.
    prm[0] = 0.0;
    prm[1] = step;
    return -3;
  }
  prm[0] = x;
  prm[1] = step;
  double Z = 0.0, r = 0.0;
  if (!footOf(pb, mode, x, Z, r)) return -3;
  const point F{Z, r, 0.0};
  const point D = sub(P, F);
  // The sign follows the axial direction: negative when the point lies further towards the vertex
  // side than its foot, as in the on-axis case.
  const double len = lengthOfVector(&D);
  *dist = D.x < 0.0 ? -len : len;
  point foot = F;
  pointResolve(1, &frame, &foot);
  *p = foot;
  return status;
}

int pbloidNormal(const pbloid* pbIn, const point* p, uector* out) {
  const pbloid pb = *pbIn;
  // The axis direction is the preset result, so it is what out holds after a failure or for a foot
  // on the axis.
  const uector u = pb.axis.u;
  *out = u;
  point F = *p;
  double prm[2] = {0.0, 0.0};
  double dist = 0.0;
  if (pointCpaPbloid(&pb, 1e-6, 0, prm, &dist, &F) < 0) {
    // A failed search may leave F in meridian coordinates and prm changed, so both are reset
    // before the axial search is tried.
    F = *p;
    prm[0] = prm[1] = 0.0;
    if (pointCpaPbloid(&pb, 1e-6, 1, prm, &dist, &F) < 0) return -1;
  }
  point A = F;
  pointCpaLine(&pb.axis, &A);
  point w = sub(F, A);
  if (vectorNormalize(&w) == 0.0) {
    if (distBetweenPoints1D(&u, &pb.axis.p, p) < 0.0) *out = neg(u);
    return 0;
  }
  const double r = dot(w, sub(F, A));
  double Z0 = 0.0, Z1 = 0.0, Z2 = 0.0;
  // Near the widest circle r + 1e-6 may have no axial position, which ends in -2.
  if (pbloidAxialAt(pb, r, &Z0) != 0 || pbloidAxialAt(pb, r + 1e-6, &Z1) != 0 ||
      pbloidAxialAt(pb, r - 1e-6, &Z2) != 0) {
    return -2;
  }
  // F1 and F2 are neighbours on the same meridian, so their difference is the tangent T. Crossing
  // with the axis gives the circumferential direction W, and T x W is a normal whose component
  // along the axis is positive, in line with the preset.
  const point F1 = axpy(axpy(F, 1e-6, w), Z1 - Z0, u);
  const point F2 = axpy(axpy(F, -1e-6, w), Z2 - Z0, u);
  point T = sub(F1, F2);
  vectorNormalize(&T);
  point W = cross(u, T);
  vectorNormalize(&W);
  point n = cross(T, W);
  vectorNormalize(&n);
  *out = n;
  return 0;
}

// Negating the code negates the entries 1 and 3, while 2 stays positive: code 2 gives (2, 3) and
// -2 gives (2, -3). Other codes leave a and b unchanged.
void pbloidWorkFrameAlign(int axisCode, int* a, int* b) {
  switch (axisCode) {
    case 1:
      *a = 3;
      *b = 1;
      break;
    case 2:
      *a = 2;
      *b = 3;
      break;
    case 3:
      *a = 1;
      *b = 2;
      break;
    case -1:
      *a = -3;
      *b = -1;
      break;
    case -2:
      *a = 2;
      *b = -3;
      break;
    case -3:
      *a = -1;
      *b = 2;
      break;
    default:
      break;
  }
}

}  // extern "C"
