// RIFF wave files: a reader (file, or a registered resource of type "WAVE" or "WAV") and a
// writer whose chunk sizes are fixed when it is closed.
#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "win/sound.h"

namespace vorn::engine {

class WaveReader {
 public:
  // 0; AUDIO_E_WAVE_FILE when the name is neither a readable file nor a resource, or the image
  // is not a valid wave file; ENGINE_E_MEMORY.
  int32_t open(const char* name);
  const win::WAVEFORMATEX& format() const { return format_; }
  uint32_t dataSize() const { return dataSize_; }
  void rewind() { pos_ = 0; }
  // Copies up to n bytes of the remaining data; returns the count.
  uint32_t read(void* out, uint32_t n);

 private:
  std::string image_;
  win::WAVEFORMATEX format_{};
  size_t dataOffset_ = 0;
  uint32_t dataSize_ = 0;
  uint32_t pos_ = 0;
};

class WaveWriter {
 public:
  ~WaveWriter() { close(); }
  // 0, or E_FAIL when the file cannot be created.
  int32_t open(const char* path, const win::WAVEFORMATEX& format);
  int32_t write(const void* data, uint32_t n);
  // Fixes the RIFF and data sizes and closes; 0 or E_FAIL.
  int32_t close();
  uint32_t written() const { return bytes_; }

 private:
  std::FILE* file_ = nullptr;
  uint32_t bytes_ = 0;
};

}  // namespace vorn::engine
