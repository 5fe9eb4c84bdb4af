// QlinkSession: construction, model slots, login, result rules and waits, parameter routines
// and command preparation.
#include "qlink/qlink_session.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>

#include "Qconf32.h"
#include "qlink/tcp_socket.h"
#include "qlink/values.h"
#include "session_internal.h"
#include "win/clock.h"
#include "win/message.h"
#include "win/profile.h"
#include "win/quit.h"
#include "win/winsock.h"

namespace qlink {

namespace {

// Used both for the table below and for the number of slots requested from the tkr library, so the
// two always agree.
constexpr int kSlots = 6;
// The index is the slot number given to the tkr functions. -1 marks a free slot, 1 one held by a
// session.
int g_slots[kSlots] = {-1, -1, -1, -1, -1, -1};
bool g_prepared = false;
bool g_released = false;
// Addresses of the rings of living sessions, added by the constructor and removed by the
// destructor. They serve only to recognise a ring pointer.
std::set<const MessageRing*> g_rings;

constexpr const char* kIni = "qlink.ini";
constexpr const char* kSection = "TRACKER";
// Longest accepted configuration path, in characters. An entry of 127 is used, one of 128 is
// treated as naming no file.
constexpr size_t kPathEntryMax = 127;

}  // namespace

// Compares the address only and never reads through it, so it also works for a pointer whose
// session is gone.
bool ringAlive(const MessageRing* ring) { return ring && g_rings.count(ring) != 0; }

// Takes at most one message of any window of this thread without blocking. Every wait in the
// session is built on it, so callbacks and other calls of the program can run inside those waits.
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

// Converts a parameter to double according to its type field. The bytes are copied with memcpy
// because value is raw storage that cannot be read through a pointer to another type. A kTypeShort
// holding -3 gives -3.0.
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
    // Any type not named above is read as an eight-byte double.
    default: {
      double d;
      std::memcpy(&d, p.value, sizeof d);
      return d;
    }
  }
}

// Takes the first four bytes whatever the type field says. It serves the flag parameters, where
// parmNumber could choose another reading.
int32_t parmWord(const PARM_VALUE& p) {
  int32_t w;
  std::memcpy(&w, p.value, sizeof w);
  return w;
}

// ---------------------------------------------------------------------------------------------
// Model slots

void QlinkSession::prepareSlots() {
  // If the library fails to initialise, the flag stays false and the next call tries again.
  if (!g_prepared) {
    if (tkr_initialize_library(kSlots) == 0) {
      g_prepared = true;
      g_released = false;
    }
  }
  // Runs even when the library was ready already, so this must not be called while a session still
  // holds a slot.
  for (int& s : g_slots) s = -1;
}

void QlinkSession::releaseSlots() {
  // Clearing g_prepared makes a second release harmless and lets a later prepareSlots initialise
  // the library again.
  if (g_prepared && !g_released) {
    tkr_uninitialize_library();
    g_released = true;
    g_prepared = false;
  }
}

// ---------------------------------------------------------------------------------------------
// Construction

QlinkSession::QlinkSession() : engine_(std::make_unique<QLINKServs>()), recordBuffer_(54000) {
  engine_->setEnvironment(0, nullptr);
  // Both blocks point at storage belonging to this object, so a session has to stay at its address
  // for its whole life. The heap allocation in qlinkCreateSession ensures that.
  messageBlock_.records = reinterpret_cast<uint8_t*>(messageLine_);
  block_.records = recordBuffer_.data();
  g_rings.insert(&ring_);
}

QlinkSession::~QlinkSession() {
  // The ring is taken off the list first, so the message functions reject it from here on. Then
  // the engine ends while the completion blocks and buffers it was given still exist, and the slot
  // is freed last.
  g_rings.erase(&ring_);
  engine_.reset();
  if (slot_ >= 0 && slot_ < kSlots) g_slots[slot_] = -1;
}

// The depth count covers callbacks and wait loops, which still have this object on the call stack
// even when the engine is idle. The login flag covers the idle moments between login steps.
bool QlinkSession::closable() const { return !engine_->isBusy() && !loginRunning_ && depth_ == 0; }

// ---------------------------------------------------------------------------------------------
// Results, completions and waits

