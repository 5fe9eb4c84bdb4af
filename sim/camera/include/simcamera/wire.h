// The simulated camera's own code for what it puts on the wire: the media frame header in front
// of every frame, the 5-byte packet header, cutting frames into tagged pieces and joining them
// again. Written from the wire formats alone; shares nothing with the client.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorn::simcamera {

using Bytes = std::vector<uint8_t>;

// Codec numbers and their tags.
constexpr uint32_t kJpeg = 1, kH263 = 2, kMpeg4 = 4, kG7221 = 256, kG729 = 512, kAac = 1024;
const char* codecTag(uint32_t codec);  // null for another number
uint32_t codecOfTag(const uint8_t* tag);  // 0 for an unknown tag
bool isAudioCodec(uint32_t codec);

struct MotionWindow {
  bool enabled = false;
  bool triggered = false;
  uint8_t level = 0;        // 7 bits
  uint16_t coords[4] = {};  // 10 bits each
};

// Everything the header carries.
struct FrameHeader {
  uint32_t codec = kJpeg;
  uint8_t frameType = 0;    // 0 decodes by itself, 1 predicted
  uint8_t inputState = 0;   // 4 bits
  uint8_t outputState = 0;  // 2 bits
  bool localTime = false;
  bool reservedFlag = false;
  uint32_t seconds = 0;
  uint16_t milliseconds = 0;
  // Audio.
  std::vector<uint16_t> sizes;  // one per audio frame
  bool equalSizes = false;
  uint32_t sampleRate = 0;  // 0: no format
  uint8_t channels = 0;
  // Video.
  MotionWindow windows[3];
  bool trailer = false;
};

// Header (20 + 4n bytes) followed by the payload; the length word counts what follows it.
Bytes buildFrame(const FrameHeader& h, const Bytes& payload);
// Reads a whole frame back; nullopt when it does not hold together (lengths, tag, tables).
struct ParsedFrame {
  FrameHeader header;
  size_t headerLength = 0;
  size_t payloadLength = 0;
  uint32_t extensionWords = 0;
};
std::optional<ParsedFrame> parseFrame(const uint8_t* p, size_t n);

// Packet header: total length (with these 5 bytes), sequence, kind (1 audio, 2 video) in bits 5-4
// and the piece tag (0 whole, 1 first, 3 middle, 2 last) in bits 1-0.
constexpr size_t kPacketHeader = 5;
constexpr size_t kMaxBody = 1455;
Bytes packet(uint16_t sequence, int kind, int tag, const uint8_t* body, size_t n);
struct PacketFields {
  uint16_t length;
  uint16_t sequence;
  int kind;
  int tag;
};
PacketFields packetFields(const uint8_t* p);
// A frame as packets of at most 1455 body bytes: one whole packet, or first, middles and last.
// The sequence counter of the kind goes up by one per packet (wrapping).
std::vector<Bytes> cutFrame(const Bytes& frame, int kind, uint16_t& sequence);

// Joins pieces by their tags; a piece out of order (a middle or last without a first, a first
// while a frame is open) drops what was open.
class Reassembler {
 public:
  // Body of one packet; returns the finished frame when this piece completed one.
  std::optional<Bytes> feed(int tag, const uint8_t* body, size_t n);
  int broken() const { return broken_; }

 private:
  Bytes open_;
  bool inFrame_ = false;
  int broken_ = 0;
};

}  // namespace vorn::simcamera
