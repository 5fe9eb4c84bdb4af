// Message boxes and file dialogs on a real display (an Xvfb of the test's own): each box is a
// window `xwininfo -tree -root` lists under its caption, answered by XTest keys and clicks;
// its owner is disabled meanwhile. The file dialog lists a folder through the caller's filter
// and returns the name chosen by a click, by typing, after the overwrite question.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "support/xvfb.h"
#include "vorn/ui/display.h"
#include "vorn_testing/temp_dir.h"
#include "win/controls.h"
#include "win/msgbox.h"

using namespace win;
using vorn::uitest::Observer;

namespace {

// Steps run from a timer on the thread whose modal loop shows the dialogs.
struct Steps {
  // A step returns true when it is done and false to be called again on the next tick, so it can
  // poll for something that is not there yet.
  std::vector<std::function<bool()>> list;
  size_t at = 0;
  // Calls made to the current step, set back to 0 when it finishes, so each step has its own time
  // limit.
  int ticks = 0;
};
// A timer procedure gets no pointer of the caller's, so the running list is reached through this
// global. It is null outside withSteps.
Steps* gSteps = nullptr;
// Called from the dialog's modal loop while the test body waits inside MessageBox or a file dialog
// call. It runs at most one step per tick, so the loop can handle the input a step sent before the
// next step looks.
void tick(HWND, UINT, UINT_PTR, DWORD) {
  if (!gSteps || gSteps->at >= gSteps->list.size()) return;
  if (++gSteps->ticks > 500) {  // 10 s at 20 ms
    ADD_FAILURE() << "step " << gSteps->at << " never became ready";
    // Moving past the end makes later ticks return at once, so the failure is reported a single
    // time.
    gSteps->at = gSteps->list.size();
    // Ends the dialog on top so that the test goes on.
    if (HWND top = GetActiveWindow()) EndDialog(top, IDCANCEL);
    return;
  }
  if (gSteps->list[gSteps->at]()) {
    ++gSteps->at;
    gSteps->ticks = 0;
  }
}

// Runs `body` (which opens dialogs) while the steps act on them.
void withSteps(std::vector<std::function<bool()>> list, const std::function<void()>& body) {
  Steps s;
  s.list = std::move(list);
  // s lives on this stack frame, so the timer is killed and the pointer cleared before the
  // function returns.
  gSteps = &s;
  UINT_PTR timer = SetTimer(nullptr, 0, 20, tick);
  // Blocks until the dialogs it opened have closed; the steps run meanwhile.
  body();
  KillTimer(nullptr, timer);
  gSteps = nullptr;
  // Catches a dialog that closed before all the steps had their turn.
  EXPECT_EQ(s.at, s.list.size()) << "steps left undone";
}

INT_PTR OwnerProc(HWND, UINT msg, WPARAM, LPARAM) { return msg == WM_INITDIALOG ? TRUE : FALSE; }

// Starts a server for each test and connects to it twice: x11 is the backend that shows the
// dialogs, obs the outside user that clicks, types and takes pictures. The members are public
// because the answer functions in the box test reach them through an X11Dialogs pointer.
class X11Dialogs : public ::testing::Test {
 public:
  void SetUp() override {
    std::string xvfb = vorn::uitest::findOnPath("Xvfb");
    // A missing tool skips the test, while a server that is present but does not start fails it.
    if (xvfb.empty()) GTEST_SKIP() << "Xvfb is not installed: the display test needs it (package xvfb)";
    if (vorn::uitest::findOnPath("xwininfo").empty())
      GTEST_SKIP() << "xwininfo is not installed: the display test needs it (package x11-utils)";
    std::string why;
    ASSERT_TRUE(server.start(xvfb, why)) << why;
    x11 = vorn::ui::X11Backend::Open(server.display().c_str());
    ASSERT_NE(x11, nullptr);
    obs.dpy = XOpenDisplay(server.display().c_str());
    ASSERT_NE(obs.dpy, nullptr);
    int ev, err, maj, min;
    ASSERT_TRUE(XTestQueryExtension(obs.dpy, &ev, &err, &maj, &min));
    // Done last, so a skipped or failed setup leaves the earlier backend in place.
    previous = vorn::ui::SetBackend(x11.get());
  }
  void TearDown() override {
    // GoogleTest calls this after a skipped setup too, when x11 is still null. The backend is put
    // back before the x11 member is destroyed, as only a raw pointer to it was handed over.
    if (x11) vorn::ui::SetBackend(previous);
  }

