// CommandConnection: the controller's command socket, its replies and its file transfers.
#include "net/command_connection.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "qlinkproto/token_list.h"
#include "qlinkproto/values.h"

namespace qlink {

namespace {

// NUL counts as a line end too, so no reply line holds one and strlen() of the copied line in
// takeLine() covers all of it.
bool isLineEnd(char c) { return c == '\r' || c == '\n' || c == 0x1A || c == '\0'; }

// A second word above 8000 as a signed 16-bit number.
bool detailedRefusal(int16_t word1) { return word1 > 8000; }

// Posted to itself: the transfer whose command could not be sent fails (wParam: its serial).
constexpr win::UINT kMsgTransferNotSent = win::WM_USER + 1;

// One to four hexadecimal digits.
bool hexWordText(const char* text, uint32_t& value) {
  // A null or empty token and one of five or more digits fail here. What passes fits 16 bits, so
  // the casts in takeLine() lose no digits: 1F41 gives 8001, while FFFF turns into -1 there.
  const size_t n = text ? std::strlen(text) : 0;
  if (n < 1 || n > 4) return false;
  value = hexWord(text);
  return value != 0xFFFFFFFFu;
}

// The text's leading number as atoi reads it, held at the ends of the int range: a longer
// number is no reply code, and must not wrap round to one.
int leadingNumber(const char* text) {
  const long v = std::strtol(text, nullptr, 10);
  return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
}

}  // namespace

uint16_t commandPort() {
  const char* env = std::getenv("VORN_TCU_PORT");
  if (env && *env) {
    char* end = nullptr;
    const long v = std::strtol(env, &end, 10);
    // The variable counts only when the whole text is a number from 1 to 65535: "2121" is used,
    // while "2121x", "0" and "70000" fall back to 21.
    if (end && *end == '\0' && v > 0 && v <= 65535) return static_cast<uint16_t>(v);
  }
  return 21;
}

bool protocolTextSafe(const char* text, bool allowTrailingCrLf) {
  if (!text) return false;
  size_t n = std::strlen(text);
  // Just one CR LF is taken off. A text ending in two of them still fails, because the first pair
  // is then checked like any other character.
  if (allowTrailingCrLf && n >= 2 && text[n - 2] == '\r' && text[n - 1] == '\n') n -= 2;
  for (size_t i = 0; i < n; ++i) {
    // Without the cast, a byte above 127 would be negative where char is signed, and the test for
    // codes below 32 would refuse it.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 32 || c == 127) return false;
  }
  return true;
}

int CommandConnection::registerClass() { return registerHiddenClass(HiddenClass::Command); }
void CommandConnection::unregisterClass() { unregisterHiddenClass(HiddenClass::Command); }

CommandConnection::CommandConnection() {
  // data_ stays null on this path, which is why the other methods test it before use and
  // beginTransfer() answers kTkrNotSent.
  if (!createWindow(HiddenClass::Command)) return;  // no data connection without a window
  data_ = std::make_unique<DataConnection>(window());
  reset();
}

CommandConnection::~CommandConnection() {
  stopConnectTimer();
  stopExchangeTimer();
  control_.close();
}

// A pending exchange is dropped here without a call of the completion routine.
void CommandConnection::reset() {
  stopExchangeTimer();
  freshSocket();
  read_ = Read::Nothing;
  pending_ = false;
  transferKind_ = Transfer::None;
}

// The new socket selects no events until connect() does so. Events still queued for the old one
// are sorted out by the handle check in onSocketEvent().
void CommandConnection::freshSocket() {
  control_.close();
  control_.create();
}

void CommandConnection::setCompletion(CompletionRoutine routine, intptr_t argument) {
  completion_ = routine;
  completionArg_ = argument;
}

CompletionRoutine CommandConnection::setErrorRoutine(CompletionRoutine routine, intptr_t argument) {
  errorRoutine_ = routine;
  errorArg_ = argument;
  // This is the routine just set, not the one it replaces.
  return routine;
}

void CommandConnection::stopConnectTimer() {
  if (connectTimer_ != 0 && window()) win::KillTimer(window(), kConnectTimer);
  // KillTimer() does not remove a WM_TIMER that is already queued. The zero makes onMessage()
  // ignore such a late one.
  connectTimer_ = 0;
}

void CommandConnection::armExchangeTimer() {
  // SetTimer() with the same window and id replaces the running timer, so each call starts the 30
  // seconds afresh.
  if (window()) exchangeTimer_ = win::SetTimer(window(), kExchangeTimer, kExchangeTimeoutMs, nullptr);
}

void CommandConnection::stopExchangeTimer() {
  if (exchangeTimer_ != 0 && window()) win::KillTimer(window(), kExchangeTimer);
  exchangeTimer_ = 0;
}

void CommandConnection::onExchangeTimeout() {
  if (!pending_) return stopExchangeTimer();
  // A measurement's data connection may stay quiet between records for as long as the
  // measurement takes; the caller aborts it. Its final reply is waited for like any other.
  const bool streaming = transferKind_ == Transfer::Retrieve && notify_ && data_ && data_->dataOpen() &&
                         !retrieveFinal_ && !abortSent_;
  // The timer is left running on purpose: it fires again after another 30 seconds and repeats the
  // test, so the time-out takes hold once the data connection has closed or "abor" has gone out.
  if (streaming) return;
  stopExchangeTimer();
  // The controller is out of step with the dialogue: the connection ends.
  if (data_) data_->closeData();
  freshSocket();
  win::WSASetLastError(win::WSAETIMEDOUT);
  reportSocketError(win::WSAETIMEDOUT);
  // With an error routine set, reportSocketError() does not end the exchange itself, so it is
  // ended here if it is still pending. Without one it has already been completed.
  if (pending_) failExchange(CB_SOCKET, static_cast<TKR_STATUS>(win::WSAETIMEDOUT));
}

void CommandConnection::dropWaitingReplies() {
  replyBuffer_.clear();
  skippingLongLine_ = false;
  char buf[kReplyBufferSize];
  // The limit of 64 reads of 200 bytes keeps a peer that sends without pause from holding the
  // loop. When dispatch() calls this, the emptied replyBuffer_ also ends the line loop in
  // onRead().
  for (int i = 0; i < 64 && control_.receive(buf, static_cast<int16_t>(sizeof buf)) > 0; ++i) {
  }
}

uint32_t CommandConnection::peerAddress() const {
  win::sockaddr_in peer{};
  int len = sizeof peer;
  if (control_.isOpen() && win::getpeername(control_.handle(), reinterpret_cast<win::sockaddr*>(&peer), &len) == 0)
    return peer.sin_addr.s_addr;
  // Without a connected socket, the address last given to setAddress() stands in.
  return control_.address().sin_addr.s_addr;
}

void CommandConnection::complete(CB_REASON reason, TKR_STATUS status) {
  if (!pending_) return;  // a stray or late line after the end of the exchange
  // All exchange state is cleared before the completion routine runs as the last step, so the
  // routine can start the next exchange from inside the call without having it wiped afterwards.
  pending_ = false;
  read_ = Read::Nothing;
  transferKind_ = Transfer::None;
  stopConnectTimer();
  stopExchangeTimer();
  // The end of an exchange never reads as a data notice (3: the exchange goes on), which the
  // caller would wait on after it: a reply whose first word is 3 fails the exchange.
  if (reason == CB_RECORD) {
    reason = 0;
    status = kStatusFailed;
  }
  if (completion_) completion_(reason, status, completionArg_);
}

void CommandConnection::completeRefusal() {
  // Words 1F41 and 0005 complete with (8001, 5). A first word of 1F40 (8000) or FFFF (-1) is not
  // above 8000 and gives (0, 4), as does a reply without words, for which takeLine() left both at
  // zero.
  if (detailedRefusal(word1_)) complete(word1_, word2_);
  else complete(0, kStatusFailed);
}

void CommandConnection::failExchange(CB_REASON reason, TKR_STATUS status) {
  if (!pending_) return;
  // The data connection is closed before the completion routine is called, since that routine may
  // start the next transfer on the same object.
  if (data_) data_->closeData();
  complete(reason, status);
}

void CommandConnection::reportSocketError(int error) {
  if (data_) data_->closeData();
  // An error routine takes the place of the completion here: pending_ stays true until something
  // else ends the exchange, such as failExchange(), close() or a running exchange timer.
  if (errorRoutine_) errorRoutine_(CB_SOCKET, static_cast<TKR_STATUS>(error), errorArg_);
  else failExchange(CB_SOCKET, static_cast<TKR_STATUS>(error));
}

int CommandConnection::sendLine(const std::string& bytes) {
  if (!control_.isOpen()) return kTkrNotSent;
  size_t done = 0;
  // A partial send goes on from where it stopped, and a full socket buffer is tried again at once,
  // with eight attempts in all. kTkrNotSent means that not a single byte went out; after a partial
  // send the result is kTkrOk.
  for (int tries = 0; done < bytes.size() && tries < 8; ++tries) {
    const int n = control_.send(bytes.data() + done, static_cast<int16_t>(bytes.size() - done));
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && win::WSAGetLastError() != win::WSAEWOULDBLOCK) break;
  }
  return done == 0 ? kTkrNotSent : kTkrOk;
}

