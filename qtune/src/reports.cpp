// Reports: the [Common] and [Parameters] records with the run log, and the procedures' own
// records and result lines.
#include "vorn/qtune/reports.h"

#include <algorithm>
#include <cstring>

#include "vorn/qtune/cal_ini.h"
#include "vorn/qtune/program.h"
#include "vorn/qtune/tracker_helpers.h"
#include "vorn/qtune/tracker_link.h"
#include "win/clock.h"
#include "win/msgbox.h"
#include "win/paths.h"

namespace vorn::qtune {

namespace {

constexpr unsigned kStrDbNotOpen = 61423;
constexpr unsigned kStrPtItFile = 61424;
constexpr unsigned kStrPtCompFile = 61425;
constexpr unsigned kStrR0File = 61426;
constexpr unsigned kStrRacFile = 61427;
constexpr unsigned kStrRunLog = 61428;

// The 40 kinematic fields' aim indices, in the [Parameters] order.
constexpr int kKinematicAim[40] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 16, 18, 19, 20, 21,
                                   22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 36, 37, 38, 39, 40, 41, 42, 53};

// The tab is part of the text, so a line built from these needs no separators: 1.5 gives
// 1.500000e+00 and a tab.
std::string fmtE(double v) {
  char b[40];
  std::snprintf(b, sizeof b, "%e\t", v);
  return b;
}

// The first n triples of v (zeros beyond its size) into out.
template <size_t N>
void takeTriples(double (&out)[N][3], const std::vector<std::array<double, 3>>& v) {
  for (size_t i = 0; i < N && i < v.size(); ++i)
    for (int k = 0; k < 3; ++k) out[i][k] = v[i][static_cast<size_t>(k)];
}
// Copies as many as both sides have: extra values are dropped, and with a short list the remaining
// fields keep what the record already holds.
template <size_t N>
void takeList(double (&out)[N], const std::vector<double>& v) {
  for (size_t i = 0; i < N && i < v.size(); ++i) out[i] = v[i];
}
void flat(std::vector<double>& out, const double* d, size_t n) { out.insert(out.end(), d, d + n); }

}  // namespace

CCompReport::CCompReport(CTrackerLink& link, win::HWND owner) : link_(link), owner_(owner) {}

CCompReport::~CCompReport() {
  CloseRunLog();
  CloseDatabase();
}

void CCompReport::Box(unsigned stringId) { vorn::ui::MessageBoxRes(owner_, stringId, 0, win::MB_OK); }
void CCompReport::BoxText(const char* text) { win::MessageBox(owner_, text, nullptr, win::MB_OK); }
void CCompReport::ShowDbError() { BoxText(db_.errorText().c_str()); }

// The calibration setting wins; without one the database is looked for in the data folder. The
// name is joined directly, so dataDir() has to end in a separator. A failure shows its reason here
// and leaves the connection closed, which Begin then tests.
void CCompReport::OpenDatabase() {
  dbPath_ = CalText(calkey::kDatabasePath);
  if (dbPath_.empty()) {
    // The data folder, not the program's: the program's folder is no place for user data.
    const std::string data = vorn::dataDir();
    dbPath_ = data.empty() ? std::string() : data + "Qtune.mdb";
  }
  if (!db_.Open(dbPath_)) ShowDbError();
}

void CCompReport::CloseDatabase() { db_.Close(); }

bool CCompReport::OpenRunLog() {
  logPath_ = CPathHelper().GetPathBesideProgram(kRunLogName);
  log_ = std::fopen(logPath_.c_str(), "ab");
  logFailed_ = false;
  return log_ != nullptr;
}

// With no log open the result is true, so a further call from the destructor is harmless.
bool CCompReport::CloseRunLog() {
  if (!log_) return true;
  // fclose stands first so that it runs even after a failed write. It flushes the buffer, so a
  // full disk may show up only here; logFailed_ brings in the earlier failures.
  const bool ok = std::fclose(log_) == 0 && !logFailed_;
  log_ = nullptr;
  logFailed_ = false;
  return ok;
}

