// The room of the R0 and axis-offset procedure.
#include "simtcu/r0_scene.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <sstream>

namespace vorn::simtcu {

namespace {

// Plays an operator who works through a plan of stops. Retrieving a timed measurement carries the
// target to the current stop, and a single reading taken there completes it, unless the stop waits
// for a home command. The home command also sends an unfinished set back to its first stop.
// Distance errors come from comparing the stored home distances with the true ones noted at
// installation, plus any slip. sm_ guards the plan, slip and held-point state and is released
// before control passes to RoomInstrument.
constexpr double kDegPerRad = 180.0 / M_PI;

std::string lowerFirstWord(const std::string& line) {
  std::istringstream in(line);
  std::string w;
  in >> w;
  for (char& ch : w) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return w;
}

bool timedSequence(const Controller& c) {
  // The first TYPE entry decides, whatever the case of its value. A missing file reads as empty
  // text and so counts as not timed.
  for (const auto& [name, value] : argumentLines(c.file("\\OPERS\\MEASURE\\NTH_WAIT.ARG").value_or(""))) {
    if (name != "TYPE") continue;
    std::string v = value;
    for (char& ch : v) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return v == "TIME";
  }
  return false;
}

}  // namespace

R0Scene::R0Scene(InstrumentOptions options, R0SceneLayout layout)
    : RoomInstrument(options, layout.inside), layout_(layout) {}

void R0Scene::installScene(Controller& c) {
  // This must come first because it writes parameters 90 and 124, which are read next. Copying
  // them to 399 and 402 replaces the values set there, so both target sizes start with no distance
  // error.
  installTune(c);
  const double front = c.param(90).value_or(Param{}).asDouble(), back = c.param(124).value_or(Param{}).asDouble();
  c.setParam(399, Param::ofDouble(front));
  c.setParam(402, Param::ofDouble(back));
  std::lock_guard<std::mutex> g(sm_);
  trueHome_ = {front / 1e6, back / 1e6};
}

std::shared_ptr<R0Scene> attachR0Scene(Controller& c, InstrumentOptions options, R0SceneLayout layout) {
  auto scene = std::make_shared<R0Scene>(options, layout);
  // The parameters are filled in before the hooks are set, so the scene starts to serve a
  // controller that already holds them.
  scene->installScene(c);
  c.setHooks(scene);
  return scene;
}

std::array<double, 2> R0Scene::trueHome() const {
  std::lock_guard<std::mutex> g(sm_);
  return trueHome_;
}

void R0Scene::setReference(const std::array<double, 3>& room) {
  std::lock_guard<std::mutex> g(sm_);
  layout_.reference = room;
}

// Takes no lock itself: carryCurrent calls it with sm_ held, and locking a std::mutex twice in one
// thread would hang.
std::array<double, 3> R0Scene::roomPoint(Spot s) const {
  switch (s) {
    case Spot::Point1: return layout_.point1;
    case Spot::Point2: return layout_.point2;
    default: return layout_.reference;
  }
}

void R0Scene::placeTracker(const BasePlacement& base) {
  // The base must change before carryTo, which converts the room point with the current base. A
  // target at home is given in tracker coordinates, so it moves along with the tracker.
  setBase(base);
  bool held;
  std::array<double, 3> room;
  {
    std::lock_guard<std::mutex> g(sm_);
    held = heldInRoom_;
    room = heldRoom_;
  }
  if (held) carryTo(room.data(), 0.0);  // the target stays where it is in the room
}

void R0Scene::setPlan(std::vector<Stop> plan) {
  std::lock_guard<std::mutex> g(sm_);
  plan_ = std::move(plan);
  // A new plan starts at its first stop with nothing carried. The restart count is left as it is
  // and runs on across plans.
  at_ = setStart_ = 0;
  carried_ = false;
}

int R0Scene::planStop() const {
  std::lock_guard<std::mutex> g(sm_);
  return static_cast<int>(at_);
}

bool R0Scene::stopCarried() const {
  std::lock_guard<std::mutex> g(sm_);
  return carried_;
}

int R0Scene::restarts() const {
  std::lock_guard<std::mutex> g(sm_);
  return restarts_;
}

void R0Scene::loseCounts(double metres, int times) {
  std::lock_guard<std::mutex> g(sm_);
  // Nothing slips yet. Each of the next carries to a Home stop uses up one of the times and puts
  // the slip into force, until a home command clears it.
  pendingSlip_ = metres;
  slips_ = times;
}

// A timed measurement started: the operator carries the target to the current stop.
void R0Scene::carryCurrent() {
  Stop stop;
  std::array<double, 3> room{};
  double seconds;
  {
    std::lock_guard<std::mutex> g(sm_);
    // A stop is carried to once only; further timed measurements at the same stop leave the target
    // where it is.
    if (at_ >= plan_.size() || carried_) return;
    carried_ = true;
    stop = plan_[at_];
    seconds = layout_.carrySeconds;
    if (stop.spot == Spot::Home) {
      heldInRoom_ = false;
      if (slips_ > 0) {
        --slips_;
        slip_ = pendingSlip_;
      }
    } else {
      room = roomPoint(stop.spot);
      heldInRoom_ = true;
      heldRoom_ = room;
    }
  }
  const InstrumentOptions& o = options();
  if (stop.spot == Spot::Home)
    carryToNominal(o.homeDistance, o.homeAzimuth * kDegPerRad, o.homeElevation * kDegPerRad, seconds);
  else
    carryTo(room.data(), seconds);
}

// A single reading was taken: a stop held at its place is complete.
void R0Scene::afterSingleReading() {
  const Pointing p = pointing();
  if (!p.locked || p.nest != 0) return;
  const auto now = handHeld(), goal = destination();
  // The target must be within 1e-9 of its goal, so a reading taken while it is still under way
  // does not complete the stop.
  if (std::hypot(now[0] - goal[0], now[1] - goal[1], now[2] - goal[2]) > 1e-9) return;
  std::lock_guard<std::mutex> g(sm_);
  // Stops marked untilHome ignore readings, and only a home command moves the plan past them.
  if (at_ >= plan_.size() || !carried_ || plan_[at_].untilHome) return;
  const bool home = plan_[at_].spot == Spot::Home;
  ++at_;
  carried_ = false;
  // A completed Home stop closes a set: a later home command goes back to the stop after it, not
  // to the start of the plan.
  if (home) setStart_ = at_;
}

std::optional<std::string> R0Scene::command(Controller& c, const std::string& line) {
  // The plan reacts only while the controller's reply for home is Ok. With any other reply it
  // stays as it is, and the line still goes to the base class.
  if (lowerFirstWord(line) == "home" && c.reply("home").kind == ReplyKind::Ok) {
    std::lock_guard<std::mutex> g(sm_);
    // The operator puts the target into the home nest; the interferometer starts again there.
    slip_ = 0;
    heldInRoom_ = false;
    if (at_ < plan_.size() && carried_ && plan_[at_].untilHome) setStart_ = at_ + 1;
    const size_t start = std::min(setStart_, plan_.size());
    // A restart counts only if work is lost. With setStart_ 1 and at_ 3 the plan falls back to 1
    // and counts one. If stop 3 is a carried untilHome stop, setStart_ becomes 4 and the plan
    // simply moves on.
    if (at_ > start || (at_ == start && carried_)) ++restarts_;
    at_ = start;
    carried_ = false;
  }
  return RoomInstrument::command(c, line);
}

std::optional<std::string> R0Scene::retrieve(Controller& c, const std::string& path) {
  if (path != "\\OPERS\\MEASURE\\MEASURE.DAT") return RoomInstrument::retrieve(c, path);
  const bool timed = timedSequence(c);
  // The carry starts before the base opens the stream, so the stream sees the target on its way. A
  // single reading is judged afterwards, once it has been taken.
  if (timed) carryCurrent();
  auto r = RoomInstrument::retrieve(c, path);
  if (!timed) afterSingleReading();
  return r;
}

double R0Scene::distanceOffset(Controller& c, bool back) const {
  const bool small = c.param(68).value_or(Param{}).asInt() == 2;  // SMR_1_2
  const uint32_t id = small ? (back ? 402u : 399u) : (back ? 124u : 90u);
  const double stored = c.param(id).value_or(Param{}).asDouble() / 1e6;
  std::lock_guard<std::mutex> g(sm_);
  // Stored values are in millionths of a metre. If parameter 90 is raised by 25 after
  // installation, the front offset becomes 0.000025 m, plus any slip.
  return stored - trueHome_[back ? 1 : 0] + slip_;
}

}  // namespace vorn::simtcu
