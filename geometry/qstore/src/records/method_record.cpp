// Measurement-method records (kind 122) in the current layout and the older one.
#include <cstddef>
#include <cstring>

#include "records/records.h"

namespace vorn::qstore {
namespace {

// Record bytes: the extra block follows the head at 197, or at 193 in the older layout (whose
// head lacks the last 4-byte field).
constexpr uint32_t kExtraAt = QSTORE_KEY_SIZE + sizeof(methodStru) - sizeof(XTAG);
constexpr uint32_t kOldExtraAt = kExtraAt - 4;
static_assert(kExtraAt == 197 && kOldExtraAt == 193);
static_assert(offsetof(methodStru, fields) == 34 && offsetof(methodStru, extra) == 186 &&
              offsetof(methodStru, last) == 190);

uint32_t methodLength(const void* obj) { return methodSize(static_cast<const methodStru*>(obj)) + 3; }

void methodPackTo(const void* obj, Writer& w) {
  const auto& m = *static_cast<const methodStru*>(obj);
  methodStru h = storedHead(m, {&methodStru::extra});
  packHeadTo(&h, w);
  w.block(m.extra, m.extraLength);
}

// The head's bytes after the tag in the layout read, then the extra block from `extraAt`.
int unpackFrom(const uint8_t* rec, uint32_t len, methodStru* m, bool old) {
  const uint32_t extraAt = old ? kOldExtraAt : kExtraAt;
  if (len < extraAt || rec[2] != QSTORE_KIND_METHOD) {
    methodFree(m);
    return QSTORE_READ_FAILED;
  }
  std::memset(m, 0, sizeof *m);
  dbTagFromKey(reinterpret_cast<const char*>(rec), &m->tag);
  std::memcpy(reinterpret_cast<uint8_t*>(m) + sizeof(XTAG), rec + QSTORE_KEY_SIZE,
              extraAt - QSTORE_KEY_SIZE);  // the older head leaves `last` at 0
  const uint16_t n = m->extraLength;
  m->extra = 0;
  m->extraLength = 0;
  Reader r{rec + extraAt, rec + len};
  if (int rc = codeOf(readBlock(r, n, &m->extra))) {
    methodFree(m);
    return rc;
  }
  m->extraLength = n;
  return QSTORE_OK;
}

int methodUnpackN(const uint8_t* rec, uint32_t len, void* obj) {
  return unpackFrom(rec, len, static_cast<methodStru*>(obj), false);
}

}  // namespace

int methodUnpackOldN(const uint8_t* rec, uint32_t len, methodStru* m) {
  return unpackFrom(rec, len, m, true);
}

void registerMethodRecord() {
  registerKind(QSTORE_KIND_METHOD, {methodLength, methodPackTo, methodUnpackN,
                                    [](void* o) { methodFree(static_cast<methodStru*>(o)); }});
}

}  // namespace vorn::qstore

using namespace vorn::qstore;

extern "C" {

uint32_t methodSize(const methodStru* m) { return m ? 194u + m->extraLength : 0; }

void methodPack(const methodStru* m, void* record) { dbPackRecord(QSTORE_KIND_METHOD, m, record); }
int methodUnpack(const void* record, methodStru* m) {
  return dbUnpackRecord(QSTORE_KIND_METHOD, record, m);
}
int methodUnpackOld(const void* record, methodStru* m) {
  if (!record || !m) return QSTORE_READ_FAILED;
  return methodUnpackOldN(static_cast<const uint8_t*>(record), UINT32_MAX / 2, m);
}

}  // extern "C"
