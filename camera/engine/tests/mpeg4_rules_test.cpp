// The decoder's header and failure rules on ffmpeg's pictures behind headers written by the test:
// accepted and refused VOL variants, where a stream may start, repeated VOLs, vop_coded 0, lost
// packets, pictures cut at a start code, pictures above the maxima, recovery after a failure,
// user data and the short header's time stamps.
#include <gtest/gtest.h>

#include "mpeg4_material.h"
#include "post/deblock.h"
#include "vorn_testing/temp_dir.h"

namespace {

using namespace mp4test;

const std::vector<std::string> kMpeg4 = {"-c:v", "mpeg4", "-bf", "0", "-g", "12", "-q:v", "4", "-flags", "+bitexact"};

struct Material {
  std::vector<Bytes> plain, packets;  // 176x144, 13 pictures each
  std::vector<Bytes> cif;             // 352x288, 2 pictures
};
const Material& material() {
  static Material m = [] {
    Material x;
    vorn::testing::TempDir dir(false);
    x.plain = splitM4v(ffmpegStream(dir.path().string(), "p", "176x144", 13, kMpeg4, "m4v"));
    std::vector<std::string> ps = kMpeg4;
    ps.insert(ps.end(), {"-ps", "150"});
    x.packets = splitM4v(ffmpegStream(dir.path().string(), "k", "176x144", 13, ps, "m4v"));
    x.cif = splitM4v(ffmpegStream(dir.path().string(), "c", "352x288", 2, kMpeg4, "m4v"));
    return x;
  }();
  return m;
}

class Rules : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(jpegtest::findTool("ffmpeg"), "") << jpegtest::missingTool("ffmpeg");
    ASSERT_EQ(material().plain.size(), 13u);
    ASSERT_EQ(material().packets.size(), 13u);
  }
};

TEST_F(Rules, VolVariantsAreAcceptedOrRefused) {
  const Bytes vop = fromGovOrVop(material().plain[0]);
  struct Case {
    const char* name;
    VolSpec spec;
    int32_t rc;
  };
  std::vector<Case> cases;
  auto add = [&](const char* name, int32_t rc, auto change) {
    VolSpec s;
    change(s);
    cases.push_back({name, s, rc});
  };
  add("plain", 0, [](VolSpec&) {});
  add("verid 2", 0, [](VolSpec& s) { s.verid = 2; });
  add("verid 5", 0, [](VolSpec& s) { s.verid = 5; });
  add("verid 4", 0, [](VolSpec& s) { s.verid = 4; });
  add("verid 3", -1, [](VolSpec& s) { s.verid = 3; });
  add("aspect 15", 0, [](VolSpec& s) { s.aspect = 15; });
  add("aspect 5", 0, [](VolSpec& s) { s.aspect = 5; });
  add("aspect 0", -1, [](VolSpec& s) { s.aspect = 0; });
  add("aspect 6", -1, [](VolSpec& s) { s.aspect = 6; });
  add("vbv parameters", 0, [](VolSpec& s) { s.vbv = true; });
  add("no control parameters", 0, [](VolSpec& s) { s.controlParameters = false; });
  add("chroma 4:2:2", -1, [](VolSpec& s) { s.chroma = 2; });
  add("fixed rate", 0, [](VolSpec& s) { s.fixedRate = true; });
  add("profile 1", 0, [](VolSpec& s) { s.profile = 1; });
  add("profile 8", 0, [](VolSpec& s) { s.profile = 8; });
  add("profile 4", -1, [](VolSpec& s) { s.profile = 4; });
  add("profile 0xF5", -1, [](VolSpec& s) { s.profile = 0xF5; });
  add("starts at VO and VOL", 0, [](VolSpec& s) { s.profile = 0; });
  add("VOL without VO", -1, [](VolSpec& s) {
    s.profile = 0;
    s.videoObject = false;
  });
  add("interlaced", -1, [](VolSpec& s) { s.interlaced = true; });
  add("OBMC", -1, [](VolSpec& s) { s.obmcDisable = false; });
  add("quarter sample", -1, [](VolSpec& s) {
    s.verid = 2;
    s.quarterSample = true;
  });
  add("marker 0", -1, [](VolSpec& s) { s.brokenMarker = true; });
  add("scalability", -1, [](VolSpec& s) { s.scalable = true; });
  add("above the maxima", -1, [](VolSpec& s) { s.width = 720; });
  for (const Case& c : cases) {
    Decoder dec;
    EXPECT_EQ(dec.decode(concat(writeHeaders(c.spec), vop)), c.rc) << c.name;
    if (c.rc == 0) {
      EXPECT_EQ(dec.info.width, 176u) << c.name;
      EXPECT_EQ(dec.info.produced, 1u) << c.name;
    }
  }
}

