// Deep copy and free of the variable data of every type, with random counts.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "Qfeat32.h"
#include "win/handles.h"

namespace {

// Builds data records with every owned sub-block filled with random bytes.
class Builder {
 public:
  explicit Builder(uint32_t seed) : rng_(seed) {}

  uint32_t count(uint32_t max) { return std::uniform_int_distribution<uint32_t>(0, max)(rng_); }

  uint32_t block(uint64_t bytes) {
    auto* p = static_cast<uint8_t*>(qfeatBlockAlloc(uint32_t(bytes)));
    for (uint64_t i = 0; i < bytes; ++i) p[i] = uint8_t(rng_());
    return qfeatHandleOf(p);
  }
  uint32_t rows(uint64_t n, uint64_t leaf) {
    auto* arr = static_cast<uint32_t*>(qfeatBlockAlloc(uint32_t(4 * n)));
    for (uint64_t i = 0; i < n; ++i) arr[i] = block(leaf);
    return qfeatHandleOf(arr);
  }
  uint32_t rows2(uint64_t m, uint64_t n, uint64_t leaf) {
    auto* arr = static_cast<uint32_t*>(qfeatBlockAlloc(uint32_t(4 * m)));
    for (uint64_t i = 0; i < m; ++i) arr[i] = rows(n, leaf);
    return qfeatHandleOf(arr);
  }

  static void put(void* d, uint32_t off, uint32_t v) {
    std::memcpy(static_cast<uint8_t*>(d) + off, &v, 4);
  }

  void gsurface(void* d, uint32_t base) {
    if (base + 60 > gentleSize(type_)) return;
    uint32_t p = count(6), q = count(6);
    put(d, base + 44, p);
    put(d, base + 48, q);
    put(d, base + 52, block(4 * p));
    put(d, base + 56, block(4 * q));
  }

  // A data record of the type under the current version.
  void* make(uint8_t type) {
    type_ = type;
    uint32_t size = gentleSize(type);
    auto* d = static_cast<uint8_t*>(qfeatBlockAlloc(size));
    for (uint32_t i = 0; i < size; ++i) d[i] = uint8_t(rng_());  // random fixed bytes
    switch (type) {
      case 112: {
        uint32_t a = count(5), b = count(5), c = count(5), e = count(5);
        put(d, 12, a), put(d, 16, b), put(d, 44, c), put(d, 48, e);
        put(d, 36, block(8 * (a + b + 1)));
        put(d, 68, block(8 * (c + e + 1)));
        for (uint32_t off : {72, 76, 80, 84}) put(d, off, rows(b, 8 * e));
        put(d, 88, block(8 * (a + 1)));
        put(d, 92, block(8 * (c + 1)));
        gsurface(d, 192);
        break;
      }
      case 113: {
        uint32_t a = count(6), b = count(6);
        put(d, 16, a), put(d, 20, b);
        put(d, 40, block(8 * (a + b + 1)));
        for (uint32_t off : {44, 48, 52, 56}) put(d, off, block(8 * b));
        put(d, 60, block(8 * (a + 1)));
        break;
      }
      case 114: {
        uint32_t n = count(6);
        put(d, 12, n);
        put(d, 16, block(8 * (n + 1)));
        for (uint32_t off : {20, 24, 28}) put(d, off, rows(n, 32));
        break;
      }
      case 115: {
        uint32_t n = count(9);
        put(d, 0, n);
        put(d, 4, block(4 * n));
        break;
      }
      case 116: gsurface(d, 124); break;
      case 117: gsurface(d, 120); break;
      case 118: gsurface(d, 112); break;
      case 119: {
        uint32_t m = count(4), n = count(4);
        put(d, 8, m), put(d, 12, n);
        put(d, 16, block(8 * (m + 1)));
        put(d, 20, block(8 * (n + 1)));
        for (uint32_t off : {24, 28, 32}) put(d, off, rows2(m, n, 128));
        gsurface(d, 132);
        break;
      }
      case 124: {
        uint32_t n = count(5);
        put(d, 0, n);
        put(d, 4, block(34 * n));
        break;
      }
      case 125: {
        uint32_t n = count(8);
        put(d, 0, n);
        for (uint32_t off = 4; off <= 28; off += 4) put(d, off, block(8 * n));
        put(d, 32, block(4 * n));
        break;
      }
      default:
        break;
    }
    // Slots that the version's record does not hold stay as random bytes only where no
    // sub-block belongs; the builder wrote every slot the size rules name.
    return d;
  }

