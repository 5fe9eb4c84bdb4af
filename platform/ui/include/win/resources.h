// Modules and their resources. A language library is a shared object built from a compact
// resource source (see vorn_resource_library in CMake); it exports the function
// vorn_resource_data and holds string tables, dialog templates, bitmaps and icons.
#pragma once
#include <cstddef>
#include <string>

#include "win/message.h"
#include "win/types.h"

namespace win {

using FARPROC = void (*)();

// The platform's suffix of shared libraries (".so").
extern const char* const kLibrarySuffix;

constexpr DWORD LOAD_LIBRARY_AS_DATAFILE = 0x2;

// Loads a module with dlopen. A bare name (no '/') is the file of that name beside the program
// (no search path is used). Returns nullptr on failure (why: vorn::ui::lastLoadError()).
HMODULE LoadLibrary(const char* name);
// As LoadLibrary; with LOAD_LIBRARY_AS_DATAFILE the module must hold resources.
HMODULE LoadLibraryEx(const char* name, void* reserved, DWORD flags);
BOOL FreeLibrary(HMODULE module);
FARPROC GetProcAddress(HMODULE module, const char* name);

// Copies string `id` of `module` (nullptr or the program's GetModuleHandle(nullptr): the
// resource handle) into buf, cut at max - 1;
// returns the number of characters copied, 0 when the string is missing.
int LoadString(HINSTANCE module, UINT id, char* buf, int max);

// The module searched for dialogs, strings, bitmaps and icons when none is given.
void AfxSetResourceHandle(HINSTANCE module);
HINSTANCE AfxGetResourceHandle();

// Bitmaps and icons: a handle to the resource's bytes inside its module (valid while the
// module is loaded), or nullptr when missing. Names are numbers or case-insensitive names.
struct HBITMAP__;
using HBITMAP = HBITMAP__*;
HBITMAP LoadBitmap(HINSTANCE module, UINT id);
HBITMAP LoadBitmap(HINSTANCE module, const char* name);
HICON LoadIcon(HINSTANCE module, UINT id);

}  // namespace win

namespace vorn::ui {

// The resource string `id` of the resource handle as a std::string ("" when missing).
std::string LoadStr(unsigned id);
// True when the resource handle holds string `id`.
bool HasString(unsigned id);

// Formats string `id` with the arguments; refuses (returns false, out untouched) when the
// string's placeholders differ from `expected`, e.g. FormatRes(out, 61410, "%s", address).
bool FormatRes(std::string& out, unsigned id, const char* expected, ...);

// True when `text` consumes the same printf arguments as `expected` and uses no unsafe
// conversion (%n, positional arguments).
bool FormatMatches(const char* text, const char* expected);

// Bytes of a bitmap or icon handle (nullptr for an unknown handle).
const unsigned char* BitmapBytes(win::HBITMAP bmp, size_t* size);
const unsigned char* IconBytes(win::HICON icon, size_t* size);
// The id or name a bitmap was loaded by ("139", "JACKU").
std::string BitmapName(win::HBITMAP bmp);

// Why the last LoadLibrary on this thread failed.
std::string lastLoadError();

}  // namespace vorn::ui
