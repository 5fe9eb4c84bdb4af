// QlinkSession: periodic dark-level and temperature compensations, retrace compensation,
// backsight and level measurement.
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>

#include "Qaim32.h"
#include "Qconf32.h"
#include "Qshape32.h"
#include "session/qlink_session.h"
#include "session/session_internal.h"
#include "win/clock.h"
#include "win/paths.h"

namespace qlink {

// ---------------------------------------------------------------------------------------------
// Periodic compensations

int QlinkSession::darkLevelCheck() {
  if (darkLevelDisabled_ || !darkEnabled_) return 0;
  const int64_t now = static_cast<int64_t>(win::time());
  // The elapsed time must exceed the period: with a period of 60, a check at 60 seconds is skipped
  // and one at 61 runs. Login sets the stamp back to 0, which makes the first check due straight
  // away.
  if (now - lastDarkLevel_ <= darkPeriod_) return 0;
  unsigned st = 0;
  status(&st);
  if (st & 2u) return 0;
  if (engine_->isBusy()) return startRule(QLINK_BUSY);
  Quiet quiet(internal_);
  prepare(Routine::Session);
  const QLINK_RC rc = engine_->calStart(CAL_DARKLEV, completion_);
  if (rc != QLINK_OK && rc != QLINK_DONE_WITH_DATA) return startRule(rc);
  lastError_ = 0;
  // The stamp is set only once the start was accepted, so a busy or refused start is tried again
  // at the next check, while a compensation that fails later waits a full period.
  lastDarkLevel_ = now;
  pumpWhileBusy();
  return lastError_;
}

void QlinkSession::tempCheck() {
  if (tempCompDisabled_ || !tempOn_) return;
  const int64_t now = static_cast<int64_t>(win::time());
  if (now - lastTempComp_ <= tempPeriod_) return;
  // Stamped before the read, unlike the dark level: a failed temperature read also waits a full
  // period before the next try.
  lastTempComp_ = now;
  tempComp();
}

int QlinkSession::tempComp() {
  double t = 0;
  const int r = tempRead(&t);
  if (r == 0 && slot_ >= 0) tkr_temp_comp(slot_, t);
  return r;
}

// ---------------------------------------------------------------------------------------------
// Retrace, backsight

namespace {
// Runs one step: its start result, else its outcome after the engine is idle again.
template <class F>
int stepOf(F start, const std::function<void()>& pump, const int& lastError) {
  // A start that returns non-zero is handed back without pumping. lastError is a reference because
  // it is read after the pump; a copy would still hold the value from before the step.
  const int rc = start();
  if (rc != 0) return rc;
  pump();
  return lastError;
}
}  // namespace

int QlinkSession::retraceRead(double* u, double* v) {
  Quiet quiet(internal_);
  auto pump = [this] { pumpWhileBusy(); };
  int r;
  if ((r = stepOf([&] { return servo("NOTRACK"); }, pump, lastError_)) != 0) return r;
  if ((r = stepOf([&] { return moveTo(false, 0.0, 0.0, 0.1, 1, QLINK_OBS_RAW); }, pump, lastError_)) != 0) return r;
  if ((r = stepOf([&] { return retrace("OPEN"); }, pump, lastError_)) != 0) return r;
  // The list ends with a 0. Each value takes 12 bytes with its double first, so the four doubles
  // sit at offsets 0, 12, 24 and 36 of the 48 bytes.
  static const PARMIDENT kQuad[] = {7, 8, 9, 10, 0};
  uint8_t values[48] = {};
  const int kept = internalDisplay(4, kQuad, values);
  // The retrace is closed and tracking resumed whatever the readout gave.
  r = stepOf([&] { return retrace("CLOSE"); }, pump, lastError_);
  if (r == 0) r = stepOf([&] { return servo("TRACK"); }, pump, lastError_);
  // A readout error takes precedence over one from the closing steps, and is stored again because
  // those steps may have changed lastError_.
  if (kept != 0) return lastError_ = kept;
  if (r != 0) return r;
  double uv[2] = {0, 0};
  // A reading that gives no finite (u, v) never reaches the model slot.
  if (!convertABCDtoQuad(doubleAt(values), doubleAt(values + 12), doubleAt(values + 24), doubleAt(values + 36), uv) ||
      !std::isfinite(uv[0]) || !std::isfinite(uv[1]))
    return lastError_ = QLINK_ERR_RANGE;
  if (u) *u = uv[0];
  if (v) *v = uv[1];
  return 0;
}

int QlinkSession::retraceComp() {
  double u = 0, v = 0;
  const int r = retraceRead(&u, &v);
  if (r == 0 && slot_ >= 0) tkr_retrace_comp(slot_, u, v);
  return r;
}

int QlinkSession::backsight() {
  // With usingModel_ set the engine does the whole operation and only its start is reported here.
  // Otherwise the point is measured first, and the opposite pointing is worked out and driven to.
  if (usingModel_) {
    if (engine_->isBusy()) return startRule(QLINK_BUSY);
    prepare(Routine::Session);
    return started(engine_->backsight(completion_));
  }
  double az = 0, el = 0, dist = 0;
  if (const int r = internalPoint(&az, &el, &dist); r != 0) return r;
  if (dist <= 0.01) return lastError_ = QLINK_ERR_MOVETO;
  // Half a turn is taken off or added according to the sign, so that az stays small: 1.0 becomes
  // -2.14, -1.0 becomes 2.14, and 0 becomes pi.
  az = az > 0 ? az - kPi : az + kPi;
  el = -el;
  return moveTo(false, az, el, dist, 1, QLINK_OBS_CORRECTED);
}

// ---------------------------------------------------------------------------------------------
// Level

int QlinkSession::levelCalibration(double* L) {
  Quiet quiet(internal_);
  auto pump = [this] { pumpWhileBusy(); };
  // A failed calibration leaves the tracker with the level off and tracking again.
  auto fail = [&](int code) {
    stepOf([&] { return level("OFF"); }, pump, lastError_);
    stepOf([&] { return servo("TRACK"); }, pump, lastError_);
    // The two recovery steps change lastError_ and their own results are ignored, so the original
    // code is put back last.
    lastError_ = code;
    return code;
  };
  int r;
  if ((r = stepOf([&] { return servo("NOTRACK"); }, pump, lastError_)) != 0) return fail(r);
  if ((r = stepOf([&] { return level("ON"); }, pump, lastError_)) != 0) return fail(r);
  // The log is optional: each write checks for a null file, and the calibration runs the same
  // without it.
  std::FILE* out = vorn::tempFileOpen("level.out", "w");
  auto closeOut = [&] {
    if (out) std::fclose(out);
    out = nullptr;
  };
  const double step = 2 * kPi / 16;
  double readings[16] = {};
  double temperature = 0;
  static const PARMIDENT kLevelIds[] = {119, 120, 0};
  for (int i = 0; i < 16; ++i) {
    const double az = i * step;
    r = stepOf([&] { return moveTo(false, az, 0.0, 0.1, 1, QLINK_OBS_RAW); }, pump, lastError_);
    if (r != 0) {
      closeOut();
      return fail(r);
    }
    waitSeconds(2);
    uint8_t values[24] = {};
    if ((r = internalDisplay(2, kLevelIds, values)) != 0) {
      closeOut();
      return fail(r);
    }
    readings[i] = doubleAt(values);
    // Overwritten at each position, so the temperature returned is that of the last one, not a
    // mean.
    temperature = doubleAt(values + 12);
    if (out) std::fprintf(out, "Position: %f      Reading: %f\n", az, readings[i]);
    // Written as a negated range so that a NaN fails too; the limits themselves are refused.
    if (!(readings[i] > 10.0 && readings[i] < 65520.0)) {
      closeOut();
      return fail(QLINK_ERR_RANGE);
    }
  }
  double sx = 0, sy = 0;
  for (int i = 0; i < 8; ++i) {
    // Positions i and i + 8 are half a turn apart, so half their difference drops the constant
    // offset: 30100 and 29900 give 100.
    const double d = (readings[i] - readings[i + 8]) / 2;
    const double a = i * step;
    // For d = rx*cos(a) + ry*sin(a), d/cos(a) is rx + ry*tan(a), and the tangents cancel in pairs
    // (i = 1 with 7, 2 with 6, 3 with 5). Position 4 is left out because its cosine is zero,
    // position 0 below because its sine is, which leaves seven terms in each sum.
    if (i != 4) sx += d / std::cos(a);
    if (i != 0) sy += d / std::sin(a);
  }
  const double rx = sx / 7, ry = sy / 7;
  if (out) {
    std::fprintf(out, "RX = %f\n", rx);
    std::fprintf(out, "RY = %f\n", ry);
  }
  closeOut();
  if ((r = stepOf([&] { return level("OFF"); }, pump, lastError_)) != 0) return fail(r);
  // Returns without fail(), which would only switch the level off again and repeat this same step.
  if ((r = stepOf([&] { return servo("TRACK"); }, pump, lastError_)) != 0) return r;
  L[4] = temperature;
  L[5] = rx;
  L[6] = ry;
  return 0;
}

int QlinkSession::levelConvert(double* L) {
  if (!usingLevel_) {
    if (slot_ < 0 || !tracker) return lastError_ = QLINK_ERR_LEVEL;
    double lev[TKR_NLEVEL];
    std::memcpy(lev, reinterpret_cast<const uint8_t*>(&tracker[slot_]) + offsetof(trackerStru, level), sizeof lev);
    // The divisor follows the temperature: with lev = {-50, 0.1, 25} and L[4] = 30 it is 49.5, so
    // a reading of 99 becomes 2.
    const double s = -(lev[0] + lev[1] * (L[4] - lev[2]));
    if (!(std::fabs(s) >= 1e-14)) return lastError_ = QLINK_ERR_LEVEL;
    L[5] /= s;
    L[6] /= s;
  }
  // Arc seconds to radians (pi / 648000), needed by the tangents below.
  L[5] *= 4.84813681109536e-6;
  L[6] *= 4.84813681109536e-6;
  const double t1 = std::tan(L[5]), t2 = std::tan(L[6]);
  // No tilt gives (0, 0, 1); L[7] to L[9] receive the unit vector, so L must hold at least ten
  // doubles.
  vector n{t2, -t1, 1.0};
  vectorNormalize(&n);
  L[7] = n.x;
  L[8] = n.y;
  L[9] = n.z;
  return 0;
}

int QlinkSession::measureLevel(double* L) {
  if (!L) return lastError_ = QLINK_ERR_LEVEL;
  if (usingLevel_) {
    Quiet quiet(internal_);
    auto pump = [this] { pumpWhileBusy(); };
    int r = stepOf([&] { return level("RUN"); }, pump, lastError_);
    if (r != 0) return r;
    if ((r = readParms({120, 341, 342}, parms_)) != 0) return r;
    if (lastError_ != 0) return lastError_;
    L[4] = parmNumber(parms_[0]);
    L[5] = parmNumber(parms_[1]);
    L[6] = parmNumber(parms_[2]);
  } else {
    if (slot_ < 0 || !tracker) return lastError_ = QLINK_ERR_LEVEL;
    double lev[TKR_NLEVEL];
    std::memcpy(lev, reinterpret_cast<const uint8_t*>(&tracker[slot_]) + offsetof(trackerStru, level), sizeof lev);
    // The stored coefficients are checked before the calibration, which would otherwise spend
    // sixteen moves and waits on readings that cannot be converted.
    if (!(lev[0] <= -0.01) || lev[3] == 0) return lastError_ = QLINK_ERR_LEVEL;
    if (const int r = levelCalibration(L); r != 0) return r;
    // Scales the raw temperature reading from 0..65535 to 0..50, so 32767.5 becomes 25;
    // levelConvert needs it in that scale.
    L[4] *= 50.0 / 65535.0;
  }
  return levelConvert(L);
}

}  // namespace qlink
