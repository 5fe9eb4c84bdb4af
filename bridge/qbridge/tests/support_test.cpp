// The support layer on a stand-in JNI environment: one cache for racing threads, pending exceptions kept,
// and COM joins undone at thread end (seen through the test server's module, unloaded when COM is left).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <atomic>
#include <barrier>
#include <cstdarg>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "comsrv.h"
#include "support.h"

using namespace win;
using namespace vorn::qbridge;

namespace {

// A JNI environment whose few functions count their calls.
struct FakeJni {
  // Functions not set in the constructor stay null: support code that starts using another JNI
  // call crashes here until a stub is added.
  JNINativeInterface_ table{};
  JNIEnv env{};
  std::atomic<int> findClass{0}, newObject{0}, thrown{0};
  bool pending = false;
  // Only the addresses of these matter, as distinct non-null handles; their values are never read.
  int classToken = 0, methodToken = 0, objectToken = 0;

  // Steps back from the address of env to the FakeJni around it. It works only for a pointer to
  // the member itself, not for a copy of the JNIEnv.
  static FakeJni* of(JNIEnv* e) { return reinterpret_cast<FakeJni*>(reinterpret_cast<char*>(e) - offsetof(FakeJni, env)); }

  FakeJni() {
    table.FindClass = [](JNIEnv* e, const char*) -> jclass {
      ++of(e)->findClass;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a slow build widens the race
      return reinterpret_cast<jclass>(&of(e)->classToken);
    };
    // Hands back the same handle, so a global reference is non-null and the delete functions have
    // nothing to free.
    table.NewGlobalRef = [](JNIEnv*, jobject o) -> jobject { return o; };
    table.DeleteLocalRef = [](JNIEnv*, jobject) {};
    table.DeleteGlobalRef = [](JNIEnv*, jobject) {};
    table.GetMethodID = [](JNIEnv* e, jclass, const char*, const char*) -> jmethodID {
      return reinterpret_cast<jmethodID>(&of(e)->methodToken);
    };
    table.ExceptionCheck = [](JNIEnv* e) -> jboolean { return of(e)->pending ? JNI_TRUE : JNI_FALSE; };
    // The C++ wrapper NewObject forwards to NewObjectV, so this one entry counts both.
    table.NewObjectV = [](JNIEnv* e, jclass, jmethodID, va_list) -> jobject {
      ++of(e)->newObject;
      return reinterpret_cast<jobject>(&of(e)->objectToken);
    };
    table.NewString = [](JNIEnv* e, const jchar*, jsize) -> jstring {
      return reinterpret_cast<jstring>(&of(e)->objectToken);
    };
    // Sets pending as a real VM would, and nothing here clears it, so each later ExceptionCheck
    // reports the exception.
    table.Throw = [](JNIEnv* e, jthrowable) -> jint {
      ++of(e)->thrown;
      of(e)->pending = true;
      return 0;
    };
    env.functions = &table;
  }
};

TEST(Support, RacingThreadsBuildOneCache) {
  FakeJni jni;
  std::barrier start(8);
  std::vector<JavaClassCache*> seen(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      // The barrier lets all eight threads go at once, so they ask for the cache while the slow
      // FindClass is still running. Each writes its own element of seen, which needs no lock.
      start.arrive_and_wait();
      seen[i] = classCache(&jni.env, kBigInteger);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(jni.findClass.load(), 1);
  EXPECT_EQ(classCachesBuilt(), 1);
  for (JavaClassCache* c : seen) EXPECT_EQ(c, seen[0]);
  EXPECT_TRUE(seen[0]->global);
}

TEST(Support, APendingExceptionIsNeverReplaced) {
  FakeJni jni;
  throwHResult(&jni.env, E_FAIL);
  EXPECT_EQ(jni.thrown.load(), 1);
  // Taken after the first throw: later calls must not even construct an exception object, let
  // alone throw it.
  const int built = jni.newObject.load();
  throwGeneralError(&jni.env, "second", "here");
  throwBadConversion(&jni.env, "third");
  EXPECT_EQ(jni.thrown.load(), 1);
  EXPECT_EQ(jni.newObject.load(), built);
}

// args goes into the shell command as it is, so the caller quotes paths. Gives the exit status, or
// -1 when the command did not exit normally.
int runRegister(const std::string& args) {
  std::string emulator = COMSRV_EMULATOR;
  std::string cmd = (emulator.empty() ? "" : "'" + emulator + "' ") + "'" + COMSRV_REGISTER + "' " + args + " >/dev/null 2>&1";
  int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

bool loaded(const char* path) {
  // RTLD_NOLOAD finds the module only if it is already loaded, but still adds a reference. Without
  // the dlclose the check itself would keep the server loaded.
  void* h = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
  if (!h) return false;
  dlclose(h);
  return true;
}

class ThreadEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qbridge-test-XXXXXX";
    // mkdtemp writes the final name into tmpl, which must therefore be a writable array.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Set before the registration runs, because the child process inherits the environment.
    setenv("VORN_WINDIR", dir_.c_str(), 1);
    setenv("COMSRV_AUTOENSED", "1", 1);
    ASSERT_EQ(runRegister(std::string("'") + COMSRV_AUTO + "'"), 0);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Proves that the server was really loaded, so that its absence afterwards means something. The
  // only reference is released, leaving COM alone to hold the module.
  static void useServer() {
    IUnknown* u = nullptr;
    ASSERT_EQ(CoCreateInstance(comsrv::CLSID_Auto, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&u)),
              S_OK);
    EXPECT_TRUE(loaded(COMSRV_AUTO));
    u->Release();
  }
  std::string dir_;
};

TEST_F(ThreadEnd, LeavingComUnloadsTheServer) {
  // COM is joined on a thread of its own, so the main thread holds no join that would keep the
  // server loaded.
  std::thread([&] {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    useServer();
    CoUninitialize();
  }).join();
  EXPECT_FALSE(loaded(COMSRV_AUTO));
}

TEST_F(ThreadEnd, AThreadQbridgeJoinedLeavesAtItsEnd) {
  FakeJni jni;
  std::thread([&] {
    threadCoInit(&jni.env);
    // The second call must not leave a further join behind. Nothing here calls CoUninitialize: the
    // undoing happens as the thread exits, before join returns.
    threadCoInit(&jni.env);
    EXPECT_EQ(threadComState(), 2u);
    useServer();
  }).join();
  EXPECT_FALSE(loaded(COMSRV_AUTO));  // the last thread left COM
}

TEST_F(ThreadEnd, AJoinThatWasAlreadyInIsUndoneToo) {
  FakeJni jni;
  std::thread([&] {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    threadCoInit(&jni.env);  // S_FALSE: one more count, qbridge's to undo
    EXPECT_EQ(threadComState(), 1u);
    useServer();
    // Undoes only the test's own join. The count goes 1, 2 with threadCoInit, back to 1 here, and
    // to 0 at thread end.
    CoUninitialize();
  }).join();
  EXPECT_FALSE(loaded(COMSRV_AUTO));
}

}  // namespace
