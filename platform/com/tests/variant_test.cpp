// VARIANT copies and VariantChangeType: the documented coercions, overflow, rounding, text,
// DECIMAL text of random 96-bit mantissas, value properties and by-reference sources.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

#include "vorn/comtk.h"
#include "win/oleauto.h"

using namespace win;

namespace {

// Widens char by char, so it suits the ASCII literals of these tests and nothing beyond.
std::u16string u16(const char* s) {
  std::u16string r;
  while (*s) r.push_back(static_cast<char16_t>(*s++));
  return r;
}
// The reverse of u16, for ASCII results. The loop runs on SysStringLen, which is 0 for a null
// BSTR, so null and empty both give an empty string.
std::string u8(BSTR b) {
  std::string r;
  for (UINT i = 0; i < SysStringLen(b); ++i) r.push_back(static_cast<char>(b[i]));
  return r;
}

// A VARIANT that is initialised on entry and cleared on exit. The destructor checks the result of
// VariantClear, so every value a test leaves behind must be a clearable one. The overloaded &
// yields the inner VARIANT for direct use in API calls. Copying an object would free its content
// twice.
struct Var {
  VARIANT v;
  Var() { VariantInit(&v); }
  ~Var() { EXPECT_EQ(VariantClear(&v), S_OK); }
  VARIANT* operator&() { return &v; }
  VARIANT* operator->() { return &v; }
};

// Overwrites the variant without clearing it, so v must not own anything at that point; the
// callers pass a fresh one.
void setText(VARIANT* v, const char* s) {
  std::u16string w = u16(s);
  v->vt = VT_BSTR;
  v->bstrVal = SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
}

// Converts to text for comparison. A failed conversion becomes <fail>, which shows up in the test
// output; the text is copied before out is cleared.
std::string textOf(VARIANT* v, HRESULT* hr = nullptr) {
  Var out;
  HRESULT r = VariantChangeType(&out, v, 0, VT_BSTR);
  if (hr) *hr = r;
  return r == S_OK ? u8(out->bstrVal) : std::string("<fail>");
}

}  // namespace

TEST(VariantChangeType, DocumentedCoercions) {
  // out is used again and again: VariantChangeType clears the old content of its destination.
  Var v, out;
  v->vt = VT_I4;
  v->lVal = 40000;
  EXPECT_EQ(VariantChangeType(&out, &v, 0, VT_I2), DISP_E_OVERFLOW);
  v->lVal = -32768;
  ASSERT_EQ(VariantChangeType(&out, &v, 0, VT_I2), S_OK);
  EXPECT_EQ(out->vt, VT_I2);
  EXPECT_EQ(out->iVal, -32768);

  Var s;
  setText(&s, "12");
  ASSERT_EQ(VariantChangeType(&out, &s, 0, VT_I4), S_OK);
  EXPECT_EQ(out->vt, VT_I4);
  EXPECT_EQ(out->lVal, 12);

  Var b;
  b->vt = VT_BOOL;
  // VARIANT_TRUE is -1, so both the number and the plain text come out as -1. The word True needs
  // VARIANT_ALPHABOOL.
  b->boolVal = VARIANT_TRUE;
  ASSERT_EQ(VariantChangeType(&out, &b, 0, VT_I4), S_OK);
  EXPECT_EQ(out->lVal, -1);
  EXPECT_EQ(textOf(&b), "-1");
  Var alpha;
  ASSERT_EQ(VariantChangeType(&alpha, &b, VARIANT_ALPHABOOL, VT_BSTR), S_OK);
  EXPECT_EQ(u8(alpha->bstrVal), "True");

  // Banker's rounding, from doubles, text and currency alike.
  struct Round {
    // A half goes to the even neighbour: 2.5 gives 2 and 3.5 gives 4, with the same pattern below
    // zero. The last two entries lie just beside the half and must go to the nearer number.
    double in;
    int32_t want;
  } rounds[] = {{2.5, 2}, {3.5, 4}, {-2.5, -2}, {-3.5, -4}, {0.5, 0}, {1.5, 2}, {2.4999, 2}, {2.5001, 3}};
  for (auto r : rounds) {
    Var d;
    d->vt = VT_R8;
    d->dblVal = r.in;
    ASSERT_EQ(VariantChangeType(&out, &d, 0, VT_I4), S_OK) << r.in;
    EXPECT_EQ(out->lVal, r.want) << r.in;
    Var c;
    c->vt = VT_CY;
    // Currency is an integer count of ten-thousandths, so 2.5 becomes 25000.
    c->cyVal.int64 = static_cast<int64_t>(r.in * 10000);
    ASSERT_EQ(VariantChangeType(&out, &c, 0, VT_I4), S_OK) << r.in;
    EXPECT_EQ(out->lVal, r.want) << r.in;
  }
  Var t;
  setText(&t, "2.5");
  ASSERT_EQ(VariantChangeType(&out, &t, 0, VT_I2), S_OK);
  EXPECT_EQ(out->iVal, 2);

  // R8 to text: 15 significant digits.
  Var r8;
  r8->vt = VT_R8;
  // The sum is stored as 0.30000000000000004; cut to 15 digits it is 0.3 again.
  r8->dblVal = 0.1 + 0.2;
  EXPECT_EQ(textOf(&r8), "0.3");
  r8->dblVal = 1.0 / 3.0;
  EXPECT_EQ(textOf(&r8), "0.333333333333333");
  // Eighteen whole digits are more than the 15 kept, so the text changes to exponent form and
  // ...345678 is rounded to ...346.
  r8->dblVal = 123456789012345678.0;
  EXPECT_EQ(textOf(&r8), "1.23456789012346E+17");
  r8->dblVal = -42;
  EXPECT_EQ(textOf(&r8), "-42");
}

