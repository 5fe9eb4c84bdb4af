// MFC-shaped base of the dialog programs: CWnd, CDialog with handler tables by control id,
// message and event, data exchange with range validation, CWinApp-style start-up.
//
//   class CUserDlg : public win::CDialog {
//    public:
//     CUserDlg() : CDialog(151) {
//       OnCommand(1029, [this] { Run(); });                 // button click / menu command
//       OnEvent(1051, win::DISPID_CLICK, [this](const win::AxEvent&) { ... });
//       OnMessage(0x476, [this](WPARAM, LPARAM) -> LRESULT { ...; return 0; });
//       OnTimer([this](UINT_PTR id) { ... });
//     }
//     void DoDataExchange(win::CDataExchange* dx) override {
//       win::DDX_Text(dx, 1064, number_);
//       win::DDV_MinMaxInt(dx, number_, 0, 9999);
//     }
//   };
#pragma once
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "win/controls.h"
#include "win/dialog.h"
#include "win/msgbox.h"

namespace win {

class CWnd {
 public:
  CWnd() = default;
  explicit CWnd(HWND h) : m_hWnd(h) {}
  virtual ~CWnd() = default;
  CWnd(const CWnd&) = delete;
  CWnd& operator=(const CWnd&) = delete;

  HWND GetSafeHwnd() const { return m_hWnd; }
  HWND GetDlgItem(int id) const { return win::GetDlgItem(m_hWnd, id); }
  CAxControl Item(int id) const { return CAxControl(m_hWnd, id); }
  CAxGrid Grid(int id) const { return CAxGrid(m_hWnd, id); }

  void SetWindowText(const std::string& text) { win::SetWindowText(m_hWnd, text.c_str()); }
  std::string GetWindowText() const;
  BOOL EnableWindow(BOOL enable = TRUE) { return win::EnableWindow(m_hWnd, enable); }
  BOOL ShowWindow(int cmd) { return win::ShowWindow(m_hWnd, cmd); }
  BOOL PostMessage(UINT msg, WPARAM w = 0, LPARAM l = 0) { return win::PostMessage(m_hWnd, msg, w, l); }
  LRESULT SendMessage(UINT msg, WPARAM w = 0, LPARAM l = 0) { return win::SendMessage(m_hWnd, msg, w, l); }
  UINT_PTR SetTimer(UINT_PTR id, UINT ms, TIMERPROC proc = nullptr) { return win::SetTimer(m_hWnd, id, ms, proc); }
  BOOL KillTimer(UINT_PTR id) { return win::KillTimer(m_hWnd, id); }
  int MessageBox(const char* text, const char* caption = nullptr, UINT type = MB_OK) {
    return win::MessageBox(m_hWnd, text, caption, type);
  }
  void SetDlgItemText(int id, const std::string& text) { win::SetDlgItemText(m_hWnd, id, text.c_str()); }
  std::string GetDlgItemText(int id) const;
  void SetDlgItemInt(int id, UINT v, BOOL isSigned = TRUE) { win::SetDlgItemInt(m_hWnd, id, v, isSigned); }
  UINT GetDlgItemInt(int id, BOOL* ok = nullptr, BOOL isSigned = TRUE) const {
    return win::GetDlgItemInt(m_hWnd, id, ok, isSigned);
  }
  void CheckDlgButton(int id, UINT check) { win::CheckDlgButton(m_hWnd, id, check); }
  UINT IsDlgButtonChecked(int id) const { return win::IsDlgButtonChecked(m_hWnd, id); }
  void Invalidate(BOOL erase = TRUE) { win::InvalidateRect(m_hWnd, nullptr, erase); }
  void UpdateWindow() { win::UpdateWindow(m_hWnd); }
  virtual BOOL DestroyWindow();

  HWND m_hWnd = nullptr;
};

class CDialog;

// Data exchange between a dialog's controls and its members. A failed validation shows a box,
// puts the focus on the control and makes UpdateData return FALSE; later calls do nothing.
class CDataExchange {
 public:
  CDataExchange(CDialog* dlg, BOOL save) : m_pDlgWnd(dlg), m_bSaveAndValidate(save) {}
  void Fail();
  bool Failed() const { return failed_; }
  void PrepareCtrl(int id) { lastId_ = id; }
  CDialog* m_pDlgWnd;
  BOOL m_bSaveAndValidate;

 private:
  friend void DDV_MinMaxInt(CDataExchange*, int, int, int);
  friend void DDV_MinMaxDouble(CDataExchange*, double, double, double);
  bool failed_ = false;
  int lastId_ = 0;
};

void DDX_Text(CDataExchange* dx, int id, int& value);
void DDX_Text(CDataExchange* dx, int id, double& value);
void DDX_Text(CDataExchange* dx, int id, std::string& value);
void DDX_Check(CDataExchange* dx, int id, int& value);
void DDV_MinMaxInt(CDataExchange* dx, int value, int min, int max);
void DDV_MinMaxDouble(CDataExchange* dx, double value, double min, double max);
void DDV_MaxChars(CDataExchange* dx, const std::string& value, int max);

class CDialog : public CWnd {
 public:
  explicit CDialog(UINT templateId, CWnd* parent = nullptr);
  explicit CDialog(const char* templateName, CWnd* parent = nullptr);
  ~CDialog() override;

