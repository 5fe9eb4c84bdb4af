// The virtual-table call engine: the size and push passes over VARIANT arguments and the call.
#include "engine.h"

#include <alloca.h>

#include <cstdint>
#include <cstring>

using namespace win;

// Calls a COM method through its table slot with arguments given as VARIANTs. vtblCall lets
// getStackSize measure the argument block, reserves it in its own frame, lets pushStackArgs fill
// it and hands it to qbridge_stdcall. Both passes sort the types on their own, so a type's size
// and the bytes written for it must agree. A refusal in either pass ends the call before the
// method runs.
extern "C" int32_t qbridge_stdcall(void* fn, const void* block, uint32_t size, int32_t* stackBad);

namespace vorn::qbridge {
namespace {

constexpr VARTYPE kClsid = 72;
// Stack bytes of the types 0..31 (0: not allowed); entries below 4 count as 4.
constexpr uint8_t kSizes[32] = {0, 0, 2, 4, 4, 8, 8, 8, 4, 4, 4, 4, 16, 4, 16, 0,
                                1, 1, 2, 4, 8, 8, 4, 4, 0, 4, 4, 4, 4, 4, 4, 4};

// In a marked holder pRecInfo carries the record's byte count, not an interface pointer; without
// the mark a real pointer would be taken for a size.
bool markedRecord(const VARIANT* v) { return v->vt == VT_RECORD && v->wReserved1 == kRecordMark; }

// The argument's stack bytes, 0 when the size pass refuses it.
uint32_t stackBytes(const VARIANT* v) {
  const VARTYPE vt = v->vt;
  // Tested before the table, because a reference takes one pointer whatever it refers to: VT_BYREF
  // | VT_R8 gives 4, not 8.
  if (vt & (VT_BYREF | VT_ARRAY)) return 4;
  if (vt == kClsid) return 16;
  if (vt == VT_RECORD) {
    if (!markedRecord(v)) return 0;
    // A record is pushed whole: at least 4 bytes and a multiple of 4, so the frame stays aligned.
    const uint32_t size = static_cast<uint32_t>(v->brecord.pRecInfo ? reinterpret_cast<uintptr_t>(v->brecord.pRecInfo) : 0);
    return size >= 4 && size % 4 == 0 && size <= static_cast<uint32_t>(kMaxBlock) ? size : 0;
  }
  if (vt >= 32 || kSizes[vt] == 0) return 0;
  return kSizes[vt] < 4 ? 4 : kSizes[vt];
}

}  // namespace

int getStackSize(VARIANT* const* args, int n, Refusal* refusal) {
  uint32_t size = 4;
  for (int i = 0; i < n; ++i) {
    const uint32_t b = stackBytes(args[i]);
    if (b == 0) {
      refusal->where = "getStackSize";
      refusal->vt = args[i]->vt;
      return -1;
    }
    size += b;
    // Checked after each addition, so the sum cannot wrap. 65540 is no refusal: vtblCall turns it
    // into E_OUTOFMEMORY.
    if (size > static_cast<uint32_t>(kMaxBlock)) return kMaxBlock + 4;  // the caller cannot reserve it
  }
  return static_cast<int>(size);
}

bool pushStackArgs(void* block, void* self, VARIANT* const* args, int n, Refusal* refusal) {
  auto* p = static_cast<unsigned char*>(block);
  std::memcpy(p, &self, 4);
  p += 4;
  for (int i = 0; i < n; ++i) {
    const VARIANT* v = args[i];
    const VARTYPE vt = v->vt;
    const unsigned char* data = reinterpret_cast<const unsigned char*>(&v->lVal);
    uint32_t word = 0;
    if (vt & (VT_BYREF | VT_ARRAY)) {
      std::memcpy(p, data, 4), p += 4;
      continue;
    }
    switch (vt) {
      case VT_I2: case VT_UI2: case VT_BOOL: {
        int16_t s;
        std::memcpy(&s, data, 2);
        // Sign-extends, VT_UI2 included: 0x8000 is pushed as 0xFFFF8000, and a 16-bit parameter
        // reads only the low half.
        word = static_cast<uint32_t>(static_cast<int32_t>(s));
        std::memcpy(p, &word, 4), p += 4;
        break;
      }
      case VT_I1: case VT_UI1:
        word = data[0];
        std::memcpy(p, &word, 4), p += 4;
        break;
      case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_R4: case VT_ERROR: case VT_HRESULT:
      case VT_BSTR: case VT_DISPATCH: case VT_UNKNOWN: case 30: case 31:
        std::memcpy(p, data, 4), p += 4;
        break;
      case VT_R8: case VT_DATE: case VT_CY:
        std::memcpy(p, data, 8), p += 8;
        break;
      case VT_VARIANT:
        std::memcpy(p, v->pvarVal, 16), p += 16;
        break;
      case VT_DECIMAL:
        // A DECIMAL overlays the whole VARIANT, so the copy starts at v, not at data.
        std::memcpy(p, v, 16), p += 16;
        break;
      case kClsid:
        std::memcpy(p, v->byref, 16), p += 16;
        break;
      case VT_RECORD: {
        // Only the size pass checks this count, so getStackSize must have accepted the same
        // arguments first.
        const uint32_t size = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(v->brecord.pRecInfo));
        std::memcpy(p, v->brecord.pvRecord, size), p += size;
        break;
      }
      default:  // VT_I8, VT_UI8, VT_PTR, VT_SAFEARRAY, VT_CARRAY, VT_USERDEFINED
        refusal->where = "pushStackArgs";
        refusal->vt = vt;
        return false;
    }
  }
  return true;
}

HRESULT vtblCall(IUnknown* object, int byteOffset, VARIANT* const* args, int n, Refusal* refusal, bool* stackBad) {
  *stackBad = false;
  const int size = getStackSize(args, n, refusal);
  if (size < 0) return kArgumentRefused;
  if (size > kMaxBlock) return E_OUTOFMEMORY;
  const uint32_t rounded = (static_cast<uint32_t>(size) + 3u) & ~3u;
  // Reserved here and not in a helper, since alloca memory ends with the function that asked for
  // it.
  void* block = alloca(rounded);
  if (!pushStackArgs(block, object, args, n, refusal)) return kArgumentRefused;
  void* const* table = *reinterpret_cast<void* const* const*>(object);
  // Slots are 4 bytes wide: offset 12 is entry 3, the first after IUnknown's three.
  void* fn = table[byteOffset / 4];
  int32_t bad = 0;
  const HRESULT hr = qbridge_stdcall(fn, block, rounded, &bad);
  if (bad) {
    *stackBad = true;
    return kStackCorrupted;
  }
  return hr;
}

}  // namespace vorn::qbridge
