// QlinkSession: measurement and display set-up, transfers and records; retrace compensation,
// internal measurements, backsight and level measurement.
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "Qaim32.h"
#include "Qconf32.h"
#include "Qshape32.h"
#include "qlink/qlink_session.h"
#include "qlink/values.h"
#include "session_internal.h"
#include "win/paths.h"

namespace qlink {

namespace {

// Fills two transfer set-ups, meas_ for measurements and disp_ for display readouts, starts the
// engine with one of them, and queues the arriving records until getData hands them out. A start
// needs both the start condition and the sequence to be set, and setNthArgs goes before the setter
// of the sequence kind because it clears the whole sequence. The internal point and display calls
// borrow the same set-ups and pump until the engine is idle. Retrace, backsight and level
// measurement build on them, with lastError_ carrying a step's outcome once the pump returns.
constexpr double kPi = 3.14159265358979323846;
constexpr int kAsciiSlot = 100;

// Drops whole turns, then takes a result above pi down by one turn: 3*pi/2 becomes -pi/2.
double fold(double a) {
  a = std::fmod(a, 2 * kPi);
  if (a > kPi) a -= 2 * kPi;
  return a;
}

// Copies byte by byte because the doubles in a record start at offsets such as 12 and 20, which
// need not be aligned.
double doubleAt(const uint8_t* p) {
  double d;
  std::memcpy(&d, p, sizeof d);
  return d;
}

void putDouble(uint8_t* p, double d) { std::memcpy(p, &d, sizeof d); }

// Puts a transfer set-up's pause, sequence and ASCII flag back at the end of a scope.
class KeepArgs {
 public:
  explicit KeepArgs(TransferSetup& s) : s_(s), first_(s.first), nth_(s.nth), ascii_(s.ascii) {}
  ~KeepArgs() {
    s_.first = first_;
    s_.nth = nth_;
    s_.ascii = ascii_;
  }
  KeepArgs(const KeepArgs&) = delete;
  KeepArgs& operator=(const KeepArgs&) = delete;

