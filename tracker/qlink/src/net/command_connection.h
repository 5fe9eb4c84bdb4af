// The workstation's side of the controller's command dialogue on TCP port 21: greeting, USER and
// PASS login, command lines with their replies, PORT/RETR/STOR transfers over the owned data
// connection, and QUIT. Every exchange ends in one call of the completion routine, never with
// reason 3 (a data notice: a reply whose first word is 3 fails the exchange with (0, 4)).
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "net/completion.h"
#include "net/data_connection.h"
#include "net/hidden_window.h"
#include "net/tcp_socket.h"
#include "qlinkproto/transfer_buffer.h"
#include "win/message.h"

namespace qlink {

// The controller's command port: 21, or $VORN_TCU_PORT when it holds a port number (tests and
// tunnels).
uint16_t commandPort();

// True when text holds no control character (codes below 32 and 127), so that it cannot end
// a protocol line early. A text may end in one CR LF when allowTrailingCrLf is set.
bool protocolTextSafe(const char* text, bool allowTrailingCrLf = false);

class CommandConnection : public HiddenWindow {
 public:
  // "XPRTCMD": 0, or -1 when the class cannot be registered.
  static int registerClass();
  static void unregisterClass();

  CommandConnection();
  // Stops the connect timer, closes the control socket and destroys the window.
  virtual ~CommandConnection();
  CommandConnection(const CommandConnection&) = delete;
  CommandConnection& operator=(const CommandConnection&) = delete;
  virtual void noOperation() {}
  // Fresh control socket, default handlers, no exchange pending.
  virtual void reset();

  void setCompletion(CompletionRoutine routine, intptr_t argument);
  // Socket failures of the control connection (8190, WinSock error) go to the error routine;
  // without one they end the exchange in progress. A close by the controller counts as 10054.
  CompletionRoutine setErrorRoutine(CompletionRoutine routine, intptr_t argument);

  // Connects to the controller at the dotted address and logs in. 0, or kTkrBadText when the
  // user or password holds a control character (nothing is sent).
  int connect(const char* address, const char* user, const char* password);
  // Sends the text unchanged as a command (the text carries its own CR LF); the reply completes
  // it. 0, kTkrNotSent, or kTkrBadText for a control character before the final CR LF.
  int sendCommand(const char* text);
  // Sends the text without starting an exchange (the current one goes on): "abor". The
  // exchange's time-out then runs again, also while measurement data stream in.
  int sendRaw(const char* text);
  // Aborts the running exchange with "abor". A transfer whose RETR or STOR line has not gone out
  // yet (its PORT line waits for the reply) is not started: the PORT reply ends it, a retrieve
  // as an aborted one ends, a store as failed.
  int abortTransfer();
  int quit();
  // Closes the control socket and the data connection; a fresh socket follows.
  void close();
  int localAddressText(char separator, char* destination);
  // Retrieves the path (which carries its own CR LF) into the buffer, with a (3, 0) notice for
  // every arrival of data when notify is set; stores the buffer under the path. PORT goes out
  // when the listening port differs from the one last accepted by the controller. 0 (a data
  // port that cannot listen then completes the exchange with (0, 4)), kTkrNotSent, kTkrBadText.
  int retrieve(TransferBuffer* buffer, uint16_t dataPort, const char* path, bool notify);
  int store(TransferBuffer* buffer, uint16_t dataPort, const char* path);
  const char* lastReplyText() const { return replyLine_; }

  // Ends the exchange in progress, if any, with (reason, status) and drops its data connection.
  void failExchange(CB_REASON reason, TKR_STATUS status);
  bool exchangePending() const { return pending_; }
  bool connected() const { return control_.isOpen(); }
  // The controller's address (network order) as the control socket sees it.
  uint32_t peerAddress() const;

  // Last reply as parsed (words only when both parse as hexadecimal words).
  int16_t code() const { return code_; }
  int16_t word1() const { return word1_; }
  int16_t word2() const { return word2_; }
  bool hasWords() const { return hasWords_; }

