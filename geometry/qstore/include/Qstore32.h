// Qstore32: the geometry database. Stores the entity model's objects as records under 37-byte
// keys in one SQLite file, loads them into the entity model's stores, and names, renames and
// checks them.
//
// Conventions of every export:
//  - one database is open per process; the engine state, the search prefix and the search stack
//    are process-wide and unguarded: call from one thread;
//  - operations return 0 or a code of QSTORE_* (and the entity model's codes it passes on);
//    predicates answer 1 or 0 and change nothing;
//  - a record is the object's key, its head after the tag byte for byte, then its variable
//    part; a pointer or block slot is written as 0 (absent) or 1 (present: a value the handle
//    table never resolves), and objects read back get fresh handles;
//  - retrieval modes: 112 ('p') the whole object, 119 ('w') tag and head only (slots hold the
//    stored values: never follow or free them; release the head as a plain block), 128 tag only;
//  - out values are null after any failure; raw blocks from the dBaseGET* fetches are malloc'ed
//    and released by the caller with free();
//  - every primitive that changes the file, and every update and rename step, is one
//    transaction: a crash leaves each record old or new, never half-written.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Qfeat32.h"

#define QSTORE_API __attribute__((visibility("default")))

// Result codes of the engine (the record kinds add the entity model's codes).
enum : int {
  QSTORE_OK = 0,
  QSTORE_CLOSE_FAILED = 1,    // the database file could not be closed
  QSTORE_OPEN_FAILED = 2,     // not opened or created, exists already, or creation declined
  QSTORE_READ_FAILED = 3,     // a record could not be read, or its parts run past its length
  QSTORE_SEEK_FAILED = 4,     // kept for callers; the SQLite layer never gives it
  QSTORE_WRITE_FAILED = 5,    // a record could not be written
  QSTORE_NO_MEMORY = 6,       // out of memory, or a length the record cannot hold
  QSTORE_BAD_TAG = 115,       // a search tag is not valid
  QSTORE_BAD_KIND = 200,      // a step reached a record of a kind the steps do not accept
  QSTORE_INDEX_FAILED = 201,  // the index layer failed
  QSTORE_NOT_FOUND = 202,     // not found, or the end of the index or of the run
  QSTORE_EXISTS = 203,        // a unique insert met an existing key
  QSTORE_NO_STATION = 205,    // an observation group's station is not loaded
};

// Record kinds (key byte 2, the tag's first type byte) and retrieval modes.
enum : uint8_t {
  QSTORE_KIND_DATUM = 16,
  QSTORE_KIND_GENT = 31,
  QSTORE_KIND_LUMP = 43,
  QSTORE_KIND_OFFSET = 57,
  QSTORE_KIND_VALU = 98,
  QSTORE_KIND_BYTES = 113,   // 'q': byte blocks, named ids, feature definitions
  QSTORE_KIND_R = 114,       // 'r': no record form
  QSTORE_KIND_METHOD = 122,  // 'z'
  QSTORE_KIND_OGR = 125,     // '}': duplicate keys, own location at record bytes 42-45
  QSTORE_KIND_127 = 127,     // no record form
  QSTORE_KIND_TAG = 128,     // tag only, never stored
  QSTORE_KIND_BUNDLE = 132,
};
enum : int { QSTORE_MODE_WHOLE = 112, QSTORE_MODE_HEAD = 119, QSTORE_MODE_TAG = 128 };
enum : uint32_t { QSTORE_KEY_SIZE = 37, QSTORE_BYTES_MAX = 65535 };

// =============================================================================================
// The database's own objects
// =============================================================================================
#pragma pack(push, 1)
// Byte block (kind 113): a payload of at most 65,535 bytes under a tag.
struct bytesStru {
  XTAG tag;          // 0, type {'q', '7', '7', '7'}
  uint16_t length;   // 34
  uint32_t data;     // 36: block of length bytes, or 0
};
static_assert(sizeof(bytesStru) == 40 && offsetof(bytesStru, length) == 34 &&
              offsetof(bytesStru, data) == 36);

