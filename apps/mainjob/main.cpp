// The main job: one aim compensation of a tracker, start to end, without dialogs.
//
// By default it starts the simulated tracker controller on loopback (its head has true aim
// parameters that differ from the configuration file by known errors) in a private working
// folder; with --host/--port it talks to another controller and uses the normal settings, and
// asks before it moves the tracker and writes (--yes answers, --dry-run writes nothing).
//   log in -> measure targets in front and back sight -> two-face errors -> aim calibration
//   -> parameters to the controller (write, save) and to the configuration file (with backups)
//   -> measure again -> before/after errors and recovered parameters -> log out.
// SIGINT or SIGTERM ends the job at the next step: it logs out, removes its working folder and
// exits with 128 + the signal's number.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Qaim32.h"
#include "Qconf32.h"
#include "Qlink32.h"
#include "qaim/targets.h"
#include "simtcu/controller.h"
#include "simtcu/instrument.h"
#include "vorn/cli/cli.h"
#include "win/paths.h"

namespace fs = std::filesystem;

namespace {

// Carries the text that main prints to stderr after "error:" before it exits with code 1.
// NotConfirmed derives from it, so main has to catch NotConfirmed first to give that case exit
// code 2.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The job was not confirmed: nothing was moved or written (exit code 2).
struct NotConfirmed : Failure {
  using Failure::Failure;
};

// A signal asked the job to stop.
struct Interrupted {};

// 0 means no signal so far; otherwise it holds the signal's number, which main adds to 128 for the
// exit code. This type is one that a signal handler may write and normal code may read.
volatile std::sig_atomic_t gSignal = 0;

// The first signal is only recorded, and the job acts on it at its next stopWhenAsked. The second
// one cannot wait for that, so it uses write and _exit, which are allowed inside a handler, while
// printf and exit are not.
void onSignal(int sig) {
  if (gSignal != 0) {
    // A second signal while the job cleans up: leave at once.
    static const char text[] = "vorn-mainjob: stopped without logging out\n";
    (void)!::write(STDERR_FILENO, text, sizeof text - 1);
    ::_exit(128 + sig);
  }
  gSignal = sig;
}

void catchSignals() {
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no restart: a prompt's read returns at once
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

// Turns the recorded signal into an exception in ordinary code, so the stack unwinds: Road's
// destructor logs out and FolderGuard removes the folder. A long loop added to the job needs its
// own call, or a signal waits until the next step.
void stopWhenAsked() {
  if (gSignal != 0) throw Interrupted{};
}

// Filled by main and passed by value to run. Road keeps a reference to run's copy and hands the
// address of verbose to the message callback, so that copy has to outlive the session.
struct Settings {
  std::string host;  // empty: the embedded simulated controller
  int port = 0;      // 0: the library's default (VORN_TCU_PORT, else 21)
  std::string user = "SUPERVIS";
  std::string password;
  bool passwordGiven = false;  // --password, --password-file or VORN_PASSWORD
  std::string passwordFile;
  std::string workdir;  // embedded run: keep the working folder here
  int targets = 24;
  unsigned seed = 1;
  double noise = 2e-7;  // embedded head: angle noise (rad); distance noise 1e-6 m per 2e-7 rad
  bool quiet = false;
  bool yes = false;
  bool dryRun = false;
  bool verbose = false;
};

// The same table serves the help text and the argument check at the top of main. A new option
// needs both an entry here and a branch in main's loop; without the branch the loop passes over it
// without a word.
vorn::cli::Program usageInfo() {
  vorn::cli::Program p;
  p.name = "vorn-mainjob";
  p.summary =
      "One aim compensation of a laser tracker, start to end, without dialogs: log in, measure\n"
      "targets in front and back sight, fit new aim parameters, write them to the controller and\n"
      "to the tracker's configuration file, measure again and print the two-face errors before\n"
      "and after. Without --host it runs against the simulated controller started on loopback,\n"
      "unattended, in a private working folder.";
  p.options = {
      {"--host", "ADDRESS", "the tracker controller's address or host name (a real controller)"},
      {"--port", "N", "its command port (default $VORN_TCU_PORT, else 21); alone: 127.0.0.1"},
      {"--user", "NAME", "the supervisor account (default SUPERVIS)"},
      {"--password-file", "FILE", "read the password from the first line of FILE"},
      {"--password", "TEXT", "the password (other users can see it in the process list: prefer\n"
                             "                        --password-file or VORN_PASSWORD)"},
      {"--yes", "", "do not ask before moving the tracker and writing its parameters"},
      {"--dry-run", "", "measure and fit, but write nothing to the controller or to files"},
      {"--verbose", "", "also print the tracker's status messages"},
      {"--quiet", "", "no line per measured target"},
      {"--targets", "N", "targets to measure, 8 to 200 (default 24)"},
      {"--seed", "N", "the targets' layout (and the simulated head's errors) (default 1)"},
      {"--noise", "RAD", "simulated controller only: its angle noise (default 2e-7)"},
      {"--workdir", "FOLDER", "simulated controller only: keep the working folder there"},
  };
  p.details = std::string(
                  "A real controller (--host or --port):\n"
                  "  The password comes from --password-file, --password or $VORN_PASSWORD, else from a\n"
                  "  prompt on the terminal (empty: none). Before the tracker moves the job says what it\n"
                  "  will do and asks; without a terminal it needs --yes (or --dry-run --yes).\n"
                  "Files (real controller):\n"
                  "  qlink.ini (Windows folder)   [TRACKER] <serial>=the tracker's configuration file\n"
                  "  the configuration file       rewritten with the new aim parameters; the file before\n"
                  "                               is kept as <name>.cf0 (the previous run's) and as\n"
                  "                               <name>-YYYYMMDD-HHMMSS.cf0 beside it (never overwritten)\n"
                  "  working folder               $TMPDIR/vorn-mainjob-XXXXXX (the fit's scratch files),\n"
                  "                               removed at the end\n"
                  "Exit codes: 0 done; 1 failed (the reason on stderr); 2 bad arguments or not confirmed;\n"
                  "3 the simulated run's errors stayed above the noise; 128+N stopped by signal N\n"
                  "(130 for Ctrl-C), after logging out.\n") +
              vorn::cli::kFolderText;
  return p;
}

// Returns the exit code 2 for bad arguments, so main can write "return usage(...)" in one
// statement.
int usage(const char* why) {
  std::fprintf(stderr, "vorn-mainjob: %s\nTry 'vorn-mainjob --help' for the options.\n", why);
  return 2;
}

// Throws on a nonzero code, and a pending signal wins over the failure, so the job reports a stop
// and not an error. A call that succeeded passes even with a signal pending; the next
// stopWhenAsked picks that up.
void check(int rc, const std::string& what) {
  if (rc != 0) stopWhenAsked();  // a wait a signal broke off is the signal's
  if (rc != 0) throw Failure(what + ": " + qlink::errorText(rc) + " (code " + std::to_string(rc) + ")");
}

using Prm = std::array<double, QAM_NPRM>;

// The calibration target sites, the aim parameters the routine compensation frees (step 1 of
// the aim calibration) and the record of the measured two-face pairs.
using vorn::qaim_targets::calibrationTargets;
using vorn::qaim_targets::cartesian;
using vorn::qaim_targets::kAimFree;
using vorn::qaim_targets::Target;
using Pairs = vorn::qaim_targets::Backsight;

// {aim index, PARMIDENT} of the kinematic parameters the controller stores, in the order of the
// kinematic list; 369 carries the marker 5.428 instead of aim parameter 10.
const std::array<std::pair<int, PARMIDENT>, 37> kKinematicList = {{
    {0, 292},  {1, 293},  {2, 294},  {3, 295},  {4, 296},  {5, 297},  {6, 298},  {7, 299},
    {8, 300},  {9, 301},  {10, 369}, {13, 325}, {14, 326}, {18, 302}, {19, 303}, {20, 304},
    {21, 305}, {22, 306}, {23, 307}, {41, 308}, {42, 309}, {53, 327}, {24, 310}, {25, 311},
    {26, 312}, {27, 313}, {28, 314}, {29, 315}, {30, 316}, {31, 317}, {32, 318}, {33, 319},
    {36, 320}, {37, 321}, {38, 322}, {39, 323}, {40, 324},
}};

// Both values are in metres; um() turns them into micrometres for printing.
struct Errors {
  double rms = 0, max = 0;
};

// Two-face error of each pair: the distance between the target points that the front and the
// back observation give through the parameters prm.
Errors twoFaceErrors(const Pairs& pairs, const Prm& prm) {
  // With no pairs the zeros are returned as they are, which avoids dividing by a count of zero
  // below.
  Errors e;
  const size_t n = pairs.kind.size();
  if (n == 0) return e;
  double sum = 0;
  for (size_t k = 0; k < n; ++k) {
    double pt[2][3];
    for (int face = 0; face < 2; ++face) {
      double obs[3];
      // Each pair takes six doubles, the front observation first and then the back one. For pair k
      // = 2 the front starts at index 12 and the back (face = 1) at 6 * 2 + 3 = 15.
      std::memcpy(obs, &pairs.obs[6 * k + 3 * static_cast<size_t>(face)], sizeof obs);
      // qamTargetFromMach takes a pointer to non-const parameters, so it gets a fresh copy for
      // each observation and the caller's prm cannot change between two calls.
      Prm scratch = prm;
      qamTargetStru t{};
      t.kind = pairs.kind[k] == 1 ? 0 : 2;
      t.quadcell = pairs.face[k] == 1 ? 0 : 1;
      double start[3];
      cartesian(obs[0], obs[1], obs[2], start);
      // The target point is preset with the plain conversion of the raw observation to x, y, z.
      // After the call below the same field is read as the point that the parameters give.
      std::memcpy(&t.target, start, sizeof start);
      qamTargetFromMach(obs, scratch.data(), &t);
      std::memcpy(pt[face], &t.target, sizeof start);
    }
    const double d = std::hypot(pt[0][0] - pt[1][0], pt[0][1] - pt[1][1], pt[0][2] - pt[1][2]);
    sum += d * d;
    e.max = std::max(e.max, d);
  }
  // Root of the mean square over the pairs: distances of 3 um and 4 um give sqrt((9 + 16) / 2) =
  // 3.54 um, with a max of 4 um.
  e.rms = std::sqrt(sum / static_cast<double>(n));
  return e;
}

// Two decimals in micrometres: 0.000025 m becomes "25.00 um".
std::string um(double metres) {
  char b[32];
  std::snprintf(b, sizeof b, "%.2f um", metres * 1e6);
  return b;
}

// Builds the key in the configuration file from a parameter's tag: blanks become underscores and
// letters lower case, so a tag "AB C" gives "ab_c". prepareFolder and writeToConfiguration both
// use it, which keeps the keys of the nominal file and of the rewrite the same. The cast to
// unsigned char is there because tolower is undefined for negative char values.
std::string configKey(int i) {
  std::string k = qamParameterTag[i];
  for (char& c : k) c = c == ' ' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return k;
}

// Handed to calcAimCalPrms as its progress callback. Newlines at the end of the text are dropped
// because the printf adds its own, and the flush shows each line while the fit is still running.
int progress(const char* text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  std::printf("    %s\n", t.c_str());
  std::fflush(stdout);
  return 0;
}

// The tracker's status messages, under --verbose.
void onMessage(unsigned number, void* ring, void* user) {
  // The user pointer is the address of Settings::verbose, as Road::login registers it. The text is
  // fetched from the ring only when it will be printed.
  if (!*static_cast<const bool*>(user)) return;
  const char* text = qlinkMessageGetText(ring, number);
  if (text) std::printf("  tracker message %u: %s\n", number, text);
}

// What a failed login means and what to change.
std::string loginFailure(int rc, const Settings& s, const std::string& where) {
  const std::string code = " (code " + std::to_string(rc) + ")";
  const std::string head = "cannot log in to the tracker controller at " + where + ": ";
  // The codes from 10000 up are Winsock error numbers, such as 10061 for a refused connection and
  // 10060 for a time-out. Road::login has already tried those three times before this text is
  // made.
  switch (rc) {
    case QLINK_ERR_REFUSED:  // the controller refused the password
      return head + "the controller refused the password of user " + s.user + code +
             "; give the right one with --password-file FILE, VORN_PASSWORD or at the prompt";
    case QLINK_ERR_ENGINE + 530:  // the controller's 530 to the user name
      return head + "the controller does not accept the user " + s.user + " (controller error 530, code " +
             std::to_string(rc) + "); give the supervisor account with --user NAME";
    case 10061:
      return head + "connection refused (nothing listens there)" + code +
             "; check --host and --port (or VORN_TCU_PORT) and that the controller is on";
    case 10060:
      return head + "no answer from the controller (time-out)" + code +
             "; check the address and the network cable";
    case 10051:  // network unreachable
    case 10065:  // host unreachable
      return head + qlink::errorText(rc) + code + "; check the address and this computer's network";
    case QLINK_ERR_NO_CONFIG:
      return head + qlink::errorText(rc) + code + "; qlink.ini is " + vorn::windowsFilePath("qlink.ini") +
             " (VORN_WINDIR): add the line <serial>=<configuration file> under [TRACKER]";
    default:
      return head + qlink::errorText(rc) + code;
  }
}

// Copies the file byte for byte to "<stem>-YYYYMMDD-HHMMSS.cf0" beside it, with its mode; a
// name already taken gets "-2", "-3", ...: no copy is ever overwritten.
fs::path keepDatedCopy(const std::string& file) {
  // Ends each failure text of this function. It holds because run makes the copy before it writes
  // to the controller or to the configuration file; moving the call later would make the messages
  // untrue.
  const std::string keep = "; nothing was written";
  std::ifstream in(file, std::ios::binary);
  if (!in) throw Failure("cannot read the configuration file " + file + " to keep a copy of it" + keep);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reading to the end of the file is normal and does not set bad(); a read error does, and then
  // the bytes in hand may be only part of the file.
  if (in.bad()) throw Failure("cannot read the configuration file " + file + keep);
  struct stat st {};
  // Keeps only the read and write bits, so a file with mode 0755 gives 0644, which the process's
  // umask may narrow further. If stat fails, the copy is readable by its owner alone.
  const mode_t mode = ::stat(file.c_str(), &st) == 0 ? (st.st_mode & 0666) : 0600;
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm lt{};
  ::localtime_r(&now, &lt);
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &lt);
  const fs::path p(file);
  // Tries at most 99 names. For "x.cfg" the first is "x-YYYYMMDD-HHMMSS.cf0" and the second
  // "x-YYYYMMDD-HHMMSS-2.cf0"; the suffix is needed only when copies are made within the same
  // second.
  for (int n = 1; n < 100; ++n) {
    const fs::path copy =
        p.parent_path() / (p.stem().string() + "-" + stamp + (n > 1 ? "-" + std::to_string(n) : "") + ".cf0");
    // O_CREAT with O_EXCL makes the test for an existing name and the creation a single step, so
    // another process cannot slip a file in between. A taken name shows up as EEXIST and leads to
    // the next number; other errors end the job.
    const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) throw Failure("cannot keep a copy of " + file + " as " + copy.string() + ": " + std::strerror(errno) + keep);
    size_t done = 0;
    // write may take fewer bytes than asked, so the loop goes on from where it stopped. It can
    // also be broken off by a signal, as the handlers are installed without restart; then the same
    // piece is tried again.
    while (done < bytes.size()) {
      const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      done += static_cast<size_t>(w);
    }
    // The bytes are forced to disk before the copy counts as made, because the original is
    // rewritten after this. In the next test close comes first, so the descriptor is closed even
    // when the write has failed, and a partial copy is then removed.
    const bool ok = done == bytes.size() && ::fsync(fd) == 0;
    if (::close(fd) != 0 || !ok) {
      std::error_code ec;
      fs::remove(copy, ec);
      throw Failure("cannot write the copy " + copy.string() + " of " + file + keep);
    }
    return copy;
  }
  throw Failure("cannot keep a copy of " + file + ": too many copies of this second" + keep);
}

