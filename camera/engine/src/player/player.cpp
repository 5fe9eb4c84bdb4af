// The player engine: channels, their frame pools and queues, and frame input.
#include "vorn/engine/player.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "player/draw.h"
#include "player/player_internal.h"
#include "vorn/engine/audio_out.h"
#include "vorn/engine/msg_queue.h"
#include "vorn/engine/sync.h"

namespace {

// A key frame that finds no free record waits at most this long for one.
constexpr int32_t kKeyFrameWaitMs = 1000;
constexpr uint32_t kPayloadSlack = 100;
constexpr uint32_t kSmallFrame = 30000;

// A queue message carries only the record's address; the record itself stays in the channel's
// array. With front set it becomes the next one to be taken.
void putRecord(MsgQueue* q, PlayerFrame* f, bool front = false) {
  uint8_t msg[kMsgQueueMessageSize] = {};
  std::memcpy(msg, &f, sizeof f);
  if (front) MsgQueue_PutFront(q, msg);
  else MsgQueue_Put(q, msg);
}

// Returns null when no record could be taken within the timeout.
PlayerFrame* getRecord(MsgQueue* q, int32_t timeoutMs) {
  uint8_t msg[kMsgQueueMessageSize];
  if (MsgQueue_Get(q, msg, timeoutMs) != 0) return nullptr;
  PlayerFrame* f;
  std::memcpy(&f, msg, sizeof f);
  return f;
}

void lock(AVPlayer* e) { CritSec_Enter(e->engineLock); }
void unlock(AVPlayer* e) { CritSec_Leave(e->engineLock); }

// The first four bytes hold the big-endian length of what follows them: 00 00 01 00 gives 260. A
// length near the 32-bit limit wraps to a value below 4, which frameFits refuses.
uint32_t frameEnd(const MediaFrameInfo* f) {
  const uint8_t* d = f->data;
  return 4 + (static_cast<uint32_t>(d[0]) << 24 | static_cast<uint32_t>(d[1]) << 16 |
              static_cast<uint32_t>(d[2]) << 8 | d[3]);
}

// The check byte: three bytes about the payload's middle and byte 18 of the header's time field;
// bytes past the frame count as 0.
uint8_t checkByte(const MediaFrameInfo* f) {
  const uint32_t end = frameEnd(f);
  auto at = [&](uint64_t i) -> uint8_t { return i < end ? f->data[i] : 0; };
  // For a 20-byte header and 100 bytes of payload, m is 70, and bytes 70, 72, 65 and 18 are
  // combined. The header length must be at least 20, as frameFits demands, so that m - 5 cannot go
  // below zero and byte 9, where the result is stored, is never among those read.
  const uint64_t m = static_cast<uint64_t>(f->headerLength) + f->payloadLength / 2;
  return at(m) ^ at(m + 2) ^ at(m - 5) ^ at(18);
}

// The descriptor agrees with the header: payload inside the frame the length word announces.
bool frameFits(const MediaFrameInfo* f) {
  if (!f->data || f->headerLength < 20) return false;
  const uint32_t end = frameEnd(f);
  // The header is compared first, so the subtraction cannot wrap. A frame ending at 120 with a
  // 20-byte header allows at most 100 bytes of payload.
  return end >= 20 && f->headerLength <= end && f->payloadLength <= end - f->headerLength;
}

// The records are part of the channel, so only their buffers are freed. This reaches them whether
// they are queued, current or next.
void freePool(AVPlayerChannel* c) {
  for (PlayerFrame& f : c->frames) {
    delete[] f.buffer;
    f.buffer = nullptr;
  }
  for (PlayerBlock& b : c->blocks) {
    delete[] b.buffer;
    b.buffer = nullptr;
  }
}

void destroyQueues(AVPlayerChannel* c) {
  // The audio queues are null on an engine without sound, and later queues are null when creating
  // an earlier one failed.
  for (MsgQueue** q : {&c->videoFree, &c->videoReady, &c->audioFree, &c->audioReady})
    if (*q) MsgQueue_Flush(q);
}

// Also clears up a half-built channel for AVPlayer_CreateChannel. The channel must no longer be in
// a slot or attached to its window, as it is deleted at the end.
void releaseChannel(AVPlayerChannel* c) {
  playerReleaseDecoders(c);
  playerReleaseAudio(c);
  delete[] c->mpeg4Picture;
  c->mpeg4Picture = nullptr;
  destroyQueues(c);
  freePool(c);
  delete c;
}

int32_t queueVideo(AVPlayerChannel* c, const MediaFrameInfo* in) {
  PlayerFrame* f = getRecord(c->videoFree, 0);
  if (!f) {
    // With no free record a dependent frame is refused, but a key frame (type 0) discards
    // everything still waiting, since decoding can start afresh from it. The wait covers the case
    // where nothing was queued and the records are held elsewhere.
    if (in->frameType != 0) return PLAYER_E_QUEUE_FULL;
    MsgQueue_MoveAll(c->videoReady, c->videoFree);
    f = getRecord(c->videoFree, kKeyFrameWaitMs);
    if (!f) return PLAYER_E_QUEUE_FULL;
  }
  const uint32_t need = in->payloadLength + kPayloadSlack;
  // The buffer is replaced when it is too small, and also when a small frame meets a large one, so
  // that big key frames do not keep memory in every record. After an 80000-byte frame the capacity
  // is 80100; a 5000-byte frame then needs 5100 and gets a new buffer of that size.
  if (f->capacity < need || (need < kSmallFrame && f->capacity > kSmallFrame)) {
    delete[] f->buffer;
    f->buffer = new (std::nothrow) uint8_t[need];
    // Capacity 0 makes the next use of this record allocate again.
    f->capacity = f->buffer ? need : 0;
    if (!f->buffer) {
      // The record returns to the free queue, or the pool would lose one with each failure.
      putRecord(c->videoFree, f);
      return ENGINE_E_MEMORY;
    }
  }
  std::memcpy(f->buffer, in->data + in->headerLength, in->payloadLength);
  f->seconds = in->seconds;
  f->milliseconds = in->milliseconds;
  f->mediaKind = c->mediaKind;
  f->payloadLength = in->payloadLength;
  f->codec = in->codec;
  f->frameType = in->frameType;
  f->lowNibble = in->inputState;
  for (int w = 0; w < 3; ++w) {
    f->windowEnabled[w] = in->windowEnabled[w];
    f->windowAlert[w] = in->windowTriggered[w];
    f->windowLevel[w] = in->windowLevel[w];
    // Corners x1, y1, x2, y2 become x, y, width, height.
    const uint16_t* k = in->windowCoords[w];
    f->window[w][0] = k[0];
    f->window[w][1] = k[1];
    // Corners (100, 50) and (300, 200) become 100, 50, 200, 150. Reversed corners give size 0, for
    // which no outline is drawn.
    f->window[w][2] = static_cast<uint16_t>(k[2] > k[0] ? k[2] - k[0] : 0);
    f->window[w][3] = static_cast<uint16_t>(k[3] > k[1] ? k[3] - k[1] : 0);
  }
  uint8_t msg[kMsgQueueMessageSize] = {};
  std::memcpy(msg, &f, sizeof f);
  // Once queued, the record can be taken by the reader at any moment, so it is complete by now and
  // is not touched afterwards.
  if (MsgQueue_Put(c->videoReady, msg) != 0) {
    putRecord(c->videoFree, f);
    return PLAYER_E_QUEUE_FULL;
  }
  return ENGINE_OK;
}

int32_t inputFrame(AVPlayerChannel* c, const MediaFrameInfo* in) {
  // The sizes are tested first, because the check byte is computed from the lengths they confirm.
  if (!frameFits(in) || checkByte(in) != in->data[9]) return PLAYER_E_FRAME_REFUSED;
  const bool video = (in->codec == MEDIA_CODEC_JPEG || in->codec == MEDIA_CODEC_H263 || in->codec == MEDIA_CODEC_MPEG4);
  const bool audio = (in->codec == MEDIA_CODEC_G7221 || in->codec == MEDIA_CODEC_G729 || in->codec == MEDIA_CODEC_AAC);
  AVPlayer* e = c->engine;
  lock(e);
  const int32_t kind = c->mediaKind;
  // Until a video key frame arrives, everything else is dropped, audio included, and the caller is
  // told it succeeded. Audio-only channels have no key frame to wait for.
  if (kind != PLAYER_KIND_AUDIO && !c->keySeen && !(video && in->frameType == 0)) {
    unlock(e);
    return ENGINE_OK;  // nothing before the first key frame
  }
  c->keySeen = true;
  // Tells the drawing side that input has begun, while the waiting state itself goes on.
  if (c->waiting == 1) c->waiting = 2;
  unlock(e);
  if (video) {
    // The kind was read under the lock above. Audio channels refuse video, and the video and paced
    // kinds refuse audio.
    if (kind == PLAYER_KIND_AUDIO) return PLAYER_E_FRAME_REFUSED;
    return queueVideo(c, in);
  }
  if (audio) {
    if (kind == PLAYER_KIND_VIDEO || kind == PLAYER_KIND_PACED) return PLAYER_E_FRAME_REFUSED;
    return playerAudioInput(c, in);
  }
  return PLAYER_E_MEDIA_CLASS;
}

// Call this with engineLock released: the thread that clears the flag needs the lock to do so, and
// the wait would otherwise never end.
template <class Flag>
void waitWhile(AVPlayerChannel* c, Flag AVPlayerChannel::*flag, int32_t ms) {
  AVPlayer* e = c->engine;
  for (;;) {
    lock(e);
    const bool busy = c->*flag;
    unlock(e);
    if (!busy) return;
    // A poll of another thread's flag: real time, whatever the clock.
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
}

}  // namespace

ENGINE_API int32_t MediaFrame_SetCheckByte(MediaFrameInfo* frame) {
  if (!frame || !frame->data) return ENGINE_E_HANDLE;
  // The lengths must agree with the frame's own length word before a check byte can be computed;
  // inputFrame later compares byte 9 with the same calculation.
  if (!frameFits(frame)) return ENGINE_E_ARGUMENT;
  frame->data[9] = 0;
  frame->data[9] = checkByte(frame);
  return ENGINE_OK;
}

ENGINE_API int32_t AVPlayer_Initial(AVPlayer** engine, PlayerEventCallback eventCallback,
                                    PlayerDisplayCallback displayCallback, void* window, int32_t focusMode,
                                    int32_t avOffsetMs, VersionWord version, uint32_t flags) {
  if (VersionWord_Check(version, kVersionPlayer) != ENGINE_OK) return ENGINE_E_VERSION;
  if (!window) return ENGINE_E_ARGUMENT;
  if (!engine) return ENGINE_E_HANDLE;
  if ((flags & PLAYER_FLAG_DIB) && (flags & PLAYER_FLAG_DIRECT)) return ENGINE_E_ARGUMENT;
  auto* e = new (std::nothrow) AVPlayer;
  if (!e) return ENGINE_E_MEMORY;
  // The buffer is zeroed. Its 1622016 bytes exceed the 2112 x 576 = 1216512 that drawing reads at
  // most.
  e->jpegPicture = new (std::nothrow) uint8_t[0x18C000]();
  if (!e->jpegPicture) {
    delete e;
    return ENGINE_E_MEMORY;
  }
  // The stored flags have the DIB bit set and bit 0 cleared, whatever the caller passed.
  e->flags = (flags | PLAYER_FLAG_DIB) & ~1u;
  e->avOffsetMs = avOffsetMs;
  e->focusMode = focusMode;
  e->window = window;
  e->eventCallback = eventCallback;
  e->displayCallback = displayCallback;
  // Missing sound is not an error: the engine runs on, channels get no audio queues, and the
  // caller is told by PLAYER_W_NO_AUDIO at the end.
  if (AudioOut_Initial(window, &e->audioOut, 1) != ENGINE_OK) {
    e->audioOut = nullptr;
    e->noAudio = true;
  }
  // Undoes whatever exists so far, so it can be used at each later step. It must not be called
  // once the render thread runs, since it does not stop it.
  auto fail = [e](int32_t code) {
    for (CritSec* cs : {&e->engineLock, &e->paintLock, &e->backgroundLock, &e->jpegLock})
      if (*cs) CritSec_Delete(cs);
    if (e->stopEvent) Sync_CloseHandle(&e->stopEvent);
    if (e->pauseEvent) Sync_CloseHandle(&e->pauseEvent);
    if (e->audioOut) AudioOut_Release(&e->audioOut);
    delete[] e->jpegPicture;
    delete e;
    return code;
  };
  if (Event_Create(&e->stopEvent, 0) != 0 || Event_Create(&e->pauseEvent, 0) != 0)
    return fail(PLAYER_E_STOP_EVENT);
  for (CritSec* cs : {&e->engineLock, &e->paintLock, &e->backgroundLock, &e->jpegLock})
    if (CritSec_Create(cs) != 0) return fail(ENGINE_E_MEMORY);
  // The render thread runs at the default priority: under the normal time-sharing policy there is
  // no level above it for an unprivileged process.
  try {
    // Started last, because the thread receives the engine with its events and locks already in
    // place. The constructor throws when no thread can be made.
    e->renderThread = std::thread(playerRenderThread, e);
  } catch (...) {
    return fail(PLAYER_E_THREAD);
  }
  *engine = e;
  return e->noAudio ? PLAYER_W_NO_AUDIO : ENGINE_OK;
}

ENGINE_API int32_t AVPlayer_Release(AVPlayer** engine) {
  if (!engine) return ENGINE_E_ARGUMENT;
  if (!*engine) return ENGINE_E_HANDLE;
  AVPlayer* e = *engine;
  // Set before the event, so that the woken thread finds it. The same event also announces new
  // input.
  e->stopping = true;
  Event_Set(e->stopEvent);
  // Everything below is used by the render thread and may go only after it has ended. Channels are
  // not freed here; each has to be deleted beforehand, as deleting one needs the engine's locks.
  if (e->renderThread.joinable()) e->renderThread.join();
  if (e->audioOut) AudioOut_Release(&e->audioOut);
  playerDrawRelease(e);
  Sync_CloseHandle(&e->stopEvent);
  Sync_CloseHandle(&e->pauseEvent);
  for (CritSec* cs : {&e->engineLock, &e->paintLock, &e->backgroundLock, &e->jpegLock}) CritSec_Delete(cs);
  delete[] e->jpegPicture;
  delete e;
  *engine = nullptr;
  return ENGINE_OK;
}

ENGINE_API int32_t AVPlayer_CreateChannel(AVPlayer* e, AVPlayerChannel** channel, PlayerChannelParams p) {
  if (channel) *channel = nullptr;
  if (!e || !channel) return ENGINE_E_HANDLE;
  if (p.frameEnable && !(e->flags & PLAYER_FLAG_BORDER_FRAME)) return ENGINE_E_ARGUMENT;
  if (!p.window) return ENGINE_E_HANDLE;
  if ((p.flags & 0x200) && !p.background) return ENGINE_E_HANDLE;
  auto* c = new (std::nothrow) AVPlayerChannel;
  if (!c) return ENGINE_E_MEMORY;
  c->engine = e;
  // Each flag bit says whether its parameter counts. Callbacks then fall back to the engine's,
  // other values to the default given in the line.
  c->eventCallback = (p.flags & 0x1) ? p.eventCallback : e->eventCallback;
  c->displayCallback = (p.flags & 0x2) ? p.displayCallback : e->displayCallback;
  c->eventUser = (p.flags & 0x4) ? p.eventUser : nullptr;
  c->displayUser = (p.flags & 0x8) ? p.displayUser : nullptr;
  // The scale runs from 0 to 5000, and larger values are cut to 5000.
  c->volume = (p.flags & 0x10) ? std::min<uint32_t>(p.volume, 5000) : 5000;
  c->border[0] = (p.flags & 0x20) ? p.borderLeft : 0;
  c->border[1] = (p.flags & 0x40) ? p.borderRight : 0;
  c->border[2] = (p.flags & 0x80) ? p.borderTop : 0;
  c->border[3] = (p.flags & 0x100) ? p.borderBottom : 0;
  c->background = (p.flags & 0x200) ? p.background : nullptr;
  c->autoDraw = (p.flags & 0x2000) ? p.autoDraw : 1;
  c->soundOn = (p.flags & 0x4000) ? p.soundOn : 1;
  c->motionDrawing = (p.flags & 0x400) ? p.motionDrawing : 0;
  // The default indexes 0 and 1 make alerted windows red and quiet ones green.
  c->alertColour = (p.flags & 0x1000) ? p.alertColour : 0;
  c->normalColour = (p.flags & 0x800) ? p.normalColour : 1;
  c->window = p.window;
  if (p.frameEnable) {
    c->borderFrame[0] = 1;
    c->borderFrame[1] = p.frameLeft;
    c->borderFrame[2] = p.frameTop;
    c->borderFrame[3] = p.frameRight;
    c->borderFrame[4] = p.frameBottom;
  }
  if (MsgQueue_CreateN(&c->videoFree, kPlayerVideoRecords) != 0 ||
      MsgQueue_CreateN(&c->videoReady, kPlayerVideoRecords) != 0 ||
      (!e->noAudio && (MsgQueue_CreateN(&c->audioFree, kPlayerAudioBlocks) != 0 ||
                       MsgQueue_CreateN(&c->audioReady, kPlayerAudioBlocks) != 0))) {
    releaseChannel(c);
    return ENGINE_E_MEMORY;
  }
  // All records start in the free queue; queueVideo allocates their buffers when they are first
  // needed.
  for (PlayerFrame& f : c->frames) putRecord(c->videoFree, &f);
  if (c->audioFree) {
    for (PlayerBlock& b : c->blocks) {
      uint8_t msg[kMsgQueueMessageSize] = {};
      PlayerBlock* pb = &b;
      std::memcpy(msg, &pb, sizeof pb);
      MsgQueue_Put(c->audioFree, msg);
    }
  }
  lock(e);
  if (e->count >= kPlayerChannels) {
    unlock(e);
    // The channel is in no slot and its window is untouched, so it can be freed directly.
    releaseChannel(c);
    return PLAYER_E_SLOTS_FULL;
  }
  for (auto& s : e->slots) {
    if (!s) {
      s = c;
      ++e->count;
      break;
    }
  }
  unlock(e);
  // Done after the slot is taken and the lock released, because attaching paints the background
  // and takes the drawing locks.
  playerDrawAttach(c);
  *channel = c;
  return ENGINE_OK;
}

ENGINE_API int32_t AVPlayer_DeleteChannel(AVPlayer* e, AVPlayerChannel** channel) {
  if (!e || !channel || !*channel) return ENGINE_E_HANDLE;
  AVPlayerChannel* c = *channel;
  // Stopping first prevents new input and new render visits. The caller's pointer is cleared even
  // if the channel later proves not to belong to this engine.
  AVPlayer_StopChannel(c);
  *channel = nullptr;
  for (;;) {
    lock(e);
    // Leaves the loop with engineLock held, so neither side can enter between the test and the
    // emptying of the slot.
    if (!c->busyInput && !c->busyRender) break;
    unlock(e);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  bool found = false;
  for (auto& s : e->slots) {
    if (s == c) {
      s = nullptr;
      --e->count;
      found = true;
    }
  }
  if (found && c->streamBuffer) AudioOut_DeleteBuffer(&c->streamBuffer);
  unlock(e);
  if (!found) return PLAYER_E_NO_CHANNEL;
  // The window's user data points to the channel, so the window is given back before the channel
  // is freed.
  playerDrawDetach(c);
  releaseChannel(c);
  return ENGINE_OK;
}

ENGINE_API int32_t AVPlayer_StartChannel(AVPlayerChannel* c, uint32_t flags) {
  if (!c || !c->engine) return ENGINE_E_HANDLE;
  AVPlayer* e = c->engine;
  lock(e);
  c->keySeen = false;
  c->inputSeen = false;
  c->audioStarted = false;
  c->audioPlaying = false;
  c->clockStarted = false;
  if (c->current) {
    unlock(e);
    // The lock is released for the wait, since the painter needs it to clear the flag. Only then
    // can the current record go back to the front of the free queue.
    waitWhile(c, &AVPlayerChannel::painting, 16);
    lock(e);
    putRecord(c->videoFree, c->current, true);
    c->current = nullptr;
  }
  if (c->next) {
    unlock(e);
    waitWhile(c, &AVPlayerChannel::busyRender, 16);
    lock(e);
    putRecord(c->videoFree, c->next, true);
    c->next = nullptr;
  }
  // Bit 0 asks for the waiting display; without it the waiting state is left unchanged.
  if (flags & 1) {
    c->waiting = 1;
    c->waitingCounter = 0;
    Tick_Get(&c->waitingTick);
  }
  c->running = true;
  c->decodeAhead = true;
  c->decodedReady = false;
  c->lastSeconds = c->lastMs = 0;
  {
    // The audio clock has its own mutex, which is taken here inside engineLock.
    std::lock_guard<std::mutex> g(c->clockMutex);
    c->audioSeconds = c->audioMs = c->audioTick = 0;
    c->clockJump = false;
    c->audioStarted = false;
  }
  c->resetDecoder = true;  // the render thread resets the decoder before its next picture
  c->audioReset = true;    // and the input path releases the audio decoder
  c->queuedSinceStart = 0;
  unlock(e);
  return ENGINE_OK;
}

ENGINE_API int32_t AVPlayer_StopChannel(AVPlayerChannel* c) {
  if (!c || !c->engine) return ENGINE_E_HANDLE;
  AVPlayer* e = c->engine;
  lock(e);
  c->running = false;
  // The render thread visits a running channel outside the lock: the rest waits for the visit
  // under way (none starts now), unless this is that thread.
  if (std::this_thread::get_id() != e->renderThread.get_id()) {
    unlock(e);
    waitWhile(c, &AVPlayerChannel::busyRender, 1);
    lock(e);
  }
  c->audioPlaying = false;
  c->decodedReady = false;
  // Frames not yet shown are dropped by returning their records to the free queue.
  MsgQueue_MoveAll(c->videoReady, c->videoFree);
  if (c->audioReady) MsgQueue_MoveAll(c->audioReady, c->audioFree);
  c->waiting = 0;
  const bool hadStream = c->streamBuffer != nullptr;
  if (hadStream) {
    AudioOut_StopBuffer(c->streamBuffer);
    AudioOut_ResetBuffer(c->streamBuffer);
  }
  // Remembered for the event below, because the channel loses its kind here. A kind has to be set
  // again before AVPlayer_InputFrame accepts anything.
  const int32_t kind = c->mediaKind;
  c->mediaKind = PLAYER_KIND_NONE;
  unlock(e);
  // Called after the lock is released, so the owner's code does not run inside engineLock.
  if (hadStream && c->eventCallback) c->eventCallback(c->eventUser, 5, kind, 0);
  return ENGINE_OK;
}

ENGINE_API int32_t AVPlayer_SetChannelOptions(AVPlayerChannel* c, uint32_t mask, int32_t autoDraw, int32_t soundOn,
                                              int32_t motionDrawing, int32_t fullWindow, int32_t alertColour,
                                              int32_t normalColour, uint32_t volume, int32_t mediaKind,
                                              void* window) {
  if (!c || !c->engine) return ENGINE_E_HANDLE;
  AVPlayer* e = c->engine;
  lock(e);
  if (mask & PLAYER_OPT_MEDIA_KIND) {
    // The kind is fixed by the first input call and can change again after AVPlayer_StartChannel
    // clears this mark.
    if (c->inputSeen) {
      unlock(e);
      return PLAYER_E_KIND_LOCKED;
    }
    if (mediaKind == PLAYER_KIND_VIDEO && (c->mediaKind == PLAYER_KIND_AUDIO || c->mediaKind == PLAYER_KIND_SYNCED) &&
        c->streamBuffer) {
      AudioOut_DeleteBuffer(&c->streamBuffer);
      c->audioReset = true;
    }
    if (mediaKind == PLAYER_KIND_VIDEO) c->typeMemory = 0;
    c->resetDecoder = true;
    // Without sound there is no audio clock to follow, so a synced channel becomes a plain video
    // channel.
    c->mediaKind = (mediaKind == PLAYER_KIND_SYNCED && e->noAudio) ? PLAYER_KIND_VIDEO : mediaKind;
  }
  if (mask & PLAYER_OPT_VOLUME) c->volume = std::min<uint32_t>(volume, 5000);
  if (mask & PLAYER_OPT_SOUND) c->soundOn = soundOn == 1;
  if (mask & PLAYER_OPT_FULL_WINDOW) c->fullWindow = fullWindow;
  if (mask & PLAYER_OPT_UNHOOK_WINDOW) {
    playerDrawDetach(c);
    c->hooked = false;
  }
  if (mask & PLAYER_OPT_HOOK_WINDOW) {
    // The old window gets its procedure back before the new one replaces it in the channel, since
    // detaching works on c->window.
    playerDrawDetach(c);
    c->window = window;
    c->hooked = window != nullptr;
    if (window) playerDrawAttach(c);
  }
  if (c->streamBuffer) {
    // The output takes 0 as full volume and -5000 as silence: a volume of 3000 becomes -2000. This
    // is applied in every call while a stream exists, whatever the mask.
    const int32_t vol = c->soundOn ? static_cast<int32_t>(c->volume) - 5000 : -5000;
    if (AudioOut_SetBufferOptions(c->streamBuffer, vol, 0, 0, AUDIO_OPT_VOLUME) != ENGINE_OK) {
      // Options handled above remain in force on this failure, while those below are not applied.
      unlock(e);
      return ENGINE_E_PLATFORM;
    }
  }
  if (mask & PLAYER_OPT_AUTO_DRAW) c->autoDraw = autoDraw;
  if (mask & PLAYER_OPT_MOTION_DRAWING) c->motionDrawing = motionDrawing;
  if (mask & PLAYER_OPT_ALERT_COLOUR) c->alertColour = alertColour;
  if (mask & PLAYER_OPT_NORMAL_COLOUR) c->normalColour = normalColour;
  if (mask & PLAYER_OPT_END_WAITING) c->waiting = 0;
  unlock(e);
  return ENGINE_OK;
}

ENGINE_API int32_t AVPlayer_SetChannelParam(AVPlayerChannel* c, int32_t number, intptr_t value, intptr_t extra) {
  if (!c || !c->engine) return ENGINE_E_ARGUMENT;
  AVPlayer* e = c->engine;
  // Passed on before engineLock is taken, because the redraw waits for flags that other threads
  // clear under that lock.
  if (number == 11 || number == 12) return playerDrawParam(c, number, value, extra);
  lock(e);
  int32_t r = ENGINE_OK;
  switch (number) {
    case 1: c->deblocking = static_cast<int32_t>(value); break;
    case 2: c->drawTime = static_cast<int32_t>(value); break;
    case 3: c->fullSize = value != 0; break;
    // Bits 0 and 1 come from value, bits 2 and 3 from extra: value 1 with extra 12 gives 13.
    case 4: c->aspect = static_cast<int32_t>((value & 3) | (extra & 0xC)); break;
    case 5: c->motionCallback = static_cast<int32_t>(value); break;
    // Numbers 7 to 10 set the left, right, top and bottom border, in that order.
    case 7: case 8: case 9: case 10: c->border[number - 7] = static_cast<int32_t>(value); break;
    case 13: c->mediaKind = static_cast<int32_t>(value); break;
    default: r = ENGINE_E_ARGUMENT;
  }
  unlock(e);
  return r;
}

ENGINE_API int32_t AVPlayer_InputFrame(AVPlayerChannel* c, const MediaFrameInfo* frame) {
  if (!c || !c->engine) return ENGINE_E_HANDLE;
  AVPlayer* e = c->engine;
  lock(e);
  if (c->mediaKind == PLAYER_KIND_NONE) {
    unlock(e);
    return PLAYER_E_NO_MEDIA_KIND;
  }
  c->inputSeen = true;
  if (!c->running) {
    unlock(e);
    return PLAYER_E_NOT_RUNNING;
  }
  // The frame is copied outside the lock. This flag makes AVPlayer_DeleteChannel wait until the
  // copy is finished.
  c->busyInput = true;
  unlock(e);
  const int32_t r = frame ? inputFrame(c, frame) : ENGINE_E_HANDLE;
  lock(e);
  c->busyInput = false;
  unlock(e);
  if (r == ENGINE_OK) Event_Set(e->stopEvent);  // the render thread looks at once
  return r;
}

namespace vorn::engine {
int32_t playerReadyCount(AVPlayerChannel* c) { return MsgQueue_GetCount(c->videoReady); }
// Returns null when nothing is queued. The taker owns the record until playerGiveBack; one that is
// not returned is missing from the pool.
PlayerFrame* playerTakeReady(AVPlayerChannel* c) { return getRecord(c->videoReady, 0); }
void playerGiveBack(AVPlayerChannel* c, PlayerFrame* f) { putRecord(c->videoFree, f); }
}  // namespace vorn::engine