// Writes the parent record and starts the log line that WriteParameters continues. reportNumber_
// stays zero when the insert fails, and the later inserts test it, so they are skipped when there
// is no [Common] row to belong to.
void CCompReport::WriteCommon(const char* procedure, bool passed) {
  const std::string now = LocalDateTimeText(win::time());
  const QtuneSettings& s = gQtuneSettings;
  CRptRecSetCommon rec;
  rec.USER_Name = s.user;
  // Tracker numbers below one are stored as the text NULL, not as an SQL null; the log line shows
  // the number itself.
  rec.Tracker = s.tNum >= 1 ? std::to_string(s.tNum) : "NULL";
  rec.DateTime = DbDateTime{now};
  rec.Procedure = procedure;
  rec.Qtune_Version = kQtuneVersion;
  rec.Tracker_Passed = passed;
  rec.Vertical_Mount = gVerticalMount != 0;
  rec.Comments = gComment;
  reportNumber_ = 0;
  int32_t id = 0;
  if (rec.AddNew(db_, &id)) reportNumber_ = id;
  else ShowDbError();
  // The leading newline starts a new line per report, and the trailing tab leaves it open for the
  // parameters.
  if (log_ && std::fprintf(log_, "\n%d\t%s\t%d\t%s\t%s\t%s\t%s\t%s\t", reportNumber_, s.user.c_str(), s.tNum,
                           now.c_str(), procedure, kQtuneVersion, passed ? "pass" : "fail", gComment.c_str()) < 0)
    logFailed_ = true;
}

// Uses the session that is already open, or opens one for the readings and closes it again. When
// the step stops early, neither the [Parameters] record nor its log columns are written, but Begin
// still returns true and the procedure's own record follows.
void CCompReport::WriteParameters() {
  CReportWaitDlg wait;
  wait.Create(CReportWaitDlg::IDD);
  wait.ShowWindow(win::SW_SHOW);

  bool loggedInHere = false;
  // Ends the step early: a session opened here is closed again.
  auto stop = [&](const char* text) {
    if (loggedInHere) {
      link_.Logout();
      link_.CloseSession();
    }
    wait.DestroyWindow();
    BoxText(text);
  };

  if (!link_.loggedIn()) {
    if (link_.Login(gTrackerAddress.c_str()) != 0) {
      link_.CloseSession();
      return stop("Report not completed due to login error");
    }
    loggedInHere = true;
  }
  double aim[kAimCount] = {};
  GetReferenceAimPrms(aim);
  double level[12] = {};
  if (link_.ReadLevelParameters(level) != 0) return stop("Report not completed due to read error");
  double small[2] = {}, interferometer[2] = {};
  if (link_.ReadHomeDistances(1, small) != 0 || link_.ReadHomeDistances(0, interferometer) != 0)
    return stop("Report not completed due to read error");
  char version[11] = "";
  // A failed version query is reported but does not stop the step; the record then holds an empty
  // text.
  if (link_.GetTcuVersion(version) != 0) {
    version[0] = '\0';
    BoxText("Firmware version query failed");
  }
  version[10] = '\0';
  double ambient = 0;
  if (link_.ReadAmbientTemperature(&ambient) != 0) BoxText("Failure reading ambient temperature");
  if (loggedInHere) {
    loggedInHere = false;
    // The sum makes both calls run; with || a failed logout would skip closing the session.
    if (link_.Logout() + link_.CloseSession() != 0) {
      wait.DestroyWindow();
      BoxText("Report not completed due to TCU logout error");
      return;
    }
  }
  wait.DestroyWindow();

  CRptRecSetPrm rec;
  rec.ID = reportNumber_;
  rec.Firmware_Version = version;
  rec.Ambient_Temperature = ambient;
  // The two orders differ: field 15, QDRZ, comes from aim[16], and the last one, T0, from aim[53].
  for (int i = 0; i < 40; ++i) rec.kinematic[i] = aim[kKinematicAim[i]];
  // The table's order is R12F, R12B, R32F, R32B, so the pair read with 1 comes first. The factor
  // turns 250000 into 0.25.
  rec.home[0] = small[0] * 1e-6;
  rec.home[1] = small[1] * 1e-6;
  rec.home[2] = interferometer[0] * 1e-6;
  rec.home[3] = interferometer[1] * 1e-6;
  std::copy(level, level + 12, rec.level);
  if (reportNumber_ != 0 && !rec.AddNew(db_)) ShowDbError();

  if (!log_) return;
  std::string line = std::string(version) + "\t" + fmtE(ambient);
  for (double v : rec.kinematic) line += fmtE(v);
  for (double v : rec.home) line += fmtE(v);
  for (double v : rec.level) line += fmtE(v);
  if (std::fputs(line.c_str(), log_) < 0) logFailed_ = true;
}

// On false nothing is left open and the caller just returns; after true the caller has to finish
// with End. Failures inside WriteCommon or WriteParameters do not change the result.
bool CCompReport::Begin(const char* procedure, bool passed) {
  OpenDatabase();
  if (!IsDatabaseOpen()) {
    Box(kStrDbNotOpen);
    return false;
  }
  if (!OpenRunLog()) {
    Box(kStrRunLog);
    CloseDatabase();
    return false;
  }
  WriteCommon(procedure, passed);
  WriteParameters();
  return true;
}

