// Frame assembly of the older cameras' H.263 pictures (types 1 and 2): ffmpeg's pictures in the
// camera's variant (the simulated older camera's writer), cut anywhere across packets, give
// frames whose header fields are the writer's; re-packed pictures decode with libavcodec, also
// when they come from the simulated camera through the receivers; limits and damaged input.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "mpeg4_material.h"
#include "older_fixture.h"
#include "simcamera/h263_variant.h"
#include "simcamera/older.h"
#include "vorn/control/frame_builder.h"
#include "vorn/control/media_frame_header.h"
#include "vorn_testing/temp_dir.h"

namespace vorn::control {
namespace {

namespace hv = vorn::simcamera::h263;
using Bytes = std::vector<uint8_t>;

// Output buffers of a chosen size; frames joined across their buffers.
struct Sink {
  uint32_t bufferSize = 400000;
  static constexpr uint32_t kOffset = 16;
  std::vector<std::unique_ptr<Bytes>> pool;
  Bytes building;
  std::vector<Bytes> frames;
  std::vector<uint32_t> lost;
  int abandoned = 0, spills = 0;
  std::vector<std::string> texts;
  std::vector<std::pair<uint32_t, uint32_t>> states;
  std::vector<uint32_t> trailers;
  std::vector<std::array<uint32_t, 8>> sizes;

  int lent = 0, returned = 0;
  static uint8_t* get(void* user, int32_t, uint32_t* capacity, uint32_t* offset) {
    auto* s = static_cast<Sink*>(user);
    ++s->lent;
    s->pool.push_back(std::make_unique<Bytes>(s->bufferSize, 0xEE));
    *capacity = s->bufferSize;
    *offset = kOffset;
    return s->pool.back()->data();
  }
  static int32_t emit(void* user, uint32_t size, uint8_t* buffer, uint32_t lost, int32_t complete) {
    auto* s = static_cast<Sink*>(user);
    ++s->returned;
    if (!complete) {
      s->building.insert(s->building.end(), buffer + kOffset, buffer + kOffset + size);
      ++s->spills;
      return 0;
    }
    if (size == 0) {
      ++s->abandoned;
      s->building.clear();
      return 0;
    }
    EXPECT_GE(size, s->building.size());
    const size_t rest = size - s->building.size();
    s->building.insert(s->building.end(), buffer + kOffset, buffer + kOffset + rest);
    s->frames.push_back(std::move(s->building));
    s->building.clear();
    s->lost.push_back(lost);
    return 0;
  }
  static void onText(void* user, const char* text) { static_cast<Sink*>(user)->texts.emplace_back(text); }
  static void onStates(void* user, uint32_t changed, uint32_t word) {
    static_cast<Sink*>(user)->states.emplace_back(changed, word);
  }
  static void onTrailer(void* user, uint32_t flag) { static_cast<Sink*>(user)->trailers.push_back(flag); }
  static void onSize(void* user, const uint32_t* record) {
    std::array<uint32_t, 8> r{};
    std::memcpy(r.data(), record, sizeof r);
    static_cast<Sink*>(user)->sizes.push_back(r);
  }
};

struct Builder {
  explicit Builder(uint32_t type, bool repack = false, uint32_t bufferSize = 400000) {
    sink.bufferSize = bufferSize;
    FrameBuilderDesc d{kFrameBuilderVersion, nullptr};
    EXPECT_EQ(FrameBuilder_Create(&b, &d), 0);
    FrameBuilder_Reset(b, type);
    FrameBuilder_SetGetFrameBuffer(b, &Sink::get, &sink);
    FrameBuilder_SetEmitFrame(b, &Sink::emit, &sink);
    FrameBuilder_SetTextChanged(b, &Sink::onText, &sink);
    FrameBuilder_SetStatesChanged(b, &Sink::onStates, &sink);
    FrameBuilder_SetTrailerChanged(b, &Sink::onTrailer, &sink);
    FrameBuilder_SetPictureSize(b, &Sink::onSize, &sink);
    FrameBuilder_SetRepack(b, repack ? 1 : 0);
  }
  ~Builder() { FrameBuilder_Destroy(&b); }
  int32_t video(const uint8_t* p, size_t n, PacketInfo info = {}) {
    FramePacket k{p, static_cast<uint32_t>(n), info};
    return FrameBuilder_AddVideo(b, &k);
  }
  // The stream in packets ending at the given cut positions (and at its end).
  void feed(const Bytes& s, const std::vector<size_t>& cuts) {
    size_t at = 0;
    for (size_t c : cuts) {
      if (c <= at || c >= s.size()) continue;
      ASSERT_EQ(video(s.data() + at, c - at), 0) << "packet at " << at;
      at = c;
    }
    ASSERT_EQ(video(s.data() + at, s.size() - at), 0);
  }
  FrameBuilder* b = nullptr;
  Sink sink;
};

MediaFrameInfo parse(Bytes& frame) {
  MediaFrameInfo i{};
  i.data = frame.data();
  EXPECT_EQ(MediaFrame_ParseHeader(&i), 0);
  return i;
}

uint32_t utcSeconds(int y, int mo, int d, int h, int mi, int s) {
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  return static_cast<uint32_t>(timegm(&t));
}

const Bytes kEnd = {0x00, 0x00, 0xFC};  // end of sequence

class OlderH263 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new vorn::testing::TempDir;
    qcif = new std::vector<Bytes>(hv::makeH263Clip(dir->path().string(), "176x144", 7, false));
    qcifGob = new std::vector<Bytes>(hv::makeH263Clip(dir->path().string(), "176x144", 7, true));
  }
  static void TearDownTestSuite() {
    delete qcif;
    delete qcifGob;
    delete dir;
  }
  void SetUp() override {
    ASSERT_EQ(qcif->size(), 7u) << "ffmpeg could not make the H.263 clip";
    ASSERT_EQ(qcifGob->size(), 7u);
  }
  static Bytes camera(size_t i, const hv::CameraHeader& h, uint32_t keepRows = 0, bool gobs = false) {
    Bytes b = hv::cameraPicture((gobs ? *qcifGob : *qcif)[i], h, keepRows);
    EXPECT_FALSE(b.empty());
    return b;
  }
  static uint32_t codingType(size_t i) { return hv::field((*qcif)[i], 38, 1); }  // alike in both clips
  static vorn::testing::TempDir* dir;
  static std::vector<Bytes>* qcif;     // no GOB headers
  static std::vector<Bytes>* qcifGob;  // a GOB header on every row
};
vorn::testing::TempDir* OlderH263::dir = nullptr;
std::vector<Bytes>* OlderH263::qcif = nullptr;
std::vector<Bytes>* OlderH263::qcifGob = nullptr;

