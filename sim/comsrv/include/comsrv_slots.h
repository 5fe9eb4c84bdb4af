// comsrv_auto's interface of raw probe slots: each takes 1 to 6 stack words and logs them.
#pragma once
#include "win/oleauto.h"

namespace comsrv {

inline constexpr win::IID IID_IProbeSlots = {0x6A1C0E20, 0x53B7, 0x4E0A, {0x9C, 0x41, 0x1B, 0x2D, 0x60, 0x00, 0x00, 0x34}};

// Slot 3 + k - 1 takes k words (after this) and logs them as "Words<k>" with their bytes; each
// returns 0x00040000 + k. Calling a slot with another count of bytes breaks its stack frame.
struct IProbeSlots : win::IUnknown {
  virtual win::HRESULT STDMETHODCALLTYPE Words1(uint32_t) = 0;
  virtual win::HRESULT STDMETHODCALLTYPE Words2(uint32_t, uint32_t) = 0;
  virtual win::HRESULT STDMETHODCALLTYPE Words3(uint32_t, uint32_t, uint32_t) = 0;
  virtual win::HRESULT STDMETHODCALLTYPE Words4(uint32_t, uint32_t, uint32_t, uint32_t) = 0;
  virtual win::HRESULT STDMETHODCALLTYPE Words5(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) = 0;
  virtual win::HRESULT STDMETHODCALLTYPE Words6(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) = 0;
};

}  // namespace comsrv
