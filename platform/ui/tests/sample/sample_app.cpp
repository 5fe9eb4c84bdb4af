// The sample dialog program of the tests: its dialogs, handlers, settings and procedures.
#include "sample_app.h"

#include <cstdio>

#include "win/paths.h"
#include "win/process.h"
#include "win/profile.h"
#include "win/clock.h"

using namespace win;

namespace sample {

// Implements a dialog program whose handlers record what happens in two process-wide lists, one
// for the course of the program and one for control events. InitInstance chooses the language
// library and then runs the main dialog, whose handlers open the others. A modal handler waits in
// DoModal and records the result afterwards, so inner dialogs appear in the trace before outer
// ones. The library has to be in place before the first dialog, because texts are looked up by
// string id. Reset empties both lists, so it belongs before a run whose trace is compared.
std::vector<std::string>& Trace() {
  // Built on first use, so a caller that runs during static initialization still finds a live
  // list.
  static std::vector<std::string> t;
  return t;
}
std::vector<std::string>& Events() {
  static std::vector<std::string> e;
  return e;
}
void Reset() {
  Trace().clear();
  Events().clear();
}

namespace {

void trace(const std::string& s) { Trace().push_back(s); }

class CLevel3 : public CDialog {
 public:
  CLevel3() : CDialog(103) {
    OnEvent(1301, DISPID_CLICK, [](const AxEvent&) {
      trace("103 quit");
      // Quits without EndDialog. DoModal then returns -1 at every open level, and the 1 becomes
      // the program's exit code.
      PostQuitMessage(1);
    });
    OnEvent(1302, DISPID_CLICK, [this](const AxEvent&) { EndDialog(IDOK); });
  }
  // Enter finishes with 77; Escape and the close box are ignored.
  void OnOK() override {
    trace("103 enter");
    EndDialog(77);
  }
  void OnCancel() override { trace("103 escape ignored"); }
};

class CLevel2 : public CDialog {
 public:
  CLevel2() : CDialog(102) {
    OnEvent(1201, DISPID_CLICK, [](const AxEvent&) {
      CLevel3 d;
      trace("103 returned " + std::to_string(d.DoModal()));
    });
  }
};

class CLevel1 : public CDialog {
 public:
  CLevel1() : CDialog(101) {
    OnEvent(1101, DISPID_CLICK, [](const AxEvent&) {
      CLevel2 d;
      trace("102 returned " + std::to_string(d.DoModal()));
    });
    // Ends itself, then opens another modal dialog from the same handler.
    OnEvent(1102, DISPID_CLICK, [this](const AxEvent&) {
      // EndDialog does not leave the handler. The next modal dialog runs to its end first, and
      // only then does DoModal of 101 return, so "101 returned 1" comes after "103 returned 77".
      EndDialog(IDOK);
      trace("101 ended");
      CLevel3 d;
      trace("103 returned " + std::to_string(d.DoModal()));
    });
  }
};

class CWorking : public CDialog {
 public:
  CWorking() : CDialog(110) {
    OnCommand(1102, [this] { DestroyWindow(); });
    // Incremented before it is shown, so the first tick writes 1 and the field reads 3 after three
    // seconds.
    OnTimer([this](UINT_PTR) { SetDlgItemInt(1103, UINT(++ticks_)); });
  }
  BOOL OnInitDialog() override {
    SetTimer(1, 1000);
    return TRUE;
  }
  int ticks_ = 0;
};

// The step machine: start (log in), poll until ready, guide with a guard timer, measure, end.
class CSteps : public CDialog {
 public:
  CSteps() : CDialog(120) {
    OnMessage(kStepStart, [this](WPARAM, LPARAM) -> LRESULT {
      trace("start at " + std::to_string(GetTickCount()));
      vorn::ui::SetDlgItemTextRes(m_hWnd, 1201, 3001);
      Banner(0xC0C0C0, 0x800000, 3001);
      start_ = GetTickCount();
      // Checked every 100 ms until 500 ms have passed, so the fifth tick succeeds. The next step
      // is posted and therefore runs after the timer handler has returned.
      StartPolling(100, [this] { return GetTickCount() - start_ >= 500; },
                   [this] { PostMessage(kStepNext, 1); });
      return 0;
    });
    OnMessage(kStepNext, [this](WPARAM stage, LPARAM) -> LRESULT {
      trace("next " + std::to_string(stage) + " at " + std::to_string(GetTickCount()));
      vorn::ui::SetDlgItemTextRes(m_hWnd, 1201, 3002);
      Banner(0xCFFDFE, 0x800000, 3002);
      Item(1203).SetEnabled(true);
      // Timer 2 is the guard. It starts when polling is over, so it expires 60500 ms after the
      // start unless button 1203 is clicked first.
      SetTimer(2, 60000);
      return 0;
    });
    OnMessage(kStepMeasure, [this](WPARAM, LPARAM) -> LRESULT {
      vorn::ui::SetDlgItemTextRes(m_hWnd, 1201, 3003);
      SendDlgItemMessage(m_hWnd, 1205, PBM_SETPOS, 3, 0);
      PostMessage(kStepEnd, 1);
      return 0;
    });
    OnMessage(kStepEnd, [this](WPARAM done, LPARAM) -> LRESULT {
      // Timers stop before anything else, whichever way the procedure ends. With done = 1 the
      // dialog closes here with IDOK; with 0 the sender closes it with IDCANCEL.
      StopAll();
      vorn::ui::SetDlgItemTextRes(m_hWnd, 1201, 3004);
      trace("end " + std::to_string(done));
      if (done) EndDialog(IDOK);
      return 0;
    });
    OnTimer([this](UINT_PTR id) {
      if (id == 1) {
        // poll_ may be empty after StopAll, and calling an empty std::function would throw.
        if (poll_ && poll_()) {
          KillTimer(1);
          // The follow-up is moved out and poll_ cleared before the call. A follow-up that starts
          // a new poll would otherwise have it erased, or replace itself while running.
          auto follow = std::move(follow_);
          poll_ = nullptr;
          if (follow) follow();
        }
      } else if (id == 2) {
        // Both timers stop before the box opens, so no further tick can arrive while it waits for
        // an answer.
        KillTimer(1);
        KillTimer(2);
        poll_ = nullptr;
        trace("guard at " + std::to_string(GetTickCount()));
        MessageBeep(MB_ICONWARNING);
        vorn::ui::MessageBoxRes(m_hWnd, 3005, 3006, MB_OK | MB_ICONWARNING);
        // Sent and not posted, so "end 0" is recorded before the dialog is ended.
        SendMessage(kStepEnd, 0);
        EndDialog(IDCANCEL);
      }
    });
    OnEvent(1203, DISPID_CLICK, [this](const AxEvent&) {
      // The click came in time, so the guard is called off. Disabling the button keeps a second
      // click from posting another measurement.
      KillTimer(2);
      Item(1203).SetEnabled(false);
      PostMessage(kStepMeasure);
    });
  }
  BOOL OnInitDialog() override {
    // Posted so that the first step runs only after initialization has returned.
    PostMessage(kStepStart);
    return TRUE;
  }
  void OnOK() override { AskStop(); }
  void OnCancel() override { AskStop(); }

