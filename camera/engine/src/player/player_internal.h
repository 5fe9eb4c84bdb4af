// The player's engine and channel records, shared by its parts.
#pragma once
#include <cstdint>
#include <atomic>
#include <mutex>
#include <thread>

#include "vorn/engine/audio_out.h"
#include "vorn/engine/g7221_decoder.h"
#include "vorn/engine/g729.h"
#include "vorn/engine/jpeg_decoder.h"
#include "vorn/engine/mpeg4_decoder.h"
#include "vorn/engine/msg_queue.h"
#include "vorn/engine/player.h"
#include "vorn/engine/player_display.h"
#include "vorn/engine/sync.h"

// One queued video frame.
struct PlayerFrame {
  uint32_t seconds = 0;
  uint32_t milliseconds = 0;
  int32_t mediaKind = 0;
  uint32_t payloadLength = 0;
  uint32_t capacity = 0;
  uint32_t codec = 0;
  uint32_t frameType = 0;
  uint32_t lowNibble = 0;
  uint32_t windowEnabled[3] = {};
  uint32_t windowAlert[3] = {};
  uint8_t windowLevel[3] = {};
  uint16_t window[3][4] = {};  // x, y, width, height
  uint8_t* buffer = nullptr;
};

// One decoded (or, with sound off, compressed) audio block.
struct PlayerBlock {
  uint32_t seconds = 0;
  uint32_t milliseconds = 0;
  int32_t mediaKind = 0;
  uint32_t capacity = 0;
  uint32_t codec = 0;
  uint32_t sampleRate = 0;
  uint32_t channels = 0;
  bool decoded = false;  // false: plays as silence
  uint8_t* buffer = nullptr;
};

struct AVPlayer;

struct AVPlayerChannel {
  int32_t type = 1;
  AVPlayer* engine = nullptr;
  std::atomic<int32_t> mediaKind{PLAYER_KIND_NONE};  // also read by the render thread's display
  bool running = false;
  bool decodeAhead = false;
  int32_t waiting = 0;
  uint32_t waitingCounter = 0;
  uint32_t waitingTick = 0;
  bool keySeen = false;
  bool inputSeen = false;
  bool busyInput = false;
  std::atomic<bool> busyRender{false};  // polled without the lock
  bool decoding = false;
  bool painting = false;
  void* window = nullptr;
  bool hooked = true;
  PlayerFrame frames[kPlayerVideoRecords];
  MsgQueue* videoFree = nullptr;
  MsgQueue* videoReady = nullptr;
  MsgQueue* audioFree = nullptr;
  MsgQueue* audioReady = nullptr;
  PlayerFrame* current = nullptr;
  PlayerFrame* next = nullptr;
  uint32_t videoCodec = 0;
  uint32_t audioCodec = 0;
  bool clockStarted = false;
  std::atomic<bool> audioStarted{false};  // also read under the clock lock alone
  bool audioPlaying = false;
  AudioOutBuffer* streamBuffer = nullptr;
  PlayerEventCallback eventCallback = nullptr;
  void* eventUser = nullptr;
  PlayerDisplayCallback displayCallback = nullptr;
  void* displayUser = nullptr;
  uint32_t volume = 5000;
  bool soundOn = true;
  int32_t border[4] = {};  // left, right, top, bottom
  bool fullSize = true;
  int32_t aspect = 0;
  int32_t fullWindow = 0;
  int32_t motionDrawing = 0;
  int32_t autoDraw = 1;
  int32_t motionCallback = 0;
  int32_t alertColour = 0;
  int32_t normalColour = 1;
  int32_t deblocking = 0;
  int32_t drawTime = 0;
  void* background = nullptr;
  // Presentation (render thread).
  bool decodedReady = false;
  bool resetDecoder = false;
  uint32_t refTick = 0;
  uint32_t lastSeconds = 0;
  uint32_t lastMs = 0;
  // Audio path.
  PlayerBlock blocks[kPlayerAudioBlocks];
  G7221Dec* g7221 = nullptr;
  G729Dec* g729 = nullptr;
  uint32_t blockMs = 0;
  uint32_t blockSize = 0;
  uint32_t blocksPerFill = 0;
  std::atomic<uint8_t> typeMemory{0};  // G.729: the last frame type was 2 or 5 (input side; kind changes clear it)
  bool audioReset = false;      // release the audio decoder before the next frame
  uint32_t queuedSinceStart = 0;
  uint32_t catchUp = 0;
  // Audio clock, under clockMutex (never held while another lock is taken).
  std::mutex clockMutex;
  uint32_t audioSeconds = 0;
  uint32_t audioMs = 0;
  uint32_t audioTick = 0;
  bool clockJump = false;
  // Video decoding.
  JpegDecoder* jpeg = nullptr;
  Mpeg4Decoder* mpeg4 = nullptr;
  uint8_t* mpeg4Picture = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
  // Drawing (draw.cpp): the subclassed window, the border frame (enable, left, top, right,
  // bottom), the zoom block, the seconds of the last border drawing.
  intptr_t savedProc = 0;
  intptr_t savedUser = 0;
  bool subclassed = false;
  bool paintingFromWindow = false;
  int32_t borderFrame[5] = {};
  PlayerZoomBlock zoom{};
  int64_t borderSecond = -1;
  int64_t borderWallSecond = -1;
};

