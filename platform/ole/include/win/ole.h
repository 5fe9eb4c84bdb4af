// OLE: the embedding, in-place, control, view, persistence, document-object, command and
// moniker interfaces with their records and codes, and the OLE helpers (running, automatic
// conversion, class of a file, bind contexts, file monikers, storage media, global memory).
#pragma once
#include <cstddef>
#include <cstdint>

#include "win/com.h"
#include "win/message.h"
#include "win/oleauto.h"
#include "win/storage.h"
#include "win/stream.h"

namespace win {

// Records of the drawing and dialog layers, used here by pointer only.
struct RECT;
// Incomplete here, so this header can name SIZE in pointers and in pure virtual declarations.
// IOleInPlaceSite::Scroll takes it by value, so code that implements or calls Scroll must first
// include the full definition.
struct SIZE;
using SIZEL = SIZE;
using LPRECT = RECT*;
using LPCRECT = const RECT*;
using BORDERWIDTHS = RECT;
using LPCBORDERWIDTHS = const RECT*;
// The handle tags have no members here. Their purpose is to make each handle a distinct pointer
// type, so passing an HDC where an HBITMAP is wanted fails to compile.
struct HDC__;
using HDC = HDC__*;
struct HBITMAP__;
using HBITMAP = HBITMAP__*;
struct HACCEL__;
using HACCEL = HACCEL__*;
struct HOLEMENU__;
using HOLEMENU = HOLEMENU__*;
// HGLOBAL and HMETAFILEPICT are the same type, so the compiler cannot tell a plain memory block
// from one that holds a METAFILEPICT. The tymed value beside the handle has to tell them apart.
struct HGLOBAL__;
using HGLOBAL = HGLOBAL__*;
// Kept distinct from HENHMETAFILE so that an old-style metafile cannot be handed to the enhanced
// metafile functions, or the other way round.
struct HMETAFILE__;
using HMETAFILE = HMETAFILE__*;
struct HENHMETAFILE__;
using HENHMETAFILE = HENHMETAFILE__*;
using HMETAFILEPICT = HGLOBAL;
using ULONG_PTR = uintptr_t;
using CLIPFORMAT = WORD;
using OLE_COLOR = DWORD;
struct LOGPALETTE;

// Four LONGs under a type name separate from RECT. IViewObject::Draw takes its bounds as RECTL
// while the hit tests take RECT, so pointers to the two do not convert without a cast.
struct RECTL {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
};
using LPRECTL = RECTL*;
using LPCRECTL = const RECTL*;

// A variable-length record: the fixed part is 12 bytes (4 + 4 * 2) and the strings and device mode
// follow from tdData on. Allocate and copy it by tdSize; sizeof gives 16 with padding and covers
// just the first data byte.
struct DVTARGETDEVICE {
  DWORD tdSize;
  // This and the next three offsets count bytes from the start of the whole record, not from
  // tdData. The first byte of tdData is therefore offset 12, and 0 means that the item is absent.
  WORD tdDriverNameOffset;
  WORD tdDeviceNameOffset;
  WORD tdPortNameOffset;
  WORD tdExtDevmodeOffset;
  BYTE tdData[1];
};

// Describes a wanted or offered rendering: format, target device, aspect, piece and medium. A null
// ptd means that the rendering does not depend on a device.
struct FORMATETC {
  CLIPFORMAT cfFormat;
  DVTARGETDEVICE* ptd;
  DWORD dwAspect;
  // -1 asks for the whole picture, which is the usual value for content, thumbnail and icon
  // aspects.
  LONG lindex;
  // Here the TYMED values may be combined as a mask of acceptable media: TYMED_HGLOBAL |
  // TYMED_ISTREAM is 1 | 4 = 5. The tymed in STGMEDIUM names the one medium really used.
  DWORD tymed;
};

// Storage media.
inline constexpr DWORD TYMED_NULL = 0, TYMED_HGLOBAL = 1, TYMED_FILE = 2, TYMED_ISTREAM = 4, TYMED_ISTORAGE = 8,
                       TYMED_GDI = 16, TYMED_MFPICT = 32, TYMED_ENHMF = 64;

// A tagged union that also carries ownership. Whoever ends up owning the medium passes it to
// ReleaseStgMedium, which picks the way to free the contents from tymed.
struct STGMEDIUM {
  // Selects the valid union member, so set both together. A tag that does not match the stored
  // handle would make ReleaseStgMedium free it as the wrong kind.
  DWORD tymed;
  union {
    HBITMAP hBitmap;
    // A global block holding a METAFILEPICT, which in turn holds a second handle in hMF. Freeing
    // the block by itself would leave that inner metafile alive.
    HMETAFILEPICT hMetaFilePict;
    HENHMETAFILE hEnhMetaFile;
    HGLOBAL hGlobal;
    // Owning this name can mean owning the file too: with a null pUnkForRelease, releasing the
    // medium deletes the file as well as freeing the string.
    LPOLESTR lpszFileName;
    IStream* pstm;
    IStorage* pstg;
  };
  // When not null, the provider keeps ownership of the contents and is told through this pointer's
  // Release that the receiver has finished with them.
  IUnknown* pUnkForRelease;
};

// The content of a TYMED_MFPICT block. It adds the size and mapping mode that the old metafile
// format does not carry itself.
struct METAFILEPICT {
  LONG mm;
  // For the isotropic and anisotropic mapping modes the extents are in units of 0.01 mm, so a
  // picture one inch wide has xExt 2540.
  LONG xExt;
  LONG yExt;
  HMETAFILE hMF;
};

// Set cbStruct before passing the record in either direction, since it tells the bind context how
// many bytes it may read or fill. For these four DWORDs it is 16.
struct BIND_OPTS {
  DWORD cbStruct;
  DWORD grfFlags;
  DWORD grfMode;
  // A tick count by which the bind should be done, not a duration; 0 means no deadline. A bind
  // that runs out of time reports MK_E_EXCEEDEDDEADLINE.
  DWORD dwTickCountDeadline;
};
inline constexpr DWORD BIND_MAYBOTHERUSER = 1, BIND_JUSTTESTEXISTENCE = 2;

// Filled by the container in IOleInPlaceSite::GetWindowContext. The object sets cb first, then
// uses the rest to route container accelerators while it is active in place.
struct OLEINPLACEFRAMEINFO {
  UINT cb;
  BOOL fMDIApp;
  HWND hwndFrame;
  // The container's table, lent to the object: the object may translate keys with it but must not
  // destroy it.
  HACCEL haccel;
  UINT cAccelEntries;
};

// Counts of menus in the six groups of a shared in-place menu bar. The container fills entries 0,
// 2 and 4 in InsertMenus; the object fills 1, 3 and 5 with its own. The sums give the insert
// positions: widths 1, 2, 1 put the fourth group at position 4.
struct OLEMENUGROUPWIDTHS {
  LONG width[6];
};

struct OLEVERB {
  LONG lVerb;
  // Allocated by the enumerator with the task allocator. The caller of IEnumOLEVERB::Next owns it
  // and frees it for every verb received.
  LPOLESTR lpszVerbName;
  DWORD fuFlags;
  DWORD grfAttribs;
};

// An in and out record for QueryStatus: the caller sets cmdID and the target writes cmdf. A cmdf
// of 0 means that the command is not supported.
struct OLECMD {
  ULONG cmdID;
  DWORD cmdf;
};

// A variable-length record with its text at the end. Allocate offsetof(OLECMDTEXT, rgwz) plus
// cwBuf * sizeof(OLECHAR) bytes; sizeof alone leaves room for little more than a terminator.
struct OLECMDTEXT {
  DWORD cmdtextf;
  // Written by the command target, while cwBuf is set by the caller as the capacity in characters.
  // Neither count is in bytes.
  ULONG cwActual;
  ULONG cwBuf;
  OLECHAR rgwz[1];
};

// The keyboard mnemonics of a control, as given by IOleControl::GetControlInfo. The accelerator
// table stays the control's property, so the container does not destroy it.
struct CONTROLINFO {
  ULONG cb;
  HACCEL hAccel;
  // A 16-bit field followed by two bytes of padding, which is why dwFlags lands at offset 12
  // rather than 10 on 32-bit x86.
  USHORT cAccel;
  DWORD dwFlags;
};

// The sizing request passed to IViewObjectEx::GetNaturalExtent. dwExtentMode says how the object
// should treat the proposed size, and the answer comes back in a separate parameter.
struct DVEXTENTINFO {
  ULONG cb;
  DWORD dwExtentMode;
  // Spelled out as two LONGs because SIZEL is incomplete in this header and a member needs a
  // complete type.
  struct {
    LONG cx;
    LONG cy;
  } sizelProposed;
};

#if defined(__i386__)
// The records cross a binary boundary, so a change in packing must stop the build. The sums hold
// for 4-byte pointers: tymed at 0, the union at 4 and pUnkForRelease at 8 make 12. With 8-byte
// pointers they would differ, hence the guard.
static_assert(sizeof(STGMEDIUM) == 12 && offsetof(STGMEDIUM, pUnkForRelease) == 8);
static_assert(sizeof(BIND_OPTS) == 16 && sizeof(OLEINPLACEFRAMEINFO) == 20 && sizeof(OLEVERB) == 16 &&
              sizeof(OLECMD) == 8);
// Offsets are checked besides the sizes because two swapped fields of equal width would leave
// sizeof unchanged. haccel follows cb, fMDIApp and hwndFrame, so it sits at 3 * 4 = 12.
static_assert(offsetof(OLEINPLACEFRAMEINFO, haccel) == 12 && offsetof(OLEVERB, grfAttribs) == 12);
// FORMATETC counts 20 because the 16-bit cfFormat is padded to 4 bytes before the pointer: 4 + 4 +
// 4 + 4 + 4.
static_assert(sizeof(FORMATETC) == 20 && sizeof(METAFILEPICT) == 16 && sizeof(RECTL) == 16);
static_assert(sizeof(CONTROLINFO) == 16 && offsetof(CONTROLINFO, dwFlags) == 12);
#endif

// Published interface identifiers.
#define VORN_OLE_IID(name, d1) \
  inline constexpr IID name = {d1, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}}
