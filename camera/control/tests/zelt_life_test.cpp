// ZeltCtrl in a test container against the simulated camera on virtual time: the connection it
// makes by itself and the picture, bars, title and date-time it shows; the lifecycle as the
// camera's logs and the shown notices tell it.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <jpeglib.h>
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qstream_lib.h"
#include "simcamera/camera.h"
#include "simcamera/media.h"
#include "simcamera/qsp.h"
#include "simcamera/web.h"
#include "vorn/control/control_settings.h"
#include "vorn/control/lang_res.h"
#include "vorn/control/panes.h"
#include "vorn/ui/display.h"
#include "vorn/ui/driver.h"
#include "vorn_testing/clock_pump.h"
#include "vorn_testing/temp_dir.h"
#include "win/clock.h"
#include "win/com.h"
#include "win/gdi.h"
#include "win/ole.h"
#include "win/registry.h"

using namespace win;
using namespace qstream;
namespace sc = vorn::simcamera;

namespace {

// The container: client site (its container moniker names the camera's page, when given) and
// in-place site in a top-level frame window.
struct Container : IOleClientSite, IOleInPlaceSite {
  std::u16string page;
  HWND frame = nullptr;
  RECT pos{0, 0, 0, 0};
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IOleClientSite) *ppv = static_cast<IOleClientSite*>(this);
    else if (riid == IID_IOleInPlaceSite || riid == IID_IOleWindow) *ppv = static_cast<IOleInPlaceSite*>(this);
    else *ppv = nullptr;
    return *ppv ? S_OK : E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE SaveObject() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetMoniker(DWORD assign, DWORD which, IMoniker** mk) override {
    *mk = nullptr;
    if (page.empty() || assign != OLEGETMONIKER_TEMPFORUSER || which != OLEWHICHMK_CONTAINER) return E_FAIL;
    return CreateFileMoniker(page.c_str(), mk);
  }
  HRESULT STDMETHODCALLTYPE GetContainer(IOleContainer** c) override { return *c = nullptr, E_NOINTERFACE; }
  HRESULT STDMETHODCALLTYPE ShowObject() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnShowWindow(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE RequestNewObjectLayout() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetWindow(HWND* h) override { return *h = frame, S_OK; }
  HRESULT STDMETHODCALLTYPE ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CanInPlaceActivate() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnInPlaceActivate() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnUIActivate() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetWindowContext(IOleInPlaceFrame** f, IOleInPlaceUIWindow** d, LPRECT p, LPRECT clip,
                                             OLEINPLACEFRAMEINFO*) override {
    *f = nullptr;
    *d = nullptr;
    *p = pos;
    *clip = pos;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Scroll(SIZE) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE OnUIDeactivate(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnInPlaceDeactivate() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE DiscardUndoState() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE DeactivateAndUndo() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnPosRectChange(LPCRECT) override { return S_OK; }
};

// Delivers the test thread's messages until done() holds (real time bound).
bool pumpUntil(const std::function<bool()>& done, int realMs = 30000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(realMs);
  for (;;) {
    MSG m;
    while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&m);
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}
// Delivers messages while the virtual clock moves on by ms.
void pumpFor(uint64_t ms) {
  const uint64_t until = vorn::clock::nowMs() + ms;
  pumpUntil([&] { return vorn::clock::nowMs() >= until; });
}

// libjpeg's decode of a JPEG picture as 0x00RRGGBB.
bool decodeJpeg(const uint8_t* data, size_t size, int* w, int* h, std::vector<uint32_t>* out) {
  jpeg_decompress_struct d;
  jpeg_error_mgr err;
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, data, static_cast<unsigned long>(size));
  if (jpeg_read_header(&d, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&d);
    return false;
  }
  d.out_color_space = JCS_RGB;
  jpeg_start_decompress(&d);
  *w = static_cast<int>(d.output_width);
  *h = static_cast<int>(d.output_height);
  out->assign(size_t(*w) * size_t(*h), 0);
  std::vector<uint8_t> row(size_t(*w) * 3);
  while (d.output_scanline < d.output_height) {
    JSAMPROW r = row.data();
    const int y = static_cast<int>(d.output_scanline);
    jpeg_read_scanlines(&d, &r, 1);
    for (int x = 0; x < *w; ++x)
      (*out)[size_t(y) * size_t(*w) + size_t(x)] = (uint32_t{row[3 * x]} << 16) | (uint32_t{row[3 * x + 1]} << 8) | row[3 * x + 2];
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return true;
}

// libavcodec's decode of one MPEG-4 picture (headers and an intra VOP), turned into 0x00RRGGBB
// by the studio-range conversion with each chroma sample serving 2 x 2 pixels.
bool decodeMpeg4(const uint8_t* data, size_t size, int* w, int* h, std::vector<uint32_t>* out) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MPEG4);
  AVCodecContext* ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
  if (!ctx) return false;
  ctx->thread_count = 1;
  ctx->flags |= AV_CODEC_FLAG_BITEXACT;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  bool got = false;
  if (avcodec_open2(ctx, codec, nullptr) == 0 && av_new_packet(pkt, static_cast<int>(size)) == 0) {
    std::memcpy(pkt->data, data, size);
    avcodec_send_packet(ctx, pkt);
    avcodec_send_packet(ctx, nullptr);
    while (avcodec_receive_frame(ctx, frame) == 0) {
      if (frame->decode_error_flags || frame->format != AV_PIX_FMT_YUV420P) continue;
      *w = frame->width;
      *h = frame->height;
      out->clear();
      auto px = [](double v) { return uint32_t(std::lround(std::fmin(255.0, std::fmax(0.0, v)))); };
      for (int y = 0; y < *h; ++y)
        for (int x = 0; x < *w; ++x) {
          const double l = (frame->data[0][y * frame->linesize[0] + x] - 16.0) * 255.0 / 219.0;
          const double cb = (frame->data[1][(y / 2) * frame->linesize[1] + x / 2] - 128.0) * 255.0 / 224.0;
          const double cr = (frame->data[2][(y / 2) * frame->linesize[2] + x / 2] - 128.0) * 255.0 / 224.0;
          out->push_back(px(l + 1.402 * cr) << 16 | px(l - 0.344136 * cb - 0.714136 * cr) << 8 | px(l + 1.772 * cb));
        }
      got = true;
    }
  }
  av_packet_unref(pkt);
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return got;
}

int channelDiff(uint32_t a, uint32_t b) {
  int worst = 0;
  for (int s = 0; s < 24; s += 8) worst = std::max(worst, std::abs(int((a >> s) & 0xFF) - int((b >> s) & 0xFF)));
  return worst;
}

// The control's video window (null when it has none).
HWND findVideo(HWND window) {
  HWND video = nullptr;
  EnumChildWindows(
      window,
      [](HWND h, LPARAM out) {
        char cls[32] = {};
        GetClassName(h, cls, sizeof cls);
        if (std::string(cls) != "ZeltCtrlVideo") return TRUE;
        *reinterpret_cast<HWND*>(out) = h;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&video));
  return video;
}

// The control's descendant window with this control id.
HWND descendant(HWND root, int id) {
  struct Search {
    int id;
    HWND found;
  } search{id, nullptr};
  EnumChildWindows(
      root,
      [](HWND h, LPARAM p) {
        auto* s = reinterpret_cast<Search*>(p);
        if (GetDlgCtrlID(h) != s->id) return TRUE;
        s->found = h;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

class ZeltLife : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    setenv("VORN_SOUND_DEVICE", "none", 1);  // no sound output on any host: the player has no sound card
    tzset();
    setenv("VORN_WINDIR", dir.path().string().c_str(), 1);
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    module_ = dlopen(QSTREAM_MODULE, RTLD_NOW);
    ASSERT_NE(module_, nullptr) << dlerror();
    auto reg = reinterpret_cast<HRESULT(STDMETHODCALLTYPE*)()>(dlsym(module_, "DllRegisterServer"));
    ASSERT_NE(reg, nullptr);
    ASSERT_EQ(reg(), S_OK);
    ASSERT_EQ(LangRes_Create(nullptr, &texts), 0);
    LangRes_SelectLanguage(nullptr, texts, "EN");
    dialogue.attach(camera);
    ASSERT_TRUE(camera.start());
  }
  void TearDown() override {
    close();
    pump.reset();
    camera.stop();
    if (texts) LangRes_Release(&texts);
    CoUninitialize();
    if (module_) dlclose(module_);
  }

  // Creates the control in a frame window of the size (the control's client area) and
  // activates it there; with a page the container moniker names it.
  void open(int width, int height, const std::u16string& page = u"", const std::function<void(IZeltCtrl*)>& before = {}) {
    WNDCLASS wc{};
    wc.lpfnWndProc = &DefWindowProc;
    wc.lpszClassName = "ZeltLifeFrame";
    RegisterClass(&wc);
    site.frame = CreateWindowEx(0, "ZeltLifeFrame", "frame", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(site.frame, nullptr);
    MoveWindow(site.frame, 0, 0, width, height, FALSE);
    ShowWindow(site.frame, SW_SHOW);
    site.page = page;
    site.pos = {0, 0, width, height};
    CLSID clsid{};
    ASSERT_EQ(CLSIDFromProgID(u"Qstream.ZeltCtrl.1", &clsid), S_OK);
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IZeltCtrl, reinterpret_cast<void**>(&ctl)), S_OK);
    if (before) before(ctl);
    IOleObject* ole = nullptr;
    ASSERT_EQ(ctl->QueryInterface(IID_IOleObject, reinterpret_cast<void**>(&ole)), S_OK);
    ASSERT_EQ(ole->SetClientSite(&site), S_OK);
    ASSERT_EQ(ole->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, &site, 0, site.frame, &site.pos), S_OK);
    ole->Release();
    IOleWindow* ow = nullptr;
    ASSERT_EQ(ctl->QueryInterface(IID_IOleWindow, reinterpret_cast<void**>(&ow)), S_OK);
    ASSERT_EQ(ow->GetWindow(&window), S_OK);
    ow->Release();
    MoveWindow(window, 0, 0, width, height, TRUE);  // laid out for exactly this size
    video = findVideo(window);
    ASSERT_NE(video, nullptr);
  }
  void close() {
    if (ctl) {
      IOleObject* ole = nullptr;
      if (ctl->QueryInterface(IID_IOleObject, reinterpret_cast<void**>(&ole)) == S_OK) {
        ole->Close(0);
        ole->SetClientSite(nullptr);
        ole->Release();
      }
      ctl->Release();
      ctl = nullptr;
    }
    if (site.frame) DestroyWindow(site.frame);
    site.frame = nullptr;
  }
  std::u16string page(uint16_t port, const char* password = "admin") {
    std::string p = "http://admin:" + std::string(password) + "@127.0.0.1:" + std::to_string(port) + "/";
    return std::u16string(p.begin(), p.end());
  }
  void putUrl(IZeltCtrl* c, const std::u16string& url) {
    BSTR b = SysAllocString(url.c_str());
    ASSERT_EQ(c->put_Url(b), S_OK);
    SysFreeString(b);
  }
  LONG connect() {
    LONG ret = 77;
    EXPECT_EQ(ctl->Connect(&ret), S_OK);
    return ret;
  }
  size_t count(const std::string& method) {
    size_t n = 0;
    for (const sc::QspMessage& m : dialogue.requests()) n += m.method == method;
    return n;
  }
  std::vector<std::string> noticeTexts() {
    std::vector<std::string> out;
    for (const auto& b : drv.boxes()) out.push_back(b.request.text);
    return out;
  }
  // What the camera saw, for failure messages.
  std::string log() {
    std::string out = "\ncamera:";
    for (const std::string& l : camera.log()) out += "\n  " + l;
    out += "\nrequests:";
    for (const sc::QspMessage& m : dialogue.requests()) out += "\n  " + m.firstLine;
    return out;
  }
  // The video window painted again (the picture with its bars and title) and rendered.
  vorn::ui::Image repainted() {
    InvalidateRect(video, nullptr, TRUE);
    pumpFor(200);
    vorn::ui::Image img;
    EXPECT_TRUE(vorn::ui::RenderWindow(video, img));
    return img;
  }
  std::string text(int n) { return LangRes_GetString(texts, n); }
  void showsTheCamerasPicture(bool mpeg4, int tolerance);
  void stream(int pictures, bool mpeg4 = false) {
    // Every frame the same picture (MPEG-4: the headers and one intra picture).
    camera.setVideo(mpeg4 ? sc::makeMpeg4Clip(dir.path().string(), 1, 352, 288)
                          : sc::makeMjpegClip(dir.path().string(), 1, 352, 288));
    camera.setAudio(sc::encodeG729(sc::makeSpeech(dir.path().string(), 0.5)));
    dialogue.setStream(pictures, pictures, 40);
  }

