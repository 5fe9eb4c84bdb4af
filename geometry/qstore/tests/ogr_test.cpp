// Observation groups: records against golden bytes in the current and older layouts, round
// trips with fresh handles, the store held by tag and location, the kind's operations, the
// walks over a feature's and a station's groups, the upgrade of older records, the rename of a
// feature with its groups, and kills inside an update and an upgrade.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "fixture.h"
#include "win/clock.h"

namespace vorn::qstore {
extern void (*g_faultPoint)(const char* point);
}

using namespace qstest;

namespace {

XTAG gtag(const char* name, uint16_t number = 1, uint8_t type = QFEAT_POINT, uint16_t id = 1) {
  XTAG t;
  ogrTag(id, type, 1, name, number, &t);
  return t;
}

template <class T>
T* at(uint32_t slot) {
  return static_cast<T*>(qfeatBlock(slot));
}

// A group (not held) with recognisable bytes everywhere.
ogrStru* makeGroup(const XTAG& t, uint8_t device, uint32_t n, gentStru* station, uint16_t extra = 0,
                   uint8_t seed = 1) {
  ogrStru* g = nullptr;
  EXPECT_EQ(ogrCreate(&t, device, station, n, &g), 0);
  for (int i = 0; i < 4; ++i) g->fields35[i] = static_cast<uint8_t>(seed + 10 + i);
  g->created = 1767225600.0 + seed;
  g->byte51 = static_cast<uint8_t>(seed + 20);
  g->fields56[0] = static_cast<uint8_t>(seed + 30);
  g->fields56[1] = static_cast<uint8_t>(seed + 31);
  for (uint32_t i = 0; i < n; ++i) {
    at<uint8_t>(g->used)[i] = static_cast<uint8_t>(i % 3 != 2);
    at<double>(g->times)[i] = 0.5 * i + seed;
    for (int k = 0; k < 3; ++k) at<double>(g->uncertainties)[3 * i + k] = 1e-6 * (k + 1) + i;
  }
  const uint32_t x = ogrObsSize(device);
  for (uint32_t b = 0; b < n * x; ++b) at<uint8_t>(g->observations)[b] = static_cast<uint8_t>(b * 7 + seed);
  if (extra) {
    auto* p = static_cast<uint8_t*>(qfeatBlockAlloc(extra));
    for (int i = 0; i < extra; ++i) p[i] = static_cast<uint8_t>(0x60 + i);
    g->extra = qfeatHandleOf(p);
    g->extraLength = extra;
  }
  return g;
}

template <class V>
void put(std::string& r, V v) {
  r.append(reinterpret_cast<const char*>(&v), sizeof v);
}

// Golden bytes from the layout tables. The older layout has no uncertainties slot, stores no
// angle observation records, no uncertainties and no reserved bytes; `stationTag` stands for
// the station's tag when given.
std::string golden(const ogrStru* g, bool old = false, const XTAG* stationTag = nullptr) {
  const gentStru* s = at<gentStru>(g->station);
  std::string r = key(g->tag);
  put(r, g->device);
  r.append(reinterpret_cast<const char*>(g->fields35), 4);
  put(r, g->location);
  put(r, g->created);
  put(r, g->byte51);
  put(r, uint32_t{s ? 1u : 0u});
  r.append(reinterpret_cast<const char*>(g->fields56), 2);
  const uint32_t n = g->count;
  put(r, n);
  const uint32_t x = old ? (g->device == 121 ? 80 : g->device == 130 ? 24 : 0) : ogrObsSize(g->device);
  put(r, uint32_t{n ? 1u : 0u});
  put(r, uint32_t{n && ogrObsSize(g->device) ? 1u : 0u});
  put(r, uint32_t{n ? 1u : 0u});
  put(r, g->extraLength);
  put(r, uint32_t{g->extraLength ? 1u : 0u});
  if (!old) put(r, uint32_t{n ? 1u : 0u});
  EXPECT_EQ(r.size(), old ? 83u : 87u);
  if (s) r.append(reinterpret_cast<const char*>(stationTag ? stationTag : &s->tag), 34);
  r.append(at<char>(g->used), n);
  if (x) r.append(at<char>(g->observations), n * x);
  r.append(at<char>(g->times), n * 8);
  if (!old) r.append(at<char>(g->uncertainties), n * 24);
  if (g->extraLength) r.append(at<char>(g->extra), g->extraLength);
  if (!old && !s) r.append(34, '\0');
  return r;
}

std::string packed(const ogrStru* g) {
  std::string r(ogrSize(g) + 3 + 34, '\x55');
  ogrPack(g, r.data());
  return r;
}

void expectSame(const ogrStru* a, const ogrStru* b, bool blocksFresh = true) {
  EXPECT_EQ(std::memcmp(&a->tag, &b->tag, sizeof(XTAG)), 0);
  EXPECT_EQ(a->device, b->device);
  EXPECT_EQ(std::memcmp(a->fields35, b->fields35, 4), 0);
  EXPECT_EQ(+a->created, +b->created);
  EXPECT_EQ(a->byte51, b->byte51);
  EXPECT_EQ(+a->station, +b->station);  // the same held station
  EXPECT_EQ(std::memcmp(a->fields56, b->fields56, 2), 0);
  ASSERT_EQ(+a->count, +b->count);
  EXPECT_EQ(+a->extraLength, +b->extraLength);
  const uint64_t n = a->count;
  auto same = [&](uint32_t p, uint32_t q, uint64_t bytes) {
    if (!bytes) return;
    if (blocksFresh) {
      EXPECT_NE(p, q);
    }
    ASSERT_TRUE(at<char>(p) && at<char>(q));
    EXPECT_EQ(std::memcmp(at<char>(p), at<char>(q), bytes), 0);
  };
  same(a->used, b->used, n);
  same(a->observations, b->observations, n * ogrObsSize(a->device));
  same(a->times, b->times, n * 8);
  same(a->uncertainties, b->uncertainties, n * 24);
  same(a->extra, b->extra, a->extraLength);
}

ogrStru* unpackNew(const std::string& r, int* rc, bool old = false) {
  auto* g = static_cast<ogrStru*>(qfeatBlockAlloc(sizeof(ogrStru)));
  *rc = old ? ogrUnpackOld(r.data(), g) : ogrUnpack(r.data(), g);
  return *rc ? nullptr : g;
}

class OgrRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    station_ = makeGent(featTag(QFEAT_STATION, "STATION 01"));
  }
  void TearDown() override { gentDestroy(station_); }
  gentStru* station_ = nullptr;
};

