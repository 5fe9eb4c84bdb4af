// The OLE document container on the host thread against comsrv_doc: new and opened documents,
// saving (read back by olefile and gsf), failures with their error objects, the pictures of the
// container, clicks raised to the single sink, and the toolbar command.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../src/oledoc.h"
#include "comsrv_doc.h"
#include "vorn/comtk.h"
#include "vorn/ui/display.h"
#include "win/registry.h"
#include "win/typeinfo.h"

namespace {
using namespace win;
using namespace qbridgeax;
namespace fs = std::filesystem;

// Each byte becomes one UTF-16 unit, which is right for ASCII text such as the paths and ProgIDs
// of these tests.
std::u16string wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }
// Stops at the first zero or after n characters, whichever comes first. A null pointer gives an
// empty string, so an error object without a source or description can be passed straight in.
std::string narrow(const OLECHAR* s, size_t n = std::string::npos) {
  std::string out;
  for (size_t i = 0; s && i < n && s[i]; ++i) out += static_cast<char>(s[i]);
  return out;
}

// A BSTR for the length of a call.
struct Bstr {
  // Used as a temporary in the argument list, it lives until the whole call expression is done, so
  // the BSTR stays valid during the call. An empty string gives an empty BSTR, not a null one.
  explicit Bstr(const std::string& s) : b(SysAllocString(wide(s).c_str())) {}
  ~Bstr() { SysFreeString(b); }
  operator BSTR() const { return b; }
  BSTR b;
};

// RTLD_NOLOAD finds the server library only if it is already in the process and never loads it.
// Before the host thread has created a server object the result can be null, so callers check it.
template <class Fn>
Fn serverFn(const char* name) {
  void* h = dlopen(COMSRV_DOC, RTLD_NOW | RTLD_NOLOAD);
  if (!h) return nullptr;
  auto fn = reinterpret_cast<Fn>(dlsym(h, name));
  dlclose(h);  // still loaded: the host thread's COM holds it
  return fn;
}

