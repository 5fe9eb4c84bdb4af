// CLoaderDlg: fields, the step machine, the image checks, the watchdog and the hand-off.
#include "loader_dlg.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "vorn/assert.h"
#include "win/msgbox.h"
#include "win/resources.h"

namespace vorn::qflash {

using namespace win;
using vorn::ui::LoadStr;
using vorn::ui::MessageBoxRes;

namespace {

// Runs the installation as a chain of asynchronous tracker requests in which each completion
// starts the next. While a request runs, m_step already holds the number of the step that follows
// it, and the callbacks, the status text and the error advice go by that number; 0 means idle.
// OnOneTimeData keeps what the two reads deliver, then OnCommandComplete calls NextStep or ends
// the run. A request that is given up can still complete later, so m_unclaimed counts such
// completions and the callbacks pass over them.
constexpr UINT_PTR kWatchdogTimer = 1, kBlinkTimer = 2;
constexpr UINT kBlinkMs = 500, kShortWatchMs = 30000, kStoreWatchMs = 240000;

// Texts of the resource library.
namespace text {
constexpr unsigned kReady = 200, kConnecting = 201, kChecking = 202, kLoading = 203, kClosingShutter = 204,
                   kTransmitting = 206, kOpeningShutter = 207, kDisconnecting = 208;
constexpr unsigned kCloseShutter = 220, kCaptionTarget = 221, kReboot = 222, kCaptionReboot = 223,
                   kConfigure = 224, kCaptionConfigure = 225, kComplete = 226, kCaptionComplete = 227;
constexpr unsigned kUnknownFailure = 230, kAdviceStep3 = 231, kAdviceStep5 = 232, kAdviceStep6 = 233,
                   kCaptionError = 234;
constexpr unsigned kNotRespondingStoring = 240, kNotResponding = 241, kCaptionNotResponding = 242;
constexpr unsigned kCannotOpen = 250, kCaptionFileLoad = 251, kTooLarge = 252;
constexpr unsigned kCaptionLoadImage = 260, kCorrupt = 261, kTooOld = 262, kWrongSize = 263,
                   kUnknownTracker = 264, kTrackerNewer = 265, kTrackerSame = 266;
constexpr unsigned kQuitQuestion = 270, kCaptionQuit = 271, kFilter = 280;
}  // namespace text

constexpr int kAllControls[] = {ids::kInstall, ids::kQuit, ids::kBrowse, ids::kPath, ids::kFirstField,
                                ids::kFirstField + 1, ids::kFirstField + 2, ids::kFirstField + 3};

// Records of the state values (group 0) that the loader reads.
constexpr int kTargetState = 0, kShutterState = 2;

// Ordered by major, then minor, then third number, so 2.5.9 is less than 2.6.0. below26 ignores
// the third number: it holds for 2.5.9 and not for 2.6.0.
struct Revision {
  int major, minor, third;
  bool operator<(const Revision& o) const {
    return major != o.major ? major < o.major : minor != o.minor ? minor < o.minor : third < o.third;
  }
  bool operator==(const Revision& o) const { return major == o.major && minor == o.minor && third == o.third; }
  bool below26() const { return major < 2 || (major == 2 && minor < 6); }
};

}  // namespace

CLoaderDlg::CLoaderDlg(const std::string& commandLine) : CDialog(ids::kDialog) {
  m_ip = DefaultTrackerAddress();
  // The command line split at blanks and tabs.
  size_t at = 0;
  while ((at = commandLine.find_first_not_of(" \t", at)) != std::string::npos) {
    const size_t end = commandLine.find_first_of(" \t", at);
    // The comparison covers the whole token, so "-nx" does not count as "-n". After the last token
    // end is npos, and the next search from there ends the loop.
    if (commandLine.compare(at, end == std::string::npos ? std::string::npos : end - at, "-n") == 0) m_noOffer = true;
    at = end;
  }
  OnCommand(ids::kInstall, [this] { OnInstall(); });
  OnCommand(ids::kBrowse, [this] { OnBrowse(); });
  OnCommand(ids::kQuit, [this] { OnQuit(); });
  OnCommand(ids::kAboutCommand, [this] {
    CDialog about(ids::kAboutDialog, this);
    about.DoModal();
  });
  OnTimer([this](UINT_PTR id) {
    if (id == kWatchdogTimer) OnWatchdog();
    else if (id == kBlinkTimer) BlinkDisplay();
  });
}

BOOL CLoaderDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  m_icon = LoadIcon(nullptr, ids::kIcon);
  SetTimer(kBlinkTimer, kBlinkMs);
  // The temperature-input program beside the start folder, as an absolute path made now.
  char cwd[PATH_MAX];
  std::string folder = ::getcwd(cwd, sizeof cwd) ? cwd : ".";
  // The root folder already ends in a slash; without the test its path would become "//Qtherm".
  if (folder.empty() || folder.back() != '/') folder += '/';
  m_qthermPath = folder + "Qtherm";
  return TRUE;
}

