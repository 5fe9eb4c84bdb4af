// The viewer control's talk-back: capture, G.729 packer, talk handshake, volume and mute.
#include "zelt_talk.h"

#include <atomic>
#include <cstring>

#include "vorn/control/media_frame_header.h"
#include "win/clock.h"

namespace vorn::control {

namespace {

// Turns captured sound into G.729 media frames for the stream session and keeps the talk button's
// state in step with it. The session starts the capture by calling talkData. Blocks then run from
// captured through pack to packFrame, which pushes each finished frame to the session. Window
// messages and the session's status entries move the talk state and the pending stop under lock_,
// while captureLock_ guards the capture buffer. Stopping puts the session before the capture,
// because the capture's stop waits for the packer.
constexpr uint32_t kBlockSamples = 80;
// Five frames of 80 samples at two bytes each make 800 bytes, the size of kBlockBytes. The
// constants must change together, or packFrame reads more or less than pack removes.
constexpr uint32_t kFramesPerPacket = 5;

// The settings are plain integers that the window thread writes while the capture thread reads
// RecMute, so both sides go through atomic_ref.
int32_t readSetting(int32_t& field) { return std::atomic_ref<int32_t>(field).load(); }
void writeSetting(int32_t& field, int32_t value) { std::atomic_ref<int32_t>(field).store(value); }

}  // namespace

// Zero is a case of its own, since the formula alone would give 3400 for it. A volume of 1 gives
// 3416 and 100 gives 5000.
uint32_t Talk_VolumeLevel(int32_t volume) { return volume == 0 ? 0 : static_cast<uint32_t>(3400 + 16 * volume); }

ZeltTalk::ZeltTalk(TalkHost& host, ControlSettings& settings) : host_(host), settings_(settings) {}

// The capture goes first: its stop waits for the packer, which uses the encoder until then. A
// session still set here must be alive, because releaseCapture stops talk on it.
ZeltTalk::~ZeltTalk() {
  releaseCapture();
  closeEncoder();
}

int32_t ZeltTalk::create() {
  if (AudioIn_Initial(&device_, 1) != 0) {
    device_ = nullptr;
    return -101;
  }
  if (AudioIn_CreateBuffer(&device_, &buffer_, this, AUDIO_IN_CALLBACK, 1, 8000, 16, nullptr, 0, 0, &captured) != 0) {
    buffer_ = nullptr;
    AudioIn_Release(&device_);
    return -102;
  }
  G729EncDesc desc{};
  desc.version = kG729EncVersion;
  desc.dtx = 1;  // not taken: the flags do not give it
  // The device and buffer stay open after this failure. Captured blocks still arrive then, and
  // packFrame drops them for want of an encoder.
  if (G729Enc_Open(&encoder_, &desc) != 0 || !encoder_) {
    encoder_ = nullptr;
    return -151;
  }
  return 0;
}

void ZeltTalk::releaseCapture() {
  // A packer waiting for a free block ends once talk-back stops (see stopTalk).
  if (StreamSession* s = session_.load()) StreamClient_StopTalk(s);
  std::lock_guard<std::mutex> g(captureLock_);
  if (buffer_) {
    AudioIn_StopBuffer(buffer_);
    AudioIn_DeleteBuffer(&buffer_);
  }
  if (device_) AudioIn_Release(&device_);
}

void ZeltTalk::closeEncoder() {
  if (encoder_) G729Enc_Close(&encoder_);
}

void ZeltTalk::setSession(StreamSession* session) { session_.store(session); }

int32_t ZeltTalk::talkData(void* user, const uint8_t** data, uint32_t* length) {
  auto* self = static_cast<ZeltTalk*>(user);
  if (self) {
    std::lock_guard<std::mutex> g(self->captureLock_);
    // The lock keeps this start from touching a buffer that releaseCapture is deleting on another
    // thread.
    if (self->buffer_) AudioIn_StartBuffer(self->buffer_);
  }
  if (data) *data = nullptr;
  if (length) *length = 0;
  return SESSION_W_TALK_PUSH;
}

void ZeltTalk::captured(void* user, int32_t code, const void* data, uint32_t length) {
  auto* self = static_cast<ZeltTalk*>(user);
  if (!self || code != AUDIO_IN_BLOCK || !data) return;
  self->pack(static_cast<const uint8_t*>(data), length);
}

void ZeltTalk::pack(const uint8_t* data, uint32_t length) {
  // Blocks of any length are cut into 800-byte pieces and the rest waits for the next call. Two
  // calls of 1000 bytes give one frame each and leave 200, then 400 bytes held.
  while (length > 0) {
    const uint32_t take = length < kHeldBytes - fill_ ? length : kHeldBytes - fill_;
    std::memcpy(held_ + fill_, data, take);
    fill_ += take;
    data += take;
    length -= take;
    // This loop leaves fewer than 800 bytes held, so the next pass has room and take is never
    // zero.
    while (fill_ >= kBlockBytes) {
      packFrame();
      fill_ -= kBlockBytes;
      // The ranges can overlap when more than 800 bytes remain, hence memmove.
      std::memmove(held_, held_ + kBlockBytes, fill_);
    }
  }
}

// One media frame from the first 800 held bytes, handed to the session.
void ZeltTalk::packFrame() {
  // pack removes the block all the same, so held_ doesn't fill up without an encoder.
  if (!encoder_) return;
  MediaFrameInfo info{};
  info.data = frame_;
  info.codec = MEDIA_CODEC_G729;
  info.frameCount = kFramesPerPacket;
  info.sampleRate = 8000;
  info.channels = 1;
  const int64_t now = vorn::clock::epochMs();
  info.seconds = static_cast<uint32_t>(now / 1000);
  info.milliseconds = static_cast<uint32_t>(now % 1000);
  if (MediaFrame_WriteHeader(&info) != 0) return;
  G729EncInput dtx{};
  dtx.version = kG729EncVersion;
  dtx.flags = G729_ENC_DTX;
  dtx.dtx = 1;
  G729Enc_SetInput(encoder_, &dtx);
  // Read once per packet, so all five frames are either muted or live.
  const bool muted = readSetting(settings_.RecMute) != 0;
  uint32_t at = info.headerLength;
  for (uint32_t i = 0; i < kFramesPerPacket; ++i) {
    uint8_t* block = held_ + i * kBlockSamples * 2;
    // Muted sound is still encoded and sent, as silence, so the session keeps getting frames.
    if (muted) std::memset(block, 0, kBlockSamples * 2);
    G729EncInput in{};
    in.version = kG729EncVersion;
    in.flags = G729_ENC_INPUT_PCM;
    in.pcm = reinterpret_cast<const int16_t*>(block);
    G729Enc_SetInput(encoder_, &in);
    uint8_t out[16];
    G729Enc_SetOutput(encoder_, out, sizeof out);
    G729Enc_EncodeFrame(encoder_, nullptr);
    uint32_t size = G729Enc_GetOutputSize(encoder_);
    // The cap keeps the copy inside out. It also holds the five frames to 80 bytes, leaving 48 of
    // frame_'s 128 for the header.
    if (size > sizeof out) size = sizeof out;
    std::memcpy(frame_ + at, out, size);
    at += size;
    MediaFrame_SetFrameSize(&info, i, size);
  }
  const TalkFrame frame{frame_, info.headerLength, info.payloadLength};
  StreamClient_SendTalkFrame(session_.load(), &frame);
  packed_.fetch_add(1);
}

bool ZeltTalk::onMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) {
  switch (message) {
    case kMsgTalk:
      if (wParam == 1) startTalk();
      else stopTalk();
      return true;
    case kMsgMute:
      // A wParam of 1 mutes playback and any other value mutes the microphone, which the packer
      // notices at its next packet.
      writeSetting(wParam == 1 ? settings_.PlayMute : settings_.RecMute, static_cast<int32_t>(lParam));
      afterAudioChange();
      return true;
    case kMsgSpeakerVolume:
      writeSetting(settings_.Volume, static_cast<int32_t>(lParam));
      afterAudioChange();
      return true;
    case kMsgTalkReset:
      setState(0);
      host_.repaint();
      host_.refreshButtons();
      afterAudioChange();
      return true;
    default:
      return false;
  }
}

