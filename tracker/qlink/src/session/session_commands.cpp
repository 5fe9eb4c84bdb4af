// QlinkSession: the controller commands, one method each.
#include <cstring>

#include "Qconf32.h"
#include "session/qlink_session.h"
#include "qlinkproto/values.h"
#include "session/session_internal.h"

namespace qlink {

// ---------------------------------------------------------------------------------------------
// Commands

// A command whose argument is a name of an enumeration list: 10 when the name is not in the
// list, else the start rule of the command started with the name's value.
template <class Start>
int QlinkSession::commandNamed(int list, const char* name, Start start) {
  // A null name is treated like an unknown one. The name is checked before the busy state, so a
  // bad name is reported as such even while a command runs.
  const int value = name ? enumValueByList(list, name) : -1;
  if (value < 0) return lastError_ = QLINK_ERR_NAME;
  // This test must come before prepare(), which would otherwise clear the result and routine of
  // the command still running.
  if (engine_->isBusy()) return startRule(QLINK_BUSY);
  prepare(Routine::Session);
  return started(start(value));
}

int QlinkSession::servo(const char* mode) {
  return commandNamed(kListServo, mode, [&](int v) { return engine_->setServoMode(static_cast<SERVO_MODE>(v), completion_); });
}

int QlinkSession::shutter(const char* state) {
  return commandNamed(kListShutter, state, [&](int v) { return engine_->setShutter(static_cast<SHUT_STATE>(v), completion_); });
}

// Takes its names from the shutter list, as retrace() does, so a change to that list affects all
// three commands.
int QlinkSession::pinhole(const char* state) {
  return commandNamed(kListShutter, state, [&](int v) { return engine_->setPinhole(static_cast<SHUT_STATE>(v), completion_); });
}

int QlinkSession::retrace(const char* state) {
  return commandNamed(kListShutter, state, [&](int v) { return engine_->setRetrace(static_cast<SHUT_STATE>(v), completion_); });
}

int QlinkSession::laser(const char* state) {
  return commandNamed(kListLaser, state, [&](int v) { return engine_->setLaser(static_cast<LASER_STATE>(v), completion_); });
}

int QlinkSession::level(const char* state) {
  return commandNamed(kListLevel, state, [&](int v) { return engine_->setLevel(static_cast<LEV_STATE>(v), completion_); });
}

int QlinkSession::calibrate(const char* type) {
  return commandNamed(kListCalibrate, type, [&](int v) { return engine_->calStart(static_cast<CAL_TYPE>(v), completion_); });
}

// Capturing the value by reference works because the lambda runs before commandNamed() returns.
int QlinkSession::admOp(const char* name, double value) {
  return commandNamed(kListAdm, name, [&](int v) { return engine_->admOP(static_cast<ADM_OP>(v), value, completion_); });
}

// The listed name for TARGET_SMR stands for the target remembered last. After a name with value 3,
// that name sends 3 again; with nothing remembered it sends 0.
int QlinkSession::target(const char* name) {
  if (!name) return lastError_ = QLINK_ERR_NAME;
  int value = enumValueByList(kListTarget, name);
  if (value < 0) {
    // Compares seven characters only, so an unlisted name such as "SMR_3_2x" is accepted too. It
    // selects TARGET_SMR itself and forgets the remembered target.
    if (std::strncmp(name, "SMR_3_2", 7) != 0) return lastError_ = QLINK_ERR_NAME;
    value = TARGET_SMR;
    rememberedTarget_ = 0;
  } else if (value == TARGET_SMR) {
    value = rememberedTarget_;
  }
  // Happens before the busy test, so a target is remembered even when its command is then refused.
  if (value > 1) rememberedTarget_ = value;
  if (engine_->isBusy()) return startRule(QLINK_BUSY);
  prepare(Routine::Session);
  return started(engine_->setTargetType(static_cast<TARGET_TYPE>(value), completion_));
}

// A nonzero result of the dark level check ends the call before any move. Only the first letter of
// the sight counts, in either case: "Back" and "b" choose the back sight, while null or any other
// text chooses the front.
int QlinkSession::home(const char* sight) {
  if (const int r = darkLevelCheck(); r != 0) return r;
  if (engine_->isBusy()) return startRule(QLINK_BUSY);
  const bool back = sight && (sight[0] == 'B' || sight[0] == 'b');
  prepare(Routine::Session);
  return started(engine_->gotoHome(back ? SIGHT_BACK : SIGHT_FRONT, completion_));
}

int QlinkSession::moveTo(bool adm, double azimuth, double elevation, double distance, int absolute, int kind) {
  // Applies to absolute moves only: a distance of 0 is refused there, but is valid as a relative
  // step.
  if (distance <= 1e-6 && absolute) return lastError_ = QLINK_ERR_MOVETO;
  // Without the model in use, corrected coordinates are turned into raw ones here. The kind must
  // change along with them, or the engine would be told that raw values are corrected. Only the
  // by-value parameters are altered, so a refusal as busy below leaves the caller's numbers
  // untouched.
  if (!usingModel_ && kind == QLINK_OBS_CORRECTED) {
    makeRaw(slot_, &azimuth, &elevation, &distance, 0, quadcell_);
    kind = QLINK_OBS_RAW;
  }
  MOVETO_ARG arg{azimuth, elevation, distance, static_cast<uint32_t>(kind), static_cast<uint8_t>(absolute ? 1 : 0),
                 usingModel_};
  if (engine_->isBusy()) return startRule(QLINK_BUSY);
  prepare(Routine::Session);
  return started(adm ? engine_->admMoveTo(&arg, completion_) : engine_->moveTo(&arg, completion_));
}

// The flag only selects the engine command; both variants share the same busy test, routine and
// result handling.
int QlinkSession::setDistance(bool adm, double distance) {
  if (engine_->isBusy()) return startRule(QLINK_BUSY);
  QLINK_DISTANCE d{distance};
  prepare(Routine::Session);
  return started(adm ? engine_->admSetDistance(d, completion_) : engine_->setDistance(d, completion_));
}

int QlinkSession::findRetro(double radius) {
  if (engine_->isBusy()) return startRule(QLINK_BUSY);
  SEARCH_AREA a{radius};
  prepare(Routine::Session);
  return started(engine_->findRetro(a, completion_));
}

int QlinkSession::admFindRetro(double radius, double distance) {
  if (engine_->isBusy()) return startRule(QLINK_BUSY);
  SEARCH_AREA a{radius};
  prepare(Routine::Session);
  return started(engine_->admFindRetro(a, distance, completion_));
}

int QlinkSession::slew(double a, double b) {
  if (engine_->isBusy()) return startRule(QLINK_BUSY);
  prepare(Routine::Session);
  return started(engine_->slew(a, b, completion_));
}

// The array size in the parameter is not enforced by the language, so the caller must supply six
// readable values.
int QlinkSession::calLevel(const double v[6]) {
  if (engine_->isBusy()) return startRule(QLINK_BUSY);
  prepare(Routine::Session);
  return started(engine_->calLevel(v[0], v[1], v[2], v[3], v[4], v[5], completion_));
}

// As with the other commands here, a return of 0 can mean just that the start was accepted. The
// outcome then arrives in onCompletion(), which sets the last error and calls the operation
// callback.
int QlinkSession::hilightBeam() {
  if (engine_->isBusy()) return startRule(QLINK_BUSY);
  prepare(Routine::Session);
  return started(engine_->hilightBeam(completion_));
}

int QlinkSession::wakeup() {
  if (engine_->isBusy()) return startRule(QLINK_BUSY);
  prepare(Routine::Session);
  return started(engine_->wakeUp(completion_));
}

// Does not wait for the save to end; a caller that needs its outcome can follow with
// waitTillComplete(), which returns the last error once the session is idle.
int QlinkSession::saveConfiguration() {
  if (engine_->isBusy()) return startRule(QLINK_BUSY);
  prepare(Routine::Session);
  return started(engine_->cfgOp(CFG_SAVE, completion_));
}

}  // namespace qlink
