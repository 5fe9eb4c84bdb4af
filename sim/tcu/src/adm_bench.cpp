// Distance-meter bench of the simulated controller.
#include "simtcu/adm_bench.h"

#include "simtcu/instrument.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <sstream>

#include "vorn/qcyclic/qcyclic.h"
#include "win/clock.h"

namespace vorn::simtcu {

namespace {

// Simulates a distance meter that looks in one fixed direction at a target whose distance is set
// by commands, by test knobs or by a carriage moving over time. Commands change the state and then
// the status word. Parameter reads get phases computed back from the true distance, and
// measurement reads get binary records of it. A timed read only arms a stream in retrieve;
// retrieveMore then delivers the records that have fallen due. The state is guarded by one
// non-recursive mutex, so records, refresh and updateStatus, which lock it themselves, must be
// called without it, while currentDistance needs it held.
constexpr const char* kMeasureData = "\\OPERS\\MEASURE\\MEASURE.DAT";
constexpr const char* kMeasureNth = "\\OPERS\\MEASURE\\NTH_WAIT.ARG";
constexpr const char* kMeasureDisplay = "\\OPERS\\MEASURE\\DISPLAY.ARG";
constexpr double kTwoPi = 6.283185307179586;
constexpr double kWavelength = 1.55;  // µm
// Where the bench lies as the head sees it (radians).
constexpr double kBenchAzimuth = 0.3, kBenchElevation = 1.5;
constexpr double kArcSecond = 4.84813681109536e-6;

// Target names in the order of parameter 68's values (SMR is the 3/2-inch one).
const char* const kNames[] = {"SMR_3_2", "MIRROR", "SMR_1_2", "SMR_7_8", "SMR_USER", "SPHERE"};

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

// Low byte first: 0x0102 goes out as 02 01.
void putU16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

void putDouble(std::string& out, double v) {
  char b[8];
  std::memcpy(b, &v, 8);
  out.append(b, 8);
}

}  // namespace

AdmBench::AdmBench(AdmBenchOptions options)
    : opt_(std::move(options)), distance_(opt_.homeDistance), autoGoal_(distance_), autoFrom_(distance_) {}

std::shared_ptr<AdmBench> attachAdmBench(Controller& c, AdmBenchOptions options) {
  auto bench = std::make_shared<AdmBench>(std::move(options));
  bench->install(c);
  c.setHooks(bench);
  return bench;
}

// The pointer is kept so that setBeamLost, which gets no controller argument, can still update the
// status word. The lock is dropped before the end because refresh and updateStatus take it again.
void AdmBench::install(Controller& c) {
  {
    std::lock_guard<std::mutex> g(m_);
    ctl_ = &c;
  }
  c.setParam(162, Param::ofInt(1));
  // Major version in the low byte, minor in the next: 3 and 2 give 3 + 512 = 515.
  c.setParam(219, Param::ofInt(opt_.versionMajor | (opt_.versionMinor << 8)));
  c.setParam(6, Param::ofDouble(opt_.pressure, 3));
  c.setParam(40, Param::ofDouble(opt_.humidity, 3));
  c.setParam(65, Param::ofDouble(opt_.temperature, 3));
  c.setParam(68, Param::ofInt(0));
  c.setParam(141, Param::ofInt(1));        // ADMWAVSEL
  c.setParam(142, Param::ofInt(2000000));  // ADMMEASTIM, µs
  c.setParam(225, Param::ofInt(1));        // auto-adjust
  // The stored compensation: nominal values, far from the truth.
  const double nominal[] = {250000.0, 10.0, 1.0, 30.0, 2.0, 1.0e6, 0.0};
  // Pairs with nominal by position, and 149 comes before 148: 149 gets 1.0e6 and 148 gets 0.
  const uint32_t fine[] = {143, 144, 145, 146, 147, 149, 148};
  for (size_t i = 0; i < 7; ++i) c.setParam(fine[i], Param::ofDouble(nominal[i]));
  c.setParam(220, Param::ofDouble(0.125));
  c.setParam(227, Param::ofDouble(-0.25));
  for (uint32_t id = 370; id <= 396; ++id) c.setParam(id, Param::ofDouble(0.0));
  // Angles are stored in arc-seconds and the distance in micrometres: 0.3 rad becomes about
  // 61879.4.
  c.setParam(163, Param::ofDouble(kBenchAzimuth / kArcSecond));
  c.setParam(164, Param::ofDouble(kBenchElevation / kArcSecond));
  c.setParam(165, Param::ofDouble(opt_.homeDistance * 1e6));
  refresh(c);
  updateStatus(c);
}

double AdmBench::groupIndex() const {
  return vorn::qcyclic::GroupIndex(kWavelength, opt_.temperature, opt_.pressure, opt_.humidity);
}

// Length in air for one radian of phase: the vacuum cycle shortened by the group index, divided by
// 2π. It therefore follows the weather values in opt_.
double AdmBench::micronsPerRadian() const { return vorn::qcyclic::kVacuumCycle / groupIndex() / kTwoPi; }

// Inverts the distance model, giving the unfolded phase in radians for a distance in metres. A2 is
// moved to the left side, so target is in micrometres and the cyclic terms stay on the right.
double AdmBench::truePhase(double d) const {
  const AdmTruth& t = opt_.truth;
  const double k = micronsPerRadian();
  // Solve D·1e6 = x(k + A1) - A2 + A3 sin(x - A4) + A5 sin(2x - A6) by Newton's method; the
  // derivative stays near k, far above the cyclic terms' slopes.
  const double target = d * 1e6 + t.A2;
  // Starts from the solution without the cyclic terms, which is already close because they are
  // small beside the linear one.
  double x = target / (k + t.A1);
  for (int i = 0; i < 60; ++i) {
    const double f = x * (k + t.A1) + t.A3 * std::sin(x - t.A4) + t.A5 * std::sin(2 * x - t.A6) - target;
    const double df = k + t.A1 + t.A3 * std::cos(x - t.A4) + 2 * t.A5 * std::cos(2 * x - t.A6);
    const double step = f / df;
    x -= step;
    // The tolerance is relative for large phases, where an absolute 1e-15 would be below double
    // resolution; the 60 rounds bound the loop in any case.
    if (std::fabs(step) < 1e-15 * std::max(1.0, std::fabs(x))) break;
  }
  return x;
}

double AdmBench::fine(double d) const {
  double p = std::fmod(truePhase(d), kTwoPi);
  if (p < 0) p += kTwoPi;
  // Adding 2π to a tiny negative remainder can round to exactly 2π; mapping that to 0 keeps the
  // result in [0, 2π).
  return p >= kTwoPi ? 0.0 : p;
}

// Inverse of D = B1 * reading - B2. With B1 = 2 and B2 = 1, a distance of 5 reads 3, and 3 * 2 - 1
// gives 5 again.
double AdmBench::coarse(double d) const { return (d + opt_.truth.B2) / opt_.truth.B1; }

void AdmBench::setController(Controller* c) {
  std::lock_guard<std::mutex> g(m_);
  ctl_ = c;
}

// Goal and start move along with the distance, which cancels a carriage ride; otherwise the next
// currentDistance would pull the target back onto its old path.
void AdmBench::setDistance(double d) {
  std::lock_guard<std::mutex> g(m_);
  distance_ = d;
  autoGoal_ = d;
  autoFrom_ = d;
}

double AdmBench::distance() const {
  std::lock_guard<std::mutex> g(m_);
  // Reading the distance also advances the carriage, hence the cast in a const method.
  return const_cast<AdmBench*>(this)->currentDistance();
}

void AdmBench::jump(double delta) {
  std::lock_guard<std::mutex> g(m_);
  distance_ += delta;
  autoGoal_ = autoFrom_ = distance_;
}

void AdmBench::setBeamLost(bool lost) {
  Controller* c;
  {
    std::lock_guard<std::mutex> g(m_);
    lost_ = lost;
    // Copied under the lock and used after it, since updateStatus locks m_ itself. A null
    // controller skips the update.
    c = ctl_;
  }
  if (c) updateStatus(*c);
}

void AdmBench::setSignalScale(double s) {
  std::lock_guard<std::mutex> g(m_);
  signalScale_ = s;
}

void AdmBench::failSingles(int n) {
  std::lock_guard<std::mutex> g(m_);
  failSingles_ = n;
}

int AdmBench::saves() const {
  std::lock_guard<std::mutex> g(m_);
  return saves_;
}

int AdmBench::streamed() const {
  std::lock_guard<std::mutex> g(m_);
  return streamed_;
}

bool AdmBench::streaming() const {
  std::lock_guard<std::mutex> g(m_);
  return streaming_;
}

std::string AdmBench::target() const {
  std::lock_guard<std::mutex> g(m_);
  return target_;
}

// The carriage of the automatic mode moves at opt_.speed towards its goal (lock held).
double AdmBench::currentDistance() {
  if (autoGoal_ != distance_ && opt_.speed > 0) {
    const double t = static_cast<double>(vorn::clock::nowMs() - autoSince_) / 1000.0;
    const double span = autoGoal_ - autoFrom_;
    const double done = std::min(std::fabs(span), opt_.speed * t);
    distance_ = done >= std::fabs(span) ? autoGoal_ : autoFrom_ + std::copysign(done, span);
  }
  return distance_;
}

void AdmBench::updateStatus(Controller& c) {
  // Clears just the bits this bench owns; the controller's other status bits pass through.
  uint16_t st = c.status() & static_cast<uint16_t>(~(0x0002 | 0x0004 | 0x0010 | 0x0080 | 0x0100));
  bool changed;
  {
    std::lock_guard<std::mutex> g(m_);
    if (laser_) st |= 0x0004;
    if (servoOn_) st |= 0x0100;
    // 0x0012 sets both lock bits, 0x02 and 0x10. With laser, servo and tracking on and the beam
    // present, the owned bits add up to 0x196.
    if (!lost_ && laser_) st |= 0x0012;
    if (!lost_ && laser_ && tracking_) st |= 0x0080;
    changed = st != lastSent_;
    if (changed) lastSent_ = st;
  }
  c.setStatus(st);
  if (changed && !c.sendMessage("status")) {
    std::lock_guard<std::mutex> g(m_);
    // No 16-bit status can equal this value, so the next call counts as a change and tries the
    // message again.
    lastSent_ = 0xFFFFFFFFu;  // no message port yet: tell it next time
  }
}

// Brings the readouts in the parameter store up to the carriage's present position; retrieve calls
// it just before the parameter file is read.
void AdmBench::refresh(Controller& c) {
  double d, scale;
  {
    std::lock_guard<std::mutex> g(m_);
    d = currentDistance();
    scale = signalScale_;
  }
  // Doubles go out with ten decimals.
  c.setParam(139, Param::ofDouble(fine(d)));
  c.setParam(138, Param::ofDouble(coarse(d)));
  c.setParam(156, Param::ofDouble(opt_.referencePhase));
  c.setParam(155, Param::ofDouble(0.75));
  c.setParam(157, Param::ofDouble(0.8 + 0.01 * d));
  c.setParam(158, Param::ofDouble(0.9));
  for (uint32_t id = 7; id <= 10; ++id) c.setParam(id, Param::ofDouble(opt_.signal * scale));
}

std::optional<std::string> AdmBench::command(Controller& c, const std::string& line) {
  const std::vector<std::string> w = words(line);
  if (w.empty()) return std::nullopt;
  std::string verb = w[0];
  for (auto& ch : verb) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (c.reply(verb).kind != ReplyKind::Ok) return std::nullopt;  // the knob answers; nothing changes
  const std::string arg = w.size() > 1 ? upper(w[1]) : std::string();
  {
    std::lock_guard<std::mutex> g(m_);
    if (verb == "home") {
      lost_ = false;
      distance_ = autoGoal_ = autoFrom_ = opt_.homeDistance;
    } else if (verb == "laser") {
      // Any argument other than OFF, or none at all, turns the laser on.
      laser_ = arg != "OFF";
    } else if (verb == "servo") {
      if (arg == "ON") servoOn_ = true;
      else if (arg == "OFF") servoOn_ = tracking_ = false;
      else if (arg == "TRACK") tracking_ = true;
      else if (arg == "NOTRACK") tracking_ = false;
    } else if (verb == "target") {
      // An unknown name is still remembered as the target, but parameter 68 keeps its value.
      // "target SMR_1_2" writes 2, and SMR counts as index 0.
      target_ = arg;
      for (int i = 0; i < 6; ++i)
        if (arg == kNames[i] || (i == 0 && arg == "SMR")) c.setParam(68, Param::ofInt(i));
    } else if (verb == "sd") {
      std::string t = w.size() > 1 ? w[1] : "";
      // A trailing question mark is dropped, so "2.5?" sets 2.5. Trailing text such as "2.5m", an
      // empty argument or a non-finite number is refused before any state changes.
      if (!t.empty() && t.back() == '?') t.pop_back();
      char* end = nullptr;
      const double v = std::strtod(t.c_str(), &end);
      if (t.empty() || *end || !std::isfinite(v)) return std::string("501 Bad arguments");
      // Taken as metres and applied at once, ending a carriage ride.
      distance_ = autoGoal_ = autoFrom_ = v;
    } else if (verb == "moveto" && walkHome_) {
      walkHome_ = false;
      // The current position must be read before goal and start time are replaced, because it is
      // computed from the old ones. The flag is cleared first, so one finished point causes one
      // ride home.
      autoFrom_ = currentDistance();
      autoGoal_ = opt_.homeDistance;
      autoSince_ = vorn::clock::nowMs();
    } else if (verb == "savecfg") {
      ++saves_;
    }
  }
  updateStatus(c);
  return std::nullopt;
}

// Builds count records from one snapshot, so a batch shares the same distance and status. Each
// takes 36 bytes plus 12 per display parameter: two parameters make 60 bytes.
std::string AdmBench::records(Controller& c, int64_t count) {
  const std::vector<uint32_t> ids = displayIds(c.file(kMeasureDisplay).value_or(""));
  std::string out;
  double d, scale;
  bool lost;
  {
    std::lock_guard<std::mutex> g(m_);
    d = currentDistance();
    scale = signalScale_;
    lost = lost_ || !laser_;
    if (maxObs_ >= 0 && failSingles_ > 0) {
      // One failure is used up per call, and it marks the whole batch with status 1.
      --failSingles_;
      lost = true;
    }
  }
  for (int64_t i = 0; i < count; ++i) {
    putU16(out, 2);
    putU16(out, lost ? 1 : 0);
    out.append(8, '\0');
    putDouble(out, kBenchAzimuth);
    putDouble(out, kBenchElevation);
    putDouble(out, d);
    for (uint32_t id : ids) {
      // Starts as zeros, so an unknown parameter still fills its 12 bytes and the record length
      // stays fixed.
      std::array<uint8_t, 12> value{};
      // Signal readouts are computed here because the stored ones are only as fresh as the last
      // refresh.
      if (id >= 7 && id <= 10) {
        const double v = opt_.signal * scale;
        std::memcpy(value.data(), &v, 8);
      } else if (auto p = c.param(id)) {
        value = p->value;
      }
      out.append(reinterpret_cast<const char*>(value.data()), value.size());
    }
  }
  return out;
}

std::optional<std::string> AdmBench::retrieve(Controller& c, const std::string& path) {
  if (path == "\\DATA\\PARAMS.DAT") {
    refresh(c);
    return std::nullopt;
  }
  if (path != kMeasureData) return std::nullopt;
  bool timed = false;
  double interval = 0;
  int64_t maxObs = 1;
  for (const auto& [name, value] : argumentLines(c.file(kMeasureNth).value_or(""))) {
    if (name == "TYPE") timed = upper(value) == "TIME";
    if (name == "TIME") interval = std::strtod(value.c_str(), nullptr);
    if (name == "MAXOBS") maxObs = std::strtoll(value.c_str(), nullptr, 10);
  }
  // Written as a negation so that NaN also lands here, like a missing or unreadable TIME. Such a
  // request is answered at once with 1 to 10000 records and stops a running stream.
  if (!timed || !(interval > 0)) {
    {
      std::lock_guard<std::mutex> g(m_);
      streaming_ = false;
    }
    return records(c, std::clamp<int64_t>(maxObs, 1, 10000));
  }
  std::lock_guard<std::mutex> g(m_);
  streaming_ = true;
  streamStartMs_ = vorn::clock::nowMs();
  intervalMs_ = interval * 1000.0;
  // -1 means a continuous stream: MAXOBS of 0, a negative one, or 0x7FFFFFFF and above.
  maxObs_ = maxObs > 0 && maxObs < 0x7FFFFFFF ? maxObs : -1;
  streamed_ = 0;
  // Only continuous streams take the next set distance; once the list is used up, the carriage
  // stays where it is.
  if (maxObs_ < 0 && autoNext_ < opt_.autoDistances.size()) {
    // A continuous measurement: the automatic carriage sets out for the next set distance.
    autoFrom_ = currentDistance();
    autoGoal_ = opt_.autoDistances[autoNext_++];
    autoSince_ = vorn::clock::nowMs();
  }
  return std::string();
}

bool AdmBench::retrieveMore(Controller& c, const std::string& path, std::string& piece) {
  if (path != kMeasureData) return false;
  int64_t due;
  int done;
  bool single;
  {
    std::lock_guard<std::mutex> g(m_);
    if (!streaming_) return false;
    // Counts whole intervals since the start, so the first record comes one interval in and a late
    // call catches up. With TIME=0.5, MAXOBS=3 and 1700 ms gone, 3.4 becomes 3; if 1 was sent, 2
    // follow.
    due = static_cast<int64_t>(static_cast<double>(vorn::clock::nowMs() - streamStartMs_) / intervalMs_);
    if (maxObs_ >= 0) due = std::min(due, maxObs_);
    done = streamed_;
    single = maxObs_ >= 0;
    // The stream closes on the call after the last record, so that final piece is still delivered
    // with a true result.
    if (maxObs_ >= 0 && done >= maxObs_) {
      streaming_ = false;
      return false;
    }
  }
  // Runs between the two locked sections because records takes the lock itself.
  if (due > done) piece += records(c, due - done);
  std::lock_guard<std::mutex> g(m_);
  streamed_ = static_cast<int>(std::max<int64_t>(due, done));
  // Applies to bounded streams that are complete, in automatic mode, and more than 1 m from home.
  // The flag only arms the ride; the next "moveto" starts it.
  if (single && streamed_ >= maxObs_ && !opt_.autoDistances.empty() &&
      std::fabs(currentDistance() - opt_.homeDistance) > 1.0)
    walkHome_ = true;  // a point was taken on the bench: home once its readings are in
  return true;
}

}  // namespace vorn::simtcu