 private:
  // Enter, Escape and the close box all lead here. On No nothing changes and the timers keep
  // running; on Yes the procedure stops as it does when the guard expires.
  void AskStop() {
    if (vorn::ui::MessageBoxRes(m_hWnd, 2001, 2002, MB_YESNO | MB_ICONQUESTION) == IDYES) {
      SendMessage(kStepEnd, 0);
      EndDialog(IDCANCEL);
    }
  }
  void Banner(COLORREF back, COLORREF fore, unsigned id) {
    auto b = Item(1202);
    b.SetBackColor(back);
    b.SetForeColor(fore);
    b.SetCaptionRes(id);
  }
  // Replaces any poll in progress. follow runs once, after the first call of poll that returns
  // true.
  void StartPolling(UINT ms, std::function<bool()> poll, std::function<void()> follow) {
    poll_ = std::move(poll);
    follow_ = std::move(follow);
    SetTimer(1, ms);
  }
  void StopAll() {
    KillTimer(1);
    KillTimer(2);
    poll_ = nullptr;
  }
  DWORD start_ = 0;
  std::function<bool()> poll_;
  std::function<void()> follow_;
};

class CControls : public CDialog {
 public:
  CControls() : CDialog(130) {
    // Ten controls times six events give 60 handlers. An event 5 from control 1301 with arguments
    // 2.0 and 3.9 is recorded as "1301:5,2,3", since int() cuts the fraction.
    for (int id : {1301, 1302, 1303, 1304, 1306, 1307, 1308, 1309, 1310, 1311})
      for (int disp : {DISPID_CLICK, DISPID_MOUSEMOVE, DISPID_CHANGE, DISPID_DBLCLICK, 5, 6})
        OnEvent(id, disp, [](const AxEvent& e) {
          std::string s = std::to_string(e.controlId) + ":" + std::to_string(e.dispid);
          for (double a : e.args) s += "," + std::to_string(int(a));
          Events().push_back(s);
        });
    auto cmd = [](int id, WORD code) {
      return [id, code] { Events().push_back(std::to_string(id) + ":cmd:" + std::to_string(code)); };
    };
    OnNotify(1305, BN_CLICKED, cmd(1305, BN_CLICKED));
    OnNotify(1315, LBN_SELCHANGE, cmd(1315, LBN_SELCHANGE));
    OnNotify(1315, LBN_DBLCLK, cmd(1315, LBN_DBLCLK));
    OnNotify(1316, CBN_SELCHANGE, cmd(1316, CBN_SELCHANGE));
  }
};

class CUserDlg : public CDialog {
 public:
  CUserDlg() : CDialog(140) {}
  void DoDataExchange(CDataExchange* dx) override {
    DDX_Text(dx, 1401, number);
    // The range check must follow the line that fills number, or it would test the old value. Both
    // bounds are allowed.
    DDV_MinMaxInt(dx, number, 0, 9999);
    DDX_Text(dx, 1402, user);
  }
  int number = 0;
  std::string user;
};

class CMainDlg : public CDialog {
 public:
  explicit CMainDlg(CSampleApp& app) : CDialog(100), app_(app) {
    OnEvent(1001, DISPID_CLICK, [](const AxEvent&) {
      CLevel1 d;
      trace("101 returned " + std::to_string(d.DoModal()));
    });
    OnEvent(1002, DISPID_CLICK, [this](const AxEvent&) {
      // The object outlives its window, so a null m_hWnd also means that a new dialog is needed.
      // While the window is open, another click does nothing.
      if (!working_ || !working_->m_hWnd) {
        working_ = std::make_unique<CWorking>();
        working_->Create(110, this);
      }
    });
    OnEvent(1003, DISPID_CLICK, [](const AxEvent&) {
      CSteps d;
      trace("120 returned " + std::to_string(d.DoModal()));
    });
    OnEvent(1004, DISPID_CLICK, [](const AxEvent&) {
      CControls d;
      trace("130 returned " + std::to_string(d.DoModal()));
    });
    OnCommand(1005, [] {
      CUserDlg d;
      d.number = 5;
      INT_PTR r = d.DoModal();
      trace("140 returned " + std::to_string(r) + " " + std::to_string(d.number) + " " + d.user);
    });
    OnEvent(1007, DISPID_CLICK, [this](const AxEvent&) {
      if (vorn::ui::MessageBoxRes(m_hWnd, 2001, 2002, MB_YESNO | MB_ICONQUESTION) == IDYES) EndDialog(IDOK);
    });
    OnEvent(1001, DISPID_MOUSEMOVE, [this](const AxEvent&) { vorn::ui::SetDlgItemTextRes(m_hWnd, 1047, 3010); });
    OnEvent(1003, DISPID_MOUSEMOVE, [this](const AxEvent&) { vorn::ui::SetDlgItemTextRes(m_hWnd, 1047, 3011); });
    OnMessage(WM_MOUSEMOVE, [this](WPARAM, LPARAM) -> LRESULT {
      SetDlgItemText(1047, " ");
      return 0;
    });
    // Menu command: open a result file with its program.
    OnCommand(32773, [this] {
      char path[260] = "";
      OPENFILENAME ofn{};
      ofn.lStructSize = sizeof ofn;
      ofn.hwndOwner = m_hWnd;
      // Pairs of description and pattern, each closed by a NUL. The literal's own terminator
      // supplies the second NUL that ends the list.
      ofn.lpstrFilter = "*.dat\0*.dat\0";
      ofn.lpstrFile = path;
      ofn.nMaxFile = sizeof path;
      ofn.lpstrDefExt = "dat";
      if (!GetOpenFileName(&ofn)) return;
      // Opened only to see whether the file can be read, and closed again before its program is
      // started.
      std::FILE* f = std::fopen(path, "r");
      bool ok = f != nullptr;
      if (f) std::fclose(f);
      // ShellExecute reports success with a value above 32.
      if (ok) ok = reinterpret_cast<intptr_t>(ShellExecute(m_hWnd, "open", path, nullptr, nullptr, SW_SHOWNORMAL)) > 32;
      trace(std::string("open ") + path + (ok ? " ok" : " failed"));
      if (!ok) {
        MessageBox("Error: open the file");
        PostQuitMessage(1);
      }
    });
  }
  // Enter and Escape on the main menu do nothing; only Exit ends it.
  void OnOK() override {}
  void OnCancel() override {}

