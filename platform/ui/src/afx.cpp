// The MFC-shaped classes.
#include "win/afx.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "ui_internal.h"

namespace win {

namespace {
// Ties dialog objects to their windows and runs the application around them. A dialog object
// travels as the creation parameter, is stored in its window at WM_INITDIALOG, and from then on
// gets that window's messages through DlgProcThunk and WindowProc. WindowProc tries the registered
// handlers first and then falls back to OnOK, OnCancel and OnClose. UpdateData moves values
// between controls and variables through one CDataExchange, and its first failure makes the later
// DDX and DDV calls return at once. The application object enters itself in gApp when constructed;
// RunApp fills in its arguments, starts it, runs the message loop and picks the exit code.
CWinApp* gApp = nullptr;

// The buffer has one byte more than the text for the terminating null; the resize to the copied
// count then drops that byte.
std::string windowText(HWND h) {
  int n = GetWindowTextLength(h);
  std::string s(size_t(n) + 1, '\0');
  int got = GetWindowText(h, s.data(), n + 1);
  s.resize(size_t(std::max(got, 0)));
  return s;
}

HWND activeOwner() { return GetActiveWindow(); }
}  // namespace

// CWnd -------------------------------------------------------------------------------------

std::string CWnd::GetWindowText() const { return windowText(m_hWnd); }
std::string CWnd::GetDlgItemText(int id) const {
  HWND c = GetDlgItem(id);
  return c ? windowText(c) : std::string();
}
BOOL CWnd::DestroyWindow() {
  if (!m_hWnd) return FALSE;
  BOOL r = win::DestroyWindow(m_hWnd);
  m_hWnd = nullptr;
  return r;
}

// Data exchange ------------------------------------------------------------------------------

void CDataExchange::Fail() {
  // The DDV checks carry no control id, so the focus goes wherever lastId_ points. A DDV call
  // therefore belongs right after the DDX call for its value.
  failed_ = true;
  if (m_pDlgWnd && lastId_) {
    if (HWND c = m_pDlgWnd->GetDlgItem(lastId_)) win::SetFocus(c);
  }
}

void DDX_Text(CDataExchange* dx, int id, int& value) {
  if (!dx || dx->Failed()) return;
  dx->PrepareCtrl(id);
  HWND dlg = dx->m_pDlgWnd->m_hWnd;
  if (!dx->m_bSaveAndValidate) {
    // The cast keeps the bits and TRUE asks for a signed reading, so -5 still shows as "-5".
    SetDlgItemInt(dlg, id, UINT(value), TRUE);
    return;
  }
  BOOL ok = FALSE;
  int v = int(GetDlgItemInt(dlg, id, &ok, TRUE));
  if (!ok) {
    AfxMessageBox("Please enter an integer.", MB_OK | MB_ICONEXCLAMATION);
    dx->Fail();
    return;
  }
  // Written only after a good parse: a refused entry leaves the variable as it was.
  value = v;
}

void DDX_Text(CDataExchange* dx, int id, double& value) {
  if (!dx || dx->Failed()) return;
  dx->PrepareCtrl(id);
  CDialog* d = dx->m_pDlgWnd;
  if (!dx->m_bSaveAndValidate) {
    char buf[64];
    // Fifteen digits show 0.1 as "0.1" and not as 0.10000000000000001; a value that needs more
    // digits comes back rounded on the next save.
    std::snprintf(buf, sizeof buf, "%.15g", value);
    d->SetDlgItemText(id, buf);
    return;
  }
  std::string s = d->GetDlgItemText(id);
  // Blanks are skipped by hand so that the test on *p below also catches an entry of blanks only.
  const char* p = s.c_str();
  while (*p == ' ' || *p == '\t') ++p;
  char* e = nullptr;
  // strtod sets errno on a range error but does not reset it, so an old value would refuse a good
  // number.
  errno = 0;
  double v = std::strtod(p, &e);
  while (e && (*e == ' ' || *e == '\t')) ++e;
  // "12 " passes; "12x" stops at the x, "1e999" sets errno, and "inf" parses but is not finite, so
  // these three are refused.
  if (!*p || !e || *e || errno || !std::isfinite(v)) {
    AfxMessageBox("Please enter a number.", MB_OK | MB_ICONEXCLAMATION);
    dx->Fail();
    return;
  }
  value = v;
}

void DDX_Text(CDataExchange* dx, int id, std::string& value) {
  if (!dx || dx->Failed()) return;
  dx->PrepareCtrl(id);
  if (dx->m_bSaveAndValidate) value = dx->m_pDlgWnd->GetDlgItemText(id);
  else dx->m_pDlgWnd->SetDlgItemText(id, value);
}

void DDX_Check(CDataExchange* dx, int id, int& value) {
  if (!dx || dx->Failed()) return;
  dx->PrepareCtrl(id);
  if (dx->m_bSaveAndValidate) value = int(dx->m_pDlgWnd->IsDlgButtonChecked(id));
  else dx->m_pDlgWnd->CheckDlgButton(id, UINT(value));
}

void DDV_MinMaxInt(CDataExchange* dx, int value, int min, int max) {
  if (!dx || dx->Failed() || !dx->m_bSaveAndValidate) return;
  // Both bounds are allowed: with 1 and 10, 10 passes and 11 fails. The DDX call has stored the
  // value by then, so callers must heed the FALSE from UpdateData.
  if (value < min || value > max) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "Please enter an integer between %d and %d.", min, max);
    AfxMessageBox(buf, MB_OK | MB_ICONEXCLAMATION);
    dx->Fail();
  }
}

