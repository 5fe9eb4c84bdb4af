// The parameter table, its look-ups and the parameter and argument files.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "qlinkproto/parm_files.h"
#include "qlinkproto/parm_table.h"
#include "qlinkproto/tcu_path.h"
#include "qlinkproto/values.h"

using namespace qlink;

namespace {

// Checks the parameter table and its look-ups, then the file objects that write and read parameter
// values as text lines or binary records. Most tests build entries with the helpers here, write
// them into a TransferBuffer and compare the text, or read a reply and compare the entries. The
// helpers zero each value field first, because the comparisons cover whole fields including the
// bytes a type does not use. The expected ids, counts and names come from the table itself, so
// changing the table means changing them here.
std::string text(const TransferBuffer& b) {
  return b.length() ? std::string(reinterpret_cast<const char*>(b.base()), b.length()) : std::string();
}

// A file object tied to any home file, holding the given entries.
struct TestFile : ParmFile {
  // Fills the protected members directly, so a test can pair any file number with any entries. The
  // zeroed entry added last ends the list and is not one of the given entries.
  TestFile(uint32_t file, std::vector<PARM_VALUE> list) {
    fileId_ = file;
    entries_ = std::move(list);
    PARM_VALUE end{};
    entries_.push_back(end);
  }
};

PARM_VALUE entryOf(PARMIDENT id, uint32_t type) {
  PARM_VALUE e{};
  e.id = id;
  e.type = type;
  return e;
}

// T must have exactly the width the type stores: an int16_t for an enumeration, an int32_t for a
// long. The bytes behind it stay zero.
template <class T>
PARM_VALUE entryOf(PARMIDENT id, uint32_t type, T v) {
  PARM_VALUE e = entryOf(id, type);
  std::memcpy(e.value, &v, sizeof v);
  return e;
}

// A value of the row's type that its texts carry exactly.
PARM_VALUE sampleFor(const ParmRow& r) {
  // Starts from a zeroed field, since the round trips compare all 12 bytes.
  PARM_VALUE e = entryOf(r.id, r.type);
  switch (r.type) {
    case kTypeRaw:
      // The step of 31 gives each of the 12 bytes a different value, so swapped or lost bytes show
      // up.
      for (int i = 0; i < 12; ++i) e.value[i] = static_cast<uint8_t>(r.id * 7 + i * 31);
      break;
    case kTypeFloat: {
      // A half is exact both in binary and in the six decimals written.
      const float f = static_cast<float>(r.id) + 0.5f;
      std::memcpy(e.value, &f, 4);
      break;
    }
    case kTypeDouble:
    case kTypeDouble8:
    case kTypeDouble3: {
      // Multiples of an eighth need three decimals at most, so none are lost in the text; id 1
      // gives -0.375. The sign is covered as well.
      const double d = -static_cast<double>(r.id) * 0.25 - 0.125;
      std::memcpy(e.value, &d, 8);
      break;
    }
    case kTypeShort: {
      const int16_t v = static_cast<int16_t>(-static_cast<int>(r.id));
      std::memcpy(e.value, &v, 2);
      break;
    }
    case kTypeLong: {
      // The factor takes any nonzero id beyond 16 bits, so a value cut to a short would be
      // noticed.
      const int32_t v = -static_cast<int32_t>(r.id) * 100003;
      std::memcpy(e.value, &v, 4);
      break;
    }
    case kTypeEnum: {
      int n = 0;
      while (enumList(static_cast<int>(r.enumeration))[n][0] != '\0') ++n;
      // The last name catches a list that is one entry short or shifted.
      const int16_t v = static_cast<int16_t>(n - 1);  // the last name of the list
      std::memcpy(e.value, &v, 2);
      break;
    }
    case kTypeDate: {
      // Whole days after 2000-01-01, because the date text carries no time of day. Id 1257 gives
      // 257 days, which is 2000-09-14.
      const uint32_t s = 946684800u + 86400u * (r.id % 1000);
      std::memcpy(e.value, &s, 4);
      break;
    }
    case kTypeTime: {
      // 12:30:00.5, with a fraction that six decimals hold exactly.
      const double t = 45000.5;
      std::memcpy(e.value, &t, 8);
      break;
    }
    default:
      break;  // carries no value
  }
  return e;
}

}  // namespace

