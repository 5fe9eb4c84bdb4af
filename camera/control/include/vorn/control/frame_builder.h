// Frame assembly: a FrameBuilder per media direction turns received packets into whole media
// frames in output buffers that the session lends (GetFrameBuffer) and takes back (EmitFrame).
//
// Type 5 (QSP cameras): frames already carry their media frame header; video arrives in tagged
// pieces of at most 1455 bytes, audio whole. Types 0 to 4 (older cameras) come with their
// protocol. A frame is at most 1,115,136 bytes.
#pragma once
#include <cstdint>

#include "vorn/engine/h263_repack.h"
#include "vorn/engine/media_frame.h"

namespace vorn::control {

inline constexpr int32_t FRAME_E_NO_BUFFER = static_cast<int32_t>(0x80030100);
inline constexpr int32_t FRAME_E_TYPE = static_cast<int32_t>(0x80030101);
inline constexpr int32_t FRAME_E_KIND = static_cast<int32_t>(0x80030102);
inline constexpr int32_t FRAME_E_TOO_LARGE = static_cast<int32_t>(0x80030103);
inline constexpr uint32_t kFrameLimit = 1115136;
inline constexpr uint32_t kQspPieceSize = 1455;

// What the session passes with each packet.
struct PacketInfo {
  uint32_t firstOfPicture;
  uint32_t seconds;
  uint32_t milliseconds;
  uint32_t pieceTag;  // 0 whole, 1 first, 3 middle, 2 last
  uint16_t sequence;
  uint8_t kind;       // 1 audio, 2 video
};

struct FramePacket {
  const uint8_t* data;
  uint32_t length;
  PacketInfo info;
};

// Lends an output buffer: mode 2 video, 1 audio; *capacity holds the capacity asked for on entry
// and the buffer's capacity on return; the frame is written from *offset on. Null: none.
using GetFrameBufferFn = uint8_t* (*)(void* user, int32_t mode, uint32_t* capacity, uint32_t* offset);
// Takes a buffer back: complete 0 a full intermediate buffer (size = the bytes put into it),
// complete 1 the end of the frame (size = the frame's total size across its buffers; 0 for an
// abandoned frame); lost = packets lost inside the frame.
using EmitFrameFn = int32_t (*)(void* user, uint32_t size, uint8_t* buffer, uint32_t lost, int32_t complete);
// Camera data of the older cameras' pictures, reported on a change: the camera text (at most 15
// characters); the state word (digital-input bits | digital-output bits << 16) with the bits that
// changed (also on the first picture); the trailer flag.
using TextChangedFn = void (*)(void* user, const char* text);
using StatesChangedFn = void (*)(void* user, uint32_t changed, uint32_t word);
using TrailerChangedFn = void (*)(void* user, uint32_t flag);
// After each re-packed picture: 8 words, the H263RepackResult (consumed, produced, width, shown
// height, coded width, coded height), then two zero words.
using PictureSizeFn = void (*)(void* user, const uint32_t* record);

// Version: byte 0 is 5, byte 2 is 0, minor byte (1) below 3.
inline constexpr uint32_t kFrameBuilderVersion = 0x3000205;
struct FrameBuilderDesc {
  uint32_t version;
  void* memory;  // caller memory of FrameBuilder_Size() bytes (8-byte aligned), or null
};

struct FrameBuilder;

uint32_t FrameBuilder_Size();
int32_t FrameBuilder_Create(FrameBuilder** out, const FrameBuilderDesc* desc);
int32_t FrameBuilder_Destroy(FrameBuilder** builder);
int32_t FrameBuilder_Reset(FrameBuilder* builder, uint32_t type);
int32_t FrameBuilder_SetGetFrameBuffer(FrameBuilder* builder, GetFrameBufferFn fn, void* user);
int32_t FrameBuilder_SetEmitFrame(FrameBuilder* builder, EmitFrameFn fn, void* user);
int32_t FrameBuilder_SetTextChanged(FrameBuilder* builder, TextChangedFn fn, void* user);
int32_t FrameBuilder_SetStatesChanged(FrameBuilder* builder, StatesChangedFn fn, void* user);
int32_t FrameBuilder_SetTrailerChanged(FrameBuilder* builder, TrailerChangedFn fn, void* user);
int32_t FrameBuilder_SetPictureSize(FrameBuilder* builder, PictureSizeFn fn, void* user);
int32_t FrameBuilder_SetRepack(FrameBuilder* builder, uint32_t on);
// Types 3, 4 and 5 (type 5: video pieces and audio alike).
int32_t FrameBuilder_AddAudio(FrameBuilder* builder, const FramePacket* packet);
// Types 0, 1 and 2.
int32_t FrameBuilder_AddVideo(FrameBuilder* builder, const FramePacket* packet);
// Appends bytes (null: zeros) to the frame being built, across output buffers.
int32_t FrameBuilder_Append(FrameBuilder* builder, const uint8_t* bytes, uint32_t length);

}  // namespace vorn::control