// Called by the render thread when a frame is presented (ok: it was decoded).
using PlayerPresentHook = void (*)(void* user, AVPlayerChannel* channel, const PlayerFrame* frame, uint32_t tick,
                                   bool ok);

struct PlayerDraw;

struct AVPlayer {
  uint32_t flags = 0;
  int32_t avOffsetMs = 0;
  int32_t focusMode = 1;
  bool noAudio = false;
  void* window = nullptr;
  std::thread renderThread;
  SyncHandle stopEvent = nullptr;   // wakes the render thread: set on stop and on new input
  std::atomic<bool> stopping{false};
  std::atomic<uint32_t> roundTick{0};  // the tick at which the last complete render round began
  SyncHandle pauseEvent = nullptr;  // never signalled: waits on the clock
  CritSec engineLock = nullptr;
  CritSec paintLock = nullptr;
  CritSec backgroundLock = nullptr;
  CritSec jpegLock = nullptr;
  PlayerEventCallback eventCallback = nullptr;
  PlayerDisplayCallback displayCallback = nullptr;
  AudioOutEngine* audioOut = nullptr;
  AVPlayerChannel* slots[kPlayerChannels] = {};
  int32_t count = 0;
  uint8_t* jpegPicture = nullptr;  // 704 x 576 x 4, shared by every channel's JPEG decoding
  PlayerDraw* draw = nullptr;  // back buffer and compaction buffer, under the paint lock
  PlayerPresentHook presentHook = nullptr;
  void* presentUser = nullptr;
};

void playerRenderThread(AVPlayer* e);
// Audio path: one audio frame of a kind 2 or 3 channel; the stream buffer's fill callback; the
// audio clock update from a block; releasing the audio decoder.
int32_t playerAudioInput(AVPlayerChannel* c, const MediaFrameInfo* in);
int32_t playerAudioFill(void* channel, int32_t code, void* dest, uint32_t bytes);
void playerAudioClock(AVPlayerChannel* c, const PlayerBlock* b);
void playerReleaseAudio(AVPlayerChannel* c);
void playerReleaseDecoders(AVPlayerChannel* c);
// Decodes frame f again into the channel's output buffer (JPEG lock held by the caller).
int32_t playerDecodeAgain(AVPlayer* e, AVPlayerChannel* c, PlayerFrame* f);
// The due test of a frame at tick now.
bool playerFrameDue(AVPlayer* e, AVPlayerChannel* c, const PlayerFrame* f, uint32_t now);

namespace vorn::engine {
// Test access to a channel's video queues.
int32_t playerReadyCount(AVPlayerChannel* c);
PlayerFrame* playerTakeReady(AVPlayerChannel* c);
void playerGiveBack(AVPlayerChannel* c, PlayerFrame* f);
}  // namespace vorn::engine