  vorn::testing::TempDir dir;
  vorn::ui::Driver drv{false};
  vorn::clock::VirtualClock clock{1767225600000LL};
  std::unique_ptr<vorn::testing::ClockPump> pump = std::make_unique<vorn::testing::ClockPump>(10, 1);
  sc::QspDialogue dialogue;
  sc::WebSide web;  // attached by the tests that use the camera's web side
  sc::Camera camera;
  Container site;
  IZeltCtrl* ctl = nullptr;
  HWND window = nullptr, video = nullptr;
  LangRes* texts = nullptr;
  void* module_ = nullptr;
};

// The title bar as the drawing layer draws the same texts: the title clipped with an ellipsis
// from (2, 1), the date-time at the right (RightTitleSpace 2), in the label font, white.
void expectTitleBar(const vorn::ui::Image& img, int areaW, const std::string& title, const std::string& when,
                    LangRes* texts) {
  const uint32_t back = img.at(0, 0);
  HDC dc = CreateCompatibleDC(nullptr);
  HBITMAP bm = CreateCompatibleBitmap(dc, areaW + 10, 20);
  HGDIOBJ oldBm = SelectObject(dc, bm);
  const COLORREF backRef = RGB((back >> 16) & 0xFF, (back >> 8) & 0xFF, back & 0xFF);
  HBRUSH b = CreateSolidBrush(backRef);
  RECT all{0, 0, areaW + 10, 20};
  FillRect(dc, &all, b);
  DeleteObject(b);
  HGDIOBJ oldFont = SelectObject(dc, LangRes_GetLabelFont(texts));
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, 0xFFFFFF);
  SIZE sz{};
  GetTextExtentPoint32(dc, when.c_str(), static_cast<int>(when.size()), &sz);
  RECT tr{2, 1, 5 + areaW - 2 - sz.cx - 2, 18};
  DrawText(dc, title.c_str(), static_cast<int>(title.size()), &tr, DT_END_ELLIPSIS | DT_NOPREFIX);
  TextOut(dc, areaW + 10 - 2 - sz.cx, 1, when.c_str(), static_cast<int>(when.size()));
  int differing = 0, lit = 0;
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < areaW + 10; ++x) {
      const COLORREF c = GetPixel(dc, x, y);
      const uint32_t want = (uint32_t{GetRValue(c)} << 16) | (uint32_t{GetGValue(c)} << 8) | GetBValue(c);
      differing += want != img.at(x, y);
      lit += want != back;
    }
  SelectObject(dc, oldFont);
  SelectObject(dc, oldBm);
  DeleteObject(bm);
  DeleteDC(dc);
  EXPECT_GT(lit, 50);  // the texts are there
  EXPECT_EQ(differing, 0);
}

