// QbridgeAx's type library: its types, slots and dispatch ids, and IRunnableCall crossing to the
// host thread through a proxy made from it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "qbridgeax.h"
#include "qbridgeax/sta.h"
#include "win/oleauto.h"
#include "win/typeinfo.h"

namespace {
using namespace win;
using namespace qbridgeax;

// Widens byte by byte without decoding UTF-8, so the text, here the library's path, must be plain
// ASCII to come through unchanged.
std::u16string wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Takes the length from the BSTR instead of looking for a terminator. A null BSTR gives an empty
// string, so a type without help text can be compared with "". The caller still has to free b.
std::string narrow(BSTR b) {
  std::string s;
  for (UINT i = 0; b && i < SysStringLen(b); ++i) s += static_cast<char>(b[i]);
  return s;
}

class TypeLibrary : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(LoadTypeLib(wide(QBRIDGEAX_TLB).c_str(), &lib_), S_OK); }
  // Runs even when the assertion in SetUp fails, so lib_ can still be null here.
  void TearDown() override {
    if (lib_) lib_->Release();
  }
  std::string name(UINT i) {
    BSTR n = nullptr;
    EXPECT_EQ(lib_->GetDocumentation(static_cast<INT>(i), &n, nullptr, nullptr, nullptr), S_OK);
    std::string s = narrow(n);
    SysFreeString(n);
    return s;
  }
  // The caller owns the returned reference and must release it. A failed lookup is recorded as a
  // test failure and returns null, so callers assert on the pointer before using it.
  ITypeInfo* info(const GUID& id) {
    ITypeInfo* ti = nullptr;
    EXPECT_EQ(lib_->GetTypeInfoOfGuid(id, &ti), S_OK);
    return ti;
  }
  ITypeLib* lib_ = nullptr;
};

TEST_F(TypeLibrary, TypesInOrderWithTheirIdentifiers) {
  const char* names[] = {"IInputMSG",        "IWinMSG",         "CAxCtlServer",     "IWinSurface",
                         "IAxCtlServer",      "IRunnableCall",   "ICallbackSupport", "OleDoc",
                         "IOleDoc",          "IOleCommandTarget", "_tagOLECMD",     "_tagOLECMDTEXT",
                         "EOleDocMenuMode",  "AxCreator",       "IAxCreator",       "Custom_Errors_IOleDoc",
                         "Custom_Errors_IAxCtlServer"};
  const UINT count = sizeof names / sizeof names[0];
  ASSERT_EQ(lib_->GetTypeInfoCount(), count);
  for (UINT i = 0; i < count; ++i) EXPECT_EQ(name(i), names[i]) << i;
  TLIBATTR* la = nullptr;
  ASSERT_EQ(lib_->GetLibAttr(&la), S_OK);
  EXPECT_TRUE(la->guid == LIBID_QbridgeAx);
  EXPECT_EQ(la->wMajorVerNum, 2);
  EXPECT_EQ(la->wMinorVerNum, 0);
  lib_->ReleaseTLibAttr(la);
}

