// A model of one board's firmware: it answers the vendor requests the library sends at the USB
// level (setup packet plus data stage, bulk IN on endpoint 0x86) and logs every transfer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quenlix_sim.h"
#include "qx/protocol.h"
#include "qx/usb_device.h"

namespace qxsim {

class SimBoard : public qxp::UsbDevice {
 public:
  explicit SimBoard(int board_id);

  int board_id() const { return board_id_; }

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
  // Bytes the log's storage holds, at most QX_SIM_LOG_BYTES.
  int64_t LogBytes() const;

  // The value a knob starts with on boards made from now on; false for a key that is no knob.
  static bool SetDefault(const std::string& key, long long value);

  // Request codes that fail injections and the log use for bulk reads.
  static constexpr int kBulkRequest = 0x100;

  // Knobs (settable, first) and registers, by index; kKeyNames spells them.
  enum Key : int {
    kReadyPolls,
    kIdFails,
    kPattern,
    kPaced,
    kTriggerAfter,
    kAvailableWords,
    kStatus0Set,
    kStatus1Set,
    kServiceRequest,
    kAuxIn,
    kFirmwareVersion,
    kPowerState,
    kUsbLatencyUs,
    kUsbBytesPerUs,
    kDetachAfter,
    kFifoWords,
    kExternalClockHz,
    kLog,
    kMemoryFailAfter,
    kBoardId,
    kDetached,
    kStarted,
    kAuxOut,
    kRange,
    kChannelCount,
    kInputMode,
    kTriggerCode,
    kTriggerLevel1,
    kTriggerLevel2,
    kClockSource,
    kSampleDivider,
    kScanDivider,
    kMemoryControl,
    kScan0,
    kScan1,
    kScan2,
    kScan3,
    kScan4,
    kScan5,
    kScan6,
    kScan7,
    kScan8,
    kScan9,
    kScan10,
    kScan11,
    kScan12,
    kScan13,
    kScan14,
    kScan15,
    kServicePolarity,
    kEepromMode,
    kRomErased,
    kFlagsCleared,
    kMemAddr0,
    kMemAddr1,
    kMemAddr2,
    kMemAddr3,
    kMemAddr4,
    kMemAddr5,
    kKeyCount,
    kKnobCount = kBoardId,
  };
  static const char* const kKeyNames[kKeyCount];
  static const long long kKnobDefaults[kKnobCount];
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
  int OnRunControl(const qxp::SetupPacket& setup, uint8_t* data);
  int OnStatusBytes(const qxp::SetupPacket& setup, uint8_t* data);
  int OnAnnounceBlock(const qxp::SetupPacket& setup, uint8_t* data);
  int OnAnnounceMemory(const qxp::SetupPacket& setup, uint8_t* data);
  int OnPreTriggerCount(const qxp::SetupPacket& setup, uint8_t* data);
  int OnSamplingNumber(const qxp::SetupPacket& setup, uint8_t* data);
  int OnOneScan(const qxp::SetupPacket& setup, uint8_t* data);
  int OnServicePolarity(const qxp::SetupPacket& setup, uint8_t* data);
  int OnServiceState(const qxp::SetupPacket& setup, uint8_t* data);
  int OnServiceClear(const qxp::SetupPacket& setup, uint8_t* data);
  int OnAuxOut(const qxp::SetupPacket& setup, uint8_t* data);
  int OnAuxIn(const qxp::SetupPacket& setup, uint8_t* data);
  int OnFirmware(const qxp::SetupPacket& setup, uint8_t* data);
  int OnClearFlags(const qxp::SetupPacket& setup, uint8_t* data);
  int OnSerial(const qxp::SetupPacket& setup, uint8_t* data);
  int OnCalibrationRead(const qxp::SetupPacket& setup, uint8_t* data);
  int OnCalibrationWrite(const qxp::SetupPacket& setup, uint8_t* data);
  int OnEeprom(const qxp::SetupPacket& setup, uint8_t* data);
  int OnRomWrite(const qxp::SetupPacket& setup, uint8_t* data);
  int OnParameters(const qxp::SetupPacket& setup, uint8_t* data);
  int OnHardwareStatus(const qxp::SetupPacket& setup, uint8_t* data);
  int OnMemoryAddress(const qxp::SetupPacket& setup, uint8_t* data);

  using Clock = std::chrono::steady_clock;

  // What a slave needs of the master's run: which run it is, its clock and its trigger.
  struct MasterView {
    uint64_t serial = 0;
    bool active = false;
    int64_t produced = 0;
    int64_t trigger = -1;
  };

