// The encoder's voice activity decisions (speech frames against SID and untransmitted frames)
// beside bcg729's encoder with VAD on the same input: speech with pauses, clean and with white or
// pink background noise at several levels, and synthetic bursts over silence and noise; the SID
// frames of noisy pauses.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "g729_material.h"
#include "vorn/engine/g729.h"

namespace {

using g729test::Pcm;

// The type byte of each frame the encoder (DTX on) sends.
std::vector<int> ownTypes(const Pcm& pcm) {
  G729Encoder* enc = nullptr;
  G729EncDesc d{};
  d.version = kG729EncVersion;
  d.flags = G729_ENC_DTX;
  d.dtx = 1;
  EXPECT_EQ(G729Enc_Open(&enc, &d), 0);
  std::vector<int> out;
  if (!enc) return out;
  for (size_t i = 0; i + 80 <= pcm.size(); i += 80) {
    G729EncInput in{kG729EncVersion, G729_ENC_INPUT_PCM, &pcm[i], 0};
    G729Enc_SetInput(enc, &in);
    uint8_t bytes[16] = {};
    G729Enc_SetOutput(enc, bytes, sizeof(bytes));
    G729Enc_EncodeFrame(enc, nullptr);
    const uint32_t n = G729Enc_GetOutputSize(enc);
    EXPECT_EQ(n, bytes[0] == 1 ? 11u : bytes[0] == 2 ? 3u : 1u);
    out.push_back(bytes[0]);
  }
  G729Enc_Close(&enc);
  return out;
}

std::vector<bool> ownDecisions(const Pcm& pcm) {
  std::vector<bool> out;
  for (int type : ownTypes(pcm)) out.push_back(type == 1);
  return out;
}

std::vector<bool> bcgDecisions(const Pcm& pcm) {
  std::vector<bool> out;
  for (const auto& f : g729test::bcgEncode(pcm, true)) out.push_back(f.size() == 10);
  return out;
}

// Background noise of the given rms added to the speech: white (Gaussian) or pink (white through
// the usual three-pole approximation of a 1/f slope).
Pcm withNoise(const Pcm& speech, double rms, bool pink, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> gauss(0.0, 1.0);
  std::vector<double> n(speech.size());
  double b0 = 0, b1 = 0, b2 = 0;
  for (auto& v : n) {
    const double w = gauss(rng);
    if (pink) {
      b0 = 0.99765 * b0 + w * 0.0990460;
      b1 = 0.96300 * b1 + w * 0.2965164;
      b2 = 0.57000 * b2 + w * 1.0526913;
      v = b0 + b1 + b2 + w * 0.1848;
    } else {
      v = w;
    }
  }
  double e = 0;
  for (double v : n) e += v * v;
  const double scale = rms / std::sqrt(e / double(n.size()));
  Pcm out(speech.size());
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = int16_t(std::lround(std::fmax(-32768.0, std::fmin(32767.0, speech[i] + scale * n[i]))));
  return out;
}

struct Agreement {
  double agree;     // frames with the same decision
  double speechOwn;  // share of speech frames, ours
  double speechBcg;  // and bcg729's
};

Agreement compare(const Pcm& pcm, const char* name) {
  const std::vector<bool> ours = ownDecisions(pcm), theirs = bcgDecisions(pcm);
  const size_t n = std::min(ours.size(), theirs.size());
  size_t same = 0, so = 0, st = 0;
  std::string line1, line2;
  for (size_t i = 0; i < n; ++i) {
    same += ours[i] == theirs[i];
    so += ours[i];
    st += theirs[i];
    line1 += ours[i] ? '#' : '.';
    line2 += theirs[i] ? '#' : '.';
  }
  const Agreement a{double(same) / double(n), double(so) / double(n), double(st) / double(n)};
  std::printf("%-24s %zu frames: agreement %.1f%%, speech frames ours %.1f%%, bcg729 %.1f%%\n", name, n,
              100 * a.agree, 100 * a.speechOwn, 100 * a.speechBcg);
  if (std::getenv("G729_VAD_TRACE")) std::printf("ours %s\nbcg  %s\n", line1.c_str(), line2.c_str());
  return a;
}

class G729Vad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string dir = g729test::tempDir();
    speech_ = g729test::speech(dir, 4);
    std::filesystem::remove_all(dir);
  }
  void SetUp() override { ASSERT_FALSE(speech_.empty()) << "espeak-ng or sox failed"; }
  static Pcm speech_;
};
Pcm G729Vad::speech_;

