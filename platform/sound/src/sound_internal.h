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
// The bytes of a buffer that the application holds between Lock and Unlock (under the device's
// lock): the device neither writes nor plays them meanwhile, as a card whose ring was overrun.
class LockedSpans {
 public:
  void set(win::DWORD offset, win::DWORD first, win::DWORD wrapped) {
    span_[0][0] = offset;
    span_[0][1] = offset + first;
    span_[1][0] = 0;
    span_[1][1] = wrapped;
  }
  void clear() { *this = LockedSpans(); }
  bool has(win::DWORD at) const {
    for (const auto& s : span_)
      if (at >= s[0] && at < s[1]) return true;
    return false;
  }

 private:
  win::DWORD span_[2][2] = {};  // [begin, end) each
};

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
