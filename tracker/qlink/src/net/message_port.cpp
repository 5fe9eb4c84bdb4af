// MessagePort: the socket of the controller's message lines, and the message ring.
#include "net/message_port.h"

#include "vorn/assert.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace qlink {

namespace {

bool g_registered = false;

bool printable(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return u >= 32 && u <= 127;
}

}  // namespace

int MessagePort::registerClass() {
  if (g_registered) return 0;
  const int rc = registerHiddenClass(HiddenClass::MessagePort);
  if (rc == 0) g_registered = true;
  return rc;
}

void MessagePort::unregisterClass() {
  if (!g_registered) return;
  unregisterHiddenClass(HiddenClass::MessagePort);
  g_registered = false;
}

MessagePort::MessagePort() { createWindow(HiddenClass::MessagePort); }

MessagePort::~MessagePort() {
  if (window()) win::KillTimer(window(), kPollTimerId);
  socket_.close();
}

void MessagePort::setEventRoutine(MessageEventRoutine routine, intptr_t argument) {
  routine_ = routine;
  argument_ = argument;
}

void MessagePort::event(int kind, int code) {
  if (routine_) routine_(kind, code, argument_);
}

int MessagePort::listenAndAnnounce(char* text) {
  if (!text || win::inet_addr(text) == win::INADDR_NONE) return -1;
  const std::string dotted = text;
  // The next free port of the counter: a port held by another program is passed over.
  bool bound = false;
  for (int i = 0; i <= kLastLocalPort - kFirstLocalPort && !bound; ++i) {
    port_ = nextLocalPort();
    socket_.setAddress(dotted.c_str());
    if (socket_.bind(port_) == 0) {
      bound = true;
    } else {
      if (win::WSAGetLastError() != win::WSAEADDRINUSE) return -1;
      socket_.close();
      socket_.create();
    }
  }
  if (!bound) return -1;
  socket_.selectEvents(win::FD_ACCEPT | win::FD_CONNECT | win::FD_CLOSE, window());
  if (protocolAddressText(socket_, port_, text) != 0) return -1;
  const int rc = socket_.listen(1);
  listening_ = rc >= 0;
  return rc;
}

int MessagePort::readLine(char* buffer, int size) {
  if (!buffer || size < 2 || size > 0x7FF0 || !socket_.isOpen() || listening_) return 0;
  constexpr size_t kReceivePiece = 2048;
  for (;;) {
    // Drops a NUL wherever it arrives: it is neither text nor a line end.
    received_.erase(std::remove(received_.begin(), received_.end(), '\0'), received_.end());
    if (dropLeadingLf_ && !received_.empty()) {
      dropLeadingLf_ = false;
      if (received_[0] == '\n') received_.erase(0, 1);
    }
    const size_t n = received_.size();
    size_t c = 0;
    while (c < n && c < static_cast<size_t>(size - 1) && printable(received_[c])) ++c;
    const bool ended = c < n && !printable(received_[c]);
    size_t take = c;
    if (ended) {
      if (received_[c] == '\r' && c + 1 < n && received_[c + 1] == '\n') {
        take += 2;
      } else {
        take += 1;  // a lone LF or CR, or another control byte, ends the line
        if (received_[c] == '\r' && c + 1 >= n) dropLeadingLf_ = true;
      }
    }
    if (skipping_) {
      // Drops the rest of an over-long line, up to and with its line end.
      received_.erase(0, take);
      if (ended) skipping_ = false;
      // What the port holds after the skipped part is looked at before the socket: a line may
      // wait there whole with nothing more to come.
      if (!received_.empty()) continue;
    } else if (ended || c == static_cast<size_t>(size - 1)) {
      std::memcpy(buffer, received_.data(), c);
      buffer[c] = '\0';
      if (!ended) skipping_ = true;  // longer than the buffer: cut here, the rest is skipped
      received_.erase(0, take);
      return 1;
    }
    // No whole line in the port's buffer: take what the socket holds.
    char piece[kReceivePiece];
    const int got = socket_.receive(piece, static_cast<int16_t>(sizeof piece));
    if (got < 0) return win::WSAGetLastError() == win::WSAEWOULDBLOCK ? 0 : -1;
    if (got == 0) return 0;  // the peer closed; its close event follows
    received_.append(piece, static_cast<size_t>(got));
  }
}

