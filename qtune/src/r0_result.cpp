// The R0 result dialog.
#include "vorn/qtune/r0_result.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "Qshape32.h"
#include "vorn/qtune/cal_ini.h"
#include "vorn/qtune/program.h"
#include "vorn/qtune/r0_dialog.h"
#include "vorn/qtune/reports.h"
#include "vorn/qtune/start_check.h"
#include "vorn/qtune/tracker_link.h"
#include "vorn/qtune/tracker_helpers.h"
#include "win/msgbox.h"
#include "win/resources.h"

namespace vorn::qtune {

namespace {

using namespace r0resid;

// Turns the stored readings into new R0 and AXOF values, shows them beside the old ones with their
// tolerances, and writes them to the tracker on request. OnInitDialog calls Compute, which reads
// the home values over the link and fits the readings; ShowGrid then judges the changes. Save and
// Report work from the same result_ and check computed_ first. The three measured sets must be in
// gR0Readings before the dialog opens.
constexpr win::COLORREF kFail = 0x0000C2, kPass = 0x008000;  // RGB(194,0,0), RGB(0,128,0)

std::string fmt(const char* f, double v) {
  char b[64];
  std::snprintf(b, sizeof b, f, v);
  return b;
}

point cart(const double r[3]) {
  // SphereToCart converts in place, so it gets a copy and the stored readings keep their distance
  // and angles.
  double p[3] = {r[0], r[1], r[2]};
  SphereToCart(p);
  return point{p[0], p[1], p[2]};
}

}  // namespace

// The fit expects each set's two targets at fixed places: inside front at 0 and 1, outside at 12
// and 13, inside back at 18 and 19. The alignment slot and the third target are not passed on.
R0Data PackR0Data(const double table[3][5][3]) {
  R0Data d;
  for (int t = 0; t < 2; ++t) {
    d.slot[0 + t] = cart(table[t][kSlotInsideFront]);
    d.slot[12 + t] = cart(table[t][kSlotOutside]);
    d.slot[18 + t] = cart(table[t][kSlotInsideBack]);
  }
  return d;
}

R0Computed ComputeR0Result(int kind, const double pair[2], double angle, const double table[3][5][3]) {
  R0Computed r;
  const R0Data data = PackR0Data(table);
  double work[kWorkCount] = {};
  FitR0(data, work, 0, angle, r.devBefore, r.devAfter);
  // The fit leaves the R0 change in element 68 and the axis offset change in element 18 of its
  // work array.
  const double r0Change = work[68];
  double axofChange = work[18];
  std::array<double, kAimCount> ref{};
  GetReferenceAimPrms(ref.data());
  r.oldAxof = ref[18];
  r.aim = ref;
  if (kind == 1) {
    // Kind 1 corrects R0 alone, so the axis offset keeps its reference value and aim[4] is left as
    // read.
    axofChange = 0;
    r.newAxof = r.oldAxof;
    r.aim[4] = ref[4];
  } else {
    r.newAxof = r.oldAxof + axofChange;
    // aim[4] moves against the axis offset: a change of 0.00002 raises newAxof by that amount and
    // lowers aim[4] by the same.
    r.aim[4] = ref[4] - axofChange;
  }
  r.aim[18] = r.newAxof;
  r.oldR0 = pair[0];
  r.newR0 = r.oldR0 + r0Change;
  r.newPair[0] = r.newR0;
  // The second home distance differs by twice the axis offset times the sine of the angle: with
  // newR0 0.15, an angle of 90 degrees and newAxof 0.0001 it is 0.1502.
  r.newPair[1] = r.newR0 + 2.0 * std::sin(angle) * r.newAxof;
  // The finished array is handed on as part of the computation, before the operator has chosen to
  // save.
  AdoptRac(r.aim.data());
  return r;
}

CR0ResultDlg::CR0ResultDlg(int kind, win::CWnd* parent) : CDialog(IDD, parent), link_(gTrackerLink), kind_(kind) {
  OnEvent(kSave, win::DISPID_CLICK, [this](const win::AxEvent&) { Save(); });
  OnEvent(kReport, win::DISPID_CLICK, [this](const win::AxEvent&) { Report(); });
  OnMessage(kFocusMsg, [this](win::WPARAM, win::LPARAM) -> win::LRESULT {
    if (focus_) Item(focus_).SetFocus();
    return 0;
  });
}

void CR0ResultDlg::Fail(unsigned id) {
  vorn::ui::MessageBoxRes(m_hWnd, id, 0, win::MB_OK | win::MB_ICONSTOP);
  // Ends the application's message loop too, not just this dialog.
  win::PostQuitMessage(1);
}

bool CR0ResultDlg::Compute() {
  double pair[2] = {};
  if (link_.ReadHomeDistances(kind_, pair) != 0) {
    Fail(61337);
    return false;
  }
  double home[2][3] = {};
  if (link_.ReadHomePositions(home) != 0) {
    Fail(61339);
    return false;
  }
  const double angle = M_PI - home[0][2];
  // The test applies to the value as read, before scaling, and stops a zero or negative home
  // distance from reaching the fit.
  if (pair[0] < 0.0001) {
    Fail(61297);
    return false;
  }
  // The link delivers millionths of a metre, while the fit and the grid use metres: 150000 becomes
  // 0.15. Save reverses this before writing.
  pair[0] /= 1e6;
  pair[1] /= 1e6;
  result_ = ComputeR0Result(kind_, pair, angle, gR0Readings);
  computed_ = true;
  return true;
}

win::BOOL CR0ResultDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  axofTol_ = CalReal(calkey::kR0AxofTolerance);
  r0Tol_ = CalReal(calkey::kR0R0Tolerance);
  win::CAxGrid g = Grid(kGrid);
  g.SetRows(3);
  g.SetCols(5);
  g.SetFixedRows(1);
  static const int kHeights[3] = {400, 450, 450};
  static const int kWidths[5] = {1800, 2500, 2500, 1800, 1800};
  static const char* const kHeads[5] = {"    Parameters", "  Old parameters (m)", "  New parameters (m)",
                                        "  Difference (um)", "  Tolerance (um)"};
  for (int r = 0; r < 3; ++r) g.SetRowHeight(r, kHeights[r]);
  for (int c = 0; c < 5; ++c) {
    g.SetColWidth(c, kWidths[c]);
    g.SetTextMatrix(0, c, kHeads[c]);
  }
  g.SetTextMatrix(1, 0, "       AXOF");
  g.SetTextMatrix(2, 0, "        R0");
  Item(kMessage).SetBackColor(14023421);
  // A value that was not read leaves nothing to compute, show or save.
  if (!Compute()) {
    // Report stays usable, but with computed_ false it writes nothing and merely closes the
    // dialog.
    Item(kSave).SetEnabled(false);
    return TRUE;
  }
  ShowGrid();
  return FALSE;  // the focus is set
}

