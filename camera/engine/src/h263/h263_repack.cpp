// The H.263 re-packer and the bit cursor.
#include "vorn/engine/h263_repack.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "base/records.h"
#include "mpeg4/mp4_vlc.h"
#include "tables/mpeg4_tables.h"
#include "vorn/engine/bit_reader.h"
#include "vorn/engine/bit_writer.h"

using namespace vorn::engine;
namespace t = vorn::engine::tables::mpeg4;

// Turns H.263 pictures from an input ring into pictures with a rewritten header and an enlarged
// coded height. H263Repack_Feed supplies bytes, H263Repack_Picture handles one picture, and
// H263Repack_Take drains the output. Macroblock codes are copied bit for bit and parsed only far
// enough to find where each one ends, so reader and writer must advance together. Rows beyond the
// input height are filled with synthetic macroblocks. The BitPeek functions at the end are an
// independent cursor over a plain byte array.
struct H263Repacker {
  BitReader* reader;
  BitWriter* writer;
  // Picture header.
  uint32_t tr, type, quant, format, sizeCode, variant;
  // GOB.
  uint32_t gn, gfid, gquant;
  // Tells whether the latest row read began with a GOB header; padding rows then get one too.
  bool rowHadGob;
  // Macroblock.
  uint32_t mbType, cbp;
  bool notCoded;
  // Geometry.
  uint32_t width, shownHeight, codedWidth, codedHeight, columns, inputRows, outputRows;
  // Both start at -1, which matches no size code, and then hold the values last given to
  // H263Repack_SetPictureSize.
  int32_t geometryCode, geometryVariant;
  // While set, the next picture applies the size from its own header, even if the codes already
  // match.
  bool geometryMarked;
  // The unaligned calloc block that H263Repack_Close must free; null when the caller supplied the
  // memory.
  void* own;
  bool callerMemory;
};

