// GUID text, ProgID-free parsing, apartments, task memory and BSTR.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "win/oleauto.h"

using namespace win;

// Converts each constant to text and back. The texts use upper-case hex digits and the comparison
// is exact, so StringFromGUID2 must print upper case as well.
TEST(Guid, PublishedIidsAreTheirTexts) {
  struct Case {
    const IID* iid;
    const char16_t* text;
  } cases[] = {
      {&IID_IUnknown, u"{00000000-0000-0000-C000-000000000046}"},
      {&IID_IClassFactory, u"{00000001-0000-0000-C000-000000000046}"},
      {&IID_IClassFactory2, u"{B196B28F-BAB4-101A-B69C-00AA00341D07}"},
      {&IID_IDispatch, u"{00020400-0000-0000-C000-000000000046}"},
      {&IID_IErrorInfo, u"{1CF2B120-547D-101B-8E65-08002B2BD119}"},
      {&IID_ICreateErrorInfo, u"{22F03340-547D-101B-8E65-08002B2BD119}"},
      {&IID_ISupportErrorInfo, u"{DF0B3D60-548F-101B-8E65-08002B2BD119}"},
      {&IID_IConnectionPointContainer, u"{B196B284-BAB4-101A-B69C-00AA00341D07}"},
      {&IID_IEnumConnectionPoints, u"{B196B285-BAB4-101A-B69C-00AA00341D07}"},
      {&IID_IConnectionPoint, u"{B196B286-BAB4-101A-B69C-00AA00341D07}"},
      {&IID_IEnumConnections, u"{B196B287-BAB4-101A-B69C-00AA00341D07}"},
      {&IID_IRecordInfo, u"{0000002F-0000-0000-C000-000000000046}"},
      {&IID_ICatRegister, u"{0002E012-0000-0000-C000-000000000046}"},
      {&CLSID_StdComponentCategoriesMgr, u"{0002E005-0000-0000-C000-000000000046}"},
  };
  for (const auto& c : cases) {
    OLECHAR buf[39];
    // The braced text has 38 characters. Both the buffer size and the returned count include the
    // terminating NUL, hence 39.
    ASSERT_EQ(StringFromGUID2(*c.iid, buf, 39), 39);
    EXPECT_EQ(std::u16string(buf), std::u16string(c.text));
    CLSID back;
    ASSERT_EQ(CLSIDFromString(c.text, &back), S_OK);
    EXPECT_TRUE(back == *c.iid);
  }
  // Memory order of a GUID: Data1..3 little-endian on both architectures.
  const uint8_t bytes[16] = {0x8F, 0xB2, 0x96, 0xB1, 0xB4, 0xBA, 0x1A, 0x10,
                             0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07};
  // Data1 0xB196B28F is stored as 8F B2 96 B1, while the eight bytes of Data4 keep the order of
  // the text.
  EXPECT_EQ(std::memcmp(&IID_IClassFactory2, bytes, 16), 0);
}

TEST(Guid, BadTextIsClassString) {
  CLSID g;
  // In turn: one digit short, one digit too many, a letter that is not hex, an underscore for a
  // hyphen, and no closing brace.
  for (const char16_t* t : {u"{00000000-0000-0000-C000-00000000004}", u"{00000000-0000-0000-C000-0000000000466}",
                            u"{0000000G-0000-0000-C000-000000000046}", u"{00000000_0000-0000-C000-000000000046}",
                            u"{00000000-0000-0000-C000-000000000046"})
    EXPECT_EQ(CLSIDFromString(t, &g), CO_E_CLASSSTRING);
  // 38 units hold the characters but not the terminator, so the function must report 0 instead of
  // cutting the text short.
  OLECHAR small[38];
  EXPECT_EQ(StringFromGUID2(IID_IUnknown, small, 38), 0);
}

