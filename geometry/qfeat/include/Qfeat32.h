// Qfeat32: the geometric entity model. Tagged features, frames, stations, datums, values,
// offsets and tables held in process-wide stores with one-byte reference counts, the variable
// data of every feature type, and the predicates that guard every operation.
//
// Conventions of every export:
//  - records are byte-packed and keep their stored sizes and offsets;
//  - a pointer slot inside a packed record is 4 bytes wide and holds a 32-bit handle of the
//    project's handle table (0 = none); blocks referenced from slots are made and released with
//    the block functions below, and qfeatBlock() turns a slot back into an address;
//  - operations return 0 or one of the QFEAT_* codes; validators return 1 (accepted) or 0;
//  - the entity model is used from one thread at a time.
//
// The header is organised by family; each family keeps its records, data and functions together.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Qshape32.h"  // point, uector, xfrm and the shape records

#define QFEAT_API __attribute__((visibility("default")))

// =============================================================================================
// Handle slots
// =============================================================================================
extern "C" {

// A zero-filled block of size bytes registered in the handle table (size 0 gives a 1-byte
// block, so that every block has its own handle); null when memory runs out.
QFEAT_API void* qfeatBlockAlloc(uint32_t size);
// Releases a block and its handle. A pointer that the entity model did not allocate loses only
// its handle; null does nothing.
QFEAT_API void qfeatBlockFree(void* block);
// The block resized to size bytes (new bytes zero); its handle changes, so slots that held the
// old handle must be rewritten with qfeatHandleOf(). Null when memory runs out (the old block
// then stays as it was). A null block allocates.
QFEAT_API void* qfeatBlockResize(void* block, uint32_t size);
// The handle of an address for a pointer slot: 0 for null; an address not yet known is
// registered on first use (it stays the caller's to release).
QFEAT_API uint32_t qfeatHandleOf(const void* p);
// The address behind a slot: null for 0 or for a handle that is unknown or released.
QFEAT_API void* qfeatBlock(uint32_t handle);

}  // extern "C"

namespace qfeat {
template <class T>
inline T* at(uint32_t handle) {
  return static_cast<T*>(qfeatBlock(handle));
}
inline uint32_t slot(const void* p) { return qfeatHandleOf(p); }
}  // namespace qfeat

// =============================================================================================
// Tags and type codes
// =============================================================================================
#pragma pack(push, 1)
// The name of every object of the entity model; objects are found by comparing all 34 bytes.
struct XTAG {
  uint16_t id;       // owner or group number, valid below 100
  uint8_t type[4];   // {kind, feature/value/offset type or set code, set code or 55, 55}
  char name[26];     // blank-padded, no terminator
  uint16_t number;   // serial number, non-zero in stored objects
};
#pragma pack(pop)
static_assert(sizeof(XTAG) == 34 && offsetof(XTAG, type) == 2 && offsetof(XTAG, name) == 6 &&
              offsetof(XTAG, number) == 32);

// Kinds (type[0]).
enum : uint8_t {
  QFEAT_KIND_DATUM = 16,
  QFEAT_KIND_GENT = 31,
  QFEAT_KIND_LUMP = 43,
  QFEAT_KIND_OFFSET = 57,
  QFEAT_KIND_VALU = 98,
  QFEAT_TYPE_FILL = 55,  // '7', the filler of unused type bytes
};

// Set codes.
enum : uint8_t { QFEAT_SET_1 = 1, QFEAT_SET_52 = 52 };

// Feature types (type[1] of kind 31).
enum : uint8_t {
  QFEAT_CIRCLE = 8,
  QFEAT_CURVE = 14,
  QFEAT_FRAME = 28,
  QFEAT_CURVE_PIECE = 29,
  QFEAT_LINE = 40,
  QFEAT_PARABOLOID = 63,
  QFEAT_SURFACE_PIECE = 64,
  QFEAT_PLANE = 66,
  QFEAT_POINT = 69,
  QFEAT_SPHERE = 85,
  QFEAT_VALUED_CURVE = 92,
  QFEAT_TUBE = 94,
  QFEAT_VECTOR = 99,
  QFEAT_NURBS_SURFACE = 112,
  QFEAT_NURBS_CURVE = 113,
  QFEAT_SPLINE_CURVE = 114,
  QFEAT_COMPOSITE_CURVE = 115,
  QFEAT_SURFACE_116 = 116,
  QFEAT_SURFACE_117 = 117,
  QFEAT_SURFACE_118 = 118,
  QFEAT_SPLINE_SURFACE = 119,
  QFEAT_CONE = 120,
  QFEAT_CURVE_121 = 121,
  QFEAT_CURVE_122 = 122,
  QFEAT_CURVE_123 = 123,
  QFEAT_TAG_GROUP = 124,
  QFEAT_DEVIATION_GROUP = 125,
  QFEAT_STATION = 136,
  QFEAT_ELLIPSOID = 141,
  QFEAT_HYPERBOLOID = 142,
};

// Return codes.
enum : int {
  QFEAT_OK = 0,
  QFEAT_NO_MEMORY = 6,            // out of memory, or a store that cannot hold one more reference
  QFEAT_REFERENCED = 100,         // a pop or destroy lowered the count; the object stays stored
  QFEAT_DEGENERATE = 101,         // a direction of a coordinate value has zero length
  QFEAT_NO_CONVERGENCE = 102,     // a fit did not converge or found nothing
  QFEAT_FRAME_FIT = 103,          // a many-point frame fit cannot be set up
  QFEAT_TOO_FEW = 107,            // too few points, an input not in the common frame, a refused piece
  QFEAT_KERNEL_FAILED = 108,      // a kernel construction routine failed
  QFEAT_NO_FRAME_PATH = 110,      // no common top frame, or no datum frame in a required set
  QFEAT_OFFSET_FAILED = 111,
  QFEAT_INCOMPLETE = 113,         // an input's state is below 4, or it has too few elements
  QFEAT_NO_CONVERSION = 114,
  QFEAT_BAD_RESULT_TAG = 115,
  QFEAT_BAD_ENTITY = 116,
  QFEAT_BAD_ARGUMENT = 117,
  QFEAT_WRONG_TYPE = 118,
  QFEAT_NO_CONDITION_VALUE = 119,
  QFEAT_NO_STATION = 120,         // no station of that name, or a frame would be its own parent
  QFEAT_NO_SOLUTION = 121,
  QFEAT_MOVED_CONDITION = 123,
  QFEAT_BAD_DATUM = 125,
  QFEAT_BAD_OFFSET = 126,
  QFEAT_BAD_LUMP = 132,
  QFEAT_OUTSIDE_PIECE = 133,
  QFEAT_BAD_MODE = 134,
};

extern "C" {

// Coordinate sets: the codes in use, their count and the index of the active one.
// At load {52, 1}, 2 and 1 (set code 1 active).
QFEAT_API extern uint8_t qfeat_sets[];
QFEAT_API extern int32_t qfeat_numSets;
QFEAT_API extern int32_t qfeat_activeSet;

// Writes id, type, the name (up to 26 characters or its terminator, blank-padded, case kept;
// null gives a blank name) and number; returns out (null when out is null).
QFEAT_API XTAG* tagBuildQfeat(uint16_t id, const uint8_t type[4], const char* name,
                              uint16_t number, XTAG* out);
// out = {b0, b1, b2, 55}.
QFEAT_API void tagTypeQfeat(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t out[4]);
QFEAT_API XTAG* gentTag(uint16_t id, uint8_t featureType, uint8_t setCode, const char* name,
                        uint16_t number, XTAG* out);
QFEAT_API XTAG* datumTag(uint16_t id, const char* name, uint16_t number, XTAG* out);
QFEAT_API XTAG* valuTag(uint16_t id, uint8_t valueType, uint8_t setCode, const char* name,
                        uint16_t number, XTAG* out);
QFEAT_API XTAG* lumpTag(uint16_t id, uint8_t setCode, const char* name, uint16_t number,
                        XTAG* out);

}  // extern "C"

// =============================================================================================
// Entity records and stores
// =============================================================================================
#pragma pack(push, 1)

// A condition under which data holds: kind and value (the kinds and their meaning belong to
// the conditions family). {22, 1.0} at creation.
struct condStru {
  uint8_t kind;
  double value;
};
static_assert(sizeof(condStru) == 9 && offsetof(condStru, value) == 1);

// Entity: feature, frame (type 28) or station (type 136).
struct gentStru {
  XTAG tag;               // 0, kind 31
  uint8_t state;          // 34: 0 new, 3 being computed, 4 complete
  uint8_t bytes35[2];     // 35: kept and copied
  uint32_t word37;        // 37: kept and copied
  uint8_t flags;          // 41
  uint32_t extra;         // 42: block of extraLength bytes, owned
  uint16_t word46;        // 46: copied with the extra block
  uint16_t extraLength;   // 48
  uint32_t reference;     // 50: gentStru, another entity this one refers to
  uint32_t parent;        // 54: gentStru, parent frame or station
  condStru condition;     // 58
  uint32_t station;       // 67: lumpStru the data was measured from
  uint16_t positionIndex; // 71: the station's position count at creation
  uint32_t count;         // 73: element count of the data
  uint32_t data;          // 77: variable data of the feature type, owned
  uint16_t textLength;    // 81
  uint32_t text;          // 83: block of textLength bytes, owned
};
static_assert(sizeof(gentStru) == 87);
static_assert(offsetof(gentStru, state) == 34 && offsetof(gentStru, bytes35) == 35 &&
              offsetof(gentStru, word37) == 37 && offsetof(gentStru, flags) == 41 &&
              offsetof(gentStru, extra) == 42 && offsetof(gentStru, word46) == 46 &&
              offsetof(gentStru, extraLength) == 48 && offsetof(gentStru, reference) == 50 &&
              offsetof(gentStru, parent) == 54 && offsetof(gentStru, condition) == 58 &&
              offsetof(gentStru, station) == 67 && offsetof(gentStru, positionIndex) == 71 &&
              offsetof(gentStru, count) == 73 && offsetof(gentStru, data) == 77 &&
              offsetof(gentStru, textLength) == 81 && offsetof(gentStru, text) == 83);

