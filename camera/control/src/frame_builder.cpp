// Frame assembly: the builder record, the output-buffer protocol, appending across buffers and
// the assembly of QSP media (type 5).
#include "vorn/control/frame_builder.h"

#include <cstring>
#include <new>

#include "frame_builder_internal.h"

namespace vorn::control {

namespace {

// Hands the current buffer back as the end of a frame and forgets it.
int32_t finish(FrameBuilder* b, uint32_t size) {
  int32_t r = 0;
  // The lost count must be passed on before it is cleared below. Without a callback the frame is
  // dropped, but the state is reset all the same.
  if (b->buffer && b->emitFrame) r = b->emitFrame(b->emitUser, size, b->buffer, b->lost, 1);
  b->buffer = nullptr;
  b->used = b->capacity = b->dataOffset = 0;
  b->frameBytes = 0;
  b->lost = 0;
  b->headerPatchable = 1;
  return r;
}

// Changes the builder only once the new buffer is known to have room. Both used and capacity count
// from the buffer's start, so writing begins at the offset and the bytes before it stay untouched.
bool nextBuffer(FrameBuilder* b, int32_t mode, uint32_t ask) {
  if (!b->getFrameBuffer) return false;
  uint32_t capacity = ask, offset = 0;
  uint8_t* p = b->getFrameBuffer(b->bufferUser, mode, &capacity, &offset);
  if (!p || offset >= capacity) return false;
  b->buffer = p;
  b->capacity = capacity;
  b->dataOffset = offset;
  b->used = offset;
  return true;
}

// Sequence gap: a late or repeated packet (a step back, 16-bit difference of 32768 or more)
// gives false and counts nothing; otherwise the packets lost since the last one.
bool countGap(bool& first, uint16_t& last, uint32_t& lost, uint16_t sequence, uint32_t& gap) {
  gap = 0;
  // The first packet only sets the baseline, since nothing earlier exists to compare with.
  if (first) {
    first = false;
    lost = 0;
    last = sequence;
    return true;
  }
  // Survives the 16-bit wrap: after 65534, sequence 1 gives 2 missing packets (65535 and 0). A
  // repeated number gives 65535 and is refused.
  const auto missing = static_cast<uint16_t>(sequence - last - 1);
  if (missing >= 32768) return false;
  gap = missing;
  lost += missing;
  last = sequence;
  return true;
}

// The low two tag bits place the piece: 0 is a whole frame, 1 the first piece, 2 the last and 3
// one in between.
int32_t addQspVideo(FrameBuilder* b, const FramePacket* p) {
  uint32_t gap = 0;
  if (!countGap(b->firstPacket, b->lastSequence, b->lost, p->info.sequence, gap)) return 0;
  const uint32_t tag = p->info.pieceTag & 3u;
  if (tag == 0 || tag == 1) {
    // A new frame begins while one is open, so the open one's end was lost. It is closed with 64
    // zero bytes and takes the lost count with it.
    if (b->buffer) {
      if (const int32_t r = FrameBuilder_Append(b, nullptr, 64)) return r;
      finish(b, b->frameBytes);
    }
    if (!nextBuffer(b, 2, 0)) return FRAME_E_NO_BUFFER;
    if (const int32_t r = FrameBuilder_Append(b, p->data, p->length)) return r;
    if (tag == 0) finish(b, b->frameBytes);
    return 0;
  }
  if (!b->buffer) {
    // The first piece was lost.
    if (!nextBuffer(b, 2, 0)) return FRAME_E_NO_BUFFER;
    // One piece of zeros stands in for the lost start, whatever the size of the gap.
    if (const int32_t r = FrameBuilder_Append(b, nullptr, kQspPieceSize)) return r;
  } else {
    // Zeros for each lost packet keep the following data at its position, provided the lost pieces
    // had the usual size.
    for (uint32_t i = 0; i < gap; ++i)
      if (const int32_t r = FrameBuilder_Append(b, nullptr, kQspPieceSize)) return r;
  }
  if (const int32_t r = FrameBuilder_Append(b, p->data, p->length)) return r;
  if (tag == 2) finish(b, b->frameBytes);
  return 0;
}

// Each packet is a complete frame with its own sequence counters and buffer. The open video buffer
// is not touched, so audio may arrive between the pieces of a video frame.
int32_t addQspAudio(FrameBuilder* b, const FramePacket* p) {
  uint32_t gap = 0;
  if (!countGap(b->audioFirst, b->audioLastSequence, b->audioLost, p->info.sequence, gap)) return 0;
  if (!b->getFrameBuffer) return FRAME_E_NO_BUFFER;
  uint32_t capacity = p->length, offset = 0;
  uint8_t* buffer = b->getFrameBuffer(b->bufferUser, 1, &capacity, &offset);
  if (!buffer) return FRAME_E_NO_BUFFER;
  // The offset is tested first because capacity - offset would wrap if it were larger.
  if (offset > capacity || capacity - offset < p->length) {
    // Too small for the frame: given back empty.
    if (b->emitFrame) b->emitFrame(b->emitUser, 0, buffer, b->audioLost, 1);
    return FRAME_E_NO_BUFFER;
  }
  if (p->length) std::memcpy(buffer + offset, p->data, p->length);
  if (b->emitFrame) b->emitFrame(b->emitUser, p->length, buffer, b->audioLost, 1);
  // Cleared only after a frame was placed; when no buffer could be used, the count carries over to
  // the next frame.
  b->audioLost = 0;
  return 0;
}

// Forgets the frame in progress but keeps the type, the callbacks and the re-packer. It does not
// hand back an open buffer, so callers do that first.
void clearFrameState(FrameBuilder* b) {
  b->scanState = 0;
  b->readPosition = 0;
  b->audioFrames = 0;
  b->lost = 0;
  b->audioLost = 0;
  b->frameBytes = 0;
  b->used = b->capacity = b->dataOffset = 0;
  b->inputBits = b->outputBits = b->trailer = b->trailerReported = b->statesReported = 0;
  std::memset(b->carry, 0, sizeof b->carry);
  std::memset(b->headerFields, 0, sizeof b->headerFields);
  b->firstPicture = 1;
  b->firstPacket = true;
  b->audioFirst = true;
  b->headerPatchable = 1;
  b->carryCount = b->audioPackets = b->audioBytes = 0;
}

}  // namespace

uint32_t FrameBuilder_Size() { return sizeof(FrameBuilder); }

int32_t FrameBuilder_Create(FrameBuilder** out, const FrameBuilderDesc* desc) {
  if (!out || !desc) return static_cast<int32_t>(0x80000003);
  const uint32_t v = desc->version;
  // The low byte must be 5, the next one below 3 and the third 0; the top byte is not looked at.
  // So 0x0205 passes and 0x0305 does not.
  if ((v & 0xFFu) != 5 || ((v >> 16) & 0xFFu) != 0 || ((v >> 8) & 0xFFu) >= 3) return static_cast<int32_t>(0x80000005);
  // Memory from the caller must hold FrameBuilder_Size() bytes, suitably aligned, and outlive the
  // builder. callerMemory records the choice, because such a record is destroyed in place and
  // never deleted.
  FrameBuilder* b = desc->memory ? new (desc->memory) FrameBuilder{} : new (std::nothrow) FrameBuilder{};
  if (!b) return static_cast<int32_t>(0x80000002);
  b->callerMemory = desc->memory != nullptr;
  H263RepackDesc rd{};
  rd.version = 2;
  rd.ringSize = 1048576;
  rd.retries = 1;
  rd.kind = 4;
  // On failure the record is taken down the way it was obtained, and *out stays unwritten.
  if (H263Repack_Open(&b->repacker, &rd) != 0) {
    if (b->callerMemory)
      b->~FrameBuilder();
    else
      delete b;
    return static_cast<int32_t>(0x80000002);
  }
  b->firstPicture = 1;
  b->firstPacket = true;
  b->audioFirst = true;
  *out = b;
  return 0;
}

int32_t FrameBuilder_Destroy(FrameBuilder** builder) {
  if (!builder || !*builder) return static_cast<int32_t>(0x80000001);
  FrameBuilder* b = *builder;
  // Hands an unfinished frame's buffer back with size 0, so the emit callback and its user pointer
  // must still be valid here.
  if (b->buffer) finish(b, 0);
  H263Repack_Close(&b->repacker);
  if (b->callerMemory)
    b->~FrameBuilder();
  else
    delete b;
  *builder = nullptr;
  return 0;
}

int32_t FrameBuilder_Reset(FrameBuilder* b, uint32_t type) {
  if (!b) return static_cast<int32_t>(0x80000001);
  if (type > 5) return static_cast<int32_t>(0x80000003);
  if (b->buffer) finish(b, 0);
  // repackDirty survives this, so after a picture cut off here the next one reopens the re-packer
  // before feeding it.
  clearFrameState(b);
  b->type = type;
  if (type == 3) b->capacity = 264;
  if (type == 4) b->capacity = 128;
  return 0;
}

// Without this callback no output buffer can be had, and assembly fails with FRAME_E_NO_BUFFER.
int32_t FrameBuilder_SetGetFrameBuffer(FrameBuilder* b, GetFrameBufferFn fn, void* user) {
  if (!b) return static_cast<int32_t>(0x80000001);
  b->getFrameBuffer = fn;
  b->bufferUser = user;
  return 0;
}
int32_t FrameBuilder_SetEmitFrame(FrameBuilder* b, EmitFrameFn fn, void* user) {
  if (!b) return static_cast<int32_t>(0x80000001);
  b->emitFrame = fn;
  b->emitUser = user;
  return 0;
}
int32_t FrameBuilder_SetTextChanged(FrameBuilder* b, TextChangedFn fn, void* user) {
  if (!b) return static_cast<int32_t>(0x80000001);
  b->textChanged = fn;
  b->textUser = user;
  return 0;
}
int32_t FrameBuilder_SetStatesChanged(FrameBuilder* b, StatesChangedFn fn, void* user) {
  if (!b) return static_cast<int32_t>(0x80000001);
  b->statesChanged = fn;
  b->statesUser = user;
  return 0;
}
int32_t FrameBuilder_SetTrailerChanged(FrameBuilder* b, TrailerChangedFn fn, void* user) {
  if (!b) return static_cast<int32_t>(0x80000001);
  b->trailerChanged = fn;
  b->trailerUser = user;
  return 0;
}
int32_t FrameBuilder_SetPictureSize(FrameBuilder* b, PictureSizeFn fn, void* user) {
  if (!b) return static_cast<int32_t>(0x80000001);
  b->pictureSize = fn;
  b->pictureSizeUser = user;
  return 0;
}
int32_t FrameBuilder_SetRepack(FrameBuilder* b, uint32_t on) {
  if (!b) return static_cast<int32_t>(0x80000001);
  // Change this between pictures only: each later step of an open picture reads it to choose
  // between the output buffer and the re-packer.
  b->repack = on ? 1 : 0;
  return 0;
}

// Null bytes append zeros. Space comes from the current buffer and then from further ones: with
// 900 bytes of room, 2000 bytes leave 1100 for the next buffer.
int32_t FrameBuilder_Append(FrameBuilder* b, const uint8_t* bytes, uint32_t length) {
  if (!b) return static_cast<int32_t>(0x80000001);
  // Summed in 64 bits so that a huge length cannot wrap below the limit; reaching the limit
  // exactly is already too much.
  if (static_cast<uint64_t>(b->frameBytes) + length >= kFrameLimit) {
    // Too large: the frame is dropped and its buffer given back empty.
    if (b->buffer && b->emitFrame) b->emitFrame(b->emitUser, 0, b->buffer, b->lost, 1);
    b->buffer = nullptr;
    clearFrameState(b);
    b->firstPacket = false;  // the sequence counting goes on
    b->audioFirst = false;
    return FRAME_E_TOO_LARGE;
  }
  while (length > 0) {
    if (!b->buffer) return FRAME_E_NO_BUFFER;
    const uint32_t room = b->capacity - b->used;
    const uint32_t n = length < room ? length : room;
    if (bytes) {
      std::memcpy(b->buffer + b->used, bytes, n);
      bytes += n;
    } else {
      std::memset(b->buffer + b->used, 0, n);
    }
    b->used += n;
    b->frameBytes += n;
    length -= n;
    // A frame that exactly fills the buffer keeps it, so that finish can still hand it back marked
    // as the end.
    if (length == 0) break;
    // The buffer is full: hand it on and continue in the next one.
    detail::handOnFull(b);
    if (!nextBuffer(b, 2, 0)) {
      b->frameBytes = 0;
      b->lost = 0;
      return FRAME_E_NO_BUFFER;
    }
  }
  return 0;
}

// For type 5 this entry takes both kinds of media, told apart by the packet's kind: 2 is video and
// 1 is audio.
int32_t FrameBuilder_AddAudio(FrameBuilder* b, const FramePacket* p) {
  if (!b || !p) return static_cast<int32_t>(0x80000001);
  switch (b->type) {
    case 5:
      if (p->info.kind == 2) return addQspVideo(b, p);
      if (p->info.kind == 1) return addQspAudio(b, p);
      return FRAME_E_KIND;
    case 3:
    case 4:
      return detail::olderAddAudio(b, p);
    default:
      return FRAME_E_TYPE;
  }
}

int32_t FrameBuilder_AddVideo(FrameBuilder* b, const FramePacket* p) {
  if (!b || !p) return static_cast<int32_t>(0x80000001);
  // Types 0 to 2 are the older cameras' pictures; QSP video enters through FrameBuilder_AddAudio
  // instead.
  if (b->type > 2) return FRAME_E_TYPE;
  return detail::olderAddVideo(b, p);
}

}  // namespace vorn::control
