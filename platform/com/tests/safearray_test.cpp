// SAFEARRAY: 1 to 4 dimensions with non-zero lower bounds, elements where the column-major rule
// puts them, deep copies, bad indices, locks, and the byte vectors of BSTRs.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "win/oleauto.h"

using namespace win;

namespace {
// The test's own rule: dimension 1 varies fastest; offset = sum (i_k - lb_k) * prod_{j<k} n_j.
size_t offsetOf(const std::vector<SAFEARRAYBOUND>& b, const std::vector<LONG>& idx) {
  // For bounds {3, 1}, {4, -7} and index {2, -5}, the first dimension gives (2 - 1) * 1 = 1 and
  // the second (-5 + 7) * 3 = 6, so the offset is 7.
  size_t off = 0, stride = 1;
  for (size_t k = 0; k < b.size(); ++k) {
    // The lower bound is subtracted while still signed; an index below it would turn into a huge
    // size_t, so callers pass only indices within the bounds.
    off += static_cast<size_t>(idx[k] - b[k].lLbound) * stride;
    stride *= b[k].cElements;
  }
  return off;
}

// Every index tuple of the bounds.
std::vector<std::vector<LONG>> allIndices(const std::vector<SAFEARRAYBOUND>& b) {
  // Counts like an odometer with dimension 1 as the fastest wheel: {3, 1}, {4, -7} yields {1, -7},
  // {2, -7}, {3, -7}, {1, -6} and so on, 12 tuples. Each dimension needs at least one element,
  // since the starting tuple is stored before any limit is checked.
  std::vector<std::vector<LONG>> r;
  std::vector<LONG> idx(b.size());
  for (size_t k = 0; k < b.size(); ++k) idx[k] = b[k].lLbound;
  while (true) {
    r.push_back(idx);
    size_t k = 0;
    for (; k < b.size(); ++k) {
      // Stop at the first dimension that still has room; one that has run out returns to its lower
      // bound and carries into the next.
      if (++idx[k] < b[k].lLbound + static_cast<LONG>(b[k].cElements)) break;
      idx[k] = b[k].lLbound;
    }
    // The carry passed the last dimension, so all tuples have been stored.
    if (k == b.size()) break;
  }
  return r;
}
}  // namespace

