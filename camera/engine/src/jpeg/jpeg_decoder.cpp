// The baseline JPEG decoder: markers and segments, scans with restart recovery, component planes,
// deblocking and output.
#include "vorn/engine/jpeg_decoder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "jpeg/jpeg_block.h"
#include "jpeg/jpeg_decoder_internal.h"
#include "post/deblock.h"
#include "tables/jpeg_tables.h"
#include "video/pixel_writer.h"
#include "video/video_decoder.h"

namespace {

using namespace vorn::engine;

// Markers (T.81 Table B.1).
enum Marker : uint32_t {
  M_SOF0 = 0xFFC0,
  M_DHT = 0xFFC4,
  // The eight restart markers 0xFFD0 to 0xFFD7 differ only in their low three bits, which is what
  // lets findRestart match them with one mask.
  M_RST0 = 0xFFD0,
  M_SOI = 0xFFD8,
  M_EOI = 0xFFD9,
  M_SOS = 0xFFDA,
  M_DQT = 0xFFDB,
  M_DNL = 0xFFDC,
  M_DRI = 0xFFDD,
  M_APP0 = 0xFFE0,
  M_APP15 = 0xFFEF,
};

// Sampling layouts.
enum Layout : uint32_t { LAYOUT_420_OR_GREY = 0, LAYOUT_422 = 1, LAYOUT_444 = 2 };

// Frame-header fields of one component and the geometry derived from them. parseSof0 fills all of
// it except `scan`, whose tables decodeScan sets.
struct Component {
  uint32_t id, h, v, tq;
  uint32_t width, height;                 // samples
  uint32_t blocksAcross, blocksDown;      // blocks holding samples
  JpegScanComponent scan;
  uint8_t* plane;                         // stride = width, room for whole blocks down
};

// The sum is formed in 64 bits, so it cannot wrap for picture sizes; b must not be 0. Rounding up
// keeps partial samples and blocks: 33 samples need ceilDiv(33, 8) = 5 blocks.
uint32_t ceilDiv(uint64_t a, uint64_t b) { return static_cast<uint32_t>((a + b - 1) / b); }
uint32_t roundUp8(uint32_t n) { return (n + 7) & ~7u; }

}  // namespace

// Lives at the start of the block taken by JpegDec_Open, with the three planes directly behind it.
// Quantiser and Huffman tables stay in place from picture to picture; only the flags in seenTables
// are reset.
struct JpegDecoder {
  VideoDecoderCommon common;
  uint64_t planeBytes;                    // capacity of each component plane
  uint8_t* planes[3];
  Component comp[3];
  uint32_t compCount;
  uint32_t width, height, hmax, vmax, layout;
  uint32_t restartInterval;
  bool seenTables[2];                     // quantisation, Huffman segment in this picture
  uint8_t quant[4][64];                   // natural order
  HuffTable huff[2][2];                   // [class][number]
  // Blocks alternate between two buffers: a block's transform runs after the next block is
  // decoded, when the coefficients stored one by one have left the store buffer.
  int16_t blocks[2][64];
  // Buffer the next block is decoded into. While a block is pending it sits in the other one, so
  // decoding cannot overwrite it.
  uint32_t nextBuffer;
  // The one block that is decoded and dequantised but not yet in its plane. `ac` false means that
  // only its DC can be nonzero.
  struct {
    bool waiting, ac;
    uint32_t index, bx, by, buffer;
  } pending;
  int32_t work[64];
  // A 16-bit length that counts its own two bytes leaves at most 65533 bytes of payload, so every
  // segment fits.
  uint8_t segment[65536];
  JpegBlockObserver observer;
  void* observerUser;
};

