// The interim test evaluated again after a TAC or a routine aim compensation.
#include "vorn/qtune/after_dialogs.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "vorn/qtune/cal_ini.h"
#include "vorn/qtune/interim_test.h"
#include "vorn/qtune/it_result.h"
#include "vorn/qtune/later_dialogs.h"
#include "vorn/qtune/program.h"
#include "vorn/qtune/report_db.h"
#include "vorn/qtune/reports.h"
#include "vorn/qtune/start_check.h"
#include "vorn/qtune/tac_compute.h"
#include "vorn/qtune/tracker_link.h"
#include "win/clock.h"
#include "win/msgbox.h"
#include "win/quit.h"

namespace vorn::qtune {

namespace {

// Degrees per radian times 3600, so an angle of 0.00001 rad prints as about 2.06 arc seconds.
constexpr double kRadToArcSec = 57.29577951308232 * 3600.0;
// A COLORREF holds its bytes as blue, green, red from high to low: 0x0000FF is pure red and
// 0x800000 a dark blue.
constexpr win::COLORREF kRed = 0x0000FF, kDarkGreen = 0x408000, kNavyText = 0x800000, kCaptionBack = 0xFEEAFC;

std::string fmt(const char* f, double v) {
  char b[64];
  std::snprintf(b, sizeof b, f, v);
  return b;
}

// Brings an angle difference into -pi..pi by whole turns. Azimuths of 3.1 and -3.1 differ by 6.2,
// which becomes about -0.083, the short way round. The argument must be finite, since an infinite
// one would never leave the loop.
double wrap(double a) {
  while (a > M_PI) a -= 2 * M_PI;
  while (a < -M_PI) a += 2 * M_PI;
  return a;
}

// Whitespace-separated tokens of a line, each parsed as a whole number; false when a token is
// not one.
bool reals(const std::string& line, size_t skip, std::vector<double>& out) {
  std::istringstream in(line);
  std::vector<std::string> t;
  for (std::string w; in >> w;) t.push_back(w);
  // Cleared before parsing, so after a false return out holds just the numbers that came before
  // the bad token.
  out.clear();
  // skip passes over leading tokens that are not numbers: "R 1 2 3" with skip 1 gives three
  // values.
  for (size_t i = skip; i < t.size(); ++i) {
    // strtod sets errno on a range error but never resets it, so a stale ERANGE would reject a
    // good number.
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(t[i].c_str(), &end);
    // Refuses a token without digits, one with trailing characters such as "1.5x", a value out of
    // range, and the "inf" and "nan" spellings that strtod itself accepts.
    if (end == t[i].c_str() || *end != '\0' || errno == ERANGE || !std::isfinite(v)) return false;
    out.push_back(v);
  }
  return true;
}

// Gives an empty string for a blank line, which is how both raw file readers recognise one.
std::string firstToken(const std::string& line) {
  std::istringstream in(line);
  std::string w;
  in >> w;
  return w;
}

const char* unitHeader(int metric) {
  return metric ? "Dist(mm) AZ(deg) EL(deg) dT(arcsec) dP(arcsec) Tol(mm)  Error(mm)\n"
                : "Dist(in) AZ(deg) EL(deg) dT(arcsec) dP(arcsec) Tol(in)  Error(in)\n";
}

std::string dateLine() {
  const std::time_t now = win::time();
  std::tm tm{};
  localtime_r(&now, &tm);
  char d[16], t[16];
  std::strftime(d, sizeof d, "%m/%d/%y", &tm);
  std::strftime(t, sizeof t, "%H:%M:%S", &tm);
  return std::string(d) + "  " + t + "\n";
}

void writeEntryLine(FILE* f, const AfterEntry& e, const double* aim, double display, double tol) {
  std::array<double, 3> ft, bt;
  TwoFaceError(e.front, e.back, aim, &ft, &bt);
  // The azimuth difference is wrapped because a pair on either side of the half turn would
  // otherwise show nearly 360 degrees. The elevation difference is taken directly.
  std::fprintf(f, "%5.0f%8.0f%8.0f%11.1f%11.1f%11.5f%10.5f\n", ft[0] * display, ft[1] * 180.0 / M_PI,
               ft[2] * 180.0 / M_PI, std::fabs(wrap(ft[1] - bt[1])) * kRadToArcSec,
               std::fabs(ft[2] - bt[2]) * kRadToArcSec, tol * display, e.after);
}

// "ITBks.txt" rotated and written again; false when it cannot be created.
bool rewriteResult(const char* title, const std::vector<AfterEntry>& e, int itCount, const double* aim, int metric,
                   double display) {
  // Errors of the two rotation steps are ignored on purpose of flow: with no earlier result there
  // is nothing to remove or rename, and the new file must still be written.
  std::error_code ec;
  std::filesystem::remove(kItBksOldFile, ec);
  std::filesystem::rename(kItBksFile, kItBksOldFile, ec);
  FILE* f = std::fopen(kItBksFile, "w");
  if (!f) return false;
  const std::string dashes(66, '-');
  std::fprintf(f, "%s%s \n%s%s\n", dateLine().c_str(), title, unitHeader(metric), dashes.c_str());
  // The first itCount entries are the interim test and the rest are TAC entries. The interim
  // tolerance depends on the distance, so the target coordinates are computed before the line is
  // written; TAC entries share one fixed tolerance.
  for (int k = 0; k < itCount; ++k) {
    const AfterEntry& x = e[static_cast<size_t>(k)];
    std::array<double, 3> ft;
    TwoFaceError(x.front, x.back, aim, &ft);
    writeEntryLine(f, x, aim, display, TransverseTolerance(ft[0]));
  }
  if (static_cast<size_t>(itCount) < e.size()) {
    std::fprintf(f, "\n%s \n%s%s\n", "TAC backsight error (After TAC):", unitHeader(metric), dashes.c_str());
    for (size_t k = static_cast<size_t>(itCount); k < e.size(); ++k)
      writeEntryLine(f, e[k], aim, display, kTacEntryTolerance);
  }
  // Buffered text may reach the disk only at the close, so a failed close also counts as a failed
  // write.
  return std::fclose(f) == 0;
}

// Prepares the headings and column widths before any entry is read. The 20 rows are provisional:
// the dialogs set the final number once they know how many entries there are.
void gridHead(win::CAxGrid g, int metric, const char* before, const char* after) {
  g.SetCols(8);
  g.SetRows(20);
  g.SetFixedRows(1);
  g.SetFixedCols(1);
  static const int kWidths[8] = {600, 1000, 1000, 1000, 1500, 1600, 1600, 1300};
  for (int c = 0; c < 8; ++c) g.SetColWidth(c, kWidths[c]);
  g.SetRowHeight(0, 600);
  const std::string unit = metric ? "(mm)" : "(inch)";
  g.SetTextMatrix(0, 0, "num");
  g.SetTextMatrix(0, 1, "     dist\n    " + unit);
  g.SetTextMatrix(0, 2, "        az\n     (deg)");
  g.SetTextMatrix(0, 3, "        el\n     (deg)");
  g.SetTextMatrix(0, 4, metric ? " Tolerance\n      (mm)" : " Tolerance\n      (inch)");
  g.SetTextMatrix(0, 5, std::string(before) + unit);
  g.SetTextMatrix(0, 6, std::string(after) + unit);
  g.SetTextMatrix(0, 7, "Pass/Fail");
}

// One entry row; false when the entry fails (the tolerance must exceed the after-error).
bool gridRow(win::CAxGrid g, int row, int number, const AfterEntry& e, const double* aim, double display,
             double tolMetres) {
  std::array<double, 3> ft;
  TwoFaceError(e.front, e.back, aim, &ft);
  const double tol = tolMetres * display;
  // Both sides are in the display unit: a tolerance of 0.00005 m becomes 0.05 mm, and an
  // after-error of exactly 0.05 mm fails.
  const bool pass = tol > e.after;
  g.SetTextMatrix(row, 0, fmt("%d  ", number));
  g.SetTextMatrix(row, 1, fmt("%8.0lf", ft[0] * display));
  g.SetTextMatrix(row, 2, fmt("%8.0lf", ft[1] * 180.0 / M_PI));
  g.SetTextMatrix(row, 3, fmt("%8.0lf", ft[2] * 180.0 / M_PI));
  g.SetTextMatrix(row, 4, fmt("%10.4lf", tol));
  g.SetTextMatrix(row, 5, fmt("%10.4lf", e.before));
  g.SetTextMatrix(row, 6, fmt("%10.4lf", e.after));
  g.SetTextMatrix(row, 7, vorn::ui::LoadStr(pass ? 61302 : 61303));
  // The before-error is coloured against the same tolerance, but it has no influence on the
  // returned verdict.
  if (gQtuneSettings.colorGrid) {
    g.SetCellBackColor(row, 5, tol > e.before ? kDarkGreen : kRed);
    g.SetCellBackColor(row, 6, pass ? kDarkGreen : kRed);
    g.SetCellBackColor(row, 7, pass ? kDarkGreen : kRed);
  }
  return pass;
}

void captionRow(win::CAxGrid g, int row, const char* text) {
  g.MergeRow(row, 1, 7, text);
  if (gQtuneSettings.colorGrid)
    for (int c = 1; c <= 7; ++c) {
      g.SetCellForeColor(row, c, kNavyText);
      g.SetCellBackColor(row, c, kCaptionBack);
    }
}

// The 50 is typed into the text, while the dialogs pass limits based on kAfterMaxEntries to the
// readers, so the two have to be changed together.
void cutBox(win::HWND owner) {
  win::MessageBox(owner, "More than 50 entries in the raw files: the rest is left out.", "Qtune",
                  win::MB_OK | win::MB_ICONWARNING);
}

}  // namespace

// Converts both faces to target coordinates with the given aim parameters and multiplies their
// angular gap by the front distance, giving a transverse error in the unit of that distance. At 10
// m, gaps of 3e-6 and 4e-6 rad combine to 5e-6 rad, or 0.00005 m. The back distance does not enter
// the result.
double TwoFaceError(const std::array<double, 3>& front, const std::array<double, 3>& back, const double aim[kAimCount],
                    std::array<double, 3>* frontTarget, std::array<double, 3>* backTarget) {
  // TargetFromMach changes its array in place, so it works on copies and the stored raw readings
  // can be evaluated again.
  double f[3] = {front[0], front[1], front[2]}, b[3] = {back[0], back[1], back[2]};
  TargetFromMach(f, aim);
  TargetFromMach(b, aim);
  // Either output may be null when the caller needs just the error.
  if (frontTarget) *frontTarget = {f[0], f[1], f[2]};
  if (backTarget) *backTarget = {b[0], b[1], b[2]};
  return std::hypot(wrap(f[1] - b[1]), f[2] - b[2]) * f[0];
}

bool ReadItRawEntries(const char* path, const double aim[kAimCount], double display, size_t room,
                      std::vector<AfterEntry>& out, bool* cut) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  // Skips the four heading lines. A file that ends within them yields no entries but still counts
  // as read.
  for (int h = 0; h < 4 && std::getline(in, line); ++h) {
  }
  std::vector<double> a, b;
  int current = -1, pairs = 0;
  AfterEntry entry;
  // Finishes the current position: the summed errors become means, so after-errors of 0.02 and
  // 0.04 give 0.03. The readings kept in the entry are those of its last pair. With no pair
  // collected it does nothing, which covers the first position and an empty file.
  auto close = [&] {
    if (pairs == 0) return;
    entry.before /= pairs;
    entry.after /= pairs;
    if (out.size() < room) out.push_back(entry);
    else if (cut) *cut = true;
    // Starts the next position with a fresh entry, so no sums carry over.
    entry = AfterEntry{};
    pairs = 0;
  };
  std::string front, back;
  while (std::getline(in, front)) {
    if (firstToken(front).empty()) continue;
    // A front line without its back line is dropped, and the pairs before it are kept.
    if (!std::getline(in, back)) break;
    // A front line is the position number and three coordinates; a back line is three coordinates
    // and the error before compensation. The first malformed pair ends the reading without failing
    // it, so what was read up to there is still used.
    if (!reals(front, 0, a) || a.size() != 4 || !reals(back, 0, b) || b.size() != 4) break;
    // Converting a double outside the int range is undefined, so the range is checked before the
    // cast.
    if (!(a[0] > -2147483649.0 && a[0] < 2147483648.0)) break;  // no position number
    const int number = static_cast<int>(a[0]);
    // Only neighbouring pairs are grouped: position numbers 1, 1, 2, 1 give three entries, not
    // two.
    if (number != current) {
      close();
      current = number;
    }
    entry.front = {a[1], a[2], a[3]};
    entry.back = {b[0], b[1], b[2]};
    // The before-error is taken from the file unscaled, while the after-error is computed in
    // metres and needs the display factor.
    entry.before += b[3];
    entry.after += TwoFaceError(entry.front, entry.back, aim) * display;
    ++pairs;
  }
  // The last position has no following number to close it. This also runs when a bad pair ended
  // the loop.
  close();
  return true;
}

