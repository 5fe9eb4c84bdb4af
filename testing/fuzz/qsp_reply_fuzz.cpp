// Fuzz target: the QSP replies and messages of the camera (`ParseReply` over the receive area as
// the control's worker fills it) and the media description lists inside them. The first byte
// chooses the mode.
// - Reply (even): the parser reads only the text (its zero end included); a recognised reply has
//   a type of the table and a status of three digits or none; events carry a channel-free value,
//   a location text that is part of the reply, an alert of known input states, or an audio mode
//   1..5; parsing the same text again gives the same record and events.
// - List (odd): entries taken from the bytes, written as the client writes them, read back the
//   same; any text reads into entries of known codecs, one kind per entry.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "qsp_internal.h"
#include "vorn/control/qsp.h"

using namespace vorn::control;

namespace {

struct Seen {
  const char* text = nullptr;  // the reply under parse
  std::vector<std::pair<int32_t, std::string>> events;
};

int32_t onEvent(void* user, int32_t event, intptr_t value) {
  auto* s = static_cast<Seen*>(user);
  std::string what;
  if (event == QSP_EVENT_LOCATION) {
    what = reinterpret_cast<const char*>(value);
    if (std::strstr(s->text, what.c_str()) == nullptr) fuzzutil::fail("a location that is not in the reply");
  } else if (event == QSP_EVENT_ALERT) {
    const auto* a = reinterpret_cast<const QspAlert*>(value);
    for (uint8_t in : a->inputs)
      if (in > 4) fuzzutil::fail("an alert input state beyond 4");
    if (a->signalLoss > 1) fuzzutil::fail("a signal loss flag beyond 1");
    what.assign(reinterpret_cast<const char*>(a), sizeof *a);
  } else if (event == QSP_EVENT_AUDIO_MODE) {
    if (value < 1 || value > 5) fuzzutil::fail("an audio mode beyond 1..5");
    what = std::to_string(value);
  } else if (event == QSP_EVENT_STATUS || event == QSP_EVENT_VERSION) {
    what = std::to_string(value);
  } else {
    fuzzutil::fail("an event the parser does not raise");
  }
  s->events.emplace_back(event, what);
  return 0;
}

struct Record {
  int32_t type, status, session, direction;
  uint16_t cseq, ports[2];
  CodecEntry up, audio, video;
  bool ok;
  std::vector<std::pair<int32_t, std::string>> events;
  bool operator==(const Record& o) const {
    return type == o.type && status == o.status && session == o.session && direction == o.direction &&
           cseq == o.cseq && ports[0] == o.ports[0] && ports[1] == o.ports[1] && ok == o.ok &&
           std::memcmp(&up, &o.up, sizeof up) == 0 && std::memcmp(&audio, &o.audio, sizeof audio) == 0 &&
           std::memcmp(&video, &o.video, sizeof video) == 0 && events == o.events;
  }
};

Record parse(const uint8_t* data, size_t size) {
  auto* c = new QspControl;
  Seen seen;
  c->user = &seen;
  c->onEvent = onEvent;
  // As the worker leaves it: the bytes of one message, then a zero.
  std::memcpy(c->receiveArea, data, size);
  c->receiveArea[size] = 0;
  seen.text = reinterpret_cast<const char*>(c->receiveArea);
  Record r{};
  r.ok = qsp::ParseReply(c, reinterpret_cast<const char*>(c->receiveArea));
  r.type = c->replyType;
  r.status = c->replyStatus;
  r.session = c->replySession;
  r.direction = c->replyDirection;
  r.cseq = c->replyCseq;
  r.ports[0] = c->cameraPort[0];
  r.ports[1] = c->cameraPort[1];
  r.up = c->choiceUp;
  r.audio = c->choiceAudio;
  r.video = c->choiceVideo;
  r.events = seen.events;
  delete c;
  return r;
}

bool knownCodec(const CodecEntry& e, int kind) {
  if (kind == 1) return e.codec == 256 || e.codec == 512 || e.codec == 1024;
  return kind == 2 && (e.codec == 1 || e.codec == 2 || e.codec == 4) && e.bitrate == 0 && e.frequency == 0 &&
         e.channels == 0;
}

void lists(const uint8_t* data, size_t size) {
  // Any text.
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<CodecEntry> entries;
  std::vector<int> kinds;
  Qsp_ReadMediaList(text.c_str(), entries, kinds);
  if (entries.size() != kinds.size()) fuzzutil::fail("entries and kinds differ in number");
  for (size_t i = 0; i < entries.size(); ++i)
    if (!knownCodec(entries[i], kinds[i])) fuzzutil::fail("an entry of an unknown codec or kind");

  // The bytes as entries: 9 bytes each, audio or video by the list.
  static const uint32_t kAudio[] = {256, 512, 1024}, kVideo[] = {1, 2, 4};
  const bool audio = size > 0 && (data[0] & 1);
  std::vector<CodecEntry> wrote;
  for (size_t at = 1; at + 9 <= size && wrote.size() < 8; at += 9) {
    CodecEntry e{};
    if (audio) {
      e.codec = kAudio[data[at] % 3];
      std::memcpy(&e.bitrate, data + at + 1, 4);
      std::memcpy(&e.frequency, data + at + 5, 2);
      std::memcpy(&e.channels, data + at + 7, 2);
    } else {
      e.codec = kVideo[data[at] % 3];
    }
    wrote.push_back(e);
  }
  const std::string line = Qsp_WriteMediaList(wrote.data(), static_cast<uint32_t>(wrote.size()), audio) + "\r\n";
  entries.clear();
  kinds.clear();
  Qsp_ReadMediaList(line.c_str(), entries, kinds);
  if (entries.size() != wrote.size()) fuzzutil::fail("a written list reads back with another number of entries");
  for (size_t i = 0; i < wrote.size(); ++i)
    if (std::memcmp(&entries[i], &wrote[i], sizeof(CodecEntry)) != 0 || kinds[i] != (audio ? 1 : 2))
      fuzzutil::fail("a written entry reads back otherwise");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  if (data[0] & 1) {
    lists(data + 1, size - 1);
    return 0;
  }
  // The worker takes messages shorter than its receive area.
  const size_t n = size - 1 < qsp::kReceiveArea ? size - 1 : qsp::kReceiveArea - 1;
  const Record a = parse(data + 1, n);
  if (a.type < -1 || a.type > 7) fuzzutil::fail("a reply type outside the table");
  if (a.status != qsp::kNoStatus && (a.status < 0 || a.status > 999)) fuzzutil::fail("a status of more than three digits");
  if (!(parse(data + 1, n) == a)) fuzzutil::fail("a second parse gives another record");
  return 0;
}
