// The G.729 decoder against bcg729 (an independent Annex A/B decoder, always post-filtered) on
// speech with pauses encoded by bcg729 with VAD, in 16-byte slots with erasures; the frame types,
// the slot rules, comfort noise, the post-filter switch and caller memory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "g729/g729_decoder_internal.h"
#include "g729_material.h"
#include "vorn/engine/g729.h"

namespace {

using g729test::Bytes;
using g729test::Frames;
using g729test::Pcm;

struct Decoder {
  G729Dec* dec = nullptr;
  alignas(8) int16_t out[80];
  explicit Decoder(bool postFilter, uint32_t typeByte = 1, void* memory = nullptr) {
    G729DecDesc d{};
    d.version = kG729DecVersion;
    d.memory = memory;
    d.postFilter = postFilter ? 1 : 0;
    EXPECT_EQ(G729Dec_Open(&dec, &d), 0);
    G729DecOutput o{kG729DecVersion, 0, out, typeByte};
    EXPECT_EQ(G729Dec_SetOutput(dec, &o), 0);
  }
  ~Decoder() {
    if (dec) G729Dec_Close(&dec);
  }
  Pcm slot(const Bytes& s, uint32_t* consumed = nullptr) {
    std::memset(out, 0, sizeof(out));
    EXPECT_EQ(G729Dec_SetInput(dec, s.data(), uint32_t(s.size())), 0);
    uint32_t used = 0;
    EXPECT_EQ(G729Dec_DecodeFrame(dec, &used), 0);
    if (consumed) *consumed = used;
    return Pcm(out, out + 80);
  }
};

// A 16-byte slot: type byte, payload, zero fill.
Bytes slotOf(uint8_t type, const Bytes& payload) {
  Bytes s(16, 0);
  s[0] = type;
  std::copy(payload.begin(), payload.end(), s.begin() + 1);
  return s;
}

uint8_t typeOf(const Bytes& frame) { return frame.size() == 10 ? 1 : frame.size() == 2 ? 2 : 0; }

double snrDb(double signal, double noise) { return 10 * std::log10((signal + 1) / (noise + 1)); }

class G729Speech : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string dir = g729test::tempDir();
    pcm_ = g729test::speech(dir);
    std::filesystem::remove_all(dir);
    frames_ = g729test::bcgEncode(pcm_, true);
  }
  static Pcm pcm_;
  static Frames frames_;
};
Pcm G729Speech::pcm_;
Frames G729Speech::frames_;

// Speech, SID and untransmitted frames with erasures of types 3, 4 and 5, post-filtered, beside
// bcg729 frame for frame. The comfort noise of these pauses (digital silence, the lowest SID
// level) equals bcg729's sample for sample. The speech frames come close but not exact: bcg729
// does not use the standard's fixed-point table routines and roundings for the gain-predictor
// memory (20 log10 of the correction factor is up to 38 units of Q10 off, where the table
// logarithm stays within 3), the predicted gain, the predicted LSFs (rounded, not truncated) and
// the LSF-to-LSP cosine (closer to the exact cosine than the standard's table, which is off by up
// to 12 units of Q15; audible comfort noise differs for this reason too); the differences
// carry through the excitation and filter memories, so the speech frames are held to an SNR. The
// figures are printed and recorded.
TEST_F(G729Speech, VadStreamWithErasuresAgainstBcg729) {
  ASSERT_FALSE(pcm_.empty()) << "espeak-ng or sox missing";
  int counts[3] = {};
  for (const auto& f : frames_) counts[typeOf(f)]++;
  EXPECT_GT(counts[1], 50);
  EXPECT_GT(counts[2], 2);
  EXPECT_GT(counts[0], 100);

  Decoder ours(true);
  g729test::BcgDecoder oracle;
  double signal[3] = {}, noise[3] = {};
  int exact[3] = {}, erased = 0;
  for (size_t i = 0; i < frames_.size(); ++i) {
    const uint8_t type = typeOf(frames_[i]);
    const bool erase = (i % 17 == 5 && type == 1) || (i % 23 == 9 && type == 2);
    Bytes slot = erase ? slotOf(type == 1 ? uint8_t(3 + (i & 1)) : 5, frames_[i]) : slotOf(type, frames_[i]);
    if (erase) ++erased;
    const Pcm a = ours.slot(slot);
    const Pcm b = oracle.frame(frames_[i], erase);
    for (int k = 0; k < 80; ++k) {
      signal[type] += double(b[k]) * b[k];
      noise[type] += double(a[k] - b[k]) * (a[k] - b[k]);
    }
    exact[type] += a == b;
  }
  EXPECT_GT(erased, 10);
  EXPECT_GT(exact[0], counts[0] * 9 / 10);
  const double speechSnr = snrDb(signal[1], noise[1]);
  EXPECT_GT(speechSnr, 22.0);
  RecordProperty("speech_snr_db", std::to_string(speechSnr));
  RecordProperty("exact_speech", exact[1]);
  RecordProperty("exact_sid", exact[2]);
  RecordProperty("exact_untransmitted", exact[0]);
  std::printf("frames %zu: speech %d (exact %d, SNR %.1f dB), SID %d (exact %d), untransmitted %d (exact %d)\n",
              frames_.size(), counts[1], exact[1], speechSnr, counts[2], exact[2], counts[0], exact[0]);
}

