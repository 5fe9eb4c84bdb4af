// The controller's path catalogue, TcuPath and the transfer buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>

#include "qlinkproto/tcu_path.h"
#include "qlinkproto/transfer_buffer.h"

using namespace qlink;

namespace {
std::string fullPath(uint32_t id) {
  TcuPath p(id);
  return std::string(p.pathText()) + p.fileName();
}
}  // namespace

TEST(TcuCatalogue, CountsAndTerminators) {
  int dirs = 0;
  while (kTcuDirs[dirs].name[0] != '\0') ++dirs;
  int files = 0;
  while (kTcuFiles[files].name[0] != '\0') ++files;
  EXPECT_EQ(dirs, 70);
  EXPECT_EQ(files, 141);
  std::set<uint32_t> ids;
  for (int i = 0; i < files; ++i) ids.insert(kTcuFiles[i].fileId);
  EXPECT_EQ(ids.size(), 118u);  // 1..120 without 29 and 44
  EXPECT_EQ(*ids.begin(), 1u);
  EXPECT_EQ(*ids.rbegin(), 120u);
  EXPECT_EQ(ids.count(29), 0u);
  EXPECT_EQ(ids.count(44), 0u);
  // Spot rows: the deliberate repeats keep their places.
  EXPECT_STREQ(kTcuFiles[7].name, "STATE.DAT");
  EXPECT_EQ(+kTcuFiles[8].fileId, 76u);  // CTRLMODE.DAT listed first with 76
  EXPECT_STREQ(kTcuFiles[8].name, "CTRLMODE.DAT");
  EXPECT_STREQ(kTcuDirs[69].name, "DATA");
  EXPECT_EQ(kTcuDirs[66].codes[0], 34);  // HISTORY
}

TEST(TcuPath, EdgeCasesOfThePathText) {
  TcuPath p75(75);
  EXPECT_STREQ(p75.pathText(), "\\DATA\\");
  EXPECT_STREQ(p75.fileName(), "PARAMS.ARG");
  TcuPath p62(62);
  EXPECT_STREQ(p62.pathText(), "\\SIGNATUR\\TARGET\\SPHERE\\");
  EXPECT_STREQ(p62.fileName(), "ELPARMS.DAT");
  TcuPath p0(0);
  EXPECT_STREQ(p0.fileName(), "");
  EXPECT_STREQ(p0.pathText(), "\\");
  TcuPath unknown(29);
  EXPECT_EQ(+unknown.fileId(), 0u);
  EXPECT_STREQ(unknown.fileName(), "");
  EXPECT_EQ(fullPath(18), "\\READINGS\\TEMP\\TRACKER\\DEADPATH.DAT");  // codes 7.8.9
  EXPECT_EQ(fullPath(72), "\\HISTORY\\AIM\\PARAMS.DAT");               // codes 34.22
  EXPECT_EQ(fullPath(42), "\\OPERS\\MEASURE\\MEASURE.DAT");
  EXPECT_EQ(fullPath(76), "\\STATUS\\LASER\\STATE.DAT");
}

TEST(TcuPath, SetPathCases) {
  TcuPath p;
  ASSERT_EQ(p.setPath("\\opers\\measure\\measure.dat"), 1);
  EXPECT_EQ(p.codes()[0], 15);
  EXPECT_EQ(p.codes()[1], 16);
  EXPECT_EQ(p.codes()[2], 0);
  EXPECT_EQ(+p.fileId(), 42u);

  // A failing text leaves the object unchanged.
  EXPECT_EQ(p.setPath("\\OPERS\\NOWHERE"), 0);
  EXPECT_EQ(+p.fileId(), 42u);
  EXPECT_EQ(p.codes()[1], 16);

  // A directory, then a file relative to it.
  ASSERT_EQ(p.setPath("\\READINGS\\SERVO\\AZ"), 1);
  EXPECT_EQ(+p.fileId(), 0u);
  EXPECT_EQ(p.codes()[2], 44);
  ASSERT_EQ(p.setPath("ALLVAL.DAT"), 1);
  EXPECT_EQ(+p.fileId(), 108u);

  struct Refused {
    const char* text;
  } refused[] = {
      {""},
      {"\\DATA\\PARAMS.DAT\\EXTRA"},         // names after a file
      {"\\READINGS\\A.DAT"},                // the file lives deeper
      {"\\DATA\\PARAMS.DATXXXXXXXXXXXXXXXX"},  // cut token
      {"\\\\\\\\\\\\\\\\\\\\\\\\DATA"},  // more tokens than the splitter holds
      {"\\DATA\r\nDELE \\ADMIN\\USERDATA.DAT"},
  };
  for (const auto& r : refused) {
    TcuPath q(74);
    EXPECT_EQ(q.setPath(r.text), 0) << r.text;
    EXPECT_EQ(+q.fileId(), 74u) << r.text;
  }
}

