#include "sim_board.h"

#include <sys/prctl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace qxsim {

using namespace qx::protocol;

namespace {

// Shared by all boards, each of which locks only its own mutex, so it has to be atomic to order
// transfers across them.
std::atomic<uint32_t> next_seq{0};

int64_t SteadyNs(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Blocks until about `end`: the bus's time of a transfer is counted as set, not as set plus the
// thread's timer slack and wake-up (together some 70 us, more than half a 125 us transfer). The
// thread sleeps with a fine slack (its own is restored after) and wakes early by as much as its
// wake-ups have lately come late, so that its transfers end at `end` on average, spinning for
// none of it.
void WaitUntil(std::chrono::steady_clock::time_point end) {
  using namespace std::chrono;
  thread_local nanoseconds late{20000};
  const auto wake = end - late;
  const auto now = steady_clock::now();
  if (wake <= now) return;
  const int slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  std::this_thread::sleep_until(wake);
  if (slack > 0) prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(slack), 0, 0, 0);
  late = std::min<nanoseconds>((late * 7 + (steady_clock::now() - wake)) / 8, microseconds(200));
}

}  // namespace

// A name's position is its index in v_. The knobs come first, in the order of kKnobDefaults, and
// the registers after them can be read but not set. "scan_0" to "scan_15" must stay together and
// in order, because OnScanEntry adds the position to kScan0.
const char* const SimBoard::kKeyNames[kKeyCount] = {
    "ready_polls",
    "id_fails",
    "pattern",
    "paced",
    "trigger_after",
    "available_words",
    "status0_set",
    "status1_set",
    "service_request",
    "aux_in",
    "firmware_version",
    "power_state",
    "usb_latency_us",
    "usb_bytes_per_us",
    "detach_after",
    "fifo_words",
    "external_clock_hz",
    "log",
    "memory_fail_after",
    "board_id",
    "detached",
    "started",
    "aux_out",
    "range",
    "channel_count",
    "input_mode",
    "trigger_code",
    "trigger_level1",
    "trigger_level2",
    "clock_source",
    "sample_divider",
    "scan_divider",
    "memory_control",
    "scan_0",
    "scan_1",
    "scan_2",
    "scan_3",
    "scan_4",
    "scan_5",
    "scan_6",
    "scan_7",
    "scan_8",
    "scan_9",
    "scan_10",
    "scan_11",
    "scan_12",
    "scan_13",
    "scan_14",
    "scan_15",
    "service_polarity",
    "eeprom_mode",
    "rom_erased",
    "flags_cleared",
    "mem_addr_0",
    "mem_addr_1",
    "mem_addr_2",
    "mem_addr_3",
    "mem_addr_4",
    "mem_addr_5",
};

// Matched to the names by position alone: the sixteenth value, 8388608, belongs to "fifo_words". A
// knob added in one table needs its place in the other.
const long long SimBoard::kKnobDefaults[kKnobCount] = {
    0, 0, 1, 1, -1, -1, 0, 0, 0, 0, 0x0102, 0, 0, 0, -1, 8388608, 1000000, 1, -1};

namespace {

// The knobs' starting values of this process: kKnobDefaults unless SetDefault changed them.
struct StartValues {
  std::mutex mutex;
  long long v[SimBoard::kKnobCount];
  StartValues() {
    std::copy(std::begin(SimBoard::kKnobDefaults), std::end(SimBoard::kKnobDefaults), v);
  }
};
StartValues& Starts() {
  static auto* starts = new StartValues;
  return *starts;
}

// The index of a key by name, or -1.
int KeyIndex(const std::string& name) {
  for (int k = 0; k < SimBoard::kKeyCount; ++k) {
    if (name == SimBoard::kKeyNames[k]) return k;
  }
  return -1;
}

}  // namespace

