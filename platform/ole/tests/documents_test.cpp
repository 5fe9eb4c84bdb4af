// The document server comsrv_doc through a container's calls: new and loaded documents, the
// running lock, saving into a compound file and back, the class of files, file monikers,
// automatic conversion and the toolbar command.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "comsrv_doc.h"
#include "win/ole.h"
#include "win/registry.h"

using namespace win;

// The drawing layer's SIZE (win/gdi.h, not in every tree), which IOleInPlaceSite::Scroll takes by value.
namespace win {
// Drives the document server through the COM calls a container makes and compares results, stored
// text and the server's call log. The fixture gives each test its own temporary directory,
// registers the server and then initialises COM. Tests create objects by class or moniker, reach
// the text through IDispatch, and read the log with logTake, which also empties it, so a test
// discards old entries before the part it checks. Site and DocSite play the container's side; both
// live on the stack, so an object must let go of them before the test returns.
struct SIZE {
  LONG cx;
  LONG cy;
};
}  // namespace win

namespace {

// Widens byte by byte, which is right for ASCII, as in the test's paths.
std::u16string wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

std::string logTake() {
  // RTLD_NOLOAD gives a handle just when the server is already in the process, so reading the log
  // does not load it; otherwise the log counts as empty. dlclose below gives back this extra
  // handle.
  void* h = dlopen(COMSRV_DOC, RTLD_NOW | RTLD_NOLOAD);
  if (!h) return {};
  auto take = reinterpret_cast<comsrv::DocLogTakeFn>(dlsym(h, "comsrv_doc_log_take"));
  char* s = take ? take() : nullptr;
  // The text is copied first, because the returned block belongs to the caller and is freed on the
  // next line.
  std::string r = s ? s : "";
  free(s);
  dlclose(h);
  return r;
}

// A client site written for the test: counts SaveObject.
struct Site : IOleClientSite {
  int saves = 0;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_IOleClientSite) *ppv = this;
    return *ppv ? S_OK : E_NOINTERFACE;
  }
  // Fixed counts, since the site's lifetime is that of the test's local variable and no Release
  // may delete it.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  // The comma expression counts the call and then yields S_OK.
  HRESULT STDMETHODCALLTYPE SaveObject() override { return ++saves, S_OK; }
  HRESULT STDMETHODCALLTYPE GetMoniker(DWORD, DWORD, IMoniker** m) override { return *m = nullptr, E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetContainer(IOleContainer** c) override { return *c = nullptr, E_NOINTERFACE; }
  HRESULT STDMETHODCALLTYPE ShowObject() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnShowWindow(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE RequestNewObjectLayout() override { return E_NOTIMPL; }
};

// Calls a member by name with one argument or none: the name is turned into a DISPID, then
// invoked. An unknown name returns the lookup's error without a call.
HRESULT invoke(IDispatch* d, const char16_t* name, WORD flags, VARIANT* arg, VARIANT* result) {
  DISPID id = 0;
  LPOLESTR n = const_cast<LPOLESTR>(name);
  HRESULT hr = d->GetIDsOfNames(GUID_NULL, &n, 1, 0, &id);
  if (FAILED(hr)) return hr;
  DISPID put = DISPID_PROPERTYPUT;
  DISPPARAMS p{arg, nullptr, arg ? 1u : 0u, 0};
  // A property put must pass its value as an argument named DISPID_PROPERTYPUT. put is a local of
  // this function so that the pointer stays valid through Invoke. The test is for equality, so the
  // combined method and get flags used for "Item" pass no named argument.
  if (flags == DISPATCH_PROPERTYPUT) p.rgdispidNamedArgs = &put, p.cNamedArgs = 1;
  return d->Invoke(id, GUID_NULL, 0, flags, &p, result, nullptr, nullptr);
}

std::string text(IUnknown* doc) {
  IDispatch* d = nullptr;
  // Returns a marker instead of asserting, so a failed comparison in the caller shows which step
  // went wrong.
  if (FAILED(doc->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&d)))) return "<no dispatch>";
  VARIANT r;
  VariantInit(&r);
  HRESULT hr = invoke(d, u"Text", DISPATCH_PROPERTYGET, nullptr, &r);
  // The result variant owns its string, so the dispatch pointer can go before the text is read.
  d->Release();
  std::string out;
  // A failed call or a result that is no string leaves out empty. Each character is cut to one
  // byte, enough for the ASCII texts used here.
  if (SUCCEEDED(hr) && r.vt == VT_BSTR)
    for (OLECHAR* c = r.bstrVal; *c; ++c) out += static_cast<char>(*c);
  VariantClear(&r);
  return out;
}

