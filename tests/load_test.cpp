// Loading and unloading the shared library.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>
#include <thread>

#include "thread_count.h"

namespace {

using qxtest::ThreadCount;

// Searches the process's own memory map, a Linux interface, which shows whether the library is
// really gone and not just closed.
bool Mapped(const std::string& name) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find(name) != std::string::npos) return true;
  }
  return false;
}

using OpenFn = int32_t (*)(uint16_t*, uint16_t*);
using StartFn = int32_t (*)(void*);
using VoidFn = int32_t (*)();

TEST(Load, LoadAndUnloadWithNoCallLeavesNothing) {
  std::thread([] {}).join();  // a sanitizer's own thread starts with the first one
  const int threads = ThreadCount();
  void* lib = dlopen(QUENLIX_SO, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  EXPECT_TRUE(Mapped("libquenlix.so"));
  EXPECT_EQ(dlclose(lib), 0);
  EXPECT_FALSE(Mapped("libquenlix.so"));
  // Merely loading the library must not leave a thread behind after it is unloaded.
  EXPECT_EQ(ThreadCount(), threads);
}

// Unloads without stopping or closing first, so the library itself has to end its threads before
// its code is unmapped.
TEST(Load, UnloadWhileStartedEndsTheLibraryThreads) {
  // The device list is set in the environment before the library is loaded, ahead of the open call
  // that needs it.
  setenv("QUENLIX_DEVICES", "sim:0,sim:1", 1);
  std::thread([] {}).join();
  const int threads = ThreadCount();
  void* lib = dlopen(QUENLIX_SO, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto open = reinterpret_cast<OpenFn>(dlsym(lib, "Quenlix_Open_Driver"));
  auto start = reinterpret_cast<StartFn>(dlsym(lib, "Quenlix_Start_Driver"));
  ASSERT_NE(open, nullptr);
  ASSERT_NE(start, nullptr);
  uint16_t num = 0;
  uint16_t ids[16];
  ASSERT_EQ(open(&num, ids), 0);
  ASSERT_EQ(start(nullptr), 0);
  // Without this, the equal count after unloading would prove nothing.
  EXPECT_GT(ThreadCount(), threads);
  EXPECT_EQ(dlclose(lib), 0);
  EXPECT_EQ(ThreadCount(), threads);
  EXPECT_FALSE(Mapped("libquenlix.so"));
}

}  // namespace