 private:
  CSampleApp& app_;
  std::unique_ptr<CWorking> working_;
};

}  // namespace

bool CSampleApp::LoadLanguageLibrary() {
  static const char* const kNames[] = {"English", "German"};
  std::string ini = vorn::programDir() + "sample.ini";
  char lang[1024];
  GetPrivateProfileString("Languages", "SelectedLanguage", "English", lang, sizeof lang, ini.c_str());
  int index = -1;
  // The comparison is exact, so "english" matches nothing and falls back to English after a
  // message.
  for (int i = 0; i < 2; ++i)
    if (std::string(lang) == kNames[i]) index = i;
  char msg[1400];
  if (index < 0) {
    std::snprintf(msg, sizeof msg, "The %s language is not supported.\nThe default language, %s, will be loaded instead.",
                  lang, kNames[0]);
    MessageBox(nullptr, msg, nullptr, MB_OK | MB_ICONEXCLAMATION);
    index = 0;
  }
  std::string file = std::string("Sample") + kNames[index] + kLibrarySuffix;
  language = LoadLibraryEx(file.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  if (!language) {
    std::snprintf(msg, sizeof msg, "The %s library %s could not be loaded.\nThe application must terminate.",
                  kNames[index], file.c_str());
    MessageBox(nullptr, msg, nullptr, MB_OK | MB_ICONSTOP);
    return false;
  }
  AfxSetResourceHandle(language);
  return true;
}

BOOL CSampleApp::InitInstance() {
  AfxEnableControlContainer();
  if (!LoadLanguageLibrary()) return FALSE;
  if (!m_args.empty()) address = m_args.back().substr(0, 15);
  CMainDlg dlg(*this);
  // Points to a local object, so it has to be cleared again before the function returns.
  m_pMainWnd = &dlg;
  INT_PTR r = dlg.DoModal();
  m_pMainWnd = nullptr;
  trace("100 returned " + std::to_string(r));
  // FALSE on success too: the whole run took place inside DoModal, and no main message loop is
  // wanted afterwards.
  return FALSE;
}

int CSampleApp::ExitInstance() {
  // language is null when loading failed. It is cleared after the free so that the stale handle
  // cannot be used again.
  if (language) FreeLibrary(language);
  language = nullptr;
  return 0;
}

}  // namespace sample