TEST(VariantChangeType, RangesOfEveryIntegerType) {
  // fits is a value within the range, mostly at its limit, and over lies one step beyond a limit
  // of the same type.
  struct Case {
    VARTYPE vt;
    const char* fits;
    const char* over;
  } cases[] = {
      {VT_I1, "-128", "128"},   {VT_UI1, "255", "256"},   {VT_I2, "32767", "-32769"},
      {VT_UI2, "65535", "-1"},  {VT_I4, "-2147483648", "2147483648"}, {VT_UI4, "4294967295", "4294967296"},
      {VT_INT, "2147483647", "-2147483649"}, {VT_UINT, "0", "-1"},
      {VT_I8, "-9223372036854775808", "9223372036854775808"},
      {VT_UI8, "18446744073709551615", "18446744073709551616"},
  };
  for (const auto& c : cases) {
    Var a, b, out;
    setText(&a, c.fits);
    ASSERT_EQ(VariantChangeType(&out, &a, 0, c.vt), S_OK) << c.fits;
    EXPECT_EQ(out->vt, c.vt);
    // Going back to text shows that no digit was lost. 18446744073709551615 needs 64 bits, more
    // than the 53 of a double, so the conversion cannot pass through one.
    EXPECT_EQ(textOf(&out), c.fits);
    setText(&b, c.over);
    EXPECT_EQ(VariantChangeType(&out, &b, 0, c.vt), DISP_E_OVERFLOW) << c.over;
  }
}

TEST(VariantChangeType, AllPairsOfNumbersRoundTripSmallValues) {
  const VARTYPE numeric[] = {VT_I2, VT_I4, VT_R4, VT_R8, VT_CY, VT_DATE, VT_BSTR, VT_BOOL, VT_DECIMAL,
                             VT_I1, VT_UI1, VT_UI2, VT_UI4, VT_I8, VT_UI8, VT_INT, VT_UINT};
  for (VARTYPE from : numeric)
    for (VARTYPE to : numeric) {
      Var src, mid, back;
      // True is -1, so pairs with VT_BOOL start from "-1". The unsigned types cannot hold that and
      // are left out on either side of such a pair.
      setText(&src, to == VT_BOOL || from == VT_BOOL ? "-1" : "1");
      if (from == VT_BOOL && (to == VT_UI1 || to == VT_UI2 || to == VT_UI4 || to == VT_UI8 || to == VT_UINT))
        continue;  // -1 does not fit
      if (to == VT_BOOL && (from == VT_UI1 || from == VT_UI2 || from == VT_UI4 || from == VT_UI8 || from == VT_UINT))
        continue;
      // The value goes from text to the first type, then to the second, and is at last read as a
      // double.
      ASSERT_EQ(VariantChangeType(&mid, &src, 0, from), S_OK) << from;
      ASSERT_EQ(VariantChangeType(&back, &mid, 0, to), S_OK) << from << "->" << to;
      EXPECT_EQ(back->vt, to);
      if (from == VT_DATE && to == VT_BSTR) continue;  // date text, not a number
      Var r8;
      ASSERT_EQ(VariantChangeType(&r8, &back, 0, VT_R8), S_OK) << from << "->" << to;
      // The magnitude is compared because the pairs with VT_BOOL carry -1.
      EXPECT_EQ(std::fabs(r8->dblVal), 1.0) << from << "->" << to;
    }
}

