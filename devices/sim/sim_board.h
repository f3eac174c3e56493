// A model of one board's firmware: it answers the vendor requests the library sends at the USB
// level (setup packet plus data stage, bulk IN on endpoint 0x86) and logs every transfer.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quenlix_sim.h"
#include "qx/usb_device.h"

namespace qxsim {

class SimBoard : public qxp::UsbDevice {
 public:
  explicit SimBoard(int board_id);

  int Control(const qxp::SetupPacket& setup, uint8_t* data) override;
  int BulkIn(uint8_t endpoint, uint8_t* data, uint32_t length, const std::atomic<bool>& cancel,
             bool wait) override;
  void WakeBulkWaiters() override;
  bool Check(uint8_t* answer) override;
  bool SetPowerState(int32_t state) override;
  bool GetPowerState(int32_t* state) override;

  // Knobs and registers by name. Set accepts knobs only; false for an unknown key.
  bool Set(const std::string& key, long long value);
  bool Get(const std::string& key, long long* value) const;

  void Detach();
  void FailRequest(int request, int times);
  int LogSize() const;
  bool LogEntry(int i, QxSimTransfer* out) const;
  void ClearLog();

  // Request codes that fail injections and the log use for bulk reads.
  static constexpr int kBulkRequest = 0x100;
  static constexpr int kAnyRequest = -1;

 private:
  using Handler = int (SimBoard::*)(const qxp::SetupPacket& setup, uint8_t* data);
  struct Route {
    uint8_t request;
    bool in;  // device to host
    Handler handler;
  };
  static const Route kRoutes[];

  int OnReadId(const qxp::SetupPacket& setup, uint8_t* data);
  int OnStart(const qxp::SetupPacket& setup, uint8_t* data);
  int OnReady(const qxp::SetupPacket& setup, uint8_t* data);
  int OnStop(const qxp::SetupPacket& setup, uint8_t* data);
  int OnStatusPoll(const qxp::SetupPacket& setup, uint8_t* data);
  int OnScanEntry(const qxp::SetupPacket& setup, uint8_t* data);
  int OnChannelCount(const qxp::SetupPacket& setup, uint8_t* data);
  int OnInputMode(const qxp::SetupPacket& setup, uint8_t* data);
  int OnTrigger(const qxp::SetupPacket& setup, uint8_t* data);
  int OnClock(const qxp::SetupPacket& setup, uint8_t* data);
  int OnScanClock(const qxp::SetupPacket& setup, uint8_t* data);
  int OnMemory(const qxp::SetupPacket& setup, uint8_t* data);

  // Called with mutex_ held: whether this transfer may proceed (detached, injected failure,
  // countdown to a pulled cable).
  bool AdmitTransfer(int request);
  void Record(const qxp::SetupPacket* setup, uint32_t bulk_bytes, const uint8_t* data,
              uint32_t data_bytes, bool ok);
  void SpendLatency(uint32_t bulk_bytes) const;
  long long& Value(const char* key) { return values_[key]; }

  mutable std::mutex mutex_;
  std::condition_variable bulk_cv_;
  std::map<std::string, long long> values_;
  std::map<int, int> fail_counts_;
  std::vector<QxSimTransfer> log_;
  std::deque<uint8_t> bulk_out_;  // bytes the board has ready on endpoint 0x86
  int ready_answered_ = 0;
};

// Attaches a simulated board answering board_id and registers it; returns its bus or -1.
int AttachBoard(int board_id, const std::vector<std::pair<std::string, long long>>& knobs);

// The simulated board at a bus index, or nullptr.
std::shared_ptr<SimBoard> BoardAt(int bus);

}  // namespace qxsim
