// The G.722.1 decoder: open and input, frame syntax, envelope, vector decoding with noise fill,
// erasure and the inverse MLT with overlap-add.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/records.h"
#include "fixed/basic_op.h"
#include "g7221/g7221_decoder_internal.h"
#include "tables/g7221_tables.h"
#include "vorn/assert.h"

namespace {

namespace t = vorn::engine::tables::g7221;
using vorn::engine::alignUp8;
using vorn::engine::EngineBlock;
using vorn::engine::takeEngineBlock;
using namespace vorn::engine::fixed;

constexpr int kRegions = t::NUMBER_OF_REGIONS;
constexpr int kRegionSize = t::REGION_SIZE;
constexpr int kCoded = kRegions * kRegionSize;  // 280; the rest of the 320 stay zero
constexpr int kLength = t::DCT_LENGTH;
constexpr int kHalf = kLength / 2;
constexpr uint32_t kReaderRetries = 500;

enum FrameResult : int32_t { FRAME_OK = 0, FRAME_SHORT = 5, FRAME_NO_INPUT = -1 };

BitReaderDesc readerDesc(const G7221DecDesc& desc, void* memory) {
  BitReaderDesc r{};
  r.version = kBitStreamVersion;
  r.ringSize = desc.inputMode == G7221_INPUT_RING ? desc.ringSize : 0;
  r.retries = kReaderRetries;
  r.lockUserData = desc.readerUserValue;
  r.waitUserData = desc.readerUserData;
  r.kind = desc.inputMode == G7221_INPUT_RING ? BITSTREAM_RING : BITSTREAM_LINEAR;
  r.wait = desc.readerFetch;
  r.lock = desc.readerLock;
  r.unlock = desc.readerUnlock;
  r.memory = memory;
  return r;
}

bool validRate(uint32_t rate) { return rate == 24000 || rate == 32000; }

// ---- Reading the frame: the bit reader behind a count of the frame's bits ----

// Tracks the frame's bit budget; a reader failure ends the frame's decoding.
class FrameBits {
 public:
  FrameBits(BitReader* reader, int32_t& available) : reader_(reader), available_(available) {}

  bool failed() const { return failed_; }
  int32_t available() const { return available_; }

  // n <= 24 bits as an unsigned value; false when the reader cannot deliver them.
  bool read(int n, uint32_t& value) {
    uint32_t word = 0;
    if (failed_ || BitReader_Read(reader_, static_cast<uint32_t>(n), &word) != 0) return fail();
    value = n == 0 ? 0 : word >> (32 - n);
    available_ -= n;
    return true;
  }

  // Reads one code of a tree. With `budgeted`, running out of the frame's bits stops the walk
  // (ranOut set, nothing consumed).
  bool decode(const vorn::engine::G7221Tree& tree, bool budgeted, int32_t& leaf, bool& ranOut) {
    if (failed_) return false;
    const vorn::engine::G7221TreeWalk w =
        vorn::engine::g7221WalkTree(tree, BitReader_Show(reader_), available_, budgeted);  // >= 25 valid bits
    if (w.ranOut) {
      ranOut = true;
      return true;
    }
    if (w.failed) return fail();
    leaf = w.leaf;
    if (BitReader_Skip(reader_, static_cast<uint32_t>(w.used)) != 0) return fail();
    available_ -= w.used;
    return true;
  }

 private:
  bool fail() {
    failed_ = true;
    return false;
  }

