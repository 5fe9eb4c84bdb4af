// The G.722.1 decoder on hand-built frames: decoded coefficients against the fields written,
// exact consumption, short input, erasure, the refusals, memory, ring input and random bytes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "fixed/basic_op.h"
#include "g7221/g7221_decoder_internal.h"
#include "g7221_frame_writer.h"
#include "vorn/engine/bit_reader.h"

namespace {

namespace t = vorn::engine::tables::g7221;
using Bytes = std::vector<uint8_t>;

struct Output {
  alignas(8) int16_t s[320];
};

G7221Dec* openDecoder(uint32_t rate, int16_t* output = nullptr, uint32_t mode = G7221_INPUT_DIRECT,
                      uint32_t ringSize = 0) {
  G7221DecDesc d{};
  d.version = 3;
  d.bitRate = rate;
  d.output = output;
  d.inputMode = mode;
  d.ringSize = ringSize;
  G7221Dec* dec = nullptr;
  EXPECT_EQ(G7221Dec_Open(&dec, &d), 0);
  return dec;
}

int32_t decodeBytes(G7221Dec* dec, const Bytes& cameraOrder, int16_t* out, uint32_t rate, G7221DecResult* r,
                    uint32_t erased = 0) {
  G7221DecInput in{3, G7221_SET_DATA | G7221_SET_OUTPUT | G7221_SET_RATE | G7221_SET_ERASED, cameraOrder.data(),
                   uint32_t(cameraOrder.size()), out, rate, erased};
  EXPECT_EQ(G7221Dec_SetInput(dec, &in), 0);
  return G7221Dec_DecodeFrame(dec, r);
}

int16_t deviation(int power, int shift) {
  const int i = std::clamp(power + 24 + 2 * shift, 0, 63);
  return t::int_region_standard_deviation_table[i];
}

// The decoded coefficients (kept as the saved spectrum of a good frame) against the frame's fields.
void expectCoefficients(const G7221Dec& dec, const g7221test::Frame& f) {
  const int shift = dec.savedShift;
  for (int r = 0; r < 14; ++r) {
    SCOPED_TRACE(r);
    const int c = f.category[r];
    const int16_t dev = deviation(f.power[r], shift);
    const int16_t* got = dec.saved + r * 20;
    if (c == 7) {
      const int16_t level = int16_t((int32_t(dev) * t::noise_fill_factor[2]) >> 15);
      for (int j = 0; j < 20; ++j) ASSERT_EQ(std::abs(got[j]), level);
      continue;
    }
    const int dim = t::vector_dimension[c];
    ASSERT_EQ(int(f.indices[r].size()), t::number_of_vectors[c]);
    for (int v = 0; v < t::number_of_vectors[c]; ++v) {
      const std::vector<int> k = g7221test::binsOf(c, f.indices[r][v]);
      int nonzero = 0;
      for (int b : k) nonzero += b != 0;
      int used = 0;
      for (int j = 0; j < dim; ++j) {
        const int16_t value = got[v * dim + j];
        if (k[j] == 0) {
          if (c < 5) {
            ASSERT_EQ(value, 0);
          } else {
            ASSERT_EQ(std::abs(value), int16_t((int32_t(dev) * t::noise_fill_factor[c - 5]) >> 15));
          }
          continue;
        }
        const int magnitude = (int32_t(dev) * t::mlt_quant_centroid[c][k[j]]) >> 12;
        const bool positive = (f.signs[r][v] >> (nonzero - 1 - used++)) & 1u;
        ASSERT_EQ(value, positive ? magnitude : -magnitude) << "vector " << v << " coefficient " << j;
      }
    }
  }
}

TEST(G7221Decoder, HandBuiltFramesDecodeToTheirFieldsAndConsumeWholeFrames) {
  for (uint32_t rate : {24000u, 32000u}) {
    SCOPED_TRACE(rate);
    const int bits = int(rate / 50);
    Output out;
    G7221Dec* dec = openDecoder(rate);
    std::mt19937 rng(rate);
    int runOuts = 0;
    for (int n = 0; n < 300; ++n) {
      const bool allowRunOut = n % 3 == 0;
      const g7221test::Frame f = g7221test::writeFrame(rng, bits, allowRunOut, -4, 24);
      G7221DecResult r{};
      ASSERT_EQ(decodeBytes(dec, g7221test::swapPairs(f.bytes), out.s, rate, &r), 0);
      EXPECT_EQ(r.samples, 320u);
      EXPECT_EQ(r.consumed, uint32_t(bits / 8));
      for (int16_t s : out.s) ASSERT_EQ(s & 3, 0);
      if (f.ranOut) {
        ++runOuts;
        continue;
      }
      expectCoefficients(*dec, f);
    }
    EXPECT_GT(runOuts, 20);
    G7221Dec_Close(&dec);
  }
}

TEST(G7221Decoder, SeveralFramesInOneInputEachConsumeTheirBytes) {
  std::mt19937 rng(3);
  Bytes all;
  for (int i = 0; i < 3; ++i) {
    const g7221test::Frame f = g7221test::writeFrame(rng, 640, true);
    const Bytes b = g7221test::swapPairs(f.bytes);
    all.insert(all.end(), b.begin(), b.end());
  }
  Output out;
  G7221Dec* dec = openDecoder(32000, out.s);
  G7221DecInput in{3, G7221_SET_DATA, all.data(), uint32_t(all.size()), nullptr, 0, 0};
  ASSERT_EQ(G7221Dec_SetInput(dec, &in), 0);
  for (int i = 0; i < 3; ++i) {
    G7221DecResult r{};
    EXPECT_EQ(G7221Dec_DecodeFrame(dec, &r), 0);
    EXPECT_EQ(r.consumed, 80u);
  }
  // Nothing left: the reader runs dry inside the next frame.
  EXPECT_EQ(G7221Dec_DecodeFrame(dec, nullptr), 5);
  G7221Dec_Close(&dec);
}

TEST(G7221Decoder, ShortInputGivesFiveWithOutputAndTheNextFrameDecodes) {
  std::mt19937 rng(4);
  const g7221test::Frame f = g7221test::writeFrame(rng, 480, false, 8, 20);
  const Bytes full = g7221test::swapPairs(f.bytes);
  Output out;
  G7221Dec* dec = openDecoder(24000);
  for (uint32_t cut : {2u, 10u, 30u, 58u}) {
    SCOPED_TRACE(cut);
    const Bytes part(full.begin(), full.begin() + cut);
    std::fill(std::begin(out.s), std::end(out.s), int16_t(0x5555));
    G7221DecResult r{};
    EXPECT_EQ(decodeBytes(dec, part, out.s, 24000, &r), 5);
    EXPECT_EQ(r.samples, 320u);
    int untouched = 0;
    for (int16_t s : out.s) untouched += s == 0x5555;
    EXPECT_EQ(untouched, 0);
    EXPECT_EQ(decodeBytes(dec, full, out.s, 24000, &r), 0);
    EXPECT_EQ(r.consumed, 60u);
    expectCoefficients(*dec, f);
  }
  G7221Dec_Close(&dec);
}

TEST(G7221Decoder, CallerBufferIsNeverWritten) {
  std::mt19937 rng(5);
  const Bytes frame = g7221test::swapPairs(g7221test::writeFrame(rng, 640, true).bytes);
  const Bytes copy = frame;
  Output out;
  G7221Dec* dec = openDecoder(32000);
  G7221DecResult r{};
  EXPECT_EQ(decodeBytes(dec, frame, out.s, 32000, &r), 0);
  EXPECT_EQ(frame, copy);
  G7221Dec_Close(&dec);
}

TEST(G7221Decoder, ErasureRepeatsOnceThenSilence) {
  std::mt19937 rng(6);
  const g7221test::Frame a = g7221test::writeFrame(rng, 480, false, 10, 20);
  const Bytes bytes = g7221test::swapPairs(a.bytes);
  Output o1, o2;
  G7221Dec* good = openDecoder(24000);
  G7221Dec* lost = openDecoder(24000);
  G7221DecResult r{};
  ASSERT_EQ(decodeBytes(good, bytes, o1.s, 24000, &r), 0);
  ASSERT_EQ(decodeBytes(lost, bytes, o2.s, 24000, &r), 0);
  // `good` decodes the frame again from the noise state it had before it, so its spectrum is the
  // first one exactly; `lost` is told the frame is lost and repeats the saved spectrum.
  std::fill(good->seed, good->seed + 4, int16_t(1));
  ASSERT_EQ(decodeBytes(good, bytes, o1.s, 24000, &r), 0);
  ASSERT_EQ(decodeBytes(lost, bytes, o2.s, 24000, &r, 1), 0);
  EXPECT_EQ(r.consumed, 60u);
  EXPECT_EQ(std::memcmp(o1.s, o2.s, sizeof o1.s), 0);
  for (int16_t c : lost->saved) ASSERT_EQ(c, 0);
  // The second lost frame has a zero spectrum; its output is the repeated block's second half.
  ASSERT_EQ(decodeBytes(lost, bytes, o2.s, 24000, &r, 1), 0);
  int loud = 0;
  for (int16_t s : o2.s) loud = std::max(loud, std::abs(int(s)));
  EXPECT_GT(loud, 100);
  // The third overlaps two zero spectra: only the synthesis bias is left, at most 9 plus the
  // transform's 2 dither LSB in each of the two overlapping blocks, times the window's
  // 18095 / 8192 (and the kept scale shift).
  ASSERT_EQ(decodeBytes(lost, bytes, o2.s, 24000, &r, 1), 0);
  const int limit = 50 << std::max(0, -int(lost->savedShift));
  for (int16_t s : o2.s) EXPECT_LE(std::abs(s), limit);
  // The flag stays until cleared; then good frames decode again.
  G7221DecInput clear{3, G7221_SET_ERASED, nullptr, 0, nullptr, 0, 0};
  ASSERT_EQ(G7221Dec_SetInput(lost, &clear), 0);
  G7221DecInput data{3, G7221_SET_DATA, bytes.data(), uint32_t(bytes.size()), nullptr, 0, 0};
  ASSERT_EQ(G7221Dec_SetInput(lost, &data), 0);
  ASSERT_EQ(G7221Dec_DecodeFrame(lost, &r), 0);
  expectCoefficients(*lost, a);
  G7221Dec_Close(&good);
  G7221Dec_Close(&lost);
}

TEST(G7221Decoder, OpenRefusals) {
  struct Case {
    uint32_t version, rate, mode, ringSize;
  };
  const Case cases[] = {{2, 24000, 0, 0}, {0x00010003, 24000, 0, 0}, {3, 16000, 0, 0}, {3, 48000, 0, 0},
                        {3, 24000, 2, 0}, {3, 24000, 1, 3}};
  for (const Case& c : cases) {
    G7221DecDesc d{};
    d.version = c.version;
    d.bitRate = c.rate;
    d.inputMode = c.mode;
    d.ringSize = c.ringSize;
    G7221Dec* slot = reinterpret_cast<G7221Dec*>(uintptr_t(0x1234));
    testing::internal::CaptureStderr();
    EXPECT_EQ(G7221Dec_Open(&slot, &d), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(slot, reinterpret_cast<G7221Dec*>(uintptr_t(0x1234)));
    // Only a bit reader that cannot be opened (ring size 3) says so.
    EXPECT_EQ(err, c.ringSize == 3 ? "Initialize GB Engine object fail!!\n" : "");
  }
  G7221Dec* dec = nullptr;
  EXPECT_EQ(G7221Dec_Open(&dec, nullptr), -1);
  EXPECT_EQ(G7221Dec_Close(&dec), -1);
  G7221DecDesc d{};
  d.version = 0xAB000203;  // minor (byte 1) and tag (byte 3) are not tested
  d.bitRate = 32000;
  ASSERT_EQ(G7221Dec_Open(&dec, &d), 0);
  EXPECT_EQ(G7221Dec_Close(&dec), 0);
  EXPECT_EQ(dec, nullptr);
}

TEST(G7221Decoder, SetInputRefusalsChangeNothing) {
  Output out, other;
  std::mt19937 rng(8);
  const Bytes frame = g7221test::swapPairs(g7221test::writeFrame(rng, 480, true).bytes);
  G7221Dec* dec = openDecoder(24000, out.s);
  G7221Dec* ring = openDecoder(24000, out.s, G7221_INPUT_RING, 512);
  struct Case {
    G7221Dec* target;
    G7221DecInput in;
  };
  const Case cases[] = {
      {dec, {4, G7221_SET_OUTPUT, nullptr, 0, other.s, 0, 0}},                                   // version
      {ring, {3, G7221_SET_DATA, frame.data(), 60, nullptr, 0, 0}},                              // data in ring mode
      {dec, {3, G7221_SET_DATA | G7221_SET_OUTPUT, nullptr, 60, other.s, 0, 0}},                 // no data
      {dec, {3, G7221_SET_DATA | G7221_SET_OUTPUT, frame.data(), 0, other.s, 0, 0}},             // no length
      {dec, {3, G7221_SET_DATA | G7221_SET_OUTPUT, frame.data(), 59, other.s, 0, 0}},            // odd length
      {dec, {3, G7221_SET_OUTPUT, nullptr, 0, nullptr, 0, 0}},                                   // null output
      {dec, {3, G7221_SET_OUTPUT, nullptr, 0, reinterpret_cast<int16_t*>(reinterpret_cast<char*>(other.s) + 2), 0, 0}},
      {dec, {3, G7221_SET_OUTPUT | G7221_SET_RATE, nullptr, 0, other.s, 16000, 0}},              // rate
  };
  for (const Case& c : cases) EXPECT_EQ(G7221Dec_SetInput(c.target, &c.in), -1);
  EXPECT_EQ(G7221Dec_SetInput(dec, nullptr), -1);
  EXPECT_EQ(G7221Dec_SetInput(nullptr, &cases[0].in), -1);
  // Still the first output and rate 24000: the next frame goes to `out` and takes 60 bytes.
  G7221DecInput data{3, G7221_SET_DATA, frame.data(), uint32_t(frame.size()), nullptr, 0, 0};
  ASSERT_EQ(G7221Dec_SetInput(dec, &data), 0);
  std::fill(std::begin(other.s), std::end(other.s), int16_t(7));
  G7221DecResult r{};
  EXPECT_EQ(G7221Dec_DecodeFrame(dec, &r), 0);
  EXPECT_EQ(r.consumed, 60u);
  for (int16_t s : other.s) ASSERT_EQ(s, 7);
  G7221Dec_Close(&dec);
  G7221Dec_Close(&ring);
}

TEST(G7221Decoder, CallerMemoryIsNeverFreed) {
  for (uint32_t mode : {0u, 1u}) {
    G7221DecDesc d{};
    d.version = 3;
    d.bitRate = 24000;
    d.inputMode = mode;
    d.ringSize = mode ? 1024 : 0;
    const uint32_t size = G7221Dec_QuerySize(&d);
    ASSERT_GT(size, sizeof(G7221Dec));
    std::vector<uint8_t> block(size + 1, 0xEE);
    d.memory = block.data() + 1;  // unaligned on purpose
    G7221Dec* dec = nullptr;
    ASSERT_EQ(G7221Dec_Open(&dec, &d), 0);
    EXPECT_GE(reinterpret_cast<uint8_t*>(dec), block.data() + 1);
    EXPECT_LT(reinterpret_cast<uint8_t*>(dec) + sizeof(G7221Dec), block.data() + 1 + size);
    EXPECT_EQ(block[0], 0xEE);
    EXPECT_EQ(G7221Dec_Close(&dec), 0);
    block[1] = 1;  // still ours (the sanitizer build reports a freed block)
  }
}

// Ring input fed from another thread in random chunks, under the lock callbacks.
struct RingFeed {
  std::mutex mutex;
  static void lock(void* p) { static_cast<RingFeed*>(p)->mutex.lock(); }
  static void unlock(void* p) { static_cast<RingFeed*>(p)->mutex.unlock(); }
  static int32_t wait(void*) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 0;
  }
};

TEST(G7221Decoder, RingInputFromAnotherThreadMatchesDirectInput) {
  std::mt19937 rng(9);
  std::vector<Bytes> frames;  // camera order
  Bytes stream;               // as the decoder reads it
  for (int i = 0; i < 60; ++i) {
    const g7221test::Frame f = g7221test::writeFrame(rng, 640, i % 4 == 0);
    frames.push_back(g7221test::swapPairs(f.bytes));
    stream.insert(stream.end(), f.bytes.begin(), f.bytes.end());
  }
  stream.insert(stream.end(), 4, 0xFF);  // the reader looks four bytes ahead

  std::vector<int16_t> direct;
  {
    Output out;
    G7221Dec* dec = openDecoder(32000);
    for (const Bytes& f : frames) {
      G7221DecResult r{};
      ASSERT_EQ(decodeBytes(dec, f, out.s, 32000, &r), 0);
      direct.insert(direct.end(), out.s, out.s + 320);
    }
    G7221Dec_Close(&dec);
  }

  RingFeed feed;
  Output out;
  G7221DecDesc d{};
  d.version = 3;
  d.bitRate = 32000;
  d.inputMode = G7221_INPUT_RING;
  d.ringSize = 256;
  d.output = out.s;
  d.readerLock = RingFeed::lock;
  d.readerUnlock = RingFeed::unlock;
  d.readerUserValue = &feed;
  d.readerFetch = RingFeed::wait;
  G7221Dec* dec = nullptr;
  ASSERT_EQ(G7221Dec_Open(&dec, &d), 0);
  BitReader* reader = vorn::engine::g7221Reader(dec);
  std::atomic<bool> stop{false};
  std::thread producer([&] {
    std::mt19937 chunks(10);
    size_t at = 0;
    while (at < stream.size() && !stop) {
      const uint32_t n = std::min<uint32_t>(1 + chunks() % 70, uint32_t(stream.size() - at));
      if (BitReader_Feed(reader, stream.data() + at, n) == 0) {
        at += n;
      } else {
        std::this_thread::yield();  // ring full: the decoder has not caught up yet
      }
    }
  });
  std::vector<int16_t> ring;
  for (size_t i = 0; i < frames.size(); ++i) {
    G7221DecResult r{};
    const int32_t rc = G7221Dec_DecodeFrame(dec, &r);
    EXPECT_EQ(rc, 0) << "frame " << i;
    EXPECT_EQ(r.consumed, 80u);
    if (rc != 0) break;
    ring.insert(ring.end(), out.s, out.s + 320);
  }
  stop = true;
  producer.join();
  EXPECT_EQ(ring, direct);
  G7221Dec_Close(&dec);
}

TEST(G7221Decoder, RandomBytesNeverCrash) {
  std::mt19937 rng(11);
  Output out;
  for (uint32_t rate : {24000u, 32000u}) {
    G7221Dec* dec = openDecoder(rate);
    for (int n = 0; n < 3000; ++n) {
      Bytes b(size_t(2 + 2 * (rng() % 45)));
      for (auto& v : b) v = uint8_t(rng());
      if (n % 7 == 0) std::fill(b.begin(), b.end(), uint8_t(n % 2 ? 0xFF : 0x00));
      G7221DecResult r{};
      const int32_t rc = decodeBytes(dec, b, out.s, rate, &r, n % 11 == 0);
      ASSERT_TRUE(rc == 0 || rc == 5) << rc;
      if (b.size() >= rate / 400) {
        ASSERT_EQ(rc, 0);
        ASSERT_EQ(r.consumed, rate / 400);
      }
      for (int16_t s : out.s) ASSERT_EQ(s & 3, 0);
    }
    G7221Dec_Close(&dec);
  }
}

TEST(G7221Decoder, TreeWalkThroughTheStepTableEqualsTheBitByBitWalk) {
  const vorn::engine::G7221Trees& trees = vorn::engine::g7221Trees();
  std::vector<const vorn::engine::G7221Tree*> all;
  for (const auto& tree : trees.category) all.push_back(&tree);
  for (const auto& tree : trees.power) all.push_back(&tree);
  std::mt19937 rng(72);
  for (const auto* tree : all)
    for (uint32_t prefix = 0; prefix < 256; ++prefix)
      for (int n = 0; n < 8; ++n) {
        const uint32_t word = prefix << 24 | (rng() & 0xFFFFFFu);
        for (int32_t available : {-1, 0, 1, 2, 3, 5, 7, 8, 9, 12, 16, 24, 25, 640}) {
          for (bool budgeted : {false, true}) {
            const auto a = vorn::engine::g7221WalkTree(*tree, word, available, budgeted);
            const auto b = vorn::engine::g7221WalkTreePlain(tree->tree, tree->nodes, word, available, budgeted);
            ASSERT_TRUE(a.ranOut == b.ranOut && a.failed == b.failed && a.used == b.used && a.leaf == b.leaf)
                << std::hex << word << std::dec << " " << available << " " << budgeted;
          }
        }
      }
}

// The synthesis steps against their plain forms on random frames from silence to full scale,
// outputs and the overflow flag alike.
TEST(G7221Decoder, SynthesisStepsEqualThePlainForms) {
  using vorn::engine::fixed::tOverflow;
  std::mt19937 rng(72);
  for (int n = 0; n < 4000; ++n) {
    const int bits = 1 + n % 16;  // magnitude of the inputs, 2^bits
    auto value = [&] {
      if (n % 13 == 0 && rng() % 4 == 0) return int16_t(rng() % 2 ? 32767 : -32768);
      return int16_t(int32_t(rng() % (2u << bits)) - (1 << bits));
    };
    int16_t u[320], old[160];
    for (auto& v : u) v = value();
    for (auto& v : old) v = value();
    for (int16_t shift : {int16_t(9), int16_t(3), int16_t(0), int16_t(-1), int16_t(-2), int16_t(-15), int16_t(-16)}) {
      int16_t a[320], b[320];
      std::memcpy(a, u, sizeof(u));
      std::memcpy(b, u, sizeof(u));
      tOverflow = 0;
      vorn::engine::g7221Scale(a, shift);
      const int fast = tOverflow;
      tOverflow = 0;
      vorn::engine::g7221ScalePlain(b, shift);
      ASSERT_EQ(0, std::memcmp(a, b, sizeof(a))) << n << " " << shift;
      ASSERT_EQ(fast, tOverflow) << n << " " << shift;
    }
    int16_t a[320], b[320];
    tOverflow = 0;
    vorn::engine::g7221Overlap(u, old, a);
    const int fast = tOverflow;
    tOverflow = 0;
    vorn::engine::g7221OverlapPlain(u, old, b);
    ASSERT_EQ(0, std::memcmp(a, b, sizeof(a))) << n;
    ASSERT_EQ(fast, tOverflow) << n;
  }
}

}  // namespace
