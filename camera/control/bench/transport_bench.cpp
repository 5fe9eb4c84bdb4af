// Packets a second through a media channel in stream mode (a downstream tunnel to the simulated
// camera on loopback) into a queue pair whose full queue a consumer thread drains.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "../tests/channel_fixture.h"
#include "simcamera/camera.h"
#include "vorn/control/buffers.h"
#include "vorn/control/media_channel.h"

namespace {

using namespace vorn::control;
namespace sc = vorn::simcamera;

struct Pair {
  MsgQueue* full = nullptr;
  MsgQueue* free = nullptr;
  MediaBuffer* blocks[20] = {};
  std::atomic<uint64_t> consumed{0};
  static int32_t get(void* u, int32_t, MediaBuffer** out) {
    return Queue_GetBlock(static_cast<Pair*>(u)->free, out, 0) == 0 ? 0 : -1;
  }
  static int32_t deliver(void* u, int32_t, MediaBuffer* b) {
    auto* p = static_cast<Pair*>(u);
    // A buffer without data goes straight back to the free queue, so the consumer, which reads
    // data[0], never sees it and does not count it.
    if (!b->data) return Queue_PutBlock(p->free, b);
    return Queue_PutBlock(p->full, b);
  }
  static int32_t noSend(void*, int32_t, MediaBuffer**) { return -1; }
  static int32_t release(void*, int32_t, MediaBuffer*) { return 0; }
  static void onEvent(void*, int32_t, int32_t) {}
};

void BM_StreamModeIntoQueuePair(benchmark::State& state) {
  const int body = static_cast<int>(state.range(0));
  sc::Camera camera;
  camera.start();
  Pair pair;
  QueuePair_Setup(&pair.full, &pair.free, nullptr, 20, 20, 0, pair.blocks, false);
  std::atomic<bool> run{true};
  std::thread consumer([&] {
    while (run.load()) {
      MediaBuffer* b;
      // The 10 ms limit lets the loop look at run again; an endless wait on an empty queue would
      // block the join below.
      if (Queue_GetBlock(pair.full, &b, 10) != 0) continue;
      benchmark::DoNotOptimize(b->data[0]);
      Queue_PutBlock(pair.free, b);
      // Counted after the block is back in the free queue, so a reached target means the counted
      // blocks are free again.
      pair.consumed.fetch_add(1);
    }
  });
  MediaChannelDesc d{kMediaChannelVersion, 0, 0, Pair::onEvent, nullptr, nullptr, Pair::noSend, Pair::release,
                     &pair, Pair::get, Pair::deliver};
  MediaChannel* channel = nullptr;
  MediaChannel_Create(&channel, &d);
  win::SOCKET s = testing::openTunnel(camera.port(), "/cgi-bin/downstream.cgi");
  camera.waitDownstream();
  MediaChannelOptions o{MEDIACH_OPT_DOWN_SOCKET, 0, 0, 0, 0, s, 0};
  MediaChannel_SetOptions(channel, &o);
  MediaChannel_Start(channel, kDownstream, 0);

  // Far more than the 20 blocks of the pair, so a batch gets through only as the consumer returns
  // them.
  constexpr int kBatch = 256;
  sc::Bytes batch;
  std::vector<uint8_t> payload(static_cast<size_t>(body), 0x42);
  for (int i = 0; i < kBatch; ++i) {
    const sc::Bytes p = sc::packet(static_cast<uint16_t>(i), 2, 0, payload.data(), payload.size());
    batch.insert(batch.end(), p.begin(), p.end());
  }
  uint64_t target = 0;
  for (auto _ : state) {
    // Cumulative, because consumed is never reset: 256 after the first batch, 512 after the
    // second.
    target += kBatch;
    camera.sendRaw(batch);
    while (pair.consumed.load() < target) std::this_thread::yield();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBatch);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBatch * (body + 5));
  // The channel goes first because its callbacks use pair. The consumer is joined before the
  // queues are destroyed, and the blocks go last, since the queues hold pointers to them.
  MediaChannel_Destroy(&channel);
  run = false;
  consumer.join();
  camera.stop();
  Queue_Destroy(&pair.full);
  Queue_Destroy(&pair.free);
  for (MediaBuffer*& b : pair.blocks) Block_Destroy(&b);
}
// Real time, because the consumer's work is on another thread and would not show in this thread's
// CPU time.
BENCHMARK(BM_StreamModeIntoQueuePair)->Arg(100)->Arg(1455)->UseRealTime();

}  // namespace
