// The render thread: takes queued video frames, decides when each is due, decodes it and keeps
// each channel's presentation clock.
#include <cstring>
#include <new>

#include "base/clock_wait.h"
#include "player/draw.h"
#include "player/player_internal.h"
#include "vorn/engine/msg_queue.h"
#include "vorn/engine/video_decoder.h"

namespace {

constexpr uint32_t kMaxWidth = 704;
constexpr uint32_t kMaxHeight = 576;
// Three bytes a pixel for a full picture: 704 x 576 = 405504 = 0x63000, so 1216512 bytes.
constexpr uint32_t kMpeg4PictureBytes = 3 * 0x63000;
constexpr uint32_t kPixelFormat = VIDEO_PIXEL_BGR24_UP;

void lock(AVPlayer* e) { CritSec_Enter(e->engineLock); }
void unlock(AVPlayer* e) { CritSec_Leave(e->engineLock); }

// The message holds only the pointer, padded with zeros, so the frame passes between queues
// without being copied.
void putFront(MsgQueue* q, PlayerFrame* f) {
  uint8_t msg[kMsgQueueMessageSize] = {};
  std::memcpy(msg, &f, sizeof f);
  MsgQueue_PutFront(q, msg);
}

PlayerFrame* takeReady(AVPlayerChannel* c) {
  uint8_t msg[kMsgQueueMessageSize];
  if (MsgQueue_Get(c->videoReady, msg, 0) != 0) return nullptr;
  PlayerFrame* f;
  std::memcpy(&f, msg, sizeof f);
  return f;
}

void raise(AVPlayerChannel* c, int32_t event, intptr_t v1, intptr_t v2) {
  if (c->eventCallback) c->eventCallback(c->eventUser, event, v1, v2);
}

int32_t control(AVPlayerChannel* c, uint32_t code, uintptr_t v0, uintptr_t v1 = 0) {
  VideoDecoderControl k{code, {v0, v1, 0}};
  if (c->jpeg) return JpegDec_Control(c->jpeg, &k);
  if (c->mpeg4) return Mpeg4Dec_Control(c->mpeg4, &k);
  return -1;
}

uint8_t* outputOf(AVPlayer* e, AVPlayerChannel* c) {
  return c->videoCodec == MEDIA_CODEC_JPEG ? e->jpegPicture : c->mpeg4Picture;
}

// Closes the old decoder before any step can fail and sets videoCodec only after a successful
// open. After a failure videoCodec is therefore 0, and the next decode comes back here to try
// again.
int32_t createDecoder(AVPlayer* e, AVPlayerChannel* c, uint32_t codec) {
  playerReleaseDecoders(c);
  if (codec != MEDIA_CODEC_MPEG4 && c->mpeg4Picture) {
    delete[] c->mpeg4Picture;  // only MPEG-4 pictures use the channel's own buffer
    c->mpeg4Picture = nullptr;
  }
  if (codec != MEDIA_CODEC_JPEG && codec != MEDIA_CODEC_MPEG4) return ENGINE_E_ARGUMENT;
  if (codec == MEDIA_CODEC_MPEG4 && !c->mpeg4Picture) {
    c->mpeg4Picture = new (std::nothrow) uint8_t[kMpeg4PictureBytes]();
    if (!c->mpeg4Picture) {
      raise(c, 2, 1, 0);
      return ENGINE_E_MEMORY;
    }
  }
  VideoDecoderDesc d{};
  d.version = codec == MEDIA_CODEC_JPEG ? 0x01000201u : 0x00000301u;
  d.maxWidth = kMaxWidth;
  d.maxHeight = kMaxHeight;
  d.outputStride = kMaxWidth;
  d.outputRows = kMaxHeight;
  d.readerRingSize = 0x100000;
  d.readerRetries = 1;
  d.deblocking = c->deblocking == 1 ? 1 : 0;
  d.pixelFormat = kPixelFormat;
  d.readerKind = codec == MEDIA_CODEC_JPEG ? 1 : 3;
  d.output[0] = codec == MEDIA_CODEC_JPEG ? e->jpegPicture : c->mpeg4Picture;
  const int32_t r = codec == MEDIA_CODEC_JPEG ? JpegDec_Open(&c->jpeg, &d) : Mpeg4Dec_Open(&c->mpeg4, &d);
  if (r != 0) {
    playerReleaseDecoders(c);
    return PLAYER_E_STOP_EVENT;
  }
  c->videoCodec = codec;
  control(c, VIDEO_CONTROL_RESUME_FETCHING, 0);
  control(c, VIDEO_CONTROL_SET_DEBLOCKING, c->deblocking == 1 ? 1 : 0);
  return ENGINE_OK;
}

// Decodes frame f into the channel's output buffer.
int32_t decode(AVPlayer* e, AVPlayerChannel* c, PlayerFrame* f) {
  // A frame with codec 0 equals the cleared videoCodec of a closed channel, so the null tests are
  // what send it to createDecoder, which refuses it.
  if (c->videoCodec != f->codec || (!c->jpeg && !c->mpeg4)) {
    const int32_t r = createDecoder(e, c, f->codec);
    if (r != ENGINE_OK) return r;
  } else if (c->resetDecoder) {
    control(c, VIDEO_CONTROL_RESUME_FETCHING, 0);
  }
  c->resetDecoder = false;
  if (control(c, VIDEO_CONTROL_SET_INPUT, reinterpret_cast<uintptr_t>(f->buffer), f->payloadLength) != 0)
    return PLAYER_E_STOP_EVENT;
  uint8_t* out = outputOf(e, c);
  if (!out) return PLAYER_E_NO_BUFFER;
  if (control(c, VIDEO_CONTROL_SET_OUTPUT, reinterpret_cast<uintptr_t>(out)) != 0) return PLAYER_E_STOP_EVENT;
  // The MPEG-4 decoder reports the size only when it (re)initialises: the last one stands.
  VideoFrameInfo info{};
  // With the known size filled in first, a picture that reports none compares equal below and
  // raises no size event.
  info.width = c->width;
  info.height = c->height;
  const int32_t r = c->jpeg ? JpegDec_DecodeFrame(c->jpeg, &info) : Mpeg4Dec_DecodeFrame(c->mpeg4, &info);
  if (r != 0) {
    raise(c, 1, 1, 0);
    return PLAYER_E_STOP_EVENT;
  }
  // An MPEG-4 call can succeed without yielding a picture; that counts as a failure here, so visit
  // recycles the frame and keeps the current one.
  const bool ready = c->jpeg ? true : info.produced != 0;
  if (!ready) return PLAYER_E_NO_SIZE;
  if (info.width != c->width || info.height != c->height) {
    c->width = info.width;
    c->height = info.height;
    raise(c, 3, info.width, info.height);
  }
  return ENGINE_OK;
}

void present(AVPlayer* e, AVPlayerChannel* c, const PlayerFrame* f, uint32_t now, bool ok) {
  if (e->presentHook) {
    e->presentHook(e->presentUser, c, f, now, ok);
  } else if (ok) {
    playerDrawFrame(e, c, f);  // a failed decode keeps the last picture
  }
}

// One visit of a running channel; true when it did work.
bool visit(AVPlayer* e, AVPlayerChannel* c) {
  uint32_t now;
  Tick_Get(&now);
  if (c->mediaKind == PLAYER_KIND_AUDIO && c->autoDraw && !e->presentHook) playerDrawAudioTime(e, c);
  lock(e);  // frame input ends the waiting state
  const int32_t waiting = c->waiting;
  unlock(e);
  if (waiting == 1 && c->autoDraw) {
    // While waiting, the channel takes no frames and repaints at most once per 250 ms. With
    // autoDraw off this branch is skipped and frames keep flowing.
    if (Tick_Diff(&c->waitingTick, &now) > 250) {
      ++c->waitingCounter;
      if (!e->presentHook) playerDrawWaiting(e, c);
      c->waitingTick = now;
    }
    return false;
  }
  // A frame that is not yet due stays in next across visits, so the queue order holds and it is
  // tested again each round.
  if (!c->next) c->next = takeReady(c);
  PlayerFrame* f = c->next;
  if (!f) return false;
  // MPEG-4 frames take two visits. When frame A falls due, decodeAhead is set and A stays in next;
  // the following visit decodes A into current; when B falls due, A's picture is shown and B is
  // decoded in turn.
  if (f->codec != MEDIA_CODEC_JPEG && c->decodeAhead) {
    c->decoding = true;
    const int32_t r = decode(e, c, f);
    c->decoding = false;
    if (r != ENGINE_OK) {
      // A frame that fails is dropped, but decodeAhead stays set, so the next queued frame is
      // decoded without a due test.
      putFront(c->videoFree, f);
      c->next = nullptr;
      return false;
    }
    lock(e);
    if (c->current) putFront(c->videoFree, c->current);
    c->current = f;
    c->next = nullptr;
    c->decodeAhead = false;
    c->decodedReady = true;
    unlock(e);
    return true;
  }
  if (!playerFrameDue(e, c, f, now)) return false;
  bool ok = c->decodedReady;
  PlayerFrame* shown = c->current;
  if (f->codec == MEDIA_CODEC_JPEG) {
    // All channels decode JPEG into the one jpegPicture, so the lock must span both decoding and
    // drawing; otherwise another channel's picture could replace this one before it is drawn.
    CritSec_Enter(e->jpegLock);
    c->decoding = true;
    ok = decode(e, c, f) == ENGINE_OK;
    c->decoding = false;
    lock(e);
    if (c->current) putFront(c->videoFree, c->current);
    c->current = f;
    c->next = nullptr;
    // A failed JPEG frame still becomes current and moves the clock on, so it is not tried again.
    c->decodedReady = ok;
    unlock(e);
    shown = f;
    if (ok && c->autoDraw) present(e, c, f, now, true);
    CritSec_Leave(e->jpegLock);
  } else {
    // The early-decoded picture is shown now; this frame is decoded when it is taken again.
    if (ok && c->autoDraw && shown) present(e, c, shown, now, true);
    lock(e);
    c->decodeAhead = true;
    unlock(e);
    if (!shown) shown = f;
  }
  lock(e);
  if (!c->clockStarted) {
    c->refTick = now;
  } else {
    // Advances by the timestamp step, not to now, so lateness does not add up. With refTick 1000
    // and a 40 ms step, a frame visited at 1047 sets refTick to 1040, and the next 40 ms step is
    // due at 1080, not 1087.
    Tick_Add(&c->refTick, Time_DiffMs(c->lastSeconds, c->lastMs, f->seconds, f->milliseconds, 0));
  }
  c->lastSeconds = f->seconds;
  c->lastMs = f->milliseconds;
  c->decodeAhead = true;
  c->clockStarted = true;
  unlock(e);
  // Without a hook this draws nothing. For MPEG-4 it also covers a frame that falls due before any
  // picture has been decoded.
  if (!ok) present(e, c, f, now, false);
  return true;
}

}  // namespace