void CR0ResultDlg::ShowGrid() {
  win::CAxGrid g = Grid(kGrid);
  const double axofDiff = result_.newAxof - result_.oldAxof, r0Diff = result_.newR0 - result_.oldR0;
  const char* vf = "%-10.6f    ";
  const char* df = "%-10.1f    ";
  g.SetTextMatrix(1, 1, fmt(vf, result_.oldAxof));
  g.SetTextMatrix(1, 2, fmt(vf, result_.newAxof));
  g.SetTextMatrix(1, 3, fmt(df, axofDiff * 1e6));
  g.SetTextMatrix(1, 4, fmt(df, axofTol_ * 1e6));
  g.SetTextMatrix(2, 1, fmt(vf, result_.oldR0));
  g.SetTextMatrix(2, 2, fmt(vf, result_.newR0));
  g.SetTextMatrix(2, 3, fmt(df, r0Diff * 1e6));
  g.SetTextMatrix(2, 4, fmt(df, r0Tol_ * 1e6));
  passed_ = 1;
  // Each change is judged by its size in metres, whatever its sign, and one value out of tolerance
  // is enough to fail. The grid shows the same figures in micrometres, so 0.00002 appears as 20.0.
  const bool axofOut = std::fabs(axofDiff) > axofTol_, r0Out = std::fabs(r0Diff) > r0Tol_;
  if (axofOut || r0Out) passed_ = 0;
  if (CalInt(calkey::kColorGrid) != 0) {
    g.SetCellForeColor(1, 3, axofOut ? kFail : kPass);
    g.SetCellForeColor(2, 3, r0Out ? kFail : kPass);
  }
  if (std::fabs(r0Diff) < r0Tol_ && std::fabs(axofDiff) < axofTol_) {
    vorn::ui::SetDlgItemTextRes(m_hWnd, kMessage, 61292);
    focus_ = kReport;
  } else {
    vorn::ui::SetDlgItemTextRes(m_hWnd, kMessage, 61293);
    focus_ = kSave;
  }
  // The focus goes to its button once the dialog layer has placed its own.
  PostMessage(kFocusMsg);
}

// The home distances are written first, and the aim values go to the end check only if that
// succeeded. saved_ is set after both steps have passed.
void CR0ResultDlg::Save() {
  if (!computed_) return;
  Item(kReport).SetEnabled(false);
  Item(kSave).SetVisible(false);
  Item(kMessage).SetBackColor(12632256);
  vorn::ui::SetDlgItemTextRes(m_hWnd, kMessage, 61294);
  const double pair[2] = {result_.newPair[0] * 1e6, result_.newPair[1] * 1e6};
  if (link_.WriteHomeDistances(kind_, pair) != 0) return Fail(61338);
  Item(kMessage).SetBackColor(13630974);
  CEndCheckDlg check(link_, result_.aim.data(), this);
  if (check.DoModal() == win::IDCANCEL) return Fail(61351);
  saved_ = true;
  vorn::ui::SetDlgItemTextRes(m_hWnd, kMessage, 61296);
  Item(kReport).SetEnabled(true);
  Item(kReport).SetCaptionRes(61284);
}

// The report takes passed_ and the deviations as computed when the dialog opened, so it can be
// written with or without a save.
void CR0ResultDlg::Report() {
  if (computed_) {
    R0ReportData d;
    d.passed = passed_ != 0;
    for (int t = 0; t < 2; ++t)
      for (int s = 0; s < 3; ++s)
        for (int k = 0; k < 3; ++k) d.readings[t][s][k] = gR0Readings[t][s][k];
    for (int j = 0; j < 3; ++j) {
      d.devBefore[j] = result_.devBefore[j];
      d.devAfter[j] = result_.devAfter[j];
    }
    CR0CompReport report(link_, m_hWnd);
    report.Write(d);
  }
  EndDialog(win::IDOK);
}

}  // namespace vorn::qtune
