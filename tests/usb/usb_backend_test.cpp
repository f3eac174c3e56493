// The library over libusb against boards on an emulated usbfs: every transfer goes from the
// library through the driver stand-in, libusb and usbfs ioctls to the simulated board, and
// every word that comes back is checked.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "../console_settings.h"
#include "../support.h"
#include "emulated_usbfs.h"
#include "qx/usb_device.h"

namespace {

using qxtest::ConfigureUsbBoards;
using qxtest::SharedUsbfs;

constexpr const char* kTwoBoards = "sim:0/pattern=0/paced=0,sim:1/pattern=0/paced=0";

class UsbBackendTest : public qxtest::BoardTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SharedUsbfs().ok());
    ASSERT_TRUE(qxtest::EmulatedUsbfs::Available()) << "run under umockdev-wrapper";
  }

  // Opens and starts the USB boards in front of `sims` (boards 0 and 1 in bus order).
  void OpenAndStart(const char* sims) {
    ASSERT_EQ(ConfigureUsbBoards(SharedUsbfs(), sims), 2);
    const qxtest::OpenResult open = qxtest::OpenBoards();
    ASSERT_EQ(open.rc, QX_SUCCESS);
    ASSERT_EQ(open.num_board, 2);
    ASSERT_EQ(open.board_no[0], 0);
    ASSERT_EQ(open.board_no[1], 1);
    ASSERT_EQ(Quenlix_Start_Driver(window()), QX_SUCCESS);
  }

  // The console's settings for both boards, with wrap events.
  static void Configure(int ring, int transfer_code) {
    ASSERT_EQ(qxtest::SendConsoleSettings({0, 1}, transfer_code, ring, 0x04), QX_SUCCESS);
  }

  // The board of the last event AwaitEvent saw.
  static uintptr_t BoardOf(const std::vector<QxEvent>& seen) { return seen.back().wparam; }

  // Waits until both boards report idle; false if they did not in time.
  static bool BothIdle() {
    return qxtest::WaitFor([] {
      int32_t scans = 0, pre = 0, status[2] = {};
      return Quenlix_Get_Status(0, &scans, &pre, status) == 0 &&
             Quenlix_Get_Status(1, &scans, &pre, status) == 0;
    });
  }
};

TEST_F(UsbBackendTest, BoardsAreFoundInBusOrderAndOnlyThroughUsb) {
  ASSERT_EQ(ConfigureUsbBoards(SharedUsbfs(), "sim:1,sim:0"), 2);
  uint16_t count = 0, ids[16] = {};
  ASSERT_EQ(Quenlix_Open_Driver(&count, ids), QX_SUCCESS);
  // Device 001/002 answers as board 1, 001/003 as board 0: the table follows the bus.
  EXPECT_EQ(count, 2);
  EXPECT_EQ(ids[0], 1);
  EXPECT_EQ(ids[1], 0);
  EXPECT_EQ(ids[2], 255);
  // The ID request reached each simulated board as a vendor IN request of one byte.
  for (int bus = 0; bus < 2; ++bus) {
    ASSERT_GE(qxtest::CountRequests(bus, 0x40), 1) << "board behind device " << bus;
  }
  char serial[14] = {};
  ASSERT_EQ(Quenlix_Get_SerialNumber(0, serial, 14), QX_SUCCESS);
  EXPECT_EQ(std::string(serial, 5), QX_SERIAL_PREFIX);
}

TEST_F(UsbBackendTest, SingleRunDeliversEveryWordOfBothBoards) {
  OpenAndStart(kTwoBoards);
  Configure(0, 10);
  constexpr int32_t kScans = 20000;
  const uint64_t urbs_before = SharedUsbfs().UrbCount();
  ASSERT_EQ(Quenlix_Start_Samp(kScans), QX_SUCCESS);
  ASSERT_TRUE(AwaitEvent(QX_EVENT_FINISHED));
  ASSERT_TRUE(BothIdle());
  std::vector<int16_t> data(size_t{kScans} * 16);
  for (int id = 0; id < 2; ++id) {
    ASSERT_EQ(Quenlix_Read_DllData(id, kScans, 0, data.data(), kScans * 32), QX_SUCCESS);
    for (int64_t s = 0; s < kScans; ++s) {
      for (int k = 0; k < 16; ++k) {
        ASSERT_EQ(static_cast<uint16_t>(data[s * 16 + k]), qxtest::CounterWord(s, k, 16, id))
            << "board " << id << " scan " << s;
      }
    }
  }
  // The blocks came as bulk URBs on endpoint 0x86 of 1024 scans at most.
  EXPECT_GE(SharedUsbfs().UrbCount() - urbs_before, 2u * kScans / 1024);
  EXPECT_EQ(Quenlix_Stop_Samp(), QX_SUCCESS);
  EXPECT_EQ(Quenlix_Stop_Driver(), QX_SUCCESS);
  EXPECT_EQ(Quenlix_Close_Driver(), QX_SUCCESS);
}

