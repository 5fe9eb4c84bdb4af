// CLongArray and CDBRecordSet: a growable array of 32-bit values, and a prefix's stored
// records held in memory and written back as one transaction.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/engine.h"

// =============================================================================================
// CLongArray
// =============================================================================================
CLongArray::CLongArray() = default;

// Assignment frees m_values, so the members must already hold their initial values here.
CLongArray::CLongArray(const CLongArray& other) { *this = other; }

CLongArray& CLongArray::operator=(const CLongArray& other) {
  if (this == &other) return *this;
  // The new buffer is filled before the old one is freed, which lets a failed allocation leave
  // this array intact. An empty source gives a null buffer with nothing allotted.
  int32_t* copy = nullptr;
  if (other.m_count) {
    copy = static_cast<int32_t*>(std::malloc(sizeof(int32_t) * other.m_count));
    if (!copy) return *this;  // out of memory: this array stays as it was
    std::memcpy(copy, other.m_values, sizeof(int32_t) * other.m_count);
  }
  std::free(m_values);
  m_values = copy;
  m_count = m_allotted = other.m_count;
  return *this;
}

CLongArray::~CLongArray() { std::free(m_values); }

// Insert reports only a count, so success is recognised by the count having risen: from 3 values
// it must return 4.
int CLongArray::Add(int32_t value) {
  const int count = m_count;
  return Insert(count + 1, value) == count + 1 ? 0 : QSTORE_NO_MEMORY;
}

// Positions run from 1 to m_count + 1, the last of which appends. A refused position or failed
// allocation returns the unchanged count, so callers compare the result with the old count + 1.
int CLongArray::Insert(int position, int32_t value) {
  if (position < 1 || position > m_count + 1) return m_count;
  if (m_count == m_allotted) {
    const int grown = m_allotted ? m_allotted * 2 : 8;
    // The result goes to a separate pointer because a failed realloc leaves the old buffer valid
    // and still owned.
    void* p = std::realloc(m_values, sizeof(int32_t) * static_cast<size_t>(grown));
    if (!p) return m_count;
    m_values = static_cast<int32_t*>(p);
    m_allotted = grown;
  }
  // Inserting at position 2 of 5 values moves 4 of them, from index 1 to index 2, and frees index
  // 1 for the new value.
  std::memmove(m_values + position, m_values + position - 1,
               sizeof(int32_t) * static_cast<size_t>(m_count - position + 1));
  m_values[position - 1] = value;
  return ++m_count;
}

int CLongArray::Get(int position, int32_t* value) const {
  const bool in = position >= 1 && position <= m_count;
  if (value) *value = in ? m_values[position - 1] : 0;
  return in ? 0 : 1;
}

int CLongArray::Update(int position, int32_t value) {
  if (position < 1 || position > m_count) return 1;
  m_values[position - 1] = value;
  return 0;
}

// Deleting position 2 of 5 moves the last 3 values down one index. The buffer keeps its size for
// later inserts.
int CLongArray::Delete(int position) {
  if (position < 1 || position > m_count) return 1;
  std::memmove(m_values + position - 1, m_values + position,
               sizeof(int32_t) * static_cast<size_t>(m_count - position));
  --m_count;
  return 0;
}

int CLongArray::Purge() {
  std::free(m_values);
  m_values = nullptr;
  m_count = m_allotted = 0;
  return 0;
}

int CLongArray::Count() const { return m_count; }

// =============================================================================================
// CDBRecordSet
// =============================================================================================
// An entry lives in a block of the handle table; the set's long array holds its handle.
struct CDBRecordSet::Entry {
  uint8_t* record;  // malloc'ed, `length` bytes
  int length;
  // Filled in by LoadSet or a successful SaveDiskRecord, and passed to dBaseDELETE along with the
  // key.
  uint32_t location;  // 0 until stored
};

