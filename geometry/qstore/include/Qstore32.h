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
  QSTORE_NO_OBSERVATIONS = 206,  // the groups hold no used observation
  QSTORE_TOO_FEW_OBSERVATIONS = 207,  // fewer than 16 observations for a patch
  QSTORE_PATCH_FAILED = 208,  // the patch could not be made from the selected points
  QSTORE_DEGENERATE_POINTS = 209,  // no patch grid frame for the points
  QSTORE_GRID_TOO_SMALL = 212,  // a patch grid half-width of 1e-6 or less
  QSTORE_BAD_STATION_RECORD = 213,  // a feature without a valid station record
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

// Observation groups (kind 125): the observations one device (121 level, 129 angle, 130
// tracker) took of one feature from one station, stored under the feature's tag with duplicate
// keys and told apart by their location. Held in qstore_ogr under tag and location together,
// with one-byte reference counts (at most 255). Per observation i < count, through the slots:
// use flag (uint8_t, non-zero used), observation record of ogrObsSize(device) bytes (tracker
// and angle groups: three doubles range, azimuth, zenith from +Z; level groups: 80 bytes),
// time offset (double, seconds after `created`), uncertainty (three doubles). `station` holds
// the station entity (gentStru of type 136). Records: 87 + 34 + count × (1 + X + 8 + 24) +
// extra block bytes; a station's tag follows the head, or 34 reserved bytes without one.
QSTORE_API extern ogrStru** qstore_ogr;
QSTORE_API extern int32_t qstore_numOgrs;
QSTORE_API extern uint8_t* qstore_ogrLock;
// Bytes of one observation record: 80 level, 24 angle and tracker, 0 any other device type.
QSTORE_API uint32_t ogrObsSize(uint8_t device);
QSTORE_API XTAG* ogrTag(uint16_t id, uint8_t featureType, uint8_t set, const char* name,
                        uint16_t number, XTAG* out);
// A zeroed group with the tag, the device type, the creation time now (whole seconds of the
// platform clock) and its per-observation blocks for count observations (use flags and
// observations zero). 6 when memory runs out or the record length would not fit 32 bits.
QSTORE_API int ogrAlloc(const XTAG* tag, uint8_t device, uint32_t count, ogrStru** out);
// ogrAlloc with the observing station set (null: none); not pushed.
QSTORE_API int ogrCreate(const XTAG* tag, uint8_t device, gentStru* station, uint32_t count,
                         ogrStru** out);
// A copy of src under tag with blocks of its own, location 0; not pushed.
QSTORE_API int ogrClone(const XTAG* tag, const ogrStru* src, ogrStru** out);
QSTORE_API void ogrFree(ogrStru* g);
QSTORE_API int ogrPush(ogrStru** g);
QSTORE_API int ogrPop(ogrStru* g);
QSTORE_API int ogrDestroy(ogrStru* g);
QSTORE_API ogrStru* ogrAlias(const XTAG* tag, uint32_t location);
// Stores the group (duplicate keys allowed); its location is then that of its record.
QSTORE_API int ogrInsert(ogrStru* g);
// 115 for a tag that is not valid; mode 112 pushes the group read.
QSTORE_API int ogrRetrieve(int mode, const XTAG* tag, uint32_t location, ogrStru** out);
QSTORE_API int ogrNext(int mode, ogrStru** out);
QSTORE_API int ogrPrev(int mode, ogrStru** out);
// Replaces the group's record by one at a new location (the group's location follows), as one
// transaction; a held group keeps being found under its new location.
QSTORE_API int ogrUpdate(ogrStru* g);
// One reference less; the record goes when no group of that tag and location is held.
QSTORE_API int ogrDelete(ogrStru* g);
QSTORE_API uint32_t ogrSize(const ogrStru* g);
// The groups of a feature (set code 1), of one device type or of all (0), earliest creation
// time first, pushed: the caller destroys each (ogrDestroy) and frees the array with free().
// 202 when there is none (count 0, no array).
QSTORE_API int ogrArray(const gentStru* feature, uint8_t device, uint32_t* count,
                        ogrStru*** groups);
// Of the groups with at least one used observation, the station whose name has the smallest
// number after its first word (the first of equal ones); 115 when a station name has no
// number. Station out stays null when no group takes part.
QSTORE_API int ogrStation(uint32_t count, ogrStru* const* groups, gentStru** station);
// Removes every stored group of id 1 observed from the station of that name (blank-padded to
// 26 characters), or sets the uncertainty of each of their observations; count out: how many
// groups. 0 or the first failure (the groups already done stay done).
QSTORE_API int ogrDeleteStation(const char* stationName, uint32_t* count);
QSTORE_API int ogrSetStationUncertainties(const char* stationName, uint32_t* count,
                                          const double uncertainty[3]);