void CLoaderDlg::DoDataExchange(CDataExchange* dx) {
  for (int i = 0; i < 4; ++i) {
    DDX_Text(dx, ids::kFirstField + i, m_ip[i]);
    DDV_MinMaxInt(dx, m_ip[i], 0, 255);
  }
  DDX_Text(dx, ids::kPath, m_path);
}

std::string CLoaderDlg::Host() const {
  char host[64];
  std::snprintf(host, sizeof host, "%d.%d.%d.%d", m_ip[0], m_ip[1], m_ip[2], m_ip[3]);
  return host;
}

void CLoaderDlg::OnInstall() {
  // UpdateData(TRUE) copies the fields into m_ip and m_path and fails on an address part outside 0
  // to 255, in which case nothing is started.
  if (m_step != 0 || !UpdateData(TRUE)) return;
  NextStep();
  // If Connect fails at once, NextStep has already set m_step back to 0, and the controls stay
  // enabled.
  EnableControls(m_step == 0);
}

// --- the step machine ---------------------------------------------------------------------

void CLoaderDlg::NextStep() {
  const int step = m_step++;
  long immediate = TRACKER_PENDING;
  bool abandoned = false;
  switch (step) {
    case 0: {
      // A failed read of the state values does not stop the run, so this value then stands: no
      // target, no question and no shutter movement.
      m_targetPresent = false;
      immediate = m_tracker.Connect(TRACKER_TYPE_SUPERVISOR, Host().c_str(), "supervis", "");
      break;
    }
    case 1:
      immediate = m_tracker.ReadOneTime(0L);
      if (immediate == TRACKER_PENDING) SetWatchdog(kShortWatchMs);
      break;
    case 2:
      immediate = m_tracker.ReadOneTime(1L);
      if (immediate == TRACKER_PENDING) SetWatchdog(kShortWatchMs);
      break;
    case 3:
      immediate = LoadCheckAndStore(abandoned);
      break;
    // Reached only after the shutter was closed in step 3; without a closed shutter
    // LoadCheckAndStore starts the store itself.
    case 5:
      immediate = m_tracker.LoadFirmware(m_image, m_imageSize);
      if (immediate == TRACKER_PENDING) SetWatchdog(kStoreWatchMs);
      break;
    case 6:
      if (m_targetPresent) {
        immediate = m_tracker.ShutterCtrl(1);
      } else {
        // Skips step 7, since there is no shutter to reopen, so that the completion of Disconnect
        // leads straight to Finish.
        m_step = 8;
        SetWatchdog(kShortWatchMs);
        immediate = m_tracker.Disconnect();
      }
      break;
    case 7:
      immediate = m_tracker.Disconnect();
      break;
    case 8:
      Finish();
      return;
    default:
      VORN_ASSERT(!"no step 4: step 3 moves on to 5 or 6");
      break;
  }
  // No completion will follow a request that failed at once or an abandoned step, so the run has
  // to be ended here. Cleanup and ShowError both read m_step and must come before it is set to 0.
  if (m_step != 0 && (abandoned || immediate != TRACKER_PENDING)) {
    KillTimer(kWatchdogTimer);  // nothing runs that it could watch
    Cleanup();
    if (!abandoned) ShowError(immediate);
    m_step = 0;
  }
  ShowState();
}

