// The player engine: up to 16 channels, each drawing one window; media frames are checked,
// queued for the render thread (video) or decoded into an audio stream buffer (audio).
#pragma once
#include <cstdint>

#include "vorn/engine/media_frame.h"
#include "vorn/engine/result.h"

struct AVPlayer;
struct AVPlayerChannel;

inline constexpr int32_t kPlayerChannels = 16;
inline constexpr uint32_t kPlayerVideoRecords = 11;
inline constexpr uint32_t kPlayerAudioBlocks = 50;

// Engine flags.
enum PlayerFlags : uint32_t {
  PLAYER_FLAG_DIB = 0x2,
  PLAYER_FLAG_DIRECT = 0x4,        // refused together with PLAYER_FLAG_DIB
  PLAYER_FLAG_BORDER_FRAME = 0x80,
  PLAYER_FLAG_TIMER_PERIOD = 0x200,
  PLAYER_FLAG_SHOW_AT_ONCE = 0x80000000u,
};

// Media kinds of a channel.
enum PlayerMediaKind : int32_t {
  PLAYER_KIND_NONE = 0,
  PLAYER_KIND_VIDEO = 1,
  PLAYER_KIND_AUDIO = 2,
  PLAYER_KIND_SYNCED = 3,  // audio and video, video on the audio clock
  PLAYER_KIND_PACED = 4,   // video on its own timestamps, audio beside it
};

// Channel parameter block: a field counts only when its flag is set.
struct PlayerChannelParams {
  uint32_t flags;
  PlayerEventCallback eventCallback;      // 0x1
  PlayerDisplayCallback displayCallback;  // 0x2
  void* eventUser;                        // 0x4
  void* displayUser;                      // 0x8
  uint32_t volume;                        // 0x10, 0..5000
  int32_t borderLeft;                     // 0x20
  int32_t borderRight;                    // 0x40
  int32_t borderTop;                      // 0x80
  int32_t borderBottom;                   // 0x100
  void* background;                       // 0x200 (required with the flag)
  int32_t copyBackground;                 // with 0x200: 1 the channel copies and owns it
  int32_t motionDrawing;                  // 0x400
  int32_t normalColour;                   // 0x800, -1: normal windows not outlined
  int32_t alertColour;                    // 0x1000
  int32_t autoDraw;                       // 0x2000
  int32_t soundOn;                        // 0x4000
  void* window;                           // the display window (required)
  int32_t frameEnable;                    // border frame (needs engine flag 0x80)
  int32_t frameLeft, frameTop, frameRight, frameBottom;
};

// SetChannelOptions mask bits.
enum PlayerOptionMask : uint32_t {
  PLAYER_OPT_AUTO_DRAW = 0x1,
  PLAYER_OPT_SOUND = 0x2,
  PLAYER_OPT_MOTION_DRAWING = 0x4,
  PLAYER_OPT_NORMAL_COLOUR = 0x8,
  PLAYER_OPT_ALERT_COLOUR = 0x10,
  PLAYER_OPT_VOLUME = 0x20,
  PLAYER_OPT_MEDIA_KIND = 0x40,
  PLAYER_OPT_END_WAITING = 0x400,
  PLAYER_OPT_HOOK_WINDOW = 0x800,
  PLAYER_OPT_UNHOOK_WINDOW = 0x1000,
  PLAYER_OPT_FULL_WINDOW = 0x2000,
};

ENGINE_API int32_t AVPlayer_Initial(AVPlayer** engine, PlayerEventCallback eventCallback,
                                    PlayerDisplayCallback displayCallback, void* window, int32_t focusMode,
                                    int32_t avOffsetMs, VersionWord version, uint32_t flags);
ENGINE_API int32_t AVPlayer_Release(AVPlayer** engine);
ENGINE_API int32_t AVPlayer_CreateChannel(AVPlayer* engine, AVPlayerChannel** channel, PlayerChannelParams params);
ENGINE_API int32_t AVPlayer_DeleteChannel(AVPlayer* engine, AVPlayerChannel** channel);
// flags bit 0: show the waiting display until the first frame.
ENGINE_API int32_t AVPlayer_StartChannel(AVPlayerChannel* channel, uint32_t flags);
ENGINE_API int32_t AVPlayer_StopChannel(AVPlayerChannel* channel);
ENGINE_API int32_t AVPlayer_SetChannelOptions(AVPlayerChannel* channel, uint32_t mask, int32_t autoDraw,
                                              int32_t soundOn, int32_t motionDrawing, int32_t fullWindow,
                                              int32_t alertColour, int32_t normalColour, uint32_t volume,
                                              int32_t mediaKind, void* window);
ENGINE_API int32_t AVPlayer_SetChannelParam(AVPlayerChannel* channel, int32_t number, intptr_t value, intptr_t extra);
ENGINE_API int32_t AVPlayer_InputFrame(AVPlayerChannel* channel, const MediaFrameInfo* frame);

// Writes the frame's check byte into byte 9 (the frame is the header followed by its payload).
ENGINE_API int32_t MediaFrame_SetCheckByte(MediaFrameInfo* frame);
