// The sound layer: cursors on the virtual clock, looping and one-shot buffers, notifications,
// the wave output and capture from a wave file.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "win/clock.h"
#include "win/sound.h"

namespace {

using namespace win;

// Plays and records through the sound devices and compares positions and samples with exact
// numbers. The tests that depend on time hold a VirtualClock and move it with advance, so every
// expected cursor and file length is plain arithmetic on the format. The output or capture source
// is chosen before the device is created, and buffers are released before their device. For pcm(1,
// 8000, 16) a frame is 2 bytes and a second 16000, or 16 bytes per millisecond, the figure behind
// many of the checks.
WAVEFORMATEX pcm(WORD ch, DWORD rate, WORD bits) {
  return WAVEFORMATEX{WAVE_FORMAT_PCM, ch, rate, rate * ch * bits / 8u, static_cast<WORD>(ch * bits / 8), bits, 0};
}

// The process id keeps test processes that run side by side apart, and the stem keeps the tests of
// one process apart.
std::string tempName(const char* stem) {
  auto dir = std::filesystem::temp_directory_path() /
             ("vorn_sound_" + std::to_string(::getpid()) + "_" + stem + ".wav");
  return dir.string();
}

// A file that cannot be opened gives an empty string, which the callers' size checks then report.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Sound, LoopingCursorFollowsTheClockAndWavOutputKeepsSamples) {
  vorn::clock::VirtualClock clock;
  const std::string out = tempName("out");
  vorn::sound::setDevice("wav:" + out);
  SoundDevice* dev = nullptr;
  ASSERT_EQ(DirectSoundCreate(nullptr, &dev, nullptr), S_OK);
  const WAVEFORMATEX f = pcm(1, 8000, 16);
  // The primary format equals the buffer's, so the file can be compared with the written samples
  // exactly.
  ASSERT_EQ(dev->SetPrimaryFormat(f), S_OK);
  DSBUFFERDESC d{sizeof(DSBUFFERDESC), DSBCAPS_CTRLVOLUME | DSBCAPS_CTRLPAN | DSBCAPS_CTRLFREQUENCY, 1600, 0, &f};
  SoundBuffer* b = nullptr;
  ASSERT_EQ(dev->CreateSoundBuffer(d, &b), S_OK);
  void* p1;
  DWORD n1;
  // With DSBLOCK_ENTIREBUFFER the offset and size arguments do not count, so the two zeros still
  // lock all 1600 bytes.
  ASSERT_EQ(b->Lock(0, 0, &p1, &n1, nullptr, nullptr, DSBLOCK_ENTIREBUFFER), S_OK);
  ASSERT_EQ(n1, 1600u);
  // The values run from -9000 to 799 * 37 - 9000 = 20563, which fits 16 bits, and no two frames
  // are equal, so a shifted or repeated sample shows up.
  for (int i = 0; i < 800; ++i) reinterpret_cast<int16_t*>(p1)[i] = static_cast<int16_t>(i * 37 - 9000);
  ASSERT_EQ(b->Unlock(p1, n1, nullptr, 0), S_OK);
  ASSERT_EQ(b->Play(0, 0, DSBPLAY_LOOPING), S_OK);
  DWORD play = 99;
  vorn::clock::advance(10);
  b->GetCurrentPosition(&play, nullptr);
  EXPECT_EQ(play, 160u);  // 80 frames of 2 bytes in 10 ms
  // In total 110 ms have passed, or 1760 bytes; less one turn of 1600 that leaves 160 again.
  vorn::clock::advance(100);
  b->GetCurrentPosition(&play, nullptr);
  EXPECT_EQ(play, 160u);  // wrapped after 100 ms
  ASSERT_EQ(b->Stop(), S_OK);
  b->Release();
  dev->Release();
  const std::string w = slurp(out);
  // A 44-byte header, then 16 bytes for each of the 110 ms played.
  ASSERT_EQ(w.size(), 44u + 110 * 16);
  for (int i = 0; i < 110 * 8; ++i) {
    int16_t s;
    // Copied out because the string's bytes need not be aligned for int16_t.
    std::memcpy(&s, w.data() + 44 + 2 * i, 2);
    // File frames 800 to 879 are the second turn and must equal buffer frames 0 to 79.
    ASSERT_EQ(s, static_cast<int16_t>((i % 800) * 37 - 9000)) << i;
  }
  vorn::sound::setDevice("");
  std::filesystem::remove(out);
}

