// Socket and text helpers shared by the test doubles (raw BSD sockets on their own threads).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace vorn::simnet {

std::string upper(std::string s);
std::string lower(std::string s);
// Blanks and tabs cut from both ends.
std::string trim(const std::string& s);

// Closes fd (when open) and sets it to -1.
void closeFd(int& fd);
// Closes fd with a reset (SO_LINGER 0) instead of an orderly close, and sets it to -1.
void resetFd(int& fd);
// Sends every byte (MSG_NOSIGNAL, EINTR retried); false when the peer is gone.
bool sendAll(int fd, const char* p, size_t n);
// Blocking connect from `fromNet` (network order, 0 = any) with a real time-out, TCP_NODELAY
// set; -1 on failure.
int connectTo(uint32_t addrNet, uint16_t port, uint32_t fromNet = 0, int timeoutMs = 2000);
// "h1,h2,h3,h4,p1,p2" (a PORT argument) into an address (network order) and port.
bool parseHostPort(const std::string& text, uint32_t& addrNet, uint16_t& port);

}  // namespace vorn::simnet
