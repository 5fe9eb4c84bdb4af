// The interim test evaluated again with new aim parameters, without measuring: after a TAC
// (CItAfterTacDlg, IDD 173, with the TAC's back-face records) and after a routine aim
// compensation by Qsight (CItAfterRacDlg, IDD 178, with the restore of the previous
// configuration file).
#pragma once
#include <array>
#include <string>
#include <vector>

#include "vorn/qtune/tracker_helpers.h"
#include "win/afx.h"

namespace vorn::qtune {

constexpr int kAfterMaxEntries = 50;
constexpr double kTacEntryTolerance = 0.000127;  // metres (0.005 in)
// The cal.ini [TRACKER] key that names the configuration file the restore puts back.
constexpr const char* kRestoreSerial = "T7310A000001";

// One entry: the observations (machine readings; an interim-test position keeps its last pair),
// the error as stored and the error recomputed, both in display units.
struct AfterEntry {
  std::array<double, 3> front{}, back{};
  double before = 0, after = 0;
};

// The target points of a front and back machine reading through aim, and their transverse
// error in metres (the angle between both faces times the front distance).
double TwoFaceError(const std::array<double, 3>& front, const std::array<double, 3>& back, const double aim[kAimCount],
                    std::array<double, 3>* frontTarget = nullptr, std::array<double, 3>* backTarget = nullptr);

// Reads "ITRaw.dat": four header lines, then pairs of lines; the pairs of a position are those
// whose front lines carry the same position number. Errors are averaged over the position's
// pairs. Entries beyond room (kAfterMaxEntries in all) are left out and *cut set. false when
// the file cannot be opened.
bool ReadItRawEntries(const char* path, const double aim[kAimCount], double display, size_t room,
                      std::vector<AfterEntry>& out, bool* cut);
// Reads the spherical-target records ("R") of "TacRaw.dat" likewise (one entry per record).
bool ReadTacRawEntries(const char* path, const double aim[kAimCount], double display, size_t room,
                       std::vector<AfterEntry>& out, bool* cut);

class CItAfterTacDlg : public win::CDialog {
 public:
  static constexpr win::UINT IDD = 173;
  CItAfterTacDlg(const double aim[kAimCount], int itIncluded, int tacMode, int metric, win::CWnd* parent = nullptr);
  win::BOOL OnInitDialog() override;
  void OnOK() override {}
  void OnCancel() override {}
  void OnClose() override;

  bool passed() const { return passed_; }
  int itCount() const { return itCount_; }
  const std::vector<AfterEntry>& entries() const { return entries_; }
  bool openSquarenessMenu() const { return squareness_; }

 private:
  bool SaveAndFinish(bool ask);
  void SaveAndGoOn();
  void QuitWithoutSaving();
  void WriteReport();
  void WriteLastTac2();
  std::array<double, kAimCount> aim_{};
  int it_, mode_, metric_;
  double display_;
  bool passed_ = true, squareness_ = false;
  int itCount_ = 0;
  std::vector<AfterEntry> entries_;
};

class CItAfterRacDlg : public win::CDialog {
 public:
  static constexpr win::UINT IDD = 178;
  explicit CItAfterRacDlg(win::CWnd* parent = nullptr);
  win::BOOL OnInitDialog() override;
  void OnOK() override {}
  void OnCancel() override {}

  bool passed() const { return passed_; }
  const std::vector<AfterEntry>& entries() const { return entries_; }

 private:
  void Restore();
  void Finish();
  std::array<double, kAimCount> aim_{};
  int metric_ = 0;
  double display_ = 39.37007874015748;
  bool passed_ = true;
  std::vector<AfterEntry> entries_;
};

// The follow-up of a completed TAC: CItAfterTacDlg, then the squareness menu when it asks for it.
win::INT_PTR RunItAfterTac(win::CWnd* parent, const double aim[kAimCount], int itIncluded, int tacMode, int metric);

}  // namespace vorn::qtune