// Datum: per coordinate set, the entity of one type and name.
struct datum {
  XTAG tag;              // 0, type {16, 55, 55, 55}
  uint8_t entityType;    // 34
  char entityName[26];   // 35, blank-padded
  uint32_t entities;     // 61: block of qfeat_numSets gentStru handles
};
static_assert(sizeof(datum) == 65 && offsetof(datum, entityType) == 34 &&
              offsetof(datum, entityName) == 35 && offsetof(datum, entities) == 61);

// Value: one measured or computed value.
struct valu {
  XTAG tag;               // 0, kind 98
  uint8_t state;          // 34
  uint8_t bytes35[2];     // 35
  uint32_t word37;        // 37
  uint8_t flags;          // 41
  uint32_t extra;         // 42
  uint16_t word46;        // 46
  uint16_t extraLength;   // 48
  condStru condition;     // 50
  uint32_t station;       // 59: lumpStru
  uint16_t positionIndex; // 63
  double value;           // 65
  uint16_t textLength;    // 73
  uint32_t text;          // 75
};
static_assert(sizeof(valu) == 79);
static_assert(offsetof(valu, state) == 34 && offsetof(valu, flags) == 41 &&
              offsetof(valu, extra) == 42 && offsetof(valu, word46) == 46 &&
              offsetof(valu, extraLength) == 48 && offsetof(valu, condition) == 50 &&
              offsetof(valu, station) == 59 && offsetof(valu, positionIndex) == 63 &&
              offsetof(valu, value) == 65 && offsetof(valu, textLength) == 73 &&
              offsetof(valu, text) == 75);

// Object list: count entries of 27 bytes.
struct objList {
  uint16_t count;
  uint32_t entries;
};
static_assert(sizeof(objList) == 6 && offsetof(objList, entries) == 2);
enum : uint32_t { QFEAT_OBJLIST_ENTRY = 27 };

// Station record (kind 43); its events, positions, moves and targets belong to the stations
// family.
struct lumpStru {
  XTAG tag;                // 0, type {43, set code, 55, 55}
  uint8_t bytes34[4];      // 34
  uint8_t byte38;          // 38
  uint8_t state;           // 39
  double expansion;        // 40
  uint32_t eventCount;     // 48
  uint32_t events;         // 52: block of eventCount event handles
  uint16_t positionCount;  // 56
  uint32_t positions;      // 58: block of positionCount position handles
  uint16_t moveCount;      // 62
  uint32_t moves;          // 64: block of moveCount move handles
  objList targets;         // 68: relocation targets
};
static_assert(sizeof(lumpStru) == 74 && offsetof(lumpStru, byte38) == 38 &&
              offsetof(lumpStru, state) == 39 && offsetof(lumpStru, expansion) == 40 &&
              offsetof(lumpStru, eventCount) == 48 && offsetof(lumpStru, events) == 52 &&
              offsetof(lumpStru, positionCount) == 56 && offsetof(lumpStru, positions) == 58 &&
              offsetof(lumpStru, moveCount) == 62 && offsetof(lumpStru, moves) == 64 &&
              offsetof(lumpStru, targets) == 68);

// Offset record (kind 57); its elements and operations belong to the offsets family.
struct offsetStru {
  XTAG tag;              // 0, type {57, offset type, 55, 55}
  uint8_t bytes34[5];    // 34
  uint32_t elements;     // 39: element array, row count x 115 bytes
  uint16_t textLength;   // 43
  uint32_t text;         // 45
};
static_assert(sizeof(offsetStru) == 49 && offsetof(offsetStru, elements) == 39 &&
              offsetof(offsetStru, textLength) == 43 && offsetof(offsetStru, text) == 45);

// General-surface block inside the data of types 112 and 116 to 119 (versions 1 and 2).
struct gsurfaceBlock {
  uint8_t head[44];
  uint32_t p;       // 44
  uint32_t q;       // 48
  uint32_t pList;   // 52: p 32-bit items
  uint32_t qList;   // 56: q 32-bit items
  uint8_t tail[36];
};
static_assert(sizeof(gsurfaceBlock) == 96 && offsetof(gsurfaceBlock, p) == 44 &&
              offsetof(gsurfaceBlock, pList) == 52 && offsetof(gsurfaceBlock, qList) == 56);

#pragma pack(pop)

extern "C" {

// Stores: arrays of held records, their counts and one-byte reference counts per entry.
QFEAT_API extern gentStru** qfeat_feature;
QFEAT_API extern int32_t qfeat_numFeatures;
QFEAT_API extern uint8_t* qfeat_featLock;
QFEAT_API extern gentStru** qfeat_frame;
QFEAT_API extern int32_t qfeat_numFrames;
QFEAT_API extern uint8_t* qfeat_frameLock;
QFEAT_API extern gentStru** qfeat_station;
QFEAT_API extern int32_t qfeat_numStations;
QFEAT_API extern uint8_t* qfeat_stationLock;
QFEAT_API extern datum** qfeat_datum;
QFEAT_API extern int32_t qfeat_numDatums;
QFEAT_API extern uint8_t* qfeat_datumLock;
QFEAT_API extern valu** qfeat_valu;
QFEAT_API extern int32_t qfeat_numValus;
QFEAT_API extern uint8_t* qfeat_valuLock;
QFEAT_API extern lumpStru** qfeat_lump;
QFEAT_API extern int32_t qfeat_numLumps;
QFEAT_API extern uint8_t* qfeat_lumpLock;
QFEAT_API extern offsetStru** qfeat_offset;
QFEAT_API extern int32_t qfeat_numOffsets;
QFEAT_API extern uint8_t* qfeat_offsetLock;
// Tables with their file names (260 bytes each, terminated) and row counts.
QFEAT_API extern double** qfeat_table;
QFEAT_API extern int32_t qfeat_numTables;
QFEAT_API extern uint8_t* qfeat_tableLock;
QFEAT_API extern char (*qfeat_tableFiles)[260];
QFEAT_API extern uint16_t* qfeat_tableRows;
// Reference-frame records; nothing in this library adds to this store.
QFEAT_API extern void** qfeat_DRF;
QFEAT_API extern int32_t qfeat_numDRF;
QFEAT_API extern uint8_t* qfeat_DRFLock;
// Iteration limit of every least-squares fit (20 at load).
QFEAT_API extern int32_t qfeat_fitMaxIts;

// Store rules shared by every kind:
//  Push(obj**): a name beginning with a blank stores nothing (0). An equal tag already stored:
//    the caller's object is freed unless it is the stored one, *obj becomes the stored object
//    and its count rises. A count at 255 takes no further reference: 6, nothing changes and the
//    caller keeps its object. Null arguments: 117.
//  Pop(obj*): 0 and no change when obj is not the stored object of its tag; else one reference
//    less: 100 while references remain, 0 when the entry left the store. Never frees.
//  Destroy(obj*): Pop; frees the object when Pop gave 0; 100 is answered as 0.
//  Alias(tag): the stored object with an equal tag; null for a blank-named or null tag.
//  Index(obj*): the entry's position, or the count when absent.

// Entities.
QFEAT_API int gentAlloc(const XTAG* tag, uint32_t count, gentStru** out);
QFEAT_API int gentCreate(const XTAG* tag, uint8_t flags, gentStru* parent, lumpStru* station,
                         uint32_t count, gentStru** out);
QFEAT_API int gentClone(const XTAG* newTag, const gentStru* src, gentStru** out);
QFEAT_API void gentFree(gentStru* g);
QFEAT_API void gentFreeData(uint8_t type, void* data);
QFEAT_API int gentDataCopy(uint8_t type, int mode, uint32_t count, const void* src, void** dst);
QFEAT_API uint32_t gentleSize(uint8_t type);
QFEAT_API uint32_t gentDataSize(const gentStru* g);
QFEAT_API uint32_t gentElements(uint8_t type);
QFEAT_API int gentPush(gentStru** g);
QFEAT_API int gentPop(gentStru* g);
QFEAT_API int gentDestroy(gentStru* g);
QFEAT_API gentStru* gentAlias(const XTAG* tag);
QFEAT_API int gentIndex(const gentStru* g);

// Sizes of the variable parts; each takes the fixed part (GsurfaceSize: the block).
QFEAT_API uint32_t NurbsSurfaceSize(const void* data);
QFEAT_API uint32_t NurbsCurveSize(const void* data);
QFEAT_API uint32_t SplineCurveSize(const void* data);
QFEAT_API uint32_t SplineSurfaceSize(const void* data);
QFEAT_API uint32_t CompositeCurveSize(const void* data);
QFEAT_API uint32_t DeviationGroupSize(const void* data);
QFEAT_API uint32_t GsurfaceSize(const void* block);

// Datums.
QFEAT_API int datumAlloc(const XTAG* tag, datum** out);
QFEAT_API int datumCreate(const XTAG* tag, uint8_t entityType, const char name[26], datum** out);
QFEAT_API int datumGentAliases(uint8_t entityType, const char name[26], datum* d);
QFEAT_API int datumClone(const XTAG* newTag, const datum* src, datum** out);
QFEAT_API void datumFree(datum* d);
QFEAT_API int datumPush(datum** d);
QFEAT_API int datumPop(datum* d);
QFEAT_API int datumDestroy(datum* d);
QFEAT_API datum* datumAlias(const XTAG* tag);
QFEAT_API int datumIndex(const datum* d);

// Values.
QFEAT_API int valuAlloc(const XTAG* tag, valu** out);
QFEAT_API int valuCreate(const XTAG* tag, uint8_t flags, lumpStru* station, valu** out);
QFEAT_API int valuClone(const XTAG* newTag, const valu* src, valu** out);
QFEAT_API void valuFree(valu* v);
QFEAT_API int valuPush(valu** v);
QFEAT_API int valuPop(valu* v);
QFEAT_API int valuDestroy(valu* v);
QFEAT_API valu* valuAlias(const XTAG* tag);
QFEAT_API int valuIndex(const valu* v);

// Station-record and offset stores (the records' other operations are in their families).
QFEAT_API int lumpPush(lumpStru** l);
QFEAT_API int lumpPop(lumpStru* l);
QFEAT_API lumpStru* lumpAlias(const XTAG* tag);
QFEAT_API int lumpIndex(const lumpStru* l);
QFEAT_API int offsetPush(offsetStru** o);
QFEAT_API int offsetPop(offsetStru* o);
QFEAT_API offsetStru* offsetAlias(const XTAG* tag);
QFEAT_API int offsetIndex(const offsetStru* o);

// Tables: rows of two doubles, known by file name (compared without case, at most 259
// characters; a longer name is refused with 117).
QFEAT_API int tableCreate(const char* file, uint16_t* rows, double** table);
QFEAT_API int tablePush(const char* file, uint16_t* rows, double** table);
QFEAT_API int tableAlias(const char* file, uint16_t* rows, double** table);
QFEAT_API int tablePop(double* table);
QFEAT_API int tableDestroy(double* table);
QFEAT_API int tableIndex(const double* table);
QFEAT_API void tableFree(double* table);
QFEAT_API int tableClone(uint16_t rows, const double* src, double** out);
QFEAT_API int tableScale(uint16_t rows, double factor, double* table);

// Object lists.
QFEAT_API int objListAlloc(uint32_t n, objList* l);
QFEAT_API int objListAppend(const uint8_t entry[27], objList* l);
QFEAT_API void objListFree(objList* l);

// Data-structure version: 0, 1 or 2 (2 at load).
QFEAT_API uint32_t getDataStructureVersion(void);
QFEAT_API uint32_t setDataStructureVersion(uint32_t v);

}  // extern "C"

