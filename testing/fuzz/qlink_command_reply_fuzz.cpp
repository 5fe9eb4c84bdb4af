// Fuzz target: the controller's reply lines as Qlink32's command connection reads them from its
// socket (`CommandConnection`, tracker/qlink/src/net). A loopback peer on this thread logs the
// connection in, then answers its command with the input's bytes; every completion sends the
// next command, so each reply line completes one exchange. Or the bytes are the greeting.
//
// Input: byte 0 chooses the dialogue (bits 0-1: 0 the peer closes after the stream, 1 it falls
// silent, 2 it resets the connection, 3 the stream is the login: the greeting, then the reply to
// USER) and a cut (bits 2-7: at that many 64ths of the rest) where a command's stream is sent in
// two pieces, or where the greeting ends; the rest is the stream.
//
// Properties: the lines are the stream's runs between line ends (CR, LF, Ctrl-Z, NUL), empty
// ones passed over, each cut to 99 characters (a run of 100 or more is cut even before its end
// arrives); a run of at most 99 characters that never ends is no line. Each line completes one
// command, in order, with the outcome an oracle written here gives for its code and words (the
// code is the leading number, held at the ends of the int range; no end of an exchange reads as
// a data notice), and its text is the last reply text. Then the close completes the pending
// command with (8190, 10054), the silence with (8190, 10060) after the exchange's time-out; with
// a reset the outcomes are a prefix of the lines'; the connection is then closed with no exchange
// pending. The login ends once: each step's first 210 brings USER or PASS (the rest of its
// stream dropped), a code below 1 ends it with (0, 4), a refusal with (8191, code), 230 to USER
// with (0, 0), the close of a waiting login with (8190, 10054). Afterwards a new login on the
// same object takes its own lines only (no part of the old stream).
#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qlink_peer.h"

