// The registry calls (placeholder bodies until the hive store lands).
#include "win/registry.h"

#include "win/paths.h"

namespace win {

LONG RegCreateKeyExA(HKEY, const char*, DWORD, char*, DWORD, REGSAM, const SECURITY_ATTRIBUTES*, PHKEY,
                     DWORD*) { return ERROR_CALL_NOT_IMPLEMENTED; }
LONG RegOpenKeyExA(HKEY, const char*, DWORD, REGSAM, PHKEY) { return ERROR_CALL_NOT_IMPLEMENTED; }
LONG RegOpenKeyA(HKEY, const char*, PHKEY) { return ERROR_CALL_NOT_IMPLEMENTED; }
LONG RegCloseKey(HKEY) { return ERROR_CALL_NOT_IMPLEMENTED; }
LONG RegQueryValueExA(HKEY, const char*, DWORD*, DWORD*, BYTE*, DWORD*) { return ERROR_CALL_NOT_IMPLEMENTED; }
LONG RegSetValueExA(HKEY, const char*, DWORD, DWORD, const BYTE*, DWORD) { return ERROR_CALL_NOT_IMPLEMENTED; }
LONG RegDeleteValueA(HKEY, const char*) { return ERROR_CALL_NOT_IMPLEMENTED; }
LONG RegDeleteKeyA(HKEY, const char*) { return ERROR_CALL_NOT_IMPLEMENTED; }
LONG RegEnumKeyExA(HKEY, DWORD, char*, DWORD*, DWORD*, char*, DWORD*, FILETIME*) { return ERROR_CALL_NOT_IMPLEMENTED; }
LONG RegEnumValueA(HKEY, DWORD, char*, DWORD*, DWORD*, DWORD*, BYTE*, DWORD*) { return ERROR_CALL_NOT_IMPLEMENTED; }
LONG RegQueryInfoKeyA(HKEY, char*, DWORD*, DWORD*, DWORD*, DWORD*, DWORD*, DWORD*, DWORD*, DWORD*, DWORD*,
                      FILETIME*) { return ERROR_CALL_NOT_IMPLEMENTED; }
LONG RegOverridePredefKey(HKEY, HKEY) { return ERROR_CALL_NOT_IMPLEMENTED; }

}  // namespace win

namespace vorn {
std::string registryMachineHive() { return windowsDir() + "machine.hive"; }
std::string registryUserHive() { return windowsDir() + "user.hive"; }
}  // namespace vorn
