// Streams: ISequentialStream, IStream and STATSTG, shared by the memory stream and structured storage.
#pragma once
#include <cstddef>
#include <cstdint>

#include "win/com.h"

namespace win {

// Both members cover the same 8 bytes, so a value may be set by halves and read whole: on a
// little-endian target LowPart 0 and HighPart 1 give QuadPart 0x100000000.
union ULARGE_INTEGER {
  struct {
    DWORD LowPart;
    DWORD HighPart;
  } u;
  uint64_t QuadPart;
};
// Signed, unlike ULARGE_INTEGER, because Seek moves backwards too: a move of -1 is LowPart
// 0xFFFFFFFF with HighPart -1. The resulting position is unsigned.
union LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  int64_t QuadPart;
};

struct STATSTG {
  // Filled by Stat unless STATFLAG_NONAME is passed; the caller then owns the string and frees it
  // with CoTaskMemFree.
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

#if defined(__i386__)
static_assert(sizeof(STATSTG) == 72 && sizeof(FILETIME) == 8 && sizeof(ULARGE_INTEGER) == 8);
// On i386 the name pointer and type take 8 bytes, cbSize ends at 16, the three times at 40, two
// DWORDs at 48; the CLSID and two more DWORDs make 72.
static_assert(offsetof(STATSTG, cbSize) == 8 && offsetof(STATSTG, grfMode) == 40 && offsetof(STATSTG, clsid) == 48);
#endif

inline constexpr DWORD STGTY_STREAM = 2;
inline constexpr DWORD STREAM_SEEK_SET = 0;
inline constexpr DWORD STREAM_SEEK_CUR = 1;
inline constexpr DWORD STREAM_SEEK_END = 2;
inline constexpr DWORD STATFLAG_DEFAULT = 0;
inline constexpr DWORD STATFLAG_NONAME = 1;

// The cast is needed because the value exceeds a signed 32-bit HRESULT; the set top bit makes it
// negative, which is what FAILED tests.
inline constexpr HRESULT STG_E_INVALIDFUNCTION = static_cast<HRESULT>(0x80030001);
inline constexpr HRESULT STG_E_INVALIDPOINTER = static_cast<HRESULT>(0x80030009);

inline constexpr IID IID_IStream = {0x0000000C, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_ISequentialStream = {0x0C733A30, 0x2A1C, 0x11CE, {0xAD, 0xE5, 0x00, 0xAA, 0x00, 0x44, 0x77, 0x3D}};

struct ISequentialStream : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Read(void* pv, ULONG cb, ULONG* pcbRead) = 0;
  virtual HRESULT STDMETHODCALLTYPE Write(const void* pv, ULONG cb, ULONG* pcbWritten) = 0;
};

// Callers reach these methods by vtable position: three slots of IUnknown, then Read and Write,
// then Seek at index 5. Reordering or inserting one breaks compiled clients.
struct IStream : ISequentialStream {
  virtual HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER libNewSize) = 0;
  virtual HRESULT STDMETHODCALLTYPE CopyTo(IStream* pstm, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead,
                                           ULARGE_INTEGER* pcbWritten) = 0;
  virtual HRESULT STDMETHODCALLTYPE Commit(DWORD grfCommitFlags) = 0;
  virtual HRESULT STDMETHODCALLTYPE Revert() = 0;
  virtual HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) = 0;
  virtual HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) = 0;
  virtual HRESULT STDMETHODCALLTYPE Stat(STATSTG* pstatstg, DWORD grfStatFlag) = 0;
  virtual HRESULT STDMETHODCALLTYPE Clone(IStream** ppstm) = 0;
};

using LPSTREAM = IStream*;

}  // namespace win