void QlinkSession::completionThunk(asyncS* a) {
  // A static function has no object, so the session travels in the block's user field.
  if (a && a->user) static_cast<QlinkSession*>(a->user)->onCompletion();
}

void QlinkSession::messageThunk(asyncS* a) {
  if (a && a->user) static_cast<QlinkSession*>(a->user)->onMessage();
}

// Turns a finished operation into one error number. An engine error gets the QLINK_ERR_ENGINE
// offset, so code 5 becomes 5 + QLINK_ERR_ENGINE, while a socket error such as 10060 stays as it
// is. Otherwise a nonzero code wins over the reason. The casts to 16 bits restore the sign: 0xFFFF
// reads as -1.
int QlinkSession::completionRule() const {
  const int reason = static_cast<int16_t>(result_.reason);
  const int code = static_cast<int16_t>(result_.code);
  if (reason == CB_TKR_ERROR) return code + QLINK_ERR_ENGINE;
  if (reason == CB_SOCKET) return code;
  return code != 0 ? code : reason;
}

// Records the outcome of a start. QLINK_OK and QLINK_DONE_WITH_DATA become 0, anything else gets
// the engine offset, and the return value always equals the last error.
int QlinkSession::startRule(QLINK_RC rc) {
  lastError_ = (rc == QLINK_OK || rc == QLINK_DONE_WITH_DATA) ? 0 : rc + QLINK_ERR_ENGINE;
  return lastError_;
}

int QlinkSession::started(QLINK_RC rc) {
  // An operation that already ended inside its start has left its outcome in the last error.
  if (rc == QLINK_OK && !engine_->isBusy()) return lastError_;
  return startRule(rc);
}

// Call this before the engine start, because a completion can arrive while the start is still
// running and onCompletion then relies on routine_ and the cleared result. Without a records
// argument the session's own buffer is the target. Routine::Wait also raises waiting_, which the
// caller must lower when the start fails.
void QlinkSession::prepare(Routine r, uint8_t* records) {
  routine_ = r;
  result_ = ASYNC_RESULT{};
  block_.records = records ? records : recordBuffer_.data();
  block_.recordsPerCallback = 1;
  if (r == Routine::Wait) waiting_ = true;
}

void QlinkSession::opCallback(int reason) {
  // Operations the session runs for itself set internal_ through Quiet, so the program sees no
  // completion it did not ask for.
  if (internal_ || !opCallback_) return;
  ++depth_;
  opCallback_(reason, opUser_);
  --depth_;
}

