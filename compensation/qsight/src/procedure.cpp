// The routine aim compensation procedure: settings, collection, "RacRaw.dat", solve and save.
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Qconf32.h"
#include "vorn/qsight/commands.h"
#include "vorn/qsight/procedure.h"
#include "vorn/qsight/program.h"
#include "vorn/qtune/tracker_helpers.h"
#include "win/dialog.h"
#include "win/paths.h"
#include "win/profile.h"

namespace vorn::qsight {

namespace {

// Runs the aim compensation from the settings to the saved result. RunAimCompensation repeats the
// attempt until CollectAimData has filled one AimDataSet or the user gives up, then writes the raw
// data, lets a modal dialog solve for the parameter block, and saves that block. The data set is
// shared: the measurement steps append to it, FormatRacRaw prints it, and the solver reads it
// through the small structures that AimDataSet hands out. The collecting and saving functions
// answer 1 for success and 2 for failure.
constexpr const char* kSection = "Parameters";
constexpr const char* kRacRaw = "RacRaw.dat";

// Reads the value as text and converts it with atof, so text that is no number gives 0, not the
// default. The default applies when the key is missing. The buffer holds 19 characters and the
// terminator.
double readDouble(const char* key, const char* def, const char* ini) {
  char buf[20];
  win::GetPrivateProfileString(kSection, key, def, buf, sizeof buf, ini);
  return std::atof(buf);
}

void appendf(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Appends the formatted text whatever its length (a huge value prints hundreds of digits).
void appendf(std::string& out, const char* fmt, ...) {
  va_list ap, again;
  va_start(ap, fmt);
  // The text is formatted twice, once to measure and once to write. The first vsnprintf uses up
  // its argument list, so the second needs this copy.
  va_copy(again, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  if (n > 0) {
    const size_t at = out.size();
    // One extra character makes room for the terminator that vsnprintf writes; the resize after it
    // drops that character again. For "abc" the string grows by 4, then shrinks by 1.
    out.resize(at + static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data() + at, static_cast<size_t>(n) + 1, fmt, again);
    out.resize(at + static_cast<size_t>(n));
  }
  va_end(again);
}

}  // namespace

// The structure holds a count and pointers into the vectors, not copies. It is valid only until
// one of those vectors grows or is cleared, so take it just before use, as the solving dialog
// does.
calBacksightStru AimDataSet::backsight() {
  return {backsightCount(), backsightRetro.data(), backsightUpstream.data(), backsightObs.data()};
}
calTestPathStru AimDataSet::testPath() { return {pathCount(), pathAngles.data(), pathReadings.data()}; }
calOffAxisStru AimDataSet::offAxis() {
  return {offAxisCount(), offAxisHeaders.data(), offAxisAngles.data(), offAxisReadings.data()};
}

// In both tables the first index is 0 for mirror and 1 for retro, the second 0 for upstream and 1
// for downstream. OffAxisMaps relies on this order when it picks a radius and a step size.
Settings ReadSettings(const char* ini) {
  Settings s;
  s.searchRadius = readDouble("SearchRadius(Meters)", "0.01", ini);
  // The count is read as a floating value and cut to an integer, so "2000.7" gives 2000.
  s.samples = static_cast<int>(readDouble("SamplesPerObservation", "2000", ini));
  s.sweetRadius[0][0] = readDouble("SweetSpotRadiusMirrorUpstreamOA", "0.3", ini);
  s.sweetRadius[0][1] = readDouble("SweetSpotRadiusMirrorDownstreamOA", "0.3", ini);
  s.sweetRadius[1][0] = readDouble("SweetSpotRadiusRetroUpstreamOA", "0.3", ini);
  s.sweetRadius[1][1] = readDouble("SweetSpotRadiusRetroDownstreamOA", "0.3", ini);
  s.sweetStep[0][0] = readDouble("SweetSpotStepSizeMirrorUpstream", "0.05", ini);
  s.sweetStep[0][1] = readDouble("SweetSpotStepSizeMirrorDownstream", "0.05", ini);
  s.sweetStep[1][0] = readDouble("SweetSpotStepSizeRetroUpstream", "0.05", ini);
  s.sweetStep[1][1] = readDouble("SweetSpotStepSizeRetroDownstream", "0.05", ini);
  s.intensityRatio = readDouble("BeamIntensityMirrorToRetroRatio", "1.05", ini);
  // A bit mask: CollectAimData tests one flag for each measurement and skips those whose bit is
  // clear. The default 127 has the seven lowest bits set.
  s.automatedOps = static_cast<int>(win::GetPrivateProfileInt(kSection, "AutomatedOps", 127, ini));
  return s;
}

// Builds the path from the program's own folder, so the current folder does not matter here. A
// folder of 247 characters still passes the length test; one of 248 gives "?" in place of a path.
std::string TestPathFile() {
  char path[260];
  const win::DWORD n = win::GetModuleFileName(nullptr, path, sizeof path);
  std::string dir(path, n);
  const size_t cut = dir.find_last_of("/\\:");
  // The separator is kept: "/opt/q/Qsight" becomes "/opt/q/". With no separator the folder is
  // empty and the name is relative to the current folder.
  dir = cut == std::string::npos ? std::string() : dir.substr(0, cut + 1);
  if (dir.size() + 13 > 260) return "?";
  return dir + "cal.in";
}

// Replaces the contents of angles with azimuth, elevation pairs. A file "2 0 10 90 20" gives {0,
// 10, 90, 20}. A count of 0 is accepted and gives an empty path; on false, angles may hold the
// pairs read before the error.
bool ReadTestPath(std::vector<double>& angles) {
  angles.clear();
  std::FILE* f = std::fopen(TestPathFile().c_str(), "r");
  if (!f) return false;
  int n = 0;
  // The limit keeps a damaged count from starting a huge read; a negative count is refused too.
  bool ok = std::fscanf(f, "%d", &n) == 1 && n >= 0 && n <= 100000;
  for (int i = 0; ok && i < n; ++i) {
    double az, el;
    ok = std::fscanf(f, "%lf %lf", &az, &el) == 2;
    if (ok) angles.insert(angles.end(), {az, el});
  }
  std::fclose(f);
  return ok;
}

std::string FormatRacRaw(const AimDataSet& d) {
  std::string out;
  appendf(out, "Number of backsight targets:   %d\n\n", d.backsightCount());
  for (int i = 0; i < d.backsightCount(); ++i) {
    // Six values for each backsight: distance, azimuth and elevation from the front face, then the
    // same three from the back face, as twoFace stores them.
    const double* o = &d.backsightObs[6 * static_cast<size_t>(i)];
    out += d.backsightRetro[static_cast<size_t>(i)] == 1 ? " R" : " M";
    appendf(out, "%14.8f %14.8f %14.8f", o[0], o[1], o[2]);
    out += d.backsightUpstream[static_cast<size_t>(i)] == 1 ? " U" : " D";
    appendf(out, " %14.8f %14.8f %14.8f\n", o[3], o[4], o[5]);
  }
  out += "\n\nTest path (azimuth-elevation),  Retro up  Mirror up  Retro down  Mirror down \n";
  for (int i = 0; i < d.pathCount(); ++i) {
    const double* a = &d.pathAngles[2 * static_cast<size_t>(i)];
    // Eight values for each direction, in the order of the heading: retro up, mirror up, retro
    // down, mirror down, a pair each. TestPathPass writes with the same offsets, so both must
    // change together.
    const double* r = &d.pathReadings[8 * static_cast<size_t>(i)];
    appendf(out, " %16.10f %16.10f  %14.8f %14.8f %14.8f %14.8f %14.8f %14.8f %14.8f %14.8f\n", a[0], a[1], r[0], r[1],
            r[2], r[3], r[4], r[5], r[6], r[7]);
  }
  appendf(out, "\n\nNumber of offaxis target readings:  %d \n\n", d.offAxisCount());
  for (int i = 0; i < d.offAxisCount(); ++i) {
    const qamTargetStru& h = d.offAxisHeaders[static_cast<size_t>(i)];
    double xyz[3];
    // The target is copied as three doubles, the way OffAxisMaps stored x, y and z in it.
    std::memcpy(xyz, &h.target, sizeof xyz);
    out += h.kind == 0 ? " R" : " M";
    appendf(out, "%16.10f %16.10f %16.10f ", xyz[0], xyz[1], xyz[2]);
    out += h.quadcell == 0 ? " U" : " D";
    const double* a = &d.offAxisAngles[2 * static_cast<size_t>(i)];
    const double* r = &d.offAxisReadings[2 * static_cast<size_t>(i)];
    appendf(out, "%14.7f %14.7f %14.7f %14.7f \n", a[0], a[1], r[0], r[1]);
  }
  out += "\n\n\n";
  return out;
}

// The old file goes first, so that no stale file outlives a failed write; the new one is
// written under a temporary name and renamed once complete.
bool WriteRacRaw(const AimDataSet& data) {
  // A missing old file is no error; any other failure to remove it stops the write.
  if (std::remove(kRacRaw) != 0 && errno != ENOENT) return false;
  // Must be a writable array, because mkstemp puts the chosen name into it. The file lies in the
  // same folder as the final one, so the rename stays within one file system.
  char tmp[] = "RacRaw.dat.XXXXXX";
  const int fd = ::mkstemp(tmp);
  if (fd < 0) return false;
  std::FILE* f = ::fdopen(fd, "w");
  if (!f) {
    ::close(fd);
    std::remove(tmp);
    return false;
  }
  const std::string text = FormatRacRaw(data);
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // The call stands before "&& ok" so that it runs even after an earlier failure; the stream is
  // closed in every case. fflush must come before fsync, which can only store what has left the
  // stream's buffer.
  ok = std::fflush(f) == 0 && ok;
  ok = ::fsync(fd) == 0 && ok;
  ok = std::fclose(f) == 0 && ok;
  if (ok) ok = std::rename(tmp, kRacRaw) == 0;
  if (!ok) std::remove(tmp);
  return ok;
}

std::string ConfigKey(const char* tag) {
  std::string key(tag);
  // Turns a tag into a key: "Ab Cd" becomes "ab_cd". The cast to unsigned char is needed because
  // tolower is undefined for negative characters.
  for (char& c : key) c = c == ' ' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key;
}

// Writes the QAM_NPRM parameters to the configuration file under keys derived from their tags.
// Returns 1 when saved and 2 after showing an error.
int SaveAimParameters(win::HWND owner, const double* block) {
  std::vector<std::string> keys;
  std::vector<const char*> names;
  keys.reserve(QAM_NPRM);
  for (int i = 0; i < QAM_NPRM; ++i) keys.push_back(ConfigKey(qamParameterTag[i]));
  // The pointers are taken only once keys is complete. If keys had to grow afterwards, its strings
  // could move and leave the pointers dangling.
  for (const std::string& k : keys) names.push_back(k.c_str());
  double values[QAM_NPRM];
  std::memcpy(values, block, sizeof values);
  if (tkr_modify_config_file(0, QAM_NPRM, names.data(), values) != 0) {
    // The rewrite does not say which key failed: the message names the first one.
    ShowErrorF(owner, "Parameter '%s' NOT saved.", names[0]);
    return 2;
  }
  return 1;
}

// Runs the measurements chosen in settings and returns 1, or 2 as soon as one fails. Data gathered
// before a failure stays in the data set; RunAimCompensation clears it before the next attempt.
int CollectAimData(win::HWND owner, AimDataSet& data, const Settings& settings) {
  const int session = Program().session;
  win::HWND status = OpenStatusDialog(owner, "Stand by...");
  if (!status) return 2;
  auto fail = [&] {
    CloseStatusDialog(status);
    return 2;
  };
  if (AskUser(owner, "Place the SMR at the HOME position.", 0) != win::IDOK) return fail();
  double reference[QAM_NPRM] = {};
  qtune::GetReferenceAimPrms(reference);
  // The model is loaded with the reference parameters before the engine starts. Without a tracker
  // table, model 7300 is assumed.
  setModelGlobals(tracker ? tracker[0].model : 7300, reference);
  StartProcedureEngine(session, QsightEngineCallback, status);
  SetSearchRadius(settings.searchRadius);
  SetSampleCount(settings.samples);
  data.automatedOps = settings.automatedOps;
  const int ops = settings.automatedOps;
  // The mirror pass comes first, then the retro pass, each only if its bit is set. Both store into
  // the same rows.
  for (bool mirror : {true, false}) {
    if (!(ops & (mirror ? kOpMirrorPath : kOpRetroPath))) continue;
    std::vector<double> directions;
    if (!ReadTestPath(directions)) {
      ShowError(owner, "Insufficient memory or CAL.IN not found!");
      return fail();
    }
    const size_t n = directions.size() / 2;
    // The readings are zeroed only when the size does not fit, so the second pass keeps what the
    // first stored. With 10 directions there are 80 values: the mirror pass fills columns 2, 3, 6
    // and 7 of each row, the retro pass 0, 1, 4 and 5.
    if (data.pathCount() != static_cast<int>(n) || data.pathReadings.size() != 8 * n) data.pathReadings.assign(8 * n, 0.0);
    data.pathAngles = directions;
    if (TestPathPass(mirror, directions, settings.intensityRatio, data) != 0) return fail();
  }
  // The aperture is checked once for the whole group, and not at all if no backsight is wanted.
  if (ops & (kOpHomeBacksight | kOpNest0Backsight | kOpNest1Backsight)) {
    if (CheckAperture(owner) != 1) return fail();
    if ((ops & kOpHomeBacksight) && BacksightStep(kStepHome, data) != 0) return fail();
    if ((ops & kOpNest0Backsight) && BacksightStep(kStepMirrorNest0, data) != 0) return fail();
    if ((ops & kOpNest1Backsight) && BacksightStep(kStepMirrorNest1, data) != 0) return fail();
  }
  if (ops & (kOpMirrorMaps | kOpRetroMaps)) {
    if (CheckAperture(owner) != 1) return fail();
    data.offAxisHeaders.reserve(data.offAxisHeaders.size() + 20);
    if ((ops & kOpMirrorMaps) && OffAxisMaps(true, settings, data) != 0) return fail();
    if ((ops & kOpRetroMaps) && OffAxisMaps(false, settings, data) != 0) return fail();
  }
  CloseStatusDialog(status);
  return 1;
}

// An attempt consists of the aperture check, the tracker state, temperature, retrace and then the
// collection. The first failure skips the rest of the attempt and leads to the question whether to
// try again.
void RunAimCompensation(win::HWND owner, const char* iniPath) {
  const int session = Program().session;
  AimDataSet data;
  bool collected = false;
  for (;;) {
    data.clear();
    // The engine gets its session and callback here because the aperture check and the state
    // command run before CollectAimData starts the procedure. No status dialog is open yet, hence
    // the null.
    EngineState& e = Engine();
    e.session = session;
    e.callback = QsightEngineCallback;
    e.status = nullptr;
    bool attempt = CheckAperture(owner) == 1;
    if (attempt) {
      const int rc = SetTrackerState(session, 31);
      // Code 1002, shown elsewhere as locked out by another user, ends the run without offering a
      // retry.
      if (rc == 1002) {
        ShowError(owner, "Log out and perform COMM RESET from TCU");
        return;
      }
      if (rc != 0) {
        ShowErrorF(owner, "Tracker command error %d", rc);
        attempt = false;
      }
    }
    if (attempt) {
      win::HWND st = OpenStatusDialog(owner, "Recording temperature...");
      const int rc = qlinkTempCompRead(session, &data.temperature);
      CloseStatusDialog(st);
      if (rc != 0) {
        ShowError(owner, "Temperature NOT recorded");
        attempt = false;
      }
    }
    if (attempt) {
      win::HWND st = OpenStatusDialog(owner, "Measuring retrace parameters...");
      const int rc = qlinkRetraceCompRead(session, &data.retraceU, &data.retraceV);
      CloseStatusDialog(st);
      if (rc != 0) {
        ShowError(owner, "Retrace parameters NOT measured");
        attempt = false;
      }
    }
    if (attempt) {
      // Read anew in each attempt.
      const Settings settings = ReadSettings(iniPath);
      if (CollectAimData(owner, data, settings) == 1) {
        collected = true;
        break;
      }
    }
    if (AskUser(owner, "Data collection failed.  Try again?", 0) != win::IDOK) break;
  }
  if (!collected) return;
  // The raw data is stored before solving, so it is kept even if the solution fails or is
  // cancelled.
  if (!WriteRacRaw(data)) {
    ShowError(owner, "RacRaw.dat NOT written");
    return;
  }
  double block[QAM_NPRM] = {};
  SolveArgs args{&data, block};
  // The call is modal and returns only after the dialog has ended, so the dialog may work on these
  // local variables. The result 1 means that block holds a solution.
  if (win::DialogBoxParam(nullptr, win::MAKEINTRESOURCE(DLG_CALSOLVING), owner, AimCalCalcDlgProc,
                          reinterpret_cast<win::LPARAM>(&args)) == 1) {
    // The reference in memory follows the configuration file: it is replaced only when the file
    // was saved.
    if (SaveAimParameters(owner, block) == 1) qtune::SetReferenceAimPrms(block);
    win::HWND st = OpenStatusDialog(owner, "Saving parameters, please wait...");
    if (!st) {
      ShowError(owner, "Error saving parameters");
      return;
    }
    if (qlinkTCUModelCapable(session)) WriteTcuKinematics(session, block);
    CloseStatusDialog(st);
  }
}

}  // namespace vorn::qsight
