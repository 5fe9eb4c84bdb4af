// The room of the R0 and axis-offset procedure: Point1 and Point2 on a line, a reference point
// beside it, and the tracker standing on the line between them (or a little beside it) or on
// the line beyond them.
//
// - The interferometer: every measured distance is the model distance of the target plus the
//   difference between the controller's stored home distance of the selected target in that face
//   (parameters 90 and 124, or 399 and 402 while "target SMR_1_2" is selected) and the true
//   home distance (what the head reads on its home nest: the values installed in 90 and 124,
//   also installed in 399 and 402). An R0 error written into the stored pair shows in every
//   distance. Lost counts (loseCounts) add a slip on the next return to the home nest that
//   lasts until the head homes again.
// - The operator works through a plan of stops: when a timed measurement starts, the target is
//   carried to the current stop (a room point or the home nest); a single reading taken with the
//   target held there completes the stop (a stop with untilHome completes when the head homes
//   instead). When the head homes, the operator puts the target into the home nest and the plan
//   goes back to the first stop after the last completed home stop (the set starts again).
// - The tracker can be moved (placeTracker): a target held at a room point stays there, the home
//   nest moves with the tracker.
#pragma once

#include <array>
#include <mutex>
#include <vector>

#include "simtcu/room.h"

namespace vorn::simtcu {

struct R0SceneLayout {
  // Room coordinates (metres).
  std::array<double, 3> point1{0.0, 2.5, 0.0}, point2{0.0, -3.0, 0.02}, reference{1.5, 0.0, 0.03};
  BasePlacement inside{0.0, 0.0, 0.0, 0.0};   // on the line between the points
  BasePlacement outside{0.0, 5.5, 0.0, 0.0};  // on the line beyond Point1
  double carrySeconds = 3.0;
};

class R0Scene : public RoomInstrument {
 public:
  enum class Spot { Point1, Point2, Reference, Home };
  struct Stop {
    Spot spot = Spot::Home;
    bool untilHome = false;  // held until the head homes (the alignment display's reading)
  };

  // The home nest should be tilted (options.homeElevation away from pi/2) so that a fit can
  // tell the axis offset from R0. The tracker starts at layout.inside.
  R0Scene(InstrumentOptions options, R0SceneLayout layout);

  // installTune, and 399/402 set to the true home distances.
  void installScene(Controller& c);
  // The true home distances {front, back} in metres (what the head reads on its home nest).
  std::array<double, 2> trueHome() const;

  const R0SceneLayout& layout() const { return layout_; }
  void setReference(const std::array<double, 3>& room);
  void placeTracker(const BasePlacement& base);

  void setPlan(std::vector<Stop> plan);
  int planStop() const;  // index of the current stop (plan size when done)
  bool stopCarried() const;  // the operator has set out for the current stop
  int restarts() const;  // sets started again because the head homed in the middle of them
  // The next `times` returns to the home nest slip by `metres` until the head homes.
  void loseCounts(double metres, int times = 1);

  std::optional<std::string> command(Controller& c, const std::string& line) override;
  std::optional<std::string> retrieve(Controller& c, const std::string& path) override;

 protected:
  double distanceOffset(Controller& c, bool back) const override;

 private:
  std::array<double, 3> roomPoint(Spot s) const;  // sm_ held
  void carryCurrent();
  void afterSingleReading();

  R0SceneLayout layout_;
  mutable std::mutex sm_;
  std::array<double, 2> trueHome_{};
  std::vector<Stop> plan_;
  size_t at_ = 0, setStart_ = 0;
  bool carried_ = false;
  bool heldInRoom_ = false;
  std::array<double, 3> heldRoom_{};
  double slip_ = 0, pendingSlip_ = 0;
  int slips_ = 0;
  int restarts_ = 0;
};

std::shared_ptr<R0Scene> attachR0Scene(Controller& c, InstrumentOptions options, R0SceneLayout layout = {});

}  // namespace vorn::simtcu
