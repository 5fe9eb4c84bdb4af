// Small helpers shared by the connection, stream client and older-camera sources.
#pragma once
#include <cstddef>
#include <cstring>

#include "win/winsock_select.h"

namespace vorn::control::detail {

// Copies at most size - 1 bytes of `from` (null: empty) and ends the text.
inline void copyText(char* to, const char* from, size_t size) {
  if (!from) {
    to[0] = 0;
    return;
  }
  const size_t n = strnlen(from, size - 1);
  std::memcpy(to, from, n);
  to[n] = 0;
}

// Waits up to ms for the socket to become readable (or writable): 1 ready, 0 time-out, -1 failure.
inline int waitSocket(win::SOCKET s, bool write, int32_t ms) {
  win::fd_set set;
  win::FD_ZERO(&set);
  win::FD_SET(s, &set);
  const win::timeval tv{ms / 1000, (ms % 1000) * 1000L};
  const int r = win::select(0, write ? nullptr : &set, write ? &set : nullptr, nullptr, &tv);
  return r > 0 ? 1 : r == 0 ? 0 : -1;
}

}  // namespace vorn::control::detail