TEST(SafeArray, ElementsWhereTheIndexRuleSays) {
  const std::vector<std::vector<SAFEARRAYBOUND>> shapes = {
      {{5, -2}}, {{3, 1}, {4, -7}}, {{2, 10}, {3, 0}, {4, -1}}, {{2, 3}, {3, -3}, {2, 100}, {3, 1}}};
  for (const auto& shape : shapes) {
    // SafeArrayCreate takes a non-const bounds pointer, so the const shape is copied first.
    auto bounds = shape;
    SAFEARRAY* psa = SafeArrayCreate(VT_I4, static_cast<UINT>(bounds.size()), bounds.data());
    ASSERT_NE(psa, nullptr);
    EXPECT_EQ(SafeArrayGetDim(psa), bounds.size());
    EXPECT_EQ(psa->cbElements, 4u);
    VARTYPE vt;
    ASSERT_EQ(SafeArrayGetVartype(psa, &vt), S_OK);
    EXPECT_EQ(vt, VT_I4);
    // The API numbers dimensions from 1, while the bounds vector starts at 0; dimension 0 and one
    // past the last are refused below.
    for (UINT d = 1; d <= bounds.size(); ++d) {
      LONG lb, ub;
      ASSERT_EQ(SafeArrayGetLBound(psa, d, &lb), S_OK);
      ASSERT_EQ(SafeArrayGetUBound(psa, d, &ub), S_OK);
      EXPECT_EQ(lb, bounds[d - 1].lLbound);
      EXPECT_EQ(ub, bounds[d - 1].lLbound + static_cast<LONG>(bounds[d - 1].cElements) - 1);
      // The descriptor keeps the last dimension first.
      EXPECT_EQ(psa->rgsabound[bounds.size() - d].lLbound, bounds[d - 1].lLbound);
    }
    LONG lb;
    EXPECT_EQ(SafeArrayGetLBound(psa, 0, &lb), DISP_E_BADINDEX);
    EXPECT_EQ(SafeArrayGetLBound(psa, static_cast<UINT>(bounds.size() + 1), &lb), DISP_E_BADINDEX);
    auto tuples = allIndices(bounds);
    int32_t value = 1000;
    // Tuples receive 1001, 1002 and so on in generation order, so each element holds a distinct
    // value and a misplaced one shows up.
    for (auto& idx : tuples) ASSERT_EQ(SafeArrayPutElement(psa, idx.data(), &(++value)), S_OK);
    int32_t* data;
    ASSERT_EQ(SafeArrayAccessData(psa, reinterpret_cast<void**>(&data)), S_OK);
    value = 1000;
    // Reads raw memory at the test's own offset, which keeps this check independent of the index
    // arithmetic inside SafeArrayPutElement.
    for (auto& idx : tuples) EXPECT_EQ(data[offsetOf(bounds, idx)], ++value);
    // Access holds a lock, and the destroy at the end of the loop would be refused while it is
    // held.
    ASSERT_EQ(SafeArrayUnaccessData(psa), S_OK);
    // One past each end of each dimension.
    for (size_t k = 0; k < bounds.size(); ++k) {
      // Starting from the tuple of lower bounds keeps the other dimensions valid, so only
      // dimension k can cause the refusal.
      auto idx = tuples.front();
      int32_t got = 0;
      idx[k] = bounds[k].lLbound - 1;
      EXPECT_EQ(SafeArrayGetElement(psa, idx.data(), &got), DISP_E_BADINDEX);
      idx[k] = bounds[k].lLbound + static_cast<LONG>(bounds[k].cElements);
      EXPECT_EQ(SafeArrayPutElement(psa, idx.data(), &got), DISP_E_BADINDEX);
    }
    value = 1000;
    for (auto& idx : tuples) {
      int32_t got = 0;
      ASSERT_EQ(SafeArrayGetElement(psa, idx.data(), &got), S_OK);
      EXPECT_EQ(got, ++value);
    }
    EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
  }
}

TEST(SafeArray, DeepCopiesOfStringsAndVariants) {
  SAFEARRAYBOUND b[2] = {{2, 1}, {2, -1}};
  SAFEARRAY* strings = SafeArrayCreate(VT_BSTR, 2, b);
  SAFEARRAY* variants = SafeArrayCreate(VT_VARIANT, 2, b);
  ASSERT_TRUE(strings && variants);
  // With bounds {2, 1} and {2, -1} this is offset (2 - 1) + (0 + 1) * 2 = 3, the last element; the
  // other three stay unset, so the copies also meet empty elements.
  LONG idx[2] = {2, 0};
  BSTR s = SysAllocString(u"element");
  // For VT_BSTR the string itself is passed, not the address of the variable holding it.
  ASSERT_EQ(SafeArrayPutElement(strings, idx, s), S_OK);
  VARIANT v;
  v.vt = VT_BSTR;
  v.bstrVal = s;
  ASSERT_EQ(SafeArrayPutElement(variants, idx, &v), S_OK);
  SysFreeString(s);  // the arrays hold copies
  SAFEARRAY* s2 = nullptr;
  SAFEARRAY* v2 = nullptr;
  ASSERT_EQ(SafeArrayCopy(strings, &s2), S_OK);
  ASSERT_EQ(SafeArrayCopy(variants, &v2), S_OK);
  BSTR a = nullptr, c = nullptr;
  // The call returns the address of the element, so a and c really hold BSTR pointers, hence the
  // casts before each dereference below.
  ASSERT_EQ(SafeArrayPtrOfIndex(strings, idx, reinterpret_cast<void**>(&a)), S_OK);
  ASSERT_EQ(SafeArrayPtrOfIndex(s2, idx, reinterpret_cast<void**>(&c)), S_OK);
  // Different string pointers show that the characters were duplicated; a shared pointer would be
  // freed twice when both arrays are destroyed.
  EXPECT_NE(*reinterpret_cast<BSTR*>(a), *reinterpret_cast<BSTR*>(c));
  EXPECT_EQ(std::u16string(*reinterpret_cast<BSTR*>(c)), u"element");
  VARTYPE vt;
  ASSERT_EQ(SafeArrayGetVartype(v2, &vt), S_OK);
  EXPECT_EQ(vt, VT_VARIANT);
  EXPECT_EQ(SafeArrayDestroy(strings), S_OK);
  EXPECT_EQ(SafeArrayDestroy(variants), S_OK);
  VARIANT got;
  ASSERT_EQ(SafeArrayGetElement(v2, idx, &got), S_OK);  // the copy outlives its source
  EXPECT_EQ(got.vt, VT_BSTR);
  EXPECT_EQ(std::u16string(got.bstrVal), u"element");
  // The element was handed out as a copy that belongs to the caller, so it is cleared separately
  // from the array.
  VariantClear(&got);
  EXPECT_EQ(SafeArrayDestroy(s2), S_OK);
  EXPECT_EQ(SafeArrayDestroy(v2), S_OK);
}

