// The registry: round trips through the hive files, names without case, the merged classes view
// and its override, sizes, enumeration order, deletes, read-only keys and hives, two writing
// processes, and damaged hives.
#include "win/registry.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "vorn_testing/temp_dir.h"
#include "win/handles.h"
#include "win/paths.h"

using namespace win;
using vorn::testing::TempDir;

namespace {

// The pointer is good only while the string lives unchanged. A std::string keeps a NUL after its
// last character, so a caller may read size() + 1 bytes from it.
const BYTE* bytes(const std::string& s) { return reinterpret_cast<const BYTE*>(s.data()); }

// A failed call is recorded but does not stop the test, and the caller then gets whatever is in k,
// 0 unless the call set it. The caller owns the handle and closes it. Tests that expect a refusal
// call RegCreateKeyExA directly, since this helper would count it as a failure.
HKEY create(HKEY root, const char* path, REGSAM access = KEY_ALL_ACCESS, DWORD* disposition = nullptr) {
  HKEY k = 0;
  EXPECT_EQ(LONG(ERROR_SUCCESS),
            RegCreateKeyExA(root, path, 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr, &k, disposition))
      << path;
  return k;
}

// The + 1 stores the terminating NUL as part of the value, so "50" becomes 3 bytes. Checks on such
// values therefore compare with std::string("50\0", 3) and not with "50".
LONG setString(HKEY k, const char* name, const std::string& text) {
  return RegSetValueExA(k, name, 0, REG_SZ, bytes(text), DWORD(text.size() + 1));
}

// The value's type and bytes ("<missing>" when the query fails).
std::string query(HKEY k, const char* name, DWORD* type = nullptr) {
  // Two calls are needed: the first passes no buffer and learns the size, the second fills a
  // string of that size. The type is written by both when the caller asks for it.
  DWORD size = 0;
  if (RegQueryValueExA(k, name, nullptr, type, nullptr, &size) != ERROR_SUCCESS) return "<missing>";
  std::string out(size, '\0');
  if (RegQueryValueExA(k, name, nullptr, type, reinterpret_cast<BYTE*>(out.data()), &size) != ERROR_SUCCESS)
    return "<failed>";
  // The second call sets size to the bytes it really gave, so the string is cut to that and
  // carries no padding.
  out.resize(size);
  return out;
}

// Asks for index 0, 1, 2 and so on until ERROR_NO_MORE_ITEMS, so the result keeps the registry's
// own order. An empty key gives an empty vector.
std::vector<std::string> subkeys(HKEY k) {
  std::vector<std::string> out;
  char name[256];
  for (DWORD i = 0;; ++i) {
    // Goes in as the room in name and comes out as the length without the terminator, so it is set
    // anew for each index. Left alone, a short name would shrink the room for the next one.
    DWORD n = sizeof name;
    const LONG r = RegEnumKeyExA(k, i, name, &n, nullptr, nullptr, nullptr, nullptr);
    if (r == ERROR_NO_MORE_ITEMS) break;
    EXPECT_EQ(LONG(ERROR_SUCCESS), r);
    // Any other error would probably come back for every later index, so the walk stops instead of
    // looping without end.
    if (r != ERROR_SUCCESS) break;
    out.emplace_back(name, n);
  }
  return out;
}

// The same walk as subkeys, over values. Type and data are passed as null, so a large value cannot
// make the call fail for lack of room.
std::vector<std::string> valueNames(HKEY k) {
  std::vector<std::string> out;
  char name[256];
  for (DWORD i = 0;; ++i) {
    DWORD n = sizeof name;
    const LONG r = RegEnumValueA(k, i, name, &n, nullptr, nullptr, nullptr, nullptr);
    if (r == ERROR_NO_MORE_ITEMS) break;
    EXPECT_EQ(LONG(ERROR_SUCCESS), r);
    if (r != ERROR_SUCCESS) break;
    out.emplace_back(name, n);
  }
  return out;
}

// The text goes to a side file that is then renamed over the hive, so a reader opens either the
// old file or the complete new one. A failed ASSERT leaves only this helper, not the test that
// called it.
void put(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".copy";
  FILE* f = fopen(tmp.c_str(), "wb");
  ASSERT_NE(nullptr, f);
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
  ASSERT_EQ(0, rename(tmp.c_str(), path.c_str()));
}

// Makes the next call parse the hive file anew (a reader parses only text that changed).
void reload(const std::string& hive) {
  const std::string text = TempDir::read(hive);
  // A header with no keys is a valid, empty hive. It differs from the saved text, so the query
  // below has to parse it, and the real text put back afterwards counts as changed in its turn.
  put(hive, "VORNREG 1\n");
  // The classes root is a view over the machine's and the user's hives, so one query on it reads
  // whichever of the two was replaced.
  RegQueryInfoKeyA(HKEY_CLASSES_ROOT, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                   nullptr, nullptr);
  put(hive, text);
}

// Runs fn on a thread that file modes bind (root's thread drops CAP_DAC_OVERRIDE).
template <class F>
void withFileModesEnforced(F fn) {
  // The raw capset call changes the calling thread alone, so the rights are dropped on a thread
  // that ends here and the test's own thread keeps them. The join comes before the return, which
  // keeps everything fn captured by reference alive while it runs.
  std::thread([&] {
    __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 of the capability interface passes 64 bits as two 32-bit halves, so the kernel
    // fills two elements. Both capabilities cleared below have numbers under 32 and sit in
    // caps[0].
    __user_cap_data_struct caps[2]{};
    if (syscall(SYS_capget, &head, caps) == 0) {
      // CAP_DAC_OVERRIDE is bit 1 and CAP_DAC_READ_SEARCH is bit 2, so the mask clears 0x6. For a
      // thread that does not hold them this changes nothing.
      caps[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
      syscall(SYS_capset, &head, caps);
    }
    fn();
  }).join();
}

}  // namespace

TEST(Registry, ValuesRoundTripThroughTheFileByteForByte) {
  TempDir dir;
  // The explicit length is needed because the bytes hold NULs, and a plain literal would end at
  // the first one. Read as a little-endian DWORD this is 0x8000002A, with the top bit set.
  const std::string dword("\x2A\x00\x00\x80", 4);
  // The rows pick data that a text file could spoil: NULs, quotes, backslashes, percent signs,
  // line ends, bytes above 0x7F, text without a terminator and no data at all. The last type,
  // 4000000000, fits in 32 bits only when unsigned.
  const struct {
    const char* name;
    DWORD type;
    std::string data;
  } cases[] = {
      {"", REG_SZ, std::string("default\0", 8)},
      {"Path", REG_SZ, std::string("/opt/vorn/lib\xE9 x.so\0", 20)},
      {"Unterminated", REG_SZ, "abc"},
      {"Expand", REG_EXPAND_SZ, std::string("%WINDIR%\\a\"b\0", 13)},
      {"Multi", REG_MULTI_SZ, std::string("one\0two\0\0", 9)},
      {"Binary", REG_BINARY, std::string("\x00\xFF\x25\x22\x5C\n\r", 7)},
      {"Dword", REG_DWORD, dword},
      {"Big", REG_DWORD_BIG_ENDIAN, std::string("\x00\x00\x00\x2A", 4)},
      {"Empty", REG_NONE, ""},
      {"name with spaces %20 \"q\" \\ \xC3\xA9", 4000000000u, "x"},
  };
  // The key's name holds a space, a percent sign and quotes, so the escaping of key names is
  // tested together with that of the values.
  HKEY k = create(HKEY_LOCAL_MACHINE, "SOFTWARE\\lumeno\\glimra\\Zelt-1 %\"x\"");
  for (const auto& c : cases)
    ASSERT_EQ(LONG(ERROR_SUCCESS), RegSetValueExA(k, c.name, 0, c.type, bytes(c.data), DWORD(c.data.size())));
  ASSERT_EQ(LONG(ERROR_SUCCESS), RegCloseKey(k));
  // Without this the queries below could be answered from what is already in memory, and the
  // file's text would not be tested.
  reload(vorn::registryMachineHive());
  ASSERT_EQ(LONG(ERROR_SUCCESS),
            RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\lumeno\\glimra\\Zelt-1 %\"x\"", 0, KEY_READ, &k));
  for (const auto& c : cases) {
    DWORD type = 0;
    EXPECT_EQ(c.data, query(k, c.name, &type)) << c.name;
    EXPECT_EQ(c.type, type) << c.name;
  }
  EXPECT_EQ(query(k, ""), query(k, nullptr));  // null names the default value
  RegCloseKey(k);
}

