// The record-kind operations with the entity model's stores and the feature list: held
// objects, refusing deletes, updates, named ids, feature definitions and renaming.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "fixture.h"

using namespace qstest;

namespace vorn::qstore {
// Runs the insert, update, delete and rename calls of the single record kinds and checks that the
// return code, the stored rows and the objects held in memory agree after each step. The Kinds
// fixture adds a clean feature list and a clean event recorder to the open database, since both
// are global and would carry over between tests. The callbacks write into that recorder, and the
// fault hook declared here is global too, so a test that sets it must clear it again.
extern void (*g_faultPoint)(const char* point);
}

namespace {

// Holds what the callbacks heard, in order. The refuse value is what onDelete returns: 0 lets the
// delete go on, and another value stops it and becomes the result of gentDelete.
struct Heard {
  std::vector<std::string> events;
  int refuse = 0;
};
Heard g_heard;

// Logs two letters of the name and the value given at registration, so "add NE1" is entity NEW
// heard by the callback registered with 1.
void onAdd(gentStru* g, long v) { g_heard.events.push_back("add " + std::string(g->tag.name, 2) + std::to_string(v)); }
void onUpdate(gentStru* g, long v) { g_heard.events.push_back("update " + std::string(g->tag.name, 2) + std::to_string(v)); }
int onDelete(const XTAG* t, long v) {
  g_heard.events.push_back("delete " + std::string(t->name, 2) + std::to_string(v));
  return g_heard.refuse;
}

// Assigning a new CQFEATFeatureList over the shared one drops its callbacks. This happens before
// and after each test, and before the base class closes the database, so no callback outlives its
// test.
class Kinds : public Db {
 protected:
  void SetUp() override {
    Db::SetUp();
    g_heard = {};
    *CQFEATFeatureList::GetList() = CQFEATFeatureList();
  }
  void TearDown() override {
    *CQFEATFeatureList::GetList() = CQFEATFeatureList();
    Db::TearDown();
  }
};

// A retrieve of an entity already in memory hands back the same pointer and raises its count from
// 1 to 2. It therefore takes two deletes to remove the stored record.
TEST_F(Kinds, HeldEntityGainsAReferenceAndDeleteKeepsItsRecord) {
  XTAG t = featTag(QFEAT_POINT, "HELD");
  gentStru* g = makeGent(t);
  ASSERT_EQ(gentInsert(g), 0);
  gentStru* again = nullptr;
  ASSERT_EQ(gentRetrieve(QSTORE_MODE_WHOLE, &t, 0, &again), 0);
  EXPECT_EQ(again, g);
  EXPECT_EQ(qfeat_featLock[gentIndex(g)], 2);
  ASSERT_EQ(gentDelete(g), 0);  // one reference goes, the entity and its record stay
  EXPECT_EQ(gentAlias(&t), g);
  EXPECT_EQ(bodies(path_, t).size(), 1u);
  ASSERT_EQ(gentDelete(g), 0);  // the last: the record goes
  EXPECT_EQ(gentAlias(&t), nullptr);
  EXPECT_TRUE(bodies(path_, t).empty());
}

TEST_F(Kinds, FeatureListHearsAndMayRefuse) {
  CQFEATFeatureList* list = CQFEATFeatureList::GetList();
  XTAG t = featTag(QFEAT_POINT, "NOTE");
  gentStru* g = makeGent(t);
  EXPECT_EQ(list->DeleteFeature(&t), 0);  // no callbacks: everything works
  // The entity goes in before the add callback is set, so no "add NO1" is expected in the list
  // below.
  ASSERT_EQ(gentInsert(g), 0);
  list->SetCallBackAdd(onAdd, 1);
  list->SetCallBackDelete(onDelete, 2);
  list->SetCallBackUpdate(onUpdate, 3);
  g->state = 4;
  ASSERT_EQ(gentUpdate(g), 0);
  // The code 42 has to come back from gentDelete unchanged, with both the entity and its row still
  // in place.
  g_heard.refuse = 42;
  EXPECT_EQ(gentDelete(g), 42);
  EXPECT_EQ(gentAlias(&t), g);
  EXPECT_EQ(bodies(path_, t).size(), 1u);
  gentStru* other = makeGent(featTag(QFEAT_POINT, "NEW"));
  ASSERT_EQ(gentInsert(other), 0);
  EXPECT_EQ(gentInsert(other), QSTORE_EXISTS);  // a failed insert announces nothing
  EXPECT_EQ(g_heard.events, (std::vector<std::string>{"update NO3", "delete NO2", "add NE1"}));
  // The later of the two Catia registrations sets the shared value.
  static long seen = 0;
  list->SetCallBackCatia([](void*, long v) { seen = v; }, 5);
  list->SetCallBackCatiaCommentPage([](int, void*, long) {}, 6);
  EXPECT_EQ(CatiaGentInsert(nullptr), 0);
  // The callback registered with 5 hears 6, because both registrations share one value.
  EXPECT_EQ(seen, 6);
  *list = CQFEATFeatureList();
  seen = 0;
  EXPECT_EQ(CatiaGentInsert(nullptr), 0);
  EXPECT_EQ(InsertCatiaFeatureList(nullptr), 0);
  EXPECT_EQ(InsertCatiaCommentsPage(0, nullptr), 0);
  EXPECT_EQ(GetFeatureListToExport(nullptr), 0);
  EXPECT_EQ(seen, 0);
}

TEST_F(Kinds, UpdateReplacesOrRefuses) {
  gentStru* never = makeGent(featTag(QFEAT_POINT, "NEVER"));
  // An update does not stand in for an insert: without a stored record it fails and adds no row.
  EXPECT_EQ(gentUpdate(never), QSTORE_NOT_FOUND);
  EXPECT_TRUE(bodies(path_, never->tag).empty());
  // An update that stops between the removal and the new record leaves the stored one.
  XTAG t = tag(113, 55, 55, 55, "KEEP", 1);
  bytesStru* b = nullptr;
  ASSERT_EQ(bytesAlloc(&t, 3, &b), 0);
  memcpy(qfeatBlock(b->data), "old", 3);
  ASSERT_EQ(bytesInsert(b), 0);
  const std::string before = body(path_, t);
  memcpy(qfeatBlock(b->data), "new", 3);
  // The hook throws at the point named "update", after the old record was removed and before the
  // new one is written. The old body must still be there afterwards.
  vorn::qstore::g_faultPoint = [](const char* p) {
    if (std::string(p) == "update") throw std::runtime_error("stop");
  };
  EXPECT_THROW(bytesUpdate(b), std::runtime_error);
  // The hook has to be cleared first, or the update below would throw as well.
  vorn::qstore::g_faultPoint = nullptr;
  EXPECT_EQ(body(path_, t), before);
  ASSERT_EQ(bytesUpdate(b), 0);
  // The payload starts at byte 43, after 37 bytes of key and 6 of block head.
  EXPECT_EQ(body(path_, t).substr(43), "new");
  bytesFree(b);
}

TEST_F(Kinds, NamedIdsAndFeatureDefinitions) {
  ASSERT_EQ(idInsert("ABACUS", 5), 0);
  ASSERT_EQ(idInsert("ABC", 6), 0);
  int32_t v = 0;
  // A name is looked up as a prefix. ABACUS comes before ABC because A sorts before C in the third
  // place, while "ABC" itself matches only the second.
  ASSERT_EQ(idRetrieve("AB", &v), 0);
  EXPECT_EQ(v, 5);  // the first name beginning with "AB" in key order
  ASSERT_EQ(idRetrieve("ABC", &v), 0);
  EXPECT_EQ(v, 6);
  ASSERT_EQ(idUpdate("ABC", 9), 0);
  ASSERT_EQ(idRetrieve("ABC", &v), 0);
  EXPECT_EQ(v, 9);
  EXPECT_EQ(idRetrieve("ZZ", &v), QSTORE_NOT_FOUND);
  EXPECT_EQ(idInsert("ABC", 1), QSTORE_EXISTS);

  gentStru* g = makeGent(featTag(QFEAT_PLANE, "DEFINED"));
  g->state = 4;
  ASSERT_EQ(fdInsert("PLANEDEF", g), 0);
  XTAG dt;
  // The definition is stored as a byte block under its own name with number 1, not under the tag
  // of the entity inside it.
  bytesTag(1, "PLANEDEF", 1, &dt);
  std::string rec = body(path_, dt);
  EXPECT_EQ(rec.substr(43, 37), key(g->tag));  // the payload begins with the entity's own key
  gentStru* back = nullptr;
  ASSERT_EQ(fdRetrieve("PLANEDEF", 0, &back), 0);
  EXPECT_EQ(memcmp(&back->tag, &g->tag, 34), 0);
  // Only the fixed data size of a plane is compared, since the entity was made with one element.
  EXPECT_EQ(memcmp(qfeatBlock(back->data), qfeatBlock(g->data), gentleSize(QFEAT_PLANE)), 0);
  EXPECT_EQ(gentAlias(&g->tag), g);  // not pushed: the definition is the caller's
  gentFree(back);
  ASSERT_EQ(fdUpdate("PLANEDEF", g), 0);
  // A definition larger than a byte block can hold is refused before anything is stored.
  gentStru* big = nullptr;
  XTAG bt = featTag(QFEAT_CURVE, "BIG");
  ASSERT_EQ(gentAlloc(&bt, 3000, &big), 0);
  EXPECT_EQ(fdInsert("BIGDEF", big), QSTORE_NO_MEMORY);
  XTAG bigTag;
  bytesTag(1, "BIGDEF", 1, &bigTag);
  EXPECT_TRUE(bodies(path_, bigTag).empty());
  gentFree(big);
}

TEST_F(Kinds, BundleResultsAndByteBlocks) {
  // 130 bytes is the head size of kind 132.
  bundleResultsStru* r = static_cast<bundleResultsStru*>(qfeatBlockAlloc(130));
  r->tag = tag(132, 55, 55, 55, "BR", 1);
  // Deleting results that were never stored counts as success, whereas the byte block below gets
  // QSTORE_NOT_FOUND.
  EXPECT_EQ(bundleResultsDelete(r), 0);  // never stored
  ASSERT_EQ(bundleResultsInsert(r), 0);
  EXPECT_EQ(bundleResultsUpdate(r), 0);
  EXPECT_EQ(bundleResultsDelete(r), 0);
  EXPECT_TRUE(bodies(path_, r->tag).empty());
  bundleResultsFree(r);
  bundleResultsFree(nullptr);
  bytesStru* b = nullptr;
  XTAG t = tag(113, 55, 55, 55, "GONE", 1);
  ASSERT_EQ(bytesAlloc(&t, 2, &b), 0);
  EXPECT_EQ(bytesDelete(b), QSTORE_NOT_FOUND);  // not stored: the block stays the caller's
  ASSERT_EQ(bytesInsert(b), 0);
  EXPECT_EQ(bytesDelete(b), 0);  // removed and freed
  // An unchanged count shows that the successful delete really freed the block, so b must not be
  // used after it.
  EXPECT_EQ(vorn::handleCount(), handles_);
}

// The tag passed in has number 2, yet numbers 1 to 3 all move. The held entities are renamed in
// place: the same pointers are found under the new tags.
TEST_F(Kinds, RenameMovesEveryNumberAndTheHeldObjects) {
  std::vector<gentStru*> held;
  for (uint16_t n : {1, 2, 3}) {
    gentStru* g = makeGent(featTag(QFEAT_POINT, "OLD", n));
    ASSERT_EQ(gentInsert(g), 0);
    held.push_back(g);
  }
  // OLDER starts with OLD, so a rename that matched by prefix would wrongly move it too.
  ASSERT_EQ(gentInsert(makeGent(featTag(QFEAT_POINT, "OLDER"))), 0);
  XTAG t = featTag(QFEAT_POINT, "OLD", 2);
  ASSERT_EQ(tagRename("NEW", &t), 0);
  EXPECT_EQ(std::string(t.name, 3), "NEW");
  for (uint16_t n : {1, 2, 3}) {
    XTAG oldTag = featTag(QFEAT_POINT, "OLD", n), newTag = featTag(QFEAT_POINT, "NEW", n);
    EXPECT_TRUE(bodies(path_, oldTag).empty()) << n;
    EXPECT_EQ(bodies(path_, newTag).size(), 1u) << n;
    EXPECT_EQ(gentAlias(&newTag), held[n - 1]) << n;
    EXPECT_EQ(qfeat_featLock[gentIndex(held[n - 1])], 1) << n;  // the rename's reference went back
    gentStru* g = nullptr;
    EXPECT_EQ(gentRetrieve(QSTORE_MODE_HEAD, &oldTag, 0, &g), QSTORE_NOT_FOUND);
  }
  XTAG older = featTag(QFEAT_POINT, "OLDER");
  EXPECT_EQ(bodies(path_, older).size(), 1u);  // another name is not touched
  XTAG none = featTag(QFEAT_POINT, "NOBODY");
  // When nothing matches, the caller's tag keeps its old name.
  EXPECT_EQ(tagRename("X", &none), QSTORE_NOT_FOUND);
  EXPECT_EQ(std::string(none.name, 6), "NOBODY");
}

}  // namespace

