// QLINKServs: instances, connection, message port, abort, commands and parameter transfers.
#include "engine/qlink_servs.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "qlinkproto/parm_files.h"
#include "qlinkproto/token_list.h"
#include "qlinkproto/values.h"
#include "handle_kinds.h"
#include "win/handles.h"

namespace {

using qlink::kEngineKind;

// Runs the dialogue with one controller, one operation at a time, and reports results through
// callbacks. A start method checks the state, remembers the caller's asyncS, names the member that
// will handle the reply and marks the engine busy. When the connection reports, fwdRoutine finds
// the engine by its handle and runs that member, which as a rule ends in finish. Parameter reads
// chain two transfers this way, and the message port has a completion record of its own.
// setEnvironment has to come before connect, because it creates the command connection.
QLINKServs* g_instances[QLINKServs::kInstances] = {};
QLINKServs* g_controlOwner = nullptr;
uint32_t g_controlWord = 0;

// The engine's paths carry their own CR LF.
constexpr const char* kParamsArg = "\\data\\params.arg\r\n";
constexpr const char* kParamsDat = "\\data\\params.dat\r\n";

// Enumeration lists of the command arguments.
using qlink::kListAdm;
using qlink::kListCalibrate;
using qlink::kListLaser;
using qlink::kListLevel;
using qlink::kListServo;
using qlink::kListShutter;
using qlink::kListTarget;

// Callbacks carry the engine's handle instead of its address. The destructor releases the handle,
// and the fwd functions drop a callback whose handle finds no engine.
QLINKServs* engineOf(intptr_t argument) {
  return vorn::handleGet<QLINKServs>(static_cast<uint32_t>(argument), kEngineKind);
}

// A text the controller can take as user or password: no control character, at most 10.
bool loginTextOk(const char* text) {
  return text && std::strlen(text) <= static_cast<size_t>(QLINKServs::kUserSize) && qlink::protocolTextSafe(text);
}

// Four hexadecimal digits at characters 2 to 5 of a message line.
bool statusOfLine(const char* line, uint32_t& status) {
  // Indexes up to 5 are read below, so six characters are the least. On failure status keeps its
  // old value.
  if (std::strlen(line) < 6) return false;
  uint32_t v = 0;
  for (int i = 2; i < 6; ++i) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    if (!std::isxdigit(c)) return false;
    // Takes in one digit per turn: for 01A3, v becomes 0, 1, 26 and 419, which is 0x01A3.
    v = v * 16 + static_cast<uint32_t>(std::isdigit(c) ? c - '0' : std::tolower(c) - 'a' + 10);
  }
  status = v;
  return true;
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

}  // namespace

// Empties the table without destroying the engines in it, so it has to run before the first engine
// is made.
void QLINKServs::qlinkServsInit() {
  for (auto& e : g_instances) e = nullptr;
  g_controlOwner = nullptr;
  g_controlWord = 0;
}

// The low byte of the event is the index in g_instances, the high byte the event for that engine:
// 0x0302 goes to entry 2 as event 3. An index past the table or an empty entry gives -1.
short QLINKServs::routeQLINKEvent(short event, void* data) {
  const int slot = event & 0xFF;
  if (slot >= kInstances || !g_instances[slot]) return -1;
  // The mask also removes the sign bits a negative short brings along: 0x8102 gives 0x81.
  g_instances[slot]->processEvent((event >> 8) & 0xFF, data);
  return 0;
}

void QLINKServs::processEvent(int, void*) {}

// Takes the first free entry of the table. When all are taken, index_ keeps its initial value; a
// negative index_ makes methods such as runOK answer QLINK_NO_INSTANCE.
QLINKServs::QLINKServs() {
  for (int i = 0; i < kInstances; ++i) {
    if (!g_instances[i]) {
      g_instances[i] = this;
      index_ = static_cast<int8_t>(i);
      break;
    }
  }
  firstSent_.kind = 4;
  nthSent_.kind = 8;
  dataPort_ = qlink::nextLocalPort();
  self_ = vorn::handleRegister(this, kEngineKind);
}

QLINKServs::~QLINKServs() {
  port_.reset();
  retiredPort_.reset();
  cmd_.reset();
  // The entry may belong to another engine by now, if qlinkServsInit emptied the table and a later
  // engine took the place.
  if (index_ >= 0 && g_instances[index_] == this) g_instances[index_] = nullptr;
  if (g_controlOwner == this) g_controlOwner = nullptr;
  vorn::handleRelease(self_);
}

