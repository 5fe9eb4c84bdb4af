// Gauss-Newton fit framework and termination criteria.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

#include "Qfit32.h"
#include "lapack_qr.h"
#include "qfit_internal.h"

using namespace qfit;

namespace {

const char kEmptyPrmTag[] = "";
const char kEmptyDevTag[] = "";

template <typename T>
T* allocArray(int n) {
  return static_cast<T*>(checkedCalloc(static_cast<std::size_t>(std::max(n, 0)), sizeof(T)));
}

template <typename T>
void release(T*& p) {
  std::free(p);
  p = nullptr;
}

// Point-sized work arrays of the jacobian and the update, kept per thread between steps so that
// a step does not allocate (and fault in) fresh pages; fitFree gives them back when large. A
// nested fit (an evaluation that runs a fit of its own) finds the pool empty and allocates its
// own.
struct ScratchArray {
  std::unique_ptr<double[]> p;
  std::size_t size = 0;
};

std::vector<ScratchArray>& scratchPool() {
  thread_local std::vector<ScratchArray> pool;
  return pool;
}

// An uninitialised array of at least n doubles, from the pool when one fits.
class Scratch {
 public:
  explicit Scratch(std::size_t n) {
    auto& pool = scratchPool();
    // The smallest pooled array that holds n, else the largest.
    std::size_t pick = pool.size();
    for (std::size_t k = 0; k < pool.size(); ++k) {
      const std::size_t cap = pool[k].size;
      if (pick == pool.size()) {
        pick = k;
        continue;
      }
      const std::size_t best = pool[pick].size;
      if (best < n ? cap > best : (cap >= n && cap < best)) pick = k;
    }
    if (pick < pool.size()) {
      a_ = std::move(pool[pick]);
      pool.erase(pool.begin() + static_cast<std::ptrdiff_t>(pick));
    }
    if (a_.size < n || !a_.p) {
      a_.p.reset();
      a_.p.reset(new double[std::max<std::size_t>(n, 1)]);
      a_.size = std::max<std::size_t>(n, 1);
    }
  }
  ~Scratch() {
    auto& pool = scratchPool();
    if (pool.size() < 4) pool.push_back(std::move(a_));
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  double* data() { return a_.p.get(); }
  double& operator[](std::size_t i) { return a_.p[i]; }

 private:
  ScratchArray a_;
};

// Keeps the pool for the next fit while it is small (fresh pages cost a fault each); drops it
// after large fits so that a thread does not hold their memory.
void releaseLargeScratch() {
  constexpr std::size_t kKeepBytes = std::size_t{16} << 20;
  auto& pool = scratchPool();
  std::size_t bytes = 0;
  for (const ScratchArray& a : pool) bytes += a.size * sizeof(double);
  if (bytes > kKeepBytes) pool.clear();
}

void notify(fitStru* fit) {
  if (fit->status) fit->status(fit);
}

// The record's arrays as fitInitialize sets them up, without jac, prmStep and args.
void initCore(int nPrm, int nDev, int maxIter, double tol, fitEvaluateFn evaluate,
              fitEvaluateFn jacobian, fitStru* fit) {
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
  fit->prmState = allocArray<int>(nPrm);
  fit->prmTag = allocArray<const char*>(nPrm);
  for (int i = 0; i < nPrm; ++i) {
    fit->prmState[i] = 1;
    fit->prmTag[i] = kEmptyPrmTag;
  }

  fit->nDev = nDev;
  fit->nUsed = nDev;
  fit->dev = allocArray<double>(nDev);
  fit->devUse = allocArray<int>(nDev);
  fit->devTag = allocArray<const char*>(nDev);
  for (int j = 0; j < nDev; ++j) {
    fit->devUse[j] = 1;
    fit->devTag[j] = kEmptyDevTag;
  }
  fit->weight = nullptr;
  termCritInitialize(&fit->term, maxIter, nDev, tol);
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

}  // namespace

extern "C" {

void termCritInitialize(termCritStru* tc, int maxIter, int nDev, double tol) {
  nDev = std::max(nDev, 0);
  tc->iteration = 0;
  tc->maxIter = maxIter;
  tc->nDev = nDev;
  tc->cur = allocArray<double>(nDev);
  tc->prev = allocArray<double>(nDev);
  tc->tol = allocArray<double>(nDev);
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
  int status;
  if (iteration >= tc->maxIter) {
    status = FIT_MAX_ITER;
  } else if (iteration >= 2 && 2.0 * sPrev < sCur) {
    status = FIT_DIVERGING;
  } else if (iteration >= 1 &&
             (sCur == 0.0 ? sPrev == 0.0 : std::fabs(sPrev - sCur) / sCur < 0.0005)) {
    status = FIT_STALLED;
  } else {
    status = FIT_CONVERGED;
    for (int j = 0; j < tc->nDev; ++j)
      if (!(std::fabs(dev[j]) <= tc->tol[j])) {
        status = FIT_CONTINUE;
        break;
      }
  }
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
  fit->jac = realMat(static_cast<unsigned>(fit->nDev), fit->nPrm);
  if (!fit->jac) outOfMemory(static_cast<std::size_t>(fit->nDev) * fit->nPrm * sizeof(double));
  std::fill(fit->jac[0], fit->jac[0] + static_cast<std::size_t>(fit->nDev) * fit->nPrm, 0.0);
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
    const double* dev = fit->dev;
    const int* use = fit->devUse;
    double* const* jac = fit->jac;
    for (int j = 0; j < nDev; ++j)
      if (use[j]) jac[j][i] = (dev[j] - base[j]) * 0.5 / step;
  }

  fit->percent = 100;
  notify(fit);
  // Back to the exact starting parameters and deviations.
  for (int i = 0; i < nPrm; ++i)
    if (fit->prmState[i] == 1) fit->prm[i] = savedPrm[i];
  std::copy(savedDev.data(), savedDev.data() + nDev, fit->dev);
  return 0;
}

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

  // Sizes from the flags themselves, so that stale counts cannot overrun the buffers.
  const int used = static_cast<int>(std::count(fit->devUse, fit->devUse + nDev, 1));
  const int nFree = static_cast<int>(std::count(fit->prmState, fit->prmState + nPrm, 1));

  // The pivoted least squares of solveSystemLSD (same tolerance, same LAPACK calls), on the
  // used rows and free columns gathered straight into column order, without its residuals.
  Scratch rhs(static_cast<std::size_t>(used));
  sdaCompress(static_cast<unsigned>(nDev), fit->devUse, fit->dev, rhs.data());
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
  std::vector<double> coef(static_cast<std::size_t>(nFree));
  std::vector<int> jpvt(static_cast<std::size_t>(nFree));
  const int rank = qr::solvePivoted(a.data(), used, nFree, rhs.data(), nFree * 1.0e-5,
                                    coef.data(), nullptr, jpvt.data());

  std::vector<double> delta(static_cast<std::size_t>(nPrm), 0.0);
  sdaExpand(static_cast<unsigned>(nPrm), fit->prmState, coef.data(), delta.data());
  sdaMinusEquals(static_cast<unsigned>(nPrm), delta.data(), fit->prm);

  fit->percent = 100;
  notify(fit);
  fit->iteration += 1;
  return rank == nFree ? 0 : -1;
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
    dst->weight = allocArray<double>(nDev);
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
  release(syn->weight);
  freeCore(syn);
}

void fitFree(fitStru* fit) {
  releaseLargeScratch();
  freeRealMat(fit->jac);
  fit->jac = nullptr;
  release(fit->prmStep);
  argListFree(&fit->args);
  freeCore(fit);
}

}  // extern "C"