TEST_F(Rules, StartPointsRepeatedVolsAndNotCodedVops) {
  const auto& m = material().plain;
  Decoder dec;
  // A stream that starts at a VOP is not decoded until headers arrive.
  EXPECT_EQ(dec.decode(m[1]), -1);
  EXPECT_EQ(dec.info.produced, 0u);
  ASSERT_EQ(dec.decode(m[0]), 0);
  ASSERT_EQ(dec.decode(m[1]), 0);
  const Picture p1 = dec.picture();
  // A VOL repeated before a VOP without a sequence header is skipped over, even one of another
  // size: the picture decodes at the current size.
  VolSpec other;
  other.profile = 0;
  other.width = 352;
  other.height = 288;
  ASSERT_EQ(dec.decode(concat(writeHeaders(other), m[2])), 0);
  EXPECT_EQ(dec.info.width, 176u);
  // vop_coded 0: the reference picture again, produced.
  BitSink vop;
  vop.put(32, 0x1B6);
  vop.put(2, 1);
  vop.put(1, 0);  // modulo time base
  vop.put(1, 1);
  vop.put(5, 3);  // time increment (5 bits for resolution 25)
  vop.put(1, 1);
  vop.put(1, 0);  // not coded
  vop.stuff();
  Decoder a, b;
  ASSERT_EQ(a.decode(m[0]), 0);
  ASSERT_EQ(b.decode(m[0]), 0);
  ASSERT_EQ(a.decode(m[1]), 0);
  ASSERT_EQ(a.decode(vop.bytes), 0);
  EXPECT_EQ(a.info.produced, 1u);
  EXPECT_EQ(a.info.codingType, 1u);
  EXPECT_EQ(a.info.ticks, 3u);
  EXPECT_EQ(a.picture().plane[0], p1.plane[0]);
  EXPECT_EQ(a.picture().plane[2], p1.plane[2]);
  // Control code 1 makes the decoder read the headers again: a bare VOP then fails.
  a.control(VIDEO_CONTROL_RESUME_FETCHING);
  EXPECT_EQ(a.decode(m[3]), -1);
}

// The byte offsets of the resync markers (16 + fcode bits, byte-aligned) in a P-VOP of fcode 1.
std::vector<size_t> resyncMarkers(const Bytes& c) {
  std::vector<size_t> at;
  for (size_t i = 8; i + 2 < c.size(); ++i)
    if (c[i] == 0 && c[i + 1] == 0 && (c[i + 2] & 0x80)) at.push_back(i);
  return at;
}

TEST_F(Rules, LostPacketsAndCutPicturesKeepTheLastGoodReference) {
  const auto& m = material().packets;
  // P-VOP 2 with one packet removed fails; P-VOP 3 then predicts from P-VOP 1, as in a decode
  // that never saw P-VOP 2.
  const std::vector<size_t> markers = resyncMarkers(m[2]);
  ASSERT_GE(markers.size(), 2u);
  Bytes lost(m[2].begin(), m[2].begin() + static_cast<ptrdiff_t>(markers[0]));
  lost.insert(lost.end(), m[2].begin() + static_cast<ptrdiff_t>(markers[1]), m[2].end());
  Decoder a, b;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(a.decode(m[i]), 0);
    ASSERT_EQ(b.decode(m[i]), 0);
  }
  EXPECT_EQ(a.decode(lost), -1);
  EXPECT_EQ(a.info.produced, 0u);
  ASSERT_EQ(a.decode(m[3]), 0);
  ASSERT_EQ(b.decode(m[3]), 0);
  EXPECT_EQ(a.picture().plane[0], b.picture().plane[0]);
  EXPECT_EQ(a.picture().plane[1], b.picture().plane[1]);

  // A P-VOP whose data stops at a start code after its first packet: the rest shows the
  // reference picture, and the picture counts as decoded.
  const Picture before = a.picture();
  const std::vector<size_t> m4 = resyncMarkers(m[4]);
  ASSERT_GE(m4.size(), 1u);
  Bytes cut(m[4].begin(), m[4].begin() + static_cast<ptrdiff_t>(m4[0]));
  cut.insert(cut.end(), {0x00, 0x00, 0x01, 0xB2});
  ASSERT_EQ(a.decode(cut), 0);
  EXPECT_EQ(a.info.produced, 1u);
  const Picture after = a.picture();
  const size_t lastRow = size_t{176} * 143;
  EXPECT_TRUE(std::equal(after.plane[0].begin() + static_cast<ptrdiff_t>(lastRow), after.plane[0].end(),
                         before.plane[0].begin() + static_cast<ptrdiff_t>(lastRow)));
  // An I-VOP cut the same way fails.
  const std::vector<size_t> m12 = resyncMarkers(m[12]);
  ASSERT_GE(m12.size(), 1u);
  Bytes cutI(m[12].begin(), m[12].begin() + static_cast<ptrdiff_t>(m12[0]));
  cutI.insert(cutI.end(), {0x00, 0x00, 0x01, 0xB2});
  EXPECT_EQ(a.decode(cutI), -1);
}

