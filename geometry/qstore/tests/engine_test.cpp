// The engine over SQLite: creation, primitive operations, runs with wildcards, the search
// stack, duplicate keys and their locations, compaction, and an independent reader.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "fixture.h"
#include "vorn/ui/driver.h"
#include "win/dialog.h"
#include "win/msgbox.h"

using namespace qstest;

namespace {

// Drives the storage calls against real files in a temporary folder and checks the return codes,
// the delivered records and, through a second SQLite connection, the stored rows. The Open tests
// open and close the database themselves, while the Engine tests get one already open from the Db
// fixture. Most of them fill it first, then start a run with a retrieve or first call and walk it
// with next and previous steps. Those steps work on one current search shared by the calls, so the
// order of calls within a test matters.
bool exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// A byte block under a tag with a one-byte payload marking it.
int storeBlock(const XTAG& t, uint8_t mark) {
  bytesStru* b = nullptr;
  if (int rc = bytesAlloc(&t, 1, &b)) return rc;
  *static_cast<uint8_t*>(qfeatBlock(b->data)) = mark;
  // The code is held back so that the block is freed whether or not the insert succeeded;
  // bytesInsert leaves the block with the caller.
  int rc = bytesInsert(b);
  bytesFree(b);
  return rc;
}

// Collects the numbers of a run in delivery order: bytesRetrieve starts it and bytesNext steps
// until a non-zero code. An end other than QSTORE_NOT_FOUND fails the calling test, though the
// numbers gathered so far still come back. It replaces the current search.
std::vector<uint16_t> runNumbers(const XTAG& search) {
  std::vector<uint16_t> out;
  bytesStru* b = nullptr;
  int rc = bytesRetrieve(QSTORE_MODE_TAG, &search, 0, &b);
  while (!rc) {
    out.push_back(b->tag.number);
    qfeatBlockFree(b);
    rc = bytesNext(QSTORE_MODE_TAG, &b);
  }
  EXPECT_EQ(rc, QSTORE_NOT_FOUND);
  return out;
}

// With 0 as first argument a missing file leads to a Yes/No box. Each answer gets its own Driver
// in its own scope, so the box count starts again at zero for the second attempt.
TEST(Open, CreationQuestionAnsweredByTheUser) {
  vorn::testing::TempDir dir;
  const std::string path = dir.file("no.db");
  {
    vorn::ui::Driver drv;
    // The answer is matched by part of the text: the full message checked below also ends in
    // "Create?".
    drv.answerBoxText("Tracker database not found", win::IDNO);
    EXPECT_EQ(dBaseOpen(0, path.c_str(), "no.idx", "t"), QSTORE_OPEN_FAILED);
    ASSERT_EQ(drv.boxes().size(), 1u);
    EXPECT_EQ(drv.boxes()[0].request.text, "Tracker database not found.  Create?");
    EXPECT_EQ(drv.boxes()[0].request.caption, "ERROR");
    EXPECT_EQ(drv.boxes()[0].request.type, win::MB_YESNO | win::MB_ICONQUESTION);
  }
  EXPECT_FALSE(exists(path));
  EXPECT_FALSE(exists(dir.file("no.idx")));
  {
    vorn::ui::Driver drv;
    drv.answerBoxText("Tracker database not found", win::IDYES);
    EXPECT_EQ(dBaseOpen(0, path.c_str(), "no.idx", "t"), 0);
    EXPECT_EQ(drv.boxes().size(), 1u);
  }
  EXPECT_TRUE(exists(path));
  EXPECT_FALSE(exists(dir.file("no.idx")));  // the index name is kept, no file is made
  EXPECT_EQ(dBaseClose(), 0);
  // An existing file opens without a question; a second database cannot be opened on top.
  EXPECT_EQ(dBaseOpen(0, path.c_str(), "no.idx", "t"), 0);
  // The first database is still open here, so even a request that may create the file (first
  // argument 1) fails.
  EXPECT_EQ(dBaseOpen(1, dir.file("other.db").c_str(), "o", "t"), QSTORE_OPEN_FAILED);
  EXPECT_EQ(dBaseClose(), 0);
}

// The two simple calls do not stand in for each other: opening refuses a missing file without
// making one, and creating refuses an existing one.
TEST(Open, SimpleNewAndOpenRefuse) {
  vorn::testing::TempDir dir;
  const std::string path = dir.file("x.db");
  EXPECT_EQ(dBaseSimpleOpen(path.c_str(), "i", "t"), QSTORE_OPEN_FAILED);
  EXPECT_FALSE(exists(path));
  ASSERT_EQ(dBaseSimpleNew(path.c_str(), "i", "t"), 0);
  ASSERT_EQ(storeBlock(tag(113, 55, 55, 55, "A", 1), 1), 0);
  ASSERT_EQ(dBaseClose(), 0);
  EXPECT_EQ(dBaseSimpleNew(path.c_str(), "i", "t"), QSTORE_OPEN_FAILED);
  ASSERT_EQ(dBaseSimpleOpen(path.c_str(), "i", "t"), 0);
  bytesStru* b = nullptr;
  XTAG a = tag(113, 55, 55, 55, "A", 1);
  EXPECT_EQ(bytesRetrieve(QSTORE_MODE_WHOLE, &a, 0, &b), 0);  // unchanged by the refusal
  bytesFree(b);
  EXPECT_EQ(dBaseClose(), 0);
  // A file that is not a database of ours is refused and left as it was.
  const std::string junk = dir.write("junk.db", "not a database");
  EXPECT_EQ(dBaseSimpleOpen(junk.c_str(), "i", "t"), QSTORE_OPEN_FAILED);
  EXPECT_EQ(vorn::testing::TempDir::read(junk), "not a database");
}

class Engine : public Db {};

// The key holds the number as five digits, so 10 is 00010 and its last '0' matches any digit: 10,
// 11, 15 and 19 fit, while 9 (00009) and 20 (00020) do not.
TEST_F(Engine, NumberTenRunsOverElevenToNineteen) {
  for (uint16_t n : {9, 10, 11, 15, 19, 20, 100, 101})
    ASSERT_EQ(storeBlock(tag(113, 55, 55, 55, "RUN", n), 0), 0);
  // Number 12 would fit the run, so this record stays out only because the name is compared over
  // its full padded width, not as a prefix.
  ASSERT_EQ(storeBlock(tag(113, 55, 55, 55, "RUNX", 12), 0), 0);
  EXPECT_EQ(runNumbers(tag(113, 55, 55, 55, "RUN", 10)), (std::vector<uint16_t>{10, 11, 15, 19}));
  // The wildcard number covers every number of the name; the trailing '0' rule also lets
  // number 100 run over 101.
  EXPECT_EQ(runNumbers(tag(113, 55, 55, 55, "RUN", 0)),
            (std::vector<uint16_t>{9, 10, 11, 15, 19, 20, 100, 101}));
  EXPECT_EQ(runNumbers(tag(113, 55, 55, 55, "RUN", 100)), (std::vector<uint16_t>{100, 101}));
}

// The zero type bytes, the "*" name and number 0 leave only id 1 and kind 31 fixed. The sub-type
// comes before the name in the key, which is why plane Z (66) is delivered ahead of point A (69).
TEST_F(Engine, WildcardRunVisitsEveryEntityOfIdOne) {
  const char* names[] = {"B", "A", "C"};
  for (const char* n : names) {
    gentStru* g = makeGent(featTag(QFEAT_POINT, n));
    ASSERT_EQ(gentInsert(g), 0);
  }
  gentStru* other = makeGent(featTag(QFEAT_PLANE, "Z"));
  ASSERT_EQ(gentInsert(other), 0);
  // This entity differs in its id and the byte block below in its kind, so neither may show up in
  // the run.
  XTAG id2;
  gentTag(2, QFEAT_POINT, 1, "Q", 1, &id2);
  ASSERT_EQ(gentInsert(makeGent(id2)), 0);
  ASSERT_EQ(storeBlock(tag(113, 55, 55, 55, "A", 1), 0), 0);

  XTAG all = tag(31, 0, 0, 0, "*", 0);
  std::vector<std::string> seen;
  gentStru* g = nullptr;
  int rc = gentRetrieve(QSTORE_MODE_TAG, &all, 0, &g);
  while (!rc) {
    // The label joins the first letter of the name and the sub-type byte, for example "Z66", so
    // one string shows both sort fields.
    seen.push_back(std::string(g->tag.name, 1) + std::to_string(g->tag.type[1]));
    qfeatBlockFree(g);
    rc = gentNext(QSTORE_MODE_TAG, &g);
  }
  EXPECT_EQ(rc, QSTORE_NOT_FOUND);
  EXPECT_EQ(seen, (std::vector<std::string>{"Z66", "A69", "B69", "C69"}));  // key order
}

// The step that reports the end has already moved on to Q 1. One step back therefore lands on P 3,
// not on P 2.
TEST_F(Engine, PreviousAfterTheRunEndedDeliversItsLast) {
  for (uint16_t n : {1, 2, 3}) ASSERT_EQ(storeBlock(tag(113, 55, 55, 55, "P", n), uint8_t(n)), 0);
  ASSERT_EQ(storeBlock(tag(113, 55, 55, 55, "Q", 1), 9), 0);
  XTAG run = tag(113, 55, 55, 55, "P", 0);
  bytesStru* b = nullptr;
  ASSERT_EQ(bytesRetrieve(QSTORE_MODE_WHOLE, &run, 0, &b), 0);
  bytesFree(b);
  ASSERT_EQ(bytesNext(QSTORE_MODE_WHOLE, &b), 0);
  bytesFree(b);
  ASSERT_EQ(bytesNext(QSTORE_MODE_WHOLE, &b), 0);
  bytesFree(b);
  EXPECT_EQ(bytesNext(QSTORE_MODE_WHOLE, &b), QSTORE_NOT_FOUND);  // reached "Q"
  EXPECT_EQ(b, nullptr);
  ASSERT_EQ(bytesPrev(QSTORE_MODE_WHOLE, &b), 0);
  EXPECT_EQ(b->tag.number, 3);
  EXPECT_EQ(*static_cast<uint8_t*>(qfeatBlock(b->data)), 3);
  bytesFree(b);
  // Backwards, keys outside the run are passed over; the start of the index ends it.
  ASSERT_EQ(bytesPrev(QSTORE_MODE_WHOLE, &b), 0);
  bytesFree(b);
  ASSERT_EQ(bytesPrev(QSTORE_MODE_WHOLE, &b), 0);
  EXPECT_EQ(b->tag.number, 1);
  bytesFree(b);
  EXPECT_EQ(bytesPrev(QSTORE_MODE_WHOLE, &b), QSTORE_NOT_FOUND);
}

// The second block carries mark 2, so an overwrite would change the body and an added duplicate
// would make two rows; both are ruled out.
TEST_F(Engine, UniqueInsertKeepsTheStoredRecord) {
  XTAG t = tag(113, 55, 55, 55, "U", 1);
  ASSERT_EQ(storeBlock(t, 1), 0);
  const std::string before = body(path_, t);
  EXPECT_EQ(storeBlock(t, 2), QSTORE_EXISTS);
  EXPECT_EQ(body(path_, t), before);
  EXPECT_EQ(bodies(path_, t).size(), 1u);
}

// The first two steps land on the records of kinds 114 and 127 and report QSTORE_BAD_KIND. The
// position still moves on each time, so the third call finds the end instead of the same record
// again.
TEST_F(Engine, KindsWithoutRecordFormGive200ToSteps) {
  for (uint8_t kind : {114, 127}) {
    XTAG t = tag(kind, 0, 0, 55, "RAW", 1);
    std::string rec = key(t) + "payload";
    ASSERT_EQ(dBaseINSERTU(rec.data(), rec.size(), rec.data()), 0) << int(kind);
  }
  void* b = nullptr;
  EXPECT_EQ(dBaseGETFRST(QSTORE_MODE_TAG, &b), QSTORE_BAD_KIND);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(dBaseGETNXT(QSTORE_MODE_TAG, &b), QSTORE_BAD_KIND);
  EXPECT_EQ(dBaseGETNXT(QSTORE_MODE_TAG, &b), QSTORE_NOT_FOUND);
  // Fetching by partial key does not check the kind.
  std::string k = key(tag(114, 0, 0, 55, "RAW", 1));
  ASSERT_EQ(dBaseGETPAR(QSTORE_MODE_WHOLE, k.data(), 0, &b), 0);
  // 44 bytes are the 37-byte key plus the 7 of "payload".
  EXPECT_EQ(std::string(static_cast<char*>(b), 44), k + "payload");
  free(b);
}

TEST_F(Engine, PrimitiveEdges) {
  std::string rec = key(tag(113, 55, 55, 55, "E", 1)) + std::string(6, 'x');
  // The buffer holds 43 bytes, so a size of 2^31, one more than a signed 32-bit integer can hold,
  // has to be turned down before the data is read.
  EXPECT_EQ(dBaseINSERTU(rec.data(), 0x80000000u, rec.data()), QSTORE_NO_MEMORY);
  // 20 bytes cannot even hold the 37-byte key.
  EXPECT_EQ(dBaseINSERTU(rec.data(), 20, rec.data()), QSTORE_WRITE_FAILED);
  EXPECT_EQ(dBaseDELETE(rec.data(), 12345), QSTORE_NOT_FOUND);
  // A non-null start value shows that the failing call itself clears the pointer.
  void* b = reinterpret_cast<void*>(1);
  EXPECT_EQ(dBaseGETFRST(QSTORE_MODE_WHOLE, &b), QSTORE_NOT_FOUND);
  EXPECT_EQ(b, nullptr);
  XTAG bad = tag(31, 0, 0, 0, "*", 0, 0);
  gentStru* g = nullptr;
  EXPECT_EQ(gentRetrieve(QSTORE_MODE_WHOLE, &bad, 0, &g), QSTORE_BAD_TAG);
  EXPECT_EQ(g, nullptr);
  // The count was taken right after the database was opened, so a block left behind by one of the
  // failing calls would show here.
  EXPECT_EQ(vorn::handleCount(), handles_);
}

TEST_F(Engine, SearchStackRestoresTheRun) {
  for (uint16_t n : {1, 2, 3}) ASSERT_EQ(storeBlock(tag(113, 55, 55, 55, "S", n), 0), 0);
  for (uint16_t n : {1, 2}) ASSERT_EQ(storeBlock(tag(113, 55, 55, 55, "T", n), 0), 0);
  EXPECT_EQ(dBaseSearchPop(), 0);  // empty: nothing changes
  XTAG s = tag(113, 55, 55, 55, "S", 0), t = tag(113, 55, 55, 55, "T", 0);
  bytesStru* b = nullptr;
  ASSERT_EQ(bytesRetrieve(QSTORE_MODE_WHOLE, &s, 0, &b), 0);
  bytesFree(b);
  // 25 nested saves: the stack keeps 22 entries allotted after the deep search.
  for (int i = 0; i < 25; ++i) ASSERT_EQ(dBaseSearchPush(), 0);
  // This retrieve and the step after it replace the current search with the run over T, which the
  // pops then have to undo.
  ASSERT_EQ(bytesRetrieve(QSTORE_MODE_WHOLE, &t, 0, &b), 0);
  bytesFree(b);
  ASSERT_EQ(bytesNext(QSTORE_MODE_WHOLE, &b), 0);
  bytesFree(b);
  for (int i = 0; i < 25; ++i) ASSERT_EQ(dBaseSearchPop(), 0);
  // The restored search stands on S 1, so the next step gives S 2; without the restore it would go
  // on from T 2.
  ASSERT_EQ(bytesNext(QSTORE_MODE_WHOLE, &b), 0);
  EXPECT_EQ(std::string(b->tag.name, 1), "S");
  EXPECT_EQ(b->tag.number, 2);
  bytesFree(b);
  EXPECT_EQ(dBaseSearchFree(), 0);
  EXPECT_EQ(dBaseSearchPop(), 0);
}

TEST_F(Engine, DuplicateKeysKeepTheirLocationsThroughCompaction) {
  // Three observation-group records under one key, stored as raw records.
  XTAG g = tag(125, QFEAT_POINT, 1, 55, "F", 1);
  std::string k = key(g);
  std::vector<uint32_t> locs;
  for (char c : {'a', 'b', 'c'}) {
    // 37 bytes of key and 84 of filler make a record of 121 bytes.
    std::string rec = k + std::string(87 + 34 - 37, c);
    uint32_t loc = 0;
    ASSERT_EQ(dBaseINSERT(k.data(), rec.size(), rec.data(), &loc), 0);
    uint32_t inRecord;
    // The insert writes the location into the caller's buffer at byte 42. It is copied out with
    // memcpy because that offset is not aligned for a 32-bit read.
    memcpy(&inRecord, rec.data() + 42, 4);
    EXPECT_EQ(inRecord, loc);
    locs.push_back(loc);
  }
  // Something before them in key order, and a hole, so that compaction moves them.
  ASSERT_EQ(storeBlock(tag(113, 55, 55, 55, "A", 1), 0), 0);
  ASSERT_EQ(dBaseDELETE(k.data(), locs[1]), 0);
  // Reads the two remaining bodies through another connection, then fetches each again by key and
  // the location found inside it. This works only while the embedded location and the stored one
  // agree. Byte 50 lies behind the location field and so still shows the filler letter. A failing
  // ASSERT in here leaves only the lambda, not the test.
  auto check = [&](const char* when) {
    auto all = bodies(path_, g);
    ASSERT_EQ(all.size(), 2u) << when;
    for (const std::string& b : all) {
      uint32_t loc;
      memcpy(&loc, b.data() + 42, 4);
      void* got = nullptr;
      ASSERT_EQ(dBaseGETPAR(QSTORE_MODE_WHOLE, k.data(), loc, &got), 0) << when;
      EXPECT_EQ(std::string(static_cast<char*>(got), b.size()), b) << when;
      free(got);
    }
    EXPECT_EQ(all[0][50], 'a');
    EXPECT_EQ(all[1][50], 'c');
  };
  check("before");
  // Closing compacts the file, so the second check sees the renumbered records.
  ASSERT_EQ(reopen(), 0);
  check("after");
  std::vector<uint32_t> after;
  for (const std::string& b : bodies(path_, g)) {
    uint32_t loc;
    memcpy(&loc, b.data() + 42, 4);
    after.push_back(loc);
  }
  EXPECT_EQ(after, (std::vector<uint32_t>{2, 3}));  // renumbered in key order, after "A"
}

TEST_F(Engine, PythonReadsEveryRecordUnderItsKey) {
  gentStru* p = makeGent(featTag(QFEAT_POINT, "PY"));
  ASSERT_EQ(gentInsert(p), 0);
  ASSERT_EQ(idInsert("COUNTER", 77), 0);
  ASSERT_EQ(dBaseClose(), 0);
  const std::string script = dir_.write("read.py", R"(import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
for key, loc, body in db.execute("SELECT key, location, body FROM records ORDER BY key"):
    assert body[:37] == key, (key, body[:37])
    print(key[:2].decode(), key[2], key[6:32].decode().rstrip(), key[32:].decode(), loc, len(body), body[37:].hex())
)");
  const std::string out = dir_.file("out.txt");
  // A failed assert in the script makes Python exit with a non-zero status, which fails this line.
  ASSERT_EQ(std::system(("python3 " + script + " " + path_ + " > " + out).c_str()), 0);
  const std::string text = vorn::testing::TempDir::read(out);
  // The entity's record under version 2: 90 bytes of head, 140 of point data.
  EXPECT_NE(text.find("01 31 PY 00001 1 230 "), std::string::npos) << text;
  // 47 bytes are the 37-byte key, 6 of block head and a 4-byte value; 4d000000 is 77 in
  // little-endian order. Kind 113 sorts behind kind 31, hence location 2.
  EXPECT_NE(text.find("01 113 COUNTER 00001 2 47 0400010000004d000000"), std::string::npos) << text;
  // TearDown closes the database, so the test leaves it open as it found it.
  ASSERT_EQ(dBaseOpen(1, path_.c_str(), "track.idx", "vorn"), 0);
}

}  // namespace