// The connecting text at (1, 1) over the title bar as the drawing layer draws it in the label
// font, white on the bar's background: the number of differing pixels.
int connectingTextDiff(const vorn::ui::Image& img, int areaW, const std::string& t, LangRes* texts) {
  const uint32_t back = img.at(0, 0);
  HDC dc = CreateCompatibleDC(nullptr);
  HBITMAP bm = CreateCompatibleBitmap(dc, areaW + 10, 20);
  HGDIOBJ oldBm = SelectObject(dc, bm);
  HBRUSH b = CreateSolidBrush(RGB((back >> 16) & 0xFF, (back >> 8) & 0xFF, back & 0xFF));
  RECT all{0, 0, areaW + 10, 20};
  FillRect(dc, &all, b);
  DeleteObject(b);
  HGDIOBJ oldFont = SelectObject(dc, LangRes_GetLabelFont(texts));
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, 0xFFFFFF);
  TextOut(dc, 1, 1, t.c_str(), static_cast<int>(t.size()));
  int differing = 0;
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < areaW + 10; ++x) {
      const COLORREF c = GetPixel(dc, x, y);
      differing += ((uint32_t{GetRValue(c)} << 16) | (uint32_t{GetGValue(c)} << 8) | GetBValue(c)) != img.at(x, y);
    }
  SelectObject(dc, oldFont);
  SelectObject(dc, oldBm);
  DeleteObject(bm);
  DeleteDC(dc);
  return differing;
}

// The control's status lines at (client right - 100, client bottom - 40 + 3) and 16 lower, as
// the drawing layer draws them in the label font, white on black.
void expectStatusText(const vorn::ui::Image& img, const std::vector<std::string>& lines, LangRes* texts,
                      int* differingOut = nullptr) {
  const int x0 = img.width - 100, y0 = img.height - 40 + 3;
  HDC dc = CreateCompatibleDC(nullptr);
  HBITMAP bm = CreateCompatibleBitmap(dc, img.width, img.height);
  HGDIOBJ oldBm = SelectObject(dc, bm);
  HBRUSH b = CreateSolidBrush(0);
  RECT all{0, 0, img.width, img.height};
  FillRect(dc, &all, b);
  DeleteObject(b);
  HGDIOBJ oldFont = SelectObject(dc, LangRes_GetLabelFont(texts));
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, 0xFFFFFF);
  for (size_t i = 0; i < lines.size(); ++i)
    TextOut(dc, x0, y0 + 16 * static_cast<int>(i), lines[i].c_str(), static_cast<int>(lines[i].size()));
  int differing = 0, lit = 0;
  for (int y = y0; y < img.height; ++y)
    for (int x = x0; x < img.width; ++x) {
      const COLORREF c = GetPixel(dc, x, y);
      const uint32_t want = (uint32_t{GetRValue(c)} << 16) | (uint32_t{GetGValue(c)} << 8) | GetBValue(c);
      differing += want != img.at(x, y);
      lit += want != 0;
    }
  SelectObject(dc, oldFont);
  SelectObject(dc, oldBm);
  DeleteObject(bm);
  DeleteDC(dc);
  if (differingOut) {  // a look while waiting for the texts: no expectation
    *differingOut = lit > 50 ? differing : -1;
    return;
  }
  EXPECT_GT(lit, 50);
  EXPECT_EQ(differing, 0);
}

void expectBars(const vorn::ui::Image& img, int w, int h) {
  int wrong = 0;
  auto check = [&](int x0, int y0, int x1, int y1) {
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) wrong += img.at(x, y) != 0x828282;
  };
  check(0, 20, w + 10, 25);
  check(0, h + 25, w + 10, h + 30);
  check(0, 25, 5, h + 25);
  check(w + 5, 20, w + 10, h + 25);
  EXPECT_EQ(wrong, 0);
}

std::time_t at2024() {
  std::tm t{};
  t.tm_year = 124;
  t.tm_mon = 2;
  t.tm_mday = 5;
  t.tm_hour = 9;
  t.tm_min = 5;
  t.tm_sec = 3;
  return timegm(&t);
}

// Connects by itself (the page's Url) and shows the camera's picture inside the frame bars as an
// independent decoder decodes it, with title, date-time and status line as the drawing layer
// draws them.
void ZeltLife::showsTheCamerasPicture(bool mpeg4, int tolerance) {
  stream(6, mpeg4);  // within one second of the camera's clock
  camera.setTimestamp(static_cast<uint32_t>(at2024()), false);
  // A 352 x 288 picture area above the 40-pixel bottom pane; the page's Url as a page gives it.
  open(362, 358, page(camera.port()), [&](IZeltCtrl* c) { putUrl(c, page(camera.port())); });
  ASSERT_TRUE(pumpUntil([&] { return camera.framesSent(2).size() == 6; })) << camera.framesSent(2).size() << log();
  ASSERT_TRUE(camera.waitStreamed(20000));
  ASSERT_TRUE(dialogue.waitMethod("GET_LOCATION", 1, 20000));
  const sc::Bytes last = camera.framesSent(2).back();
  const size_t header = 20 + 4 * size_t{last[19]};
  int w = 0, h = 0;
  std::vector<uint32_t> want;
  if (mpeg4) ASSERT_TRUE(decodeMpeg4(last.data() + header, last.size() - header, &w, &h, &want));
  else ASSERT_TRUE(decodeJpeg(last.data() + header, last.size() - header, &w, &h, &want));
  ASSERT_EQ(w, 352);
  ASSERT_EQ(h, 288);
  // The last picture is shown once the player has decoded it: a slowed-down run (a sanitizer, a
  // loaded host) takes longer, so the window is looked at until it shows it (at most 10 s of the
  // clock, well within the idle close).
  vorn::ui::Image img;
  int worst = 256;
  for (int round = 0; round < 20 && worst > tolerance; ++round) {
    pumpFor(300);
    img = repainted();
    ASSERT_EQ(img.width, 362);
    ASSERT_EQ(img.height, 318);
    worst = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) worst = std::max(worst, channelDiff(img.at(5 + x, 25 + y), want[size_t(y) * w + x]));
  }
  vorn::ui::SaveImagePng(img, (dir.path() / "video.png").string());
  if (getenv("ZELT_KEEP_PNG")) vorn::ui::SaveImagePng(img, getenv("ZELT_KEEP_PNG"));
  EXPECT_LE(worst, tolerance);
  expectBars(img, 352, 288);
  const std::time_t shown = static_cast<std::time_t>((uint32_t{last[13]} << 24) | (uint32_t{last[14]} << 16) |
                                                      (uint32_t{last[15]} << 8) | last[16]);
  ASSERT_EQ(shown, at2024());
  expectTitleBar(img, 352, "Lab 3, north wall", "2024/03/05 09:05:03", texts);
  EXPECT_TRUE(drv.boxes().empty());

  // Under the video, right of the bottom pane: protocol and media, and the camera's audio mode.
  vorn::ui::Image whole;
  ASSERT_TRUE(vorn::ui::RenderWindow(window, whole));
  if (getenv("ZELT_KEEP_PNG")) vorn::ui::SaveImagePng(whole, std::string(getenv("ZELT_KEEP_PNG")) + ".whole.png");
  expectStatusText(whole, {"HTTP   V", text(48)}, texts);  // video and audio, without a sound card
}


