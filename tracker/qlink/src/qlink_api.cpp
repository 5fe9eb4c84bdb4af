// The flat function interface: library preparation, session handles and the forwarding of
// every function to its session.
#include <map>
#include <memory>

#include "Qlink32.h"
#include "qlink/command_connection.h"
#include "qlink/data_connection.h"
#include "qlink/message_port.h"
#include "qlink/qlink_session.h"
#include "qlink/tcp_socket.h"
#include "session_internal.h"
#include "win/handles.h"
#include "win/message.h"

using qlink::QlinkSession;

namespace {

// Guards the one-time preparation. There is no use count: after two qlinkvbInit calls a single
// qlinkvbTerm tears everything down, and the next init prepares it again.
bool g_prepared = false;
// Sessions by handle; the handle table maps handles to these objects. Sessions a program
// leaves open are not destroyed at exit (their windows belong to the thread's queue, which
// ends before static objects do).
std::map<uint32_t, std::unique_ptr<QlinkSession>>& sessions() {
  // Built on first use and never deleted, so no destructor of this map runs at process exit.
  static auto* s = new std::map<uint32_t, std::unique_ptr<QlinkSession>>();
  return *s;
}

// The public handle is a signed int while the table works with uint32_t, hence the cast. The
// result can be null, and callers must test it before use, which SESSION_OR does for nearly all of
// them.
QlinkSession* sessionOf(int handle) {
  return vorn::handleGet<QlinkSession>(static_cast<uint32_t>(handle), vorn::HandleKind::QlinkSession);
}

// The usual answer for a handle without a session. Functions that return a count or a yes/no value
// answer 0 instead, and a few answer QLINK_NO_INSTANCE.
constexpr int kBad = QLINK_ERR_BAD_SESSION;
// No exception leaves the library: a failed allocation reports the engine's "not sent".
constexpr int kNoMemory = 16 + QLINK_ERR_ENGINE;

// Runs the callable at once and turns any exception into kNoMemory, because an exception must not
// cross the extern "C" boundary. The lambdas capture by reference, which works because they finish
// before the calling function returns.
template <class F>
int guarded(F f) noexcept {
  try {
    return f();
  } catch (...) {
    return kNoMemory;
  }
}

// The pointer comes back from the program and may outlive its session. It is only looked up among
// the rings of living sessions before anything reads through it, and a ring whose session was
// closed gives null.
qlink::MessageRing* ringOf(void* ring) {
  auto* r = static_cast<qlink::MessageRing*>(ring);
  return qlink::ringAlive(r) ? r : nullptr;
}

}  // namespace

// Expands to two statements that declare s in the enclosing scope and may return from the
// function. It therefore needs a parameter called session, can stand once per scope, and cannot be
// the body of an if without braces.
#define SESSION_OR(value)            \
  QlinkSession* s = sessionOf(session); \
  if (!s) return (value)

