// Drawing of a player channel: the subclassed window, the engine's back buffer, the picture with
// its borders, zoom and preview, motion outlines, and the waiting, time and background displays.
#pragma once
#include <cstdint>

#include "player/player_internal.h"

// Subclasses the channel's window, grows the back buffer to it and paints its background once.
void playerDrawAttach(AVPlayerChannel* c);
// Gives the window its own procedure and user data back.
void playerDrawDetach(AVPlayerChannel* c);
// Frees the engine's back buffer (after the render thread ended).
void playerDrawRelease(AVPlayer* e);
// A decoded frame from the render thread: motion outlines, then the picture with its borders.
void playerDrawFrame(AVPlayer* e, AVPlayerChannel* c, const PlayerFrame* f);
// The waiting display (render thread, every 250 ms while waiting for the first frame).
int32_t playerDrawWaiting(AVPlayer* e, AVPlayerChannel* c);
// The time display of an audio-only channel, when the audio clock's or the wall clock's second
// changed since it was last drawn (render thread).
void playerDrawAudioTime(AVPlayer* e, AVPlayerChannel* c);
// Channel parameters 11 (zoom block) and 12 (redraw now).
int32_t playerDrawParam(AVPlayerChannel* c, int32_t number, intptr_t value, intptr_t extra);

namespace vorn::engine {
// The back buffer's size (0 x 0 before anything was drawn).
void playerBackBufferSize(AVPlayer* e, int* width, int* height);
}  // namespace vorn::engine