TEST(VariantChangeType, RefusedPairs) {
  Var null, err, out, empty;
  // VT_NULL is refused, whereas VT_EMPTY at the end of this test converts to 0 or to empty text.
  null->vt = VT_NULL;
  EXPECT_EQ(VariantChangeType(&out, &null, 0, VT_I4), DISP_E_TYPEMISMATCH);
  err->vt = VT_ERROR;
  err->scode = E_FAIL;
  EXPECT_EQ(VariantChangeType(&out, &err, 0, VT_I4), DISP_E_TYPEMISMATCH);
  Var t;
  setText(&t, "twelve");
  EXPECT_EQ(VariantChangeType(&out, &t, 0, VT_I4), DISP_E_TYPEMISMATCH);
  // VT_LPSTR cannot be held by a VARIANT, so the target type itself is the error here, not the
  // unreadable text.
  EXPECT_EQ(VariantChangeType(&out, &t, 0, VT_LPSTR), DISP_E_BADVARTYPE);
  ASSERT_EQ(VariantChangeType(&out, &empty, 0, VT_I4), S_OK);
  EXPECT_EQ(out->lVal, 0);
  ASSERT_EQ(VariantChangeType(&out, &empty, 0, VT_BSTR), S_OK);
  EXPECT_EQ(SysStringLen(out->bstrVal), 0u);
}

TEST(VariantChangeType, CurrencyDecimalAndDates) {
  Var c, out;
  c->vt = VT_CY;
  c->cyVal.int64 = 123456789;  // 12345.6789
  EXPECT_EQ(textOf(&c), "12345.6789");
  Var d;
  setText(&d, "1.23456");
  ASSERT_EQ(VariantChangeType(&out, &d, 0, VT_CY), S_OK);
  EXPECT_EQ(out->cyVal.int64, 12346);  // 1.2346 (half-even of 1.23456)
  Var big;
  // This is 2^96 - 1, the largest mantissa a DECIMAL can hold, with all three 32-bit words full.
  // The text below that overflows is one more.
  setText(&big, "79228162514264337593543950335");
  ASSERT_EQ(VariantChangeType(&out, &big, 0, VT_DECIMAL), S_OK);
  EXPECT_EQ(out->vt, VT_DECIMAL);
  EXPECT_EQ(V_DECIMAL(&out).Hi32, 0xFFFFFFFFu);
  EXPECT_EQ(textOf(&out), "79228162514264337593543950335");
  Var over;
  setText(&over, "79228162514264337593543950336");
  EXPECT_EQ(VariantChangeType(&out, &over, 0, VT_DECIMAL), DISP_E_OVERFLOW);
  Var tiny;
  setText(&tiny, "0.00000000000000000000000000015");  // rounds to 28 places, half to even
  ASSERT_EQ(VariantChangeType(&out, &tiny, 0, VT_DECIMAL), S_OK);
  EXPECT_EQ(textOf(&out), "0.0000000000000000000000000002");

  Var r8;
  r8->vt = VT_R8;
  // The nearest double to 0.1 is not exactly 0.1; the conversion must give the short decimal and
  // not the digits of the binary value.
  r8->dblVal = 0.1;
  ASSERT_EQ(VariantChangeType(&out, &r8, 0, VT_DECIMAL), S_OK);
  EXPECT_EQ(textOf(&out), "0.1");

  Var date;
  date->vt = VT_DATE;
  date->date = 36526.5;  // 1 January 2000, noon
  EXPECT_EQ(textOf(&date), "1/1/2000 12:00:00 PM");
  // Day 0 is 30 December 1899. A value with no whole days is shown as a time without a date.
  date->date = 0.25;
  EXPECT_EQ(textOf(&date), "6:00:00 AM");
  // In a negative date the sign applies to the day and the fraction still counts forward: day -1
  // is 29 December, and .25 is 6 in the morning.
  date->date = -1.25;
  EXPECT_EQ(textOf(&date), "12/29/1899 6:00:00 AM");
  Var dt;
  setText(&dt, "12/31/1999 11:59:59 PM");
  ASSERT_EQ(VariantChangeType(&out, &dt, 0, VT_DATE), S_OK);
  // Day 36525 is 31 December 1999, and 11:59:59 PM is second 86399 of 86400. The fraction is not
  // exact in binary, hence the tolerance.
  EXPECT_NEAR(out->date, 36525.0 + 86399.0 / 86400.0, 1e-9);
  Var bad;
  setText(&bad, "2/30/2001");
  EXPECT_EQ(VariantChangeType(&out, &bad, 0, VT_DATE), DISP_E_TYPEMISMATCH);
}

