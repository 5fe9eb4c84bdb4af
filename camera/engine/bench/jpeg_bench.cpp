// JpegDec_DecodeFrame against libturbojpeg on 704 x 576 pictures (4:2:0 and 4:2:2) into BGR
// bottom-up (format 7) and planar YUV (format 1), one thread. The ratio counter is our time over
// libturbojpeg's (accurate DCT, fast upsampling) for the same picture and layout.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>

#include "../tests/jpeg_material.h"
#include "vorn_testing/temp_dir.h"

namespace {

constexpr uint32_t kWidth = 704, kHeight = 576;

// Makes each pixel format's picture once. The returned reference stays valid as the cache grows,
// since std::map does not move its elements. An empty result is cached too, so after a failure the
// later callers get it without another attempt.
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
  // The mean over the runs, with the clock read only at both ends so that its cost is spread over
  // them.
  return (now() - t0) / runs;
}

void decode(benchmark::State& state, const std::string& pixelFormat, uint32_t format) {
  const jpegtest::Bytes& jpeg = picture(pixelFormat);
  if (jpeg.empty()) {
    state.SkipWithError(jpegtest::missingTool("ffmpeg").c_str());
    return;
  }
  // Three bytes a pixel is what BGR needs, 704 * 576 * 3 = 1216512, and it leaves ample room for
  // the Y plane alone. U and V take a quarter of the pixels each, 101376 bytes.
  std::vector<uint8_t> out(size_t{kWidth} * kHeight * 3), u(kWidth * kHeight / 4), v(kWidth * kHeight / 4);
  jpegtest::Decoder dec(kWidth, kHeight, format);
  dec.output(out.data(), u.data(), v.data());
  tjhandle tj = tjInitDecompress();
  const bool planar = format == VIDEO_PIXEL_YUV420;
  std::vector<uint8_t> tjOut(size_t{kWidth} * kHeight * 3);
  auto ours = [&] { benchmark::DoNotOptimize(dec.decode(jpeg)); };
  auto theirs = [&] {
    if (planar) {
      // The planes start a full picture size apart, at 0, 405504 and 811008. That leaves room for
      // either subsampling: a 4:2:2 chroma plane is 352 x 576 = 202752 bytes, a 4:2:0 one half of
      // that. The null strides mean tightly packed rows.
      unsigned char* planes[3] = {tjOut.data(), tjOut.data() + kWidth * kHeight, tjOut.data() + kWidth * kHeight * 2};
      tjDecompressToYUVPlanes(tj, jpeg.data(), jpeg.size(), planes, kWidth, nullptr, kHeight, TJFLAG_ACCURATEDCT);
    } else {
      // Pitch 0 stands for packed rows of width * 3 bytes, and the bottom-up flag gives the row
      // order of our format 7.
      tjDecompress2(tj, jpeg.data(), jpeg.size(), tjOut.data(), kWidth, 0, kHeight, TJPF_BGR,
                    TJFLAG_ACCURATEDCT | TJFLAG_FASTUPSAMPLE | TJFLAG_BOTTOMUP);
    }
  };
  for (auto _ : state) ours();
  // Measured apart from the benchmark's own loop, 20 runs each, so the ratio does not depend on
  // how many iterations the library chose. Below 1 means ours took less time.
  const double tOurs = secondsOf(ours, 20), tTheirs = secondsOf(theirs, 20);
  state.counters["ratio_vs_libjpeg_turbo"] = tOurs / tTheirs;
  state.counters["libjpeg_turbo_ms"] = tTheirs * 1e3;
  tjDestroy(tj);
}

// Sparse pictures (about 1 bit a pixel, 4:2:0) at 640 x 480 and 1920 x 1080: medians of
// interleaved rounds of ours and libturbojpeg's on the same data.
const jpegtest::Bytes& sparsePicture(uint32_t w, uint32_t h) {
  static std::map<uint64_t, jpegtest::Bytes> cache;
  // Width in the upper 32 bits and height in the lower, so no two sizes share a key. The widening
  // has to come before the shift, as a 32-bit value cannot be shifted by 32.
  const uint64_t key = uint64_t{w} << 32 | h;
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  static vorn::testing::TempDir dir(false);
  const std::string ppm = jpegtest::writePpm(dir.path().string(), "sparse", w, h, 7);
  return cache[key] = jpegtest::ffmpegJpeg(dir.path().string(), ppm, "yuvj420p", 15, "sparse");
}

