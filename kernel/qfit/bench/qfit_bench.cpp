// Speed of the rank-revealing least-squares solve and of one complete nonlinear fit.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "Qfit32.h"

namespace {

void BM_SolveSystemLSD(benchmark::State& state) {
  const unsigned m = static_cast<unsigned>(state.range(0));
  const unsigned n = static_cast<unsigned>(state.range(1));
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  // b0 has max(m, n) entries because the solver returns x in the same array.
  std::vector<double> a0(static_cast<std::size_t>(m) * n), b0(std::max(m, n));
  for (auto& v : a0) v = u(rng);
  for (unsigned i = 0; i < m; ++i) b0[i] = u(rng);
  std::vector<double> a, b, r(m);
  std::vector<int> pivot(n);
  for (auto _ : state) {
    // The solver destroys both inputs, so each pass restores them, and the copying is part of the
    // measured time.
    a = a0;
    b = b0;
    benchmark::DoNotOptimize(solveSystemLSD(m, n, a.data(), b.data(), r.data(), pivot.data()));
  }
}
BENCHMARK(BM_SolveSystemLSD)->Args({50, 3})->Args({200, 20})->Args({600, 67});

// y = a exp(b t) + c on 50 samples.
struct Samples {
  std::vector<double> t, y;
};

int evalExp(fitStru* fit) {
  Samples* s = nullptr;
  // Rewinds the argument list so that each evaluation reads the same pointer again.
  argListReset(&fit->args);
  argListRead(&fit->args, sizeof s, &s);
  for (int j = 0; j < fit->nDev; ++j)
    fit->dev[j] = fit->prm[0] * std::exp(fit->prm[1] * s->t[j]) + fit->prm[2] - s->y[j];
  return 0;
}

// Times a whole fit, from set-up to release, on noise-free samples of a = 2, b = -1.3, c = 0.5.
void BM_ExponentialFit(benchmark::State& state) {
  Samples s;
  for (int j = 0; j < 50; ++j) {
    const double t = j * 0.05;
    s.t.push_back(t);
    s.y.push_back(2.0 * std::exp(-1.3 * t) + 0.5);
  }
  for (auto _ : state) {
    fitStru fit;
    // The 50 deviations must match the number of samples, since evalExp indexes them by nDev. The
    // null jacobian selects numerical derivatives, which use the steps set below.
    fitInitialize(3, 50, 20, 1e-12, evalExp, nullptr, &fit);
    for (int i = 0; i < 3; ++i) fit.prmStep[i] = 1e-7;
    fit.prm[0] = 1.0;
    fit.prm[1] = -1.0;
    fit.prm[2] = 0.0;
    Samples* ps = &s;
    argListPushPtr(&fit.args, sizeof ps, &ps);
    // The first termination check needs deviations, so they are computed once before the loop.
    fitEvaluate(&fit);
    while (fitTerminate(&fit) == 0) {
      fitJacobean(&fit);
      fitUpdatePrm(&fit);
      fitEvaluate(&fit);
    }
    benchmark::DoNotOptimize(fit.prm[1]);
    fitFree(&fit);
  }
}
BENCHMARK(BM_ExponentialFit);

}  // namespace
