// Fuzz target: the media frame header as the network delivers it. A header the parser takes
// describes only bytes of the frame (header and payload inside the length word, audio sizes
// inside the payload), and parsing the same bytes again gives the same record.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_util.h"
#include "vorn/control/media_frame_header.h"

using namespace vorn::control;

namespace {

bool sameRecord(const MediaFrameInfo& a, const MediaFrameInfo& b) {
  return a.headerLength == b.headerLength && a.payloadLength == b.payloadLength && a.codec == b.codec &&
         a.frameCount == b.frameCount && a.frameType == b.frameType && a.seconds == b.seconds &&
         a.milliseconds == b.milliseconds && a.equalSizes == b.equalSizes && a.sampleRate == b.sampleRate &&
         a.channels == b.channels && a.inputState == b.inputState && a.outputState == b.outputState &&
         std::memcmp(a.windowEnabled, b.windowEnabled, sizeof a.windowEnabled) == 0 &&
         std::memcmp(a.windowTriggered, b.windowTriggered, sizeof a.windowTriggered) == 0 &&
         std::memcmp(a.windowLevel, b.windowLevel, sizeof a.windowLevel) == 0 &&
         std::memcmp(a.windowCoords, b.windowCoords, sizeof a.windowCoords) == 0 &&
         a.trailerFlag == b.trailerFlag;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  // The length word always matches the bytes given, as the receiver checks it against them.
  std::vector<uint8_t> frame(4 + size);
  const uint32_t n = uint32_t(size);
  frame[0] = uint8_t(n >> 24), frame[1] = uint8_t(n >> 16), frame[2] = uint8_t(n >> 8), frame[3] = uint8_t(n);
  std::memcpy(frame.data() + 4, data, size);

  MediaFrameInfo info{};
  info.data = frame.data();
  if (MediaFrame_ParseHeader(&info) != 0) return 0;
  if (info.headerLength < 20 || uint64_t(info.headerLength) + info.payloadLength > frame.size())
    fuzzutil::fail("header or payload outside the frame");
  const bool audio = info.codec != 0 && MediaFrame_CodecTag(info.codec) &&
                     (std::memcmp(MediaFrame_CodecTag(info.codec), "7221", 4) == 0 ||
                      std::memcmp(MediaFrame_CodecTag(info.codec), "729A", 4) == 0 ||
                      std::memcmp(MediaFrame_CodecTag(info.codec), "aac ", 4) == 0);
  std::vector<uint32_t> sizes(256, 0);
  if (audio) {
    if (MediaFrame_GetAudioSizes(frame.data(), sizes.data()) != 0) fuzzutil::fail("sizes of a taken header refused");
    uint64_t sum = 0;
    for (uint32_t i = 0; i < info.frameCount; ++i) sum += sizes[i];
    if (sum > info.payloadLength) fuzzutil::fail("audio sizes beyond the payload");
  }

  // A second parse of the same bytes gives the same record (nothing of the first one lingers).
  MediaFrameInfo second{};
  second.data = frame.data();
  if (MediaFrame_ParseHeader(&second) != 0 || !sameRecord(info, second)) fuzzutil::fail("second parse differs");
  return 0;
}
