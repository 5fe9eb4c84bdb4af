// The media frame header: writer, frame sizes, motion windows and the parser.
#include "vorn/control/media_frame_header.h"

#include <cstring>
#include <ctime>
#include <mutex>

namespace vorn::control {

namespace {

struct TagEntry {
  uint32_t codec;
  char tag[5];
};
constexpr TagEntry kTags[] = {{MEDIA_CODEC_JPEG, "jpeg"},  {MEDIA_CODEC_H263, "h263"}, {MEDIA_CODEC_MPEG4, "mp4v"},
                              {MEDIA_CODEC_G7221, "7221"}, {MEDIA_CODEC_G729, "729A"}, {MEDIA_CODEC_AAC, "aac "}};

bool isAudio(uint32_t codec) { return (codec & kMediaAudioMask) != 0; }

void put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, v >> 16);
  put16(p + 2, v);
}
uint32_t get16(const uint8_t* p) { return (uint32_t{p[0]} << 8) | p[1]; }
uint32_t get32(const uint8_t* p) { return (get16(p) << 16) | get16(p + 2); }

// Three enable bits and the trailer bit are always there; an enabled window adds 49: one trigger
// bit, seven for the level and four coordinates of ten. Two windows make 102 bits.
uint32_t windowBits(const MediaFrameInfo* info) {
  uint32_t bits = 4;
  for (int w = 0; w < 3; ++w)
    if (info->windowEnabled[w]) bits += 49;
  return bits;
}

// Extension words of the header written (from headerLength).
uint32_t extensionWords(const MediaFrameInfo* info) { return (info->headerLength - 20) / 4; }

// The host's standard time-zone bias, seconds west of UTC, without daylight saving.
long standardBias() {
  static std::mutex m;
  std::lock_guard<std::mutex> g(m);
  ::tzset();
  return ::timezone;
}

// Writes the highest bit first and only ever sets ones, so the target must be zeroed beforehand.
// There is no bounds check; the caller sizes the area.
class BitWriter {
 public:
  explicit BitWriter(uint8_t* p) : p_(p) {}
  void put(uint32_t value, int n) {
    for (int i = n - 1; i >= 0; --i) {
      if ((value >> i) & 1u) p_[pos_ / 8] |= static_cast<uint8_t>(0x80u >> (pos_ % 8));
      ++pos_;
    }
  }

 private:
  uint8_t* p_;
  uint32_t pos_ = 0;
};

// A read past the limit fails and leaves a partial value in out.
class BitReader {
 public:
  BitReader(const uint8_t* p, uint32_t bytes) : p_(p), limit_(bytes * 8) {}
  bool get(int n, uint32_t& out) {
    out = 0;
    for (int i = 0; i < n; ++i) {
      if (pos_ >= limit_) return false;
      out = (out << 1) | ((p_[pos_ / 8] >> (7 - pos_ % 8)) & 1u);
      ++pos_;
    }
    return true;
  }

 private:
  const uint8_t* p_;
  uint32_t limit_;
  uint32_t pos_ = 0;
};

}  // namespace

const char* MediaFrame_CodecTag(uint32_t codec) {
  for (const TagEntry& e : kTags)
    if (e.codec == codec) return e.tag;
  return nullptr;
}

uint32_t MediaFrame_CodecOfTag(const uint8_t* tag) {
  for (const TagEntry& e : kTags)
    if (std::memcmp(e.tag, tag, 4) == 0) return e.codec;
  return 0;
}