// MJPEG: libjpeg-turbo's decode within 3.
TEST_F(ZeltLife, ConnectsByItselfAndShowsTheCamerasPicture) { showsTheCamerasPicture(false, 3); }

// MPEG-4: libavcodec's decode within 5 (the two decoders' inverse transforms round apart by up to
// 2, widened by the studio-range scaling).
TEST_F(ZeltLife, ShowsTheCamerasMpeg4Picture) { showsTheCamerasPicture(true, 5); }

// Until the first picture the video window shows "Connecting to <host>" with one more dot (1 to
// 7, then 1 again) at each of the player's waiting steps (250 ms).
TEST_F(ZeltLife, ConnectingDotsGrowByOnePerStep) {
  dialogue.setStream(0, 0);  // the session comes up, no frame arrives
  open(362, 358, u"", [&](IZeltCtrl* c) { putUrl(c, page(camera.port())); });
  EXPECT_EQ(connect(), 0);
  ASSERT_TRUE(dialogue.waitMethod("START_STREAM", 1, 20000)) << log();
  pump.reset();  // from here the test steps the clock itself
  std::string base = text(56);
  base.replace(base.find("%s"), 2, "127.0.0.1");
  // The number of dots shown now (0: none of the seven texts).
  auto shownDots = [&] {
    vorn::ui::Image img;
    if (!vorn::ui::RenderWindow(video, img)) return 0;
    for (int n = 1; n <= 7; ++n)
      if (connectingTextDiff(img, 352, base + std::string(size_t(n), '.'), texts) == 0) return n;
    return 0;
  };
  // The clock moves 50 ms at a time, so two steps (over 500 ms) never fall between two looks:
  // the texts seen, changes only, each one dot more than the one before.
  std::vector<int> seen;
  for (int i = 0; i < 400 && seen.size() < 10; ++i) {
    vorn::clock::advance(50);
    pumpUntil([] { return false; }, 20);
    const int dots = shownDots();
    if (dots != 0 && (seen.empty() || seen.back() != dots)) seen.push_back(dots);
  }
  ASSERT_EQ(seen.size(), 10u) << log();
  for (size_t k = 1; k < seen.size(); ++k) EXPECT_EQ(seen[k], seen[k - 1] % 7 + 1) << k;
  std::vector<int> all(seen.begin(), seen.end());
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  EXPECT_EQ(all, (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
  pump = std::make_unique<vorn::testing::ClockPump>(10, 1);
}

// Over UDP with talk-back granted the status line reads "UDP   AVT" (a sound card present).
TEST_F(ZeltLife, TalkingOverUdpShowsUdpAvt) {
  setenv("VORN_SOUND_DEVICE", "null", 1);
  setenv("VORN_SOUND_CAPTURE", "null", 1);
  vorn::control::ControlSettings stored;
  stored.SetRootWord(L"ZeltLifeUdp");
  stored.ProtocolOpt = 1;
  ASSERT_EQ(stored.SaveOptions(7), 1);
  stream(400);
  open(362, 358, u"", [&](IZeltCtrl* c) {
    putUrl(c, page(camera.port()));
    BSTR root = SysAllocString(u"ZeltLifeUdp");
    c->put_RegkeyRoot(root);
    SysFreeString(root);
    c->put_ControlID(7);
  });
  EXPECT_EQ(connect(), 0);
  ASSERT_TRUE(pumpUntil([&] { return camera.framesSent(2).size() >= 3; })) << log();
  ASSERT_TRUE(dialogue.waitMethod("GET_LOCATION", 1, 20000));
  auto shows = [&](const std::string& first) {
    return [&, first] {
      vorn::ui::Image whole;
      if (!vorn::ui::RenderWindow(window, whole)) return false;
      int differing = -1;
      expectStatusText(whole, {first, text(48)}, texts, &differing);
      return differing == 0;
    };
  };
  ASSERT_TRUE(pumpUntil(shows("UDP   AV"))) << log();
  std::string setup;
  for (const sc::QspMessage& m : dialogue.requests())
    if (m.method == "SETUP" && setup.empty()) setup = m.text;
  EXPECT_NE(setup.find("Transport: UDP\r\n"), std::string::npos) << setup;
  SendMessage(window, vorn::control::kMsgTalk, 1, 0);
  ASSERT_TRUE(pumpUntil(shows("UDP   AVT"))) << log();
  vorn::ui::Image whole;
  ASSERT_TRUE(vorn::ui::RenderWindow(window, whole));
  expectStatusText(whole, {"UDP   AVT", text(48)}, texts);
  SendMessage(window, vorn::control::kMsgTalk, 0, 0);
  EXPECT_TRUE(pumpUntil(shows("UDP   AV"))) << log();
}

// Single-JPEG mode: the session carries the sound, the pictures come from the camera's
// "video.jpg" one per second, and the video window shows libjpeg's decode of it within 3 inside
// the bars.
TEST_F(ZeltLife, SingleJpegModeShowsTheCamerasStillPicture) {
  vorn::control::ControlSettings stored;
  stored.SetRootWord(L"ZeltLifeJpeg");
  stored.MediaOption = 3;
  stored.StreamingOpt = 2;  // single JPEG
  stored.SecPerJpegFrame = 0;
  ASSERT_EQ(stored.SaveOptions(3), 1);
  const sc::Bytes picture = sc::makeMjpegClip(dir.path().string(), 1, 352, 288).at(0).bytes;
  web.attach(camera);
  web.setPicture(picture);
  camera.setAudio(sc::encodeG729(sc::makeSpeech(dir.path().string(), 0.5)));
  dialogue.setStream(0, 400, 40);
  open(362, 358, u"", [&](IZeltCtrl* c) {
    putUrl(c, page(camera.port()));
    BSTR root = SysAllocString(u"ZeltLifeJpeg");
    c->put_RegkeyRoot(root);
    SysFreeString(root);
    c->put_ControlID(3);
  });
  EXPECT_EQ(connect(), 0);
  auto pictures = [&] {
    size_t n = 0;
    for (const sc::WebRecord& r : web.requests()) n += r.path == "/cgi-bin/video.jpg";
    return n;
  };
  ASSERT_TRUE(pumpUntil([&] { return pictures() >= 2; })) << log();
  std::string setup;
  for (const sc::QspMessage& m : dialogue.requests())
    if (m.method == "SETUP" && setup.empty()) setup = m.text;
  EXPECT_NE(setup.find("ChNo: aonly\r\n"), std::string::npos) << setup;  // no video asked for
  EXPECT_TRUE(camera.framesSent(2).empty());
  int w = 0, h = 0;
  std::vector<uint32_t> want;
  ASSERT_TRUE(decodeJpeg(picture.data(), picture.size(), &w, &h, &want));
  ASSERT_EQ(w, 352);
  ASSERT_EQ(h, 288);
  int worst = 255;
  vorn::ui::Image img;
  pumpUntil([&] {
    img = repainted();
    worst = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) worst = std::max(worst, channelDiff(img.at(5 + x, 25 + y), want[size_t(y) * w + x]));
    return worst <= 3;
  });
  if (getenv("ZELT_KEEP_PNG")) vorn::ui::SaveImagePng(img, getenv("ZELT_KEEP_PNG"));
  EXPECT_LE(worst, 3);
  expectBars(img, 352, 288);
  EXPECT_TRUE(drv.boxes().empty());
}

// A container that deactivates the control and activates it again: the window goes with its
// session, and the new one has its video window and panes again, connects by itself and shows
// the camera's picture.
TEST_F(ZeltLife, ActivatedAgainBuildsItsWindowAnew) {
  stream(6);
  open(362, 358, page(camera.port()), [&](IZeltCtrl* c) { putUrl(c, page(camera.port())); });
  ASSERT_TRUE(pumpUntil([&] { return camera.framesSent(2).size() == 6; })) << log();
  ASSERT_TRUE(camera.waitStreamed(20000));
  pumpFor(1000);
  ASSERT_FALSE(dialogue.waitClosed(0));
  IOleInPlaceObject* ip = nullptr;
  ASSERT_EQ(ctl->QueryInterface(IID_IOleInPlaceObject, reinterpret_cast<void**>(&ip)), S_OK);
  ASSERT_EQ(ip->InPlaceDeactivate(), S_OK);
  ip->Release();
  EXPECT_FALSE(IsWindow(window));
  EXPECT_FALSE(IsWindow(video));
  ASSERT_TRUE(pumpUntil([&] { return dialogue.waitClosed(1); })) << log();

  IOleObject* ole = nullptr;
  ASSERT_EQ(ctl->QueryInterface(IID_IOleObject, reinterpret_cast<void**>(&ole)), S_OK);
  ASSERT_EQ(ole->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, &site, 0, site.frame, &site.pos), S_OK);
  ole->Release();
  IOleWindow* ow = nullptr;
  ASSERT_EQ(ctl->QueryInterface(IID_IOleWindow, reinterpret_cast<void**>(&ow)), S_OK);
  ASSERT_EQ(ow->GetWindow(&window), S_OK);
  ow->Release();
  MoveWindow(window, 0, 0, 362, 358, TRUE);
  video = findVideo(window);
  ASSERT_NE(video, nullptr);
  const HWND talk = descendant(window, vorn::control::BottomPane::kToggleTalkId);
  ASSERT_NE(talk, nullptr);
  EXPECT_TRUE(IsWindowVisible(GetParent(talk)));
  EXPECT_NE(descendant(window, vorn::control::SettingsPane::kSave), nullptr);
  EXPECT_NE(descendant(window, vorn::control::MotionPane::kSaveId), nullptr);

  ASSERT_TRUE(pumpUntil([&] { return dialogue.connectionTimes().size() == 2 && camera.framesSent(2).size() == 12; }))
      << log();
  ASSERT_TRUE(camera.waitStreamed(20000));
  const sc::Bytes last = camera.framesSent(2).back();
  const size_t header = 20 + 4 * size_t{last[19]};
  int w = 0, h = 0;
  std::vector<uint32_t> want;
  ASSERT_TRUE(decodeJpeg(last.data() + header, last.size() - header, &w, &h, &want));
  int worst = 255;
  vorn::ui::Image img;
  pumpUntil([&] {
    img = repainted();
    if (img.width < w + 10 || img.height < h + 30) return false;
    worst = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) worst = std::max(worst, channelDiff(img.at(5 + x, 25 + y), want[size_t(y) * w + x]));
    return worst <= 3;
  });
  EXPECT_LE(worst, 3);
  expectBars(img, 352, 288);
  EXPECT_TRUE(drv.boxes().empty());
}

