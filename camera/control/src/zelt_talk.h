// The viewer control's talk-back: the capture, the packer that sends five G.729 frames per 50 ms
// of captured sound as one media frame, the talk request handshake with the camera, and the
// playback volume and mute settings.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#include "vorn/control/control_settings.h"
#include "vorn/control/panes.h"
#include "vorn/control/stream_client.h"
#include "vorn/engine/audio_in.h"
#include "vorn/engine/g729.h"

namespace vorn::control {

inline constexpr uint32_t kMsgTalkReset = 4228;
inline constexpr uint32_t kMsgNotice = 3025;  // wParam status type, lParam value

// The player's volume level for a volume of 0..100: 0 for 0, else 3400 + 16 x volume.
uint32_t Talk_VolumeLevel(int32_t volume);

// What the talk-back asks of the control that owns it.
class TalkHost {
 public:
  virtual ~TalkHost() = default;
  // PostMessage to the control window when it is a window (any thread).
  virtual void post(uint32_t message, uintptr_t wParam, intptr_t lParam) = 0;
  // Repaint the control window; refresh the bottom pane's buttons (window or status thread).
  virtual void repaint() = 0;
  virtual void refreshButtons() = 0;
  virtual void releaseCursorClip() = 0;
  // The camera's audio mode of status 12 (2: half-duplex).
  virtual int32_t serverAudioMode() = 0;
  // The player channel's playback on (1) or off (0), when there is a channel.
  virtual void setPlayback(int32_t on) = 0;
  // The playback switch and volume level (options 0x22), when streaming and a channel exists.
  virtual void applyAudio(int32_t playbackOn, uint32_t level) = 0;
  // The settings instance (ControlID) the audio values are saved under.
  virtual int32_t settingsInstance() = 0;
};

// Owned by the control. The window thread calls create, the messages, reset and the release;
// the stream client's status thread calls the three status entries; the capture thread runs
// the packer. Destruction: releaseCapture (which also stops talk on the session) before the
// session goes, closeEncoder after (the destructor does both); setSession(nullptr) before the
// session is destroyed.
class ZeltTalk {
 public:
  static constexpr uint32_t kBlockBytes = 800;  // 50 ms at 8 kHz, 16 bits
  static constexpr uint32_t kHeldBytes = 3200;

  ZeltTalk(TalkHost& host, ControlSettings& settings);
  ~ZeltTalk();
  ZeltTalk(const ZeltTalk&) = delete;
  ZeltTalk& operator=(const ZeltTalk&) = delete;

  // The capture device and buffer, then the encoder: 0, -101 (device), -102 (buffer) or -151
  // (encoder). After a failure talk stays unavailable; the session still runs.
  int32_t create();
  // Stops talk on the session, stops and deletes the capture buffer and releases the device.
  void releaseCapture();
  void closeEncoder();

  // The session that talk goes through (null: none).
  void setSession(StreamSession* session);

  // The session's talk-back data callback (user: this ZeltTalk): starts the capture and
  // answers 0x60003, the packer pushes its frames.
  static int32_t talkData(void* user, const uint8_t** data, uint32_t* length);
  // The capture callback (user: this ZeltTalk): code 7 feeds the packer.
  static void captured(void* user, int32_t code, const void* data, uint32_t length);

  // Messages 4225 (mute), 4226 (talk button), 4227 (volume), 4228 (talk reset); false for
  // another message.
  bool onMessage(uint32_t message, uintptr_t wParam, intptr_t lParam);
  // Status 17 (the camera streams the talk channel), 18 (it stopped), 15 and 22 (talk refused).
  void onTalkStreaming();
  void onTalkStopped();
  void onTalkRefused(int32_t type);
  // A new connection: talk state 0, no stop pending.
  void reset();

  // 0 idle, 1 requesting, 2 talking, 3 stopping.
  int32_t state() const { return state_.load(); }
  bool isTalking() const { return state() == 2; }
  bool stopPending() const { return pending_.load(); }
  // Frames handed to the session since creation (those it took and those it refused).
  uint32_t framesPacked() const { return packed_.load(); }

 private:
  void setState(int32_t state);  // under the talk lock
  void startTalk();
  void stopTalk();
  void afterAudioChange();
  void pack(const uint8_t* data, uint32_t length);
  void packFrame();

  TalkHost& host_;
  ControlSettings& settings_;
  AudioInDevice* device_ = nullptr;
  AudioInBuffer* buffer_ = nullptr;
  std::mutex captureLock_;  // the buffer between the session's start of capture and its release
  G729Encoder* encoder_ = nullptr;
  std::atomic<StreamSession*> session_{nullptr};

  std::mutex lock_;  // the talk lock: state and pending flag
  std::atomic<int32_t> state_{0};
  std::atomic<bool> pending_{false};

  // Capture thread only.
  alignas(int16_t) uint8_t held_[kHeldBytes];
  uint32_t fill_ = 0;
  uint8_t frame_[128];
  std::atomic<uint32_t> packed_{0};
};

}  // namespace vorn::control
