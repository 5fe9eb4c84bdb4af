// The stream client: sessions, each with one camera connection and its receive side (packet
// queues, a frame builder per direction, frame slots), the control and audio delivery threads,
// status reports, reconnection, and talk-back upstream.
//
// Threads end cooperatively (transport.h): a thread that does not stop in time is left running
// with the client's memory, never killed.
#pragma once
#include <atomic>
#include <cstdint>

#include "vorn/control/buffers.h"
#include "vorn/control/connection.h"
#include "vorn/control/frame_builder.h"
#include "vorn/control/transport.h"
#include "vorn/engine/media_frame.h"

namespace vorn::control {

inline constexpr int32_t SESSION_E_NO_SLOT = static_cast<int32_t>(0x80060001);
inline constexpr int32_t SESSION_E_BUSY = static_cast<int32_t>(0x80060002);
inline constexpr int32_t SESSION_E_NO_PARAMS = static_cast<int32_t>(0x80060003);
inline constexpr int32_t SESSION_E_TRANSPORT = static_cast<int32_t>(0x80060004);
inline constexpr int32_t SESSION_W_FRAME_LATER = 0x60002;
inline constexpr int32_t SESSION_W_TALK_PUSH = 0x60003;
inline constexpr int32_t SESSION_W_NO_REPORT = 0x60001;
inline constexpr uint32_t kStreamClientVersion = 0x4000103;

// A complete frame as handed to the frame callback: the descriptor and fourteen words (picture
// size words 5..10 when re-packing).
struct FrameRecord {
  MediaFrameInfo info;
  uint32_t tail[14];
};

using StreamStatusCallback = int32_t (*)(void* user, int32_t type, intptr_t info, intptr_t value);
using MediaFrameCallback = int32_t (*)(FrameRecord* frame, void* user);
// Talk-back data callback: (user, out data, out length); 0x60003: the caller pushes its frames.
using TalkDataCallback = int32_t (*)(void* user, const uint8_t** data, uint32_t* length);

// The record the control fills for StreamClient_SetSessionParams.
struct SessionParams {
  uint16_t passValue;
  char passText[10];
  uint32_t passWord;
  StreamStatusCallback statusCallback;  // option 0x80
  MediaFrameCallback frameCallback;     // 0x100
  TalkDataCallback talkCallback;        // 0x800
  void* statusUser;                     // 0x200
  void* frameUser;                      // 0x400
  void* talkUser;                       // 0x1000
  uint16_t port;                        // 0x08
  int32_t transport;                    // 0x10
  int32_t mediaType;                    // 0x10
  uint32_t videoCodecs;                 // 0x20
  uint32_t audioCodecs;                 // 0x40
  uint32_t upstreamCodec;               // 0x2000
  char model[129];
  char host[65];
  char user[65];
  char password[65];
  uint32_t options;
};

// The set-up record of report 0.
struct SetupRecord {
  int32_t width;
  int32_t height;
  char language[8];
  uint32_t audioCodec;
  uint32_t videoCodec;
  int32_t mediaType;
  int32_t transport;
};

struct StreamClient;
struct StreamSession;
struct SessionMedia;

// 3, 1, 0, 4.
int32_t StreamClient_GetVersion(int32_t* major, int32_t* minor, int32_t* revision, int32_t* tag);
int32_t StreamClient_Create(StreamClient** out, uint32_t sessions, StreamStatusCallback status,
                            MediaFrameCallback frame, uint32_t codecMask, uint32_t optionFlags, uint32_t version);
int32_t StreamClient_Destroy(StreamClient** client);
int32_t StreamClient_CreateSession(StreamClient* client, StreamSession** out);
int32_t StreamClient_SetSessionParams(StreamSession* session, const SessionParams* params);
int32_t StreamClient_StartSession(StreamSession* session);
int32_t StreamClient_StopSession(StreamSession* session);
int32_t StreamClient_DestroySession(StreamClient* client, StreamSession** session);
int32_t StreamClient_RequestIntra(StreamSession* session);

// Talk-back.
struct TalkFrame {
  const uint8_t* data;
  uint32_t headerLength;
  uint32_t payloadLength;
};
int32_t StreamClient_StartTalk(StreamSession* session);
int32_t StreamClient_StopTalk(StreamSession* session);
int32_t StreamClient_SendTalkFrame(StreamSession* session, const TalkFrame* frame);

// The talk-back sender: cuts frames into camera packets in blocks it asks for.
using TalkGetBlockFn = uint8_t* (*)(void* user);
using TalkSendBlockFn = int32_t (*)(void* user, uint32_t length);
struct TalkSender;
inline constexpr uint32_t kTalkSenderVersion = 0x1000002;
int32_t TalkSender_Create(TalkSender** out, uint32_t version, TalkGetBlockFn get, void* getUser, TalkSendBlockFn send,
                          void* sendUser);
int32_t TalkSender_Destroy(TalkSender** sender);
// The number of packets, 0x80000003 for a frame below 20 bytes, 0x80030100 when no block came.
int32_t TalkSender_Send(TalkSender* sender, const uint8_t* frame, uint32_t length);

// Pacing of talk-back frames: at least 50 ms apart on average. Waits (platform Sleep) as the
// account asks and returns the ms waited; writes the pacing debug lines.
struct TalkPacing {
  uint32_t last;  // tick of the last send, 0 none yet
  int32_t lag;    // ms
};
uint32_t TalkPacing_Wait(TalkPacing* pacing);

int32_t SessionMedia_Create(SessionMedia** out, uint32_t version);
int32_t SessionMedia_Destroy(SessionMedia** media);

// Width and height of a video size name.
void VideoSize_Lookup(const char* name, int32_t* width, int32_t* height);
// The set-up report's size by device class.
void VideoSize_ForClass(int32_t deviceClass, const char* name, int32_t* width, int32_t* height);

// Diagnostic lines (talk-back pacing and queue): standard output unless a sink is set.
using DebugLineFn = void (*)(const char* line);
void StreamClient_SetDebugSink(DebugLineFn sink);

// Observers (tests).
StreamClient* StreamSession_Client(StreamSession* session);
CameraConnection* StreamSession_Connection(StreamSession* session);
int32_t StreamSession_ReconnectState(StreamSession* session);
int32_t StreamSession_MediaType(StreamSession* session);
int32_t StreamSession_Transport(StreamSession* session);
int32_t StreamSession_DeviceClass(StreamSession* session);
const char* StreamSession_VideoSize(StreamSession* session);
const char* StreamSession_Language(StreamSession* session);
uint32_t StreamSession_TalkLag(StreamSession* session);
// Queued talk-back blocks (full queue).
int32_t StreamSession_TalkQueued(StreamSession* session);
// Pulls one talk-back block as the media channel's upstream thread does (tests without a camera).
int32_t StreamSession_PullTalk(StreamSession* session, MediaBuffer** block);
int32_t StreamSession_ReleaseTalk(StreamSession* session, MediaBuffer* block);
ConnectionManager* StreamClient_Manager(StreamClient* client);
// Feeds one received packet as the connection would (kind 1 audio, 2 video).
int32_t StreamSession_Receive(StreamSession* session, int32_t kind, const uint8_t* packet, uint32_t length,
                              const MediaPacketInfo& info);
// Packet blocks in a direction's free queue (kind 1 audio, 2 video); -1 without queues.
int32_t StreamSession_FreeBlocks(StreamSession* session, int32_t kind);
// Hands a packet buffer over as the connection's deliver callback does.
int32_t StreamSession_DeliverBuffer(StreamSession* session, int32_t kind, MediaBuffer* buffer);

}  // namespace vorn::control
