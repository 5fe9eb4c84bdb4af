// The player's audio path: codec frames decoded into blocks, the stream buffer's fill callback
// with its catch-up drops, and the audio clock.
#include <algorithm>
#include <cstring>
#include <new>

#include "player/player_internal.h"
#include "vorn/engine/msg_queue.h"

namespace {

// A G.729 slot: the type byte and at most 15 payload bytes.
constexpr uint32_t kG729SlotMax = 16;

void lock(AVPlayer* e) { CritSec_Enter(e->engineLock); }
void unlock(AVPlayer* e) { CritSec_Leave(e->engineLock); }

// Only the pointer travels in the message, so the block itself changes hands between queues
// without being copied; the rest of the message stays zero.
void put(MsgQueue* q, PlayerBlock* b) {
  uint8_t msg[kMsgQueueMessageSize] = {};
  std::memcpy(msg, &b, sizeof b);
  MsgQueue_Put(q, msg);
}

// Any nonzero result from the queue becomes nullptr, which callers treat as no block available.
PlayerBlock* take(MsgQueue* q) {
  uint8_t msg[kMsgQueueMessageSize];
  if (MsgQueue_Get(q, msg, 0) != 0) return nullptr;
  PlayerBlock* b;
  std::memcpy(&b, msg, sizeof b);
  return b;
}

// Old contents are not carried over, so grow before writing. A failed allocation sets the capacity
// to 0, which lets the block be reused and a later call try again.
bool grow(PlayerBlock* b, uint32_t size) {
  if (b->capacity >= size) return true;
  delete[] b->buffer;
  b->buffer = new (std::nothrow) uint8_t[size];
  b->capacity = b->buffer ? size : 0;
  return b->buffer != nullptr;
}

void raise(AVPlayerChannel* c, int32_t event, intptr_t v1, intptr_t v2) {
  if (c->eventCallback) c->eventCallback(c->eventUser, event, v1, v2);
}

// Opens the decoder of the codec and sets block duration, size and blocks per fill.
int32_t openDecoder(AVPlayerChannel* c, uint32_t codec, uint32_t* rate) {
  playerReleaseAudio(c);
  if (codec == MEDIA_CODEC_G7221) {
    G7221DecDesc d{};
    d.version = 3;
    d.inputMode = G7221_INPUT_DIRECT;
    d.bitRate = 24000;
    if (G7221Dec_Open(&c->g7221, &d) != 0) return ENGINE_E_MEMORY;
    // 20 ms at 16000 Hz is 320 samples, or 640 bytes at 16 bits; four blocks make a fill of 2560
    // bytes, 80 ms.
    c->blockMs = 20;
    c->blockSize = 640;
    c->blocksPerFill = 4;
    *rate = 16000;
  } else if (codec == MEDIA_CODEC_G729) {
    G729DecDesc d{};
    d.version = kG729DecVersion;  // direct input, own memory, post-filter off
    if (G729Dec_Open(&c->g729, &d) != 0) return ENGINE_E_MEMORY;
    // 10 ms at 8000 Hz is 80 samples, or 160 bytes; eight blocks again give 80 ms per fill.
    c->blockMs = 10;
    c->blockSize = 160;
    c->blocksPerFill = 8;
    *rate = 8000;
  } else {
    return ENGINE_E_ARGUMENT;
  }
  // Set only after a successful open. On failure it keeps the 0 from playerReleaseAudio, so the
  // next frame attempts the codec change again.
  c->audioCodec = codec;
  c->typeMemory = 0;
  return ENGINE_OK;
}

int32_t applyVolume(AVPlayerChannel* c) {
  // Volume 0 and sound off give the same level, -5000; a volume of 5000 gives 0.
  const int32_t v = c->soundOn ? static_cast<int32_t>(c->volume) - 5000 : -5000;
  return AudioOut_SetBufferOptions(c->streamBuffer, v, 0, 0, AUDIO_OPT_VOLUME);
}

int32_t codecChange(AVPlayerChannel* c, uint32_t codec) {
  AVPlayer* e = c->engine;
  // The old buffer goes first: its fill callback reads the block size that the new codec sets.
  lock(e);
  if (c->streamBuffer) AudioOut_DeleteBuffer(&c->streamBuffer);
  unlock(e);
  uint32_t rate = 0;
  const int32_t r = openDecoder(c, codec, &rate);
  if (r != ENGINE_OK) return r;
  lock(e);
  int32_t made = AudioOut_CreateStreamBuffer(e->audioOut, &c->streamBuffer, c->blocksPerFill * c->blockSize,
                                             e->focusMode, 1, rate, 16, c, playerAudioFill);
  if (made == ENGINE_OK) made = applyVolume(c) == ENGINE_OK ? ENGINE_OK : ENGINE_E_PLATFORM;
  unlock(e);
  // Blocks queued under the previous codec are not played, but each still advances the clock
  // before returning to the free queue. This has to precede clearing audioStarted, because
  // playerAudioClock sets it to true.
  while (PlayerBlock* b = take(c->audioReady)) {
    playerAudioClock(c, b);
    put(c->audioFree, b);
  }
  lock(e);
  c->audioStarted = false;
  c->audioPlaying = false;
  unlock(e);
  // Releasing also zeroes audioCodec, so the next frame sees a mismatch and repeats the whole
  // change.
  if (made != ENGINE_OK) playerReleaseAudio(c);
  return made;
}

// Decodes one codec frame into the block; false on failure.
bool decodeInto(AVPlayerChannel* c, PlayerBlock* b, const uint8_t* data, uint32_t size) {
  if (!grow(b, c->blockSize)) return false;
  auto* pcm = reinterpret_cast<int16_t*>(b->buffer);
  if (c->g729) {
    if (size == 0) return false;
    const uint8_t type = data[0];
    // Read before the next line overwrites typeMemory with the type of this frame.
    const bool afterSid = c->typeMemory != 0;
    c->typeMemory = (type == G729_FRAME_SID || type == G729_FRAME_ERASED_SID) ? 1 : 0;
    if (type == G729_FRAME_NONE && !afterSid) {
      b->decoded = false;  // nothing to continue: a silent block
      return true;
    }
    G729DecOutput out{kG729DecVersion, 0, pcm, 1};
    if (G729Dec_SetOutput(c->g729, &out) != 0) return false;
    G729Dec_SetInput(c->g729, data, std::min(size, kG729SlotMax));
    if (G729Dec_DecodeFrame(c->g729, nullptr) != 0) return false;
  } else if (c->g7221) {
    // At 20 ms per frame, 24000 bit/s is 60 bytes and 32000 bit/s is 80; the size alone selects
    // the rate passed below.
    if (size != 60 && size != 80) return false;
    G7221DecInput in{3, G7221_SET_DATA | G7221_SET_OUTPUT | G7221_SET_RATE, data, size, pcm,
                     size == 80 ? 32000u : 24000u, 0};
    if (G7221Dec_SetInput(c->g7221, &in) != 0) return false;
    if (G7221Dec_DecodeFrame(c->g7221, nullptr) != 0) return false;
  } else {
    return false;
  }
  b->decoded = true;
  return true;
}

}  // namespace

