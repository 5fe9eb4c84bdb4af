// COleDoc: one OLE document object in a container window, its site interfaces, storages,
// saving and opening, painting and the single ICallbackSupport sink.
#include "oledoc.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "vorn/comtext.h"
#include "vorn/comtk.h"
#include "win/clock.h"
#include "win/error.h"
#include "win/hresult.h"
#include "win/marshal.h"
#include "win/registry.h"
#include "win/user.h"

namespace qbridgeax {

using namespace win;

namespace {

constexpr COLORREF kButtonFace = 0xF0F0F0;
constexpr int kColorWindow = 5;
constexpr int kShowNoActivate = 8;  // kShowNoActivate
constexpr UINT kInitMenuPopup = 0x0117;
// Fail attaches error text only to failures that carry all of these bits. 0x80049401 does; E_FAIL,
// 0x80004005, masks to 0x80000000 and is returned without text.
constexpr HRESULT kCustomErrorBits = static_cast<HRESULT>(0x80049400);
// {25336920-03F9-11CF-8FD0-00AA00686F13}: the browser engine's HTML document.
constexpr CLSID kHtmlDocument = {0x25336920, 0x03F9, 0x11CF, {0x8F, 0xD0, 0x00, 0xAA, 0x00, 0x68, 0x6F, 0x13}};
const char16_t kAppName[] = u"qbxJNIOleDocContainer";
const char16_t kObjName[] = u"qbxOleDocumentContainer:OLEDoc";

// One cache for the whole process, built at the first call. The dispatch implementation gets it
// through typeInfoCache, and OleDocErrorText reads the error enumeration through it.
vorn::com::TypeInfoCache& typeInfo() {
  static vorn::com::TypeInfoCache cache(LIBID_QbridgeAx, 1, 0);
  return cache;
}

std::string utf8(const OLECHAR* s) { return vorn::com::toU8(s); }

// Decodes UTF-8 into UTF-16. The lead byte gives the first bits and the number n of bytes that
// follow, and each of those adds six bits: C3 A9 starts with c = 3, n = 1 and ends as (3 << 6) |
// 0x29 = 0xE9. A sequence cut off by the end of the string yields the bits gathered so far,
// without reading past the end.
std::u16string wide(const std::string& s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    char32_t c = b;
    int n = 0;
    if (b >= 0xF0) c = b & 0x07, n = 3;
    else if (b >= 0xE0) c = b & 0x0F, n = 2;
    else if (b >= 0xC0) c = b & 0x1F, n = 1;
    ++i;
    for (; n > 0 && i < s.size(); --n, ++i) c = (c << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
    // Code points above 0xFFFF need a surrogate pair. U+1F600 becomes 0xF600 after the
    // subtraction, which gives 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

// A null BSTR counts as an empty string, as COM convention has it, so callers need no null check
// of their own.
bool empty(BSTR s) { return !s || !s[0]; }

// "http:" or "https:" at the start, in any case.
bool webAddress(const OLECHAR* s) {
  auto up = [](OLECHAR c) { return c >= 'a' && c <= 'z' ? static_cast<OLECHAR>(c - 32) : c; };
  if (!s) return false;
  const char* h = "HTTP";
  for (int i = 0; i < 4; ++i)
    if (up(s[i]) != h[i]) return false;
  // The four letters matched, so s[4] exists, if only as the terminator. "http:" has its colon at
  // 4; "https:" steps over the S and finds it at 5; "httpx:" fails because s[4] is neither.
  size_t i = 4;
  if (up(s[i]) == 'S') ++i;
  return s[i] == ':';
}

bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Translates the errno of a failed rename into the storage error a COM caller expects. Codes
// without a case of their own become E_FAIL.
HRESULT errnoResult(int e) {
  switch (e) {
    case ENOENT: return STG_E_FILENOTFOUND;
    case EACCES:
    case EPERM:
    case EROFS: return STG_E_ACCESSDENIED;
    case ENOSPC: return STG_E_MEDIUMFULL;
    default: return E_FAIL;
  }
}

// Moves `path` aside under a name no file has (".qbxtmp", then ".qbxtmp1"...), never replacing one.
HRESULT moveAside(const std::string& path, std::string* aside) {
  // RENAME_NOREPLACE makes the test for a free name and the move one atomic step, so no file
  // created in between can be overwritten. EEXIST moves on to the next of 1000 names; another
  // error ends the search at once. *aside is set only on success, and SaveAs relies on that to
  // know whether there is a file to restore.
  for (int n = 0; n < 1000; ++n) {
    std::string name = path + ".qbxtmp" + (n ? std::to_string(n) : std::string());
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0) {
      *aside = name;
      return S_OK;
    }
    if (errno != EEXIST) return errnoResult(errno);
  }
  return STG_E_FILEALREADYEXISTS;
}

// The class's default extension up to its first comma, or ".ole".
std::string defaultExtension(const CLSID& clsid) {
  OLECHAR id[40];
  StringFromGUID2(clsid, id, 40);
  std::string key = "CLSID\\" + utf8(id) + "\\DefaultExtension";
  HKEY k = 0;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return ".ole";
  char buf[512] = {};
  // One byte less than the zeroed buffer is offered, so the data is followed by a zero even when
  // the registry value was stored without one.
  DWORD size = sizeof buf - 1, type = 0;
  LONG rc = RegQueryValueExA(k, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
  RegCloseKey(k);
  if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return ".ole";
  // A value such as ".abc,Some Document" is cut at the comma to ".abc". SaveAs appends the result
  // as it stands, so the dot has to be part of the value.
  std::string v(buf, strnlen(buf, size));
  size_t comma = v.find(',');
  if (comma != std::string::npos) v.resize(comma);
  return v;
}

// The "Cache" folder of the shell, when the registry names one.
bool cacheFolder(std::string* out) {
  HKEY k = 0;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders", 0,
                    KEY_READ, &k) != ERROR_SUCCESS)
    return false;
  char buf[1024] = {};
  DWORD size = sizeof buf - 1, type = 0;
  LONG rc = RegQueryValueExA(k, "Cache", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
  RegCloseKey(k);
  // The output is left untouched unless the value exists and is a plain string.
  if (rc != ERROR_SUCCESS || type != REG_SZ) return false;
  *out = std::string(buf, strnlen(buf, size));
  return true;
}

// No extension in the last path element.
bool lacksExtension(const std::string& path) {
  // The dot counts only when it comes after the last separator of either kind. In "dir.d/file" the
  // dot is at 3 and the slash at 5, so the name lacks an extension; "dir/file.abc" has one.
  size_t slash = path.find_last_of("\\/");
  size_t dot = path.find_last_of('.');
  return dot == std::string::npos || (slash != std::string::npos && dot < slash);
}

template <class T>
void release(T*& p) {
  // The pointer is cleared before Release is called, because Release can run foreign code that
  // calls back into the document. Such a call then finds null and not a pointer to an object on
  // its way out. It also makes a second release of the same field harmless.
  if (p) {
    T* q = p;
    p = nullptr;
    q->Release();
  }
}

const char kClassName[] = "ATL:QbxOleDocContainer";

LRESULT containerProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

// Called for every placed document. Only the first registration in the process succeeds; later
// ones fail with ERROR_CLASS_ALREADY_EXISTS, which counts as success because the class is there to
// be used.
bool registerContainerClass() {
  static std::mutex m;
  std::lock_guard<std::mutex> g(m);
  WNDCLASS wc{};
  wc.style = CS_HREDRAW | CS_VREDRAW | CS_DBLCLKS;
  wc.lpfnWndProc = &containerProc;
  // A class background may be a system colour index plus one in place of a brush handle; the one
  // keeps index 0 apart from "no brush".
  wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<uintptr_t>(kColorWindow + 1));
  wc.lpszClassName = kClassName;
  if (RegisterClass(&wc)) return true;
  return GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

class COleDoc;

// An enumerator over copies of a few items (connection points or connections).
template <class Enum, class Item, const IID* Iid>
class ItemEnum : public Enum, public vorn::com::ObjectRoot {
 public:
  static constexpr bool kAggregatable = false;
  // The enumerator holds a reference on its owner, the document, so the document outlives it. The
  // items are a snapshot: connections made or ended later do not change the list.
  ItemEnum(IUnknown* owner, std::vector<Item> items, size_t pos = 0)
      : ObjectRoot(nullptr), owner_(owner), items_(std::move(items)), pos_(pos) {
    owner_->AddRef();
  }
  ~ItemEnum() override { owner_->Release(); }
  VORN_COM_INTERFACES(ItemEnum, vorn::com::entry<Enum>(this, *Iid))
  HRESULT STDMETHODCALLTYPE Next(ULONG count, Item* out, ULONG* fetched) override {
    if (!out) return E_POINTER;
    ULONG n = 0;
    // Each item handed out gets its own reference, which the caller must release. With one item
    // left, Next(3) fills one element, reports 1 and returns S_FALSE, which tells the caller that
    // the end was reached.
    for (; n < count && pos_ < items_.size(); ++n, ++pos_) {
      out[n] = items_[pos_];
      addRef(out[n]);
    }
    if (fetched) *fetched = n;
    return n == count ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Skip(ULONG count) override {
    // A skip beyond the end stops at the end and says so: with one item at position 0, Skip(2)
    // sets the position to 1 and returns S_FALSE.
    pos_ += count;
    if (pos_ > items_.size()) {
      pos_ = items_.size();
      return S_FALSE;
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Reset() override {
    pos_ = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Clone(Enum** copy) override {
    // The copy starts at the current position, not at the beginning, and takes its own reference
    // on the owner in the constructor.
    return vorn::com::createInstance<ItemEnum>(nullptr, *Iid, reinterpret_cast<void**>(copy), owner_, items_, pos_);
  }

 private:
  static void addRef(IConnectionPoint* p) { p->AddRef(); }
  static void addRef(CONNECTDATA& d) { d.pUnk->AddRef(); }
  IUnknown* owner_;
  std::vector<Item> items_;
  size_t pos_;
};

using PointEnum = ItemEnum<IEnumConnectionPoints, IConnectionPoint*, &IID_IEnumConnectionPoints>;
using ConnectionEnum = ItemEnum<IEnumConnections, CONNECTDATA, &IID_IEnumConnections>;

class COleDoc final : public IOleClientSite,
                      public IOleInPlaceSite,
                      public IOleInPlaceFrame,
                      public IOleDocumentSite,
                      public win::IOleCommandTarget,
                      public ISupportErrorInfo,
                      public vorn::com::DualDispatch<IOleDoc, &IID_IOleDoc>,
                      public IInternalBase,
                      public IConnectionPointContainer,
                      public IConnectionPoint,
                      public vorn::com::ObjectRoot {
 public:
  static constexpr bool kAggregatable = false;
  COleDoc() : ObjectRoot(nullptr) {}
  ~COleDoc() override {
    // Destroying the window sends WM_DESTROY, whose handler already closes the document. The
    // CloseDocument below serves the case where no window exists and finds nothing to do
    // otherwise. root_ is released after it, since the object storage and the view state belong to
    // that root.
    if (IsWindow(hwnd_)) DestroyWindow(hwnd_);
    CloseDocument();
    OnFinalRelease();
    release(sink_);
    release(target_);
    release(root_);
    if (picture_) DeleteObject(picture_);
    SysFreeString(fileName_);
  }

  // Several bases derive from IUnknown separately, so each entry names the base whose pointer is
  // handed out. IDispatch is answered through IOleDoc, and IOleInPlaceFrame also answers for
  // IOleInPlaceUIWindow, from which it derives.
  VORN_COM_INTERFACES(COleDoc, vorn::com::entry<IOleClientSite>(this, IID_IOleClientSite),
                      vorn::com::entry<IOleInPlaceSite>(this, IID_IOleInPlaceSite),
                      vorn::com::entry<IOleInPlaceFrame>(this, IID_IOleInPlaceUIWindow),
                      vorn::com::entry<IOleInPlaceFrame>(this, IID_IOleInPlaceFrame),
                      vorn::com::entry<IOleDocumentSite>(this, IID_IOleDocumentSite),
                      vorn::com::entry<win::IOleCommandTarget>(this, win::IID_IOleCommandTarget),
                      vorn::com::entry<ISupportErrorInfo>(this, IID_ISupportErrorInfo),
                      vorn::com::entry<IOleDoc>(this, IID_IDispatch), vorn::com::entry<IOleDoc>(this, IID_IOleDoc),
                      vorn::com::entry<IInternalBase>(this, IID_IInternalBase),
                      vorn::com::entry<IConnectionPointContainer>(this, IID_IConnectionPointContainer),
                      vorn::com::entry<IConnectionPoint>(this, IID_IConnectionPoint))

  HRESULT Place(HWND parent, const RECT& r);
  HWND hwnd() const { return hwnd_; }

  // IInternalBase: an application listener that never consumes a message.
  int OnRegister(CSTAThreadCtx* ctx) override { return IInternalBase::OnRegister(ctx), 2; }
  bool OnThreadMessage(IMsgAccess*) override { return false; }

  // IOleClientSite
  HRESULT STDMETHODCALLTYPE SaveObject() override;
  HRESULT STDMETHODCALLTYPE GetMoniker(DWORD, DWORD, IMoniker** mk) override {
    if (mk) *mk = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetContainer(IOleContainer** c) override {
    if (c) *c = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE ShowObject() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnShowWindow(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE RequestNewObjectLayout() override { return E_NOTIMPL; }

  // IOleWindow (site and frame)
  HRESULT STDMETHODCALLTYPE GetWindow(HWND* h) override {
    if (!h) return E_POINTER;
    *h = hwnd_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }

  // IOleInPlaceSite
  HRESULT STDMETHODCALLTYPE CanInPlaceActivate() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnInPlaceActivate() override;
  HRESULT STDMETHODCALLTYPE OnUIActivate() override;
  HRESULT STDMETHODCALLTYPE GetWindowContext(IOleInPlaceFrame** frame, IOleInPlaceUIWindow** doc, LPRECT pos,
                                             LPRECT clip, OLEINPLACEFRAMEINFO* info) override;
  HRESULT STDMETHODCALLTYPE Scroll(SIZE) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnUIDeactivate(BOOL) override;
  HRESULT STDMETHODCALLTYPE OnInPlaceDeactivate() override;
  HRESULT STDMETHODCALLTYPE DiscardUndoState() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE DeactivateAndUndo() override {
    if (!inPlaceObj_) return S_FALSE;
    return inPlaceObj_->InPlaceDeactivate();
  }
  HRESULT STDMETHODCALLTYPE OnPosRectChange(LPCRECT) override { return S_OK; }

  // IOleInPlaceUIWindow, IOleInPlaceFrame
  HRESULT STDMETHODCALLTYPE GetBorder(LPRECT r) override {
    if (!r) return E_POINTER;
    // With toolbars switched off and an active object present the server is offered an empty
    // rectangle, so it has no room to place its bars.
    if (toolbars_ || !activeObj_) GetClientRect(hwnd_, r);
    else *r = RECT{0, 0, 0, 0};
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RequestBorderSpace(LPCBORDERWIDTHS) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SetBorderSpace(LPCBORDERWIDTHS widths) override;
  HRESULT STDMETHODCALLTYPE SetActiveObject(IOleInPlaceActiveObject* obj, LPCOLESTR) override;
  HRESULT STDMETHODCALLTYPE InsertMenus(HMENU, OLEMENUGROUPWIDTHS*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SetMenu(HMENU, HOLEMENU, HWND) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE RemoveMenus(HMENU) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SetStatusText(LPCOLESTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE EnableModeless(BOOL enable) override {
    debugTrace("COleDoc::IOleInPlaceFrame::EnableModeless\n");
    modal_ = enable != FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE TranslateAccelerator(MSG*, WORD) override { return S_FALSE; }

  // IOleDocumentSite
  HRESULT STDMETHODCALLTYPE ActivateMe(IOleDocumentView* view) override;

  // IOleCommandTarget: forwarded to the target last set.
  HRESULT STDMETHODCALLTYPE QueryStatus(const GUID* group, ULONG n, OLECMD cmds[], OLECMDTEXT* text) override {
    // Without a target the two methods answer with the codes the interface defines for "unknown
    // group" and "not supported", so a caller can go on to another handler.
    if (!target_) return OLECMDERR_E_UNKNOWNGROUP;
    return target_->QueryStatus(group, n, cmds, text);
  }
  HRESULT STDMETHODCALLTYPE Exec(const GUID* group, DWORD id, DWORD opt, VARIANT* in, VARIANT* out) override {
    if (!target_) return OLECMDERR_E_NOTSUPPORTED;
    return target_->Exec(group, id, opt, in, out);
  }

  // ISupportErrorInfo
  HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID riid) override {
    return riid == IID_IOleDoc ? S_OK : S_FALSE;
  }

  // IWinSurface
  HRESULT STDMETHODCALLTYPE SetParent(int32_t parent) override {
    if (!IsWindow(hwnd_)) return S_FALSE;
    // The detour through uint32_t prevents sign extension on 64-bit systems: a handle with value
    // 0x80000010 arrives as a negative int32_t and would otherwise widen to 0xFFFFFFFF80000010.
    win::SetParent(hwnd_, reinterpret_cast<HWND>(static_cast<uintptr_t>(static_cast<uint32_t>(parent))));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Destroy() override {
    // The document is closed while its container window still exists. The WM_DESTROY that follows
    // calls Close again, which then finds the fields already empty.
    Close();
    if (!IsWindow(hwnd_)) return S_FALSE;
    return DestroyWindow(hwnd_) ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Resize() override {
    if (!IsWindow(hwnd_)) return S_FALSE;
    RECT pr{};
    GetWindowRect(GetParent(hwnd_), &pr);
    // The container fills its parent from the origin: a parent window from (100,50) to (500,350)
    // gives SetBounds(0, 0, 400, 300).
    return SetBounds(0, 0, pr.right - pr.left, pr.bottom - pr.top);
  }
  HRESULT STDMETHODCALLTYPE SetSize(int32_t cx, int32_t cy) override;
  HRESULT STDMETHODCALLTYPE SetBounds(int32_t x, int32_t y, int32_t w, int32_t h) override;
  HRESULT STDMETHODCALLTYPE SetVisible(VARIANT_BOOL v) override;
  HRESULT STDMETHODCALLTYPE SetFocus() override {
    if (!IsWindow(hwnd_)) return S_FALSE;
    win::SetFocus(hwnd_);
    return GetFocus() == hwnd_ ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Clip(int32_t px, int32_t py, int32_t sx, int32_t sy, int32_t x, int32_t y, int32_t w,
                                 int32_t h) override {
    if (!IsWindow(hwnd_)) return S_OK;
    // The system owns the region once SetWindowRgn has taken it, so it must not be deleted here.
    // The region is in window coordinates, while px and py place the window in its parent.
    SetWindowRgn(hwnd_, CreateRectRgn(x, y, x + w, y + h), TRUE);
    MoveWindow(hwnd_, px, py, sx, sy, TRUE);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_UnmarshalledRawUnknown(int32_t* v) override {
    if (!v) return E_POINTER;
    *v = static_cast<int32_t>(reinterpret_cast<uintptr_t>(activeObj_));
    return activeObj_ ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE get_hwnd(int32_t* v) override {
    if (!v) return E_POINTER;
    *v = static_cast<int32_t>(reinterpret_cast<uintptr_t>(hwnd_));
    return S_OK;
  }

  // IOleDoc
  HRESULT STDMETHODCALLTYPE get_OleCommandTarget(qbridgeax::IOleCommandTarget** out) override {
    if (!out) return E_POINTER;
    // The caller gets the document itself with a reference added, not target_; its QueryStatus and
    // Exec forward to whichever target is set at the time of the call. Two distinct interface
    // types share this name in the namespaces win and qbridgeax, hence the casts.
    win::IOleCommandTarget* own = this;
    own->AddRef();
    *out = reinterpret_cast<qbridgeax::IOleCommandTarget*>(own);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_OleCommandTarget(qbridgeax::IOleCommandTarget* t) override {
    auto* target = reinterpret_cast<win::IOleCommandTarget*>(t);
    // The new target is referenced before the old one is released, so setting the same target
    // again cannot destroy it in between. Null just clears the target.
    if (target) target->AddRef();
    release(target_);
    target_ = target;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CreateNew(BSTR progId) override;
  HRESULT STDMETHODCALLTYPE Deactivate() override {
    HideDoc();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Open(BSTR doc, VARIANT_BOOL readOnly, BSTR progId) override;
  HRESULT STDMETHODCALLTYPE Close() override {
    CloseDocument();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Toolbars(VARIANT_BOOL v) override {
    ApplyToolbars(v == VARIANT_TRUE);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Toolbars(VARIANT_BOOL* v) override {
    if (!v) return E_POINTER;
    *v = toolbars_ ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Activate() override {
    ShowDoc();
    if (IsWindow(docWnd_)) {
      ShowWindow(docWnd_, SW_SHOW);
      win::SetFocus(docWnd_);
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Document(IDispatch** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    // Only the active object can supply the automation interface, so there is no document to
    // return until the server has called SetActiveObject.
    if (!activeObj_) return E_NOINTERFACE;
    return activeObj_->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(out));
  }
  HRESULT STDMETHODCALLTYPE Save(BSTR saveAs, VARIANT_BOOL overwrite) override;
  HRESULT STDMETHODCALLTYPE get_MenuMode(EOleDocMenuMode* out) override {
    if (!out) return E_POINTER;
    *out = menuMode_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_MenuMode(EOleDocMenuMode mode) override {
    EOleDocMenuMode old = menuMode_;
    menuMode_ = mode;
    // A new layout is needed only when the internal mode is involved, either as the new mode or as
    // the one being left; other changes just store the value.
    if ((mode == eOleDocMenuMode_Internal || old == eOleDocMenuMode_Internal) && view_) {
      RECT r{};
      GetClientRect(hwnd_, &r);
      LayoutView(r);
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AppActivate(VARIANT_BOOL on) override {
    if (on == VARIANT_TRUE) {
      // Only a document that was on screen when the application lost activation is shown again;
      // one hidden earlier by Deactivate stays hidden. The activation event is posted in both
      // cases.
      if (shownAtAppDeactivate_) ShowDoc();
      PostMessage(hwnd_, kOleDocActivateMessage, 0, 0);
    } else {
      // This must be read before HideDoc, which clears shown_.
      shownAtAppDeactivate_ = shown_;
      if (shown_) HideDoc();
    }
    return S_OK;
  }

  // IConnectionPointContainer
  HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints** out) override {
    if (!out) return E_POINTER;
    std::vector<IConnectionPoint*> points{static_cast<IConnectionPoint*>(this)};
    return vorn::com::createInstance<PointEnum>(nullptr, IID_IEnumConnectionPoints, reinterpret_cast<void**>(out),
                                                static_cast<IOleDoc*>(this), points);
  }
  HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID riid, IConnectionPoint** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!(riid == DIID_ICallbackSupport)) return CONNECT_E_NOCONNECTION;
    *out = this;
    AddRef();
    return S_OK;
  }
  // IConnectionPoint: one sink, cookie 0.
  HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID* iid) override {
    if (!iid) return E_POINTER;
    *iid = DIID_ICallbackSupport;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetConnectionPointContainer(IConnectionPointContainer** out) override {
    if (!out) return E_POINTER;
    *out = this;
    AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Advise(IUnknown* sink, DWORD* cookie) override {
    // A second sink is refused, not swapped in: the first must be removed with Unadvise before
    // another can connect.
    if (sink_) return CONNECT_E_ADVISELIMIT;
    if (!sink) return E_INVALIDARG;
    IDispatch* d = nullptr;
    if (FAILED(sink->QueryInterface(DIID_ICallbackSupport, reinterpret_cast<void**>(&d))) || !d)
      return E_NOINTERFACE;
    // The reference obtained by QueryInterface is kept in sink_ as it is, without a further
    // AddRef. Unadvise or the destructor gives it back.
    sink_ = d;
    if (cookie) *cookie = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Unadvise(DWORD cookie) override {
    if (cookie != 0 || !sink_) return CONNECT_E_NOCONNECTION;
    release(sink_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE EnumConnections(IEnumConnections** out) override {
    if (!out) return E_POINTER;
    std::vector<CONNECTDATA> items;
    if (sink_) items.push_back(CONNECTDATA{sink_, 0});
    return vorn::com::createInstance<ConnectionEnum>(nullptr, IID_IEnumConnections, reinterpret_cast<void**>(out),
                                                     static_cast<IOleDoc*>(this), items);
  }

  // The container window's messages.
  LRESULT OnMessage(UINT msg, WPARAM wp, LPARAM lp);

 protected:
  vorn::com::TypeInfoCache& typeInfoCache() override { return typeInfo(); }

 private:
  HRESULT CreateDoc(const CLSID& clsid);
  HRESULT OpenDoc(BSTR path, const CLSID* progClass, bool writable);
  HRESULT SaveAs(const std::string& name, bool overwrite);
  HRESULT CreateObjectStorage(const CLSID& clsid);
  HRESULT ReopenFileStorage();
  void CloseDocument();
  void CloseView();
  void ShowDoc();
  void HideDoc();
  HRESULT ActivateDoc();
  void ApplyToolbars(bool wanted);
  void LayoutView(const RECT& r);
  void TakePicture();
  void Paint();
  void FireActivate(bool right);
  // The area left for the document when toolbars are on: a client area of 800 by 600 with a top
  // border of 30 gives (0,30)-(800,600). With toolbars off it is the whole client area, whatever
  // border_ holds.
  RECT ClientLessBorders() const {
    RECT r{};
    GetClientRect(hwnd_, &r);
    if (toolbars_) {
      r.left += border_.left;
      r.top += border_.top;
      r.right -= border_.right;
      r.bottom -= border_.bottom;
    }
    return r;
  }
  // Subtracts the borders regardless of toolbars_; ActivateMe uses it before it applies the
  // toolbar setting to a new view.
  RECT ClientLessAllBorders() const {
    RECT r{};
    GetClientRect(hwnd_, &r);
    r.left += border_.left;
    r.top += border_.top;
    r.right -= border_.right;
    r.bottom -= border_.bottom;
    return r;
  }
  // Converts by way of screen coordinates, from the container's client area to that of its parent.
  POINT MapToParent(POINT p) const {
    ClientToScreen(hwnd_, &p);
    ScreenToClient(GetParent(hwnd_), &p);
    return p;
  }
  HRESULT Fail(HRESULT hr);

  HWND hwnd_ = nullptr;
  IDispatch* sink_ = nullptr;
  win::IOleCommandTarget* target_ = nullptr;
  // These four are references to one running server, gained at different moments: object_ in
  // CreateDoc, view_ in ActivateMe, inPlaceObj_ in OnInPlaceActivate and activeObj_ in
  // SetActiveObject. Each can be null while the others are set, so code tests the one it uses.
  IOleObject* object_ = nullptr;
  IOleDocumentView* view_ = nullptr;
  IOleInPlaceObject* inPlaceObj_ = nullptr;
  IOleInPlaceActiveObject* activeObj_ = nullptr;
  DWORD activeThread_ = 0;
  // The server's window, borrowed and not owned. The server can destroy it at its own time, which
  // is why HideDoc and Activate test it with IsWindow. Null means that no document window is
  // known, and Paint then draws the idle label.
  HWND docWnd_ = nullptr;
  // A temporary compound file that lives as long as the document object. Each opened or new
  // document gets a storage of its own inside it.
  IStorage* root_ = nullptr;
  // The working copy the server loads from and saves to. The user's file is written only by
  // SaveAs.
  IStorage* objStorage_ = nullptr;
  // The user's file, held open for a writable document with writing denied to others. SaveAs must
  // let go of it before it replaces the file.
  IStorage* fileStorage_ = nullptr;
  IStream* viewState_ = nullptr;
  CLSID clsid_{};
  // Set only for a document opened for writing or after a successful save under a name. Null makes
  // a save without a name fail with E_DOC_READONLY.
  BSTR fileName_ = nullptr;
  DWORD misc_ = 0;
  bool toolbars_ = true;
  bool modal_ = false;
  bool inPlaceActive_ = false;
  bool uiActive_ = false;
  bool shown_ = false;
  // Tells CreateDoc how to initialise the server: true for an empty storage that needs InitNew,
  // false for one already filled that needs Load.
  bool newStorage_ = false;
  bool viaView_ = false;
  bool shownBeforeHide_ = false;
  bool shownAtAppDeactivate_ = false;
  // Widths of the four edges taken by the server's toolbars, not a rectangle in coordinates.
  RECT border_{0, 0, 0, 0};
  // An image of the document taken when it is hidden; Paint shows it in place of the live window.
  HBITMAP picture_ = nullptr;
  EOleDocMenuMode menuMode_ = eOleDocMenuMode_Disable;
};

// Messages sent during CreateWindowEx arrive before Place has stored the object pointer, and those
// after WM_NCDESTROY arrive once it is cleared. Both take the default path, so no message reaches
// an object that is not ready or no longer attached.
LRESULT containerProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  auto* self = reinterpret_cast<COleDoc*>(GetWindowLongPtr(hwnd, GWLP_USERDATA));
  if (self) return self->OnMessage(msg, wp, lp);
  return DefWindowProc(hwnd, msg, wp, lp);
}

// Runs once for each object: a second call fails because hwnd_ is set. On failure the caller has
// to release the object, and the destructor frees whatever was created up to then.
HRESULT COleDoc::Place(HWND parent, const RECT& r) {
  if (!parent || !IsWindow(parent)) return E_INVALIDARG;
  if (hwnd_) return E_FAIL;
  // With no name given the system picks a temporary file, and STGM_DELETEONRELEASE removes it when
  // root_ is released.
  HRESULT hr = StgCreateDocfile(nullptr,
                                STGM_DELETEONRELEASE | STGM_TRANSACTED | STGM_CREATE | STGM_SHARE_EXCLUSIVE |
                                    STGM_READWRITE,
                                0, &root_);
  if (FAILED(hr)) return hr;
  if (!registerContainerClass()) return lastErrorResult();
  HWND h = CreateWindowEx(0, kClassName, nullptr, WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN, r.left,
                          r.top, r.right - r.left, r.bottom - r.top, parent, nullptr, nullptr, nullptr);
  if (!h) return lastErrorResult();
  hwnd_ = h;
  SetWindowLongPtr(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  MoveWindow(h, r.left, r.top, r.right - r.left, r.bottom - r.top, FALSE);
  InvalidateRect(h, nullptr, TRUE);
  return S_OK;
}

LRESULT COleDoc::OnMessage(UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_DESTROY:
      // Servers must let go of their windows and sites while the container window still exists.
      // The message then goes on to the default procedure.
      Close();
      break;
    case WM_NCDESTROY:
      // hwnd_ keeps its old value after this, so methods that need the window ask IsWindow and do
      // not test for null.
      SetWindowLongPtr(hwnd_, GWLP_USERDATA, 0);
      break;
    case WM_SETFOCUS:
      // Focus that lands on the container is passed on to the server's window, so that the
      // keyboard reaches the document.
      if (docWnd_ && docWnd_ != hwnd_) win::SetFocus(docWnd_);
      break;
    case WM_PAINT:
      Paint();
      return 0;
    case kInitMenuPopup:
      return 0;
    case WM_LBUTTONDOWN:
      // A click is posted back to this window rather than reported at once, so the sink runs from
      // the message loop and not inside the mouse handler. lp carries the button: 0 for left, 1
      // for right, read below as lp > 0.
      PostMessage(hwnd_, kOleDocActivateMessage, 0, 0);
      return 0;
    case WM_RBUTTONDOWN:
      PostMessage(hwnd_, kOleDocActivateMessage, 0, 1);
      return 0;
    case kOleDocActivateMessage:
      FireActivate(lp > 0);
      return 0;
    default:
      break;
  }
  return DefWindowProc(hwnd_, msg, wp, lp);
}

// Calls member 5 of the sink with one Boolean, true for the right button. Without a sink nothing
// happens.
void COleDoc::FireActivate(bool right) {
  if (!sink_) return;
  IDispatch* sink = sink_;
  // The handler may call Unadvise, which releases sink_. The extra reference keeps the object
  // alive until Invoke has returned.
  sink->AddRef();
  VARIANT arg;
  VariantInit(&arg);
  arg.vt = VT_BOOL;
  arg.boolVal = right ? VARIANT_TRUE : VARIANT_FALSE;
  DISPPARAMS params{&arg, nullptr, 1, 0};
  EXCEPINFO ex{};
  HRESULT hr = sink->Invoke(5, GUID_NULL, 1024, DISPATCH_METHOD, &params, nullptr, &ex, nullptr);
  // An exception raised by the handler is turned into the thread's error object, with its source
  // and description. The other failures are dropped, since there is no caller to receive them.
  if (hr == DISP_E_EXCEPTION) {
    ICreateErrorInfo* cei = nullptr;
    if (SUCCEEDED(CreateErrorInfo(&cei)) && cei) {
      cei->SetGUID(DIID_ICallbackSupport);
      if (ex.bstrSource) cei->SetSource(ex.bstrSource);
      if (ex.bstrDescription) cei->SetDescription(ex.bstrDescription);
      IErrorInfo* ei = nullptr;
      if (SUCCEEDED(cei->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&ei))) && ei) {
        SetErrorInfo(0, ei);
        ei->Release();
      }
      cei->Release();
    }
  }
  // The strings of the EXCEPINFO belong to the caller of Invoke. SysFreeString accepts null, so
  // fields that were never filled need no test.
  SysFreeString(ex.bstrSource);
  SysFreeString(ex.bstrDescription);
  SysFreeString(ex.bstrHelpFile);
  sink->Release();
}

// Draws what stands in for the document: a label when there is no document window, the stored
// picture or a hint when the document is hidden, and nothing when it is shown, since its own
// window covers the area. BeginPaint and EndPaint must run in each case, or the area stays invalid
// and WM_PAINT keeps coming.
void COleDoc::Paint() {
  PAINTSTRUCT ps{};
  HDC dc = BeginPaint(hwnd_, &ps);
  if (dc) {
    RECT client{};
    GetClientRect(hwnd_, &client);
    HFONT font = CreateFont(-11, 0, 0, 0, FW_NORMAL, 0, 0, 0, 0, 0, 0, 0, 0x20, "Tahoma");
    HGDIOBJ oldFont = font ? SelectObject(dc, font) : nullptr;
    HBRUSH face = CreateSolidBrush(kButtonFace);
    SetBkMode(dc, TRANSPARENT);
    if (!docWnd_) {
      FillRect(dc, &client, face);
      // The label is left out when the window is too low for it. Otherwise it starts halfway down:
      // a client area 200 high puts the top of the text at 100.
      if (client.bottom - client.top > 46) {
        RECT text = client;
        text.top = (client.top + client.bottom) / 2;
        DrawText(dc, "OLE Document Server ", -1, &text, DT_CENTER | DT_WORDBREAK);
      }
    } else if (!shown_) {
      if (picture_) {
        RECT to = ClientLessBorders();
        HDC mem = CreateCompatibleDC(dc);
        HGDIOBJ old = SelectObject(mem, picture_);
        BITMAP bm{};
        // The picture is stretched to the present area, which can differ from the one it was taken
        // in: a 400 by 300 picture doubles in an 800 by 600 area. If its size cannot be read it is
        // copied unscaled.
        if (GetObject(picture_, sizeof bm, &bm) == sizeof bm)
          StretchBlt(dc, to.left, to.top, to.right - to.left, to.bottom - to.top, mem, 0, 0, bm.bmWidth, bm.bmHeight,
                     SRCCOPY);
        else
          BitBlt(dc, to.left, to.top, to.right - to.left, to.bottom - to.top, mem, 0, 0, SRCCOPY);
        SelectObject(mem, old);
        DeleteDC(mem);
      } else {
        FillRect(dc, &client, face);
        RECT text = client;
        text.top = (client.top + client.bottom) / 2;
        DrawText(dc, "Unable to display document while inactive. Click here to reactivate object.", -1, &text,
                 DT_CENTER | DT_WORDBREAK);
      }
    }
    // A font or bitmap must be deselected before it can be deleted, so the old objects go back
    // into the device context first.
    if (oldFont) SelectObject(dc, oldFont);
    if (font) DeleteObject(font);
    DeleteObject(face);
  }
  EndPaint(hwnd_, &ps);
}

// Copies the document's area of the container window into picture_, replacing the previous
// picture. HideDoc calls it before it hides the document window, because afterwards there would be
// nothing left to copy. On failure picture_ stays null and Paint shows the text hint.
void COleDoc::TakePicture() {
  if (picture_) DeleteObject(picture_);
  picture_ = nullptr;
  RECT r = toolbars_ ? ClientLessAllBorders() : RECT{};
  if (!toolbars_) GetClientRect(hwnd_, &r);
  // An area with no width or height would give no usable bitmap, so each side is at least one
  // pixel.
  int w = std::max<LONG>(1, r.right - r.left), h = std::max<LONG>(1, r.bottom - r.top);
  HDC screen = GetDC(hwnd_);
  if (!screen) return;
  picture_ = CreateCompatibleBitmap(screen, w, h);
  if (picture_) {
    HDC mem = CreateCompatibleDC(screen);
    HGDIOBJ old = SelectObject(mem, picture_);
    BitBlt(mem, 0, 0, w, h, screen, r.left, r.top, SRCCOPY);
    SelectObject(mem, old);
    DeleteDC(mem);
  }
  ReleaseDC(hwnd_, screen);
}

HRESULT COleDoc::SetSize(int32_t cx, int32_t cy) {
  SetWindowPos(hwnd_, nullptr, 0, 0, cx, cy, SWP_NOMOVE | SWP_NOACTIVATE | SWP_NOZORDER);
  UpdateWindow(hwnd_);
  POINT p = MapToParent(POINT{cx, cy});
  LayoutView(RECT{0, 0, p.x, p.y});
  return S_OK;
}

HRESULT COleDoc::SetBounds(int32_t x, int32_t y, int32_t w, int32_t h) {
  SetWindowPos(hwnd_, nullptr, x, y, w, h, SWP_NOACTIVATE | SWP_NOZORDER);
  UpdateWindow(hwnd_);
  POINT p{std::max(0, w - x), std::max(0, h - y)};
  p = MapToParent(p);
  LayoutView(RECT{0, 0, p.x, p.y});
  return S_OK;
}

HRESULT COleDoc::SetVisible(VARIANT_BOOL v) {
  if (!IsWindow(hwnd_)) return S_OK;
  if (v == VARIANT_TRUE) {
    ShowWindow(hwnd_, kShowNoActivate);
    ShowDoc();
    if (activeObj_) activeObj_->OnDocWindowActivate(TRUE);
    // The activation event is repeated only if the document was showing when the container was
    // hidden.
    if (shownBeforeHide_) PostMessage(hwnd_, kOleDocActivateMessage, 0, 0);
  } else {
    // HideDoc clears shown_, so its value has to be saved first.
    shownBeforeHide_ = shown_;
    if (activeObj_) activeObj_->OnDocWindowActivate(FALSE);
    HideDoc();
    ShowWindow(hwnd_, SW_HIDE);
  }
  return S_OK;
}

// Passes a new outer area to the server. A UI-active object gets ResizeBorder, to which it can
// answer with GetBorder and SetBorderSpace on this frame, and the latter sizes the view. A view
// that is only in-place active gets its rectangle directly, less the stored borders. In other
// states there is nothing to lay out.
void COleDoc::LayoutView(const RECT& r) {
  if (uiActive_ && activeObj_) {
    activeObj_->ResizeBorder(&r, static_cast<IOleInPlaceFrame*>(this), TRUE);
  } else if (inPlaceActive_ && view_) {
    RECT v{r.left + border_.left, r.top + border_.top, r.right - border_.right, r.bottom - border_.bottom};
    view_->SetRect(&v);
  }
}

// Site interfaces.

HRESULT COleDoc::OnInPlaceActivate() {
  debugTrace("COleDoc::IOleInPlaceSite::OnInPlaceActivate\n");
  // CreateDoc stores object_ before it runs the object, so a callback made while the server starts
  // or shows itself passes this test.
  if (!object_) return E_UNEXPECTED;
  release(inPlaceObj_);
  if (FAILED(object_->QueryInterface(IID_IOleInPlaceObject, reinterpret_cast<void**>(&inPlaceObj_))) || !inPlaceObj_)
    return E_UNEXPECTED;
  inPlaceActive_ = true;
  return S_OK;
}

HRESULT COleDoc::OnUIActivate() {
  debugTrace("COleDoc::IOleInPlaceSite::OnUIActivate\n");
  uiActive_ = true;
  if (!inPlaceObj_) return E_UNEXPECTED;
  HWND w = nullptr;
  inPlaceObj_->GetWindow(&w);
  // From here on the server's window receives the focus and the show and hide calls.
  // SetActiveObject can set it too, and the later call wins.
  docWnd_ = w;
  return S_OK;
}

HRESULT COleDoc::GetWindowContext(IOleInPlaceFrame** frame, IOleInPlaceUIWindow** doc, LPRECT pos, LPRECT clip,
                                  OLEINPLACEFRAMEINFO* info) {
  debugTrace("COleDoc::IOleInPlaceSite::GetWindowContext\n");
  // The server is offered this object as its frame, with a reference it must release. A null
  // document window tells it that frame and document window are the same, and position and clip
  // are both the full client area. No accelerator table is supplied.
  if (!frame || !doc || !pos || !clip || !info) return E_POINTER;
  *frame = this;
  AddRef();
  *doc = nullptr;
  GetClientRect(hwnd_, pos);
  GetClientRect(hwnd_, clip);
  info->cb = sizeof(OLEINPLACEFRAMEINFO);
  info->fMDIApp = FALSE;
  info->hwndFrame = hwnd_;
  info->haccel = nullptr;
  info->cAccelEntries = 0;
  return S_OK;
}

HRESULT COleDoc::OnUIDeactivate(BOOL) {
  debugTrace("COleDoc::IOleInPlaceSite::OnUIDeactivate\n");
  uiActive_ = false;
  SetMenu(nullptr, nullptr, nullptr);
  win::SetFocus(hwnd_);
  return S_OK;
}

HRESULT COleDoc::OnInPlaceDeactivate() {
  debugTrace("COleDoc::IOleInPlaceSite::OnInPlaceDeactivate\n");
  // The window goes with the in-place session, so the field is cleared before a later show, hide
  // or paint can use it. inPlaceObj_ is released here as well, possibly while CloseView is still
  // inside InPlaceDeactivate.
  docWnd_ = nullptr;
  inPlaceActive_ = false;
  uiActive_ = false;
  release(inPlaceObj_);
  return S_OK;
}

HRESULT COleDoc::SetBorderSpace(LPCBORDERWIDTHS widths) {
  // Null widths, or toolbars switched off, leave the border at zero and give the view the whole
  // client area. Otherwise the view shrinks: widths of 40 at the top turn (0,0)-(800,600) into
  // (0,40)-(800,600).
  border_ = RECT{0, 0, 0, 0};
  RECT r{};
  GetClientRect(hwnd_, &r);
  if (toolbars_ && widths) {
    border_ = *widths;
    r.left += border_.left;
    r.top += border_.top;
    r.right -= border_.right;
    r.bottom -= border_.bottom;
  }
  if (view_) view_->SetRect(&r);
  return S_OK;
}

HRESULT COleDoc::SetActiveObject(IOleInPlaceActiveObject* obj, LPCOLESTR) {
  // A null object only ends the old association; docWnd_ keeps its value until OnInPlaceDeactivate
  // or CloseDocument clears it.
  release(activeObj_);
  activeThread_ = 0;
  if (obj) {
    obj->AddRef();
    activeObj_ = obj;
    HWND w = nullptr;
    obj->GetWindow(&w);
    docWnd_ = w;
    activeThread_ = w ? GetWindowThreadProcessId(w, nullptr) : 0;
  }
  return S_OK;
}

HRESULT COleDoc::SaveObject() {
  // Saves into the working storage, not into the user's file. The server calls it as its client
  // site, and SaveAs uses it as its first step so that the copy it writes is current.
  if (!objStorage_ || !object_) return E_UNEXPECTED;
  IPersistStorage* ps = nullptr;
  if (FAILED(object_->QueryInterface(IID_IPersistStorage, reinterpret_cast<void**>(&ps))) || !ps)
    return E_NOINTERFACE;
  HRESULT hr = ps->Save(objStorage_, TRUE);
  // After a save the object may not write to its storage until SaveCompleted is called; null tells
  // it to go on with the storage it already has.
  if (SUCCEEDED(hr)) hr = ps->SaveCompleted(nullptr);
  ps->Release();
  if (SUCCEEDED(hr)) hr = objStorage_->Commit(STGC_DEFAULT);
  // The view state is an extra: its results are not looked at, so a view that cannot save it does
  // not spoil the save of the document.
  if (SUCCEEDED(hr) && view_ && viewState_) {
    view_->SaveViewState(viewState_);
    viewState_->Commit(STGC_DEFAULT);
  }
  return hr;
}

// Showing, hiding and activating.

void COleDoc::ShowDoc() {
  if (shown_) return;
  if (activeObj_) activeObj_->OnFrameWindowActivate(TRUE);
  if (docWnd_ && docWnd_ != hwnd_) ShowWindow(docWnd_, kShowNoActivate);
  shown_ = true;
}

// The order matters: the server hears that the frame is inactive, the picture is taken, and then
// the window is hidden. The final invalidation makes Paint draw the picture.
void COleDoc::HideDoc() {
  if (!shown_) return;
  if (activeObj_) activeObj_->OnFrameWindowActivate(FALSE);
  if (IsWindow(docWnd_)) {
    TakePicture();
    if (docWnd_ != hwnd_) ShowWindow(docWnd_, SW_HIDE);
  }
  shown_ = false;
  InvalidateRect(hwnd_, nullptr, TRUE);
}

// An existing view is shown and activated directly. Otherwise the SHOW verb starts the server,
// which calls back into this object during DoVerb through OnInPlaceActivate, SetActiveObject or
// ActivateMe. That is why docWnd_ can be set on return although nothing here assigns it. With
// neither view nor object the call fails.
HRESULT COleDoc::ActivateDoc() {
  if (view_ || !object_) {
    if (!view_) return E_UNEXPECTED;
    view_->Show(TRUE);
    return view_->UIActivate(TRUE);
  }
  RECT r{};
  GetClientRect(hwnd_, &r);
  HRESULT hr = object_->DoVerb(OLEIVERB_SHOW, nullptr, this, -1, hwnd_, &r);
  if (SUCCEEDED(hr) && docWnd_) win::SetFocus(docWnd_);
  return hr;
}

// Adopts a document view, either the one the server passes in or, when it passes null, one created
// from the object's IOleDocument. The view is activated first, then sized and shown, and commands
// go to it from then on.
HRESULT COleDoc::ActivateMe(IOleDocumentView* view) {
  if (view) {
    view->SetInPlaceSite(this);
    // The reference is added before the old view is released, because both may be the same object.
    view->AddRef();
    release(view_);
    view_ = view;
  } else {
    if (!object_) return E_FAIL;
    IOleDocument* doc = nullptr;
    if (FAILED(object_->QueryInterface(IID_IOleDocument, reinterpret_cast<void**>(&doc))) || !doc) return E_FAIL;
    IOleDocumentView* v = nullptr;
    HRESULT hr = doc->CreateView(this, nullptr, 0, &v);
    doc->Release();
    if (FAILED(hr) || !v) return FAILED(hr) ? hr : E_FAIL;
    release(view_);
    view_ = v;
  }
  // Commands follow the view: the target set before, by the caller or by an earlier view, is
  // replaced even if the new view offers none.
  release(target_);
  view_->QueryInterface(win::IID_IOleCommandTarget, reinterpret_cast<void**>(&target_));
  HRESULT hr = view_->UIActivate(TRUE);
  if (FAILED(hr)) return hr;
  RECT r = ClientLessAllBorders();
  view_->SetRect(&r);
  view_->Show(TRUE);
  shown_ = true;
  viaView_ = true;
  // ApplyToolbars returns early when the wanted state equals the stored one. Setting the field to
  // true first makes it hide the bars of the new view, which knows nothing of the earlier request.
  if (!toolbars_) {
    toolbars_ = true;
    ApplyToolbars(false);
  }
  PostMessage(hwnd_, kOleDocActivateMessage, 0, 0);
  return hr;
}

// Brings the server's toolbars to the wanted state, through its command target if that supports
// the command and otherwise by a new layout. A request for the present state does nothing.
void COleDoc::ApplyToolbars(bool wanted) {
  if (wanted == toolbars_) return;
  toolbars_ = wanted;
  OLECMD cmd{OLECMDID_HIDETOOLBARS, 0};
  bool available = target_ && SUCCEEDED(target_->QueryStatus(nullptr, 1, &cmd, nullptr)) &&
                   (cmd.cmdf & (OLECMDF_SUPPORTED | OLECMDF_ENABLED)) != 0;
  if (available) {
    bool latched = (cmd.cmdf & OLECMDF_LATCHED) != 0;
    // The command is a toggle, and latched means that the toolbars are hidden now. It is sent only
    // when the state differs: hiding while not latched, or showing while latched. Sending it each
    // time would undo a state that is already right.
    if ((!wanted && !latched) || (wanted && latched))
      target_->Exec(nullptr, OLECMDID_HIDETOOLBARS, OLECMDEXECOPT_PROMPTUSER, nullptr, nullptr);
  }
  if (!wanted) {
    if (docWnd_) SetWindowPos(docWnd_, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    // Beyond the command, the document's automation model is asked for CommandBars, then for the
    // item "Web", whose Visible is set to false. Names are looked up at run time because the
    // server's type is not known; a server without one of them ends the chain quietly.
    if (uiActive_ && viaView_ && activeObj_) {
      IDispatch* doc = nullptr;
      if (SUCCEEDED(activeObj_->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&doc))) && doc) {
        auto idOf = [](IDispatch* d, const char16_t* name, DISPID* id) {
          LPOLESTR n = const_cast<LPOLESTR>(name);
          return d->GetIDsOfNames(GUID_NULL, &n, 1, 0, id);
        };
        DISPID id = 0;
        VARIANT bars;
        VariantInit(&bars);
        DISPPARAMS none{nullptr, nullptr, 0, 0};
        if (SUCCEEDED(idOf(doc, u"CommandBars", &id)) &&
            SUCCEEDED(doc->Invoke(id, GUID_NULL, 0, DISPATCH_PROPERTYGET, &none, &bars, nullptr, nullptr)) &&
            bars.vt == VT_DISPATCH && bars.pdispVal) {
          VARIANT name, bar;
          VariantInit(&name);
          VariantInit(&bar);
          name.vt = VT_BSTR;
          name.bstrVal = SysAllocString(u"Web");
          DISPPARAMS one{&name, nullptr, 1, 0};
          if (SUCCEEDED(idOf(bars.pdispVal, u"Item", &id)) &&
              SUCCEEDED(bars.pdispVal->Invoke(id, GUID_NULL, 0, DISPATCH_METHOD | DISPATCH_PROPERTYGET, &one, &bar,
                                              nullptr, nullptr)) &&
              bar.vt == VT_DISPATCH && bar.pdispVal && SUCCEEDED(idOf(bar.pdispVal, u"Visible", &id))) {
            VARIANT off;
            VariantInit(&off);
            off.vt = VT_BOOL;
            off.boolVal = VARIANT_FALSE;
            // A property assignment through Invoke must mark its value as the named argument
            // DISPID_PROPERTYPUT, so the parameters count one argument and one name.
            DISPID put = DISPID_PROPERTYPUT;
            DISPPARAMS set{&off, &put, 1, 1};
            bar.pdispVal->Invoke(id, GUID_NULL, 0, DISPATCH_PROPERTYPUT, &set, nullptr, nullptr, nullptr);
          }
          VariantClear(&name);
          VariantClear(&bar);
        }
        VariantClear(&bars);
        doc->Release();
      }
    }
  }
  if (!available) {
    RECT r{};
    GetClientRect(hwnd_, &r);
    LayoutView(r);
  }
}

// Takes the server's view down in the reverse order of activation: hide, end UI activity, end the
// in-place session, then close the view and detach it from this site. target_ goes last, as it
// usually belongs to the view.
void COleDoc::CloseView() {
  if (view_) {
    view_->Show(FALSE);
    if (activeObj_) view_->UIActivate(FALSE);
  }
  if (inPlaceObj_) {
    // InPlaceDeactivate calls back into OnInPlaceDeactivate, which releases inPlaceObj_. The local
    // reference keeps the object alive through the call, and the release below covers a server
    // that does not call back.
    IOleInPlaceObject* ipo = inPlaceObj_;
    ipo->AddRef();
    ipo->InPlaceDeactivate();
    ipo->Release();
    release(inPlaceObj_);
  }
  if (view_) {
    view_->CloseView(0);
    view_->SetInPlaceSite(nullptr);
    release(view_);
  }
  release(target_);
}

// Returns the object to the state without a document; root_, the window and the sink stay for the
// next one. It may be called at any time and repeatedly, since each field is null once released.
// Unsaved changes are dropped: a caller who wants them must save first.
void COleDoc::CloseDocument() {
  CloseView();
  if (object_) {
    object_->Close(OLECLOSE_NOSAVE);
    // The server holds a reference to this object as its client site. Clearing it breaks the cycle
    // that would keep both alive.
    object_->SetClientSite(nullptr);
    // Undoes the running lock taken in CreateDoc.
    OleLockRunning(object_, FALSE, TRUE);
    release(object_);
  }
  release(activeObj_);
  docWnd_ = nullptr;
  shown_ = false;
  viaView_ = false;
  inPlaceActive_ = uiActive_ = false;
  release(fileStorage_);
  release(viewState_);
  release(objStorage_);
  // The next document is a new or another one: a save without a name must not reach this file.
  SysFreeString(fileName_);
  fileName_ = nullptr;
  if (hwnd_) InvalidateRect(hwnd_, nullptr, TRUE);
}

// Storages and documents.

HRESULT COleDoc::CreateObjectStorage(const CLSID& clsid) {
  char name[64];
  // The name joins part of the class id with the tick count in hex, as in "QbxOleDoc11CF_1A2B". It
  // has at most 22 characters, within the 31 a compound file allows for an element name.
  std::snprintf(name, sizeof name, "QbxOleDoc%X_%X", static_cast<unsigned>(clsid.Data3),
                static_cast<unsigned>(GetTickCount()));
  std::u16string wname = wide(name);
  release(objStorage_);
  HRESULT hr = root_->CreateStorage(wname.c_str(), STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_READWRITE, 0, 0,
                                    &objStorage_);
  if (FAILED(hr)) return hr;
  release(viewState_);
  // The view state's stream: the same name as the storage, which the root refuses.
  if (FAILED(root_->CreateStream(wname.c_str(), STGM_SHARE_EXCLUSIVE | STGM_READWRITE, 0, 0, &viewState_)))
    viewState_ = nullptr;
  // The class id is stored in the storage so that it can be recognised later and converted by
  // OleDoAutoConvert.
  hr = WriteClassStg(objStorage_, clsid);
  if (FAILED(hr)) return hr;
  newStorage_ = true;
  return S_OK;
}

// Creates the server object and connects it to the working storage. CreateNew arrives without a
// storage, so one is made here; OpenDoc arrives with a filled one and newStorage_ false. Failures
// up to the initialisation release the object again; after that it is in object_, and the caller
// must clean up with CloseDocument.
HRESULT COleDoc::CreateDoc(const CLSID& requested) {
  if (object_) return E_UNEXPECTED;
  CLSID clsid = requested;
  if (clsid == kHtmlDocument) return E_INVALID_DOC_SERVER;
  if (!objStorage_) {
    HRESULT hr = CreateObjectStorage(clsid);
    if (FAILED(hr)) return hr;
    CLSID converted{};
    // The registry can name a newer class for this one. The switch is made only if the storage was
    // converted too; otherwise the requested class is kept, so that storage and object agree.
    if (OleGetAutoConvert(clsid, &converted) == S_OK && !(converted == clsid)) {
      if (SUCCEEDED(OleDoAutoConvert(objStorage_, &converted))) clsid = converted;
    }
    newStorage_ = true;
  }
  IOleObject* obj = nullptr;
  HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC, IID_IOleObject, reinterpret_cast<void**>(&obj));
  if (FAILED(hr)) return hr;
  misc_ = 0;
  obj->GetMiscStatus(DVASPECT_CONTENT, &misc_);
  // Some servers need their site before they read or set up their storage and say so with this
  // flag; the others get it after OleRun. A site given early is taken back if initialisation
  // fails, so the discarded object does not keep a reference to this one.
  bool siteFirst = (misc_ & OLEMISC_SETCLIENTSITEFIRST) != 0;
  if (siteFirst) obj->SetClientSite(this);
  IPersistStorage* ps = nullptr;
  hr = obj->QueryInterface(IID_IPersistStorage, reinterpret_cast<void**>(&ps));
  if (FAILED(hr) || !ps) hr = E_FAIL;
  else hr = newStorage_ ? ps->InitNew(objStorage_) : ps->Load(objStorage_);
  if (ps) ps->Release();
  if (FAILED(hr)) {
    if (siteFirst) obj->SetClientSite(nullptr);
    obj->Release();
    return hr;
  }
  object_ = obj;
  hr = OleRun(obj);
  if (!siteFirst) obj->SetClientSite(this);
  obj->SetHostNames(kAppName, kObjName);
  // Keeps the server running while the document is open; CloseDocument releases the lock.
  OleLockRunning(obj, TRUE, FALSE);
  clsid_ = clsid;
  return hr;
}

// Fills a fresh working storage from the file and then lets CreateDoc load from it. A compound
// file is copied directly. For another file the server of the given class, or else the one a file
// moniker binds to, loads it and saves itself into the storage. Only a writable document remembers
// its name and keeps the file open.
HRESULT COleDoc::OpenDoc(BSTR path, const CLSID* progClass, bool writable) {
  if (webAddress(path)) return E_FAIL;
  std::string file = utf8(path);
  if (!fileExists(file)) return E_INVALIDARG;
  CLSID clsid{};
  HRESULT hr = GetClassFile(path, &clsid);
  // A file whose class cannot be determined can still be opened if the caller named a class, and a
  // named class takes precedence even when the file has one.
  if (FAILED(hr) && !progClass) return E_INVALID_DOC_SERVER;
  if (progClass) clsid = *progClass;
  CLSID converted{};
  if (OleGetAutoConvert(clsid, &converted) == S_OK) clsid = converted;
  if (clsid == GUID_NULL || clsid == kHtmlDocument) return E_INVALID_DOC_SERVER;
  hr = CreateObjectStorage(clsid);
  if (FAILED(hr)) return hr;
  std::string cache;
  if (cacheFolder(&cache) && cache == file) writable = false;
  DWORD mode = STGM_TRANSACTED | STGM_SHARE_DENY_WRITE | (writable ? STGM_READWRITE : STGM_READ);
  IStorage* stg = nullptr;
  hr = StgOpenStorage(path, nullptr, mode, nullptr, 0, &stg);
  if (SUCCEEDED(hr)) {
    // From here on the server works on the copy, so changes do not reach the user's file before a
    // save.
    hr = stg->CopyTo(0, nullptr, nullptr, objStorage_);
    if (SUCCEEDED(hr)) hr = objStorage_->Commit(STGC_OVERWRITE);
    if (FAILED(hr)) {
      stg->Release();
      return hr;
    }
    release(fileStorage_);
    fileStorage_ = stg;
  } else {
    // Not a compound file: the server loads it and saves into the object storage.
    bool done = false;
    // A server that was created but cannot load the file ends the attempt with its error. Only
    // when no class was given or no server could be created does the moniker below get its turn.
    if (progClass) {
      IPersistFile* pf = nullptr;
      if (SUCCEEDED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER, IID_IPersistFile,
                                     reinterpret_cast<void**>(&pf))) &&
          pf) {
        hr = pf->Load(path, mode);
        IPersistStorage* ps = nullptr;
        if (SUCCEEDED(hr)) hr = pf->QueryInterface(IID_IPersistStorage, reinterpret_cast<void**>(&ps));
        if (SUCCEEDED(hr) && ps) {
          hr = ps->Save(objStorage_, FALSE);
          if (SUCCEEDED(hr)) hr = ps->SaveCompleted(nullptr);
          ps->Release();
        }
        pf->Release();
        if (FAILED(hr)) return hr;
        done = true;
      }
    }
    if (!done) {
      IMoniker* mk = nullptr;
      IBindCtx* bc = nullptr;
      hr = CreateFileMoniker(path, &mk);
      if (SUCCEEDED(hr)) hr = CreateBindCtx(0, &bc);
      if (SUCCEEDED(hr)) {
        BIND_OPTS opts{16, BIND_MAYBOTHERUSER, mode, 0};
        bc->SetBindOptions(&opts);
        IPersistStorage* ps = nullptr;
        hr = mk->BindToObject(bc, nullptr, IID_IPersistStorage, reinterpret_cast<void**>(&ps));
        if (SUCCEEDED(hr) && !ps) hr = static_cast<HRESULT>(0x80030107);
        if (SUCCEEDED(hr)) {
          hr = ps->Save(objStorage_, FALSE);
          if (SUCCEEDED(hr)) hr = ps->SaveCompleted(nullptr);
          ps->Release();
        }
        // Holding the file's storage is optional here: files of other formats may not offer one,
        // and the document opens all the same.
        if (SUCCEEDED(hr) && writable) {
          IStorage* fs = nullptr;
          if (SUCCEEDED(mk->BindToStorage(bc, nullptr, IID_IStorage, reinterpret_cast<void**>(&fs)))) {
            release(fileStorage_);
            fileStorage_ = fs;
          }
        }
      }
      if (bc) bc->Release();
      if (mk) mk->Release();
      if (FAILED(hr)) return hr;
    }
  }
  // CreateObjectStorage marked the storage as new, but it now has contents. Without this CreateDoc
  // would call InitNew and the server would start with an empty document.
  newStorage_ = false;
  hr = CreateDoc(clsid);
  if (SUCCEEDED(hr) && writable) {
    SysFreeString(fileName_);
    fileName_ = SysAllocString(path);
    newStorage_ = false;
  } else if (!writable) {
    release(fileStorage_);
  }
  return hr;
}

// Takes the file back after SaveAs has let go of it. Without a name there is nothing to hold,
// which counts as success. SaveAs ignores the result, so a saved file that is not a compound file
// does not turn the save into a failure.
HRESULT COleDoc::ReopenFileStorage() {
  release(fileStorage_);
  if (!fileName_) return S_OK;
  return StgOpenStorage(fileName_, nullptr, STGM_TRANSACTED | STGM_SHARE_DENY_WRITE | STGM_READWRITE, nullptr, 0,
                        &fileStorage_);
}

// Saves the working storage, moves an existing file aside, writes the new one and then either
// deletes the old file or puts it back. The old contents therefore remain on disk until the new
// file is complete. After success the document belongs to the new name, so even one opened
// read-only can then be saved without a name.
HRESULT COleDoc::SaveAs(const std::string& requested, bool overwrite) {
  if (!object_) return E_UNEXPECTED;
  HRESULT hr = SaveObject();
  if (FAILED(hr)) return hr;
  std::string name = requested;
  // The extension is added before the test for an existing file, so the test sees the name that
  // will really be written: "report" is checked as "report.abc" if that is the class's extension.
  if (lacksExtension(name)) name += defaultExtension(clsid_);
  if (fileExists(name) && !overwrite) return STG_E_FILEALREADYEXISTS;
  // The document's own hold on its file denies writing and could block the replacement. Each way
  // out after this point calls ReopenFileStorage.
  release(fileStorage_);
  std::string aside;
  if (fileExists(name)) {
    hr = moveAside(name, &aside);
    if (FAILED(hr)) {
      ReopenFileStorage();
      return hr;
    }
  }
  std::u16string wname = wide(name);
  IPersistFile* pf = nullptr;
  if (SUCCEEDED(object_->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&pf))) && pf) {
    // FALSE asks for a copy: the object does not take the new file as its current one and goes on
    // working with its storage.
    hr = pf->Save(wname.c_str(), FALSE);
    pf->Release();
  } else {
    IStorage* stg = nullptr;
    hr = StgCreateDocfile(wname.c_str(), STGM_TRANSACTED | STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_READWRITE, 0,
                          &stg);
    if (SUCCEEDED(hr)) {
      hr = WriteClassStg(stg, clsid_);
      if (SUCCEEDED(hr)) hr = objStorage_->CopyTo(0, nullptr, nullptr, stg);
      if (SUCCEEDED(hr)) hr = stg->Commit(STGC_OVERWRITE);
      stg->Release();
    }
  }
  if (!aside.empty()) {
    // rename replaces whatever the failed save left under the name, so the old file returns in one
    // step. Where no file existed before, the partial one is just removed.
    if (FAILED(hr)) ::rename(aside.c_str(), name.c_str());
    else ::unlink(aside.c_str());
  } else if (FAILED(hr)) {
    ::unlink(name.c_str());
  }
  // After a failure the old name is kept and its file opened again; only a success under another
  // name changes fileName_.
  bool current = fileName_ && utf8(fileName_) == name;
  if (current || FAILED(hr)) {
    ReopenFileStorage();
  } else {
    SysFreeString(fileName_);
    fileName_ = SysAllocString(wname.c_str());
    ReopenFileStorage();
  }
  return hr;
}

// IOleDoc's document methods.

HRESULT COleDoc::Fail(HRESULT hr) {
  // Describes the custom errors to automation callers through the thread's error object, with text
  // from the type library, and returns the code unchanged, so it can wrap a return value. Success
  // and system errors pass through untouched.
  if (FAILED(hr) && (hr & kCustomErrorBits) == kCustomErrorBits) {
    ICreateErrorInfo* cei = nullptr;
    if (SUCCEEDED(CreateErrorInfo(&cei)) && cei) {
      std::u16string text = OleDocErrorText(hr);
      cei->SetGUID(IID_IOleDoc);
      cei->SetSource(const_cast<LPOLESTR>(u"IOleDoc"));
      cei->SetDescription(const_cast<LPOLESTR>(text.c_str()));
      IErrorInfo* ei = nullptr;
      if (SUCCEEDED(cei->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&ei))) && ei) {
        SetErrorInfo(0, ei);
        ei->Release();
      }
      cei->Release();
    }
  }
  return hr;
}

HRESULT COleDoc::CreateNew(BSTR progId) {
  if (empty(progId)) return E_INVALIDARG;
  CLSID clsid{};
  // The ProgID is resolved before the current document is closed, so a wrong one leaves that
  // document open.
  if (FAILED(CLSIDFromProgID(progId, &clsid))) return Fail(E_INVALIDPROGID);
  HRESULT hr = S_OK;
  CloseDocument();
  hr = CreateDoc(clsid);
  if (SUCCEEDED(hr)) hr = ActivateDoc();
  // A document that was created but could not be shown is not kept: the caller gets either an
  // active document or none.
  if (FAILED(hr)) CloseDocument();
  return Fail(hr);
}

// Bad arguments are rejected while the current document is still open. Whether the file exists is
// tested only in OpenDoc, after the close, so a missing file leaves the container empty.
HRESULT COleDoc::Open(BSTR doc, VARIANT_BOOL readOnly, BSTR progId) {
  if (empty(doc)) return E_INVALIDARG;
  CLSID progClass{};
  bool haveProg = !empty(progId);
  if (haveProg && FAILED(CLSIDFromProgID(progId, &progClass))) return E_INVALIDARG;
  CloseDocument();
  HRESULT hr = OpenDoc(doc, haveProg ? &progClass : nullptr, readOnly != VARIANT_TRUE);
  if (SUCCEEDED(hr)) hr = ActivateDoc();
  if (FAILED(hr)) CloseDocument();
  return Fail(hr);
}

HRESULT COleDoc::Save(BSTR saveAs, VARIANT_BOOL overwrite) {
  if (empty(saveAs)) {
    if (!fileName_) return E_DOC_READONLY;
    // Saving under the document's own name replaces the existing file by intent, so overwriting is
    // allowed whatever the argument says.
    return SaveAs(utf8(fileName_), true);
  }
  if (webAddress(saveAs)) return E_FAIL;
  return SaveAs(utf8(saveAs), overwrite == VARIANT_TRUE);
}

}  // namespace

// Finds the message for a custom error in the type library: it walks the constants of the error
// enumeration, and the help string of the one whose value equals the code is the text. If the type
// information, the constant or its help string is not there, a general sentence is returned, so
// the result is not empty for lack of a match.
std::u16string OleDocErrorText(HRESULT hr) {
  ITypeInfo* ti = nullptr;
  if (SUCCEEDED(typeInfo().get(GUID_Custom_Errors_IOleDoc, &ti)) && ti) {
    TYPEATTR* ta = nullptr;
    std::u16string found;
    bool have = false;
    if (SUCCEEDED(ti->GetTypeAttr(&ta)) && ta) {
      for (UINT i = 0; i < ta->cVars && !have; ++i) {
        VARDESC* vd = nullptr;
        if (FAILED(ti->GetVarDesc(i, &vd)) || !vd) continue;
        if (vd->varkind == VAR_CONST && vd->lpvarValue) {
          VARIANT v;
          VariantInit(&v);
          // Constants can be stored in different integer types; converting to VT_I4 makes them
          // comparable with the signed HRESULT. Such a value owns no memory, so it needs no
          // clearing.
          if (SUCCEEDED(VariantChangeType(&v, vd->lpvarValue, 0, VT_I4)) && v.lVal == hr) {
            BSTR doc = nullptr;
            if (SUCCEEDED(ti->GetDocumentation(vd->memid, nullptr, &doc, nullptr, nullptr)) && doc) {
              found.assign(doc, SysStringLen(doc));
              have = true;
            }
            SysFreeString(doc);
          }
        }
        ti->ReleaseVarDesc(vd);
      }
      ti->ReleaseTypeAttr(ta);
    }
    ti->Release();
    if (have) return found;
  }
  return u"See Custom_Errors_IOleDoc enum in the type library for more information.";
}

// Creates the document object and its window as one step. On success the caller owns the one
// reference in *out; on failure *out is null and releasing the object frees what Place had
// created.
HRESULT CreateOleDoc(HWND parent, const RECT& rect, IOleDoc** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  IOleDoc* doc = nullptr;
  HRESULT hr = vorn::com::createInstance<COleDoc>(nullptr, IID_IOleDoc, reinterpret_cast<void**>(&doc));
  if (FAILED(hr)) return hr;
  // The cast down is valid because the object was created as a COleDoc just above. Place is not
  // part of IOleDoc, so it has to be called on the class.
  hr = static_cast<COleDoc*>(doc)->Place(parent, rect);
  if (FAILED(hr)) {
    doc->Release();
    return hr;
  }
  *out = doc;
  return S_OK;
}

}  // namespace qbridgeax