// The module unloaded and loaded again: a new control has every pane (the pane classes of the
// first load stayed registered, so their names could not be registered again).
TEST_F(ZeltLife, ModuleLoadedAgainMakesEveryPane) {
  open(362, 358);
  close();
  CoUninitialize();
  dlclose(module_);
  module_ = nullptr;
  if (void* still = dlopen(QSTREAM_MODULE, RTLD_NOW | RTLD_NOLOAD)) {
    dlclose(still);
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    GTEST_SKIP() << "the module stays loaded (its unique symbols keep it)";
  }
  ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
  module_ = dlopen(QSTREAM_MODULE, RTLD_NOW);
  ASSERT_NE(module_, nullptr) << dlerror();
  open(362, 358);
  for (int id : {int(vorn::control::MotionPane::kSaveId), int(vorn::control::SettingsPane::kSave),
                 int(vorn::control::DownloadSettingsPane::kSave), vorn::control::BottomPane::kToggleTalkId})
    EXPECT_NE(descendant(window, id), nullptr) << id;
}

// A control of 120 x 120 (the bottom pane hidden) gives a picture area of 110 x 90.
TEST_F(ZeltLife, SmallWindowLayout) {
  open(120, 120);
  RECT r{};
  GetClientRect(video, &r);
  EXPECT_EQ(r.right - 10, 110);
  EXPECT_EQ(r.bottom - 30, 90);
}

// Connect while a connection is being set up changes nothing: one control connection, one SETUP.
TEST_F(ZeltLife, ConnectTwiceSetsUpOnce) {
  stream(3);
  open(362, 358, u"", [&](IZeltCtrl* c) { putUrl(c, page(camera.port())); });
  EXPECT_EQ(connect(), 0);
  EXPECT_EQ(connect(), 0);
  ASSERT_TRUE(pumpUntil([&] { return camera.framesSent(2).size() == 3; })) << log();
  EXPECT_EQ(connect(), 0);
  pumpFor(1000);
  EXPECT_EQ(count("SETUP"), 1u) << log();
  EXPECT_EQ(dialogue.connectionTimes().size(), 1u);
}

// Disconnect: the session closes (status 11) without a notice and without the reconnect timer.
TEST_F(ZeltLife, DisconnectClosesWithoutNoticeOrReconnect) {
  stream(3);
  open(362, 358, u"", [&](IZeltCtrl* c) {
    putUrl(c, page(camera.port()));
    c->put_ReconnectionWait(2000);
  });
  EXPECT_EQ(connect(), 0);
  ASSERT_TRUE(pumpUntil([&] { return camera.framesSent(2).size() == 3; })) << log();
  ASSERT_EQ(ctl->Disconnect(), S_OK);
  ASSERT_TRUE(dialogue.waitClosed(10000));
  pumpFor(5000);
  EXPECT_EQ(dialogue.connectionTimes().size(), 1u);
  EXPECT_EQ(noticeTexts(), std::vector<std::string>{});
}

// The camera closes the connection: after ReconnectionWait the control connects again by itself.
TEST_F(ZeltLife, CameraCloseReconnectsAfterReconnectionWait) {
  stream(3);
  dialogue.setClock([] { return vorn::clock::nowMs(); });
  open(362, 358, u"", [&](IZeltCtrl* c) {
    putUrl(c, page(camera.port()));
    c->put_ReconnectionWait(3000);
  });
  EXPECT_EQ(connect(), 0);
  ASSERT_TRUE(pumpUntil([&] { return camera.framesSent(2).size() == 3; })) << log();
  const uint64_t closedAt = vorn::clock::nowMs();
  const auto realStart = std::chrono::steady_clock::now();
  dialogue.closeControl();
  ASSERT_TRUE(pumpUntil([&] { return dialogue.connectionTimes().size() == 2; })) << log();
  const std::vector<uint64_t> times = dialogue.connectionTimes();
  EXPECT_GE(times[1] - closedAt, 3000u);
  // The pump moves the clock on while a loaded host keeps the control's threads waiting.
  EXPECT_LT(times[1] - closedAt, vorn::testing::pumpedBound(3000u + 5000u, 10, realStart));
}