// Rewrites every group record of id 1 of the older layout's length in the current layout, as
// one transaction; current records stay as they are. 0, or the first failure (nothing changed).
QSTORE_API int ogrUpgrade(int unused);
QSTORE_API void ogrPack(const ogrStru* g, void* record);
// 0, 3, 6 or 205 (the station is not loaded); on failure the group is released.
QSTORE_API int ogrUnpack(const void* record, ogrStru* g);
QSTORE_API int ogrUnpackOld(const void* record, ogrStru* g);

// Observation arrays: the used observations of a feature's groups as points (metres) in a
// frame, at the current position and scale of the feature's station. Arrays handed out are
// malloc'ed: the caller frees them with free(). Observations that cannot be converted (after
// moves the station does not record, of groups of other device types, without an observing
// station) are skipped. 0 (also with every observation skipped: count 0, null array), 6, 113
// (frame or observing station not solved), 116, 123, 125, 202 (no group), 206 (no used
// observation), 213 (the feature has no station record).
QSTORE_API int obsArray(gentStru* feature, gentStru* frame, uint32_t* count, point** points);
QSTORE_API int obsArrayToStation(ogrStru** groups, uint32_t groupCount, gentStru* feature,
                                 gentStru* frame, uint32_t* count, point** points);
// The foot on the feature's point of the line of sight `observation` (range, azimuth, zenith
// in the observing station's frame, turned into a vector in place), the line moved from
// `position` to the station's current position, in `frame`. result may be observation.
QSTORE_API int obsCpaToStation(gentStru* feature, gentStru* observingStation, gentStru* frame,
                               lumpStru* station, uint32_t position, point* observation,
                               point* result);
QSTORE_API int obsArrayCoord(gentStru* gatheringFrame, gentStru* feature, gentStru* frame,
                             datum* d, condStru condition, uint32_t* count, point** points);
// Carries count points held in sourceFrame (at the current position of the feature's station)
// into frame under condition, in place.
QSTORE_API int obsArrayFrameCondCoord(gentStru* sourceFrame, gentStru* feature, gentStru* frame,
                                      datum* d, condStru condition, uint32_t count,
                                      point* points);
// Times (creation time + offset) and observing-station tags of the feature's used and
// convertible observations; *station in: a frame or station to keep to, or null to choose the
// lowest-numbered observing station (written back).
QSTORE_API int obsTimestampArray(gentStru* feature, gentStru** station, uint32_t* count,
                                 double** times, XTAG** stationTags);
// The mean of a tracker or angle group's used observations in its observing station's frame;
// (0, 0, 0) when none is used.
QSTORE_API void point_Ogr(const ogrStru* g, point* mean);

// Feature fits from observations: the feature's observation array in frame (a frame or
// station) fitted with qfeat_fitMaxIts iterations and a tolerance of 1e-6; state 3 while
// fitting and after a failure, 4 on success with the shape in the feature's data, the frame as
// parent, the station's position count and the condition {13, absolute scale of that
// position}. stats: one record (three for the circle: first residuals, second residuals, their
// root-sum-square), written also when the fit fails after iterating. 0, 6, 102 (the fit
// failed), 115 (tag), 118 (another feature type, or a data block smaller than the shape),
// 206, 213 (station record) and the gathering's codes. holdRadius non-zero keeps the feature's
// current radius.
QSTORE_API void point_Array(uint32_t n, const point* pts, point* mean, double spread[4]);
QSTORE_API int point_Obs(gentStru* frame, statStru* stats, gentStru* feature);
QSTORE_API int line_Obs(gentStru* frame, statStru* stats, gentStru* feature);
QSTORE_API int plane_Obs(gentStru* frame, statStru* stats, gentStru* feature);
QSTORE_API int circle_Obs(gentStru* frame, uint32_t holdRadius, statStru* stats, gentStru* feature);
QSTORE_API int sphere_Obs(gentStru* frame, uint32_t holdRadius, statStru* stats, gentStru* feature);
QSTORE_API int tube_Obs(gentStru* frame, uint32_t holdRadius, statStru* stats, gentStru* feature);
// The nine options go to pbloidFitInitialize unchanged; the feature's data is the 70-byte
// shape record (no display data is written: it would overlap the record from byte 56).
QSTORE_API int pbloid_Obs(gentStru* frame, const pbloidFitControl* control, int axisCode,
                          const xfrm* workFrame, const double start[5], double offset,
                          int weightCount, const double* weightTable, const pbloid* reference,
                          statStru* stats, gentStru* feature);
