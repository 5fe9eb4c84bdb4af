// ReleaseStgMedium by kind (each medium freed once, pUnkForRelease owning the contents), global
// memory handles, and bind contexts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "win/marshal.h"
#include "win/ole.h"
#include "win/olectl.h"

using namespace win;

namespace {

// An object that counts its references (never deleted: it lives on the test's stack).
struct Counted : IUnknown {
  // Starts at 1 for the reference the test itself holds, so a later count of 1 means that
  // everything taken since was given back, and 0 would mean one release too many.
  long refs = 1;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    // The comma operator stores null before the error is returned. Since only IUnknown is
    // answered, the object also has no IRunnableObject, which the last test in this file depends
    // on.
    if (!(riid == IID_IUnknown)) return *ppv = nullptr, E_NOINTERFACE;
    *ppv = this;
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }
};

// The (type, handle) pairs in call order. Two tests share this vector, so each clears it before
// use.
std::vector<std::pair<int, void*>> deleted;
void recordDelete(int16_t type, void* handle) { deleted.emplace_back(type, handle); }

// Copies s into memory from the task allocator, because ReleaseStgMedium frees the name it is
// given. The loop includes index s.size(), where std::string holds its zero, so "x" becomes two
// characters. Going through unsigned char keeps bytes from 0x80 up from being sign-extended.
LPOLESTR taskText(const std::string& s) {
  auto* p = static_cast<LPOLESTR>(CoTaskMemAlloc((s.size() + 1) * sizeof(OLECHAR)));
  for (size_t i = 0; i <= s.size(); ++i) p[i] = static_cast<unsigned char>(s[i]);
  return p;
}

// mkstemp writes the chosen name over the X's, hence the writable array. The file stays on disk
// after the close, and removing it is left to the code under test or to the caller.
std::string tempFile(const char* text) {
  char name[] = "/tmp/ole-medium-XXXXXX";
  int fd = mkstemp(name);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, text, std::strlen(text)), static_cast<ssize_t>(std::strlen(text)));
  close(fd);
  return name;
}

}  // namespace

TEST(Global, FreeGivesNullOnceThenTheHandle) {
  HGLOBAL h = GlobalAlloc(GMEM_ZEROINIT, 10);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(GlobalSize(h), 10u);
  auto* bytes = static_cast<unsigned char*>(GlobalLock(h));
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(bytes[9], 0);
  EXPECT_EQ(GlobalFree(h), nullptr);
  // A failed free hands the handle back. The tests below use this as a probe: GlobalFree(g) == g
  // shows that g was already freed, while null shows it was still live until then.
  EXPECT_EQ(GlobalFree(h), h);  // no live block any more
  EXPECT_EQ(GlobalLock(h), nullptr);
}

