// The IDL compiler's model: a parsed library, the parser, and the two writers (library and C++ header).
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "win/com.h"

namespace vorn::idl {

// An error at a place in the source: "file:line: message".
class Error : public std::runtime_error {
 public:
  Error(const std::string& file, int line, const std::string& message)
      : std::runtime_error(file + ":" + std::to_string(line) + ": " + message), file_(file), line_(line) {}
  const std::string& file() const { return file_; }
  int line() const { return line_; }

 private:
  std::string file_;
  int line_;
};

// A type as written: a name (base type, user type, or "SAFEARRAY" with an element) and its pointers.
struct TypeRef {
  std::string name;
  std::shared_ptr<TypeRef> element;  // SAFEARRAY(element)
  int pointers = 0;
  int line = 0;
};

// A literal of defaultvalue or an enum item.
struct Literal {
  enum Kind { kNone, kInt, kFloat, kString } kind = kNone;
  int64_t i = 0;
  double f = 0;
  std::string s;
};

struct Param {
  std::string name;
  TypeRef type;
  bool in = false, out = false, retval = false, optional = false, lcid = false;
  Literal defaultValue;  // kNone: no default
  int line = 0;
};

struct Method {
  std::string name, help;
  std::optional<int32_t> id;
  enum Kind { kFunc, kGet, kPut, kPutRef } kind = kFunc;
  bool hidden = false;
  TypeRef result;
  std::vector<Param> params;
  int line = 0;
};

// A struct field, dispinterface property or enum item.
struct Field {
  std::string name, help;
  TypeRef type;                 // not for enum items
  std::vector<uint32_t> dims;   // fixed array bounds, first dimension first
  std::optional<int32_t> id;
  bool hidden = false, readonly = false;
  int64_t value = 0;            // enum items
  int line = 0;
};

struct ClassMember {
  std::string name;
  bool isDispinterface = false, isDefault = false, isSource = false;
  int line = 0;
};

struct Decl {
  enum Kind { kInterface, kDispinterface, kCoclass, kEnum, kStruct } kind = kInterface;
  std::string name, help, base;
  std::optional<win::GUID> uuid;
  uint16_t major = 0, minor = 0;
  bool dual = false, oleautomation = false, object = false, hidden = false, nonextensible = false,
       noncreatable = false, control = false;
  std::vector<Method> methods;
  std::vector<Field> fields;  // struct fields, dispinterface properties, enum items
  std::vector<ClassMember> members;
  int line = 0, baseLine = 0;
};

struct Library {
  std::string file, name, help;
  win::GUID uuid{};
  uint16_t major = 0, minor = 0;
  uint32_t lcid = 0;
  bool stdole = false;
  std::vector<Decl> decls;
  int line = 0;
};

// Parses and checks an IDL text; throws Error at the first fault.
Library parse(const std::string& text, const std::string& file);
// Writes the library through ICreateTypeLib2 to path (the same bytes on every ABI); throws Error.
void writeLibrary(const Library& lib, const std::string& path);
// The C++ header: interfaces as pure abstract structs (stdcall on i386), GUID constants, enums, structs.
std::string header(const Library& lib, const std::string& ns);

}  // namespace vorn::idl
