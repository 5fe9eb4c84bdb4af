// The receive side of a session: packet queues, frame slots and builders per direction, the
// builder callbacks, frame delivery with the pending frame, the delivery pump, the packet
// callbacks of the connection, and the video size tables.
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "stream_client_internal.h"
#include "vorn/control/media_frame_header.h"
#include "vorn/engine/player.h"
#include "win/clock.h"

namespace vorn::control {

namespace {

// Moves received media from connection packets to the application's frame callback. Packets are
// taken from a free queue, filled and put on the full queue of their direction, context 0 for
// video (kind 2) and context 1 for audio (kind 1). Session_Pump, holding the media lock, feeds
// them to the frame builder, whose callbacks write into the frame slots and pass finished frames
// on. A refused frame stays pending and holds its direction back until it is taken or dropped.
// SessionMedia_Setup must have made the queues, slots and callbacks before packets can turn into
// frames.
constexpr int32_t kNoMemory = static_cast<int32_t>(0x80000002);
constexpr int32_t kVersion = static_cast<int32_t>(0x80000005);
constexpr uint32_t kVideoSlotMinimum = 10240;
constexpr uint32_t kVideoSlotGrowth = 8192;

int32_t report(SessionMedia* m, int32_t type, intptr_t info = 0, intptr_t value = 0) {
  return m->status ? m->status(m->statusUser, type, info, value) : 0;
}

uint32_t tick() { return win::GetTickCount(); }

// A clock that steps back counts as no time: from 100 to 90 the difference is 0xFFFFFFF5, negative
// as a signed value, so the result is 0.
uint32_t tickDiff(uint32_t earlier, uint32_t later) {
  uint32_t d = later - earlier;
  if (later < earlier) d -= 1;
  return static_cast<int32_t>(d) < 0 ? 0 : d;
}

// The slot takes over the new memory and capacity only after the growth succeeded; on failure its
// fields stay as they were. freeSlots releases the buffer with std::free, so Buffer_Grow must hand
// out memory of the malloc family.
bool growSlot(FrameSlot& slot, uint32_t size) {
  GrowBuffer g{slot.buffer, slot.capacity};
  if (!Buffer_Grow(&g, size)) return false;
  slot.buffer = g.memory;
  slot.capacity = g.capacity;
  return true;
}

uint32_t readBe32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Offers the frame of slot `index`; a frame that does not stand up to its header is dropped.
void deliverSlot(SessionMedia* m, ReceiveContext& ctx, uint32_t index) {
  // The slot index is consumed by advancing next, whether the frame was taken or dropped. A frame
  // answered with SESSION_W_FRAME_LATER is the exception: next stays, and Session_Pump advances it
  // after a later answer.
  FrameSlots* fs = ctx.slots;
  FrameSlot& slot = fs->slots[index];
  auto dropped = [&] {
    ctx.pending = 0;
    ++fs->next;
  };
  // The length word must lie within the bytes assembled before anything reads behind it.
  if (!slot.buffer || slot.length < 4 || readBe32(slot.buffer) > slot.length - 4) return dropped();
  auto* record = new (std::nothrow) FrameRecord{};
  if (!record) return dropped();
  record->info.data = slot.buffer;
  if (MediaFrame_ParseHeader(&record->info) != 0 || MediaFrame_SetCheckByte(&record->info) != 0 || !m->frame) {
    delete record;
    return dropped();
  }
  // Words 0 and 1 of the stored picture record are left out, and the rest are reordered: 2, 3, 7,
  // 6, 4, 5. They go behind the first four bytes of the tail.
  if (m->repack) {
    const uint32_t* w = m->pictureSize;
    const uint32_t words[6] = {w[2], w[3], w[7], w[6], w[4], w[5]};
    std::memcpy(record->tail + 4, words, sizeof words);
  }
  if (m->frame(record, m->frameUser) == SESSION_W_FRAME_LATER) {
    // The record still points into the slot's buffer, so that slot must keep its contents while
    // the frame is pending. Session_Pump feeds no further packet until then.
    ctx.pendingFrame = record;
    ctx.pending = 1;
    ctx.refusedTick = tick();
    return;
  }
  // Any other answer ends the frame: the record is freed here, and dropped() serves as the common
  // step to the next slot.
  delete record;
  dropped();
}

void feedPacket(SessionMedia* m, ReceiveContext& ctx, MediaBuffer* b) {
  FrameSlots* fs = ctx.slots;
  // A direction without a builder has nothing to feed: the packet goes back.
  if (!fs || !fs->builder || !b->data) return;
  // Packets without an info block are fed with piece tag and sequence 0. The kind comes from the
  // context, not from the packet.
  FramePacket p{};
  p.data = b->data;
  p.length = b->length;
  p.info.pieceTag = b->info ? b->info->pieceTag : 0;
  p.info.sequence = b->info ? b->info->sequence : 0;
  p.info.kind = static_cast<uint8_t>(ctx.kind);
  if (m->deviceClass == 4 || ctx.kind == 1)
    FrameBuilder_AddAudio(fs->builder, &p);
  else
    FrameBuilder_AddVideo(fs->builder, &p);
}

// Builder callbacks.
uint8_t* getFrameBuffer(void* user, int32_t mode, uint32_t* capacity, uint32_t* offset) {
  // Mode 1 uses slot 0 and honours the requested capacity, with at least one byte. Other modes
  // work on the slot at index completed, the one behind the finished frames. A null return tells
  // the builder that no memory was to be had.
  auto* fs = static_cast<FrameSlots*>(user);
  *offset = 0;
  if (mode == 1) {
    FrameSlot& slot = fs->slots[0];
    if (!growSlot(slot, *capacity ? *capacity : 1)) return nullptr;
    slot.length = 0;
    *capacity = slot.capacity;
    return slot.buffer;
  }
  FrameSlot& slot = fs->slots[fs->completed];
  if (slot.inProgress) {
    // A frame in progress gets 8192 bytes more than its present capacity, for example 10240
    // becomes 18432, and the offset makes the builder append behind the bytes already there.
    if (!growSlot(slot, slot.capacity + kVideoSlotGrowth)) return nullptr;
    *offset = slot.length;
  } else {
    // Indexes 0 to 9 hold countable frames; index 10 is the last of the eleven slots and is used
    // while those ten are full.
    if (fs->completed > 9) fs->overflow = 1;
    slot.length = 0;
    if (!growSlot(slot, std::max(kVideoSlotMinimum, *capacity))) return nullptr;
  }
  fs->inUse = 1;
  *capacity = slot.capacity;
  return slot.buffer;
}

// Called by the builder from inside feedPacket, so the media lock is already held and must not be
// taken again here. One packet may finish several video frames; they collect in the slots when the
// first of them is refused.
int32_t emitFrame(void* user, uint32_t size, uint8_t* buffer, uint32_t lost, int32_t complete) {
  auto* fs = static_cast<FrameSlots*>(user);
  SessionMedia* m = fs->media;
  const bool audio = fs == m->context[1].slots;
  ReceiveContext& ctx = m->context[audio ? 1 : 0];
  // Losses are reported before the frame itself, with the packet kind as the value: 1 for audio, 2
  // for video.
  if (lost > 0) report(m, 6, lost, audio ? 1 : 2);
  if (audio) {
    FrameSlot& slot = fs->slots[0];
    if (size == 0) {
      slot.length = 0;
      return 0;
    }
    slot.length = size;
    // Audio reuses slot 0 for its frames, so the counters are set anew to one finished, none
    // delivered.
    fs->completed = 1;
    fs->next = 0;
    if (!ctx.pending) deliverSlot(m, ctx, 0);
    return 0;
  }
  // The builder names its frame by buffer address. When that is not the buffer at the current
  // index, the slot that owns it is searched for.
  uint32_t index = fs->completed;
  if (fs->slots[index].buffer != buffer)
    for (uint32_t i = 0; i < 11; ++i)
      if (fs->slots[i].buffer == buffer) index = i;
  FrameSlot& slot = fs->slots[index];
  // For an unfinished frame size is the length of the new piece and is added up; on completion it
  // is the length of the whole frame and replaces the sum.
  if (!complete) {
    slot.inProgress = 1;
    slot.length += size;
    return 0;
  }
  slot.inProgress = 0;
  fs->inUse = 0;
  if (size <= 4) {
    slot.length = 0;
    return 0;
  }
  slot.length = size;
  // The first four bytes become a big-endian count of the bytes behind them. A size of 1004 gives
  // 1000, stored as 00 00 03 E8, which deliverSlot checks against the slot length.
  const uint32_t word = size - 4;
  buffer[0] = static_cast<uint8_t>(word >> 24);
  buffer[1] = static_cast<uint8_t>(word >> 16);
  buffer[2] = static_cast<uint8_t>(word >> 8);
  buffer[3] = static_cast<uint8_t>(word);
  // A frame finished in slot 10 is not counted, which keeps completed within the array when it is
  // used as an index.
  if (fs->completed >= 10) return 0;
  ++fs->completed;
  if (!ctx.pending && fs->next < fs->completed) deliverSlot(m, ctx, fs->next);
  return 0;
}

void textChanged(void* user, const char* text) {
  report(static_cast<FrameSlots*>(user)->media, 8, reinterpret_cast<intptr_t>(text));
}
void statesChanged(void* user, uint32_t changed, uint32_t word) {
  report(static_cast<FrameSlots*>(user)->media, 7, changed, word);
}
void trailerChanged(void* user, uint32_t flag) { report(static_cast<FrameSlots*>(user)->media, 20, flag); }
void pictureSize(void* user, const uint32_t* record) {
  std::memcpy(static_cast<FrameSlots*>(user)->media->pictureSize, record, 8 * sizeof(uint32_t));
}

// Returns null with nothing left allocated. The builder is created last, so a failure has at most
// the block to undo.
FrameSlots* makeSlots(SessionMedia* m) {
  auto* fs = new (std::nothrow) FrameSlots{};
  if (!fs) return nullptr;
  fs->media = m;
  const FrameBuilderDesc d{kFrameBuilderVersion, nullptr};
  if (Block_Create(&fs->block, sizeof(MediaPacketInfo), kFrameSlotsDataSize, kPacketTailSize) != 0 ||
      FrameBuilder_Create(&fs->builder, &d) != 0) {
    if (fs->block) Block_Destroy(&fs->block);
    delete fs;
    return nullptr;
  }
  return fs;
}

// The builder goes first because it may still hold addresses of the slot buffers. A null holder
// content is accepted, as for a direction that was never set up.
void freeSlots(FrameSlots** holder) {
  FrameSlots* fs = *holder;
  if (!fs) return;
  if (fs->builder) FrameBuilder_Destroy(&fs->builder);
  if (fs->block) Block_Destroy(&fs->block);
  for (FrameSlot& s : fs->slots) std::free(s.buffer);
  delete fs;
  *holder = nullptr;
}

bool allFourteen(const MediaBuffer* b) {
  if (!b->data || b->length != 10) return false;
  for (uint32_t i = 0; i < 10; ++i)
    if (b->data[i] != 0x14) return false;
  return true;
}

}  // namespace

// Accepts a version whose low byte is 3, second byte 0 or 1 and third byte 0; the top byte is not
// looked at. So 0x103 passes and 0x203 is refused, with *out already null.
int32_t SessionMedia_Create(SessionMedia** out, uint32_t version) {
  if (!out) return static_cast<int32_t>(0x80000001);
  *out = nullptr;
  if ((version & 0xFFu) != 3 || ((version >> 8) & 0xFFu) > 1 || ((version >> 16) & 0xFFu) != 0) return kVersion;
  auto* m = new (std::nothrow) SessionMedia{};
  if (!m) return kNoMemory;
  m->types[0] = m->types[1] = -1;
  m->context[0].kind = 2;
  m->context[1].kind = 1;
  *out = m;
  return 0;
}

// Does not take the media lock, so no other thread may still be pumping or delivering. Queues are
// destroyed before the blocks whose buffers they pass around.
int32_t SessionMedia_Destroy(SessionMedia** media) {
  if (!media || !*media) return static_cast<int32_t>(0x80000001);
  SessionMedia* m = *media;
  for (ReceiveContext& ctx : m->context) {
    Queue_Destroy(&ctx.full);
    Queue_Destroy(&ctx.free);
    if (ctx.blockQueue) BlockQueue_Destroy(&ctx.blockQueue);
    delete ctx.pendingFrame;
    freeSlots(&ctx.slots);
  }
  for (MediaBuffer*& b : m->videoBlocks)
    if (b) Block_Destroy(&b);
  for (MediaBuffer*& b : m->audioBlocks)
    if (b) Block_Destroy(&b);
  delete m;
  *media = nullptr;
  return 0;
}

// Names are matched exactly, case included. A null or unknown name leaves the default of 352 by
// 240.
void VideoSize_Lookup(const char* name, int32_t* width, int32_t* height) {
  struct Entry {
    const char* name;
    int32_t w, h;
  };
  static const Entry kTable[] = {{"1", 176, 144},     {"2", 352, 288},     {"3", 704, 576},    {"4", 352, 288},
                                 {"5", 704, 576},     {"CIF", 352, 288},   {"QCIF2", 352, 288}, {"SIF", 352, 240},
                                 {"QSIF2", 352, 240}, {"QCIF", 176, 144},  {"QSIF", 176, 120}, {"CIF2", 704, 576},
                                 {"SIF2", 704, 480},  {"CMS", 320, 240},   {"QCMS2", 320, 240}, {"CMS2", 640, 480},
                                 {"QCMS", 160, 120}};
  *width = 352;
  *height = 240;
  if (!name) return;
  for (const Entry& e : kTable)
    if (std::strcmp(e.name, name) == 0) {
      *width = e.w;
      *height = e.h;
      return;
    }
}

// Gives 0 by 0 for classes other than 1, 2 and 3, and for a class 1 name outside the digits 1 to
// 5. The same name can differ by class: "3" is 704 by 576 for class 1 but 352 by 240 for class 2.
void VideoSize_ForClass(int32_t deviceClass, const char* name, int32_t* width, int32_t* height) {
  *width = *height = 0;
  if (!name) name = "";
  if (deviceClass == 1) {
    if (!std::strcmp(name, "1")) *width = 176, *height = 144;
    else if (!std::strcmp(name, "2") || !std::strcmp(name, "4")) *width = 352, *height = 288;
    else if (!std::strcmp(name, "3") || !std::strcmp(name, "5")) *width = 704, *height = 576;
    return;
  }
  if (deviceClass == 2 || deviceClass == 3) {
    // The letter names of the table; a digit name is not one of them.
    const bool digit = name[0] >= '1' && name[0] <= '5' && name[1] == 0;
    if (digit) {
      *width = 352;
      *height = 240;
      return;
    }
    VideoSize_Lookup(name, width, height);
  }
}

int32_t SessionMedia_Setup(StreamSession* s) {
  SessionMedia* m = s->media;
  if (!m) return -1;
  int32_t width = 0, height = 0;
  bool reportSize = false;
  int32_t result = 0;
  {
    std::lock_guard<std::mutex> g(m->lock);
    m->status = s->status;
    m->frame = s->frame;
    m->statusUser = s->statusUser;
    m->frameUser = s->frameUser;
    std::memcpy(m->model, s->model, sizeof m->model);
    // The size name "0" skips both the lookup and the size report.
    if (std::strcmp(s->videoSize, "0") != 0) {
      VideoSize_Lookup(s->videoSize, &width, &height);
      reportSize = true;
    }
    DeviceProfile profile{};
    m->deviceClass = DeviceProfile_Read(m->model, &profile);
    const bool udp = m->transport == 2;
    if (QueuePair_Setup(&m->context[0].full, &m->context[0].free, &m->context[0].blockQueue, 20, 20, 20,
                        m->videoBlocks, udp) != 0 ||
        QueuePair_Setup(&m->context[1].full, &m->context[1].free, &m->context[1].blockQueue, 10, 10, 10,
                        m->audioBlocks, udp) != 0)
      result = -1;
    if (result == 0 && m->deviceClass != 4) result = -1;  // no builders for the older classes
    if (result == 0) {
      m->types[0] = m->types[1] = 5;
      for (int i = 0; i < 2 && result == 0; ++i) {
        ReceiveContext& ctx = m->context[i];
        const bool wanted = i == 0 ? m->videoCodec != 0 : m->audioCodec != 0;
        if (!wanted) continue;
        // Slots from an earlier setup are kept and reused with their grown buffers; only the
        // counters and lengths are cleared below. A direction whose codec is 0 gets none here.
        if (!ctx.slots && !(ctx.slots = makeSlots(m))) {
          result = kNoMemory;
          break;
        }
        FrameBuilder* b = ctx.slots->builder;
        if (i == 0 && m->repack) {
          FrameBuilder_SetRepack(b, 1);
          FrameBuilder_SetPictureSize(b, pictureSize, ctx.slots);
        }
        FrameBuilder_SetGetFrameBuffer(b, getFrameBuffer, ctx.slots);
        FrameBuilder_SetEmitFrame(b, emitFrame, ctx.slots);
        FrameBuilder_SetTextChanged(b, textChanged, ctx.slots);
        FrameBuilder_SetStatesChanged(b, statesChanged, ctx.slots);
        FrameBuilder_SetTrailerChanged(b, trailerChanged, ctx.slots);
        FrameBuilder_Reset(b, 5);
        ctx.slots->completed = ctx.slots->next = 0;
        ctx.slots->overflow = ctx.slots->inUse = 0;
        for (FrameSlot& slot : ctx.slots->slots) slot.length = slot.inProgress = 0;
      }
    }
  }
  // Reported after the lock is released, so the status callback may call back into functions that
  // take it. The size is reported even when the setup failed.
  if (reportSize) report(m, 9, width, height);
  return result;
}

// Does at most ten steps per call, each one a retry, a delivery or one packet fed, in that order
// of preference. The lock is held throughout, so the frame callback must not call anything that
// takes it: std::mutex is not recursive.
void Session_Pump(SessionMedia* m, int32_t which) {
  std::lock_guard<std::mutex> g(m->lock);
  ReceiveContext& ctx = m->context[which];
  for (int round = 0; round < 10; ++round) {
    FrameSlots* fs = ctx.slots;
    if (ctx.pending) {
      const uint32_t now = tick();
      // A refused frame is offered again after 10 ms at the earliest: refused at 1000, a pump at
      // 1006 returns and one at 1010 asks again.
      if (tickDiff(ctx.refusedTick, now) < 10) return;
      FrameRecord* record = ctx.pendingFrame;
      if (record && m->frame && m->frame(record, m->frameUser) == SESSION_W_FRAME_LATER) {
        ctx.refusedTick = tick();  // counted from the answer, as at the first refusal
        return;
      }
      delete record;
      ctx.pendingFrame = nullptr;
      ctx.pending = 0;
      if (fs) ++fs->next;
      continue;
    }
    if (fs && fs->next < fs->completed) {
      deliverSlot(m, ctx, fs->next);
      continue;
    }
    if (!ctx.full) return;
    if (fs && fs->completed > 0 && (fs->overflow || fs->slots[fs->completed].inProgress || fs->inUse)) {
      // The frame being built moves to slot 0 with its buffer.
      Slot_Swap(&fs->slots[0], &fs->slots[fs->completed]);
      fs->overflow = 0;
    }
    MediaBuffer* b = nullptr;
    if (Queue_GetBlock(ctx.full, &b, 0) != 0 || !b) return;
    // All finished frames have been passed on by now, because the branch above handles them first,
    // so counting can restart at slot 0.
    if (fs) fs->completed = fs->next = 0;
    feedPacket(m, ctx, b);
    // The packet is free for refilling from here on, so the builder must not rely on its data
    // afterwards.
    Queue_PutBlock(ctx.free, b);
  }
}

int32_t Session_GetReceiveBuffer(void* user, int32_t kind, MediaBuffer** out) {
  auto* s = static_cast<StreamSession*>(user);
  SessionMedia* m = s->media;
  MsgQueue* free = nullptr;
  if (m && (kind == 1 || kind == 2)) free = m->context[kind == 2 ? 0 : 1].free;
  if (free && Queue_GetBlock(free, out, 0) == 0 && *out) return 0;
  // The pause keeps a caller that polls for a buffer from spinning while none is free.
  Transport_Sleep(10);
  return -1;
}

// Takes over the buffer for a valid kind. Empty packets and ten-byte audio packets filled with
// 0x14 go straight back to the free queue. When the full queue refuses a packet, it is recycled,
// an intra frame is requested and the result is still 0.
int32_t Session_DeliverReceived(void* user, int32_t kind, MediaBuffer* b) {
  auto* s = static_cast<StreamSession*>(user);
  SessionMedia* m = s->media;
  if (!m || !b || (kind != 1 && kind != 2)) return -1;
  ReceiveContext& ctx = m->context[kind == 2 ? 0 : 1];
  if (!b->data || (kind == 1 && allFourteen(b))) return Queue_PutBlock(ctx.free, b);
  if (Queue_PutBlock(ctx.full, b) != 0) {
    Queue_PutBlock(ctx.free, b);
    StreamClient_RequestIntra(s);
  }
  return 0;
}

void Session_DrainFull(StreamSession* s, bool onClientThread) {
  SessionMedia* m = s->media;
  if (!m) return;
  auto queued = [&] {
    int32_t n = 0;
    for (ReceiveContext& ctx : m->context)
      if (ctx.full) n += std::max(0, MsgQueue_GetCount(ctx.full));
    return n;
  };
  // The client's own threads deliver nothing while they wait here: the rest goes back at once.
  for (int turn = 0; !onClientThread && turn < 250 && queued() > 0; ++turn) Transport_Sleep(16);
  for (ReceiveContext& ctx : m->context) {
    if (!ctx.full) continue;
    MediaBuffer* b = nullptr;
    while (Queue_GetBlock(ctx.full, &b, 0) == 0 && b) Queue_PutBlock(ctx.free, b);
  }
}

int32_t StreamSession_Receive(StreamSession* s, int32_t kind, const uint8_t* packet, uint32_t length,
                              const MediaPacketInfo& info) {
  MediaBuffer* b = nullptr;
  if (Session_GetReceiveBuffer(s, kind, &b) != 0) return -1;
  // A packet longer than the buffer is cut to its capacity and delivered short, without an error.
  if (length > b->capacity) length = b->capacity;
  std::memcpy(b->start, packet, length);
  b->data = b->start;
  b->length = length;
  *b->info = info;
  return Session_DeliverReceived(s, kind, b);
}

int32_t StreamSession_FreeBlocks(StreamSession* s, int32_t kind) {
  if (!s || !s->media || (kind != 1 && kind != 2)) return -1;
  MsgQueue* q = s->media->context[kind == 2 ? 0 : 1].free;
  return q ? MsgQueue_GetCount(q) : -1;
}

int32_t StreamSession_DeliverBuffer(StreamSession* s, int32_t kind, MediaBuffer* b) {
  return Session_DeliverReceived(s, kind, b);
}

}  // namespace vorn::control
