// Huffman lookups, block decoding, dequantisation and the inverse DCT of the JPEG decoder.
#include "jpeg/jpeg_block.h"

#include <cstring>

#include "tables/jpeg_tables.h"

namespace vorn::engine {
namespace {

namespace T = tables::jpeg;

// Cosines round(cos(k*pi/16) * 2^15), k = 1..7.
constexpr int64_t C1 = 32138, C2 = 30274, C3 = 27246, C4 = 23170, C5 = 18205, C6 = 12540, C7 = 6393;

// One 8-point inverse DCT (unnormalised, cosines scaled by 2^15) of in[0], in[step], ...
template <class In>
inline void idct8(const In* in, size_t step, int64_t out[8]) {
  const int64_t i0 = in[0], i1 = in[step], i2 = in[2 * step], i3 = in[3 * step];
  const int64_t i4 = in[4 * step], i5 = in[5 * step], i6 = in[6 * step], i7 = in[7 * step];
  const int64_t e0 = C4 * (i0 + i4), e1 = C4 * (i0 - i4);
  const int64_t e2 = C2 * i2 + C6 * i6, e3 = C6 * i2 - C2 * i6;
  const int64_t a0 = e0 + e2, a3 = e0 - e2, a1 = e1 + e3, a2 = e1 - e3;
  const int64_t o0 = C1 * i1 + C3 * i3 + C5 * i5 + C7 * i7;
  const int64_t o1 = C3 * i1 - C7 * i3 - C1 * i5 - C5 * i7;
  const int64_t o2 = C5 * i1 - C1 * i3 + C7 * i5 + C3 * i7;
  const int64_t o3 = C7 * i1 - C5 * i3 + C3 * i5 - C1 * i7;
  out[0] = a0 + o0;
  out[7] = a0 - o0;
  out[1] = a1 + o1;
  out[6] = a1 - o1;
  out[2] = a2 + o2;
  out[5] = a2 - o2;
  out[3] = a3 + o3;
  out[4] = a3 - o3;
}

inline uint8_t saturate(int64_t v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

inline uint32_t leadingOnes16(uint32_t bits16) { return static_cast<uint32_t>(__builtin_clz(~(bits16 << 16))); }

// Resolves the next code: its symbol and length, or false for no valid code.
inline bool lookup(const HuffLookup& h, uint32_t bits16, uint32_t maxCount, uint32_t& symbol, uint32_t& length) {
  const uint32_t c = leadingOnes16(bits16) + 1;
  if (c > maxCount) return false;
  const uint32_t e = h.first[c];
  const uint32_t n = e >> 16;
  const uint32_t index = (e & 0xFFFFu) + ((bits16 >> (16 - n)) & ((1u << (n - c)) - 1));
  const uint32_t s = h.second[index];
  length = s & 0xFFFFu;
  symbol = s >> 16;
  return length != 0;
}

// T.81 F.2.2.1: additional bits with a leading 0 stand for a negative value.
inline int32_t extend(uint32_t bits, uint32_t size) {
  return bits < (1u << (size - 1)) ? static_cast<int32_t>(bits) - static_cast<int32_t>(1u << size) + 1
                                   : static_cast<int32_t>(bits);
}

// Consumes a code of `length` bits and reads `size` additional bits after it (bits16 is the
// look at the code's start).
inline bool takeValue(BitReader* r, uint32_t bits16, uint32_t length, uint32_t size, int32_t& value) {
  if (size == 0) {
    value = 0;
    return BitReader_Skip(r, length) == 0;
  }
  uint32_t bits;
  if (length + size <= 16) {
    bits = (bits16 >> (16 - length - size)) & ((1u << size) - 1);
    if (BitReader_Skip(r, length + size) != 0) return false;
  } else {
    if (BitReader_Skip(r, length) != 0) return false;
    bits = BitReader_Show(r) >> (16 - size);
    if (BitReader_Skip(r, size) != 0) return false;
  }
  value = extend(bits, size);
  return true;
}

}  // namespace

int32_t Jpeg_BuildHuffman(HuffTable& t, HuffClass cls, const uint8_t counts[16], const uint8_t* symbols) {
  t.defined = false;
  uint32_t total = 0;
  for (int i = 0; i < 16; ++i) total += counts[i];
  if (total > (cls == HUFF_DC ? 16u : 162u)) return -1;

  // Canonical codes (T.81 C.2): consecutive within a length, doubled from one length to the next.
  uint16_t codes[256];
  uint8_t lengths[256];
  uint32_t code = 0, k = 0;
  for (uint32_t len = 1; len <= 16; ++len) {
    t.firstCode[len] = t.lastCode[len] = 0;
    if (counts[len - 1]) t.firstCode[len] = static_cast<uint16_t>(code);
    for (uint32_t i = 0; i < counts[len - 1]; ++i, ++k, ++code) {
      codes[k] = static_cast<uint16_t>(code);
      lengths[k] = static_cast<uint8_t>(len);
    }
    if (counts[len - 1]) t.lastCode[len] = static_cast<uint16_t>(code - 1);
    // Over-filled, or the last code word all one-bits (reserved).
    if (code >= (1u << len)) return -1;
    code <<= 1;
  }

  // Sub-table per leading-ones count c: indexed by the bits after the first c, up to the
  // longest code of that count.
  uint32_t longest[18] = {};
  for (uint32_t i = 0; i < total; ++i) {
    const uint32_t c = leadingOnes16(static_cast<uint32_t>(codes[i]) << (16 - lengths[i])) + 1;
    if (lengths[i] > longest[c]) longest[c] = lengths[i];
  }
  HuffLookup& h = t.lookup;
  uint32_t next = 1;  // entry 0: no code
  h.first[0] = h.first[17] = 0;
  for (uint32_t c = 1; c <= 16; ++c) {
    if (!longest[c]) {
      h.first[c] = (c << 16);
      continue;
    }
    const uint32_t size = 1u << (longest[c] - c);
    if (next + size > HuffLookup::kMaxEntries + 1) return -1;
    h.first[c] = (longest[c] << 16) | next;
    next += size;
  }
  std::memset(h.second, 0, sizeof(uint32_t) * next);
  for (uint32_t i = 0; i < total; ++i) {
    const uint32_t len = lengths[i];
    const uint32_t c = leadingOnes16(static_cast<uint32_t>(codes[i]) << (16 - len)) + 1;
    const uint32_t n = longest[c];
    const uint32_t tail = codes[i] & ((1u << (len - c)) - 1);
    const uint32_t from = (h.first[c] & 0xFFFFu) + (tail << (n - len));
    for (uint32_t j = 0; j < (1u << (n - len)); ++j) h.second[from + j] = (uint32_t{symbols[i]} << 16) | len;
  }
  std::memcpy(t.counts, counts, 16);
  std::memcpy(t.symbols, symbols, total);
  t.defined = true;
  return 0;
}

int32_t Jpeg_DecodeBlock(BitReader* r, JpegScanComponent& comp, int16_t block[64]) {
  std::memset(block, 0, 64 * sizeof(int16_t));
  uint32_t bits = BitReader_Show(r);
  uint32_t symbol, length;
  if (!lookup(*comp.dc, bits, 11, symbol, length) || symbol > 11) return -1;
  int32_t value;
  if (!takeValue(r, bits, length, symbol, value)) return -1;
  const int16_t dc = static_cast<int16_t>(comp.dcPredictor + value);
  comp.dcPredictor = dc;
  block[0] = dc;

  for (uint32_t k = 1; k < 64;) {
    bits = BitReader_Show(r);
    if (!lookup(*comp.ac, bits, 16, symbol, length)) return -1;
    if (symbol == 0) return BitReader_Skip(r, length) == 0 ? 0 : -1;  // end of block
    k += symbol >> 4;
    if (k > 63) return -1;
    if (!takeValue(r, bits, length, symbol & 15, value)) return -1;
    if (value) block[T::zigzag[k]] = static_cast<int16_t>(value);
    ++k;
  }
  return 0;
}

void Jpeg_Dequantize(int16_t block[64], const uint8_t quant[64]) {
  for (int i = 0; i < 64; ++i) block[i] = static_cast<int16_t>(block[i] * quant[i]);
}

void Jpeg_IdctBlock(const int16_t block[64], int32_t work[64], uint8_t* dst, uint32_t stride, uint32_t columns) {
  int64_t out[8];
  // First pass down each column: (x + 2^11) >> 12.
  for (int u = 0; u < 8; ++u) {
    const int16_t* col = block + u;
    if (!(col[8] | col[16] | col[24] | col[32] | col[40] | col[48] | col[56])) {
      const int32_t v = static_cast<int32_t>((C4 * col[0] + 2048) >> 12);
      for (int y = 0; y < 8; ++y) work[y * 8 + u] = v;
      continue;
    }
    idct8(col, 8, out);
    for (int y = 0; y < 8; ++y) work[y * 8 + u] = static_cast<int32_t>((out[y] + 2048) >> 12);
  }
  // Second pass along each row: (x + 2^19) >> 20, saturated.
  for (int y = 0; y < 8; ++y) {
    const int32_t* row = work + y * 8;
    uint8_t* d = dst + size_t{static_cast<uint32_t>(y)} * stride;
    if (!(row[1] | row[2] | row[3] | row[4] | row[5] | row[6] | row[7])) {
      const uint8_t v = saturate((C4 * row[0] + (1 << 19)) >> 20);
      for (uint32_t x = 0; x < columns; ++x) d[x] = v;
      continue;
    }
    idct8(row, 1, out);
    for (uint32_t x = 0; x < columns; ++x) d[x] = saturate((out[x] + (1 << 19)) >> 20);
  }
}

}  // namespace vorn::engine
