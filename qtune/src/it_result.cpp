// The interim test's result dialog, the procedure sequence and the follow-up hand-over.
#include "vorn/qtune/it_result.h"

#include <cmath>
#include <cstdio>
#include <filesystem>

#include "vorn/qtune/cal_ini.h"
#include "vorn/qtune/later_dialogs.h"
#include "vorn/qtune/menus.h"
#include "vorn/qtune/path_helper.h"
#include "vorn/qtune/program.h"
#include "vorn/qtune/reports.h"
#include "vorn/qtune/strings.h"
#include "vorn/qtune/tac_compute.h"
#include "vorn/qtune/tracker_link.h"
#include "win/clock.h"
#include "win/msgbox.h"
#include "win/quit.h"

namespace vorn::qtune {

namespace {

// Shows the outcome of an interim test as a table, writes its report and leads on to the
// procedures that follow. CItResultDlg ends with IDOK to continue or IDCANCEL to stop, and its
// caller uses that to decide whether RunItFollowUp is reached. The follow-up number then selects a
// sequence dialog, a choice dialog or the TAC dialog. CProcedureSequenceDlg walks through a list
// of step codes, with index_ marking the next one to run.
constexpr win::COLORREF kRed = 0x0000FF, kDarkGreen = 0x408000, kDone = 0xCBEFF5, kTodo = 0xA7A7A7;

std::string fmt(const char* f, double v) {
  char b[64];
  std::snprintf(b, sizeof b, f, v);
  return b;
}

const char* stepName(int code) { return code == 5 ? "IT" : code == 6 ? "RAC" : code == 7 ? "TAC" : ""; }

}  // namespace

void SaveResultText(win::HWND owner) {
  // The file dialog can change the working directory. The source path is therefore made absolute
  // beforehand and the directory is put back afterwards, since the result files are opened by
  // relative name.
  const std::filesystem::path dir = std::filesystem::current_path();
  const std::string source = (dir / kItBksFile).string();
  char file[1024] = "*.txt";
  win::OPENFILENAME ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = owner;
  ofn.lpstrFile = file;
  ofn.nMaxFile = sizeof file;
  ofn.lpstrDefExt = "txt";
  if (!win::GetSaveFileName(&ofn)) return;
  CPathHelper helper;
  helper.CopyFileStamped(1, source.c_str(), file);
  std::error_code ec;
  std::filesystem::current_path(dir, ec);
}

// ---------------------------------------------------------------------------------------------
// CItResultDlg

CItResultDlg::CItResultDlg(bool passed, int followUp, int metric, std::vector<ItPosition> positions, win::CWnd* parent)
    : CDialog(IDD, parent),
      passed_(passed),
      followUp_(followUp),
      metric_(metric),
      display_(metric ? 1000.0 : 39.37007874015748),
      positions_(std::move(positions)) {
  // Both closing buttons write the report. This one returns IDOK, which lets the caller start the
  // follow-up; 1028 returns IDCANCEL and ends there.
  OnEvent(1025, win::DISPID_CLICK, [this](const win::AxEvent&) {
    WriteReport();
    EndDialog(win::IDOK);
  });
  OnEvent(1028, win::DISPID_CLICK, [this](const win::AxEvent&) {
    // The click counts only while the button carries one of the two captions that OnInitDialog
    // gives it.
    if (finishCaption_ != 61284 && finishCaption_ != 61304) return;
    WriteReport();
    EndDialog(win::IDCANCEL);
  });
  // Saving a copy leaves the dialog open, so the operator can still choose how to go on.
  OnEvent(1078, win::DISPID_CLICK, [this](const win::AxEvent&) { SaveResultText(m_hWnd); });
}

void CItResultDlg::WriteReport() {
  ItReportData d;
  d.passed = passed_;
  // The report takes parallel lists, so entry i of front, back and average must belong to the same
  // position.
  for (const ItPosition& p : positions_) {
    d.front.push_back(p.front);
    d.back.push_back(p.back);
    d.average.push_back(p.average);
  }
  CPtITReport report(gTrackerLink, m_hWnd);
  report.Write(d);
}

win::BOOL CItResultDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  win::CAxGrid g = Grid(1068);
  const int count = static_cast<int>(positions_.size());
  g.SetCols(7);
  // One header row, one row per position and eight spare rows.
  g.SetRows(count + 9);
  g.SetFixedRows(1);
  g.SetFixedCols(1);
  static const int kWidths[7] = {600, 1200, 1500, 1500, 1500, 1300, 1300};
  for (int c = 0; c < 7; ++c) g.SetColWidth(c, kWidths[c]);
  g.SetRowHeight(0, 700);
  const bool mm = metric_ != 0;
  g.SetTextMatrix(0, 0, "No.");
  g.SetTextMatrix(0, 1, mm ? "     dist\n    (mm)" : "     dist\n    (inch)");
  g.SetTextMatrix(0, 2, "        az\n     (deg)");
  g.SetTextMatrix(0, 3, "        el\n     (deg)");
  g.SetTextMatrix(0, 4, mm ? " Tolerance\n      (mm)" : " Tolerance\n    (inch)");
  g.SetTextMatrix(0, 5, mm ? "     Error\n    (mm)" : "     Error\n    (inch)");
  g.SetTextMatrix(0, 6, "Pass/Fail");
  for (int i = 1; i <= count; ++i) {
    const ItPosition& p = positions_[static_cast<size_t>(i - 1)];
    // The tolerance depends on the distance, so each row is judged against its own. The overall
    // result is not worked out here but arrives in passed_.
    const double tol = TransverseTolerance(p.front[0]);
    const bool fail = p.average >= tol;
    g.SetTextMatrix(i, 0, fmt("%d  ", i));
    g.SetTextMatrix(i, 1, fmt("%8.0lf", p.front[0] * display_));
    g.SetTextMatrix(i, 2, fmt("%8.0lf", p.front[1] * 180.0 / M_PI));
    g.SetTextMatrix(i, 3, fmt("%8.0lf", p.front[2] * 180.0 / M_PI));
    g.SetTextMatrix(i, 4, fmt("%8.4lf", tol * display_));
    g.SetTextMatrix(i, 5, fmt("%8.4lf", p.average * display_));
    g.SetTextMatrix(i, 6, vorn::ui::LoadStr(fail ? 61303 : 61302));
    if (gQtuneSettings.colorGrid) {
      g.SetCellBackColor(i, 4, fail ? kRed : kDarkGreen);
      g.SetCellBackColor(i, 5, fail ? kRed : kDarkGreen);
    }
  }
  Item(1028).SetFocus();
  auto finish = [this](unsigned caption) {
    finishCaption_ = caption;
    Item(1028).SetCaptionRes(caption);
  };
  // With follow-up 5 nothing comes next. The continue button is disabled, which leaves the finish
  // button and its IDCANCEL.
  if (followUp_ == 5) {
    Item(1066).SetEnabled(false);
    SetDlgItemText(1067, "");
    Item(1025).SetEnabled(false);
    finish(61284);
  } else if (passed_ && gTac2ForSquareness) {
    finish(61284);
    Item(1067).SetCaptionRes(61354);
    Item(1025).SetFocus();
  } else if (passed_) {
    finish(61304);
    Item(1067).SetCaptionRes(61227);
  } else {
    finish(61284);
    Item(1067).SetCaptionRes(61228);
    Item(1025).SetFocus();
  }
  // FALSE tells the dialog manager that the focus has already been set; TRUE would let it move the
  // focus to the first control.
  return FALSE;
}

