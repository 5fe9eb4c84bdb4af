// Reversible VLC: ffmpeg writes no reversible codes, so a test-side re-coder turns the texture
// partitions of ffmpeg's data-partitioned streams into reversible codes (everything else copied
// bit for bit, the VOL written anew with reversible_vlc 1). libavcodec decodes the result; the
// decoder must agree with it as for the other streams.
#include <gtest/gtest.h>

#include "mpeg4_material.h"
#include "tables/mpeg4_tables.h"
#include "vorn_testing/temp_dir.h"

namespace {

using namespace mp4test;
namespace tb = vorn::engine::tables::mpeg4;

// Reads bits from the most significant bit of each byte down. Bits past the end read as 0, so a
// truncated picture needs no length checks: the loops over 1 bits stop there and the table lookups
// find no code.
struct In {
  const Bytes& b;
  size_t pos = 0;
  uint32_t peek(uint32_t n) const {
    uint32_t v = 0;
    for (uint32_t i = 0; i < n; ++i) {
      const size_t at = pos + i;
      v = (v << 1) | (at / 8 < b.size() ? (b[at / 8] >> (7 - at % 8)) & 1u : 0u);
    }
    return v;
  }
  uint32_t get(uint32_t n) {
    const uint32_t v = peek(n);
    pos += n;
    return v;
  }
};

template <class Row>
const Row* match(In& in, const Row* rows, size_t count) {
  // A row with code 0 is skipped, otherwise the zeros read past the end would match it. The
  // position moves only on a match.
  for (size_t i = 0; i < count; ++i)
    if (rows[i].code != 0 && in.peek(rows[i].length) == rows[i].code) {
      in.pos += rows[i].length;
      return &rows[i];
    }
  return nullptr;
}

// Walks one data-partitioned VOP, copying each field it reads, and swaps only the texture events
// for reversible codes. The position and output are not reset, so one object serves one run().
class Recoder {
 public:
  Recoder(const Bytes& vop, uint32_t timeBits, uint32_t mbBits, uint32_t mbCount)
      : in_{vop}, timeBits_(timeBits), mbBits_(mbBits), mbCount_(mbCount) {}

  // The VOP with reversible texture codes; empty when the parse fails.
  Bytes run() {
    if (!vop()) return {};
    return out_.bytes;
  }

