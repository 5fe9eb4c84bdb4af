// The tracker configuration file: reading it into a slot and rewriting chosen values with a
// backup of the previous file.
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal.h"

namespace {

using namespace qconf;

enum Field { kModelField, kConfigField, kAimField, kLevelField };

struct KeyRow {
  const char* key;
  int type;
  Field field;
  int index;
  short used;  // 1 in every row, not consulted
};

constexpr KeyRow kKeys[] = {
    {"model", kInt, kModelField, 0, 1},
    {"configfile", kWord, kConfigField, 0, 1},
    {"azimuth_beam_tx", kDouble, kAimField, 0, 1},
    {"azimuth_beam_ty", kDouble, kAimField, 1, 1},
    {"azimuth_beam_rx", kDouble, kAimField, 2, 1},
    {"azimuth_beam_ry", kDouble, kAimField, 3, 1},
    {"elevation_beam_tx", kDouble, kAimField, 4, 1},
    {"elevation_beam_tz", kDouble, kAimField, 5, 1},
    {"elevation_beam_rx", kDouble, kAimField, 6, 1},
    {"elevation_beam_rz", kDouble, kAimField, 7, 1},
    {"upstream_quadcell_tx", kDouble, kAimField, 8, 1},
    {"upstream_quadcell_ty", kDouble, kAimField, 9, 1},
    {"upstream_quadcell_tz", kDouble, kAimField, 10, 1},
    {"upstream_quadcell_rz", kDouble, kAimField, 11, 1},
    {"upstream_quadcell_sc", kDouble, kAimField, 12, 1},
    {"downstream_quadcell_tx", kDouble, kAimField, 13, 1},
    {"downstream_quadcell_ty", kDouble, kAimField, 14, 1},
    {"downstream_quadcell_tz", kDouble, kAimField, 15, 1},
    {"downstream_quadcell_rz", kDouble, kAimField, 16, 1},
    {"downstream_quadcell_sc", kDouble, kAimField, 17, 1},
    {"axis_offset", kDouble, kAimField, 18, 1},
    {"axis_nonsquareness", kDouble, kAimField, 19, 1},
    {"tx", kDouble, kAimField, 20, 1},
    {"ty", kDouble, kAimField, 21, 1},
    {"rx", kDouble, kAimField, 22, 1},
    {"ry", kDouble, kAimField, 23, 1},
    {"diff_azimuth_beam_tx", kDouble, kAimField, 24, 1},
    {"diff_azimuth_beam_ty", kDouble, kAimField, 25, 1},
    {"diff_azimuth_beam_rx", kDouble, kAimField, 26, 1},
    {"diff_azimuth_beam_ry", kDouble, kAimField, 27, 1},
    {"diff_elevation_beam_tx", kDouble, kAimField, 28, 1},
    {"diff_elevation_beam_tz", kDouble, kAimField, 29, 1},
    {"diff_elevation_beam_rx", kDouble, kAimField, 30, 1},
    {"diff_elevation_beam_rz", kDouble, kAimField, 31, 1},
    {"diff_upstream_quadcell_tx", kDouble, kAimField, 32, 1},
    {"diff_upstream_quadcell_ty", kDouble, kAimField, 33, 1},
    {"diff_downstream_quadcell_tx", kDouble, kAimField, 34, 1},
    {"diff_downstream_quadcell_ty", kDouble, kAimField, 35, 1},
    {"diff_axis_nonsquareness", kDouble, kAimField, 36, 1},
    {"diff_tx", kDouble, kAimField, 37, 1},
    {"diff_ty", kDouble, kAimField, 38, 1},
    {"diff_rx", kDouble, kAimField, 39, 1},
    {"diff_ry", kDouble, kAimField, 40, 1},
    {"ast", kDouble, kAimField, 41, 1},
    {"act", kDouble, kAimField, 42, 1},
    {"axis_mounted_target_tx", kDouble, kAimField, 43, 1},
    {"axis_mounted_target_ty", kDouble, kAimField, 44, 1},
    {"axis_mounted_target_rx", kDouble, kAimField, 45, 1},
    {"axis_mounted_target_ry", kDouble, kAimField, 46, 1},
    {"tmr_error_az", kDouble, kAimField, 47, 1},
    {"tmr_error_el", kDouble, kAimField, 48, 1},
    {"tmm_error_az", kDouble, kAimField, 49, 1},
    {"tmm_error_el", kDouble, kAimField, 50, 1},
    {"cal_beam_retrace_u", kDouble, kAimField, 51, 1},
    {"cal_beam_retrace_v", kDouble, kAimField, 52, 1},
    {"cal_temp", kDouble, kAimField, 53, 1},
    {"azry_temp_coeff_1", kDouble, kAimField, 54, 1},
    {"azry_temp_coeff_2", kDouble, kAimField, 55, 1},
    {"azry_break_temp", kDouble, kAimField, 56, 1},
    {"qutx_temp_coeff_1", kDouble, kAimField, 57, 1},
    {"qutx_temp_coeff_2", kDouble, kAimField, 58, 1},
    {"qutx_break_temp", kDouble, kAimField, 59, 1},
    {"ry_temp_coeff_1", kDouble, kAimField, 60, 1},
    {"ry_temp_coeff_2", kDouble, kAimField, 61, 1},
    {"ry_break_temp", kDouble, kAimField, 62, 1},
    {"outgoing_beam_usqc_u", kDouble, kAimField, 63, 1},
    {"outgoing_beam_usqc_v", kDouble, kAimField, 64, 1},
    {"outgoing_beam_dsqc_u", kDouble, kAimField, 65, 1},
    {"outgoing_beam_dsqc_v", kDouble, kAimField, 66, 1},
    {"level_scale", kDouble, kLevelField, 0, 1},
    {"level_scale_coeffC", kDouble, kLevelField, 1, 1},
    {"level_scale_tempC", kDouble, kLevelField, 2, 1},
    {"level_resolution", kDouble, kLevelField, 3, 1},
    {nullptr, 0, kModelField, 0, 0},
};
static_assert(sizeof kKeys / sizeof kKeys[0] == 74, "73 keys and the end row");

const KeyRow* findKey(const char* key) {
  for (const KeyRow* r = kKeys; r->key; ++r)
    if (strcasecmp(r->key, key) == 0) return r;
  return nullptr;
}

constexpr size_t kPathMax = sizeof(trackerStru::configfile) - 1;  // 85
constexpr size_t kLineCount = 132;
constexpr int kReadPiece = 1000;

// The record being read; copied into the slot only when the whole file was read.
trackerStru gStaging;

void storeDouble(trackerStru& rec, const KeyRow& row, double v) {
  size_t off = row.field == kAimField ? offsetof(trackerStru, aim) : offsetof(trackerStru, level);
  std::memcpy(reinterpret_cast<char*>(&rec) + off + sizeof(double) * row.index, &v, sizeof v);
}

// Scans value with the row's type into the staging record; false unless exactly one item
// converts (non-finite numbers are refused).
bool scanValue(const KeyRow& row, const char* value, trackerStru& rec) {
  switch (row.type) {
    case kLong: {
      long long v;
      if (std::sscanf(value, "%lli", &v) != 1) return false;
      if (row.field == kModelField)
        rec.model = static_cast<int32_t>(v);
      else
        storeDouble(rec, row, static_cast<double>(v));
      return true;
    }
    case kDouble:
    case kLongDouble: {
      long double v;
      if (std::sscanf(value, "%Lf", &v) != 1 || !std::isfinite(static_cast<double>(v))) return false;
      storeDouble(rec, row, static_cast<double>(v));
      return true;
    }
    case kWord: {
      char word[kPathMax + 1] = {};
      if (std::sscanf(value, "%85s", word) != 1) return false;
      std::memcpy(rec.configfile, word, sizeof rec.configfile);
      return true;
    }
    case kInt:
    case kHex: {
      int v;
      unsigned u;
      int n = row.type == kInt ? std::sscanf(value, "%i", &v) : std::sscanf(value, "%x", &u);
      if (n != 1) return false;
      if (row.type == kHex) v = static_cast<int>(u);
      if (row.field == kModelField)
        rec.model = v;
      else
        storeDouble(rec, row, v);
      return true;
    }
  }
  return false;
}

// One line of the file: 0 handled or skipped, -2 bad key or value.
int parseLine(const char* piece, trackerStru& rec) {
  std::string line;
  for (const char* p = piece; *p && line.size() < kLineCount; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    line += (std::isalnum(c) || std::ispunct(c) || c == ' ') ? static_cast<char>(c) : ' ';
  }
  if (size_t semi = line.find(';'); semi != std::string::npos) line.resize(semi);
  if (size_t eq = line.find('='); eq != std::string::npos) line[eq] = ' ';
  std::string norm;
  for (char c : line) {
    if (c == ' ' && (norm.empty() || norm.back() == ' ')) continue;
    norm += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (norm.empty()) return 0;
  std::string key, value;
  size_t blank = norm.find(' ');
  key = norm.substr(0, blank);
  if (blank != std::string::npos)
    for (char c : norm.substr(blank + 1))
      if (c != ' ') value += c;
  const KeyRow* row = findKey(key.c_str());
  if (!row) return -2;
  if (!scanValue(*row, value.c_str(), rec)) return -2;
  return 0;
}

// Backup path: the last character of the extension replaced by '0', or '0' appended.
std::string backupPath(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  size_t dot = path.find_last_of('.');
  std::string b = path;
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
    b.back() = '0';
  else
    b += '0';
  return b;
}

bool readAll(const std::string& path, std::string& out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

// Writes text to a temporary file beside path and renames it over path only when the whole
// text is on disk; the previous file stays as it was on any failure.
bool replaceFile(const std::string& path, const std::string& text, mode_t mode) {
  std::string tmpl = path + ".XXXXXX";
  int fd = mkstemp(tmpl.data());
  if (fd < 0) return false;
  bool ok = true;
  size_t done = 0;
  while (ok && done < text.size()) {
    ssize_t w = write(fd, text.data() + done, text.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0)
      ok = false;
    else
      done += static_cast<size_t>(w);
  }
  ok = ok && fchmod(fd, mode) == 0 && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  ok = ok && std::rename(tmpl.c_str(), path.c_str()) == 0;
  if (!ok) unlink(tmpl.c_str());
  return ok;
}

std::string formatValue(const char* key, double v) {
  char buf[64];
  const KeyRow* row = findKey(key);
  int type = row ? row->type : kDouble;
  if (type == kInt || type == kLong)
    std::snprintf(buf, sizeof buf, "%.0lf", v);
  else if (type == kHex)
    std::snprintf(buf, sizeof buf, "%x", static_cast<unsigned>(static_cast<long long>(v)));
  else
    std::snprintf(buf, sizeof buf, "%.10lf", v);
  return buf;
}

// The rewritten form of one line (without its end), or the line itself when it is not one of
// the named keys.
std::string rewriteLine(const std::string& line, unsigned n, const char** names, const double* values) {
  static const char kKeyDelims[] = " =\t\n\r";
  static const char kValueDelims[] = " =\t\n\r;";
  size_t k0 = line.find_first_not_of(kKeyDelims);
  if (k0 == std::string::npos) return line;
  size_t k1 = line.find_first_of(kKeyDelims, k0);
  if (k1 == std::string::npos) return line;
  size_t v0 = line.find_first_not_of(kValueDelims, k1 + 1);
  if (v0 == std::string::npos) return line;
  size_t v1 = line.find_first_of(kValueDelims, v0);
  std::string key = line.substr(k0, k1 - k0);
  std::string old = line.substr(v0, v1 == std::string::npos ? std::string::npos : v1 - v0);
  for (unsigned k = 0; k < n; ++k) {
    if (names[k] && strcasecmp(names[k], key.c_str()) == 0)
      return std::string(names[k]) + " = " + formatValue(names[k], values[k]) + " ; " + old;
  }
  return line;
}

}  // namespace

namespace qconf {

int keyType(const char* key) {
  const KeyRow* r = key ? findKey(key) : nullptr;
  return r ? r->type : -1;
}

}  // namespace qconf

extern "C" int tkr_read_config_file(int slot, const char* path) {
  if (!validSlot(slot) || !path) return -1;
  size_t len = std::strlen(path);
  if (len > kPathMax) return -1;
  if (len == 0) {
    gStaging = trackerStru{};
    gStaging.model = 7300;
  } else {
    FILE* f = std::fopen(path, "r");
    if (!f) return -1;
    gStaging = trackerStru{};
    char piece[kReadPiece];
    while (std::fgets(piece, sizeof piece, f)) {
      if (parseLine(piece, gStaging) != 0) {
        std::fclose(f);
        return -2;
      }
    }
    std::fclose(f);
  }
  std::memset(gStaging.configfile, 0, sizeof gStaging.configfile);
  std::memcpy(gStaging.configfile, path, len);
  std::memcpy(&tracker[slot], &gStaging, sizeof gStaging);
  std::memcpy(aimPrmActive[slot], aimPrmReference[slot], TKR_NAIM * sizeof(double));
  std::memcpy(levelPrmActive[slot], levelPrmReference[slot], TKR_NLEVEL * sizeof(double));
  return 0;
}

extern "C" int tkr_modify_config_file(int slot, unsigned n, const char** names, const double* values) {
  if (!validSlot(slot)) return -1;
  if (n > 0 && (!names || !values)) return -1;
  for (unsigned k = 0; k < n; ++k)
    if (!std::isfinite(values[k])) return -1;
  char cfg[sizeof tracker[slot].configfile + 1] = {};
  std::memcpy(cfg, tracker[slot].configfile, sizeof tracker[slot].configfile);
  const std::string path = cfg;
  if (path.empty()) return -1;

  std::string old;
  if (!readAll(path, old)) return -1;
  struct stat st{};
  mode_t mode = stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;

  // The backup first: it holds the previous content before the file is touched.
  if (!replaceFile(backupPath(path), old, mode)) return -1;

  std::string text;
  size_t pos = 0;
  while (pos < old.size()) {
    size_t nl = old.find('\n', pos);
    size_t end = nl == std::string::npos ? old.size() : nl;
    std::string line = old.substr(pos, end - pos);
    std::string eol = nl == std::string::npos ? "" : "\n";
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
      eol = "\r" + eol;
    }
    text += rewriteLine(line, n, names, values);
    text += eol;
    pos = nl == std::string::npos ? old.size() : nl + 1;
  }
  // A link keeps pointing at the rewritten file.
  char* real = realpath(path.c_str(), nullptr);
  std::string target = real ? real : path;
  std::free(real);
  return replaceFile(target, text, mode) ? 0 : -1;
}
