// Random frame slots into the G.729 decoder: every type byte, random and short payloads, with and
// without the post-filter and the type byte. Nothing may crash or read outside the slot (run it
// in the sanitizer build); every call returns 0 and reports the slot's frame size.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "vorn/engine/g729.h"

namespace {

uint32_t payloadOf(uint8_t type) { return type == 1 || type == 4 ? 10u : type == 2 || type == 5 ? 2u : 0u; }

TEST(G729Robustness, RandomSlotsNeverFail) {
  std::mt19937 rng(729);
  for (int variant = 0; variant < 4; ++variant) {
    const bool postFilter = variant & 1;
    const uint32_t typeByte = (variant & 2) ? 0 : 1;
    G729Dec* dec = nullptr;
    G729DecDesc d{};
    d.version = kG729DecVersion;
    d.postFilter = postFilter;
    ASSERT_EQ(G729Dec_Open(&dec, &d), 0);
    alignas(8) int16_t out[80];
    G729DecOutput o{kG729DecVersion, 0, out, typeByte};
    ASSERT_EQ(G729Dec_SetOutput(dec, &o), 0);
    for (int i = 0; i < 3000; ++i) {
      // The slot lives in its own allocation of exactly its length, so a read past it is caught.
      const size_t length = rng() % 17;
      std::vector<uint8_t> slot(length);
      for (auto& b : slot) b = uint8_t(rng());
      if (length > 0 && rng() % 3 != 0) slot[0] = uint8_t(rng() % 8);
      ASSERT_EQ(G729Dec_SetInput(dec, length ? slot.data() : nullptr, uint32_t(length)), 0);
      uint32_t consumed = 99;
      ASSERT_EQ(G729Dec_DecodeFrame(dec, &consumed), 0);
      if (typeByte) {
        const uint8_t type = length ? slot[0] : 0;
        if (length) {
          EXPECT_EQ(consumed, 1 + payloadOf(type)) << int(type);
        }
      } else {
        EXPECT_EQ(consumed, 10u);
      }
    }
    ASSERT_EQ(G729Dec_Close(&dec), 0);
  }
}

}  // namespace
