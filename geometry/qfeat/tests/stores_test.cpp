// Store semantics of entities, datums, values, station records, offsets and tables; object
// lists.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Qfeat32.h"
#include "win/handles.h"

namespace {

XTAG point(const char* name, uint16_t number = 1, uint8_t set = 1) {
  XTAG t;
  gentTag(1, QFEAT_POINT, set, name, number, &t);
  return t;
}

// The record is allocated but not stored. It belongs to the caller until gentPush takes it, and
// one that is never stored must be freed with gentFree or gentDestroy.
gentStru* alloc(const XTAG& t) {
  gentStru* g = nullptr;
  EXPECT_EQ(gentAlloc(&t, 1, &g), 0);
  return g;
}

TEST(GentStore, EqualTagsShareOneRecord) {
  XTAG t = point("P1");
  gentStru* a = alloc(t);
  gentStru* b = alloc(t);
  // gentPush takes the address of the pointer because it may redirect it to a stored record with
  // an equal tag.
  ASSERT_EQ(gentPush(&a), 0);
  gentStru* keep = a;
  ASSERT_EQ(gentPush(&b), 0);  // b is freed, b now designates a
  EXPECT_EQ(b, keep);
  ASSERT_EQ(qfeat_numFeatures, 1);
  EXPECT_EQ(qfeat_feature[0], keep);
  // Each successful push counts as one reference, whichever record it was made with.
  EXPECT_EQ(qfeat_featLock[0], 2);
  EXPECT_EQ(gentAlias(&t), keep);
  EXPECT_EQ(gentIndex(keep), 0);

  // With two references the pop lowers the count to 1 and reports QFEAT_REFERENCED. The nonzero
  // code does not mean that nothing changed: the next pop removes the record.
  EXPECT_EQ(gentPop(keep), QFEAT_REFERENCED);
  EXPECT_EQ(qfeat_numFeatures, 1);
  EXPECT_EQ(gentPop(keep), 0);  // leaves the store, stays allocated
  EXPECT_EQ(qfeat_numFeatures, 0);
  EXPECT_EQ(gentAlias(&t), nullptr);
  // The result equals that of the stored record above. An index means "found" only when it is
  // below the count.
  EXPECT_EQ(gentIndex(keep), 0);  // the count when absent
  EXPECT_EQ(+keep->tag.number, 1);  // still readable
  EXPECT_EQ(gentPop(keep), 0);     // not stored: nothing changes
  gentFree(keep);
}

TEST(GentStore, OversizedDataIsRefused) {
  const uint32_t handles = vorn::handleCount();
  const int32_t features = qfeat_numFeatures;
  XTAG t;
  gentTag(1, QFEAT_CURVE, 1, "HUGE", 1, &t);
  for (uint32_t version : {0u, 2u}) {
    setDataStructureVersion(version);
    // Starting from a non-null value proves that the calls below set the result to null when they
    // fail. The size is chosen just past the limit: 0x0AAAAAAB * 24 = 2^32 + 8, which would wrap
    // to 8 in 32 bits.
    gentStru* g = reinterpret_cast<gentStru*>(1);
    // 0x0AAAAAAB points of 24 bytes need more than 2^32 - 1 bytes.
    EXPECT_EQ(gentAlloc(&t, 0x0AAAAAABu, &g), QFEAT_NO_MEMORY) << version;
    EXPECT_EQ(g, nullptr);
    EXPECT_EQ(gentCreate(&t, 0, nullptr, nullptr, UINT32_MAX, &g), QFEAT_NO_MEMORY);
    EXPECT_EQ(g, nullptr);
  }
  // The version is global, so it is put back to 2, the initial value that other tests expect.
  setDataStructureVersion(2);
  EXPECT_EQ(qfeat_numFeatures, features);
  // A refused request must not leave a block behind, so the number of handles is as before.
  EXPECT_EQ(vorn::handleCount(), handles);
}

// gentDestroy returns 0 both when it lowers the count and when it frees the record. Unlike
// gentPop, it does not tell the caller whether references remain.
TEST(GentStore, DestroyLowersAndFreesAtZero) {
  uint32_t before = vorn::handleCount();
  XTAG t = point("P2");
  gentStru* a = alloc(t);
  ASSERT_EQ(gentPush(&a), 0);
  ASSERT_EQ(gentPush(&a), 0);  // the same record again
  EXPECT_EQ(qfeat_featLock[0], 2);
  EXPECT_EQ(gentDestroy(a), 0);  // still referenced: 0, stays
  EXPECT_EQ(qfeat_numFeatures, 1);
  EXPECT_EQ(gentDestroy(a), 0);  // freed
  EXPECT_EQ(qfeat_numFeatures, 0);
  // Once the last record goes, the array of the store is released too, which the handle count at
  // the end relies on.
  EXPECT_EQ(qfeat_feature, nullptr);
  gentStru* loose = alloc(point("LOOSE"));
  EXPECT_EQ(gentDestroy(loose), 0);  // an unstored record is freed too
  EXPECT_EQ(vorn::handleCount(), before);
}

TEST(GentStore, RemovalKeepsOrderOfOthers) {
  gentStru* g[4];
  const char* names[] = {"A", "B", "C", "D"};
  for (int i = 0; i < 4; ++i) {
    XTAG t = point(names[i]);
    g[i] = alloc(t);
    ASSERT_EQ(gentPush(&g[i]), 0);
  }
  // The second reference to C makes its count differ from the others. After B is removed, slot 1
  // must hold both C and the count 2, which shows that the two arrays move together.
  gentPush(&g[2]);
  ASSERT_EQ(gentDestroy(g[1]), 0);
  ASSERT_EQ(qfeat_numFeatures, 3);
  EXPECT_EQ(qfeat_feature[0], g[0]);
  EXPECT_EQ(qfeat_feature[1], g[2]);
  EXPECT_EQ(qfeat_featLock[1], 2);
  EXPECT_EQ(qfeat_feature[2], g[3]);
  EXPECT_EQ(qfeat_featLock[2], 1);
}

TEST(GentStore, BlankNamesAreNeverStored) {
  XTAG t = point(" LEADING");
  gentStru* g = alloc(t);
  // A name that starts with a blank is accepted with code 0 but not stored, so the caller still
  // owns the record and has to free it.
  EXPECT_EQ(gentPush(&g), 0);
  EXPECT_EQ(qfeat_numFeatures, 0);
  EXPECT_EQ(gentAlias(&t), nullptr);
  gentFree(g);
  XTAG blank = point("");
  gentStru* created = nullptr;
  // Creating a record with a blank name follows the same rule: the record is usable but cannot be
  // found by its tag.
  EXPECT_EQ(gentCreate(&blank, 0, nullptr, nullptr, 1, &created), 0);
  EXPECT_EQ(qfeat_numFeatures, 0);
  gentFree(created);
}

// Frames and stations each have a store of their own, and the plane goes into the general one.
// Indices count within one store, so the station has index 0 although the frame was created first.
TEST(GentStore, DispatchByFeatureType) {
  XTAG f, s, p;
  gentTag(1, QFEAT_FRAME, 1, "F", 1, &f);
  gentTag(1, QFEAT_STATION, 1, "S", 1, &s);
  gentTag(1, QFEAT_PLANE, 52, "PL", 1, &p);
  gentStru *gf = nullptr, *gs = nullptr, *gp = nullptr;
  ASSERT_EQ(gentCreate(&f, 0, nullptr, nullptr, 1, &gf), 0);
  ASSERT_EQ(gentCreate(&s, 0, nullptr, nullptr, 1, &gs), 0);
  ASSERT_EQ(gentCreate(&p, 0, gf, nullptr, 1, &gp), 0);
  EXPECT_EQ(qfeat_numFrames, 1);
  EXPECT_EQ(qfeat_numStations, 1);
  EXPECT_EQ(qfeat_numFeatures, 1);
  EXPECT_EQ(gentAlias(&f), gf);
  EXPECT_EQ(gentAlias(&s), gs);
  // Records refer to each other by 32-bit handle, which has to be resolved before it can be
  // compared with a pointer.
  EXPECT_EQ(qfeat::at<gentStru>(+gp->parent), gf);
  EXPECT_EQ(gentIndex(gs), 0);
}

// The 256th reference of one record is refused: the count never wraps, so a record that is
// still referenced is never freed.
TEST(GentStore, ReferenceCountDoesNotWrap) {
  XTAG t = point("MANY");
  gentStru* g = alloc(t);
  ASSERT_EQ(gentPush(&g), 0);
  // The first push gave a count of 1, so these 254 pushes bring it to 255, the highest value
  // allowed.
  for (int i = 2; i <= 255; ++i) ASSERT_EQ(gentPush(&g), 0) << i;
  EXPECT_EQ(qfeat_featLock[0], 255);
  gentStru* same = g;
  EXPECT_EQ(gentPush(&same), QFEAT_NO_MEMORY);
  EXPECT_EQ(qfeat_featLock[0], 255);
  gentStru* other = alloc(t);  // an equal tag: refused, and the caller keeps its record
  gentStru* held = other;
  EXPECT_EQ(gentPush(&other), QFEAT_NO_MEMORY);
  // After a refusal the pointer is not redirected to the stored record, so the caller can still
  // free its own.
  EXPECT_EQ(other, held);
  EXPECT_EQ(gentDestroy(other), 0);  // not the stored one: freed, store unchanged
  EXPECT_EQ(qfeat_featLock[0], 255);
  // Here 254 calls lower the count from 255 to 1 and must leave the record alive; the call after
  // the loop frees it.
  for (int i = 255; i > 1; --i) ASSERT_EQ(gentDestroy(g), 0);
  EXPECT_EQ(qfeat_featLock[0], 1);
  EXPECT_EQ(+g->tag.number, 1);  // still alive
  EXPECT_EQ(gentDestroy(g), 0);
  EXPECT_EQ(qfeat_numFeatures, 0);
}

TEST(GentRecords, CreateSetsFieldsAndNullInputsAreRefused) {
  // Allocated as a plain block and never put into the store, so it is released with qfeatBlockFree
  // at the end.
  lumpStru* station = static_cast<lumpStru*>(qfeatBlockAlloc(sizeof(lumpStru)));
  lumpTag(1, 1, "ST", 1, &station->tag);
  station->positionCount = 3;
  XTAG t = point("C");
  gentStru* g = nullptr;
  ASSERT_EQ(gentCreate(&t, 0x5A, nullptr, station, 1, &g), 0);
  EXPECT_EQ(+g->flags, 0x5A);
  // A new entity takes the station's position count as its position index: three positions give 3,
  // the current one.
  EXPECT_EQ(+g->positionIndex, 3);
  EXPECT_EQ(qfeat::at<lumpStru>(+g->station), station);
  EXPECT_EQ(+g->condition.kind, 22);
  EXPECT_EQ(+g->condition.value, 1.0);
  EXPECT_EQ(+g->state, 0);
  EXPECT_EQ(+g->parent, 0u);
  EXPECT_EQ(+g->count, 1u);

  gentStru* out = reinterpret_cast<gentStru*>(1);
  EXPECT_EQ(gentAlloc(nullptr, 1, &out), QFEAT_BAD_ARGUMENT);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(gentAlloc(&t, 1, nullptr), QFEAT_BAD_ARGUMENT);
  EXPECT_EQ(gentClone(nullptr, nullptr, &out), QFEAT_BAD_ARGUMENT);
  EXPECT_EQ(gentPush(nullptr), QFEAT_BAD_ARGUMENT);
  gentStru* none = nullptr;
  EXPECT_EQ(gentPush(&none), QFEAT_BAD_ARGUMENT);
  // Removing or looking up null is harmless and returns 0 or null, while creating and pushing
  // report a bad argument.
  EXPECT_EQ(gentPop(nullptr), 0);
  EXPECT_EQ(gentDestroy(nullptr), 0);
  EXPECT_EQ(gentAlias(nullptr), nullptr);
  gentFree(nullptr);
  qfeatBlockFree(station);
}

TEST(GentRecords, CloneWithNewTagIsStored) {
  XTAG t = point("ORIG"), n = point("COPY");
  gentStru* g = nullptr;
  ASSERT_EQ(gentCreate(&t, 1, nullptr, nullptr, 1, &g), 0);
  // Marks the second double of the data, so that the clone can be shown to carry the contents and
  // not just the header.
  static_cast<double*>(qfeatBlock(g->data))[1] = 7.5;
  gentStru* c = nullptr;
  // A clone with a tag of its own is stored at once. DatumStore below passes null for the tag and
  // gets a copy that is not stored.
  ASSERT_EQ(gentClone(&n, g, &c), 0);
  EXPECT_EQ(gentAlias(&n), c);
  EXPECT_EQ(static_cast<double*>(qfeatBlock(+c->data))[1], 7.5);
  EXPECT_EQ(qfeat_numFeatures, 2);
}

TEST(DatumStore, CreateFindsTheEntityOfEverySet) {
  XTAG f1, f52, dt;
  gentTag(4, QFEAT_FRAME, 1, "BASE", 1, &f1);
  gentTag(4, QFEAT_FRAME, 52, "BASE", 1, &f52);
  gentStru *g1 = nullptr, *g52 = nullptr;
  ASSERT_EQ(gentCreate(&f1, 0, nullptr, nullptr, 1, &g1), 0);
  datumTag(4, "D1", 1, &dt);
  char name[26];
  std::memset(name, ' ', 26);
  std::memcpy(name, "BASE", 4);

  datum* d = nullptr;
  // The entity is looked up by name in both sets, and BASE so far exists only in set 1. The datum
  // is handed back despite the error, and the caller must free it.
  EXPECT_EQ(datumCreate(&dt, QFEAT_FRAME, name, &d), QFEAT_BAD_ENTITY);  // set 52 missing
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(qfeat_numDatums, 0);  // neither stored nor freed
  EXPECT_EQ(qfeat::at<uint32_t>(+d->entities)[0], 0u);  // set 52 comes first
  datumFree(d);

  ASSERT_EQ(gentCreate(&f52, 0, nullptr, nullptr, 1, &g52), 0);
  ASSERT_EQ(datumCreate(&dt, QFEAT_FRAME, name, &d), 0);
  EXPECT_EQ(qfeat_numDatums, 1);
  auto* e = qfeat::at<uint32_t>(d->entities);
  // The entries follow the order of qfeat_sets, which starts as 52, 1: e[0] belongs to set 52 and
  // e[1] to set 1.
  EXPECT_EQ(qfeat::at<gentStru>(e[0]), g52);
  EXPECT_EQ(qfeat::at<gentStru>(e[1]), g1);
  EXPECT_TRUE(validDatum(d));

  datum* c = nullptr;
  ASSERT_EQ(datumClone(nullptr, d, &c), 0);
  EXPECT_EQ(qfeat_numDatums, 1);
  EXPECT_EQ(qfeat::at<uint32_t>(+c->entities)[1], e[1]);
  // The clone has its own list with the same entity handles in it, so freeing the clone leaves the
  // list of d intact.
  EXPECT_NE(+c->entities, +d->entities);
  datumFree(c);

  datum* again = nullptr;
  ASSERT_EQ(datumAlloc(&dt, &again), 0);
  // The new datum has no entities, but its tag equals that of d. The push therefore yields d with
  // its entities and raises the count to 2, which is why two destroys follow.
  ASSERT_EQ(datumPush(&again), 0);
  EXPECT_EQ(again, d);
  EXPECT_EQ(qfeat_datumLock[0], 2);
  EXPECT_EQ(datumDestroy(d), 0);
  EXPECT_EQ(datumDestroy(d), 0);
  EXPECT_EQ(datumAlias(&dt), nullptr);
  EXPECT_EQ(datumCreate(&dt, QFEAT_FRAME, nullptr, &d), QFEAT_BAD_ARGUMENT);
  EXPECT_EQ(datumGentAliases(QFEAT_FRAME, name, nullptr), QFEAT_BAD_DATUM);
}

TEST(ValuStore, CreateCloneAndStore) {
  lumpStru* station = static_cast<lumpStru*>(qfeatBlockAlloc(sizeof(lumpStru)));
  station->positionCount = 2;
  XTAG t, n;
  valuTag(1, 2, 1, "ANG", 1, &t);
  valuTag(1, 2, 1, "ANG2", 1, &n);
  valu* v = nullptr;
  EXPECT_EQ(valuCreate(&t, 0, nullptr, &v), QFEAT_BAD_ARGUMENT);  // a station is required
  EXPECT_EQ(v, nullptr);
  ASSERT_EQ(valuCreate(&t, 3, station, &v), 0);
  EXPECT_EQ(+v->positionIndex, 2);
  EXPECT_EQ(+v->condition.kind, 22);
  v->value = 0.25;
  // The text is a block of exactly textLength bytes without a terminator, hence memcmp and not a
  // string comparison.
  v->textLength = 3;
  v->text = qfeatHandleOf(qfeatBlockAlloc(3));
  std::memcpy(qfeatBlock(v->text), "abc", 3);
  valu* c = nullptr;
  ASSERT_EQ(valuClone(&n, v, &c), 0);
  EXPECT_EQ(+c->value, 0.25);
  EXPECT_EQ(+c->positionIndex, 0);  // the clone's position index stays 0
  EXPECT_EQ(qfeat::at<lumpStru>(+c->station), station);
  // The station is shared by handle but the text is copied, so the two values can be destroyed one
  // after the other.
  EXPECT_NE(+c->text, +v->text);
  EXPECT_EQ(std::memcmp(qfeatBlock(+c->text), "abc", 3), 0);
  EXPECT_EQ(qfeat_numValus, 2);
  EXPECT_EQ(valuAlias(&n), c);
  EXPECT_EQ(valuIndex(c), 1);
  EXPECT_EQ(valuDestroy(v), 0);
  EXPECT_EQ(valuDestroy(c), 0);
  EXPECT_EQ(qfeat_numValus, 0);
  qfeatBlockFree(station);
}

TEST(LumpAndOffsetStores, FollowTheStoreRules) {
  // Allocated directly and not through lumpCreate, so that the test controls each push itself.
  auto* l = static_cast<lumpStru*>(qfeatBlockAlloc(sizeof(lumpStru)));
  auto* l2 = static_cast<lumpStru*>(qfeatBlockAlloc(sizeof(lumpStru)));
  lumpTag(1, 1, "S1", 1, &l->tag);
  l2->tag = l->tag;
  ASSERT_EQ(lumpPush(&l), 0);
  lumpStru* held = l;
  ASSERT_EQ(lumpPush(&l2), 0);
  EXPECT_EQ(l2, held);
  EXPECT_EQ(lumpAlias(&held->tag), held);
  EXPECT_EQ(lumpPop(held), QFEAT_REFERENCED);
  EXPECT_EQ(lumpPop(held), 0);
  EXPECT_EQ(lumpIndex(held), 0);
  qfeatBlockFree(held);

  auto* o = static_cast<offsetStru*>(qfeatBlockAlloc(sizeof(offsetStru)));
  uint8_t type[4] = {57, 8, 55, 55};
  tagBuildQfeat(1, type, " BLANK", 1, &o->tag);
  EXPECT_EQ(offsetPush(&o), 0);
  EXPECT_EQ(qfeat_numOffsets, 0);
  // The same block is used again: the first push did not store it, so it may be given a new tag
  // and pushed once more.
  tagBuildQfeat(1, type, "OFF", 1, &o->tag);
  EXPECT_EQ(offsetPush(&o), 0);
  EXPECT_EQ(offsetAlias(&o->tag), o);
  EXPECT_EQ(offsetIndex(o), 0);
  EXPECT_EQ(offsetPop(o), 0);
  qfeatBlockFree(o);
}

TEST(Tables, NamesWithoutCaseAndReferenceCounts) {
  uint16_t rows = 3;
  double* t = nullptr;
  ASSERT_EQ(tableCreate("/data/Profile.TXT", &rows, &t), 0);
  // A row holds two doubles, so three rows end at t[5].
  t[0] = 1.0;
  t[5] = 6.0;
  EXPECT_EQ(qfeat_numTables, 1);
  EXPECT_STREQ(qfeat_tableFiles[0], "/data/Profile.TXT");
  EXPECT_EQ(qfeat_tableRows[0], 3);

  uint16_t r2 = 0;
  double* found = nullptr;
  EXPECT_EQ(tableAlias("/DATA/profile.txt", &r2, &found), 1);
  EXPECT_EQ(found, t);
  EXPECT_EQ(r2, 3);
  EXPECT_EQ(tableAlias("/data/other.txt", &r2, &found), 0);
  EXPECT_EQ(found, nullptr);
  // A miss clears both outputs, so no table or row count from an earlier search remains.
  EXPECT_EQ(r2, 0);

  // Pushing another table under the same name (any case) frees it and shares the stored one.
  uint16_t rows2 = 7;
  // Seven rows of two doubles, 16 bytes each.
  double* other = static_cast<double*>(qfeatBlockAlloc(16 * 7));
  ASSERT_EQ(tablePush("/DATA/PROFILE.TXT", &rows2, &other), 0);
  EXPECT_EQ(other, t);
  // The row count is replaced together with the pointer. Keeping 7 would make the caller read past
  // the three stored rows.
  EXPECT_EQ(rows2, 3);
  EXPECT_EQ(qfeat_tableLock[0], 2);

  double* second = nullptr;
  uint16_t rows3 = 1;
  ASSERT_EQ(tableCreate("b", &rows3, &second), 0);
  EXPECT_EQ(tableIndex(second), 1);
  // The pop lowers the count from 2 to 1, so the destroy that follows drops the last reference.
  EXPECT_EQ(tablePop(t), QFEAT_REFERENCED);
  EXPECT_EQ(tableDestroy(t), 0);  // removed and freed; the arrays move down together
  EXPECT_EQ(qfeat_numTables, 1);
  EXPECT_EQ(qfeat_table[0], second);
  EXPECT_STREQ(qfeat_tableFiles[0], "b");
  EXPECT_EQ(qfeat_tableRows[0], 1);
  double stray[2];
  EXPECT_EQ(tablePop(stray), 0);  // not stored: no change
  // A table that is not stored gives the number of tables, now 1, and not a valid index.
  EXPECT_EQ(tableIndex(stray), 1);
  EXPECT_EQ(tableDestroy(nullptr), 0);

  std::string longName(260, 'x');
  double* lt = nullptr;
  EXPECT_EQ(tableCreate(longName.c_str(), &rows3, &lt), QFEAT_BAD_ARGUMENT);
  EXPECT_EQ(lt, nullptr);
  EXPECT_EQ(tableCreate(longName.substr(1).c_str(), &rows3, &lt), 0);  // 259 fits
}

TEST(Tables, CloneAndScale) {
  double src[4] = {1, 2, 3, 4};
  double* c = reinterpret_cast<double*>(1);
  // A clone of zero rows succeeds and gives null instead of an empty block.
  EXPECT_EQ(tableClone(0, src, &c), 0);
  EXPECT_EQ(c, nullptr);
  ASSERT_EQ(tableClone(2, src, &c), 0);
  // Scales in place both values of each row, four in all. The source keeps its values because the
  // clone is a copy.
  EXPECT_EQ(tableScale(2, 0.5, c), 0);
  EXPECT_EQ(c[0], 0.5);
  EXPECT_EQ(c[3], 2.0);
  EXPECT_EQ(src[3], 4.0);
  tableFree(c);
  EXPECT_EQ(tableClone(2, nullptr, &c), QFEAT_BAD_ARGUMENT);
}

TEST(ObjLists, AllocAppendFree) {
  uint32_t before = vorn::handleCount();
  objList l{};
  ASSERT_EQ(objListAlloc(2, &l), 0);
  EXPECT_EQ(l.count, 2);
  uint8_t entry[27];
  std::memset(entry, ' ', 26);
  entry[0] = 'P';
  entry[26] = 1;
  ASSERT_EQ(objListAppend(entry, &l), 0);
  EXPECT_EQ(l.count, 3);
  auto* e = qfeat::at<uint8_t>(l.entries);
  // Two entries were allocated, so the appended one has index 2 and starts at byte 2 * 27 = 54.
  // The allocated entries start out as zero bytes.
  EXPECT_EQ(std::memcmp(e + 2 * 27, entry, 27), 0);
  EXPECT_EQ(e[0], 0);
  objListFree(&l);
  EXPECT_EQ(l.count, 0);
  objList empty{};
  // A zeroed list needs no objListAlloc before its first append.
  ASSERT_EQ(objListAppend(entry, &empty), 0);
  EXPECT_EQ(empty.count, 1);
  objListFree(&empty);
  EXPECT_EQ(objListAlloc(70000, &l), QFEAT_BAD_ARGUMENT);
  EXPECT_EQ(objListAppend(nullptr, &l), QFEAT_BAD_ARGUMENT);
  EXPECT_EQ(vorn::handleCount(), before);
}

// Holds only if no earlier test left a global changed, such as the structure version or a stored
// record.
TEST(Exported, InitialValues) {
  EXPECT_EQ(qfeat_numSets, 2);
  EXPECT_EQ(qfeat_sets[0], 52);
  EXPECT_EQ(qfeat_sets[1], 1);
  EXPECT_EQ(qfeat_activeSet, 1);
  EXPECT_EQ(qfeat_fitMaxIts, 20);
  EXPECT_EQ(getDataStructureVersion(), 2u);
  // Counts are not negative, so a sum of zero means that each store is empty.
  EXPECT_EQ(qfeat_numFeatures + qfeat_numFrames + qfeat_numStations + qfeat_numDatums +
                qfeat_numValus + qfeat_numLumps + qfeat_numOffsets + qfeat_numTables +
                qfeat_numDRF,
            0);
}

}  // namespace
