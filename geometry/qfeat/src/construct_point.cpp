// Point constructions: midpoints, crossings, feet on lines, planes, spheres, quadrics,
// profiled paraboloids, curve pieces and surface pieces, and the hidden point.
#include <memory>

#include "construct.h"
#include "pbloid_data.h"
#include "win/handles.h"

using namespace qfeat;

namespace {

constexpr uint32_t kPointBytes = sizeof(point);
// An unsigned constant, so that the lambdas below can choose between it and 0u and still return
// uint32_t.
constexpr uint32_t kFailed = QFEAT_KERNEL_FAILED;

// Order P: a given datum (125), the result (116), its type (118), the inputs' readiness (113).
uint32_t orderP(const gentStru* result, const datum* d,
                std::initializer_list<const gentStru*> inputs) {
  // The order is part of the behaviour: with several faults at once, the caller gets the code of
  // the first check that fails. The inputs are tested in the order in which they are listed.
  if (uint32_t rc = checkDatum(d)) return rc;
  if (uint32_t rc = checkFeat(result)) return rc;
  if (uint32_t rc = checkType(result, QFEAT_POINT, kPointBytes)) return rc;
  for (const gentStru* g : inputs)
    if (uint32_t rc = checkReady(g)) return rc;
  return QFEAT_OK;
}

// Order Q: both inputs valid features (116), then as order P.
uint32_t orderQ(const gentStru* first, const gentStru* second, const datum* d,
                const gentStru* result) {
  // Puts the inputs' validity ahead of the datum and result checks, so a bad input wins over a bad
  // datum here, while in order P the datum comes first.
  if (!validFeat(first) || !validFeat(second)) return QFEAT_BAD_ENTITY;
  return orderP(result, d, {first, second});
}

// The foot of a point on a shape whose kernel routine replaces the point (order Q: the common
// frame in the point's own coordinate set).
template <class Shape, class Foot>
uint32_t footQ(const gentStru* pnt, const gentStru* shape, uint8_t type, const datum* d,
               gentStru* result, Foot foot, bool checked = false) {
  // A caller that has already run orderQ passes checked = true, which lets it place a check of its
  // own between the feature checks and the construction.
  if (!checked)
    if (uint32_t rc = orderQ(pnt, shape, d, result)) return rc;
  Construction k(result);
  // The frame must be chosen before the two copies, which deliver their coordinates in it.
  if (uint32_t rc = k.commonFrame(setOf(pnt), pnt, d)) return rc;
  point p;
  Shape s;
  if (uint32_t rc = k.copy(QFEAT_POINT, pnt, &p)) return rc;
  if (uint32_t rc = k.copy(type, shape, &s)) return rc;
  // The callback overwrites p with the foot, and that same p is written as the result. It returns
  // nothing, so no kernel code reaches this point.
  foot(s, &p);
  k.write(&p, sizeof p);
  return k.complete();
}

// Two inputs in order P, the first the lead; compute(a, b, &p) gives 0 or a code.
template <class A, class B, class Compute>
uint32_t twoInputs(const gentStru* a, uint8_t ta, const gentStru* b, uint8_t tb, const datum* d,
                   gentStru* result, Compute compute) {
  // Readiness follows argument order, a before b, and the same order in prepare makes a the lead.
  if (uint32_t rc = orderP(result, d, {a, b})) return rc;
  Construction k(result);
  A x;
  B y;
  if (uint32_t rc = k.prepare(d, {{a, ta, &x}, {b, tb, &y}})) return rc;
  point p;
  // A nonzero code from compute is returned as it is, before the write, so no point is stored on
  // failure.
  if (uint32_t rc = compute(x, y, &p)) return rc;
  k.write(&p, sizeof p);
  return k.complete();
}

// The piece constructions: the piece (second argument) is the lead input and is copied first;
// a line or plane that cannot be copied gives 107, a point keeps gentCoord's code.
template <class Piece, class Other>
uint32_t copyPiece(Construction& k, const gentStru* piece, uint8_t pieceType, Piece* pc,
                   const gentStru* other, uint8_t otherType, Other* oc, const datum* d) {
  // The piece sets the common frame and the other input is converted to it. The frame has to exist
  // before either copy.
  if (uint32_t rc = k.commonFrame(piece, d)) return rc;
  if (uint32_t rc = k.copy(pieceType, piece, pc)) return rc;
  uint32_t rc = k.copy(otherType, other, oc);
  // For a line or plane the code of the failed copy is replaced, so a caller cannot tell from it
  // why the copy failed.
  if (rc && otherType != QFEAT_POINT) return QFEAT_TOO_FEW;
  return rc;
}

// Writes the found point and binds the result; it is ready only when the point lies on the
// piece, else it stays building with `outside`.
uint32_t completeWithin(Construction& k, const point& p, bool inside, uint32_t outside) {
  // The point is written before the inside test counts, so a result reported as outside still
  // holds the location that was found.
  k.write(&p, sizeof p);
  k.complete();
  if (inside) return QFEAT_OK;
  // Has to come after k.complete(), otherwise a point off the piece would be left marked as ready.
  k.result()->state = kBuilding;
  return outside;
}

// A profile table registered for the kernel's pbloid record while it is in use.
class ProfileHandle {
 public:
  // A null table is not registered and gets handle 0, which stands for no profile throughout this
  // class.
  explicit ProfileHandle(double* table)
      : h_(table ? vorn::handleRegister(
                       table, static_cast<vorn::HandleKind>(QSHAPE_PROFILE_HANDLE_KIND))
                 : 0) {}
  ~ProfileHandle() {
    // Handle 0 was never registered, so there is nothing to release.
    if (h_) vorn::handleRelease(h_);
  }
  uint32_t get() const { return h_; }
  // A copy would hold the same handle, and both destructors would release it.
  ProfileHandle(const ProfileHandle&) = delete;
  ProfileHandle& operator=(const ProfileHandle&) = delete;