// Runs the full decode path, so it may reopen the decoder and raise the error and size events.
int32_t playerDecodeAgain(AVPlayer* e, AVPlayerChannel* c, PlayerFrame* f) { return decode(e, c, f); }

// Clearing videoCodec makes the next decode open a new decoder. The MPEG-4 picture buffer is left
// alone; createDecoder reuses or frees it.
void playerReleaseDecoders(AVPlayerChannel* c) {
  if (c->jpeg) JpegDec_Close(&c->jpeg);
  if (c->mpeg4) Mpeg4Dec_Close(&c->mpeg4);
  c->videoCodec = 0;
}

bool playerFrameDue(AVPlayer* e, AVPlayerChannel* c, const PlayerFrame* f, uint32_t now) {
  std::lock_guard<std::mutex> g(c->clockMutex);
  int32_t kind = c->mediaKind;
  // Until audio has started there is no audio clock to follow, so synced video is paced by its own
  // timestamps.
  if (kind == PLAYER_KIND_SYNCED && !c->audioStarted) kind = PLAYER_KIND_PACED;
  if (e->flags & PLAYER_FLAG_SHOW_AT_ONCE) kind = PLAYER_KIND_VIDEO;
  switch (kind) {
    case PLAYER_KIND_VIDEO:
      return true;
    case PLAYER_KIND_SYNCED: {
      // Due when F is at most the audio clock + the time since that block was handed over
      // + 400 ms - the offset; after the audio clock went back every frame is due until one is
      // due by that rule again.
      const int32_t elapsed = static_cast<int32_t>(Tick_Diff(&c->audioTick, &now));
      const int32_t ahead = Time_DiffMs(c->audioSeconds, c->audioMs, f->seconds, f->milliseconds, 0);
      // With the audio clock at 10.000 s, 100 ms elapsed and an offset of 0, frames up to 10.500 s
      // are due; an offset of 150 lowers that to 10.350 s.
      if (ahead - (elapsed - (e->avOffsetMs - 400)) <= 0) {
        c->clockJump = false;
        return true;
      }
      return c->clockJump;
    }
    case PLAYER_KIND_PACED: {
      if (!c->clockStarted) return true;
      const int32_t step = Time_DiffMs(c->lastSeconds, c->lastMs, f->seconds, f->milliseconds, 0);
      // The comparison is signed: a timestamp that goes back gives a negative step and the frame
      // is due at once, where an unsigned step would be a huge wait.
      return static_cast<int32_t>(Tick_Diff(&c->refTick, &now)) >= step;
    }
    default:
      return false;
  }
}