namespace {

constexpr int32_t kReadFail = static_cast<int32_t>(0x80010004);
// Stands in for table rows with a negative mb_type; copyPicture reads another header when it sees
// it.
constexpr uint32_t kStuffing = 6;

const Vlc& mcbpcIntra() {
  static const Vlc v(t::mcbpc_intra, 9, 8);
  return v;
}
const Vlc& mcbpcInter() {
  static const Vlc v(t::mcbpc_inter, 21, 8);
  return v;
}
const Vlc& cbpyVlc() {
  static const Vlc v(t::cbpy, 16, 4);
  return v;
}
const Vlc& mvdVlc() {
  static const Vlc v(t::mvd, 65, 10);
  return v;
}
const Vlc& tcoefVlc() {
  static const Vlc v(t::tcoef_inter, 102, 8);
  return v;
}

// Reader and writer share the ring size, retries, kind and lock callbacks; the wait callback, its
// user data and the memory differ.
BitStreamDesc readerDesc(const H263RepackDesc& d, void* memory) {
  return {kBitStreamVersion, d.ringSize, d.retries, d.lockUserData, d.readerWaitUserData, d.kind,
          d.readerWait,      d.lock,     d.unlock,  memory};
}
BitStreamDesc writerDesc(const H263RepackDesc& d, void* memory) {
  return {kBitStreamVersion, d.ringSize, d.retries, d.lockUserData, d.writerWaitUserData, d.kind,
          d.writerWait,      d.lock,     d.unlock,  memory};
}

// The 7 extra bytes leave room to round the object's address up to a multiple of 8.
uint32_t objectBytes() { return static_cast<uint32_t>(sizeof(H263Repacker) + 7); }

inline uint32_t show(H263Repacker* p) { return BitReader_Show32(p->reader); }
// Splits long skips into steps of at most 24 bits, so 38 becomes 24 + 14. A failure may leave part
// of the distance consumed.
inline bool skip(H263Repacker* p, uint32_t n) {
  while (n > 24) {
    if (BitReader_SkipBits(p->reader, 24) != 0) return false;
    n -= 24;
  }
  return BitReader_SkipBits(p->reader, n) == 0;
}
inline bool read(H263Repacker* p, uint32_t n, uint32_t& v) {
  uint32_t w = 0;
  if (BitReader_ReadBits(p->reader, n, &w) != 0) return false;
  // The reader delivers the bits left-aligned. Zero is handled apart because shifting a 32-bit
  // value by 32 is undefined.
  v = n ? w >> (32 - n) : 0;
  return true;
}
inline bool put(H263Repacker* p, uint32_t n, uint32_t v) { return BitWriter_PutBits(p->writer, n, v) == 0; }

// Copies n bits (at most 24); kReadFail or -1 on failure.
int32_t copy(H263Repacker* p, uint32_t n) {
  uint32_t v;
  if (!read(p, n, v)) return kReadFail;
  return put(p, n, v) ? 0 : -1;
}

// Copies one code of a table; its row index in `row`.
int32_t copyCode(H263Repacker* p, const Vlc& vlc, uint32_t& row) {
  // Decoding only looks ahead; the copy then consumes exactly the code's length. A length of 0
  // means that no code matches.
  const VlcEntry e = vlc.decode(show(p));
  if (e.length == 0) return kReadFail;
  row = e.index;
  return copy(p, e.length);
}

int32_t syncPicture(H263Repacker* p) {
  if (BitReader_AlignByte(p->reader) != 0) return -1;
  // Compares the top 22 bits and moves a whole byte on each miss, so only byte-aligned start codes
  // are found.
  while ((show(p) >> 10) != t::picture_start_code)
    if (!skip(p, 8)) return -1;
  if (!skip(p, 22) || !put(p, 22, t::picture_start_code)) return -1;
  return 0;
}

int32_t readPictureHeader(H263Repacker* p) {
  uint32_t field, code;
  if (!skip(p, 38) || !read(p, 8, p->tr) || !skip(p, 8) || !read(p, 20, field)) return -1;
  // For example, field 0x3828 gives sizeCode 3, type 1 and quant 10.
  p->sizeCode = (field >> 12) & 7;
  p->type = (field >> 11) & 1;
  p->quant = (field >> 2) & 31;
  // Moves in 8-bit steps until eight zero bits come next, then passes those and one more bit.
  while ((show(p) >> 24) != 0)
    if (!skip(p, 8)) return -1;
  if (!skip(p, 9)) return -1;
  for (int w = 0; w < 3; ++w) {
    if (!read(p, 7, code)) return -1;
    // A code of 2 or more is followed by 36 bits; the fourth code below has the same length, split
    // 12 + 6 + 18.
    if (code >= 2 && !skip(p, 36)) return -1;
  }
  if (!read(p, 7, code)) return -1;
  p->variant = 0;
  if (code >= 2) {
    uint32_t v;
    if (!skip(p, 12) || !read(p, 6, v) || !skip(p, 18)) return -1;
    // The top three of the six bits select the variant, so v = 16 gives 2. Other size codes keep
    // variant 0.
    if (p->sizeCode == 7) p->variant = v >> 3;
  }
  return 0;
}

int32_t writePictureHeader(H263Repacker* p) {
  // Format 3 with type 1 gives 0x1070. The two zero bits written after the quantiser are CPM and
  // PEI.
  const uint32_t ptype = (1u << 12) | (p->format << 5) | (p->type << 4);
  if (!put(p, 8, p->tr) || !put(p, 13, ptype) || !put(p, 5, p->quant) || !put(p, 2, 0)) return -1;
  return 0;
}

int32_t copyGobHeader(H263Repacker* p) {
  // Sixteen zero bits announce a GOB header; anything else is already macroblock data and stays
  // unread.
  if ((show(p) >> 16) != 0) {
    p->rowHadGob = false;
    return 0;
  }
  // A 1 as the 17th bit means the marker starts right here. Otherwise the zeros include stuffing,
  // and each side aligns to its own byte boundary, since their bit positions may differ.
  if (((show(p) >> 15) & 1) == 0) {
    if (BitReader_AlignByte(p->reader) != 0 || BitWriter_AlignZero(p->writer) != 0) return -1;
  }
  uint32_t v;
  if (!read(p, 17, v) || v != 1 || !put(p, 17, 1)) return -1;
  if (!read(p, 12, v)) return -1;
  // The 12 bits are 5 + 2 + 5: 0x0AA gives gn 1, gfid 1 and gquant 10. A gquant of 0 fails the
  // picture.
  p->gn = v >> 7;
  p->gfid = (v >> 5) & 3;
  p->gquant = v & 31;
  if (p->gquant == 0 || !put(p, 12, v)) return -1;
  p->rowHadGob = true;
  return 0;
}

int32_t copyIntraMbHeader(H263Repacker* p) {
  uint32_t row;
  int32_t rc = copyCode(p, mcbpcIntra(), row);
  if (rc != 0) return rc;
  const int type = t::mcbpc_intra[row].mb_type;
  // Stuffing has no further fields, and its code has already been copied to the output.
  if (type < 0) {
    p->mbType = kStuffing;
    return 0;
  }
  p->mbType = static_cast<uint32_t>(type);
  const uint32_t cbpc = static_cast<uint32_t>(t::mcbpc_intra[row].cbpc);
  if ((rc = copyCode(p, cbpyVlc(), row)) != 0) return rc;
  // Four luma bits sit above two chroma bits: cbpy 1010 with cbpc 01 gives 101001, tested from the
  // top as 32 >> i.
  p->cbp = (static_cast<uint32_t>(t::cbpy[row].cbpy_intra) << 2) | cbpc;
  if (type == 4 && (rc = copy(p, 2)) != 0) return rc;
  return 0;
}

int32_t copyInterMbHeader(H263Repacker* p) {
  uint32_t cod;
  if (!read(p, 1, cod)) return kReadFail;
  if (!put(p, 1, cod)) return -1;
  p->notCoded = cod;
  // A skipped macroblock is this single bit; type 0 with notCoded set makes copyPicture copy no
  // blocks.
  if (cod) {
    p->mbType = 0;
    p->cbp = 0;
    return 0;
  }
  uint32_t row;
  int32_t rc = copyCode(p, mcbpcInter(), row);
  if (rc != 0) return rc;
  const int type = t::mcbpc_inter[row].mb_type;
  if (type < 0) {
    p->mbType = kStuffing;
    return 0;
  }
  p->mbType = static_cast<uint32_t>(type);
  const uint32_t cbpc = static_cast<uint32_t>(t::mcbpc_inter[row].cbpc);
  if ((rc = copyCode(p, cbpyVlc(), row)) != 0) return rc;
  // The same CBPY code means different patterns for inter and intra macroblocks, so the type must
  // be known first.
  const uint32_t cbpy = static_cast<uint32_t>(type <= 2 ? t::cbpy[row].cbpy_inter : t::cbpy[row].cbpy_intra);
  p->cbp = (cbpy << 2) | cbpc;
  if ((type == 1 || type == 4) && (rc = copy(p, 2)) != 0) return rc;
  if (type <= 2) {
    // The vector differences pass through as coded, so no vector prediction is needed.
    for (int c = 0; c < 2; ++c)
      if ((rc = copyCode(p, mvdVlc(), row)) != 0) return rc;
  }
  return 0;
}

int32_t copyCoefficients(H263Repacker* p, uint32_t pos) {
  for (;;) {
    // Fails when another coefficient is due after all 64 positions are used. Intra blocks start at
    // 1 because their DC is copied separately.
    if (pos >= 64) return -1;
    const uint32_t b = show(p);
    uint32_t last, run;
    int32_t rc;
    // Escape: 7 code bits, 1 last bit and 6 run bits make the first 14, followed by an 8-bit
    // level.
    if ((b >> 25) == 3) {
      last = (b >> 24) & 1;
      run = (b >> 18) & 63;
      if ((rc = copy(p, 14)) != 0 || (rc = copy(p, 8)) != 0) return rc;
    } else {
      uint32_t row;
      const VlcEntry e = tcoefVlc().decode(b);
      if (e.length == 0) return kReadFail;
      row = e.index;
      last = static_cast<uint32_t>(t::tcoef_inter[row].last);
      run = static_cast<uint32_t>(t::tcoef_inter[row].run);
      // The extra bit is the sign that follows each table code.
      if ((rc = copy(p, e.length + 1u)) != 0) return rc;
    }
    pos += run + 1;
    if (last) return 0;
  }
}

int32_t copyIntraBlocks(H263Repacker* p) {
  for (uint32_t i = 0; i < 6; ++i) {
    // The 8-bit DC is present even when the block's cbp bit is clear; that bit covers only the AC
    // coefficients.
    int32_t rc = copy(p, 8);
    if (rc != 0) return rc;
    if ((p->cbp & (32u >> i)) && (rc = copyCoefficients(p, 1)) != 0) return rc;
  }
  return 0;
}

int32_t copyInterBlocks(H263Repacker* p) {
  for (uint32_t i = 0; i < 6; ++i) {
    if (!(p->cbp & (32u >> i))) continue;
    const int32_t rc = copyCoefficients(p, 0);
    if (rc != 0) return rc;
  }
  return 0;
}

int32_t copyPicture(H263Repacker* p) {
  const bool intra = p->type == 0;
  p->rowHadGob = false;
  for (uint32_t row = 0; row < p->inputRows; ++row) {
    if (copyGobHeader(p) != 0) return -1;
    for (uint32_t col = 0; col < p->columns; ++col) {
      int32_t rc;
      // After stuffing the whole header is read again, including the leading coded bit in inter
      // pictures.
      do {
        rc = intra ? copyIntraMbHeader(p) : copyInterMbHeader(p);
        if (rc != 0) return -1;
      } while (p->mbType == kStuffing);
      if (intra || p->mbType >= 3) {
        if (copyIntraBlocks(p) != 0) return -1;
      } else if (!p->notCoded) {
        if (copyInterBlocks(p) != 0) return -1;
      }
    }
  }
  // With 240 shown and 288 coded lines, 15 rows are copied and 3 are added here.
  for (uint32_t row = p->inputRows; row < p->outputRows; ++row) {
    if (p->rowHadGob) {
      // Numbering continues from the last header read, cut to 5 bits, with that header's gfid and
      // gquant reused.
      ++p->gn;
      if (BitWriter_AlignZero(p->writer) != 0 || !put(p, 17, 1) ||
          !put(p, 12, ((p->gn & 31) << 7) | (p->gfid << 5) | p->gquant))
        return -1;
    }
    for (uint32_t col = 0; col < p->columns; ++col) {
      if (intra) {
        // One 53-bit intra macroblock: 5 header bits, then six 8-bit DC values, 1 for the four
        // luma blocks and 255 for the two chroma blocks, with no AC.
        if (!put(p, 21, 0x130101) || !put(p, 16, 0x0101) || !put(p, 16, 0xFFFF)) return -1;
      } else if (!put(p, 1, 1)) {
        return -1;
      }
    }
  }
  return 0;
}

}  // namespace