void setText(IUnknown* doc, const char16_t* value) {
  IDispatch* d = nullptr;
  ASSERT_EQ(doc->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&d)), S_OK);
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(value);
  EXPECT_EQ(invoke(d, u"Text", DISPATCH_PROPERTYPUT, &v, nullptr), S_OK);
  // Arguments stay the caller's property in Invoke, so the string allocated above is freed here.
  VariantClear(&v);
  d->Release();
}

class Documents : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the X
    // characters.
    char tmpl[] = "/tmp/ole-doc-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Set before the registration command runs, since the child process inherits the environment
    // and must use the same directory as the test.
    setenv("VORN_WINDIR", dir_.c_str(), 1);
    std::string emulator = COMSRV_EMULATOR;
    // Without an emulator the registration program runs directly; with one, the emulator comes
    // first and takes the program as its argument. The quotes keep paths with spaces whole.
    std::string cmd = (emulator.empty() ? "" : "'" + emulator + "' ") + "'" + COMSRV_REGISTER + "' '" + COMSRV_DOC +
                      "' 2>/dev/null";
    int st = std::system(cmd.c_str());
    // std::system returns a wait status, not the exit code, so both macros are needed: the command
    // must have ended normally, and with 0.
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
  }
  void TearDown() override {
    // COM is shut down while the directory still exists; the files go afterwards.
    CoUninitialize();
    std::error_code ec;
    // The overload with an error code does not throw, so a failed removal does not end the test
    // run.
    std::filesystem::remove_all(dir_, ec);
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  void writeFile(const std::string& name, const std::string& bytes) {
    // The temporary stream is closed at the end of the statement, so the whole file is written
    // when the next call opens it.
    std::ofstream(path(name), std::ios::binary) << bytes;
  }
  // The object storage of a new document: a sub-storage of a temporary root, with the class.
  void objectStorage(IStorage** root, IStorage** sub, const CLSID& clsid) {
    // With no name, a temporary file backs the root. The caller owns both storages and releases
    // the sub-storage first.
    ASSERT_EQ(StgCreateDocfile(nullptr, 0x4011012, 0, root), S_OK);
    ASSERT_EQ((*root)->CreateStorage(u"QbxOleDoc0_1", 0x10012, 0, 0, sub), S_OK);
    // OleDoAutoConvert and ReadClassStg take the class from this mark, so it is written even
    // before a document is stored.
    ASSERT_EQ(WriteClassStg(*sub, clsid), S_OK);
  }
  std::string dir_;
};

TEST_F(Documents, NewDocumentRunsAndTheLastUnlockClosesIt) {
  IStorage *root = nullptr, *sub = nullptr;
  objectStorage(&root, &sub, comsrv::CLSID_Doc);
  CLSID conv{};
  // With no conversion registered the call fails, yet still hands back the class it was asked
  // about.
  EXPECT_EQ(OleGetAutoConvert(comsrv::CLSID_Doc, &conv), REGDB_E_KEYMISSING);
  EXPECT_EQ(conv, comsrv::CLSID_Doc);

  IOleObject* obj = nullptr;
  ASSERT_EQ(CoCreateInstance(comsrv::CLSID_Doc, nullptr, CLSCTX_INPROC, IID_IOleObject, reinterpret_cast<void**>(&obj)), S_OK);
  DWORD misc = 99;
  ASSERT_EQ(obj->GetMiscStatus(DVASPECT_CONTENT, &misc), S_OK);
  // With this bit clear, the container may initialise the object before giving it a site, which is
  // the order used below.
  EXPECT_EQ(misc & OLEMISC_SETCLIENTSITEFIRST, 0u);
  IPersistStorage* ps = nullptr;
  ASSERT_EQ(obj->QueryInterface(IID_IPersistStorage, reinterpret_cast<void**>(&ps)), S_OK);
  // The new document gets its storage before OleRun; the log at the end fixes this order.
  ASSERT_EQ(ps->InitNew(sub), S_OK);
  ASSERT_EQ(OleRun(obj), S_OK);
  Site site;
  ASSERT_EQ(obj->SetClientSite(&site), S_OK);
  ASSERT_EQ(obj->SetHostNames(u"qbxJNIOleDocContainer", u"qbxOleDocumentContainer:OLEDoc"), S_OK);
  // This lock is what the unlock further down undoes. The arguments appear in the log as
  // LockRunning(1,0).
  ASSERT_EQ(OleLockRunning(obj, TRUE, FALSE), S_OK);
  IRunnableObject* run = nullptr;
  ASSERT_EQ(obj->QueryInterface(IID_IRunnableObject, reinterpret_cast<void**>(&run)), S_OK);
  EXPECT_TRUE(run->IsRunning());

  // Close: no save, site removed, the last unlock closes.
  EXPECT_EQ(obj->Close(OLECLOSE_NOSAVE), S_OK);
  // Takes the stack-based site away from the object before the last unlock makes it close once
  // more.
  EXPECT_EQ(obj->SetClientSite(nullptr), S_OK);
  // The second TRUE asks that the last unlock close the object. That shows in the log as Close(0)
  // straight after LockRunning(0,1), with no call to Close from the test.
  EXPECT_EQ(OleLockRunning(obj, FALSE, TRUE), S_OK);
  EXPECT_FALSE(run->IsRunning());
  run->Release();
  ps->Release();
  obj->Release();
  // Read after the last of the three interface pointers is released, so that "Destroy" is part of
  // the log. Close(1) is the test's own call with OLECLOSE_NOSAVE.
  EXPECT_EQ(logTake(),
            "Create\nInitNew\nRun\nSetClientSite\n"
            "SetHostNames qbxJNIOleDocContainer qbxOleDocumentContainer:OLEDoc\nLockRunning(1,0)\n"
            "Close(1)\nSetClientSite(null)\nLockRunning(0,1)\nClose(0)\nDestroy\n");
  EXPECT_EQ(site.saves, 0);
  sub->Release();
  root->Release();
}

