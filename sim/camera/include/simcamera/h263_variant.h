// The older cameras' H.263 variant, written from ffmpeg's baseline H.263 pictures: the camera's
// picture header (date and time, input, output and motion bits, a text, motion windows, a
// trailer block, the camera's size code) in place of the standard one, then the picture's
// macroblock rows, each GOB header byte-aligned behind zero stuffing as the camera sends it.
//
// Header-only test material, not part of the simcamera library or server: it finds the rows
// with the engine's H.263 code tables (include "tables/mpeg4_tables.h" from the engine's
// internals, target qstream_engine_internals). makeH263Clip needs the simcamera library.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "simcamera/media.h"
#include "tables/mpeg4_tables.h"

namespace vorn::simcamera::h263 {

using Bytes = std::vector<uint8_t>;

// Bits appended most significant first.
struct Bits {
  Bytes bytes;
  uint32_t count = 0;
  void put(uint32_t n, uint32_t v) {
    for (uint32_t i = n; i-- > 0;) {
      if (count % 8 == 0) bytes.push_back(0);
      if ((v >> i) & 1) bytes.back() |= static_cast<uint8_t>(0x80 >> (count % 8));
      ++count;
    }
  }
};

inline uint32_t bitAt(const Bytes& b, size_t i) { return i / 8 < b.size() ? (b[i / 8] >> (7 - i % 8)) & 1 : 0; }
inline uint32_t field(const Bytes& b, size_t at, uint32_t n) {
  uint32_t v = 0;
  for (uint32_t i = 0; i < n; ++i) v = (v << 1) | bitAt(b, at + i);
  return v;
}

// A plain H.263 parser (linear code search over the tables): the bit positions of each
// macroblock row's start and end and of its GOB header, if any.
namespace tb = vorn::engine::tables::mpeg4;
struct RowSpan {
  size_t gob = 0;    // position of the GOB start code, 0 when none
  size_t begin = 0;  // first macroblock bit
  size_t end = 0;    // after the last macroblock bit
};
template <class Row>
const Row* match(const Bytes& b, size_t& at, const Row* rows, size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (at + rows[i].length <= b.size() * 8 && field(b, at, rows[i].length) == rows[i].code) {
      at += rows[i].length;
      return &rows[i];
    }
  return nullptr;
}
inline bool coefficients(const Bytes& b, size_t& at) {
  for (;;) {
    if (field(b, at, 7) == 3) {
      const uint32_t last = field(b, at + 7, 1);
      at += 22;
      if (last) return true;
      continue;
    }
    const tb::CodeLastRunLevel* c = match(b, at, tb::tcoef_inter, 102);
    if (!c) return false;
    ++at;
    if (c->last) return true;
  }
}
// Empty when the picture does not parse.
inline std::vector<RowSpan> parseRows(const Bytes& b, uint32_t columns, uint32_t rows) {
  const bool intra = field(b, 38, 1) == 0;
  size_t at = 50;
  std::vector<RowSpan> spans;
  for (uint32_t r = 0; r < rows; ++r) {
    RowSpan s;
    if (r > 0) {
      size_t g = at;
      while (g % 8) ++g;
      if (field(b, g, 16) == 0 && field(b, g + 16, 1) == 1) {
        s.gob = g;
        at = g + 29;
      }
    }
    s.begin = at;
    for (uint32_t c = 0; c < columns; ++c) {
      const tb::CodeMbTypeCbpc* m;
      if (!intra && field(b, at++, 1)) continue;
      do {
        m = intra ? match(b, at, tb::mcbpc_intra, 9) : match(b, at, tb::mcbpc_inter, 21);
        if (!m) return {};
        if (m->mb_type < 0 && !intra && field(b, at++, 1)) break;
      } while (m->mb_type < 0);
      if (m->mb_type < 0) continue;
      const tb::CodeCbpyIntraCbpyInter* y = match(b, at, tb::cbpy, 16);
      if (!y) return {};
      const bool intraMb = m->mb_type >= 3;
      const uint32_t cbp = (uint32_t(intraMb ? y->cbpy_intra : y->cbpy_inter) << 2) | uint32_t(m->cbpc);
      if (m->mb_type == 1 || m->mb_type == 4) at += 2;
      if (!intraMb) {
        for (int k = 0; k < 2; ++k)
          if (!match(b, at, tb::mvd, 65)) return {};
      }
      for (int i = 0; i < 6; ++i) {
        if (intraMb) at += 8;
        if ((cbp & (32u >> i)) && !coefficients(b, at)) return {};
      }
    }
    s.end = at;
    spans.push_back(s);
  }
  return spans;
}

// A motion window of the camera header: code 0 or 1 no window (no corners); code 2 or more a
// window of level code - 2 with two corners (stored plus one, 9 bits each).
struct Window {
  uint32_t code = 1;
  uint32_t x1 = 0, y1 = 0, x2 = 0, y2 = 0;
};

// The camera's fields of a picture header. The temporal reference, coding type and quantiser
// come from the ffmpeg picture unless reference is set.
struct CameraHeader {
  int year = 2026, month = 12, day = 17, hour = 6, minute = 30, second = 10;
  int reference = -1;
  uint32_t markers = 3, output = 0, input = 0;
  uint32_t triggered[3] = {0, 0, 0};
  uint32_t sizeCode = 2;
  std::string text = "CAM 1";  // written as it is, up to the first zero
  Window windows[3] = {{1, 0, 0, 0, 0}, {3, 337, 420, 172, 89}, {1, 0, 0, 0, 0}};
  // Trailer code below 2: no trailer block; else the 10-bit extra value, the trailer flag, the
  // 704-line variant (top 3 of 6 bits) and 18 bits of ones.
  uint32_t trailerCode = 1;
  uint32_t extra = 0x2AF, trailer = 0, variant = 0;
};

// The camera's variant of one ffmpeg H.263 picture: the camera header, then the first
// `keepRows` macroblock rows (all when 0). Empty when the picture does not parse.
inline Bytes cameraPicture(const Bytes& h263, const CameraHeader& h, uint32_t keepRows = 0) {
  const uint32_t tr = h.reference >= 0 ? static_cast<uint32_t>(h.reference) : field(h263, 22, 8);
  const uint32_t type = field(h263, 22 + 8 + 8, 1);
  const uint32_t quant = field(h263, 22 + 8 + 13, 5);
  const uint32_t format = field(h263, 22 + 8 + 5, 3);
  if (field(h263, 48, 2) != 0) return {};  // CPM, PEI
  const uint32_t columns = uint32_t(tb::source_format[format][0]) / 16,
                 rows = uint32_t(tb::source_format[format][1]) / 16;
  const std::vector<RowSpan> spans = parseRows(h263, columns, rows);
  if (rows == 0 || spans.size() != rows) return {};
  Bits o;
  o.put(22, 0x20);
  o.put(12, static_cast<uint32_t>(h.year));
  o.put(4, static_cast<uint32_t>(h.month));
  o.put(5, static_cast<uint32_t>(h.day));
  o.put(5, static_cast<uint32_t>(h.hour));
  o.put(6, static_cast<uint32_t>(h.minute + 1));
  o.put(6, static_cast<uint32_t>(h.second + 1));
  o.put(8, tr);
  o.put(8, (h.markers & 3) << 5 | (h.output & 1) << 4 | (h.triggered[0] & 1) << 3 | (h.triggered[1] & 1) << 2 |
               (h.triggered[2] & 1) << 1 | (h.input & 1));
  o.put(20, (h.sizeCode << 12) | (type << 11) | (quant << 2));
  for (char ch : h.text) {
    if (ch == 0) break;
    o.put(8, static_cast<uint8_t>(ch));
  }
  o.put(8, 0);
  o.put(1, 1);
  for (const Window& w : h.windows) {
    o.put(7, w.code);
    if (w.code < 2) continue;
    o.put(9, w.x1 + 1);
    o.put(9, w.y1 + 1);
    o.put(9, w.x2 + 1);
    o.put(9, w.y2 + 1);
  }
  o.put(7, h.trailerCode);
  if (h.trailerCode >= 2) {
    o.put(10, h.extra);
    o.put(1, 0);
    o.put(1, h.trailer);
    o.put(6, (h.variant << 3) | 5);
    o.put(18, 0x3FFFF);
  }
  const size_t keep = keepRows ? keepRows : spans.size();
  for (size_t r = 0; r < keep && r < spans.size(); ++r) {
    if (spans[r].gob) {
      while (o.count % 8) o.put(1, 0);
      for (size_t i = spans[r].gob; i < spans[r].gob + 29; ++i) o.put(1, bitAt(h263, i));
    }
    for (size_t i = spans[r].begin; i < spans[r].end; ++i) o.put(1, bitAt(h263, i));
  }
  return o.bytes;
}

// One chunk per picture start code (22 bits 0x20, byte-aligned in ffmpeg's output).
inline std::vector<Bytes> splitPictures(const Bytes& b) {
  std::vector<size_t> at;
  for (size_t i = 0; i + 2 < b.size(); ++i)
    if (b[i] == 0 && b[i + 1] == 0 && (b[i + 2] & 0xFC) == 0x80) at.push_back(i);
  std::vector<Bytes> chunks;
  for (size_t k = 0; k < at.size(); ++k)
    chunks.emplace_back(b.begin() + static_cast<ptrdiff_t>(at[k]),
                        k + 1 < at.size() ? b.begin() + static_cast<ptrdiff_t>(at[k + 1]) : b.end());
  return chunks;
}

// ffmpeg's baseline H.263 pictures of its test source (size "176x144", "352x288" or
// "704x576"), an intra picture every six, GOB headers on every row when `gobs`; files go to dir.
// Empty when ffmpeg fails.
inline std::vector<Bytes> makeH263Clip(const std::string& dir, const std::string& size, int frames, bool gobs) {
  const std::string out = dir + "/clip" + size + (gobs ? "g" : "") + ".h263";
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
                                   "testsrc2=size=" + size + ":rate=25", "-frames:v", std::to_string(frames),
                                   "-c:v", "h263", "-g", "6", "-q:v", "5"};
  if (gobs) argv.insert(argv.end(), {"-ps", "1"});
  argv.insert(argv.end(), {"-f", "h263", out});
  if (runProgram(argv) != 0) return {};
  return splitPictures(readFile(out));
}

}  // namespace vorn::simcamera::h263
