// Pictures: type and handle; an owned bitmap goes to the drawing layer's hook once, at the final release.
#include <gtest/gtest.h>

#include <vector>

#include "win/olectl.h"

using namespace win;

namespace {

// The hook is a plain function pointer with no state of its own, so calls are collected here; a
// test that counts them has to empty the vector first.
std::vector<std::pair<int16_t, void*>> deleted;
void record(int16_t type, void* handle) { deleted.emplace_back(type, handle); }

TEST(Picture, OwnedBitmapDeletedOnce) {
  deleted.clear();
  vorn::com::setPictureHandleDeleter(record);
  PICTDESC d{};
  d.cbSizeofstruct = sizeof d;
  d.picType = PICTYPE_BITMAP;
  d.bmp.hbitmap = reinterpret_cast<HBITMAP>(static_cast<uintptr_t>(0x1234));
  IPicture* pic = nullptr;
  ASSERT_EQ(OleCreatePictureIndirect(&d, IID_IPicture, TRUE, reinterpret_cast<void**>(&pic)), S_OK);
  int16_t type = 0;
  OLE_HANDLE h = 0;
  EXPECT_EQ(pic->get_Type(&type), S_OK);
  EXPECT_EQ(type, PICTYPE_BITMAP);
  EXPECT_EQ(pic->get_Handle(&h), S_OK);
  EXPECT_EQ(h, 0x1234u);
  // An extra reference taken and dropped brings the count back to one, so the hook must still be
  // silent; only the next Release ends the picture.
  pic->AddRef();
  pic->Release();
  EXPECT_TRUE(deleted.empty());
  pic->Release();
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0].first, PICTYPE_BITMAP);
  EXPECT_EQ(deleted[0].second, reinterpret_cast<void*>(static_cast<uintptr_t>(0x1234)));

  // Not owned: left to the caller.
  ASSERT_EQ(OleCreatePictureIndirect(&d, IID_IPicture, FALSE, reinterpret_cast<void**>(&pic)), S_OK);
  // The size stays at 1 from the owned picture above, because fOwn was FALSE here.
  pic->Release();
  EXPECT_EQ(deleted.size(), 1u);
  // Unhook before leaving, or pictures released by later tests would still land in the vector.
  vorn::com::setPictureHandleDeleter(nullptr);
}

TEST(Picture, BadDescriptionsRefused) {
  PICTDESC d{};
  // One byte short of the full structure is enough for refusal, even though the type is valid.
  d.cbSizeofstruct = sizeof d - 1;
  d.picType = PICTYPE_BITMAP;
  // A non-null start value makes the null check below prove that the failed call wrote to the
  // output.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(OleCreatePictureIndirect(&d, IID_IPicture, FALSE, &out), E_INVALIDARG);
  EXPECT_EQ(out, nullptr);
  d.cbSizeofstruct = sizeof d;
  d.picType = 9;
  EXPECT_EQ(OleCreatePictureIndirect(&d, IID_IPicture, FALSE, &out), E_INVALIDARG);
  IPicture* pic = nullptr;
  ASSERT_EQ(OleCreatePictureIndirect(nullptr, IID_IPicture, FALSE, reinterpret_cast<void**>(&pic)), S_OK);
  int16_t type = 0;
  pic->get_Type(&type);
  EXPECT_EQ(type, PICTYPE_UNINITIALIZED);
  pic->Release();
  EXPECT_EQ(OleCreatePictureIndirect(nullptr, IID_IDispatch, FALSE, &out), E_NOINTERFACE);
}

}  // namespace
