// Audio output on the sound layer's null and wave-file devices, driven on the virtual clock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_internal.h"
#include "vorn/engine/audio_out.h"
#include "win/clock.h"
#include "win/sound.h"

namespace {

// Drives the output engine through its public calls and checks callbacks, state codes, limits and
// rendered samples. The sound device is selected before the engine is opened, and every buffer has
// to be deleted before the engine can be released. Time is virtual: run advances the clock and
// lets the play thread finish a pass after each step, so the callbacks to expect follow from the
// time advanced. A Recorder, passed as the user pointer, collects callbacks under its own mutex
// and can fill buffers with a running count that is later found again in the wave file.
void* const kWindow = reinterpret_cast<void*>(0x10);
constexpr VersionWord kVersion = 1;  // 1.0.0

std::string tempPath(const std::string& stem) {
  return (std::filesystem::temp_directory_path() / ("vorn_aout_" + std::to_string(::getpid()) + "_" + stem)).string();
}

// Builds a wave image with a fixed 44-byte header. The tests patch it by offset: RIFF size at 4,
// fmt size at 16, format tag at 20, the data chunk's name at 36 and its size at 40.
std::string waveImage(uint16_t ch, uint32_t rate, uint16_t bits, const std::string& data) {
  std::string s;
  auto put32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i))); };
  auto put16 = [&](uint16_t v) { s.push_back(static_cast<char>(v)); s.push_back(static_cast<char>(v >> 8)); };
  s += "RIFF";
  put32(static_cast<uint32_t>(36 + data.size()));
  s += "WAVEfmt ";
  put32(16);
  // For one channel at 8000 Hz and 16 bits this gives 16000 bytes per second and 2 bytes per
  // frame.
  put16(1); put16(ch); put32(rate); put32(rate * ch * bits / 8); put16(static_cast<uint16_t>(ch * bits / 8)); put16(bits);
  s += "data";
  put32(static_cast<uint32_t>(data.size()));
  return s + data;
}

// The pointer is kept for comparing addresses only; the tests do not read through it after the
// callback has returned.
struct Event {
  int32_t code;
  void* pointer;
  uint32_t value;
};

