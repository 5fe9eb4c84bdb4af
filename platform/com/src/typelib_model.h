// The type library model: what the file holds, its byte form, and the layout for the running ABI.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "win/typeinfo.h"

namespace vorn::com::tlb {

// A type as written: a base VARTYPE, a pointed-to or element type, a reference or array bounds.
struct TSpec {
  win::VARTYPE vt = win::VT_EMPTY;
  win::HREFTYPE href = 0;                     // VT_USERDEFINED
  std::vector<win::SAFEARRAYBOUND> dims;      // VT_CARRAY, first dimension first
  std::shared_ptr<TSpec> sub;                 // VT_PTR, VT_SAFEARRAY, VT_CARRAY
};

// A constant or default value: numbers by their bits, BSTR by its text.
struct Value {
  win::VARTYPE vt = win::VT_EMPTY;
  uint64_t bits = 0;
  std::u16string text;
};

struct Param {
  std::u16string name;
  TSpec type;
  win::USHORT flags = 0;
  bool hasDefault = false;
  Value def;
};

struct Func {
  win::MEMBERID memid = 0;
  int funckind = win::FUNC_PUREVIRTUAL, invkind = win::INVOKE_FUNC, callconv = win::CC_STDCALL;
  win::WORD flags = 0;
  int16_t cParamsOpt = 0;
  std::u16string name, doc;
  win::DWORD help = 0;
  TSpec ret;
  std::vector<Param> params;
};

struct Var {
  win::MEMBERID memid = 0;
  std::u16string name, doc;
  win::DWORD help = 0;
  int varkind = win::VAR_PERINSTANCE;
  win::WORD flags = 0;
  TSpec type;
  bool hasValue = false;
  Value value;
};

struct Impl {
  win::HREFTYPE href = 0;
  int flags = 0;
};

struct Type {
  std::u16string name, doc;
  win::DWORD help = 0;
  win::GUID guid{};
  int kind = win::TKIND_INTERFACE;
  win::WORD flags = 0, major = 0, minor = 0, align = 0;
  TSpec alias;
  std::vector<Impl> impls;
  std::vector<Func> funcs;
  std::vector<Var> vars;
};

// A type of another library, by its library's LIBID and version and its own GUID.
struct Extern {
  win::GUID lib{};
  win::WORD major = 0, minor = 0;
  win::GUID type{};
};

struct Lib {
  std::u16string name, doc, helpFile;
  win::DWORD help = 0;
  win::GUID guid{};
  win::LCID lcid = 0;
  win::WORD major = 0, minor = 0, flags = 0;
  int syskind = win::SYS_WIN32;
  std::vector<Type> types;
  std::vector<Extern> externs;
};

// References: a type of this library (index << 2), the interface view of a dual (| 1), or an
// extern (kExternRef | index << 2).
inline constexpr win::HREFTYPE kExternRef = 0x40000000u;
inline constexpr win::HREFTYPE kViewBit = 1;
inline win::HREFTYPE localRef(size_t index) { return static_cast<win::HREFTYPE>(index << 2); }

std::vector<uint8_t> save(const Lib& lib);
// TYPE_E_CANTLOADLIBRARY for a foreign file, TYPE_E_INVDATAREAD for a damaged one.
win::HRESULT load(const uint8_t* data, size_t size, Lib* lib);
// The library bytes of a file: the file itself or its ELF section ".vorn_typelib".
win::HRESULT fileBytes(const std::string& path, std::vector<uint8_t>* out);

}  // namespace vorn::com::tlb
