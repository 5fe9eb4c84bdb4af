// qbridge's library loader: a Windows library name ("x.dll") is the shared object libx.so.
#pragma once
#include <string>

namespace vorn::qbridge {

// Loads "x.dll" as libx.so from the folders of VORN_DLL_PATH (':'-separated) or, without it, from
// qbridge's own folder; a name with a folder part from that folder only ("d/x.dll" as d/libx.so,
// other names as given). "Advapi32.dll" is the platform's own (its entries keep the platform's
// calling convention). A failure sets the thread's last error to ERROR_MOD_NOT_FOUND (126).
void* loadLibrary(const char* name);
// A named entry; a missing one sets the last error to ERROR_PROC_NOT_FOUND (127).
void* procAddress(void* module, const char* name);
void freeLibrary(void* module);
// The folder of qbridge's own module.
std::string ownFolder();

}  // namespace vorn::qbridge
