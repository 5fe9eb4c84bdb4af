// The OLE helpers: running state, automatic conversion, the class of a file and the text and
// registry utilities they share.
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "ole_internal.h"
#include "vorn/comtext.h"
#include "win/registry.h"

namespace vorn::ole {
using namespace win;

// Converts text between UTF-16 and UTF-8 and reads default values under HKEY_CLASSES_ROOT, and the
// exported OLE calls build on both. OleDoAutoConvert reads the class in a storage, asks
// OleGetAutoConvert for its successor and writes that back. GetClassFile tries the class stored
// inside a structured storage file first, then falls back to the file extension, which leads
// through the registry to a ProgID and from there to a class. No state is kept between calls.
std::string toUtf8(const OLECHAR* s) { return vorn::com::toU8(s); }

std::u16string toUtf16(std::string_view s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    uint32_t c = b;
    size_t n = 1;
    if (b >= 0xF0) n = 4, c = b & 0x07;
    else if (b >= 0xE0) n = 3, c = b & 0x0F;
    else if (b >= 0xC0) n = 2, c = b & 0x1F;
    // A sequence cut off by the end of the string gives U+FFFD for its lead byte alone, which also
    // keeps s[i + k] below in range.
    if (i + n > s.size()) n = 1, c = 0xFFFD;
    for (size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    // Beyond 0xFFFF a surrogate pair is needed: F0 9F 98 80 decodes to 0x1F600, less 0x10000 is
    // 0xF600, so the units are 0xD83D and 0xDE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

bool readClassesDefault(const std::string& key, std::string* value) {
  HKEY k = 0;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  DWORD type = 0, size = 0;
  // The first query has no buffer: it gets the type, so that non-text values are refused, and the
  // size to allocate.
  bool ok = RegQueryValueExA(k, nullptr, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
            (type == REG_SZ || type == REG_EXPAND_SZ);
  if (ok) {
    std::string buf(size, '\0');
    ok = RegQueryValueExA(k, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size) == ERROR_SUCCESS;
    // The size may count the terminating zero, so the text is cut at the first one.
    buf.resize(std::strlen(buf.c_str()));
    *value = buf;
  }
  RegCloseKey(k);
  return ok;
}

// The caller owns the copy and frees it with CoTaskMemFree; null means the allocation failed.
LPOLESTR taskCopy(const OLECHAR* s) {
  size_t n = 0;
  while (s[n]) ++n;
  auto* out = static_cast<LPOLESTR>(CoTaskMemAlloc((n + 1) * sizeof(OLECHAR)));
  if (out) std::memcpy(out, s, (n + 1) * sizeof(OLECHAR));
  return out;
}

}  // namespace vorn::ole

namespace win {
using namespace vorn::ole;

HRESULT OleRun(IUnknown* pUnknown) {
  if (!pUnknown) return E_INVALIDARG;
  IRunnableObject* run = nullptr;
  // An object without IRunnableObject has no running state to enter, so this is success.
  if (FAILED(pUnknown->QueryInterface(IID_IRunnableObject, reinterpret_cast<void**>(&run))) || !run) return S_OK;
  HRESULT hr = run->Run(nullptr);
  run->Release();
  return hr;
}

HRESULT OleLockRunning(IUnknown* pUnknown, BOOL fLock, BOOL fLastUnlockCloses) {
  if (!pUnknown) return E_INVALIDARG;
  IRunnableObject* run = nullptr;
  if (FAILED(pUnknown->QueryInterface(IID_IRunnableObject, reinterpret_cast<void**>(&run))) || !run) return S_OK;
  HRESULT hr = run->LockRunning(fLock, fLastUnlockCloses);
  run->Release();
  return hr;
}

// When no usable successor is registered, the output still holds clsidOld beside the error code,
// and OleDoAutoConvert passes both on.
HRESULT OleGetAutoConvert(REFCLSID clsidOld, CLSID* pClsidNew) {
  if (!pClsidNew) return E_INVALIDARG;
  *pClsidNew = clsidOld;
  char old[39];
  vorn::com::formatGuid(clsidOld, old);
  std::string text;
  if (!readClassesDefault(std::string("CLSID\\") + old + "\\AutoConvertTo", &text)) return REGDB_E_KEYMISSING;
  CLSID to{};
  if (!vorn::com::parseGuid(text.c_str(), &to)) return REGDB_E_INVALIDVALUE;
  *pClsidNew = to;
  return S_OK;
}

HRESULT OleDoAutoConvert(IStorage* pStg, CLSID* pClsidNew) {
  if (!pStg || !pClsidNew) return E_INVALIDARG;
  *pClsidNew = GUID_NULL;
  CLSID old{};
  HRESULT hr = ReadClassStg(pStg, &old);
  if (FAILED(hr)) return hr;
  CLSID to{};
  hr = OleGetAutoConvert(old, &to);
  *pClsidNew = to;
  if (FAILED(hr)) return hr;
  if (to == old) return S_OK;
  hr = WriteClassStg(pStg, to);
  // The storage was not converted, so the caller is told the class it had before.
  if (FAILED(hr)) *pClsidNew = old;
  return hr;
}

HRESULT GetClassFile(LPCOLESTR szFilename, CLSID* pclsid) {
  if (!szFilename || !pclsid) return E_INVALIDARG;
  *pclsid = GUID_NULL;
  std::string path = toUtf8(szFilename);
  struct stat st{};
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return MK_E_CANTOPENFILE;
  if (StgIsStorageFile(szFilename) == S_OK) {
    IStorage* stg = nullptr;
    HRESULT hr = StgOpenStorage(szFilename, nullptr, STGM_TRANSACTED | STGM_SHARE_DENY_WRITE | STGM_READ, nullptr, 0, &stg);
    if (FAILED(hr)) return MK_E_CANTOPENFILE;
    CLSID c{};
    hr = ReadClassStg(stg, &c);
    stg->Release();
    // A storage without a class of its own is not an error: the extension decides, as for a plain
    // file.
    if (SUCCEEDED(hr) && !(c == GUID_NULL)) {
      *pclsid = c;
      return S_OK;
    }
  }
  // The extension of the last path element: its ProgID's class.
  size_t slash = path.find_last_of("/\\");
  size_t dot = path.rfind('.');
  // A dot before the last separator belongs to a directory: "/a.b/readme" has no extension, and
  // neither has "name." with nothing after its dot.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot + 1 == path.size())
    return MK_E_INVALIDEXTENSION;
  std::string progid;
  if (!readClassesDefault(path.substr(dot), &progid) || progid.empty()) return MK_E_INVALIDEXTENSION;
  std::u16string wide = toUtf16(progid);
  CLSID c{};
  if (FAILED(CLSIDFromProgID(wide.c_str(), &c))) return MK_E_INVALIDEXTENSION;
  *pclsid = c;
  return S_OK;
}

}  // namespace win