 private:
  std::mt19937 rng_;
  uint8_t type_ = 0;
};

uint32_t u32(const void* d, uint32_t off) {
  uint32_t v;
  std::memcpy(&v, static_cast<const uint8_t*>(d) + off, 4);
  return v;
}

// Every slot of a sub-block, with the bytes behind it, compared between original and copy:
// the contents are equal and no block is shared.
void expectDeepEqual(const void* a, const void* b, uint32_t off, uint64_t bytes) {
  uint32_t ha = u32(a, off), hb = u32(b, off);
  ASSERT_NE(ha, 0u);
  ASSERT_NE(hb, 0u);
  EXPECT_NE(ha, hb) << "shared block at " << off;
  EXPECT_EQ(std::memcmp(qfeatBlock(ha), qfeatBlock(hb), bytes), 0) << "at " << off;
}
void expectRowsEqual(const void* a, const void* b, uint32_t off, uint32_t n, uint64_t leaf) {
  auto* ra = static_cast<uint32_t*>(qfeatBlock(u32(a, off)));
  auto* rb = static_cast<uint32_t*>(qfeatBlock(u32(b, off)));
  ASSERT_TRUE(ra && rb);
  EXPECT_NE(ra, rb);
  for (uint32_t i = 0; i < n; ++i) expectDeepEqual(ra, rb, 4 * i, leaf);
}

void expectCopy(uint8_t type, const void* a, const void* b) {
  auto gs = [&](uint32_t base) {
    if (base + 60 > gentleSize(type)) return;
    expectDeepEqual(a, b, base + 52, 4 * u32(a, base + 44));
    expectDeepEqual(a, b, base + 56, 4 * u32(a, base + 48));
  };
  switch (type) {
    case 112: {
      uint32_t ac = u32(a, 12), bc = u32(a, 16), cc = u32(a, 44), ec = u32(a, 48);
      expectDeepEqual(a, b, 36, 8 * (ac + bc + 1));
      expectDeepEqual(a, b, 68, 8 * (cc + ec + 1));
      for (uint32_t off : {72, 76, 80, 84}) expectRowsEqual(a, b, off, bc, 8 * ec);
      expectDeepEqual(a, b, 88, 8 * (ac + 1));
      expectDeepEqual(a, b, 92, 8 * (cc + 1));
      gs(192);
      break;
    }
    case 113: {
      uint32_t ac = u32(a, 16), bc = u32(a, 20);
      expectDeepEqual(a, b, 40, 8 * (ac + bc + 1));
      for (uint32_t off : {44, 48, 52, 56}) expectDeepEqual(a, b, off, 8 * bc);
      expectDeepEqual(a, b, 60, 8 * (ac + 1));
      break;
    }
    case 114: {
      uint32_t n = u32(a, 12);
      expectDeepEqual(a, b, 16, 8 * (n + 1));
      for (uint32_t off : {20, 24, 28}) expectRowsEqual(a, b, off, n, 32);
      break;
    }
    case 115: expectDeepEqual(a, b, 4, 4 * u32(a, 0)); break;
    case 116: gs(124); break;
    case 117: gs(120); break;
    case 118: gs(112); break;
    case 119: {
      uint32_t m = u32(a, 8), n = u32(a, 12);
      expectDeepEqual(a, b, 16, 8 * (m + 1));
      expectDeepEqual(a, b, 20, 8 * (n + 1));
      for (uint32_t off : {24, 28, 32}) {
        auto* ra = static_cast<uint32_t*>(qfeatBlock(u32(a, off)));
        auto* rb = static_cast<uint32_t*>(qfeatBlock(u32(b, off)));
        ASSERT_TRUE(ra && rb);
        for (uint32_t i = 0; i < m; ++i) expectRowsEqual(ra, rb, 4 * i, n, 128);
      }
      gs(132);
      break;
    }
    case 124: expectDeepEqual(a, b, 4, 34 * u32(a, 0)); break;
    case 125:
      for (uint32_t off = 4; off <= 28; off += 4) expectDeepEqual(a, b, off, 8 * u32(a, 0));
      expectDeepEqual(a, b, 32, 4 * u32(a, 0));
      break;
  }
}

const uint8_t kVariable[] = {112, 113, 114, 115, 116, 117, 118, 119, 124, 125};

class DeepCopy : public ::testing::TestWithParam<uint32_t> {
 protected:
  void SetUp() override { setDataStructureVersion(GetParam()); }
  void TearDown() override { setDataStructureVersion(2); }
};

// Mode 1: the copy has equal bytes and sub-blocks of its own; freeing the original leaves the
// copy intact, and freeing both releases every block (no handle is left behind).
TEST_P(DeepCopy, EveryVariableTypeWithRandomCounts) {
  Builder build(77 + GetParam());
  uint32_t before = vorn::handleCount();
  for (int round = 0; round < 15; ++round) {
    for (uint8_t type : kVariable) {
      void* original = build.make(type);
      void* copy = nullptr;
      ASSERT_EQ(gentDataCopy(type, 1, 1, original, &copy), 0);
      ASSERT_NE(copy, nullptr);
      expectCopy(type, original, copy);
      // Independence: change and free the original, then read the whole copy.
      std::vector<uint8_t> snapshot(static_cast<uint8_t*>(copy),
                                    static_cast<uint8_t*>(copy) + gentleSize(type));
      gentFreeData(type, original);
      EXPECT_EQ(std::memcmp(copy, snapshot.data(), snapshot.size()), 0);
      void* again = nullptr;
      ASSERT_EQ(gentDataCopy(type, 1, 1, copy, &again), 0);  // reads every sub-block of copy
      gentFreeData(type, again);
      gentFreeData(type, copy);
    }
  }
  EXPECT_EQ(vorn::handleCount(), before);
}

// Mode 0 leaves out the graphics tail and still gives the copy blocks of its own.
TEST_P(DeepCopy, ModeZeroWithoutGraphicsTail) {
  Builder build(5 + GetParam());
  uint32_t v = GetParam();
  uint32_t before = vorn::handleCount();
  for (uint8_t type : kVariable) {
    void* original = build.make(type);
    void* copy = nullptr;
    ASSERT_EQ(gentDataCopy(type, 0, 1, original, &copy), 0);
    uint32_t size = gentleSize(type);
    uint32_t tail = v == 0 ? 0 : validGraphicsCurve(type) ? 64 : validGraphicsSurface(type) ? 96 : 0;
    auto* c = static_cast<uint8_t*>(copy);
    for (uint32_t i = size - tail; i < size; ++i) ASSERT_EQ(c[i], 0) << int(type) << " " << i;
    gentFreeData(type, original);
    gentFreeData(type, copy);
  }
  EXPECT_EQ(vorn::handleCount(), before);
}

INSTANTIATE_TEST_SUITE_P(AllVersions, DeepCopy, ::testing::Values(0u, 1u, 2u));

TEST(DeepCopyModes, CurveTailAndFixedTypes) {
  uint32_t before = vorn::handleCount();
  // A curve of 4 points: mode 1 copies points and the 72-byte tail, mode 0 the points only.
  std::vector<uint8_t> src(4 * 24 + 72);
  for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i + 1);
  void* copy = nullptr;
  ASSERT_EQ(gentDataCopy(14, 1, 4, src.data(), &copy), 0);
  EXPECT_EQ(std::memcmp(copy, src.data(), src.size()), 0);
  qfeatBlockFree(copy);
  copy = nullptr;
  ASSERT_EQ(gentDataCopy(14, 0, 4, src.data(), &copy), 0);
  EXPECT_EQ(std::memcmp(copy, src.data(), 96), 0);
  for (size_t i = 96; i < src.size(); ++i) EXPECT_EQ(static_cast<uint8_t*>(copy)[i], 0);
  qfeatBlockFree(copy);
  // A sphere under version 1 keeps its shape in mode 0 (the tail never cuts into it).
  setDataStructureVersion(1);
  std::vector<uint8_t> sphere(112, 0xAB);
  copy = nullptr;
  ASSERT_EQ(gentDataCopy(85, 0, 1, sphere.data(), &copy), 0);
  EXPECT_EQ(std::memcmp(copy, sphere.data(), 32), 0);
  qfeatBlockFree(copy);
  setDataStructureVersion(2);
  // Into a caller's buffer of the version's size (a point is 140 bytes from version 1 on).
  double pt[140 / 8 + 1] = {1, 2, 3}, out[140 / 8 + 1] = {};
  void* dst = out;
  ASSERT_EQ(gentDataCopy(69, 1, 1, pt, &dst), 0);
  EXPECT_EQ(dst, static_cast<void*>(out));
  EXPECT_EQ(out[2], 3.0);
  EXPECT_EQ(gentDataCopy(69, 1, 1, nullptr, &dst), QFEAT_BAD_ARGUMENT);
  EXPECT_EQ(gentDataCopy(69, 1, 1, pt, nullptr), QFEAT_BAD_ARGUMENT);
  EXPECT_EQ(vorn::handleCount(), before + 0);
}

