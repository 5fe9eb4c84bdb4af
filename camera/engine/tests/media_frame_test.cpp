// Audio frame sizes read from a media frame header, within its extension words.
#include <gtest/gtest.h>

#include <vector>

#include "vorn/engine/media_frame.h"

namespace {

// A header with n extension words; the extension starts with flags, count and the sizes.
std::vector<uint8_t> header(uint8_t words, uint8_t flags, uint8_t count, std::vector<uint16_t> sizes) {
  std::vector<uint8_t> h(20 + 4 * words + 8, 0xEE);  // bytes past the header are not sizes
  h[19] = words;
  if (words) {
    std::fill(h.begin() + 20, h.begin() + 20 + 4 * words, 0);
    h[20] = flags;
    h[21] = count;
    for (size_t i = 0; i < sizes.size() && 22 + 2 * i + 1 < 20u + 4 * words; ++i) {
      h[22 + 2 * i] = static_cast<uint8_t>(sizes[i] >> 8);
      h[23 + 2 * i] = static_cast<uint8_t>(sizes[i]);
    }
  }
  return h;
}

TEST(MediaFrame, AudioSizes) {
  uint32_t sizes[kMediaMaxAudioFrames];
  // Equal sizes: one size repeated for all 8 frames.
  auto eq = header(1, 0x80, 8, {300});
  ASSERT_EQ(MediaFrame_GetAudioSizes(eq.data(), sizes), 0);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(sizes[i], 300u);
  // One size per frame: 5 frames of the talk-back path, plus the format (n = 4).
  auto each = header(4, 0x40, 5, {11, 12, 13, 14, 15});
  ASSERT_EQ(MediaFrame_GetAudioSizes(each.data(), sizes), 0);
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(sizes[i], 11 + i);
}

TEST(MediaFrame, CountPastTheExtensionIsRefused) {
  struct {
    const char* what;
    uint8_t words, flags, count;
  } const cases[] = {
      {"no extension", 0, 0, 1},
      {"two sizes announced, room for one", 1, 0, 2},
      {"255 sizes announced in two words", 2, 0, 255},
      {"the largest extension holds 255 sizes", 255, 0, 255},
  };
  for (const auto& c : cases) {
    auto h = header(c.words, c.flags, c.count, {});
    uint32_t sizes[kMediaMaxAudioFrames];
    std::fill(std::begin(sizes), std::end(sizes), 0xABCDu);
    const uint32_t need = 22u + 2u * c.count;
    const bool fits = c.words > 0 && need <= 20u + 4u * c.words;
    EXPECT_EQ(MediaFrame_GetAudioSizes(h.data(), sizes), fits ? 0 : -1) << c.what;
    if (!fits) {
      EXPECT_EQ(sizes[0], 0xABCDu) << c.what;
    }
  }
  // Exactly fitting: 3 sizes end at byte 28 of a two-word extension.
  auto h = header(2, 0, 3, {1, 2, 3});
  uint32_t sizes[kMediaMaxAudioFrames];
  EXPECT_EQ(MediaFrame_GetAudioSizes(h.data(), sizes), 0);
  EXPECT_EQ(sizes[2], 3u);
  h = header(2, 0, 4, {1, 2, 3});
  EXPECT_EQ(MediaFrame_GetAudioSizes(h.data(), sizes), -1);
  EXPECT_EQ(MediaFrame_GetAudioSizes(nullptr, sizes), -1);
}

}  // namespace