// Taking the log also empties it. Tests therefore call this once and drop the result before the
// step they watch, so that the next call holds the lines of that step alone. The caller owns the
// returned text and frees it.
std::vector<std::string> serverLog() {
  auto take = serverFn<comsrv::DocLogTakeFn>("comsrv_doc_log_take");
  std::vector<std::string> lines;
  if (!take) return lines;
  char* s = take();
  std::istringstream in(s ? s : "");
  free(s);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

bool has(const std::vector<std::string>& log, const std::string& line) {
  return std::find(log.begin(), log.end(), line) != log.end();
}

// A file that cannot be opened reads as an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Returns standard output only and drops the exit status, so a command that fails shows itself as
// a mismatch in the compared text.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// The owner of the host thread: listed while the test runs.
class Owner final : public IInternalBase {
 public:
  ~Owner() { OnFinalRelease(); }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override {
    *ppv = nullptr;
    if (!(iid == IID_IUnknown || iid == IID_IInternalBase)) return E_NOINTERFACE;
    *ppv = static_cast<IInternalBase*>(this);
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The new count is kept in a local variable because refs_ no longer exists once the object has
    // deleted itself.
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

 private:
  // The count starts at one for the creator. That reference belongs to the fixture and is given up
  // by owner_->Release() in TearDown.
  std::atomic<ULONG> refs_{1};
};

// Work for the host thread; an object it gives is listed there.
class OnHost final : public Request {
 public:
  explicit OnHost(std::function<HRESULT(IInternalBase**)> fn) : fn_(std::move(fn)) {}
  // Failures go through finish just as successes do, because onHostListing waits on the request
  // without a time limit and then reads its result.
  HRESULT Execute(IInternalBase** reg) override {
    HRESULT hr = fn_(reg);
    finish(hr);
    return hr;
  }

 private:
  std::function<HRESULT(IInternalBase**)> fn_;
};

// ICallbackSupport's sink: the OnActivate arguments it received.
class Sink final : public IDispatch {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override {
    *ppv = nullptr;
    if (!(iid == IID_IUnknown || iid == IID_IDispatch || iid == DIID_ICallbackSupport)) return E_NOINTERFACE;
    *ppv = this;
    AddRef();
    return S_OK;
  }
  // The count is kept for the tests to look at and never deletes the object, since sinks live on
  // the test's stack. It reads one while the sink is connected and zero after Unadvise.
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override { return *n = 0, S_OK; }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo** t) override { return *t = nullptr, E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID lcid, WORD flags, DISPPARAMS* p, VARIANT*, EXCEPINFO*,
                                   UINT*) override {
    // The whole call shape is checked: member 5, locale 1024 (LOCALE_USER_DEFAULT, 0x400), a
    // method call and one VT_BOOL argument. VARIANT_TRUE is recorded as "right" and VARIANT_FALSE
    // as "left". Any other call is recorded as "unexpected", so it breaks the comparison instead
    // of passing unnoticed.
    if (id == 5 && lcid == 1024 && flags == DISPATCH_METHOD && p && p->cArgs == 1 && p->rgvarg[0].vt == VT_BOOL)
      calls.push_back(p->rgvarg[0].boolVal == VARIANT_TRUE ? "right" : "left");
    else
      calls.push_back("unexpected");
    return S_OK;
  }
  // Filled on the host thread and read on the test thread. The tests go through onHost before they
  // read it, so that the thread has finished its pending work.
  std::vector<std::string> calls;
  std::atomic<ULONG> refs{0};
};

// A sink that answers IDispatch but not ICallbackSupport.
class PlainSink final : public IUnknown {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override {
    *ppv = nullptr;
    // Only IUnknown is answered, so Advise fails with E_NOINTERFACE when it asks this object for
    // the callback interface.
    if (!(iid == IID_IUnknown)) return E_NOINTERFACE;
    *ppv = this;
    return S_OK;
  }
  // The object lives on the stack, so nothing is counted. The fixed values just keep both results
  // above zero.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
};

LRESULT frameProc(HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProc(h, m, w, l); }

// All three channels are equal, so the value reads the same as RGB or BGR.
constexpr uint32_t kFace = 0xF0F0F0;

class OleDocTest : public ::testing::Test {
 protected:
  // The order matters. VORN_WINDIR is set first because the registration command runs as a child
  // process and inherits it. The server is registered before any test asks for it, and the threads
  // are counted before the host thread starts.
  void SetUp() override {
    char tmpl[] = "/tmp/qbx-oledoc-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("VORN_WINDIR", dir_.c_str(), 1);
    std::string emulator = COMSRV_EMULATOR;
    // Each path is quoted for the shell. The emulator is put in front only when one is configured,
    // otherwise the registration program runs directly.
    std::string cmd = (emulator.empty() ? "" : "'" + emulator + "' ") + "'" + COMSRV_REGISTER + "' '" + COMSRV_DOC +
                      "' 2>/dev/null";
    int st = std::system(cmd.c_str());
    // WIFEXITED has to hold before the exit status means anything, so a command ended by a signal
    // fails here as well.
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    fs::create_directory(docs());
    // Counted before StartThread, so TearDown can tell when this test's thread has gone.
    baseline_ = liveHostThreads();
    ASSERT_EQ(StartThread(holder_, &tid_), S_OK);
    owner_ = new Owner;
    ASSERT_TRUE(PostThreadMessage(tid_, contextMessages().msgRegister, 0, reinterpret_cast<LPARAM>(owner_)));
    // The rectangle is 300 wide (310 - 10) and 180 high (190 - 10). The same size comes back as
    // View.SetRect 0,0,300,180 when a document is activated.
    place(RECT{10, 10, 310, 190});
  }
  void TearDown() override {
    // Container and frame are taken down on the thread that made them, the container first because
    // it sits in the frame. Both pointers may still be null if SetUp stopped early.
    onHost([&] {
      if (doc_) {
        doc_->Destroy();
        doc_->Release();
        doc_ = nullptr;
      }
      if (frame_) DestroyWindow(frame_);
      return S_OK;
    });
    serverLog();
    // The switches belong to the server library, not to the fixture. A test that stopped at an
    // assertion between knob(1) and knob(0) would otherwise leave them on for the next one. A null
    // result means the library is not loaded, so there is nothing to reset.
    if (auto knob = serverFn<comsrv::DocFailFileSaveFn>("comsrv_doc_fail_file_save")) knob(0);
    if (auto knob = serverFn<comsrv::DocWithoutPersistFileFn>("comsrv_doc_without_persist_file")) knob(0);
    owner_->Release();
    // The host thread ends by itself some time after the owner is released. The count is polled
    // every millisecond for up to 20000 rounds, about 20 seconds, before the check below reports a
    // thread that stayed.
    for (int i = 0; i < 20000 && liveHostThreads() != baseline_; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(liveHostThreads(), baseline_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Runs fn on the host thread and waits for it.
  HRESULT onHost(std::function<HRESULT()> fn) {
    return onHostListing([&](IInternalBase**) { return fn(); });
  }
  // The caller waits until fn has run, so lambdas may capture the test's local variables by
  // reference. It must not be called on the host thread, which would then wait for itself. If the
  // post fails, that error is returned and fn has not run.
  HRESULT onHostListing(std::function<HRESULT(IInternalBase**)> fn) {
    auto req = std::make_shared<OnHost>(std::move(fn));
    HRESULT hr = PostRequest(tid_, req);
    if (FAILED(hr)) return hr;
    WaitForSingleObject(req->event(), INFINITE);
    return req->result();
  }
  // The host thread's frame window with a container placed in it (listed on the thread).
  void place(const RECT& r) {
    ASSERT_EQ(onHostListing([&](IInternalBase** reg) {
                WNDCLASS wc{};
                wc.lpfnWndProc = &frameProc;
                wc.lpszClassName = "QbxOleDocTestFrame";
                // The result is not looked at because an earlier test may have registered the
                // class already. If the class were really missing, CreateWindowEx would fail and
                // the lambda return E_FAIL.
                RegisterClass(&wc);
                frame_ = CreateWindowEx(0, "QbxOleDocTestFrame", "frame", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                        nullptr, nullptr);
                if (!frame_) return E_FAIL;
                MoveWindow(frame_, 0, 0, 400, 300, FALSE);
                HRESULT hr = CreateOleDoc(frame_, r, &doc_);
                if (FAILED(hr)) return hr;
                IInternalBase* base = nullptr;
                hr = doc_->QueryInterface(IID_IInternalBase, reinterpret_cast<void**>(&base));
                if (SUCCEEDED(hr)) {
                  *reg = base;
                  // The reference from QueryInterface is given back although the pointer has just
                  // been handed out through reg. The object stays alive through doc_, which keeps
                  // its own reference until TearDown.
                  base->Release();
                }
                int32_t h = 0;
                doc_->get_hwnd(&h);
                // The handle passes through uint32_t so that a set top bit is not spread upwards:
                // 0x80000001 stays that value in 64 bits instead of becoming 0xFFFFFFFF80000001.
                hwnd_ = reinterpret_cast<HWND>(static_cast<uintptr_t>(static_cast<uint32_t>(h)));
                return hr;
              }),
              S_OK);
  }
  // The error object the host thread holds now: interface, source and description.
  std::vector<std::string> errorObject() {
    std::vector<std::string> out;
    // Error objects are kept per thread, so the question has to be asked on the host thread.
    // GetErrorInfo also clears the object it hands out, so a second call without a new failure
    // gives an empty vector.
    onHost([&] {
      IErrorInfo* ei = nullptr;
      if (GetErrorInfo(0, &ei) != S_OK || !ei) return S_OK;
      GUID g{};
      ei->GetGUID(&g);
      BSTR src = nullptr, desc = nullptr;
      ei->GetSource(&src);
      ei->GetDescription(&desc);
      out = {g == IID_IOleDoc ? "IOleDoc" : "other", narrow(src), narrow(desc)};
      SysFreeString(src);
      SysFreeString(desc);
      ei->Release();
      return S_OK;
    });
    return out;
  }
  HRESULT createNew(const std::string& progId = comsrv::kDocProgId) {
    return onHost([&] { return doc_->CreateNew(Bstr(progId)); });
  }
  HRESULT open(const std::string& path, bool readOnly, const std::string& progId = "") {
    return onHost([&] { return doc_->Open(Bstr(path), readOnly ? VARIANT_TRUE : VARIANT_FALSE, Bstr(progId)); });
  }
  HRESULT save(const std::string& path, bool overwrite) {
    return onHost([&] { return doc_->Save(Bstr(path), overwrite ? VARIANT_TRUE : VARIANT_FALSE); });
  }
  // The document's "Text" through get_Document (the active object's IDispatch).
  HRESULT text(std::string* out, const std::string* put = nullptr) {
    return onHost([&] {
      IDispatch* d = nullptr;
      HRESULT hr = doc_->get_Document(&d);
      if (FAILED(hr)) return hr;
      // GetIDsOfNames takes a pointer to non-const characters, although the name is only read,
      // hence the cast.
      LPOLESTR name = const_cast<LPOLESTR>(u"Text");
      DISPID id = 0;
      hr = d->GetIDsOfNames(GUID_NULL, &name, 1, 0, &id);
      VARIANT v;
      VariantInit(&v);
      if (SUCCEEDED(hr) && put) {
        v.vt = VT_BSTR;
        v.bstrVal = SysAllocString(wide(*put).c_str());
        // A property put must name its value argument DISPID_PROPERTYPUT. The parameters therefore
        // hold one argument and one named id, while the get below passes neither.
        DISPID named = DISPID_PROPERTYPUT;
        DISPPARAMS p{&v, &named, 1, 1};
        hr = d->Invoke(id, GUID_NULL, 0, DISPATCH_PROPERTYPUT, &p, nullptr, nullptr, nullptr);
      } else if (SUCCEEDED(hr)) {
        DISPPARAMS p{nullptr, nullptr, 0, 0};
        hr = d->Invoke(id, GUID_NULL, 0, DISPATCH_PROPERTYGET, &p, &v, nullptr, nullptr);
        // Only a successful get that yields a string writes to out, so callers that put a text may
        // pass null for it.
        if (SUCCEEDED(hr) && v.vt == VT_BSTR) *out = narrow(v.bstrVal);
      }
      // Frees the string in both directions: the one allocated for a put and the one received from
      // a get.
      VariantClear(&v);
      d->Release();
      return hr;
    });
  }
  // The container's pixels (0x00RRGGBB), drawn by its loop.
  vorn::ui::Image picture(const std::string& name) {
    vorn::ui::Image img;
    onHost([&] {
      // Pending painting is done first, so the picture shows the container after the step before
      // it.
      UpdateWindow(hwnd_);
      vorn::ui::RenderWindow(hwnd_, img);
      return S_OK;
    });
    std::string png = dir_ + "/" + name + ".png";
    // With VORN_UI_PICTURES set, the pictures go to that directory and outlive the test; otherwise
    // they are removed with the temporary one. The tests check the image read back from the file,
    // not the one rendered.
    if (const char* keep = std::getenv("VORN_UI_PICTURES")) png = std::string(keep) + "/" + name + ".png";
    vorn::ui::Image back;
    EXPECT_TRUE(vorn::ui::SaveImagePng(img, png));
    EXPECT_TRUE(vorn::ui::LoadImagePng(png, back));
    return back;
  }
  std::string docs() const { return dir_ + "/docs"; }
  std::vector<std::string> docsFiles() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(docs())) names.push_back(e.path().filename().string());
    // A directory is listed in no fixed order, so the names are sorted before they are compared.
    // Temporary files that stayed behind are listed too and fail the comparison.
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir_;
  CSTAThreadHolder holder_;
  DWORD tid_ = 0;
  int baseline_ = 0;
  Owner* owner_ = nullptr;
  HWND frame_ = nullptr;
  HWND hwnd_ = nullptr;
  // Holds the reference from CreateOleDoc. The object belongs to the host thread, so the fixture's
  // helpers call it through onHost and TearDown releases it there.
  IOleDoc* doc_ = nullptr;
};

TEST_F(OleDocTest, CreateNewRunsTheServerNamesTheHostAndActivatesItsView) {
  serverLog();
  ASSERT_EQ(createNew(), S_OK);
  // The full list is compared, so the order is checked as well: the object gets its storage and is
  // running before it receives its site, and the view is made UI-active before it is placed and
  // shown.
  EXPECT_EQ(serverLog(), (std::vector<std::string>{
                             "Create", "InitNew", "Run", "SetClientSite",
                             "SetHostNames qbxJNIOleDocContainer qbxOleDocumentContainer:OLEDoc", "LockRunning(1,0)",
                             "DoVerb(-1)", "CreateView", "View.UIActivate(1)", "View.SetRect 0,0,300,180",
                             "View.Show(1)"}));
  auto last = serverFn<comsrv::DocLastStorageFn>("comsrv_doc_last_storage");
  ASSERT_NE(last, nullptr);
  char* name = last();
  // The class id's third field (0x4E0A) and the tick count, in hexadecimal.
  EXPECT_EQ(std::string(name).rfind("QbxOleDoc4E0A_", 0), 0u) << name;
  // The name was allocated by the server and is the caller's to free, as with the log.
  free(name);
  int32_t active = 0;
  EXPECT_EQ(onHost([&] { return doc_->get_UnmarshalledRawUnknown(&active); }), S_OK);
  EXPECT_NE(active, 0);

  // Close: the view goes, then the object closes unsaved and leaves the running state.
  EXPECT_EQ(onHost([&] { return doc_->Close(); }), S_OK);
  auto log = serverLog();
  EXPECT_TRUE(has(log, "View.CloseView"));
  EXPECT_TRUE(has(log, "Close(1)"));
  EXPECT_TRUE(has(log, "SetClientSite(null)"));
  EXPECT_TRUE(has(log, "LockRunning(0,1)"));
  // Without a document the call answers S_FALSE and clears the value. S_FALSE still counts as
  // success, so the exact code is compared.
  EXPECT_EQ(onHost([&] { return doc_->get_UnmarshalledRawUnknown(&active); }), S_FALSE);
  EXPECT_EQ(active, 0);

  // The older class converts automatically to the server's class (it has no server itself).
  ASSERT_EQ(createNew(comsrv::kDocOldProgId), S_OK);
  EXPECT_TRUE(has(serverLog(), "InitNew"));
}

TEST_F(OleDocTest, FailuresCarryTheirErrorObjects) {
  // A ProgID of the browser engine's HTML document class (registered for the test).
  HKEY k = 0;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, "Test.Html\\CLSID", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  const char html[] = "{25336920-03F9-11CF-8FD0-00AA00686F13}";
  // The size counts the terminating zero, as a REG_SZ value needs. sizeof includes it because html
  // is an array and not a pointer.
  ASSERT_EQ(RegSetValueExA(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(html), sizeof html), ERROR_SUCCESS);
  RegCloseKey(k);
  struct Case {
    const char* progId;
    HRESULT hr;
    const char* description;  // null: no error object
  } cases[] = {
      {"No.Such.Server", E_INVALIDPROGID, "The ProgID is not a registered Automation server."},
      {"Test.Html", E_INVALID_DOC_SERVER, "The document is not associated with an OLE Document server."},
      {"", E_INVALIDARG, nullptr},
  };
  for (const auto& c : cases) {
    // Clears the thread's error object before each case. The empty ProgID is expected to leave
    // none, and without this an object from an earlier call could be taken for its own.
    onHost([] { return SetErrorInfo(0, nullptr); });
    EXPECT_EQ(createNew(c.progId), c.hr) << c.progId;
    auto err = errorObject();
    if (c.description)
      EXPECT_EQ(err, (std::vector<std::string>{"IOleDoc", "IOleDoc", c.description})) << c.progId;
    else
      EXPECT_TRUE(err.empty()) << c.progId;
  }
  EXPECT_EQ(OleDocErrorText(E_MIPP_MISSING),
            u"Support for documents from a URL requires the (MIPP)Microsoft Internet Publishing Provider provided "
            u"with MDAC 2.5 or Office 2000/XP.");
  // This code has no description of its own and gets the general text.
  EXPECT_EQ(OleDocErrorText(static_cast<HRESULT>(0x80049409)),
            u"See Custom_Errors_IOleDoc enum in the type library for more information.");
  ISupportErrorInfo* sei = nullptr;
  onHost([&] { return doc_->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&sei)); });
  ASSERT_NE(sei, nullptr);
  EXPECT_EQ(sei->InterfaceSupportsErrorInfo(IID_IOleDoc), S_OK);
  EXPECT_EQ(sei->InterfaceSupportsErrorInfo(IID_IWinSurface), S_FALSE);
  // Released on the host thread, where it was obtained. The comma expression drops the count and
  // gives the lambda the HRESULT it needs.
  onHost([&] { return sei->Release(), S_OK; });
}

TEST_F(OleDocTest, SavedFileIsReadByOlefileAndGsf) {
  ASSERT_EQ(createNew(), S_OK);
  std::string put = "hello, document";
  ASSERT_EQ(text(nullptr, &put), S_OK);
  // No extension: DefaultExtension up to its comma (".cdoc, Comsrv document").
  ASSERT_EQ(save(docs() + "/first", false), S_OK);
  EXPECT_EQ(docsFiles(), std::vector<std::string>{"first.cdoc"});
  std::string file = docs() + "/first.cdoc";
  // An independent reader checks three things at once: the root storage carries the server's class
  // id, Contents is the only stream, and its bytes are the text that was put.
  std::string py = run("/usr/bin/python3 -c \"import olefile,sys; o=olefile.OleFileIO(sys.argv[1]); "
                       "print(o.root.clsid); print(o.listdir()); "
                       "sys.stdout.write(o.openstream('Contents').read().decode())\" '" + file + "'");
  EXPECT_EQ(py, "6A1C0E20-53B7-4E0A-9C41-1B2D60000010\n[['Contents']]\nhello, document");
  std::string gsf = run("gsf list '" + file + "'");
  EXPECT_NE(gsf.find("Contents"), std::string::npos) << gsf;
  std::string dumped = run("cd '" + docs() + "' && gsf cat first.cdoc Contents");
  EXPECT_EQ(dumped, "hello, document");

  // The file opens again with its text.
  ASSERT_EQ(open(file, false), S_OK);
  std::string got;
  EXPECT_EQ(text(&got), S_OK);
  EXPECT_EQ(got, "hello, document");
  // Saved again under its own name (no name given): the file is current.
  put = "second";
  ASSERT_EQ(text(nullptr, &put), S_OK);
  // The empty name stands for the current file. It exists and overwrite is false, yet the save
  // goes through, so the refusal of existing files does not apply to it.
  EXPECT_EQ(save("", false), S_OK);
  EXPECT_EQ(run("cd '" + docs() + "' && gsf cat first.cdoc Contents"), "second");
  EXPECT_EQ(docsFiles(), std::vector<std::string>{"first.cdoc"});
}

TEST_F(OleDocTest, ServerWithoutPersistFileIsSavedFromTheObjectStorage) {
  ASSERT_EQ(createNew(), S_OK);
  auto knob = serverFn<comsrv::DocWithoutPersistFileFn>("comsrv_doc_without_persist_file");
  ASSERT_NE(knob, nullptr);
  // The switch can be set only after createNew, since serverFn finds the library once it is
  // loaded.
  knob(1);
  std::string put = "from the object storage";
  ASSERT_EQ(text(nullptr, &put), S_OK);
  serverLog();
  std::string file = docs() + "/stg.cdoc";
  ASSERT_EQ(save(file, false), S_OK);
  // Switched back at once, so the second save below runs with the server's file interface
  // available again.
  knob(0);
  auto log = serverLog();
  EXPECT_TRUE(has(log, "Save(1)"));  // SaveObject into the object storage
  EXPECT_FALSE(has(log, "File.Save"));
  std::string py = run("/usr/bin/python3 -c \"import olefile,sys; o=olefile.OleFileIO(sys.argv[1]); "
                       "print(o.root.clsid); print(o.listdir()); "
                       "sys.stdout.write(o.openstream('Contents').read().decode())\" '" + file + "'");
  EXPECT_EQ(py, "6A1C0E20-53B7-4E0A-9C41-1B2D60000010\n[['Contents']]\nfrom the object storage");
  // The saved file is the current one: a save without a name rewrites it.
  put = "again";
  ASSERT_EQ(text(nullptr, &put), S_OK);
  ASSERT_EQ(save("", false), S_OK);
  EXPECT_EQ(run("cd '" + docs() + "' && gsf cat stg.cdoc Contents"), "again");
}

TEST_F(OleDocTest, ExistingFilesAreKeptWhenASaveIsRefusedOrFails) {
  ASSERT_EQ(createNew(), S_OK);
  std::string file = docs() + "/kept.cdoc";
  // The temporary stream is closed at the end of this statement, so the bytes are in the file
  // before the save starts.
  std::ofstream(file, std::ios::binary) << "the old bytes";
  // Without overwrite: refused, untouched.
  EXPECT_EQ(save(file, false), STG_E_FILEALREADYEXISTS);
  EXPECT_EQ(readFile(file), "the old bytes");

  // A save that breaks off: the old file comes back, no temporary file stays, and a leftover
  // file with the temporary name is neither used nor touched.
  std::ofstream(file + ".qbxtmp", std::ios::binary) << "left over";
  auto knob = serverFn<comsrv::DocFailFileSaveFn>("comsrv_doc_fail_file_save");
  ASSERT_NE(knob, nullptr);
  knob(1);
  // Overwriting is allowed this time, so the save gets past the first check and breaks off while
  // writing. That is the case in which the old file has to be restored.
  EXPECT_EQ(save(file, true), STG_E_MEDIUMFULL);
  EXPECT_EQ(readFile(file), "the old bytes");
  EXPECT_EQ(readFile(file + ".qbxtmp"), "left over");
  EXPECT_EQ(docsFiles(), (std::vector<std::string>{"kept.cdoc", "kept.cdoc.qbxtmp"}));
  // A failed save to a new name leaves nothing behind.
  EXPECT_EQ(save(docs() + "/new.cdoc", false), STG_E_MEDIUMFULL);
  EXPECT_EQ(docsFiles(), (std::vector<std::string>{"kept.cdoc", "kept.cdoc.qbxtmp"}));
  knob(0);
  // The same save succeeds: replaced, and the leftover is still its own.
  EXPECT_EQ(save(file, true), S_OK);
  // No text was put into the new document, so its Contents stream is empty. The old bytes have
  // gone and the file is now a real compound file.
  EXPECT_EQ(run("cd '" + docs() + "' && gsf cat kept.cdoc Contents"), "");
  EXPECT_EQ(readFile(file + ".qbxtmp"), "left over");
  EXPECT_EQ(docsFiles(), (std::vector<std::string>{"kept.cdoc", "kept.cdoc.qbxtmp"}));
}

TEST_F(OleDocTest, OpenAndSaveRefusals) {
  ASSERT_EQ(createNew(), S_OK);
  std::string file = docs() + "/doc.cdoc";
  ASSERT_EQ(save(file, false), S_OK);
  // A new document has no current file.
  ASSERT_EQ(createNew(), S_OK);
  // The file saved just before belonged to the previous document. If its name were carried over,
  // this save would write the new document over it.
  EXPECT_EQ(save("", false), E_DOC_READONLY);
  // Read-only: no current file either.
  ASSERT_EQ(open(file, true), S_OK);
  EXPECT_EQ(save("", false), E_DOC_READONLY);
  // The shell's "Cache" folder opens without write access.
  HKEY k = 0;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders",
                            0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  // The value is set to the full path of the document itself, and the size again counts the
  // terminating zero.
  ASSERT_EQ(RegSetValueExA(k, "Cache", 0, REG_SZ, reinterpret_cast<const BYTE*>(file.c_str()),
                           static_cast<DWORD>(file.size() + 1)),
            ERROR_SUCCESS);
  RegCloseKey(k);
  ASSERT_EQ(open(file, false), S_OK);
  EXPECT_EQ(save("", false), E_DOC_READONLY);

  // The spellings show that the scheme is matched without regard to case and that no slashes need
  // to follow the colon.
  for (const char* web : {"HTTP://server/doc.cdoc", "https:doc.cdoc", "hTtPs://x"}) {
    EXPECT_EQ(open(web, false), E_FAIL) << web;
    // Overwriting is allowed here, so the refusal comes from the web address and not from a file
    // in the way.
    EXPECT_EQ(save(web, true), E_FAIL) << web;
  }
  EXPECT_EQ(open("", false), E_INVALIDARG);
  EXPECT_EQ(open(docs() + "/missing.cdoc", false), E_INVALIDARG);
  // Open reports an unknown ProgID as a plain bad argument, while CreateNew has its own code for
  // it, E_INVALIDPROGID.
  EXPECT_EQ(open(file, false, "No.Such.Server"), E_INVALIDARG);
  // A file of no known class: no document server.
  std::ofstream(docs() + "/plain.xyz") << "x";
  EXPECT_EQ(open(docs() + "/plain.xyz", false), E_INVALID_DOC_SERVER);
  EXPECT_EQ(errorObject(),
            (std::vector<std::string>{"IOleDoc", "IOleDoc",
                                      "The document is not associated with an OLE Document server."}));
}

TEST_F(OleDocTest, FilesWrittenByGsfAndPlainFilesOpen) {
  // A compound file written by gsf: no class in it, the class from ".cdoc".
  std::string src = dir_ + "/src";
  fs::create_directory(src);
  std::ofstream(src + "/Contents", std::ios::binary) << "written by gsf";
  std::string file = docs() + "/gsf.cdoc";
  // gsf packs the Contents file into a compound file under the same stream name the server uses
  // for its text.
  run("cd '" + src + "' && gsf createole '" + file + "' Contents");
  ASSERT_TRUE(fs::exists(file));
  serverLog();
  ASSERT_EQ(open(file, false), S_OK);
  // The line is "Load" and not "File.Load" as for the plain file further down: a compound file
  // takes a different way into the server.
  EXPECT_TRUE(has(serverLog(), "Load"));
  std::string got;
  EXPECT_EQ(text(&got), S_OK);
  EXPECT_EQ(got, "written by gsf");

  // A plain file with a ProgID: the server's IPersistFile loads it.
  std::ofstream(docs() + "/plain.txt", std::ios::binary) << "plain text";
  ASSERT_EQ(open(docs() + "/plain.txt", false, comsrv::kDocProgId), S_OK);
  auto log = serverLog();
  // 65570 is 0x10022, the sum of 0x10000 (transacted), 0x20 (deny write) and 0x2 (read and write).
  EXPECT_TRUE(has(log, "File.Load(65570)")) << log.size();  // STGM_TRANSACTED | SHARE_DENY_WRITE | READWRITE
  EXPECT_EQ(text(&got), S_OK);
  EXPECT_EQ(got, "plain text");

  // Without a ProgID: the class from the extension, bound through a file moniker.
  std::ofstream(docs() + "/moniker.cdoc", std::ios::binary) << "through the moniker";
  ASSERT_EQ(open(docs() + "/moniker.cdoc", false), S_OK);
  EXPECT_EQ(text(&got), S_OK);
  EXPECT_EQ(got, "through the moniker");
}

TEST_F(OleDocTest, ContainerWithoutDocumentShowsTheButtonFace) {
  struct Case {
    // At a height of 180 the caption is expected, while 46 is too low for it and the container
    // must stay blank.
    int height;
    bool text;
  } cases[] = {{180, true}, {46, false}};
  for (const auto& c : cases) {
    onHost([&] { return doc_->SetBounds(10, 10, 300, c.height); });
    vorn::ui::Image img = picture("empty" + std::to_string(c.height));
    ASSERT_EQ(img.width, 300);
    ASSERT_EQ(img.height, c.height);
    // Pixels that differ from the face colour are counted separately for the upper and lower half,
    // because the caption may appear only in the lower one.
    int upper = 0, lower = 0;
    for (int y = 0; y < img.height; ++y)
      for (int x = 0; x < img.width; ++x)
        if (img.at(x, y) != kFace) ++(y < img.height / 2 ? upper : lower);
    EXPECT_EQ(upper, 0) << c.height;
    if (c.text)
      EXPECT_GT(lower, 20) << c.height;  // "OLE Document Server "
    else
      EXPECT_EQ(lower, 0) << c.height;
  }
}

TEST_F(OleDocTest, HiddenDocumentShowsItsPictureStretched) {
  ASSERT_EQ(createNew(), S_OK);
  // The document draws: red on the left half, blue on the right.
  onHost([&] {
    HDC dc = GetDC(hwnd_);
    // Brush colours are 0x00BBGGRR, so 0x0000FF is red. The picture is read as 0x00RRGGBB, where
    // the same red is 0xFF0000, as in the comparison below.
    HBRUSH red = CreateSolidBrush(0x0000FF), blue = CreateSolidBrush(0xFF0000);
    RECT l{0, 0, 150, 180}, r{150, 0, 300, 180};
    FillRect(dc, &l, red);
    FillRect(dc, &r, blue);
    DeleteObject(red);
    DeleteObject(blue);
    ReleaseDC(hwnd_, dc);
    return S_OK;
  });
  serverLog();
  // The picture has to be taken while the document is still visible, so the drawing above comes
  // before this call.
  ASSERT_EQ(onHost([&] { return doc_->Deactivate(); }), S_OK);
  EXPECT_TRUE(has(serverLog(), "OnFrameWindowActivate(0)"));
  // Twice as wide: the picture is stretched over it.
  onHost([&] { return doc_->SetBounds(0, 0, 360, 180); });
  vorn::ui::Image img = picture("hidden");
  ASSERT_EQ(img.width, 360);
  int wrong = 0;
  // Every seventh pixel in both directions is enough for two flat colours. Columns 171 to 189
  // around the seam are left out because stretching mixes the colours there.
  for (int y = 0; y < 180; y += 7)
    for (int x = 0; x < 360; x += 7) {
      if (x > 170 && x < 190) continue;  // the seam, averaged
      wrong += img.at(x, y) != (x < 180 ? 0xFF0000u : 0x0000FFu);
    }
  EXPECT_EQ(wrong, 0);
  // Activate shows the document again.
  ASSERT_EQ(onHost([&] { return doc_->Activate(); }), S_OK);
  EXPECT_TRUE(has(serverLog(), "OnFrameWindowActivate(1)"));
}

TEST_F(OleDocTest, ClicksRaiseOnActivateOnceEachOnTheSingleSink) {
  Sink sink;
  PlainSink plain;
  IConnectionPointContainer* cpc = nullptr;
  IConnectionPoint* cp = nullptr;
  std::vector<HRESULT> hrs;
  onHost([&] {
    doc_->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&cpc));
    // The interface of the container itself is not an event interface and has no connection point.
    hrs.push_back(cpc->FindConnectionPoint(IID_IOleDoc, &cp));
    hrs.push_back(cpc->FindConnectionPoint(DIID_ICallbackSupport, &cp));
    // Starts at 7 so that the cookie of the first connection, which is 0, can be told from a value
    // that was never written.
    DWORD cookie = 7;
    hrs.push_back(cp->Advise(nullptr, &cookie));
    hrs.push_back(cp->Advise(&plain, &cookie));
    hrs.push_back(cp->Advise(&sink, &cookie));
    hrs.push_back(static_cast<HRESULT>(cookie));
    // The single place is taken, so a second Advise is refused even for the same sink. The count
    // of one checked below shows that it kept no reference.
    hrs.push_back(cp->Advise(&sink, &cookie));
    // The cookie is unknown, so the call is refused and the sink stays connected under cookie 0.
    hrs.push_back(cp->Unadvise(1));
    return S_OK;
  });
  EXPECT_EQ(hrs, (std::vector<HRESULT>{CONNECT_E_NOCONNECTION, S_OK, E_INVALIDARG, E_NOINTERFACE, S_OK, 0,
                                       CONNECT_E_ADVISELIMIT, CONNECT_E_NOCONNECTION}));
  EXPECT_EQ(sink.refs.load(), 1u);
  PostMessage(hwnd_, WM_LBUTTONDOWN, 0, 0);
  // Two empty requests let the host thread work off its queue. The first follows the click, the
  // second follows what handling the click may have posted in turn, so the event has been raised
  // before calls is read.
  onHost([] { return S_OK; });
  onHost([] { return S_OK; });
  EXPECT_EQ(sink.calls, std::vector<std::string>{"left"});
  PostMessage(hwnd_, WM_RBUTTONDOWN, 0, 0);
  onHost([] { return S_OK; });
  onHost([] { return S_OK; });
  EXPECT_EQ(sink.calls, (std::vector<std::string>{"left", "right"}));
  onHost([&] {
    IEnumConnections* e = nullptr;
    cp->EnumConnections(&e);
    CONNECTDATA d[2]{};
    ULONG n = 0;
    // Two connections are asked for and one exists, so Next answers S_FALSE and reports a count of
    // one.
    hrs = {e->Next(2, d, &n), static_cast<HRESULT>(n), d[0].pUnk == static_cast<IUnknown*>(&sink) ? S_OK : E_FAIL};
    // Next hands out a counted pointer. It must be released for the final count to reach zero. The
    // array was cleared beforehand, so a null entry means nothing was received.
    if (d[0].pUnk) d[0].pUnk->Release();
    e->Release();
    // The sink is on the test's stack and the container lives until TearDown, so it has to be
    // disconnected before the test returns.
    hrs.push_back(cp->Unadvise(0));
    cp->Release();
    cpc->Release();
    return S_OK;
  });
  EXPECT_EQ(hrs, (std::vector<HRESULT>{S_FALSE, 1, S_OK, S_OK}));
  EXPECT_EQ(sink.refs.load(), 0u);
}