void MessagePort::close() {
  socket_.close();
  listening_ = false;
  received_.clear();
}

win::LRESULT MessagePort::onMessage(win::HWND hwnd, win::UINT msg, win::WPARAM wParam, win::LPARAM lParam) {
  switch (msg) {
    case kMsgSocketEvent: {
      if (!socket_.isOpen() || static_cast<win::SOCKET>(wParam) != socket_.handle()) return 0;
      const int ev = win::WSAGETSELECTEVENT(lParam);
      const int error = win::WSAGETSELECTERROR(lParam);
      if (error != 0) {
        close();
        event(MESS_CLOSED, error);
        return 0;
      }
      switch (ev) {
        case win::FD_READ:
          event(MESS_DATA);
          return 0;
        case win::FD_ACCEPT: {
          const win::SOCKET a = socket_.accept();
          if (a == win::INVALID_SOCKET) return 0;
          if (peer_ != 0) {
            win::sockaddr_in peer{};
            int len = sizeof peer;
            if (win::getpeername(a, reinterpret_cast<win::sockaddr*>(&peer), &len) != 0 ||
                peer.sin_addr.s_addr != peer_) {
              win::closesocket(a);  // not the controller: keep listening for it
              return 0;
            }
          }
          socket_.close();
          socket_.attach(a);
          listening_ = false;
          socket_.selectEvents(win::FD_READ | win::FD_CLOSE, window());
          event(MESS_CONNECTED);
          return 0;
        }
        case win::FD_CONNECT:
          socket_.setOpen(true);
          event(MESS_CONNECTED);
          return 0;
        case win::FD_CLOSE:
          close();
          event(MESS_CLOSED);
          return 0;
        default:
          return 0;
      }
    }
    case win::WM_TIMER:
      if (wParam == kPollTimerId && socket_.isOpen() && !listening_) {
        char peek[9];
        if (socket_.peek(peek, sizeof peek) > 0) event(MESS_DATA);
      }
      return 0;
    default:
      return win::DefWindowProcA(hwnd, msg, wParam, lParam);
  }
}

void MessageRing::clear() {
  for (auto& e : entries_) {
    e.number = kNone;
    e.text[0] = '\0';
  }
  count_ = 0;
  nextNumber_ = 0;
}

uint32_t MessageRing::add(const char* text) {
  if (count_ == kEntries) {
    std::copy(entries_ + 1, entries_ + kEntries, entries_);
    --count_;
  }
  VORN_ASSERT(count_ >= 0 && count_ < kEntries);
  Entry& e = entries_[count_++];
  e.number = nextNumber_++;
  std::memset(e.text, 0, sizeof e.text);
  if (text) std::strncpy(e.text, text, kTextSize - 1);
  return e.number;
}

int MessageRing::indexOf(uint32_t number) const {
  if (number == kNone) return -1;
  for (int i = 0; i < count_; ++i)
    if (entries_[i].number == number) return i;
  return -1;
}

// The entries hold consecutive numbers, oldest first.
uint32_t MessageRing::first() const { return count_ ? entries_[0].number : kNone; }
uint32_t MessageRing::last() const { return count_ ? entries_[count_ - 1].number : kNone; }

uint32_t MessageRing::next(uint32_t number) const {
  const int i = indexOf(number);
  return (i >= 0 && i + 1 < count_) ? entries_[i + 1].number : kNone;
}

uint32_t MessageRing::previous(uint32_t number) const {
  const int i = indexOf(number);
  return i > 0 ? entries_[i - 1].number : kNone;
}

const char* MessageRing::text(uint32_t number) const {
  const int i = indexOf(number);
  return i >= 0 ? entries_[i].text : nullptr;
}

}  // namespace qlink