TEST(SafeArray, LockedArrayIsNotDestroyed) {
  SAFEARRAY* psa = SafeArrayCreateVector(VT_R8, 0, 4);
  void* data;
  ASSERT_EQ(SafeArrayAccessData(psa, &data), S_OK);
  EXPECT_EQ(psa->cLocks, 1u);
  // The refusal must leave the array whole, since the same descriptor is used by the calls that
  // follow.
  EXPECT_EQ(SafeArrayDestroy(psa), DISP_E_ARRAYISLOCKED);
  VARIANT v;
  v.vt = VT_ARRAY | VT_R8;
  v.parray = psa;
  // Clearing the variant runs into the same lock and fails, leaving v still holding the array for
  // the second attempt.
  EXPECT_EQ(VariantClear(&v), DISP_E_ARRAYISLOCKED);
  ASSERT_EQ(SafeArrayUnaccessData(psa), S_OK);
  // The lock count is already back at zero, so an unmatched unlock is an error and must not wrap
  // the count.
  EXPECT_EQ(SafeArrayUnaccessData(psa), E_UNEXPECTED);
  // This successful clear is what frees the array; a separate SafeArrayDestroy would free it
  // twice.
  EXPECT_EQ(VariantClear(&v), S_OK);
}

TEST(SafeArray, BytesOfAString) {
  BSTR s = SysAllocString(u"AB");
  SAFEARRAY* psa = nullptr;
  ASSERT_EQ(VectorFromBstr(s, &psa), S_OK);
  VARTYPE vt;
  ASSERT_EQ(SafeArrayGetVartype(psa, &vt), S_OK);
  EXPECT_EQ(vt, VT_UI1);
  // Two UTF-16 units of two bytes each make 4 bytes, without the terminator; the low byte of each
  // unit comes first, so 'A' is followed by 0.
  EXPECT_EQ(psa->rgsabound[0].cElements, 4u);
  EXPECT_EQ(static_cast<uint8_t*>(psa->pvData)[0], 'A');
  EXPECT_EQ(static_cast<uint8_t*>(psa->pvData)[1], 0);
  BSTR back = nullptr;
  ASSERT_EQ(BstrFromVector(psa, &back), S_OK);
  EXPECT_EQ(std::u16string(back), u"AB");
  SysFreeString(back);
  SysFreeString(s);
  SafeArrayDestroy(psa);
  // The element type is right here, so the refusal comes from the second dimension.
  SAFEARRAYBOUND b[2] = {{2, 0}, {2, 0}};
  SAFEARRAY* two = SafeArrayCreate(VT_UI1, 2, b);
  EXPECT_EQ(BstrFromVector(two, &back), E_INVALIDARG);
  SafeArrayDestroy(two);
  // A type that arrays cannot hold and a dimension count of zero both give a null array rather
  // than an error code.
  EXPECT_EQ(SafeArrayCreate(VT_LPSTR, 1, b), nullptr);
  EXPECT_EQ(SafeArrayCreate(VT_I4, 0, b), nullptr);
}