// The macro varies the first field alone; the rest is the tail shared by the classic OLE
// identifiers. This one reads 0000000E-0000-0000-C000-000000000046.
VORN_OLE_IID(IID_IBindCtx, 0x0000000E);
VORN_OLE_IID(IID_IMoniker, 0x0000000F);
VORN_OLE_IID(IID_IRunningObjectTable, 0x00000010);
VORN_OLE_IID(IID_IEnumString, 0x00000101);
VORN_OLE_IID(IID_IEnumMoniker, 0x00000102);
VORN_OLE_IID(IID_IEnumOLEVERB, 0x00000104);
VORN_OLE_IID(IID_IPersistStream, 0x00000109);
VORN_OLE_IID(IID_IPersistStorage, 0x0000010A);
VORN_OLE_IID(IID_IPersistFile, 0x0000010B);
VORN_OLE_IID(IID_IPersist, 0x0000010C);
VORN_OLE_IID(IID_IViewObject, 0x0000010D);
VORN_OLE_IID(IID_IDataObject, 0x0000010E);
VORN_OLE_IID(IID_IAdviseSink, 0x0000010F);
VORN_OLE_IID(IID_IOleObject, 0x00000112);
VORN_OLE_IID(IID_IOleInPlaceObject, 0x00000113);
VORN_OLE_IID(IID_IOleWindow, 0x00000114);
VORN_OLE_IID(IID_IOleInPlaceUIWindow, 0x00000115);
VORN_OLE_IID(IID_IOleInPlaceFrame, 0x00000116);
VORN_OLE_IID(IID_IOleInPlaceActiveObject, 0x00000117);
VORN_OLE_IID(IID_IOleClientSite, 0x00000118);
VORN_OLE_IID(IID_IOleInPlaceSite, 0x00000119);
VORN_OLE_IID(IID_IOleContainer, 0x0000011B);
VORN_OLE_IID(IID_IRunnableObject, 0x00000126);
VORN_OLE_IID(IID_IViewObject2, 0x00000127);
// A class identifier, not an interface identifier. The macro still fits because COM uses the same
// GUID layout for both.
VORN_OLE_IID(CLSID_FileMoniker, 0x00000303);
#undef VORN_OLE_IID
// Identifiers without the shared tail are written in full. The first three fields are integers,
// stored in the machine's byte order, while the last eight are single bytes in the order written.
inline constexpr IID IID_IViewObjectEx = {0x3AF24292, 0x0C96, 0x11CE, {0xA0, 0xCF, 0x00, 0xAA, 0x00, 0x60, 0x0A, 0xB8}};
inline constexpr IID IID_IOleInPlaceObjectWindowless = {0x1C2056CC, 0x5EF4, 0x101B, {0x8B, 0xC8, 0x00, 0xAA, 0x00, 0x3E, 0x3B, 0x29}};
inline constexpr IID IID_IOleControl = {0xB196B288, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
// Differs from IID_IOleControl in one digit of the first field (B289 against B288). A mix-up
// compiles and then hands out a pointer with the wrong method table.
inline constexpr IID IID_IOleControlSite = {0xB196B289, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
inline constexpr IID IID_IPersistPropertyBag = {0x37D84F60, 0x42CB, 0x11CE, {0x81, 0x35, 0x00, 0xAA, 0x00, 0x4B, 0xB8, 0x51}};
inline constexpr IID IID_IPropertyBag = {0x55272A00, 0x42CB, 0x11CE, {0x81, 0x35, 0x00, 0xAA, 0x00, 0x4B, 0xB8, 0x51}};
inline constexpr IID IID_IErrorLog = {0x3127CA40, 0x446E, 0x11CE, {0x81, 0x35, 0x00, 0xAA, 0x00, 0x4B, 0xB8, 0x51}};
inline constexpr IID IID_IObjectSafety = {0xCB5BDC81, 0x93C1, 0x11CF, {0x8F, 0x20, 0x00, 0x80, 0x5F, 0x2C, 0xD0, 0x64}};
inline constexpr IID IID_IOleCommandTarget = {0xB722BCCB, 0x4E68, 0x101B, {0xA2, 0xBC, 0x00, 0xAA, 0x00, 0x40, 0x47, 0x70}};
// The document-object identifiers from here to IID_IEnumOleDocumentViews run C5, C6, C7, C8 in the
// first field and are otherwise equal, like IID_IOleCommandTarget with CB.
inline constexpr IID IID_IOleDocument = {0xB722BCC5, 0x4E68, 0x101B, {0xA2, 0xBC, 0x00, 0xAA, 0x00, 0x40, 0x47, 0x70}};
inline constexpr IID IID_IOleDocumentView = {0xB722BCC6, 0x4E68, 0x101B, {0xA2, 0xBC, 0x00, 0xAA, 0x00, 0x40, 0x47, 0x70}};
inline constexpr IID IID_IOleDocumentSite = {0xB722BCC7, 0x4E68, 0x101B, {0xA2, 0xBC, 0x00, 0xAA, 0x00, 0x40, 0x47, 0x70}};
inline constexpr IID IID_IEnumOleDocumentViews = {0xB722BCC8, 0x4E68, 0x101B, {0xA2, 0xBC, 0x00, 0xAA, 0x00, 0x40, 0x47, 0x70}};
inline constexpr IID IID_IAxWinHostWindowLic = {0x3935BDA8, 0x4ED9, 0x495C, {0x86, 0x50, 0xE0, 0x1F, 0xC1, 0xE3, 0x8A, 0x4B}};
inline constexpr IID IID_IAxWinAmbientDispatch = {0xB6EA2050, 0x048A, 0x11D1, {0x82, 0xB9, 0x00, 0xC0, 0x4F, 0xB9, 0x94, 0x2E}};

// Codes.
inline constexpr HRESULT OLE_E_NOCONNECTION = static_cast<HRESULT>(0x80040004);
// The hex literals above 0x7FFFFFFF are unsigned, so the cast is needed to get the negative
// HRESULT. The top bit marks failure: 0x8004xxxx fails the SUCCEEDED test and 0x0004xxxx passes
// it.
inline constexpr HRESULT OLE_E_NOTRUNNING = static_cast<HRESULT>(0x80040005);
inline constexpr HRESULT OLE_E_ADVISENOTSUPPORTED = static_cast<HRESULT>(0x80040003);
inline constexpr HRESULT OLE_E_NOEXTENT = static_cast<HRESULT>(0x80040009);
inline constexpr HRESULT OLE_E_BLANK = static_cast<HRESULT>(0x80040007);
// A success code that asks the caller to take the answer from the registry instead, for example
// through OleRegEnumVerbs. A plain SUCCEEDED test would treat the output as already filled, so
// compare for this value first.
inline constexpr HRESULT OLE_S_USEREG = static_cast<HRESULT>(0x00040000);
inline constexpr HRESULT OLEOBJ_E_NOVERBS = static_cast<HRESULT>(0x80040180);
// A success code too: the verb number was not recognised. Callers that need to know whether their
// verb ran must compare with S_OK.
inline constexpr HRESULT OLEOBJ_S_INVALIDVERB = static_cast<HRESULT>(0x00040181);
inline constexpr HRESULT OLEOBJ_S_CANNOT_DOVERB_NOW = static_cast<HRESULT>(0x00040182);
inline constexpr HRESULT DV_E_DVASPECT = static_cast<HRESULT>(0x8004006B);
inline constexpr HRESULT DV_E_FORMATETC = static_cast<HRESULT>(0x80040064);
inline constexpr HRESULT VIEW_E_DRAW = static_cast<HRESULT>(0x80040140);
inline constexpr HRESULT REGDB_E_KEYMISSING = static_cast<HRESULT>(0x80040152);
inline constexpr HRESULT REGDB_E_INVALIDVALUE = static_cast<HRESULT>(0x80040153);
// These codes belong to the interface-specific facility (the 4 in 0x8004), where the same number
// can have another meaning for another interface. Read them as results of IOleCommandTarget calls.
inline constexpr HRESULT OLECMDERR_E_NOTSUPPORTED = static_cast<HRESULT>(0x80040100);
inline constexpr HRESULT OLECMDERR_E_DISABLED = static_cast<HRESULT>(0x80040101);
inline constexpr HRESULT OLECMDERR_E_UNKNOWNGROUP = static_cast<HRESULT>(0x80040104);
inline constexpr HRESULT MK_E_EXCEEDEDDEADLINE = static_cast<HRESULT>(0x800401E1);
inline constexpr HRESULT MK_E_SYNTAX = static_cast<HRESULT>(0x800401E4);
inline constexpr HRESULT MK_E_NOOBJECT = static_cast<HRESULT>(0x800401E5);
inline constexpr HRESULT MK_E_INVALIDEXTENSION = static_cast<HRESULT>(0x800401E6);
inline constexpr HRESULT MK_E_NOTBINDABLE = static_cast<HRESULT>(0x800401E8);
inline constexpr HRESULT MK_E_NOTBOUND = static_cast<HRESULT>(0x800401E9);
inline constexpr HRESULT MK_E_CANTOPENFILE = static_cast<HRESULT>(0x800401EA);
inline constexpr HRESULT MK_E_NOSTORAGE = static_cast<HRESULT>(0x800401ED);
inline constexpr HRESULT INPLACE_E_NOTOOLSPACE = static_cast<HRESULT>(0x800401A1);

// Constants.
inline constexpr DWORD OLEGETMONIKER_ONLYIFTHERE = 1, OLEGETMONIKER_FORCEASSIGN = 2, OLEGETMONIKER_UNASSIGN = 3,
                       OLEGETMONIKER_TEMPFORUSER = 4;
// Selects which moniker is meant: the container's, the object's relative to its container, or the
// full one. These are plain values, not bits, although 3 equals 1 | 2.
inline constexpr DWORD OLEWHICHMK_CONTAINER = 1, OLEWHICHMK_OBJREL = 2, OLEWHICHMK_OBJFULL = 3;
inline constexpr DWORD OLECLOSE_SAVEIFDIRTY = 0, OLECLOSE_NOSAVE = 1, OLECLOSE_PROMPTSAVE = 2;
// One bit per aspect, so a view advise can combine several. In a registry path the number itself
// is used: the icon aspect reads MiscStatus\4.
inline constexpr DWORD DVASPECT_CONTENT = 1, DVASPECT_THUMBNAIL = 2, DVASPECT_ICON = 4, DVASPECT_DOCPRINT = 8;
// Negative verbs are predefined by OLE, while 0 and up are the object's own, with 0 as the default
// action of a double click.
inline constexpr LONG OLEIVERB_PRIMARY = 0, OLEIVERB_SHOW = -1, OLEIVERB_OPEN = -2, OLEIVERB_HIDE = -3,
                      OLEIVERB_UIACTIVATE = -4, OLEIVERB_INPLACEACTIVATE = -5, OLEIVERB_DISCARDUNDOSTATE = -6,
                      OLEIVERB_PROPERTIES = -7;
inline constexpr DWORD OLEVERBATTRIB_NEVERDIRTIES = 1, OLEVERBATTRIB_ONCONTAINERMENU = 2;
// Bits combined into one status word. For example 0x20180 is OLEMISC_SETCLIENTSITEFIRST |
// OLEMISC_ACTIVATEWHENVISIBLE | OLEMISC_INSIDEOUT.
inline constexpr DWORD OLEMISC_RECOMPOSEONRESIZE = 0x1, OLEMISC_ONLYICONIC = 0x2, OLEMISC_INSERTNOTREPLACE = 0x4,
                       OLEMISC_STATIC = 0x8, OLEMISC_CANTLINKINSIDE = 0x10, OLEMISC_CANLINKBYOLE1 = 0x20,
                       OLEMISC_ISLINKOBJECT = 0x40, OLEMISC_INSIDEOUT = 0x80, OLEMISC_ACTIVATEWHENVISIBLE = 0x100,
                       OLEMISC_RENDERINGISDEVICEINDEPENDENT = 0x200, OLEMISC_INVISIBLEATRUNTIME = 0x400,
                       OLEMISC_ALWAYSRUN = 0x800, OLEMISC_ACTSLIKEBUTTON = 0x1000, OLEMISC_ACTSLIKELABEL = 0x2000,
                       OLEMISC_NOUIACTIVATE = 0x4000, OLEMISC_ALIGNABLE = 0x8000, OLEMISC_SIMPLEFRAME = 0x10000,
                       OLEMISC_SETCLIENTSITEFIRST = 0x20000, OLEMISC_IMEMODE = 0x40000;
// Bits that are read together: an available, checked command has 1 | 2 | 4 = 7, while a known but
// greyed one has just 1.
inline constexpr DWORD OLECMDF_SUPPORTED = 1, OLECMDF_ENABLED = 2, OLECMDF_LATCHED = 4, OLECMDF_NINCHED = 8;
inline constexpr DWORD OLECMDID_HIDETOOLBARS = 24;
// Alternatives rather than bits, passed as nCmdexecopt to IOleCommandTarget::Exec.
inline constexpr DWORD OLECMDEXECOPT_DODEFAULT = 0, OLECMDEXECOPT_PROMPTUSER = 1, OLECMDEXECOPT_DONTPROMPTUSER = 2;
inline constexpr DWORD INTERFACESAFE_FOR_UNTRUSTED_CALLER = 1, INTERFACESAFE_FOR_UNTRUSTED_DATA = 2;
inline constexpr DWORD VIEWSTATUS_OPAQUE = 1, VIEWSTATUS_SOLIDBKGND = 2;
// Grades of a hit test, to be compared by value. They are not flags, so 3 does not mean two
// conditions at once.
inline constexpr DWORD HITRESULT_OUTSIDE = 0, HITRESULT_HIT = 3;
inline constexpr DWORD MKSYS_FILEMONIKER = 2;
// Lets a container offer a message to a hosted control window before translating it itself; lParam
// carries a pointer to the MSG.
inline constexpr UINT WM_FORWARDMSG = 0x037F;
inline constexpr DISPID DISPID_AMBIENT_USERMODE = -709;

// Declared ahead because the interfaces refer to one another: IOleInPlaceActiveObject takes an
// IOleInPlaceUIWindow, which in turn takes an IOleInPlaceActiveObject.
struct IBindCtx;
struct IMoniker;
struct IDataObject;
struct IAdviseSink;
struct IEnumSTATDATA;
struct IOleContainer;
struct IDropTarget;
struct IRunningObjectTable;
struct IEnumMoniker;
struct IEnumString;
struct IOleInPlaceUIWindow;
struct IOleInPlaceFrame;
struct IOleInPlaceActiveObject;
struct IOleDocumentView;

// The order of virtual methods here and in the interfaces below is a binary contract: callers
// reach them by slot number. GetClassID is slot 3, after the three of IUnknown. Adding, removing
// or reordering a method, or adding a virtual destructor, would shift the later slots.
struct IPersist : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetClassID(CLSID* pClassID) = 0;
};

struct IPersistStream : IPersist {
  // Answers S_OK for changed and S_FALSE for unchanged. Both are success codes, so compare with
  // S_OK instead of using SUCCEEDED. The same holds for the IsDirty methods of the storage and
  // file variants.
  virtual HRESULT STDMETHODCALLTYPE IsDirty() = 0;
  virtual HRESULT STDMETHODCALLTYPE Load(IStream* pStm) = 0;
  // Writes the object's data without its class identifier. The caller stores that separately,
  // usually just before, so that a reader knows which class to create before calling Load.
  virtual HRESULT STDMETHODCALLTYPE Save(IStream* pStm, BOOL fClearDirty) = 0;
  // An upper bound for the next Save, used to reserve space; the bytes really written may be
  // fewer.
  virtual HRESULT STDMETHODCALLTYPE GetSizeMax(ULARGE_INTEGER* pcbSize) = 0;
};

// Works as a small state machine. Begin with one InitNew or Load; after Save the object must not
// write to its storage until SaveCompleted; after HandsOffStorage it holds no storage until
// SaveCompleted brings one.
struct IPersistStorage : IPersist {
  virtual HRESULT STDMETHODCALLTYPE IsDirty() = 0;
  virtual HRESULT STDMETHODCALLTYPE InitNew(IStorage* pStg) = 0;
  virtual HRESULT STDMETHODCALLTYPE Load(IStorage* pStg) = 0;
  // fSameAsLoad tells whether pStgSave is the storage the object was loaded from, in which case
  // unchanged parts need not be written again.
  virtual HRESULT STDMETHODCALLTYPE Save(IStorage* pStgSave, BOOL fSameAsLoad) = 0;
  // Ends the no-write state. A null pStgNew lets the object go on with the storage it holds; after
  // HandsOffStorage a real storage is required, as there is none to go on with.
  virtual HRESULT STDMETHODCALLTYPE SaveCompleted(IStorage* pStgNew) = 0;
  virtual HRESULT STDMETHODCALLTYPE HandsOffStorage() = 0;
};

struct IPersistFile : IPersist {
  virtual HRESULT STDMETHODCALLTYPE IsDirty() = 0;
  virtual HRESULT STDMETHODCALLTYPE Load(LPCOLESTR pszFileName, DWORD dwMode) = 0;
  // A null name saves to the current file. With a name, fRemember decides whether that file
  // becomes the current one or just receives a copy.
  virtual HRESULT STDMETHODCALLTYPE Save(LPCOLESTR pszFileName, BOOL fRemember) = 0;
  virtual HRESULT STDMETHODCALLTYPE SaveCompleted(LPCOLESTR pszFileName) = 0;
  // The string comes from the task allocator and the caller frees it. S_FALSE means that there is
  // no current file and the string is a default prompt for a file dialog.
  virtual HRESULT STDMETHODCALLTYPE GetCurFile(LPOLESTR* ppszFileName) = 0;
};

struct IErrorLog : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE AddError(LPCOLESTR pszPropName, EXCEPINFO* pExcepInfo) = 0;
};

