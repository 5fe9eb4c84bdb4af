// Per-block steps of the baseline JPEG decoder: Huffman lookups, block decoding, dequantisation,
// inverse DCT with storage into a component plane.
#pragma once
#include <cstdint>
#include <cstring>

#include "bits/bit_reader_raw.h"
#include "vorn/engine/bit_reader.h"

namespace vorn::engine {

// One Huffman table in two-level lookup form. The first level is indexed by c = 1 + the number
// of leading one-bits of the next 16 input bits; its entry holds in the high half the number of
// bits (from the start of the code) that index the sub-table and in the low half the sub-table's
// base. Second-level entries hold the code length in the low half (0: no such code) and the
// symbol in the high half. Entry 0 of the second level is the "no code" entry.
struct HuffLookup {
  static constexpr uint32_t kMaxEntries = 32768;
  uint32_t first[18];
  uint32_t second[kMaxEntries + 1];
  uint16_t fast[512];  // by the next 9 bits: symbol << 8 | length for codes of at most 9 bits, else 0
  // By the next 10 bits, for codes with a nonzero size whose bits and additional bits fit in them:
  // the value << 16 | run << 8 | bits used; else 0.
  int32_t fastValue[1024];
};

// A Huffman table as received, with its lookup.
struct HuffTable {
  uint8_t counts[16];     // codes of each length 1..16
  uint8_t symbols[256];
  uint16_t firstCode[17]; // first and last code of each length (lengths without codes: 0, 0)
  uint16_t lastCode[17];
  bool defined;
  HuffLookup lookup;
};

enum HuffClass : uint32_t { HUFF_DC = 0, HUFF_AC = 1 };

// Builds the canonical codes of T.81 Annex C and the lookup from counts and symbols.
// -1 (table left undefined) when there are more symbols than the class allows (DC 16, AC 162),
// when the counts over-fill the code space (a code word of all one-bits included, which T.81
// reserves), or when the lookup would need more than kMaxEntries entries.
int32_t Jpeg_BuildHuffman(HuffTable& table, HuffClass cls, const uint8_t counts[16], const uint8_t* symbols);

// What a scan keeps per component for block decoding.
struct JpegScanComponent {
  int16_t dcPredictor;
  const HuffLookup* dc;
  const HuffLookup* ac;
};

// Clears the block and decodes one block of quantised coefficients into it, natural (raster)
// order; the DC predictor is updated. -1 for an invalid code (DC: more than ten leading one-bits
// or a category above 11; AC: more than fifteen), a run past coefficient 63, or a reader failure.
int32_t Jpeg_DecodeBlock(BitReader* reader, JpegScanComponent& component, int16_t block[64]);

// Bits of a stuffed memory reader (kind 1) taken into a 64-bit word. Bytes are taken only while the byte
// after them is attached too (the stuffing rule looks at it), so that the end position found
// afterwards is the one the reader reaches by skipping.
class RawBits {
 public:
  RawBits() = default;
  explicit RawBits(const RawBitView& v) : data_(v.data), length_(v.length), start_(v.position), next_(v.position) {
    refill();
    if (count_ < v.offset) {
      ok_ = false;
      return;
    }
    word_ <<= v.offset;
    count_ -= v.offset;
  }
  bool ok() const { return ok_; }
  // At least n (<= 32) bits, or false.
  bool need(uint32_t n) {
    if (count_ < n) refill();
    return count_ >= n;
  }
  uint32_t show16() const { return static_cast<uint32_t>(word_ >> 48); }
  uint32_t top10() const { return static_cast<uint32_t>(word_ >> 54); }
  // The next code through the 9-bit table, else the two-level lookup.
  inline bool code(const HuffLookup& h, uint32_t maxCount, uint32_t& symbol, uint32_t& length) const;
  uint32_t peek(uint32_t skip, uint32_t n) const { return static_cast<uint32_t>((word_ << skip) >> (64 - n)); }
  void take(uint32_t n) {
    word_ <<= n;
    count_ -= n;
  }
  // Moves the reader to the byte holding the next bit. A 0x00 after 0xFF within the bytes taken
  // is always a dropped stuffing byte, so the raw offsets are found walking back from the end.
  void seek(BitReader* r) const {
    uint32_t p = next_;
    for (uint32_t back = (count_ + 7) / 8; back; --back) {
      --p;
      if (data_[p] == 0 && p > start_ && data_[p - 1] == 0xFF) --p;
    }
    bitReaderRawSeek(r, p, (8 - count_ % 8) % 8);
  }

