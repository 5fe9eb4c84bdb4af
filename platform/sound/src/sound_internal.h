// Shared helpers of the sound layer.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "win/sound.h"

namespace vorn::sound {

bool validPcm(const win::WAVEFORMATEX& f);
int32_t readSample(const uint8_t* p, int bits);
void writeSample(uint8_t* p, int bits, int32_t v);
bool clockPause(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, const bool& stop, uint32_t ms);
// A RIFF wave image: its format and where its data chunk lies (cut at the end of the image).
bool parseWave(const std::string& bytes, win::WAVEFORMATEX* fmt, size_t* dataOffset, size_t* dataSize);

// A wave file written as samples arrive; its header is kept complete after every write.
class WaveSink {
 public:
  ~WaveSink();
  bool open(const std::string& path);
  void start(const win::WAVEFORMATEX& format);  // starts the file anew at this format
  void write(const uint8_t* data, size_t n);
  void close();
  bool started() const { return format_.nChannels != 0; }
  const win::WAVEFORMATEX& format() const { return format_; }

 private:
  void writeHeader();
  std::string path_;
  std::FILE* file_ = nullptr;
  win::WAVEFORMATEX format_{};
  uint32_t bytes_ = 0;
};

}  // namespace vorn::sound