TEST_F(Documents, SavedWithItsClassLoadsBackEqualAndNamesItsClass) {
  IStorage *root = nullptr, *sub = nullptr;
  objectStorage(&root, &sub, comsrv::CLSID_Doc);
  IPersistStorage* ps = nullptr;
  ASSERT_EQ(CoCreateInstance(comsrv::CLSID_Doc, nullptr, CLSCTX_INPROC, IID_IPersistStorage, reinterpret_cast<void**>(&ps)), S_OK);
  ASSERT_EQ(ps->InitNew(sub), S_OK);
  setText(ps, u"measured plane, 12 points");
  // S_OK from IsDirty means changed; an unchanged document would answer S_FALSE.
  EXPECT_EQ(ps->IsDirty(), S_OK);
  // TRUE says that this is the storage the document was initialised with. Save leaves the document
  // waiting until SaveCompleted; the null there means that it keeps its present storage.
  ASSERT_EQ(ps->Save(sub, TRUE), S_OK);
  ASSERT_EQ(ps->SaveCompleted(nullptr), S_OK);
  ASSERT_EQ(sub->Commit(STGC_DEFAULT), S_OK);

  // The container's save: a new compound file with the class, the object storage copied in.
  std::u16string name = wide(path("plane.cdoc"));
  IStorage* file = nullptr;
  ASSERT_EQ(StgCreateDocfile(name.c_str(), 0x11012, 0, &file), S_OK);
  ASSERT_EQ(WriteClassStg(file, comsrv::CLSID_Doc), S_OK);
  ASSERT_EQ(sub->CopyTo(0, nullptr, nullptr, file), S_OK);
  // The file was opened for transacted use by name, and the copied contents must be committed
  // before the release.
  ASSERT_EQ(file->Commit(STGC_OVERWRITE), S_OK);
  // Released before the path is opened again below, so the second half of the test reads what
  // reached the disk and not a live storage.
  file->Release();
  ps->Release();
  sub->Release();
  root->Release();

  CLSID c{};
  ASSERT_EQ(GetClassFile(name.c_str(), &c), S_OK);
  EXPECT_EQ(c, comsrv::CLSID_Doc);

  ASSERT_EQ(StgOpenStorage(name.c_str(), nullptr, 0x10022, nullptr, 0, &file), S_OK);
  ASSERT_EQ(ReadClassStg(file, &c), S_OK);
  EXPECT_EQ(c, comsrv::CLSID_Doc);
  // Creates the object from the class read out of the file, as a container does that knows just
  // the path.
  ASSERT_EQ(CoCreateInstance(c, nullptr, CLSCTX_INPROC, IID_IPersistStorage, reinterpret_cast<void**>(&ps)), S_OK);
  ASSERT_EQ(ps->Load(file), S_OK);
  // The text has gone through the sub-storage, the copy and the reopened file, so equality here
  // covers the whole round trip.
  EXPECT_EQ(text(ps), "measured plane, 12 points");
  ps->Release();
  file->Release();
}

