// The baseline JPEG decoder (ITU-T T.81 sequential DCT, Huffman, 8-bit, grey or three components
// in 4:2:0, 4:2:2 or 4:4:4, restart intervals) behind the video decoder interface.
//
// Per picture: Control code 3 with the compressed picture, code 2 with the output planes, then
// JpegDec_DecodeFrame. The decoder keeps one plane per component between pictures: a block lost
// to corrupt data, or a restart interval lost with its marker, keeps the previous picture's
// samples. Nothing is printed on standard output; a restart search that gives up writes
// "can not find RST marker!" on standard error.
#pragma once
#include <cstdint>

#include "vorn/engine/video_decoder.h"

struct JpegDecoder;

// Bytes of caller memory that JpegDec_Open needs for this descriptor (0 when the maxima are too
// large to address).
ENGINE_API uint32_t JpegDec_QuerySize(const VideoDecoderDesc* desc);
// 0, or -1 (version refused, maxima too large, no memory, bit reader refused) leaving *slot as it was.
ENGINE_API int32_t JpegDec_Open(JpegDecoder** slot, const VideoDecoderDesc* desc);
// 0, or -1 for a null argument or a failing reader reset (code 4).
ENGINE_API int32_t JpegDec_Control(JpegDecoder* decoder, const VideoDecoderControl* control);
// Decodes one picture into the output planes in the selected pixel format and fills *info
// (width, height, user-data bytes, bytes consumed). 0, or -1 for a picture that cannot be decoded.
ENGINE_API int32_t JpegDec_DecodeFrame(JpegDecoder* decoder, VideoFrameInfo* info);
// Closes the bit reader, frees own memory, clears the slot; -1 for an empty slot or a failed
// reader close.
ENGINE_API int32_t JpegDec_Close(JpegDecoder** slot);
