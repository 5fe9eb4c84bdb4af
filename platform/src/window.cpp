// Windows and window classes: creation, destruction, fields, extra bytes, text, properties.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>

#include "message_internal.h"
#include "win/handles.h"

namespace {
// Keeps windows and their classes in one registry guarded by RegistryLock, and runs the life of a
// window by sending messages to its procedure. RegisterClass must come first; CreateWindowEx
// copies the class's procedure, enters the window in the registry and only then sends the creation
// messages, while DestroyWindow undoes this through forgetWindow. Lookups return shared pointers,
// so a window stays valid for a caller even if it is removed meanwhile. Messages and callbacks run
// with the lock released, because they may call back into these functions. Window text is set and
// read by messages that end in DefWindowProc, the fallback for what a procedure doesn't handle.
std::atomic<vorn::DefaultHandler> gDefaultHandler{nullptr};
}  // namespace

namespace vorn::platform {

using namespace win;

// Atomic because it can be set from one thread while another creates windows; null means nobody is
// watching.
std::atomic<vorn::CreateObserver> gCreateObserver{nullptr};

Registry& reg() {
  static Registry* r = new Registry;  // never destroyed: threads may end after exit starts
  return *r;
}

// Makes class and property names case-insensitive; a null name becomes the empty string. The cast
// to unsigned char is needed because tolower is undefined for the negative values a plain char can
// hold.
std::string lower(const char* s) {
  std::string r = s ? s : "";
  for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

// Leaves the last error alone when nothing is found. It takes the registry lock itself, and the
// functions here call it before they lock. The result keeps the object alive but not registered:
// another thread may remove the window right after the lookup.
std::shared_ptr<Window> findWindow(HWND h) {
  uint32_t id = idOf(h);
  if (!id) return nullptr;
  RegistryLock g;
  auto it = reg().windows.find(id);
  return it == reg().windows.end() ? nullptr : it->second;
}

std::shared_ptr<Window> findWindowOrFail(HWND h) {
  auto w = findWindow(h);
  if (!w) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return w;
}

// Removes every window of a thread without sending WM_DESTROY or WM_NCDESTROY to any of them.
void dropThreadWindows(DWORD tid) {
  std::vector<std::shared_ptr<Window>> dead;
  {
    RegistryLock g;
    for (auto it = reg().windows.begin(); it != reg().windows.end();) {
      if (it->second->tid == tid) {
        // The copy keeps the window alive past its erasure, since its class count and its handle
        // are dealt with afterwards.
        dead.push_back(it->second);
        it = reg().windows.erase(it);
      } else {
        ++it;
      }
    }
    // Without this the class would still seem to be in use and UnregisterClass would refuse it.
    for (auto& w : dead) w->cls->windows--;
  }
  for (auto& w : dead) vorn::handleRelease(w->id);
}

// A null filter matches everything, and -1 matches only messages without a window. Any other
// filter matches its own window and whatever lies below it, found by climbing from the target
// through the parent links; these also hold owners, so an owned pop-up matches its owner's filter.
bool hwndMatches(HWND filter, HWND target) {
  if (!filter) return true;
  if (filter == reinterpret_cast<HWND>(-1)) return target == nullptr;
  if (!target) return false;
  uint32_t want = idOf(filter);
  uint32_t id = idOf(target);
  RegistryLock g;
  // The bound ends the climb should the parent links ever form a loop.
  for (int guard = 0; id && guard < 1000; ++guard) {
    if (id == want) return true;
    auto it = reg().windows.find(id);
    if (it == reg().windows.end()) return false;
    id = it->second->parent;
  }
  return false;
}

}  // namespace vorn::platform

namespace vorn {

using namespace vorn::platform;

void setCreateObserver(CreateObserver observer) { gCreateObserver.store(observer); }

// Takes effect with the next message DefWindowProc has no case for; null switches the extra
// handling off.
void setDefaultHandler(DefaultHandler handler) { gDefaultHandler.store(handler); }

// Returns a copy in list order, so callers can destroy or move children while walking it. A handle
// in it may be stale by the time it is used.
std::vector<win::HWND> windowChildren(win::HWND parent) {
  std::vector<win::HWND> r;
  auto w = findWindow(parent);
  if (!w) return r;
  RegistryLock g;
  for (uint32_t c : w->children) r.push_back(hwndOf(c));
  return r;
}

namespace detail {
win::DWORD windowThread(win::HWND hwnd) {
  auto w = findWindow(hwnd);
  return w ? w->tid : 0;
}
}  // namespace detail

}  // namespace vorn

namespace win {

using namespace vorn::platform;

ATOM RegisterClass(const WNDCLASS* wc) {
  if (!wc || !wc->lpszClassName || !*wc->lpszClassName || !wc->lpfnWndProc || wc->cbClsExtra < 0 ||
      wc->cbWndExtra < 0 || wc->cbClsExtra > 40000 || wc->cbWndExtra > 40000) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // The lower-case key makes lookups case-insensitive, while the name as given is kept for
  // GetClassName.
  std::string key = lower(wc->lpszClassName);
  RegistryLock g;
  if (reg().classes.count(key)) {
    SetLastError(ERROR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  auto c = std::make_shared<Class>();
  c->name = wc->lpszClassName;
  c->wc = *wc;
  c->wc.lpszClassName = nullptr;  // the caller's text need not outlive the call
  c->wc.lpszMenuName = nullptr;
  // One zeroed block per class, shared by all its windows and reached through Get/SetClassLongPtr.
  c->extra.assign(static_cast<size_t>(wc->cbClsExtra), 0);
  reg().classes[key] = c;
  static ATOM next = 0xC000;
  // The counter is guarded by the registry lock held here. It stops at 0xFFFF, since wrapping to 0
  // would look like a failed registration.
  return next == 0xFFFF ? next : next++;
}

BOOL UnregisterClass(LPCSTR className, HINSTANCE) {
  std::string key = lower(className);
  RegistryLock g;
  auto it = reg().classes.find(key);
  if (it == reg().classes.end()) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
  }
  // The count rises in CreateWindowEx and falls in forgetWindow and dropThreadWindows, so a class
  // can go only once its last window is out of the registry.
  if (it->second->windows > 0) {
    SetLastError(ERROR_CLASS_HAS_WINDOWS);
    return FALSE;
  }
  reg().classes.erase(it);
  return TRUE;
}

LONG_PTR GetClassLongPtr(HWND hwnd, int index) {
  auto w = findWindowOrFail(hwnd);
  if (!w) return 0;
  RegistryLock g;
  Class& c = *w->cls;
  if (index == GCLP_WNDPROC) return reinterpret_cast<LONG_PTR>(c.wc.lpfnWndProc);
  if (index == GCL_STYLE) return c.wc.style;
  // The whole value must fit: with 16 extra bytes and an 8-byte LONG_PTR, index 8 is the last one
  // accepted and 9 fails. The negative test comes first because the cast would turn a negative
  // index into a huge one.
  if (index < 0 || static_cast<size_t>(index) + sizeof(LONG_PTR) > c.extra.size()) {
    SetLastError(ERROR_INVALID_INDEX);
    return 0;
  }
  LONG_PTR v;
  // memcpy because the index need not be a multiple of the value's size.
  std::memcpy(&v, c.extra.data() + index, sizeof v);
  return v;
}

LONG_PTR SetClassLongPtr(HWND hwnd, int index, LONG_PTR value) {
  auto w = findWindowOrFail(hwnd);
  if (!w) return 0;
  RegistryLock g;
  Class& c = *w->cls;
  LONG_PTR old;
  if (index == GCLP_WNDPROC) {
    old = reinterpret_cast<LONG_PTR>(c.wc.lpfnWndProc);
    // Affects only windows created later: each window got its own copy of the procedure at
    // creation.
    c.wc.lpfnWndProc = reinterpret_cast<WNDPROC>(value);
    return old;
  }
  if (index == GCL_STYLE) {
    old = c.wc.style;
    c.wc.style = static_cast<UINT>(value);
    return old;
  }
  if (index < 0 || static_cast<size_t>(index) + sizeof(LONG_PTR) > c.extra.size()) {
    SetLastError(ERROR_INVALID_INDEX);
    return 0;
  }
  std::memcpy(&old, c.extra.data() + index, sizeof old);
  std::memcpy(c.extra.data() + index, &value, sizeof value);
  return old;
}

BOOL GetClassInfo(HINSTANCE, LPCSTR className, WNDCLASS* out) {
  if (!className || !out) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  RegistryLock g;
  auto it = reg().classes.find(lower(className));
  if (it == reg().classes.end()) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
  }
  *out = it->second->wc;
  // The stored class has no name pointer, so the caller's own text is handed back; it is valid
  // only as long as the caller keeps it.
  out->lpszClassName = className;
  return TRUE;
}

int GetClassName(HWND hwnd, LPSTR buffer, int size) {
  if (!buffer || size <= 0) return 0;
  // Set before the lookup, so a bad handle leaves an empty string and not old contents.
  buffer[0] = 0;
  auto w = findWindowOrFail(hwnd);
  if (!w) return 0;
  RegistryLock g;
  // Room is kept for the terminator: with size 4, "Button" is cut to "But" and 3 is returned.
  size_t n = std::min<size_t>(w->cls->name.size(), static_cast<size_t>(size - 1));
  std::memcpy(buffer, w->cls->name.data(), n);
  buffer[n] = 0;
  return static_cast<int>(n);
}

HINSTANCE GetModuleHandle(LPCSTR) {
  // Only the address matters: a non-null value that stays the same for the life of the process,
  // whatever name is asked for.
  static char self;
  return reinterpret_cast<HINSTANCE>(&self);
}

// Removes a window from the registry, its class count and its parent's children, releases its
// handle and drops its pending messages and timers.
static void forgetWindow(Window& w, HWND hwnd) {
  {
    RegistryLock g;
    // This drops the registry's reference to the window, so the caller must hold one of its own
    // for w to stay valid below.
    reg().windows.erase(w.id);
    VORN_ASSERT(w.cls->windows > 0);
    w.cls->windows--;
    if (w.parent) {
      auto p = reg().windows.find(w.parent);
      // The parent may have left the registry already, in which case there is no list to correct.
      if (p != reg().windows.end()) std::erase(p->second->children, w.id);
    }
  }
  vorn::handleRelease(w.id);
  // The window doesn't keep its queue alive; if the queue is gone, so are its messages and timers.
  if (auto q = w.queue.lock()) {
    {
      QueueLock g(*q);
      // Otherwise messages for the dead handle would still be delivered. The queue lock ends with
      // this block because dropTimers takes it again.
      std::erase_if(q->posted, [&](const MSG& m) { return m.hwnd == hwnd; });
    }
    dropTimers(*q, hwnd);
  }
}

// The window belongs to the calling thread. Up to the handle registration a failure just drops the
// object; after it, the registry and the handle must be undone as well, which is why the two
// refusals further down go through forgetWindow or DestroyWindow.
HWND CreateWindowEx(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style, int x, int y,
                    int width, int height, HWND parent, HMENU menu, HINSTANCE instance,
                    void* param) {
  Queue& q = myQueue();
  vorn::detail::quitOtherTaken();
  auto w = std::make_shared<Window>();
  {
    RegistryLock g;
    auto it = reg().classes.find(lower(className));
    if (it == reg().classes.end()) {
      SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
      return nullptr;
    }
    w->cls = it->second;
  }
  if (parent && !findWindow(parent)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  // A private copy, so SetWindowLongPtr can replace the procedure of this window alone.
  w->proc = w->cls->wc.lpfnWndProc;
  w->extra.assign(static_cast<size_t>(w->cls->wc.cbWndExtra), 0);
  w->style = style;
  w->exStyle = exStyle;
  w->parent = idOf(parent);
  // For a child window the menu argument carries the control id that GetDlgItem looks for.
  w->ctrlId = (style & WS_CHILD) ? static_cast<LONG_PTR>(reinterpret_cast<intptr_t>(menu)) : 0;
  w->instance = instance;
  w->tid = q.tid;
  w->queue = myQueueShared();
  static std::atomic<uint64_t> serials{0};
  // Serials only rise, so they give the order of creation, on which EnumThreadWindows and
  // FindWindow rely.
  w->serial = ++serials;
  w->id = vorn::handleRegister(w.get(), vorn::HandleKind::Window);
  if (!w->id) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  HWND h = hwndOf(w->id);
  {
    RegistryLock g;
    // Registered before any message is sent, so the procedure can already use the handle during
    // WM_NCCREATE.
    reg().windows[w->id] = w;
    w->cls->windows++;
    if (w->parent) {
      auto p = reg().windows.find(w->parent);
      if (p != reg().windows.end()) p->second->children.push_back(w->id);
    }
  }
  // Filled by position in the order of the Windows structure: height comes before width, and y
  // before x.
  CREATESTRUCT cs{param, instance, menu, parent, height, width, y, x, static_cast<LONG>(style),
                  windowName, className, exStyle};
  if (auto observer = gCreateObserver.load()) observer(h, &cs);
  // Zero refuses the window. It has not been through WM_CREATE, so only WM_NCDESTROY follows, with
  // no WM_DESTROY.
  if (!callProc(w, h, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs))) {
    callProc(w, h, WM_NCDESTROY, 0, 0);
    forgetWindow(*w, h);
    return nullptr;
  }
  // From here on the window counts as created, so a refusal takes the full DestroyWindow path,
  // including any children made by the handler.
  if (callProc(w, h, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
    DestroyWindow(h);
    return nullptr;
  }
  return h;
}

BOOL DestroyWindow(HWND hwnd) {
  auto w = findWindowOrFail(hwnd);
  if (!w) return FALSE;
  // Only the owning thread may destroy a window, so its procedure gets the closing messages on
  // that thread.
  if (w->tid != currentTid()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  {
    RegistryLock g;
    // A second call, for example from a WM_DESTROY handler, succeeds without doing anything, so
    // the messages are not sent twice.
    if (w->destroying) return TRUE;
    w->destroying = true;
    w->style &= ~WS_VISIBLE;
  }
  // The order matters to handlers: children still exist during WM_DESTROY, and their destruction
  // is attempted before WM_NCDESTROY, the window's last message.
  callProc(w, hwnd, WM_DESTROY, 0, 0);
  // Walks a copy, because each child removes itself from the parent's list as it goes.
  for (HWND c : vorn::windowChildren(hwnd)) DestroyWindow(c);
  callProc(w, hwnd, WM_NCDESTROY, 0, 0);
  forgetWindow(*w, hwnd);
  return TRUE;
}

// Still TRUE while the closing messages are being handled; it turns FALSE once forgetWindow has
// erased the entry.
BOOL IsWindow(HWND hwnd) { return findWindow(hwnd) ? TRUE : FALSE; }

namespace {

// Reads or writes a value of T's size in the window's extra bytes, under the caller's registry
// lock. The read comes first, so passing both pointers yields the old value. With 8 extra bytes
// and a 4-byte LONG, indexes 0 to 4 are accepted.
template <class T>
bool extraAccess(Window& w, int index, T* get, const T* set) {
  if (index < 0 || static_cast<size_t>(index) + sizeof(T) > w.extra.size()) {
    SetLastError(ERROR_INVALID_INDEX);
    return false;
  }
  if (get) std::memcpy(get, w.extra.data() + index, sizeof(T));
  if (set) std::memcpy(w.extra.data() + index, set, sizeof(T));
  return true;
}

// GWL/GWLP fields; returns false when index is not one.
bool fieldAccess(Window& w, int index, LONG_PTR* old, const LONG_PTR* set) {
  // Each case stores the old value before applying a new one; a null set means read only. The
  // caller holds the registry lock.
  switch (index) {
    case GWLP_WNDPROC:
      *old = reinterpret_cast<LONG_PTR>(w.proc);
      if (set) w.proc = reinterpret_cast<WNDPROC>(*set);
      return true;
    case GWLP_HINSTANCE:
      *old = reinterpret_cast<LONG_PTR>(w.instance);
      if (set) w.instance = reinterpret_cast<HINSTANCE>(*set);
      return true;
    case GWLP_HWNDPARENT:
      *old = static_cast<LONG_PTR>(w.parent);
      return true;
    case GWLP_ID:
      *old = w.ctrlId;
      if (set) w.ctrlId = *set;
      return true;
    // Going through LONG extends the sign as on Windows: a style with the top bit set, such as
    // WS_POPUP, comes back negative. Writing only stores the bits and sends no message, unlike
    // ShowWindow and EnableWindow.
    case GWL_STYLE:
      *old = static_cast<LONG_PTR>(static_cast<LONG>(w.style));
      if (set) w.style = static_cast<DWORD>(*set);
      return true;
    case GWL_EXSTYLE:
      *old = static_cast<LONG_PTR>(static_cast<LONG>(w.exStyle));
      if (set) w.exStyle = static_cast<DWORD>(*set);
      return true;
    case GWLP_USERDATA:
      *old = w.userData;
      if (set) w.userData = *set;
      return true;
    default:
      return false;
  }
}

}  // namespace

// Negative indexes name fields, the others are byte offsets into the extra bytes. Zero can be a
// real value or a failure; only a failure sets the last error.
LONG_PTR GetWindowLongPtr(HWND hwnd, int index) {
  auto w = findWindowOrFail(hwnd);
  if (!w) return 0;
  RegistryLock g;
  LONG_PTR v = 0;
  if (index < 0) {
    if (!fieldAccess(*w, index, &v, nullptr)) SetLastError(ERROR_INVALID_INDEX);
    return v;
  }
  extraAccess<LONG_PTR>(*w, index, &v, nullptr);
  return v;
}

// Returns the previous value. For GWLP_WNDPROC that is the old procedure, which a subclassing
// caller passes on to CallWindowProc.
LONG_PTR SetWindowLongPtr(HWND hwnd, int index, LONG_PTR value) {
  auto w = findWindowOrFail(hwnd);
  if (!w) return 0;
  RegistryLock g;
  LONG_PTR old = 0;
  if (index < 0) {
    if (!fieldAccess(*w, index, &old, &value)) SetLastError(ERROR_INVALID_INDEX);
    return old;
  }
  extraAccess<LONG_PTR>(*w, index, &old, &value);
  return old;
}

LONG GetWindowLong(HWND hwnd, int index) {
  // The result is cut to 32 bits, so pointer-sized fields need the Ptr variant.
  if (index < 0) return static_cast<LONG>(GetWindowLongPtr(hwnd, index));
  auto w = findWindowOrFail(hwnd);
  if (!w) return 0;
  RegistryLock g;
  LONG v = 0;
  // Touches four bytes where GetWindowLongPtr would touch eight, so neighbouring LONG slots at
  // offsets 0 and 4 stay separate.
  extraAccess<LONG>(*w, index, &v, nullptr);
  return v;
}

LONG SetWindowLong(HWND hwnd, int index, LONG value) {
  if (index < 0) return static_cast<LONG>(SetWindowLongPtr(hwnd, index, value));
  auto w = findWindowOrFail(hwnd);
  if (!w) return 0;
  RegistryLock g;
  LONG old = 0;
  extraAccess<LONG>(*w, index, &old, &value);
  return old;
}

// Gives the owner of a pop-up as well as the parent of a child, since both are kept in the same
// field.
HWND GetParent(HWND hwnd) {
  auto w = findWindowOrFail(hwnd);
  if (!w) return nullptr;
  RegistryLock g;
  return hwndOf(w->parent);
}

BOOL IsChild(HWND parent, HWND child) {
  if (!parent || !child) return FALSE;
  RegistryLock g;
  auto& ws = reg().windows;
  uint32_t target = idOf(parent);
  auto it = ws.find(idOf(child));
  for (int guard = 0; it != ws.end() && guard < 4096; ++guard) {
    // Each link must be a true child link: the climb ends at a pop-up, so its owner doesn't count
    // as an ancestor.
    if (!(it->second->style & WS_CHILD) || !it->second->parent) return FALSE;
    if (it->second->parent == target) return TRUE;
    it = ws.find(it->second->parent);
  }
  return FALSE;
}

HWND SetParent(HWND hwnd, HWND parent) {
  auto w = findWindowOrFail(hwnd);
  if (!w) return nullptr;
  if (parent && (parent == hwnd || !findWindowOrFail(parent))) return nullptr;
  RegistryLock g;
  uint32_t old = w->parent;
  if (old) {
    auto p = reg().windows.find(old);
    // Leaving the old list before joining the new one keeps the window in a single list. Naming
    // the current parent again therefore moves it to the end.
    if (p != reg().windows.end()) std::erase(p->second->children, w->id);
  }
  // Only the link changes; the WS_CHILD bit stays as it was.
  w->parent = idOf(parent);
  if (w->parent) reg().windows[w->parent]->children.push_back(w->id);
  // A window without a parent answers with the desktop's stand-in: null.
  return hwndOf(old);
}

HWND GetDlgItem(HWND parent, int id) {
  auto w = findWindowOrFail(parent);
  if (!w) return nullptr;
  RegistryLock g;
  // Searches direct children only, and the first in list order wins when ids repeat. Listed ids
  // are looked up again because a window may be gone from the registry.
  for (uint32_t c : w->children) {
    auto it = reg().windows.find(c);
    if (it != reg().windows.end() && it->second->ctrlId == id) return hwndOf(c);
  }
  return nullptr;
}

int GetDlgCtrlID(HWND hwnd) { return static_cast<int>(GetWindowLongPtr(hwnd, GWLP_ID)); }

// Text is fetched by message, so a procedure can supply its own; DefWindowProc answers with the
// stored text.
int GetWindowText(HWND hwnd, LPSTR buffer, int size) {
  if (!buffer || size <= 0) return 0;
  buffer[0] = 0;
  return static_cast<int>(SendMessage(hwnd, WM_GETTEXT, static_cast<WPARAM>(size),
                                      reinterpret_cast<LPARAM>(buffer)));
}

int GetWindowTextLength(HWND hwnd) {
  return static_cast<int>(SendMessage(hwnd, WM_GETTEXTLENGTH, 0, 0));
}

BOOL SetWindowText(HWND hwnd, LPCSTR text) {
  return SendMessage(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text)) ? TRUE : FALSE;
}

BOOL ShowWindow(HWND hwnd, int cmd) {
  auto w = findWindowOrFail(hwnd);
  if (!w) return FALSE;
  bool was;
  {
    RegistryLock g;
    // The old state is read and the new one stored under one lock, so the answer matches the
    // change actually made.
    was = (w->style & WS_VISIBLE) != 0;
    if (cmd == SW_HIDE)
      w->style &= ~WS_VISIBLE;
    else
      w->style |= WS_VISIBLE;
  }
  bool now = cmd != SW_HIDE;
  // Sent only when the visibility really changes, and after the lock is released because the
  // handler may call back in.
  if (was != now) SendMessage(hwnd, WM_SHOWWINDOW, now ? TRUE : FALSE, 0);
  return was ? TRUE : FALSE;
}

BOOL IsWindowVisible(HWND hwnd) {
  auto w = findWindow(hwnd);
  if (!w) return FALSE;
  RegistryLock g;
  return (w->style & WS_VISIBLE) ? TRUE : FALSE;
}

BOOL EnableWindow(HWND hwnd, BOOL enable) {
  auto w = findWindowOrFail(hwnd);
  if (!w) return FALSE;
  bool wasDisabled;
  {
    RegistryLock g;
    wasDisabled = (w->style & WS_DISABLED) != 0;
    if (enable)
      w->style &= ~WS_DISABLED;
    else
      w->style |= WS_DISABLED;
  }
  // Equal values mean a change: a disabled window being enabled (true, true) or an enabled one
  // being disabled (false, false). The cast makes any nonzero enable compare as true.
  if (wasDisabled == static_cast<bool>(enable)) SendMessage(hwnd, WM_ENABLE, enable ? TRUE : FALSE, 0);
  return wasDisabled ? TRUE : FALSE;
}

BOOL IsWindowEnabled(HWND hwnd) {
  auto w = findWindow(hwnd);
  if (!w) return FALSE;
  RegistryLock g;
  return (w->style & WS_DISABLED) ? FALSE : TRUE;
}

DWORD GetWindowThreadProcessId(HWND hwnd, DWORD* processId) {
  auto w = findWindowOrFail(hwnd);
  if (!w) return 0;
  if (processId) *processId = static_cast<DWORD>(getpid());
  return w->tid;
}

// Collects the thread's top-level windows first and calls proc without the lock, so proc may
// create or destroy windows. FALSE means that none were found or that proc stopped the walk.
BOOL EnumThreadWindows(DWORD threadId, WNDENUMPROC proc, LPARAM lParam) {
  if (!proc) return FALSE;
  std::vector<std::pair<uint64_t, uint32_t>> found;
  {
    RegistryLock g;
    for (auto& [id, w] : reg().windows)
      if (w->tid == threadId && !(w->style & WS_CHILD) && !w->destroying) found.emplace_back(w->serial, id);
  }
  // Sorting through reverse iterators puts the highest serial, the newest window, first.
  std::sort(found.rbegin(), found.rend());
  if (found.empty()) return FALSE;
  // An earlier callback may have destroyed a window of the list, so each is looked up again before
  // its turn.
  for (auto& f : found)
    if (findWindow(hwndOf(f.second)) && !proc(hwndOf(f.second), lParam)) return FALSE;
  return TRUE;
}

// A null argument matches anything. The class name is compared without case, the window text
// exactly.
HWND FindWindow(LPCSTR className, LPCSTR windowName) {
  const std::string key = className ? lower(className) : std::string();
  RegistryLock g;
  uint64_t best = 0;
  uint32_t found = 0;
  for (auto& [id, w] : reg().windows) {
    if ((w->style & WS_CHILD) || w->destroying) continue;
    if (className && lower(w->cls->name.c_str()) != key) continue;
    if (windowName && w->text != windowName) continue;
    // The map has no useful order, so the highest serial decides: among several matches the newest
    // window is returned.
    if (w->serial >= best) best = w->serial, found = id;
  }
  return found ? hwndOf(found) : nullptr;
}

// Visits each child before its own descendants. any records that something was visited, and false
// travels up through all levels once proc stops the walk.
static bool enumChildren(HWND parent, WNDENUMPROC proc, LPARAM lParam, bool& any) {
  for (HWND c : vorn::windowChildren(parent)) {
    // Owned pop-ups are listed with the children but are top-level windows.
    if (!IsWindow(c) || !(GetWindowLong(c, GWL_STYLE) & WS_CHILD)) continue;
    any = true;
    if (!proc(c, lParam)) return false;
    if (!enumChildren(c, proc, lParam, any)) return false;
  }
  return true;
}

BOOL EnumChildWindows(HWND parent, WNDENUMPROC proc, LPARAM lParam) {
  if (!proc || !findWindowOrFail(parent)) return FALSE;
  bool any = false;
  // TRUE needs both a complete walk and at least one child visited.
  return enumChildren(parent, proc, lParam, any) && any ? TRUE : FALSE;
}

BOOL SetProp(HWND hwnd, LPCSTR name, HANDLE data) {
  auto w = findWindowOrFail(hwnd);
  if (!w || !name) return FALSE;
  RegistryLock g;
  // Replaces an earlier value under the same name. The handle is only stored: neither this table
  // nor RemoveProp frees what it refers to.
  w->props[lower(name)] = data;
  return TRUE;
}

HANDLE GetProp(HWND hwnd, LPCSTR name) {
  auto w = findWindow(hwnd);
  if (!w || !name) return nullptr;
  RegistryLock g;
  auto it = w->props.find(lower(name));
  return it == w->props.end() ? nullptr : it->second;
}

HANDLE RemoveProp(HWND hwnd, LPCSTR name) {
  auto w = findWindow(hwnd);
  if (!w || !name) return nullptr;
  RegistryLock g;
  auto it = w->props.find(lower(name));
  if (it == w->props.end()) return nullptr;
  HANDLE h = it->second;
  w->props.erase(it);
  return h;
}

LRESULT DefWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    // A procedure that handles this message without passing it on must return nonzero itself, or
    // CreateWindowEx gives up; the title given at creation is stored only here.
    case WM_NCCREATE: {
      auto w = findWindow(hwnd);
      auto* cs = reinterpret_cast<const CREATESTRUCT*>(lParam);
      if (w && cs && cs->lpszName) {
        RegistryLock g;
        w->text = cs->lpszName;
      }
      return TRUE;
    }
    case WM_CLOSE:
      DestroyWindow(hwnd);
      return 0;
    case WM_INPUTLANGCHANGEREQUEST:
      ActivateKeyboardLayout(reinterpret_cast<HKL>(lParam), 0);
      return 0;
    case WM_SETTEXT: {
      auto w = findWindow(hwnd);
      if (!w) return FALSE;
      RegistryLock g;
      w->text = lParam ? reinterpret_cast<const char*>(lParam) : "";
      return TRUE;
    }
    case WM_GETTEXT: {
      auto w = findWindow(hwnd);
      char* buf = reinterpret_cast<char*>(lParam);
      // A zero size must be turned away here, because wParam is unsigned and subtracting 1 below
      // would wrap to a huge count.
      if (!w || !buf || wParam == 0) return 0;
      RegistryLock g;
      // wParam counts the terminator: with 5, the text "window" is copied as "wind" and 4 is
      // returned.
      size_t n = std::min<size_t>(w->text.size(), wParam - 1);
      std::memcpy(buf, w->text.data(), n);
      buf[n] = 0;
      return static_cast<LRESULT>(n);
    }
    case WM_GETTEXTLENGTH: {
      auto w = findWindow(hwnd);
      if (!w) return 0;
      RegistryLock g;
      // The terminator is not counted, so a buffer for WM_GETTEXT needs one more.
      return static_cast<LRESULT>(w->text.size());
    }
    default: {
      LRESULT r = 0;
      auto handler = gDefaultHandler.load();
      // The handler's result counts only when it says it handled the message; otherwise the answer
      // is 0.
      return handler && handler(hwnd, msg, wParam, lParam, &r) ? r : 0;
    }
  }
}

LRESULT CallWindowProc(WNDPROC proc, HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  return proc ? proc(hwnd, msg, wParam, lParam) : 0;
}

}  // namespace win