namespace {

using vorn::qstore::engine;
using vorn::qstore::Transaction;

// Reads the record pointer from the start of the block, so `record` must stay the first member of
// Entry.
void freeEntry(void* e) {
  if (!e) return;
  std::free(static_cast<uint8_t**>(e)[0]);
  qfeatBlockFree(e);
}

}  // namespace

CDBRecordSet::CDBRecordSet() = default;

CDBRecordSet::CDBRecordSet(const char* key, int keyLength) {
  SetKey(key, keyLength);
  // The key buffer has full key size whatever keyLength is, so these two bytes fit. Records get
  // the same two bytes before they are stored or deleted.
  if (m_key) std::memcpy(m_key, "01", 2);
  LoadSet();
}

CDBRecordSet::CDBRecordSet(const CDBRecordSet& other) { CopyFrom(other); }

CDBRecordSet& CDBRecordSet::operator=(const CDBRecordSet& other) {
  if (this != &other) {
    FreeSet();
    std::free(m_key);
    // CopyFrom sets m_key only if the other set has one, so the freed pointer must not linger.
    m_key = nullptr;
    CopyFrom(other);
  }
  return *this;
}

CDBRecordSet::~CDBRecordSet() {
  FreeSet();
  std::free(m_key);
}

// Appends to whatever is present, so the caller must have emptied this set and released its key.
void CDBRecordSet::CopyFrom(const CDBRecordSet& other) {
  m_changed = other.m_changed;
  m_keyLength = other.m_keyLength;
  if (other.m_key) {
    m_key = static_cast<char*>(std::malloc(QSTORE_KEY_SIZE));
    if (m_key) std::memcpy(m_key, other.m_key, QSTORE_KEY_SIZE);
  }
  for (int i = 0; i < other.Count(); ++i) {
    const Entry* e = other.EntryAt(i);
    const int at = Count();
    if (Insert(-1, e->record, e->length)) break;  // out of memory: the copy ends short
    Entry* mine = EntryAt(at);
    // Insert wrote the prefix over the key: the copy keeps the other's bytes as they are.
    std::memcpy(mine->record, e->record, e->length);
    // Insert starts each entry at location 0, so the stored location has to be carried over
    // separately.
    mine->location = e->location;
  }
}

// Set positions count from 0 and array positions from 1, so position 0 reads array position 1. The
// casts between int32_t and uint32_t keep the handle's bits.
CDBRecordSet::Entry* CDBRecordSet::EntryAt(int position) const {
  int32_t h = 0;
  if (position < 0 || m_entries.Get(position + 1, &h)) return nullptr;
  return static_cast<Entry*>(qfeatBlock(static_cast<uint32_t>(h)));
}

// Hands out the set's own buffer, not a copy. The pointer ends with the entry, and SetLength may
// move the buffer when it grows.
int CDBRecordSet::Get(int position, void** record) {
  Entry* e = EntryAt(position);
  if (record) *record = e ? e->record : nullptr;
  return e ? 0 : -1;
}

void* CDBRecordSet::operator[](int position) {
  void* r = nullptr;
  return Get(position, &r) == 0 ? r : nullptr;
}

// Changes memory only; a stored record stays until SaveSet replaces the set. Later entries move
// down one position.
int CDBRecordSet::Delete(int position) {
  Entry* e = EntryAt(position);
  if (!e) return -1;
  m_entries.Delete(position + 1);
  freeEntry(e);
  return 0;
}

// A zero length still allocates one byte, so null means refused input or no memory. The caller
// frees the result with std::free.
void* CDBRecordSet::Dup(const void* record, int length) {
  if (!record || length < 0) return nullptr;
  void* p = std::malloc(length ? static_cast<size_t>(length) : 1);
  if (p && length) std::memcpy(p, record, static_cast<size_t>(length));
  return p;
}

