// The Gauss-Newton framework and its termination rules.
#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

#include "Qfit32.h"

namespace {

// ---------------------------------------------------------------------------------------
// Termination rules

struct TermCase {
  const char* name;
  int maxIter;
  double tol;
  // Non-empty deviations are passed to an extra check first, so a case with prev set needs an
  // iteration of at least 1.
  std::vector<double> prev;  // deviations at the check before (iteration - 1), or empty
  std::vector<double> cur;
  int iteration;
  int expected;
};

class TermCrit : public ::testing::TestWithParam<TermCase> {};

TEST_P(TermCrit, Rule) {
  const TermCase& c = GetParam();
  termCritStru tc;
  termCritInitialize(&tc, c.maxIter, static_cast<int>(c.cur.size()), c.tol);
  // This call only loads the record with earlier deviations for the sum rules to compare against;
  // its status is ignored because the next call overwrites it.
  if (!c.prev.empty()) termCritCheck(&tc, c.iteration - 1, c.prev.data());
  EXPECT_EQ(termCritCheck(&tc, c.iteration, c.cur.data()), c.expected);
  EXPECT_EQ(tc.status, c.expected);
  EXPECT_EQ(tc.iteration, c.iteration);
  for (std::size_t j = 0; j < c.cur.size(); ++j) {
    EXPECT_EQ(tc.cur[j], c.cur[j]);
    // Each check moves the last deviations into prev, so after a single check prev still reads as
    // zeros.
    EXPECT_EQ(tc.prev[j], c.prev.empty() ? 0.0 : c.prev[j]);
  }
  termCritFree(&tc);
}

// The cases pin the order of the rules: the iteration limit comes before convergence and
// divergence, and a small change comes before convergence. The tolerance applies to absolute
// values and includes its bound: with 0.1, a deviation of -0.1 passes and -0.2 does not. Growth is
// not judged at iteration 1, while a small change is. Going from 0.5 to 0.5002, a relative change
// of 0.0004, stalls; going to 0.5005, a change of 0.001, continues.
INSTANTIATE_TEST_SUITE_P(
    Cases, TermCrit,
    ::testing::Values(
        TermCase{"StartWithinTolerance", 10, 0.1, {}, {0.05, -0.1}, 0, FIT_CONVERGED},
        TermCase{"StartOutsideTolerance", 10, 0.1, {}, {0.05, -0.2}, 0, FIT_CONTINUE},
        TermCase{"LimitBeatsConvergence", 10, 0.1, {0.5, 0.5}, {0.0, 0.01}, 10, FIT_MAX_ITER},
        TermCase{"LimitBeatsDivergence", 3, 0.1, {0.5, 0.5}, {5.0, 5.0}, 3, FIT_MAX_ITER},
        TermCase{"GettingWorse", 10, 0.1, {0.5, -0.5}, {1.25, -1.25}, 2, FIT_DIVERGING},
        TermCase{"WorseNotCheckedAtIterationOne", 10, 0.1, {0.5, -0.5}, {1.25, -1.25}, 1, FIT_CONTINUE},
        TermCase{"SmallChange", 10, 1e-6, {0.5, 0.5}, {0.5002, 0.5002}, 2, FIT_STALLED},
        TermCase{"SmallChangeBeatsConvergence", 10, 1.0, {0.5, 0.5}, {0.5001, 0.5}, 1, FIT_STALLED},
        TermCase{"ZeroSumsAreSmallChange", 10, 0.1, {0.0, 0.0}, {0.0, 0.0}, 1, FIT_STALLED},
        TermCase{"ChangeAtThreshold", 10, 1e-6, {0.5, 0.5}, {0.5005, 0.5005}, 2, FIT_CONTINUE},
        TermCase{"Converged", 10, 0.1, {1.0, 1.0}, {0.05, 0.05}, 3, FIT_CONVERGED},
        TermCase{"ImprovingButOutside", 10, 0.1, {1.0, 1.0}, {0.5, 0.05}, 3, FIT_CONTINUE}),
    [](const ::testing::TestParamInfo<TermCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// y = a exp(b t) + c on 50 samples

constexpr double kA = 2.0, kB = -1.3, kC = 0.5;

struct Data {
  std::vector<double> t, y;
  // Raised only by jacExp, so it stays 0 when the jacobian is numerical.
  int jacobianCalls = 0;
};

// The samples carry no noise, so the true parameters bring every deviation down to rounding level
// and tight tolerances can be reached.
Data makeData() {
  Data d;
  for (int j = 0; j < 50; ++j) {
    const double t = 0.05 * j;
    d.t.push_back(t);
    d.y.push_back(kA * std::exp(kB * t) + kC);
  }
  return d;
}

// Fetches the Data pointer that the test pushed into the argument list. The reset comes first
// because the callbacks run many times and each must read the same first argument again. What
// travels is the pointer, so the size read must be that of a pointer, and the Data must outlive
// the fit.
Data* context(fitStru* fit) {
  Data* d = nullptr;
  argListReset(&fit->args);
  EXPECT_EQ(argListRead(&fit->args, sizeof d, &d), 0);
  return d;
}

// Deviations are model minus data; a sample raised by 1 therefore shows as -1 at the true
// parameters.
int evalExp(fitStru* fit) {
  const Data* d = context(fit);
  for (int j = 0; j < fit->nDev; ++j)
    fit->dev[j] = fit->prm[0] * std::exp(fit->prm[1] * d->t[j]) + fit->prm[2] - d->y[j];
  return 0;
}

// Writes the derivatives of a exp(b t) + c by a, b and c for every row, held parameters included.
// At t = 0 and a = 1.5 the row is 1, 0, 1.
int jacExp(fitStru* fit) {
  Data* d = context(fit);
  ++d->jacobianCalls;
  for (int j = 0; j < fit->nDev; ++j) {
    const double e = std::exp(fit->prm[1] * d->t[j]);
    fit->jac[j][0] = e;
    fit->jac[j][1] = fit->prm[0] * d->t[j] * e;
    fit->jac[j][2] = 1.0;
  }
  return 0;
}

struct FitSetup {
  bool analytic = false;
  // Empty means unweighted; otherwise one weight for each of the 50 deviations.
  std::vector<double> weight;
  int fixC = 0;  // 1: parameter c fixed at its true value
};

// Runs the standard cycle; returns the final status.
int runFit(fitStru& fit, Data& data, const FitSetup& s) {
  fitInitialize(3, 50, 20, 1e-10, evalExp, s.analytic ? jacExp : nullptr, &fit);
  // The default step equals the tolerance, here 1e-10, where rounding would leave a difference
  // quotient only about six good digits; 1e-7 keeps about nine.
  for (int i = 0; i < 3; ++i) fit.prmStep[i] = 1e-7;
  fit.prm[0] = 1.5;
  fit.prm[1] = -1.0;
  // A held parameter never moves, so it has to start at its true value for the fit to reach zero
  // deviations.
  fit.prm[2] = s.fixC ? kC : 0.3;
  if (s.fixC) {
    // The state flag and the count of free parameters are separate fields and must be changed
    // together.
    fit.prmState[2] = 0;
    fit.nFree = 2;
  }
  // The fit borrows the weights: the vector in the setup must stay alive while the fit uses them.
  if (!s.weight.empty()) fit.weight = const_cast<double*>(s.weight.data());
  Data* pd = &data;
  argListPushPtr(&fit.args, sizeof pd, &pd);
  // The termination test looks at dev, so the deviations must be computed before the loop first
  // asks.
  fitEvaluate(&fit);
  int status;
  while ((status = fitTerminate(&fit)) == FIT_CONTINUE) {
    EXPECT_EQ(fitJacobean(&fit), 0);
    EXPECT_EQ(fitUpdatePrm(&fit), 0);
    // The update leaves dev scaled by the weights and computed for the old parameters; without
    // this call the next termination test would judge stale values.
    fitEvaluate(&fit);
  }
  return status;
}

TEST(Fit, RecoversExponentialModel) {
  struct Variant {
    const char* name;
    FitSetup setup;
  };
  std::vector<double> weights(50);
  // Weights cycle through seven values from 0.5 to 2.0; j = 9 gives 0.5 + 2 * 0.25 = 1.0. The data
  // are exact, so positive weights do not move the solution.
  for (int j = 0; j < 50; ++j) weights[j] = 0.5 + (j % 7) * 0.25;
  const Variant variants[] = {
      {"numerical", {}},
      {"analytic", {true, {}, 0}},
      {"weighted", {false, weights, 0}},
      {"weighted analytic", {true, weights, 0}},
      {"fixed c", {false, {}, 1}},
      {"fixed c analytic", {true, {}, 1}},
  };
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    // Fresh data for each variant, so that the jacobian count starts at 0.
    Data data = makeData();
    fitStru fit;
    const int status = runFit(fit, data, v.setup);
    EXPECT_EQ(status, FIT_CONVERGED);
    EXPECT_LE(fit.iteration, 10);
    EXPECT_NEAR(fit.prm[0], kA, 1e-10);
    EXPECT_NEAR(fit.prm[1], kB, 1e-10);
    EXPECT_NEAR(fit.prm[2], kC, 1e-10);
    EXPECT_EQ(fit.term.status, FIT_CONVERGED);
    EXPECT_EQ(data.jacobianCalls > 0, v.setup.analytic);
    fitFree(&fit);
  }
}

// A zero weight removes an outlier from the steps; the unweighted deviation stays, so the
// iteration ends on the small-change rule.
TEST(Fit, ZeroWeightIgnoresOutlier) {
  Data data = makeData();
  data.y[17] += 1.0;
  std::vector<double> w(50, 1.0);
  w[17] = 0.0;
  fitStru fit;
  FitSetup s;
  s.weight = w;
  // 3 is FIT_STALLED. Convergence is out of reach because the deviation of the outlier stays near
  // -1.
  EXPECT_EQ(runFit(fit, data, s), 3);
  EXPECT_NEAR(fit.prm[0], kA, 1e-10);
  EXPECT_NEAR(fit.prm[1], kB, 1e-10);
  EXPECT_NEAR(fit.prm[2], kC, 1e-10);
  // The last call in runFit is an evaluation, so dev is unweighted here; after an update this
  // entry would have been multiplied by 0.
  EXPECT_NEAR(fit.dev[17], -1.0, 1e-10);
  fitFree(&fit);
}

TEST(Fit, StartWithinToleranceNeedsNoJacobian) {
  Data data = makeData();
  fitStru fit;
  fitInitialize(3, 50, 10, 1e-9, evalExp, jacExp, &fit);
  fit.prm[0] = kA;
  fit.prm[1] = kB;
  fit.prm[2] = kC;
  Data* pd = &data;
  argListPushPtr(&fit.args, sizeof pd, &pd);
  fitEvaluate(&fit);
  EXPECT_EQ(fitTerminate(&fit), FIT_CONVERGED);
  EXPECT_EQ(data.jacobianCalls, 0);
  EXPECT_EQ(fit.iteration, 0);
  fitFree(&fit);
}

TEST(Fit, NothingFreeConvergesWithoutTouchingCriteria) {
  Data data = makeData();
  fitStru fit;
  fitInitialize(3, 50, 10, 1e-9, evalExp, nullptr, &fit);
  for (int i = 0; i < 3; ++i) fit.prmState[i] = 0;
  fit.nFree = 0;
  // An arbitrary marker: if fitTerminate ran the criteria, their status would overwrite it.
  fit.term.status = 77;
  // Neither an evaluation nor pushed arguments are needed, since with no free parameter the answer
  // does not depend on dev.
  EXPECT_EQ(fitTerminate(&fit), FIT_CONVERGED);
  EXPECT_EQ(fit.term.status, 77);
  EXPECT_EQ(fit.term.iteration, 0);
  fitFree(&fit);
}

// dev = M prm - y: the numerical jacobian is M exactly, and prm and dev come back unchanged.
const double kM[3][3] = {{1, 2, 0}, {-3, 0.5, 4}, {2, 2, 2}};

// Every y is 1, hence the start at -1.0. The loops have fixed bounds of three, so this may only be
// evaluated on records with at least three parameters and three deviations.
int evalLinear(fitStru* fit) {
  for (int j = 0; j < 3; ++j) {
    fit->dev[j] = -1.0;
    for (int i = 0; i < 3; ++i) fit->dev[j] += kM[j][i] * fit->prm[i];
  }
  return 0;
}

TEST(Fit, NumericalJacobianOfLinearModel) {
  fitStru fit;
  // The tolerance doubles as the default step. With 0.25 and these parameters all values are exact
  // binary fractions: moving prm[0] by 0.25 changes dev[0] by 0.25, and the quotient is exactly 1.
  // This is what allows the comparisons without a tolerance.
  fitInitialize(3, 3, 10, 0.25, evalLinear, nullptr, &fit);
  fit.prm[0] = 1.5;
  fit.prm[1] = -2.0;
  fit.prm[2] = 0.75;
  fit.prmState[2] = 0;  // column 2 keeps its old values
  fit.nFree = 2;
  fit.devUse[1] = 0;    // so does row 1
  fit.nUsed = 2;
  // A marker that M does not contain, so entries the pass must skip can be told from computed
  // ones.
  for (int j = 0; j < 3; ++j)
    for (int i = 0; i < 3; ++i) fit.jac[j][i] = 99.0;
  fitEvaluate(&fit);
  const std::vector<double> dev0(fit.dev, fit.dev + 3);
  EXPECT_EQ(fitJacobean(&fit), 0);
  EXPECT_EQ(fit.prm[0], 1.5);
  EXPECT_EQ(fit.prm[1], -2.0);
  EXPECT_EQ(fit.prm[2], 0.75);
  for (int j = 0; j < 3; ++j) EXPECT_EQ(fit.dev[j], dev0[j]);
  for (int j = 0; j < 3; ++j)
    for (int i = 0; i < 3; ++i) EXPECT_EQ(fit.jac[j][i], (i == 2 || j == 1) ? 99.0 : kM[j][i]);
  fitFree(&fit);
}

// Global because the status callback is a plain function pointer and its lambda cannot capture. It
// has to be cleared before each measured call.
std::vector<std::pair<int, int>> gProgress;

TEST(Fit, ProgressCallbackAndWeightedDeviations) {
  fitStru fit;
  fitInitialize(3, 3, 10, 0.25, evalLinear, nullptr, &fit);
  fitStatus([](fitStru* f) { gProgress.emplace_back(f->phase, f->percent); }, &fit);
  double w[3] = {2.0, 0.5, 4.0};
  fit.weight = w;
  fitEvaluate(&fit);
  gProgress.clear();
  fitJacobean(&fit);
  // The percentages are whole numbers for three parameters: 100 / 3 gives 33 and 200 / 3 gives 66.
  // The opening 0 is reported twice.
  const std::vector<std::pair<int, int>> jacProgress = {{1, 0}, {1, 0}, {1, 33}, {1, 66}, {1, 100}};
  EXPECT_EQ(gProgress, jacProgress);
  const std::vector<double> dev0(fit.dev, fit.dev + 3);
  gProgress.clear();
  // M is regular: one step solves the linear model.
  EXPECT_EQ(fitUpdatePrm(&fit), 0);
  const std::vector<std::pair<int, int>> updProgress = {{2, 0}, {2, 100}};
  EXPECT_EQ(gProgress, updProgress);
  EXPECT_EQ(fit.iteration, 1);
  // The parameters started at 0, so each dev0 is -1 and the weighted values are -2, -0.5 and -4.
  for (int j = 0; j < 3; ++j) EXPECT_EQ(fit.dev[j], dev0[j] * w[j]);  // weighted until the next evaluation
  fitEvaluate(&fit);
  for (int j = 0; j < 3; ++j) EXPECT_NEAR(fit.dev[j], 0.0, 1e-14);
  fitFree(&fit);
}

// Two parameters that only act through their sum: the step has rank 1 and is still applied.
int evalSum(fitStru* fit) {
  // Both parameters have the same derivative, j + 1, so the two jacobian columns are equal.
  for (int j = 0; j < fit->nDev; ++j) fit->dev[j] = (fit->prm[0] + fit->prm[1]) * (j + 1) - 3.0 * (j + 1);
  return 0;
}

TEST(Fit, RankDeficientStepReportsAndApplies) {
  fitStru fit;
  fitInitialize(2, 4, 10, 1e-6, evalSum, nullptr, &fit);
  fitEvaluate(&fit);
  fitJacobean(&fit);
  // -1 reports the missing rank, not a refused step: parameters and iteration count have moved.
  // Only the sum is checked, as many pairs add up to 3.
  EXPECT_EQ(fitUpdatePrm(&fit), -1);
  EXPECT_NEAR(fit.prm[0] + fit.prm[1], 3.0, 1e-9);
  EXPECT_EQ(fit.iteration, 1);
  fitFree(&fit);
}

// More free parameters than used deviations: the step goes through the pivoted solve.
TEST(Fit, FewerUsedDeviationsThanFreeParameters) {
  fitStru fit;
  fitInitialize(3, 3, 10, 0.25, evalLinear, nullptr, &fit);
  fit.devUse[0] = fit.devUse[2] = 0;
  // nUsed must follow the devUse flags. Only row 1 is left, one equation for three unknowns.
  fit.nUsed = 1;
  fitEvaluate(&fit);
  fitJacobean(&fit);
  EXPECT_EQ(fitUpdatePrm(&fit), -1);
  fitEvaluate(&fit);
  // The other two rows took no part in the step, so nothing is expected of them.
  EXPECT_NEAR(fit.dev[1], 0.0, 1e-12);
  fitFree(&fit);
}

TEST(Fit, InitializeDefaults) {
  fitStru fit;
  // evalLinear is only stored here; it reads three parameters and this record has two, so the test
  // must not evaluate it.
  fitInitialize(2, 3, 7, 0.5, evalLinear, nullptr, &fit);
  EXPECT_EQ(fit.iteration, 0);
  EXPECT_EQ(fit.nFree, 2);
  EXPECT_EQ(fit.nUsed, 3);
  EXPECT_EQ(fit.weight, nullptr);
  EXPECT_EQ(fit.status, nullptr);
  EXPECT_EQ(fit.args.size, 0);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(fit.prm[i], 0.0);
    EXPECT_EQ(fit.prmState[i], 1);
    EXPECT_STREQ(fit.prmTag[i], "");
    EXPECT_EQ(fit.prmStep[i], 0.5);
  }
  for (int j = 0; j < 3; ++j) {
    EXPECT_EQ(fit.devUse[j], 1);
    EXPECT_STREQ(fit.devTag[j], "");
    EXPECT_EQ(fit.term.tol[j], 0.5);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(fit.jac[j][i], 0.0);
  }
  EXPECT_EQ(fit.term.maxIter, 7);

  fitFree(&fit);
}

// The fields are set by hand to values unlike their defaults, so one that fitSynopsis fails to
// carry over shows up.
TEST(Fit, SynopsisCopiesStateAndOwnsItsWeights) {
  fitStru fit, syn;
  fitInitialize(2, 3, 7, 0.5, evalLinear, nullptr, &fit);
  double w[3] = {1, 2, 3};
  fit.weight = w;
  fit.prm[1] = 4.0;
  fit.prmTag[1] = "Radius";
  fit.prmState[0] = 0;
  fit.nFree = 1;
  fit.iteration = 5;
  fit.dev[2] = -0.25;
  fit.term.cur[1] = 0.125;
  fit.term.tol[0] = 1e-3;
  fit.term.status = 3;
  fit.term.iteration = 5;
  EXPECT_EQ(fitSynopsis(&fit, &syn), 5);
  EXPECT_EQ(syn.iteration, 5);
  EXPECT_EQ(syn.prm[1], 4.0);
  EXPECT_STREQ(syn.prmTag[1], "Radius");
  EXPECT_EQ(syn.prmState[0], 0);
  EXPECT_EQ(syn.nFree, 1);
  EXPECT_EQ(syn.dev[2], -0.25);
  EXPECT_EQ(syn.term.cur[1], 0.125);
  EXPECT_EQ(syn.term.tol[0], 1e-3);
  EXPECT_EQ(syn.term.status, FIT_STALLED);
  EXPECT_EQ(syn.term.maxIter, 7);
  // The synopsis has no jacobian and no steps: it serves for reading results, not for continuing
  // the fit.
  EXPECT_EQ(syn.jac, nullptr);
  EXPECT_EQ(syn.prmStep, nullptr);
  ASSERT_NE(syn.weight, nullptr);
  EXPECT_NE(syn.weight, fit.weight);
  EXPECT_EQ(syn.weight[2], 3.0);
  fitFree(&fit);  // leaves the caller's weights alone
  EXPECT_EQ(w[2], 3.0);
  // A synopsis owns its copy of the weights, unlike a fit, and has its own release function; it
  // remains to be freed after the fit is gone.
  fitSynopsisFree(&syn);
}

TEST(Fit, CallbackCodesPassThrough) {
  fitStru fit;
  // The callbacks touch neither dev nor jac; only their return codes matter, and both must reach
  // the caller unchanged.
  fitInitialize(1, 1, 5, 1e-6, [](fitStru*) { return -7; }, [](fitStru*) { return 42; }, &fit);
  EXPECT_EQ(fitEvaluate(&fit), -7);
  EXPECT_EQ(fitJacobean(&fit), 42);
  fitFree(&fit);
}

}  // namespace