TEST_F(OgrRecords, GoldenBytesAndRoundTrips) {
  struct Case {
    uint8_t device;
    uint32_t n;
    bool station;
    uint16_t extra;
    size_t length;
  } cases[] = {
      {130, 10, true, 0, 691},   // 87 + 34 + 10 × 57
      {130, 10, false, 0, 691},  // the same length; the last 34 bytes carry nothing
      {129, 3, true, 5, 121 + 3 * 57 + 5},
      {121, 2, true, 0, 121 + 2 * 113},
      {7, 4, false, 2, 121 + 4 * 33 + 2},  // another device: 33 bytes per observation
      {130, 0, true, 9, 130},
  };
  for (const Case& c : cases) {
    ogrStru* g = makeGroup(gtag("REC"), c.device, c.n, c.station ? station_ : nullptr, c.extra);
    g->location = 0x01020304;
    EXPECT_EQ(ogrSize(g) + 3 + 34, c.length);
    const std::string r = packed(g);
    ASSERT_EQ(r.size(), c.length);
    EXPECT_EQ(r, golden(g)) << int(c.device) << " " << c.n;
    int rc = 0;
    ogrStru* back = unpackNew(r, &rc);
    ASSERT_EQ(rc, 0);
    expectSame(g, back);
    EXPECT_EQ(+back->location, 0x01020304u);
    ogrFree(back);
    ogrFree(g);
  }
}

TEST_F(OgrRecords, OlderLayoutsReadWithZeroedAngleRecordsAndUncertainties) {
  const uint32_t before = vorn::handleCount();
  for (uint8_t device : {121, 129, 130}) {
    ogrStru* g = makeGroup(gtag("OLD"), device, 4, station_, 3);
    const std::string r = golden(g, true);
    // Older angle group: the use flags are followed directly by the time offsets.
    if (device == 129) {
      ASSERT_EQ(r.size(), 83u + 34 + 4 * 9 + 3);
      double t0;
      std::memcpy(&t0, r.data() + 83 + 34 + 4, 8);
      EXPECT_EQ(t0, at<double>(g->times)[0]);
    }
    int rc = 0;
    ogrStru* back = unpackNew(r, &rc, true);
    ASSERT_EQ(rc, 0) << int(device);
    if (device == 129) std::memset(at<char>(g->observations), 0, 4 * 24);
    std::memset(at<char>(g->uncertainties), 0, 4 * 24);
    expectSame(g, back);
    ogrFree(back);
    ogrFree(g);
  }
  EXPECT_EQ(vorn::handleCount(), before);
}

