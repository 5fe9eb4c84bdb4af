// Audio capture from the sound layer's wave-file source on the virtual clock: callback delivery
// in halves, recording to wave and raw files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vorn/engine/audio_in.h"
#include "win/clock.h"
#include "win/sound.h"

namespace {

// Plays a generated wave file into the capture layer as if it were a live source, lets virtual
// time pass and compares what the engine delivers with what went in. The fixture installs the
// source before it opens the device; each test then creates a buffer, starts it, moves time
// forward through run and stops it before looking at results. Callbacks land in a Sink under its
// mutex, while recordings are read back from disk. Sample values follow from their index, so lost,
// repeated or shifted samples show up as mismatches.
constexpr VersionWord kVersion = 1;

// The process id keeps test processes that run at the same time from overwriting each other's
// files.
std::string tempPath(const std::string& stem) {
  return (std::filesystem::temp_directory_path() / ("vorn_ain_" + std::to_string(::getpid()) + "_" + stem)).string();
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A 2 s, 8 kHz mono 16-bit source whose sample i is i * 7 (mod 2^16).
std::string writeSource() {
  const std::string path = tempPath("source.wav");
  std::string data(32000, '\0');
  for (int i = 0; i < 16000; ++i) {
    // The product wraps at 2^16: sample 9362 is 65534 and sample 9363 is 5.
    const auto v = static_cast<uint16_t>(i * 7);
    data[2 * i] = static_cast<char>(v & 0xFF);
    data[2 * i + 1] = static_cast<char>(v >> 8);
  }
  std::string s = "RIFF";
  auto put32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i))); };
  auto put16 = [&](uint16_t v) { s.push_back(static_cast<char>(v)); s.push_back(static_cast<char>(v >> 8)); };
  // The RIFF size leaves out its own 8 bytes: 44 header bytes less 8 is 36, plus 32000 bytes of
  // samples.
  put32(36 + 32000);
  s += "WAVEfmt ";
  put32(16);
  put16(1); put16(1); put32(8000); put32(16000); put16(2); put16(16);
  s += "data";
  put32(32000);
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the path is returned.
  std::ofstream(path, std::ios::binary) << s << data;
  return path;
}

// The mutex guards both the events and the bytes; the tests take it too before they read either.
struct Sink {
  std::mutex m;
  std::vector<std::pair<int32_t, uint32_t>> events;
  std::string bytes;
  static void cb(void* user, int32_t code, const void* p, uint32_t v) {
    auto* s = static_cast<Sink*>(user);
    std::lock_guard<std::mutex> g(s->m);
    s->events.emplace_back(code, v);
    // Only block events carry samples. For AUDIO_IN_RECORDED the value can be a byte count (8000
    // in the recording test) with no data to copy, so p is left alone.
    if (code == AUDIO_IN_BLOCK) s->bytes.append(static_cast<const char*>(p), v);
  }
};