int CommandConnection::connect(const char* address, const char* user, const char* password) {
  if (!address || !protocolTextSafe(user) || !protocolTextSafe(password)) return kTkrBadText;
  user_ = user;
  password_ = password;
  replyBuffer_.clear();
  skippingLongLine_ = false;
  stopConnectTimer();
  freshSocket();  // a socket whose connect failed is never used again
  dataPort_ = 0xFFFF;  // a new connection announces its data port again
  control_.setAddress(address);
  // The events are selected before the connect starts, so that its outcome arrives as a window
  // message. WSAEWOULDBLOCK from the connect below is therefore the normal case and no failure.
  control_.selectEvents(win::FD_READ | win::FD_WRITE | win::FD_ACCEPT | win::FD_CONNECT | win::FD_CLOSE, window());
  read_ = Read::Greeting;
  pending_ = true;
  ++serial_;
  transferKind_ = Transfer::None;
  const int rc = control_.connect(commandPort());
  if (rc != 0) {
    const int err = win::WSAGetLastError();
    if (err != win::WSAEWOULDBLOCK && err != 0) {
      // Reported like a failed connect event, after this call has returned.
      win::PostMessageA(window(), kMsgSocketEvent, control_.handle(),
                        win::WSAMAKESELECTREPLY(win::FD_CONNECT, static_cast<win::WORD>(err)));
    }
  }
  // onRead() stops this timer, so it covers the TCP connect and the wait for the first bytes of
  // the greeting, not the replies to USER and PASS.
  connectTimer_ = win::SetTimer(window(), kConnectTimer, kConnectTimeoutMs, nullptr);
  return kTkrOk;
}