TEST(Guid, NewGuidsDifferAndAreVersion4) {
  GUID a, b;
  ASSERT_EQ(CoCreateGuid(&a), S_OK);
  ASSERT_EQ(CoCreateGuid(&b), S_OK);
  EXPECT_FALSE(a == b);
  // The version is the top four bits of Data3; the variant is the top two bits of Data4[0], which
  // must be binary 10.
  EXPECT_EQ(a.Data3 >> 12, 4);
  EXPECT_EQ(a.Data4[0] & 0xC0, 0x80);
}

// Runs on a thread of its own, so the apartment state of the test runner's thread neither matters
// nor changes.
TEST(Apartment, CountedPerThread) {
  std::thread([] {
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    // S_FALSE still counts as an initialization, whereas the refused change of mode below does
    // not. That makes two to undo, hence two CoUninitialize calls.
    EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
    CoUninitialize();
    CoUninitialize();
    // Left: a new kind is taken.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    // The inner thread picks the other kind while the outer one is still initialized, which works
    // only if the state belongs to the thread.
    std::thread([] { EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK); CoUninitialize(); }).join();
    CoUninitialize();
  }).join();
}

TEST(Apartment, NoActivationOutside) {
  std::thread([] {
    // A non-null starting value shows that the failing call itself clears the output; the pointer
    // is not dereferenced.
    IUnknown* u = reinterpret_cast<IUnknown*>(1);
    EXPECT_EQ(CoCreateInstance(IID_IUnknown, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&u)),
              CO_E_NOTINITIALIZED);
    EXPECT_EQ(u, nullptr);
    EXPECT_EQ(GetActiveObject(IID_IUnknown, nullptr, &u), MK_E_UNAVAILABLE);
  }).join();
}

TEST(Apartment, NamedServerIsUnavailable) {
  std::thread([] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    OLECHAR name[] = u"elsewhere";
    // A server name asks for activation on another machine. The expected HRESULT wraps the Win32
    // error for an unavailable RPC server.
    COSERVERINFO server = {0, name, nullptr, 0};
    MULTI_QI qi = {&IID_IUnknown, nullptr, S_OK};
    EXPECT_EQ(CoCreateInstanceEx(IID_IUnknown, nullptr, CLSCTX_REMOTE_SERVER, &server, 1, &qi),
              static_cast<HRESULT>(0x800706BA));
    EXPECT_EQ(qi.pItf, nullptr);
    CoUninitialize();
  }).join();
}

TEST(Bstr, LengthPrefixAndEmbeddedNul) {
  const OLECHAR text[] = {u'a', 0, u'b', u'c'};
  BSTR b = SysAllocStringLen(text, 4);
  ASSERT_NE(b, nullptr);
  uint32_t prefix;
  // The length sits in the four bytes before the address a BSTR points to. It counts bytes without
  // the terminator: 4 characters give 8.
  std::memcpy(&prefix, reinterpret_cast<char*>(b) - 4, 4);
  EXPECT_EQ(prefix, 8u);
  EXPECT_EQ(SysStringLen(b), 4u);
  EXPECT_EQ(SysStringByteLen(b), 8u);
  EXPECT_EQ(b[2], u'b');
  EXPECT_EQ(b[4], 0);
  SysFreeString(b);
  BSTR s = SysAllocString(u"hello");
  EXPECT_EQ(SysStringLen(s), 5u);
  SysFreeString(s);
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  SysFreeString(nullptr);
  BSTR z = SysAllocStringLen(nullptr, 3);  // room, zeroed
  EXPECT_EQ(SysStringLen(z), 3u);
  EXPECT_EQ(z[0], 0);
  SysFreeString(z);
}

TEST(TaskMemory, AllocAndFree) {
  void* p = CoTaskMemAlloc(100);
  ASSERT_NE(p, nullptr);
  std::memset(p, 1, 100);
  CoTaskMemFree(p);
  CoTaskMemFree(nullptr);
  // Security is set once per process, so this must be the first such call in the process; the
  // identical second one comes too late.
  EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, 0, 0, nullptr, 0, nullptr), S_OK);
  EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, 0, 0, nullptr, 0, nullptr), RPC_E_TOO_LATE);
}
