// Output writers: planar 4:2:0, YUY2 and the four RGB packings, with chroma replication.
#include "video/pixel_writer.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vorn::engine {
namespace {

// Converts a decoded YUV picture into the caller's pixel format, line by line. videoWriteOutput
// clips the size and picks a writer; the RGB writers are templates over a pixel packer and the
// horizontal chroma shift. A full-range RGB line starts in the widest vector loop that fits, and
// each loop hands its position x to a narrower one, down to single pixels. The vector loops must
// produce the same bytes as terms13 with apply, or the picture would depend on the processor and
// on the column.
inline uint8_t clamp255(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// Rows of one picture line: luma and the chroma lines that serve it.
struct Line {
  // Borrowed pointers to the start of each row; nothing here owns memory.
  const uint8_t* y;
  const uint8_t* cb;
  const uint8_t* cr;
};

// Chroma of the picture's luma line `row` (null planes give the grey line).
Line lineOf(const YuvPicture& p, uint32_t row, const uint8_t* grey) {
  // The grey pointer serves as both chroma rows whatever its length, so the caller must limit its
  // index: writeYuy2 passes one byte and reads only index 0, while writeRgb passes null and takes
  // the grey writer, which needs no chroma.
  if (!p.cb || !p.cr) return {p.y + size_t{row} * p.yStride, grey, grey};
  const size_t c = size_t{row >> p.vShift} * p.cStride;
  return {p.y + size_t{row} * p.yStride, p.cb + c, p.cr + c};
}

// The factors of the packed form (13 bits) and of the scalar form (16 bits).
struct ChromaTerms {
  // Signed and not yet clamped. r and b are added to luma, g is subtracted from it.
  int r, g, b;
};
// Adding 4096, half of 1 << 13, rounds to nearest. Example: cb 128, cr 255 gives dr 127, so r =
// 1462691 >> 13 = 178, g = 747046 >> 13 = 91 and b = 0; with luma 100, apply turns this into R 255
// (clamped from 278), G 9, B 100.
inline ChromaTerms terms13(int cb, int cr) {
  const int db = cb - 128, dr = cr - 128;
  return {(11485 * dr + 4096) >> 13, (2819 * db + 5850 * dr + 4096) >> 13, (14516 * db + 4096) >> 13};
}
// Each factor and the rounding constant is eight times its counterpart in terms13 (91880 = 8 *
// 11485) and the shift is three bits longer, so both forms return equal values. Changing a factor
// in one of them alone would make the last width % 4 columns differ from the rest.
inline ChromaTerms terms16(int cb, int cr) {
  const int db = cb - 128, dr = cr - 128;
  return {(91880 * dr + 32768) >> 16, (22552 * db + 46800 * dr + 32768) >> 16, (116128 * db + 32768) >> 16};
}
// Clamping waits until luma is added, because a term outside 0..255 can still lead to a valid sum.
inline Rgb apply(int y, ChromaTerms t) { return {clamp255(y + t.r), clamp255(y - t.g), clamp255(y + t.b)}; }

#if defined(__SSE2__)
// Eight 16-bit lanes of (f0 * a + f1 * b + 4096) >> 13 for eight pairs of chroma differences.
inline __m128i terms13x8(__m128i a, __m128i b, int16_t f0, int16_t f1) {
  // The intrinsic lists the highest lane first, so f0 lands in the even lanes and multiplies a, f1
  // multiplies b. The factors must fit a signed 16-bit lane; 11485 and 14516 do, the 91880 of
  // terms16 would not. The products are added as 32-bit values and cannot overflow.
  const __m128i f = _mm_set_epi16(f1, f0, f1, f0, f1, f0, f1, f0);
  const __m128i round = _mm_set1_epi32(4096);
  const __m128i lo = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(a, b), f), round), 13);
  const __m128i hi = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(a, b), f), round), 13);
  // lo holds pairs 0-3 and hi pairs 4-7, so packing restores the input order. No term exceeds 227
  // in magnitude, so the signed saturation never changes a value.
  return _mm_packs_epi32(lo, hi);
}