// Must come before MediaFrame_SetFrameSize and MediaFrame_WriteMotionWindows, which take the
// extension size from the headerLength set here. The length word and the frame type are left to
// MediaFrame_SetFrameSize. The buffer needs room for 20 + 4 * words bytes.
int32_t MediaFrame_WriteHeader(MediaFrameInfo* info) {
  if (!info || !info->data) return -1;
  const char* tag = MediaFrame_CodecTag(info->codec);
  if (!tag) return -1;
  uint8_t* d = info->data;
  uint32_t words = 0;
  const bool audio = isAudio(info->codec);
  const bool format = info->sampleRate != 0 && info->channels != 0;
  if (audio) {
    if (info->frameCount == 0 || info->frameCount > kMediaMaxAudioFrames) return -1;
    if ((info->sampleRate == 0) != (info->channels == 0)) return -1;
    if (info->sampleRate > 0xFFFFFF) return -1;
    // Two bytes of flags and count plus two per table entry, rounded up to words: three frames
    // take 8 bytes, and (6 + 5) / 4 is 2. Equal sizes need one entry, hence one word.
    words = info->equalSizes ? 1 : (2 * info->frameCount + 5) / 4;
    if (format) ++words;
  } else {
    // Adding 30 rounds up correctly because the possible bit counts are 4, 53, 102 and 151, giving
    // 1, 2, 4 and 5 words.
    words = (windowBits(info) + 30) / 32;
  }
  std::memcpy(d + 4, tag, 4);
  d[8] = static_cast<uint8_t>(info->inputState & 0x0F);
  d[9] = 0;
  d[10] = static_cast<uint8_t>(((info->outputState & 3u) << 6) | ((info->localTime ? 1u : 0u) << 5) |
                               ((info->reservedFlag ? 1u : 0u) << 4));
  d[11] = d[12] = 0;
  put32(d + 13, info->seconds);
  put16(d + 17, info->milliseconds);
  d[19] = static_cast<uint8_t>(words);
  std::memset(d + 20, 0, 4 * words);
  if (audio) {
    d[20] = static_cast<uint8_t>((info->equalSizes ? 0x80 : 0) | (format ? 0x40 : 0));
    d[21] = static_cast<uint8_t>(info->frameCount);
    if (format) {
      // The format bytes follow the last table entry directly, not on a word boundary: with two
      // unequal sizes they start at byte 26.
      uint8_t* f = d + 22 + 2 * (info->equalSizes ? 1 : info->frameCount);
      f[0] = static_cast<uint8_t>(info->sampleRate >> 16);
      f[1] = static_cast<uint8_t>(info->sampleRate >> 8);
      f[2] = static_cast<uint8_t>(info->sampleRate);
      f[3] = info->channels;
    }
  }
  info->headerLength = 20 + 4 * words;
  return 0;
}

int32_t MediaFrame_SetFrameSize(MediaFrameInfo* info, uint32_t index, uint32_t size) {
  if (!info || !info->data || info->headerLength < 20) return -1;
  uint8_t* d = info->data;
  // The length word counts what follows it, so the fixed header gives 16 of its 20 bytes: a
  // 1000-byte picture with one extension word writes 1020.
  const uint32_t tail = 16 + 4 * extensionWords(info);
  if (!isAudio(info->codec)) {
    d[8] = static_cast<uint8_t>((d[8] & 0x0F) | ((info->frameType & 0x0F) << 4));
    info->payloadLength = size;
    put32(d, size + tail);
    return 0;
  }
  if (index >= info->frameCount || size > 0xFFFF) return -1;
  // Frame 0 restarts the payload total and the last index writes the length word, so sizes must be
  // given once each in rising order.
  if (index == 0) {
    d[8] = static_cast<uint8_t>((d[8] & 0x0F) | ((info->frameType & 0x0F) << 4));
    info->payloadLength = 0;
    put16(d + 22, size);
  } else if (!info->equalSizes) {
    put16(d + 22 + 2 * index, size);
  }
  info->payloadLength += size;
  if (index == info->frameCount - 1) put32(d, info->payloadLength + tail);
  return 0;
}

int32_t MediaFrame_WriteMotionWindows(MediaFrameInfo* info) {
  if (!info || !info->data || info->headerLength < 20) return -1;
  const uint32_t words = extensionWords(info);
  // Windows enabled since MediaFrame_WriteHeader may need more words than it reserved; this
  // refuses rather than run into the payload.
  if ((windowBits(info) + 30) / 32 > words) return -1;
  uint8_t* ext = info->data + 20;
  std::memset(ext, 0, 4 * words);
  BitWriter w(ext);
  for (int i = 0; i < 3; ++i) {
    w.put(info->windowEnabled[i] ? 1 : 0, 1);
    // A disabled window takes just its one bit, so later windows move up; the parser follows the
    // same rule.
    if (!info->windowEnabled[i]) continue;
    w.put(info->windowTriggered[i] ? 1 : 0, 1);
    w.put(info->windowLevel[i] & 0x7F, 7);
    for (int c = 0; c < 4; ++c) w.put(info->windowCoords[i][c] & 0x3FF, 10);
  }
  w.put(info->trailerFlag ? 1 : 0, 1);
  return 0;
}