// =============================================================================================
// Validators: 1 accepted, 0 rejected; a null pointer is rejected.
// =============================================================================================
extern "C" {

// Tags and type codes.
QFEAT_API int validTagQfeat(const XTAG* tag);
QFEAT_API int validNameQfeat(const char* name);
QFEAT_API int validType4Qfeat(const uint8_t type[4]);
QFEAT_API int validDatumType4(const uint8_t type[4]);
QFEAT_API int validFeatType4(const uint8_t type[4]);
QFEAT_API int validFrameType4(const uint8_t type[4]);
QFEAT_API int validStationType4(const uint8_t type[4]);
QFEAT_API int validGentType4(const uint8_t type[4]);
QFEAT_API int validLumpType4(const uint8_t type[4]);
QFEAT_API int validOffsetType4(const uint8_t type[4]);
QFEAT_API int validValuType4(const uint8_t type[4]);
QFEAT_API int validFeatTag(const XTAG* tag);
QFEAT_API int validFrameTag(const XTAG* tag);
QFEAT_API int validStationTag(const XTAG* tag);
QFEAT_API int validGentTag(const XTAG* tag);
QFEAT_API int validDatumTag(const XTAG* tag);
QFEAT_API int validValuTag(const XTAG* tag);
QFEAT_API int validOffsetTag(const XTAG* tag);
QFEAT_API int validLumpTag(const XTAG* tag);

// Codes.
QFEAT_API int validClassType(uint8_t setCode);
QFEAT_API int validFeatType(uint8_t type);
QFEAT_API int validGentType(uint8_t type);
QFEAT_API int validValuType(uint8_t type);
QFEAT_API int validOffsetType(uint8_t type);
QFEAT_API int validOffelType(uint8_t type);
QFEAT_API int validOffsetSense(uint8_t sense);
QFEAT_API int validTolType(uint32_t type);
QFEAT_API int validCondition(condStru c);
QFEAT_API int validMatCondition(uint8_t c);
QFEAT_API int validLumpEventType(uint8_t kind);
QFEAT_API int validSign(uint8_t sign);
QFEAT_API int validAxis(int8_t axis);
QFEAT_API int validProj(int proj);
QFEAT_API int validCoordType(uint8_t type);
QFEAT_API int validGraphicsCurve(uint8_t type);
QFEAT_API int validGraphicsSurface(uint8_t type);
// A counted block: uint16 length followed by a 32-bit slot.
QFEAT_API int validXstr(const void* block);

// States and flags.
QFEAT_API int validGentState(const uint8_t* state);
QFEAT_API int validFeatState(const uint8_t* state);
QFEAT_API int validFrameState(const uint8_t* state);
QFEAT_API int validStationState(const uint8_t* state);
QFEAT_API int validGentFlags(uint8_t flags);
QFEAT_API int validFeatFlags(uint8_t flags);
QFEAT_API int validFrameFlags(uint8_t flags);
QFEAT_API int validStationFlags(uint8_t flags);
QFEAT_API int validValuFlags(uint8_t flags);

// Records.
QFEAT_API int validFeat(const gentStru* g);
QFEAT_API int validFrame(const gentStru* g);
QFEAT_API int validStation(const gentStru* g);
QFEAT_API int validGent(const gentStru* g);
QFEAT_API int validValu(const valu* v);
QFEAT_API int validDatum(const datum* d);
QFEAT_API int validLump(const lumpStru* l);
// A station event: its first byte is the event kind.
QFEAT_API int validLumpEvent(const void* event);
QFEAT_API int validOffset(const offsetStru* o);
// For a frame or station g: the parent chain from parent never meets g (nor loops).
QFEAT_API int validParent(const gentStru* g, const gentStru* parent);
// Reference-frame record: uint16 entry count at 0 (1 to 3), datum slot at 10, material
// conditions at 14 + i.
QFEAT_API int validDRF(const void* drf);
// Conversions: may an entity of type `from` become type `to` with parameters p (or null)?
QFEAT_API int validGentMorf(uint8_t from, uint8_t to, const uint8_t* p);
// May a value of type `to` be derived from an entity or value of type `from`?
QFEAT_API int validValuMorf(uint8_t from, uint8_t to, const uint8_t* p);
// A tag followed by conversion parameters.
QFEAT_API int validYtag(const void* ytag, uint8_t to);
// Tolerance record: the 16-bit tolerance type at offset 43 passes validTolType.
QFEAT_API int validTol(const void* tol);

}  // extern "C"

// =============================================================================================
// Offset table (rows: key, element count, six element kinds)
// =============================================================================================
extern "C" {
QFEAT_API extern const uint8_t qfeat_offset_table[35][8];
}