// The packed form for eight pixels from x: their R, G and B bytes (the low eight of each vector).
template <uint32_t HS>
inline void rgb13x8(const Line& l, uint32_t x, __m128i& r, __m128i& g, __m128i& b) {
  const __m128i zero = _mm_setzero_si128(), c128 = _mm_set1_epi16(128);
  __m128i cb, cr;
  if (HS == 1) {
    int32_t cb4, cr4;
    // Eight pixels need only four chroma samples here. Copying exactly four bytes avoids reading
    // past the end of the chroma line, and memcpy allows any alignment.
    std::memcpy(&cb4, l.cb + (x >> 1), 4);
    std::memcpy(&cr4, l.cr + (x >> 1), 4);
    cb = _mm_unpacklo_epi8(_mm_cvtsi32_si128(cb4), zero);
    cr = _mm_unpacklo_epi8(_mm_cvtsi32_si128(cr4), zero);
  } else {
    cb = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(l.cb + x)), zero);
    cr = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(l.cr + x)), zero);
  }
  const __m128i db = _mm_sub_epi16(cb, c128), dr = _mm_sub_epi16(cr, c128);
  __m128i tr = terms13x8(dr, zero, 11485, 0);
  __m128i tg = terms13x8(db, dr, 2819, 5850);
  __m128i tb = terms13x8(db, zero, 14516, 0);
  if (HS == 1) {  // each chroma sample serves two pixels
    // Interleaving a vector with itself turns terms 0 1 2 3 into 0 0 1 1 2 2 3 3, one for each of
    // the eight pixels.
    tr = _mm_unpacklo_epi16(tr, tr);
    tg = _mm_unpacklo_epi16(tg, tg);
    tb = _mm_unpacklo_epi16(tb, tb);
  }
  const __m128i y = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(l.y + x)), zero);
  // The unsigned pack saturates to 0..255 and so does the work of clamp255. The sums stay within
  // -227..480, far from wrapping in 16 bits.
  r = _mm_packus_epi16(_mm_add_epi16(y, tr), zero);
  g = _mm_packus_epi16(_mm_sub_epi16(y, tg), zero);
  b = _mm_packus_epi16(_mm_add_epi16(y, tb), zero);
}

#if defined(__x86_64__)
// Sixteen pixels from x in the packed form as B, G, R bytes (48 at out), chroma terms computed
// once per chroma sample: the same values as rgb13x8.
struct Terms16 {
  // Lo covers pixels 0-7 and Hi pixels 8-15, as signed words before clamping. Luma has no part in
  // them, which is what lets writeRgb use one set for two lines.
  __m128i rLo, rHi, gLo, gHi, bLo, bHi;
};

template <uint32_t HS>
inline Terms16 terms13x16(const Line& l, uint32_t x) {
  const __m128i zero = _mm_setzero_si128(), c128 = _mm_set1_epi16(128);
  Terms16 t;
  if (HS == 1) {
    const __m128i cb = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(l.cb + (x >> 1))), zero);
    const __m128i cr = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(l.cr + (x >> 1))), zero);
    const __m128i db = _mm_sub_epi16(cb, c128), dr = _mm_sub_epi16(cr, c128);
    const __m128i tr = terms13x8(dr, zero, 11485, 0), tg = terms13x8(db, dr, 2819, 5850);
    const __m128i tb = terms13x8(db, zero, 14516, 0);
    // Eight chroma samples spread over sixteen pixels: the low unpack doubles samples 0-3 for
    // pixels 0-7, the high one samples 4-7 for pixels 8-15.
    t.rLo = _mm_unpacklo_epi16(tr, tr), t.rHi = _mm_unpackhi_epi16(tr, tr);
    t.gLo = _mm_unpacklo_epi16(tg, tg), t.gHi = _mm_unpackhi_epi16(tg, tg);
    t.bLo = _mm_unpacklo_epi16(tb, tb), t.bHi = _mm_unpackhi_epi16(tb, tb);
  } else {
    const __m128i cb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(l.cb + x));
    const __m128i cr = _mm_loadu_si128(reinterpret_cast<const __m128i*>(l.cr + x));
    const __m128i dbLo = _mm_sub_epi16(_mm_unpacklo_epi8(cb, zero), c128);
    const __m128i dbHi = _mm_sub_epi16(_mm_unpackhi_epi8(cb, zero), c128);
    const __m128i drLo = _mm_sub_epi16(_mm_unpacklo_epi8(cr, zero), c128);
    const __m128i drHi = _mm_sub_epi16(_mm_unpackhi_epi8(cr, zero), c128);
    t.rLo = terms13x8(drLo, zero, 11485, 0), t.rHi = terms13x8(drHi, zero, 11485, 0);
    t.gLo = terms13x8(dbLo, drLo, 2819, 5850), t.gHi = terms13x8(dbHi, drHi, 2819, 5850);
    t.bLo = terms13x8(dbLo, zero, 14516, 0), t.bHi = terms13x8(dbHi, zero, 14516, 0);
  }
  return t;
}

