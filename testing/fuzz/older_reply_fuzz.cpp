// Fuzz target: the older controller's reply lines as the workstation's session reads them from
// its command connection (`CTrackerSession::ReadReply`, service/qdrive), the input's bytes sent
// by a loopback peer that then closes. Every line of at most 80 bytes with its line feed gives
// the number of its leading digits after blanks (held at 100000 and beyond); a longer line loses
// the session (12) and a close ends it (39); a lost session answers 39 without reading.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "qdrive.h"
#include "session.h"

using namespace vorn::qdrive;

namespace {

// The shared machinery alone: the command sets' parts are never called.
class Session final : public CTrackerSession {
 public:
  long Login(const std::string&, const std::string&, const std::string&) override { return 0; }
  long ReadOneTime(const std::vector<std::string>&, TRACKER_DATA_REC*, size_t) override { return 0; }
  long WriteOneTime(const std::vector<std::string>&, const TRACKER_DATA_REC*, size_t) override { return 0; }
  long MeasureBlock(const std::vector<std::string>&, const TRACKER_MEASURE_CFG_STRUCT&, TRACKER_DATA_REC*, uint32_t*,
                    uint32_t*, size_t) override {
    return 0;
  }
  long ReadGroups(const std::vector<long>&, TRACKER_DATA_REC*, size_t) override { return 0; }
  bool isFinalReply(int) const override { return false; }
  int doneReply() const override { return 0; }
  size_t groupSize(long) const override { return 0; }
  Socket& command() { return cmd_; }
  long read(int* code) { return ReadReply(code, 5000); }
};

int codeOracle(const std::string& line) {
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  int v = 0;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9' && v < 100000) v = v * 10 + (line[i++] - '0');
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 2048) return 0;
  // One listener for the whole run: the peer closes first, so each input leaves a connection in
  // TIME_WAIT, and a listener per input would hold a local port for a minute each.
  static Socket listener;
  static const bool listening = listener.create() == 0 && listener.listenAny() == 0;
  if (!listening) fuzzutil::fail("no loopback listener");
  Socket peer;
  Session s;
  if (s.command().create() != 0 || s.command().connect("127.0.0.1", listener.localPort(), 5000) != 0)
    fuzzutil::fail("no loopback connection");
  if (listener.accept(peer, htonl(INADDR_LOOPBACK), 5000) != 0) fuzzutil::fail("no loopback connection");
  if (size && peer.sendAll(reinterpret_cast<const char*>(data), size, 5000) != 0) return 0;
  peer.close();

  // What the session should see: lines up to each line feed, at most 80 bytes each.
  const std::string in(reinterpret_cast<const char*>(data), size);
  size_t at = 0;
  for (int guard = 0; guard < 4096; ++guard) {
    int code = -1;
    const long r = s.read(&code);
    const size_t nl = in.find('\n', at);
    if (at >= in.size()) {
      if (r != TRACKER_CLOSED || code != 0) fuzzutil::fail("the close did not end the session");
      break;
    }
    if (nl == std::string::npos || nl - at + 1 > kReplyMax) {
      // No line feed within 80 bytes: an over-long line, or the close before the line's end.
      const bool longLine = in.size() - at >= kReplyMax && (nl == std::string::npos || nl - at + 1 > kReplyMax);
      if (r != (longLine ? TRACKER_OVERFLOW : TRACKER_CLOSED)) fuzzutil::fail("a cut or over-long line taken");
      break;
    }
    if (r != TRACKER_OK || code != codeOracle(in.substr(at, nl - at + 1))) fuzzutil::fail("a line's code misread");
    at = nl + 1;
  }
  int code = -1;
  if (s.read(&code) != TRACKER_CLOSED || code != 0) fuzzutil::fail("a lost session read on");
  return 0;
}