// The buffer's size is not known here: the caller must supply at least 20 readable bytes plus the
// extension the header announces.
int32_t MediaFrame_ParseHeader(MediaFrameInfo* info) {
  if (!info || !info->data) return -1;
  uint8_t* d = info->data;
  std::memset(info, 0, sizeof *info);
  info->data = d;
  const uint32_t length = get32(d);
  if (length == 0) return -1;
  // The header's words 4..19 and the extension must lie inside the length word's span.
  if (length < 16) return -1;
  const uint32_t words = d[19];
  const uint32_t extBytes = 4 * words;
  // length is at least 16 by now, so the subtraction cannot wrap. A length of 1020 with one word
  // leaves a payload of 1000.
  if (extBytes > length - 16) return -1;
  info->payloadLength = length - 16 - extBytes;
  info->headerLength = 20 + extBytes;
  info->codec = MediaFrame_CodecOfTag(d + 4);
  if (info->codec == 0) return -1;
  info->frameType = d[8] >> 4;
  info->inputState = d[8] & 0x0F;
  info->outputState = (d[10] >> 6) & 3u;
  info->localTime = (d[10] >> 5) & 1u;
  info->reservedFlag = (d[10] >> 4) & 1u;
  info->seconds = get32(d + 13);
  if (!info->localTime) {
    // A time not marked local is shifted by the standard bias and then marked: five hours west of
    // UTC, 18000 seconds come off.
    info->seconds = static_cast<uint32_t>(static_cast<int64_t>(info->seconds) - standardBias());
    info->localTime = 1;
  }
  info->milliseconds = get16(d + 17);
  const uint8_t* ext = d + 20;
  if (isAudio(info->codec)) {
    if (extBytes < 2) return -1;
    info->equalSizes = (ext[0] >> 7) & 1u;
    info->frameCount = ext[1];
    const uint32_t entries = info->equalSizes ? (info->frameCount ? 1 : 0) : info->frameCount;
    const uint32_t tableEnd = 2 + 2 * entries;
    if (tableEnd > extBytes) return -1;
    uint64_t sum = 0;
    // With equal sizes the single entry counts once per frame: three frames of 200 need a payload
    // of at least 600.
    for (uint32_t i = 0; i < info->frameCount; ++i) sum += get16(ext + 2 + 2 * (info->equalSizes ? 0 : i));
    if (sum > info->payloadLength) return -1;
    if (ext[0] & 0x40) {
      if (tableEnd + 4 > extBytes) return -1;
      const uint8_t* f = ext + tableEnd;
      info->sampleRate = (uint32_t{f[0]} << 16) | (uint32_t{f[1]} << 8) | f[2];
      info->channels = f[3];
    }
  } else {
    info->frameCount = 1;
    BitReader r(ext, extBytes);
    uint32_t v = 0;
    for (int i = 0; i < 3; ++i) {
      // An empty extension fails here, so a video header needs at least one word. The fields of a
      // disabled window stay zero.
      if (!r.get(1, v)) return -1;
      info->windowEnabled[i] = v;
      if (!v) continue;
      if (!r.get(1, v)) return -1;
      info->windowTriggered[i] = v;
      if (!r.get(7, v)) return -1;
      info->windowLevel[i] = static_cast<uint8_t>(v);
      for (int c = 0; c < 4; ++c) {
        if (!r.get(10, v)) return -1;
        info->windowCoords[i][c] = static_cast<uint16_t>(v);
      }
    }
    if (!r.get(1, v)) return -1;
    info->trailerFlag = v;
  }
  return 0;
}

}  // namespace vorn::control
