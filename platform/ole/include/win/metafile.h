// Metafiles as bytes: handles made from bytes, read back, copied (to memory or a file) and
// deleted. Nothing here draws them.
#pragma once
#include "win/ole.h"

namespace win {

// A new metafile holding a copy of the bytes (null for no bytes or no memory).
HENHMETAFILE SetEnhMetaFileBits(UINT size, const BYTE* data);
HMETAFILE SetMetaFileBitsEx(UINT size, const BYTE* data);
// The size of a live metafile; with data, copies up to size bytes. 0 for a handle that is not live.
UINT GetEnhMetaFileBits(HENHMETAFILE metafile, UINT size, BYTE* data);
UINT GetMetaFileBitsEx(HMETAFILE metafile, UINT size, void* data);
// A new metafile with the same bytes; with a file name the bytes are also written to that file
// (a complete new file replaces an old one only once written). Null on failure (last error set).
HENHMETAFILE CopyEnhMetaFileW(HENHMETAFILE metafile, LPCOLESTR file);
HMETAFILE CopyMetaFileW(HMETAFILE metafile, LPCOLESTR file);
// FALSE for a handle that is not live.
BOOL DeleteEnhMetaFile(HENHMETAFILE metafile);
BOOL DeleteMetaFile(HMETAFILE metafile);

}  // namespace win
