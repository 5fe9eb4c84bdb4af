// QlinkSession: the process-wide model slots, login (capabilities and configuration) and logout.
#include <cstring>
#include <string>

#include "Qconf32.h"
#include "session/qlink_session.h"
#include "qlinkproto/values.h"
#include "session/session_internal.h"
#include "win/profile.h"
#include "win/winsock.h"

namespace qlink {

int gSlots[kSlots] = {-1, -1, -1, -1, -1, -1};

namespace {

// The pair lets the library be initialised again after a release: releasing clears gSlotsPrepared,
// and a failed initialisation leaves it false, so the next prepareSlots tries once more.
bool gSlotsPrepared = false;
bool gSlotsReleased = false;

constexpr const char* kIni = "qlink.ini";
constexpr const char* kSection = "TRACKER";
constexpr size_t kPathEntryMax = 127;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Model slots

void QlinkSession::prepareSlots() {
  if (!gSlotsPrepared) {
    if (tkr_initialize_library(kSlots) == 0) {
      gSlotsPrepared = true;
      gSlotsReleased = false;
    }
  }
  // Every slot is marked free even when the library was already initialised, so this must not run
  // while a session still holds one.
  for (int& s : gSlots) s = -1;
}

void QlinkSession::releaseSlots() {
  if (gSlotsPrepared && !gSlotsReleased) {
    tkr_uninitialize_library();
    gSlotsReleased = true;
    gSlotsPrepared = false;
  }
}

// ---------------------------------------------------------------------------------------------
// Login

int QlinkSession::login(const char* address, const char* user, const char* password) {
  // Clears loginRunning_ on every way out of login, early returns included.
  struct Running {
    bool& flag;
    explicit Running(bool& f) : flag(f) { flag = true; }
    ~Running() { flag = false; }
  } running(loginRunning_);
  lastDarkLevel_ = 0;
  darkEnabled_ = false;

  darkPeriod_ = static_cast<int>(win::GetPrivateProfileInt(kSection, "DARKLEV_COMP_FREQ_SECS ", 0, kIni));
  // A period of 0, which is also the default, switches the dark-level check off. The temperature
  // compensation is the reverse: on by default, every 600 seconds.
  darkEnabled_ = darkPeriod_ != 0;
  quadcell_ = static_cast<int>(win::GetPrivateProfileInt(kSection, "QUADCELL", 0, kIni));
  lastTempComp_ = 0;
  tempOn_ = static_cast<int>(win::GetPrivateProfileInt(kSection, "TEMPCOMP_ON", 1, kIni)) != 0;
  tempPeriod_ = static_cast<int>(win::GetPrivateProfileInt(kSection, "TEMPCOMP_FREQ_SECS", 600, kIni));
  tempChannel_ = static_cast<PARMIDENT>(win::GetPrivateProfileInt(kSection, "TEMPCOMP_CHAN", 65, kIni));

  if (engine_->isBusy()) return startRule(QLINK_BUSY);
  prepare(Routine::Wait);
  const QLINK_RC rc = engine_->connect(address, user, password, completion_);
  // Three outcomes: a started connect is waited for, one that finished at once needs no wait, and
  // anything else is a refused start with nothing to undo.
  if (rc == QLINK_OK) {
    loginWait();
  } else if (rc == QLINK_DONE_WITH_DATA) {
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
  engine_->getModelSerial(model, serial);
  if (const int r = readCapabilities(); r != 0) return fail(r);

  char entry[1024] = {};
  // The tracker's serial number is the key of its configuration path. The buffer is far larger
  // than the 127 characters allowed, so an entry of 128 is seen as too long instead of being cut
  // to a valid-looking path.
  const size_t n = win::GetPrivateProfileString(kSection, serial, "", entry, sizeof entry, kIni);
  if (const int r = loadConfiguration(entry, n > kPathEntryMax); r != 0) return fail(r);

  prepare(Routine::Session);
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
  if (!engine_->connectedFlag()) {
    // The connection ended while the port was announced (no answer in time, or a reset).
    const int code = static_cast<int16_t>(messageResult_.code);
    // Only socket codes are passed on: 10060 stays as it is, while a smaller code such as 5 is
    // reported as a connection reset.
    return fail(code >= win::WSABASEERR ? code : win::WSAECONNRESET);
  }
  // A refused message port leaves a logged-in session without messages.
  lastError_ = 0;
  return 0;
}

void QlinkSession::abandonLogin() {
  // The drops and the disconnect wait below can change lastError_, so the value found on entry is
  // put back at the end.
  const int keep = lastError_;
  if (engine_->connectedFlag()) {
    // A busy engine is dropped at once; only an idle one gets the orderly disconnect below, which
    // is itself followed by a drop if it times out or leaves the connection up.
    if (engine_->isBusy()) engine_->dropConnection(win::WSAECONNABORTED);
  }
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

int QlinkSession::parmReadInternal(PARM_VALUE* list, Routine r) {
  PARMIDENT ids[100] = {};
  // At most 99 identifiers are copied, so the last element stays 0 and ends the list.
  for (int i = 0; i < 99 && list[i].id != 0; ++i) ids[i] = list[i].id;
  prepare(r, reinterpret_cast<uint8_t*>(list));
  const QLINK_RC rc = engine_->dataParmsRead(ids, completion_);
  if (rc != QLINK_OK) waiting_ = false;
  return rc;
}

int QlinkSession::readCapabilities() {
  modelCapable_ = levelCapable_ = 0;
  const int forceModel = static_cast<int>(win::GetPrivateProfileInt(kSection, "ForceTCUKinematic", -1, kIni));
  const int forceLevel = static_cast<int>(win::GetPrivateProfileInt(kSection, "ForceTCULevel", -1, kIni));
  bool modelCandidate = false, levelCandidate = false, failed = false;

  // One read through the login's wait; a read that never completes ends the login.
  auto read = [&](std::initializer_list<PARMIDENT> ids) -> int {
    // Results: 0 is a good read, 1 one that completed with an error, -1 one that did not start,
    // and -2 a time-out after which the connection is gone. Only -2 makes readCapabilities fail.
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
    const int32_t target = static_cast<int32_t>(parmNumber(parms_[1]));
    rememberedTarget_ = target > 1 ? target : 0;
    const uint8_t major = parms_[0].value[0], minor = parms_[0].value[1];
    // Versions 2.7, 2.10 and 3.0 take this branch, 2.6 the other, where the model is never a
    // candidate.
    if ((major == 2 && minor >= 7) || major > 2) {
      modelCapable_ = levelCapable_ = 1;
      const int second = read({345, 369});
      if (second == -2) return lastError_;
      if (second == 0) {
        modelCandidate = parmNumber(parms_[1]) > 1.0;
        levelCandidate = modelCandidate || parmNumber(parms_[0]) > 1e-6;
      }
    } else {
      const int second = read({345, 68});
      if (second == -2) return lastError_;
      if (second == 0) levelCandidate = parmNumber(parms_[0]) > 1e-6;
      levelCapable_ = 1;
    }
  }
  // A forced 0 switches the feature off and a forced 1 switches it on only if the capability was
  // found; other values, such as the default -1, follow what the tracker reported.
  usingModel_ = forceModel == 0 ? 0 : forceModel == 1 ? (modelCapable_ != 0) : modelCandidate;
  usingLevel_ = forceLevel == 0 ? 0 : forceLevel == 1 ? (levelCapable_ != 0) : levelCandidate;
  // A read that completed with an error overrides the forced settings as well, and the login goes
  // on without either feature.
  if (failed) {
    usingModel_ = usingLevel_ = 0;
    lastError_ = 0;
  }
  return 0;
}

int QlinkSession::loadConfiguration(const std::string& entry, bool entryTooLong) {
  const bool both = usingModel_ && usingLevel_;
  auto readInto = [&](int slot, const std::string& path) -> bool {
    // A path longer than the qlink.ini entry may hold names no file of ours: it is not read.
    if (!entryTooLong && tkr_read_config_file(slot, path.c_str()) == 0) return true;
    return both && tkr_read_config_file(slot, "") == 0;
  };
  // A later login of the same session reloads the first path into the slot it already holds; the
  // entry passed in is ignored.
  if (slot_ >= 0) {
    if (configPath_.empty() && !both) return QLINK_ERR_NO_CONFIG;
    entryTooLong = false;  // the path of the first login is kept
    return readInto(slot_, configPath_) ? 0 : QLINK_ERR_NO_CONFIG;
  }
  configPath_ = entryTooLong ? std::string() : entry;
  if (configPath_.empty() && !both) return QLINK_ERR_NO_CONFIG;
  for (int i = 0; i < kSlots; ++i) {
    if (gSlots[i] != -1) continue;
    // The slot is claimed only after its configuration was read, so a failure leaves it free. Just
    // the first free slot is tried, since the same path would be read for another.
    if (!readInto(i, configPath_)) return QLINK_ERR_NO_CONFIG;
    slot_ = i;
    gSlots[i] = 1;
    return 0;
  }
  return QLINK_ERR_NO_SLOT;
}

int QlinkSession::logout() {
  // Reports only whether the disconnect was started; it may still be running on return.
  if (engine_->isBusy()) return QLINK_BUSY;
  prepare(Routine::Session);
  return engine_->disconnect();
}

}  // namespace qlink
