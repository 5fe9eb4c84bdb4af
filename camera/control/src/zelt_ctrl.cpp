// ZeltCtrl: the viewer control's COM object (identity, state, IZeltCtrl entries, property map,
// registration) on the control base, with the module's class-object and registration exports.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include "qstream_lib.h"
#include "vorn/comtk.h"
#include "vorn/control/control_settings.h"
#include "vorn/control/control_utils.h"
#include "vorn/engine/player.h"
#include "vorn/ole/control.h"
#include "win/message.h"
#include "win/typeinfo.h"
#include "zelt_motion.h"
#include "zelt_requests.h"
#include "zelt_talk.h"

using namespace win;
using namespace qstream;
using vorn::com::entry;

namespace {

vorn::com::Module module;
vorn::com::TypeInfoCache typeInfo(LIBID_QstreamLib, 1, 0);

constexpr char kProgId[] = "Qstream.ZeltCtrl.1";
constexpr char kIndependentProgId[] = "Qstream.ZeltCtrl";
constexpr LONG kNotSupported = -1;  // plRet of entries that do nothing
constexpr LONG kNoUrl = -99;
constexpr LONG kNoPtzPath = 1407;
constexpr LONG kOutsidePicture = 1409;

using Text = std::u16string;

Text text(const OLECHAR* s) { return s ? Text(s) : Text(); }

// A control character, a blank or DEL anywhere: such a host or URL would change the request.
bool hasControlOrBlank(const Text& s) {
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
  bool hasCredentials = false;
  Text user, password, host, path;
  long port = 0;
};

bool parseCameraUrl(const Text& s, CameraUrl& out) {
  if (!startsWithHttp(s)) return false;
  size_t start = 7;
  size_t slash = s.find(u'/', start);
  size_t end = slash == Text::npos ? s.size() : slash;
  Text authority = s.substr(start, end - start);
  out.path = slash == Text::npos ? Text() : s.substr(slash);
  size_t at = authority.rfind(u'@');
  if (at != Text::npos) {
    Text info = authority.substr(0, at);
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

std::string ansi(const Text& s) {
  std::string out;
  for (char16_t c : s) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}
Text wide(const char* s) {
  Text out;
  for (; s && *s; ++s) out += static_cast<char16_t>(static_cast<unsigned char>(*s));
  return out;
}

HRESULT copyOut(const Text& s, BSTR* out) {
  if (!out) return E_POINTER;
  *out = SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
  return *out || s.empty() ? S_OK : E_OUTOFMEMORY;
}
template <class T>
HRESULT valueOut(T v, T* out) {
  if (!out) return E_POINTER;
  *out = v;
  return S_OK;
}
void clearOut(VARIANT* v) {
  if (v) VariantInit(v);
}
HRESULT notSupported(LONG* plRet) {
  if (plRet) *plRet = kNotSupported;
  return S_OK;
}

class ZeltCtrl;
template <class A>
HRESULT mapGet(ZeltCtrl& c, HRESULT (STDMETHODCALLTYPE ZeltCtrl::*get)(A*), VARIANT* v, VARTYPE vt);
template <class A>
HRESULT mapPut(ZeltCtrl& c, HRESULT (STDMETHODCALLTYPE ZeltCtrl::*put)(A), const VARIANT& v);

#define ZELT_TEXT_PROPERTY(Name, field)                                                                  \
  HRESULT STDMETHODCALLTYPE get_##Name(BSTR* v) override { return copyOut(field, v); }                \
  HRESULT STDMETHODCALLTYPE put_##Name(BSTR v) override {                                              \
    field = text(v);                                                                                    \
    return S_OK;                                                                                        \
  }
#define ZELT_VALUE_PROPERTY(Name, Type, field)                                                           \
  HRESULT STDMETHODCALLTYPE get_##Name(Type* v) override { return valueOut<Type>(field, v); }         \
  HRESULT STDMETHODCALLTYPE put_##Name(Type v) override {                                              \
    field = v;                                                                                          \
    return S_OK;                                                                                        \
  }

class ZeltCtrl final : public vorn::com::DualDispatch<IZeltCtrl, &IID_IZeltCtrl>,
                       public vorn::ole::Control<ZeltCtrl> {
  using Base = vorn::ole::Control<ZeltCtrl>;

 public:
  explicit ZeltCtrl(vorn::com::Module* m) : Base(m) {}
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

  void onDraw(HDC dc, const RECT& r) {
    HBRUSH b = CreateSolidBrush(0);
    FillRect(dc, &r, b);
    DeleteObject(b);
  }

  // The container moniker's display name is the page address: host, credentials and port.
  void onSetClientSite(IOleClientSite* site) {
    if (!site) return;
    IMoniker* mk = nullptr;
    if (FAILED(site->GetMoniker(OLEGETMONIKER_TEMPFORUSER, OLEWHICHMK_CONTAINER, &mk)) || !mk) return;
    IBindCtx* bc = nullptr;
    LPOLESTR name = nullptr;
    if (SUCCEEDED(CreateBindCtx(0, &bc)) && SUCCEEDED(mk->GetDisplayName(bc, nullptr, &name)) && name) {
      Text page = name;
      CameraUrl u;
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
      CoTaskMemFree(name);
    }
    if (bc) bc->Release();
    mk->Release();
  }

  // The standard verbs; an activated window is also subclassed for the click.
  HRESULT STDMETHODCALLTYPE DoVerb(LONG verb, MSG* msg, IOleClientSite* active, LONG index, HWND parent,
                                   LPCRECT pos) override {
    HRESULT hr = Base::DoVerb(verb, msg, active, index, parent, pos);
    HWND w = window();
    if (w && w != subclassed_) {
      WNDPROC current = reinterpret_cast<WNDPROC>(GetWindowLongPtr(w, GWLP_WNDPROC));
      if (current != &clickProc) {
        baseProc_ = current;
        SetWindowLongPtr(w, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&clickProc));
      }
      subclassed_ = w;
    }
    return hr;
  }

