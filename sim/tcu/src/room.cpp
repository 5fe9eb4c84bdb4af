// The simulated tracker in a room with an operator carrying the hand-held target.
#include "simtcu/room.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "win/clock.h"

namespace vorn::simtcu {

namespace {

// Works out where a hand-held target is from the clock and moves the instrument's nest 0 there
// whenever a command or retrieval comes in. A carry is a straight line in tracker coordinates,
// followed by a hold with drift and wobble, and no thread is needed because the position is
// computed on demand. A scene of placements can drive the carries: a timed measurement starts one,
// and single readings in both faces finish it. rm_ guards the carry, base and scene state;
// positionAt and startCarry take no lock and need the caller to hold it.
constexpr int kHandHeld = 0;  // the instrument's nest 0
constexpr double kDeg = M_PI / 180.0;
const std::array<double, 3> kPocket = {0.0, 0.0, -1000.0};  // out of every beam
const std::array<double, 3> kMirrorsDown = {0.0, 0.0, -2000.0};

std::array<double, 3> homePoint(const InstrumentOptions& o) {
  // The angles are in radians here, and the elevation is measured from the vertical axis, so pi /
  // 2 lies in the horizontal plane.
  return {o.homeDistance * std::sin(o.homeElevation) * std::cos(o.homeAzimuth),
          o.homeDistance * std::sin(o.homeElevation) * std::sin(o.homeAzimuth), o.homeDistance * std::cos(o.homeElevation)};
}

std::string lowerWord(const std::string& line, size_t index) {
  std::istringstream in(line);
  std::string w;
  // Words count from 0, so index 1 of "servo on" gives "on". A line with too few words gives an
  // empty string.
  for (size_t i = 0; i <= index; ++i)
    if (!(in >> w)) return {};
  for (char& ch : w) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return w;
}

}  // namespace

std::vector<ScenePlacement> tacPartZeroScene(double carrySeconds) {
  // Each row holds distance, azimuth and zenith in degrees, and a mirror flag. Rows with the flag
  // set are not carried to by retrieve; they wait for readings on a mirror nest.
  const double p[13][4] = {{6, -130, 90, 0},  {6, -45, 90, 0},    {6, 45, 90, 0},   {6, 130, 90, 0}, {6, 0, 90, 0},
                           {6, 0, 90, 1},     {2, 90, 135, 0},    {2, -90, 135, 0}, {2, 20, 135, 0}, {2, 20, 135, 1},
                           {0.65, 90, 45, 0}, {0.65, -90, 45, 0}, {0.65, 0, 45, 0}};
  std::vector<ScenePlacement> out;
  for (const auto& q : p) out.push_back({q[0], q[1], q[2], q[3] != 0, carrySeconds});
  return out;
}

RoomInstrument::RoomInstrument(InstrumentOptions options, BasePlacement base) : TuneInstrument(options), base_(base) {
  from_ = to_ = lastSet_ = homePoint(options);
}

void RoomInstrument::setBase(BasePlacement base) {
  std::lock_guard<std::mutex> g(rm_);
  base_ = base;
}

BasePlacement RoomInstrument::base() const {
  std::lock_guard<std::mutex> g(rm_);
  return base_;
}

std::array<double, 3> RoomInstrument::toBase(const double room[3]) const {
  // base() locks rm_, so this must run before a caller takes that lock, as carryTo does.
  const BasePlacement b = base();
  const double dx = room[0] - b.x, dy = room[1] - b.y, dz = room[2] - b.z;
  const double c = std::cos(b.yaw), s = std::sin(b.yaw);
  // The shift is undone first, then the yaw. With the base at x = 1 turned by 90 degrees, room
  // point (1, 2, 0) gives dx = 0 and dy = 2, and so (2, 0, 0) in tracker coordinates.
  return {c * dx + s * dy, -s * dx + c * dy, dz};
}

int RoomInstrument::addRoomNest(const double room[3], int kind) {
  // The conversion happens once, with the base as it is now; setBase does not convert the nest
  // again.
  const auto p = toBase(room);
  return addNest(p.data(), kind);
}

std::array<double, 3> RoomInstrument::nominalPoint(double distance, double azimuthDeg, double zenithDeg) {
  const double az = azimuthDeg * kDeg, zen = zenithDeg * kDeg;
  return {distance * std::sin(zen) * std::cos(az), distance * std::sin(zen) * std::sin(az), distance * std::cos(zen)};
}

std::array<double, 3> RoomInstrument::positionAt(uint64_t ms) const {
  if (out_) return kPocket;
  std::array<double, 3> p{};
  // The times are unsigned, so a moment before the start is taken as 0 instead of wrapping to a
  // huge value.
  const uint64_t since = ms > carryStart_ ? ms - carryStart_ : 0;
  if (carryMs_ > 0 && since < carryMs_) {
    // 500 ms into a carry of 2 s gives f = 0.25, a quarter of the way from from_ to to_.
    const double f = static_cast<double>(since) / static_cast<double>(carryMs_);
    for (int i = 0; i < 3; ++i) p[i] = from_[i] + f * (to_[i] - from_[i]);
    return p;
  }
  // Drift grows with the seconds since arrival, while the wobble follows the absolute time and
  // stays within jitter_ on each axis. The subtraction cannot wrap because the carry is over by
  // now.
  const double t = static_cast<double>(ms) / 1000.0, held = static_cast<double>(since - carryMs_) / 1000.0;
  const double wobble[3] = {std::sin(2 * M_PI * 1.3 * t), std::sin(2 * M_PI * 0.7 * t + 1.0),
                            std::sin(2 * M_PI * 1.1 * t + 2.0)};
  for (int i = 0; i < 3; ++i) p[i] = to_[i] + drift_[i] * held + jitter_ * wobble[i];
  return p;
}

void RoomInstrument::startCarry(const std::array<double, 3>& to, double seconds) {
  const uint64_t now = vorn::clock::nowMs();
  // The present position must be taken before to_, carryStart_ and carryMs_ change. A carry that
  // interrupts another then sets off from where the target is, without a jump.
  from_ = positionAt(now);
  if (out_) from_ = to;  // taken from the pocket: it appears at once
  out_ = false;
  to_ = to;
  carryStart_ = now;
  // A negative duration counts as 0, which puts the target at its goal at once.
  carryMs_ = static_cast<uint64_t>(std::max(0.0, seconds) * 1000.0);
}

void RoomInstrument::carryTo(const double room[3], double seconds) {
  // The room point is converted before the lock because toBase takes rm_ itself.
  const auto p = toBase(room);
  std::lock_guard<std::mutex> g(rm_);
  startCarry(p, seconds);
}

void RoomInstrument::carryToNominal(double distance, double azimuthDeg, double zenithDeg, double seconds) {
  const auto p = nominalPoint(distance, azimuthDeg, zenithDeg);
  std::lock_guard<std::mutex> g(rm_);
  startCarry(p, seconds);
}

void RoomInstrument::setHold(double jitter, const std::array<double, 3>& drift) {
  std::lock_guard<std::mutex> g(rm_);
  // The hold restarts from where the target is now.
  const uint64_t now = vorn::clock::nowMs();
  // A carry under way ends here, and drift and wobble so far become part of the new resting point.
  // A target out of the beam keeps its last goal instead, since its pocket position must not
  // become one.
  if (!out_) to_ = positionAt(now);
  from_ = to_;
  carryStart_ = now;
  carryMs_ = 0;
  jitter_ = jitter;
  drift_ = drift;
}

void RoomInstrument::takeOut() {
  std::lock_guard<std::mutex> g(rm_);
  out_ = true;
}

void RoomInstrument::bumpOnBacksight(const std::array<double, 3>& offset, int times) {
  std::lock_guard<std::mutex> g(rm_);
  // The offset is kept until a backsight command is given with the target in the beam; each such
  // command uses up one of the times.
  bump_ = offset;
  bumps_ = times;
}

std::array<double, 3> RoomInstrument::handHeld() const {
  std::lock_guard<std::mutex> g(rm_);
  return positionAt(vorn::clock::nowMs());
}

std::array<double, 3> RoomInstrument::destination() const {
  std::lock_guard<std::mutex> g(rm_);
  // This is the goal of the carry without drift or wobble, so comparing it with handHeld tells
  // whether the target has arrived.
  return out_ ? kPocket : to_;
}

bool RoomInstrument::outOfBeam() const {
  std::lock_guard<std::mutex> g(rm_);
  return out_;
}

void RoomInstrument::setScene(std::vector<ScenePlacement> placements) {
  std::lock_guard<std::mutex> g(rm_);
  scene_ = std::move(placements);
  sceneAt_ = 0;
  sceneCarried_ = sceneFront_ = sceneBack_ = false;
}

int RoomInstrument::scenePlacement() const {
  std::lock_guard<std::mutex> g(rm_);
  return sceneAt_;
}

// Puts the hand-held target where the operator has it now and tells a changed status word.
void RoomInstrument::update(Controller& c) {
  std::array<double, 3> p;
  bool out;
  {
    std::lock_guard<std::mutex> g(rm_);
    p = positionAt(vorn::clock::nowMs());
    out = out_;
  }
  const Pointing now = pointing();
  // The beam breaks before the nest is moved, and only if it was locked on the hand-held target; a
  // lock on another nest is left alone.
  if (out && now.locked && now.nest == kHandHeld) breakBeam(c);
  // Nest 0 is touched only when something changed, but afterCommand runs each time, so a status
  // change from another cause is told as well.
  if (p != lastSet_ || out != lastOut_) {
    moveNest(c, kHandHeld, p.data());
    lastSet_ = p;
    lastOut_ = out;
  }
  afterCommand(c);
}

std::optional<std::string> RoomInstrument::command(Controller& c, const std::string& line) {
  const std::string verb = lowerWord(line, 0);
  // The operator reacts only to a verb whose reply is set to Ok; the line itself still goes on to
  // the base class.
  const bool free = !verb.empty() && c.reply(verb).kind == ReplyKind::Ok;
  if (free && verb == "home") {
    // The operator takes the mirrors down and puts the target into the home nest.
    const std::vector<Nest> all = nests();
    // Counting starts at 1 because nest 0 is the hand-held target, which goes to the home point
    // below.
    for (size_t k = 1; k < all.size(); ++k)
      if (all[k].kind == 2) moveNest(c, static_cast<int>(k), kMirrorsDown.data());
    std::lock_guard<std::mutex> g(rm_);
    out_ = false;
    from_ = to_ = homePoint(options());
    // Carry time, wobble and drift are cleared so that nothing left from an earlier placement
    // moves the target out of the nest.
    carryMs_ = 0;
    carryStart_ = vorn::clock::nowMs();
    jitter_ = 0;
    drift_ = {0, 0, 0};
  } else if (free && verb == "servo" && lowerWord(line, 1) == "on") {
    // Switching the servo on while it tracks a target keeps it on the target.
    const Pointing p = pointing();
    if (p.locked && p.servo == "TRACK") {
      // The command ends here without reaching TuneInstrument, so the present track is not
      // disturbed.
      update(c);
      return std::nullopt;
    }
  } else if (free && verb == "target" && lowerWord(line, 1) == "mirror") {
    takeOut();
  } else if (free && verb == "backsight") {
    std::lock_guard<std::mutex> g(rm_);
    if (bumps_ > 0 && !out_) {
      --bumps_;
      // Both ends move by the same offset, so a bump during a carry shifts the whole path without
      // bending it. Repeated bumps add up.
      for (int i = 0; i < 3; ++i) to_[i] += bump_[i], from_[i] += bump_[i];
    }
  }
  // The first update lets the command act on the target's present position; the second catches
  // movement and status changes that came with the command.
  update(c);
  auto r = TuneInstrument::command(c, line);
  update(c);
  return r;
}

std::optional<std::string> RoomInstrument::retrieve(Controller& c, const std::string& path) {
  update(c);
  if (path != "\\OPERS\\MEASURE\\MEASURE.DAT") return TuneInstrument::retrieve(c, path);
  bool timed = false;
  for (const auto& [name, value] : argumentLines(c.file("\\OPERS\\MEASURE\\NTH_WAIT.ARG").value_or("")))
    if (name == "TYPE") {
      std::string v = value;
      for (char& ch : v) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      timed = v == "TIME";
    }
  if (timed) {
    std::lock_guard<std::mutex> g(rm_);
    // One carry per placement: a repeated timed measurement does not start the walk again, and
    // mirror placements have none.
    if (sceneAt_ < static_cast<int>(scene_.size()) && !sceneCarried_ && !scene_[static_cast<size_t>(sceneAt_)].mirror) {
      const ScenePlacement& s = scene_[static_cast<size_t>(sceneAt_)];
      startCarry(nominalPoint(s.distance, s.azimuthDeg, s.zenithDeg), s.carrySeconds);
      sceneCarried_ = true;
    }
  }
  auto r = TuneInstrument::retrieve(c, path);
  if (!timed) sceneMeasured();
  return r;
}

bool RoomInstrument::retrieveMore(Controller& c, const std::string& path, std::string& piece) {
  // Each poll of a stream moves the target on first, so records taken during a carry follow its
  // path.
  update(c);
  return TuneInstrument::retrieveMore(c, path, piece);
}

// A single reading was taken: the scene's placement counts its faces.
void RoomInstrument::sceneMeasured() {
  const Pointing p = pointing();
  if (!p.locked || p.nest < 0) return;
  const std::vector<Nest> all = nests();
  const bool mirror = all[static_cast<size_t>(p.nest)].kind == 2;
  std::lock_guard<std::mutex> g(rm_);
  if (sceneAt_ >= static_cast<int>(scene_.size())) return;
  // Only a reading on the kind of target the placement asks for counts, and for a placement
  // without mirror it must be the hand-held one.
  if (scene_[static_cast<size_t>(sceneAt_)].mirror != mirror) return;
  if (!mirror && p.nest != kHandHeld) return;
  (p.back ? sceneBack_ : sceneFront_) = true;
  // Both faces are needed, in either order. Front, front, back moves the scene on at the third
  // reading, as the repeated face changes nothing.
  if (sceneFront_ && sceneBack_) {
    ++sceneAt_;
    sceneCarried_ = sceneFront_ = sceneBack_ = false;
  }
}

}  // namespace vorn::simtcu