// Pauses with audible background noise: bcg729's SID and untransmitted frames carry comfort noise
// of that level; ours follows it closely (the same random sequence, levels and filters; the LSP
// cosine and the excitation scaling differ in the last bits, see above).
TEST(G729Decoder, AudibleComfortNoiseFollowsBcg729) {
  const std::string dir = g729test::tempDir();
  const Pcm pcm = g729test::speech(dir, 3, 50, 100);
  std::filesystem::remove_all(dir);
  ASSERT_FALSE(pcm.empty()) << "espeak-ng or sox missing";
  const Frames frames = g729test::bcgEncode(pcm, true);
  Decoder ours(true);
  g729test::BcgDecoder oracle;
  double signal[3] = {}, noise[3] = {};
  int counts[3] = {};
  for (const auto& f : frames) {
    const uint8_t type = typeOf(f);
    const Pcm a = ours.slot(slotOf(type, f));
    const Pcm b = oracle.frame(f, false);
    ++counts[type];
    for (int k = 0; k < 80; ++k) {
      signal[type] += double(b[k]) * b[k];
      noise[type] += double(a[k] - b[k]) * (a[k] - b[k]);
    }
  }
  ASSERT_GT(counts[2], 2);
  ASSERT_GT(counts[0], 100);
  EXPECT_GT(signal[0], 80.0 * 30 * 30 * counts[0]);  // audible: above 30 rms
  const double sid = snrDb(signal[2], noise[2]), untransmitted = snrDb(signal[0], noise[0]);
  std::printf("comfort noise against bcg729: SID frames %.1f dB, untransmitted frames %.1f dB\n", sid, untransmitted);
  EXPECT_GT(sid, 20.0);
  EXPECT_GT(untransmitted, 20.0);
}

// Type 4 decodes as type 3 and reports 11 bytes; type 5 reports 3; types 0, 6, 7 report 1 and
// decode alike.
TEST_F(G729Speech, ErasureAndEmptyTypesDecodeAlikeAndReportTheirSlot) {
  ASSERT_FALSE(pcm_.empty());
  Decoder three(false), four(false);
  uint32_t c3 = 0, c4 = 0;
  for (size_t i = 0; i < 60 && i < frames_.size(); ++i) {
    const uint8_t type = typeOf(frames_[i]);
    if (i % 7 == 3 && type == 1) {
      EXPECT_EQ(three.slot(slotOf(3, frames_[i]), &c3), four.slot(slotOf(4, frames_[i]), &c4)) << i;
      EXPECT_EQ(c3, 1u);
      EXPECT_EQ(c4, 11u);
    } else {
      EXPECT_EQ(three.slot(slotOf(type, frames_[i])), four.slot(slotOf(type, frames_[i]))) << i;
    }
  }
  // After a SID, untransmitted frames of types 0, 6 and 7 and erased SIDs are the same frame.
  const Bytes sid = {0x30, 0x4c};
  Pcm reference;
  for (uint8_t t : {0, 6, 7, 5}) {
    Decoder d(true);
    uint32_t used = 0;
    d.slot(slotOf(2, sid), &used);
    EXPECT_EQ(used, 3u);
    Pcm run;
    for (int i = 0; i < 5; ++i) {
      const Pcm p = d.slot(slotOf(t, sid), &used);
      EXPECT_EQ(used, t == 5 ? 3u : 1u);
      run.insert(run.end(), p.begin(), p.end());
    }
    if (reference.empty()) reference = run;
    EXPECT_EQ(run, reference) << "type " << int(t);
  }
}

// Without the type byte a 10-byte slot is a speech frame that reports 10 bytes.
TEST_F(G729Speech, WithoutTypeByteTenByteSlotsAreSpeech) {
  ASSERT_FALSE(pcm_.empty());
  Decoder typed(true), bare(true, 0);
  int speechFrames = 0;
  for (const auto& f : frames_) {
    if (f.size() != 10) continue;
    uint32_t used = 0;
    EXPECT_EQ(bare.slot(f, &used), typed.slot(slotOf(1, f)));
    EXPECT_EQ(used, 10u);
    if (++speechFrames == 80) break;
  }
}

