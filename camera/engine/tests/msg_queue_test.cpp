// Bounded message queues and the node list under them.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "vorn/engine/msg_queue.h"

namespace {

// Put and Get take a bare pointer without a size, so a message must be exactly as large as the
// queue expects; the assertion below holds it to that.
struct Message {
  uint64_t first;
  uint64_t second;
};
static_assert(sizeof(Message) == kMsgQueueMessageSize);

// The second half is the complement of the first, so a message mixed from two others or copied in
// part shows up.
Message msg(uint64_t v) { return {v, ~v}; }

TEST(NodeList, PushesAtTheTailPopsTheHead) {
  NodeList list{};
  ListNode nodes[3]{};
  EXPECT_EQ(NodeList_Pop(&list), nullptr);
  EXPECT_EQ(list.first, nullptr);
  EXPECT_EQ(list.last, nullptr);
  EXPECT_EQ(list.count, 0u);
  // The list links the caller's own nodes, here on the stack, so they must live as long as they
  // are queued.
  for (ListNode& n : nodes) EXPECT_EQ(NodeList_Push(&list, &n), 0);
  EXPECT_EQ(list.count, 3u);
  EXPECT_EQ(nodes[1].prev, &nodes[0]);
  EXPECT_EQ(nodes[1].next, &nodes[2]);
  for (ListNode& n : nodes) EXPECT_EQ(NodeList_Pop(&list), &n);
  EXPECT_EQ(NodeList_Pop(&list), nullptr);
  EXPECT_EQ(list.first, nullptr);
  EXPECT_EQ(list.last, nullptr);
  EXPECT_EQ(list.count, 0u);
}

// Ten puts succeed and the eleventh is refused, which shows the default capacity. The two refusals
// differ: Put returns 1, PutFront 2.
TEST(MsgQueue, CapacityZeroMeansTenAndFullChangesNothing) {
  MsgQueue* q = nullptr;
  const uint32_t zero = 0;
  ASSERT_EQ(MsgQueue_Create(&q, &zero), 0);
  for (uint64_t i = 0; i < 10; ++i) {
    Message m = msg(i);
    ASSERT_EQ(MsgQueue_Put(q, &m), 0);
  }
  Message extra = msg(99);
  EXPECT_EQ(MsgQueue_Put(q, &extra), 1);
  EXPECT_EQ(MsgQueue_PutFront(q, &extra), 2);
  EXPECT_EQ(MsgQueue_GetCount(q), 10);
  // The refused puts raised no semaphore: exactly ten gets succeed.
  for (uint64_t i = 0; i < 10; ++i) {
    Message m{};
    ASSERT_EQ(MsgQueue_Get(q, &m, 0), 0);
    EXPECT_EQ(m.first, i);
    EXPECT_EQ(m.second, ~i);
  }
  Message m{};
  // With a timeout of 0 an empty queue returns 1 at once.
  EXPECT_EQ(MsgQueue_Get(q, &m, 0), 1);
  EXPECT_EQ(MsgQueue_Destroy(&q), 0);
  EXPECT_EQ(q, nullptr);
}

TEST(MsgQueue, PutFrontGoesBeforeTheOldest) {
  MsgQueue* q = nullptr;
  ASSERT_EQ(MsgQueue_CreateN(&q, 4), 0);
  Message a = msg(1), b = msg(2), c = msg(3);
  MsgQueue_Put(q, &a);
  MsgQueue_Put(q, &b);
  EXPECT_EQ(MsgQueue_PutFront(q, &c), 0);
  for (uint64_t want : {3, 1, 2}) {
    Message m{};
    ASSERT_EQ(MsgQueue_Get(q, &m, 0), 0);
    EXPECT_EQ(m.first, want);
  }
  EXPECT_EQ(MsgQueue_PutFront(q, &c), 0);  // into an empty queue
  EXPECT_EQ(MsgQueue_GetCount(q), 1);
  // Flush disposes of the queue although a message is still in it, and clears the handle; Destroy
  // would refuse.
  EXPECT_EQ(MsgQueue_Flush(&q), 0);
  EXPECT_EQ(q, nullptr);
}

TEST(MsgQueue, DestroyRefusedWhileMessagesAreQueued) {
  MsgQueue* q = nullptr;
  ASSERT_EQ(MsgQueue_CreateN(&q, 2), 0);
  Message m = msg(5);
  MsgQueue_Put(q, &m);
  EXPECT_EQ(MsgQueue_Destroy(&q), 1);
  EXPECT_EQ(MsgQueue_DestroyN(&q), 1);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(MsgQueue_GetCount(q), 1);  // the handle stays valid
  ASSERT_EQ(MsgQueue_Get(q, &m, 0), 0);
  EXPECT_EQ(MsgQueue_DestroyN(&q), 0);
  EXPECT_EQ(q, nullptr);
}

// The codes are not shared between operations. From Put, 1 means full and 2 a null queue; from
// PutFront it is the other way round.
TEST(MsgQueue, EachOperationsOwnCodes) {
  MsgQueue* q = nullptr;
  Message m{};
  EXPECT_EQ(MsgQueue_Create(nullptr, nullptr), 3);
  EXPECT_EQ(MsgQueue_CreateN(nullptr, 1), 2);
  EXPECT_EQ(MsgQueue_Destroy(nullptr), 2);
  EXPECT_EQ(MsgQueue_Destroy(&q), 2);
  EXPECT_EQ(MsgQueue_DestroyN(&q), 3);
  EXPECT_EQ(MsgQueue_Put(nullptr, &m), 2);
  EXPECT_EQ(MsgQueue_PutFront(nullptr, &m), 1);
  EXPECT_EQ(MsgQueue_Get(nullptr, &m, 0), 3);
  EXPECT_EQ(MsgQueue_GetCount(nullptr), -1);
  EXPECT_EQ(MsgQueue_MoveAll(nullptr, q), ENGINE_E_HANDLE);
  EXPECT_EQ(MsgQueue_Flush(nullptr), ENGINE_E_ARGUMENT);
  EXPECT_EQ(MsgQueue_Flush(&q), ENGINE_E_HANDLE);
}

// The target has room for two more, so 0 and 1 move behind 100 and the call returns -1. The rest
// stay in the source in order, and a second call moves them once the target is drained.
TEST(MsgQueue, MoveAllKeepsWhatDoesNotFit) {
  MsgQueue *src = nullptr, *dst = nullptr;
  ASSERT_EQ(MsgQueue_CreateN(&src, 5), 0);
  ASSERT_EQ(MsgQueue_CreateN(&dst, 3), 0);
  for (uint64_t i = 0; i < 5; ++i) {
    Message m = msg(i);
    MsgQueue_Put(src, &m);
  }
  Message first = msg(100);
  MsgQueue_Put(dst, &first);
  EXPECT_EQ(MsgQueue_MoveAll(src, dst), -1);
  EXPECT_EQ(MsgQueue_GetCount(dst), 3);
  EXPECT_EQ(MsgQueue_GetCount(src), 3);
  for (uint64_t want : {100, 0, 1}) {
    Message m{};
    ASSERT_EQ(MsgQueue_Get(dst, &m, 0), 0);
    EXPECT_EQ(m.first, want);
  }
  EXPECT_EQ(MsgQueue_MoveAll(src, dst), 0);
  EXPECT_EQ(MsgQueue_GetCount(src), 0);
  for (uint64_t want : {2, 3, 4}) {
    Message m{};
    ASSERT_EQ(MsgQueue_Get(dst, &m, 0), 0);
    EXPECT_EQ(m.first, want);
  }
  EXPECT_EQ(MsgQueue_Destroy(&src), 0);
  EXPECT_EQ(MsgQueue_Destroy(&dst), 0);
}

// 20000 messages pass through four places, so producers have to retry on a full queue while the
// consumer empties it.
TEST(MsgQueue, ProducersAndAConsumerThroughCapacityFour) {
  MsgQueue* q = nullptr;
  ASSERT_EQ(MsgQueue_CreateN(&q, 4), 0);
  constexpr int kProducers = 4;
  constexpr uint64_t kEach = 5000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([q, p] {
      for (uint64_t i = 0; i < kEach; ++i) {
        // The producer's number is in the upper 32 bits and its running count in the lower:
        // producer 2, message 7 is 0x200000007.
        Message m = msg((static_cast<uint64_t>(p) << 32) | i);
        while (MsgQueue_Put(q, &m) == 1) std::this_thread::yield();
      }
    });
  }
  std::vector<uint64_t> nextOf(kProducers, 0);
  for (uint64_t n = 0; n < kProducers * kEach; ++n) {
    Message m{};
    // A timeout of -1 waits for a message. The loop gets exactly as many as are put, so it does
    // not wait for one that never comes.
    ASSERT_EQ(MsgQueue_Get(q, &m, -1), 0);
    ASSERT_EQ(m.second, ~m.first);
    const auto p = static_cast<size_t>(m.first >> 32);
    ASSERT_LT(p, nextOf.size());
    // Each producer's messages arrive once each, in the order put.
    ASSERT_EQ(m.first & 0xFFFFFFFFu, nextOf[p]);
    ++nextOf[p];
  }
  for (auto& t : producers) t.join();
  Message m{};
  // With the producers joined, an empty queue shows that nothing was delivered beyond what was
  // put.
  EXPECT_EQ(MsgQueue_Get(q, &m, 0), 1);
  EXPECT_EQ(MsgQueue_Destroy(&q), 0);
}

}  // namespace
