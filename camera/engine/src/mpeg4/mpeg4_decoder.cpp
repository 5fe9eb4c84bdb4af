// The MPEG-4 video decoder: sequence, VOL, GOV, VOP and short-header picture headers, the
// picture-level macroblock loops (plain, video packets, data partitioning, reversible VLC, short
// header with GOBs), the three picture stores, padding, rotation, time stamps and output.
#include "vorn/engine/mpeg4_decoder.h"

#include <cstring>
#include <new>

#include "mpeg4/mp4_macroblock.h"
#include "mpeg4/mpeg4_decoder_internal.h"
#include "post/deblock.h"
#include "tables/mpeg4_tables.h"
#include "video/pixel_writer.h"
#include "video/video_decoder.h"

using namespace vorn::engine;
namespace t = vorn::engine::tables::mpeg4;

namespace {

// Luminance samples of padding on each side of a store; chrominance has half. The vector limits in
// pointMb let a block lie wholly inside this border, so the two have to change together.
constexpr uint32_t kBorder = 16;

struct Store {
  uint8_t* base;  // the store's memory
  uint8_t* y;     // visible origin of each plane
  uint8_t* cb;
  uint8_t* cr;
  uint32_t seconds;
  uint32_t ticks;
};

}  // namespace

// The state sits at the start of the memory block taken in Mpeg4Dec_Open, and the stores, the
// deblocking buffer and the tables follow it in the same block. The pointers to them address parts
// of that block and are not freed one by one.
struct Mpeg4Decoder {
  VideoDecoderCommon common;
  // Sequence.
  uint32_t profile;
  uint32_t verid, priority, objectType, aspect;
  uint32_t timeResolution, timeBits;
  uint32_t width, height;
  bool resync, partitioned, rvlc;
  bool shortHeader;
  uint32_t sourceFormat;
  // Derived.
  uint32_t stride, paddedHeight, mbWidth, mbHeight, mbCount, mbBits;
  // reinit asks the next frame to lay out the picture again, initialised says that the derived
  // sizes and the table are set up, and sizeFailed remembers a rejected size so that a repeated
  // header with the same values is tried once more.
  bool reinit, initialised, sizeFailed;
  // VOP.
  uint32_t vopType, rounding, dcThreshold, quant, fcode, resyncLength;
  uint32_t baseSeconds, prevTr;
  int32_t packet;
  // Stores.
  uint32_t storeBytes;
  Store stores[2];
  uint32_t cur;  // index of the current store; 1 - cur is the reference
  uint8_t* deblock;
  Mp4Macroblock* table;
  uint32_t tableEntries;
  Mp4Context ctx;
  int16_t blocks[1][6][64];  // coefficients of the macroblock being decoded
  // Output.
  bool ready;
  uint32_t outSeconds, outTicks;
  Mp4Macroblock** pending;  // the macroblocks of one data-partitioned packet
  // The quantiser from the picture header, kept apart because quant moves on with the macroblocks;
  // the deblocking strength comes from this one.
  uint32_t vopQuant;
};