void QLINKServs::setEnvironment(unsigned, void* environment) {
  environment_ = environment;
  // Until this has run cmd_ is null, and commands are answered with the code for "not sent". A
  // second call replaces the connection.
  cmd_ = std::make_unique<qlink::CommandConnection>();
  cmd_->setErrorRoutine(&QLINKServs::fwdError, self_);
}

QLINK_RC QLINKServs::getModelSerial(char* model, char* serial) {
  if (index_ < 0) return QLINK_NO_INSTANCE;
  if (!connected_) return QLINK_NOT_CONNECTED;
  auto copy = [](char* to, const std::string& from) {
    if (!to) return;
    const size_t n = std::min<size_t>(from.size(), kFieldSize);  // the caller's buffer holds 26 bytes
    std::memcpy(to, from.data(), n);
    to[n] = '\0';
  };
  copy(model, model_);
  copy(serial, serial_);
  return QLINK_DONE_WITH_DATA;
}

void QLINKServs::markControlStart() {
  g_controlOwner = this;
  g_controlWord = 0;
}

QLINKServs* QLINKServs::controlOwner() { return g_controlOwner; }

// Maps the connection's results to the engine's codes. The mapping cannot be reversed: 6 and 7
// both give 7, and numbers without a case, such as 1, 4, 9 and 13, give 16.
QLINK_RC QLINKServs::interpTKRRC(int tkrRc) {
  switch (tkrRc) {
    case 0: return 0;
    case 2: return 4;
    case 3: return 2;
    case 5: return 8;
    case 6: return 7;
    case 7: return 7;
    case 8: return 9;
    case 10: return 10;
    case 11: return 11;
    case 12: return 15;
    case 14: return 14;
    case 15: return 12;
    case 16: return 13;
    default: return 16;
  }
}

// The gate for operations that need a connected, idle engine. done is taken only after the three
// checks, so a refused start does not displace the record of the running operation. Only its
// address is kept: it has to live until its callback.
QLINK_RC QLINKServs::runOK(asyncS& done) {
  if (index_ < 0) return QLINK_NO_INSTANCE;
  if (!connected_) return QLINK_NOT_CONNECTED;
  if (busy_ != BUSY_IDLE) return QLINK_BUSY;
  current_ = &done;
  return QLINK_OK;
}

// The connection is given the same forwarder each time; routine_ decides which member runs. Naming
// a new routine therefore takes over whatever reply comes next.
void QLINKServs::setRoutine(Step routine) {
  routine_ = routine;
  if (cmd_) cmd_->setCompletion(&QLINKServs::fwdRoutine, self_);
}

void QLINKServs::fwdRoutine(CB_REASON reason, TKR_STATUS code, intptr_t argument) {
  if (QLINKServs* e = engineOf(argument); e && e->routine_) (e->*(e->routine_))(reason, code);
}

void QLINKServs::fwdError(CB_REASON reason, TKR_STATUS code, intptr_t argument) {
  if (QLINKServs* e = engineOf(argument)) e->errorCB(reason, code);
}

void QLINKServs::fwdMessage(int kind, int code, intptr_t argument) {
  if (QLINKServs* e = engineOf(argument)) e->messagePortCB(kind, code);
}

void QLINKServs::writeResult(CB_REASON reason, TKR_STATUS code) {
  if (current_ && current_->block && current_->block->result) {
    current_->block->result->reason = reason;
    current_->block->result->code = code;
  }
}

int QLINKServs::executeCallback() {
  if (current_ && current_->callback) current_->callback(current_);
  return 0;
}

void QLINKServs::finish(CB_REASON reason, TKR_STATUS code) {
  writeResult(reason, code);
  // Idle before the callback runs, so that the callback can start the next operation; otherwise
  // runOK would refuse it with QLINK_BUSY.
  busy_ = BUSY_IDLE;
  executeCallback();
}