// =============================================================================================
// Graphics data and default sizes
// =============================================================================================
// From data-structure version 1 on, a feature's data carries behind its shape a graphics local
// frame (an xfrm placement in the feature's own frame: axes as rows, then the origin) and, for
// some types, graphics sizes:
//   type   frame  sizes
//   8      56     -
//   40     48     length 144
//   63     56     height 152
//   66     48     length 144 (frame X), width 152 (frame Y)
//   94     56     length 152
//   120    56     top radius 152, base radius 160, height 168
//   141    64     height 160
//   142    64     height 160
// and a frame without sizes: 69 at 28, 112 at 96, 113 at 64, 114 at 32, 115 at 8, 116 at 28,
// 117 at 24, 118 at 16, 119 at 36, 121 at 32, 122 at 24, 123 at 32, 125 at 64.
// The graphics curves 8, 40, 113, 114, 121, 122, 123 have no frame while the 32-bit word 32
// bytes before the end of their record (200, 184, 192, 160, 160, 152, 160) is non-zero.
extern "C" {

// Fills the graphics part of a feature's data from the points it was made from or fitted to
// (n points in the data's frame; pts may be null when n is 0), or from the default sizes when
// there are none. Does nothing under version 0 or for a type without a graphics part.
QFEAT_API void setGraphicsData(uint8_t type, uint32_t n, const point* pts, void* data);
// The graphics local frame inside a record, or null (version 0, a type without one, or a
// graphics curve whose curve-block word is set).
QFEAT_API xfrm* aliasGraphicsLocalFrame(uint8_t type, void* data);

// The per-type routines behind setGraphicsData (no-ops under version 0).
QFEAT_API void setGraphicsCircle(uint32_t n, const point* pts, void* data);
QFEAT_API void setGraphicsLine(uint32_t n, const point* pts, void* data);
QFEAT_API void setGraphicsCone(uint32_t n, const point* pts, void* data);
QFEAT_API void setGraphicsEllipsoid(uint32_t n, const point* pts, void* data);
QFEAT_API void setGraphicsHyperboloid(uint32_t n, const point* pts, void* data);
QFEAT_API void setGraphicsParaboloid(uint32_t n, const point* pts, void* data);
QFEAT_API void setGraphicsPlane(uint32_t n, const point* pts, void* data);
QFEAT_API void setGraphicsTube(uint32_t n, const point* pts, void* data);

// 1 when all twelve (three) doubles are 0.0.
QFEAT_API int xfrmIsNull(const xfrm* x);
QFEAT_API int vectorIsNull(const vector* v);
// u = (0, 0, 1).
QFEAT_API void uectorSetZ(uector* u);

// Process-wide default sizes in metres (the cone angle in radians). A setter keeps the old
// value unless the new one is greater than 0.0.
QFEAT_API void getDefaultConeAngle(double* out);
QFEAT_API void setDefaultConeAngle(double v);
QFEAT_API void getDefaultConeTopRadius(double* out);
QFEAT_API void setDefaultConeTopRadius(double v);
QFEAT_API void getDefaultConeBaseRadius(double* out);
QFEAT_API void setDefaultConeBaseRadius(double v);
QFEAT_API void getDefaultEllipsoidHeight(double* out);
QFEAT_API void setDefaultEllipsoidHeight(double v);
QFEAT_API void getDefaultEllipsoidMajorLength(double* out);
QFEAT_API void setDefaultEllipsoidMajorLength(double v);
QFEAT_API void getDefaultEllipsoidMinorLength(double* out);
QFEAT_API void setDefaultEllipsoidMinorLength(double v);
QFEAT_API void getDefaultHyperboloidHeight(double* out);
QFEAT_API void setDefaultHyperboloidHeight(double v);
QFEAT_API void getDefaultHyperboloidTransverseLength(double* out);
QFEAT_API void setDefaultHyperboloidTransverseLength(double v);
QFEAT_API void getDefaultHyperboloidConjugateLength(double* out);
QFEAT_API void setDefaultHyperboloidConjugateLength(double v);
QFEAT_API void getDefaultLineLength(double* out);
QFEAT_API void setDefaultLineLength(double v);
QFEAT_API void getDefaultParaboloidHeight(double* out);
QFEAT_API void setDefaultParaboloidHeight(double v);
QFEAT_API void getDefaultParaboloidFocalLength(double* out);
QFEAT_API void setDefaultParaboloidFocalLength(double v);
QFEAT_API void getDefaultPlaneLength(double* out);
QFEAT_API void setDefaultPlaneLength(double v);
QFEAT_API void getDefaultPlaneWidth(double* out);
QFEAT_API void setDefaultPlaneWidth(double v);
QFEAT_API void getDefaultTubeLength(double* out);
QFEAT_API void setDefaultTubeLength(double v);

}  // extern "C"

// =============================================================================================
// Conditions and scale
// =============================================================================================
// Condition kinds: 13 the station's current (last) position, 22 and 81 a scale factor, 59 the
// station's first position, 90 a temperature in degrees Celsius (with the station's expansion
// coefficient), 91 the station position current at a time (seconds, the clock of
// lumpEventTime). 22, 81 and 90 are absolute, the others relative to the station's positions.
enum : uint8_t {
  QFEAT_COND_CURRENT = 13,
  QFEAT_COND_SCALE = 22,
  QFEAT_COND_FIRST = 59,
  QFEAT_COND_SCALE_81 = 81,
  QFEAT_COND_TEMPERATURE = 90,
  QFEAT_COND_AT_TIME = 91,
};

extern "C" {

QFEAT_API int condIsAbsolute(condStru c);
// The absolute scale of a station under a condition: 0 or 119 (no value; for the position
// kinds the scale is still written). An unknown kind gives 0 and leaves *scale untouched.
QFEAT_API int absScaleFromCondition(const lumpStru* station, condStru c, double* scale);
// The factor that turns data held under `from` into data held under `to`: 0 or 119.
QFEAT_API int diffScaleFromCondition(const lumpStru* station, condStru from, condStru to,
                                     double* scale);
// The absolute scale of b under c divided by that of a under c: 0 or 119.
QFEAT_API int diffScaleBetweenSets(const lumpStru* a, const lumpStru* b, condStru c,
                                   double* scale);
// Scales the data of a feature type in place (count elements for types 14 and 92).
QFEAT_API void applyScaleToCoord(uint8_t type, double scale, uint32_t count, void* data);
// A value under a condition (angles, value types 2 and 11, are never scaled): 0 or 119.
QFEAT_API int valuAtCondition(const valu* v, condStru c, double* out);
// The same, then carried across coordinate sets when the value's condition is absolute, c is
// not and the feature's set differs from the value's: 0 or 119.
QFEAT_API int valuAtFeatCondition(const gentStru* feature, const valu* v, condStru c,
                                  double* out);

}  // extern "C"

// =============================================================================================
// Stations
// =============================================================================================
#pragma pack(push, 1)
// A station event: a move ('1') or a temperature reading ('Z').
struct event {
  uint8_t kind;   // 49 move, 90 temperature
  uint8_t flag;   // 1 for moves recorded by lumpMoved
  double time;    // seconds (lumpEventTime)
  double value;   // degrees Celsius; the largest finite double for moves
};
// A station position: its absolute scale (the largest finite double = none).
struct lumpPosition {
  double scale;
};
// The move that led to a position: resolved with direction 0 the transform takes coordinates
// of the later position into first-position coordinates (after dividing by the scale), with
// direction 1 the reverse; scale is the later position's scale relative to the first.
struct lumpMove {
  xfrm x;
  double scale;
};
#pragma pack(pop)
static_assert(sizeof(event) == 18 && offsetof(event, time) == 2 && offsetof(event, value) == 10);
static_assert(sizeof(lumpPosition) == 8);
static_assert(sizeof(lumpMove) == 104 && offsetof(lumpMove, scale) == 96);

enum : uint8_t { QFEAT_EVENT_MOVE = 49, QFEAT_EVENT_TEMPERATURE = 90 };

extern "C" {

// A new station record pushed into the store: state 4, no expansion coefficient, no events,
// one position without scale. 6 on out of memory.
QFEAT_API int lumpCreate(const XTAG* tag, lumpStru** out);
QFEAT_API int lumpDestroy(lumpStru* l);
// Frees events, positions, moves, targets and the record (stores untouched).
QFEAT_API void lumpFree(lumpStru* l);
// 1-based rank among the stored station records of the same set code.
QFEAT_API int lumpID(const lumpStru* l);
// The stored station record with l's tag in the active set, or null.
QFEAT_API lumpStru* lumpActiveSetAlias(const lumpStru* l);
// 1 when a and b are the same record or have equal 26-byte names.
QFEAT_API int sameLump(const lumpStru* a, const lumpStru* b);

// Events (the caller keeps them in time order).
QFEAT_API int lumpEventCreate(uint8_t kind, uint8_t flag, double time, double value,
                              event** out);
QFEAT_API int lumpEventPush(event* e, lumpStru* l);
// Removes and frees the event; one not in the list changes nothing. 0.
QFEAT_API int lumpEventPop(event* e, lumpStru* l);
QFEAT_API void lumpEventFree(event* e);
// The current time in seconds (platform clock), milliseconds as the fraction.
QFEAT_API double lumpEventTime(void);
QFEAT_API void lumpEventTime_ref(double* out);
// Records a move at a time: a move event and a new position without scale. 0 or 6.
QFEAT_API int lumpMoved(double time, lumpStru* l);

// Positions and moves; i is 1-based, an i outside 1..count changes nothing.
QFEAT_API int lumpAppendPos(double scale, lumpStru* l);
QFEAT_API int lumpAppendMove(lumpStru* l);  // identity transform, scale 1.0
QFEAT_API int lumpDeletePos(int i, lumpStru* l);
QFEAT_API int lumpDeleteMove(int i, lumpStru* l);
// The position current at time t: 1 + the move events before the first event at or after t.
QFEAT_API uint32_t lumpPosFromTime(const lumpStru* l, double t);
// The temperature recorded right after the (i - 1)-th move (first of all for i = 1), or the
// largest finite double.
QFEAT_API double lumpTemperatureAtPos(const lumpStru* l, uint32_t i);
QFEAT_API void lumpTemperatureAtPos_ref(const lumpStru* l, uint32_t i, double* out);
// Sets the expansion coefficient of every stored station record named as l (in every set).
QFEAT_API int lumpSetTCE(double coefficient, const lumpStru* l);
// Position scales from the temperatures and the expansion coefficient (else from scale and
// the previous position), and the moves' relative scales.
QFEAT_API void lumpSetInitScale(double scale, lumpStru* l);
// 1 while a recorded move has no computed position scale and move yet.
QFEAT_API int lumpRelocationInProgress(const lumpStru* l);

// Observations between frames and positions.
QFEAT_API int obsToStation(const gentStru* from, const gentStru* station, point* p);
QFEAT_API int lobsToStation(const gentStru* from, const gentStru* station, vector* v);
QFEAT_API void obsToCurrent(const lumpStru* l, uint32_t i, point* p);
QFEAT_API void losToCurrent(const lumpStru* l, uint32_t i, vector* v);

// Computes every move and scale from spherical readings (range, azimuth, zenith angle) of
// named relocation targets taken before and after each move: 0, 6, 102 (the fit failed) or
// 107 (fewer than three common targets). On failure the record is unchanged.
QFEAT_API int lumpRelocate(uint32_t n, const char names[][26], const double times[],
                           const point observations[], lumpStru* l);

}  // extern "C"

