// The flat function interface: library preparation, session handles and the forwarding of
// every function to its session.
#include <map>
#include <memory>

#include "Qlink32.h"
#include "net/command_connection.h"
#include "net/data_connection.h"
#include "net/message_port.h"
#include "session/qlink_session.h"
#include "net/tcp_socket.h"
#include "handle_kinds.h"
#include "session/session_internal.h"
#include "win/handles.h"
#include "win/message.h"

using qlink::QlinkSession;

namespace {

// Exposes the session class as flat C functions that name a session by an integer handle. Most
// calls go through withSession, which looks the handle up, runs a lambda on the session and stops
// exceptions at the library's edge. qlinkCreateSession makes the handle, and sessions() owns the
// object until qlinkCloseSession erases it. qlinkvbInit prepares sockets, window classes and the
// engine table once, guarded by gPrepared, and has to come before the first session. The message
// functions take a ring pointer instead of a handle and check it through ringOf.
bool gPrepared = false;
// Sessions by handle; the handle table maps handles to these objects. Sessions a program
// leaves open are not destroyed at exit (their windows belong to the thread's queue, which
// ends before static objects do).
std::map<uint32_t, std::unique_ptr<QlinkSession>>& sessions() {
  // The static is a bare pointer, set at the first call and never deleted, so the map's destructor
  // does not run at exit. Erasing an entry is what destroys a session.
  static auto* s = new std::map<uint32_t, std::unique_ptr<QlinkSession>>();
  return *s;
}

// Returns a borrowed pointer, or null when the handle names no session; ownership stays with
// sessions(). The casts here and in qlinkCreateSession undo each other: a handle 0x80000001 leaves
// as -2147483647 and comes back as the same number.
QlinkSession* sessionOf(int handle) {
  return vorn::handleGet<QlinkSession>(static_cast<uint32_t>(handle), qlink::kSessionKind);
}

constexpr int kBad = QLINK_ERR_BAD_SESSION;
// No exception leaves the library: a failed allocation reports the engine's "not sent".
constexpr int kNoMemory = 16 + QLINK_ERR_ENGINE;

// Runs f with the session behind the handle, inside the no-exception boundary; bad when the
// handle names no session.
template <class F>
int withSession(int handle, int bad, F f) noexcept {
  // The caller chooses bad. Most functions pass kBad; status, counts, data reads and some yes/no
  // questions pass 0; logout, model and serial, and the two parameter transfers pass
  // QLINK_NO_INSTANCE.
  QlinkSession* s = sessionOf(handle);
  if (!s) return bad;
  try {
    return f(*s);
  } catch (...) {
    // Every exception from the session ends here, not only a failed allocation, and gives the same
    // code, even in functions whose bad value is 0.
    return kNoMemory;
  }
}

// The program hands back a plain pointer that may have outlived its ring, so ringAlive is asked
// before a ring method is called on it.
qlink::MessageRing* ringOf(void* ring) {
  auto* r = static_cast<qlink::MessageRing*>(ring);
  return qlink::ringAlive(r) ? r : nullptr;
}

}  // namespace