// Bundle-adjustment results (kind 132): six lists of count and slot. List-2 entries (59 bytes)
// hold a count at 51 and a slot at 55 for that many 82-byte sub-entries; list-6 entries (43
// bytes) a count h at 35 and a slot at 39 for h - 1 56-byte sub-entries (none for h < 2).
struct bundleResultsStru {
  XTAG tag;               // 0
  uint32_t count1;        // 34: 79-byte entries
  uint32_t list1;         // 38
  uint32_t count2;        // 42: 59-byte entries
  uint32_t list2;         // 46
  uint32_t count3;        // 50: 106-byte entries
  uint32_t list3;         // 54
  uint32_t count4;        // 58: 106-byte entries
  uint32_t list4;         // 62
  uint32_t count5;        // 66: 106-byte entries
  uint32_t list5;         // 70
  uint8_t fields[48];     // 74: carried unchanged
  uint32_t count6;        // 122: 43-byte entries
  uint32_t list6;         // 126
};
static_assert(sizeof(bundleResultsStru) == 130 && offsetof(bundleResultsStru, fields) == 74 &&
              offsetof(bundleResultsStru, count6) == 122 && offsetof(bundleResultsStru, list6) == 126);
enum : uint32_t {
  QSTORE_BR_E1 = 79, QSTORE_BR_E2 = 59, QSTORE_BR_S2 = 82, QSTORE_BR_E3 = 106,
  QSTORE_BR_E6 = 43, QSTORE_BR_S6 = 56,
};

// Measurement method (kind 122) and observation group (kind 125): their heads, whose records
// and operations belong to the methods and groups of the database.
struct methodStru {
  XTAG tag;                // 0, type {122, device type, '7', '7'}
  uint8_t fields[150];     // 34: method field, two trigger blocks, method fields
  uint16_t extraLength;    // 184
  uint32_t extra;          // 186
  uint32_t last;           // 190
};
static_assert(sizeof(methodStru) == 194 && offsetof(methodStru, extraLength) == 184);

struct ogrStru {
  XTAG tag;                // 0, type {125, feature type, set code, '7'}
  uint8_t device;          // 34: 121 level, 129 angle, 130 tracker
  uint8_t fields35[4];     // 35
  uint32_t location;       // 39: the record's own location (record bytes 42-45)
  double created;          // 43
  uint8_t byte51;          // 51
  uint32_t station;        // 52: gentStru of type 136
  uint8_t fields56[2];     // 56
  uint32_t count;          // 58
  uint32_t used;           // 62
  uint32_t observations;   // 66
  uint32_t times;          // 70
  uint16_t extraLength;    // 74
  uint32_t extra;          // 76
  uint32_t uncertainties;  // 80
};
static_assert(sizeof(ogrStru) == 84 && offsetof(ogrStru, location) == 39 &&
              offsetof(ogrStru, station) == 52 && offsetof(ogrStru, extraLength) == 74);
#pragma pack(pop)