TEST_F(OgrRecords, ShortRecordsUnknownStationsAndHugeCounts) {
  ogrStru* g = makeGroup(gtag("S"), 130, 3, station_, 4);
  const std::string r = packed(g);
  const uint32_t before = vorn::handleCount();
  for (uint32_t len : {0u, 86u, 87u + 33, static_cast<uint32_t>(r.size()) - 35}) {
    auto* back = static_cast<ogrStru*>(qfeatBlockAlloc(sizeof(ogrStru)));
    EXPECT_EQ(dbUnpackRecordN(QSTORE_KIND_OGR, r.data(), len, back), 3) << len;
  }
  // A count whose record length would wrap 32 bits gives 6; one the record cannot hold is a
  // short record (3); neither allots its blocks.
  std::string huge = r;
  for (auto [n, want] : {std::pair<uint32_t, int>{0x7FFFFFFF, 6}, {1000, 3}}) {
    std::memcpy(huge.data() + 61, &n, 4);
    auto* back = static_cast<ogrStru*>(qfeatBlockAlloc(sizeof(ogrStru)));
    EXPECT_EQ(dbUnpackRecordN(QSTORE_KIND_OGR, huge.data(), huge.size(), back), want) << n;
  }
  // A station that is not loaded.
  gentStru* other = makeGent(featTag(QFEAT_STATION, "GONE 9"));
  ogrStru* lost = makeGroup(gtag("S"), 130, 1, other);
  const std::string lr = packed(lost);
  ogrFree(lost);
  gentDestroy(other);
  int rc = 0;
  EXPECT_EQ(unpackNew(lr, &rc), nullptr);
  EXPECT_EQ(rc, QSTORE_NO_STATION);
  EXPECT_EQ(vorn::handleCount(), before);
  // Counts whose record length would wrap 32 bits are refused when the group is made.
  ogrStru* none = nullptr;
  EXPECT_EQ(ogrAlloc(&g->tag, 130, 0x7FFFFFFF, &none), 6);
  EXPECT_EQ(ogrAlloc(&g->tag, 121, 40000000, &none), 6);
  EXPECT_EQ(none, nullptr);
  ogrFree(g);
}

class Ogrs : public Db {
 protected:
  void SetUp() override {
    Db::SetUp();
    station2_ = makeGent(featTag(QFEAT_STATION, "STATION 2"));
    station3_ = makeGent(featTag(QFEAT_STATION, "STATION 3"));
    ASSERT_EQ(gentInsert(station2_), 0);
    ASSERT_EQ(gentInsert(station3_), 0);
  }
  // The station held after a reopen.
  gentStru* held(const char* name) {
    XTAG t = featTag(QFEAT_STATION, name);
    return gentAlias(&t);
  }
  gentStru* station2_ = nullptr;
  gentStru* station3_ = nullptr;
  vorn::clock::VirtualClock clock_;
};