// =============================================================================================
// Coordinates and frames
// =============================================================================================
extern "C" {

// The frame entity that the datum names in a coordinate set, or null.
QFEAT_API gentStru* frame_Datum(uint8_t setCode, const datum* d);
// g's data as feature type `type` in `frame` under c, into out (at least gentDataSize(g)
// bytes; sub-blocks referenced from out belong to the caller). d is needed across sets.
// 0, 110, 113, 116, 118, 119, 123, 125.
QFEAT_API int gentCoord(uint8_t type, const gentStru* g, const gentStru* frame, const datum* d,
                        condStru c, void* out);
// gentCoord with g's own type, rescaled to the active set when neither g nor frame is in it.
QFEAT_API int gentCoord_2(uint8_t ignored, const gentStru* g, const gentStru* frame,
                          const datum* d, condStru c, void* out);
// g's data in its parent's coordinates under c (a frame's placement, not its stored inverse).
QFEAT_API int gentCoordInParent(const gentStru* g, condStru c, void* out);
// The transform that, resolved with direction 0, takes coordinates in `from` into `to`.
QFEAT_API int xfrmBetweenFrames(const gentStru* from, const gentStru* to, condStru c,
                                xfrm* out);
// Transforms data of a feature type in place (direction 1: frame to parent). Under
// data-structure versions 1 and 2 the graphics local frame inside the record is transformed
// too, so data must hold the whole record of that version (a bare 24-byte point is too small
// there; use version 0 for bare shapes).
QFEAT_API void applyXfrmToCoord(uint8_t type, int direction, const xfrm* x, uint32_t count,
                                void* data);
// Frame, station and condition of a construction input in a coordinate set: 0, 110, 116 or
// 120.
QFEAT_API int coordInputParam(uint8_t setCode, const gentStru* input, const datum* d,
                              gentStru** frame, lumpStru** station, condStru* cond);
// Re-expresses g in frame under c and makes frame its parent (a frame cannot move under one of
// its own descendants: 120).
QFEAT_API int gentResolve(gentStru* frame, const datum* d, condStru c, gentStru* g);
// Rotates g about a line entity by an angle value (value type 2).
QFEAT_API int gentRotate(const gentStru* axis, const valu* angle, const datum* d, gentStru* g);
// Moves g by a distance value along a vector entity.
QFEAT_API int gentTranslate(const gentStru* direction, const valu* distance, const datum* d,
                            gentStru* g);
QFEAT_API int gentNormalize(gentStru* g);
// Moves a frame's origin by minus the distance along its parent's axis `axis`: 0, or 117 for
// an axis outside 0..2.
QFEAT_API int frameSlide(const valu* distance, int8_t axis, gentStru* frame);
// Stores x as the frame's data and completes the frame (the scale 1.0 behind the transform is
// written only where the record has room for it).
QFEAT_API int frame_Xfrm(const xfrm* x, gentStru* frame);

}  // extern "C"

// =============================================================================================
// Conversions between feature kinds
// =============================================================================================
// A conversion makes a new entity under `tag` (its feature type is the target) from an entity
// of another kind, through gentCreate: it is stored and belongs to the caller. The new entity
// takes the source's state byte and the two bytes after it, its reference, condition and
// position index; its parent and station are the source's own, or, from a frame or station
// (line_Fr, plane_Fr, uector_Fr, point_Ge), the source itself as parent and its station.
// Vectors made by conversion have flags 1. No conversion changes its source.
//
// gentMorf codes: a sign byte 'G' (keep) or '3' (reverse) for circle, line, plane, tube,
// vector and sphere targets from a feature; {axis code, sign} for line, plane and vector
// targets from a frame or station (axis 1, 2, 3 = X, Y, Z, negative reversed). Other pairs read
// no code (it may be null). Allowed pairs: validGentMorf.
//
// Codes: 115 invalid tag, 118 the tag names another type, 116 invalid source or missing out,
// 117 a missing code that the pair reads, 114 the pair is not allowed, 113 source not ready, 6
// and the codes of gentCreate and gentClone; 108 from uector_Ve and a curve piece that cannot
// be rebuilt reversed.
extern "C" {

QFEAT_API int gentMorf(const XTAG* tag, const gentStru* source, const uint8_t* code,
                       gentStru** out);
// From a circle or tube (a circle: its whole record; a tube: its 56-byte shape).
QFEAT_API int circle_Fe(const XTAG* tag, const gentStru* source, gentStru** out);
QFEAT_API int tube_Fe(const XTAG* tag, const gentStru* source, gentStru** out);
// The point and axis (normal, direction) of a feature; the graphics part is made anew.
QFEAT_API int line_Fe(const XTAG* tag, const gentStru* source, gentStru** out);
// A plane: its whole record; another feature: the plane through its point normal to its axis.
// The source's state is tested before the kind (113 before 114).
QFEAT_API int plane_Fe(const XTAG* tag, const gentStru* source, gentStru** out);
QFEAT_API int sphere_Fe(const XTAG* tag, const gentStru* source, gentStru** out);
// A frame or station: its origin (0, 0, 0) with the frame as parent; a curve or surface piece:
// the origin of its local frame; another feature: its leading point.
QFEAT_API int point_Ge(const XTAG* tag, const gentStru* source, gentStru** out);
// A vector: itself; a surface piece: its local Z axis, a curve piece: its local X axis, in the
// piece's parent frame; another feature: its axis, normal or direction.
QFEAT_API int uector_Fe(const XTAG* tag, const gentStru* source, gentStru** out);
// A frame from a station's (or frame's) stored transform.
QFEAT_API int Frame_St(const XTAG* tag, const gentStru* source, gentStru** out);
// The frame's axis (line), its XY, YZ or ZX plane for axis 1, 2, 3 (plane) or its axis
// (vector), in the frame's own coordinates; another axis code gives (0, 0, 0).
QFEAT_API int line_Fr(const XTAG* tag, const gentStru* frame, int8_t axis, gentStru** out);
QFEAT_API int plane_Fr(const XTAG* tag, const gentStru* frame, int8_t axis, gentStru** out);
QFEAT_API int uector_Fr(const XTAG* tag, const gentStru* frame, int8_t axis, gentStru** out);
// Reverses a feature's direction in place: a vector's components, the axis (normal,
// direction) of another feature; a surface piece is turned over (X kept, Y and Z reversed, the
// surface in place) and a curve piece rebuilt from its points in reverse order (108 and no
// change when that fails). The graphics part is not touched. 116, 114 (no direction), 113.
QFEAT_API int featInvert(gentStru* g);
// Normalises a vector feature in place: 0, or 108 for a zero vector (left (0, 0, 0)).
QFEAT_API int uector_Ve(gentStru* g);

}  // extern "C"

// =============================================================================================
// Coordinate values and value conversions
// =============================================================================================
// Coordinate types turn (x, y, z), a point's coordinates or a direction's components in the
// query frame, into one number (r its length; angles in radians):
//   1..4   atan2(y, x), atan2(-x, y), atan2(-y, -x), atan2(x, -y)   (XY plane from +X, +Y, -X, -Y)
//   5..8   atan2(z, y), atan2(-y, z), atan2(-z, -y), atan2(y, -z)   (YZ plane)
//   9..12  atan2(x, z), atan2(-z, x), atan2(-x, -z), atan2(z, -x)   (ZX plane)
//   13..15 acos(x/r), acos(y/r), acos(z/r); 16..18 pi minus those
//   19..21 asin(|z|/r), asin(|x|/r), asin(|y|/r); 22..24 pi minus those
//   25 r; 26..28 distance from the Z, X, Y axis; 29..31 x, y, z
// 101 and 0.0 when the two components of a plane angle are both below 1e-14, or r is (types
// 13 to 25); 117 and 0.0 for type 0.
//
// The datum is required by every function here (125 also for a null datum).
extern "C" {
// A number of the entity's point (coordPo_Ge) or direction (coordVe_Fe) in frame (a frame or
// station) under c, through a temporary, never-stored point or vector: 116 entity or frame,
// 125, 114 no such conversion, 113 not ready, then the codes of gentMorf and gentCoord.
QFEAT_API int coordPo_Ge(uint8_t coordType, const gentStru* g, const gentStru* frame,
                         const datum* d, condStru c, double* out);
QFEAT_API int coordVe_Fe(uint8_t coordType, const gentStru* g, const gentStru* frame,
                         const datum* d, condStru c, double* out);
// A number of the source frame's (or station's) axis code axis (±1, ±2, ±3): 116 source, 116
// frame, 113 frame not ready, 125, 114, 113 source not ready.
QFEAT_API int coordVe_Fr(uint8_t coordType, const gentStru* source, int8_t axis,
                         const gentStru* frame, const datum* d, condStru c, double* out);
// A new value record under tag (its value type the target) from a source entity or value
// record, by the code (validValuMorf):
//   value source: [sign]; a clone, doubled from 75 to 19, halved from 19 to 75, else negated
//     by sign '3';
//   point, sphere or vector: [coordinate type, sign] (a vector: its direction);
//   line, plane, circle, tube: [part 'E' point or 'c' direction, coordinate type, sign] (117
//     for another part byte);
//   frame or station: [axis code ±1..±3 or 'E', coordinate type, sign].
// The number is taken in the source's parent frame (valuMorfFrame: in frame) under the
// source's condition; the new record has the source's station, flags 0, and is otherwise as
// valuCreate makes it. Codes in order: 115 tag or missing source, 116 invalid entity source,
// 125 datum, 117 missing out, 117 invalid value source, 117 missing code, 114 refused
// conversion, 113 not ready (valuMorfFrame: 115, 116, 117, 117, 117, 114, 116 frame, 125, 113
// source or frame not ready); then the codes of the queries, valuCreate and valuClone.
QFEAT_API int valuMorf(const XTAG* tag, const void* source, const uint8_t* code, const datum* d,
                       valu** out);
QFEAT_API int valuMorfFrame(const XTAG* tag, const void* source, const uint8_t* code,
                            const gentStru* frame, const datum* d, valu** out);
}  // extern "C"