// =============================================================================================
// Engine
// =============================================================================================
extern "C" {

// Opens the database file at path (one SQLite file), creating it when missing: unless noAsk
// is set the user is asked "Tracker database not found.  Create?" (Yes/No; No gives 2 and makes
// no file). The index name and text are kept in the file; no file is made under the name.
// Then loads it (dBaseLoadDatabase).
QSTORE_API int dBaseOpen(int noAsk, const char* path, const char* indexName, const char* indexText);
// Opens an existing database without loading: 2 when it is missing or not a database.
QSTORE_API int dBaseSimpleOpen(const char* path, const char* indexName, const char* indexText);
// Creates a new database and opens it: 2 when the file exists (it is left as it was).
QSTORE_API int dBaseSimpleNew(const char* path, const char* indexName, const char* indexText);
// Clears the stores, then loads stations, frames, features and values of id 1.
QSTORE_API int dBaseLoadDatabase(void);
// Clears the stores (methods, offsets, groups, features, stations, frames, station records,
// datums; values are kept).
QSTORE_API int dBaseClearStores(void);
// Clears the stores, compacts (locations renumbered in key order, then VACUUM) and closes.
QSTORE_API int dBaseClose(void);
// Compacts the database file at path (opened apart from the open database).
QSTORE_API int dBaseCompress(const char* path, const char* indexName, const char* indexText);

// Primitive operations on 37-byte keys. INSERT allows duplicate keys and hands out the
// location it allotted (written into record bytes 42-45 of kind 125); INSERTU gives 203 when
// the key exists. A record of length below 37 or above 2^31 - 1 is refused with 6.
QSTORE_API int dBaseINSERT(const char* key, uint32_t length, void* record, uint32_t* location);
QSTORE_API int dBaseINSERTU(const char* key, uint32_t length, const void* record);
QSTORE_API int dBaseDELETE(const char* key, uint32_t location);
// Fetches in key order as a raw malloc'ed block: 112 whole record, 119 key and head, 128 key.
QSTORE_API int dBaseGETFRST(int mode, void** record);
QSTORE_API int dBaseGETNXT(int mode, void** record);
QSTORE_API int dBaseGETPRV(int mode, void** record);
// The record at location (0: the first in key order) among those whose key begins with key
// without its trailing zero bytes; it becomes the current position.
QSTORE_API int dBaseGETPAR(int mode, const char* key, uint32_t location, void** record);

// The search stack: saves and restores the current position and the search prefix.
QSTORE_API int dBaseSearchPush(void);
QSTORE_API int dBaseSearchPop(void);
QSTORE_API int dBaseSearchFree(void);

QSTORE_API int dBasePurgeObs(void);
QSTORE_API int dBasePurgeLumpMovements(void);

// Record-level operations shared by every kind. object is the kind's head, allocated by the
// caller; a failing retrieve, next or previous releases it through the kind's free operation.
QSTORE_API int recordRetrieve(int mode, const XTAG* tag, uint32_t location, void* object);
QSTORE_API int recordNext(int mode, uint8_t kind, void* object);
QSTORE_API int recordPrev(int mode, uint8_t kind, void* object);
QSTORE_API int recordInsert(uint32_t length, void* object, uint32_t* location);
QSTORE_API int recordDelete(const XTAG* tag, uint32_t location);

// =============================================================================================
// Keys and records
// =============================================================================================
// Key: id "%02u" (zero bytes for 0), the four type bytes, the name, number "%05u" (zero bytes
// for 0).
QSTORE_API void dbKeyFromTag(const XTAG* tag, char key[37]);
QSTORE_API void dbTagFromKey(const char key[37], XTAG* tag);
// Head size of a kind: 16 65, 31 87, 43 74, 57 49, 98 79, 113 40, 114 and 127 34, 122 194,
// 125 84, 132 130; 0 for any other code.
QSTORE_API uint32_t dbHeadSize(uint8_t kind);
QSTORE_API void dbPackHead(const void* object, void* record);
QSTORE_API void dbUnpackHead(const void* record, void* object);
// Writes the whole record of an object (its length as the kind's size function gives it).
QSTORE_API void dbPackRecord(uint8_t kind, const void* object, void* record);
// Fills a caller-allocated head from a whole record of `length` bytes (frames and stations may
// pass 28 or 136 for 31): 0, 6, 3 when the record's parts run past its length (the object is
// then released through its kind's free operation), or the kind's own codes.
QSTORE_API int dbUnpackRecordN(uint8_t kind, const void* record, uint32_t length, void* object);
// dbUnpackRecordN for a record whose length the caller vouches for (it is read from the
// record's own counts).
QSTORE_API int dbUnpackRecord(uint8_t kind, const void* record, void* object);

// Kind packers and unpackers; the unpackers release the object on failure.
QSTORE_API void gentPack(const gentStru* g, void* record);
QSTORE_API int gentUnpack(const void* record, gentStru* g);
QSTORE_API uint8_t* gentElementsPack(uint8_t type, uint32_t count, const void* data, uint8_t* pos);
QSTORE_API const uint8_t* gentElementsUnpack(uint8_t type, uint32_t count, const uint8_t* pos,
                                             void** data);
QSTORE_API void lumpPack(const lumpStru* l, void* record);
QSTORE_API int lumpUnpack(const void* record, lumpStru* l);
QSTORE_API void datumPack(const datum* d, void* record);
QSTORE_API int datumUnpack(const void* record, datum* d);
QSTORE_API void valuPack(const valu* v, void* record);
QSTORE_API int valuUnpack(const void* record, valu* v);
QSTORE_API void offsetPack(const offsetStru* o, void* record);
QSTORE_API int offsetUnpack(const void* record, offsetStru* o);
QSTORE_API void offsetEntryPack(const offsetElement* e, uint8_t** pos);
QSTORE_API int offsetEntryUnpack(const uint8_t** pos, offsetElement* e);
QSTORE_API void bytesPack(const bytesStru* b, void* record);
QSTORE_API int bytesUnpack(const void* record, bytesStru* b);
QSTORE_API void bundleResultsPack(const bundleResultsStru* r, void* record);
QSTORE_API int bundleResultsUnpack(const void* record, bundleResultsStru* r);

// =============================================================================================
// Record kinds
// =============================================================================================
// Retrieve, next and previous hand out a fresh object (null on failure); mode 112 pushes it into
// its store (the held object of an equal tag is handed back with one more reference). Updates
// replace the record in one transaction (a failure leaves the stored record as it was).
// Deletes take one reference away and remove the record when none is left.
QSTORE_API int gentInsert(gentStru* g);
QSTORE_API int gentRetrieve(int mode, const XTAG* tag, uint32_t location, gentStru** out);
QSTORE_API int gentNext(int mode, gentStru** out);
QSTORE_API int gentPrev(int mode, gentStru** out);
QSTORE_API int gentUpdate(gentStru* g);
QSTORE_API int gentDelete(gentStru* g);
QSTORE_API uint32_t gentSize(const gentStru* g);
QSTORE_API int frameRetrieveDontPush(int mode, const XTAG* tag, uint32_t location, gentStru** out);
QSTORE_API int frameNextDontPush(int mode, gentStru** out);

QSTORE_API int lumpInsert(lumpStru* l);
QSTORE_API int lumpRetrieve(int mode, const XTAG* tag, uint32_t location, lumpStru** out);
QSTORE_API int lumpNext(int mode, lumpStru** out);
QSTORE_API int lumpPrev(int mode, lumpStru** out);
QSTORE_API int lumpUpdate(lumpStru* l);
QSTORE_API int lumpDelete(lumpStru* l);
QSTORE_API uint32_t lumpSize(const lumpStru* l);

QSTORE_API int datumInsert(datum* d);
QSTORE_API int datumRetrieve(int mode, const XTAG* tag, uint32_t location, datum** out);
QSTORE_API int datumNext(int mode, datum** out);
QSTORE_API int datumPrev(int mode, datum** out);
QSTORE_API int datumUpdate(datum* d);
QSTORE_API int datumDelete(datum* d);
QSTORE_API uint32_t datumSize(const datum* d);

QSTORE_API int valuInsert(valu* v);
QSTORE_API int valuRetrieve(int mode, const XTAG* tag, uint32_t location, valu** out);
QSTORE_API int valuNext(int mode, valu** out);
QSTORE_API int valuPrev(int mode, valu** out);
QSTORE_API int valuUpdate(valu* v);
QSTORE_API int valuDelete(valu* v);
QSTORE_API uint32_t valuSize(const valu* v);

QSTORE_API int offsetInsert(offsetStru* o);
QSTORE_API int offsetRetrieve(int mode, const XTAG* tag, uint32_t location, offsetStru** out);
QSTORE_API int offsetNext(int mode, offsetStru** out);
QSTORE_API int offsetPrev(int mode, offsetStru** out);
QSTORE_API int offsetUpdate(offsetStru* o);
QSTORE_API int offsetDelete(offsetStru* o);
QSTORE_API uint32_t offsetSize(const offsetStru* o);

// Byte blocks: a size above 65,535 is refused with 6 (the record's length field is 16 bits).
QSTORE_API XTAG* bytesTag(uint16_t id, const char* name, uint16_t number, XTAG* out);
QSTORE_API int bytesAlloc(const XTAG* tag, uint32_t size, bytesStru** out);
QSTORE_API int bytesCreate(const XTAG* tag, uint32_t size, bytesStru** out);
QSTORE_API int bytesFree(bytesStru* b);
QSTORE_API int bytesInsert(bytesStru* b);
QSTORE_API int bytesRetrieve(int mode, const XTAG* tag, uint32_t location, bytesStru** out);
QSTORE_API int bytesNext(int mode, bytesStru** out);
QSTORE_API int bytesPrev(int mode, bytesStru** out);
QSTORE_API int bytesUpdate(bytesStru* b);
QSTORE_API int bytesDelete(bytesStru* b);

// Named ids and stored feature definitions: byte blocks {1, 'q777', name, 1}. A lookup takes
// the first block of id 1 in key order whose name begins with the given one.
QSTORE_API int idWrite(int update, const char* name, int32_t value);
QSTORE_API int idInsert(const char* name, int32_t value);
QSTORE_API int idUpdate(const char* name, int32_t value);
QSTORE_API int idRetrieve(const char* name, int32_t* value);
QSTORE_API int fdWrite(int update, const char* name, const gentStru* g);
QSTORE_API int fdInsert(const char* name, const gentStru* g);
QSTORE_API int fdUpdate(const char* name, gentStru* g);
QSTORE_API int fdRetrieve(const char* name, int32_t unused, gentStru** out);

// Measurement methods (kind 122), held in qstore_method with one-byte reference counts (at most
// 255: a push beyond gives 6). Records: the head, then the extra block at record byte 197 (193
// in the older layout, whose head lacks `last`).
QSTORE_API extern methodStru** qstore_method;
QSTORE_API extern int32_t qstore_numMethods;
QSTORE_API extern uint8_t* qstore_methodLock;
QSTORE_API XTAG* methodTag(uint16_t id, uint8_t device, const char* name, uint16_t number, XTAG* out);
QSTORE_API int methodAlloc(const XTAG* tag, methodStru** out);
QSTORE_API int methodCreate(const XTAG* tag, methodStru** out);
// A copy of src under tag with its own extra block, pushed.
QSTORE_API int methodClone(const XTAG* tag, const methodStru* src, methodStru** out);
QSTORE_API void methodFree(methodStru* m);
QSTORE_API int methodPush(methodStru** m);
QSTORE_API int methodPop(methodStru* m);
QSTORE_API int methodDestroy(methodStru* m);
QSTORE_API methodStru* methodAlias(const XTAG* tag);
QSTORE_API int methodInsert(methodStru* m);
QSTORE_API int methodRetrieve(int mode, const XTAG* tag, uint32_t location, methodStru** out);
QSTORE_API int methodNext(int mode, methodStru** out);
QSTORE_API int methodPrev(int mode, methodStru** out);
QSTORE_API int methodUpdate(methodStru* m);
QSTORE_API int methodDelete(methodStru* m);
QSTORE_API uint32_t methodSize(const methodStru* m);
QSTORE_API void methodPack(const methodStru* m, void* record);
QSTORE_API int methodUnpack(const void* record, methodStru* m);
QSTORE_API int methodUnpackOld(const void* record, methodStru* m);
// Rewrites every method record of id 1 of the older layout's length (193 + extra block) in the
// current layout, as one transaction; current records stay as they are. 0, or the first failure
// (nothing then changed).
QSTORE_API int methodUgrade(int unused);

QSTORE_API int bundleResultsInsert(bundleResultsStru* r);
QSTORE_API int bundleResultsRetrieve(const XTAG* tag, bundleResultsStru** out);
QSTORE_API int bundleResultsUpdate(bundleResultsStru* r);
QSTORE_API int bundleResultsDelete(bundleResultsStru* r);
QSTORE_API uint32_t bundleResultsSize(const bundleResultsStru* r);
QSTORE_API void bundleResultsFree(bundleResultsStru* r);

// =============================================================================================
// Tags and predicates
// =============================================================================================
// The name field: the text up to 26 characters, blank-padded; a '*' ends it with zero bytes.
QSTORE_API XTAG* tagBuildQstore(uint16_t id, const uint8_t type[4], const char* name,
                                uint16_t number, XTAG* out);
QSTORE_API void tagTypeQstore(uint8_t kind, uint8_t sub, uint8_t set, uint8_t fourth,
                              uint8_t out[4]);
// Renames every stored object of the tag's kind, id, type and name (any number), in the file
// and in memory; each object's move is one transaction.
QSTORE_API int tagRename(const char* name, XTAG* tag);

QSTORE_API int validTagQstore(const XTAG* tag);
QSTORE_API int validTagNoWildsQstore(const XTAG* tag);
QSTORE_API int validType4Qstore(const uint8_t type[4]);
QSTORE_API int validNameQstore(const char* name);
QSTORE_API int validObjectType(int kind);
QSTORE_API int validScope(int mode);
QSTORE_API int validDeviceType(int code);
QSTORE_API int validElementType(int code);
QSTORE_API int validCorrection(int code);
QSTORE_API int validTrigger(uint32_t value);
QSTORE_API int validBytes(const bytesStru* b);
QSTORE_API int validConfig(const XTAG* tag);
QSTORE_API int validReport(const XTAG* tag);
QSTORE_API int validMethod(const methodStru* m);
QSTORE_API int validOgr(const ogrStru* g);
QSTORE_API int validOgrTag(const XTAG* tag);
QSTORE_API int validOgrType(int code);

// =============================================================================================
// Feature-list hand-over
// =============================================================================================
QSTORE_API int CatiaGentInsert(void* holder);
QSTORE_API int InsertCatiaFeatureList(void* list);
QSTORE_API int InsertCatiaCommentsPage(int count, void* pages);
QSTORE_API int GetFeatureListToExport(void* list);

}  // extern "C"

