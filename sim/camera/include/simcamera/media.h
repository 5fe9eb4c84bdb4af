// Test media for the simulated camera, made at test time: MJPEG and MPEG-4 clips from ffmpeg's
// test source, G.729 speech (espeak-ng and sox, encoded with bcg729), and the decoder the
// talk-back sink uses. A missing tool gives an empty result and a message on stderr.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "simcamera/wire.h"

namespace vorn::simcamera {

// One encoded picture or speech frame.
struct MediaUnit {
  uint32_t codec = 0;
  uint8_t frameType = 0;  // video: 0 intra, 1 predicted
  Bytes bytes;
};

// `frames` pictures of width x height; files go to dir.
std::vector<MediaUnit> makeMjpegClip(const std::string& dir, int frames, int width = 176, int height = 144);
std::vector<MediaUnit> makeMpeg4Clip(const std::string& dir, int frames, int width = 176, int height = 144);
// Splits raw streams: JPEG pictures at their end markers; MPEG-4 elementary streams at their
// VOP start codes (headers before the first VOP stay with it; I-VOPs type 0, others type 1).
std::vector<MediaUnit> splitJpeg(const Bytes& stream);
std::vector<MediaUnit> splitMpeg4(const Bytes& stream);

// 8 kHz mono 16-bit speech of about `seconds` (espeak-ng, resampled by sox; a sox tone sweep
// when espeak-ng is missing).
std::vector<int16_t> makeSpeech(const std::string& dir, double seconds);
// G.729 frames of 10 ms, each a type byte 1 and the 10 bytes of the frame (11 bytes). With
// `dtx` the encoder's voice activity detection is on: silence gives SID frames (type byte 2 and
// 2 bytes) and untransmitted frames (type byte 0 alone).
std::vector<Bytes> encodeG729(const std::vector<int16_t>& pcm, bool dtx = false);
// Decodes such frames (type 1: speech; type 0: nothing sent, decoded as erased) to PCM.
std::vector<int16_t> decodeG729(const std::vector<Bytes>& frames);

// Reads a whole file ("" bytes when missing); runs a program with arguments (no shell).
Bytes readFile(const std::string& path);
int runProgram(const std::vector<std::string>& argv);

}  // namespace vorn::simcamera
