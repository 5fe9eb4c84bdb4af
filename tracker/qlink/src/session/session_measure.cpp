// QlinkSession: measurement and display set-up, transfers and records, internal measurements.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "session/qlink_session.h"
#include "qlinkproto/values.h"
#include "session/session_internal.h"
#include "vorn/assert.h"
#include "win/winsock.h"

namespace qlink {

namespace {

// Bytes from one ASCII record to the next in the receive buffer, whatever the length of the text
// in it.
constexpr int kAsciiSlot = 100;

double fold(double a) {
  a = std::fmod(a, 2 * kPi);
  if (a > kPi) a -= 2 * kPi;
  return a;
}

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
  // The capacity is kept, so a store that has grown does not have to grow again for the next
  // measurement.
  records_.clear();
  bytes_ = 0;
}

bool RecordStore::append(const uint8_t* bytes, int count, bool ascii) {
  const size_t slot = ascii ? kAsciiSlot : static_cast<size_t>(recordSize_);
  if (count <= 0 || slot == 0) return true;
  // The whole batch is sized before anything is stored, so it is taken completely or not at all.
  // For text, strnlen stops at the slot's end even when no terminator is there.
  size_t need = 0;
  for (int i = 0; i < count; ++i)
    need += ascii ? strnlen(reinterpret_cast<const char*>(bytes + i * slot), slot) : slot;
  // Doubles until the batch fits, up to kMaxBytes: a store of 1000 bytes that needs 3500 goes to
  // 2000 and then 4000. False is returned only when the limit itself is too small.
  while (bytes_ + need > capacity_) {
    if (capacity_ >= kMaxBytes) return false;
    capacity_ = std::min(capacity_ * 2, kMaxBytes);
  }
  for (int i = 0; i < count; ++i) {
    const uint8_t* r = bytes + i * slot;
    const size_t n = ascii ? strnlen(reinterpret_cast<const char*>(r), slot) : slot;
    // Text is stored without its padding, so a line of 62 characters counts 62 bytes, not 100.
    records_.emplace_back(r, r + n);
  }
  bytes_ += need;
  // The store's byte count is the sum of its records' sizes, within its capacity.
  VORN_ASSERT(bytes_ <= capacity_ && capacity_ <= kMaxBytes);
  return true;
}

void RecordStore::pop() {
  if (records_.empty()) return;
  VORN_ASSERT(bytes_ >= records_.front().size());
  bytes_ -= records_.front().size();
  records_.pop_front();
}

// ---------------------------------------------------------------------------------------------
// Set-up

int QlinkSession::set1stNone(bool display) {
  // The display flag chooses between two independent set-ups, here and in the setters below. A
  // start is refused until both firstSet and nthSet are true for the one it uses.
  TransferSetup& s = display ? disp_ : meas_;
  s.first = MEASURE_PAUSE{};
  s.first.kind = PAUSE_NONE;
  s.firstSet = true;
  return 0;
}

int QlinkSession::set1stTime(bool display, const char* date, const char* time) {
  TransferSetup& s = display ? disp_ : meas_;
  s.first = MEASURE_PAUSE{};
  s.first.kind = PAUSE_TIME;
  // Date and time are parsed apart, each with a neutral partner (midnight, and 1/1/1970), because
  // the set-up carries them as two separate numbers.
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
  s.first.kind = PAUSE_DIGIO;
  s.firstSet = true;
  return 0;
}

int QlinkSession::setNthArgs(bool display, uint32_t maxObs, uint16_t filter, uint32_t samples, uint16_t level) {
  TransferSetup& s = display ? disp_ : meas_;
  // Resets the whole sequence, its kind and interval included, so this must come before the setter
  // that chooses the kind. The time, distance, curvature, speed and digital setters do not set
  // nthSet and rely on this call for it.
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
  s.nth.kind = SEQUENCE_NONE;
  s.nthSet = true;
  return 0;
}

int QlinkSession::setNthTime(bool display, double interval) {
  TransferSetup& s = display ? disp_ : meas_;
  s.nth.kind = SEQUENCE_TIME;
  s.nth.time = interval;
  return 0;
}

int QlinkSession::setNthDist(bool display, double interval) {
  TransferSetup& s = display ? disp_ : meas_;
  s.nth.kind = SEQUENCE_DISTANCE;
  s.nth.distance = interval;
  return 0;
}

int QlinkSession::setNthCurv(bool display, double angle, double maxDist) {
  TransferSetup& s = display ? disp_ : meas_;
  s.nth.kind = SEQUENCE_CURVATURE;
  s.nth.angle = angle;
  s.nth.maxDist = maxDist;
  return 0;
}

int QlinkSession::setNthSpeed(bool display, const char* event, double rate, double delay) {
  TransferSetup& s = display ? disp_ : meas_;
  s.nth.kind = SEQUENCE_SPEED;
  const int e = event ? enumValueByList(kListSpeedEvent, event) : -1;
  if (e < 0) return QLINK_ERR_NAME;
  s.nth.event = static_cast<uint8_t>(e);
  s.nth.rate = rate;
  s.nth.delay = delay;
  return 0;
}

int QlinkSession::setNthDigio(bool display) {
  TransferSetup& s = display ? disp_ : meas_;
  s.nth.kind = SEQUENCE_DIGIO;
  return 0;
}

int QlinkSession::setDisplayArgs(bool display, int n, const PARMIDENT* ids) {
  // A count outside 1 to 20 or a null list leaves the earlier selection in force and still returns
  // 0.
  if (n < 1 || n > 20 || !ids) return 0;
  TransferSetup& s = display ? disp_ : meas_;
  // The n identifiers as given (a 0 among them included), then the end.
  std::copy(ids, ids + n, s.display);
  // With the largest count of 20 this writes element 20, so the array needs one place more than
  // the selection.
  s.display[n] = 0;
  s.displayCount = n;
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Start, records

int QlinkSession::measure(const char* mode) { return measureOrDisplay(false, mode); }
int QlinkSession::display(const char* mode) { return measureOrDisplay(true, mode); }

int QlinkSession::measureOrDisplay(bool display, const char* mode) {
  if (!display) {
    // The temperature compensation runs before the measurement is prepared, and the quiet scope
    // ends with it, so the measurement's own callbacks are not held back by it.
    Quiet quiet(internal_);
    const int keep = lastError_;
    tempCheck();  // its outcome is not part of the measurement's (while busy its read is refused)
    lastError_ = keep;
  }
  TransferSetup& s = display ? disp_ : meas_;
  if (!s.firstSet || !s.nthSet) return lastError_ = QLINK_ERR_NOT_SET_UP;
  if (engine_->isBusy()) {
    // The engine refuses the start (and remembers its sort); the running operation's
    // completion, records and data stay as they are.
    return startRule(display ? engine_->display(s.ascii, &s.first, &s.nth, s.display, completion_)
                             : engine_->measure(s.ascii, &s.first, &s.nth, s.display, completion_));
  }
  RecordStore& data = display ? dispData_ : measData_;
  prepare(display ? Routine::Display : Routine::Measure);
  data.clear();
  // Only the first letter counts; a null mode or any other letter means binary.
  const bool ascii = mode && (mode[0] == 'A' || mode[0] == 'a');
  // A binary record is the selected display values, plus for a measurement the fixed part, whose
  // size depends on the compensation level. ASCII replaces the sum with its fixed slot size.
  int size = QLINK_DISPLAY_VALUE_SIZE * s.displayCount;
  if (!display) size += s.nth.compLevel == QLINK_LEVEL_LONG ? QLINK_RECORD_SIZE_LONG : QLINK_RECORD_SIZE;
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

void QlinkSession::storeRecords(bool display) {
  TransferSetup& s = display ? disp_ : meas_;
  RecordStore& data = display ? dispData_ : measData_;
  const int n = result_.count;
  // A batch that does not fit is dropped whole and only flagged. The count is cleared either way,
  // so the same records are not stored a second time.
  if (n > 0 && !data.append(recordBuffer_.data(), n, s.ascii != 0)) s.overflow = true;
  result_.count = 0;
}

int QlinkSession::getData(bool display, void* buffer, int maxBytes) {
  RecordStore& data = display ? dispData_ : measData_;
  const std::vector<uint8_t>* r = data.front();
  if (!r) return 0;
  const int n = static_cast<int>(r->size());
  // The record leaves the store even when it did not fit: a 40-byte record read into 16 bytes
  // returns 16 and the rest is lost. A null buffer discards the record and returns 0.
  const int copy = buffer ? std::max(0, std::min(n, maxBytes)) : 0;
  if (copy > 0) std::memcpy(buffer, r->data(), static_cast<size_t>(copy));
  // Correction needs the complete binary record in the caller's buffer, so a partial copy is
  // handed out as it came.
  if (!display && copy == n && n >= QLINK_RECORD_SIZE && !meas_.ascii && meas_.nth.compLevel == QLINK_LEVEL_CORRECTED) {
    // A raw record of a corrected measurement is corrected with the session's slot here.
    QLINK_MEAS_RECORD rec;
    std::memcpy(&rec, buffer, sizeof rec);
    // Without a slot a raw record stays raw and keeps its kind, so the caller can tell that it was
    // not corrected.
    if (rec.kind == QLINK_OBS_RAW && slot_ >= 0) {
      double az = fold(rec.azimuth), el = fold(rec.elevation), dist = rec.distance;
      makePrecise(slot_, &az, &el, &dist, 0, quadcell_);
      rec.azimuth = fold(az);
      rec.elevation = fold(el);
      rec.distance = dist;
      rec.kind = QLINK_OBS_CORRECTED;
    } else if (rec.kind == QLINK_OBS_CORRECTED) {
      rec.azimuth = fold(rec.azimuth);
      rec.elevation = fold(rec.elevation);
    }
    std::memcpy(buffer, &rec, sizeof rec);
  }
  data.pop();
  return copy;
}

// ---------------------------------------------------------------------------------------------
// Internal measurements

void QlinkSession::waitInternal() {
  // The data of a measurement may take their time; the session's own, which its caller cannot
  // abort, end within the exchange time-out.
  if (pumpWhileBusy(CommandConnection::kExchangeTimeoutMs)) return;
  // A time-out ends the whole connection, not just the operation. The code is stored after the
  // drop, so that callers find the time-out in lastError_.
  engine_->dropConnection(win::WSAETIMEDOUT);
  lastError_ = win::WSAETIMEDOUT;
}

int QlinkSession::internalPoint(double* azimuth, double* elevation, double* distance) {
  // Puts the caller's set-up back on return. The record must be read before that, because getData
  // decides on the correction from the compensation level and ASCII flag set here.
  const KeepArgs keep(meas_);
  set1stNone(false);
  // One observation of 1000 samples. This comes before setNthNone because it resets the sequence.
  setNthArgs(false, 1, 1, 1000, QLINK_LEVEL_CORRECTED);
  setNthNone(false);
  int result;
  {
    Quiet quiet(internal_);
    const int rc = measure("BIN");
    if (rc != 0) {
      result = rc;
    } else {
      waitInternal();
      if (lastError_ == QLINK_ERR_DATA) {
        result = QLINK_ERR_RECORDS;  // more than the one record, or part of one
      } else if (lastError_ != 0) {
        result = lastError_;
      } else if (measData_.count() != 1) {
        result = QLINK_ERR_RECORDS;
      } else {
        // The whole record, so that it is corrected whatever display parameters it carries.
        std::vector<uint8_t> rec(measData_.front()->size());
        getData(false, rec.data(), static_cast<int>(rec.size()));
        // A record too short for the fixed part is refused; the three outputs are written only on
        // success.
        if (rec.size() < sizeof(QLINK_MEAS_RECORD)) {
          result = QLINK_ERR_RECORDS;
        } else {
          QLINK_MEAS_RECORD r;
          std::memcpy(&r, rec.data(), sizeof r);
          *azimuth = r.azimuth;
          *elevation = r.elevation;
          *distance = r.distance;
          result = 0;
        }
      }
    }
  }
  return result;
}

int QlinkSession::internalDisplay(int n, const PARMIDENT* ids, uint8_t* buffer) {
  // Sets no Quiet of its own; the retrace and level routines hold one around their calls. The
  // buffer must have room for n values.
  const KeepArgs keep(disp_);
  set1stNone(true);
  setNthArgs(true, 1, 1, 4000, QLINK_LEVEL_RAW);
  setNthNone(true);
  setDisplayArgs(true, n, ids);
  int result;
  const int rc = display("BIN");
  if (rc != 0) {
    result = rc;
  } else {
    waitInternal();
    if (lastError_ == QLINK_ERR_DATA) {
      result = QLINK_ERR_RECORDS;
    } else if (lastError_ != 0) {
      result = lastError_;
    } else if (dispData_.count() != 1 || static_cast<int>(dispData_.front()->size()) != n * QLINK_DISPLAY_VALUE_SIZE) {
      // Exactly one record of exactly n values is accepted, because the callers read the buffer at
      // fixed offsets: two values must give 24 bytes, with doubles at 0 and 12.
      result = QLINK_ERR_RECORDS;
    } else {
      getData(true, buffer, n * QLINK_DISPLAY_VALUE_SIZE);
      result = 0;
    }
  }
  return result;
}

}  // namespace qlink