ENGINE_API uint32_t H263Repack_QuerySize(const H263RepackDesc* desc) {
  if (!desc) return 0;
  const BitStreamDesc r = readerDesc(*desc, nullptr), w = writerDesc(*desc, nullptr);
  return BitReader_QuerySize(&r) + BitWriter_QuerySize(&w) + objectBytes();
}

ENGINE_API int32_t H263Repack_Open(H263Repacker** handle, const H263RepackDesc* desc) {
  if (!handle || !desc || (desc->version & 0xFF) != 2 || ((desc->version >> 16) & 0xFF) != 0) return -1;
  const BitStreamDesc rq = readerDesc(*desc, nullptr), wq = writerDesc(*desc, nullptr);
  const uint32_t readerBytes = BitReader_QuerySize(&rq);
  const uint32_t size = H263Repack_QuerySize(desc);
  void* own = nullptr;
  uint8_t* object;
  uint8_t* readerMemory = nullptr;
  uint8_t* writerMemory = nullptr;
  if (desc->memory) {
    // Caller memory must hold at least H263Repack_QuerySize bytes, as all of them are cleared. The
    // object comes first, then the reader's part, then the writer's.
    std::memset(desc->memory, 0, size);
    object = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(desc->memory) + 7) & ~uintptr_t{7});
    readerMemory = object + sizeof(H263Repacker);
    writerMemory = readerMemory + readerBytes;
  } else {
    // Only the object is allocated here; reader and writer are then opened with a null memory
    // pointer.
    own = std::calloc(1, objectBytes());
    if (!own) return -1;
    object = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(own) + 7) & ~uintptr_t{7});
  }
  (void)wq;
  H263Repacker* p = new (object) H263Repacker{};
  p->own = own;
  p->callerMemory = own == nullptr;
  const BitStreamDesc r = readerDesc(*desc, readerMemory), w = writerDesc(*desc, writerMemory);
  if (BitReader_Open(&p->reader, &r) != 0) {
    // With caller memory this frees a null pointer, which does nothing.
    std::free(own);
    return -1;
  }
  if (BitWriter_Open(&p->writer, &w) != 0) {
    BitReader_Close(&p->reader);
    std::free(own);
    return -1;
  }
  p->geometryCode = -1;
  p->geometryVariant = -1;
  p->geometryMarked = true;
  *handle = p;
  return 0;
}

