// Mpeg4Dec_DecodeFrame (planar output, deblocking off) on a 704 x 576 four-vector MPEG-4 stream and
// a CIF short-header stream, beside libavcodec's mpeg4 and h263 decoders on one thread. Each
// iteration decodes the whole stream (24 pictures, GOPs of 12); the ratio counter is our time over
// libavcodec's.
#include <benchmark/benchmark.h>

#include <time.h>

#include <functional>

#include "../tests/mpeg4_material.h"
#include "vorn_testing/temp_dir.h"

namespace {

using namespace mp4test;

// The ffmpeg-made input, cached once per codec, goes through both decoders in turn: the benchmark
// loop times ours, then libavcodec decodes the same chunks for comparison. Both sides are timed
// with the same per-thread CPU clock.
struct Stream {
  std::vector<Bytes> chunks;
  AVCodecID codec;
};

// Google Benchmark may call a benchmark function several times while it settles the iteration
// count, so the chunks are kept in statics and a filled slot returns at once. An empty slot is
// built again on the next call.
const Stream& stream(bool shortHeader) {
  static Stream s[2];
  Stream& x = s[shortHeader ? 1 : 0];
  if (!x.chunks.empty()) return x;
  static vorn::testing::TempDir dir(false);
  if (shortHeader) {
    x.chunks = splitH263(
        ffmpegStream(dir.path().string(), "b.h263", "352x288", 24, {"-c:v", "h263", "-g", "12", "-q:v", "4"}, "h263"));
    x.codec = AV_CODEC_ID_H263;
  } else {
    x.chunks = splitM4v(ffmpegStream(dir.path().string(), "b.m4v", "704x576", 24,
                                     {"-c:v", "mpeg4", "-bf", "0", "-g", "12", "-q:v", "4", "-flags", "+mv4"}, "m4v"));
    x.codec = AV_CODEC_ID_MPEG4;
  }
  return x;
}

// CPU time of the calling thread only: time spent waiting, or work done on other threads, is not
// counted.
double threadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// libavcodec's time for the whole stream (one thread, frames received).
double libavcodecSeconds(const Stream& s, int runs) {
  const AVCodec* codec = avcodec_find_decoder(s.codec);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  double total = 0;
  for (int r = 0; r < runs; ++r) {
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    // Keeps the decoding on the calling thread, the only one threadSeconds measures.
    ctx->thread_count = 1;
    avcodec_open2(ctx, codec, nullptr);
    const double t0 = threadSeconds();
    for (const Bytes& c : s.chunks) {
      av_new_packet(pkt, static_cast<int>(c.size()));
      std::memcpy(pkt->data, c.data(), c.size());
      avcodec_send_packet(ctx, pkt);
      av_packet_unref(pkt);
      while (avcodec_receive_frame(ctx, frame) == 0) {
      }
    }
    // A null packet starts draining, so pictures still held back are received within the timed
    // span. A drained context takes no more packets, hence a new one per run.
    avcodec_send_packet(ctx, nullptr);
    while (avcodec_receive_frame(ctx, frame) == 0) {
    }
    total += threadSeconds() - t0;
    avcodec_free_context(&ctx);
  }
  av_frame_free(&frame);
  av_packet_free(&pkt);
  return total / runs;
}

void decode(benchmark::State& state, bool shortHeader) {
  const Stream& s = stream(shortHeader);
  // The counters below divide by 24, so the chunk count must match.
  if (s.chunks.size() != 24) {
    state.SkipWithError("ffmpeg could not make the stream");
    return;
  }
  Decoder dec(704, 576);
  double ours = 0;
  int runs = 0;
  for (auto _ : state) {
    const double t0 = threadSeconds();
    for (const Bytes& c : s.chunks) {
      if (dec.decode(c) != 0) state.SkipWithError("decode failed");
    }
    ours += threadSeconds() - t0;
    ++runs;
  }
  const double theirs = libavcodecSeconds(s, 5);
  // For example, 0.48 s over 10 runs is 0.048 s a stream, or 2 ms a picture.
  state.counters["ms_per_picture"] = ours / runs / 24 * 1e3;
  state.counters["libavcodec_ms_per_picture"] = theirs / 24 * 1e3;
  // Below 1 means our decoder used less CPU time.
  state.counters["ratio_vs_libavcodec"] = ours / runs / theirs;
}

}  // namespace

BENCHMARK_CAPTURE(decode, mpeg4_704x576_mv4, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, h263_cif_short_header, true)->Unit(benchmark::kMillisecond);