namespace {

TEST_F(Kinds, PurgesEmptyHistoriesAndGroupRecords) {
  lumpStru* l = nullptr;
  XTAG lt;
  lumpTag(1, 1, "PURGE", 1, &lt);
  ASSERT_EQ(lumpCreate(&lt, &l), 0);
  ASSERT_EQ(lumpMoved(5.0, l), 0);
  ASSERT_EQ(lumpAppendMove(l), 0);
  ASSERT_EQ(lumpInsert(l), 0);
  const std::string stored = body(path_, lt);
  // The purge changes only the object in memory: its events and moves go, and a single position
  // with scale 1.0 remains.
  ASSERT_EQ(dBasePurgeLumpMovements(), 0);
  EXPECT_EQ(l->eventCount, 0u);
  EXPECT_EQ(l->moveCount, 0);
  ASSERT_EQ(l->positionCount, 1);
  // The positions block holds handles, not the positions themselves, so the first entry needs a
  // second qfeatBlock call.
  EXPECT_EQ(static_cast<lumpPosition*>(qfeatBlock(static_cast<uint32_t*>(qfeatBlock(l->positions))[0]))->scale, 1.0);
  EXPECT_EQ(body(path_, lt), stored);  // nothing is written
  // Group records of id 1 go; others stay.
  for (uint16_t id : {1, 1, 2}) {
    XTAG g = tag(125, QFEAT_POINT, 1, 55, "G", 1, id);
    std::string rec = key(g) + std::string(121 - 37, 'x');
    uint32_t loc;
    ASSERT_EQ(dBaseINSERT(rec.data(), rec.size(), rec.data(), &loc), 0);
  }
  ASSERT_EQ(dBasePurgeObs(), 0);
  EXPECT_TRUE(bodies(path_, tag(125, QFEAT_POINT, 1, 55, "G", 1, 1)).empty());
  EXPECT_EQ(bodies(path_, tag(125, QFEAT_POINT, 1, 55, "G", 1, 2)).size(), 1u);
  EXPECT_EQ(bodies(path_, lt).size(), 1u);
}

}  // namespace
