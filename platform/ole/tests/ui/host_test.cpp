// The control host window "AtlAxWinLic71" with comsrv_rawctl, a control written without the
// control base: creation by ProgID, class id string and licence key, the control query, the site
// before InitNew exactly when the status asks for it, forwarded accelerators, the ambient user
// mode, and the control's pixels in the host's window under the headless driver.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "comsrv_ctl.h"
#include "vorn/ole/host.h"
#include "vorn/ui/display.h"
#include "vorn/ui/driver.h"
#include "win/dialog.h"
#include "win/gdi.h"

using namespace win;

namespace {

// RTLD_NOLOAD finds the control library only when something has already loaded it, so reading the
// log never loads it; if it is not there, the log reads as empty. The string is the caller's to
// free, and dlclose gives back only the reference that dlopen added. Lines handed out once do not
// come back in the next call.
std::string logTake() {
  void* h = dlopen(COMSRV_RAWCTL, RTLD_NOW | RTLD_NOLOAD);
  if (!h) return {};
  auto take = reinterpret_cast<comsrv::RawLogTakeFn>(dlsym(h, "comsrv_rawctl_log_take"));
  char* s = take ? take() : nullptr;
  std::string r = s ? s : "";
  free(s);
  dlclose(h);
  return r;
}

std::string classText(const CLSID& c) {
  char t[39];
  vorn::com::formatGuid(c, t);
  return t;
}

class HostWindow : public ::testing::Test {
 protected:
  // A fatal failure here skips the test body, but TearDown still runs, so it has to cope with a
  // frame that was never made.
  void SetUp() override {
    char tmpl[] = "/tmp/ole-host-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Both variables are set before the registration tool runs, because the child process inherits
    // them.
    setenv("VORN_WINDIR", dir_.c_str(), 1);
    setenv("COMSRV_LICENSED", "1", 1);
    std::string cmd;
    cmd.reserve(1024);
    // In the i386 tree under an emulator, the tool runs under it too.
    if (std::string(COMSRV_EMULATOR).size()) cmd.append("'").append(COMSRV_EMULATOR).append("' ");
    cmd.append("'").append(COMSRV_REGISTER).append("' '").append(COMSRV_RAWCTL).append("' 2>/dev/null");
    int st = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    ASSERT_TRUE(vorn::ole::registerHostWindowClass());
    ASSERT_TRUE(vorn::ole::registerHostWindowClass());  // a second time is fine
    WNDCLASS wc{};
    wc.lpfnWndProc = &DefWindowProc;
    wc.lpszClassName = "OleHostTestFrame";
    RegisterClass(&wc);
    frame_ = CreateWindowEx(0, "OleHostTestFrame", "frame", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(frame_, nullptr);
    MoveWindow(frame_, 0, 0, 200, 100, FALSE);
    ShowWindow(frame_, SW_SHOW);
    // Drops what is already in the log, since the tests compare its whole text.
    logTake();
  }
  // The frame goes first and takes any host window left in it along, so that the controls are let
  // go while COM is still initialized.
  void TearDown() override {
    if (frame_) DestroyWindow(frame_);
    logTake();
    CoUninitialize();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // The window text names the control to create; null makes an empty host. For a child window the
  // menu argument carries the child's id, here 7.
  HWND host(const char* name, int w = 120, int h = 40) {
    return CreateWindowEx(0, vorn::ole::kHostWindowClass, name, WS_CHILD | WS_VISIBLE, 0, 0, w, h, frame_,
                          reinterpret_cast<HMENU>(7), nullptr, nullptr);
  }
  // The caller owns the returned reference. EXPECT is used because ASSERT needs a function
  // returning void; on failure the result is null.
  template <class I>
  I* hostAs(HWND hwnd, const IID& iid) {
    IUnknown* u = nullptr;
    EXPECT_EQ(vorn::ole::hostObject(hwnd, &u), S_OK);
    I* p = nullptr;
    if (u) {
      EXPECT_EQ(u->QueryInterface(iid, reinterpret_cast<void**>(&p)), S_OK);
      u->Release();
    }
    return p;
  }
  std::string dir_;
  HWND frame_ = nullptr;
};

TEST_F(HostWindow, CreatesByProgIdOrClassIdAndAnswersTheControlQuery) {
  std::string byId = classText(comsrv::CLSID_RawCtl);
  for (const std::string& name : {std::string(comsrv::kRawCtlProgId), byId}) {
    HWND h = host(name.c_str());
    ASSERT_NE(h, nullptr) << name;
    IUnknown* ctl = nullptr;
    ASSERT_EQ(vorn::ole::hostedControl(h, &ctl), S_OK);
    IUnknown* identity = nullptr;
    // COM gives one object one IUnknown pointer, so asking again must return the very same
    // address.
    ASSERT_EQ(ctl->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
    EXPECT_EQ(identity, ctl);  // the control's own IUnknown
    identity->Release();
    CLSID c{};
    IOleObject* obj = nullptr;
    ASSERT_EQ(ctl->QueryInterface(IID_IOleObject, reinterpret_cast<void**>(&obj)), S_OK);
    EXPECT_EQ(obj->GetUserClassID(&c), S_OK);
    EXPECT_EQ(c, comsrv::CLSID_RawCtl);
    IOleClientSite* site = nullptr;
    ASSERT_EQ(obj->GetClientSite(&site), S_OK);
    IOleClientSite* hostSite = hostAs<IOleClientSite>(h, IID_IOleClientSite);
    EXPECT_EQ(site, hostSite);  // the host's site
    site->Release();
    hostSite->Release();
    obj->Release();
    ctl->Release();
    // Every reference taken above is back by now, so the last two log lines, Close and
    // SetClientSite(null), come from destroying the window.
    DestroyWindow(h);
    EXPECT_EQ(logTake(), "SetClientSite\nInitNew\nDoVerb -5\nClose\nSetClientSite(null)\n") << name;
  }
  // A control that cannot be created fails the window creation itself.
  EXPECT_EQ(host("Comsrv.NoSuch.1"), nullptr);
  EXPECT_EQ(host("{00000000-0000-0000-0000-0000000000AB}"), nullptr);
  HWND empty = host(nullptr);
  ASSERT_NE(empty, nullptr);
  // Starts as a non-null value so that the check below proves the call clears it.
  IUnknown* none = reinterpret_cast<IUnknown*>(1);
  EXPECT_EQ(vorn::ole::hostedControl(empty, &none), S_FALSE);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(vorn::ole::hostedControl(frame_, &none), E_INVALIDARG);
}

TEST_F(HostWindow, LicenceKeyRightWrongAndEmpty) {
  HWND h = host(nullptr);
  ASSERT_NE(h, nullptr);
  IAxWinHostWindowLic* lic = hostAs<IAxWinHostWindowLic>(h, IID_IAxWinHostWindowLic);
  ASSERT_NE(lic, nullptr);
  BSTR right = SysAllocString(comsrv::kCtlLicenseKey), wrong = SysAllocString(u"not-the-key"), empty = SysAllocString(u"");
  // CreateControlLic takes UTF-16; copying char by char is enough while the ProgID is ASCII.
  std::u16string progid(comsrv::kRawCtlProgId, comsrv::kRawCtlProgId + std::strlen(comsrv::kRawCtlProgId));

  unsetenv("COMSRV_LICENSED");  // no machine licence: only the key makes one
  EXPECT_EQ(lic->CreateControlLic(progid.c_str(), h, nullptr, wrong), CLASS_E_NOTLICENSED);
  EXPECT_EQ(lic->CreateControlLic(progid.c_str(), h, nullptr, empty), CLASS_E_NOTLICENSED);  // plain creation
  IUnknown* ctl = nullptr;
  EXPECT_EQ(vorn::ole::hostedControl(h, &ctl), S_FALSE);
  EXPECT_EQ(lic->CreateControlLic(progid.c_str(), h, nullptr, right), S_OK);
  EXPECT_EQ(vorn::ole::hostedControl(h, &ctl), S_OK);
  ctl->Release();
  setenv("COMSRV_LICENSED", "1", 1);
  EXPECT_EQ(lic->CreateControlLic(progid.c_str(), h, nullptr, empty), S_OK);  // plain, licensed machine
  // A wrong key is refused even though the machine is licensed and plain creation would succeed.
  EXPECT_EQ(lic->CreateControlLic(progid.c_str(), h, nullptr, wrong), CLASS_E_NOTLICENSED);
  EXPECT_EQ(vorn::ole::hostedControl(h, &ctl), S_OK);  // the one before stays
  ctl->Release();
  SysFreeString(right);
  SysFreeString(wrong);
  SysFreeString(empty);
  lic->Release();
  DestroyWindow(h);
}

TEST_F(HostWindow, SiteBeforeInitNewExactlyWhenTheStatusAsks) {
  HWND first = host(comsrv::kRawCtlProgId);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(logTake(), "SetClientSite\nInitNew\nDoVerb -5\n");
  // The late ProgID swaps only the first two steps; DoVerb follows both in either case.
  HWND late = host(comsrv::kRawCtlLateProgId);
  ASSERT_NE(late, nullptr);
  EXPECT_EQ(logTake(), "InitNew\nSetClientSite\nDoVerb -5\n");
  DestroyWindow(first);
  DestroyWindow(late);
}

TEST_F(HostWindow, ForwardedAcceleratorIsConsumedAndNeverReachesTheControlWindow) {
  HWND h = host(comsrv::kRawCtlProgId);
  ASSERT_NE(h, nullptr);
  IUnknown* ctl = nullptr;
  ASSERT_EQ(vorn::ole::hostedControl(h, &ctl), S_OK);
  IOleWindow* w = nullptr;
  ASSERT_EQ(ctl->QueryInterface(IID_IOleWindow, reinterpret_cast<void**>(&w)), S_OK);
  HWND ctlWindow = nullptr;
  ASSERT_EQ(w->GetWindow(&ctlWindow), S_OK);
  EXPECT_EQ(GetParent(ctlWindow), h);
  w->Release();
  ctl->Release();
  // Creation and activation lines are dropped, leaving only what the keys cause.
  logTake();

  // A host thread's loop: key messages go to the host first, the rest are dispatched.
  PostMessage(ctlWindow, WM_KEYDOWN, comsrv::kCtlAcceleratorKey, 0);
  PostMessage(ctlWindow, WM_KEYDOWN, 0x41, 0);
  std::vector<LRESULT> answers;
  MSG m;
  while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) {
    if (m.message == WM_KEYDOWN) {
      // SendMessage returns only after the host has handled the message, so passing the address of
      // the local MSG works. A nonzero answer means the key was taken, and then it must not be
      // dispatched as well.
      LRESULT r = SendMessage(h, WM_FORWARDMSG, 0, reinterpret_cast<LPARAM>(&m));
      answers.push_back(r);
      if (r) continue;
    }
    DispatchMessage(&m);
  }
  EXPECT_EQ(answers, (std::vector<LRESULT>{1, 0}));
  EXPECT_EQ(logTake(), "accelerator\nwindow keydown 65\n");
  DestroyWindow(h);
}

TEST_F(HostWindow, UserModeThroughTheAmbientDispatchReachesTheControl) {
  HWND h = host(comsrv::kRawCtlProgId);
  ASSERT_NE(h, nullptr);
  logTake();
  IAxWinAmbientDispatch* amb = hostAs<IAxWinAmbientDispatch>(h, IID_IAxWinAmbientDispatch);
  ASSERT_NE(amb, nullptr);
  // Starts as VARIANT_FALSE, so the expected VARIANT_TRUE has to come from the host.
  VARIANT_BOOL mode = 0;
  EXPECT_EQ(amb->get_UserMode(&mode), S_OK);
  EXPECT_EQ(mode, VARIANT_TRUE);
  EXPECT_EQ(amb->put_UserMode(VARIANT_FALSE), S_OK);
  EXPECT_EQ(amb->put_UserMode(VARIANT_FALSE), S_OK);  // unchanged: not told again
  // One line for two calls: only the change is passed on.
  EXPECT_EQ(logTake(), "ambient -709 user mode 0\n");
  EXPECT_EQ(amb->put_BackColor(0x123456), S_OK);
  OLE_COLOR back = 0;
  EXPECT_EQ(amb->get_BackColor(&back), S_OK);
  EXPECT_EQ(back, 0x123456u);
  EXPECT_EQ(amb->put_LocaleID(0x0407), S_OK);
  EXPECT_EQ(logTake(), "ambient -701 user mode 0\nambient -705 user mode 0\n");
  amb->Release();
  DestroyWindow(h);
}

// Stripe i of four covers x from w*i/4 to w*(i+1)/4 (0x00RRGGBB).
uint32_t expected(int x, int width) {
  // x must stay below width, or the index runs past the fourth stripe. With width 120, x 29 gives
  // 116 / 120 = 0 and x 30 gives 120 / 120 = 1, so each stripe is 30 pixels wide.
  COLORREF c = comsrv::kCtlStripes[x * 4 / width];
  // A COLORREF keeps red in its low byte, so red and blue change places: 0x00332211 becomes
  // 0x00112233.
  return ((c & 0xFF) << 16) | (c & 0xFF00) | ((c >> 16) & 0xFF);
}

TEST_F(HostWindow, ControlPixelsInTheHostWindowUnderTheDriver) {
  vorn::ui::Driver drv;
  HWND h = host(comsrv::kRawCtlProgId, 120, 40);
  ASSERT_NE(h, nullptr);
  // The container's loop paints what is invalid.
  MSG m;
  while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&m);
  vorn::ui::Image img;
  // The frame is rendered, not the host; the host sits at 0,0 in it, so the pixel coordinates are
  // the same.
  ASSERT_TRUE(vorn::ui::RenderWindow(frame_, img));
  std::string png = dir_ + "/host.png";
  if (const char* keep = std::getenv("VORN_UI_PICTURES")) png = std::string(keep) + "/host.png";
  ASSERT_TRUE(vorn::ui::SaveImagePng(img, png));
  vorn::ui::Image back;
  // The pixels are checked on the reloaded file, so saving and loading have to keep them too.
  ASSERT_TRUE(vorn::ui::LoadImagePng(png, back));
  ASSERT_GE(back.width, 120);
  ASSERT_GE(back.height, 40);
  // Counts mismatches over 120 * 40 = 4800 pixels, so a bad picture gives one failure with a
  // number instead of thousands.
  int wrong = 0;
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 120; ++x) wrong += back.at(x, y) != expected(x, 120);
  EXPECT_EQ(wrong, 0);
  DestroyWindow(h);
}

}  // namespace
