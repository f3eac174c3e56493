// The library over libusb and the kernel's own USB stack (usbfs, usbcore, dummy_hcd) against two
// gadgets that answer as simulated boards 0 and 1 (quenlix-gadget), in the guest that
// scripts/usb-vm.sh boots. Every word that comes back is checked.
//
// The gadgets are configfs gadgets QX_VM_GADGETS/b0 and b1 (default
// /sys/kernel/config/usb_gadget), bound to dummy_udc.0 and dummy_udc.1, with their command pipes
// at QX_VM_RUN/b0.ctl and b1.ctl (default /run).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../../console_settings.h"
#include "../../support.h"

namespace {

constexpr const char* kBoards = "usb:1209:0001";

std::string Env(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

// Writes `text` to a file (a configfs attribute, a command pipe); false if that failed.
bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text << std::flush;
  return static_cast<bool>(out);
}

// Sends a command to the gadget of board `id`; returns once the gadget has carried it out (it
// answers on the pipe beside the command pipe).
bool Tell(int id, const std::string& command) {
  const std::string pipe = Env("QX_VM_RUN", "/run") + "/b" + std::to_string(id) + ".ctl";
  if (!WriteFile(pipe, command + "\n")) return false;
  std::ifstream ack(pipe + ".ack");
  std::string line;
  return std::getline(ack, line) && line == "done";
}

// Plugs the gadget of board `id` in (binds its UDC) or pulls its cable (unbinds it).
bool Plug(int id, bool in) {
  const std::string udc =
      Env("QX_VM_GADGETS", "/sys/kernel/config/usb_gadget") + "/b" + std::to_string(id) + "/UDC";
  return WriteFile(udc, in ? "dummy_udc." + std::to_string(id) : "\n");
}

class VmTest : public qxtest::BoardTest {
 protected:
  void SetUp() override {
    for (int id = 0; id < 2; ++id) ASSERT_TRUE(Tell(id, "reset"));
    ASSERT_TRUE(qxtest::WaitFor([] { return QxSim_Configure(kBoards) == 2; }))
        << "the two gadgets are not on the bus";
  }
  void TearDown() override {
    BoardTest::TearDown();
    // Close leaves boards that were found but never started open; an open that finds nothing
    // closes them, so that the next test's boards are free.
    qxtest::OpenBoards();
    for (int id = 0; id < 2; ++id) Plug(id, true);
  }

  void OpenAndStart() {
    const qxtest::OpenResult open = qxtest::OpenBoards();
    ASSERT_EQ(open.rc, QX_SUCCESS);
    ASSERT_EQ(open.num_board, 2);
    ASSERT_EQ(open.board_no[0], 0);
    ASSERT_EQ(open.board_no[1], 1);
    ASSERT_EQ(Quenlix_Start_Driver(window()), QX_SUCCESS);
  }

  static bool BothIdle() { return qxa::AwaitBoardsIdle({0, 1}, std::chrono::seconds(20)).idle(); }