// Runs for each completion the engine reports. Which fields change depends on the routine set by
// prepare. Only the Session and Measure routines call the program back; Wait and Display just
// lower waiting_.
void QlinkSession::onCompletion() {
  const int reason = static_cast<int16_t>(result_.reason);
  switch (routine_) {
    case Routine::Session:
      lastError_ = completionRule();
      opCallback(QLINK_OP_DONE);
      break;
    case Routine::Wait:
      // A record does not finish the operation, so the wait goes on.
      if (reason == CB_RECORD) return;
      lastError_ = completionRule();
      waiting_ = false;
      break;
    case Routine::Measure:
      // Each record is stored before the callback, so the program can fetch it from there. The
      // operation continues, and waiting_ stays as it is.
      if (reason == CB_RECORD) {
        storeRecords(false);
        opCallback(QLINK_OP_RECORD);
        return;
      }
      lastError_ = completionRule();
      // Lost records are reported only when nothing worse happened; a real error keeps its own
      // code.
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
  // These two reasons end the wait for the message port that login starts. They carry no text, so
  // nothing goes into the ring.
  if (reason == 1 || reason == 2) {
    waiting_ = false;
    return;
  }
  if (reason != MESS_DATA) return;
  // Forces an end into the line, so that adding it to the ring cannot read past the buffer even if
  // the text fills it.
  messageLine_[sizeof messageLine_ - 1] = '\0';
  // Adding comes before the callback because the callback gets only the number and looks the text
  // up in the ring.
  const uint32_t number = ring_.add(messageLine_);
  if (msgCallback_) {
    ++depth_;
    msgCallback_(number, &ring_, msgUser_);
    --depth_;
  }
}

int QlinkSession::status(unsigned* st) const {
  const bool busy = engine_->isBusy() || loginRunning_;
  // The busy state is merged in as bit 0x8000: tracker status 2 during an operation gives 0x8002.
  // A running login counts as busy even between its engine calls.
  if (st) *st = static_cast<unsigned>(engine_->getTrackerStatus()) | (busy ? 0x8000u : 0u);
  return busy ? 1 : 0;
}

// Pumps messages until a completion lowers waiting_; true means it did. A limit of 0 waits
// forever. With 5000 the timer fires every 1000 ms, so a silent controller is noticed at most
// about a second late.
bool QlinkSession::waitLoop(uint32_t timeoutMs) {
  const uint64_t start = win::GetTickCount64();
  // A timer wakes the wait when nothing else arrives (on the virtual clock too).
  const win::UINT_PTR timer = timeoutMs ? win::SetTimer(nullptr, 0, std::min<uint32_t>(timeoutMs, 1000), nullptr) : 0;
  ++depth_;
  while (waiting_) {
    if (pumpOne()) continue;
    // The clock is looked at only when the queue is empty, so messages already waiting, perhaps
    // with the completion among them, are handled before giving up.
    if (timeoutMs && win::GetTickCount64() - start >= timeoutMs) break;
    win::WaitMessage();
  }
  --depth_;
  if (timer) win::KillTimer(nullptr, timer);
  return !waiting_;
}

// Like waitLoop, but it watches the engine's busy state instead of waiting_, which suits
// Routine::Session operations that never raise that flag. False means the time ran out with the
// engine still busy.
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

// Keeps the program's windows alive while time passes. The timer repeats, so WaitMessage wakes
// again even if the first tick comes before the clock has reached the goal.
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

// Ends with the outcome in lastError_, either from the completion or as WSAETIMEDOUT.
int QlinkSession::loginWait() {
  if (!waitLoop(kLoginStepTimeoutMs)) {
    // The controller stopped answering: drop the connection so that a new login can follow.
    engine_->dropConnection(win::WSAETIMEDOUT);
    waiting_ = false;
    lastError_ = win::WSAETIMEDOUT;
  }
  return lastError_;
}

int QlinkSession::waitTillComplete(unsigned* st) {
  ++depth_;
  // The argument is rewritten on each pass. The loop has no time limit and ends when neither the
  // engine nor a login is active.
  while (status(st)) {
    if (!pumpOne()) win::WaitMessage();
  }
  --depth_;
  return lastError_;
}

int QlinkSession::abort() {
  // Has to be read before the abort, since the check at the end needs to know which command was
  // running.
  const C_COMMANDS command = engine_->currentCommand();
  const QLINK_RC rc = engine_->abortCurrentCmd();
  if (rc != QLINK_OK) return startRule(rc);
  // From here on the completion is handled as a plain wait, so the aborted operation ends without
  // calling the program's operation callback.
  routine_ = Routine::Wait;
  waiting_ = true;
  waitLoop(0);
  // A file transfer that ran to its end was not aborted: its real outcome stands.
  if (command == CMD_FILE_TRANSFER && lastError_ != QLINK_ERR_ABORTED) return lastError_;
  lastError_ = QLINK_ERR_ABORTED;
  return lastError_;
}

// ---------------------------------------------------------------------------------------------
// Login

int QlinkSession::login(const char* address, const char* user, const char* password) {
  // Holds loginRunning_ up for the whole function and lowers it on every return path and on an
  // exception. Without it the session would look idle, and could be closed, between the login
  // steps.
  struct Running {
    bool& flag;
    explicit Running(bool& f) : flag(f) { flag = true; }
    ~Running() { flag = false; }
  } running(loginRunning_);
  // A time of 0 lies far in the past, so the first periodic check after a login finds the
  // compensation due.
  lastDarkLevel_ = 0;
  darkEnabled_ = false;

  darkPeriod_ = static_cast<int>(win::GetPrivateProfileInt(kSection, "DARKLEV_COMP_FREQ_SECS ", 0, kIni));
  // A period of 0, which is also the default, switches the dark level compensation off.
  darkEnabled_ = darkPeriod_ != 0;
  quadcell_ = static_cast<int>(win::GetPrivateProfileInt(kSection, "QUADCELL", 0, kIni));
  lastTempComp_ = 0;
  // Temperature compensation is on unless the file says otherwise, every 600 seconds from
  // parameter 65 by default.
  tempOn_ = static_cast<int>(win::GetPrivateProfileInt(kSection, "TEMPCOMP_ON", 1, kIni)) != 0;
  tempPeriod_ = static_cast<int>(win::GetPrivateProfileInt(kSection, "TEMPCOMP_FREQ_SECS", 600, kIni));
  tempChannel_ = static_cast<PARMIDENT>(win::GetPrivateProfileInt(kSection, "TEMPCOMP_CHAN", 65, kIni));

  if (engine_->isBusy()) return startRule(QLINK_BUSY);
  prepare(Routine::Wait);
  const QLINK_RC rc = engine_->connect(address, user, password, completion_);
  if (rc == QLINK_OK) {
    loginWait();
  } else if (rc == QLINK_DONE_WITH_DATA) {
    // The engine had nothing to wait for, so no completion will lower the flag that prepare
    // raised.
    waiting_ = false;
    lastError_ = 0;
  } else {
    waiting_ = false;
    return startRule(rc);
  }
  if (lastError_ != 0) return lastError_;

  // Connected: every failure from here on ends the connection again.
  auto fail = [&](int code) {
    abandonLogin();
    lastError_ = code;
    return code;
  };
  char model[32] = {}, serial[32] = {};
  // The serial number is the key under which qlink.ini holds the path of this tracker's
  // configuration file.
  engine_->getModelSerial(model, serial);
  if (const int r = readCapabilities(); r != 0) return fail(r);

  // Far larger than the accepted 127 characters, so an overlong entry shows in the returned length
  // instead of being cut to a plausible path.
  char entry[1024] = {};
  const size_t n = win::GetPrivateProfileString(kSection, serial, "", entry, sizeof entry, kIni);
  if (const int r = loadConfiguration(entry, n > kPathEntryMax); r != 0) return fail(r);

  prepare(Routine::Session);
  // Raised by hand because Routine::Session does not do it. The message port reports through
  // onMessage, which lowers the flag whatever the routine is.
  waiting_ = true;
  const QLINK_RC port = engine_->messagePortON(nullptr, messageCompletion_);
  if (port == QLINK_OK) {
    if (!waitLoop(kLoginStepTimeoutMs)) {
      engine_->dropConnection(win::WSAETIMEDOUT);
      waiting_ = false;
      return fail(win::WSAETIMEDOUT);
    }
  } else if (port != QLINK_DONE_WITH_DATA) {
    waiting_ = false;
    return fail(startRule(port));
  }
  waiting_ = false;
  // A refused message port leaves a logged-in session without messages.
  lastError_ = 0;
  return 0;
}

void QlinkSession::abandonLogin() {
  // The disconnect below completes through onCompletion and overwrites the last error, so the
  // original is kept and restored at the end.
  const int keep = lastError_;
  if (engine_->connectedFlag()) {
    // A busy engine cannot take a disconnect command, so the connection is dropped at once.
    if (engine_->isBusy()) engine_->dropConnection(win::WSAECONNABORTED);
  }
  // Tested again because the drop above may already have ended the connection. Otherwise an
  // orderly disconnect is tried first, and a drop follows if that leaves the connection up.
  if (engine_->connectedFlag()) {
    prepare(Routine::Wait);
    if (engine_->disconnect() == QLINK_OK) {
      if (!waitLoop(kLoginStepTimeoutMs)) engine_->dropConnection(win::WSAETIMEDOUT);
    }
    waiting_ = false;
    if (engine_->connectedFlag()) engine_->dropConnection(win::WSAECONNABORTED);
  }
  lastError_ = keep;
}

// Starts a read whose results land in list itself, since prepare makes it the record buffer. It
// returns the engine's raw start code and does not wait; that is left to the caller.
int QlinkSession::parmReadInternal(PARM_VALUE* list, Routine r) {
  PARMIDENT ids[100] = {};
  // Stops at 99 so that the last element of ids stays 0 and always ends the list.
  for (int i = 0; i < 99 && list[i].id != 0; ++i) ids[i] = list[i].id;
  prepare(r, reinterpret_cast<uint8_t*>(list));
  const QLINK_RC rc = engine_->dataParmsRead(ids, completion_);
  if (rc != QLINK_OK) waiting_ = false;
  return rc;
}

int QlinkSession::readCapabilities() {
  modelCapable_ = levelCapable_ = 0;
  // -1 means no entry. 0 turns the feature off, and 1 turns it on only if the controller is
  // capable of it.
  const int forceModel = static_cast<int>(win::GetPrivateProfileInt(kSection, "ForceTCUKinematic", -1, kIni));
  const int forceLevel = static_cast<int>(win::GetPrivateProfileInt(kSection, "ForceTCULevel", -1, kIni));
  bool modelCandidate = false, levelCandidate = false, failed = false;

  // One read through the login's wait; a read that never completes ends the login.
  auto read = [&](std::initializer_list<PARMIDENT> ids) -> int {
    // The ids become entries in the order given, so parms_[0] answers the first one. Results: 0
    // for a good read, 1 for one that completed with an error, -1 for one that never started, -2
    // for a timeout that dropped the connection.
    int i = 0;
    for (PARMIDENT id : ids) parms_[i++] = PARM_VALUE{id, kTypeLong, {}};
    parms_[i] = PARM_VALUE{};
    const QLINK_RC rc = parmReadInternal(parms_, Routine::Wait);
    if (rc != QLINK_OK) return -1;
    if (!waitLoop(kLoginStepTimeoutMs)) {
      engine_->dropConnection(win::WSAETIMEDOUT);
      waiting_ = false;
      lastError_ = win::WSAETIMEDOUT;
      return -2;
    }
    if (lastError_ != 0) failed = true;
    return lastError_ == 0 ? 0 : 1;
  };

  const int first = read({219, 68});
  if (first == -2) return lastError_;
  if (first == -1) return 0;  // the read did not start: the flags stay as they are
  if (first == 0) {
    // Only target types above 1 are worth remembering; target() later uses the value in place of
    // the plain SMR name.
    const int32_t target = static_cast<int32_t>(parmNumber(parms_[1]));
    rememberedTarget_ = target > 1 ? target : 0;
    const uint8_t major = parms_[0].value[0], minor = parms_[0].value[1];
    // The first two bytes are compared as a version: 2.7 and 3.0 pass, 2.6 does not.
    if ((major == 2 && minor >= 7) || major > 2) {
      modelCapable_ = levelCapable_ = 1;
      const int second = read({345, 369});
      if (second == -2) return lastError_;
      if (second == 0) {
        // Index 1 is parameter 369 and index 0 is 345, following the request above. A controller
        // that qualifies for the model also counts for the level.
        modelCandidate = parmNumber(parms_[1]) > 1.0;
        levelCandidate = modelCandidate || parmNumber(parms_[0]) > 1e-6;
      }
    } else {
      // Older controllers are not asked for 369. Only the level can be in use here, and the model
      // flags stay 0.
      const int second = read({345, 68});
      if (second == -2) return lastError_;
      if (second == 0) levelCandidate = parmNumber(parms_[0]) > 1e-6;
      levelCapable_ = 1;
    }
  }
  // With ForceTCUKinematic at 1 and an older controller the result is still 0, because
  // modelCapable_ is 0. With any value other than 0 or 1 the controller's own answer decides.
  usingModel_ = forceModel == 0 ? 0 : forceModel == 1 ? (modelCapable_ != 0) : modelCandidate;
  usingLevel_ = forceLevel == 0 ? 0 : forceLevel == 1 ? (levelCapable_ != 0) : levelCandidate;
  // A read that completed with an error does not fail the login. The session goes on with both
  // features unused, and the error is cleared so login does not report it.
  if (failed) {
    usingModel_ = usingLevel_ = 0;
    lastError_ = 0;
  }
  return 0;
}

int QlinkSession::loadConfiguration(const std::string& entry, bool entryTooLong) {
  // When model and level both come from the controller, a missing or unreadable configuration file
  // is tolerated; otherwise the login needs one.
  const bool both = usingModel_ && usingLevel_;
  auto readInto = [&](int slot, const std::string& path) -> bool {
    // A path longer than the qlink.ini entry may hold names no file of ours: it is not read.
    if (!entryTooLong && tkr_read_config_file(slot, path.c_str()) == 0) return true;
    return both && tkr_read_config_file(slot, "") == 0;
  };
  // A repeated login keeps its slot and loads the first login's path again; the entry just read
  // from the file is ignored.
  if (slot_ >= 0) {
    if (configPath_.empty() && !both) return QLINK_ERR_NO_CONFIG;
    // The lambda captured this flag by reference. It describes the new entry, so leaving it set
    // would block reading the stored path.
    entryTooLong = false;  // the path of the first login is kept
    return readInto(slot_, configPath_) ? 0 : QLINK_ERR_NO_CONFIG;
  }
  configPath_ = entryTooLong ? std::string() : entry;
  if (configPath_.empty() && !both) return QLINK_ERR_NO_CONFIG;
  for (int i = 0; i < kSlots; ++i) {
    if (g_slots[i] != -1) continue;
    // The slot is marked taken only after the read succeeds, so a failure leaves it free for other
    // sessions.
    if (!readInto(i, configPath_)) return QLINK_ERR_NO_CONFIG;
    slot_ = i;
    g_slots[i] = 1;
    return 0;
  }
  // All six slots are held by sessions. A slot comes back only when its session is destroyed, not
  // at logout.
  return QLINK_ERR_NO_SLOT;
}

int QlinkSession::logout() {
  if (engine_->isBusy()) return QLINK_BUSY;
  prepare(Routine::Session);
  // Returns as soon as the disconnect has started. The raw engine code is passed on and lastError_
  // changes only when the completion arrives.
  return engine_->disconnect();
}

// ---------------------------------------------------------------------------------------------
// Parameters and controller information

namespace {
// Counts the identifiers of a list up to its end; -1 without an end within 100 entries.
int listLength(const PARM_VALUE* list) {
  // The end marker must be among the 100 entries, which leaves room for at most 99 parameters.
  for (int i = 0; i < 100; ++i)
    if (list[i].id == 0) return i;
  return -1;
}
}  // namespace

int QlinkSession::parmRead(PARM_VALUE* list) {
  if (!list) return QLINK_ERR_BAD_LIST;
  const int n = listLength(list);
  // An empty list is refused here, while parmWrite refuses only a missing list or a missing end.
  if (n <= 0) return QLINK_ERR_BAD_LIST;
  if (engine_->isBusy()) return QLINK_BUSY;
  // Starts out all zero and at most 99 ids are copied, so the end marker is always present.
  PARMIDENT ids[100] = {};
  for (int i = 0; i < n; ++i) ids[i] = list[i].id;
  prepare(Routine::Session, reinterpret_cast<uint8_t*>(list));
  return engine_->dataParmsRead(ids, completion_);
}

int QlinkSession::parmWrite(PARM_VALUE* list) {
  if (!list || listLength(list) < 0) return QLINK_ERR_BAD_LIST;
  if (engine_->isBusy()) return QLINK_BUSY;
  prepare(Routine::Session, reinterpret_cast<uint8_t*>(list));
  // No list is passed along: the engine finds the entries through the record pointer that prepare
  // has just set.
  return engine_->dataParmsWrite(completion_);
}

// Reads the given parameters and waits for them without telling the program. out needs one entry
// more than there are ids, for the end marker. A return of 0 means only that the read ran; callers
// must look at lastError_ before using the values.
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

int QlinkSession::admPresent() {
  if (const int r = readParms({162}, parms_); r != 0) return r;
  // Only the value 1 counts as present, whereas the auto-adjust query below accepts any nonzero
  // word. A read that ended in an error answers 0.
  return lastError_ == 0 && parmWord(parms_[0]) == 1 ? 1 : 0;
}

int QlinkSession::admAutoAdjustEnabled() {
  if (const int r = readParms({225}, parms_); r != 0) return r;
  return lastError_ == 0 && parmWord(parms_[0]) != 0 ? 1 : 0;
}

int QlinkSession::admEnableAutoAdjust(int flag) {
  if (engine_->isBusy()) return startRule(QLINK_BUSY);
  parms_[0] = PARM_VALUE{225, kTypeLong, {}};
  // Copied into a 32-bit variable first so that exactly four bytes are written, matching
  // kTypeLong.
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

int QlinkSession::version(char* buffer, unsigned length) {
  if (const int r = readParms({219}, parms_); r != 0) return r;
  // This text is returned when the read completes with an error, so the caller then still gets 0
  // and a version.
  char text[64] = "1.0.1";
  if (lastError_ == 0) {
    const uint8_t* v = parms_[0].value;
    // Bytes 2, 7, 1 and 'a' give "2.7.1a". A fourth byte of 0 simply ends the text after the third
    // number.
    std::snprintf(text, sizeof text, "%d.%d.%d%c", v[0], v[1], v[2], static_cast<char>(v[3]));
  }
  if (buffer && length > 0) {
    // Cuts the text to leave room for the terminator: "2.7.1a" with a length of 4 becomes "2.7".
    const size_t n = std::min<size_t>(std::strlen(text), length - 1);
    std::memcpy(buffer, text, n);
    buffer[n] = '\0';
  }
  return 0;
}

int QlinkSession::tempRead(double* temperature) {
  // A failed start and a read that completed with an error both return before the output is
  // touched, so temperature is written only on success.
  if (const int r = readParms({tempChannel_}, parms_); r != 0) return r;
  if (lastError_ != 0) return lastError_;
  if (temperature) *temperature = parmNumber(parms_[0]);
  return 0;
}

int QlinkSession::modelSerial(char* model, char* serial) { return engine_->getModelSerial(model, serial); }

// ---------------------------------------------------------------------------------------------
// Commands

int QlinkSession::commandNamed(int list, const char* name, std::function<QLINK_RC(int)> start) {
  const int value = name ? enumValueByList(list, name) : -1;
  // The name is judged before the busy test, so a wrong name gives QLINK_ERR_NAME even while
  // another operation runs.
  if (value < 0) return lastError_ = QLINK_ERR_NAME;
  if (engine_->isBusy()) return startRule(QLINK_BUSY);
  prepare(Routine::Session);
  return started(start(value));
}

int QlinkSession::named(const char* what, const char* name) {
  QLINKServs& e = *engine_;
  asyncS& c = completion_;
  const std::string w = what;
  // Each line ties a command word to its list of names and its engine call; the lambda receives
  // the number the name stands for. The lambdas refer to locals, which works because commandNamed
  // calls them before it returns.
  if (w == "servo") return commandNamed(kListServo, name, [&](int v) { return e.setServoMode(static_cast<SERVO_MODE>(v), c); });
  if (w == "shutter") return commandNamed(kListShutter, name, [&](int v) { return e.setShutter(static_cast<SHUT_STATE>(v), c); });
  if (w == "pinhole") return commandNamed(kListShutter, name, [&](int v) { return e.setPinhole(static_cast<SHUT_STATE>(v), c); });
  if (w == "retrace") return commandNamed(kListShutter, name, [&](int v) { return e.setRetrace(static_cast<SHUT_STATE>(v), c); });
  if (w == "laser") return commandNamed(kListLaser, name, [&](int v) { return e.setLaser(static_cast<LASER_STATE>(v), c); });
  if (w == "level") return commandNamed(kListLevel, name, [&](int v) { return e.setLevel(static_cast<LEV_STATE>(v), c); });
  if (w == "calibrate") return commandNamed(kListCalibrate, name, [&](int v) { return e.calStart(static_cast<CAL_TYPE>(v), c); });
  return lastError_ = QLINK_ERR_NAME;
}

int QlinkSession::admOp(const char* name, double value) {
  return commandNamed(kListAdm, name, [&](int v) { return engine_->admOP(static_cast<ADM_OP>(v), value, completion_); });
}

int QlinkSession::target(const char* name) {
  if (!name) return lastError_ = QLINK_ERR_NAME;
  int value = enumValueByList(kListTarget, name);
  if (value < 0) {
    // Only the first seven characters are compared, so longer names with this beginning match too.
    // They select the plain type and clear the remembered one.
    if (std::strncmp(name, "SMR_3_2", 7) != 0) return lastError_ = QLINK_ERR_NAME;
    value = TARGET_SMR;
    rememberedTarget_ = 0;
  } else if (value == TARGET_SMR) {
    // The plain name means whatever was last remembered: after a target of type 4, SMR sends 4
    // again. With nothing remembered it sends 0.
    value = rememberedTarget_;
  }
  // Happens before the busy test, so the choice is remembered even when the command itself is
  // refused as busy.
  if (value > 1) rememberedTarget_ = value;
  if (engine_->isBusy()) return startRule(QLINK_BUSY);
  prepare(Routine::Session);
  return started(engine_->setTargetType(static_cast<TARGET_TYPE>(value), completion_));
}

int QlinkSession::home(const char* sight) {
  // May run a whole compensation and wait for it. An error from it ends the call before the home
  // command is sent.
  if (const int r = darkLevelCheck(); r != 0) return r;
  if (engine_->isBusy()) return startRule(QLINK_BUSY);
  const bool back = sight && (sight[0] == 'B' || sight[0] == 'b');
  prepare(Routine::Session);
  return started(engine_->gotoHome(back ? SIGHT_BACK : SIGHT_FRONT, completion_));
}

int QlinkSession::moveTo(bool adm, double azimuth, double elevation, double distance, int absolute, int kind) {
  // Relative moves are exempt, since a change of distance may well be zero or negative.
  if (distance <= 1e-6 && absolute) return lastError_ = QLINK_ERR_MOVETO;
  // Without the controller's own model, kind 3 coordinates are converted here with the
  // configuration in the session's slot. makeRaw changes the three values in place, and the move
  // then goes out as kind 2.
  if (!usingModel_ && kind == 3) {
    makeRaw(slot_, &azimuth, &elevation, &distance, 0, quadcell_);
    kind = 2;
  }
  MOVETO_ARG arg{azimuth, elevation, distance, static_cast<uint32_t>(kind), static_cast<uint8_t>(absolute ? 1 : 0),
                 usingModel_};
  if (engine_->isBusy()) return startRule(QLINK_BUSY);
  prepare(Routine::Session);
  return started(adm ? engine_->admMoveTo(&arg, completion_) : engine_->moveTo(&arg, completion_));
}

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

int QlinkSession::calLevel(const double v[6]) {
  if (engine_->isBusy()) return startRule(QLINK_BUSY);
  prepare(Routine::Session);
  return started(engine_->calLevel(v[0], v[1], v[2], v[3], v[4], v[5], completion_));
}

// Any number other than 0 and 1 saves the configuration, so a new command needs its own case
// before the default.
int QlinkSession::simple(int which) {
  if (engine_->isBusy()) return startRule(QLINK_BUSY);
  prepare(Routine::Session);
  switch (which) {
    case 0: return started(engine_->hilightBeam(completion_));
    case 1: return started(engine_->wakeUp(completion_));
    default: return started(engine_->cfgOp(CFG_SAVE, completion_));
  }
}

// ---------------------------------------------------------------------------------------------
// Periodic compensations

int QlinkSession::darkLevelCheck() {
  if (darkLevelDisabled_ || !darkEnabled_) return 0;
  const int64_t now = static_cast<int64_t>(win::time());
  // Due only when more than the period has passed: with 600, a check exactly 600 seconds later
  // still does nothing.
  if (now - lastDarkLevel_ <= darkPeriod_) return 0;
  unsigned st = 0;
  status(&st);
  // With this status bit set the compensation is skipped but the time is not updated, so the next
  // call tries again.
  if (st & 2u) return 0;
  if (engine_->isBusy()) return startRule(QLINK_BUSY);
  Quiet quiet(internal_);
  prepare(Routine::Session);
  const QLINK_RC rc = engine_->calStart(CAL_DARKLEV, completion_);
  if (rc != QLINK_OK && rc != QLINK_DONE_WITH_DATA) return startRule(rc);
  lastError_ = 0;
  // The time is taken from the start of the compensation, so its own duration counts toward the
  // next period.
  lastDarkLevel_ = now;
  pumpWhileBusy();
  return lastError_;
}

void QlinkSession::tempCheck() {
  if (tempCompDisabled_ || !tempOn_) return;
  const int64_t now = static_cast<int64_t>(win::time());
  if (now - lastTempComp_ <= tempPeriod_) return;
  // Stored before the attempt, so a failed reading is not repeated until another full period has
  // passed. The result of tempComp is dropped, though lastError_ may have changed.
  lastTempComp_ = now;
  tempComp();
}

int QlinkSession::tempComp() {
  double t = 0;
  const int r = tempRead(&t);
  // Applied only after a good reading and with a loaded configuration; a session that never got a
  // slot just returns the read's result.
  if (r == 0 && slot_ >= 0) tkr_temp_comp(slot_, t);
  return r;
}

}  // namespace qlink