// Continues step 3 once the tracker's revision is known. When the image is refused or the user
// declines, abandoned is set and the returned TRACKER_PENDING means nothing; the caller then
// disconnects without an error box, as the user has already been asked or told.
long CLoaderDlg::LoadCheckAndStore(bool& abandoned) {
  SetStateText(LoadStr(text::kLoading), false);
  if (!LoadImage() || !CheckImage()) {
    abandoned = true;
    return TRACKER_PENDING;
  }
  // Set before the shutter is touched: with 5 or 6 Cleanup reopens it, while a run abandoned at 4
  // has not closed it and only disconnects.
  m_step = 5;
  if (m_targetPresent) {
    if (MessageBoxRes(m_hWnd, text::kCloseShutter, text::kCaptionTarget, MB_YESNO | MB_ICONQUESTION) == IDYES)
      return m_tracker.ShutterCtrl(0);
    // From here on the flag means that this run closed the shutter. Clearing it after a "no" keeps
    // step 6 and Cleanup from sending an open command.
    m_targetPresent = false;
  }
  m_step = 6;
  SetWatchdog(kShortWatchMs);
  const long immediate = m_tracker.LoadFirmware(m_image, m_imageSize);
  if (immediate == TRACKER_PENDING) SetWatchdog(kStoreWatchMs);
  return immediate;
}

void CLoaderDlg::Finish() {
  // The run counts as idle before the message boxes appear, so the state text already reads ready
  // behind them.
  m_step = 0;
  ShowState();
  MessageBoxRes(m_hWnd, text::kReboot, text::kCaptionReboot, MB_OK | MB_ICONINFORMATION);
  if (m_offerQtherm) {
    // A successful hand-off does not return, because the process is replaced; EndDialog below is
    // reached after a "no" or when the start failed.
    if (MessageBoxRes(m_hWnd, text::kConfigure, text::kCaptionConfigure, MB_YESNO | MB_ICONQUESTION) == IDYES)
      RunHandOff(m_qthermPath, {m_qthermPath, Host()});
  } else {
    MessageBoxRes(m_hWnd, text::kComplete, text::kCaptionComplete, MB_OK | MB_ICONINFORMATION);
  }
  EndDialog(IDOK);
}

void CLoaderDlg::OnOneTimeData(TRACKER_DATA_REC* records) {
  if (m_unclaimed > 0) return;  // values of a request given up on
  // m_step tells the two reads apart: 2 while the state values are read, 3 while the revision is.
  // A target matters only when the shutter state is 1 as well.
  if (m_step == 2) m_targetPresent = records[kShutterState].l[0] == 1 && records[kTargetState].l[0] != 0;
  else if (m_step == 3) m_trackerRevision = records[0].ul[0];
}

void CLoaderDlg::OnCommandComplete(long code) {
  KillTimer(kWatchdogTimer);
  if (m_unclaimed > 0) {
    --m_unclaimed;
  } else if (m_step != 0) {
    if (code != TRACKER_OK && m_step != 2) {  // a failed read of the state values is not fatal
      // Sets the same text again without blinking, so that it stands still while the error box is
      // open.
      SetStateText(GetDlgItemText(ids::kState), false);
      ShowError(code);
      Cleanup();
      m_step = 0;
      ShowState();
    } else {
      NextStep();
    }
  }
  // NextStep may have ended the run, so the controls follow m_step as it is now.
  EnableControls(m_step == 0);
}

void CLoaderDlg::Unclaimed(long immediate) {
  if (immediate == TRACKER_PENDING) ++m_unclaimed;
}

// Undoes what the run has reached so far, judged by m_step: the shutter is reopened at 5 or 6 if
// this run was to close it, and Disconnect is sent only above 1, once Connect has completed.
// Nobody waits for these requests, so they are counted as unclaimed.
void CLoaderDlg::Cleanup() {
  if ((m_step == 5 || m_step == 6) && m_targetPresent) Unclaimed(m_tracker.ShutterCtrl(1));
  if (m_step > 1) Unclaimed(m_tracker.Disconnect());
}

