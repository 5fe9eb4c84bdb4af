// Fuzz target: the controller's unsolicited message lines as Qlink32 reads and dispatches them
// (`MessagePort::readLine` under `QLINKServs::messagePortCB`, tracker/qlink/src/net and
// src/engine). A loopback peer on this thread logs an engine in, accepts its "statconn ",
// connects to the announced port as the controller does, and sends the input's bytes there.
//
// Input: byte 0 chooses how the stream ends (bits 0-1: 0 and 3 the peer closes, 1 it first stays
// quiet for some seconds with the port's poll timer running, then closes, 2 it resets the
// connection) and where it is sent in two pieces (bits 2-7: the cut at that many 64ths of the
// rest); the rest is the stream.
//
// Properties: NUL bytes aside, the lines are the stream's runs of characters 32 to 127, each
// ended by one other byte or by CR LF, cut to 199 characters (the rest of a longer run skipped
// up to its end); a run of at most 198 characters that never ends is no line. Each line reaches
// the message completion once, in order, within the 200 bytes of its buffer, with the status
// word of its characters 2 to 5 when they are four hexadecimal digits (else the one before),
// and a message ring given the lines holds each cut to 63 characters under running numbers.
// Every whole line arrives before the peer closes; the close (or a failed read) then ends the
// port with event 3, no line after it; the engine stays logged in and idle. With a reset the
// lines are a prefix of the stream's.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qlink_peer.h"

