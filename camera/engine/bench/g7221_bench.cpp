// G7221Dec_DecodeFrame on 10 s of writer-made frames at 32000 and 24000 bit/s, one thread,
// beside libavcodec's siren decoder on the same frames (the ffmpeg program: its decode time is
// the child's CPU time over many loops of the file less that of a run over the file once).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <map>
#include <random>

#include "../tests/g7221_frame_writer.h"
#include "../tests/g7221_siren.h"

namespace {

constexpr int kFrames = 500;  // 10 s
constexpr int kLoops = 40;

const std::vector<g7221test::Bytes>& frames(int bits) {
  static std::map<int, std::vector<g7221test::Bytes>> cache;
  auto& f = cache[bits];
  if (f.empty()) {
    std::mt19937 rng{uint32_t(bits)};
    while (f.size() < size_t(kFrames)) f.push_back(g7221test::writeFrame(rng, bits, f.size() % 5 == 0).bytes);
  }
  return f;
}

double childCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + 1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// Seconds of ffmpeg CPU time per 10 s of frames, startup excluded; 0 when ffmpeg cannot run.
double sirenSecondsPerRun(int bits) {
  static std::map<int, double> cache;
  if (cache.count(bits)) return cache[bits];
  const std::string dir = g7221test::tempDir();
  const std::string in = dir + "/in.mkv";
  jpegtest::writeFile(in, g7221test::mkvOf(frames(bits)));
  auto timed = [&](int loops) {
    const double before = childCpuSeconds();
    const int rc = jpegtest::run({"ffmpeg", "-v", "quiet", "-nostdin", "-stream_loop", std::to_string(loops), "-c:a",
                                  "siren", "-i", in, "-f", "null", "-"});
    return rc < 0 ? -1.0 : childCpuSeconds() - before;
  };
  const double once = timed(0), many = timed(kLoops);
  std::filesystem::remove_all(dir);
  return cache[bits] = (once < 0 || many < 0) ? 0.0 : (many - once) / kLoops;
}

void BM_G7221Decode(benchmark::State& state) {
  const int rate = int(state.range(0));
  const int bits = rate / 50;
  std::vector<g7221test::Bytes> camera;
  for (const auto& f : frames(bits)) camera.push_back(g7221test::swapPairs(f));
  G7221DecDesc d{};
  d.version = 3;
  d.bitRate = uint32_t(rate);
  G7221Dec* dec = nullptr;
  if (G7221Dec_Open(&dec, &d) != 0) {
    state.SkipWithError("open failed");
    return;
  }
  alignas(8) static int16_t out[320];
  for (auto _ : state) {
    for (const auto& f : camera) {
      G7221DecInput in{3, G7221_SET_DATA | G7221_SET_OUTPUT, f.data(), uint32_t(f.size()), out, 0, 0};
      G7221Dec_SetInput(dec, &in);
      benchmark::DoNotOptimize(G7221Dec_DecodeFrame(dec, nullptr));
    }
    benchmark::ClobberMemory();
  }
  G7221Dec_Close(&dec);
  const double siren = sirenSecondsPerRun(bits);
  state.counters["siren_s_per_10s"] = siren;
  state.counters["frames"] = benchmark::Counter(double(kFrames), benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel(siren > 0 ? "ratio = real_time / siren_s_per_10s" : "ffmpeg not found");
}
BENCHMARK(BM_G7221Decode)->Arg(32000)->Arg(24000)->Unit(benchmark::kMillisecond);

}  // namespace
