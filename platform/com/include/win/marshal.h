// Apartments across threads: memory streams, interface streams between threads, and the
// result codes of calls that cross apartments.
//
// A thread in a single-threaded apartment (CoInitialize) takes calls from other apartments
// through a hidden window of its own, served by whatever loop the thread runs (GetMessage,
// PeekMessage, MsgWaitForMultipleObjects and a dispatch). The multithreaded apartment is one
// per process; calls into it run on worker threads of the layer. A proxy serves IUnknown and
// IDispatch (interfaces inside Invoke's VARIANTs are passed on as proxies both ways); other
// interfaces give E_NOINTERFACE. A caller in a single-threaded apartment pumps calls made to
// its own apartment while it waits; a multithreaded one blocks. Calls have no time-out.
#pragma once
#include <cstdint>

#include "win/com.h"
#include "win/oleauto.h"

namespace win {

inline constexpr HRESULT RPC_E_DISCONNECTED = static_cast<HRESULT>(0x80010108);
inline constexpr HRESULT RPC_E_WRONG_THREAD = static_cast<HRESULT>(0x8001010E);
inline constexpr HRESULT STG_E_INVALIDFUNCTION = static_cast<HRESULT>(0x80030001);
inline constexpr HRESULT STG_E_INVALIDPOINTER = static_cast<HRESULT>(0x80030009);

union LARGE_INTEGER {
  int64_t QuadPart;
};
union ULARGE_INTEGER {
  uint64_t QuadPart;
};

inline constexpr DWORD STREAM_SEEK_SET = 0, STREAM_SEEK_CUR = 1, STREAM_SEEK_END = 2;
inline constexpr DWORD STGTY_STREAM = 2;
inline constexpr DWORD STATFLAG_DEFAULT = 0, STATFLAG_NONAME = 1;

struct STATSTG {
  LPOLESTR pwcsName;
  DWORD type;
  ULARGE_INTEGER cbSize;
  FILETIME mtime;
  FILETIME ctime;
  FILETIME atime;
  DWORD grfMode;
  DWORD grfLocksSupported;
  CLSID clsid;
  DWORD grfStateBits;
  DWORD reserved;
};

inline constexpr IID IID_ISequentialStream = {0x0c733a30, 0x2a1c, 0x11ce, {0xad, 0xe5, 0x00, 0xaa, 0x00, 0x44, 0x77, 0x3d}};
inline constexpr IID IID_IStream = {0x0000000c, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

struct ISequentialStream : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Read(void* pv, ULONG cb, ULONG* read) = 0;
  virtual HRESULT STDMETHODCALLTYPE Write(const void* pv, ULONG cb, ULONG* written) = 0;
};

struct IStream : ISequentialStream {
  virtual HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPos) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER size) = 0;
  virtual HRESULT STDMETHODCALLTYPE CopyTo(IStream* to, ULARGE_INTEGER cb, ULARGE_INTEGER* read,
                                           ULARGE_INTEGER* written) = 0;
  virtual HRESULT STDMETHODCALLTYPE Commit(DWORD flags) = 0;
  virtual HRESULT STDMETHODCALLTYPE Revert() = 0;
  virtual HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER cb, DWORD type) = 0;
  virtual HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER cb, DWORD type) = 0;
  virtual HRESULT STDMETHODCALLTYPE Stat(STATSTG* stat, DWORD flags) = 0;
  virtual HRESULT STDMETHODCALLTYPE Clone(IStream** copy) = 0;
};
using LPSTREAM = IStream*;

// A growable stream in memory (no HGLOBAL: the first argument must be null).
HRESULT CreateStreamOnHGlobal(void* global, BOOL deleteOnRelease, LPSTREAM* stream);

// Puts a one-time reference to `unk` (as riid) into a new memory stream. The stream holds a
// reference to the object until it is read, or, when it is released unread, until then (the
// reference is given back on the object's thread).
HRESULT CoMarshalInterThreadInterfaceInStream(REFIID riid, IUnknown* unk, LPSTREAM* stream);
// Reads the reference and releases the stream (also on failure): the object itself in its own
// apartment, a proxy in another. A stream holding no reference gives E_INVALIDARG.
HRESULT CoGetInterfaceAndReleaseStream(LPSTREAM stream, REFIID riid, void** ppv);

}  // namespace win
