// A receiver pair on the data connections that a control connection opened to the simulated
// older camera, on virtual time, and an owner that lends buffers and keeps what it is given.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "simcamera/older.h"
#include "vorn/control/legacy.h"
#include "vorn_testing/clock_pump.h"
#include "win/clock.h"

namespace vorn::control::oldertest {

namespace sc = vorn::simcamera;
using Bytes = std::vector<uint8_t>;

struct Received {
  int32_t event;
  Bytes payload;
  PacketInfo info;
};

struct Owner {
  std::mutex mutex;
  std::vector<Bytes> memory;
  std::vector<std::unique_ptr<LegacyBuffer>> all;
  std::vector<LegacyBuffer*> free;
  std::vector<Received> got;
  std::vector<int32_t> events;  // the other events, at their virtual times
  std::vector<uint64_t> eventTimes;
  LegacySocket audio{}, video{};
  bool sockets = false;

  explicit Owner(int buffers = 64, uint32_t reserved = 0) {
    for (int i = 0; i < buffers; ++i) {
      memory.emplace_back(1600);
      all.push_back(std::make_unique<LegacyBuffer>());
      all.back()->memory = memory.back().data();
      all.back()->capacity = 1600;
      all.back()->reserved = reserved;
      free.push_back(all.back().get());
    }
  }
  static int32_t on(void* user, int32_t event, LegacyBuffer** buffer, void*) {
    auto* o = static_cast<Owner*>(user);
    std::lock_guard<std::mutex> g(o->mutex);
    if (event == LEGACY_MEDIA_GET_AUDIO || event == LEGACY_MEDIA_GET_VIDEO) {
      *buffer = o->free.empty() ? nullptr : o->free.back();
      if (*buffer) o->free.pop_back();
    } else if (event == LEGACY_MEDIA_AUDIO || event == LEGACY_MEDIA_VIDEO) {
      LegacyBuffer* b = *buffer;
      if (b->length) o->got.push_back({event, Bytes(b->data, b->data + b->length), b->info});
      o->free.push_back(b);
    } else {
      o->events.push_back(event);
      o->eventTimes.push_back(vorn::clock::nowMs());
    }
    return 0;
  }
  static void onControl(void* user, int32_t event, intptr_t v1, intptr_t v2, intptr_t) {
    auto* o = static_cast<Owner*>(user);
    if (event != LEGACY_EVENT_SOCKETS) return;
    std::lock_guard<std::mutex> g(o->mutex);
    o->audio = *reinterpret_cast<const LegacySocket*>(v1);
    o->video = *reinterpret_cast<const LegacySocket*>(v2);
    o->sockets = true;
  }
  size_t count() {
    std::lock_guard<std::mutex> g(mutex);
    return got.size();
  }
  std::vector<int32_t> evs() {
    std::lock_guard<std::mutex> g(mutex);
    return events;
  }
};

// Opens the control connection to the camera with data connections over 'P' (UDP) or 'Q' (TCP)
// and waits until the owner holds their sockets.
inline void openControl(sc::OlderCamera& cam, Owner& owner, uint8_t transport, LegacyControl*& control) {
  control = LegacyControl_Create();
  ASSERT_NE(control, nullptr);
  LegacyControl_Reset(control);
  LegacyControl_SetCallback(control, &owner, &Owner::onControl, 0);
  LegacyControlOptions o{};
  o.mask = 0x1F7;
  o.host = "127.0.0.1";
  o.port = cam.controlPort();
  o.transport = transport;
  o.connectTries = o.replyTries = 3;
  ASSERT_EQ(LegacyControl_SetOptions(control, &o), 0);
  ASSERT_EQ(LegacyControl_Start(control, -1000), 0);
  ASSERT_TRUE(cam.waitMediaReady());
  ASSERT_TRUE(vorn::testing::waitReal([&] {
    std::lock_guard<std::mutex> g(owner.mutex);
    return owner.sockets;
  }));
}

// The camera, the control connection and the receivers, torn down in order.
class OlderSession {
 public:
  OlderSession() { cam.options().clockMs = [] { return vorn::clock::nowMs(); }; }
  ~OlderSession() {
    if (media) {
      LegacyMedia_Stop(media);
      EXPECT_EQ(LegacyMedia_Destroy(media), 0);
    }
    if (control) LegacyControl_Destroy(control);
    cam.stop();
  }
  // Starts the camera, opens the data connections ('P' UDP, 'Q' TCP) and starts the receivers.
  void open(uint8_t transport, int32_t multiFrame, int32_t audioCodec) {
    ASSERT_TRUE(cam.start());
    openControl(cam, owner, transport, control);
    if (::testing::Test::HasFatalFailure()) return;
    media = LegacyMedia_Create();
    ASSERT_NE(media, nullptr);
    LegacyMedia_SetCallback(media, &owner, &Owner::on, nullptr);
    LegacyMedia_SetTimeout(media, 5000);
    LegacyMedia_SetSockets(media, owner.audio.socket, owner.audio.kind, owner.video.socket, owner.video.kind);
    ASSERT_EQ(LegacyMedia_Start(media, multiFrame, audioCodec, 100, 100), 0);
  }
  // Sends a packet and waits until the owner holds `total` packets.
  bool send(int kind, const Bytes& packet, size_t total) {
    return cam.sendPacket(kind, packet) && vorn::testing::waitReal([&] { return owner.count() >= total; });
  }

  vorn::clock::VirtualClock clock;
  vorn::testing::ClockPump pump{10, 1};
  sc::OlderCamera cam;
  Owner owner;
  LegacyControl* control = nullptr;
  LegacyMedia* media = nullptr;
};

}  // namespace vorn::control::oldertest
