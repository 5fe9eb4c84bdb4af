// The Win32-shaped calls without the MFC-shaped classes: dialog procedures, modeless dialogs,
// painting, boxes and file dialogs, command lines.
#include <gtest/gtest.h>

#include "vorn/ui/driver.h"
#include "vorn_testing/temp_dir.h"
#include "win/afx.h"

using namespace win;
using vorn::ui::DialogView;

namespace {

// Makes the sample library the resource handle, so that the tests can name its templates and
// strings by number with a null module. The driver then plays the user: steps registered for a
// dialog id act on that dialog, and answer rules reply to boxes and file dialogs.
class Win32 : public ::testing::Test {
 protected:
  void SetUp() override {
    lib = LoadLibraryEx(VORN_SAMPLE_LIB, nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(lib, nullptr);
    AfxSetResourceHandle(lib);
  }
  void TearDown() override { FreeLibrary(lib); }
  HMODULE lib = nullptr;
  vorn::testing::TempDir dir;
  vorn::ui::Driver drv;
};

// Global because a dialog procedure is a plain function without access to the fixture. It outlives
// a test, so a test clears it before use.
std::vector<std::string> gLog;

INT_PTR levelProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  switch (msg) {
    case WM_INITDIALOG:
      gLog.push_back("init " + std::to_string(l));
      SetWindowLongPtr(h, DWLP_USER, l);
      return TRUE;
    case WM_COMMAND:
      gLog.push_back("command " + std::to_string(LOWORD(w)));
      // 42 is not a button id, so a caller that gets it knows that the dialog ended here.
      if (LOWORD(w) == IDCANCEL) EndDialog(h, 42);
      return TRUE;
    case WM_AXEVENT: {
      auto* ev = reinterpret_cast<const AxEvent*>(l);
      gLog.push_back("event " + std::to_string(ev->controlId) + " " + std::to_string(ev->dispid));
      // The modeless dialog is owned by h and the call returns at once, so the modal loop already
      // running serves both dialogs.
      if (ev->controlId == 1201) {
        HWND m = CreateDialogParam(nullptr, MAKEINTRESOURCE(110), h, nullptr, 0);
        gLog.push_back(m ? "modeless" : "no modeless");
      }
      return TRUE;
    }
    case WM_PAINT: {
      PAINTSTRUCT ps;
      // BeginPaint validates the update region; without it Win32 would keep sending WM_PAINT.
      BeginPaint(h, &ps);
      gLog.push_back("paint");
      EndPaint(h, &ps);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

}  // namespace

TEST_F(Win32, DialogProcedureModalAndModeless) {
  gLog.clear();
  drv.on(102, [](DialogView& d) { d.click(1201); });
  drv.on(110, [&](DialogView& d) {
    EXPECT_EQ(d.stringId(1101), 3001u);
    // The modal dialog under it stays usable.
    drv.dialog(102).close();
  });
  INT_PTR r = DialogBoxParam(nullptr, MAKEINTRESOURCE(102), nullptr, levelProc, 7);
  EXPECT_EQ(r, 42);
  // The 7 passed to DialogBoxParam arrives as the lParam of WM_INITDIALOG. The first paint comes
  // before the step's click, and close() reaches the procedure as command 2, IDCANCEL, which ends
  // the dialog with 42.
  EXPECT_EQ(gLog, (std::vector<std::string>{"init 7", "paint", "event 1201 -600", "modeless", "command 2"}));
  // An owned modeless dialog goes with its owner.
  EXPECT_FALSE(drv.dialog(110).valid());
  EXPECT_EQ(drv.activeDialog(), nullptr);
  EXPECT_TRUE(drv.ok()) << drv.report();
}

TEST_F(Win32, MissingTemplateAndRepaint) {
  // A modal call reports a missing template as -1, a modeless one as a null window.
  EXPECT_EQ(DialogBoxParam(nullptr, MAKEINTRESOURCE(4711), nullptr, levelProc, 0), -1);
  EXPECT_EQ(CreateDialogParam(nullptr, "NOPE", nullptr, levelProc, 0), nullptr);
  gLog.clear();
  // Steps for one id run in the order they were registered, one each time the dialog is ready. The
  // first invalidates the window, so the second finds a count of 2.
  drv.on(102, [](DialogView& d) {
    EXPECT_EQ(d.paintCount(), 1);
    InvalidateRect(d.hwnd(), nullptr, TRUE);
  });
  drv.on(102, [](DialogView& d) {
    EXPECT_EQ(d.paintCount(), 2);  // painted again once the queue was empty
    d.key(VK_ESCAPE);
  });
  EXPECT_EQ(DialogBoxParam(nullptr, MAKEINTRESOURCE(102), nullptr, levelProc, 0), 42);
  EXPECT_TRUE(drv.ok()) << drv.report();
}

TEST_F(Win32, MessageBoxAnswersDefaultsAndLog) {
  EXPECT_EQ(vorn::ui::DefaultBoxAnswer(MB_YESNO), IDYES);
  EXPECT_EQ(vorn::ui::DefaultBoxAnswer(MB_YESNO | MB_DEFBUTTON2), IDNO);
  EXPECT_EQ(vorn::ui::DefaultBoxAnswer(MB_OKCANCEL | MB_DEFBUTTON3), IDOK);  // no third button
  EXPECT_EQ(vorn::ui::DefaultBoxAnswer(MB_ABORTRETRYIGNORE | MB_DEFBUTTON3), IDIGNORE);

  // The last argument limits this rule to one use. The rule for text 2001 has no limit and answers
  // both boxes with that text below.
  drv.answerBoxText("tracker at", IDCANCEL, 1);
  drv.answerBox(2001, IDNO);
  EXPECT_EQ(vorn::ui::MessageBoxResF(nullptr, 2010, 2002, MB_OKCANCEL, "%s", "10.1.2.3"), IDCANCEL);
  EXPECT_EQ(vorn::ui::MessageBoxResF(nullptr, 2010, 0, MB_OK, "%d", 5), IDOK);  // wrong format: shown unformatted
  EXPECT_EQ(vorn::ui::MessageBoxRes(nullptr, 2001, 2002, MB_YESNO | MB_ICONQUESTION), IDNO);
  EXPECT_EQ(MessageBox(nullptr, "plain", nullptr, MB_OK), IDOK);
  EXPECT_EQ(AfxMessageBox(2001, MB_YESNO), IDNO);
  ASSERT_EQ(drv.boxes().size(), 5u);
  EXPECT_EQ(drv.boxes()[0].request.text, "The tracker at 10.1.2.3 does not answer.");
  EXPECT_EQ(drv.boxes()[0].request.caption, "Sample");
  EXPECT_EQ(drv.boxes()[1].request.text, "The tracker at %s does not answer.");
  EXPECT_FALSE(drv.boxes()[1].ruled);
  EXPECT_EQ(drv.boxes()[3].request.caption, "Error");
  // A box whose text was passed directly, not by string number, is recorded with id 0.
  EXPECT_EQ(drv.boxTextIds(), (std::vector<unsigned>{2010, 2010, 2001, 0, 2001}));
  EXPECT_TRUE(drv.ok());
  // A rule that answers with a button the box does not have is a test fault.
  EXPECT_EQ(MessageBox(nullptr, "The tracker at x", nullptr, MB_OK), IDOK);  // rule used up: default
  drv.answerAnyBox(IDYES);
  // The box still returns a button it has, IDOK, while the driver notes the fault and ok() turns
  // false.
  EXPECT_EQ(MessageBox(nullptr, "only OK", nullptr, MB_OK), IDOK);
  EXPECT_FALSE(drv.ok());
  MessageBeep(0xFFFFFFFF);
  EXPECT_EQ(drv.beeps(), (std::vector<UINT>{0xFFFFFFFF}));
}

// What a thread timer found of the open box: its text window's text and its buttons' classes.
struct BoxSeen {
  std::vector<std::string> texts;
  std::string buttonClass;
  int closeAt = 0;  // ticks after which the timer closes the box with IDCANCEL
  int ticks = 0;
};
BoxSeen gSeen;

// Stops at the first window of the dialog class #32770 and stores it through l; returning FALSE
// ends the enumeration.
BOOL findBox(HWND h, LPARAM l) {
  char cls[16];
  GetClassName(h, cls, sizeof cls);
  if (std::string(cls) != "#32770") return TRUE;
  *reinterpret_cast<HWND*>(l) = h;
  return FALSE;
}

// Runs from the message loop of the open box. Without a box it returns before counting, so ticks
// counts only calls that found one, and each such call adds the box's text to texts once more.
void boxTick(HWND, UINT, UINT_PTR, DWORD) {
  HWND box = nullptr;
  EnumThreadWindows(GetCurrentThreadId(), findBox, reinterpret_cast<LPARAM>(&box));
  if (!box) return;
  EnumChildWindows(
      box,
      [](HWND c, LPARAM) -> BOOL {
        char cls[16], text[64];
        GetClassName(c, cls, sizeof cls);
        GetWindowText(c, text, sizeof text);
        if (std::string(cls) == "STATIC") gSeen.texts.push_back(text);
        if (GetDlgCtrlID(c) == IDCANCEL) gSeen.buttonClass = cls;
        return TRUE;
      },
      0);
  // Equality makes the close happen once, and a closeAt of 0 never matches because ticks is raised
  // first. The command is posted, so this callback returns before the box handles it.
  if (++gSeen.ticks == gSeen.closeAt)
    PostMessage(box, WM_COMMAND, IDCANCEL, reinterpret_cast<LPARAM>(GetDlgItem(box, IDCANCEL)));
}

TEST_F(Win32, BoxesKeptOpenWhileTimePasses) {
  drv.keepBoxesOpen();
  gSeen = BoxSeen{};
  gSeen.closeAt = 3;
  // A timer without a window belongs to the thread, so the box's own loop dispatches it. Three
  // ticks of 1000 ms give the 3000 ms checked below.
  UINT_PTR t = SetTimer(nullptr, 0, 1000, boxTick);
  uint64_t start = GetTickCount64();
  // Open until the program's own timer closes it, 3 s later on the virtual clock.
  EXPECT_EQ(MessageBox(nullptr, "waiting", "Cap", MB_OKCANCEL), IDCANCEL);
  EXPECT_EQ(GetTickCount64() - start, 3000u);
  EXPECT_EQ(gSeen.texts, (std::vector<std::string>{"waiting", "waiting", "waiting"}));
  EXPECT_EQ(gSeen.buttonClass, "BUTTON");
  // A rule answers at once; a step acts on the open box like a person.
  drv.answerBoxText("ruled", IDNO, 1);
  start = GetTickCount64();
  EXPECT_EQ(MessageBox(nullptr, "ruled", nullptr, MB_YESNO), IDNO);
  EXPECT_EQ(GetTickCount64() - start, 0u);
  // A box counts as dialog 0 for steps. The timer is still running, but ticks has already reached
  // closeAt, so it cannot close this box before the click.
  drv.on(0, [](DialogView& d) { d.click(IDRETRY); });
  EXPECT_EQ(MessageBox(nullptr, "clicked", nullptr, MB_RETRYCANCEL), IDRETRY);
  KillTimer(nullptr, t);
  ASSERT_EQ(drv.boxes().size(), 3u);
  EXPECT_EQ(drv.boxes()[0].answer, IDCANCEL);
  EXPECT_TRUE(drv.boxes()[1].ruled);
  EXPECT_EQ(drv.boxes()[2].answer, IDRETRY);
  EXPECT_TRUE(drv.ok()) << drv.report();
}

TEST_F(Win32, SaveFileDialogAddsDefaultExtensionAndChecksBuffer) {
  // Each rule serves one call, in this order: a name without extension gets .txt, one that ends in
  // .bak stays as it is, and the third is too long for the 8-byte buffer.
  drv.answerFile(true, dir.file("report"), 1);
  drv.answerFile(true, dir.file("report.txt.bak"), 1);
  drv.answerFile(true, dir.file("a-very-long-name-that-does-not-fit.txt"), 1);
  char path[260] = "*.txt";
  OPENFILENAME ofn{};
  ofn.lpstrFile = path;
  ofn.nMaxFile = sizeof path;
  ofn.lpstrDefExt = "txt";
  ofn.Flags = OFN_HIDEREADONLY;
  ASSERT_TRUE(GetSaveFileName(&ofn));
  EXPECT_EQ(std::string(path), dir.file("report.txt"));
  ASSERT_TRUE(GetSaveFileName(&ofn));
  EXPECT_EQ(std::string(path), dir.file("report.txt.bak"));
  char small[8] = "";
  ofn.lpstrFile = small;
  ofn.nMaxFile = sizeof small;
  EXPECT_FALSE(GetSaveFileName(&ofn));
  EXPECT_FALSE(GetOpenFileName(&ofn));  // no rule for open: cancelled
  ASSERT_EQ(drv.files().size(), 4u);
  // The buffer's content on entry is the name the dialog starts with.
  EXPECT_EQ(drv.files()[0].request.initialName, "*.txt");
  EXPECT_TRUE(drv.files()[0].request.save);
  EXPECT_FALSE(drv.files()[3].ruled);
}

std::vector<std::string> gKeys;

// Notes each command with the modifier keys held at that moment; GetKeyState is negative while a
// key is down. Only IDOK ends the dialog, so the IDCANCEL clicks leave it open for the next step.
INT_PTR keysProc(HWND h, UINT msg, WPARAM w, LPARAM) {
  if (msg != WM_COMMAND) return msg == WM_INITDIALOG;
  gKeys.push_back(std::to_string(LOWORD(w)) + (GetKeyState(VK_SHIFT) < 0 ? " shift" : "") +
                  (GetKeyState(VK_CONTROL) < 0 ? " ctrl" : ""));
  if (LOWORD(w) == IDOK) EndDialog(h, 5);
  return TRUE;
}

TEST_F(Win32, ClickWithShiftAndCtrlHeld) {
  gKeys.clear();
  drv.on(140, [](DialogView& d) { d.click(IDCANCEL, MK_SHIFT); });
  drv.on(140, [](DialogView& d) { d.click(IDCANCEL, MK_CONTROL); });
  drv.on(140, [](DialogView& d) { d.click(IDCANCEL, MK_SHIFT | MK_CONTROL); });
  drv.on(140, [](DialogView& d) { d.click(IDOK); });
  EXPECT_EQ(DialogBoxParam(nullptr, MAKEINTRESOURCE(140), nullptr, keysProc, 0), 5);
  // The last entry has no suffix: the keys held for one click are up again for the next.
  EXPECT_EQ(gKeys, (std::vector<std::string>{"2 shift", "2 ctrl", "2 shift ctrl", "1"}));
  EXPECT_TRUE(drv.ok()) << drv.report();
}

TEST(CommandLine, ParsedLikeTheFramework) {
  struct Info : CCommandLineInfo {
    std::vector<std::string> seen;
    void ParseParam(const char* p, BOOL flag, BOOL last) override {
      seen.push_back(std::string(flag ? "flag " : "") + p + (last ? " (last)" : ""));
    }
  };
  struct App : CWinApp {
    BOOL InitInstance() override {
      // ParseCommandLine calls ParseParam once per argument, with the slash removed from a flag
      // and last set on the final one. Returning FALSE then keeps the program from entering its
      // message loop.
      ParseCommandLine(info);
      return FALSE;
    }
    int ExitInstance() override { return 3; }
    Info info;
  } app;
  const char* argv[] = {"/opt/vorn/qtune", "/nologo", "10.0.0.12", "192.168.100.200"};
  EXPECT_EQ(vorn::ui::RunApp(app, 4, const_cast<char**>(argv)), 3);  // ExitInstance's code without a quit
  EXPECT_EQ(app.info.seen, (std::vector<std::string>{"flag nologo", "10.0.0.12", "192.168.100.200 (last)"}));
  // The command line leaves out the program's path; the application name is the last part of that
  // path.
  EXPECT_EQ(app.m_lpCmdLine, "/nologo 10.0.0.12 192.168.100.200");
  EXPECT_EQ(app.m_pszAppName, "qtune");
  EXPECT_EQ(AfxGetApp(), &app);
}