TEST_F(TypeLibrary, SlotsAndDispatchIdsOfTheControlHost) {
  struct Case {
    const GUID* iid;
    MEMBERID memid;
    INVOKEKIND kind;
    // Counted from 0 with the inherited methods included: IUnknown takes 0 to 2 and IDispatch 3 to
    // 6, so IWinSurface's own methods start at 7. A property's get and put take two slots but
    // share one id, so slots run ahead of ids: in IOleDoc, id 0x60030000 has slots 17 and 18, and
    // 0x60030001 has 19.
    int slot;
    int params;
  } cases[] = {
      {&IID_IWinSurface, 0x60020000, INVOKE_FUNC, 7, 1},      // SetParent
      {&IID_IWinSurface, 0x60020007, INVOKE_FUNC, 14, 8},     // Clip
      {&IID_IWinSurface, 0x60020009, INVOKE_PROPERTYGET, 16, 0},  // hwnd (the dispatch view)
      {&IID_IAxCtlServer, 0x60030000, INVOKE_FUNC, 17, 3},    // Create
      {&IID_IAxCtlServer, 0x60030001, INVOKE_FUNC, 18, 4},    // CreateEx
      {&IID_IAxCtlServer, 0x60030005, INVOKE_PROPERTYGET, 22, 0},  // UnmarshalledRawContainer
      {&IID_IWinMSG, 0x60020007, INVOKE_PROPERTYGET, 14, 0},  // Shift
      {&IID_IRunnableCall, -1, INVOKE_FUNC, 3, 2},            // Call, its only method
      {&IID_IOleDoc, 0x60030000, INVOKE_PROPERTYGET, 17, 0},  // OleCommandTarget
      {&IID_IOleDoc, 0x60030000, INVOKE_PROPERTYPUT, 18, 1},
      {&IID_IOleDoc, 0x60030001, INVOKE_FUNC, 19, 1},         // CreateNew
      {&IID_IOleDoc, 0x60030003, INVOKE_FUNC, 21, 3},         // Open
      {&IID_IOleDoc, 0x60030005, INVOKE_PROPERTYPUT, 23, 1},  // Toolbars
      {&IID_IOleDoc, 0x60030005, INVOKE_PROPERTYGET, 24, 0},
      {&IID_IOleDoc, 0x60030008, INVOKE_FUNC, 27, 2},         // Save
      {&IID_IOleDoc, 0x60030009, INVOKE_PROPERTYPUT, 29, 1},  // MenuMode
      {&IID_IOleDoc, 0x6003000A, INVOKE_FUNC, 30, 1},         // AppActivate
  };
  for (const auto& c : cases) {
    ITypeInfo* ti = info(*c.iid);
    ASSERT_NE(ti, nullptr);
    TYPEATTR* ta = nullptr;
    ASSERT_EQ(ti->GetTypeAttr(&ta), S_OK);
    bool found = false;
    for (UINT f = 0; f < ta->cFuncs; ++f) {
      FUNCDESC* fd = nullptr;
      ASSERT_EQ(ti->GetFuncDesc(f, &fd), S_OK);
      // The kind is compared too, because a getter and a putter have the same id. An id of -1
      // accepts every method of that kind, which is exact only for an interface with a single
      // method.
      if ((fd->memid == c.memid || c.memid == -1) && fd->invkind == c.kind) {
        found = true;
        // oVft is a byte offset, so the slot is scaled by the pointer size: slot 14 is 112 with
        // 8-byte pointers and 56 with 4-byte ones.
        EXPECT_EQ(fd->oVft, c.slot * static_cast<int>(sizeof(void*))) << std::hex << c.memid;
        EXPECT_EQ(fd->cParams, c.params) << std::hex << c.memid;
      }
      ti->ReleaseFuncDesc(fd);
    }
    // Without this, an id absent from the type would skip both comparisons and the case would
    // pass.
    EXPECT_TRUE(found) << std::hex << c.memid;
    ti->ReleaseTypeAttr(ta);
    ti->Release();
  }
}

TEST_F(TypeLibrary, CoclassAndErrors) {
  ITypeInfo* co = info(CLSID_CAxCtlServer);
  ASSERT_NE(co, nullptr);
  TYPEATTR* ta = nullptr;
  ASSERT_EQ(co->GetTypeAttr(&ta), S_OK);
  EXPECT_EQ(ta->wTypeFlags & TYPEFLAG_FCANCREATE, 0);
  ASSERT_EQ(ta->cImplTypes, 4);
  const GUID* want[] = {&IID_IAxCtlServer, &IID_IWinSurface, &IID_IRunnableCall, &DIID_IInputMSG};
  // Matched to want by position. The default flag appears twice because a coclass has one default
  // among the interfaces it implements and another among the event sources it calls.
  const int flags[] = {IMPLTYPEFLAG_FDEFAULT, 0, 0, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE};
  for (UINT i = 0; i < 4; ++i) {
    HREFTYPE ref = 0;
    // This yields only a handle, which has meaning within co and must be resolved there by
    // GetRefTypeInfo.
    ASSERT_EQ(co->GetRefTypeOfImplType(i, &ref), S_OK);
    ITypeInfo* it = nullptr;
    ASSERT_EQ(co->GetRefTypeInfo(ref, &it), S_OK);
    TYPEATTR* ia = nullptr;
    ASSERT_EQ(it->GetTypeAttr(&ia), S_OK);
    EXPECT_TRUE(ia->guid == *want[i]) << i;
    it->ReleaseTypeAttr(ia);
    it->Release();
    // Starts at a value that is not expected anywhere, so the 0 of the two middle entries must
    // come from the call.
    INT f = -1;
    ASSERT_EQ(co->GetImplTypeFlags(i, &f), S_OK);
    EXPECT_EQ(f, flags[i]) << i;
  }
  co->ReleaseTypeAttr(ta);
  co->Release();
  EXPECT_EQ(static_cast<uint32_t>(E_ALREADYHOSTED), 0x800403EBu);
  EXPECT_EQ(static_cast<uint32_t>(E_HOSTFAIL), 0x800403EAu);
  EXPECT_EQ(static_cast<uint32_t>(E_NOCONTROL), 0x800403E9u);
}