// Three pictures behind garbage, ended by the end-of-sequence code, give the same three frames
// however they are cut: through the start codes (0x00 | 0x00 0x81 and 0x00 0x00 | 0x82), inside
// a picture header, or into one-byte packets. The payload is the picture's bytes; the header
// fields are the writer's.
TEST_F(OlderH263, StartCodesSplitAnywhereGiveTheSameFrames) {
  hv::CameraHeader h[3];
  h[0].year = 2026;  // the start code's third byte 0x81
  h[0].month = 7, h[0].day = 9, h[0].hour = 13, h[0].minute = 45, h[0].second = 21;
  h[0].input = 1;
  h[0].triggered[1] = 1;
  h[0].windows[0] = {9, 10, 20, 100, 120};
  h[0].windows[2] = {0, 0, 0, 0, 0};
  h[0].trailerCode = 3;
  h[0].trailer = 1;
  h[1] = h[0];
  h[1].year = 2100;  // third byte 0x82
  h[1].month = 2, h[1].day = 28, h[1].hour = 23, h[1].minute = 59, h[1].second = 58;
  h[1].output = 1;
  h[1].text = "GATE 2";
  h[1].windows[1] = {1, 0, 0, 0, 0};
  h[1].trailerCode = 0;
  h[2] = h[1];
  h[2].reference = 40;
  Bytes pic[3];
  for (int k = 0; k < 3; ++k) pic[k] = camera(size_t(k), h[k]);
  ASSERT_EQ(pic[0][2], 0x81);
  ASSERT_EQ(pic[1][2], 0x82);
  Bytes stream = {0x12, 0x00, 0x34, 0x00, 0x00, 0x47, 0x00};
  size_t start[3];
  for (int k = 0; k < 3; ++k) {
    start[k] = stream.size();
    stream.insert(stream.end(), pic[k].begin(), pic[k].end());
  }
  stream.insert(stream.end(), kEnd.begin(), kEnd.end());
  stream.insert(stream.end(), {0x55, 0x00});
  std::vector<std::vector<size_t>> cuts{{},
                                        {start[0] + 1},
                                        {start[1] + 2},
                                        {start[0] + 1, start[1] + 2, start[2] + 1},
                                        {start[0] + 12, start[1] + 30, start[2] + 3},
                                        {start[1] - 1, start[2] - 2},
                                        {stream.size() - 4}};
  std::vector<size_t> bytes;
  for (size_t i = 1; i < start[0] + 60; ++i) bytes.push_back(i);
  for (size_t i = start[0] + 60; i < stream.size(); i += 97) bytes.push_back(i);
  cuts.push_back(bytes);
  for (const auto& cut : cuts) {
    SCOPED_TRACE(cut.empty() ? std::string("whole") : "first cut " + std::to_string(cut[0]));
    Builder bu(1);
    bu.feed(stream, cut);
    ASSERT_EQ(bu.sink.frames.size(), 3u);
    EXPECT_EQ(bu.sink.abandoned, 0);
    for (int k = 0; k < 3; ++k) {
      Bytes& f = bu.sink.frames[size_t(k)];
      MediaFrameInfo i = parse(f);
      EXPECT_EQ(i.codec, 2u);
      EXPECT_EQ(i.payloadLength, pic[k].size());
      ASSERT_EQ(f.size(), i.headerLength + pic[k].size());
      EXPECT_TRUE(std::equal(pic[k].begin(), pic[k].end(), f.begin() + i.headerLength)) << k;
      EXPECT_EQ(i.frameType, codingType(size_t(k)));
      EXPECT_EQ(i.seconds, utcSeconds(h[k].year, h[k].month, h[k].day, h[k].hour, h[k].minute, h[k].second));
      EXPECT_EQ(i.inputState, h[k].input);
      EXPECT_EQ(i.outputState, h[k].output);
      EXPECT_EQ(i.trailerFlag, k == 0 ? 1u : 0u);
      EXPECT_EQ(i.localTime, 1u);
      for (int w = 0; w < 3; ++w) {
        const hv::Window& win = h[k].windows[w];
        EXPECT_EQ(i.windowEnabled[w], win.code >= 2 ? 1u : 0u) << k << " window " << w;
        if (win.code < 2) continue;
        EXPECT_EQ(i.windowTriggered[w], h[k].triggered[w]);
        EXPECT_EQ(i.windowLevel[w], win.code - 2);
        EXPECT_EQ(i.windowCoords[w][0], win.x1);
        EXPECT_EQ(i.windowCoords[w][1], win.y1);
        EXPECT_EQ(i.windowCoords[w][2], win.x2);
        EXPECT_EQ(i.windowCoords[w][3], win.y2);
      }
    }
    // A new second restarts the milliseconds; the same second adds the references' step.
    EXPECT_EQ(parse(bu.sink.frames[1]).milliseconds, 0u);
    const uint32_t step = ((40u - hv::field((*qcif)[1], 22, 8)) & 255) * 1001 / 30;
    EXPECT_EQ(parse(bu.sink.frames[2]).milliseconds, std::min(step, 999u));
    EXPECT_EQ(bu.sink.texts, (std::vector<std::string>{"CAM 1", "GATE 2"}));
    EXPECT_EQ(bu.sink.states, (std::vector<std::pair<uint32_t, uint32_t>>{{1, 1}, {0x10000, 0x10001}}));
    EXPECT_EQ(bu.sink.trailers, (std::vector<uint32_t>{1, 0}));
    EXPECT_TRUE(bu.sink.sizes.empty());
  }
}