// Owns one Qlink32 session. The order is login, then measuring and writing, then logout and end.
// The destructor calls end, so an exception at any point after login still logs out and closes the
// session.
class Road {
 public:
  explicit Road(const Settings& s) : s_(s) {}
  ~Road() { end(); }

  void login(const std::string& address, const std::string& where) {
    qlinkvbInit();
    // Set right after the library starts, so that end() calls qlinkvbTerm even if creating the
    // session or logging in fails.
    inited_ = true;
    session_ = qlinkCreateSession();
    if (session_ == 0) throw Failure("cannot create a session");
    // The callback's user argument is a plain void pointer, hence the const_cast; onMessage only
    // reads the flag through it.
    qlinkSetMessageCB(session_, onMessage, const_cast<bool*>(&s_.verbose));
    int rc = 0;
    // At most three attempts with half a second between them, so two pauses in all. The signal
    // check comes before the pause, so a stop request is not held up by another attempt.
    for (int attempt = 1; attempt <= 3; ++attempt) {
      rc = qlinkLogin(session_, address.c_str(), s_.user.c_str(), s_.password.c_str());
      // Only a connection that failed is tried again; a refused account is not.
      if (rc == 0 || rc < 10000) break;
      stopWhenAsked();
      if (attempt < 3) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    if (rc != 0) throw Failure(loginFailure(rc, s_, where));
    // Set before the queries and checks that follow: if one of them throws, the destructor still
    // logs out.
    loggedIn_ = true;
    char model[32] = {}, serial[32] = {}, version[32] = {};
    qlinkGetModelSerial(session_, model, serial);
    qlinkGetTCUVersion(session_, version, sizeof version - 1);
    model_ = model;
    serial_ = serial;
    std::printf("  logged in: tracker %s, serial %s, controller version %s\n", model, serial, version);
    std::printf("  kinematic model on the %s, level on the %s\n",
                qlinkAreUsingTCUModel(session_) ? "controller" : "workstation (model slot 0)",
                qlinkAreUsingTCULevel(session_) ? "controller" : "workstation");
    if (!tracker || tracker[0].configfile[0] == '\0') throw Failure("model slot 0 holds no configuration file");
    // strnlen stops at the size of the field, so a name that fills it without a terminating zero
    // is not read past its end.
    config_ = std::string(tracker[0].configfile, strnlen(tracker[0].configfile, sizeof tracker[0].configfile));
    std::printf("  configuration file: %s\n", config_.c_str());
  }

  const std::string& model() const { return model_; }
  const std::string& serial() const { return serial_; }
  const std::string& config() const { return config_; }

  // Returns a copy of model slot 0. run takes it straight after login as the "before" set, because
  // writeToConfiguration later overwrites the same slot.
  Prm reference() const {
    Prm p{};
    std::memcpy(p.data(), aimPrmReference[0], sizeof(double) * QAM_NPRM);
    return p;
  }

  // Blocks until the session's running command is complete and throws if it failed or a signal
  // broke the wait off.
  void wait(const std::string& what) { check(qlinkWaitTillComplete(session_, nullptr), what); }

  // The command has already been issued when this runs, since rc is the result of the call in the
  // argument. A failed start throws at once, without waiting for a completion.
  void start(int rc, const std::string& what) {
    check(rc, what);
    wait(what);
  }

  // The zeroed record pushed here closes the list for the library and is taken off again once the
  // command is complete, so callers see their own entries only. Code 15 is not treated as a
  // failure and goes on to the wait. Other codes are moved up by 999 before the text is looked up,
  // so 3 is reported as 1002.
  void writeParms(std::vector<PARM_VALUE>& list, const std::string& what) {
    list.push_back(PARM_VALUE{});
    const int rc = qlinkWriteParmsData(session_, list.data());
    if (rc != 0 && rc != 15) check(rc + 999, what);
    wait(what);
    list.pop_back();
  }

  void readParms(std::vector<PARM_VALUE>& list, const std::string& what) {
    list.push_back(PARM_VALUE{});
    const int rc = qlinkReadParmsData(session_, list.data());
    // Code 7 is reported under its own number, without the shift by 999 that the other codes get
    // below.
    if (rc == 7) check(rc, what);
    if (rc != 0 && rc != 15) check(rc + 999, what);
    wait(what);
    list.pop_back();
  }

  // One raw observation {distance, azimuth, zenith} of the locked target.
  std::array<double, 3> measureRaw() {
    check(qlinkSetMeas1stNONE(session_), "measurement set-up");
    check(qlinkSetMeasNthARGS(session_, 1, 1, 1000, QLINK_LEVEL_RAW), "measurement set-up");
    check(qlinkSetMeasNthNONE(session_), "measurement set-up");
    start(qlinkMeasure(session_, "BIN"), "measurement");
    const int n = qlinkDataCount(session_);
    // The pass relies on exactly one record per call. With none there would be nothing to pair,
    // and with more it would be unclear which one belongs to this face.
    if (n != 1) throw Failure("measurement: " + std::to_string(n) + " records instead of 1");
    QLINK_MEAS_RECORD r{};
    if (qlinkGetData(session_, &r, sizeof r) != static_cast<int>(sizeof r)) throw Failure("measurement: short record");
    if (r.status != 0) throw Failure("measurement: target not locked (status " + std::to_string(r.status) + ")");
    if (r.kind != QLINK_OBS_RAW) throw Failure("measurement: record of kind " + std::to_string(r.kind) + " instead of raw");
    // The record's elevation field goes into the third place, which the rest of the job treats as
    // the zenith angle.
    return {r.distance, r.azimuth, r.elevation};
  }

  void useQuadcell(bool downstream) {
    // quadcell_ remembers the last choice, so a run of targets on the same quadcell sends nothing
    // to the controller. It is updated only after writeParms returns; if that throws, the old
    // value stays.
    if (quadcell_ == (downstream ? 1 : 0)) return;
    std::vector<PARM_VALUE> list(1);
    list[0].id = vorn::simtcu::kQuadUseId;
    // Type 5 goes with a 32-bit integer value here, while the kinematic parameters below use type
    // 2 with a double. The type and the number of bytes copied have to match.
    list[0].type = 5;
    // The sense is the reverse of quadcell_: for a downstream target the controller gets 0 and
    // quadcell_ becomes 1.
    const int32_t v = downstream ? 0 : 1;  // QUADUSE: 1 upstream, 0 downstream
    std::memcpy(list[0].value, &v, sizeof v);
    writeParms(list, "selecting the quadcell");
    quadcell_ = downstream ? 1 : 0;
  }

  Pairs measurePass(const std::vector<Target>& targets) {
    // For each target the order is fixed: target type, quadcell, move, front observation,
    // backsight, back observation. Both observations are taken at the same target before it goes
    // on, and a pair is added only when both have succeeded, so the record never holds half a
    // pair.
    Pairs p;
    int k = 0;
    for (const Target& t : targets) {
      ++k;
      stopWhenAsked();
      start(qlinkTarget(session_, t.mirror ? "MIRROR" : "SMR"), "target type");
      useQuadcell(t.downstream);
      start(qlinkMoveTo(session_, t.azimuth, t.zenith, t.distance, 1, QLINK_OBS_CORRECTED), "move to target " + std::to_string(k));
      const auto front = measureRaw();
      start(qlinkBacksight(session_), "backsight at target " + std::to_string(k));
      const auto back = measureRaw();
      p.add(t, front.data(), back.data());
      if (!s_.quiet)
        std::printf("    target %2d/%zu  %-6s %-10s  %.3f m  az %8.4f  zen %7.4f  front+back measured\n", k,
                    targets.size(), t.mirror ? "mirror" : "SMR", t.downstream ? "downstream" : "upstream",
                    front[0], front[1], front[2]);
      std::fflush(stdout);
    }
    // Leaves the tracker on the upstream quadcell with the SMR target type, whatever the last
    // target was. The configuration save that follows the first pass and the start of the second
    // pass both find that state.
    useQuadcell(false);
    start(qlinkTarget(session_, "SMR"), "target type");
    return p;
  }

  // The kinematic parameters to the controller, read back, then its configuration save.
  void writeToController(const Prm& prm) {
    // Writes, reads back, compares and only then saves. If a value comes back different, the
    // exception is thrown before the controller is told to save its configuration.
    std::vector<PARM_VALUE> list;
    for (auto [aim, id] : kKinematicList) {
      PARM_VALUE v{};
      v.id = id;
      v.type = 2;
      const double value = aim == 10 ? 5.428 : prm[static_cast<size_t>(aim)];
      std::memcpy(v.value, &value, sizeof value);
      list.push_back(v);
    }
    writeParms(list, "writing the kinematic parameters");
    std::vector<PARM_VALUE> back = list;
    // The values are cleared before reading, so a nonzero parameter that the read does not fill in
    // shows up as a difference instead of passing as the value just written.
    for (PARM_VALUE& v : back) std::memset(v.value, 0, sizeof v.value);
    readParms(back, "reading the kinematic parameters back");
    // Rounding to ten decimals moves a value by at most 5e-11, half of the tolerance. For example
    // 0.0000123456789 becomes 0.0000123457, a difference of about 2.1e-11, which passes.
    for (size_t i = 0; i < list.size(); ++i) {
      double a, b;
      std::memcpy(&a, list[i].value, 8);
      std::memcpy(&b, back[i].value, 8);
      // The parameter lines carry ten decimals.
      if (std::fabs(a - b) > 1e-10) throw Failure("parameter " + std::to_string(list[i].id) + " reads back as " + std::to_string(b));
    }
    start(qlinkSaveCFG(session_), "saving the controller's configuration");
    std::printf("  controller: %zu kinematic parameters written and read back, configuration saved\n", list.size());
  }

  // The new parameters into model slot 0 and the configuration file: the file as it was is
  // kept as a dated copy (never overwritten) and, by the rewrite, as "<name>.cf0".
  void writeToConfiguration(const Prm& prm, const fs::path& dated) {
    // Both blocks in memory take the new set before the file is touched. The second measuring pass
    // runs in this same session, so it works with the new parameters without another login.
    std::memcpy(aimPrmReference[0], prm.data(), sizeof(double) * QAM_NPRM);
    std::memcpy(aimPrmActive[0], prm.data(), sizeof(double) * QAM_NPRM);
    qlinkTempComp(session_);  // the active block follows the new reference
    std::vector<std::string> keys;
    std::vector<const char*> names;
    std::vector<double> values;
    // All keys are built before any c_str() pointer is taken. Filling both vectors in one loop
    // could move the strings while keys grows and leave earlier pointers in names dangling.
    for (int i : kAimFree) keys.push_back(configKey(i));
    for (size_t k = 0; k < kAimFree.size(); ++k) {
      names.push_back(keys[k].c_str());
      values.push_back(prm[static_cast<size_t>(kAimFree[k])]);
    }
    if (tkr_modify_config_file(0, static_cast<unsigned>(names.size()), names.data(), values.data()) != 0)
      throw Failure("cannot rewrite the configuration file " + config_);
    // Works out the backup's name for the message only: the last character of the extension
    // becomes 0, so ".cfg" gives ".cf0", and a file without an extension gets a 0 at the end of
    // its name.
    fs::path backup = config_;
    std::string ext = backup.extension().string();
    if (ext.empty()) backup += "0";
    else backup.replace_extension(ext.substr(0, ext.size() - 1) + "0");
    std::printf("  configuration file rewritten: %s (previous file kept as %s and %s)\n", config_.c_str(),
                backup.string().c_str(), dated.string().c_str());
  }

  // Can be called more than once, since each part clears its own mark and a second call finds
  // nothing to do. The order matters: log out while the session exists, then close it, then shut
  // the library down. It throws no Failure, because the destructor uses it while another exception
  // may be under way.
  void end() {
    if (loggedIn_) {
      loggedIn_ = false;
      if (qlinkLogout(session_) == 0 && qlinkWaitTillComplete(session_, nullptr) == 0)
        std::printf("  logged out\n");
    }
    if (session_ != 0) {
      qlinkCloseSession(session_);
      session_ = 0;
    }
    if (inited_) {
      inited_ = false;
      qlinkvbTerm();
    }
  }

  // The form for a normal finish: unlike end(), it reports a failed logout as an error. The flag
  // is cleared first, so if this throws, end() does not send a second logout but still closes the
  // session.
  void logout() {
    if (!loggedIn_) return;
    loggedIn_ = false;
    const int rc = qlinkLogout(session_);
    if (rc != 0 && rc != 15) check(rc + 999, "logout");
    qlinkWaitTillComplete(session_, nullptr);
    std::printf("  logged out\n");
  }

 private:
  const Settings& s_;
  int session_ = 0;
  bool inited_ = false, loggedIn_ = false;
  // 1 for the downstream quadcell, 0 for the upstream one, which is taken as the state at the
  // start.
  int quadcell_ = 0;
  std::string config_, model_, serial_;
};

// The embedded instrument: true parameters with known errors on the calibrated set.
vorn::simtcu::InstrumentOptions simulatedHead(const Settings& s) {
  vorn::simtcu::InstrumentOptions o;
  std::mt19937 rng(s.seed);
  std::uniform_real_distribution<double> u(0.3, 1.0);
  std::bernoulli_distribution sign(0.5);
  // Each freed parameter gets an error between 0.3 * 2e-5 = 6e-6 and 2e-5 with a random sign. None
  // is near zero, so the fit has something to find in each of them.
  for (int i : kAimFree) o.truePrm[static_cast<size_t>(i)] = (sign(rng) ? 1 : -1) * u(rng) * 2e-5;
  o.noiseAngle = s.noise;
  // The distance noise follows from the angle noise: 2e-7 * 5 = 1e-6 m. With --noise 0 both are
  // zero.
  o.noiseDistance = s.noise * 5.0;
  o.seed = s.seed;
  return o;
}

void writeText(const fs::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
  // One test covers a file that could not be opened, a failed write and a failed flush, because
  // the stream keeps its error state from the first of them.
  if (!f.flush()) throw Failure("cannot write " + p.string());
}

// The nominal configuration file (every aim parameter 0), named after the tracker model, and
// qlink.ini naming it for the serial number.
std::string prepareFolder(const fs::path& dir, const std::string& model, const std::string& serial) {
  std::string name = model;
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const fs::path cfg = dir / (name + ".cfg");
  std::string text = "; tracker configuration (nominal model)\nmodel = 7300\n";
  // The same model number 7300 stands in the file's text, in this call and in the later call of
  // calcAimCalPrms; a change has to be made in all of them.
  setModelGlobals(7300, nullptr);
  for (int i = 0; i < QAM_NPRM; ++i) text += configKey(i) + " = 0.0000000000\n";
  text += "level_scale = -0.0500000000\nlevel_scale_coeffC = 0.0000000000\nlevel_scale_tempC = 20.0000000000\n"
          "level_resolution = 1.0000000000\n";
  writeText(cfg, text);
  // This goes into the folder that run has set as VORN_WINDIR, so the login finds the
  // configuration file through the serial number. run must therefore call prepareFolder before
  // Road::login.
  writeText(dir / "qlink.ini", "[TRACKER]\n" + serial + "=" + cfg.string() + "\nTEMPCOMP_ON=1\n");
  return cfg.string();
}

fs::path makePrivateFolder() {
  const char* base = std::getenv("TMPDIR");
  std::string t = std::string(base && *base ? base : "/tmp") + "/vorn-mainjob-XXXXXX";
  // mkdtemp replaces the six X's in place, so it needs a writable buffer with a terminating zero.
  // The folder it creates is open to its owner only. An empty TMPDIR counts as unset.
  std::vector<char> buf(t.begin(), t.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) throw Failure("cannot create a working folder under " + t);
  return fs::path(buf.data());
}

// Removes the private working folder when the job ends, however it ends.
struct FolderGuard {
  // An empty path means there is nothing to remove. run leaves it empty with --workdir, which is
  // how that folder survives the job.
  fs::path path;
  ~FolderGuard() {
    // The overload with an error code is used because a destructor must not throw; a folder that
    // cannot be removed is left without a message.
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

// The address to give Qlink32: a dotted IPv4 address, resolved here when a host name is given.
std::string resolve(const std::string& host) {
  in_addr a{};
  // An address that is already dotted is returned unchanged, without a lookup. Other names are
  // looked up for IPv4 only, and the first result is used.
  if (::inet_pton(AF_INET, host.c_str(), &a) == 1) return host;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0 || !res)
    throw Failure("cannot find the tracker controller's host " + host + " (" + ::gai_strerror(rc) +
                  "); check --host (a dotted address such as 192.168.0.10 or a host name this computer resolves)");
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, text, sizeof text);
  ::freeaddrinfo(res);
  return text;
}

// Looks at standard input, because that is where readLine takes its answers from.
bool onTerminal() { return ::isatty(STDIN_FILENO) == 1; }

// One line from the terminal, echoed or not; empty at the end of input or on a signal.
std::string readLine(bool echo) {
  termios old{};
  // Echo is switched off only if the terminal's settings could be read, since the same settings
  // are needed to put it back.
  const bool hide = !echo && ::tcgetattr(STDIN_FILENO, &old) == 0;
  if (hide) {
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::string line;
  char c;
  while (true) {
    // Reads byte by byte straight from the descriptor, so nothing past the line is taken from the
    // input. A signal makes read return -1 and ends the loop; the stopWhenAsked below then throws.
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n != 1 || c == '\n') break;
    line += c;
  }
  // The terminal gets its echo back before stopWhenAsked can throw; the other way round, Ctrl-C at
  // the password prompt would leave the user's shell without echo. The extra newline stands in for
  // the Enter that was not shown.
  if (hide) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
    std::fputc('\n', stderr);
  }
  stopWhenAsked();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// The password of a real controller: --password-file, --password, VORN_PASSWORD, else a
// prompt on the terminal, else none.
void takePassword(Settings& s, const std::string& where) {
  // The first source that is present decides, even if it holds an empty text: an empty first line
  // in the file or a VORN_PASSWORD set to nothing means an empty password, with no prompt after
  // it.
  if (!s.passwordFile.empty()) {
    std::ifstream f(s.passwordFile, std::ios::binary);
    if (!f) throw Failure("cannot read the password file " + s.passwordFile + ": " + std::strerror(errno));
    std::getline(f, s.password);
    // Drops the carriage return of a file with Windows line ends, which would otherwise become
    // part of the password.
    if (!s.password.empty() && s.password.back() == '\r') s.password.pop_back();
    return;
  }
  if (s.passwordGiven) return;
  if (const char* env = std::getenv("VORN_PASSWORD")) {
    s.password = env;
    return;
  }
  if (!onTerminal()) return;
  std::fprintf(stderr, "Password of %s at %s (Enter for none): ", s.user.c_str(), where.c_str());
  std::fflush(stderr);
  s.password = readLine(false);
}

// Needs a finished login, because the model, serial number and configuration file come from the
// session. With --dry-run it returns before the lines about writing and measuring again.
void printPlan(const Settings& s, const Road& road, size_t targets, const std::string& where) {
  std::printf("\nThis job will, on the tracker %s (serial %s) at %s:\n", road.model().c_str(), road.serial().c_str(),
              where.c_str());
  std::printf("  - move the tracker to %zu targets and measure each in front and back sight\n"
              "    (keep the beam's path clear and the targets in place)\n", targets);
  std::printf("  - fit new aim parameters (%zu free)\n", kAimFree.size());
  if (s.dryRun) {
    std::printf("  - write nothing (--dry-run): the controller and %s stay as they are\n", road.config().c_str());
    return;
  }
  std::printf("  - write %zu kinematic parameters to the controller and have it save its configuration\n"
              "  - rewrite %s (the file as it is now is kept as a dated .cf0 copy beside it)\n"
              "  - move to the %zu targets again and measure them with the new parameters\n",
              kKinematicList.size(), road.config().c_str(), targets);
}

int run(Settings s) {
  // Line buffering makes each line appear as it is finished even when the output goes to a pipe or
  // a file. It has to be set before the first output.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const bool embedded = s.host.empty();
  // Declared ahead of the controller and the Road, so it is destroyed after them: first the
  // logout, then the simulated controller goes, and the folder they use is removed last.
  FolderGuard guard;
  std::unique_ptr<vorn::simtcu::Controller> tcu;
  std::shared_ptr<vorn::simtcu::Instrument> head;
  fs::path folder;
  std::string address = s.host;
  setModelGlobals(7300, nullptr);
  // The dry run has the steps log in, measure, calibrate and log out; the full run adds writing
  // and measuring again. The number has to match the calls of step() on each path.
  const int steps = s.dryRun ? 4 : 6;
  int stepNo = 0;
  auto step = [&](const std::string& what) {
    stopWhenAsked();
    std::printf("[%d/%d] %s\n", ++stepNo, steps, what.c_str());
  };

  if (embedded) {
    std::printf("vorn main job: aim compensation against the simulated tracker controller\n");
    if (!s.workdir.empty()) {
      folder = fs::absolute(s.workdir);
      // create_directories returns true only when it made the folder, so the permissions of a
      // folder that was already there are left alone.
      if (fs::create_directories(folder)) fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    } else {
      folder = makePrivateFolder();
      guard.path = folder;
    }
    fs::create_directories(folder / "tmp");
    ::setenv("VORN_WINDIR", folder.c_str(), 1);
    ::setenv("TMPDIR", (folder / "tmp").c_str(), 1);
    vorn::simtcu::Options opt;
    opt.address = "127.0.0.1";
    tcu = std::make_unique<vorn::simtcu::Controller>(opt);
    // The simulated head is attached before the controller starts to listen, and the port is read
    // after the start. The port then goes into VORN_TCU_PORT, since the login call takes an
    // address but no port.
    head = vorn::simtcu::attachInstrument(*tcu, simulatedHead(s));
    if (!tcu->start()) throw Failure("cannot start the simulated controller: " + tcu->error());
    ::setenv("VORN_TCU_PORT", std::to_string(tcu->port()).c_str(), 1);
    address = "127.0.0.1";
    const std::string cfg = prepareFolder(folder, opt.model, opt.serial);
    std::printf("  simulated controller listening on 127.0.0.1:%u\n", static_cast<unsigned>(tcu->port()));
    std::printf("  working folder %s (qlink.ini, nominal configuration file %s)\n", folder.c_str(),
                fs::path(cfg).filename().c_str());
  } else {
    std::printf("vorn main job: aim compensation against the tracker controller at %s%s\n", s.host.c_str(),
                s.dryRun ? " (dry run: nothing is written)" : "");
    if (s.port > 0) ::setenv("VORN_TCU_PORT", std::to_string(s.port).c_str(), 1);
  }
  // Read after both branches have had their chance to set the variable, so the messages name the
  // port from --port, from the simulated controller or from the user's environment, whichever
  // applies.
  const char* port = std::getenv("VORN_TCU_PORT");
  const std::string where = s.host.empty() ? "127.0.0.1" : s.host;
  const std::string whereFull = where + ":" + (port && *port ? port : "21");
  if (!embedded) {
    // Asked before anything is touched: without a terminal nobody can answer.
    if (!s.yes && !onTerminal())
      throw NotConfirmed("refusing to move the tracker at " + whereFull +
                    (s.dryRun ? "" : " and write its parameters") +
                    " without a confirmation: give --yes (with --dry-run to write nothing), or run the job on a "
                    "terminal to be asked");
    // The host is resolved before the password is asked for, so a mistyped name fails before the
    // user has typed anything.
    address = resolve(s.host);
    takePassword(s, whereFull);
    // The fit's scratch files go to a private folder of this run, removed at the end.
    folder = makePrivateFolder();
    guard.path = folder;
    ::setenv("TMPDIR", folder.c_str(), 1);
  }

  // Both passes use this one list, so the errors before and after compensation refer to the same
  // targets.
  const std::vector<Target> targets = calibrationTargets(s.targets, s.seed);
  Road road(s);
  step("log in to " + whereFull + " as " + s.user);
  road.login(address, whereFull);
  const Prm before = road.reference();
  // The login itself is done by now, but nothing has moved. The question comes here because the
  // plan names the tracker and the file that only the login could tell.
  if (!embedded) {
    printPlan(s, road, targets.size(), whereFull);
    if (!s.yes) {
      std::printf("Go ahead? [y/N] ");
      std::fflush(stdout);
      const std::string answer = readLine(true);
      // Only "y", "Y" and "yes" go ahead. An empty line or the end of input counts as no, and the
      // job logs out in the normal way before it returns 2.
      if (answer != "y" && answer != "Y" && answer != "yes") {
        std::printf("  not confirmed: nothing was moved or written\n");
        road.logout();
        return 2;
      }
    }
  }

  step("measure " + std::to_string(targets.size()) + " targets in front and back sight");
  Pairs first = road.measurePass(targets);
  const Errors e0 = twoFaceErrors(first, before);
  std::printf("  two-face errors with the configured model: rms %s, max %s\n", um(e0.rms).c_str(), um(e0.max).c_str());

  step("aim calibration (" + std::to_string(kAimFree.size()) + " parameters free)");
  // The fit starts from the configured parameters and replaces them in place, so before stays
  // untouched for the comparison.
  Prm after = before;
  const int fit = calcAimCalPrms(7300, progress, first.get(), after.data());
  // Looked at before the result of the fit, so a stop requested meanwhile is reported as a stop
  // and not as a cancelled calibration.
  stopWhenAsked();
  if (fit < 0) throw Failure("aim calibration cancelled");
  if (fit == 1) std::printf("  the fit stopped as its deviations grew; its last parameters are used\n");
  // These are the same observations that the fit was made from, so this shows how well the model
  // fits them. The check on fresh data is e1, after the second pass.
  const Errors e0fit = twoFaceErrors(first, after);
  std::printf("  two-face errors of the same data with the new model: rms %s, max %s\n", um(e0fit.rms).c_str(),
              um(e0fit.max).c_str());

  // The dry run leaves here, ahead of the copy and both writes, and judges the new model by the
  // first pass alone.
  if (s.dryRun) {
    std::printf("  dry run: these parameters are not written\n");
    for (int i : kAimFree) {
      const size_t k = static_cast<size_t>(i);
      std::printf("  %2d %-24s %14.3e -> %14.3e\n", i, qamParameterTag[i], before[k], after[k]);
    }
    step("log out");
    road.logout();
    road.end();
    std::printf("\nTwo-face errors (%zu targets, dry run)\n", targets.size());
    std::printf("  with the configured model: rms %12s   max %12s\n", um(e0.rms).c_str(), um(e0.max).c_str());
    std::printf("  with the fitted model:     rms %12s   max %12s   (the same data)\n", um(e0fit.rms).c_str(),
                um(e0fit.max).c_str());
    if (tcu) tcu->stop();
    return 0;
  }

  step("write the new parameters");
  // The copy comes first, so a folder that cannot be written to ends the job before the controller
  // has been changed. The controller follows, and the configuration file is rewritten only once
  // the values have been read back and saved there.
  const fs::path dated = keepDatedCopy(road.config());
  std::printf("  configuration file as it was kept as %s\n", dated.string().c_str());
  road.writeToController(after);
  road.writeToConfiguration(after, dated);

  step("measure again");
  Pairs second = road.measurePass(targets);
  // New observations judged with the new parameters; the first pass is not used again.
  const Errors e1 = twoFaceErrors(second, after);

  step("log out");
  road.logout();
  // Closes the session and shuts the library down before the simulated controller is stopped at
  // the end of the embedded run.
  road.end();

  std::printf("\nTwo-face errors (%zu targets)\n", targets.size());
  std::printf("  before compensation: rms %12s   max %12s\n", um(e0.rms).c_str(), um(e0.max).c_str());
  std::printf("  after compensation:  rms %12s   max %12s\n", um(e1.rms).c_str(), um(e1.max).c_str());
  int rc = 0;
  if (embedded) {
    Prm truth{};
    std::copy(head->options().truePrm.begin(), head->options().truePrm.end(), truth.begin());
    // With the true parameters the only thing left in the second pass is the simulated noise, so
    // this is the level that a good compensation can be expected to reach.
    const Errors noise = twoFaceErrors(second, truth);
    std::printf("  noise level:         rms %12s   max %12s   (the same data with the simulated truth)\n",
                um(noise.rms).c_str(), um(noise.max).c_str());
    std::printf("\nAim parameters (configured, recovered, simulated truth; metres or radians)\n");
    double worst = 0;
    for (int i : kAimFree) {
      const size_t k = static_cast<size_t>(i);
      std::printf("  %2d %-24s %14.3e %14.3e %14.3e   diff %10.2e\n", i, qamParameterTag[i], before[k], after[k],
                  truth[k], after[k] - truth[k]);
      worst = std::max(worst, std::fabs(after[k] - truth[k]));
    }
    std::printf("  largest difference from the truth: %.2e\n", worst);
    std::printf("  controller saves: %d; records measured: %d\n", head->saves(), head->recordsSent());
    // Allows half as much again as the noise, plus 1 nm so that a run with --noise 0 does not fail
    // on rounding. With a noise rms of 2 um the limit is 3.001 um; above it the exit code is 3.
    const bool atNoise = e1.rms <= 1.5 * noise.rms + 1e-9;
    std::printf("\nresult: after-compensation errors %s the noise level\n", atNoise ? "are at" : "are ABOVE");
    if (!atNoise) rc = 3;
    tcu->stop();
  }
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  // A result of 0 or more is the exit code to leave with at once; a negative one means the
  // arguments passed and the job goes on.
  if (const int rc = vorn::cli::checkArguments(usageInfo(), argc, argv); rc >= 0) return rc;
  Settings s;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    std::string v;
    bool hasValue = false;
    // Splits at the first equals sign only, so "--password=a=b" gives the password "a=b". An
    // argument that does not begin with two dashes is not split.
    if (const size_t eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
      v = a.substr(eq + 1);
      a.resize(eq);
      hasValue = true;
    }
    // Takes the text after the equals sign or else the next argument, moving i past it. Each
    // branch may call it only once, or the following option would be taken as the value; v keeps
    // the text for later tests.
    auto value = [&]() {
      if (!hasValue) v = argv[++i];  // the check above made sure it is there
      return v;
    };
    char* end = nullptr;
    if (a == "--host") {
      s.host = value();
      if (s.host.empty()) return usage("--host wants an address or a host name");
    } else if (a == "--port") {
      const long p = std::strtol(value().c_str(), &end, 10);
      if (v.empty() || *end || p < 1 || p > 65535) return usage("--port wants a number from 1 to 65535");
      s.port = static_cast<int>(p);
    } else if (a == "--user") {
      s.user = value();
    } else if (a == "--password") {
      s.password = value();
      s.passwordGiven = true;
    } else if (a == "--password-file") {
      s.passwordFile = value();
    } else if (a == "--workdir") {
      s.workdir = value();
    } else if (a == "--targets") {
      const long n = std::strtol(value().c_str(), &end, 10);
      if (v.empty() || *end || n < 8 || n > 200) return usage("--targets wants a number from 8 to 200");
      s.targets = static_cast<int>(n);
    } else if (a == "--seed") {
      s.seed = static_cast<unsigned>(std::strtoul(value().c_str(), &end, 10));
      if (v.empty() || *end) return usage("--seed wants a number");
    } else if (a == "--noise") {
      s.noise = std::strtod(value().c_str(), &end);
      if (v.empty() || *end || !(s.noise >= 0) || s.noise > 1e-3) return usage("--noise wants radians from 0 to 1e-3");
    } else if (a == "--quiet") {
      s.quiet = true;
    } else if (a == "--yes") {
      s.yes = true;
    } else if (a == "--dry-run") {
      s.dryRun = true;
    } else if (a == "--verbose") {
      s.verbose = true;
    }
  }
  // Has to come before the checks below and before run: an empty host is what selects the
  // simulated controller, so --port alone must count as a real controller on this computer.
  if (s.port > 0 && s.host.empty()) s.host = "127.0.0.1";
  if (!s.host.empty() && !s.workdir.empty()) return usage("--workdir is for the simulated controller only");
  if (!s.host.empty() && s.noise != Settings{}.noise) return usage("--noise is for the simulated controller only");
  if (!s.passwordFile.empty() && s.passwordGiven) return usage("give either --password or --password-file");
  // Installed only now, so until this point a Ctrl-C ends the program in the default way; there is
  // no session or folder to clean up yet.
  catchSignals();
  // When a handler below runs, the locals of run are already destroyed, so the logout and the
  // folder's removal are done. NotConfirmed stands before Failure, its base, and Failure before
  // std::exception; in another order the wider type would catch the narrower one.
  try {
    return run(s);
  } catch (const Interrupted&) {
    // Pushes out pending normal output first, so that the message on stderr comes after it when
    // both go to the same place.
    std::fflush(stdout);
    std::fprintf(stderr, "vorn-mainjob: stopped by signal %d\n",
                 static_cast<int>(gSignal));
    // SIGINT is 2, so Ctrl-C gives 130.
    return 128 + gSignal;
  } catch (const NotConfirmed& f) {
    std::fflush(stdout);
    std::fprintf(stderr, "vorn-mainjob: %s\n", f.what());
    return 2;
  } catch (const Failure& f) {
    std::fflush(stdout);
    std::fprintf(stderr, "vorn-mainjob: error: %s\n", f.what());
    return 1;
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "vorn-mainjob: error: %s\n", e.what());
    return 1;
  }
}
