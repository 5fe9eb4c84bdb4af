// IStorage and IStream: the document container's calls in order, modes and codes, transactions,
// temporary documents and stream operations.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>

#include "stg_test_util.h"
#include "vorn_testing/temp_dir.h"

namespace {

using namespace stgtest;
namespace fs = std::filesystem;

// Set on both the object storage and the saved file, then read back from the reopened file.
const GUID kDocClass = {0x00020906, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// The document container's road: temporary root, object storage, the view-state stream of the
// same name, the class, the copy into a named file with an overwriting commit, and the opens.
TEST(StgRoad, DocumentContainerCalls) {
  vorn::testing::TempDir dir;
  std::u16string file = u16(dir.file("saved.doc"));
  IStorage *root = nullptr, *obj = nullptr, *out = nullptr, *held = nullptr, *ro = nullptr, *other = nullptr;
  IStream* view = nullptr;

  // A null name asks for a temporary document.
  EXPECT_EQ(StgCreateDocfile(nullptr, 0x4011012, 0, &root), S_OK);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->CreateStorage(u"QbxOleDoc0_2A3B4C", 0x10012, 0, 0, &obj), S_OK);
  // Streams and storages share one set of names within a parent, so the stream collides with the
  // storage just created.
  EXPECT_EQ(root->CreateStream(u"QbxOleDoc0_2A3B4C", STGM_SHARE_EXCLUSIVE | STGM_READWRITE, 0, 0, &view),
            STG_E_FILEALREADYEXISTS);
  EXPECT_EQ(view, nullptr);
  EXPECT_EQ(WriteClassStg(obj, kDocClass), S_OK);
  Bytes contents = pattern(20000, 7);
  EXPECT_EQ(putStream(obj, "WordDocument", contents), S_OK);
  EXPECT_EQ(obj->Commit(STGC_DEFAULT), S_OK);

  EXPECT_EQ(StgCreateDocfile(file.c_str(), 0x11012, 0, &out), S_OK);
  EXPECT_EQ(WriteClassStg(out, kDocClass), S_OK);
  // Copies into the root of out, which is transacted itself; the Commit that follows is what puts
  // the copy into the file.
  EXPECT_EQ(obj->CopyTo(0, nullptr, nullptr, out), S_OK);
  EXPECT_EQ(out->Commit(STGC_OVERWRITE), S_OK);
  // Commit does not give up the file: out keeps it to itself until it is released.
  EXPECT_EQ(StgOpenStorage(file.c_str(), nullptr, 0x10022, nullptr, 0, &other), STG_E_SHAREVIOLATION);
  out->Release();

  // Opened for writing while denying other writers. That shuts out a second writer, a reader that
  // denies writing, and a create over the same path.
  EXPECT_EQ(StgOpenStorage(file.c_str(), nullptr, 0x10022, nullptr, 0, &held), S_OK);
  EXPECT_EQ(StgOpenStorage(file.c_str(), nullptr, 0x10022, nullptr, 0, &other), STG_E_SHAREVIOLATION);
  EXPECT_EQ(StgOpenStorage(file.c_str(), nullptr, 0x10020, nullptr, 0, &other), STG_E_SHAREVIOLATION);
  EXPECT_EQ(StgCreateDocfile(file.c_str(), 0x11012, 0, &other), STG_E_SHAREVIOLATION);
  // None of the refused calls stored anything in the pointer.
  EXPECT_EQ(other, nullptr);
  held->Release();

  // This read-only open now succeeds, which also shows that the refused create left the file
  // intact.
  EXPECT_EQ(StgOpenStorage(file.c_str(), nullptr, 0x10020, nullptr, 0, &ro), S_OK);
  CLSID cls;
  EXPECT_EQ(ReadClassStg(ro, &cls), S_OK);
  EXPECT_TRUE(cls == kDocClass);
  Bytes back;
  EXPECT_EQ(getStream(ro, "WordDocument", &back), S_OK);
  EXPECT_TRUE(back == contents);
  // Under a read-only root, creating, opening for writing, setting the class and destroying are
  // each refused with the same code.
  EXPECT_EQ(ro->CreateStream(u"x", STGM_SHARE_EXCLUSIVE | STGM_READWRITE, 0, 0, &view), STG_E_ACCESSDENIED);
  EXPECT_EQ(ro->OpenStream(u"WordDocument", nullptr, STGM_SHARE_EXCLUSIVE | STGM_READWRITE, 0, &view),
            STG_E_ACCESSDENIED);
  EXPECT_EQ(ro->SetClass(GUID_NULL), STG_E_ACCESSDENIED);
  EXPECT_EQ(ro->DestroyElement(u"WordDocument"), STG_E_ACCESSDENIED);
  // A second reader that also denies writing is welcome.
  EXPECT_EQ(StgOpenStorage(file.c_str(), nullptr, 0x10020, nullptr, 0, &other), S_OK);
  other->Release();
  ro->Release();

  std::string plain = dir.write("plain.txt", "not a compound file at all, just text\n");
  // A file that exists but is not a compound file gives this code, while a missing one gives
  // STG_E_FILENOTFOUND.
  EXPECT_EQ(StgOpenStorage(u16(plain).c_str(), nullptr, 0x10022, nullptr, 0, &other), STG_E_FILEALREADYEXISTS);
  EXPECT_EQ(StgOpenStorage(u16(dir.file("missing.doc")).c_str(), nullptr, 0x10020, nullptr, 0, &other),
            STG_E_FILENOTFOUND);
  EXPECT_EQ(StgIsStorageFile(file.c_str()), S_OK);
  // S_FALSE counts as success for SUCCEEDED, so callers have to compare the result with S_OK.
  EXPECT_EQ(StgIsStorageFile(u16(plain).c_str()), S_FALSE);
  obj->Release();
  root->Release();
}

TEST(StgModes, OtherModesAndNamesAreRefused) {
  vorn::testing::TempDir dir;
  std::u16string file = u16(dir.file("m.stg"));
  IStorage* stg = nullptr;
  // Each mode departs from the accepted 0x11012. For example, 0x1012 is not transacted, 0x10012
  // lacks the create bit, 0x11002 names no sharing, and 0x4011012 is delete on release, which goes
  // with a null name.
  for (DWORD mode : {0x12u, 0x1012u, 0x11002u, 0x4011012u, 0x10012u, 0x11022u})
    EXPECT_EQ(StgCreateDocfile(file.c_str(), mode, 0, &stg), STG_E_INVALIDFLAG) << std::hex << mode;
  // The reverse case: a null name without delete on release is refused too.
  EXPECT_EQ(StgCreateDocfile(nullptr, 0x11012, 0, &stg), STG_E_INVALIDFLAG);
  // A valid committed file has to exist first, so that the refusals below come from the mode and
  // not from a missing file.
  ASSERT_EQ(StgCreateDocfile(file.c_str(), 0x11012, 0, &stg), S_OK);
  ASSERT_EQ(stg->Commit(STGC_DEFAULT), S_OK);
  stg->Release();
  // The other tests open files with 0x10020 and 0x10022; these modes drop the transaction, change
  // the sharing or add the create bit.
  for (DWORD mode : {0x12u, 0x10u, 0x10012u, 0x10042u, 0x10002u, 0x11022u})
    EXPECT_EQ(StgOpenStorage(file.c_str(), nullptr, mode, nullptr, 0, &stg), STG_E_INVALIDFLAG) << std::hex << mode;

  ASSERT_EQ(StgCreateDocfile(nullptr, 0x4011012, 0, &stg), S_OK);
  IStream* s = nullptr;
  IStorage* sub = nullptr;
  // Each row holds one mode and the results expected from CreateStream and CreateStorage.
  struct {
    DWORD mode;
    HRESULT stream, storage;
  } modes[] = {
      {0x2, STG_E_INVALIDFLAG, STG_E_INVALIDFLAG},       // not exclusive
      {0x22, STG_E_INVALIDFLAG, STG_E_INVALIDFLAG},      // deny write only
      {0x10, STG_E_INVALIDFLAG, STG_E_INVALIDFLAG},      // read only
      {0x10012, STG_E_INVALIDFLAG, S_OK},                // streams are never transacted
      {0x4000012, STG_E_INVALIDFLAG, STG_E_INVALIDFLAG}, // delete on release
  };
  int n = 0;
  for (const auto& m : modes) {
    // Gives the rows the names ea, eb, ec and so on, so that no row can fail because an earlier
    // one took its name.
    std::u16string name = u"e" + std::u16string(1, u'a' + n++);
    EXPECT_EQ(stg->CreateStream(name.c_str(), m.mode, 0, 0, &s), m.stream) << std::hex << m.mode;
    EXPECT_EQ(stg->CreateStorage(name.c_str(), m.mode, 0, 0, &sub), m.storage) << std::hex << m.mode;
    if (sub) sub->Release();
    // Cleared so that a later row whose call is refused does not release the same storage again.
    sub = nullptr;
  }
  // Covers the empty name, the four forbidden characters and a name of 32 characters, one over the
  // limit.
  for (const char16_t* bad : {u"", u"a/b", u"a\\b", u"a:b", u"a!b", u"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"}) {
    EXPECT_EQ(stg->CreateStream(bad, 0x12, 0, 0, &s), STG_E_INVALIDNAME);
    EXPECT_EQ(stg->OpenStorage(bad, nullptr, 0x12, nullptr, 0, &sub), STG_E_INVALIDNAME);
  }
  // 31 characters is the longest name allowed.
  ASSERT_EQ(stg->CreateStream(u"ABCDEFGHIJKLMNOPQRSTUVWXYZ01234", 0x12, 0, 0, &s), S_OK);
  IStream* again = nullptr;
  // Access denied, not file not found, shows that the lookup ignores case: the lower-case name
  // finds the stream that s still holds exclusively.
  EXPECT_EQ(stg->OpenStream(u"abcdefghijklmnopqrstuvwxyz01234", nullptr, 0x12, 0, &again), STG_E_ACCESSDENIED);
  EXPECT_EQ(stg->OpenStream(u"nothing", nullptr, 0x12, 0, &again), STG_E_FILENOTFOUND);
  // The name exists, but as a stream, so opening it as a storage finds nothing.
  EXPECT_EQ(stg->OpenStorage(u"ABCDEFGHIJKLMNOPQRSTUVWXYZ01234", nullptr, 0x12, nullptr, 0, &sub), STG_E_FILENOTFOUND);
  EXPECT_EQ(stg->MoveElementTo(u"x", stg, u"y", 0), E_NOTIMPL);
  EXPECT_EQ(stg->RenameElement(u"x", u"y"), E_NOTIMPL);
  EXPECT_EQ(s->Clone(&again), E_NOTIMPL);
  s->Release();
  stg->Release();
}

// Transactions on a named file: olefile sees the old tree until Commit; Revert restores it and
// elements opened since answer STG_E_REVERTED.
TEST(StgTransactions, InvisibleUntilCommitAndRevertRestores) {
  if (!haveOlefile()) GTEST_SKIP() << "python3-olefile is not installed";
  vorn::testing::TempDir dir;
  std::string path = dir.file("t.stg");
  IStorage* stg = nullptr;
  ASSERT_EQ(StgCreateDocfile(u16(path).c_str(), 0x11012, 0, &stg), S_OK);
  ASSERT_EQ(putStream(stg, "keep", pattern(5000, 1)), S_OK);
  ASSERT_EQ(putStream(stg, "gone", pattern(10, 2)), S_OK);
  ASSERT_EQ(stg->Commit(STGC_DEFAULT), S_OK);
  stg->Release();
  std::string before = olefileListing(path);
  // olefileListing returns an empty string on failure, and comparing later listings with that
  // would prove nothing.
  ASSERT_NE(before, "");

  ASSERT_EQ(StgOpenStorage(u16(path).c_str(), nullptr, 0x10022, nullptr, 0, &stg), S_OK);
  // One replacement, one deletion and, below, one new storage, so the listing would change in
  // three ways if anything leaked into the file early.
  EXPECT_EQ(putStream(stg, "keep", pattern(7000, 3)), S_OK);
  EXPECT_EQ(stg->DestroyElement(u"gone"), S_OK);
  IStorage* sub = nullptr;
  ASSERT_EQ(stg->CreateStorage(u"sub", 0x10012, 0, 0, &sub), S_OK);
  EXPECT_EQ(putStream(sub, "inner", pattern(100, 4)), S_OK);
  // The transacted sub-storage's stream is not in the parent before its own Commit.
  IStorage* look = nullptr;
  EXPECT_EQ(olefileListing(path), before);
  // Commit moves changes up by one level only: they enter stg's own pending state, and the file
  // stays as it was.
  EXPECT_EQ(sub->Commit(STGC_DEFAULT), S_OK);
  sub->Release();
  EXPECT_EQ(olefileListing(path), before);
  // Opened from the parent after sub is gone, so finding "inner" here proves that the
  // sub-storage's commit arrived.
  ASSERT_EQ(stg->OpenStorage(u"sub", nullptr, 0x12, nullptr, 0, &look), S_OK);
  Bytes inner;
  EXPECT_EQ(getStream(look, "inner", &inner), S_OK);
  look->Release();

  // Revert: the changes go, an element opened in the dropped tree is reverted.
  IStream* open = nullptr;
  // Opened while the 7000-byte version is current, so it belongs to the tree that Revert throws
  // away.
  ASSERT_EQ(stg->OpenStream(u"keep", nullptr, 0x12, 0, &open), S_OK);
  EXPECT_EQ(stg->Revert(), S_OK);
  char c;
  EXPECT_EQ(open->Read(&c, 1, nullptr), STG_E_REVERTED);
  open->Release();
  Bytes keep;
  // stg itself stays usable after Revert and shows the last committed state: the 5000-byte stream
  // and the deleted one again.
  EXPECT_EQ(getStream(stg, "keep", &keep), S_OK);
  EXPECT_TRUE(keep == pattern(5000, 1));
  EXPECT_EQ(getStream(stg, "gone", &keep), S_OK);

  // Repeats the changes to show that a reverted storage can still be edited and committed.
  EXPECT_EQ(putStream(stg, "keep", pattern(7000, 3)), S_OK);
  EXPECT_EQ(stg->DestroyElement(u"gone"), S_OK);
  EXPECT_EQ(olefileListing(path), before);
  EXPECT_EQ(stg->Commit(STGC_DEFAULT), S_OK);
  Bytes b = pattern(7000, 3);
  // The single expected line also proves that "gone" was deleted and that the reverted "sub" did
  // not come back, since a storage would add a line ending in "/".
  EXPECT_EQ(olefileListing(path), "keep 7000 " + std::to_string(crc32(b.data(), b.size())) + "\n");
  stg->Release();
}

TEST(StgTransactions, DirectSubStorageWritesIntoItsParent) {
  IStorage *root = nullptr, *sub = nullptr, *look = nullptr;
  ASSERT_EQ(StgCreateDocfile(nullptr, 0x4011012, 0, &root), S_OK);
  // Without the transaction bit the sub-storage has no pending state, so "s" is in the parent
  // without a Commit on sub.
  ASSERT_EQ(root->CreateStorage(u"d", STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, &sub), S_OK);
  ASSERT_EQ(putStream(sub, "s", pattern(50, 1)), S_OK);
  sub->Release();
  ASSERT_EQ(root->OpenStorage(u"d", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, &look), S_OK);
  Bytes got;
  EXPECT_EQ(getStream(look, "s", &got), S_OK);
  look->Release();
  // The root was never committed, so Revert takes it back to empty, and "d" goes along with the
  // stream inside it.
  EXPECT_EQ(root->Revert(), S_OK);
  EXPECT_EQ(root->OpenStorage(u"d", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, &look), STG_E_FILENOTFOUND);
  root->Release();
}

// A temporary document has no name on disk: nothing is left after its release or a kill.
TEST(StgTemporary, LeavesNothingBehind) {
  vorn::testing::TempDir dir;  // the temporary path
  // Counts the directory entries afresh at each call.
  auto entries = [&] {
    return std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator());
  };
  IStorage* stg = nullptr;
  ASSERT_EQ(StgCreateDocfile(nullptr, 0x4011012, 0, &stg), S_OK);
  ASSERT_EQ(putStream(stg, "big", pattern(100000, 1)), S_OK);
  ASSERT_EQ(stg->Commit(STGC_DEFAULT), S_OK);
  // Checked while the document is still open, so a file that is merely deleted on release would be
  // caught.
  EXPECT_EQ(entries(), 0);
  STATSTG st;
  EXPECT_EQ(stg->Stat(&st, STATFLAG_DEFAULT), S_OK);
  CoTaskMemFree(st.pwcsName);
  // Stat reports the full mode the document was created with.
  EXPECT_EQ(st.grfMode, 0x4011012u);
  stg->Release();
  EXPECT_EQ(entries(), 0);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The child holds a committed temporary document open and is killed, so neither Release nor exit
  // code gets to run in it.
  pid_t pid = fork();
  if (pid == 0) {
    IStorage* s = nullptr;
    if (StgCreateDocfile(nullptr, 0x4011012, 0, &s) == S_OK && putStream(s, "x", pattern(9000, 2)) == S_OK &&
        s->Commit(STGC_DEFAULT) == S_OK)
      (void)!write(fds[1], "k", 1);
    pause();
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(fds[0], &c, 1), 1);
  EXPECT_EQ(entries(), 0);
  kill(pid, SIGKILL);
  // Waits until the process is gone, and its open files with it, before the directory is counted
  // for the last time.
  waitpid(pid, nullptr, 0);
  EXPECT_EQ(entries(), 0);
}