// ---------------------------------------------------------------------------------------------
// CProcedureSequenceDlg

CProcedureSequenceDlg::CProcedureSequenceDlg(int mode, win::CWnd* parent) : CDialog(IDD, parent), mode_(mode) {
  OnEvent(1027, win::DISPID_CLICK, [this](const win::AxEvent&) { RunNext(); });
  OnEvent(1044, win::DISPID_CLICK, [this](const win::AxEvent&) {
    if (vorn::ui::MessageBoxRes(m_hWnd, kStrAskStop, kStrAskStopCaption, win::MB_YESNO | win::MB_ICONQUESTION) ==
        win::IDYES)
      EndDialog(win::IDYES);
  });
}

// Steps before index_ get the done colour. At index 1 the first label is done, the second is open
// and the third is disabled; the third becomes available at index 2.
void CProcedureSequenceDlg::ShowSteps() {
  static const int kLabels[3] = {1060, 1057, 1059};
  for (int k = 0; k < 3; ++k) {
    Item(kLabels[k]).SetBackColor(k < index_ ? kDone : kTodo);
    Item(kLabels[k]).SetEnabled(index_ >= 2 || k < 2);
  }
  if (index_ < static_cast<int>(steps_.size())) SetDlgItemText(1064, stepName(steps_[static_cast<size_t>(index_)]));
}