TEST_F(Documents, ClassOfFiles) {
  // A compound file whose class is empty falls back to its extension.
  IStorage* stg = nullptr;
  std::u16string blank = wide(path("blank.cdoc"));
  ASSERT_EQ(StgCreateDocfile(blank.c_str(), 0x11012, 0, &stg), S_OK);
  // Nothing sets a class on this storage, so its stored class stays empty.
  ASSERT_EQ(stg->Commit(STGC_DEFAULT), S_OK);
  stg->Release();
  // Copied after the storage is released. The same bytes under two extensions show that the
  // extension decides once the stored class is empty.
  std::filesystem::copy_file(path("blank.cdoc"), path("blank.zzq"));
  writeFile("notes.cdoc", "plain text");
  writeFile("notes.zzq", "plain text");
  writeFile("noext", "plain text");
  // Long enough to hold more than a compound file's 512-byte header. The signature marks the file
  // as compound, so its broken contents must give an error, although the extension .cdoc would
  // name a class for plain text.
  std::string damaged(608, '\x01');
  damaged.replace(0, 8, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);  // the signature, then nonsense
  writeFile("damaged.cdoc", damaged);
  std::filesystem::create_directory(path("folder.cdoc"));
  struct Case {
    const char* name;
    HRESULT hr;
    CLSID clsid;
  } cases[] = {
      {"notes.cdoc", S_OK, comsrv::CLSID_Doc},           {"blank.cdoc", S_OK, comsrv::CLSID_Doc},
      {"notes.zzq", MK_E_INVALIDEXTENSION, GUID_NULL},   {"blank.zzq", MK_E_INVALIDEXTENSION, GUID_NULL},
      {"noext", MK_E_INVALIDEXTENSION, GUID_NULL},       {"missing.cdoc", MK_E_CANTOPENFILE, GUID_NULL},
      {"folder.cdoc", MK_E_CANTOPENFILE, GUID_NULL},     {"damaged.cdoc", MK_E_CANTOPENFILE, GUID_NULL},
  };
  for (const Case& k : cases) {
    // Starts from a real class, so the comparison with GUID_NULL proves that a failing call clears
    // the result.
    CLSID c = comsrv::CLSID_DocOld;
    std::u16string n = wide(path(k.name));
    EXPECT_EQ(GetClassFile(n.c_str(), &c), k.hr) << k.name;
    EXPECT_EQ(c, k.clsid) << k.name;
  }
}