TEST_F(Ogrs, StoreHoldsByTagAndLocation) {
  ogrStru* a = makeGroup(gtag("P"), 130, 2, station2_);
  ogrStru* b = makeGroup(gtag("P"), 130, 2, station2_);
  ASSERT_EQ(ogrInsert(a), 0);
  ASSERT_EQ(ogrInsert(b), 0);
  EXPECT_NE(+a->location, +b->location);
  ASSERT_EQ(ogrPush(&a), 0);
  ASSERT_EQ(ogrPush(&b), 0);
  EXPECT_EQ(qstore_numOgrs, 2);
  EXPECT_EQ(ogrAlias(&a->tag, a->location), a);
  EXPECT_EQ(ogrAlias(&b->tag, b->location), b);
  EXPECT_EQ(ogrAlias(&a->tag, 0), nullptr);
  // A retrieve at a's location hands back the held group with one more reference.
  ogrStru* r = nullptr;
  ASSERT_EQ(ogrRetrieve(QSTORE_MODE_WHOLE, &a->tag, a->location, &r), 0);
  EXPECT_EQ(r, a);
  EXPECT_EQ(qstore_ogrLock[0], 2);
  // Deleting a group held twice keeps its record; the last reference removes it.
  ASSERT_EQ(ogrDelete(a), 0);
  EXPECT_EQ(bodies(path_, a->tag).size(), 2u);
  ASSERT_EQ(ogrDelete(a), 0);
  EXPECT_EQ(bodies(path_, b->tag).size(), 1u);
  EXPECT_EQ(qstore_numOgrs, 1);
  // A retrieve with an invalid tag gives 115 and allots nothing.
  XTAG bad = gtag("P");
  bad.id = 0;  // an id of 0 goes only with a kind of 0
  EXPECT_EQ(ogrRetrieve(QSTORE_MODE_WHOLE, &bad, 0, &r), QSTORE_BAD_TAG);
  EXPECT_EQ(r, nullptr);
  ASSERT_EQ(ogrDestroy(b), 0);
  EXPECT_EQ(qstore_numOgrs, 0);
  // A clone owns its blocks.
  ogrStru* c = makeGroup(gtag("C"), 121, 3, station3_, 7);
  ogrStru* d = nullptr;
  XTAG ct = gtag("CLONE");
  ASSERT_EQ(ogrClone(&ct, c, &d), 0);
  EXPECT_EQ(std::memcmp(&d->tag, &ct, sizeof ct), 0);
  d->tag = c->tag;
  expectSame(c, d);
  ogrFree(c);
  ogrFree(d);
}

TEST_F(Ogrs, ArrayGivesAFeaturesGroupsEarliestFirst) {
  gentStru* f = makeGent(featTag(QFEAT_POINT, "F", 10));
  gentStru* f11 = makeGent(featTag(QFEAT_POINT, "F", 11));
  uint32_t n = 9;
  ogrStru** arr = reinterpret_cast<ogrStru**>(1);
  EXPECT_EQ(ogrArray(f, 0, &n, &arr), QSTORE_NOT_FOUND);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(arr, nullptr);
  // Made in the order tracker, level, angle; stored in the reverse order.
  std::vector<ogrStru*> made;
  for (uint8_t device : {130, 121, 129}) {
    ogrStru* g = nullptr;
    const XTAG ft = gtag("F", 10);
    ASSERT_EQ(ogrCreate(&ft, device, station2_, 1, &g), 0);
    made.push_back(g);
    vorn::clock::advance(5000);
  }
  EXPECT_EQ(+made[1]->created, +made[0]->created + 5);
  for (size_t i = made.size(); i-- > 0;) ASSERT_EQ(ogrInsert(made[i]), 0);
  ogrStru* other = makeGroup(gtag("F", 11), 130, 1, station2_);  // feature 11: not F 10's
  other->created = 0;
  ASSERT_EQ(ogrInsert(other), 0);
  ASSERT_EQ(ogrArray(f, 0, &n, &arr), 0);
  ASSERT_EQ(n, 3u);
  for (uint32_t i = 0; i < n; ++i) {
    EXPECT_EQ(arr[i]->device, made[i]->device);
    EXPECT_EQ(+arr[i]->location, +made[i]->location);
    EXPECT_EQ(arr[i], ogrAlias(&arr[i]->tag, +arr[i]->location));
    ogrDestroy(arr[i]);
  }
  free(arr);
  ASSERT_EQ(ogrArray(f, 129, &n, &arr), 0);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(arr[0]->device, 129);
  ogrDestroy(arr[0]);
  free(arr);
  ASSERT_EQ(ogrArray(f11, 121, &n, &arr), QSTORE_NOT_FOUND);
  EXPECT_EQ(qstore_numOgrs, 0);
  for (ogrStru* g : made) ogrFree(g);
  ogrFree(other);
  gentDestroy(f);
  gentDestroy(f11);
}

// Every group record's location and record bytes 42-45, read through a connection of its own.
std::vector<std::pair<uint32_t, uint32_t>> ownLocations(const std::string& path) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, "SELECT location, body FROM records WHERE substr(key, 3, 1) = x'7d' ORDER BY key, location", -1,
                     &s, nullptr);
  while (sqlite3_step(s) == SQLITE_ROW) {
    uint32_t own = 0;
    std::memcpy(&own, static_cast<const char*>(sqlite3_column_blob(s, 1)) + 42, 4);
    out.emplace_back(static_cast<uint32_t>(sqlite3_column_int64(s, 0)), own);
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  return out;
}