// Bytes the application holds locked are not played meanwhile (silence), and play again once
// unlocked.
TEST(Sound, BytesHeldLockedPlayAsSilence) {
  vorn::clock::VirtualClock clock;
  const std::string out = tempName("held");
  vorn::sound::setDevice("wav:" + out);
  SoundDevice* dev = nullptr;
  ASSERT_EQ(DirectSoundCreate(nullptr, &dev, nullptr), S_OK);
  const WAVEFORMATEX f = pcm(1, 8000, 16);
  ASSERT_EQ(dev->SetPrimaryFormat(f), S_OK);
  DSBUFFERDESC d{sizeof(DSBUFFERDESC), 0, 1600, 0, &f};
  SoundBuffer* b = nullptr;
  ASSERT_EQ(dev->CreateSoundBuffer(d, &b), S_OK);
  void *p1, *p2;
  DWORD n1, n2;
  ASSERT_EQ(b->Lock(0, 0, &p1, &n1, nullptr, nullptr, DSBLOCK_ENTIREBUFFER), S_OK);
  for (int i = 0; i < 800; ++i) reinterpret_cast<int16_t*>(p1)[i] = 1000;
  ASSERT_EQ(b->Unlock(p1, n1, nullptr, 0), S_OK);
  ASSERT_EQ(b->Play(0, 0, DSBPLAY_LOOPING), S_OK);
  // 1440 + 320 runs 160 bytes past the end, so the lock comes back in two parts: p1 for bytes 1440
  // to 1599 and p2 for bytes 0 to 159.
  ASSERT_EQ(b->Lock(1440, 320, &p1, &n1, &p2, &n2, 0), S_OK);  // frames 720..799 and 0..79
  // 150 ms are 1200 frames, one and a half turns, so the held frames are passed at file frames 0
  // to 79 and 720 to 879.
  vorn::clock::advance(150);
  ASSERT_EQ(b->Unlock(p1, n1, p2, n2), S_OK);
  // Another 800 frames make a full turn, which passes the same places at file frames 1520 to 1679,
  // now audible.
  vorn::clock::advance(100);
  ASSERT_EQ(b->Stop(), S_OK);
  b->Release();
  dev->Release();
  const std::string w = slurp(out);
  ASSERT_EQ(w.size(), 44u + 250 * 16);
  for (int i = 0; i < 250 * 8; ++i) {
    int16_t s;
    std::memcpy(&s, w.data() + 44 + 2 * i, 2);
    // The limit of 1200 is the file frame at which Unlock came; beyond it no frame may be silent.
    const bool held = i < 1200 && (i % 800 < 80 || i % 800 >= 720);
    ASSERT_EQ(s, held ? 0 : 1000) << i;
  }
  vorn::sound::setDevice("");
  std::filesystem::remove(out);
}

TEST(Sound, OneShotStopsAtItsEndAndSignalsOnce) {
  vorn::clock::VirtualClock clock;
  vorn::sound::setDevice("null");
  SoundDevice* dev = nullptr;
  ASSERT_EQ(DirectSoundCreate(nullptr, &dev, nullptr), S_OK);
  const WAVEFORMATEX f = pcm(2, 44100, 16);
  // 441 frames of 4 bytes last exactly 10 ms at 44100 frames per second.
  DSBUFFERDESC d{sizeof(DSBUFFERDESC), DSBCAPS_STATIC | DSBCAPS_CTRLPOSITIONNOTIFY, 4 * 441, 0, &f};
  SoundBuffer* b = nullptr;
  ASSERT_EQ(dev->CreateSoundBuffer(d, &b), S_OK);
  std::atomic<int> ends{0};
  // The offset is that of the buffer's last byte, 1763. The lambda captures nothing, so it
  // converts to a plain function pointer and reaches the counter through its context argument.
  DSBPOSITIONNOTIFY n{4 * 441 - 1, [](void* c) { ++*static_cast<std::atomic<int>*>(c); }, &ends};
  // Positions are set while the buffer is stopped, as DirectSound requires.
  ASSERT_EQ(b->SetNotificationPositions(1, &n), S_OK);
  ASSERT_EQ(b->Play(0, 0, 0), S_OK);
  DWORD st = 0;
  // One millisecond short of the end, so the buffer must still be playing.
  vorn::clock::advance(9);
  b->GetStatus(&st);
  EXPECT_EQ(st, DSBSTATUS_PLAYING);
  // At 39 ms a looping buffer would have passed its end three times; a count of 1 therefore shows
  // that playback stopped there.
  vorn::clock::advance(30);
  b->GetStatus(&st);
  EXPECT_EQ(st, 0u);
  EXPECT_EQ(ends.load(), 1);
  b->Release();
  dev->Release();
  vorn::sound::setDevice("");
}

TEST(Sound, LostBufferRefusesLockUntilRestored) {
  vorn::sound::setDevice("null");
  SoundDevice* dev = nullptr;
  ASSERT_EQ(DirectSoundCreate(nullptr, &dev, nullptr), S_OK);
  const WAVEFORMATEX f = pcm(1, 8000, 8);
  DSBUFFERDESC d{sizeof(DSBUFFERDESC), 0, 800, 0, &f};
  SoundBuffer* b = nullptr;
  ASSERT_EQ(dev->CreateSoundBuffer(d, &b), S_OK);
  // The 2 is the number of Restore calls that still fail; the third one succeeds.
  vorn::sound::loseBuffer(b, 2);
  void* p1;
  DWORD n1, st;
  EXPECT_EQ(b->Lock(0, 10, &p1, &n1, nullptr, nullptr, 0), DSERR_BUFFERLOST);
  b->GetStatus(&st);
  EXPECT_EQ(st, DSBSTATUS_BUFFERLOST);
  EXPECT_EQ(b->Restore(), DSERR_BUFFERLOST);
  EXPECT_EQ(b->Restore(), DSERR_BUFFERLOST);
  EXPECT_EQ(b->Restore(), S_OK);
  EXPECT_EQ(b->Lock(0, 10, &p1, &n1, nullptr, nullptr, 0), S_OK);
  EXPECT_EQ(b->SetVolume(-100), DSERR_INVALIDCALL);  // no volume control asked for
  EXPECT_EQ(dev->SetPrimaryFormat(pcm(3, 8000, 16)), DSERR_BADFORMAT);
  b->Release();
  dev->Release();
  vorn::sound::setDevice("");
}

