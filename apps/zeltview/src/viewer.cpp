// The viewer host: ZeltCtrl in a host window, with a client site whose container moniker names
// the camera's page (the host object answers everything else), run on the platform clock.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "qstream_lib.h"
#include "vorn/ole/host.h"
#include "vorn/ui/display.h"
#include "vorn/zeltview/zeltview.h"
#include "win/clock.h"
#include "win/com.h"
#include "win/dialog.h"
#include "win/gdi.h"
#include "win/ole.h"
#include "win/quit.h"

using namespace win;

namespace vorn::zeltview {

namespace {

constexpr char kFrameClass[] = "ZeltViewFrame";

std::u16string wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// The control's client site: the host object's, with the page as its container moniker.
class PageSite final : public IOleClientSite {
 public:
  PageSite(IUnknown* host, std::u16string page) : host_(host), page_(std::move(page)) {
    host_->AddRef();
    host_->QueryInterface(IID_IOleClientSite, reinterpret_cast<void**>(&site_));
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IOleClientSite) {
      *ppv = static_cast<IOleClientSite*>(this);
      AddRef();
      return S_OK;
    }
    return host_->QueryInterface(riid, ppv);  // in-place site, frame, ambient properties
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT STDMETHODCALLTYPE SaveObject() override { return site_ ? site_->SaveObject() : E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetMoniker(DWORD, DWORD which, IMoniker** mk) override {
    if (!mk) return E_POINTER;
    *mk = nullptr;
    if (which != OLEWHICHMK_CONTAINER) return E_NOTIMPL;
    return CreateFileMoniker(page_.c_str(), mk);  // its display name is the page address
  }
  HRESULT STDMETHODCALLTYPE GetContainer(IOleContainer** c) override {
    if (site_) return site_->GetContainer(c);
    if (c) *c = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE ShowObject() override { return site_ ? site_->ShowObject() : S_OK; }
  HRESULT STDMETHODCALLTYPE OnShowWindow(BOOL b) override { return site_ ? site_->OnShowWindow(b) : S_OK; }
  HRESULT STDMETHODCALLTYPE RequestNewObjectLayout() override { return E_NOTIMPL; }

 private:
  ~PageSite() {
    if (site_) site_->Release();
    host_->Release();
  }
  std::atomic<ULONG> refs_{1};
  IUnknown* host_;
  IOleClientSite* site_ = nullptr;
  std::u16string page_;
};

LRESULT frameProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_SIZE: {
      HWND child = reinterpret_cast<HWND>(GetWindowLongPtr(hwnd, GWLP_USERDATA));  // the host window
      if (child) MoveWindow(child, 0, 0, LOWORD(lp), HIWORD(lp), TRUE);
      return 0;
    }
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProc(hwnd, msg, wp, lp);
  }
}

}  // namespace

Viewer::~Viewer() { close(); }

std::string Viewer::open(const Options& o) {
  if (!vorn::ole::registerHostWindowClass()) return "cannot register the host window class";
  WNDCLASS wc{};
  wc.lpfnWndProc = &frameProc;
  wc.lpszClassName = kFrameClass;
  if (!RegisterClass(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return "cannot register the frame class";
  const std::string title = "zeltview " + o.host;
  frame_ = CreateWindowEx(0, kFrameClass, title.c_str(), WS_POPUP, 0, 0, o.width, o.height, nullptr,
                          nullptr, nullptr, nullptr);
  if (!frame_) return "cannot create the frame window";
  MoveWindow(frame_, 0, 0, o.width, o.height, FALSE);
  host_ = CreateWindowEx(0, vorn::ole::kHostWindowClass, "Qstream.ZeltCtrl.1", WS_CHILD | WS_VISIBLE, 0, 0, o.width,
                         o.height, frame_, nullptr, nullptr, nullptr);
  if (!host_) return "cannot create ZeltCtrl (is \"Qstream.ZeltCtrl.1\" registered in $VORN_WINDIR?)";
  SetWindowLongPtr(frame_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(host_));
  IUnknown* unk = nullptr;
  if (vorn::ole::hostedControl(host_, &unk) != S_OK || !unk) return "the host window holds no control";
  HRESULT hr = unk->QueryInterface(qstream::IID_IZeltCtrl, reinterpret_cast<void**>(&control_));
  IOleWindow* ow = nullptr;
  if (SUCCEEDED(hr) && SUCCEEDED(unk->QueryInterface(IID_IOleWindow, reinterpret_cast<void**>(&ow))) && ow) {
    ow->GetWindow(&controlWindow_);
    ow->Release();
  }
  unk->Release();
  if (!control_ || !controlWindow_) return "the control answers no IZeltCtrl or has no window";
  // Url first (the camera without credentials), then the page site: host, port and credentials.
  const std::u16string url = wide("http://" + o.host + ":" + std::to_string(o.port) + "/");
  BSTR b = SysAllocString(url.c_str());
  hr = control_->put_Url(b);
  SysFreeString(b);
  if (FAILED(hr)) return "the control refuses the camera's address";
  IUnknown* hostObj = nullptr;
  if (vorn::ole::hostObject(host_, &hostObj) != S_OK || !hostObj) return "the host window has no host object";
  auto* site = new PageSite(hostObj, wide(pageAddress(o)));
  hostObj->Release();
  IOleObject* obj = nullptr;
  hr = control_->QueryInterface(IID_IOleObject, reinterpret_cast<void**>(&obj));
  if (SUCCEEDED(hr) && obj) {
    hr = obj->SetClientSite(site);
    obj->Release();
  }
  site->Release();
  if (FAILED(hr)) return "the control refuses its client site";
  ShowWindow(frame_, SW_SHOW);  // painted (without a display only into its image)
  return {};
}

long Viewer::connect() {
  LONG ret = -1;
  if (!control_ || FAILED(control_->Connect(&ret))) return -1;
  return ret;
}

void Viewer::disconnect() {
  if (control_) control_->Disconnect();
}

bool Viewer::runUntil(uint64_t tickMs, uint32_t stepMs) {
  MSG m{};
  while (true) {
    while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) {
      if (m.message == WM_QUIT) return false;
      TranslateMessage(&m);
      DispatchMessage(&m);
    }
    if (!frame_ || !IsWindow(frame_)) return false;
    if (GetTickCount64() >= tickMs) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (vorn::clock::isVirtual()) vorn::clock::advance(std::min<uint64_t>(stepMs, tickMs - GetTickCount64()));
  }
}

void Viewer::runShown() {
  MSG m{};
  while (frame_ && GetMessage(&m, nullptr, 0, 0) > 0) {
    TranslateMessage(&m);
    DispatchMessage(&m);
  }
  frame_ = nullptr;  // destroyed with its children
  host_ = nullptr;
  controlWindow_ = nullptr;
}

bool Viewer::savePng(const std::string& path) const {
  return controlWindow_ && vorn::ui::SaveWindowPng(controlWindow_, path);
}

long Viewer::send(uint32_t msg, uintptr_t wp, intptr_t lp) const {
  return controlWindow_ ? static_cast<long>(SendMessage(controlWindow_, msg, wp, lp)) : 0;
}

void Viewer::close() {
  if (control_) {
    control_->Disconnect();
    control_->Release();
    control_ = nullptr;
  }
  if (frame_ && IsWindow(frame_)) DestroyWindow(frame_);  // the host window closes the control
  frame_ = host_ = controlWindow_ = nullptr;
  MSG m{};
  while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) {
    if (m.message != WM_QUIT) DispatchMessage(&m);
  }
}

}  // namespace vorn::zeltview
