// The simulated tracker standing in a room, with an operator who carries its hand-held target.
//
// - The tracker's base is placed in the room (position and turn about the vertical); nests added
//   in room coordinates stay put, the home nest moves with the tracker.
// - The hand-held spherical target is the instrument's nest 0. When the head homes, the operator
//   puts it into the home nest. Told to carry it somewhere, the operator walks it there in a
//   straight line over the given time (the process clock, virtual in tests) while the head tracks
//   it, then holds it still, optionally with a jitter (a smooth wobble of the given amplitude)
//   and a slow drift. Taking it out of the beam breaks the lock; selecting the mirror target
//   takes it out too, and the mirror is set up where the head is sent (the instrument's move);
//   the operator takes the mirror down when the head homes.
// - Scene form, for unattended runs: the operator walks a list of placements by itself, carrying
//   the target to the next one when guiding starts (a timed measurement) and moving on once the
//   placement has been measured in both faces.
// - Switching the servo on while the head tracks a target keeps it on the target.
// The room acts whenever the controller serves a command or streams records.
#pragma once

#include <array>
#include <mutex>
#include <vector>

#include "simtcu/tune_state.h"

namespace vorn::simtcu {

// The base in the room: its origin and its turn about the room's vertical (radians).
struct BasePlacement {
  double x = 0, y = 0, z = 0, yaw = 0;
};

// One placement of a scene: a nominal position in the tracker's frame {distance m, azimuth
// degrees, zenith degrees}, the target kind and the time the operator takes to get there.
struct ScenePlacement {
  double distance = 0, azimuthDeg = 0, zenithDeg = 90;
  bool mirror = false;
  double carrySeconds = 4.0;
};

// The TAC part-0 placements of an upright tracker: five Hor, the mirror, three Low, the mirror,
// three High (the program's built-in positions).
std::vector<ScenePlacement> tacPartZeroScene(double carrySeconds = 3.0);

class RoomInstrument : public TuneInstrument {
 public:
  explicit RoomInstrument(InstrumentOptions options = {}, BasePlacement base = {});

  // Room coordinates to the tracker's base coordinates.
  std::array<double, 3> toBase(const double room[3]) const;
  // Moves the tracker in the room (fixed nests keep their base coordinates; move them again).
  void setBase(BasePlacement base);
  BasePlacement base() const;
  // A fixed nest at a room point; its instrument nest index.
  int addRoomNest(const double room[3], int kind);
  // The base point of a nominal position {distance, azimuth degrees, zenith degrees}.
  static std::array<double, 3> nominalPoint(double distance, double azimuthDeg, double zenithDeg);

  // --- the operator ---
  void carryTo(const double room[3], double seconds);
  void carryToNominal(double distance, double azimuthDeg, double zenithDeg, double seconds);
  // While held: a wobble of `jitter` metres and a drift (metres per second, base frame).
  void setHold(double jitter, const std::array<double, 3>& drift = {0, 0, 0});
  void takeOut();
  // On each of the next `times` face changes the target is knocked by `offset` (base frame).
  void bumpOnBacksight(const std::array<double, 3>& offset, int times);
  // The hand-held target's base point now (far away while out of the beam).
  std::array<double, 3> handHeld() const;
  bool outOfBeam() const;
  // Where the operator holds the target or is carrying it to (far away while out of the beam).
  std::array<double, 3> destination() const;

  // --- scene form ---
  void setScene(std::vector<ScenePlacement> placements);
  int scenePlacement() const;  // index of the placement being worked on

  std::optional<std::string> command(Controller& c, const std::string& line) override;
  std::optional<std::string> retrieve(Controller& c, const std::string& path) override;
  bool retrieveMore(Controller& c, const std::string& path, std::string& piece) override;

 private:
  std::array<double, 3> positionAt(uint64_t ms) const;  // rm_ held
  void startCarry(const std::array<double, 3>& to, double seconds);  // rm_ held
  void update(Controller& c);
  void sceneMeasured();

  BasePlacement base_;
  mutable std::mutex rm_;
  std::array<double, 3> from_{}, to_{};
  uint64_t carryStart_ = 0, carryMs_ = 0;
  bool out_ = false;
  double jitter_ = 0;
  std::array<double, 3> drift_{};
  std::array<double, 3> bump_{};
  int bumps_ = 0;
  std::array<double, 3> lastSet_{};
  bool lastOut_ = false;
  std::vector<ScenePlacement> scene_;
  int sceneAt_ = 0;
  bool sceneCarried_ = false, sceneFront_ = false, sceneBack_ = false;
};

}  // namespace vorn::simtcu