namespace {

// Height is rounded up because a block is stored with all its 8 rows; width is not, because
// flushBlock clips the columns. For a maximum of 100 x 50 a plane takes 100 * 56 = 5600 bytes.
uint64_t planeCapacity(const VideoDecoderDesc& d) { return uint64_t{d.maxWidth} * roundUp8(d.maxHeight); }
uint64_t ownBytes(const VideoDecoderDesc& d) { return sizeof(JpegDecoder) + 3 * planeCapacity(d); }

// ---- segments --------------------------------------------------------------------------------

// Reads the marker, the length and the payload (length - 2 bytes) of a segment into d.segment.
bool readSegment(JpegDecoder& d, uint32_t& length) {
  uint8_t head[4];
  if (BitReader_CopyOut(d.common.reader, head, 4) != 0) return false;
  length = (uint32_t{head[2]} << 8) | head[3];
  // The length field includes itself; a value below 2 would wrap in the subtraction that follows.
  if (length < 2) return false;
  length -= 2;
  return BitReader_CopyOut(d.common.reader, d.segment, length) == 0;
}

// Skips a segment by its length field.
bool skipSegment(JpegDecoder& d) {
  uint8_t head[4];
  if (BitReader_CopyOut(d.common.reader, head, 4) != 0) return false;
  const uint32_t length = (uint32_t{head[2]} << 8) | head[3];
  return length >= 2 && BitReader_SkipBytes(d.common.reader, length - 2) == 0;
}

// One segment may carry several tables back to back. On failure the tables already built from it
// stay replaced, but the segment does not count as seen.
bool parseDht(JpegDecoder& d, uint32_t length) {
  const uint8_t* p = d.segment;
  const uint8_t* end = p + length;
  while (p < end) {
    // 17 bytes are the class and number byte plus the sixteen code counts; the symbols follow, as
    // many as the counts add up to.
    if (end - p < 17) return false;
    const uint32_t cls = p[0] >> 4, number = p[0] & 15;
    if (cls > 1 || number > 1) return false;
    uint32_t total = 0;
    for (int i = 0; i < 16; ++i) total += p[1 + i];
    // The sum of the counts is tested before the symbols are touched, so the builder does not read
    // past the payload.
    if (uint32_t(end - p) < 17 + total) return false;
    if (Jpeg_BuildHuffman(d.huff[cls][number], static_cast<HuffClass>(cls), p + 1, p + 17) != 0) return false;
    p += 17 + total;
  }
  d.seenTables[1] = true;
  return true;
}

// Tables of 65 bytes each, one byte for precision and number and 64 quantisers; only 8-bit
// precision is accepted.
bool parseDqt(JpegDecoder& d, uint32_t length) {
  const uint8_t* p = d.segment;
  const uint8_t* end = p + length;
  while (p < end) {
    if (end - p < 65) return false;
    const uint32_t precision = p[0] >> 4, number = p[0] & 15;
    if (precision != 0 || number > 3) return false;
    // Values arrive in zigzag order and are stored in natural order, the order of the decoded
    // coefficients they multiply.
    for (int k = 0; k < 64; ++k) d.quant[number][tables::jpeg::zigzag[k]] = p[1 + k];
    p += 65;
  }
  d.seenTables[0] = true;
  return true;
}

bool parseDri(JpegDecoder& d, uint32_t length) {
  if (length < 2) return false;
  // Counted in MCUs; 0 switches restart handling off in decodeScan.
  d.restartInterval = (uint32_t{d.segment[0]} << 8) | d.segment[1];
  return true;
}

// Application segment: its data into the user-data buffer as far as the capacity allows.
bool copyApp(JpegDecoder& d) {
  uint8_t head[4];
  BitReader* r = d.common.reader;
  if (BitReader_CopyOut(r, head, 4) != 0) return false;
  const uint32_t length = (uint32_t{head[2]} << 8) | head[3];
  if (length < 2) return false;
  // Without a user-data buffer the room is 0 and the whole payload is skipped.
  uint32_t room = d.common.userData ? d.common.userDataCapacity - d.common.userDataUsed : 0;
  // What does not fit is dropped without an error: with 100 bytes of payload and room for 40, 40
  // are copied and 60 skipped. Payloads of successive segments are joined with nothing between
  // them.
  const uint32_t copy = std::min(length - 2, room);
  if (BitReader_CopyOut(r, d.common.userData + d.common.userDataUsed, copy) != 0) return false;
  d.common.userDataUsed += copy;
  return BitReader_SkipBytes(r, length - 2 - copy) == 0;
}

// The segments that may stand both before the frame header and between scans; false on failure.
// `handled` tells whether the marker was one of them.
bool tableSegment(JpegDecoder& d, uint32_t marker, bool& handled) {
  handled = true;
  uint32_t length;
  switch (marker) {
    case M_DHT: return readSegment(d, length) && parseDht(d, length);
    case M_DQT: return readSegment(d, length) && parseDqt(d, length);
    case M_DRI: return readSegment(d, length) && parseDri(d, length);
    default:
      if (marker >= M_APP0 && marker <= M_APP15) return copyApp(d);
      // The reader has not moved here, so the caller still finds the marker in front of it and
      // decides what to do.
      handled = false;
      return true;
  }
}

// ---- frame header ---------------------------------------------------------------------------

bool parseSof0(JpegDecoder& d) {
  uint32_t length;
  if (!readSegment(d, length) || length < 6) return false;
  const uint8_t* p = d.segment;
  if (p[0] != 8) return false;  // sample precision
  d.height = (uint32_t{p[1]} << 8) | p[2];
  d.width = (uint32_t{p[3]} << 8) | p[4];
  const uint32_t n = p[5];
  if ((n != 1 && n != 3) || length < 6 + 3 * n) return false;
  d.hmax = d.vmax = 1;
  for (uint32_t i = 0; i < n; ++i) {
    Component& c = d.comp[i];
    c.id = p[6 + 3 * i];
    c.h = p[7 + 3 * i] >> 4;
    c.v = p[7 + 3 * i] & 15;
    c.tq = p[8 + 3 * i];
    // Factors of at least 1 keep hmax and vmax nonzero for the divisions below, and tq indexes the
    // four quantiser tables.
    if (c.h < 1 || c.h > 4 || c.v < 1 || c.v > 4 || c.tq > 3) return false;
    d.hmax = std::max(d.hmax, c.h);
    d.vmax = std::max(d.vmax, c.v);
  }
  d.compCount = n;
  if (n == 1) {
    // For a single component hmax and vmax are its own factors, so they cancel and the plane has
    // the picture's size whatever they are.
    d.layout = LAYOUT_420_OR_GREY;
  } else {
    const Component* c = d.comp;
    auto both = [&](uint32_t h, uint32_t v) { return c[1].h == h && c[1].v == v && c[2].h == h && c[2].v == v; };
    // The first component must have the largest factors, which makes its plane full size, as
    // writeOutput expects.
    if (c[0].h != d.hmax || c[0].v != d.vmax) return false;
    // Only the ratios count: luma 2x2 with chroma 1x1 and luma 4x2 with chroma 2x1 are both 4:2:0,
    // while luma 2x1 with chroma 1x1 falls to the 4:2:2 test.
    if (d.hmax % 2 == 0 && d.vmax % 2 == 0 && both(d.hmax / 2, d.vmax / 2)) d.layout = LAYOUT_420_OR_GREY;
    else if (d.hmax % 2 == 0 && both(d.hmax / 2, d.vmax)) d.layout = LAYOUT_422;
    else if (both(d.hmax, d.vmax)) d.layout = LAYOUT_444;
    else return false;
  }
  // A second pass, because the sizes depend on the final hmax and vmax.
  for (uint32_t i = 0; i < n; ++i) {
    Component& c = d.comp[i];
    c.width = ceilDiv(uint64_t{d.width} * c.h, d.hmax);
    c.height = ceilDiv(uint64_t{d.height} * c.v, d.vmax);
    // This bound keeps every later store within planeCapacity, which was computed from the same
    // maxima.
    if (c.width > d.common.maxWidth || c.height > d.common.maxHeight) return false;
    c.blocksAcross = ceilDiv(c.width, 8);
    c.blocksDown = ceilDiv(c.height, 8);
    c.plane = d.planes[i];
  }
  return true;
}

// ---- scans ----------------------------------------------------------------------------------

// Transforms the decoded block waiting for it into its plane.
void flushBlock(JpegDecoder& d) {
  if (!d.pending.waiting) return;
  d.pending.waiting = false;
  const Component& c = d.comp[d.pending.index];
  const int16_t* block = d.blocks[d.pending.buffer];
  const uint32_t bx = d.pending.bx, by = d.pending.by;
  // Clips the last block column: at width 17, block 2 stores 17 - 16 = 1 column. The result is at
  // least 1 because decodeBlock queues only blocks with bx below blocksAcross.
  const uint32_t columns = std::min(8u, c.width - bx * 8);
  uint8_t* dst = c.plane + size_t{by} * 8 * c.width + size_t{bx} * 8;
  if (!d.pending.ac) Jpeg_DcBlock(block[0], dst, c.width, columns);
  else Jpeg_IdctBlockAc(block, d.work, dst, c.width, columns);
}

// Decodes one block of component c at block (bx, by); when it lies in the plane it is stored
// there after the next block's decoding (or at flushBlock).
void decodeBlock(JpegDecoder& d, JpegBlockReader& blocks, uint32_t index, uint32_t bx, uint32_t by) {
  Component& c = d.comp[index];
  int16_t* block = d.blocks[d.nextBuffer];
  // Without an observer the coefficients come dequantised.
  const uint8_t* quant = d.observer ? nullptr : d.quant[c.tq];
  // Starts as true so that the full transform is used unless the decoder reports a block without
  // AC coefficients.
  bool ac = true;
  if (blocks.decode(c.scan, block, quant, &ac) != 0) return;  // the plane keeps its samples
  // Padding blocks still have to be decoded, to consume their bits and keep the DC predictor in
  // step, but the buffer is simply reused.
  if (bx >= c.blocksAcross || by >= c.blocksDown) return;     // MCU padding
  if (d.observer) {
    d.observer(d.observerUser, index, bx, by, block);
    Jpeg_Dequantize(block, d.quant[c.tq]);
  }
  // Level shift ahead of the transform: a DC of 1024 contributes 1024 / 8 = 128 to each sample.
  block[0] = static_cast<int16_t>(block[0] + 1024);
  // The earlier block must go to its plane before `pending` is overwritten, or it would be lost.
  flushBlock(d);
  d.pending = {true, ac, index, bx, by, d.nextBuffer};
  d.nextBuffer ^= 1;
}

void resetPredictors(JpegDecoder& d) {
  for (uint32_t i = 0; i < d.compCount; ++i) d.comp[i].scan.dcPredictor = 0;
}

// After an interval: finds the next restart marker, skipping bytes up to the scan's limit.
// Returns the marker's number, or -1.
int32_t findRestart(JpegDecoder& d, uint64_t& skipped, uint64_t limit) {
  BitReader* r = d.common.reader;
  if (BitReader_Align(r) != 0) return -1;
  for (;;) {
    const uint32_t m = BitReader_ShowAligned(r);
    if ((m & 0xFFF8u) == M_RST0) {
      if (BitReader_SkipBytes(r, 2) != 0) return -1;
      return static_cast<int32_t>(m & 7);
    }
    // `skipped` is carried through all searches of a scan, so the limit bounds their sum and not
    // each one.
    if (++skipped > limit) {
      std::fputs("can not find RST marker!\n", stderr);
      return -1;
    }
    // Steps by single bytes, since after damaged data the marker can begin at any byte.
    if (BitReader_SkipBytes(r, 1) != 0) return -1;
  }
}

// SOS: the scan's components are the next frame components in frame order.
bool decodeScan(JpegDecoder& d, uint32_t& decoded) {
  uint32_t length;
  if (!readSegment(d, length) || length < 1) return false;
  const uint8_t* p = d.segment;
  const uint32_t ns = p[0];
  // After the count and two bytes per component come three more bytes that are required but not
  // used, hence 4 + 2 * ns.
  if (ns < 1 || ns > d.compCount - decoded || length < 4 + 2 * ns) return false;
  for (uint32_t i = 0; i < ns; ++i) {
    Component& c = d.comp[decoded + i];
    const uint32_t dcTable = p[2 + 2 * i] >> 4, acTable = p[2 + 2 * i] & 15;
    if (p[1 + 2 * i] != c.id || dcTable > 1 || acTable > 1) return false;
    if (!d.huff[HUFF_DC][dcTable].defined || !d.huff[HUFF_AC][acTable].defined) return false;
    c.scan.dc = &d.huff[HUFF_DC][dcTable].lookup;
    c.scan.ac = &d.huff[HUFF_AC][acTable].lookup;
  }
  const uint32_t first = decoded;
  uint32_t across, down;
  // A scan of one component codes just the blocks that hold its samples; an interleaved one codes
  // whole MCUs. At width 33 in 4:2:0 luma has 5 blocks across, but 3 MCUs carry 6, and decodeBlock
  // drops the sixth.
  if (ns == 1) {
    across = d.comp[first].blocksAcross;
    down = d.comp[first].blocksDown;
  } else {
    across = ceilDiv(d.width, 8 * d.hmax);
    down = ceilDiv(d.height, 8 * d.vmax);
  }
  const uint64_t total = uint64_t{across} * down;
  const uint64_t limit = ns == 1 ? uint64_t{d.width} * d.height / 2 : uint64_t{d.width} * d.height;
  const uint32_t interval = d.restartInterval;
  uint64_t skipped = 0;
  uint32_t previous = 7;  // the first interval counts as following RST7
  resetPredictors(d);
  JpegBlockReader blocks(d.common.reader);
  // A zero width or height makes `total` 0, so the division by `across` is not reached.
  for (uint64_t mcu = 0; mcu < total;) {
    const uint32_t mx = static_cast<uint32_t>(mcu % across), my = static_cast<uint32_t>(mcu / across);
    if (ns == 1) {
      decodeBlock(d, blocks, first, mx, my);
    } else {
      for (uint32_t i = first; i < first + ns; ++i) {
        const Component& c = d.comp[i];
        for (uint32_t v = 0; v < c.v; ++v)
          for (uint32_t h = 0; h < c.h; ++h) decodeBlock(d, blocks, i, mx * c.h + h, my * c.v + v);
      }
    }
    ++mcu;
    if (interval && mcu % interval == 0 && mcu < total) {
      // The block reader takes bytes ahead of the real reader, which must be moved to the true
      // position before findRestart uses it.
      blocks.sync();
      const int32_t number = findRestart(d, skipped, limit);
      if (number < 0) {
        // A block left waiting would otherwise be stored during a later picture, with that
        // picture's geometry.
        flushBlock(d);
        return false;
      }
      // Intervals lost with their markers are left as they are.
      uint32_t advance = (static_cast<uint32_t>(number) - previous) & 7;
      // Marker numbers repeat modulo 8, so seeing the same number again means eight intervals
      // further on.
      if (advance == 0) advance = 8;
      previous = static_cast<uint32_t>(number);
      // `mcu / interval - 1` is the interval just decoded. With interval 4, mcu 8 and previous 0,
      // finding RST1 gives (2 - 1 + 1) * 4 = 8 and nothing is skipped; RST3 gives (2 - 1 + 3) * 4
      // = 16, leaving MCUs 8 to 15 untouched. A result past `total` ends the scan.
      mcu = (mcu / interval - 1 + advance) * interval;
      resetPredictors(d);
    }
  }
  blocks.sync();
  flushBlock(d);
  decoded += ns;
  return BitReader_Align(d.common.reader) == 0;  // the scan's last byte is padded
}

// ---- one picture ----------------------------------------------------------------------------

bool decodePicture(JpegDecoder& d) {
  BitReader* r = d.common.reader;
  if (BitReader_Load(r) != 0) return false;
  // The search advances two bytes at a time, so SOI is found only at an even distance from the
  // starting position.
  while (BitReader_ShowAligned(r) != M_SOI) {
    if (BitReader_SkipBytes(r, 2) != 0) return false;
  }
  if (BitReader_SkipBytes(r, 2) != 0) return false;
  d.common.userDataUsed = 0;
  d.restartInterval = 0;
  d.seenTables[0] = d.seenTables[1] = false;

  for (;;) {
    const uint32_t marker = BitReader_ShowAligned(r);
    if (marker == M_SOF0) break;
    bool handled;
    if (!tableSegment(d, marker, handled)) return false;
    if (!handled && !skipSegment(d)) return false;
  }
  if (!parseSof0(d)) return false;

  // Runs until the scans have covered all components of the frame; decodeScan advances `decoded`.
  for (uint32_t decoded = 0; decoded < d.compCount;) {
    const uint32_t marker = BitReader_ShowAligned(r);
    bool handled;
    if (!tableSegment(d, marker, handled)) return false;
    if (handled) continue;
    if (marker == M_DNL) {
      // Marker, length and line count, two bytes each; the height from the frame header stays in
      // force.
      if (BitReader_SkipBytes(r, 6) != 0) return false;
    } else if (marker == M_SOS) {
      if (!d.seenTables[0] || !d.seenTables[1]) return false;
      if (!decodeScan(d, decoded)) return false;
    } else if (!skipSegment(d)) {
      return false;
    }
  }
  // EOI has to follow the last scan directly; any other segment there fails the picture.
  if (BitReader_Align(r) != 0 || BitReader_ShowAligned(r) != M_EOI) return false;
  return BitReader_SkipBytes(r, 2) == 0;
}

void writeOutput(JpegDecoder& d) {
  const Component* c = d.comp;
  // Set up for grey, with no chroma planes; three components fill in the rest. Both chroma planes
  // share one stride because parseSof0 demands equal factors for them.
  YuvPicture p{c[0].plane, c[0].width, nullptr, nullptr, 0, d.width, d.height, 0, 0};
  if (d.compCount == 3) {
    p.cb = c[1].plane;
    p.cr = c[2].plane;
    p.cStride = c[1].width;
    p.hShift = d.layout == LAYOUT_444 ? 0 : 1;
    p.vShift = d.layout == LAYOUT_420_OR_GREY ? 1 : 0;
  }
  videoWriteOutput(d.common.output, p);
}

}  // namespace