TEST(ParmTable, CountsAndSpotValues) {
  // The table ends at a row whose file is 0; the count leaves that row out.
  int rows = 0;
  while (kParmTable[rows].file != 0) ++rows;
  EXPECT_EQ(rows, 485);
  std::set<uint32_t> catalogueIds;
  for (int i = 0; i < kTcuFileCount; ++i) catalogueIds.insert(kTcuFiles[i].fileId);
  for (int i = 0; i < rows; ++i) {
    const ParmRow& r = kParmTable[i];
    // Strictly less, so that the closing zero fits in the name field too.
    EXPECT_LT(std::strlen(r.name), sizeof r.name) << i;
    EXPECT_TRUE(+r.type <= 9 || +r.type == 12) << i;
    if (r.type == kTypeEnum) {
      // The unary plus gives the macro a copy of the number instead of a reference to the field.
      // The bound 21 is the number of enumeration lists.
      EXPECT_LT(+r.enumeration, 21u) << r.name;
    } else {
      // Rows of other types must keep 0 here, so the field never looks like a chosen list.
      EXPECT_EQ(+r.enumeration, 0u) << r.name;
    }
    // These two file numbers are exempt from having a catalogue entry; every other row must name a
    // file the catalogue holds.
    if (r.file != 44 && r.file != 121) {
      EXPECT_TRUE(catalogueIds.count(+r.file)) << r.name;
    }
  }
  EXPECT_STREQ(parmRowById(1231)->name, "ELCOMM7");
  EXPECT_STREQ(parmRowById(1040)->name, "MODEL");
  EXPECT_EQ(+parmRowById(1040)->type, 6u);
  EXPECT_EQ(+parmRowById(1012)->enumeration, 7u);
  EXPECT_EQ(+parmRowById(1)->file, 108u);
  EXPECT_EQ(+parmRowById(1014)->file, 44u);  // CMPLEVEL comes before the display group's CLEVEL
  EXPECT_STREQ(parmRowById(1014)->name, "CMPLEVEL");
  EXPECT_EQ(+parmRowById(41)->file, 106u);
  EXPECT_EQ(parmRowById(999), nullptr);
  EXPECT_STREQ(kParmTable[484].name, "A2DCHAN3OFFSET");
  EXPECT_EQ(+kParmTable[484].id, 1257u);
  // File number, rows expected in it and the id of its first row. File 74 stands for a file
  // without rows.
  struct Run {
    uint32_t file;
    int count;
    PARMIDENT first;
  } runs[] = {{41, 21, 1009}, {44, 20, 1009}, {40, 7, 1032}, {49, 10, 1010}, {121, 48, 88},
              {52, 33, 1060}, {58, 13, 1106}, {59, 11, 1119}, {69, 26, 1210}, {71, 12, 1246},
              {10, 2, 63}, {102, 8, 26}, {74, 0, 0}};
  for (const auto& r : runs) {
    // A start value no file can have, so a look-up that leaves the count unset fails the test.
    int n = -1;
    const ParmRow* first = parmRowsOfFile(r.file, &n);
    EXPECT_EQ(n, r.count) << +r.file;
    EXPECT_EQ(parmRowCountOfFile(+r.file), r.count) << +r.file;
    if (r.count) {
      ASSERT_NE(first, nullptr);
      EXPECT_EQ(+first->id, r.first) << +r.file;
    } else {
      // No rows means a null pointer along with the count of 0.
      EXPECT_EQ(first, nullptr);
    }
  }
  // An exact name wins over an earlier row that merely begins with it.
  EXPECT_EQ(+parmRowByNameInFile("AZKD", 58)->id, 1111u);
  EXPECT_EQ(+parmRowByNameInFile("AZKP", 58)->id, 1109u);
  EXPECT_EQ(+parmRowByNameInFile("ADMT", 121)->id, 160u);
  EXPECT_EQ(+parmRowByNameInFile("AZKD2", 58)->id, 1112u);
  EXPECT_EQ(+parmRowByNameInFile("AZKX", 58)->id, 1117u);  // an abbreviation still finds a row
  EXPECT_EQ(+parmRowByName("ELCOMM1")->id, 1225u);
  // The look-up must not reach into another file: this name exists, but not in file 40.
  EXPECT_EQ(parmRowByNameInFile("MAXOBS", 40), nullptr);
}