// The mantissa hi:mid:lo in decimal: 128-bit arithmetic where the compiler has it (amd64), else
// decimal string arithmetic (hi * 2^64 + mid * 2^32 + lo by doubling and adding).
std::string mantissaDigits(uint32_t hi, uint32_t mid, uint32_t lo) {
#if defined(__SIZEOF_INT128__)
  unsigned __int128 m = (static_cast<unsigned __int128>(hi) << 64) | (static_cast<unsigned __int128>(mid) << 32) | lo;
  std::string digits;
  // A do loop, so that a zero mantissa still gives the digit 0.
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
    m /= 10;
  } while (m);
  return digits;
#else
  // Adds two decimal strings from the last digit backwards. The loop runs on while a carry is
  // left, so 99 + 1 grows to 100.
  auto add = [](const std::string& a, const std::string& b) {
    std::string r;
    int carry = 0;
    for (size_t i = 0; i < std::max(a.size(), b.size()) || carry; ++i) {
      int s = carry + (i < a.size() ? a[a.size() - 1 - i] - '0' : 0) + (i < b.size() ? b[b.size() - 1 - i] - '0' : 0);
      r.insert(r.begin(), static_cast<char>('0' + s % 10));
      carry = s / 10;
    }
    return r;
  };
  std::string value = "0";
  // Takes the bits from the highest down: double the value, then add 1 if the bit is set. Bits 1,
  // 0, 1 give 1, 2, 5.
  for (uint32_t word : {hi, mid, lo})
    for (int bit = 31; bit >= 0; --bit) {
      value = add(value, value);
      if ((word >> bit) & 1) value = add(value, "1");
    }
  size_t nz = value.find_first_not_of('0');
  return nz == std::string::npos ? "0" : value.substr(nz);
#endif
}

// The decimal text of random 96-bit mantissas at every scale against an independent oracle.
TEST(VariantChangeType, DecimalTextOfRandomMantissas) {
  // A fixed seed repeats the same values on every run, so the round number printed on failure is
  // enough to find the case again.
  std::mt19937_64 rng(60);
  for (int round = 0; round < 2000; ++round) {
    uint32_t hi = static_cast<uint32_t>(rng()), mid = static_cast<uint32_t>(rng()), lo = static_cast<uint32_t>(rng());
    // Full random words would almost always need all 96 bits; these two lines mix in mantissas of
    // at most 64 and 32 bits.
    if (round % 3 == 1) hi = 0;
    if (round % 7 == 2) hi = mid = 0;
    // Runs through 0 to 28, the scales a DECIMAL allows.
    int scale = round % 29;
    bool neg = rng() & 1;
    VARIANT v;
    DECIMAL& d = V_DECIMAL(&v);
    std::memset(&d, 0, sizeof d);
    d.Hi32 = hi;
    d.u.s.Mid32 = mid;
    d.u.s.Lo32 = lo;
    d.scale = static_cast<BYTE>(scale);
    d.sign = neg ? DECIMAL_NEG : 0;
    // The DECIMAL covers the whole VARIANT, including the place of vt, so the type has to be set
    // after the memset above.
    v.vt = VT_DECIMAL;
    // Oracle.
    std::string digits = mantissaDigits(hi, mid, lo);
    // Pads with zeros until one digit stands before the point: digits 5 at scale 3 become 0005,
    // which splits into 0 and 005 and reads 0.005.
    if (static_cast<int>(digits.size()) <= scale) digits.insert(0, scale + 1 - digits.size(), '0');
    std::string whole = digits.substr(0, digits.size() - scale), frac = digits.substr(digits.size() - scale);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    std::string want = whole + (frac.empty() ? "" : "." + frac);
    // Zero is written without a sign, even when the sign bit is set.
    if (neg && want != "0") want = "-" + want;
    ASSERT_EQ(textOf(&v), want) << round;
    // And back from the text to the same value.
    Var t, back;
    setText(&t, want.c_str());
    ASSERT_EQ(VariantChangeType(&back, &t, 0, VT_DECIMAL), S_OK) << want;
    // Compared as text, not field by field: trailing zeros were dropped from want, so the parsed
    // value may have a smaller scale than the first one.
    EXPECT_EQ(textOf(&back), want);
  }
}