// Sends one command line and returns at once; QLINK_OK means that the result follows through
// routine. The engine becomes busy only after the line was sent, so a failed start has no state to
// take back and is reported by the return value alone.
QLINK_RC QLINKServs::startXmitReq(Step routine, std::string text, C_COMMANDS code, asyncS& done) {
  text += "\r\n";
  const QLINK_RC rc = runOK(done);
  if (rc != QLINK_OK) return rc;
  if (!cmd_) return interpTKRRC(qlink::kTkrNotSent);
  setRoutine(routine);
  const int tkr = cmd_->sendCommand(text.c_str());
  if (tkr != qlink::kTkrOk) return interpTKRRC(tkr);
  // A running operation always has the caller's completion record (runOK took it).
  VORN_ASSERT(current_ == &done);
  busy_ = BUSY_RUNNING;
  command_ = code;
  return QLINK_OK;
}

// Builds the line from the verb, which brings its own trailing space, and the name of the value in
// the list. A negative value or a missing name is refused before anything is sent.
QLINK_RC QLINKServs::sendNamed(const char* verb, int list, int value, C_COMMANDS code, asyncS& done) {
  const char* name = value < 0 ? nullptr : qlink::enumNameByList(list, value);
  if (!name || !*name) return QLINK_BAD_ARGUMENT;
  return startXmitReq(&QLINKServs::stdCB, std::string(verb) + name, code, done);
}

// --- connection ---

QLINK_RC QLINKServs::connect(const char* address, const char* user, const char* password, asyncS& done) {
  // runOK does not fit here, as it refuses an engine that is not connected, so the busy test is
  // repeated.
  if (connected_) return QLINK_ALREADY_CONNECTED;
  if (busy_ != BUSY_IDLE) return QLINK_BUSY;
  if (!user) user = "";
  if (!password) password = "";
  // Texts that do not fit their fields or could end the login line early are refused.
  if (!address || !loginTextOk(user) || !loginTextOk(password)) return QLINK_BAD_ARGUMENT;
  if (!cmd_) return interpTKRRC(qlink::kTkrNotSent);
  connected_ = 0;
  busy_ = BUSY_RUNNING;
  command_ = CMD_NONE;
  // Copies, because the login goes on after this call has returned.
  user_ = user;
  password_ = password;
  current_ = &done;
  setRoutine(&QLINKServs::connectCB);
  const int tkr = cmd_->connect(address, user_.c_str(), password_.c_str());
  if (tkr != qlink::kTkrOk) {
    busy_ = BUSY_IDLE;
    return interpTKRRC(tkr);
  }
  return QLINK_OK;
}

void QLINKServs::connectCB(CB_REASON reason, TKR_STATUS code) {
  // Overwritten first, because clear alone would leave the characters in the string's memory.
  std::fill(password_.begin(), password_.end(), '\0');
  password_.clear();
  if (reason == 0 && code == 0) {
    // The last login line ends with model, serial number and status word.
    qlink::TokenList tokens = qlink::makeLoginTokens();
    // The tokens are counted from the end, since the text before them may vary: with 6 tokens,
    // model, serial and status are numbers 3, 4 and 5. Fewer than 4 make the login fail.
    const int n = tokens.split(cmd_->lastReplyText());
    if (n < 4) {
      code = qlink::kStatusFailed;
    } else {
      model_ = tokens.token(n - 3);
      serial_ = tokens.token(n - 2);
      const char* word = tokens.token(n - 1);
      const size_t len = std::strlen(word);
      const uint32_t v = qlink::hexWord(word);
      // A status word that is not one to four hexadecimal digits is passed over; the login still
      // counts and trackerStatus_ keeps its value.
      if (len >= 1 && len <= 4 && v != 0xFFFFFFFFu) trackerStatus_ = v;
    }
  }
  const bool ok = reason == 0 && code == 0;
  if (!ok && cmd_) cmd_->close();  // a failed login leaves no half-open connection
  connected_ = ok ? 1 : 0;
  finish(reason, code);
}

// Takes no completion record: disconnectCB reports through current_, the record of the operation
// started last, which therefore has to be alive still. If quit cannot be sent, the return value is
// the only report.
QLINK_RC QLINKServs::disconnect() {
  if (index_ < 0) return QLINK_NO_INSTANCE;
  if (!connected_) return QLINK_NOT_CONNECTED;
  if (busy_ != BUSY_IDLE) return QLINK_BUSY;
  setRoutine(&QLINKServs::disconnectCB);
  const int tkr = cmd_->quit();
  if (tkr != qlink::kTkrOk) {
    // The connection is gone already: end it here so that a new login can follow.
    retirePort();
    cmd_->close();
    connected_ = 0;
    return interpTKRRC(tkr);
  }
  command_ = CMD_NONE;
  busy_ = BUSY_RUNNING;
  return QLINK_OK;
}

