// G729Dec_DecodeFrame (post-filter on) on 10 s of speech with pauses (espeak-ng and sox, encoded by
// bcg729 with VAD: speech, SID and untransmitted frames), one thread, beside bcg729's decoder on
// the same frames; G729Enc_EncodeFrame (DTX off and on) on the same speech beside bcg729's encoder
// (VAD off and on).
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "../tests/g729_material.h"
#include "vorn/engine/g729.h"

namespace {

// The same speech in three forms: samples for the encoders, encoded frames for bcg729's decoder,
// and fixed 16-byte slots for ours.
struct Material {
  g729test::Pcm pcm;
  g729test::Frames frames;
  std::vector<g729test::Bytes> slots;
};

const Material& material() {
  // Built on the first call and then shared by the benchmarks, which fetch it ahead of their timed
  // loops so that synthesis and encoding are not measured.
  static Material m = [] {
    Material r;
    const std::string dir = g729test::tempDir();
    while (r.pcm.size() < 80000) {
      const g729test::Pcm part = g729test::speech(dir, 4);
      // An empty part ends the loop, which would otherwise never reach 80000 samples.
      if (part.empty()) break;
      r.pcm.insert(r.pcm.end(), part.begin(), part.end());
    }
    std::filesystem::remove_all(dir);
    // Whole parts overshoot the target, so the tail is cut: 80000 samples are 1000 frames of 80,
    // or 10 s at 8 kHz.
    r.pcm.resize(80000);
    r.frames = g729test::bcgEncode(r.pcm, true);
    for (const auto& f : r.frames) {
      g729test::Bytes s(16, 0);
      // Byte 0 tells the decoder the kind of frame: 1 for 10 bytes of speech, 2 for a 2-byte SID,
      // 0 for an untransmitted one. The payload follows from byte 1, so a speech frame fills 11 of
      // the 16 bytes and the rest stay zero.
      s[0] = f.size() == 10 ? 1 : f.size() == 2 ? 2 : 0;
      std::memcpy(s.data() + 1, f.data(), f.size());
      r.slots.push_back(s);
    }
    return r;
  }();
  return m;
}

void BM_G729Decoder(benchmark::State& state) {
  const Material& m = material();
  if (m.slots.empty()) return state.SkipWithError("espeak-ng or sox missing");
  G729Dec* dec = nullptr;
  G729DecDesc d{};
  d.version = kG729DecVersion;
  d.postFilter = 1;
  G729Dec_Open(&dec, &d);
  alignas(8) int16_t out[80];
  // The output is set once, ahead of the loop, so every frame overwrites the same 80 samples.
  G729DecOutput o{kG729DecVersion, 0, out, 1};
  G729Dec_SetOutput(dec, &o);
  for (auto _ : state) {
    for (const auto& s : m.slots) {
      G729Dec_SetInput(dec, s.data(), uint32_t(s.size()));
      uint32_t used = 0;
      G729Dec_DecodeFrame(dec, &used);
      benchmark::DoNotOptimize(out[0]);
    }
  }
  G729Dec_Close(&dec);
  state.counters["frames"] = double(m.slots.size());
}
BENCHMARK(BM_G729Decoder)->Unit(benchmark::kMillisecond);

void BM_Bcg729Decoder(benchmark::State& state) {
  const Material& m = material();
  if (m.frames.empty()) return state.SkipWithError("espeak-ng or sox missing");
  for (auto _ : state) {
    // A fresh decoder for each pass, so its construction is part of the measured time.
    g729test::BcgDecoder dec;
    for (const auto& f : m.frames) benchmark::DoNotOptimize(dec.frame(f, false));
  }
}
BENCHMARK(BM_Bcg729Decoder)->Unit(benchmark::kMillisecond);

// Our encoder with DTX off / on beside bcg729's with VAD off / on: medians of interleaved rounds
// of thread CPU time on the same 10 s of speech; the ratio counter is ours over bcg729's.
double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Encodes the whole speech with an encoder opened and closed inside the call, so each run starts
// from the same state and its time includes the set-up.
void encodeOurs(const g729test::Pcm& pcm, bool dtx) {
  G729Encoder* enc = nullptr;
  G729EncDesc d{};
  d.version = kG729EncVersion;
  d.flags = G729_ENC_DTX;
  d.dtx = dtx ? 1 : 0;
  G729Enc_Open(&enc, &d);
  uint8_t out[16];
  // Steps by whole frames of 80 samples; a shorter remainder would be left out.
  for (size_t i = 0; i + 80 <= pcm.size(); i += 80) {
    G729EncInput in{kG729EncVersion, G729_ENC_INPUT_PCM, &pcm[i], 0};
    G729Enc_SetInput(enc, &in);
    G729Enc_SetOutput(enc, out, sizeof(out));
    G729Enc_EncodeFrame(enc, nullptr);
    benchmark::DoNotOptimize(out[0]);
  }
  G729Enc_Close(&enc);
}

void BM_G729Encoder(benchmark::State& state) {
  const Material& m = material();
  if (m.pcm.empty()) return state.SkipWithError("espeak-ng or sox missing");
  const bool dtx = state.range(0) != 0;
  for (auto _ : state) encodeOurs(m.pcm, dtx);
  std::vector<double> ratios;
  // These rounds run after the timed loop and feed only the counter. Running both encoders back to
  // back in each round lets a slow spell of the machine touch both sides of a ratio.
  for (int round = 0; round < 7; ++round) {
    const double t0 = cpuSeconds();
    encodeOurs(m.pcm, dtx);
    const double t1 = cpuSeconds();
    benchmark::DoNotOptimize(g729test::bcgEncode(m.pcm, dtx));
    ratios.push_back((t1 - t0) / (cpuSeconds() - t1));
  }
  std::sort(ratios.begin(), ratios.end());
  // With seven sorted ratios this is index 3, the median, so a single disturbed round cannot shift
  // it far.
  state.counters["ratio_vs_bcg729"] = ratios[ratios.size() / 2];
  state.SetLabel(dtx ? "DTX on, bcg729 VAD on" : "DTX off, bcg729 VAD off");
}
BENCHMARK(BM_G729Encoder)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Bcg729EncoderVad(benchmark::State& state) {
  const Material& m = material();
  if (m.pcm.empty()) return state.SkipWithError("espeak-ng or sox missing");
  for (auto _ : state) benchmark::DoNotOptimize(g729test::bcgEncode(m.pcm, true));
}
BENCHMARK(BM_Bcg729EncoderVad)->Unit(benchmark::kMillisecond);

void BM_G729EncoderDtx(benchmark::State& state) {
  const Material& m = material();
  if (m.pcm.empty()) return state.SkipWithError("espeak-ng or sox missing");
  for (auto _ : state) encodeOurs(m.pcm, true);
}
BENCHMARK(BM_G729EncoderDtx)->Unit(benchmark::kMillisecond);

}  // namespace