// Sixteen pixels of luma y with their chroma terms as B, G, R bytes (48 at out): the values of
// rgb13x8.
__attribute__((target("ssse3"))) inline void bgr16(const uint8_t* yRow, const Terms16& t, uint8_t* out) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(yRow));
  const __m128i yLo = _mm_unpacklo_epi8(y, zero), yHi = _mm_unpackhi_epi8(y, zero);
  const __m128i r = _mm_packus_epi16(_mm_add_epi16(yLo, t.rLo), _mm_add_epi16(yHi, t.rHi));
  const __m128i g = _mm_packus_epi16(_mm_sub_epi16(yLo, t.gLo), _mm_sub_epi16(yHi, t.gHi));
  const __m128i b = _mm_packus_epi16(_mm_add_epi16(yLo, t.bLo), _mm_add_epi16(yHi, t.bHi));
  // Output byte j of the 48 is channel j % 3 (B, G, R) of pixel j / 3.
  alignas(16) static constexpr auto kShuffle = [] {
    struct Masks {
      int8_t m[3][3][16];  // [output vector][channel][byte]
    } m{};
    for (int k = 0; k < 3; ++k)
      for (int c = 0; c < 3; ++c)
        for (int i = 0; i < 16; ++i) {
          const int j = 16 * k + i;
          // A mask byte with its top bit set makes the shuffle write 0, so the three shuffled
          // channels can be merged with OR. Example: vector k = 1, byte i = 0 is j = 16, which is
          // channel 1 (G) of pixel 5; the B and R masks hold -128 there.
          m.m[k][c][i] = static_cast<int8_t>(j % 3 == c ? j / 3 : -128);
        }
    return m;
  }();
  const __m128i* m = reinterpret_cast<const __m128i*>(kShuffle.m);
  for (int k = 0; k < 3; ++k) {
    const __m128i v = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(b, _mm_load_si128(m + 3 * k)),
                                                _mm_shuffle_epi8(g, _mm_load_si128(m + 3 * k + 1))),
                                   _mm_shuffle_epi8(r, _mm_load_si128(m + 3 * k + 2)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * k), v);
  }
}

// bgr16 is compiled for SSSE3 whatever the build's baseline, so this test has to pass before it is
// called; on a processor without the instructions it would fault. The static keeps the answer
// after the first call.
bool haveSsse3() {
  static const bool yes = __builtin_cpu_supports("ssse3");
  return yes;
}

// Guards the functions with the avx2 target in the same way.
bool haveAvx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

// The same forms for 32 pixels, each 128-bit lane holding sixteen: the low lane pixels 0-15, the
// high lane 16-31, every lane's values those of terms13x16 and bgr16 for its pixels.
struct Terms32 {
  // Lo and Hi are halves of each lane, not of the 32 pixels: Lo holds pixels 0-7 and 16-23, Hi
  // holds 8-15 and 24-31. bgr32 splits its luma with the same per-lane unpacks, so terms and luma
  // line up without a permute.
  __m256i rLo, rHi, gLo, gHi, bLo, bHi;
};

__attribute__((target("avx2"), always_inline)) inline __m256i terms13x16Avx2(__m256i a, __m256i b, int16_t f0,
                                                                              int16_t f1) {
  const __m256i f = _mm256_set_epi16(f1, f0, f1, f0, f1, f0, f1, f0, f1, f0, f1, f0, f1, f0, f1, f0);
  const __m256i round = _mm256_set1_epi32(4096);
  const __m256i lo = _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), f), round), 13);
  const __m256i hi = _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), f), round), 13);
  // Unpack and pack both stay inside a lane, so their reorderings cancel and each result sits
  // where its inputs were.
  return _mm256_packs_epi32(lo, hi);
}

