// The viewer control's motion-detection windows: load, frames, pane messages and save.
#include "zelt_motion.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "win/msgbox.h"

namespace vorn::control {

using namespace win;

namespace {

// Keeps up to three motion windows in step between the camera's text replies, the frame windows
// over the picture and the motion pane. load() parses a reply into records_ and posts a message;
// handleMessage() then has windowsLoaded() build the frames, and later messages select, change,
// close or save them. records_ and frames_ share one index per window, with count_ and selected_
// kept to match. Level reports may come from another thread, so they pass through levelsLock_ and
// a posted message before they reach the pane.
constexpr int kBorder = 5, kTitle = 20;
constexpr size_t kReplyLimit = 501;  // bytes of a "get" reply that are read
constexpr char kPrefix[] = "MotionData";
constexpr char kSaved[] = "Set Motion OK";

bool plain(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// A byte that can follow a lead byte in the double-byte code pages: never a control character,
// a blank or a character of the query's own syntax.
bool trailByte(unsigned char c) { return c >= 0x40 && c != 0x7F; }

int captionHeight() { return GetSystemMetrics(SM_CYSMCAPTION); }

}  // namespace

std::string MotionName_Encode(const char* name) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  if (!name) return out;
  for (size_t i = 0; name[i]; ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (plain(c)) {
      out += static_cast<char>(c);
    } else if ((c & 0x80) && trailByte(static_cast<unsigned char>(name[i + 1]))) {
      out += static_cast<char>(c);
      out += name[++i];
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string MotionQuery_Part(int j, const MotionRecord* r, int x, int y, int w, int h) {
  char part[512];
  if (r) {
    const std::string name = MotionName_Encode(r->name);
    std::snprintf(part, sizeof part, "i%d=%d&n%d=%s&x%d=%d&y%d=%d&w%d=%d&h%d=%d&p%d=%d&t%d=%d", j, j - 1, j,
                  name.c_str(), j, x, j, y, j, w, j, h, j, r->percentage, j, r->sensitivity);
  } else {
    std::snprintf(part, sizeof part, "i%d=%d&n%d=&x%d=0&y%d=0&w%d=0&h%d=0&p%d=0&t%d=0", j, j - 1, j, j, j, j, j, j, j);
  }
  return part;
}

int32_t MotionReply_Parse(const char* reply, MotionRecord records[3]) {
  if (!reply || std::strncmp(reply, kPrefix, sizeof kPrefix - 1) != 0) return -9;
  for (int i = 0; i < 3; ++i) records[i].loaded = 0;
  const char* p = reply + sizeof kPrefix - 1;
  for (int skip = 0; skip < 2 && *p; ++skip) ++p;  // the two characters after the word
  std::string values[8];
  int n = 0;
  while (*p) {
    const char* end = std::strchr(p, '\n');
    if (!end) end = p + std::strlen(p);
    const char* eq = static_cast<const char*>(std::memchr(p, '=', static_cast<size_t>(end - p)));
    // Fields are told apart by their order alone: the text before the equals sign is ignored, a
    // line without one is skipped, and every eighth value completes a window. A group cut short at
    // the end is dropped.
    if (eq) {
      std::string v;
      for (const char* q = eq + 1; q < end; ++q)
        if (*q != '=') v += *q;
      values[n++] = v;
      if (n == 8) {
        n = 0;
        const long i = std::strtol(values[0].c_str(), nullptr, 10);
        if (i >= 0 && i <= 2) {
          MotionRecord& r = records[i];
          std::snprintf(r.name, sizeof r.name, "%.*s", MotionPane::kNameLimit, values[1].c_str());
          // The camera counts from the picture's corner, the records from the control's: 30, 40
          // becomes 35, 65.
          r.x = std::atoi(values[2].c_str()) + kBorder;
          r.y = std::atoi(values[3].c_str()) + kTitle + kBorder;
          r.w = std::atoi(values[4].c_str());
          r.h = std::atoi(values[5].c_str());
          r.percentage = std::atoi(values[6].c_str());
          r.sensitivity = std::atoi(values[7].c_str());
          r.index = static_cast<int>(i);
          r.modified = 0;
          r.loaded = 1;
        }
      }
    }
    p = *end ? end + 1 : end;
  }
  return 0;
}

MotionWindows::MotionWindows() = default;

// The frames go without reporting (their objects detach before the windows are destroyed).
MotionWindows::~MotionWindows() = default;

void MotionWindows::setPictureArea(int width, int height) {
  areaW_ = width;
  areaH_ = height;
  for (auto& f : frames_)
    if (f) f->bounds = RECT{kBorder, kTitle + kBorder, kBorder + areaW_, kTitle + kBorder + areaH_};
}

void MotionWindows::setFont(HFONT font) {
  font_ = font;
  for (auto& f : frames_)
    if (f) f->font = font;
}

int32_t MotionWindows::load(const std::string& getPath) {
  if (!link_.requests) return -1;
  std::vector<char> reply(8192);
  const int32_t n = link_.requests->get(link_.target ? link_.target() : CameraTarget{}, getPath, reply.data(),
                                        static_cast<uint32_t>(reply.size()));
  if (n == -5) return -2;  // the start failed (refused credentials among others)
  if (n < 0) return -1;
  // A reply longer than 501 bytes is cut there, and an empty one becomes an empty string that
  // fails the prefix test. The zero is set here so that the parser has an end to stop at.
  reply[std::min<size_t>(static_cast<size_t>(n), kReplyLimit)] = 0;
  if (std::strncmp(reply.data(), kPrefix, sizeof kPrefix - 1) != 0) return -9;
  if (link_.pane && link_.pane->hwnd()) EnableWindow(link_.pane->hwnd(), TRUE);
  MotionReply_Parse(reply.data(), records_);
  // The frames are built when the control handles this message, not during the call.
  if (link_.control) PostMessage(link_.control, kMsgMotionLoaded, 0, 0);
  return 0;
}

void MotionWindows::clear() {
  // While clearing_ is set, destroy reports are ignored, so windowClosed() neither lowers count_
  // nor selects a neighbour that is about to go as well. A report handled after that finds the
  // zeroed record inactive.
  clearing_ = true;
  for (int i = 0; i < 3; ++i) {
    records_[i] = MotionRecord{};
    if (frames_[i] && frames_[i]->hwnd()) DestroyWindow(frames_[i]->hwnd());
    frames_[i].reset();
  }
  clearing_ = false;
  if (link_.pane) link_.pane->SetModified(false);
  count_ = 0;
  selected_ = -1;
}

bool MotionWindows::handleMessage(UINT msg, WPARAM w, LPARAM, LRESULT* result) {
  *result = 0;
  const int i = static_cast<int>(w);
  switch (msg) {
    case kMsgMotionLoaded: windowsLoaded(); return true;
    case kMsgMotionLevels: applyLevels(); return true;
    case kMsgMotionNew: newWindow(); return true;
    case kMsgMotionSave: *result = save(); return true;
    case kMsgMotionRenamed:
      if (selected_ >= 0 && frames_[selected_]) frames_[selected_]->DrawCaption();
      return true;
    case kMsgFrameActivated: selectWindow(i); return true;
    case kMsgFrameDestroyed: windowClosed(i); return true;
    case kMsgFrameMoving: windowChanged(i); return true;
    default: return false;
  }
}

void MotionWindows::onLevels(bool motionMode, const uint8_t alerts[3], const uint8_t levels[3]) {
  if (!motionMode) return;
  {
    std::lock_guard<std::mutex> g(levelsLock_);
    std::memcpy(alerts_, alerts, 3);
    std::memcpy(levels_, levels, 3);
  }
  if (!link_.control) return;
  // At most one level message is waiting at a time, however fast the player reports; reports in
  // between only replace the stored values. A failed post takes the flag back, or no later report
  // would be posted.
  if (!levelsPosted_.exchange(true) && !PostMessage(link_.control, kMsgMotionLevels, 0, 0)) levelsPosted_ = false;
}

// The latest levels, on the control's thread.
void MotionWindows::applyLevels() {
  // Cleared before the copy: a report that arrives after the copy then posts again instead of
  // being left unseen.
  levelsPosted_ = false;
  uint8_t alerts[3], levels[3];
  {
    std::lock_guard<std::mutex> g(levelsLock_);
    std::memcpy(alerts, alerts_, 3);
    std::memcpy(levels, levels_, 3);
  }
  if (selected_ < 0 || !link_.pane) return;
  const MotionRecord& r = records_[selected_];
  // An edited window shows no levels until its modified flag is cleared, as a confirmed save()
  // does.
  if (!r.active || r.modified) return;
  link_.pane->SetLevel(levels[selected_], alerts[selected_] != 0);
}

bool MotionWindows::createFrame(int i, const RECT& r) {
  if (!link_.control) return false;
  frames_[i] = std::make_unique<FrameWindow>(true);
  FrameWindow& f = *frames_[i];
  if (!f.Create(link_.control, r, records_[i].name)) {
    frames_[i].reset();
    return false;
  }
  f.index = i;
  // With the default area of 352 by 288 the limits run from 5, 25 to 357, 313.
  f.bounds = RECT{kBorder, kTitle + kBorder, kBorder + areaW_, kTitle + kBorder + areaH_};
  f.font = font_;
  return true;
}

void MotionWindows::showInPane(int i) {
  if (!link_.pane) return;
  MotionRecord& r = records_[i];
  // The pane is given the addresses of fields in records_, so what it writes through them is what
  // save() sends.
  link_.pane->Select(r.name, &r.sensitivity, &r.percentage, &r.modified);
}

void MotionWindows::windowsLoaded() {
  const int cap = captionHeight();
  int first = -1;
  for (int i = 0; i < 3; ++i) {
    MotionRecord& r = records_[i];
    // A window that is already active keeps its frame; after clear() it is built again from the
    // loaded values.
    if (!r.loaded || r.active) continue;
    // The rectangle is the detection area plus 4 pixels at the sides and bottom and the caption on
    // top. save() takes the same amounts off again.
    if (!createFrame(i, RECT{r.x - 4, r.y - cap, r.x + r.w + 4, r.y + r.h + 4})) continue;
    r.active = 1;
    ++count_;
    if (first < 0) first = i;
  }
  if (first >= 0) {
    if (selected_ >= 0 && selected_ != first && frames_[selected_]) {
      frames_[selected_]->selected = false;
      frames_[selected_]->DrawCaption();
    }
    selected_ = first;
    frames_[first]->selected = true;
    frames_[first]->DrawCaption();
    showInPane(first);
  }
  if (link_.pane) link_.pane->SetWindowCount(count_);
}

void MotionWindows::newWindow() {
  if (count_ >= 3) return;
  int i = 0;
  while (i < 3 && records_[i].active) ++i;
  if (i == 3) return;
  records_[i] = MotionRecord{};
  const int at = 35 + 10 * i;
  if (!createFrame(i, RECT{at, at, at + 100, at + 100})) return;
  SetWindowPos(frames_[i]->hwnd(), HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  if (selected_ >= 0 && frames_[selected_]) {
    frames_[selected_]->selected = false;
    frames_[selected_]->DrawCaption();
  }
  ++count_;
  records_[i].active = 1;
  records_[i].index = i;
  selected_ = i;
  frames_[i]->selected = true;
  frames_[i]->DrawCaption();
  showInPane(i);
  if (link_.pane) link_.pane->SetWindowCount(count_);
}

void MotionWindows::selectWindow(int i) {
  if (i < 0 || i > 2 || i == selected_ || !records_[i].active || !frames_[i]) return;
  if (selected_ >= 0 && frames_[selected_]) {
    frames_[selected_]->selected = false;
    frames_[selected_]->DrawCaption();
  }
  selected_ = i;
  frames_[i]->selected = true;
  frames_[i]->DrawCaption();
  showInPane(i);
}

// The FrameWindow object stays in frames_ until the slot is used again or cleared, so active, not
// the pointer, tells an open window from a closed one.
void MotionWindows::windowClosed(int i) {
  if (clearing_ || i < 0 || i > 2 || !records_[i].active) return;
  MotionRecord& r = records_[i];
  r.active = 0;
  r.loaded = 0;
  r.index = -1;
  --count_;
  if (selected_ == i) selected_ = -1;
  int next = -1;
  for (int j = 0; j < 3 && next < 0; ++j)
    if (records_[j].active && records_[j].loaded && frames_[j]) next = j;
  if (next >= 0) {
    if (selected_ >= 0 && selected_ != next && frames_[selected_]) {
      frames_[selected_]->selected = false;
      frames_[selected_]->DrawCaption();
    }
    selected_ = next;
    frames_[next]->selected = true;
    frames_[next]->DrawCaption();
    showInPane(next);
  } else {
    if (selected_ >= 0 && frames_[selected_]) {
      frames_[selected_]->selected = false;
      frames_[selected_]->DrawCaption();
    }
    selected_ = -1;
    if (link_.pane) link_.pane->Select(nullptr, nullptr, nullptr, nullptr);
  }
  if (link_.pane) link_.pane->SetWindowCount(count_);
}

void MotionWindows::windowChanged(int i) {
  if (i < 0 || i > 2 || !records_[i].active) return;
  records_[i].modified = 1;
  if (link_.pane) link_.pane->SetModified(true);
}

int MotionWindows::save() {
  for (const MotionRecord& r : records_)
    if (r.active && !r.name[0]) {
      box(28);
      if (link_.pane && link_.pane->nameBox()) SetFocus(link_.pane->nameBox());
      return 0;
    }
  const int cap = captionHeight();
  std::string query;
  // All three windows go into the query, closed ones with an empty name and zeros, so it has the
  // parts i1 to i3 each time.
  for (int j = 1; j <= 3; ++j) {
    const MotionRecord& r = records_[j - 1];
    FrameWindow* f = frames_[j - 1].get();
    if (j > 1) query += '&';
    RECT wr{};
    if (r.active && f && f->hwnd() && GetWindowRect(f->hwnd(), &wr)) {  // control coordinates
      const int x = wr.left + 4 - kBorder;
      // This undoes the sums of windowsLoaded(): a camera y of 40 became 65 in the record and 65
      // less the caption on the frame; adding the caption and taking off 25 gives 40 again. A
      // result below 0 is sent as 0.
      const int y = std::max(0, static_cast<int>(wr.top) + cap - kBorder - kTitle);
      query += MotionQuery_Part(j, &r, x, y, wr.right - wr.left - 8, wr.bottom - wr.top - cap - 4);
    } else {
      query += MotionQuery_Part(j, nullptr, 0, 0, 0, 0);
    }
  }
  char reply[500];
  int32_t n = -1;
  if (link_.requests) {
    const std::string path = (link_.setPath ? link_.setPath() : std::string()) + "?" + query;
    n = link_.requests->get(link_.target ? link_.target() : CameraTarget{}, path, reply, sizeof reply);
  }
  // The length is checked first because nothing here ends the reply with a zero; a shorter one
  // would be compared with bytes never received.
  if (n >= 0 && static_cast<size_t>(n) >= sizeof kSaved - 1 && std::strncmp(reply, kSaved, sizeof kSaved - 1) == 0) {
    for (MotionRecord& r : records_) r.modified = 0;
    box(27);
    return 1;
  }
  box(26);
  return 0;
}

const char* MotionWindows::text(int number) const {
  const char* t = link_.texts ? LangRes_GetString(link_.texts, number) : nullptr;
  // MessageBox shows a default title of its own for a null caption, so a missing text becomes an
  // empty string.
  return t ? t : "";
}

void MotionWindows::box(int number) {
  MessageBox(link_.control ? link_.control : link_.boxOwner, text(number), text(25), MB_OK);
}

}  // namespace vorn::control