TEST(Registry, HiveFileForm) {
  TempDir dir;
  HKEY k = create(HKEY_CURRENT_USER, "Software\\A b");
  setString(k, "", "x");
  // Stored low byte first, as 78 56 34 12, which is the x78563412 in the expected text.
  const DWORD v = 0x12345678;
  RegSetValueExA(k, "N", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4);
  RegCloseKey(k);
  RegCloseKey(create(HKEY_CURRENT_USER, "Software\\A b\\c"));
  RegCloseKey(create(HKEY_CURRENT_USER, "Other"));
  // Each key has a line with its full path, parents before children and siblings by name, so
  // "Other" comes first though it was created last. A key's values follow its own line. "Software"
  // is listed though it was only made on the way to "A b". The number after a value's name is its
  // type: 1 is REG_SZ, 4 is REG_DWORD.
  EXPECT_EQ(
      "VORNREG 1\n"
      "K \"Other\"\n"
      "K \"Software\"\n"
      "K \"Software\\A%20b\"\n"
      "V \"\" 1 \"x%00\"\n"
      "V \"N\" 4 x78563412\n"
      "K \"Software\\A%20b\\c\"\n",
      TempDir::read(vorn::registryUserHive()));
  EXPECT_EQ(vorn::windowsDir() + "user.hive", vorn::registryUserHive());
  EXPECT_EQ(vorn::windowsDir() + "machine.hive", vorn::registryMachineHive());
}

