// The workstation's side of one active-mode data connection: listens on the data port, accepts
// the controller's connection, receives a file into a transfer buffer or sends one out, and
// reports acceptance, arrival of data and the end of the connection to its owner window.
#pragma once
#include <cstdint>

#include "net/hidden_window.h"
#include "net/tcp_socket.h"
#include "qlinkproto/transfer_buffer.h"
#include "win/message.h"

namespace qlink {

// Posts to its owner kMsgStoreAccepted / kMsgStoreClosed for a store and kMsgRetrieveClosed /
// kMsgRetrieveData for a retrieve (lParam of the closed messages: 0 for a clean close, else the
// WinSock error).
class DataConnection : public HiddenWindow {
 public:
  // "FILEXFER": 0, or -1 when the class cannot be registered.
  static int registerClass();
  static void unregisterClass();

  explicit DataConnection(win::HWND owner);
  // Stops the poll timer, closes both sockets and destroys the window.
  virtual ~DataConnection();
  DataConnection(const DataConnection&) = delete;
  DataConnection& operator=(const DataConnection&) = delete;
  virtual void noOperation() {}

  // Binds the listener to any local address at *port and listens; a port in use is replaced
  // by the next free one of the local port counter, and *port says which port listens. A bind
  // or listen that fails is reported at once as the closed message with its WinSock error
  // (posted, so the owner learns it like any other end of the connection); the result is 0 or
  // that error.
  int listen(uint16_t* port);
  void setMessages(win::UINT accepted, win::UINT closed, win::UINT data);
  void receiveInto(TransferBuffer* buffer, bool notify);
  // Sends the buffer; the data socket is closed after its last byte and the closed message
  // follows with 0. A close by the controller before the last byte counts as a reset.
  void startSending(TransferBuffer* buffer);
  void closeData();
  // Takes a connection that waits on the listener now, without waiting for its accept event:
  // true when a data connection of this transfer is (or was) accepted.
  bool acceptWaiting();
  // True once a connection was accepted since the last listen.
  bool everAccepted() const { return everAccepted_; }
  // Only a connection from this address (network order) is accepted; 0 accepts any.
  void setPeer(uint32_t address) { peer_ = address; }

  bool dataOpen() const { return data_.isOpen(); }

  static constexpr int kSendPiece = 128;

 protected:
  win::LRESULT onMessage(win::HWND hwnd, win::UINT msg, win::WPARAM wParam, win::LPARAM lParam) override;

 private:
  void onSocketEvent(win::WPARAM wParam, win::LPARAM lParam);
  void fail(int error);
  // Receives what is waiting; false (after reporting) when the connection failed.
  bool receive();
  void send();
  void postOwner(win::UINT msg, win::WPARAM wParam, win::LPARAM lParam);
  // Accepts the controller's connection from the listener; false when none was taken.
  bool acceptConnection(win::WPARAM wParam, win::LPARAM lParam);
  // The data socket was closed after the whole buffer went out: the clean end of a store.
  void sentAll();

  TcpSocket listener_;
  TcpSocket data_;
  win::HWND owner_ = nullptr;
  TransferBuffer* buffer_ = nullptr;
  win::UINT acceptedMsg_ = 0;
  win::UINT closedMsg_ = 0;
  win::UINT dataMsg_ = 0;
  bool notify_ = false;
  bool retryPending_ = false;
  bool sending_ = false;
  bool everAccepted_ = false;
  uint32_t peer_ = 0;
};

}  // namespace qlink
