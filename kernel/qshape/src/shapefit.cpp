// The common cycle of the shape fits: tags, context, work copy, set-up and step helpers.
#include <algorithm>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "qfit/workspace.h"
#include "shapefit_internal.h"
#include "vorn/assert.h"

namespace qshape {

// Provides the steps that the iterative shape fits share, from set-up to release. Set-up makes a
// private copy of the points in a work frame and stores its pointer, with the caller's points, in
// the fit's argument list; later steps get both back from there. An improvement step updates the
// parameters, moves the frame by them, expresses the original points again and zeroes the
// displacements, so parameters measure a move from the current frame. The work copy belongs to the
// fit until releaseFit returns it.
const char* const kCirclePrmTags[6] = {"Translation X'", "Translation Y'", "Translation Z'",
                                       "Rotation Y'",    "Rotation Z'",    "Radius'"};
// The last entry stands for the rows that follow. A circle fit of three points with two deviations
// each has six rows: the first five take these tags and the sixth keeps its default.
const char* const kCircleDevTags[5] = {"Pt 1 R'", "Pt 1 X'", "Pt 2 R'", "Pt 2 X'", " . . . "};
const char* const kLinePrmTags[4] = {"Translation Y'", "Translation Z'", "Rotation Y'",
                                     "Rotation Z'"};
const char* const kLineDevTags[5] = {"Pt 1 Y'", "Pt 1 Z'", "Pt 2 Y'", "Pt 2 Z'", " . . . "};
const char* const kPbloidPrmTags[7] = {"TX'", "TY'", "TZ'", "RX'", "RY'", "Eccentricity",
                                       "Focal Dist"};
const char* const kPbloidDevTagsNormal[3] = {"Pt 1 dN", "Pt 2 dN", " . . . "};
const char* const kPbloidDevTagsAxial[3] = {"Pt 1 dA", "Pt 2 dA", " . . . "};
const char* const kPlanePrmTags[3] = {"Translation X'", "Rotation Y'", "Rotation Z'"};
const char* const kPlaneDevTags[3] = {"Pt 1 dev'", "Pt 2 dev'", " . . . "};
const char* const kPointFitPrmTags[7] = {"TX | B",  "TY | B)", "TZ | B)",      "RX | B)",
                                         "RY | B)", "RZ | B)", "Scale Factor"};
const char* const kPointFitDevTags[7] = {"Pt 1 dX | B", "Pt 1 dY | B", "Pt 1 dZ | B",
                                         "Pt 2 dX | B", "Pt 2 dY | B", "Pt 2 dZ | B",
                                         " . . . "};
const char* const kSpherePrmTags[4] = {"Translation X'", "Translation Y'", "Translation Z'",
                                       "Radius'"};
const char* const kSphereDevTags[5] = {"Pt 1 R'", "Pt 2 R'", "Pt 3 R'", "Pt 4 R'", " . . . "};
const char* const kTubePrmTags[5] = {"Translation X'", "Translation Y'", "Rotation Y'",
                                     "Rotation Z'", "Radius'"};
const char* const kTubeDevTags[3] = {"Pt 1 R'", "Pt 2 R'", " . . . "};

void setTags(fitStru* fit, const char* const* prmTags, std::size_t nPrmTags,
             const char* const* devTags, std::size_t nDevTags) {
  // A negative count must become 0 before it turns into size_t, or it would wrap to a huge number
  // and the minimum would pick the whole table.
  std::size_t np = std::min<std::size_t>(nPrmTags, fit->nPrm > 0 ? fit->nPrm : 0);
  for (std::size_t i = 0; i < np; ++i) fit->prmTag[i] = prmTags[i];
  std::size_t nd = std::min<std::size_t>(nDevTags, fit->nDev > 0 ? fit->nDev : 0);
  for (std::size_t i = 0; i < nd; ++i) fit->devTag[i] = devTags[i];
}

// The order and sizes pushed here must match readContext exactly, and withRefAxis must be the same
// for the push, each read and the release. Otherwise the reads after n would take the wrong
// entries.
void pushContext(fitStru* fit, const FitContext& ctx, bool withRefAxis) {
  argListStru* list = &fit->args;
  argListPushPtr(list, sizeof ctx.n, &ctx.n);
  if (withRefAxis) argListPushPtr(list, sizeof ctx.refAxis, &ctx.refAxis);
  argListPushPtr(list, sizeof ctx.work, &ctx.work);
  argListPushPtr(list, sizeof ctx.pts, &ctx.pts);
}

bool readContext(fitStru* fit, FitContext& ctx, bool withRefAxis) {
  argListStru* list = &fit->args;
  // Reading moves through the list, so it is rewound first; this lets every step of the fit read
  // the same context again.
  argListReset(list);
  // Values are gathered in a local, so a read that fails halfway leaves the caller's ctx
  // untouched.
  FitContext c;
  if (argListRead(list, sizeof c.n, &c.n) != 0) return false;
  if (withRefAxis && argListRead(list, sizeof c.refAxis, &c.refAxis) != 0) return false;
  if (argListRead(list, sizeof c.work, &c.work) != 0) return false;
  if (argListRead(list, sizeof c.pts, &c.pts) != 0) return false;
  ctx = c;
  return true;
}

// With n = 0 one element is still requested, so the fit holds a real block to give back.
point* allocWork(int n) {
  VORN_ASSERT(n >= 0);
  // Filled by expressPoints before use: no zeroing.
  return qfit::takeWorkArray<point>(static_cast<std::size_t>(n > 0 ? n : 1), false);
}

void freeWork(point* work) { qfit::giveWork(work); }

void expressPoints(const xfrm& frame, int n, const point* pts, point* work) {
  // pointResolve(0, &frame, ...) inline: the rows of frame.r dotted with p - frame.t, two
  // points at a time where SSE2 is available (the same operations in the same order).
  const point t = frame.t, r0 = row(frame.r, 0), r1 = row(frame.r, 1), r2 = row(frame.r, 2);
  // The index is shared by both loops: the paired loop advances it and the plain loop finishes.
  // With n = 5 the pairs cover points 0 to 3 and point 4 is left over; without SSE2 the plain loop
  // does everything.
  int i = 0;
#if defined(__SSE2__)
  const __m128d tx = _mm_set1_pd(t.x), ty = _mm_set1_pd(t.y), tz = _mm_set1_pd(t.z);
  const __m128d a0 = _mm_set1_pd(r0.x), a1 = _mm_set1_pd(r0.y), a2 = _mm_set1_pd(r0.z);
  const __m128d b0 = _mm_set1_pd(r1.x), b1 = _mm_set1_pd(r1.y), b2 = _mm_set1_pd(r1.z);
  const __m128d c0 = _mm_set1_pd(r2.x), c1 = _mm_set1_pd(r2.y), c2 = _mm_set1_pd(r2.z);
  for (; i + 1 < n; i += 2) {
    // Two points are read as six consecutive doubles, which requires point to be exactly x, y, z
    // with no padding. The loads are unaligned because a point need not start on a 16-byte
    // boundary.
    const double* d = &pts[i].x;
    const __m128d p0 = _mm_loadu_pd(d), p1 = _mm_loadu_pd(d + 2), p2 = _mm_loadu_pd(d + 4);
    // The registers hold (x0, y0), (z0, x1) and (y1, z1). The shuffles regroup them as (x0, x1),
    // (y0, y1) and (z0, z1), so that one operation serves both points.
    const __m128d vx = _mm_sub_pd(_mm_shuffle_pd(p0, p1, 0b10), tx);
    const __m128d vy = _mm_sub_pd(_mm_shuffle_pd(p0, p2, 0b01), ty);
    const __m128d vz = _mm_sub_pd(_mm_shuffle_pd(p1, p2, 0b10), tz);
    const __m128d ox = _mm_add_pd(_mm_add_pd(_mm_mul_pd(a0, vx), _mm_mul_pd(a1, vy)), _mm_mul_pd(a2, vz));
    const __m128d oy = _mm_add_pd(_mm_add_pd(_mm_mul_pd(b0, vx), _mm_mul_pd(b1, vy)), _mm_mul_pd(b2, vz));
    const __m128d oz = _mm_add_pd(_mm_add_pd(_mm_mul_pd(c0, vx), _mm_mul_pd(c1, vy)), _mm_mul_pd(c2, vz));
    double* w = &work[i].x;
    _mm_storeu_pd(w, _mm_unpacklo_pd(ox, oy));      // x0 y0
    _mm_storeu_pd(w + 2, _mm_shuffle_pd(oz, ox, 0b10));  // z0 x1
    _mm_storeu_pd(w + 4, _mm_unpackhi_pd(oy, oz));  // y1 z1
  }
#endif
  for (; i < n; ++i) {
    const point v = sub(pts[i], t);
    work[i] = point{dot(r0, v), dot(r1, v), dot(r2, v)};
  }
}

// The call may replace refAxis, so a set-up that starts from 3 must store the value it gets back.
// Later frames for a slightly turned axis then use the same reference instead of possibly jumping
// to another.
xfrm axisWorkFrame(int& refAxis, const point& o, const uector& u) {
  xfrm frame;
  xfrmInitialize(&frame);
  xfrmFromOriginUector(&refAxis, &o, &u, &frame);
  return frame;
}

void moveWorkFrame(xfrm& frame, const FrameMove* moves, int count, const double* prm) {
  // The order matters, because each move acts on the frame left by the ones before it: a slide
  // after a spin follows the turned axes, and a second spin uses an axis the first has already
  // turned.
  for (int i = 0; i < count; ++i) {
    if (moves[i].kind == FrameMove::Slide) {
      xfrmSlide(0, moves[i].axis, prm[i], &frame);
    } else {
      xfrmSpin(0, moves[i].axis, trig(prm[i]), &frame);
    }
  }
}

// ctx is taken by value, so the new work pointer reaches only the argument list and not the
// caller's copy; later code gets it through readContext. Only the address of the caller's points
// is kept, so they must outlive the fit.
void pushWorkContext(fitStru* fit, const xfrm& frame, FitContext ctx, bool withRefAxis) {
  ctx.work = allocWork(ctx.n);
  expressPoints(frame, ctx.n, ctx.pts, ctx.work);
  pushContext(fit, ctx, withRefAxis);
}

int finishFrameImprove(fitStru* fit, const xfrm& frame, const FitContext& ctx, int nMoves) {
  // The points are taken from the caller's originals each time, not from the previous work copy,
  // so rounding does not build up over the steps.
  expressPoints(frame, ctx.n, ctx.pts, ctx.work);
  // The move is now part of the frame, and leaving it in the parameters would apply it twice in
  // the next evaluation. Parameters from nMoves on keep their values: with four moves and five
  // parameters, prm[4] stays.
  zeroDisplacements(fit, nMoves);
  return improveFinish(fit);
}

void holdParameter(fitStru* fit, int i) {
  // The test makes a repeated call harmless: nFree drops from 5 to 4 the first time and stays at 4
  // the second.
  if (fit->prmState[i] != 0) {
    fit->prmState[i] = 0;
    --fit->nFree;
  }
}

int setupFinish(fitStru* fit) {
  fitEvaluate(fit);
  // Whatever reason fitTerminate gives for stopping, set-up reports it as FIT_CONVERGED, so a
  // driver loop needs to compare only with FIT_CONTINUE.
  return fitTerminate(fit) == FIT_CONTINUE ? FIT_CONTINUE : FIT_CONVERGED;
}

int improveUpdate(fitStru* fit) {
  // The update works from the derivatives at the current parameters, so they are computed first.
  fitJacobean(fit);
  return fitUpdatePrm(fit) != 0 ? FIT_UPDATE_FAILED : 0;
}

int improveUpdate(fitStru* fit, int nPoints, int devsPerPoint, qfit::RangeEvaluate eval,
                  bool keepJacobian) {
  // Failure gives the same code as the two-step version, so a fit can use either overload without
  // changing its checks.
  return qfit::fitJacobeanUpdateFused(fit, nPoints, devsPerPoint, eval, keepJacobian) != 0
             ? FIT_UPDATE_FAILED
             : 0;
}

// count must not be negative, since the cast would turn it into a very large length.
void zeroDisplacements(fitStru* fit, int count) {
  sdaSet(static_cast<unsigned>(count), 0.0, fit->prm);
}

int improveFinish(fitStru* fit) {
  // The deviations must be refreshed before the stopping test, which would otherwise judge the
  // state before the move. Unlike in setupFinish, the code is returned as it is.
  fitEvaluate(fit);
  return fitTerminate(fit);
}

void releaseFit(fitStru* fit, bool withRefAxis) {
  FitContext ctx;
  // The work pointer is reachable only through the argument list, so it is read and released
  // before fitFree. If the context is incomplete, the fit itself is still freed.
  if (readContext(fit, ctx, withRefAxis)) freeWork(ctx.work);
  fitFree(fit);
}

// One swap at most is made, on the frame passed in, so calling this twice turns the frame twice.
// It belongs on a fresh copy of the start frame.
void applyAxisSel(int axisSel, xfrm* frame) {
  switch (axisSel) {
    case 1:
      xfrmSwapAxes(3, 1, frame);
      break;
    case 2:
      xfrmSwapAxes(1, 3, frame);
      break;
    case -1:
      xfrmSwapAxes(-3, 2, frame);
      break;
    case -2:
      xfrmSwapAxes(1, -3, frame);
      break;
    case -3:
      xfrmSwapAxes(1, -2, frame);
      break;
    default:
      break;
  }
}

}  // namespace qshape
