// The tracker configuration file: reading it into a slot and rewriting chosen values with a
// backup of the previous file.
#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>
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

// The record being read; copied into the slot only when the whole file was read.
trackerStru gStaging;

void storeDouble(trackerStru& rec, const KeyRow& row, double v) {
  size_t off = row.field == kAimField ? offsetof(trackerStru, aim) : offsetof(trackerStru, level);
  std::memcpy(reinterpret_cast<char*>(&rec) + off + sizeof(double) * row.index, &v, sizeof v);
}

// sscanf of one item that must take the whole value ("1.5abc" is refused).
template <typename T>
bool scanWhole(const char* value, const char* format, T* out) {
  char fmt[16];
  std::snprintf(fmt, sizeof fmt, "%s%%n", format);
  int used = -1;
  return std::sscanf(value, fmt, out, &used) == 1 && used >= 0 && value[used] == '\0';
}

// Scans value with the row's type into the staging record; false unless exactly one item
// converts from the whole value (non-finite numbers are refused).
bool scanValue(const KeyRow& row, const char* value, trackerStru& rec) {
  switch (row.type) {
    case kLong: {
      long long v;
      if (!scanWhole(value, "%lli", &v)) return false;
      if (row.field == kModelField)
        rec.model = static_cast<int32_t>(v);
      else
        storeDouble(rec, row, static_cast<double>(v));
      return true;
    }
    case kDouble:
    case kLongDouble: {
      long double v;
      if (!scanWhole(value, "%Lf", &v) || !std::isfinite(static_cast<double>(v))) return false;
      storeDouble(rec, row, static_cast<double>(v));
      return true;
    }
    case kWord: {
      // A word longer than the field is cut; the path replaces it in any case.
      char word[kPathMax + 1] = {};
      if (std::sscanf(value, "%85s", word) != 1) return false;
      std::memcpy(rec.configfile, word, sizeof rec.configfile);
      return true;
    }
    case kInt:
    case kHex: {
      int v = 0;
      unsigned u = 0;
      if (!(row.type == kInt ? scanWhole(value, "%i", &v) : scanWhole(value, "%x", &u))) return false;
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

// One line as the reader sees it. Every byte that is neither a letter, a digit, a punctuation
// mark nor the blank counts as a blank (tab, vertical tab, carriage return, the bytes of a
// byte-order mark or of a no-break space); the line ends at its first semicolon and its first
// equals sign separates like a blank. Offsets are into the raw line: the reader maps byte to byte.
struct LineView {
  size_t keyBegin = std::string::npos;  // npos: nothing but blanks and comment
  std::string key;                      // lower-cased
  std::vector<std::string> values;      // the value tokens, lower-cased
  size_t valueBegin = 0, valueEnd = 0;  // raw span from the first to the end of the last token
};

LineView splitLine(std::string_view raw) {
  std::string s(raw);
  for (char& c : s) {
    const unsigned char u = static_cast<unsigned char>(c);
    c = (std::isalnum(u) || std::ispunct(u) || u == ' ') ? static_cast<char>(std::tolower(u)) : ' ';
  }
  if (size_t semi = s.find(';'); semi != std::string::npos) s.resize(semi);
  if (size_t eq = s.find('='); eq != std::string::npos) s[eq] = ' ';
  LineView v;
  size_t pos = 0;
  while ((pos = s.find_first_not_of(' ', pos)) != std::string::npos) {
    const size_t end = std::min(s.find(' ', pos), s.size());
    if (v.keyBegin == std::string::npos) {
      v.keyBegin = pos;
      v.key = s.substr(pos, end - pos);
    } else {
      if (v.values.empty()) v.valueBegin = pos;
      v.values.push_back(s.substr(pos, end - pos));
      v.valueEnd = end;
    }
    pos = end;
  }
  return v;
}

// One line of the file: 0 handled or skipped, -2 bad key or value.
int parseLine(std::string_view raw, trackerStru& rec) {
  const LineView v = splitLine(raw);
  if (v.keyBegin == std::string::npos) return 0;
  const KeyRow* row = findKey(v.key.c_str());
  if (!row) return -2;
  // Exactly one value: a key alone or a value with trailing text ("1 2") is refused.
  if (v.values.size() != 1 || !scanValue(*row, v.values[0].c_str(), rec)) return -2;
  return 0;
}

// The lines of a text: each without its line feed and carriage return, which go to eol.
template <typename Fn>
void forEachLine(const std::string& text, Fn&& fn) {
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    const size_t end = nl == std::string::npos ? text.size() : nl;
    std::string_view line(text.data() + pos, end - pos);
    std::string_view eol = nl == std::string::npos ? std::string_view{} : std::string_view("\n");
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
      eol = nl == std::string::npos ? std::string_view("\r") : std::string_view("\r\n");
    }
    fn(line, eol);
    pos = end + 1;
  }
}

bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa{}, sb{};
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// Backup path: the last character of the extension replaced by '0', or '0' appended; a '0'
// more while that would name the file itself (an extension that already ends in '0', links).
std::string backupPath(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  size_t dot = path.find_last_of('.');
  std::string b = path;
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
    b.back() = '0';
  else
    b += '0';
  for (int guard = 0; guard < 8 && (b == path || sameFile(b, path)); ++guard) b += '0';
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

// Temporary files of a rewrite: "<file>.rewrite-" and six characters of mkstemp.
constexpr char kTempTag[] = ".rewrite-";

// Removes the temporaries that a rewrite of path killed part-way left beside it.
void removeStaleTemporaries(const std::string& path) {
  namespace fs = std::filesystem;
  const fs::path p(path);
  const std::string prefix = p.filename().string() + kTempTag;
  std::error_code ec;
  fs::path dir = p.parent_path();
  if (dir.empty()) dir = ".";
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
    if (!std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }))
      continue;
    if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
    fs::remove(it->path(), ec);
  }
}