// A sub-block too large to allocate ends the copy with 6 and releases every block it made.
TEST(DeepCopyModes, FailedCopyReleasesEverything) {
  Builder build(9);
  void* original = build.make(112);
  uint32_t q = 0x7FFFFFFF;  // 4q bytes cannot be a block
  Builder::put(original, 192 + 48, q);
  uint32_t before = vorn::handleCount();
  void* copy = nullptr;
  EXPECT_EQ(gentDataCopy(112, 1, 1, original, &copy), QFEAT_NO_MEMORY);
  EXPECT_EQ(copy, nullptr);
  EXPECT_EQ(vorn::handleCount(), before);
  Builder::put(original, 192 + 48, 0);
  gentFreeData(112, original);
}

// An entity clone owns copies of its data, extra and text blocks.
TEST(DeepCopyModes, EntityCloneIsIndependent) {
  uint32_t before = vorn::handleCount();
  Builder build(3);
  XTAG tag;
  gentStru* g = nullptr;
  ASSERT_EQ(gentAlloc(gentTag(1, 119, 1, "S", 1, &tag), 1, &g), 0);
  qfeatBlockFree(qfeatBlock(g->data));
  g->data = qfeatHandleOf(build.make(119));
  g->extraLength = 5;
  g->extra = qfeatHandleOf(qfeatBlockAlloc(5));
  std::memcpy(qfeatBlock(g->extra), "extra", 5);
  g->textLength = 4;
  g->text = qfeatHandleOf(qfeatBlockAlloc(4));
  std::memcpy(qfeatBlock(g->text), "text", 4);
  g->state = 4;
  g->word37 = 0xDEADBEEF;
  g->condition = {13, 2.5};

  gentStru* c = nullptr;
  ASSERT_EQ(gentClone(nullptr, g, &c), 0);
  EXPECT_EQ(std::string(+c->tag.name, 26), std::string(26, ' '));
  EXPECT_EQ(qfeat_numFeatures, 0);  // blank-named: never stored
  EXPECT_EQ(+c->state, 4);
  EXPECT_EQ(+c->word37, 0xDEADBEEFu);
  EXPECT_EQ(+c->condition.kind, 13);
  EXPECT_NE(+c->extra, +g->extra);
  EXPECT_NE(+c->text, +g->text);
  EXPECT_NE(+c->data, +g->data);
  expectCopy(119, qfeatBlock(g->data), qfeatBlock(c->data));
  gentFree(g);
  EXPECT_EQ(std::memcmp(qfeatBlock(+c->extra), "extra", 5), 0);
  EXPECT_EQ(std::memcmp(qfeatBlock(+c->text), "text", 4), 0);
  gentStru* c2 = nullptr;
  ASSERT_EQ(gentClone(nullptr, c, &c2), 0);
  gentFree(c2);
  gentFree(c);
  EXPECT_EQ(vorn::handleCount(), before);

  // A new tag of another feature type cannot take the data.
  ASSERT_EQ(gentAlloc(gentTag(1, 69, 1, "P", 1, &tag), 1, &g), 0);
  XTAG other;
  EXPECT_EQ(gentClone(gentTag(1, 112, 1, "Q", 1, &other), g, &c), QFEAT_WRONG_TYPE);
  EXPECT_EQ(c, nullptr);
  gentFree(g);
}

}  // namespace
