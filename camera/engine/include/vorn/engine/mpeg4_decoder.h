// The MPEG-4 Visual decoder (simple profile, levels 0 to 3, and the short video header) behind
// the video decoder interface.
//
// Per picture: Control code 3 with the compressed data (headers and one VOP, or one short-header
// picture), code 2 with the output planes, then Mpeg4Dec_DecodeFrame. The first picture, and the
// first after control code 1, reads the sequence headers. A failed picture leaves the reference
// picture as it was, so the next predicted picture predicts from the last good one.
#pragma once
#include <cstdint>

#include "vorn/engine/video_decoder.h"

struct Mpeg4Decoder;

// Bytes of caller memory that Mpeg4Dec_Open needs (0 when the maxima are too large).
ENGINE_API uint32_t Mpeg4Dec_QuerySize(const VideoDecoderDesc* desc);
// 0, or -1 (version refused, maxima too large, no memory, bit reader refused), *slot unchanged.
ENGINE_API int32_t Mpeg4Dec_Open(Mpeg4Decoder** slot, const VideoDecoderDesc* desc);
// The shared control codes; code 1 also makes the decoder read the sequence headers again.
ENGINE_API int32_t Mpeg4Dec_Control(Mpeg4Decoder* decoder, const VideoDecoderControl* control);
// Decodes one picture; 0 or -1. Width, height and time resolution are reported when the
// sequence is (re)initialised; seconds, ticks, coding type, bytes consumed and the produced flag
// with every picture.
ENGINE_API int32_t Mpeg4Dec_DecodeFrame(Mpeg4Decoder* decoder, VideoFrameInfo* info);
ENGINE_API int32_t Mpeg4Dec_Close(Mpeg4Decoder** slot);
