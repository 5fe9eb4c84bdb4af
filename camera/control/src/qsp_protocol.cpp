// The QSP/1.0 protocol: request texts, the media description grammar, the reply parser, the reply
// handlers, the keep-alive report, the UDP opening and the command queue.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <span>
#include <vector>

#include "qsp_internal.h"
#include "vorn/engine/sync.h"
#include "wait.h"
#include "win/winsock_select.h"

namespace vorn::control {

namespace {

// Pairs a codec's name in a media list with its number in CodecEntry.
struct CodecName {
  const char* name;
  uint32_t codec;
};
// Qsp_WriteMediaList spells the same names and numbers out by hand, so a codec added here must be
// added there too, or the two directions disagree.
constexpr CodecName kVideoCodecs[] = {{"jpeg", 1}, {"h263", 2}, {"mp4v", 4}};
constexpr CodecName kAudioCodecs[] = {{"g7221", 256}, {"g729", 512}, {"aac", 1024}};

// strncmp stops at the terminating zero, so a text shorter than the prefix compares unequal and is
// not read past its end.
bool startsWith(const char* p, const char* prefix) { return std::strncmp(p, prefix, std::strlen(prefix)) == 0; }
// The zero counts as a line end, which is what stops the scanning loops at the end of a string
// without a CRLF.
bool lineEnd(char ch) { return ch == '\0' || ch == '\r' || ch == '\n'; }
// The colon is skipped like a blank, so a header value is found the same way after "Name: value",
// "Name:value" and "Name value".
void skipBlanks(const char*& p) {
  while (*p == ' ' || *p == '\t' || *p == ':') ++p;
}

// A decimal number of at most `limit` characters ended by one of `ends` or the end of the line.
bool readNumber(const char*& p, size_t limit, const char* ends, uint32_t& value) {
  // On success p is left on the character that ended the number, for the caller to judge; on
  // failure value is not written.
  const char* start = p;
  uint64_t v = 0;
  while (*p >= '0' && *p <= '9') {
    v = v * 10 + static_cast<uint64_t>(*p - '0');
    // Clamped after each digit, so v * 10 + 9 always fits in 64 bits however many digits follow.
    // 4294967296 gives 4294967295, and so does anything longer.
    if (v > 0xFFFFFFFFull) v = 0xFFFFFFFFull;
    ++p;
  }
  if (p == start || static_cast<size_t>(p - start) > limit) return false;
  if (!lineEnd(*p) && !std::strchr(ends, *p)) return false;
  value = static_cast<uint32_t>(v);
  return true;
}

// Cannot fail: a value without digits reads as 0.
int32_t readDecimal(const char* p) {
  skipBlanks(p);
  return static_cast<int32_t>(std::strtol(p, nullptr, 10));
}

// One entry; false when it does not parse (p then somewhere inside it).
bool readEntry(const char*& p, CodecEntry& e, int& kind) {
  // kind is 1 for audio and 2 for video, the values the header handlers test.
  e = CodecEntry{};
  if (startsWith(p, "video")) {
    kind = 2;
    p += 5;
  } else if (startsWith(p, "audio")) {
    kind = 1;
    p += 5;
  } else {
    return false;
  }
  if (*p != '/') return false;
  ++p;
  bool found = false;
  for (const CodecName& n : kind == 2 ? std::span<const CodecName>(kVideoCodecs) : std::span<const CodecName>(kAudioCodecs)) {
    // This is only a prefix match; a longer word such as "audio/aacx" gets past here and is
    // refused by the check of the following character at the end.
    if (startsWith(p, n.name)) {
      e.codec = n.codec;
      p += std::strlen(n.name);
      found = true;
      break;
    }
  }
  if (!found) return false;
  // Parameters may come in any order, and a repeated one overwrites the earlier. For
  // "audio/aac;bitrate=64000;chno=1," the loop runs twice and leaves p on the comma. A video entry
  // with any parameter is refused.
  while (*p == ';') {
    ++p;
    if (kind != 1) return false;
    uint32_t v = 0;
    int which = 0;
    if (startsWith(p, "bitrate")) {
      p += 7;
      which = 1;
    } else if (startsWith(p, "freq")) {
      p += 4;
      which = 2;
    } else if (startsWith(p, "chno")) {
      p += 4;
      which = 3;
    } else {
      return false;
    }
    if (*p != '=') return false;
    ++p;
    if (!readNumber(p, 30, ";,", v)) return false;
    if (which == 1) e.bitrate = v;
    if (which == 2) e.frequency = static_cast<uint16_t>(v);
    if (which == 3) e.channels = static_cast<uint16_t>(v);
  }
  // The separator is checked but not consumed; Qsp_ReadMediaList steps over it.
  return *p == ',' || lineEnd(*p) || *p == ' ' || *p == '\t';
}

// Builds the AlertMsg value from the option masks. With alertFlags 3, windowMask 5 and inputMask 0
// the result is "md;0;2,di;all,".
std::string alertList(const QspControl* c) {
  std::string s;
  auto group = [&s](const char* name, uint32_t mask) {
    s += name;
    // Only the low four bits count. None of them set means all, so a group cannot be asked for
    // with nothing in it; leaving it out is done through alertFlags.
    if ((mask & 0xF) == 0) {
      s += ";all,";
      return;
    }
    for (int i = 0; i < 4; ++i)
      if (mask & (1u << i)) s += ";" + std::to_string(i);
    s += ",";
  };
  if (c->alertFlags & 1u) group("md", c->windowMask);
  if (c->alertFlags & 2u) group("di", c->inputMask);
  if (c->alertFlags & 4u) s += "nosignal";
  return s;
}

// A time-out and a select error both give false, so callers need their own limit on how often they
// wait. 60 ms becomes 0 s and 60000 microseconds.
bool waitWritable(win::SOCKET s, int32_t ms) {
  win::fd_set set;
  win::FD_ZERO(&set);
  win::FD_SET(s, &set);
  const win::timeval tv{ms / 1000, (ms % 1000) * 1000L};
  return win::select(0, nullptr, &set, nullptr, &tv) > 0;
}

// Writes the length prefix and the text (send lock held).
int32_t transmit(QspControl* c, const std::string& text) {
  // Two bytes of the area belong to the prefix, which leaves 512 for the text. A longer one is
  // refused before a byte goes out, so the stream is not left with a cut message.
  if (text.size() > qsp::kSendArea - 2) return QSP_E_SEND;
  const win::SOCKET s = c->socket.load();
  if (s == win::INVALID_SOCKET) return QSP_E_SEND;
  // High byte first, and the prefix does not count itself: a text of 300 characters gives 1 and
  // 44.
  c->sendArea[0] = static_cast<uint8_t>(text.size() >> 8);
  c->sendArea[1] = static_cast<uint8_t>(text.size());
  std::memcpy(c->sendArea + 2, text.data(), text.size());
  const uint32_t total = static_cast<uint32_t>(text.size()) + 2;
  uint32_t sent = 0;
  // Time of the last accepted byte, not of the start: the time-out measures a standstill, so a
  // slow but moving send may take longer in total.
  uint32_t progress = qsp::now();
  while (sent < total) {
    // The socket may take only part of the rest, so the loop goes on from sent until prefix and
    // text are both out.
    const int n = win::send(s, reinterpret_cast<const char*>(c->sendArea + sent), static_cast<int>(total - sent), 0);
    if (n > 0) {
      sent += static_cast<uint32_t>(n);
      progress = qsp::now();
      continue;
    }
    if (n < 0 && win::WSAGetLastError() == win::WSAEWOULDBLOCK) {
      // Repeated as soon as the socket takes more; a camera that takes nothing for the reply
      // time-out (or a stop) fails the send, so that the send lock is never held for good.
      const uint32_t t = qsp::now();
      if (WorkerThread_StopRequested() || Tick_Diff(&progress, &t) > c->replyTimeoutMs.load()) return QSP_E_SEND;
      waitWritable(s, 60);
      continue;
    }
    return QSP_E_SEND;
  }
  return 0;
}

// The order must match ReplyType, as ParseReply uses the index as the type. The trailing blank is
// part of the match and keeps a longer word with the same beginning from being taken.
const char* const kReplyNames[] = {"SETUP_SYN_ACK ",    "MEDIA_CH_ACK ",     "START_STREAM_ACK ", "STOP_STREAM_ACK ",
                                   "ALERT_MSG ",        "GET_LOCATION_ACK ", "SVR_BROADCAST ",    "VER_NOT_SUPPORT "};

// Header handlers; false fails the reply.
bool onAccept(QspControl* c, const char* v) {
  c->replyDirection = 1;
  std::vector<CodecEntry> entries;
  std::vector<int> kinds;
  Qsp_ReadMediaList(v, entries, kinds);
  bool haveAudio = false;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (kinds[i] != 1 || haveAudio) return false;
    c->choiceUp = entries[i];
    haveAudio = true;
  }
  return true;
}

// Answers the "Accept" list of our downstream SETUP. A second audio entry fails the reply, while
// of several video entries the first is kept and the others are ignored.
bool onSubmit(QspControl* c, const char* v) {
  std::vector<CodecEntry> entries;
  std::vector<int> kinds;
  Qsp_ReadMediaList(v, entries, kinds);
  bool haveAudio = false, haveVideo = false;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (kinds[i] == 1) {
      if (haveAudio) return false;
      c->choiceAudio = entries[i];
      haveAudio = true;
    } else if (!haveVideo) {
      c->choiceVideo = entries[i];
      haveVideo = true;
    }
  }
  return true;
}