void QLINKServs::disconnectCB(CB_REASON reason, TKR_STATUS code) {
  retirePort();
  if (cmd_) cmd_->close();
  if (code == 0 && g_controlOwner == this) g_controlOwner = nullptr;
  connected_ = 0;  // the socket is closed whatever the reply was
  finish(reason, code);
}

void QLINKServs::errorCB(CB_REASON reason, TKR_STATUS code) {
  if (reason != CB_SOCKET) return;
  if (busy_ == BUSY_IDLE) {
    if (cmd_) cmd_->close();
    connected_ = 0;
    return;
  }
  // A reset, or a controller that stopped answering (the exchange's time-out), ends the
  // connection: nothing said later could be matched to the dialogue.
  const bool reset = code == 10054 || code == 10060;
  // Cleared before the waiting routine runs, so that the caller's callback already finds the
  // engine unconnected. Other socket errors leave the connection standing.
  if (reset) connected_ = 0;
  if (cmd_ && cmd_->exchangePending()) cmd_->failExchange(reason, code);
  else if (routine_) (this->*routine_)(reason, code);
  if (reset && cmd_) cmd_->close();
}

QLINK_RC QLINKServs::abortCurrentCmd() {
  if (index_ < 0) return QLINK_NO_INSTANCE;
  if (!connected_) return QLINK_NOT_CONNECTED;
  if (busy_ != BUSY_RUNNING) return QLINK_NOTHING_TO_ABORT;
  // An abort only asks: the operation still ends through its own routine. A file transfer is not
  // cut short; dataParmsReadCB looks at BUSY_ABORTING before it starts the second one. A second
  // abort gets QLINK_NOTHING_TO_ABORT.
  if (command_ != CMD_FILE_TRANSFER) cmd_->abortTransfer();
  busy_ = BUSY_ABORTING;
  return QLINK_OK;
}

// --- message port ---

void QLINKServs::retirePort() {
  if (!port_) return;
  port_->close();
  // From here on the port's events no longer reach the engine. The move below destroys the port
  // that was retired before this one.
  port_->setEventRoutine(nullptr, 0);
  retiredPort_ = std::move(port_);  // it may be the port whose event is running now
}

// Opens a listening port first and then tells the controller its address with "statconn", so that
// the controller can connect at once. done is kept apart from current_, because message lines
// arrive between and during other commands.
QLINK_RC QLINKServs::messagePortON(char* addressText, asyncS& done) {
  if (index_ < 0) return QLINK_NO_INSTANCE;
  if (!connected_) return QLINK_NOT_CONNECTED;
  if (busy_ != BUSY_IDLE) return QLINK_BUSY;  // "statconn " would take over the running exchange
  messageDone_ = &done;
  retirePort();
  port_ = std::make_unique<qlink::MessagePort>();
  port_->setEventRoutine(&QLINKServs::fwdMessage, self_);
  port_->setPeer(cmd_->peerAddress());
  char text[32] = {};
  if (cmd_->localAddressText('.', text) != 0 || port_->listenAndAnnounce(text) < 0) {
    retirePort();
    return interpTKRRC(qlink::kTkrNotSent);
  }
  // The caller's buffer needs room for up to 32 bytes, the size of text.
  if (addressText) std::strcpy(addressText, text);
  setRoutine(&QLINKServs::statconnCB);
  const int tkr = cmd_->sendCommand((std::string("statconn ") + text + "\r\n").c_str());
  if (tkr != qlink::kTkrOk) {
    retirePort();
    return interpTKRRC(tkr);
  }
  busy_ = BUSY_RUNNING;
  command_ = CMD_MESSAGE_PORT;
  return QLINK_OK;
}

void QLINKServs::statconnCB(CB_REASON reason, TKR_STATUS code) {
  // The outcome becomes a port event, so messagePortCB and not finish sets the engine idle and
  // calls back.
  if (reason == 0 && code == 0) messagePortCB(qlink::MESS_ACCEPTED, 0);
  else messagePortCB(qlink::MESS_REFUSED, code);
}

