// The libffi types of Automation values.
#include "ffi_types.h"

#if VORN_HAVE_FFI

namespace vorn::com {

using namespace win;

ffi_type* variantType() {
  static ffi_type* elems[] = {&ffi_type_uint16, &ffi_type_uint16, &ffi_type_uint16, &ffi_type_uint16,
                              &ffi_type_pointer, &ffi_type_pointer, nullptr};
  static ffi_type t = [] {
    ffi_type x{};
    x.type = FFI_TYPE_STRUCT;
    x.elements = elems;
    return x;
  }();
  static_assert(sizeof(VARIANT) == 8 + 2 * sizeof(void*));
  return &t;
}

ffi_type* decimalType() {
  static ffi_type* elems[] = {&ffi_type_uint16, &ffi_type_uint8, &ffi_type_uint8, &ffi_type_uint32,
                              &ffi_type_uint64, nullptr};
  static ffi_type t = [] {
    ffi_type x{};
    x.type = FFI_TYPE_STRUCT;
    x.elements = elems;
    return x;
  }();
  return &t;
}

ffi_type* ffiOf(VARTYPE vt) {
  switch (vt) {
    case VT_I1: return &ffi_type_sint8;
    case VT_UI1: return &ffi_type_uint8;
    case VT_I2: case VT_BOOL: return &ffi_type_sint16;
    case VT_UI2: return &ffi_type_uint16;
    case VT_I4: case VT_INT: case VT_ERROR: case VT_HRESULT: return &ffi_type_sint32;
    case VT_UI4: case VT_UINT: return &ffi_type_uint32;
    case VT_I8: case VT_CY: return &ffi_type_sint64;
    case VT_UI8: return &ffi_type_uint64;
    case VT_R4: return &ffi_type_float;
    case VT_R8: case VT_DATE: return &ffi_type_double;
    case VT_BSTR: case VT_DISPATCH: case VT_UNKNOWN: case VT_PTR: case VT_SAFEARRAY: return &ffi_type_pointer;
    case VT_VARIANT: return variantType();
    case VT_DECIMAL: return decimalType();
    case VT_VOID: return &ffi_type_void;
    default: return nullptr;
  }
}

}  // namespace vorn::com

#endif
