// The Test Tracker dialog run whole against the simulated controller: the save file's header
// and lines, invalid targets, the off-centre move and the off-centre and backsight errors.
#include <cmath>
#include <cstdio>
#include <sstream>

#include "kine_run.h"

namespace qkine_test {
namespace {

// Plays scripted dialog steps against a simulated controller and then checks the traces they
// leave: the save file, the message boxes, and the commands and counts at the instrument. A test
// first sets the scene where it needs one (targetAt, a direct command, stored parameters), then
// queues steps with open(), drv.on() and close(); run() plays them in that order. The lambdas
// therefore run late, and locals they capture by reference must live until run() returns. The
// helpers split the save file into lines and comma fields for the checks.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> v;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

// getline yields the empty text before a leading comma, so the header's untitled first column
// counts, but it yields nothing after a trailing comma: "a,b," gives two fields.
std::vector<std::string> fieldsOf(const std::string& line) {
  std::vector<std::string> v;
  std::istringstream in(line);
  for (std::string f; std::getline(in, f, ',');) v.push_back(f);
  return v;
}

// Digits after the decimal point of a number text.
size_t decimals(const std::string& t) {
  const size_t dot = t.find('.');
  // "0.20000000" has its dot at 1 and size 10, so 10 - 1 - 1 = 8; a text without a dot counts as
  // 0.
  return dot == std::string::npos ? 0 : t.size() - dot - 1;
}

class QkineTestTracker : public KineRun {
 protected:
  // FACTORY=1 makes the main dialog show the Test Tracker button that open() clicks; with 0 it is
  // hidden.
  QkineTestTracker() {
    ini("[USER]\nFACTORY=1\n");
    csv = dir.file("measure.csv");
  }
  // Logs in, opens Test Tracker and names the save file.
  void open() {
    login(modelFile());
    drv.on(kMain, [](DialogView& d) { d.click(kTestTracker); });
    drv.on(kTest, [this](DialogView& d) { d.type(kSaveFile, csv); });
  }
  void close() {
    drv.on(kTest, [](DialogView& d) { d.click(win::IDCANCEL); });
    quit();
  }
  // Places a new nest at distance d and locks the head on it.
  void targetAt(double azimuth, double elevation, double distance) {
    char line[160];
    std::snprintf(line, sizeof line, "moveto %.17g %.17g %.17g a 3", azimuth, elevation, distance);
    inst->command(tcu, line);
    ASSERT_TRUE(inst->pointing().locked);
  }
  std::string csv;
};

// Thirteen columns: 0 has no title and holds the kind of line, 1 to 3 the model, 4 and 5 the
// encoders, 6 to 8 the target, 9 to 12 the quadcell. The field indexes in the tests follow this
// order.
const char* kHeaderMeters =
    ",MODEL AZ (Radians),MODEL EL (Radians),MODEL DISTANCE (Meters),ENCODER AZ (Radians),ENCODER EL (Radians),"
    "TARGET AZ (Radians),TARGET EL (Radians),TARGET DISTANCE (Meters),QUADCELL A,QUADCELL B,QUADCELL C,QUADCELL D";
const char* kHeaderInches =
    ",MODEL AZ (Arcseconds),MODEL EL (Arcseconds),MODEL DISTANCE (Inches),ENCODER AZ (Arcseconds),"
    "ENCODER EL (Arcseconds),TARGET AZ (Arcseconds),TARGET EL (Arcseconds),TARGET DISTANCE (Inches),QUADCELL A,"
    "QUADCELL B,QUADCELL C,QUADCELL D";

TEST_F(QkineTestTracker, HeaderThenStandardLinesAndANewHeaderForNewUnits) {
  open();
  std::string modelDistance, encoderAz;
  drv.on(kTest, [](DialogView& d) { d.click(kMeasure); });
  drv.on(kTest, [&](DialogView& d) {
    modelDistance = d.text(1057);
    encoderAz = d.text(1050);
    d.click(kMeasure);  // same file and units: no header
  });
  drv.on(kTest, [](DialogView& d) { d.change(kArcsecInches); });
  drv.on(kTest, [](DialogView& d) { d.click(kMeasure); });
  close();
  run();
  EXPECT_TRUE(drv.ok()) << drv.report();
  EXPECT_TRUE(drv.boxes().empty()) << drv.boxes().front().request.caption;
  const auto lines = linesOf(vorn::testing::TempDir::read(csv));
  // Three measurements and two headers: metres header, two lines, inches header, one line. ASSERT
  // stops here on a different count, before the indexing below.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], kHeaderMeters);
  EXPECT_EQ(lines[3], kHeaderInches);
  const auto f = fieldsOf(lines[1]);
  ASSERT_EQ(f.size(), 13u);
  EXPECT_EQ(f[0], "STANDARD");
  for (int i = 1; i <= 8; ++i) EXPECT_EQ(decimals(f[static_cast<size_t>(i)]), 8u) << f[static_cast<size_t>(i)];
  for (int i = 9; i <= 12; ++i) EXPECT_EQ(f[static_cast<size_t>(i)], "1.000000");
  EXPECT_EQ(f[3], modelDistance);
  EXPECT_EQ(f[4], encoderAz);
  // The home nest: 0.2 m away; the target distance is the raw one in metres.
  EXPECT_NEAR(std::stod(f[3]), vorn::simtcu::kHomeDistance, 1e-4);
  EXPECT_NEAR(std::stod(f[8]), inst->pointing().distance, 1e-8);
  EXPECT_EQ(lines[2].substr(0, 9), "STANDARD,");
  const auto g = fieldsOf(lines[4]);
  EXPECT_EQ(decimals(g[1]), 2u);
  EXPECT_EQ(decimals(g[3]), 5u);
  // One metre is 1 / 0.0254 inches, so the home nest's 0.2 m reads about 7.87402; 1e-4 leaves room
  // for the rounding of both texts.
  EXPECT_NEAR(std::stod(g[3]), std::stod(f[3]) * 39.37007874015748, 1e-4);
  EXPECT_EQ(inst->recordsSent(), 3);
}

TEST_F(QkineTestTracker, AnInvalidTargetGivesNoLineAndNoFurtherStep) {
  inst->command(tcu, "servo NOTRACK");  // the beam is off the target
  open();
  drv.on(kTest, [](DialogView& d) { d.click(kOffCenter); });
  drv.on(kTest, [](DialogView& d) { d.click(kBacksight); });
  drv.on(kTest, [](DialogView& d) { d.click(kMeasure); });
  close();
  run();
  EXPECT_TRUE(drv.ok()) << drv.report();
  // Three clicks but one box: the first two only choose extra steps, and Measure gives up at the
  // standard measurement.
  EXPECT_EQ(captions(), std::vector<std::string>{"Measure"});
  EXPECT_EQ(texts(), std::vector<std::string>{"Target Invalid"});
  // The header is already in the file when the target turns out to be invalid.
  EXPECT_EQ(linesOf(vorn::testing::TempDir::read(csv)), std::vector<std::string>{kHeaderMeters});
  EXPECT_TRUE(seen("moveto").empty());
  EXPECT_TRUE(seen("backsight").empty());
}

TEST_F(QkineTestTracker, MissingFolderGivesCouldNotOpenAndNothingMeasured) {
  open();
  const std::string bad = dir.file("missing/measure.csv");
  drv.on(kTest, [&](DialogView& d) { d.type(kSaveFile, bad); });
  drv.on(kTest, [](DialogView& d) { d.click(kMeasure); });
  close();
  run();
  EXPECT_TRUE(drv.ok()) << drv.report();
  EXPECT_EQ(captions(), std::vector<std::string>{bad});
  EXPECT_EQ(texts(), std::vector<std::string>{"Could not open file"});
  // No record was sent, so the file must be opened before the tracker is asked to measure.
  EXPECT_EQ(inst->recordsSent(), 0);
}

TEST_F(QkineTestTracker, OffCenterAndBacksightAt5mWithTheTrueModel) {
  targetAt(0.3, 1.2, 5.0);
  open();
  std::string offError, backError;
  drv.on(kTest, [](DialogView& d) { d.change(1066); });  // micrometres
  drv.on(kTest, [](DialogView& d) { d.click(kOffCenter); });
  drv.on(kTest, [](DialogView& d) { d.click(kBacksight); });
  // This one click runs the standard measurement and then the two chosen steps, which gives the
  // three lines checked below.
  drv.on(kTest, [](DialogView& d) { d.click(kMeasure); });
  drv.on(kTest, [&](DialogView& d) {
    offError = d.text(kOffCenterError);
    backError = d.text(kBacksightError);
  });
  close();
  run();
  EXPECT_TRUE(drv.ok()) << drv.report();
  EXPECT_TRUE(drv.boxes().empty()) << drv.boxes().front().request.text;
  const auto lines = linesOf(vorn::testing::TempDir::read(csv));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(fieldsOf(lines[1])[0], "STANDARD");
  EXPECT_EQ(fieldsOf(lines[2])[0], "OFF CENTER");
  EXPECT_EQ(fieldsOf(lines[3])[0], "BACKSIGHT");
  // The move: 0.001 m / 5 m = 0.0002 rad on both model angles, raw kind, tracking off then on.
  const auto moves = seen("moveto");
  // The moveto that targetAt gave the instrument directly is not counted here, only the dialog's
  // own.
  ASSERT_EQ(moves.size(), 1u);
  std::istringstream in(moves[0]);
  std::string verb, flag, kind;
  double az, el, dist;
  in >> verb >> az >> el >> dist >> flag >> kind;
  const double modelAz = std::stod(fieldsOf(lines[1])[1]), modelEl = std::stod(fieldsOf(lines[1])[2]);
  const double modelDist = std::stod(fieldsOf(lines[1])[3]) * 1e-6;  // micrometres
  EXPECT_NEAR(modelDist, 5.0, 2e-3);
  EXPECT_NEAR(az - modelAz, 0.001 / modelDist, 1e-6) << moves[0] << "\n" << lines[1] << "\n" << lines[2] << "\n" << lines[3];
  EXPECT_NEAR(el - modelEl, 0.001 / modelDist, 1e-6);
  EXPECT_NEAR(dist, 5.0, 1e-6);
  EXPECT_EQ(kind.back(), '2');  // raw angles
  EXPECT_EQ(seen("servo NOTRACK").size(), 1u);
  EXPECT_EQ(seen("servo TRACK").size(), 1u);
  // One backsight turns the head over and the second brings it back, hence back is false
  // afterwards.
  EXPECT_EQ(seen("backsight").size(), 2u);
  EXPECT_FALSE(inst->pointing().back);
  // Both errors below 1e-9 m: micrometres with 2 decimals read 0.00.
  EXPECT_EQ(offError, "0.00");
  EXPECT_EQ(backError, "0.00");
}

TEST_F(QkineTestTracker, ABacksightErrorWhenTheStoredModelIsWrong) {
  // The controller's stored model differs from the head in two axis terms.
  tcu.setParam(304, Param::ofDouble(1e-4));  // TX
  tcu.setParam(306, Param::ofDouble(1e-4));  // RX
  targetAt(0.3, 1.2, 5.0);
  open();
  std::string backError;
  drv.on(kTest, [](DialogView& d) { d.change(1066); });
  drv.on(kTest, [](DialogView& d) { d.click(kBacksight); });
  drv.on(kTest, [](DialogView& d) { d.click(kMeasure); });
  drv.on(kTest, [&](DialogView& d) { backError = d.text(kBacksightError); });
  close();
  run();
  EXPECT_TRUE(drv.ok()) << drv.report();
  // std::stod throws on an empty text, so a step that never ran must stop the test here.
  ASSERT_FALSE(backError.empty());
  // In micrometres, as change(1066) chose; with a matching model the 5 m test above reads 0.00.
  EXPECT_GT(std::stod(backError), 0.5);
}

TEST_F(QkineTestTracker, HomeStartupAndTrackingOn) {
  // Starts away from home, so that nest 0 at the end shows that Home moved the beam.
  targetAt(0.3, 1.2, 5.0);
  open();
  drv.on(kTest, [](DialogView& d) { d.click(kHome); });
  drv.on(kTest, [](DialogView& d) { d.click(kStartup); });
  drv.on(kTest, [](DialogView& d) { d.click(kTrackingOn); });
  close();
  run();
  EXPECT_TRUE(drv.ok()) << drv.report();
  EXPECT_TRUE(drv.boxes().empty());
  EXPECT_EQ(seen("home").size(), 1u);
  EXPECT_EQ(seen("calibrate STARTUP").size(), 1u);
  EXPECT_EQ(inst->startups(), 1);
  EXPECT_EQ(seen("servo TRACK").size(), 1u);
  EXPECT_EQ(inst->pointing().nest, 0);
}

TEST_F(QkineTestTracker, TheButtonFollowsTheFactorySetting) {
  ini("[USER]\nFACTORY=0\n");
  // Starts as true so that a step that never ran fails the test.
  bool visible = true;
  drv.on(kMain, [&](DialogView& d) { visible = d.visible(kTestTracker); });
  quit();
  run();
  EXPECT_TRUE(drv.ok()) << drv.report();
  EXPECT_FALSE(visible);
}

}  // namespace
}  // namespace qkine_test