namespace {

uint32_t mbColumns(uint32_t w) { return (w + 15) / 16; }

// Sizes laid out for the descriptor's maxima.
struct Layout {
  uint64_t storeBytes, deblockBytes, tableEntries, total;
};
Layout layoutOf(const VideoDecoderDesc& d) {
  Layout l{};
  // For 176 x 144: mw = 11, mh = 9, pw = 208, ph = 176, so a store takes 36608 luminance and 2 *
  // 9152 chrominance bytes, 54912 together. The table has an extra column on either side and an
  // extra row above, 13 * 10 = 130 entries. The parts and their rounding must match what
  // Mpeg4Dec_Open hands out.
  const uint64_t mw = mbColumns(d.maxWidth), mh = mbColumns(d.maxHeight);
  const uint64_t pw = mw * 16 + 2 * kBorder, ph = mh * 16 + 2 * kBorder;
  l.storeBytes = alignUp8(pw * ph + 2 * (pw / 2) * (ph / 2));
  l.deblockBytes =
      alignUp8(uint64_t{d.maxWidth} * d.maxHeight + 2 * uint64_t{(d.maxWidth + 1) / 2} * ((d.maxHeight + 1) / 2));
  l.tableEntries = (mw + 2) * (mh + 1);
  l.total = alignUp8(sizeof(Mpeg4Decoder)) + 2 * l.storeBytes + l.deblockBytes +
            alignUp8(l.tableEntries * sizeof(Mp4Macroblock)) + alignUp8(l.tableEntries * sizeof(Mp4Macroblock*));
  return l;
}

bool tooLarge(const VideoDecoderDesc& d) {
  return d.maxWidth == 0 || d.maxHeight == 0 || d.maxWidth > 4096 || d.maxHeight > 4096;
}

// ---- bit access ----

inline uint32_t show(BitReader* r) { return BitReader_Show(r); }
inline bool skip(BitReader* r, uint32_t n) { return BitReader_Skip(r, n) == 0; }
inline bool bits(BitReader* r, uint32_t n, uint32_t& v) {
  // A zero length is answered here, since the shift by 32 - n below would be undefined; timeBits
  // is 0 when the time resolution is 1. Lengths above 24 are read in two pieces, 25 as 9 + 16 and
  // 32 as 16 + 16. BitReader_Read delivers the bits at the top of the word, hence the final shift.
  if (n == 0) {
    v = 0;
    return true;
  }
  uint32_t w = 0;
  if (n > 24) {
    uint32_t hi, lo;
    if (!bits(r, n - 16, hi) || !bits(r, 16, lo)) return false;
    v = (hi << 16) | lo;
    return true;
  }
  if (BitReader_Read(r, n, &w) != 0) return false;
  v = w >> (32 - n);
  return true;
}
inline bool marker(BitReader* r) {
  uint32_t m;
  return bits(r, 1, m) && m == 1;
}

// Goes to the next byte boundary; when already there, skips one whole byte.
bool alignOrByte(BitReader* r) {
  // The consumed count tells whether the alignment moved at all. If not, the cursor was already on
  // a boundary, where the stuffing is one whole byte.
  const uint32_t before = BitReader_GetConsumed(r);
  if (BitReader_Align(r) != 0) return false;
  return BitReader_GetConsumed(r) != before || skip(r, 8);
}

// next_start_code stuffing (a zero bit and ones up to the byte boundary) when present.
bool stuffingHere(BitReader* r) { return BitReader_ShowFilled(r) == 0x7FFFFFFFu; }
void skipStuffing(BitReader* r) {
  if (stuffingHere(r))
    alignOrByte(r);
  else
    BitReader_Align(r);
}

// A start code (or the end of the data) behind the stuffing.
bool startCodeFollows(BitReader* r) { return stuffingHere(r) && (BitReader_ShowAligned(r) >> 8) <= 1; }

// A resync marker of `length` bits behind the stuffing.
bool resyncFollows(BitReader* r, uint32_t length) {
  // The marker is length - 1 zeros and a one, so the top bits read as 1: for length 17 the shift
  // is 15.
  return stuffingHere(r) && (BitReader_ShowAligned(r) >> (32 - length)) == 1;
}

// Byte-aligned: skips bytes until the next 32 bits are a start code 0x000001xx with xx in
// [lo, hi]; false at the end of the data.
bool seekStartCode(BitReader* r, uint32_t lo, uint32_t hi) {
  if (BitReader_Align(r) != 0) return false;
  for (;;) {
    const uint32_t b = show(r);
    if ((b >> 8) == 1 && (b & 0xFF) >= lo && (b & 0xFF) <= hi) return true;
    if (!skip(r, 8)) return false;
  }
}

// User data segments (0x1B2) at the cursor (after the stuffing of the previous header).
void readUserData(Mpeg4Decoder* d) {
  BitReader* r = d->common.reader;
  skipStuffing(r);
  if (show(r) != 0x1B2) return;
  // Consecutive segments are joined in the caller's buffer, and bytes beyond its capacity are
  // skipped. Running out of data ends the copy without an error. A later header with user data
  // starts again at offset 0.
  uint32_t copied = 0;
  while (show(r) == 0x1B2) {
    if (!skip(r, 32)) break;
    for (;;) {
      const uint32_t b = show(r);
      if ((b >> 8) == 1) break;
      if (!skip(r, 8)) {
        d->common.userDataUsed = copied;
        return;
      }
      if (d->common.userData && copied < d->common.userDataCapacity)
        d->common.userData[copied++] = static_cast<uint8_t>(b >> 24);
    }
  }
  d->common.userDataUsed = copied;
}

// ---- sequence headers ----

struct Vol {
  // Filled by readVol and copied into the decoder by applyVol only after the whole header has
  // parsed, so a rejected header leaves the active sizes and flags as they were.
  uint32_t verid, priority, objectType, aspect, timeResolution, timeBits, width, height;
  bool resync, partitioned, rvlc;
};

int32_t readVol(Mpeg4Decoder* d, Vol& v) {
  BitReader* r = d->common.reader;
  const uint32_t sc = show(r);
  // Sixteen start codes are accepted, 0x120 to 0x12F. Further down, a field that switches on a
  // tool the decoder does not handle makes the header fail at once, before any picture is decoded
  // with it.
  if ((sc >> 4) != 0x12) return -1;
  uint32_t x;
  if (!skip(r, 32) || !skip(r, 1) || !bits(r, 8, v.objectType) || !bits(r, 1, x)) return -1;
  v.verid = 1;
  v.priority = 1;
  if (x) {
    if (!bits(r, 4, v.verid) || !bits(r, 3, v.priority)) return -1;
    if (v.verid != 1 && v.verid != 2 && v.verid != 4 && v.verid != 5) return -1;
  }
  if (!bits(r, 4, v.aspect)) return -1;
  if (v.aspect == 15) {
    if (!skip(r, 16)) return -1;
  } else if (v.aspect < 1 || v.aspect > 5) {
    return -1;
  }
  if (!bits(r, 1, x)) return -1;
  if (x) {  // control parameters
    uint32_t chroma, lowDelay, vbv;
    if (!bits(r, 2, chroma) || chroma != 1 || !bits(r, 1, lowDelay) || !bits(r, 1, vbv)) return -1;
    if (vbv) {  // bit rate, buffer size and occupancy with their markers (79 bits)
      static const uint8_t kFields[] = {15, 15, 15, 3, 11, 15};
      static const bool kMarkerAfter[] = {true, true, true, false, true, true};
      for (size_t i = 0; i < sizeof(kFields); ++i) {
        if (!skip(r, kFields[i])) return -1;
        if (kMarkerAfter[i] && !marker(r)) return -1;
      }
    }
  }
  uint32_t shape;
  if (!bits(r, 2, shape) || shape != 0 || !marker(r)) return -1;
  if (!bits(r, 16, v.timeResolution) || v.timeResolution == 0 || !marker(r)) return -1;
  v.timeBits = 0;
  // Counts the bits needed for timeResolution - 1: 30000 gives 15, 25 gives 5 and 1 gives 0. The
  // picture headers use this width for their time field.
  for (uint32_t n = v.timeResolution - 1; n; n >>= 1) ++v.timeBits;
  if (!bits(r, 1, x)) return -1;
  if (x) {
    uint32_t inc;
    if (!bits(r, v.timeBits, inc) || inc == 0) return -1;
  }
  if (!marker(r) || !bits(r, 13, v.width) || !marker(r) || !bits(r, 13, v.height) || !marker(r)) return -1;
  if (v.width == 0 || v.height == 0) return -1;
  uint32_t interlaced, obmcDisable, sprite, not8, quantType;
  if (!bits(r, 1, interlaced) || interlaced || !bits(r, 1, obmcDisable) || !obmcDisable) return -1;
  if (!bits(r, v.verid == 1 ? 1 : 2, sprite) || sprite) return -1;
  if (!bits(r, 1, not8) || not8 || !bits(r, 1, quantType) || quantType) return -1;
  if (v.verid != 1) {
    uint32_t quarter;
    if (!bits(r, 1, quarter) || quarter) return -1;  // quarter-sample motion is outside the profile
  }
  uint32_t complexityDisable, resyncDisable, partitioned;
  if (!bits(r, 1, complexityDisable) || !complexityDisable) return -1;
  if (!bits(r, 1, resyncDisable) || !bits(r, 1, partitioned)) return -1;
  v.resync = !resyncDisable;
  v.partitioned = partitioned;
  v.rvlc = false;
  // The bit for reversible codes is present only in partitioned streams, so rvlc is false
  // otherwise.
  if (partitioned) {
    if (!bits(r, 1, x)) return -1;
    v.rvlc = x;
  }
  if (v.verid != 1) {
    uint32_t newpred, reduced;
    if (!bits(r, 1, newpred) || newpred || !bits(r, 1, reduced) || reduced) return -1;
  }
  uint32_t scalability;
  if (!bits(r, 1, scalability) || scalability) return -1;
  readUserData(d);
  return 0;
}

// Visual object sequence, visual object, video object and VOL, from the cursor; or the short
// header when its start marker comes first.
int32_t readSequence(Mpeg4Decoder* d, Vol& v, bool& shortHeader) {
  BitReader* r = d->common.reader;
  shortHeader = false;
  if (BitReader_Align(r) != 0) return -1;
  // Skips byte by byte to whichever comes first: a short-header picture start, a video object code
  // 0x100 to 0x11F or the sequence code 0x1B0. The short-header start is left unread, because
  // decodeShort parses it again.
  for (;;) {
    const uint32_t b = show(r);
    if ((b >> 10) == t::picture_start_code) {
      shortHeader = true;
      return 0;
    }
    if ((b >> 8) == 1 && ((b & 0xFF) <= 0x1F || (b & 0xFF) == 0xB0)) break;
    if (!skip(r, 8)) return -1;
  }
  if (show(r) == 0x1B0) {
    uint32_t profile, x;
    if (!skip(r, 32) || !bits(r, 8, profile)) return -1;
    if (profile != 1 && profile != 2 && profile != 3 && profile != 8) return -1;
    d->profile = profile;
    readUserData(d);
    if (show(r) != 0x1B5 || !skip(r, 32) || !bits(r, 1, x)) return -1;
    if (x && !skip(r, 7)) return -1;
    uint32_t type;
    if (!bits(r, 4, type) || type != 1 || !bits(r, 1, x)) return -1;
    if (x) {
      uint32_t colour;
      if (!skip(r, 4) || !bits(r, 1, colour)) return -1;
      if (colour && !skip(r, 24)) return -1;
    }
    readUserData(d);
  }
  const uint32_t vo = show(r);
  if ((vo >> 8) != 1 || (vo & 0xFF) > 0x1F || !skip(r, 32)) return -1;
  return readVol(d, v);
}

void applyVol(Mpeg4Decoder* d, const Vol& v) {
  d->verid = v.verid;
  d->priority = v.priority;
  d->objectType = v.objectType;
  d->aspect = v.aspect;
  d->timeResolution = v.timeResolution;
  d->timeBits = v.timeBits;
  d->width = v.width;
  d->height = v.height;
  d->resync = v.resync;
  d->partitioned = v.partitioned;
  d->rvlc = v.rvlc;
}

Mp4Macroblock* entry(Mpeg4Decoder* d, int32_t x, int32_t y) {
  // Shifts by one row and one column, so that x may run from -1 to mbWidth and y from -1. With
  // mbWidth = 11 a row has 13 entries and macroblock (0, 0) is entry 14.
  return &d->table[static_cast<uint32_t>(y + 1) * (d->mbWidth + 2) + static_cast<uint32_t>(x + 1)];
}

void placeStore(Mpeg4Decoder* d, Store& s) {
  // The three planes lie one after another, each with its border inside. For stride 208 the
  // visible luminance starts at 16 * 208 + 16 = 3344, and the chrominance at 8 * 104 + 8 = 840
  // within its plane.
  const uint32_t pw = d->stride, ph = d->paddedHeight, cw = pw / 2;
  s.y = s.base + kBorder * pw + kBorder;
  uint8_t* cbBase = s.base + size_t{pw} * ph;
  uint8_t* crBase = cbBase + size_t{cw} * (ph / 2);
  s.cb = cbBase + (kBorder / 2) * cw + kBorder / 2;
  s.cr = crBase + (kBorder / 2) * cw + kBorder / 2;
}

}  // namespace