  BitReader* reader_;
  int32_t& available_;
  bool failed_ = false;
};

// ---- Decoding trees ----

using vorn::engine::G7221Tree;
using vorn::engine::G7221TreeStep;
using vorn::engine::G7221TreeWalk;

constexpr int kStepBits = 8;

// The walk from `node` after `used` bits.
inline G7221TreeWalk walkFrom(const int16_t (*tree)[2], int nodes, uint32_t word, int32_t available, bool budgeted,
                              int node, int used) {
  for (;;) {
    if (budgeted && available - used <= 0) return {0, 0, true, false};
    if (used >= 24) return {0, 0, false, true};  // no code of the tables is this long
    const int bit = static_cast<int>((word >> (31 - used)) & 1u);
    ++used;
    VORN_ASSERT(node >= 0 && node < nodes);
    const int16_t next = tree[node][bit];
    if (next <= 0) return {-next, used, false, false};
    if (next >= nodes) return {0, 0, false, true};
    node = next;
  }
}

void buildTree(G7221Tree& t, const int16_t (*tree)[2], int nodes) {
  t.tree = tree;
  t.nodes = nodes;
  for (uint32_t p = 0; p < (1u << kStepBits); ++p) {
    int node = 0;
    G7221TreeStep& s = t.step[p];
    s = {0, 0, false};
    for (int used = 0;;) {
      if (used == kStepBits) {
        s = {static_cast<int16_t>(node), static_cast<uint8_t>(used), false};
        break;
      }
      const int16_t next = tree[node][(p >> (kStepBits - 1 - used)) & 1u];
      ++used;
      if (next <= 0) {
        s = {static_cast<int16_t>(-next), static_cast<uint8_t>(used), true};
        break;
      }
      if (next >= nodes) break;  // walked bit by bit, which fails there
      node = next;
    }
  }
}

// ---- Noise fill ----

int16_t nextRandom(int16_t seed[4]) {
  int16_t word = static_cast<int16_t>(seed[0] + seed[3]);
  if (word & 0x8000) word = static_cast<int16_t>(word + 1);
  seed[3] = seed[2];
  seed[2] = seed[1];
  seed[1] = seed[0];
  seed[0] = word;
  return word;
}

// Fills the zero coefficients of a region (all of them when every one is noise) with +level or
// -level, taking the bits of one random word per half region from its least significant bit.
void noiseFill(int16_t* region, int16_t level, bool allCoefficients, int16_t seed[4]) {
  const int16_t negative = negate(level);
  for (int half = 0; half < 2; ++half) {
    int16_t word = nextRandom(seed);
    for (int j = half * 10; j < half * 10 + 10; ++j) {
      if (!allCoefficients && region[j] != 0) continue;
      region[j] = (word & 1) ? level : negative;
      word = static_cast<int16_t>(word >> 1);
    }
  }
}

// ---- Envelope ----

int16_t deviationAt(int32_t index) {
  // Indices come from the stream: anything outside the table reads its edge.
  return t::int_region_standard_deviation_table[std::clamp<int32_t>(index, 0, t::REGION_POWER_TABLE_SIZE - 1)];
}

// The scale shift: from 9 down, one step while the regions' summed deviations reach 8 << 9 or
// the largest power would exceed index 22 after the shift; the coefficients then carry the
// deviation times 2^shift.
int16_t scaleShift(const int16_t power[kRegions]) {
  int32_t sum = 0;
  int32_t largest = 0;
  for (int r = 0; r < kRegions; ++r) {
    const int32_t i = power[r] + t::REGION_POWER_TABLE_NUM_NEGATIVES;
    largest = std::max(largest, i);
    sum += deviationAt(i);
  }
  int32_t shift = 9;
  while (shift >= 0 && (sum - 8 >= 0 || largest - 28 > 0)) {
    --shift;
    sum >>= 1;
    largest -= 2;
  }
  return static_cast<int16_t>(shift);
}

// ---- One region of coefficients ----

struct Category {
  const int16_t (*tree)[2];
  int nodes;
};

constexpr Category kTrees[7] = {
    {t::mlt_decoder_tree_category_0, 180}, {t::mlt_decoder_tree_category_1, 93}, {t::mlt_decoder_tree_category_2, 47},
    {t::mlt_decoder_tree_category_3, 519}, {t::mlt_decoder_tree_category_4, 208}, {t::mlt_decoder_tree_category_5, 191},
    {t::mlt_decoder_tree_category_6, 31}};

// Decodes the vectors of one region of category 0..6. false when the bits ran out (ranOut) or
// the reader failed (bits.failed()).
bool decodeRegion(FrameBits& bits, const G7221Tree& tree, int category, int16_t deviation, int16_t* region,
                  bool& ranOut) {
  const int dim = t::vector_dimension[category];
  const int bins = t::max_bin[category] + 1;
  const int16_t inverse = t::max_bin_plus_one_inverse[category];
  for (int v = 0; v < t::number_of_vectors[category]; ++v) {
    int32_t index = 0;
    if (!bits.decode(tree, true, index, ranOut) || ranOut) return false;
    int16_t k[t::MAX_VECTOR_DIMENSION];
    int signs = 0;
    for (int j = dim - 1; j >= 0; --j) {
      const int32_t q = (index * inverse) >> 15;
      k[j] = static_cast<int16_t>(std::clamp<int32_t>(index - q * bins, 0, bins - 1));
      index = q;
      signs += k[j] != 0 ? 1 : 0;
    }
    if (bits.available() < signs) {
      ranOut = true;
      return false;
    }
    uint32_t signWord = 0;
    if (!bits.read(signs, signWord)) return false;
    uint32_t mask = signs > 0 ? 1u << (signs - 1) : 0;
    int16_t* out = region + v * dim;
    for (int j = 0; j < dim; ++j) {
      if (k[j] == 0) {
        out[j] = 0;
        continue;
      }
      const int32_t magnitude = (static_cast<int32_t>(deviation) * t::mlt_quant_centroid[category][k[j]]) >> 12;
      const int16_t value = saturate(magnitude);
      out[j] = (signWord & mask) ? value : negate(value);
      mask >>= 1;
    }
  }
  return true;
}

// ---- The inverse MLT ----

// The inverse MLT. Each frame's coefficients X(k) give the 640-sample lapped block
//   y(n) = h(n) sum_k (-1)^k X(k) cos((n + 160.5)(k + 1/2) pi / 320),  h(n) = sin((n + 1/2) pi / 640),
// of which the first half is added to the previous block's second half. With u the type-IV DCT of
// the sign-alternated coefficients, the first half is h(n) u(n + 160) for n < 160 and
// -h(n) u(479 - n) above; the second half needs only u(0..159), kept as the history.
void synthesize(G7221Dec& dec, int16_t shift, int16_t* output) {
  int16_t* coef = dec.coefficients;
  for (int k = 1; k < kLength; k += 2) coef[k] = negate(coef[k]);
  int16_t u[kLength];
  G7221_InverseDct(coef, u);
  vorn::engine::g7221Scale(u, shift);
  vorn::engine::g7221Overlap(u, dec.history[dec.historyHalf], output);  // previous frame's u(0..159)
  std::memcpy(dec.history[dec.historyHalf ^ 1], u, sizeof(int16_t) * kHalf);
  dec.historyHalf ^= 1;
}

// Step 3: envelope, categories and coefficients. false when the reader failed; the coefficients
// then hold what was decoded.
bool decodeSpectrum(G7221Dec& dec, int16_t& shift) {
  FrameBits bits(dec.reader, dec.availableBits);
  int16_t* coef = dec.coefficients;
  std::fill(coef, coef + kLength, int16_t{0});
  const vorn::engine::G7221Trees& trees = vorn::engine::g7221Trees();

  int16_t power[kRegions];
  uint32_t first = 0;
  if (!bits.read(5, first)) return false;
  power[0] = static_cast<int16_t>(static_cast<int32_t>(first) - t::ESF_ADJUSTMENT_TO_RMS_INDEX);
  for (int r = 1; r < kRegions; ++r) {
    int32_t leaf = 0;
    bool unused = false;
    if (!bits.decode(trees.power[r], false, leaf, unused)) return false;
    // Keep the running index bounded whatever the stream says (deviationAt clamps it again).
    power[r] = static_cast<int16_t>(std::clamp<int32_t>(power[r - 1] + leaf + t::DRP_DIFF_MIN, -1000, 1000));
  }
  shift = scaleShift(power);
  int16_t deviation[kRegions];
  for (int r = 0; r < kRegions; ++r)
    deviation[r] = deviationAt(power[r] + t::REGION_POWER_TABLE_NUM_NEGATIVES + 2 * shift);

  uint32_t control = 0;
  if (!bits.read(t::NUM_CATEGORIZATION_CONTROL_BITS, control)) return false;
  int16_t category[kRegions];
  int16_t balance[t::NUM_CATEGORIZATION_CONTROL_POSSIBILITIES - 1];
  G7221_Categorize(bits.available(), power, category, balance);
  for (uint32_t i = 0; i < control; ++i) {
    int16_t& c = category[balance[i]];
    c = static_cast<int16_t>(std::min<int>(c + 1, t::NUM_CATEGORIES - 1));
  }

  bool ranOut = false;
  bool ok = true;
  for (int r = 0; r < kRegions; ++r) {
    int16_t* region = coef + r * kRegionSize;
    int cat = ranOut || !ok ? 7 : category[r];
    if (cat < 7 && !decodeRegion(bits, trees.category[cat], cat, deviation[r], region, ranOut)) {
      if (bits.failed()) ok = false;
      cat = 7;  // this region and all later ones are noise only
    }
    if (cat == 7) {
      std::fill(region, region + kRegionSize, int16_t{0});
      noiseFill(region, mult(deviation[r], t::noise_fill_factor[2]), true, dec.seed);
    } else if (cat >= 5) {
      noiseFill(region, mult(deviation[r], t::noise_fill_factor[cat - 5]), false, dec.seed);
    }
  }
  if (ranOut) --dec.availableBits;
  return ok;
}

}  // namespace

