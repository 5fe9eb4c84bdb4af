// Macroblock headers, motion vectors and block coefficients of the MPEG-4 video decoder.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "bits/bit_reader_raw.h"
#include "mpeg4/mp4_macroblock.h"
#include "mpeg4/mp4_vlc.h"
#include "tables/mpeg4_tables.h"

namespace vorn::engine {
namespace {

namespace t = tables::mpeg4;

inline uint32_t show(BitReader* r) { return BitReader_Show(r); }
inline bool skip(BitReader* r, uint32_t n) { return BitReader_Skip(r, n) == 0; }
inline bool bits(BitReader* r, uint32_t n, uint32_t& v) {
  uint32_t w = 0;
  if (BitReader_Read(r, n, &w) != 0) return false;
  v = w >> (32 - n);
  return true;
}

const Vlc kMcbpcIntra(t::mcbpc_intra, 9, 8);
const Vlc kMcbpcInter(t::mcbpc_inter, 21, 8);
const Vlc kCbpy(t::cbpy, 16, 4);
const Vlc kMvd(t::mvd, 65, 10);
const Vlc kDcSizeY(t::dct_dc_size_luminance, 13, 10);
const Vlc kDcSizeC(t::dct_dc_size_chrominance, 13, 11);
const Vlc kTcoefIntra(t::tcoef_intra, 102, 8);
const Vlc kTcoefInter(t::tcoef_inter, 102, 8);
const Vlc kRvlcIntra(t::rvlc_intra, 169, 31);
const Vlc kRvlcInter(t::rvlc_inter, 169, 31);

// The regular (non-escape) coefficient codes whose code and sign fit in the next 10 bits, by
// those bits: level << 16 | last << 15 | run << 8 | bits used; 0 for the others.
struct FastTcoef {
  int32_t entry[1024];
  FastTcoef(const Vlc& vlc, const t::CodeLastRunLevel* rows) : entry{} {
    for (uint32_t p = 0; p < 1024; ++p) {
      const uint32_t b = p << 22;
      if ((b >> 25) == 3) continue;  // escape
      const VlcEntry x = vlc.decode(b);
      if (x.length == 0 || x.length + 1u > 10) continue;
      const t::CodeLastRunLevel& row = rows[x.index];
      const int32_t level = (b << x.length) >> 31 ? -row.level : row.level;
      entry[p] = static_cast<int32_t>((static_cast<uint32_t>(level) << 16) | (static_cast<uint32_t>(row.last != 0) << 15) |
                                      (static_cast<uint32_t>(row.run) << 8) | (x.length + 1u));
    }
  }
};
const FastTcoef kFastIntra(kTcoefIntra, t::tcoef_intra);
const FastTcoef kFastInter(kTcoefInter, t::tcoef_inter);

inline const Vlc& mcbpcIntra() { return kMcbpcIntra; }
inline const Vlc& mcbpcInter() { return kMcbpcInter; }
inline const Vlc& cbpyVlc() { return kCbpy; }
inline const Vlc& mvdVlc() { return kMvd; }
inline const Vlc& dcSizeVlc(bool chroma) { return chroma ? kDcSizeC : kDcSizeY; }
inline const Vlc& tcoefVlc(bool intra) { return intra ? kTcoefIntra : kTcoefInter; }
inline const Vlc& rvlcVlc(bool intra) { return intra ? kRvlcIntra : kRvlcInter; }

inline uint8_t clampQuant(int q) { return static_cast<uint8_t>(q < 1 ? 1 : (q > 31 ? 31 : q)); }

// A look-ahead window over the reader: fields and codes are taken from one look at a time and
// skipped together (need(n) makes n bits valid). Over attached memory the window reads the bytes
// directly while eight of them are left; the reader is then moved where the plain window would
// have moved it: at each flush, and where need() would have flushed (also when a parser gives up).
class Cursor {
 public:
  explicit Cursor(BitReader* r) : r_(r) { reload(); }
  ~Cursor() {
    if (direct_) seat(committed_);
  }
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;
  // Makes room for n (at most 25) bits.
  bool need(uint32_t n) {
    if (direct_) {
      if (pos_ - committed_ + n > 25) committed_ = pos_;
      if ((pos_ >> 3) + 8 <= length_) {
        if (left_ < 32) refill();
        return true;
      }
      leaveDirect();
      return true;
    }
    return used_ + n <= 25 || flush();
  }
  uint32_t peek() const {
    if (direct_) return static_cast<uint32_t>(cache_ >> 32);
    return window_ << used_;
  }
  void take(uint32_t n) {
    if (direct_) {
      pos_ += n;
      cache_ <<= n;
      left_ -= n;
    } else {
      used_ += n;
    }
  }
  bool get(uint32_t n, uint32_t& v) {
    if (!need(n)) return false;
    v = n ? peek() >> (32 - n) : 0;
    take(n);
    return true;
  }
  bool flush() {
    if (direct_) {
      committed_ = pos_;
      seat(pos_);
      return true;
    }
    if (used_ == 0) return true;
    if (BitReader_Skip(r_, used_) != 0) return false;
    used_ = 0;
    window_ = BitReader_Show(r_);
    return true;
  }
  // After the reader was used directly (the window must have been flushed before).
  void reload() {
    used_ = 0;
    RawBitView v;
    direct_ = bitReaderPlainView(r_, v) && uint64_t{v.position} + 8 <= v.length;
    if (direct_) {
      data_ = v.data;
      length_ = v.length;
      pos_ = committed_ = seated_ = uint64_t{v.position} * 8 + v.offset;
      refill();
    } else {
      window_ = BitReader_Show(r_);
    }
  }
  BitReader* reader() const { return r_; }
  // Direct mode: the register window (after need(), at least 32 valid bits).
  bool direct() const { return direct_; }
  uint64_t window64() const { return cache_; }
  // Takes n bits of a field read from window64() and moves the commit point behind them, where a
  // flush, a read through the reader and reload() would leave the cursor; false (nothing taken)
  // when that reload would have left direct mode.
  bool takeCommitted(uint32_t n) {
    if (((pos_ + n) >> 3) + 8 > length_) return false;
    take(n);
    committed_ = pos_;
    return true;
  }