template <uint32_t HS>
__attribute__((target("avx2"), always_inline)) inline Terms32 terms13x32(const Line& l, uint32_t x) {
  const __m256i zero = _mm256_setzero_si256(), c128 = _mm256_set1_epi16(128);
  Terms32 t;
  if (HS == 1) {
    // Sixteen chroma samples, eight to a lane, each serving two pixels.
    const __m256i cb = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(l.cb + (x >> 1))));
    // The widening load crosses lanes in order, leaving samples 0-7 in the low lane and 8-15 in
    // the high lane, as the doubling unpacks below require.
    const __m256i cr = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(l.cr + (x >> 1))));
    const __m256i db = _mm256_sub_epi16(cb, c128), dr = _mm256_sub_epi16(cr, c128);
    const __m256i tr = terms13x16Avx2(dr, zero, 11485, 0), tg = terms13x16Avx2(db, dr, 2819, 5850);
    const __m256i tb = terms13x16Avx2(db, zero, 14516, 0);
    t.rLo = _mm256_unpacklo_epi16(tr, tr), t.rHi = _mm256_unpackhi_epi16(tr, tr);
    t.gLo = _mm256_unpacklo_epi16(tg, tg), t.gHi = _mm256_unpackhi_epi16(tg, tg);
    t.bLo = _mm256_unpacklo_epi16(tb, tb), t.bHi = _mm256_unpackhi_epi16(tb, tb);
  } else {
    const __m256i cb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(l.cb + x));
    const __m256i cr = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(l.cr + x));
    const __m256i dbLo = _mm256_sub_epi16(_mm256_unpacklo_epi8(cb, zero), c128);
    const __m256i dbHi = _mm256_sub_epi16(_mm256_unpackhi_epi8(cb, zero), c128);
    const __m256i drLo = _mm256_sub_epi16(_mm256_unpacklo_epi8(cr, zero), c128);
    const __m256i drHi = _mm256_sub_epi16(_mm256_unpackhi_epi8(cr, zero), c128);
    t.rLo = terms13x16Avx2(drLo, zero, 11485, 0), t.rHi = terms13x16Avx2(drHi, zero, 11485, 0);
    t.gLo = terms13x16Avx2(dbLo, drLo, 2819, 5850), t.gHi = terms13x16Avx2(dbHi, drHi, 2819, 5850);
    t.bLo = terms13x16Avx2(dbLo, zero, 14516, 0), t.bHi = terms13x16Avx2(dbHi, zero, 14516, 0);
  }
  return t;
}

// Thirty-two pixels of luma with their chroma terms as B, G, R bytes (96 at out).
__attribute__((target("avx2"), always_inline)) inline void bgr32(const uint8_t* yRow, const Terms32& t, uint8_t* out) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(yRow));
  const __m256i yLo = _mm256_unpacklo_epi8(y, zero), yHi = _mm256_unpackhi_epi8(y, zero);
  const __m256i r = _mm256_packus_epi16(_mm256_add_epi16(yLo, t.rLo), _mm256_add_epi16(yHi, t.rHi));
  const __m256i g = _mm256_packus_epi16(_mm256_sub_epi16(yLo, t.gLo), _mm256_sub_epi16(yHi, t.gHi));
  const __m256i b = _mm256_packus_epi16(_mm256_add_epi16(yLo, t.bLo), _mm256_add_epi16(yHi, t.bHi));
  // Byte j of a lane's 48 is channel j % 3 (B, G, R) of the lane's pixel j / 3.
  alignas(32) static constexpr auto kShuffle = [] {
    struct Masks {
      int8_t m[3][3][32];  // [output vector][channel][byte], both lanes alike
    } m{};
    for (int k = 0; k < 3; ++k)
      for (int c = 0; c < 3; ++c)
        for (int i = 0; i < 32; ++i) {
          // The 256-bit shuffle can only pick bytes from its own lane, so both halves of a mask
          // use the same indices 0-15; i % 16 repeats them.
          const int j = 16 * k + i % 16;
          m.m[k][c][i] = static_cast<int8_t>(j % 3 == c ? j / 3 : -128);
        }
    return m;
  }();
  const __m256i* m = reinterpret_cast<const __m256i*>(kShuffle.m);
  __m256i v[3];
  for (int k = 0; k < 3; ++k)
    v[k] = _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(b, _mm256_load_si256(m + 3 * k)),
                                           _mm256_shuffle_epi8(g, _mm256_load_si256(m + 3 * k + 1))),
                           _mm256_shuffle_epi8(r, _mm256_load_si256(m + 3 * k + 2)));
  // Low lanes hold bytes 0-47, high lanes 48-95.
  __m256i* o = reinterpret_cast<__m256i*>(out);
  // Each v[k] holds bytes 16k to 16k + 15 of both 48-byte runs, one run per lane, so the lanes
  // must be regrouped before storing. This store takes the low lanes of v[0] and v[1], bytes 0-31.
  _mm256_storeu_si256(o, _mm256_permute2x128_si256(v[0], v[1], 0x20));
  // Selector 0x30 takes the low lane of v[2] and the high lane of v[0]: bytes 32-47 end the first
  // run and 48-63 begin the second.
  _mm256_storeu_si256(o + 1, _mm256_permute2x128_si256(v[2], v[0], 0x30));
  _mm256_storeu_si256(o + 2, _mm256_permute2x128_si256(v[1], v[2], 0x31));
}