TEST_F(OleDocTest, VisibilityApplicationActivationAndLayout) {
  Sink sink;
  ASSERT_EQ(onHost([&] {
              IConnectionPoint* cp = nullptr;
              // The container also answers for its connection point directly, without the detour
              // through IConnectionPointContainer.
              doc_->QueryInterface(IID_IConnectionPoint, reinterpret_cast<void**>(&cp));
              DWORD cookie = 1;
              HRESULT hr = cp->Advise(&sink, &cookie);
              cp->Release();
              return hr;
            }),
            S_OK);
  ASSERT_EQ(createNew(), S_OK);
  onHost([] { return S_OK; });
  EXPECT_EQ(sink.calls, std::vector<std::string>{"left"});  // posted by the view's activation
  serverLog();
  // Runs one action, lets the thread handle what the action posted and returns the log lines of
  // just this step.
  auto step = [&](std::function<HRESULT()> fn) {
    EXPECT_EQ(onHost(fn), S_OK);
    onHost([] { return S_OK; });
    return serverLog();
  };
  BOOL visible = TRUE;
  // Hiding deactivates the document window before the frame window, and showing below activates
  // them in the reverse order.
  EXPECT_EQ(step([&] {
              doc_->SetVisible(VARIANT_FALSE);
              visible = IsWindowVisible(hwnd_);
              return S_OK;
            }),
            (std::vector<std::string>{"OnDocWindowActivate(0)", "OnFrameWindowActivate(0)"}));
  EXPECT_FALSE(visible);
  // Shown again: the document was shown before, so OnActivate is raised again.
  EXPECT_EQ(step([&] {
              doc_->SetVisible(VARIANT_TRUE);
              visible = IsWindowVisible(hwnd_);
              return S_OK;
            }),
            (std::vector<std::string>{"OnFrameWindowActivate(1)", "OnDocWindowActivate(1)"}));
  EXPECT_TRUE(visible);
  EXPECT_EQ(sink.calls, (std::vector<std::string>{"left", "left"}));
  EXPECT_EQ(step([&] { return doc_->AppActivate(VARIANT_FALSE); }),
            std::vector<std::string>{"OnFrameWindowActivate(0)"});
  EXPECT_EQ(step([&] { return doc_->AppActivate(VARIANT_TRUE); }),
            std::vector<std::string>{"OnFrameWindowActivate(1)"});
  // The count rises from two to three over both calls, so activating the application raises the
  // event and deactivating it does not.
  EXPECT_EQ(sink.calls.size(), 3u);
  // A UI-active document is laid out through its active object's border.
  EXPECT_EQ(step([&] { return doc_->SetBounds(10, 10, 200, 100); }), std::vector<std::string>{"ResizeBorder"});
  EXPECT_EQ(step([&] { return doc_->SetSize(150, 90); }), std::vector<std::string>{"ResizeBorder"});
  // Changing to the internal or external menu mode lays the document out again, while disabling
  // the menu touches nothing in the server.
  EXPECT_EQ(step([&] { return doc_->put_MenuMode(eOleDocMenuMode_Internal); }),
            std::vector<std::string>{"ResizeBorder"});
  EXPECT_TRUE(step([&] { return doc_->put_MenuMode(eOleDocMenuMode_External); }).size() == 1);
  EXPECT_TRUE(step([&] { return doc_->put_MenuMode(eOleDocMenuMode_Disable); }).empty());
  EOleDocMenuMode mode = eOleDocMenuMode_Internal;
  EXPECT_EQ(onHost([&] { return doc_->get_MenuMode(&mode); }), S_OK);
  EXPECT_EQ(mode, eOleDocMenuMode_Disable);
  onHost([&] {
    IConnectionPoint* cp = nullptr;
    doc_->QueryInterface(IID_IConnectionPoint, reinterpret_cast<void**>(&cp));
    // Without this the container would keep a pointer to a sink that is gone by the time TearDown
    // destroys it.
    cp->Unadvise(0);
    cp->Release();
    return S_OK;
  });
}

