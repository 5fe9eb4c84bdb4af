// Least-squares fit of a pbloid: vertex, axis direction, eccentricity and focal distance, with
// optional weights by radius and normal or axial deviations. The parameters are increments of
// the record; every point keeps its own closest-point search state from step to step.
#include <cmath>
#include <memory>
#include <new>
#include <vector>

#include "Qshape32.h"
#include "pbloid_internal.h"
#include "shapes_internal.h"

using namespace qshape;

namespace {

// Iterates seven increments to the caller's record: three vertex shifts, two axis tilts,
// eccentricity and focal distance. pbloidFitInitialize checks the input, builds the start shape
// and leaves a FitState in the argument list of the fit record. evaluate reads that state back,
// applies the trial increments and fills the deviations. pbloidFitImprove then folds the
// increments into the record and sets them back to zero. The state keeps bare pointers to the
// points, weight table, reference and shape, so these must outlive the fit, which ends with
// pbloidFitFree.
constexpr int kPrm = 7;
constexpr double kLeast = 1e-6;

struct FitState {
  int n = 0;
  const point* points = nullptr;
  pbloid* shape = nullptr;
  uint8_t startMode = 0;
  xfrm work{};
  uint8_t deviationKind = 0;
  std::vector<uint8_t> modes;
  // Carried from one evaluate call to the next, so each closest-point search resumes from the pair
  // its predecessor left.
  std::vector<double> pairs;  // {parameter, step} per point
  double offset = 0.0;
  int weightCount = 0;
  const double* weightTable = nullptr;
  const pbloid* reference = nullptr;
  double tol = 0.0;
  std::vector<double> weights;
};

FitState* stateOf(fitStru* fit) {
  FitState* st = nullptr;
  // Without the reset a second read would continue behind the state pointer, which is the item
  // wanted on every call.
  argListReset(&fit->args);
  return readItem(&fit->args, st) ? st : nullptr;
}

// The record with the seven increments applied.
pbloid trialOf(const pbloid& shape, const xfrm& work, const double* prm) {
  pbloid t = shape;
  t.axis.p = add(t.axis.p, point{prm[0], prm[1], prm[2]});
  const point ax = row(work.r, 0), ay = row(work.r, 1);
  vectorRotate(trig(prm[3]), &ax, &t.axis.u);
  vectorRotate(trig(prm[4]), &ay, &t.axis.u);
  // An increment of exactly 0 leaves the value alone, even below kLeast. Otherwise the sum is
  // floored: 0.3 with an increment of -0.5 becomes 1e-6, not -0.2.
  if (prm[5] != 0.0) t.eccentricity = std::fmax(t.eccentricity + prm[5], kLeast);
  if (prm[6] != 0.0) t.focal = std::fmax(t.focal + prm[6], kLeast);
  return t;
}

// Work frame of start mode 1: origin at the vertex, Z along the axis, X towards the first point
// off the axis. False when every point lies on the axis.
bool frameThroughPoints(const pbloid& shape, int n, const point* points, xfrm& work) {
  for (int i = 0; i < n; ++i) {
    if (queryFrame(shape.axis.p, shape.axis.u, points[i], work)) return true;
  }
  return false;
}

// Radii are measured from the reference axis if there is one, else from the current record.
// Refilling the array also undoes the zeros that evaluate writes for points without a foot.
void computeWeights(FitState& st) {
  const pbloid& ref = st.reference ? *st.reference : *st.shape;
  for (int i = 0; i < st.n; ++i) {
    const double r = distBetweenPoints2D(&ref.axis.u, &ref.axis.p, &st.points[i]);
    st.weights[static_cast<std::size_t>(i)] = pbloidWeightAt(st.weightCount, st.weightTable, r);
  }
}

int evaluate(fitStru* fit) {
  FitState* st = stateOf(fit);
  if (!st) return -1;
  const pbloid trial = trialOf(*st->shape, st->work, fit->prm);
  for (int i = 0; i < st->n; ++i) {
    const auto k = static_cast<std::size_t>(i);
    point foot = st->points[i];
    double dist = 0.0;
    if (pointCpaPbloid(&trial, st->tol, st->modes[k], &st->pairs[2 * k], &dist, &foot) < 0) {
      st->weights[k] = 0.0;
      fit->dev[i] = 0.0;  // no foot point: the point does not steer this step
      continue;
    }
    if (st->deviationKind == 0) {
      fit->dev[i] = dist - st->offset;
    } else {
      point D = sub(st->points[i], foot);
      const double len = lengthOfVector(&D);
      // Shortens D by the offset: length 5 with offset 2 gives the factor 0.6 and length 3. The
      // test on len keeps a point lying on the surface from dividing by zero.
      if (st->offset != 0.0 && len > 0.0) D = scale((len - st->offset) / len, D);
      fit->dev[i] = dot(trial.axis.u, D);
    }
  }
  return 0;
}

}  // namespace

