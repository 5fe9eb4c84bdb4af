// Frame assembly for the older cameras: raw JPEG pictures found by their markers, with the camera
// data of their APP0 segment (type 0), and audio frames of G.722.1 (type 3) and G.729 packets
// (type 4). The builder writes each frame's media frame header itself.
#include <algorithm>
#include <cstring>
#include <ctime>

#include "frame_builder_internal.h"
#include "vorn/control/legacy.h"
#include "vorn/control/media_frame_header.h"
#include "win/clock.h"

namespace vorn::control::detail {

namespace {

constexpr uint32_t kCarryHeader = 512;
constexpr uint32_t kJpegNeed = 36;

bool takeBuffer(FrameBuilder* b, int32_t mode, uint32_t ask) {
  if (!b->getFrameBuffer) return false;
  uint32_t capacity = ask, offset = 0;
  uint8_t* p = b->getFrameBuffer(b->bufferUser, mode, &capacity, &offset);
  if (!p) return false;
  if (offset >= capacity || capacity - offset < 64) {
    if (b->emitFrame) b->emitFrame(b->emitUser, 0, p, 0, 1);
    return false;
  }
  b->buffer = p;
  b->capacity = capacity;
  b->dataOffset = offset;
  b->used = offset;
  b->frameBytes = 0;
  b->headerPatchable = 1;
  return true;
}

void emit(FrameBuilder* b, uint32_t size) {
  if (b->buffer && b->emitFrame) b->emitFrame(b->emitUser, size, b->buffer, b->lost, 1);
  b->buffer = nullptr;
  b->used = b->capacity = b->dataOffset = 0;
  b->frameBytes = 0;
  b->lost = 0;
  b->headerPatchable = 1;
}

// Seconds since 1970 of a camera clock reading counted as if it were UTC; the arrival time when
// the calendar cannot hold the date.
uint32_t readingSeconds(int32_t y, int32_t m, int32_t d, int32_t h, int32_t mi, int32_t s) {
  static const int kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (y < 1970 || y > 2105 || m < 1 || m > 12 || d < 1 || d > kDays[m - 1]) return static_cast<uint32_t>(win::time());
  // Days from the civil date.
  const int32_t yy = m <= 2 ? y - 1 : y;
  const int32_t era = yy / 400;
  const int32_t yoe = yy - era * 400;
  const int32_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int32_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const int64_t days = int64_t(era) * 146097 + doe - 719468;
  return static_cast<uint32_t>(days * 86400 + int64_t(h) * 3600 + int64_t(mi) * 60 + s);
}

// The host's standard time-zone bias in seconds (west of UTC positive).
int32_t standardBias() {
  tzset();
  return static_cast<int32_t>(timezone);
}

bool gap(FrameBuilder* b, uint16_t sequence, uint32_t& missing) {
  missing = 0;
  if (b->firstPacket) {
    b->firstPacket = false;
    b->lastSequence = sequence;
    return true;
  }
  const auto m = static_cast<uint16_t>(sequence - b->lastSequence - 1);
  if (m >= 32768) return false;  // late or repeated: dropped
  missing = m;
  b->lost += m;
  b->lastSequence = sequence;
  return true;
}

void reportStates(FrameBuilder* b) {
  const uint32_t word = (b->inputBits & 0xFFFFu) | (b->outputBits << 16);
  if (word != b->statesReported || b->firstPicture) {
    if (b->statesChanged) b->statesChanged(b->statesUser, word ^ b->statesReported, word);
    b->statesReported = word;
    b->firstPicture = 0;
  }
  if (b->trailer != b->trailerReported && b->trailerChanged) {
    b->trailerChanged(b->trailerUser, b->trailer ? 1 : 0);
    b->trailerReported = b->trailer;
  }
}

// ---- JPEG ----

struct JpegFields {
  int32_t year, month, day, hour, minute, second;
  uint32_t interval, input, output, trailer, motion, level, width, height;
};

// 1 parsed; 0 the bytes end too early; from q[at] = 0xFF 0xD8 within q[0 .. n).
int parseJpeg(const uint8_t* q, uint32_t n, uint32_t at, JpegFields& f) {
  if (n - at < kJpegNeed) return 0;
  bool sof = false, app = false;
  for (uint32_t i = at; i + 9 <= n && !sof; ++i)
    if (q[i] == 0xFF && q[i + 1] == 0xC0) {
      f.height = (uint32_t(q[i + 5]) << 8) | q[i + 6];
      f.width = (uint32_t(q[i + 7]) << 8) | q[i + 8];
      sof = true;
    }
  for (uint32_t i = 0; i + 12 <= n && !app; ++i)
    if (q[i] == 0xFF && q[i + 1] == 0xE0) {
      const uint8_t* a = q + i;
      f.year = (int32_t(a[4]) << 4) | (a[5] >> 4);
      f.month = a[5] & 0xF;
      f.day = a[6] >> 3;
      f.hour = ((a[6] & 7) << 2) | (a[7] >> 6);
      f.minute = a[7] & 0x3F;
      f.second = a[8] >> 2;
      f.interval = (uint32_t(a[8] & 3) << 8) | a[9];
      f.input = ((a[10] >> 2) & 3) | (((a[11] >> 4) & 3) << 2);
      f.output = a[11] >> 6;
      f.trailer = (a[10] & 2) ? 0 : 1;
      f.motion = a[10] & 1;
      f.level = ((a[11] & 0xFu) + 1) * 6;
      app = true;
    }
  return sof && app ? 1 : 0;
}

int32_t beginJpeg(FrameBuilder* b, const JpegFields& f) {
  if (!takeBuffer(b, 2, 0)) return FRAME_E_NO_BUFFER;
  b->inputBits = f.input;
  b->outputBits = f.output;
  b->trailer = f.trailer;
  if (static_cast<uint32_t>(f.second) == b->previousSeconds) {
    b->pictureMs += f.interval * 15;
    if (b->pictureMs > 999) b->pictureMs = 999;
  } else {
    b->pictureMs = 0;
  }
  b->previousSeconds = static_cast<uint32_t>(f.second);
  MediaFrameInfo& i = b->info;
  i = MediaFrameInfo{};
  i.data = b->buffer + b->dataOffset;
  i.codec = MEDIA_CODEC_JPEG;
  i.frameCount = 1;
  i.inputState = f.input;
  i.outputState = f.output;
  i.localTime = 1;
  i.trailerFlag = f.trailer;
  i.milliseconds = b->pictureMs;
  i.seconds = readingSeconds(f.year, f.month, f.day, f.hour, f.minute, f.second);
  i.windowEnabled[0] = i.windowTriggered[0] = f.motion;
  i.windowLevel[0] = static_cast<uint8_t>(f.level);
  i.windowCoords[0][2] = static_cast<uint16_t>(f.width);
  i.windowCoords[0][3] = static_cast<uint16_t>(f.height);
  if (MediaFrame_WriteHeader(&i) != 0 || MediaFrame_WriteMotionWindows(&i) != 0 ||
      i.headerLength > b->capacity - b->dataOffset) {
    b->lost = 0;
    emit(b, 0);
    return FRAME_E_NO_BUFFER;
  }
  b->used += i.headerLength;
  b->frameBytes = i.headerLength;
  static const uint8_t kStart[2] = {0xFF, 0xD8};
  return FrameBuilder_Append(b, kStart, 2);
}

int32_t endJpeg(FrameBuilder* b) {
  reportStates(b);
  if (b->headerPatchable) MediaFrame_SetFrameSize(&b->info, 0, b->frameBytes - b->info.headerLength);
  emit(b, b->frameBytes);
  return 0;
}

// Copies from pos until the end marker. The position after what was taken.
int32_t copyJpeg(FrameBuilder* b, const uint8_t* d, uint32_t n, uint32_t& pos) {
  if (b->scanState == 1 && pos < n && d[pos] == 0xD9) {
    b->scanState = 0;
    if (const int32_t r = FrameBuilder_Append(b, d + pos, 1)) return r;
    ++pos;
    return endJpeg(b);
  }
  b->scanState = 0;
  for (uint32_t i = pos; i + 1 < n; ++i)
    if (d[i] == 0xFF && d[i + 1] == 0xD9) {
      if (const int32_t r = FrameBuilder_Append(b, d + pos, i + 2 - pos)) return r;
      pos = i + 2;
      return endJpeg(b);
    }
  if (const int32_t r = FrameBuilder_Append(b, d + pos, n - pos)) return r;
  b->scanState = n > pos && d[n - 1] == 0xFF ? 1 : 0;
  pos = n;
  return 0;
}

// Starts a frame from the header bytes at q[0 ..) (q[0] = 0xFF 0xD8) held in the carry area.
int32_t startFromCarry(FrameBuilder* b, uint32_t held, const JpegFields& f) {
  uint8_t bytes[kCarryHeader];
  std::memcpy(bytes, b->carry, held);
  b->carryCount = 0;
  if (const int32_t r = beginJpeg(b, f)) return r;
  return held > 2 ? FrameBuilder_Append(b, bytes + 2, held - 2) : 0;
}

int32_t addJpeg(FrameBuilder* b, const FramePacket* p) {
  const uint8_t* d = p->data;
  const uint32_t n = p->length;
  uint32_t pos = 0;
  JpegFields f{};
  if (b->carryCount) {
    // A picture header split across packets: complete it from this packet.
    const uint32_t held = b->carryCount;
    const uint32_t more = std::min(kCarryHeader - held, n);
    std::memcpy(b->carry + held, d, more);
    if (parseJpeg(b->carry, held + more, 0, f)) {
      if (const int32_t r = startFromCarry(b, held, f)) return r;
    } else if (held + more < kCarryHeader && more == n) {
      b->carryCount = held + more;  // still too early: the whole packet waits with the rest
      return 0;
    } else {
      b->carryCount = 0;  // the new packet is read from its own start
    }
  }
  while (pos < n) {
    if (b->buffer) {
      if (const int32_t r = copyJpeg(b, d, n, pos)) return r;
      continue;
    }
    // Look for the start marker, also split as 0xFF | 0xD8.
    uint32_t at = n;
    bool split = false;
    if (b->scanState == 1 && pos == 0 && d[0] == 0xD8) {
      split = true;
    } else {
      for (uint32_t i = pos; i + 1 < n; ++i)
        if (d[i] == 0xFF && d[i + 1] == 0xD8) {
          at = i;
          break;
        }
    }
    b->scanState = 0;
    if (!split && at == n) {
      b->scanState = d[n - 1] == 0xFF ? 1 : 0;
      return 0;
    }
    if (split) {
      // The marker's first byte came with the last packet: parse from the carry area.
      b->carry[0] = 0xFF;
      const uint32_t more = std::min(kCarryHeader - 1, n);
      std::memcpy(b->carry + 1, d, more);
      if (parseJpeg(b->carry, more + 1, 0, f)) {
        if (const int32_t r = beginJpeg(b, f)) return r;
        pos = 1;
        continue;
      }
      if (more + 1 < kCarryHeader) {
        b->carryCount = more + 1;
        return 0;
      }
      at = 0;  // read on as a picture without camera data
      f = JpegFields{};
      if (const int32_t r = beginJpeg(b, f)) return r;
      pos = 1;
      continue;
    }
    if (parseJpeg(d, n, at, f) || n - at >= kCarryHeader) {
      if (const int32_t r = beginJpeg(b, f)) return r;
      pos = at + 2;
      continue;
    }
    // Too few bytes for the camera data: keep them for the next packet.
    std::memcpy(b->carry, d + at, n - at);
    b->carryCount = n - at;
    return 0;
  }
  return 0;
}

// ---- Audio ----

int32_t closeAudio(FrameBuilder* b) {
  if (!b->buffer || b->audioPackets == 0) return 0;
  const bool g729 = b->type == 4;
  const uint32_t fixed = g729 ? 40 : 24;  // header written for a full frame
  MediaFrameInfo& i = b->info;
  const uint32_t seconds = i.seconds, ms = i.milliseconds;
  i = MediaFrameInfo{};
  i.data = b->buffer + b->dataOffset;
  i.codec = g729 ? MEDIA_CODEC_G729 : MEDIA_CODEC_G7221;
  i.frameCount = g729 ? 2 * b->audioPackets : b->audioPackets;
  i.equalSizes = g729 ? 0 : 1;
  i.localTime = 1;
  i.seconds = seconds;
  i.milliseconds = ms;
  MediaFrame_WriteHeader(&i);
  // A frame closed early has a shorter header: the payload moves down behind it.
  if (i.headerLength < fixed) std::memmove(i.data + i.headerLength, i.data + fixed, b->audioBytes);
  for (uint32_t k = 0; k < i.frameCount; ++k) MediaFrame_SetFrameSize(&i, k, b->headerFields[k]);
  const uint32_t size = i.headerLength + b->audioBytes;
  b->audioPackets = b->audioBytes = 0;
  emit(b, size);
  return 0;
}

int32_t addAudio(FrameBuilder* b, const FramePacket* p) {
  const bool g729 = b->type == 4;
  uint32_t missing = 0;
  if (!gap(b, p->info.sequence, missing)) return 0;
  // A gap closes a partly filled frame.
  if (missing && b->audioPackets) closeAudio(b);
  uint32_t sizes[2] = {p->length, 0};
  uint32_t take = p->length;
  if (g729) {
    // Two frames sized by their type bytes, bounded by the packet.
    if (p->length == 0) return 0;
    sizes[0] = Legacy_G729FrameSize(p->data[0]);
    if (sizes[0] >= p->length) return 0;
    sizes[1] = Legacy_G729FrameSize(p->data[sizes[0]]);
    take = sizes[0] + sizes[1];
    if (take > p->length) return 0;
  }
  const uint32_t fixed = g729 ? 40 : 24;
  if (b->audioPackets == 0) {
    const uint32_t lost = b->lost;
    if (!takeBuffer(b, 1, g729 ? 128 : 264)) return FRAME_E_NO_BUFFER;
    b->lost = lost;
    b->info = MediaFrameInfo{};
    b->info.seconds = p->info.seconds - static_cast<uint32_t>(standardBias());
    b->info.milliseconds = p->info.milliseconds;
    b->audioBytes = 0;
  }
  if (b->dataOffset + fixed + b->audioBytes + take > b->capacity) return FRAME_E_TOO_LARGE;
  std::memcpy(b->buffer + b->dataOffset + fixed + b->audioBytes, p->data, take);
  b->audioBytes += take;
  if (g729) {
    b->headerFields[2 * b->audioPackets] = sizes[0];
    b->headerFields[2 * b->audioPackets + 1] = sizes[1];
  } else {
    b->headerFields[b->audioPackets] = take;
  }
  if (++b->audioPackets == 4) return closeAudio(b);
  return 0;
}

}  // namespace

int32_t olderAddVideo(FrameBuilder* b, const FramePacket* p) {
  if (p->length == 0) return 0;
  if (b->type == 0) return addJpeg(b, p);
  // The cameras' H.263 pictures are not assembled here yet.
  return FRAME_E_TYPE;
}

int32_t olderAddAudio(FrameBuilder* b, const FramePacket* p) { return addAudio(b, p); }

}  // namespace vorn::control::detail