// One line from x while 32 pixels remain before `end`; returns where it stopped.
template <uint32_t HS>
__attribute__((target("avx2"))) uint32_t bgrLineAvx2(const Line& l, uint8_t* out, uint32_t x, uint32_t end) {
  // The bound keeps the 32 luma bytes read and the 96 bytes stored within the pixels before end.
  // With end 100 and x 0 the loop stops at 96.
  for (; x + 32 <= end; x += 32) bgr32(l.y + x, terms13x32<HS>(l, x), out + size_t{x} * 3);
  return x;
}

// Two 4:2:0 lines sharing their chroma line, the terms computed once for both.
__attribute__((target("avx2"))) uint32_t bgrPairAvx2(const Line& l0, const Line& l1, uint8_t* out0, uint8_t* out1,
                                                     uint32_t end) {
  uint32_t x = 0;
  for (; x + 32 <= end; x += 32) {
    // Only l0's chroma pointers are read, so both lines must share a chroma row; writeRgb ensures
    // this by pairing an even row with the next one.
    const Terms32 t = terms13x32<1>(l0, x);
    bgr32(l0.y + x, t, out0 + size_t{x} * 3);
    bgr32(l1.y + x, t, out1 + size_t{x} * 3);
  }
  return x;
}
#endif

// Eight pixels as B, G, R, 0 words.
inline void bgrx8(__m128i r, __m128i g, __m128i b, __m128i& lo, __m128i& hi) {
  // Bytes go B G B G and R 0 R 0; interleaving those as 16-bit units gives B G R 0 per pixel,
  // pixels 0-3 in lo and 4-7 in hi.
  const __m128i bg = _mm_unpacklo_epi8(b, g), r0 = _mm_unpacklo_epi8(r, _mm_setzero_si128());
  lo = _mm_unpacklo_epi16(bg, r0);
  hi = _mm_unpackhi_epi16(bg, r0);
}
#endif