namespace vorn::engine {

const G7221Trees& g7221Trees() {
  static const G7221Trees trees = [] {
    G7221Trees r{};
    for (int c = 0; c < 7; ++c) buildTree(r.category[c], kTrees[c].tree, kTrees[c].nodes);
    for (int i = 0; i < 14; ++i) buildTree(r.power[i], t::differential_region_power_decoder_tree[i], 23);
    return r;
  }();
  return trees;
}

G7221TreeWalk g7221WalkTreePlain(const int16_t (*tree)[2], int nodes, uint32_t word, int32_t available, bool budgeted) {
  return walkFrom(tree, nodes, word, available, budgeted, 0, 0);
}

G7221TreeWalk g7221WalkTree(const G7221Tree& tree, uint32_t word, int32_t available, bool budgeted) {
  const G7221TreeStep s = tree.step[word >> (32 - kStepBits)];
  if (s.used == 0) return walkFrom(tree.tree, tree.nodes, word, available, budgeted, 0, 0);
  // The walk checks the budget before each of its s.used steps.
  if (budgeted && available - (s.used - 1) <= 0) return {0, 0, true, false};
  if (s.leaf) return {s.value, s.used, false, false};
  return walkFrom(tree.tree, tree.nodes, word, available, budgeted, s.value, s.used);
}

void g7221ScalePlain(int16_t u[320], int16_t shift) {
  for (int i = 0; i < kLength; ++i) {
    Word16 v = add(u[i], t::syn_bias_7khz[i]);
    if (shift > 0) v = shr(v, shift);
    else if (shift < 0) v = shl(v, static_cast<Word16>(-shift));
    u[i] = v;
  }
}

void g7221OverlapPlain(const int16_t u[320], const int16_t old[160], int16_t output[320]) {
  const int16_t* w = t::rmlt_to_samples_window;  // h(n), n < 320; h(639 - n) = h(n)
  for (int n = 0; n < kHalf; ++n) {
    const Word32 acc = L_msu(L_mult(w[n], u[kHalf + n]), w[kLength - 1 - n], old[kHalf - 1 - n]);
    output[n] = round_fx(L_shl(acc, 2));
  }
  for (int n = kHalf; n < kLength; ++n) {
    const Word32 acc = L_msu(L_msu(0, w[n], u[kLength + kHalf - 1 - n]), w[kLength - 1 - n], old[n - kHalf]);
    output[n] = round_fx(L_shl(acc, 2));
  }
  for (int n = 0; n < kLength; ++n) output[n] = static_cast<int16_t>(output[n] & ~3);
}

#if defined(__SSE2__)
namespace {

// Eight lanes of saturated a + b; `over` gathers the lanes that saturated.
inline __m128i addsFlagged(__m128i a, __m128i b, __m128i& over) {
  const __m128i s = _mm_adds_epi16(a, b);
  over = _mm_or_si128(over, _mm_xor_si128(s, _mm_add_epi16(a, b)));
  return s;
}

// Eight lanes in reverse order.
inline __m128i reversed(__m128i v) {
  v = _mm_shuffle_epi32(v, _MM_SHUFFLE(0, 1, 2, 3));
  v = _mm_shufflelo_epi16(v, _MM_SHUFFLE(2, 3, 0, 1));
  return _mm_shufflehi_epi16(v, _MM_SHUFFLE(2, 3, 0, 1));
}

// The window holds no -32768 (its values are sin((n + 1/2) pi / 640) in Q15), so L_mult never
// saturates on it and a window product is exact in 31 bits.
bool windowWithoutMinimum() {
  static const bool yes = [] {
    for (int n = 0; n < kLength; ++n)
      if (t::rmlt_to_samples_window[n] == MIN_16) return false;
    return true;
  }();
  return yes;
}

// With m = a b + c d exact in 32 bits (no product of two -32768): round_fx(L_shl(2 m, 2)), which
// is (8 m + 2^15) >> 16 saturated to 16 bits, = ((m + 2^12) >> 13) packed with saturation; any of
// the chain's saturations happens exactly when m >= 2^28 - 2^12 or m < -2^28.
inline __m128i roundedOf(__m128i m0, __m128i m1, __m128i& over) {
  const __m128i high = _mm_set1_epi32((1 << 28) - (1 << 12) - 1), low = _mm_set1_epi32(-(1 << 28));
  over = _mm_or_si128(over, _mm_or_si128(_mm_cmpgt_epi32(m0, high), _mm_cmplt_epi32(m0, low)));
  over = _mm_or_si128(over, _mm_or_si128(_mm_cmpgt_epi32(m1, high), _mm_cmplt_epi32(m1, low)));
  const __m128i r = _mm_set1_epi32(1 << 12);
  const __m128i packed = _mm_packs_epi32(_mm_srai_epi32(_mm_add_epi32(m0, r), 13), _mm_srai_epi32(_mm_add_epi32(m1, r), 13));
  return _mm_and_si128(packed, _mm_set1_epi16(~3));
}

}  // namespace
#endif

void g7221Scale(int16_t u[320], int16_t shift) {
#if defined(__SSE2__)
  if (shift >= -15) {
    __m128i over = _mm_setzero_si128();
    const __m128i right = _mm_cvtsi32_si128(shift > 0 ? shift : 0);
    const __m128i left = _mm_cvtsi32_si128(shift < 0 ? -shift : 0);
    for (int i = 0; i < kLength; i += 8) {
      __m128i* p = reinterpret_cast<__m128i*>(u + i);
      __m128i v = addsFlagged(_mm_loadu_si128(p), _mm_loadu_si128(reinterpret_cast<const __m128i*>(t::syn_bias_7khz + i)), over);
      if (shift > 0) {
        v = _mm_sra_epi16(v, right);  // shift <= 9 here: shr's plain arithmetic shift
      } else if (shift < 0) {
        // In 32 bits, then saturated to 16: shl's saturation.
        const __m128i sign = _mm_srai_epi16(v, 15);
        const __m128i lo = _mm_sll_epi32(_mm_unpacklo_epi16(v, sign), left);
        const __m128i hi = _mm_sll_epi32(_mm_unpackhi_epi16(v, sign), left);
        const __m128i s = _mm_packs_epi32(lo, hi);
        over = _mm_or_si128(over, _mm_xor_si128(_mm_sra_epi16(s, left), v));  // v unless saturated
        v = s;
      }
      _mm_storeu_si128(p, v);
    }
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(over, _mm_setzero_si128())) != 0xFFFF) tOverflow = 1;
    return;
  }