// Milliseconds from the temporal references: 10 then 13 in one second add 100; a jump of 30 from
// 0 reaches 1001 and is capped at 999. The text, state and trailer callbacks come only on a
// change. A text of 16 characters makes the header invalid: no frame, the next picture is read.
TEST_F(OlderH263, MillisecondsCallbacksAndAnInvalidText) {
  Builder bu(1);
  struct Step {
    int second, reference;
    const char* text;
    uint32_t input, output, trailer;
    bool valid;
  } steps[] = {{5, 10, "CAM 1", 0, 0, 0, true},
               {5, 13, "CAM 1", 0, 0, 0, true},
               {5, 14, "ABCDEFGHIJKLMNOP", 1, 1, 1, false},
               {6, 0, "ABCDEFGHIJKLMNO", 0, 0, 0, true},
               {6, 30, "ABCDEFGHIJKLMNO", 0, 0, 1, true},
               {6, 31, "ABCDEFGHIJKLMNO", 1, 0, 1, true}};
  Bytes stream;
  size_t n = 0;
  for (const Step& s : steps) {
    hv::CameraHeader h;
    h.second = s.second;
    h.reference = s.reference;
    h.text = s.text;
    h.input = s.input;
    h.output = s.output;
    h.trailerCode = s.trailer ? 2 : 1;
    h.trailer = s.trailer;
    const Bytes pic = camera(n++ % qcif->size(), h);
    stream.insert(stream.end(), pic.begin(), pic.end());
  }
  stream.insert(stream.end(), kEnd.begin(), kEnd.end());
  bu.feed(stream, {});
  ASSERT_EQ(bu.sink.frames.size(), 5u);
  const uint32_t ms[] = {0, 100, 0, 999, 999};
  for (size_t k = 0; k < 5; ++k) EXPECT_EQ(parse(bu.sink.frames[k]).milliseconds, ms[k]) << k;
  EXPECT_EQ(bu.sink.texts, (std::vector<std::string>{"CAM 1", "ABCDEFGHIJKLMNO"}));
  EXPECT_EQ(bu.sink.states, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 0}, {1, 1}}));
  EXPECT_EQ(bu.sink.trailers, (std::vector<uint32_t>{1}));
}

