// The common cycle of the shape fits: tags, context, work copy, set-up and step helpers.
#include <algorithm>
#include <memory>

#include "shapefit_internal.h"
#include "vorn/assert.h"

namespace qshape {

const char* const kCirclePrmTags[6] = {"Translation X'", "Translation Y'", "Translation Z'",
                                       "Rotation Y'",    "Rotation Z'",    "Radius'"};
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
  std::size_t np = std::min<std::size_t>(nPrmTags, fit->nPrm > 0 ? fit->nPrm : 0);
  for (std::size_t i = 0; i < np; ++i) fit->prmTag[i] = prmTags[i];
  std::size_t nd = std::min<std::size_t>(nDevTags, fit->nDev > 0 ? fit->nDev : 0);
  for (std::size_t i = 0; i < nd; ++i) fit->devTag[i] = devTags[i];
}

void pushContext(fitStru* fit, const FitContext& ctx, bool withRefAxis) {
  argListStru* list = &fit->args;
  argListPushPtr(list, sizeof ctx.n, &ctx.n);
  if (withRefAxis) argListPushPtr(list, sizeof ctx.refAxis, &ctx.refAxis);
  argListPushPtr(list, sizeof ctx.work, &ctx.work);
  argListPushPtr(list, sizeof ctx.pts, &ctx.pts);
}

bool readContext(fitStru* fit, FitContext& ctx, bool withRefAxis) {
  argListStru* list = &fit->args;
  argListReset(list);
  FitContext c;
  if (argListRead(list, sizeof c.n, &c.n) != 0) return false;
  if (withRefAxis && argListRead(list, sizeof c.refAxis, &c.refAxis) != 0) return false;
  if (argListRead(list, sizeof c.work, &c.work) != 0) return false;
  if (argListRead(list, sizeof c.pts, &c.pts) != 0) return false;
  ctx = c;
  return true;
}

point* allocWork(int n) {
  VORN_ASSERT(n >= 0);
  // Filled by expressPoints before use: no zeroing.
  return new point[static_cast<std::size_t>(n > 0 ? n : 1)];
}

void freeWork(point* work) { std::unique_ptr<point[]> owned(work); }

void expressPoints(const xfrm& frame, int n, const point* pts, point* work) {
  for (int i = 0; i < n; ++i) {
    point p = pts[i];
    pointResolve(0, &frame, &p);
    work[i] = p;
  }
}

xfrm axisWorkFrame(int& refAxis, const point& o, const uector& u) {
  xfrm frame;
  xfrmInitialize(&frame);
  xfrmFromOriginUector(&refAxis, &o, &u, &frame);
  return frame;
}

void moveWorkFrame(xfrm& frame, const FrameMove* moves, int count, const double* prm) {
  for (int i = 0; i < count; ++i) {
    if (moves[i].kind == FrameMove::Slide) {
      xfrmSlide(0, moves[i].axis, prm[i], &frame);
    } else {
      xfrmSpin(0, moves[i].axis, trig(prm[i]), &frame);
    }
  }
}

void pushWorkContext(fitStru* fit, const xfrm& frame, FitContext ctx, bool withRefAxis) {
  ctx.work = allocWork(ctx.n);
  expressPoints(frame, ctx.n, ctx.pts, ctx.work);
  pushContext(fit, ctx, withRefAxis);
}

int finishFrameImprove(fitStru* fit, const xfrm& frame, const FitContext& ctx, int nMoves) {
  expressPoints(frame, ctx.n, ctx.pts, ctx.work);
  zeroDisplacements(fit, nMoves);
  return improveFinish(fit);
}

void holdParameter(fitStru* fit, int i) {
  if (fit->prmState[i] != 0) {
    fit->prmState[i] = 0;
    --fit->nFree;
  }
}

int setupFinish(fitStru* fit) {
  fitEvaluate(fit);
  return fitTerminate(fit) == FIT_CONTINUE ? FIT_CONTINUE : FIT_CONVERGED;
}

int improveUpdate(fitStru* fit) {
  fitJacobean(fit);
  return fitUpdatePrm(fit) != 0 ? FIT_UPDATE_FAILED : 0;
}

void zeroDisplacements(fitStru* fit, int count) {
  sdaSet(static_cast<unsigned>(count), 0.0, fit->prm);
}

int improveFinish(fitStru* fit) {
  fitEvaluate(fit);
  return fitTerminate(fit);
}

void releaseFit(fitStru* fit, bool withRefAxis) {
  FitContext ctx;
  if (readContext(fit, ctx, withRefAxis)) freeWork(ctx.work);
  fitFree(fit);
}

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