 private:
  uint32_t h_;
};

// Lets unique_ptr release a cloned table through tableFree on each way out of the function.
struct TableFree {
  void operator()(double* t) const { tableFree(t); }
};

}  // namespace

extern "C" {

// Gives the midpoint, so (0,0,0) and (4,2,0) lead to (2,1,0). The lambda takes b by value because
// pointBetween overwrites its second argument.
uint32_t point_2Po(const gentStru* first, const gentStru* second, const datum* d,
                   gentStru* result) {
  return twoInputs<point, point>(first, QFEAT_POINT, second, QFEAT_POINT, d, result,
                                 [](const point& a, point b, point* out) {
                                   pointBetween(&a, &b);
                                   *out = b;
                                   return 0u;
                                 });
}

// Stores the three numbers unconverted as coordinates in the parent's frame or station, so neither
// a datum nor a common frame is involved. Three zeros are a valid point, in contrast to
// uector_3Re.
uint32_t point_3Re(double x, double y, double z, const gentStru* parent, gentStru* result) {
  if (!validFrame(parent) && !validStation(parent)) return QFEAT_BAD_ENTITY;
  if (uint32_t rc = checkFeat(result)) return rc;
  if (uint32_t rc = checkType(result, QFEAT_POINT, kPointBytes)) return rc;
  if (uint32_t rc = checkReady(parent)) return rc;
  void* data = qfeatBlock(result->data);
  const point p{x, y, z};
  std::memcpy(data, &p, sizeof p);
  // Reads the stored block, so it has to follow the memcpy.
  setGraphicsData(QFEAT_POINT, 0, nullptr, data);
  // The cast is needed because bindTo takes a non-const parent, while this function receives a
  // const one.
  bindTo(result, const_cast<gentStru*>(parent), stationOf(parent), parent->condition);
  result->state = kReady;
  return QFEAT_OK;
}

uint32_t point_2Li(const gentStru* first, const gentStru* second, const datum* d,
                   gentStru* result) {
  return twoInputs<line, line>(first, QFEAT_LINE, second, QFEAT_LINE, d, result,
                               [](const line& a, const line& b, point* out) {
                                 // Only a negative kernel return counts as failure; zero and
                                 // positive values are accepted.
                                 return pointCpaTwoLines(&a, &b, out) < 0 ? kFailed : 0u;
                               });
}

uint32_t point_HiddenPo(const gentStru* first, const gentStru* second, const valu* distance,
                        const datum* d, gentStru* result) {
  if (uint32_t rc = orderP(result, d, {first, second})) return rc;
  // Checked after the features, so a feature or datum error is reported ahead of a bad distance.
  if (!validValu(distance)) return QFEAT_BAD_ARGUMENT;
  Construction k(result);
  point p1, p2;
  if (uint32_t rc = k.prepare(d, {{first, QFEAT_POINT, &p1}, {second, QFEAT_POINT, &p2}}))
    return rc;
  double dist = 0.0;
  // The distance is a value of its own and prepare does not convert it. It is brought to the
  // condition of the common frame here, with first as the reference feature, so that it matches
  // the coordinates it is combined with.
  if (int rc = valuAtFeatCondition(first, distance, k.condition(), &dist))
    return static_cast<uint32_t>(rc);
  vector v{p1.x - p2.x, p1.y - p2.y, p1.z - p2.z};
  // Unit length makes the step below exactly dist long, however far apart the two points are.
  // Coinciding points give no direction and are refused.
  if (vectorNormalize(&v) == 0.0) return QFEAT_KERNEL_FAILED;
  // Moves p2 itself, so from here on it is the result and no longer the second input.
  pointTranslate(dist, &v, &p2);
  k.write(&p2, sizeof p2);
  return k.complete();
}

uint32_t point_LiPl(const gentStru* ln, const gentStru* pl, const datum* d, gentStru* result) {
  return twoInputs<line, plane>(ln, QFEAT_LINE, pl, QFEAT_PLANE, d, result,
                                [](const line& l, const plane& s, point* out) {
                                  // A negative return becomes the failure code and twoInputs then
                                  // writes nothing.
                                  return pointCpaLineAndPlane(&l, &s, out) < 0 ? kFailed : 0u;
                                });
}

uint32_t point_LiTu(int32_t choice, const gentStru* ln, const gentStru* tb, const datum* d,
                    gentStru* result) {
  return twoInputs<line, tube>(ln, QFEAT_LINE, tb, QFEAT_TUBE, d, result,
                               [choice](const line& l, const tube& t, point* out) {
                                 // A line can pierce a tube twice, so the kernel fills two points
                                 // and choice picks between them. Choice 1 takes the first point;
                                 // every other value takes the second.
                                 point two[2];
                                 if (pointCpaLineAndTube(&l, &t, two) < 0)
                                   return static_cast<uint32_t>(QFEAT_KERNEL_FAILED);
                                 *out = two[choice == 1 ? 0 : 1];
                                 return 0u;
                               });
}

// The foot of the point on the line. The lambda's by-value p is overwritten by the kernel and then
// handed out.
uint32_t point_PoLi(const gentStru* pnt, const gentStru* ln, const datum* d, gentStru* result) {
  return twoInputs<point, line>(pnt, QFEAT_POINT, ln, QFEAT_LINE, d, result,
                                [](point p, const line& l, point* out) {
                                  pointCpaLine(&l, &p);
                                  *out = p;
                                  return 0u;
                                });
}

// Each point has exactly one foot on a plane, so this lambda has no failure path of its own.
uint32_t point_PoPl(const gentStru* pnt, const gentStru* pl, const datum* d, gentStru* result) {
  return twoInputs<point, plane>(pnt, QFEAT_POINT, pl, QFEAT_PLANE, d, result,
                                 [](point p, const plane& s, point* out) {
                                   pointCpaPlane(&s, &p);
                                   *out = p;
                                   return 0u;
                                 });
}

uint32_t point_PoSp(const gentStru* pnt, const gentStru* sp, const datum* d, gentStru* result) {
  return twoInputs<point, sphere>(pnt, QFEAT_POINT, sp, QFEAT_SPHERE, d, result,
                                  [](point p, const sphere& s, point* out) {
                                    // Unlike the line and plane cases this one can fail: seen from
                                    // the centre of a sphere, all points of its surface are
                                    // equally near and no single foot exists.
                                    if (pointCpaSphere(&s, &p) < 0)
                                      return static_cast<uint32_t>(QFEAT_KERNEL_FAILED);
                                    *out = p;
                                    return 0u;
                                  });
}

// Goes through footQ, so the common frame uses the point's own coordinate set and the cone is
// converted to it. The kernel also delivers a normal, which is dropped.
uint32_t point_PoCone(const gentStru* pnt, const gentStru* cn, const datum* d,
                      gentStru* result) {
  return footQ<cone>(pnt, cn, QFEAT_CONE, d, result, [](const cone& c, point* p) {
    vector n;
    pointCpaCone(&c, p, &n);
  });
}

// Same course as point_PoCone; the normal n is only there to receive the kernel's second output.
uint32_t point_PoElp(const gentStru* pnt, const gentStru* el, const datum* d,
                     gentStru* result) {
  return footQ<ellipsoid>(pnt, el, QFEAT_ELLIPSOID, d, result, [](const ellipsoid& e, point* p) {
    uector n;
    pointCpaEllipsoid(&e, p, &n);
  });
}

// As for the cone and the ellipsoid, the foot replaces the point and the normal is discarded.
uint32_t point_PoHyp(const gentStru* pnt, const gentStru* hy, const datum* d,
                     gentStru* result) {
  return footQ<hyperboloid>(pnt, hy, QFEAT_HYPERBOLOID, d, result,
                            [](const hyperboloid& h, point* p) {
                              uector n;
                              pointCpaHyperboloid(&h, p, &n);
                            });
}

uint32_t point_PoPb(const gentStru* pnt, const gentStru* pb, uint16_t profileCount,
                    const double* profile, const datum* d, gentStru* result) {
  // Run here and not inside footQ, so that feature errors are reported before a missing profile
  // table. The closing argument true then keeps footQ from repeating it.
  if (uint32_t rc = orderQ(pnt, pb, d, result)) return rc;
  if (profileCount && !profile) return QFEAT_BAD_ARGUMENT;  // a table to read must be there
  return footQ<paraboloid>(pnt, pb, QFEAT_PARABOLOID, d, result,
                           [=](const paraboloid& par, point* p) {
                             uector n;
                             pointCpaParaboloid(&par, profileCount, profile, p, &n);
                           },
                           true);
}

// The foot on a paraboloid that may carry a profile table. The table is cloned, scaled to the
// working condition and registered as a handle, and the kernel reads it through that handle from a
// temporary pbloid record.
uint32_t point_PoPbloid(const gentStru* pnt, const gentStru* pb, const datum* d,
                        gentStru* result) {
  if (uint32_t rc = orderP(result, d, {pnt, pb})) return rc;
  Construction k(result);
  paraboloid par;
  point p;
  // The paraboloid is listed first and so leads the common frame, although it is the second
  // argument.
  if (uint32_t rc = k.prepare(d, {{pb, QFEAT_PARABOLOID, &par}, {pnt, QFEAT_POINT, &p}}))
    return rc;
  // The profiled part is read from the stored record; a plain paraboloid is a pbloid of
  // eccentricity 1 without a profile.
  PbloidTail tail{1.0, 0, nullptr};
  pbloidTailOf(qfeatBlock(pb->data), &tail);
  double s = 1.0;
  // The tail comes from the stored record and is not converted by prepare as par is. This factor
  // brings the table to the condition of the common frame.
  if (int rc = diffScaleFromCondition(stationOf(pb), k.condition(), condStru{22, 1.0}, &s))
    return static_cast<uint32_t>(rc);
  double* copy = nullptr;
  // Works on a clone, because scaling the profile in place would change the stored feature.
  if (int rc = tableClone(tail.count, tail.profile, &copy)) return static_cast<uint32_t>(rc);
  std::unique_ptr<double, TableFree> owned(copy);
  tableScale(tail.count, s, copy);
  // Declared after owned on purpose: locals are destroyed in reverse order, so the handle is
  // released before the table it refers to is freed.
  ProfileHandle handle(copy);
  // With no profile both the copy and the handle are zero, which is fine. A table without a handle
  // means that the registration failed.
  if (copy && !handle.get()) return QFEAT_NO_MEMORY;

  // The braces zero the whole record, so any field not set below has a defined value.
  pbloid work{};
  work.axis = par.axis;
  work.focal = par.focal;
  work.eccentricity = tail.eccentricity;
  work.profileCount = tail.count;
  // The record carries the handle and not the pointer, so it can be used only while the local
  // handle object is alive.
  work.profile = handle.get();
  double prm[2] = {0.0, 0.0}, dist = 0.0;
  // Replaces p with the foot; prm and dist are required outputs that are not used afterwards.
  if (pointCpaPbloid(&work, 1e-6, 0, prm, &dist, &p) < 0) return QFEAT_KERNEL_FAILED;
  k.write(&p, sizeof p);
  return k.complete();
}

uint32_t point_PoFrag(const gentStru* pnt, const gentStru* piece, const datum* d,
                      gentStru* result) {
  if (uint32_t rc = orderP(result, d, {pnt, piece})) return rc;
  Construction k(result);
  // The piece is held on the heap, which keeps a possibly large record off the stack.
  auto fr = std::make_unique<frag>();
  point p;
  if (uint32_t rc = copyPiece(k, piece, QFEAT_CURVE_PIECE, fr.get(), pnt, QFEAT_POINT, &p, d))
    return rc;
  double dist = 0.0;
  pointCpaFrag(fr.get(), nullptr, &dist, &p);
  // The proximity test runs on the foot, since p has been replaced by then. Any answer other than
  // 1 counts as outside, which leaves the point stored but the result not ready.
  return completeWithin(k, p, pointProxFrag(0.5, fr.get(), &p) == 1, QFEAT_OUTSIDE_PIECE);
}

uint32_t point_LiFrag(const gentStru* ln, const gentStru* piece, const datum* d,
                      gentStru* result) {
  if (uint32_t rc = orderP(result, d, {ln, piece})) return rc;
  Construction k(result);
  auto fr = std::make_unique<frag>();
  line l;
  if (uint32_t rc = copyPiece(k, piece, QFEAT_CURVE_PIECE, fr.get(), ln, QFEAT_LINE, &l, d))
    return rc;
  // The search starts at the middle of the curve, for example at 4 for a length of 8. The same
  // variable then returns the solution.
  double prm[2] = {fr->length / 2.0, 0.0}, dist = 0.0;
  if (lineCpaFrag(fr.get(), &l, prm, &dist) < 0) return QFEAT_KERNEL_FAILED;
  point p;
  // The kernel reports where on the curve the solution lies, not the point itself, so the
  // parameter is turned into coordinates here.
  fragSolve(fr.get(), prm[0], &p);
  return completeWithin(k, p, pointProxFrag(0.5, fr.get(), &p) == 1, QFEAT_OUTSIDE_PIECE);
}

uint32_t point_PlFrag(const gentStru* pl, const gentStru* piece, const datum* d,
                      gentStru* result) {
  if (uint32_t rc = orderP(result, d, {pl, piece})) return rc;
  Construction k(result);
  auto fr = std::make_unique<frag>();
  plane s;
  if (uint32_t rc = copyPiece(k, piece, QFEAT_CURVE_PIECE, fr.get(), pl, QFEAT_PLANE, &s, d))
    return rc;
  // Starts from mid-length as in point_LiFrag, but with a single parameter, which planeCpaFrag
  // replaces with its solution.
  double t = fr->length / 2.0, dist = 0.0;
  if (planeCpaFrag(fr.get(), &s, &t, &dist) < 0) return QFEAT_KERNEL_FAILED;
  point p;
  fragSolve(fr.get(), t, &p);
  // A failed search and a point off the piece are told apart by the code: the first returns
  // QFEAT_KERNEL_FAILED above with nothing written, the second QFEAT_OUTSIDE_PIECE with the point
  // stored.
  return completeWithin(k, p, pointProxFrag(0.5, fr.get(), &p) == 1, QFEAT_OUTSIDE_PIECE);
}

uint32_t point_PoPatch(const gentStru* pnt, const gentStru* piece, const datum* d,
                       gentStru* result) {
  if (uint32_t rc = orderP(result, d, {pnt, piece})) return rc;
  Construction k(result);
  auto pt = std::make_unique<patch>();
  point p;
  if (uint32_t rc = copyPiece(k, piece, QFEAT_SURFACE_PIECE, pt.get(), pnt, QFEAT_POINT, &p, d))
    return rc;
  double dist = 0.0;
  // The foot replaces p, and a negative return is the sole test. There is no separate inside check
  // here, as there is for lines and planes on a surface piece.
  if (pointCpaPatch(pt.get(), nullptr, &dist, &p) < 0) return QFEAT_NO_SOLUTION;
  k.write(&p, sizeof p);
  return k.complete();
}

uint32_t point_LiPatch(const gentStru* ln, const gentStru* piece, const datum* d,
                       gentStru* result) {
  if (uint32_t rc = orderP(result, d, {ln, piece})) return rc;
  Construction k(result);
  auto pt = std::make_unique<patch>();
  line l;
  if (uint32_t rc = copyPiece(k, piece, QFEAT_SURFACE_PIECE, pt.get(), ln, QFEAT_LINE, &l, d))
    return rc;
  double prm[3] = {0.0, 0.0, 0.0}, dist = 0.0;
  if (lineCpaPatch(pt.get(), &l, prm, &dist) < 0) return QFEAT_KERNEL_FAILED;
  point p;
  // Turns the parameters found by lineCpaPatch into a point on the surface.
  patchSolve(pt.get(), prm, &p);
  // A point outside the patch gives QFEAT_NO_SOLUTION, not the QFEAT_OUTSIDE_PIECE used for curve
  // pieces, and the result stays building.
  return completeWithin(k, p, pointInPatch(pt.get(), &p) == 1, QFEAT_NO_SOLUTION);
}

uint32_t point_PlPatch(const gentStru* pl, const gentStru* piece, const datum* d,
                       gentStru* result) {
  if (uint32_t rc = orderP(result, d, {pl, piece})) return rc;
  Construction k(result);
  auto pt = std::make_unique<patch>();
  plane s;
  if (uint32_t rc = copyPiece(k, piece, QFEAT_SURFACE_PIECE, pt.get(), pl, QFEAT_PLANE, &s, d))
    return rc;
  point p;
  // This kernel routine delivers the point directly, so no patchSolve step is needed as in
  // point_LiPatch.
  if (planeCpaPatch(pt.get(), &s, &p) < 0) return QFEAT_KERNEL_FAILED;
  return completeWithin(k, p, pointInPatch(pt.get(), &p) == 1, QFEAT_NO_SOLUTION);
}

}  // extern "C"