void playerReleaseAudio(AVPlayerChannel* c) {
  if (c->g7221) G7221Dec_Close(&c->g7221);
  if (c->g729) G729Dec_Close(&c->g729);
  c->audioCodec = 0;
}

void playerAudioClock(AVPlayerChannel* c, const PlayerBlock* b) {
  uint32_t now;
  Tick_Get(&now);
  std::lock_guard<std::mutex> g(c->clockMutex);
  // The flag latches when time steps back by more than 4 seconds: with the clock at 100, a block
  // stamped 95 sets it and one stamped 96 does not.
  if (!c->clockJump && b->seconds + 4 < c->audioSeconds) c->clockJump = true;
  c->audioSeconds = b->seconds;
  c->audioMs = b->milliseconds;
  c->audioStarted = true;
  c->audioTick = now;
}

int32_t playerAudioInput(AVPlayerChannel* c, const MediaFrameInfo* in) {
  AVPlayer* e = c->engine;
  if (e->noAudio || !c->audioFree) return ENGINE_OK;
  lock(e);
  const bool reset = c->audioReset;
  c->audioReset = false;
  const bool soundOn = c->soundOn;
  const int32_t kind = c->mediaKind;
  unlock(e);
  // Zeroing audioCodec makes the comparison below fail, which forces a fresh decoder and stream
  // buffer even for an unchanged codec.
  if (reset) playerReleaseAudio(c);
  if (c->audioCodec != in->codec) {
    const int32_t r = codecChange(c, in->codec);
    if (r != ENGINE_OK) {
      if (soundOn) raise(c, 1, 2, 0);
      return r;
    }
  }
  uint32_t sizes[kMediaMaxAudioFrames];
  // The frame count is read from byte 21, so the header must span at least 22 bytes.
  if (in->headerLength < 22 || MediaFrame_GetAudioSizes(in->data, sizes) != 0) return PLAYER_E_FRAME_REFUSED;
  const uint32_t count = in->data[21];
  const uint8_t* pos = in->data + in->headerLength;
  const uint8_t* end = pos + in->payloadLength;
  for (uint32_t i = 0; i < count && pos < end; ++i) {
    // A size beyond the payload is cut at its end.
    const uint32_t size = std::min<uint32_t>(sizes[i], static_cast<uint32_t>(end - pos));
    PlayerBlock* b = take(c->audioFree);
    if (b) {
      // Each frame is stamped from its index: with 990 ms in the header and 20 ms blocks, frame 2
      // gets 1030 ms, stored as one second more and 30 ms.
      const uint32_t ms = in->milliseconds + i * c->blockMs;
      b->seconds = in->seconds + ms / 1000;
      b->milliseconds = ms % 1000;
      b->codec = in->codec;
      b->mediaKind = kind;
      b->sampleRate = in->sampleRate;
      b->channels = in->channels;
      bool ok;
      if (soundOn) {
        ok = decodeInto(c, b, pos, size);
      } else {
        // With sound off the frame is queued still encoded, so the fill callback plays silence for
        // it yet keeps the clock moving. The minimum of 1 ensures a buffer exists even for an
        // empty frame.
        ok = grow(b, std::max(size, 1u));
        if (ok) std::memcpy(b->buffer, pos, size);
        b->decoded = false;
      }
      if (!ok) {
        put(c->audioFree, b);
        if (soundOn) raise(c, 1, 2, 0);
      } else {
        uint8_t msg[kMsgQueueMessageSize] = {};
        std::memcpy(msg, &b, sizeof b);
        if (MsgQueue_Put(c->audioReady, msg) != 0) {
          put(c->audioFree, b);
        } else {
          lock(e);
          if (!c->audioPlaying && c->running) {
            // Playback waits until a whole fill's worth of blocks has been queued. The engine lock
            // keeps codecChange from deleting the stream buffer during this call.
            if (++c->queuedSinceStart == c->blocksPerFill && c->streamBuffer) {
              AudioOut_PlayBuffer(c->streamBuffer);
              c->audioPlaying = true;
            }
          }
          unlock(e);
        }
      }
    }
    // Advances even when no free block was available, so a dropped frame does not shift the data
    // of those after it.
    pos += size;
  }
  return ENGINE_OK;
}