void CLoaderDlg::ShowError(long code) {
  const char* codeText = TrackerResultText(code);
  std::string message = codeText ? codeText : LoadStr(text::kUnknownFailure);
  const unsigned advice = m_step == 3 ? text::kAdviceStep3 : m_step == 5 ? text::kAdviceStep5
                        : m_step == 6 ? text::kAdviceStep6 : 0;
  if (advice) message += LoadStr(advice);
  vorn::ui::MessageBoxIds(m_hWnd, message, LoadStr(text::kCaptionError), MB_OK | MB_ICONSTOP, advice,
                          text::kCaptionError);
}

void CLoaderDlg::SetWatchdog(UINT ms) { SetTimer(kWatchdogTimer, ms); }

void CLoaderDlg::OnWatchdog() {
  KillTimer(kWatchdogTimer);
  // A time-out during the store with the shutter closed can leave three completions to pass over:
  // the store, the shutter command and Disconnect.
  Unclaimed(TRACKER_PENDING);  // the request it watched completes to nobody
  Cleanup();
  // The choice of text needs the old m_step, so it is set to 0 only afterwards.
  MessageBoxRes(m_hWnd, m_step == 6 ? text::kNotRespondingStoring : text::kNotResponding, text::kCaptionNotResponding,
                MB_OK | MB_ICONSTOP);
  m_step = 0;
  ShowState();
  EnableControls(true);
}

// --- the image ----------------------------------------------------------------------------

bool CLoaderDlg::LoadImage() {
  std::FILE* f = std::fopen(m_path.c_str(), "rb");
  if (!f) {
    MessageBoxRes(m_hWnd, text::kCannotOpen, text::kCaptionFileLoad, MB_OK | MB_ICONSTOP);
    return false;
  }
  m_imageSize = static_cast<long>(std::fread(m_image, 1, kImageBufferSize, f));
  // fread stops at the buffer size without telling whether more follows. Reading one more byte
  // does: a file of 786432 bytes gets through here, one of 786433 is too large.
  const bool atEnd = std::fgetc(f) == EOF;
  std::fclose(f);
  if (!atEnd) {
    MessageBoxRes(m_hWnd, text::kTooLarge, text::kCaptionFileLoad, MB_OK | MB_ICONSTOP);
    return false;
  }
  return true;
}

// Checks that refuse the image come first, then those that leave the decision to the user. The
// revision is tested before the size, so a short file without a readable revision is reported as
// corrupt and not as the wrong size.
bool CLoaderDlg::CheckImage() {
  auto refuse = [this](unsigned id) {
    MessageBoxRes(m_hWnd, id, text::kCaptionLoadImage, MB_OK | MB_ICONSTOP);
    return false;
  };
  auto ask = [this](unsigned id) {
    return MessageBoxRes(m_hWnd, id, text::kCaptionLoadImage, MB_YESNO | MB_ICONQUESTION) == IDYES;
  };
  m_imageRevision = ParseImageRevision(m_image, static_cast<size_t>(m_imageSize));
  if (m_imageRevision.major == 0) return refuse(text::kCorrupt);
  if (m_imageRevision.major == 1) return refuse(text::kTooOld);
  if (static_cast<size_t>(m_imageSize) != kImageSize) return refuse(text::kWrongSize);

  // The tracker packs its revision from the lowest byte up: 0x00010502 gives major 2, minor 5,
  // third 1 and letter 0.
  const Revision tracker{int(m_trackerRevision & 0xFF), int((m_trackerRevision >> 8) & 0xFF),
                         int((m_trackerRevision >> 16) & 0xFF)};
  const int letter = int((m_trackerRevision >> 24) & 0xFF);
  const Revision image{m_imageRevision.major, m_imageRevision.minor, m_imageRevision.third};
  if (tracker.major == 0) return ask(text::kUnknownTracker);
  // With a letter in the top byte the revisions are not compared, and the offer below is ruled out
  // too.
  if (letter == 0) {
    if (image < tracker) return ask(text::kTrackerNewer);
    if (image == tracker) return ask(text::kTrackerSame);
  }
  std::FILE* qtherm = std::fopen(m_qthermPath.c_str(), "rb");
  if (qtherm) std::fclose(qtherm);
  // Has to be decided before the store, while the tracker's old revision is at hand. Tracker 2.5.1
  // with image 2.6 leads to the offer; tracker 2.6 does not. Opening the program file serves only
  // to find out whether it is there and readable.
  m_offerQtherm = !m_noOffer && qtherm && letter == 0 && tracker.below26() && !image.below26();
  return true;
}