// Reads the camera's UDP ports in either order: "aport=5000,vport=5002" sets cameraPort[0] to 5000
// and cameraPort[1] to 5002. An empty value passes; an unknown word fails the reply. OpenUdp uses
// the ports later.
bool onTransport(QspControl* c, const char* p) {
  for (;;) {
    skipBlanks(p);
    if (lineEnd(*p)) return true;
    int k;
    if (startsWith(p, "aport"))
      k = 0;
    else if (startsWith(p, "vport"))
      k = 1;
    else
      return false;
    // Both words have five characters, so one step serves either.
    p += 5;
    if (*p != '=') return false;
    ++p;
    uint32_t v = 0;
    if (!readNumber(p, 30, ", \t", v)) return false;
    c->cameraPort[k] = static_cast<uint16_t>(v);
    if (*p == ',') ++p;
  }
}

bool onChDir(QspControl* c, const char* p) {
  if (startsWith(p, "upstream"))
    c->replyDirection = 1;
  else if (startsWith(p, "downstream"))
    c->replyDirection = 0;
  else
    return false;
  return true;
}

bool onAudioMode(QspControl* c, const char* p) {
  static const char* const kModes[] = {"fullduplex", "halfduplex", "talkonly", "listenonly", "disable"};
  for (int i = 0; i < 5; ++i)
    if (startsWith(p, kModes[i])) {
      // The event value is the position in the table plus one, so "fullduplex" is 1 and "disable"
      // is 5. Reordering the table changes what the receiver sees.
      qsp::raise(c, QSP_EVENT_AUDIO_MODE, i + 1);
      return true;
    }
  return false;
}