int CDBRecordSet::Insert(int position, const void* record, int length) {
  // A record shorter than the key length cannot take the prefix.
  if (!record || length < 0 || length < m_keyLength) return -1;
  auto* copy = static_cast<uint8_t*>(Dup(record, length));
  if (!copy) return -1;
  // The set's prefix overwrites the start of the copy, and the caller's record is left untouched.
  if (m_key && m_keyLength) std::memcpy(copy, m_key, static_cast<size_t>(m_keyLength));
  auto* e = static_cast<Entry*>(qfeatBlockAlloc(sizeof(Entry)));
  if (!e) {
    std::free(copy);
    return -1;
  }
  *e = {copy, length, 0};
  const int count = Count();
  // A negative position or one past the end appends: with 4 entries, position 9 becomes 4, which
  // is array position 5.
  const int at = position < 0 || position > count ? count : position;
  if (m_entries.Insert(at + 1, static_cast<int32_t>(qfeatHandleOf(e))) != count + 1) {
    freeEntry(e);
    return -1;
  }
  return 0;
}

// Adds to the entries already held, without clearing them. It returns 0 even when the walk stops
// early, so the result does not tell whether the set is complete.
int CDBRecordSet::LoadSet() {
  vorn::qstore::SqliteIndex* ix = engine().ix.get();
  if (!m_key || !ix) return 0;
  size_t n = QSTORE_KEY_SIZE;
  while (n > 0 && m_key[n - 1] == 0) --n;  // the partial key drops trailing zero bytes only
  vorn::qstore::Entry at;
  vorn::qstore::Ix r = ix->partial(vorn::qstore::Key(m_key, n), 0, &at);
  bool first = true;
  while (r == vorn::qstore::Ix::Ok) {
    // Stepping through the index can run past the prefix, and this comparison ends the walk there.
    if (!first && std::memcmp(at.key.data(), m_key, static_cast<size_t>(m_keyLength)) != 0) break;
    first = false;
    std::vector<uint8_t> body;
    // Entry keeps its length in an int, so a larger body cannot be represented.
    if (ix->body(at, &body) != vorn::qstore::Ix::Ok || body.size() > INT32_MAX) break;
    auto* record = static_cast<uint8_t*>(std::malloc(body.size() ? body.size() : 1));
    auto* e = static_cast<Entry*>(qfeatBlockAlloc(sizeof(Entry)));
    if (!record || !e) {
      std::free(record);
      qfeatBlockFree(e);
      break;
    }
    std::memcpy(record, body.data(), body.size());
    *e = {record, static_cast<int>(body.size()), at.location};
    const int count = Count();
    if (m_entries.Insert(count + 1, static_cast<int32_t>(qfeatHandleOf(e))) != count + 1) {
      freeEntry(e);
      break;
    }
    vorn::qstore::Entry next;
    r = ix->next(at, &next);
    at = next;
  }
  return 0;
}

int CDBRecordSet::DeleteDiskRecord(int position, CDBRecordSet* set) {
  Entry* e = set ? set->EntryAt(position) : nullptr;
  // The key is read from the record's first QSTORE_KEY_SIZE bytes, so a shorter record would be
  // read past its end.
  if (!e || e->length < static_cast<int>(QSTORE_KEY_SIZE)) return QSTORE_READ_FAILED;
  std::memcpy(e->record, "01", 2);
  return dBaseDELETE(reinterpret_cast<const char*>(e->record), e->location);
}

int CDBRecordSet::DeleteFileSet() {
  if (!m_key) return 0;
  // Loads the set afresh from the store, so records already dropped from memory are deleted too.
  CDBRecordSet stored(m_key, m_keyLength);
  for (int i = 0; i < stored.Count(); ++i)
    if (int rc = DeleteDiskRecord(i, &stored)) return rc;
  return 0;
}

int CDBRecordSet::SaveDiskRecord(int position) {
  Entry* e = EntryAt(position);
  if (!e) return QSTORE_WRITE_FAILED;
  // A record shorter than its key cannot be stored (the engine's refusal, before it reads the
  // key out of the record).
  if (e->length < static_cast<int>(QSTORE_KEY_SIZE)) return QSTORE_WRITE_FAILED;
  std::memcpy(e->record, "01", 2);
  uint32_t location = 0;
  int rc = dBaseINSERT(reinterpret_cast<const char*>(e->record), static_cast<uint32_t>(e->length),
                       e->record, &location);
  if (!rc) e->location = location;
  return rc;
}