int32_t playerAudioFill(void* channel, int32_t code, void* dest, uint32_t bytes) {
  if (code != AUDIO_CODE_FILL) return 0;
  auto* c = static_cast<AVPlayerChannel*>(channel);
  const uint32_t L = c->blockSize;
  if (L == 0) return 0;
  const uint32_t n = c->blocksPerFill;
  const uint32_t blocks = bytes / L;
  bool first;
  {
    std::lock_guard<std::mutex> g(c->clockMutex);
    // Sampled before the loop, since playerAudioClock changes audioSeconds there.
    first = c->audioSeconds == 0;
  }
  const int32_t queued = MsgQueue_GetCount(c->audioReady);
  const uint32_t threshold = n > 3 ? 2 * n : n + 4;
  int32_t drop = -1;
  // The fourth fill that finds the queue above the threshold drops one block; the fills need not
  // be consecutive. With n = 4 the threshold is 8 and position 2 is dropped.
  if (queued > 0 && static_cast<uint32_t>(queued) > threshold && ++c->catchUp > 3) {
    c->catchUp = 0;
    drop = static_cast<int32_t>((n + 1) / 2);
  }
  auto* out = static_cast<uint8_t*>(dest);
  // One extra position makes up for the dropped block, so the output is still filled completely.
  const uint32_t positions = blocks + (drop >= 0 ? 1 : 0);
  for (uint32_t p = 0; p < positions; ++p) {
    if (MsgQueue_GetCount(c->audioReady) <= 0) {
      // An empty queue yields silence and leaves the clock where it is.
      std::memset(out, 0, L);
      out += L;
      continue;
    }
    PlayerBlock* b = take(c->audioReady);
    if (!b) break;
    if (static_cast<int32_t>(p) == drop) {
      put(c->audioFree, b);
      continue;
    }
    // Undecoded blocks give 0 here, so the whole block becomes silence; a buffer smaller than the
    // current block size is padded with zeros.
    const uint32_t have = b->decoded ? std::min(L, b->capacity) : 0;
    if (have) std::memcpy(out, b->buffer, have);
    std::memset(out + have, 0, L - have);
    out += L;
    playerAudioClock(c, b);
    put(c->audioFree, b);
  }
  if (first && c->eventCallback) c->eventCallback(c->eventUser, 4, c->mediaKind, 0);
  return 0;
}