struct IPropertyBag : IUnknown {
  // pVar is read as well as written: its vt tells the bag which type is wanted, and VT_EMPTY
  // accepts the type as stored. Initialise the variant before the call. pErrorLog may be null.
  virtual HRESULT STDMETHODCALLTYPE Read(LPCOLESTR pszPropName, VARIANT* pVar, IErrorLog* pErrorLog) = 0;
  virtual HRESULT STDMETHODCALLTYPE Write(LPCOLESTR pszPropName, VARIANT* pVar) = 0;
};

struct IPersistPropertyBag : IPersist {
  // Takes the place of Load for a control that has no saved properties; the container calls one of
  // the two, not both.
  virtual HRESULT STDMETHODCALLTYPE InitNew() = 0;
  virtual HRESULT STDMETHODCALLTYPE Load(IPropertyBag* pPropBag, IErrorLog* pErrorLog) = 0;
  // With fSaveAllProperties FALSE the control may leave out properties that still have their
  // default values, so a later Load must accept missing names.
  virtual HRESULT STDMETHODCALLTYPE Save(IPropertyBag* pPropBag, BOOL fClearDirty, BOOL fSaveAllProperties) = 0;
};

// Carries the options and shared objects of one bind operation. Objects registered as bound stay
// alive until they are revoked or released together, so that several steps of a bind can reuse
// them without restarting a server.
struct IBindCtx : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE RegisterObjectBound(IUnknown* punk) = 0;
  virtual HRESULT STDMETHODCALLTYPE RevokeObjectBound(IUnknown* punk) = 0;
  virtual HRESULT STDMETHODCALLTYPE ReleaseBoundObjects() = 0;
  virtual HRESULT STDMETHODCALLTYPE SetBindOptions(BIND_OPTS* pbindopts) = 0;
  // Needs cbStruct set on entry, as it limits how much of the caller's record is filled.
  virtual HRESULT STDMETHODCALLTYPE GetBindOptions(BIND_OPTS* pbindopts) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetRunningObjectTable(IRunningObjectTable** pprot) = 0;
  virtual HRESULT STDMETHODCALLTYPE RegisterObjectParam(LPOLESTR pszKey, IUnknown* punk) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetObjectParam(LPOLESTR pszKey, IUnknown** ppunk) = 0;
  virtual HRESULT STDMETHODCALLTYPE EnumObjectParam(IEnumString** ppenum) = 0;
  virtual HRESULT STDMETHODCALLTYPE RevokeObjectParam(LPOLESTR pszKey) = 0;
};

