// The TAC raw file, its evaluation, the routine aim compensation's raw file, the small fits,
// conversions, tolerances and formatting, and the model's configuration file.
#include "vorn/qtune/tac_compute.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <utility>

#include "Qaim32.h"
#include "Qconf32.h"
#include "Qfit32.h"
#include "Qmem32.h"
#include "vorn/qtune/cal_ini.h"
#include "win/clock.h"

namespace vorn::qtune {

namespace {

// Turns raw sighting files into aim parameter sets and converts points between machine readings
// and target positions. The files are parsed into flat arrays, which the calibration library
// receives together with a working copy of the parameters; the copy goes back to the caller only
// after a successful run with finite values. The small fits drive a solver whose callback finds
// its data through the fit's argument list. The library's model number sits in the global
// qamModel, so the entry points that go through the model set it first.
constexpr double kArcSecond = 4.84813681109536e-6;
constexpr double kInchesPerMetre = 39.37007874015748;

int noProgress(const char*) { return 0; }

point toPoint(const double p[3]) { return point{p[0], p[1], p[2]}; }

qamTargetStru retroAt(const double cart[3]) {
  qamTargetStru t{};
  t.kind = 0;
  t.mode = 0;
  t.quadcell = 0;
  // Copies three doubles over the target field, which relies on its coordinates lying side by side
  // as x, y, z.
  std::memcpy(&t.target, cart, 3 * sizeof(double));
  return t;
}

// Target point (cartesian) of a machine reading through the model with prm (kAimCount values
// or more; the model writes its scratch entries, so it works on a copy).
void targetPoint(const double reading[3], const double* prm, double out[3]) {
  std::array<double, kAimCount> work;
  std::memcpy(work.data(), prm, sizeof(double) * kAimCount);
  // The reading is first converted as if the model had no corrections, to fill the target. The
  // library call then leaves the modelled point in the same field, from where it is copied out.
  point start = toPoint(reading);
  pointSphereToCart(&start);
  const double s[3] = {start.x, start.y, start.z};
  qamTargetStru t = retroAt(s);
  double obs[3] = {reading[0], reading[1], reading[2]};
  qamTargetFromMach(obs, work.data(), &t);
  std::memcpy(out, &t.target, 3 * sizeof(double));
}

std::vector<std::string> tokens(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// A whole token as a finite real.
bool real(const std::string& text, double& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  out = std::strtod(text.c_str(), &end);
  // The conversion must stop exactly at the end of the token, so "1.5x" fails, and so do "inf" and
  // "nan". The output may have been written even when the result is false.
  return end && *end == '\0' && std::isfinite(out);
}

// A whole token as a count 0..limit.
bool count(const std::string& text, size_t limit, int& out) {
  // Nine digits at most keep the value below 1,000,000,000, which fits an int. A sign is not a
  // digit, so "-1" and "+3" are both refused.
  if (text.empty() || text.size() > 9) return false;
  for (char c : text)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  const long v = std::strtol(text.c_str(), nullptr, 10);
  if (v < 0 || static_cast<size_t>(v) > limit) return false;
  out = static_cast<int>(v);
  return true;
}

bool allFinite(const double* v, int n) {
  for (int i = 0; i < n; ++i)
    if (!std::isfinite(v[i])) return false;
  return true;
}

// Makes a configuration key from a padded tag: trailing blanks go, inner blanks become underscores
// and letters become lower case, so "Ab Cd  " gives "ab_cd".
std::string lowerKey(const char* tag) {
  std::string k(tag);
  while (!k.empty() && k.back() == ' ') k.pop_back();
  for (char& c : k) c = c == ' ' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return k;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Model code and configuration file

void SetModelCode() { qamModel = 7300; }
int GetModelCode() { return qamModel; }

std::string GetConfigFileName() {
  if (!tracker) return {};
  // One byte longer than the field and zero-filled, so a name that fills the whole field still
  // ends in a terminator.
  char name[sizeof tracker[0].configfile + 1] = {};
  std::memcpy(name, tracker[0].configfile, sizeof tracker[0].configfile);
  return name;
}

// Copies the input without its old level entries into a temporary file, appends the four new ones
// and renames the result to outPath. Until that rename outPath keeps its old content, and a
// failure returns 1.
int WriteLevelConfig(const double level[kLevelCount], const char* outPath, const char* inPath) {
  std::ifstream in(inPath ? inPath : "", std::ios::binary);
  const std::string tmp = std::string(outPath ? outPath : "") + ".tmp";
  std::ofstream out;
  if (in) out.open(tmp, std::ios::binary | std::ios::trunc);
  if (!in || !out) {
    std::printf("Fail to open 'config file'\n");
    return 1;
  }
  for (std::string line; std::getline(in, line);) {
    // The key is the first word before the equals sign: "  level_scale = 1.5" gives "level_scale".
    // Whole keys are compared, so a longer key that merely starts with one of these names is kept.
    std::string key = line.substr(0, line.find('='));
    const auto b = key.find_first_not_of(" \t");
    key = b == std::string::npos ? std::string() : key.substr(b);
    key = key.substr(0, key.find_first_of(" \t\r"));
    if (key == "level_resolution" || key == "level_scale" || key == "level_scale_coeffc" || key == "level_scale_tempc")
      continue;
    out << line << '\n';
  }
  char buf[4][100];
  // The order in the file differs from the array: the resolution comes from level[3], then the
  // scale and its two companions from level[0] to level[2].
  std::snprintf(buf[0], sizeof buf[0], "level_resolution = %f\n", level[3]);
  std::snprintf(buf[1], sizeof buf[1], "level_scale = %f\n", level[0]);
  std::snprintf(buf[2], sizeof buf[2], "level_scale_coeffc = %f\n", level[1]);
  std::snprintf(buf[3], sizeof buf[3], "level_scale_tempc = %f\n", level[2]);
  for (const auto& l : buf) out << l;
  // Closing flushes the buffer, so a failed write shows in the stream state before the rename is
  // tried.
  out.close();
  if (!out || std::rename(tmp.c_str(), outPath) != 0) {
    std::remove(tmp.c_str());
    std::printf("Fail to open 'config file'\n");
    return 1;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Conversions, tolerances, formatting

void MachFromTarget(double p[3], const double aim[kAimCount]) {
  // Replaces a spherical target point by the reading the model expects for it. The target is
  // passed in cartesian form, while the observation starts out as the uncorrected spherical point.
  SetModelCode();
  std::array<double, kAimCount> work;
  std::memcpy(work.data(), aim, sizeof work);
  point c = toPoint(p);
  pointSphereToCart(&c);
  const double cart[3] = {c.x, c.y, c.z};
  qamTargetStru t = retroAt(cart);
  double obs[3] = {p[0], p[1], p[2]};
  qamMachFromTarget(&t, work.data(), obs);
  std::memcpy(p, obs, sizeof obs);
}

// The reverse of MachFromTarget, also in place: machine reading to modelled cartesian point, then
// back to distance and two angles.
void TargetFromMach(double reading[3], const double aim[kAimCount]) {
  SetModelCode();
  double cart[3];
  targetPoint(reading, aim, cart);
  point s = toPoint(cart);
  pointCartToSphere(&s);
  reading[0] = s.x, reading[1] = s.y, reading[2] = s.z;
}

void SphereToCart(double p[3]) {
  point q = toPoint(p);
  pointSphereToCart(&q);
  p[0] = q.x, p[1] = q.y, p[2] = q.z;
}

void CartToSphere(double p[3]) {
  point q = toPoint(p);
  pointCartToSphere(&q);
  p[0] = q.x, p[1] = q.y, p[2] = q.z;
}

double TransverseTolerance(double d) {
  // The terms are metres in cal.ini; the sum is formed in micrometres.
  const double a0 = CalReal(calkey::kTransverseAccuracy0) * 1e6, as = CalReal(calkey::kTransverseAccuracyScale) * 1e6;
  const double r0 = CalReal(calkey::kTransverseRepeatability0) * 1e6,
               rs = CalReal(calkey::kTransverseRepeatabilityScale) * 1e6;
  const double a = a0 + as * d, r = r0 + rs * d;
  // Four times the root sum square of both terms, returned in metres. With a = 30 and r = 40
  // micrometres the root is 50, so the tolerance is 200 micrometres, or 0.0002.
  return 4.0 * std::sqrt(a * a + r * r) * 1e-6;
}

// Grows linearly from a fixed floor: 0.0000254 at distance 0 and 0.0001254 at distance 18.
double R0Tolerance(double d) { return d * 0.0001 / 18.0 + 0.0000254; }

double PointDistance(const double a[3], const double b[3]) {
  const double v[3] = {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
  return VectorLength(v);
}

double VectorLength(const double v[3]) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

// Scales the combined angle difference by the distance to get a length: differences of 0.0003 and
// 0.0004 at distance 10 give 0.005. The angles are in radians and are not wrapped, so both must
// lie in the same turn.
double AngularError(const double reading[3], const double nominal[3]) {
  const double da = reading[1] - nominal[1], de = reading[2] - nominal[2];
  return std::sqrt(da * da + de * de) * reading[0];
}

std::string FormatInt(int n) { return std::to_string(n); }

std::string FormatReal(double x, int precision) {
  static const char* const kFormats[12] = {"%8.0lf",   "%8.1lf",   "%8.2lf",   "%8.3lf",    "%10.4lf",   "%10.5lf",
                                           "%15.6lf",  "%15.7lf",  "%15.8lf",  "%15.9lf",   "%15.10lf",  "%15.11lf"};
  // A precision from 0 to 11 picks a table entry, so 1.5 with precision 3 gives "   1.500".
  // Anything outside that range prints twelve decimals.
  const char* f = precision >= 0 && precision < 12 ? kFormats[precision] : "%10.12lf";
  // Large enough for the longest double: 309 digits before the point and twelve after it.
  char buf[400];
  std::snprintf(buf, sizeof buf, f, x);
  return buf;
}

// ---------------------------------------------------------------------------------------------
// Small fits

int FitRigidTransform(const point* nominal, point* measured, int n, point* residuals) {
  // Finds the scale and pose that carry the measured points onto the nominal ones. On an accepted
  // status, measured is overwritten with the moved points and residuals holds moved minus nominal;
  // otherwise both arrays stay as they were.
  if (n < 0) return -1;
  fitStru fit{};
  xfrm m;
  xfrmInitialize(&m);
  double scale = 1.0;
  int status = pointFitInitialize(0, 4, static_cast<unsigned>(n), 10, 1e-6, measured, nominal, nullptr, nullptr,
                                  &fit, &m, &scale);
  if (status < 0) return status;
  while (status == 0) status = pointFitImprove(&fit, &m, &scale);
  pointFitFree(&fit);
  if (status == 1 || status == 3 || status == 4) {
    for (int i = 0; i < n; ++i) {
      point& p = measured[i];
      // The scale is applied before the pose, and the residuals are taken from the point after
      // both.
      p.x *= scale, p.y *= scale, p.z *= scale;
      pointResolve(0, &m, &p);
      residuals[i] = point{p.x - nominal[i].x, p.y - nominal[i].y, p.z - nominal[i].z};
    }
  }
  return status;
}

int FitRigidTransformPairs(const SquarenessData& d, point residuals[5]) {
  // Limited to five, the size of the local arrays. The front and back sights of each point are
  // averaged directly here, without passing through the model.
  const int n = std::clamp<int>(d.n, 0, 5);
  point a[5], b[5];
  auto mean = [](const point& p, const point& q) { return point{(p.x + q.x) / 2, (p.y + q.y) / 2, (p.z + q.z) / 2}; };
  for (int i = 0; i < n; ++i) {
    a[i] = mean(d.aFront[i], d.aBack[i]);
    b[i] = mean(d.bFront[i], d.bBack[i]);
  }
  return FitRigidTransform(a, b, n, residuals);
}

namespace {

// What the solver callback needs for each evaluation. The pointers are borrowed from the caller of
// FitSquareness, and base changes between evaluations as steps are accepted.
struct SquarenessContext {
  const SquarenessData* data;
  double* base;
  int index;
};

// Target point of a cartesian reading through the model with trial; back readings turn to the
// back-sight form first.
point modelPoint(const point& reading, bool back, const double* trial) {
  point s = reading;
  pointCartToSphere(&s);
  // The back-sight form adds half a turn to the first angle and negates the second: (2, 0.3, 1.2)
  // becomes about (2, 3.4416, -1.2).
  if (back) {
    s.y += M_PI;
    s.z = -s.z;
  }
  const double r[3] = {s.x, s.y, s.z};
  double out[3];
  targetPoint(r, trial, out);
  return toPoint(out);
}

int evaluateSquareness(fitStru* fit) {
  // The solver calls this many times, so the argument list is rewound before the context pointer
  // is read from it.
  argListReset(&fit->args);
  SquarenessContext* c = nullptr;
  argListRead(&fit->args, sizeof c, &c);
  // Work sets of 70 doubles: the 67 aim parameters and zeros behind them.
  std::array<double, kWorkCount> trial{};
  std::memcpy(trial.data(), c->base, sizeof trial);
  // The solver's parameter is a step on top of the base value, not the value itself.
  trial[static_cast<size_t>(c->index)] += fit->prm[0];
  const SquarenessData& d = *c->data;
  const int n = std::clamp<int>(d.n, 0, 5);
  point a[5], b[5], res[5]{};
  for (int i = 0; i < n; ++i) {
    const point af = modelPoint(d.aFront[i], false, trial.data()), ab = modelPoint(d.aBack[i], true, trial.data());
    const point bf = modelPoint(d.bFront[i], false, trial.data()), bb = modelPoint(d.bBack[i], true, trial.data());
    a[i] = point{(af.x + ab.x) / 2, (af.y + ab.y) / 2, (af.z + ab.z) / 2};
    b[i] = point{(bf.x + bb.x) / 2, (bf.y + bb.y) / 2, (bf.z + bb.z) / 2};
  }
  FitRigidTransform(a, b, n, res);
  // Only the residual along z counts as a deviation. The x and y residuals of the rigid fit are
  // left out.
  for (int i = 0; i < n; ++i) fit->dev[i] = res[i].z;
  return 0;
}

}  // namespace

// Adjusts the one entry of base chosen by index and returns the number of iterations. An index
// outside the set returns 0 with base untouched.
int FitSquareness(const SquarenessData& data, double base[kWorkCount], int index) {
  if (index < 0 || index >= kWorkCount) return 0;
  SetModelCode();
  const int n = std::clamp<int>(data.n, 0, 5);
  SquarenessContext ctx{&data, base, index};
  SquarenessContext* pc = &ctx;
  fitStru fit{};
  fitInitialize(1, n, 10, 1e-10, evaluateSquareness, nullptr, &fit);
  fit.prm[0] = 0.0;
  fit.prmState[0] = 1;
  fit.nFree = 1;
  // The list is given the address of the pointer, so what it carries is the pointer itself. The
  // callback reads it back with the same size.
  argListPushPtr(&fit.args, sizeof pc, &pc);
  fitEvaluate(&fit);
  int status = fitTerminate(&fit);
  while (status == FIT_CONTINUE) {
    fitJacobean(&fit);
    fitUpdatePrm(&fit);
    // Each step is folded into base and the parameter goes back to zero, so the trial value stays
    // the same. With base at 0.010 and a step of 0.002, base becomes 0.012 and the step 0.
    base[index] += fit.prm[0];
    fit.prm[0] = 0.0;
    fitEvaluate(&fit);
    status = fitTerminate(&fit);
  }
  // Read before fitFree releases the fit.
  const int iterations = fit.iteration;
  argListFree(&fit.args);
  fitFree(&fit);
  return iterations;
}

namespace {

// Context for evaluateR0, alive only while FitR0 runs. The base array must reach index 68, beyond
// the aim parameters proper.
struct R0Context {
  const R0Data* data;
  double* base;
  int spare;
  double angle;
};

int evaluateR0(fitStru* fit) {
  argListReset(&fit->args);
  R0Context* c = nullptr;
  argListRead(&fit->args, sizeof c, &c);
  // All other parameters are zero here, so the model is evaluated with entries 18 and 68 alone.
  std::array<double, kWorkCount> trial{};
  trial[18] = c->base[18] + fit->prm[0];
  trial[68] = c->base[68] + fit->prm[1];
  // Distance between the modelled points of two slots. Each slot is turned into a reading with the
  // trial values added to its distance, and an outside slot is also put into back-sight form.
  auto pairDistance = [&](int s0, int s1, bool outside) {
    point p[2];
    for (int k = 0; k < 2; ++k) {
      point r = c->data->slot[k == 0 ? s0 : s1];
      pointCartToSphere(&r);
      if (outside) {
        // With a sine of 0.5, entry 18 at 0.002 and entry 68 at 0.01, the distance grows by 0.5 *
        // 2 * 0.002 + 0.01 = 0.012.
        r.x += std::sin(c->angle) * 2.0 * trial[18] + trial[68];
        r.y += M_PI;
        r.z = -r.z;
      } else {
        r.x += trial[68];
      }
      const double reading[3] = {r.x, r.y, r.z};
      double out[3];
      targetPoint(reading, trial.data(), out);
      p[k] = toPoint(out);
    }
    const double a[3] = {p[0].x, p[0].y, p[0].z}, b[3] = {p[1].x, p[1].y, p[1].z};
    return PointDistance(a, b);
  };
  const double d1 = pairDistance(0, 1, false), d2 = pairDistance(12, 13, false), d3 = pairDistance(18, 19, true);
  // The three pairs are compared with each other, so their true length need not be known. The
  // third difference is the sum of the first two, which leaves two independent conditions for the
  // two parameters.
  fit->dev[0] = d2 - d3;
  fit->dev[1] = d1 - d2;
  fit->dev[2] = d1 - d3;
  return 0;
}

}  // namespace

int FitR0(const R0Data& data, double base[kWorkCount], int spare, double angle, double devBefore[3],
          double devAfter[3]) {
  SetModelCode();
  R0Context ctx{&data, base, spare, angle};
  R0Context* pc = &ctx;
  fitStru fit{};
  fitInitialize(2, 3, 10, 1e-6, evaluateR0, nullptr, &fit);
  fit.prm[0] = fit.prm[1] = 0.0;
  fit.prmState[0] = fit.prmState[1] = 1;
  fit.nFree = 2;
  argListPushPtr(&fit.args, sizeof pc, &pc);
  fitEvaluate(&fit);
  // Taken before any step, so devBefore describes the base as the caller passed it in. devAfter
  // comes from the last evaluation.
  for (int j = 0; j < 3; ++j) devBefore[j] = fit.dev[j];
  int status = fitTerminate(&fit);
  while (status == FIT_CONTINUE) {
    fitJacobean(&fit);
    fitUpdatePrm(&fit);
    // As in FitSquareness, the accepted steps move into the caller's base and the solver starts
    // again from zero.
    base[18] += fit.prm[0];
    base[68] += fit.prm[1];
    fit.prm[0] = fit.prm[1] = 0.0;
    fitEvaluate(&fit);
    status = fitTerminate(&fit);
  }
  for (int j = 0; j < 3; ++j) devAfter[j] = fit.dev[j];
  const int iterations = fit.iteration;
  argListFree(&fit.args);
  fitFree(&fit);
  return iterations;
}

// Takes three spherical points and gives them back as cartesian coordinates in the new frame. The
// origin output is the old frame's zero point, seen from the new one.
void FitFrameFromThree(double points[3][3], double origin[3]) {
  point p[3];
  for (int i = 0; i < 3; ++i) {
    p[i] = toPoint(points[i]);
    pointSphereToCart(&p[i]);
  }
  // X along the line, Z up: the frame's XY plane holds the level direction across the line
  // (up x X), so Y runs level across the line and Z up.
  const point& from = p[0].y > 0 ? p[0] : p[1];
  const point& other = p[0].y > 0 ? p[1] : p[0];
  const double ax = other.x - from.x, ay = other.y - from.y;
  // A level vector square to the line: a line running (3, 4) in plan gives (-4, 3, 0), whose dot
  // product with it is 0.
  const uector across{-ay, ax, 0.0};
  xfrm f;
  xfrmInitialize(&f);
  // The frame must be complete before the loop below, because from and other refer to elements of
  // p that the loop overwrites.
  xfrmFromOriginPointUector(&from, &other, &across, &f);
  for (int i = 0; i < 3; ++i) {
    pointResolve(0, &f, &p[i]);
    points[i][0] = p[i].x, points[i][1] = p[i].y, points[i][2] = p[i].z;
  }
  point o{0.0, 0.0, 0.0};
  pointResolve(0, &f, &o);
  origin[0] = o.x, origin[1] = o.y, origin[2] = o.z;
}

// ---------------------------------------------------------------------------------------------
// TAC raw file and its evaluation

bool ReadTacRaw(const char* path, TacGroups& out) {
  // Cleared first, so a file that cannot be opened leaves no old groups behind. True means only
  // that the file opened: reading ends at the first bad group, and the list may be empty.
  out = TacGroups{};
  std::ifstream in(path);
  if (!in) return false;
  // Groups of three lines; the group sizes come from the file itself.
  std::string l1, l2, l3;
  while (std::getline(in, l1)) {
    if (tokens(l1).empty()) continue;  // tolerate blank lines between groups
    if (!std::getline(in, l2)) break;
    const auto a = tokens(l1), b = tokens(l2);
    double f[3], k[3];
    if (a.size() < 4 || b.size() < 4 || !real(a[1], f[0]) || !real(a[2], f[1]) || !real(a[3], f[2]) ||
        !real(b[1], k[0]) || !real(b[2], k[1]) || !real(b[3], k[2]))
      break;  // an incomplete or malformed group ends the reading
    out.kind.push_back(a[0] == "R" ? 1 : 0);
    out.face.push_back(1);
    // Six values for each group: the three of the front sight, then the three of the back sight.
    out.obs.insert(out.obs.end(), {f[0], f[1], f[2], k[0], k[1], k[2]});
    // The third line is a separator and its content is ignored. It may be absent after the last
    // group.
    std::getline(in, l3);
  }
  return true;
}

bool WriteTacRawGroup(const char* path, bool mirror, const double front[3], const double back[3], double error) {
  FILE* f = std::fopen(path, "a");
  if (!f) return false;
  std::fprintf(f, "%s   %15.8f%15.8f%15.8f\n", mirror ? "M" : "R", front[0], front[1], front[2]);
  // The error value is a fifth column for the reader of the file; ReadTacRaw takes only the three
  // numbers before it.
  std::fprintf(f, "%s   %15.8f%15.8f%15.8f%15.8f\n", "U", back[0], back[1], back[2], error);
  std::fprintf(f, "\n");
  const bool ok = std::ferror(f) == 0;
  // Buffered data may first fail to reach the disk on closing, so the result of fclose counts as
  // well. The file is closed even after an earlier error.
  return std::fclose(f) == 0 && ok;
}

int RunTacCalibration(const char* path, double start[kAimCount], int part) {
  SetModelCode();
  TacGroups g;
  if (!ReadTacRaw(path, g)) {
    std::printf("Fail to open a file!\n");
    return -1;
  }
  if (g.count() == 0) return -1;
  // The record points into the vectors of g, which must therefore outlive the calibration call.
  calBacksightStru rec{g.count(), g.kind.data(), g.face.data(), g.obs.data()};
  std::array<double, kAimCount> prm;
  std::memcpy(prm.data(), start, sizeof prm);
  const int rc = part == 1 ? calcTicCalPrms(7300, noProgress, &rec, prm.data())
                           : calcAimCalPrms(7300, noProgress, &rec, prm.data());
  // A negative code or a value that is not finite is refused here, before start is touched.
  if (rc < 0 || !allFinite(prm.data(), kAimCount)) return -1;
  std::memcpy(start, prm.data(), sizeof prm);
  return 0;
}

// Starts from the reference set and takes only entries 51 to 53 from result, which is input and
// output at once. On failure result keeps what the caller had in it.
int TacCompute(double result[kAimCount], int withRac, int part) {
  std::array<double, kAimCount> set{};
  GetReferenceAimPrms(set.data());
  for (int i = 51; i <= 53; ++i) set[static_cast<size_t>(i)] = result[i];
  set[13] = set[14] = 0.0;
  if (withRac)
    for (int i = 24; i <= 40; ++i) set[static_cast<size_t>(i)] = 0.0;
  if (RunTacCalibration(kTacRawFile, set.data(), part) != 0) {
    std::printf("Error on TAC calculation.\n");
    return -1;
  }
  if (withRac) {
    // RacEvaluate changes its argument, so it works on a copy and the combining call can still see
    // the calibrated set beside it.
    std::array<double, kAimCount> copy = set;
    if (RacEvaluate(copy.data()) != 0) return -1;
    KMCalcFullAimCompDiff(copy.data(), set.data());
  }
  std::memcpy(result, set.data(), sizeof set);
  return 0;
}

namespace {

bool blank(const std::string& line) { return tokens(line).empty(); }

// The three blocks of "RacRaw.dat"; every count is checked against the lines present. Blank
// lines and the heading Qsight writes before the test path, and blank lines before the
// off-axis count, are passed over.
bool readRac(std::istream& in, RacRaw& r) {
  // The whole file is read first, so the counts can be checked against the number of lines and the
  // headings can be looked at before they are consumed.
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  size_t at = 0;
  auto next = [&](std::vector<std::string>& w) {
    if (at >= lines.size()) return false;
    w = tokens(lines[at++]);
    return true;
  };
  auto skipBlank = [&] {
    while (at < lines.size() && blank(lines[at])) ++at;
  };
  std::vector<std::string> w;
  int n1 = 0, n3 = 0;
  if (!next(w) || w.size() < 5 || !count(w[4], lines.size(), n1)) return false;
  // Steps over the column heading; only its presence is checked.
  if (!next(w)) return false;
  for (int k = 0; k < n1; ++k) {
    double v[6];
    if (!next(w) || w.size() < 8) return false;
    // Tokens 1 to 3 are the first three values and tokens 5 to 7 the second three. Token 4 between
    // them is the face letter.
    for (int i = 0; i < 3; ++i)
      if (!real(w[1 + i], v[i]) || !real(w[5 + i], v[3 + i])) return false;
    r.kind.push_back(w[0] == "R" ? 1 : 0);
    r.face.push_back(w[4] == "U" ? 1 : 0);
    r.obs.insert(r.obs.end(), v, v + 6);
  }
  skipBlank();
  double first = 0.0;
  // A line whose first token is not a number is taken as the heading and skipped, while one
  // starting with "0.5" is already the first row. The blank lines are gone by now, so front() has
  // a token to return.
  if (at < lines.size() && !real(tokens(lines[at]).front(), first)) ++at;  // the heading
  for (int k = 0; k < 9; ++k) {
    if (!next(w) || w.size() < 10) return false;
    double v[10];
    for (int i = 0; i < 10; ++i)
      if (!real(w[i], v[i])) return false;
    // Each of the nine rows carries two angles followed by eight readings.
    r.angles.insert(r.angles.end(), v, v + 2);
    r.readings.insert(r.readings.end(), v + 2, v + 10);
  }
  skipBlank();
  if (!next(w) || w.size() < 6 || !count(w[5], lines.size(), n3)) return false;
  if (!next(w)) return false;
  for (int k = 0; k < n3; ++k) {
    if (!next(w) || w.size() < 9) return false;
    double p[3], a[2], u[2];
    for (int i = 0; i < 3; ++i)
      if (!real(w[1 + i], p[i])) return false;
    if (!real(w[5], a[0]) || !real(w[6], a[1]) || !real(w[7], u[0]) || !real(w[8], u[1])) return false;
    // Unlike the first block, where any other letter counts as 0, an unknown kind or face letter
    // here fails the whole file.
    if (w[0] != "R" && w[0] != "M") return false;
    if (w[4] != "U" && w[4] != "D") return false;
    r.targetKind.push_back(w[0] == "R" ? 0 : 2);
    r.quadcell.push_back(w[4] == "U" ? 0 : 1);
    r.xyz.insert(r.xyz.end(), p, p + 3);
    r.offAngles.insert(r.offAngles.end(), a, a + 2);
    r.offReadings.insert(r.offReadings.end(), u, u + 2);
  }
  return true;
}

}  // namespace

bool ReadRacRaw(const char* path, RacRaw& out) {
  out = RacRaw{};
  std::ifstream in(path);
  if (!in) return false;
  // Parsed into a local first, so a malformed file leaves out empty rather than half filled.
  RacRaw r;
  if (!readRac(in, r)) return false;
  out = std::move(r);
  return true;
}

int RacEvaluate(double aim[kAimCount]) {
  SetModelCode();
  // Tested separately so that a missing file prints a message. A malformed one returns -1 without
  // any.
  if (!std::ifstream(kRacRawFile)) {
    std::printf("Fail to open a file!\n");
    return -1;
  }
  RacRaw r;
  if (!ReadRacRaw(kRacRawFile, r)) return -1;
  std::vector<qamTargetStru> targets;
  for (size_t i = 0; i < r.targetKind.size(); ++i) {
    qamTargetStru t{};
    t.kind = r.targetKind[i];
    t.mode = 0;
    t.quadcell = r.quadcell[i];
    // The coordinates lie in one flat array, three to a target, so target 2 starts at element 6.
    std::memcpy(&t.target, &r.xyz[3 * i], 3 * sizeof(double));
    targets.push_back(t);
  }
  // These three records borrow the vectors of r and targets, and none of those may be resized
  // before the calculation is done.
  calBacksightStru b{static_cast<int>(r.kind.size()), r.kind.data(), r.face.data(), r.obs.data()};
  calTestPathStru t{9, r.angles.data(), r.readings.data()};
  calOffAxisStru o{static_cast<int>(targets.size()), targets.data(), r.offAngles.data(), r.offReadings.data()};
  std::array<double, kAimCount> prm;
  std::memcpy(prm.data(), aim, sizeof prm);
  if (calcOnAxisPrms(7300, noProgress, &b, &t, &o, prm.data()) < 0 || !allFinite(prm.data(), kAimCount)) return -1;
  std::memcpy(aim, prm.data(), sizeof prm);
  return 0;
}

// Rebuilds params from the reference set, keeping only entries 4, 6, 18 and 19 of what was passed
// in. If the evaluation fails, the set goes on without the compensation and the return is still 0.
int AdoptRac(double params[kAimCount]) {
  std::array<double, kAimCount> work{};
  GetReferenceAimPrms(work.data());
  for (int i : {4, 6, 18, 19}) work[static_cast<size_t>(i)] = params[i];
  if (work[24] != 0.0 && work[2] != 0.0) {
    std::array<double, kAimCount> copy = work;
    if (RacEvaluate(copy.data()) == 0) KMCalcFullAimCompDiff(copy.data(), work.data());
  }
  // Cleared after the compensation step, so whatever that step put into these two entries does not
  // survive.
  work[34] = work[35] = 0.0;
  std::memcpy(params, work.data(), sizeof work);
  return 0;
}

std::string AimConfigKey(int i) {
  if (i < 0 || i >= kAimCount) return {};
  return lowerKey(qamParameterTag[i]);
}

int SaveKinematicModel(const double aim[kAimCount]) {
  setModelGlobals(7300, nullptr);
  // The names point into these strings, so the list gets its full size at once and does not grow
  // while the pointers are in use.
  std::vector<std::string> keys(kAimCount);
  std::vector<const char*> names(kAimCount);
  for (int i = 0; i < kAimCount; ++i) {
    keys[static_cast<size_t>(i)] = AimConfigKey(i);
    names[static_cast<size_t>(i)] = keys[static_cast<size_t>(i)].c_str();
  }
  // Turns the library's zero for success into 1 and any other code into 2.
  return tkr_modify_config_file(0, kAimCount, names.data(), aim) == 0 ? 1 : 2;
}

bool WriteBacksightErrors(const char* path, const char* rawPath, const double aim[kAimCount], int metricUnit) {
  TacGroups g;
  // The raw data is read before the report is opened, so an unreadable raw file does not empty an
  // existing report.
  if (!ReadTacRaw(rawPath, g)) return false;
  FILE* f = std::fopen(path, "w");
  if (!f) return false;
  win::SYSTEMTIME st{};
  win::GetLocalTime(&st);
  std::fprintf(f, "%02d/%02d/%02d  %02d:%02d:%02d\n", st.wMonth, st.wDay, st.wYear % 100, st.wHour, st.wMinute,
               st.wSecond);
  std::fprintf(f, "TAC measurement\n");
  std::fprintf(f, "Back sight errors after compensation\n\n");
  std::fprintf(f, metricUnit == 1 ? "num  type  dist(m) AZ(deg) El(deg) dT(arcsec) dP(arcsec)  Total(mm)\n"
                                  : "num  type  dist(ft) AZ(deg) El(deg) dT(arcsec) dP(arcsec)  Total(in)\n");
  std::fprintf(f, "%s\n", std::string(70, '-').c_str());
  for (int k = 0; k < g.count(); ++k) {
    // Only groups of kind R are listed. The printed number is the group's index in the raw file,
    // so it can skip values.
    if (g.kind[static_cast<size_t>(k)] != 1) continue;
    const double* o = g.obs.data() + 6 * k;
    // Each face through the model: both give the target point, front-sight form.
    double front[3] = {o[0], o[1], o[2]}, back[3] = {o[3], o[4], o[5]};
    TargetFromMach(front, aim);
    TargetFromMach(back, aim);
    double dAz = front[1] - back[1];
    // Brings the difference back into half a turn either way: 3.1 against -3.1 gives 6.2, which
    // becomes about -0.083.
    if (dAz > M_PI) dAz -= 2 * M_PI;
    if (dAz < -M_PI) dAz += 2 * M_PI;
    const double dT = dAz / kArcSecond, dP = (front[2] - back[2]) / kArcSecond;
    // The angle differences times the distance are lengths across the line of sight, combined here
    // into one.
    const double total = std::hypot(dAz * front[0], (front[2] - back[2]) * front[0]);
    const double dist = metricUnit == 1 ? front[0] : front[0] * 10.0 / 3.0;
    std::fprintf(f, "%2d     R%8.1f %8.0f %7.0f %10.1f %10.1f %10.5f\n", k, dist, front[1] * 180.0 / M_PI,
                 front[2] * 180.0 / M_PI, dT, dP, total * (metricUnit == 1 ? 1000.0 : kInchesPerMetre));
  }
  const bool ok = std::ferror(f) == 0;
  return std::fclose(f) == 0 && ok;
}

}  // namespace vorn::qtune