int CommandConnection::sendCommand(const char* text) {
  if (!protocolTextSafe(text, true)) return kTkrBadText;
  // The state is set before the send and taken back if that fails, so the caller gets either an
  // error code or a later completion. An earlier exchange must have ended by now: its state is
  // overwritten without a completion.
  read_ = Read::CommandReply;
  pending_ = true;
  ++serial_;
  abortSent_ = abortBeforeStart_ = false;
  transferKind_ = Transfer::None;
  if (sendLine(text) != kTkrOk) {
    pending_ = false;
    read_ = Read::Nothing;
    return kTkrNotSent;
  }
  armExchangeTimer();
  return kTkrOk;
}

int CommandConnection::sendRaw(const char* text) {
  if (!protocolTextSafe(text, true)) return kTkrBadText;
  const int rc = sendLine(text);
  // Any raw text sent after the USER reply counts as an abort. During the greeting and the USER
  // reply the exchange timer stays off, as in the rest of the login.
  if (rc == kTkrOk && pending_ && read_ != Read::Greeting && read_ != Read::UserReply) {
    abortSent_ = true;
    armExchangeTimer();
  }
  return rc;
}

int CommandConnection::abortTransfer() {
  if (pending_ && (read_ == Read::PortForRetrieve || read_ == Read::PortForStore)) {
    // Nothing is sent now. dispatch() finds the flag when the PORT reply arrives and ends the
    // exchange instead of sending RETR or STOR; the restarted timer limits the wait for that
    // reply.
    abortBeforeStart_ = true;
    armExchangeTimer();
    return kTkrOk;
  }
  return sendRaw("abor\r\n");
}

int CommandConnection::quit() {
  replyBuffer_.clear();
  // The line is sent before read_ and pending_ change, so a failed send leaves them as they were.
  if (sendLine("QUIT\n\r") != kTkrOk) return kTkrNotSent;
  read_ = Read::QuitReply;
  pending_ = true;
  ++serial_;
  abortSent_ = abortBeforeStart_ = false;
  transferKind_ = Transfer::None;
  armExchangeTimer();
  return kTkrOk;
}

