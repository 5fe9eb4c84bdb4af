// Simulated tracker behind the simulated controller: a head with its own true aim parameters
// that points at targets placed in its room, measures them through the aim model, reads out
// its quadcell, level and temperature, and keeps its kinematic and level parameters in the
// controller's parameter store.
//
// Attach it to a Controller (attachInstrument); it then serves
// - "moveto", "backsight", "home", "fr", "slew", "sd", "servo", "level", "rtrace", "target" and
//   "savecfg", "calibrate STARTUP" (pointing and sensor state; the controller's reply knob of the verb still answers,
//   and a knob other than Ok leaves the state as it was);
// - RETR "\OPERS\MEASURE\MEASURE.DAT": MAXOBS binary records at the locked target, built from the
//   argument files last stored under "\OPERS\MEASURE\" (raw records, or records corrected with
//   the controller's own model when NTH_WAIT.ARG carries CMPLEVEL=3), each followed by the
//   values of the DISPLAY.ARG parameters;
// - RETR "\OPERS\DISPLAY\DISPLAY.DAT": MAXOBS readouts of the "\OPERS\DISPLAY\DISPLAY.ARG" list.
//
// Physics, in base coordinates (azimuth from X towards Y, elevation the angle from the zenith):
// - Targets sit in nests. A move to (distance, azimuth, elevation) places the target in the nest
//   within the capture radius of that nominal point, or puts a new nest there; the target kind
//   is the one the last "target" command chose (MIRROR: a mirror facing the base origin,
//   anything else: a retroreflector). The home nest is at kHomeAzimuth/kHomeElevation/kHomeDistance;
//   the head starts locked on it in front sight, tracking.
// - A measurement gives the raw observation that the aim model with the true parameters yields
//   for the locked target (qamMachFromTarget started at the nest's nominal angles, in back sight
//   from sightFrontToBack of them), on the quadcell that parameter 110 (QUADUSE, 1 upstream,
//   0 downstream) selects, plus optional Gaussian noise. A record without a locked target has
//   status 1.
// - Corrected records and kind-3 moves with the controller's model use the model held in the
//   parameter store at the kinematic parameter numbers (kKinematicIds); aim parameter 10 is 0
//   there (its number, 369, only marks a stored model).
// - Display readouts 1, 2 (encoder azimuth and elevation) and 3, 4, 5 (target azimuth and
//   elevation, arc-seconds; distance, micrometres) follow the head's pointing. A move without
//   tracking leaves the beam where it was sent, on a target whose nest is within the capture
//   radius (its records measure that target). Servo modes other than TRACK drop the lock;
//   "servo TRACK" right after "servo NOTRACK" (only target, shutter and sd commands between)
//   locks again on the target the head was left on.
// - Quadcell readouts (7..10 AU..DU upstream, 97..100 AD..DD downstream): the open-loop
//   solution of the true parameters for the target the beam is on, at the head's angles, as
//   a = 1 + u, c = 1 - u, b = 1 + v, d = 1 - v; all 0 when the beam is lost; AU..DU give the
//   retrace reading while the retrace shutter is open. Aim targets (nest mirrors, aperture
//   targets, the simulated operator): simtcu/aim_targets.h.
// - Level (119 POS, 120 TEMP): with the level on, POS = 32768 + RX cos(az) + RY sin(az) for the
//   head's azimuth, RX, RY = s * tilt (arc-seconds) with s = -(scale + coeff * (T - tempC)); TEMP
//   is the temperature in counts of 50/65535 degrees. "level RUN" stores the tilts in arc-seconds
//   in 341, 342 and TEMP in 120.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "simtcu/controller.h"

namespace vorn::simtcu {

constexpr int kAimCount = 67;

// {aim index, parameter number} of the aim parameters the controller stores.
struct KinematicId {
  int aim;
  uint32_t id;
};
extern const std::array<KinematicId, 40> kKinematicIds;

// Parameter numbers of the level parameters in the store (the instrument's own choice).
constexpr uint32_t kLevelScaleId = 343, kLevelCoeffId = 346, kLevelTempCId = 347, kLevelTempId = 348;
constexpr uint32_t kQuadUseId = 110;

constexpr double kHomeAzimuth = 0.0, kHomeElevation = 1.5707963267948966, kHomeDistance = 0.2;

struct InstrumentOptions {
  std::array<double, kAimCount> truePrm{};   // the head's true aim parameters
  std::array<double, kAimCount> storedPrm{};  // the controller's stored kinematic model
  bool modelStored = false;                   // 369 = 5.428 (the controller holds a model)
  double noiseAngle = 0.0;                    // standard deviation, radians
  double noiseDistance = 0.0;                 // standard deviation, metres
  uint32_t seed = 1;
  // Level sensor: true tilts (radians; L5, L6 of a level observation) and its own calibration.
  double tiltX = 0.0, tiltY = 0.0;
  double levelScale = -0.05, levelCoeff = 0.0, levelTempC = 20.0;
  double temperature = 20.0;  // degrees
  // Retrace reading of the head (quadcell u, v with the retrace shutter open).
  double retraceU = 0.0, retraceV = 0.0;
  double captureRadius = 0.005;  // metres
  bool mirrorNests = false;  // the ZM and BM mirror nests (simtcu/aim_targets.h)
  // The home nest {distance m, azimuth, elevation (from the zenith) radians}, moving with the base.
  double homeDistance = kHomeDistance, homeAzimuth = kHomeAzimuth, homeElevation = kHomeElevation;
};

struct Nest {
  double point[3];  // base coordinates
  int kind;         // 0 retroreflector, 2 mirror
};

struct Pointing {
  double azimuth = 0, elevation = kHomeElevation, distance = kHomeDistance;  // raw angles of the head
  bool locked = false;
  bool back = false;    // back sight
  int nest = -1;        // locked nest
  std::string servo = "TRACK";
  bool levelOn = false;
  bool retraceOpen = false;
};

class Instrument : public Hooks {
 public:
  explicit Instrument(InstrumentOptions options = {});