// A null or already cleared handle counts as success. If either close fails, the handle stays set
// and the object is not freed.
ENGINE_API int32_t H263Repack_Close(H263Repacker** handle) {
  if (!handle || !*handle) return 0;
  H263Repacker* p = *handle;
  if (p->writer && BitWriter_Close(&p->writer) != 0) return -1;
  if (p->reader && BitReader_Close(&p->reader) != 0) return -1;
  std::free(p->own);
  *handle = nullptr;
  return 0;
}

ENGINE_API int32_t H263Repack_Feed(H263Repacker* p, const uint8_t* bytes, uint32_t length) {
  return p ? BitReader_Feed(p->reader, bytes, length) : -1;
}

ENGINE_API int32_t H263Repack_Take(H263Repacker* p, uint8_t* destination, uint32_t length) {
  return p ? BitWriter_Take(p->writer, destination, length) : -1;
}

// Fields change only after the switch has accepted the code, so a refused size leaves the old
// geometry intact.
ENGINE_API int32_t H263Repack_SetPictureSize(H263Repacker* p, uint32_t code, uint32_t variant) {
  if (!p) return -1;
  uint32_t w, shown, coded, format;
  switch (code) {
    case 1:
      w = 176;
      shown = 120;
      coded = 144;
      format = 2;
      break;
    case 2:
      w = 176;
      shown = 144;
      coded = 144;
      format = 2;
      break;
    case 3:
      w = 352;
      shown = 288;
      coded = 288;
      format = 3;
      break;
    case 4:
      w = 352;
      shown = 240;
      coded = 288;
      format = 3;
      break;
    case 7:
      if (variant != 0 && variant != 2) return -1;
      w = 704;
      // Variant 0 gives 30 input rows and variant 2 gives 36; both are written as 36.
      shown = variant == 0 ? 480 : 576;
      coded = 576;
      format = 4;
      break;
    default:
      return -1;
  }
  p->width = p->codedWidth = w;
  p->shownHeight = shown;
  p->codedHeight = coded;
  p->format = format;
  // Rounds up to whole macroblocks: 120 lines make 8 rows, and 144 coded lines make 9.
  p->columns = (w + 15) / 16;
  p->inputRows = (shown + 15) / 16;
  p->outputRows = (coded + 15) / 16;
  p->geometryCode = static_cast<int32_t>(code);
  p->geometryVariant = static_cast<int32_t>(variant);
  return 0;
}