  // A step: the layer's dialog on top is shown in the X window xwininfo lists under `caption`.
  std::function<bool()> shown(const std::string& caption, HWND* dlg) {
    // Keeps the caption by value but dlg as a pointer, so the caller's variable must outlive the
    // steps. Later steps read the window from it.
    return [this, caption, dlg] {
      HWND top = GetActiveWindow();
      Window w = top ? x11->xWindowOf(top) : 0;
      if (!obs.viewable(w)) return false;
      // Starts an xwininfo process, so it comes after the cheaper test for a viewable window.
      if (vorn::uitest::xwininfoFind(server.display(), caption) != w) return false;
      *dlg = top;
      return true;
    };
  }
  Window xw(HWND dlg) { return x11->xWindowOf(dlg); }
  void clickItem(HWND dlg, int id, bool twice = false) {
    // For a child the layer gives the rectangle in its parent's coordinates, which is what
    // obs.click expects together with the dialog's X window.
    RECT r{};
    GetWindowRect(GetDlgItem(dlg, id), &r);
    obs.click(xw(dlg), r, twice);
  }

  // Declared first and so destroyed last: both connections close before the server is stopped.
  // Xlib ends the process when it loses a server it is still using.
  vorn::uitest::Xvfb server;
  std::unique_ptr<vorn::ui::X11Backend> x11;
  vorn::ui::Backend* previous = nullptr;
  Observer obs;
};

// Halving odd sizes rounds, so two centres may differ by a pixel.
bool near(int a, int b) { return std::abs(a - b) <= 1; }

}  // namespace

TEST_F(X11Dialogs, EveryKindOfBoxIsAWindowAnsweredByKeysAndClicks) {
  // Emulated, a box's focus can arrive after the test's key, which then goes to its owner.
  if (VORN_UNDER_EMULATOR) GTEST_SKIP() << "key timing under an emulator; the native tree runs this test";
  struct Case {
    UINT type;
    std::string caption;
    std::function<void(X11Dialogs*, HWND)> answer;
    int expected;
  };
  // Returns a function that looks up the X window only when it runs, as the box does not exist
  // while the table is built.
  auto key = [](KeySym k, bool alt = false) {
    return [k, alt](X11Dialogs* t, HWND d) { t->obs.key(t->xw(d), k, alt); };
  };
  auto click = [](int id) { return [id](X11Dialogs* t, HWND d) { t->clickItem(d, id); }; };
  // Some rows show a rule of the box rather than a plain press: Escape on a box with only OK gives
  // IDOK, MB_DEFBUTTON2 makes Enter choose No, and the letter n works without Alt.
  std::vector<Case> cases = {
      {MB_OK | MB_ICONINFORMATION, "Box OK by Enter", key(XK_Return), IDOK},
      {MB_OK | MB_ICONERROR, "Box OK by Escape", key(XK_Escape), IDOK},
      {MB_OKCANCEL | MB_ICONQUESTION, "Box OK-Cancel by Escape", key(XK_Escape), IDCANCEL},
      {MB_OKCANCEL, "Box OK-Cancel by click", click(IDOK), IDOK},
      {MB_YESNO | MB_ICONQUESTION, "Box Yes-No by mnemonic", key(XK_n), IDNO},
      {MB_YESNO | MB_ICONQUESTION, "Box Yes-No by Enter", key(XK_Return), IDYES},
      {MB_YESNOCANCEL | MB_ICONWARNING | MB_DEFBUTTON2, "Box Yes-No-Cancel by Enter", key(XK_Return), IDNO},
      {MB_YESNOCANCEL | MB_ICONWARNING, "Box Yes-No-Cancel by click", click(IDYES), IDYES},
      {MB_YESNOCANCEL, "Box Yes-No-Cancel by Escape", key(XK_Escape), IDCANCEL},
      {MB_ABORTRETRYIGNORE | MB_ICONERROR, "Box Abort-Retry-Ignore by Alt+R", key(XK_r, true), IDRETRY},
      {MB_RETRYCANCEL, "Box Retry-Cancel by click", click(IDCANCEL), IDCANCEL},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.caption);
    HWND box = nullptr;
    // 0 is no button's id, so a box that was never answered cannot match.
    int answer = 0;
    withSteps({shown(c.caption, &box),
               [&] {
                 // The buttons of the type, the default one focused.
                 for (int id : {IDOK, IDCANCEL, IDYES, IDNO, IDABORT, IDRETRY, IDIGNORE}) {
                   bool want = false;
                   // The mask drops the icon and default button bits. Every id is checked both
                   // ways, so an extra button fails as well as a missing one.
                   switch (c.type & MB_TYPEMASK) {
                     case MB_OK: want = id == IDOK; break;
                     case MB_OKCANCEL: want = id == IDOK || id == IDCANCEL; break;
                     case MB_YESNO: want = id == IDYES || id == IDNO; break;
                     case MB_YESNOCANCEL: want = id == IDYES || id == IDNO || id == IDCANCEL; break;
                     case MB_ABORTRETRYIGNORE: want = id == IDABORT || id == IDRETRY || id == IDIGNORE; break;
                     case MB_RETRYCANCEL: want = id == IDRETRY || id == IDCANCEL; break;
                   }
                   EXPECT_EQ(GetDlgItem(box, id) != nullptr, want) << "button " << id;
                 }
                 EXPECT_EQ(GetFocus(), GetDlgItem(box, vorn::ui::DefaultBoxAnswer(c.type)));
                 // This only sends the input. The box handles it after the step has returned to
                 // the modal loop.
                 c.answer(this, box);
                 return true;
               }},
              [&] { answer = MessageBox(nullptr, "Is the box on the screen?", c.caption.c_str(), c.type); });
    EXPECT_EQ(answer, c.expected);
  }
}

