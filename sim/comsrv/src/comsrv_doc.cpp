// comsrv_doc: a document server for the OLE container calls: IOleObject, IPersistStorage,
// IPersistFile, IOleDocument with a view (in-place and active object, with the document's
// IDispatch and command target), IOleCommandTarget (OLECMDID_HIDETOOLBARS), IRunnableObject and
// IDispatch ("CommandBars", "Item", "Visible"), every call logged.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>

#include "comsrv_doc.h"
#include "probe_log.h"
#include "vorn/comtk.h"
#include "win/ole.h"
#include "win/registry.h"

using namespace win;
using vorn::com::entry;

namespace {

// Implements an embeddable text document and its view, and logs the container's main calls so that
// a test can check their order. The factory creates a DocumentWithDispatch, whose CreateView makes
// a ViewOfDocument that drives in-place and UI activation through the container's site. Automation
// goes through small Dispatcher objects that keep no state of their own and work on the document.
// Views and dispatchers hold a counted reference to the document, while it keeps only an uncounted
// pointer to its latest view, so no reference cycle arises. The log, the last storage name and the
// test knobs are shared by the whole module.
vorn::com::Module module;

comsrv::ProbeLog callLog;
// Test knob: IPersistFile::Save writes a few bytes and fails.
std::atomic<bool> failFileSave{false};
// Test knob: the document answers no IPersistFile.
std::atomic<bool> withoutPersistFile{false};

// Keeps ASCII and turns each other UTF-16 unit into '?'. A null pointer gives an empty string, so
// optional arguments can be logged without a check.
std::string narrow(const OLECHAR* s) {
  std::string out;
  for (size_t i = 0; s && s[i]; ++i) out += s[i] < 0x80 ? static_cast<char>(s[i]) : '?';
  return out;
}

std::string num(long v) {
  char b[24];
  std::snprintf(b, sizeof b, "%ld", v);
  return b;
}

// The name of the storage last given to InitNew or Load.
std::mutex storageNameLock;
std::string storageName;

// Asks the storage for its name outside the lock, so no foreign code runs while the mutex is held.
// Stat with flag 0 allocates the name, which is why it is freed here. If Stat fails, the
// remembered name becomes empty instead of keeping the previous one.
void noteStorage(IStorage* stg) {
  STATSTG st{};
  std::string name;
  if (SUCCEEDED(stg->Stat(&st, 0))) {
    name = narrow(st.pwcsName);
    CoTaskMemFree(st.pwcsName);
  }
  std::lock_guard<std::mutex> g(storageNameLock);
  storageName = name;
}

// A four-LONG rectangle, laid out as RECT.
struct Rect4 {
  // Rectangles are copied in and out with memcpy and sizeof, so the order, type and number of
  // these fields must stay those of RECT.
  LONG left, top, right, bottom;
};

class Document;

// The toolbar "Web" of the document's command bars: its Visible property.
class Dispatcher : public IDispatch, public vorn::com::ObjectRoot {
 public:
  // One class plays three automation objects: the document, its command bars and a single bar. The
  // kind decides which names and ids an instance accepts.
  enum Kind { kDocument, kBars, kBar };
  static constexpr bool kAggregatable = false;
  Dispatcher(vorn::com::Module* m, Document* doc, Kind kind);
  ~Dispatcher() override;
  VORN_COM_INTERFACES(Dispatcher, entry<IDispatch>(this, IID_IDispatch))
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override {
    if (!n) return E_POINTER;
    *n = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo** ti) override {
    if (ti) *ti = nullptr;
    return DISP_E_BADINDEX;
  }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override;
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                                   EXCEPINFO*, UINT*) override;

 private:
  // A counted reference, taken in the constructor and given back in the destructor, so the
  // document outlives any automation object a script still holds.
  Document* doc_;
  Kind kind_;
};

class View;