// One-shot fits: the caller's options record receives the point count and points (valid during
// the call only); the feature's data is the start and the result.
QSTORE_API int cone_Obs(gentStru* frame, coneFitStru* options, statStru* stats, gentStru* feature);
QSTORE_API int paraboloid_Obs(gentStru* frame, paraboloidFitStru* options, statStru* stats,
                              gentStru* feature);
QSTORE_API int ellipsoid_Obs(gentStru* frame, quadricFitStru* options, statStru* stats,
                             gentStru* feature);
QSTORE_API int hyperboloid_Obs(gentStru* frame, quadricFitStru* options, statStru* stats,
                               gentStru* feature);
// The gathered points become the curve's data (a 72-byte trailer kept under versions 1 and 2);
// 3 when every observation was skipped.
QSTORE_API int curve_Obs(gentStru* frame, gentStru* feature);
// The plane through the frame's origin normal to the mean level vector; 110 for a level group
// without a solved observing station, 206 when no reading is used or kept.
QSTORE_API int plane_Lobs(gentStru* frame, gentStru* feature);
// Fits nothing: 0.
QSTORE_API int frag_Obs(void* a, void* b);

// A form value from the feature's used tracker observations against a reference circle, plane,
// sphere or cylinder (its stored data), in the frame of the lowest-numbered observing station
// at the current position of the value's station record: kind 6 the zone width
// 2 × max(|dmin|, |dmax|), 97 ('a') the extreme signed deviation, 42 ('*') its negation. An
// offset (or null) corrects each observation first (obsOffset). 0, 6, 21 (kind), 110, 116,
// 117 (value), 118 (a reference of another type), 125, 206; the value's state is 3 on failure.
QSTORE_API int profileValu(uint8_t kind, gentStru* feature, gentStru* reference, datum* d,
                           offsetStru* offset, valu* value);
// Compute nothing: 0.
QSTORE_API int parallelismValu(void* a, void* b, void* c);
QSTORE_API int perpityValu(void* a, void* b, void* c);
// The feature's used tracker observations in time order as its points in frame, at its
// station's current position and scale: 0, 6, 110, 116, 202, 206, 213.
QSTORE_API int traj_Obs(gentStru* frame, gentStru* feature);
// One entry per group (with a used observation) of each relocation name of the station record:
// the 26-byte name field, creation time + latest used offset, the mean raw record. The arrays
// (null or malloc'ed on entry) are grown with realloc; the caller frees them with free().
QSTORE_API int lumpRelocationObs(lumpStru* station, uint32_t* count, char** names,
                                 double** times, point** observations);
// A patch (9 × 9 grid of half-width w, the observation nearest each node) through the
// feature's used tracker observations in frame: 0, 6, 113, 115, 118 (a data block without
// room for a patch), 207, 208, 209, 212, 213; state 3 and a point count of 0 on failure.
QSTORE_API int patch_Obs(gentStru* frame, double w, gentStru* feature);
// The 81 grid nodes (malloc'ed, freed by the caller) over a point set, with the grid frame's
// origin (the centroid) and normal: 0, 6, 207, 209, 212.
QSTORE_API int patchGrid(double w, uint32_t count, point* points, point* origin, vector* normal,
                         point** grid);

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

// A growable array of 32-bit values at positions 1 to Count(). A position outside the range
// changes nothing: Get gives 1 (value 0), Update and Delete 1, Insert the unchanged count.
class QSTORE_API CLongArray {
 public:
  CLongArray();
  CLongArray(const CLongArray& other);
  CLongArray& operator=(const CLongArray& other);
  ~CLongArray();

  int Add(int32_t value);
  int Insert(int position, int32_t value);
  int Get(int position, int32_t* value) const;
  int Update(int position, int32_t value);
  int Delete(int position);
  int Purge();
  int Count() const;

 private:
  int32_t* m_values = nullptr;
  int m_count = 0;
  int m_allotted = 0;
};

// The stored records whose key begins with a prefix (its first key-length bytes, id "01"),
// held in memory as raw records (each beginning with its 37-byte key) at positions 0 to
// Count() - 1. SaveSet replaces the prefix's stored records by the set's as one transaction of
// the store. The set owns its records; copies own copies.
class QSTORE_API CDBRecordSet {
 public:
  CDBRecordSet();
  CDBRecordSet(const char* key, int keyLength);
  CDBRecordSet(const CDBRecordSet& other);
  CDBRecordSet& operator=(const CDBRecordSet& other);
  ~CDBRecordSet();