// Writes text to a temporary file beside path and renames it over path only when the whole
// text is on disk; the previous file stays as it was on any failure.
bool replaceFile(const std::string& path, const std::string& text, mode_t mode) {
  removeStaleTemporaries(path);
  std::string tmpl = path + kTempTag + "XXXXXX";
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

// The value as the key's row writes it; false when the row cannot hold it (a word key,
// a non-integral or out-of-range value for an integer key).
bool formatValue(const KeyRow& row, double v, std::string& out) {
  char buf[400];
  switch (row.type) {
    case kWord:
      return false;
    case kInt:
    case kLong:
    case kHex: {
      if (v != std::nearbyint(v)) return false;
      const bool fits = row.type == kInt    ? v >= INT32_MIN && v <= INT32_MAX
                        : row.type == kHex  ? v >= 0 && v <= UINT32_MAX
                                            : std::fabs(v) < 9.2e18;
      if (!fits) return false;
      if (row.type == kHex)
        std::snprintf(buf, sizeof buf, "%x", static_cast<unsigned>(v));
      else
        std::snprintf(buf, sizeof buf, "%.0lf", v);
      break;
    }
    default:
      std::snprintf(buf, sizeof buf, "%.10lf", v);
      break;
  }
  out = buf;
  return true;
}

// The line that sets a key: "name = value", with " ; old" when there was an old value.
std::string settingLine(const char* name, const std::string& value, std::string_view old) {
  std::string line = std::string(name) + " = " + value;
  if (!old.empty()) line.append(" ; ").append(old);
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
    std::string text;
    if (!readAll(path, text)) return -1;
    gStaging = trackerStru{};
    // Lines are read whole, however long, and split exactly as the rewrite splits them.
    int rc = 0;
    forEachLine(text, [&](std::string_view line, std::string_view) {
      if (rc == 0) rc = parseLine(line, gStaging);
    });
    if (rc != 0) return rc;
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
  // Every value is formatted before anything is touched: a key that cannot be written fails
  // the whole call.
  std::vector<std::string> formatted(n);
  for (unsigned k = 0; k < n; ++k) {
    const KeyRow* row = names[k] ? findKey(names[k]) : nullptr;
    if (!row || !std::isfinite(values[k]) || !formatValue(*row, values[k], formatted[k])) return -1;
  }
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

  // The first of equal names wins, as in a lookup.
  auto firstName = [&](const std::string& key) -> int {
    for (unsigned k = 0; k < n; ++k)
      if (strcasecmp(names[k], key.c_str()) == 0) return static_cast<int>(k);
    return -1;
  };
  std::vector<bool> stored(n, false);
  std::string text;
  std::string_view fileEol;  // the file's own line end: that of its last ended line
  forEachLine(old, [&](std::string_view line, std::string_view eol) {
    if (eol.size() && eol.back() == '\n') fileEol = eol;
    const LineView v = splitLine(line);
    const int k = v.keyBegin == std::string::npos ? -1 : firstName(v.key);
    if (k < 0) {
      text.append(line);
    } else {
      // What stood before the key (a byte-order mark, blanks) stays, less an equals sign: the
      // line's first one separates, and the new line brings its own. The old value becomes the
      // comment, the old comment goes.
      const std::string_view oldValue =
          v.values.empty() ? std::string_view{} : line.substr(v.valueBegin, v.valueEnd - v.valueBegin);
      std::string lead(line.substr(0, v.keyBegin));
      lead.erase(std::remove(lead.begin(), lead.end(), '='), lead.end());
      text.append(lead).append(settingLine(names[k], formatted[k], oldValue));
      stored[k] = true;
    }
    text.append(eol);
  });
  // Keys that the file lacks are appended in its own line format.
  if (fileEol.empty()) fileEol = "\n";
  for (unsigned k = 0; k < n; ++k) {
    const int first = firstName(names[k]);
    if (static_cast<unsigned>(first) != k || stored[k]) continue;
    if (!text.empty() && text.back() != '\n') text.append(fileEol);
    text.append(settingLine(names[k], formatted[k], {})).append(fileEol);
    stored[k] = true;
  }
  // A link keeps pointing at the rewritten file.
  char* real = realpath(path.c_str(), nullptr);
  std::string target = real ? real : path;
  std::free(real);
  return replaceFile(target, text, mode) ? 0 : -1;
}