// A row is matched by request and direction together, so a request sent in a direction that has no
// row fails. The memory address has a row for each direction, both leading to the same handler.
const SimBoard::Route SimBoard::kRoutes[] = {
    {kRequestStart, false, &SimBoard::OnStart},
    {kRequestReady, true, &SimBoard::OnReady},
    {kRequestStop, false, &SimBoard::OnStop},
    {kRequestScanEntry, false, &SimBoard::OnScanEntry},
    {kRequestChannelCount, false, &SimBoard::OnChannelCount},
    {kRequestInputMode, false, &SimBoard::OnInputMode},
    {kRequestTrigger, false, &SimBoard::OnTrigger},
    {kRequestClock, false, &SimBoard::OnClock},
    {kRequestScanClock, false, &SimBoard::OnScanClock},
    {kRequestMemory, false, &SimBoard::OnMemory},
    {kRequestRunControl, false, &SimBoard::OnRunControl},
    {kRequestStatusBytes, true, &SimBoard::OnStatusBytes},
    {kRequestStatusPoll, true, &SimBoard::OnStatusPoll},
    {kRequestAnnounceBlock, false, &SimBoard::OnAnnounceBlock},
    {kRequestAnnounceMemory, false, &SimBoard::OnAnnounceMemory},
    {kRequestOneScan, false, &SimBoard::OnOneScan},
    {kRequestPreTriggerCount, true, &SimBoard::OnPreTriggerCount},
    {kRequestServicePolarity, false, &SimBoard::OnServicePolarity},
    {kRequestServiceState, true, &SimBoard::OnServiceState},
    {kRequestServiceClear, false, &SimBoard::OnServiceClear},
    {kRequestAuxOut, false, &SimBoard::OnAuxOut},
    {kRequestAuxIn, true, &SimBoard::OnAuxIn},
    {kRequestFirmware, true, &SimBoard::OnFirmware},
    {kRequestClearFlags, false, &SimBoard::OnClearFlags},
    {kRequestSerial, true, &SimBoard::OnSerial},
    {kRequestBoardId, true, &SimBoard::OnReadId},
    {kRequestCalibrationRead, true, &SimBoard::OnCalibrationRead},
    {kRequestCalibrationWrite, false, &SimBoard::OnCalibrationWrite},
    {kRequestEeprom, false, &SimBoard::OnEeprom},
    {kRequestRomWrite, false, &SimBoard::OnRomWrite},
    {kRequestParameters, true, &SimBoard::OnParameters},
    {kRequestHardwareStatus, true, &SimBoard::OnHardwareStatus},
    {kRequestMemoryAddress, true, &SimBoard::OnMemoryAddress},
    {kRequestMemoryAddress, false, &SimBoard::OnMemoryAddress},
    {kRequestSamplingNumber, true, &SimBoard::OnSamplingNumber},
};

SimBoard::SimBoard(int board_id) : board_id_(board_id) {
  {
    std::lock_guard lock(Starts().mutex);
    std::copy(std::begin(Starts().v), std::end(Starts().v), v_);
  }
  v_[kBoardId] = board_id;
  // Serial number: the model prefix and eight digits from the board ID.
  std::memcpy(serial_, kSerialPrefix, kSerialPrefixLength);
  std::memcpy(serial_ + kSerialPrefixLength, std::to_string(10000000 + board_id).c_str(), 8);
}

bool SimBoard::Set(const std::string& key, long long value) {
  const int index = KeyIndex(key);
  // Indexes from kKnobCount up are registers, which only the board's own code changes.
  if (index < 0 || index >= kKnobCount) return false;
  {
    std::lock_guard lock(mutex_);
    v_[index] = value;
  }
  // A changed knob may alter what a waiting bulk read can get, so the waiters are woken to look
  // again.
  bulk_cv_.notify_all();
  return true;
}

bool SimBoard::SetDefault(const std::string& key, long long value) {
  const int index = KeyIndex(key);
  if (index < 0 || index >= kKnobCount) return false;
  std::lock_guard lock(Starts().mutex);
  Starts().v[index] = value;
  return true;
}

bool SimBoard::Get(const std::string& key, long long* value) const {
  std::lock_guard lock(mutex_);
  // This key and the next are worked out from run_ and have no entry in kKeyNames, so they are
  // tested before the lookup.
  if (key == "words_read") {
    *value = static_cast<long long>(run_.fifo_read);
    return true;
  }
  if (key == "run_elapsed_us") {
    *value =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - run_.start).count();
    return true;
  }
  const int index = KeyIndex(key);
  if (index < 0) return false;
  *value = v_[index];
  return true;
}