TEST_F(Documents, FileMonikerBindsItsOwnPath) {
  writeFile("notes.cdoc", "from a plain file");
  std::u16string name = wide(path("notes.cdoc"));
  IMoniker* mk = nullptr;
  ASSERT_EQ(CreateFileMoniker(name.c_str(), &mk), S_OK);
  IBindCtx* bc = nullptr;
  ASSERT_EQ(CreateBindCtx(0, &bc), S_OK);
  // The mode differs from the context's default, so the log can show that it came from these
  // options: 0x10022 is 65570 in decimal.
  BIND_OPTS o{sizeof(BIND_OPTS), BIND_MAYBOTHERUSER, 0x10022, 0};
  ASSERT_EQ(bc->SetBindOptions(&o), S_OK);
  // The display name is the path unchanged, in task memory that the test frees.
  LPOLESTR shown = nullptr;
  ASSERT_EQ(mk->GetDisplayName(bc, nullptr, &shown), S_OK);
  EXPECT_EQ(std::u16string(shown), name);
  CoTaskMemFree(shown);

  // Drops earlier entries, so the next comparison covers the binding alone.
  logTake();
  IPersistStorage* ps = nullptr;
  // Asks for an interface other than IPersistFile: the moniker loads through IPersistFile and then
  // queries for this one.
  ASSERT_EQ(mk->BindToObject(bc, nullptr, IID_IPersistStorage, reinterpret_cast<void**>(&ps)), S_OK);
  EXPECT_EQ(logTake(), "Create\nFile.Load(65570)\n");
  EXPECT_EQ(text(ps), "from a plain file");
  // Saved into an object storage, as a container keeps it.
  IStorage *root = nullptr, *sub = nullptr;
  objectStorage(&root, &sub, comsrv::CLSID_Doc);
  // FALSE, because the document came from a plain file and this storage is not the one it was
  // loaded from.
  EXPECT_EQ(ps->Save(sub, FALSE), S_OK);
  EXPECT_EQ(ps->SaveCompleted(nullptr), S_OK);
  // The context still holds the document it registered, until bc is released further down.
  ps->Release();
  sub->Release();
  root->Release();

  // Not a compound file: no storage. Other interfaces than IStorage: none.
  IStorage* stg = nullptr;
  // The file exists but is not a compound file; the moniker passes StgOpenStorage's code through.
  EXPECT_EQ(mk->BindToStorage(bc, nullptr, IID_IStorage, reinterpret_cast<void**>(&stg)), STG_E_FILEALREADYEXISTS);
  EXPECT_EQ(mk->BindToStorage(bc, nullptr, IID_IStream, reinterpret_cast<void**>(&stg)), E_NOINTERFACE);
  // BindToStorage clears the result before its checks, so both failures leave it null.
  EXPECT_EQ(stg, nullptr);
  DWORD hash = 0;
  EXPECT_EQ(mk->Hash(&hash), E_NOTIMPL);
  EXPECT_EQ(mk->IsEqual(mk), E_NOTIMPL);
  IMoniker* other = nullptr;
  // Any left moniker is refused, here the moniker itself, because monikers cannot be composed.
  EXPECT_EQ(mk->BindToObject(bc, mk, IID_IUnknown, reinterpret_cast<void**>(&other)), E_NOTIMPL);
  bc->Release();
  mk->Release();

  // A compound file binds to its storage with the bind context's mode.
  IStorage* made = nullptr;
  std::u16string doc = wide(path("doc.cdoc"));
  ASSERT_EQ(StgCreateDocfile(doc.c_str(), 0x11012, 0, &made), S_OK);
  ASSERT_EQ(WriteClassStg(made, comsrv::CLSID_Doc), S_OK);
  ASSERT_EQ(made->Commit(STGC_DEFAULT), S_OK);
  made->Release();
  // mk and bc were released above, so the variables are free for a new pair with the same options.
  ASSERT_EQ(CreateFileMoniker(doc.c_str(), &mk), S_OK);
  ASSERT_EQ(CreateBindCtx(0, &bc), S_OK);
  ASSERT_EQ(bc->SetBindOptions(&o), S_OK);
  ASSERT_EQ(mk->BindToStorage(bc, nullptr, IID_IStorage, reinterpret_cast<void**>(&stg)), S_OK);
  CLSID c{};
  EXPECT_EQ(ReadClassStg(stg, &c), S_OK);
  EXPECT_EQ(c, comsrv::CLSID_Doc);
  // One of two references; the other belongs to the context and ends with its release on the next
  // line.
  stg->Release();
  bc->Release();
  mk->Release();

  // Unknown class, missing file.
  writeFile("x.zzq", "?");
  std::u16string unknown = wide(path("x.zzq")), missing = wide(path("gone.cdoc"));
  IUnknown* unk = nullptr;
  ASSERT_EQ(CreateFileMoniker(unknown.c_str(), &mk), S_OK);
  // Binding without a context is allowed. The error comes from the class lookup, before any object
  // is created.
  EXPECT_EQ(mk->BindToObject(nullptr, nullptr, IID_IUnknown, reinterpret_cast<void**>(&unk)), MK_E_INVALIDEXTENSION);
  mk->Release();
  ASSERT_EQ(CreateFileMoniker(missing.c_str(), &mk), S_OK);
  // Creating the moniker succeeded although the file is missing; the error comes with the bind.
  EXPECT_EQ(mk->BindToObject(nullptr, nullptr, IID_IUnknown, reinterpret_cast<void**>(&unk)), MK_E_CANTOPENFILE);
  ASSERT_EQ(CreateBindCtx(0, &bc), S_OK);
  ASSERT_EQ(bc->SetBindOptions(&o), S_OK);
  // The same missing file gives another code here, because BindToStorage goes straight to
  // StgOpenStorage and does not look up a class.
  EXPECT_EQ(mk->BindToStorage(bc, nullptr, IID_IStorage, reinterpret_cast<void**>(&stg)), STG_E_FILENOTFOUND);
  EXPECT_EQ(stg, nullptr);
  bc->Release();
  mk->Release();
  EXPECT_EQ(CreateFileMoniker(u"", &mk), MK_E_SYNTAX);
}

TEST_F(Documents, AutomaticConversionWritesTheNewClass) {
  CLSID c{};
  // The old class names the document class as its successor, and the storage below is marked with
  // the old class on purpose.
  ASSERT_EQ(OleGetAutoConvert(comsrv::CLSID_DocOld, &c), S_OK);
  EXPECT_EQ(c, comsrv::CLSID_Doc);
  IStorage *root = nullptr, *sub = nullptr;
  objectStorage(&root, &sub, comsrv::CLSID_DocOld);
  CLSID now{};
  ASSERT_EQ(OleDoAutoConvert(sub, &now), S_OK);
  EXPECT_EQ(now, comsrv::CLSID_Doc);
  // The new class must be written into the storage, not merely returned in now.
  ASSERT_EQ(ReadClassStg(sub, &c), S_OK);
  EXPECT_EQ(c, comsrv::CLSID_Doc);
  // No conversion registered: the class stays.
  EXPECT_EQ(OleDoAutoConvert(sub, &now), REGDB_E_KEYMISSING);
  ASSERT_EQ(ReadClassStg(sub, &c), S_OK);
  EXPECT_EQ(c, comsrv::CLSID_Doc);
  sub->Release();
  root->Release();

  // A value that is no class id.
  HKEY k = 0;
  char old[39];
  vorn::com::formatGuid(comsrv::CLSID_DocOld, old);
  // RegCreateKeyExA opens the key when it exists, as it does for the old class, so the value below
  // replaces the valid one.
  ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, (std::string("CLSID\\") + old + "\\AutoConvertTo").c_str(), 0, nullptr,
                            0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  const char bad[] = "not a class";
  // sizeof counts the terminating null, which belongs to the data of a REG_SZ value.
  ASSERT_EQ(RegSetValueExA(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(bad), sizeof bad), ERROR_SUCCESS);
  RegCloseKey(k);
  EXPECT_EQ(OleGetAutoConvert(comsrv::CLSID_DocOld, &c), REGDB_E_INVALIDVALUE);
  // c held the new class before this call, so the comparison shows that a bad value gives back the
  // class asked about.
  EXPECT_EQ(c, comsrv::CLSID_DocOld);
}