  DataConnection* dataConnection() const { return data_.get(); }

  static constexpr uint32_t kReplyBufferSize = 200;
  static constexpr int kReplyLineSize = 100;
  static constexpr win::UINT_PTR kConnectTimer = 1;
  static constexpr win::UINT kConnectTimeoutMs = 7000;
  // Every exchange after the login ends within this time of its last sign of progress (a
  // reply line or a data-connection event) with (8190, 10060) through the error routine, the
  // control socket closed. A measurement's data that stream in do not run into it.
  static constexpr win::UINT_PTR kExchangeTimer = 2;
  static constexpr win::UINT kExchangeTimeoutMs = 30000;

 protected:
  win::LRESULT onMessage(win::HWND hwnd, win::UINT msg, win::WPARAM wParam, win::LPARAM lParam) override;

 private:
  enum class Transfer { None, Retrieve, Store };
  enum class Read {
    Nothing, Greeting, UserReply, CommandReply, QuitReply,
    PortForRetrieve, RetrReply, FinalRetrieve, PortForStore, StorReply, FinalStore,
  };

  void complete(CB_REASON reason, TKR_STATUS status);
  void completeRefusal();  // (word 1, word 2) when word 1 is above 8000, else (0, 4)
  void onSocketEvent(win::WPARAM wParam, win::LPARAM lParam);
  win::LRESULT onDataMessage(win::UINT msg, win::LPARAM lParam);
  void onRead();
  void reportSocketError(int error);
  // Takes one reply line from the reply buffer; false when no whole line waits.
  bool takeLine(int& code);
  void dispatch(int code);
  int sendLine(const std::string& bytes);
  int sendPort(uint16_t port);
  // The shared start of retrieve() and store(): a listening data connection, then PORT or the command.
  int beginTransfer(Transfer kind, TransferBuffer* buffer, uint16_t dataPort, const char* path, bool notify);
  bool startRetrieve();
  bool startStore();
  void stopConnectTimer();
  void armExchangeTimer();
  void stopExchangeTimer();
  void onExchangeTimeout();
  // Drops the reply bytes that arrived so far (they cannot answer a line not yet sent).
  void dropWaitingReplies();
  // A 4xx or 5xx code: the controller refused.
  static bool refusalCode(int code) { return code >= 400 && code <= 599; }
  // The final reply of a transfer: success only with its data connection ended cleanly.
  void finalRetrieve();
  void finalStore();
  void freshSocket();

  std::unique_ptr<DataConnection> data_;
  TcpSocket control_;
  win::UINT_PTR connectTimer_ = 0;
  win::UINT_PTR exchangeTimer_ = 0;
  bool abortBeforeStart_ = false;  // aborted before the transfer line went out
  bool abortSent_ = false;  // "abor" went out: the exchange's time-out runs whatever streams
  CompletionRoutine completion_ = nullptr;
  intptr_t completionArg_ = 0;
  CompletionRoutine errorRoutine_ = nullptr;
  intptr_t errorArg_ = 0;
  bool hasWords_ = false;
  bool badWords_ = false;  // the fifth character is a digit, but no two words follow
  int16_t code_ = 0, word1_ = 0, word2_ = 0;
  std::string user_, password_;
  bool accepted_ = false, replyOk_ = false, notify_ = false;
  bool storeClosed_ = false, storeFinal_ = false, retrieveClosed_ = false, retrieveFinal_ = false;
  TransferBuffer* transfer_ = nullptr;
  uint16_t dataPort_ = 0xFFFF;
  uint16_t pendingPort_ = 0xFFFF;
  std::string path_;
  std::string replyBuffer_;  // received reply bytes, at most kReplyBufferSize
  bool skippingLongLine_ = false;
  char replyLine_[kReplyLineSize] = {};
  Read read_ = Read::Nothing;
  bool pending_ = false;
  uintptr_t serial_ = 0;  // counts the exchanges started
  Transfer transferKind_ = Transfer::None;
};

}  // namespace qlink
