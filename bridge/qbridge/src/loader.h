// qbridge's library loader: a Windows library name ("x.dll") is the shared object libx.so.
#pragma once

namespace vorn::qbridge {

// Loads "x.dll" as libx.so from the folders of VORN_DLL_PATH (':'-separated) or, without it, from
// qbridge's own folder. A failure sets the thread's last error to ERROR_MOD_NOT_FOUND (126).
void* loadLibrary(const char* name);
// A named entry; a missing one sets the last error to ERROR_PROC_NOT_FOUND (127).
void* procAddress(void* module, const char* name);
void freeLibrary(void* module);

}  // namespace vorn::qbridge
