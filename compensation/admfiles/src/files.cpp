// Layouts of the exchange files, Qrange's "%lf" reader and the solvers' collect-file reader.
#include "vorn/admfiles/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vorn/admfiles/listio.h"
#include "vorn/assert.h"
#include "win/paths.h"

namespace vorn::admfiles {
namespace {

// Formats, stores and parses the exchange files for both sides. The text builders only return
// strings; writeReplacing then puts such a string on disk, taking its path from dataPath. In the
// other direction scanValues pulls plain numbers with fscanf, while readStartParams and
// readCollectInput go through ListReader and its line rules. Calls that can fail return false and
// write through the error pointer without checking it, so callers must pass a valid one.
constexpr const char* kTerminator = "-1.0 -1.0 -1.0 -1.0\n";

// The format must consume exactly three doubles. Three "%15.9g" fields with their separators stay
// far below 160 bytes; a longer layout would be cut off by snprintf.
void appendf(std::string* out, const char* format, double a, double b, double c) {
  char buf[160];
  std::snprintf(buf, sizeof buf, format, a, b, c);
  *out += buf;
}

// Reads errno, so it has to run before another call can change it.
std::string systemError(const std::string& path, const char* what) {
  return path + ": " + what + " (" + std::strerror(errno) + ")";
}

}  // namespace

std::string dataPath(const char* name) {
  std::string dir = vorn::dataDir();
  // The name is appended without adding a separator. An empty folder gives an empty path instead
  // of a bare name in the current directory, and writeReplacing reports that case.
  return dir.empty() ? std::string() : dir + name;
}

// Only composes the message and creates nothing. A variable that is set but empty counts as unset,
// and the first usable one of the three decides which folder is named.
std::string dataFolderError() {
  std::string where;
  if (const char* d = std::getenv("VORN_DATADIR"); d && *d) {
    where = d;
  } else if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) {
    where = std::string(x) + "/vorn";
  } else {
    const char* home = std::getenv("HOME");
    where = std::string(home ? home : "") + "/.local/share/vorn";
  }
  return "the data folder " + where + " cannot be made or is no folder; set VORN_DATADIR to a folder you can write";
}

bool writeReplacing(const std::string& path, const std::string& text, std::string* error) {
  if (path.empty()) {
    *error = dataFolderError();
    return false;
  }
  // The temporary file sits beside the target because rename replaces a file atomically only
  // within one file system. mkstemp overwrites the X's in place, so temp then holds the real name
  // for the rename and the unlink.
  std::string temp = path + ".XXXXXX";
  int fd = mkstemp(temp.data());
  if (fd < 0) {
    *error = systemError(path, "cannot be written");
    return false;
  }
  size_t done = 0;
  // write may take only part of the text, so the loop resumes at done. An interrupted call is
  // retried; another error or a zero return leaves done short, which the size check below turns
  // into a failure. Empty text skips the loop and yields an empty file.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // The data is flushed before the rename, so that after a crash the final name does not point to
  // content that never reached the disk.
  bool ok = done == text.size() && ::fsync(fd) == 0;
  // Close runs whether or not the write succeeded, and its own error counts, since some file
  // systems report a failed write only here.
  if (::close(fd) != 0) ok = false;
  if (ok && std::rename(temp.c_str(), path.c_str()) == 0) return true;
  *error = systemError(path, "cannot be written");
  ::unlink(temp.c_str());
  return false;
}

std::string startParamsText(int count, double first, double last) {
  char buf[120];
  // "%g" keeps six significant digits: 12.3456789 is written as 12.3457.
  std::snprintf(buf, sizeof buf, "%d\n%g\n%g\n", count, first, last);
  return buf;
}

std::string collect1Text(std::optional<double> coarseRange, std::span<const PointRow> rows) {
  std::string s;
  if (coarseRange) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "1.55 %15.9g -1.0\n", *coarseRange);
    s += buf;
  } else {
    s += "1.55 -1.0 -1.0\n";
  }
  // Nine significant digits are kept: 1234.56789012 becomes "     1234.56789". The constant fourth
  // column holds the place where the rewritten table carries the residual, so both layouts have
  // four values per row.
  for (const PointRow& r : rows) appendf(&s, "%15.9g %15.9g %15.9g 0.0\n", r.distance, r.phase, r.coarse);
  // readCollectInput stops at the first negative leading value, so a point with a negative
  // distance would end the table early.
  return s + kTerminator;
}

std::string collect2Text(std::span<const WeatherRow> rows) {
  std::string s;
  for (const WeatherRow& r : rows)
    appendf(&s, "%15.9g %15.9g %15.9g 0.0\n", r.temperature, r.pressure, r.humidity);
  // readCollectInput does not look for this row; it takes as many weather rows as there are
  // points, so a temperature below zero is ordinary data.
  return s + kTerminator;
}