// One line: groups of four pixels in the packed form (each chroma sample's terms computed once
// for the 2^HS pixels that share it), the remainder in the scalar form.
// Pixels before `from` are written already.
template <class Pack, uint32_t HS>
void writeRgbLine(const Line& l, uint32_t width, uint8_t* out, uint32_t from = 0) {
  constexpr uint32_t kBytes = Pack::kBytes;
  // Rounded down to a multiple of 4. Example for Pack24 with width 62 and from 0: packed is 60;
  // AVX2 writes pixels 0-31, SSSE3 32-47, the eight-pixel loop 48-55, terms13 56-59 and terms16
  // 60-61. With HS 1, from must be even, and it must not exceed packed, since the last loop starts
  // at packed whatever x is.
  const uint32_t packed = width & ~3u;
  uint32_t x = from;
#if defined(__x86_64__)
  if (kBytes == 3 && haveAvx2()) x = bgrLineAvx2<HS>(l, out, x, packed);
  if (kBytes == 3 && haveSsse3())
    for (; x + 16 <= packed; x += 16) bgr16(l.y + x, terms13x16<HS>(l, x), out + size_t{x} * 3);
#endif
#if defined(__SSE2__)
  for (; x + 8 <= packed; x += 8) {
    __m128i r, g, b;
    rgb13x8<HS>(l, x, r, g, b);
    uint8_t* o = out + size_t{x} * kBytes;
    // Packs of three and four bytes bypass Pack::put here and in the wider loops, so their byte
    // order is fixed as B, G, R (and 0). A new pack of either size with another order would need
    // its own branch.
    if (kBytes == 3 || kBytes == 4) {
      __m128i lo, hi;
      bgrx8(r, g, b, lo, hi);
      if (kBytes == 4) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), lo);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 16), hi);
        continue;
      }
      // Four bytes per pixel, the fourth overwritten by the next pixel; the last one in three.
      alignas(16) uint8_t words[32];
      _mm_store_si128(reinterpret_cast<__m128i*>(words), lo);
      _mm_store_si128(reinterpret_cast<__m128i*>(words + 16), hi);
      for (int i = 0; i < 7; ++i) std::memcpy(o + 3 * i, words + 4 * i, 4);
      // Pixel 7 ends at byte 23 of the group; copying four bytes would also write byte 24, which
      // can lie beyond the line.
      std::memcpy(o + 21, words + 28, 3);
    } else {
      alignas(16) uint8_t rb[16], gb[16], bb[16];
      _mm_store_si128(reinterpret_cast<__m128i*>(rb), r);
      _mm_store_si128(reinterpret_cast<__m128i*>(gb), g);
      _mm_store_si128(reinterpret_cast<__m128i*>(bb), b);
      for (int i = 0; i < 8; ++i) Pack::put(o + size_t{static_cast<uint32_t>(i)} * kBytes, {rb[i], gb[i], bb[i]});
    }
  }
#endif
  for (; x < packed; x += 1u << HS) {
    const ChromaTerms t = terms13(l.cb[x >> HS], l.cr[x >> HS]);
    for (uint32_t i = 0; i < (1u << HS); ++i) Pack::put(out + size_t{x + i} * kBytes, apply(l.y[x + i], t));
  }
  // An odd width ends on a pixel that has a chroma sample to itself, so with HS 1 the chroma line
  // must hold (width + 1) / 2 samples.
  for (uint32_t x = packed; x < width; ++x)
    Pack::put(out + size_t{x} * kBytes, apply(l.y[x], terms16(l.cb[x >> HS], l.cr[x >> HS])));
}

// Studio range: R = 1.164 (Y - 16) + 1.596 (Cr - 128), G = 1.164 (Y - 16) - 0.813 (Cr - 128)
// - 0.391 (Cb - 128), B = 1.164 (Y - 16) + 2.018 (Cb - 128), 13-bit factors.
inline Rgb studio(int y, int cb, int cr) {
  // The rounding 4096 is put into yy once and so reaches all three channels. Example with neutral
  // chroma: y 235 gives (9535 * 219 + 4096) >> 13 = 255 and y 16 gives 0; luma outside that range
  // is clamped.
  const int yy = 9535 * (y - 16) + 4096, db = cb - 128, dr = cr - 128;
  return {clamp255((yy + 13074 * dr) >> 13), clamp255((yy - 6660 * dr - 3203 * db) >> 13),
          clamp255((yy + 16531 * db) >> 13)};
}

template <class Pack, uint32_t HS>
void writeStudioLine(const Line& l, uint32_t width, uint8_t* out) {
  for (uint32_t x = 0; x < width; ++x)
    Pack::put(out + size_t{x} * Pack::kBytes, studio(l.y[x], l.cb[x >> HS], l.cr[x >> HS]));
}

// Grey: R = G = B = Y.
template <class Pack>
void writeGreyLine(const uint8_t* y, uint32_t width, uint8_t* out) {
  for (uint32_t x = 0; x < width; ++x) Pack::put(out + size_t{x} * Pack::kBytes, {y[x], y[x], y[x]});
}

