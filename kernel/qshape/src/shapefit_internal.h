// The common cycle of the shape fits: fit context in the argument list, work frame and work
// copy of the points, parameter and deviation tags, set-up and step helpers, and the driver and
// axis selection of the one-shot fits.
//
// An iterative shape fit XFit runs on top of the framework:
//   XFitInitialize: check counts, pointExtremes, start shape, fitInitialize, work frame,
//                   allocWork + expressPoints, pushContext, setTags, then setupFinish().
//   evaluation:     readContext, build the trial shape in the work frame, write dev, return 0.
//   XFitImprove:    readContext, improveUpdate() (5 on failure), rebuild and move the work
//                   frame, write the shape, expressPoints, zeroDisplacements, improveFinish().
//   XFitFree:       releaseFit().
#pragma once

#include <cstddef>

#include "geom_internal.h"
#include "qfit/jacobian.h"

namespace qshape {

// ---------------------------------------------------------------------------------------------
// Tags: constant strings shared by every fit; the caller neither changes nor frees them.
// ---------------------------------------------------------------------------------------------
extern const char* const kCirclePrmTags[6];
extern const char* const kCircleDevTags[5];
extern const char* const kLinePrmTags[4];
extern const char* const kLineDevTags[5];
extern const char* const kPbloidPrmTags[7];
extern const char* const kPbloidDevTagsNormal[3];  // "Pt 1 dN", ...
extern const char* const kPbloidDevTagsAxial[3];   // "Pt 1 dA", ...
extern const char* const kPlanePrmTags[3];
extern const char* const kPlaneDevTags[3];
extern const char* const kPointFitPrmTags[7];
extern const char* const kPointFitDevTags[7];
extern const char* const kSpherePrmTags[4];
extern const char* const kSphereDevTags[5];
extern const char* const kTubePrmTags[5];
extern const char* const kTubeDevTags[3];

// Writes the first min(count, nPrm) parameter tags and the first min(count, nDev) deviation
// tags; rows beyond keep the framework's default tag.
void setTags(fitStru* fit, const char* const* prmTags, std::size_t nPrmTags,
             const char* const* devTags, std::size_t nDevTags);
template <std::size_t P, std::size_t D>
void setTags(fitStru* fit, const char* const (&prm)[P], const char* const (&dev)[D]) {
  setTags(fit, prm, P, dev, D);
}

// ---------------------------------------------------------------------------------------------
// Fit context, pushed into fit->args in this order: n (int), the reference-axis index (int,
// only for fits whose work frame is built by xfrmFromOriginUector: line, plane, tube), the
// work copy (point*), the caller's points (const point*).
// ---------------------------------------------------------------------------------------------
struct FitContext {
  int n = 0;
  int refAxis = 3;
  point* work = nullptr;
  const point* pts = nullptr;
};

void pushContext(fitStru* fit, const FitContext& ctx, bool withRefAxis);
// False when the list does not hold a complete context.
bool readContext(fitStru* fit, FitContext& ctx, bool withRefAxis);

// Work copy of n points (n >= 0), released by freeWork. Never returns null for n > 0.
point* allocWork(int n);
void freeWork(point* work);
// A work copy owned for the length of a scope.
class WorkCopy {
 public:
  explicit WorkCopy(int n) : p_(allocWork(n)) {}
  ~WorkCopy() { freeWork(p_); }
  WorkCopy(const WorkCopy&) = delete;
  WorkCopy& operator=(const WorkCopy&) = delete;
  point* data() const { return p_; }
  point& operator[](int i) const { return p_[i]; }