TEST_F(OleDocTest, ToolbarsRunTheCommandOnlyWhenTheLatchedStateDisagrees) {
  ASSERT_EQ(createNew(), S_OK);
  serverLog();
  ASSERT_EQ(onHost([&] { return doc_->put_Toolbars(VARIANT_FALSE); }), S_OK);
  // Hiding sends the command first and then goes through the server's command bars to hide the one
  // named Web. Showing them again, further down, sends the command alone.
  EXPECT_EQ(serverLog(), (std::vector<std::string>{"Exec(24,1) hidden=1", "CommandBars", "Item(Web)", "Visible=0"}));
  // Unchanged: nothing.
  ASSERT_EQ(onHost([&] { return doc_->put_Toolbars(VARIANT_FALSE); }), S_OK);
  EXPECT_TRUE(serverLog().empty());
  ASSERT_EQ(onHost([&] { return doc_->put_Toolbars(VARIANT_TRUE); }), S_OK);
  EXPECT_EQ(serverLog(), std::vector<std::string>{"Exec(24,1) hidden=0"});
  VARIANT_BOOL shown = VARIANT_FALSE;
  EXPECT_EQ(onHost([&] { return doc_->get_Toolbars(&shown); }), S_OK);
  EXPECT_EQ(shown, VARIANT_TRUE);
  // The server already hides them (through the container's own command target): no command.
  ASSERT_EQ(onHost([&] {
              qbridgeax::IOleCommandTarget* own = nullptr;
              HRESULT hr = doc_->get_OleCommandTarget(&own);
              if (FAILED(hr)) return hr;
              // Both namespaces declare this interface. The cast relies on the two declarations
              // having the same method table.
              auto* t = reinterpret_cast<win::IOleCommandTarget*>(own);
              hr = t->Exec(nullptr, OLECMDID_HIDETOOLBARS, OLECMDEXECOPT_DODEFAULT, nullptr, nullptr);
              t->Release();
              return hr;
            }),
            S_OK);
  serverLog();
  ASSERT_EQ(onHost([&] { return doc_->put_Toolbars(VARIANT_FALSE); }), S_OK);
  // The command flips the state on each call, so sending it when the bars are already hidden would
  // bring them back. It is therefore left out, while the Web bar is still hidden.
  EXPECT_EQ(serverLog(), (std::vector<std::string>{"CommandBars", "Item(Web)", "Visible=0"}));
}