// Type 2: the time comes from each picture's first packet (seconds less the standard time-zone
// bias), sequences are counted: a packet lost at the end of a picture is reported with that
// picture's frame, a late packet is dropped.
TEST_F(OlderH263, PacketTimesAndSequencesOfType2) {
  tzset();
  Builder bu(2);
  const Bytes a = camera(0, hv::CameraHeader{}), b = camera(1, hv::CameraHeader{});
  // Picture a in three packets (sequences 10, 11, 12), picture b in two (14, 15): 13, the end
  // of a, is lost. A late copy of 11 comes between.
  auto info = [](uint16_t seq, uint32_t seconds, uint32_t ms) { return PacketInfo{0, seconds, ms, 0, seq, 2}; };
  const size_t third = a.size() / 3;
  ASSERT_EQ(bu.video(a.data(), third, info(10, 100000, 120)), 0);
  ASSERT_EQ(bu.video(a.data() + third, third, info(11, 100000, 160)), 0);
  ASSERT_EQ(bu.video(a.data(), 40, info(11, 100000, 160)), 0);
  ASSERT_EQ(bu.video(a.data() + 2 * third, a.size() - 2 * third, info(12, 100000, 200)), 0);
  ASSERT_EQ(bu.video(b.data(), 200, info(14, 100001, 40)), 0);
  ASSERT_EQ(bu.sink.frames.size(), 1u);
  Bytes rest(b.begin() + 200, b.end());
  rest.insert(rest.end(), kEnd.begin(), kEnd.end());
  ASSERT_EQ(bu.video(rest.data(), rest.size(), info(15, 100001, 80)), 0);
  ASSERT_EQ(bu.sink.frames.size(), 2u);
  MediaFrameInfo i = parse(bu.sink.frames[0]);
  EXPECT_EQ(i.payloadLength, a.size());
  EXPECT_TRUE(std::equal(a.begin(), a.end(), bu.sink.frames[0].begin() + i.headerLength));
  EXPECT_EQ(i.seconds, 100000u - static_cast<uint32_t>(timezone));
  EXPECT_EQ(i.milliseconds, 120u);
  MediaFrameInfo j = parse(bu.sink.frames[1]);
  EXPECT_EQ(j.seconds, 100001u - static_cast<uint32_t>(timezone));
  EXPECT_EQ(j.milliseconds, 40u);
  EXPECT_EQ(bu.sink.lost, (std::vector<uint32_t>{1, 0}));
}