void CCompReport::End() {
  CloseDatabase();
  // A run log line that did not reach the disk is reported as the result files' are.
  if (!CloseRunLog()) Box(kStrRunLog);
}

bool CCompReport::AppendResultLine(const char* name, const std::string& textColumn, const std::vector<double>& values) {
  const std::string path = CPathHelper().GetPathBesideProgram(name);
  std::FILE* f = std::fopen(path.c_str(), "ab");
  if (!f) return false;
  std::string line = "\n" + std::to_string(reportNumber_) + "\t" + textColumn;
  for (double v : values) line += fmtE(v);
  std::fputs(line.c_str(), f);
  return std::fclose(f) == 0;
}

// ---------------------------------------------------------------------------------------------
// The procedures' parts

void CPtITReport::Write(const ItReportData& source) {
  // The record is filled first and the result line is taken from it, so both hold the same fixed
  // number of values however many readings source has. A database failure does not keep the line
  // from being written.
  if (!Begin("Pointing Interim Test", source.passed)) return;
  CRptRecSetPtIT rec;
  rec.ID = reportNumber_;
  takeTriples(rec.fs, source.front);
  takeTriples(rec.bs, source.back);
  takeList(rec.dev, source.average);
  if (reportNumber_ != 0 && !rec.AddNew(db_)) ShowDbError();
  std::vector<double> v;
  flat(v, &rec.fs[0][0], 27);
  flat(v, &rec.bs[0][0], 27);
  flat(v, rec.dev, 9);
  if (!AppendResultLine(kPtItFile, "", v)) Box(kStrPtItFile);
  End();
}

void CPtCompReport::Write(const TacReportData& source) {
  if (!Begin("Pointing Compensation", source.passed)) return;
  CRptRecSetPtComp rec;
  rec.ID = reportNumber_;
  static constexpr const char* kTypes[3] = {"TAC0", "TAC1", "TAC2"};
  // A mode outside 0 to 2 leaves TAC_Type empty, in the record as well as in the line.
  if (source.tacMode >= 0 && source.tacMode <= 2) rec.TAC_Type = kTypes[source.tacMode];
  takeTriples(rec.fs, source.front);
  takeTriples(rec.bs, source.back);
  takeList(rec.devBefore, source.before);
  takeList(rec.devAfter, source.after);
  takeList(rec.devITAfter, source.itAfter);
  if (reportNumber_ != 0 && !rec.AddNew(db_)) ShowDbError();
  std::vector<double> v;
  flat(v, &rec.fs[0][0], 45);
  flat(v, &rec.bs[0][0], 45);
  flat(v, rec.devBefore, 15);
  flat(v, rec.devAfter, 15);
  flat(v, rec.devITAfter, 9);
  // Other modes have no type column: such a line is one column shorter.
  if (!AppendResultLine(kPtCompFile, rec.TAC_Type.empty() ? "" : rec.TAC_Type + "\t", v)) Box(kStrPtCompFile);
  End();
}

// The database record stores the before-errors first, so it and the text file have opposite
// orders.
void CRacReport::Write(const RacReportData& source) {
  if (!Begin("Routine Aim Compensation", source.passed)) return;
  CRptRecSetPtRac rec;
  rec.ID = reportNumber_;
  takeList(rec.devBefore, source.before);
  takeList(rec.devAfter, source.after);
  if (reportNumber_ != 0 && !rec.AddNew(db_)) ShowDbError();
  // The file has the after-errors first.
  std::vector<double> v;
  flat(v, rec.devAfter, 24);
  flat(v, rec.devBefore, 24);
  if (!AppendResultLine(kRacFile, "", v)) Box(kStrRacFile);
  End();
}

void CR0CompReport::Write(const R0ReportData& source) {
  if (!Begin("R0 Compensation", source.passed)) return;
  CRptRecSetR0Comp rec;
  rec.ID = reportNumber_;
  // The block is copied whole, which needs source.readings to have the same layout as the record;
  // its 18 values go into the line below.
  std::memcpy(rec.readings, source.readings, sizeof rec.readings);
  std::copy(source.devBefore, source.devBefore + 3, rec.devBefore);
  std::copy(source.devAfter, source.devAfter + 3, rec.devAfter);
  if (reportNumber_ != 0 && !rec.AddNew(db_)) ShowDbError();
  std::vector<double> v;
  flat(v, &rec.readings[0][0][0], 18);
  flat(v, rec.devBefore, 3);
  flat(v, rec.devAfter, 3);
  if (!AppendResultLine(kR0File, "", v)) Box(kStrR0File);
  End();
}

}  // namespace vorn::qtune