TEST(StgStream, SeekSetSizeCopyToStat) {
  IStorage* stg = nullptr;
  ASSERT_EQ(StgCreateDocfile(nullptr, 0x4011012, 0, &stg), S_OK);
  IStream *a = nullptr, *b = nullptr;
  ASSERT_EQ(stg->CreateStream(u"a", 0x12, 0, 0, &a), S_OK);
  ASSERT_EQ(stg->CreateStream(u"b", 0x12, 0, 0, &b), S_OK);
  Bytes data = pattern(10000, 5);
  // Leaves the position at 10000, the end of the stream.
  ASSERT_EQ(a->Write(data.data(), 10000, nullptr), S_OK);
  LARGE_INTEGER off;
  ULARGE_INTEGER pos, size, rd, wr;
  off.QuadPart = -100;
  EXPECT_EQ(a->Seek(off, STREAM_SEEK_END, &pos), S_OK);
  EXPECT_EQ(pos.QuadPart, 9900u);
  // From 9900 this would land at -10100; a position before the start is refused.
  off.QuadPart = -20000;
  EXPECT_EQ(a->Seek(off, STREAM_SEEK_CUR, &pos), STG_E_INVALIDFUNCTION);
  // 7 is not one of the three seek origins.
  EXPECT_EQ(a->Seek(off, 7, &pos), STG_E_INVALIDFUNCTION);
  off.QuadPart = 1000;
  EXPECT_EQ(a->Seek(off, STREAM_SEEK_SET, nullptr), S_OK);
  size.QuadPart = 5000;
  // Copies from a's position, 1000, and moves it on to 6000, while b receives bytes 1000 to 5999.
  EXPECT_EQ(a->CopyTo(b, size, &rd, &wr), S_OK);
  EXPECT_EQ(rd.QuadPart, 5000u);
  EXPECT_EQ(wr.QuadPart, 5000u);
  size.QuadPart = 3000;
  // Shrinking the stream leaves the position at 6000, which the read below relies on.
  EXPECT_EQ(a->SetSize(size), S_OK);
  STATSTG st;
  EXPECT_EQ(a->Stat(&st, STATFLAG_DEFAULT), S_OK);
  EXPECT_EQ(st.cbSize.QuadPart, 3000u);
  EXPECT_EQ(st.type, STGTY_STREAM);
  EXPECT_EQ(std::u16string(st.pwcsName), u"a");
  CoTaskMemFree(st.pwcsName);
  // Reading from the current place (6000) past the new end gives nothing.
  char c;
  // Starts at a nonzero value so that the 0 checked afterwards must have been written by Read.
  ULONG got = 7;
  EXPECT_EQ(a->Read(&c, 1, &got), S_OK);
  EXPECT_EQ(got, 0u);
  a->Release();
  // b has to be released before getStream can open it exclusively by name.
  b->Release();
  Bytes back;
  EXPECT_EQ(getStream(stg, "b", &back), S_OK);
  // The bytes copied earlier stay in b although a was cut to 3000 bytes since.
  EXPECT_TRUE(back == Bytes(data.begin() + 1000, data.begin() + 6000));
  stg->Release();
}

}  // namespace