 private:
  // What the first partition leaves for the next two. Types 0 to 2 are inter, 3 and 4 intra. In
  // cbp the two low bits are chroma and the four above them, added in the second partition, luma.
  struct Mb {
    int type = 0;
    uint32_t cbp = 0;
    bool notCoded = false;
  };
  uint32_t copy(uint32_t n) {
    const uint32_t v = in_.get(n);
    out_.put(n, v);
    return v;
  }
  template <class Row>
  const Row* copyCode(const Row* rows, size_t count) {
    const size_t at = in_.pos;
    const Row* r = match(in_, rows, count);
    if (r) {
      // match() has stepped over the code, so go back and let copy() write the same bits out.
      in_.pos = at;
      copy(r->length);
    }
    return r;
  }
  bool dcs() {
    for (int i = 0; i < 6; ++i) {
      const tb::CodeSize* s =
          i < 4 ? copyCode(tb::dct_dc_size_luminance, 13) : copyCode(tb::dct_dc_size_chrominance, 13);
      if (!s) return false;
      if (s->size) copy(static_cast<uint32_t>(s->size));
      // A DC difference longer than 8 bits is followed by a marker bit: size 9 copies 9 + 1 bits,
      // size 0 none.
      if (s->size > 8) copy(1);
    }
    return true;
  }
  bool mvd() {
    const tb::CodeValue* v = copyCode(tb::mvd, 65);
    if (!v) return false;
    // One vector component. The residual of fcode - 1 bits exists only for a nonzero value and an
    // fcode above 1.
    if (fcode_ > 1 && v->value != 0) copy(fcode_ - 1);
    return true;
  }
  // One block's events re-coded.
  bool block(bool intra) {
    const tb::CodeLastRunLevel* table = intra ? tb::tcoef_intra : tb::tcoef_inter;
    for (;;) {
      int last, run, level;
      // The escape 0000011 has three forms: a following 0 raises the level, 10 raises the run, and
      // 11 carries last, run and level at fixed length.
      if (in_.peek(7) == 3) {
        in_.pos += 7;
        if (in_.peek(1) == 0 || in_.peek(2) == 2) {
          const bool mode1 = in_.peek(1) == 0;
          in_.pos += mode1 ? 1 : 2;
          const tb::CodeLastRunLevel* c = match(in_, table, 102);
          if (!c) return false;
          const bool neg = in_.get(1);
          last = c->last;
          run = c->run;
          level = c->level;
          if (mode1)
            level += intra ? tb::lmax_intra[last][run] : tb::lmax_inter[last][run];
          else
            run += (intra ? tb::rmax_intra[last][level] : tb::rmax_inter[last][level]) + 1;
          // The sign goes on last, because the lmax and rmax tables are looked up and added with
          // magnitudes.
          if (neg) level = -level;
        } else {
          in_.pos += 2;
          last = static_cast<int>(in_.get(1));
          run = static_cast<int>(in_.get(6));
          in_.pos += 1;
          // Sign-extends the 12-bit level: 0xFFE shifted up and back down gives -2.
          level = static_cast<int>(in_.get(12) << 20) >> 20;
          in_.pos += 1;
        }
      } else {
        const tb::CodeLastRunLevel* c = match(in_, table, 102);
        if (!c) return false;
        last = c->last;
        run = c->run;
        level = in_.get(1) ? -c->level : c->level;
      }
      putRvlc(intra, last, run, level);
      if (last) return true;
    }
  }
  // Finds the event by last, run and magnitude, with the sign as a separate last bit. An event
  // without a row takes the 30-bit escape: prefix, last, 6-bit run, 11-bit magnitude between
  // markers, 0000 and the sign.
  void putRvlc(bool intra, int last, int run, int level) {
    const tb::CodeLastRunLevel* table = intra ? tb::rvlc_intra : tb::rvlc_inter;
    const int magnitude = std::abs(level);
    for (int i = 0; i < 169; ++i)
      if (table[i].last == last && table[i].run == run && table[i].level == magnitude) {
        out_.put(table[i].length, table[i].code);
        out_.put(1, level < 0);
        ++regular;
        return;
      }
    out_.put(5, 1);
    out_.put(1, static_cast<uint32_t>(last));
    out_.put(6, static_cast<uint32_t>(run));
    out_.put(1, 1);
    out_.put(11, static_cast<uint32_t>(magnitude));
    out_.put(1, 1);
    out_.put(4, 0);
    out_.put(1, level < 0);
    ++escaped;
  }
  bool vop() {
    copy(32);
    type_ = copy(2);
    while (copy(1)) {
    }
    copy(1);
    copy(timeBits_);
    copy(1);
    // A VOP that is not coded ends here and has no macroblocks to re-code.
    if (!copy(1)) {
      out_.stuff();
      return true;
    }
    if (type_ == 1) copy(1);
    copy(3);
    copy(5);
    if (type_ == 1) fcode_ = copy(3);
    uint32_t mb = 0;
    while (mb < mbCount_) {
      // The first packet follows the VOP header directly; later ones begin with a resync marker.
      if (mb > 0 && !packetHeader()) return false;
      std::vector<Mb> mbs;
      // First partition.
      for (;;) {
        // No field gives a packet's macroblock count, so the marker that closes the first
        // partition is looked for before each macroblock: 19 bits in an I-VOP, 17 in a P-VOP.
        if (type_ == 0 ? in_.peek(19) == 0x6B001 : in_.peek(17) == 0x1F001) break;
        if (mb + mbs.size() >= mbCount_) return false;
        Mb m;
        if (type_ == 1 && copy(1)) {
          m.notCoded = true;
          // A skipped macroblock has no bits in the other partitions but still counts towards
          // mbCount_.
          mbs.push_back(m);
          continue;
        }
        const tb::CodeMbTypeCbpc* c = type_ == 0 ? copyCode(tb::mcbpc_intra, 9) : copyCode(tb::mcbpc_inter, 21);
        if (!c) return false;
        // Stuffing is copied but adds no macroblock.
        if (c->mb_type < 0) continue;  // stuffing
        m.type = c->mb_type;
        m.cbp = static_cast<uint32_t>(c->cbpc);
        if (type_ == 0) {
          if (m.type == 4) copy(2);
          if (!dcs()) return false;
        } else if (m.type < 3) {
          // Type 2 has four vectors, the others one, each of two components: 8 or 2 codes.
          for (int k = 0; k < (m.type == 2 ? 4 : 1); ++k)
            if (!mvd() || !mvd()) return false;
        }
        mbs.push_back(m);
      }
      copy(type_ == 0 ? 19 : 17);
      // Second partition.
      for (Mb& m : mbs) {
        if (m.notCoded) continue;
        const bool intra = m.type >= 3;
        if (intra) copy(1);
        const tb::CodeCbpyIntraCbpyInter* y = copyCode(tb::cbpy, 16);
        if (!y) return false;
        // The same code means different patterns for intra and inter. Luma 1000 above chroma 01
        // gives 100001, so the texture loop below re-codes blocks 0 and 5.
        m.cbp |= static_cast<uint32_t>(intra ? y->cbpy_intra : y->cbpy_inter) << 2;
        if (type_ == 1) {
          if (m.type == 1 || m.type == 4) copy(2);
          if (intra && !dcs()) return false;
        }
      }
      // Texture, re-coded.
      for (const Mb& m : mbs) {
        if (m.notCoded) continue;
        for (int i = 0; i < 6; ++i)
          if ((m.cbp & (32u >> i)) && !block(m.type >= 3)) return false;
      }
      mb += static_cast<uint32_t>(mbs.size());
    }
    out_.stuff();
    return true;
  }
  bool packetHeader() {
    // The input's stuffing, then the marker and the header copied behind our own stuffing.
    in_.pos = in_.pos % 8 == 0 ? in_.pos + 8 : (in_.pos + 7) / 8 * 8;
    out_.stuff();
    // The marker is zeros closed by a 1, and in a P-VOP it grows with fcode: 17 bits for fcode 1,
    // 18 for fcode 2.
    const uint32_t length = type_ == 0 ? 17 : 16 + fcode_;
    if (in_.peek(length) != 1) return false;
    copy(length);
    copy(mbBits_);
    copy(5);
    if (copy(1)) {
      while (copy(1)) {
      }
      copy(1);
      copy(timeBits_);
      copy(1);
      copy(2);
      copy(3);
      if (type_ == 1) copy(3);
    }
    return true;
  }