// --- state text, controls, buttons --------------------------------------------------------

void CLoaderDlg::ShowState() {
  switch (m_step) {
    case 0: SetStateText(LoadStr(text::kReady), false); break;
    case 1: SetStateText(LoadStr(text::kConnecting), true); break;
    case 2: SetStateText(LoadStr(text::kChecking), true); break;
    // The second read has no text of its own: the one set for step 2 stays and starts blinking
    // afresh.
    case 3: SetStateText(GetDlgItemText(ids::kState), true); break;
    case 4: SetStateText(LoadStr(text::kLoading), false); break;
    case 5: SetStateText(LoadStr(text::kClosingShutter), true); break;
    case 6: {
      std::string t;
      // If the revision cannot be put into the text, the plain resource text is shown instead.
      if (!vorn::ui::FormatRes(t, text::kTransmitting, "%s", m_imageRevision.text.c_str())) t = LoadStr(text::kTransmitting);
      SetStateText(t, true);
      break;
    }
    case 7: SetStateText(LoadStr(text::kOpeningShutter), true); break;
    case 8: SetStateText(LoadStr(text::kDisconnecting), false); break;
    default: break;
  }
}

void CLoaderDlg::SetStateText(const std::string& t, bool blinking) {
  SetDlgItemText(ids::kState, t);
  // -1 means steady; 0 starts a new blink count, which BlinkDisplay raises on this call and on
  // each timer tick.
  m_blink = blinking ? 0 : -1;
  BlinkDisplay();
}

void CLoaderDlg::BlinkDisplay() {
  HWND state = GetDlgItem(ids::kState);
  // Blinking may have stopped while the text was hidden, so it is shown again here.
  if (m_blink < 0) {
    win::ShowWindow(state, SW_SHOW);
    return;
  }
  // Counts 0 to 2 keep a new text visible; after that odd counts hide it and even ones show it, so
  // it first disappears at the third tick.
  win::ShowWindow(state, m_blink < 3 || m_blink % 2 == 0 ? SW_SHOW : SW_HIDE);
  ++m_blink;
}

void CLoaderDlg::EnableControls(bool on) {
  for (int id : kAllControls) win::EnableWindow(GetDlgItem(id), on);
}

void CLoaderDlg::OnBrowse() {
  std::string filter = LoadStr(text::kFilter);
  // The file dialog expects its filter parts separated by NUL characters, which the resource text
  // writes as "|".
  for (char& c : filter)
    if (c == '|') c = '\0';
  char file[PATH_MAX] = {};
  const std::string current = GetDlgItemText(ids::kPath);
  // At most sizeof file - 1 characters are copied into the zeroed array, so a path that is too
  // long is cut but still terminated.
  std::strncpy(file, current.c_str(), sizeof file - 1);
  OPENFILENAME ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = m_hWnd;
  ofn.lpstrFilter = filter.c_str();
  ofn.nFilterIndex = 1;
  ofn.lpstrFile = file;
  ofn.nMaxFile = sizeof file;
  ofn.Flags = OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY;
  if (GetOpenFileName(&ofn)) SetDlgItemText(ids::kPath, file);
}

void CLoaderDlg::OnQuit() {
  // m_step is 6 while the image is being stored, the one phase in which quitting needs a
  // confirmation.
  if (m_step == 6 && MessageBoxRes(m_hWnd, text::kQuitQuestion, text::kCaptionQuit, MB_YESNO | MB_ICONEXCLAMATION) != IDYES)
    return;
  EndDialog(IDCANCEL);
}

}  // namespace vorn::qflash
