// The libffi types of Automation values, shared by ITypeInfo::Invoke and the typed proxies.
#pragma once
#if VORN_HAVE_FFI
#include <ffi.h>

#include <list>
#include <utility>
#include <vector>

#include "win/oleauto.h"
#include "win/typeinfo.h"

#pragma GCC visibility push(hidden)

namespace vorn::com {

// VARIANT and DECIMAL by value as libffi structs of their fields.
ffi_type* variantType();
ffi_type* decimalType();
// The libffi type of a value of base type vt passed by value (null: not passable).
ffi_type* ffiOf(win::VARTYPE vt);

// Storage of the libffi structs of records; stays put while calls use them.
struct RecordFfi {
  std::list<ffi_type> structs;
  std::list<std::vector<ffi_type*>> fields;
  std::vector<std::pair<ffi_type*, win::ULONG>> sizes;  // each struct with the size its layout gives it
  size_t budget = 1 << 16;                              // fields at most
  // Whether each struct laid out by ffi_prep_cif takes the bytes of its layout.
  bool sizesMatch() const;
};
// The libffi struct of a record by value: its fields in order, a fixed array as its elements
// one by one (null: not passable).
ffi_type* recordFfi(RecordFfi& store, win::ITypeInfo* record, int depth = 0);

}  // namespace vorn::com

#pragma GCC visibility pop
#endif