// Keeps the top five bits of each channel and leaves bit 15 clear: (255, 128, 0) becomes 31 << 10
// | 16 << 5 = 0x7E00. memcpy stores the word in native byte order at any alignment.
struct Pack555 {
  static constexpr uint32_t kBytes = 2;
  static void put(uint8_t* o, Rgb c) {
    const uint16_t v = static_cast<uint16_t>(((c.r >> 3) << 10) | ((c.g >> 3) << 5) | (c.b >> 3));
    std::memcpy(o, &v, 2);
  }
};
// Green keeps six bits, so red moves up by one: (255, 128, 0) becomes 31 << 11 | 32 << 5 = 0xFC00.
struct Pack565 {
  static constexpr uint32_t kBytes = 2;
  static void put(uint8_t* o, Rgb c) {
    const uint16_t v = static_cast<uint16_t>(((c.r >> 3) << 11) | ((c.g >> 2) << 5) | (c.b >> 3));
    std::memcpy(o, &v, 2);
  }
};
struct Pack24 {
  static constexpr uint32_t kBytes = 3;
  static void put(uint8_t* o, Rgb c) {
    o[0] = c.b;
    o[1] = c.g;
    o[2] = c.r;
  }
};
// The fourth byte is written as 0, matching what bgrx8 produces for the vector part of the line.
struct Pack32 {
  static constexpr uint32_t kBytes = 4;
  static void put(uint8_t* o, Rgb c) {
    o[0] = c.b;
    o[1] = c.g;
    o[2] = c.r;
    o[3] = 0;
  }
};

template <class Pack>
void writeRgb(const VideoOutput& o, const YuvPicture& p, uint32_t width, uint32_t height, bool bottomUp) {
  const bool grey = !p.cb || !p.cr;
  uint32_t row = 0;
#if defined(__x86_64__)
  // BGR of 4:2:0 in pairs of lines sharing their chroma line: its terms computed once for both.
  if (Pack::kBytes == 3 && !grey && !p.studioRange && p.hShift == 1 && p.vShift == 1 && haveSsse3()) {
    // Largest multiple of 16 within the width. For width 62 it is 48: bgrPairAvx2 stops at 32, the
    // loop below goes on to 48, and writeRgbLine finishes each line from there.
    const uint32_t vector = (width & ~3u) & ~15u;
    // An odd last row has no partner; row then stops on it and the single-line loop below writes
    // it.
    for (; row + 1 < height; row += 2) {
      const Line l0 = lineOf(p, row, nullptr), l1 = lineOf(p, row + 1, nullptr);
      // The output stride counts pixels, hence the factor 3. Bottom-up uses the clipped height:
      // with height 4, row 0 goes to output row 3, and the picture fills the first four output
      // rows.
      uint8_t* out0 = o.planes[0] + size_t{bottomUp ? height - 1 - row : row} * o.stride * 3;
      uint8_t* out1 = o.planes[0] + size_t{bottomUp ? height - 2 - row : row + 1} * o.stride * 3;
      uint32_t x = haveAvx2() ? bgrPairAvx2(l0, l1, out0, out1, vector) : 0;
      for (; x < vector; x += 16) {
        const Terms16 t = terms13x16<1>(l0, x);
        bgr16(l0.y + x, t, out0 + size_t{x} * 3);
        bgr16(l1.y + x, t, out1 + size_t{x} * 3);
      }
      writeRgbLine<Pack, 1>(l0, width, out0, vector);
      writeRgbLine<Pack, 1>(l1, width, out1, vector);
    }
  }
#endif
  for (; row < height; ++row) {
    const uint32_t outRow = bottomUp ? height - 1 - row : row;
    uint8_t* out = o.planes[0] + size_t{outRow} * o.stride * Pack::kBytes;
    const Line l = lineOf(p, row, nullptr);
    // Grey is tested first because the other writers would read through null chroma pointers. The
    // shift is turned into a template argument here, so the line writers carry no per-pixel test
    // for it.
    if (grey) writeGreyLine<Pack>(l.y, width, out);
    else if (p.studioRange && p.hShift) writeStudioLine<Pack, 1>(l, width, out);
    else if (p.studioRange) writeStudioLine<Pack, 0>(l, width, out);
    else if (p.hShift) writeRgbLine<Pack, 1>(l, width, out);
    else writeRgbLine<Pack, 0>(l, width, out);
  }
}

