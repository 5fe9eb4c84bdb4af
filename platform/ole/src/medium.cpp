// Storage media and global memory: ReleaseStgMedium by kind, and GlobalAlloc blocks kept in a
// table so that a freed or foreign handle is told apart.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "ole_internal.h"
#include "win/error.h"
#include "win/olectl.h"

namespace vorn::ole {
namespace {

// Emulates global memory on top of malloc and frees storage media with it. GlobalAlloc enters each
// block in a table under its own address, and the other Global calls look the handle up there
// under blockLock before they touch it. ReleaseStgMedium picks the way to free a medium by its
// kind, using GlobalFree for memory and a temporary picture for drawing handles.
struct Block {
  void* bytes;
  size_t size;
  bool moveable = false;
  unsigned locks = 0;  // of a moveable block
};

std::mutex& blockLock() {
  static std::mutex m;
  return m;
}
std::unordered_map<void*, Block>& blocks() {
  static auto* b = new std::unordered_map<void*, Block>;
  return *b;
}


// Hands a drawing handle to the drawing layer's deleter: an owned picture of it, released.
void dropHandle(int16_t type, void* handle) {
  win::PICTDESC d{};
  d.cbSizeofstruct = sizeof d;
  d.picType = static_cast<win::UINT>(type);
  if (type == win::PICTYPE_BITMAP) d.bmp.hbitmap = static_cast<win::HBITMAP>(handle);
  else if (type == win::PICTYPE_METAFILE) d.wmf.hmeta = static_cast<win::HMETAFILE>(handle);
  else d.emf.hemf = static_cast<win::HENHMETAFILE>(handle);
  win::IUnknown* pic = nullptr;
  if (win::SUCCEEDED(win::OleCreatePictureIndirect(&d, win::IID_IUnknown, TRUE, reinterpret_cast<void**>(&pic))) && pic)
    pic->Release();
}

}  // namespace
}  // namespace vorn::ole

namespace win {
using namespace vorn::ole;

HGLOBAL GlobalAlloc(UINT uFlags, size_t dwBytes) {
  // A request for zero bytes still allocates one, so the handle is non-null and unique; the table
  // keeps the requested size and GlobalSize reports 0.
  void* p = (uFlags & GMEM_ZEROINIT) ? std::calloc(1, dwBytes ? dwBytes : 1) : std::malloc(dwBytes ? dwBytes : 1);
  if (!p) return nullptr;
  std::lock_guard<std::mutex> g(blockLock());
  // The handle is the data address for fixed and moveable blocks alike; the flag merely turns on
  // lock counting.
  blocks()[p] = {p, dwBytes, (uFlags & GMEM_MOVEABLE) != 0};
  return static_cast<HGLOBAL>(p);
}

HGLOBAL GlobalFree(HGLOBAL hMem) {
  if (!hMem) return nullptr;
  void* p = nullptr;
  {
    std::lock_guard<std::mutex> g(blockLock());
    auto it = blocks().find(hMem);
    // A handle that is not in the table comes back unchanged, which is how failure is reported;
    // null means freed.
    if (it == blocks().end()) return hMem;
    p = it->second.bytes;
    // Erased before the memory is freed. The other way round, another thread could be given the
    // same address and have its new entry erased.
    blocks().erase(it);
  }
  std::free(p);
  return nullptr;
}

void* GlobalLock(HGLOBAL hMem) {
  std::lock_guard<std::mutex> g(blockLock());
  auto it = blocks().find(hMem);
  if (it == blocks().end()) return nullptr;
  if (it->second.moveable) ++it->second.locks;
  return it->second.bytes;
}

BOOL GlobalUnlock(HGLOBAL hMem) {
  std::lock_guard<std::mutex> g(blockLock());
  auto it = blocks().find(hMem);
  if (it == blocks().end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!it->second.moveable || it->second.locks == 0) {
    SetLastError(158);  // ERROR_NOT_LOCKED
    return FALSE;
  }
  // FALSE with ERROR_SUCCESS means the last lock is gone. After two locks the first unlock returns
  // TRUE, the second FALSE with ERROR_SUCCESS, and a third FALSE with error 158.
  if (--it->second.locks == 0) {
    SetLastError(ERROR_SUCCESS);
    return FALSE;
  }
  return TRUE;
}

size_t GlobalSize(HGLOBAL hMem) {
  std::lock_guard<std::mutex> g(blockLock());
  auto it = blocks().find(hMem);
  return it == blocks().end() ? 0 : it->second.size;
}

void ReleaseStgMedium(STGMEDIUM* m) {
  if (!m) return;
  STGMEDIUM taken = *m;
  // The caller's medium is emptied before anything is released, so a second call on it finds
  // TYMED_NULL and frees nothing.
  m->tymed = TYMED_NULL;
  m->hGlobal = nullptr;
  m->pUnkForRelease = nullptr;
  // With pUnkForRelease set, the data belongs to that object and is left to it.
  bool own = taken.pUnkForRelease == nullptr;
  switch (taken.tymed) {
    case TYMED_HGLOBAL:
      if (own && taken.hGlobal) GlobalFree(taken.hGlobal);
      break;
    case TYMED_FILE:
      if (taken.lpszFileName) {
        // The file is deleted only if owned, while the name string is freed in both cases.
        if (own) ::unlink(toUtf8(taken.lpszFileName).c_str());
        CoTaskMemFree(taken.lpszFileName);
      }
      break;
    case TYMED_ISTREAM:
      if (taken.pstm) taken.pstm->Release();
      break;
    case TYMED_ISTORAGE:
      if (taken.pstg) taken.pstg->Release();
      break;
    case TYMED_GDI:
      if (own && taken.hBitmap) dropHandle(PICTYPE_BITMAP, taken.hBitmap);
      break;
    case TYMED_ENHMF:
      if (own && taken.hEnhMetaFile) dropHandle(PICTYPE_ENHMETAFILE, taken.hEnhMetaFile);
      break;
    case TYMED_MFPICT:
      if (own && taken.hMetaFilePict) {
        auto* pict = static_cast<METAFILEPICT*>(GlobalLock(taken.hMetaFilePict));
        // The block holds a metafile handle of its own, which has to go first, while the block can
        // still be read.
        if (pict && pict->hMF) dropHandle(PICTYPE_METAFILE, pict->hMF);
        GlobalFree(taken.hMetaFilePict);
      }
      break;
    default:
      break;
  }
  if (taken.pUnkForRelease) taken.pUnkForRelease->Release();
}

}  // namespace win