 private:
  void refill() {
    if (count_ > 56) return;
    if (length_ > 8 && next_ < length_ - 8) {
      uint64_t w;
      std::memcpy(&w, data_ + next_, 8);
      w = __builtin_bswap64(w);
      const uint64_t x = ~w;
      if (((x - 0x0101010101010101u) & ~x & 0x8080808080808080u) == 0) {  // no 0xFF byte
        const uint32_t bytes = (64 - count_) / 8;
        const uint32_t spare = 64 - count_ - 8 * bytes;
        word_ |= (w >> count_) & (~uint64_t{0} << spare);
        count_ += 8 * bytes;
        next_ += bytes;
        return;
      }
    }
    while (count_ <= 56) {
      const uint32_t at = next_;
      if (at + 1 >= length_) return;
      const uint8_t v = data_[at];
      next_ = at + 1 + (v == 0xFF && data_[at + 1] == 0);
      word_ |= uint64_t{v} << (56 - count_);
      count_ += 8;
    }
  }

  const uint8_t* data_ = nullptr;
  uint32_t length_ = 0;
  uint32_t start_ = 0;
  uint32_t next_ = 0;
  uint64_t word_ = 0;
  uint32_t count_ = 0;
  bool ok_ = true;
};

// Consecutive blocks of a scan from one reader, taken from its memory in bulk while it is a
// kind-1 memory reader (the reader itself is moved only by sync() and by blocks that need the
// slow path): block for block the results of Jpeg_DecodeBlock, and after sync() its position.
class JpegBlockReader {
 public:
  explicit JpegBlockReader(BitReader* reader) : reader_(reader) {}
  // As Jpeg_DecodeBlock; with `quant`, the block then as Jpeg_Dequantize leaves it. `ac`, when
  // given, is false only when no AC coefficient was stored.
  int32_t decode(JpegScanComponent& component, int16_t block[64], const uint8_t* quant = nullptr, bool* ac = nullptr);
  // Moves the reader to the end of the last block; call before using the reader otherwise.
  void sync();

 private:
  BitReader* reader_;
  RawBits bits_;
  bool live_ = false;
};

// Each coefficient times its quantiser (natural order), kept in 16 bits.
void Jpeg_Dequantize(int16_t block[64], const uint8_t quant[64]);

// 8x8 inverse DCT (15-bit cosines; first pass rounded to 12 fractional bits, second to 20),
// saturated to 0..255; stores all 8 rows of the first `columns` (1..8) columns at dst with
// `stride`. The block's DC already carries the +1024 level shift.
void Jpeg_IdctBlock(const int16_t block[64], int32_t work[64], uint8_t* dst, uint32_t stride, uint32_t columns);

// Jpeg_IdctBlock without its test for a lone DC (the transform gives the same samples then),
// for callers that know the block has AC coefficients.
void Jpeg_IdctBlockAc(const int16_t block[64], int32_t work[64], uint8_t* dst, uint32_t stride, uint32_t columns);
// Jpeg_IdctBlock of a block whose coefficients but the DC are zero.
void Jpeg_DcBlock(int16_t dc, uint8_t* dst, uint32_t stride, uint32_t columns);

// The same transform in plain scalar code, without the shortcuts and vector paths: the reference
// the fast paths of Jpeg_IdctBlock equal bit for bit.
void Jpeg_IdctBlockPlain(const int16_t block[64], int32_t work[64], uint8_t* dst, uint32_t stride, uint32_t columns);

}  // namespace vorn::engine
