// Fuzz target: the camera's reply header text before a socket hand-over (CameraReply_Parse).
// The record's fields stay within their ranges, the language is at most 7 characters of the
// input, zero-padded, and nothing is written around the record or the language.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "vorn/control/http.h"

using namespace vorn::control;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);  // zero-terminated; may hold zeros

  struct Guarded {
    uint8_t before[16];
    HttpHandOver record;
    uint8_t between[16];
    char language[8];
    uint8_t after[16];
  } g;
  std::memset(&g, 0xA5, sizeof g);
  CameraReply_Parse(text.c_str(), &g.record, g.language);
  for (size_t i = 0; i < 16; ++i)
    if (g.before[i] != 0xA5 || g.between[i] != 0xA5 || g.after[i] != 0xA5) fuzzutil::fail("write outside the record");
  if (g.record.audioMode < 0 || g.record.audioMode > 5) fuzzutil::fail("audio mode out of range");
  const std::string seen(text.c_str());
  if (seen.find("SID") == std::string::npos && g.record.sid != -1) fuzzutil::fail("SID without the header");
  if (seen.find("Privilege") == std::string::npos && g.record.privilege != 0) fuzzutil::fail("privilege without the header");
  if (seen.find("Audio Mode") == std::string::npos && g.record.audioMode != 0) fuzzutil::fail("audio mode without the header");
  if (g.language[7] != 0) fuzzutil::fail("language not terminated");
  const size_t n = std::strlen(g.language);
  for (size_t i = n; i < 8; ++i)
    if (g.language[i] != 0) fuzzutil::fail("language not zero-padded");
  if (n > 0 && seen.find(std::string(g.language, n)) == std::string::npos) fuzzutil::fail("language not from the reply");

  HttpHandOver again{};
  char language2[8];
  CameraReply_Parse(text.c_str(), &again, language2);
  if (again.sid != g.record.sid || again.audioMode != g.record.audioMode || again.privilege != g.record.privilege ||
      std::memcmp(language2, g.language, 8) != 0)
    fuzzutil::fail("a second parse differs");
  return 0;
}