TEST_F(X11Dialogs, TheOwnerIsDisabledUntilTheBoxClosesAndEscapeLeavesAYesNoBoxOpen) {
  vorn::testing::TempDir dir;
  const std::string lib = dir.file(std::string("SampleEnglish") + kLibrarySuffix);
  std::filesystem::copy_file(VORN_SAMPLE_LIB, lib);
  HMODULE res = LoadLibraryEx(lib.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(res, nullptr);
  // The owner's template is named by number with a null module, so the handle must be set before
  // the dialog is created.
  AfxSetResourceHandle(res);
  HWND owner = CreateDialogParam(nullptr, MAKEINTRESOURCE(130), nullptr, OwnerProc, 0);
  ASSERT_NE(owner, nullptr);
  HWND box = nullptr;
  int waited = 0, answer = 0;
  withSteps({shown("Yes or no", &box),
             [&] {
               EXPECT_FALSE(IsWindowEnabled(owner));
               RECT o{}, b{};
               GetWindowRect(owner, &o);
               GetWindowRect(box, &b);
               EXPECT_TRUE(near((o.left + o.right) / 2, (b.left + b.right) / 2)) << b.left << " " << o.left;
               EXPECT_TRUE(near((o.top + o.bottom) / 2, (b.top + b.bottom) / 2)) << b.top << " " << o.top;
               obs.key(xw(box), XK_Escape);
               return true;
             },
             [&] {
               // Escape is no answer to Yes/No: the box stays.
               if (++waited < 15) return false;
               EXPECT_EQ(GetActiveWindow(), box);
               EXPECT_TRUE(IsWindowVisible(box));
               obs.key(xw(box), XK_y);
               return true;
             }},
            [&] { answer = MessageBox(owner, "Keep the file?", "Yes or no", MB_YESNO | MB_ICONQUESTION); });
  EXPECT_EQ(answer, IDYES);
  EXPECT_TRUE(IsWindowEnabled(owner));
  // The window goes first, then the handle, and the library they came from last.
  DestroyWindow(owner);
  AfxSetResourceHandle(nullptr);
  FreeLibrary(res);
}

TEST_F(X11Dialogs, ScreenshotOfABox) {
  // When set, names a folder that keeps the picture; the checks run either way.
  const char* keep = std::getenv("VORN_UI_PICTURES");
  HWND box = nullptr;
  vorn::ui::Image shot;
  withSteps({shown("Qtune", &box),
             [&] {
               // Painted and presented: the picture shows the white text area.
               shot = obs.shot(xw(box));
               // A window can be viewable before it is painted, so a new picture is taken on each
               // tick until the pixel at 4,4 is white.
               if (shot.pixels.empty() || shot.at(4, 4) != 0xFFFFFF) return false;
               obs.key(xw(box), XK_y);
               return true;
             }},
            [&] {
              EXPECT_EQ(MessageBox(nullptr, "Stop the compensation?\nThe measurements taken so far are kept.",
                                   "Qtune", MB_YESNO | MB_ICONQUESTION),
                        IDYES);
            });
  ASSERT_GT(shot.width, 0);
  if (keep) {
    EXPECT_TRUE(vorn::ui::SaveImagePng(shot, std::string(keep) + "/messagebox.png"));
  }
}

TEST_F(X11Dialogs, FileDialogListsTheFolderThroughTheFilterAndReturnsTheChosenName) {
  // Emulated, the box's focus can arrive after the test's key, which then goes to its owner.
  if (VORN_UNDER_EMULATOR) GTEST_SKIP() << "key timing under an emulator; the native tree runs this test";
  namespace fd = vorn::ui::filedlg;
  vorn::testing::TempDir dir;
  // Created out of order, so the sorted list below is the dialog's own work. The last name also
  // makes the sub-folder.
  for (const char* f : {"b.dat", "a.dat", "notes.txt", "sub/c.dat"}) {
    std::filesystem::create_directories((dir.path() / f).parent_path());
    std::ofstream(dir.path() / f) << "x";
  }
  const std::string root = dir.path().string();
  // LB_GETTEXT is not told the buffer's size, so the names used here must stay below 256
  // characters.
  auto items = [](HWND d, int id) {
    std::vector<std::string> v;
    int n = int(SendDlgItemMessage(d, id, LB_GETCOUNT, 0, 0));
    for (int i = 0; i < n; ++i) {
      char buf[256] = {};
      SendDlgItemMessage(d, id, LB_GETTEXT, WPARAM(i), reinterpret_cast<LPARAM>(buf));
      v.push_back(buf);
    }
    return v;
  };
  auto text = [](HWND d, int id) {
    char buf[512] = {};
    GetDlgItemText(d, id, buf, sizeof buf);
    return std::string(buf);
  };

  // Open: the .dat files of the folder, its sub-folder; a click on b.dat, then Enter.
  {
    HWND d = nullptr;
    char file[1024] = "";
    OPENFILENAME ofn{};
    ofn.lStructSize = sizeof ofn;
    // Pairs of label and pattern, each ended by a zero byte, with an empty string after the last.
    // The first pair applies at the start, so notes.txt is not listed.
    ofn.lpstrFilter = "Data files (*.dat)\0*.dat\0All files\0*.*\0\0";
    ofn.lpstrFile = file;
    ofn.nMaxFile = sizeof file;
    ofn.lpstrInitialDir = root.c_str();
    ofn.Flags = OFN_FILEMUSTEXIST | OFN_HIDEREADONLY;
    BOOL ok = FALSE;
    const char* keep = std::getenv("VORN_UI_PICTURES");
    withSteps({shown("Open", &d),
               [&] {
                 EXPECT_EQ(items(d, fd::kFiles), (std::vector<std::string>{"a.dat", "b.dat"}));
                 EXPECT_EQ(items(d, fd::kFolders), (std::vector<std::string>{"..", "sub"}));
                 RECT r{};
                 GetWindowRect(GetDlgItem(d, fd::kFiles), &r);
                 // The second row.
                 obs.click(xw(d), RECT{r.left + 10, r.top + 1 + 16, r.left + 40, r.top + 1 + 32});
                 return true;
               },
               [&] {
                 // The click travels through the X server, so the name field is polled until it
                 // shows the choice; Enter before that would not open b.dat.
                 if (text(d, fd::kName) != "b.dat") return false;
                 if (keep) {
                   vorn::ui::Image shot = obs.shot(xw(d));
                   EXPECT_TRUE(vorn::ui::SaveImagePng(shot, std::string(keep) + "/filedialog.png"));
                 }
                 obs.key(xw(d), XK_Return);
                 return true;
               }},
              [&] { ok = GetOpenFileName(&ofn); });
    EXPECT_TRUE(ok);
    EXPECT_EQ(std::string(file), root + "/b.dat");
  }

  // Save: a typed name gets the default extension; an existing file asks first; "No" keeps the
  // dialog, a new name ends it.
  {
    HWND d = nullptr, ask = nullptr;
    // With no filter given, the pattern in the name buffer selects the files, which leaves only
    // notes.txt in the list.
    char file[1024] = "*.txt";
    OPENFILENAME ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.lpstrFile = file;
    ofn.nMaxFile = sizeof file;
    ofn.lpstrInitialDir = root.c_str();
    ofn.lpstrDefExt = "txt";
    ofn.Flags = OFN_OVERWRITEPROMPT;
    BOOL ok = FALSE;
    withSteps({shown("Save As", &d),
               [&] {
                 EXPECT_EQ(items(d, fd::kFiles), (std::vector<std::string>{"notes.txt"}));
                 obs.type(xw(d), "notes");
                 return true;
               },
               [&] {
                 if (text(d, fd::kName) != "notes") return false;
                 // The name becomes notes.txt through the default extension, and that file exists,
                 // so the question follows.
                 obs.key(xw(d), XK_Return);
                 return true;
               },
               shown("Confirm Save As", &ask),
               [&] {
                 EXPECT_FALSE(IsWindowEnabled(d));
                 obs.key(xw(ask), XK_n);
                 return true;
               },
               [&] {
                 // The question must be gone and the file dialog active again, or the keys would
                 // go to the wrong window.
                 if (GetActiveWindow() != d) return false;
                 // One Backspace for each letter of "notes".
                 for (int i = 0; i < 5; ++i) obs.key(xw(d), XK_BackSpace);
                 obs.type(xw(d), "fresh");
                 return true;
               },
               [&] {
                 if (text(d, fd::kName) != "fresh") {
                   // Reports the field's content once, at tick 400, before tick gives up after
                   // 500.
                   if (gSteps->ticks == 400) ADD_FAILURE() << "name: [" << text(d, fd::kName) << "]";
                   return false;
                 }
                 obs.key(xw(d), XK_Return);
                 return true;
               }},
              [&] { ok = GetSaveFileName(&ofn); });
    EXPECT_TRUE(ok);
    EXPECT_EQ(std::string(file), root + "/fresh.txt");
  }

  // A double click enters a folder; Escape cancels.
  {
    HWND d = nullptr;
    char file[1024] = "";
    OPENFILENAME ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.lpstrFilter = "Data files (*.dat)\0*.dat\0\0";
    ofn.lpstrFile = file;
    ofn.nMaxFile = sizeof file;
    ofn.lpstrInitialDir = root.c_str();
    // Starts as TRUE so that the FALSE checked at the end can only come from the cancelled call.
    BOOL ok = TRUE;
    withSteps({shown("Open", &d),
               [&] {
                 RECT r{};
                 GetWindowRect(GetDlgItem(d, fd::kFolders), &r);
                 // The first row is "..", so the second is "sub".
                 obs.click(xw(d), RECT{r.left + 10, r.top + 1 + 16, r.left + 40, r.top + 1 + 32}, true);
                 return true;
               },
               [&] {
                 // The file list changes only after the folder is entered, so it tells when the
                 // path can be checked.
                 if (items(d, fd::kFiles) != std::vector<std::string>{"c.dat"}) return false;
                 EXPECT_EQ(text(d, fd::kPath), root + "/sub");
                 obs.key(xw(d), XK_Escape);
                 return true;
               }},
              [&] { ok = GetOpenFileName(&ofn); });
    EXPECT_FALSE(ok);
  }
}