// Header lines up to the empty line; false when the text ends first or a handler fails.
bool readHeaders(QspControl* c, const char* p, int32_t type) {
  for (;;) {
    const char* eol = std::strstr(p, "\r\n");
    if (!eol) return false;
    if (eol == p) return true;
    // A copy of its own ends the line with a zero, so no handler can run on into the next header.
    const std::string line(p, eol);
    const char* l = line.c_str();
    // n is the length of the header name: for "Session: 42", value(7) points at "42". The pointer
    // goes into line and lasts for this pass of the loop only.
    auto value = [&](size_t n) {
      const char* v = l + n;
      skipBlanks(v);
      return v;
    };
    bool ok = true;
    // Location and broadcast messages are searched for their one header alone. In every type a
    // header that is not recognised is passed over without failing the reply.
    if (type == qsp::kLocationAck) {
      // The text belongs to line and is gone when this pass ends, so a receiver that wants to keep
      // it must copy it during the event.
      if (startsWith(l, "Location")) qsp::raise(c, QSP_EVENT_LOCATION, reinterpret_cast<intptr_t>(value(8)));
    } else if (type == qsp::kBroadcast) {
      if (startsWith(l, "AudioMode")) ok = onAudioMode(c, value(9));
    } else if (startsWith(l, "Session")) {
      c->replySession = readDecimal(value(7));
    } else if (startsWith(l, "CSeq")) {
      c->replyCseq = static_cast<uint16_t>(readDecimal(value(4)));
    } else if (type == qsp::kSetupSynAck && startsWith(l, "Accept")) {
      ok = onAccept(c, value(6));
    } else if (type == qsp::kSetupSynAck && startsWith(l, "Submit")) {
      ok = onSubmit(c, value(6));
    } else if (type == qsp::kSetupSynAck && startsWith(l, "Transport")) {
      ok = onTransport(c, value(9));
    } else if (type != qsp::kSetupSynAck && startsWith(l, "ChDir")) {
      ok = onChDir(c, value(5));
    }
    // Values stored by earlier lines stay in the record when a later line fails.
    if (!ok) return false;
    p = eol + 2;
  }
}

// The AlertMsg line; raises event 2 unless an index or value is out of bounds.
void readAlert(QspControl* c, const char* p) {
  // For "di;1=on;2=off,md;0=5" this ends with inputs[1] = 1, inputs[2] = 2 and windows[0] = 5;
  // what the message does not name stays 0.
  QspAlert a{};
  for (;;) {
    const bool di = startsWith(p, "di");
    const bool md = startsWith(p, "md");
    if (di || md) {
      p += 2;
      while (*p == ';') {
        ++p;
        const char* start = p;
        while (*p && *p != '=' && !lineEnd(*p)) ++p;
        // Returning here gives up the whole message, including groups already read, since the
        // event is raised only at the end.
        if (*p != '=' || p - start > 8) return;
        const uint32_t index = static_cast<uint32_t>(std::strtoul(std::string(start, p).c_str(), nullptr, 10));
        if (index > 3) return;
        ++p;
        start = p;
        while (!lineEnd(*p) && *p != ';' && *p != ',') ++p;
        if (p - start > 7) return;
        const std::string word(start, p);
        if (di) {
          // A word outside the four known ones is stored as 0 and does not stop the message.
          a.inputs[index] = word == "on" ? 1 : word == "off" ? 2 : word == "rising" ? 3 : word == "falling" ? 4 : 0;
        } else {
          a.windows[index] = static_cast<uint8_t>(std::strtoul(word.c_str(), nullptr, 10));
        }
      }
    } else if (startsWith(p, "nosignal")) {
      p += 8;
      a.signalLoss = 1;
    } else {
      // An unknown group ends the reading, but what was read before it is still reported.
      break;
    }
    if (*p != ',') break;
    ++p;
  }
  // The alert lives on this stack frame, so the pointer is valid only until the event returns.
  qsp::raise(c, QSP_EVENT_ALERT, reinterpret_cast<intptr_t>(&a));
}

