// CAxCtlServer: one control hosted in a window of another thread, its window operations, its
// input filter (accelerators, Tab offered to IInputMSG sinks, system keys to the parent) and
// the keyboard-layout exchange with the parent's thread.
#include <string>

#include "qbridgeax/axhost.h"
#include "vorn/ole/host.h"
#include "win/clock.h"
#include "win/codepage.h"
#include "win/dialog.h"
#include "win/gdi.h"
#include "win/ole.h"
#include "win/oleauto.h"
#include "win/sync.h"
#include "win/user.h"

namespace qbridgeax {
using namespace win;

namespace {

// Hosts one control in a child window and serves its sizing, focus, verbs and keyboard input.
// Create or CreateEx makes the window, records it in host_ and hosted_, and hooks the parent's
// thread; the window operations return early until then, and Destroy undoes it. Messages arrive
// through OnThreadMessage, which handles keyboard-layout messages first and then, on the host
// thread only, offers key and mouse input to the host window, the event sinks and the parent. The
// layout exchange shares pending_, tick_ and layoutEvent_ under layoutLock_.
std::atomic<int> gLiveServers{0};

// Handles travel as 32-bit integers. Going through uint32_t zero-extends them, so -1 becomes
// 0xFFFFFFFF and not a 64-bit all-ones value.
HWND handleOf(int32_t v) { return reinterpret_cast<HWND>(static_cast<uintptr_t>(static_cast<uint32_t>(v))); }
int32_t intOf(const void* p) { return static_cast<int32_t>(reinterpret_cast<uintptr_t>(p)); }

// A BSTR in the thread's ANSI code page (characters it cannot hold become '?').
std::string toAnsi(BSTR s) {
  std::string out;
  // On these two code pages characters below 0x100 are copied by value: U+00E9 becomes the byte
  // 0xE9, but '?' on any other page. A character outside the basic plane is two UTF-16 units and
  // gives two '?'.
  const bool latin1 = GetACP() == 1252 || GetACP() == 28591;
  for (UINT i = 0; s && i < SysStringLen(s); ++i) {
    char16_t c = s[i];
    out += c < 0x80 || (latin1 && c < 0x100) ? static_cast<char>(c) : '?';
  }
  return out;
}

}  // namespace

int liveAxCtlServers() { return gLiveServers.load(); }

HRESULT CAxCtlServer::CreateInstance(IAxCtlServer** out) {
  if (!out) return E_POINTER;
  auto* s = new (std::nothrow) CAxCtlServer;
  *out = s;
  return s ? S_OK : E_OUTOFMEMORY;
}

CAxCtlServer::CAxCtlServer() : input_(this, DIID_IInputMSG) {
  // Auto-reset and initially unsignalled: a successful wait in layoutRequest uses the signal up.
  // If creation fails the handle stays null, and layoutRequest treats that as no answer.
  layoutEvent_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  axModule().lock();
  gLiveServers.fetch_add(1);
}

CAxCtlServer::~CAxCtlServer() {
  // The layout state first, then the window and the hook, then the host thread, then the sinks.
  {
    std::lock_guard<std::mutex> g(layoutLock_);
    pending_ = false;
  }
  destroyHost();
  // The hook table keeps a bare pointer to this object, so it must be taken out before the members
  // go. Removal takes the table's lock, which hookProc holds while it calls listeners, so a call
  // running on another thread ends first.
  unhook();
  OnFinalRelease();
  if (layoutEvent_) CloseHandle(layoutEvent_);
  input_.clear();
  gLiveServers.fetch_sub(1);
  axModule().unlock();
}

// ---- IUnknown ----

HRESULT CAxCtlServer::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  // The class has several interface bases, so IUnknown is answered from one fixed base: COM
  // compares these pointers to decide whether two interfaces belong to the same object.
  if (riid == IID_IUnknown || riid == IID_IInternalBase) {
    *ppv = static_cast<IInternalBase*>(this);
  } else if (riid == IID_IAxCtlServer || riid == IID_IDispatch || riid == IID_IWinSurface) {
    *ppv = static_cast<IAxCtlServer*>(this);
  } else if (riid == IID_IRunnableCall) {
    *ppv = static_cast<IRunnableCall*>(this);
  } else if (riid == IID_ISupportErrorInfo) {
    *ppv = static_cast<ISupportErrorInfo*>(this);
  } else if (riid == IID_IProvideClassInfo2 || riid == IID_IProvideClassInfo) {
    *ppv = static_cast<IProvideClassInfo2*>(this);
  } else if (riid == IID_IConnectionPointContainer) {
    *ppv = static_cast<IConnectionPointContainer*>(this);
  } else {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

ULONG CAxCtlServer::AddRef() { return ++refs_; }

ULONG CAxCtlServer::Release() {
  ULONG n = --refs_;
  if (n == 0) delete this;
  return n;
}

int CAxCtlServer::OnRegister(CSTAThreadCtx* ctx) {
  IInternalBase::OnRegister(ctx);
  return -1;
}

// ---- hook registration ----

void CAxCtlServer::hookParentThread(HWND parent) {
  // A null parent gives thread id 0, which stands for no hook. If the parent's thread is already
  // hooked nothing changes; otherwise the old registration goes first. The id is stored only after
  // add succeeds, so a failed attempt leaves 0 and a later call tries again.
  DWORD tid = parent ? GetWindowThreadProcessId(parent, nullptr) : 0;
  if (tid == hookedThread_.load()) return;
  unhook();
  if (tid && CThreadHookTable::instance().add(tid, this)) hookedThread_.store(tid);
}

void CAxCtlServer::unhook() {
  // Always: a registration made before the id was recorded goes too.
  CThreadHookTable::instance().remove(this);
  hookedThread_.store(0);
}

void CAxCtlServer::destroyHost() {
  if (!hosted_) return;
  HWND h = host_.load();
  // DestroyWindow works only on the thread that owns the window. If it fails, host_ keeps the
  // handle while hosted_ still drops, so the window operations must test hosted_ and not host_.
  if (h && DestroyWindow(h)) host_.store(nullptr);
  hosted_ = false;
}

// ---- IWinSurface ----

HRESULT CAxCtlServer::SetParent(int32_t hwnd) {
  if (!hosted_) return S_FALSE;
  HWND parent = handleOf(hwnd);
  // The win:: prefix is needed because this method hides the API function of the same name. The
  // hook then follows the window to the new parent's thread, or is removed when hwnd is 0.
  win::SetParent(host_.load(), parent);
  if (parent)
    hookParentThread(parent);
  else
    unhook();
  return S_OK;
}

HRESULT CAxCtlServer::Destroy() {
  if (!hosted_) return S_FALSE;
  destroyHost();
  unhook();
  return S_OK;
}

HRESULT CAxCtlServer::Resize() {
  if (!hosted_) return S_FALSE;
  RECT r{};
  // Takes the parent's outer size, borders included, where Create uses its client area. Only
  // differences of the screen coordinates count: left 100 and right 500 give a width of 400.
  GetWindowRect(GetParent(host_.load()), &r);
  SetWindowPos(host_.load(), nullptr, 0, 0, r.right - r.left, r.bottom - r.top,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_SHOWWINDOW);
  return S_OK;
}

HRESULT CAxCtlServer::SetSize(int32_t x, int32_t y) {
  if (!hosted_) return S_FALSE;
  // Here x and y are the new width and height; SWP_NOMOVE makes the two zeros before them
  // irrelevant.
  SetWindowPos(host_.load(), nullptr, 0, 0, x, y, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  return S_OK;
}

HRESULT CAxCtlServer::SetBounds(int32_t x, int32_t y, int32_t width, int32_t height) {
  if (!hosted_) return S_FALSE;
  SetWindowPos(host_.load(), nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
  return S_OK;
}

HRESULT CAxCtlServer::SetVisible(VARIANT_BOOL val) {
  if (!hosted_) return S_FALSE;
  // Only VARIANT_TRUE, which is -1, shows the window; a caller passing 1 hides it. SW_SHOWNA shows
  // it without activating it.
  ShowWindow(host_.load(), val == VARIANT_TRUE ? SW_SHOWNA : SW_HIDE);
  return S_OK;
}

HRESULT CAxCtlServer::SetFocus() {
  if (!hosted_) return S_FALSE;
  // The window can vanish together with its parent without hosted_ being cleared, hence the check
  // on the handle itself.
  if (IsWindow(host_.load())) win::SetFocus(host_.load());
  return S_OK;
}

HRESULT CAxCtlServer::Clip(int32_t positionX, int32_t positionY, int32_t sizeX, int32_t sizeY, int32_t x, int32_t y,
                           int32_t width, int32_t height) {
  if (!hosted_) return S_FALSE;
  HWND h = host_.load();
  if (!IsWindow(h)) return S_OK;
  // The region is in window coordinates and takes edges, not sizes: x 10 with width 50 gives a
  // right edge of 60, which is itself outside the region.
  HRGN rgn = CreateRectRgn(x, y, x + width, y + height);
  // After a successful SetWindowRgn the system owns the region, so it is deleted here only when
  // the call failed.
  if (!SetWindowRgn(h, rgn, TRUE) && rgn) DeleteObject(rgn);
  MoveWindow(h, positionX, positionY, sizeX, sizeY, TRUE);
  return S_OK;
}

HRESULT CAxCtlServer::get_UnmarshalledRawUnknown(int32_t* pVal) {
  if (!pVal) return E_POINTER;
  IUnknown* control = nullptr;
  if (!hosted_) {
    *pVal = 0;
    return S_OK;
  }
  // If no control is found, control stays null and the caller reads 0 with S_OK, just as when
  // nothing is hosted.
  vorn::ole::hostedControl(host_.load(), &control);
  *pVal = intOf(control);  // the reference goes with the address
  return S_OK;
}

HRESULT CAxCtlServer::get_hwnd(int32_t* pVal) {
  if (!pVal) return E_POINTER;
  if (!hosted_) return S_FALSE;
  *pVal = intOf(host_.load());
  return S_OK;
}

// ---- IAxCtlServer ----

HRESULT CAxCtlServer::Create(int32_t hwnd, BSTR progId, int32_t hmenu) {
  if (hosted_) return E_ALREADYHOSTED;
  if (!vorn::ole::registerHostWindowClass()) return E_OUTOFMEMORY;
  HWND parent = handleOf(hwnd);
  RECT r{};
  // With hwnd 0 this fails and leaves the rectangle empty; the child window then cannot be created
  // without a parent, and the caller gets E_HOSTFAIL.
  GetClientRect(parent, &r);
  std::string name = toAnsi(progId);
  // The control's name is passed as the window text. For a child window the menu argument is its
  // numeric identifier, which is what hmenu supplies.
  HWND h = CreateWindowEx(0, vorn::ole::kHostWindowClass, progId ? name.c_str() : nullptr, WS_CHILD | WS_VISIBLE,
                          r.left, r.top, r.right - r.left, r.bottom - r.top, parent,
                          reinterpret_cast<HMENU>(static_cast<uintptr_t>(static_cast<uint32_t>(hmenu))), nullptr,
                          nullptr);
  if (!h) return E_HOSTFAIL;
  // Recorded only after the window exists, so OnThreadMessage ignores messages that arrive while
  // it is being created.
  host_.store(h);
  hosted_ = true;
  if (parent) hookParentThread(parent);
  return S_OK;
}

HRESULT CAxCtlServer::CreateEx(int32_t hwnd, BSTR classId, BSTR licKey, int32_t hmenu) {
  if (hosted_) return E_ALREADYHOSTED;
  if (!vorn::ole::registerHostWindowClass()) return E_OUTOFMEMORY;
  HWND parent = handleOf(hwnd);
  RECT r{};
  GetClientRect(parent, &r);
  HWND h = CreateWindowEx(0, vorn::ole::kHostWindowClass, nullptr, WS_CHILD | WS_VISIBLE, r.left, r.top,
                          r.right - r.left, r.bottom - r.top, parent,
                          reinterpret_cast<HMENU>(static_cast<uintptr_t>(static_cast<uint32_t>(hmenu))), nullptr,
                          nullptr);
  if (!h) return E_HOSTFAIL;
  IUnknown* hostObj = nullptr;
  // Unlike Create, the window is made without text; the control is then created through the host
  // object, which is how the licence key reaches it. The host object's reference is needed only
  // for the query.
  HRESULT hr = vorn::ole::hostObject(h, &hostObj);
  IAxWinHostWindowLic* lic = nullptr;
  if (SUCCEEDED(hr)) hr = hostObj->QueryInterface(IID_IAxWinHostWindowLic, reinterpret_cast<void**>(&lic));
  if (hostObj) hostObj->Release();
  if (SUCCEEDED(hr)) {
    hr = lic->CreateControlLicEx(classId, h, nullptr, nullptr, GUID_NULL, nullptr, licKey);
    lic->Release();
  }
  if (FAILED(hr)) {
    // Nothing has been recorded yet, so removing the window leaves the server unhosted and free
    // for another Create or CreateEx.
    DestroyWindow(h);
    return hr;
  }
  host_.store(h);
  hosted_ = true;
  if (parent) hookParentThread(parent);
  return hr;
}

HRESULT CAxCtlServer::DoVerb(int32_t verb) {
  if (!hosted_) return E_NOCONTROL;
  HWND h = host_.load();
  IUnknown* control = nullptr;
  HRESULT hr = vorn::ole::hostedControl(h, &control);
  // A success code other than S_OK, or a null control, must not reach the caller as success, so it
  // is reported as E_NOINTERFACE.
  if (hr != S_OK || !control) return FAILED(hr) ? hr : E_NOINTERFACE;
  IOleObject* ole = nullptr;
  hr = control->QueryInterface(IID_IOleObject, reinterpret_cast<void**>(&ole));
  // The IOleObject reference keeps the control alive from here on.
  control->Release();
  if (FAILED(hr)) return hr;
  IUnknown* hostObj = nullptr;
  IOleClientSite* site = nullptr;
  hr = vorn::ole::hostObject(h, &hostObj);
  if (SUCCEEDED(hr)) {
    hr = hostObj->QueryInterface(IID_IOleClientSite, reinterpret_cast<void**>(&site));
    hostObj->Release();
  }
  if (SUCCEEDED(hr)) {
    RECT r{};
    GetClientRect(h, &r);
    // The verb gets the host's own client site, window and client area, so a control that
    // activates in place is given the whole host window. ole is released whether or not the site
    // was found; site only if it was.
    hr = ole->DoVerb(verb, nullptr, site, 0, h, &r);
    site->Release();
  }
  ole->Release();
  return hr;
}

HRESULT CAxCtlServer::get_Ambients(IDispatch** pVal) {
  if (!pVal) return E_POINTER;
  if (!hosted_) return E_NOCONTROL;
  *pVal = nullptr;
  IUnknown* hostObj = nullptr;
  HRESULT hr = vorn::ole::hostObject(host_.load(), &hostObj);
  if (FAILED(hr)) return hr;
  hr = hostObj->QueryInterface(IID_IAxWinAmbientDispatch, reinterpret_cast<void**>(pVal));
  hostObj->Release();
  return hr;
}

HRESULT CAxCtlServer::get_Control(IUnknown** pVal) {
  if (!pVal) return E_POINTER;
  *pVal = nullptr;
  if (!hosted_) return S_OK;
  // The result is not passed on: having no control is reported as a null pointer with S_OK, not as
  // an error.
  vorn::ole::hostedControl(host_.load(), pVal);
  return S_OK;
}

HRESULT CAxCtlServer::get_UnmarshalledRawContainer(int32_t* pVal) {
  // Unlike get_UnmarshalledRawUnknown, this adds no reference, so the address is good only while
  // the caller holds the server by other means.
  if (!pVal) return E_POINTER;
  *pVal = intOf(this);
  return S_OK;
}

// ---- IRunnableCall, ISupportErrorInfo, IProvideClassInfo2, IConnectionPointContainer ----

HRESULT CAxCtlServer::Call(LONG callback, VARIANT_BOOL) {
  if (!callback) return E_INVALIDARG;
  // The integer is the callback's address. It runs directly on the calling thread and has finished
  // when Call returns, so the wait flag makes no difference.
  reinterpret_cast<IRunnableCallback*>(static_cast<uintptr_t>(static_cast<uint32_t>(callback)))->Run();
  return S_OK;
}

HRESULT CAxCtlServer::InterfaceSupportsErrorInfo(REFIID riid) { return riid == IID_IAxCtlServer ? S_OK : S_FALSE; }

HRESULT CAxCtlServer::GetClassInfo(ITypeInfo** info) {
  if (!info) return E_POINTER;
  *info = nullptr;
  return axTypeInfo().get(CLSID_CAxCtlServer, info);
}

HRESULT CAxCtlServer::GetGUID(DWORD kind, GUID* guid) {
  if (!guid) return E_POINTER;
  // DIID_IInputMSG is the only source interface offered; any other kind clears the output and
  // fails.
  if (kind != GUIDKIND_DEFAULT_SOURCE_DISP_IID) {
    *guid = GUID_NULL;
    return E_FAIL;
  }
  *guid = DIID_IInputMSG;
  return S_OK;
}

HRESULT CAxCtlServer::EnumConnectionPoints(IEnumConnectionPoints** out) {
  vorn::com::ConnectionPoint* points[] = {&input_};
  return vorn::com::enumConnectionPoints(points, 1, out);
}

HRESULT CAxCtlServer::FindConnectionPoint(REFIID riid, IConnectionPoint** out) {
  vorn::com::ConnectionPoint* points[] = {&input_};
  return vorn::com::findConnectionPoint(points, 1, riid, out);
}

// ---- input ----

bool CAxCtlServer::OnThreadMessage(IMsgAccess* msg) {
  HWND host = host_.load();
  if (!msg || !host) return false;
  const UINT m = msg->message();
  // Layout messages are the only ones acted on from both the host's and the parent's thread, so
  // they come before the thread check. If neither handler takes one, it falls through and is not
  // claimed.
  if (m == WM_INPUTLANGCHANGE || m == WM_INPUTLANGCHANGEREQUEST) {
    if (m == WM_INPUTLANGCHANGEREQUEST ? layoutRequest(msg) : layoutChange(msg)) return true;
  }
  // The rest is the host thread's: its windows are the host window's tree. (Called on the
  // parent's thread through the hook, a send to the host window could wait on a host thread
  // that waits for the hook table.)
  if (GetCurrentThreadId() != threadId() || !hosted_) return false;
  HWND target = msg->hwnd();
  if (target != host && !IsChild(host, target)) return false;
  const bool key = m >= 256 && m <= 264, mouse = m >= 512 && m <= 521;
  if (!key && !mouse) return false;
  MSG record{target, m, msg->wParam(), msg->lParam(), static_cast<DWORD>(GetMessageTime()), {0, 0}};
  // The host window gets the first chance, and an answer of 1 ends processing. SendMessage returns
  // only after the message is handled, so passing the address of a local record works.
  if (SendMessage(host, WM_FORWARDMSG, 0, reinterpret_cast<LPARAM>(&record)) == 1) return true;
  // Tab reaches the sinks only if the host window declined it, and is claimed only if a sink says
  // so.
  if (m == WM_KEYDOWN && (msg->wParam() & 0xFFFF) == 9) {
    bool handled = false;
    raiseInput(msg, &handled);
    if (handled) return true;
  }
  if (m == WM_SYSKEYDOWN || m == WM_SYSKEYUP) {
    // System keys go to the parent and are always reported as handled, so the host thread does not
    // process them a second time.
    PostMessage(GetParent(host), m, msg->wParam(), msg->lParam());
    return true;
  }
  return false;
}

HRESULT CAxCtlServer::raiseInput(IMsgAccess* msg, bool* handled) {
  *handled = false;
  IWinMSG* wm = nullptr;
  HRESULT hr = CreateWinMSG(*msg, &wm);
  if (FAILED(hr)) return hr;
  LONG reaction = 0;
  // The list comes with a reference on each sink, and this method must release every one, whether
  // the loop completes or stops early.
  std::vector<IUnknown*> sinks = input_.sinks();
  for (size_t i = 0; i < sinks.size(); ++i) {
    VARIANTARG args[2];
    VariantInit(&args[0]);
    VariantInit(&args[1]);
    // Invoke takes arguments in reverse: args[1] is the first parameter, the message object, and
    // args[0] the second. All sinks share one reaction value, so a later sink sees and can
    // overwrite what an earlier one set.
    args[0].vt = VT_BYREF | VT_I4;
    args[0].plVal = &reaction;
    args[1].vt = VT_DISPATCH;
    args[1].pdispVal = wm;
    DISPPARAMS params{args, nullptr, 2, 0};
    EXCEPINFO ex{};
    hr = static_cast<IDispatch*>(sinks[i])->Invoke(1, GUID_NULL, 1024, DISPATCH_METHOD, &params, nullptr, &ex,
                                                  nullptr);
    if (hr == DISP_E_EXCEPTION) {
      // A sink may postpone filling in the exception details, so they must be fetched before being
      // copied into the thread's error object for the caller to read.
      if (ex.pfnDeferredFillIn) ex.pfnDeferredFillIn(&ex);
      ICreateErrorInfo* cei = nullptr;
      if (SUCCEEDED(CreateErrorInfo(&cei))) {
        cei->SetSource(ex.bstrSource);
        cei->SetDescription(ex.bstrDescription);
        cei->SetHelpFile(ex.bstrHelpFile);
        cei->SetHelpContext(ex.dwHelpContext);
        IErrorInfo* ei = nullptr;
        if (SUCCEEDED(cei->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&ei)))) {
          SetErrorInfo(0, ei);
          ei->Release();
        }
        cei->Release();
      }
    }
    // The strings belong to the caller of Invoke. Freeing a null BSTR does nothing, so this also
    // suits calls without an exception.
    SysFreeString(ex.bstrSource);
    SysFreeString(ex.bstrDescription);
    SysFreeString(ex.bstrHelpFile);
    if (FAILED(hr)) {
      // Starts at i because the failing sink has not been released yet. Later sinks are not
      // called, but a reaction set earlier still counts: only its low bit matters, so 3 means
      // handled and 2 does not.
      for (size_t j = i; j < sinks.size(); ++j) sinks[j]->Release();
      sinks.clear();
      break;
    }
    sinks[i]->Release();
  }
  wm->Release();
  *handled = (reaction & 1) != 0;
  return hr;
}

bool CAxCtlServer::layoutRequest(IMsgAccess* msg) {
  HWND host = host_.load();
  if (GetCurrentThreadId() != threadId()) return false;
  if (msg->hwnd() != host && !IsChild(host, msg->hwnd())) return false;
  {
    std::lock_guard<std::mutex> g(layoutLock_);
    // Set before the request is posted, with any old signal cleared, so that a quick answer is not
    // missed and a stale one is not taken for it.
    pending_ = true;
    ResetEvent(layoutEvent_);
  }
  HWND parent = GetParent(host);
  HWND focus = GetFocus();
  // Focus moves to the parent for the exchange and is put back below, whether or not an answer
  // came.
  win::SetFocus(parent);
  PostMessage(parent, WM_INPUTLANGCHANGEREQUEST, msg->wParam(), msg->lParam());
  // Waits at most 1000 ms and without layoutLock_, which layoutChange needs in order to signal the
  // event.
  const bool came = layoutEvent_ && WaitForSingleObject(layoutEvent_, 1000) == WAIT_OBJECT_0;
  {
    std::lock_guard<std::mutex> g(layoutLock_);
    pending_ = false;
  }
  win::SetFocus(focus);
  // With an answer, the request is carried out on the host window and claimed. Without one, the
  // host is only posted a change message and false is returned.
  if (came)
    DefWindowProc(host, WM_INPUTLANGCHANGEREQUEST, msg->wParam(), msg->lParam());
  else
    PostMessage(host, WM_INPUTLANGCHANGE, msg->wParam(), msg->lParam());
  return came;
}

bool CAxCtlServer::layoutChange(IMsgAccess* msg) {
  HWND host = host_.load();
  HWND target = msg->hwnd();
  // True when the message's window is an ancestor of the host window. With no request pending, the
  // change is passed on to the host.
  if (target && IsChild(target, host)) {
    bool pending;
    {
      std::lock_guard<std::mutex> g(layoutLock_);
      pending = pending_;
    }
    if (!pending) {
      PostMessage(host, WM_INPUTLANGCHANGE, msg->wParam(), msg->lParam());
    } else {
      std::lock_guard<std::mutex> g(layoutLock_);
      DWORD now = GetTickCount();
      if (now - tick_ < 1000) {
        tick_ = now;
        PostMessage(target, WM_INPUTLANGCHANGE, msg->wParam(), msg->lParam());
      }
    }
    return true;
  }
  if (target == host) {
    // Compares the layout of the parent's thread with this thread's own, which is what 0 asks for,
    // and switches only if they differ.
    HKL theirs = GetKeyboardLayout(GetWindowThreadProcessId(GetParent(host), nullptr));
    if (theirs != GetKeyboardLayout(0)) ActivateKeyboardLayout(theirs, 0);
    std::lock_guard<std::mutex> g(layoutLock_);
    // Signals only while a request is pending, so the event is not left set when nobody waits.
    if (pending_) SetEvent(layoutEvent_);
    return true;
  }
  return false;
}

}  // namespace qbridgeax
