// Private profile (ini) files.
//
// A bare file name ("qlink.ini") lives in the Windows folder (win/paths.h); a name with a
// directory part is used as given ('\\' counts as '/'). Section and key names compare without
// regard to case; blanks around section names, keys and values are trimmed in the file and in
// the names looked up (so "KEY " finds "KEY=1"); a value in matching quotes loses them; lines
// starting with ';' are comments; the first matching section and key win. The file is read on
// every call. A write keeps every other line as it is and replaces the file through a temporary
// file renamed over it.
#pragma once
#include "win/types.h"

namespace win {

// Copies the value (or the default, or with a null key the section's keys, or with a null
// section the section names, each list entry ending in NUL plus a final NUL) cut at size - 1;
// returns the number of characters copied without the terminator.
DWORD GetPrivateProfileString(const char* section, const char* key, const char* def, char* buf,
                              DWORD size, const char* file);
// The leading decimal number (optional sign) of the value; the default when the key is missing
// or its value empty; 0 for a value without a number.
UINT GetPrivateProfileInt(const char* section, const char* key, int def, const char* file);
// Sets key = value; a null value deletes the key, a null key the whole section. FALSE on failure.
BOOL WritePrivateProfileString(const char* section, const char* key, const char* value,
                               const char* file);
inline DWORD GetPrivateProfileStringA(const char* s, const char* k, const char* d, char* b, DWORD n,
                                      const char* f) {
  return GetPrivateProfileString(s, k, d, b, n, f);
}
inline UINT GetPrivateProfileIntA(const char* s, const char* k, int d, const char* f) {
  return GetPrivateProfileInt(s, k, d, f);
}
inline BOOL WritePrivateProfileStringA(const char* s, const char* k, const char* v, const char* f) {
  return WritePrivateProfileString(s, k, v, f);
}

// The same on "win.ini" in the Windows folder.
DWORD GetProfileString(const char* section, const char* key, const char* def, char* buf, DWORD size);
UINT GetProfileInt(const char* section, const char* key, int def);
BOOL WriteProfileString(const char* section, const char* key, const char* value);

}  // namespace win