TEST(Global, UnlockCountsTheLocksOfAMoveableBlock) {
  HGLOBAL moveable = GlobalAlloc(GMEM_MOVEABLE, 4), fixed = GlobalAlloc(GMEM_FIXED, 4);
  ASSERT_NE(GlobalLock(moveable), nullptr);
  ASSERT_NE(GlobalLock(moveable), nullptr);
  // Two locks are held, so the first unlock leaves one and returns TRUE. The second reaches zero
  // and returns FALSE with ERROR_SUCCESS, and the third also returns FALSE but with an error set.
  // FALSE alone therefore does not mean failure; the last error decides.
  EXPECT_TRUE(GlobalUnlock(moveable));  // locked once more
  EXPECT_FALSE(GlobalUnlock(moveable));
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_FALSE(GlobalUnlock(moveable));  // not locked
  EXPECT_EQ(GetLastError(), 158u);
  ASSERT_NE(GlobalLock(fixed), nullptr);
  EXPECT_FALSE(GlobalUnlock(fixed));  // a fixed block has no lock count
  EXPECT_EQ(GlobalFree(moveable), nullptr);
  EXPECT_EQ(GlobalFree(fixed), nullptr);
  EXPECT_FALSE(GlobalUnlock(moveable));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(ReleaseStgMedium, EachKindIsFreedOnceAndTheRecordEmptied) {
  vorn::com::setPictureHandleDeleter(recordDelete);
  deleted.clear();
  // Invented handle values. recordDelete only stores them, so nothing behind them is ever touched.
  void* const bitmap = reinterpret_cast<void*>(0x1230);
  void* const emf = reinterpret_cast<void*>(0x4560);
  void* const wmf = reinterpret_cast<void*>(0x7890);

  // HGLOBAL
  STGMEDIUM m{};
  m.tymed = TYMED_HGLOBAL;
  HGLOBAL g = GlobalAlloc(GMEM_FIXED, 4);
  m.hGlobal = g;
  ReleaseStgMedium(&m);
  EXPECT_EQ(m.tymed, TYMED_NULL);
  EXPECT_EQ(m.hGlobal, nullptr);
  EXPECT_EQ(GlobalFree(g), g);
  ReleaseStgMedium(&m);  // a second call does nothing

  // FILE: the file is deleted.
  std::string path = tempFile("x");
  m = {};
  m.tymed = TYMED_FILE;
  // The name now belongs to the medium, and the test must not free it.
  m.lpszFileName = taskText(path);
  ReleaseStgMedium(&m);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(m.lpszFileName, nullptr);

  // ISTREAM: one release.
  IStream* stream = nullptr;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
  // One reference is for the medium and one for the test. The first ReleaseStgMedium drops the
  // medium's and empties the record, so the second finds nothing to release and the test's own
  // Release is the one that reaches 0.
  stream->AddRef();
  m = {};
  m.tymed = TYMED_ISTREAM;
  m.pstm = stream;
  ReleaseStgMedium(&m);
  ReleaseStgMedium(&m);
  EXPECT_EQ(stream->Release(), 0u);

  // ISTORAGE: one release.
  IStorage* stg = nullptr;
  // A null name asks for a temporary document file, so there is no path to clean up here.
  ASSERT_EQ(StgCreateDocfile(nullptr, 0x4011012, 0, &stg), S_OK);
  stg->AddRef();
  m = {};
  m.tymed = TYMED_ISTORAGE;
  m.pstg = stg;
  ReleaseStgMedium(&m);
  EXPECT_EQ(stg->Release(), 0u);

  // GDI, ENHMF and MFPICT go to the drawing layer's deleter; the picture block is freed.
  m = {};
  m.tymed = TYMED_GDI;
  m.hBitmap = static_cast<HBITMAP>(bitmap);
  ReleaseStgMedium(&m);
  m = {};
  m.tymed = TYMED_ENHMF;
  m.hEnhMetaFile = static_cast<HENHMETAFILE>(emf);
  ReleaseStgMedium(&m);
  // This kind has two levels: a global block whose METAFILEPICT holds the metafile handle. The
  // handle has to be read out and deleted before the block is freed. Without GMEM_MOVEABLE the
  // block is fixed and has no lock count, so the GlobalLock below needs no matching unlock.
  HGLOBAL pict = GlobalAlloc(GMEM_ZEROINIT, sizeof(METAFILEPICT));
  static_cast<METAFILEPICT*>(GlobalLock(pict))->hMF = static_cast<HMETAFILE>(wmf);
  m = {};
  m.tymed = TYMED_MFPICT;
  m.hMetaFilePict = pict;
  ReleaseStgMedium(&m);
  ReleaseStgMedium(&m);
  EXPECT_EQ(GlobalFree(pict), pict);
  // The types recorded are PICTYPE values, not the TYMED ones set on the medium. Exactly three
  // entries also show that the repeated release of the picture medium deleted nothing again.
  std::vector<std::pair<int, void*>> want = {{PICTYPE_BITMAP, bitmap}, {PICTYPE_ENHMETAFILE, emf}, {PICTYPE_METAFILE, wmf}};
  EXPECT_EQ(deleted, want);
  vorn::com::setPictureHandleDeleter(nullptr);
}

TEST(ReleaseStgMedium, AnOwnerKeepsTheContentsAndIsReleasedOnce) {
  vorn::com::setPictureHandleDeleter(recordDelete);
  deleted.clear();
  Counted owner;

  STGMEDIUM m{};
  m.tymed = TYMED_HGLOBAL;
  HGLOBAL g = GlobalAlloc(GMEM_FIXED, 4);
  m.hGlobal = g;
  m.pUnkForRelease = &owner;
  // The medium's own reference, raising the count to 2. The first release brings it back to 1 and
  // clears pUnkForRelease, so the second cannot take it to 0.
  owner.AddRef();
  ReleaseStgMedium(&m);
  ReleaseStgMedium(&m);
  EXPECT_EQ(owner.refs, 1);
  EXPECT_EQ(m.pUnkForRelease, nullptr);
  EXPECT_EQ(GlobalSize(g), 4u);  // still live: the owner's
  EXPECT_EQ(GlobalFree(g), nullptr);

  // A file under an owner stays on disk; its name is freed.
  std::string path = tempFile("y");
  m = {};
  m.tymed = TYMED_FILE;
  m.lpszFileName = taskText(path);
  m.pUnkForRelease = &owner;
  owner.AddRef();
  ReleaseStgMedium(&m);
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(owner.refs, 1);
  std::filesystem::remove(path);

  m = {};
  m.tymed = TYMED_GDI;
  m.hBitmap = reinterpret_cast<HBITMAP>(0x99);
  m.pUnkForRelease = &owner;
  owner.AddRef();
  ReleaseStgMedium(&m);
  // The list has been empty since the start of the test, so the bitmap handle never reached the
  // deleter.
  EXPECT_TRUE(deleted.empty());
  EXPECT_EQ(owner.refs, 1);
  vorn::com::setPictureHandleDeleter(nullptr);
}

TEST(BindCtx, OptionsBoundObjectsAndParameters) {
  IBindCtx* bc = nullptr;
  EXPECT_EQ(CreateBindCtx(1, &bc), E_INVALIDARG);
  ASSERT_EQ(CreateBindCtx(0, &bc), S_OK);
  // The nines are filler that the call must overwrite, so the zeros checked below were really
  // written. The caller sets cbStruct first to tell how large its structure is: four fields of 4
  // bytes, 16 in all.
  BIND_OPTS o{sizeof(BIND_OPTS), 9, 9, 9};
  ASSERT_EQ(bc->GetBindOptions(&o), S_OK);
  EXPECT_EQ(o.cbStruct, 16u);
  EXPECT_EQ(o.grfFlags, 0u);
  EXPECT_EQ(o.grfMode, STGM_READWRITE);
  EXPECT_EQ(o.dwTickCountDeadline, 0u);
  // A size of 8 covers only two of the four fields and is refused.
  BIND_OPTS small{8, 0, 0, 0};
  EXPECT_EQ(bc->SetBindOptions(&small), E_INVALIDARG);
  BIND_OPTS set{sizeof(BIND_OPTS), BIND_MAYBOTHERUSER, 0x10022, 0};
  ASSERT_EQ(bc->SetBindOptions(&set), S_OK);
  ASSERT_EQ(bc->GetBindOptions(&o), S_OK);
  EXPECT_EQ(o.grfFlags, BIND_MAYBOTHERUSER);
  EXPECT_EQ(o.grfMode, 0x10022u);

  Counted a, b;
  // Each registration takes one reference, so a and b both go from 1 to 2. Revoking b gives its
  // reference back, and the second revoke finds no entry and leaves the count alone.
  EXPECT_EQ(bc->RegisterObjectBound(&a), S_OK);
  EXPECT_EQ(bc->RegisterObjectBound(&b), S_OK);
  EXPECT_EQ(bc->RevokeObjectBound(&b), S_OK);
  EXPECT_EQ(bc->RevokeObjectBound(&b), MK_E_NOTBOUND);
  EXPECT_EQ(b.refs, 1);
  EXPECT_EQ(a.refs, 2);
  EXPECT_EQ(bc->ReleaseBoundObjects(), S_OK);
  EXPECT_EQ(a.refs, 1);

  Counted p;
  OLECHAR key[] = u"k";
  EXPECT_EQ(bc->RegisterObjectParam(key, &p), S_OK);
  IUnknown* got = nullptr;
  // The caller receives a reference of its own: p is at 2 after registering and 3 here, then back
  // to 2 after got->Release() and 1 after the revoke.
  EXPECT_EQ(bc->GetObjectParam(key, &got), S_OK);
  EXPECT_EQ(got, &p);
  got->Release();
  EXPECT_EQ(bc->RevokeObjectParam(key), S_OK);
  EXPECT_EQ(bc->GetObjectParam(key, &got), E_FAIL);
  EXPECT_EQ(p.refs, 1);

  // Binding still works after ReleaseBoundObjects. This entry is left in place on purpose, so that
  // only the end of the context can give the reference back.
  bc->RegisterObjectBound(&a);
  EXPECT_EQ(bc->Release(), 0u);  // the last release lets bound objects go
  EXPECT_EQ(a.refs, 1);
}

TEST(RunningHelpers, AnObjectWithoutIRunnableObjectCountsAsRunning) {
  Counted plain;
  // Counted refuses the query for IRunnableObject, and that refusal is treated as success. The
  // final count of 1 shows that no reference stays behind.
  EXPECT_EQ(OleRun(&plain), S_OK);
  EXPECT_EQ(OleLockRunning(&plain, TRUE, FALSE), S_OK);
  EXPECT_EQ(OleRun(nullptr), E_INVALIDARG);
  EXPECT_EQ(plain.refs, 1);
}