namespace vorn::engine {

int32_t Mpeg4Dec_InitSequence(Mpeg4Decoder* d) {
  // Checked before any derived value changes. The memory was sized for the maxima, so a larger
  // picture would run past the stores.
  if (d->width > d->common.maxWidth || d->height > d->common.maxHeight || d->width == 0 || d->height == 0) return -1;
  d->mbWidth = mbColumns(d->width);
  d->mbHeight = mbColumns(d->height);
  d->mbCount = d->mbWidth * d->mbHeight;
  d->stride = d->mbWidth * 16 + 2 * kBorder;
  d->paddedHeight = d->mbHeight * 16 + 2 * kBorder;
  d->mbBits = 0;
  // Width of the macroblock number in a packet header: 99 macroblocks have 98 as the highest
  // number and need 7 bits; a single macroblock still takes 1.
  for (uint32_t n = d->mbCount - 1; n; n >>= 1) ++d->mbBits;
  if (d->mbBits == 0) d->mbBits = 1;
  for (auto& s : d->stores) placeStore(d, s);
  const int32_t mw = static_cast<int32_t>(d->mbWidth), mh = static_cast<int32_t>(d->mbHeight);
  // The grid includes the border entries. Their packet of -1 equals no running packet number, so
  // intra prediction refuses them as neighbours, and inner macroblocks have links to real entries
  // even at the picture edge.
  for (int32_t y = -1; y < mh; ++y) {
    for (int32_t x = -1; x <= mw; ++x) {
      Mp4Macroblock* m = entry(d, x, y);
      std::memset(m, 0, sizeof(*m));
      m->packet = -1;
      for (auto& p : m->pred) p[0] = p[8] = 1024;
      if (y >= 0 && x >= 0 && x < mw) {
        m->left = entry(d, x - 1, y);
        m->above = entry(d, x, y - 1);
        m->aboveLeft = entry(d, x - 1, y - 1);
        m->aboveRight = entry(d, x + 1, y - 1);
      }
    }
  }
  Mp4Macroblock& def = d->ctx.defaultMb;
  std::memset(&def, 0, sizeof(def));
  def.packet = -2;
  for (auto& p : def.pred) p[0] = p[8] = 1024;
  d->ctx.stride = d->stride;
  // The current store black with neutral colour; the reference too, so that a first predicted
  // picture has something defined to predict from.
  for (auto& s : d->stores) {
    const size_t luma = size_t{d->stride} * d->paddedHeight;
    std::memset(s.base, 0, luma);
    std::memset(s.base + luma, 128, 2 * size_t{d->stride / 2} * (d->paddedHeight / 2));
    s.seconds = s.ticks = 0;
  }
  d->baseSeconds = 0;
  d->prevTr = 0;
  d->outSeconds = d->outTicks = 0;
  d->packet = 0;
  d->initialised = true;
  return 0;
}

void Mpeg4Dec_PadPicture(Mpeg4Decoder* d) {
  Store& s = d->stores[d->cur];
  struct Plane {
    uint8_t* origin;
    uint32_t stride, width, height, border;
  } planes[3] = {{s.y, d->stride, d->mbWidth * 16, d->mbHeight * 16, kBorder},
                 {s.cb, d->stride / 2, d->mbWidth * 8, d->mbHeight * 8, kBorder / 2},
                 {s.cr, d->stride / 2, d->mbWidth * 8, d->mbHeight * 8, kBorder / 2}};
  for (const Plane& p : planes) {
    // The sides come first; the rows copied above and below then include them, so the corners are
    // filled as well. The macroblock-aligned size is padded, not the display size, because the
    // stores are decoded in whole macroblocks.
    for (uint32_t y = 0; y < p.height; ++y) {
      uint8_t* line = p.origin + size_t{y} * p.stride;
      std::memset(line - p.border, line[0], p.border);
      std::memset(line + p.width, line[p.width - 1], p.border);
    }
    uint8_t* first = p.origin - p.border;
    uint8_t* last = first + size_t{p.height - 1} * p.stride;
    for (uint32_t y = 1; y <= p.border; ++y) {
      std::memcpy(first - size_t{y} * p.stride, first, p.width + 2 * p.border);
      std::memcpy(last + size_t{y} * p.stride, last, p.width + 2 * p.border);
    }
  }
}

void Mpeg4Dec_SwapPictures(Mpeg4Decoder* d) {
  // After the flip the finished picture is stores[1 - cur], which is both the reference for the
  // next one and the source of the output. The older store is overwritten next.
  d->cur = 1 - d->cur;
  const Store& out = d->stores[1 - d->cur];
  d->outSeconds = out.seconds;
  d->outTicks = out.ticks;
}

}  // namespace vorn::engine