  // Holds a reference to the VOP's bytes, which must outlive the Recoder.
  In in_;
  BitSink out_;
  uint32_t timeBits_, mbBits_, mbCount_;
  uint32_t type_ = 0, fcode_ = 1;

 public:
  int regular = 0, escaped = 0;
};

TEST(Mpeg4Rvlc, ReversibleTextureMatchesLibavcodec) {
  ASSERT_NE(jpegtest::findTool("ffmpeg"), "") << jpegtest::missingTool("ffmpeg");
  vorn::testing::TempDir dir;
  for (bool mv4 : {false, true}) {
    std::vector<std::string> opts = {"-c:v",
                                     "mpeg4",
                                     "-bf",
                                     "0",
                                     "-g",
                                     "12",
                                     "-q:v",
                                     "3",
                                     "-flags",
                                     mv4 ? "+bitexact+mv4" : "+bitexact",
                                     "-data_partitioning",
                                     "1",
                                     "-ps",
                                     "300"};
    const std::vector<Bytes> chunks = splitM4v(ffmpegStream(dir.path().string(), "d", "176x144", 14, opts, "m4v"));
    ASSERT_EQ(chunks.size(), 14u);
    // The headers must announce both tools, or a decoder would read the new texture codes with the
    // ordinary tables.
    VolSpec spec;
    spec.partitioned = true;
    spec.rvlc = true;
    std::vector<Bytes> recoded;
    int regular = 0, escaped = 0;
    for (const Bytes& c : chunks) {
      Bytes head;
      const Bytes body = fromGovOrVop(c);
      size_t vopAt = 0;
      for (size_t at : startCodes(body))
        if (body[at + 3] == 0xB6) {
          vopAt = at;
          break;
        }
      const bool hasHeaders = c.size() > body.size();
      if (hasHeaders)
        head = concat(writeHeaders(spec), Bytes(body.begin(), body.begin() + static_cast<ptrdiff_t>(vopAt)));
      const Bytes vop(body.begin() + static_cast<ptrdiff_t>(vopAt), body.end());
      // 176x144 has 11 x 9 = 99 macroblocks, and 7 bits are enough to number them.
      Recoder r(vop, 5, 7, 99);
      const Bytes out = r.run();
      ASSERT_FALSE(out.empty()) << "re-coding failed";
      regular += r.regular;
      escaped += r.escaped;
      recoded.push_back(concat(head, out));
    }
    // Both ways of writing an event must have been used, or the comparison below would prove
    // little.
    EXPECT_GT(regular, 1000);
    EXPECT_GT(escaped, 0);
    const AvResult oracle = avDecode(AV_CODEC_ID_MPEG4, recoded);
    ASSERT_EQ(oracle.errors, 0);
    ASSERT_EQ(oracle.pictures.size(), recoded.size());
    // The re-coded stream shows what the original shows (as libavcodec decodes both).
    const AvResult original = avDecode(AV_CODEC_ID_MPEG4, chunks);
    ASSERT_EQ(original.pictures.size(), recoded.size());
    Decoder dec(176, 144);
    for (size_t i = 0; i < recoded.size(); ++i) {
      // Only the code words changed, not the coefficients, so the luma must be identical.
      EXPECT_EQ(oracle.pictures[i].plane[0], original.pictures[i].plane[0]) << "picture " << i;
      ASSERT_EQ(dec.decode(recoded[i]), 0) << "picture " << i;
      const Picture mine = dec.picture();
      for (int c = 0; c < 3; ++c) {
        // A type 0 picture predicts from no other, so each sample is held to a difference of 2. In
        // type 1 pictures small differences can add up, so only the PSNR is checked; 40 dB is a
        // mean squared error of about 6.5.
        if (dec.info.codingType == 0) {
          EXPECT_LE(maxDiff(mine.plane[c], oracle.pictures[i].plane[c]), 2) << i;
        }
        EXPECT_GE(psnr(mine.plane[c], oracle.pictures[i].plane[c]), 40.0) << "picture " << i << " plane " << c;
      }
    }
  }
}

}  // namespace