namespace {

TEST(StgInterfaces, PublishedIidsAndSlots) {
  IStorage* stg = nullptr;
  ASSERT_EQ(StgCreateDocfile(nullptr, 0x4011012, 0, &stg), S_OK);
  IStream* s = nullptr;
  ASSERT_EQ(stg->CreateStream(u"s", 0x12, 0, 0, &s), S_OK);
  void *unk = nullptr, *seq = nullptr, *str = nullptr, *other = nullptr;
  EXPECT_EQ(s->QueryInterface(IID_IUnknown, &unk), S_OK);
  EXPECT_EQ(s->QueryInterface(IID_ISequentialStream, &seq), S_OK);
  EXPECT_EQ(s->QueryInterface(IID_IStream, &str), S_OK);
  // Asking for IStream returns the very pointer the stream was created with.
  EXPECT_EQ(str, static_cast<void*>(s));
  EXPECT_EQ(s->QueryInterface(IID_IStorage, &other), E_NOINTERFACE);
  // Write through the ISequentialStream slot, read through IStream.
  ULONG n = 0;
  // A void pointer has to be cast to the interface that was asked for, since the call goes through
  // that interface's method table.
  EXPECT_EQ(static_cast<ISequentialStream*>(seq)->Write("abc", 3, &n), S_OK);
  EXPECT_EQ(n, 3u);
  // Gives back the three references QueryInterface added. The cast works for each because a COM
  // interface begins with the IUnknown methods.
  for (void* p : {unk, seq, str}) static_cast<IUnknown*>(p)->Release();
  s->Release();
  EXPECT_EQ(stg->QueryInterface(IID_IStorage, &other), S_OK);
  static_cast<IUnknown*>(other)->Release();
  IEnumSTATSTG* en = nullptr;
  ASSERT_EQ(stg->EnumElements(0, nullptr, 0, &en), S_OK);
  EXPECT_EQ(en->QueryInterface(IID_IEnumSTATSTG, &other), S_OK);
  static_cast<IUnknown*>(other)->Release();
  STATSTG st[2];
  ULONG got = 0;
  // Two elements are asked for and one exists, so the call answers S_FALSE with a count of 1, and
  // only st[0] may be used.
  EXPECT_EQ(en->Next(2, st, &got), S_FALSE);
  ASSERT_EQ(got, 1u);
  EXPECT_EQ(std::u16string(st[0].pwcsName), u"s");
  // The 3 bytes written through the ISequentialStream pointer count in the stream's size.
  EXPECT_EQ(st[0].cbSize.QuadPart, 3u);
  CoTaskMemFree(st[0].pwcsName);
  en->Release();
  stg->Release();
}

}  // namespace
