// The media frame header: the worked examples beside the simulated camera's own writer, round
// trips both ways, the local-time rule under a fixed zone, and the refusals of the parser.
#include "vorn/control/media_frame_header.h"

#include <cstdlib>
#include <functional>
#include <cstring>
#include <ctime>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "simcamera/wire.h"

namespace vorn::control {
namespace {

namespace sc = vorn::simcamera;
using Bytes = std::vector<uint8_t>;

// The zone for the whole program: 3 hours west of UTC, with a summer rule that must not count.
struct FixedZone : ::testing::Environment {
  // googletest runs this before the first test, so the conversions checked below don't depend on
  // the zone of the machine running them.
  void SetUp() override {
    // In a POSIX TZ string a positive offset means west of Greenwich, so TST3 is UTC-3. tzset()
    // makes the C library take up the new value.
    setenv("TZ", "TST3TDT,M3.5.0,M10.5.0", 1);
    tzset();
  }
};
// Registration happens during static initialisation, ahead of the test run, and googletest takes
// ownership of the object, so nothing here deletes it.
const auto* const kZone = ::testing::AddGlobalTestEnvironment(new FixedZone);
constexpr uint32_t kBias = 3 * 3600;

// Writes a frame through the record: header, sizes, windows, payload.
Bytes writeFrame(MediaFrameInfo info, const std::vector<uint32_t>& sizes, const Bytes& payload) {
  // The 64 spare bytes must hold the header: with 12 unequal sizes and a format it takes 20 + 32 =
  // 52 bytes. The 0xCC fill makes a header byte the writer leaves untouched show up when frames
  // are compared.
  Bytes buf(64 + payload.size(), 0xCC);
  // info is a copy, so pointing it at this local buffer leaves the caller's record alone.
  info.data = buf.data();
  EXPECT_EQ(MediaFrame_WriteHeader(&info), 0);
  if (info.codec & kMediaAudioMask) {
    // Sizes go in by ascending index, because the call for the last frame is the one that
    // completes the length word. With equal sizes there is still one call per frame.
    for (uint32_t i = 0; i < sizes.size(); ++i) EXPECT_EQ(MediaFrame_SetFrameSize(&info, i, sizes[i]), 0);
  } else {
    // A video frame counts as a single frame, so index 0 carries the whole payload size.
    EXPECT_EQ(MediaFrame_SetFrameSize(&info, 0, static_cast<uint32_t>(payload.size())), 0);
    EXPECT_EQ(MediaFrame_WriteMotionWindows(&info), 0);
  }
  EXPECT_EQ(info.payloadLength, payload.size());
  std::memcpy(buf.data() + info.headerLength, payload.data(), payload.size());
  // Dropping the unused tail lets callers compare whole frames with ==.
  buf.resize(info.headerLength + payload.size());
  return buf;
}

// Reads a big-endian word. The casts keep the top byte from being shifted into the sign bit of an
// int. There is no range check, so at + 3 must lie inside the buffer.
uint32_t be32(const Bytes& b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}

// Each example is described twice, once for our record and once for the simulated camera. Both
// writers must give identical bytes, and then single bytes are pinned to literal values, so an
// error shared by both writers would still be noticed.
TEST(MediaFrameHeader, WorkedExamplesMatchTheCamerasWriter) {
  struct Example {
    const char* name;
    MediaFrameInfo info;
    sc::FrameHeader camera;
    std::vector<uint32_t> sizes;
    size_t payload;
    // Length of the header extension in 32-bit words, as stored in byte 19. The extension starts
    // at byte 20.
    uint32_t words;
  };
  std::vector<Example> table;
  {  // Talk-back frame: G.729, five speech frames of 11 bytes, 8000 Hz mono.
    // Four words: 2 bytes of flags and count, 5 * 2 bytes of sizes and 4 bytes of format make 16.
    Example e{"talk-back", {}, {}, {11, 11, 11, 11, 11}, 55, 4};
    e.info.codec = MEDIA_CODEC_G729;
    e.info.frameCount = 5;
    e.info.sampleRate = 8000;
    e.info.channels = 1;
    e.info.localTime = 1;
    e.camera.codec = sc::kG729;
    e.camera.sizes = {11, 11, 11, 11, 11};
    e.camera.sampleRate = 8000;
    e.camera.channels = 1;
    e.camera.localTime = true;
    // The order of insertion matters, since the checks after the loop pick examples by index 0 to
    // 3.
    table.push_back(e);
  }
  {  // JPEG without windows.
    Example e{"jpeg", {}, {}, {}, 100, 1};
    e.info.codec = MEDIA_CODEC_JPEG;
    e.info.trailerFlag = 1;
    e.camera.codec = sc::kJpeg;
    e.camera.trailer = true;
    table.push_back(e);
  }
  {  // Three windows.
    Example e{"three windows", {}, {}, {}, 3000, 5};
    e.info.codec = MEDIA_CODEC_MPEG4;
    e.info.frameType = 1;
    e.camera.codec = sc::kMpeg4;
    e.camera.frameType = 1;
    for (int w = 0; w < 3; ++w) {
      e.info.windowEnabled[w] = 1;
      e.info.windowTriggered[w] = w & 1;
      e.info.windowLevel[w] = static_cast<uint8_t>(100 + w);
      e.camera.windows[w].enabled = true;
      e.camera.windows[w].triggered = (w & 1) != 0;
      e.camera.windows[w].level = static_cast<uint8_t>(100 + w);
      for (int c = 0; c < 4; ++c) {
        // Coordinates start at 1023, the largest 10-bit value, and differ by window and corner
        // (window 2 has 823 to 820), so swapped fields can't pass unnoticed.
        e.info.windowCoords[w][c] = static_cast<uint16_t>(1023 - 100 * w - c);
        e.camera.windows[w].coords[c] = static_cast<uint16_t>(1023 - 100 * w - c);
      }
    }
    table.push_back(e);
  }
  // One shared size is stored instead of eight: 2 + 2 bytes fill one word, and the 4 format bytes
  // add a second.
  for (bool format : {false, true}) {  // Eight equal sizes.
    Example e{format ? "equal sizes, format" : "equal sizes", {}, {}, std::vector<uint32_t>(8, 20), 160,
              format ? 2u : 1u};
    e.info.codec = MEDIA_CODEC_G7221;
    e.info.frameCount = 8;
    e.info.equalSizes = 1;
    e.camera.codec = sc::kG7221;
    e.camera.equalSizes = true;
    e.camera.sizes.assign(8, 20);
    if (format) {
      e.info.sampleRate = e.camera.sampleRate = 16000;
      e.info.channels = e.camera.channels = 1;
    }
    table.push_back(e);
  }
  for (Example& e : table) {
    SCOPED_TRACE(e.name);
    Bytes payload(e.payload);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 13);
    e.info.seconds = e.camera.seconds = 1767225600;
    e.info.milliseconds = e.camera.milliseconds = 250;
    const Bytes ours = writeFrame(e.info, e.sizes, payload);
    const Bytes theirs = sc::buildFrame(e.camera, payload);
    EXPECT_EQ(ours, theirs);
    EXPECT_EQ(ours[19], e.words);
    // The length word doesn't count its own 4 bytes. For talk-back it is 55 + 16 + 4 * 4 = 87,
    // while the whole header takes 36 bytes.
    EXPECT_EQ(be32(ours, 0), e.payload + 16 + 4 * e.words);
  }
  const Bytes talk = writeFrame(table[0].info, table[0].sizes, Bytes(55));
  // In the flag byte 0x40 marks that a format is present and 0x80 that the sizes are equal; the
  // count follows in the next byte.
  EXPECT_EQ(talk[20], 0x40);
  EXPECT_EQ(talk[21], 5);
  EXPECT_EQ(talk[22], 0);
  // Sizes are 16-bit and start at byte 22, so the low byte of the fifth is at 22 + 2 * 4 + 1 = 31.
  // The rate follows in three bytes, 0x001F40 = 8000, then the channels.
  EXPECT_EQ(talk[31], 11);
  EXPECT_EQ(talk[32], 0x00);
  EXPECT_EQ(talk[33], 0x1F);
  EXPECT_EQ(talk[34], 0x40);
  EXPECT_EQ(talk[35], 1);
  EXPECT_EQ(be32(talk, 0), 87u);
  EXPECT_EQ(talk.size() - 55, 36u);
  const Bytes jpeg = writeFrame(table[1].info, {}, Bytes(100));
  // A disabled window takes a single zero bit, so three of them fill bits 31 to 29 and the trailer
  // flag lands in bit 28.
  EXPECT_EQ(be32(jpeg, 20), 1u << 28);
  EXPECT_EQ(jpeg.size() - 100, 24u);
  // An enabled window takes 49 bits: enabled, triggered, 7 of level and 4 * 10 of coordinates.
  // Three windows and the trailer flag make 148, rounded up to five words.
  const Bytes three = writeFrame(table[2].info, {}, Bytes(10));
  // 148 bits used; the 12 after them are zero.
  EXPECT_EQ(three[20 + 18] & 0x0F, 0);
  EXPECT_EQ(three[20 + 19], 0);
  const Bytes eq = writeFrame(table[3].info, table[3].sizes, Bytes(160));
  EXPECT_EQ(eq[22], 0);
  EXPECT_EQ(eq[23], 20);
  EXPECT_EQ(eq[20], 0x80);
}

TEST(MediaFrameHeader, RoundTripsBothWays) {
  // The fixed seed gives the same sequence on each run, so a failing round number can be
  // reproduced.
  std::mt19937 rng(47);
  for (int round = 0; round < 300; ++round) {
    sc::FrameHeader h;
    const uint32_t codecs[] = {1, 2, 4, 256, 512, 1024};
    h.codec = codecs[rng() % 6];
    h.frameType = rng() % 2;
    h.inputState = rng() % 16;
    h.outputState = rng() % 4;
    // Seconds marked as local pass through the parser unchanged, which allows the direct
    // comparison and the byte-for-byte rewrite below.
    h.localTime = true;
    h.reservedFlag = rng() % 2;
    h.seconds = static_cast<uint32_t>(rng());
    h.milliseconds = rng() % 1000;
    size_t payload = rng() % 3000;
    if (sc::isAudioCodec(h.codec)) {
      const int n = 1 + rng() % 12;
      h.equalSizes = rng() % 2;
      const uint16_t s = static_cast<uint16_t>(1 + rng() % 40);
      payload = 0;
      for (int i = 0; i < n; ++i) {
        h.sizes.push_back(h.equalSizes ? s : static_cast<uint16_t>(1 + rng() % 40));
        payload += h.sizes.back();
      }
      // Rate and channels are set together or not at all, because the writer refuses one without
      // the other.
      if (rng() % 2) {
        h.sampleRate = 8000 + rng() % 40000;
        h.channels = static_cast<uint8_t>(1 + rng() % 2);
      }
    } else {
      for (auto& w : h.windows) {
        w.enabled = rng() % 2;
        w.triggered = rng() % 2;
        w.level = rng() % 128;
        for (auto& c : w.coords) c = rng() % 1024;
      }
      h.trailer = rng() % 2;
    }
    Bytes frame = sc::buildFrame(h, Bytes(payload, 0x11));
    MediaFrameInfo info{};
    info.data = frame.data();
    ASSERT_EQ(MediaFrame_ParseHeader(&info), 0) << round;
    EXPECT_EQ(info.codec, h.codec);
    EXPECT_EQ(info.headerLength + info.payloadLength, frame.size());
    EXPECT_EQ(info.seconds, h.seconds);
    EXPECT_EQ(info.milliseconds, h.milliseconds);
    EXPECT_EQ(info.inputState, h.inputState);
    EXPECT_EQ(info.outputState, h.outputState);
    EXPECT_EQ(info.reservedFlag, h.reservedFlag ? 1u : 0u);
    EXPECT_EQ(info.frameType, h.frameType);
    if (sc::isAudioCodec(h.codec)) {
      EXPECT_EQ(info.frameCount, h.sizes.size());
      EXPECT_EQ(info.equalSizes, h.equalSizes ? 1u : 0u);
      EXPECT_EQ(info.sampleRate, h.sampleRate);
      EXPECT_EQ(info.channels, h.channels);
      // The frame count is stored in one byte, so 255 entries are enough for whatever count a
      // frame can carry.
      uint32_t sizes[255];
      ASSERT_EQ(MediaFrame_GetAudioSizes(frame.data(), sizes), 0);
      for (size_t i = 0; i < h.sizes.size(); ++i) EXPECT_EQ(sizes[i], h.sizes[i]);
    } else {
      for (int w = 0; w < 3; ++w) {
        EXPECT_EQ(info.windowEnabled[w], h.windows[w].enabled ? 1u : 0u);
        // The remaining fields of a disabled window are not in the frame, so the random values
        // drawn for them can't come back.
        if (!h.windows[w].enabled) continue;
        EXPECT_EQ(info.windowLevel[w], h.windows[w].level);
        for (int c = 0; c < 4; ++c) EXPECT_EQ(info.windowCoords[w][c], h.windows[w].coords[c]);
      }
      EXPECT_EQ(info.trailerFlag, h.trailer ? 1u : 0u);
    }
    // And back through our writer to the same bytes.
    std::vector<uint32_t> sizes(h.sizes.begin(), h.sizes.end());
    const Bytes again = writeFrame(info, sizes, Bytes(payload, 0x11));
    EXPECT_EQ(again, frame) << round;
    auto parsed = sc::parseFrame(again.data(), again.size());
    ASSERT_TRUE(parsed);
  }
}

TEST(MediaFrameHeader, UtcSecondsBecomeLocalWithTheStandardBias) {
  // Both instants must move by the same 10800 seconds. Applying the summer rule in July would move
  // the second by 7200 only.
  for (uint32_t seconds : {1767225600u /* January */, 1782864000u /* July: summer time ignored */}) {
    sc::FrameHeader h;
    h.codec = sc::kJpeg;
    h.seconds = seconds;
    Bytes utc = sc::buildFrame(h, Bytes(10));
    MediaFrameInfo info{};
    info.data = utc.data();
    ASSERT_EQ(MediaFrame_ParseHeader(&info), 0);
    EXPECT_EQ(info.seconds, seconds - kBias);
    // The parsed record is marked local even though the frame was in UTC, so a caller must not
    // subtract the bias again.
    EXPECT_EQ(info.localTime, 1u);
    h.localTime = true;
    Bytes local = sc::buildFrame(h, Bytes(10));
    // A fresh record keeps results of the first parse from satisfying the checks on the second.
    info = MediaFrameInfo{};
    info.data = local.data();
    ASSERT_EQ(MediaFrame_ParseHeader(&info), 0);
    EXPECT_EQ(info.seconds, seconds);
    EXPECT_EQ(info.localTime, 1u);
  }
}

TEST(MediaFrameHeader, WriterRefusals) {
  Bytes buf(256);
  // Takes the record by value and supplies a real buffer, so a refusal comes from the fields and
  // not from a null pointer.
  auto write = [&](MediaFrameInfo info) {
    info.data = buf.data();
    return MediaFrame_WriteHeader(&info);
  };
  MediaFrameInfo i{};
  i.codec = 8;  // not a codec
  EXPECT_EQ(write(i), -1);
  i.codec = 0;
  EXPECT_EQ(write(i), -1);
  i.codec = MEDIA_CODEC_G729;
  i.frameCount = 0;
  EXPECT_EQ(write(i), -1);
  i.frameCount = 5;
  i.sampleRate = 8000;
  EXPECT_EQ(write(i), -1);  // rate without channels
  i.sampleRate = 0;
  i.channels = 1;
  EXPECT_EQ(write(i), -1);  // channels without rate
  i.channels = 0;
  // With both format fields back at zero the same record is accepted, which shows that the two
  // refusals before it came from the unpaired field.
  EXPECT_EQ(write(i), 0);
  i.frameCount = 256;
  EXPECT_EQ(write(i), -1);
  MediaFrameInfo null{};
  EXPECT_EQ(MediaFrame_WriteHeader(&null), -1);
  // Sizes: an index past the count, a size past 16 bits.
  MediaFrameInfo a{};
  a.codec = MEDIA_CODEC_G729;
  a.frameCount = 2;
  a.data = buf.data();
  ASSERT_EQ(MediaFrame_WriteHeader(&a), 0);
  EXPECT_EQ(MediaFrame_SetFrameSize(&a, 2, 10), -1);
  EXPECT_EQ(MediaFrame_SetFrameSize(&a, 0, 70000), -1);
  // The length word is written only by the last frame's call.
  std::memset(buf.data(), 0xEE, 4);
  EXPECT_EQ(MediaFrame_SetFrameSize(&a, 0, 10), 0);
  EXPECT_EQ(buf[0], 0xEE);
  EXPECT_EQ(MediaFrame_SetFrameSize(&a, 1, 12), 0);
  // The sizes add up to 10 + 12 = 22. The extension needs 2 + 2 * 2 = 6 bytes, rounded up to two
  // words, so the length word is 46.
  EXPECT_EQ(be32(buf, 0), 22u + 16 + 4 * 2);
  // Windows enabled after the header was written need more words than it has.
  MediaFrameInfo v{};
  v.codec = MEDIA_CODEC_JPEG;
  v.data = buf.data();
  ASSERT_EQ(MediaFrame_WriteHeader(&v), 0);
  // The header was laid out with one word, 32 bits. One enabled window, two disabled ones and the
  // trailer flag need 49 + 2 + 1 = 52.
  v.windowEnabled[0] = 1;
  EXPECT_EQ(MediaFrame_WriteMotionWindows(&v), -1);
}

// A frame in a buffer sized to what its length word says (so ASan sees any read past it).
struct Frame {
  Bytes bytes;
  // The parser receives a pointer without a size, so the length word is its sole bound on the
  // frame.
  int32_t parse() {
    MediaFrameInfo info{};
    info.data = bytes.data();
    return MediaFrame_ParseHeader(&info);
  }
  // Changes the length word alone; the buffer keeps its size, so the two can be made to disagree.
  void setLength(uint32_t v) {
    bytes[0] = uint8_t(v >> 24);
    bytes[1] = uint8_t(v >> 16);
    bytes[2] = uint8_t(v >> 8);
    bytes[3] = uint8_t(v);
  }
};

TEST(MediaFrameHeader, ParserRefusesWhatDoesNotHoldTogether) {
  sc::FrameHeader a;
  a.codec = sc::kG729;
  a.sizes = {11, 11, 11, 11, 11};
  a.sampleRate = 8000;
  a.channels = 1;
  const Frame good{sc::buildFrame(a, Bytes(55))};
  ASSERT_EQ(Frame(good).parse(), 0);

  struct Case {
    const char* what;
    std::function<void(Frame&)> spoil;
  };
  // The intact frame has length word 87 and four extension words. Thirty words would need 16 + 120
  // = 136 bytes, three words hold 12 of the 16 bytes used, one size raised to 12 gives 56 over a
  // payload of 55, and five equal sizes of 12 give 60.
  const std::vector<Case> cases = {
      {"zero length word", [](Frame& f) { f.setLength(0); }},
      {"unknown tag", [](Frame& f) { f.bytes[4] = 'x'; }},
      // The extension reaches past the length word: the payload would be negative.
      {"extension past the length word", [](Frame& f) { f.bytes[19] = 30; }},
      {"length word shorter than the fixed header", [](Frame& f) { f.setLength(15); }},
      {"header longer than the length word", [](Frame& f) { f.setLength(16 + 4 * 4 - 1); }},
      // The size table or the format bytes outside the extension.
      {"size table outside the extension", [](Frame& f) { f.bytes[21] = 200; }},
      {"format outside the extension", [](Frame& f) { f.bytes[19] = 3; f.setLength(be32(f.bytes, 0)); }},
      {"no room for the flag and count", [](Frame& f) { f.bytes[19] = 0; }},
      // Sizes adding up to more than the payload.
      {"sizes over the payload", [](Frame& f) { f.bytes[31] = 12; }},
      {"equal sizes over the payload", [](Frame& f) { f.bytes[20] |= 0x80; f.bytes[23] = 12; }},
  };
  for (const Case& c : cases) {
    // Each case damages its own copy, so a refusal can be traced to one change.
    Frame f = good;
    c.spoil(f);
    EXPECT_EQ(f.parse(), -1) << c.what;
  }
  // Video: window bits that run past the extension.
  sc::FrameHeader v;
  v.codec = sc::kJpeg;
  Frame video{sc::buildFrame(v, Bytes(40))};
  ASSERT_EQ(Frame(video).parse(), 0);
  // The top bit of the first extension byte is the enabled flag of the first window, which raises
  // the need to 52 bits where 32 exist.
  video.bytes[20] = 0x80;  // window 1 enabled, but the header has one word
  EXPECT_EQ(video.parse(), -1);
  Frame none = Frame{sc::buildFrame(v, Bytes(40))};
  // Even with no window enabled, the three enabled bits and the trailer flag need one word.
  none.bytes[19] = 0;  // no extension at all
  EXPECT_EQ(none.parse(), -1);
  MediaFrameInfo nothing{};
  EXPECT_EQ(MediaFrame_ParseHeader(&nothing), -1);
}

}  // namespace
}  // namespace vorn::control