// Each failure by its notice text; a connection the control started by itself fails silently.
TEST_F(ZeltLife, NoticesByTextNumber) {
  sc::Camera gone;
  ASSERT_TRUE(gone.start());
  const uint16_t closedPort = gone.port();
  gone.stop();
  sc::CameraOptions busyOptions;
  busyOptions.status = 503;
  sc::Camera busy(busyOptions);
  ASSERT_TRUE(busy.start());
  struct Case {
    const char* what;
    std::u16string url;
    bool automatic;
    std::vector<int> texts;
  };
  const Case cases[] = {
      {"wrong password", page(camera.port(), "wrong"), false, {31}},
      {"nothing listening", page(closedPort), false, {35}},
      {"nothing listening, automatic", page(closedPort), true, {}},
      {"camera busy", page(busy.port()), false, {60}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = drv.boxes().size();
    open(362, 358, c.automatic ? c.url : u"", [&](IZeltCtrl* x) { putUrl(x, c.url); });
    if (!c.automatic) EXPECT_EQ(connect(), 0);
    if (!c.texts.empty()) ASSERT_TRUE(pumpUntil([&] { return drv.boxes().size() > before; }));
    pumpFor(3000);
    std::vector<std::string> want, got;
    for (int n : c.texts) want.push_back(text(n));
    for (size_t i = before; i < drv.boxes().size(); ++i) got.push_back(drv.boxes()[i].request.text);
    EXPECT_EQ(got, want);
    close();
  }
  busy.stop();
}

// Notices the camera provokes by refusing a step: the first notice shown, by text number, "%s"
// filled with an audio mode name (text 47 + mode): the camera's, or for a refused talk-back
// channel the mode the refusal names (412 to 414: modes 3 to 5), which becomes the camera's.
TEST_F(ZeltLife, RefusalNoticesByTextNumber) {
  struct Case {
    const char* what;
    const char* step;
    int status;
    int protocol;  // stored ProtocolOpt
    int media;     // stored MediaOption (1: audio only)
    bool talk;     // the refusal answers the talk button
    int text;
    int mode;  // -1 no name; 0 the camera's mode, whichever; else this mode's name
  };
  const Case cases[] = {
      {"audio refused (410)", "SETUP downstream", 410, 2, 3, false, 38, -1},
      {"audio refused by the audio mode (412)", "SETUP downstream", 412, 2, 3, false, 39, 0},
      // Audio only asked for: the camera grants talk-back (privilege bit 2), not in mode 4.
      {"audio only refused (410)", "SETUP downstream", 410, 2, 1, false, 36, -1},
      {"audio only refused by the audio mode (412)", "SETUP downstream", 412, 2, 1, false, 37, 0},
      {"UDP refused (420)", "SETUP downstream", 420, 1, 3, false, 34, -1},
      {"upstream occupied (411)", "SETUP upstream", 411, 2, 3, true, 42, -1},
      {"upstream refused: talk only (412)", "SETUP upstream", 412, 2, 3, true, 61, 3},
      {"upstream refused: listen only (413)", "SETUP upstream", 413, 2, 3, true, 61, 4},
  };
  setenv("VORN_SOUND_DEVICE", "null", 1);
  setenv("VORN_SOUND_CAPTURE", "null", 1);
  int id = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vorn::control::ControlSettings stored;
    stored.SetRootWord(L"ZeltLifeRefusal");
    stored.ProtocolOpt = c.protocol;
    stored.MediaOption = c.media;
    ASSERT_EQ(stored.SaveOptions(++id), 1);
    dialogue.refuse(c.step, c.status);
    // The talk cases look at the streaming status first: a slow host needs the stream longer.
    stream(c.talk ? 2000 : 400);
    const size_t before = drv.boxes().size();
    open(362, 358, u"", [&](IZeltCtrl* x) {
      putUrl(x, page(camera.port()));
      BSTR root = SysAllocString(u"ZeltLifeRefusal");
      x->put_RegkeyRoot(root);
      SysFreeString(root);
      x->put_ControlID(id);
    });
    EXPECT_EQ(connect(), 0);
    if (c.talk) {
      ASSERT_TRUE(pumpUntil([&] { return camera.framesSent(2).size() >= 3; })) << log();
      // Streaming audio and video (the talk button enabled with them).
      ASSERT_TRUE(pumpUntil([&] {
        vorn::ui::Image whole;
        if (!vorn::ui::RenderWindow(window, whole)) return false;
        int differing = -1;
        expectStatusText(whole, {"HTTP   AV", text(48)}, texts, &differing);
        return differing == 0;
      })) << log();
      SendMessage(window, vorn::control::kMsgTalk, 1, 0);
    }
    ASSERT_TRUE(pumpUntil([&] { return drv.boxes().size() > before; })) << log();
    const std::string got = drv.boxes()[before].request.text;
    std::vector<std::string> want;
    for (int mode = c.mode > 0 ? c.mode : 0; mode <= (c.mode == 0 ? 4 : std::max(c.mode, 0)); ++mode) {
      std::string t = text(c.text);
      const size_t at = t.find("%s");
      if (c.mode >= 0) {
        ASSERT_NE(at, std::string::npos);
        t.replace(at, 2, text(47 + mode));
      }
      want.push_back(t);
    }
    EXPECT_NE(std::find(want.begin(), want.end(), got), want.end()) << got;
    dialogue.refuse(c.step, 0);
    close();
    camera.stopStreaming();
  }
}

// Audio only refused where the user may not talk back (privilege without bit 2) or the camera only
// lets listen (mode 4): the control closes the connection and says why, "%s" filled with the
// camera's audio mode name (text 47 + mode).
TEST_F(ZeltLife, AudioOnlyRefusedWithoutTalkRightsCloses) {
  struct Case {
    const char* what;
    int32_t privilege;
    const char* audioMode;
    int mode;
    int status;
    int text;
  };
  const Case cases[] = {
      {"no talk right, refused (410)", 3, "Full Duplex", 1, 410, 40},
      {"no talk right, refused by the audio mode (412)", 3, "Half Duplex", 2, 412, 41},
      {"listen only, refused (410)", 7, "Listen Only", 4, 410, 40},
      {"listen only, refused by the audio mode (412)", 7, "Listen Only", 4, 412, 41},
  };
  int id = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vorn::control::ControlSettings stored;
    stored.SetRootWord(L"ZeltLifeRights");
    stored.MediaOption = 1;  // audio only
    ASSERT_EQ(stored.SaveOptions(++id), 1);
    camera.setRights(c.privilege, c.audioMode);
    dialogue.refuse("SETUP downstream", c.status);
    const size_t before = drv.boxes().size();
    const size_t connections = dialogue.connectionTimes().size();
    open(362, 358, u"", [&](IZeltCtrl* x) {
      putUrl(x, page(camera.port()));
      BSTR root = SysAllocString(u"ZeltLifeRights");
      x->put_RegkeyRoot(root);
      SysFreeString(root);
      x->put_ControlID(id);
      x->put_AutoReconnect(VARIANT_FALSE);
    });
    EXPECT_EQ(connect(), 0);
    ASSERT_TRUE(pumpUntil([&] { return drv.boxes().size() > before; })) << log();
    ASSERT_TRUE(pumpUntil([&] { return dialogue.connectionTimes().size() > connections && dialogue.waitClosed(1); }))
        << log();
    pumpFor(1000);
    std::string want = text(c.text);
    const size_t at = want.find("%s");
    ASSERT_NE(at, std::string::npos);
    want.replace(at, 2, text(47 + c.mode));
    ASSERT_EQ(drv.boxes().size(), before + 1) << log();
    EXPECT_EQ(drv.boxes()[before].request.text, want);
    EXPECT_EQ(count("START_STREAM"), 0u) << log();
    dialogue.refuse("SETUP downstream", 0);
    close();
  }
}