// A pending exchange ends here silently; failExchange() is the way to end one with a completion.
void CommandConnection::close() {
  stopConnectTimer();
  stopExchangeTimer();
  if (data_) data_->closeData();
  freshSocket();
  pending_ = false;
  read_ = Read::Nothing;
  transferKind_ = Transfer::None;
}

int CommandConnection::localAddressText(char separator, char* destination) {
  return control_.localAddressText(separator, destination);
}

int CommandConnection::sendPort(uint16_t port) {
  char text[32];
  if (protocolAddressText(control_, port, text) != 0) return kTkrNotSent;
  return sendLine(std::string("PORT ") + text + "\r\n");
}

bool CommandConnection::startRetrieve() {
  // read_ changes even if the send fails, so the callers must then complete the exchange or set
  // read_ back.
  read_ = Read::RetrReply;
  return sendLine("RETR " + path_ + "\r\n") == kTkrOk;
}

bool CommandConnection::startStore() {
  read_ = Read::StorReply;
  return sendLine("STOR " + path_ + "\r\n") == kTkrOk;
}

int CommandConnection::retrieve(TransferBuffer* buffer, uint16_t dataPort, const char* path, bool notify) {
  return beginTransfer(Transfer::Retrieve, buffer, dataPort, path, notify);
}

int CommandConnection::store(TransferBuffer* buffer, uint16_t dataPort, const char* path) {
  return beginTransfer(Transfer::Store, buffer, dataPort, path, false);
}

int CommandConnection::beginTransfer(Transfer kind, TransferBuffer* buffer, uint16_t dataPort, const char* path,
                                     bool notify) {
  if (!data_) return kTkrNotSent;
  if (!protocolTextSafe(path, true)) return kTkrBadText;
  const bool retrieving = kind == Transfer::Retrieve;
  // A transfer ends on two independent events, the final reply and the close of the data
  // connection. These flags record which have been seen and must start out false, or marks of the
  // previous transfer would complete this one early.
  accepted_ = replyOk_ = storeClosed_ = storeFinal_ = retrieveClosed_ = retrieveFinal_ = false;
  notify_ = notify;
  // Only the pointer is kept, so the buffer must live until the exchange has ended.
  transfer_ = buffer;
  path_ = path;
  replyBuffer_.clear();
  skippingLongLine_ = false;
  pending_ = true;
  ++serial_;
  abortSent_ = abortBeforeStart_ = false;
  transferKind_ = kind;
  armExchangeTimer();
  if (retrieving) {
    // The messages have to be set before listen(), which may post the closed one at once. A
    // message of 0 is not posted. The closed message also tells DataConnection the direction: it
    // selects read events on accept only for kMsgRetrieveClosed.
    data_->setMessages(0, kMsgRetrieveClosed, kMsgRetrieveData);
    data_->receiveInto(buffer, notify);
  } else {
    data_->setMessages(kMsgStoreAccepted, kMsgStoreClosed, 0);
    // The buffer of a store is handed over by startSending(), once the connection is accepted and
    // the controller has answered 150.
    data_->receiveInto(nullptr, false);
  }
  // DataConnection turns away connections from any other address; an address of 0 would switch
  // that check off.
  data_->setPeer(peerAddress());
  uint16_t port = dataPort;
  if (data_->listen(&port) != 0) {
    // pending_ stays true, so that the posted closed message can still complete the exchange with
    // (0, 4).
    read_ = Read::Nothing;
    return kTkrOk;  // the data connection reports the failure as its closed message
  }
  if (port == dataPort_) {
    // No PORT line: a RETR or STOR line that cannot be sent fails the started transfer.
    if (!(retrieving ? startRetrieve() : startStore())) {
      read_ = Read::Nothing;
      // The failure is posted rather than completed here, so the completion routine does not run
      // before retrieve() or store() has returned. The serial keeps the message from failing a
      // later exchange.
      win::PostMessageA(window(), kMsgTransferNotSent, serial_, 0);
    }
    return kTkrOk;
  }
  // The port moves to dataPort_ only when the controller answers 200. After a refused PORT the
  // next transfer therefore announces its port again.
  pendingPort_ = port;
  read_ = retrieving ? Read::PortForRetrieve : Read::PortForStore;
  if (sendPort(port) != kTkrOk) {
    pending_ = false;
    read_ = Read::Nothing;
    transferKind_ = Transfer::None;
    stopExchangeTimer();
    if (data_) data_->closeData();
    return kTkrNotSent;
  }
  return kTkrOk;
}