// Re-packing: camera pictures of size code 2 come out as ffmpeg's own pictures, byte for byte,
// also when the output spills over small buffers; size code 1 (176x120) pictures decode with
// libavcodec's h263 decoder as 176x144 pictures. PictureSize follows every picture.
TEST_F(OlderH263, RepackedPicturesDecodeWithLibavcodec) {
  for (uint32_t bufferSize : {400000u, 700u}) {
    SCOPED_TRACE(bufferSize);
    Builder bu(1, true, bufferSize);
    Bytes stream;
    for (size_t k = 0; k < qcif->size(); ++k) {
      // Window and trailer codes 0 (no corners, no block) and a trailer block: the builder and
      // the re-packer agree on where the picture data begins.
      hv::CameraHeader h;
      if (k % 3 == 0) {
        for (hv::Window& w : h.windows) w = {0, 0, 0, 0, 0};
        h.trailerCode = 0;
      } else if (k % 3 == 1) {
        h.trailerCode = 5;
        h.trailer = 1;
        h.text = "";
      }
      const Bytes pic = camera(k, h);
      stream.insert(stream.end(), pic.begin(), pic.end());
    }
    stream.insert(stream.end(), kEnd.begin(), kEnd.end());
    std::vector<size_t> cuts;
    for (size_t at = 1000; at < stream.size(); at += 1000) cuts.push_back(at);
    bu.feed(stream, cuts);
    ASSERT_EQ(bu.sink.frames.size(), qcif->size());
    EXPECT_EQ(bu.sink.abandoned, 0);
    if (bufferSize < 1000) {
      EXPECT_GT(bu.sink.spills, 0);
    }
    ASSERT_EQ(bu.sink.sizes.size(), qcif->size());
    for (size_t k = 0; k < qcif->size(); ++k) {
      Bytes& f = bu.sink.frames[k];
      MediaFrameInfo i = parse(f);
      EXPECT_EQ(i.payloadLength, (*qcif)[k].size());
      EXPECT_TRUE(std::equal(f.begin() + i.headerLength, f.end(), (*qcif)[k].begin(), (*qcif)[k].end())) << k;
      const std::array<uint32_t, 8>& s = bu.sink.sizes[k];
      EXPECT_EQ(s[1], (*qcif)[k].size());
      EXPECT_EQ((std::array<uint32_t, 4>{s[2], s[3], s[4], s[5]}), (std::array<uint32_t, 4>{176, 144, 176, 144}));
    }
  }
  // Size code 1: the last macroblock row dropped by the camera is padded again.
  Builder bu(1, true);
  Bytes stream;
  for (size_t k = 0; k < qcif->size(); ++k) {
    hv::CameraHeader h;
    h.sizeCode = 1;
    const Bytes pic = camera(k, h, 8, true);
    stream.insert(stream.end(), pic.begin(), pic.end());
  }
  stream.insert(stream.end(), kEnd.begin(), kEnd.end());
  bu.feed(stream, {500, 1501, 3000});
  ASSERT_EQ(bu.sink.frames.size(), qcif->size());
  std::vector<Bytes> payloads;
  for (Bytes& f : bu.sink.frames) {
    MediaFrameInfo i = parse(f);
    payloads.emplace_back(f.begin() + i.headerLength, f.end());
  }
  const mp4test::AvResult decoded = mp4test::avDecode(AV_CODEC_ID_H263, payloads);
  EXPECT_EQ(decoded.errors, 0);
  ASSERT_EQ(decoded.pictures.size(), payloads.size());
  const mp4test::AvResult original = mp4test::avDecode(AV_CODEC_ID_H263, *qcifGob);
  ASSERT_EQ(original.pictures.size(), payloads.size());
  for (size_t k = 0; k < payloads.size(); ++k) {
    EXPECT_EQ(decoded.pictures[k].width, 176u);
    EXPECT_EQ(decoded.pictures[k].height, 144u);
    EXPECT_EQ(bu.sink.sizes[k][3], 120u);
    if (codingType(k) != 0) continue;
    const Bytes& y = decoded.pictures[k].plane[0];
    EXPECT_TRUE(std::equal(y.begin(), y.begin() + 176 * 120, original.pictures[k].plane[0].begin())) << k;
  }
}