namespace {

// ---- macroblock set-up ----

// A new video packet (GOB, VOP) number. Only neighbours decoded earlier in the same picture are
// compared, so the count may wrap; it never reaches the border entries' -1.
void nextPacket(Mpeg4Decoder* d) { d->packet = d->packet >= 0x7FFFFFF0 ? 0 : d->packet + 1; }

// Store pointers and vector limits of macroblock `index`.
Mp4Macroblock* pointMb(Mpeg4Decoder* d, uint32_t index) {
  const uint32_t mx = index % d->mbWidth, my = index / d->mbWidth;
  Mp4Macroblock* mb = entry(d, static_cast<int32_t>(mx), static_cast<int32_t>(my));
  Mp4Context& c = d->ctx;
  const Store& cur = d->stores[d->cur];
  const Store& ref = d->stores[1 - d->cur];
  const uint32_t s = d->stride, cs = s / 2;
  uint8_t* y = cur.y + size_t{16 * my} * s + 16 * mx;
  c.dst[0] = y;
  c.dst[1] = y + 8;
  c.dst[2] = y + 8 * s;
  c.dst[3] = y + 8 * s + 8;
  c.dst[4] = cur.cb + size_t{8 * my} * cs + 8 * mx;
  c.dst[5] = cur.cr + size_t{8 * my} * cs + 8 * mx;
  c.ref[0] = ref.y + size_t{16 * my} * s + 16 * mx;
  c.ref[1] = ref.cb + size_t{8 * my} * cs + 8 * mx;
  c.ref[2] = ref.cr + size_t{8 * my} * cs + 8 * mx;
  const int32_t px = static_cast<int32_t>(16 * mx), py = static_cast<int32_t>(16 * my);
  // Limits in half samples relative to this macroblock: the predicted block may start 16 samples
  // before the picture or right behind its last column or row, which uses the whole border. For px
  // = 32 in a picture 176 wide they are 2 * -48 = -96 and 2 * 144 = 288.
  c.mvMinX = 2 * (-16 - px);
  c.mvMaxX = 2 * (static_cast<int32_t>(d->mbWidth * 16) - px);
  c.mvMinY = 2 * (-16 - py);
  c.mvMaxY = 2 * (static_cast<int32_t>(d->mbHeight * 16) - py);
  return mb;
}

// As pointMb, and the macroblock's packet, quantiser and f-code from the picture.
void setupMb(Mpeg4Decoder* d, uint32_t index, Mp4Macroblock*& mb) {
  mb = pointMb(d, index);
  mb->packet = d->packet;
  mb->quant = static_cast<uint8_t>(d->quant);
  mb->fcode = static_cast<uint8_t>(d->fcode);
}

void setScalers(Mp4Macroblock* mb) {
  mb->dcScalerY = t::dc_scaler_luminance[mb->quant];
  mb->dcScalerC = t::dc_scaler_chrominance[mb->quant];
}

void zeroMv(Mp4Macroblock* mb) {
  // Table entries outlive the picture, so a macroblock without motion has to clear the vectors
  // left from the previous one.
  std::memset(mb->mv, 0, sizeof(mb->mv));
  mb->chromaSum[0] = mb->chromaSum[1] = 0;
}

void reconstructIntra(Mpeg4Decoder* d, Mp4Macroblock* mb, Mp4Blocks& b) {
  // The order is fixed: prediction works on quantised AC levels and stores them for later
  // neighbours, the dequantiser then scales them, and the transform writes the samples over the
  // picture.
  Mp4Dec_PredictIntraDcAc(&d->ctx, mb, b);
  Mp4Dec_DequantIntraMb(mb, b);
  Mp4Dec_IdctIntraMb(&d->ctx, mb, b);
}

void predictInter(Mpeg4Decoder* d, Mp4Macroblock* mb) {
  Mp4Context& c = d->ctx;
  if (mb->fourMv) {
    if (c.rounding)
      Mp4Dec_PredictMb4MvR1(&c, mb);
    else
      Mp4Dec_PredictMb4MvR0(&c, mb);
  } else {
    if (c.rounding)
      Mp4Dec_PredictMb1MvR1(&c, mb);
    else
      Mp4Dec_PredictMb1MvR0(&c, mb);
  }
}

// dequantised: the blocks come from a reader that dequantised them already.
void addResidual(Mpeg4Decoder* d, Mp4Macroblock* mb, Mp4Blocks& b, bool dequantised = false) {
  // The prediction is already in the picture, so a macroblock without coded blocks is finished.
  if (!mb->cbp) return;
  if (!dequantised) Mp4Dec_DequantInterMb(mb, b);
  Mp4Dec_IdctAddInterMb(&d->ctx, mb, b);
}

void copyRest(Mpeg4Decoder* d, uint32_t from) {
  for (uint32_t i = from; i < d->mbCount; ++i) {
    Mp4Macroblock* mb;
    // The remaining entries are filled in as not coded with zero motion, so the table describes
    // the whole picture.
    setupMb(d, i, mb);
    mb->type = MB_INTER;
    mb->notCoded = 1;
    zeroMv(mb);
    Mp4Dec_CopyMacroblock(&d->ctx, mb);
  }
}

// Video packet header behind a resync marker; false when the picture fails.
bool readPacketHeader(Mpeg4Decoder* d, uint32_t expected) {
  BitReader* r = d->common.reader;
  skipStuffing(r);
  uint32_t number, quant, hec;
  // A number other than the next expected macroblock fails the picture; gaps are not concealed.
  if (!skip(r, d->resyncLength) || !bits(r, d->mbBits, number) || number != expected) return false;
  if (!bits(r, 5, quant) || quant == 0 || !bits(r, 1, hec)) return false;
  d->quant = quant;
  // The repeated picture header is parsed to get past it. Its type must equal that of the current
  // picture; the time, the threshold and the f-code are not taken over.
  if (hec) {
    uint32_t x;
    do {
      if (!bits(r, 1, x)) return false;
    } while (x);
    uint32_t type, thr, fcode;
    if (!marker(r) || !skip(r, d->timeBits) || !marker(r) || !bits(r, 2, type) || type != d->vopType) return false;
    if (!bits(r, 3, thr)) return false;
    if (type == 1 && (!bits(r, 3, fcode) || fcode == 0)) return false;
  }
  // The new number cuts intra prediction off from macroblocks of earlier packets.
  nextPacket(d);
  return true;
}

// Plain I- and P-VOPs, with or without video packets.
int32_t decodeVopPlain(Mpeg4Decoder* d) {
  BitReader* r = d->common.reader;
  Mp4Blocks& b = d->blocks[0];
  const bool intraVop = d->vopType == 0;
  for (uint32_t i = 0; i < d->mbCount; ++i) {
    if (d->resync && i > 0 && resyncFollows(r, d->resyncLength) && !readPacketHeader(d, i)) return -1;
    Mp4Macroblock* mb;
    setupMb(d, i, mb);
    // The quantiser before this macroblock's own change decides how its DC is coded, so it is kept
    // until dcVlc is set below.
    const uint32_t running = d->quant;
    int32_t rc;
    // After stuffing the header is read again with the running quantiser restored.
    do {
      mb->quant = static_cast<uint8_t>(d->quant);
      rc = intraVop ? Mp4Dec_ReadIntraMbHeader(r, mb) : Mp4Dec_ReadInterMbHeader(r, mb);
    } while (rc == kMp4Stuffing);
    if (rc != 0) return -1;
    d->quant = mb->quant;
    if (mb->notCoded) {
      zeroMv(mb);
      Mp4Dec_CopyMacroblock(&d->ctx, mb);
    } else if (mb->type >= MB_INTRA) {
      zeroMv(mb);
      setScalers(mb);
      mb->dcVlc = running < d->dcThreshold;
      if (Mp4Dec_ReadIntraBlocks(r, mb, b) != 0) return -1;
      reconstructIntra(d, mb, b);
    } else {
      if (mb->fourMv)
        Mp4Dec_DecodeMv4(&d->ctx, mb);
      else
        Mp4Dec_DecodeMv(&d->ctx, mb);
      // The prediction goes into the picture first and the residual is added on top. This block
      // reader returns dequantised coefficients, hence the true passed to addResidual.
      predictInter(d, mb);
      if (Mp4Dec_ReadInterBlocksDequant(r, mb, b) != 0) return -1;
      addResidual(d, mb, b, true);
    }
    // A start code before the last macroblock ends the picture early. A P-VOP then takes the rest
    // from the reference, while an I-VOP is refused.
    if (i + 1 < d->mbCount && startCodeFollows(r)) {
      if (intraVop) return -1;
      copyRest(d, i + 1);
      return 0;
    }
  }
  return 0;
}

// Compared with the top 19 and 17 bits of the next word, hence the shifts by 13 and 15 below.
constexpr uint32_t kDcMarker = 0x6B001;      // 19 bits
constexpr uint32_t kMotionMarker = 0x1F001;  // 17 bits

// Data-partitioned I- and P-VOPs.
int32_t decodeVopPartitioned(Mpeg4Decoder* d) {
  BitReader* r = d->common.reader;
  Mp4Blocks& b = d->blocks[0];
  const bool intraVop = d->vopType == 0;
  uint32_t i = 0;
  while (i < d->mbCount) {
    if (i > 0) {
      // Each packet after the first has to begin with a resync marker; the one exception is a
      // P-VOP that ends early, whose rest is copied.
      if (!resyncFollows(r, d->resyncLength)) {
        if (startCodeFollows(r) && !intraVop) {
          copyRest(d, i);
          return 0;
        }
        return -1;
      }
      if (!readPacketHeader(d, i)) return -1;
    }
    // First partition: types, quantisers, DCs or motion, up to the marker.
    uint32_t count = 0;
    // The quantiser in force before the macroblock at hand, used for the DC decision. An I-VOP
    // moves it on in the first partition, a P-VOP in the second, where its quantiser changes are
    // read.
    uint32_t running = d->quant;
    for (;;) {
      const uint32_t s = show(r);
      if (intraVop ? (s >> 13) == kDcMarker : (s >> 15) == kMotionMarker) break;
      // A packet may not run past the last macroblock; this also bounds the pending list.
      if (i + count >= d->mbCount) return -1;
      Mp4Macroblock* mb;
      setupMb(d, i + count, mb);
      int32_t rc;
      do {
        mb->quant = static_cast<uint8_t>(d->quant);
        rc = intraVop ? Mp4Dec_ReadIntraMbType(r, mb) : Mp4Dec_ReadInterMbMotion(r, mb);
      } while (rc == kMp4Stuffing);
      if (rc != 0) return -1;
      if (intraVop) {
        d->quant = mb->quant;
        setScalers(mb);
        mb->dcVlc = running < d->dcThreshold;
        running = mb->quant;
        if (mb->dcVlc && Mp4Dec_ReadIntraDcs(r, mb) != 0) return -1;
        zeroMv(mb);
      } else if (mb->notCoded || mb->type >= MB_INTRA) {
        zeroMv(mb);
      } else if (mb->fourMv) {
        Mp4Dec_DecodeMv4(&d->ctx, mb);
      } else {
        Mp4Dec_DecodeMv(&d->ctx, mb);
      }
      // pending[k] belongs to macroblock i + k; the later partitions go through the same
      // macroblocks in the same order.
      d->pending[count++] = mb;
    }
    if (!skip(r, intraVop ? 19 : 17)) return -1;
    // Second partition: texture headers (and DCs of intra macroblocks in P-VOPs).
    for (uint32_t k = 0; k < count; ++k) {
      Mp4Macroblock* mb = d->pending[k];
      if (intraVop) {
        if (Mp4Dec_ReadIntraMbCbpy(r, mb) != 0) return -1;
        continue;
      }
      if (mb->notCoded) continue;
      // Replaces the value from the first partition by the running one, as an earlier macroblock
      // of this packet may have changed it.
      mb->quant = static_cast<uint8_t>(d->quant);
      if (Mp4Dec_ReadMbTextureHeader(r, mb) != 0) return -1;
      if (mb->type >= MB_INTRA) {
        setScalers(mb);
        mb->dcVlc = running < d->dcThreshold;
        if (mb->dcVlc && Mp4Dec_ReadIntraDcs(r, mb) != 0) return -1;
      }
      running = mb->quant;
      d->quant = mb->quant;
    }
    // Texture.
    for (uint32_t k = 0; k < count; ++k) {
      // pointMb and not setupMb: the store pointers must move back to this macroblock, but setupMb
      // would replace its quantiser by the last one of the packet.
      Mp4Macroblock* mb = pointMb(d, i + k);
      if (mb->notCoded) {
        Mp4Dec_CopyMacroblock(&d->ctx, mb);
      } else if (mb->type >= MB_INTRA) {
        const int32_t rc = d->rvlc ? Mp4Dec_ReadIntraBlocksRvlc(r, mb, b) : Mp4Dec_ReadIntraBlocksAc(r, mb, b);
        if (rc != 0) return -1;
        reconstructIntra(d, mb, b);
      } else {
        predictInter(d, mb);
        const int32_t rc = d->rvlc ? Mp4Dec_ReadInterBlocksRvlc(r, mb, b) : Mp4Dec_ReadInterBlocksDequant(r, mb, b);
        if (rc != 0) return -1;
        // The reversible reader leaves quantised levels, the other one has dequantised them
        // already.
        addResidual(d, mb, b, !d->rvlc);
      }
    }
    i += count;
  }
  return 0;
}

// ---- VOP ----

int32_t readVopHeader(Mpeg4Decoder* d, bool& coded, uint32_t& seconds, uint32_t& ticks) {
  BitReader* r = d->common.reader;
  for (;;) {
    // Codes 0x1B4 and 0x1B5 are passed over, 0x1B3 sets the time base, and the loop goes on until
    // a picture code.
    if (!seekStartCode(r, 0xB3, 0xB6)) return -1;
    const uint32_t sc = show(r);
    if (sc == 0x1B6) break;
    if (!skip(r, 32)) return -1;
    if (sc == 0x1B3) {
      uint32_t h, m, s;
      if (!bits(r, 5, h) || !bits(r, 6, m) || !marker(r) || !bits(r, 6, s) || !skip(r, 2)) return -1;
      d->baseSeconds = h * 3600 + m * 60 + s;
      readUserData(d);
    }
  }
  uint32_t type, x, inc;
  if (!skip(r, 32) || !bits(r, 2, type) || type > 1) return -1;
  uint32_t modulo = 0;
  // Each one bit adds a second: with baseSeconds = 10 the bits 1 1 0 give 12. The sum stays in
  // baseSeconds for the following pictures.
  do {
    if (!bits(r, 1, x)) return -1;
    modulo += x;
  } while (x);
  if (!marker(r) || !bits(r, d->timeBits, inc) || inc > d->timeResolution || !marker(r)) return -1;
  d->baseSeconds += modulo;
  seconds = d->baseSeconds;
  ticks = inc;
  if (!bits(r, 1, x)) return -1;
  coded = x;
  d->vopType = type;
  // A picture that is not coded counts as predicted; the fields below are absent and keep their
  // earlier values.
  if (!coded) {
    d->vopType = 1;
    return 0;
  }
  d->rounding = 0;
  if (type == 1 && !bits(r, 1, d->rounding)) return -1;
  uint32_t thr, quant;
  if (!bits(r, 3, thr) || !bits(r, 5, quant) || quant == 0) return -1;
  d->dcThreshold = t::intra_dc_vlc_thr[thr];
  d->quant = d->vopQuant = quant;
  d->fcode = 1;
  if (type == 1 && (!bits(r, 3, d->fcode) || d->fcode == 0)) return -1;
  // The marker has 17 bits in an I-VOP; in a P-VOP it grows with the f-code, 17 for 1 and 19 for
  // 3.
  d->resyncLength = type == 0 ? 17 : 16 + d->fcode;
  return 0;
}

void copyReference(Mpeg4Decoder* d) {
  const Store& ref = d->stores[1 - d->cur];
  Store& cur = d->stores[d->cur];
  // Copies the macroblock area without the border, which Mpeg4Dec_PadPicture fills afterwards.
  const uint32_t s = d->stride, cs = s / 2;
  for (uint32_t y = 0; y < d->mbHeight * 16; ++y)
    std::memcpy(cur.y + size_t{y} * s, ref.y + size_t{y} * s, d->mbWidth * 16);
  for (uint32_t y = 0; y < d->mbHeight * 8; ++y) {
    std::memcpy(cur.cb + size_t{y} * cs, ref.cb + size_t{y} * cs, d->mbWidth * 8);
    std::memcpy(cur.cr + size_t{y} * cs, ref.cr + size_t{y} * cs, d->mbWidth * 8);
  }
}

// ---- short header ----

int32_t decodeShort(Mpeg4Decoder* d, VideoFrameInfo* info) {
  BitReader* r = d->common.reader;
  if (BitReader_Align(r) != 0) return -1;
  if ((show(r) >> 10) == t::short_video_end_marker && (!skip(r, 22) || BitReader_Align(r) != 0)) return -1;
  uint32_t tr, x, format, type, quant;
  if ((show(r) >> 10) != t::picture_start_code || !skip(r, 22) || !bits(r, 8, tr)) return -1;
  if (!marker(r) || !bits(r, 1, x) || x != 0 || !skip(r, 3) || !bits(r, 3, format)) return -1;
  if (format < 1 || format > 5) return -1;
  if (!bits(r, 1, type) || !skip(r, 4) || !bits(r, 5, quant) || quant == 0 || !bits(r, 1, x) || x != 0) return -1;
  uint32_t spare = 0;
  // Each extra byte is announced by a one bit. Bytes past the capacity are read and dropped, and
  // the count stops there, so userDataUsed never exceeds it.
  for (;;) {
    if (!bits(r, 1, x)) return -1;
    if (!x) break;
    uint32_t byte;
    if (!bits(r, 8, byte)) return -1;
    if (d->common.userData && spare < d->common.userDataCapacity)
      d->common.userData[spare] = static_cast<uint8_t>(byte);
    if (spare < d->common.userDataCapacity) ++spare;
  }
  d->common.userDataUsed = spare;
  if (format != d->sourceFormat || !d->initialised) d->reinit = true;
  if (d->reinit) {
    d->sourceFormat = format;
    d->width = static_cast<uint32_t>(t::source_format[format][0]);
    d->height = static_cast<uint32_t>(t::source_format[format][1]);
    d->timeResolution = 30000;
    if (vorn::engine::Mpeg4Dec_InitSequence(d) != 0) {
      d->initialised = false;
      return -1;
    }
    d->reinit = false;
    info->width = d->width;
    info->height = d->height;
  }
  Store& cur = d->stores[d->cur];
  const Store& ref = d->stores[1 - d->cur];
  // tr counts modulo 256 in steps of 1001 / 30000 seconds. From prevTr = 250 to tr = 4 the masked
  // difference is 10, so 10010 ticks are added to the reference's time, and whole seconds are
  // carried over.
  uint32_t ticks = ref.ticks + ((tr - d->prevTr) & 255u) * 1001u;
  cur.seconds = ref.seconds + ticks / 30000;
  cur.ticks = ticks % 30000;
  d->prevTr = tr;
  d->vopType = type;
  d->quant = d->vopQuant = quant;
  d->fcode = 1;
  d->ctx.rounding = 0;
  d->ctx.fcode = 1;
  d->ctx.shortHeader = true;
  nextPacket(d);
  Mp4Blocks& b = d->blocks[0];
  for (uint32_t row = 0; row < d->mbHeight; ++row) {
    // GOB header, possibly after stuffing zeros.
    if ((show(r) >> 16) == 0) {
      // Sixteen zeros announce a GOB header. If the one bit does not come right after them, the
      // zeros include stuffing, which is passed by aligning first.
      if ((show(r) >> 15) != 1 && BitReader_Align(r) != 0) return -1;
      uint32_t gn, gfid, gquant;
      if ((show(r) >> 15) != 1 || !skip(r, 17) || !bits(r, 5, gn) || gn == 0 || !bits(r, 2, gfid) ||
          !bits(r, 5, gquant) || gquant == 0)
        return -1;
      d->quant = gquant;
      nextPacket(d);
    }
    for (uint32_t col = 0; col < d->mbWidth; ++col) {
      Mp4Macroblock* mb;
      setupMb(d, row * d->mbWidth + col, mb);
      int32_t rc;
      do {
        mb->quant = static_cast<uint8_t>(d->quant);
        rc = type == 0 ? Mp4Dec_ReadShortIntraMbHeader(r, mb) : Mp4Dec_ReadShortInterMbHeader(r, mb);
      } while (rc == kMp4Stuffing);
      if (rc != 0) return -1;
      d->quant = mb->quant;
      if (mb->notCoded) {
        zeroMv(mb);
        Mp4Dec_CopyMacroblock(&d->ctx, mb);
      } else if (mb->type >= MB_INTRA) {
        zeroMv(mb);
        if (Mp4Dec_ReadShortIntraBlocks(r, mb, b) != 0) return -1;
        // This mode has no DC or AC prediction: the levels go straight to the dequantiser, which
        // skips coefficient 0, so the DC is used as the reader left it.
        Mp4Dec_DequantIntraMb(mb, b);
        Mp4Dec_IdctIntraMb(&d->ctx, mb, b);
      } else {
        Mp4Dec_DecodeMvShort(&d->ctx, mb);
        predictInter(d, mb);
        if (Mp4Dec_ReadShortInterBlocksDequant(r, mb, b) != 0) return -1;
        addResidual(d, mb, b, true);
      }
    }
  }
  return 0;
}

// ---- output ----

void writeOutput(Mpeg4Decoder* d) {
  const Store& s = d->stores[1 - d->cur];  // the picture just decoded
  YuvPicture p{s.y, d->stride, s.cb, s.cr, d->stride / 2, d->width, d->height, 1, 1};
  p.studioRange = true;
  // The filter works on a tightly packed copy, because the store is the reference for the next
  // picture and has to keep its unfiltered samples.
  if (d->common.deblocking) {
    const uint32_t w = d->width, h = d->height, cw = (w + 1) / 2, ch = (h + 1) / 2;
    uint8_t* y = d->deblock;
    uint8_t* cb = y + size_t{w} * h;
    uint8_t* cr = cb + size_t{cw} * ch;
    for (uint32_t row = 0; row < h; ++row) std::memcpy(y + size_t{row} * w, s.y + size_t{row} * d->stride, w);
    for (uint32_t row = 0; row < ch; ++row) {
      std::memcpy(cb + size_t{row} * cw, s.cb + size_t{row} * (d->stride / 2), cw);
      std::memcpy(cr + size_t{row} * cw, s.cr + size_t{row} * (d->stride / 2), cw);
    }
    const int32_t q = static_cast<int32_t>(d->vopQuant);
    Deblock_Plane(y, w, h, q);
    Deblock_Plane(cb, cw, ch, q);
    Deblock_Plane(cr, cw, ch, q);
    p = YuvPicture{y, w, cb, cr, cw, w, h, 1, 1};
    p.studioRange = true;
  }
  videoWriteOutput(d->common.output, p);
}

int32_t decodeFrame(Mpeg4Decoder* d, VideoFrameInfo* info) {
  BitReader* r = d->common.reader;
  d->common.userDataUsed = 0;
  d->ready = false;
  if (BitReader_Load(r) != 0) return -1;
  if (d->reinit && !d->shortHeader) {
    Vol v{};
    bool shortHeader = false;
    if (readSequence(d, v, shortHeader) != 0) return -1;
    if (shortHeader) {
      d->shortHeader = true;
      // Matches none of the accepted formats 1 to 5, so decodeShort is sure to lay the picture
      // out.
      d->sourceFormat = 0;
    } else {
      applyVol(d, v);
    }
  } else if (!d->shortHeader) {
    BitReader_Align(r);
    if (show(r) == 0x1B0) {
      Vol v{};
      bool shortHeader = false;
      if (readSequence(d, v, shortHeader) != 0 || shortHeader) return -1;
      // Compared before applyVol overwrites the old values. An unchanged size and time resolution
      // keep the stores and their reference picture.
      if (v.timeResolution != d->timeResolution || v.width != d->width || v.height != d->height || d->sizeFailed)
        d->reinit = true;
      applyVol(d, v);
    }
  }
  if (d->shortHeader) {
    if (decodeShort(d, info) != 0) return -1;
    BitReader_Align(r);  // the stuffing before the next picture start code
    info->codingType = d->vopType;
  } else {
    if (d->reinit) {
      d->sizeFailed = Mpeg4Dec_InitSequence(d) != 0;
      if (d->sizeFailed) {
        d->initialised = false;
        return -1;
      }
      d->reinit = false;
      info->width = d->width;
      info->height = d->height;
      info->consumedOrRate = d->timeResolution;
    }
    if (!d->initialised) return -1;
    bool coded = false;
    uint32_t seconds = 0, ticks = 0;
    if (readVopHeader(d, coded, seconds, ticks) != 0) return -1;
    Store& cur = d->stores[d->cur];
    cur.seconds = seconds;
    cur.ticks = ticks;
    d->ctx.rounding = static_cast<int32_t>(d->rounding);
    d->ctx.fcode = static_cast<int32_t>(d->fcode);
    d->ctx.shortHeader = false;
    nextPacket(d);
    if (!coded) {
      copyReference(d);
    } else {
      const int32_t rc = d->partitioned ? decodeVopPartitioned(d) : decodeVopPlain(d);
      if (rc != 0) return -1;
    }
    skipStuffing(r);
    info->codingType = d->vopType;
  }
  // Padding applies to stores[cur], so it has to come before the swap. A failed picture returns
  // earlier, and the two stores then keep their roles.
  Mpeg4Dec_PadPicture(d);
  d->ready = true;
  Mpeg4Dec_SwapPictures(d);
  return 0;
}

}  // namespace