TEST_F(TypeLibrary, DocumentContainerTypes) {
  struct Flags {
    const GUID* guid;
    TYPEKIND kind;
    // Every bit in set must be present and every bit in clear absent; 0 in either checks nothing.
    WORD set, clear;
    const char* help;
  } types[] = {
      {&CLSID_OleDoc, TKIND_COCLASS, TYPEFLAG_FHIDDEN, TYPEFLAG_FCANCREATE, nullptr},
      // A dual interface comes as its dispatch view.
      {&IID_IOleDoc, TKIND_DISPATCH, TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE, 0,
       "IOleDoc Interface"},
      {&DIID_ICallbackSupport, TKIND_DISPATCH, TYPEFLAG_FDISPATCHABLE, 0, "Support callback for active OLE Frame "},
      {&GUID_EOleDocMenuMode, TKIND_ENUM, 0, 0, "Modus for menu support on Ole Document"},
      {&GUID_Custom_Errors_IOleDoc, TKIND_ENUM, 0, 0, "Custom errors supported for IOleDoc"},
  };
  for (const auto& t : types) {
    ITypeInfo* ti = info(*t.guid);
    ASSERT_NE(ti, nullptr);
    TYPEATTR* ta = nullptr;
    ASSERT_EQ(ti->GetTypeAttr(&ta), S_OK);
    EXPECT_EQ(ta->typekind, t.kind);
    EXPECT_EQ(ta->wTypeFlags & t.set, t.set);
    EXPECT_EQ(ta->wTypeFlags & t.clear, 0);
    ti->ReleaseTypeAttr(ta);
    BSTR help = nullptr;
    ASSERT_EQ(ti->GetDocumentation(MEMBERID_NIL, nullptr, &help, nullptr, nullptr), S_OK);
    EXPECT_EQ(narrow(help), t.help ? t.help : "");
    SysFreeString(help);
    ti->Release();
  }
  // The sink's two methods, and the errors with their help texts.
  ITypeInfo* sink = info(DIID_ICallbackSupport);
  ASSERT_NE(sink, nullptr);
  struct Member {
    MEMBERID id;
    const char* name;
    const char* help;
  } members[] = {{4, "OnSetMenu", "New menu present"}, {5, "OnActivate", "Mouse aktivation"}};
  for (const auto& m : members) {
    BSTR name = nullptr, help = nullptr;
    ASSERT_EQ(sink->GetDocumentation(m.id, &name, &help, nullptr, nullptr), S_OK);
    EXPECT_EQ(narrow(name), m.name);
    EXPECT_EQ(narrow(help), m.help);
    SysFreeString(name);
    SysFreeString(help);
  }
  sink->Release();
  EXPECT_EQ(static_cast<uint32_t>(E_INVALIDPROGID), 0x80049401u);
  EXPECT_EQ(static_cast<uint32_t>(E_INVALID_DOC_SERVER), 0x80049402u);
  EXPECT_EQ(static_cast<uint32_t>(E_INVALID_COMMAND), 0x80049403u);
  EXPECT_EQ(static_cast<uint32_t>(E_DOC_READONLY), 0x80049404u);
  EXPECT_EQ(static_cast<uint32_t>(E_MIPP_MISSING), 0x80049405u);
  EXPECT_EQ(eOleDocMenuMode_Disable, 0);
  EXPECT_EQ(eOleDocMenuMode_Internal, 1);
  EXPECT_EQ(eOleDocMenuMode_External, 2);
}

