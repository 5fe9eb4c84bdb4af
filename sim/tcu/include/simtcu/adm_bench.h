// Distance-meter bench of the simulated controller: a head with an absolute distance meter and
// a carriage on a straight bench, for the distance-meter compensation program.
//
// One target distance (metres) is what the interferometer reads; the test (or the automatic
// carriage) sets it. "home" puts the target on the home nest at the bench's home distance, which
// is also where the home mirror sits (ZMDIST is set to it at install). "sd" sets the reading.
//
// The distance meter follows the model the cyclic-error solver fits. For a true distance D (m)
// and the weather of the store (AMBIENT °C, PRESSURE mmHg, HUMIDITY as a fraction) the unwrapped
// fine phase x solves D·1e6 - x·k = A1·x - A2 + A3·sin(x - A4) + A5·sin(2x - A6), with
// k = 499654.0966666667 / n / 2π µm per radian and n the group index of air at 1.55 µm;
// ADMFINE is x modulo 2π in [0, 2π). The coarse reading solves D = B1·G - B2: ADMCOARSE = G.
//
// Parameters it keeps in the store (refreshed before every parameter read): ADMSTATE 162 = 1,
// the firmware version 219, ADMFINE 139, ADMCOARSE 138, ADMLRR 156, ADMLMR 155, ADMMI 157,
// ADMRI 158, the signals AU..DU 7..10 (also appended to measurement records when asked for),
// the weather 6, 40, 65, the target type 68, the ADM parameters 141..149, 220, 225, 227, ZMAZ,
// ZMEL, ZMDIST 163..165 and the per-target parameters 370..396.
//
// Measurements ("\OPERS\MEASURE\MEASURE.DAT"): MAXOBS records of the target, each followed by
// the DISPLAY.ARG values; a timed sequence (TYPE=TIME) streams one record per interval of the
// process clock until MAXOBS records or "abor" (MAXOBS -1: until "abor").
//
// Status word: 0x0004 laser on, 0x0100 servo on, 0x0002|0x0010 the beam is on the target,
// 0x0080 on the target and tracking; changes are sent on the message port.
//
// Knobs: a lost beam (setBeamLost: 0x0010 clear, records with status 1, until "home"), a
// carriage jump, weak signals, failing single measurements; refused commands and parameter
// writes through the controller's reply knobs ("target", "STOR \DATA\PARAMS.DAT", ...).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "simtcu/controller.h"

namespace vorn::simtcu {

struct AdmTruth {
  // Fine model (µm, rad) and coarse model (D = B1·G - B2, metres).
  double A1 = -0.08, A2 = 123456.789, A3 = 17.5, A4 = 1.2, A5 = 48.0, A6 = 4.0;
  double B1 = 1.25, B2 = 0.3;
};

struct AdmBenchOptions {
  AdmTruth truth;
  double homeDistance = 1.5;  // metres; ZMDIST is set to it
  double temperature = 20.0, pressure = 760.0, humidity = 0.45;
  int versionMajor = 2, versionMinor = 5;
  double signal = 250.0;       // each of AU..DU
  double referencePhase = 0.5;  // ADMLRR (rad)
  // Automatic carriage: each continuous measurement carries the target to the next set distance
  // of the list, and after a point is measured on the bench (at the move that follows its
  // readings) it walks home, at `speed` m/s.
  std::vector<double> autoDistances;
  double speed = 4.0;
};

class AdmBench : public Hooks {
 public:
  explicit AdmBench(AdmBenchOptions options = {});

  // Fills the parameter store.
  void install(Controller& c);

  std::optional<std::string> command(Controller& c, const std::string& line) override;
  std::optional<std::string> retrieve(Controller& c, const std::string& path) override;
  bool retrieveMore(Controller& c, const std::string& path, std::string& piece) override;

  // --- the model ---
  double groupIndex() const;
  double micronsPerRadian() const;
  // Unwrapped true phase at distance d (m), ADMFINE there, ADMCOARSE there.
  double truePhase(double d) const;
  double fine(double d) const;
  double coarse(double d) const;

  // --- the carriage and knobs (any thread) ---
  void setDistance(double d);  // the interferometer reading (also the true distance)
  double distance() const;
  void setBeamLost(bool lost);  // 0x0010 (and 0x0002) clear, records with status 1; "home" relocks
  void jump(double delta);     // the carriage jumps by delta (m)
  void setSignalScale(double s);  // AU..DU times s
  void failSingles(int n);        // the next n single measurements give a record with status 1
  void setController(Controller* c);  // status messages for knob changes

  // --- what was seen ---
  int saves() const;
  int streamed() const;
  bool streaming() const;
  std::string target() const;
  const AdmBenchOptions& options() const { return opt_; }

 private:
  void refresh(Controller& c);
  void updateStatus(Controller& c);
  std::string records(Controller& c, int64_t count);
  double currentDistance();

  AdmBenchOptions opt_;
  mutable std::mutex m_;
  Controller* ctl_ = nullptr;
  double distance_;
  bool lost_ = false;
  bool laser_ = true, servoOn_ = true, tracking_ = true;
  double signalScale_ = 1.0;
  int failSingles_ = 0;
  std::string target_ = "SMR_3_2";
  int saves_ = 0;
  // Timed stream.
  bool streaming_ = false;
  uint64_t streamStartMs_ = 0;
  double intervalMs_ = 0;
  int64_t maxObs_ = -1;
  int streamed_ = 0;
  uint32_t lastSent_ = 0xFFFFFFFFu;
  // Automatic carriage.
  size_t autoNext_ = 0;
  double autoGoal_ = 0;
  uint64_t autoSince_ = 0;
  double autoFrom_ = 0;
  bool walkHome_ = false;
};

std::shared_ptr<AdmBench> attachAdmBench(Controller& c, AdmBenchOptions options = {});

}  // namespace vorn::simtcu