bool CommandConnection::takeLine(int& code) {
  size_t pos = 0;
  if (skippingLongLine_) {
    // The rest of an over-long line goes up to its line end.
    while (pos < replyBuffer_.size() && !isLineEnd(replyBuffer_[pos])) ++pos;
    if (pos == replyBuffer_.size()) {
      replyBuffer_.clear();
      return false;
    }
    skippingLongLine_ = false;
  }
  while (pos < replyBuffer_.size() && isLineEnd(replyBuffer_[pos])) ++pos;
  replyBuffer_.erase(0, pos);
  if (replyBuffer_.empty()) return false;
  size_t end = 0;
  while (end < replyBuffer_.size() && !isLineEnd(replyBuffer_[end])) ++end;
  const size_t maxChars = kReplyLineSize - 1;
  std::memset(replyLine_, 0, sizeof replyLine_);
  if (end < replyBuffer_.size()) {
    // A whole line: at most 99 characters of it are kept.
    std::memcpy(replyLine_, replyBuffer_.data(), end < maxChars ? end : maxChars);
    // The line end stays in the buffer and is skipped by the next call.
    replyBuffer_.erase(0, end);
  } else if (replyBuffer_.size() > maxChars) {
    // Longer than a reply line before its end arrived: cut, and skip the rest.
    std::memcpy(replyLine_, replyBuffer_.data(), maxChars);
    // With 150 characters and no line end, the first 99 become the reply line and 51 stay behind.
    // The next call drops those and goes on dropping until a line end arrives.
    replyBuffer_.erase(0, maxChars);
    skippingLongLine_ = true;
  } else {
    // Up to 99 characters without an end stay in the buffer for the next read.
    return false;  // the rest of the line is still on its way
  }

  const size_t len = std::strlen(replyLine_);
  // The words are cleared for every line, so that a refusal without words cannot report those of
  // an earlier reply.
  word1_ = 0;
  word2_ = 0;
  hasWords_ = false;
  badWords_ = false;
  // Words are looked for only when a decimal digit stands right after a three-digit code and one
  // separator. Other text in that place makes a plain reply, of which just the code counts.
  if (len >= 5 && std::isdigit(static_cast<unsigned char>(replyLine_[4]))) {
    TokenList tokens = makeReplyTokens();
    const int n = tokens.split(replyLine_);
    code = leadingNumber(tokens.token(0));
    uint32_t w1 = 0, w2 = 0;
    if (n >= 3 && hexWordText(tokens.token(1), w1) && hexWordText(tokens.token(2), w2)) {
      word1_ = static_cast<int16_t>(w1);
      word2_ = static_cast<int16_t>(w2);
      hasWords_ = true;
    } else {
      badWords_ = true;  // a protocol error, whatever the code says
    }
  } else {
    code = leadingNumber(replyLine_);
  }
  // Only the low 16 bits are kept for code(); dispatch() works with the uncut value.
  code_ = static_cast<int16_t>(code);
  return true;
}