QLINK_RC QLINKServs::messagePortOFF() {
  // Only the callback is taken away, in the caller's own record; the port stays open and its lines
  // are still read and dropped. The record needs its callback set again before it is reused.
  if (messageDone_) messageDone_->callback = nullptr;
  return QLINK_OK;
}

void QLINKServs::messagePortCB(int reason, int code) {
  asyncS* done = messageDone_;
  ASYNC_RESULT* result = done && done->block ? done->block->result : nullptr;
  if (result) {
    result->reason = static_cast<int16_t>(reason);
    result->code = static_cast<int16_t>(code);
  }
  switch (reason) {
    case qlink::MESS_ACCEPTED:
      busy_ = BUSY_IDLE;
      command_ = CMD_NONE;
      break;
    case qlink::MESS_REFUSED:
      retirePort();
      busy_ = BUSY_IDLE;
      command_ = CMD_NONE;
      break;
    case qlink::MESS_CLOSED:
      retirePort();
      break;
    case qlink::MESS_DATA: {
      // The caller's records buffer has to hold kMessageLineSize bytes. Without one the line goes
      // to messageLine_.
      char* line = done && done->block && done->block->records ? reinterpret_cast<char*>(done->block->records)
                                                                  : messageLine_;
      int r = 0;
      // Takes all lines that are waiting, with one callback for each. port_ is tested every time,
      // because a callback may have retired the port.
      while (port_ && (r = port_->readLine(line, kMessageLineSize)) == 1) {
        if (done && done->callback) {
          uint32_t status;
          if (statusOfLine(line, status)) trackerStatus_ = status;
          done->callback(done);
        }
      }
      // The lines were reported one by one, so there is no further callback. A negative r means
      // that the port ended, and is reported below as MESS_CLOSED.
      if (r >= 0) return;
      retirePort();
      if (result) result->reason = qlink::MESS_CLOSED;
      break;
    }
    default:
      break;
  }
  if (done && done->callback) done->callback(done);
}

// --- parameters ---

void QLINKServs::sequenceCB(CB_REASON reason, TKR_STATUS code) {
  // Lets a sequence change its next step without naming a new routine to the connection.
  if (nextStep_) (this->*nextStep_)(reason, code);
}

QLINK_RC QLINKServs::startParmStore(Step next, const char* path) {
  nextStep_ = next;
  setRoutine(&QLINKServs::sequenceCB);
  const int tkr = cmd_->store(transfer_.get(), dataPort_, path);
  if (tkr != qlink::kTkrOk) {
    transfer_.reset();
    return interpTKRRC(tkr);
  }
  busy_ = BUSY_RUNNING;
  command_ = CMD_FILE_TRANSFER;
  return QLINK_OK;
}

// Stores the wanted identifiers as a file, one per line: 12 and 7 followed by 0 give "12", "7" and
// no third line. The values are filled into the PARM_VALUE list in done's block, which ends at id
// 0 too.
QLINK_RC QLINKServs::dataParmsRead(const PARMIDENT* ids, asyncS& done) {
  const QLINK_RC rc = runOK(done);
  if (rc != QLINK_OK) return rc;
  transfer_ = std::make_unique<qlink::TransferBuffer>(kParmBufferSize);
  for (const PARMIDENT* id = ids; id && *id != 0; ++id) transfer_->appendText(format("%d\r\n", static_cast<int>(*id)).c_str());
  return startParmStore(&QLINKServs::dataParmsReadCB, kParamsArg);
}

void QLINKServs::dataParmsReadCB(CB_REASON reason, TKR_STATUS code) {
  writeResult(reason, code);
  if (reason == 0 && code == 0) {
    if (busy_ == BUSY_ABORTING) {
      // Aborted between the two transfers: the read is not started.
      transfer_.reset();
      return finish(CB_ABORTED, 9);
    }
    nextStep_ = &QLINKServs::dataParmsRead2CB;
    transfer_->reset();
    // On success the engine stays busy, and dataParmsRead2CB ends the operation with the same
    // buffer.
    if (cmd_->retrieve(transfer_.get(), dataPort_, kParamsDat, false) == qlink::kTkrOk) return;
    transfer_.reset();
    return finish(0, qlink::kStatusFailed);  // the retrieve could not be started
  }
  transfer_.reset();
  finish(reason, code);
}

