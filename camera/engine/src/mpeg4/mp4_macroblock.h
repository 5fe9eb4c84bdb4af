// Macroblock-level tools of the MPEG-4 video decoder (ISO/IEC 14496-2 simple profile and the
// short video header): the macroblock record, the parsers of headers, motion vectors and
// coefficients, and the reconstruction (AC/DC prediction, inverse quantisation, IDCT, motion
// compensation).
#pragma once
#include <cstdint>

#include "vorn/engine/bit_reader.h"

namespace vorn::engine {

// Parser results besides 0.
inline constexpr int32_t kMp4Stuffing = 0x10001;                             // read the header again
inline constexpr int32_t kMp4Marker = static_cast<int32_t>(0x80010001);      // a marker bit was 0
inline constexpr int32_t kMp4HeaderFail = static_cast<int32_t>(0x80010004);  // P-VOP / short header

enum Mp4MbType : uint8_t { MB_INTER = 0, MB_INTER_Q = 1, MB_INTER4V = 2, MB_INTRA = 3, MB_INTRA_Q = 4 };

struct Mp4Macroblock {
  int32_t packet;  // video packet (GOB) number; -1 for the border entries
  uint8_t type;    // Mp4MbType
  uint8_t cbp;     // bits 5..2 luminance blocks 0..3, bits 1, 0 Cb, Cr
  int8_t dquant;   // change of the quantiser read with the header
  uint8_t quant;   // 1..31
  uint8_t dcScalerY, dcScalerC;
  uint8_t fcode;
  uint8_t acPred;  // ac_pred_flag
  uint8_t dcVlc;   // intra DC read by dct_dc_size
  uint8_t notCoded;
  uint8_t fourMv;
  uint8_t rows[6];           // rows of each block that may hold a coefficient (inter blocks)
  uint8_t coded[6];          // number of coefficients decoded per block (inter blocks)
  uint8_t positions[6][64];  // their raster positions
  int16_t mvCode[4][2];      // motion codes read (x, y)
  int16_t mvRes[4][2];       // their residuals
  int16_t mv[4][2];          // vectors of the four luminance blocks, half samples
  int16_t chromaSum[2];      // sum of the four vectors (x, y)
  int16_t dc[6];             // DC differentials of the six blocks
  int16_t pred[6][16];       // first row (0..7) and first column (8..15: DC, then 7 AC) per block
  Mp4Macroblock* aboveLeft;
  Mp4Macroblock* above;
  Mp4Macroblock* aboveRight;
  Mp4Macroblock* left;
};

using Mp4Blocks = int16_t[6][64];

// What the reconstruction needs of the picture.
struct Mp4Context {
  uint32_t stride;                         // luminance stride; chrominance uses half
  uint8_t* dst[6];                         // current store: the four luminance blocks and the two chroma blocks
  const uint8_t* ref[3];                   // reference store: the macroblock's co-located luma, Cb, Cr
  int32_t mvMinX, mvMaxX, mvMinY, mvMaxY;  // luminance 16x16 limits, half samples
  int32_t rounding;                        // 0 or 1
  int32_t fcode;
  bool shortHeader;
  Mp4Macroblock defaultMb;  // DC 1024, AC 0, quantiser 0, never intra
};

// Parsers (0, kMp4Stuffing, -1, kMp4Marker, kMp4HeaderFail).
int32_t Mp4Dec_ReadIntraMbHeader(BitReader* r, Mp4Macroblock* mb);
int32_t Mp4Dec_ReadIntraMbType(BitReader* r, Mp4Macroblock* mb);
int32_t Mp4Dec_ReadIntraMbCbpy(BitReader* r, Mp4Macroblock* mb);
int32_t Mp4Dec_ReadInterMbHeader(BitReader* r, Mp4Macroblock* mb);
int32_t Mp4Dec_ReadInterMbMotion(BitReader* r, Mp4Macroblock* mb);
int32_t Mp4Dec_ReadMbTextureHeader(BitReader* r, Mp4Macroblock* mb);
int32_t Mp4Dec_ReadIntraDcs(BitReader* r, Mp4Macroblock* mb);
int32_t Mp4Dec_ReadIntraBlocks(BitReader* r, Mp4Macroblock* mb, Mp4Blocks& blocks);
int32_t Mp4Dec_ReadIntraBlocksAc(BitReader* r, Mp4Macroblock* mb, Mp4Blocks& blocks);
int32_t Mp4Dec_ReadInterBlocks(BitReader* r, Mp4Macroblock* mb, Mp4Blocks& blocks);
int32_t Mp4Dec_ReadIntraBlocksRvlc(BitReader* r, Mp4Macroblock* mb, Mp4Blocks& blocks);
int32_t Mp4Dec_ReadInterBlocksRvlc(BitReader* r, Mp4Macroblock* mb, Mp4Blocks& blocks);
int32_t Mp4Dec_ReadShortIntraMbHeader(BitReader* r, Mp4Macroblock* mb);
int32_t Mp4Dec_ReadShortInterMbHeader(BitReader* r, Mp4Macroblock* mb);
int32_t Mp4Dec_ReadShortIntraBlocks(BitReader* r, Mp4Macroblock* mb, Mp4Blocks& blocks);
int32_t Mp4Dec_ReadShortInterBlocks(BitReader* r, Mp4Macroblock* mb, Mp4Blocks& blocks);
// The inter readers with the second inverse quantisation done as the levels are placed (the
// blocks then equal Mp4Dec_DequantInterMb's output; positions are not kept).
int32_t Mp4Dec_ReadInterBlocksDequant(BitReader* r, Mp4Macroblock* mb, Mp4Blocks& blocks);
int32_t Mp4Dec_ReadShortInterBlocksDequant(BitReader* r, Mp4Macroblock* mb, Mp4Blocks& blocks);

// Motion vectors: prediction by ISO/IEC 14496-2 7.6.5 (a candidate outside the VOP or in another
// packet is invalid: one invalid counts as zero, two give the remaining one, three give zero).
void Mp4Dec_DecodeMv(Mp4Context* c, Mp4Macroblock* mb);
void Mp4Dec_DecodeMv4(Mp4Context* c, Mp4Macroblock* mb);
void Mp4Dec_DecodeMvShort(Mp4Context* c, Mp4Macroblock* mb);
int32_t Mp4Dec_Median3(int32_t a, int32_t b, int32_t c);

// Reconstruction.
void Mp4Dec_PredictIntraDcAc(Mp4Context* c, Mp4Macroblock* mb, Mp4Blocks& blocks);
void Mp4Dec_CopyBlocks(const int16_t* in, int16_t* out);
void Mp4Dec_RescanAltHorizontal(const int16_t* in, int16_t* out);
void Mp4Dec_RescanAltVertical(const int16_t* in, int16_t* out);
void Mp4Dec_DequantIntraMb(Mp4Macroblock* mb, Mp4Blocks& blocks);
void Mp4Dec_DequantInterMb(Mp4Macroblock* mb, Mp4Blocks& blocks);
void Mp4Dec_IdctIntraMb(Mp4Context* c, Mp4Macroblock* mb, Mp4Blocks& blocks);
void Mp4Dec_IdctAddInterMb(Mp4Context* c, Mp4Macroblock* mb, Mp4Blocks& blocks);
void Mp4Dec_CopyMacroblock(Mp4Context* c, Mp4Macroblock* mb);
void Mp4Dec_PredictMb1MvR0(Mp4Context* c, Mp4Macroblock* mb);
void Mp4Dec_PredictMb1MvR1(Mp4Context* c, Mp4Macroblock* mb);
void Mp4Dec_PredictMb4MvR0(Mp4Context* c, Mp4Macroblock* mb);
void Mp4Dec_PredictMb4MvR1(Mp4Context* c, Mp4Macroblock* mb);
void Mp4Dec_PredictChromaR0(Mp4Context* c, Mp4Macroblock* mb);
void Mp4Dec_PredictChromaR1(Mp4Context* c, Mp4Macroblock* mb);

// The 8x8 inverse transform of one block (raster order, `rows` leading rows may be non-zero):
// into dst clamped (add = false) or added to dst and clamped (add = true).
void Mp4Dec_Idct(const int16_t* block, uint32_t rows, uint8_t* dst, uint32_t stride, bool add);
// The transform alone (no clamping).
void Mp4Dec_IdctRaw(const int16_t* block, uint32_t rows, int32_t* out);
// The transform in plain code, which the vector form must equal.
void Mp4Dec_IdctRawPlain(const int16_t* block, uint32_t rows, int32_t* out);

}  // namespace vorn::engine