void ZeltTalk::setState(int32_t state) {
  // state_ can be read without the lock. The lock makes a change of state and the matching test of
  // pending_ one step for the other threads.
  std::lock_guard<std::mutex> g(lock_);
  state_.store(state);
}

void ZeltTalk::afterAudioChange() {
  settings_.SaveAudio(host_.settingsInstance());
  host_.applyAudio(readSetting(settings_.PlayMute) ? 0 : 1, Talk_VolumeLevel(readSetting(settings_.Volume)));
}

void ZeltTalk::startTalk() {
  {
    std::lock_guard<std::mutex> g(lock_);
    // Set before the request goes out, because the status thread may report the grant before
    // StartTalk returns, and a later store would overwrite its 2.
    state_.store(1);
  }
  host_.refreshButtons();
  const int32_t r = StreamClient_StartTalk(session_.load());
  if (r == 0) {
    // In half-duplex mode playback is silent while talking, and stopTalk turns it on again.
    if (host_.serverAudioMode() == 2) host_.setPlayback(0);
    return;
  }
  // Refused at once: no grant will come, so the button must not stay disabled.
  {
    std::lock_guard<std::mutex> g(lock_);
    // Undone only while still 1, so that a state set meanwhile by another thread stands.
    if (state_.load() == 1) {
      state_.store(0);
      pending_.store(false);
    }
  }
  host_.refreshButtons();
}