  // One run, from the start request to the stop request.
  struct Run {
    bool active = false;
    bool ring = false;
    bool pre_trigger = false;
    bool paced = true;
    bool follows_master = false;
    bool overflow = false;
    bool stopped = false;
    uint64_t serial = 0;         // runs started on this board, this one included
    uint64_t master_serial = 0;  // a follower: the master's run current at this one's start
    int pattern = 1;
    int channels = 1;
    int channel_of[16] = {};
    int range = 0;
    bool twos_complement = false;
    uint8_t trigger_code = 0x80;
    int level1 = 0;
    int level2 = 0;
    long long trigger_after = -1;
    uint64_t post_scans = 0;     // single mode: scans after the trigger
    uint64_t fifo_capacity = 0;  // words
    uint64_t memory_words = 0;   // pre-trigger memory capacity
    double period_ns = 1000;
    Clock::time_point start;
    int64_t produced = 0;     // scans since the start
    int64_t trigger = -1;     // scan index of the trigger scan, -1 not yet known
    int64_t searched = 0;     // scans checked for the trigger condition
    uint64_t fifo_read = 0;   // post-trigger words read by the host
    uint64_t fifo_write = 0;  // post-trigger words produced
  };

  // What the next bulk reads deliver.
  enum class Bulk { kNone, kFifo, kMemory, kScan };

  // Called with mutex_ held.
  void StartRun(uint32_t run_control, uint32_t scans);
  void Advance();
  void FindTrigger(int64_t target);
  bool TriggerCondition(int64_t scan) const;
  MasterView View();
  uint8_t Status0(uint32_t available) const;
  uint8_t Status1() const;
  uint32_t AvailableWords() const;
  int64_t PreTriggerScansHeld() const;
  uint16_t PostWord(uint64_t word) const;
  uint16_t MemoryWord(uint64_t index) const;
  uint16_t Sample(int64_t scan_from_trigger, int position, int64_t absolute_scan) const;
  bool BulkReady(uint32_t length);
  int DeliverBulk(uint8_t* data, uint32_t length, bool wait, const std::atomic<bool>& cancel,
                  std::unique_lock<std::mutex>& lock);

  // Called with mutex_ held: whether this transfer may proceed (detached, injected failure,
  // countdown to a pulled cable).
  bool AdmitTransfer(int request);
  // Logs a transfer that began at `begin` and ends now; its seq (none when the log is off).
  uint32_t Record(const qxp::SetupPacket* setup, uint32_t bulk_bytes, const uint8_t* data,
                  uint32_t data_bytes, bool ok, Clock::time_point begin);
  // Moves the end of logged transfer `seq` to now (a bulk read's bus time comes after it).
  void RecordEnd(uint32_t seq);
  // Blocks for the time the bus takes to carry a transfer of `bulk_bytes`.
  void SpendLatency(uint32_t bulk_bytes) const;

  const int board_id_;
  mutable std::mutex mutex_;
  std::condition_variable bulk_cv_;
  long long v_[kKeyCount] = {};
  std::map<int, int> fail_counts_;
  // The last QX_SIM_LOG_LIMIT transfers, a ring once full (oldest at log_start_): its storage
  // is allocated as it fills and then reused, never more than QX_SIM_LOG_BYTES.
  std::vector<QxSimTransfer> log_;
  size_t log_start_ = 0;
  int ready_answered_ = 0;
  Run run_;
  Bulk bulk_ = Bulk::kNone;
  uint64_t bulk_words_ = 0;   // words announced for the FIFO block
  uint64_t memory_pos_ = 0;   // next memory byte of a memory read-out
  uint64_t memory_left_ = 0;  // bytes of the memory read-out still to deliver
  std::weak_ptr<SimBoard> master_;
  uint8_t scan_[32] = {};  // the one scan announced by 0x30
  uint32_t scan_bytes_ = 0;
  int64_t one_scans_ = 0;  // one scans taken, the time base of their waveforms
  char serial_[13] = {};
  std::map<uint16_t, uint8_t> calibration_;
};

// Word `position` of scan `scan` (numbered from the trigger scan) of board `board_id` in the
// hash pattern (pattern 2 of quenlix_sim.h).
uint16_t HashWord(int board_id, int64_t scan, int position);

// Attaches a simulated board answering board_id and registers it; returns its bus or -1.
int AttachBoard(int board_id, const std::vector<std::pair<std::string, long long>>& knobs);

// The simulated board at a bus index, or nullptr.
std::shared_ptr<SimBoard> BoardAt(int bus);

// The attached simulated board with board ID 0 other than `self`, or nullptr.
std::shared_ptr<SimBoard> FindMaster(const SimBoard* self);

}  // namespace qxsim
