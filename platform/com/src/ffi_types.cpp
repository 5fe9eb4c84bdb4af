// The libffi types of Automation values.
#include "ffi_types.h"

#if VORN_HAVE_FFI

namespace vorn::com {

using namespace win;

// Four 16-bit words and two pointers, which is 8 + 2 * 8 = 24 bytes with 64-bit pointers. The
// element list is static because the type keeps a pointer to it, and its null entry ends it. Size
// and alignment stay zero for ffi_prep_cif to fill in.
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

// The fields take 2 + 1 + 1 + 4 + 8 = 16 bytes.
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
    // Of use as a return type only; appendField refuses it as a field.
    case VT_VOID: return &ffi_type_void;
    default: return nullptr;
  }
}

// Call this after ffi_prep_cif: until then the libffi sizes are zero and cannot match. It catches
// packed records, such as a byte followed by a 32-bit integer declared as 5 bytes, which libffi
// lays out as 8.
bool RecordFfi::sizesMatch() const {
  for (const auto& [st, size] : sizes)
    if (st->size != size) return false;
  return true;
}

namespace {

bool appendField(RecordFfi& s, ITypeInfo* ti, const TYPEDESC& td, std::vector<ffi_type*>& out, int depth) {
  // Each type description visited costs one unit of budget, aliases and arrays included. The depth
  // limit ends chains of types that refer back to themselves.
  if (depth > 16 || s.budget == 0) return false;
  --s.budget;
  switch (td.vt) {
    case VT_USERDEFINED: {
      ITypeInfo* u = nullptr;
      if (FAILED(ti->GetRefTypeInfo(td.hreftype, &u)) || !u) return false;
      TYPEATTR* a = nullptr;
      bool ok = false;
      if (SUCCEEDED(u->GetTypeAttr(&a)) && a) {
        switch (a->typekind) {
          case TKIND_ALIAS:
            // The alias target's reference handles belong to u, so the recursion must resolve them
            // there and not in ti.
            ok = appendField(s, u, a->tdescAlias, out, depth + 1);
            break;
          case TKIND_ENUM:
            out.push_back(&ffi_type_sint32);
            ok = true;
            break;
          case TKIND_RECORD:
            if (ffi_type* t = recordFfi(s, u, depth + 1)) {
              out.push_back(t);
              ok = true;
            }
            break;
          default:  // an interface by value is no field
            break;
        }
        u->ReleaseTypeAttr(a);
      }
      u->Release();
      return ok;
    }
    case VT_CARRAY: {
      const ARRAYDESC* ad = td.lpadesc;
      if (!ad) return false;
      uint64_t n = 1;
      for (USHORT d = 0; d < ad->cDims; ++d) {
        n *= ad->rgbounds[d].cElements;
        // Checked after each dimension, so n is at most 65536 before the next 32-bit factor and
        // the product cannot overflow. Bounds of 2 and 3 give 6 elements.
        if (n > s.budget) return false;
      }
      for (uint64_t k = 0; k < n; ++k)
        if (!appendField(s, ti, ad->tdescElem, out, depth + 1)) return false;
      return true;
    }
    case VT_LPSTR: case VT_LPWSTR:
      out.push_back(&ffi_type_pointer);
      return true;
    default: {
      ffi_type* f = ffiOf(td.vt);
      if (!f || f == &ffi_type_void) return false;
      out.push_back(f);
      return true;
    }
  }
}

}  // namespace

ffi_type* recordFfi(RecordFfi& s, ITypeInfo* rec, int depth) {
  TYPEATTR* a = nullptr;
  if (depth > 16 || !rec || FAILED(rec->GetTypeAttr(&a)) || !a) return nullptr;
  const bool record = a->typekind == TKIND_RECORD;
  const ULONG size = a->cbSizeInstance;
  const WORD vars = a->cVars;
  rec->ReleaseTypeAttr(a);
  if (!record || size == 0) return nullptr;
  // Nested records add to the same store while this reference is in use. A std::list keeps it
  // valid; a vector could move its elements.
  std::vector<ffi_type*>& elems = s.fields.emplace_back();
  for (UINT i = 0; i < vars; ++i) {
    VARDESC* vd = nullptr;
    if (FAILED(rec->GetVarDesc(i, &vd)) || !vd) return nullptr;
    // Only per-instance members take room in the record; constants and static members are skipped.
    const bool ok = vd->varkind != VAR_PERINSTANCE || appendField(s, rec, vd->elemdescVar.tdesc, elems, depth);
    rec->ReleaseVarDesc(vd);
    if (!ok) return nullptr;
  }
  if (elems.empty()) return nullptr;
  // The terminator must go in before data() is taken, since a later push could move the array.
  elems.push_back(nullptr);
  ffi_type& st = s.structs.emplace_back();
  st = ffi_type{};
  st.type = FFI_TYPE_STRUCT;
  st.elements = elems.data();
  s.sizes.emplace_back(&st, size);
  return &st;
}

}  // namespace vorn::com

#endif