// Measured agreement (per input) minus a margin; see the printed figures.
TEST_F(G729Vad, DecisionsAgreeWithBcg729) {
  double e = 0;
  for (int16_t v : speech_) e += double(v) * v;
  std::printf("speech rms %.0f\n", std::sqrt(e / double(speech_.size())));
  struct Case {
    const char* name;
    double rms;
    bool pink;
    double floor;
  };
  // Measured: 99.1, 90.6, 93.6, 94.0 and 95.6 %.
  const Case cases[] = {
      {"clean", 0, false, 0.95},         {"white rms 30", 30, false, 0.86}, {"white rms 150", 150, false, 0.89},
      {"pink rms 100", 100, true, 0.90}, {"pink rms 400", 400, true, 0.91},
  };
  for (const Case& c : cases) {
    const Pcm pcm = c.rms > 0 ? withNoise(speech_, c.rms, c.pink, 11) : speech_;
    const Agreement a = compare(pcm, c.name);
    RecordProperty(c.name, std::to_string(a.agree));
    EXPECT_GE(a.agree, c.floor) << c.name;
  }
}

// In the pauses of noisy speech: a SID first, then SIDs only after at least two untransmitted
// frames; the pauses of the noisier inputs see further SIDs (the background's level or
// spectrum moved) but far fewer than untransmitted frames.
TEST_F(G729Vad, SidFramesInNoisyPauses) {
  for (const double rms : {30.0, 400.0}) {
    const std::vector<int> types = ownTypes(withNoise(speech_, rms, rms > 100, 5));
    int sids = 0, nothing = 0, sinceSid = 100;
    for (size_t i = 1; i < types.size(); ++i) {
      if (types[i] == 1) {
        sinceSid = 100;
        continue;
      }
      if (types[i - 1] == 1) {
        EXPECT_EQ(types[i], 2) << "frame " << i;
      }
      if (types[i] == 2) {
        EXPECT_GE(sinceSid, 2) << "frame " << i;  // the third frame after a SID at the earliest
        sinceSid = 0;
        ++sids;
      } else {
        ++sinceSid;
        ++nothing;
      }
    }
    std::printf("noise rms %.0f: SID %d, untransmitted %d of %zu frames\n", rms, sids, nothing, types.size());
    EXPECT_GE(sids, 3);
    EXPECT_GT(nothing, 5 * sids);
  }
}

// Synthetic input: segments of silence (Z), quiet (Q, rms 30), background (N, rms 300) and loud
// (L, rms 3000) white noise and a loud tone (S), e.g. "Z150,L5,Z60" (frames per segment).
Pcm segments(const std::string& spec) {
  Pcm pcm;
  std::mt19937 rng(1);
  std::normal_distribution<double> gauss(0, 1);
  size_t p = 0;
  while (p < spec.size()) {
    const char kind = spec[p++];
    const int frames = std::atoi(spec.c_str() + p);
    while (p < spec.size() && spec[p] != ',') ++p;
    ++p;
    for (int i = 0; i < frames * 80; ++i) {
      const double v = kind == 'L' ? 3000 * gauss(rng)
                       : kind == 'N' ? 300 * gauss(rng)
                       : kind == 'Q' ? 30 * gauss(rng)
                       : kind == 'S' ? 3000 * std::sin(i * 0.2)
                                     : 0.0;
      pcm.push_back(int16_t(std::lround(std::fmax(-32768.0, std::fmin(32767.0, v)))));
    }
  }
  return pcm;
}

// Start-up on silence or on a steady background, bursts over both, the background taken over
// after 128 frames.
TEST(G729VadSynthetic, DecisionsAgreeWithBcg729) {
  struct Case {
    const char* spec;
    double floor;  // measured 97.2, 97.9, 88.6, 92.5 and 92.3 %
  };
  const Case cases[] = {{"Z150,L5,Z60", 0.93},
                        {"Z10,L50,Z60,L10,Z60", 0.93},
                        {"N200,L1,N80", 0.84},
                        {"N150,L5,N60,S20,N60", 0.88},
                        {"Q200,L30,Q60,L2,Q60,L1,Q60", 0.88}};
  for (const Case& c : cases) {
    const Agreement a = compare(segments(c.spec), c.spec);
    EXPECT_GE(a.agree, c.floor) << c.spec;
  }
}

}  // namespace
