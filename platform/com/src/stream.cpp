// A growable memory IStream (CreateStreamOnHGlobal without a global block).
#include <cstring>
#include <vector>

#include "marshal_internal.h"
#include "unknown_impl.h"

namespace vorn::com {
namespace {

using namespace win;

// Keeps a byte vector and one position that Read, Write, Seek and CopyTo share, and presents them
// as a COM stream that grows on demand. The position may lie beyond the end: reading there yields
// nothing, and writing there extends the buffer first. The bytes may include marshalled
// references, so destruction hands whatever is left to discardTokensIn. Clone copies both the
// buffer and the position, so the two streams then move and change independently.
class MemStream final : public UnknownImpl<MemStream, IStream, IID_ISequentialStream, IID_IStream> {
 public:
  // Deleted by its last Release only.
  ~MemStream() { discardTokensIn(data_); }  // a reference marshalled into it and never read
  HRESULT STDMETHODCALLTYPE Read(void* pv, ULONG cb, ULONG* read) override {
    if (!pv && cb) return STG_E_INVALIDPOINTER;
    size_t n = pos_ < data_.size() ? std::min<size_t>(cb, data_.size() - pos_) : 0;
    if (n) std::memcpy(pv, data_.data() + pos_, n);
    pos_ += n;
    if (read) *read = static_cast<ULONG>(n);
    // A short read is still a success code. With 10 bytes stored and the position at 8, asking for
    // 4 copies 2, reports 2 and returns S_FALSE.
    return n == cb ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Write(const void* pv, ULONG cb, ULONG* written) override {
    if (!pv && cb) return STG_E_INVALIDPOINTER;
    // Resizing zero-fills the gap that a Seek past the end leaves. With 4 bytes stored and the
    // position at 10, writing 2 gives a size of 12 with bytes 4 to 9 zero.
    if (pos_ + cb > data_.size()) data_.resize(pos_ + cb);
    if (cb) std::memcpy(data_.data() + pos_, pv, cb);
    pos_ += cb;
    if (written) *written = cb;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPos) override {
    int64_t base = origin == STREAM_SEEK_SET ? 0
                   : origin == STREAM_SEEK_CUR ? static_cast<int64_t>(pos_)
                   : origin == STREAM_SEEK_END ? static_cast<int64_t>(data_.size())
                                               : -1;
    // The -1 marks an unknown origin. Both error checks come before pos_ is assigned, so a failed
    // Seek leaves the position alone.
    if (base < 0) return STG_E_INVALIDFUNCTION;
    int64_t to = base + move.QuadPart;
    if (to < 0) return STG_E_INVALIDFUNCTION;
    pos_ = static_cast<size_t>(to);
    if (newPos) newPos->QuadPart = pos_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER size) override {
    // The position stays put, so after shrinking it can lie past the end, which Read treats as end
    // of data.
    data_.resize(static_cast<size_t>(size.QuadPart));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CopyTo(IStream* to, ULARGE_INTEGER cb, ULARGE_INTEGER* read,
                                   ULARGE_INTEGER* written) override {
    if (!to) return STG_E_INVALIDPOINTER;
    size_t n = pos_ < data_.size() ? std::min<uint64_t>(cb.QuadPart, data_.size() - pos_) : 0;
    ULONG w = 0;
    HRESULT hr = to->Write(data_.data() + pos_, static_cast<ULONG>(n), &w);
    pos_ += n;
    if (read) read->QuadPart = n;
    if (written) written->QuadPart = w;
    return hr;
  }
  HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Revert() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
    return STG_E_INVALIDFUNCTION;
  }
  HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
    return STG_E_INVALIDFUNCTION;
  }
  HRESULT STDMETHODCALLTYPE Stat(STATSTG* stat, DWORD) override {
    if (!stat) return STG_E_INVALIDPOINTER;
    *stat = STATSTG{};
    stat->type = STGTY_STREAM;
    stat->cbSize.QuadPart = data_.size();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Clone(IStream** copy) override {
    if (!copy) return STG_E_INVALIDPOINTER;
    auto* s = new MemStream;
    s->data_ = data_;  // a token in it stays one-time: whichever copy is read first takes it
    s->pos_ = pos_;
    *copy = s;
    return S_OK;
  }

 private:
  std::vector<uint8_t> data_;
  size_t pos_ = 0;
};

}  // namespace
}  // namespace vorn::com

namespace win {

HRESULT CreateStreamOnHGlobal(void* global, BOOL, LPSTREAM* stream) {
  if (!stream) return E_INVALIDARG;
  *stream = nullptr;
  // The buffer is the stream's own vector, so a caller's memory handle is refused, with the result
  // already null.
  if (global) return E_INVALIDARG;
  *stream = new vorn::com::MemStream;
  return S_OK;
}

}  // namespace win