ENGINE_API uint32_t JpegDec_QuerySize(const VideoDecoderDesc* desc) {
  if (!desc) return 0;
  return videoQuerySize(*desc, ownBytes(*desc));
}

ENGINE_API int32_t JpegDec_Open(JpegDecoder** slot, const VideoDecoderDesc* desc) {
  if (!slot || !desc || VersionWord_Check(desc->version, kVersionJpegDecoder) != ENGINE_OK) return -1;
  const uint32_t size = JpegDec_QuerySize(desc);
  if (size == 0) return -1;
  const VideoBlock block = videoTakeBlock(*desc, size);
  if (!block.base) return -1;
  static_assert(alignof(JpegDecoder) <= 8, "the state is placed on 8 bytes");
  // Value initialisation zeroes the state: no Huffman table is defined, no block is pending and no
  // observer is set.
  JpegDecoder* d = new (block.base) JpegDecoder{};
  uint8_t* at = block.base + sizeof(JpegDecoder);
  d->planeBytes = planeCapacity(*desc);
  for (auto& plane : d->planes) {
    plane = at;
    at += d->planeBytes;
  }
  // The common part begins after the state and planes, rounded up to 8 bytes, so this offset has
  // to agree with the ownBytes figure given to videoQuerySize. On failure the caller's slot is
  // left unchanged.
  if (videoOpenCommon(d->common, *desc, block, block.base + alignUp8(ownBytes(*desc))) != 0) {
    videoReleaseBlock(block);
    return -1;
  }
  *slot = d;
  return 0;
}

