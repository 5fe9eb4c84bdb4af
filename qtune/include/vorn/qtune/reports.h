// The reports of Qtune's procedures. One report is one [Common] record in the report database
// (its [ID] is the report number), the controller's parameters at that moment ([Parameters]),
// the procedure's own record, one record of the run log "Qtune.dat" and one line of the
// procedure's result file, the files beside the program and opened for appending.
//
// A report number of 0 means "no number": the [Common] record could not be added. The records
// that would carry it are then left out; the run log and the result line still are written,
// with 0.
#pragma once
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "vorn/qtune/report_db.h"
#include "vorn/qtune/path_helper.h"
#include "win/afx.h"

namespace vorn::qtune {

class CTrackerLink;

constexpr const char* kQtuneVersion = "1.2.0";

// The run log's and the result files' names, beside the program.
constexpr const char* kRunLogName = "Qtune.dat";
constexpr const char* kPtItFile = "Pt_IT.dat";
constexpr const char* kPtCompFile = "Pt_Comp.dat";
constexpr const char* kRacFile = "RA_Comp.dat";
constexpr const char* kR0File = "R0_Comp.dat";

// What the result dialogs hand over to their report. Positions and entries count from index 0
// (position 1); the report takes at most the ones its record has room for, zeros beyond.

// The interim test's results (from its result dialog).
struct ItReportData {
  bool passed = false;
  std::vector<std::array<double, 3>> front;  // {distance, azimuth, elevation} per position
  std::vector<std::array<double, 3>> back;   // the last back-face observation per position
  std::vector<double> average;               // the position's average error, metres
};

// The interim test evaluated again after a TAC (the after-TAC dialog).
struct TacReportData {
  bool passed = false;
  int tacMode = 0;                           // 0, 1, 2 give "TAC0".."TAC2"; others no type
  std::vector<std::array<double, 3>> front;  // entries: interim-test positions, then TAC back-face records
  std::vector<std::array<double, 3>> back;
  std::vector<double> before;                // errors before, display units
  std::vector<double> after;                 // errors after
  std::vector<double> itAfter;               // after-errors of the interim-test positions
};

// The interim test evaluated again after a routine aim compensation.
struct RacReportData {
  bool passed = false;
  std::vector<double> before;  // average error per position, display units
  std::vector<double> after;
};

// The R0 and axis-offset results.
struct R0ReportData {
  bool passed = false;
  // [target][inside front, inside back, outside][distance, azimuth, zenith]
  double readings[2][3][3] = {};
  double devBefore[3] = {};  // as the R0 fit returns them
  double devAfter[3] = {};
};

// Shown (modeless) while the report reads the controller's parameters.
class CReportWaitDlg : public win::CDialog {
 public:
  static constexpr win::UINT IDD = 234;
  CReportWaitDlg() : CDialog(IDD) {}
};

class CCompReport {
 public:
  // owner: the window that owns the report's boxes (the source dialog), may be null.
  explicit CCompReport(CTrackerLink& link, win::HWND owner = nullptr);
  virtual ~CCompReport();
  CCompReport(const CCompReport&) = delete;
  CCompReport& operator=(const CCompReport&) = delete;

  // Opens the database named by cal.ini [Gen] DatabasePath, else "Qtune.mdb" in the data
  // folder; a failure shows the database's error text. IsDatabaseOpen tells the outcome.
  void OpenDatabase();
  void CloseDatabase();
  bool IsDatabaseOpen() const { return db_.IsOpen(); }
  // Opens "Qtune.dat" beside the program for appending; false when it does not open.
  bool OpenRunLog();
  // Closes the run log; false when a write or the close failed (the line is not whole).
  bool CloseRunLog();
  // The [Common] record and run-log fields 1 to 8; the report number comes from the record.
  void WriteCommon(const char* procedure, bool passed);
  // The controller's parameters: the [Parameters] record and run-log fields 9 to 66.
  void WriteParameters();

  int32_t reportNumber() const { return reportNumber_; }
  const std::string& databasePath() const { return dbPath_; }

 protected:
  // Steps 1 to 4 of every report: false (nothing written) when the database or the run log did
  // not open.
  bool Begin(const char* procedure, bool passed);
  void End();
  // Appends "\n", the report number and the values (each "%e\t"), optionally a text column
  // after the number, to a result file beside the program; false when it does not open.
  bool AppendResultLine(const char* name, const std::string& textColumn, const std::vector<double>& values);
  void ShowDbError();
  void Box(unsigned stringId);
  void BoxText(const char* text);

  CTrackerLink& link_;
  win::HWND owner_;
  CReportDb db_;
  std::FILE* log_ = nullptr;
  bool logFailed_ = false;  // a write to the run log failed
  std::string logPath_;
  std::string dbPath_;
  int32_t reportNumber_ = 0;
};

class CPtITReport : public CCompReport {
 public:
  using CCompReport::CCompReport;
  void Write(const ItReportData& source);
};

class CPtCompReport : public CCompReport {
 public:
  using CCompReport::CCompReport;
  void Write(const TacReportData& source);
};

class CRacReport : public CCompReport {
 public:
  using CCompReport::CCompReport;
  void Write(const RacReportData& source);
};

class CR0CompReport : public CCompReport {
 public:
  using CCompReport::CCompReport;
  void Write(const R0ReportData& source);
};

}  // namespace vorn::qtune