void QLINKServs::dataParmsRead2CB(CB_REASON reason, TKR_STATUS code) {
  if (reason == 0 && code == 0 && transfer_) {
    qlink::ParmFile file;
    file.setStrictNumbers(true);
    transfer_->rewind();
    bool unusable = file.readNumeric(*transfer_) != 0;
    auto* list = current_ && current_->block ? reinterpret_cast<PARM_VALUE*>(current_->block->records) : nullptr;
    // Entries are matched by identifier, so the order of the reply does not matter.
    for (PARM_VALUE* p = list; p && p->id != 0; ++p) {
      if (const PARM_VALUE* got = file.entry(p->id)) {
        p->type = got->type;
        std::memcpy(p->value, got->value, sizeof p->value);
      } else {
        unusable = true;  // an identifier the reply does not answer was not read
      }
    }
    // Entries that were found keep their new values although the whole read is reported as failed.
    if (unusable) {
      reason = CB_PARSE_FAILED;
      code = 3;
    }
  }
  transfer_.reset();
  finish(reason, code);
}

QLINK_RC QLINKServs::dataParmsWrite(asyncS& done) {
  const QLINK_RC rc = runOK(done);
  if (rc != QLINK_OK) return rc;
  static const PARM_VALUE kEmpty{};
  // Without a list an entry with id 0, the end mark, stands in for it.
  const auto* list = done.block && done.block->records ? reinterpret_cast<const PARM_VALUE*>(done.block->records) : &kEmpty;
  qlink::ParmFile file(list);
  transfer_ = std::make_unique<qlink::TransferBuffer>(kParmBufferSize);
  file.write(*transfer_, 0);
  return startParmStore(&QLINKServs::dataParmsWriteCB, kParamsDat);
}

void QLINKServs::dataParmsWriteCB(CB_REASON reason, TKR_STATUS code) {
  transfer_.reset();
  finish(reason, code);
}

// --- commands ---

QLINK_RC QLINKServs::calLevel(double a, double b, double c, double d, double e, double f, asyncS& done) {
  // Ten decimals, where the other commands send the six of %f: 0.00000012 would otherwise go out
  // as 0.000000.
  return startXmitReq(&QLINKServs::stdCB,
                      format("calibrate level y %-.10lf %-.10lf %-.10lf %-.10lf %-.10lf %-.10lf y", a, b, c, d, e, f),
                      CMD_CALIBRATE, done);
}

QLINK_RC QLINKServs::calStart(CAL_TYPE type, asyncS& done) {
  return sendNamed("calibrate ", kListCalibrate, type, CMD_CALIBRATE, done);
}

QLINK_RC QLINKServs::setTime(const TIME_DATE_STRUCT* t, asyncS& done) {
  if (!t) return QLINK_BAD_ARGUMENT;
  return startXmitReq(&QLINKServs::stdCB,
                      format("time %02d:%02d:%02d,%02d/%02d/%02d", t->b4, t->b5, t->b6, t->b1, t->b0, t->w2),
                      CMD_LASER, done);
}

QLINK_RC QLINKServs::setServoMode(SERVO_MODE mode, asyncS& done) {
  return sendNamed("servo ", kListServo, mode, CMD_SERVO, done);
}

QLINK_RC QLINKServs::slew(double a, double b, asyncS& done) {
  return startXmitReq(&QLINKServs::stdCB, format("slew %f %f", a, b), CMD_SLEW, done);
}

QLINK_RC QLINKServs::hilightBeam(asyncS& done) {
  return startXmitReq(&QLINKServs::stdCB, "hilightbeam", CMD_HILIGHT, done);
}

QLINK_RC QLINKServs::admOP(ADM_OP op, double value, asyncS& done) {
  const char* name = op < 0 ? nullptr : qlink::enumNameByList(kListAdm, op);
  if (!name || !*name) return QLINK_BAD_ARGUMENT;
  // The value is sent only when it is above 0: 2.5 adds "2.500000", while 0 leaves the name alone.
  const std::string text = value <= 0 ? format("admop %s ", name) : format("admop %s %f", name, value);
  return startXmitReq(&QLINKServs::stdCB, text, CMD_ADM_OP, done);
}

QLINK_RC QLINKServs::cfgOp(CFG_OPERATION, asyncS& done) {
  return startXmitReq(&QLINKServs::stdCB, "savecfg", CMD_CONFIG, done);
}