namespace {
// An automation object whose value property is 7 (or fails).
class Valued : public IDispatch, public vorn::com::ObjectRoot {
 public:
  static constexpr bool kAggregatable = false;
  explicit Valued(HRESULT result) : ObjectRoot(nullptr), result_(result) {}
  VORN_COM_INTERFACES(Valued, vorn::com::entry<IDispatch>(this, IID_IDispatch))
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override { *n = 0; return S_OK; }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* p, VARIANT* r, EXCEPINFO*,
                                   UINT*) override {
    // Answers one request, a property get of DISPID_VALUE without arguments, so the conversion has
    // to ask in just that form.
    if (id != DISPID_VALUE || !(flags & DISPATCH_PROPERTYGET) || p->cArgs) return DISP_E_MEMBERNOTFOUND;
    if (FAILED(result_)) return result_;
    r->vt = VT_I2;
    r->iVal = 7;
    return S_OK;
  }
  HRESULT result_;
};
}  // namespace

TEST(VariantChangeType, DispatchByItsValueProperty) {
  Var d, out;
  d->vt = VT_DISPATCH;
  // The last argument goes to the constructor and is what Invoke will return. The new reference is
  // stored in the Var, whose destructor releases it.
  ASSERT_EQ(vorn::com::createInstance<Valued>(nullptr, IID_IDispatch, reinterpret_cast<void**>(&d->pdispVal), S_OK), S_OK);
  ASSERT_EQ(VariantChangeType(&out, &d, 0, VT_BSTR), S_OK);
  EXPECT_EQ(u8(out->bstrVal), "7");
  // VARIANT_NOVALUEPROP forbids asking for the value property, which leaves no way to turn the
  // object into a number.
  EXPECT_EQ(VariantChangeType(&out, &d, VARIANT_NOVALUEPROP, VT_I4), DISP_E_TYPEMISMATCH);
  // Here the target is an interface pointer, so the result is the object and not its value 7.
  ASSERT_EQ(VariantChangeType(&out, &d, 0, VT_UNKNOWN), S_OK);
  EXPECT_EQ(out->vt, VT_UNKNOWN);
  Var failing;
  failing->vt = VT_DISPATCH;
  ASSERT_EQ(vorn::com::createInstance<Valued>(nullptr, IID_IDispatch, reinterpret_cast<void**>(&failing->pdispVal),
                                              E_ACCESSDENIED), S_OK);
  // The error from the object's Invoke must come through unchanged, not as a type mismatch.
  EXPECT_EQ(VariantChangeType(&out, &failing, 0, VT_I4), E_ACCESSDENIED);
}

TEST(Variant, CopiesAreDeepAndByRefIsFollowed) {
  Var a, b;
  setText(&a, "text");
  ASSERT_EQ(VariantCopy(&b, &a), S_OK);
  EXPECT_NE(a->bstrVal, b->bstrVal);
  EXPECT_EQ(u8(b->bstrVal), "text");

  BSTR cell = SysAllocString(u"cell");
  // A bare VARIANT, because it refers to cell without owning it. The string is freed by hand
  // below.
  VARIANT ref;
  ref.vt = VT_BYREF | VT_BSTR;
  ref.pbstrVal = &cell;
  Var shallow, deep, changed;
  // VariantCopy keeps the reference and copies the pointer; VariantCopyInd follows it and
  // allocates a string of its own.
  ASSERT_EQ(VariantCopy(&shallow, &ref), S_OK);
  EXPECT_EQ(shallow->pbstrVal, &cell);
  ASSERT_EQ(VariantCopyInd(&deep, &ref), S_OK);
  EXPECT_EQ(deep->vt, VT_BSTR);
  EXPECT_NE(deep->bstrVal, cell);
  EXPECT_EQ(u8(deep->bstrVal), "cell");
  int16_t i2 = 300;
  VARIANT refI2;
  refI2.vt = VT_BYREF | VT_I2;
  refI2.piVal = &i2;
  ASSERT_EQ(VariantChangeType(&changed, &refI2, 0, VT_R8), S_OK);
  EXPECT_EQ(changed->dblVal, 300.0);
  EXPECT_EQ(VariantChangeType(&changed, &refI2, 0, VT_UI1), DISP_E_OVERFLOW);
  SysFreeString(cell);

  // In place.
  Var self;
  self->vt = VT_I4;
  self->lVal = 99;
  // Source and destination are the same variant, so the old value must be read before the
  // destination is cleared.
  ASSERT_EQ(VariantChangeType(&self, &self, 0, VT_BSTR), S_OK);
  EXPECT_EQ(u8(self->bstrVal), "99");

  // Not a Var, since clearing is expected to fail here and the destructor of Var insists on
  // success.
  VARIANT badType;
  badType.vt = VT_LPSTR;
  EXPECT_EQ(VariantClear(&badType), DISP_E_BADVARTYPE);
}