void DDV_MinMaxDouble(CDataExchange* dx, double value, double min, double max) {
  if (!dx || dx->Failed() || !dx->m_bSaveAndValidate) return;
  // Written as a negated range test so that a NaN, which compares false with everything, is
  // refused too.
  if (!(value >= min && value <= max)) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "Please enter a number between %g and %g.", min, max);
    AfxMessageBox(buf, MB_OK | MB_ICONEXCLAMATION);
    dx->Fail();
  }
}

void DDV_MaxChars(CDataExchange* dx, const std::string& value, int max) {
  if (!dx || dx->Failed() || !dx->m_bSaveAndValidate) return;
  if (int(value.size()) > max) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "Enter no more than %d characters.", max);
    AfxMessageBox(buf, MB_OK | MB_ICONEXCLAMATION);
    dx->Fail();
  }
}

// CDialog --------------------------------------------------------------------------------------

CDialog::CDialog(UINT templateId, CWnd* parent) : templateId_(templateId), parent_(parent) {}
CDialog::CDialog(const char* templateName, CWnd* parent)
    : templateName_(templateName ? templateName : ""), parent_(parent) {}

// Cuts the window's links to this object before destroying the window. With DWLP_USER at zero the
// thunk ignores the messages sent during destruction, which would otherwise reach a half-destroyed
// object.
CDialog::~CDialog() {
  if (m_hWnd && IsWindow(m_hWnd)) {
    SetWindowLongPtr(m_hWnd, DWLP_USER, 0);
    if (auto d = vorn::ui::detail::dialogOf(m_hWnd)) d->preTranslate = nullptr;
    if (!modal_) win::DestroyWindow(m_hWnd);
  }
}

INT_PTR CDialog::DlgProcThunk(HWND h, UINT msg, WPARAM w, LPARAM l) {
  if (msg == WM_INITDIALOG) {
    auto* self = reinterpret_cast<CDialog*>(l);
    if (!self) return TRUE;
    SetWindowLongPtr(h, DWLP_USER, reinterpret_cast<LONG_PTR>(self));
    // Set before OnInitDialog, whose UpdateData reaches the controls through this handle.
    self->m_hWnd = h;
    if (auto d = vorn::ui::detail::dialogOf(h)) d->preTranslate = [self](MSG* m) { return self->PreTranslateMessage(m); };
    return self->OnInitDialog();
  }
  auto* self = reinterpret_cast<CDialog*>(GetWindowLongPtr(h, DWLP_USER));
  if (!self) return FALSE;
  // Handled here, so an OnMessage handler for WM_NCDESTROY does not run; the same holds for
  // WM_INITDIALOG above.
  if (msg == WM_NCDESTROY) {
    self->m_hWnd = nullptr;
    return FALSE;
  }
  bool handled = false;
  LRESULT r = self->WindowProc(msg, w, l, handled);
  if (!handled) return FALSE;
  // A dialog procedure returns only whether it handled the message; the real result goes through
  // DWLP_MSGRESULT.
  SetWindowLongPtr(h, DWLP_MSGRESULT, r);
  return TRUE;
}