// A header cut short at the end of a packet waits in the carry area; when the next packet does not
// complete it, no frame comes and the stream goes on at the next start code. A picture the
// re-packer cannot read (unknown size code) is dropped without harming the next one.
TEST_F(OlderH263, TruncatedHeadersAndUnreadablePictures) {
  Builder bu(1, true);
  hv::CameraHeader longText;
  longText.text = "ABCDEFGHIJKLMNO";
  const Bytes cutShort = camera(0, longText);
  Bytes stream(cutShort.begin(), cutShort.begin() + 16);  // cut inside the text
  const size_t cut = stream.size();
  stream.insert(stream.end(), 20, 0x5A);  // the text goes on past 15 characters
  const Bytes good = camera(0, hv::CameraHeader{});
  hv::CameraHeader bad;
  bad.sizeCode = 5;
  const Bytes unreadable = camera(1, bad);
  stream.insert(stream.end(), unreadable.begin(), unreadable.end());
  stream.insert(stream.end(), good.begin(), good.end());
  stream.insert(stream.end(), kEnd.begin(), kEnd.end());
  bu.feed(stream, {cut});
  ASSERT_EQ(bu.sink.frames.size(), 1u);
  EXPECT_EQ(bu.sink.abandoned, 1);
  MediaFrameInfo i = parse(bu.sink.frames[0]);
  EXPECT_TRUE(std::equal(bu.sink.frames[0].begin() + i.headerLength, bu.sink.frames[0].end(), (*qcif)[0].begin(),
                         (*qcif)[0].end()));
}

// A picture growing past the frame limit is dropped with 0x80030103 and its buffers come back
// empty; the next picture is whole, with and without re-packing.
TEST_F(OlderH263, PictureBeyondTheLimit) {
  for (bool repack : {false, true}) {
    SCOPED_TRACE(repack);
    Builder bu(1, repack, 300000);
    Bytes huge = camera(0, hv::CameraHeader{});
    huge.resize(kFrameLimit + 1000, 0x55);
    const Bytes good = camera(1, hv::CameraHeader{});
    int32_t worst = 0;
    for (size_t at = 0; at < huge.size(); at += 1400) {
      const int32_t r = bu.video(huge.data() + at, std::min<size_t>(1400, huge.size() - at));
      if (r) worst = r;
    }
    EXPECT_EQ(worst, FRAME_E_TOO_LARGE);
    Bytes rest = good;
    rest.insert(rest.end(), kEnd.begin(), kEnd.end());
    ASSERT_EQ(bu.video(rest.data(), rest.size()), 0);
    ASSERT_EQ(bu.sink.frames.size(), 1u);
    EXPECT_EQ(bu.sink.abandoned, 1);
    MediaFrameInfo i = parse(bu.sink.frames[0]);
    const Bytes& want = repack ? (*qcif)[1] : good;
    EXPECT_TRUE(std::equal(bu.sink.frames[0].begin() + i.headerLength, bu.sink.frames[0].end(), want.begin(), want.end()));
    FrameBuilder_Destroy(&bu.b);
    EXPECT_EQ(bu.sink.lent, bu.sink.returned);
  }
}