// Inherits the persistence slots, so its own methods start at slot 8: three of IUnknown, one of
// IPersist and four of IPersistStream come first.
struct IMoniker : IPersistStream {
  // pmkToLeft is the part of a composite moniker before this one, or null when there is none. On
  // success the caller owns one reference to *ppvResult.
  virtual HRESULT STDMETHODCALLTYPE BindToObject(IBindCtx* pbc, IMoniker* pmkToLeft, REFIID riidResult,
                                                 void** ppvResult) = 0;
  virtual HRESULT STDMETHODCALLTYPE BindToStorage(IBindCtx* pbc, IMoniker* pmkToLeft, REFIID riid, void** ppvObj) = 0;
  virtual HRESULT STDMETHODCALLTYPE Reduce(IBindCtx* pbc, DWORD dwReduceHowFar, IMoniker** ppmkToLeft,
                                           IMoniker** ppmkReduced) = 0;
  virtual HRESULT STDMETHODCALLTYPE ComposeWith(IMoniker* pmkRight, BOOL fOnlyIfNotGeneric,
                                                IMoniker** ppmkComposite) = 0;
  virtual HRESULT STDMETHODCALLTYPE Enum(BOOL fForward, IEnumMoniker** ppenumMoniker) = 0;
  // S_OK means equal and S_FALSE different; both pass a SUCCEEDED test.
  virtual HRESULT STDMETHODCALLTYPE IsEqual(IMoniker* pmkOtherMoniker) = 0;
  virtual HRESULT STDMETHODCALLTYPE Hash(DWORD* pdwHash) = 0;
  virtual HRESULT STDMETHODCALLTYPE IsRunning(IBindCtx* pbc, IMoniker* pmkToLeft, IMoniker* pmkNewlyRunning) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetTimeOfLastChange(IBindCtx* pbc, IMoniker* pmkToLeft, FILETIME* pFileTime) = 0;
  virtual HRESULT STDMETHODCALLTYPE Inverse(IMoniker** ppmk) = 0;
  virtual HRESULT STDMETHODCALLTYPE CommonPrefixWith(IMoniker* pmkOther, IMoniker** ppmkPrefix) = 0;
  virtual HRESULT STDMETHODCALLTYPE RelativePathTo(IMoniker* pmkOther, IMoniker** ppmkRelPath) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDisplayName(IBindCtx* pbc, IMoniker* pmkToLeft, LPOLESTR* ppszDisplayName) = 0;
  // *pchEaten reports how many characters were understood, so a caller can go on parsing the
  // remainder or point at the place of an error.
  virtual HRESULT STDMETHODCALLTYPE ParseDisplayName(IBindCtx* pbc, IMoniker* pmkToLeft, LPOLESTR pszDisplayName,
                                                     ULONG* pchEaten, IMoniker** ppmkOut) = 0;
  virtual HRESULT STDMETHODCALLTYPE IsSystemMoniker(DWORD* pdwMksys) = 0;
};