 private:
  // Near the end of the bytes: on with the plain window, from where it would stand.
  void leaveDirect() {
    seat(committed_);
    direct_ = false;
    window_ = BitReader_Show(r_);
    used_ = static_cast<uint32_t>(pos_ - committed_);
  }
  // The next bits from pos_ in a register (at least 57 valid); direct mode with 8 bytes left.
  void refill() {
    uint64_t w;
    std::memcpy(&w, data_ + (pos_ >> 3), 8);
    cache_ = __builtin_bswap64(w) << (pos_ & 7);
    left_ = 64 - static_cast<uint32_t>(pos_ & 7);
  }

 public:
  // Direct mode's state as values, for loops that keep it in registers (need(), peek() and
  // take() done on the copy as the members do), then setRegs().
  struct Regs {
    const uint8_t* data;
    uint64_t length, pos, committed, cache;
    uint32_t left;
  };
  Regs regs() const { return {data_, length_, pos_, committed_, cache_, left_}; }
  void setRegs(const Regs& g) {
    pos_ = g.pos;
    committed_ = g.committed;
    cache_ = g.cache;
    left_ = g.left;
  }
  static void refill(Regs& g) {
    uint64_t w;
    std::memcpy(&w, g.data + (g.pos >> 3), 8);
    g.cache = __builtin_bswap64(w) << (g.pos & 7);
    g.left = 64 - static_cast<uint32_t>(g.pos & 7);
  }

 private:
  void seat(uint64_t at) {
    if (at == seated_) return;
    bitReaderPlainSeek(r_, static_cast<uint32_t>(at >> 3), static_cast<uint32_t>(at & 7));
    seated_ = at;
  }

