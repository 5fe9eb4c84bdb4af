// The one-pass jacobian writing the least squares' column block directly, against the jacobian
// pass followed by fitUpdatePrm's gather, and against the plain pass: the same steps, bit for bit;
// the lean record's termination against fitTerminate.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "Qfit32.h"
#include "qfit/jacobian.h"

namespace {

constexpr int kPrm = 4;

// A nonlinear model of devsPerPoint deviations per point of a random cloud.
struct Model {
  int devsPerPoint = 1;
  std::vector<double> x, y, z;
  bool eval(const double* p, int first, int count, double* dev) const {
    for (int i = 0; i < count; ++i) {
      const std::size_t k = static_cast<std::size_t>(first + i);
      const double a = p[0] + p[1] * x[k] + std::sin(p[2] * y[k]) - 0.5 * z[k];
      dev[devsPerPoint * i] = a;
      if (devsPerPoint > 1) dev[devsPerPoint * i + 1] = p[3] * x[k] * z[k] - std::exp(0.1 * p[1] * y[k]);
      if (devsPerPoint > 2) dev[devsPerPoint * i + 2] = a * p[3] + std::cos(p[0] - z[k]);
    }
    return true;
  }
};

thread_local const Model* tModel = nullptr;

int evaluateModel(fitStru* fit) {
  tModel->eval(fit->prm, 0, fit->nDev / tModel->devsPerPoint, fit->dev);
  return 0;
}

// The (phase, percent) of every notification.
thread_local std::vector<std::pair<int, int>>* tNotes = nullptr;
void record(fitStru* fit) { tNotes->emplace_back(fit->phase, fit->percent); }

bool sameBits(const double* a, const double* b, std::size_t n) {
  return std::memcmp(a, b, n * sizeof(double)) == 0;
}

struct Case {
  int nPoints;
  int devsPerPoint;
  int heldPrm;   // -1: every parameter free
  int dropEvery; // every dropEvery-th deviation unused, 0: all used
  bool weighted;
};

// Around the pass's block of 512 points: one point, within, at and across the edge, several
// blocks with a ragged end; held parameters, unused rows and weights.
const Case kCases[] = {
    {1, 3, -1, 0, false},    {511, 1, -1, 0, false},  {512, 1, 2, 0, false},
    {513, 3, -1, 7, false},  {1537, 1, 0, 5, false},  {1025, 3, 3, 3, false},
    {700, 1, -1, 0, true},   {513, 3, 1, 4, true},
};

// The way a step is taken.
enum class Path { Direct, DirectNoJacobian, FusedThenUpdate, Plain };

struct StepRun {
  std::vector<double> prm, dev, jac;
  std::vector<std::pair<int, int>> notes;
  std::vector<int> results;
  int iteration = 0;
};

StepRun runSteps(const Model& model, const Case& c, Path path, int steps) {
  tModel = &model;
  const int nDev = c.nPoints * c.devsPerPoint;
  fitStru fit{};
  if (path == Path::DirectNoJacobian)
    qfit::fitInitializeLean(kPrm, nDev, 20, 1e-7, evaluateModel, &fit);
  else
    fitInitialize(kPrm, nDev, 20, 1e-7, evaluateModel, nullptr, &fit);
  const double start[kPrm] = {0.3, -1.2, 0.8, 2.0};
  std::copy(start, start + kPrm, fit.prm);
  if (c.heldPrm >= 0) {
    fit.prmState[c.heldPrm] = 0;
    --fit.nFree;
  }
  if (c.dropEvery > 0)
    for (int j = 0; j < nDev; j += c.dropEvery) {
      fit.devUse[j] = 0;
      --fit.nUsed;
    }
  std::vector<double> weights;
  if (c.weighted) {
    for (int j = 0; j < nDev; ++j) weights.push_back(0.5 + 0.25 * (j % 5));
    fit.weight = weights.data();
  }
  StepRun r;
  tNotes = &r.notes;
  fitStatus(record, &fit);
  fitEvaluate(&fit);
  const auto eval = [&model](const double* p, int first, int count, double* dev) {
    return model.eval(p, first, count, dev);
  };
  for (int s = 0; s < steps; ++s) {
    qfit::setFusedJacobian(path != Path::Plain);
    switch (path) {
      case Path::Direct:
        r.results.push_back(qfit::fitJacobeanUpdateFused(&fit, c.nPoints, c.devsPerPoint, eval, true));
        break;
      case Path::DirectNoJacobian:
        r.results.push_back(qfit::fitJacobeanUpdateFused(&fit, c.nPoints, c.devsPerPoint, eval, false));
        break;
      case Path::FusedThenUpdate:
        qfit::fitJacobeanFused(&fit, c.nPoints, c.devsPerPoint, eval);
        r.results.push_back(fitUpdatePrm(&fit));
        break;
      case Path::Plain:
        fitJacobean(&fit);
        r.results.push_back(fitUpdatePrm(&fit));
        break;
    }
    qfit::setFusedJacobian(true);
    fitEvaluate(&fit);
  }
  r.prm.assign(fit.prm, fit.prm + kPrm);
  r.dev.assign(fit.dev, fit.dev + nDev);
  if (fit.jac)
    for (int j = 0; j < nDev; ++j) r.jac.insert(r.jac.end(), fit.jac[j], fit.jac[j] + kPrm);
  r.iteration = fit.iteration;
  fit.weight = nullptr;
  fitFree(&fit);
  tNotes = nullptr;
  return r;
}

class FusedUpdate : public ::testing::TestWithParam<Case> {};

TEST_P(FusedUpdate, StepsMatchTheGatherAndThePlainPassBitForBit) {
  const Case c = GetParam();
  std::mt19937_64 rng(static_cast<unsigned>(c.nPoints * 31 + c.devsPerPoint));
  std::uniform_real_distribution<double> u(-2.0, 2.0);
  Model m;
  m.devsPerPoint = c.devsPerPoint;
  for (int i = 0; i < c.nPoints; ++i) {
    m.x.push_back(u(rng));
    m.y.push_back(u(rng));
    m.z.push_back(u(rng));
  }
  constexpr int kSteps = 3;
  const StepRun plain = runSteps(m, c, Path::Plain, kSteps);
  ASSERT_EQ(plain.iteration, kSteps);
  for (Path p : {Path::Direct, Path::DirectNoJacobian, Path::FusedThenUpdate}) {
    SCOPED_TRACE(static_cast<int>(p));
    const StepRun r = runSteps(m, c, p, kSteps);
    EXPECT_EQ(r.results, plain.results);
    EXPECT_EQ(r.iteration, plain.iteration);
    EXPECT_TRUE(sameBits(r.prm.data(), plain.prm.data(), kPrm));
    EXPECT_TRUE(sameBits(r.dev.data(), plain.dev.data(), plain.dev.size()));
    EXPECT_EQ(r.notes, plain.notes);
    // The record's jacobian as the plain pass leaves it, unless the record has none; a
    // weighted step falls back to the passes that set one up.
    if (p == Path::DirectNoJacobian && !c.weighted) {
      EXPECT_TRUE(r.jac.empty());
    } else {
      ASSERT_EQ(r.jac.size(), plain.jac.size());
      EXPECT_TRUE(sameBits(r.jac.data(), plain.jac.data(), plain.jac.size()));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FusedUpdate, ::testing::ValuesIn(kCases));

// With the fused pass off, a record without a jacobian gets one for the plain pass.
TEST(FusedUpdateOff, ARecordWithoutJacobianTakesThePlainPass) {
  const Case c{600, 3, -1, 0, false};
  Model m;
  m.devsPerPoint = 3;
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (int i = 0; i < c.nPoints; ++i) {
    m.x.push_back(u(rng));
    m.y.push_back(u(rng));
    m.z.push_back(u(rng));
  }
  tModel = &m;
  fitStru a{}, b{};
  qfit::fitInitializeLean(kPrm, 3 * c.nPoints, 20, 1e-7, evaluateModel, &a);
  fitInitialize(kPrm, 3 * c.nPoints, 20, 1e-7, evaluateModel, nullptr, &b);
  EXPECT_EQ(a.jac, nullptr);
  const auto eval = [&m](const double* p, int first, int count, double* dev) {
    return m.eval(p, first, count, dev);
  };
  qfit::setFusedJacobian(false);
  fitEvaluate(&a);
  fitEvaluate(&b);
  const int ra = qfit::fitJacobeanUpdateFused(&a, c.nPoints, 3, eval, false);
  fitJacobean(&b);
  const int rb = fitUpdatePrm(&b);
  qfit::setFusedJacobian(true);
  EXPECT_EQ(ra, rb);
  ASSERT_NE(a.jac, nullptr);
  EXPECT_TRUE(sameBits(a.prm, b.prm, kPrm));
  for (int j = 0; j < a.nDev; ++j) EXPECT_TRUE(sameBits(a.jac[j], b.jac[j], kPrm)) << j;
  fitFree(&a);
  fitFree(&b);
}

// The lean record's termination against fitTerminate on a record with the termination arrays,
// check after check: continuing, converging, stalling, diverging, the iteration limit, zero and
// NaN deviations, every parameter held.
TEST(LeanTerm, StatusesMatchFitTerminate) {
  constexpr int kDev = 4;
  constexpr double kTol = 1e-3;
  const double nan = std::nan("");
  struct Sequence {
    std::vector<std::vector<double>> devs;  // one row per check, iteration = row index
    bool allHeld;
  };
  const Sequence kSequences[] = {
      {{{1, -2, 3, 4}, {0.5, -1, 1, 2}, {0.1, 0.2, -0.1, 0.1}, {1e-4, -1e-4, 0, 5e-4}}, false},
      {{{1, 1, 1, 1}, {1, 1, 1, 1.0001}, {1, 1, 1, 1}}, false},    // stalls
      {{{1, 1, 1, 1}, {0.5, 0.5, 0.5, 0.5}, {2, 2, 2, 2}}, false},  // diverges
      {{{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}, false},          // zero sums
      {{{1, nan, 1, 1}, {1, 2, 1, 1}, {nan, 0, 0, 0}}, false},
      {{{1, 2, 3, 4}, {0.1, 0.2, 0.3, 0.4}, {0.01, 0.02, 0.03, 0.04}, {1e-3, 2e-3, 3e-3, 4e-3},
        {1e-5, 1e-5, 1e-5, 1e-5}}, false},                          // reaches the limit
      {{{1, 2, 3, 4}, {1e-5, 0, 0, 0}}, true},
  };
  for (const Sequence& q : kSequences) {
    fitStru full{}, lean{};
    fitInitialize(2, kDev, 4, kTol, nullptr, nullptr, &full);
    qfit::fitInitializeLean(2, kDev, 4, kTol, nullptr, &lean);
    EXPECT_EQ(lean.term.cur, nullptr);
    EXPECT_EQ(lean.devTag, nullptr);
    if (q.allHeld) {
      for (fitStru* f : {&full, &lean}) {
        f->prmState[0] = f->prmState[1] = 0;
        f->nFree = 0;
      }
    }
    qfit::LeanTerm term;
    term.tol = kTol;
    for (std::size_t k = 0; k < q.devs.size(); ++k) {
      for (fitStru* f : {&full, &lean}) {
        std::copy(q.devs[k].begin(), q.devs[k].end(), f->dev);
        f->iteration = static_cast<int>(k);
      }
      EXPECT_EQ(qfit::fitTerminateLean(&lean, term), fitTerminate(&full)) << "check " << k;
    }
    fitFree(&full);
    fitFree(&lean);
  }
}

}  // namespace