namespace vorn::engine {

const uint8_t* mpeg4ReferencePlane(const Mpeg4Decoder* d, int plane, uint32_t* stride) {
  // The result points at the first visible sample, with the border around it. The contents last
  // until a later picture is decoded into the same store.
  const Store& s = d->stores[1 - d->cur];
  *stride = plane == 0 ? d->stride : d->stride / 2;
  return plane == 0 ? s.y : (plane == 1 ? s.cb : s.cr);
}

}  // namespace vorn::engine

ENGINE_API uint32_t Mpeg4Dec_QuerySize(const VideoDecoderDesc* desc) {
  if (!desc || tooLarge(*desc)) return 0;
  return videoQuerySize(*desc, layoutOf(*desc).total);
}

ENGINE_API int32_t Mpeg4Dec_Open(Mpeg4Decoder** slot, const VideoDecoderDesc* desc) {
  if (!slot || !desc || VersionWord_Check(desc->version, kVersionMpeg4Decoder) != ENGINE_OK) return -1;
  const uint32_t size = Mpeg4Dec_QuerySize(desc);
  if (size == 0) return -1;
  const VideoBlock block = videoTakeBlock(*desc, size);
  if (!block.base) return -1;
  const Layout l = layoutOf(*desc);
  static_assert(alignof(Mpeg4Decoder) <= 8, "the state is placed on 8 bytes");
  Mpeg4Decoder* d = new (block.base) Mpeg4Decoder{};
  // Hands out the block in the order layoutOf counted it: state, two stores, deblocking buffer,
  // macroblock table, pending list. What follows goes to videoOpenCommon. The stores and the table
  // get their contents later, in Mpeg4Dec_InitSequence.
  uint8_t* at = block.base + alignUp8(sizeof(Mpeg4Decoder));
  for (auto& s : d->stores) {
    s.base = at;
    at += l.storeBytes;
  }
  d->storeBytes = static_cast<uint32_t>(l.storeBytes);
  d->deblock = at;
  at += l.deblockBytes;
  d->table = reinterpret_cast<Mp4Macroblock*>(at);
  d->tableEntries = static_cast<uint32_t>(l.tableEntries);
  at += alignUp8(l.tableEntries * sizeof(Mp4Macroblock));
  d->pending = reinterpret_cast<Mp4Macroblock**>(at);
  at += alignUp8(l.tableEntries * sizeof(Mp4Macroblock*));
  if (videoOpenCommon(d->common, *desc, block, at) != 0) {
    videoReleaseBlock(block);
    return -1;
  }
  // Nothing is laid out yet, so the first frame has to bring the sequence headers or a
  // short-header picture.
  d->reinit = true;
  *slot = d;
  return 0;
}

