// Frame assembly for the older cameras: raw JPEG pictures found by their markers, with the camera
// data of their APP0 segment (type 0), the cameras' H.263 pictures found by their start codes,
// with the camera data of their picture header, optionally re-packed into standard H.263
// (types 1 and 2), and audio frames of G.722.1 (type 3) and G.729 packets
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

// Writes the frame header of b->info into the open buffer; when it cannot be written or does not
// fit, the frame is given up and false returned.
bool placeHeader(FrameBuilder* b) {
  MediaFrameInfo& i = b->info;
  if (MediaFrame_WriteHeader(&i) != 0 || MediaFrame_WriteMotionWindows(&i) != 0 ||
      i.headerLength > b->capacity - b->dataOffset) {
    b->lost = 0;
    emit(b, 0);
    return false;
  }
  b->used += i.headerLength;
  b->frameBytes = i.headerLength;
  return true;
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
  if (!placeHeader(b)) return FRAME_E_NO_BUFFER;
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

// ---- The cameras' H.263 ----

constexpr uint32_t kH263Need = 35;  // bytes from the start code's third byte before a header is read
constexpr uint32_t kRingSize = 1048576;

struct H263Header {
  int32_t year, month, day, hour, minute, second;
  uint32_t reference, markers, output, input, sizeCode, coding, quant;
  uint32_t triggered[3], enabled[3], level[3];
  uint16_t corners[3][4];
  uint32_t trailerCode, extra, trailer;
  char text[16];
};

// The camera's picture header from q[at] (the byte with the start code's last six bits) within
// q[0 .. end). 1 read; 0 the bytes end too early; -1 invalid (a text of 16 characters).
int parseH263(const uint8_t* q, uint32_t at, uint32_t end, H263Header& h) {
  if (end <= at || end - at < kH263Need) return 0;
  h = H263Header{};
  BitPeek c{};
  BitPeek_Init(&c, q, at, end);
  bool ok = true;
  auto read = [&](uint32_t n) -> uint32_t {
    const uint32_t v = BitPeek_Show32(&c) >> (32 - n);
    if (BitPeek_Skip(&c, n) != 0) ok = false;
    return v;
  };
  read(6);
  h.year = static_cast<int32_t>(read(12));
  h.month = static_cast<int32_t>(read(4));
  h.day = static_cast<int32_t>(read(5));
  h.hour = static_cast<int32_t>(read(5));
  h.minute = static_cast<int32_t>(read(6)) - 1;
  h.second = static_cast<int32_t>(read(6)) - 1;
  h.reference = read(8);
  const uint32_t bits = read(8);
  h.markers = (bits >> 5) & 3;
  h.output = (bits >> 4) & 1;
  for (uint32_t w = 0; w < 3; ++w) h.triggered[w] = (bits >> (3 - w)) & 1;
  h.input = bits & 1;
  const uint32_t coding = read(20);
  h.sizeCode = (coding >> 12) & 7;
  h.coding = (coding >> 11) & 1;
  h.quant = (coding >> 2) & 31;
  if (!ok) return 0;
  for (uint32_t k = 0;; ++k) {
    const uint32_t ch = BitPeek_Show32(&c) >> 24;
    if (ch == 0) break;
    if (k == 15) return -1;
    h.text[k] = static_cast<char>(ch);
    if (BitPeek_Skip(&c, 8) != 0) return 0;
  }
  read(8);
  read(1);
  for (uint32_t w = 0; w < 3 && ok; ++w) {
    const uint32_t code = read(7);
    if (code < 2) continue;  // codes 0 and 1: no window, no corners
    h.enabled[w] = 1;
    h.level[w] = code - 2;
    for (uint32_t k = 0; k < 4; ++k) {
      const uint32_t v = read(9);
      h.corners[w][k] = static_cast<uint16_t>(v ? v - 1 : 0);
    }
  }
  h.trailerCode = read(7);
  if (ok && h.trailerCode >= 2) {
    h.extra = read(10);
    read(1);
    h.trailer = read(1);
    read(6);
    read(18);
  }
  return ok ? 1 : 0;
}

bool reopenRepacker(FrameBuilder* b) {
  H263Repack_Close(&b->repacker);
  b->repacker = nullptr;
  H263RepackDesc rd{};
  rd.version = 2;
  rd.ringSize = kRingSize;
  rd.retries = 1;
  rd.kind = 4;
  b->repackDirty = false;
  return H263Repack_Open(&b->repacker, &rd) == 0;
}

// Drops the open picture: its buffer goes back empty and the re-packer forgets its bytes.
int32_t abandonPicture(FrameBuilder* b, int32_t result) {
  emit(b, 0);
  if (b->repack && b->repackDirty) reopenRepacker(b);
  return result;
}

// Bytes of the open picture: into the frame, or into the re-packer.
int32_t appendPicture(FrameBuilder* b, const uint8_t* bytes, uint32_t n) {
  if (n == 0) return 0;
  if (!b->repack) return FrameBuilder_Append(b, bytes, n);
  if (uint64_t{b->info.headerLength} + b->repackFed + n + 8 >= kFrameLimit || b->repackFed + n + 8 > kRingSize ||
      H263Repack_Feed(b->repacker, bytes, n) != 0)
    return abandonPicture(b, FRAME_E_TOO_LARGE);
  b->repackFed += n;
  return 0;
}

int32_t beginH263(FrameBuilder* b, const H263Header& h, const FramePacket* p) {
  // Milliseconds of the picture.
  const auto second = static_cast<uint32_t>(h.second);
  if (b->type == 2) {
    b->pictureMs = p->info.milliseconds;
  } else if (!b->firstPicture && second == b->previousSeconds) {
    b->pictureMs += ((h.reference - b->previousReference) & 0xFFu) * 1001 / 30;
    if (b->pictureMs > 999) b->pictureMs = 999;
  } else {
    b->pictureMs = 0;
  }
  b->previousSeconds = second;
  b->previousReference = h.reference;
  char* reported = reinterpret_cast<char*>(b->carry + kTextAt);
  if (std::strncmp(reported, h.text, sizeof h.text) != 0) {
    std::memcpy(reported, h.text, sizeof h.text);
    if (b->textChanged) b->textChanged(b->textUser, reported);
  }
  b->inputBits = h.input;
  b->outputBits = h.output;
  b->trailer = h.trailer;
  if (b->repack && (b->repackDirty || !b->repacker) && !reopenRepacker(b)) return FRAME_E_NO_BUFFER;
  if (!takeBuffer(b, 2, 0)) return FRAME_E_NO_BUFFER;
  MediaFrameInfo& i = b->info;
  i = MediaFrameInfo{};
  i.data = b->buffer + b->dataOffset;
  i.codec = MEDIA_CODEC_H263;
  i.frameCount = 1;
  i.frameType = h.coding;
  i.inputState = h.input;
  i.outputState = h.output;
  i.localTime = 1;
  i.trailerFlag = h.trailer;
  i.milliseconds = b->pictureMs;
  i.seconds = b->type == 2 ? p->info.seconds - static_cast<uint32_t>(standardBias())
                           : readingSeconds(h.year, h.month, h.day, h.hour, h.minute, h.second);
  for (uint32_t w = 0; w < 3; ++w) {
    i.windowEnabled[w] = h.enabled[w];
    i.windowTriggered[w] = h.triggered[w];
    i.windowLevel[w] = static_cast<uint8_t>(h.level[w]);
    for (uint32_t k = 0; k < 4; ++k) i.windowCoords[w][k] = h.corners[w][k];
  }
  if (!placeHeader(b)) return FRAME_E_NO_BUFFER;
  b->repackFed = 0;
  if (b->repack) b->repackDirty = true;
  // The picture data begins with the two zero bytes of its start code.
  static const uint8_t kStart[2] = {0, 0};
  return appendPicture(b, kStart, 2);
}

// Takes the re-packed picture behind the header, spilling into further buffers.
int32_t takeRepacked(FrameBuilder* b, uint32_t length) {
  while (length > 0) {
    const uint32_t room = b->capacity - b->used;
    const uint32_t n = length < room ? length : room;
    if (n && H263Repack_Take(b->repacker, b->buffer + b->used, n) != 0) return abandonPicture(b, FRAME_E_NO_BUFFER);
    b->used += n;
    b->frameBytes += n;
    length -= n;
    if (length == 0) break;
    handOnFull(b);
    uint32_t capacity = 0, offset = 0;
    uint8_t* next = b->getFrameBuffer ? b->getFrameBuffer(b->bufferUser, 2, &capacity, &offset) : nullptr;
    if (!next || offset >= capacity) {
      // The rest of the picture cannot be placed: the re-packer starts afresh.
      b->frameBytes = 0;
      b->lost = 0;
      reopenRepacker(b);
      return FRAME_E_NO_BUFFER;
    }
    b->buffer = next;
    b->capacity = capacity;
    b->dataOffset = b->used = offset;
  }
  return 0;
}

int32_t closeH263(FrameBuilder* b) {
  reportStates(b);
  if (!b->repack) {
    if (b->headerPatchable) MediaFrame_SetFrameSize(&b->info, 0, b->frameBytes - b->info.headerLength);
    emit(b, b->frameBytes);
    return 0;
  }
  static const uint8_t kEnd[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  H263RepackResult r{};
  if (H263Repack_Feed(b->repacker, kEnd, sizeof kEnd) != 0 || H263Repack_Picture(b->repacker, &r) != 0)
    return abandonPicture(b, 0);  // a picture the re-packer cannot read is dropped
  if (uint64_t{b->info.headerLength} + r.produced >= kFrameLimit) return abandonPicture(b, FRAME_E_TOO_LARGE);
  MediaFrame_SetFrameSize(&b->info, 0, r.produced);
  if (const int32_t rc = takeRepacked(b, r.produced)) return rc;
  b->repackDirty = false;
  b->repackFed = 0;
  if (b->pictureSize) {
    const uint32_t record[8] = {r.consumed, r.produced, r.width, r.shownHeight, r.codedWidth, r.codedHeight, 0, 0};
    b->pictureSize(b->pictureSizeUser, record);
  }
  emit(b, b->frameBytes);
  return 0;
}

// Bytes [from, to) of the packet seen behind `zeros` zero bytes held from the previous one.
int32_t appendSpan(FrameBuilder* b, const uint8_t* d, uint32_t zeros, uint32_t from, uint32_t to) {
  static const uint8_t kZeros[2] = {0, 0};
  if (from >= to) return 0;
  if (from < zeros) {
    const uint32_t n = (to < zeros ? to : zeros) - from;
    if (const int32_t r = appendPicture(b, kZeros, n)) return r;
    from += n;
  }
  if (from >= to || !b->buffer) return 0;
  return appendPicture(b, d + (from - zeros), to - from);
}

int32_t addH263(FrameBuilder* b, const FramePacket* p) {
  if (b->type == 2) {
    uint32_t missing = 0;
    if (!gap(b, p->info.sequence, missing)) return 0;
  }
  const uint8_t* d = p->data;
  const uint32_t n = p->length;
  // The first failure is returned; the packet is read to its end.
  int32_t result = 0;
  auto keep = [&result](int32_t r) {
    if (r && !result) result = r;
  };
  if (b->carryCount) {
    // A picture header split across packets: complete it from this packet.
    const uint32_t held = b->carryCount;
    const uint32_t more = std::min(kCarryHeader - held, n);
    std::memcpy(b->carry + held, d, more);
    H263Header h;
    const int r = parseH263(b->carry, 0, held + more, h);
    if (r == 1) {
      b->carryCount = 0;
      FramePacket first = *p;
      first.info = b->carryInfo;  // the picture's time is that of its first packet
      keep(beginH263(b, h, &first));
      if (b->buffer) keep(appendPicture(b, b->carry, held));
    } else if (r == 0 && held + more < kCarryHeader && more == n) {
      b->carryCount = held + more;
      return result;
    } else {
      b->carryCount = 0;  // the new packet is read from its own start
    }
  }
  // The packet seen behind the zero bytes that ended the previous one.
  const uint32_t z = b->scanState;
  b->scanState = 0;
  const uint32_t total = z + n;
  auto at = [&](uint32_t k) -> uint8_t { return k < z ? 0 : d[k - z]; };
  uint32_t pos = 0;  // bytes before pos are taken (copied or skipped)
  uint32_t k = 0;
  while (k + 2 < total) {
    if (at(k) != 0) {
      ++k;
      continue;
    }
    if (at(k + 1) != 0) {
      k += 2;
      continue;
    }
    const uint8_t c = at(k + 2);
    if (c == 0) {
      ++k;
      continue;
    }
    const bool picture = (c & 0xFC) == 0x80;
    if (!picture && c != 0xFC) {
      k += 3;
      continue;
    }
    if (b->buffer) {
      keep(appendSpan(b, d, z, pos, k));
      if (b->buffer) keep(closeH263(b));
    }
    pos = k + 3;  // the end-of-sequence code and an unread header are skipped
    if (picture) {
      const uint32_t h = k + 2 - z;  // the code's third byte is never a held zero
      H263Header hd;
      const int r = parseH263(d, h, n, hd);
      if (r == 1) {
        keep(beginH263(b, hd, p));
        pos = k + 2;
      } else if (r == 0 && n - h < kCarryHeader) {
        std::memcpy(b->carry, d + h, n - h);
        b->carryCount = n - h;
        b->carryInfo = p->info;
        return result;
      }
    }
    k += 3;
  }
  // Up to two zero bytes at the end wait for the next packet.
  uint32_t held = 0;
  while (held < 2 && total - held > pos && at(total - held - 1) == 0) ++held;
  if (b->buffer) keep(appendSpan(b, d, z, pos, total - held));
  b->scanState = held;
  return result;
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
  return addH263(b, p);
}

int32_t olderAddAudio(FrameBuilder* b, const FramePacket* p) { return addAudio(b, p); }

}  // namespace vorn::control::detail