void writeYuy2(const VideoOutput& o, const YuvPicture& p, uint32_t width, uint32_t height) {
  const bool grey = !p.cb || !p.cr;
  static const uint8_t kGrey[1] = {128};
  for (uint32_t row = 0; row < height; ++row) {
    const Line l = lineOf(p, row, kGrey);
    uint8_t* out = o.planes[0] + size_t{row} * o.stride * 2;
    for (uint32_t x = 0; x < width; x += 2) {
      // One Cb and one Cr serve two pixels and are taken at the left one: with hShift 0, x = 6
      // uses sample 6 and sample 7 is skipped; with hShift 1 it uses sample 3.
      const uint32_t cx = grey ? 0 : x >> p.hShift;
      out[size_t{x} * 2] = l.y[x];
      out[size_t{x} * 2 + 1] = l.cb[cx];
      // For an odd width the last pixel writes only Y and Cb, which keeps the line within width *
      // 2 bytes.
      if (x + 1 < width) {
        out[size_t{x} * 2 + 2] = l.y[x + 1];
        out[size_t{x} * 2 + 3] = l.cr[cx];
      }
    }
  }
}

void writeYuv420(const VideoOutput& o, const YuvPicture& p, uint32_t width, uint32_t height) {
  for (uint32_t row = 0; row < height; ++row)
    std::memcpy(o.planes[0] + size_t{row} * o.stride, p.y + size_t{row} * p.yStride, width);
  const uint32_t cStride = o.stride / 2;
  // The chroma width rounds up for odd pictures but may not exceed the output's chroma stride:
  // width 5 with stride 5 gives min(3, 2) = 2. Rows are limited alike.
  const uint32_t cWidth = std::min((width + 1) / 2, cStride);
  const uint32_t cHeight = std::min((height + 1) / 2, o.rows / 2);
  for (uint32_t row = 0; row < cHeight; ++row) {
    uint8_t* outCb = o.planes[1] + size_t{row} * cStride;
    uint8_t* outCr = o.planes[2] + size_t{row} * cStride;
    if (!p.cb || !p.cr) {
      std::memset(outCb, 128, cWidth);
      std::memset(outCr, 128, cWidth);
      continue;
    }
    // Chroma at the luma position (2x, 2y) of each output chroma sample.
    const size_t line = size_t{(2 * row) >> p.vShift} * p.cStride;
    const uint8_t* cb = p.cb + line;
    const uint8_t* cr = p.cr + line;
    if (p.hShift == 1) {
      std::memcpy(outCb, cb, cWidth);
      std::memcpy(outCr, cr, cWidth);
    } else {
      // Full-width chroma is thinned by taking every second sample, without averaging.
      for (uint32_t x = 0; x < cWidth; ++x) {
        outCb[x] = cb[2 * x];
        outCr[x] = cr[2 * x];
      }
    }
  }
}

}  // namespace

// These three expose the arithmetic of the line writers for a single pixel.
Rgb yccToRgb13(int y, int cb, int cr) { return apply(y, terms13(cb, cr)); }
Rgb yccToRgb16(int y, int cb, int cr) { return apply(y, terms16(cb, cr)); }
Rgb yccStudioToRgb(int y, int cb, int cr) { return studio(y, cb, cr); }

void videoWriteOutput(const VideoOutput& o, const YuvPicture& p) {
  // Both limits come from the smaller of picture and output, so the writers need no bounds tests
  // of their own, and output beyond the picture keeps its old content.
  const uint32_t width = std::min(p.width, o.stride);
  const uint32_t height = std::min(p.height, o.rows);
  if (!o.planes[0] || width == 0 || height == 0) return;
  switch (o.format) {
    case VIDEO_PIXEL_YUV420:
      // This is the one format that needs three planes; if a chroma plane is absent, luma is not
      // written either.
      if (o.planes[1] && o.planes[2]) writeYuv420(o, p, width, height);
      return;
    case VIDEO_PIXEL_YUY2: return writeYuy2(o, p, width, height);
    case VIDEO_PIXEL_RGB555: return writeRgb<Pack555>(o, p, width, height, false);
    case VIDEO_PIXEL_RGB565: return writeRgb<Pack565>(o, p, width, height, false);
    case VIDEO_PIXEL_BGR24: return writeRgb<Pack24>(o, p, width, height, false);
    case VIDEO_PIXEL_BGR24_UP: return writeRgb<Pack24>(o, p, width, height, true);
    case VIDEO_PIXEL_BGRX32: return writeRgb<Pack32>(o, p, width, height, false);
    default: return;
  }
}

}  // namespace vorn::engine
