// Test-only: libavcodec's siren decoder (the ffmpeg program, run without a shell as a black box)
// on G.722.1 frames written into a Matroska file at test time.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "jpeg_material.h"

namespace g7221test {

using jpegtest::Bytes;

// A Matroska file with one block per frame (ffmpeg's siren decoder takes one frame per packet),
// the track declared as an ACM audio format; the decoder is forced on ffmpeg's command line.
class Ebml {
 public:
  Ebml& id(uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
      if ((v >> shift) != 0) bytes.push_back(uint8_t(v >> shift));
    return *this;
  }
  Ebml& element(uint32_t elementId, const Bytes& payload) {
    id(elementId);
    const uint64_t n = payload.size();
    bytes.push_back(0x01);  // 8-byte size
    for (int shift = 48; shift >= 0; shift -= 8) bytes.push_back(uint8_t(n >> shift));
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return *this;
  }
  Ebml& uint(uint32_t elementId, uint64_t v) {
    Bytes b;
    for (int shift = 56; shift >= 0; shift -= 8) b.push_back(uint8_t(v >> shift));
    return element(elementId, b);
  }
  Ebml& text(uint32_t elementId, const std::string& v) { return element(elementId, Bytes(v.begin(), v.end())); }
  Bytes bytes;
};

inline Bytes mkvOf(const std::vector<Bytes>& frames) {
  Ebml header;
  header.uint(0x4286, 1).uint(0x42F7, 1).uint(0x42F2, 4).uint(0x42F3, 8).text(0x4282, "matroska").uint(0x4287, 2).uint(0x4285, 2);
  // WAVEFORMATEX: tag, channels, rate, bytes per second, block align, bits, extra size.
  const Bytes wfx = {0x8E, 0x02, 1, 0, 0x80, 0x3E, 0, 0, 0xD0, 0x07, 0, 0, 40, 0, 0, 0, 0, 0};
  Ebml audio;
  Bytes rate = {0x46, 0x7A, 0x00, 0x00};  // 16000.0f
  audio.element(0xB5, rate).uint(0x9F, 1);
  Ebml track;
  track.uint(0xD7, 1).uint(0x73C5, 1).uint(0x83, 2).text(0x86, "A_MS/ACM").element(0x63A2, wfx).element(0xE1, audio.bytes);
  Ebml tracks;
  tracks.element(0xAE, track.bytes);
  Ebml info;
  info.uint(0x2AD7B1, 1000000);
  Ebml cluster;
  cluster.uint(0xE7, 0);
  for (size_t i = 0; i < frames.size(); ++i) {
    const uint16_t ms = uint16_t(i * 20);
    Bytes block = {0x81, uint8_t(ms >> 8), uint8_t(ms), 0x80};
    block.insert(block.end(), frames[i].begin(), frames[i].end());
    cluster.element(0xA3, block);
  }
  Ebml segment;
  segment.element(0x1549A966, info.bytes).element(0x1654AE6B, tracks.bytes).element(0x1F43B675, cluster.bytes);
  Ebml file;
  file.element(0x1A45DFA3, header.bytes).element(0x18538067, segment.bytes);
  return file.bytes;
}

inline std::string tempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "g7221_siren_XXXXXX").string();
  const char* d = ::mkdtemp(tmpl.data());
  return d ? std::string(d) : std::string();
}

// ffmpeg's siren decode of the MSB-first frames, as 16-bit samples; empty when it failed.
inline std::vector<int16_t> sirenDecode(const std::string& dir, const std::vector<Bytes>& frames) {
  const std::string in = dir + "/in.mkv", out = dir + "/out.raw";
  jpegtest::writeFile(in, mkvOf(frames));
  if (jpegtest::run({"ffmpeg", "-v", "error", "-nostdin", "-y", "-c:a", "siren", "-i", in, "-f", "s16le", "-c:a",
                     "pcm_s16le", out}) != 0)
    return {};
  const Bytes raw = jpegtest::readFile(out);
  std::vector<int16_t> s(raw.size() / 2);
  std::memcpy(s.data(), raw.data(), s.size() * 2);
  return s;
}

}  // namespace g7221test
