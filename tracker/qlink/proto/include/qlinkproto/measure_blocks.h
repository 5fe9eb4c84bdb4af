// First-point and Nth-point blocks of a measurement or display readout (byte-packed; the
// engine compares them byte for byte, so keep them zero-filled).
#pragma once
#include <cstddef>
#include <cstdint>

// Kinds of the first-point pause (TYPE of 1ST_WAIT.ARG).
enum MEASURE_PAUSE_KIND : uint32_t {
  PAUSE_NONE = 0,
  PAUSE_TIME = 1,
  PAUSE_CONTACT = 2,
  PAUSE_DIGIO = 3,
  PAUSE_NOTHING_SENT = 4,  // the engine's mark: no pause stored on the controller yet
};

// Kinds of the Nth-point sequence (TYPE of NTH_WAIT.ARG).
enum MEASURE_SEQUENCE_KIND : uint32_t {
  SEQUENCE_NONE = 0,
  SEQUENCE_TIME = 1,
  SEQUENCE_DISTANCE = 2,
  SEQUENCE_CURVATURE = 3,
  SEQUENCE_SPEED = 4,
  SEQUENCE_GRID = 5,
  SEQUENCE_CONTACT = 6,
  SEQUENCE_DIGIO = 7,
  SEQUENCE_NOTHING_SENT = 8,  // the engine's mark: no sequence stored on the controller yet
};

#pragma pack(push, 1)
typedef struct MEASURE_PAUSE {
  uint32_t kind;       // TYPE: a MEASURE_PAUSE_KIND
  uint32_t startDate;  // DATE: seconds since 1970-01-01 of the day at 00:00:00
  double startTime;    // TIME: seconds from midnight
  uint8_t state;       // STATE
  uint8_t event;       // EVENT
  double delay;        // DELAY
  uint32_t channel;    // CHANNEL
} MEASURE_PAUSE;

typedef struct MEASURE_SEQUENCE {
  uint32_t kind;       // TYPE: a MEASURE_SEQUENCE_KIND
  uint32_t maxObs;     // MAXOBS
  uint16_t filter;     // FILTER: 0 NONE, 1 FIRSTORDER
  uint32_t samples;    // NSAMPS
  uint16_t compLevel;  // CLEVEL or CMPLEVEL: a QLINK_LEVEL_ compensation level
  double time;         // TIME
  double distance;     // DISTANCE
  double angle;        // ANGLE
  double maxDist;      // MAXDIST
  uint8_t event;       // EVENT: 0 RISING, 1 FALLING
  double rate;         // RATE
  double delay;        // DELAY
  uint16_t csyst;      // CSYST: 0 CART, 1 POLAR, 2 SPHERE
  double fro;          // FRO
  double frx;          // FRX
  double fry;          // FRY
  double c1;           // C1
  double c2;           // C2
  double c3;           // C3
  uint8_t state;       // STATE
  uint32_t channel;    // CHANNEL
  uint8_t controllerModel;  // selects file group 44 and CMPLEVEL
} MEASURE_SEQUENCE;
#pragma pack(pop)

static_assert(sizeof(MEASURE_PAUSE) == 30, "MEASURE_PAUSE is 30 bytes");
static_assert(offsetof(MEASURE_PAUSE, startTime) == 8 && offsetof(MEASURE_PAUSE, delay) == 18 &&
                  offsetof(MEASURE_PAUSE, channel) == 26,
              "MEASURE_PAUSE layout");
static_assert(sizeof(MEASURE_SEQUENCE) == 121, "MEASURE_SEQUENCE is 121 bytes");
static_assert(offsetof(MEASURE_SEQUENCE, compLevel) == 14 && offsetof(MEASURE_SEQUENCE, time) == 16 &&
                  offsetof(MEASURE_SEQUENCE, event) == 48 && offsetof(MEASURE_SEQUENCE, csyst) == 65 &&
                  offsetof(MEASURE_SEQUENCE, state) == 115 &&
                  offsetof(MEASURE_SEQUENCE, channel) == 116 &&
                  offsetof(MEASURE_SEQUENCE, controllerModel) == 120,
              "MEASURE_SEQUENCE layout");