// Time moves in steps of 10 ms, so ms is in effect rounded up to a multiple of 10. The 3 ms sleep
// is real time, which lets other threads act on one step before the next is made.
void run(uint32_t ms) {
  for (uint32_t t = 0; t < ms; t += 10) {
    vorn::clock::advance(10);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
}

class AudioIn : public ::testing::Test {
 protected:
  void SetUp() override {
    source_ = writeSource();
    vorn::sound::setCaptureSource("wav:" + source_);
    ASSERT_EQ(AudioIn_Initial(&device_, kVersion), ENGINE_OK);
  }
  // The source file is removed last, after the device has been released and the capture source
  // reset.
  void TearDown() override {
    EXPECT_EQ(AudioIn_Release(&device_), ENGINE_OK);
    EXPECT_EQ(device_, nullptr);
    vorn::sound::setCaptureSource("");
    std::filesystem::remove(source_);
  }
  vorn::clock::VirtualClock clock_;
  std::string source_;
  AudioInDevice* device_ = nullptr;
};

TEST_F(AudioIn, CallbackModeDeliversHalvesOf2000Bytes) {
  Sink sink;
  AudioInBuffer* b = nullptr;
  ASSERT_EQ(AudioIn_CreateBuffer(&device_, &b, &sink, AUDIO_IN_CALLBACK, 1, 8000, 16, nullptr, 0, 0, Sink::cb),
            ENGINE_OK);
  // Stopping an idle buffer and starting a running one each give their own warning code instead of
  // ENGINE_OK.
  EXPECT_EQ(AudioIn_StopBuffer(b), AUDIO_W_CAPTURE_STOPPED);
  ASSERT_EQ(AudioIn_StartBuffer(b), ENGINE_OK);
  EXPECT_EQ(AudioIn_StartBuffer(b), AUDIO_W_CAPTURE_RUNNING);
  // At 16 bytes per ms a half of 2000 bytes lasts 125 ms: the fourth is complete at 500 ms, the
  // fifth would need 625 ms.
  run(600);
  ASSERT_EQ(AudioIn_StopBuffer(b), ENGINE_OK);
  std::lock_guard<std::mutex> g(sink.m);
  ASSERT_FALSE(sink.events.empty());
  // Each delivery: one or two parts of code 7 whose sizes sum to whole halves, then code 8 with 0.
  uint32_t pending = 0;
  for (const auto& [code, value] : sink.events) {
    if (code == AUDIO_IN_BLOCK) {
      pending += value;
    } else {
      ASSERT_EQ(code, AUDIO_IN_RECORDED);
      EXPECT_EQ(value, 0u);
      EXPECT_GT(pending, 0u);
      // A multiple of 2000 is accepted, not just 2000, so one delivery may cover several halves.
      EXPECT_EQ(pending % 2000, 0u);
      pending = 0;
    }
  }
  EXPECT_EQ(sink.events.front(), std::make_pair(int32_t{AUDIO_IN_BLOCK}, 2000u));
  EXPECT_EQ(sink.bytes.size(), 4u * 2000);  // 600 ms is 9600 bytes: whole halves only
  for (size_t i = 0; i < sink.bytes.size() / 2; ++i) {
    uint16_t v;
    std::memcpy(&v, sink.bytes.data() + 2 * i, 2);
    ASSERT_EQ(v, static_cast<uint16_t>(i * 7)) << i;
  }
  EXPECT_EQ(AudioIn_DeleteBuffer(&b), ENGINE_OK);
  EXPECT_EQ(b, nullptr);
}

TEST_F(AudioIn, PolicyFiveRecordingIsCreatedAnewAtEachStart) {
  const std::string out = tempPath("record.wav");
  Sink sink;
  AudioInBuffer* b = nullptr;
  ASSERT_EQ(AudioIn_CreateBuffer(&device_, &b, &sink, AUDIO_IN_RECORD, 1, 8000, 16, out.c_str(), AUDIO_IN_WAVE,
                                 AUDIO_IN_PER_START, Sink::cb),
            ENGINE_OK);
  EXPECT_FALSE(std::filesystem::exists(out));
  ASSERT_EQ(AudioIn_StartBuffer(b), ENGINE_OK);
  run(500);
  ASSERT_EQ(AudioIn_StopBuffer(b), ENGINE_OK);
  // Asks the external soxi tool for the sample count, as a check on the header that does not
  // depend on this engine. It gives -1 when the tool cannot run or prints no number, which fails
  // the comparison.
  auto soxSamples = [&] {
    std::string cmd = "soxi -s '" + out + "' 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    long n = -1;
    if (p) {
      if (std::fscanf(p, "%ld", &n) != 1) n = -1;
      pclose(p);
    }
    return n;
  };
  std::string w = slurp(out);
  // 500 ms at 16 bytes per ms is 8000 bytes, or 4000 samples, after the 44-byte header.
  ASSERT_EQ(w.size(), 44u + 8000);
  EXPECT_EQ(soxSamples(), 4000);
  {
    // The lock ends with this block, before the restart, so that callbacks of the second recording
    // can take the mutex.
    std::lock_guard<std::mutex> g(sink.m);
    EXPECT_EQ(sink.events.back(), std::make_pair(int32_t{AUDIO_IN_RECORDED}, 8000u));
  }
  ASSERT_EQ(AudioIn_StartBuffer(b), ENGINE_OK);
  run(250);
  ASSERT_EQ(AudioIn_StopBuffer(b), ENGINE_OK);
  // Only the 250 ms of the second run are in the file; appending would have left 12000 bytes of
  // samples.
  EXPECT_EQ(slurp(out).size(), 44u + 4000);
  EXPECT_EQ(soxSamples(), 2000);
  // The second recording continues the source where the first stopped.
  w = slurp(out);
  uint16_t first;
  std::memcpy(&first, w.data() + 44, 2);
  EXPECT_EQ(first, static_cast<uint16_t>(4000 * 7));
  AudioIn_DeleteBuffer(&b);
  std::filesystem::remove(out);
}

TEST_F(AudioIn, PolicySixRawFileAndArgumentChecks) {
  const std::string out = tempPath("record.raw");
  AudioInBuffer* b = nullptr;
  EXPECT_EQ(AudioIn_CreateBuffer(&device_, &b, nullptr, AUDIO_IN_RECORD, 1, 8000, 16, nullptr, AUDIO_IN_RAW,
                                 AUDIO_IN_PER_BUFFER, nullptr),
            ENGINE_E_ARGUMENT);
  EXPECT_EQ(AudioIn_CreateBuffer(&device_, &b, nullptr, AUDIO_IN_RECORD, 1, 8000, 16, out.c_str(), 2,
                                 AUDIO_IN_PER_BUFFER, nullptr),
            ENGINE_E_ARGUMENT);
  // With this policy the file is opened at creation, so a missing directory is reported by the
  // create call and not by the start.
  EXPECT_EQ(AudioIn_CreateBuffer(&device_, &b, nullptr, AUDIO_IN_RECORD, 1, 8000, 16,
                                 "/nonexistent-dir/x.raw", AUDIO_IN_RAW, AUDIO_IN_PER_BUFFER, nullptr),
            AUDIO_E_RECORD_FILE);
  ASSERT_EQ(AudioIn_CreateBuffer(&device_, &b, nullptr, AUDIO_IN_RECORD, 1, 8000, 8, out.c_str(), AUDIO_IN_RAW,
                                 AUDIO_IN_PER_BUFFER, nullptr),
            ENGINE_OK);
  EXPECT_TRUE(std::filesystem::exists(out));  // opened at creation
  ASSERT_EQ(AudioIn_StartBuffer(b), ENGINE_OK);
  // 8-bit mono gives 8 bytes per ms, so 300 ms is 2400 bytes: two halves of 1024, with the last
  // 352 bytes not written.
  run(300);  // 8-bit: halves of 1024 bytes
  ASSERT_EQ(AudioIn_StopBuffer(b), ENGINE_OK);
  ASSERT_EQ(AudioIn_DeleteBuffer(&b), ENGINE_OK);
  // A raw file has no header, so its size is the sample bytes alone.
  EXPECT_EQ(std::filesystem::file_size(out), 2048u);
  std::filesystem::remove(out);
  AudioInDevice* d = nullptr;
  EXPECT_EQ(AudioIn_Initial(&d, 0x0201), ENGINE_E_VERSION);
}

}  // namespace
