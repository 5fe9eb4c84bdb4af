// A host apartment thread for the tests: CoInitialize and a plain GetMessage loop, work posted
// under a registered message, objects handed out through interface streams.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "win/marshal.h"
#include "win/sync.h"

namespace comsrv_test {

// An apartment thread as an application runs one: CoInitialize and a plain GetMessage loop;
// work comes under a registered message and is answered through an event.
class Host {
 public:
  Host() {
    win::HANDLE up = win::CreateEvent(nullptr, TRUE, FALSE, nullptr);
    thread_ = std::thread([this, up] {
      win::CoInitialize(nullptr);
      win::MSG m;
      win::PeekMessage(&m, nullptr, 0, 0, win::PM_NOREMOVE);
      tid_ = win::GetCurrentThreadId();
      win::SetEvent(up);
      while (win::GetMessage(&m, nullptr, 0, 0) > 0) {
        if (m.message == kRun) {
          auto* job = reinterpret_cast<Job*>(m.lParam);
          job->fn();
          win::SetEvent(job->done);
        }
        win::DispatchMessage(&m);
      }
      win::CoUninitialize();
    });
    win::WaitForSingleObject(up, win::INFINITE);
    win::CloseHandle(up);
  }
  ~Host() {
    win::PostThreadMessage(tid_, win::WM_QUIT, 0, 0);
    thread_.join();
  }
  // Runs fn on the host; the caller pumps in 700 ms slices when it is an apartment thread.
  void run(std::function<void()> fn, bool pump) {
    Job job{std::move(fn), win::CreateEvent(nullptr, TRUE, FALSE, nullptr)};
    win::PostThreadMessage(tid_, kRun, 0, reinterpret_cast<win::LPARAM>(&job));
    while (pump && win::MsgWaitForMultipleObjects(1, &job.done, FALSE, 700, win::QS_ALLINPUT) != win::WAIT_OBJECT_0) {
      win::MSG m;
      while (win::PeekMessage(&m, nullptr, 0, 0, win::PM_REMOVE)) win::DispatchMessage(&m);
    }
    win::WaitForSingleObject(job.done, win::INFINITE);
    win::CloseHandle(job.done);
  }
  // Makes an object on the host and hands it here through an interface stream.
  template <typename T>
  T* fetch(std::function<win::IUnknown*()> make, win::REFIID iid, bool pump) {
    win::IStream* s = nullptr;
    win::HRESULT hr = win::E_FAIL;
    run(
        [&] {
          win::IUnknown* obj = make();
          if (!obj) return;
          hr = win::CoMarshalInterThreadInterfaceInStream(iid, obj, &s);
          obj->Release();
        },
        pump);
    EXPECT_EQ(hr, win::S_OK);
    T* p = nullptr;
    if (s) {
      EXPECT_EQ(win::CoGetInterfaceAndReleaseStream(s, iid, reinterpret_cast<void**>(&p)), win::S_OK);
    }
    return p;
  }
  win::DWORD tid() const { return tid_; }

 private:
  struct Job {
    std::function<void()> fn;
    win::HANDLE done;
  };
  const win::UINT kRun = win::RegisterWindowMessage("VornTest.Proxy.Run");
  std::thread thread_;
  std::atomic<win::DWORD> tid_{0};
};

}  // namespace comsrv_test