TEST_F(UsbBackendTest, RingRunWrapsAndHoldsTheNewestScans) {
  OpenAndStart("sim:0/pattern=0/paced=1,sim:1/pattern=0/paced=1");
  Configure(1, 6);
  constexpr int32_t kRing = 1024;  // 64 ms of scans at 64 us
  ASSERT_EQ(Quenlix_Start_Samp(kRing), QX_SUCCESS);
  // Three wraps of board 0.
  for (int wraps = 0; wraps < 3;) {
    std::vector<QxEvent> seen;
    ASSERT_TRUE(AwaitEvent(QX_EVENT_WRAP, &seen));
    wraps += BoardOf(seen) == 0;
  }
  ASSERT_EQ(Quenlix_Stop_Samp_Loop(), QX_SUCCESS);
  ASSERT_TRUE(BothIdle());
  std::vector<int16_t> ring(size_t{kRing} * 16);
  for (int id = 0; id < 2; ++id) {
    int32_t position = 0, pre = 0, status[2] = {};
    ASSERT_GE(Quenlix_Get_Status(id, &position, &pre, status), 0);
    ASSERT_EQ(Quenlix_Read_DllData(id, kRing, 0, ring.data(), kRing * 32), QX_SUCCESS);
    // Slot i holds scan i of the newest lap that reached it: a slot before the write position
    // is one lap newer than the slot after it, and every slot is one whole counter scan.
    const auto first = static_cast<uint16_t>(ring[0]) - 0x1000 * id;
    for (int32_t i = 0; i < kRing; ++i) {
      const int64_t lap_offset = i < position ? 0 : -kRing;
      const auto expected = static_cast<uint16_t>(first + (i + lap_offset) * 16);
      for (int k = 0; k < 16; ++k) {
        ASSERT_EQ(static_cast<uint16_t>(ring[i * 16 + k]),
                  static_cast<uint16_t>(expected + k + 0x1000 * id))
            << "board " << id << " slot " << i << " position " << position;
      }
    }
  }
}

TEST_F(UsbBackendTest, StallIsAFailedRequestAndTheNextRequestWorks) {
  OpenAndStart(kTwoBoards);
  ASSERT_EQ(QxSim_FailRequest(0, 0x37, 1), 0);  // the firmware version request stalls once
  int32_t version = 0x5555;
  EXPECT_EQ(Quenlix_Get_FirmVer(0, &version), QX_E_REQUEST);
  EXPECT_EQ(version, 0x5555);
  EXPECT_EQ(Quenlix_Get_FirmVer(0, &version), QX_SUCCESS);
  EXPECT_EQ(version, QxSim_Get(0, "firmware_version"));
}

TEST_F(UsbBackendTest, ShortBulkReadCountsWhatArrived) {
  OpenAndStart(kTwoBoards);
  Configure(0, 13);
  int16_t scan[16];
  std::fill(std::begin(scan), std::end(scan), 0x5555);
  SharedUsbfs().ShortenNextBulk(0, 10);
  // Ten bytes of a 32-byte scan: a failed read, the buffer as it was.
  EXPECT_EQ(Quenlix_Get_OneScan(0, scan, 32), QX_E_REQUEST);
  EXPECT_EQ(scan[0], 0x5555);
  ASSERT_EQ(Quenlix_Get_OneScan(0, scan, 32), QX_SUCCESS);
  for (int k = 0; k < 16; ++k)
    EXPECT_EQ(static_cast<uint16_t>(scan[k]), qxtest::CounterWord(0, k, 16, 0));
}

TEST_F(UsbBackendTest, CancelledBulkReadIsDiscardedAndReaped) {
  ASSERT_EQ(ConfigureUsbBoards(SharedUsbfs(), "sim:0,sim:1"), 2);
  // Bus 2 is the first USB board (buses 0 and 1 are the hidden simulated boards).
  std::shared_ptr<qxp::UsbDevice> usb = qxp::DeviceAt(2);
  ASSERT_TRUE(usb);
  ASSERT_TRUE(usb->Open());
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel = true;
    usb->WakeBulkWaiters();
  });
  uint8_t data[64];
  // Nothing was announced: the read waits until it is cancelled.
  EXPECT_EQ(usb->BulkIn(0x86, data, sizeof data, cancel, true), qxp::UsbDevice::kFailed);
  canceller.join();
  // The board still answers afterwards.
  uint8_t answer = 0;
  EXPECT_TRUE(usb->Check(&answer));
  EXPECT_EQ(answer, 1);
  usb->Close();
}

TEST_F(UsbBackendTest, UnplugDuringARunPostsEvent2AndEveryRequestFailsAfter) {
  OpenAndStart("sim:0/pattern=0/paced=1,sim:1/pattern=0/paced=1");
  Configure(0, 6);
  ASSERT_EQ(QxSim_Set(1, "detach_after", 40), 0);
  ASSERT_EQ(Quenlix_Start_Samp(100000), QX_SUCCESS);
  std::vector<QxEvent> seen;
  ASSERT_TRUE(AwaitEvent(QX_EVENT_LOST, &seen));
  EXPECT_EQ(BoardOf(seen), 1u);
  int32_t version = 0;
  EXPECT_EQ(Quenlix_Get_FirmVer(1, &version), QX_E_REQUEST);
  EXPECT_EQ(Quenlix_Get_FirmVer(0, &version), QX_SUCCESS);
  Quenlix_Stop_Samp();
  Quenlix_Stop_Driver();
  EXPECT_EQ(Quenlix_Close_Driver(), QX_SUCCESS);
}

}  // namespace
