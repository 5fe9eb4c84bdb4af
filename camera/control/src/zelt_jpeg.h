// The viewer control's single-JPEG mode: a worker that fetches one still picture per interval
// from the camera's web side and hands it on as a JPEG media frame timed by the audio clock.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "vorn/control/transport.h"
#include "vorn/engine/media_frame.h"
#include "zelt_requests.h"

namespace vorn::control {

class JpegWorker {
 public:
  // The finished frame (header, payload, check byte); called on the worker's thread.
  using FrameSink = std::function<void(const MediaFrameInfo& frame)>;
  static constexpr uint32_t kPictureLimit = 50000;  // longer pictures are dropped

  JpegWorker(CameraRequests& requests, FrameSink sink);
  ~JpegWorker();  // stop()
  JpegWorker(const JpegWorker&) = delete;
  JpegWorker& operator=(const JpegWorker&) = delete;

  // Clears the stop flag and the wake event; makes the worker unless it runs. false when it
  // cannot be made.
  bool start();
  // Aborts the picture in flight, asks the worker to end and waits for it.
  void stop();

  void setTarget(const CameraTarget& target);
  // Pictures are fetched only while a session is up.
  void setSession(bool up);
  // 1: video only, pictures timed by the wall clock; otherwise by the last audio frame.
  void setMediaMode(int32_t mode);
  void setSecondsPerFrame(int32_t seconds);
  void noteAudio(uint32_t seconds, uint32_t milliseconds);

 private:
  static int32_t run(void* self);
  void fetchOne();

  CameraRequests& requests_;
  FrameSink sink_;
  WorkerThread* worker_ = nullptr;
  TransportEvent* wake_ = nullptr;
  std::atomic<int32_t> stop_{0};
  std::atomic<bool> session_{false};
  std::atomic<int32_t> mode_{3}, secondsPerFrame_{0};
  std::atomic<uint64_t> audioStamp_{0};  // seconds << 32 | milliseconds; 0 before the first
  std::mutex m_;
  CameraTarget target_;
};

}  // namespace vorn::control