#endif
  g7221ScalePlain(u, shift);
}

void g7221Overlap(const int16_t u[320], const int16_t old[160], int16_t output[320]) {
#if defined(__SSE2__)
  if (windowWithoutMinimum()) {
    const int16_t* w = t::rmlt_to_samples_window;
    auto load = [](const int16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
    __m128i over = _mm_setzero_si128();
    for (int n = 0; n < kHalf; n += 8) {
      // m = w(n) u(160 + n) - w(319 - n) old(159 - n)
      const __m128i a = load(w + n), b = load(u + kHalf + n);
      const __m128i c = _mm_sub_epi16(_mm_setzero_si128(), reversed(load(w + kLength - 8 - n)));
      const __m128i d = reversed(load(old + kHalf - 8 - n));
      const __m128i m0 = _mm_madd_epi16(_mm_unpacklo_epi16(a, c), _mm_unpacklo_epi16(b, d));
      const __m128i m1 = _mm_madd_epi16(_mm_unpackhi_epi16(a, c), _mm_unpackhi_epi16(b, d));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(output + n), roundedOf(m0, m1, over));
    }
    for (int n = kHalf; n < kLength; n += 8) {
      // m = -w(n) u(479 - n) - w(319 - n) old(n - 160)
      const __m128i a = _mm_sub_epi16(_mm_setzero_si128(), load(w + n));
      const __m128i b = reversed(load(u + kLength + kHalf - 8 - n));
      const __m128i c = _mm_sub_epi16(_mm_setzero_si128(), reversed(load(w + kLength - 8 - n)));
      const __m128i d = load(old + n - kHalf);
      const __m128i m0 = _mm_madd_epi16(_mm_unpacklo_epi16(a, c), _mm_unpacklo_epi16(b, d));
      const __m128i m1 = _mm_madd_epi16(_mm_unpackhi_epi16(a, c), _mm_unpackhi_epi16(b, d));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(output + n), roundedOf(m0, m1, over));
    }
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(over, _mm_setzero_si128())) != 0xFFFF) tOverflow = 1;
    return;
  }
