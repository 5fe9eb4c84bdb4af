// Fuzz target: the protocol's value texts and date and time texts. A text the reader takes is
// written, and that text reads back to a value whose text is the same (to the bit for the raw,
// integer and date types); a valid date round-trips through seconds.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "qlinkproto/values.h"

namespace {

using namespace qlink;

constexpr uint32_t kTypes[] = {kTypeRaw,   kTypeFloat, kTypeDouble, kTypeDouble3, kTypeShort,
                               kTypeLong,  kTypeEnum,  kTypeDouble8, kTypeDate,   kTypeTime};

bool exactType(uint32_t type) {
  return type == kTypeRaw || type == kTypeShort || type == kTypeLong || type == kTypeDate;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 256) return 0;
  const uint32_t type = kTypes[data[0] % (sizeof kTypes / sizeof kTypes[0])];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const char* t = text.c_str();  // cut at the first NUL, as a C caller passes it

  numberTextValid(t, type);
  uint8_t v1[12] = {};
  if (readValue(v1, t, type, nullptr) == 0 && typeCarriesValue(type)) {
    std::string t1;
    writeValue(type, v1, t1, nullptr);
    uint8_t v2[12] = {};
    if (readValue(v2, t1.c_str(), type, nullptr) != 0) fuzzutil::fail("written text refused");
    std::string t2;
    writeValue(type, v2, t2, nullptr);
    if (t2 != t1) fuzzutil::fail("text changed in a second write");
    if (exactType(type) && std::memcmp(v1, v2, sizeof v1) != 0) fuzzutil::fail("value changed in a write and read");
  }

  DateTime d{};
  parseTimeText(t, d);
  if (parseDateText(t, d) == 0 && dateTimeValid(d)) {
    uint32_t s = 0, us = 0;
    if (dateTimeToSeconds(d, &s, &us) != 0) fuzzutil::fail("valid moment refused");
    DateTime back{};
    if (secondsToDateTime(s, us, back) != 0) fuzzutil::fail("seconds refused");
    uint32_t s2 = 0, us2 = 0;
    if (dateTimeToSeconds(back, &s2, &us2) != 0 || s2 != s || us2 != us) fuzzutil::fail("moment changed");
  }
  double seconds = 0;
  dateTimeTextsToSeconds(t, t, &seconds);
  hexWord(t);
  return 0;
}
