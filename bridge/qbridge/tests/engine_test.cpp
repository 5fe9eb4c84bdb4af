// The vtable call engine on an object of stdcall slots: layout, refusals, the stack check and no heap use.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine.h"

using namespace win;
using namespace vorn::qbridge;

// Counts the heap allocations of this thread while armed (interposes the C library's malloc).
thread_local bool tArmed = false;
// Per thread like tArmed, so allocations made by other threads during the armed section don't
// disturb the count.
thread_local int tAllocs = 0;
extern "C" void* __libc_malloc(size_t);
// Defining malloc here takes the place of the C library's for the whole program. It must not
// allocate itself, and it hands the request on to __libc_malloc. calloc and realloc are not
// replaced, so a direct call to them goes uncounted.
extern "C" void* malloc(size_t n) {
  if (tArmed) ++tAllocs;
  return __libc_malloc(n);
}

namespace {

// What the last slot received (a fixed array: the slots must not allocate either).
std::vector<uint32_t> gSeen;
// The slot four writes here and not to gSeen, whose assignment can allocate. That is why the
// no-heap test calls slot 5.
uint32_t gWords[4];

#define STDCALL __attribute__((stdcall))
// Under stdcall the callee pops its arguments: self and two words, 12 bytes. The stack check test
// depends on this fixed amount.
HRESULT STDCALL two(void* self, uint32_t a, uint32_t b) {
  gSeen = {reinterpret_cast<uintptr_t>(self) != 0 ? 1u : 0u, a, b};
  return 0x00040002;
}
HRESULT STDCALL four(void*, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  gWords[0] = a, gWords[1] = b, gWords[2] = c, gWords[3] = d;
  return 0x00040004;
}
// Slot 3 is the target of calls that must be stopped beforehand; 7 is not a result those tests
// accept.
HRESULT STDCALL none(void*) { return 7; }

struct Object {
  void* const* vtbl;
};
// Entries 0 to 2 are the IUnknown methods and stay null, so an engine that called AddRef or
// Release on the object would crash here.
void* const kTable[] = {nullptr, nullptr, nullptr, reinterpret_cast<void*>(&none), reinterpret_cast<void*>(&two),
                        reinterpret_cast<void*>(&four)};
Object gObject = {kTable};
IUnknown* object() { return reinterpret_cast<IUnknown*>(&gObject); }

// Zeroing first leaves wReserved1 clear, so a VT_RECORD made here carries no kRecordMark until a
// test sets it. Narrow types read the low bytes of bits.
VARIANT var(VARTYPE vt, uint64_t bits) {
  VARIANT v;
  std::memset(&v, 0, sizeof v);
  v.vt = vt;
  v.ullVal = bits;
  return v;
}

// The engine takes a byte offset into the table of 4-byte pointers: slot 5 becomes 20. The
// pointers refer into args, which must not be resized during the call.
HRESULT call(int slot, std::vector<VARIANT>& args, Refusal* r, bool* bad) {
  std::vector<VARIANT*> p;
  for (auto& a : args) p.push_back(&a);
  return vtblCall(object(), slot * 4, p.data(), static_cast<int>(p.size()), r, bad);
}

TEST(Engine, LaysOutWordsAndExtends) {
  std::vector<VARIANT> args = {var(VT_I2, 0xFFFE), var(VT_UI1, 0xF0)};
  Refusal r;
  bool bad = true;
  EXPECT_EQ(call(4, args, &r, &bad), 0x00040002);
  EXPECT_FALSE(bad);
  // The signed 16-bit 0xFFFE is sign-extended to 0xFFFFFFFE, while the unsigned byte 0xF0 is
  // zero-extended. The leading 1 says that self arrived non-null.
  EXPECT_EQ(gSeen, (std::vector<uint32_t>{1, 0xFFFFFFFE, 0xF0}));
}

TEST(Engine, DoubleThenIntTakeTwelveBytes) {
  double d = 1.5;
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  // The double takes two words, low half first, with no padding: 8 + 4 + 4 = 16 bytes, just the
  // four words that slot 5 pops.
  std::vector<VARIANT> args = {var(VT_R8, bits), var(VT_I4, 77), var(VT_I4, 5)};
  Refusal r;
  bool bad;
  EXPECT_EQ(call(5, args, &r, &bad), 0x00040004);
  EXPECT_EQ(std::vector<uint32_t>(gWords, gWords + 4),
            (std::vector<uint32_t>{static_cast<uint32_t>(bits), static_cast<uint32_t>(bits >> 32), 77, 5}));
}

TEST(Engine, RefusalsCallNothing) {
  struct Case {
    VARIANT v;
    const char* where;
  };
  VARIANT unmarked = var(VT_RECORD, 0);
  VARIANT six = var(VT_RECORD, 0);
  // With the mark set, pRecInfo carries the record's size in bytes as a number, not a pointer.
  // Sizes 6 and 2 are not whole stack words and are refused.
  six.wReserved1 = kRecordMark;
  six.brecord.pRecInfo = reinterpret_cast<IRecordInfo*>(6);
  VARIANT two = six;
  two.brecord.pRecInfo = reinterpret_cast<IRecordInfo*>(2);
  const Case cases[] = {{var(VT_I8, 1), "pushStackArgs"}, {var(VT_UI8, 1), "pushStackArgs"},
                        {var(26, 0), "pushStackArgs"},    {var(VT_EMPTY, 0), "getStackSize"},
                        {var(VT_NULL, 0), "getStackSize"}, {unmarked, "getStackSize"},
                        {six, "getStackSize"},            {two, "getStackSize"},
                        {var(24, 0), "getStackSize"},     {var(64, 0), "getStackSize"}};
  for (const Case& c : cases) {
    gSeen.clear();
    std::vector<VARIANT> args = {c.v};
    Refusal r;
    bool bad;
    EXPECT_EQ(call(3, args, &r, &bad), kArgumentRefused) << c.v.vt;
    ASSERT_NE(r.where, nullptr);
    EXPECT_STREQ(r.where, c.where) << c.v.vt;
    EXPECT_EQ(r.vt, c.v.vt);
    EXPECT_TRUE(gSeen.empty());
  }
}

TEST(Engine, StackCheckCatchesWrongCountAndRecovers) {
  std::vector<VARIANT> three = {var(VT_I4, 1), var(VT_I4, 2), var(VT_I4, 3)};
  std::vector<VARIANT> one = {var(VT_I4, 1)};
  Refusal r;
  bool bad = false;
  // Three arguments push 16 bytes with self but the callee pops 12, leaving 4 behind. One argument
  // pushes 8, so the callee pops 4 too many. Both directions must be noticed.
  EXPECT_EQ(call(4, three, &r, &bad), kStackCorrupted);
  EXPECT_TRUE(bad);
  EXPECT_EQ(call(4, one, &r, &bad), kStackCorrupted);
  EXPECT_TRUE(bad);
  std::vector<VARIANT> ok = {var(VT_I4, 8), var(VT_I4, 9)};
  // A stack pointer left off by even one word per call would add up over many rounds.
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(call(4, ok, &r, &bad), 0x00040002);
    ASSERT_FALSE(bad);
  }
}