// Damaged pictures (bytes changed in headers and data) and random bytes full of start codes, in
// packets cut at random: frames that come carry a readable header, every lent buffer comes back,
// nothing is read outside the packets (run under ASan by the sanitizer script), with and without
// re-packing.
TEST_F(OlderH263, DamagedPicturesInRandomPackets) {
  std::mt19937 random(7);
  for (int round = 0; round < 24; ++round) {
    Bytes stream;
    for (size_t k = 0; k < qcif->size(); ++k) {
      hv::CameraHeader h;
      h.text = std::string(random() % 16, 'T');
      h.sizeCode = 2;
      Bytes pic = camera(k, h, 0, round % 2 == 1);
      for (int d = 0; d < 4; ++d) pic[2 + random() % std::min<size_t>(40, pic.size() - 2)] = uint8_t(random());
      for (int d = 0; d < 4; ++d) pic[random() % pic.size()] = uint8_t(random());
      stream.insert(stream.end(), pic.begin(), pic.end());
    }
    std::vector<size_t> cuts;
    for (size_t at = random() % 50; at < stream.size(); at += 1 + random() % 120) cuts.push_back(at);
    {
      Builder bu(1 + uint32_t(round % 2), round % 3 != 0, round % 4 == 0 ? 300 : 400000);
      size_t at = 0;
      uint16_t sequence = 0;
      for (size_t c : cuts) {
        const int32_t r = bu.video(stream.data() + at, c - at, PacketInfo{0, 1000, 0, 0, sequence++, 2});
        EXPECT_TRUE(r == 0 || r == FRAME_E_TOO_LARGE || r == FRAME_E_NO_BUFFER) << r;
        at = c;
      }
      for (Bytes& f : bu.sink.frames) {
        MediaFrameInfo i = parse(f);
        EXPECT_EQ(i.codec, 2u);
      }
      FrameBuilder_Destroy(&bu.b);
      EXPECT_EQ(bu.sink.lent, bu.sink.returned) << round;
    }
  }
  // Random bytes full of start codes: every header read stays inside its packet.
  for (int round = 0; round < 40; ++round) {
    Bytes stream(20000);
    for (uint8_t& v : stream) v = uint8_t(random());
    for (int c = 0; c < 200; ++c) {
      const size_t at = random() % (stream.size() - 3);
      stream[at] = stream[at + 1] = 0;
      stream[at + 2] = uint8_t(0x80 | (random() % 4));
    }
    Builder bu(1 + uint32_t(round % 2), round % 2 == 0, 2000);
    size_t at = 0;
    uint16_t sequence = 0;
    while (at < stream.size()) {
      const size_t n = std::min<size_t>(1 + random() % 90, stream.size() - at);
      bu.video(stream.data() + at, n, PacketInfo{0, 1000, 0, 0, sequence++, 2});
      at += n;
    }
    for (Bytes& f : bu.sink.frames) EXPECT_EQ(parse(f).codec, 2u);
    FrameBuilder_Destroy(&bu.b);
    EXPECT_EQ(bu.sink.lent, bu.sink.returned) << round;
  }
}

// The whole older path: the simulated camera sends its H.263 pictures in packets over UDP and
// TCP data connections, the receivers hand them over, type 2 assembles and re-packs them with
// the packets' times, and libavcodec decodes every picture.
TEST_F(OlderH263, CameraPicturesThroughTheReceivers) {
  tzset();
  for (uint8_t transport : {LEGACY_TRANSPORT_UDP, LEGACY_TRANSPORT_TCP}) {
    SCOPED_TRACE(transport);
    std::vector<Bytes> pictures;
    for (size_t k = 0; k < qcifGob->size(); ++k) {
      hv::CameraHeader h;
      h.sizeCode = 1;
      pictures.push_back(camera(k, h, 8, true));
    }
    pictures.back().insert(pictures.back().end(), kEnd.begin(), kEnd.end());
    const simcamera::CameraTime t{2026, 3, 14, 9, 26, 53};
    const std::vector<Bytes> packets = simcamera::olderVideoPackets(pictures, 500, t, 100, 1000);
    oldertest::OlderSession s;
    s.open(transport, 0, LEGACY_CODEC_G729);
    for (size_t k = 0; k < packets.size(); ++k) ASSERT_TRUE(s.send(2, packets[k], k + 1)) << k;
    Builder bu(2, true);
    {
      std::lock_guard<std::mutex> g(s.owner.mutex);
      ASSERT_EQ(s.owner.got.size(), packets.size());
      for (const oldertest::Received& r : s.owner.got) {
        EXPECT_EQ(r.event, LEGACY_MEDIA_VIDEO);
        ASSERT_EQ(bu.video(r.payload.data(), r.payload.size(), r.info), 0);
      }
    }
    ASSERT_EQ(bu.sink.frames.size(), pictures.size());
    std::vector<Bytes> payloads;
    const uint32_t seconds = Legacy_LocalSeconds(2026, 3, 14, 9, 26, 53, 0) - static_cast<uint32_t>(timezone);
    for (size_t k = 0; k < bu.sink.frames.size(); ++k) {
      MediaFrameInfo i = parse(bu.sink.frames[k]);
      EXPECT_EQ(i.seconds, seconds);
      EXPECT_EQ(i.milliseconds, 100u * k);
      payloads.emplace_back(bu.sink.frames[k].begin() + i.headerLength, bu.sink.frames[k].end());
    }
    EXPECT_EQ(bu.sink.lost, std::vector<uint32_t>(pictures.size(), 0));
    const mp4test::AvResult decoded = mp4test::avDecode(AV_CODEC_ID_H263, payloads);
    EXPECT_EQ(decoded.errors, 0);
    EXPECT_EQ(decoded.pictures.size(), pictures.size());
  }
}

}  // namespace
}  // namespace vorn::control