  // Scans 0..scans-1 of board `id` as the library holds them, each word checked.
  static void CheckCounter(int id, int32_t scans, int32_t from = 0) {
    std::vector<int16_t> data(size_t{static_cast<uint32_t>(scans)} * 16);
    ASSERT_EQ(Quenlix_Read_DllData(id, scans, from, data.data(), scans * 32), QX_SUCCESS);
    for (int64_t s = 0; s < scans; ++s) {
      for (int k = 0; k < 16; ++k) {
        ASSERT_EQ(static_cast<uint16_t>(data[s * 16 + k]), qxtest::CounterWord(s + from, k, 16, id))
            << "board " << id << " scan " << s + from;
      }
    }
  }
};

TEST_F(VmTest, BoardsAreFoundWithTheirIdsAndSerialNumbers) {
  uint16_t count = 0, ids[16] = {};
  ASSERT_EQ(Quenlix_Open_Driver(&count, ids), QX_SUCCESS);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(ids[0], 0);
  EXPECT_EQ(ids[1], 1);
  EXPECT_EQ(ids[2], 255);
  for (int id = 0; id < 2; ++id) {
    char serial[14] = {};
    ASSERT_EQ(Quenlix_Get_SerialNumber(id, serial, 14), QX_SUCCESS);
    EXPECT_EQ(std::string(serial, 5), QX_SERIAL_PREFIX);
  }
}

TEST_F(VmTest, SingleRunsDeliverEveryWordOfBothBoards) {
  OpenAndStart();
  // Blocks of 1,024 and of 16,384 words; and a run whose last block is not whole packets.
  const struct {
    int transfer_code;
    int32_t scans;
  } cases[] = {{10, 20000}, {13, 40000}, {10, 1001}};
  for (const auto& c : cases) {
    ASSERT_EQ(qxtest::SendConsoleSettings({0, 1}, c.transfer_code, 0, 0x04), QX_SUCCESS);
    ASSERT_EQ(Quenlix_Start_Samp(c.scans), QX_SUCCESS);
    ASSERT_TRUE(AwaitEvent(QX_EVENT_FINISHED, nullptr, 60000)) << "code " << c.transfer_code;
    ASSERT_TRUE(BothIdle());
    for (int id = 0; id < 2; ++id) CheckCounter(id, c.scans);
  }
}

TEST_F(VmTest, PreTriggerMemoryArrivesWhole) {
  for (int id = 0; id < 2; ++id) {
    ASSERT_TRUE(Tell(id, "set paced 0"));
    ASSERT_TRUE(Tell(id, "set pattern 0"));
  }
  ASSERT_TRUE(Tell(0, "set trigger_after 70000"));
  OpenAndStart();
  int32_t order[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  ASSERT_EQ(Quenlix_Set_Trigger(1, 1, 3, 10, 20, 0), QX_SUCCESS);  // pre-trigger, level +
  for (int id = 0; id < 2; ++id) ASSERT_EQ(Quenlix_Set_SampCh(id, 16, order, 0), QX_SUCCESS);
  ASSERT_EQ(Quenlix_Set_Clock(0, 0, 64, 2, 0), QX_SUCCESS);
  ASSERT_EQ(Quenlix_Set_ScanSpeed(0, 4), QX_SUCCESS);
  for (int id = 0; id < 2; ++id) ASSERT_EQ(Quenlix_Set_InpMode(id, 0, 0), QX_SUCCESS);
  ASSERT_EQ(Quenlix_Set_TransferSize(10), QX_SUCCESS);
  for (int id = 0; id < 2; ++id) ASSERT_EQ(Quenlix_Set_Memory(id, 1), QX_SUCCESS);
  ASSERT_EQ(Quenlix_Set_SampLoop(0), QX_SUCCESS);
  ASSERT_EQ(Quenlix_Start_Samp(100), QX_SUCCESS);
  ASSERT_TRUE(AwaitEvent(QX_EVENT_FINISHED, nullptr, 60000));
  ASSERT_TRUE(BothIdle());
  // One memory step of board 0's history before the trigger, read in pieces of 1 MiB.
  constexpr int kScans = int{qx::protocol::kMemoryStepWords} / 16;
  std::vector<int16_t> older(size_t{kScans} * 16);
  ASSERT_EQ(Quenlix_Read_DirectRam(0, kScans, 0, older.data(), kScans * 32), QX_SUCCESS);
  for (size_t i = 0; i < older.size(); ++i) {
    ASSERT_EQ(
        static_cast<uint16_t>(older[i]),
        qxtest::CounterWord(static_cast<int64_t>(i) / 16 - kScans, static_cast<int>(i % 16), 16, 0))
        << "word " << i;
  }
  CheckCounter(0, 100);
}

TEST_F(VmTest, RingRunWrapsAndHoldsTheNewestScans) {
  for (int id = 0; id < 2; ++id) ASSERT_TRUE(Tell(id, "set paced 1"));
  OpenAndStart();
  ASSERT_EQ(qxtest::SendConsoleSettings({0, 1}, 6, 1, 0x04), QX_SUCCESS);
  constexpr int32_t kRing = 1024;  // 64 ms of scans at 64 us
  ASSERT_EQ(Quenlix_Start_Samp(kRing), QX_SUCCESS);
  for (int wraps[2] = {0, 0}; wraps[0] < 3 || wraps[1] < 3;) {
    std::vector<QxEvent> seen;
    ASSERT_TRUE(AwaitEvent(QX_EVENT_WRAP, &seen));
    ++wraps[seen.back().wparam == 0 ? 0 : 1];
  }
  ASSERT_EQ(Quenlix_Stop_Samp_Loop(), QX_SUCCESS);
  ASSERT_TRUE(BothIdle());
  for (int id = 0; id < 2; ++id) ASSERT_NO_FATAL_FAILURE(qxtest::CheckNewestRingLaps(id, kRing));
  // A single run after the stopped ring: nothing of the ring is left on the endpoint.
  for (int id = 0; id < 2; ++id) ASSERT_TRUE(Tell(id, "set paced 0"));
  ASSERT_EQ(qxtest::SendConsoleSettings({0, 1}, 10, 0, 0x04), QX_SUCCESS);
  ASSERT_EQ(Quenlix_Start_Samp(5000), QX_SUCCESS);
  ASSERT_TRUE(AwaitEvent(QX_EVENT_FINISHED, nullptr, 60000));
  ASSERT_TRUE(BothIdle());
  for (int id = 0; id < 2; ++id) CheckCounter(id, 5000);
}

TEST_F(VmTest, DirectIoAndMaintenanceRequestsAreAnswered) {
  for (int id = 0; id < 2; ++id) ASSERT_TRUE(Tell(id, "set aux_in " + std::to_string(0x50 + id)));
  OpenAndStart();
  ASSERT_EQ(qxtest::SendConsoleSettings({0, 1}, 13, 0, 0), QX_SUCCESS);
  for (int id = 0; id < 2; ++id) {
    int32_t version = 0;
    ASSERT_EQ(Quenlix_Get_FirmVer(id, &version), QX_SUCCESS);
    EXPECT_EQ(version, 0x0102);
    uint8_t aux = 0;
    ASSERT_EQ(Quenlix_In_Aux(id, &aux), QX_SUCCESS);
    EXPECT_EQ(aux, 0x50 + id);
    EXPECT_EQ(Quenlix_Out_Aux(id, 0x0A), QX_SUCCESS);
    // One scan: 32 bytes, a short packet, twice in a row.
    for (int again = 0; again < 2; ++again) {
      int16_t scan[16];
      std::fill(std::begin(scan), std::end(scan), 0x5555);
      ASSERT_EQ(Quenlix_Get_OneScan(id, scan, 32), QX_SUCCESS);
      for (int k = 0; k < 16; ++k) {
        EXPECT_EQ(static_cast<uint16_t>(scan[k]), qxtest::CounterWord(0, k, 16, id))
            << "board " << id << " word " << k;
      }
    }
    // The calibration store keeps what was written.
    ASSERT_EQ(Quenlix_Set_Calibration(id, 7, 0x3C + id, 2), QX_SUCCESS);
    uint8_t cal = 0;
    ASSERT_EQ(Quenlix_Get_Calibration(id, 7, &cal, 2), QX_SUCCESS);
    EXPECT_EQ(cal, 0x3C + id);
  }
  // A scan and a block after the short packets: the data follows them in order.
  ASSERT_EQ(Quenlix_Start_Samp(3000), QX_SUCCESS);
  ASSERT_TRUE(AwaitEvent(QX_EVENT_FINISHED, nullptr, 60000));
  ASSERT_TRUE(BothIdle());
  for (int id = 0; id < 2; ++id) CheckCounter(id, 3000);
}

TEST_F(VmTest, AStalledRequestIsAFailureAndTheNextRequestWorks) {
  OpenAndStart();
  // The board refuses the firmware version request once: endpoint 0 stalls.
  ASSERT_TRUE(Tell(0, "fail " + std::to_string(qx::protocol::kRequestFirmware) + " 1"));
  int32_t version = 0x5555;
  ASSERT_TRUE(qxtest::WaitFor([&] {
    // The command reaches the gadget through a pipe: until it has, the request answers.
    return Quenlix_Get_FirmVer(0, &version) == QX_E_REQUEST;
  }));
  version = 0x5555;
  EXPECT_EQ(Quenlix_Get_FirmVer(0, &version), QX_SUCCESS);
  EXPECT_EQ(version, 0x0102);
  // A failed bulk read: the endpoint halts; the next scan is read whole.
  ASSERT_EQ(qxtest::SendConsoleSettings({0, 1}, 13, 0, 0), QX_SUCCESS);
  ASSERT_TRUE(Tell(0, "fail 256 1"));
  int16_t scan[16] = {};
  ASSERT_TRUE(qxtest::WaitFor([&] { return Quenlix_Get_OneScan(0, scan, 32) == QX_E_REQUEST; }));
  for (int again = 0; again < 2; ++again) {
    std::fill(std::begin(scan), std::end(scan), 0);
    ASSERT_EQ(Quenlix_Get_OneScan(0, scan, 32), QX_SUCCESS) << "read " << again;
    EXPECT_EQ(static_cast<uint16_t>(scan[5]), qxtest::CounterWord(0, 5, 16, 0));
  }
}

TEST_F(VmTest, PulledCableIsALostBoardWithItsDataIntactAndIsFoundWhenPluggedBack) {
  for (int id = 0; id < 2; ++id) ASSERT_TRUE(Tell(id, "set paced 1"));
  OpenAndStart();
  // Blocks of 1024 scans: an emulated guest on a loaded machine still reads board 0 in time
  // (blocks of 64 scans let its FIFO overflow there).
  ASSERT_EQ(qxtest::SendConsoleSettings({0, 1}, 10, 0, 0x06), QX_SUCCESS);
  constexpr int32_t kScans = 60000;  // about 4 s at 64 us
  ASSERT_EQ(Quenlix_Start_Samp(kScans), QX_SUCCESS);
  int32_t held = 0;  // scans of board 1 in the library's hands before the pull
  ASSERT_TRUE(qxtest::WaitFor([&held] {
    int32_t pre = 0, status[2] = {};
    return Quenlix_Get_Status(1, &held, &pre, status) >= 0 && held >= 4000;
  }));
  ASSERT_TRUE(Plug(1, false));
  std::vector<QxEvent> seen;
  ASSERT_TRUE(AwaitEvent(QX_EVENT_LOST, &seen));
  EXPECT_EQ(seen.back().wparam, 1u);
  int32_t version = 0;
  EXPECT_EQ(Quenlix_Get_FirmVer(1, &version), QX_E_REQUEST);
  // What board 1 delivered up to the pull is whole; board 0 runs to its end.
  CheckCounter(1, held);
  ASSERT_TRUE(qxtest::WaitFor(
      [] {
        int32_t scans = 0, p = 0, s[2] = {};
        return Quenlix_Get_Status(0, &scans, &p, s) >= 0 && scans == kScans;
      },
      std::chrono::seconds(60)));
  CheckCounter(0, kScans);
  Quenlix_Stop_Samp();
  Quenlix_Stop_Driver();
  ASSERT_EQ(Quenlix_Close_Driver(), QX_SUCCESS);
  // Plugged back: the next open finds both, and both run whole.
  ASSERT_TRUE(Plug(1, true));
  ASSERT_TRUE(qxtest::WaitFor([] {
    const qxtest::OpenResult open = qxtest::OpenBoards();
    return open.rc == QX_SUCCESS && open.num_board == 2;
  }));
  ASSERT_EQ(Quenlix_Close_Driver(), QX_SUCCESS);
  for (int id = 0; id < 2; ++id) ASSERT_TRUE(Tell(id, "set paced 0"));
  OpenAndStart();
  ASSERT_EQ(qxtest::SendConsoleSettings({0, 1}, 10, 0, 0x04), QX_SUCCESS);
  ASSERT_EQ(Quenlix_Start_Samp(8000), QX_SUCCESS);
  ASSERT_TRUE(AwaitEvent(QX_EVENT_FINISHED, nullptr, 60000));
  ASSERT_TRUE(BothIdle());
  for (int id = 0; id < 2; ++id) CheckCounter(id, 8000);
}

}  // namespace
