// The simulated tracker head: pointing state, measurements through the aim model, readouts.
#include "simtcu/instrument.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>

#include "Qaim32.h"
#include "kine_state.h"
#include "qlinkproto/parm_table.h"
#include "qlinkproto/tcu_path.h"

namespace vorn::simtcu {

// Plays the tracker head behind a simulated controller: command lines change a pointing state, and
// two data paths answer with binary records built from it. Taking a target runs its room point
// through the aim model with the head's true parameters; a measurement repeats that calculation,
// adds noise, and may be corrected with the parameters stored in the controller. Pointing, nest
// list and counters share one mutex, which the entry points take and helpers such as lockOn,
// moveTo and updateStatus expect to be held. Install comes before the first command, because it
// loads the model and locks the head on nest 0.
const std::array<KinematicId, 40> kKinematicIds = {{
    {0, 292},  {1, 293},  {2, 294},  {3, 295},  {4, 296},  {5, 297},  {6, 298},  {7, 299},
    {8, 300},  {9, 301},  {10, 369}, {11, 111}, {12, 69},  {13, 325}, {14, 326}, {16, 112},
    {18, 302}, {19, 303}, {20, 304}, {21, 305}, {22, 306}, {23, 307}, {24, 310}, {25, 311},
    {26, 312}, {27, 313}, {28, 314}, {29, 315}, {30, 316}, {31, 317}, {32, 318}, {33, 319},
    {36, 320}, {37, 321}, {38, 322}, {39, 323}, {40, 324}, {41, 308}, {42, 309}, {53, 327},
}};

namespace {

constexpr double kArcSecond = 4.84813681109536e-6;
constexpr double kModelMarker = 5.428;  // 369: the controller holds a kinematic model

// The cast to unsigned char matters because toupper is undefined for negative values, which a
// plain char above 127 can be.
std::string upper(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

std::vector<std::string> words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The whole text must be one finite number, so "1.5x", "inf" and an empty text fail. On failure
// the output may already hold a partial value, so a caller that wants a default has to set it
// again, as the "fr" command does.
bool number(const std::string& text, double& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  out = std::strtod(text.c_str(), &end);
  return end && *end == '\0' && std::isfinite(out);
}

// The zenith angle counts from the +z axis. The back-sight pair (az + pi, -zen) gives the same
// point as (az, zen), since the two sign changes cancel.
void cartesian(double d, double az, double zen, double p[3]) {
  p[0] = d * std::sin(zen) * std::cos(az);
  p[1] = d * std::sin(zen) * std::sin(az);
  p[2] = d * std::cos(zen);
}

// {distance, azimuth, zenith} of a point, front sight.
std::array<double, 3> spherical(const double p[3]) {
  const double d = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
  // A point at the origin has no direction, and the division below needs a nonzero distance.
  if (d < 1e-14) return {0.0, 0.0, 0.0};
  // Rounding can push the ratio slightly past 1, where acos would return NaN, hence the clamp. The
  // zenith comes out in 0..pi, so this form can't express a back sight by itself.
  return {d, std::atan2(p[1], p[0]), std::acos(std::clamp(p[2] / d, -1.0, 1.0))};
}

// Shifts the angle by whole turns until it lies within pi of the reference. With angle 6.2 and
// reference 0.1 the gap is 6.1, so one turn comes off and the result is about -0.083.
double near(double angle, double reference) {
  while (angle - reference > M_PI) angle -= 2 * M_PI;
  while (angle - reference < -M_PI) angle += 2 * M_PI;
  return angle;
}

// Low byte first, whatever the host's byte order; putDouble copies the host's own bytes, so the
// two agree on a little-endian host.
void putU16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

void putDouble(std::string& out, double v) {
  char b[8];
  std::memcpy(b, &v, 8);
  out.append(b, 8);
}

qamTargetStru makeTarget(const double point[3], int kind, int quadcell) {
  qamTargetStru t{};
  t.kind = kind;
  t.mode = 0;
  t.quadcell = quadcell;
  // Relies on the target member starting with three consecutive doubles x, y, z. Fields not set
  // here stay zero from the initialiser.
  std::memcpy(&t.target, point, 3 * sizeof(double));
  return t;
}

// Path text ("\OPERS\MEASURE\DISPLAY.ARG", upper case) to the controller's file identifier.
uint32_t fileIdOfPath(const std::string& path) {
  // Built once, on the first call. When two files share the same path text, emplace keeps the id
  // that came first in the table.
  static const std::map<std::string, uint32_t> byPath = [] {
    std::map<std::string, uint32_t> m;
    for (int i = 0; i < qlink::kTcuFileCount; ++i) {
      const uint32_t id = qlink::kTcuFiles[i].fileId;
      qlink::TcuPath p(id);
      const std::string text = upper(std::string(p.pathText()) + p.fileName());
      m.emplace(text, id);
    }
    return m;
  }();
  auto it = byPath.find(upper(path));
  // 0 stands for an unknown path, and displayIds drops such lines.
  return it == byPath.end() ? 0 : it->second;
}

}  // namespace

// Order and repeated names are kept, so callers decide which one wins. Names are upper-cased while
// values keep their case, and the split is at the first '=': "a = b=c" gives "A" and "b=c". A CR
// LF pair yields an extra empty line, which has no '=' and is skipped.
std::vector<std::pair<std::string, std::string>> argumentLines(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t b = 0;
  while (b < text.size()) {
    size_t e = text.find_first_of("\r\n", b);
    if (e == std::string::npos) e = text.size();
    const std::string line = text.substr(b, e - b);
    b = e + 1;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = upper(trim(line.substr(0, eq)));
    if (name.empty()) continue;
    out.emplace_back(name, trim(line.substr(eq + 1)));
  }
  return out;
}

// The order of the ids fixes the order of the fields in a record. A line whose file or name can't
// be resolved is left out and takes up no bytes, so later fields move forward.
std::vector<uint32_t> displayIds(const std::string& text) {
  std::vector<uint32_t> ids;
  for (const auto& [name, path] : argumentLines(text)) {
    const uint32_t file = fileIdOfPath(path);
    if (file == 0) continue;
    const qlink::ParmRow* row = qlink::parmRowByNameInFile(name.c_str(), file);
    if (row && upper(row->name) == name) {
      const uint32_t id = row->id;  // packed row: copy before binding a reference
      ids.push_back(id);
    }
  }
  return ids;
}

Instrument::Instrument(InstrumentOptions options) : opt_(options), rng_(options.seed) {
  p_.azimuth = opt_.homeAzimuth;
  p_.elevation = opt_.homeElevation;
  p_.distance = opt_.homeDistance;
  double home[3];
  cartesian(opt_.homeDistance, opt_.homeAzimuth, opt_.homeElevation, home);
  // Nest 0 is the home nest. Home, the start-up calibration and install address it by that index,
  // so it has to stay first.
  nests_.push_back({{home[0], home[1], home[2]}, 0});
}

void Instrument::install(Controller& c) {
  // The aim model keeps its settings in globals shared by the whole process, so they are loaded
  // only when another model is active.
  if (qamModel != 7300) setModelGlobals(7300, nullptr);
  for (const KinematicId& k : kKinematicIds) {
    // Index 10 belongs to id 369, which holds the model marker instead of an aim parameter and is
    // written separately below.
    if (k.aim == 10) continue;
    c.setParam(k.id, Param::ofDouble(opt_.storedPrm[static_cast<size_t>(k.aim)]));
  }
  c.setParam(369, Param::ofDouble(opt_.modelStored ? kModelMarker : 0.0));
  c.setParam(kLevelScaleId, Param::ofDouble(opt_.levelScale));
  c.setParam(kLevelCoeffId, Param::ofDouble(opt_.levelCoeff));
  c.setParam(kLevelTempCId, Param::ofDouble(opt_.levelTempC));
  c.setParam(kLevelTempId, Param::ofDouble(opt_.temperature));
  c.setParam(65, Param::ofDouble(opt_.temperature, 3));
  c.setParam(120, Param::ofDouble(temperatureCounts(), 3));
  c.setParam(kQuadUseId, Param::ofInt(1));  // upstream
  std::lock_guard<std::mutex> g(m_);
  // Parameters and aperture targets are set up before the lock, because lockOn consults the
  // controller for the quadcell setting. The status word comes last, as it reflects the lock.
  installAimTargets(c);
  lockOn(c, 0);  // at rest on its home nest
  updateStatus(c);
}

std::shared_ptr<Instrument> attachInstrument(Controller& c, InstrumentOptions options) {
  auto inst = std::make_shared<Instrument>(options);
  // Install runs before the hooks are set, so the controller can't call into a head that has no
  // parameters or target yet.
  inst->install(c);
  c.setHooks(inst);
  return inst;
}

Pointing Instrument::pointing() const {
  std::lock_guard<std::mutex> g(m_);
  return p_;
}

std::vector<Nest> Instrument::nests() const {
  std::lock_guard<std::mutex> g(m_);
  return nests_;
}

// Returns the index that moveNest expects. Nests are appended and not removed here, so the index
// stays valid. Adding one doesn't make the head look for it.
int Instrument::addNest(const double point[3], int kind) {
  std::lock_guard<std::mutex> g(m_);
  nests_.push_back({{point[0], point[1], point[2]}, kind});
  return static_cast<int>(nests_.size()) - 1;
}

// A tracking head follows its nest to the new place. Otherwise the angles stay put, and the lock
// survives only while the end of the beam is within captureRadius of the moved nest. An index out
// of range changes nothing.
void Instrument::moveNest(Controller& c, int k, const double point[3]) {
  std::lock_guard<std::mutex> g(m_);
  if (k < 0 || k >= static_cast<int>(nests_.size())) return;
  Nest& n = nests_[static_cast<size_t>(k)];
  n.point[0] = point[0], n.point[1] = point[1], n.point[2] = point[2];
  if (p_.locked && p_.nest == k) {
    if (p_.servo == "TRACK") {
      lockOn(c, k);
    } else {
      double beam[3];
      cartesian(p_.distance, p_.azimuth, p_.elevation, beam);
      const double dx = beam[0] - point[0], dy = beam[1] - point[1], dz = beam[2] - point[2];
      if (std::sqrt(dx * dx + dy * dy + dz * dz) > opt_.captureRadius) {
        p_.locked = false;
        p_.nest = -1;
      }
    }
  }
  updateStatus(c);
}

void Instrument::breakBeam(Controller& c) {
  std::lock_guard<std::mutex> g(m_);
  // The angles and distance stay as they were. With an aperture target mounted, updateStatus still
  // reports a returned beam.
  p_.locked = false;
  p_.nest = -1;
  updateStatus(c);
}

int Instrument::recordsSent() const {
  std::lock_guard<std::mutex> g(m_);
  return records_;
}

int Instrument::startups() const {
  std::lock_guard<std::mutex> g(m_);
  return startups_;
}

int Instrument::saves() const {
  std::lock_guard<std::mutex> g(m_);
  return saves_;
}

// Gives the noise-free reading for a room point. The sight reaches the aim model only through the
// starting angles in obs, so the switch to back sight must come before the model call.
std::array<double, 3> Instrument::rawObservation(const double point[3], int kind, int quadcell, bool back) const {
  std::array<double, kAimCount> prm = opt_.truePrm;  // the 7300 body writes 63..66
  qamTargetStru t = makeTarget(point, kind, quadcell);
  std::array<double, 3> obs = spherical(point);
  if (back) {
    const double in[2] = {obs[1], obs[2]};
    double out[2];
    sightFrontToBack(in, out);
    obs[1] = out[0];
    obs[2] = out[1];
  }
  qamMachFromTarget(&t, prm.data(), obs.data());
  return obs;
}

// Reads the controller afresh on each call, so a parameter changed there counts in the next
// correction. Indices with no table entry, or whose id the controller doesn't hold, stay 0.
std::array<double, kAimCount> Instrument::storedModel(const Controller& c) {
  std::array<double, kAimCount> prm{};
  for (const KinematicId& k : kKinematicIds) {
    if (k.aim == 10) continue;
    if (auto p = c.param(k.id)) prm[static_cast<size_t>(k.aim)] = p->asDouble();
  }
  return prm;
}

// The reading swings around mid-scale 32768 as the head turns. With a scale of 2 at the reference
// temperature, a tilt of 10 arc-seconds in x and none in y, it is 32748 at azimuth 0 and 32788 at
// azimuth pi.
double Instrument::levelPosition(double azimuth) const {
  const double s = -(opt_.levelScale + opt_.levelCoeff * (opt_.temperature - opt_.levelTempC));
  const double rx = s * opt_.tiltX / kArcSecond, ry = s * opt_.tiltY / kArcSecond;
  return 32768.0 + rx * std::cos(azimuth) + ry * std::sin(azimuth);
}

// Maps 0..50 linearly onto 0..65535, so 20 gives 26214. The result is neither rounded nor clamped.
double Instrument::temperatureCounts() const { return opt_.temperature * 65535.0 / 50.0; }

void Instrument::updateStatus(Controller& c) {
  // Clears the four bits this method owns and keeps the controller's others. A locked, tracking
  // head then adds 0x0012, 0x0080 and 0x0100, together 0x0192; an unlocked one in NOTRACK adds
  // just 0x0100.
  uint16_t st = c.status() & static_cast<uint16_t>(~(0x0002 | 0x0010 | 0x0080 | 0x0100));
  const bool beam = p_.locked || aperture_ >= 0;  // an aperture target always returns the beam
  if (beam) st |= 0x0012;
  if (beam && p_.servo == "TRACK") st |= 0x0080;
  if (p_.servo != "OFF") st |= 0x0100;
  c.setStatus(st);
}

// Returns the nearest nest within the radius, or -1. A nest exactly at the radius counts, and of
// two equally near the later one wins.
int Instrument::nestNear(const double point[3], double radius) const {
  int best = -1;
  double bestDist = radius;
  for (size_t i = 0; i < nests_.size(); ++i) {
    const double dx = nests_[i].point[0] - point[0], dy = nests_[i].point[1] - point[1],
                 dz = nests_[i].point[2] - point[2];
    const double d = std::sqrt(dx * dx + dy * dy + dz * dz);
    if (d <= bestDist) {
      bestDist = d;
      best = static_cast<int>(i);
    }
  }
  return best;
}

// Locks on nest k in the current sight; the head's angles follow the target.
void Instrument::lockOn(Controller& c, int k) {
  p_.nest = k;
  p_.locked = true;
  const Nest& n = nests_[static_cast<size_t>(k)];
  const int quad = quadcellInUse(c);
  // The pointing takes the reading without noise or distance offset; measureLocked computes its
  // own observation and adds both there.
  const auto obs = rawObservation(n.point, n.kind, quad, p_.back);
  p_.distance = obs[0];
  p_.azimuth = obs[1];
  p_.elevation = obs[2];
}

// An empty return means success; otherwise it is the refusal text. Arguments are checked before
// the pointing changes, so a refused move leaves the head where it was.
std::string Instrument::moveTo(Controller& c, const std::vector<std::string>& w) {
  if (w.size() < 6) return "501 Bad arguments";
  double az, el, dist;
  std::string distText = w[3];
  // A trailing '?' on the distance is dropped, so "5?" reads as 5; a leading 'c' on the kind is
  // dropped likewise, so "c3" reads as 3.
  if (!distText.empty() && distText.back() == '?') distText.pop_back();
  const std::string flag = w[4];
  std::string kindText = w[5];
  const bool controllerModel = !kindText.empty() && (kindText[0] == 'c' || kindText[0] == 'C');
  if (controllerModel) kindText.erase(0, 1);
  double kindValue;
  if (!number(w[1], az) || !number(w[2], el) || !number(distText, dist) || !number(kindText, kindValue) ||
      (flag != "a" && flag != "r"))
    return "501 Bad arguments";
  if (flag == "r") {
    az += p_.azimuth;
    el += p_.elevation;
    dist += p_.distance;
  }
  // Kind 3: corrected coordinates, which are the room's; kind 2: the head's raw angles.
  double point[3];
  cartesian(dist, az, el, point);
  // A negative elevation selects back sight, matching the (az + pi, -zen) form, and has to be set
  // before lockOn uses it.
  p_.back = el < 0;
  p_.azimuth = az;
  p_.elevation = el;
  p_.distance = dist;
  p_.locked = false;
  p_.nest = -1;
  if (aperture_ >= 0) return {};  // the beam ends on the aperture target
  if (p_.servo == "TRACK" && dist > 1e-3) {
    // The reach grows with distance: at 8 the second term is 0.008. If no nest is that close, one
    // is created at the commanded point, so a tracking move beyond the minimum distance ends
    // locked.
    int k = nestNear(point, std::max(opt_.captureRadius, 1e-3 * dist));
    if (k < 0) {
      nests_.push_back({{point[0], point[1], point[2]}, targetKind_});
      k = static_cast<int>(nests_.size()) - 1;
    } else {
      // A reused nest takes the currently selected target kind, except the home nest, which keeps
      // kind 0.
      nests_[static_cast<size_t>(k)].kind = k == 0 ? 0 : targetKind_;
    }
    lockOn(c, k);
  } else if (dist > 1e-3) {
    // Without tracking the beam stays where it was sent; a target within reach still returns it.
    const int k = nestNear(point, opt_.captureRadius);
    if (k >= 0) {
      p_.nest = k;
      p_.locked = true;
    }
  }
  return {};
}

// A returned text is a refusal. No value covers both a line this head doesn't handle and one it
// carried out.
std::optional<std::string> Instrument::command(Controller& c, const std::string& line) {
  const std::vector<std::string> w = words(line);
  if (w.empty()) return std::nullopt;
  std::string verb = w[0];
  for (auto& ch : verb) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  static const char* const kVerbs[] = {"moveto", "backsight", "home", "fr",     "slew",   "sd",
                                       "servo",  "level",     "rtrace", "target", "savecfg", "calibrate",
                                       "shutter"};
  if (std::none_of(std::begin(kVerbs), std::end(kVerbs), [&](const char* v) { return verb == v; }))
    return std::nullopt;
  if (c.reply(verb).kind != ReplyKind::Ok) return std::nullopt;  // the knob answers; nothing moves
  const std::string arg = w.size() > 1 ? w[1] : std::string();
  if (verb == "calibrate" && !isStartupCalibration(arg)) return std::nullopt;
  std::lock_guard<std::mutex> g(m_);
  operatorSees(verb, arg);
  // The nest remembered by "servo NOTRACK" survives only these four verbs; any other command
  // handled here forgets it.
  if (verb != "servo" && verb != "target" && verb != "shutter" && verb != "sd") resumeNest_ = -1;
  std::string refusal;
  if (verb == "moveto") {
    refusal = moveTo(c, w);
  } else if (verb == "backsight") {
    if (!p_.locked) {
      refusal = kNoTarget;
    } else {
      // The sight flips before the lock is renewed, so the new angles are computed for the other
      // face on the same nest.
      p_.back = !p_.back;
      lockOn(c, p_.nest);
    }
  } else if (verb == "calibrate") {
    // The start-up calibration ends with the head on its home nest in front sight.
    p_.back = false;
    nests_[0].kind = 0;
    lockOn(c, 0);
    ++startups_;
  } else if (verb == "home") {
    p_.back = upper(arg) == "BACK";
    nests_[0].kind = 0;
    lockOn(c, 0);
  } else if (verb == "fr") {
    double radius = 0;
    if (!number(arg, radius)) radius = 0;
    double beam[3];
    cartesian(p_.distance, p_.azimuth, p_.elevation, beam);
    // A missing or unreadable radius counts as 0, which leaves captureRadius as the smallest
    // reach.
    const int k = nestNear(beam, std::max(radius, opt_.captureRadius));
    if (aperture_ >= 0) {
      // Locked on the aperture target where the head points.
    } else if (k < 0) refusal = kNoTarget;
    else lockOn(c, k);
  } else if (verb == "slew") {
    double a, b;
    if (w.size() < 3 || !number(w[1], a) || !number(w[2], b)) {
      refusal = "501 Bad arguments";
    } else {
      p_.azimuth = a;
      p_.elevation = b;
      // A slew gives angles only: the distance stays, the lock is dropped and no nest is searched
      // for.
      p_.locked = false;
      p_.nest = -1;
    }
  } else if (verb == "sd") {
    std::string t = arg;
    if (!t.empty() && t.back() == '?') t.pop_back();
    double d;
    if (!number(t, d)) refusal = "501 Bad arguments";
    else p_.distance = d;
  } else if (verb == "servo") {
    p_.servo = arg;
    // Must read the lock before the next lines clear it. Locked on nest 3, NOTRACK stores 3 and
    // unlocks; a following TRACK locks on 3 again if it is still the nearest nest within
    // captureRadius of the beam's end.
    if (arg == "NOTRACK") resumeNest_ = p_.locked ? p_.nest : -1;
    if (arg != "TRACK") {
      p_.locked = false;
      p_.nest = -1;
    } else if (!p_.locked && resumeNest_ >= 0 && resumeNest_ < static_cast<int>(nests_.size())) {
      // Tracking resumes on the target the head was left on, while the beam still falls on it.
      double beam[3];
      cartesian(p_.distance, p_.azimuth, p_.elevation, beam);
      if (nestNear(beam, opt_.captureRadius) == resumeNest_) lockOn(c, resumeNest_);
    }
    if (arg != "NOTRACK") resumeNest_ = -1;
  } else if (verb == "level") {
    if (arg == "ON") p_.levelOn = true;
    else if (arg == "OFF") p_.levelOn = false;
    else if (arg == "RUN") {
      c.setParam(341, Param::ofDouble(opt_.tiltX / kArcSecond));
      c.setParam(342, Param::ofDouble(opt_.tiltY / kArcSecond));
      c.setParam(120, Param::ofDouble(temperatureCounts(), 3));
    }
  } else if (verb == "rtrace") {
    p_.retraceOpen = arg == "OPEN";
  } else if (verb == "target") {
    // Affects nests that a later tracking move creates or reuses; the nest now locked keeps its
    // kind.
    targetKind_ = arg == "MIRROR" ? 2 : 0;
  } else if (verb == "savecfg") {
    ++saves_;
  }
  // Runs for refused commands too, so the status bits match the pointing whatever the branch did.
  updateStatus(c);
  if (!refusal.empty()) return refusal;
  return std::nullopt;
}

std::optional<std::string> Instrument::retrieve(Controller& c, const std::string& path) {
  // Paths must match exactly, including case. The whole sequence is produced in one call from the
  // current pointing, under the lock that the record builders rely on.
  if (path == "\\OPERS\\MEASURE\\MEASURE.DAT") {
    std::lock_guard<std::mutex> g(m_);
    return measurementRecords(c);
  }
  if (path == "\\OPERS\\DISPLAY\\DISPLAY.DAT") {
    std::lock_guard<std::mutex> g(m_);
    return displayRecords(c);
  }
  return std::nullopt;
}

namespace {

// These defaults hold when the argument file is absent or empty: one observation at level 2.
struct Sequence {
  uint32_t maxObs = 1;
  int level = 2;
  bool controllerModel = false;  // CMPLEVEL (file group 44)
};

Sequence sequenceOf(const std::string& text) {
  Sequence s;
  for (const auto& [name, value] : argumentLines(text)) {
    if (name == "MAXOBS") {
      const long v = std::strtol(value.c_str(), nullptr, 10);
      // Text that isn't a number parses as 0 and becomes 1, while 25000 becomes 10000.
      s.maxObs = static_cast<uint32_t>(std::clamp(v, 1L, 10000L));
    } else if (name == "CLEVEL" || name == "CMPLEVEL") {
      s.level = static_cast<int>(std::strtol(value.c_str(), nullptr, 10));
      // Level and flag are set together, so the last of the two names in the file decides both.
      s.controllerModel = name == "CMPLEVEL";
    }
  }
  return s;
}

}  // namespace

std::array<double, 3> Instrument::measureLocked(Controller& c, uint16_t& status) {
  if (aperture_ >= 0) {
    status = 0;
    return {p_.distance, p_.azimuth, p_.elevation};
  }
  if (!p_.locked || p_.nest < 0) {
    // Without a target the last pointing is still returned, and status 1 marks the record as no
    // measurement.
    status = 1;
    return {p_.distance, p_.azimuth, p_.elevation};
  }
  status = 0;
  const Nest& n = nests_[static_cast<size_t>(p_.nest)];
  const int quad = quadcellInUse(c);
  auto obs = rawObservation(n.point, n.kind, quad, p_.back);
  obs[0] += distanceOffset(c, p_.back);
  // Noise of size 0 draws nothing from the generator. As the generator keeps its state between
  // calls, the same seed and the same sequence of draws repeat the same readings.
  if (opt_.noiseAngle > 0) {
    std::normal_distribution<double> g(0.0, opt_.noiseAngle);
    obs[1] += g(rng_);
    obs[2] += g(rng_);
  }
  if (opt_.noiseDistance > 0) {
    std::normal_distribution<double> g(0.0, opt_.noiseDistance);
    obs[0] += g(rng_);
  }
  return obs;
}

// A record is 36 bytes: kind, status, 8 zero bytes, then azimuth, zenith and distance as doubles.
// Level 1 adds 24 zero bytes and each display id adds 12, so level 2 with two ids makes 60.
std::string Instrument::measurementRecords(Controller& c) {
  const Sequence seq = sequenceOf(c.file("\\OPERS\\MEASURE\\NTH_WAIT.ARG").value_or(""));
  const std::vector<uint32_t> ids = displayIds(c.file("\\OPERS\\MEASURE\\DISPLAY.ARG").value_or(""));
  // Level 3 set through CLEVEL stays uncorrected; the correction needs the CMPLEVEL name as well.
  const bool corrected = seq.level == 3 && seq.controllerModel;
  std::string out;
  for (uint32_t i = 0; i < seq.maxObs; ++i) {
    uint16_t status = 0;
    std::array<double, 3> obs = measureLocked(c, status);
    uint16_t kind = 2;
    if (corrected && status == 0 && p_.nest >= 0) {
      // The controller corrects with its own stored model.
      std::array<double, kAimCount> model = storedModel(c);
      const Nest& n = nests_[static_cast<size_t>(p_.nest)];
      const int quad = quadcellInUse(c);
      double start[3];
      // The uncorrected point is the starting value that the model call turns into the corrected
      // one.
      cartesian(obs[0], obs[1], obs[2], start);
      qamTargetStru t = makeTarget(start, n.kind, quad);
      qamTargetFromMach(obs.data(), model.data(), &t);
      double point[3];
      std::memcpy(point, &t.target, sizeof point);
      std::array<double, 3> s = spherical(point);
      // spherical returns front-sight angles, so a back-sight reading has to be turned back into
      // its own form.
      if (p_.back) {
        s[1] += M_PI;
        s[2] = -s[2];
      }
      // atan2 stays within one turn, while the measured azimuth may not. With 3.5 measured, a
      // corrected -2.78 becomes about 3.503, so both lie on the same turn.
      s[1] = near(s[1], obs[1]);
      obs = s;
      kind = 3;
    }
    putU16(out, kind);
    putU16(out, status);
    out.append(8, '\0');
    putDouble(out, obs[1]);
    putDouble(out, obs[2]);
    putDouble(out, obs[0]);
    if (seq.level == 1) out.append(24, '\0');
    appendDisplayValues(c, ids, out);
    ++records_;
  }
  return out;
}

std::string Instrument::displayRecords(Controller& c) {
  const Sequence seq = sequenceOf(c.file("\\OPERS\\DISPLAY\\NTH_WAIT.ARG").value_or(""));
  const std::vector<uint32_t> ids = displayIds(c.file("\\OPERS\\DISPLAY\\DISPLAY.ARG").value_or(""));
  std::string out;
  // These rows carry no kind, status or coordinates and don't count as sent records. Without ids
  // the result is empty.
  for (uint32_t i = 0; i < seq.maxObs; ++i) appendDisplayValues(c, ids, out);
  return out;
}

// The head's live values are tried first, so they win over a controller parameter with the same
// id. An id found nowhere still adds 12 zero bytes, which keeps later fields in place. A double
// fills the first 8 bytes and the rest stay zero.
void Instrument::appendDisplayValues(Controller& c, const std::vector<uint32_t>& ids, std::string& out) {
  for (uint32_t id : ids) {
    std::array<uint8_t, 12> value{};
    auto setDouble = [&](double v) { std::memcpy(value.data(), &v, 8); };
    double q;
    // Checked before the quadcell readout, so an open retrace overrides ids 7 to 10. With u = 0.1
    // and v = 0 they read 1.1, 1, 0.9 and 1, and (1.1 - 0.9) / (1.1 + 0.9) gives u back.
    if (id >= 7 && id <= 10 && p_.retraceOpen) {
      const double u = opt_.retraceU, v = opt_.retraceV;
      const double abcd[4] = {1 + u, 1 + v, 1 - u, 1 - v};
      setDouble(abcd[id - 7]);
    } else if (quadcellReadout(id, q)) {
      setDouble(q);
    } else if (id == 119) {
      setDouble(p_.levelOn ? levelPosition(p_.azimuth) : 0.0);
    } else if (id == 120) {
      setDouble(temperatureCounts());
    } else if (auto r = pointingReadout(p_, id)) {
      setDouble(*r);
    } else if (auto p = c.param(id)) {
      value = p->value;
    }
    out.append(reinterpret_cast<const char*>(value.data()), value.size());
  }
}

}  // namespace vorn::simtcu
