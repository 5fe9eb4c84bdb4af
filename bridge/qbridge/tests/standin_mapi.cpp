// Stand-in for the messaging library: accepts version 0 with MAPI_NO_COINIT; it has no
// MAPIUninitialize, so that a missing entry shows.
#include "win/com.h"

using namespace win;

extern "C" __attribute__((visibility("default"))) HRESULT STDMETHODCALLTYPE MAPIInitialize(const ULONG* init) {
  return init && init[0] == 0 && init[1] == 8 ? S_OK : E_INVALIDARG;
}