bool ReadTacRawEntries(const char* path, const double aim[kAimCount], double display, size_t room,
                       std::vector<AfterEntry>& out, bool* cut) {
  std::ifstream in(path);
  if (!in) return false;
  std::string first, second, third;
  std::vector<double> a, b;
  while (std::getline(in, first)) {
    const std::string tag = firstToken(first);
    if (tag.empty()) continue;
    if (!std::getline(in, second)) break;
    // Each record takes three lines. The third is read to stay in step and its content is not
    // used, so a last record without it is still accepted.
    std::getline(in, third);
    // Tested after the whole record has been taken, so a record with another tag is skipped
    // without shifting the ones behind it.
    if (tag != "R") continue;
    // The first token of both lines is passed over, leaving three front coordinates, then three
    // back coordinates and the before-error. A malformed record stops the reading and keeps the
    // earlier entries.
    if (!reals(first, 1, a) || a.size() != 3 || !reals(second, 1, b) || b.size() != 4) break;
    AfterEntry e;
    e.front = {a[0], a[1], a[2]};
    e.back = {b[0], b[1], b[2]};
    e.before = b[3];
    e.after = TwoFaceError(e.front, e.back, aim) * display;
    if (out.size() < room) out.push_back(e);
    else if (cut) *cut = true;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// CItAfterTacDlg

CItAfterTacDlg::CItAfterTacDlg(const double aim[kAimCount], int itIncluded, int tacMode, int metric,
                               win::CWnd* parent)
    : CDialog(IDD, parent),
      it_(itIncluded),
      mode_(tacMode),
      metric_(metric == 1 ? 1 : 0),
      display_(metric == 1 ? 1000.0 : 39.37007874015748) {
  // Copied, so the dialog does not rely on the caller's array while it is open. A metric value
  // other than 1 selects inches, at 39.37 to the metre.
  std::copy(aim, aim + kAimCount, aim_.begin());
  OnEvent(1073, win::DISPID_CLICK, [this](const win::AxEvent&) { QuitWithoutSaving(); });
  OnEvent(1028, win::DISPID_CLICK, [this](const win::AxEvent&) {
    // Answering No to the question makes SaveAndFinish return false and leaves the dialog open.
    if (SaveAndFinish(true)) EndDialog(win::IDCANCEL);
  });
  OnEvent(1079, win::DISPID_CLICK, [this](const win::AxEvent&) { SaveAndGoOn(); });
  OnEvent(1078, win::DISPID_CLICK, [this](const win::AxEvent&) { SaveResultText(m_hWnd); });
}

// Loads the interim entries and then the TAC entries into one list, rewrites the result file,
// fills the grid while forming the overall verdict, and finally sets the instruction and buttons
// from that verdict.
win::BOOL CItAfterTacDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  win::CAxGrid g = Grid(1068);
  gridHead(g, metric_, "  Before TAC \n   Error ", "   After TAC \n   Error ");
  bool cut = false;
  if (it_) {
    ReadItMeasureNumber(m_hWnd);  // the check and its box; the pairs are grouped by position number
    if (!ReadItRawEntries(kItRawFile, aim_.data(), display_, kAfterMaxEntries, entries_, &cut)) {
      win::MessageBox(m_hWnd, "Fail to open 'ITRaw.dat'", "Qtune", win::MB_OK);
      return TRUE;
    }
  }
  // Taken before the TAC entries are appended, because this count is the border between the two
  // groups for the file, the grid and the report.
  itCount_ = static_cast<int>(entries_.size());
  if (!ReadTacRawEntries(kTacRawFile, aim_.data(), display_, kAfterMaxEntries - entries_.size(), entries_, &cut)) {
    win::MessageBox(m_hWnd, "Fail to open 'TacRaw.dat'", "Qtune", win::MB_OK);
    return TRUE;
  }
  if (cut) cutBox(m_hWnd);
  if (!rewriteResult("Interim Test Result (After TAC):", entries_, itCount_, aim_.data(), metric_, display_))
    win::MessageBox(m_hWnd, "Fail to open 'ITBks.txt'", "Qtune", win::MB_OK);
  // Must come before the cells are filled. Besides the entries there are one heading row and up to
  // two captions, so at least two rows stay blank.
  g.SetRows(static_cast<int>(entries_.size()) + 5);
  int row = 1;
  if (itCount_ > 0) {
    captionRow(g, row++, "                                                   Interim Test (IT)");
    for (int k = 0; k < itCount_; ++k) {
      const AfterEntry& e = entries_[static_cast<size_t>(k)];
      std::array<double, 3> ft;
      TwoFaceError(e.front, e.back, aim_.data(), &ft);
      // One failing row fails the whole test, but the remaining rows are still shown.
      if (!gridRow(g, row++, k + 1, e, aim_.data(), display_, TransverseTolerance(ft[0]))) passed_ = false;
    }
  }
  if (static_cast<size_t>(itCount_) < entries_.size()) {
    // Numbering restarts at 1 here: with 12 interim entries, the entry at index 12 is shown as
    // number 1.
    captionRow(g, row++, "                                                           TAC");
    for (size_t k = static_cast<size_t>(itCount_); k < entries_.size(); ++k)
      if (!gridRow(g, row++, static_cast<int>(k) - itCount_ + 1, entries_[k], aim_.data(), display_,
                   kTacEntryTolerance))
        passed_ = false;
  }
  // The instruction and the buttons by TAC mode, squareness path, verdict and mount.
  const bool sq = gTac2ForSquareness != 0, vertical = gVerticalMount != 0;
  unsigned label = 0;
  int focus = 1073;
  if (mode_ == 1) {
    label = passed_ ? (sq ? (vertical ? 61356 : 61357) : 61358) : 61359;
    focus = passed_ ? 1078 : 1079;
    Item(1079).SetEnabled(true);
  } else {
    // Each mode has five consecutive texts: passed on the squareness path, passed with a vertical
    // mount, passed otherwise, failed on the squareness path, failed otherwise. Mode 2 failing off
    // that path gives 61361 + 4 = 61365.
    const unsigned base = mode_ == 2 ? 61361 : 61366;
    if (sq) label = passed_ ? base : base + 3;
    else label = passed_ ? (vertical ? base + 1 : base + 2) : base + 4;
    focus = passed_ ? 1078 : 1073;
    // This condition matches the one in SaveAndGoOn that leads to the squareness menu, so the two
    // must stay in agreement.
    const bool goOn = passed_ && vertical;
    if (goOn) Item(1079).SetCaptionRes(61360);
    Item(1079).SetEnabled(goOn);
  }
  Item(1067).SetCaptionRes(label);
  Item(focus).SetFocus();
  // FALSE tells the dialog manager that the focus has been set; TRUE would move it to the default
  // control.
  return FALSE;
}

void CItAfterTacDlg::WriteReport() {
  TacReportData d;
  d.passed = passed_;
  d.tacMode = mode_;
  for (size_t k = 0; k < entries_.size(); ++k) {
    d.front.push_back(entries_[k].front);
    d.back.push_back(entries_[k].back);
    d.before.push_back(entries_[k].before);
    d.after.push_back(entries_[k].after);
    // The interim after-errors are passed twice, once within the full list and once on their own.
    if (static_cast<int>(k) < itCount_) d.itAfter.push_back(entries_[k].after);
  }
  CPtCompReport report(gTrackerLink, m_hWnd);
  report.Write(d);
}

// [SQ] LastTAC2 is the time of the last passed TAC2: written only after a passed test.
void CItAfterTacDlg::WriteLastTac2() {
  if (mode_ == 1 || !passed_) return;
  CalWrite("SQ", "LastTAC2", LocalDateTimeText(win::time()));
}

// Runs the end check and writes the results, but leaves closing the dialog to the caller. False
// means the user answered No and nothing was done.
bool CItAfterTacDlg::SaveAndFinish(bool ask) {
  if (ask && QuestionBoxRes(m_hWnd, 61372, win::MB_YESNO | win::MB_ICONQUESTION) == win::IDNO)
    return false;
  CEndCheckDlg check(gTrackerLink, aim_.data(), this);
  check.DoModal();
  WriteLastTac2();
  WriteReport();
  return true;
}

void CItAfterTacDlg::SaveAndGoOn() {
  if (QuestionBoxRes(m_hWnd, 61373, win::MB_YESNO | win::MB_ICONQUESTION) == win::IDNO) return;
  CEndCheckDlg check(gTrackerLink, aim_.data(), this);
  check.DoModal();
  WriteReport();
  WriteLastTac2();
  // Here IDCANCEL does not mean the user gave up: squareness_ marks that the squareness menu
  // follows. In the other cases IDOK ends the dialog.
  if (mode_ != 1 && passed_ && gVerticalMount) {
    squareness_ = true;
    EndDialog(win::IDCANCEL);
    return;
  }
  EndDialog(win::IDOK);
}

void CItAfterTacDlg::QuitWithoutSaving() {
  if (QuestionBoxRes(m_hWnd, 61371, win::MB_YESNO | win::MB_ICONQUESTION) == win::IDNO) return;
  // The report is written even on this path; the end check and the LastTAC2 entry are what is left
  // out.
  WriteReport();
  EndDialog(win::IDCANCEL);
}

void CItAfterTacDlg::OnClose() {
  SaveAndFinish(true);
  EndDialog(win::IDCANCEL);
}

win::INT_PTR RunItAfterTac(win::CWnd* parent, const double aim[kAimCount], int itIncluded, int tacMode, int metric) {
  CItAfterTacDlg dlg(aim, itIncluded, tacMode, metric, parent);
  const win::INT_PTR r = dlg.DoModal();
  // The menu opens after this dialog has closed, and the caller still receives this dialog's
  // result, not the menu's.
  if (dlg.openSquarenessMenu()) RunSquarenessMenuDialog(parent);
  return r;
}

// ---------------------------------------------------------------------------------------------
// CItAfterRacDlg

CItAfterRacDlg::CItAfterRacDlg(win::CWnd* parent) : CDialog(IDD, parent) {
  OnEvent(1073, win::DISPID_CLICK, [this](const win::AxEvent&) { Restore(); });
  OnEvent(1028, win::DISPID_CLICK, [this](const win::AxEvent&) { Finish(); });
  OnEvent(1078, win::DISPID_CLICK, [this](const win::AxEvent&) { SaveResultText(m_hWnd); });
}

// Evaluates the interim raw file with the tracker's current aim parameters. It needs a short
// tracker session for those values, and the rest works from files.
win::BOOL CItAfterRacDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  ReadItMeasureNumber(m_hWnd);
  metric_ = CalInt(calkey::kMetricUnit) != 0 ? 1 : 0;
  display_ = metric_ ? 1000.0 : 39.37007874015748;
  win::CAxGrid g = Grid(1068);
  gridHead(g, metric_, "  Before RAC \n   Error ", "   After RAC \n   Error ");
  if (gTrackerLink.Login(gTrackerAddress.c_str()) != 0) {
    if (gTrackerLink.reportErrors()) vorn::ui::MessageBoxRes(m_hWnd, 61253, 0, win::MB_OK | win::MB_ICONWARNING);
    // Without the aim parameters nothing can be evaluated, so the message loop is told to quit
    // with code 1. The box before it depends on the link's error reporting being on.
    win::PostQuitMessage(1);
    return TRUE;
  }
  // Fetched between login and logout, since a successful login is what loads the controller's
  // kinematic model.
  GetReferenceAimPrms(aim_.data());
  gTrackerLink.Logout();
  bool cut = false;
  if (!ReadItRawEntries(kItRawFile, aim_.data(), display_, kAfterMaxEntries, entries_, &cut)) {
    win::MessageBox(m_hWnd, "Fail to open 'ITRaw.dat'", "Qtune", win::MB_OK);
    return TRUE;
  }
  if (cut) cutBox(m_hWnd);
  // Every entry counts as interim here, so the result file gets no TAC section.
  if (!rewriteResult("Interim Test Result (After RAC):", entries_, static_cast<int>(entries_.size()), aim_.data(),
                     metric_, display_))
    win::MessageBox(m_hWnd, "Fail to open 'ITBks.txt", "Qtune", win::MB_OK);
  g.SetRows(static_cast<int>(entries_.size()) + 15);
  for (size_t k = 0; k < entries_.size(); ++k) {
    std::array<double, 3> ft;
    TwoFaceError(entries_[k].front, entries_[k].back, aim_.data(), &ft);
    if (!gridRow(g, static_cast<int>(k) + 1, static_cast<int>(k) + 1, entries_[k], aim_.data(), display_,
                 TransverseTolerance(ft[0])))
      passed_ = false;
  }
  Item(1028).SetFocus();
  Item(1067).SetCaptionRes(passed_ ? 61245 : 61246);
  return FALSE;
}

