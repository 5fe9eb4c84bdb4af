// Measurement methods: their process-wide store, making, copying and releasing them, the
// record-kind operations of kind 122 and the upgrade of records of the older layout.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kinds/family.h"
#include "records/records.h"

extern "C" {
// The two arrays run in parallel: entry i of qstore_methodLock counts the references to the object
// at entry i of qstore_method. Entries 0 to qstore_numMethods - 1 are in use, and methodPush keeps
// one object per tag, so any change must touch both arrays and the count together.
QSTORE_API methodStru** qstore_method = nullptr;
QSTORE_API int32_t qstore_numMethods = 0;
QSTORE_API uint8_t* qstore_methodLock = nullptr;
}

namespace vorn::qstore {

int methodUnpackOldN(const uint8_t* rec, uint32_t len, methodStru* m);

namespace {

uint32_t methodLen(const methodStru* m) { return methodSize(m) + 3; }
const Family<methodStru> kMethod{QSTORE_KIND_METHOD, methodPush, methodDestroy, methodAlias,
                                 methodLen};

// Resizes a plain array to n entries; false when it cannot grow (it is then unchanged).
template <class E>
bool resize(E*& array, int32_t n) {
  if (n <= 0) {
    std::free(array);
    array = nullptr;
    return true;
  }
  // The result goes to p first, since assigning it straight to array would lose the old block when
  // realloc returns null.
  void* p = std::realloc(array, sizeof(E) * static_cast<size_t>(n));
  if (!p) return false;
  array = static_cast<E*>(p);
  return true;
}

// Compares all the tag's bytes against the start of each object, which relies on the tag being the
// first member of methodStru.
int32_t indexOf(const XTAG* tag) {
  for (int32_t i = 0; i < qstore_numMethods; ++i)
    if (std::memcmp(qstore_method[i], tag, sizeof(XTAG)) == 0) return i;
  return -1;
}

int clearMethods() {
  while (qstore_numMethods > 0) {
    methodStru* m = qstore_method[0];
    // Forcing the count to 1 makes a single methodDestroy remove and free the object: a count of 3
    // becomes 1, then 0. Entries behind it move down, so index 0 is the next one until none is
    // left. Pointers that callers still keep are dead afterwards.
    qstore_methodLock[0] = 1;
    if (int rc = methodDestroy(m)) return rc;
  }
  return QSTORE_OK;
}

// The method records of id 1 in the file: key, location and body of each.
struct Stored {
  Entry at;
  std::vector<uint8_t> body;
};
// Copies the records out before methodUgrade deletes and inserts any, so the walk never runs over
// an index that is changing.
int storedMethods(std::vector<Stored>* out) {
  SqliteIndex* ix = engine().ix.get();
  if (!ix) return QSTORE_INDEX_FAILED;
  const char prefix[3] = {'0', '1', static_cast<char>(QSTORE_KIND_METHOD)};
  Entry e;
  Ix r = ix->partial(Key(prefix, sizeof prefix), 0, &e);
  // Keys come in order, so the first one without the prefix ends the walk. The size test keeps the
  // 3-byte comparison inside the key.
  while (r == Ix::Ok && e.key.size() > 2 && std::memcmp(e.key.data(), prefix, 3) == 0) {
    Stored s{e, {}};
    if (ix->body(e, &s.body) != Ix::Ok) return QSTORE_READ_FAILED;
    out->push_back(std::move(s));
    Entry next;
    r = ix->next(e, &next);
    e = next;
  }
  // Ok means the walk ran past the prefix and NotFound that it reached the end; a file without
  // methods is thus a success with an empty list.
  return r == Ix::Ok || r == Ix::NotFound ? QSTORE_OK : QSTORE_INDEX_FAILED;
}

// The initialiser runs during static initialisation and installs the two hooks; the bool exists
// only to trigger it.
[[maybe_unused]] const bool g_plugged = [] {
  plugins().clearMethods = clearMethods;
  plugins().renameMethods = renameMethodRecords;
  return true;
}();

}  // namespace
}  // namespace vorn::qstore

using namespace vorn::qstore;

