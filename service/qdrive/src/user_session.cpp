// The user/password command set: named values, measurements and the value-name groups.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "session.h"

namespace vorn::qdrive {

namespace {

const char* const kGroup0[] = {"TARGET_STATE.INT_OUTPUT", "LASER.INT_OUTPUT",        "SHUTTER_STATE.INT_OUTPUT",
                               "MOTOR_STATE.INT_OUTPUT",  "CONTROL_MODE.INT_OUTPUT", "TARGET.INT_OUTPUT",
                               "ADM_STATE.INT_OUTPUT"};
const char* const kGroup1[] = {"FIRMWARE_REV.INT_OUTPUT"};

// One name that does not fit refuses the whole list. Callers check before they store anything, so
// a refused list sends nothing.
bool namesFit(const std::vector<std::string>& names) {
  for (const auto& n : names)
    if (!fitsSlot(n, kNameMax)) return false;
  return true;
}

void appendLine(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void appendLine(std::string& out, const char* format, ...) {
  // Text beyond 127 characters is cut by vsnprintf. The line end is added afterwards, so it is
  // kept even then.
  char line[128];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  out += line;
  out += "\r\n";
}

}  // namespace

// Any number other than 0 is treated as group 1, here and in ReadGroups; neither place checks the
// range itself. Group 0 has 7 names, group 1 has one.
size_t CUserSession::groupSize(long group) const { return group == 0 ? std::size(kGroup0) : std::size(kGroup1); }

long buildMeasureArgs(const std::vector<std::string>& points, const TRACKER_MEASURE_CFG_STRUCT& cfg,
                      std::string& out) {
  // After any result but TRACKER_OK, out may hold some of the lines, so a caller must not send it.
  out.clear();
  switch (cfg.start_type) {
    case 0: appendLine(out, "start_type=nopause"); break;
    case 1:
      appendLine(out, "start_type=time");
      appendLine(out, "start_date=%d/%d/%d", cfg.start_date[0], cfg.start_date[1], cfg.start_date[2]);
      // The last field is a fraction in millionths, padded to six digits: {9, 5, 3, 250} gives
      // 09:05:03.000250.
      appendLine(out, "start_time=%02d:%02d:%02d.%06d", cfg.start_time[0], cfg.start_time[1], cfg.start_time[2],
                 cfg.start_time[3]);
      break;
    case 2: appendLine(out, "start_type=digio"); break;
    default: return TRACKER_BAD_CONFIG;
  }
  switch (cfg.nth_type) {
    case 0: appendLine(out, "nth_type=noseq"); break;
    case 1:
      appendLine(out, "nth_type=time");
      appendLine(out, "obsrate=%f", cfg.obsrate);
      break;
    case 2: appendLine(out, "nth_type=digio"); break;
    case 3:
      appendLine(out, "nth_type=distance");
      appendLine(out, "distance=%f", cfg.distance);
      break;
    default: return TRACKER_BAD_CONFIG;
  }
  appendLine(out, "maxobs=%d", cfg.maxobs);
  appendLine(out, "nsamps=%d", cfg.nsamps);
  static const char* const kFilters[] = {"filter=none", "filter=firstorder", "filter=stddev"};
  // The range is checked before filter is used as an index into the table of three lines.
  if (cfg.filter < 0 || cfg.filter > 2) return TRACKER_BAD_CONFIG;
  appendLine(out, "%s", kFilters[cfg.filter]);
  if (!namesFit(points)) return TRACKER_OVERFLOW;
  for (const auto& p : points) {
    out += "point=" + p + "\r\n";
    // The size is tested after each point, so a long list stops at the first line that passes the
    // limit.
    if (out.size() > kMeasureArgsMax) return TRACKER_OVERFLOW;
  }
  return TRACKER_OK;
}

long CUserSession::Login(const std::string& host, const std::string& user, const std::string& password) {
  // All three texts are checked before open(), so a refused argument makes no connection.
  if (!fitsSlot(host, kHostMax) || !fitsSlot(user, kAccountMax) || !fitsSlot(password, kAccountMax))
    return TRACKER_OVERFLOW;
  if (const long r = open(host)) return r;
  int code = 0;
  if (const long r = command("USER " + user, &code)) return r;
  // The password is sent only if the reply to USER asks for it. Otherwise code still holds that
  // first reply, and the last line judges it.
  if (code == kReplyPasswordWanted) {
    if (const long r = command("PASS " + password, &code)) return r;
  }
  return code == kReplyLoggedIn ? long{TRACKER_OK} : MapReplyCode(code);
}

long CUserSession::ReadOneTime(const std::vector<std::string>& names, TRACKER_DATA_REC* records, size_t size) {
  // size is in bytes and may exceed the need; just the needed part is passed on. Two names with
  // 8-byte records need 16.
  if (size < names.size() * sizeof(TRACKER_DATA_REC)) return TRACKER_OVERFLOW;
  if (!namesFit(names)) return TRACKER_OVERFLOW;
  return readNamed(names, records, names.size() * sizeof(TRACKER_DATA_REC));
}

long CUserSession::WriteOneTime(const std::vector<std::string>& names, const TRACKER_DATA_REC* records,
                                size_t size) {
  if (size < names.size() * sizeof(TRACKER_DATA_REC)) return TRACKER_OVERFLOW;
  if (!namesFit(names)) return TRACKER_OVERFLOW;
  std::string list;
  for (const auto& n : names) list += n + "\r\n";
  // The names go first and the values second, in the same order, since the binary file carries no
  // names. If the list cannot be stored, the values are not sent.
  if (const long r = StoreFile("\\data\\single.arg", list.data(), list.size())) return r;
  return StoreFile("\\data\\singlbin.dat", reinterpret_cast<const char*>(records),
                   names.size() * sizeof(TRACKER_DATA_REC));
}

long CUserSession::MeasureBlock(const std::vector<std::string>& points, const TRACKER_MEASURE_CFG_STRUCT& cfg,
                                TRACKER_DATA_REC* records, uint32_t* first, uint32_t* second, size_t size) {
  // Filter 2 yields two records per point: three points need 3 * 8 * 2 = 48 bytes.
  const size_t need = points.size() * sizeof(TRACKER_DATA_REC) * (cfg.filter == 2 ? 2 : 1);
  if (size < need) return TRACKER_OVERFLOW;
  // Each call reads one block, and an open data_ marks a measurement already running. The caller
  // repeats the call while it gets TRACKER_MORE_BLOCKS, with the same points and cfg, because the
  // block size is worked out anew each time.
  if (!data_.isOpen()) {
    // First block: store the arguments and open the data transfer.
    std::string args;
    if (const long r = buildMeasureArgs(points, cfg, args)) return r;
    if (const long r = StoreFile("\\data\\measure.arg", args.data(), args.size())) return r;
    if (const long r = OpenTransfer("\\data\\measure.dat", false)) {
      // Closed so that the next call starts from the beginning and does not take a leftover socket
      // for a running measurement.
      data_.close();
      return r;
    }
  }
  char head[8];
  // blockBytes counts what arrived of this block alone. Zero at the end of the data means the
  // stream stopped cleanly between blocks.
  size_t got = 0, blockBytes = 0;
  int e = receiveAll(head, sizeof head, &got);
  blockBytes += got;
  if (e == 0 && got == sizeof head) {
    std::memcpy(first, head, 4);
    std::memcpy(second, head + 4, 4);
    e = receiveAll(reinterpret_cast<char*>(records), need, &got);
    blockBytes += got;
    if (e == 0 && got == need) return TRACKER_MORE_BLOCKS;
  }
  if (e == kWsaTimedOut) return dataFailure(e);
  const long end = EndTransfer();
  // A socket error takes precedence, then a partial block, then the result of EndTransfer. With
  // 16-byte blocks, an end after 32 bytes leaves blockBytes at 0 and returns end; an end after 20
  // leaves 4 and returns TRACKER_CLOSED.
  if (e) return MapSocketError(e);
  if (blockBytes > 0) return TRACKER_CLOSED;  // the data ended inside a block
  return end;
}

long CUserSession::ReadGroups(const std::vector<long>& groups, TRACKER_DATA_REC* records, size_t size) {
  size_t total = 0;
  if (const long r = CountGroups(groups, &total)) return r;
  if (size < total * sizeof(TRACKER_DATA_REC)) return TRACKER_OVERFLOW;
  std::vector<std::string> names;
  // Names are joined in the order asked, repeats included: {0, 1, 0} gives 7 + 1 + 7 = 15 names.
  // The total from CountGroups has to match this count, as it sets the bytes readNamed receives.
  for (long g : groups) {
    if (g == 0) names.insert(names.end(), std::begin(kGroup0), std::end(kGroup0));
    else names.insert(names.end(), std::begin(kGroup1), std::end(kGroup1));
  }
  return readNamed(names, records, total * sizeof(TRACKER_DATA_REC));
}

}  // namespace vorn::qdrive