void ZeltTalk::stopTalk() {
  {
    std::lock_guard<std::mutex> g(lock_);
    // A stop during the request (state 1) can't be carried out yet. It is noted here, and
    // onTalkStreaming posts it again once the state is 2.
    if (state_.load() != 2) {
      pending_.store(true);
      return;
    }
    state_.store(3);
  }
  host_.repaint();
  host_.refreshButtons();
  // The session first: a packer waiting for a free block (an upstream that takes nothing) waits
  // until talk-back stops, and the capture's stop waits for the packer.
  StreamClient_StopTalk(session_.load());
  {
    std::lock_guard<std::mutex> g(captureLock_);
    if (buffer_) AudioIn_StopBuffer(buffer_);
  }
  if (host_.serverAudioMode() == 2) host_.setPlayback(1);
}

void ZeltTalk::onTalkStreaming() {
  {
    std::lock_guard<std::mutex> g(lock_);
    state_.store(2);
    // Posted rather than called, so that the stop runs on the window thread and outside lock_,
    // which stopTalk takes itself. The exchange clears the flag, so one noted stop is posted once.
    if (pending_.exchange(false)) host_.post(kMsgTalk, 0, 0);
  }
  host_.repaint();
  host_.refreshButtons();
}

void ZeltTalk::onTalkStopped() {
  setState(0);
  host_.repaint();
  host_.refreshButtons();
}

void ZeltTalk::onTalkRefused(int32_t type) {
  {
    std::lock_guard<std::mutex> g(lock_);
    // State 2 lets the posted stop pass the test in stopTalk, which then stops the capture and
    // restores half-duplex playback. The reset message is posted last and brings the state back to
    // 0.
    state_.store(2);
    pending_.store(false);
    host_.post(kMsgTalk, 0, 0);
  }
  host_.releaseCursorClip();
  host_.post(kMsgNotice, static_cast<uintptr_t>(type), 0);
  host_.post(kMsgTalkReset, 0, 0);
}

void ZeltTalk::reset() {
  std::lock_guard<std::mutex> g(lock_);
  state_.store(0);
  pending_.store(false);
}

}  // namespace vorn::control
