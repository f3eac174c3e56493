// The request header and the transport, against a small fake device.
#include "transport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "board_table.h"
#include "qx/platform.h"
#include "qx/usb_device.h"

namespace {

// Answers control transfers from a fixed reply and records the raw header bytes it was given.
class FakeDevice : public qxp::UsbDevice {
 public:
  // The setup packet is recorded even for a request that then fails. Bit 0x80 of the request type
  // marks an IN request, which gets the shorter of the reply and the length asked for; otherwise
  // the data is kept in `sent`.
  int Control(const qxp::SetupPacket& setup, uint8_t* data) override {
    last_setup = setup;
    // Returns before touching data, so a test can tell whether the transport itself altered the
    // caller's page.
    if (fail_control) return -1;
    if (setup.request_type & 0x80) {
      std::memcpy(data, reply.data(), std::min<size_t>(reply.size(), setup.length));
      return static_cast<int>(std::min<size_t>(reply.size(), setup.length));
    }
    sent.assign(data, data + setup.length);
    return setup.length;
  }
  int BulkIn(uint8_t, uint8_t* data, uint32_t length, const std::atomic<bool>& cancel,
             bool wait) override {
    // A pending read first turns away the caller that will not wait, then makes the waiting one
    // sleep in 1 ms steps.
    if (pending_ms >= 0) {
      if (!wait) return kWouldBlock;
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(pending_ms);
      while (std::chrono::steady_clock::now() < until) {
        // Lets a timed-out read end early; otherwise the 60000 ms case would keep the fake busy
        // for a minute.
        if (cancel) return kFailed;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    const auto n = std::min<uint32_t>(length, static_cast<uint32_t>(bulk.size()));
    std::memcpy(data, bulk.data(), n);
    return static_cast<int>(n);
  }
  bool Check(uint8_t* answer) override {
    *answer = 1;
    return true;
  }
  bool SetPowerState(int32_t) override { return true; }
  bool GetPowerState(int32_t* state) override {
    *state = 3;
    return true;
  }

  qxp::SetupPacket last_setup{};
  std::vector<uint8_t> reply;
  std::vector<uint8_t> sent;
  std::vector<uint8_t> bulk;
  bool fail_control = false;
  int pending_ms = -1;  // >= 0: bulk reads complete later, after this long
};

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Starts from an empty list, so that the fake is the only device registered. Its bus number
    // then forms the name that CreateDevice opens.
    qxp::ClearDevices();
    device = std::make_shared<FakeDevice>();
    const int bus = qxp::RegisterDevice(device);
    handle = qxp::CreateDevice(("qx:" + std::to_string(bus)).c_str());
    ASSERT_NE(handle, qxp::kInvalidHandle);
  }
  void TearDown() override {
    qxp::CloseDevice(handle);
    qxp::ClearDevices();
  }