// Tells whether a reply belongs to the channel's latest request. The handlers ignore a 200 that
// fails this and leave the state alone, so a late answer cannot move the channel on.
bool current(const QspControl* c, int32_t ch) {
  return c->replyCseq == c->cseq[ch] && c->replySession == c->sessionOf[ch];
}

// Sets the state to 0 and raises the event with the channel.
void refuse(QspControl* c, int32_t ch, int32_t event) {
  // The state is cleared before the event, so the callback already finds the channel at 0.
  c->state[ch].store(0);
  qsp::raise(c, event, ch);
}

// State 1: on a 200 moves the channel to 2 and, unless it runs over UDP, asks for a tunnel.
// Refusals end this channel only, while 500 and 501 take down the whole connection.
void setupHandler(QspControl* c, int32_t ch) {
  if (c->replyType != qsp::kSetupSynAck) {
    refuse(c, ch, QSP_EVENT_UNEXPECTED);
    return;
  }
  switch (c->replyStatus) {
    case 200: {
      // Only CSeq can be compared here, because the session number is first learnt from this very
      // reply.
      if (c->replyCseq != c->cseq[ch]) return;
      if (ch == 1) {
        // Must come before SendSetupAck, which writes sessionOf[1] into the acknowledgement.
        c->sessionOf[1] = c->replySession;
        // Finds the first offered entry with the chosen codec. Bitrate, frequency and channels are
        // not compared; the acknowledgement repeats our own entry, not the camera's.
        int32_t index = -1;
        for (uint32_t i = 0; i < c->listLength[0]; ++i)
          if (c->lists[0][i].codec == c->choiceUp.codec) {
            index = static_cast<int32_t>(i);
            break;
          }
        if (index < 0) {
          // The index is unused for codes other than 200.
          if (qsp::SendSetupAck(c, 430, 0) != 0) {
            qsp::Drop(c, QSP_EVENT_FAILED);
            return;
          }
          // Leaves the same status in the record as when the camera itself answers 430.
          c->replyStatus = 430;
          refuse(c, 1, QSP_EVENT_CODEC);
          return;
        }
        if (qsp::SendSetupAck(c, 200, index) != 0) {
          qsp::Drop(c, QSP_EVENT_FAILED);
          return;
        }
      }
      if (ch == 0 && c->downTransport == 2) {
        const int32_t r = qsp::OpenUdp(c);
        // Failing to get a socket ends the connection. The other failures, a port that stays
        // unwritable or a failed datagram, end only channel 0 and keep the control socket open.
        if (r == QSP_E_UDP_SOCKET) {
          qsp::Drop(c, QSP_EVENT_FAILED);
          return;
        }
        if (r != 0) {
          c->state[0].store(0);
          qsp::raise(c, QSP_EVENT_UDP, 0);
          return;
        }
      }
      if (ch == 0) {
        // Channel 0 sends no acknowledgement, so it counts on here, where channel 1 did so in
        // SendSetupAck. If SETUP went out with CSeq 1, both channels now hold 2, which current()
        // expects in MEDIA_CH_ACK, and START_STREAM goes out with 3.
        ++c->cseq[0];
        c->sessionOf[0] = c->replySession;
      }
      // Set up before the tunnel is asked for, so that a socket arriving at once is taken.
      c->state[ch].store(2);
      if (ch == 1 || c->downTransport != 2) {
        // Closes a socket left from an earlier tunnel; otherwise mediaHandler would find it and
        // start the stream on it.
        const win::SOCKET old = c->channelSocket.exchange(win::INVALID_SOCKET);
        if (old != win::INVALID_SOCKET) win::closesocket(old);
        // Calls onEvent directly rather than through raise because the answer matters: anything
        // but 0 means no tunnel, and the channel goes back to 0.
        if (c->onEvent(c->user, QSP_EVENT_NEED_TUNNEL, ch) != 0) c->state[ch].store(0);
      }
      return;
    }
    case 400: refuse(c, ch, QSP_EVENT_REFUSED_400); return;
    case 401: refuse(c, ch, QSP_EVENT_REFUSED_401); return;
    case 402: refuse(c, ch, QSP_EVENT_REFUSED_402); return;
    case 410: refuse(c, ch, QSP_EVENT_REFUSED_410); return;
    case 411: refuse(c, ch, QSP_EVENT_REFUSED_411); return;
    case 412: refuse(c, ch, QSP_EVENT_REFUSED_412); return;
    case 413: refuse(c, ch, QSP_EVENT_REFUSED_413); return;
    case 414: refuse(c, ch, QSP_EVENT_REFUSED_414); return;
    case 420: refuse(c, ch, QSP_EVENT_REFUSED_420); return;
    case 430: refuse(c, ch, QSP_EVENT_CODEC); return;
    case 431: refuse(c, ch, QSP_EVENT_REFUSED_431); return;
    case 500:
    case 501: qsp::Drop(c, QSP_EVENT_STATUS, 0); return;
    default: refuse(c, ch, QSP_EVENT_STATUS); return;
  }
}

