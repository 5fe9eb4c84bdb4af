// The registry: HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER as hive files in the Windows folder,
// HKEY_CLASSES_ROOT as the merged view of their "Software\Classes".
//
// Hives: "machine.hive" (HKLM) and "user.hive" (HKCU) in the Windows folder (win/paths.h), read
// at each call (parsed again only when its bytes changed). A missing hive is empty and
// made at its first write. HKCR shows the user's "Software\Classes" over the machine's: a key of
// either is there, the user's key wins for values, subkeys are the union; writes go to the
// machine's hive unless the key is the user's (a new key: unless the deepest key above it that
// exists is the user's). Values of the HKCR root itself are the machine's.
//
// Keys are 32-bit handles of the project's handle table (win/handles.h); the predefined keys are
// the fixed values below. Names compare without case (ASCII); names and data are bytes as given.
// Subkeys enumerate in name order without case, values in the order they were first set.
//
// Writes: a key opened without the write right asked for refuses with ERROR_ACCESS_DENIED, and so
// does a hive file (or, when missing, its folder) the process may not write; VORN_REGISTRY_READONLY=1
// makes HKLM read-only for processes that permissions do not bind. Opening or creating with a
// write right on a read-only hive fails with ERROR_ACCESS_DENIED (RegOpenKeyA then gives a read key).
// A write takes the hive's lock (flock on "<hive>.lock" beside it), re-reads the hive, and renames a
// complete new file over it. A hive that does not parse is refused with ERROR_BADDB and never
// rewritten. A key deleted since it was opened gives ERROR_KEY_DELETED.
#pragma once
#include <cstdint>
#include <string>

#include "win/error.h"
#include "win/types.h"

namespace win {

using HKEY = uint32_t;
using PHKEY = HKEY*;
using REGSAM = DWORD;
using LSTATUS = LONG;

inline constexpr HKEY HKEY_CLASSES_ROOT = 0x80000000u;
inline constexpr HKEY HKEY_CURRENT_USER = 0x80000001u;
inline constexpr HKEY HKEY_LOCAL_MACHINE = 0x80000002u;

// Access rights.
inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_NOTIFY = 0x0010;
inline constexpr REGSAM KEY_CREATE_LINK = 0x0020;
inline constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
inline constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
inline constexpr REGSAM REG_DELETE = 0x00010000;           // DELETE
inline constexpr REGSAM REG_READ_CONTROL = 0x00020000;     // READ_CONTROL
inline constexpr REGSAM REG_WRITE_DAC = 0x00040000;        // WRITE_DAC
inline constexpr REGSAM REG_WRITE_OWNER = 0x00080000;      // WRITE_OWNER
inline constexpr REGSAM REG_MAXIMUM_ALLOWED = 0x02000000;  // MAXIMUM_ALLOWED
inline constexpr REGSAM KEY_READ = 0x00020019;
inline constexpr REGSAM KEY_EXECUTE = 0x00020019;
inline constexpr REGSAM KEY_WRITE = 0x00020006;
inline constexpr REGSAM KEY_ALL_ACCESS = 0x000F003F;

// RegCreateKeyExA options and dispositions.
inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
inline constexpr DWORD REG_OPTION_VOLATILE = 1;
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Value types.
inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_DWORD_LITTLE_ENDIAN = 4;
inline constexpr DWORD REG_DWORD_BIG_ENDIAN = 5;
inline constexpr DWORD REG_LINK = 6;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_QWORD = 11;

// Results: ERROR_SUCCESS, ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_INVALID_HANDLE,
// ERROR_INVALID_PARAMETER, ERROR_MORE_DATA, ERROR_NO_MORE_ITEMS, ERROR_BADDB, ERROR_CANTWRITE,
// ERROR_KEY_DELETED, ERROR_OUTOFMEMORY (win/error.h).

// Opens (or makes, with each missing key on the way) subKey of key. Class, options and security
// are taken and not stored. disposition (may be null) gets REG_CREATED_NEW_KEY or
// REG_OPENED_EXISTING_KEY.
LONG RegCreateKeyExA(HKEY key, const char* subKey, DWORD reserved, char* keyClass, DWORD options, REGSAM access,
                     const SECURITY_ATTRIBUTES* security, PHKEY result, DWORD* disposition);
// Opens subKey of key (null or "" opens key itself anew); ERROR_FILE_NOT_FOUND when missing.
LONG RegOpenKeyExA(HKEY key, const char* subKey, DWORD options, REGSAM access, PHKEY result);
// RegOpenKeyExA with the most access the hive allows.
LONG RegOpenKeyA(HKEY key, const char* subKey, PHKEY result);
LONG RegCloseKey(HKEY key);

// Reads value name (null or "": the default value). type and data may be null; with data, size
// is in and out: ERROR_MORE_DATA when the value does not fit (size gets the size needed, nothing is
// copied). A string value (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ) is returned as stored.
LONG RegQueryValueExA(HKEY key, const char* name, DWORD* reserved, DWORD* type, BYTE* data, DWORD* size);
LONG RegSetValueExA(HKEY key, const char* name, DWORD reserved, DWORD type, const BYTE* data, DWORD size);
LONG RegDeleteValueA(HKEY key, const char* name);
// Deletes subKey of key (not key itself): ERROR_ACCESS_DENIED when it has subkeys. The right
// taken is the hive's, not key's (as Win32).
LONG RegDeleteKeyA(HKEY key, const char* subKey);

// Subkey number index: its name (nameSize in characters, in with the room, out without the
// terminator), an empty class and a zero time. ERROR_NO_MORE_ITEMS past the last;
// ERROR_MORE_DATA when the name does not fit.
LONG RegEnumKeyExA(HKEY key, DWORD index, char* name, DWORD* nameSize, DWORD* reserved, char* keyClass,
                   DWORD* classSize, FILETIME* lastWrite);
// Value number index: its name as above, type and data as RegQueryValueExA.
LONG RegEnumValueA(HKEY key, DWORD index, char* name, DWORD* nameSize, DWORD* reserved, DWORD* type, BYTE* data,
                   DWORD* dataSize);
// Counts and longest lengths (names in characters without terminator, data in bytes); the class
// is empty, the security descriptor size 0, the time zero. Every pointer may be null.
LONG RegQueryInfoKeyA(HKEY key, char* keyClass, DWORD* classSize, DWORD* reserved, DWORD* subKeys, DWORD* maxSubKeyLen,
                      DWORD* maxClassLen, DWORD* values, DWORD* maxValueNameLen, DWORD* maxValueLen,
                      DWORD* securityDescriptor, FILETIME* lastWrite);

// Maps a predefined key (HKCR, HKCU, HKLM) to the key newKey names, for the whole process, until
// called again with newKey 0 (the real root). newKey may be closed afterwards.
LONG RegOverridePredefKey(HKEY key, HKEY newKey);

}  // namespace win

namespace vorn {

// The hive files of the Windows folder (the folder as it is at the call).
std::string registryMachineHive();
std::string registryUserHive();

}  // namespace vorn