  // The entry's record (owned by the set), or -1 when there is no such entry.
  virtual int Get(int position, void** record);
  virtual int Delete(int position);
  // A copy of the record before the position (a negative one appends), the set's prefix over
  // its first key-length bytes: 0, or -1 for a record shorter than the key length or when
  // memory runs out.
  virtual int Insert(int position, const void* record, int length);
  // A malloc'ed copy of a record block, or null.
  virtual void* Dup(const void* record, int length);

  void* operator[](int position);
  int LoadSet();
  // 0 or the store's code of the first failure (the stored records are then as they were).
  int SaveSet();
  int DeleteSet();
  int FreeSet();
  int Count() const;
  int GetLength(int position) const;
  // The former length, or -1; a longer length grows the record (zero-filled).
  int SetLength(int position, int length);
  void SetKey(const char* key, int keyLength);
  // The 37-byte prefix buffer (null for a set without key) and its key length.
  const char* GetKey(int* keyLength) const;
  int IsChanged() const;

 protected:
  int SaveDiskRecord(int position);
  int DeleteDiskRecord(int position, CDBRecordSet* set);
  int DeleteFileSet();
  int SaveRamSet();

 private:
  struct Entry;
  __attribute__((visibility("hidden"))) Entry* EntryAt(int position) const;
  __attribute__((visibility("hidden"))) void CopyFrom(const CDBRecordSet& other);

  int m_changed = 0;
  int m_keyLength = 0;
  char* m_key = nullptr;
  CLongArray m_entries;  // handles of the entries
};

// =============================================================================================
// Units and unit systems, coordinate systems, bundle adjustment of stations
// =============================================================================================
// Quantities are kept in base units (radian, metre, percent humidity, bar, degree Celsius,
// second). A direction argument of the conversions below is 0 from the internal form (base
// units, Cartesian) to the user's form, 1 back; any other value changes nothing.
enum : uint32_t {
  QSTORE_ANGLE = 0, QSTORE_DISTANCE = 1, QSTORE_HUMIDITY = 2, QSTORE_PRESSURE = 3,
  QSTORE_TEMPERATURE = 4, QSTORE_TIME = 5,
  QSTORE_QUANTITIES = 6,          // rows of qstoreQuantity and entries of usystStru
  QSTORE_UNITS = 27,              // rows of qstoreUnits
  QSTORE_FORMAT_SIZE = 18,        // the longest usystGetFormat text with its terminator
  QSTORE_CSYST_MARKER = 106,      // the only valid csystStru marker
};
// Coordinate systems: Cartesian (x, y, z), cylindrical (radius, angle, height), spherical
// (range, azimuth, zenith angle from +Z).
enum : uint32_t { QSTORE_CARTESIAN = 0, QSTORE_CYLINDRICAL = 1, QSTORE_SPHERICAL = 2 };
enum : int { QSTORE_NO_FIT = 204 };  // a bundle adjustment cannot be set up

#pragma pack(push, 1)
// One display unit; the row index in qstoreUnits is the unit's identifier. The abbreviation is
// in the Windows ANSI code page (the degree sign is byte 0xB0).
struct unitStru {
  char name[41];          // 0, NUL-padded
  char abbreviation[11];  // 41, NUL-padded
  uint32_t quantity;      // 52
  double factor;          // 56: one unit in the base unit
  double offset;          // 64: added after scaling (fahrenheit only)
};
static_assert(sizeof(unitStru) == 72 && offsetof(unitStru, quantity) == 52 &&
              offsetof(unitStru, factor) == 56 && offsetof(unitStru, offset) == 64);

// The user's unit system, owned by the caller: one entry per quantity. Factor and offset are
// copies of the unit's row; the resolution is kept in base units.
struct usystEntry {
  uint32_t unit;        // 0: row of qstoreUnits
  double factor;        // 4
  double offset;        // 12
  double resolution;    // 20: smallest step shown, base units
  uint32_t width;       // 28: field width of a printed value
};
struct usystStru {
  usystEntry entry[6];  // indexed by quantity
};
static_assert(sizeof(usystEntry) == 32 && offsetof(usystEntry, resolution) == 20 &&
              offsetof(usystEntry, width) == 28 && sizeof(usystStru) == 192);

// The user's coordinate system.
struct csystStru {
  uint32_t system;  // 0 Cartesian, 1 cylindrical, 2 spherical
  uint32_t marker;  // 106
};
static_assert(sizeof(csystStru) == 8);
#pragma pack(pop)