void CommandConnection::dispatch(int code) {
  // read_ names the reply that is awaited. Each case completes the exchange, moves read_ to the
  // next step or leaves it alone to wait for another line.
  switch (read_) {
    case Read::Nothing:
      return;  // no exchange waits for a line
    case Read::Greeting:
      if (code < 1) return complete(0, kStatusFailed);
      // During the greeting and USER steps a refusal carries its reply code as the status: 530
      // gives (8191, 530).
      if (refusalCode(code)) return complete(CB_TKR_ERROR, static_cast<TKR_STATUS>(code));
      if (code == 210) {
        read_ = Read::UserReply;
        dropWaitingReplies();  // nothing sent before USER answers it
        if (sendLine("USER " + user_ + "\n") != kTkrOk) complete(0, kStatusFailed);
      }
      // Any other code, such as 220, is passed over and the wait for 210 goes on.
      return;
    case Read::UserReply:
      if (code < 1) return complete(0, kStatusFailed);
      if (refusalCode(code)) return complete(CB_TKR_ERROR, static_cast<TKR_STATUS>(code));
      if (code == 230) return complete(0, 0);
      if (code == 210) {
        // The PASS reply is judged like that of a command: 230 without words logs in with (0, 0),
        // and 530 without words ends with (0, 4).
        read_ = Read::CommandReply;
        dropWaitingReplies();
        if (sendLine("PASS " + password_ + "\n") != kTkrOk) complete(0, kStatusFailed);
      }
      return;
    case Read::CommandReply:
      // The order of these tests matters: malformed words fail even a 2xx code, a refusal comes
      // before its words, and words take precedence over a plain 2xx success.
      if (code <= 0 || badWords_) return complete(0, kStatusFailed);
      if (refusalCode(code)) return completeRefusal();
      if (hasWords_) return complete(word1_, word2_);
      if (code >= 200 && code <= 299) return complete(0, 0);
      return complete(0, kStatusFailed);
    case Read::QuitReply:
      // Any positive code ends QUIT as done, even a refusal.
      return complete(0, code < 1 ? kStatusFailed : 0);
    case Read::PortForRetrieve:
      // The controller knows the port from now on, even if the transfer was aborted meanwhile, so
      // it is recorded before that test.
      if (code == 200) dataPort_ = pendingPort_;
      if (code != 200 || abortBeforeStart_) {
        if (data_) data_->closeData();
        return complete(0, code != 200 ? kStatusFailed : 0);
      }
      if (!startRetrieve()) complete(0, kStatusFailed);
      return;
    case Read::RetrReply:
      // A 210 here only opens the transfer; FinalRetrieve waits for a further 210 as the end.
      if (code == 150 || code == 210) {
        replyOk_ = true;
        read_ = Read::FinalRetrieve;
        return;
      }
      if (data_) data_->closeData();
      return completeRefusal();
    case Read::FinalRetrieve:
      if (code == 210) return finalRetrieve();
      if (data_) data_->closeData();
      return completeRefusal();
    case Read::PortForStore:
      if (code == 200) dataPort_ = pendingPort_;
      if (abortBeforeStart_) {
        if (data_) data_->closeData();
        return complete(0, kStatusFailed);
      }
      if (code != 200) {
        if (data_) data_->closeData();
        return completeRefusal();
      }
      if (!startStore()) complete(0, kStatusFailed);
      return;
    case Read::StorReply:
      read_ = Read::FinalStore;
      if (code == 150) {
        replyOk_ = true;
        // Sending needs both the 150 reply and the accepted connection, which can come in either
        // order. The later one starts it, here or in onDataMessage().
        if (accepted_ && data_) data_->startSending(transfer_);
        return;
      }
      if (data_) data_->closeData();
      return completeRefusal();
    case Read::FinalStore:
      if (code == 210) return finalStore();
      if (data_) data_->closeData();
      return completeRefusal();
  }
}

void CommandConnection::finalRetrieve() {
  // If the data connection has not closed yet, the exchange stays pending with read_ at Nothing,
  // and kMsgRetrieveClosed completes it. acceptWaiting() also takes a connection whose accept
  // event has not been handled yet.
  retrieveFinal_ = true;
  read_ = Read::Nothing;
  if (retrieveClosed_) return complete(0, 0);
  // The controller says the file went out: without a data connection it did not.
  if (!data_ || !data_->acceptWaiting()) {
    if (data_) data_->closeData();
    complete(0, kStatusFailed);
  }
}

void CommandConnection::finalStore() {
  // Unlike a retrieve, a store does not wait on: its closed message must have been handled before
  // the final reply.
  storeFinal_ = true;
  read_ = Read::Nothing;
  // The whole file went out and the connection closed cleanly, or the store failed.
  if (storeClosed_) return complete(0, 0);
  if (data_) data_->closeData();
  complete(0, kStatusFailed);
}

void CommandConnection::onRead() {
  stopConnectTimer();
  char buf[kReplyBufferSize];
  // takeLine() leaves at most 99 bytes without a line end, so there is normally room for 101 or
  // more. Bytes that do not fit stay in the socket, and Winsock posts another read event for them.
  const size_t room = kReplyBufferSize - replyBuffer_.size();
  if (room > 0) {
    const int n = control_.receive(buf, static_cast<int16_t>(room));
    if (n > 0) replyBuffer_.append(buf, static_cast<size_t>(n));
  }
  int code = 0;
  while (takeLine(code)) {
    // Only a running timer is restarted, so login replies do not start one.
    if (pending_ && exchangeTimer_ != 0) armExchangeTimer();  // a sign of life
    dispatch(code);
  }
}