// Returns -1 at the first failure with result unwritten; bits already put in the writer remain
// there.
ENGINE_API int32_t H263Repack_Picture(H263Repacker* p, H263RepackResult* result) {
  if (!p || !result) return -1;
  if (BitReader_Prime(p->reader) != 0) return -1;
  // Bits left by a failed picture end on a byte, so that this picture's start code is aligned.
  if (BitWriter_AlignZero(p->writer) != 0) return -1;
  if (syncPicture(p) != 0 || readPictureHeader(p) != 0) return -1;
  if (p->geometryMarked || static_cast<int32_t>(p->sizeCode) != p->geometryCode ||
      static_cast<int32_t>(p->variant) != p->geometryVariant) {
    if (H263Repack_SetPictureSize(p, p->sizeCode, p->variant) != 0) return -1;
    p->geometryMarked = false;
  }
  if (writePictureHeader(p) != 0 || copyPicture(p) != 0) return -1;
  // Both sides end on a byte boundary before the counts are taken, so padding bits are part of the
  // picture.
  if (BitReader_AlignByte(p->reader) != 0 || BitWriter_AlignZero(p->writer) != 0) return -1;
  *result = {BitReader_GetConsumed(p->reader),
             BitWriter_GetCount(p->writer),
             p->width,
             p->shownHeight,
             p->codedWidth,
             p->codedHeight};
  BitReader_Rebase(p->reader);
  BitWriter_Rebase(p->writer);
  return 0;
}

// ---- bit cursor ----

namespace {
// Positions at or past the end read as zero, so the cache can be filled beyond the data.
inline uint32_t peekByte(const BitPeek* c, uint32_t at) { return at < c->end ? c->data[at] : 0; }
}  // namespace

ENGINE_API int32_t BitPeek_Init(BitPeek* c, const uint8_t* data, uint32_t start, uint32_t end) {
  if (!c) return -1;
  c->data = data;
  c->end = end;
  c->offset = 0;
  c->cache = 0;
  // The first byte lands on top: 12 34 56 78 in hex becomes 0x12345678.
  for (uint32_t i = 0; i < 4; ++i) c->cache = (c->cache << 8) | peekByte(c, start + i);
  c->next = start + 4;
  return 0;
}

ENGINE_API int32_t BitPeek_Skip(BitPeek* c, uint32_t n) {
  if (!c || n > 24) return -1;
  // With offset 5 and n = 14 the total is 19: two bytes are shifted in and the offset becomes 3.
  const uint32_t total = c->offset + n, whole = total / 8;
  // next runs four bytes ahead of the cache's first byte, so this refuses a skip that would put
  // that byte at or past the end, leaving the cursor unchanged. The 64-bit sums cannot wrap.
  if (uint64_t{c->next} + whole >= uint64_t{c->end} + 4) return -1;
  for (uint32_t i = 0; i < whole; ++i) c->cache = (c->cache << 8) | peekByte(c, c->next++);
  c->offset = total % 8;
  return 0;
}

// Up to 7 low bits are zero fill, so only the top 25 bits can be relied on at every offset.
ENGINE_API uint32_t BitPeek_Show32(const BitPeek* c) { return c ? c->cache << c->offset : 0; }