  // The test keeps its own reference, so it can change the fake's replies after the device has
  // been registered and opened.
  std::shared_ptr<FakeDevice> device;
  qxp::Handle handle = 0;
};

TEST(RequestHeader, OutRequestOfLengthZero) {
  uint8_t h[qx::kRequestHeaderSize];
  // The filler shows that the zero bytes of the header are really written and not just left over.
  std::memset(h, 0xAA, sizeof h);
  qx::BuildRequestHeader(h, 0x40, 0x21, 0x1234, 0x5678, 0, true, 0);
  // Value and index are stored low byte first: 0x1234 becomes 0x34, 0x12. Byte 30 holds the header
  // size, 38.
  const uint8_t want[38] = {0x40, 0x21, 0x34, 0x12, 0x78, 0x56, 0, 0, 1, 0, 0, 0, 0,
                            0,    0,    0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0,
                            0,    0,    0,    0,    38,   0,    0, 0, 0, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(h, want, sizeof want));
}

TEST(RequestHeader, InRequestOfLengthOne) {
  uint8_t h[qx::kRequestHeaderSize];
  qx::BuildRequestHeader(h, 0xC0, 0x40, 0, 0, 1, true, 0);
  // The length of 1 appears twice, in bytes 6 and 34.
  const uint8_t want[38] = {0xC0, 0x40, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0,  0, 0, 0, 0, 0, 0, 0,
                            0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 38, 0, 0, 0, 1, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(h, want, sizeof want));
}

TEST(RequestHeader, BulkTransferCarriesOnlyTheEndpoint) {
  uint8_t h[qx::kRequestHeaderSize];
  qx::BuildRequestHeader(h, 0, 0, 0, 0, 0, false, 0x86);
  for (size_t i = 0; i < sizeof h; ++i) EXPECT_EQ(h[i], i == 13 ? 0x86 : 0) << "byte " << i;
}

TEST_F(TransportTest, InRequestDeliversExactlyTheAnswer) {
  // The reply is longer than the one byte asked for; neither 0x99 may reach the page.
  device->reply = {0x07, 0x99, 0x99};
  uint8_t page[64] = {};
  EXPECT_EQ(qx::VendorIn(handle, 0x40, 0, 0, 1, page), 1);
  EXPECT_EQ(page[0], 0x07);
  for (int i = 1; i < 64; ++i) EXPECT_EQ(page[i], 0) << i;
  EXPECT_EQ(device->last_setup.request_type, 0xC0);
  EXPECT_EQ(device->last_setup.length, 1);
}

TEST_F(TransportTest, OutRequestSendsDataAndCutsValuesTo16Bits) {
  uint8_t page[64] = {1, 2, 3, 4};
  // Only the low 16 bits survive: 0x10003 becomes 3 and 0x20004 becomes 4. The result 1 means
  // success, not a byte count, since four bytes are sent.
  EXPECT_EQ(qx::VendorOut(handle, 0x2B, 0x10003, 0x20004, 4, page), 1);
  EXPECT_EQ(device->last_setup.request_type, 0x40);
  EXPECT_EQ(device->last_setup.value, 3);
  EXPECT_EQ(device->last_setup.index, 4);
  EXPECT_EQ(device->sent, (std::vector<uint8_t>{1, 2, 3, 4}));
}

TEST_F(TransportTest, FailedRequestLeavesDataUntouched) {
  device->fail_control = true;
  uint8_t page[64];
  std::memset(page, 0x5A, sizeof page);
  EXPECT_EQ(qx::VendorIn(handle, 0x40, 0, 0, 1, page), 0);
  EXPECT_EQ(qxp::GetLastError(), qxp::kErrorBadCommand);
  EXPECT_EQ(page[0], 0x5A);
}

TEST_F(TransportTest, StaleBadCommandAfterSuccessIsNotFailure) {
  device->reply = {0};
  uint8_t page[64] = {};
  // An error code left from earlier must not make a request that succeeds look failed.
  qxp::SetLastError(qxp::kErrorBadCommand);
  EXPECT_EQ(qx::VendorIn(handle, 0x40, 0, 0, 1, page), 1);
}

TEST_F(TransportTest, RequestOnUnopenedDeviceFailsWhateverTheLastError) {
  uint8_t page[64] = {};
  // The opposite case: with no error pending, the invalid handle alone must make both calls return
  // 0.
  qxp::SetLastError(0);
  EXPECT_EQ(qx::VendorIn(qxp::kInvalidHandle, 0x40, 0, 0, 1, page), 0);
  EXPECT_EQ(qx::CheckDevice(qxp::kInvalidHandle, page), 0);
}

TEST_F(TransportTest, BulkReadReportsWordsDelivered) {
  device->bulk.assign(8192, 0x11);
  std::vector<uint8_t> buffer(8192);
  EXPECT_EQ(qx::BulkRead(handle, qx::protocol::kBulkEndpoint, buffer.data(), 8192), 4096u);
  // The result counts whole 16-bit words, so the odd seventh byte is not counted.
  EXPECT_EQ(qx::BulkRead(handle, qx::protocol::kBulkEndpoint, buffer.data(), 7), 3u);
  // A short read counts what arrived, not what was asked for.
  device->bulk.assign(100, 0x22);
  EXPECT_EQ(qx::BulkRead(handle, qx::protocol::kBulkEndpoint, buffer.data(), 8192), 50u);
}

TEST_F(TransportTest, BulkReadOnInvalidHandleTakesNoLock) {
  std::promise<void> held;
  std::promise<void> release;
  // The lock is held by another thread for the whole call. `held` confirms that it is taken before
  // the read begins, and `release` ends the hold.
  std::thread holder([&] {
    std::lock_guard lock(*qx::Board.TransportLock);
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  uint8_t buffer[8];
  // Runs on its own thread, so a read that blocks on the lock shows up as a timeout instead of
  // hanging the test.
  auto result = std::async(std::launch::async, [&] {
    return qx::BulkRead(qxp::kInvalidHandle, qx::protocol::kBulkEndpoint, buffer, 8);
  });
  const bool finished = result.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // The holder is let go and joined before the assertion, because a failed ASSERT returns at once,
  // and destroying a joinable std::thread ends the process.
  release.set_value();
  holder.join();
  ASSERT_TRUE(finished);
  EXPECT_EQ(result.get(), 0u);
}

TEST_F(TransportTest, PendingBulkReadCompletes) {
  device->bulk.assign(64, 0x33);
  // The data arrives after 30 ms, well inside the 10000 ms limit, so all 64 bytes count as 32
  // words.
  device->pending_ms = 30;
  std::vector<uint8_t> buffer(64);
  EXPECT_EQ(qx::BulkRead(handle, qx::protocol::kBulkEndpoint, buffer.data(), 64, 10000), 32u);
  EXPECT_EQ(buffer[63], 0x33);
}

TEST_F(TransportTest, PendingBulkReadTimesOutAndIsCancelled) {
  device->bulk.assign(64, 0x33);
  device->pending_ms = 60000;
  std::vector<uint8_t> buffer(64);
  // The 50 ms limit runs out long before the fake would answer, and a timed-out read reports 0
  // words.
  EXPECT_EQ(qx::BulkRead(handle, qx::protocol::kBulkEndpoint, buffer.data(), 64, 50), 0u);
}

TEST_F(TransportTest, PowerStateCodes) {
  int32_t state = 0;
  EXPECT_EQ(qx::SendPowerState(handle, 2), 1);
  EXPECT_EQ(qx::ReadPowerState(handle, &state), 1);
  // The fake always answers 3, so this checks that the device's answer is passed on, not that the
  // 2 sent above was stored.
  EXPECT_EQ(state, 3);
}

}  // namespace
