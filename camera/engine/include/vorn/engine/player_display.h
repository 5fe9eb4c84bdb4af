// What a player channel hands its display callback, and the zoom block of channel parameter 11.
#pragma once
#include <cstdint>
#include <ctime>

// Flags of PlayerDisplayInfo.
enum PlayerDisplayFlags : uint32_t {
  PLAYER_DISPLAY_BORDER_FRAME = 0x1,
  PLAYER_DISPLAY_WAITING = 0x2,
  PLAYER_DISPLAY_LOCAL_TIME = 0x4,  // no frame time: the current local time
  PLAYER_DISPLAY_NO_PICTURE = 0x8,
  PLAYER_DISPLAY_FULL_WINDOW = 0x10,
};

// The region (also the clipping region of dc during the call) and the time to show.
struct PlayerDisplayInfo {
  void* dc;  // a device context (win::HDC)
  int32_t left, top, width, height;
  const std::tm* time;
  uint32_t waitingCounter;
  uint32_t flags;
};

// Parts of the zoom block, selected by the extra argument of parameter 11.
enum PlayerZoomParts : uint32_t {
  PLAYER_ZOOM_PREVIEW_AREA = 0x1,
  PLAYER_ZOOM_PREVIEW_MARGINS = 0x2,
  PLAYER_ZOOM_FRAME = 0x4,
  PLAYER_ZOOM_FURTHER = 0x8,
  PLAYER_ZOOM_ENABLE = 0x10,
  PLAYER_ZOOM_PREVIEW_ENABLE = 0x20,
};

struct PlayerZoomBlock {
  int32_t previewUseWindow;
  void* previewWindow;
  int32_t previewRect[4];     // left, top, right, bottom
  int32_t previewMargins[4];  // left, top, right, bottom
  int32_t frameUseWindow;
  void* frameWindow;
  int32_t frameRect[4];
  int32_t further[4];
  int32_t zoomEnable;
  int32_t previewEnable;
};
