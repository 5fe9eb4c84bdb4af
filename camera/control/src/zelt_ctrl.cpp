// ZeltCtrl: the viewer control's COM object (identity, state, IZeltCtrl entries, property map,
// registration) on the control base, its window, engines and connection lifecycle, and the
// module's class-object and registration exports.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include "qstream_lib.h"
#include "vorn/comtk.h"
#include "vorn/control/control_settings.h"
#include "vorn/control/control_utils.h"
#include "vorn/control/lang_res.h"
#include "vorn/control/panes.h"
#include "vorn/control/stream_client.h"
#include "vorn/engine/player.h"
#include "vorn/engine/player_display.h"
#include "vorn/ole/control.h"
#include "win/controls.h"
#include "win/message.h"
#include "win/msgbox.h"
#include "win/typeinfo.h"
#include "win/user.h"
#include "zelt_jpeg.h"
#include "zelt_motion.h"
#include "zelt_requests.h"
#include "zelt_talk.h"
#include "zelt_view.h"

using namespace win;
using namespace qstream;
using vorn::com::entry;

namespace {

// Handed to the class factory in DllGetClassObject and asked by DllCanUnloadNow, so the decision
// to unload the library rests on this one object.
vorn::com::Module module;
// Type information of library version 1.0, handed out through typeInfoCache(). DllUnregisterServer
// names the same 1, 0, so the two places have to change together.
vorn::com::TypeInfoCache typeInfo(LIBID_QstreamLib, 1, 0);

constexpr char kProgId[] = "Qstream.ZeltCtrl.1";
constexpr char kIndependentProgId[] = "Qstream.ZeltCtrl";
constexpr LONG kNotSupported = -1;  // plRet of entries that do nothing
// Written to plRet by Connect when url_ is empty. The HRESULT is S_OK even then, so a caller has
// to look at plRet.
constexpr LONG kNoUrl = -99;
constexpr LONG kNoPtzPath = 1407;
constexpr LONG kOutsidePicture = 1409;
// Returned by startSession() for a missing channel, a channel that does not start and a session
// that does not start, so the value alone does not tell these apart.
constexpr LONG kChannelStartFailed = -9;
constexpr LONG kParamsRefused = -8;

// Control window messages.
using vorn::control::kMsgNotice;
// Posted by status 11 after a session has closed; onMessage() takes it without further action,
// since the work of a close travels separately in kMsgUiWork.
constexpr UINT kMsgClosed = 3028;
constexpr UINT kMsgUiWork = 3029;  // wParam: kUi* bits; what the engine threads leave to the window's thread
constexpr UINT kMsgAutoConnect = 3030;
constexpr UINT kMsgRequestDone = 3031;
constexpr UINT kMsgVideoSize = 3033;
constexpr UINT_PTR kReconnectTimer = 1002;
// Separate bits, because one kMsgUiWork message can carry several jobs: status 11 combines
// buttons, video repaint and, at times, the reconnect follow-up.
constexpr WPARAM kUiRepaint = 1, kUiRepaintVideo = 2, kUiButtons = 4, kUiCloseFollowUp = 8;
constexpr DWORD kNoticeMs = 20000;
constexpr size_t kTitleRoom = 47;
constexpr uint32_t kSessionParamsMask = 0x3E18;
constexpr char kCameraModel[] = "KX6390-ZQRB";
constexpr char kVideoWindowClass[] = "ZeltCtrlVideo";

// Text numbers.
enum : int {
  // kTextAudioModeBase is an offset, not just a text: server audio modes 1 to 4 select texts 48 to
  // 51. For a mode outside that range notice() uses text 47 itself, while onDraw() uses 53.
  kTextSaved = 18, kTextSaveFailed = 19, kTextSystem = 15, kTextWarning = 29, kTextError = 30, kTextAudioModeBase = 47,
  kTextNone = 55, kTextConnecting = 56
};

using Text = std::u16string;

// A null BSTR becomes an empty text, so the setters treat both alike. The copy ends at the first
// zero character, even if the BSTR is longer.
Text text(const OLECHAR* s) { return s ? Text(s) : Text(); }

// A control character, a blank or DEL anywhere: such a host or URL would change the request.
bool hasControlOrBlank(const Text& s) {
  // The limit 0x20 takes in tab, carriage return and line feed as well as the blank. Characters
  // above 0x7F pass; ansi() later turns them into question marks.
  for (char16_t c : s)
    if (c <= 0x20 || c == 0x7F) return true;
  return false;
}

bool startsWithHttp(const Text& s) {
  static const char16_t p[] = u"http://";
  if (s.size() < 7) return false;
  for (size_t i = 0; i < 7; ++i) {
    char16_t c = s[i];
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    if (c != p[i]) return false;
  }
  return true;
}

// The camera URL rule: "http://" (any letter case), an optional user information part ended by
// "@" ("user:password" split at its last ":"; without ":" the part is discarded), the host (taken
// when not empty), an optional decimal port (taken when above 0), the path from the first "/".
struct CameraUrl {
  // Stays false both without "@" and when the part before "@" has no ":", so in either case the
  // callers keep the user and password they already hold.
  bool hasCredentials = false;
  Text user, password, host, path;
  // 0 stands for "no port given"; the callers then leave httpPort_ as it is.
  long port = 0;
};

bool parseCameraUrl(const Text& s, CameraUrl& out) {
  if (!startsWithHttp(s)) return false;
  size_t start = 7;
  size_t slash = s.find(u'/', start);
  size_t end = slash == Text::npos ? s.size() : slash;
  Text authority = s.substr(start, end - start);
  out.path = slash == Text::npos ? Text() : s.substr(slash);
  // Taking the last "@" lets a password contain one: "u:p@x@cam" gives user "u", password "p@x"
  // and host "cam".
  size_t at = authority.rfind(u'@');
  if (at != Text::npos) {
    Text info = authority.substr(0, at);
    // Splitting at the last ":" means a user name may contain colons but a password may not:
    // "a:b:c" gives user "a:b" and password "c".
    size_t colon = info.rfind(u':');
    if (colon != Text::npos) {
      out.hasCredentials = true;
      out.user = info.substr(0, colon);
      out.password = info.substr(colon + 1);
    }
    authority.erase(0, at + 1);
  }
  size_t colon = authority.find(u':');
  out.host = authority.substr(0, colon);
  out.port = 0;
  if (colon != Text::npos) {
    long p = 0;
    // Reading ends at the first non-digit, so "80x" gives 80. The test on p lets it grow to 999999
    // at most, which keeps the multiplication from overflowing however many digits follow.
    for (size_t i = colon + 1; i < authority.size() && authority[i] >= u'0' && authority[i] <= u'9' && p < 100000; ++i)
      p = p * 10 + (authority[i] - u'0');
    out.port = p;
  }
  return true;
}

// The URL as persisted: the password of a user information part left out.
Text withoutPassword(const Text& s) {
  if (!startsWithHttp(s)) return s;
  size_t slash = s.find(u'/', 7);
  size_t end = slash == Text::npos ? s.size() : slash;
  size_t at = s.rfind(u'@', end == 0 ? 0 : end - 1);
  if (at == Text::npos || at < 7) return s;
  size_t colon = s.rfind(u':', at);
  if (colon == Text::npos || colon < 7) return s;
  return s.substr(0, colon) + s.substr(at);
}

// Each UTF-16 unit gives exactly one byte, so lengths stay equal; anything from 0x80 up becomes
// "?", and a surrogate pair becomes two of them.
std::string ansi(const Text& s) {
  std::string out;
  for (char16_t c : s) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}
Text wide(const char* s) {
  Text out;
  // The step through unsigned char prevents sign extension: where char is signed, byte 0xE9 would
  // otherwise become 0xFFE9 instead of 0x00E9.
  for (; s && *s; ++s) out += static_cast<char16_t>(static_cast<unsigned char>(*s));
  return out;
}

// Every call allocates a new BSTR that the caller has to free with SysFreeString, as COM requires
// for out parameters.
HRESULT copyOut(const Text& s, BSTR* out) {
  if (!out) return E_POINTER;
  *out = SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
  // A null BSTR is a valid empty string in COM, so a null result for an empty text still counts as
  // success.
  return *out || s.empty() ? S_OK : E_OUTOFMEMORY;
}
// T is deduced from both arguments, so a getter whose field is narrower than its property names
// the type: valueOut<LONG>(httpPort_, v) widens the uint16_t first.
template <class T>
HRESULT valueOut(T v, T* out) {
  if (!out) return E_POINTER;
  *out = v;
  return S_OK;
}
// VariantInit marks the value empty without freeing anything, which suits an out parameter whose
// earlier content may be uninitialized memory.
void clearOut(VARIANT* v) {
  if (v) VariantInit(v);
}
// The call itself succeeds, so script callers get no exception; that nothing was done shows in
// plRet alone, and a null plRet hides it altogether.
HRESULT notSupported(LONG* plRet) {
  if (plRet) *plRet = kNotSupported;
  return S_OK;
}

class ZeltCtrl;
template <class A>
HRESULT mapGet(ZeltCtrl& c, HRESULT (STDMETHODCALLTYPE ZeltCtrl::*get)(A*), VARIANT* v, VARTYPE vt);
template <class A>
HRESULT mapPut(ZeltCtrl& c, HRESULT (STDMETHODCALLTYPE ZeltCtrl::*put)(A), const VARIANT& v);

// The generated setter stores whatever it gets, without the check for blanks. Properties that must
// refuse or interpret a text, such as Url and RemoteIPAddr, are therefore written out by hand.
#define ZELT_TEXT_PROPERTY(Name, field)                                                                  \
  HRESULT STDMETHODCALLTYPE get_##Name(BSTR* v) override { return copyOut(field, v); }                \
  HRESULT STDMETHODCALLTYPE put_##Name(BSTR v) override {                                              \
    field = text(v);                                                                                    \
    return S_OK;                                                                                        \
  }
// The generated setter just stores: the new value counts the next time some method reads the
// field. Properties that must reach the player or a pane at once, such as Stretch, have their own
// setters.
#define ZELT_VALUE_PROPERTY(Name, Type, field)                                                           \
  HRESULT STDMETHODCALLTYPE get_##Name(Type* v) override { return valueOut<Type>(field, v); }         \
  HRESULT STDMETHODCALLTYPE put_##Name(Type v) override {                                              \
    field = v;                                                                                          \
    return S_OK;                                                                                        \
  }

