// The frame builder's record, shared by the assembly of QSP media and of the older cameras.
#pragma once
#include <cstdint>

#include "vorn/control/frame_builder.h"

namespace vorn::control {

struct FrameBuilder {
  uint32_t type = 0;
  void* emitUser = nullptr;
  void* bufferUser = nullptr;
  void* textUser = nullptr;
  void* statesUser = nullptr;
  void* trailerUser = nullptr;
  EmitFrameFn emitFrame = nullptr;
  GetFrameBufferFn getFrameBuffer = nullptr;
  TextChangedFn textChanged = nullptr;
  StatesChangedFn statesChanged = nullptr;
  TrailerChangedFn trailerChanged = nullptr;
  uint32_t scanState = 0;
  uint32_t used = 0;  // bytes used in the current output buffer (from its start)
  uint32_t readPosition = 0;
  uint32_t inputBits = 0, outputBits = 0, trailer = 0, trailerReported = 0, firstPicture = 1, statesReported = 0;
  uint32_t pictureMs = 0, previousSeconds = 0, previousReference = 0;
  // Gap counting of video pieces.
  bool firstPacket = true;
  uint32_t audioFrames = 0;
  uint32_t lost = 0;
  uint16_t lastSequence = 0;
  // Gap counting of QSP audio, and a QSP audio frame.
  bool audioFirst = true;
  uint16_t audioLastSequence = 0;
  uint32_t audioLost = 0;
  uint8_t* audioBuffer = nullptr;
  uint32_t audioOffset = 0;
  uint32_t audioCapacity = 0;
  uint32_t capacity = 0;
  uint32_t frameBytes = 0;  // across buffers
  uint32_t headerPatchable = 1;
  uint32_t repack = 0;
  H263Repacker* repacker = nullptr;
  PictureSizeFn pictureSize = nullptr;
  void* pictureSizeUser = nullptr;
  uint8_t* buffer = nullptr;  // current output buffer
  uint32_t dataOffset = 0;
  uint8_t carry[640] = {};
  uint32_t headerFields[32] = {};
  BitPeek cursor{};
  MediaFrameInfo info{};
  bool callerMemory = false;
  // Older cameras (frame_builder_older.cpp).
  uint32_t carryCount = 0;  // bytes of a split picture header waiting in the carry area
  uint32_t audioPackets = 0;  // packets in the audio frame being built
  uint32_t audioBytes = 0;    // payload bytes in it
  uint32_t repackFed = 0;     // bytes of the open picture fed to the re-packer
  bool repackDirty = false;   // the re-packer holds bytes of a picture not re-packed
  PacketInfo carryInfo{};     // the packet that began a split picture header
};

namespace detail {
// Types 0 to 4.
inline constexpr uint32_t kTextAt = 512;  // the camera text last reported, in the carry area
int32_t olderAddVideo(FrameBuilder* b, const FramePacket* p);
int32_t olderAddAudio(FrameBuilder* b, const FramePacket* p);

// Hands the full output buffer on as a piece of the frame; the header can no longer be patched.
inline void handOnFull(FrameBuilder* b) {
  b->headerPatchable = 0;
  if (b->emitFrame) b->emitFrame(b->emitUser, b->used - b->dataOffset, b->buffer, b->lost, 0);
  b->buffer = nullptr;
}
}  // namespace detail

}  // namespace vorn::control
