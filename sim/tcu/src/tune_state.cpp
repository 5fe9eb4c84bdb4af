// The simulated tracker as Qtune sees it: controller state, timed streams and fault knobs.
#include "simtcu/tune_state.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "Qaim32.h"
#include "win/clock.h"

namespace vorn::simtcu {

// Builds on the basic instrument by filling the controller's parameter table, keeping the
// observation parameters current and turning a timed measurement into a stream paced by the clock.
// retrieve prepares the stream and returns no data; retrieveMore then delivers the records as they
// fall due. command hands lines to the base, applies the fault knobs and ends in afterCommand,
// which reports a changed status word. tm_ guards the stream, the knobs and the write log, and is
// not held during calls into the base instrument or the controller.
const char* const kTargetNames[6] = {"SMR", "MIRROR", "SMR_1_2", "SMR_7_8", "SMR_USER", "SPHERE"};

namespace {

// Radians in one arc second; dividing by it turns 1 rad into about 206265 arc seconds.
constexpr double kArcSecond = 4.84813681109536e-6;
constexpr const char* kMeasureData = "\\OPERS\\MEASURE\\MEASURE.DAT";
constexpr const char* kMeasureNth = "\\OPERS\\MEASURE\\NTH_WAIT.ARG";
constexpr uint16_t kBackSight = 0x0040;

std::string lower(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

std::string upper(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

std::vector<std::string> words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::string slewTo(double az, double el) {
  char b[96];
  // Seventeen significant digits carry a double through text unchanged, so the slew ends at
  // exactly the angles given.
  std::snprintf(b, sizeof b, "slew %.17g %.17g", az, el);
  return b;
}

// {distance, azimuth, zenith} of a point.
std::array<double, 3> spherical(const double p[3]) {
  const double d = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
  // A point at the origin has no direction, and dividing by its length would give NaN.
  if (d < 1e-14) return {0.0, 0.0, 0.0};
  // Rounding can push the ratio just past 1, where acos would return NaN; the clamp prevents that.
  return {d, std::atan2(p[1], p[0]), std::acos(std::clamp(p[2] / d, -1.0, 1.0))};
}

void cartesian(double d, double az, double zen, double p[3]) {
  p[0] = d * std::sin(zen) * std::cos(az);
  p[1] = d * std::sin(zen) * std::sin(az);
  p[2] = d * std::cos(zen);
}

void setObservation(Controller& c, uint32_t dist, uint32_t az, uint32_t el, const std::array<double, 3>& obs) {
  // Distances are stored in millionths of a metre and angles in arc seconds, so 0.2 m becomes
  // 200000.
  c.setParam(dist, Param::ofDouble(obs[0] * 1e6));
  c.setParam(az, Param::ofDouble(obs[1] / kArcSecond));
  c.setParam(el, Param::ofDouble(obs[2] / kArcSecond));
}

}  // namespace

TuneInstrument::TuneInstrument(InstrumentOptions options) : Instrument(options) {}

void TuneInstrument::installTune(Controller& c) {
  // The base install runs first, so the values set below stand over anything it writes for the
  // same parameters.
  install(c);
  c.setParam(162, Param::ofInt(1));  // ADM present
  c.setParam(225, Param::ofInt(1));  // ADM auto-adjust on
  c.setParam(68, Param::ofInt(0));
  double home[3];
  cartesian(options().homeDistance, options().homeAzimuth, options().homeElevation, home);
  // The home point is observed in both faces, since the controller keeps a separate set of home
  // values for each.
  const auto front = rawObservation(home, 0, 0, false), back = rawObservation(home, 0, 0, true);
  setObservation(c, 90, 88, 89, front);
  setObservation(c, 124, 122, 123, back);
  c.setParam(399, Param::ofDouble(front[0] * 1e6 - 3175.0));  // the 1/2-inch target sits deeper
  c.setParam(402, Param::ofDouble(back[0] * 1e6 - 3175.0));
  const double level[] = {0.11, 0.12, 0.13, 0.14, 0.15};
  for (uint32_t id = 336; id <= 340; ++id) c.setParam(id, Param::ofDouble(level[id - 336]));
  c.setParam(403, Param::ofDouble(1.0));
  c.setParam(344, Param::ofDouble(0.0));
  c.setParam(345, Param::ofDouble(1.0));
  c.setParam(404, Param::ofInt(1));
  // The members of Qtune's parameter groups, in the controller's units.
  c.setParam(85, Param::ofInt(1));
  c.setParam(86, Param::ofInt(2));
  c.setParam(40, Param::ofDouble(0.45));       // HUMIDITY, fraction
  c.setParam(87, Param::ofDouble(20.0));       // ISOTEMP
  c.setParam(6, Param::ofDouble(760.0));       // PRESSURE, mmHg
  c.setParam(41, Param::ofDouble(0.6329914));  // WAVELEN, µm
  c.setParam(54, Param::ofDouble(0.40));
  c.setParam(67, Param::ofDouble(21.0));
  c.setParam(52, Param::ofDouble(750.0));
  c.setParam(64, Param::ofDouble(0.6329914));
  for (uint32_t id : {53u, 66u, 51u, 63u}) c.setParam(id, Param::ofInt(1));
  c.setParam(39, Param::ofInt(1));
  c.setParam(38, Param::ofDouble(0.5));
  // The observation comes last because it is computed from the stored model and the parameters set
  // before.
  refreshObservation(c);
  afterCommand(c);
}

std::shared_ptr<TuneInstrument> attachTuneInstrument(Controller& c, InstrumentOptions options) {
  auto inst = std::make_shared<TuneInstrument>(options);
  // The table is complete before the controller gets the hooks, so the first hooked call finds all
  // the values set here.
  inst->installTune(c);
  c.setHooks(inst);
  return inst;
}

// Sets the back-sight bit and tells the workstation a changed status word on the message port.
void TuneInstrument::afterCommand(Controller& c) {
  const uint16_t st = c.status();
  // Only the back-sight bit changes: 0x0041 in the front face becomes 0x0001, and the other bits
  // stay.
  const uint16_t now = pointing().back ? static_cast<uint16_t>(st | kBackSight) : static_cast<uint16_t>(st & ~kBackSight);
  c.setStatus(now);
  bool changed;
  {
    std::lock_guard<std::mutex> g(tm_);
    // The comparison and the new value belong under one lock, so that two threads do not both
    // announce the same change. The message goes out after the lock is released.
    changed = now != lastSent_;
    if (changed) lastSent_ = now;
  }
  if (changed && !c.sendMessage("status")) {
    std::lock_guard<std::mutex> g(tm_);
    lastSent_ = 0xFFFFFFFFu;  // no message port yet: tell it next time
  }
}

void TuneInstrument::refreshObservation(Controller& c) {
  const Pointing p = pointing();
  std::array<double, 3> raw = {p.distance, p.azimuth, p.elevation};
  int kind = 0;
  // With a lock on a nest the observation is computed from the nest's own point and face. Without
  // one, the angles and distance the instrument points at are used.
  if (p.locked && p.nest >= 0) {
    const Nest n = nests()[static_cast<size_t>(p.nest)];
    kind = n.kind;
    const int quad = quadcellInUse(c);
    raw = rawObservation(n.point, n.kind, quad, p.back);
  }
  setObservation(c, 5, 3, 4, raw);
  // Corrected with the controller's stored model.
  std::array<double, kAimCount> model = storedModel(c);
  qamTargetStru t{};
  t.kind = kind;
  t.quadcell = quadcellInUse(c);
  double start[3];
  // The raw observation as a point is placed in t.target before the call, and the corrected point
  // is read from the same field after it. memcpy moves the three doubles between the different
  // types.
  cartesian(raw[0], raw[1], raw[2], start);
  std::memcpy(&t.target, start, sizeof start);
  std::array<double, 3> obs = raw;
  qamTargetFromMach(obs.data(), model.data(), &t);
  double point[3];
  std::memcpy(point, &t.target, sizeof point);
  std::array<double, 3> s = spherical(point);
  // spherical gives front-face angles. The back face reaches the same direction half a turn round
  // with the zenith negated: 30 and 80 degrees become 210 and -80.
  if (p.back) {
    s[1] += M_PI;
    s[2] = -s[2];
  }
  setObservation(c, 333, 331, 332, s);
}

std::optional<std::string> TuneInstrument::command(Controller& c, const std::string& line) {
  const std::vector<std::string> w = words(line);
  const std::string verb = w.empty() ? std::string() : lower(w[0]);
  // The knobs act only while the verb's reply is set to Ok, so a reply chosen by a test for that
  // verb is not overridden.
  const bool knobFree = !verb.empty() && c.reply(verb).kind == ReplyKind::Ok;
  bool homeOff, findOff;
  {
    std::lock_guard<std::mutex> g(tm_);
    homeOff = homeWithoutTarget_;
    findOff = findNeverLocks_;
  }
  std::optional<std::string> r;
  if (knobFree && verb == "fr" && findOff) {
    const Pointing p = pointing();
    // The search is replaced by a slew to the angles already pointed at, while the caller still
    // gets an ok reply, as if the search had run.
    Instrument::command(c, slewTo(p.azimuth, p.elevation));
    r = "200 Command ok";
  } else {
    r = Instrument::command(c, line);
    // Home runs in full first, so the instrument points at the home nest before the slew to those
    // same angles.
    if (knobFree && verb == "home" && homeOff) {
      const Pointing p = pointing();
      Instrument::command(c, slewTo(p.azimuth, p.elevation));
    }
    if (knobFree && verb == "target" && w.size() > 1) {
      // The place in kTargetNames is the value of parameter 68, so "target smr_1_2" stores 2. An
      // unknown name leaves the parameter as it was.
      for (int i = 0; i < 6; ++i)
        if (upper(w[1]) == kTargetNames[i]) c.setParam(68, Param::ofInt(i));
    }
  }
  afterCommand(c);
  return r;
}

std::optional<std::string> TuneInstrument::retrieve(Controller& c, const std::string& path) {
  if (path == "\\DATA\\PARAMS.DAT") {
    // The parameters are brought up to date just before they are read, so the file shows the
    // present pointing.
    refreshObservation(c);
    return std::nullopt;
  }
  if (path != kMeasureData) return Instrument::retrieve(c, path);
  const std::string nth = c.file(kMeasureNth).value_or("");
  bool timed = false;
  double interval = 0;
  int64_t maxObs = 1;
  std::string rewritten;
  // The arguments are read and copied in one pass, with only MAXOBS replaced by 1. The count asked
  // for is kept in maxObs; without such a line it is 1.
  for (const auto& [name, value] : argumentLines(nth)) {
    if (name == "TYPE") timed = upper(value) == "TIME";
    if (name == "TIME") interval = std::strtod(value.c_str(), nullptr);
    if (name == "MAXOBS") {
      maxObs = std::strtoll(value.c_str(), nullptr, 10);
      rewritten += "MAXOBS=1\r\n";
    } else {
      rewritten += name + "=" + value + "\r\n";
    }
  }
  {
    std::lock_guard<std::mutex> g(tm_);
    // Any new request for the measurement file ends a running stream, even if the new one is a
    // single reading.
    streaming_ = false;
  }
  // An interval of zero, below zero or NaN cannot pace a stream, so it is served as a plain
  // reading with the argument file unchanged.
  if (!timed || !(interval > 0)) return Instrument::retrieve(c, path);
  // One record per call of the base from now on.
  c.putFile(kMeasureNth, rewritten);
  std::lock_guard<std::mutex> g(tm_);
  streaming_ = true;
  streamStartMs_ = vorn::clock::nowMs();
  intervalMs_ = interval * 1000.0;
  // A count of 0, a negative one or one from 0x7FFFFFFF up means no limit, held as -1.
  maxObs_ = maxObs > 0 && maxObs < 0x7FFFFFFF ? maxObs : -1;
  streamed_ = 0;
  // The empty string opens the transfer without data; the first record falls due one interval
  // later.
  return std::string();
}

bool TuneInstrument::retrieveMore(Controller& c, const std::string& path, std::string& piece) {
  if (path != kMeasureData) return false;
  int64_t due, limit;
  int done;
  {
    std::lock_guard<std::mutex> g(tm_);
    if (!streaming_) return false;
    // At 100 ms per record, 350 ms after the start three records are due. The count comes from the
    // start time, so late polls catch up and do not shift later records.
    due = static_cast<int64_t>(static_cast<double>(vorn::clock::nowMs() - streamStartMs_) / intervalMs_);
    limit = maxObs_;
    // The knob can only shorten the stream: the lower limit wins, and a negative knob value turns
    // it off.
    if (streamEndsAfter_ >= 0 && (limit < 0 || streamEndsAfter_ < limit)) limit = streamEndsAfter_;
    if (limit >= 0) due = std::min(due, limit);
    done = streamed_;
    // The end is reported on the call after the last record, because the call that delivers it
    // still returns true.
    if (limit >= 0 && done >= limit) {
      streaming_ = false;
      return false;
    }
  }
  // The base is called once for each record due, without tm_, and returns one record because
  // MAXOBS was rewritten to 1.
  for (int64_t i = done; i < due; ++i) piece += Instrument::retrieve(c, path).value_or("");
  std::lock_guard<std::mutex> g(tm_);
  // The count never goes down, so a clock that steps back does not cause records to be sent twice.
  streamed_ = static_cast<int>(std::max<int64_t>(due, done));
  return true;
}

void TuneInstrument::stored(Controller&, const std::string& path, const std::string& data) {
  if (path != "\\DATA\\PARAMS.DAT") return;
  int lines = 0;
  for (const auto& entry : argumentLines(data)) {
    (void)entry;
    ++lines;
  }
  std::lock_guard<std::mutex> g(tm_);
  // Each write of the parameter file adds one entry with its number of argument lines, so tests
  // can tell how many writes came and how large each was.
  writes_.push_back(lines);
}

std::vector<int> TuneInstrument::parameterWrites() const {
  std::lock_guard<std::mutex> g(tm_);
  return writes_;
}

void TuneInstrument::setHomeWithoutTarget(bool on) {
  std::lock_guard<std::mutex> g(tm_);
  homeWithoutTarget_ = on;
}

void TuneInstrument::setFindNeverLocks(bool on) {
  std::lock_guard<std::mutex> g(tm_);
  findNeverLocks_ = on;
}

void TuneInstrument::setStreamEndsAfter(int records) {
  std::lock_guard<std::mutex> g(tm_);
  streamEndsAfter_ = records;
}

int TuneInstrument::streamedRecords() const {
  std::lock_guard<std::mutex> g(tm_);
  return streamed_;
}

bool TuneInstrument::streaming() const {
  std::lock_guard<std::mutex> g(tm_);
  return streaming_;
}

}  // namespace vorn::simtcu