TEST_F(Documents, HideToolbarsCommandTogglesAndTheWebBarHides) {
  IOleCommandTarget* ct = nullptr;
  ASSERT_EQ(CoCreateInstance(comsrv::CLSID_Doc, nullptr, CLSCTX_INPROC, IID_IOleCommandTarget, reinterpret_cast<void**>(&ct)), S_OK);
  auto status = [&] {
    // The flags start at 0, so the returned bits come from the server alone.
    OLECMD cmd{OLECMDID_HIDETOOLBARS, 0};
    EXPECT_EQ(ct->QueryStatus(nullptr, 1, &cmd, nullptr), S_OK);
    return cmd.cmdf;
  };
  EXPECT_EQ(status(), OLECMDF_SUPPORTED | OLECMDF_ENABLED);
  logTake();
  EXPECT_EQ(ct->Exec(nullptr, OLECMDID_HIDETOOLBARS, OLECMDEXECOPT_PROMPTUSER, nullptr, nullptr), S_OK);
  // The latched flag stands for hidden toolbars: the first Exec sets it and the second clears it.
  EXPECT_EQ(status(), OLECMDF_SUPPORTED | OLECMDF_ENABLED | OLECMDF_LATCHED);
  EXPECT_EQ(ct->Exec(nullptr, OLECMDID_HIDETOOLBARS, OLECMDEXECOPT_PROMPTUSER, nullptr, nullptr), S_OK);
  EXPECT_EQ(status(), OLECMDF_SUPPORTED | OLECMDF_ENABLED);
  // This refused command and the unknown group below leave no line in the log compared at the end.
  EXPECT_EQ(ct->Exec(nullptr, 23, 0, nullptr, nullptr), OLECMDERR_E_NOTSUPPORTED);
  OLECMD cmd{OLECMDID_HIDETOOLBARS, 0};
  EXPECT_EQ(ct->QueryStatus(&IID_IUnknown, 1, &cmd, nullptr), OLECMDERR_E_UNKNOWNGROUP);

  // "CommandBars" "Item"("Web") "Visible" = false.
  IDispatch* doc = nullptr;
  ASSERT_EQ(ct->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&doc)), S_OK);
  VARIANT bars, bar, arg;
  VariantInit(&bars);
  VariantInit(&bar);
  ASSERT_EQ(invoke(doc, u"CommandBars", DISPATCH_PROPERTYGET, nullptr, &bars), S_OK);
  ASSERT_EQ(bars.vt, VT_DISPATCH);
  arg.vt = VT_BSTR;
  arg.bstrVal = SysAllocString(u"Web");
  ASSERT_EQ(invoke(bars.pdispVal, u"Item", DISPATCH_METHOD | DISPATCH_PROPERTYGET, &arg, &bar), S_OK);
  // Frees the string before arg is reused for the boolean; assigning over it would lose the BSTR.
  VariantClear(&arg);
  ASSERT_EQ(bar.vt, VT_DISPATCH);
  arg.vt = VT_BOOL;
  arg.boolVal = VARIANT_FALSE;
  EXPECT_EQ(invoke(bar.pdispVal, u"Visible", DISPATCH_PROPERTYPUT, &arg, nullptr), S_OK);
  // Each variant holds a reference to its object. Clearing both and releasing doc and ct lets the
  // server reach "Destroy" in the log.
  VariantClear(&bar);
  VariantClear(&bars);
  doc->Release();
  ct->Release();
  // 24 is OLECMDID_HIDETOOLBARS and 1 the option passed; hidden follows the toggle. The false
  // boolean is logged as 0.
  EXPECT_EQ(logTake(), "Exec(24,1) hidden=1\nExec(24,1) hidden=0\nCommandBars\nItem(Web)\nVisible=0\nDestroy\n");
}

