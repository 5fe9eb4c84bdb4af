// Byte buffer of one file transfer: receive into it, read lines or records from it, send it.
#pragma once
#include <cstdint>
#include <vector>

namespace qlink {

class TransferBuffer {
 public:
  // Owned storage of capacity bytes (a failed allocation leaves base() null).
  explicit TransferBuffer(uint32_t capacity);
  // Read view of caller-owned bytes that hold length bytes; never appended to.
  TransferBuffer(const void* bytes, uint32_t length);
  TransferBuffer(const TransferBuffer&) = delete;
  TransferBuffer& operator=(const TransferBuffer&) = delete;

  void reset();   // cursor to base, length 0, record size 0
  void rewind();  // cursor to base
  void setRecordSize(uint32_t n) { recordSize_ = n; }
  uint32_t recordSize() const { return recordSize_; }

  // Skips line ends (CR, LF, Ctrl-Z, NUL) at the cursor, then counts the next line's characters.
  int32_t nextLineLength();
  // Copies the next line (at most size - 1 characters) and a terminator; -1 when no line is left.
  int32_t readLine(char* destination, int32_t size);

  const uint8_t* contents() const { return length_ ? base_ : nullptr; }
  // Appends text and its terminator (the terminator is not counted); -1 when length + text
  // length would reach the capacity.
  int appendText(const char* text);
  // Appends recordSize bytes; -1 when length + record size would reach the capacity.
  int appendRecord(const void* record);
  uint32_t length() const { return length_; }
  uint32_t capacity() const { return capacity_; }
  // Drops the first n bytes; n >= length resets the buffer (keeping the record size).
  void consume(uint32_t n);
  const uint8_t* base() const { return base_; }
  bool owns() const { return writable_; }
  uint32_t cursorOffset() const { return cursor_; }

  // Receiving: free space at the cursor, then commit the bytes received.
  int32_t freeSpace(uint8_t** at);
  void commit(int32_t n);
  // Sending: bytes not yet sent from the cursor, then advance past the bytes sent.
  int32_t unsent(const uint8_t** at) const;
  void advance(int32_t n);

 private:
  std::vector<uint8_t> storage_;
  uint8_t* base_ = nullptr;
  bool writable_ = false;
  uint32_t cursor_ = 0;
  uint32_t length_ = 0;
  uint32_t capacity_ = 0;
  uint32_t recordSize_ = 0;
};

}  // namespace qlink
