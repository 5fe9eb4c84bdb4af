// The simulated tracker as Qtune sees it: the instrument plus the controller state Qtune reads
// and writes, timed measurement streams on the process clock, and fault knobs.
//
// State (kept in the controller's parameter store, refreshed before every parameter read):
// - current observation 5/3/4 (DIST µm, AZ and EL arc seconds, raw) and 333/331/332 (the same,
//   corrected with the controller's stored model); 65 AMBIENT; 68 TARGET following "target"
//   (0 SMR, 1 MIRROR, 2 SMR_1_2, 3 SMR_7_8, 4 SMR_USER, 5 SPHERE);
// - ADM 162 (present) and 225 (auto-adjust);
// - home groups 88/89/90 and 122/123/124 (arc seconds, µm: the raw front and back observation
//   of the home nest) and the small-target home distances 399/402 (µm);
// - level 336..340, 403, 343..348 and 404; every member of Qtune's parameter groups
//   (7..10, 85/86, 40/65/87/6/41, 54/67/52/64, 53/66/51/63, 39/38, 110); "savecfg" counted.
// Status bits (the controller's status word, sent as a message whenever a command changes it): 0x02 and 0x10 the beam is locked on a target (0x10
// is what homing and find-retro wait for), 0x40 the head is in back sight, 0x80 locked and
// tracking, 0x100 servo on.
// Timed sequences (NTH_WAIT TYPE=TIME) stream one record per interval of the process clock
// (virtual in tests) until "abor", MAXOBS records, or the stream-end knob.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "simtcu/instrument.h"

namespace vorn::simtcu {

// Target selection names in the order of parameter 68's values.
extern const char* const kTargetNames[6];

class TuneInstrument : public Instrument {
 public:
  explicit TuneInstrument(InstrumentOptions options = {});

  // Instrument::install plus the state above.
  void installTune(Controller& c);

  std::optional<std::string> command(Controller& c, const std::string& line) override;
  std::optional<std::string> retrieve(Controller& c, const std::string& path) override;
  bool retrieveMore(Controller& c, const std::string& path, std::string& piece) override;
  void stored(Controller& c, const std::string& path, const std::string& data) override;

  // --- knobs ---
  void setHomeWithoutTarget(bool on);  // "home" answers but leaves the beam unlocked
  void setFindNeverLocks(bool on);     // "fr" answers but never locks
  void setStreamEndsAfter(int records);  // a timed stream ends by itself (-1: never)

  int streamedRecords() const;
  // Parameter lines of each parameter write stored so far, in order.
  std::vector<int> parameterWrites() const;
  bool streaming() const;

 protected:
  // Sets the back-sight bit and sends a changed status word on the message port.
  void afterCommand(Controller& c);

 private:
  void refreshObservation(Controller& c);

  mutable std::mutex tm_;
  bool homeWithoutTarget_ = false;
  bool findNeverLocks_ = false;
  int streamEndsAfter_ = -1;
  // The running timed stream.
  bool streaming_ = false;
  uint64_t streamStartMs_ = 0;
  double intervalMs_ = 0;
  int64_t maxObs_ = -1;
  int streamed_ = 0;
  uint32_t lastSent_ = 0xFFFFFFFFu;
  std::vector<int> writes_;  // status word last sent on the message port
};

// Makes a TuneInstrument the controller's hooks (see attachInstrument).
std::shared_ptr<TuneInstrument> attachTuneInstrument(Controller& c, InstrumentOptions options = {});

}  // namespace vorn::simtcu
