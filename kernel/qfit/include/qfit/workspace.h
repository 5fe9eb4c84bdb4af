// Work arrays of the fits for C++ callers (Qfit32, Qshape32): point-sized blocks that a thread
// keeps between steps and between fits, so that a fit of many points does not fault in fresh
// pages at each set-up and step. A thread keeps the returned blocks up to kWorkCacheBytes plus
// the blocks it has out (the open fits' own arrays): a step's scratch stays for the next step of
// even the largest fit. Between fits at most kWorkCacheBytes (192 MB) stays per thread that ran
// fits: the arrays of a sphere, plane or tube fit of 10^6 points (130-180 MB), most of a cone
// fit's; beyond it the oldest blocks go first, passing over a large one while younger ones make
// up the excess. Blocks smaller than kWorkCacheMinBytes go straight back to the heap; blocks of
// kWorkHugeBytes or more are mapped on their own and ask the system for large pages.
#pragma once
#include <cstddef>

namespace qfit {

inline constexpr std::size_t kWorkCacheBytes = std::size_t{192} << 20;
inline constexpr std::size_t kWorkCacheMinBytes = std::size_t{64} << 10;
inline constexpr std::size_t kWorkHugeBytes = std::size_t{2} << 20;

// A block of at least bytes (never null: out of memory aborts as Qfit32's allocations do), zeroed
// when zeroed is true, aligned for any scalar. Give it back with giveWork.
void* takeWork(std::size_t bytes, bool zeroed);
// takeWork without zeroing that returns null when memory runs out.
void* tryTakeWork(std::size_t bytes) noexcept;
// Returns a block of takeWork or tryTakeWork (null is ignored), from any thread.
void giveWork(void* block) noexcept;
// The bytes of the blocks the calling thread keeps.
std::size_t keptWorkBytes() noexcept;

template <class T>
T* takeWorkArray(std::size_t count, bool zeroed) {
  return static_cast<T*>(takeWork(count * sizeof(T), zeroed));
}

}  // namespace qfit
