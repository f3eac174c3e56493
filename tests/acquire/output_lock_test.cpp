// The output lock: what it truncates, when it lets go, what it opens without a lock and what
// it cannot open. A second writer refused while the lock is held is tested where quenlix-acq
// and the store take it.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "quenlix_output.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;

class OutputLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() /
              ("qx-output-lock-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  std::string Path(const std::string& name) const { return (folder_ / name).string(); }

  static void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // True when a fresh writer may take `path` now.
  static bool Free(const std::string& path) {
    qxa::OutputLock probe;
    std::string error;
    return probe.Acquire(path, &error, false);
  }

  fs::path folder_;
};

TEST_F(OutputLockTest, TruncatesOnlyWhenAsked) {
  for (const bool truncate : {false, true}) {
    SCOPED_TRACE(truncate ? "truncate" : "keep");
    const std::string path = Path("out.csv");
    Write(path, "b0_ch0\n1\n");
    qxa::OutputLock lock;
    std::string error;
    ASSERT_TRUE(lock.Acquire(path, &error, truncate)) << error;
    EXPECT_EQ(lock.path(), path);
    EXPECT_GE(lock.fd(), 0);
    EXPECT_EQ(Read(path), truncate ? "" : "b0_ch0\n1\n");
  }
  // A file that is not there is made, empty.
  qxa::OutputLock lock;
  std::string error;
  ASSERT_TRUE(lock.Acquire(Path("new.bin"), &error, false)) << error;
  EXPECT_TRUE(fs::is_regular_file(Path("new.bin")));
  EXPECT_EQ(fs::file_size(Path("new.bin")), 0u);
}

TEST_F(OutputLockTest, LetsGoWhenReleasedDestroyedOrGivenAnotherFile) {
  const std::string one = Path("one.h5"), two = Path("two.h5");
  std::string error;
  {
    qxa::OutputLock lock;
    ASSERT_TRUE(lock.Acquire(one, &error)) << error;
    EXPECT_FALSE(Free(one));
  }
  EXPECT_TRUE(Free(one));  // destroyed

  qxa::OutputLock lock;
  ASSERT_TRUE(lock.Acquire(one, &error)) << error;
  ASSERT_TRUE(lock.Acquire(two, &error)) << error;
  EXPECT_EQ(lock.path(), two);
  EXPECT_TRUE(Free(one));  // the file held before is let go
  EXPECT_FALSE(Free(two));

  // A refused Acquire has let go of the file held before too.
  EXPECT_FALSE(lock.Acquire(Path("no-folder/three.h5"), &error));
  EXPECT_TRUE(Free(two));
  EXPECT_EQ(lock.fd(), -1);
  EXPECT_EQ(lock.path(), "");

  ASSERT_TRUE(lock.Acquire(one, &error)) << error;
  lock.Release();
  EXPECT_EQ(lock.fd(), -1);
  EXPECT_EQ(lock.path(), "");
  EXPECT_TRUE(Free(one));
  EXPECT_TRUE(fs::exists(one));  // the file stays
  lock.Release();                // nothing held: nothing happens
}

// A device or a pipe is opened for each writer: nothing there to protect or truncate.
TEST_F(OutputLockTest, ADeviceOrAPipeTakesEveryWriter) {
  const std::string pipe = Path("pipe");
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  for (const std::string& path : {std::string("/dev/null"), pipe}) {
    SCOPED_TRACE(path);
    qxa::OutputLock first, second;
    std::string error;
    ASSERT_TRUE(first.Acquire(path, &error)) << error;
    ASSERT_TRUE(second.Acquire(path, &error)) << error;
    EXPECT_EQ(second.path(), path);
    EXPECT_EQ(write(second.fd(), "x", 1), 1);
  }
}

TEST_F(OutputLockTest, WhatCannotBeOpenedIsRefusedWithWhy) {
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {Path("no-folder/out.csv"),
       "cannot create " + Path("no-folder/out.csv") + ": No such file or directory"},
      {folder_.string(), "cannot create " + folder_.string() + ": Is a directory"},
      {Path("out") + std::string(1, '\0') + ".csv",
       "cannot write the output: its name holds a NUL character"},
  };
  for (const auto& c : cases) {
    qxa::OutputLock lock;
    std::string error;
    EXPECT_FALSE(lock.Acquire(c.path, &error));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(lock.fd(), -1);
    EXPECT_EQ(lock.path(), "");
  }
  EXPECT_FALSE(fs::exists(Path("out")));  // nothing made under the name before the NUL
}

}  // namespace
