// The binary interface: each slot of comsrv_auto's raw vtables runs the method of the published
// order, argument bytes reach the server as they were passed, and the IIDs are the published ones.
#include <cstring>
#include <sstream>
#include <vector>

#include "fixture.h"

using namespace win;

namespace {

// The last logged method name and its byte field.
struct Entry {
  std::string method;
  long thread = 0;
  std::string hex;
};
std::vector<Entry> entries(const std::string& log) {
  std::vector<Entry> r;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    Entry e;
    size_t a = line.find('|'), b = line.find('|', a + 1);
    e.method = line.substr(0, a);
    e.thread = std::stol(line.substr(a + 1, b - a - 1));
    e.hex = line.substr(b + 1);
    r.push_back(e);
  }
  return r;
}
std::string hexOf(const void* p, size_t n) {
  std::string r;
  char h[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(h, sizeof h, "%02x", static_cast<const unsigned char*>(p)[i]);
    r += h;
  }
  return r;
}
std::string firstMethod() {
  auto e = entries(comsrv_test::logTake());
  return e.empty() ? "" : e.front().method;
}

#if defined(__i386__)
// Calls the stdcall method fn with self and then the raw argument bytes of block as its frame
// (ESP 16-byte aligned at the call), and gives how far ESP ended from where a callee that pops
// exactly its frame leaves it (0 when the frame matched).
extern "C" HRESULT vornFrameCall(void* fn, void* self, const void* block, uint32_t size, int32_t* espDelta);
asm(R"(
  .text
  .globl vornFrameCall
  .type vornFrameCall, @function
vornFrameCall:
  push %ebp
  mov %esp, %ebp
  push %esi
  push %edi
  push %ebx
  mov 20(%ebp), %ecx
  mov 16(%ebp), %esi
  mov %esp, %eax
  sub %ecx, %eax
  sub $4, %eax
  and $-16, %eax
  mov %eax, %esp
  mov %eax, %ebx
  lea 4(%esp), %edi
  cld
  rep movsb
  mov 12(%ebp), %eax
  mov %eax, (%esp)
  call *8(%ebp)
  mov 20(%ebp), %ecx
  lea 4(%ebx,%ecx), %ecx
  mov %esp, %edx
  sub %ecx, %edx
  mov 24(%ebp), %ecx
  mov %edx, (%ecx)
  lea -12(%ebp), %esp
  pop %ebx
  pop %edi
  pop %esi
  pop %ebp
  ret
  .size vornFrameCall, .-vornFrameCall
)");
#endif

using Slot = void*;
Slot slotOf(void* itf, int k) { return (*static_cast<Slot**>(itf))[k]; }

class Abi : public comsrv_test::Registry {
 protected:
  void SetUp() override {
    Registry::SetUp();
    registerAll();
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    ASSERT_EQ(CoCreateInstance(comsrv::CLSID_Auto, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                               reinterpret_cast<void**>(&disp)),
              S_OK);
    comsrv_test::logTake();
  }
  void TearDown() override {
    if (disp) {
      EXPECT_EQ(disp->Release(), 0u);
    }
    CoUninitialize();
    Registry::TearDown();
  }
  IDispatch* disp = nullptr;
};

}  // namespace