// A document container's site written for the test: document site, in-place site and frame.
struct DocSite : IOleClientSite, IOleDocumentSite, IOleInPlaceSite, IOleInPlaceFrame {
  // Four LONGs in the order of a RECT, so that a pointer to it can be cast to the RECT pointer the
  // interfaces take.
  struct Rect4 {
    LONG left, top, right, bottom;
  };
  std::vector<std::string> calls;
  IOleObject* object = nullptr;
  IOleDocumentView* view = nullptr;
  IOleInPlaceActiveObject* active = nullptr;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    *ppv = nullptr;
    // IUnknown is reachable through four bases, so the cast picks one, and every request for
    // IUnknown must get that same pointer. The other casts matter too: each base sits at its own
    // offset, and a plain this would give the caller the wrong function table.
    if (riid == IID_IUnknown || riid == IID_IOleClientSite) *ppv = static_cast<IOleClientSite*>(this);
    else if (riid == IID_IOleDocumentSite) *ppv = static_cast<IOleDocumentSite*>(this);
    else if (riid == IID_IOleInPlaceSite || riid == IID_IOleWindow) *ppv = static_cast<IOleInPlaceSite*>(this);
    else if (riid == IID_IOleInPlaceFrame || riid == IID_IOleInPlaceUIWindow) *ppv = static_cast<IOleInPlaceFrame*>(this);
    return *ppv ? S_OK : E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE SaveObject() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetMoniker(DWORD, DWORD, IMoniker** m) override { return *m = nullptr, E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetContainer(IOleContainer** c) override { return *c = nullptr, E_NOINTERFACE; }
  HRESULT STDMETHODCALLTYPE ShowObject() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnShowWindow(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE RequestNewObjectLayout() override { return E_NOTIMPL; }
  // IOleDocumentSite: a new view with this site, UI-activated, placed and shown.
  HRESULT STDMETHODCALLTYPE ActivateMe(IOleDocumentView* given) override {
    calls.push_back("ActivateMe");
    if (given) {
      view = given;
      // The site keeps one reference in view on either path: taken here for a view it was given,
      // or received from CreateView. The test releases it once.
      view->AddRef();
      // A view passed in needs its site set; the other branch gives the site to CreateView.
      view->SetInPlaceSite(this);
    } else {
      IOleDocument* doc = nullptr;
      // Needs object to be set before the verb runs, which the test does by creating the document
      // straight into that field.
      if (FAILED(object->QueryInterface(IID_IOleDocument, reinterpret_cast<void**>(&doc)))) return E_FAIL;
      HRESULT hr = doc->CreateView(this, nullptr, 0, &view);
      doc->Release();
      if (FAILED(hr)) return hr;
    }
    // The view calls back into this site during this call, so OnInPlaceActivate, GetWindowContext
    // and the rest are recorded before ActivateMe returns. Placing and showing come after it.
    HRESULT hr = view->UIActivate(TRUE);
    if (FAILED(hr)) return hr;
    Rect4 r{2, 3, 300, 200};
    view->SetRect(reinterpret_cast<RECT*>(&r));
    return view->Show(TRUE);
  }
  // Reports success with no window, so the tests run without a display.
  HRESULT STDMETHODCALLTYPE GetWindow(HWND* h) override { return *h = nullptr, S_OK; }
  HRESULT STDMETHODCALLTYPE ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CanInPlaceActivate() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnInPlaceActivate() override { return calls.push_back("OnInPlaceActivate"), S_OK; }
  HRESULT STDMETHODCALLTYPE OnUIActivate() override { return calls.push_back("OnUIActivate"), S_OK; }
  HRESULT STDMETHODCALLTYPE GetWindowContext(IOleInPlaceFrame** f, IOleInPlaceUIWindow** d, LPRECT pos, LPRECT clip,
                                             OLEINPLACEFRAMEINFO* info) override {
    calls.push_back("GetWindowContext");
    *f = this;
    *d = nullptr;
    *reinterpret_cast<Rect4*>(pos) = Rect4{0, 0, 320, 240};
    *reinterpret_cast<Rect4*>(clip) = Rect4{0, 0, 320, 240};
    // The caller must fill in cb before the call; the other fields are left as they are.
    EXPECT_EQ(info->cb, sizeof(OLEINPLACEFRAMEINFO));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Scroll(SIZE) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE OnUIDeactivate(BOOL) override { return calls.push_back("OnUIDeactivate"), S_OK; }
  HRESULT STDMETHODCALLTYPE OnInPlaceDeactivate() override { return calls.push_back("OnInPlaceDeactivate"), S_OK; }
  HRESULT STDMETHODCALLTYPE DiscardUndoState() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE DeactivateAndUndo() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnPosRectChange(LPCRECT) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetBorder(LPRECT) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RequestBorderSpace(LPCBORDERWIDTHS) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SetBorderSpace(LPCBORDERWIDTHS) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SetActiveObject(IOleInPlaceActiveObject* a, LPCOLESTR) override {
    calls.push_back(a ? "SetActiveObject" : "SetActiveObject(null)");
    // The new object is referenced before the old one is released, so setting the same object
    // again cannot destroy it. A null argument ends with active empty.
    if (a) a->AddRef();
    if (active) active->Release();
    active = a;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE InsertMenus(HMENU, OLEMENUGROUPWIDTHS*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SetMenu(HMENU, HOLEMENU, HWND) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE RemoveMenus(HMENU) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SetStatusText(LPCOLESTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE EnableModeless(BOOL) override { return S_OK; }
  // S_FALSE means that the key was not handled.
  HRESULT STDMETHODCALLTYPE TranslateAccelerator(MSG*, WORD) override { return S_FALSE; }
};

TEST_F(Documents, ShownThroughItsViewInPlaceAndClosed) {
  IStorage *root = nullptr, *sub = nullptr;
  objectStorage(&root, &sub, comsrv::CLSID_Doc);
  DocSite site;
  ASSERT_EQ(CoCreateInstance(comsrv::CLSID_Doc, nullptr, CLSCTX_INPROC, IID_IOleObject,
                             reinterpret_cast<void**>(&site.object)),
            S_OK);
  IPersistStorage* ps = nullptr;
  ASSERT_EQ(site.object->QueryInterface(IID_IPersistStorage, reinterpret_cast<void**>(&ps)), S_OK);
  ASSERT_EQ(ps->InitNew(sub), S_OK);
  ps->Release();
  // The site must be known to the object before the verb, which calls ActivateMe through it.
  ASSERT_EQ(site.object->SetClientSite(&site), S_OK);
  // Discards the creation and InitNew entries, so the final log starts at DoVerb.
  logTake();
  ASSERT_EQ(site.object->DoVerb(OLEIVERB_SHOW, nullptr, &site, -1, nullptr, nullptr), S_OK);
  // One DoVerb causes this whole sequence. SetActiveObject comes last and fills active, used just
  // below.
  EXPECT_EQ(site.calls, (std::vector<std::string>{"ActivateMe", "OnInPlaceActivate", "GetWindowContext",
                                                  "OnUIActivate", "SetActiveObject"}));
  ASSERT_NE(site.active, nullptr);
  EXPECT_EQ(site.active->OnFrameWindowActivate(TRUE), S_OK);

  // The view's document is the object; closing it as a container does.
  IUnknown* doc = nullptr;
  ASSERT_EQ(site.view->GetDocument(&doc), S_OK);
  IUnknown* identity = nullptr;
  site.object->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity));
  // By COM's identity rule, one object answers IUnknown queries with one pointer, so equal
  // pointers prove that the view's document is the created object.
  EXPECT_EQ(doc, identity);
  doc->Release();
  identity->Release();
  // Empties the record, so that the comparison below holds the closing calls alone.
  site.calls.clear();
  site.view->Show(FALSE);
  site.view->UIActivate(FALSE);
  IOleInPlaceObject* ip = nullptr;
  ASSERT_EQ(site.view->QueryInterface(IID_IOleInPlaceObject, reinterpret_cast<void**>(&ip)), S_OK);
  // By now the view is hidden and its user interface inactive, so just the in-place state is left
  // to end. CloseView follows, and then the site's own reference goes.
  ip->InPlaceDeactivate();
  ip->Release();
  site.view->CloseView(0);
  site.view->Release();
  EXPECT_EQ(site.active, nullptr);  // let go by SetActiveObject(null)
  // The active object is withdrawn before the site hears of the deactivation, and each notice
  // arrives once.
  EXPECT_EQ(site.calls, (std::vector<std::string>{"SetActiveObject(null)", "OnUIDeactivate", "OnInPlaceDeactivate"}));
  // View.UIActivate(0) stands here twice: once from the test and once more after
  // InPlaceDeactivate. The second brings no further OnUIDeactivate to the site.
  EXPECT_EQ(logTake(),
            "DoVerb(-1)\nCreateView\nView.UIActivate(1)\nView.SetRect 2,3,300,200\nView.Show(1)\n"
            "OnFrameWindowActivate(1)\nView.Show(0)\nView.UIActivate(0)\nInPlaceDeactivate\nView.UIActivate(0)\n"
            "View.CloseView\n");
  // Takes the local site away from the object before the last release.
  site.object->SetClientSite(nullptr);
  site.object->Release();
  sub->Release();
  root->Release();
}

}  // namespace
