// The Test Tracker dialog: one measurement, optionally off centre and in backsight, appended to
// a comma-separated file.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "Qlink32.h"
#include "dialogs.h"
#include "texts.h"
#include "win/resources.h"

namespace vorn::qkine {

using namespace win;

namespace {

// Checks a tracker after a model change with up to three measurements. OnMeasure runs the
// sequence: SetUp configures the controller, MeasureOnce fetches one record and decodes it into a
// Reading in radians and metres, and Show and WriteLine format that in the chosen unit. The first
// reading is kept in m_keptModel, and the off-centre and backsight errors are distances from it. A
// failed stage skips the later ones. Commands that have to complete go through Wait, during which
// the buttons are off and closing is refused.
constexpr double kPi = 3.14159265358979323846;
constexpr double kRadiansPerArcSecond = 4.84813681109536e-6;
constexpr double kFullCircle = 1296000.0, kHalfCircle = 648000.0;  // arc-seconds
constexpr double kOffCenterMetres = 0.001;                        // the off-centre move at the target
constexpr int kRecordBytes = 500;
// SetUp asks for these nine values; MeasureOnce decodes them in this order: two encoder angles,
// target angles and distance, four quadcell values.
constexpr PARMIDENT kDisplayIds[9] = {1, 2, 3, 4, 5, 7, 8, 9, 10};
constexpr int kRecordHead = QLINK_RECORD_SIZE;
constexpr int kRecordNeeded = kRecordHead + 9 * QLINK_DISPLAY_VALUE_SIZE;

struct Units {
  double angleFactor;
  int angleDecimals;
  double distanceFactor;
  int distanceDecimals;
  const char* angleName;
  const char* distanceName;
};
// Factors apply to radians and metres: 0.001 radians is 206.26 arc-seconds, and 0.0254 m is 1
// inch.
constexpr Units kUnits[3] = {
    {1.0, 8, 1.0, 8, "Radians", "Meters"},
    {1.0, 8, 1000000.0, 2, "Radians", "Microns"},
    {206264.80624709636, 2, 39.37007874015748, 5, "Arcseconds", "Inches"},
};

const int kButtons[] = {ids::kMeasure, IDCANCEL, ids::kHome, ids::kStartup, ids::kTrackingOn};

// Folds an angle from 0 to 2 pi into the range above -pi up to pi: 6.2 becomes about -0.083.
double wrapAngle(double a) { return a > kPi ? a - 2 * kPi : a; }

double arcSecondsToRadians(double s) {
  // 1295000 arc-seconds exceed half a circle and become -1000, about -0.00485 radians.
  s = std::fmod(s, kFullCircle);
  if (s > kHalfCircle) s -= kFullCircle;
  return s * kRadiansPerArcSecond;
}

double doubleAt(const uint8_t* p) {
  double v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

std::string fixed(double v, int decimals) {
  char b[64];
  std::snprintf(b, sizeof b, "%-.*f", decimals, v);
  return b;
}

}  // namespace

CTestTrackerDlg::CTestTrackerDlg(int session) : CDialog(ids::kTestDialog), m_session(session) {
  OnCommand(ids::kMeasure, [this] { OnMeasure(); });
  OnCommand(ids::kHome, [this] { Wait(qlinkHome(m_session, "FRONT"), "Home"); });
  OnCommand(ids::kStartup, [this] { Wait(qlinkCalibrate(m_session, "STARTUP"), "Startup"); });
  OnCommand(ids::kTrackingOn, [this] { Wait(qlinkServo(m_session, "TRACK"), "Tracking On"); });
  for (int u = 0; u < 3; ++u) OnCommand(ids::kUnits0 + u, [this, u] { OnUnits(u); });
}

BOOL CTestTrackerDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  CheckRadioButton(m_hWnd, ids::kUnits0, ids::kUnits0 + 2, ids::kUnits0);
  return TRUE;
}

void CTestTrackerDlg::DoDataExchange(CDataExchange* dx) {
  DDX_Text(dx, ids::kSaveFile, m_saveFile);
  DDX_Check(dx, ids::kCheckOffCenter, m_offCenter);
  DDX_Check(dx, ids::kCheckBacksight, m_backsight);
  DDX_Text(dx, ids::kPoints, m_points);
  DDV_MinMaxInt(dx, m_points, 1, 5000);
}

void CTestTrackerDlg::OnCancel() {
  // While Wait pumps messages its caller is still running, so the dialog must not end.
  if (!m_waiting) EndDialog(IDCANCEL);
}

void CTestTrackerDlg::EnableButtons(bool on) {
  for (int id : kButtons) win::EnableWindow(GetDlgItem(id), on ? TRUE : FALSE);
}

int CTestTrackerDlg::Wait(int immediate, const char* name) {
  if (immediate != 0) {
    ShowQlinkFailure(m_hWnd, immediate, name, 0);
    return immediate;
  }
  m_waiting = true;
  EnableButtons(false);
  qlinkWaitTillComplete(m_session, nullptr);
  const int rc = qlinkGetLastError(m_session);
  m_waiting = false;
  EnableButtons(true);
  if (rc != 0) ShowQlinkFailure(m_hWnd, rc, name, 0);
  return rc;
}

void CTestTrackerDlg::ClearTexts() {
  for (int id = ids::kEncoderAz; id <= ids::kEncoderAz + 7; ++id) SetDlgItemText(id, "");
  SetDlgItemText(ids::kOffCenterError, "");
  SetDlgItemText(ids::kBacksightError, "");
}

void CTestTrackerDlg::OnUnits(int units) {
  m_units = units;
  // The shown numbers are in the old unit, and no whole reading is kept to convert them.
  ClearTexts();
}

std::string CTestTrackerDlg::AngleText(double radians) const {
  const Units& u = kUnits[m_units];
  return fixed(radians * u.angleFactor, u.angleDecimals);
}

std::string CTestTrackerDlg::DistanceText(double metres) const {
  const Units& u = kUnits[m_units];
  return fixed(metres * u.distanceFactor, u.distanceDecimals);
}

// Sent afresh for every series, as the point count may have been edited; a refusal ends it at
// once.
bool CTestTrackerDlg::SetUp() {
  if (Wait(qlinkSetMeas1stNONE(m_session), "Measure") != 0) return false;
  if (Wait(qlinkSetMeasNthARGS(m_session, 1, 1, static_cast<uint32_t>(m_points), QLINK_LEVEL_CORRECTED), "Measure") != 0)
    return false;
  return Wait(qlinkSetMeasDisplayARGS(m_session, 9, kDisplayIds), "Measure") == 0;
}

bool CTestTrackerDlg::MeasureOnce(Reading& r) {
  if (Wait(qlinkMeasure(m_session, "BIN"), "Measure") != 0) return false;
  uint8_t buf[kRecordBytes] = {};
  const int n = qlinkGetData(m_session, buf, kRecordBytes);
  if (n < kRecordNeeded) {
    // No whole record with its nine display values: nothing to show.
    ShowQlinkFailure(m_hWnd, QLINK_ERR_RECORDS, "Measure", 0);
    return false;
  }
  int16_t status;
  std::memcpy(&status, buf + 2, sizeof status);
  if (status != 0) {
    vorn::ui::MessageBoxRes(m_hWnd, text::kTargetInvalid, text::kCaptionMeasure, MB_OK);
    return false;
  }
  // The record head already holds radians and metres, read at fixed byte offsets; the display
  // values after it come in arc-seconds and, for the distance, micrometres.
  r.model[0] = wrapAngle(doubleAt(buf + 12));
  r.model[1] = wrapAngle(doubleAt(buf + 20));
  r.model[2] = doubleAt(buf + 28);
  const uint8_t* item = buf + kRecordHead;
  auto next = [&] {
    const double v = doubleAt(item);
    item += QLINK_DISPLAY_VALUE_SIZE;
    return v;
  };
  r.encoder[0] = arcSecondsToRadians(next());
  r.encoder[1] = arcSecondsToRadians(next());
  r.target[0] = arcSecondsToRadians(next());
  r.target[1] = arcSecondsToRadians(next());
  r.target[2] = next() * 1e-6;
  for (double& q : r.quad) q = next();
  return true;
}

void CTestTrackerDlg::Show(const Reading& r) {
  SetDlgItemText(ids::kEncoderAz, AngleText(r.encoder[0]));
  SetDlgItemText(ids::kEncoderAz + 1, AngleText(r.encoder[1]));
  SetDlgItemText(ids::kEncoderAz + 2, AngleText(r.target[0]));
  SetDlgItemText(ids::kEncoderAz + 3, AngleText(r.target[1]));
  SetDlgItemText(ids::kEncoderAz + 4, DistanceText(r.target[2]));
  SetDlgItemText(ids::kEncoderAz + 5, AngleText(r.model[0]));
  SetDlgItemText(ids::kEncoderAz + 6, AngleText(r.model[1]));
  SetDlgItemText(ids::kEncoderAz + 7, DistanceText(r.model[2]));
}

void CTestTrackerDlg::WriteLine(std::FILE* f, const char* kind, const Reading& r) {
  // Column order differs from Show: model first, then encoder, target and quadcells, matching the
  // header in OnMeasure. The kind stands under the header's empty first cell.
  std::fprintf(f, "%s,%s,%s,%s,%s,%s,%s,%s,%s,%f,%f,%f,%f\n", kind, AngleText(r.model[0]).c_str(),
               AngleText(r.model[1]).c_str(), DistanceText(r.model[2]).c_str(), AngleText(r.encoder[0]).c_str(),
               AngleText(r.encoder[1]).c_str(), AngleText(r.target[0]).c_str(), AngleText(r.target[1]).c_str(),
               DistanceText(r.target[2]).c_str(), r.quad[0], r.quad[1], r.quad[2], r.quad[3]);
}

void CTestTrackerDlg::OnMeasure() {
  if (m_waiting || !UpdateData(TRUE)) return;
  SetDlgItemText(ids::kOffCenterError, "");
  SetDlgItemText(ids::kBacksightError, "");
  // A new dialog remembers no file, so its first measurement writes a header even into an existing
  // one; after that a changed file or unit brings a new header.
  const bool header = m_saveFile != m_lastFile || m_units != m_lastUnits;
  m_lastFile = m_saveFile;
  m_lastUnits = m_units;
  std::FILE* f = std::fopen(m_saveFile.c_str(), "a");
  if (!f) {
    vorn::ui::MessageBoxIds(m_hWnd, vorn::ui::LoadStr(text::kCouldNotOpen), m_saveFile, MB_OK, text::kCouldNotOpen, 0);
    return;
  }
  const Units& u = kUnits[m_units];
  if (header)
    std::fprintf(f,
                 ",MODEL AZ (%s),MODEL EL (%s),MODEL DISTANCE (%s),ENCODER AZ (%s),ENCODER EL (%s),TARGET AZ (%s),"
                 "TARGET EL (%s),TARGET DISTANCE (%s),QUADCELL A,QUADCELL B,QUADCELL C,QUADCELL D\n",
                 u.angleName, u.angleName, u.distanceName, u.angleName, u.angleName, u.angleName, u.angleName,
                 u.distanceName);
  Reading r{};
  bool ok = SetUp() && MeasureOnce(r);
  if (ok) {
    Show(r);
    WriteLine(f, "STANDARD", r);
    // The later checks compare with this reading, so theirs must not replace it.
    std::memcpy(m_keptModel, r.model, sizeof m_keptModel);
  }
  const double dist = m_keptModel[2];
  if (ok && m_offCenter) {
    // Tracking has to stop first, or the tracker would hold the beam on the target instead of
    // staying off centre.
    ok = Wait(qlinkServo(m_session, "NOTRACK"), "Tracking Off") == 0;
    if (ok) {
      bool part = dist > 0;
      if (part) {
        // A small move is taken as arc over radius, hence the check for a positive distance: 1 mm
        // at 5 m gives 0.0002 radians, added to both angles.
        const double offset = kOffCenterMetres / dist;
        part = Wait(qlinkMoveTo(m_session, m_keptModel[0] + offset, m_keptModel[1] + offset, dist, 1, QLINK_OBS_RAW),
                    "Moving Off Center") == 0;
      }
      Reading o{};
      part = part && MeasureOnce(o);
      if (part) {
        Show(o);
        const double da = wrapAngle(std::fabs(o.model[0] - m_keptModel[0]));
        const double de = wrapAngle(std::fabs(o.model[1] - m_keptModel[1]));
        // Differences of 0.00003 and 0.00004 radians at 5 m combine to 0.00005, giving 0.00025 m
        // or 250.00 microns.
        const double error = std::sqrt(da * da + de * de) * dist * u.distanceFactor;
        SetDlgItemText(ids::kOffCenterError, fixed(error, u.distanceDecimals));
        WriteLine(f, "OFF CENTER", o);
      }
      // Sent even when the move or measurement failed, since tracking was switched off above; a
      // failure here also cancels the backsight check.
      const int back = Wait(qlinkServo(m_session, "TRACK"), "Tracking On");
      ok = part && back == 0;
    }
  }
  if (ok && m_backsight) {
    ok = Wait(qlinkBacksight(m_session), "Backsight") == 0;
    Reading b{};
    if (ok && MeasureOnce(b)) {
      Show(b);
      // Front and back elevations are expected with opposite signs, so their sum is the error: 0.2
      // and -0.19998 at 5 m give 0.0001 m, shown as 100.00 microns.
      const double error = std::fabs(m_keptModel[1] + wrapAngle(b.model[1])) * dist * u.distanceFactor;
      SetDlgItemText(ids::kBacksightError, fixed(error, u.distanceDecimals));
      WriteLine(f, "BACKSIGHT", b);
      Wait(qlinkBacksight(m_session), "Backsight");
    }
  }
  // Reached after a failed stage too, so the lines already written are kept.
  std::fclose(f);
}

}  // namespace vorn::qkine