// Notices whose statuses only the older cameras' sessions report (the control's sessions are
// QSP ones): posted as the status handling posts them, each by its text and caption.
TEST_F(ZeltLife, NoticesOfTheOlderSessionsByTextNumber) {
  struct Case {
    WPARAM type;
    LPARAM value;
    int text;     // 0: no notice
    int caption;  // 30 "Error", 29 "Warning"
  };
  const Case cases[] = {
      {3, 0, 32, 30},  // media connection lost
      {5, 1, 33, 29},  // moved to TCP
      {2, 0, 0, 0},    // a status without a notice
  };
  open(362, 358);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const size_t before = drv.boxes().size();
    PostMessage(window, 3025, c.type, c.value);  // the control's notice message
    pumpFor(500);
    if (c.text == 0) {
      EXPECT_EQ(drv.boxes().size(), before);
      continue;
    }
    ASSERT_EQ(drv.boxes().size(), before + 1);
    EXPECT_EQ(drv.boxes().back().request.text, text(c.text));
    EXPECT_EQ(drv.boxes().back().request.caption, text(c.caption));
  }
}

// A session start that fails is reported in plRet (the camera's host cannot be resolved), and
// leaves the control idle.
TEST_F(ZeltLife, FailedSessionStartIsReported) {
  open(362, 358, u"", [&](IZeltCtrl* c) { putUrl(c, u"http://admin:admin@no-such-host.invalid/"); });
  EXPECT_EQ(connect(), -9);
  EXPECT_EQ(connect(), -9);
  EXPECT_TRUE(camera.log().empty());
}

// The camera's text keeps its first 47 characters in the title.
TEST_F(ZeltLife, SixtyCharacterServerTextKeeps47) {
  const std::string sixty = "Loading dock, camera four, east side, above the roller doors";
  ASSERT_EQ(sixty.size(), 60u);
  dialogue.setLocation(sixty);
  stream(3);
  camera.setTimestamp(static_cast<uint32_t>(at2024()), false);
  open(714, 358, u"", [&](IZeltCtrl* c) { putUrl(c, page(camera.port())); });  // room for 60 characters
  EXPECT_EQ(connect(), 0);
  ASSERT_TRUE(pumpUntil([&] { return camera.framesSent(2).size() == 3; })) << log();
  ASSERT_TRUE(camera.waitStreamed(20000));
  ASSERT_TRUE(dialogue.waitMethod("GET_LOCATION", 1, 20000));
  pumpFor(500);
  vorn::ui::Image img = repainted();
  expectTitleBar(img, 704, sixty.substr(0, 47), "2024/03/05 09:05:03", texts);
}

// A stored media option of 0 or 5 asks for audio and video and is kept as 3.
TEST_F(ZeltLife, MediaOptionOutsideTheListIsSentAsBoth) {
  for (int option : {0, 5}) {
    SCOPED_TRACE(option);
    vorn::control::ControlSettings stored;
    stored.SetRootWord(L"ZeltLife");
    stored.MediaOption = option;
    ASSERT_EQ(stored.SaveOptions(7), 1);
    const size_t setups = count("SETUP");
    open(362, 358, u"", [&](IZeltCtrl* c) {
      putUrl(c, page(camera.port()));
      BSTR root = SysAllocString(u"ZeltLife");
      c->put_RegkeyRoot(root);
      SysFreeString(root);
      c->put_ControlID(7);
    });
    EXPECT_EQ(SendMessage(window, vorn::control::kMsgGetOption, 1, 0), option);
    EXPECT_EQ(connect(), 0);
    ASSERT_TRUE(pumpUntil([&] { return count("SETUP") > setups; })) << log();
    std::string setup;
    for (const sc::QspMessage& m : dialogue.requests())
      if (m.method == "SETUP") setup = m.text;
    EXPECT_NE(setup.find("ChNo: avboth\r\n"), std::string::npos) << setup;
    EXPECT_EQ(SendMessage(window, vorn::control::kMsgGetOption, 1, 0), 3);
    ASSERT_EQ(ctl->Disconnect(), S_OK);
    ASSERT_TRUE(dialogue.waitClosed(10000));
    close();
  }
}

// The zoom pane's factor (7126) and origin (7127) reach the player: 200 % from the origin shows
// the picture's top-left quarter over the whole area.
TEST_F(ZeltLife, ZoomFactorAndOriginReachThePlayer) {
  stream(3);
  open(362, 358, u"", [&](IZeltCtrl* c) { putUrl(c, page(camera.port())); });
  EXPECT_EQ(connect(), 0);
  ASSERT_TRUE(pumpUntil([&] { return camera.framesSent(2).size() == 3; })) << log();
  ASSERT_TRUE(camera.waitStreamed(20000));
  pumpFor(500);
  SendMessage(window, vorn::control::kMsgZoomFactor, 0, 200);
  SendMessage(window, vorn::control::kMsgZoomOrigin, 0, 0);
  const sc::Bytes last = camera.framesSent(2).back();
  const size_t header = 20 + 4 * size_t{last[19]};
  int w = 0, h = 0;
  std::vector<uint32_t> want;
  ASSERT_TRUE(decodeJpeg(last.data() + header, last.size() - header, &w, &h, &want));
  // Mean channel difference against the doubled quarter and against the whole picture.
  double zoomed = 0, whole = 0;
  vorn::ui::Image img;
  auto measure = [&] {
    pumpFor(100);  // the video window's paint
    if (!vorn::ui::RenderWindow(video, img)) return false;
    zoomed = whole = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const uint32_t got = img.at(5 + x, 25 + y);
        zoomed += channelDiff(got, want[size_t(y / 2) * w + x / 2]);
        whole += channelDiff(got, want[size_t(y) * w + x]);
      }
    zoomed /= double(w) * h;
    whole /= double(w) * h;
    return zoomed < 8.0;
  };
  pumpUntil(measure);
  if (getenv("ZELT_KEEP_PNG")) vorn::ui::SaveImagePng(img, getenv("ZELT_KEEP_PNG"));
  EXPECT_LT(zoomed, 8.0);
  EXPECT_GT(whole, 30.0);
  expectBars(img, 352, 288);
}

std::vector<std::string> comboItems(HWND combo) {
  std::vector<std::string> out;
  const LRESULT n = SendMessage(combo, CB_GETCOUNT, 0, 0);
  for (LRESULT i = 0; i < n; ++i) {
    char t[64] = {};
    SendMessage(combo, CB_GETLBTEXT, WPARAM(i), reinterpret_cast<LPARAM>(t));
    out.push_back(t);
  }
  return out;
}

// The settings panes of a control in the settings type: what Save stores under
// HKEY_LOCAL_MACHINE, what a new control reads back and shows, and a read-only registry that
// keeps the stored values.
class ZeltSettings : public ZeltLife {
 protected:
  static constexpr int kId = 5;
  void openSettings(EControlType type) {
    open(562, 420, u"", [&](IZeltCtrl* c) {
      BSTR root = SysAllocString(u"ZeltLifeSave");
      c->put_RegkeyRoot(root);
      SysFreeString(root);
      c->put_ControlID(kId);
      c->put_ControlType(type);
    });
  }
  HWND item(int id) {
    HWND h = descendant(window, id);
    EXPECT_NE(h, nullptr) << id;
    return h;
  }
  void click(int id) {
    HWND b = item(id);
    if (!b) return;
    drv.pointerDown(b, 3, 3);
    pumpFor(50);
    drv.pointerUp(b, 3, 3);
    pumpFor(50);
  }
  bool checked(int id) { return SendMessage(item(id), BM_GETCHECK, 0, 0) == BST_CHECKED; }
  // The stored options: media, protocol, streaming, seconds entry, talk style.
  std::vector<int> storedOptions() {
    vorn::control::ControlSettings s;
    s.SetRootWord(L"ZeltLifeSave");
    EXPECT_EQ(s.Load(kId), 1);
    return {s.MediaOption, s.ProtocolOpt, s.StreamingOpt, s.SecPerJpegFrame, s.TalkButtonStyle};
  }
  void store(const std::vector<int>& o) {
    vorn::control::ControlSettings s;
    s.SetRootWord(L"ZeltLifeSave");
    s.MediaOption = o[0];
    s.ProtocolOpt = o[1];
    s.StreamingOpt = o[2];
    s.SecPerJpegFrame = o[3];
    s.TalkButtonStyle = o[4];
    ASSERT_EQ(s.SaveOptions(kId), 1);
  }
  // The last box: its text and caption by text number.
  void expectBox(size_t before, int textNo) {
    ASSERT_EQ(drv.boxes().size(), before + 1);
    EXPECT_EQ(drv.boxes().back().request.text, text(textNo));
    EXPECT_EQ(drv.boxes().back().request.caption, text(15));
  }
  void TearDown() override {
    unsetenv("VORN_REGISTRY_READONLY");
    ZeltLife::TearDown();
  }
};