// Holds the text in memory and uses storages and files only to load and save it. IPersistStorage
// and IPersistFile both declare Load, Save and SaveCompleted; the overloads differ by parameter
// type, so one class can implement them side by side.
class Document : public IOleObject,
                 public IPersistStorage,
                 public IPersistFile,
                 public IOleDocument,
                 public IOleCommandTarget,
                 public IRunnableObject,
                 public vorn::com::ObjectRoot {
 public:
  static constexpr bool kAggregatable = false;
  explicit Document(vorn::com::Module* m) : ObjectRoot(m) { callLog.addLine("Create"); }
  ~Document() override {
    if (site_) site_->Release();
    if (storage_) storage_->Release();
    callLog.addLine("Destroy");
  }
  // IPersist is reachable through both persistence interfaces, so the table names IPersistStorage
  // to settle which one answers. IDispatch is not listed here; DocumentWithDispatch adds it.
  VORN_COM_INTERFACES(Document, entry<IOleObject>(this, IID_IOleObject),
                      entry<IPersistStorage>(this, IID_IPersistStorage), entry<IPersistFile>(this, IID_IPersistFile),
                      entry<IPersistStorage>(this, IID_IPersist),
                      entry<IOleDocument>(this, IID_IOleDocument),
                      entry<IOleCommandTarget>(this, IID_IOleCommandTarget),
                      entry<IRunnableObject>(this, IID_IRunnableObject))

  // IDispatch is a separate object so that its names stay apart from the document's slots.
  HRESULT dispatch(void** ppv) {
    // Creates a new object on each call. State that has to last between calls, such as
    // webBarVisible or the text, therefore belongs in the document and not in the Dispatcher.
    return vorn::com::createInstance<Dispatcher>(nullptr, IID_IDispatch, ppv, &module, this, Dispatcher::kDocument);
  }
  bool webBarVisible = true;

  // IOleObject
  HRESULT STDMETHODCALLTYPE SetClientSite(IOleClientSite* site) override {
    callLog.addLine(site ? "SetClientSite" : "SetClientSite(null)");
    // The new site is counted before the old one is released. If both are the same object, the
    // other order could destroy it before it is stored again.
    if (site) site->AddRef();
    if (site_) site_->Release();
    site_ = site;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetClientSite(IOleClientSite** site) override {
    if (!site) return E_POINTER;
    *site = site_;
    if (site_) site_->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetHostNames(LPCOLESTR app, LPCOLESTR obj) override {
    callLog.addLine("SetHostNames " + narrow(app) + " " + narrow(obj));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Close(DWORD option) override {
    callLog.addLine("Close(" + num(option) + ")");
    // The document is saved only when the caller asks for save-if-dirty, the text has changed and
    // a site is present, since the saving itself is done by the container. Other options close
    // without saving. The result of SaveObject does not stop the close.
    if (option == OLECLOSE_SAVEIFDIRTY && dirty_ && site_) site_->SaveObject();
    running_ = false;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetMoniker(DWORD, IMoniker*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetMoniker(DWORD, DWORD, IMoniker** mk) override {
    if (mk) *mk = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE InitFromData(IDataObject*, BOOL, DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetClipboardData(DWORD, IDataObject** d) override {
    if (d) *d = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE DoVerb(LONG verb, MSG*, IOleClientSite* active, LONG, HWND, LPCRECT) override {
    callLog.addLine("DoVerb(" + num(verb) + ")");
    // The site passed with the verb wins over the stored one. The verb number is only logged, so
    // each verb leads to the same activation.
    IOleClientSite* site = active ? active : site_;
    if (!site) return E_UNEXPECTED;
    IOleDocumentSite* ds = nullptr;
    // Only a container that offers IOleDocumentSite can host the document; for others the verb
    // ends with E_NOTIMPL, as there is no fallback to plain embedding.
    if (FAILED(site->QueryInterface(IID_IOleDocumentSite, reinterpret_cast<void**>(&ds))) || !ds) return E_NOTIMPL;
    // No view is passed, which leaves it to the container to ask for one through CreateView.
    HRESULT hr = ds->ActivateMe(nullptr);
    ds->Release();
    return hr;
  }
  HRESULT STDMETHODCALLTYPE EnumVerbs(IEnumOLEVERB** e) override {
    if (e) *e = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Update() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE IsUpToDate() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetUserClassID(CLSID* c) override { return GetClassID(c); }
  HRESULT STDMETHODCALLTYPE GetUserType(DWORD, LPOLESTR* t) override {
    if (t) *t = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetExtent(DWORD, SIZEL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetExtent(DWORD, SIZEL*) override { return E_NOTIMPL; }
  // The cookie is set to 0 along with the refusal, so a caller that overlooks the error holds no
  // stray value. Unadvise correspondingly knows no connection.
  HRESULT STDMETHODCALLTYPE Advise(IAdviseSink*, DWORD* c) override {
    if (c) *c = 0;
    return OLE_E_ADVISENOTSUPPORTED;
  }
  HRESULT STDMETHODCALLTYPE Unadvise(DWORD) override { return OLE_E_NOCONNECTION; }
  HRESULT STDMETHODCALLTYPE EnumAdvise(IEnumSTATDATA** e) override {
    if (e) *e = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetMiscStatus(DWORD, DWORD* status) override {
    if (!status) return E_POINTER;
    *status = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetColorScheme(LOGPALETTE*) override { return E_NOTIMPL; }

  // IPersist, IPersistStorage, IPersistFile
  HRESULT STDMETHODCALLTYPE GetClassID(CLSID* c) override {
    if (!c) return E_POINTER;
    *c = comsrv::CLSID_Doc;
    return S_OK;
  }
  // Both answers are success codes, so callers must compare with S_OK; SUCCEEDED would report a
  // clean document as dirty.
  HRESULT STDMETHODCALLTYPE IsDirty() override { return dirty_ ? S_OK : S_FALSE; }
  HRESULT STDMETHODCALLTYPE InitNew(IStorage* stg) override {
    callLog.addLine("InitNew");
    if (!stg) return E_INVALIDARG;
    noteStorage(stg);
    text_.clear();
    keep(stg);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Load(IStorage* stg) override {
    callLog.addLine("Load");
    if (!stg) return E_INVALIDARG;
    // The name is noted before reading, so it is recorded even when the load fails.
    noteStorage(stg);
    HRESULT hr = readStorage(stg);
    // The storage is held only after a successful read; on failure the former storage and text
    // stay in place.
    if (SUCCEEDED(hr)) keep(stg);
    return hr;
  }
  HRESULT STDMETHODCALLTYPE Save(IStorage* stg, BOOL sameAsLoad) override {
    callLog.addLine("Save(" + num(sameAsLoad) + ")");
    if (!stg) return E_INVALIDARG;
    // Writes into whichever storage is given and does not commit it; for a transacted storage that
    // remains the caller's job. sameAsLoad only shows up in the log.
    HRESULT hr = writeStorage(stg);
    if (SUCCEEDED(hr)) dirty_ = false;
    return hr;
  }
  HRESULT STDMETHODCALLTYPE SaveCompleted(IStorage* stg) override {
    callLog.addLine("SaveCompleted");
    // A null storage means that the one already held stays in use.
    if (stg) keep(stg);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE HandsOffStorage() override {
    // Gives up the storage so that the container can replace or rename it. The text lives in
    // memory, so nothing is lost, and SaveCompleted can supply a storage again.
    if (storage_) storage_->Release();
    storage_ = nullptr;
    return S_OK;
  }
  // A compound file of this class (its "Contents" stream), or any other file as plain text.
  HRESULT STDMETHODCALLTYPE Load(LPCOLESTR name, DWORD mode) override {
    callLog.addLine("File.Load(" + num(static_cast<long>(mode)) + ")");
    if (!name) return E_INVALIDARG;
    // The comparison with S_OK matters: for a file that is not a compound file the function
    // returns S_FALSE, which SUCCEEDED would accept.
    if (StgIsStorageFile(name) == S_OK) {
      IStorage* stg = nullptr;
      HRESULT hr = StgOpenStorage(name, nullptr, STGM_TRANSACTED | STGM_SHARE_DENY_WRITE | STGM_READ, nullptr, 0, &stg);
      if (FAILED(hr)) return hr;
      hr = readStorage(stg);
      // Unlike loading from a container's storage, loading from a file keeps nothing open; the
      // storage is released as soon as the text has been read.
      stg->Release();
      return hr;
    }
    std::ifstream in(narrow(name), std::ios::binary);
    if (!in) return STG_E_FILENOTFOUND;
    // The bytes are taken as they are, without newline or character conversion, because the stream
    // is opened in binary mode.
    text_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    dirty_ = false;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Save(LPCOLESTR name, BOOL) override {
    callLog.addLine("File.Save");
    if (!name) return E_INVALIDARG;
    if (failFileSave.load()) {
      // A save that breaks off: a few bytes written, then the medium is full.
      std::ofstream(narrow(name), std::ios::binary | std::ios::trunc) << "partial";
      return STG_E_MEDIUMFULL;
    }
    IStorage* stg = nullptr;
    // The file is opened transacted, so the class id and the stream become part of it only with
    // Commit below. If a step before that fails, releasing the storage drops what was written.
    HRESULT hr = StgCreateDocfile(name, STGM_TRANSACTED | STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_READWRITE, 0, &stg);
    if (FAILED(hr)) return hr;
    hr = WriteClassStg(stg, comsrv::CLSID_Doc);
    if (SUCCEEDED(hr)) hr = writeStorage(stg);
    if (SUCCEEDED(hr)) hr = stg->Commit(STGC_DEFAULT);
    stg->Release();
    return hr;
  }
  HRESULT STDMETHODCALLTYPE SaveCompleted(LPCOLESTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetCurFile(LPOLESTR* name) override {
    if (name) *name = nullptr;
    return E_NOTIMPL;
  }

  // IOleDocument
  HRESULT STDMETHODCALLTYPE CreateView(IOleInPlaceSite* site, IStream*, DWORD, IOleDocumentView** view) override;
  HRESULT STDMETHODCALLTYPE GetDocMiscStatus(DWORD* s) override {
    if (!s) return E_POINTER;
    *s = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE EnumViews(IEnumOleDocumentViews** e, IOleDocumentView** v) override {
    if (e) *e = nullptr;
    if (v) *v = nullptr;
    return E_NOTIMPL;
  }

  // IOleCommandTarget: OLECMDID_HIDETOOLBARS in the standard group, latched while hidden.
  HRESULT STDMETHODCALLTYPE QueryStatus(const GUID* group, ULONG n, OLECMD cmds[], OLECMDTEXT*) override {
    // The standard command group is identified by a null pointer, so a non-null group is one this
    // document does not know.
    if (group) return OLECMDERR_E_UNKNOWNGROUP;
    if (!cmds) return E_POINTER;
    for (ULONG i = 0; i < n; ++i) {
      // Flags are cleared first, so a command that is not recognised is reported as unsupported
      // rather than with whatever the caller left there.
      cmds[i].cmdf = 0;
      if (cmds[i].cmdID == OLECMDID_HIDETOOLBARS)
        cmds[i].cmdf = OLECMDF_SUPPORTED | OLECMDF_ENABLED | (toolbarsHidden_ ? OLECMDF_LATCHED : 0);
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Exec(const GUID* group, DWORD id, DWORD opt, VARIANT*, VARIANT*) override {
    if (group) return OLECMDERR_E_UNKNOWNGROUP;
    if (id != OLECMDID_HIDETOOLBARS) return OLECMDERR_E_NOTSUPPORTED;
    // Each call flips the state, whatever option is passed. Two calls in a row bring the toolbars
    // back, and QueryStatus shows the current state as latched.
    toolbarsHidden_ = !toolbarsHidden_;
    callLog.addLine("Exec(24," + num(static_cast<long>(opt)) + ") hidden=" + num(toolbarsHidden_));
    return S_OK;
  }

  // IRunnableObject: the last unlock with fLastUnlockCloses closes the document.
  HRESULT STDMETHODCALLTYPE GetRunningClass(CLSID* c) override { return GetClassID(c); }
  HRESULT STDMETHODCALLTYPE Run(IBindCtx*) override {
    callLog.addLine("Run");
    running_ = true;
    return S_OK;
  }
  BOOL STDMETHODCALLTYPE IsRunning() override { return running_ ? TRUE : FALSE; }
  // Counts locks and treats the first as starting the document. With two locks, the first unlock
  // only lowers the count to 1; the second brings it to 0 and closes the document if
  // lastUnlockCloses is set. An unlock without a lock returns E_UNEXPECTED, so the count cannot go
  // below 0.
  HRESULT STDMETHODCALLTYPE LockRunning(BOOL lock, BOOL lastUnlockCloses) override {
    callLog.addLine("LockRunning(" + num(lock) + "," + num(lastUnlockCloses) + ")");
    if (lock) {
      ++runLocks_;
      running_ = true;
      return S_OK;
    }
    if (runLocks_ == 0) return E_UNEXPECTED;
    if (--runLocks_ == 0 && lastUnlockCloses) Close(OLECLOSE_SAVEIFDIRTY);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetContainedObject(BOOL) override { return S_OK; }

  IOleClientSite* site() const { return site_; }
  // The view last created while it lives (not held): it answers for the in-place object.
  IOleDocumentView* currentView = nullptr;

 private:
  // Takes its reference before releasing the old one, because SaveCompleted may pass the very
  // storage that is already held.
  void keep(IStorage* stg) {
    stg->AddRef();
    if (storage_) storage_->Release();
    storage_ = stg;
  }
  // Collects the stream in a local string and replaces text_ only once everything has been read,
  // so an error halfway leaves the former text intact. Reading ends on a successful read of zero
  // bytes: 5000 bytes arrive as 4096, 904 and then 0.
  HRESULT readStorage(IStorage* stg) {
    IStream* s = nullptr;
    HRESULT hr = stg->OpenStream(comsrv::kDocStream, nullptr, STGM_SHARE_EXCLUSIVE | STGM_READ, 0, &s);
    if (FAILED(hr)) return hr;
    std::string text;
    char buf[4096];
    ULONG got = 0;
    while (SUCCEEDED(hr = s->Read(buf, sizeof buf, &got)) && got > 0) text.append(buf, got);
    s->Release();
    if (FAILED(hr)) return hr;
    text_ = text;
    dirty_ = false;
    return S_OK;
  }
  HRESULT writeStorage(IStorage* stg) {
    IStream* s = nullptr;
    // STGM_CREATE replaces an existing stream, so a shorter text leaves no tail of the longer one
    // saved before.
    HRESULT hr = stg->CreateStream(comsrv::kDocStream, STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_READWRITE, 0, 0, &s);
    if (FAILED(hr)) return hr;
    ULONG put = 0;
    hr = s->Write(text_.data(), static_cast<ULONG>(text_.size()), &put);
    s->Release();
    return hr;
  }

  IOleClientSite* site_ = nullptr;
  // A counted reference to the container's storage, or null before InitNew or Load and after
  // HandsOffStorage.
  IStorage* storage_ = nullptr;
  std::string text_;
  bool dirty_ = false;
  bool running_ = false;
  long runLocks_ = 0;
  bool toolbarsHidden_ = false;

 public:
  // The document's text: set and read through the view's "text" verb-free test hooks below.
  std::string& text() { return text_; }
  // text() hands out a plain reference and cannot notice changes, so whoever writes through it
  // must call this too; otherwise Close skips the save.
  void markDirty() { dirty_ = true; }
};

// Defined after Document because the cast needs the complete class. Document inherits IUnknown
// along several paths, so AddRef has to be reached through one chosen interface; the destructor
// uses the same one.
Dispatcher::Dispatcher(vorn::com::Module* m, Document* doc, Kind kind) : ObjectRoot(m), doc_(doc), kind_(kind) {
  static_cast<IOleObject*>(doc_)->AddRef();
}
Dispatcher::~Dispatcher() { static_cast<IOleObject*>(doc_)->Release(); }

// Looks names up without regard to case among those of this object's kind. An unknown name gets
// DISPID_UNKNOWN and turns the result into an error, but the others are still resolved: on the
// document, "text" and "Foo" give 2 and DISPID_UNKNOWN with DISP_E_UNKNOWNNAME.
HRESULT Dispatcher::GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
  if (!names || !ids) return E_POINTER;
  // Ids are unique only within a kind: 1 is CommandBars on the document and Visible on a bar.
  // Invoke therefore tests kind_ together with the id, and new entries need a matching branch
  // there.
  static const struct {
    Kind kind;
    const char* name;
    DISPID id;
  } table[] = {{kDocument, "CommandBars", 1}, {kDocument, "Text", 2}, {kBars, "Item", 0}, {kBar, "Visible", 1}};
  HRESULT hr = S_OK;
  for (UINT i = 0; i < count; ++i) {
    ids[i] = DISPID_UNKNOWN;
    std::string n = narrow(names[i]);
    for (const auto& t : table)
      if (t.kind == kind_ && strcasecmp(t.name, n.c_str()) == 0) ids[i] = t.id;
    if (ids[i] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
  }
  return hr;
}

HRESULT Dispatcher::Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                           UINT*) {
  // Returns a child object through the result variant, which takes over the reference from
  // createInstance. A caller that wants no result gets S_OK and no object is made. The child
  // refers to the document, not to this dispatcher, so it stays usable after its parent is
  // released.
  auto give = [&](Kind k) -> HRESULT {
    if (!result) return S_OK;
    IDispatch* d = nullptr;
    HRESULT hr = vorn::com::createInstance<Dispatcher>(nullptr, IID_IDispatch, reinterpret_cast<void**>(&d), &module, doc_, k);
    if (FAILED(hr)) return hr;
    VariantInit(result);
    result->vt = VT_DISPATCH;
    result->pdispVal = d;
    return S_OK;
  };
  UINT argc = params ? params->cArgs : 0;
  if (kind_ == kDocument && id == 1 && (flags & DISPATCH_PROPERTYGET)) {
    callLog.addLine("CommandBars");
    return give(kBars);
  }
  if (kind_ == kDocument && id == 2) {
    // The put is tested before the get, so a call whose flags carry both and that brings one
    // argument is treated as an assignment.
    if ((flags & DISPATCH_PROPERTYPUT) && argc == 1) {
      VARIANT s;
      VariantInit(&s);
      // Converting first lets a script assign other types, for example the number 5 as "5". The
      // converted copy is owned here and cleared once the text has been taken over.
      HRESULT hr = VariantChangeType(&s, &params->rgvarg[0], 0, VT_BSTR);
      if (FAILED(hr)) return hr;
      doc_->text() = narrow(s.bstrVal);
      doc_->markDirty();
      VariantClear(&s);
      return S_OK;
    }
    if (flags & DISPATCH_PROPERTYGET) {
      if (!result) return S_OK;
      std::u16string w(doc_->text().begin(), doc_->text().end());
      VariantInit(result);
      result->vt = VT_BSTR;
      result->bstrVal = SysAllocString(w.c_str());
      return S_OK;
    }
  }
  // The flags are not looked at, so Item works both as a method call and as an indexed property
  // read.
  if (kind_ == kBars && id == 0 && argc == 1) {
    const VARIANT& a = params->rgvarg[0];
    // Only a plain string equal to "Web" is accepted, case included. A numeric index or a string
    // passed by reference ends in DISP_E_MEMBERNOTFOUND.
    if (a.vt != VT_BSTR || narrow(a.bstrVal) != "Web") return DISP_E_MEMBERNOTFOUND;
    callLog.addLine("Item(Web)");
    return give(kBar);
  }
  if (kind_ == kBar && id == 1) {
    if ((flags & DISPATCH_PROPERTYPUT) && argc == 1) {
      VARIANT b;
      VariantInit(&b);
      // Accepts other types that convert to a boolean: the number 1 becomes VARIANT_TRUE. The test
      // against VARIANT_FALSE then avoids relying on the exact true value, which is -1 and not 1.
      HRESULT hr = VariantChangeType(&b, &params->rgvarg[0], 0, VT_BOOL);
      if (FAILED(hr)) return hr;
      doc_->webBarVisible = b.boolVal != VARIANT_FALSE;
      callLog.addLine(std::string("Visible=") + (doc_->webBarVisible ? "1" : "0"));
      return S_OK;
    }
    if (flags & DISPATCH_PROPERTYGET) {
      if (result) {
        VariantInit(result);
        result->vt = VT_BOOL;
        result->boolVal = doc_->webBarVisible ? VARIANT_TRUE : VARIANT_FALSE;
      }
      return S_OK;
    }
  }
  return DISP_E_MEMBERNOTFOUND;
}

// The document's view: in-place object and active object through the container's site.
class View : public IOleDocumentView,
             public IOleInPlaceObject,
             public IOleInPlaceActiveObject,
             public vorn::com::ObjectRoot {
 public:
  static constexpr bool kAggregatable = false;
  // Counts the document first, since the view uses it throughout its life, and takes the site
  // through SetInPlaceSite so that the counting rule is kept in one place.
  View(vorn::com::Module* m, Document* doc, IOleInPlaceSite* site) : ObjectRoot(m), doc_(doc) {
    static_cast<IOleObject*>(doc_)->AddRef();
    SetInPlaceSite(site);
  }
  ~View() override {
    if (site_) site_->Release();
    if (frame_) frame_->Release();
    static_cast<IOleObject*>(doc_)->Release();
  }
  // IOleWindow is a base of both in-place interfaces, so the table has to say which of them
  // answers for it.
  VORN_COM_INTERFACES(View, entry<IOleDocumentView>(this, IID_IOleDocumentView),
                      entry<IOleInPlaceObject>(this, IID_IOleInPlaceObject),
                      entry<IOleInPlaceObject>(this, IID_IOleWindow),
                      entry<IOleInPlaceActiveObject>(this, IID_IOleInPlaceActiveObject))

  HRESULT STDMETHODCALLTYPE SetInPlaceSite(IOleInPlaceSite* site) override {
    if (site) site->AddRef();
    if (site_) site_->Release();
    site_ = site;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetInPlaceSite(IOleInPlaceSite** site) override {
    if (!site) return E_POINTER;
    *site = site_;
    if (site_) site_->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDocument(IUnknown** unk) override {
    if (!unk) return E_POINTER;
    // QueryInterface adds the reference that the caller has to release.
    return static_cast<IOleObject*>(doc_)->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(unk));
  }
  HRESULT STDMETHODCALLTYPE SetRect(LPRECT r) override {
    if (!r) return E_POINTER;
    std::memcpy(&rect_, r, sizeof rect_);
    callLog.addLine("View.SetRect " + num(rect_.left) + "," + num(rect_.top) + "," + num(rect_.right) + "," +
                num(rect_.bottom));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetRect(LPRECT r) override {
    if (!r) return E_POINTER;
    std::memcpy(r, &rect_, sizeof rect_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetRectComplex(LPRECT, LPRECT, LPRECT, LPRECT) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Show(BOOL show) override {
    callLog.addLine("View.Show(" + num(show) + ")");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE UIActivate(BOOL on) override {
    callLog.addLine("View.UIActivate(" + num(on) + ")");
    // Without a site there is nobody to activate with, so both directions fail, also after
    // CloseView has dropped the site.
    if (!site_) return E_UNEXPECTED;
    if (on) {
      // In-place activation happens once and outlasts a UI deactivation. Activating the UI again
      // skips this part and only renews the window context and the active object.
      if (!inPlace_) {
        // A container refuses with S_FALSE, which is a success code, hence the comparison with
        // S_OK.
        if (site_->CanInPlaceActivate() != S_OK) return E_FAIL;
        HRESULT hr = site_->OnInPlaceActivate();
        if (FAILED(hr)) return hr;
        inPlace_ = true;
      }
      IOleInPlaceUIWindow* docWindow = nullptr;
      Rect4 pos{}, clip{};
      OLEINPLACEFRAMEINFO info{};
      // The caller must fill in the structure's size before the call, as the container may use it
      // to tell which layout it was given.
      info.cb = sizeof info;
      // The frame from an earlier activation is released and cleared before its pointer is used as
      // an out parameter; otherwise that reference would leak, or a stale frame would remain after
      // a failure.
      if (frame_) frame_->Release();
      frame_ = nullptr;
      HRESULT hr = site_->GetWindowContext(&frame_, &docWindow, reinterpret_cast<RECT*>(&pos),
                                           reinterpret_cast<RECT*>(&clip), &info);
      // The document window is not used, but its reference belongs to the caller and has to be
      // given back.
      if (docWindow) docWindow->Release();
      if (FAILED(hr)) return hr;
      // The container is told of the UI activation before the view registers as the frame's active
      // object. uiActive_ is set last, so a refusal on the way does not leave the view marked as
      // active.
      hr = site_->OnUIActivate();
      if (FAILED(hr)) return hr;
      if (frame_) frame_->SetActiveObject(this, u"comsrv document");
      uiActive_ = true;
      return S_OK;
    }
    if (uiActive_) {
      // The flag is cleared before the frame and site are called, so if one of them calls back to
      // deactivate, that inner call finds nothing left to do. A repeated deactivation makes no
      // second round of notifications.
      uiActive_ = false;
      if (frame_) frame_->SetActiveObject(nullptr, nullptr);
      site_->OnUIDeactivate(FALSE);
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Open() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CloseView(DWORD) override {
    callLog.addLine("View.CloseView");
    SetInPlaceSite(nullptr);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SaveViewState(IStream*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE ApplyViewState(IStream*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Clone(IOleInPlaceSite*, IOleDocumentView** v) override {
    if (v) *v = nullptr;
    return E_NOTIMPL;
  }

  // IOleWindow: the view draws into the container's window (no window of its own).
  HRESULT STDMETHODCALLTYPE GetWindow(HWND* hwnd) override {
    if (!hwnd) return E_POINTER;
    *hwnd = nullptr;
    return site_ ? site_->GetWindow(hwnd) : E_FAIL;
  }
  HRESULT STDMETHODCALLTYPE ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }
  // IOleInPlaceObject
  HRESULT STDMETHODCALLTYPE InPlaceDeactivate() override {
    callLog.addLine("InPlaceDeactivate");
    // The UI has to be taken down before in-place activation ends, the reverse of how UIActivate
    // built them up. This call also writes its own line to the log.
    UIActivate(FALSE);
    if (inPlace_ && site_) {
      // Cleared before the notification for the same reason as uiActive_, so a nested call does
      // not notify the site twice.
      inPlace_ = false;
      site_->OnInPlaceDeactivate();
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE UIDeactivate() override { return UIActivate(FALSE); }
  HRESULT STDMETHODCALLTYPE SetObjectRects(LPCRECT pos, LPCRECT) override {
    // Only the position is kept; the clipping rectangle is ignored. GetRect returns the new
    // position afterwards.
    if (pos) std::memcpy(&rect_, pos, sizeof rect_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ReactivateAndUndo() override { return E_NOTIMPL; }
  // IOleInPlaceActiveObject
  HRESULT STDMETHODCALLTYPE TranslateAccelerator(MSG*) override { return S_FALSE; }
  HRESULT STDMETHODCALLTYPE OnFrameWindowActivate(BOOL on) override {
    callLog.addLine("OnFrameWindowActivate(" + num(on) + ")");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnDocWindowActivate(BOOL on) override {
    callLog.addLine("OnDocWindowActivate(" + num(on) + ")");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ResizeBorder(LPCRECT r, IOleInPlaceUIWindow*, BOOL) override {
    if (r) std::memcpy(&rect_, r, sizeof rect_);
    callLog.addLine("ResizeBorder");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE EnableModeless(BOOL) override { return S_OK; }

 private:
  Document* doc_;
  IOleInPlaceSite* site_ = nullptr;
  IOleInPlaceFrame* frame_ = nullptr;
  Rect4 rect_{};
  bool inPlace_ = false;
  bool uiActive_ = false;
};

// The view as an active object also gives the document's automation (IDispatch) and its
// command target, as a document server's active object does.
class ViewOfDocument final : public View {
 public:
  ViewOfDocument(vorn::com::Module* m, Document* doc, IOleInPlaceSite* site) : View(m, doc, site), doc_(doc) {
    // The latest view replaces an earlier one here. The pointer is not counted, as a counted one
    // would keep document and view alive through each other.
    doc_->currentView = this;
  }
  ~ViewOfDocument() override {
    // Clears the pointer only if it still means this view. If view B was created after view A,
    // destroying A must leave B registered. The document still exists here because the base class
    // releases it later.
    if (doc_->currentView == this) doc_->currentView = nullptr;
  }
  // Forwards two interfaces to the document so that a container holding only the active object can
  // reach automation and commands. The rest comes from the view's own table.
  HRESULT internalQueryInterface(REFIID riid, void** ppv) override {
    if (ppv && riid == IID_IDispatch) return doc_->dispatch(ppv);
    if (ppv && riid == IID_IOleCommandTarget)
      return static_cast<IOleObject*>(doc_)->QueryInterface(IID_IOleCommandTarget, ppv);
    return View::internalQueryInterface(riid, ppv);
  }

 private:
  // A second, uncounted copy, needed because the one in View is private. The reference held by
  // View keeps it valid.
  Document* doc_;
};

HRESULT Document::CreateView(IOleInPlaceSite* site, IStream*, DWORD, IOleDocumentView** view) {
  callLog.addLine("CreateView");
  if (!view) return E_POINTER;
  // The new view takes its own references to this document and to the site; the caller owns the
  // one returned in view.
  return vorn::com::createInstance<ViewOfDocument>(nullptr, IID_IOleDocumentView, reinterpret_cast<void**>(view),
                                                   &module, this, site);
}

// The document's IDispatch comes from its own QueryInterface: added around the table.
class DocumentWithDispatch final : public Document {
 public:
  explicit DocumentWithDispatch(vorn::com::Module* m) : Document(m) {}
  HRESULT internalQueryInterface(REFIID riid, void** ppv) override {
    if (ppv && riid == IID_IDispatch) return dispatch(ppv);
    // The comma expression clears the out pointer and then yields the error, as QueryInterface
    // must do for an interface it does not give.
    if (ppv && riid == IID_IPersistFile && withoutPersistFile.load()) return *ppv = nullptr, E_NOINTERFACE;
    // The document is no in-place object itself, so it passes the request to its latest view.
    // Without a living view the request falls through to the table, which has no such entry.
    if (ppv && riid == IID_IOleInPlaceObject && currentView) return currentView->QueryInterface(riid, ppv);
    return Document::internalQueryInterface(riid, ppv);
  }
};

std::vector<vorn::com::ClassRegistration> registrations() {
  // A GUID in braces takes 38 characters, plus the terminating null.
  char doc[39];
  vorn::com::formatGuid(comsrv::CLSID_Doc, doc);
  vorn::com::ClassRegistration r;
  r.clsid = comsrv::CLSID_Doc;
  r.description = "Comsrv document";
  r.progid = comsrv::kDocProgId;
  r.versionIndependentProgid = "Comsrv.Doc";
  r.threadingModel = "Apartment";
  r.keys = {"DocObject", "Insertable"};
  r.values = {{"DefaultExtension", "", std::string(comsrv::kDocExtension) + ", Comsrv document"}};
  vorn::com::ClassRegistration old;
  old.clsid = comsrv::CLSID_DocOld;
  old.description = "Comsrv document (old)";
  old.progid = comsrv::kDocOldProgId;
  old.threadingModel = "Apartment";
  // Points the old class at the current one by class id. DllGetClassObject serves only the current
  // class, so old documents depend on this conversion entry.
  old.values = {{"AutoConvertTo", "", doc}};
  return {r, old};
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) HRESULT STDMETHODCALLTYPE DllGetClassObject(REFCLSID clsid, REFIID riid,
                                                                                   void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (!(clsid == comsrv::CLSID_Doc)) return CLASS_E_CLASSNOTAVAILABLE;
  return vorn::com::createInstance<vorn::com::ClassFactory<DocumentWithDispatch>>(nullptr, riid, ppv, &module);
}

__attribute__((visibility("default"))) HRESULT STDMETHODCALLTYPE DllCanUnloadNow() { return module.canUnloadNow(); }

__attribute__((visibility("default"))) HRESULT STDMETHODCALLTYPE DllRegisterServer() {
  std::string path = vorn::com::modulePathOf(reinterpret_cast<void*>(&DllRegisterServer));
  // Stops at the first class that fails, and the file extension is then not written.
  for (const auto& r : registrations()) {
    HRESULT hr = vorn::com::registerClass(r, path);
    if (FAILED(hr)) return hr;
  }
  HKEY k = 0;
  if (RegCreateKeyExA(HKEY_CLASSES_ROOT, comsrv::kDocExtension, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr) !=
      ERROR_SUCCESS)
    return SELFREG_E_CLASS;
  // sizeof includes the terminating null that a REG_SZ value should carry. This holds only while
  // kDocProgId is an array; with a pointer it would give the pointer's size.
  LONG rc = RegSetValueExA(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(comsrv::kDocProgId),
                           sizeof comsrv::kDocProgId);
  // The result is kept in rc so that the key is closed whether or not the value could be written.
  RegCloseKey(k);
  return rc == ERROR_SUCCESS ? S_OK : SELFREG_E_CLASS;
}

__attribute__((visibility("default"))) HRESULT STDMETHODCALLTYPE DllUnregisterServer() {
  for (const auto& r : registrations()) vorn::com::unregisterClass(r);
  RegDeleteKeyA(HKEY_CLASSES_ROOT, comsrv::kDocExtension);
  return S_OK;
}

__attribute__((visibility("default"))) char* comsrv_doc_log_take() { return callLog.take(); }

__attribute__((visibility("default"))) char* comsrv_doc_last_storage() {
  std::lock_guard<std::mutex> g(storageNameLock);
  // Copied while the lock is held, so a storage being noted on another thread cannot change the
  // string halfway. The caller owns the copy and releases it with free.
  return strdup(storageName.c_str());
}

// The setting stays in force for later file saves, in all documents of this module, until it is
// called with 0.
__attribute__((visibility("default"))) void comsrv_doc_fail_file_save(int fail) { failFileSave.store(fail != 0); }

__attribute__((visibility("default"))) void comsrv_doc_without_persist_file(int without) {
  withoutPersistFile.store(without != 0);
}

}  // extern "C"