// =============================================================================================
// Constructions: lines, planes, circles, spheres, tubes, shape fits and quadric components
// =============================================================================================
// A construction fills a result feature that the caller created beforehand (its tag names the
// feature type made and the coordinate set the result is expressed in) and never creates,
// pushes or destroys anything; the inputs are only read. On success the result holds the shape
// in the common frame of the inputs (the lead input's parent frame, or the datum's frame of the
// result's set), is bound to that frame, its station and the condition {13, no value}, and is
// ready (state 4). A check that fails before the work starts changes nothing; a failure after
// it leaves the result in state 3 with its data and binding as they were. The data-structure
// version is 0 while a construction works and the caller's again when it returns.
//
// Codes: 116 invalid or missing entity, 117 invalid value or argument, 118 wrong feature type,
// 113 input not ready, 125 invalid (or, where required, missing) datum, 110/120 no common
// frame or station in the result's set, 6 out of memory, 102 a fit did not converge, 108 the
// geometry is degenerate.
//
// A paraboloid feature (type 63) may hold a profiled paraboloid: its record keeps the axis and
// the focal distance where a paraboloid keeps its axis and focal length, and behind the
// largest fixed size of the type (from byte 256 of the data block) the tail {uint32 mark
// "PBL1", eccentricity (double), profile count (uint16), uint16 0, count pairs of doubles}.
// The profile is the feature's own copy: copied and freed with its data.
extern "C" {

// Lines (result type 40). The lead input is the first entity argument.
QFEAT_API uint32_t line_2Po(const gentStru* first, const gentStru* second, const datum* d,
                            gentStru* result);
QFEAT_API uint32_t line_2Pl(const gentStru* first, const gentStru* second, const datum* d,
                            gentStru* result);
// The bisector of two lines.
QFEAT_API uint32_t line_2Li(const gentStru* first, const gentStru* second, const datum* d,
                            gentStru* result);
QFEAT_API uint32_t line_PoVe(const gentStru* pnt, const gentStru* vec, const datum* d,
                             gentStru* result);
// Tangent 1 or 2 from a point to a tube's cross-section; another selector completes the result
// without changing its data.
QFEAT_API uint32_t line_PoTu(uint32_t selector, const gentStru* pnt, const gentStru* tub,
                             const datum* d, gentStru* result);
// The circle's axis, in the circle's own frame.
QFEAT_API uint32_t line_Ci(const gentStru* circ, gentStru* result);

// Planes (result type 66).
QFEAT_API uint32_t plane_3Po(const gentStru* a, const gentStru* b, const gentStru* c,
                             const datum* d, gentStru* result);
// The bisector of two planes.
QFEAT_API uint32_t plane_2Pl(const gentStru* first, const gentStru* second, const datum* d,
                             gentStru* result);
// The vector's components become the normal as they stand.
QFEAT_API uint32_t plane_PoVe(const gentStru* pnt, const gentStru* vec, const datum* d,
                              gentStru* result);
QFEAT_API uint32_t plane_Ci(const gentStru* circ, gentStru* result);

// Circles (result type 8).
QFEAT_API uint32_t circle_PoVeRad(const gentStru* centre, const gentStru* normal,
                                  const valu* radius, const datum* d, gentStru* result);
// The circle through a point tangent to two lines: selector 0 the one nearer the lines'
// crossing, 1 the farther (another selector: 117).
QFEAT_API uint32_t circle_2LiPo(int32_t selector, const gentStru* first, const gentStru* second,
                                const gentStru* pnt, const datum* d, gentStru* result);

// Least-squares fits to n point features (the first is the lead input). The iteration limit is
// qfeat_fitMaxIts, the tolerance 1e-6 per deviation; statuses 3 and 4 succeed, any other end
// gives 102. The statistics of the residuals at the final parameters are written whenever the
// fit could be set up (stats may be null); circle_Po writes three records (radial, along the
// normal, root-sum-square of each pair). With fixRadius non-zero the radius the result holds
// is kept, otherwise it is the start value.
QFEAT_API uint32_t line_Po(uint32_t n, const gentStru* const* points, const datum* d,
                           statStru* stats, gentStru* result);
QFEAT_API uint32_t plane_Po(uint32_t n, const gentStru* const* points, const datum* d,
                            statStru* stats, gentStru* result);
QFEAT_API uint32_t circle_Po(uint32_t n, const gentStru* const* points, int32_t fixRadius,
                             const datum* d, statStru* stats, gentStru* result);
QFEAT_API uint32_t sphere_Po(uint32_t n, const gentStru* const* points, int32_t fixRadius,
                             const datum* d, statStru* stats, gentStru* result);
QFEAT_API uint32_t tube_Po(uint32_t n, const gentStru* const* points, int32_t fixRadius,
                           const datum* d, statStru* stats, gentStru* result);

// Quadrics from an axis line and values; the datum is required. Value types: 2 angle,
// 20 length, 11 eccentricity.
QFEAT_API uint32_t cone_Components(const gentStru* axis, const valu* angle, const datum* d,
                                   gentStru* result);
QFEAT_API uint32_t ellipsoid_Components(const gentStru* axis, const valu* major,
                                        const valu* minor, const datum* d, gentStru* result);
QFEAT_API uint32_t hyperboloid_Components(const gentStru* axis, const valu* transverse,
                                          const valu* conjugate, const datum* d,
                                          gentStru* result);
QFEAT_API uint32_t paraboloid_Components(const gentStru* axis, const valu* focal,
                                         const datum* d, gentStru* result);
// A profiled paraboloid into a type-63 result: n pairs {abscissa, value}, abscissae from 0.0
// strictly increasing (n = 0: no profile; at most 65535 pairs). The table is copied.
QFEAT_API uint32_t pbloid_Components(const gentStru* axis, const valu* focal,
                                     const valu* eccentricity, uint32_t n,
                                     const double* profile, const datum* d, gentStru* result);

}  // extern "C"

