// GUID text, new GUIDs, ProgIDs and the text helpers of the COM library.
#include <sys/random.h>

#include <cstdio>
#include <cstring>

#include "com_internal.h"

namespace vorn::com {

// Decodes UTF-8 without rejecting bad input: a stray continuation byte becomes a unit of its own
// value. The lead byte gives the number of bytes that follow, and the mask 0x3F >> extra keeps its
// payload bits. E2 82 AC has two extra bytes, so 2, 0x82 and then 0x20AC build up.
std::u16string toU16(const std::string& s) {
  std::u16string r;
  for (size_t i = 0; i < s.size();) {
    unsigned c = static_cast<unsigned char>(s[i]);
    unsigned cp = c;
    size_t extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    if (i + extra >= s.size()) extra = 0;  // a cut sequence: its bytes stand for themselves
    if (extra) cp = c & (0x3F >> extra);
    for (size_t k = 1; k <= extra; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += 1 + extra;
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600, whose upper bits 0x3D and lower bits 0x200 give the pair D83D DE00.
      cp -= 0x10000;
      r.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      r.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      r.push_back(static_cast<char16_t>(cp));
    }
  }
  return r;
}

std::string toU8(const char16_t* s) {
  std::string r;
  if (!s) return r;
  for (size_t i = 0; s[i]; ++i) {
    unsigned cp = s[i];
    // Reading s[i + 1] stays within the string, as it is the terminator at worst, and that fails
    // the range test. An unpaired surrogate is written out as three bytes.
    if (cp >= 0xD800 && cp < 0xDC00 && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    }
    if (cp < 0x80) {
      r.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      r.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      r.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      r.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      r.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      r.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      r.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      r.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      r.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      r.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return r;
}

size_t u16len(const char16_t* s) {
  size_t n = 0;
  if (s)
    while (s[n]) ++n;
  return n;
}

static int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Accepts upper and lower case digits. The result is written only after the whole text has parsed,
// so g is unchanged on failure.
bool parseGuid(const char* t, win::GUID* g) {
  // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}, exactly 38 characters.
  if (!t || std::strlen(t) != 38 || t[0] != '{' || t[37] != '}') return false;
  static const int groups[] = {8, 4, 4, 4, 12};
  uint8_t b[16];
  int n = 0;
  const char* p = t + 1;
  for (int gi = 0; gi < 5; ++gi) {
    // Two digits make a byte, and the 32 digits of the five groups fill b exactly.
    for (int k = 0; k < groups[gi]; k += 2) {
      int hi = hexDigit(p[0]), lo = hexDigit(p[1]);
      if (hi < 0 || lo < 0) return false;
      b[n++] = static_cast<uint8_t>(hi << 4 | lo);
      p += 2;
    }
    // The gi test comes first so that no character is consumed after the last group.
    if (gi < 4 && *p++ != '-') return false;
  }
  // The text has the most significant byte first, so shifts give the right numbers on a host of
  // either byte order. The digits 00020400 become 0x00020400. Data4 is a plain byte array and is
  // copied as it stands.
  g->Data1 = static_cast<uint32_t>(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3];
  g->Data2 = static_cast<uint16_t>(b[4] << 8 | b[5]);
  g->Data3 = static_cast<uint16_t>(b[6] << 8 | b[7]);
  std::memcpy(g->Data4, b + 8, 8);
  return true;
}

// The buffer holds 38 characters and the terminator. Digits come out in upper case.
void formatGuid(const win::GUID& g, char out[39]) {
  std::snprintf(out, 39, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
}

}  // namespace vorn::com

namespace win {
using namespace vorn::com;

HRESULT CoCreateGuid(GUID* guid) {
  if (!guid) return E_INVALIDARG;
  uint8_t b[16];
  size_t got = 0;
  // getrandom may return fewer bytes than asked for, so the loop continues from where it stopped.
  // On failure the caller's GUID is not touched.
  while (got < sizeof b) {
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n <= 0) return E_FAIL;
    got += static_cast<size_t>(n);
  }
  b[7] = static_cast<uint8_t>((b[7] & 0x0F) | 0x40);  // version 4 (the top of Data3)
  // The two top bits become 10, so the fourth group of the text starts with 8, 9, A or B.
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // variant 1
  std::memcpy(guid, b, 16);
  return S_OK;
}

// Returns the count with the terminator, or 0 when the buffer is too small. The text is pure
// ASCII, so widening each char is enough.
int StringFromGUID2(REFGUID guid, LPOLESTR buffer, int size) {
  if (!buffer || size < 39) return 0;
  char t[39];
  formatGuid(guid, t);
  for (int i = 0; i < 39; ++i) buffer[i] = static_cast<OLECHAR>(t[i]);
  return 39;
}

// The caller frees the text with CoTaskMemFree.
static HRESULT guidText(REFGUID guid, LPOLESTR* text) {
  if (!text) return E_INVALIDARG;
  *text = static_cast<LPOLESTR>(CoTaskMemAlloc(39 * sizeof(OLECHAR)));
  if (!*text) return E_OUTOFMEMORY;
  StringFromGUID2(guid, *text, 39);
  return S_OK;
}

HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* text) { return guidText(clsid, text); }
HRESULT StringFromIID(REFIID iid, LPOLESTR* text) { return guidText(iid, text); }

// Null text means GUID_NULL, but empty text is an error. Unlike CLSIDFromString, a failure leaves
// the output as it was.
HRESULT IIDFromString(LPCOLESTR text, IID* iid) {
  if (!iid) return E_INVALIDARG;
  if (!text) {
    *iid = GUID_NULL;
    return S_OK;
  }
  if (!parseGuid(toU8(text).c_str(), iid)) return E_INVALIDARG;
  return S_OK;
}

HRESULT CLSIDFromProgID(LPCOLESTR progid, CLSID* clsid) {
  if (!progid || !clsid) return E_INVALIDARG;
  std::string name = toU8(progid);
  // A backslash would make the name reach into a subkey; the CurVer value is held to the same rule
  // below.
  if (name.empty() || name.find('\\') != std::string::npos) return CO_E_CLASSSTRING;
  // A version-independent ProgID names its current version (CurVer) when it has no CLSID itself.
  for (int hop = 0; hop < 2; ++hop) {
    std::string text;
    if (classesRead(name + "\\CLSID", "", &text)) return parseGuid(text.c_str(), clsid) ? S_OK : CO_E_CLASSSTRING;
    std::string cur;
    if (!classesRead(name + "\\CurVer", "", &cur) || cur.empty() || cur.find('\\') != std::string::npos) break;
    name = cur;
  }
  return CO_E_CLASSSTRING;
}

HRESULT CLSIDFromString(LPCOLESTR text, CLSID* clsid) {
  if (!clsid) return E_INVALIDARG;
  if (!text || !text[0]) {
    *clsid = GUID_NULL;
    return S_OK;
  }
  // The opening brace alone decides: such text is never tried as a ProgID, and other text is never
  // parsed as a GUID.
  if (text[0] == u'{') {
    if (parseGuid(toU8(text).c_str(), clsid)) return S_OK;
    *clsid = GUID_NULL;
    return CO_E_CLASSSTRING;
  }
  HRESULT hr = CLSIDFromProgID(text, clsid);
  if (FAILED(hr)) *clsid = GUID_NULL;
  return hr;
}

HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* progid) {
  if (!progid) return E_INVALIDARG;
  *progid = nullptr;
  char g[39];
  formatGuid(clsid, g);
  std::string name;
  if (!classesRead(std::string("CLSID\\") + g + "\\ProgID", "", &name) || name.empty()) return REGDB_E_CLASSNOTREG;
  std::u16string w = toU16(name);
  *progid = static_cast<LPOLESTR>(CoTaskMemAlloc((w.size() + 1) * sizeof(OLECHAR)));
  if (!*progid) return E_OUTOFMEMORY;
  std::memcpy(*progid, w.c_str(), (w.size() + 1) * sizeof(OLECHAR));
  return S_OK;
}

}  // namespace win
