// QlinkSession: construction, result rules, completions and waits, parameter reads and writes
// and controller information; the helpers the session's files share.
#include "session/qlink_session.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>

#include "qlinkproto/values.h"
#include "session/session_internal.h"
#include "win/clock.h"
#include "win/message.h"
#include "win/winsock.h"

namespace qlink {

namespace {

// Sets up and ends a session, turns the engine's asynchronous completions into one last error, and
// offers waits that pump window messages. A command calls prepare() to choose the routine and
// record buffer, then starts the engine; the completion comes back through completionThunk() to
// onCompletion(), which stores the outcome and clears waiting_. Tracker messages take a separate
// path through onMessage() into the ring. Engine and waits share result_, block_, routine_ and
// waiting_, so one command runs at a time. This set holds the rings of live sessions, letting
// ringAlive() test a pointer without dereferencing it.
std::set<const MessageRing*> gRings;

}  // namespace

bool ringAlive(const MessageRing* ring) { return ring && gRings.count(ring) != 0; }

int pumpOne() {
  win::MSG m;
  if (!win::PeekMessage(&m, nullptr, 0, 0, win::PM_REMOVE)) return 0;
  if (m.message == win::WM_QUIT) {
    win::PostQuitMessage(static_cast<int>(m.wParam));  // the caller's own loop still ends
    return 1;
  }
  win::TranslateMessage(&m);
  win::DispatchMessage(&m);
  return 1;
}

// Converts by the entry's type field, so the type must match the stored bytes; a type without its
// own case is read as an eight-byte double. The copies through memcpy avoid unaligned access to
// the byte array.
double parmNumber(const PARM_VALUE& p) {
  switch (p.type) {
    case kTypeFloat: {
      float f;
      std::memcpy(&f, p.value, sizeof f);
      return f;
    }
    case kTypeShort:
    case kTypeEnum: {
      int16_t s;
      std::memcpy(&s, p.value, sizeof s);
      return s;
    }
    case kTypeLong:
    case kTypeDate: {
      int32_t l;
      std::memcpy(&l, p.value, sizeof l);
      return l;
    }
    default: {
      double d;
      std::memcpy(&d, p.value, sizeof d);
      return d;
    }
  }
}

// Takes the first four bytes as they are and ignores the type field, so it suits only values known
// to be 32-bit integers.
int32_t parmWord(const PARM_VALUE& p) {
  int32_t w;
  std::memcpy(&w, p.value, sizeof w);
  return w;
}

// ---------------------------------------------------------------------------------------------
// Construction

QlinkSession::QlinkSession() : engine_(std::make_unique<QLINKServs>()), recordBuffer_(54000) {
  engine_->setEnvironment(0, nullptr);
  messageBlock_.records = reinterpret_cast<uint8_t*>(messageLine_);
  block_.records = recordBuffer_.data();
  gRings.insert(&ring_);
}

// The ring leaves the set first, so ringAlive() already refuses it while the rest is torn down.
QlinkSession::~QlinkSession() {
  gRings.erase(&ring_);
  // Members are destroyed in reverse order of declaration, which would leave the engine for last.
  // Resetting it here ends it while the blocks, buffers and completions it was given still exist.
  engine_.reset();
  if (slot_ >= 0 && slot_ < kSlots) gSlots[slot_] = -1;
}

// depth_ is also raised around user callbacks, so a session cannot be closed from inside its own
// callback.
bool QlinkSession::closable() const { return !engine_->isBusy() && !loginRunning_ && depth_ == 0; }

// ---------------------------------------------------------------------------------------------
// Results, completions and waits

void QlinkSession::completionThunk(asyncS* a) {
  if (a && a->user) static_cast<QlinkSession*>(a->user)->onCompletion();
}

void QlinkSession::messageThunk(asyncS* a) {
  if (a && a->user) static_cast<QlinkSession*>(a->user)->onMessage();
}

// Codes reported by the tracker are shifted by QLINK_ERR_ENGINE, while socket codes pass
// unchanged. For other reasons a nonzero code wins and the reason is used only when the code is 0,
// so 0 results only if both are 0.
int QlinkSession::completionRule() const {
  const int reason = static_cast<int16_t>(result_.reason);
  const int code = static_cast<int16_t>(result_.code);
  if (reason == CB_TKR_ERROR) return code + QLINK_ERR_ENGINE;
  if (reason == CB_SOCKET) return code;
  return code != 0 ? code : reason;
}

int QlinkSession::startRule(QLINK_RC rc) {
  lastError_ = (rc == QLINK_OK || rc == QLINK_DONE_WITH_DATA) ? 0 : rc + QLINK_ERR_ENGINE;
  return lastError_;
}

int QlinkSession::started(QLINK_RC rc) {
  // An operation that already ended inside its start has left its outcome in the last error.
  if (rc == QLINK_OK && !engine_->isBusy()) return lastError_;
  return startRule(rc);
}

// Must run before the engine call, because a command can complete inside its start and would then
// meet the previous routine and result. For the same reason waiting_ is raised here for Wait: set
// later, it would undo the completion's clearing.
void QlinkSession::prepare(Routine r, uint8_t* records) {
  routine_ = r;
  result_ = ASYNC_RESULT{};
  block_.records = records ? records : recordBuffer_.data();
  block_.recordsPerCallback = 1;
  if (r == Routine::Wait) waiting_ = true;
}

// Raising depth_ keeps closable() false until the callback has returned, since this method still
// uses the session afterwards.
void QlinkSession::opCallback(int reason) {
  if (internal_ || !opCallback_) return;
  ++depth_;
  opCallback_(reason, opUser_);
  --depth_;
}

void QlinkSession::onCompletion() {
  const int reason = static_cast<int16_t>(result_.reason);
  switch (routine_) {
    case Routine::Session:
      lastError_ = completionRule();
      opCallback(QLINK_OP_DONE);
      break;
    case Routine::Wait:
      // A record does not end the operation, so the wait goes on until the final completion.
      if (reason == CB_RECORD) return;
      lastError_ = completionRule();
      waiting_ = false;
      break;
    case Routine::Measure:
      if (reason == CB_RECORD) {
        storeRecords(false);
        opCallback(QLINK_OP_RECORD);
        return;
      }
      lastError_ = completionRule();
      // Overflow replaces only a success; an error from the engine is kept. The last error and
      // waiting_ are both settled before the callback, so the callback sees the final state.
      if (lastError_ == 0 && meas_.overflow) lastError_ = QLINK_ERR_OVERFLOW;
      waiting_ = false;
      opCallback(QLINK_OP_DONE);
      break;
    case Routine::Display:
      if (reason == CB_RECORD) {
        storeRecords(true);
        return;
      }
      lastError_ = completionRule();
      if (lastError_ == 0 && disp_.overflow) lastError_ = QLINK_ERR_OVERFLOW;
      waiting_ = false;
      break;
  }
}

void QlinkSession::onMessage() {
  const int reason = static_cast<int16_t>(messageResult_.reason);
  if (reason == 1 || reason == 2) {
    waiting_ = false;
    return;
  }
  if (reason != MESS_DATA) return;
  // Forces an end inside the buffer, at index 3663, so that reading the line as text cannot run
  // past it.
  messageLine_[sizeof messageLine_ - 1] = '\0';
  const uint32_t number = ring_.add(messageLine_);
  if (msgCallback_) {
    ++depth_;
    msgCallback_(number, &ring_, msgUser_);
    --depth_;
  }
}

// Bit 0x8000 is added to the tracker status while busy: status 0x0003 is reported as 0x8003. A
// running login counts as busy even between its engine commands.
int QlinkSession::status(unsigned* st) const {
  const bool busy = engine_->isBusy() || loginRunning_;
  if (st) *st = static_cast<unsigned>(engine_->getTrackerStatus()) | (busy ? 0x8000u : 0u);
  return busy ? 1 : 0;
}

// The timer ticks at most one second apart, so a 30000 ms limit is checked about once a second
// when the queue is quiet. The limit is tested only once the queue is empty, and 0 means no limit
// and no timer.
bool QlinkSession::waitLoop(uint32_t timeoutMs) {
  const uint64_t start = win::GetTickCount64();
  // A timer wakes the wait when nothing else arrives (on the virtual clock too).
  const win::UINT_PTR timer = timeoutMs ? win::SetTimer(nullptr, 0, std::min<uint32_t>(timeoutMs, 1000), nullptr) : 0;
  ++depth_;
  while (waiting_) {
    if (pumpOne()) continue;
    if (timeoutMs && win::GetTickCount64() - start >= timeoutMs) break;
    win::WaitMessage();
  }
  --depth_;
  if (timer) win::KillTimer(nullptr, timer);
  return !waiting_;
}

// Watches the engine instead of waiting_, so it also serves commands whose routine never touches
// that flag. It leaves the last error to the completion.
bool QlinkSession::pumpWhileBusy(uint32_t timeoutMs) {
  const uint64_t start = win::GetTickCount64();
  const win::UINT_PTR timer = timeoutMs ? win::SetTimer(nullptr, 0, std::min<uint32_t>(timeoutMs, 1000), nullptr) : 0;
  ++depth_;
  bool ok = true;
  while (engine_->isBusy()) {
    if (pumpOne()) continue;
    if (timeoutMs && win::GetTickCount64() - start >= timeoutMs) {
      ok = false;
      break;
    }
    win::WaitMessage();
  }
  --depth_;
  if (timer) win::KillTimer(nullptr, timer);
  return ok;
}

// The clock decides when the wait ends; the timer only supplies a message to wake WaitMessage() in
// a quiet queue.
void QlinkSession::waitSeconds(int seconds) {
  const std::time_t t0 = win::time();
  const win::UINT_PTR timer = win::SetTimer(nullptr, 0, static_cast<win::UINT>(seconds) * 1000u, nullptr);
  ++depth_;
  while (win::time() - t0 < seconds) {
    if (!pumpOne()) win::WaitMessage();
  }
  --depth_;
  win::KillTimer(nullptr, timer);
}

int QlinkSession::loginWait() {
  if (!waitLoop(kLoginStepTimeoutMs)) {
    // The controller stopped answering: drop the connection so that a new login can follow.
    engine_->dropConnection(win::WSAETIMEDOUT);
    // Set after the drop, so these values win over anything a completion stored during it.
    waiting_ = false;
    lastError_ = win::WSAETIMEDOUT;
  }
  return lastError_;
}

// The status is refreshed on every pass, so on return it holds the idle state without the busy
// bit.
int QlinkSession::waitTillComplete(unsigned* st) {
  ++depth_;
  while (status(st)) {
    if (!pumpOne()) win::WaitMessage();
  }
  --depth_;
  return lastError_;
}

int QlinkSession::abort() {
  // Read before the abort, since the engine may no longer report the command afterwards.
  const C_COMMANDS command = engine_->currentCommand();
  const QLINK_RC rc = engine_->abortCurrentCmd();
  if (rc != QLINK_OK) return startRule(rc);
  // Redirects the pending completion to the Wait branch, which ends the loop below without calling
  // the operation callback.
  routine_ = Routine::Wait;
  waiting_ = true;
  waitLoop(0);
  // A file transfer that ran to its end was not aborted: its real outcome stands.
  if (command == CMD_FILE_TRANSFER && lastError_ != QLINK_ERR_ABORTED) return lastError_;
  lastError_ = QLINK_ERR_ABORTED;
  return lastError_;
}

// ---------------------------------------------------------------------------------------------
// Parameters and controller information

namespace {
// Counts the identifiers of a list up to its end; -1 without an end within 100 entries.
int listLength(const PARM_VALUE* list) {
  for (int i = 0; i < 100; ++i)
    if (list[i].id == 0) return i;
  return -1;
}
}  // namespace

// A refused start returns its code directly and leaves the last error alone. The caller's list is
// itself the record buffer, so it must stay valid until the command completes.
int QlinkSession::parmRead(PARM_VALUE* list) {
  if (!list) return QLINK_ERR_BAD_LIST;
  const int n = listLength(list);
  if (n <= 0) return QLINK_ERR_BAD_LIST;
  if (engine_->isBusy()) return QLINK_BUSY;
  // listLength() returns at most 99, so at least one zero entry remains to end the identifiers.
  PARMIDENT ids[100] = {};
  for (int i = 0; i < n; ++i) ids[i] = list[i].id;
  prepare(Routine::Session, reinterpret_cast<uint8_t*>(list));
  return engine_->dataParmsRead(ids, completion_);
}

// Unlike parmRead(), this accepts an empty list. The engine gets the list through the records
// pointer of the completion block.
int QlinkSession::parmWrite(PARM_VALUE* list) {
  if (!list || listLength(list) < 0) return QLINK_ERR_BAD_LIST;
  if (engine_->isBusy()) return QLINK_BUSY;
  prepare(Routine::Session, reinterpret_cast<uint8_t*>(list));
  return engine_->dataParmsWrite(completion_);
}

// The output needs one entry more than there are identifiers, for the zero end mark; parms_ with
// its 8 entries thus takes up to 7. A return of 0 means only that the read ran, so callers must
// also check the last error.
int QlinkSession::readParms(std::initializer_list<PARMIDENT> ids, PARM_VALUE* out) {
  if (engine_->isBusy()) return startRule(QLINK_BUSY);
  int i = 0;
  for (PARMIDENT id : ids) out[i++] = PARM_VALUE{id, kTypeLong, {}};
  out[i] = PARM_VALUE{};
  Quiet quiet(internal_);
  const QLINK_RC rc = parmReadInternal(out, Routine::Session);
  if (rc != QLINK_OK) return startRule(rc);
  pumpWhileBusy();
  return 0;
}

// A read that starts but fails gives 0, the same as a value other than 1; only a refused start
// returns an error code.
int QlinkSession::admPresent() {
  if (const int r = readParms({162}, parms_); r != 0) return r;
  return lastError_ == 0 && parmWord(parms_[0]) == 1 ? 1 : 0;
}

int QlinkSession::admAutoAdjustEnabled() {
  if (const int r = readParms({225}, parms_); r != 0) return r;
  return lastError_ == 0 && parmWord(parms_[0]) != 0 ? 1 : 0;
}

int QlinkSession::admEnableAutoAdjust(int flag) {
  if (engine_->isBusy()) return startRule(QLINK_BUSY);
  parms_[0] = PARM_VALUE{225, kTypeLong, {}};
  const int32_t v = flag;
  std::memcpy(parms_[0].value, &v, sizeof v);
  parms_[1] = PARM_VALUE{};
  Quiet quiet(internal_);
  prepare(Routine::Session, reinterpret_cast<uint8_t*>(parms_));
  const QLINK_RC rc = engine_->dataParmsWrite(completion_);
  if (rc != QLINK_OK) return startRule(rc);
  pumpWhileBusy();
  return lastError_;
}

// If the read ends in error the default text is used and 0 is still returned. Bytes 2, 1, 0 and
// 'a' give "2.1.0a"; a zero fourth byte ends the text after the third number.
int QlinkSession::version(char* buffer, unsigned length) {
  if (const int r = readParms({219}, parms_); r != 0) return r;
  char text[64] = "1.0.1";
  if (lastError_ == 0) {
    const uint8_t* v = parms_[0].value;
    std::snprintf(text, sizeof text, "%d.%d.%d%c", v[0], v[1], v[2], static_cast<char>(v[3]));
  }
  if (buffer && length > 0) {
    // Leaves room for the terminator: a length of 4 cuts "1.0.1" to "1.0".
    const size_t n = std::min<size_t>(std::strlen(text), length - 1);
    std::memcpy(buffer, text, n);
    buffer[n] = '\0';
  }
  return 0;
}

// The value is converted by the type found in the entry after the read, not assumed to be the long
// that was requested.
int QlinkSession::tempRead(double* temperature) {
  if (const int r = readParms({tempChannel_}, parms_); r != 0) return r;
  if (lastError_ != 0) return lastError_;
  if (temperature) *temperature = parmNumber(parms_[0]);
  return 0;
}

int QlinkSession::modelSerial(char* model, char* serial) { return engine_->getModelSerial(model, serial); }

}  // namespace qlink
