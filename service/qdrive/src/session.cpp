// The command and transfer machinery shared by both command sets, and the code maps.
#include "session.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vorn::qdrive {

// Carries out requests as text commands on one command connection, with a separate data connection
// for each file transfer, and turns numeric replies and socket errors into TRACKER_RESULT codes.
// Commands pass through sendLine and ReadReply; a transfer starts in OpenTransfer, moves its bytes
// over data_ and normally ends in EndTransfer, which collects the closing reply. A wait that times
// out after a command was sent marks the session lost, because a late reply would be taken for the
// answer to the next command. open has to succeed before other commands are sent.
long MapReplyCode(int code) {
  switch (code) {
    case 421: return TRACKER_NO_SESSION_START;
    case 425: return TRACKER_NO_DATA_CONN;
    case 426: return TRACKER_TRANSFER_FAILED;
    case 428: return TRACKER_MSGPORT_ERRORS;
    case 429: return TRACKER_NO_MSGPORT;
    case 450: return TRACKER_FILE_UNAVAILABLE;
    case 452: return TRACKER_TKR_NO_MEMORY;
    case 453: return TRACKER_STORAGE_FAILED;
    case 454: return TRACKER_MEAS_NOT_READY;
    case 455: return TRACKER_MEAS_NOT_STARTED;
    case 456: return TRACKER_DB_FAILED;
    case 500: return TRACKER_UNKNOWN_COMMAND;
    case 501: return TRACKER_SYNTAX;
    case 503: return TRACKER_SEQUENCE;
    case 520: return TRACKER_CMD_PORT;
    case 530: return TRACKER_NOT_LOGGED_IN;
    case 550: return TRACKER_FILE_ACCESS;
    case 552: return TRACKER_FILE_TOO_LARGE;
    case 555: return TRACKER_CMD_NOT_STARTED;
    case 556: return TRACKER_CMD_FAILED;
    case 557: return TRACKER_CMD_FORMAT;
    case 558: return TRACKER_WRITE_FAILED;
    default: return TRACKER_COMM_ERROR;
  }
}

// Expects WinSock numbers; one that is not listed, such as 10053, ends as TRACKER_COMM_ERROR.
long MapSocketError(int wsaError) {
  switch (wsaError) {
    case 10047:
    case 10051: return TRACKER_BAD_ADDRESS;
    case 10054: return TRACKER_RESET;
    case kWsaTimedOut: return TRACKER_NO_RESPONSE;
    case 10061: return TRACKER_REFUSED;
    default: return TRACKER_COMM_ERROR;
  }
}

uint16_t commandPort() {
  if (const char* env = std::getenv("VORN_OTCU_PORT")) {
    char* end = nullptr;
    const long p = std::strtol(env, &end, 10);
    // The whole text must be a number from 1 to 65535: "2121" is taken, while "", "21x" and
    // "70000" fall through to 21.
    if (*env && !*end && p > 0 && p <= 65535) return static_cast<uint16_t>(p);
  }
  return 21;
}

