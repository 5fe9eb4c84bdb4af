// Random fields written by the bit writer read back by the bit reader of the same kind, against
// an independent packer; rings fed and taken from other threads through the lock callbacks.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "vorn/engine/bit_reader.h"
#include "vorn/engine/bit_writer.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Op {
  enum Kind { Field, Run, Array } kind;
  uint32_t n;       // field bits, run bytes
  uint32_t value;   // field or run value
  Bytes array;
};

bool stuffedKind(uint32_t kind) { return kind == 1 || kind == 2; }

// Random operations; stuffing kinds get no 0xFF in whole bytes (the reader would take a
// following 0x00 for stuffing, as in JPEG entropy data). Ends aligned with zero padding so that
// a ring reader can fill its cache beyond the last field.
std::vector<Op> randomOps(std::mt19937& rng, uint32_t kind, int count) {
  std::vector<Op> ops;
  auto byte = [&] {
    uint8_t b = static_cast<uint8_t>(rng());
    return (stuffedKind(kind) && b == 0xFF) ? uint8_t{0xFE} : b;
  };
  for (int i = 0; i < count; ++i) {
    const uint32_t pick = rng() % 10;
    if (pick < 7) {
      const uint32_t n = 1 + rng() % 24;
      // Runs of ones make 0xFF bytes likely in the fields.
      const uint32_t v = (rng() % 4 == 0) ? 0xFFFFFFu : static_cast<uint32_t>(rng());
      ops.push_back({Op::Field, n, v & ((1u << n) - 1), {}});
    } else if (pick < 9) {
      const uint32_t n = 1 + rng() % 4;
      uint32_t v = 0;
      for (uint32_t k = 0; k < n; ++k) v = (v << 8) | byte();
      ops.push_back({Op::Run, n, v, {}});
    } else {
      Bytes a(1 + rng() % 20);
      for (auto& b : a) b = byte();
      ops.push_back({Op::Array, 0, 0, a});
    }
  }
  ops.push_back({Op::Run, 4, 0, {}});
  ops.push_back({Op::Run, 4, 0, {}});
  return ops;
}

// The expected bytes, packed bit by bit; with stuffing a 0x00 follows every 0xFF that a field
// completes, never one of a run or an array.
Bytes pack(const std::vector<Op>& ops, bool stuff) {
  Bytes out;
  uint32_t acc = 0, bits = 0;
  auto flush = [&](bool fromField) {
    out.push_back(static_cast<uint8_t>(acc));
    if (fromField && stuff && acc == 0xFF) out.push_back(0);
    acc = bits = 0;
  };
  auto align = [&] {
    if (bits) {
      acc <<= 8 - bits;
      flush(false);
    }
  };
  for (const Op& op : ops) {
    if (op.kind == Op::Field) {
      for (uint32_t i = op.n; i-- > 0;) {
        acc = (acc << 1) | ((op.value >> i) & 1u);
        if (++bits == 8) flush(true);
      }
    } else if (op.kind == Op::Run) {
      align();
      for (uint32_t k = op.n; k-- > 0;) {
        acc = (op.value >> (8 * k)) & 0xFF;
        flush(false);
      }
    } else {
      align();
      out.insert(out.end(), op.array.begin(), op.array.end());
    }
  }
  align();
  return out;
}

void write(BitWriter* w, const std::vector<Op>& ops) {
  for (const Op& op : ops) {
    if (op.kind == Op::Field) {
      ASSERT_EQ(BitWriter_PutBits(w, op.n, op.value), 0);
    } else {
      ASSERT_EQ(BitWriter_AlignZero(w), 0);
      if (op.kind == Op::Run) {
        ASSERT_EQ(BitWriter_PutBytes(w, op.n, op.value), 0);
      } else {
        ASSERT_EQ(BitWriter_PutArray(w, op.array.data(), static_cast<uint32_t>(op.array.size())), 0);
      }
    }
  }
  ASSERT_EQ(BitWriter_AlignZero(w), 0);
}

uint32_t readField(BitReader* r, uint32_t kind, uint32_t n) {
  if (!stuffedKind(kind)) {
    uint32_t v = 0;
    EXPECT_EQ(BitReader_Read(r, n, &v), 0);
    return v >> (32 - n);
  }
  // The stuffing kinds show 16 bits at a time.
  uint32_t v = 0;
  while (n > 0) {
    const uint32_t take = n < 16 ? n : 16;
    v = (v << take) | (BitReader_Show(r) >> (16 - take));
    EXPECT_EQ(BitReader_Skip(r, take), 0);
    n -= take;
  }
  return v;
}