TEST_F(Rules, PicturesAboveTheMaximaFailUntilASmallerSequence) {
  Decoder dec(176, 144);
  ASSERT_EQ(dec.decode(material().plain[0]), 0);
  EXPECT_EQ(dec.decode(material().cif[0]), -1);
  EXPECT_EQ(dec.decode(material().cif[1]), -1);
  EXPECT_EQ(dec.decode(material().plain[1]), -1);
  ASSERT_EQ(dec.decode(material().plain[0]), 0);
  EXPECT_EQ(dec.info.width, 176u);
  ASSERT_EQ(dec.decode(material().plain[1]), 0);
}

TEST_F(Rules, UserDataOfTheLastHeaderIsReported) {
  Bytes headers = writeHeaders(VolSpec{});
  const Bytes ud = {0x00, 0x00, 0x01, 0xB2, 'a', 'b', 'c', 0x00, 0x00, 0x01, 0xB2, 'd', 'e'};
  Decoder dec;
  ASSERT_EQ(dec.decode(concat(concat(headers, ud), fromGovOrVop(material().plain[0]))), 0);
  EXPECT_EQ(dec.info.userDataBytes, 5u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(dec.user), 5), "abcde");
  ASSERT_EQ(dec.decode(material().plain[1]), 0);
  EXPECT_EQ(dec.info.userDataBytes, 0u);
}

TEST_F(Rules, ShortHeaderTimeStepsWrapAt256) {
  vorn::testing::TempDir dir;
  std::vector<Bytes> pics =
      splitH263(ffmpegStream(dir.path().string(), "h", "176x144", 3, {"-c:v", "h263", "-g", "12"}, "h263"));
  ASSERT_EQ(pics.size(), 3u);
  auto setTr = [](Bytes b, uint32_t tr) {
    b[2] = static_cast<uint8_t>((b[2] & 0xFC) | (tr >> 6));
    b[3] = static_cast<uint8_t>((b[3] & 0x03) | ((tr & 63) << 2));
    return b;
  };
  Decoder dec;
  ASSERT_EQ(dec.decode(setTr(pics[0], 10)), 0);
  EXPECT_EQ(dec.info.ticks, 10u * 1001u);
  ASSERT_EQ(dec.decode(setTr(pics[1], 11)), 0);
  EXPECT_EQ(dec.info.ticks, 11u * 1001u);
  ASSERT_EQ(dec.decode(setTr(pics[2], 255)), 0);
  EXPECT_EQ(uint64_t{dec.info.seconds} * 30000 + dec.info.ticks, 255u * 1001u);
  ASSERT_EQ(dec.decode(setTr(pics[2], 0)), 0);
  EXPECT_EQ(uint64_t{dec.info.seconds} * 30000 + dec.info.ticks, 256u * 1001u);
  EXPECT_EQ(dec.info.width, 176u);
}

}  // namespace