INT_PTR CDialog::DoModal() {
  modal_ = true;
  const char* name = templateName_.empty() ? MAKEINTRESOURCE(templateId_) : templateName_.c_str();
  // Owner: the parent, else the main window; when that is disabled under a modal dialog, the
  // dialog on top.
  HWND owner = parent_ ? parent_->m_hWnd : nullptr;
  // The test against this keeps a dialog that is itself the main window from becoming its own
  // owner.
  if (!owner && gApp && gApp->m_pMainWnd && gApp->m_pMainWnd != this) owner = gApp->m_pMainWnd->m_hWnd;
  if (!owner || !IsWindowEnabled(owner)) owner = GetActiveWindow();
  INT_PTR r = DialogBoxParam(AfxGetResourceHandle(), name, owner, DlgProcThunk, reinterpret_cast<LPARAM>(this));
  m_hWnd = nullptr;
  return r;
}

// m_hWnd is not taken from the returned handle, because the thunk sets it during WM_INITDIALOG. A
// null parent keeps the one given to the constructor.
BOOL CDialog::Create(UINT templateId, CWnd* parent) {
  modal_ = false;
  templateId_ = templateId;
  if (parent) parent_ = parent;
  HWND h = CreateDialogParam(AfxGetResourceHandle(), MAKEINTRESOURCE(templateId_), parent_ ? parent_->m_hWnd : nullptr,
                             DlgProcThunk, reinterpret_cast<LPARAM>(this));
  return h ? TRUE : FALSE;
}

BOOL CDialog::DestroyWindow() { return CWnd::DestroyWindow(); }

void CDialog::EndDialog(int result) {
  if (m_hWnd) win::EndDialog(m_hWnd, result);
}

BOOL CDialog::OnInitDialog() {
  UpdateData(FALSE);
  return TRUE;
}

void CDialog::OnOK() {
  // A failed check leaves the dialog open for correction.
  if (!UpdateData(TRUE)) return;
  EndDialog(IDOK);
}

void CDialog::OnCancel() { EndDialog(IDCANCEL); }

BOOL CDialog::UpdateData(BOOL save) {
  CDataExchange dx(this, save);
  DoDataExchange(&dx);
  return dx.Failed() ? FALSE : TRUE;
}

void CDialog::GotoDlgCtrl(int id) {
  if (HWND c = GetDlgItem(id)) win::SetFocus(c);
}

void CDialog::SetDefID(int id) { SendMessage(DM_SETDEFID, WPARAM(id), 0); }

void CDialog::OnCommand(int id, std::function<void()> fn) { commands_[id] = std::move(fn); }
void CDialog::OnNotify(int id, WORD code, std::function<void()> fn) { notifies_[{id, code}] = std::move(fn); }
void CDialog::OnEvent(int id, int dispid, std::function<void(const AxEvent&)> fn) {
  events_[{id, dispid}] = std::move(fn);
}
// One handler per message: registering again replaces the old one. OnTimer and OnPaint use this
// map too, so a single timer handler serves all timer ids and must tell them apart by its
// argument.
void CDialog::OnMessage(UINT msg, std::function<LRESULT(WPARAM, LPARAM)> fn) { messages_[msg] = std::move(fn); }
void CDialog::OnTimer(std::function<void(UINT_PTR)> fn) {
  OnMessage(WM_TIMER, [fn = std::move(fn)](WPARAM w, LPARAM) -> LRESULT {
    fn(UINT_PTR(w));
    return 0;
  });
}
void CDialog::OnPaint(std::function<void()> fn) {
  // The handler runs between BeginPaint and EndPaint; without that pair the window would stay
  // invalid and WM_PAINT would keep coming.
  OnMessage(WM_PAINT, [this, fn = std::move(fn)](WPARAM, LPARAM) -> LRESULT {
    PAINTSTRUCT ps;
    BeginPaint(m_hWnd, &ps);
    fn();
    EndPaint(m_hWnd, &ps);
    return 0;
  });
}