void mediaHandler(QspControl* c, int32_t ch) {
  if (c->replyType != qsp::kMediaChAck) {
    refuse(c, ch, QSP_EVENT_UNEXPECTED);
    return;
  }
  switch (c->replyStatus) {
    case 200: {
      if (!current(c, ch)) return;
      // Upstream always needs a tunnel, downstream only without UDP. If its socket has not arrived
      // yet, the channel is parked in state 7 instead of starting; UDP starts at once.
      const bool tunnel = ch == 1 || c->downTransport != 2;
      if (tunnel && c->channelSocket.load() == win::INVALID_SOCKET)
        c->state[ch].store(7);
      else
        qsp::StartStep(c, ch);
      return;
    }
    case 421: refuse(c, ch, QSP_EVENT_MEDIA_421); return;
    case 422: refuse(c, ch, QSP_EVENT_MEDIA_422); return;
    case 440: refuse(c, ch, QSP_EVENT_MEDIA_440); return;
    case 500:
    case 501: qsp::Drop(c, QSP_EVENT_STATUS, 0); return;
    default: refuse(c, ch, QSP_EVENT_STATUS); return;
  }
}

void startHandler(QspControl* c, int32_t ch) {
  if (c->replyType != qsp::kStartAck) {
    refuse(c, ch, QSP_EVENT_UNEXPECTED);
    return;
  }
  if (c->replyStatus == 200) {
    if (!current(c, ch)) return;
    c->state[ch].store(4);
    if (ch == 0) {
      // The loss fields are guarded by lossMutex and not by the send lock. Setting lossFirst marks
      // the window for a fresh start with the new downstream.
      std::lock_guard<std::mutex> g(c->lossMutex);
      c->lossFirst = true;
    }
    qsp::raise(c, QSP_EVENT_STARTED, ch);
  } else if (c->replyStatus == 500 || c->replyStatus == 501) {
    qsp::Drop(c, QSP_EVENT_STATUS, 0);
  } else {
    refuse(c, ch, QSP_EVENT_START_REFUSED);
  }
}

void stopHandler(QspControl* c, int32_t ch) {
  if (c->replyType != qsp::kStopAck) {
    refuse(c, ch, QSP_EVENT_UNEXPECTED);
    return;
  }
  if (c->replyStatus == 500 || c->replyStatus == 501) {
    // An answer with another CSeq or session leaves the channel in state 5.
    qsp::Drop(c, QSP_EVENT_STATUS, 0);
  } else if (current(c, ch)) {
    refuse(c, ch, QSP_EVENT_STOPPED);
  }
}

}  // namespace

// Zero parameters are left out, and each known entry ends with a comma, the last one too: codec
// 1024 with bitrate 64000 and one channel gives "audio/aac;bitrate=64000;chno=1,". A null list
// gives an empty text.
std::string Qsp_WriteMediaList(const CodecEntry* list, uint32_t count, bool audio) {
  std::string s;
  for (uint32_t i = 0; list && i < count; ++i) {
    const CodecEntry& e = list[i];
    if (audio) {
      if (e.codec == 256) s += "audio/g7221";
      if (e.codec == 512) s += "audio/g729";
      if (e.codec == 1024) s += "audio/aac";
      if (e.bitrate) s += ";bitrate=" + std::to_string(e.bitrate);
      if (e.frequency) s += ";freq=" + std::to_string(e.frequency);
      if (e.channels) s += ";chno=" + std::to_string(e.channels);
      s += ",";
    } else {
      if (e.codec == 1) s += "video/jpeg,";
      if (e.codec == 2) s += "video/h263,";
      if (e.codec == 4) s += "video/mp4v,";
    }
  }
  return s;
}

// Appends to both vectors in step, so entries[i] and kinds[i] belong together; neither is cleared
// first. Unreadable entries are skipped: in "audio/xyz;freq=8000,video/jpeg" the first two pieces
// fail one after the other and only the jpeg entry is stored.
void Qsp_ReadMediaList(const char* p, std::vector<CodecEntry>& entries, std::vector<int>& kinds) {
  for (;;) {
    skipBlanks(p);
    if (lineEnd(*p)) return;
    CodecEntry e;
    int kind = 0;
    if (readEntry(p, e, kind)) {
      entries.push_back(e);
      kinds.push_back(kind);
    } else {
      while (!lineEnd(*p) && !std::strchr(" \t,;", *p)) ++p;
    }
    if (lineEnd(*p)) return;
    ++p;  // the separator
  }
}

