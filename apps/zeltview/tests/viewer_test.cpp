// The viewer host against the simulated camera's web side: the page site's moniker gives the
// control the camera and its credentials (Url carries none), the control's window as a PNG, and
// the message loop on the virtual clock.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "qstream_lib.h"
#include "simcamera/camera.h"
#include "simcamera/web.h"
#include "vorn/ui/backend.h"
#include "vorn/ui/display.h"
#include "vorn/zeltview/zeltview.h"
#include "win/clock.h"
#include "win/com.h"
#include "win/dialog.h"
#include "win/gdi.h"

using namespace win;

namespace {

std::string narrow(const OLECHAR* s) {
  std::string out;
  for (size_t i = 0; s && s[i]; ++i) out += static_cast<char>(s[i]);
  return out;
}

class ViewerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zeltview-viewer-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("VORN_WINDIR", dir_.c_str(), 1);
    vorn::ui::SetBackend(nullptr);
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    module_ = dlopen(QSTREAM_MODULE, RTLD_NOW);
    ASSERT_NE(module_, nullptr) << dlerror();
    auto reg = reinterpret_cast<HRESULT(STDMETHODCALLTYPE*)()>(dlsym(module_, "DllRegisterServer"));
    ASSERT_NE(reg, nullptr);
    ASSERT_EQ(reg(), S_OK);
    web_.attach(cam_);
    ASSERT_TRUE(cam_.start());
    opt_.host = "127.0.0.1";
    opt_.port = cam_.port();
    opt_.user = "admin";
    opt_.password = "s3cret";
    opt_.outDir = dir_;
  }
  void TearDown() override {
    cam_.stop();
    CoUninitialize();
    if (module_) dlclose(module_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string dir_;
  void* module_ = nullptr;
  vorn::simcamera::CameraOptions camOpt_{[] {
    vorn::simcamera::CameraOptions o;
    o.user = "admin";
    o.password = "s3cret";
    return o;
  }()};
  vorn::simcamera::Camera cam_{camOpt_};
  vorn::simcamera::WebSide web_;
  vorn::zeltview::Options opt_;
};

// Url names the camera without credentials; the site's moniker adds them, so a command reaches
// the camera with the page's user and password, and the persisted Url still has none.
TEST_F(ViewerTest, PageSiteGivesTheCameraAndItsCredentials) {
  vorn::zeltview::Viewer v;
  ASSERT_EQ(v.open(opt_), "");
  ASSERT_NE(v.control(), nullptr);
  BSTR cmd = SysAllocString(u"up");
  LONG ret = -5;
  ASSERT_EQ(v.control()->SendCameraCommand(cmd, 0, &ret), S_OK);
  SysFreeString(cmd);
  EXPECT_EQ(ret, 0);
  ASSERT_TRUE(web_.waitRequests(1));
  EXPECT_EQ(web_.commands(), std::vector<std::string>{"move=up"});
  EXPECT_EQ(web_.requests().front().authorization, "Basic YWRtaW46czNjcmV0");
  BSTR host = nullptr;
  ASSERT_EQ(v.control()->get_RemoteIPAddr(&host), S_OK);
  EXPECT_EQ(narrow(host), "127.0.0.1");
  SysFreeString(host);
}

// The picture is the control window's own image, as the drawing layer renders it.
TEST_F(ViewerTest, SavesTheControlWindowAsPng) {
  vorn::zeltview::Viewer v;
  ASSERT_EQ(v.open(opt_), "");
  const std::string path = dir_ + "/shot.png";
  ASSERT_TRUE(v.savePng(path));
  vorn::ui::Image saved, rendered;
  ASSERT_TRUE(vorn::ui::LoadImagePng(path, saved));
  ASSERT_TRUE(vorn::ui::RenderWindow(v.controlWindow(), rendered));
  RECT r{};
  GetClientRect(v.controlWindow(), &r);
  EXPECT_EQ(saved.width, r.right - r.left);
  EXPECT_EQ(saved.height, r.bottom - r.top);
  EXPECT_EQ(saved.pixels, rendered.pixels);
}

// On the virtual clock runUntil moves the clock to the time asked for; once the frame is
// closed it gives false.
TEST_F(ViewerTest, RunsOnTheVirtualClock) {
  vorn::clock::VirtualClock clock;
  vorn::zeltview::Viewer v;
  ASSERT_EQ(v.open(opt_), "");
  const uint64_t start = GetTickCount64();
  EXPECT_TRUE(v.runUntil(start + 60000, 50));
  EXPECT_EQ(GetTickCount64(), start + 60000);
  DestroyWindow(v.frameWindow());
  EXPECT_FALSE(v.runUntil(GetTickCount64() + 1000));
}

}  // namespace