TEST_F(ZeltSettings, SettingsPaneSaveIsReadBackByANewControl) {
  using vorn::control::SettingsPane;
  store({0, 2, 1, 0, 1});
  openSettings(eCtrlClientSet);
  ASSERT_TRUE(IsWindowVisible(GetParent(item(SettingsPane::kSave))));
  EXPECT_TRUE(checked(SettingsPane::kVideoAudio));  // 0 is shown as video and audio
  click(SettingsPane::kVideoOnly);
  click(SettingsPane::kUdp);
  click(SettingsPane::kSingleJpeg);
  SendMessage(item(SettingsPane::kSeconds), CB_SETCURSEL, 4, 0);  // "5"
  click(SettingsPane::kPush);
  size_t before = drv.boxes().size();
  click(SettingsPane::kSave);
  expectBox(before, 18);
  EXPECT_EQ(storedOptions(), (std::vector<int>{2, 1, 2, 4, 2}));
  close();

  openSettings(eCtrlClientSet);
  EXPECT_EQ(SendMessage(window, vorn::control::kMsgGetOption, 1, 0), 2);
  int seconds = -1;
  EXPECT_EQ(SendMessage(window, vorn::control::kMsgGetOption, 3, reinterpret_cast<LPARAM>(&seconds)), 2);
  EXPECT_EQ(seconds, 4);
  EXPECT_TRUE(checked(SettingsPane::kVideoOnly));
  EXPECT_TRUE(checked(SettingsPane::kUdp));
  EXPECT_TRUE(checked(SettingsPane::kSingleJpeg));
  EXPECT_TRUE(checked(SettingsPane::kPush));
  EXPECT_EQ(SendMessage(item(SettingsPane::kSeconds), CB_GETCURSEL, 0, 0), 4);

  // Read-only: the save fails, the stored values stay and a new control reads them.
  setenv("VORN_REGISTRY_READONLY", "1", 1);
  click(SettingsPane::kAudioOnly);
  click(SettingsPane::kHttp);
  click(SettingsPane::kStreaming);
  click(SettingsPane::kToggle);
  before = drv.boxes().size();
  click(SettingsPane::kSave);
  expectBox(before, 19);
  close();
  unsetenv("VORN_REGISTRY_READONLY");
  EXPECT_EQ(storedOptions(), (std::vector<int>{2, 1, 2, 4, 2}));
  openSettings(eCtrlClientSet);
  EXPECT_TRUE(checked(SettingsPane::kVideoOnly));
  EXPECT_TRUE(checked(SettingsPane::kUdp));
  EXPECT_TRUE(checked(SettingsPane::kSingleJpeg));
  EXPECT_TRUE(checked(SettingsPane::kPush));
}

// The download-settings pane stores audio off and streaming, and keeps the stored interval.
TEST_F(ZeltSettings, DownloadPaneSaveKeepsTheInterval) {
  using vorn::control::DownloadSettingsPane;
  store({3, 1, 2, 7, 2});
  openSettings(eCtrlClientSetDL);
  ASSERT_TRUE(IsWindowVisible(GetParent(item(DownloadSettingsPane::kSave))));
  EXPECT_EQ(SendMessage(item(DownloadSettingsPane::kTalkList), CB_GETCURSEL, 0, 0), 1);
  click(DownloadSettingsPane::kDisableAudio);
  click(DownloadSettingsPane::kHttp);
  SendMessage(item(DownloadSettingsPane::kTalkList), CB_SETCURSEL, 0, 0);
  const size_t before = drv.boxes().size();
  click(DownloadSettingsPane::kSave);
  expectBox(before, 18);
  EXPECT_EQ(storedOptions(), (std::vector<int>{2, 2, 1, 7, 1}));
}

// The panes' lists are filled by the control: seconds "1" to "10", talk styles texts 12 and 13,
// each showing the stored choice.
TEST_F(ZeltSettings, ComboListsFilledByTheControl) {
  store({3, 2, 2, 9, 2});
  openSettings(eCtrlClientSet);
  const HWND seconds = item(vorn::control::SettingsPane::kSeconds);
  const HWND styles = item(vorn::control::DownloadSettingsPane::kTalkList);
  EXPECT_EQ(comboItems(seconds), (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}));
  EXPECT_EQ(SendMessage(seconds, CB_GETCURSEL, 0, 0), 9);
  EXPECT_EQ(comboItems(styles), (std::vector<std::string>{text(12), text(13)}));
  EXPECT_EQ(SendMessage(styles, CB_GETCURSEL, 0, 0), 1);
}

// WM_SIZING keeps the dragged rectangle at least 150 x 150 by moving the dragged edge; 4125
// copies a UI text, 4128 answers 0 for an unknown option.
TEST_F(ZeltLife, SizingAndPaneMessages) {
  open(362, 358);
  struct Case {
    WPARAM edge;
    RECT given, want;
    LRESULT result;
  } cases[] = {
      {1, {100, 100, 200, 400}, {50, 100, 200, 400}, 1},    // left
      {2, {100, 100, 200, 400}, {100, 100, 250, 400}, 1},   // right
      {3, {100, 100, 400, 200}, {100, 50, 400, 200}, 1},    // top
      {6, {100, 100, 400, 200}, {100, 100, 400, 250}, 1},   // bottom
      {4, {100, 100, 200, 200}, {50, 50, 200, 200}, 1},     // top-left
      {8, {100, 100, 200, 200}, {100, 100, 250, 250}, 1},   // bottom-right
      {7, {100, 100, 400, 400}, {100, 100, 400, 400}, 0},   // large enough
      {2, {100, 100, 200, 120}, {100, 100, 250, 120}, 1},   // a right drag leaves the height
  };
  for (const Case& c : cases) {
    RECT r = c.given;
    EXPECT_EQ(SendMessage(window, WM_SIZING, c.edge, reinterpret_cast<LPARAM>(&r)), c.result) << c.edge;
    EXPECT_EQ(r.left, c.want.left) << c.edge;
    EXPECT_EQ(r.top, c.want.top) << c.edge;
    EXPECT_EQ(r.right, c.want.right) << c.edge;
    EXPECT_EQ(r.bottom, c.want.bottom) << c.edge;
  }
  char buffer[260] = {};
  SendMessage(window, vorn::control::kMsgGetText, 35, reinterpret_cast<LPARAM>(buffer));
  EXPECT_EQ(std::string(buffer), text(35));
  EXPECT_EQ(SendMessage(window, vorn::control::kMsgGetOption, 9, 0), 0);
}

}  // namespace
