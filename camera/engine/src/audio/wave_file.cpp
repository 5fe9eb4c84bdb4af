// RIFF wave reader and writer.
#include "audio/wave_file.h"

#include <cstring>
#include <fstream>
#include <new>
#include <sstream>

#include "vorn/engine/result.h"

namespace vorn::engine {
namespace {

// Loads a whole wave image into memory and serves its sample bytes from there, and writes wave
// files whose header is completed last. The reader's open walks the chunks until it meets "data"
// after "fmt ", notes where the samples lie, and read copies from a moving position. The writer's
// open puts out a 44-byte header with zero sizes, write appends and counts bytes, and close goes
// back to fill in the sizes.
uint32_t get32(const std::string& s, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(s[at])) | static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24;
}
uint16_t get16(const std::string& s, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8);
}

constexpr size_t kMaxImage = size_t{1} << 30;

bool readFile(const char* name, std::string* out) {
  std::ifstream in(name, std::ios::binary | std::ios::ate);
  if (!in) return false;
  // The stream was opened at its end, so the position is the file size; tellg gives -1 on failure.
  const std::streamoff size = in.tellg();
  if (size < 0 || static_cast<size_t>(size) > kMaxImage) return false;
  out->resize(static_cast<size_t>(size));
  in.seekg(0);
  return static_cast<bool>(in.read(out->data(), size));
}

}  // namespace

int32_t WaveReader::open(const char* name) {
  if (!name) return AUDIO_E_WAVE_FILE;
  try {
    // A readable file wins over a resource of the same name.
    if (!readFile(name, &image_) && !win::FindWaveResource(name, "WAVE", &image_) &&
        !win::FindWaveResource(name, "WAV", &image_))
      return AUDIO_E_WAVE_FILE;
  } catch (const std::bad_alloc&) {
    return ENGINE_E_MEMORY;
  }
  const std::string& s = image_;
  // The first chunk is RIFF of form WAVE; every chunk inside lies within it and within the image.
  if (s.size() < 12 || s.compare(0, 4, "RIFF") != 0 || s.compare(8, 4, "WAVE") != 0) return AUDIO_E_WAVE_FILE;
  // The sum is made in size_t, so a RIFF size near 2^32 does not wrap to a small end.
  const size_t riffEnd = std::min<size_t>(s.size(), size_t{8} + get32(s, 4));
  bool haveFmt = false;
  for (size_t at = 12; at + 8 <= riffEnd;) {
    const uint32_t size = get32(s, at + 4);
    const size_t body = at + 8;
    // The loop condition keeps body within riffEnd, so this subtraction cannot underflow, while
    // body + size might pass the end.
    if (size > riffEnd - body) return AUDIO_E_WAVE_FILE;
    if (s.compare(at, 4, "fmt ") == 0 && !haveFmt) {
      if (size < 16) return AUDIO_E_WAVE_FILE;
      format_.wFormatTag = get16(s, body);
      format_.nChannels = get16(s, body + 2);
      format_.nSamplesPerSec = get32(s, body + 4);
      format_.nAvgBytesPerSec = get32(s, body + 8);
      format_.nBlockAlign = get16(s, body + 12);
      format_.wBitsPerSample = get16(s, body + 14);
      format_.cbSize = 0;
      if (format_.wFormatTag != win::WAVE_FORMAT_PCM) {
        if (size < 18) return AUDIO_E_WAVE_FILE;
        format_.cbSize = get16(s, body + 16);
        // The extension must fit in what the chunk holds after its 18 fixed bytes: a size of 20
        // allows cbSize up to 2.
        if (format_.cbSize > size - 18u) return AUDIO_E_WAVE_FILE;
      }
      haveFmt = true;
    } else if (s.compare(at, 4, "data") == 0 && haveFmt) {
      dataOffset_ = body;
      dataSize_ = size;
      pos_ = 0;
      return ENGINE_OK;
    }
    // Chunks start on even offsets, so a chunk of 5 bytes is followed by one pad byte that its
    // size leaves out.
    at = body + size + (size & 1u);
  }
  return AUDIO_E_WAVE_FILE;
}

uint32_t WaveReader::read(void* out, uint32_t n) {
  // pos_ never passes dataSize_, so at the end this yields 0.
  const uint32_t take = std::min(n, dataSize_ - pos_);
  std::memcpy(out, image_.data() + dataOffset_ + pos_, take);
  pos_ += take;
  return take;
}

int32_t WaveWriter::open(const char* path, const win::WAVEFORMATEX& f) {
  close();
  file_ = path ? std::fopen(path, "wb") : nullptr;
  if (!file_) return win::E_FAIL;
  bytes_ = 0;
  uint8_t h[44] = {};
  std::memcpy(h, "RIFF", 4);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  h[16] = 16;
  h[20] = 1;
  h[22] = static_cast<uint8_t>(f.nChannels);
  for (int i = 0; i < 4; ++i) h[24 + i] = static_cast<uint8_t>(f.nSamplesPerSec >> (8 * i));
  // The byte rate is derived rather than taken from nAvgBytesPerSec: 48000 frames of 4 bytes give
  // 192000.
  const uint32_t bps = f.nSamplesPerSec * f.nBlockAlign;
  for (int i = 0; i < 4; ++i) h[28 + i] = static_cast<uint8_t>(bps >> (8 * i));
  h[32] = static_cast<uint8_t>(f.nBlockAlign);
  h[34] = static_cast<uint8_t>(f.wBitsPerSample);
  std::memcpy(h + 36, "data", 4);
  if (std::fwrite(h, 1, sizeof h, file_) != sizeof h) {
    std::fclose(file_);
    file_ = nullptr;
    return win::E_FAIL;
  }
  return ENGINE_OK;
}

int32_t WaveWriter::write(const void* data, uint32_t n) {
  if (!file_) return win::E_FAIL;
  if (std::fwrite(data, 1, n, file_) != n) return win::E_FAIL;
  bytes_ += n;
  return ENGINE_OK;
}

int32_t WaveWriter::close() {
  if (!file_) return ENGINE_OK;
  uint8_t v[4];
  bool ok = true;
  const uint32_t pad = bytes_ & 1u;
  // The pad byte has to go out before put moves the file position away from the end.
  if (pad) ok = std::fputc(0, file_) != EOF;
  auto put = [&](long at, uint32_t x) {
    for (int i = 0; i < 4; ++i) v[i] = static_cast<uint8_t>(x >> (8 * i));
    ok = ok && std::fseek(file_, at, SEEK_SET) == 0 && std::fwrite(v, 1, 4, file_) == 4;
  };
  // With 5 data bytes the RIFF size is 36 + 5 + 1 = 42, while the data size stays 5.
  put(4, 36 + bytes_ + pad);
  put(40, bytes_);
  // fclose stands first so that the file is closed even after an earlier failure.
  ok = std::fclose(file_) == 0 && ok;
  file_ = nullptr;
  return ok ? ENGINE_OK : win::E_FAIL;
}

}  // namespace vorn::engine