// The mutex guards the events and the running count. The pattern switch is set before the buffer
// is created, so no callback can see it change.
struct Recorder {
  std::mutex m;
  std::vector<Event> events;
  int16_t next = 0;  // fill pattern: a running sample count
  bool pattern = false;
  static int32_t cb(void* user, int32_t code, void* p, uint32_t v) {
    auto* r = static_cast<Recorder*>(user);
    std::lock_guard<std::mutex> g(r->m);
    // The value of a fill event is in bytes, so v / 2 samples are written: a half of 1280 bytes
    // uses up 640 counts.
    if (code == AUDIO_CODE_FILL && r->pattern)
      for (uint32_t i = 0; i < v / 2; ++i) static_cast<int16_t*>(p)[i] = r->next++;
    r->events.push_back({code, p, v});
    return 0;
  }
  // Takes the mutex itself, so it must not be called by a thread that already holds it; std::mutex
  // is not recursive.
  size_t count() {
    std::lock_guard<std::mutex> g(m);
    return events.size();
  }
  // Polls until n events have arrived. The limit is 60 s of real time, because the virtual clock
  // stands still while this thread waits. The mutex is free between polls, so callbacks can get
  // through, and false makes a missing callback fail the test instead of hanging it.
  bool waitFor(size_t n) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (count() < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
};

// Moves the clock in 10 ms steps; after each the play thread makes a whole pass.
void run(AudioOutEngine* e, uint32_t ms) {
  for (uint32_t t = 0; t < ms; t += 10) {
    vorn::clock::advance(10);
    // A failed assertion here leaves only this helper; the calling test goes on.
    ASSERT_TRUE(vorn::engine::audioOutWaitPass(e));
  }
}

class AudioOut : public ::testing::Test {
 protected:
  void SetUp() override {
    vorn::sound::setDevice("null");
    ASSERT_EQ(AudioOut_Initial(kWindow, &engine_, kVersion), ENGINE_OK);
  }
  void TearDown() override {
    // A test may have released the engine itself, which leaves the pointer null.
    if (engine_) {
      EXPECT_EQ(AudioOut_Release(&engine_), ENGINE_OK);
    }
    vorn::sound::setDevice("");
  }
  // As a member it exists before SetUp opens the engine and outlives the release in TearDown.
  vorn::clock::VirtualClock clock_;
  AudioOutEngine* engine_ = nullptr;
};

TEST_F(AudioOut, InitialChecksVersionWindowAndSetsTheDefaultFormat) {
  AudioOutEngine* e = nullptr;
  // The refused calls use a pointer of their own, so the fixture's engine is not touched by them.
  EXPECT_EQ(AudioOut_Initial(kWindow, &e, 0x0101), ENGINE_E_VERSION);
  EXPECT_EQ(AudioOut_Initial(nullptr, &e, kVersion), ENGINE_E_HANDLE);
  AudioOutFormat f{};
  ASSERT_EQ(AudioOut_GetOutPutFormat(&engine_, &f), ENGINE_OK);
  EXPECT_EQ(f.channels, 2u);
  EXPECT_EQ(f.samplesPerSecond, 44100u);
  EXPECT_EQ(f.bitsPerSample, 16u);
  EXPECT_EQ(AudioOut_SetOutPutFormat(&engine_, 3, 8000, 16), AUDIO_E_FORMAT);
  uint8_t v[4];
  EXPECT_EQ(AudioOut_GetVersionInfo(v, v + 1, v + 2, v + 3), ENGINE_OK);
  // Packs the four parts into decimal digits: 1001 stands for 1, 0, 0, 1.
  EXPECT_EQ(v[0] * 1000 + v[1] * 100 + v[2] * 10 + v[3], 1001);
}

TEST_F(AudioOut, StreamFillsTheSecondHalfFirstThenAlternates) {
  Recorder rec;
  AudioOutBuffer* b = nullptr;
  const uint32_t half = 1280;  // 80 ms at 8 kHz mono 16-bit
  ASSERT_EQ(AudioOut_CreateStreamBuffer(engine_, &b, half, 1, 1, 8000, 16, &rec, Recorder::cb), ENGINE_OK);
  ASSERT_EQ(AudioOut_PlayBuffer(b), ENGINE_OK);
  // The clock has not moved yet, so the first fill must come from starting the buffer and not from
  // playback progress.
  ASSERT_TRUE(rec.waitFor(1));
  // 400 ms is five halves of 80 ms. With the fill at the start, at least five events are due.
  run(engine_, 400);
  ASSERT_TRUE(rec.waitFor(5));
  {
    // Released before the delete: the play thread calls back into the recorder under the
    // engine's lock.
    std::lock_guard<std::mutex> g(rec.m);
    // The first half is already playing at the start, so the first fill goes to the second half.
    // Even events must therefore point there, and odd ones exactly one half lower.
    auto* second = static_cast<uint8_t*>(rec.events[0].pointer);
    for (size_t i = 0; i < rec.events.size(); ++i) {
      EXPECT_EQ(rec.events[i].code, AUDIO_CODE_FILL);
      EXPECT_EQ(rec.events[i].value, half);
      EXPECT_EQ(rec.events[i].pointer, i % 2 == 0 ? second : second - half) << i;
    }
  }
  AudioOut_DeleteBuffer(&b);
  EXPECT_EQ(b, nullptr);
}

TEST_F(AudioOut, StateWarningsAndOptionLimits) {
  AudioOutBuffer* b = nullptr;
  // A stream buffer may be created without a callback.
  ASSERT_EQ(AudioOut_CreateStreamBuffer(engine_, &b, 800, 2, 2, 22050, 16, nullptr, nullptr), ENGINE_OK);
  int32_t st = 0;
  EXPECT_EQ(AudioOut_StopBuffer(b), AUDIO_W_STOPPED);
  EXPECT_EQ(AudioOut_PlayBuffer(b), ENGINE_OK);
  EXPECT_EQ(AudioOut_PlayBuffer(b), AUDIO_W_PLAYING);
  EXPECT_EQ(AudioOut_PauseBuffer(b), ENGINE_OK);
  EXPECT_EQ(AudioOut_PauseBuffer(b), AUDIO_W_PAUSED);
  AudioOut_GetBufferStatus(b, &st);
  EXPECT_EQ(st, AUDIO_PAUSED);
  EXPECT_EQ(AudioOut_StopBuffer(b), ENGINE_OK);
  AudioOut_GetBufferStatus(b, &st);
  EXPECT_EQ(st, AUDIO_STOPPED);
  EXPECT_EQ(AudioOut_ResetBuffer(b), ENGINE_OK);

  struct Case {
    int32_t volume, pan;
    uint32_t frequency, mask;
    int32_t result;
  };
  // The mask selects what is applied: 1 volume, 2 pan, 4 frequency. The last row has mask 0, so
  // its out-of-range values are ignored and the call succeeds. All rows act on one buffer, and the
  // accepted ones leave the values -5000, 5000 and 100 that are read back below.
  const Case cases[] = {
      {1, 0, 0, 1, AUDIO_E_VOLUME},      {-5001, 0, 0, 1, AUDIO_E_VOLUME}, {-5000, 0, 0, 1, ENGINE_OK},
      {0, 5001, 0, 2, AUDIO_E_PAN},      {0, -5001, 0, 2, AUDIO_E_PAN},    {0, 5000, 0, 2, ENGINE_OK},
      {0, 0, 99, 4, AUDIO_E_FREQUENCY},  {0, 0, 100001, 4, AUDIO_E_FREQUENCY},
      {0, 0, 100, 4, ENGINE_OK},         {1, 5001, 99, 0, ENGINE_OK},
  };
  for (const Case& c : cases)
    EXPECT_EQ(AudioOut_SetBufferOptions(b, c.volume, c.pan, c.frequency, c.mask), c.result)
        << c.volume << " " << c.pan << " " << c.frequency << " " << c.mask;
  // None of the starting values equals an expected result, so the checks below pass only if the
  // call fills them in.
  AudioOutOptions o{0, 0, 0, 7};
  ASSERT_EQ(AudioOut_GetBufferOptions(b, &o), ENGINE_OK);
  EXPECT_EQ(o.volume, -5000);  // sent as silence, reported at the limit
  EXPECT_EQ(o.pan, 5000);      // sent as one side only, reported clamped
  EXPECT_EQ(o.frequency, 100u);
  win::LONG sent = 0;
  // Looks at the sound layer's own buffer, past the engine's report: the limits -5000 and 5000
  // arrive there as -10000 and 10000.
  vorn::engine::audioOutSoundBuffer(b)->GetVolume(&sent);
  EXPECT_EQ(sent, -10000);
  vorn::engine::audioOutSoundBuffer(b)->GetPan(&sent);
  EXPECT_EQ(sent, 10000);
  uint32_t size = 0;
  EXPECT_EQ(AudioOut_GetBufferSize(b, &size), ENGINE_OK);
  EXPECT_EQ(size, sizeof(win::WAVEFORMATEX));
  EXPECT_EQ(AudioOut_DeleteBuffer(&b), ENGINE_OK);
}

TEST_F(AudioOut, ThirtyFirstBufferIsRefusedAndReleaseWaitsForTheTable) {
  // One buffer per slot fills the table exactly, so the next valid create has nowhere to go.
  std::vector<AudioOutBuffer*> bs(kAudioOutSlots);
  for (auto& b : bs) ASSERT_EQ(AudioOut_CreateStreamBuffer(engine_, &b, 64, 1, 1, 8000, 8, nullptr, nullptr), ENGINE_OK);
  AudioOutBuffer* extra = nullptr;
  EXPECT_EQ(AudioOut_CreateStreamBuffer(engine_, &extra, 64, 1, 1, 8000, 8, nullptr, nullptr), AUDIO_E_TABLE_FULL);
  // The table is still full here, yet the bad argument is what gets reported: arguments are
  // checked before a free slot is looked for.
  EXPECT_EQ(AudioOut_CreateStreamBuffer(engine_, &extra, 64, 4, 1, 8000, 8, nullptr, nullptr), ENGINE_E_ARGUMENT);
  // A refused release must leave the pointer and the engine usable, or the remaining buffers could
  // no longer be deleted.
  EXPECT_EQ(AudioOut_Release(&engine_), AUDIO_E_BUFFERS_LEFT);
  ASSERT_NE(engine_, nullptr);
  for (auto& b : bs) ASSERT_EQ(AudioOut_DeleteBuffer(&b), ENGINE_OK);
  EXPECT_EQ(AudioOut_Release(&engine_), ENGINE_OK);  // the refused release left it releasable
  EXPECT_EQ(engine_, nullptr);
}

TEST_F(AudioOut, StaticBufferFromResourceReportsItsEndOnce) {
  const std::string pcm(800, '\x10');  // 100 ms at 8 kHz mono 8-bit
  const std::string image = waveImage(1, 8000, 8, pcm);
  // Registered in lower case and queried below as "Chime": resource names are matched without
  // regard to case.
  win::RegisterWaveResource("chime", "WAV", image.data(), image.size());
  AudioOutWavInfo info{"Chime", 0, 0, 0, 0, 0};
  ASSERT_EQ(AudioOut_GetWAVInfo(&info), ENGINE_OK);
  EXPECT_EQ(info.channels, 1u);
  EXPECT_EQ(info.samplesPerSecond, 8000u);
  EXPECT_EQ(info.bitsPerSample, 8u);
  EXPECT_EQ(info.headerSize, 44u);
  EXPECT_EQ(info.dataSize, 800u);
  Recorder rec;
  AudioOutBuffer* b = nullptr;
  ASSERT_EQ(AudioOut_CreateStaticBuffer(engine_, &b, "chime", 1, &rec, Recorder::cb), ENGINE_OK);
  ASSERT_EQ(AudioOut_PlayBuffer(b), ENGINE_OK);
  // The sound lasts 100 ms. At 90 ms no end may be reported; the 30 ms that follow take it past
  // the end.
  run(engine_, 90);
  EXPECT_EQ(rec.count(), 0u);
  run(engine_, 30);
  ASSERT_TRUE(rec.waitFor(1));
  // A further 200 ms shows that the end is not reported again on later passes.
  run(engine_, 200);
  EXPECT_EQ(rec.count(), 1u);
  EXPECT_EQ(rec.events[0].code, AUDIO_CODE_END);
  int32_t st = 0;
  AudioOut_GetBufferStatus(b, &st);
  EXPECT_EQ(st, AUDIO_STOPPED);
  // The buffer goes before the resource is unregistered and before the recorder it calls leaves
  // scope.
  AudioOut_DeleteBuffer(&b);
  win::UnregisterWaveResource("chime", "WAV");
}

TEST_F(AudioOut, WaveFilesAreCheckedBeforeUse) {
  const std::string good = waveImage(1, 8000, 16, std::string(100, '\0'));
  struct Case {
    const char* what;
    std::string image;
    int32_t result;
  };
  // The patches below pass explicit lengths, because their literals contain zero bytes that would
  // otherwise end the string early.
  std::string extraTooLong = waveImage(1, 8000, 16, std::string(100, '\0'));
  // A non-PCM fmt chunk of 18 bytes whose extra size claims 40 bytes.
  extraTooLong.replace(16, 4, std::string("\x12\0\0\0", 4));
  extraTooLong.replace(20, 2, std::string("\x02\0", 2));
  // Goes in right after the 16 bytes of the fmt body. The chunk's 18 bytes end with this field, so
  // none of the 40 claimed bytes can lie inside it.
  extraTooLong.insert(36, std::string("\x28\0", 2));
  // Two bytes were inserted, so the RIFF size grows from 136 to 138 (0x8A); only the extra size is
  // left inconsistent.
  extraTooLong.replace(4, 4, std::string("\x8a\0\0\0", 4));
  std::string dataTooLong = good;
  // Claims 0x1000, or 4096, bytes of samples where the file holds 100.
  dataTooLong.replace(40, 4, std::string("\x00\x10\0\0", 4));
  std::string notRiff = good;
  notRiff.replace(0, 4, "RIFX");
  const Case cases[] = {
      {"valid", good, ENGINE_OK},
      {"fmt extra past its chunk", extraTooLong, AUDIO_E_WAVE_FILE},
      {"data past the file", dataTooLong, AUDIO_E_WAVE_FILE},
      {"first chunk not RIFF", notRiff, AUDIO_E_WAVE_FILE},
      {"empty data", waveImage(1, 8000, 16, ""), AUDIO_E_WAVE_EMPTY},
  };
  for (const Case& c : cases) {
    const std::string path = tempPath("check.wav");
    std::ofstream(path, std::ios::binary) << c.image;
    AudioOutBuffer* b = nullptr;
    // The pointer is fresh in each round and stays null when creation is refused, which the
    // cleanup below relies on.
    EXPECT_EQ(AudioOut_CreateStaticBuffer(engine_, &b, path.c_str(), 1, nullptr, nullptr), c.result) << c.what;
    if (b) AudioOut_DeleteBuffer(&b);
    std::filesystem::remove(path);
  }
  AudioOutBuffer* b = nullptr;
  EXPECT_EQ(AudioOut_CreateStaticBuffer(engine_, &b, "no such sound", 1, nullptr, nullptr), AUDIO_E_WAVE_FILE);
  EXPECT_EQ(AudioOut_CreateStaticBuffer(engine_, &b, nullptr, 1, nullptr, nullptr), ENGINE_E_ARGUMENT);
  AudioOutWavInfo info{"no such sound", 0, 0, 0, 0, 0};
  // The same unknown name gives a different code here than in the create call above.
  EXPECT_EQ(AudioOut_GetWAVInfo(&info), ENGINE_E_PLATFORM);
}

TEST_F(AudioOut, LostBufferIsRestoredInBoundedTries) {
  AudioOutBuffer* b = nullptr;
  ASSERT_EQ(AudioOut_CreateStreamBuffer(engine_, &b, 800, 1, 1, 8000, 16, nullptr, nullptr), ENGINE_OK);
  vorn::sound::loseBuffer(vorn::engine::audioOutSoundBuffer(b), 3);
  // The call runs on another thread so that this one can keep advancing the clock; a wait on
  // virtual time inside it would otherwise have nobody to end it.
  auto play = std::async(std::launch::async, [b] { return AudioOut_PlayBuffer(b); });
  while (play.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) vorn::clock::advance(10);
  EXPECT_EQ(play.get(), ENGINE_OK);
  // Stopped first, because a buffer that is still playing would answer the next play with
  // AUDIO_W_PLAYING.
  AudioOut_StopBuffer(b);
  vorn::sound::loseBuffer(vorn::engine::audioOutSoundBuffer(b), -1);  // never comes back
  const uint64_t start = vorn::clock::nowMs();
  auto refused = std::async(std::launch::async, [b] { return AudioOut_PlayBuffer(b); });
  while (refused.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) vorn::clock::advance(10);
  EXPECT_EQ(refused.get(), ENGINE_E_PLATFORM);
  // The bound is in virtual time: giving up may take fewer than 5000 ms of the clock advanced
  // above.
  EXPECT_LT(vorn::clock::nowMs() - start, 5000u);
  AudioOut_DeleteBuffer(&b);
}

TEST(AudioOutWave, StreamIntoTheWaveDeviceGivesBackItsSamples) {
  vorn::clock::VirtualClock clock;
  const std::string path = tempPath("mix.wav");
  vorn::sound::setDevice("wav:" + path);
  AudioOutEngine* e = nullptr;
  ASSERT_EQ(AudioOut_Initial(kWindow, &e, kVersion), ENGINE_OK);
  // The output format is set to that of the stream, so that samples can be compared one to one,
  // with no conversion between them.
  ASSERT_EQ(AudioOut_SetOutPutFormat(&e, 1, 8000, 16), ENGINE_OK);
  Recorder rec;
  rec.pattern = true;
  AudioOutBuffer* b = nullptr;
  const uint32_t half = 1280;
  ASSERT_EQ(AudioOut_CreateStreamBuffer(e, &b, half, 1, 1, 8000, 16, &rec, Recorder::cb), ENGINE_OK);
  ASSERT_EQ(AudioOut_PlayBuffer(b), ENGINE_OK);
  ASSERT_TRUE(rec.waitFor(1));
  run(e, 480);
  ASSERT_EQ(AudioOut_StopBuffer(b), ENGINE_OK);
  ASSERT_EQ(AudioOut_DeleteBuffer(&b), ENGINE_OK);
  // The file is read only after the engine has been released, when nothing more is written to it.
  ASSERT_EQ(AudioOut_Release(&e), ENGINE_OK);
  vorn::sound::setDevice("");
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string w = ss.str();
  std::filesystem::remove(path);
  // 480 ms at 16 bytes per ms is 7680 bytes after the header.
  ASSERT_EQ(w.size(), 44u + 480 * 16);
  // The first half plays the silence of creation, then the callback's samples in order.
  for (int i = 0; i < 480 * 8; ++i) {
    int16_t s;
    std::memcpy(&s, w.data() + 44 + 2 * i, 2);
    // A half is 640 samples: samples 0 to 639 are silent, sample 640 is count 0 and the last,
    // 3839, is count 3199.
    ASSERT_EQ(s, i < 640 ? 0 : i - 640) << i;
  }
}

}  // namespace