TEST(Registry, NamesWithoutCase) {
  TempDir dir;
  DWORD disposition = 0;
  HKEY a = create(HKEY_LOCAL_MACHINE, "Software\\Vorn\\Glimra", KEY_ALL_ACCESS, &disposition);
  EXPECT_EQ(DWORD(REG_CREATED_NEW_KEY), disposition);
  // The path differs from the first only in case, so the existing key is opened and the
  // disposition says so.
  HKEY b = create(HKEY_LOCAL_MACHINE, "SOFTWARE\\vorn\\GLIMRA", KEY_ALL_ACCESS, &disposition);
  EXPECT_EQ(DWORD(REG_OPENED_EXISTING_KEY), disposition);
  // Opening a key again gives a new handle, so a and b are closed separately though they reach the
  // same key.
  EXPECT_NE(a, b);
  ASSERT_EQ(LONG(ERROR_SUCCESS), setString(a, "Volume", "50"));
  EXPECT_EQ(std::string("50\0", 3), query(b, "VOLUME"));
  ASSERT_EQ(LONG(ERROR_SUCCESS), setString(b, "volume", "60"));  // the same value, its first spelling kept
  EXPECT_EQ(std::vector<std::string>{"Volume"}, valueNames(a));
  EXPECT_EQ(std::string("60\0", 3), query(a, "Volume"));
  // Opens the existing key through a third spelling. The subkey is then listed as "Glimra", the
  // form it was created with.
  HKEY vorn = create(HKEY_LOCAL_MACHINE, "software\\VORN");
  EXPECT_EQ(std::vector<std::string>{"Glimra"}, subkeys(vorn));
  EXPECT_EQ(LONG(ERROR_SUCCESS), RegDeleteValueA(a, "VoLuMe"));
  EXPECT_EQ("<missing>", query(b, "Volume"));
  for (HKEY k : {a, b, vorn}) RegCloseKey(k);
}

TEST(Registry, SizesAndMoreData) {
  TempDir dir;
  HKEY k = create(HKEY_CURRENT_USER, "Software\\Sizes");
  const std::string ten = "0123456789";
  ASSERT_EQ(LONG(ERROR_SUCCESS), RegSetValueExA(k, "Ten", 0, REG_BINARY, bytes(ten), 10));
  // With room for 9 bytes the 10-byte value does not fit: the call reports 10 and leaves the
  // buffer alone, with no partial copy. Exactly 10 is enough, and with 64 the size still comes
  // back as 10.
  const struct {
    DWORD room;
    LONG result;
    DWORD size;
    bool copied;
  } cases[] = {{0, ERROR_MORE_DATA, 10, false},
               {9, ERROR_MORE_DATA, 10, false},
               {10, ERROR_SUCCESS, 10, true},
               {64, ERROR_SUCCESS, 10, true}};
  for (const auto& c : cases) {
    BYTE buf[64];
    std::memset(buf, '#', sizeof buf);
    DWORD size = c.room, type = 0;
    EXPECT_EQ(c.result, RegQueryValueExA(k, "Ten", nullptr, &type, buf, &size)) << c.room;
    EXPECT_EQ(c.size, size) << c.room;
    // The type is reported even when the data did not fit.
    EXPECT_EQ(DWORD(REG_BINARY), type);
    EXPECT_EQ(c.copied ? ten : std::string(10, '#'), std::string(reinterpret_cast<char*>(buf), 10)) << c.room;
    EXPECT_EQ('#', buf[10]);  // nothing past the value
  }
  DWORD size = 0;
  // A null buffer asks only for the size and succeeds, unlike a buffer that is too small.
  EXPECT_EQ(LONG(ERROR_SUCCESS), RegQueryValueExA(k, "Ten", nullptr, nullptr, nullptr, &size));
  EXPECT_EQ(10u, size);
  BYTE buf[4];
  // A buffer without a size is refused, since the call could not know how much it may write.
  EXPECT_EQ(LONG(ERROR_INVALID_PARAMETER), RegQueryValueExA(k, "Ten", nullptr, nullptr, buf, nullptr));
  EXPECT_EQ(LONG(ERROR_FILE_NOT_FOUND), RegQueryValueExA(k, "None", nullptr, nullptr, nullptr, &size));

  // The growth loop of a caller that starts small.
  std::vector<BYTE> grown(2);
  // The first call has room for 2, fails and sets room to 10. The vector grows to that and the
  // second call succeeds, so the loop body runs once.
  DWORD room = DWORD(grown.size());
  LONG r;
  while ((r = RegQueryValueExA(k, "Ten", nullptr, nullptr, grown.data(), &room)) == ERROR_MORE_DATA) grown.resize(room);
  EXPECT_EQ(LONG(ERROR_SUCCESS), r);
  EXPECT_EQ(ten, std::string(grown.begin(), grown.end()));

  // Enumeration: a name needs room for its terminator; data too small gives the size.
  char name[4];
  // "Ten" needs 4 bytes with its terminator, so 3 is one too few even though the name has 3
  // characters.
  DWORD nameSize = 3;
  DWORD dataSize = 64;
  EXPECT_EQ(LONG(ERROR_MORE_DATA), RegEnumValueA(k, 0, name, &nameSize, nullptr, nullptr, nullptr, &dataSize));
  // Both sizes are in-out, so they are set again before the next call. Now the name fits and the
  // 10 bytes of data do not.
  nameSize = 4;
  dataSize = 5;
  EXPECT_EQ(LONG(ERROR_MORE_DATA), RegEnumValueA(k, 0, name, &nameSize, nullptr, nullptr, buf, &dataSize));
  EXPECT_EQ(10u, dataSize);
  nameSize = 4;
  EXPECT_EQ(LONG(ERROR_SUCCESS), RegEnumValueA(k, 0, name, &nameSize, nullptr, nullptr, nullptr, &dataSize));
  // On return the count leaves out the terminator: 4 went in as room, 3 comes out as length.
  EXPECT_EQ(3u, nameSize);
  EXPECT_STREQ("Ten", name);

  // The starting values differ from the expected results, so a field the call fails to write shows
  // up below.
  DWORD subKeys = 9, maxKey = 9, values = 0, maxName = 0, maxData = 0, classSize = 5;
  char cls[5] = "zzzz";
  RegCloseKey(create(k, "Longer-name"));
  EXPECT_EQ(LONG(ERROR_SUCCESS), RegQueryInfoKeyA(k, cls, &classSize, nullptr, &subKeys, &maxKey, nullptr, &values,
                                                  &maxName, &maxData, nullptr, nullptr));
  EXPECT_EQ(1u, subKeys);
  // The length of "Longer-name", without a terminator. The longest value name, "Ten", is counted
  // the same way and gives 3.
  EXPECT_EQ(11u, maxKey);
  EXPECT_EQ(1u, values);
  EXPECT_EQ(3u, maxName);
  EXPECT_EQ(10u, maxData);
  EXPECT_EQ(0u, classSize);
  EXPECT_STREQ("", cls);
  RegCloseKey(k);
}