#endif
  g7221OverlapPlain(u, old, output);
}

int32_t g7221DecodeFrame(G7221Dec& dec, int32_t bitsPerFrame, G7221DecResult* result) {
  if (!dec.output) return FRAME_NO_INPUT;
  if (BitReader_Load(dec.reader) != 0) return FRAME_NO_INPUT;
  dec.availableBits = bitsPerFrame;

  int16_t shift = dec.savedShift;
  int32_t status = FRAME_OK;
  if (!dec.erased && !decodeSpectrum(dec, shift)) status = FRAME_SHORT;

  if (status == FRAME_OK) {
    if (dec.erased) {
      std::copy(dec.saved, dec.saved + kCoded, dec.coefficients);
      std::fill(dec.coefficients + kCoded, dec.coefficients + kLength, int16_t{0});
      std::fill(dec.saved, dec.saved + kCoded, int16_t{0});
      shift = dec.savedShift;
    } else {
      std::copy(dec.coefficients, dec.coefficients + kCoded, dec.saved);
      dec.savedShift = shift;
    }
    const uint32_t frameBytes = static_cast<uint32_t>(bitsPerFrame / 8);
    if (BitReader_Align(dec.reader) != 0) {
      status = FRAME_SHORT;
    } else {
      const uint32_t consumed = BitReader_GetConsumed(dec.reader);
      if (consumed < frameBytes && BitReader_SkipBytes(dec.reader, frameBytes - consumed) != 0) status = FRAME_SHORT;
    }
  }
  const uint32_t consumed = BitReader_GetConsumed(dec.reader);
  BitReader_Discard(dec.reader);

  synthesize(dec, shift, dec.output);
  if (result) *result = {static_cast<uint32_t>(kLength), consumed};
  return status;
}

}  // namespace vorn::engine

