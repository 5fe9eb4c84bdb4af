// The room of the squareness procedure: four floor nests on a straight line and a fifth beside
// its middle, and the tracker placed at station 1 (one end of the line), station 2 (the middle,
// turned a quarter so that the line runs along its y axis) or station 3 (the other end, turned
// half). Room frame: x along the line from station 1, z up, the tracker's base at height 0 and
// the nests `height` below it.
//
// The operator works through a plan of stops: whenever a timed measurement starts (a step's
// stability poll), the target is carried to the next stop (a nest or the home nest) and held
// still there, so the poll sees the distance leave its first value and then settle. When the
// head homes, the operator puts the target into the home nest (the plan stays where it is).
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <vector>

#include "simtcu/room.h"

namespace vorn::simtcu {

struct SquarenessLayout {
  double legLength = 6.0;
  double height = 1.5;  // the nests below the tracker's base
  // Offsets of the three stations from their nominal places (x, y, z, yaw), the operator's
  // imperfect placement.
  std::array<BasePlacement, 3> offset{};
  double carrySeconds = 3.0;
};

class SquarenessScene : public RoomInstrument {
 public:
  static constexpr int kHome = -1;

  SquarenessScene(InstrumentOptions options, SquarenessLayout layout);

  const SquarenessLayout& layout() const { return layout_; }
  // Room point of nest p (0..4).
  std::array<double, 3> nest(int p) const;
  // The base placement of station s (0..2), offsets included.
  BasePlacement station(int s) const;
  // Moves the tracker to station s; a target in the home nest moves with it.
  void placeStation(int s);

  // A stop: nest 0..4 (or kHome), optionally missed by an offset (room frame, metres).
  struct Stop {
    Stop(int n) : nest(n) {}  // NOLINT: a plain nest number is a stop
    Stop(int n, const std::array<double, 3>& off) : nest(n), offset(off) {}
    int nest;
    std::array<double, 3> offset{};
  };
  void setPlan(std::vector<Stop> plan);
  int planStop() const;  // index of the next stop (plan size when done)

  std::optional<std::string> retrieve(Controller& c, const std::string& path) override;

 private:
  void carryNext();

  SquarenessLayout layout_;
  mutable std::mutex sm_;
  std::vector<Stop> plan_;
  size_t at_ = 0;
};

std::shared_ptr<SquarenessScene> attachSquarenessScene(Controller& c, InstrumentOptions options,
                                                       SquarenessLayout layout = {});

}  // namespace vorn::simtcu