LRESULT CDialog::WindowProc(UINT msg, WPARAM w, LPARAM l, bool& handled) {
  handled = true;
  if (auto it = messages_.find(msg); it != messages_.end()) {
    auto fn = it->second;  // the handler may replace its own entry
    return fn(w, l);
  }
  switch (msg) {
    case WM_COMMAND: {
      int id = LOWORD(w);
      WORD code = HIWORD(w);
      // An exact match of id and code wins over the plain command handlers.
      if (auto it = notifies_.find({id, code}); it != notifies_.end()) {
        auto fn = it->second;
        fn();
        return 0;
      }
      // Code 1 marks an accelerator key, so a shortcut runs the same handler as a click.
      if (code == BN_CLICKED || code == 1) {
        if (auto it = commands_.find(id); it != commands_.end()) {
          auto fn = it->second;
          fn();
          return 0;
        }
      }
      // Reached only when no handler is registered for IDOK; a registered one replaces OnOK and
      // must close the dialog itself.
      if (code == BN_CLICKED && id == IDOK) {
        OnOK();
        return 0;
      }
      if (code == BN_CLICKED && id == IDCANCEL) {
        OnCancel();
        return 0;
      }
      break;
    }
    case WM_AXEVENT: {
      auto* ev = reinterpret_cast<const AxEvent*>(l);
      if (!ev) break;
      if (auto it = events_.find({ev->controlId, ev->dispid}); it != events_.end()) {
        auto fn = it->second;
        fn(*ev);
        return 0;
      }
      break;
    }
    case WM_CLOSE:
      OnClose();
      return 0;
    default:
      break;
  }
  handled = false;
  return 0;
}

// CWinApp ----------------------------------------------------------------------------------------

CWinApp::CWinApp(const char* appName) : m_pszAppName(appName ? appName : "") { gApp = this; }
CWinApp::~CWinApp() {
  if (gApp == this) gApp = nullptr;
}

void CWinApp::ParseCommandLine(CCommandLineInfo& info) {
  for (size_t i = 0; i < m_args.size(); ++i) {
    const std::string& a = m_args[i];
    bool flag = !a.empty() && (a[0] == '/' || a[0] == '-');
    // The arguments "/s" and "file" arrive as ("s", TRUE, FALSE) and ("file", FALSE, TRUE).
    info.ParseParam(flag ? a.c_str() + 1 : a.c_str(), flag ? TRUE : FALSE, i + 1 == m_args.size() ? TRUE : FALSE);
  }
}

CWinApp* AfxGetApp() { return gApp; }
HINSTANCE AfxGetInstanceHandle() { return GetModuleHandle(nullptr); }
void AfxEnableControlContainer() {}

int AfxMessageBox(UINT id, UINT type, UINT) {
  std::string text = vorn::ui::LoadStr(id);
  std::string caption = gApp ? gApp->m_pszAppName : std::string();
  return vorn::ui::MessageBoxIds(activeOwner(), text, caption, type, id, 0);
}

int AfxMessageBox(const char* text, UINT type, UINT) {
  std::string caption = gApp ? gApp->m_pszAppName : std::string();
  return vorn::ui::MessageBoxIds(activeOwner(), text ? text : "", caption, type, 0, 0);
}

}  // namespace win

namespace vorn::ui {

int RunApp(win::CWinApp& app, int argc, char** argv) {
  app.m_args.clear();
  app.m_lpCmdLine.clear();
  if (argc > 0 && argv && argv[0]) app.m_exePath = argv[0];
  for (int i = 1; i < argc; ++i) {
    app.m_args.emplace_back(argv[i]);
    // The arguments are joined by single spaces without quoting, so one that contains a space can
    // be told apart only in m_args.
    if (i > 1) app.m_lpCmdLine += ' ';
    app.m_lpCmdLine += argv[i];
  }
  if (app.m_pszAppName.empty()) {
    std::string p = app.m_exePath;
    size_t s = p.rfind('/');
    app.m_pszAppName = s == std::string::npos ? p : p.substr(s + 1);
  }
  // When InitInstance returns FALSE the loop is skipped, but ExitInstance still runs.
  if (app.InitInstance()) {
    bool never = false;
    RunModalLoop(nullptr, &never);
  }
  int q = 0;
  // The quit code is read before quitClear wipes it, and it takes precedence over the result of
  // ExitInstance.
  bool quit = vorn::quitPending(&q);
  int e = app.ExitInstance();
  vorn::quitClear();
  return quit ? q : e;
}

int AfxWinMain(int argc, char** argv) {
  win::CWinApp* app = win::AfxGetApp();
  if (!app) return 1;
  RequireDisplay(argc > 0 && argv && argv[0] ? argv[0] : nullptr);
  return RunApp(*app, argc, argv);
}

}  // namespace vorn::ui
