// The video decoders' shared memory block, bit reader set-up and control codes.
#include "video/video_decoder.h"

#include <cstdlib>
#include <cstring>

namespace vorn::engine {

// Sizes and obtains a decoder's memory block, then opens, controls and closes the state shared by
// the decoders around a bit reader. videoReaderDesc feeds both the size query and the open, so the
// reader is measured with the settings it will run with. A block has to be taken before
// videoOpenCommon, which records its owned pointer for videoCloseCommon to free.
BitReaderDesc videoReaderDesc(const VideoDecoderDesc& desc, void* memory) {
  BitReaderDesc r{};
  r.version = kVideoBitReaderVersion;
  r.ringSize = desc.readerRingSize;
  r.retries = desc.readerRetries;
  r.lockUserData = desc.readerUserValue;
  r.waitUserData = desc.readerUserData;
  r.kind = desc.readerKind;
  r.wait = desc.readerFetch;
  r.lock = desc.readerLock;
  r.unlock = desc.readerUnlock;
  r.memory = memory;
  return r;
}

uint32_t videoQuerySize(const VideoDecoderDesc& desc, uint64_t ownBytes) {
  const BitReaderDesc r = videoReaderDesc(desc, nullptr);
  // Seven spare bytes are enough to move any start address up to a multiple of 8. The sum is
  // 64-bit so that the limit test below sees it before narrowing; 0 reports a size above 2 GiB.
  const uint64_t total = 7 + alignUp8(ownBytes) + BitReader_QuerySize(&r);
  return total > 0x80000000ull ? 0 : static_cast<uint32_t>(total);
}

VideoBlock videoTakeBlock(const VideoDecoderDesc& desc, uint32_t size) {
  const EngineBlock b = takeEngineBlock(desc.memory, size);
  return {b.base, b.own, size};
}

void videoReleaseBlock(const VideoBlock& block) { std::free(block.own); }

int32_t videoOpenCommon(VideoDecoderCommon& common, const VideoDecoderDesc& desc, const VideoBlock& block,
                        void* readerMemory) {
  const BitReaderDesc r = videoReaderDesc(desc, block.own ? nullptr : readerMemory);
  // On failure ownBlock is not recorded, so the caller still holds the block and has to release
  // it.
  if (BitReader_Open(&common.reader, &r) != 0) return -1;
  common.ownBlock = block.own;
  common.maxWidth = desc.maxWidth;
  common.maxHeight = desc.maxHeight;
  common.deblocking = desc.deblocking == 1;
  common.output = {desc.outputStride, desc.outputRows, desc.pixelFormat, {desc.output[0], desc.output[1], desc.output[2]}};
  common.userData = desc.userData;
  common.userDataCapacity = desc.userDataCapacity;
  common.userDataUsed = 0;
  return 0;
}

int32_t videoControl(VideoDecoderCommon& common, const VideoDecoderControl& c) {
  switch (c.code) {
    case VIDEO_CONTROL_RESUME_FETCHING:
      BitReader_ResumeFetching(common.reader);
      return 0;
    case VIDEO_CONTROL_SET_OUTPUT:
      // All three planes are replaced together, so a caller changing one must pass the others
      // again.
      for (int i = 0; i < 3; ++i) common.output.planes[i] = reinterpret_cast<uint8_t*>(c.value[i]);
      return 0;
    case VIDEO_CONTROL_SET_INPUT:
      BitReader_Attach(common.reader, reinterpret_cast<const uint8_t*>(c.value[0]), static_cast<uint32_t>(c.value[1]));
      return 0;
    case VIDEO_CONTROL_RESET_READER:
      return BitReader_Reset(common.reader) == 0 ? 0 : -1;
    case VIDEO_CONTROL_SET_USER_DATA:
      common.userData = reinterpret_cast<uint8_t*>(c.value[0]);
      return 0;
    case VIDEO_CONTROL_SET_FORMAT:
      common.output.format = static_cast<uint32_t>(c.value[0]);
      return 0;
    case VIDEO_CONTROL_SET_DEBLOCKING:
      common.deblocking = c.value[0] == 1;
      return 0;
    default:
      return 0;
  }
}

int32_t videoCloseCommon(VideoDecoderCommon& common) {
  // A failed close returns before the free, because the reader's state is still in use.
  if (BitReader_Close(&common.reader) != 0) return -1;
  std::free(common.ownBlock);  // the state lives in this block: nothing is touched after
  return 0;
}

}  // namespace vorn::engine
