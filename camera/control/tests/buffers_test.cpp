// Packet blocks, queue pairs, block queues, node lists and frame slots.
#include "vorn/control/buffers.h"

#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "win/clock.h"

namespace vorn::control {
namespace {

// Checks the packet-buffer primitives one by one and then together: a linked list, a block laid
// out in one allocation, a growing buffer, a frame slot, and the queues that circulate blocks. The
// queue-pair tests send blocks from the free queue to the full queue and back, so the blocks in
// all places together must stay at 20. The single-threaded tests pin return codes and order, and
// the last one repeats the accounting with two producers and one consumer. Pair owns what the
// setup call creates and releases it when a queue-pair test ends.
TEST(NodeList, KeepsPushOrderAndPopsEmptyAsNull) {
  NodeList l{};
  EXPECT_EQ(NodeList_Pop(&l), nullptr);
  EXPECT_EQ(l.first, nullptr);
  EXPECT_EQ(l.last, nullptr);
  EXPECT_EQ(l.count, 0u);
  ListNode n[3] = {};
  for (ListNode& x : n) NodeList_Push(&l, &x);
  EXPECT_EQ(l.count, 3u);
  EXPECT_EQ(n[1].prev, &n[0]);
  EXPECT_EQ(n[1].next, &n[2]);
  for (ListNode& x : n) EXPECT_EQ(NodeList_Pop(&l), &x);
  EXPECT_EQ(NodeList_Pop(&l), nullptr);
  EXPECT_EQ(l.first, nullptr);
  EXPECT_EQ(l.last, nullptr);
  EXPECT_EQ(l.count, 0u);
}

TEST(Block, LayoutInOneAllocation) {
  MediaBuffer* b = nullptr;
  EXPECT_EQ(Block_Create(nullptr, 4, 1460, 8), -2);
  ASSERT_EQ(Block_Create(&b, sizeof(MediaPacketInfo), kPacketDataSize, kPacketTailSize), 0);
  EXPECT_EQ(b->data, b->start);
  // Capacity is payload plus tail, 1460 + 8 = 1468, while length starts at 0 because the block
  // holds no packet yet.
  EXPECT_EQ(b->capacity, 1468u);
  EXPECT_EQ(b->length, 0u);
  const BlockSizes* s = Block_Sizes(b);
  EXPECT_EQ(s->dataSize, 1460u);
  EXPECT_EQ(s->tailSize, 8u);
  EXPECT_EQ(s->infoSize, sizeof(MediaPacketInfo));
  const auto* base = reinterpret_cast<uint8_t*>(b);
  EXPECT_GT(reinterpret_cast<uint8_t*>(b->info), reinterpret_cast<const uint8_t*>(s));
  // Greater-or-equal leaves room for alignment padding between the info record and the packet
  // bytes.
  EXPECT_GE(b->start, reinterpret_cast<uint8_t*>(b->info) + s->infoSize);
  EXPECT_LT(b->start, base + 128);
  for (uint32_t i = 0; i < b->capacity; ++i) ASSERT_EQ(b->start[i], 0);
  b->start[1467] = 1;  // the whole capacity is ours (ASan checks)
  EXPECT_EQ(Block_Destroy(&b), 0);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(Block_Destroy(&b), -1);
}

TEST(Buffer, GrowKeepsContentsAndNeverShrinks) {
  GrowBuffer g{};
  ASSERT_TRUE(Buffer_Grow(&g, 4));
  std::memcpy(g.memory, "abcd", 4);
  ASSERT_TRUE(Buffer_Grow(&g, 1000));
  EXPECT_EQ(g.capacity, 1000u);
  EXPECT_EQ(std::memcmp(g.memory, "abcd", 4), 0);
  uint8_t* before = g.memory;
  // A request below the present capacity succeeds without moving the memory, so pointers into it
  // stay valid.
  EXPECT_TRUE(Buffer_Grow(&g, 10));
  EXPECT_EQ(g.memory, before);
  EXPECT_EQ(g.capacity, 1000u);
  Alloc_Free(&g.memory);
  EXPECT_EQ(g.memory, nullptr);
  Alloc_Free(&g.memory);  // null is accepted
}

TEST(Slot, SwapExchangesAllFourFields) {
  uint8_t x, y;
  FrameSlot a{&x, 1, 2, 1}, b{&y, 3, 4, 0};
  Slot_Swap(&a, &b);
  EXPECT_EQ(a.buffer, &y);
  EXPECT_EQ(a.capacity, 3u);
  EXPECT_EQ(a.length, 4u);
  EXPECT_EQ(a.inProgress, 0u);
  EXPECT_EQ(b.buffer, &x);
  EXPECT_EQ(b.inProgress, 1u);
}

// The queues go before the blocks because they hold pointers to them. Entries still null after a
// failed setup do no harm, since Block_Destroy answers -1 for them.
struct Pair {
  MsgQueue* full = nullptr;
  MsgQueue* free = nullptr;
  BlockQueue* blockQueue = nullptr;
  MediaBuffer* blocks[20] = {};
  ~Pair() {
    Queue_Destroy(&full);
    Queue_Destroy(&free);
    // Emptying also clears the pointer, as the Codes test shows, so no separate destroy follows.
    if (blockQueue) BlockQueue_Empty(&blockQueue);
    for (MediaBuffer*& b : blocks) Block_Destroy(&b);
  }
};

TEST(QueuePair, SecondSetupRefillsTheFreeQueue) {
  Pair p;
  ASSERT_EQ(QueuePair_Setup(&p.full, &p.free, &p.blockQueue, 20, 20, 4, p.blocks, true), 0);
  EXPECT_EQ(MsgQueue_GetCount(p.free), 20);
  EXPECT_EQ(MsgQueue_GetCount(p.full), 0);
  ASSERT_NE(p.blockQueue, nullptr);
  // Two blocks in flight in the full queue, one parked in the block queue, one held.
  MediaBuffer* b[4];
  for (MediaBuffer*& x : b) ASSERT_EQ(Queue_GetBlock(p.free, &x, 0), 0);
  Queue_PutBlock(p.full, b[0]);
  Queue_PutBlock(p.full, b[1]);
  ASSERT_EQ(BlockQueue_Put(p.blockQueue, nullptr, b[2]), 0);
  Queue_PutBlock(p.free, b[3]);
  // 20 less 4 taken plus 1 returned is 17; the other three are two in the full queue and one in
  // the block queue.
  EXPECT_EQ(MsgQueue_GetCount(p.free), 17);
  MsgQueue* fullBefore = p.full;
  // All pointers are already set, so this call has to gather the scattered blocks back into the
  // free queue instead of creating anything.
  ASSERT_EQ(QueuePair_Setup(&p.full, &p.free, &p.blockQueue, 20, 20, 4, p.blocks, true), 0);
  EXPECT_EQ(p.full, fullBefore);  // nothing made anew
  EXPECT_EQ(MsgQueue_GetCount(p.full), 0);
  EXPECT_EQ(MsgQueue_GetCount(p.free), 20);
  EXPECT_EQ(BlockQueue_Count(p.blockQueue), 0);
  std::set<MediaBuffer*> seen;
  // Taking the front block and putting it back rotates the queue. Twenty rounds meet 20 different
  // blocks only if the order is first in, first out and no block was queued twice.
  for (int i = 0; i < 20; ++i) {
    MediaBuffer* x;
    ASSERT_EQ(Queue_GetBlock(p.free, &x, 0), 0);
    seen.insert(x);
    Queue_PutBlock(p.free, x);
  }
  EXPECT_EQ(seen.size(), 20u);  // every block once
}

TEST(BlockQueue, Codes) {
  vorn::clock::VirtualClock clock;
  EXPECT_EQ(BlockQueue_Create(nullptr, 4), -5);
  BlockQueue* q = nullptr;
  ASSERT_EQ(BlockQueue_Create(&q, 0), 0);  // capacity 20
  // The values 1 to 20 serve as pointers and are not dereferenced. Starting at 1 keeps null free
  // to mean an empty queue.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(BlockQueue_Put(q, nullptr, reinterpret_cast<void*>(uintptr_t(i + 1))), 0);
  EXPECT_EQ(BlockQueue_Put(q, nullptr, nullptr), -1);  // full
  EXPECT_EQ(BlockQueue_TakeLocked(q, 1), reinterpret_cast<void*>(1));   // front: oldest
  EXPECT_EQ(BlockQueue_TakeLocked(q, 2), reinterpret_cast<void*>(20));  // back: newest
  void* out = nullptr;
  EXPECT_EQ(BlockQueue_Take(nullptr, &out, 0), -3);
  EXPECT_EQ(BlockQueue_Take(q, nullptr, 0), -3);
  EXPECT_EQ(BlockQueue_Take(q, &out, 0), 0);
  // With 1 and 20 gone, 2 is the oldest entry, and 20 - 3 = 17 remain.
  EXPECT_EQ(out, reinterpret_cast<void*>(2));
  EXPECT_EQ(BlockQueue_Count(q), 17);
  // The semaphore still counts entries taken by TakeLocked: the wait passes, nothing is there.
  while (BlockQueue_TakeLocked(q, 1)) {
  }
  // Twenty puts less one Take leave 19 semaphore counts, so even a zero wait passes and the empty
  // list gives -4, not the -1 of a time-out.
  EXPECT_EQ(BlockQueue_Take(q, &out, 0), -4);
  EXPECT_EQ(BlockQueue_Empty(&q), 0);
  EXPECT_EQ(q, nullptr);
  EXPECT_EQ(BlockQueue_Destroy(&q), -1);
  ASSERT_EQ(BlockQueue_Create(&q, 2), 0);
  EXPECT_EQ(BlockQueue_Take(q, &out, 0), -1);  // time-out
  EXPECT_EQ(BlockQueue_TakeLocked(q, 1), nullptr);
  EXPECT_EQ(BlockQueue_TakeFront(q), nullptr);
  EXPECT_EQ(BlockQueue_TakeBack(q), nullptr);
  BlockQueue_Destroy(&q);
}

TEST(QueuePair, ThreadsPassBlocksWithNoneLost) {
  Pair p;
  ASSERT_EQ(QueuePair_Setup(&p.full, &p.free, nullptr, 20, 20, 0, p.blocks, false), 0);
  constexpr int kPackets = 20000;
  std::atomic<int> produced{0};
  std::atomic<uint64_t> sumIn{0}, sumOut{0};
  std::vector<std::thread> producers;
  for (int t = 0; t < 2; ++t)
    producers.emplace_back([&] {
      for (;;) {
        // The shared counter hands each packet number to exactly one producer; a number of 20000
        // or more tells that producer to stop.
        const int n = produced.fetch_add(1);
        if (n >= kPackets) break;
        MediaBuffer* b = nullptr;
        while (Queue_GetBlock(p.free, &b, 0) != 0) std::this_thread::yield();
        // Lengths run from 0 to 1459: n = 1460 gives an empty packet, n = 1461 one byte of 0xB5.
        b->length = static_cast<uint32_t>(n % 1460);
        std::memset(b->start, n & 0xFF, b->length);
        sumIn += b->length;
        while (Queue_PutBlock(p.full, b) != 0) std::this_thread::yield();
      }
    });
  std::thread consumer([&] {
    for (int i = 0; i < kPackets; ++i) {
      MediaBuffer* b = nullptr;
      while (Queue_GetBlock(p.full, &b, 0) != 0) std::this_thread::yield();
      // An empty packet has no last byte, and length - 1 would wrap around as unsigned.
      if (b->length) {
        ASSERT_EQ(b->start[b->length - 1], b->start[0]);
      }
      sumOut += b->length;
      // Only 20 blocks carry 20000 packets, so the producers would spin for ever if blocks did not
      // come back here.
      Queue_PutBlock(p.free, b);
    }
  });
  for (auto& t : producers) t.join();
  consumer.join();
  // The sums and counts are final only now, after both joins.
  EXPECT_EQ(sumIn.load(), sumOut.load());
  EXPECT_EQ(MsgQueue_GetCount(p.free), 20);
  EXPECT_EQ(MsgQueue_GetCount(p.full), 0);
}

}  // namespace
}  // namespace vorn::control