 private:
  point* p_;
};
// work[i] = pts[i] expressed in frame (parent to frame coordinates).
void expressPoints(const xfrm& frame, int n, const point* pts, point* work);

// ---------------------------------------------------------------------------------------------
// Work frame
// ---------------------------------------------------------------------------------------------
// Work frame of a shape with an axis (line, plane, tube): origin o, X' along u; refAxis is the
// in-out reference-axis index of xfrmFromOriginUector (3 at set-up, then the stored index).
xfrm axisWorkFrame(int& refAxis, const point& o, const uector& u);

// One displacement parameter of a work frame: a slide along or a spin about one of the frame's
// own axes (1 = X', 2 = Y', 3 = Z').
struct FrameMove {
  enum Kind { Slide, Spin } kind;
  int axis;
};
// Applies prm[i] as moves[i], in parameter order (xfrmSlide / xfrmSpin with flag 0).
void moveWorkFrame(xfrm& frame, const FrameMove* moves, int count, const double* prm);
template <std::size_t N>
void moveWorkFrame(xfrm& frame, const FrameMove (&moves)[N], const double* prm) {
  moveWorkFrame(frame, moves, static_cast<int>(N), prm);
}
// The moves of a work frame whose X' is the shape's axis (line, tube): along Y', along Z',
// about Y', about Z'.
inline constexpr FrameMove kAxisMoves[4] = {
    {FrameMove::Slide, 2}, {FrameMove::Slide, 3}, {FrameMove::Spin, 2}, {FrameMove::Spin, 3}};

// ---------------------------------------------------------------------------------------------
// Steps of the cycle
// ---------------------------------------------------------------------------------------------
// Takes parameter i out of the fit (prmState 0, nFree one less).
void holdParameter(fitStru* fit, int i);
// fitEvaluate, then 0 when fitTerminate reports 0 (iterate), else 4.
int setupFinish(fitStru* fit);
// fitJacobean and fitUpdatePrm: 0, or 5 when the update failed.
int improveUpdate(fitStru* fit);
// The same with the jacobian from one pass over the points (qfit::fitJacobeanUpdateFused): eval
// writes the deviations of a range of points for given parameters. keepJacobian false leaves
// fit->jac unwritten, for records no caller sees.
int improveUpdate(fitStru* fit, int nPoints, int devsPerPoint, qfit::RangeEvaluate eval,
                  bool keepJacobian = true);
// Sets the first count parameters (the displacements) back to 0.
void zeroDisplacements(fitStru* fit, int count);
// fitEvaluate, then the result of fitTerminate.
int improveFinish(fitStru* fit);
// Reads the context, frees the work copy and calls fitFree.
void releaseFit(fitStru* fit, bool withRefAxis);

// End of a set-up whose points are expressed in frame: a work copy of ctx.pts (ctx.work is
// allocated here), the context pushed, the tags written, then setupFinish().
void pushWorkContext(fitStru* fit, const xfrm& frame, FitContext ctx, bool withRefAxis);
template <std::size_t P, std::size_t D>
int finishFrameSetup(fitStru* fit, const xfrm& frame, const FitContext& ctx, bool withRefAxis,
                     const char* const (&prm)[P], const char* const (&dev)[D]) {
  pushWorkContext(fit, frame, ctx, withRefAxis);
  setTags(fit, prm, dev);
  return setupFinish(fit);
}
// End of an improvement step in the moved work frame: the points expressed in it, the first
// nMoves parameters back to 0, then improveFinish().
int finishFrameImprove(fitStru* fit, const xfrm& frame, const FitContext& ctx, int nMoves);

template <class Shape, std::size_t N>
int moveAxisShape(fitStru* fit, Shape* shape, uector Shape::*dir, const FrameMove (&moves)[N],
                  const FitContext& ctx);

// Improvement step of a fit whose shape is a point p and a direction (line, plane): the work
// frame on (p, shape.*dir) moved by moves, the shape rebuilt from its origin and X' axis.
template <class Shape, std::size_t N>
int improveAxisShape(fitStru* fit, Shape* shape, uector Shape::*dir, const FrameMove (&moves)[N]) {
  FitContext ctx;
  if (!readContext(fit, ctx, true)) return FIT_UPDATE_FAILED;
  if (improveUpdate(fit) != 0) return FIT_UPDATE_FAILED;
  return moveAxisShape(fit, shape, dir, moves, ctx);
}
// The same with the jacobian from one pass over the points: range(work, prm, first, count,
// dev) writes one deviation per point of the work copy.
template <class Shape, std::size_t N, class Range>
int improveAxisShape(fitStru* fit, Shape* shape, uector Shape::*dir, const FrameMove (&moves)[N],
                     Range range) {
  FitContext ctx;
  if (!readContext(fit, ctx, true)) return FIT_UPDATE_FAILED;
  const point* work = ctx.work;
  if (improveUpdate(fit, ctx.n, 1, [&](const double* prm, int first, int count, double* dev) {
        range(work, prm, first, count, dev);
        return true;
      }) != 0)
    return FIT_UPDATE_FAILED;
  return moveAxisShape(fit, shape, dir, moves, ctx);
}
// The rest of the step, after the update.
template <class Shape, std::size_t N>
int moveAxisShape(fitStru* fit, Shape* shape, uector Shape::*dir, const FrameMove (&moves)[N],
                  const FitContext& ctx) {
  const Shape cur = *shape;
  int refAxis = ctx.refAxis;
  xfrm frame = axisWorkFrame(refAxis, cur.p, cur.*dir);
  moveWorkFrame(frame, moves, fit->prm);
  *shape = Shape{frame.t, row(frame.r, 0)};
  return finishFrameImprove(fit, frame, ctx, static_cast<int>(N));
}

// ---------------------------------------------------------------------------------------------
// One-shot fits (cone, ellipsoid, hyperboloid, paraboloid)
// ---------------------------------------------------------------------------------------------
inline constexpr double kOneShotTol = 5e-7;
inline constexpr int kOneShotMaxIterCone = 10;
inline constexpr int kOneShotMaxIterQuadric = 100;

// Turns a copied start frame so that the axis named by axisSel becomes its Z axis:
//   1: swap(3, 1); 2: swap(1, 3); -1: swap(-3, 2); -2: swap(1, -3); -3: swap(1, -2);
//   3 and any other value: unchanged.
void applyAxisSel(int axisSel, xfrm* frame);

// Runs the set-up and then improvement steps while the status is 0: init() returns the set-up
// status (negative: refused, nothing reserved), improve() the step status. Returns the negative
// set-up code or the final status 1 to 5; after a non-negative result the caller writes its
// residuals and releases the fit.
template <class Init, class Improve>
int iterateFit(Init&& init, Improve&& improve) {
  int status = init();
  if (status < 0) return status;
  while (status == FIT_CONTINUE) status = improve();
  return status;
}

}  // namespace qshape