win::BOOL CProcedureSequenceDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  // Mode 1 runs IT, RAC and TAC; other modes stop after RAC. tacFollowsRac_ is handed on to the
  // TAC dialog later.
  if (mode_ == 1) {
    steps_ = {5, 6, 7};
    tacFollowsRac_ = true;
  } else {
    steps_ = {5, 6};
  }
  static const int kLabels[3] = {1060, 1057, 1059};
  for (size_t k = 0; k < 3; ++k) SetDlgItemText(kLabels[k], k < steps_.size() ? stepName(steps_[k]) : "");
  // The interim test has just been completed, so the sequence starts at its second step.
  index_ = 1;
  ShowSteps();
  return TRUE;
}

void CProcedureSequenceDlg::RunNext() {
  // The step blocks for a long time, and the disabled button keeps it from being started twice. It
  // is enabled again only when another step remains, which also keeps index_ inside the list.
  Item(1027).SetEnabled(false);
  const int code = steps_[static_cast<size_t>(index_)];
  if (code == 6) {
    if (LaunchBesideProgram("Qsight")) {
      stop_ = false;
      // The started program gets eight seconds to come up before the message appears over it.
      win::Sleep(8000);
      vorn::ui::MessageBoxRes(m_hWnd, 61307, 61335, win::MB_OK | win::MB_ICONWARNING);
      RunItAfterRacDialog(this);
      // A list of two has no TAC step, so the dialog is finished here. With three steps, index_
      // moves from 1 to 2 and the next click runs TAC.
      if (steps_.size() == 2) {
        EndDialog(win::IDCANCEL);
        return;
      }
    } else {
      vorn::ui::MessageBoxRes(m_hWnd, 61308, 0, win::MB_OK | win::MB_ICONWARNING);
      // If the program cannot be started, the whole application is asked to quit with exit code 1,
      // and stop_ closes this dialog as well.
      win::PostQuitMessage(1);
      stop_ = true;
    }
  } else if (code == 7) {
    RunTacDialog(this, mode_, tacFollowsRac_ ? 1 : 0, 0);
    stop_ = true;
  }
  Item(1027).SetEnabled(false);
  if (stop_) {
    EndDialog(win::IDCANCEL);
    return;
  }
  ++index_;
  if (index_ < static_cast<int>(steps_.size())) {
    ShowSteps();
    Item(1027).SetEnabled(true);
  }
}

// Values 1 and 3 open the sequence dialog and also serve as its mode, so 1 includes TAC and 3 does
// not. Value 2 goes straight to the TAC dialog, 4 offers a choice, and other values, such as 5, do
// nothing.
void RunItFollowUp(win::CWnd* parent, int followUp) {
  if (followUp == 1 || followUp == 3) {
    CProcedureSequenceDlg seq(followUp, parent);
    seq.DoModal();
  } else if (followUp == 4) {
    CSequenceDlg choice(parent);
    choice.DoModal();
  } else if (followUp == 2) {
    RunTacDialog(parent, 2, 0, 0);
  }
}

}  // namespace vorn::qtune