extern "C" {

// The names of the six quantities (21 characters, NUL-padded) and the 27 display units.
QSTORE_API extern char qstoreQuantity[6][21];
QSTORE_API extern unitStru qstoreUnits[27];

// Every entry to its default: radians, meters, %Humidity, bar, celsius, seconds with factor 1
// and offset 0, resolutions 5e-6, 1e-6, 1, 0.001, 0.05, 0.1 (base units) and width 12. 0.
QSTORE_API int usystSetDefault(usystStru* u);
// The entry of the row's own quantity takes the row, its factor and offset; resolution and
// width stay. The row is not checked (test validUnits first). 0.
QSTORE_API int usystSetUnits(uint32_t unit, usystStru* u);
// Width and resolution of a quantity, the resolution given in the entry's current unit (set
// the unit first). 0.
QSTORE_API int usystSetFormat(uint32_t quantity, uint32_t width, double resolution, usystStru* u);
// The print format of a value of the quantity in the user's unit, "%#<width>.<p>lf", into out
// (at least QSTORE_FORMAT_SIZE bytes): p = -floor(log10(resolution / factor)) kept within 1 to
// 15; 1 for a resolution that is zero, negative or not finite. 0.
QSTORE_API int usystGetFormat(uint32_t quantity, const usystStru* u, char* out);
// One value in place: direction 0 user = (1 / factor) * (base - offset), 1 base = factor *
// user + offset. 0.
QSTORE_API int realForm(int direction, uint32_t quantity, const usystStru* u, double* value);
QSTORE_API int validUnits(uint32_t unit);
QSTORE_API int validQuantity(uint32_t quantity);
// 1 when every entry's unit passes validUnits.
QSTORE_API int validUsyst(const usystStru* u);

// System 0, marker 106. 0.
QSTORE_API int csystSetDefault(csystStru* c);
// Stores both unchecked. 0.
QSTORE_API int csystSet(uint32_t system, uint32_t marker, csystStru* c);
// 1 when system < 3 and marker is 106.
QSTORE_API int validCsyst(const csystStru* c);
// One triplet in place: a position of the feature types 8, 40, 63, 66, 69, 85, 94, 120, 141
// and 142 is converted between internal Cartesian metres and the user's system and units;
// every other type (directions 96, 99, ...) is left as it is. 0.
QSTORE_API int tripletForm(int direction, int type, const usystStru* u, const csystStru* c,
                           double* xyz);
// The coordinate data of a feature type in place, by its layout: positions as type 69,
// directions unchanged, distances and angles with realForm:
//   8, 63, 94 position, direction, distance;  28, 64, 136 nine axis doubles, then the origin;
//   40, 66 position, direction;  69 position;  85 position, distance;  99 one direction;
//   120 position, direction, angle;  141, 142 position, direction, distance, distance.
// Any other type is left as it is. 0.
QSTORE_API int coordForm(int direction, uint8_t type, const usystStru* u, const csystStru* c,
                         void* data);
// The coordinates of an entity in the user's form. Direction 0 fills data with gentCoord (type,
// g, frame, d, c), rescales it to the active coordinate set when both g and frame belong to
// another set and c is not absolute, then converts it; direction 1 converts the user's data to
// the internal form and rescales it into g's set when g is not in the active set and c is not
// absolute. The frame types 28, 29, 64 and 136 convert only their origin, and direction 1 then
// inverts the transform. 116 for an invalid entity or frame-or-station, 113 when either is not
// complete, 117 without data, gentCoord's codes, or diffScaleBetweenSets' code (the data is
// still converted). Any other direction only checks.
QSTORE_API int gentleForm(int direction, uint8_t type, const usystStru* u, const csystStru* c,
                          const gentStru* g, const gentStru* frame, const datum* d,
                          condStru cond, void* data);

// Adjusts the stations together from the tracker observations (groups of device type 130) of
// the points: per (station, point) the mean of the used observations; start transforms from
// three common points per station pair, chained along the best-linked pairs from station 0; a
// least-squares fit of six parameters per further station and three per point seen by two
// stations or more (ranges 2.5e-6 m, angles 4.8e-6 rad). On success each station's data is
// its adjusted transform relative to station 0, inverted (station 0 gets the identity).
// 6 out of memory, 204 when the fit cannot be set up (among them a station that no chain of
// pairs with three common points links to station 0), or ogrArray's code (202 for a point
// without groups); nothing is changed on failure.
QSTORE_API int bundle_Obs(uint32_t nPoints, gentStru* const* points, uint32_t nStations,
                          gentStru* const* stations);

}  // extern "C"