struct IRunnableObject : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetRunningClass(CLSID* lpClsid) = 0;
  virtual HRESULT STDMETHODCALLTYPE Run(IBindCtx* pbc) = 0;
  // Returns a BOOL, unlike the HRESULT methods around it. Read as an HRESULT, TRUE (1) would look
  // like S_FALSE and FALSE (0) like S_OK, and both would count as success.
  virtual BOOL STDMETHODCALLTYPE IsRunning() = 0;
  // Calls with fLock TRUE must be balanced by calls with FALSE. fLastUnlockCloses matters at the
  // unlock that drops the last lock, where it lets the object close.
  virtual HRESULT STDMETHODCALLTYPE LockRunning(BOOL fLock, BOOL fLastUnlockCloses) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetContainedObject(BOOL fContained) = 0;
};

struct IEnumOLEVERB : IUnknown {
  // S_OK means that celt verbs were delivered and S_FALSE fewer. pceltFetched may be null just
  // when celt is 1, since a caller asking for more could not tell how many entries are filled.
  virtual HRESULT STDMETHODCALLTYPE Next(ULONG celt, OLEVERB* rgelt, ULONG* pceltFetched) = 0;
  virtual HRESULT STDMETHODCALLTYPE Skip(ULONG celt) = 0;
  virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
  virtual HRESULT STDMETHODCALLTYPE Clone(IEnumOLEVERB** ppenum) = 0;
};

struct IOleClientSite : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE SaveObject() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetMoniker(DWORD dwAssign, DWORD dwWhichMoniker, IMoniker** ppmk) = 0;
  // A container interface comes back with a reference for the caller to release. Sites without a
  // container object fail the call, so callers have to cope without one.
  virtual HRESULT STDMETHODCALLTYPE GetContainer(IOleContainer** ppContainer) = 0;
  virtual HRESULT STDMETHODCALLTYPE ShowObject() = 0;
  virtual HRESULT STDMETHODCALLTYPE OnShowWindow(BOOL fShow) = 0;
  virtual HRESULT STDMETHODCALLTYPE RequestNewObjectLayout() = 0;
};

struct IOleObject : IUnknown {
  // Objects with OLEMISC_SETCLIENTSITEFIRST need this before they are loaded or initialised,
  // because they read ambient properties from the site while loading. Pass null at the end to
  // break the reference cycle between site and object.
  virtual HRESULT STDMETHODCALLTYPE SetClientSite(IOleClientSite* pClientSite) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetClientSite(IOleClientSite** ppClientSite) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetHostNames(LPCOLESTR szContainerApp, LPCOLESTR szContainerObj) = 0;
  virtual HRESULT STDMETHODCALLTYPE Close(DWORD dwSaveOption) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetMoniker(DWORD dwWhichMoniker, IMoniker* pmk) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetMoniker(DWORD dwAssign, DWORD dwWhichMoniker, IMoniker** ppmk) = 0;
  virtual HRESULT STDMETHODCALLTYPE InitFromData(IDataObject* pDataObject, BOOL fCreation, DWORD dwReserved) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetClipboardData(DWORD dwReserved, IDataObject** ppDataObject) = 0;
  // lprcPosRect is in client coordinates of hwndParent. An unknown positive verb can still succeed
  // with OLEOBJ_S_INVALIDVERB after the primary action was done in its place.
  virtual HRESULT STDMETHODCALLTYPE DoVerb(LONG iVerb, MSG* lpmsg, IOleClientSite* pActiveSite, LONG lindex,
                                           HWND hwndParent, LPCRECT lprcPosRect) = 0;
  virtual HRESULT STDMETHODCALLTYPE EnumVerbs(IEnumOLEVERB** ppEnumOleVerb) = 0;
  virtual HRESULT STDMETHODCALLTYPE Update() = 0;
  virtual HRESULT STDMETHODCALLTYPE IsUpToDate() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetUserClassID(CLSID* pClsid) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetUserType(DWORD dwFormOfType, LPOLESTR* pszUserType) = 0;
  // Sizes are in units of 0.01 mm, not pixels. At 96 dots per inch, 96 pixels are 2540 units.
  virtual HRESULT STDMETHODCALLTYPE SetExtent(DWORD dwDrawAspect, SIZEL* psizel) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetExtent(DWORD dwDrawAspect, SIZEL* psizel) = 0;
  // Keep the number returned in *pdwConnection: Unadvise takes it, not the sink pointer.
  virtual HRESULT STDMETHODCALLTYPE Advise(IAdviseSink* pAdvSink, DWORD* pdwConnection) = 0;
  virtual HRESULT STDMETHODCALLTYPE Unadvise(DWORD dwConnection) = 0;
  virtual HRESULT STDMETHODCALLTYPE EnumAdvise(IEnumSTATDATA** ppenumAdvise) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetMiscStatus(DWORD dwAspect, DWORD* pdwStatus) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetColorScheme(LOGPALETTE* pLogpal) = 0;
};