TEST_F(Abi, DispatchSlotsInPublishedOrder) {
  using QI = HRESULT(STDMETHODCALLTYPE*)(void*, const IID*, void**);
  using Ref = ULONG(STDMETHODCALLTYPE*)(void*);
  using Count = HRESULT(STDMETHODCALLTYPE*)(void*, UINT*);
  using Info = HRESULT(STDMETHODCALLTYPE*)(void*, UINT, LCID, void**);
  using Ids = HRESULT(STDMETHODCALLTYPE*)(void*, const IID*, LPOLESTR*, UINT, LCID, DISPID*);
  using Inv = HRESULT(STDMETHODCALLTYPE*)(void*, DISPID, const IID*, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*);
  void* self = disp;
  void* out = nullptr;
  ASSERT_EQ(reinterpret_cast<QI>(slotOf(self, 0))(self, &IID_IDispatch, &out), S_OK);
  EXPECT_EQ(firstMethod(), "QueryInterface");
  EXPECT_EQ(reinterpret_cast<Ref>(slotOf(self, 1))(self), 3u);
  EXPECT_EQ(firstMethod(), "AddRef");
  EXPECT_EQ(reinterpret_cast<Ref>(slotOf(self, 2))(self), 2u);
  EXPECT_EQ(reinterpret_cast<Ref>(slotOf(self, 2))(self), 1u);
  EXPECT_EQ(firstMethod(), "Release");
  UINT n = 7;
  EXPECT_EQ(reinterpret_cast<Count>(slotOf(self, 3))(self, &n), S_OK);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(firstMethod(), "GetTypeInfoCount");
  void* ti = nullptr;
  EXPECT_EQ(reinterpret_cast<Info>(slotOf(self, 4))(self, 0, 0, &ti), DISP_E_BADINDEX);
  EXPECT_EQ(firstMethod(), "GetTypeInfo");
  OLECHAR name[] = u"Fire";
  LPOLESTR names[] = {name};
  DISPID id = 0;
  EXPECT_EQ(reinterpret_cast<Ids>(slotOf(self, 5))(self, &GUID_NULL, names, 1, 0, &id), S_OK);
  EXPECT_EQ(id, comsrv::kFire);
  EXPECT_EQ(firstMethod(), "GetIDsOfNames");
  DISPPARAMS none = {nullptr, nullptr, 0, 0};
  VARIANT r;
  VariantInit(&r);
  EXPECT_EQ(reinterpret_cast<Inv>(slotOf(self, 6))(self, comsrv::kValue, &GUID_NULL, 0, DISPATCH_PROPERTYGET, &none, &r,
                                                    nullptr, nullptr),
            S_OK);
  EXPECT_EQ(r.vt, VT_I4);
  EXPECT_EQ(firstMethod(), "Invoke");
}

TEST_F(Abi, OtherInterfacesSlots) {
  ISupportErrorInfo* sei = nullptr;
  IConnectionPointContainer* cpc = nullptr;
  ASSERT_EQ(disp->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&sei)), S_OK);
  ASSERT_EQ(disp->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&cpc)), S_OK);
  comsrv_test::logTake();
  using Sup = HRESULT(STDMETHODCALLTYPE*)(void*, const IID*);
  EXPECT_EQ(reinterpret_cast<Sup>(slotOf(sei, 3))(sei, &IID_IDispatch), S_OK);
  EXPECT_EQ(firstMethod(), "InterfaceSupportsErrorInfo");
  using Enum = HRESULT(STDMETHODCALLTYPE*)(void*, IEnumConnectionPoints**);
  using Find = HRESULT(STDMETHODCALLTYPE*)(void*, const IID*, IConnectionPoint**);
  IEnumConnectionPoints* e = nullptr;
  EXPECT_EQ(reinterpret_cast<Enum>(slotOf(cpc, 3))(cpc, &e), S_OK);
  EXPECT_EQ(firstMethod(), "EnumConnectionPoints");
  IConnectionPoint* cp = nullptr;
  EXPECT_EQ(reinterpret_cast<Find>(slotOf(cpc, 4))(cpc, &comsrv::DIID_AutoEvents, &cp), S_OK);
  EXPECT_EQ(firstMethod(), "FindConnectionPoint");
  // The enumerator and the point follow their own published orders.
  IConnectionPoint* fetched[2] = {};
  ULONG got = 0;
  EXPECT_EQ(e->Next(2, fetched, &got), S_FALSE);
  ASSERT_EQ(got, 1u);
  EXPECT_EQ(fetched[0], cp);
  IID iid;
  using GetIid = HRESULT(STDMETHODCALLTYPE*)(void*, IID*);
  EXPECT_EQ(reinterpret_cast<GetIid>(slotOf(cp, 3))(cp, &iid), S_OK);
  EXPECT_TRUE(iid == comsrv::DIID_AutoEvents);
  fetched[0]->Release();
  e->Release();
  cp->Release();
  sei->Release();
  cpc->Release();
}