TEST(Registry, EnumerationOrder) {
  TempDir dir;
  HKEY k = create(HKEY_LOCAL_MACHINE, "Software\\Order");
  // Created out of order on purpose. Folding to upper case matters for "_x": '_' is 0x5F, after
  // 'Z' (0x5A) but before 'a' (0x61), so folding to lower case would put it first.
  for (const char* n : {"b", "C", "A", "B2", "_x", "a1"}) RegCloseKey(create(k, n));
  // Names in upper-case byte order ('_' sorts after the letters).
  EXPECT_EQ((std::vector<std::string>{"A", "a1", "b", "B2", "C", "_x"}), subkeys(k));
  // Values keep the order in which they were added, unlike subkeys, which are sorted. The list
  // goes from z, a, m to a, m when z is deleted, and to a, m, z when it is set again.
  for (const char* n : {"z", "a", "m"}) setString(k, n, n);
  setString(k, "A", "again");  // keeps its place
  RegDeleteValueA(k, "z");
  setString(k, "z", "back");  // at the end again
  EXPECT_EQ((std::vector<std::string>{"a", "m", "z"}), valueNames(k));
  // Both orders must come from the file as well as from memory. The handle k was opened before the
  // reload and still finds its key, though the hive was empty for a moment in between.
  reload(vorn::registryMachineHive());
  EXPECT_EQ((std::vector<std::string>{"a", "m", "z"}), valueNames(k));
  EXPECT_EQ((std::vector<std::string>{"A", "a1", "b", "B2", "C", "_x"}), subkeys(k));
  RegCloseKey(k);
}