namespace {

TEST_F(Rules, OutputFormatsAndDeblocking) {
  const Bytes& intra = material().plain[0];
  Decoder planar;
  ASSERT_EQ(planar.decode(intra), 0);
  const Picture p = planar.picture();
  // Studio-range RGB: R = 1.164 (Y - 16) + 1.596 (Cr - 128) ... with the 13-bit factors.
  Decoder bgr(176, 144, VIDEO_PIXEL_BGR24), up(176, 144, VIDEO_PIXEL_BGR24_UP), yuy2(176, 144, VIDEO_PIXEL_YUY2);
  ASSERT_EQ(bgr.decode(intra), 0);
  ASSERT_EQ(up.decode(intra), 0);
  ASSERT_EQ(yuy2.decode(intra), 0);
  auto clamp = [](int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); };
  for (uint32_t y = 0; y < 144; y += 7) {
    for (uint32_t x = 0; x < 176; x += 5) {
      const int Y = p.plane[0][y * 176 + x], cb = p.plane[1][(y / 2) * 88 + x / 2],
                cr = p.plane[2][(y / 2) * 88 + x / 2];
      const int yy = 9535 * (Y - 16) + 4096;
      const int r = clamp((yy + 13074 * (cr - 128)) >> 13);
      const int g = clamp((yy - 6660 * (cr - 128) - 3203 * (cb - 128)) >> 13);
      const int b = clamp((yy + 16531 * (cb - 128)) >> 13);
      const uint8_t* o = bgr.raw().data() + (size_t{y} * 176 + x) * 3;
      ASSERT_EQ(o[0], b);
      ASSERT_EQ(o[1], g);
      ASSERT_EQ(o[2], r);
      const uint8_t* u = up.raw().data() + (size_t{143 - y} * 176 + x) * 3;
      ASSERT_EQ(u[2], r);
      const uint8_t* q = yuy2.raw().data() + (size_t{y} * 176 + x) * 2;
      ASSERT_EQ(q[0], Y);
      ASSERT_EQ(q[1], x % 2 ? cr : cb);
    }
  }
  // Deblocking: the planes filtered with the VOP's quantiser (read here from the VOP header).
  const Bytes vop = fromGovOrVop(intra);
  size_t at = 0;
  for (size_t s : startCodes(vop))
    if (vop[s + 3] == 0xB6) at = s;
  const uint32_t header = (uint32_t(vop[at + 4]) << 24) | (uint32_t(vop[at + 5]) << 16) | (uint32_t(vop[at + 6]) << 8);
  ASSERT_EQ(header >> 30, 0u);        // I-VOP
  ASSERT_EQ((header >> 29) & 1, 0u);  // modulo time base 0
  const int32_t quant = static_cast<int32_t>((header >> (32 - 14 - 5)) & 31);
  Decoder filtered;
  filtered.control(VIDEO_CONTROL_SET_DEBLOCKING, 1);
  ASSERT_EQ(filtered.decode(intra), 0);
  const Picture f = filtered.picture();
  Picture expect = p;
  vorn::engine::Deblock_Plane(expect.plane[0].data(), 176, 144, quant);
  vorn::engine::Deblock_Plane(expect.plane[1].data(), 88, 72, quant);
  vorn::engine::Deblock_Plane(expect.plane[2].data(), 88, 72, quant);
  EXPECT_EQ(f.plane[0], expect.plane[0]);
  EXPECT_EQ(f.plane[1], expect.plane[1]);
  EXPECT_EQ(f.plane[2], expect.plane[2]);
  EXPECT_NE(f.plane[0], p.plane[0]);
  // Pixel format 3 writes nothing and succeeds.
  Decoder none(176, 144, 3);
  ASSERT_EQ(none.decode(intra), 0);
  EXPECT_TRUE(std::all_of(none.raw().begin(), none.raw().end(), [](uint8_t v) { return v == 0; }));
}

}  // namespace

namespace {

TEST_F(Rules, VersionsAndCallerMemory) {
  VideoDecoderDesc d{};
  d.version = 0x301;
  d.maxWidth = 176;
  d.maxHeight = 144;
  d.outputStride = 176;
  d.outputRows = 144;
  d.readerKind = BITSTREAM_LINEAR;
  d.pixelFormat = VIDEO_PIXEL_YUV420;
  std::vector<uint8_t> out(176 * 144 * 3 / 2);
  d.output[0] = out.data();
  d.output[1] = out.data() + 176 * 144;
  d.output[2] = d.output[1] + 88 * 72;
  Mpeg4Decoder* dec = nullptr;
  for (uint32_t refused : {0x201u, 0x302u, 0x10301u}) {  // minor 2, major 2, revision 1
    d.version = refused;
    EXPECT_EQ(Mpeg4Dec_Open(&dec, &d), -1) << std::hex << refused;
    EXPECT_EQ(dec, nullptr);
  }
  d.version = 0x0401;
  const uint32_t size = Mpeg4Dec_QuerySize(&d);
  ASSERT_GT(size, 0u);
  std::vector<uint8_t> memory(size + 16, 0xA5);
  d.memory = memory.data() + 3;  // any alignment
  ASSERT_EQ(Mpeg4Dec_Open(&dec, &d), 0);
  Decoder own(176, 144);
  for (int i = 0; i < 4; ++i) {
    const Bytes& c = material().plain[i];
    VideoDecoderControl input{VIDEO_CONTROL_SET_INPUT, {reinterpret_cast<uintptr_t>(c.data()), c.size(), 0}};
    ASSERT_EQ(Mpeg4Dec_Control(dec, &input), 0);
    VideoFrameInfo info{};
    ASSERT_EQ(Mpeg4Dec_DecodeFrame(dec, &info), 0);
    ASSERT_EQ(own.decode(c), 0);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 176 * 144, own.raw().begin())) << i;
  }
  EXPECT_EQ(memory[size + 3], 0xA5);  // nothing written beyond the queried size
  EXPECT_EQ(Mpeg4Dec_Close(&dec), 0);
  EXPECT_EQ(dec, nullptr);
  EXPECT_EQ(Mpeg4Dec_Close(&dec), -1);
  // Unknown control codes succeed.
  EXPECT_EQ(own.control(77), 0);
}

}  // namespace