TEST(Sound, CaptureFromWaveFileFollowsTheClock) {
  vorn::clock::VirtualClock clock;
  const std::string src = tempName("src");
  {
    std::vector<int16_t> s(8000);
    // Each sample is three times its frame number, at most 23997, so any captured value tells
    // which source frame it came from.
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<int16_t>(i * 3);
    // The stream is closed at the end of this block, so the file is complete before the capture
    // opens it.
    std::ofstream o(src, std::ios::binary);
    auto put32 = [&](uint32_t v) { o.write(reinterpret_cast<const char*>(&v), 4); };
    auto put16 = [&](uint16_t v) { o.write(reinterpret_cast<const char*>(&v), 2); };
    o.write("RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes: 36 more header bytes plus 16000 of data.
    put32(36 + 16000);
    o.write("WAVEfmt ", 8);
    put32(16);
    // In order: PCM tag, channels, frame rate, bytes per second, bytes per frame, bits per sample.
    put16(1); put16(1); put32(8000); put32(16000); put16(2); put16(16);
    o.write("data", 4);
    put32(16000);
    o.write(reinterpret_cast<const char*>(s.data()), 16000);
  }
  vorn::sound::setCaptureSource("wav:" + src);
  CaptureDevice* dev = nullptr;
  ASSERT_EQ(DirectSoundCaptureCreate(nullptr, &dev, nullptr), S_OK);
  const WAVEFORMATEX f = pcm(1, 8000, 16);
  // 4000 bytes hold 2000 frames, or 250 ms, so the source of one second fills the ring four times
  // over.
  DSCBUFFERDESC d{sizeof(DSCBUFFERDESC), 0, 4000, 0, &f};
  CaptureBuffer* b = nullptr;
  ASSERT_EQ(dev->CreateCaptureBuffer(d, &b), S_OK);
  ASSERT_EQ(b->Start(DSCBSTART_LOOPING), S_OK);
  vorn::clock::advance(150);
  DWORD cap = 0;
  b->GetCurrentPosition(&cap, nullptr);
  EXPECT_EQ(cap, 2400u);
  void *p1, *p2;
  DWORD n1, n2;
  // The range ends before the end of the ring, so all 1200 frames lie in the first part.
  ASSERT_EQ(b->Lock(0, 2400, &p1, &n1, &p2, &n2, 0), S_OK);
  for (int i = 0; i < 1200; ++i) ASSERT_EQ(static_cast<int16_t*>(p1)[i], i * 3);
  // A reader that falls a whole buffer behind keeps what it locked: those frames are lost to
  // the capture (an overrun), the rest of the buffer goes on.
  vorn::clock::advance(300);
  b->GetCurrentPosition(&cap, nullptr);
  // 7200 bytes modulo 4000 is 3200: the cursor moves on across the held bytes although nothing is
  // written there.
  EXPECT_EQ(cap, (2400u + 4800u) % 4000u);
  for (int i = 0; i < 1200; ++i) ASSERT_EQ(static_cast<int16_t*>(p1)[i], i * 3);
  EXPECT_EQ(static_cast<int16_t*>(p1)[1200], int16_t(3200 * 3));  // frame 3200, written after the wrap
  b->Unlock(p1, n1, p2, n2);
  // Buffer frame 0 is next due at source frame 4000, 500 ms from the start and so after the unlock
  // at 450 ms. Its new value is 12000, where the held one was 0.
  vorn::clock::advance(300);
  b->GetCurrentPosition(&cap, nullptr);
  EXPECT_NE(static_cast<int16_t*>(p1)[0], 0);  // written again once unlocked
  b->Stop();
  b->Release();
  dev->Release();
  vorn::sound::setCaptureSource("");
  std::filesystem::remove(src);
}

// Name and type match without regard to case, but the type must match as a whole: WAVE does not
// find WAV.
TEST(Sound, WaveResourcesAreFoundByNameAndType) {
  RegisterWaveResource("Chime", "WAV", "abc", 3);
  std::string d;
  EXPECT_TRUE(FindWaveResource("CHIME", "wav", &d));
  EXPECT_EQ(d, "abc");
  EXPECT_FALSE(FindWaveResource("Chime", "WAVE", &d));
  UnregisterWaveResource("Chime", "WAV");
  EXPECT_FALSE(FindWaveResource("Chime", "WAV", &d));
}

}  // namespace