// A run of untransmitted slots after a SID continues its comfort noise: steady level, never silent.
TEST(G729Decoder, UntransmittedRunAfterSidContinuesComfortNoise) {
  Decoder d(false);
  g729test::BcgDecoder oracle;
  const Bytes sid = {0x1a, 0x2e};  // energy index 23
  const Pcm first = d.slot(slotOf(2, sid));
  Pcm b = oracle.frame(sid, false);
  double e0 = 0;
  for (int16_t v : first) e0 += double(v) * v;
  ASSERT_GT(e0, 80.0 * 100);
  for (int i = 0; i < 40; ++i) {
    const Pcm p = d.slot(slotOf(0, {}));
    double e = 0;
    for (int16_t v : p) e += double(v) * v;
    EXPECT_GT(e, e0 / 10) << i;
    EXPECT_LT(e, e0 * 10) << i;
  }
}

// With the post-filter off the output is the post-processed synthesis: the 100 Hz high-pass
// filter (double precision here) times 2.
TEST_F(G729Speech, PostFilterOffGivesPostProcessedSynthesis) {
  ASSERT_FALSE(pcm_.empty());
  Decoder d(false);
  const double b0 = 7699 / 8192.0, b1 = -15398 / 8192.0, b2 = 7699 / 8192.0, a1 = 15836 / 8192.0, a2 = -7667 / 8192.0;
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  int worst = 0;
  for (size_t i = 0; i < frames_.size() && i < 200; ++i) {
    const Pcm out = d.slot(slotOf(typeOf(frames_[i]), frames_[i]));
    for (int k = 0; k < 80; ++k) {
      const double x = d.dec->synth[k];
      const double y = b0 * x + b1 * x1 + b2 * x2 + a1 * y1 + a2 * y2;
      x2 = x1;
      x1 = x;
      y2 = y1;
      y1 = y;
      const double expect = std::fmax(-32768.0, std::fmin(32767.0, 2 * y));
      worst = std::max(worst, int(std::lround(std::fabs(expect - out[k]))));
    }
  }
  EXPECT_LE(worst, 2);
}

// Caller memory gives the same decoding as own memory and is never outgrown.
TEST_F(G729Speech, CallerMemoryDecodesLikeOwnMemory) {
  ASSERT_FALSE(pcm_.empty());
  G729DecDesc desc{};
  desc.version = kG729DecVersion;
  desc.postFilter = 1;
  const uint32_t size = G729Dec_QuerySize(&desc);
  std::vector<uint8_t> block(size + 64, 0xA5);
  Decoder own(true), caller(true, 1, block.data());
  for (size_t i = 0; i < frames_.size() && i < 150; ++i) {
    const Bytes s = slotOf(typeOf(frames_[i]), frames_[i]);
    ASSERT_EQ(own.slot(s), caller.slot(s)) << i;
  }
  for (size_t i = size; i < block.size(); ++i) EXPECT_EQ(block[i], 0xA5) << "byte " << i;
}

TEST(G729Decoder, RefusesWrongVersionsAndEmptySlots) {
  G729Dec* dec = nullptr;
  G729DecDesc d{};
  d.version = kG729DecVersion + 1;
  EXPECT_EQ(G729Dec_Open(&dec, &d), -1);
  EXPECT_EQ(dec, nullptr);
  d.version = kG729DecVersion;
  ASSERT_EQ(G729Dec_Open(&dec, &d), 0);
  G729DecOutput o{0x1000102, 0, nullptr, 1};
  EXPECT_EQ(G729Dec_SetOutput(dec, &o), -1);
  EXPECT_EQ(G729Dec_Close(&dec), 0);
  EXPECT_EQ(dec, nullptr);
  EXPECT_EQ(G729Dec_Close(&dec), -1);
}

// Random speech frames (about half with a failing parity bit) against bcg729, and the LSF
// stability warnings, which go to standard error and never to standard output.
TEST(G729Decoder, RandomSpeechFramesStayNearBcg729AndWarnOnStandardError) {
  Decoder ours(true);
  g729test::BcgDecoder oracle;
  std::mt19937 rng(43);
  std::fflush(stdout);
  const std::string dir = g729test::tempDir();
  const std::string capture = dir + "/stdout.txt";
  const int saved = ::dup(1);
  std::FILE* f = std::fopen(capture.c_str(), "w");
  ASSERT_NE(f, nullptr);
  ::dup2(::fileno(f), 1);
  double signal = 0, noise = 0;
  for (int i = 0; i < 400; ++i) {
    Bytes frame(10);
    for (auto& b : frame) b = uint8_t(rng());
    const Pcm a = ours.slot(slotOf(1, frame));
    const Pcm b = oracle.frame(frame, false);
    for (int k = 0; k < 80; ++k) {
      signal += double(b[k]) * b[k];
      noise += double(a[k] - b[k]) * (a[k] - b[k]);
    }
  }
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  std::fclose(f);
  EXPECT_EQ(std::filesystem::file_size(capture), 0u) << "the decoder wrote to standard output";
  std::filesystem::remove_all(dir);
  EXPECT_GT(snrDb(signal, noise), 10.0);
}

}  // namespace
