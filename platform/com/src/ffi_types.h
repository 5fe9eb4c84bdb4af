// The libffi types of Automation values, shared by ITypeInfo::Invoke and the typed proxies.
#pragma once
#if VORN_HAVE_FFI
#include <ffi.h>

#include "win/oleauto.h"

#pragma GCC visibility push(hidden)

namespace vorn::com {

// VARIANT and DECIMAL by value as libffi structs of their fields.
ffi_type* variantType();
ffi_type* decimalType();
// The libffi type of a value of base type vt passed by value (null: not passable).
ffi_type* ffiOf(win::VARTYPE vt);

}  // namespace vorn::com

#pragma GCC visibility pop
#endif
