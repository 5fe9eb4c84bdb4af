// The simulated camera's frame and packet code.
#include "simcamera/wire.h"

#include <algorithm>
#include <cstring>

namespace vorn::simcamera {

namespace {

// Turns frame headers and payloads into bytes and back, and carries frames in small packets. A
// frame is a 20-byte header, an extension in whole 4-byte words and the payload; the codec decides
// whether the extension holds audio sizes or a bit stream of motion windows. buildFrame and
// parseFrame must agree on each offset and bit, so change them together. cutFrame splits a built
// frame into tagged packets, and Reassembler joins their bodies by those tags, so they must be fed
// in sending order.
struct Tag {
  uint32_t codec;
  const char* text;
};
// Each text is exactly four bytes long, since buildFrame copies four and codecOfTag compares four;
// hence the space in "aac ".
constexpr Tag kTags[] = {{kJpeg, "jpeg"}, {kH263, "h263"}, {kMpeg4, "mp4v"},
                         {kG7221, "7221"}, {kG729, "729A"}, {kAac, "aac "}};

void be16(Bytes& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
void be32(Bytes& b, size_t at, uint32_t v) {
  be16(b, at, v >> 16);
  be16(b, at + 2, v & 0xFFFF);
}
// Widening to unsigned first lets rd32 shift the result into the top half without reaching a sign
// bit.
uint32_t rd16(const uint8_t* p) { return (uint32_t{p[0]} << 8) | p[1]; }
uint32_t rd32(const uint8_t* p) { return (rd16(p) << 16) | rd16(p + 2); }

// Most significant bit first.
struct Bits {
  std::vector<bool> v;
  void put(uint32_t value, int n) {
    for (int i = n - 1; i >= 0; --i) v.push_back(((value >> i) & 1u) != 0);
  }
};

}  // namespace

const char* codecTag(uint32_t codec) {
  for (const Tag& t : kTags)
    if (t.codec == codec) return t.text;
  return nullptr;
}

// The four bytes need no terminator. The 0 for an unknown tag makes parseFrame refuse the frame.
uint32_t codecOfTag(const uint8_t* tag) {
  for (const Tag& t : kTags)
    if (std::memcmp(t.text, tag, 4) == 0) return t.codec;
  return 0;
}

bool isAudioCodec(uint32_t codec) { return (codec & 0x700u) != 0; }

Bytes buildFrame(const FrameHeader& h, const Bytes& payload) {
  Bytes ext;
  if (isAudioCodec(h.codec)) {
    const bool format = h.sampleRate != 0 && h.channels != 0;
    ext.push_back(static_cast<uint8_t>((h.equalSizes ? 0x80 : 0) | (format ? 0x40 : 0)));
    ext.push_back(static_cast<uint8_t>(h.sizes.size()));
    // With equal sizes a single entry stands for all, while the count byte keeps the full number:
    // five sizes of 11 give count 5 and one entry, 00 0B.
    const size_t entries = h.equalSizes ? (h.sizes.empty() ? 0 : 1) : h.sizes.size();
    for (size_t i = 0; i < entries; ++i) {
      ext.push_back(static_cast<uint8_t>(h.sizes[i] >> 8));
      ext.push_back(static_cast<uint8_t>(h.sizes[i]));
    }
    if (format) {
      ext.push_back(static_cast<uint8_t>(h.sampleRate >> 16));
      ext.push_back(static_cast<uint8_t>(h.sampleRate >> 8));
      ext.push_back(static_cast<uint8_t>(h.sampleRate));
      ext.push_back(h.channels);
    }
  } else {
    Bits bits;
    for (const MotionWindow& w : h.windows) {
      // A disabled window costs one bit; an enabled one takes 1 + 1 + 7 bits and 10 more for each
      // coordinate.
      bits.put(w.enabled ? 1 : 0, 1);
      if (!w.enabled) continue;
      bits.put(w.triggered ? 1 : 0, 1);
      bits.put(w.level & 0x7Fu, 7);
      for (uint16_t c : w.coords) bits.put(c & 0x3FFu, 10);
    }
    bits.put(h.trailer ? 1 : 0, 1);
    // Rounds up to whole bytes, so 53 bits take 7; the loop below then fills each byte from its
    // top bit.
    ext.assign((bits.v.size() + 7) / 8, 0);
    for (size_t i = 0; i < bits.v.size(); ++i)
      if (bits.v[i]) ext[i / 8] |= static_cast<uint8_t>(0x80u >> (i % 8));
  }
  while (ext.size() % 4) ext.push_back(0);
  Bytes f(20 + ext.size());
  const char* tag = codecTag(h.codec);
  std::memcpy(f.data() + 4, tag ? tag : "????", 4);
  f[8] = static_cast<uint8_t>((h.frameType << 4) | (h.inputState & 0x0F));
  f[10] = static_cast<uint8_t>(((h.outputState & 3u) << 6) | (h.localTime ? 0x20 : 0) | (h.reservedFlag ? 0x10 : 0));
  be32(f, 13, h.seconds);
  be16(f, 17, h.milliseconds);
  f[19] = static_cast<uint8_t>(ext.size() / 4);
  std::memcpy(f.data() + 20, ext.data(), ext.size());
  f.insert(f.end(), payload.begin(), payload.end());
  // Written last because the length covers the payload but not its own four bytes: a 91-byte frame
  // stores 87.
  be32(f, 0, static_cast<uint32_t>(f.size() - 4));
  return f;
}

std::optional<ParsedFrame> parseFrame(const uint8_t* p, size_t n) {
  if (n < 20) return std::nullopt;
  ParsedFrame out;
  const uint32_t length = rd32(p);
  out.extensionWords = p[19];
  out.headerLength = 20 + 4 * size_t{out.extensionWords};
  // Adding in size_t keeps a huge length word from wrapping to a small one where size_t has 64
  // bits; the second test keeps the subtraction below from going under zero.
  if (length + size_t{4} != n || out.headerLength > n) return std::nullopt;
  out.payloadLength = n - out.headerLength;
  FrameHeader& h = out.header;
  h.codec = codecOfTag(p + 4);
  if (!h.codec) return std::nullopt;
  h.frameType = p[8] >> 4;
  h.inputState = p[8] & 0x0F;
  h.outputState = (p[10] >> 6) & 3;
  h.localTime = (p[10] & 0x20) != 0;
  h.reservedFlag = (p[10] & 0x10) != 0;
  h.seconds = rd32(p + 13);
  h.milliseconds = static_cast<uint16_t>(rd16(p + 17));
  const uint8_t* ext = p + 20;
  const size_t extBytes = 4 * size_t{out.extensionWords};
  if (isAudioCodec(h.codec)) {
    if (extBytes < 2) return std::nullopt;
    h.equalSizes = (ext[0] & 0x80) != 0;
    const size_t count = ext[1];
    const size_t entries = h.equalSizes ? (count ? 1 : 0) : count;
    if (2 + 2 * entries > extBytes) return std::nullopt;
    // Equal sizes read the first entry again for each count, so callers see a full list in both
    // forms.
    for (size_t i = 0; i < count; ++i) h.sizes.push_back(static_cast<uint16_t>(rd16(ext + 2 + 2 * (h.equalSizes ? 0 : i))));
    if (ext[0] & 0x40) {
      const size_t at = 2 + 2 * entries;
      if (at + 4 > extBytes) return std::nullopt;
      h.sampleRate = (uint32_t{ext[at]} << 16) | (uint32_t{ext[at + 1]} << 8) | ext[at + 2];
      h.channels = ext[at + 3];
    }
    size_t sum = 0;
    for (uint16_t s : h.sizes) sum += s;
    // Only an excess is refused; sizes that add up to less than the payload still parse.
    if (sum > out.payloadLength) return std::nullopt;
  } else {
    size_t pos = 0;
    auto bit = [&](int k, uint32_t& v) {
      v = 0;
      for (int i = 0; i < k; ++i, ++pos) {
        if (pos >= extBytes * 8) return false;
        v = (v << 1) | ((ext[pos / 8] >> (7 - pos % 8)) & 1u);
      }
      return true;
    };
    uint32_t v;
    for (MotionWindow& w : h.windows) {
      if (!bit(1, v)) return std::nullopt;
      w.enabled = v != 0;
      if (!w.enabled) continue;
      if (!bit(1, v)) return std::nullopt;
      w.triggered = v != 0;
      if (!bit(7, v)) return std::nullopt;
      w.level = static_cast<uint8_t>(v);
      for (uint16_t& c : w.coords) {
        if (!bit(10, v)) return std::nullopt;
        c = static_cast<uint16_t>(v);
      }
    }
    if (!bit(1, v)) return std::nullopt;
    h.trailer = v != 0;
  }
  return out;
}

Bytes packet(uint16_t sequence, int kind, int tag, const uint8_t* body, size_t n) {
  Bytes b(kPacketHeader + n);
  be16(b, 0, static_cast<uint32_t>(b.size()));
  be16(b, 2, sequence);
  b[4] = static_cast<uint8_t>(((kind & 3) << 4) | (tag & 3));
  // body may be null when n is 0, and memcpy must not get a null pointer.
  if (n) std::memcpy(b.data() + kPacketHeader, body, n);
  return b;
}

PacketFields packetFields(const uint8_t* p) {
  return PacketFields{static_cast<uint16_t>(rd16(p)), static_cast<uint16_t>(rd16(p + 2)), (p[4] >> 4) & 3, p[4] & 3};
}

std::vector<Bytes> cutFrame(const Bytes& frame, int kind, uint16_t& sequence) {
  std::vector<Bytes> out;
  if (frame.size() <= kMaxBody) {
    out.push_back(packet(sequence++, kind, 0, frame.data(), frame.size()));
    return out;
  }
  size_t at = 0;
  while (at < frame.size()) {
    const size_t n = std::min(kMaxBody, frame.size() - at);
    // The branch above took frames that fit one packet, so a first piece is never also the last:
    // with bodies of 1455 bytes, 2911 bytes give tags 1, 3, 2.
    const int tag = at == 0 ? 1 : at + n == frame.size() ? 2 : 3;
    out.push_back(packet(sequence++, kind, tag, frame.data() + at, n));
    at += n;
  }
  return out;
}

std::optional<Bytes> Reassembler::feed(int tag, const uint8_t* body, size_t n) {
  if (tag == 0 || tag == 1) {
    // A new start while a frame is open abandons that frame and counts it as broken.
    if (inFrame_) ++broken_;
    open_.assign(body, body + n);
    inFrame_ = tag == 1;
    if (tag == 0) return std::move(open_);
    return std::nullopt;
  }
  // Pieces without a start are dropped, each counting as broken.
  if (!inFrame_) {
    ++broken_;
    return std::nullopt;
  }
  open_.insert(open_.end(), body, body + n);
  if (tag == 2) {
    inFrame_ = false;
    return std::move(open_);
  }
  return std::nullopt;
}

}  // namespace vorn::simcamera
