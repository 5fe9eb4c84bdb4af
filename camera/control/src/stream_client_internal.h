// The stream client's records, shared by its sources.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#include "vorn/control/stream_client.h"

namespace vorn::control {

struct FrameSlots {
  SessionMedia* media;
  FrameBuilder* builder;
  MediaBuffer* block;  // 1600 bytes, made and freed with the slots
  FrameSlot slots[11];
  uint32_t completed;  // also the index of the slot being filled
  uint32_t next;       // next to deliver
  uint32_t overflow;
  uint32_t inUse;
};

struct ReceiveContext {
  int32_t pending;
  MsgQueue* full;
  BlockQueue* blockQueue;
  MsgQueue* free;
  uint32_t refusedTick;
  FrameRecord* pendingFrame;
  FrameSlots* slots;
  int32_t kind;  // 2 video, 1 audio
};

struct SessionMedia {
  MediaBuffer* videoBlocks[20];
  MediaBuffer* audioBlocks[10];
  ReceiveContext context[2];  // video, audio
  StreamStatusCallback status;
  MediaFrameCallback frame;
  void* statusUser;
  void* frameUser;
  char model[129];
  int32_t deviceClass;
  int32_t transport;
  uint32_t videoCodec;
  uint32_t audioCodec;
  int32_t types[2];
  StreamSession* session;
  uint32_t repack;
  uint32_t pictureSize[8];
  std::mutex lock;  // the receive side, between the client's threads and the set-up
};

struct Credentials {
  char user[41];
  char password[41];
  char host[81];
};

struct StreamSession {
  CameraConnection* connection;
  StreamClient* client;
  StreamStatusCallback status;
  MediaFrameCallback frame;
  TalkDataCallback talk;
  void* statusUser;
  void* frameUser;
  void* talkUser;
  char videoSize[10];
  char language[9];
  uint32_t audioBits;
  uint32_t videoBits;
  std::atomic<int32_t> transport;
  std::atomic<int32_t> mediaType;
  uint16_t port;
  int32_t deviceClass;
  char model[129];
  MsgQueue* talkFree;
  MsgQueue* talkFull;
  MediaBuffer* talkBlocks[20];
  int32_t flags[2];
  uint32_t slot;
  SessionMedia* media;
  Credentials* credentials;
  std::atomic<int32_t> lastAnswer5;
  SessionParams params;
  std::atomic<int32_t> talkRunning;
  TalkSender* sender;
  std::atomic<int32_t> talkState;
  TalkPacing pacing;
  MediaBuffer* filling;
  std::atomic<intptr_t> connectionResult;
  std::atomic<int32_t> reconnect;
  // The fallbacks taken since the last start by the caller: bit 0 video only, bit 1 HTTP.
  std::atomic<uint32_t> fallbacks;
  // The offers handed to the connection.
  CodecEntry videoOffer[5], audioOffer[5], upstreamOffer[1];
  uint32_t videoCount, audioCount, upstreamCount;
  int32_t privilege;
};

struct StreamClient {
  ConnectionManager* manager;
  StreamStatusCallback status;
  MediaFrameCallback frame;
  WorkerThread* controlThread;
  WorkerThread* audioThread;
  TransportEvent* audioStop;
  TransportEvent* controlStop;
  StreamSession** slots;
  uint32_t slotCount;
  uint32_t videoOrder[5];
  uint32_t audioOrder[5];
  uint32_t codecMask;
  uint32_t optionFlags;
  TransportLock* lock;
  std::atomic<bool> stopping;  // the delivery threads are gone or going
};

// Talk-back: the session's functions registered on the connection and the sender.
int32_t Talk_Pull(void* user, int32_t kind, MediaBuffer** out);
int32_t Talk_Release(void* user, int32_t kind, MediaBuffer* block);
uint8_t* Talk_GetBlock(void* user);
int32_t Talk_SendBlock(void* user, uint32_t length);
void Debug_Line(const char* line);

// The receive side (stream_client_media.cpp).
int32_t Session_OnConnectionEvent(void* user, CameraConnection* connection, int32_t event, intptr_t info);
int32_t Session_GetReceiveBuffer(void* user, int32_t kind, MediaBuffer** out);
int32_t Session_DeliverReceived(void* user, int32_t kind, MediaBuffer* buffer);
// One delivery pump call for context 0 (video) or 1 (audio).
void Session_Pump(SessionMedia* media, int32_t context);
int32_t SessionMedia_Setup(StreamSession* session);
// Waits until the full packet queues are empty (on a client thread: empties them at once).
void Session_DrainFull(StreamSession* session, bool onClientThread);

}  // namespace vorn::control
