// Writes the C++ header of a parsed library: GUID constants, enums, structs and interfaces.
#include <cstdio>
#include <sstream>

#include "types.h"
#include "vornidl/idl.h"

namespace vorn::idl {
namespace {

// Turns a parsed Library into the text of a C++ header. header() streams that text in one fixed
// order: the GUID constants, forward declarations of the interfaces, enums and structs, then the
// interfaces themselves. It spells types through cppType(), GUIDs through guidText() and help text
// through comment(). Nothing is kept between calls, and the result goes back as a string rather
// than to disk.
std::string guidText(const win::GUID& g) {
  char b[128];
  // The longest text is 78 characters plus the terminator, so it fits in b. Data1 is cast because
  // %X expects an unsigned int.
  std::snprintf(b, sizeof b, "{0x%08X, 0x%04X, 0x%04X, {0x%02X, 0x%02X, 0x%02X, 0x%02X, 0x%02X, 0x%02X, 0x%02X, 0x%02X}}",
                static_cast<unsigned>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return b;
}

// SAFEARRAY already carries one star and loses its element type, so SAFEARRAY(X)* becomes
// win::SAFEARRAY**. A name matched by no case is copied as written.
std::string cppType(const TypeRef& t) {
  std::string s;
  if (t.name == "SAFEARRAY") s = "win::SAFEARRAY*";
  else if (const BaseType* b = baseType(t.name)) s = b->cpp;
  else if (t.name == "GUID") s = "win::GUID";
  else if (t.name == "OLE_COLOR") s = "win::ULONG";
  else s = t.name;
  for (int k = 0; k < t.pointers; ++k) s += '*';
  return s;
}

// One line of help as a comment, or nothing.
std::string comment(const std::string& help, const char* indent) {
  if (help.empty()) return {};
  std::string h;
  // A line break inside the help would end the // comment and leave the rest as code.
  for (char c : help) h += (c == '\n' || c == '\r') ? ' ' : c;
  return std::string(indent) + "// " + h + "\n";
}

}  // namespace

std::string header(const Library& lib, const std::string& ns) {
  std::ostringstream o;
  std::string file = lib.file;
  size_t slash = file.find_last_of('/');
  if (slash != std::string::npos) file = file.substr(slash + 1);
  o << "// Interfaces, identities and types of library " << lib.name << ", written by vornidl from " << file
    << ".\n#pragma once\n#include <cstdint>\n\n#include \"win/oleauto.h\"\n\n";
  if (!ns.empty()) o << "namespace " << ns << " {\n\n";
  o << comment(lib.help, "");
  o << "inline constexpr win::GUID LIBID_" << lib.name << " = " << guidText(lib.uuid) << ";\n";
  for (const Decl& d : lib.decls) {
    // A declaration without a uuid gets no constant.
    if (!d.uuid) continue;
    const char* prefix = d.kind == Decl::kInterface ? "IID_" : d.kind == Decl::kDispinterface ? "DIID_"
                       : d.kind == Decl::kCoclass  ? "CLSID_" : "GUID_";
    o << "inline constexpr win::GUID " << prefix << d.name << " = " << guidText(*d.uuid) << ";\n";
  }
  o << "\n";
  // Structs are written before the interfaces and may hold pointers to them, so the names must be
  // known first.
  for (const Decl& d : lib.decls)
    if (d.kind == Decl::kInterface) o << "struct " << d.name << ";\n";
  for (const Decl& d : lib.decls) {
    if (d.kind == Decl::kEnum) {
      o << "\n" << comment(d.help, "") << "enum " << d.name << " : int32_t {\n";
      // The cast keeps the value within the enum's int32_t: 4294967295 is written as -1.
      for (const Field& f : d.fields)
        o << comment(f.help, "  ") << "  " << f.name << " = " << static_cast<int32_t>(f.value) << ",\n";
      o << "};\n";
    } else if (d.kind == Decl::kStruct) {
      o << "\n" << comment(d.help, "") << "struct " << d.name << " {\n";
      for (const Field& f : d.fields) {
        o << comment(f.help, "  ") << "  " << cppType(f.type) << " " << f.name;
        // Bounds keep their order, so dims {3, 4} give name[3][4].
        for (uint32_t n : f.dims) o << "[" << n << "]";
        o << ";\n";
      }
      o << "};\n";
    }
  }
  for (const Decl& d : lib.decls) {
    if (d.kind != Decl::kInterface) continue;
    std::string base = d.base == "IUnknown" || d.base == "IDispatch" ? "win::" + d.base : d.base;
    o << "\n" << comment(d.help, "") << "struct " << d.name << " : " << base << " {\n";
    // Methods keep their declared order, which fixes the vtable slots. The prefixes keep a get and
    // a put of one property apart.
    for (const Method& m : d.methods) {
      const char* prefix = m.kind == Method::kGet ? "get_" : m.kind == Method::kPut ? "put_"
                         : m.kind == Method::kPutRef ? "putref_" : "";
      o << comment(m.help, "  ") << "  virtual " << cppType(m.result) << " STDMETHODCALLTYPE " << prefix << m.name << "(";
      for (size_t k = 0; k < m.params.size(); ++k)
        o << (k ? ", " : "") << cppType(m.params[k].type) << " " << m.params[k].name;
      o << ") = 0;\n";
    }
    o << "};\n";
  }
  if (!ns.empty()) o << "\n}  // namespace " << ns << "\n";
  return o.str();
}

}  // namespace vorn::idl
