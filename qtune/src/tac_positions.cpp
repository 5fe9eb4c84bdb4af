// The TAC run's nominal positions: built-in tables or the user's cal.ini sections.
#include "vorn/qtune/tac_positions.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "vorn/qtune/cal_ini.h"
#include "vorn/qtune/program.h"
#include "win/msgbox.h"

namespace vorn::qtune {

namespace {

using Table = std::array<std::vector<TacNominal>, kKindCount>;

// Built-in rows {Hor, HorFar, Low, High} of part 1 and part 2, per mount.
const Table kUprightPart1 = {{{{6, -130, 90}, {6, -45, 90}, {6, 45, 90}, {6, 130, 90}}, {}, {{2, 90, 135}, {2, -90, 135}}, {}}};
// A row is distance in metres, azimuth and zenith angle in degrees. Zenith 90 is level, 135 points
// below the tracker and 45 above it.
const Table kUprightPart2 = {{{{6, 0, 90}},
                              {{10, 90, 90}, {10, 0, 90}, {10, -90, 90}},
                              {{2, 20, 135}},
                              {{0.65, 90, 45}, {0.65, -90, 45}, {0.65, 0, 45}}}};
// The side mount has no built-in far positions in either part, so Advance skips stage 2 for it
// even when far points are switched on.
const Table kSidePart1 = {{{{6, 0, 45}, {6, 0, 65}, {6, 0, 110}, {6, 0, 135}}, {}, {{2, -45, 45}, {2, -45, 135}}, {}}};
const Table kSidePart2 = {{{{6, 0, 90}}, {}, {{2, -45, 90}}, {{1, 45, 45}, {1, 45, 90}, {1, 45, 135}}}};

// Indexed by kind, so the order must match the kind constants and the rows of the tables.
const char* const kKindKey[kKindCount] = {"Hor", "HorFar", "Low", "High"};

// A whole token as a finite number.
bool number(const std::string& t, double& out) {
  if (t.empty()) return false;
  // strtod stops at the first character it cannot use; requiring the end of the token there
  // rejects "6m", and isfinite rejects "inf" and "nan".
  char* end = nullptr;
  out = std::strtod(t.c_str(), &end);
  return end && *end == '\0' && std::isfinite(out);
}

// Three numbers at the front of the value (anything after them is ignored).
bool threeNumbers(const std::string& value, TacNominal& out) {
  // Tokens are split at white space, so "6 -130 90 front" is accepted while "6,-130,90" is a
  // single token and fails.
  std::istringstream in(value);
  std::string t[3];
  for (auto& s : t)
    if (!(in >> s)) return false;
  return number(t[0], out[0]) && number(t[1], out[1]) && number(t[2], out[2]);
}

void join(Table& into, const Table& more) {
  for (int k = 0; k < kKindCount; ++k) {
    auto& l = into[static_cast<size_t>(k)];
    const auto& m = more[static_cast<size_t>(k)];
    // Appends within each kind, so a combined run measures the part 1 positions of a kind before
    // those of part 2.
    l.insert(l.end(), m.begin(), m.end());
  }
}

// Reads one section's kinds, keys <kind>1..<kind>last. 0, or the failing message shown.
int readSection(int sectionPart, const std::vector<int>& kinds, int last, Table& out, win::HWND owner) {
  // Gives names such as TAC_PART_1, or SIDE_TAC_PART_1 when the tracker is not mounted vertically.
  const std::string section = std::string(gVerticalMount ? "" : "SIDE_") + "TAC_PART_" + std::to_string(sectionPart);
  for (int kind : kinds) {
    auto& list = out[static_cast<size_t>(kind)];
    for (int i = 1; i <= last; ++i) {
      const std::string value = CalPositionText(section, kKindKey[kind] + std::to_string(i));
      TacNominal p{};
      if (!threeNumbers(value, p)) {
        // Looked at only when three numbers could not be read. A non-zero start, as in "6 45", is
        // an incomplete entry and fails the whole setup instead of quietly shortening the list.
        if (LeadingReal(value) == 0.0) break;  // 0 (or no key) ends the list
        char text[200];
        std::snprintf(text, sizeof text, "%s%d %s", (std::string("User TAC nominal position (") + kKindKey[kind]).c_str(),
                      i, sectionPart == 1 ? ") of Part 1 in cal.ini is not correct." : ") of Part 2 in cal.ini is not correct.");
        win::MessageBox(owner, text, "", win::MB_OK);
        return 1;
      }
      // Checked before the append, so a list read here stays within the limit.
      if (static_cast<int>(list.size()) >= kMaxKindPositions) {
        vorn::ui::MessageBoxRes(owner, 61260, 0, win::MB_OK);
        return 1;
      }
      list.push_back(p);
    }
  }
  return 0;
}

}  // namespace

// An upper bound for sizing the tables: far positions count even when they are switched off, and
// the two mirror stages add one each. The built-in upright part 2 gives 1 + 3 + 1 + 3 + 2 = 10.
int TacPositions::measurementCount() const {
  int n = 0;
  for (const auto& l : list) n += static_cast<int>(l.size());
  return n + (mirrorCount > 0 ? 2 : 0);
}

// Part 0 is both parts together. Returns 0, or 1 after showing a message; out is written at the
// very end, so a failure leaves it unchanged.
int SetUpPositions(int part, TacPositions& out, win::HWND owner) {
  if (part < 0 || part > 2) {
    vorn::ui::MessageBoxRes(owner, 61252, 0, win::MB_OK);
    return 1;
  }
  const int defaultTac = CalInt(calkey::kDefaultTAC);
  // A mount value of 1 rules out far points, whatever the setting says.
  const int measFar = gVerticalMount == 1 ? 0 : CalInt(calkey::kMeasFarPoint);
  Table t{};
  // Built-in tables need both the default setting and no user positions; otherwise cal.ini is read
  // and must pass the limits below.
  if (defaultTac != 0 && gUserPositions == 0) {
    const Table& p1 = gVerticalMount ? kUprightPart1 : kSidePart1;
    const Table& p2 = gVerticalMount ? kUprightPart2 : kSidePart2;
    if (part != 2) join(t, p1);
    if (part != 1) join(t, p2);
  } else {
    Table first{}, second{};
    if (part != 2 && readSection(1, {kKindHor, kKindLow}, 20, first, owner) != 0) return 1;
    if (part != 1 && readSection(2, {kKindHor, kKindLow, kKindHigh, kKindHorFar}, 50, second, owner) != 0) return 1;
    join(t, first);
    join(t, second);
    // Joined lists of part 0 keep the limit of a kind, too.
    for (const auto& l : t)
      if (static_cast<int>(l.size()) > kMaxKindPositions) {
        vorn::ui::MessageBoxRes(owner, 61260, 0, win::MB_OK);
        return 1;
      }
    // Minimums for parts 0, 1 and 2 are 3, 3, 1 horizontal, 3, 2, 1 low and 3, 0, 3 high. The
    // first kind that falls short decides the message.
    const int minHor = part == 2 ? 1 : 3, minLow = part == 0 ? 3 : part == 1 ? 2 : 1, minHigh = part == 1 ? 0 : 3;
    const unsigned horMsg = part == 2 ? 61266 : 61264, lowMsg = part == 0 ? 61263 : part == 1 ? 61265 : 61267;
    unsigned fail = 0;
    if (static_cast<int>(t[kKindHor].size()) < minHor) fail = horMsg;
    else if (static_cast<int>(t[kKindLow].size()) < minLow) fail = lowMsg;
    else if (static_cast<int>(t[kKindHigh].size()) < minHigh) fail = 61262;
    if (fail) {
      vorn::ui::MessageBoxRes(owner, fail, 0, win::MB_OK);
      return 1;
    }
  }
  out.list = t;
  out.measFarPoint = measFar;
  out.mirrorCount = part == 1 ? 0 : 3;
  // Unlike measurementCount, this leaves out the mirrors and any far positions that are switched
  // off: the built-in upright part 2 without far points gives 1 + 1 + 3 = 5.
  out.total = out.count(kKindHor) + out.count(kKindLow) + out.count(kKindHigh) + (measFar ? out.count(kKindHorFar) : 0);
  return 0;
}

}  // namespace vorn::qtune
