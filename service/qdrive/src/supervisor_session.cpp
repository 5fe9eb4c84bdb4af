// The supervisor command set: login, and the parameter-number groups read as "NAME = value" text.
#include <cstdlib>
#include <iterator>

#include "session.h"

namespace vorn::qdrive {

namespace {

// One group member: the controller's parameter number and its kind (0 = integer).
struct Member {
  int number;
  int kind;
};
const Member kGroup0[] = {{224, 0}, {39, 0}, {11, 0}, {85, 0}, {86, 0}, {68, 0}, {162, 0}};
const Member kGroup1[] = {{219, 0}};

bool isSeparator(char c) { return c == '=' || c == ' ' || c == '\t'; }

// The first two tokens of a line split at "=", blanks and tabs; false when there are fewer.
bool twoTokens(const std::string& line, std::string& name, std::string& value) {
  std::string tokens[2];
  size_t found = 0, i = 0;
  while (found < 2 && i < line.size()) {
    while (i < line.size() && isSeparator(line[i])) ++i;
    const size_t b = i;
    while (i < line.size() && !isSeparator(line[i])) ++i;
    if (i > b) tokens[found++] = line.substr(b, i - b);
  }
  name = tokens[0];
  value = tokens[1];
  return found == 2;
}

}  // namespace

size_t CSupervisorSession::groupSize(long group) const {
  return group == 0 ? std::size(kGroup0) : std::size(kGroup1);
}

long CSupervisorSession::Login(const std::string& host, const std::string&, const std::string&) {
  if (!fitsSlot(host, kHostMax)) return TRACKER_OVERFLOW;
  if (const long r = open(host)) return r;
  return expect("user supervis", kReplyLoggedIn);
}

long CSupervisorSession::ReadGroups(const std::vector<long>& groups, TRACKER_DATA_REC* records, size_t size) {
  size_t total = 0;
  if (const long r = CountGroups(groups, &total)) return r;
  if (size < total * sizeof(TRACKER_DATA_REC)) return TRACKER_OVERFLOW;
  std::vector<const Member*> members;
  for (long g : groups) {
    if (g == 0) for (const Member& m : kGroup0) members.push_back(&m);
    else for (const Member& m : kGroup1) members.push_back(&m);
  }
  std::string text;
  for (const Member* m : members) text += std::to_string(m->number) + "\r\n";
  std::string buffer(total * 80, '\0');
  size_t got = 0;
  long r = StoreFile("\\data\\params.arg", text.data(), text.size());
  if (r == TRACKER_OK) r = RetrieveFile("\\data\\params.dat", buffer.data(), buffer.size(), &got);
  buffer.resize(got);

  // One non-empty line per member, in order.
  size_t filled = 0, pos = 0;
  while (filled < members.size()) {
    while (pos < buffer.size() && (buffer[pos] == '\r' || buffer[pos] == '\n')) ++pos;
    if (pos >= buffer.size()) break;
    const size_t e = buffer.find_first_of("\r\n", pos);
    const std::string line = buffer.substr(pos, e == std::string::npos ? std::string::npos : e - pos);
    pos = e == std::string::npos ? buffer.size() : e;
    std::string name, value;
    if (!twoTokens(line, name, value)) break;
    if (members[filled]->kind == 0) records[filled].l[0] = static_cast<int32_t>(std::strtol(value.c_str(), nullptr, 10));
    ++filled;
  }
  if (r == TRACKER_OK && filled < members.size()) return TRACKER_TRANSFER_FAILED;  // records left unfilled
  return r;
}

}  // namespace vorn::qdrive