extern "C" {

XTAG* methodTag(uint16_t id, uint8_t device, const char* name, uint16_t number, XTAG* out) {
  const uint8_t type[4] = {QSTORE_KIND_METHOD, device, QFEAT_TYPE_FILL, QFEAT_TYPE_FILL};
  return tagBuildQstore(id, type, name, number, out);
}

int methodAlloc(const XTAG* tag, methodStru** out) {
  if (!out) return QFEAT_BAD_ARGUMENT;
  *out = nullptr;
  if (!tag) return QFEAT_BAD_ARGUMENT;
  auto* m = makeHead<methodStru>();
  if (!m) return QSTORE_NO_MEMORY;
  m->tag = *tag;
  *out = m;
  return QSTORE_OK;
}

int methodCreate(const XTAG* tag, methodStru** out) {
  if (int rc = methodAlloc(tag, out)) return rc;
  // If the tag is already held, the push frees the new object and puts the held one in *out,
  // contents included. A failed push frees nothing, hence the release here.
  if (int rc = methodPush(out)) {
    methodFree(*out);
    *out = nullptr;
    return rc;
  }
  return QSTORE_OK;
}

int methodClone(const XTAG* tag, const methodStru* src, methodStru** out) {
  if (!out) return QFEAT_BAD_ARGUMENT;
  *out = nullptr;
  if (!src) return QFEAT_BAD_ARGUMENT;
  methodStru* m = nullptr;
  if (int rc = methodAlloc(tag, &m)) return rc;
  // The copy also overwrites the tag and the extra handle, so both are set again right after it.
  std::memcpy(m, src, sizeof *m);
  m->tag = *tag;
  m->extra = 0;  // never the source's block, even when the copy below fails
  if (src->extraLength) {
    void* block = qfeatBlockAlloc(src->extraLength);
    const void* from = qfeatBlock(src->extra);
    if (!block) {
      // methodFree looks at extraLength to decide whether there is a block to free, and here there
      // is none.
      m->extraLength = 0;
      methodFree(m);
      return QSTORE_NO_MEMORY;
    }
    if (from) std::memcpy(block, from, src->extraLength);
    m->extra = qfeatHandleOf(block);
  }
  if (int rc = methodPush(&m)) {
    methodFree(m);
    return rc;
  }
  *out = m;
  return QSTORE_OK;
}

// Does not consult the store, so a held object must go through methodDestroy or its entry would
// point at freed memory.
void methodFree(methodStru* m) {
  if (!m) return;
  if (m->extraLength) qfeatBlockFree(qfeatBlock(m->extra));
  qfeatBlockFree(m);
}

int methodPush(methodStru** m) {
  if (!m || !*m) return QFEAT_BAD_ARGUMENT;
  int32_t i = indexOf(&(*m)->tag);
  if (i < 0) {
    if (!resize(qstore_method, qstore_numMethods + 1)) return QSTORE_NO_MEMORY;
    // If this second resize fails, the first array merely has a spare slot; the count is unchanged
    // and the store stays consistent.
    if (!resize(qstore_methodLock, qstore_numMethods + 1)) return QSTORE_NO_MEMORY;
    qstore_method[qstore_numMethods] = *m;
    qstore_methodLock[qstore_numMethods] = 1;
    ++qstore_numMethods;
    return QSTORE_OK;
  }
  // A one-byte count cannot take a 256th reference: refused rather than wrapped.
  if (qstore_methodLock[i] == UINT8_MAX) return QSTORE_NO_MEMORY;
  // A different object with an equal tag is freed and replaced by the held one; pushing the held
  // object again only adds a reference.
  if (*m != qstore_method[i]) methodFree(*m);
  *m = qstore_method[i];
  ++qstore_methodLock[i];
  return QSTORE_OK;
}

int methodPop(methodStru* m) {
  if (!m) return QSTORE_OK;
  int32_t i = indexOf(&m->tag);
  // The pointer is compared too, because a separate object may carry a held tag. Such an object
  // counts as not held, and the answer QSTORE_OK lets methodDestroy free it.
  if (i < 0 || qstore_method[i] != m) return QSTORE_OK;
  if (--qstore_methodLock[i] > 0) return QFEAT_REFERENCED;
  // With 5 methods and i = 1, tail is 3: entries 2 to 4 move down to 1 to 3.
  const int32_t tail = qstore_numMethods - i - 1;
  std::memmove(qstore_method + i, qstore_method + i + 1, sizeof(methodStru*) * tail);
  std::memmove(qstore_methodLock + i, qstore_methodLock + i + 1, tail);
  --qstore_numMethods;
  resize(qstore_method, qstore_numMethods);  // shrinking keeps the old array when realloc fails
  resize(qstore_methodLock, qstore_numMethods);
  return QSTORE_OK;
}

// Returns QSTORE_OK even while references remain, so familyDelete goes on to methodAlias to learn
// whether the record stays.
int methodDestroy(methodStru* m) {
  if (!m) return QSTORE_OK;
  if (methodPop(m) == QSTORE_OK) methodFree(m);
  return QSTORE_OK;
}

methodStru* methodAlias(const XTAG* tag) {
  if (!tag) return nullptr;
  int32_t i = indexOf(tag);
  return i < 0 ? nullptr : qstore_method[i];
}

int methodInsert(methodStru* m) { return familyInsert(kMethod, m); }
int methodRetrieve(int mode, const XTAG* tag, uint32_t location, methodStru** out) {
  return familyRetrieve(kMethod, mode, tag, location, out);
}
int methodNext(int mode, methodStru** out) {
  return familyStep(kMethod, true, mode, QSTORE_KIND_METHOD, out);
}
int methodPrev(int mode, methodStru** out) {
  return familyStep(kMethod, false, mode, QSTORE_KIND_METHOD, out);
}
int methodUpdate(methodStru* m) { return familyUpdate(kMethod, m); }
int methodDelete(methodStru* m) { return familyDelete(kMethod, m); }

int methodUgrade(int) {
  std::vector<Stored> stored;
  if (int rc = storedMethods(&stored)) return rc;
  Transaction t;
  if (!t.begun()) return QSTORE_INDEX_FAILED;
  int rc = QSTORE_OK;
  for (const Stored& s : stored) {
    // The size test comes first so that the two bytes at 187 can be read. With 40 stored there,
    // only a body of 233 bytes is converted.
    const auto& b = s.body;
    // Only a record of the older layout's length is converted: 193 + its extra block.
    if (b.size() < 193 || b.size() != 193u + rd16(b.data(), 187)) continue;
    methodStru* m = makeHead<methodStru>();
    if (!m) {
      rc = QSTORE_NO_MEMORY;
      break;
    }
    if ((rc = methodUnpackOldN(b.data(), static_cast<uint32_t>(b.size()), m))) break;
    m->last = 0;
    // The old record is removed by its exact key and location before the converted one is
    // inserted.
    rc = dBaseDELETE(s.at.key.data(), s.at.location);
    faultPoint("upgrade");
    if (!rc) rc = methodInsert(m);
    // m was never pushed into the store, so it is freed directly whether or not the insert worked.
    methodFree(m);
    if (rc) break;
  }
  // One transaction covers all the records, so an error on any of them also undoes the conversions
  // before it.
  return t.finish(rc);
}

}  // extern "C"