// Every row goes through the named form (write, then read within its home file) and the numeric
// form (write, then read into a default file) with its own type.
TEST(ParmTable, EveryRowRoundTripsThroughBothLineForms) {
  int shadowed = 0;
  std::set<PARMIDENT> shadowedIds;
  for (int i = 0; i < kParmRowCount; ++i) {
    const ParmRow& r = kParmTable[i];
    const PARM_VALUE e = sampleFor(r);
    const std::string where = std::string(r.name) + " " + std::to_string(r.id);

    // Named.
    TestFile out(r.file, {e});
    TransferBuffer buf(200);
    out.write(buf, 0);
    const std::string line = text(buf);
    // Looked up again by id, because a file can hold two rows with the same id; the line must
    // carry the name this look-up finds, which need not be that of row r.
    const ParmRow* named = parmRowByIdInFile(r.id, r.file);
    ASSERT_NE(named, nullptr) << where;
    ASSERT_EQ(line.substr(0, std::strlen(named->name) + 1), std::string(named->name) + "=") << where;
    ASSERT_EQ(line.substr(line.size() - 2), "\r\n") << where;
    // For types without a value the line is just the name, the equals sign and the line end.
    if (!typeCarriesValue(r.type)) {
      EXPECT_EQ(line, std::string(named->name) + "=\r\n") << where;
    }
    // Holds a single zeroed entry with the same id, so the bytes compared below can come only from
    // the line.
    TestFile in(r.file, {entryOf(r.id, r.type)});
    const int bad = in.readNamed(buf);
    // True when the name leads back to a different id, so the round trip cannot return to this
    // row.
    if (parmRowByNameInFile(named->name, r.file)->id != r.id) {
      // An earlier row of the same file has this name with another id (SOURCE 63 and 1002 in
      // file 10, SOURCE 53 and 1003 in file 11, CLEVEL 1031 and the second copy's CLEVEL 1014
      // in file 41): the line fills the earlier row's entry.
      EXPECT_EQ(bad, 1) << where;
      shadowedIds.insert(+r.id);
      ++shadowed;
      continue;
    }
    ASSERT_EQ(bad, 0) << where << ": " << line;
    EXPECT_TRUE(in.valid());
    EXPECT_EQ(std::memcmp(in.entries()[0].value, e.value, 12), 0) << where << ": " << line;

    // Numeric.
    TestFile num(r.file, {e});
    TransferBuffer nbuf(200);
    num.writeNumeric(nbuf, 0);
    // Tied to no file: id and type must come from the line itself.
    ParmFile back;
    ASSERT_EQ(back.readNumeric(nbuf), 0) << where << ": " << text(nbuf);
    ASSERT_EQ(back.count(), 1);
    const PARM_VALUE& got = back.entries()[0];
    EXPECT_EQ(+got.id, +r.id);
    // The numeric form writes an enumeration as its number with the type of a long, so it comes
    // back as a long.
    EXPECT_EQ(+got.type, r.type == kTypeEnum ? uint32_t{kTypeLong} : +r.type) << where;
    if (r.type == kTypeEnum) {
      // The two sides differ in width, two bytes against four, so the numbers are compared instead
      // of the raw fields.
      int16_t want;
      int32_t have;
      std::memcpy(&want, e.value, 2);
      std::memcpy(&have, got.value, 4);
      EXPECT_EQ(have, want) << where;
    } else {
      EXPECT_EQ(std::memcmp(got.value, e.value, 12), 0) << where << ": " << text(nbuf);
    }
  }
  EXPECT_EQ(shadowed, 3);
  // Naming the ids as well as their number makes a table change that trades one clash for another
  // visible.
  EXPECT_EQ(shadowedIds, (std::set<PARMIDENT>{1002, 1003, 1014}));
}