TEST_F(Ogrs, UpdateMovesAGroupAndReopenKeepsOwnLocations) {
  gentStru* pad = makeGent(featTag(QFEAT_POINT, "A"));
  ASSERT_EQ(gentInsert(pad), 0);  // locations change at the compaction
  ogrStru* g = makeGroup(gtag("U"), 130, 5, station2_);
  ogrStru* h = makeGroup(gtag("U"), 121, 2, station3_);
  ASSERT_EQ(ogrInsert(g), 0);
  ASSERT_EQ(ogrInsert(h), 0);
  ASSERT_EQ(ogrPush(&g), 0);
  const uint32_t old = g->location;
  at<double>(g->times)[0] = 42.0;
  ASSERT_EQ(ogrUpdate(g), 0);
  EXPECT_NE(+g->location, old);
  EXPECT_EQ(ogrAlias(&g->tag, g->location), g);
  ogrStru* r = nullptr;
  EXPECT_EQ(ogrRetrieve(QSTORE_MODE_HEAD, &g->tag, old, &r), QSTORE_NOT_FOUND);
  ASSERT_EQ(ogrRetrieve(QSTORE_MODE_WHOLE, &g->tag, g->location, &r), 0);
  EXPECT_EQ(r, g);
  ogrDestroy(r);
  EXPECT_EQ(bodies(path_, g->tag).size(), 2u);
  ogrStru* never = makeGroup(gtag("U"), 130, 1, station2_);
  EXPECT_EQ(ogrUpdate(never), QSTORE_NOT_FOUND);  // never stored: nothing replaced
  ogrFree(never);
  ogrDestroy(g);
  ogrFree(h);
  ASSERT_EQ(reopen(), 0);
  auto locs = ownLocations(path_);
  ASSERT_EQ(locs.size(), 2u);
  for (auto [loc, own] : locs) EXPECT_EQ(loc, own);
  // Found after the reopen at its own location, with the update's data and the held station.
  ogrStru* back = nullptr;
  XTAG t = gtag("U");
  ASSERT_EQ(ogrRetrieve(QSTORE_MODE_WHOLE, &t, 0, &back), 0);
  EXPECT_EQ(+back->location, locs[0].first);
  ogrStru* second = nullptr;
  ASSERT_EQ(ogrNext(QSTORE_MODE_WHOLE, &second), 0);
  ogrStru* tracker = back->device == 130 ? back : second;
  EXPECT_EQ(at<double>(tracker->times)[0], 42.0);
  EXPECT_EQ(at<gentStru>(tracker->station), held("STATION 2"));
  ogrDestroy(back);
  ogrDestroy(second);
}

TEST_F(Ogrs, PurgeRemovesGroupsOfId1EvenHeldOnes) {
  ogrStru* a = makeGroup(gtag("Q"), 130, 1, station2_);
  ogrStru* b = makeGroup(gtag("Q", 1, QFEAT_POINT, 2), 130, 1, station2_);
  ASSERT_EQ(ogrInsert(a), 0);
  ASSERT_EQ(ogrInsert(b), 0);
  ASSERT_EQ(ogrPush(&a), 0);  // held by a caller
  ASSERT_EQ(dBasePurgeObs(), 0);
  EXPECT_TRUE(bodies(path_, a->tag).empty());
  EXPECT_EQ(bodies(path_, b->tag).size(), 1u);
  ogrDestroy(a);
  ogrFree(b);
}

