// The base types the IDL names: their VARTYPE and C++ spelling.
#pragma once
#include <cstring>
#include <string>

#include "win/oleauto.h"

namespace vorn::idl {

// Maps each base type name of the IDL to the automation type code and the C++ spelling used for
// it. One constant table holds the rows, and a lookup hands back a pointer into it, so callers
// share the rows and free nothing. Interface rows carry no star: IUnknown gives win::IUnknown,
// without a pointer.
struct BaseType {
  const char* idl;
  win::VARTYPE vt;
  const char* cpp;
};

// Compares the whole name with case, row by row, so "unsigned long" needs exactly one space and
// "Long" finds nothing. A null result means the name is not a base type. Equal widths can differ
// in code: "long" gives VT_I4 but "int" gives VT_INT.
inline const BaseType* baseType(const std::string& name) {
  static const BaseType table[] = {
      {"void", win::VT_VOID, "void"},
      {"HRESULT", win::VT_HRESULT, "win::HRESULT"},
      {"SCODE", win::VT_ERROR, "win::SCODE"},
      {"VARIANT_BOOL", win::VT_BOOL, "win::VARIANT_BOOL"},
      {"char", win::VT_I1, "int8_t"},
      {"signed char", win::VT_I1, "int8_t"},
      {"unsigned char", win::VT_UI1, "uint8_t"},
      {"byte", win::VT_UI1, "uint8_t"},
      {"BYTE", win::VT_UI1, "uint8_t"},
      {"short", win::VT_I2, "int16_t"},
      {"unsigned short", win::VT_UI2, "uint16_t"},
      {"long", win::VT_I4, "win::LONG"},
      {"LONG", win::VT_I4, "win::LONG"},
      {"unsigned long", win::VT_UI4, "win::ULONG"},
      {"ULONG", win::VT_UI4, "win::ULONG"},
      {"int", win::VT_INT, "int32_t"},
      {"unsigned int", win::VT_UINT, "uint32_t"},
      {"hyper", win::VT_I8, "int64_t"},
      {"unsigned hyper", win::VT_UI8, "uint64_t"},
      {"__int64", win::VT_I8, "int64_t"},
      {"unsigned __int64", win::VT_UI8, "uint64_t"},
      {"float", win::VT_R4, "float"},
      {"double", win::VT_R8, "double"},
      {"CURRENCY", win::VT_CY, "win::CY"},
      {"CY", win::VT_CY, "win::CY"},
      {"DATE", win::VT_DATE, "win::DATE"},
      {"DECIMAL", win::VT_DECIMAL, "win::DECIMAL"},
      {"BSTR", win::VT_BSTR, "win::BSTR"},
      {"VARIANT", win::VT_VARIANT, "win::VARIANT"},
      {"IUnknown", win::VT_UNKNOWN, "win::IUnknown"},
      {"IDispatch", win::VT_DISPATCH, "win::IDispatch"},
  };
  for (const auto& b : table)
    if (name == b.idl) return &b;
  return nullptr;
}

}  // namespace vorn::idl
