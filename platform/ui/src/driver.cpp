// The headless driver: steps by dialog, rules for boxes and file dialogs, logs.
#include "vorn/ui/display.h"
#include "vorn/ui/driver.h"

#include <sstream>

#include "ui_internal.h"
#include "win/msgbox.h"
#include "win/user.h"

namespace vorn::ui {

using detail::Control;
using detail::controlOf;

namespace {

// Lets the free helpers here, and through them DialogView, report failures without holding a
// Driver. The constructor sets it, so the latest driver built gets the messages.
Driver* gDriver = nullptr;

// Makes the timer one-shot. The timer's message has already done its work by then: it brings
// WaitMessage in idle() back so the timeout can be checked.
void watchdogTick(win::HWND, win::UINT, win::UINT_PTR id, win::DWORD) {
  win::KillTimer(nullptr, id);
}

Control* item(win::HWND dlg, int id) { return controlOf(win::GetDlgItem(dlg, id)); }

// Packs the middle of the control in its own client coordinates, x in the low word and y in the
// high word. Only the size counts: a rect from (10, 20) to (110, 44) gives (50, 12).
win::LPARAM centre(const Control& c) {
  return win::MAKELPARAM(win::WORD((c.rect.right - c.rect.left) / 2), win::WORD((c.rect.bottom - c.rect.top) / 2));
}

// Tells whether a box of this type has the button. The mask strips icon and default-button flags
// first, so MB_YESNO with a question icon (0x24) is judged as 4, where IDCANCEL is refused.
// Unlisted types count as a plain OK box.
bool offered(win::UINT type, int answer) {
  using namespace win;
  switch (type & MB_TYPEMASK) {
    case MB_OK: return answer == IDOK;
    case MB_OKCANCEL: return answer == IDOK || answer == IDCANCEL;
    case MB_ABORTRETRYIGNORE: return answer == IDABORT || answer == IDRETRY || answer == IDIGNORE;
    case MB_YESNOCANCEL: return answer == IDYES || answer == IDNO || answer == IDCANCEL;
    case MB_YESNO: return answer == IDYES || answer == IDNO;
    case MB_RETRYCANCEL: return answer == IDRETRY || answer == IDCANCEL;
    default: return answer == IDOK;
  }
}

// With no driver alive the message is dropped.
void driverFail(const std::string& why) {
  if (gDriver) gDriver->fail(why);
}

}  // namespace

// DialogView ------------------------------------------------------------------------------

bool DialogView::valid() const { return detail::dialogOf(dlg_) != nullptr; }
int DialogView::templateId() const { return DialogTemplateId(dlg_); }
std::string DialogView::caption() const {
  auto d = detail::dialogOf(dlg_);
  return d ? d->caption : std::string();
}
unsigned DialogView::captionStringId() const { return LastStringId(dlg_); }
bool DialogView::savePng(const std::string& path) const { return valid() && SaveWindowPng(dlg_, path); }

// Zero means either that the dialog is gone or that it has not been painted; valid() tells the two
// apart.
int DialogView::paintCount() const {
  auto d = detail::dialogOf(dlg_);
  return d ? d->paints : 0;
}
bool DialogView::has(int id) const { return item(dlg_, id) != nullptr; }
std::string DialogView::text(int id) const {
  Control* c = item(dlg_, id);
  return c ? c->text : std::string();
}
unsigned DialogView::stringId(int id) const {
  Control* c = item(dlg_, id);
  return c ? c->stringId : 0;
}
// A missing control reads as 0, which is also the COLORREF for black, so check has() first when
// that matters. The same goes for fore().
win::COLORREF DialogView::back(int id) const {
  Control* c = item(dlg_, id);
  return c ? c->back : 0;
}
win::COLORREF DialogView::fore(int id) const {
  Control* c = item(dlg_, id);
  return c ? c->fore : 0;
}
// Asks the window itself, and a missing control counts as not enabled.
bool DialogView::enabled(int id) const {
  Control* c = item(dlg_, id);
  return c && win::IsWindowEnabled(c->hwnd);
}
bool DialogView::visible(int id) const {
  Control* c = item(dlg_, id);
  return c && win::IsWindowVisible(c->hwnd);
}
bool DialogView::focused(int id) const {
  Control* c = item(dlg_, id);
  return c && win::GetFocus() == c->hwnd;
}
bool DialogView::isDefault(int id) const {
  Control* c = item(dlg_, id);
  return c && c->isDefault;
}
std::string DialogView::picture(int id) const {
  Control* c = item(dlg_, id);
  return c ? c->picture : std::string();
}
double DialogView::value(int id) const {
  Control* c = item(dlg_, id);
  return c ? c->value : 0;
}
double DialogView::min(int id) const {
  Control* c = item(dlg_, id);
  return c ? c->min : 0;
}
double DialogView::max(int id) const {
  Control* c = item(dlg_, id);
  return c ? c->max : 0;
}
win::RECT DialogView::rect(int id) const {
  Control* c = item(dlg_, id);
  return c ? c->rect : win::RECT{};
}
// A missing control reads as Label, so this result alone does not prove that the control exists.
win::ControlKind DialogView::kind(int id) const {
  Control* c = item(dlg_, id);
  return c ? c->kind : win::ControlKind::Label;
}
std::vector<std::string> DialogView::items(int id) const {
  Control* c = item(dlg_, id);
  return c ? c->items : std::vector<std::string>{};
}
int DialogView::selection(int id) const {
  Control* c = item(dlg_, id);
  return c ? c->sel : -1;
}
// Gives 0 when the focus is on no known control or on a control of another dialog.
int DialogView::focusId() const {
  Control* c = controlOf(win::GetFocus());
  return c && c->dlg == dlg_ ? c->id : 0;
}

namespace {
// The control a person could act on, or null with a failure recorded.
Control* actionable(win::HWND dlg, int id, const char* what) {
  Control* c = item(dlg, id);
  // Built before the checks so that each failure names its place, for example "click 5 in dialog
  // 120".
  std::string where = std::string(what) + " " + std::to_string(id) + " in dialog " + std::to_string(DialogTemplateId(dlg));
  // The first check that fails decides the message. The last one covers a control that is itself
  // enabled inside a disabled dialog, as when a modal child is open above it.
  if (!c) driverFail(where + ": no such control");
  else if (!win::IsWindowVisible(c->hwnd)) driverFail(where + ": control hidden");
  else if (!win::IsWindowEnabled(c->hwnd)) driverFail(where + ": control disabled");
  else if (!win::IsWindowEnabled(dlg)) driverFail(where + ": dialog disabled");
  else return c;
  return nullptr;
}
}  // namespace

bool DialogView::click(int id) { return click(id, 0); }

// True means that the two messages were queued, not that the program has reacted; that happens
// once its message loop dispatches them.
bool DialogView::click(int id, win::UINT keys) {
  Control* c = actionable(dlg_, id, "click");
  if (!c) return false;
  // Callers may add Shift and Control only. The button flag is set below, on the press and not on
  // the release, as for a real mouse.
  keys &= win::MK_SHIFT | win::MK_CONTROL;
  win::PostMessage(c->hwnd, win::WM_LBUTTONDOWN, win::MK_LBUTTON | keys, centre(*c));
  win::PostMessage(c->hwnd, win::WM_LBUTTONUP, keys, centre(*c));
  return true;
}

// Posts just the double-click message, with no single press or release around it.
bool DialogView::dblclick(int id) {
  Control* c = actionable(dlg_, id, "double-click");
  if (!c) return false;
  win::PostMessage(c->hwnd, win::WM_LBUTTONDBLCLK, win::MK_LBUTTON, centre(*c));
  return true;
}

bool DialogView::hover(int id) {
  Control* c = actionable(dlg_, id, "hover");
  if (!c) return false;
  win::PostMessage(c->hwnd, win::WM_MOUSEMOVE, 0, centre(*c));
  return true;
}

// Unlike hover(), this makes no check of the dialog's state and reports no failure.
void DialogView::hoverDialog() { win::PostMessage(dlg_, win::WM_MOUSEMOVE, 0, 0); }

// Queues the change notification without touching the control's content; type() and select() use
// the same message after they have set a new value.
bool DialogView::change(int id) {
  Control* c = actionable(dlg_, id, "change");
  if (!c) return false;
  win::PostMessage(c->hwnd, detail::kMsgDriverChange, 0, 0);
  return true;
}

bool DialogView::type(int id, const std::string& text) {
  Control* c = actionable(dlg_, id, "type into");
  if (!c) return false;
  using K = win::ControlKind;
  if (c->kind != K::TextBox && c->kind != K::NumberInput && c->kind != K::TextInput && c->kind != K::ComboBox) {
    driverFail("type into " + std::to_string(id) + ": not a text field");
    return false;
  }
  // The text is replaced at once, not appended to, while the notification waits in the queue. A
  // test may therefore read the new text before the program's change handler has run.
  win::SetWindowText(c->hwnd, text.c_str());
  win::PostMessage(c->hwnd, detail::kMsgDriverChange, 0, 0);
  return true;
}

bool DialogView::select(int id, int index) {
  Control* c = actionable(dlg_, id, "select in");
  if (!c) return false;
  if (c->kind != win::ControlKind::ListBox && c->kind != win::ControlKind::ComboBox) {
    driverFail("select in " + std::to_string(id) + ": not a list");
    return false;
  }
  // With three items the valid indexes are 0 to 2. Clearing the selection with -1 is refused as
  // well.
  if (index < 0 || index >= int(c->items.size())) {
    driverFail("select in " + std::to_string(id) + ": no item " + std::to_string(index));
    return false;
  }
  // Sent rather than posted, so the selection message has been handled before the change
  // notification is queued.
  win::SendMessage(c->hwnd, win::LB_SETCURSEL, win::WPARAM(index), 0);
  win::PostMessage(c->hwnd, detail::kMsgDriverChange, 0, 0);
  return true;
}

bool DialogView::fire(int id, int dispid, const std::vector<double>& args) {
  Control* c = actionable(dlg_, id, "event on");
  if (!c) return false;
  if (!c->ax) {
    driverFail("event on " + std::to_string(id) + ": not an outside control");
    return false;
  }
  detail::postAxEvent(c->hwnd, dispid, args);
  return true;
}

// The key goes to the focused control if it belongs to this dialog, otherwise to the dialog
// window. Only the key-down message is posted.
void DialogView::key(win::UINT vk) {
  win::HWND target = dlg_;
  Control* f = controlOf(win::GetFocus());
  if (f && f->dlg == dlg_) target = f->hwnd;
  win::PostMessage(target, win::WM_KEYDOWN, vk, 0);
}

bool DialogView::menu(int cmd) {
  auto d = detail::dialogOf(dlg_);
  bool found = false;
  if (d)
    for (auto& m : d->menu) found = found || m.id == cmd;
  if (!found) {
    driverFail("menu " + std::to_string(cmd) + ": not in the menu of dialog " + std::to_string(templateId()));
    return false;
  }
  win::PostMessage(dlg_, win::WM_COMMAND, win::MAKEWPARAM(win::WORD(cmd), 0), 0);
  return true;
}

void DialogView::close() { win::PostMessage(dlg_, win::WM_CLOSE, 0, 0); }

// Driver ----------------------------------------------------------------------------------

Driver::Driver(bool virtualClock) {
  if (virtualClock) clock_ = std::make_unique<clock::VirtualClock>();
  // The backend replaced here is put back by the destructor, so nested drivers must be destroyed
  // in reverse order of construction.
  previous_ = SetBackend(this);
  gDriver = this;
}

Driver::~Driver() {
  if (watchdog_) win::KillTimer(nullptr, watchdog_);
  SetBackend(previous_);
  // A driver built later may have taken over the pointer, so it is cleared only while it still
  // names this one.
  if (gDriver == this) gDriver = nullptr;
}

// Rules are tried in the order they were added. A positive count is used up match by match, a
// negative one lasts for good, and zero disables the rule.
void Driver::answerBox(unsigned id, int answer, int times) { boxRules_.push_back({id, {}, false, answer, times}); }
void Driver::answerBoxText(const std::string& part, int answer, int times) {
  boxRules_.push_back({0, part, false, answer, times});
}
void Driver::answerAnyBox(int answer, int times) { boxRules_.push_back({0, {}, true, answer, times}); }
// An empty path makes the dialog report a cancel, since fileDialog() returns false for it.
void Driver::answerFile(bool save, const std::string& path, int times) { fileRules_.push_back({save, path, times}); }
void Driver::answerFolder(const std::string& path, int times) { folderRules_.push_back({false, path, times}); }

// Steps run strictly in the order added: a later step waits even if its dialog is already open. A
// template id of 0 accepts whatever is active, including no dialog at all.
void Driver::on(int templateId, std::function<void(DialogView&)> action) {
  steps_.push_back({templateId, std::move(action), nullptr});
}

void Driver::onWhen(int templateId, std::function<bool(DialogView&)> ready, std::function<void(DialogView&)> action) {
  steps_.push_back({templateId, std::move(action), std::move(ready)});
}

std::vector<unsigned> Driver::boxTextIds() const {
  std::vector<unsigned> v;
  for (auto& b : boxes_) v.push_back(b.request.textId);
  return v;
}

// Only records the text; the program under test keeps running.
void Driver::fail(const std::string& why) { failures_.push_back(why); }

std::string Driver::report() const {
  std::ostringstream o;
  for (auto& f : failures_) o << "failure: " << f << "\n";
  for (auto& b : boxes_)
    o << "box " << b.request.textId << " [" << b.request.caption << "] \"" << b.request.text << "\" -> " << b.answer
      << (b.ruled ? "" : " (default)") << "\n";
  for (auto& f : files_)
    o << (f.request.save ? "save" : "open") << " file dialog ext=" << f.request.defExt << " filter=" << f.request.filter
      << " -> \"" << f.answer << "\"\n";
  for (auto& f : folders_)
    o << "folder dialog initial=" << f.request.initialFolder << " -> \"" << f.answer << "\"\n";
  // Steps left in the queue show that the program ended or stalled before reaching them.
  if (!steps_.empty()) o << steps_.size() << " step(s) not run\n";
  return o.str();
}

win::HWND Driver::activeDialog() const { return detail::topDialog(); }

DialogView Driver::dialog(int templateId) const {
  // Searched from the back of the list, so of several dialogs with one template the last listed
  // wins. Ended, hidden and disabled ones are passed over, so a dialog blocked by a modal child is
  // not found until that child closes.
  auto all = detail::threadDialogs();
  for (auto it = all.rbegin(); it != all.rend(); ++it)
    if ((*it)->templateId == templateId && (*it)->hwnd && !(*it)->ended && win::IsWindowVisible((*it)->hwnd) &&
        win::IsWindowEnabled((*it)->hwnd))
      return DialogView((*it)->hwnd);
  return DialogView();
}

void Driver::advance(uint64_t ms) { clock::advance(ms); }

// The window given here only fixes the coordinates. As with a real mouse, the message goes to the
// window holding the capture, or else to the one under the cursor.
void Driver::pointer(win::HWND hwnd, int x, int y, win::UINT msg, win::UINT keys) {
  win::POINT p{x, y};
  if (!win::ClientToScreen(hwnd, &p)) {
    fail("pointer on a window that is not placed");
    return;
  }
  win::SetCursorPos(p.x, p.y);
  // Read back because the system may have confined the cursor to the screen or to a clip area.
  win::GetCursorPos(&p);
  win::HWND target = win::GetCapture();
  win::HWND under = win::WindowFromPoint(p);
  // Told about the window under the cursor even when a capture sends the message elsewhere.
  detail::pointerAt(under);
  if (!target) target = under;
  if (!target) return;
  win::ScreenToClient(target, &p);
  // A double-click counts as a press too, so moves that follow carry the button flag until a
  // release.
  if (msg == win::WM_LBUTTONDOWN || msg == win::WM_LBUTTONDBLCLK) {
    buttonDown_ = true;
    // WM_MOUSEACTIVATE carries the top-level window, so climb out of the child windows first.
    win::HWND top = target;
    while (win::GetWindowLong(top, win::GWL_STYLE) & win::WS_CHILD) top = win::GetParent(top);
    // Sent, so activation is dealt with before the press is queued. The 1 is the hit-test code for
    // the client area.
    win::SendMessage(target, win::WM_MOUSEACTIVATE, reinterpret_cast<win::WPARAM>(top),
                     win::MAKELPARAM(1, win::WORD(win::WM_LBUTTONDOWN)));
  }
  // Cleared before the flags are built, so a release with Shift carries 4 (MK_SHIFT) where the
  // press carried 5.
  if (msg == win::WM_LBUTTONUP) buttonDown_ = false;
  keys &= win::MK_SHIFT | win::MK_CONTROL;
  if (buttonDown_) keys |= win::MK_LBUTTON;
  win::PostMessage(target, msg, keys, win::MAKELPARAM(win::WORD(p.x), win::WORD(p.y)));
}

void Driver::pointerDown(win::HWND h, int x, int y, win::UINT keys) { pointer(h, x, y, win::WM_LBUTTONDOWN, keys); }
void Driver::pointerMove(win::HWND h, int x, int y, win::UINT keys) { pointer(h, x, y, win::WM_MOUSEMOVE, keys); }
void Driver::pointerUp(win::HWND h, int x, int y, win::UINT keys) { pointer(h, x, y, win::WM_LBUTTONUP, keys); }
void Driver::pointerDoubleDown(win::HWND h, int x, int y, win::UINT keys) {
  pointer(h, x, y, win::WM_LBUTTONDBLCLK, keys);
}
void Driver::keyDown(win::HWND h, win::UINT vk) { win::PostMessage(h, win::WM_KEYDOWN, vk, 0); }

// Finds the first live rule that fits the box and uses up one of its turns. When none fits, answer
// is left untouched.
bool Driver::ruleAnswer(const MessageBoxRequest& req, int& answer) {
  for (auto& r : boxRules_) {
    if (r.times == 0) continue;
    // The tests for a nonzero id and a non-empty part keep a text rule from matching boxes with
    // text id 0, and an id rule from matching every text.
    bool match = r.any || (r.id && r.id == req.textId) || (!r.part.empty() && req.text.find(r.part) != std::string::npos);
    if (!match) continue;
    // A count of 2 goes to 1, then 0, and the rule is spent; -1 is not changed.
    if (r.times > 0) --r.times;
    answer = r.answer;
    return true;
  }
  return false;
}

int Driver::messageBox(const MessageBoxRequest& req) {
  BoxLogEntry e;
  e.request = req;
  e.ruled = ruleAnswer(req, e.answer);
  // In this mode a real box dialog runs and idle() presses its button. Without a usable rule, the
  // box stays open for a step to handle or until the wait times out.
  if (keepBoxesOpen_) {
    bool usable = e.ruled && offered(req.type, e.answer);
    if (e.ruled && !usable)
      fail("box \"" + req.text + "\" answered with a button it does not have (" + std::to_string(e.answer) + ")");
    // Pushed before the dialog runs, because idle() looks at the top entry while the box is open.
    // Boxes opened from within it stack above.
    openBoxes_.push_back({e.answer, usable, false});
    size_t depth = openBoxes_.size();
    // The button that really closed the box replaces the rule's answer in the log.
    e.answer = detail::RunMessageBoxDialog(req);
    // Drops this box's entry along with anything above it.
    openBoxes_.resize(depth - 1);
    // Logged after closing, so a nested box appears in the log ahead of the one beneath it.
    boxes_.push_back(e);
    return e.answer;
  }
  if (!e.ruled) e.answer = DefaultBoxAnswer(req.type);
  if (!offered(req.type, e.answer)) {
    fail("box \"" + req.text + "\" answered with a button it does not have (" + std::to_string(e.answer) + ")");
    // The failure is recorded, and the program carries on with the default answer.
    e.answer = DefaultBoxAnswer(req.type);
  }
  boxes_.push_back(e);
  return e.answer;
}

bool Driver::fileDialog(const FileDialogRequest& req, std::string& path) {
  FileLogEntry e;
  e.request = req;
  for (auto& r : fileRules_) {
    // Open and save rules share one list, so a rule for the other direction is skipped without
    // using up its count.
    if (r.times == 0 || r.save != req.save) continue;
    if (r.times > 0) --r.times;
    e.answer = r.path;
    e.ruled = true;
    break;
  }
  files_.push_back(e);
  path = e.answer;
  // With no matching rule the answer stays empty, which the program sees as a cancelled dialog.
  return !e.answer.empty();
}

bool Driver::folderDialog(const FolderDialogRequest& req, std::string& path) {
  FolderLogEntry e;
  e.request = req;
  for (auto& r : folderRules_) {
    if (r.times == 0) continue;
    if (r.times > 0) --r.times;
    e.answer = r.path;
    e.ruled = true;
    break;
  }
  folders_.push_back(e);
  path = e.answer;
  return !e.answer.empty();
}

void Driver::beep(win::UINT type) { beeps_.push_back(type); }

// Each call does one thing: press a button in an open box, run one step, or wait for messages
// under a time limit.
void Driver::idle() {
  // The quit message is already posted, so no further steps or answers may interfere with the
  // shutdown.
  if (aborted_) {
    win::WaitMessage();
    return;
  }
  win::HWND act = activeDialog();
  // Boxes come before steps. The answered flag keeps a second idle call from pressing the button
  // again while the first command is still queued.
  if (!openBoxes_.empty() && openBoxes_.back().ruled && !openBoxes_.back().answered && detail::IsMessageBoxDialog(act)) {
    openBoxes_.back().answered = true;
    int id = openBoxes_.back().answer;
    win::PostMessage(act, win::WM_COMMAND, win::WPARAM(id), win::LPARAM(win::GetDlgItem(act, id)));
    return;
  }
  if (!steps_.empty()) {
    int want = steps_.front().templateId;
    DialogView target = want == 0 ? DialogView(act) : dialog(want);
    // The condition is asked only once the wanted dialog is found, so it gets a valid view. With
    // template id 0 the view may be empty.
    if ((want == 0 || target.valid()) && (!steps_.front().ready || steps_.front().ready(target))) {
      // Moved out and removed from the queue before it runs, so an action that adds steps or leads
      // back into idle() cannot disturb or repeat it.
      Step s = std::move(steps_.front());
      steps_.pop_front();
      waiting_ = false;
      if (watchdog_) {
        win::KillTimer(nullptr, watchdog_);
        watchdog_ = 0;
      }
      s.action(target);
      return;
    }
  }
  uint64_t now = win::GetTickCount64();
  // The wait is timed from the first idle call with nothing to run. Only a step that runs resets
  // it; answering a box does not.
  if (!waiting_) {
    waiting_ = true;
    waitSince_ = now;
  }
  // This also applies with no steps left, so a program that keeps waiting for input after the
  // script is over is stopped as well.
  if (now - waitSince_ >= stepTimeoutMs_) {
    std::string a = act ? std::to_string(DialogTemplateId(act)) : "none";
    if (steps_.empty()) fail("the program still waits for input after the last step (active dialog " + a + ")");
    else
      fail("step for dialog " + std::to_string(steps_.front().templateId) + " never ran (active dialog " + a +
           (steps_.front().ready ? ", or its condition never held)" : ")"));
    aborted_ = true;
    if (watchdog_) {
      win::KillTimer(nullptr, watchdog_);
      watchdog_ = 0;
    }
    // Ends the message loops with a code that marks the driver's abort.
    win::PostQuitMessage(kDriverAbortCode);
    return;
  }
  // WaitMessage could otherwise block past the limit if no input came. One timer serves the whole
  // wait.
  if (!watchdog_) {
    // With a limit of 10000 ms and 4000 ms gone, the timer is set to 6000. The check above ensures
    // that something is left, and the cap is the longest period SetTimer accepts.
    uint64_t left = stepTimeoutMs_ - (now - waitSince_);
    watchdog_ = win::SetTimer(nullptr, 0, win::UINT(std::min<uint64_t>(left, 0x7FFFFFFF)), watchdogTick);
  }
  win::WaitMessage();
  // A fired watchdog timer kills itself; forget it so the next wait arms a new one.
  if (watchdog_ && win::GetTickCount64() - waitSince_ >= stepTimeoutMs_) watchdog_ = 0;
}

}  // namespace vorn::ui