extern "C" {

// The caller's record is written only once the work frame is known, so earlier errors leave it as
// it was; a failed point start (-6) leaves the start estimate in it.
int pbloidFitInitialize(const pbloidFitControl* control, int axisCode, const xfrm* workFrame,
                        const double start[5], double offset, int maxIter, double tol, int n,
                        const point* points, int weightCount, const double* weightTable,
                        const pbloid* reference, fitStru* fit, pbloid* shape) {
  if (n < 6) return -1;
  const pbloidFitControl ctl = *control;
  if (ctl.parametrisation == 1 && (weightCount != 0 || shape->profileCount != 0)) return -7;
  const bool fromCircle = ctl.startMode != 0;  // start modes other than 0 start from a circle
  // A work frame is required for start mode 0 and refused for the others.
  if ((!fromCircle && !workFrame) || (fromCircle && workFrame)) return -3;

  pbloid est = *shape;
  if (fromCircle) {
    circle c;
    if (circleFromPoints(&points[0], &points[1], &points[2], &c) != 0) return -2;
    point v = c.centre;
    // The circle runs through the offset points, so its centre is moved back along the normal by
    // the offset to give the vertex.
    pointTranslate(-offset, &c.normal, &v);
    est.axis = line{v, c.normal};
  }
  if (weightCount < 0 || (weightCount > 0 && !weightTable)) return -4;
  if (weightCount > 0) {
    // Radii sit at the even indices; they must start at 0 and rise by at least 1e-6 per entry.
    if (weightTable[0] != 0.0) return -4;
    for (int i = 1; i < weightCount; ++i) {
      if (weightTable[2 * i] < weightTable[2 * (i - 1)] + 1e-6) return -4;
    }
  }
  if (!fit) return -5;

  std::unique_ptr<FitState> st;
  try {
    st = std::make_unique<FitState>();
    st->modes.resize(static_cast<std::size_t>(n));
    st->pairs.resize(2 * static_cast<std::size_t>(n));
    st->weights.resize(static_cast<std::size_t>(n));
  } catch (const std::bad_alloc&) {
    return -5;
  }
  fitInitialize(kPrm, n, maxIter, tol, evaluate, nullptr, fit);

  if (ctl.eccentricity == 0) holdParameter(fit, 5);
  if (ctl.focal == 0) holdParameter(fit, 6);
  // The five position and direction switches count only with a caller's frame; a circle start
  // leaves these parameters free.
  if (!fromCircle) {
    for (int k = 0; k < 5; ++k) {
      if (ctl.fit[k] == 0) holdParameter(fit, k);
    }
  }
  if (ctl.eccentricity == 2) est.eccentricity = 1.0;
  // The focal start is a tenth of the largest distance from the first point: 50 gives 5.
  if (ctl.focal == 2) {
    double far = 0.0;
    for (int i = 1; i < n; ++i) far = std::fmax(far, distBetweenPoints(&points[0], &points[i]));
    est.focal = far / 10.0;
  }

  xfrm work;
  if (fromCircle) {
    if (!frameThroughPoints(est, n, points, work)) {
      fitFree(fit);
      return -3;
    }
  } else {
    work = *workFrame;
    // Places the two start angles on the turns across the chosen axis. For absAxis 3, k is 0, the
    // angles go to p[3] and p[4], and row 2 is the direction; for 1, k is 1, they go to p[4] and
    // p[5], and row 0 is used.
    const int k = static_cast<int>(qshape::absAxis(axisCode) % 3);
    double p[6] = {start[0], start[1], start[2], 0.0, 0.0, 0.0};
    p[3 + k] = start[3];
    p[3 + (k + 1) % 3] = start[4];
    xfrm X;
    xfrmFromParameters(p, &X);
    point v = X.t;
    pointResolve(1, &work, &v);
    point u = row(X.r, (k + 2) % 3);
    if (axisCode < 0) u = neg(u);
    vectorResolve(1, &work.r, &u);
    est.axis = line{v, u};
    // The swap must follow the resolving of v and u, whose start values refer to the frame's axes
    // as passed in.
    int a = 1, b = 2;
    pbloidWorkFrameAlign(axisCode, &a, &b);
    xfrmSwapAxes(a, b, &work);
  }
  *shape = est;

  for (int i = 0; i < n; ++i) {
    point Q = points[i];
    pointResolve(0, &work, &Q);
    const auto k = static_cast<std::size_t>(i);
    // Where the conic is steep the radius is the search parameter, elsewhere the axial position.
    // On a parabola of focal distance 5 the slope is 10 / r, so the change comes at radius 10.
    const bool radial = ctl.parametrisation == 0 || std::fabs(pbloidSlopeAt(est, Q.z)) >= 1.0;
    st->modes[k] = radial ? 0 : 1;
    if (pbloidStart(est, st->modes[k], std::sqrt(Q.x * Q.x + Q.y * Q.y), Q.z, &st->pairs[2 * k]) !=
        0) {
      fitFree(fit);
      return -6;
    }
  }

  st->n = n;
  st->points = points;
  st->shape = shape;
  st->startMode = fromCircle ? 1 : 0;
  st->work = work;
  st->deviationKind = ctl.deviationKind;
  st->offset = offset;
  st->weightCount = weightCount;
  st->weightTable = weightTable;
  st->reference = reference;
  st->tol = tol;
  computeWeights(*st);
  // The fit record borrows the vector's storage, so the vector must not be resized while the fit
  // lives.
  fit->weight = st->weights.data();

  FitState* raw = st.release();  // owned by the fit record until pbloidFitFree
  pushItem(&fit->args, raw);
  if (ctl.deviationKind == 0) {
    setTags(fit, kPbloidPrmTags, kPbloidDevTagsNormal);
  } else {
    setTags(fit, kPbloidPrmTags, kPbloidDevTagsAxial);
  }
  return setupFinish(fit);
}

int pbloidFitImprove(fitStru* fit, pbloid* shape) {
  FitState* st = stateOf(fit);
  if (!st) return -3;
  fitJacobean(fit);
  fitUpdatePrm(fit);  // a rank-deficient step is applied like any other
  *shape = trialOf(*st->shape, st->work, fit->prm);
  *st->shape = *shape;
  // After a circle start the tilt directions are rebuilt across the moved axis; a caller's frame
  // stays fixed through all steps.
  if (st->startMode == 1 && !frameThroughPoints(*shape, st->n, st->points, st->work)) return -3;
  computeWeights(*st);
  // The increments are now part of the record. Left in place they would count twice: focal 5 with
  // 0.2 becomes 5.2, and the next trial would use 5.4.
  sdaSet(kPrm, 0.0, fit->prm);
  return improveFinish(fit);
}

void pbloidFitFree(fitStru* fit) {
  // Takes the state out before fitFree releases the record it is read from; the state itself is
  // deleted on return.
  std::unique_ptr<FitState> owned(stateOf(fit));
  fit->weight = nullptr;
  fitFree(fit);
}

}  // extern "C"