ENGINE_API int32_t JpegDec_Control(JpegDecoder* d, const VideoDecoderControl* control) {
  if (!d || !control) return -1;
  return videoControl(d->common, *control);
}

ENGINE_API int32_t JpegDec_DecodeFrame(JpegDecoder* d, VideoFrameInfo* info) {
  if (!d || !info) return -1;
  // A failed picture leaves `info` unwritten and produces no output, though its planes may already
  // be partly overwritten.
  if (!decodePicture(*d)) return -1;
  info->width = d->width;
  info->height = d->height;
  info->userDataBytes = d->common.userDataUsed;
  info->consumedOrRate = BitReader_GetConsumed(d->common.reader);
  if (d->common.deblocking) {
    for (uint32_t i = 0; i < d->compCount; ++i) {
      const Component& c = d->comp[i];
      // Filters the plane in place with half the component's DC quantiser as strength, for example
      // 16 / 2 = 8. It must run before writeOutput, and jpegPlanes then shows the filtered
      // samples.
      Deblock_Plane(c.plane, c.width, c.height, d->quant[c.tq][0] / 2);
    }
  }
  writeOutput(*d);
  BitReader_Discard(d->common.reader);
  return 0;
}

ENGINE_API int32_t JpegDec_Close(JpegDecoder** slot) {
  if (!slot || !*slot) return -1;
  JpegDecoder* d = *slot;
  if (videoCloseCommon(d->common) != 0) return -1;  // frees an own block: d is gone
  *slot = nullptr;
  return 0;
}

namespace vorn::engine {

// A null observer returns decodeBlock to dequantising while it decodes.
void jpegSetBlockObserver(JpegDecoder* d, JpegBlockObserver observer, void* user) {
  d->observer = observer;
  d->observerUser = user;
}

// The views point into the decoder's own planes, so the next decoded picture overwrites them and
// closing ends their life. Entries beyond the returned count are not written.
uint32_t jpegPlanes(const JpegDecoder* d, JpegPlaneView planes[3]) {
  for (uint32_t i = 0; i < d->compCount; ++i) planes[i] = {d->comp[i].plane, d->comp[i].width, d->comp[i].height};
  return d->compCount;
}

}  // namespace vorn::engine