// The backup is renamed over the configuration file only when it exists; else nothing changes.
void CItAfterRacDlg::Restore() {
  const std::string name = CalTrackerConfigName(kRestoreSerial);
  if (vorn::ui::MessageBoxRes(m_hWnd, 61305, 61274, win::MB_YESNO | win::MB_ICONQUESTION) != win::IDYES) return;
  // Replaces the last four characters, so "tc7310.cfg" gives "tc7310.cf0". A name shorter than
  // four characters just gets the ending appended.
  const std::string backup = (name.size() >= 4 ? name.substr(0, name.size() - 4) : name) + ".cf0";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(backup, ec)) {
    win::MessageBox(m_hWnd, ("The backup '" + backup + "' does not exist: the configuration is left as it is.").c_str(),
                    "Qtune", win::MB_OK | win::MB_ICONWARNING);
    return;
  }
  // The rename replaces the current configuration and uses up the backup, so a second restore
  // finds none and stops at the check above.
  std::filesystem::rename(backup, name, ec);
  if (ec) {
    win::MessageBox(m_hWnd, ("The configuration file '" + name + "' could not be restored.").c_str(), "Qtune",
                    win::MB_OK | win::MB_ICONWARNING);
    return;
  }
  Item(1070).SetCaptionRes(61306);
  SetDlgItemText(1067, "  ");
}

void CItAfterRacDlg::Finish() {
  RacReportData d;
  d.passed = passed_;
  for (const AfterEntry& e : entries_) {
    d.before.push_back(e.before);
    d.after.push_back(e.after);
  }
  CRacReport report(gTrackerLink, m_hWnd);
  report.Write(d);
  EndDialog(win::IDCANCEL);
}

}  // namespace vorn::qtune
