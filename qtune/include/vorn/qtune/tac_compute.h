// Qtune's numeric side: the TAC raw file and its evaluation through the aim model's calibration
// fits, the routine aim compensation's raw file, the squareness and R0 fits, conversions
// between machine readings and target points, tolerances, number formatting, model slot 0's
// configuration file and the saving of the model into it.
//
// Lengths are metres, angles radians. A reading or spherical point is {distance, azimuth,
// elevation}, the elevation measured from the vertical axis (pi/2 level). Files named without
// a folder ("TacRaw.dat", "RacRaw.dat", "bksErr.dat") are in the current folder.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "Qshape32.h"
#include "vorn/qtune/tracker_helpers.h"

namespace vorn::qtune {

constexpr int kWorkCount = 70;  // aim parameters and room behind them (R0 at index 68)
constexpr const char* kTacRawFile = "TacRaw.dat";
constexpr const char* kTacRawOldFile = "TacRaw0.dat";
constexpr const char* kRacRawFile = "RacRaw.dat";
constexpr const char* kBksErrFile = "bksErr.dat";

// --- model code and configuration file ---
void SetModelCode();  // the aim model's current code := 7300
int GetModelCode();
// Model slot 0's configuration file name ("" without slots).
std::string GetConfigFileName();
// Copies the configuration file at inPath to outPath without its four level lines and appends
// them with the given values (level scale, coefficient, temperature coefficient, resolution).
// 0, or 1 when either file cannot be opened (nothing is left at outPath then).
int WriteLevelConfig(const double level[kLevelCount], const char* outPath, const char* inPath);

// --- conversions ---
// Target point {distance, azimuth, elevation} to the machine reading that aims at it.
void MachFromTarget(double point[3], const double aim[kAimCount]);
// Machine reading to the target point {distance, azimuth, elevation}.
void TargetFromMach(double reading[3], const double aim[kAimCount]);
void SphereToCart(double p[3]);
void CartToSphere(double p[3]);

// --- tolerances and measures ---
double TransverseTolerance(double d);  // metres, from cal.ini [Gen]'s four terms
double R0Tolerance(double d);
double PointDistance(const double a[3], const double b[3]);
double VectorLength(const double v[3]);
double AngularError(const double reading[3], const double nominal[3]);

// --- formatting ---
std::string FormatInt(int n);
std::string FormatReal(double x, int precision);

// --- small fits ---
// Fits the measured set onto the nominal one (rigid, scale 1). On the statuses 1, 3 and 4 the
// measured points are moved in place and residuals[i] = moved measured - nominal; the status.
int FitRigidTransform(const point* nominal, point* measured, int n, point* residuals);

// Two station sets of up to five points, each measured in front and back sight (cartesian).
struct SquarenessData {
  int32_t n = 0;
  point aFront[5]{}, aBack[5]{}, bFront[5]{}, bBack[5]{};
};
// Means of front and back per point, then FitRigidTransform (A onto B); the status.
int FitRigidTransformPairs(const SquarenessData& data, point residuals[5]);
// One-parameter fit of base[index] (base holds kWorkCount doubles) that brings the model's
// target points of set B onto those of set A in z; the iteration count.
int FitSquareness(const SquarenessData& data, double base[kWorkCount], int index);

// The R0 data record: a 4-byte header, then 24-byte points; the pairs used are at slots 0/1
// (inside front sight), 12/13 (inside back sight) and 18/19 (outside).
constexpr int kR0Slots = 24;
struct R0Data {
  int32_t header = 0;
  point slot[kR0Slots]{};
};
// Two-parameter fit of base[18] (axis offset) and base[68] (R0); the iteration count.
int FitR0(const R0Data& data, double base[kWorkCount], int spare, double angle, double devBefore[3],
          double devAfter[3]);
// Frame through points 0 and 1 (spherical in, in the frame out) with +Z up; origin receives the
// measuring origin in that frame.
void FitFrameFromThree(double points[3][3], double origin[3]);

// --- TAC raw file ---
struct TacGroups {
  std::vector<int> kind;     // 1 spherical target, 0 mirror
  std::vector<int> face;     // always 1
  std::vector<double> obs;   // per group: front d, az, el; back d, az, el
  int count() const { return static_cast<int>(kind.size()); }
};
// Reads every complete group of a TAC raw file; false when the file cannot be opened.
bool ReadTacRaw(const char* path, TacGroups& out);
// Appends one group; false when the file cannot be opened or written.
bool WriteTacRawGroup(const char* path, bool mirror, const double front[3], const double back[3], double error);

// --- the routine aim compensation's raw file ("RacRaw.dat", written by Qsight) ---
struct RacRaw {
  std::vector<int> kind, face;                      // backsight: 1 for "R", 1 for "U"
  std::vector<double> obs;                          // per backsight: front d, az, el; back d, az, el
  std::vector<double> angles, readings;             // nine test-path lines: 2 and 8 values each
  std::vector<int> targetKind, quadcell;            // off-axis: 0 "R", 2 "M"; 0 "U", 1 "D"
  std::vector<double> xyz, offAngles, offReadings;  // per off-axis reading: 3, 2 and 2 values
};
// Reads the three blocks; false when the file cannot be opened, is short or malformed.
bool ReadRacRaw(const char* path, RacRaw& out);

// Runs the aim (part 0, 2) or TIC (part 1) calibration on the raw file, from start (67 values),
// which receives the fitted set. 0, or -1 (start unchanged): no file, no group, a cancelled fit
// or a result that is not finite.
int RunTacCalibration(const char* path, double start[kAimCount], int part);
// The TAC evaluation: result holds the retrace and temperature values at 51..53 on entry and
// the new parameters on success. 0, or -1 (result unchanged).
int TacCompute(double result[kAimCount], int withRac, int part);
// Evaluates "RacRaw.dat" into aim (the on-axis and quadcell calibration). 0, or -1 when the file
// cannot be opened, is short or malformed, or the fit was cancelled (aim unchanged).
int RacEvaluate(double aim[kAimCount]);
// The squareness and R0 procedures' completion of a parameter set with slot 0's reference and
// the routine aim compensation; 0.
int AdoptRac(double params[kAimCount]);
// The configuration file key of aim parameter i ("Azimuth beam TX" gives "azimuth_beam_tx").
std::string AimConfigKey(int i);
// Rewrites the 67 aim keys of slot 0's configuration file (a backup is kept); 1 saved, 2 not.
int SaveKinematicModel(const double aim[kAimCount]);

// "bksErr.dat" at path: the backsight errors of the spherical-target groups of the TAC raw file
// at rawPath, with the parameters aim. false when either file cannot be opened.
bool WriteBacksightErrors(const char* path, const char* rawPath, const double aim[kAimCount], int metricUnit);

}  // namespace vorn::qtune
