// Typed parameter values and their texts, enumeration names, dates and times, hex words.
#pragma once
#include <cstdint>
#include <string>

#include "qlinkproto/parm_table.h"

namespace qlink {

// Value types of the 12-byte value field.
enum ValueType : uint32_t {
  kTypeRaw = 0,       // 12 raw bytes, 24 hex digits
  kTypeFloat = 1,     // float, "%f"
  kTypeDouble = 2,    // double, "%6.10f"
  kTypeDouble3 = 3,   // double, "%f", the next 4 bytes cleared on read
  kTypeShort = 4,     // 16-bit integer
  kTypeLong = 5,      // 32-bit integer
  kTypeText = 6,      // not converted
  kTypeEnum = 7,      // 16-bit index into the row's enumeration list
  kTypeDouble8 = 8,   // double, "%6.10f"
  kTypeDate = 9,      // unsigned 32-bit seconds since 1970 at midnight
  kTypeTime = 12,     // double seconds since midnight
};

// True for the types whose value is converted to and from text.
bool typeCarriesValue(uint32_t type);

// Reads text into the value field by type; 0, or 1 when an enumeration name is not in the row's
// list (or there is no row), or a date, time or raw text is refused.
int readValue(uint8_t value[12], const char* text, uint32_t type, const ParmRow* row);
// True when text is a whole number that the numeric type holds: no trailing text, finite, and
// within the type's range (readValue itself reads such texts as atof and atoi do and never
// refuses them). Types that are not numbers give true.
bool numberTextValid(const char* text, uint32_t type);
// Appends the text of the value to destination; appends nothing for unconverted types.
int writeValue(uint32_t type, const uint8_t value[12], std::string& destination,
               const ParmRow* row);

constexpr int kEnumListCount = 21;
// Enumeration lists of the command arguments (positions of their names are the values).
constexpr int kListSpeedEvent = 5;
constexpr int kListServo = 2;
constexpr int kListShutter = 12;
constexpr int kListTarget = 14;
constexpr int kListLaser = 15;
constexpr int kListCalibrate = 18;
constexpr int kListAdm = 19;
constexpr int kListLevel = 20;
// Names of list l in value order, ended by an empty name.
const char* const* enumList(int list);
// Index of the first name of the row's list that begins with text; -1 when none or no row.
int enumValueOfName(const ParmRow* row, const char* text);
// Name of the value in the row's list, or "*ENUMERR*".
const char* enumNameOfValue(const ParmRow* row, int value);
// Name of the value in the list, or nullptr.
const char* enumNameByList(int list, int value);
// Index of the name equal to text (case-sensitive) in the list, or -1.
int enumValueByList(int list, const char* name);

#pragma pack(push, 1)
struct DateTime {
  uint8_t day;
  uint8_t month;
  uint16_t year;
  uint8_t hour;
  uint8_t minute;
  uint8_t second;
  uint32_t microseconds;
};
#pragma pack(pop)
static_assert(sizeof(DateTime) == 11);

constexpr int kBadDateTime = 65799;

// "hh:mm:ss.ffffff" into the time fields; never fails.
int parseTimeText(const char* text, DateTime& record);
// "mm/dd/yy" or "mm/dd/yyyy" into the date fields; 1 when the text has fewer than 5 tokens.
int parseDateText(const char* text, DateTime& record);
// 1 when the record names an existing moment from 1970 to 2099.
int dateTimeValid(const DateTime& record);
// Seconds since 1970-01-01 00:00; 0, or kBadDateTime for an invalid record.
int dateTimeToSeconds(const DateTime& record, uint32_t* seconds, uint32_t* microseconds);
// The record of a moment; 0, or kBadDateTime when microseconds exceed 999999.
int secondsToDateTime(uint32_t seconds, uint32_t microseconds, DateTime& record);
// 0 and *out = seconds with fraction; -1 and *out = 0 when a text or the moment is refused.
int dateTimeTextsToSeconds(const char* dateText, const char* timeText, double* out);
// 0; 1 when the text is refused (out untouched) or the date is invalid (*out = 0).
int dateTextToSeconds(const char* text, uint32_t* out);

// Hexadecimal text to a word; 0xFFFFFFFF when a character is not a hex digit; "" gives 0.
uint32_t hexWord(const char* text);
// Upper-cases text in place.
void upperCase(char* text);

}  // namespace qlink
