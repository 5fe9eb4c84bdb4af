// G.722.1 fixed-point type-IV DCT of 320 points: split butterflies, 10-point cores, rotation butterflies.
//
// The split stages turn the transform into 32 transforms of 10 points (each set's sums go to its
// low half in order, its differences to its high half in reverse order); the rotation stages merge
// two transforms of M points into one of 2M: for position m of the halves A (low) and B (high),
// with c = cos(pi (m + 1/2) / 4M) and s = -sin(...) from the stage's table,
//   even m: y[m] = c A - s B,  y[2M-1-m] = s A + c B
//   odd m:  y[m] = c A + s B,  y[2M-1-m] = s A - c B.
#include <cstdint>
#include <utility>

#include "fixed/basic_op.h"
#include "tables/g7221_tables.h"
#include "vorn/assert.h"
#include "vorn/engine/g7221_decoder.h"

namespace {

namespace t = vorn::engine::tables::g7221;
using namespace vorn::engine::fixed;

constexpr int kLength = t::DCT_LENGTH;
constexpr int kCore = t::CORE_SIZE;
constexpr int kStages = t::DCT_LENGTH_LOG - 1;  // split stages, and as many rotation stages

const int16_t (*const kRotation[kStages])[2] = {t::s_cos_msin_2, t::s_cos_msin_4, t::s_cos_msin_8,
                                                t::s_cos_msin_16, t::s_cos_msin_32};

// (2 * 2 * acc) rounded to the upper 16 bits, acc being a 31-bit L_mult sum.
inline Word16 roundRotation(Word32 acc) { return round_fx(L_shl(acc, 1)); }

}  // namespace

void G7221_InverseDct(int16_t coefficients[320], int16_t samples[320]) {
  VORN_ASSERT(samples + kLength <= coefficients || coefficients + kLength <= samples);
  int16_t work[kLength];
  int16_t* in = coefficients;
  int16_t* out = work;

  // Split stages; the first halves its sums after adding the dither bit of each position.
  for (int stage = 0; stage < kStages; ++stage) {
    const int span = kLength >> stage;
    const int16_t* src = in;
    int ditherAt = 0;
    for (int16_t* set = out; set < out + kLength; set += span) {
      int16_t* low = set;
      int16_t* high = set + span;
      while (low < high) {
        const Word16 a = *src++;
        const Word16 b = *src++;
        if (stage == 0) {
          *low++ = static_cast<Word16>(L_shr(L_add(add(a, t::dither[ditherAt]), b), 1));
          *--high = static_cast<Word16>(L_shr(L_sub(add(a, t::dither[ditherAt + 1]), b), 1));
          ditherAt += 2;
        } else {
          *low++ = add(a, b);
          *--high = sub(a, b);
        }
      }
    }
    std::swap(in, out);
  }

  // 10-point cores.
  for (int base = 0; base < kLength; base += kCore) {
    for (int i = 0; i < kCore; ++i) {
      Word32 acc = 0;
      for (int j = 0; j < kCore; ++j) acc = L_mac(acc, in[base + j], t::dct_core_s[i][j]);
      out[base + i] = round_fx(acc);
    }
  }
  std::swap(in, out);

  // Rotation stages; the last one writes the samples.
  for (int stage = 0; stage < kStages; ++stage) {
    const int span = kCore << (stage + 1);
    const int half = span / 2;
    const int16_t(*table)[2] = kRotation[stage];
    if (stage == kStages - 1) out = samples;
    for (int base = 0; base < kLength; base += span) {
      const int16_t* a = in + base;
      const int16_t* b = in + base + half;
      int16_t* y = out + base;
      for (int m = 0; m < half; m += 2) {
        const Word16 c0 = table[m][0], s0 = table[m][1];
        const Word16 c1 = table[m + 1][0], s1 = table[m + 1][1];
        y[m] = roundRotation(L_msu(L_mult(c0, a[m]), s0, b[m]));
        y[span - 1 - m] = roundRotation(L_mac(L_mult(s0, a[m]), c0, b[m]));
        y[m + 1] = roundRotation(L_mac(L_mult(c1, a[m + 1]), s1, b[m + 1]));
        y[span - 2 - m] = roundRotation(L_msu(L_mult(s1, a[m + 1]), c1, b[m + 1]));
      }
    }
    std::swap(in, out);
  }
}