namespace {

using qlink::CommandConnection;

constexpr size_t kLineMax = CommandConnection::kReplyLineSize - 1;  // 99
constexpr int kTokenMax = 15;                                       // the reply splitter's token

struct Outcome {
  int16_t reason, status;
  std::string text;
};

struct Run {
  CommandConnection* conn = nullptr;
  std::vector<Outcome> outcomes;
  bool again = false;  // every completion sends the next command
  static void completion(CB_REASON reason, TKR_STATUS status, intptr_t argument) {
    auto* run = reinterpret_cast<Run*>(argument);
    if (reason == CB_RECORD) fuzzutil::fail("a data notice without a transfer");
    run->outcomes.push_back({reason, status, run->conn->lastReplyText()});
    if (run->again && run->conn->connected()) run->conn->sendCommand("noop\r\n");
  }
};

bool lineEnd(char c) { return c == '\r' || c == '\n' || c == 0x1A || c == '\0'; }

// The lines the stream gives when nothing follows it.
std::vector<std::string> replyLines(const std::string& in) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < in.size()) {
    if (lineEnd(in[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < in.size() && !lineEnd(in[j])) ++j;
    if (j < in.size() || j - i > kLineMax) out.push_back(in.substr(i, std::min(j - i, kLineMax)));
    i = j;
  }
  return out;
}

bool space(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

// Optional blanks and sign, then digits; held at the ends of the int range.
long long leadingNumber(const std::string& t) {
  size_t i = 0;
  while (i < t.size() && space(t[i])) ++i;
  bool negative = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  long long v = 0;
  while (i < t.size() && digit(t[i])) v = std::min(v * 10 + (t[i++] - '0'), 1LL << 40);
  v = negative ? -v : v;
  return std::max<long long>(INT_MIN, std::min<long long>(INT_MAX, v));
}

// One to four hexadecimal digits: their value.
bool hexWord(const std::string& t, int16_t& value) {
  if (t.empty() || t.size() > 4) return false;
  unsigned v = 0;
  for (char c : t) {
    int d;
    if (digit(c)) d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    v = v * 16 + static_cast<unsigned>(d);
  }
  value = static_cast<int16_t>(v);
  return true;
}

// A reply line's code (the leading number, held at the ends of the int range) and whether it
// carries words: when its fifth character is a digit, the first three blank-separated tokens,
// each cut to 15 characters, are code, word 1 and word 2 (a line without both words is bad).
struct Reply {
  long long code;
  bool digitFifth = false, words = false;
  int16_t w1 = 0, w2 = 0;
};

Reply parse(const std::string& line) {
  Reply r{};
  if (line.size() < 5 || !digit(line[4])) {
    r.code = leadingNumber(line);
    return r;
  }
  r.digitFifth = true;
  std::vector<std::string> tokens;
  size_t i = 0;
  while (tokens.size() < 3 && i < line.size()) {
    if (line[i] == ' ') {
      ++i;
      continue;
    }
    const size_t j = std::min(line.find(' ', i), line.size());
    tokens.push_back(line.substr(i, std::min<size_t>(j - i, kTokenMax)));
    i = j;
  }
  r.code = leadingNumber(tokens.at(0));
  r.words = tokens.size() == 3 && hexWord(tokens[1], r.w1) && hexWord(tokens[2], r.w2);
  return r;
}

// The completion of a command answered by the line.
Outcome expected(const std::string& line) {
  const Reply r = parse(line);
  const Outcome failed{0, qlink::kStatusFailed, line};
  if (r.code <= 0 || (r.digitFifth && !r.words)) return failed;
  if (r.code >= 400 && r.code <= 599) return r.words && r.w1 > 8000 ? Outcome{r.w1, r.w2, line} : failed;
  // Words of any value end the exchange with them, but never as a data notice (3).
  if (r.words) return r.w1 == CB_RECORD ? failed : Outcome{r.w1, r.w2, line};
  return r.code >= 200 && r.code <= 299 ? Outcome{0, 0, line} : failed;
}

// What a login step (the greeting, or the reply to USER) makes of its stream: the login ends
// (a code below 1: (0, 4); a refusal: (8191, code); 230 to USER: (0, 0)), goes on to the next
// step (210), or waits for the close (other lines are passed over).
struct StepEnd {
  enum Kind { Waits, Ends, Next } kind = Waits;
  Outcome outcome{};
};

StepEnd loginStep(const std::string& in, bool userReply) {
  for (const std::string& line : replyLines(in)) {
    const long long code = parse(line).code;
    if (code < 1) return {StepEnd::Ends, {0, qlink::kStatusFailed, line}};
    if (code >= 400 && code <= 599) return {StepEnd::Ends, {CB_TKR_ERROR, static_cast<int16_t>(code), line}};
    if (userReply && code == 230) return {StepEnd::Ends, {0, 0, line}};
    if (code == 210) return {StepEnd::Next, {}};
  }
  return {};
}

void check(const Outcome& got, const Outcome& want) {
  if (got.text != want.text) fuzzutil::fail("a reply line other than the stream's");
  if (got.reason != want.reason || got.status != want.status) fuzzutil::fail("a reply line's outcome misread");
}

// The stream answers a command: each line completes one, and the end completes the last.
void commandReplies(CommandConnection& conn, Run& run, fuzzpeer::Peer& peer, const std::string& in, size_t cut,
                    int ending) {
  std::string heard;
  qlinkpeer::playLogin(peer, [&] { return !run.outcomes.empty(); }, &heard);
  check(run.outcomes.at(0), {0, 0, qlinkpeer::kLoginLine});
  run.outcomes.clear();

  run.again = true;
  if (conn.sendCommand("noop\r\n") != qlink::kTkrOk) fuzzutil::fail("the command was not sent");
  if (cut > 0) {
    if (!peer.send(in.data(), cut) || !peer.delivered(qlinkpeer::kRealMs)) fuzzutil::fail("the peer could not send");
    const size_t first = replyLines(in.substr(0, cut)).size();
    if (!qlinkpeer::pumpUntil([&] { return run.outcomes.size() >= first; }))
      fuzzutil::fail("the lines of the first piece did not arrive");
  }
  if (!peer.send(in.data() + cut, in.size() - cut)) fuzzutil::fail("the peer could not send");
  const std::vector<std::string> lines = replyLines(in);
  bool ended;
  if (ending == 2) {
    peer.reset();
    ended = qlinkpeer::pumpUntil([&] { return !conn.connected(); });
  } else {
    if (ending == 1 ? !peer.delivered(qlinkpeer::kRealMs) : !peer.finish(qlinkpeer::kRealMs))
      fuzzutil::fail("the peer could not send");
    if (ending == 1) {
      // Every whole line is answered before the silence runs into the exchange's time-out.
      if (!qlinkpeer::pumpUntil([&] { return run.outcomes.size() >= lines.size(); }))
        fuzzutil::fail("whole reply lines not taken while the peer waits");
      vorn::clock::advance(CommandConnection::kExchangeTimeoutMs);
    }
    ended = qlinkpeer::pumpUntil([&] { return !run.outcomes.empty() && run.outcomes.back().reason == CB_SOCKET &&
                                              !conn.exchangePending(); });
  }
  if (!ended) fuzzutil::fail("the connection did not end (hang)");

  size_t taken = run.outcomes.size();
  if (ending != 2) {
    const int16_t status = ending == 1 ? win::WSAETIMEDOUT : win::WSAECONNRESET;
    if (run.outcomes.back().status != status) fuzzutil::fail("the end of the stream gave another outcome");
    if (--taken != lines.size()) fuzzutil::fail("more or fewer reply lines than the stream holds");
  } else {
    if (taken > 0 && run.outcomes.back().reason == CB_SOCKET) --taken;
    if (taken > lines.size()) fuzzutil::fail("more reply lines than the stream holds");
  }
  for (size_t i = 0; i < taken; ++i) check(run.outcomes[i], expected(lines[i]));
  if (conn.connected() || conn.exchangePending()) fuzzutil::fail("the connection not closed after its end");
}

// The stream is the login dialogue: the greeting (up to the cut, or all of it) and the reply to
// USER (after the cut, or the login line); PASS is answered with the login line. Each 210 must
// bring the next line (the rest of its stream is dropped), and the login must end once, with the
// outcome of the step's deciding line or, when none comes, with (8190, 10054) at the close.
void loginLines(Run& run, fuzzpeer::Peer& peer, const std::string& in, size_t cut) {
  if (!peer.accept(qlinkpeer::listener(), qlinkpeer::kRealMs)) fuzzutil::fail("the client did not connect");
  const std::string login = std::string(qlinkpeer::kLoginLine) + "\r\n";
  const std::string streams[3] = {cut ? in.substr(0, cut) : in, cut ? in.substr(cut) : login, login};
  const char* const asks[2] = {"USER FUZZ\n", "PASS \n"};
  std::string heard;
  for (int step = 0; step < 3; ++step) {
    if (!peer.send(streams[step]) || !peer.delivered(qlinkpeer::kRealMs)) fuzzutil::fail("the peer could not send");
    const StepEnd want =
        step < 2 ? loginStep(streams[step], step == 1) : StepEnd{StepEnd::Ends, {0, 0, qlinkpeer::kLoginLine}};
    if (want.kind == StepEnd::Next) {
      if (!qlinkpeer::hear(peer, asks[step], &heard) || !run.outcomes.empty())
        fuzzutil::fail("no USER or PASS line after a reply of 210");
      continue;
    }
    if (want.kind == StepEnd::Ends) {
      if (!qlinkpeer::pumpUntil([&] { return !run.outcomes.empty(); })) fuzzutil::fail("the login did not end");
      check(run.outcomes[0], want.outcome);
    }
    // The peer closes: a waiting login ends, an ended one stays as it was.
    if (!peer.finish(qlinkpeer::kRealMs)) fuzzutil::fail("the peer could not close");
    if (!qlinkpeer::pumpUntil([&] { return !run.outcomes.empty() && !run.conn->connected(); }))
      fuzzutil::fail("the connection did not end (hang)");
    if (run.outcomes.size() != 1) fuzzutil::fail("a login ended other than once");
    if (want.kind == StepEnd::Waits &&
        (run.outcomes[0].reason != CB_SOCKET || run.outcomes[0].status != win::WSAECONNRESET))
      fuzzutil::fail("the close did not end the waiting login");
    if (run.conn->exchangePending()) fuzzutil::fail("an exchange pends after the close");
    return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qlinkpeer::Input input;
  if (!qlinkpeer::readInput(data, size, input)) return 0;
  const int ending = input.ending;
  const std::string& in = input.stream;
  const size_t cut = input.cut;
  qlinkpeer::listener();

  auto conn = std::make_unique<CommandConnection>();
  if (!conn->window()) fuzzutil::fail("no command window");
  Run run;
  run.conn = conn.get();
  conn->setCompletion(&Run::completion, reinterpret_cast<intptr_t>(&run));
  if (conn->connect("127.0.0.1", "FUZZ", "") != qlink::kTkrOk) fuzzutil::fail("connect refused");
  fuzzpeer::Peer peer;
  if (ending == 3) loginLines(run, peer, in, cut);
  else commandReplies(*conn, run, peer, in, cut, ending);
  conn->close();
  peer.reset();

  // A new login on the same object sees only its own lines.
  run.again = false;
  run.outcomes.clear();
  std::string heard;
  if (conn->connect("127.0.0.1", "FUZZ", "") != qlink::kTkrOk) fuzzutil::fail("connect refused");
  qlinkpeer::playLogin(peer, [&] { return !run.outcomes.empty(); }, &heard);
  if (run.outcomes.size() != 1) fuzzutil::fail("a second login completed more than once");
  check(run.outcomes[0], {0, 0, qlinkpeer::kLoginLine});
  conn->close();
  peer.reset();
  conn.reset();
  return 0;
}
