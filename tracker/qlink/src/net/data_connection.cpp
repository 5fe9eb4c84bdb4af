// DataConnection: the data socket of one file transfer (listen, accept, send or receive).
#include "net/data_connection.h"

#include <algorithm>

#include "win/winsock.h"

namespace qlink {

namespace {
// Posted to itself: try the read again after the owner had a chance to empty the buffer.
constexpr win::UINT kMsgRetryRead = win::WM_USER + 1;
}  // namespace

int DataConnection::registerClass() { return registerHiddenClass(HiddenClass::FileTransfer); }
void DataConnection::unregisterClass() { unregisterHiddenClass(HiddenClass::FileTransfer); }

DataConnection::DataConnection(win::HWND owner) : owner_(owner) { createWindow(HiddenClass::FileTransfer); }

DataConnection::~DataConnection() {
  if (window()) win::KillTimer(window(), kPollTimerId);
  data_.close();
  listener_.close();
}

void DataConnection::postOwner(win::UINT msg, win::WPARAM wParam, win::LPARAM lParam) {
  if (msg != 0 && owner_) win::PostMessageA(owner_, msg, wParam, lParam);
}

int DataConnection::listen(uint16_t* port) {
  // A listener left from a transfer that never got its connection is replaced.
  if (listener_.isOpen()) listener_.close();
  listener_.create();
  data_.close();
  sending_ = false;
  everAccepted_ = false;
  int err = 0;
  if (listener_.listenOnFreePort(port, 1) != 0) {
    err = win::WSAGetLastError();
    if (err == 0) err = win::WSAEADDRNOTAVAIL;
  } else {
    listener_.selectEvents(win::FD_ACCEPT, window());
  }
  if (err != 0) {
    listener_.close();
    listener_.create();
    postOwner(closedMsg_, 0, err);
  }
  return err;
}

void DataConnection::setMessages(win::UINT accepted, win::UINT closed, win::UINT data) {
  acceptedMsg_ = accepted;
  closedMsg_ = closed;
  dataMsg_ = data;
}

void DataConnection::receiveInto(TransferBuffer* buffer, bool notify) {
  buffer_ = buffer;
  notify_ = notify;
}

void DataConnection::startSending(TransferBuffer* buffer) {
  buffer_ = buffer;
  sending_ = true;
  data_.selectEvents(win::FD_WRITE | win::FD_CLOSE, window());
}

void DataConnection::closeData() {
  data_.close();
  sending_ = false;
}

void DataConnection::sentAll() {
  data_.close();  // the controller takes the close as the end of the file
  sending_ = false;
  postOwner(closedMsg_, 0, 0);
}

bool DataConnection::acceptWaiting() {
  if (everAccepted_) return true;
  if (!listener_.isOpen()) return false;
  return acceptConnection(listener_.handle(), win::WSAMAKESELECTREPLY(win::FD_ACCEPT, 0));
}

bool DataConnection::acceptConnection(win::WPARAM wParam, win::LPARAM lParam) {
  win::sockaddr_in peer{};
  int len = sizeof peer;
  const win::SOCKET a = listener_.accept();
  if (a == win::INVALID_SOCKET) return false;
  if (peer_ != 0 &&
      (win::getpeername(a, reinterpret_cast<win::sockaddr*>(&peer), &len) != 0 || peer.sin_addr.s_addr != peer_)) {
    win::closesocket(a);  // not the controller (or a connection already reset): keep waiting
    return false;
  }
  data_.attach(a);
  everAccepted_ = true;
  if (closedMsg_ == kMsgRetrieveClosed) data_.selectEvents(win::FD_READ | win::FD_CLOSE, window());
  listener_.close();
  listener_.create();  // the next transfer binds and listens again
  retryPending_ = false;
  postOwner(acceptedMsg_, wParam, lParam);
  return true;
}

void DataConnection::fail(int error) {
  sending_ = false;
  data_.close();
  listener_.close();
  listener_.create();
  postOwner(closedMsg_, 0, error != 0 ? error : win::WSAECONNABORTED);
}

bool DataConnection::receive() {
  char drop[200];
  bool took = false;  // bytes arrived in this call
  for (;;) {
    uint8_t* at = nullptr;
    int32_t room = 0;
    if (buffer_) {
      room = buffer_->freeSpace(&at);
      if (room <= 0 || at == nullptr) {
        if (notify_ && (!retryPending_ || took)) {
          // Let the owner take what arrived, then try again; a retry that finds the buffer
          // still full (the owner took nothing) fails the transfer.
          retryPending_ = true;
          postOwner(dataMsg_, data_.handle(), win::FD_READ);
          win::PostMessageA(window(), kMsgRetryRead, 0, 0);
          return true;
        }
        fail(win::WSAENOBUFS);  // more data than the transfer may hold
        return false;
      }
    } else {
      at = reinterpret_cast<uint8_t*>(drop);
      room = sizeof drop;
    }
    const int16_t ask = static_cast<int16_t>(std::min<int32_t>(room, 0x7FFF));
    const int n = data_.receive(reinterpret_cast<char*>(at), ask);
    if (n > 0) {
      took = true;
      if (buffer_) buffer_->commit(n);
      if (n < ask) return true;
      continue;  // the room was filled: more may wait
    }
    if (n == 0) return true;  // the close event follows
    const int err = win::WSAGetLastError();
    if (err == win::WSAEWOULDBLOCK) return true;
    fail(err);
    return false;
  }
}

void DataConnection::send() {
  if (!buffer_) return sentAll();
  for (;;) {
    const uint8_t* at = nullptr;
    const int32_t left = buffer_->unsent(&at);
    if (left <= 0) return sentAll();
    const int16_t n = static_cast<int16_t>(std::min<int32_t>(left, kSendPiece));
    const int sent = data_.send(reinterpret_cast<const char*>(at), n);
    if (sent < 0) {
      const int err = win::WSAGetLastError();
      if (err != win::WSAEWOULDBLOCK) fail(err);
      return;  // the next write event goes on
    }
    buffer_->advance(sent);
  }
}

void DataConnection::onSocketEvent(win::WPARAM wParam, win::LPARAM lParam) {
  const win::SOCKET s = static_cast<win::SOCKET>(wParam);
  const bool fromListener = listener_.isOpen() && s == listener_.handle();
  const bool fromData = data_.isOpen() && s == data_.handle();
  if (!fromListener && !fromData) return;  // an event of a socket closed meanwhile
  const int event = win::WSAGETSELECTEVENT(lParam);
  const int error = win::WSAGETSELECTERROR(lParam);
  if (error != 0) {
    fail(error);
    return;
  }
  switch (event) {
    case win::FD_ACCEPT:
      if (fromListener) acceptConnection(wParam, lParam);
      return;
    case win::FD_READ:
      if (fromData && receive() && notify_ && buffer_) postOwner(dataMsg_, wParam, lParam);
      return;
    case win::FD_WRITE:
      if (fromData) send();
      return;
    case win::FD_CLOSE:
      if (!fromData) return;
      if (sending_) {
        // The controller ended the connection before the whole file went out.
        fail(win::WSAECONNRESET);
        return;
      }
      if (!receive()) return;  // take what is left before the end
      data_.close();
      postOwner(closedMsg_, 0, 0);
      return;
    default:
      return;
  }
}

win::LRESULT DataConnection::onMessage(win::HWND hwnd, win::UINT msg, win::WPARAM wParam, win::LPARAM lParam) {
  switch (msg) {
    case kMsgSocketEvent:
      onSocketEvent(wParam, lParam);
      return 0;
    case kMsgRetryRead:
      if (data_.isOpen()) {
        retryPending_ = true;  // a second full buffer fails the transfer
        if (receive()) {
          retryPending_ = false;
          if (notify_ && buffer_) postOwner(dataMsg_, data_.handle(), win::FD_READ);
        }
      }
      return 0;
    case win::WM_TIMER:
      if (wParam == kPollTimerId && data_.isOpen()) {
        char peek[9];
        if (data_.peek(peek, sizeof peek) > 0)
          onSocketEvent(data_.handle(), win::WSAMAKESELECTREPLY(win::FD_READ, 0));
      }
      return 0;
    default:
      return win::DefWindowProcA(hwnd, msg, wParam, lParam);
  }
}

}  // namespace qlink
