// Gauss-Newton fit framework and termination criteria.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "Qfit32.h"
#include "lapack_qr.h"
#include "qfit/jacobian.h"
#include "qfit/workspace.h"
#include "qfit_internal.h"

using namespace qfit;

namespace {

const char kEmptyPrmTag[] = "";
const char kEmptyDevTag[] = "";

// The record's arrays come from the thread's work cache (qfit/workspace.h), zeroed.
template <typename T>
T* allocArray(int n) {
  return takeWorkArray<T>(static_cast<std::size_t>(std::max(n, 0)), true);
}
// The same for an array that is filled right after: not zeroed first.
template <typename T>
T* allocFilled(int n) {
  return takeWorkArray<T>(static_cast<std::size_t>(std::max(n, 0)), false);
}

template <typename T>
void release(T*& p) {
  giveWork(p);
  p = nullptr;
}

// An uninitialised work array of at least n doubles from the thread's work cache.
class Scratch {
 public:
  explicit Scratch(std::size_t n) : p_(takeWorkArray<double>(n, false)) {}
  ~Scratch() { giveWork(p_); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  double* data() { return p_; }
  double& operator[](std::size_t i) { return p_[i]; }

 private:
  double* p_;
};

// Row pointers over one zeroed row-major block, laid out as realMat lays them out.
double** jacobianMatrix(int rows, int cols) {
  const std::size_t r = static_cast<std::size_t>(rows), c = static_cast<std::size_t>(cols);
  double** m = takeWorkArray<double*>(std::max<std::size_t>(r, 1), false);
  double* block = takeWorkArray<double>(std::max<std::size_t>(r * c, 1), true);
  m[0] = block;
  for (std::size_t j = 0; j < r; ++j) m[j] = block + j * c;
  return m;
}

void freeJacobianMatrix(double** m) {
  if (!m) return;
  giveWork(m[0]);
  giveWork(m);
}

void notify(fitStru* fit) {
  if (fit->status) fit->status(fit);
}

// The record's arrays as fitInitialize sets them up, without jac, prmStep and args; a lean
// record without the deviation tags and the termination arrays.
void initCore(int nPrm, int nDev, int maxIter, double tol, fitEvaluateFn evaluate,
              fitEvaluateFn jacobian, fitStru* fit, bool lean = false) {
  nPrm = std::max(nPrm, 0);
  nDev = std::max(nDev, 0);
  fit->iteration = 0;
  fit->evaluate = evaluate;
  fit->jacobian = jacobian;
  fit->status = nullptr;
  fit->phase = 0;
  fit->percent = 0;

  fit->nPrm = nPrm;
  fit->nFree = nPrm;
  fit->prm = allocArray<double>(nPrm);
  fit->prmState = allocFilled<int>(nPrm);
  fit->prmTag = allocFilled<const char*>(nPrm);
  for (int i = 0; i < nPrm; ++i) {
    fit->prmState[i] = 1;
    fit->prmTag[i] = kEmptyPrmTag;
  }

  fit->nDev = nDev;
  fit->nUsed = nDev;
  fit->dev = allocArray<double>(nDev);
  fit->devUse = allocFilled<int>(nDev);
  for (int j = 0; j < nDev; ++j) fit->devUse[j] = 1;
  fit->devTag = nullptr;
  if (!lean) {
    fit->devTag = allocFilled<const char*>(nDev);
    for (int j = 0; j < nDev; ++j) fit->devTag[j] = kEmptyDevTag;
  }
  fit->weight = nullptr;
  if (lean) {
    fit->term = termCritStru{0, maxIter, nDev, nullptr, nullptr, nullptr, 0};
  } else {
    termCritInitialize(&fit->term, maxIter, nDev, tol);
  }
}

void freeCore(fitStru* fit) {
  release(fit->prm);
  release(fit->prmState);
  release(fit->prmTag);
  release(fit->dev);
  release(fit->devUse);
  release(fit->devTag);
  termCritFree(&fit->term);
}

// jac[j][col] = (dev[j] - base[j]) * 0.5 / step for the used rows; two rows at a time where SSE2
// is available, with the same operations in the same order.
void jacobianColumn(int nDev, const double* dev, const double* base, double step, const int* use,
                    double* const* jac, int col) {
  int j = 0;
#if defined(__SSE2__)
  const __m128d half = _mm_set1_pd(0.5), s = _mm_set1_pd(step);
  for (; j + 1 < nDev; j += 2) {
    const __m128d d = _mm_div_pd(
        _mm_mul_pd(_mm_sub_pd(_mm_loadu_pd(dev + j), _mm_loadu_pd(base + j)), half), s);
    if (use[j]) _mm_storel_pd(&jac[j][col], d);
    if (use[j + 1]) _mm_storeh_pd(&jac[j + 1][col], d);
  }
#endif
  for (; j < nDev; ++j)
    if (use[j]) jac[j][col] = (dev[j] - base[j]) * 0.5 / step;
}

}  // namespace

namespace qfit {
namespace {

// Sizes from the flags themselves, so that stale counts cannot overrun the buffers.
int usedRows(const fitStru* fit) {
  return static_cast<int>(std::count(fit->devUse, fit->devUse + fit->nDev, 1));
}
int freeColumns(const fitStru* fit) {
  return static_cast<int>(std::count(fit->prmState, fit->prmState + fit->nPrm, 1));
}

// The rest of fitUpdatePrm once a holds the used rows and free columns of the jacobian in
// column order: the pivoted least squares of solveSystemLSD (same tolerance, same
// factorisation), without its residuals, and the step applied. With devScratch the record's
// deviations may be overwritten (Q^T y formed in them).
int solveStep(fitStru* fit, int used, int nFree, double* a, bool devScratch) {
  const int nPrm = fit->nPrm, nDev = fit->nDev;
  std::vector<double> coef(static_cast<std::size_t>(nFree));
  std::vector<int> jpvt(static_cast<std::size_t>(nFree));
  const double tol = nFree * 1.0e-5;
  int rank;
  if (used != nDev) {
    // The used deviations gathered, and Q^T y formed in the gathered copy.
    Scratch rhs(static_cast<std::size_t>(used));
    sdaCompress(static_cast<unsigned>(nDev), fit->devUse, fit->dev, rhs.data());
    rank = qr::solvePivotedInPlace(a, used, nFree, rhs.data(), tol, coef.data(), jpvt.data());
  } else if (devScratch) {
    rank = qr::solvePivotedInPlace(a, used, nFree, fit->dev, tol, coef.data(), jpvt.data());
  } else {
    rank = qr::solvePivoted(a, used, nFree, fit->dev, tol, coef.data(), nullptr, jpvt.data());
  }

  std::vector<double> delta(static_cast<std::size_t>(nPrm), 0.0);
  sdaExpand(static_cast<unsigned>(nPrm), fit->prmState, coef.data(), delta.data());
  sdaMinusEquals(static_cast<unsigned>(nPrm), delta.data(), fit->prm);

  fit->percent = 100;
  notify(fit);
  fit->iteration += 1;
  return rank == nFree ? 0 : -1;
}

// The termination rule, from the sums of |dev| of the previous and this check: the iteration
// limit, divergence, a stall, else converged when every |dev[j]| is within tol(j).
template <class Tol>
int termStatus(int iteration, int maxIter, double sPrev, double sCur, const double* dev, int nDev, Tol tol) {
  if (iteration >= maxIter) return FIT_MAX_ITER;
  if (iteration >= 2 && 2.0 * sPrev < sCur) return FIT_DIVERGING;
  if (iteration >= 1 && (sCur == 0.0 ? sPrev == 0.0 : std::fabs(sPrev - sCur) / sCur < 0.0005))
    return FIT_STALLED;
  for (int j = 0; j < nDev; ++j)
    if (!(std::fabs(dev[j]) <= tol(j))) return FIT_CONTINUE;
  return FIT_CONVERGED;
}

}  // namespace
}  // namespace qfit

extern "C" {

void termCritInitialize(termCritStru* tc, int maxIter, int nDev, double tol) {
  nDev = std::max(nDev, 0);
  tc->iteration = 0;
  tc->maxIter = maxIter;
  tc->nDev = nDev;
  tc->cur = allocArray<double>(nDev);
  tc->prev = allocArray<double>(nDev);
  tc->tol = allocFilled<double>(nDev);
  for (int j = 0; j < nDev; ++j) tc->tol[j] = tol;
  tc->status = 0;
}

int termCritCheck(termCritStru* tc, int iteration, const double* dev) {
  tc->iteration = iteration;
  double sPrev = 0.0, sCur = 0.0;
  for (int j = 0; j < tc->nDev; ++j) {
    tc->prev[j] = tc->cur[j];
    tc->cur[j] = dev[j];
    sPrev += std::fabs(tc->prev[j]);
    sCur += std::fabs(tc->cur[j]);
  }
  const int status = qfit::termStatus(iteration, tc->maxIter, sPrev, sCur, dev, tc->nDev,
                                      [tc](int j) { return tc->tol[j]; });
  tc->status = status;
  return status;
}

void termCritFree(termCritStru* tc) {
  release(tc->cur);
  release(tc->prev);
  release(tc->tol);
}

void fitInitialize(int nPrm, int nDev, int maxIter, double tol, fitEvaluateFn evaluate,
                   fitEvaluateFn jacobian, fitStru* fit) {
  initCore(nPrm, nDev, maxIter, tol, evaluate, jacobian, fit);
  fit->jac = jacobianMatrix(fit->nDev, fit->nPrm);
  argListInit(&fit->args);
  fit->prmStep = allocArray<double>(fit->nPrm);
  for (int i = 0; i < fit->nPrm; ++i) fit->prmStep[i] = tol;
}

int fitEvaluate(fitStru* fit) { return fit->evaluate ? fit->evaluate(fit) : 0; }

int fitJacobean(fitStru* fit) {
  fit->phase = 1;
  fit->percent = 0;
  notify(fit);
  if (fit->jacobian) return fit->jacobian(fit);

  const int nPrm = fit->nPrm, nDev = fit->nDev;
  Scratch savedDev(static_cast<std::size_t>(nDev));
  std::copy(fit->dev, fit->dev + nDev, savedDev.data());
  const std::vector<double> savedPrm(fit->prm, fit->prm + nPrm);

  // Base point: every free parameter lowered by its step.
  for (int i = 0; i < nPrm; ++i)
    if (fit->prmState[i] == 1) fit->prm[i] -= fit->prmStep[i];
  fitEvaluate(fit);
  Scratch base(static_cast<std::size_t>(nDev));
  std::copy(fit->dev, fit->dev + nDev, base.data());

  for (int i = 0; i < nPrm; ++i) {
    fit->percent = i * 100 / nPrm;
    notify(fit);
    if (fit->prmState[i] == 0) continue;
    const double lowered = fit->prm[i];
    const double step = fit->prmStep[i];
    fit->prm[i] = lowered + 2.0 * step;
    fitEvaluate(fit);
    fit->prm[i] = lowered;
    jacobianColumn(nDev, fit->dev, base.data(), step, fit->devUse, fit->jac, i);
  }

  fit->percent = 100;
  notify(fit);
  // Back to the exact starting parameters and deviations.
  for (int i = 0; i < nPrm; ++i)
    if (fit->prmState[i] == 1) fit->prm[i] = savedPrm[i];
  std::copy(savedDev.data(), savedDev.data() + nDev, fit->dev);
  return 0;
}

}  // extern "C"

namespace qfit {

namespace {
thread_local bool tFused = true;
// Points per block: the block's points, base and trial deviations and jacobian rows stay in
// the first cache levels while every parameter set runs over them.
constexpr int kFusedBlock = 512;
}  // namespace

void setFusedJacobian(bool on) { tFused = on; }
bool fusedJacobian() { return tFused; }

namespace {

// Whether the fused pass applies to the record: no analytic jacobian, nDev = nPoints x
// devsPerPoint.
bool fusedFits(const fitStru* fit, int nPoints, int devsPerPoint) {
  return tFused && !fit->jacobian && nPoints >= 0 && devsPerPoint >= 1 &&
         static_cast<long long>(nPoints) * devsPerPoint == fit->nDev;
}

// Where the fused pass writes the jacobian: the record's rows (fit->jac) and/or the used rows
// (devUse 1) and free columns (prmState 1) in column order, as fitUpdatePrm gathers them
// (cols[c * used + row]).
struct FusedOut {
  bool jac = true;
  double* cols = nullptr;
  int used = 0;
};

// The block's jacobian rows: jacobianColumn's arithmetic, a whole row at a time. row counts
// the used rows written to cols so far.
template <bool kJac, bool kCols>
void writeRows(fitStru* fit, int row0, int rows, const double* b, const double* trial,
               std::size_t blockDevs, const std::vector<int>& freeIdx,
               const std::vector<int>& colOf, const std::vector<double>& steps,
               const FusedOut& out, int& row) {
  const std::size_t nSets = freeIdx.size();
  const std::size_t used = static_cast<std::size_t>(out.used);
  for (int j = 0; j < rows; ++j) {
    const int use = fit->devUse[row0 + j];
    if (!use) continue;
    double* dst = kJac ? fit->jac[row0 + j] : nullptr;
    double* col = nullptr;
    if (kCols && use == 1) col = out.cols + row++;
    for (std::size_t k = 0; k < nSets; ++k) {
      const double v = (trial[k * blockDevs + static_cast<std::size_t>(j)] - b[j]) * 0.5 / steps[k];
      if (kJac) dst[freeIdx[k]] = v;
      if (kCols && col && colOf[k] >= 0) col[static_cast<std::size_t>(colOf[k]) * used] = v;
    }
  }
}

// The pass of fitJacobeanFused (fusedFits holds), writing the jacobian where out says.
void fusedPass(fitStru* fit, int nPoints, int devsPerPoint, RangeEvaluate eval,
               const FusedOut& out) {
  const int nPrm = fit->nPrm;
  fit->phase = 1;
  fit->percent = 0;
  notify(fit);

  // The parameter sets of fitJacobean: every free parameter lowered by its step (the base),
  // then each free one raised by twice its step from there.
  std::vector<double> lowered(fit->prm, fit->prm + nPrm);
  for (int i = 0; i < nPrm; ++i)
    if (fit->prmState[i] == 1) lowered[i] -= fit->prmStep[i];
  std::vector<int> freeIdx;
  for (int i = 0; i < nPrm; ++i)
    if (fit->prmState[i] != 0) freeIdx.push_back(i);
  const std::size_t nSets = freeIdx.size();
  std::vector<double> sets(nSets * static_cast<std::size_t>(std::max(nPrm, 1)));
  for (std::size_t k = 0; k < nSets; ++k) {
    double* s = sets.data() + k * static_cast<std::size_t>(nPrm);
    std::copy(lowered.begin(), lowered.end(), s);
    const int i = freeIdx[k];
    s[i] = lowered[i] + 2.0 * fit->prmStep[i];
  }
  // The column of each set's parameter among the free ones (prmState 1), or -1.
  std::vector<int> colOf(nSets, -1);
  for (std::size_t k = 0; k < nSets; ++k) {
    if (fit->prmState[freeIdx[k]] != 1) continue;
    int c = 0;
    for (int i = 0; i < freeIdx[k]; ++i) c += fit->prmState[i] == 1 ? 1 : 0;
    colOf[k] = c;
  }

  const std::size_t blockDevs = static_cast<std::size_t>(kFusedBlock) * devsPerPoint;
  Scratch base(blockDevs), trial(blockDevs * std::max<std::size_t>(nSets, 1));
  std::vector<double> steps(nSets);
  for (std::size_t k = 0; k < nSets; ++k) steps[k] = fit->prmStep[freeIdx[k]];
  std::vector<char> setValid(nSets, 1);
  // A parameter set outside the valid shapes gives zero deviations for every point, as the
  // whole-set evaluation does; checked once on the first block and kept.
  bool baseOk = true;
  int row = 0;
  for (int first = 0; first < nPoints; first += kFusedBlock) {
    const int count = std::min(kFusedBlock, nPoints - first);
    const int rows = count * devsPerPoint;
    const int row0 = first * devsPerPoint;
    if (first == 0) baseOk = eval(lowered.data(), first, count, base.data());
    else if (baseOk) eval(lowered.data(), first, count, base.data());
    if (!baseOk) std::fill(base.data(), base.data() + rows, 0.0);
    for (std::size_t k = 0; k < nSets; ++k) {
      const double* s = sets.data() + k * static_cast<std::size_t>(nPrm);
      double* t = trial.data() + k * blockDevs;
      if (setValid[k]) {
        const bool ok = eval(s, first, count, t);
        if (first == 0 && !ok) setValid[k] = 0;
      }
      if (!setValid[k]) std::fill(t, t + rows, 0.0);
    }
    if (out.jac && out.cols)
      writeRows<true, true>(fit, row0, rows, base.data(), trial.data(), blockDevs, freeIdx, colOf, steps, out, row);
    else if (out.cols)
      writeRows<false, true>(fit, row0, rows, base.data(), trial.data(), blockDevs, freeIdx, colOf, steps, out, row);
    else if (out.jac)
      writeRows<true, false>(fit, row0, rows, base.data(), trial.data(), blockDevs, freeIdx, colOf, steps, out, row);
  }

  // The notifications of the plain pass, in its order.
  for (int i = 0; i < nPrm; ++i) {
    fit->percent = i * 100 / nPrm;
    notify(fit);
  }
  fit->percent = 100;
  notify(fit);
}

}  // namespace

int fitJacobeanFused(fitStru* fit, int nPoints, int devsPerPoint, RangeEvaluate eval) {
  if (!fusedFits(fit, nPoints, devsPerPoint)) return fitJacobean(fit);
  fusedPass(fit, nPoints, devsPerPoint, eval, FusedOut{});
  return 0;
}

int fitJacobeanUpdateFused(fitStru* fit, int nPoints, int devsPerPoint, RangeEvaluate eval,
                           bool keepJacobian) {
  const bool direct = fusedFits(fit, nPoints, devsPerPoint) && !fit->weight;
  if (!fit->jac && (keepJacobian || !direct)) fit->jac = jacobianMatrix(fit->nDev, fit->nPrm);
  if (!direct) {
    fitJacobeanFused(fit, nPoints, devsPerPoint, eval);
    return fitUpdatePrm(fit);
  }
  const int used = usedRows(fit), nFree = freeColumns(fit);
  Scratch a(static_cast<std::size_t>(used) * static_cast<std::size_t>(nFree));
  FusedOut out;
  out.jac = keepJacobian;
  out.cols = a.data();
  out.used = used;
  fusedPass(fit, nPoints, devsPerPoint, eval, out);
  fit->phase = 2;
  fit->percent = 0;
  notify(fit);
  return solveStep(fit, used, nFree, a.data(), !keepJacobian);
}

void fitInitializeLean(int nPrm, int nDev, int maxIter, double tol, fitEvaluateFn evaluate,
                       fitStru* fit) {
  initCore(nPrm, nDev, maxIter, tol, evaluate, nullptr, fit, true);
  fit->jac = nullptr;
  argListInit(&fit->args);
  fit->prmStep = allocArray<double>(fit->nPrm);
  for (int i = 0; i < fit->nPrm; ++i) fit->prmStep[i] = tol;
}

int fitTerminateLean(fitStru* fit, LeanTerm& term) {
  if (fit->nFree == 0) return FIT_CONVERGED;
  // termCritCheck's rule: the sum of |prev| it forms is the sum of |cur| of the check before.
  const int iteration = fit->iteration, nDev = fit->nDev;
  const double* dev = fit->dev;
  const double sPrev = term.sum;
  double sCur = 0.0;
  for (int j = 0; j < nDev; ++j) sCur += std::fabs(dev[j]);
  term.sum = sCur;
  const int status = termStatus(iteration, fit->term.maxIter, sPrev, sCur, dev, nDev,
                                [&term](int) { return term.tol; });
  fit->term.iteration = iteration;
  fit->term.status = status;
  return status;
}

}  // namespace qfit

extern "C" {

int fitUpdatePrm(fitStru* fit) {
  fit->phase = 2;
  fit->percent = 0;
  notify(fit);
  const int nPrm = fit->nPrm, nDev = fit->nDev;

  if (fit->weight) {
    for (int j = 0; j < nDev; ++j) {
      const double w = fit->weight[j];
      for (int i = 0; i < nPrm; ++i) fit->jac[j][i] *= w;
      fit->dev[j] *= w;
    }
  }

  const int used = usedRows(fit), nFree = freeColumns(fit);
  // The used rows and free columns gathered into column order.
  Scratch a(static_cast<std::size_t>(used) * static_cast<std::size_t>(nFree));
  std::vector<int> freeCols;
  freeCols.reserve(static_cast<std::size_t>(nFree));
  for (int i = 0; i < nPrm; ++i)
    if (fit->prmState[i] == 1) freeCols.push_back(i);
  int row = 0;
  for (int j = 0; j < nDev; ++j) {
    if (fit->devUse[j] != 1) continue;
    const double* src = fit->jac[j];
    for (int c = 0; c < nFree; ++c)
      a[static_cast<std::size_t>(c) * static_cast<std::size_t>(used) + row] = src[freeCols[c]];
    ++row;
  }
  return qfit::solveStep(fit, used, nFree, a.data(), false);
}

int fitTerminate(fitStru* fit) {
  if (fit->nFree == 0) return FIT_CONVERGED;
  return termCritCheck(&fit->term, fit->iteration, fit->dev);
}

fitStru* fitStatus(fitStatusFn fn, fitStru* fit) {
  fit->status = fn;
  return fit;
}

int fitSynopsis(const fitStru* src, fitStru* dst) {
  initCore(src->nPrm, src->nDev, src->term.maxIter, 1.0e-6, src->evaluate, src->jacobian, dst);
  dst->jac = nullptr;
  dst->prmStep = nullptr;
  argListInit(&dst->args);
  const int nPrm = dst->nPrm, nDev = dst->nDev;
  if (src->weight) {
    dst->weight = static_cast<double*>(checkedCalloc(static_cast<std::size_t>(nDev), sizeof(double)));
    std::copy(src->weight, src->weight + nDev, dst->weight);
  }
  std::copy(src->prm, src->prm + nPrm, dst->prm);
  std::copy(src->prmState, src->prmState + nPrm, dst->prmState);
  std::copy(src->prmTag, src->prmTag + nPrm, dst->prmTag);
  dst->nFree = src->nFree;
  std::copy(src->dev, src->dev + nDev, dst->dev);
  std::copy(src->devUse, src->devUse + nDev, dst->devUse);
  std::copy(src->devTag, src->devTag + nDev, dst->devTag);
  dst->nUsed = src->nUsed;
  dst->term.iteration = src->term.iteration;
  std::copy(src->term.cur, src->term.cur + nDev, dst->term.cur);
  std::copy(src->term.prev, src->term.prev + nDev, dst->term.prev);
  std::copy(src->term.tol, src->term.tol + nDev, dst->term.tol);
  dst->term.status = src->term.status;
  dst->iteration = src->iteration;
  dst->status = nullptr;
  return src->iteration;
}

void fitSynopsisFree(fitStru* syn) {
  std::free(syn->weight);
  syn->weight = nullptr;
  freeCore(syn);
}

void fitFree(fitStru* fit) {
  freeJacobianMatrix(fit->jac);
  fit->jac = nullptr;
  release(fit->prmStep);
  argListFree(&fit->args);
  freeCore(fit);
}

}  // extern "C"