struct IOleWindow : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetWindow(HWND* phwnd) = 0;
  virtual HRESULT STDMETHODCALLTYPE ContextSensitiveHelp(BOOL fEnterMode) = 0;
};

// Deactivation goes from the outside in: UIDeactivate gives up menus, toolbars and focus, then
// InPlaceDeactivate gives up the window. InPlaceDeactivate also does the first step if it is still
// due.
struct IOleInPlaceObject : IOleWindow {
  virtual HRESULT STDMETHODCALLTYPE InPlaceDeactivate() = 0;
  virtual HRESULT STDMETHODCALLTYPE UIDeactivate() = 0;
  // The first rectangle places and sizes the object and the second limits what is visible. Both
  // are in the parent window's client coordinates; clipping must not rescale the content.
  virtual HRESULT STDMETHODCALLTYPE SetObjectRects(LPCRECT lprcPosRect, LPCRECT lprcClipRect) = 0;
  virtual HRESULT STDMETHODCALLTYPE ReactivateAndUndo() = 0;
};

struct IOleInPlaceObjectWindowless : IOleInPlaceObject {
  // Windowless objects get their input here. S_FALSE means not handled, after which the site does
  // the default processing; *plResult counts just when the object handled the message.
  virtual HRESULT STDMETHODCALLTYPE OnWindowMessage(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* plResult) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDropTarget(IDropTarget** ppDropTarget) = 0;
};

struct IOleInPlaceActiveObject : IOleWindow {
  // S_OK means that the key was used and S_FALSE that the container may translate it. Treating
  // both as success would swallow the container's shortcuts.
  virtual HRESULT STDMETHODCALLTYPE TranslateAccelerator(MSG* lpmsg) = 0;
  virtual HRESULT STDMETHODCALLTYPE OnFrameWindowActivate(BOOL fActivate) = 0;
  virtual HRESULT STDMETHODCALLTYPE OnDocWindowActivate(BOOL fActivate) = 0;
  virtual HRESULT STDMETHODCALLTYPE ResizeBorder(LPCRECT prcBorder, IOleInPlaceUIWindow* pUIWindow,
                                                 BOOL fFrameWindow) = 0;
  virtual HRESULT STDMETHODCALLTYPE EnableModeless(BOOL fEnable) = 0;
};

struct IOleInPlaceUIWindow : IOleWindow {
  virtual HRESULT STDMETHODCALLTYPE GetBorder(LPRECT lprectBorder) = 0;
  // The RECT here holds four thicknesses, not corners: {0, 28, 0, 0} asks for a strip of 28 pixels
  // along the top. INPLACE_E_NOTOOLSPACE refuses the request. Asking reserves nothing until
  // SetBorderSpace.
  virtual HRESULT STDMETHODCALLTYPE RequestBorderSpace(LPCBORDERWIDTHS pborderwidths) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetBorderSpace(LPCBORDERWIDTHS pborderwidths) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetActiveObject(IOleInPlaceActiveObject* pActiveObject, LPCOLESTR pszObjName) = 0;
};

struct IOleInPlaceFrame : IOleInPlaceUIWindow {
  // The object passes an empty menu; the frame inserts its groups and records their counts. The
  // object then adds its own menus and calls SetMenu. On the way out RemoveMenus takes the frame's
  // entries off before the menu is destroyed.
  virtual HRESULT STDMETHODCALLTYPE InsertMenus(HMENU hmenuShared, OLEMENUGROUPWIDTHS* lpMenuWidths) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetMenu(HMENU hmenuShared, HOLEMENU holemenu, HWND hwndActiveObject) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveMenus(HMENU hmenuShared) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetStatusText(LPCOLESTR pszStatusText) = 0;
  virtual HRESULT STDMETHODCALLTYPE EnableModeless(BOOL fEnable) = 0;
  virtual HRESULT STDMETHODCALLTYPE TranslateAccelerator(MSG* lpmsg, WORD wID) = 0;
};

// The site is notified in a fixed order: CanInPlaceActivate, OnInPlaceActivate, OnUIActivate, and
// in reverse OnUIDeactivate, OnInPlaceDeactivate. The object makes the calls; the container
// adjusts its state to match.
struct IOleInPlaceSite : IOleWindow {
  // S_FALSE is a refusal, so compare with S_OK before activating.
  virtual HRESULT STDMETHODCALLTYPE CanInPlaceActivate() = 0;
  virtual HRESULT STDMETHODCALLTYPE OnInPlaceActivate() = 0;
  virtual HRESULT STDMETHODCALLTYPE OnUIActivate() = 0;
  // Frame and document interfaces come back with references for the object to release. *ppDoc is
  // null when the document window is the frame window, in which case border space is negotiated
  // with the frame alone.
  virtual HRESULT STDMETHODCALLTYPE GetWindowContext(IOleInPlaceFrame** ppFrame, IOleInPlaceUIWindow** ppDoc,
                                                     LPRECT lprcPosRect, LPRECT lprcClipRect,
                                                     OLEINPLACEFRAMEINFO* lpFrameInfo) = 0;
  virtual HRESULT STDMETHODCALLTYPE Scroll(SIZE scrollExtant) = 0;
  virtual HRESULT STDMETHODCALLTYPE OnUIDeactivate(BOOL fUndoable) = 0;
  virtual HRESULT STDMETHODCALLTYPE OnInPlaceDeactivate() = 0;
  virtual HRESULT STDMETHODCALLTYPE DiscardUndoState() = 0;
  virtual HRESULT STDMETHODCALLTYPE DeactivateAndUndo() = 0;
  // The object asks for a new rectangle but must not move itself. The container answers with
  // SetObjectRects, possibly with a different rectangle.
  virtual HRESULT STDMETHODCALLTYPE OnPosRectChange(LPCRECT lprcPosRect) = 0;
};

struct IOleControl : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetControlInfo(CONTROLINFO* pCI) = 0;
  virtual HRESULT STDMETHODCALLTYPE OnMnemonic(MSG* pMsg) = 0;
  // DISPID_UNKNOWN (-1) means that several properties may have changed, so the control reads again
  // those it uses.
  virtual HRESULT STDMETHODCALLTYPE OnAmbientPropertyChange(DISPID dispID) = 0;
  // Calls nest: two with TRUE need two with FALSE before events flow again.
  virtual HRESULT STDMETHODCALLTYPE FreezeEvents(BOOL bFreeze) = 0;
};