// Property values live as long as the object; everything else lives with the control window.
// DoVerb() lets the base create that window and calls onCreate(), which builds panes and engines;
// releaseWindowParts() undoes it. In between, connect() starts a session whose callbacks come on
// other threads, so they change atomics and post messages that onMessage() carries out on the
// window's thread. disconnect() merely asks for the stop: state_ returns to 0 when status 11
// arrives.
class ZeltCtrl final : public vorn::com::DualDispatch<IZeltCtrl, &IID_IZeltCtrl>,
                       public vorn::ole::Control<ZeltCtrl> {
  using Base = vorn::ole::Control<ZeltCtrl>;

 public:
  explicit ZeltCtrl(vorn::com::Module* m) : Base(m) {}
  // Interfaces that form a chain share the pointer of the most derived one, since its function
  // table begins with theirs: IViewObjectEx also answers for IViewObject2 and IViewObject. A
  // further interface needs its own entry here.
  VORN_COM_INTERFACES(ZeltCtrl, entry<IZeltCtrl>(this, IID_IZeltCtrl), entry<IZeltCtrl>(this, IID_IDispatch),
                      entry<IPersistPropertyBag>(this, IID_IPersistPropertyBag),
                      entry<IViewObjectEx>(this, IID_IViewObjectEx), entry<IViewObjectEx>(this, IID_IViewObject2),
                      entry<IViewObjectEx>(this, IID_IViewObject),
                      entry<IOleInPlaceObjectWindowless>(this, IID_IOleInPlaceObjectWindowless),
                      entry<IOleInPlaceObjectWindowless>(this, IID_IOleInPlaceObject),
                      entry<IOleInPlaceObjectWindowless>(this, IID_IOleWindow),
                      entry<IOleInPlaceActiveObject>(this, IID_IOleInPlaceActiveObject),
                      entry<IOleControl>(this, IID_IOleControl), entry<IOleObject>(this, IID_IOleObject),
                      entry<IObjectSafety>(this, IID_IObjectSafety))

  static const CLSID& classId() { return CLSID_ZeltCtrl; }
  static const vorn::ole::PropertyEntry<ZeltCtrl>* propertyMap();

  // Covers the case where the object goes without a deactivation. The event is closed last because
  // teardown(), called by the release, still sets it and waits on it; it is kept across
  // activations for the same object.
  ~ZeltCtrl() override {
    releaseWindowParts();
    if (closeEvent_) vorn::control::Event_Close(closeEvent_);
  }

  // The control window: background, and under the video while streaming the status text.
  void onDraw(HDC dc, const RECT& r) {
    HBRUSH b = CreateSolidBrush(0);
    FillRect(dc, &r, b);
    DeleteObject(b);
    // The text belongs to the area beside the bottom pane's controls, so it needs the normal
    // control type, a streaming session, the pane for its height and the texts.
    if (controlType_ != eCtrlNormal || state_ != 2 || !bottom_ || !lang_) return;
    int bw = 0, bh = 0;
    bottom_->GetSize(&bw, &bh);
    HGDIOBJ old = SelectObject(dc, LangRes_GetLabelFont(lang_));
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, 0xFFFFFF);
    std::string first = vorn::control::StatusLine(settings_.ProtocolOpt, mediaMode_, noSoundCard_, talk_.state(),
                                                  LangRes_GetString(lang_, kTextNone));
    // Read once, because the stream client's thread may change the mode between the range test and
    // the use as an index.
    int mode = serverAudioMode_;
    std::string second = LangRes_GetString(lang_, mode >= 1 && mode <= 4 ? kTextAudioModeBase + mode : 53);
    // With a client height of 300 and a pane height of 40 the two lines start at y 263 and 279.
    int x = r.right - 100, y = r.bottom - bh + 3;
    TextOut(dc, x, y, first.c_str(), static_cast<int>(first.size()));
    TextOut(dc, x, y + 16, second.c_str(), static_cast<int>(second.size()));
    // The label font belongs to lang_ and the device context to the caller, so the previous font
    // has to be back before returning.
    SelectObject(dc, old);
  }

  // The container moniker's display name is the page address: host, credentials and port.
  void onSetClientSite(IOleClientSite* site) {
    // A null site is the container detaching; host, credentials and port from the earlier page
    // stay in place.
    if (!site) return;
    IMoniker* mk = nullptr;
    if (FAILED(site->GetMoniker(OLEGETMONIKER_TEMPFORUSER, OLEWHICHMK_CONTAINER, &mk)) || !mk) return;
    IBindCtx* bc = nullptr;
    LPOLESTR name = nullptr;
    if (SUCCEEDED(CreateBindCtx(0, &bc)) && SUCCEEDED(mk->GetDisplayName(bc, nullptr, &name)) && name) {
      Text page = name;
      CameraUrl u;
      // A page whose name is not an http address, such as a local file, leaves pageKnown_ false.
      // onCreate() then makes no automatic connection and put_GetMDParmUrl() does not load at
      // once.
      if (!hasControlOrBlank(page) && parseCameraUrl(page, u)) {
        if (!u.host.empty()) host_ = u.host;
        if (u.hasCredentials) {
          user_ = u.user;
          password_ = u.password;
        }
        if (u.port > 0) httpPort_ = static_cast<uint16_t>(u.port);
        pageUrl_ = page;
        pageKnown_ = true;
      }
      // GetDisplayName allocates the name with the COM allocator and leaves freeing it to the
      // caller; page holds its own copy by now.
      CoTaskMemFree(name);
    }
    if (bc) bc->Release();
    mk->Release();
  }

  // The standard verbs; an activated window is also subclassed for the click.
  HRESULT STDMETHODCALLTYPE DoVerb(LONG verb, MSG* msg, IOleClientSite* active, LONG index, HWND parent,
                                   LPCRECT pos) override {
    // The base has to run first, as its verb handling is what brings the window into being.
    HRESULT hr = Base::DoVerb(verb, msg, active, index, parent, pos);
    HWND w = window();
    if (w && w != subclassed_) {
      WNDPROC current = reinterpret_cast<WNDPROC>(GetWindowLongPtr(w, GWLP_WNDPROC));
      // Without this test baseProc_ could become controlProc itself, and controlProc would then
      // call itself without end.
      if (current != &controlProc) {
        baseProc_ = current;
        SetWindowLongPtr(w, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&controlProc));
      }
      subclassed_ = w;
      // Subclassing comes before this call, so messages sent to the window while the panes are
      // being built already pass through onMessage().
      onCreate(w);
    }
    return hr;
  }

  // In-place deactivation destroys the control window: what the window creation made goes with
  // it, so that an activation again builds it anew (video window, panes, engines, the automatic
  // connect).
  HRESULT STDMETHODCALLTYPE InPlaceDeactivate() override {
    const HRESULT hr = Base::InPlaceDeactivate();
    // Tests that the base really destroyed the window, as a failed deactivation must leave the
    // parts running. The handle is already gone here, so the release cannot rely on window().
    if (created_ && !window()) releaseWindowParts();
    return hr;
  }

  // IZeltCtrl: properties
  HRESULT STDMETHODCALLTYPE put_BorderColor(ULONG v) override { return borderColor_ = v, S_OK; }
  HRESULT STDMETHODCALLTYPE get_BorderColor(ULONG* v) override { return valueOut<ULONG>(borderColor_, v); }
  HRESULT STDMETHODCALLTYPE get_Url(BSTR* v) override { return copyOut(url_, v); }
  HRESULT STDMETHODCALLTYPE put_Url(BSTR v) override {
    Text s = text(v);
    // Refused before anything is changed, so a failed call leaves the old URL, host, credentials
    // and port intact.
    if (hasControlOrBlank(s)) return E_INVALIDARG;
    CameraUrl u;
    // A text that is no http URL is still stored in url_ and satisfies the test for an empty URL
    // in connect(), but the session keeps using the host set earlier. Likewise a URL without host,
    // credentials or port leaves those values alone.
    if (parseCameraUrl(s, u)) {
      if (!u.host.empty() && u.host != host_) host_ = u.host;
      if (u.hasCredentials) {
        user_ = u.user;
        password_ = u.password;
      }
      if (u.port > 0) httpPort_ = static_cast<uint16_t>(u.port);
    }
    url_ = s;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_RemoteID(BSTR* v) override { return copyOut(remoteId_, v); }
  HRESULT STDMETHODCALLTYPE put_RemoteID(BSTR v) override {
    remoteId_ = text(v);
    // Clearing the remote ID also drops the user and password, including ones set through UserName
    // or Password.
    if (remoteId_.empty()) {
      user_.clear();
      password_.clear();
      return S_OK;
    }
    // Both buffers start out as empty strings, so the credentials become empty if the decoding
    // writes nothing.
    char user[kRemoteIdFieldRoom] = {}, password[kRemoteIdFieldRoom] = {};
    DecodeRemoteId(ansi(remoteId_).c_str(), user, password);
    user_ = wide(user);
    password_ = wide(password);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_RemoteIPAddr(BSTR* v) override { return copyOut(host_, v); }
  HRESULT STDMETHODCALLTYPE put_RemoteIPAddr(BSTR v) override {
    Text s = text(v);
    // An empty text passes this test and clears the host, unlike put_Url(), which keeps the old
    // host when the URL has none.
    if (hasControlOrBlank(s)) return E_INVALIDARG;
    if (!host_.empty() && s == host_) return S_OK;
    host_ = s;
    return S_OK;
  }
  // An alias of ControlPort: both work on controlPort_, whereas sessions and camera requests take
  // their port from httpPort_.
  HRESULT STDMETHODCALLTYPE get_RemotePort(LONG* v) override { return get_ControlPort(v); }
  HRESULT STDMETHODCALLTYPE put_RemotePort(LONG v) override { return put_ControlPort(v); }
  HRESULT STDMETHODCALLTYPE get_ControlType(EControlType* v) override { return valueOut(controlType_, v); }
  HRESULT STDMETHODCALLTYPE put_ControlType(EControlType v) override {
    if (v == controlType_) return S_OK;
    controlType_ = v;
    // applyControlType() also ends the session for eCtrlClientSet. Without a window there is
    // nothing to show or lay out, so that one effect is done directly.
    if (created_) applyControlType();
    else if (v == eCtrlClientSet) disconnect();
    return S_OK;
  }
  ZELT_VALUE_PROPERTY(AutoReconnect, VARIANT_BOOL, autoReconnect_)
  ZELT_VALUE_PROPERTY(ClickEventHandler, EClickEventHandler, clickHandler_)
  HRESULT STDMETHODCALLTYPE put_ConnectionProtocol(EConnProtocol v) override {
    if (v == 0 || v == settings_.ProtocolOpt) return S_OK;
    settings_.ProtocolOpt = v;
    // The transport is fixed in startSession(), so a running session has to stop before the new
    // protocol can count. stoppedByUser_ is not set here, which leaves the reconnection after the
    // close allowed.
    disconnect();
    return S_OK;
  }
  ZELT_VALUE_PROPERTY(ControlID, LONG, controlId_)
  HRESULT STDMETHODCALLTYPE get_ControlPort(LONG* v) override { return valueOut<LONG>(controlPort_, v); }
  HRESULT STDMETHODCALLTYPE put_ControlPort(LONG v) override { return controlPort_ = static_cast<int16_t>(v), S_OK; }
  HRESULT STDMETHODCALLTYPE get_CurrentAudioCodecType(EAudioCodecType* v) override { return valueOut(eAuCodec24K, v); }
  HRESULT STDMETHODCALLTYPE get_CurrentAudioPort(LONG* v) override { return currentPort(v); }
  HRESULT STDMETHODCALLTYPE get_CurrentMediaType(EMediaType* v) override { return valueOut(EMediaType{}, v); }
  HRESULT STDMETHODCALLTYPE get_CurrentProtocol(EConnProtocol* v) override { return valueOut(currentProtocol_, v); }
  HRESULT STDMETHODCALLTYPE get_CurrentStreamingOption(EStreamingOption* v) override {
    return valueOut(EStreamingOption{}, v);
  }
  HRESULT STDMETHODCALLTYPE get_CurrentTalkButtonStyle(ETalkButtonStyle* v) override {
    return valueOut(static_cast<ETalkButtonStyle>(settings_.TalkButtonStyle), v);
  }
  HRESULT STDMETHODCALLTYPE get_CurrentVideoPort(LONG* v) override { return currentPort(v); }
  HRESULT STDMETHODCALLTYPE get_CurrentVideoCodecType(EVideoCodecType* v) override { return valueOut(eViCodecMpeg4, v); }
  HRESULT STDMETHODCALLTYPE get_Deblocking(VARIANT_BOOL* v) override { return valueOut(deblocking_, v); }
  HRESULT STDMETHODCALLTYPE put_Deblocking(VARIANT_BOOL v) override {
    deblocking_ = v;
    // Before activation there is no channel and the value is only stored; createEngines() passes
    // it on as parameter 1, just as it does with Stretch as parameter 3.
    if (channel_) AVPlayer_SetChannelParam(channel_, 1, v == VARIANT_TRUE ? 1 : 0, 0);
    return S_OK;
  }
  ZELT_VALUE_PROPERTY(DecodeAudio, VARIANT_BOOL, decodeAudio_)
  ZELT_VALUE_PROPERTY(DecodeVideo, VARIANT_BOOL, decodeVideo_)
  ZELT_TEXT_PROPERTY(DigitalInURL, digitalInUrl_)
  ZELT_TEXT_PROPERTY(DigitalOutURL, digitalOutUrl_)
  ZELT_VALUE_PROPERTY(Display, VARIANT_BOOL, display_)
  ZELT_VALUE_PROPERTY(DiaplayErrorMsg, VARIANT_BOOL, showErrors_)
  HRESULT STDMETHODCALLTYPE get_DrawHwnd(LONG* v) override {
    HWND h = drawHwnd_ ? drawHwnd_ : window();
    return valueOut<LONG>(static_cast<LONG>(reinterpret_cast<uintptr_t>(h)), v);
  }
  HRESULT STDMETHODCALLTYPE put_DrawHwnd(LONG v) override {
    // The step through uint32_t keeps a LONG with its top bit set from being sign-extended into a
    // different 64-bit handle.
    HWND h = reinterpret_cast<HWND>(static_cast<uintptr_t>(static_cast<uint32_t>(v)));
    // An invalid handle is ignored but still answered with S_OK, so a caller can tell the
    // difference only by reading DrawHwnd back.
    if (!IsWindow(h)) return S_OK;
    drawHwnd_ = h;
    // From here on the foreign window's size rules the layout: WM_SIZE of the control window no
    // longer calls layout() while drawHwnd_ names another window.
    if (h != window()) {
      RECT r{};
      GetClientRect(h, &r);
      layout(r.right + 1, r.bottom + 1);
      InvalidateRect(h, nullptr, TRUE);
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_GetMD(BSTR* v) override { return get_GetMDParmUrl(v); }
  HRESULT STDMETHODCALLTYPE put_GetMD(BSTR v) override { return put_GetMDParmUrl(v); }
  HRESULT STDMETHODCALLTYPE get_GetMDParmUrl(BSTR* v) override { return copyOut(getMdUrl_, v); }
  // With the page address known and motion windows shown, the windows are fetched at once; a
  // failure goes to the status handling.
  HRESULT STDMETHODCALLTYPE put_GetMDParmUrl(BSTR v) override {
    getMdUrl_ = text(v);
    // Otherwise the path is just kept, and applyControlType() loads the motion windows when the
    // control is switched to them or its window is created.
    if (pageKnown_ && controlType_ == eCtrlMotion) {
      const LONG r = loadMotion();
      if (r < 0 && window()) PostMessage(window(), 3025, static_cast<WPARAM>(r), 0);
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_HttpPort(LONG* v) override { return valueOut<LONG>(httpPort_, v); }
  HRESULT STDMETHODCALLTYPE put_HttpPort(LONG v) override { return httpPort_ = static_cast<uint16_t>(v), S_OK; }
  HRESULT STDMETHODCALLTYPE get_Language(BSTR* v) override { return copyOut(language_, v); }
  HRESULT STDMETHODCALLTYPE put_Language(BSTR v) override {
    language_ = text(v);
    if (created_) applyLanguage(language_);
    return S_OK;
  }
  ZELT_VALUE_PROPERTY(LeftTitleSpace, LONG, leftTitleSpace_)
  HRESULT STDMETHODCALLTYPE put_MediaType(EMediaType v) override { return mediaType_ = v, S_OK; }
  ZELT_VALUE_PROPERTY(NotifyNewAudio, VARIANT_BOOL, notifyAudio_)
  ZELT_VALUE_PROPERTY(NotifyVideoData, VARIANT_BOOL, notifyVideo_)
  ZELT_VALUE_PROPERTY(NotifyImageFormat, EPictureFormat, imageFormat_)
  HRESULT STDMETHODCALLTYPE put_Password(BSTR v) override { return password_ = text(v), S_OK; }
  ZELT_TEXT_PROPERTY(PresetURL, presetUrl_)
  ZELT_TEXT_PROPERTY(PtzURL, ptzUrl_)
  ZELT_TEXT_PROPERTY(RecallURL, recallUrl_)
  ZELT_VALUE_PROPERTY(ReconnectionWait, LONG, reconnectWait_)
  ZELT_VALUE_PROPERTY(RightTitleSpace, LONG, rightTitleSpace_)
  HRESULT STDMETHODCALLTYPE get_SetMD(BSTR* v) override { return get_SetMDParmUrl(v); }
  HRESULT STDMETHODCALLTYPE put_SetMD(BSTR v) override { return put_SetMDParmUrl(v); }
  ZELT_TEXT_PROPERTY(SetMDParmUrl, setMdUrl_)
  HRESULT STDMETHODCALLTYPE put_StreamingOption(EStreamingOption v) override {
    return settings_.StreamingOpt = v, S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Stretch(VARIANT_BOOL* v) override { return valueOut(stretch_, v); }
  HRESULT STDMETHODCALLTYPE put_Stretch(VARIANT_BOOL v) override {
    stretch_ = v;
    if (channel_) AVPlayer_SetChannelParam(channel_, 3, v ? 1 : 0, 0);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_TalkButtonStyle(ETalkButtonStyle v) override {
    return settings_.TalkButtonStyle = v, S_OK;
  }
  ZELT_VALUE_PROPERTY(TitleBarColor, ULONG, titleBarColor_)
  ZELT_VALUE_PROPERTY(TitleTextColor, ULONG, titleTextColor_)
  ZELT_TEXT_PROPERTY(UartURL, uartUrl_)
  ZELT_TEXT_PROPERTY(UserName, user_)
  HRESULT STDMETHODCALLTYPE get_VSize(BSTR* v) override { return copyOut(vsize_, v); }
  HRESULT STDMETHODCALLTYPE put_VSize(BSTR v) override {
    // The Q names carry the same size as their full-size counterparts, so QCIF gives 352 x 288.
    // The numbers scale clicks in SendCameraCommandMap() and stand in for the picture area before
    // the first layout.
    static const struct {
      const char16_t* name;
      LONG w, h;
    } sizes[] = {{u"CIF", 352, 288},  {u"QCIF", 352, 288}, {u"QCIF2", 352, 288}, {u"SIF", 352, 240},
                 {u"QSIF", 352, 240}, {u"QSIF2", 352, 240}, {u"CIF2", 704, 576}, {u"SIF2", 704, 480},
                 {u"CMS", 320, 240},  {u"QCMS", 320, 240}, {u"QCMS2", 320, 240}, {u"CMS2", 640, 480}};
    Text s = text(v);
    vsize_ = s;
    for (const auto& e : sizes)
      if (s == e.name) {
        videoSize_ = {e.w, e.h};
        return S_OK;
      }
    // An unknown name, compared with letter case, is kept in vsize_ and read back by the getter,
    // but videoSize_ stays as it was. S_FALSE is a success code, so a FAILED() test does not
    // notice.
    return S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE get_AudioBitRate(LONG* v) override { return valueOut<LONG>(0, v); }
  HRESULT STDMETHODCALLTYPE get_FrameRate(LONG* v) override { return valueOut<LONG>(0, v); }
  HRESULT STDMETHODCALLTYPE get_VideoBitRate(LONG* v) override { return valueOut<LONG>(0, v); }
  ZELT_TEXT_PROPERTY(RegkeyRoot, regkeyRoot_)
  HRESULT STDMETHODCALLTYPE get_UserDateFormat(VARIANT_BOOL* v) override { return valueOut(userDateFormat_, v); }
  HRESULT STDMETHODCALLTYPE put_UserDateFormat(VARIANT_BOOL v) override {
    // InvalidateRect merely marks the area; the paint comes later through the message loop, when
    // the new value is already stored.
    if (v != userDateFormat_ && window()) InvalidateRect(window(), nullptr, TRUE);
    return userDateFormat_ = v, S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_DisplayTimeFormat(EDisplayTimeFormat* v) override { return valueOut(timeFormat_, v); }
  HRESULT STDMETHODCALLTYPE put_DisplayTimeFormat(EDisplayTimeFormat v) override {
    if (v != timeFormat_ && window()) InvalidateRect(window(), nullptr, TRUE);
    return timeFormat_ = v, S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_DigitalZoomEdit(VARIANT_BOOL* v) override { return valueOut(zoomEdit_, v); }
  HRESULT STDMETHODCALLTYPE put_DigitalZoomEdit(VARIANT_BOOL v) override {
    zoomEdit_ = v;
    // onCreate() calls this setter with the stored value, which is how a setting made before the
    // window existed reaches the pane.
    if (bottom_ && window()) {
      RECT r{};
      GetClientRect(window(), &r);
      layout(r.right, r.bottom);
      bottom_->SetZoomVisible(v != VARIANT_FALSE && controlType_ == eCtrlNormal);
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_DigitalZoomEnableChk(VARIANT_BOOL* v) override { return valueOut(zoomEnableChk_, v); }
  HRESULT STDMETHODCALLTYPE put_DigitalZoomEnableChk(VARIANT_BOOL v) override {
    zoomEnableChk_ = v;
    if (v == VARIANT_FALSE) {
      zoomFactorSet_ = false;
      zoomReset_ = 1;
      if (bottom_) bottom_->zoom().EnableZoomControls(true, true);
      // The third argument 0 means "not disabled", which setZoomWord() turns into zoomEnable = 1.
      // Taking away the check box thus leaves zooming on rather than freezing whatever the box
      // last said.
      setZoomWord(vorn::control::kMsgZoomDisabled, 0, 0);
    }
    if (bottom_) {
      bottom_->zoom().showCheckBox = v != VARIANT_FALSE;
      if (HWND box = bottom_->zoom().checkBox()) ShowWindow(box, v != VARIANT_FALSE ? SW_SHOW : SW_HIDE);
    }
    return S_OK;
  }

  // IZeltCtrl: methods
  // A failed session start is reported (-8 parameters refused, -9 start refused), not hidden.
  HRESULT STDMETHODCALLTYPE Connect(LONG* plRet) override {
    // Cleared before the start, so that notices 1 and 3 are shown again and a later loss of this
    // session may be followed by a reconnection.
    stoppedByUser_ = false;
    LONG r = connect(false);
    if (plRet) *plRet = r;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Disconnect() override {
    // Set before disconnect(), because status 11 reads it on another thread and could otherwise
    // ask for a reconnection right after the caller's stop.
    stoppedByUser_ = true;
    disconnect();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetConnectionStatus(VARIANT* pvData, LONG* plRet) override {
    clearOut(pvData);
    return notSupported(plRet);
  }
  HRESULT STDMETHODCALLTYPE GetDigitalIn(LONG, LONG* plData, LONG* plRet) override {
    if (plData) *plData = 0;
    return notSupported(plRet);
  }
  HRESULT STDMETHODCALLTYPE GetPtzPresetPosition(VARIANT* pvData, LONG* plRet) override {
    clearOut(pvData);
    return notSupported(plRet);
  }
  HRESULT STDMETHODCALLTYPE GetSnapShot(EPictureFormat, VARIANT* pvData, VARIANT* pvInfo, LONG* plRet) override {
    clearOut(pvData);
    clearOut(pvInfo);
    return notSupported(plRet);
  }
  HRESULT STDMETHODCALLTYPE GetUartData(BSTR* pbstrData, LONG, LONG, LONG* plRet) override {
    if (pbstrData) *pbstrData = nullptr;
    return notSupported(plRet);
  }
  HRESULT STDMETHODCALLTYPE GetUartDataBinary(VARIANT* pvData, LONG, LONG, LONG* plRet) override {
    clearOut(pvData);
    return notSupported(plRet);
  }
  HRESULT STDMETHODCALLTYPE RecallPtzPosition(BSTR, LONG, LONG* plRet) override { return notSupported(plRet); }
  HRESULT STDMETHODCALLTYPE SaveSnapShot(EPictureFormat, BSTR, LONG* plRet) override { return notSupported(plRet); }
  // Camera requests: the command after its prefix, percent-encoded, fire-and-forget.
  HRESULT STDMETHODCALLTYPE SendCameraCommand(BSTR bstrCMD, LONG, LONG* plRet) override {
    if (ptzUrl_.empty()) return setRet(plRet, kNoPtzPath);
    std::string cmd = ansi(text(bstrCMD));
    // The default for every command not named below, so an unknown word is sent as a move as well.
    // With the default PtzURL, "tele" gives "/cgi-bin/camctrl.cgi?zoom=tele".
    const char* prefix = "?move=";
    if (cmd == "tele" || cmd == "wide") prefix = "?zoom=";
    else if (cmd == "near" || cmd == "far" || cmd == "auto") prefix = "?focus=";
    else if (cmd == "pan" || cmd == "patrol" || cmd == "stop") prefix = "?auto=";
    // The 0 returned afterwards means that the request was handed over, not that the camera
    // carried it out.
    requests_.send(target(), ansi(ptzUrl_) + prefix + vorn::control::CameraRequest_Encode(cmd));
    return setRet(plRet, 0);
  }
  HRESULT STDMETHODCALLTYPE SendCameraCommandMap(LONG lX, LONG lY, ECoordinateType, LONG* plRet) override {
    SIZE area = videoAreaSize();
    // 5 and 25 are the left and top borders that layout() and the player channel also use. The far
    // edges are exclusive, so the scaled results stay below the nominal width and height.
    if (lX < 5 || lY < 25 || lX >= 5 + area.cx || lY >= 25 + area.cy) return setRet(plRet, kOutsidePicture);
    if (ptzUrl_.empty()) return setRet(plRet, kNoPtzPath);
    // Maps from the shown size to the nominal one. With a nominal 352 x 240 shown at 704 x 480, a
    // click at (357, 145) gives x = 0.5 * 352 = 176 and y = 0.5 * 120 = 60. The divisor cannot be
    // 0, since videoAreaSize() falls back to the nominal size.
    int x = static_cast<int>(static_cast<double>(videoSize_.cx) / area.cx * (lX - 5));
    int y = static_cast<int>(static_cast<double>(videoSize_.cy) / area.cy * (lY - 25));
    requests_.send(target(), ansi(ptzUrl_) + "?x=" + std::to_string(x) + "&y=" + std::to_string(y));
    return setRet(plRet, 0);
  }
  HRESULT STDMETHODCALLTYPE SendCameraCommandSpeed(ESpeedType eType, LONG lSpeed, LONG* plRet) override {
    if (ptzUrl_.empty()) return setRet(plRet, kNoPtzPath);
    const char* which = eType == ePanSpeed ? "&speedpan=" : eType == eTiltSpeed ? "&speedtilt=" : "&speedapp=";
    // Out-of-range speeds are limited, not refused: 9 is sent as 5 and -9 as -5, and plRet gives
    // no hint of it.
    LONG speed = lSpeed < -5 ? -5 : lSpeed > 5 ? 5 : lSpeed;
    requests_.send(target(), ansi(ptzUrl_) + "?" + which + std::to_string(speed));
    return setRet(plRet, 0);
  }
  HRESULT STDMETHODCALLTYPE SendDigitalOut(LONG, LONG, LONG* plRet) override { return notSupported(plRet); }
  HRESULT STDMETHODCALLTYPE SendUartCommand(BSTR, VARIANT_BOOL, LONG, LONG* plRet) override {
    return notSupported(plRet);
  }
  HRESULT STDMETHODCALLTYPE SendUartCommandBinary(VARIANT, VARIANT_BOOL, LONG, LONG* plRet) override {
    return notSupported(plRet);
  }
  HRESULT STDMETHODCALLTYPE SavePresetPosition(BSTR, LONG, LONG* plRet) override { return notSupported(plRet); }
  HRESULT STDMETHODCALLTYPE RestoreControlHandle(LONG* plRet) override { return notSupported(plRet); }

  // The persisted Url: without the password of its user information.
  HRESULT savedUrl(BSTR* v) { return copyOut(withoutPassword(url_), v); }

 private:
  vorn::com::TypeInfoCache& typeInfoCache() override { return typeInfo; }

  HRESULT currentPort(LONG* v) { return valueOut<LONG>(controlPort_, v); }
  // The control window's messages (the control base's procedure takes the rest).
  static LRESULT controlProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    // The stored pointer is one to the base, which is not the first base class of ZeltCtrl. The
    // static_cast below moves it to the start of the object; reading it directly as a ZeltCtrl
    // pointer would give a wrong address.
    auto* base = reinterpret_cast<Base*>(GetWindowLongPtr(hwnd, GWLP_USERDATA));
    if (base) {
      LRESULT result = 0;
      if (static_cast<ZeltCtrl*>(base)->onMessage(msg, wp, lp, &result)) return result;
    }
    return CallWindowProc(baseProc_, hwnd, msg, wp, lp);
  }
  bool onMessage(UINT msg, WPARAM wp, LPARAM lp, LRESULT* result);
  void onClick(LPARAM lp) {
    // For the remaining handler values the click is left to the base procedure alone.
    if (clickHandler_ != clickHandleSelf && clickHandler_ != clickHandleSendEvent) return;
    LONG ret = 0;
    IZeltCtrl* self = this;
    // Mouse coordinates are signed 16-bit values, so a position left of or above the window has to
    // stay negative for the border test to reject it. The result is dropped: a click outside the
    // picture simply does nothing.
    self->SendCameraCommandMap(static_cast<SHORT>(LOWORD(static_cast<uintptr_t>(lp))),
                               static_cast<SHORT>(HIWORD(static_cast<uintptr_t>(lp))), eCoordAbsolute, &ret);
  }

  // Window creation: language, video window, settings, panes, engines, the automatic connect.
  void onCreate(HWND w);
  void releaseWindowParts();
  int createEngines();
  void applyLanguage(const Text& code);
  void applyControlType();
  void layout(int width, int height);
  void refreshButtons();
  // Gives an empty text while no texts are loaded, so drawing and notices need no test of their
  // own.
  const char* textOf(int n) { return lang_ ? LangRes_GetString(lang_, n) : ""; }

  // Connection lifecycle.
  LONG connect(bool automatic);
  LONG startSession();
  void disconnect();
  void teardown();
  void notice(int type, LPARAM value);
  void closeFollowUp();
  void startJpeg();
  // kind uses the numbering of mediaMode_, not that of the session's mediaType; status()
  // translates between the two.
  void setMediaKind(int kind, uint32_t extra = 0) {
    if (channel_) AVPlayer_SetChannelOptions(channel_, 0x40 | extra, 0, 0, 0, 0, 0, 0, 0, kind, nullptr);
  }
  void post(UINT msg, WPARAM wp, LPARAM lp) {
    // Loaded once, so the test and the post use the same handle even if the window's thread clears
    // ctlWnd_ in between. Posting instead of sending matters: teardown() blocks the window's
    // thread until status 11, and a callback that sent a message there would wait on it in turn.
    HWND h = ctlWnd_;
    if (h && IsWindow(h)) PostMessage(h, msg, wp, lp);
  }
  void uiWork(WPARAM what) { post(kMsgUiWork, what, 0); }
  void resetOsd() {
    // The stream client's thread resets the animation while the render thread steps it in
    // display().
    std::lock_guard<std::mutex> g(osdLock_);
    osd_.reset();
  }
  static int32_t onStatus(void* user, int32_t type, intptr_t info, intptr_t value) {
    static_cast<ZeltCtrl*>(user)->status(type, info, value);
    return 0;
  }
  void status(int32_t type, intptr_t info, intptr_t value);
  static int32_t onFrame(vorn::control::FrameRecord* frame, void* user);
  static void onPlayerEvent(void* user, int32_t type, intptr_t v1, intptr_t v2);
  static void onDisplay(void* user, PlayerDisplayInfo* d);
  void display(PlayerDisplayInfo* d);
  void setZoomWord(UINT msg, WPARAM wp, LPARAM lp);
  void setZoomRegion();

  static HRESULT setRet(LONG* plRet, LONG v) {
    if (plRet) *plRet = v;
    return S_OK;
  }
  // Built anew from the properties for each camera request, so a changed host, port or credential
  // counts from the next request. The JPEG worker gets its copy in startJpeg() and keeps it until
  // the next start.
  vorn::control::CameraTarget target() const {
    vorn::control::CameraTarget t;
    t.host = ansi(host_);
    t.user = ansi(user_);
    t.password = ansi(password_);
    t.port = httpPort_;
    return t;
  }
  // The picture area: the laid-out video area, the nominal size until there is one.
  SIZE videoAreaSize() const {
    LONG w = videoArea_.right - videoArea_.left, h = videoArea_.bottom - videoArea_.top;
    if (w <= 0 || h <= 0) return videoSize_;
    return {w, h};
  }
  // Window, panes, engines and connection state. The status and frame callbacks run on the
  // stream client's threads: they touch atomics, the player and posted messages only.
  std::atomic<HWND> ctlWnd_{nullptr};
  // True from onCreate() to the end of releaseWindowParts(). Setters such as put_Language() test
  // it to decide whether to apply a value at once or leave it for onCreate().
  bool created_ = false;
  LangRes* lang_ = nullptr;
  HWND video_ = nullptr;
  std::unique_ptr<vorn::control::MotionPane> motionPane_;
  std::unique_ptr<vorn::control::SettingsPane> settingsPane_;
  std::unique_ptr<vorn::control::DownloadSettingsPane> downloadPane_;
  std::unique_ptr<vorn::control::BottomPane> bottom_;
  vorn::control::StreamClient* client_ = nullptr;
  vorn::control::StreamSession* session_ = nullptr;
  AVPlayer* player_ = nullptr;
  AVPlayerChannel* channel_ = nullptr;
  // Signals that no session is left to wait for. Status 11 sets it, teardown() sets it itself when
  // idle, and startSession() clears what an earlier session left behind.
  vorn::control::TransportEvent* closeEvent_ = nullptr;
  // startSession() sets 1, status 0, 14 or 16 sets 2, disconnect() sets 3 and status 11 returns it
  // to 0. connect() starts nothing unless it is 0, so a session still stopping blocks a new one.
  std::atomic<int> state_{0};  // 0 idle, 1 started, 2 streaming, 3 stopping
  // sessionUp_ limits reconnection to sessions that got as far as status 0; closing_ keeps status
  // 11 from posting work to a window that is being taken down.
  std::atomic<bool> automatic_{false}, sessionUp_{false}, closing_{false}, firstFrame_{false};
  std::atomic<bool> noSoundCard_{false}, audioRefused_{false};
  // In mediaMode_ the bit 2 allows listening, and bit 4 of privilege_ is needed for talking;
  // refreshButtons() combines them with the state.
  std::atomic<int> mediaMode_{0}, privilege_{0};
  std::atomic<int> reconnectCount_{0};
  std::atomic<uint64_t> lastAudio_{0};  // seconds << 32 | milliseconds
  // Guards the two strings below: the window's thread and the status callback write them,
  // display() reads them.
  std::mutex titleLock_;
  std::string title_, sessionHost_;  // what the overlay shows, for the render thread
  // The picture area's size again, as atomics, because videoArea_ is a plain RECT and display()
  // runs on the player's side.
  std::atomic<int> areaW_{0}, areaH_{0};
  std::mutex osdLock_;
  vorn::control::OsdAnimation osd_;
  // The size reported by the player, used for the zoom region. It is separate from videoSize_, the
  // nominal size chosen through VSize, which serves the click coordinates.
  SIZE pictureSize_{352, 288};  // the camera's picture (3033)
  int zoomFactor_ = 100;
  POINT zoomOrigin_{0, 0};
  std::unique_ptr<vorn::control::JpegWorker> jpeg_;
  // Talk-back. The lifecycle creates it with the window (talk_.create()), gives it the session
  // (talk_.setSession) with ZeltTalk::talkData and &talk_ as the session's talk-back data callback,
  // passes the talk statuses on (talkStatus) and releases its capture before the session goes.
  struct TalkLink final : vorn::control::TalkHost {
    explicit TalkLink(ZeltCtrl& c) : c(c) {}
    void post(uint32_t message, uintptr_t w, intptr_t l) override {
      HWND h = c.window();
      if (h && IsWindow(h)) PostMessage(h, message, w, l);
    }
    // From the status thread too: the window's thread does them.
    void repaint() override { c.uiWork(kUiRepaint); }
    void refreshButtons() override { c.uiWork(kUiButtons); }
    void releaseCursorClip() override { ClipCursor(nullptr); }
    int32_t serverAudioMode() override { return c.serverAudioMode_.load(); }
    void setPlayback(int32_t on) override {
      if (AVPlayerChannel* ch = c.channel_)
        AVPlayer_SetChannelOptions(ch, PLAYER_OPT_SOUND, 0, on, 0, 0, 0, 0, 0, 0, nullptr);
    }
    void applyAudio(int32_t on, uint32_t level) override {
      AVPlayerChannel* ch = c.channel_;
      // Nothing is sent outside streaming; a new channel gets its volume and sound state from
      // settings_ in createEngines().
      if (ch && c.state_ == 2)
        AVPlayer_SetChannelOptions(ch, PLAYER_OPT_SOUND | PLAYER_OPT_VOLUME, 0, on, 0, 0, 0, 0, level, 0, nullptr);
    }
    int32_t settingsInstance() override { return static_cast<int32_t>(c.controlId_); }
    ZeltCtrl& c;
  };
  // The talk part of the status callback (stream client's thread): 15 and 22 refused, 17 the
  // camera takes the talk channel, 18 it stopped.
  void talkStatus(int32_t type, intptr_t info) {
    switch (type) {
      case 22:
        // Status 22 may bring a new audio mode; 0 means none came, and the known mode stays. It
        // then goes on as a refusal exactly like 15.
        if (info) serverAudioMode_ = static_cast<int32_t>(info);
        uiWork(kUiRepaint);
        [[fallthrough]];
      case 15: talk_.onTalkRefused(type); break;
      case 17: talk_.onTalkStreaming(); break;
      case 18: talk_.onTalkStopped(); break;
      default: break;
    }
  }
  // The motion windows' view of the control (the pane and texts come with the window).
  void linkMotion() {
    // Filled in again before each load, because pane and texts are new after every window creation
    // and releaseWindowParts() sets them to null.
    vorn::control::MotionLink& l = motion_.link();
    l.control = window();
    l.pane = motionPane_.get();
    l.texts = lang_;
    l.requests = &requests_;
    // The two functions read the properties when they are called, so a host or SetMD path changed
    // after the load is still followed.
    l.target = [this] { return target(); };
    l.setPath = [this] { return ansi(setMdUrl_); };
  }
  LONG loadMotion() {
    linkMotion();
    return motion_.load(ansi(getMdUrl_));
  }

  ULONG borderColor_ = 0;
  Text url_, host_, remoteId_, user_, password_, pageUrl_;
  uint16_t httpPort_ = 80;
  int16_t controlPort_ = 5001;
  Text digitalInUrl_ = u"/cgi-bin/getdi.cgi", digitalOutUrl_ = u"/cgi-bin/setdo.cgi", ptzUrl_ = u"/cgi-bin/camctrl.cgi",
       getMdUrl_ = u"/cgi-bin/admin/getmd.cgi", setMdUrl_ = u"/cgi-bin/admin/setmd.cgi",
       uartUrl_ = u"/cgi-bin/senddata.cgi", presetUrl_ = u"/cgi-bin/admin/preset.cgi", recallUrl_ = u"/cgi-bin/recall.cgi";
  Text vsize_;
  SIZE videoSize_{352, 240};
  Text language_ = u"Auto", regkeyRoot_;
  EControlType controlType_ = eCtrlNormal;
  VARIANT_BOOL autoReconnect_ = VARIANT_TRUE;
  // Milliseconds, passed to SetTimer as they are: by default 15 seconds lie between a close and
  // the new attempt.
  LONG reconnectWait_ = 15000;
  EClickEventHandler clickHandler_ = clickHandleSelf;
  VARIANT_BOOL stretch_ = VARIANT_TRUE, deblocking_ = VARIANT_FALSE;
  VARIANT_BOOL display_ = VARIANT_TRUE, decodeAudio_ = VARIANT_TRUE, decodeVideo_ = VARIANT_TRUE;
  VARIANT_BOOL showErrors_ = VARIANT_TRUE;
  VARIANT_BOOL notifyAudio_ = VARIANT_FALSE, notifyVideo_ = VARIANT_FALSE;
  EPictureFormat imageFormat_ = ePicFmtBmp;
  EMediaType mediaType_ = eMediaAV;
  HWND drawHwnd_ = nullptr;
  RECT videoArea_{0, 0, 0, 0};
  LONG controlId_ = 0;
  ULONG titleBarColor_ = 0, titleTextColor_ = 0xFFFFFF;
  LONG leftTitleSpace_ = 2, rightTitleSpace_ = 2;
  VARIANT_BOOL userDateFormat_ = VARIANT_FALSE;
  EDisplayTimeFormat timeFormat_ = eTimeFmtNormal;
  VARIANT_BOOL zoomEdit_ = VARIANT_TRUE, zoomEnableChk_ = VARIANT_TRUE;
  bool zoomFactorSet_ = false;
  int zoomReset_ = 0;
  EConnProtocol currentProtocol_ = eProtNone;
  vorn::control::ControlSettings settings_;
  bool pageKnown_ = false;
  // Set by Disconnect() and cleared by Connect(). While it is true, no reconnect timer is set and
  // notices 1 and 3 are held back.
  std::atomic<bool> stoppedByUser_{false};
  HWND subclassed_ = nullptr;
  // One value for all instances, so it relies on the control base giving every control window the
  // same procedure.
  static inline WNDPROC baseProc_ = nullptr;  // the control base's window procedure
  vorn::control::MotionWindows motion_;
  std::atomic<int32_t> serverAudioMode_{0};  // status 12
  // Declared before talk_, whose initializer takes a reference to it; settings_ stands above both
  // for the same reason. Members are built in declaration order, so moving them would change what
  // talk_ finds.
  TalkLink talkLink_{*this};
  vorn::control::ZeltTalk talk_{talkLink_, settings_};
  vorn::control::CameraRequests requests_;  // last: its requests end before the rest goes
};

// Percent escapes decoded ("%" and two hexadecimal digits become that byte).
std::string unescape(const std::string& s) {
  // Gives -1 for anything that is no hexadecimal digit, which the caller uses as its validity
  // test.
  auto hex = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1; };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits have to exist and be valid, otherwise the "%" is copied as it stands: "100%" and
    // "%zz" come out unchanged, while "%41b" becomes "Ab".
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      // Jumps over the digits, so a decoded byte is not looked at again: "%2541" becomes "%41",
      // not "A".
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// N is deduced from the target array, so the size cannot be given wrongly. A longer text is cut,
// not refused: a field of 8 takes 7 characters and the closing zero.
template <size_t N>
void copyField(char (&to)[N], const std::string& from) {
  size_t n = std::min(from.size(), N - 1);
  std::memcpy(to, from.data(), n);
  to[n] = 0;
}

// Builds everything that belongs to one window, and the order carries meaning: ctlWnd_ comes first
// because post() drops messages without it, the settings are loaded before the bottom pane and the
// player take their volume from them, and the panes exist before createEngines() uses the
// navigator windows of the bottom pane.
void ZeltCtrl::onCreate(HWND w) {
  if (created_) return;
  created_ = true;
  ctlWnd_ = w;
  if (!closeEvent_) vorn::control::Event_Create(&closeEvent_, 0);
  LangRes_Create(w, &lang_);
  // A plain child window: the drawing layer paints its own "STATIC" controls itself, over
  // what the player draws.
  WNDCLASS wc{};
  wc.lpfnWndProc = &DefWindowProc;
  wc.lpszClassName = kVideoWindowClass;
  // Fails when an earlier instance already registered the class; the result is ignored because the
  // existing registration serves just as well.
  RegisterClass(&wc);
  // Created without WS_VISIBLE and with a provisional size; layout() gives it its real size and
  // applyControlType() shows it.
  video_ = CreateWindowEx(0, kVideoWindowClass, "", WS_CHILD | WS_CLIPSIBLINGS, 0, 0, 100, 100, w, nullptr, nullptr,
                          nullptr);
  std::wstring root(regkeyRoot_.begin(), regkeyRoot_.end());
  // Has to precede Load(), so that the loading already goes by this root.
  settings_.SetRootWord(root.c_str());
  settings_.Load(controlId_);
  motionPane_ = std::make_unique<vorn::control::MotionPane>();
  motionPane_->Create(w, 0, 0);
  // Called here and again after the bottom pane is made, because applyLanguage() skips a pane that
  // has no window yet: the first call serves the motion pane, the second also the zoom texts.
  // Outside user mode the texts are English whatever Language says.
  applyLanguage(userMode() ? language_ : Text(u"EN"));
  settingsPane_ = std::make_unique<vorn::control::SettingsPane>();
  settingsPane_->Create(w, 0, 0);
  downloadPane_ = std::make_unique<vorn::control::DownloadSettingsPane>();
  downloadPane_->Create(w, 0, 0);
  bottom_ = std::make_unique<vorn::control::BottomPane>();
  bottom_->SetAudioState(settings_.Volume, settings_.PlayMute != 0, settings_.RecMute != 0);
  bottom_->SetTalkStyle(settings_.TalkButtonStyle);
  bottom_->Create(w, 0, 0);
  bottom_->zoom().SetZoom(100, true);
  applyLanguage(userMode() ? language_ : Text(u"EN"));
  put_DigitalZoomEdit(zoomEdit_);
  put_DigitalZoomEnableChk(zoomEnableChk_);
  RECT r{};
  GetClientRect(w, &r);
  layout(r.right + 1, r.bottom + 1);
  refreshButtons();
  // The worker's pictures enter the same player channel as the stream's frames. The channel is
  // tested because the worker exists before createEngines() has made one.
  jpeg_ = std::make_unique<vorn::control::JpegWorker>(requests_, [this](const MediaFrameInfo& f) {
    if (channel_) AVPlayer_InputFrame(channel_, &f);
  });
  // After a failure the panes and texts stay, but there is neither talk-back nor an automatic
  // connection.
  if (createEngines() != 0) return;
  talk_.create();  // without capture talk stays unavailable; the session still runs
  // The automatic start needs a page address that supplied the host. connect() still returns
  // without a session when Url is empty.
  if (controlType_ != eCtrlClientSet && pageKnown_ && state_ == 0) connect(true);
  applyControlType();
}

// The session, engines, capture, JPEG worker, panes and texts of a destroyed window, in the
// order of the destruction.
void ZeltCtrl::releaseWindowParts() {
  // Set before anything stops, so that the status 11 caused by teardown() posts neither repaints
  // nor a reconnection.
  closing_ = true;
  // The worker feeds the player channel, so it has to stand still before teardown() deletes that
  // channel.
  if (jpeg_) jpeg_->stop();
  talk_.releaseCapture();
  // Comes before the panes are released, because the player channel was given windows of the
  // bottom pane's navigator. With nothing created it finds state 0 and no engines and returns
  // quickly, so the destructor can call this method at any time.
  teardown();
  talk_.closeEncoder();
  jpeg_.reset();
  motion_.clear();
  vorn::control::MotionLink& link = motion_.link();
  link.control = nullptr;  // the window, pane and texts go here
  link.pane = nullptr;
  link.texts = nullptr;
  ctlWnd_ = nullptr;
  // A child window is destroyed together with its parent, so only the handle needs forgetting.
  video_ = nullptr;
  bottom_.reset();
  downloadPane_.reset();
  settingsPane_.reset();
  motionPane_.reset();
  if (lang_) LangRes_Release(&lang_);
  subclassed_ = nullptr;
  sessionUp_ = false;
  // Cleared again because the object may be activated once more, and status 11 has to post its
  // work then.
  closing_ = false;
  created_ = false;
}

// Makes the stream client, the player, a session and the player channel, in that order. Each
// failure undoes what was made before it and returns its own negative number, from -1 for the
// client to -4 for the channel.
int ZeltCtrl::createEngines() {
  using namespace vorn::control;
  if (StreamClient_Create(&client_, 1, &onStatus, &onFrame, 0x307, pageKnown_ ? 0x40 : 0, kStreamClientVersion) != 0)
    return -1;
  int32_t r = AVPlayer_Initial(&player_, &onPlayerEvent, &onDisplay, window(), 2, 0, 0x4000104, 0x12);
  // Accepted as a player without sound: the picture still works, and noSoundCard_ changes the
  // texts in onDraw() and display().
  if (r == 0x60101) noSoundCard_ = true;
  else if (r != 0) {
    player_ = nullptr;
    StreamClient_Destroy(&client_);
    return -2;
  }
  if (StreamClient_CreateSession(client_, &session_) != 0) {
    StreamClient_Destroy(&client_);
    AVPlayer_Release(&player_);
    return -3;
  }
  talk_.setSession(session_);
  PlayerChannelParams p{};
  p.flags = 0x5DFC;
  p.eventUser = this;
  p.displayUser = this;
  // Maps the stored volume to the player's scale: 1 gives 3416 and 100 gives 5000, while 0 or less
  // gives 0 instead of 3400.
  p.volume = settings_.Volume <= 0 ? 0 : static_cast<uint32_t>(3400 + 16 * settings_.Volume);
  // The borders repeat the numbers in layout(), which takes 10 off the width and 30 off the
  // height. If they differ, clicks and overlay no longer fit the picture.
  p.borderLeft = 5;
  p.borderRight = 5;
  p.borderTop = 25;
  p.borderBottom = 5;
  p.window = video_;
  p.soundOn = settings_.PlayMute ? 0 : 1;
  p.motionDrawing = 1;
  p.alertColour = 0;
  p.normalColour = -1;
  if (AVPlayer_CreateChannel(player_, &channel_, p) != 0) {
    channel_ = nullptr;
    // Nothing has been started, so teardown() finds state 0, sets the event itself and does not
    // wait. It also takes the session back from talk_.
    teardown();
    return -4;
  }
  AVPlayer_SetChannelParam(channel_, 1, deblocking_ ? 1 : 0, 0);
  AVPlayer_SetChannelParam(channel_, 2, 1, 0);
  AVPlayer_SetChannelParam(channel_, 3, stretch_ ? 1 : 0, 0);
  AVPlayer_SetChannelParam(channel_, 5, 1, 0);
  PlayerZoomBlock z{};
  z.previewUseWindow = 1;
  z.previewWindow = bottom_->zoom().navigator().hwnd();
  z.frameUseWindow = 1;
  z.frameWindow = bottom_->zoom().navigator().frame().hwnd();
  for (int i = 0; i < 4; ++i) z.previewMargins[i] = z.further[i] = 4;
  // All six low bits ask for all parts of the block; the parts that need a navigator window are
  // taken out when that window is missing.
  uint32_t parts = 63;
  if (!z.previewWindow) parts &= ~uint32_t{PLAYER_ZOOM_PREVIEW_AREA};
  if (!z.frameWindow) parts &= ~uint32_t{PLAYER_ZOOM_FRAME};
  AVPlayer_SetChannelParam(channel_, 11, reinterpret_cast<intptr_t>(&z), parts);
  // onCreate() made this call already, but without a channel setZoomWord() returned at once; the
  // repetition brings the setting to the player.
  put_DigitalZoomEnableChk(zoomEnableChk_);
  return 0;
}

void ZeltCtrl::applyLanguage(const Text& code) {
  if (!lang_) return;
  std::string c = ansi(code);
  // There is no detection behind "Auto": it selects English, as an empty code does.
  if (c.empty() || c == "Auto") c = "EN";
  LangRes_SelectLanguage(window(), lang_, c.c_str());
  if (motionPane_ && motionPane_->hwnd()) {
    motionPane_->SetTexts(textOf(20), textOf(21), textOf(22), textOf(23), textOf(14));
  }
  if (bottom_ && bottom_->hwnd()) {
    bottom_->SetZoomTexts(textOf(58), textOf(58), textOf(58), textOf(59));
  }
}

void ZeltCtrl::applyControlType() {
  HWND w = window();
  if (!w) return;
  RECT r{};
  GetClientRect(w, &r);
  layout(r.right + 1, r.bottom + 1);
  auto show = [](vorn::control::WindowObject* o, bool on) {
    if (o && o->hwnd()) ShowWindow(o->hwnd(), on ? SW_SHOW : SW_HIDE);
  };
  show(motionPane_.get(), controlType_ == eCtrlMotion);
  show(settingsPane_.get(), controlType_ == eCtrlClientSet);
  show(downloadPane_.get(), controlType_ == eCtrlClientSetDL);
  if (bottom_) bottom_->Show(controlType_ == eCtrlNormal ? SW_SHOW : SW_HIDE);
  if (video_) ShowWindow(video_, controlType_ < 3 ? SW_SHOW : SW_HIDE);
  // Saved motion windows are fetched only in user mode; any other control type clears those loaded
  // before.
  if (userMode() && motionPane_) {
    if (controlType_ == eCtrlMotion) {
      const LONG r = loadMotion();
      if (r < 0) post(kMsgNotice, static_cast<WPARAM>(r), 0);
    } else {
      motion_.clear();
    }
  }
  // Showing the client settings ends a running session; disconnect() does nothing when there is
  // none.
  if (controlType_ == eCtrlClientSet) disconnect();
}

void ZeltCtrl::layout(int width, int height) {
  // The settings pane takes the place of the video, so the video window and the picture area keep
  // their last values.
  if (controlType_ == eCtrlClientSet) {
    if (settingsPane_) width = settingsPane_->Place(width, height) - 2;
    return;
  }
  if (controlType_ == eCtrlMotion) {
    if (motionPane_) width = motionPane_->Place(width, height) - 2;
  } else if (bottom_) {
    // The bottom pane is placed for the other types too, but its result shortens the video only
    // where the pane is visible.
    int h = bottom_->Place(width, height);
    if (controlType_ == eCtrlNormal) height = h;
  }
  if (video_) MoveWindow(video_, 0, 0, width, height, TRUE);
  // A video window of 362 x 270 gives the area (5, 25) to (357, 265), which is a picture of 352 x
  // 240. Very small sizes end at 0, not below, and videoAreaSize() then answers with the nominal
  // size.
  videoArea_ = {5, 25, 5 + std::max(width - 10, 0), 25 + std::max(height - 30, 0)};
  areaW_ = std::max(width - 10, 0);
  areaH_ = std::max(height - 30, 0);
  motion_.setPictureArea(areaW_, areaH_);
  if (window()) InvalidateRect(window(), nullptr, TRUE);
}

// Touches pane windows, so the callbacks of the stream client ask for it through kUiButtons
// instead of calling it.
void ZeltCtrl::refreshButtons() {
  if (!bottom_) return;
  const bool streaming = state_ == 2;
  const int talk = talk_.state();
  // Talking needs permission bit 4, a server audio mode up to 3, a streaming session and a talk
  // state other than 1 and 3. Listening needs just the streaming state and the audio bit of
  // mediaMode_.
  const bool canTalk = (privilege_ & 4) && serverAudioMode_ <= 3 && streaming && talk != 1 && talk != 3;
  const bool canListen = streaming && (mediaMode_ & 2);
  bottom_->EnableAudio(canTalk, canListen);
  const int mode = mediaMode_;
  bottom_->zoom().EnableZoomControls(!(mode == 1 || mode == 3), false);
}

LONG ZeltCtrl::connect(bool automatic) {
  mediaMode_ = 0;
  talk_.reset();
  motion_.clear();
  // A session that is started, streaming or still stopping counts as success, so 0 does not prove
  // that this call began one.
  if (state_ != 0) return 0;
  if (url_.empty()) return kNoUrl;
  {
    std::lock_guard<std::mutex> g(titleLock_);
    title_.clear();
  }
  audioRefused_ = false;
  // Read when status 10 arrives: that notice is shown for a connection someone asked for and left
  // out for an automatic one.
  automatic_ = automatic;
  return startSession();
}

LONG ZeltCtrl::startSession() {
  using namespace vorn::control;
  firstFrame_ = false;
  // The event may still be set from the close of the previous session. Left set, it would let
  // teardown() go on without waiting for the close of this one.
  if (closeEvent_) Event_Wait(closeEvent_, 0);  // reset
  SessionParams p{};
  copyField(p.host, ansi(host_));
  {
    std::lock_guard<std::mutex> g(titleLock_);
    // A copy for the overlay, so the connecting text keeps naming this session's host even if a
    // property changes host_ meanwhile.
    sessionHost_ = ansi(host_);
  }
  // Credentials are decoded here and not when the URL is parsed, so a character with a meaning in
  // URLs can be written as an escape, such as %40 for "@".
  copyField(p.user, unescape(ansi(user_)));
  copyField(p.password, unescape(ansi(password_)));
  int media = settings_.MediaOption;
  if (media == 0 || media > 3) settings_.MediaOption = media = 3;
  // With single JPEG the pictures come from the JPEG worker, so the picture bit is withheld from
  // the session: 3 becomes 1 and 2 becomes 0. settings_.MediaOption keeps the bit, and status()
  // looks there to see whether pictures are wanted.
  if (settings_.StreamingOpt == eStOpSingleJpeg) media &= ~2;
  p.mediaType = media;
  p.port = httpPort_;
  p.transport = settings_.ProtocolOpt == 1 ? 2 : 0;
  p.upstreamCodec = 512;
  copyField(p.model, kCameraModel);
  p.statusUser = this;
  p.frameUser = this;
  p.talkCallback = &vorn::control::ZeltTalk::talkData;
  p.talkUser = &talk_;
  p.options = kSessionParamsMask;
  // The channel is started first, so the session's first frames find it running.
  if (!channel_ || AVPlayer_StartChannel(channel_, 1) != 0) return kChannelStartFailed;
  if (StreamClient_SetSessionParams(session_, &p) != 0) return kParamsRefused;
  if (StreamClient_StartSession(session_) != 0) return kChannelStartFailed;
  state_ = 1;
  return 0;
}

void ZeltCtrl::disconnect() {
  int s = state_;
  // Idle and already stopping sessions are left alone, which lets several callers ask for the stop
  // without repeating it.
  if (s != 1 && s != 2) return;
  state_ = 3;
  vorn::control::StreamClient_StopTalk(session_);
  // Blocks the calling thread for 400 ms between the end of the talk and the end of the session;
  // called from a message, that is the window's thread.
  Sleep(400);
  // Returning from here does not mean the session is closed. state_ stays 3 until status 11, so a
  // connect() made straight afterwards starts nothing.
  vorn::control::StreamClient_StopSession(session_);
}

void ZeltCtrl::teardown() {
  using namespace vorn::control;
  int s = state_;
  // With no session running no status 11 will come, so the event is set here; otherwise the wait
  // below would last its full 10 seconds. In state 3 the stop has been asked for already and only
  // the wait remains.
  if (s == 0) {
    if (closeEvent_) Event_Set(closeEvent_);
  } else if (s == 1 || s == 2) {
    disconnect();
  }
  // Waits at most 10 seconds for status 11, which comes on another thread, and then goes on
  // whether or not it came.
  if (closeEvent_) Event_Wait(closeEvent_, 10000);
  talk_.setSession(nullptr);
  // The stream side goes before the player, because onFrame() hands its frames to channel_. Within
  // each side the part goes before its owner: session before client, channel before player.
  if (session_) StreamClient_DestroySession(client_, &session_);
  if (client_) StreamClient_Destroy(&client_);
  if (channel_) AVPlayer_DeleteChannel(player_, &channel_);
  if (player_) AVPlayer_Release(&player_);
}

void ZeltCtrl::startJpeg() {
  if (!jpeg_) return;
  // Target, media mode and interval are handed over before start(), so the first picture request
  // already uses the values of this session.
  jpeg_->setTarget(target());
  jpeg_->setMediaMode(mediaMode_);
  jpeg_->setSecondsPerFrame(settings_.SecPerJpegFrame);
  jpeg_->setSession(true);
  jpeg_->start();
}

void ZeltCtrl::status(int32_t type, intptr_t info, intptr_t value) {
  HWND h = ctlWnd_;
  // Without a window there is nothing to report to, except for status 11: teardown() waits for the
  // event that it sets.
  if ((!h || !IsWindow(h)) && type != 11) return;
  const bool singleJpeg = settings_.StreamingOpt == eStOpSingleJpeg;
  switch (type) {
    case 0: {
      resetOsd();
      lastAudio_ = 0;
      const auto* r = reinterpret_cast<const vorn::control::SetupRecord*>(info);
      const int media = r ? r->mediaType : 0;
      // The two numberings are swapped: in mediaType 1 is sound and 2 the picture, in mediaMode_ 1
      // is the picture and 2 sound. So 3 stays 3, 1 becomes 2, and everything else, a missing
      // record included, becomes 1.
      int mode = media == 3 ? 3 : media == 1 ? 2 : 1;
      if (singleJpeg && (settings_.MediaOption & 2)) {
        // The session itself carries no pictures here, so the picture bit is added for the JPEG
        // worker: sound alone, mode 2, becomes 3. mediaMode_ is stored before startJpeg() because
        // that method reads it.
        mode |= 1;
        mediaMode_ = mode;
        startJpeg();
      }
      mediaMode_ = mode;
      setMediaKind(mode);
      state_ = 2;
      sessionUp_ = true;
      uiWork(kUiRepaint | kUiButtons);
      break;
    }
    case 1:
    case 3:
      if (!stoppedByUser_) post(kMsgNotice, type, 0);
      break;
    case 5:
      // Changes the setting for later sessions, which then start with transport 0; the notice
      // tells the user about it.
      settings_.ProtocolOpt = 2;
      post(kMsgNotice, 5, value);
      break;
    case 8: {
      std::lock_guard<std::mutex> g(titleLock_);
      const char* t = reinterpret_cast<const char*>(info);
      // The length is bounded before the copy, so the text needs no closing zero within its first
      // 47 bytes, and a longer title is cut there.
      title_ = t ? std::string(t, strnlen(t, kTitleRoom)) : std::string();
      break;
    }
    case 10:
      if (!automatic_) post(kMsgNotice, 10, static_cast<LPARAM>(info));
      break;
    case 11: {
      const int was = state_;
      if (channel_) {
        AVPlayer_StopChannel(channel_);
        if (was >= 1 && was <= 3) AVPlayer_SetChannelOptions(channel_, 0x400, 0, 0, 0, 0, 0, 0, 0, 0, nullptr);
      }
      if (jpeg_) jpeg_->setSession(false);
      // Set before the event, so that a thread released from teardown()'s wait already finds the
      // control idle.
      state_ = 0;
      if (closeEvent_) vorn::control::Event_Set(closeEvent_);
      if (closing_) break;
      WPARAM work = kUiButtons | kUiRepaintVideo;
      // A reconnection needs a session that was up and no stop by the user. Status 21 clears
      // sessionUp_, so the close that follows it brings none.
      if (!stoppedByUser_ && sessionUp_) work |= kUiCloseFollowUp;
      uiWork(work);
      post(kMsgClosed, 2, 1);
      break;
    }
    case 12:
      serverAudioMode_ = static_cast<int>(info);
      uiWork(talk_.state() == 0 ? (kUiButtons | kUiRepaint) : kUiRepaint);
      break;
    case 13:
      post(kMsgNotice, 13, static_cast<LPARAM>(info));
      break;
    case 14:
      post(kMsgNotice, 14, static_cast<LPARAM>(info));
      audioRefused_ = true;
      mediaMode_ = 0;
      resetOsd();
      // The session goes on without the refused sound if bit 4 is granted and the audio mode is
      // not 4. notice() makes the same test for 14 and disconnects otherwise, so the two
      // conditions have to stay alike.
      if ((privilege_ & 4) && serverAudioMode_ != 4) {
        if (singleJpeg && (settings_.MediaOption & 2)) {
          mediaMode_ = 1;
          setMediaKind(1);
          state_ = 2;
          startJpeg();
        } else {
          setMediaKind(2, 0x400);
          state_ = 2;
        }
      }
      uiWork(kUiButtons);
      break;
    case 15:
    case 22:
    case 17:
    case 18:
      talkStatus(type, info);
      break;
    case 16:
      privilege_ = static_cast<int>(info);
      // With pictures alone and single JPEG the session asks for no media at all, so the arrival
      // of the permissions is taken as the start of streaming.
      if (singleJpeg && settings_.MediaOption == 2) {
        mediaMode_ = 1;
        setMediaKind(1);
        state_ = 2;
        uiWork(kUiButtons);
        startJpeg();
      }
      break;
    case 21:
      sessionUp_ = false;
      post(kMsgNotice, 21, 0);
      break;
    default:
      break;
  }
}

int32_t ZeltCtrl::onFrame(vorn::control::FrameRecord* frame, void* user) {
  auto* me = static_cast<ZeltCtrl*>(user);
  if (!me->channel_ || !frame) return 0;
  // This result is passed on as SESSION_W_FRAME_LATER, before any bookkeeping, so a frame the
  // player did not take counts neither as the first frame nor as the latest audio.
  if (AVPlayer_InputFrame(me->channel_, &frame->info) == static_cast<int32_t>(0x8006010C))
    return vorn::control::SESSION_W_FRAME_LATER;
  // exchange() lets a single frame per session ask for the repaint, even if frames arrive on more
  // than one thread; startSession() clears the flag.
  if (!me->firstFrame_.exchange(true)) me->uiWork(kUiRepaintVideo);
  if ((frame->info.codec & kMediaVideoMask) == 0) {
    // Widened to 64 bits before the shift, so the seconds land in the upper half. One atomic value
    // keeps seconds and milliseconds from being read as a mixed pair.
    me->lastAudio_ = (uint64_t{frame->info.seconds} << 32) | frame->info.milliseconds;
    if (me->jpeg_) me->jpeg_->noteAudio(frame->info.seconds, frame->info.milliseconds);
  }
  return 0;
}

void ZeltCtrl::onPlayerEvent(void* user, int32_t type, intptr_t v1, intptr_t v2) {
  auto* me = static_cast<ZeltCtrl*>(user);
  if (!me) return;
  if (type == 6 && v1 && v2)
    me->motion_.onLevels(me->controlType_ == eCtrlMotion, reinterpret_cast<const uint8_t*>(v1),
                         reinterpret_cast<const uint8_t*>(v2));
  // Width and height travel in the message, because pictureSize_ and the zoom controls belong to
  // the window's thread.
  if (type == 3) me->post(kMsgVideoSize, static_cast<WPARAM>(v1), static_cast<LPARAM>(v2));
}

void ZeltCtrl::onDisplay(void* user, PlayerDisplayInfo* d) {
  if (user && d && d->dc) static_cast<ZeltCtrl*>(user)->display(d);
}

// The overlay: frame bars, the connecting text, the no-picture message, title and date-time.
void ZeltCtrl::display(PlayerDisplayInfo* d) {
  HDC dc = static_cast<HDC>(d->dc);
  // Copied once, so all parts of one overlay use the same size even if layout() runs meanwhile.
  const int areaW = areaW_, areaH = areaH_;
  HGDIOBJ oldFont = lang_ ? SelectObject(dc, LangRes_GetLabelFont(lang_)) : nullptr;
  SetBkMode(dc, TRANSPARENT);
  if (d->flags & PLAYER_DISPLAY_WAITING) {
    vorn::control::DrawFrameBars(dc, areaW, areaH);
    SetTextColor(dc, 0xFFFFFF);
    std::string host;
    {
      std::lock_guard<std::mutex> g(titleLock_);
      // Only the copy is made under the lock; the drawing runs outside it and does not hold up the
      // status callback.
      host = sessionHost_;
    }
    std::string t = vorn::control::ConnectingText(textOf(kTextConnecting), host.c_str(), d->waitingCounter);
    TextOut(dc, 1, 1, t.c_str(), static_cast<int>(t.size()));
  } else if (d->flags & PLAYER_DISPLAY_LOCAL_TIME) {
    vorn::control::DrawFrameBars(dc, areaW, areaH);
  } else {
    if (d->flags & PLAYER_DISPLAY_NO_PICTURE) {
      // Several causes can hold at once, and the first in this order names the message: refused
      // audio, then a missing sound card, then the general text.
      const char* m = textOf(audioRefused_ ? 52 : noSoundCard_ ? 57 : 54);
      SIZE sz{};
      GetTextExtentPoint32(dc, m, static_cast<int>(strlen(m)), &sz);
      RECT pic{d->left, d->top, d->left + d->width, d->top + d->height};
      int x, y;
      {
        std::lock_guard<std::mutex> g(osdLock_);
        osd_.step(pic, sz.cx, sz.cy, d->waitingCounter);
        x = osd_.x;
        y = osd_.y;
      }
      SetTextColor(dc, 0x00FF00);
      TextOut(dc, x, y, m, static_cast<int>(strlen(m)));
    }
    vorn::control::DrawFrameBars(dc, areaW, areaH);
    if (d->time) {
      std::string when = vorn::control::DateTimeText(*d->time, userDateFormat_ != VARIANT_FALSE, timeFormat_);
      SIZE sz{};
      GetTextExtentPoint32(dc, when.c_str(), static_cast<int>(when.size()), &sz);
      std::string title;
      {
        std::lock_guard<std::mutex> g(titleLock_);
        title = title_;
      }
      SetTextColor(dc, 0xFFFFFF);
      // The title ends before the date. With a width of 352, both spaces at 2 and a date 110 wide,
      // the title may reach x = 5 + 352 - 2 - 110 - 2 = 243 and the date starts at 352 + 10 - 2 -
      // 110 = 250. A longer title is cut with an ellipsis, and "&" is drawn as itself.
      RECT tr{leftTitleSpace_, 1, 5 + areaW - rightTitleSpace_ - sz.cx - leftTitleSpace_, vorn::control::kTitleHeight - 2};
      DrawText(dc, title.c_str(), static_cast<int>(title.size()), &tr, DT_END_ELLIPSIS | DT_NOPREFIX);
      TextOut(dc, areaW + 10 - rightTitleSpace_ - sz.cx, 1, when.c_str(), static_cast<int>(when.size()));
    }
  }
  if (oldFont) SelectObject(dc, oldFont);
}

// 7125 and 7128: the overlay's zoom words; 7126 and 7127: the zoomed part of the picture.
void ZeltCtrl::setZoomWord(UINT msg, WPARAM wp, LPARAM lp) {
  if (!channel_) return;
  PlayerZoomBlock z{};
  if (msg == vorn::control::kMsgZoomDisabled) {
    // The message says "disabled", the block says "enabled", hence the inversion: lp 0 switches
    // zooming on. The part mask names the one field to apply, so the zeros in the rest of the
    // block have no effect.
    z.zoomEnable = lp == 0 ? 1 : 0;
    AVPlayer_SetChannelParam(channel_, 11, reinterpret_cast<intptr_t>(&z), PLAYER_ZOOM_ENABLE);
  } else {
    z.previewEnable = wp != 0 ? 1 : 0;
    AVPlayer_SetChannelParam(channel_, 11, reinterpret_cast<intptr_t>(&z), PLAYER_ZOOM_PREVIEW_ENABLE);
  }
}

void ZeltCtrl::setZoomRegion() {
  if (!channel_) return;
  // Until the player reports a usable size, 352 x 288 is assumed, which also keeps the widths
  // below from becoming 0.
  const int w = pictureSize_.cx > 0 ? pictureSize_.cx : 352, h = pictureSize_.cy > 0 ? pictureSize_.cy : 288;
  // The lower limit of 100 rules out a division by 0 and a region larger than the picture.
  const int f = std::clamp(zoomFactor_, 100, 400);
  // At factor 200 a picture of 352 x 288 shows a region of 176 x 144.
  const int zw = std::max(1, w * 100 / f), zh = std::max(1, h * 100 / f);
  // Keeps the region inside the picture: at factor 200 and width 352, an origin of 300 is moved
  // back to 176.
  const int x = std::clamp(static_cast<int>(zoomOrigin_.x), 0, w - zw), y = std::clamp(static_cast<int>(zoomOrigin_.y), 0, h - zh);
  PlayerZoomBlock z{};
  z.previewRect[2] = w;
  z.previewRect[3] = h;
  z.frameRect[0] = x;
  z.frameRect[1] = y;
  z.frameRect[2] = x + zw;
  z.frameRect[3] = y + zh;
  z.zoomEnable = 1;
  AVPlayer_SetChannelParam(channel_, 11, reinterpret_cast<intptr_t>(&z),
                           PLAYER_ZOOM_PREVIEW_AREA | PLAYER_ZOOM_FRAME | PLAYER_ZOOM_ENABLE);
  AVPlayer_SetChannelParam(channel_, 12, 0, 0);  // the preview
  if (video_) InvalidateRect(video_, nullptr, TRUE);  // the picture, at the window's next paint
}

void ZeltCtrl::notice(int type, LPARAM value) {
  auto modeName = [&] {
    // Read once for test and index; a mode outside 1 to 4 selects the base text.
    int m = serverAudioMode_;
    return std::string(textOf(kTextAudioModeBase + (m >= 1 && m <= 4 ? m : 0)));
  };
  int textNo = 0;
  std::string arg;
  switch (type) {
    case 1: textNo = 31; break;
    case 3: textNo = 32; break;
    case 5: textNo = value == 1 ? 33 : 34; break;
    case 10: textNo = 35; break;
    case 13:
      textNo = value == 0 ? 38 : 39;
      arg = modeName();
      break;
    case 14:
      arg = modeName();
      if ((privilege_ & 4) && serverAudioMode_ != 4) {
        textNo = value == 0 ? 36 : 37;
      } else {
        // Without permission to go on, the refusal ends the session, and the text says so instead
        // of reporting a loss of sound alone.
        disconnect();
        textNo = value == 0 ? 40 : 41;
      }
      break;
    case 15:
      refreshButtons();
      textNo = 42;
      break;
    case 21: textNo = 60; break;
    case 22:
      refreshButtons();
      textNo = 61;
      arg = modeName();
      break;
    // Types without a text end here without a message box.
    default: return;
  }
  const bool error = type == 1 || type == 3 || type == 10;
  std::string t = vorn::control::FillText(textOf(textNo), arg.c_str());
  ShowTimedMessageBox(MB_OK | (error ? MB_ICONERROR : MB_ICONWARNING), t.c_str(), textOf(error ? kTextError : kTextWarning),
                      kNoticeMs, IDOK, window(), nullptr, nullptr);
}

void ZeltCtrl::closeFollowUp() {
  // stoppedByUser_ is looked at again, because Disconnect() may have been called after status 11
  // posted this work. A timer already running under the same number is restarted, not doubled.
  if (!stoppedByUser_ && autoReconnect_ != VARIANT_FALSE && window())
    SetTimer(window(), kReconnectTimer, static_cast<UINT>(reconnectWait_), nullptr);
}

bool ZeltCtrl::onMessage(UINT msg, WPARAM wp, LPARAM lp, LRESULT* result) {
  using namespace vorn::control;
  *result = 0;
  // The talk messages form one unbroken range, so a number placed between these two limits goes to
  // talk_ and does not reach the cases below.
  if (msg >= kMsgMute && msg <= kMsgTalkReset) return talk_.onMessage(msg, wp, lp);
  if (motion_.handleMessage(msg, wp, lp, result)) return true;
  switch (msg) {
    case WM_DESTROY:
      Sleep(300);
      return false;
    case WM_SIZE: {
      *result = CallWindowProc(baseProc_, window(), msg, wp, lp);
      const int w = LOWORD(static_cast<uintptr_t>(lp)), h = HIWORD(static_cast<uintptr_t>(lp));
      // A size with a 0 in it, as for a minimized window, keeps the last layout, and so does a
      // foreign draw window, which sets the layout itself.
      if ((!drawHwnd_ || drawHwnd_ == window()) && w && h) layout(w, h);
      return true;
    }
    case WM_TIMER:
      if (wp != kReconnectTimer) return false;
      // Windows timers repeat, so it is stopped at its first tick to make one attempt per close.
      KillTimer(window(), kReconnectTimer);
      // If a session was started while the timer ran, the tick changes nothing.
      if (state_ == 0) {
        ++reconnectCount_;
        connect(true);
      }
      return true;
    case WM_LBUTTONDOWN:
      onClick(lp);
      // False passes the click on to the base procedure as well.
      return false;
    case WM_SIZING: {
      // At least 150 x 150, by moving the dragged edge (1 left, 2 right, 3 top, 4 top-left,
      // 5 top-right, 6 bottom, 7 bottom-left, 8 bottom-right).
      auto* r = reinterpret_cast<RECT*>(lp);
      if (!r) return false;
      bool w = false, h = false;
      if (r->right - r->left < 150) {
        // Dragging the left edge to a width of 100, with right at 400 and left at 300, sets left
        // to 250, so the opposite edge stays still.
        if (wp == 1 || wp == 4 || wp == 7) r->left = r->right - 150, w = true;
        else if (wp == 2 || wp == 5 || wp == 8) r->right = r->left + 150, w = true;
      }
      if (r->bottom - r->top < 150) {
        if (wp == 3 || wp == 4 || wp == 5) r->top = r->bottom - 150, h = true;
        else if (wp == 6 || wp == 7 || wp == 8) r->bottom = r->top + 150, h = true;
      }
      *result = h || w ? 1 : 0;
      return true;
    }
    case kMsgPaintNavigator:
      if (channel_) AVPlayer_SetChannelParam(channel_, 12, 0, 0);
      return true;
    case kMsgNotice:
      notice(static_cast<int>(wp), lp);
      return true;
    case 3026:
    case 3027:
    case kMsgClosed:
      return true;
    case kMsgUiWork:
      if (wp & kUiCloseFollowUp) closeFollowUp();
      if (wp & kUiButtons) refreshButtons();
      if ((wp & kUiRepaint) && window()) InvalidateRect(window(), nullptr, TRUE);
      if ((wp & kUiRepaintVideo) && video_) InvalidateRect(video_, nullptr, TRUE);
      return true;
    case kMsgAutoConnect:
      Sleep(200);
      connect(true);
      return true;
    case kMsgRequestDone:
      // Finished camera requests are collected here, on the window's thread.
      requests_.reap();
      return true;
    case kMsgVideoSize:
      pictureSize_ = {static_cast<LONG>(wp), static_cast<LONG>(lp)};
      if (bottom_) bottom_->zoom().SetVideoSize(static_cast<int>(wp), static_cast<int>(lp));
      return true;
    case kMsgGetText:
      if (lp) {
        const char* t = textOf(static_cast<int>(wp));
        char* out = reinterpret_cast<char*>(lp);
        // The sender has to supply room for 260 bytes; a longer text is cut and still ends with a
        // zero.
        std::snprintf(out, 260, "%s", t ? t : "");
      }
      return true;
    case kMsgSaveSettings: {
      PaneChoices c;
      // Given in advance, so the present interval survives if the pane does not fill it in.
      c.secPerJpegFrame = settings_.SecPerJpegFrame;
      if (wp == 1 && downloadPane_) downloadPane_->GetChoices(&c);
      else if (settingsPane_) settingsPane_->GetChoices(&c);
      // The choices count from the next session, since startSession() reads them; a running
      // session goes on as it is. They stay in effect for this object even if the saving below
      // fails.
      settings_.MediaOption = c.mediaOption;
      settings_.ProtocolOpt = c.protocolOpt;
      settings_.StreamingOpt = c.streamingOpt;
      settings_.SecPerJpegFrame = c.secPerJpegFrame;
      settings_.TalkButtonStyle = c.talkButtonStyle;
      const bool saved = settings_.SaveOptions(controlId_) != 0;
      MessageBox(window(), textOf(saved ? kTextSaved : kTextSaveFailed), textOf(kTextSystem), MB_OK);
      return true;
    }
    case kMsgFillSeconds:
      for (int i = 1; i <= 10; ++i) {
        std::string n = std::to_string(i);
        SendMessage(reinterpret_cast<HWND>(wp), CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(n.c_str()));
      }
      return true;
    case kMsgGetOption:
      switch (wp) {
        case 1: *result = settings_.MediaOption; break;
        case 2: *result = settings_.ProtocolOpt; break;
        case 3:
          // Option 3 answers with two values: the streaming option as the result and the seconds
          // per picture through lp, which may be null.
          if (lp) *reinterpret_cast<int*>(lp) = settings_.SecPerJpegFrame;
          *result = settings_.StreamingOpt;
          break;
        case 4: *result = settings_.TalkButtonStyle; break;
        default: *result = 0;
      }
      return true;
    case kMsgFillTalkStyles:
      SendMessage(reinterpret_cast<HWND>(wp), CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(textOf(12)));
      SendMessage(reinterpret_cast<HWND>(wp), CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(textOf(13)));
      return true;
    case kMsgZoomDisabled:
    case kMsgZoomPopped:
      setZoomWord(msg, wp, lp);
      return true;
    case kMsgZoomFactor:
      // Factor and origin come in separate messages, so each is stored and the region is computed
      // from it and the latest value of the other.
      zoomFactor_ = static_cast<int>(lp);
      setZoomRegion();
      return true;
    case kMsgZoomOrigin:
      zoomOrigin_ = {static_cast<LONG>(wp), static_cast<LONG>(lp)};
      setZoomRegion();
      return true;
    default:
      return false;
  }
}

template <class A>
HRESULT mapGet(ZeltCtrl& c, HRESULT (STDMETHODCALLTYPE ZeltCtrl::*get)(A*), VARIANT* v, VARTYPE vt) {
  // Starts as zero, and on failure the method returns before touching v. A BSTR is moved into the
  // VARIANT, not copied, so whoever clears the VARIANT frees it.
  A a{};
  HRESULT hr = (c.*get)(&a);
  if (FAILED(hr)) return hr;
  // vt comes from the map entry while the union member below follows from A, so an entry has to
  // pair the two correctly: VT_BOOL with VARIANT_BOOL, VT_UI4 with ULONG, VT_I4 with LONG and the
  // enumerations.
  v->vt = vt;
  if constexpr (std::is_same_v<A, BSTR>) v->bstrVal = a;
  else if constexpr (std::is_same_v<A, VARIANT_BOOL>) v->boolVal = a;
  else if constexpr (std::is_same_v<A, ULONG>) v->ulVal = a;
  else v->lVal = static_cast<LONG>(a);
  return S_OK;
}
template <class A>
HRESULT mapPut(ZeltCtrl& c, HRESULT (STDMETHODCALLTYPE ZeltCtrl::*put)(A), const VARIANT& v) {
  // The union member is chosen by A alone and v.vt is not looked at, so the value has to be
  // converted to the entry's type before it gets here.
  if constexpr (std::is_same_v<A, BSTR>) return (c.*put)(v.bstrVal);
  else if constexpr (std::is_same_v<A, VARIANT_BOOL>) return (c.*put)(v.boolVal);
  else if constexpr (std::is_same_v<A, ULONG>) return (c.*put)(v.ulVal);
  else return (c.*put)(static_cast<A>(v.lVal));
}

// The property's name in the map is made from the macro argument, which ties it to the method
// names. It is the name under which containers find the value, so renaming a method would lose the
// values saved in existing pages.
#define ZELT_MAP(Name, vt)                                                                                   \
  {                                                                                                          \
    u"" #Name, vt, [](ZeltCtrl& c, VARIANT* v) { return mapGet(c, &ZeltCtrl::get_##Name, v, vt); },        \
        [](ZeltCtrl& c, const VARIANT& v) { return mapPut(c, &ZeltCtrl::put_##Name, v); }                   \
  }

// The list of properties the control base loads and saves, ended by the entry with a null name.
// Password has no entry, and Url goes through savedUrl(), so neither writes the password out in
// the open. GetMD and SetMD share their fields with the longer names beside them.
const vorn::ole::PropertyEntry<ZeltCtrl>* ZeltCtrl::propertyMap() {
  static const vorn::ole::PropertyEntry<ZeltCtrl> map[] = {
      {u"_cx", VT_UI4, &Base::getCx, &Base::putCx},
      {u"_cy", VT_UI4, &Base::getCy, &Base::putCy},
      ZELT_MAP(BorderColor, VT_UI4),
      {u"Url", VT_BSTR,
       [](ZeltCtrl& c, VARIANT* v) {
         // Set here because this getter does not go through mapGet(), which does it for the other
         // entries.
         v->vt = VT_BSTR;
         return c.savedUrl(&v->bstrVal);
       },
       [](ZeltCtrl& c, const VARIANT& v) { return c.put_Url(v.bstrVal); }},
      ZELT_MAP(RemoteID, VT_BSTR),
      ZELT_MAP(RemoteIPAddr, VT_BSTR),
      ZELT_MAP(RemotePort, VT_I4),
      ZELT_MAP(ControlType, VT_I4),
      ZELT_MAP(AutoReconnect, VT_BOOL),
      ZELT_MAP(ClickEventHandler, VT_I4),
      ZELT_MAP(ControlID, VT_I4),
      ZELT_MAP(ControlPort, VT_I4),
      ZELT_MAP(Deblocking, VT_BOOL),
      ZELT_MAP(DecodeAudio, VT_BOOL),
      ZELT_MAP(DecodeVideo, VT_BOOL),
      ZELT_MAP(DigitalInURL, VT_BSTR),
      ZELT_MAP(DigitalOutURL, VT_BSTR),
      ZELT_MAP(Display, VT_BOOL),
      ZELT_MAP(DiaplayErrorMsg, VT_BOOL),
      ZELT_MAP(DrawHwnd, VT_I4),
      ZELT_MAP(GetMD, VT_BSTR),
      ZELT_MAP(GetMDParmUrl, VT_BSTR),
      ZELT_MAP(HttpPort, VT_I4),
      ZELT_MAP(Language, VT_BSTR),
      ZELT_MAP(LeftTitleSpace, VT_I4),
      ZELT_MAP(NotifyNewAudio, VT_BOOL),
      ZELT_MAP(NotifyVideoData, VT_BOOL),
      ZELT_MAP(NotifyImageFormat, VT_I4),
      ZELT_MAP(PresetURL, VT_BSTR),
      ZELT_MAP(PtzURL, VT_BSTR),
      ZELT_MAP(RecallURL, VT_BSTR),
      ZELT_MAP(ReconnectionWait, VT_I4),
      ZELT_MAP(RightTitleSpace, VT_I4),
      ZELT_MAP(SetMD, VT_BSTR),
      ZELT_MAP(SetMDParmUrl, VT_BSTR),
      ZELT_MAP(Stretch, VT_BOOL),
      ZELT_MAP(TitleBarColor, VT_UI4),
      ZELT_MAP(TitleTextColor, VT_UI4),
      ZELT_MAP(UartURL, VT_BSTR),
      ZELT_MAP(UserName, VT_BSTR),
      ZELT_MAP(VSize, VT_BSTR),
      ZELT_MAP(RegkeyRoot, VT_BSTR),
      ZELT_MAP(UserDateFormat, VT_BOOL),
      ZELT_MAP(DisplayTimeFormat, VT_I4),
      ZELT_MAP(DigitalZoomEdit, VT_BOOL),
      ZELT_MAP(DigitalZoomEnableChk, VT_BOOL),
      {nullptr, VT_EMPTY, nullptr, nullptr}};
  return map;
}

// Used for both registering and unregistering, so the two work on the same keys. An empty path, as
// passed when unregistering, leaves out the toolbox bitmap, the one value that needs it.
vorn::com::ClassRegistration registration(const std::string& module) {
  vorn::com::ClassRegistration r;
  r.clsid = CLSID_ZeltCtrl;
  r.description = "ZeltCtrl Class";
  r.progid = kProgId;
  r.versionIndependentProgid = kIndependentProgId;
  r.threadingModel = "Apartment";
  r.typelib = &LIBID_QstreamLib;
  r.keys = {"Programmable", "Control"};
  r.values = {{"MiscStatus", "", "0"}, {"MiscStatus\\1", "", "131473"}, {"Version", "", "1.0"}};
  if (!module.empty()) r.values.push_back({"ToolboxBitmap32", "", module + ", 101"});
  return r;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) HRESULT STDMETHODCALLTYPE DllGetClassObject(REFCLSID clsid, REFIID riid,
                                                                                   void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // The library offers a single class; for another one *ppv is already null, as COM expects on
  // failure.
  if (!(clsid == CLSID_ZeltCtrl)) return CLASS_E_CLASSNOTAVAILABLE;
  return vorn::com::createInstance<vorn::com::ClassFactory<ZeltCtrl>>(nullptr, riid, ppv, &module);
}

__attribute__((visibility("default"))) HRESULT STDMETHODCALLTYPE DllCanUnloadNow() { return module.canUnloadNow(); }

// The class keys and the library the module carries.
__attribute__((visibility("default"))) HRESULT STDMETHODCALLTYPE DllRegisterServer() {
  // The address of a function in this library is used to find its file, because the path of the
  // process would name the host program.
  std::string self = vorn::com::modulePathOf(reinterpret_cast<void*>(&DllRegisterServer));
  if (self.empty()) return E_FAIL;
  std::u16string file(self.begin(), self.end());
  ITypeLib* lib = nullptr;
  HRESULT hr = LoadTypeLib(file.c_str(), &lib);
  // The type library comes first, and a failure up to here means that no class keys are written.
  if (FAILED(hr)) return hr;
  hr = RegisterTypeLib(lib, file.c_str(), nullptr);
  // Released before the result is tested, so both outcomes give the library back.
  lib->Release();
  if (FAILED(hr)) return hr;
  return vorn::com::registerClass(registration(self), self);
}

__attribute__((visibility("default"))) HRESULT STDMETHODCALLTYPE DllUnregisterServer() {
  // The result is ignored, so a type library that is not registered does not keep the class keys
  // from being removed. The system kind follows the pointer size, because 32-bit and 64-bit
  // registrations are kept apart.
  UnRegisterTypeLib(LIBID_QstreamLib, 1, 0, 0, sizeof(void*) == 8 ? SYS_WIN64 : SYS_WIN32);
  HRESULT hr = vorn::com::unregisterClass(registration(std::string()));
  // Other success codes are folded into S_OK, so callers that compare with S_OK work too.
  return FAILED(hr) ? hr : S_OK;
}

}  // extern "C"