// Argument bytes through the probe's frame and through Invoke's raw VARIANTs.
TEST_F(Abi, ArgumentBytesReachTheServer) {
  comsrv::IProbe* probe = nullptr;
  ASSERT_EQ(disp->QueryInterface(comsrv::IID_IProbe, reinterpret_cast<void**>(&probe)), S_OK);
  comsrv_test::logTake();
  int16_t i2 = -12345;
  double r8 = 3.141592653589793;
  CY cy;
  cy.int64 = -922337203685477LL;
  VARIANT v;
  std::memset(&v, 0xA5, sizeof v);
  v.vt = VT_R8;
  v.dblVal = -2.5e-300;
  DECIMAL d;
  std::memset(&d, 0, sizeof d);
  d.scale = 28;
  d.sign = DECIMAL_NEG;
  d.Hi32 = 0x89ABCDEF;
  d.u.Lo64 = 0x0123456789ABCDEFULL;
  GUID g = IID_IClassFactory2;
  EXPECT_EQ(probe->Frame(i2, r8, cy, v, d, g), 0x00040777);
  auto e = entries(comsrv_test::logTake());
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].method, "Frame");
  EXPECT_EQ(e[0].thread, comsrv::threadIdForTest());
  EXPECT_EQ(e[0].hex, hexOf(&i2, 2) + hexOf(&r8, 8) + hexOf(&cy, 8) + hexOf(&v, sizeof v) + hexOf(&d, 16) + hexOf(&g, 16));
  probe->Release();

  VARIANT args[3];
  std::memset(args, 0x5A, sizeof args);
  args[2].vt = VT_I2;  // first argument
  args[2].iVal = 7;
  args[1].vt = VT_BSTR;
  args[1].bstrVal = nullptr;
  args[0].vt = VT_BYREF | VT_R8;
  args[0].pdblVal = &r8;
  DISPPARAMS p = {args, nullptr, 3, 0};
  VARIANT r;
  VariantInit(&r);
  comsrv_test::logTake();
  ASSERT_EQ(disp->Invoke(comsrv::kProbe, GUID_NULL, 0, DISPATCH_METHOD, &p, &r, nullptr, nullptr), S_OK);
  EXPECT_EQ(r.lVal, 3);
  e = entries(comsrv_test::logTake());
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[1].method, "Probe");
  EXPECT_EQ(e[1].hex, hexOf(&args[2], sizeof(VARIANT)) + hexOf(&args[1], sizeof(VARIANT)) + hexOf(&args[0], sizeof(VARIANT)));
}

#if defined(__i386__)
// The stdcall frame as a caller such as a Java bridge builds it: I2 (widened to 4 bytes), R8, CY,
// VARIANT, DECIMAL and GUID by value, in order; the server sees each byte, and ESP comes back.
TEST_F(Abi, StdcallFrameByteForByte) {
  comsrv::IProbe* probe = nullptr;
  ASSERT_EQ(disp->QueryInterface(comsrv::IID_IProbe, reinterpret_cast<void**>(&probe)), S_OK);
  unsigned char block[4 + 8 + 8 + 16 + 16 + 16];
  for (size_t i = 0; i < sizeof block; ++i) block[i] = static_cast<unsigned char>(i * 37 + 11);
  block[2] = block[3] = 0;  // the I2's padding
  comsrv_test::logTake();
  int32_t delta = 99;
  HRESULT hr = vornFrameCall(slotOf(probe, 3), probe, block, sizeof block, &delta);
  EXPECT_EQ(hr, 0x00040777);
  EXPECT_EQ(delta, 0);
  auto e = entries(comsrv_test::logTake());
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].method, "Frame");
  EXPECT_EQ(e[0].hex, hexOf(block, 2) + hexOf(block + 4, sizeof block - 4));
  // A frame 4 bytes too long for the slot: the callee pops its own 8 bytes, the check sees it.
  UINT count = 5;
  uint32_t args[2] = {static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&count)), 0};
  hr = vornFrameCall(slotOf(disp, 3), disp, args, sizeof args, &delta);
  EXPECT_EQ(hr, S_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(delta, -4);
  probe->Release();
}
#endif