// =============================================================================================
// Constructions: points
// =============================================================================================
// Point results (type 69) receive their 24-byte point; the common rules above hold. Entry
// checks in order P: a given datum (125), result valid (116), of type 69 (118), inputs ready in
// argument order (113). Order Q (the quadric feet): first and second input valid (116), datum,
// result, result type, readiness; the common frame then comes from the first input's own
// coordinate set instead of the result's.
//
// The curve- and surface-piece constructions take the piece as lead input. A found point that
// lies outside the piece gives 133 (curve piece) or 121 (surface piece, after a line or plane
// search): the result then holds the found point and is bound, but stays in state 3. 107: the
// line or plane was not brought into the common frame.
extern "C" {

QFEAT_API uint32_t point_2Po(const gentStru* first, const gentStru* second, const datum* d,
                             gentStru* result);
// The given coordinates in the parent frame or station, bound to it and its condition.
QFEAT_API uint32_t point_3Re(double x, double y, double z, const gentStru* parent,
                             gentStru* result);
// The point of the first line nearest the second: 108 for parallel lines.
QFEAT_API uint32_t point_2Li(const gentStru* first, const gentStru* second, const datum* d,
                             gentStru* result);
// The point at the distance value from the second point, towards the first for a positive
// distance: 108 coincident points, 117 invalid value, the codes of valuAtFeatCondition.
QFEAT_API uint32_t point_HiddenPo(const gentStru* first, const gentStru* second,
                                  const valu* distance, const datum* d, gentStru* result);
QFEAT_API uint32_t point_LiPl(const gentStru* ln, const gentStru* pl, const datum* d,
                              gentStru* result);
// Choice 1: the crossing before the line's point nearest the axis, any other choice the one
// after; a line that misses the tube gives the tube's point nearest it for both. 108: the line
// is parallel to the axis.
QFEAT_API uint32_t point_LiTu(int32_t choice, const gentStru* ln, const gentStru* tb,
                              const datum* d, gentStru* result);
// Feet of a point.
QFEAT_API uint32_t point_PoLi(const gentStru* pnt, const gentStru* ln, const datum* d,
                              gentStru* result);
QFEAT_API uint32_t point_PoPl(const gentStru* pnt, const gentStru* pl, const datum* d,
                              gentStru* result);
// 108: the point is at the centre.
QFEAT_API uint32_t point_PoSp(const gentStru* pnt, const gentStru* sp, const datum* d,
                              gentStru* result);
// Order Q.
QFEAT_API uint32_t point_PoCone(const gentStru* pnt, const gentStru* cn, const datum* d,
                                gentStru* result);
QFEAT_API uint32_t point_PoElp(const gentStru* pnt, const gentStru* el, const datum* d,
                               gentStru* result);
QFEAT_API uint32_t point_PoHyp(const gentStru* pnt, const gentStru* hy, const datum* d,
                               gentStru* result);
// With a radius table of profileCount pairs (profile may be null only for a count of 0: 117).
QFEAT_API uint32_t point_PoPb(const gentStru* pnt, const gentStru* pb, uint16_t profileCount,
                              const double* profile, const datum* d, gentStru* result);
// The profiled paraboloid held in a type-63 feature (lead input), its profile scaled from the
// paraboloid's station to the absolute condition {22, 1.0}; the feature is not changed. 108 no
// foot found, 6, the codes of diffScaleFromCondition.
QFEAT_API uint32_t point_PoPbloid(const gentStru* pnt, const gentStru* pb, const datum* d,
                                  gentStru* result);
QFEAT_API uint32_t point_PoFrag(const gentStru* pnt, const gentStru* piece, const datum* d,
                                gentStru* result);
QFEAT_API uint32_t point_LiFrag(const gentStru* ln, const gentStru* piece, const datum* d,
                                gentStru* result);
QFEAT_API uint32_t point_PlFrag(const gentStru* pl, const gentStru* piece, const datum* d,
                                gentStru* result);
// 121 before anything is written when no nearest point inside the piece is found.
QFEAT_API uint32_t point_PoPatch(const gentStru* pnt, const gentStru* piece, const datum* d,
                                 gentStru* result);
QFEAT_API uint32_t point_LiPatch(const gentStru* ln, const gentStru* piece, const datum* d,
                                 gentStru* result);
// The point of the piece lowest along the plane's normal.
QFEAT_API uint32_t point_PlPatch(const gentStru* pl, const gentStru* piece, const datum* d,
                                 gentStru* result);

}  // extern "C"

// =============================================================================================
// Constructions: distances, angles and vectors
// =============================================================================================
// Value results are value records the caller made: they receive the value, the common station
// and condition and state 4 (no parent frame, no graphics); their datum is required (a null
// datum gives 125). Vector results (type 99) receive a unit vector and have no graphics step.
extern "C" {

// |p2 - p1|; with a plane reference (or null) the distance within the plane; with a line
// reference (p2 - p1) . u, negative when p2 lies behind p1 along the line.
QFEAT_API uint32_t dist_2Po(const gentStru* reference, const gentStru* first,
                            const gentStru* second, const datum* d, valu* result);
// Signed distance from the point to its nearest point on the surface piece, negative against
// the surface normal: 107 the point was not brought into the common frame, 121 no nearest
// point inside the piece.
QFEAT_API uint32_t dist_PoPatch(const gentStru* pnt, const gentStru* piece, const datum* d,
                                valu* result);
// The angle between two vectors, 0 to pi; with a plane (or null), the angle between their
// projections, -pi to pi, negative when (u1 x u2) . n is. 108: a vector along the normal; a
// vector exactly against it gives the no-value marker and 0.
QFEAT_API uint32_t angle_2Ve(const gentStru* pl, const gentStru* first, const gentStru* second,
                             const datum* d, valu* result);
// The unit vector from the first point toward the second: 108 coincident points.
QFEAT_API uint32_t vector_2Po(const gentStru* first, const gentStru* second, const datum* d,
                              gentStru* result);
// The bisector of two vectors: 108 opposite vectors.
QFEAT_API uint32_t vector_2Ve(const gentStru* first, const gentStru* second, const datum* d,
                              gentStru* result);
// (x, y, z) normalised in the parent frame or station, bound to it: 108 a zero vector.
QFEAT_API uint32_t uector_3Re(double x, double y, double z, const gentStru* parent,
                              gentStru* result);

}  // extern "C"

// =============================================================================================
// Constructions: frames
// =============================================================================================
// A frame result (type 28) receives the inverse of the built placement (Coordinates and
// frames): its rotation is the transpose of the matrix whose rows are the new axes in the
// common frame, its translation minus that matrix times the new origin. Only these twelve
// doubles of its data are written; frames have no graphics part.
//
// Axis codes a, b (each ±1, ±2, ±3, naming two different axes) rename the built axes: built
// axis 1 becomes axis |a| signed as a, built axis 2 axis |b| signed as b, built axis 3 the
// remaining one, so that the frame stays right-handed. (1, 2) keeps the frame as built.
//
// Entry checks: the result a valid frame (116), the inputs ready in argument order (113;
// frame_PLP: plane, point, line), the axis codes (117); nothing changes on these. Then the
// common frame from the lead input (the first; frame_PLP: the point); 120 also when it would
// be the result itself. Kernel failures are returned unchanged as -1, -2 or -3; every failure
// after the entry checks leaves the result in state 3 with its data and binding as they were.
extern "C" {
// X along the first vector, Z = unit(X x second), Y = Z x X; origin at the point.
// -1: parallel vectors or a vector shorter than 1e-14.
QFEAT_API int32_t frame_OVV(const gentStru* origin, const gentStru* first,
                            const gentStru* second, const datum* d, int8_t a, int8_t b,
                            gentStru* result);
// X towards the second point; the third lies in XY on the +Y side. -1 second point at the
// origin, -2 third point at the origin, -3 the three points on one line.
QFEAT_API int32_t frame_OPP(const gentStru* origin, const gentStru* second,
                            const gentStru* third, const datum* d, int8_t a, int8_t b,
                            gentStru* result);
// X towards the point, Z = unit(X x vector). -1 point at the origin, -2 vector parallel to X.
QFEAT_API int32_t frame_OPV(const gentStru* origin, const gentStru* pnt, const gentStru* vec,
                            const datum* d, int8_t a, int8_t b, gentStru* result);
// X along the vector, Z = unit(X x (point - origin)). -1 point on the X axis.
QFEAT_API int32_t frame_OVP(const gentStru* origin, const gentStru* vec, const gentStru* pnt,
                            const datum* d, int8_t a, int8_t b, gentStru* result);
// X the plane's normal, Y the line's direction projected into the plane; origin the foot of
// the point on the projected line. -1 line along the normal.
QFEAT_API int32_t frame_PLP(const gentStru* pln, const gentStru* lin, const gentStru* pnt,
                            const datum* d, int8_t a, int8_t b, gentStru* result);
// The plane through p1..p3, the line p4 -> p5 and the point p6, as frame_PLP. -1 p1..p3 span
// no plane, -2 p4 = p5, -3 the line along the plane's normal.
QFEAT_API int32_t frame_321(const gentStru* const pts[6], const datum* d, int8_t a, int8_t b,
                            gentStru* result);

// Frames fitted to point pairs: from n pairs {set1[i] measured in set 1, set52[i] its partner
// known in set 52} (points, circles or spheres: their point or centre), the datum's set-1
// frame F1 is placed in the parent frame of set1[0] by a least-squares fit so that each set-52
// point, read in the datum's set-52 frame F52 under {22, 1.0}, falls onto its set-1 partner
// read under {13, no value}: parent point = F1 placement (scale * set-52 point).
//   pln: a set-1 plane whose normal holds the fitted axis nearest to it (null: all rotations
//     fitted); code: 37 (low 16 bits) mirrors every set-52 point's y before the fit;
//   weights: 3n per-component weights handed to the fit (null: all 1), components weighted 0
//     or less are left out of the x, y, z statistics; indices: the three start pairs (null:
//     the kernel's choice);
//   stats: four records written whenever the fit started (may be null): residual x, y, z and
//     residual lengths.
// Scale: held at the station's last position scale when F1's station is temperature-
// compensated (a temperature event and an expansion coefficient); otherwise fitted, and on
// success every position scale of the station is multiplied so that the last equals the fitted
// scale. frame_nPts with fitScale 0 instead holds the scale at 1.0 after dividing every
// position scale by the last one (kept even when the fit fails).
// The fit: qfeat_fitMaxIts iterations, tolerance 1e-6; statuses 3 and 4 succeed.
// On success F1 holds the inverse placement, the condition {13, no value}, its station's
// position count as index, and state 4. F1's parent is set once step 2 passes and kept; after
// a later failure F1 stays in state 3.
// Codes in order: 110 no frame in set 1 or 52; 103 n = 0, or set1[0] without parent; 113 a
// feature not ready (116 missing); 132 an invalid station of F52 or F1; 103 the two stations'
// names differ; 120 a feature not taken by F1's (F52's) station; 119 no scale at the last
// position of F52's or F1's station; 6; 103 a feature neither point, circle nor sphere; the
// codes of gentCoord; 102 the held axis or the fit failed or did not converge.
QFEAT_API int frame_nPo(uint32_t n, const gentStru* const* set1, const gentStru* const* set52,
                        const gentStru* pln, uint32_t code, const double* weights,
                        const uint32_t* indices, const datum* d, statStru* stats);
QFEAT_API int frame_nPts(uint32_t n, const gentStru* const* set1, const gentStru* const* set52,
                         const gentStru* pln, int32_t fitScale, uint32_t code,
                         const double* weights, const uint32_t* indices, const datum* d,
                         statStru* stats);
}  // extern "C"