extern "C" {

int qlinkvbInstance(void) { return 1; }

// Returns 1 on the first call and on repeated ones, which skip the preparation.
int qlinkvbInit(void) {
  if (!g_prepared) {
    // This also puts the local port counter back to 1125, so an init that follows a term starts
    // handing out ports from the beginning again.
    qlink::winsockStart();
    qlink::CommandConnection::registerClass();
    qlink::DataConnection::registerClass();
    qlink::MessagePort::registerClass();
    QLINKServs::qlinkServsInit();
    // Has to stay inside the guard: prepareSlots marks every configuration slot free each time it
    // runs, and a second run would give away slots that open sessions still hold.
    QlinkSession::prepareSlots();
    g_prepared = true;
  }
  return 1;
}

// Does nothing without an earlier init. Open sessions are not closed here; their handles stay in
// the map until qlinkCloseSession.
int qlinkvbTerm(void) {
  if (g_prepared) {
    qlink::winsockCleanup();
    qlink::CommandConnection::unregisterClass();
    qlink::DataConnection::unregisterClass();
    QlinkSession::releaseSlots();
    g_prepared = false;
  }
  return 0;
}

// Returns the new handle, or 0 when registration or an allocation fails. Zero is therefore never a
// usable session.
int qlinkCreateSession(void) {
  try {
    // The local pointer owns the session until the map takes it, so the early return after a
    // failed registration destroys the object again.
    auto s = std::make_unique<QlinkSession>();
    const uint32_t h = vorn::handleRegister(s.get(), vorn::HandleKind::QlinkSession);
    if (h == 0) return 0;
    // Ownership passes to the map, while the handle table refers to the same object. The map entry
    // has to live as long as the handle does.
    sessions()[h] = std::move(s);
    return static_cast<int>(h);
  } catch (...) {
    return 0;
  }
}

int qlinkCloseSession(int session) {
  // Closing handle 0 succeeds without effect, so the result of a failed qlinkCreateSession can be
  // passed here.
  if (session == 0) return 0;
  SESSION_OR(kBad);
  // A session refuses to close while the engine works, during a login, and inside one of its own
  // callbacks or wait loops. Destroying it there would leave running member functions without
  // their object.
  if (!s->closable()) return QLINK_ERR_BUSY;
  const uint32_t h = static_cast<uint32_t>(session);
  // The handle is withdrawn first, so no lookup finds the session while erase runs its destructor.
  vorn::handleRelease(h);
  sessions().erase(h);
  return 0;
}

// Blocks until the login has succeeded or failed, dispatching window messages meanwhile. Other
// calls of the program can therefore run during the wait.
int qlinkLogin(int session, const char* address, const char* user, const char* password) {
  SESSION_OR(kBad);
  return guarded([&] { return s->login(address, user, password); });
}

// Only starts the disconnect and returns the engine's start code as it is, without the
// QLINK_ERR_ENGINE offset. The outcome arrives later through the operation callback and
// qlinkGetLastError.
int qlinkLogout(int session) {
  SESSION_OR(QLINK_NO_INSTANCE);
  return s->logout();
}

// Blocks until the abort has completed, pumping messages without a time limit.
int qlinkAbort(int session) {
  SESSION_OR(kBad);
  return s->abort();
}

int qlinkGetLastError(int session) {
  SESSION_OR(kBad);
  return s->lastError();
}

// A bad handle counts as not busy here: the result is 0 and the status kNoStatus, so a loop that
// polls until 0 ends instead of running on an error code.
int qlinkGetStatus(int session, unsigned* status) {
  QlinkSession* s = sessionOf(session);
  if (!s) {
    if (status) *status = QLINKServs::kNoStatus;
    return 0;
  }
  return s->status(status);
}

// Pumps messages until the session is idle and then returns its last error. The status is
// refreshed on every pass, so it ends as the idle one.
int qlinkWaitTillComplete(int session, unsigned* status) {
  SESSION_OR(kBad);
  return s->waitTillComplete(status);
}

// Handles at most one message and never sleeps: 1 when there was one, 0 when the queue was empty.
int qlinkPumpMessages(void) { return qlink::pumpOne(); }

int qlinkPumpMessagesWait(void) {
  // Sleeps only when the queue is empty. The message that ends the sleep is not dispatched here
  // but by the next pump call.
  if (!qlink::pumpOne()) win::WaitMessage();
  return 1;
}

// Both functions give a fixed 2 and take no session.
int qlinkDownload(void) { return 2; }
int qlinkBurnIn(void) { return 2; }

// The callback gets the reason and this user pointer. It runs inside the message dispatch, where
// qlinkCloseSession answers QLINK_ERR_BUSY.
int qlinkSetOpCallback(int session, QLINK_OP_CALLBACK callback, void* user) {
  SESSION_OR(kBad);
  s->setOpCallback(callback, user);
  return 0;
}

// The callback receives the message number, the ring and the user pointer. The text is already in
// the ring by then and can be fetched with qlinkMessageGetText.
int qlinkSetMessageCB(int session, QLINK_MESSAGE_CALLBACK callback, void* user) {
  SESSION_OR(kBad);
  s->setMessageCallback(callback, user);
  return 0;
}

// --- controller information ---

int qlinkGetModelSerial(int session, char* model, char* serial) {
  SESSION_OR(QLINK_NO_INSTANCE);
  return s->modelSerial(model, serial);
}

// Waits for a read of the controller's version parameter, then copies as much of the text as fits
// into length, including the terminator.
int qlinkGetTCUVersion(int session, char* buffer, unsigned length) {
  SESSION_OR(kBad);
  return guarded([&] { return s->version(buffer, length); });
}

// Yields 1 or 0 after a waited read. When the read cannot start, the start error is returned
// instead, so compare with 1 rather than testing for nonzero.
int qlinkIsADMPresent(int session) {
  SESSION_OR(kBad);
  return s->admPresent();
}

int qlinkIsADMAutoAdjustEnabled(int session) {
  SESSION_OR(kBad);
  return s->admAutoAdjustEnabled();
}

int qlinkADMEnableAutoAdjust(int session, int flag) {
  SESSION_OR(kBad);
  return s->admEnableAutoAdjust(flag);
}

// This and the next three functions report flags set by the last login and send nothing to the
// controller. Without a session they answer 0, the same as "no".
int qlinkTCUModelCapable(int session) {
  SESSION_OR(0);
  return s->modelCapable();
}

int qlinkTCULevelCapable(int session) {
  SESSION_OR(0);
  return s->levelCapable();
}

int qlinkAreUsingTCUModel(int session) {
  SESSION_OR(0);
  return s->usingModel();
}

int qlinkAreUsingTCULevel(int session) {
  SESSION_OR(0);
  return s->usingLevel();
}

// The list ends with an entry whose id is 0 and has to end within 100 entries. The values arrive
// in the caller's own list after this call returns, so the list must stay in place until the
// operation is done.
int qlinkReadParmsData(int session, PARM_VALUE* list) {
  SESSION_OR(QLINK_NO_INSTANCE);
  return guarded([&] { return s->parmRead(list); });
}

// The engine works from the caller's list itself, which has to stay unchanged until the operation
// is done.
int qlinkWriteParmsData(int session, PARM_VALUE* list) {
  SESSION_OR(QLINK_NO_INSTANCE);
  return guarded([&] { return s->parmWrite(list); });
}

// --- commands ---

int qlinkServo(int session, const char* mode) {
  SESSION_OR(kBad);
  // The fixed word selects both the table of accepted names and the engine call. A null or unknown
  // name gives QLINK_ERR_NAME before anything is sent, and the same holds for the commands below
  // that go through named.
  return guarded([&] { return s->named("servo", mode); });
}
int qlinkShutter(int session, const char* state) {
  SESSION_OR(kBad);
  return guarded([&] { return s->named("shutter", state); });
}
int qlinkPinhole(int session, const char* state) {
  SESSION_OR(kBad);
  // Pinhole and retrace accept the same state names as the shutter, since named looks all three up
  // in one list.
  return guarded([&] { return s->named("pinhole", state); });
}
int qlinkRetrace(int session, const char* state) {
  SESSION_OR(kBad);
  return guarded([&] { return s->named("retrace", state); });
}
int qlinkLaser(int session, const char* state) {
  SESSION_OR(kBad);
  return guarded([&] { return s->named("laser", state); });
}
int qlinkLevel(int session, const char* state) {
  SESSION_OR(kBad);
  return guarded([&] { return s->named("level", state); });
}
int qlinkCalibrate(int session, const char* type) {
  SESSION_OR(kBad);
  return guarded([&] { return s->named("calibrate", type); });
}
// The meaning of the plain SMR name depends on the target type remembered from the login or an
// earlier call.
int qlinkTarget(int session, const char* type) {
  SESSION_OR(kBad);
  return s->target(type);
}
// A sight that begins with B or b selects the backsight; anything else, null included, selects the
// front. A due dark level compensation runs first and delays the call.
int qlinkHome(int session, const char* sight) {
  SESSION_OR(kBad);
  return s->home(sight);
}
int qlinkADMOP(int session, const char* op, double value) {
  SESSION_OR(kBad);
  return s->admOp(op, value);
}
int qlinkSD(int session, double distance) {
  SESSION_OR(kBad);
  // The leading flag separates the plain command (false) from its ADM twin (true); moveTo below
  // uses it the same way.
  return s->setDistance(false, distance);
}
int qlinkADMSD(int session, double distance) {
  SESSION_OR(kBad);
  return s->setDistance(true, distance);
}
int qlinkFR(int session, double radius) {
  SESSION_OR(kBad);
  return s->findRetro(radius);
}
int qlinkADMFR(int session, double radius, double distance) {
  SESSION_OR(kBad);
  return s->admFindRetro(radius, distance);
}
int qlinkSlew(int session, double a, double b) {
  SESSION_OR(kBad);
  return s->slew(a, b);
}
// An absolute move needs a distance above 1e-6, otherwise QLINK_ERR_MOVETO comes back and nothing
// is sent.
int qlinkMoveTo(int session, double azimuth, double elevation, double distance, int absolute, int kind) {
  SESSION_OR(kBad);
  return s->moveTo(false, azimuth, elevation, distance, absolute, kind);
}
int qlinkADMMoveTo(int session, double azimuth, double elevation, double distance, int absolute, int kind) {
  SESSION_OR(kBad);
  return s->moveTo(true, azimuth, elevation, distance, absolute, kind);
}
int qlinkCalLevel(int session, double a, double b, double c, double d, double e, double f) {
  SESSION_OR(kBad);
  // The six values travel in argument order, and calLevel passes them to the engine by index.
  const double v[6] = {a, b, c, d, e, f};
  return s->calLevel(v);
}
int qlinkHilightBeam(int session) {
  SESSION_OR(kBad);
  // The number picks the command inside simple: 0 for the beam, 1 for the wake-up, 2 for saving
  // the configuration.
  return s->simple(0);
}
int qlinkWakeup(int session) {
  SESSION_OR(kBad);
  return s->simple(1);
}
int qlinkSaveCFG(int session) {
  SESSION_OR(kBad);
  return s->simple(2);
}
int qlinkBacksight(int session) {
  SESSION_OR(kBad);
  return guarded([&] { return s->backsight(); });
}
// Only the handle is checked. The time argument is ignored and nothing goes to the controller.
int qlinkSetTime(int session, void*) {
  SESSION_OR(kBad);
  return 0;
}

// --- compensations and level ---

int qlinkTempComp(int session) {
  // Reads the temperature channel, waits for it, and applies the value to the session's
  // configuration slot.
  SESSION_OR(kBad);
  return s->tempComp();
}
int qlinkTempCompRead(int session, double* temperature) {
  SESSION_OR(kBad);
  return s->tempRead(temperature);
}
int qlinkTempCompDisable(int session, char flag) {
  SESSION_OR(kBad);
  return s->tempCompDisable(flag);
}
int qlinkRetraceComp(int session) {
  SESSION_OR(kBad);
  return guarded([&] { return s->retraceComp(); });
}
int qlinkRetraceCompRead(int session, double* u, double* v) {
  SESSION_OR(kBad);
  return guarded([&] { return s->retraceRead(u, v); });
}
int qlinkRetraceCompDisable(int session, char flag) {
  SESSION_OR(kBad);
  return s->darkLevelDisable(flag);
}
int qlinkMeasureLevel(int session, double* levelObservation) {
  SESSION_OR(kBad);
  return guarded([&] { return s->measureLevel(levelObservation); });
}

// --- measurement and display ---

int qlinkSetMeas1stNONE(int session) {
  SESSION_OR(kBad);
  // In this section false addresses the measurement settings and true the display settings. Each
  // Meas/Disp pair must differ in this flag alone.
  return s->set1stNone(false);
}
int qlinkSetDisp1stNONE(int session) {
  SESSION_OR(kBad);
  return s->set1stNone(true);
}
int qlinkSetMeas1stTIME(int session, const char* date, const char* time) {
  SESSION_OR(kBad);
  return s->set1stTime(false, date, time);
}
int qlinkSetDisp1stTIME(int session, const char* date, const char* time) {
  SESSION_OR(kBad);
  return s->set1stTime(true, date, time);
}
int qlinkSetMeas1stCONTACT(int session) {
  SESSION_OR(kBad);
  // CONTACT and DIGIO are two names for one setting: both make the same session call, here and in
  // the Nth variants.
  return s->set1stDigio(false);
}
int qlinkSetDisp1stCONTACT(int session) {
  SESSION_OR(kBad);
  return s->set1stDigio(true);
}
int qlinkSetMeas1stDIGIO(int session) {
  SESSION_OR(kBad);
  return s->set1stDigio(false);
}
int qlinkSetDisp1stDIGIO(int session) {
  SESSION_OR(kBad);
  return s->set1stDigio(true);
}
int qlinkSetMeasNthARGS(int session, uint32_t maxObservations, uint16_t filter, uint32_t samples,
                        uint16_t compensationLevel) {
  SESSION_OR(kBad);
  return s->setNthArgs(false, maxObservations, filter, samples, compensationLevel);
}
int qlinkSetDispNthARGS(int session, uint32_t maxObservations, uint16_t filter, uint32_t samples,
                        uint16_t compensationLevel) {
  SESSION_OR(kBad);
  return s->setNthArgs(true, maxObservations, filter, samples, compensationLevel);
}
int qlinkSetMeasNthNONE(int session) {
  SESSION_OR(kBad);
  return s->setNthNone(false);
}
int qlinkSetDispNthNONE(int session) {
  SESSION_OR(kBad);
  return s->setNthNone(true);
}
int qlinkSetMeasNthTIME(int session, double interval) {
  SESSION_OR(kBad);
  return s->setNthTime(false, interval);
}
int qlinkSetDispNthTIME(int session, double interval) {
  SESSION_OR(kBad);
  return s->setNthTime(true, interval);
}
int qlinkSetMeasNthDIST(int session, double interval) {
  SESSION_OR(kBad);
  return s->setNthDist(false, interval);
}
int qlinkSetDispNthDIST(int session, double interval) {
  SESSION_OR(kBad);
  return s->setNthDist(true, interval);
}
int qlinkSetMeasNthCURV(int session, double angle, double maxDistance) {
  SESSION_OR(kBad);
  return s->setNthCurv(false, angle, maxDistance);
}
int qlinkSetDispNthCURV(int session, double angle, double maxDistance) {
  SESSION_OR(kBad);
  return s->setNthCurv(true, angle, maxDistance);
}
int qlinkSetMeasNthSPEED(int session, const char* event, double rate, double delay) {
  SESSION_OR(kBad);
  return s->setNthSpeed(false, event, rate, delay);
}
int qlinkSetDispNthSPEED(int session, const char* event, double rate, double delay) {
  SESSION_OR(kBad);
  return s->setNthSpeed(true, event, rate, delay);
}
int qlinkSetMeasNthGRID(int, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                        uint32_t, uint32_t) {
  // The grid trigger is refused outright, without even looking up the session, so a bad handle
  // also gives QLINK_ERR_NAME.
  return QLINK_ERR_NAME;
}
int qlinkSetDispNthGRID(int, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                        uint32_t, uint32_t) {
  return QLINK_ERR_NAME;
}
int qlinkSetMeasNthCONTACT(int session) {
  SESSION_OR(kBad);
  return s->setNthDigio(false);
}
int qlinkSetDispNthCONTACT(int session) {
  SESSION_OR(kBad);
  return s->setNthDigio(true);
}
int qlinkSetMeasNthDIGIO(int session) {
  SESSION_OR(kBad);
  return s->setNthDigio(false);
}
int qlinkSetDispNthDIGIO(int session) {
  SESSION_OR(kBad);
  return s->setNthDigio(true);
}
int qlinkSetMeasDisplayARGS(int session, int n, const PARMIDENT* ids) {
  SESSION_OR(kBad);
  return s->setDisplayArgs(false, n, ids);
}
int qlinkSetDispDisplayARGS(int session, int n, const PARMIDENT* ids) {
  SESSION_OR(kBad);
  return s->setDisplayArgs(true, n, ids);
}
// These four return 0 without a session lookup, and the pointer argument is left untouched.
int qlinkGetMeas1stARGS(void) { return 0; }
int qlinkGetMeasNthARGS(int, void*) { return 0; }
int qlinkGetDisp1stARGS(void) { return 0; }
int qlinkGetDispNthARGS(int, void*) { return 0; }

int qlinkMeasure(int session, const char* mode) {
  SESSION_OR(kBad);
  return guarded([&] { return s->measure(mode); });
}
int qlinkDisplay(int session, const char* mode) {
  SESSION_OR(kBad);
  return guarded([&] { return s->display(mode); });
}
// 0 stands for a bad handle as well as for no data, so the result alone does not tell them apart.
int qlinkDataCount(int session) {
  SESSION_OR(0);
  return s->dataCount(false);
}
int qlinkDisplayDataCount(int session) {
  SESSION_OR(0);
  return s->dataCount(true);
}
// Without a session 0 is returned and the buffer is not written.
int qlinkGetData(int session, void* buffer, int maxBytes) {
  SESSION_OR(0);
  return s->getData(false, buffer, maxBytes);
}
int qlinkDisplayGetData(int session, void* buffer, int maxBytes) {
  SESSION_OR(0);
  return s->getData(true, buffer, maxBytes);
}

// --- message ring ---

unsigned qlinkMessageFirst(void* ring) {
  // ringOf runs on every call because the session can be closed between two steps of a walk
  // through the ring. A vanished ring gives kNone, so loops that stop at kNone end normally.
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
// Null means at least that the ring is gone, so callers have to test the result before using it as
// text.
const char* qlinkMessageGetText(void* ring, unsigned number) {
  const qlink::MessageRing* r = ringOf(ring);
  return r ? r->text(number) : nullptr;
}

}  // extern "C"