// A creation request of the caller's own: a container in a new frame, handed over as IOleDoc.
class MakeDoc final : public CCreateCtx {
 public:
  MakeDoc() : CCreateCtx(IID_IOleDoc) {}
  HRESULT Create(IUnknown** object) override {
    // The window class is registered by place(), so this request depends on the fixture's SetUp
    // having run.
    frame = CreateWindowEx(0, "QbxOleDocTestFrame", "frame", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    if (!frame) return E_FAIL;
    MoveWindow(frame, 0, 0, 200, 100, FALSE);
    IOleDoc* doc = nullptr;
    HRESULT hr = CreateOleDoc(frame, RECT{0, 0, 200, 100}, &doc);
    *object = doc;
    // The reference from CreateOleDoc passes on to whoever receives object.
    return hr;
  }
  // Kept so that the test can destroy the window on the host thread after the container has gone.
  HWND frame = nullptr;
};

TEST_F(OleDocTest, CallersInOtherApartmentsGetAProxyFromTheTypeLibrary) {
  ITypeLib* lib = nullptr;
  ASSERT_EQ(LoadTypeLib(wide(QBRIDGEAX_TLB).c_str(), &lib), S_OK);
  // The proxy for IOleDoc is built from the registered type library, so this has to come before
  // the interface is handed across.
  ASSERT_EQ(RegisterTypeLib(lib, wide(QBRIDGEAX_TLB).c_str(), nullptr), S_OK);
  lib->Release();
  // The test thread needs an apartment of its own to receive the proxy.
  ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
  auto req = std::make_shared<MakeDoc>();
  ASSERT_EQ(PostRequest(tid_, req), S_OK);
  IOleDoc* doc = nullptr;
  // From here on doc is called straight from the test thread, without onHost, and COM carries each
  // call over to the host thread.
  ASSERT_EQ(WaitForInterface(*req, INFINITE, IID_IOleDoc, reinterpret_cast<void**>(&doc)), S_OK);
  ASSERT_NE(doc, nullptr);
  int32_t h = 0;
  EXPECT_EQ(doc->get_hwnd(&h), S_OK);
  EXPECT_NE(h, 0);
  serverLog();
  EXPECT_EQ(doc->CreateNew(Bstr(comsrv::kDocProgId)), S_OK);
  EXPECT_TRUE(has(serverLog(), "InitNew"));
  // An unknown ProgID is refused before the open document is closed.
  EXPECT_EQ(doc->CreateNew(Bstr("No.Such.Server")), E_INVALIDPROGID);
  EXPECT_EQ(doc->Save(Bstr(docs() + "/proxy"), VARIANT_FALSE), S_OK);
  EXPECT_EQ(docsFiles(), std::vector<std::string>{"proxy.cdoc"});
  // The name gets its extension before the check, so it meets the proxy.cdoc of the first save.
  // Naming the current file explicitly is refused without overwrite, unlike a save with an empty
  // name.
  EXPECT_EQ(doc->Save(Bstr(docs() + "/proxy"), VARIANT_FALSE), STG_E_FILEALREADYEXISTS);
  VARIANT_BOOL shown = VARIANT_FALSE;
  EXPECT_EQ(doc->get_Toolbars(&shown), S_OK);
  EXPECT_EQ(shown, VARIANT_TRUE);
  // The order of the end matters: the container is destroyed, its proxy released, then the frame
  // destroyed on its own thread. COM is closed last because the proxy needs it until its release.
  EXPECT_EQ(doc->Destroy(), S_OK);
  doc->Release();
  onHost([&] { return DestroyWindow(req->frame) ? S_OK : E_FAIL; });
  CoUninitialize();
}

TEST_F(OleDocTest, OwnCommandTargetWithoutATargetAndPlacementRules) {
  // The results are collected on the host thread and compared once at the end, so the order of the
  // push_back calls must match the expected list.
  std::vector<HRESULT> hrs;
  onHost([&] {
    qbridgeax::IOleCommandTarget* own = nullptr;
    doc_->get_OleCommandTarget(&own);
    auto* t = reinterpret_cast<win::IOleCommandTarget*>(own);
    OLECMD cmd{OLECMDID_HIDETOOLBARS, 0};
    hrs.push_back(t->QueryStatus(nullptr, 1, &cmd, nullptr));
    hrs.push_back(t->Exec(nullptr, OLECMDID_HIDETOOLBARS, 0, nullptr, nullptr));
    t->Release();
    // The frame is null as well, but the answer is E_POINTER, so the result pointer is checked
    // before the window.
    hrs.push_back(CreateOleDoc(nullptr, RECT{0, 0, 10, 10}, nullptr));
    IOleDoc* other = nullptr;
    // The value is not the handle of an existing window and must be refused before anything is
    // created in it.
    hrs.push_back(CreateOleDoc(reinterpret_cast<HWND>(0x1234), RECT{0, 0, 10, 10}, &other));
    // Here other only serves as a place for the result. No document is open, so there is no object
    // to hand out.
    hrs.push_back(doc_->get_Document(reinterpret_cast<IDispatch**>(&other)));
    hrs.push_back(doc_->get_Document(nullptr));
    // Late-bound through the type library: put and get of Toolbars share one id.
    IDispatch* d = nullptr;
    doc_->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&d));
    LPOLESTR name = const_cast<LPOLESTR>(u"Toolbars");
    DISPID id = 0;
    hrs.push_back(d->GetIDsOfNames(GUID_NULL, &name, 1, 0, &id));
    hrs.push_back(id);
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BOOL;
    v.boolVal = VARIANT_FALSE;
    DISPID named = DISPID_PROPERTYPUT;
    DISPPARAMS put{&v, &named, 1, 1};
    hrs.push_back(d->Invoke(id, GUID_NULL, 0, DISPATCH_PROPERTYPUT, &put, nullptr, nullptr, nullptr));
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    // Starting afresh is enough here, since a VT_BOOL value owns no memory.
    VariantInit(&v);
    hrs.push_back(d->Invoke(id, GUID_NULL, 0, DISPATCH_PROPERTYGET, &none, &v, nullptr, nullptr));
    // -2 is neither VARIANT_TRUE (-1) nor VARIANT_FALSE (0), so a result of the wrong type cannot
    // pass for either of them.
    hrs.push_back(v.vt == VT_BOOL ? v.boolVal : -2);
    d->Release();
    return S_OK;
  });
  // The last entry is the state put before it, so Toolbars keeps its setting even while no
  // document is open.
  EXPECT_EQ(hrs, (std::vector<HRESULT>{OLECMDERR_E_UNKNOWNGROUP, OLECMDERR_E_NOTSUPPORTED, E_POINTER, E_INVALIDARG,
                                       E_NOINTERFACE, E_POINTER, S_OK, 0x60030005, S_OK, S_OK, VARIANT_FALSE}));
}

}  // namespace
