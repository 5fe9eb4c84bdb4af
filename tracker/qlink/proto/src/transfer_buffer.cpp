// TransferBuffer: the byte buffer of one file transfer.
#include "qlinkproto/transfer_buffer.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace qlink {

namespace {
// Holds the bytes of one transfer, either in storage of its own that can be written or as a
// read-only view of the caller's bytes, which must outlive it. One cursor and one length serve all
// uses: lines are read from the cursor, text and records are appended at the length, and raw input
// and output go through freeSpace() with commit() and unsent() with advance(). Line reading skips
// any run of line ends first, so blank lines are never returned.
bool isLineEnd(uint8_t c) { return c == '\r' || c == '\n' || c == 0x1A || c == 0; }
}  // namespace

TransferBuffer::TransferBuffer(uint32_t capacity) {
  try {
    storage_.assign(capacity, 0);
    base_ = storage_.data();
    capacity_ = capacity;
    writable_ = true;
  } catch (const std::bad_alloc&) {
    // Without storage the buffer stays unwritable with a null base, and the calls report no data
    // or failure.
    base_ = nullptr;
  }
}

TransferBuffer::TransferBuffer(const void* bytes, uint32_t length)
    : base_(const_cast<uint8_t*>(static_cast<const uint8_t*>(bytes))),
      writable_(false),
      length_(bytes ? length : 0),
      capacity_(bytes ? length : 0) {}

void TransferBuffer::reset() {
  cursor_ = 0;
  length_ = writable_ ? 0 : length_;
  recordSize_ = 0;
}

void TransferBuffer::rewind() { cursor_ = 0; }

int32_t TransferBuffer::nextLineLength() {
  if (!base_) return 0;
  while (cursor_ < length_ && isLineEnd(base_[cursor_])) ++cursor_;
  uint32_t end = cursor_;
  while (end < length_ && !isLineEnd(base_[end])) ++end;
  return static_cast<int32_t>(end - cursor_);
}

int32_t TransferBuffer::readLine(char* destination, int32_t size) {
  const int32_t n = nextLineLength();
  if (n == 0 || !destination || size <= 0) return -1;
  const int32_t copy = std::min(n, size - 1);
  std::memcpy(destination, base_ + cursor_, static_cast<size_t>(copy));
  destination[copy] = '\0';
  // A line longer than the destination is not skipped: the cursor stops inside it and the next
  // call returns the rest.
  cursor_ += static_cast<uint32_t>(copy);
  return copy;
}

int TransferBuffer::appendText(const char* text) {
  if (!writable_ || !base_ || !text) return -1;
  const size_t n = std::strlen(text);
  // Equality is refused too, which leaves room for the closing zero that is copied but not counted
  // in the length.
  if (static_cast<uint64_t>(length_) + n >= capacity_) return -1;
  std::memcpy(base_ + length_, text, n + 1);
  length_ += static_cast<uint32_t>(n);
  return 0;
}

int TransferBuffer::appendRecord(const void* record) {
  if (!writable_ || !base_ || (!record && recordSize_ != 0)) return -1;
  // The last byte is kept free here as well: 40 bytes of capacity take one 20-byte record, not
  // two.
  if (static_cast<uint64_t>(length_) + recordSize_ >= capacity_) return -1;
  if (recordSize_) std::memcpy(base_ + length_, record, recordSize_);
  length_ += recordSize_;
  return 0;
}

void TransferBuffer::consume(uint32_t n) {
  if (!writable_) {
    cursor_ = std::min(length_, cursor_ + n);
    return;
  }
  if (n >= length_) {
    // reset() clears the record size, but emptying the buffer must not end record mode.
    const uint32_t keep = recordSize_;
    reset();
    recordSize_ = keep;
    return;
  }
  std::memmove(base_, base_ + n, length_ - n);
  length_ -= n;
  cursor_ = cursor_ > n ? cursor_ - n : 0;
}

int32_t TransferBuffer::freeSpace(uint8_t** at) {
  if (!writable_ || !base_) {
    if (at) *at = nullptr;
    return 0;
  }
  if (at) *at = base_ + cursor_;
  const uint32_t used = std::max(length_, cursor_);
  return static_cast<int32_t>(capacity_ - std::min(capacity_, used));
}

void TransferBuffer::commit(int32_t n) {
  if (!writable_) return;
  if (n >= 0) {
    const uint32_t room = capacity_ - std::min(capacity_, std::max(length_, cursor_));
    const uint32_t add = std::min(static_cast<uint32_t>(n), room);
    length_ += add;
    cursor_ += add;
  } else {
    // Widened before negation, since the smallest 32-bit value has no positive counterpart.
    const uint32_t sub = static_cast<uint32_t>(-static_cast<int64_t>(n));
    length_ = length_ > sub ? length_ - sub : 0;
    cursor_ = cursor_ > sub ? cursor_ - sub : 0;
  }
}

int32_t TransferBuffer::unsent(const uint8_t** at) const {
  if (at) *at = base_ ? base_ + cursor_ : nullptr;
  return cursor_ < length_ ? static_cast<int32_t>(length_ - cursor_) : 0;
}

void TransferBuffer::advance(int32_t n) {
  if (n <= 0) return;
  cursor_ = std::min(length_, cursor_ + static_cast<uint32_t>(n));
}

}  // namespace qlink