void SimBoard::Detach() {
  {
    std::lock_guard lock(mutex_);
    // Set cannot undo this, since "detached" is a register; plugging in again means attaching a
    // new board.
    v_[kDetached] = 1;
  }
  bulk_cv_.notify_all();
}

void SimBoard::FailRequest(int request, int times) {
  std::lock_guard lock(mutex_);
  // Replaces the count left from an earlier call instead of adding to it; zero or a negative
  // number cancels the injection.
  fail_counts_[request] = std::max(times, 0);
}

int SimBoard::LogSize() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(log_.size());
}

bool SimBoard::LogEntry(int i, QxSimTransfer* out) const {
  std::lock_guard lock(mutex_);
  if (i < 0 || i >= static_cast<int>(log_.size())) return false;
  *out = log_[(log_start_ + static_cast<size_t>(i)) % log_.size()];
  return true;
}

void SimBoard::ClearLog() {
  std::lock_guard lock(mutex_);
  std::vector<QxSimTransfer>().swap(log_);
  log_start_ = 0;
}

int64_t SimBoard::LogBytes() const {
  std::lock_guard lock(mutex_);
  return static_cast<int64_t>(log_.capacity() * sizeof(QxSimTransfer));
}

// Decides whether a transfer goes through, and uses up the countdown and the injected failures as
// it does. With "detach_after" at 2, two transfers pass the countdown, and the third finds 0 and
// pulls the cable; a negative value never counts down.
bool SimBoard::AdmitTransfer(int request) {
  if (v_[kDetached] != 0) return false;
  long long& countdown = v_[kDetachAfter];
  if (countdown == 0) {
    v_[kDetached] = 1;
    return false;
  }
  if (countdown > 0) --countdown;
  // "Any request" injections cover control transfers only; bulk reads have their own code.
  auto take = [this](int key) {
    auto it = fail_counts_.find(key);
    if (it == fail_counts_.end() || it->second == 0) return false;
    --it->second;
    return true;
  };
  // A failure set for this very request is spent first, and the transfer then leaves the "any
  // request" count alone.
  if (take(request)) return false;
  return request == kBulkRequest || !take(kAnyRequest);
}

uint32_t SimBoard::Record(const qxp::SetupPacket* setup, uint32_t bulk_bytes, const uint8_t* data,
                          uint32_t data_bytes, bool ok, Clock::time_point begin) {
  if (v_[kLog] == 0) return 0;
  QxSimTransfer t{};
  t.begin_ns = SteadyNs(begin);
  t.end_ns = SteadyNs(Clock::now());
  if (setup != nullptr) {
    t.request_type = setup->request_type;
    t.request = setup->request;
    t.value = setup->value;
    t.index = setup->index;
    t.length = setup->length;
  } else {
    t.endpoint = kBulkEndpoint;
    t.bulk_bytes = bulk_bytes;
  }
  if (data != nullptr) std::memcpy(t.data, data, std::min<uint32_t>(data_bytes, sizeof t.data));
  t.ok = ok ? 1 : 0;
  t.seq = next_seq.fetch_add(1);
  if (log_.size() == QX_SIM_LOG_LIMIT) {
    log_[log_start_] = t;  // over the oldest
    log_start_ = (log_start_ + 1) % QX_SIM_LOG_LIMIT;
    return t.seq;
  }
  // Grown in steps up to the limit exactly, never past it.
  if (log_.size() == log_.capacity()) {
    log_.reserve(std::min<size_t>(QX_SIM_LOG_LIMIT, std::max<size_t>(256, 2 * log_.size())));
  }
  log_.push_back(t);
  return t.seq;
}

void SimBoard::RecordEnd(uint32_t seq) {
  std::lock_guard lock(mutex_);
  // The newest entry as a rule: the entry is looked for from the newest back.
  for (size_t k = log_.size(); k > 0; --k) {
    QxSimTransfer& t = log_[(log_start_ + k - 1) % log_.size()];
    if (t.seq == seq) {
      t.end_ns = SteadyNs(Clock::now());
      return;
    }
  }
}