extern "C" void G7221Dec_InitState(G7221Dec* dec, uint32_t bitRate, int16_t* output) {
  BitReader* reader = dec->reader;
  void* own = dec->ownBlock;
  const bool direct = dec->direct;
  std::memset(static_cast<void*>(dec), 0, sizeof(G7221Dec));
  dec->reader = reader;
  dec->ownBlock = own;
  dec->direct = direct;
  dec->bitsPerFrame = static_cast<int32_t>(bitRate / 50);
  dec->wordsPerFrame = static_cast<int32_t>(bitRate / 800);
  std::fill(dec->seed, dec->seed + 4, int16_t{1});
  dec->historyHalf = 0;
  dec->output = output;
}

ENGINE_API uint32_t G7221Dec_QuerySize(const G7221DecDesc* desc) {
  if (!desc) return 0;
  const BitReaderDesc r = readerDesc(*desc, nullptr);
  return static_cast<uint32_t>(7 + alignUp8(sizeof(G7221Dec)) + BitReader_QuerySize(&r));
}

ENGINE_API int32_t G7221Dec_Open(G7221Dec** slot, const G7221DecDesc* desc) {
  if (!slot || !desc) return -1;
  if (VersionWord_Check(desc->version, kVersionG7221Decoder) != ENGINE_OK) return -1;
  if (!validRate(desc->bitRate)) return -1;
  if (desc->inputMode != G7221_INPUT_DIRECT && desc->inputMode != G7221_INPUT_RING) return -1;

  const uint32_t size = G7221Dec_QuerySize(desc);
  const EngineBlock block = takeEngineBlock(desc->memory, size);
  if (!block.base) return -1;
  void* own = block.own;
  uint8_t* base = block.base;
  auto* dec = reinterpret_cast<G7221Dec*>(base);
  const BitReaderDesc r = readerDesc(*desc, own ? nullptr : base + alignUp8(sizeof(G7221Dec)));
  BitReader* reader = nullptr;
  if (BitReader_Open(&reader, &r) != 0) {
    std::fputs("Initialize GB Engine object fail!!\n", stderr);
    std::free(own);
    return -1;
  }
  dec->reader = reader;
  dec->ownBlock = own;
  dec->direct = desc->inputMode == G7221_INPUT_DIRECT;
  G7221Dec_InitState(dec, desc->bitRate, desc->output);
  *slot = dec;
  return 0;
}