ENGINE_API int32_t Mpeg4Dec_Control(Mpeg4Decoder* d, const VideoDecoderControl* control) {
  if (!d || !control) return -1;
  // Forgets which kind of stream it was, so the next frame detects it again from the headers.
  if (control->code == VIDEO_CONTROL_RESUME_FETCHING) {
    d->reinit = true;
    d->shortHeader = false;
  }
  return videoControl(d->common, *control);
}

ENGINE_API int32_t Mpeg4Dec_DecodeFrame(Mpeg4Decoder* d, VideoFrameInfo* info) {
  if (!d || !info) return -1;
  const int32_t rc = decodeFrame(d, info);
  info->produced = rc == 0 && d->ready ? 1 : 0;
  info->userDataBytes = d->common.userDataUsed;
  // Read before BitReader_Discard below and set for failed pictures too, so the caller learns how
  // far the parser got.
  info->consumed = BitReader_GetConsumed(d->common.reader);
  if (rc == 0) {
    info->seconds = d->outSeconds;
    info->ticks = d->outTicks;
    writeOutput(d);
  }
  BitReader_Discard(d->common.reader);
  return rc;
}

ENGINE_API int32_t Mpeg4Dec_Close(Mpeg4Decoder** slot) {
  if (!slot || !*slot) return -1;
  Mpeg4Decoder* d = *slot;
  // When closing fails, the caller's pointer stays as it was; it is cleared only after success.
  if (videoCloseCommon(d->common) != 0) return -1;
  *slot = nullptr;
  return 0;
}
