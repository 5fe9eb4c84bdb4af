// Measurement methods: records against golden bytes in the current and older layouts, round
// trips with fresh handles, the reference-counted store, the kind's operations, the rename,
// the upgrade of older records and a kill inside the upgrade.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "fixture.h"

namespace vorn::qstore {
extern void (*g_faultPoint)(const char* point);
}

using namespace qstest;

namespace {

XTAG mtag(const char* name, uint16_t number = 1, uint8_t device = 130) {
  XTAG t;
  methodTag(1, device, name, number, &t);
  return t;
}

// A method (not held) with recognisable fields and an extra block of n bytes.
methodStru* makeMethod(const XTAG& t, uint16_t n, uint32_t last = 0xA1B2C3D4) {
  methodStru* m = nullptr;
  EXPECT_EQ(methodAlloc(&t, &m), 0);
  for (int i = 0; i < 150; ++i) m->fields[i] = static_cast<uint8_t>(3 + 5 * i);
  m->last = last;
  if (n) {
    auto* p = static_cast<uint8_t*>(qfeatBlockAlloc(n));
    for (int i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(0x40 + i);
    m->extra = qfeatHandleOf(p);
    m->extraLength = n;
  }
  return m;
}

// Golden bytes from the layout table; `old` leaves out the last field.
std::string golden(const methodStru* m, bool old, uint32_t last) {
  std::string r = key(m->tag);
  r.append(reinterpret_cast<const char*>(m->fields), 150);
  uint16_t n = m->extraLength;
  uint32_t slot = n ? 1 : 0;
  r.append(reinterpret_cast<const char*>(&n), 2).append(reinterpret_cast<const char*>(&slot), 4);
  if (!old) r.append(reinterpret_cast<const char*>(&last), 4);
  if (n) r.append(static_cast<const char*>(qfeatBlock(m->extra)), n);
  return r;
}

std::string packed(const methodStru* m) {
  std::string r(methodSize(m) + 3, '\x55');
  methodPack(m, r.data());
  return r;
}

void expectSame(const methodStru* a, const methodStru* b) {
  EXPECT_EQ(std::memcmp(&a->tag, &b->tag, sizeof(XTAG)), 0);
  EXPECT_EQ(std::memcmp(a->fields, b->fields, 150), 0);
  // Packed fields are copied out: gtest binds its arguments by reference.
  EXPECT_EQ(uint16_t{a->extraLength}, uint16_t{b->extraLength});
  EXPECT_EQ(+a->last, +b->last);
  if (a->extraLength) {
    EXPECT_NE(+a->extra, +b->extra);  // a fresh block
    EXPECT_EQ(std::memcmp(qfeatBlock(a->extra), qfeatBlock(b->extra), a->extraLength), 0);
  } else {
    EXPECT_EQ(+b->extra, 0u);
  }
}

TEST(MethodRecords, GoldenBytesAndRoundTrips) {
  for (uint16_t n : {0, 1, 12, 65535}) {
    methodStru* m = makeMethod(mtag("M"), n);
    std::string r = packed(m);
    EXPECT_EQ(r.size(), 197u + n) << n;
    EXPECT_EQ(r, golden(m, false, m->last)) << n;
    auto* back = static_cast<methodStru*>(qfeatBlockAlloc(sizeof(methodStru)));
    ASSERT_EQ(methodUnpack(r.data(), back), 0) << n;
    expectSame(m, back);
    methodFree(back);
    methodFree(m);
  }
}

TEST(MethodRecords, OlderLayoutReadsTheBlockFromByte193) {
  methodStru* m = makeMethod(mtag("OLD"), 12);
  std::string r = golden(m, true, 0);
  ASSERT_EQ(r.size(), 205u);
  auto* back = static_cast<methodStru*>(qfeatBlockAlloc(sizeof(methodStru)));
  ASSERT_EQ(methodUnpackOld(r.data(), back), 0);
  m->last = 0;  // the older layout has no last field
  expectSame(m, back);
  methodFree(back);
  // Without an extra block the older record ends at 193: nothing past it is read.
  methodStru* bare = makeMethod(mtag("BARE"), 0);
  std::string b = golden(bare, true, 0);
  ASSERT_EQ(b.size(), 193u);
  std::vector<uint8_t> exact(b.begin(), b.end());
  back = static_cast<methodStru*>(qfeatBlockAlloc(sizeof(methodStru)));
  ASSERT_EQ(dbUnpackRecordN(QSTORE_KIND_METHOD, exact.data(), 193, back), 3);  // too short for current
  back = static_cast<methodStru*>(qfeatBlockAlloc(sizeof(methodStru)));
  ASSERT_EQ(methodUnpackOld(exact.data(), back), 0);
  EXPECT_EQ(+back->last, 0u);
  methodFree(back);
  methodFree(bare);
  methodFree(m);
}

TEST(MethodRecords, ShortRecordsGive3AndLeakNothing) {
  methodStru* m = makeMethod(mtag("S"), 12);
  const std::string r = packed(m);
  const uint32_t before = vorn::handleCount();
  for (uint32_t len : {0u, 36u, 196u, 208u}) {
    auto* back = static_cast<methodStru*>(qfeatBlockAlloc(sizeof(methodStru)));
    EXPECT_EQ(dbUnpackRecordN(QSTORE_KIND_METHOD, r.data(), len, back), 3) << len;
  }
  EXPECT_EQ(vorn::handleCount(), before);
  methodFree(m);
}

class Methods : public Db {};

TEST_F(Methods, StoreCountsReferences) {
  XTAG t = mtag("HELD");
  methodStru *a = nullptr, *b = nullptr;
  ASSERT_EQ(methodCreate(&t, &a), 0);
  ASSERT_EQ(methodCreate(&t, &b), 0);
  EXPECT_EQ(a, b);
  ASSERT_EQ(qstore_numMethods, 1);
  EXPECT_EQ(qstore_methodLock[0], 2);
  EXPECT_EQ(methodAlias(&t), a);
  EXPECT_EQ(methodDestroy(a), 0);
  EXPECT_EQ(methodAlias(&t), a);
  EXPECT_EQ(methodDestroy(a), 0);
  EXPECT_EQ(methodAlias(&t), nullptr);
  EXPECT_EQ(qstore_numMethods, 0);
  // A pop of a method the store does not hold changes nothing.
  methodStru* loose = makeMethod(t, 0);
  EXPECT_EQ(methodPop(loose), 0);
  methodFree(loose);
  // The 256th reference is refused rather than wrapped.
  ASSERT_EQ(methodCreate(&t, &a), 0);
  for (int i = 1; i < 255; ++i) ASSERT_EQ(methodPush(&a), 0);
  EXPECT_EQ(methodPush(&a), QSTORE_NO_MEMORY);
  EXPECT_EQ(qstore_methodLock[0], 255);
  EXPECT_EQ(dBaseClearStores(), 0);  // the store is cleared whatever the counts
  EXPECT_EQ(qstore_numMethods, 0);
  EXPECT_EQ(vorn::handleCount(), handles_);
}

TEST_F(Methods, CloneOwnsItsExtraBlock) {
  methodStru* src = makeMethod(mtag("SRC"), 20);
  XTAG t = mtag("COPY", 2);
  methodStru* c = nullptr;
  ASSERT_EQ(methodClone(&t, src, &c), 0);
  EXPECT_EQ(methodAlias(&t), c);
  EXPECT_EQ(std::memcmp(&c->tag, &t, sizeof t), 0);
  EXPECT_NE(+c->extra, +src->extra);
  EXPECT_EQ(std::memcmp(qfeatBlock(c->extra), qfeatBlock(src->extra), 20), 0);
  methodFree(src);
  EXPECT_EQ(static_cast<uint8_t*>(qfeatBlock(c->extra))[19], 0x40 + 19);
  EXPECT_EQ(methodDestroy(c), 0);
  EXPECT_EQ(vorn::handleCount(), handles_);
}

TEST_F(Methods, KindOperations) {
  XTAG t = mtag("STORED");
  methodStru* m = nullptr;
  ASSERT_EQ(methodCreate(&t, &m), 0);
  std::memset(m->fields, 9, 150);
  m->last = 77;
  ASSERT_EQ(methodInsert(m), 0);
  EXPECT_EQ(body(path_, t), golden(m, false, 77));
  // A retrieve in mode 112 hands back the held method with one more reference.
  methodStru* r = nullptr;
  ASSERT_EQ(methodRetrieve(QSTORE_MODE_WHOLE, &t, 0, &r), 0);
  EXPECT_EQ(r, m);
  EXPECT_EQ(qstore_methodLock[0], 2);
  // Held twice: the delete keeps the record; held once: it goes.
  EXPECT_EQ(methodDelete(m), 0);
  EXPECT_EQ(bodies(path_, t).size(), 1u);
  m->last = 78;
  ASSERT_EQ(methodUpdate(m), 0);
  EXPECT_EQ(body(path_, t), golden(m, false, 78));
  EXPECT_EQ(methodDelete(m), 0);
  EXPECT_TRUE(bodies(path_, t).empty());
  EXPECT_EQ(qstore_numMethods, 0);
  // Steps across two stored methods, read fresh after a reopen.
  for (uint16_t n : {1, 2}) {
    methodStru* s = makeMethod(mtag("WALK", n), n * 3);
    ASSERT_EQ(methodInsert(s), 0);
    methodFree(s);
  }
  ASSERT_EQ(reopen(), 0);
  XTAG any = mtag("WALK", 0);
  methodStru *first = nullptr, *second = nullptr, *end = nullptr;
  ASSERT_EQ(methodRetrieve(QSTORE_MODE_WHOLE, &any, 0, &first), 0);
  ASSERT_EQ(methodNext(QSTORE_MODE_WHOLE, &second), 0);
  EXPECT_EQ(first->tag.number, 1);
  EXPECT_EQ(second->tag.number, 2);
  EXPECT_EQ(second->extraLength, 6);
  EXPECT_EQ(methodNext(QSTORE_MODE_WHOLE, &end), QSTORE_NOT_FOUND);
  EXPECT_EQ(end, nullptr);
  EXPECT_EQ(qstore_numMethods, 2);
  ASSERT_EQ(reopen(), 0);  // loading clears the store
  EXPECT_EQ(qstore_numMethods, 0);
}

TEST_F(Methods, RenameMovesEveryNumberAndTheHeldOnes) {
  std::vector<methodStru*> held;
  for (uint16_t n : {1, 2}) {
    XTAG t = mtag("OLD", n);
    methodStru* m = nullptr;
    ASSERT_EQ(methodCreate(&t, &m), 0);
    ASSERT_EQ(methodInsert(m), 0);
    held.push_back(m);
  }
  XTAG t = mtag("OLD", 2);
  ASSERT_EQ(tagRename("NEW", &t), 0);
  for (uint16_t n : {1, 2}) {
    XTAG o = mtag("OLD", n), nw = mtag("NEW", n);
    EXPECT_TRUE(bodies(path_, o).empty()) << n;
    EXPECT_EQ(bodies(path_, nw).size(), 1u) << n;
    EXPECT_EQ(methodAlias(&nw), held[n - 1]) << n;
    methodStru* m = nullptr;
    EXPECT_EQ(methodRetrieve(QSTORE_MODE_HEAD, &o, 0, &m), QSTORE_NOT_FOUND);
  }
  EXPECT_EQ(qstore_methodLock[0], 1);
  EXPECT_EQ(qstore_methodLock[1], 1);
}

// Stores a raw record under its own key.
void putRaw(const std::string& r) { ASSERT_EQ(dBaseINSERTU(r.data(), r.size(), r.data()), 0); }

TEST_F(Methods, UpgradeConvertsOnlyOlderRecords) {
  EXPECT_EQ(methodUgrade(0), 0);  // no method record
  std::vector<methodStru*> olds;
  for (uint16_t n : {0, 12, 1}) {
    olds.push_back(makeMethod(mtag("U", static_cast<uint16_t>(n + 1)), n));
    putRaw(golden(olds.back(), true, 0));
  }
  methodStru* current = makeMethod(mtag("CUR"), 4, 0x11223344);
  ASSERT_EQ(methodInsert(current), 0);
  const std::string currentBytes = body(path_, current->tag);
  ASSERT_EQ(methodUgrade(0), 0);
  for (methodStru* m : olds) EXPECT_EQ(body(path_, m->tag), golden(m, false, 0)) << m->tag.number;
  EXPECT_EQ(body(path_, current->tag), currentBytes);  // a current record is not touched
  // A second run changes no byte.
  std::vector<std::string> after;
  for (methodStru* m : olds) after.push_back(body(path_, m->tag));
  ASSERT_EQ(methodUgrade(0), 0);
  for (size_t i = 0; i < olds.size(); ++i) EXPECT_EQ(body(path_, olds[i]->tag), after[i]);
  for (methodStru* m : olds) methodFree(m);
  methodFree(current);
}

int g_killAt = 0;
void killAtUpgrade(const char* p) {
  if (std::strcmp(p, "upgrade") == 0 && --g_killAt == 0) raise(SIGKILL);
}

TEST_F(Methods, KilledUpgradeLeavesEveryRecordOld) {
  std::vector<methodStru*> olds;
  for (uint16_t n : {1, 2, 3}) {
    olds.push_back(makeMethod(mtag("K", n), n));
    putRaw(golden(olds.back(), true, 0));
  }
  ASSERT_EQ(dBaseClose(), 0);
  for (int at : {1, 3}) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (dBaseOpen(1, path_.c_str(), "track.idx", "vorn")) _exit(2);
      g_killAt = at;
      vorn::qstore::g_faultPoint = killAtUpgrade;
      methodUgrade(0);
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << at;
    ASSERT_EQ(dBaseOpen(1, path_.c_str(), "track.idx", "vorn"), 0);  // rolls the journal back
    for (methodStru* m : olds) EXPECT_EQ(body(path_, m->tag), golden(m, true, 0)) << at;
    ASSERT_EQ(dBaseClose(), 0);
  }
  ASSERT_EQ(dBaseOpen(1, path_.c_str(), "track.idx", "vorn"), 0);
  ASSERT_EQ(methodUgrade(0), 0);
  for (methodStru* m : olds) EXPECT_EQ(body(path_, m->tag), golden(m, false, 0));
  for (methodStru* m : olds) methodFree(m);
}

}  // namespace