TEST(ParmFiles, WrittenLineForms) {
  // This constructor gets no length; the zeroed last entry ends the list.
  const PARM_VALUE list[] = {entryOf(1040, kTypeText), entryOf(64, kTypeDouble, 632.99), PARM_VALUE{}};
  ParmFile numeric(list);
  TransferBuffer buf(200);
  numeric.write(buf, 0);
  // Numeric lines read id=value=type. A text entry has nothing between the signs but keeps both of
  // them.
  EXPECT_EQ(text(buf), "1040==6\r\n64=632.9900000000=2\r\n");

  TestFile filter(41, {entryOf(1012, kTypeEnum, int16_t{1})});
  TransferBuffer n(100), m(100);
  filter.writeNumeric(n, 0);
  // With the same entry, the numeric form gives the number 1 and the type 5, the named form
  // FIRSTORDER.
  EXPECT_EQ(text(n), "1012=1=5\r\n");
  filter.write(m, 0);
  EXPECT_EQ(text(m), "FILTER=FIRSTORDER\r\n");

  // Id 0 given as a real entry gets a line of its own, while the end entry that TestFile adds gets
  // none.
  TestFile unknown(41, {entryOf(4242, kTypeDouble), entryOf(0, 0)});
  TransferBuffer u(100);
  unknown.write(u, 0);
  EXPECT_EQ(text(u), "**UNDEFINED PARM**\r\n**UNDEFINED PARM**\r\n");

  // Mode 1: 20-byte records.
  TransferBuffer rec(100);
  numeric.write(rec, 1);
  EXPECT_EQ(rec.recordSize(), 20u);
  // Two records of 20 bytes; the end entry is not written. The bytes must equal the entries in
  // memory.
  ASSERT_EQ(rec.length(), 40u);
  EXPECT_EQ(std::memcmp(rec.base(), list, 40), 0);

  // Magnitudes whose fixed text would not fit a line's 25-character token go in exponent form,
  // so that every written line reads back to the same value.
  const PARM_VALUE big[] = {entryOf(64, kTypeDouble, 1e24), entryOf(65, kTypeDouble, -1e308),
                            entryOf(66, kTypeFloat, 1e30f), entryOf(67, kTypeDouble, 1e12),
                            PARM_VALUE{}};
  ParmFile wide(big);
  TransferBuffer w(400);
  wide.write(w, 0);
  // The float is widened to a double before printing, hence the long digits of 1e30. 1e12 takes 24
  // characters in fixed form and so keeps it.
  EXPECT_EQ(text(w), "64=9.9999999999999998e+23=2\r\n65=-1e+308=2\r\n66=1.0000000150474662e+30=1\r\n"
                     "67=1000000000000.0000000000=2\r\n");
  // A read-only view of the bytes in w, so w has to stay unchanged while it is read.
  TransferBuffer back(w.base(), w.length());
  ParmFile reread;
  EXPECT_EQ(reread.readNumeric(back), 0);
  ASSERT_EQ(reread.count(), 4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(std::memcmp(reread.entries()[i].value, big[i].value, 8), 0) << i;

  // A line that does not fit is left out; a shorter later one still goes in.
  const PARM_VALUE two[] = {entryOf(64, kTypeDouble, 1e9), entryOf(5, kTypeLong, int32_t{7}), PARM_VALUE{}};
  ParmFile tight(two);
  // The first line needs 28 bytes and cannot fit into 16; the second needs 7.
  TransferBuffer small(16);
  tight.write(small, 0);
  EXPECT_EQ(text(small), "5=7=5\r\n");
}

TEST(ParmFiles, ReadingReplies) {
  // Each reply is given with the form to read, the file, and the expected numbers of refused lines
  // and kept entries. The control character stands in a literal of its own because a hex escape
  // would also swallow the digits 99 after it.
  struct Case {
    const char* reply;
    bool numeric;
    uint32_t file;
    int unusable;
    int entries;
  } cases[] = {
      {"1011=25=5\r\n", true, 74, 0, 1},
      {"1011=25\r\n", true, 74, 1, 0},            // three tokens
      {"1012=1=7\r\n", true, 74, 1, 0},           // enumerations only by name
      {"\r\n\r\n  \r\n1011 = 25 = 5\r\n", true, 74, 0, 1},
      {"1011=25=5=5\r\n", true, 74, 1, 0},
      {"1=123456789012345678901234567890=2\r\n", true, 74, 1, 0},  // a value cut to 25 is refused
      {"MAXOBS=25\r\n", false, 74, 1, 0},         // no named rows in \DATA\PARAMS.DAT
      {"0=25=5\r\n", true, 74, 1, 0},             // id 0 ends lists: never an entry
      {"\x02" "99=25=5\r\n", true, 74, 1, 0},      // an id that is not a number
      {"-4=25=5\r\n1011=25=5\r\n", true, 74, 1, 1},
  };
  for (const auto& c : cases) {
    TransferBuffer b(c.reply, static_cast<uint32_t>(std::strlen(c.reply)));
    ParmFile f;
    const int bad = c.numeric ? f.readNumeric(b) : f.readNamed(b);
    EXPECT_EQ(bad, c.unusable) << c.reply;
    EXPECT_EQ(f.count(), c.entries) << c.reply;
    // Failure means at least one refused line, whatever else was kept.
    EXPECT_EQ(f.failed(), c.unusable != 0);
    // Loaded says that a reply was read, even if no line of it was usable.
    EXPECT_TRUE(f.loaded());
  }
  {
    const char reply[] = "1011=25=5\r\n";
    // The subtraction leaves the closing zero of the literal out of the reply.
    TransferBuffer b(reply, sizeof reply - 1);
    ParmFile f;
    f.readNumeric(b);
    ASSERT_EQ(f.count(), 1);
    int32_t v;
    std::memcpy(&v, f.entries()[0].value, 4);
    EXPECT_EQ(f.entries()[0].id, 1011u);
    EXPECT_EQ(f.entries()[0].type, 5u);
    EXPECT_EQ(v, 25);
  }
  {
    const char reply[] = "MAXOBS=25\r\nFILTER=FIRSTORDER\r\nSTATE=MAYBE\r\nNOSUCH=1\r\n";
    TransferBuffer b(reply, sizeof reply - 1);
    ParmFile f(41);
    // The two refused lines are an enumeration name that does not exist and an unknown parameter.
    // The good lines before them are still stored.
    EXPECT_EQ(f.readNamed(b), 2);
    int32_t maxobs;
    int16_t filter;
    std::memcpy(&maxobs, f.entry(1011)->value, 4);
    std::memcpy(&filter, f.entry(1012)->value, 2);
    EXPECT_EQ(maxobs, 25);
    EXPECT_EQ(filter, 1);
    // One refused line is enough to make the file invalid, although single entries can be read.
    EXPECT_FALSE(f.valid());
  }
  {
    // An exact name is not taken for an earlier, longer one.
    const char reply[] = "AZKD=1.5\r\nAZKDOL=2.5\r\n";
    TransferBuffer b(reply, sizeof reply - 1);
    ParmFile f(58);
    EXPECT_EQ(f.readNamed(b), 0);
    double kd, kdol;
    // Both texts are exact in binary, so the doubles can be compared for equality.
    std::memcpy(&kd, f.entry(1111)->value, 8);
    std::memcpy(&kdol, f.entry(1108)->value, 8);
    EXPECT_EQ(kd, 1.5);
    EXPECT_EQ(kdol, 2.5);
  }
  {
    // A line longer than the line field is unusable as a whole, not read as two lines.
    std::string reply = std::string(95, ' ') + "1011=25=5\r\n1013=3=5\r\n";
    TransferBuffer b(reply.data(), static_cast<uint32_t>(reply.size()));
    ParmFile f;
    // One refusal for the long line, and reading resumes at the following line, whose entry is
    // kept.
    EXPECT_EQ(f.readNumeric(b), 1);
    ASSERT_EQ(f.count(), 1);
    EXPECT_EQ(f.entries()[0].id, 1013u);
  }
  {
    // More lines than the default room of 50: all are kept.
    std::string reply;
    for (int i = 1; i <= 99; ++i) reply += std::to_string(i) + "=" + std::to_string(i * 2) + "=5\r\n";
    TransferBuffer b(reply.data(), static_cast<uint32_t>(reply.size()));
    ParmFile f;
    EXPECT_EQ(f.readNumeric(b), 0);
    ASSERT_EQ(f.count(), 99);
    // One place more than the 99 entries, for the entry with id 0 that ends the copy.
    PARM_VALUE out[100];
    EXPECT_EQ(f.getEntries(out, 100), 99);
    EXPECT_EQ(+out[98].id, 99u);
    EXPECT_EQ(+out[99].id, 0u);
    PARM_VALUE few[4];
    // A short array still gets its end entry, so four places take three parameters.
    EXPECT_EQ(f.getEntries(few, 4), 3);
    EXPECT_EQ(+few[3].id, 0u);
  }
}

TEST(ParmFiles, ConstructorsAndSetValues) {
  // Built from a file number, the object has one entry per row of that file, ended by id 0, but
  // counts as unloaded until values arrive.
  ParmFile byFile(46);
  ASSERT_EQ(byFile.count(), 5);
  EXPECT_EQ(byFile.entries()[4].id, 1008u);
  EXPECT_EQ(byFile.entries()[5].id, 0u);
  EXPECT_FALSE(byFile.loaded());
  // One 12-byte field per entry, in entry order; setValues() gets no count, so the array must
  // match the five entries.
  uint8_t values[5][12] = {};
  values[2][0] = 0x42;
  byFile.setValues(values);
  EXPECT_TRUE(byFile.loaded());
  EXPECT_EQ(byFile.entries()[2].value[0], 0x42);

  // No end entry here: the length is passed as 3. The order of the ids, not of the source, decides
  // the order of the result.
  const PARM_VALUE source[] = {entryOf(7, 2, 1.0), entryOf(8, 2, 2.0), entryOf(9, 2, 3.0)};
  const PARMIDENT ids[] = {9, 5, 7, 0};
  ParmFile sel(ids, source, 3);
  ASSERT_EQ(sel.count(), 3);
  EXPECT_EQ(sel.entries()[0].id, 9u);
  // A missing id keeps its place as a zeroed id, so positions still match the request.
  EXPECT_EQ(sel.entries()[1].id, 0u);  // the source lacks 5
  EXPECT_EQ(sel.entries()[2].id, 7u);
  EXPECT_EQ(std::memcmp(&sel.entries()[2], &source[0], sizeof(PARM_VALUE)), 0);
}

TEST(ArgFiles, PauseFileWritesTheFieldsOfItsKind) {
  struct Case {
    uint32_t kind;
    const char* text;
  } cases[] = {
      {0, "TYPE=NOPAUSE\r\n"},
      {1, "TYPE=TIME\r\nDATE=01/01/2000\r\nTIME=12:30:00.500000\r\n"},
      {2, "TYPE=CONTACT\r\n"},
      {3, "TYPE=DIGIO\r\n"},
  };
  for (const auto& c : cases) {
    // Every field is filled for every kind, so a line of the wrong kind would show up in the text.
    // Delay and channel are set but expected in none of the texts.
    MEASURE_PAUSE p{};
    p.kind = c.kind;
    p.startDate = 946684800u;  // 2000-01-01 00:00:00
    // 45000.5 seconds, written as 12:30:00.500000.
    p.startTime = 12 * 3600 + 30 * 60 + 0.5;
    p.delay = 3.0;
    p.channel = 2;
    PauseArgFile f;
    f.setFrom(p);
    TransferBuffer b(400);
    f.write(b, 0);
    EXPECT_EQ(text(b), c.text);
  }
}

TEST(ArgFiles, SequenceFileSelectionsAndBlockRoundTrip) {
  // The lines expected after the common head; they depend on the kind alone and are the same for
  // both files.
  struct Case {
    uint32_t kind;
    const char* tail;
  } cases[] = {
      {0, "TYPE=NOSEQ\r\n"},
      {1, "TYPE=TIME\r\nTIME=0.2500000000\r\n"},
      {2, "TYPE=DISTANCE\r\nDISTANCE=0.0010000000\r\n"},
      {3, "TYPE=CURVATURE\r\nANGLE=0.0500000000\r\nMAXDIST=0.5000000000\r\n"},
      {4, "TYPE=SPEED\r\nEVENT=FALLING\r\nRATE=10.0000000000\r\nDELAY=0.1000000000\r\n"},
      {5,
       "TYPE=GRID\r\nCSYST=SPHERE\r\nFRO=1.0000000000\r\nFRX=2.0000000000\r\nFRY=3.0000000000\r\n"
       "C1=4.0000000000\r\nC2=5.0000000000\r\nC3=6.0000000000\r\n"},
      {6, "TYPE=CONTACT\r\n"},
      {7, "TYPE=DIGIO\r\n"},
  };
  for (uint32_t file : {41u, 44u}) {
    for (const auto& c : cases) {
      // All fields get a value whatever the kind, so the text shows which ones the kind selects
      // and the block comparison shows that the others are kept.
      MEASURE_SEQUENCE s{};
      s.kind = c.kind;
      s.maxObs = 100;
      s.filter = 1;
      s.samples = 4;
      s.compLevel = 3;
      s.time = 0.25;
      s.distance = 0.001;
      s.angle = 0.05;
      s.maxDist = 0.5;
      // Selects the second name, FALLING; csyst 2 below likewise selects SPHERE, the third.
      s.event = 1;
      s.rate = 10;
      s.delay = 0.1;
      s.csyst = 2;
      s.fro = 1, s.frx = 2, s.fry = 3, s.c1 = 4, s.c2 = 5, s.c3 = 6;
      s.state = 1;
      s.channel = 3;
      SequenceArgFile f(file);
      f.setFrom(s);
      TransferBuffer b(1000);
      // The variant decides the name of the compression line: CMPLEVEL for file 44, CLEVEL for
      // file 41.
      const int variant = file == 44 ? 1 : 0;
      f.writeSelected(b, 0, variant);
      const std::string head = std::string("MAXOBS=100\r\nFILTER=FIRSTORDER\r\nNSAMPS=4\r\n") +
                               (variant ? "CMPLEVEL=3\r\n" : "CLEVEL=3\r\n");
      EXPECT_EQ(text(b), head + c.tail) << file << " kind " << c.kind;
      MEASURE_SEQUENCE back{};
      // Filled from the entries and not from the text, so fields that were not written must come
      // back too.
      f.fillBlock(back);
      if (file == 44) back.channel = s.channel;  // group 44 has no CHANNEL entry
      // Compares every byte, so both blocks start zeroed.
      EXPECT_EQ(std::memcmp(&back, &s, sizeof s), 0) << file << " kind " << c.kind;
    }
  }
}

TEST(ArgFiles, DisplayFile) {
  DisplayArgFile d;
  const PARMIDENT ids[] = {1, 999, 0};
  // The result is the number of ids refused, here the unknown 999; the known one is kept.
  EXPECT_EQ(d.setIds(ids), 1);
  EXPECT_EQ(d.count(), 1);
  EXPECT_TRUE(d.loaded());
  EXPECT_TRUE(d.failed());
  TransferBuffer b(400);
  d.write(b);
  // Each line pairs the parameter's name with the path of the file it lives in.
  EXPECT_EQ(text(b), "POS=\\READINGS\\SERVO\\AZ\\ALLVAL.DAT\r\n");

  const PARMIDENT more[] = {7, 119, 1060, 0};
  // A second call replaces the earlier ids and clears the failed mark.
  EXPECT_EQ(d.setIds(more), 0);
  EXPECT_FALSE(d.failed());
  TransferBuffer c(400);
  d.write(c);
  EXPECT_EQ(text(c),
            "AU=\\READINGS\\QUADCELL\\A.DAT\r\nPOS=\\READINGS\\LEVEL\\LEVELRAW.DAT\r\n"
            "AZBEAMTX=\\SIGNATUR\\AIM\\PARAMS.DAT\r\n");

  // Repeated ids are not merged: 45 copies of id 1 fill the 40 places and the last five are
  // refused.
  std::vector<PARMIDENT> many(45, 1);
  many.push_back(0);
  EXPECT_EQ(d.setIds(many.data()), 5);  // room for 40
  EXPECT_EQ(d.count(), 40);
}