  // Modal: runs until EndDialog; returns its result, -1 when the template is missing or a
  // quit ended the loop.
  virtual INT_PTR DoModal();
  // Modeless.
  BOOL Create(UINT templateId, CWnd* parent = nullptr);
  BOOL DestroyWindow() override;
  void EndDialog(int result);

  virtual BOOL OnInitDialog();  // runs UpdateData(FALSE); TRUE: focus on the first tab stop
  virtual void OnOK();          // UpdateData(TRUE), then EndDialog(IDOK) when valid
  virtual void OnCancel();      // EndDialog(IDCANCEL)
  virtual void OnClose() { OnCancel(); }
  virtual void DoDataExchange(CDataExchange* dx) { (void)dx; }
  // Sees every message for the dialog or its controls before the dialog keys; TRUE eats it.
  virtual BOOL PreTranslateMessage(MSG* msg) { (void)msg; return FALSE; }
  // All messages of the dialog; the default runs the handler tables, then the defaults.
  virtual LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam, bool& handled);
  BOOL UpdateData(BOOL save = TRUE);
  void GotoDlgCtrl(int id);
  void SetDefID(int id);
  CWnd* GetParent() const { return parent_; }
  UINT TemplateId() const { return templateId_; }

 protected:
  // Handler tables (the message map). A later entry for the same key replaces the earlier one.
  void OnCommand(int id, std::function<void()> fn);                      // BN_CLICKED / menu / IDOK...
  void OnNotify(int id, WORD code, std::function<void()> fn);            // WM_COMMAND with a code
  void OnEvent(int id, int dispid, std::function<void(const AxEvent&)> fn);  // outside controls
  void OnMessage(UINT msg, std::function<LRESULT(WPARAM, LPARAM)> fn);   // any message
  void OnTimer(std::function<void(UINT_PTR)> fn);
  void OnPaint(std::function<void()> fn);

 private:
  static INT_PTR DlgProcThunk(HWND, UINT, WPARAM, LPARAM);
  UINT templateId_ = 0;
  std::string templateName_;
  CWnd* parent_ = nullptr;
  bool modal_ = false;
  std::map<int, std::function<void()>> commands_;
  std::map<std::pair<int, WORD>, std::function<void()>> notifies_;
  std::map<std::pair<int, int>, std::function<void(const AxEvent&)>> events_;
  std::map<UINT, std::function<LRESULT(WPARAM, LPARAM)>> messages_;
};

// Command-line parsing as the framework does it: each argument in turn, flags ('/' or '-')
// without their prefix.
class CCommandLineInfo {
 public:
  virtual ~CCommandLineInfo() = default;
  virtual void ParseParam(const char* param, BOOL flag, BOOL last) { (void)param, (void)flag, (void)last; }
};

class CWinApp {
 public:
  explicit CWinApp(const char* appName = nullptr);
  virtual ~CWinApp();
  CWinApp(const CWinApp&) = delete;
  CWinApp& operator=(const CWinApp&) = delete;

  // Returns FALSE to end the program (dialog programs always do, after their main dialog).
  virtual BOOL InitInstance() { return FALSE; }
  virtual int ExitInstance() { return 0; }
  void ParseCommandLine(CCommandLineInfo& info);
  void Enable3dControls() {}
  void SetDialogBkColor() {}

  CWnd* m_pMainWnd = nullptr;
  std::string m_pszAppName;
  std::string m_lpCmdLine;              // the arguments joined with blanks
  std::vector<std::string> m_args;      // the arguments without the program name
  std::string m_exePath;
};

// The application object of the program (the last CWinApp constructed).
CWinApp* AfxGetApp();
HINSTANCE AfxGetInstanceHandle();
void AfxEnableControlContainer();
// A box with string `id` of the resource handle; the caption is the application's name.
int AfxMessageBox(UINT id, UINT type = MB_OK, UINT helpId = 0);
int AfxMessageBox(const char* text, UINT type = MB_OK, UINT helpId = 0);

}  // namespace win

namespace vorn::ui {

// Runs the application: arguments, InitInstance, and (when it returns TRUE) a message loop
// until quit. The exit code is a pending quit's code, else ExitInstance's result. The pending
// quit is cleared.
int RunApp(win::CWinApp& app, int argc, char** argv);
// main() of a dialog program: RunApp on AfxGetApp().
int AfxWinMain(int argc, char** argv);

}  // namespace vorn::ui
