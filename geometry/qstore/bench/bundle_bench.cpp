// Cost of bundle_Obs, which grows with both stations and points: the whole adjustment from
// the observation groups in the database to the stations' transforms, at two job sizes.
#include <benchmark/benchmark.h>

#include <memory>

#include "../tests/bundle_scene.h"
#include "vorn_testing/temp_dir.h"

namespace {

// A database holding one synthetic job of the given size.
struct Database {
  vorn::testing::TempDir dir{false};
  std::unique_ptr<bundle_scene::Job> job = std::make_unique<bundle_scene::Job>();
  bool ok = false;
  Database(uint32_t stations, uint32_t points) {
    const std::string path = dir.file("bundle.db");
    if (dBaseOpen(1, path.c_str(), "bundle.idx", "b") != 0) return;
    ok = job->make(bundle_scene::make(stations, points, 7)) == 0;
  }
  ~Database() {
    job.reset();  // the entities go before the close clears the stores
    dBaseClose();
  }
};

void BM_BundleObs(benchmark::State& state) {
  const auto stations = static_cast<uint32_t>(state.range(0));
  const auto points = static_cast<uint32_t>(state.range(1));
  Database db(stations, points);
  if (!db.ok) {
    state.SkipWithError("the job could not be stored");
    return;
  }
  for (auto _ : state) {
    int rc = bundle_Obs(points, db.job->points.data(), stations, db.job->stations.data());
    benchmark::DoNotOptimize(rc);
    if (rc != 0) {
      state.SkipWithError("bundle_Obs failed");
      break;
    }
  }
  state.counters["parameters"] = 6.0 * stations + 3.0 * points;
  state.counters["deviations"] = 3.0 * stations * points;
}
BENCHMARK(BM_BundleObs)->Args({3, 12})->Args({5, 40})->Unit(benchmark::kMillisecond);

}  // namespace