void SimBoard::SpendLatency(uint32_t bulk_bytes) const {
  long long latency_us = 0;
  long long bytes_per_us = 0;
  {
    std::lock_guard lock(mutex_);
    latency_us = v_[kUsbLatencyUs];
    bytes_per_us = v_[kUsbBytesPerUs];
  }
  if (bytes_per_us > 0) latency_us += bulk_bytes / bytes_per_us;
  if (latency_us > 0) WaitUntil(Clock::now() + std::chrono::microseconds(latency_us));
}

int SimBoard::Control(const qxp::SetupPacket& setup, uint8_t* data) {
  const auto begin = Clock::now();
  SpendLatency(0);
  std::lock_guard lock(mutex_);
  const bool in = (setup.request_type & 0x80) != 0;
  const Route* route = nullptr;
  for (const Route& r : kRoutes) {
    if (r.request == setup.request && r.in == in) route = &r;
  }
  int done = -1;
  if (AdmitTransfer(setup.request) && route != nullptr &&
      (setup.request_type & 0x60) == (kVendorOut & 0x60)) {
    done = (this->*route->handler)(setup, data);
  }
  Record(&setup, 0, data, setup.length, done >= 0, begin);
  return done;
}

int SimBoard::BulkIn(uint8_t endpoint, uint8_t* data, uint32_t length,
                     const std::atomic<bool>& cancel, bool wait) {
  const auto begin = Clock::now();
  std::unique_lock lock(mutex_);
  // A read that cannot complete now is not a transfer yet: it is retried with waiting.
  if (!wait && endpoint == kBulkEndpoint && v_[kDetached] == 0 && !BulkReady(length)) {
    return kWouldBlock;
  }
  if (endpoint != kBulkEndpoint || !AdmitTransfer(kBulkRequest)) {
    Record(nullptr, length, nullptr, 0, false, begin);
    return kFailed;
  }
  const int done = DeliverBulk(data, length, wait, cancel, lock);
  const uint32_t seq =
      Record(nullptr, length, data, done > 0 ? static_cast<uint32_t>(done) : 0, done >= 0, begin);
  const bool logged = v_[kLog] != 0;
  lock.unlock();
  if (done > 0) {
    SpendLatency(static_cast<uint32_t>(done));
    if (logged) RecordEnd(seq);
  }
  return done;
}

void SimBoard::WakeBulkWaiters() {
  bulk_cv_.notify_all();
}

// Like the two power calls below, this looks only at the cable: it is not logged and does not
// count towards "detach_after".
bool SimBoard::Check(uint8_t* answer) {
  std::lock_guard lock(mutex_);
  if (v_[kDetached] != 0) return false;
  *answer = 1;
  return true;
}

bool SimBoard::SetPowerState(int32_t state) {
  std::lock_guard lock(mutex_);
  if (v_[kDetached] != 0) return false;
  v_[kPowerState] = state;
  return true;
}

bool SimBoard::GetPowerState(int32_t* state) {
  std::lock_guard lock(mutex_);
  if (v_[kDetached] != 0) return false;
  *state = static_cast<int32_t>(v_[kPowerState]);
  return true;
}

int SimBoard::OnReadId(const qxp::SetupPacket& setup, uint8_t* data) {
  if (v_[kIdFails] != 0 || setup.length < 1) return -1;
  data[0] = static_cast<uint8_t>(v_[kBoardId]);
  return 1;
}

int SimBoard::OnStart(const qxp::SetupPacket&, uint8_t*) {
  v_[kStarted] = 1;
  // Each start goes through the "ready_polls" not-ready answers afresh.
  ready_answered_ = 0;
  return 0;
}

int SimBoard::OnReady(const qxp::SetupPacket& setup, uint8_t* data) {
  if (setup.length < 1) return -1;
  const long long polls = v_[kReadyPolls];
  // With "ready_polls" at 2 the first two answers are 0 and the third is kReadyByte; a negative
  // setting never becomes ready.
  const bool ready = polls >= 0 && ready_answered_ >= polls;
  if (!ready) ++ready_answered_;
  data[0] = ready ? kReadyByte : 0;
  return 1;
}