// =============================================================================================
// Constructions: curves
// =============================================================================================
// A curve result (type 14) gets a new data record of its new point count (24 bytes a point);
// under the caller's version 1 or 2 the 72 bytes behind the old record's points follow the new
// points. The result must be a valid feature (116) of type 14 (118).
extern "C" {
// The n points in argument order. The result is marked building before any check. Codes in
// order: 125 a given datum, 116 result, 118, 113 n = 0, then per point 116 and 113; then the
// common frame (from the first point) and input copies; the result keeps its old record on
// failure.
QFEAT_API uint32_t curve_Po(uint32_t n, const gentStru* const* points, const datum* d,
                            gentStru* result);
// The points where the curve's segments meet the plane (a crossing at a segment's end is taken
// once and the next segment skipped), chained when more than two: the point farthest from
// their mean first, then each the nearest remaining to the one before; the last point found
// keeps its place. The common frame comes from the curve's own coordinate set; the datum is
// required. Codes: 116 plane or curve, 125, 113 plane, 113 curve, 116/118 result; then 102
// when the plane meets no segment (the result then holds 0 points in state 3). The result's
// station position index is kept.
QFEAT_API uint32_t curve_PlCu(const gentStru* pln, const gentStru* curve, const datum* d,
                              gentStru* result);
// Plane sections of a surface traced by a path (a valued curve, type 92) that crosses the
// plane back and forth: for each window of 8 successive crossings c0..c7 a surface piece is
// fitted to path points sampled between c0 and c7 around the path point at c4, moved by
// -offset times the absolute scale of the path's condition along its normals, and the path
// projected onto it is walked from c3 to the crossing at or after c4, which gives one point:
// m crossings give m - 7 points (none for 7). The piece's height axis is the path's direction
// at c4 (turned to the side of the path's first segment) crossed with the direction from c0
// to c7, on the side the first window's axis takes; a positive offset moves the section
// against that axis. The datum is required. Codes: 116 path or plane, 125, 113 (state below or
// other than 4), 116/118 result, 113 fewer than 2 path points, 107 fewer than 7 crossings, a
// degenerate axis or a refused piece, 6, 119 the path's condition; the result is untouched on
// failure and keeps its station position index.
QFEAT_API uint32_t curve_TrPlOff(const gentStru* path, const gentStru* pln, double offset,
                                 const datum* d, gentStru* result);
}  // extern "C"

// =============================================================================================
// Registration, rectification and curve-piece shift
// =============================================================================================
// These change a feature in place. Their working entities are temporaries under the feature's
// tag with a blank name (never stored), destroyed before they return on every path. Only the
// last step writes to the feature, so a failure leaves it unchanged (fragShift: state 3).
extern "C" {
// Moves the feature's point onto a plane (type 66, else 118): a point's or sphere's centre to
// its foot on the plane; the point of a circle, line, plane or tube to where its axis meets the
// plane (108 when parallel). Direction and sizes stay. Datum required. Codes: 125, 116 plane,
// 116 feature, 113, 118, then the codes of the conversions and point constructions.
QFEAT_API int featRegister(const gentStru* pln, const datum* d, gentStru* g);
// Turns the feature's direction (a vector, the axis of a circle, line, plane or tube, the Z
// axis of a surface piece, which is turned over, or the X axis of a curve piece, which is
// rebuilt reversed) along ('G') or against ('3') a direction: kind 'c' the reference's own
// direction (the reference is not changed), kind 'E' the direction from the feature's point to
// the reference's point (a point feature, or a frame's or station's origin). A perpendicular
// direction changes nothing. Datum required. Codes: 125; 116 reference, 118 kind, 116 feature
// (a frame or station reference takes kind 'E' only); 113; 134 mode; 118 a feature without a
// direction, 114 a reference without one; 108 a curve piece that cannot be rebuilt (unchanged).
QFEAT_API int featRectify(const gentStru* ref, uint8_t kind, uint8_t mode, const datum* d,
                          gentStru* g);
// Moves every point of a curve piece that lies near a surface piece by the value's distance:
// mode 0 along the surface normal, 1 along tangent x normal, 2 along normal x tangent; points
// off the surface piece are left out and the piece is rebuilt. The datum may be null. Codes:
// 125, 116 piece, 118 not a curve piece, 116 surface, 117 value, 113 surface, 113 value, 108
// mode; then (the piece in state 3) the common frame and copy codes, 119, 133 the offset failed.
QFEAT_API int fragShift(const gentStru* surface, uint8_t mode, const valu* value,
                        const datum* d, gentStru* piece);
// The feature a feature datum holds in a coordinate set; null for an invalid datum, a frame or
// station datum, or no entity in that set.
QFEAT_API gentStru* feat_Datum(uint8_t setCode, const datum* d);
}  // extern "C"

// =============================================================================================
// Offsets
// =============================================================================================
// An offset (kind 57) moves a feature, or one observation point of it, along directions its
// shape defines. Its elements follow the row of its offset type in qfeat_offset_table (count,
// then the element kinds): 4 axial, 54 normal, 75 radial, 30 general, 93 transverse; 82 and
// kinds 1 to 3 are stored and never applied. Only defined elements (first byte 1) are applied.
// The amount of an axial, normal or radial element is its value record's value when it has
// one, else its own amount; a general element uses its own amount. The offset refers to its
// value records and features by handle and does not own them.
#pragma pack(push, 1)
struct offsetElement {
  uint8_t defined;          // 0: 1 when set
  uint8_t block1[37];       // 1: kept as it stands
  uint32_t value;           // 38: valu handle, or 0 (the own amount holds)
  double amount;            // 42: own amount, metres
  uint8_t block50[37];      // 50: kept as it stands
  uint32_t feature;         // 87: gentStru handle (transverse and general elements)
  vector direction;         // 91: general direction in the frame of the feature's reference
};
#pragma pack(pop)
static_assert(sizeof(offsetElement) == 115 && offsetof(offsetElement, value) == 38 &&
              offsetof(offsetElement, amount) == 42 && offsetof(offsetElement, block50) == 50 &&
              offsetof(offsetElement, feature) == 87 && offsetof(offsetElement, direction) == 91);

enum : uint8_t {
  QFEAT_OFFSET_AXIAL = 4,
  QFEAT_OFFSET_GENERAL = 30,
  QFEAT_OFFSET_NORMAL = 54,
  QFEAT_OFFSET_RADIAL = 75,
  QFEAT_OFFSET_TRANSVERSE = 93,
};

extern "C" {

// {57, offset type, 55, 55} with the name and number; returns out.
QFEAT_API XTAG* offsetTag(uint16_t id, uint8_t offsetType, const char* name, uint16_t number,
                          XTAG* out);
// The first row of the offset table whose key is type, or 35.
QFEAT_API int offsetTblIndex(uint8_t type);
// The number of rows: 35.
QFEAT_API int offsetTblElements(void);
// A zeroed record under tag with a zeroed element array of its row's count (none for a type
// without a row): 0, 117 (null argument) or 6 (nothing left allocated, *out null).
QFEAT_API int offsetAlloc(const XTAG* tag, offsetStru** out);
// offsetAlloc, then offsetPush.
QFEAT_API int offsetCreate(const XTAG* tag, offsetStru** out);
// A copy of src under tag (its elements and its own copy of the text), then offsetPush: 6, or
// 126 when tag names another offset type than src (nothing made).
QFEAT_API int offsetClone(const XTAG* tag, const offsetStru* src, offsetStru** out);
// Frees the text, the element array and the record; no store change.
QFEAT_API void offsetFree(offsetStru* o);
// Pops the record and frees it when no reference remains; 0 also while it stays referenced.
QFEAT_API int offsetDestroy(offsetStru* o);
// Define the first element of the given kind in the row (offsetTransverse: kind 93 with its
// feature; offsetGeneral: kind 30, the element slot further on, with its feature): 117 invalid
// value record, 116 invalid feature, 126 invalid offset or no such element.
QFEAT_API int offsetSimple(uint8_t kind, const valu* value, offsetStru* o);
QFEAT_API int offsetTransverse(const valu* value, const gentStru* feature, offsetStru* o);
QFEAT_API int offsetGeneral(uint8_t slot, const valu* value, const gentStru* feature,
                            offsetStru* o);
// Applies the defined elements to the feature's data in place, under version 0, then refreshes
// its graphics part: 126 invalid offset or another type than the feature's, 125 datum, 116
// feature, 111 a radius taken below 0 (it stays lowered), the codes of gentCoord.
QFEAT_API int gentOffset(const offsetStru* o, const datum* d, gentStru* feature);
// Applies the defined elements to one observation point p (in the observation frame, changed
// in place), using the feature's shape brought into that frame under c: 126, 116, 125, 108 (a
// degenerate radial direction; p unchanged), the codes of gentCoord. profile may be null; a
// given profile record supplies a paraboloid's radius table (uint16 count at byte 136, 32-bit
// table handle at 138).
QFEAT_API int obsOffset(const offsetStru* o, const gentStru* feature, const gentStru* frame,
                        condStru c, const datum* d, const void* profile, point* p);

}  // extern "C"
