// Per-block steps of the baseline JPEG decoder: Huffman lookups, block decoding, dequantisation,
// inverse DCT with storage into a component plane.
#pragma once
#include <cstdint>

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

// Each coefficient times its quantiser (natural order), kept in 16 bits.
void Jpeg_Dequantize(int16_t block[64], const uint8_t quant[64]);

// 8x8 inverse DCT (15-bit cosines; first pass rounded to 12 fractional bits, second to 20),
// saturated to 0..255; stores all 8 rows of the first `columns` (1..8) columns at dst with
// `stride`. The block's DC already carries the +1024 level shift.
void Jpeg_IdctBlock(const int16_t block[64], int32_t work[64], uint8_t* dst, uint32_t stride, uint32_t columns);

// The same transform in plain scalar code, without the shortcuts and vector paths: the reference
// the fast paths of Jpeg_IdctBlock equal bit for bit.
void Jpeg_IdctBlockPlain(const int16_t block[64], int32_t work[64], uint8_t* dst, uint32_t stride, uint32_t columns);

}  // namespace vorn::engine