int SimBoard::OnStop(const qxp::SetupPacket&, uint8_t*) {
  // Leaves run_ as it is, so "words_read" can still be read after the stop.
  v_[kStarted] = 0;
  return 0;
}

// The poll also sets the auxiliary outputs, from the low four bits of its value. The answer is 11
// bytes: two status bytes, the auxiliary input, the service request, then a 4-byte sample counter
// and a 3-byte count of available bytes, both lowest byte first.
int SimBoard::OnStatusPoll(const qxp::SetupPacket& setup, uint8_t* data) {
  if (setup.length < 11) return -1;
  v_[kAuxOut] = setup.value & 0x0F;
  // Comes before the counts are read, so that the answer includes any progress it makes.
  Advance();
  std::memset(data, 0, setup.length);
  const uint32_t available = AvailableWords();
  data[0] = Status0(available);
  data[1] = Status1();
  data[2] = static_cast<uint8_t>(v_[kAuxIn]);
  data[3] = v_[kServiceRequest] != 0 ? 1 : 0;
  const auto counter = static_cast<uint32_t>(run_.produced * run_.channels);
  for (int i = 0; i < 4; ++i) data[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
  // The field has 24 bits, so larger counts are capped: 8388608 words are 16777216 bytes and are
  // reported as 16777215.
  const uint32_t bytes = std::min<uint32_t>(available * 2, 0xFFFFFF);
  for (int i = 0; i < 3; ++i) data[8 + i] = static_cast<uint8_t>(bytes >> (8 * i));
  return 11;
}

int SimBoard::OnScanEntry(const qxp::SetupPacket& setup, uint8_t*) {
  const int position = setup.value & 0xFF;
  // A higher position would write past "scan_15" into the registers that follow it.
  if (position > 15) return -1;
  // The channel is in the high byte and the position in the low one: 0x0503 puts channel 5 at
  // position 3. The range is one for the whole board, so the last entry sent decides it.
  v_[kScan0 + position] = setup.value >> 8;
  v_[kRange] = setup.index & 0x03;
  return 0;
}

int SimBoard::OnChannelCount(const qxp::SetupPacket& setup, uint8_t*) {
  // The request carries the count less one in bits 8 to 11, which gives 1 to 16 channels: 0x0300
  // means 4.
  v_[kChannelCount] = ((setup.value >> 8) & 0x0F) + 1;
  return 0;
}

int SimBoard::OnInputMode(const qxp::SetupPacket& setup, uint8_t*) {
  v_[kInputMode] = setup.value & 0xFF;
  return 0;
}

int SimBoard::OnTrigger(const qxp::SetupPacket& setup, uint8_t*) {
  v_[kTriggerCode] = setup.value & 0xFF;
  // The first level has only the 8 bits above the code, the second the whole 16-bit index: a value
  // of 0x8002 is code 2 with level 128.
  v_[kTriggerLevel1] = setup.value >> 8;
  v_[kTriggerLevel2] = setup.index;
  return 0;
}

int SimBoard::OnClock(const qxp::SetupPacket& setup, uint8_t* data) {
  if (setup.length < 4) return -1;
  v_[kClockSource] = setup.value & 0xFF;
  // The divider arrives lowest byte first: 0x90, 0x01, 0, 0 is 400. The cast on the top byte keeps
  // dividers from 0x80000000 up from turning negative.
  v_[kSampleDivider] = static_cast<long long>(data[0] | (data[1] << 8) | (data[2] << 16) |
                                              (static_cast<uint32_t>(data[3]) << 24));
  return 0;
}

int SimBoard::OnScanClock(const qxp::SetupPacket& setup, uint8_t*) {
  v_[kScanDivider] = setup.value;
  return 0;
}

int SimBoard::OnMemory(const qxp::SetupPacket& setup, uint8_t*) {
  v_[kMemoryControl] = setup.value & 0xFF;
  return 0;
}

}  // namespace qxsim