std::string collect3Text(double mirrorPhase, std::optional<CoarsePoint> coarse) {
  std::string s;
  if (coarse) {
    appendf(&s, "%15.9g  %15.9g  %15.9g\n", mirrorPhase, coarse->distance, coarse->reading);
  } else {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%15.9g  -1.0 -1.0\n", mirrorPhase);
    s += buf;
  }
  return s + "-1.0 -1.0 -1.0 \n";
}

bool scanValues(const std::string& path, size_t count, std::vector<double>* values, std::string* error) {
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (!f) {
    *error = systemError(path, "cannot be opened");
    return false;
  }
  // The old contents go only once the file is open. After a shortage the vector holds the numbers
  // read before the end or the first text that is no number.
  values->clear();
  double v;
  while (values->size() < count && std::fscanf(f, "%lf", &v) == 1) values->push_back(v);
  std::fclose(f);
  if (values->size() < count) {
    *error = path + ": holds " + std::to_string(values->size()) + " numbers where " +
             std::to_string(count) + " are due";
    return false;
  }
  return true;
}

bool readStartParams(const std::string& path, StartParams* params, std::string* error) {
  ListReader in;
  if (!in.open(path, error)) return false;
  // The items are in file order and point straight into params, so a failed read can leave it
  // partly filled.
  const ListItem items[] = {ListItem::of(params->count), ListItem::of(params->first),
                            ListItem::of(params->last)};
  return in.read(items, error);
}

bool readCollectInput(const std::string& pointPath, const std::string& weatherPath,
                      const std::string& referencePath, CollectInput* input, std::string* error) {
  ListReader points, weather, reference;
  // All three files are opened before input is touched, so a missing one leaves the caller's data
  // unchanged. Later failures can leave it partly filled.
  if (!points.open(pointPath, error) || !weather.open(weatherPath, error) ||
      !reference.open(referencePath, error))
    return false;
  if (!points.readRow(input->header, error)) return false;
  input->points.clear();
  for (;;) {
    double row[4];
    // Tested before the row read, so a table that simply stops gets its own message instead of a
    // general read error.
    if (points.atEnd()) {
      *error = pointPath + ": no terminator row (a row whose first value is negative)";
      return false;
    }
    if (!points.readRow(row, error)) return false;
    // The terminator is recognised before the limit is checked: 1000 points and a terminator pass,
    // a 1001st point is refused. A distance of zero is still a point.
    if (row[0] < 0) break;
    if (input->points.size() == static_cast<size_t>(kMaxPoints)) {
      *error = pointPath + ": more than " + std::to_string(kMaxPoints) + " points";
      return false;
    }
    input->points.push_back(PointRow{row[0], row[1], row[2]});
  }
  if (input->points.empty()) {
    *error = pointPath + ": no point before the terminator row";
    return false;
  }
  input->weather.clear();
  // The number of points decides how many weather rows are read, which keeps both vectors the same
  // length and paired by index.
  for (size_t i = 0; i < input->points.size(); ++i) {
    double row[4];
    if (!weather.readRow(row, error)) return false;
    input->weather.push_back(WeatherRow{row[0], row[1], row[2]});
  }
  double ref[3];
  if (!reference.readRow(ref, error)) return false;
  input->mirrorPhase = ref[0];
  input->coarse = CoarsePoint{ref[1], ref[2]};
  return true;
}

std::string listText(std::span<const double> values) {
  std::string s;
  for (double v : values) s += listValue(v);
  return s;
}

std::string residualRow(double a, double b, double c, double residual) {
  // The fields are 16, 16, 16 and 15 wide, so a row has 70 characters before its line end. The
  // fixed blanks keep neighbours apart even when a field is full.
  return " " + formatE16_10(a) + "  " + formatE16_10(b) + "  " + formatE16_10(c) + "  " +
         formatF15_2(residual) + "\n";
}

std::string rewrittenCollect1Text(double wavelength, CoarsePoint coarse, std::span<const PointRow> rows,
                                  std::span<const double> fineResiduals) {
  VORN_ASSERT(rows.size() == fineResiduals.size());
  // listText puts these on three lines. With the four values of each row, a reader of N points
  // needs 3 + 4N numbers: 23 for five points, without the closing zeros.
  const double header[] = {wavelength, coarse.distance, coarse.reading};
  std::string s = listText(header);
  for (size_t i = 0; i < rows.size(); ++i)
    s += residualRow(rows[i].distance, rows[i].phase, rows[i].coarse, fineResiduals[i]);
  return s + residualRow(0, 0, 0, 0);
}

std::string rewrittenCollect2Text(std::span<const WeatherRow> rows, std::span<const double> coarseResiduals) {
  // Residuals beyond the last row are accepted and ignored here, whereas the point table demands
  // equal lengths.
  VORN_ASSERT(rows.size() <= coarseResiduals.size());
  std::string s;
  for (size_t i = 0; i < rows.size(); ++i)
    s += residualRow(rows[i].temperature, rows[i].pressure, rows[i].humidity, coarseResiduals[i]);
  return s + residualRow(0, 0, 0, 0);
}

}  // namespace vorn::admfiles