TEST_F(Ogrs, StationChoiceByNumber) {
  gentStru* plain = makeGent(featTag(QFEAT_STATION, "NONUMBER"));
  ogrStru* g3 = makeGroup(gtag("S"), 130, 2, station3_);
  ogrStru* g2 = makeGroup(gtag("S"), 130, 2, station2_);
  ogrStru* unused = makeGroup(gtag("S"), 130, 2, station2_);
  std::memset(at<char>(unused->used), 0, 2);
  gentStru* out = nullptr;
  ogrStru* both[] = {g3, g2};
  ASSERT_EQ(ogrStation(2, both, &out), 0);
  EXPECT_EQ(out, station2_);
  ogrStru* onlyUsed3[] = {g3, unused};
  ASSERT_EQ(ogrStation(2, onlyUsed3, &out), 0);
  EXPECT_EQ(out, station3_);  // a group with no used observation is not considered
  ASSERT_EQ(ogrStation(0, both, &out), 0);
  EXPECT_EQ(out, nullptr);
  ogrStru* bad = makeGroup(gtag("S"), 130, 1, plain);
  ogrStru* withBad[] = {g2, bad};
  EXPECT_EQ(ogrStation(2, withBad, &out), QSTORE_BAD_TAG);
  // A name of exactly 26 characters has no terminator: a terminated copy is read.
  gentStru* full = makeGent(featTag(QFEAT_STATION, "STATION                  7"));
  ogrStru* fg = makeGroup(gtag("S"), 130, 1, full);
  ogrStru* one[] = {fg};
  ASSERT_EQ(ogrStation(1, one, &out), 0);
  EXPECT_EQ(out, full);
  for (ogrStru* g : {g3, g2, unused, bad, fg}) ogrFree(g);
  gentDestroy(plain);
  gentDestroy(full);
}

TEST_F(Ogrs, StationWalksDeleteAndSetUncertainties) {
  ogrStru* a = makeGroup(gtag("W"), 130, 3, station2_);
  ogrStru* b = makeGroup(gtag("W", 2), 121, 2, station3_);
  ogrStru* c = makeGroup(gtag("X"), 129, 1, station2_);
  ogrStru* d = makeGroup(gtag("X"), 130, 1, nullptr);
  for (ogrStru* g : {a, b, c, d}) ASSERT_EQ(ogrInsert(g), 0);
  ASSERT_EQ(ogrPush(&c), 0);  // a held group follows the change
  const double u[3] = {0.1, 0.2, 0.3};
  uint32_t n = 0;
  ASSERT_EQ(ogrSetStationUncertainties("STATION 2", &n, u), 0);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(std::memcmp(at<double>(c->uncertainties), u, 24), 0);
  EXPECT_EQ(bodies(path_, c->tag).size(), 2u);
  EXPECT_EQ(ogrAlias(&c->tag, c->location), c);
  ogrStru* back = nullptr;
  ASSERT_EQ(ogrRetrieve(QSTORE_MODE_WHOLE, &a->tag, 0, &back), 0);
  for (uint32_t k = 0; k < 3; ++k) EXPECT_EQ(std::memcmp(at<double>(back->uncertainties) + 3 * k, u, 24), 0);
  EXPECT_NE(+back->location, +a->location);
  ogrDestroy(back);
  EXPECT_EQ(body(path_, b->tag), golden(b));  // the other station's group is untouched
  ASSERT_EQ(ogrDeleteStation("STATION 2", &n), 0);
  EXPECT_EQ(n, 2u);
  EXPECT_TRUE(bodies(path_, a->tag).empty());
  EXPECT_EQ(bodies(path_, c->tag).size(), 1u);  // the group without station stays
  EXPECT_EQ(bodies(path_, b->tag).size(), 1u);
  ASSERT_EQ(ogrDeleteStation("NOBODY", &n), 0);
  EXPECT_EQ(n, 0u);
  ogrDestroy(c);
  for (ogrStru* g : {a, b, d}) ogrFree(g);
}

void putRaw(const std::string& r) {
  uint32_t loc = 0;
  std::string copy = r;
  ASSERT_EQ(dBaseINSERT(copy.data(), copy.size(), copy.data(), &loc), 0);
}

// Older records as a former version stored them: the station's tag is that of a feature
// whose name has other characters at 9-10; level groups are named "@LEVEL" + a character.
struct OldCase {
  ogrStru* g;
  XTAG oldStation;
};