  std::optional<std::string> command(Controller& c, const std::string& line) override;
  std::optional<std::string> retrieve(Controller& c, const std::string& path) override;

  // Fills the controller's parameter store (kinematic model, level parameters, temperature,
  // quadcell in use); attachInstrument also makes the instrument the controller's hooks.
  void install(Controller& c);

  Pointing pointing() const;
  std::vector<Nest> nests() const;
  // Places a nest (for tests); returns its index.
  int addNest(const double point[3], int kind);
  // Moves nest k (a hand-held target); a head locked on it follows while tracking and loses it
  // otherwise. The beam loses its target with breakBeam. Both refresh the status word.
  void moveNest(Controller& c, int k, const double point[3]);
  void breakBeam(Controller& c);
  const InstrumentOptions& options() const { return opt_; }
  int recordsSent() const;
  int saves() const;  // "savecfg" commands served
  int startups() const;  // "calibrate STARTUP" commands served

  // Aim targets (src/aim_targets.cpp, see simtcu/aim_targets.h). Aperture target: -1 none,
  // 0 retroreflector, 2 mirror.
  void mountAperture(Controller& c, int kind);  // also tells the status word on the message port
  int aperture() const;
  void setOperator(bool on);
  // The quadcell in use by parameter 110 (0 upstream, 1 downstream).
  static int quadcellInUse(const Controller& c);

  // The raw observation {distance, azimuth, elevation} of a point with the true parameters,
  // without noise (front sight unless back).
  std::array<double, 3> rawObservation(const double point[3], int kind, int quadcell, bool back) const;
  // The controller's stored model as an aim vector.
  static std::array<double, kAimCount> storedModel(const Controller& c);
  // The level readout POS at an azimuth, and TEMP in counts.
  double levelPosition(double azimuth) const;
  double temperatureCounts() const;

 private:
  static constexpr const char* kNoTarget = "550 1f45 0011";  // no target found
  std::string moveTo(Controller& c, const std::vector<std::string>& words);
  int nestNear(const double point[3], double radius) const;
  void lockOn(Controller& c, int nest);
  void updateStatus(Controller& c);
  std::string measurementRecords(Controller& c);
  std::string displayRecords(Controller& c);
  void appendDisplayValues(Controller& c, const std::vector<uint32_t>& ids, std::string& out);
  std::array<double, 3> measureLocked(Controller& c, uint16_t& status);

 protected:
  // Added to every measured distance in that face (the interferometer's zero); called with the
  // instrument's lock held, so it may use the controller but not the instrument's accessors.
  virtual double distanceOffset(Controller& c, bool back) const { (void)c; (void)back; return 0.0; }

 private:
  // Aim targets (src/aim_targets.cpp); called with m_ held.
  void installAimTargets(Controller& c);
  bool quadcellReadout(uint32_t id, double& value) const;
  void operatorSees(const std::string& verb, const std::string& arg);

  InstrumentOptions opt_;
  mutable std::mutex m_;
  Pointing p_;
  std::vector<Nest> nests_;
  int targetKind_ = 0;
  int records_ = 0;
  int saves_ = 0;
  int startups_ = 0;
  std::mt19937 rng_;
  int aperture_ = -1;
  bool operator_ = false, operatorWindow_ = false, shutterOpen_ = true;
  int resumeNest_ = -1;  // the nest "servo NOTRACK" left
};

std::shared_ptr<Instrument> attachInstrument(Controller& c, InstrumentOptions options = {});

// Arguments stored in an argument file: NAME=value lines (names upper-cased, blanks trimmed).
std::vector<std::pair<std::string, std::string>> argumentLines(const std::string& text);
// Parameter numbers of a DISPLAY.ARG file's NAME=\PATH\FILE lines (unknown lines left out).
std::vector<uint32_t> displayIds(const std::string& text);

}  // namespace vorn::simtcu