struct IViewObject : IUnknown {
  // lprcWBounds is used when hdcDraw is a metafile context and is null otherwise. dwContinue is
  // handed back unchanged to pfnContinue, which lets the caller interrupt a long drawing.
  virtual HRESULT STDMETHODCALLTYPE Draw(DWORD dwDrawAspect, LONG lindex, void* pvAspect, DVTARGETDEVICE* ptd,
                                         HDC hdcTargetDev, HDC hdcDraw, LPCRECTL lprcBounds, LPCRECTL lprcWBounds,
                                         BOOL(STDMETHODCALLTYPE* pfnContinue)(ULONG_PTR dwContinue),
                                         ULONG_PTR dwContinue) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetColorSet(DWORD dwDrawAspect, LONG lindex, void* pvAspect,
                                                DVTARGETDEVICE* ptd, HDC hicTargetDev, LOGPALETTE** ppColorSet) = 0;
  // *pdwFreeze identifies this freeze and must be kept for Unfreeze; until then the picture drawn
  // for that aspect stays the same.
  virtual HRESULT STDMETHODCALLTYPE Freeze(DWORD dwDrawAspect, LONG lindex, void* pvAspect, DWORD* pdwFreeze) = 0;
  virtual HRESULT STDMETHODCALLTYPE Unfreeze(DWORD dwFreeze) = 0;
  // Holds one sink at a time: a new call replaces the previous sink and null removes it. That is
  // why there is no connection number as in IOleObject::Advise.
  virtual HRESULT STDMETHODCALLTYPE SetAdvise(DWORD aspects, DWORD advf, IAdviseSink* pAdvSink) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetAdvise(DWORD* pAspects, DWORD* pAdvf, IAdviseSink** ppAdvSink) = 0;
};

struct IViewObject2 : IViewObject {
  // Can answer from a cached picture without starting the object's server, which
  // IOleObject::GetExtent may need to have running.
  virtual HRESULT STDMETHODCALLTYPE GetExtent(DWORD dwDrawAspect, LONG lindex, DVTARGETDEVICE* ptd,
                                              SIZEL* lpsizel) = 0;
};

struct IViewObjectEx : IViewObject2 {
  virtual HRESULT STDMETHODCALLTYPE GetRect(DWORD dwAspect, LPRECTL pRect) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetViewStatus(DWORD* pdwStatus) = 0;
  // Both the bounds and the point are in the client coordinates of the containing window. The
  // answer is in *pHitResult; the HRESULT just says whether the test could be made.
  virtual HRESULT STDMETHODCALLTYPE QueryHitPoint(DWORD dwAspect, LPCRECT pRectBounds, POINT ptlLoc, LONG lCloseHint,
                                                  DWORD* pHitResult) = 0;
  virtual HRESULT STDMETHODCALLTYPE QueryHitRect(DWORD dwAspect, LPCRECT pRectBounds, LPCRECT pRectLoc,
                                                 LONG lCloseHint, DWORD* pHitResult) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetNaturalExtent(DWORD dwAspect, LONG lindex, DVTARGETDEVICE* ptd,
                                                     HDC hicTargetDev, DVEXTENTINFO* pExtentInfo,
                                                     SIZEL* pSizel) = 0;
};

struct IObjectSafety : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetInterfaceSafetyOptions(REFIID riid, DWORD* pdwSupportedOptions,
                                                              DWORD* pdwEnabledOptions) = 0;
  // Bits outside dwOptionSetMask stay unchanged. Mask 3 with enabled 1 turns the untrusted-caller
  // option on and the untrusted-data option off, while mask 1 with enabled 1 leaves the latter
  // alone. An object that cannot honour the request must fail it.
  virtual HRESULT STDMETHODCALLTYPE SetInterfaceSafetyOptions(REFIID riid, DWORD dwOptionSetMask,
                                                              DWORD dwEnabledOptions) = 0;
};

struct IOleCommandTarget : IUnknown {
  // A null group means the standard commands, such as OLECMDID_HIDETOOLBARS. Command numbers have
  // meaning within their group alone, so check the group before the number. pCmdText may be null.
  virtual HRESULT STDMETHODCALLTYPE QueryStatus(const GUID* pguidCmdGroup, ULONG cCmds, OLECMD prgCmds[],
                                                OLECMDTEXT* pCmdText) = 0;
  // pvaIn and pvaOut may be null for commands without arguments or result, so test them before
  // use.
  virtual HRESULT STDMETHODCALLTYPE Exec(const GUID* pguidCmdGroup, DWORD nCmdID, DWORD nCmdexecopt,
                                         VARIANT* pvaIn, VARIANT* pvaOut) = 0;
};

struct IEnumOleDocumentViews : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Next(ULONG cViews, IOleDocumentView** rgpView, ULONG* pcFetched) = 0;
  virtual HRESULT STDMETHODCALLTYPE Skip(ULONG cViews) = 0;
  virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
  virtual HRESULT STDMETHODCALLTYPE Clone(IEnumOleDocumentViews** ppEnum) = 0;
};

struct IOleDocument : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CreateView(IOleInPlaceSite* pIPSite, IStream* pstm, DWORD dwReserved,
                                               IOleDocumentView** ppView) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDocMiscStatus(DWORD* pdwStatus) = 0;
  // An object with a single view may set *ppEnum to null and give that view in *ppView. Callers
  // have to handle both outcomes and release whichever they get.
  virtual HRESULT STDMETHODCALLTYPE EnumViews(IEnumOleDocumentViews** ppEnum, IOleDocumentView** ppView) = 0;
};

struct IOleDocumentView : IUnknown {
  // The view needs a site before it can be shown or activated. Passing null makes it deactivate
  // and drop the old site, which closing relies on.
  virtual HRESULT STDMETHODCALLTYPE SetInPlaceSite(IOleInPlaceSite* pIPSite) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetInPlaceSite(IOleInPlaceSite** ppIPSite) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDocument(IUnknown** ppunk) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetRect(LPRECT prcView) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetRect(LPRECT prcView) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetRectComplex(LPRECT prcView, LPRECT prcHScroll, LPRECT prcVScroll,
                                                   LPRECT prcSizeBox) = 0;
  virtual HRESULT STDMETHODCALLTYPE Show(BOOL fShow) = 0;
  virtual HRESULT STDMETHODCALLTYPE UIActivate(BOOL fUIActivate) = 0;
  virtual HRESULT STDMETHODCALLTYPE Open() = 0;
  virtual HRESULT STDMETHODCALLTYPE CloseView(DWORD dwReserved) = 0;
  // Stores the state of the view, such as scroll position, not the document's data. ApplyViewState
  // reads the same stream content back.
  virtual HRESULT STDMETHODCALLTYPE SaveViewState(IStream* pstm) = 0;
  virtual HRESULT STDMETHODCALLTYPE ApplyViewState(IStream* pstm) = 0;
  virtual HRESULT STDMETHODCALLTYPE Clone(IOleInPlaceSite* pIPSiteNew, IOleDocumentView** ppViewNew) = 0;
};

struct IOleDocumentSite : IUnknown {
  // The object calls this during activation in place of the usual in-place sequence. With a null
  // view the site first gets one from IOleDocument::CreateView.
  virtual HRESULT STDMETHODCALLTYPE ActivateMe(IOleDocumentView* pViewToActivate) = 0;
};

// The control host window's interfaces: licence-aware control creation, and the ambient
// properties it gives its control (a dual interface; the same properties by DISPID through the
// site's IDispatch).
struct IAxWinHostWindow : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CreateControl(LPCOLESTR lpTricsData, HWND hWnd, IStream* pStream) = 0;
  // Adds to CreateControl a way to get the new control's IUnknown and to connect an event sink:
  // riidAdvise names the event interface and punkAdvise is the sink.
  virtual HRESULT STDMETHODCALLTYPE CreateControlEx(LPCOLESTR lpTricsData, HWND hWnd, IStream* pStream,
                                                    IUnknown** ppUnk, REFIID riidAdvise, IUnknown* punkAdvise) = 0;
  // Hosts a control that the caller has already created, so creation and licensing are not
  // involved.
  virtual HRESULT STDMETHODCALLTYPE AttachControl(IUnknown* pUnkControl, HWND hWnd) = 0;
  virtual HRESULT STDMETHODCALLTYPE QueryControl(REFIID riid, void** ppvObject) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetExternalDispatch(IDispatch* pDisp) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetExternalUIHandler(IUnknown* pDisp) = 0;
};

