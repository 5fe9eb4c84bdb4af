// The raw probe slots of comsrv_auto: the words each slot received, logged to the server's probe log.
#pragma once
#include <initializer_list>

#include "comsrv_slots.h"
#include "probe_log.h"

namespace comsrv {

// Hands the words each slot received to one helper, which logs them as raw bytes under the slot's
// name and returns a code carrying their count. The log is borrowed, so it must outlive this
// object.
class ProbeSlots : public IProbeSlots {
 public:
  explicit ProbeSlots(ProbeLog* log) : log_(log) {}
  win::HRESULT STDMETHODCALLTYPE Words1(uint32_t a) override { return words("Words1", {a}); }
  win::HRESULT STDMETHODCALLTYPE Words2(uint32_t a, uint32_t b) override { return words("Words2", {a, b}); }
  win::HRESULT STDMETHODCALLTYPE Words3(uint32_t a, uint32_t b, uint32_t c) override {
    return words("Words3", {a, b, c});
  }
  win::HRESULT STDMETHODCALLTYPE Words4(uint32_t a, uint32_t b, uint32_t c, uint32_t d) override {
    return words("Words4", {a, b, c, d});
  }
  win::HRESULT STDMETHODCALLTYPE Words5(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e) override {
    return words("Words5", {a, b, c, d, e});
  }
  win::HRESULT STDMETHODCALLTYPE Words6(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e,
                                        uint32_t f) override {
    return words("Words6", {a, b, c, d, e, f});
  }

 private:
  // The array holds six words, as many as the widest slot passes. Bytes are logged in host order:
  // on a little-endian machine 0x11223344 appears as 44332211.
  win::HRESULT words(const char* name, std::initializer_list<uint32_t> w) {
    uint32_t bytes[6];
    size_t n = 0;
    for (uint32_t x : w) bytes[n++] = x;
    log_->add(name, bytes, n * 4);
    // A success code, as the top bit is clear: three words give 0x00040003.
    return static_cast<win::HRESULT>(0x00040000 + n);
  }
  ProbeLog* log_;
};

}  // namespace comsrv
