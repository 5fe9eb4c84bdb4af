// JpegDec_DecodeFrame against libturbojpeg on 704 x 576 pictures (4:2:0 and 4:2:2) into BGR
// bottom-up (format 7) and planar YUV (format 1), one thread. The ratio counter is our time over
// libturbojpeg's (accurate DCT, fast upsampling) for the same picture and layout.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <time.h>

#include <chrono>
#include <functional>
#include <map>

#include "../tests/jpeg_material.h"
#include "vorn_testing/temp_dir.h"

namespace {

constexpr uint32_t kWidth = 704, kHeight = 576;

const jpegtest::Bytes& picture(const std::string& pixelFormat) {
  static std::map<std::string, jpegtest::Bytes> cache;
  auto it = cache.find(pixelFormat);
  if (it != cache.end()) return it->second;
  static vorn::testing::TempDir dir(false);
  const std::string ppm = jpegtest::writePpm(dir.path().string(), "bench", kWidth, kHeight, 7);
  return cache[pixelFormat] = jpegtest::ffmpegJpeg(dir.path().string(), ppm, pixelFormat, 4, pixelFormat);
}

// Thread CPU seconds per run (other load on the machine does not count).
double secondsOf(const std::function<void()>& f, int runs) {
  auto now = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
  };
  const double t0 = now();
  for (int i = 0; i < runs; ++i) f();
  return (now() - t0) / runs;
}

void decode(benchmark::State& state, const std::string& pixelFormat, uint32_t format) {
  const jpegtest::Bytes& jpeg = picture(pixelFormat);
  if (jpeg.empty()) {
    state.SkipWithError(jpegtest::missingTool("ffmpeg").c_str());
    return;
  }
  std::vector<uint8_t> out(size_t{kWidth} * kHeight * 3), u(kWidth * kHeight / 4), v(kWidth * kHeight / 4);
  jpegtest::Decoder dec(kWidth, kHeight, format);
  dec.output(out.data(), u.data(), v.data());
  tjhandle tj = tjInitDecompress();
  const bool planar = format == VIDEO_PIXEL_YUV420;
  std::vector<uint8_t> tjOut(size_t{kWidth} * kHeight * 3);
  auto ours = [&] { benchmark::DoNotOptimize(dec.decode(jpeg)); };
  auto theirs = [&] {
    if (planar) {
      unsigned char* planes[3] = {tjOut.data(), tjOut.data() + kWidth * kHeight, tjOut.data() + kWidth * kHeight * 2};
      tjDecompressToYUVPlanes(tj, jpeg.data(), jpeg.size(), planes, kWidth, nullptr, kHeight, TJFLAG_ACCURATEDCT);
    } else {
      tjDecompress2(tj, jpeg.data(), jpeg.size(), tjOut.data(), kWidth, 0, kHeight, TJPF_BGR,
                    TJFLAG_ACCURATEDCT | TJFLAG_FASTUPSAMPLE | TJFLAG_BOTTOMUP);
    }
  };
  for (auto _ : state) ours();
  const double tOurs = secondsOf(ours, 20), tTheirs = secondsOf(theirs, 20);
  state.counters["ratio_vs_libjpeg_turbo"] = tOurs / tTheirs;
  state.counters["libjpeg_turbo_ms"] = tTheirs * 1e3;
  tjDestroy(tj);
}

BENCHMARK_CAPTURE(decode, yuv420_to_bgr_up, std::string("yuvj420p"), uint32_t{VIDEO_PIXEL_BGR24_UP})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, yuv422_to_bgr_up, std::string("yuvj422p"), uint32_t{VIDEO_PIXEL_BGR24_UP})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, yuv420_to_planar, std::string("yuvj420p"), uint32_t{VIDEO_PIXEL_YUV420})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, yuv422_to_planar, std::string("yuvj422p"), uint32_t{VIDEO_PIXEL_YUV420})->Unit(benchmark::kMillisecond);

}  // namespace
