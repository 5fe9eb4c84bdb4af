// The single-JPEG worker.
#include "zelt_jpeg.h"

#include <cstring>
#include <vector>

#include "vorn/control/media_frame_header.h"
#include "vorn/engine/player.h"
#include "win/clock.h"

namespace vorn::control {

// Fetches still pictures on one thread and passes each to the sink as a JPEG media frame. run()
// waits on wake_ between rounds and calls fetchOne(), which copies the target under m_, gets the
// picture through requests_ and puts a header in front of it. The setters may be called while it
// runs: they change atomics or the locked target, which a later round reads. start() must come
// before the first picture, and stop() joins the thread.
JpegWorker::JpegWorker(CameraRequests& requests, FrameSink sink) : requests_(requests), sink_(std::move(sink)) {}

JpegWorker::~JpegWorker() {
  stop();
  if (worker_) WorkerThread_Destroy(&worker_);
  if (wake_) Event_Close(wake_);
}

bool JpegWorker::start() {
  stop_ = 0;
  if (!wake_ && Event_Create(&wake_, 0) != 0) return false;
  Event_Wait(wake_, 0);  // reset
  if (!worker_) {
    WorkerThreadDesc d{};
    d.function = &JpegWorker::run;
    d.user = this;
    if (WorkerThread_Create(&worker_, &d) != 0) return false;
  }
  if (WorkerThread_IsSuspended(worker_) && WorkerThread_Start(worker_) != 0) return false;
  return true;
}

void JpegWorker::stop() {
  if (!worker_) return;
  stop_ = 1;
  // Cancelling aborts a get in flight and turns away a new one, so the join does not wait for a
  // slow camera. It is lifted only after the join; left on, it would make requests_ refuse every
  // later get.
  requests_.cancelGets(true);
  if (wake_) Event_Set(wake_);
  WorkerThread_Join(worker_, -1, nullptr);
  requests_.cancelGets(false);
}

void JpegWorker::setTarget(const CameraTarget& target) {
  std::lock_guard<std::mutex> g(m_);
  target_ = target;
}

void JpegWorker::setSession(bool up) {
  bool was = session_.exchange(up);
  if (up && !was && wake_) Event_Set(wake_);
}

void JpegWorker::setMediaMode(int32_t mode) { mode_ = mode; }
void JpegWorker::setSecondsPerFrame(int32_t seconds) { secondsPerFrame_ = seconds; }
void JpegWorker::noteAudio(uint32_t seconds, uint32_t milliseconds) {
  // A single 64-bit store keeps the seconds of one audio frame from being read with the
  // milliseconds of another.
  audioStamp_ = (static_cast<uint64_t>(seconds) << 32) | milliseconds;
}

int32_t JpegWorker::run(void* user) {
  auto* self = static_cast<JpegWorker*>(user);
  // Every wait is on the wake event, so that a stop ends it whatever the clock does.
  const uint64_t begun = vorn::clock::nowMs();
  // setSession() can set the event early, so the rest of the 600 ms is worked out again after each
  // wake.
  for (int64_t left = 600; !self->stop_ && left > 0; left = 600 - static_cast<int64_t>(vorn::clock::nowMs() - begun))
    Event_Wait(self->wake_, static_cast<int32_t>(left));
  while (!self->stop_) {
    if (!self->session_) {  // paused: nothing is fetched without a session
      Event_Wait(self->wake_, -1);
      continue;
    }
    uint64_t start = vorn::clock::nowMs();
    self->fetchOne();
    if (self->stop_) break;
    // With 0 seconds per frame a round lasts 1000 ms; a fetch of 300 ms then leaves a wait of 700.
    int64_t interval = (static_cast<int64_t>(self->secondsPerFrame_) + 1) * 1000;
    int64_t left = interval - static_cast<int64_t>(vorn::clock::nowMs() - start);
    if (left > 0) Event_Wait(self->wake_, static_cast<int32_t>(left));
    else Event_Wait(self->wake_, 16);
  }
  return 0;
}

void JpegWorker::fetchOne() {
  CameraTarget target;
  {
    std::lock_guard<std::mutex> g(m_);
    target = target_;
  }
  constexpr uint32_t kRoom = 64;  // the header's room before the payload
  std::vector<uint8_t> frame(kRoom + kPictureLimit + 1);
  int32_t n = requests_.get(target, "/cgi-bin/video.jpg", reinterpret_cast<char*>(frame.data() + kRoom),
                            kPictureLimit + 1);
  if (n <= 0) return;
  uint32_t seconds = 0, ms = 0;
  if (mode_ == 1) {
    int64_t now = vorn::clock::epochMs();
    seconds = static_cast<uint32_t>(now / 1000);
    ms = static_cast<uint32_t>(now % 1000);
  } else {
    uint64_t stamp = audioStamp_;
    if (stamp == 0) return;  // no audio frame yet
    seconds = static_cast<uint32_t>(stamp >> 32);
    ms = static_cast<uint32_t>(stamp & 0xFFFFFFFFu);
  }
  uint8_t header[kRoom] = {};
  MediaFrameInfo info{};
  info.data = header;
  info.codec = MEDIA_CODEC_JPEG;
  info.frameCount = 1;
  info.seconds = seconds;
  info.milliseconds = ms;
  if (MediaFrame_WriteHeader(&info) != 0 || MediaFrame_SetFrameSize(&info, 0, static_cast<uint32_t>(n)) != 0 ||
      info.headerLength > kRoom)
    return;
  // The header goes flush against the payload, so that the frame is one block: a header length of
  // 20 starts it at offset 44.
  uint8_t* start = frame.data() + kRoom - info.headerLength;
  std::memcpy(start, header, info.headerLength);
  info.data = start;
  MediaFrame_SetCheckByte(&info);
  if (sink_) sink_(info);
}

}  // namespace vorn::control