// Extends the base table at its end, so a pointer to it also works where IAxWinHostWindow is
// expected. The licence string serves controls whose class factory refuses to create them without
// a key.
struct IAxWinHostWindowLic : IAxWinHostWindow {
  virtual HRESULT STDMETHODCALLTYPE CreateControlLic(LPCOLESTR lpTricsData, HWND hWnd, IStream* pStream,
                                                     BSTR bstrLic) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateControlLicEx(LPCOLESTR lpTricsData, HWND hWnd, IStream* pStream,
                                                       IUnknown** ppUnk, REFIID riidAdvise, IUnknown* punkAdvise,
                                                       BSTR bstrLic) = 0;
};

// Each property is a put and get pair, except ShowGrabHandles and ShowHatching, which can just be
// read. The slots follow those of IDispatch. VARIANT_BOOL uses -1 for true, so passing a BOOL of 1
// is not the same value.
struct IAxWinAmbientDispatch : IDispatch {
  virtual HRESULT STDMETHODCALLTYPE put_AllowWindowlessActivation(VARIANT_BOOL b) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AllowWindowlessActivation(VARIANT_BOOL* b) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_BackColor(OLE_COLOR c) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_BackColor(OLE_COLOR* c) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ForeColor(OLE_COLOR c) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ForeColor(OLE_COLOR* c) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_LocaleID(LCID l) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_LocaleID(LCID* l) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_UserMode(VARIANT_BOOL b) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_UserMode(VARIANT_BOOL* b) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_DisplayAsDefault(VARIANT_BOOL b) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_DisplayAsDefault(VARIANT_BOOL* b) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Font(IDispatch* f) = 0;
  // The font comes back with a reference that the caller releases.
  virtual HRESULT STDMETHODCALLTYPE get_Font(IDispatch** f) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_MessageReflect(VARIANT_BOOL b) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_MessageReflect(VARIANT_BOOL* b) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ShowGrabHandles(VARIANT_BOOL* b) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ShowHatching(VARIANT_BOOL* b) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_DocHostFlags(DWORD f) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_DocHostFlags(DWORD* f) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_DocHostDoubleClickFlags(DWORD f) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_DocHostDoubleClickFlags(DWORD* f) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AllowContextMenu(VARIANT_BOOL b) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AllowContextMenu(VARIANT_BOOL* b) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AllowShowUI(VARIANT_BOOL b) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AllowShowUI(VARIANT_BOOL* b) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_OptionKeyPath(BSTR p) = 0;
  // The caller owns the returned string and frees it with SysFreeString, whereas put_OptionKeyPath
  // leaves ownership with the caller.
  virtual HRESULT STDMETHODCALLTYPE get_OptionKeyPath(BSTR* p) = 0;
};

// Negative numbers are reserved for standard properties and cannot clash with a control's own. A
// control asks for them by number through the site's IDispatch and should fall back to a default
// when the site does not know one.
inline constexpr DISPID DISPID_AMBIENT_BACKCOLOR = -701, DISPID_AMBIENT_DISPLAYNAME = -702,
                        DISPID_AMBIENT_FORECOLOR = -704, DISPID_AMBIENT_LOCALEID = -705,
                        DISPID_AMBIENT_MESSAGEREFLECT = -706, DISPID_AMBIENT_DISPLAYASDEFAULT = -713,
                        DISPID_AMBIENT_SHOWGRABHANDLES = -711, DISPID_AMBIENT_SHOWHATCHING = -712;

// Registered status bits (HKCR\CLSID\{c}\MiscStatus\<aspect>, else MiscStatus; 0 without
// either) and verbs (OLEOBJ_E_NOVERBS without any). A class not registered: REGDB_E_CLASSNOTREG.
HRESULT OleRegGetMiscStatus(REFCLSID clsid, DWORD dwAspect, DWORD* pdwStatus);
// The caller owns the enumerator and also the verb names it gives out.
HRESULT OleRegEnumVerbs(REFCLSID clsid, IEnumOLEVERB** ppenum);

// Running state: through the object's IRunnableObject; an object without one counts as running.
HRESULT OleRun(IUnknown* pUnknown);
// Locks are counted by the object, so pair each call that locks with one that unlocks, or the
// server can stay running after its container has gone.
HRESULT OleLockRunning(IUnknown* pUnknown, BOOL fLock, BOOL fLastUnlockCloses);

// Automatic conversion: HKCR\CLSID\{old}\AutoConvertTo. Without one REGDB_E_KEYMISSING and
// *pClsidNew = clsidOld. OleDoAutoConvert writes the new class into the storage.
HRESULT OleGetAutoConvert(REFCLSID clsidOld, CLSID* pClsidNew);
// Changes the stored class, so the storage must be open for writing. Do it before the object is
// loaded, as the class read from the storage decides which server starts.
HRESULT OleDoAutoConvert(IStorage* pStg, CLSID* pClsidNew);

// The class of a file: a compound file's class, else the class of its extension's ProgID
// (HKCR\.ext). MK_E_CANTOPENFILE for a file that is missing or cannot be read,
// MK_E_INVALIDEXTENSION when neither gives a class.
HRESULT GetClassFile(LPCOLESTR szFilename, CLSID* pclsid);

// Bind contexts (options: size 16, no flags, STGM_READWRITE, no deadline) and file monikers
// (GetDisplayName, BindToObject, BindToStorage; GetClassID; the other slots E_NOTIMPL).
HRESULT CreateBindCtx(DWORD reserved, IBindCtx** ppbc);
// The caller owns the new moniker and releases it; binding it needs a context from CreateBindCtx.
HRESULT CreateFileMoniker(LPCOLESTR lpszPathName, IMoniker** ppmk);

// Frees a medium once: its contents by kind (unless pUnkForRelease owns them; a file's name is
// freed and, without pUnkForRelease, the file deleted), then pUnkForRelease; the record is
// left empty (TYMED_NULL), so a second call does nothing.
void ReleaseStgMedium(STGMEDIUM* pmedium);

// Global memory (the handles of TYMED_HGLOBAL and TYMED_MFPICT). GlobalFree gives null on
// success and the handle back when it is no live block. GlobalLock counts the locks of a moveable
// block; GlobalUnlock gives TRUE while it stays locked (FALSE at the last unlock, or not locked).
inline constexpr UINT GMEM_FIXED = 0, GMEM_MOVEABLE = 2, GMEM_ZEROINIT = 0x40;
// Flags combine: GMEM_MOVEABLE | GMEM_ZEROINIT is 0x42. A moveable block's handle is not its
// address, so go through GlobalLock before touching the bytes.
HGLOBAL GlobalAlloc(UINT uFlags, size_t dwBytes);
// Success is null, the reverse of most pointer results. Do not use it on a block inside an
// STGMEDIUM whose pUnkForRelease is set, as the provider still owns that block.
HGLOBAL GlobalFree(HGLOBAL hMem);
void* GlobalLock(HGLOBAL hMem);
// FALSE at the last unlock is the normal end of a lock and unlock pair, so do not treat it as an
// error. Stop using the address from GlobalLock after this call.
BOOL GlobalUnlock(HGLOBAL hMem);
// Compare this with the size of the record before reading a block that came from elsewhere: a
// METAFILEPICT needs 16 bytes on 32-bit x86.
size_t GlobalSize(HGLOBAL hMem);

}  // namespace win