void CommandConnection::onSocketEvent(win::WPARAM wParam, win::LPARAM lParam) {
  if (static_cast<win::SOCKET>(wParam) != control_.handle()) return;  // a socket closed meanwhile
  const int event = win::WSAGETSELECTEVENT(lParam);
  const int error = win::WSAGETSELECTERROR(lParam);
  if (error != 0) {
    if (error == win::WSAETIMEDOUT) return;  // the connect timer reports time-outs
    stopConnectTimer();
    if (event == win::FD_CLOSE) {
      control_.close();
      control_.create();
    }
    // The closing calls above may have changed the last error, so it is set again for the routine
    // that is about to run.
    win::WSASetLastError(error);
    reportSocketError(error);
    return;
  }
  switch (event) {
    case win::FD_CONNECT:
      // sendLine() refuses to send until the socket is marked open here.
      control_.setOpen(true);
      return;
    case win::FD_READ:
      onRead();
      return;
    case win::FD_CLOSE:
    {
      // The controller ended the connection: what it sent before is read first (its last
      // reply may end the exchange and close this socket). An orderly close counts as a reset
      // of the connection, never as success.
      const win::SOCKET s = control_.handle();
      onRead();
      // A different handle means that a routine called by onRead() has already replaced the
      // socket, and the new one must not be closed.
      if (control_.handle() != s) return;
      stopConnectTimer();
      control_.close();
      control_.create();
      reportSocketError(win::WSAECONNRESET);
      return;
    }
    default:
      return;
  }
}

win::LRESULT CommandConnection::onMessage(win::HWND hwnd, win::UINT msg, win::WPARAM wParam, win::LPARAM lParam) {
  switch (msg) {
    case kMsgSocketEvent:
      onSocketEvent(wParam, lParam);
      return 0;
    case win::WM_TIMER:
      if (wParam == kConnectTimer && connectTimer_ != 0) {
        // A connect time-out goes straight to the completion routine with (8190, 10060), even when
        // an error routine is set.
        control_.close();
        control_.create();
        stopConnectTimer();
        complete(CB_SOCKET, static_cast<TKR_STATUS>(win::WSAETIMEDOUT));
      } else if (wParam == kExchangeTimer && exchangeTimer_ != 0) {
        onExchangeTimeout();
      }
      return 0;
    case kMsgTransferNotSent:
      if (pending_ && wParam == serial_) failExchange(0, kStatusFailed);
      return 0;
    case kMsgStoreAccepted:
    case kMsgStoreClosed:
    case kMsgRetrieveClosed:
    case kMsgRetrieveData:
      if (pending_ && exchangeTimer_ != 0) armExchangeTimer();
      return onDataMessage(msg, lParam);
    default:
      return win::DefWindowProcA(hwnd, msg, wParam, lParam);
  }
}

win::LRESULT CommandConnection::onDataMessage(win::UINT msg, win::LPARAM lParam) {
  switch (msg) {
    case kMsgStoreAccepted:
      // A message still queued when its exchange ended finds transferKind_ at None, or at the
      // other direction, and is dropped.
      if (transferKind_ != Transfer::Store) return 0;
      accepted_ = true;
      if (replyOk_ && data_) data_->startSending(transfer_);
      return 0;
    case kMsgStoreClosed:
      if (transferKind_ != Transfer::Store) return 0;
      if (lParam == 0) {
        storeClosed_ = true;
        if (storeFinal_) complete(0, 0);
      } else {
        // The WinSock error in lParam is not passed on: a failed data connection gives (0, 4).
        complete(0, kStatusFailed);
      }
      return 0;
    case kMsgRetrieveClosed:
      if (transferKind_ != Transfer::Retrieve) return 0;
      if (lParam == 0) {
        retrieveClosed_ = true;
        if (retrieveFinal_) complete(0, 0);
      } else {
        complete(0, kStatusFailed);
      }
      return 0;
    case kMsgRetrieveData:
      // The exchange stays pending after this notice. The owner should empty the buffer during the
      // call, because DataConnection tries a read that found it full once more and fails the
      // transfer if there is still no room.
      if (transferKind_ == Transfer::Retrieve && pending_ && completion_) completion_(CB_RECORD, 0, completionArg_);
      return 0;
    default:
      return 0;
  }
}

}  // namespace qlink