ENGINE_API int32_t G7221Dec_SetInput(G7221Dec* dec, const G7221DecInput* in) {
  if (!dec || !in) return -1;
  if (VersionWord_Check(in->version, kVersionG7221Decoder) != ENGINE_OK) return -1;
  // Everything is checked before anything changes.
  const bool setData = (in->flags & G7221_SET_DATA) != 0;
  const bool setOutput = (in->flags & G7221_SET_OUTPUT) != 0;
  const bool setRate = (in->flags & G7221_SET_RATE) != 0;
  if (setData && (!dec->direct || !in->data || in->length == 0 || (in->length & 1u) != 0 ||
                  in->length > vorn::engine::kG7221MaxInput))
    return -1;
  if (setOutput && (!in->output || (reinterpret_cast<uintptr_t>(in->output) & 3u) != 0)) return -1;
  if (setRate && !validRate(in->bitRate)) return -1;

  if (setData) {
    // The payload is little-endian 16-bit words read most significant bit first.
    for (uint32_t i = 0; i < in->length; i += 2) {
      dec->input[i] = in->data[i + 1];
      dec->input[i + 1] = in->data[i];
    }
    dec->inputLength = in->length;
    if (BitReader_Attach(dec->reader, dec->input, in->length) != 0 || BitReader_Load(dec->reader) != 0) return -1;
  }
  if (setOutput) dec->output = in->output;
  if (setRate) {
    dec->bitsPerFrame = static_cast<int32_t>(in->bitRate / 50);
    dec->wordsPerFrame = static_cast<int32_t>(in->bitRate / 800);
  }
  if (in->flags & G7221_SET_ERASED) dec->erased = in->frameErased != 0;
  return 0;
}

ENGINE_API int32_t G7221Dec_DecodeFrame(G7221Dec* dec, G7221DecResult* result) {
  if (!dec) return -1;
  return vorn::engine::g7221DecodeFrame(*dec, dec->bitsPerFrame, result);
}

ENGINE_API int32_t G7221Dec_Close(G7221Dec** slot) {
  if (!slot || !*slot) return -1;
  G7221Dec* dec = *slot;
  BitReader_StopFetching(dec->reader);
  BitReader_Close(&dec->reader);
  std::free(dec->ownBlock);  // the state lives in this block: nothing is touched after
  *slot = nullptr;
  return 0;
}