namespace qsp {

uint32_t now() {
  uint32_t t;
  Tick_Get(&t);
  return t;
}

// Runs the callback on the calling thread and drops its result. onEvent is called without a check,
// so it must be set before anything can raise.
void raise(QspControl* c, int32_t event, intptr_t value) { c->onEvent(c->user, event, value); }

// Does not wait for room: a full ring returns -1 and the command is not stored.
int32_t Queue_Put(CommandQueue& q, Command c) {
  {
    std::lock_guard<std::mutex> g(q.mutex);
    // put equals take both when the ring is empty and when it is full, so count has to tell the
    // two apart.
    if (q.count == kQueueSize) return -1;
    q.ring[q.put] = c;
    q.put = (q.put + 1) % kQueueSize;
    ++q.count;
  }
  // Notified after the lock is released, so a woken taker does not run straight into it.
  q.cv.notify_all();
  return 0;
}

int32_t Queue_Take(CommandQueue& q, Command& c, int32_t ms) {
  std::unique_lock<std::mutex> lock(q.mutex);
  // The condition is tested under the lock, so a command put before the wait began is taken at
  // once and a wake-up without a command is not mistaken for one.
  if (!detail::waitOnClock(q.cv, lock, ms, [&] { return q.count > 0; })) return -1;
  c = q.ring[q.take];
  q.take = (q.take + 1) % kQueueSize;
  --q.count;
  return 0;
}

int32_t SendSetup(QspControl* c, int32_t ch) {
  std::lock_guard<std::recursive_mutex> g(c->sendMutex);
  std::string t = "SETUP QSP/1.0 \r\n";
  // Counted up before sending, so cseq holds the number the reply must carry. A failed send uses
  // its number up as well.
  t += "CSeq: " + std::to_string(++c->cseq[ch]) + "\r\n";
  if (ch == 0) {
    t += "ChDir: downstream\r\n";
    const std::string audio = Qsp_WriteMediaList(c->lists[1], c->listLength[1], true);
    const std::string video = Qsp_WriteMediaList(c->lists[2], c->listLength[2], false);
    // downSet is a bit set, 1 for audio and 2 for video; OpenUdp picks its sockets by the same
    // bits.
    if (c->downSet == 3)
      t += "ChNo: avboth\r\nAccept: " + audio + video + "\r\n";
    else if (c->downSet == 1)
      t += "ChNo: aonly\r\nAccept: " + audio + "\r\n";
    else if (c->downSet == 2)
      t += "ChNo: vonly\r\nAccept: " + video + "\r\n";
    else
      t += "ChNo: none\r\n";
    t += c->downTransport == 2 ? "Transport: UDP\r\n" : "Transport: HTTP\r\n";
  } else {
    t += "ChDir: upstream\r\nSubmit: " + Qsp_WriteMediaList(c->lists[0], c->listLength[0], true) + "\r\n";
  }
  t += "\r\n";
  return transmit(c, t);
}

int32_t SendStreamRequest(QspControl* c, int32_t ch, const char* name) {
  std::lock_guard<std::recursive_mutex> g(c->sendMutex);
  // The name must bring its own trailing blank, as in "START_STREAM ", because the version is
  // appended directly.
  std::string t = std::string(name) + "QSP/1.0 \r\n";
  t += "Session: " + std::to_string(c->sessionOf[ch]) + "\r\n";
  t += "CSeq: " + std::to_string(++c->cseq[ch]) + "\r\n";
  t += ch == 1 ? "ChDir: upstream\r\n\r\n" : "ChDir: downstream\r\n\r\n";
  return transmit(c, t);
}

int32_t SendSetupAck(QspControl* c, int32_t code, int32_t index) {
  std::lock_guard<std::recursive_mutex> g(c->sendMutex);
  std::string t = "SETUP_ACK  QSP/1.0  " + std::to_string(code) + "\r\n";
  if (code == 200) {
    t += "Session: " + std::to_string(c->sessionOf[1]) + "\r\n";
    // Goes out with the number of the SETUP it acknowledges and counts on afterwards, so the
    // following MEDIA_CH_ACK is matched against the next one.
    t += "CSeq: " + std::to_string(c->cseq[1]++) + "\r\n";
    // Sends back exactly one entry. The index is not checked here and must lie within the upstream
    // list.
    t += "Submit: " + Qsp_WriteMediaList(&c->lists[0][index], 1, true) + "\r\n";
  }
  t += "\r\n";
  return transmit(c, t);
}

int32_t SendAlertStart(QspControl* c) {
  std::lock_guard<std::recursive_mutex> g(c->sendMutex);
  return transmit(c, "START_ALERT_MSG QSP/1.0 \r\nAlertMsg: " + alertList(c) + "\r\n\r\n");
}

int32_t SendOneLine(QspControl* c, const char* name) {
  std::lock_guard<std::recursive_mutex> g(c->sendMutex);
  return transmit(c, std::string(name) + "QSP/1.0 \r\n\r\n");
}

int32_t SendKeepAlive(QspControl* c, uint32_t plf) {
  std::lock_guard<std::recursive_mutex> g(c->sendMutex);
  return transmit(c, "KEEP_ALIVE QSP/1.0 \r\nRecReport: plf=" + std::to_string(plf) + "\r\n\r\n");
}

// Recognises the reply by its first line, then reads a status or the message's own header into the
// record. Alert, location, audio mode and version events are raised from inside this call, before
// HandleReply sees anything.
bool ParseReply(QspControl* c, const char* text) {
  const char* eol = std::strstr(text, "\r\n");
  if (!eol) return false;
  const std::string first(text, eol);
  int32_t type = -1;
  for (int32_t i = 0; i < 8; ++i)
    if (startsWith(first.c_str(), kReplyNames[i])) {
      type = i;
      break;
    }
  // A first line that names no reply is ignored.
  if (type < 0) return false;
  const char* p = first.c_str() + std::strlen(kReplyNames[type]);
  skipBlanks(p);
  if (!startsWith(p, "QSP/1.0")) return false;
  p += 7;
  // Stored only once name and version fit, so a text that is no reply leaves the previous type in
  // place. A false after this point can leave fields partly updated.
  c->replyType = type;
  const char* next = eol + 2;
  switch (type) {
    case kAlertMsg: {
      c->replyStatus = kNoStatus;
      // The AlertMsg header has to follow the first line directly. Unlike the headers of other
      // replies, it may be the last line and lack its CRLF.
      if (!startsWith(next, "AlertMsg")) return false;
      const char* l2 = std::strstr(next, "\r\n");
      std::string line = l2 ? std::string(next, l2) : std::string(next);
      const char* v = line.c_str() + 8;
      skipBlanks(v);
      readAlert(c, v);
      return true;
    }
    case kBroadcast:
      c->replyStatus = kNoStatus;
      return readHeaders(c, next, type);
    case kVersion:
      c->replyStatus = kNoStatus;
      Drop(c, QSP_EVENT_VERSION);
      return true;
    default: {
      while (*p == ' ' || *p == '\t') ++p;
      // The tests stop at the first character that is no digit, so a status cut short is refused
      // without reading beyond the zero.
      if (!(p[0] >= '0' && p[0] <= '9' && p[1] >= '0' && p[1] <= '9' && p[2] >= '0' && p[2] <= '9')) return false;
      c->replyStatus = (p[0] - '0') * 100 + (p[1] - '0') * 10 + (p[2] - '0');
      // Only a 200 has its headers read; for other codes the setup, media and start handlers
      // decide by the status alone.
      if (c->replyStatus == 200) return readHeaders(c, next, type);
      return true;
    }
  }
}

void HandleReply(QspControl* c) {
  const int32_t ch = c->replyChannel;
  // Its event was raised while parsing. Passed on, it would count as an unexpected reply and reset
  // a channel that is waiting for something else.
  if (c->replyType == kLocationAck) return;
  // The state says which reply is due: 1 SETUP_SYN_ACK, 2 MEDIA_CH_ACK, 3 START_STREAM_ACK, 5
  // STOP_STREAM_ACK. In the others, such as 4 (started) or 7 (no tunnel socket yet), a reply
  // changes nothing.
  switch (c->state[ch].load()) {
    case 1: setupHandler(c, ch); break;
    case 2: mediaHandler(c, ch); break;
    case 3: startHandler(c, ch); break;
    case 5: stopHandler(c, ch); break;
    default: break;
  }
}

int32_t StartStep(QspControl* c, int32_t ch) {
  // Passed by address to the event below, so the receiver must copy what it keeps before
  // returning.
  QspNegotiated n{};
  n.channel = ch;
  n.transport = ch == 0 && c->downTransport == 2 ? 2 : 0;
  n.setOrFlag = ch == 0 ? c->downSet : c->upFlag;
  const CodecEntry& a = ch == 1 ? c->choiceUp : c->choiceAudio;
  n.first[0] = a.codec;
  n.first[1] = a.bitrate;
  n.first[2] = a.frequency;
  n.first[3] = a.channels;
  if (ch == 0) {
    n.second[0] = c->choiceVideo.codec;
    n.second[1] = c->choiceVideo.bitrate;
    n.second[2] = c->choiceVideo.frequency;
    n.second[3] = c->choiceVideo.channels;
  }
  n.audioSocket = n.transport == 2 ? c->udp[0] : win::INVALID_SOCKET;
  n.videoSocket = n.transport == 2 ? c->udp[1] : win::INVALID_SOCKET;
  // Raised before START_STREAM goes out, so the receiver has the codecs and sockets before the
  // camera is asked to send.
  raise(c, QSP_EVENT_NEGOTIATED, reinterpret_cast<intptr_t>(&n));
  c->channelSocket.store(win::INVALID_SOCKET);  // the media channel has it
  if (SendStreamRequest(c, ch, "START_STREAM ") != 0) {
    Drop(c, QSP_EVENT_FAILED);
    return -1;
  }
  c->activityTick.store(now());
  c->state[ch].store(3);
  return 0;
}

void Disconnect(QspControl* c) {
  c->state[0].store(0);
  c->state[1].store(0);
  if (c->started.exchange(false)) Event_Wait(c->gate, 0);  // the worker re-opens it only while started
  // Waits for a message being sent to finish, so the socket is not closed under transmit. The
  // exchange lets only one of several callers close it.
  std::lock_guard<std::recursive_mutex> g(c->sendMutex);
  const win::SOCKET s = c->socket.exchange(win::INVALID_SOCKET);
  if (s != win::INVALID_SOCKET) win::closesocket(s);
}

void Drop(QspControl* c, int32_t event, intptr_t value) {
  // Comes first, so the callback finds both states at 0 and the control socket gone.
  Disconnect(c);
  raise(c, event, value);
}

uint32_t LossFraction(QspControl* c) {
  std::lock_guard<std::mutex> g(c->lossMutex);
  // Modulo 2^16, so that a wrap of the sequence between two reports still counts.
  const uint32_t e = static_cast<uint16_t>(c->lossBase - c->lossLastReport);
  // The result is lost packets in 256ths, rounded by adding half the divisor: 3 lost of 100 gives
  // (768 + 50) / 100 = 8. A full loss would be 256 and is capped at 255. When the sequence has not
  // moved there is nothing to divide by, and the else branch applies.
  const uint32_t lost = c->lossCount;
  uint64_t plf;
  if (e != 0)
    plf = (static_cast<uint64_t>(lost) * 256 + e / 2) / e;
  else
    plf = lost != 0 ? lost / 256 : 8;
  c->lossLastReport = c->lossBase;
  c->lossCount = 0;
  return plf > 255 ? 255 : static_cast<uint32_t>(plf);  // heavy loss stays heavy
}

int32_t KeepAliveStep(QspControl* c, uint32_t tick) {
  const uint32_t last = c->keepAliveTick;
  if (Tick_Diff(&last, &tick) <= 25000) return 0;
  // Tested before LossFraction, which resets the window: without a socket the counts are kept for
  // a later report.
  if (c->socket.load() == win::INVALID_SOCKET) return 0;
  const uint32_t plf = LossFraction(c);
  const int32_t r = SendKeepAlive(c, plf);
  // Moved only on success, so after a failed send the report is due again at the next call.
  if (r == 0) c->keepAliveTick = tick;
  return r;
}

int32_t OpenUdp(QspControl* c) {
  for (int k = 0; k < 2; ++k) {
    // k 0 is audio and k 1 is video; a medium not in downSet gets no socket.
    if (!(c->downSet & (1 << k))) continue;
    // Also clears up after an earlier attempt that returned while waiting or sending, since those
    // exits leave the socket open in udp.
    if (c->udp[k] != win::INVALID_SOCKET) win::closesocket(c->udp[k]);
    c->udp[k] = win::socket(win::AF_INET, win::SOCK_DGRAM, 0);
    if (c->udp[k] == win::INVALID_SOCKET) return QSP_E_UDP_SOCKET;
    // Non-blocking, so that waiting happens in waitWritable, where a stop request can be noticed
    // between waits.
    win::u_long one = 1;
    const int reuse = 1;
    if (win::ioctlsocket(c->udp[k], win::FIONBIO, &one) != 0 ||
        win::setsockopt(c->udp[k], win::SOL_SOCKET, win::SO_REUSEADDR, reinterpret_cast<const char*>(&reuse),
                        sizeof reuse) != 0) {
      win::closesocket(c->udp[k]);
      // Reset so that the closed handle is neither closed again nor handed to the media side by
      // StartStep.
      c->udp[k] = win::INVALID_SOCKET;
      return QSP_E_UDP_SOCKET;
    }
    win::sockaddr_in to{};
    to.sin_family = win::AF_INET;
    to.sin_port = win::htons(c->cameraPort[k]);
    // Copied without conversion, so serverAddress must already be in network byte order; the port
    // is converted.
    to.sin_addr.s_addr = c->serverAddress;
    const uint32_t sid = static_cast<uint32_t>(c->sessionId);
    // The connection's sessionId, not the session of the reply, high byte first: 0x01020304 is
    // sent as 1, 2, 3, 4.
    const uint8_t punch[4] = {uint8_t(sid >> 24), uint8_t(sid >> 16), uint8_t(sid >> 8), uint8_t(sid)};
    for (int i = 0; i < 3; ++i) {
      // Counted anew for each of the three datagrams: up to ten waits of one second each, with a
      // stop request checked after every wait that fails.
      int waits = 0;
      while (!waitWritable(c->udp[k], 1000))
        if (++waits >= 10 || WorkerThread_StopRequested()) return QSP_E_UDP_WRITABLE;
      if (win::sendto(c->udp[k], reinterpret_cast<const char*>(punch), 4, 0, reinterpret_cast<const win::sockaddr*>(&to),
                      sizeof to) != 4)
        return QSP_E_SEND;
    }
  }
  return 0;
}

}  // namespace qsp
}  // namespace vorn::control
