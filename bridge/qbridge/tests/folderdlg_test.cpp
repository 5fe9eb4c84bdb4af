// Folder requests: each dialog selects its own request's folder, even while another is open;
// the dialog runs on a thread of its own in the apartment model; a cancel gives "".
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "folderdlg.h"

namespace {

using namespace vorn::qbridge;

TEST(FolderRequest, EachDialogSelectsItsOwnFolderWhileAnotherIsOpen) {
  std::mutex m;
  std::condition_variable cv;
  bool secondDone = false;
  std::string selectedFirst, selectedSecond;
  std::thread::id caller = std::this_thread::get_id(), dialogThread;

  // The first dialog comes up only after the second request has set its folder and finished.
  FolderDialog first = [&](const BrowseInfo& info, std::string& path) {
    dialogThread = std::this_thread::get_id();
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [&] { return secondDone; });
    info.initialized(info.data, [&](const std::string& p) { selectedFirst = p; });
    path = selectedFirst + "/chosen";
    return true;
  };
  FolderDialog second = [&](const BrowseInfo& info, std::string&) {
    info.initialized(info.data, [&](const std::string& p) { selectedSecond = p; });
    return false;  // cancelled
  };
  std::string a = "/data/a", b = "/data/b", title = "Pick";
  FolderResult r1;
  std::thread t([&] { r1 = browseForFolder(7, &title, &a, first); });
  FolderResult r2 = browseForFolder(7, nullptr, &b, second);
  {
    std::lock_guard<std::mutex> g(m);
    secondDone = true;
  }
  cv.notify_all();
  t.join();
  EXPECT_EQ("/data/a", selectedFirst);
  EXPECT_EQ("/data/b", selectedSecond);
  EXPECT_EQ(win::S_OK, r1.hr);
  EXPECT_EQ("/data/a/chosen", r1.path);
  EXPECT_EQ(win::S_OK, r2.hr);
  EXPECT_EQ("", r2.path);
  EXPECT_NE(caller, dialogThread);
}

TEST(FolderRequest, NoInitialFolderSelectsNothingAndTheFlagsAreFileSystemOnly) {
  bool selected = false;
  unsigned flags = 0;
  std::string title;
  FolderResult r = browseForFolder(0, nullptr, nullptr, [&](const BrowseInfo& info, std::string& path) {
    flags = info.flags;
    EXPECT_EQ(nullptr, info.title);
    info.initialized(info.data, [&](const std::string&) { selected = true; });
    path = "/x";
    return true;
  });
  EXPECT_FALSE(selected);
  EXPECT_EQ(1u, flags);
  EXPECT_EQ("/x", r.path);
}

}  // namespace