 private:
  TransferSetup& s_;
  const MEASURE_PAUSE first_;
  const MEASURE_SEQUENCE nth_;
  const int ascii_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// RecordStore

void RecordStore::clear() {
  records_.clear();
  bytes_ = 0;
}

// Stores all the records or none. Binary records fill their whole slot; ASCII ones are cut at the
// NUL, so texts of 40, 52 and 40 characters come from 300 input bytes but count as 132.
bool RecordStore::append(const uint8_t* bytes, int count, bool ascii) {
  const size_t slot = ascii ? kAsciiSlot : static_cast<size_t>(recordSize_);
  if (count <= 0 || slot == 0) return true;
  size_t need = 0;
  for (int i = 0; i < count; ++i)
    need += ascii ? strnlen(reinterpret_cast<const char*>(bytes + i * slot), slot) : slot;
  // The capacity is only a limit that doubles up to kMaxBytes. A refusal comes before the first
  // record is added, so the queue stays as it was.
  while (bytes_ + need > capacity_) {
    if (capacity_ >= kMaxBytes) return false;
    capacity_ = std::min(capacity_ * 2, kMaxBytes);
  }
  for (int i = 0; i < count; ++i) {
    const uint8_t* r = bytes + i * slot;
    const size_t n = ascii ? strnlen(reinterpret_cast<const char*>(r), slot) : slot;
    records_.emplace_back(r, r + n);
  }
  bytes_ += need;
  return true;
}

void RecordStore::pop() {
  if (records_.empty()) return;
  bytes_ -= records_.front().size();
  records_.pop_front();
}

// ---------------------------------------------------------------------------------------------
// Set-up

int QlinkSession::set1stNone(bool display) {
  TransferSetup& s = display ? disp_ : meas_;
  s.first = MEASURE_PAUSE{};
  s.first.kind = 0;
  s.firstSet = true;
  return 0;
}

// The date is converted at midnight and the time on a fixed day, so each gives its own number. A
// missing or unreadable text returns QLINK_ERR_NAME and leaves firstSet alone, so a set-up that
// was never completed still cannot start.
int QlinkSession::set1stTime(bool display, const char* date, const char* time) {
  TransferSetup& s = display ? disp_ : meas_;
  s.first = MEASURE_PAUSE{};
  s.first.kind = 1;
  double day = 0, seconds = 0;
  if (!date || !time || dateTimeTextsToSeconds(date, "00:00:00", &day) != 0 ||
      dateTimeTextsToSeconds("1/1/1970", time, &seconds) != 0)
    return QLINK_ERR_NAME;
  s.first.startDate = static_cast<uint32_t>(day);
  s.first.startTime = seconds;
  s.firstSet = true;
  return 0;
}

int QlinkSession::set1stDigio(bool display) {
  TransferSetup& s = display ? disp_ : meas_;
  s.first = MEASURE_PAUSE{};
  s.first.kind = 3;
  s.firstSet = true;
  return 0;
}

// Clears the sequence first, including its kind and the kind's values. It also marks the sequence
// as set, which the time, distance, curvature, speed and digio setters do not do themselves.
int QlinkSession::setNthArgs(bool display, uint32_t maxObs, uint16_t filter, uint32_t samples, uint16_t level) {
  TransferSetup& s = display ? disp_ : meas_;
  s.nth = MEASURE_SEQUENCE{};
  s.nth.maxObs = maxObs;
  s.nth.filter = filter;
  s.nth.samples = samples;
  s.nth.compLevel = level;
  s.nthSet = true;
  return 0;
}

int QlinkSession::setNthNone(bool display) {
  TransferSetup& s = display ? disp_ : meas_;
  s.nth.kind = 0;
  s.nthSet = true;
  return 0;
}

int QlinkSession::setNthTime(bool display, double interval) {
  TransferSetup& s = display ? disp_ : meas_;
  s.nth.kind = 1;
  s.nth.time = interval;
  return 0;
}

int QlinkSession::setNthDist(bool display, double interval) {
  TransferSetup& s = display ? disp_ : meas_;
  s.nth.kind = 2;
  s.nth.distance = interval;
  return 0;
}

int QlinkSession::setNthCurv(bool display, double angle, double maxDist) {
  TransferSetup& s = display ? disp_ : meas_;
  s.nth.kind = 3;
  s.nth.angle = angle;
  s.nth.maxDist = maxDist;
  return 0;
}

int QlinkSession::setNthSpeed(bool display, const char* event, double rate, double delay) {
  TransferSetup& s = display ? disp_ : meas_;
  s.nth.kind = 4;
  // A null event takes the same path as a failed lookup: QLINK_ERR_NAME, before event, rate and
  // delay are written.
  const int e = event ? enumValueByList(kListSpeedEvent, event) : -1;
  if (e < 0) return QLINK_ERR_NAME;
  s.nth.event = static_cast<uint8_t>(e);
  s.nth.rate = rate;
  s.nth.delay = delay;
  return 0;
}

int QlinkSession::setNthDigio(bool display) {
  TransferSetup& s = display ? disp_ : meas_;
  s.nth.kind = 7;
  return 0;
}

int QlinkSession::setDisplayArgs(bool display, int n, const PARMIDENT* ids) {
  // A count outside 1 to 20 or a null list keeps the present list and still returns 0.
  if (n < 1 || n > 20 || !ids) return 0;
  TransferSetup& s = display ? disp_ : meas_;
  int count = 0;
  // A zero id ends the list early: {7, 8, 0} with n = 3 gives a count of 2. With 20 ids the
  // terminator lands at index 20, so the array needs 21 entries.
  while (count < n && ids[count] != 0) {
    s.display[count] = ids[count];
    ++count;
  }
  s.display[count] = 0;
  s.displayCount = count;
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Start, records

int QlinkSession::measure(const char* mode) { return measureOrDisplay(false, mode); }
int QlinkSession::display(const char* mode) { return measureOrDisplay(true, mode); }

int QlinkSession::measureOrDisplay(bool display, const char* mode) {
  // The temperature check uses the engine itself, so it runs only when the engine is idle, and
  // before prepare sets the state up for the measurement.
  if (!display && !engine_->isBusy()) {
    Quiet quiet(internal_);
    tempCheck();  // its outcome is not part of the measurement's
  }
  TransferSetup& s = display ? disp_ : meas_;
  if (!s.firstSet || !s.nthSet) return lastError_ = QLINK_ERR_NOT_SET_UP;
  // Tested before prepare and clear, so a start refused here keeps the records of the previous
  // run.
  if (engine_->isBusy()) return startRule(QLINK_BUSY);
  RecordStore& data = display ? dispData_ : measData_;
  prepare(display ? Routine::Display : Routine::Measure);
  data.clear();
  const bool ascii = mode && (mode[0] == 'A' || mode[0] == 'a');
  // Each display parameter takes 12 bytes, and a measurement puts 36 or 60 bytes on top: two
  // parameters at level 3 give 24 + 36 = 60. ASCII records have a fixed slot instead, whatever the
  // parameters.
  int size = 12 * s.displayCount;
  if (!display) size += s.nth.compLevel == 1 ? 60 : 36;
  if (ascii) size = kAsciiSlot;
  data.setRecordSize(size);
  s.ascii = ascii ? 1 : 0;
  block_.recordSize = static_cast<int16_t>(size);
  block_.recordsPerCallback = 1;
  result_.count = 0;
  s.overflow = false;
  if (!display) s.nth.controllerModel = usingModel_;
  const QLINK_RC rc = display ? engine_->display(s.ascii, &s.first, &s.nth, s.display, completion_)
                              : engine_->measure(s.ascii, &s.first, &s.nth, s.display, completion_);
  return started(rc);
}

// Moves the records the engine left in recordBuffer_ into the queue. The count is zeroed
// afterwards so that a second call does not store them again; a full store is remembered in
// overflow.
void QlinkSession::storeRecords(bool display) {
  TransferSetup& s = display ? disp_ : meas_;
  RecordStore& data = display ? dispData_ : measData_;
  const int n = result_.count;
  if (n > 0 && !data.append(recordBuffer_.data(), n, s.ascii != 0)) s.overflow = true;
  result_.count = 0;
}

// Hands out the oldest record and removes it, even when the buffer is null or too short for all of
// it. The return value is the number of bytes copied, 0 also when the queue is empty.
int QlinkSession::getData(bool display, void* buffer, int maxBytes) {
  RecordStore& data = display ? dispData_ : measData_;
  const std::vector<uint8_t>* r = data.front();
  if (!r) return 0;
  const int n = static_cast<int>(r->size());
  const int copy = buffer ? std::max(0, std::min(n, maxBytes)) : 0;
  if (copy > 0) std::memcpy(buffer, r->data(), static_cast<size_t>(copy));
  // Only a complete binary measurement record is corrected, and the level is read from the present
  // set-up, so a record must be fetched before that set-up changes.
  if (!display && copy == n && n >= 36 && !meas_.ascii && meas_.nth.compLevel == 3) {
    auto* rec = static_cast<uint8_t*>(buffer);
    uint16_t kind;
    std::memcpy(&kind, rec, sizeof kind);
    double az = doubleAt(rec + 12), el = doubleAt(rec + 20), dist = doubleAt(rec + 28);
    // A record of kind 2 is corrected here and relabelled 3, which tells the reader that the
    // correction is done. The angles are folded again because the correction may carry them past
    // pi. A record that arrives as kind 3 is only folded.
    if (kind == 2 && slot_ >= 0) {
      az = fold(az);
      el = fold(el);
      makePrecise(slot_, &az, &el, &dist, 0, quadcell_);
      az = fold(az);
      el = fold(el);
      kind = 3;
      std::memcpy(rec, &kind, sizeof kind);
      putDouble(rec + 28, dist);
    } else if (kind == 3) {
      az = fold(az);
      el = fold(el);
    }
    putDouble(rec + 12, az);
    putDouble(rec + 20, el);
  }
  // Comes last because r points into the queue's front record.
  data.pop();
  return copy;
}

// ---------------------------------------------------------------------------------------------
// Internal measurements

int QlinkSession::internalPoint(double* azimuth, double* elevation, double* distance) {
  // Must outlive getData below: the correction there depends on the level 3 and the binary flag
  // that this call sets for its own measurement.
  const KeepArgs keep(meas_);
  set1stNone(false);
  setNthArgs(false, 1, 1, 1000, 3);
  setNthNone(false);
  int result;
  {
    Quiet quiet(internal_);
    const int rc = measure("BIN");
    if (rc != 0) {
      result = rc;
    } else {
      pumpWhileBusy();
      // Once the pump returns, lastError_ holds the outcome of the measurement; the earlier rc
      // told only whether it started.
      if (lastError_ != 0) {
        result = lastError_;
      } else if (measData_.count() != 1) {
        result = QLINK_ERR_RECORDS;
      } else {
        // The whole record, so that it is corrected whatever display parameters it carries.
        std::vector<uint8_t> rec(measData_.front()->size());
        getData(false, rec.data(), static_cast<int>(rec.size()));
        // The distance takes bytes 28 to 35, so anything shorter than 36 bytes cannot be read.
        if (rec.size() < 36) {
          result = QLINK_ERR_RECORDS;
        } else {
          *azimuth = doubleAt(rec.data() + 12);
          *elevation = doubleAt(rec.data() + 20);
          *distance = doubleAt(rec.data() + 28);
          result = 0;
        }
      }
    }
  }
  return result;
}

// Reads n parameters once into a buffer that must hold n * 12 bytes. It does not silence the
// operation callback itself; retraceRead and levelCalibration hold a Quiet around it.
int QlinkSession::internalDisplay(int n, const PARMIDENT* ids, uint8_t* buffer) {
  const KeepArgs keep(disp_);
  set1stNone(true);
  setNthArgs(true, 1, 1, 4000, 2);
  setNthNone(true);
  setDisplayArgs(true, n, ids);
  int result;
  const int rc = display("BIN");
  if (rc != 0) {
    result = rc;
  } else {
    pumpWhileBusy();
    if (lastError_ != 0) {
      // A zero id among the first n shortens the record, so the size test also catches a list that
      // was cut.
      result = lastError_;
    } else if (dispData_.count() != 1 || static_cast<int>(dispData_.front()->size()) != n * 12) {
      result = QLINK_ERR_RECORDS;
    } else {
      getData(true, buffer, n * 12);
      result = 0;
    }
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// Retrace, backsight

namespace {
// Runs one step: its start result, else its outcome after the engine is idle again.
template <class F>
int stepOf(F start, const std::function<void()>& pump, const int& lastError) {
  const int rc = start();
  if (rc != 0) return rc;
  pump();
  // lastError is a reference, so this reads the value after the pump has run, not the one from the
  // time of the call.
  return lastError;
}
}  // namespace

int QlinkSession::retraceRead(double* u, double* v) {
  Quiet quiet(internal_);
  auto pump = [this] { pumpWhileBusy(); };
  int r;
  if ((r = stepOf([&] { return named("servo", "NOTRACK"); }, pump, lastError_)) != 0) return r;
  if ((r = stepOf([&] { return moveTo(false, 0.0, 0.0, 0.1, 1, 2); }, pump, lastError_)) != 0) return r;
  if ((r = stepOf([&] { return named("retrace", "OPEN"); }, pump, lastError_)) != 0) return r;
  static const PARMIDENT kQuad[] = {7, 8, 9, 10, 0};
  uint8_t values[48] = {};
  // Kept apart from r because the closing steps overwrite lastError_. A failed readout takes
  // precedence over their result and is put back into lastError_ below.
  const int kept = internalDisplay(4, kQuad, values);
  // The retrace is closed and tracking resumed whatever the readout gave.
  r = stepOf([&] { return named("retrace", "CLOSE"); }, pump, lastError_);
  if (r == 0) r = stepOf([&] { return named("servo", "TRACK"); }, pump, lastError_);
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
  // Without a model slot the reading is still taken and 0 returned, but nothing is stored.
  if (r == 0 && slot_ >= 0) tkr_retrace_comp(slot_, u, v);
  return r;
}

int QlinkSession::backsight() {
  // With the model in use the engine runs the whole operation. Otherwise the point is measured
  // here and the tracker sent to the same point from the other face.
  if (usingModel_) {
    if (engine_->isBusy()) return startRule(QLINK_BUSY);
    prepare(Routine::Session);
    return started(engine_->backsight(completion_));
  }
  double az = 0, el = 0, dist = 0;
  if (const int r = internalPoint(&az, &el, &dist); r != 0) return r;
  if (dist <= 0.01) return lastError_ = QLINK_ERR_MOVETO;
  // Half a turn towards the other sign keeps an azimuth within plus or minus pi: pi/4 with
  // elevation 0.2 becomes -3*pi/4 with -0.2, and 0 becomes pi.
  az = az > 0 ? az - kPi : az + kPi;
  el = -el;
  return moveTo(false, az, el, dist, 1, 3);
}

// ---------------------------------------------------------------------------------------------
// Level

int QlinkSession::levelCalibration(double* L) {
  Quiet quiet(internal_);
  auto pump = [this] { pumpWhileBusy(); };
  // A failed calibration leaves the tracker with the level off and tracking again.
  auto fail = [&](int code) {
    stepOf([&] { return named("level", "OFF"); }, pump, lastError_);
    stepOf([&] { return named("servo", "TRACK"); }, pump, lastError_);
    // The two steps above overwrite lastError_, so the original code is put back after them.
    lastError_ = code;
    return code;
  };
  int r;
  if ((r = stepOf([&] { return named("servo", "NOTRACK"); }, pump, lastError_)) != 0) return fail(r);
  if ((r = stepOf([&] { return named("level", "ON"); }, pump, lastError_)) != 0) return fail(r);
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
    r = stepOf([&] { return moveTo(false, az, 0.0, 0.1, 1, 2); }, pump, lastError_);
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
    temperature = doubleAt(values + 12);
    if (out) std::fprintf(out, "Position: %f      Reading: %f\n", az, readings[i]);
    // Written as a negated range so that a NaN fails too.
    if (!(readings[i] > 10.0 && readings[i] < 65520.0)) {
      closeOut();
      return fail(QLINK_ERR_RANGE);
    }
  }
  double sx = 0, sy = 0;
  for (int i = 0; i < 8; ++i) {
    // Stations i and i + 8 face opposite ways, so half their difference drops the constant part:
    // 32100 and 32000 give 50, whatever the offset of 32050.
    const double d = (readings[i] - readings[i + 8]) / 2;
    const double a = i * step;
    // With d = rx*cos(a) + ry*sin(a), each quotient holds the wanted component plus a tangent or
    // cotangent term, and those terms cancel over the half turn. The cosine vanishes at i = 4 and
    // the sine at i = 0, so each sum has 7 terms.
    if (i != 4) sx += d / std::cos(a);
    if (i != 0) sy += d / std::sin(a);
  }
  const double rx = sx / 7, ry = sy / 7;
  if (out) {
    std::fprintf(out, "RX = %f\n", rx);
    std::fprintf(out, "RY = %f\n", ry);
  }
  closeOut();
  if ((r = stepOf([&] { return named("level", "OFF"); }, pump, lastError_)) != 0) return fail(r);
  if ((r = stepOf([&] { return named("servo", "TRACK"); }, pump, lastError_)) != 0) return r;
  L[4] = temperature;
  L[5] = rx;
  L[6] = ry;
  return 0;
}

// Expects the temperature in L[4] and two level values in L[5] and L[6]. Turns the latter into
// radians in place and writes the unit normal to L[7] to L[9].
int QlinkSession::levelConvert(double* L) {
  if (!usingLevel_) {
    if (slot_ < 0 || !tracker) return lastError_ = QLINK_ERR_LEVEL;
    double lev[TKR_NLEVEL];
    std::memcpy(lev, reinterpret_cast<const uint8_t*>(&tracker[slot_]) + offsetof(trackerStru, level), sizeof lev);
    // The scale is linear in the temperature, taken from the slot's level constants. The negated
    // test below refuses a NaN as well as a scale too near zero to divide by.
    const double s = -(lev[0] + lev[1] * (L[4] - lev[2]));
    if (!(std::fabs(s) >= 1e-14)) return lastError_ = QLINK_ERR_LEVEL;
    L[5] /= s;
    L[6] /= s;
  }
  // The factor is pi / 648000, arc seconds to radians.
  L[5] *= 4.84813681109536e-6;
  L[6] *= 4.84813681109536e-6;
  const double t1 = std::tan(L[5]), t2 = std::tan(L[6]);
  // The normal of a plane with these two tilts; no tilt gives (0, 0, 1).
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
    int r = stepOf([&] { return named("level", "RUN"); }, pump, lastError_);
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
    // Checked before the calibration, so unusable constants cost no tracker movement. The negation
    // also refuses a NaN.
    if (!(lev[0] <= -0.01) || lev[3] == 0) return lastError_ = QLINK_ERR_LEVEL;
    if (const int r = levelCalibration(L); r != 0) return r;
    // Maps the raw 0 to 65535 onto 0 to 50; levelConvert needs the scaled value for its
    // temperature term.
    L[4] *= 50.0 / 65535.0;
  }
  return levelConvert(L);
}

}  // namespace qlink