extern "C" {

int qlinkvbInstance(void) { return 1; }

int qlinkvbInit(void) {
  // A second call must not run the steps again: qlinkServsInit empties the engine's instance
  // table, and engines already alive would lose their entries.
  if (gPrepared) return 1;
  try {
    qlink::winsockStart();
    qlink::CommandConnection::registerClass();
    qlink::DataConnection::registerClass();
    qlink::MessagePort::registerClass();
    QLINKServs::qlinkServsInit();
    QlinkSession::prepareSlots();
  } catch (...) {
    // gPrepared is still false here, so the next call starts again at the first step.
    return 0;
  }
  // Set only after the last step has succeeded; qlinkvbTerm goes by it.
  gPrepared = true;
  return 1;
}

// Undoes what qlinkvbInit did, in the reverse order.
int qlinkvbTerm(void) {
  // Before a completed qlinkvbInit, or on a second call, nothing is torn down. The result is 0
  // either way.
  if (gPrepared) {
    QlinkSession::releaseSlots();
    qlink::MessagePort::unregisterClass();
    qlink::DataConnection::unregisterClass();
    qlink::CommandConnection::unregisterClass();
    qlink::winsockCleanup();
    gPrepared = false;
  }
  return 0;
}

// Returns the new handle, or 0 on failure. Because 0 is not handed out as a handle,
// qlinkCloseSession can take it as nothing to close.
int qlinkCreateSession(void) {
  try {
    auto s = std::make_unique<QlinkSession>();
    // The kind given here has to be the one sessionOf asks for, or the handle would not be found
    // again.
    const uint32_t h = vorn::handleRegister(s.get(), qlink::kSessionKind);
    // Without a handle the session could not be reached; the unique_ptr destroys it on return.
    if (h == 0) return 0;
    // Moving the unique_ptr does not move the session itself, so the address registered above
    // stays right.
    sessions()[h] = std::move(s);
    return static_cast<int>(h);
  } catch (...) {
    return 0;
  }
}

// Destroys the session behind the handle. An unknown handle gives kBad, and a session that is not
// closable stays open with QLINK_ERR_BUSY, so the caller can try again later with the same handle.
int qlinkCloseSession(int session) {
  if (session == 0) return 0;
  QlinkSession* s = sessionOf(session);
  if (!s) return kBad;
  if (!s->closable()) return QLINK_ERR_BUSY;
  const uint32_t h = static_cast<uint32_t>(session);
  // The handle goes first, so that no lookup reaches the session while erase runs its destructor.
  // After the erase, s no longer points to an object.
  vorn::handleRelease(h);
  sessions().erase(h);
  return 0;
}

int qlinkLogin(int session, const char* address, const char* user, const char* password) {
  return withSession(session, kBad, [&](QlinkSession& s) { return s.login(address, user, password); });
}

int qlinkLogout(int session) {
  // An unknown handle gives QLINK_NO_INSTANCE here and not kBad, so a program that tests for a
  // lost session has to know both values.
  return withSession(session, QLINK_NO_INSTANCE, [&](QlinkSession& s) { return s.logout(); });
}

int qlinkAbort(int session) {
  return withSession(session, kBad, [&](QlinkSession& s) { return s.abort(); });
}

int qlinkGetLastError(int session) {
  return withSession(session, kBad, [&](QlinkSession& s) { return s.lastError(); });
}

int qlinkGetStatus(int session, unsigned* status) {
  // For an unknown handle the result is 0 and the status word becomes kNoStatus, so a caller that
  // looks only at the word still reads a defined value. A null status is allowed on this path.
  if (!sessionOf(session)) {
    if (status) *status = QLINKServs::kNoStatus;
    return 0;
  }
  return withSession(session, 0, [&](QlinkSession& s) { return s.status(status); });
}

int qlinkWaitTillComplete(int session, unsigned* status) {
  return withSession(session, kBad, [&](QlinkSession& s) { return s.waitTillComplete(status); });
}

// A message whose handling fails has still been taken.
int qlinkPumpMessages(void) {
  try {
    // A result other than 0 means that a message was taken; qlinkPumpMessagesWait decides by it
    // whether to wait.
    return qlink::pumpOne();
  } catch (...) {
    return 1;
  }
}

int qlinkPumpMessagesWait(void) {
  try {
    // Blocks only when the queue had nothing to take. The message that ends the wait is left for
    // the next call, so a program has to call this in a loop.
    if (!qlink::pumpOne()) win::WaitMessage();
  } catch (...) {
  }
  // The result is 1 whether a message was handled, the wait ended or the handling threw.
  return 1;
}

int qlinkDownload(void) { return 2; }
int qlinkBurnIn(void) { return 2; }

int qlinkSetOpCallback(int session, QLINK_OP_CALLBACK callback, void* user) {
  return withSession(session, kBad, [&](QlinkSession& s) {
    // The lambda supplies the 0 for success itself. The user pointer is handed over together with
    // the callback and is not looked at here; qlinkSetMessageCB works the same way.
    s.setOpCallback(callback, user);
    return 0;
  });
}

int qlinkSetMessageCB(int session, QLINK_MESSAGE_CALLBACK callback, void* user) {
  return withSession(session, kBad, [&](QlinkSession& s) {
    s.setMessageCallback(callback, user);
    return 0;
  });
}

// --- controller information ---

int qlinkGetModelSerial(int session, char* model, char* serial) {
  return withSession(session, QLINK_NO_INSTANCE, [&](QlinkSession& s) { return s.modelSerial(model, serial); });
}

int qlinkGetTCUVersion(int session, char* buffer, unsigned length) {
  return withSession(session, kBad, [&](QlinkSession& s) { return s.version(buffer, length); });
}

int qlinkIsADMPresent(int session) {
  return withSession(session, kBad, [&](QlinkSession& s) { return s.admPresent(); });
}

int qlinkIsADMAutoAdjustEnabled(int session) {
  return withSession(session, kBad, [&](QlinkSession& s) { return s.admAutoAdjustEnabled(); });
}

int qlinkADMEnableAutoAdjust(int session, int flag) {
  return withSession(session, kBad, [&](QlinkSession& s) { return s.admEnableAutoAdjust(flag); });
}

// This and the next three functions answer 0 for an unknown handle, where qlinkIsADMPresent
// answers kBad.
int qlinkTCUModelCapable(int session) {
  return withSession(session, 0, [&](QlinkSession& s) { return s.modelCapable(); });
}

int qlinkTCULevelCapable(int session) {
  return withSession(session, 0, [&](QlinkSession& s) { return s.levelCapable(); });
}

int qlinkAreUsingTCUModel(int session) {
  return withSession(session, 0, [&](QlinkSession& s) { return s.usingModel(); });
}

int qlinkAreUsingTCULevel(int session) {
  return withSession(session, 0, [&](QlinkSession& s) { return s.usingLevel(); });
}

int qlinkReadParmsData(int session, PARM_VALUE* list) {
  return withSession(session, QLINK_NO_INSTANCE, [&](QlinkSession& s) { return s.parmRead(list); });
}

int qlinkWriteParmsData(int session, PARM_VALUE* list) {
  return withSession(session, QLINK_NO_INSTANCE, [&](QlinkSession& s) { return s.parmWrite(list); });
}

// --- commands ---

int qlinkServo(int session, const char* mode) {
  // The text goes to the session as the program gave it. This layer checks neither names nor null
  // pointers, here and in the other commands that take a text.
  return withSession(session, kBad, [&](QlinkSession& s) { return s.servo(mode); });
}
int qlinkShutter(int session, const char* state) {
  return withSession(session, kBad, [&](QlinkSession& s) { return s.shutter(state); });
}
int qlinkPinhole(int session, const char* state) {
  return withSession(session, kBad, [&](QlinkSession& s) { return s.pinhole(state); });
}
int qlinkRetrace(int session, const char* state) {
  return withSession(session, kBad, [&](QlinkSession& s) { return s.retrace(state); });
}
int qlinkLaser(int session, const char* state) {
  return withSession(session, kBad, [&](QlinkSession& s) { return s.laser(state); });
}
int qlinkLevel(int session, const char* state) {
  return withSession(session, kBad, [&](QlinkSession& s) { return s.level(state); });
}
int qlinkCalibrate(int session, const char* type) {
  return withSession(session, kBad, [&](QlinkSession& s) { return s.calibrate(type); });
}
int qlinkTarget(int session, const char* type) {
  return withSession(session, kBad, [&](QlinkSession& s) { return s.target(type); });
}
int qlinkHome(int session, const char* sight) {
  return withSession(session, kBad, [&](QlinkSession& s) { return s.home(sight); });
}
int qlinkADMOP(int session, const char* op, double value) {
  return withSession(session, kBad, [&](QlinkSession& s) { return s.admOp(op, value); });
}
// The flag of setDistance, like that of moveTo below, is false for the plain command and true for
// the ADM one. Finding a retro has two session methods instead, as the ADM form also takes a
// distance.
int qlinkSD(int session, double distance) {
  return withSession(session, kBad, [&](QlinkSession& s) { return s.setDistance(false, distance); });
}
int qlinkADMSD(int session, double distance) {
  return withSession(session, kBad, [&](QlinkSession& s) { return s.setDistance(true, distance); });
}
int qlinkFR(int session, double radius) {
  return withSession(session, kBad, [&](QlinkSession& s) { return s.findRetro(radius); });
}
int qlinkADMFR(int session, double radius, double distance) {
  return withSession(session, kBad, [&](QlinkSession& s) { return s.admFindRetro(radius, distance); });
}
int qlinkSlew(int session, double a, double b) {
  return withSession(session, kBad, [&](QlinkSession& s) { return s.slew(a, b); });
}
int qlinkMoveTo(int session, double azimuth, double elevation, double distance, int absolute, int kind) {
  return withSession(session, kBad, [&](QlinkSession& s) { return s.moveTo(false, azimuth, elevation, distance, absolute, kind); });
}
int qlinkADMMoveTo(int session, double azimuth, double elevation, double distance, int absolute, int kind) {
  return withSession(session, kBad, [&](QlinkSession& s) { return s.moveTo(true, azimuth, elevation, distance, absolute, kind); });
}
int qlinkCalLevel(int session, double a, double b, double c, double d, double e, double f) {
  // The six values travel as one array in argument order. v lives only until this call returns, so
  // the session must not keep the pointer.
  const double v[6] = {a, b, c, d, e, f};
  return withSession(session, kBad, [&](QlinkSession& s) { return s.calLevel(v); });
}
int qlinkHilightBeam(int session) {
  return withSession(session, kBad, [&](QlinkSession& s) { return s.hilightBeam(); });
}
int qlinkWakeup(int session) {
  return withSession(session, kBad, [&](QlinkSession& s) { return s.wakeup(); });
}
int qlinkSaveCFG(int session) {
  return withSession(session, kBad, [&](QlinkSession& s) { return s.saveConfiguration(); });
}
int qlinkBacksight(int session) {
  return withSession(session, kBad, [&](QlinkSession& s) { return s.backsight(); });
}
int qlinkSetTime(int session, void*) {
  // Only the handle is checked; the second argument is ignored and nothing is sent.
  return sessionOf(session) ? 0 : kBad;
}

// --- compensations and level ---

int qlinkTempComp(int session) {
  return withSession(session, kBad, [&](QlinkSession& s) { return s.tempComp(); });
}
int qlinkTempCompRead(int session, double* temperature) {
  return withSession(session, kBad, [&](QlinkSession& s) { return s.tempRead(temperature); });
}
int qlinkTempCompDisable(int session, char flag) {
  return withSession(session, kBad, [&](QlinkSession& s) { return s.tempCompDisable(flag); });
}
int qlinkRetraceComp(int session) {
  return withSession(session, kBad, [&](QlinkSession& s) { return s.retraceComp(); });
}
int qlinkRetraceCompRead(int session, double* u, double* v) {
  return withSession(session, kBad, [&](QlinkSession& s) { return s.retraceRead(u, v); });
}
int qlinkRetraceCompDisable(int session, char flag) {
  return withSession(session, kBad, [&](QlinkSession& s) { return s.darkLevelDisable(flag); });
}
int qlinkMeasureLevel(int session, double* levelObservation) {
  return withSession(session, kBad, [&](QlinkSession& s) { return s.measureLevel(levelObservation); });
}

// --- measurement and display ---

int qlinkSetMeas1stNONE(int session) {
  // In this group the first argument tells the twins apart: the Meas functions pass false and the
  // Disp functions pass true to the same session method. A pair has to be changed together.
  return withSession(session, kBad, [&](QlinkSession& s) { return s.set1stNone(false); });
}
int qlinkSetDisp1stNONE(int session) {
  return withSession(session, kBad, [&](QlinkSession& s) { return s.set1stNone(true); });
}
int qlinkSetMeas1stTIME(int session, const char* date, const char* time) {
  return withSession(session, kBad, [&](QlinkSession& s) { return s.set1stTime(false, date, time); });
}
int qlinkSetDisp1stTIME(int session, const char* date, const char* time) {
  return withSession(session, kBad, [&](QlinkSession& s) { return s.set1stTime(true, date, time); });
}
// CONTACT and DIGIO lead to the same session method, so both names set up the same first event,
// and a change to set1stDigio affects four functions.
int qlinkSetMeas1stCONTACT(int session) {
  return withSession(session, kBad, [&](QlinkSession& s) { return s.set1stDigio(false); });
}
int qlinkSetDisp1stCONTACT(int session) {
  return withSession(session, kBad, [&](QlinkSession& s) { return s.set1stDigio(true); });
}
int qlinkSetMeas1stDIGIO(int session) {
  return withSession(session, kBad, [&](QlinkSession& s) { return s.set1stDigio(false); });
}
int qlinkSetDisp1stDIGIO(int session) {
  return withSession(session, kBad, [&](QlinkSession& s) { return s.set1stDigio(true); });
}
// filter and compensationLevel have 16 bits, maxObservations and samples 32. A larger number is
// reduced on the way in: 70000 given as filter arrives as 4464.
int qlinkSetMeasNthARGS(int session, uint32_t maxObservations, uint16_t filter, uint32_t samples,
                        uint16_t compensationLevel) {
  return withSession(session, kBad, [&](QlinkSession& s) { return s.setNthArgs(false, maxObservations, filter, samples, compensationLevel); });
}
int qlinkSetDispNthARGS(int session, uint32_t maxObservations, uint16_t filter, uint32_t samples,
                        uint16_t compensationLevel) {
  return withSession(session, kBad, [&](QlinkSession& s) { return s.setNthArgs(true, maxObservations, filter, samples, compensationLevel); });
}
int qlinkSetMeasNthNONE(int session) {
  return withSession(session, kBad, [&](QlinkSession& s) { return s.setNthNone(false); });
}
int qlinkSetDispNthNONE(int session) {
  return withSession(session, kBad, [&](QlinkSession& s) { return s.setNthNone(true); });
}
int qlinkSetMeasNthTIME(int session, double interval) {
  return withSession(session, kBad, [&](QlinkSession& s) { return s.setNthTime(false, interval); });
}
int qlinkSetDispNthTIME(int session, double interval) {
  return withSession(session, kBad, [&](QlinkSession& s) { return s.setNthTime(true, interval); });
}
int qlinkSetMeasNthDIST(int session, double interval) {
  return withSession(session, kBad, [&](QlinkSession& s) { return s.setNthDist(false, interval); });
}
int qlinkSetDispNthDIST(int session, double interval) {
  return withSession(session, kBad, [&](QlinkSession& s) { return s.setNthDist(true, interval); });
}
int qlinkSetMeasNthCURV(int session, double angle, double maxDistance) {
  return withSession(session, kBad, [&](QlinkSession& s) { return s.setNthCurv(false, angle, maxDistance); });
}
int qlinkSetDispNthCURV(int session, double angle, double maxDistance) {
  return withSession(session, kBad, [&](QlinkSession& s) { return s.setNthCurv(true, angle, maxDistance); });
}
int qlinkSetMeasNthSPEED(int session, const char* event, double rate, double delay) {
  return withSession(session, kBad, [&](QlinkSession& s) { return s.setNthSpeed(false, event, rate, delay); });
}
int qlinkSetDispNthSPEED(int session, const char* event, double rate, double delay) {
  return withSession(session, kBad, [&](QlinkSession& s) { return s.setNthSpeed(true, event, rate, delay); });
}
// Grid events are refused with QLINK_ERR_NAME whatever the arguments are. The handle is not looked
// up, so a bad one gets the same answer instead of kBad.
int qlinkSetMeasNthGRID(int, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                        uint32_t, uint32_t) {
  return QLINK_ERR_NAME;
}
int qlinkSetDispNthGRID(int, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                        uint32_t, uint32_t) {
  return QLINK_ERR_NAME;
}
// As with the first event, CONTACT and DIGIO share one method, here setNthDigio.
int qlinkSetMeasNthCONTACT(int session) {
  return withSession(session, kBad, [&](QlinkSession& s) { return s.setNthDigio(false); });
}
int qlinkSetDispNthCONTACT(int session) {
  return withSession(session, kBad, [&](QlinkSession& s) { return s.setNthDigio(true); });
}
int qlinkSetMeasNthDIGIO(int session) {
  return withSession(session, kBad, [&](QlinkSession& s) { return s.setNthDigio(false); });
}
int qlinkSetDispNthDIGIO(int session) {
  return withSession(session, kBad, [&](QlinkSession& s) { return s.setNthDigio(true); });
}
// The list comes with its count n, unlike the list of the engine's dataParmsRead, which ends at an
// identifier of 0.
int qlinkSetMeasDisplayARGS(int session, int n, const PARMIDENT* ids) {
  return withSession(session, kBad, [&](QlinkSession& s) { return s.setDisplayArgs(false, n, ids); });
}
int qlinkSetDispDisplayARGS(int session, int n, const PARMIDENT* ids) {
  return withSession(session, kBad, [&](QlinkSession& s) { return s.setDisplayArgs(true, n, ids); });
}
// These four answer 0 without looking at a session, and leave the buffer argument, where there is
// one, untouched.
int qlinkGetMeas1stARGS(void) { return 0; }
int qlinkGetMeasNthARGS(int, void*) { return 0; }
int qlinkGetDisp1stARGS(void) { return 0; }
int qlinkGetDispNthARGS(int, void*) { return 0; }

int qlinkMeasure(int session, const char* mode) {
  return withSession(session, kBad, [&](QlinkSession& s) { return s.measure(mode); });
}
int qlinkDisplay(int session, const char* mode) {
  return withSession(session, kBad, [&](QlinkSession& s) { return s.display(mode); });
}
// This and the next three functions give 0 for an unknown handle, so that an error code is not
// mistaken for a number of records or bytes.
int qlinkDataCount(int session) {
  return withSession(session, 0, [&](QlinkSession& s) { return s.dataCount(false); });
}
int qlinkDisplayDataCount(int session) {
  return withSession(session, 0, [&](QlinkSession& s) { return s.dataCount(true); });
}
int qlinkGetData(int session, void* buffer, int maxBytes) {
  return withSession(session, 0, [&](QlinkSession& s) { return s.getData(false, buffer, maxBytes); });
}
int qlinkDisplayGetData(int session, void* buffer, int maxBytes) {
  return withSession(session, 0, [&](QlinkSession& s) { return s.getData(true, buffer, maxBytes); });
}

// --- message ring ---

unsigned qlinkMessageFirst(void* ring) {
  // A ring that is gone gives kNone, so a walk that stops at kNone also ends when the ring
  // disappears between two calls. The same holds for the other three functions that return a
  // number.
  const qlink::MessageRing* r = ringOf(ring);
  return r ? r->first() : qlink::MessageRing::kNone;
}
unsigned qlinkMessageLast(void* ring) {
  const qlink::MessageRing* r = ringOf(ring);
  return r ? r->last() : qlink::MessageRing::kNone;
}
unsigned qlinkMessageNext(void* ring, unsigned number) {
  const qlink::MessageRing* r = ringOf(ring);
  return r ? r->next(number) : qlink::MessageRing::kNone;
}
unsigned qlinkMessagePrev(void* ring, unsigned number) {
  const qlink::MessageRing* r = ringOf(ring);
  return r ? r->previous(number) : qlink::MessageRing::kNone;
}
// A ring that is gone gives null instead of a text. The pointer from the ring is returned as it
// is, without a copy.
const char* qlinkMessageGetText(void* ring, unsigned number) {
  const qlink::MessageRing* r = ringOf(ring);
  return r ? r->text(number) : nullptr;
}

}  // extern "C"