void playerRenderThread(AVPlayer* e) {
  uint32_t round = 0;
  for (;;) {
    bool idle = true;
    const uint64_t beganMs = vorn::clock::nowMs();
    uint32_t began;
    Tick_Get(&began);
    for (int slot = 0; slot < kPlayerChannels; ++slot) {
      // Checked before each slot so that a stop does not wait for the remaining channels.
      if (e->stopping) return;
      lock(e);
      AVPlayerChannel* c = e->slots[slot];
      if (!c || c->painting || !c->running) {
        unlock(e);
        continue;
      }
      // Set in the same lock hold as the tests above, so a thread that clears running or sets
      // painting under the engine lock finds either this mark or a channel that will be skipped.
      // The visit itself runs without the lock.
      c->busyRender = true;
      unlock(e);
      if (visit(e, c)) idle = false;
      lock(e);
      c->busyRender = false;
      unlock(e);
    }
    e->roundTick = began;
    // The pause is measured from the round's beginning, so that a clock step taken during the
    // round is not slept through.
    if (idle) {
      round = 0;
      vorn::engine::syncWaitUntil(e->stopEvent, beganMs + 1);
    } else {
      round = (round + 1) % 32;
      // Busy rounds run back to back, but every 32nd in a row may pause too. If the round already
      // took 1 ms or more, the deadline has passed.
      if (round == 0) vorn::engine::syncWaitUntil(e->stopEvent, beganMs + 1);
    }
    if (e->stopping) return;
  }
}