TEST_F(Ogrs, UpgradeConvertsOnlyOlderRecords) {
  EXPECT_EQ(ogrUpgrade(0), 0);  // no group record
  gentStru* st = makeGent(featTag(QFEAT_STATION, "STATION 01"));
  ASSERT_EQ(gentInsert(st), 0);
  XTAG oldSt = featTag(QFEAT_POINT, "STATION 77");
  std::vector<ogrStru*> olds;
  olds.push_back(makeGroup(gtag("@LEVELX"), 121, 3, st, 4, 1));
  olds.push_back(makeGroup(gtag("ANG"), 129, 2, st, 0, 2));
  olds.push_back(makeGroup(gtag("TRK"), 130, 4, st, 0, 3));
  olds.push_back(makeGroup(gtag("NOST"), 130, 2, nullptr, 1, 4));
  for (ogrStru* g : olds) putRaw(golden(g, true, &oldSt));
  ogrStru* current = makeGroup(gtag("CUR"), 130, 2, station2_, 3, 5);
  ASSERT_EQ(ogrInsert(current), 0);
  const std::string currentBytes = body(path_, current->tag);
  ASSERT_EQ(ogrUpgrade(0), 0);
  EXPECT_EQ(body(path_, current->tag), currentBytes);
  EXPECT_TRUE(bodies(path_, olds[0]->tag).empty());  // renamed "@LEVEL "
  for (ogrStru* g : olds) {
    // The Part's current record: zero uncertainties, zeroed angle records, the station found
    // under its upgraded tag, "@LEVEL" names with a blank and a first time offset of 0.
    std::memset(at<char>(g->uncertainties), 0, g->count * 24);
    if (g->device == 129) std::memset(at<char>(g->observations), 0, g->count * 24);
    if (std::memcmp(g->tag.name, "@LEVEL", 6) == 0) {
      g->tag.name[6] = ' ';
      at<double>(g->times)[0] = 0;
    }
    auto got = bodies(path_, g->tag);
    ASSERT_EQ(got.size(), 1u) << g->tag.name;
    uint32_t loc;
    std::memcpy(&loc, got[0].data() + 42, 4);
    g->location = loc;
    EXPECT_EQ(got[0], golden(g)) << std::string(g->tag.name, 8);
  }
  // A second run changes no byte.
  std::vector<std::string> after;
  for (ogrStru* g : olds) after.push_back(body(path_, g->tag));
  ASSERT_EQ(ogrUpgrade(0), 0);
  for (size_t i = 0; i < olds.size(); ++i) EXPECT_EQ(body(path_, olds[i]->tag), after[i]);
  for (ogrStru* g : olds) ogrFree(g);
  ogrFree(current);
}

TEST_F(Ogrs, UpgradeReportsAMissingStationAndChangesNothing) {
  XTAG ghost = featTag(QFEAT_POINT, "GHOST 77");
  gentStru* st = makeGent(featTag(QFEAT_STATION, "GHOST 01"));
  ogrStru* ok = makeGroup(gtag("A"), 130, 1, nullptr);
  ogrStru* lost = makeGroup(gtag("B"), 130, 1, st);
  gentDestroy(st);  // never stored: not loaded
  lost->station = 0;
  const std::string okOld = golden(ok, true);
  putRaw(okOld);
  std::string lostOld = golden(lost, true);
  // The same group with a station slot and a tag of a station that is not loaded.
  const uint32_t one = 1;
  lostOld.replace(55, 4, reinterpret_cast<const char*>(&one), 4);
  lostOld.insert(83, reinterpret_cast<const char*>(&ghost), 34);
  putRaw(lostOld);
  EXPECT_EQ(ogrUpgrade(0), QSTORE_NO_STATION);
  auto a = bodies(path_, ok->tag);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].substr(46), okOld.substr(46));  // still the older record
  EXPECT_EQ(bodies(path_, lost->tag)[0].size(), lostOld.size());
  ogrFree(ok);
  ogrFree(lost);
}