// The process-wide notifier of the measurement application. Callbacks run on the caller's
// thread with the value registered with them; the Catia value is shared by the Catia and the
// comment-page callbacks (the later registration sets it for both).
class QSTORE_API CQFEATFeatureList {
 public:
  using AddFn = void (*)(gentStru*, long);
  using DeleteFn = int (*)(const XTAG*, long);
  using UpdateFn = void (*)(gentStru*, long);
  using CatiaFn = void (*)(void*, long);
  using PageFn = void (*)(int, void*, long);
  using ExportFn = void (*)(void*, long);

  CQFEATFeatureList();
  CQFEATFeatureList(const CQFEATFeatureList& other);
  CQFEATFeatureList& operator=(const CQFEATFeatureList& other);
  virtual ~CQFEATFeatureList();

  static CQFEATFeatureList* GetList();
  void SetMethod(int number);
  void SetCallBackAdd(AddFn fn, long value);
  void SetCallBackDelete(DeleteFn fn, long value);
  // Not set by the Parts' callers; given so that UpdateFeature can be observed.
  void SetCallBackUpdate(UpdateFn fn, long value);
  void SetCallBackCatia(CatiaFn fn, long value);
  void SetCallBackCatiaCommentPage(PageFn fn, long value);
  void SetCallBackCatiaExport(ExportFn fn, long value);

  void AddFeature(gentStru* g);
  void UpdateFeature(gentStru* g);
  int DeleteFeature(const XTAG* tag);
  int DeleteFeature(const gentStru* g);
  void AddCatiaFeature(void* holder);
  void AddCatiaFeatureList(void* list);
  void AddCatiaCommentsPage(int count, void* pages);
  void GetFeatureListToExport(void* list);

  int m_method = 0;

 private:
  AddFn m_add = nullptr;
  DeleteFn m_delete = nullptr;
  UpdateFn m_update = nullptr;
  CatiaFn m_catia = nullptr;
  PageFn m_page = nullptr;
  ExportFn m_export = nullptr;
  long m_addValue = 0;
  long m_deleteValue = 0;
  long m_updateValue = 0;
  long m_catiaValue = 0;
  long m_exportValue = 0;
};
