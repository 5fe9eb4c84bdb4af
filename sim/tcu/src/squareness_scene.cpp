// The room of the squareness procedure.
#include "simtcu/squareness_scene.h"

#include <algorithm>
#include <cmath>

namespace vorn::simtcu {

namespace {

// Sets a tracker at one of three stations along a line and has an operator take the target to the
// next planned stop each time a timed measurement is retrieved. Stations and nests are computed in
// room coordinates from the leg length, and RoomInstrument converts them with the current base.
// sm_ guards the plan and its position and is released before the carry starts.
constexpr double kDegPerRad = 180.0 / M_PI;

BasePlacement nominalStation(double L, int s) {
  switch (s) {
    // With L = 10 the stations stand at x = 0, 13 and 26. The nests at 1.5, 11.5, 14.5 and 24.5
    // then lie 1.5 from the nearest station, and station 1 is turned towards the fifth nest at y =
    // -1.5.
    case 1: return BasePlacement{L + 3.0, 0.0, 0.0, -M_PI / 2};
    case 2: return BasePlacement{2 * L + 6.0, 0.0, 0.0, M_PI};
    default: return BasePlacement{};
  }
}

}  // namespace

SquarenessScene::SquarenessScene(InstrumentOptions options, SquarenessLayout layout)
    : RoomInstrument(options, BasePlacement{}), layout_(layout) {
  // The first station needs layout_, which is set up only after the base class, so the constructor
  // passes a neutral base and replaces it here.
  setBase(station(0));
}

std::shared_ptr<SquarenessScene> attachSquarenessScene(Controller& c, InstrumentOptions options, SquarenessLayout layout) {
  auto scene = std::make_shared<SquarenessScene>(options, layout);
  scene->installTune(c);
  c.setHooks(scene);
  return scene;
}

std::array<double, 3> SquarenessScene::nest(int p) const {
  const double L = layout_.legLength, z = -layout_.height;
  const double x[5] = {1.5, L + 1.5, L + 4.5, 2 * L + 4.5, L + 3.0};
  // An index outside 0 to 4 is taken as the nearest valid one, which keeps the array access in
  // range.
  p = std::clamp(p, 0, 4);
  return {x[p], p == 4 ? -1.5 : 0.0, z};
}

BasePlacement SquarenessScene::station(int s) const {
  s = std::clamp(s, 0, 2);
  BasePlacement b = nominalStation(layout_.legLength, s);
  const BasePlacement& o = layout_.offset[static_cast<size_t>(s)];
  // The offsets are added along the room axes and are not turned by the station's yaw.
  return BasePlacement{b.x + o.x, b.y + o.y, b.z + o.z, b.yaw + o.yaw};
}

void SquarenessScene::placeStation(int s) { setBase(station(s)); }

void SquarenessScene::setPlan(std::vector<Stop> plan) {
  std::lock_guard<std::mutex> g(sm_);
  plan_ = std::move(plan);
  at_ = 0;
}

int SquarenessScene::planStop() const {
  std::lock_guard<std::mutex> g(sm_);
  return static_cast<int>(at_);
}

void SquarenessScene::carryNext() {
  Stop stop(kHome);
  {
    std::lock_guard<std::mutex> g(sm_);
    if (at_ >= plan_.size()) return;
    // Taking a stop also moves the plan on, so each is used once, without waiting for a reading.
    // After the last one the target stays where it is.
    stop = plan_[at_++];
  }
  if (stop.nest == kHome) {
    const InstrumentOptions& o = options();
    carryToNominal(o.homeDistance, o.homeAzimuth * kDegPerRad, o.homeElevation * kDegPerRad, layout_.carrySeconds);
  } else {
    auto room = nest(stop.nest);
    // The offset is applied in room axes, before carryTo turns the point into tracker coordinates.
    for (int k = 0; k < 3; ++k) room[static_cast<size_t>(k)] += stop.offset[static_cast<size_t>(k)];
    carryTo(room.data(), layout_.carrySeconds);
  }
}

std::optional<std::string> SquarenessScene::retrieve(Controller& c, const std::string& path) {
  if (path == "\\OPERS\\MEASURE\\MEASURE.DAT") {
    // A timed measurement starts (NTH_WAIT TYPE=TIME): the operator sets off with the target.
    const std::vector<std::pair<std::string, std::string>> args = argumentLines(c.file("\\OPERS\\MEASURE\\NTH_WAIT.ARG").value_or(""));
    // The carry begins before the base class opens the stream, so the first records can show the
    // target on its way.
    if (std::find(args.begin(), args.end(), std::pair<std::string, std::string>{"TYPE", "TIME"}) != args.end()) carryNext();
  }
  return RoomInstrument::retrieve(c, path);
}

}  // namespace vorn::simtcu