QLINK_RC QLINKServs::setShutter(SHUT_STATE s, asyncS& done) { return sendNamed("shutter ", kListShutter, s, CMD_SHUTTER, done); }
// Pinhole and retrace share the shutter's name list and command code; only the verb differs.
QLINK_RC QLINKServs::setPinhole(SHUT_STATE s, asyncS& done) { return sendNamed("pinhole ", kListShutter, s, CMD_SHUTTER, done); }
QLINK_RC QLINKServs::setRetrace(SHUT_STATE s, asyncS& done) { return sendNamed("rtrace ", kListShutter, s, CMD_SHUTTER, done); }
QLINK_RC QLINKServs::setLaser(LASER_STATE s, asyncS& done) { return sendNamed("laser ", kListLaser, s, CMD_LASER, done); }
QLINK_RC QLINKServs::setLevel(LEV_STATE s, asyncS& done) { return sendNamed("level ", kListLevel, s, CMD_LEVEL, done); }

QLINK_RC QLINKServs::moveTo(const MOVETO_ARG* a, asyncS& done) {
  if (!a) return QLINK_BAD_ARGUMENT;
  const char mode = a->absolute ? 'a' : 'r';
  const int kind = static_cast<int>(a->kind);
  const std::string text = a->controllerModel
                               ? format("moveto %f %f %f %c c%d", a->azimuth, a->elevation, a->distance, mode, kind)
                               : format("moveto %f %f %f %c %d", a->azimuth, a->elevation, a->distance, mode, kind);
  return startXmitReq(&QLINKServs::stdCB, text, CMD_LASER, done);
}

// Differs from moveTo only in the question mark after the distance, which admFindRetro and
// admSetDistance add as well.
QLINK_RC QLINKServs::admMoveTo(const MOVETO_ARG* a, asyncS& done) {
  if (!a) return QLINK_BAD_ARGUMENT;
  const char mode = a->absolute ? 'a' : 'r';
  const int kind = static_cast<int>(a->kind);
  const std::string text = a->controllerModel
                               ? format("moveto %f %f %f? %c c%d", a->azimuth, a->elevation, a->distance, mode, kind)
                               : format("moveto %f %f %f? %c %d", a->azimuth, a->elevation, a->distance, mode, kind);
  return startXmitReq(&QLINKServs::stdCB, text, CMD_LASER, done);
}

QLINK_RC QLINKServs::backsight(asyncS& done) { return startXmitReq(&QLINKServs::stdCB, "backsight", CMD_BACKSIGHT, done); }

QLINK_RC QLINKServs::findRetro(SEARCH_AREA& area, asyncS& done) {
  return startXmitReq(&QLINKServs::stdCB, format("fr %f", area.radius), CMD_FIND_RETRO, done);
}

QLINK_RC QLINKServs::admFindRetro(SEARCH_AREA& area, double distance, asyncS& done) {
  return startXmitReq(&QLINKServs::stdCB, format("fr %f %f?", area.radius, distance), CMD_ADM_FIND_RETRO, done);
}

QLINK_RC QLINKServs::gotoHome(SIGHT_MODE sight, asyncS& done) {
  // Any value other than SIGHT_BACK is sent as FRONT.
  return startXmitReq(&QLINKServs::stdCB, sight == SIGHT_BACK ? "home BACK" : "home FRONT", CMD_HOME, done);
}

QLINK_RC QLINKServs::setDistance(QLINK_DISTANCE& d, asyncS& done) {
  return startXmitReq(&QLINKServs::stdCB, format("sd %f", d.distance), CMD_SET_DISTANCE, done);
}

QLINK_RC QLINKServs::admSetDistance(QLINK_DISTANCE& d, asyncS& done) {
  return startXmitReq(&QLINKServs::stdCB, format("sd %f?", d.distance), CMD_SET_DISTANCE, done);
}

QLINK_RC QLINKServs::setTargetType(TARGET_TYPE type, asyncS& done) {
  return sendNamed("target ", kListTarget, type, CMD_TARGET, done);
}

QLINK_RC QLINKServs::wakeUp(asyncS& done) { return startXmitReq(&QLINKServs::stdCB, "wakeup", CMD_WAKEUP, done); }

// For commands whose reply holds nothing to store: the outcome goes to the caller unchanged.
void QLINKServs::stdCB(CB_REASON reason, TKR_STATUS code) { finish(reason, code); }