// Reads every operation but the two padding runs.
void readBack(BitReader* r, uint32_t kind, const std::vector<Op>& ops) {
  ASSERT_EQ(BitReader_Load(r), 0);
  for (size_t i = 0; i + 2 < ops.size(); ++i) {
    const Op& op = ops[i];
    if (op.kind == Op::Field) {
      ASSERT_EQ(readField(r, kind, op.n), op.value) << "op " << i;
      continue;
    }
    ASSERT_EQ(BitReader_Align(r), 0);
    if (op.kind == Op::Run) {
      ASSERT_EQ(readField(r, kind, 8 * op.n), op.value) << "op " << i;
    } else {
      Bytes got(op.array.size());
      ASSERT_EQ(BitReader_CopyOut(r, got.data(), static_cast<uint32_t>(got.size())), 0);
      ASSERT_EQ(got, op.array) << "op " << i;
    }
  }
}

BitStreamDesc desc(uint32_t kind, uint32_t ringSize, uint32_t retries) {
  BitStreamDesc d{};
  d.version = kBitStreamVersion;
  d.kind = kind;
  d.ringSize = ringSize;
  d.retries = retries;
  return d;
}

TEST(BitRoundTrip, LinearKinds) {
  for (uint32_t kind : {1u, 3u}) {
    for (uint32_t seed = 1; seed <= 20; ++seed) {
      std::mt19937 rng(seed * 7919 + kind);
      const auto ops = randomOps(rng, kind, 300);
      const Bytes want = pack(ops, stuffedKind(kind));
      BitStreamDesc d = desc(kind, 0, 0);
      BitWriter* w = nullptr;
      ASSERT_EQ(BitWriter_Open(&w, &d), 0);
      Bytes buffer(want.size() + 64);
      ASSERT_EQ(BitWriter_SetBuffer(w, buffer.data(), static_cast<uint32_t>(buffer.size())), 0);
      write(w, ops);
      buffer.resize(BitWriter_GetCount(w));
      ASSERT_EQ(buffer, want) << "kind " << kind << " seed " << seed;
      BitReader* r = nullptr;
      ASSERT_EQ(BitReader_Open(&r, &d), 0);
      ASSERT_EQ(BitReader_Attach(r, buffer.data(), static_cast<uint32_t>(buffer.size())), 0);
      readBack(r, kind, ops);
      BitReader_Close(&r);
      BitWriter_Close(&w);
    }
  }
}

// Set when the reading side failed, so that the other threads give up instead of waiting.
std::atomic<bool> gAbort{false};

int32_t yieldAndWait(void*) {
  std::this_thread::yield();
  return gAbort ? 1 : 0;
}
void lockMutex(void* m) { static_cast<std::mutex*>(m)->lock(); }
void unlockMutex(void* m) { static_cast<std::mutex*>(m)->unlock(); }

// A producer thread writes into a small writer ring; a mover thread takes random chunks from it
// and feeds them into a small reader ring; the test's thread reads. Both rings wait by yielding.
TEST(BitRoundTrip, RingKindsAcrossThreads) {
  for (uint32_t kind : {2u, 4u}) {
    for (uint32_t seed = 1; seed <= 6; ++seed) {
      std::mt19937 rng(seed * 104729 + kind);
      const auto ops = randomOps(rng, kind, 400);
      const Bytes want = pack(ops, stuffedKind(kind));
      std::mutex writerLock, readerLock;
      BitStreamDesc wd = desc(kind, 64, 0xFFFFFFFFu);
      wd.wait = yieldAndWait;
      wd.lock = lockMutex;
      wd.unlock = unlockMutex;
      wd.lockUserData = &writerLock;
      BitStreamDesc rd = wd;
      rd.lockUserData = &readerLock;
      BitWriter* w = nullptr;
      BitReader* r = nullptr;
      ASSERT_EQ(BitWriter_Open(&w, &wd), 0);
      ASSERT_EQ(BitReader_Open(&r, &rd), 0);
      std::atomic<bool> written{false};
      std::thread producer([&] {
        write(w, ops);
        written = true;
      });
      Bytes moved;
      std::thread mover([&, chunkSeed = seed] {
        std::mt19937 chunks(chunkSeed);
        while (moved.size() < want.size() && !gAbort) {
          const uint32_t held = BitWriter_GetCount(w) - static_cast<uint32_t>(moved.size());
          if (held == 0) {
            std::this_thread::yield();
            continue;
          }
          const uint32_t n = 1 + chunks() % (held < 24 ? held : 24);
          uint8_t buf[24];
          ASSERT_EQ(BitWriter_Take(w, buf, n), 0);
          while (BitReader_Feed(r, buf, n) != 0 && !gAbort) std::this_thread::yield();  // ring full
          moved.insert(moved.end(), buf, buf + n);
        }
      });
      readBack(r, kind, ops);
      if (HasFatalFailure()) gAbort = true;
      producer.join();
      mover.join();
      EXPECT_TRUE(written);
      EXPECT_EQ(moved, want) << "kind " << kind << " seed " << seed;
      BitReader_Close(&r);
      BitWriter_Close(&w);
    }
  }
}

}  // namespace
