// Talk-back upstream: the sender that cuts frames into camera packets, pacing, the session's
// block functions, the pull and release of the media channel's upstream thread.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "stream_client_internal.h"
#include "win/clock.h"

namespace vorn::control {

namespace {

// Carries talk audio or video from the application to the connection's upstream thread. Frames are
// cut into numbered packets, written into blocks from a free queue and placed on a full queue,
// from which Talk_Pull hands them out and Talk_Release returns them. Frames arrive in one of two
// ways: the application pushes them, paced to 50 ms, or Talk_Pull asks a callback for them when
// the queue is empty. The running flag set by StreamClient_StartTalk gates both ways, and clearing
// it ends the wait for a free block.
constexpr int32_t kNullHandle = static_cast<int32_t>(0x80000001);
constexpr int32_t kBadArgument = static_cast<int32_t>(0x80000003);
constexpr int32_t kVersion = static_cast<int32_t>(0x80000005);
// Frame bytes in a full packet. With the five header bytes a block holds up to 1460 bytes, so the
// get function must supply at least that much room.
constexpr uint32_t kPiece = 1455;

std::atomic<DebugLineFn> debugSink{nullptr};

uint32_t tickDiff(uint32_t earlier, uint32_t later) {
  uint32_t d = later - earlier;
  if (later < earlier) d -= 1;
  return static_cast<int32_t>(d) < 0 ? 0 : d;
}

}  // namespace

struct TalkSender {
  TalkSendBlockFn send;
  TalkGetBlockFn get;
  void* getUser;
  void* sendUser;
  uint8_t* filling;
  uint16_t sequence[2];  // audio, video
};

void StreamClient_SetDebugSink(DebugLineFn sink) { debugSink = sink; }

void Debug_Line(const char* line) {
  // The sink is loaded once, so a change by another thread cannot make it null between the test
  // and the call.
  if (DebugLineFn sink = debugSink.load())
    sink(line);
  else
    std::fputs(line, stdout);
}

int32_t TalkSender_Create(TalkSender** out, uint32_t version, TalkGetBlockFn get, void* getUser, TalkSendBlockFn send,
                          void* sendUser) {
  if (!out) return kNullHandle;
  *out = nullptr;
  if ((version & 0xFFu) != 2 || ((version >> 16) & 0xFFu) != 0) return kVersion;
  auto* t = new (std::nothrow) TalkSender{};
  if (!t) return static_cast<int32_t>(0x80000002);
  t->get = get;
  t->getUser = getUser;
  t->send = send;
  t->sendUser = sendUser;
  *out = t;
  return 0;
}

int32_t TalkSender_Destroy(TalkSender** sender) {
  if (!sender || !*sender) return kNullHandle;
  delete *sender;
  *sender = nullptr;
  return 0;
}

// Returns the number of packets made, or a negative code. If no block is available midway, the
// packets already sent stay sent and the frame is left incomplete. The minimum of 20 bytes also
// covers the four-letter mark read at offset 4; frames without a video mark count as audio.
int32_t TalkSender_Send(TalkSender* t, const uint8_t* frame, uint32_t n) {
  if (!t) return kNullHandle;
  if (!frame || n < 20) return kBadArgument;
  const bool video = !std::memcmp(frame + 4, "jpeg", 4) || !std::memcmp(frame + 4, "h263", 4) ||
                     !std::memcmp(frame + 4, "mp4v", 4);
  const uint8_t kind = video ? 2 : 1;
  uint16_t& sequence = t->sequence[video ? 1 : 0];
  int32_t packets = 0;
  uint32_t at = 0;
  while (at < n) {
    const uint32_t left = n - at;
    uint8_t tag;
    uint32_t body;
    // Tag 0 is a whole frame, 1 the first piece, 3 a middle piece and 2 the last. A frame of 3000
    // bytes gives 1455 with tag 1, 1455 with tag 3 and 90 with tag 2; one of 1455 bytes goes out
    // whole with tag 0.
    if (at == 0) {
      tag = n < kPiece + 1 ? 0 : 1;
      body = n < kPiece + 1 ? n : kPiece;
    } else if (left >= kPiece + 1) {
      tag = 3;
      body = kPiece;
    } else {
      tag = 2;
      body = left;
    }
    uint8_t* block = t->get ? t->get(t->getUser) : nullptr;
    if (!block) return static_cast<int32_t>(0x80030100);
    t->filling = block;
    // The length counts the header too, high byte first: a full piece gives 1460, stored as 05 B4.
    // The fifth byte joins kind and tag, so a first video piece has 0x21.
    const uint32_t length = body + 5;
    block[0] = static_cast<uint8_t>(length >> 8);
    block[1] = static_cast<uint8_t>(length);
    block[2] = static_cast<uint8_t>(sequence >> 8);
    block[3] = static_cast<uint8_t>(sequence);
    block[4] = static_cast<uint8_t>((kind << 4) | tag);
    std::memcpy(block + 5, frame + at, body);
    // Audio and video count separately, and the 16-bit number wraps to 0 after 65535.
    ++sequence;
    if (t->send) t->send(t->sendUser, length);
    t->filling = nullptr;
    at += body;
    ++packets;
  }
  return packets;
}

// Keeps calls 50 ms apart on average by carrying lateness over in lag. With last 1000 and lag 0, a
// call at 1030 sleeps 20 ms. A call at 1070 does not sleep and leaves a lag of 20, so the next one
// may pass at 1100. A last of 0 marks the first call, which goes through at once.
uint32_t TalkPacing_Wait(TalkPacing* p) {
  uint32_t t = win::GetTickCount();
  uint32_t slept = 0;
  if (p->last != 0) {
    int64_t e = p->lag + static_cast<int64_t>(tickDiff(p->last, t));
    char line[160];
    std::snprintf(line, sizeof line, "### lTot = %d, Last = %d, Now = %d, ptDBConn->lTxCBLag = %d\n",
                  static_cast<int32_t>(e), static_cast<int32_t>(p->last), static_cast<int32_t>(t), p->lag);
    Debug_Line(line);
    if (e < 50) {
      slept = static_cast<uint32_t>(50 - e);
      std::snprintf(line, sizeof line, "##   Sleep for %d milliseconds\n", static_cast<int32_t>(slept));
      Debug_Line(line);
      win::Sleep(slept);
      // The clock is read again so that oversleeping also enters the lag.
      t = win::GetTickCount();
      e = p->lag + static_cast<int64_t>(tickDiff(p->last, t));
    }
    p->lag = static_cast<int32_t>(e - 50);
  }
  p->last = t;
  return slept;
}

int32_t StreamClient_StartTalk(StreamSession* s) {
  if (!s) return kNullHandle;
  if (s->talkRunning.load()) return 0;
  s->talkState = 0;
  const int32_t r = Connection_StartTalk(s->client->manager, s->connection, 4);
  if (r != 0) return r;
  // Pacing is reset before the flag is raised, since StreamClient_SendTalkFrame uses it as soon as
  // it sees the flag.
  s->pacing = TalkPacing{0, 0};
  s->talkRunning = 1;
  return 0;
}

int32_t StreamClient_StopTalk(StreamSession* s) {
  if (!s) return kNullHandle;
  if (!s->talkRunning.load()) return 0;
  const int32_t r = Connection_StopTalk(s->client->manager, s->connection);
  // The flag is cleared even when the connection reports an error, so waiting senders are released
  // either way.
  s->talkRunning = 0;
  return r;
}

// Blocks the caller for the pacing. Header and payload must lie one behind the other at data,
// because they are sent as a single run of bytes.
int32_t StreamClient_SendTalkFrame(StreamSession* s, const TalkFrame* frame) {
  if (!s || !s->talkRunning.load() || !s->sender) return kNullHandle;
  if (!frame || !frame->data) return kBadArgument;
  TalkPacing_Wait(&s->pacing);
  const int32_t r = TalkSender_Send(s->sender, frame->data, frame->headerLength + frame->payloadLength);
  return r < 0 ? r : 0;
}

// Polls every 16 ms until a block is free or talk stops, and returns null in the latter case. The
// block is remembered in the session's filling field for Talk_SendBlock, so two threads must not
// fill blocks of one session at once.
uint8_t* Talk_GetBlock(void* user) {
  auto* s = static_cast<StreamSession*>(user);
  while (s->talkRunning.load() && s->talkFree) {
    MediaBuffer* b = nullptr;
    if (Queue_GetBlock(s->talkFree, &b, 0) == 0 && b) {
      s->filling = b;
      return b->start;
    }
    Transport_Sleep(16);
  }
  return nullptr;
}

int32_t Talk_SendBlock(void* user, uint32_t length) {
  auto* s = static_cast<StreamSession*>(user);
  MediaBuffer* b = s->filling;
  if (!b) return -1;
  s->filling = nullptr;
  b->data = b->start;
  b->length = length;
  // A block the full queue refuses goes back to the free queue, otherwise it would be lost to
  // later frames.
  if (Queue_PutBlock(s->talkFull, b) != 0) {
    Queue_PutBlock(s->talkFree, b);
    return -1;
  }
  return 0;
}

int32_t Talk_Pull(void* user, int32_t, MediaBuffer** out) {
  auto* s = static_cast<StreamSession*>(user);
  if (!out || !s->talkFull) return -1;
  *out = nullptr;
  // Yields 0 after a frame was handed to the sender, 1 when the callback switches to pushing, and
  // -1 when it fails or has no data.
  auto ask = [&]() -> int32_t {
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    const int32_t r = s->talk(s->talkUser, &data, &length);
    if (r < 0) return -1;
    if (r == SESSION_W_TALK_PUSH) {
      s->talkState = 1;
      return 1;
    }
    if (length == 0 || !data) return -1;
    if (s->sender) TalkSender_Send(s->sender, data, length);
    return 0;
  };
  if (s->talkState.load() == 0 && s->talk) {
    // State 2 means asking the callback and 1 means the application pushes. It is set before the
    // call so that a switch to 1 made inside ask stays in force.
    s->talkState = 2;
    if (ask() < 0) return -1;
  }
  while (s->talkState.load() == 2 && s->talkRunning.load()) {
    // The callback is asked only while nothing is queued, so one frame's packets are handed out
    // before the next is requested.
    if (MsgQueue_GetCount(s->talkFull) > 0) break;
    if (ask() != 0) break;
  }
  char line[64];
  std::snprintf(line, sizeof line, "**** TX Item in Queue = %d\n", MsgQueue_GetCount(s->talkFull));
  Debug_Line(line);
  MediaBuffer* b = nullptr;
  if (Queue_GetBlock(s->talkFull, &b, 16) != 0 || !b) return -1;
  if (!s->talkRunning.load()) {
    Queue_PutBlock(s->talkFull, b);  // stays queued until the parameters are set again
    return -1;
  }
  *out = b;
  return 0;
}

int32_t Talk_Release(void* user, int32_t, MediaBuffer* b) {
  auto* s = static_cast<StreamSession*>(user);
  if (!b || !s->talkFree) return -1;
  return Queue_PutBlock(s->talkFree, b);
}

uint32_t StreamSession_TalkLag(StreamSession* s) { return s ? static_cast<uint32_t>(s->pacing.lag) : 0; }
int32_t StreamSession_TalkQueued(StreamSession* s) { return s && s->talkFull ? MsgQueue_GetCount(s->talkFull) : -1; }
int32_t StreamSession_PullTalk(StreamSession* s, MediaBuffer** block) { return Talk_Pull(s, 1, block); }
int32_t StreamSession_ReleaseTalk(StreamSession* s, MediaBuffer* block) { return Talk_Release(s, 1, block); }

}  // namespace vorn::control
