// The H.263 re-packer on camera-variant pictures made from ffmpeg's H.263 pictures: uncropped
// sizes come out byte-identical to ffmpeg's, cropped ones decode with libavcodec and show the
// original's rows in intra pictures; the bit cursor.
#include <gtest/gtest.h>

#include "mpeg4_material.h"
#include "tables/mpeg4_tables.h"
#include "vorn/engine/h263_repack.h"
#include "vorn_testing/temp_dir.h"

namespace {

using namespace mp4test;

// Bits appended most significant first.
struct Bits {
  std::vector<uint8_t> bytes;
  uint32_t count = 0;
  void put(uint32_t n, uint32_t v) {
    for (uint32_t i = n; i-- > 0;) {
      if (count % 8 == 0) bytes.push_back(0);
      if ((v >> i) & 1) bytes.back() |= static_cast<uint8_t>(0x80 >> (count % 8));
      ++count;
    }
  }
};

uint32_t bitAt(const Bytes& b, size_t i) { return i / 8 < b.size() ? (b[i / 8] >> (7 - i % 8)) & 1 : 0; }
uint32_t field(const Bytes& b, size_t at, uint32_t n) {
  uint32_t v = 0;
  for (uint32_t i = 0; i < n; ++i) v = (v << 1) | bitAt(b, at + i);
  return v;
}

// A plain H.263 parser of the test (linear code search over the tables): the bit positions of
// each macroblock row's start and end and of its GOB header, if any.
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
bool coefficients(const Bytes& b, size_t& at) {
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
std::vector<RowSpan> parseRows(const Bytes& b, uint32_t columns, uint32_t rows) {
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

// The camera's variant of one ffmpeg H.263 picture: the camera header in place of the standard
// one, then the first `keepRows` macroblock rows (all when 0), each GOB header byte-aligned
// behind zero stuffing as the camera sends it.
Bytes cameraPicture(const Bytes& h263, uint32_t sizeCode, uint32_t variant, uint32_t keepRows) {
  const uint32_t tr = field(h263, 22, 8);
  const uint32_t type = field(h263, 22 + 8 + 8, 1);
  const uint32_t quant = field(h263, 22 + 8 + 13, 5);
  EXPECT_EQ(field(h263, 48, 2), 0u);  // CPM, PEI
  const uint32_t format = field(h263, 22 + 8 + 5, 3);
  const uint32_t columns = uint32_t(tb::source_format[format][0]) / 16,
                 rows = uint32_t(tb::source_format[format][1]) / 16;
  const std::vector<RowSpan> spans = parseRows(h263, columns, rows);
  EXPECT_EQ(spans.size(), rows) << "picture not parsed";
  Bits o;
  o.put(22, 0x20);
  o.put(12, 2026);
  o.put(4, 12);
  o.put(5, 17);
  o.put(5, 6);
  o.put(6, 31);
  o.put(6, 11);
  o.put(8, tr);
  o.put(8, 0x60);
  o.put(20, (sizeCode << 12) | (type << 11) | (quant << 2));
  for (char ch : std::string("CAM 1")) o.put(8, static_cast<uint8_t>(ch));
  o.put(8, 0);
  o.put(1, 1);
  o.put(7, 1);
  o.put(7, 3);
  o.put(18, 0x2A5A5);
  o.put(18, 0x15A5A);
  o.put(7, 1);
  if (sizeCode == 7) {
    o.put(7, 5);
    o.put(12, 0xABC);
    o.put(6, (variant << 3) | 5);
    o.put(18, 0x3FFFF);
  } else {
    o.put(7, 1);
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

class Repacker {
 public:
  explicit Repacker(bool callerMemory = false) {
    desc.version = 2;
    desc.ringSize = 1u << 20;
    desc.retries = 1;
    desc.kind = BITSTREAM_RING;
    if (callerMemory) {
      memory.resize(H263Repack_QuerySize(&desc));
      desc.memory = memory.data();
    }
    opened = H263Repack_Open(&p, &desc) == 0;
  }
  ~Repacker() { H263Repack_Close(&p); }
  // Feeds a camera picture and the 8 bytes 0xFF, re-packs it and takes the output.
  int32_t repack(const Bytes& camera, Bytes& out, bool pad = true) {
    if (H263Repack_Feed(p, camera.data(), static_cast<uint32_t>(camera.size())) != 0) return -2;
    if (pad) {
      const uint8_t ff[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
      if (H263Repack_Feed(p, ff, 8) != 0) return -2;
    }
    const int32_t rc = H263Repack_Picture(p, &result);
    if (rc != 0) return rc;
    out.resize(result.produced);
    return H263Repack_Take(p, out.data(), result.produced);
  }
  H263RepackDesc desc{};
  std::vector<uint8_t> memory;
  H263Repacker* p = nullptr;
  bool opened = false;
  H263RepackResult result{};
};

std::vector<Bytes> h263Pictures(const vorn::testing::TempDir& dir, const std::string& size, int frames, bool gobs) {
  std::vector<std::string> opts = {"-c:v", "h263", "-g", "6", "-q:v", "5"};
  if (gobs) opts.insert(opts.end(), {"-ps", "1"});
  return splitH263(ffmpegStream(dir.path().string(), "h" + size, size, frames, opts, "h263"));
}

TEST(H263Repack, UncroppedSizesComeOutByteIdentical) {
  ASSERT_NE(jpegtest::findTool("ffmpeg"), "") << jpegtest::missingTool("ffmpeg");
  vorn::testing::TempDir dir;
  struct Case {
    const char* size;
    uint32_t code;
    bool gobs;
  } cases[] = {{"176x144", 2, false}, {"352x288", 3, false}};
  for (const Case& c : cases) {
    const std::vector<Bytes> pictures = h263Pictures(dir, c.size, 8, c.gobs);
    ASSERT_EQ(pictures.size(), 8u);
    for (bool callerMemory : {false, true}) {
      Repacker r(callerMemory);
      ASSERT_TRUE(r.opened);
      for (size_t i = 0; i < pictures.size(); ++i) {
        const Bytes camera = cameraPicture(pictures[i], c.code, 0, 0);
        Bytes out;
        ASSERT_EQ(r.repack(camera, out), 0) << c.size << " picture " << i;
        EXPECT_EQ(out, pictures[i]) << c.size << " picture " << i;
        // The previous picture's 0xFF padding counts for the next one.
        EXPECT_EQ(r.result.consumed, camera.size() + (i ? 8 : 0)) << c.size << " picture " << i;
        const uint32_t w = c.code == 2 ? 176 : 352, h = c.code == 2 ? 144 : 288;
        EXPECT_EQ(r.result.width, w);
        EXPECT_EQ(r.result.shownHeight, h);
        EXPECT_EQ(r.result.codedWidth, w);
        EXPECT_EQ(r.result.codedHeight, h);
      }
    }
  }
}

TEST(H263Repack, CroppedSizesDecodeAndShowTheOriginalRows) {
  ASSERT_NE(jpegtest::findTool("ffmpeg"), "") << jpegtest::missingTool("ffmpeg");
  vorn::testing::TempDir dir;
  struct Case {
    const char* size;
    uint32_t code, variant, keepGob, shown, coded;
  } cases[] = {{"176x144", 1, 0, 8, 120, 144}, {"352x288", 4, 0, 15, 240, 288}, {"704x576", 7, 0, 30, 480, 576}};
  for (const Case& c : cases) {
    const std::vector<Bytes> pictures = h263Pictures(dir, c.size, 7, true);
    ASSERT_EQ(pictures.size(), 7u);
    const AvResult original = avDecode(AV_CODEC_ID_H263, pictures);
    ASSERT_EQ(original.pictures.size(), pictures.size());
    Repacker r;
    std::vector<Bytes> repacked;
    std::vector<uint32_t> types;
    for (size_t i = 0; i < pictures.size(); ++i) {
      Bytes out;
      ASSERT_EQ(r.repack(cameraPicture(pictures[i], c.code, c.variant, c.keepGob), out), 0) << c.size << " " << i;
      EXPECT_EQ(r.result.shownHeight, c.shown);
      EXPECT_EQ(r.result.codedHeight, c.coded);
      repacked.push_back(out);
      types.push_back(field(pictures[i], 38, 1));
    }
    const AvResult decoded = avDecode(AV_CODEC_ID_H263, repacked);
    EXPECT_EQ(decoded.errors, 0) << c.size;
    ASSERT_EQ(decoded.pictures.size(), repacked.size());
    for (size_t i = 0; i < repacked.size(); ++i) {
      ASSERT_EQ(decoded.pictures[i].height, c.coded);
      if (types[i] != 0) continue;
      const uint32_t w = decoded.pictures[i].width;
      const auto& a = decoded.pictures[i].plane[0];
      const auto& b = original.pictures[i].plane[0];
      EXPECT_TRUE(std::equal(a.begin(), a.begin() + static_cast<ptrdiff_t>(w * c.shown), b.begin()))
          << c.size << " intra picture " << i;
      // The padding rows hold the black macroblock (DC level 8: samples 1) of neutral colour.
      EXPECT_EQ(a[size_t{w} * (c.coded - 1)], 1);
      EXPECT_EQ(decoded.pictures[i].plane[1].back(), 128);
    }
  }
}

TEST(H263Repack, RefusalsGarbageAndTheDecoderInShortHeaderMode) {
  ASSERT_NE(jpegtest::findTool("ffmpeg"), "") << jpegtest::missingTool("ffmpeg");
  vorn::testing::TempDir dir;
  const std::vector<Bytes> pictures = h263Pictures(dir, "176x144", 6, true);
  ASSERT_EQ(pictures.size(), 6u);
  {
    // Size code 7 with variant 1, and codes 0, 5, 6: the picture fails.
    for (uint32_t code : {0u, 5u, 6u, 7u}) {
      Repacker r;
      Bytes out;
      EXPECT_EQ(r.repack(cameraPicture(pictures[0], code, 1, 0), out), -1) << code;
    }
  }
  {
    // Leading garbage and 0xFF bytes count as consumed but are not written.
    Repacker r;
    Bytes camera = {0x12, 0xFF, 0xFF, 0x00, 0x00, 0x47};
    const Bytes body = cameraPicture(pictures[0], 2, 0, 0);
    camera.insert(camera.end(), body.begin(), body.end());
    Bytes out;
    ASSERT_EQ(r.repack(camera, out), 0);
    EXPECT_EQ(r.result.consumed, camera.size());
    EXPECT_EQ(out, pictures[0]);
  }
  {
    // A picture whose data stops early fails; the next one is found and re-packed.
    Repacker r;
    Bytes cut = cameraPicture(pictures[0], 2, 0, 0);
    cut.resize(cut.size() / 2);
    Bytes out;
    EXPECT_EQ(r.repack(cut, out, false), -1);
    ASSERT_EQ(r.repack(cameraPicture(pictures[1], 2, 0, 0), out), 0);
    // The bytes written for the failed picture stay counted in front of this one.
    EXPECT_GT(out.size(), pictures[1].size());
    EXPECT_TRUE(
        std::equal(pictures[1].begin(), pictures[1].end(), out.end() - static_cast<ptrdiff_t>(pictures[1].size())));
  }
  {
    // Feeding beyond the ring's free space is refused.
    Repacker r;
    std::vector<uint8_t> big(r.desc.ringSize + 1, 0xFF);
    EXPECT_EQ(H263Repack_Feed(r.p, big.data(), static_cast<uint32_t>(big.size())), -1);
    EXPECT_EQ(H263Repack_Feed(r.p, big.data(), r.desc.ringSize), 0);
    EXPECT_EQ(H263Repack_Feed(r.p, big.data(), 1), -1);
  }
  {
    // Version refused; close of a null handle accepted.
    H263RepackDesc d{};
    d.version = 3;
    d.ringSize = 1024;
    d.kind = BITSTREAM_RING;
    H263Repacker* p = nullptr;
    EXPECT_EQ(H263Repack_Open(&p, &d), -1);
    d.version = 0x10002;
    EXPECT_EQ(H263Repack_Open(&p, &d), -1);
    EXPECT_EQ(H263Repack_Close(&p), 0);
  }
  {
    // The re-packed stream of a cropped size decodes through the MPEG-4 decoder in short-header
    // mode as libavcodec decodes it.
    Repacker r;
    std::vector<Bytes> repacked;
    for (const Bytes& pic : pictures) {
      Bytes out;
      ASSERT_EQ(r.repack(cameraPicture(pic, 1, 0, 8), out), 0);
      repacked.push_back(out);
    }
    const AvResult oracle = avDecode(AV_CODEC_ID_H263, repacked);
    ASSERT_EQ(oracle.pictures.size(), repacked.size());
    Decoder dec;
    for (size_t i = 0; i < repacked.size(); ++i) {
      ASSERT_EQ(dec.decode(repacked[i]), 0) << i;
      const Picture mine = dec.picture();
      for (int c = 0; c < 3; ++c) EXPECT_GE(psnr(mine.plane[c], oracle.pictures[i].plane[c]), 40.0) << i << " " << c;
    }
  }
}

TEST(BitPeek, ReadsBigEndianAndStopsBeforeTheEnd) {
  const uint8_t data[] = {0x00, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
  BitPeek c;
  ASSERT_EQ(BitPeek_Init(&c, data, 1, 9), 0);
  EXPECT_EQ(BitPeek_Show32(&c), 0x12345678u);
  ASSERT_EQ(BitPeek_Skip(&c, 4), 0);
  EXPECT_EQ(BitPeek_Show32(&c), 0x23456780u);
  ASSERT_EQ(BitPeek_Skip(&c, 12), 0);
  EXPECT_EQ(BitPeek_Show32(&c), 0x56789ABCu);
  ASSERT_EQ(BitPeek_Skip(&c, 24), 0);  // next byte 8, the last one
  EXPECT_EQ(BitPeek_Show32(&c), 0xBCDEF000u);
  const BitPeek before = c;
  // Three more bytes would need next = 11 >= end + 4 - ... : refused without moving.
  EXPECT_EQ(BitPeek_Skip(&c, 24), -1);
  EXPECT_EQ(BitPeek_Show32(&c), BitPeek_Show32(&before));
  EXPECT_EQ(BitPeek_Skip(&c, 16), 0);  // past the array: zeros, nothing read beyond it
  EXPECT_EQ(BitPeek_Show32(&c), 0xF0000000u);
  EXPECT_EQ(BitPeek_Skip(&c, 25), -1);
  // A cursor over fewer than four bytes reads zeros past them.
  ASSERT_EQ(BitPeek_Init(&c, data, 7, 9), 0);
  EXPECT_EQ(BitPeek_Show32(&c), 0xDEF00000u);
}

}  // namespace