TEST(Registry, DeleteKeyWithSubkeysIsRefused) {
  TempDir dir;
  HKEY sub = create(HKEY_LOCAL_MACHINE, "Software\\Del\\Parent\\Child");
  HKEY root = create(HKEY_LOCAL_MACHINE, "Software\\Del");
  // Parent still has Child, so the delete is refused and nothing is removed. The caller has to
  // delete from the leaves up.
  EXPECT_EQ(LONG(ERROR_ACCESS_DENIED), RegDeleteKeyA(root, "Parent"));
  EXPECT_EQ((std::vector<std::string>{"Parent"}), subkeys(root));
  EXPECT_EQ(LONG(ERROR_INVALID_PARAMETER), RegDeleteKeyA(root, nullptr));
  // The name may be a path of several parts and is matched without case. With Child gone, the same
  // delete of Parent that was refused above succeeds below.
  EXPECT_EQ(LONG(ERROR_SUCCESS), RegDeleteKeyA(root, "PARENT\\child"));
  // A handle to a deleted key.
  EXPECT_EQ(LONG(ERROR_KEY_DELETED), setString(sub, "x", "y"));
  EXPECT_EQ(LONG(ERROR_KEY_DELETED), RegQueryInfoKeyA(sub, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                      nullptr, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(LONG(ERROR_SUCCESS), RegDeleteKeyA(root, "Parent"));
  EXPECT_EQ(LONG(ERROR_FILE_NOT_FOUND), RegDeleteKeyA(root, "Parent"));
  EXPECT_TRUE(subkeys(root).empty());
  HKEY gone = 0;
  EXPECT_EQ(LONG(ERROR_FILE_NOT_FOUND), RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Del\\Parent", 0, KEY_READ, &gone));
  // The key is gone but its handle still exists, so it has to be closed like any other.
  RegCloseKey(sub);
  RegCloseKey(root);
}

TEST(Registry, KeysAreHandleTableHandles) {
  TempDir dir;
  // Compared as a difference, because other handles may be open already.
  const uint32_t before = vorn::handleCount();
  HKEY k = create(HKEY_CURRENT_USER, "Software\\H");
  EXPECT_NE(nullptr, vorn::handleLookup(k));
  EXPECT_EQ(before + 1, vorn::handleCount());
  EXPECT_EQ(LONG(ERROR_SUCCESS), RegCloseKey(k));
  EXPECT_EQ(before, vorn::handleCount());
  // The handle number is dead after the first close, so a second close and a write through it are
  // both refused.
  EXPECT_EQ(LONG(ERROR_INVALID_HANDLE), RegCloseKey(k));
  EXPECT_EQ(LONG(ERROR_INVALID_HANDLE), setString(k, "a", "b"));
  EXPECT_EQ(LONG(ERROR_SUCCESS), RegCloseKey(HKEY_LOCAL_MACHINE));  // predefined keys stay
  // A handle of another kind is no key.
  int other = 0;
  // Registers a pointer that is no key, so the number is valid in the table and only the kind of
  // object is wrong. It is given back with handleRelease, not RegCloseKey.
  const uint32_t h = vorn::handleRegister(&other);
  HKEY x = 0;
  EXPECT_EQ(LONG(ERROR_INVALID_HANDLE), RegOpenKeyExA(h, "a", 0, KEY_READ, &x));
  vorn::handleRelease(h);
}

TEST(Registry, ClassesMergeUserFirst) {
  TempDir dir;
  // The same class goes into both hives with different case and different default values, so the
  // checks can tell which hive supplied the name and which the value.
  HKEY m = create(HKEY_LOCAL_MACHINE, "Software\\Classes\\Vorn.Both");
  setString(m, "", "machine");
  RegCloseKey(m);
  RegCloseKey(create(HKEY_LOCAL_MACHINE, "SOFTWARE\\CLASSES\\.x"));
  HKEY u = create(HKEY_CURRENT_USER, "Software\\Classes\\vorn.both");
  setString(u, "", "user");
  RegCloseKey(u);
  RegCloseKey(create(HKEY_CURRENT_USER, "Software\\Classes\\Vorn.User"));

  // The two hives hold two classes each, but the shared one is listed once, in the user's
  // spelling. The order is again by upper-case bytes, with '.' before 'V'.
  EXPECT_EQ((std::vector<std::string>{".x", "vorn.both", "Vorn.User"}), subkeys(HKEY_CLASSES_ROOT));
  DWORD count = 0;
  RegQueryInfoKeyA(HKEY_CLASSES_ROOT, nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr, nullptr, nullptr,
                   nullptr, nullptr);
  EXPECT_EQ(3u, count);
  HKEY both = 0;
  ASSERT_EQ(LONG(ERROR_SUCCESS), RegOpenKeyExA(HKEY_CLASSES_ROOT, "Vorn.Both", 0, KEY_ALL_ACCESS, &both));
  EXPECT_EQ(std::string("user\0", 5), query(both, ""));

  // Writes: to the user's where the key is the user's, else to the machine's.
  const std::string machineBefore = TempDir::read(vorn::registryMachineHive());
  setString(both, "Where", "u");
  RegCloseKey(create(HKEY_CLASSES_ROOT, "Vorn.User\\CLSID"));
  EXPECT_EQ(machineBefore, TempDir::read(vorn::registryMachineHive()));
  HKEY x = 0;
  // This class exists only in the machine's hive, so the value set through it goes there.
  ASSERT_EQ(LONG(ERROR_SUCCESS), RegOpenKeyExA(HKEY_CLASSES_ROOT, ".X", 0, KEY_ALL_ACCESS, &x));
  setString(x, "", "Vorn.Both");
  // Neither hive has this class, so it is created in the machine's. The value on the root goes
  // there too, even though the user's hive has a Software\Classes key.
  RegCloseKey(create(HKEY_CLASSES_ROOT, "Vorn.New\\CLSID"));
  setString(HKEY_CLASSES_ROOT, "RootValue", "m");
  HKEY check = 0;
  ASSERT_EQ(LONG(ERROR_SUCCESS), RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Classes", 0, KEY_READ, &check));
  EXPECT_EQ((std::vector<std::string>{"vorn.both", "Vorn.User"}), subkeys(check));
  RegCloseKey(check);
  ASSERT_EQ(LONG(ERROR_SUCCESS), RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Classes", 0, KEY_READ, &check));
  EXPECT_EQ((std::vector<std::string>{".x", "Vorn.Both", "Vorn.New"}), subkeys(check));
  EXPECT_EQ(std::string("m\0", 2), query(check, "RootValue"));
  RegCloseKey(check);

  // Deleting the user's key shows the machine's again.
  EXPECT_EQ(LONG(ERROR_SUCCESS), RegDeleteKeyA(HKEY_CLASSES_ROOT, "Vorn.Both"));
  // The handle was opened while the user's key existed. It now reads the machine's value, so an
  // open key in the merged view follows whichever hive still has the key.
  EXPECT_EQ(std::string("machine\0", 8), query(both, ""));
  for (HKEY k : {both, x}) RegCloseKey(k);
}

TEST(Registry, ClassesRootOverriddenPerUserAndRestored) {
  TempDir dir;
  HKEY classes = 0;
  // Opens the key if it is there and creates it otherwise. With a new, empty registry the open
  // fails and the create runs.
  ASSERT_EQ(LONG(ERROR_SUCCESS), RegOpenKeyA(HKEY_CURRENT_USER, "Software\\Classes", &classes) == ERROR_SUCCESS
                                     ? ERROR_SUCCESS
                                     : RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Classes", 0, nullptr, 0,
                                                       KEY_ALL_ACCESS, nullptr, &classes, nullptr));
  // From here on HKEY_CLASSES_ROOT means this one key and no longer the merged view, so the new
  // server entry goes to the user's hive.
  EXPECT_EQ(LONG(ERROR_SUCCESS), RegOverridePredefKey(HKEY_CLASSES_ROOT, classes));
  EXPECT_EQ(LONG(ERROR_SUCCESS), RegCloseKey(classes));  // the override keeps its own copy
  HKEY server = create(HKEY_CLASSES_ROOT, "CLSID\\{00000000-0000-0000-0000-000000000001}\\InprocServer32");
  setString(server, "", "/opt/x.so");
  RegCloseKey(server);
  // In the merged view a new class would have gone to the machine's hive and created its file.
  // That the file does not exist proves the override took effect.
  EXPECT_FALSE(std::filesystem::exists(vorn::registryMachineHive()));
  // A key of 0 removes the override. Leaving it in place would redirect the classes root for later
  // tests in the same process.
  EXPECT_EQ(LONG(ERROR_SUCCESS), RegOverridePredefKey(HKEY_CLASSES_ROOT, 0));
  // The merged view again: the user's entry is there, a new key goes to the machine's hive.
  HKEY k = 0;
  ASSERT_EQ(LONG(ERROR_SUCCESS),
            RegOpenKeyExA(HKEY_CLASSES_ROOT, "clsid\\{00000000-0000-0000-0000-000000000001}\\InprocServer32", 0,
                          KEY_READ, &k));
  EXPECT_EQ(std::string("/opt/x.so\0", 10), query(k, nullptr));
  RegCloseKey(k);
  RegCloseKey(create(HKEY_CLASSES_ROOT, "Machine.Only"));
  EXPECT_TRUE(std::filesystem::exists(vorn::registryMachineHive()));
  // Only a predefined key can be overridden, and 0x1234 is none, though the replacement key is
  // valid.
  EXPECT_EQ(LONG(ERROR_INVALID_HANDLE), RegOverridePredefKey(0x1234, HKEY_CURRENT_USER));
}

TEST(Registry, ReadOnlyKeyRefusesWrites) {
  TempDir dir;
  RegCloseKey(create(HKEY_LOCAL_MACHINE, "Software\\RO"));
  HKEY k = 0;
  ASSERT_EQ(LONG(ERROR_SUCCESS), RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\RO", 0, KEY_READ, &k));
  const std::string before = TempDir::read(vorn::registryMachineHive());
  EXPECT_EQ(LONG(ERROR_ACCESS_DENIED), setString(k, "a", "b"));
  // The value does not exist, yet the answer is access denied and not file not found: the handle's
  // rights are checked before the name is looked up.
  EXPECT_EQ(LONG(ERROR_ACCESS_DENIED), RegDeleteValueA(k, "a"));
  HKEY sub = 0;
  // Creating a subkey needs the right on the parent's handle. Asking only for KEY_READ on the new
  // key does not help.
  EXPECT_EQ(LONG(ERROR_ACCESS_DENIED), RegCreateKeyExA(k, "New", 0, nullptr, 0, KEY_READ, nullptr, &sub, nullptr));
  EXPECT_EQ(before, TempDir::read(vorn::registryMachineHive()));
  // Without the query right a key does not read.
  HKEY w = 0;
  // Has the right to set values but not to query them. The write succeeds, the same handle cannot
  // read it back, and k, opened earlier for reading, sees the new value.
  ASSERT_EQ(LONG(ERROR_SUCCESS), RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\RO", 0, KEY_SET_VALUE, &w));
  EXPECT_EQ(LONG(ERROR_SUCCESS), setString(w, "a", "b"));
  EXPECT_EQ("<missing>", query(w, "a"));
  EXPECT_EQ(std::string("b\0", 2), query(k, "a"));
  RegCloseKey(k);
  RegCloseKey(w);
}

// The settings pattern: create with full access, else open for reading or for writing.
TEST(Registry, ReadOnlyMachineHive) {
  const struct {
    const char* name;
    bool byEnvironment;
  } modes[] = {{"VORN_REGISTRY_READONLY=1", true}, {"hive file mode 0444", false}};
  for (const auto& mode : modes) {
    SCOPED_TRACE(mode.name);
    TempDir dir;
    // The key has to exist before the hive becomes read-only, because nothing can be created
    // afterwards.
    HKEY k = create(HKEY_LOCAL_MACHINE, "SOFTWARE\\lumeno\\glimra\\Zelt1");
    const DWORD four = 4;
    RegSetValueExA(k, "SecPerJpegFrame", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&four), 4);
    RegCloseKey(k);
    const std::string hive = vorn::registryMachineHive();
    const std::string before = TempDir::read(hive);
    if (mode.byEnvironment) {
      setenv("VORN_REGISTRY_READONLY", "1", 1);
    } else {
      chmod(hive.c_str(), 0444);
    }
    // Root ignores file modes, so without this the 0444 round would let the writes through when
    // the tests run as root. A failed ASSERT inside leaves only the lambda, and the cleanup below
    // still runs.
    withFileModesEnforced([&] {
      HKEY key = 0;
      // Full access is refused even though the key exists and nothing would change, so a caller
      // learns at once that it must open for reading instead.
      EXPECT_EQ(LONG(ERROR_ACCESS_DENIED), RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\lumeno\\glimra\\Zelt1", 0,
                                                           nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
      EXPECT_EQ(LONG(ERROR_ACCESS_DENIED), RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\lumeno\\glimra\\Zelt2", 0,
                                                           nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
      EXPECT_EQ(LONG(ERROR_ACCESS_DENIED),
                RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\lumeno\\glimra\\Zelt1", 0, KEY_WRITE, &key));
      ASSERT_EQ(LONG(ERROR_SUCCESS),
                RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\lumeno\\glimra\\Zelt1", 0, KEY_READ, &key));
      DWORD v = 0, size = 4;
      EXPECT_EQ(LONG(ERROR_SUCCESS),
                RegQueryValueExA(key, "SecPerJpegFrame", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size));
      EXPECT_EQ(4u, v);
      RegCloseKey(key);
      // Through the predefined key, the classes view and RegOpenKeyA (a read key here).
      EXPECT_EQ(LONG(ERROR_ACCESS_DENIED), setString(HKEY_LOCAL_MACHINE, "x", "y"));
      // No class key exists in the user's hive, so this write would go to the machine's and is
      // refused with it.
      EXPECT_EQ(LONG(ERROR_ACCESS_DENIED), setString(HKEY_CLASSES_ROOT, "x", "y"));
      EXPECT_EQ(LONG(ERROR_ACCESS_DENIED), RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\lumeno\\glimra\\Zelt1"));
      ASSERT_EQ(LONG(ERROR_SUCCESS), RegOpenKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\lumeno", &key));
      EXPECT_EQ(LONG(ERROR_ACCESS_DENIED), setString(key, "x", "y"));
      RegCloseKey(key);
      // The user's hive is writable still.
      HKEY user = 0;
      // Succeeds in both rounds, so the environment setting, like the file mode, binds the
      // machine's hive alone.
      EXPECT_EQ(LONG(ERROR_SUCCESS), RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\lumeno", 0, nullptr, 0,
                                                     KEY_ALL_ACCESS, nullptr, &user, nullptr));
      RegCloseKey(user);
    });
    EXPECT_EQ(before, TempDir::read(hive));
    // Both ways are undone whichever was used, so the next round and later tests can write again.
    unsetenv("VORN_REGISTRY_READONLY");
    chmod(hive.c_str(), 0644);
  }
}

TEST(Registry, TwoWritingProcessesKeepBothWrites) {
  TempDir dir;
  // Created before the fork, so the children only open it and compete over values alone.
  RegCloseKey(create(HKEY_LOCAL_MACHINE, "Software\\Shared"));
  constexpr int kWrites = 40;
  int go[2];
  // The pipe is a starting gate. Both children wait in read until the last write end is closed,
  // which makes their writes overlap as much as possible.
  ASSERT_EQ(0, pipe(go));
  pid_t children[2];
  for (int c = 0; c < 2; ++c) {
    children[c] = fork();
    ASSERT_GE(children[c], 0);
    if (children[c] == 0) {
      char b;
      // A child inherits the write end too. If it kept its copy open, its own read would never see
      // the end of the pipe and would wait for ever.
      close(go[1]);
      if (read(go[0], &b, 1) != 0) _exit(3);  // starts when the parent closes the pipe
      int failures = 0;
      for (int i = 0; i < kWrites; ++i) {
        HKEY k = 0;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Shared", 0, KEY_ALL_ACCESS, &k) != ERROR_SUCCESS) {
          ++failures;
          continue;
        }
        // One child writes a0 to a39 and the other b0 to b39, so no name is shared and a missing
        // one is a lost write.
        const std::string name = std::string(c ? "b" : "a") + std::to_string(i);
        failures += setString(k, name.c_str(), name) != ERROR_SUCCESS;
        RegCloseKey(k);
      }
      // _exit ends the child here, so it neither goes on into the parent's checks nor runs exit
      // handlers inherited from the test program.
      _exit(failures ? 1 : 0);
    }
  }
  close(go[0]);
  close(go[1]);
  for (pid_t p : children) {
    int status = 0;
    ASSERT_EQ(p, waitpid(p, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  HKEY k = create(HKEY_LOCAL_MACHINE, "Software\\Shared");
  const std::vector<std::string> names = valueNames(k);
  // 2 * 40 = 80. A process that wrote the hive from an outdated copy would wipe out values of the
  // other, and the count would be lower.
  EXPECT_EQ(size_t(2 * kWrites), names.size());
  for (int i = 0; i < kWrites; ++i)
    for (const char* p : {"a", "b"}) {
      const std::string n = p + std::to_string(i);
      EXPECT_EQ(n + std::string(1, '\0'), query(k, n.c_str()));
    }
  RegCloseKey(k);
  // Nothing but the hive and its lock is left beside it.
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) files.push_back(e.path().filename().string());
  // A directory is listed in no fixed order, so the names are sorted before they are compared.
  std::sort(files.begin(), files.end());
  EXPECT_EQ((std::vector<std::string>{"machine.hive", "machine.hive.lock"}), files);
}

TEST(Registry, DamagedHiveRefusedAndKeptAsItIs) {
  // Several rows carry data that could be understood but is not in the one accepted form, such as
  // %41 for 'A' or 04 for 4. Each piece of data has a single spelling, and the reader refuses the
  // others.
  const char* damaged[] = {
      "",                                       // no header
      "VORNREG 2\n",                            // another version
      "VORNREG 1\nK \"b\"\nK \"a\"\n",          // out of order
      "VORNREG 1\nK \"a\"\nK \"A\"\n",          // the same name twice
      "VORNREG 1\nK \"a\\b\"\n",                // a key without its parent
      "VORNREG 1\nK \"a\"",                     // no line end
      "VORNREG 1\nV \"x\" 4 x0a\n",             // lower-case hex
      "VORNREG 1\nV \"x\" 1 \"%41\"\n",         // a byte escaped that is written as itself
      "VORNREG 1\nV \"x\" 04 x\n",              // a leading zero
      "VORNREG 1\nV \"x\" 4294967296 x\n",      // type past 32 bits
      "VORNREG 1\nV \"x\" 1 x\nV \"X\" 1 x\n",  // a value name twice
      "VORNREG 1\r\n",                          // another line end
      "VORNREG 1\nK \"a%5Cb\"\n",               // '\' inside a key name
      "VORNREG 1\nV \"a%00\" 3 x\n",            // NUL inside a name
  };
  for (const char* text : damaged) {
    SCOPED_TRACE(text);
    TempDir dir;
    const std::string hive = dir.write("machine.hive", text);
    HKEY k = 0;
    // Some of the texts do list a key "a", and some do not. The answer is ERROR_BADDB either way,
    // because the hive is refused as a whole before any lookup.
    EXPECT_EQ(LONG(ERROR_BADDB), RegOpenKeyExA(HKEY_LOCAL_MACHINE, "a", 0, KEY_READ, &k));
    EXPECT_EQ(LONG(ERROR_BADDB), RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\New", 0, nullptr, 0, KEY_ALL_ACCESS,
                                                 nullptr, &k, nullptr));
    EXPECT_EQ(LONG(ERROR_BADDB), setString(HKEY_LOCAL_MACHINE, "v", "w"));
    EXPECT_EQ(LONG(ERROR_BADDB), RegDeleteKeyA(HKEY_LOCAL_MACHINE, "a"));
    // The merged view also reports the damage instead of showing the user's classes alone.
    EXPECT_EQ(LONG(ERROR_BADDB), RegQueryInfoKeyA(HKEY_CLASSES_ROOT, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    // The refused create, set and delete must leave the file byte for byte as it was, so what is
    // in it can still be recovered.
    EXPECT_EQ(text, TempDir::read(hive));
    // The user's hive is a file of its own.
    EXPECT_EQ(LONG(ERROR_SUCCESS), setString(HKEY_CURRENT_USER, "v", "w"));
  }
}

TEST(Registry, BadArguments) {
  TempDir dir;
  HKEY k = 0;
  // One character more than the 255 that Windows allows in a key name.
  const std::string longName(256, 'n');
  EXPECT_EQ(LONG(ERROR_INVALID_PARAMETER),
            RegCreateKeyExA(HKEY_CURRENT_USER, longName.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr));
  EXPECT_EQ(LONG(ERROR_INVALID_PARAMETER),
            RegCreateKeyExA(HKEY_CURRENT_USER, nullptr, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr));
  EXPECT_EQ(LONG(161), RegCreateKeyExA(HKEY_CURRENT_USER, "\\lead", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                                       nullptr));  // ERROR_BAD_PATHNAME
  EXPECT_EQ(LONG(ERROR_INVALID_PARAMETER), RegOpenKeyExA(HKEY_CURRENT_USER, "a", 0, KEY_READ, nullptr));
  // Null data is refused here because the size says there are 4 bytes to read.
  EXPECT_EQ(LONG(ERROR_INVALID_PARAMETER), RegSetValueExA(HKEY_CURRENT_USER, "a", 0, REG_BINARY, nullptr, 4));
  EXPECT_EQ(LONG(ERROR_INVALID_PARAMETER),
            RegEnumKeyExA(HKEY_CURRENT_USER, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  // Empty parts of a path are passed over; "" opens the key anew.
  HKEY a = create(HKEY_CURRENT_USER, "x\\\\y\\");
  ASSERT_EQ(LONG(ERROR_SUCCESS), RegOpenKeyExA(a, "", 0, KEY_READ, &k));
  EXPECT_NE(a, k);
  RegCloseKey(k);
  ASSERT_EQ(LONG(ERROR_SUCCESS), RegOpenKeyExA(HKEY_CURRENT_USER, "x\\y", 0, KEY_READ, &k));
  RegCloseKey(k);
  RegCloseKey(a);
  char name[8];
  DWORD n = sizeof name;
  // Nothing was written to the machine's hive in this test, so it has no keys. That counts as an
  // ordinary end of the list at index 0, not as an error.
  EXPECT_EQ(LONG(ERROR_NO_MORE_ITEMS),
            RegEnumKeyExA(HKEY_LOCAL_MACHINE, 0, name, &n, nullptr, nullptr, nullptr, nullptr));
}