// Every file identifier gives its path text and name, and that text leads back to the same
// identifier, except where an earlier row has the very same text (30, 77) and where the file's
// codes do not match a directory of the catalogue (72).
TEST(TcuPath, EveryFileIdRoundTrips) {
  std::set<uint32_t> ids;
  for (int i = 0; i < kTcuFileCount; ++i) ids.insert(kTcuFiles[i].fileId);
  const std::map<uint32_t, uint32_t> exceptions = {{30, 107}, {77, 76}, {72, 0}};
  for (uint32_t id : ids) {
    TcuPath p(id);
    const std::string text = std::string(p.pathText()) + p.fileName();
    ASSERT_FALSE(std::string(p.fileName()).empty()) << id;
    const TcuFileRow* row = tcuFileRowById(id);
    ASSERT_NE(row, nullptr);
    EXPECT_STREQ(p.fileName(), row->name);
    TcuPath back;
    const int ok = back.setPath(text.c_str());
    auto ex = exceptions.find(id);
    if (ex == exceptions.end()) {
      ASSERT_EQ(ok, 1) << text;
      EXPECT_EQ(+back.fileId(), id) << text;
      EXPECT_EQ(std::memcmp(back.codes(), row->codes, 4), 0) << text;
    } else if (ex->second == 0) {
      EXPECT_EQ(ok, 0) << text;
    } else {
      ASSERT_EQ(ok, 1) << text;
      EXPECT_EQ(+back.fileId(), ex->second) << text;
    }
    // The lower-case text is the same path.
    std::string lower = text;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    TcuPath low;
    EXPECT_EQ(low.setPath(lower.c_str()), ok) << lower;
    EXPECT_EQ(+low.fileId(), +back.fileId()) << lower;
  }
}

TEST(TransferBuffer, LinesAndLongLines) {
  const char text[] = "first line\r\nsecond\r\n";
  TransferBuffer view(text, sizeof text - 1);
  char line[100];
  EXPECT_EQ(view.readLine(line, sizeof line), 10);
  EXPECT_STREQ(line, "first line");
  EXPECT_EQ(view.readLine(line, sizeof line), 6);
  EXPECT_STREQ(line, "second");
  EXPECT_EQ(view.readLine(line, sizeof line), -1);
  EXPECT_EQ(view.appendText("x"), -1);  // a view is never appended to

  std::string longLine(150, 'a');
  longLine[120] = 'b';
  TransferBuffer buf(400);
  ASSERT_EQ(buf.appendText(longLine.c_str()), 0);
  EXPECT_EQ(buf.nextLineLength(), 150);
  EXPECT_EQ(buf.readLine(line, 100), 99);
  EXPECT_EQ(std::strlen(line), 99u);
  EXPECT_EQ(buf.readLine(line, 100), 51);
  EXPECT_EQ(line[120 - 99], 'b');
  EXPECT_EQ(buf.readLine(line, 100), -1);

  // Ctrl-Z and NUL end lines too.
  const char odd[] = {'a', 0x1A, 'b', 0, 'c', '\n'};
  TransferBuffer oddView(odd, sizeof odd);
  int lines = 0;
  while (oddView.readLine(line, sizeof line) >= 0) ++lines;
  EXPECT_EQ(lines, 3);
}

TEST(TransferBuffer, AppendLimitsAndConsume) {
  TransferBuffer buf(200);
  ASSERT_EQ(buf.appendText(std::string(195, 'x').c_str()), 0);
  EXPECT_EQ(buf.length(), 195u);
  EXPECT_EQ(buf.appendText("12345"), -1);  // 195 + 5 reaches 200
  EXPECT_EQ(buf.length(), 195u);
  EXPECT_EQ(buf.appendText("1234"), 0);
  EXPECT_EQ(buf.length(), 199u);

  TransferBuffer rec(100);
  rec.setRecordSize(20);
  uint8_t r[20];
  for (int i = 0; i < 4; ++i) {
    std::memset(r, i + 1, sizeof r);
    EXPECT_EQ(rec.appendRecord(r), 0);
  }
  EXPECT_EQ(rec.appendRecord(r), -1);  // 80 + 20 reaches 100
  rec.consume(30);
  EXPECT_EQ(rec.length(), 50u);
  EXPECT_EQ(rec.base()[0], 2);   // byte 30 was in record 2
  EXPECT_EQ(rec.base()[10], 3);
  rec.consume(50);
  EXPECT_EQ(rec.length(), 0u);
  EXPECT_EQ(rec.recordSize(), 20u);
  EXPECT_EQ(rec.contents(), nullptr);
}

TEST(TransferBuffer, ReceiveAndSendPairs) {
  TransferBuffer buf(16);
  uint8_t* at = nullptr;
  ASSERT_EQ(buf.freeSpace(&at), 16);
  std::memcpy(at, "hello world", 11);
  buf.commit(11);
  EXPECT_EQ(buf.length(), 11u);
  EXPECT_EQ(buf.freeSpace(&at), 5);
  buf.commit(100);  // never beyond the capacity
  EXPECT_EQ(buf.length(), 16u);
  EXPECT_EQ(buf.freeSpace(&at), 0);
  buf.commit(-5);
  EXPECT_EQ(buf.length(), 11u);

  buf.rewind();
  const uint8_t* out = nullptr;
  EXPECT_EQ(buf.unsent(&out), 11);
  EXPECT_EQ(out, buf.base());
  buf.advance(6);
  EXPECT_EQ(buf.unsent(&out), 5);
  EXPECT_EQ(std::memcmp(out, "world", 5), 0);
  buf.advance(50);
  EXPECT_EQ(buf.unsent(&out), 0);
}