// An IRunnableCall on the host thread that runs the callback at once (as a hosted control does).
class Runner final : public IRunnableCall {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override {
    if (iid == IID_IUnknown || iid == IID_IRunnableCall) {
      *ppv = static_cast<IRunnableCall*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The count is kept in a local, since refs_ is gone once the object deletes itself.
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT STDMETHODCALLTYPE Call(LONG callback, VARIANT_BOOL) override {
    if (!callback) return E_INVALIDARG;
    // Goes through uint32_t so that an address with the top bit set is not sign-extended:
    // 0xF7001000 arrives as a negative LONG and would otherwise widen to 0xFFFFFFFFF7001000 in a
    // 64-bit process. The address must fit in 32 bits. Run finishes before Call returns.
    reinterpret_cast<IRunnableCallback*>(static_cast<uintptr_t>(static_cast<uint32_t>(callback)))->Run();
    return S_OK;
  }

 private:
  // Starts at 1 for the creator's reference, which MakeRunner::Create passes on without another
  // AddRef.
  std::atomic<ULONG> refs_{1};
};

class MakeRunner final : public CCreateCtx {
 public:
  MakeRunner() : CCreateCtx(IID_IRunnableCall) {}
  HRESULT Create(IUnknown** object) override {
    *object = new Runner;
    return S_OK;
  }
};

struct Probe : IRunnableCallback {
  void Run() override { ranOn = GetCurrentThreadId(); }
  // Written on the host thread and read on the test thread; 0 means Run has not happened.
  std::atomic<DWORD> ranOn{0};
};

TEST(RunnableCallProxy, MarshalledFromTheTypeLibraryItRunsOnTheHostThread) {
  // mkdtemp fills in the X's in place, so this must be a writable array, and it then holds the
  // path removed at the end.
  char tmpl[] = "/tmp/qbridgeax-tlb-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  setenv("VORN_WINDIR", tmpl, 1);
  ITypeLib* lib = nullptr;
  ASSERT_EQ(LoadTypeLib(wide(QBRIDGEAX_TLB).c_str(), &lib), S_OK);
  // Has to come before the interface crosses threads, because the proxy is built from the
  // registered description.
  ASSERT_EQ(RegisterTypeLib(lib, wide(QBRIDGEAX_TLB).c_str(), nullptr), S_OK);
  lib->Release();

  ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
  CSTAThreadHolder holder;
  DWORD tid = 0;
  ASSERT_EQ(StartThread(holder, &tid), S_OK);
  IRunnableCall* call = nullptr;
  {
    auto req = std::make_shared<MakeRunner>();
    ASSERT_EQ(PostRequest(tid, req), S_OK);
    ASSERT_EQ(WaitForInterface(*req, INFINITE, IID_IRunnableCall, reinterpret_cast<void**>(&call)), S_OK);
  }
  ASSERT_NE(call, nullptr);
  Probe probe;
  EXPECT_EQ(call->Call(static_cast<LONG>(reinterpret_cast<uintptr_t>(&probe)), VARIANT_FALSE), S_OK);
  EXPECT_EQ(probe.ranOn.load(), tid);
  // Rules out that the host and test threads are the same, in which case the check above would
  // prove no crossing.
  EXPECT_NE(tid, GetCurrentThreadId());
  EXPECT_EQ(call->Call(0, VARIANT_TRUE), E_INVALIDARG);
  // Released while COM is still initialised on this thread, since the proxy belongs to its
  // apartment.
  call->Release();
  // Nothing was registered, so the thread stays; it ends with the process.
  CoUninitialize();
  std::filesystem::remove_all(tmpl);
}

}  // namespace