  BitReader* r_;
  uint32_t window_ = 0;
  uint32_t used_ = 0;
  bool direct_ = false;
  const uint8_t* data_ = nullptr;
  uint64_t length_ = 0;
  uint64_t pos_ = 0;        // bit position in data_
  uint64_t committed_ = 0;  // where the plain window would have moved the reader
  uint64_t seated_ = 0;     // where the reader stands
  uint64_t cache_ = 0;      // direct mode: bits from pos_, first bit highest
  uint32_t left_ = 0;       // valid bits in cache_ (at least 32 after need())
};

template <class Row>
bool codeAt(Cursor& c, const Vlc& vlc, const Row* rows, const Row*& out) {
  if (!c.need(16)) return false;
  const VlcEntry e = vlc.decode(c.peek());
  if (e.length == 0) return false;
  c.take(e.length);
  out = &rows[e.index];
  return true;
}

bool cbpyAt(Cursor& c, bool inter, uint32_t& cbpy) {
  const t::CodeCbpyIntraCbpyInter* row;
  if (!codeAt(c, cbpyVlc(), t::cbpy, row)) return false;
  cbpy = static_cast<uint32_t>(inter ? row->cbpy_inter : row->cbpy_intra);
  return true;
}

bool dquantAt(Cursor& c, Mp4Macroblock* mb) {
  uint32_t code;
  if (!c.get(2, code)) return false;
  mb->dquant = static_cast<int8_t>(t::dquant[code]);
  mb->quant = clampQuant(mb->quant + mb->dquant);
  return true;
}

bool mvdsAt(Cursor& c, Mp4Macroblock* mb, uint32_t count) {
  for (uint32_t k = 0; k < count; ++k)
    for (int i = 0; i < 2; ++i) {
      const t::CodeValue* row;
      if (!codeAt(c, mvdVlc(), t::mvd, row)) return false;
      mb->mvCode[k][i] = row->value;
      mb->mvRes[k][i] = 0;
      if (mb->fcode > 1 && row->value != 0) {
        uint32_t v;
        if (!c.get(mb->fcode - 1u, v)) return false;
        mb->mvRes[k][i] = static_cast<int16_t>(v);
      }
    }
  return true;
}

// MCBPC of a P-VOP: type (-1 for stuffing) and CBPC.
bool mcbpcInterAt(Cursor& c, int& type, uint32_t& cbpc) {
  const t::CodeMbTypeCbpc* row;
  if (!codeAt(c, mcbpcInter(), t::mcbpc_inter, row)) return false;
  type = row->mb_type;
  cbpc = static_cast<uint32_t>(row->cbpc < 0 ? 0 : row->cbpc);
  return true;
}

// One code of a table of (value) rows; -1 when none.
template <class Row>
bool readCode(BitReader* r, const Vlc& vlc, const Row* rows, const Row*& out) {
  const VlcEntry e = vlc.decode(show(r));
  if (e.length == 0 || !skip(r, e.length)) return false;
  out = &rows[e.index];
  return true;
}

// dct_dc_size and the differential.
int32_t readDc(Cursor& c, bool chroma, int16_t& dc) {
  const t::CodeSize* row;
  if (!codeAt(c, dcSizeVlc(chroma), chroma ? t::dct_dc_size_chrominance : t::dct_dc_size_luminance, row)) return -1;
  const uint32_t size = static_cast<uint32_t>(row->size);
  if (size == 0) {
    dc = 0;
    return 0;
  }
  uint32_t v;
  if (!c.get(size, v)) return -1;
  const int32_t value =
      (v >> (size - 1)) ? static_cast<int32_t>(v) : static_cast<int32_t>(v) - static_cast<int32_t>((1u << size) - 1);
  if (size > 8) {
    uint32_t marker;
    if (!c.get(1, marker)) return -1;
    if (!marker) return kMp4Marker;
  }
  dc = static_cast<int16_t>(value);
  return 0;
}

struct Event {
  int32_t last, run, level;
};

// A regular code with its sign bit.
template <class Row>
bool regular(BitReader* r, const Vlc& vlc, const Row* rows, Event& e) {
  const uint32_t b = show(r);
  const VlcEntry x = vlc.decode(b);
  if (x.length == 0) return false;
  const Row& row = rows[x.index];
  const bool negative = (b << x.length) >> 31;
  if (!skip(r, x.length + 1u)) return false;
  e = {row.last, row.run, negative ? -row.level : row.level};
  return true;
}

// Escape modes 1 and 2 on the regular event that follows the escape: its level raised by LMAX,
// or its run by RMAX + 1.
inline void applyEscape(bool intra, bool mode1, Event& e) {
  const int last = e.last ? 1 : 0;
  if (mode1) {
    const int lmax = intra ? t::lmax_intra[last][e.run] : t::lmax_inter[last][e.run];
    e.level += e.level < 0 ? -lmax : lmax;
  } else {
    const int magnitude = std::abs(e.level);
    e.run += (intra ? t::rmax_intra[last][magnitude] : t::rmax_inter[last][magnitude]) + 1;
  }
}

// One MPEG-4 TCOEF event with the three escape modes.
int32_t readTcoef(BitReader* r, bool intra, Event& e) {
  const Vlc& vlc = tcoefVlc(intra);
  const t::CodeLastRunLevel* rows = intra ? t::tcoef_intra : t::tcoef_inter;
  uint32_t b = show(r);
  if ((b >> 25) != 3) return regular(r, vlc, rows, e) ? 0 : -1;
  if (!skip(r, 7)) return -1;
  b = show(r);
  if ((b >> 31) == 0 || (b >> 30) == 2) {
    const bool mode1 = (b >> 31) == 0;
    if (!skip(r, mode1 ? 1 : 2)) return -1;
    if ((show(r) >> 25) == 3) return -1;  // two escapes in a row
    if (!regular(r, vlc, rows, e)) return -1;
    applyEscape(intra, mode1, e);
    return 0;
  }
  if (!skip(r, 2)) return -1;
  b = show(r);
  if (!skip(r, 21)) return -1;
  if (((b >> 24) & 1) == 0 || ((b >> 11) & 1) == 0) return kMp4Marker;
  e.last = static_cast<int32_t>(b >> 31);
  e.run = static_cast<int32_t>((b >> 25) & 63);
  e.level = static_cast<int32_t>(b << 8) >> 20;
  return 0;
}

// One H.263 TCOEF event (short header): escape with LAST, RUN and an 8-bit LEVEL.
int32_t readTcoefShort(BitReader* r, Event& e) {
  uint32_t b = show(r);
  if ((b >> 25) != 3) return regular(r, tcoefVlc(false), t::tcoef_inter, e) ? 0 : -1;
  if (!skip(r, 7)) return -1;
  b = show(r);
  if (!skip(r, 15)) return -1;
  e.last = static_cast<int32_t>(b >> 31);
  e.run = static_cast<int32_t>((b >> 25) & 63);
  e.level = static_cast<int32_t>(b << 7) >> 24;
  return e.level == 0 ? -1 : 0;
}

// One reversible TCOEF event, read forwards.
int32_t readRvlc(BitReader* r, bool intra, Event& e) {
  uint32_t b = show(r);
  if ((b >> 28) != 0) {
    return regular(r, rvlcVlc(intra), intra ? t::rvlc_intra : t::rvlc_inter, e) ? 0 : -1;
  }
  if (((b >> 27) & 1) == 0) return -1;
  if (!skip(r, 5)) return -1;
  b = show(r);
  if (!skip(r, 25)) return -1;
  // LAST, RUN (6), marker, LEVEL (11), marker, 0000, sign
  if (((b >> 24) & 1) == 0 || ((b >> 12) & 1) == 0) return kMp4Marker;
  if (((b >> 8) & 0xF) != 0) return -1;
  e.last = static_cast<int32_t>(b >> 31);
  e.run = static_cast<int32_t>((b >> 25) & 63);
  const int32_t level = static_cast<int32_t>((b >> 13) & 0x7FF);
  e.level = ((b >> 7) & 1) ? -level : level;
  return 0;
}

enum class Table { Intra, Inter, Short, RvlcIntra, RvlcInter };

// readTcoef / readTcoefShort over a register window w (first bit highest, at least 32 valid bits)
// starting at an escape code: true with the event and the bits used where the reader's way
// succeeds with the same result; false otherwise (the caller then takes the reader's way).
template <Table T>
bool escapeFromWindow(uint64_t w, Event& e, uint32_t& used) {
  if ((w >> 57) != 3) return false;
  const uint32_t b = static_cast<uint32_t>(w >> 25);  // bits 7..38
  if constexpr (T == Table::Short) {
    e.last = static_cast<int32_t>(b >> 31);
    e.run = static_cast<int32_t>((b >> 25) & 63);
    e.level = static_cast<int32_t>(b << 7) >> 24;
    used = 22;
    return e.level != 0;
  } else {
    constexpr bool intra = T == Table::Intra;
    if ((b >> 31) == 0 || (b >> 30) == 2) {
      const bool mode1 = (b >> 31) == 0;
      const uint32_t k = 7 + (mode1 ? 1 : 2);
      const uint32_t c = static_cast<uint32_t>(w << k >> 32);
      if ((c >> 25) == 3) return false;
      const VlcEntry x = tcoefVlc(intra).decode(c);
      if (x.length == 0) return false;
      const t::CodeLastRunLevel& row = (intra ? t::tcoef_intra : t::tcoef_inter)[x.index];
      const bool negative = (c << x.length) >> 31;
      e = {row.last, row.run, negative ? -row.level : row.level};
      applyEscape(intra, mode1, e);
      used = k + x.length + 1u;
      return true;
    }
    const uint32_t c = static_cast<uint32_t>(w << 9 >> 32);
    if (((c >> 24) & 1) == 0 || ((c >> 11) & 1) == 0) return false;
    e.last = static_cast<int32_t>(c >> 31);
    e.run = static_cast<int32_t>((c >> 25) & 63);
    e.level = static_cast<int32_t>(c << 8) >> 20;
    used = 30;
    return true;
  }
}

// Events of one block from position `pos` in zigzag order; the highest row written goes to rows.
// kDequant: the levels go through the second inverse quantisation with quantiser q as they are
// placed (what Mp4Dec_DequantInterMb does afterwards otherwise; positions are then not kept).
template <Table T, bool kDequant = false>
int32_t readBlock(Cursor& c, int16_t* block, uint32_t pos, uint8_t& rows, uint8_t* positions = nullptr,
                  uint8_t* coded = nullptr, int32_t q = 0) {
  const int32_t add = (q & 1) ? q : q - 1;
  uint32_t count = 0;
  const uint8_t* scan = t::zigzag_scan;
  uint32_t maxRow = rows;
  constexpr bool kRvlc = T == Table::RvlcIntra || T == Table::RvlcInter;
  constexpr bool kIntraTable = T == Table::Intra || T == Table::RvlcIntra;
  const Vlc& vlc = kRvlc ? rvlcVlc(kIntraTable) : tcoefVlc(kIntraTable);
  const t::CodeLastRunLevel* rows_ =
      kRvlc ? (kIntraTable ? t::rvlc_intra : t::rvlc_inter) : (kIntraTable ? t::tcoef_intra : t::tcoef_inter);
  // Regular codes are taken from the cursor's window (a code and its sign need at most 13 bits,
  // reversible ones 16); escapes go the slow way through the reader.
  constexpr uint32_t kCode = kRvlc ? 16 : 13;
  // Places one event: -1 beyond the block, 1 after the last one, else 0.
  auto place = [&](const Event& e) -> int {
    pos += static_cast<uint32_t>(e.run);
    if (pos > 63) return -1;
    const uint32_t at = scan[pos];
    const int32_t l = e.level < -32768 ? -32768 : (e.level > 32767 ? 32767 : e.level);
    if constexpr (kDequant) {
      const int32_t v = 2 * q * l + ((l > 0) - (l < 0)) * add;
      block[at] = static_cast<int16_t>(std::min(std::max(v, -2048), 2047));
      ++count;
    } else {
      block[at] = static_cast<int16_t>(l);
      if (positions) positions[count++] = static_cast<uint8_t>(at);
    }
    const uint32_t row = (at >> 3) + 1;
    if (row > maxRow) maxRow = row;
    ++pos;
    return e.last ? 1 : 0;
  };
  for (;;) {
    if constexpr (!kRvlc) {
      // Direct mode: the short regular codes with the cursor's state in locals (registers); the
      // others, and the last bytes of the input, through the general step below.
      if (c.direct()) {
        Cursor::Regs g = c.regs();
        int placed = 0;
        for (;;) {
          if (g.pos - g.committed + kCode > 25) g.committed = g.pos;
          if ((g.pos >> 3) + 8 > g.length) break;
          if (g.left < 32) Cursor::refill(g);
          const int32_t f = (kIntraTable ? kFastIntra : kFastInter).entry[g.cache >> 54];
          if (!f) break;
          const uint32_t n = static_cast<uint32_t>(f) & 0xFFu;
          g.pos += n;
          g.cache <<= n;
          g.left -= n;
          placed = place(Event{(f >> 15) & 1, (f >> 8) & 0x7F, f >> 16});
          if (placed != 0) break;
        }
        c.setRegs(g);
        if (placed < 0) return -1;
        if (placed > 0) break;
      }
    }
    if (!c.need(kCode)) return -1;
    const uint32_t b = c.peek();
    Event e;
    bool taken = false;
    if constexpr (!kRvlc) {
      const int32_t f = (kIntraTable ? kFastIntra : kFastInter).entry[b >> 22];
      if (f) {
        c.take(static_cast<uint32_t>(f) & 0xFFu);
        e = {(f >> 15) & 1, (f >> 8) & 0x7F, f >> 16};
        taken = true;
      }
    }
    if (!taken) {
      const bool escape = kRvlc ? (b >> 28) == 0 : (b >> 25) == 3;
      const VlcEntry x = escape ? VlcEntry{0, 0} : vlc.decode(b);
      if (x.length != 0) {
        const t::CodeLastRunLevel& row = rows_[x.index];
        const bool negative = (b << x.length) >> 31;
        c.take(x.length + 1u);
        e = {row.last, row.run, negative ? -row.level : row.level};
      } else if (uint32_t used; !kRvlc && c.direct() && escapeFromWindow<T>(c.window64(), e, used) &&
                                c.takeCommitted(used)) {
      } else {
        if (!c.flush()) return -1;
        BitReader* r = c.reader();
        int32_t rc;
        if constexpr (T == Table::Intra)
          rc = readTcoef(r, true, e);
        else if constexpr (T == Table::Inter)
          rc = readTcoef(r, false, e);
        else if constexpr (T == Table::Short)
          rc = readTcoefShort(r, e);
        else if constexpr (T == Table::RvlcIntra)
          rc = readRvlc(r, true, e);
        else
          rc = readRvlc(r, false, e);
        if (rc != 0) return rc;
        c.reload();
      }
    }
    const int placed = place(e);
    if (placed < 0) return -1;
    if (placed > 0) break;
  }
  rows = static_cast<uint8_t>(maxRow);
  if (coded) *coded = static_cast<uint8_t>(count);
  return 0;
}

template <Table T>
int32_t readIntra(BitReader* r, Mp4Macroblock* mb, Mp4Blocks& blocks, bool readDcs) {
  Cursor c(r);
  for (uint32_t i = 0; i < 6; ++i) {
    int16_t* block = blocks[i];
    std::memset(block, 0, sizeof(blocks[i]));
    mb->rows[i] = 1;
    uint32_t pos = 0;
    if (mb->dcVlc) {
      if (readDcs) {
        const int32_t rc = readDc(c, i >= 4, mb->dc[i]);
        if (rc != 0) return rc;
      }
      block[0] = mb->dc[i];
      pos = 1;
    }
    if (mb->cbp & (32u >> i)) {
      const int32_t rc = readBlock<T>(c, block, pos, mb->rows[i]);
      if (rc != 0) return rc;
    }
  }
  return c.flush() ? 0 : -1;
}

template <Table T, bool kDequant = false>
int32_t readInter(BitReader* r, Mp4Macroblock* mb, Mp4Blocks& blocks) {
  Cursor c(r);
  for (uint32_t i = 0; i < 6; ++i) {
    mb->rows[i] = 0;
    mb->coded[i] = 0;
    if (!(mb->cbp & (32u >> i))) continue;
    std::memset(blocks[i], 0, sizeof(blocks[i]));
    const int32_t rc =
        readBlock<T, kDequant>(c, blocks[i], 0, mb->rows[i], mb->positions[i], &mb->coded[i], mb->quant);
    if (rc != 0) return rc;
  }
  return c.flush() ? 0 : -1;
}

void setNotCoded(Mp4Macroblock* mb) {
  mb->notCoded = 1;
  mb->type = MB_INTER;
  mb->cbp = 0;
  mb->fourMv = 0;
  mb->dquant = 0;
  std::memset(mb->mvCode, 0, sizeof(mb->mvCode));
  std::memset(mb->mvRes, 0, sizeof(mb->mvRes));
}

}  // namespace

int32_t Mp4Dec_ReadIntraMbHeader(BitReader* r, Mp4Macroblock* mb) {
  Cursor c(r);
  const t::CodeMbTypeCbpc* row;
  if (!codeAt(c, mcbpcIntra(), t::mcbpc_intra, row)) return -1;
  if (row->mb_type < 0) return c.flush() ? kMp4Stuffing : -1;
  mb->type = static_cast<uint8_t>(row->mb_type);
  mb->notCoded = 0;
  mb->fourMv = 0;
  mb->dquant = 0;
  uint32_t ac, cbpy;
  if (!c.get(1, ac) || !cbpyAt(c, false, cbpy)) return -1;
  mb->acPred = static_cast<uint8_t>(ac);
  if (mb->type == MB_INTRA_Q && !dquantAt(c, mb)) return -1;
  mb->cbp = static_cast<uint8_t>((cbpy << 2) | static_cast<uint32_t>(row->cbpc));
  return c.flush() ? 0 : -1;
}

int32_t Mp4Dec_ReadIntraMbType(BitReader* r, Mp4Macroblock* mb) {
  Cursor c(r);
  const t::CodeMbTypeCbpc* row;
  if (!codeAt(c, mcbpcIntra(), t::mcbpc_intra, row)) return -1;
  if (row->mb_type < 0) return c.flush() ? kMp4Stuffing : -1;
  mb->type = static_cast<uint8_t>(row->mb_type);
  mb->notCoded = 0;
  mb->fourMv = 0;
  mb->dquant = 0;
  mb->cbp = static_cast<uint8_t>(row->cbpc);
  if (mb->type == MB_INTRA_Q && !dquantAt(c, mb)) return -1;
  return c.flush() ? 0 : -1;
}

int32_t Mp4Dec_ReadIntraMbCbpy(BitReader* r, Mp4Macroblock* mb) {
  Cursor c(r);
  uint32_t ac, cbpy;
  if (!c.get(1, ac) || !cbpyAt(c, false, cbpy)) return -1;
  mb->acPred = static_cast<uint8_t>(ac);
  mb->cbp = static_cast<uint8_t>((cbpy << 2) | (mb->cbp & 3u));
  return c.flush() ? 0 : -1;
}

namespace {

// The not-coded flag and MCBPC that open a P-VOP macroblock, with the fields they set. True when
// the macroblock goes on with `type` and `cbpc`; else `done` is the reader's return code.
inline bool interMbOpenAt(Cursor& c, Mp4Macroblock* mb, int& type, uint32_t& cbpc, int32_t& done) {
  uint32_t notCoded;
  done = kMp4HeaderFail;
  if (!c.get(1, notCoded)) return false;
  if (notCoded) {
    setNotCoded(mb);
    if (c.flush()) done = 0;
    return false;
  }
  if (!mcbpcInterAt(c, type, cbpc)) return false;
  if (type < 0) {
    if (c.flush()) done = kMp4Stuffing;
    return false;
  }
  mb->notCoded = 0;
  mb->type = static_cast<uint8_t>(type);
  mb->fourMv = type == MB_INTER4V;
  mb->dquant = 0;
  mb->acPred = 0;
  return true;
}

}  // namespace

int32_t Mp4Dec_ReadInterMbHeader(BitReader* r, Mp4Macroblock* mb) {
  Cursor c(r);
  int type;
  uint32_t cbpc;
  int32_t done;
  if (!interMbOpenAt(c, mb, type, cbpc, done)) return done;
  const bool intra = type >= MB_INTRA;
  if (intra) {
    uint32_t ac;
    if (!c.get(1, ac)) return kMp4HeaderFail;
    mb->acPred = static_cast<uint8_t>(ac);
  }
  uint32_t cbpy;
  if (!cbpyAt(c, !intra, cbpy)) return kMp4HeaderFail;
  mb->cbp = static_cast<uint8_t>((cbpy << 2) | cbpc);
  if ((type == MB_INTER_Q || type == MB_INTRA_Q) && !dquantAt(c, mb)) return kMp4HeaderFail;
  if (!intra && !mvdsAt(c, mb, type == MB_INTER4V ? 4 : 1)) return kMp4HeaderFail;
  return c.flush() ? 0 : kMp4HeaderFail;
}

int32_t Mp4Dec_ReadInterMbMotion(BitReader* r, Mp4Macroblock* mb) {
  Cursor c(r);
  int type;
  uint32_t cbpc;
  int32_t done;
  if (!interMbOpenAt(c, mb, type, cbpc, done)) return done;
  mb->cbp = static_cast<uint8_t>(cbpc);
  if (type < MB_INTRA && !mvdsAt(c, mb, type == MB_INTER4V ? 4 : 1)) return kMp4HeaderFail;
  return c.flush() ? 0 : kMp4HeaderFail;
}

int32_t Mp4Dec_ReadMbTextureHeader(BitReader* r, Mp4Macroblock* mb) {
  Cursor c(r);
  const bool intra = mb->type >= MB_INTRA;
  if (intra) {
    uint32_t ac;
    if (!c.get(1, ac)) return kMp4HeaderFail;
    mb->acPred = static_cast<uint8_t>(ac);
  }
  uint32_t cbpy;
  if (!cbpyAt(c, !intra, cbpy)) return kMp4HeaderFail;
  mb->cbp = static_cast<uint8_t>((cbpy << 2) | (mb->cbp & 3u));
  if ((mb->type == MB_INTER_Q || mb->type == MB_INTRA_Q) && !dquantAt(c, mb)) return kMp4HeaderFail;
  return c.flush() ? 0 : kMp4HeaderFail;
}

int32_t Mp4Dec_ReadIntraDcs(BitReader* r, Mp4Macroblock* mb) {
  Cursor c(r);
  for (uint32_t i = 0; i < 6; ++i) {
    const int32_t rc = readDc(c, i >= 4, mb->dc[i]);
    if (rc != 0) return rc;
  }
  return c.flush() ? 0 : -1;
}

int32_t Mp4Dec_ReadIntraBlocks(BitReader* r, Mp4Macroblock* mb, Mp4Blocks& blocks) {
  return readIntra<Table::Intra>(r, mb, blocks, true);
}
int32_t Mp4Dec_ReadIntraBlocksAc(BitReader* r, Mp4Macroblock* mb, Mp4Blocks& blocks) {
  return readIntra<Table::Intra>(r, mb, blocks, false);
}
int32_t Mp4Dec_ReadInterBlocks(BitReader* r, Mp4Macroblock* mb, Mp4Blocks& blocks) {
  return readInter<Table::Inter>(r, mb, blocks);
}
int32_t Mp4Dec_ReadIntraBlocksRvlc(BitReader* r, Mp4Macroblock* mb, Mp4Blocks& blocks) {
  return readIntra<Table::RvlcIntra>(r, mb, blocks, false);
}
int32_t Mp4Dec_ReadInterBlocksDequant(BitReader* r, Mp4Macroblock* mb, Mp4Blocks& blocks) {
  return readInter<Table::Inter, true>(r, mb, blocks);
}
int32_t Mp4Dec_ReadShortInterBlocksDequant(BitReader* r, Mp4Macroblock* mb, Mp4Blocks& blocks) {
  return readInter<Table::Short, true>(r, mb, blocks);
}
int32_t Mp4Dec_ReadInterBlocksRvlc(BitReader* r, Mp4Macroblock* mb, Mp4Blocks& blocks) {
  return readInter<Table::RvlcInter>(r, mb, blocks);
}

int32_t Mp4Dec_ReadShortIntraMbHeader(BitReader* r, Mp4Macroblock* mb) {
  Cursor c(r);
  const t::CodeMbTypeCbpc* row;
  if (!codeAt(c, mcbpcIntra(), t::mcbpc_intra, row)) return kMp4HeaderFail;
  if (row->mb_type < 0) return c.flush() ? kMp4Stuffing : kMp4HeaderFail;
  mb->type = static_cast<uint8_t>(row->mb_type);
  mb->notCoded = 0;
  mb->fourMv = 0;
  mb->acPred = 0;
  mb->dquant = 0;
  uint32_t cbpy;
  if (!cbpyAt(c, false, cbpy)) return kMp4HeaderFail;
  if (mb->type == MB_INTRA_Q && !dquantAt(c, mb)) return kMp4HeaderFail;
  mb->cbp = static_cast<uint8_t>((cbpy << 2) | static_cast<uint32_t>(row->cbpc));
  return c.flush() ? 0 : kMp4HeaderFail;
}

int32_t Mp4Dec_ReadShortInterMbHeader(BitReader* r, Mp4Macroblock* mb) {
  Cursor c(r);
  uint32_t cod;
  if (!c.get(1, cod)) return kMp4HeaderFail;
  if (cod) {
    setNotCoded(mb);
    return c.flush() ? 0 : kMp4HeaderFail;
  }
  int type;
  uint32_t cbpc;
  if (!mcbpcInterAt(c, type, cbpc)) return kMp4HeaderFail;
  if (type < 0) return c.flush() ? kMp4Stuffing : kMp4HeaderFail;
  if (type == MB_INTER4V) return kMp4HeaderFail;  // no advanced prediction in the short header
  mb->notCoded = 0;
  mb->type = static_cast<uint8_t>(type);
  mb->fourMv = 0;
  mb->acPred = 0;
  mb->dquant = 0;
  const bool intra = type >= MB_INTRA;
  uint32_t cbpy;
  if (!cbpyAt(c, !intra, cbpy)) return kMp4HeaderFail;
  mb->cbp = static_cast<uint8_t>((cbpy << 2) | cbpc);
  if ((type == MB_INTER_Q || type == MB_INTRA_Q) && !dquantAt(c, mb)) return kMp4HeaderFail;
  if (!intra) {
    mb->fcode = 1;
    if (!mvdsAt(c, mb, 1)) return kMp4HeaderFail;
  }
  return c.flush() ? 0 : kMp4HeaderFail;
}

int32_t Mp4Dec_ReadShortIntraBlocks(BitReader* r, Mp4Macroblock* mb, Mp4Blocks& blocks) {
  Cursor c(r);
  for (uint32_t i = 0; i < 6; ++i) {
    int16_t* block = blocks[i];
    std::memset(block, 0, sizeof(blocks[i]));
    mb->rows[i] = 1;
    uint32_t v;
    if (!c.get(8, v)) return -1;
    if (v == 0 || v == 128) return -1;
    block[0] = static_cast<int16_t>(v == 255 ? 1024 : 8 * v);
    if (mb->cbp & (32u >> i)) {
      const int32_t rc = readBlock<Table::Short>(c, block, 1, mb->rows[i]);
      if (rc != 0) return rc;
    }
  }
  return c.flush() ? 0 : -1;
}

int32_t Mp4Dec_ReadShortInterBlocks(BitReader* r, Mp4Macroblock* mb, Mp4Blocks& blocks) {
  return readInter<Table::Short>(r, mb, blocks);
}

// ---- motion vectors ----

int32_t Mp4Dec_Median3(int32_t a, int32_t b, int32_t c) {
  const int32_t lo = a < b ? a : b, hi = a < b ? b : a;
  return c < lo ? lo : (c > hi ? hi : c);
}

namespace {

struct Candidate {
  const Mp4Macroblock* mb;
  int block;
};

// The predictor of luminance block k by the standard's rule.
void predictor(const Mp4Macroblock* mb, int k, int32_t& px, int32_t& py) {
  Candidate c[3];
  switch (k) {
    case 0:
      c[0] = {mb->left, 1};
      c[1] = {mb->above, 2};
      c[2] = {mb->aboveRight, 2};
      break;
    case 1:
      c[0] = {mb, 0};
      c[1] = {mb->above, 3};
      c[2] = {mb->aboveRight, 2};
      break;
    case 2:
      c[0] = {mb->left, 3};
      c[1] = {mb, 0};
      c[2] = {mb, 1};
      break;
    default:
      c[0] = {mb, 2};
      c[1] = {mb, 0};
      c[2] = {mb, 1};
      break;
  }
  int32_t x[3], y[3];
  int valid = 0, last = 0;
  for (int i = 0; i < 3; ++i) {
    const bool ok = c[i].mb == mb || (c[i].mb && c[i].mb->packet == mb->packet);
    x[i] = ok ? c[i].mb->mv[c[i].block][0] : 0;
    y[i] = ok ? c[i].mb->mv[c[i].block][1] : 0;
    if (ok) {
      ++valid;
      last = i;
    }
  }
  if (valid == 0) {
    px = py = 0;
  } else if (valid == 1) {
    px = x[last];
    py = y[last];
  } else {
    px = Mp4Dec_Median3(x[0], x[1], x[2]);
    py = Mp4Dec_Median3(y[0], y[1], y[2]);
  }
}

int32_t differential(int32_t code, int32_t residual, int32_t fcode) {
  if (fcode <= 1 || code == 0) return code;
  const int32_t m = ((std::abs(code) - 1) << (fcode - 1)) + residual + 1;
  return code < 0 ? -m : m;
}

int32_t wrap(int32_t v, int32_t fcode) {
  const int32_t range = 16 << fcode;
  if (v < -range)
    v += 2 * range;
  else if (v >= range)
    v -= 2 * range;
  return v;
}

void decodeBlock(Mp4Macroblock* mb, int k, int32_t fcode) {
  int32_t px, py;
  predictor(mb, k, px, py);
  mb->mv[k][0] = static_cast<int16_t>(wrap(px + differential(mb->mvCode[k][0], mb->mvRes[k][0], fcode), fcode));
  mb->mv[k][1] = static_cast<int16_t>(wrap(py + differential(mb->mvCode[k][1], mb->mvRes[k][1], fcode), fcode));
}

void spreadOne(Mp4Macroblock* mb) {
  for (int k = 1; k < 4; ++k) {
    mb->mv[k][0] = mb->mv[0][0];
    mb->mv[k][1] = mb->mv[0][1];
  }
  mb->chromaSum[0] = static_cast<int16_t>(4 * mb->mv[0][0]);
  mb->chromaSum[1] = static_cast<int16_t>(4 * mb->mv[0][1]);
}

}  // namespace

void Mp4Dec_DecodeMv(Mp4Context* c, Mp4Macroblock* mb) {
  decodeBlock(mb, 0, c->fcode);
  spreadOne(mb);
}

void Mp4Dec_DecodeMv4(Mp4Context* c, Mp4Macroblock* mb) {
  int32_t sx = 0, sy = 0;
  for (int k = 0; k < 4; ++k) {
    decodeBlock(mb, k, c->fcode);
    sx += mb->mv[k][0];
    sy += mb->mv[k][1];
  }
  mb->chromaSum[0] = static_cast<int16_t>(sx);
  mb->chromaSum[1] = static_cast<int16_t>(sy);
}

void Mp4Dec_DecodeMvShort(Mp4Context*, Mp4Macroblock* mb) {
  decodeBlock(mb, 0, 1);
  spreadOne(mb);
}

}  // namespace vorn::engine
