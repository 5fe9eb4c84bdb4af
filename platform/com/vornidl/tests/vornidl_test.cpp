// vornidl: faults reported at their file and line, and the forms it accepts, read back from the
// library it writes and checked against the header it writes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "forms.h"
#include "vornidl/idl.h"
#include "win/typeinfo.h"

using namespace win;

namespace {

// Tests the IDL compiler from its faults to its output. Bad texts go through parse and must throw
// an Error with the right file, line and message; the writer and the program then run in a scratch
// directory, where a fault must leave no file behind. The Forms tests load the library at
// VORNIDL_FORMS_TLB through the type library API and compare it with expected rows and with the
// structs of forms.h. The texts are put together from shared pieces whose line counts fix the
// expected line numbers, so adding a line to a piece shifts them.
std::u16string u16(const std::string& s) { return std::u16string(s.begin(), s.end()); }
// Takes the length from the BSTR itself, so embedded nulls survive, and turns a null BSTR into an
// empty string. The caller still owns b and must free it.
std::u16string str(BSTR b) { return b ? std::u16string(b, SysStringLen(b)) : std::u16string(); }

// Three lines, each ended by a newline. The importlib is what lets the interfaces of later pieces
// derive from IDispatch; the "no stdole" case writes its own head to leave it out.
const char* const kHead = "[uuid(5B0E11C2-7A41-4C3D-9E10-2F6A000000F0)]\nlibrary L {\n  importlib(\"stdole2.tlb\");\n";
// Interfaces the cases may use, after the head (lines 4 to 5).
const char* const kBase =
    "  [object, uuid(5B0E11C2-7A41-4C3D-9E10-2F6A000000F1)] interface IBase : IUnknown { HRESULT M(); };\n"
    "  typedef struct Rec { long a; } Rec;\n";

// One bad text and the fault it must give. The text is a std::string because most rows join it at
// run time, while the other strings are literals.
struct Case {
  const char* name;
  std::string text;
  int line;
  const char* message;  // a part of the message
};

std::string lib(const std::string& body) { return std::string(kHead) + kBase + body + "};\n"; }
// body's first line is line 6
std::string itf(const std::string& attrs, const std::string& methods) {
  return lib("  [" + attrs + "uuid(5B0E11C2-7A41-4C3D-9E10-2F6A000000F2)]\n  interface I : IDispatch {\n" + methods + "  };\n");
}

// Each text holds one fault, and parse has to stop there with an Error; a text it accepts is a
// failure too.
TEST(Vornidl, FaultsNameTheirFileAndLine) {
  const Case cases[] = {
      {"empty", "", 1, "no library"},
      {"import", "import \"oaidl.idl\";\n", 1, "'import' outside a library is not supported"},
      {"preprocessor", "#include <x.h>\n", 1, "preprocessor"},
      {"no uuid", "\n[version(1.0)]\nlibrary L { };", 3, "needs a uuid"},
      {"bad uuid", "[uuid(5B0E11C2-7A41-4C3D-9E10-2F6A0000)]\nlibrary L {};", 1, "bad uuid"},
      {"bad version", "[uuid(5B0E11C2-7A41-4C3D-9E10-2F6A000000F0), version(1.x)]\nlibrary L {};", 1, "bad version"},
      {"library attribute", "[uuid(5B0E11C2-7A41-4C3D-9E10-2F6A000000F0),\n restricted]\nlibrary L {};", 2,
       "attribute restricted is not supported on a library"},
      {"two libraries", lib("") + "library M {};\n", 7, "after the library"},
      {"not closed", std::string(kHead) + kBase, 6, "is not closed"},
      {"unclosed comment", lib("  /* open\n\n"), 6, "comment is not closed"},
      {"unclosed string", lib("  [uuid(5B0E11C2-7A41-4C3D-9E10-2F6A000000F2), helpstring(\"x)]\n"), 6, "string is not closed"},
      {"other importlib", lib("  importlib(\"other.tlb\");\n"), 6, "only \"stdole2.tlb\""},
      {"module", lib("  [uuid(5B0E11C2-7A41-4C3D-9E10-2F6A000000F2)]\n  module M { };\n"), 7, "'module' is not supported"},
      {"alias", lib("  typedef long Count;\n"), 6, "only typedef enum and typedef struct"},
      {"union", lib("  typedef union U { long a; } U;\n"), 6, "only typedef enum and typedef struct"},
      {"duplicate type", lib("  typedef struct Rec { long b; } Rec;\n"), 6, "'Rec' is already defined"},
      {"interface attribute", itf("restricted, ", ""), 6, "attribute restricted is not supported on an interface"},
      {"interface without uuid", lib("  [object]\n  interface J : IUnknown { };\n"), 7, "J needs a uuid"},
      {"interface without base", lib("  [uuid(5B0E11C2-7A41-4C3D-9E10-2F6A000000F2)]\n  interface J { };\n"), 7,
       "needs a base interface"},
      {"unknown base", lib("  [uuid(5B0E11C2-7A41-4C3D-9E10-2F6A000000F2)]\n  interface J :\n IFoo { };\n"), 8,
       "base IFoo is not an interface"},
      {"forward", lib("  interface J;\n"), 6, "forward declarations"},
      {"dual on IUnknown",
       lib("  [dual, uuid(5B0E11C2-7A41-4C3D-9E10-2F6A000000F2)]\n  interface J : IUnknown { };\n"), 7,
       "must derive from IDispatch"},
      {"dual result", itf("dual, ", "    HRESULT A();\n    long B();\n"), 9, "must return HRESULT"},
      {"unknown type", itf("", "    HRESULT A(\n      [in] Thing t);\n"), 9, "unknown type 'Thing'"},
      {"method attribute", itf("", "    [id(1), vararg] HRESULT A();\n"), 8, "attribute vararg is not supported on a method"},
      {"param attribute", itf("", "    HRESULT A([in, size_is(2)] long* p);\n"), 8,
       "attribute size_is is not supported on a parameter"},
      {"retval not last", itf("", "    HRESULT A([out, retval] long* r, [in] long b);\n"), 8, "must be the last"},
      {"retval without out", itf("", "    HRESULT A([retval] long* r);\n"), 8, "[retval] needs [out]"},
      {"out by value", itf("", "    HRESULT A([out] long r);\n"), 8, "needs a pointer"},
      {"optional long", itf("", "    HRESULT A([in, optional] long r);\n"), 8, "[optional] needs a VARIANT"},
      {"required after optional", itf("", "    HRESULT A([in, optional] VARIANT a, [in] long b);\n"), 8,
       "required parameter after an optional"},
      {"lcid on text", itf("", "    HRESULT A([in, lcid] BSTR b);\n"), 8, "[lcid] needs a long"},
      {"put without value", itf("", "    [propput] HRESULT A();\n"), 8, "needs a value parameter"},
      {"two kinds", itf("", "    [propget, propput] HRESULT A([out, retval] long* v);\n"), 8, "only one of"},
      {"same id twice", itf("", "    [id(3)] HRESULT A();\n    [id(3)] HRESULT B();\n"), 9, "id(3) is used twice"},
      {"get twice", itf("", "    [id(3), propget] HRESULT A([out, retval] long* v);\n"
                            "    [id(3), propget] HRESULT B([out, retval] long* v);\n"), 9, "id(3) is used twice"},
      {"method on a property's id", itf("", "    [id(3), propput] HRESULT A([in] long v);\n    [id(3)] HRESULT B();\n"),
       9, "id(3) is used twice"},
      {"keyword parameter", itf("", "    HRESULT A([in] long x,\n      [in] long new);\n"), 9, "'new' is a C++ keyword"},
      {"keyword field", lib("  typedef struct A {\n    long delete;\n  } A;\n"), 7, "'delete' is a C++ keyword"},
      {"same name twice", itf("", "    HRESULT A();\n    HRESULT a();\n"), 9, "declared twice"},
      {"same parameter twice", itf("", "    HRESULT A([in] long x, [in] long X);\n"), 8, "parameter X is declared twice"},
      {"array parameter", itf("", "    HRESULT A([in] long x[4]);\n"), 8, "fixed arrays are supported only in structs"},
      {"void pointer", itf("", "    HRESULT A([in] void* p);\n"), 8, "void* is not supported"},
      {"interface by value", itf("", "    HRESULT A([in] IBase b);\n"), 8, "IBase needs a pointer"},
      {"IUnknown by value", itf("", "    HRESULT A([in] IUnknown b);\n"), 8, "IUnknown needs a pointer"},
      {"coclass as a type", lib("  [uuid(5B0E11C2-7A41-4C3D-9E10-2F6A000000F2)]\n  coclass C { interface IBase; };\n"
                                "  typedef struct S { C c; } S;\n"),
       8, "coclass C is not a type"},
      {"safearray of void", itf("", "    HRESULT A([in] SAFEARRAY(void) a);\n"), 8, "SAFEARRAY(void)"},
      {"const", itf("", "    HRESULT A([in] const long a);\n"), 8, "'const' is not supported"},
      {"dispinterface member without id",
       lib("  [uuid(5B0E11C2-7A41-4C3D-9E10-2F6A000000F2)]\n  dispinterface D {\n  methods:\n    void A();\n  };\n"), 9,
       "needs id(n) in a dispinterface"},
      {"dispinterface without section",
       lib("  [uuid(5B0E11C2-7A41-4C3D-9E10-2F6A000000F2)]\n  dispinterface D {\n    [id(1)] void A();\n  };\n"), 8,
       "expected 'properties:' or 'methods:'"},
      {"dispinterface property id twice",
       lib("  [uuid(5B0E11C2-7A41-4C3D-9E10-2F6A000000F2)]\n  dispinterface D {\n  properties:\n    [id(1)] long A;\n"
           "  methods:\n    [id(1)] void B();\n  };\n"),
       11, "id(1) is used twice"},
      {"coclass of unknown", lib("  [uuid(5B0E11C2-7A41-4C3D-9E10-2F6A000000F2)]\n  coclass C {\n    interface IFoo;\n  };\n"),
       8, "unknown interface 'IFoo'"},
      {"coclass member attribute",
       lib("  [uuid(5B0E11C2-7A41-4C3D-9E10-2F6A000000F2)]\n  coclass C {\n    [restricted] interface IBase;\n  };\n"), 8,
       "attribute restricted is not supported on a coclass member"},
      {"coclass dispinterface kind",
       lib("  [uuid(5B0E11C2-7A41-4C3D-9E10-2F6A000000F2)]\n  coclass C {\n    dispinterface IBase;\n  };\n"), 8,
       "IBase is not a dispinterface"},
      {"struct used early", lib("  typedef struct A {\n    B b;\n  } A;\n  typedef struct B { long x; } B;\n"), 7,
       "B is used before its definition"},
      {"struct pointer field", lib("  typedef struct A {\n    long* p;\n  } A;\n"), 7, "pointer fields are not supported"},
      {"bad bound", lib("  typedef struct A {\n    long p[0];\n  } A;\n"), 7, "bad array bound"},
      {"enum item twice", lib("  typedef enum E { One, Two, One } E;\n"), 6, "One is already defined"},
      {"no stdole",
       "[uuid(5B0E11C2-7A41-4C3D-9E10-2F6A000000F0)]\nlibrary L {\n  [uuid(5B0E11C2-7A41-4C3D-9E10-2F6A000000F2)]\n"
       "  interface J : IDispatch { };\n};\n",
       4, "IDispatch needs importlib(\"stdole2.tlb\")"},
  };
  for (const Case& c : cases) {
    // Adds the case's name to each failure below, since all rows share the same source lines.
    SCOPED_TRACE(c.name);
    try {
      vorn::idl::parse(c.text, "dir/case.idl");
      // Reached only when parse returns. The failure is not fatal, so the remaining cases still
      // run.
      ADD_FAILURE() << "accepted";
    } catch (const vorn::idl::Error& e) {
      EXPECT_EQ(e.file(), "dir/case.idl");
      EXPECT_EQ(e.line(), c.line) << e.what();
      std::string what = e.what();
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      // For "get twice" the text must begin with "dir/case.idl:9: ".
      EXPECT_EQ(what.rfind("dir/case.idl:" + std::to_string(c.line) + ": ", 0), 0u) << what;
      EXPECT_NE(what.find(c.message), std::string::npos) << what;
    }
  }
}

// Gives each test a scratch directory and removes it afterwards, so a check that a file does not
// exist can't be upset by an earlier test's output.
class Written : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart. Tests within one process
    // run in turn and reuse the name once TearDown has emptied it.
    dir_ = std::filesystem::temp_directory_path() / ("vornidl-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // With an error code, remove_all reports a failed removal there instead of throwing out of
    // TearDown; the result is ignored on purpose of cleanup and does not fail the test.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path dir_;
};

// A default value that does not fit its parameter is a fault of the writer, at its line.
TEST_F(Written, DefaultThatDoesNotFitNamesItsLine) {
  std::string text = lib("  [object, uuid(5B0E11C2-7A41-4C3D-9E10-2F6A000000F2)]\n  interface J : IUnknown {\n"
                         "    HRESULT A([in, defaultvalue(\"abc\")] long n);\n  };\n");
  // Parsing stays outside the try block: the text is well formed for the parser, and an Error
  // thrown here must fail the test instead of passing for the writer's.
  vorn::idl::Library l = vorn::idl::parse(text, "d.idl");
  std::string out = (dir_ / "d.tlb").string();
  try {
    vorn::idl::writeLibrary(l, out);
    ADD_FAILURE() << "written";
  } catch (const vorn::idl::Error& e) {
    EXPECT_EQ(e.line(), 8) << e.what();
    EXPECT_NE(std::string(e.what()).find("defaultvalue does not fit"), std::string::npos) << e.what();
  }
  // The fault must leave no library behind, not even a partly written one.
  EXPECT_FALSE(std::filesystem::exists(out));
}

// The program: a fault is one line "file:line: message" and status 1, and no file is written.
TEST_F(Written, ProgramReportsAndWritesNothingOnAFault) {
  // Writes the text to p.idl, runs the program on it through the shell and returns its exit
  // status. Each call overwrites p.idl and the captured error output, so read the latter before
  // running again.
  auto run = [&](const std::string& idl) {
    std::filesystem::path in = dir_ / "p.idl";
    // The temporary stream closes at the end of this statement, which flushes the text to disk
    // before the program opens it.
    std::ofstream(in) << idl;
    std::string emulator = VORNIDL_EMULATOR;
    // A set emulator goes in front of the program as its own quoted word; an empty one adds
    // nothing. The quotes keep paths with spaces whole, and standard error goes to a file for the
    // checks below.
    std::string cmd = (emulator.empty() ? "" : "'" + emulator + "' ") + "'" + VORNIDL_EXE + "' --library '" +
                      (dir_ / "p.tlb").string() + "' --header '" + (dir_ / "p.h").string() + "' '" + in.string() +
                      "' 2>'" + (dir_ / "err").string() + "'";
    int st = std::system(cmd.c_str());
    // std::system returns a wait status, not the exit code, so it has to be unpacked. Anything but
    // a normal exit gives -1, which matches neither 0 nor 1 below.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  };
  EXPECT_EQ(run(lib("  typedef struct S {\n    Missing m;\n  } S;\n")), 1);
  std::stringstream err;
  err << std::ifstream(dir_ / "err").rdbuf();
  // Comparing the whole output, not a part, also proves that nothing else was printed. The path
  // appears as it was given on the command line.
  EXPECT_EQ(err.str(), (dir_ / "p.idl").string() + ":7: unknown type 'Missing'\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "p.tlb"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "p.h"));
  // The same command on a good text writes both files, which shows that their absence above came
  // from the fault and not from a wrong path.
  EXPECT_EQ(run(lib("")), 0);
  ITypeLib* tl = nullptr;
  ASSERT_EQ(LoadTypeLib(u16((dir_ / "p.tlb").string()).c_str(), &tl), S_OK);
  // The two types are IBase and Rec from kBase; the typedef of Rec adds no separate alias entry.
  EXPECT_EQ(tl->GetTypeInfoCount(), 2u);
  tl->Release();
  EXPECT_TRUE(std::filesystem::exists(dir_ / "p.h"));
}

// Loads the library anew for each test and holds one reference to it in lib until TearDown.
class Forms : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(LoadTypeLib(u16(VORNIDL_FORMS_TLB).c_str(), &lib), S_OK); }
  // GoogleTest skips the test body when SetUp fails fatally but still calls TearDown, so lib can
  // be null here.
  void TearDown() override {
    if (lib) lib->Release();
  }
  // Searches the library by name and returns a reference that the caller must release. When
  // nothing matches it records a failure and returns null, but the test goes on, so callers check
  // the pointer before using it.
  ITypeInfo* byName(const char16_t* name) {
    for (UINT i = 0; i < lib->GetTypeInfoCount(); ++i) {
      BSTR n = nullptr;
      lib->GetDocumentation(static_cast<INT>(i), &n, nullptr, nullptr, nullptr);
      // The name is compared before it is freed, and it is freed on each pass, hit or not.
      bool hit = str(n) == name;
      SysFreeString(n);
      ITypeInfo* ti = nullptr;
      if (hit && SUCCEEDED(lib->GetTypeInfo(i, &ti))) return ti;
    }
    ADD_FAILURE() << "no type";
    return nullptr;
  }
  ITypeLib* lib = nullptr;
};

TEST_F(Forms, LibraryTypesAndFlags) {
  TLIBATTR* la = nullptr;
  ASSERT_EQ(lib->GetLibAttr(&la), S_OK);
  EXPECT_EQ(la->lcid, 0x409u);
  EXPECT_EQ(la->wMajorVerNum, 2);
  EXPECT_EQ(la->wMinorVerNum, 3);
  lib->ReleaseTLibAttr(la);
  // One row for each type of the library. The flags are compared as a whole, so an extra flag
  // fails just as a missing one does. The dual IDrawing shows up as TKIND_DISPATCH; its vtable
  // side is reached in the next test.
  struct Row {
    const char16_t* name;
    TYPEKIND kind;
    WORD flags, major, minor;
  } rows[] = {{u"Mode", TKIND_ENUM, 0, 1, 1},
              {u"Inner", TKIND_RECORD, 0, 0, 0},
              {u"Outer", TKIND_RECORD, 0, 0, 0},
              {u"Ids", TKIND_RECORD, 0, 0, 0},
              {u"IShape", TKIND_INTERFACE, TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FHIDDEN, 1, 2},
              {u"IDrawing", TKIND_DISPATCH,
               TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FNONEXTENSIBLE | TYPEFLAG_FDISPATCHABLE, 0, 0},
              {u"IRaw", TKIND_INTERFACE, 0, 0, 0},
              {u"DEvents", TKIND_DISPATCH, TYPEFLAG_FHIDDEN | TYPEFLAG_FNONEXTENSIBLE | TYPEFLAG_FDISPATCHABLE, 0, 0},
              {u"Drawing", TKIND_COCLASS, TYPEFLAG_FHIDDEN | TYPEFLAG_FCONTROL, 0, 0}};
  // Equal counts, together with finding each distinct name below, prove that the library holds no
  // type beyond these rows. A new type in it needs a row here.
  ASSERT_EQ(lib->GetTypeInfoCount(), std::size(rows));
  for (UINT i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(i);
    ITypeInfo* ti = byName(rows[i].name);
    ASSERT_NE(ti, nullptr);
    TYPEATTR* ta = nullptr;
    ASSERT_EQ(ti->GetTypeAttr(&ta), S_OK);
    EXPECT_EQ(ta->typekind, rows[i].kind);
    EXPECT_EQ(ta->wTypeFlags, rows[i].flags);
    EXPECT_EQ(ta->wMajorVerNum, rows[i].major);
    EXPECT_EQ(ta->wMinorVerNum, rows[i].minor);
    ti->ReleaseTypeAttr(ta);
    ti->Release();
  }
  ITypeInfo* mode = byName(u"Mode");
  // The values in declaration order. The last item repeats the 0 of the first: only item names
  // must be unique, not their values.
  const LONG values[] = {0, 1, 16, -1, 0};
  for (UINT i = 0; i < 5; ++i) {
    VARDESC* vd = nullptr;
    ASSERT_EQ(mode->GetVarDesc(i, &vd), S_OK);
    EXPECT_EQ(vd->lpvarValue->lVal, values[i]);
    mode->ReleaseVarDesc(vd);
  }
  mode->Release();
}

// Parameter flags, defaults and the property kinds as written.
TEST_F(Forms, ParametersAndProperties) {
  ITypeInfo* shape = byName(u"IShape");
  ASSERT_NE(shape, nullptr);
  FUNCDESC* fd = nullptr;
  ASSERT_EQ(shape->GetFuncDesc(1, &fd), S_OK);  // Scale(by, [defaultvalue(2)] short times, [optional] VARIANT how)
  ASSERT_EQ(fd->cParams, 3);
  EXPECT_EQ(fd->lprgelemdescParam[0].paramdesc.wParamFlags, PARAMFLAG_FIN);
  // A default value makes the parameter optional as well, so FOPT comes with FHASDEFAULT although
  // [optional] isn't written. The third parameter shows the reverse: optional without a default
  // sets FOPT alone.
  EXPECT_EQ(fd->lprgelemdescParam[1].paramdesc.wParamFlags, PARAMFLAG_FIN | PARAMFLAG_FOPT | PARAMFLAG_FHASDEFAULT);
  // This pointer is meaningful only with FHASDEFAULT set, so it is checked fatally before it is
  // followed.
  ASSERT_NE(fd->lprgelemdescParam[1].paramdesc.pparamdescex, nullptr);
  // The default is stored in the parameter's own type: the 2 for a short becomes a VT_I2, not a
  // VT_I4.
  EXPECT_EQ(fd->lprgelemdescParam[1].paramdesc.pparamdescex->varDefaultValue.vt, VT_I2);
  EXPECT_EQ(fd->lprgelemdescParam[1].paramdesc.pparamdescex->varDefaultValue.iVal, 2);
  EXPECT_EQ(fd->lprgelemdescParam[2].paramdesc.wParamFlags, PARAMFLAG_FIN | PARAMFLAG_FOPT);
  // The three IUnknown methods take slots 0 to 2, so function 1 sits in slot 3 + 1 = 4. The offset
  // is in bytes: 32 with 8-byte pointers, 16 with 4-byte ones.
  EXPECT_EQ(fd->oVft, 4 * static_cast<SHORT>(sizeof(void*)));
  shape->ReleaseFuncDesc(fd);
  ASSERT_EQ(shape->GetFuncDesc(3, &fd), S_OK);  // Named([defaultvalue("none")] BSTR, [lcid] long, [out, retval] BSTR*)
  // The default string belongs to the descriptor, so it is read before ReleaseFuncDesc and not
  // freed here.
  EXPECT_EQ(str(fd->lprgelemdescParam[0].paramdesc.pparamdescex->varDefaultValue.bstrVal), u"none");
  EXPECT_EQ(fd->lprgelemdescParam[1].paramdesc.wParamFlags, PARAMFLAG_FIN | PARAMFLAG_FLCID);
  shape->ReleaseFuncDesc(fd);
  shape->Release();

  ITypeInfo* disp = byName(u"IDrawing");
  ASSERT_NE(disp, nullptr);
  HREFTYPE ref = 0;
  ITypeInfo* drawing = nullptr;
  // For a dual interface, index -1 asks the dispatch side for its vtable side. The function
  // indexes below count on that side, where 0 is the first member of IDrawing itself.
  ASSERT_EQ(disp->GetRefTypeOfImplType(static_cast<UINT>(-1), &ref), S_OK);
  ASSERT_EQ(disp->GetRefTypeInfo(ref, &drawing), S_OK);
  // Indexed by function position, so inserting or moving a member of IDrawing shifts this list and
  // the numbered cases in the loop.
  const INVOKEKIND kinds[] = {INVOKE_PROPERTYGET, INVOKE_PROPERTYPUTREF, INVOKE_PROPERTYGET, INVOKE_PROPERTYPUT,
                              INVOKE_FUNC, INVOKE_FUNC, INVOKE_FUNC, INVOKE_FUNC};
  for (UINT i = 0; i < std::size(kinds); ++i) {
    ASSERT_EQ(drawing->GetFuncDesc(i, &fd), S_OK);
    EXPECT_EQ(fd->invkind, kinds[i]) << i;
    if (i == 5) {  // Colors([in, out] SAFEARRAY(OLE_COLOR)* colors)
      EXPECT_EQ(fd->lprgelemdescParam[0].paramdesc.wParamFlags, PARAMFLAG_FIN | PARAMFLAG_FOUT);
      // The type unwinds from the outside in: the pointer, the array, then its element. The
      // element must stay a reference to OLE_COLOR instead of being reduced to the integer type
      // behind it.
      const TYPEDESC& t = fd->lprgelemdescParam[0].tdesc;
      ASSERT_EQ(t.vt, VT_PTR);
      ASSERT_EQ(t.lptdesc->vt, VT_SAFEARRAY);
      ASSERT_EQ(t.lptdesc->lptdesc->vt, VT_USERDEFINED);
      ITypeInfo* color = nullptr;
      // An hreftype has meaning only for the type info that handed it out, so it is resolved
      // through drawing.
      ASSERT_EQ(drawing->GetRefTypeInfo(t.lptdesc->lptdesc->hreftype, &color), S_OK);
      BSTR n = nullptr;
      // MEMBERID_NIL asks for the name of the type itself, not of one of its members.
      color->GetDocumentation(MEMBERID_NIL, &n, nullptr, nullptr, nullptr);
      EXPECT_EQ(str(n), u"OLE_COLOR");
      SysFreeString(n);
      color->Release();
    }
    if (i == 6) {
      // The position forms the low part of the id, 0x60000000 + 6, so a function inserted earlier
      // would change it.
      EXPECT_EQ(fd->memid, 0x60000006);  // no id: from the function's place
    }
    if (i == 7) {  // Money(CURRENCY c, CY d, [defaultvalue(1.5)] double e, [out, retval] DECIMAL* r)
      // The names CURRENCY and CY lead to the same VT_CY.
      EXPECT_EQ(fd->lprgelemdescParam[1].tdesc.vt, VT_CY);
      EXPECT_EQ(fd->lprgelemdescParam[2].paramdesc.pparamdescex->varDefaultValue.dblVal, 1.5);
    }
    drawing->ReleaseFuncDesc(fd);
  }
  // A put names no value parameter.
  BSTR names[3] = {};
  UINT count = 0;
  // The 2 is a member id, not a function index as in GetFuncDesc. The member's name comes first
  // and its parameters follow.
  ASSERT_EQ(drawing->GetNames(2, names, 3, &count), S_OK);
  EXPECT_GE(count, 2u);
  EXPECT_EQ(str(names[0]), u"Item");
  EXPECT_EQ(str(names[1]), u"index");
  for (UINT k = 0; k < count; ++k) SysFreeString(names[k]);
  drawing->Release();
  disp->Release();

  ITypeInfo* events = byName(u"DEvents");
  ASSERT_NE(events, nullptr);
  VARDESC* vd = nullptr;
  // Properties and methods of a dispinterface are numbered apart: this is the second property,
  // whose id is 2, while GetFuncDesc below counts methods only.
  ASSERT_EQ(events->GetVarDesc(1, &vd), S_OK);
  EXPECT_EQ(vd->memid, 2);
  // A dispinterface property is reached through Invoke, so it has no place in an instance, unlike
  // the record fields in the next test.
  EXPECT_EQ(vd->varkind, VAR_DISPATCH);
  EXPECT_EQ(vd->elemdescVar.tdesc.vt, VT_BSTR);
  events->ReleaseVarDesc(vd);
  ASSERT_EQ(events->GetFuncDesc(2, &fd), S_OK);
  EXPECT_EQ(fd->memid, 11);
  EXPECT_EQ(fd->invkind, INVOKE_PROPERTYPUT);
  EXPECT_EQ(fd->funckind, FUNC_DISPATCH);
  events->ReleaseFuncDesc(fd);
  events->Release();
}

// Each record's size, alignment and field offsets are the generated header's on this ABI.
TEST_F(Forms, RecordsLayOutAsTheHeader) {
  // The expected numbers come from the compiler through forms.h, so none is fixed here and they
  // follow the pointer size of the build. The offsets must list the fields in declaration order,
  // since they are matched by index.
  struct Rec {
    const char16_t* name;
    size_t size, align;
    std::vector<size_t> offsets;
  } recs[] = {
      {u"Ids", sizeof(forms::Ids), alignof(forms::Ids), {offsetof(forms::Ids, c), offsetof(forms::Ids, id),
                                                          offsetof(forms::Ids, color)}},
      {u"Inner", sizeof(forms::Inner), alignof(forms::Inner), {offsetof(forms::Inner, c), offsetof(forms::Inner, d)}},
      {u"Outer",
       sizeof(forms::Outer),
       alignof(forms::Outer),
       {offsetof(forms::Outer, b), offsetof(forms::Outer, inner), offsetof(forms::Outer, grid), offsetof(forms::Outer, dec),
        offsetof(forms::Outer, when), offsetof(forms::Outer, flag), offsetof(forms::Outer, us),
        offsetof(forms::Outer, big), offsetof(forms::Outer, f), offsetof(forms::Outer, list),
        offsetof(forms::Outer, disp), offsetof(forms::Outer, shape), offsetof(forms::Outer, mode),
        offsetof(forms::Outer, pair), offsetof(forms::Outer, ul), offsetof(forms::Outer, i),
        offsetof(forms::Outer, ui), offsetof(forms::Outer, sc), offsetof(forms::Outer, text)}},
  };
  for (const Rec& r : recs) {
    ITypeInfo* ti = byName(r.name);
    ASSERT_NE(ti, nullptr);
    TYPEATTR* ta = nullptr;
    ASSERT_EQ(ti->GetTypeAttr(&ta), S_OK);
    EXPECT_EQ(ta->cbSizeInstance, r.size);
    EXPECT_EQ(ta->cbAlignment, r.align);
    // Fatal on a mismatch, because the loop below takes its field count from the offsets and would
    // ask for fields that don't exist or miss some.
    ASSERT_EQ(ta->cVars, r.offsets.size());
    ti->ReleaseTypeAttr(ta);
    for (UINT i = 0; i < r.offsets.size(); ++i) {
      VARDESC* vd = nullptr;
      ASSERT_EQ(ti->GetVarDesc(i, &vd), S_OK);
      EXPECT_EQ(vd->oInst, r.offsets[i]) << i;
      ti->ReleaseVarDesc(vd);
    }
    ti->Release();
  }
  // The two-dimensional array keeps its bounds, first dimension first.
  ITypeInfo* outer = byName(u"Outer");
  VARDESC* vd = nullptr;
  // Field 2 is grid, the third of Outer's offsets above. As a VT_CARRAY it carries its bounds in
  // lpadesc, 2 then 3, for 6 elements in all.
  ASSERT_EQ(outer->GetVarDesc(2, &vd), S_OK);
  ASSERT_EQ(vd->elemdescVar.tdesc.vt, VT_CARRAY);
  ASSERT_EQ(vd->elemdescVar.tdesc.lpadesc->cDims, 2);
  EXPECT_EQ(vd->elemdescVar.tdesc.lpadesc->rgbounds[0].cElements, 2u);
  EXPECT_EQ(vd->elemdescVar.tdesc.lpadesc->rgbounds[1].cElements, 3u);
  outer->ReleaseVarDesc(vd);
  outer->Release();
  // A record of it copies and clears (BSTR, VARIANT array, interfaces, nested records).
  IRecordInfo* ri = nullptr;
  ITypeInfo* ti = byName(u"Outer");
  ASSERT_EQ(GetRecordInfoFromTypeInfo(ti, &ri), S_OK);
  ti->Release();
  // The cast relies on the record having the layout of forms::Outer, which the loop above compares
  // field by field.
  auto* o = static_cast<forms::Outer*>(ri->RecordCreate());
  ASSERT_NE(o, nullptr);
  // The record takes over this string: RecordDestroy frees it, so the test must not.
  o->text = SysAllocString(u"outer");
  o->pair[1].d = 4.25;
  // The last element of the 2 by 3 grid, so a copy that stops short of the array's end is noticed.
  o->grid[1][2] = 12;
  void* copy = nullptr;
  ASSERT_EQ(ri->RecordCreateCopy(o, &copy), S_OK);
  auto* c = static_cast<forms::Outer*>(copy);
  // The copy needs a string of its own. Were the pointer shared, the two RecordDestroy calls below
  // would free it twice.
  EXPECT_NE(c->text, o->text);
  EXPECT_EQ(str(c->text), u"outer");
  EXPECT_EQ(c->pair[1].d, 4.25);
  EXPECT_EQ(c->grid[1][2], 12);
  EXPECT_EQ(ri->RecordDestroy(copy), S_OK);
  EXPECT_EQ(ri->RecordDestroy(o), S_OK);
  ri->Release();
}

// The header: the declarations as the library names them, through the compiler itself.
TEST(Vornidl, HeaderDeclaresTheLibrary) {
  // Covers the forms whose C++ differs from the IDL: a dual interface, both kinds of property
  // accessor, and a SAFEARRAY of a record.
  const std::string text = lib(
      "  [object, uuid(5B0E11C2-7A41-4C3D-9E10-2F6A000000F2), dual]\n  interface J : IDispatch {\n"
      "    [propget] HRESULT Name([out, retval] BSTR* n);\n    [propputref] HRESULT Base([in] IBase* b);\n"
      "    HRESULT List([in] SAFEARRAY(Rec)* r);\n  };\n");
  std::string h = vorn::idl::header(vorn::idl::parse(text, "dir/h.idl"), "ns");
  // Each part must occur somewhere in the header, in no checked order. The first three groups of a
  // uuid become integers and the other two eight single bytes. Property methods gain a prefix, as
  // in get_Name. SAFEARRAY(Rec)* becomes win::SAFEARRAY**, since the array alone is already a
  // pointer. Types of the library, such as IBase, stand without a win:: prefix.
  for (const char* part : {"written by vornidl from h.idl", "namespace ns {",
                           "inline constexpr win::GUID LIBID_L = {0x5B0E11C2, 0x7A41, 0x4C3D, {0x9E, 0x10, 0x2F, "
                           "0x6A, 0x00, 0x00, 0x00, 0xF0}};",
                           "inline constexpr win::GUID IID_J = ", "struct Rec {\n  win::LONG a;\n};",
                           "struct J : win::IDispatch {",
                           "virtual win::HRESULT STDMETHODCALLTYPE get_Name(win::BSTR* n) = 0;",
                           "virtual win::HRESULT STDMETHODCALLTYPE putref_Base(IBase* b) = 0;",
                           "virtual win::HRESULT STDMETHODCALLTYPE List(win::SAFEARRAY** r) = 0;"})
    EXPECT_NE(h.find(part), std::string::npos) << part << "\n" << h;
}

}  // namespace