TEST_F(Ogrs, RenameMovesAFeatureWithItsGroups) {
  std::vector<gentStru*> feats;
  for (uint16_t n : {1, 2, 3}) {
    feats.push_back(makeGent(featTag(QFEAT_POINT, "OLDNAME", n)));
    ASSERT_EQ(gentInsert(feats.back()), 0);
  }
  ogrStru* g1 = makeGroup(gtag("OLDNAME", 1), 130, 2, station2_);
  ogrStru* g2 = makeGroup(gtag("OLDNAME", 3), 129, 1, station3_);
  ASSERT_EQ(ogrInsert(g1), 0);
  ASSERT_EQ(ogrInsert(g2), 0);
  ASSERT_EQ(ogrPush(&g1), 0);  // held: renamed in memory too
  XTAG t = feats[0]->tag;
  ASSERT_EQ(tagRename("NEWNAME", &t), 0);
  EXPECT_EQ(std::string(t.name, 7), "NEWNAME");
  for (gentStru* f : feats) EXPECT_EQ(std::string(f->tag.name, 7), "NEWNAME");
  EXPECT_EQ(std::string(g1->tag.name, 7), "NEWNAME");
  EXPECT_EQ(ogrAlias(&g1->tag, g1->location), g1);
  EXPECT_EQ(qstore_numOgrs, 1);  // the rename's own references are given back
  for (uint16_t n : {1, 2, 3}) {
    EXPECT_TRUE(body(path_, featTag(QFEAT_POINT, "OLDNAME", n)).empty());
    EXPECT_FALSE(body(path_, featTag(QFEAT_POINT, "NEWNAME", n)).empty());
  }
  EXPECT_TRUE(bodies(path_, gtag("OLDNAME", 1)).empty());
  EXPECT_TRUE(bodies(path_, gtag("OLDNAME", 3)).empty());
  EXPECT_EQ(bodies(path_, gtag("NEWNAME", 1)).size(), 1u);
  EXPECT_EQ(bodies(path_, gtag("NEWNAME", 3)).size(), 1u);
  gentStru* none = nullptr;
  XTAG old = featTag(QFEAT_POINT, "OLDNAME", 1);
  EXPECT_EQ(gentRetrieve(QSTORE_MODE_WHOLE, &old, 0, &none), QSTORE_NOT_FOUND);
  ogrStru* ng = nullptr;
  XTAG og = gtag("OLDNAME", 1);
  EXPECT_EQ(ogrRetrieve(QSTORE_MODE_WHOLE, &og, 0, &ng), QSTORE_NOT_FOUND);
  // The groups alone, by their own kind.
  XTAG gt = gtag("NEWNAME", 3);
  ASSERT_EQ(tagRename("THIRD", &gt), 0);
  EXPECT_EQ(bodies(path_, gtag("THIRD", 3)).size(), 1u);
  EXPECT_EQ(bodies(path_, gtag("THIRD", 1)).size(), 1u);  // every number
  ogrDestroy(g1);
  ogrFree(g2);
}

// Kills inside one composed operation: after the kill the file holds every old record.
int g_killAt = 0;
const char* g_point = nullptr;
void killAt(const char* p) {
  if (std::strcmp(p, g_point) == 0 && --g_killAt == 0) raise(SIGKILL);
}

template <class Op>
void killInside(const std::string& path, const char* point, int at, Op op) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (dBaseOpen(1, path.c_str(), "track.idx", "vorn")) _exit(2);
    g_point = point;
    g_killAt = at;
    vorn::qstore::g_faultPoint = killAt;
    op();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << point << " " << at;
}

TEST_F(Ogrs, KilledUpdateAndUpgradeLeaveOldRecords) {
  gentStru* st = makeGent(featTag(QFEAT_STATION, "STATION 01"));
  ASSERT_EQ(gentInsert(st), 0);
  ogrStru* g = makeGroup(gtag("K"), 130, 3, station2_);
  ASSERT_EQ(ogrInsert(g), 0);
  std::vector<ogrStru*> olds;
  for (uint16_t n : {1, 2, 3}) olds.push_back(makeGroup(gtag("OLD", n), 130, n, st, n, n));
  for (ogrStru* o : olds) putRaw(golden(o, true));
  auto snapshot = [&] {
    std::vector<std::vector<std::string>> s;
    s.push_back(bodies(path_, g->tag));
    for (ogrStru* o : olds) s.push_back(bodies(path_, o->tag));
    return s;
  };
  const auto before = snapshot();
  const uint32_t location = g->location;
  ASSERT_EQ(dBaseClose(), 0);
  killInside(path_, "ogr-update", 1, [&] {
    ogrStru* r = nullptr;
    XTAG t = gtag("K");
    if (ogrRetrieve(QSTORE_MODE_WHOLE, &t, location, &r)) _exit(3);
    at<double>(r->times)[0] = 99;
    ogrUpdate(r);
  });
  for (int k : {1, 3}) killInside(path_, "upgrade", k, [] { ogrUpgrade(0); });
  ASSERT_EQ(dBaseOpen(1, path_.c_str(), "track.idx", "vorn"), 0);  // rolls the journal back
  EXPECT_EQ(snapshot(), before);
  // Run to the end, the same operations give the new records.
  ASSERT_EQ(ogrUpgrade(0), 0);
  for (ogrStru* o : olds) EXPECT_EQ(bodies(path_, o->tag)[0].size(), ogrSize(o) + 37);
  for (ogrStru* o : olds) ogrFree(o);
  ogrFree(g);
}

}  // namespace