// Stops at the first failure with earlier records already inserted; SaveSet's transaction covers
// that case.
int CDBRecordSet::SaveRamSet() {
  for (int i = 0; i < Count(); ++i)
    if (int rc = SaveDiskRecord(i)) return rc;
  return 0;
}

int CDBRecordSet::SaveSet() {
  if (!engine().ix) return QSTORE_INDEX_FAILED;
  std::vector<uint32_t> before;
  // SaveRamSet overwrites locations one by one, so they are noted first for the case of a
  // rollback.
  for (int i = 0; i < Count(); ++i) before.push_back(EntryAt(i)->location);
  Transaction t;
  if (!t.begun()) return QSTORE_INDEX_FAILED;
  // Deletion must come first: it finds records by prefix and would otherwise remove the newly
  // saved ones as well.
  int rc = DeleteFileSet();
  vorn::qstore::faultPoint("saveset");
  if (!rc) rc = SaveRamSet();
  // The result of finish replaces rc, so a failure while ending the transaction also restores the
  // locations.
  rc = t.finish(rc);
  if (rc)  // the store is as it was: so are the entries' locations
    for (int i = 0; i < Count(); ++i) EntryAt(i)->location = before[static_cast<size_t>(i)];
  return rc;
}

// Removes the stored records only; the entries in memory stay as they are.
int CDBRecordSet::DeleteSet() {
  if (!engine().ix) return 0;
  Transaction t;
  if (t.begun()) t.finish(DeleteFileSet());
  return 0;
}

int CDBRecordSet::FreeSet() {
  // Entries go before Purge, since the array holds the only handles to them. The key survives.
  for (int i = 0; i < Count(); ++i) freeEntry(EntryAt(i));
  m_entries.Purge();
  return 0;
}

int CDBRecordSet::Count() const { return m_entries.Count(); }

int CDBRecordSet::GetLength(int position) const {
  const Entry* e = EntryAt(position);
  return e ? e->length : -1;
}

// Returns the former length, or -1 on failure. Shrinking keeps the block: going from 100 to 60 and
// then to 80 returns 100 and 60, and the second call zeroes bytes 60 to 79.
int CDBRecordSet::SetLength(int position, int length) {
  Entry* e = EntryAt(position);
  if (!e || length < 0) return -1;
  const int former = e->length;
  if (length > former) {  // the block grows to the new length, zero-filled
    void* p = std::realloc(e->record, static_cast<size_t>(length));
    if (!p) return -1;
    e->record = static_cast<uint8_t*>(p);
    std::memset(e->record + former, 0, static_cast<size_t>(length - former));
  }
  e->length = length;
  return former;
}

void CDBRecordSet::SetKey(const char* key, int keyLength) {
  if (!m_key) m_key = static_cast<char*>(std::malloc(QSTORE_KEY_SIZE));
  if (!m_key) {
    m_keyLength = 0;
    return;
  }
  // A keyLength of 50 is cut to 37, and -1 becomes 0. Entries already held keep their old prefix.
  m_keyLength = std::clamp(keyLength, 0, static_cast<int>(QSTORE_KEY_SIZE));
  // The buffer is cleared before the copy, so `key` must not point into m_key, as a pointer from
  // GetKey does.
  std::memset(m_key, 0, QSTORE_KEY_SIZE);
  if (key) std::memcpy(m_key, key, static_cast<size_t>(m_keyLength));
}

// The set still owns the returned buffer, and a key of full length has no terminating zero, so
// callers need the length.
const char* CDBRecordSet::GetKey(int* keyLength) const {
  if (keyLength) *keyLength = m_key ? m_keyLength : 0;
  return m_key;
}

int CDBRecordSet::IsChanged() const { return m_changed; }