TEST(Engine, NoHeapOnTheCallPath) {
  VARIANT inner = var(VT_I4, 0x11223344);
  VARIANT holder = var(VT_VARIANT, 0);
  holder.pvarVal = &inner;
  std::vector<VARIANT*> p = {&holder};
  Refusal r;
  bool bad;
  tAllocs = 0;
  tArmed = true;
  // Calls vtblCall directly because call() builds a vector. The result is kept and the counter
  // disarmed before the checks, which may allocate themselves.
  HRESULT hr = vtblCall(object(), 5 * 4, p.data(), 1, &r, &bad);
  tArmed = false;
  EXPECT_EQ(hr, 0x00040004);
  EXPECT_EQ(tAllocs, 0);
  EXPECT_EQ(gWords[0], 3u);  // the inner VARIANT's 16 bytes, vt first
  EXPECT_EQ(gWords[2], 0x11223344u);
}

TEST(Engine, OversizedBlockIsOutOfMemory) {
  std::vector<char> big(100000);
  VARIANT rec = var(VT_RECORD, 0);
  rec.wReserved1 = kRecordMark;
  rec.brecord.pvRecord = big.data();
  // 60000 is a multiple of 4, so the size itself is acceptable; two such records need 120000
  // bytes. The failure is one of space, not of an argument, hence the null where below.
  rec.brecord.pRecInfo = reinterpret_cast<IRecordInfo*>(static_cast<uintptr_t>(60000));
  std::vector<VARIANT> args = {rec, rec};
  Refusal r;
  bool bad;
  EXPECT_EQ(call(3, args, &r, &bad), E_OUTOFMEMORY);
  EXPECT_EQ(r.where, nullptr);
}

}  // namespace