namespace {

constexpr size_t kLineMax = QLINKServs::kMessageLineSize - 1;  // 199
constexpr size_t kGuard = 64;

struct Messages {
  ASYNC_RESULT result{};
  uint8_t line[QLINKServs::kMessageLineSize + kGuard] = {};
  ASYNC_BLOCK block{&result, line, 0, 1};
  asyncS rec{&Messages::callback, &block, this};
  QLINKServs* engine = nullptr;
  std::vector<int> events;
  std::vector<std::string> lines;
  std::vector<unsigned long> statuses;
  bool closed = false;
  bool has(int event) const {
    for (int e : events)
      if (e == event) return true;
    return false;
  }
  static void callback(asyncS* a) {
    auto* m = static_cast<Messages*>(a->user);
    const int reason = m->result.reason;
    if (m->closed) fuzzutil::fail("an event after the port closed");
    m->events.push_back(reason);
    if (reason == qlink::MESS_CLOSED) m->closed = true;
    if (reason != qlink::MESS_DATA) return;
    for (size_t i = QLINKServs::kMessageLineSize; i < sizeof m->line; ++i)
      if (m->line[i] != 0xA5) fuzzutil::fail("a message line written beyond its buffer");
    const void* end = std::memchr(m->line, 0, QLINKServs::kMessageLineSize);
    if (!end) fuzzutil::fail("a message line without its terminator");
    m->lines.emplace_back(reinterpret_cast<const char*>(m->line));
    m->statuses.push_back(m->engine->getTrackerStatus());
  }
};

bool printable(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return u >= 32 && u <= 127;
}

// The lines the stream gives when nothing follows it.
std::vector<std::string> messageLines(std::string in) {
  std::string bare;
  for (char c : in)
    if (c != '\0') bare += c;
  std::vector<std::string> out;
  size_t i = 0;
  while (i < bare.size()) {
    size_t j = i;
    while (j < bare.size() && printable(bare[j])) ++j;
    if (j == bare.size()) {
      if (j - i >= kLineMax) out.push_back(bare.substr(i, kLineMax));  // cut before its end arrived
      break;
    }
    out.push_back(bare.substr(i, std::min(j - i, kLineMax)));
    i = j + (bare[j] == '\r' && j + 1 < bare.size() && bare[j + 1] == '\n' ? 2 : 1);
  }
  return out;
}

bool hexDigit(char c, unsigned& d) {
  if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
  else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
  else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
  else return false;
  return true;
}

// The status word after the line: characters 2 to 5 as four hexadecimal digits, else unchanged.
unsigned long statusAfter(const std::string& line, unsigned long before) {
  if (line.size() < 6) return before;
  unsigned long v = 0;
  for (size_t i = 2; i < 6; ++i) {
    unsigned d;
    if (!hexDigit(line[i], d)) return before;
    v = v * 16 + d;
  }
  return v;
}

uint16_t portOfAddress(const char* text) {
  unsigned v[6] = {};
  if (std::sscanf(text, "%u,%u,%u,%u,%u,%u", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6) return 0;
  return static_cast<uint16_t>((v[4] << 8) | v[5]);
}

// Pumps until the lines of the stream so far have all arrived (or the bound passes).
void awaitLines(Messages& m, size_t n, const char* what) {
  if (!qlinkpeer::pumpUntil([&] { return m.lines.size() >= n || m.closed; }) || m.lines.size() < n)
    fuzzutil::fail(what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qlinkpeer::Input input;
  if (!qlinkpeer::readInput(data, size, input)) return 0;
  const int ending = input.ending;
  const std::string& in = input.stream;
  const size_t cut = input.cut;
  qlinkpeer::listener();

  // A logged-in engine.
  auto engine = std::make_unique<QLINKServs>();
  engine->setEnvironment(0, nullptr);
  int logins = 0;
  ASYNC_RESULT loginResult{};
  ASYNC_BLOCK loginBlock{&loginResult, nullptr, 0, 1};
  asyncS login{[](asyncS* a) { ++*static_cast<int*>(a->user); }, &loginBlock, &logins};
  if (engine->connect("127.0.0.1", "FUZZ", "", login) != QLINK_OK) fuzzutil::fail("connect refused");
  std::string heard;
  fuzzpeer::Peer command;
  qlinkpeer::playLogin(command, [&] { return logins > 0; }, &heard);
  if (!engine->connectedFlag() || engine->getTrackerStatus() != qlinkpeer::kLoginStatus)
    fuzzutil::fail("the login did not take");

  // "statconn " accepted, and the controller connects to the announced port.
  Messages m;
  std::memset(m.line, 0xA5, sizeof m.line);
  m.engine = engine.get();
  char address[32] = {};
  heard.clear();
  if (engine->messagePortON(address, m.rec) != QLINK_OK) fuzzutil::fail("the message port did not open");
  if (!qlinkpeer::hear(command, "\n", &heard) || heard != std::string("statconn ") + address + "\r\n")
    fuzzutil::fail("no statconn line");
  fuzzpeer::Peer peer;
  if (!peer.connect(portOfAddress(address))) fuzzutil::fail("the message port does not listen");
  qlinkpeer::say(command, "200 Message port ok");
  if (!qlinkpeer::pumpUntil([&] { return m.has(qlink::MESS_ACCEPTED) && m.has(qlink::MESS_CONNECTED); }))
    fuzzutil::fail("the message port did not take the controller");
  m.events.clear();

  // The stream, in up to two pieces.
  if (cut > 0) {
    if (!peer.send(in.data(), cut) || !peer.delivered(qlinkpeer::kRealMs))
      fuzzutil::fail("the peer could not send");
    awaitLines(m, messageLines(in.substr(0, cut)).size(), "whole lines of the first piece not delivered");
  }
  if (!peer.send(in.data() + cut, in.size() - cut)) fuzzutil::fail("the peer could not send");
  const std::vector<std::string> lines = messageLines(in);
  if (ending == 2) {
    peer.reset();
  } else {
    if (ending == 1) {
      if (!peer.delivered(qlinkpeer::kRealMs)) fuzzutil::fail("the peer could not send");
      awaitLines(m, lines.size(), "whole lines not delivered while the peer waits");
      for (int tick = 0; tick < 2; ++tick) {  // the port's poll timer looks at the socket
        vorn::clock::advance(qlink::kPollTimerMs);
        qlinkpeer::pumpIdle(50);
      }
      if (m.lines.size() != lines.size()) fuzzutil::fail("a line beyond the stream's while the peer waits");
    }
    if (!peer.finish(qlinkpeer::kRealMs)) fuzzutil::fail("the peer could not close");
  }
  if (!qlinkpeer::pumpUntil([&] { return m.closed; })) fuzzutil::fail("the port did not close (hang)");

  // The lines, their status words and the ring.
  if (ending == 2 ? m.lines.size() > lines.size() : m.lines.size() != lines.size())
    fuzzutil::fail(m.lines.size() > lines.size() ? "more message lines than the stream holds"
                                                 : "whole message lines lost before the close");
  unsigned long status = qlinkpeer::kLoginStatus;
  qlink::MessageRing ring;
  for (size_t i = 0; i < m.lines.size(); ++i) {
    if (m.lines[i] != lines[i]) fuzzutil::fail("a message line other than the stream's");
    status = statusAfter(lines[i], status);
    if (m.statuses[i] != status) fuzzutil::fail("a message line's status word misread");
    const uint32_t number = ring.add(m.lines[i].c_str());
    if (number != i || ring.text(number) != lines[i].substr(0, qlink::MessageRing::kTextSize - 1))
      fuzzutil::fail("the ring holds another text or number");
  }
  if (m.events.empty() || m.events.back() != qlink::MESS_CLOSED) fuzzutil::fail("the close gave another event");
  if (engine->messagePort() != nullptr || !engine->connectedFlag() || engine->isBusy())
    fuzzutil::fail("the engine not logged in and idle after the port closed");

  peer.reset();
  engine.reset();
  command.reset();
  return 0;
}