bool fitsSlot(const std::string& text, size_t max) {
  if (text.size() > max) return false;
  // Read as unsigned so that bytes from 0x80 up pass; as negative chars they would count as
  // control characters. Refusing CR and LF keeps an argument from ending its line early.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

CTrackerSession::~CTrackerSession() {
  Disconnect();
  data_.close();
}

long CTrackerSession::Disconnect() {
  // The answer to QUIT is not awaited and a failed send is ignored, since the connection is closed
  // either way.
  if (cmd_.isOpen() && !lost_) sendLine("QUIT");
  cmd_.close();
  data_.close();
  return TRACKER_OK;
}

// After this, sendLine, ReadReply and OpenTransfer return TRACKER_CLOSED without using the socket.
void CTrackerSession::loseCommand() {
  lost_ = true;
  cmd_.close();
}

long CTrackerSession::open(const std::string& host) {
  if (cmd_.create() != 0) return TRACKER_NO_PORT;
  if (const int e = cmd_.connect(host, commandPort(), kWaitMs)) {
    loseCommand();
    return MapSocketError(e);
  }
  // Both are kept for OpenTransfer: the local address goes into the port command, the controller's
  // is handed to accept.
  localAddr_ = cmd_.localAddress();
  controllerAddr_ = cmd_.peerAddress();
  int code = 0;
  if (const long r = ReadReply(&code)) return r;
  return code == kReplyReady ? long{TRACKER_OK} : MapReplyCode(code);
}

long CTrackerSession::ReadReply(int* code, uint64_t waitMs) {
  *code = 0;
  if (lost_ || !cmd_.isOpen()) return TRACKER_CLOSED;
  char line[kReplyMax];
  size_t n = 0;
  // One deadline covers the whole line, so bytes that trickle in do not prolong the wait.
  const uint64_t deadline = nowMs() + waitMs;
  while (n < kReplyMax) {
    const uint64_t now = nowMs();
    size_t got = 0;
    // Taking one byte at a time leaves whatever follows the line feed in the socket for the next
    // call.
    if (const int e = cmd_.receive(&line[n], 1, &got, deadline > now ? deadline - now : 0)) {
      loseCommand();
      return MapSocketError(e);
    }
    if (got == 0) {
      loseCommand();
      return TRACKER_CLOSED;
    }
    if (line[n++] == '\n') break;
  }
  if (n == kReplyMax && line[n - 1] != '\n') {
    loseCommand();  // the rest of the line would be taken for the next reply
    return TRACKER_OVERFLOW;
  }
  size_t i = 0;
  while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
  // "220 ready" gives 220, and a line that does not start with a number gives 0, which
  // MapReplyCode turns into TRACKER_COMM_ERROR. The bound stops long digit runs before the int can
  // overflow.
  int value = 0;
  while (i < n && line[i] >= '0' && line[i] <= '9' && value < 100000) value = value * 10 + (line[i++] - '0');
  *code = value;
  return TRACKER_OK;
}

long CTrackerSession::sendLine(const std::string& line) {
  if (lost_ || !cmd_.isOpen()) return TRACKER_CLOSED;
  const std::string bytes = line + "\r\n";
  if (const int e = cmd_.sendAll(bytes.data(), bytes.size(), kWaitMs)) {
    loseCommand();
    return MapSocketError(e);
  }
  return TRACKER_OK;
}

long CTrackerSession::command(const std::string& line, int* code) {
  if (const long r = sendLine(line)) return r;
  return ReadReply(code);
}

long CTrackerSession::expect(const std::string& line, int want, int orWant) {
  int code = 0;
  if (const long r = command(line, &code)) return r;
  return code == want || code == orWant ? long{TRACKER_OK} : MapReplyCode(code);
}

long CTrackerSession::OpenTransfer(const char* path, bool store) {
  if (lost_ || !cmd_.isOpen()) return TRACKER_CLOSED;
  Socket listener;  // closed on every way out
  // Has to listen before the port command goes out, as the controller connects to the port
  // announced there.
  if (const int e = listener.listenAny()) return MapSocketError(e);
  const uint32_t a = ntohl(localAddr_);
  const uint16_t p = listener.localPort();
  char line[64];
  // The port is sent as high and low byte: 5001 becomes 19,137, since 19 * 256 + 137 = 5001.
  std::snprintf(line, sizeof line, "port %u,%u,%u,%u,%u,%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF,
                p >> 8, p & 0xFF);
  if (const long r = expect(line, kReplyOk)) return r;
  if (const long r = expect(std::string(store ? "stor " : "retr ") + path, kReplyStarting)) return r;
  if (const int e = listener.accept(data_, controllerAddr_, kWaitMs)) {
    // The transfer was announced as starting, so its closing reply may still come on the command
    // connection.
    if (e == kWsaTimedOut) loseCommand();
    return MapSocketError(e);
  }
  return TRACKER_OK;
}

long CTrackerSession::EndTransfer(uint64_t waitMs) {
  // Closing comes before the wait for the reply, because the end of the connection is what marks
  // the end of a stored file.
  data_.close();
  int code = 0;
  if (const long r = ReadReply(&code, waitMs)) return r;
  return isFinalReply(code) ? long{TRACKER_OK} : MapReplyCode(code);
}

long CTrackerSession::dataFailure(int wsaError) {
  data_.close();
  if (wsaError == kWsaTimedOut) loseCommand();
  return MapSocketError(wsaError);
}

long CTrackerSession::StoreFile(const char* path, const char* data, size_t length, uint64_t waitMs) {
  if (const long r = OpenTransfer(path, true)) return r;
  const int e = data_.sendAll(data, length, waitMs);
  if (e == kWsaTimedOut) return dataFailure(e);
  const long end = EndTransfer(waitMs);
  // After a send error other than a time-out the closing reply has still been read, which keeps
  // commands and replies in step. The socket error takes precedence over that reply.
  return e ? MapSocketError(e) : end;
}

int CTrackerSession::receiveAll(char* buffer, size_t length, size_t* got) {
  *got = 0;
  while (*got < length) {
    size_t n = 0;
    if (const int e = data_.receive(buffer + *got, length - *got, &n, kWaitMs)) return e;
    // A peer that closes early is no error here: the result is 0 with *got below length, and the
    // caller has to compare.
    if (n == 0) break;
    *got += n;
  }
  return 0;
}

// Reads at most length bytes. A shorter file also counts as success, with its size in *got.
long CTrackerSession::RetrieveFile(const char* path, char* buffer, size_t length, size_t* got) {
  *got = 0;
  if (const long r = OpenTransfer(path, false)) return r;
  const int e = receiveAll(buffer, length, got);
  if (e == kWsaTimedOut) return dataFailure(e);
  const long end = EndTransfer();
  return e ? MapSocketError(e) : end;
}

// The names are stored as a file first and the values fetched from a second one. size counts
// bytes, so three names with their 8-byte records need 24.
long CTrackerSession::readNamed(const std::vector<std::string>& names, TRACKER_DATA_REC* records, size_t size) {
  std::string list;
  list.reserve(names.size() * (kNameMax + 2));
  for (const auto& n : names) list += n + "\r\n";
  if (const long r = StoreFile("\\data\\single.arg", list.data(), list.size())) return r;
  size_t got = 0;
  const long r = RetrieveFile("\\data\\singlbin.dat", reinterpret_cast<char*>(records), size, &got);
  if (r == TRACKER_OK && got < size) return TRACKER_TRANSFER_FAILED;  // records left unfilled
  return r;
}

long CTrackerSession::MoveTo(double azimuth, double elevation, double distance, bool relative) {
  constexpr double kRadiansPerArcSecond = 4.84813681109536e-6;
  char line[160];
  // Arc-seconds become radians and micrometres metres: an azimuth of 3600 is sent as 0.017453, a
  // distance of 2000000 as 2.000000.
  std::snprintf(line, sizeof line, "moveto %f %f %f %c c3", azimuth * kRadiansPerArcSecond,
                elevation * kRadiansPerArcSecond, distance * 1e-6, relative ? 'r' : 'a');
  return expect(line, doneReply());
}

long CTrackerSession::LoadFirmware(const char* image, size_t size) {
  // The longer limit holds for sending the image and for the closing reply; opening the transfer
  // keeps the ordinary waits.
  return StoreFile("\\admin\\image.dat", image, size, kImageWaitMs);
}

long CTrackerSession::CountGroups(const std::vector<long>& groups, size_t* total) const {
  *total = 0;
  for (long g : groups) {
    // A bad group ends the count at once, and *total then holds only the sum of the groups before
    // it.
    if (g != 0 && g != 1) return TRACKER_BAD_GROUP;
    *total += groupSize(g);
  }
  return TRACKER_OK;
}

long CTrackerSession::Shutter(bool open) { return expect(open ? "shutter open" : "shutter close", doneReply()); }

long CTrackerSession::SaveConfiguration() { return expect("savecfg", kReplyOk); }

}  // namespace vorn::qdrive