// Same set-up as decode(), but with the size as a parameter and the median of many short rounds in
// place of one long measurement.
void sparse(benchmark::State& state, uint32_t w, uint32_t h, uint32_t format) {
  const jpegtest::Bytes& jpeg = sparsePicture(w, h);
  if (jpeg.empty()) {
    state.SkipWithError(jpegtest::missingTool("ffmpeg").c_str());
    return;
  }
  std::vector<uint8_t> out(size_t{w} * h * 3), u(w * h / 4), v(w * h / 4);
  jpegtest::Decoder dec(w, h, format);
  dec.output(out.data(), u.data(), v.data());
  tjhandle tj = tjInitDecompress();
  const bool planar = format == VIDEO_PIXEL_YUV420;
  std::vector<uint8_t> tjOut(size_t{w} * h * 3);
  auto ours = [&] { benchmark::DoNotOptimize(dec.decode(jpeg)); };
  auto theirs = [&] {
    if (planar) {
      unsigned char* planes[3] = {tjOut.data(), tjOut.data() + w * h, tjOut.data() + w * h * 2};
      tjDecompressToYUVPlanes(tj, jpeg.data(), jpeg.size(), planes, int(w), nullptr, int(h), TJFLAG_ACCURATEDCT);
    } else {
      tjDecompress2(tj, jpeg.data(), jpeg.size(), tjOut.data(), int(w), 0, int(h), TJPF_BGR,
                    TJFLAG_ACCURATEDCT | TJFLAG_FASTUPSAMPLE | TJFLAG_BOTTOMUP);
    }
  };
  for (auto _ : state) ours();
  // Fewer runs for large pictures keep the rounds short: 1920 x 1080 = 2073600 pixels gets 3, 640
  // x 480 = 307200 gets 10.
  const int runs = w * h > 1000000 ? 3 : 10;
  std::vector<double> ratios, theirsMs;
  for (int round = 0; round < 15; ++round) {
    // Separate declarators are evaluated in order, so ours is timed before theirs in each round.
    const double a = secondsOf(ours, runs), b = secondsOf(theirs, runs);
    ratios.push_back(a / b);
    theirsMs.push_back(b * 1e3);
  }
  std::sort(ratios.begin(), ratios.end());
  std::sort(theirsMs.begin(), theirsMs.end());
  // The middle of 15 sorted values, index 7. The two lists are sorted separately, so the ratio and
  // the milliseconds may come from different rounds.
  state.counters["ratio_vs_libjpeg_turbo"] = ratios[ratios.size() / 2];
  state.counters["libjpeg_turbo_ms"] = theirsMs[theirsMs.size() / 2];
  // Compressed size over pixel count: 38400 bytes at 640 x 480 would give 8 * 38400 / 307200 = 1.
  state.counters["bits_per_pixel"] = 8.0 * double(jpeg.size()) / (double(w) * h);
  tjDestroy(tj);
}

// The second argument becomes part of the benchmark's name, as in sparse/vga_to_planar; the rest
// are passed on after the state.
BENCHMARK_CAPTURE(sparse, vga_to_planar, 640u, 480u, uint32_t{VIDEO_PIXEL_YUV420})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(sparse, vga_to_bgr_up, 640u, 480u, uint32_t{VIDEO_PIXEL_BGR24_UP})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(sparse, hd_to_planar, 1920u, 1080u, uint32_t{VIDEO_PIXEL_YUV420})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(sparse, hd_to_bgr_up, 1920u, 1080u, uint32_t{VIDEO_PIXEL_BGR24_UP})->Unit(benchmark::kMillisecond);

// The string serves as both the cache key and the format asked of ffmpeg, so the two benchmarks
// with the same string decode the same JPEG.
BENCHMARK_CAPTURE(decode, yuv420_to_bgr_up, std::string("yuvj420p"), uint32_t{VIDEO_PIXEL_BGR24_UP})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, yuv422_to_bgr_up, std::string("yuvj422p"), uint32_t{VIDEO_PIXEL_BGR24_UP})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, yuv420_to_planar, std::string("yuvj420p"), uint32_t{VIDEO_PIXEL_YUV420})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, yuv422_to_planar, std::string("yuvj422p"), uint32_t{VIDEO_PIXEL_YUV420})->Unit(benchmark::kMillisecond);

}  // namespace
