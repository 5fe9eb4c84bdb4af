// Apartments across threads: memory streams, interface streams between threads, and the
// result codes of calls that cross apartments.
//
// A thread in a single-threaded apartment (CoInitialize) takes calls from other apartments
// through a hidden window of its own, served by whatever loop the thread runs (GetMessage,
// PeekMessage, MsgWaitForMultipleObjects and a dispatch). The multithreaded apartment is one
// per process; calls into it run on worker threads of the layer. A proxy serves IUnknown and
// IDispatch (interfaces inside Invoke's VARIANTs are passed on as proxies both ways), dispatch
// interfaces as IDispatch, and any interface whose type library the registry names through a
// vtable built from its type information; other interfaces give E_NOINTERFACE. A caller in a
// single-threaded apartment pumps calls made to its own apartment while it waits; a
// multithreaded one (or a thread outside COM) blocks. Calls have no time-out.
#pragma once
#include <cstdint>

#include "win/com.h"
#include "win/oleauto.h"
#include "win/stream.h"

namespace win {

inline constexpr HRESULT RPC_E_DISCONNECTED = static_cast<HRESULT>(0x80010108);
inline constexpr HRESULT RPC_E_WRONG_THREAD = static_cast<HRESULT>(0x8001010E);

HRESULT CreateStreamOnHGlobal(void* global, BOOL deleteOnRelease, LPSTREAM* stream);

// Puts a one-time reference to `unk` (as riid) into a new memory stream. The stream holds a
// reference to the object until it is read, or, when it is released unread, until then (the
// reference is given back on the object's thread).
HRESULT CoMarshalInterThreadInterfaceInStream(REFIID riid, IUnknown* unk, LPSTREAM* stream);
// Reads the reference and releases the stream (also on failure): the object itself in its own
// apartment, a proxy in another. A stream holding no reference gives E_INVALIDARG.
HRESULT CoGetInterfaceAndReleaseStream(LPSTREAM stream, REFIID riid, void** ppv);

}  // namespace win