namespace {
// A record type of one int: copies and destructions counted.
class IntRecord : public IRecordInfo {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IRecordInfo) {
      *ppv = this;
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  // Does not delete: the test keeps the object on the stack and reads refs after the last release.
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }
  HRESULT STDMETHODCALLTYPE RecordInit(void* r) override { *static_cast<int*>(r) = 0; return S_OK; }
  HRESULT STDMETHODCALLTYPE RecordClear(void*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE RecordCopy(void* a, void* b) override { *static_cast<int*>(b) = *static_cast<int*>(a); return S_OK; }
  HRESULT STDMETHODCALLTYPE GetGuid(GUID* g) override { *g = GUID_NULL; return S_OK; }
  HRESULT STDMETHODCALLTYPE GetName(BSTR* n) override { *n = SysAllocString(u"IntRecord"); return S_OK; }
  HRESULT STDMETHODCALLTYPE GetSize(ULONG* n) override { *n = sizeof(int); return S_OK; }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetField(void*, LPCOLESTR, VARIANT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetFieldNoCopy(void*, LPCOLESTR, VARIANT*, void**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE PutField(ULONG, void*, LPCOLESTR, VARIANT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE PutFieldNoCopy(ULONG, void*, LPCOLESTR, VARIANT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetFieldNames(ULONG*, BSTR*) override { return E_NOTIMPL; }
  BOOL STDMETHODCALLTYPE IsMatchingType(IRecordInfo* o) override { return o == this; }
  // live goes up with every record handed out here or by RecordCreateCopy, and down in
  // RecordDestroy, so a leak or a double destruction shows in the count.
  void* STDMETHODCALLTYPE RecordCreate() override { ++live; return new int(0); }
  HRESULT STDMETHODCALLTYPE RecordCreateCopy(void* s, void** c) override {
    ++live;
    *c = new int(*static_cast<int*>(s));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RecordDestroy(void* r) override {
    --live;
    delete static_cast<int*>(r);
    return S_OK;
  }
  ULONG refs = 1;
  int live = 0;
};
}  // namespace

TEST(Variant, RecordsByTheirRecordInfo) {
  IntRecord info;
  VARIANT r;
  r.vt = VT_RECORD;
  r.brecord.pRecInfo = &info;
  // The variant owns a reference to its record information, which VariantClear will release; the
  // count is now 2.
  info.AddRef();
  r.brecord.pvRecord = info.RecordCreate();
  *static_cast<int*>(r.brecord.pvRecord) = 77;
  {
    // The inner scope clears these variants before the final counts are taken.
    Var copy, changed, out;
    ASSERT_EQ(VariantCopy(&copy, &r), S_OK);
    EXPECT_NE(copy->brecord.pvRecord, r.brecord.pvRecord);
    EXPECT_EQ(*static_cast<int*>(copy->brecord.pvRecord), 77);
    // One reference each for the test, r and copy.
    EXPECT_EQ(info.refs, 3u);
    ASSERT_EQ(VariantChangeType(&changed, &r, 0, VT_RECORD), S_OK);
    EXPECT_EQ(*static_cast<int*>(changed->brecord.pvRecord), 77);
    EXPECT_EQ(VariantChangeType(&out, &r, 0, VT_I4), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(VariantChangeType(&out, &r, 0, VT_BSTR), DISP_E_TYPEMISMATCH);
    // The records of r, copy and changed are alive. The two refused conversions must not have left
    // another behind.
    EXPECT_EQ(info.live, 3);
  }
  EXPECT_EQ(VariantClear(&r), S_OK);
  EXPECT_EQ(info.live, 0);
  // Only the initial reference remains, so the record information was released as often as it was
  // taken.
  EXPECT_EQ(info.refs, 1u);
}
