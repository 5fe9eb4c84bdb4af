// The squareness procedure's test rig: the simulated controller in the squareness room with a
// head whose true ELRX and AXNS differ from the stored model by +kD and -kD, the report
// database, and the driver's part of a run (station starts, sweeps, the alignment question,
// the Z deviation and result dialogs).
#pragma once
#include <array>
#include <functional>
#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "simtcu/squareness_scene.h"
#include "report_db_oracle.h"
#include "sim_rig.h"
#include "vorn/qtune/program.h"
#include "vorn/qtune/squareness.h"
#include "vorn/qtune/squareness_dialogs.h"
#include "vorn/qtune/tracker_link.h"
#include "win/gdi.h"

namespace qtunetest {

using vorn::qtune::CSquarenessDlg;
using vorn::qtune::CSquarenessResultDlg;
using vorn::qtune::CZDeviationDlg;
using vorn::qtune::gTrackerLink;
namespace sqid = vorn::qtune::sqid;
using vorn::simtcu::SquarenessScene;
using vorn::ui::DialogView;

// Pixels of a dialog as the display shows it.
class Pixels {
 public:
  explicit Pixels(win::HWND dlg) : dlg_(dlg), dc_(win::GetDC(dlg)) {}
  ~Pixels() { win::ReleaseDC(dlg_, dc_); }
  win::COLORREF at(int x, int y) const { return win::GetPixel(dc_, x, y); }
  // Pixels in the picture rectangle r (picture coordinates) inked in the labels' navy.
  int inked(const vorn::qtune::PixelRect& r) const {
    int n = 0;
    for (int y = r.top; y < r.bottom; ++y)
      for (int x = r.left; x < r.right; ++x) {
        const win::COLORREF c = at(vorn::qtune::kPictureX + x, vorn::qtune::kPictureY + y);
        const int red = c & 0xFF, green = (c >> 8) & 0xFF, blue = (c >> 16) & 0xFF;
        if (red < 0x50 && green < 0x50 && blue > 0x50) ++n;
      }
    return n;
  }
  bool green(const vorn::qtune::PixelRect& r) const {
    return at(vorn::qtune::kPictureX + r.left, vorn::qtune::kPictureY + r.top) == 0x00FF00u &&
           at(vorn::qtune::kPictureX + r.right - 1, vorn::qtune::kPictureY + r.bottom - 1) == 0x00FF00u;
  }

 private:
  win::HWND dlg_;
  win::HDC dc_;
};

inline constexpr double kD = 4.0e-5;  // the injected squareness error, radians

// The value of a configuration file key (nan when missing), to its printed precision.
inline double configValue(const std::string& cfg, const std::string& key) {
  std::istringstream in(cfg);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    std::string k, eq;
    double v;
    if (l >> k >> eq >> v && k == key && eq == "=") return v;
  }
  return std::nan("");
}

// The values of a result line after its report number.
inline std::vector<double> resultLine(const std::string& text, int* number) {
  std::istringstream in(text);
  std::vector<double> v;
  in >> *number;
  double x;
  while (in >> x) v.push_back(x);
  return v;
}

class SquarenessRun : public ::testing::Test {
 protected:
  SquarenessRun() {
    dbPath = rig.dir.file("Qtune.mdb");
    EXPECT_TRUE(qtunetest::makeReportDb(dbPath));
    rig.dir.write("cal.ini", "[Gen]\nMetricUnit=1\n[SQ]\nLegLength=6.0\n");
    vorn::simtcu::InstrumentOptions o = rig.inst->options();
    o.truePrm[6] += kD;
    o.truePrm[19] -= kD;
    // Quick answers from the controller on loopback: a short real wait before each jump of the
    // virtual clock keeps the 50 ms polls of a whole run fast.
    vorn::clock::setGraceMs(5);
    vorn::simtcu::SquarenessLayout layout;
    layout.carrySeconds = 1.0;
    // The operator sets the stations up a little off their marks.
    layout.offset[1] = vorn::simtcu::BasePlacement{0.02, -0.015, 0.01, 0.004};
    layout.offset[2] = vorn::simtcu::BasePlacement{-0.01, 0.02, -0.02, -0.003};
    scene = vorn::simtcu::attachSquarenessScene(rig.tcu, o, layout);
    // Per station: the height nest, nests 1 and 4 of the alignment, the five nests, home.
    const int height[3] = {0, 1, 3};
    std::vector<SquarenessScene::Stop> plan;
    for (int s = 0; s < 3; ++s) {
      plan.insert(plan.end(), {height[s], 0, 3, 0, 1, 2, 3, 4, SquarenessScene::kHome});
    }
    scene->setPlan(plan);
  }
  ~SquarenessRun() override {
    gTrackerLink.Logout();
    gTrackerLink.CloseSession();
  }

  // The driver's part: station starts (the tracker is moved, then Continue), the sweeps, the
  // alignment question at station 1.
  // during(s) registers further steps that come after the sweep of station s (0..2).
  void script(CSquarenessDlg& dlg, bool zCancel, bool resultCancel, const std::function<void(int)>& during = {}) {
    rig.drv.answerBox(61374, win::IDYES);
    for (int s = 0; s < 3; ++s) {
      rig.drv.onWhen(
          CSquarenessDlg::IDD,
          [&dlg, s](DialogView& d) {
            const int i = dlg.steps().current();
            return d.enabled(sqid::kContinue) && dlg.steps().step(i).message == 0x47C && dlg.steps().Station() == s;
          },
          [this, s](DialogView& d) {
            scene->placeStation(s);
            stationLabels.push_back(d.text(sqid::kStation));
            d.click(sqid::kContinue);
          });
      rig.drv.onWhen(
          CSquarenessDlg::IDD,
          [&dlg](DialogView& d) {
            return d.enabled(sqid::kContinue) && dlg.steps().step(dlg.steps().current()).message == 0x48D;
          },
          [](DialogView& d) { d.click(sqid::kContinue); });
      if (during) during(s);
      if (s == 1) {
        rig.drv.on(CZDeviationDlg::IDD, [this, zCancel](DialogView& d) {
          zMessage = d.stringId(1008);
          if (zCancel) {
            rig.drv.answerBoxText("Are you sure", win::IDYES, 1);
            d.click(1028);
          } else {
            d.click(1047);
          }
        });
        if (zCancel) return;
      }
    }
    rig.drv.on(CSquarenessResultDlg::IDD, [this, resultCancel](DialogView& d) {
      resultMessage = d.stringId(1008);
      resultFocus = d.focusId();
      win::CAxGrid g = d.grid(1049);
      elrxRow = g.GetTextMatrix(2, 0);
      d.click(resultCancel ? 1028 : 1050);
    });
  }

  SimRig rig;
  std::shared_ptr<SquarenessScene> scene;
  std::string dbPath;
  std::vector<std::string> stationLabels;
  unsigned zMessage = 0, resultMessage = 0;
  int resultFocus = 0;
  std::string elrxRow;
};


}  // namespace qtunetest