  // IZeltCtrl: properties
  HRESULT STDMETHODCALLTYPE put_BorderColor(ULONG v) override { return borderColor_ = v, S_OK; }
  HRESULT STDMETHODCALLTYPE get_BorderColor(ULONG* v) override { return valueOut<ULONG>(borderColor_, v); }
  HRESULT STDMETHODCALLTYPE get_Url(BSTR* v) override { return copyOut(url_, v); }
  HRESULT STDMETHODCALLTYPE put_Url(BSTR v) override {
    Text s = text(v);
    if (hasControlOrBlank(s)) return E_INVALIDARG;
    CameraUrl u;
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
    if (remoteId_.empty()) {
      user_.clear();
      password_.clear();
      return S_OK;
    }
    char user[kRemoteIdFieldRoom] = {}, password[kRemoteIdFieldRoom] = {};
    DecodeRemoteId(ansi(remoteId_).c_str(), user, password);
    user_ = wide(user);
    password_ = wide(password);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_RemoteIPAddr(BSTR* v) override { return copyOut(host_, v); }
  HRESULT STDMETHODCALLTYPE put_RemoteIPAddr(BSTR v) override {
    Text s = text(v);
    if (hasControlOrBlank(s)) return E_INVALIDARG;
    if (!host_.empty() && s == host_) return S_OK;
    host_ = s;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_RemotePort(LONG* v) override { return get_ControlPort(v); }
  HRESULT STDMETHODCALLTYPE put_RemotePort(LONG v) override { return put_ControlPort(v); }
  HRESULT STDMETHODCALLTYPE get_ControlType(EControlType* v) override { return valueOut(controlType_, v); }
  HRESULT STDMETHODCALLTYPE put_ControlType(EControlType v) override {
    if (v == controlType_) return S_OK;
    controlType_ = v;
    if (v == eCtrlClientSet) disconnect();
    return S_OK;
  }
  ZELT_VALUE_PROPERTY(AutoReconnect, VARIANT_BOOL, autoReconnect_)
  ZELT_VALUE_PROPERTY(ClickEventHandler, EClickEventHandler, clickHandler_)
  HRESULT STDMETHODCALLTYPE put_ConnectionProtocol(EConnProtocol v) override {
    if (v == 0 || v == settings_.ProtocolOpt) return S_OK;
    settings_.ProtocolOpt = v;
    if (connecting_) disconnect();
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
  ZELT_VALUE_PROPERTY(Deblocking, VARIANT_BOOL, deblocking_)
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
    HWND h = reinterpret_cast<HWND>(static_cast<uintptr_t>(static_cast<uint32_t>(v)));
    if (!IsWindow(h)) return S_OK;
    drawHwnd_ = h;
    if (h != window()) {
      RECT r{};
      GetClientRect(h, &r);
      videoArea_ = {0, 0, r.right + 1, r.bottom + 1};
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
    if (pageKnown_ && controlType_ == eCtrlMotion) {
      const LONG r = loadMotion();
      if (r < 0 && window()) PostMessage(window(), 3025, static_cast<WPARAM>(r), 0);
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_HttpPort(LONG* v) override { return valueOut<LONG>(httpPort_, v); }
  HRESULT STDMETHODCALLTYPE put_HttpPort(LONG v) override { return httpPort_ = static_cast<uint16_t>(v), S_OK; }
  ZELT_TEXT_PROPERTY(Language, language_)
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
  ZELT_VALUE_PROPERTY(Stretch, VARIANT_BOOL, stretch_)
  HRESULT STDMETHODCALLTYPE put_TalkButtonStyle(ETalkButtonStyle v) override {
    return settings_.TalkButtonStyle = v, S_OK;
  }
  ZELT_VALUE_PROPERTY(TitleBarColor, ULONG, titleBarColor_)
  ZELT_VALUE_PROPERTY(TitleTextColor, ULONG, titleTextColor_)
  ZELT_TEXT_PROPERTY(UartURL, uartUrl_)
  ZELT_TEXT_PROPERTY(UserName, user_)
  HRESULT STDMETHODCALLTYPE get_VSize(BSTR* v) override { return copyOut(vsize_, v); }
  HRESULT STDMETHODCALLTYPE put_VSize(BSTR v) override {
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
    return S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE get_AudioBitRate(LONG* v) override { return valueOut<LONG>(0, v); }
  HRESULT STDMETHODCALLTYPE get_FrameRate(LONG* v) override { return valueOut<LONG>(0, v); }
  HRESULT STDMETHODCALLTYPE get_VideoBitRate(LONG* v) override { return valueOut<LONG>(0, v); }
  ZELT_TEXT_PROPERTY(RegkeyRoot, regkeyRoot_)
  HRESULT STDMETHODCALLTYPE get_UserDateFormat(VARIANT_BOOL* v) override { return valueOut(userDateFormat_, v); }
  HRESULT STDMETHODCALLTYPE put_UserDateFormat(VARIANT_BOOL v) override {
    if (v != userDateFormat_ && window()) InvalidateRect(window(), nullptr, TRUE);
    return userDateFormat_ = v, S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_DisplayTimeFormat(EDisplayTimeFormat* v) override { return valueOut(timeFormat_, v); }
  HRESULT STDMETHODCALLTYPE put_DisplayTimeFormat(EDisplayTimeFormat v) override {
    if (v != timeFormat_ && window()) InvalidateRect(window(), nullptr, TRUE);
    return timeFormat_ = v, S_OK;
  }
  ZELT_VALUE_PROPERTY(DigitalZoomEdit, VARIANT_BOOL, zoomEdit_)
  HRESULT STDMETHODCALLTYPE get_DigitalZoomEnableChk(VARIANT_BOOL* v) override { return valueOut(zoomEnableChk_, v); }
  HRESULT STDMETHODCALLTYPE put_DigitalZoomEnableChk(VARIANT_BOOL v) override {
    zoomEnableChk_ = v;
    if (v == VARIANT_FALSE) {
      zoomFactorSet_ = false;
      zoomReset_ = 1;
    }
    return S_OK;
  }

  // IZeltCtrl: methods
  HRESULT STDMETHODCALLTYPE Connect(LONG* plRet) override {
    stoppedByUser_ = false;
    LONG r = url_.empty() ? kNoUrl : startConnection();
    if (plRet) *plRet = r;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Disconnect() override {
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
    const char* prefix = "?move=";
    if (cmd == "tele" || cmd == "wide") prefix = "?zoom=";
    else if (cmd == "near" || cmd == "far" || cmd == "auto") prefix = "?focus=";
    else if (cmd == "pan" || cmd == "patrol" || cmd == "stop") prefix = "?auto=";
    requests_.send(target(), ansi(ptzUrl_) + prefix + vorn::control::CameraRequest_Encode(cmd));
    return setRet(plRet, 0);
  }
  HRESULT STDMETHODCALLTYPE SendCameraCommandMap(LONG lX, LONG lY, ECoordinateType, LONG* plRet) override {
    SIZE area = videoAreaSize();
    if (lX < 5 || lY < 25 || lX >= 5 + area.cx || lY >= 25 + area.cy) return setRet(plRet, kOutsidePicture);
    if (ptzUrl_.empty()) return setRet(plRet, kNoPtzPath);
    int x = static_cast<int>(static_cast<double>(videoSize_.cx) / area.cx * (lX - 5));
    int y = static_cast<int>(static_cast<double>(videoSize_.cy) / area.cy * (lY - 25));
    requests_.send(target(), ansi(ptzUrl_) + "?x=" + std::to_string(x) + "&y=" + std::to_string(y));
    return setRet(plRet, 0);
  }
  HRESULT STDMETHODCALLTYPE SendCameraCommandSpeed(ESpeedType eType, LONG lSpeed, LONG* plRet) override {
    if (ptzUrl_.empty()) return setRet(plRet, kNoPtzPath);
    const char* which = eType == ePanSpeed ? "&speedpan=" : eType == eTiltSpeed ? "&speedtilt=" : "&speedapp=";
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
  // A left click moves the camera to the point when the control handles its clicks.
  static LRESULT clickProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg >= vorn::control::kMsgMute && msg <= vorn::control::kMsgTalkReset) {
      if (auto* base = reinterpret_cast<Base*>(GetWindowLongPtr(hwnd, GWLP_USERDATA)))
        static_cast<ZeltCtrl*>(base)->talk_.onMessage(msg, wp, lp);
      return 0;
    }
    if (msg == WM_LBUTTONDOWN) {
      auto* base = reinterpret_cast<Base*>(GetWindowLongPtr(hwnd, GWLP_USERDATA));
      if (base) {
        ZeltCtrl* me = static_cast<ZeltCtrl*>(base);
        if (me->clickHandler_ == clickHandleSelf || me->clickHandler_ == clickHandleSendEvent) {
          LONG ret = 0;
          IZeltCtrl* self = me;
          self->SendCameraCommandMap(static_cast<SHORT>(LOWORD(static_cast<uintptr_t>(lp))),
                                     static_cast<SHORT>(HIWORD(static_cast<uintptr_t>(lp))), eCoordAbsolute, &ret);
        }
      }
    }
    return CallWindowProc(baseProc_, hwnd, msg, wp, lp);
  }
  static HRESULT setRet(LONG* plRet, LONG v) {
    if (plRet) *plRet = v;
    return S_OK;
  }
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
  // Talk-back. The lifecycle creates it with the window (talk_.create()), gives it the session
  // (talk_.setSession) with ZeltTalk::talkData and &talk_ as the session's talk-back data callback,
  // passes the talk statuses on (talkStatus) and releases its capture before the session goes.
  struct TalkLink final : vorn::control::TalkHost {
    explicit TalkLink(ZeltCtrl& c) : c(c) {}
    void post(uint32_t message, uintptr_t w, intptr_t l) override {
      HWND h = c.window();
      if (h && IsWindow(h)) PostMessage(h, message, w, l);
    }
    void repaint() override {
      if (HWND h = c.window()) InvalidateRect(h, nullptr, TRUE);
    }
    void refreshButtons() override { c.refreshTalkButtons(); }
    void releaseCursorClip() override { ClipCursor(nullptr); }
    int32_t serverAudioMode() override { return c.serverAudioMode_.load(); }
    void setPlayback(int32_t on) override {
      if (AVPlayerChannel* ch = c.playerChannel_.load())
        AVPlayer_SetChannelOptions(ch, PLAYER_OPT_SOUND, 0, on, 0, 0, 0, 0, 0, 0, nullptr);
    }
    void applyAudio(int32_t on, uint32_t level) override {
      AVPlayerChannel* ch = c.playerChannel_.load();
      if (ch && c.connectionState_.load() == 2)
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
        if (info) serverAudioMode_ = static_cast<int32_t>(info);
        if (HWND h = window()) InvalidateRect(h, nullptr, TRUE);
        [[fallthrough]];
      case 15: talk_.onTalkRefused(type); break;
      case 17: talk_.onTalkStreaming(); break;
      case 18: talk_.onTalkStopped(); break;
      default: break;
    }
  }
  // The bottom pane's buttons follow the talk state; the pane comes with the window.
  void refreshTalkButtons() {}

  // The connection lifecycle is not built yet: nothing starts, and Connect says so.
  LONG startConnection() {
    talk_.reset();
    connecting_ = false;
    return kNotSupported;
  }
  void disconnect() { connecting_ = false; }
  // The motion windows' view of the control (the pane and texts come with the window).
  void linkMotion() {
    vorn::control::MotionLink& l = motion_.link();
    l.control = window();
    l.requests = &requests_;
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
  bool pageKnown_ = false, stoppedByUser_ = false, connecting_ = false;
  HWND subclassed_ = nullptr;
  static inline WNDPROC baseProc_ = nullptr;  // the control base's window procedure
  vorn::control::MotionWindows motion_;
  // Set by the connection lifecycle: the player channel, the connection state (2 streaming) and
  // the camera's audio mode (status 12).
  std::atomic<AVPlayerChannel*> playerChannel_{nullptr};
  std::atomic<int32_t> connectionState_{0}, serverAudioMode_{0};
  TalkLink talkLink_{*this};
  vorn::control::ZeltTalk talk_{talkLink_, settings_};
  vorn::control::CameraRequests requests_;  // last: its requests end before the rest goes
};

template <class A>
HRESULT mapGet(ZeltCtrl& c, HRESULT (STDMETHODCALLTYPE ZeltCtrl::*get)(A*), VARIANT* v, VARTYPE vt) {
  A a{};
  HRESULT hr = (c.*get)(&a);
  if (FAILED(hr)) return hr;
  v->vt = vt;
  if constexpr (std::is_same_v<A, BSTR>) v->bstrVal = a;
  else if constexpr (std::is_same_v<A, VARIANT_BOOL>) v->boolVal = a;
  else if constexpr (std::is_same_v<A, ULONG>) v->ulVal = a;
  else v->lVal = static_cast<LONG>(a);
  return S_OK;
}
template <class A>
HRESULT mapPut(ZeltCtrl& c, HRESULT (STDMETHODCALLTYPE ZeltCtrl::*put)(A), const VARIANT& v) {
  if constexpr (std::is_same_v<A, BSTR>) return (c.*put)(v.bstrVal);
  else if constexpr (std::is_same_v<A, VARIANT_BOOL>) return (c.*put)(v.boolVal);
  else if constexpr (std::is_same_v<A, ULONG>) return (c.*put)(v.ulVal);
  else return (c.*put)(static_cast<A>(v.lVal));
}

#define ZELT_MAP(Name, vt)                                                                                   \
  {                                                                                                          \
    u"" #Name, vt, [](ZeltCtrl& c, VARIANT* v) { return mapGet(c, &ZeltCtrl::get_##Name, v, vt); },        \
        [](ZeltCtrl& c, const VARIANT& v) { return mapPut(c, &ZeltCtrl::put_##Name, v); }                   \
  }

const vorn::ole::PropertyEntry<ZeltCtrl>* ZeltCtrl::propertyMap() {
  static const vorn::ole::PropertyEntry<ZeltCtrl> map[] = {
      {u"_cx", VT_UI4, &Base::getCx, &Base::putCx},
      {u"_cy", VT_UI4, &Base::getCy, &Base::putCy},
      ZELT_MAP(BorderColor, VT_UI4),
      {u"Url", VT_BSTR,
       [](ZeltCtrl& c, VARIANT* v) {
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
  if (!(clsid == CLSID_ZeltCtrl)) return CLASS_E_CLASSNOTAVAILABLE;
  return vorn::com::createInstance<vorn::com::ClassFactory<ZeltCtrl>>(nullptr, riid, ppv, &module);
}

__attribute__((visibility("default"))) HRESULT STDMETHODCALLTYPE DllCanUnloadNow() { return module.canUnloadNow(); }

// The class keys and the library the module carries.
__attribute__((visibility("default"))) HRESULT STDMETHODCALLTYPE DllRegisterServer() {
  std::string self = vorn::com::modulePathOf(reinterpret_cast<void*>(&DllRegisterServer));
  if (self.empty()) return E_FAIL;
  std::u16string file(self.begin(), self.end());
  ITypeLib* lib = nullptr;
  HRESULT hr = LoadTypeLib(file.c_str(), &lib);
  if (FAILED(hr)) return hr;
  hr = RegisterTypeLib(lib, file.c_str(), nullptr);
  lib->Release();
  if (FAILED(hr)) return hr;
  return vorn::com::registerClass(registration(self), self);
}

__attribute__((visibility("default"))) HRESULT STDMETHODCALLTYPE DllUnregisterServer() {
  UnRegisterTypeLib(LIBID_QstreamLib, 1, 0, 0, sizeof(void*) == 8 ? SYS_WIN64 : SYS_WIN32);
  HRESULT hr = vorn::com::unregisterClass(registration(std::string()));
  return FAILED(hr) ? hr : S_OK;
}

}  // extern "C"
