// The platform stand-in: parking tokens, memory, the device list.
#include "qx/platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "quenlix_sim.h"
#include "qx/usb_device.h"

namespace {

// Written by the worker thread and polled by the test, hence atomic. Both thread tests share it,
// so each resets it to 0 before creating its thread.
std::atomic<int> stage{0};

// The stage is stored before each park, so it tells how far the thread has come but not whether it
// is already parked. A thread created suspended needs three resumes to finish: one to start and
// one for each park.
void ParkTwice(void*) {
  stage = 1;
  qxp::SuspendSelf();
  stage = 2;
  qxp::SuspendSelf();
  stage = 3;
}

// After stage 1 is seen, the resume may arrive before the worker has reached SuspendSelf. It must
// then be kept as a token that the coming park uses up at once. If it were lost, the worker would
// stay parked and the loop waiting for stage 2 would not end.
TEST(Threads, ResumeBeforeParkIsNotLost) {
  stage = 0;
  qxp::Thread* t = qxp::CreateThread(ParkTwice, nullptr, true, nullptr);
  ASSERT_NE(t, nullptr);
  qxp::ResumeThread(t);  // starts it
  while (stage != 1) std::this_thread::yield();
  qxp::ResumeThread(t);  // may come before or after the first park
  while (stage != 2) std::this_thread::yield();
  qxp::ResumeThread(t);
  qxp::ResumeThread(t);  // a second resume while the token is given keeps one token
  // The stage is checked right after this call, so CloseThread has to wait until the thread
  // function has returned.
  EXPECT_TRUE(qxp::CloseThread(t));
  EXPECT_EQ(stage, 3);
}

TEST(Threads, CreatedSuspendedRunsNothingUntilResumed) {
  stage = 0;
  qxp::Thread* t = qxp::CreateThread(ParkTwice, nullptr, true, nullptr);
  // There is no event to wait for when nothing should happen, so the test allows 20 ms in which a
  // thread started too early would show itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(stage, 0);
  // The pauses matter because tokens do not add up. Resumes in quick succession could merge into
  // one and leave the thread parked while CloseThread waits for it.
  for (int i = 0; i < 3; ++i) {
    qxp::ResumeThread(t);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  qxp::CloseThread(t);
  EXPECT_EQ(stage, 3);
}

TEST(Memory, ZeroFilledAndFailureHook) {
  auto* p = static_cast<uint8_t*>(qxp::AllocPages(10000));
  ASSERT_NE(p, nullptr);
  // Every byte is checked, as callers may rely on fresh memory being zero.
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(p[i], 0);
  EXPECT_TRUE(qxp::FreePages(p));
  // The hook fails exactly one allocation and then disarms itself, which the following successful
  // call shows.
  qxp::FailNextAllocations(1);
  EXPECT_EQ(qxp::AllocPages(64), nullptr);
  EXPECT_EQ(qxp::GetLastError(), qxp::kErrorNotEnoughMemory);
  void* q = qxp::AllocPages(64);
  EXPECT_NE(q, nullptr);
  qxp::FreePages(q);
  // Freeing null is reported as a failure with an error code, unlike free(), which accepts it
  // silently.
  EXPECT_FALSE(qxp::FreePages(nullptr));
  EXPECT_EQ(qxp::GetLastError(), qxp::kErrorNotLocked);
}

TEST(DeviceList, MalformedEntriesAreSkipped) {
  // The number is the boards attached, not the entries read. A bad entry drops out alone and its
  // neighbours stay, as in "sim:x,sim:0", while one bad option such as nosuch discards its whole
  // entry. Blanks and empty entries are passed over.
  struct {
    const char* list;
    int boards;
  } const cases[] = {
      {"sim:0,sim:1", 2},
      {"sim:0/paced=0/pattern=0", 1},
      {"", 0},
      {"sim:x,sim:0", 1},
      {"sim:300", 0},
      {"sim:0/nosuch=1", 0},
      {"bogus,sim:2", 1},
      {"sim:0/paced", 0},
      {" sim:1 , ,sim:2", 2},
      {"usb:1234:5678", 0},  // no such board on this machine
      {"usb:12:5678,sim:0", 1},
      {"usb:zzzz:0001,sim:0", 1},
      {"usb:+123:5678", 0},
      {"usb:1234", 0},
      {"usb:1234:5678:9abc", 0},
  };
  // Each call replaces the previous list, so the counts do not add up from case to case.
  for (const auto& c : cases) {
    EXPECT_EQ(QxSim_Configure(c.list), c.boards) << c.list;
  }
  // A null list is an error, whereas an empty one is a valid list of no boards.
  EXPECT_EQ(QxSim_Configure(nullptr), -1);
  QxSim_Configure("sim:0/ready_polls=3");
  EXPECT_EQ(QxSim_Get(0, "ready_polls"), 3);
  EXPECT_EQ(QxSim_Set(0, "nosuch", 1), -1);
  EXPECT_EQ(QxSim_Set(5, "paced", 1), -1);
  QxSim_Reset();
}

// A board with ID 21 is attached and counted, which is why the result is 2, yet it gets a note
// because the library will not serve it. Notes come in the order of the entries.
TEST(DeviceList, NotesTellEntriesSkippedOrLeftOutUntilTheListIsReplaced) {
  EXPECT_EQ(QxSim_Configure("sim:0,sim:21,bogus"), 2);
  ASSERT_EQ(QxSim_ListNoteCount(), 2);
  const std::string first =
      "device list entry \"sim:21\" left out: the library serves board IDs "
      "0..15 only";
  char text[128];
  EXPECT_EQ(QxSim_ListNote(0, text, sizeof text), static_cast<int>(first.size()));
  EXPECT_EQ(text, first);
  // The return value is the full text length without the terminator, so a call with no buffer can
  // be used to find the size needed.
  EXPECT_EQ(QxSim_ListNote(1, text, sizeof text), QxSim_ListNote(1, nullptr, 0));
  EXPECT_EQ(std::string(text).rfind("device list entry \"bogus\" skipped: ", 0), 0u) << text;
  char cut[8];
  EXPECT_EQ(QxSim_ListNote(0, cut, sizeof cut), static_cast<int>(first.size()));
  // A buffer of 8 takes seven characters and the terminator; the return value still gives the
  // untruncated length.
  EXPECT_EQ(std::string(cut), first.substr(0, 7));
  EXPECT_EQ(QxSim_ListNote(2, text, sizeof text), -1);
  EXPECT_EQ(QxSim_ListNote(-1, text, sizeof text), -1);
  EXPECT_EQ(QxSim_Configure("sim:0,sim:15"), 2);
  EXPECT_EQ(QxSim_ListNoteCount(), 0);
  QxSim_Reset();
  EXPECT_EQ(QxSim_ListNoteCount(), 0);
}

TEST(DeviceList, KnobDefaultsApplyToBoardsAttachedLater) {
  QxSim_Configure("sim:0");
  ASSERT_EQ(QxSim_SetDefault("log", 0), 0);
  EXPECT_EQ(QxSim_Get(0, "log"), 1);  // attached before: kept
  QxSim_Configure("sim:0,sim:1/log=1");
  // The values are collected first and compared after the default is back at 1, so the changed
  // default, which outlives a Configure, is not left to later tests.
  const long long later[] = {QxSim_Get(0, "log"), QxSim_Get(1, "log")};
  EXPECT_EQ(QxSim_Attach(2), 2);
  const long long attached = QxSim_Get(2, "log");
  EXPECT_EQ(QxSim_SetDefault("log", 1), 0);
  EXPECT_EQ(later[0], 0);
  EXPECT_EQ(later[1], 1);  // the entry's own value
  EXPECT_EQ(attached, 0);
  EXPECT_EQ(QxSim_SetDefault("board_id", 3), -1);  // a register, no knob
  EXPECT_EQ(QxSim_SetDefault("nosuch", 1), -1);
  EXPECT_EQ(QxSim_SetDefault(nullptr, 1), -1);
  QxSim_Configure("sim:0");
  EXPECT_EQ(QxSim_Get(0, "log"), 1);
  QxSim_Reset();
}

// Attach returns the new board's index. Index 0 is not reused after the detach, so bus 2 gets
// index 2. Enumeration counts attached boards alone: positions 0 and 1 exist and position 2 is
// past the end.
TEST(DeviceList, DetachedBoardKeepsItsIndexButIsNotEnumerated) {
  QxSim_Reset();
  EXPECT_EQ(QxSim_Attach(0), 0);
  EXPECT_EQ(QxSim_Attach(1), 1);
  EXPECT_EQ(QxSim_Detach(0), 0);
  EXPECT_EQ(QxSim_Attach(2), 2);
  qxp::DeviceInfoSet* set = qxp::GetClassDevices();
  EXPECT_TRUE(qxp::EnumDeviceInterface(set, 1));
  EXPECT_FALSE(qxp::EnumDeviceInterface(set, 2));
  // The error is read before the set is destroyed, since a later call could overwrite it.
  EXPECT_EQ(qxp::GetLastError(), qxp::kErrorNoMoreItems);
  qxp::DestroyDeviceInfoSet(set);
  EXPECT_EQ(QxSim_Get(0, "detached"), 1);
  QxSim_Reset();
}

}  // namespace
