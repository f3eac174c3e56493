#include "sim_board.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace qxsim {

namespace {

std::atomic<uint32_t> next_seq{0};

constexpr uint8_t kReadyByte = 0x2F;
constexpr uint8_t kBulkEndpoint = 0x86;

// Knobs a caller may set, with their defaults.
const std::pair<const char*, long long> kKnobs[] = {
    {"ready_polls", 0},
    {"id_fails", 0},
    {"pattern", 1},
    {"paced", 1},
    {"trigger_after", -1},
    {"available_words", -1},
    {"status0_set", 0},
    {"status1_set", 0},
    {"service_request", 0},
    {"aux_in", 0},
    {"firmware_version", 0x0102},
    {"power_state", 0},
    {"usb_latency_us", 0},
    {"usb_bytes_per_us", 0},
    {"detach_after", -1},
    {"fifo_words", 8388608},
    {"external_clock_hz", 1000000},
    {"log", 1},
};

// Registers the board keeps; readable, not settable.
const char* const kRegisters[] = {
    "board_id",      "detached",       "started",      "aux_out",        "range",
    "channel_count", "input_mode",     "trigger_code", "trigger_level1", "trigger_level2",
    "clock_source",  "sample_divider", "scan_divider", "memory_control", "scan_0",
    "scan_1",        "scan_2",         "scan_3",       "scan_4",         "scan_5",
    "scan_6",        "scan_7",         "scan_8",       "scan_9",         "scan_10",
    "scan_11",       "scan_12",        "scan_13",      "scan_14",        "scan_15"};

bool IsKnob(const std::string& key) {
  return std::any_of(std::begin(kKnobs), std::end(kKnobs),
                     [&](const auto& knob) { return key == knob.first; });
}

}  // namespace

const SimBoard::Route SimBoard::kRoutes[] = {
    {0x21, false, &SimBoard::OnStart},          {0x22, true, &SimBoard::OnReady},
    {0x23, false, &SimBoard::OnStop},           {0x24, false, &SimBoard::OnScanEntry},
    {0x25, false, &SimBoard::OnChannelCount},   {0x26, false, &SimBoard::OnInputMode},
    {0x27, false, &SimBoard::OnTrigger},        {0x28, false, &SimBoard::OnClock},
    {0x29, false, &SimBoard::OnScanClock},      {0x2A, false, &SimBoard::OnMemory},
    {0x2B, false, &SimBoard::OnRunControl},     {0x2C, true, &SimBoard::OnStatusBytes},
    {0x2D, true, &SimBoard::OnStatusPoll},      {0x2E, false, &SimBoard::OnAnnounceBlock},
    {0x2F, false, &SimBoard::OnAnnounceMemory}, {0x31, true, &SimBoard::OnPreTriggerCount},
    {0x40, true, &SimBoard::OnReadId},          {0x4A, true, &SimBoard::OnSamplingNumber},
};

SimBoard::SimBoard(int board_id) : board_id_(board_id) {
  for (const auto& [key, value] : kKnobs) values_[key] = value;
  for (const char* key : kRegisters) values_[key] = 0;
  values_["board_id"] = board_id;
}

bool SimBoard::Set(const std::string& key, long long value) {
  if (!IsKnob(key)) return false;
  {
    std::lock_guard lock(mutex_);
    values_[key] = value;
  }
  bulk_cv_.notify_all();
  return true;
}

bool SimBoard::Get(const std::string& key, long long* value) const {
  std::lock_guard lock(mutex_);
  if (key == "words_read") {
    *value = static_cast<long long>(run_.fifo_read);
    return true;
  }
  auto it = values_.find(key);
  if (it == values_.end()) return false;
  *value = it->second;
  return true;
}

void SimBoard::Detach() {
  {
    std::lock_guard lock(mutex_);
    values_["detached"] = 1;
  }
  bulk_cv_.notify_all();
}

void SimBoard::FailRequest(int request, int times) {
  std::lock_guard lock(mutex_);
  fail_counts_[request] = std::max(times, 0);
}

int SimBoard::LogSize() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(log_.size());
}

bool SimBoard::LogEntry(int i, QxSimTransfer* out) const {
  std::lock_guard lock(mutex_);
  if (i < 0 || i >= static_cast<int>(log_.size())) return false;
  *out = log_[i];
  return true;
}

void SimBoard::ClearLog() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

bool SimBoard::AdmitTransfer(int request) {
  if (values_["detached"] != 0) return false;
  long long& countdown = values_["detach_after"];
  if (countdown == 0) {
    values_["detached"] = 1;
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
  if (take(request)) return false;
  return request == kBulkRequest || !take(kAnyRequest);
}

void SimBoard::Record(const qxp::SetupPacket* setup, uint32_t bulk_bytes, const uint8_t* data,
                      uint32_t data_bytes, bool ok) {
  if (values_["log"] == 0) return;
  QxSimTransfer t{};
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
  log_.push_back(t);
}

void SimBoard::SpendLatency(uint32_t bulk_bytes) const {
  long long latency_us = 0;
  long long bytes_per_us = 0;
  {
    std::lock_guard lock(mutex_);
    latency_us = values_.at("usb_latency_us");
    bytes_per_us = values_.at("usb_bytes_per_us");
  }
  if (bytes_per_us > 0) latency_us += bulk_bytes / bytes_per_us;
  if (latency_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(latency_us));
}

int SimBoard::Control(const qxp::SetupPacket& setup, uint8_t* data) {
  SpendLatency(0);
  std::lock_guard lock(mutex_);
  const bool in = (setup.request_type & 0x80) != 0;
  const Route* route = nullptr;
  for (const Route& r : kRoutes) {
    if (r.request == setup.request && r.in == in) route = &r;
  }
  int done = -1;
  if (AdmitTransfer(setup.request) && route != nullptr && (setup.request_type & 0x60) == 0x40) {
    done = (this->*route->handler)(setup, data);
  }
  Record(&setup, 0, data, setup.length, done >= 0);
  return done;
}

int SimBoard::BulkIn(uint8_t endpoint, uint8_t* data, uint32_t length,
                     const std::atomic<bool>& cancel, bool wait) {
  std::unique_lock lock(mutex_);
  // A read that cannot complete now is not a transfer yet: it is retried with waiting.
  if (!wait && endpoint == kBulkEndpoint && values_["detached"] == 0 && !BulkReady(length)) {
    return kWouldBlock;
  }
  if (endpoint != kBulkEndpoint || !AdmitTransfer(kBulkRequest)) {
    Record(nullptr, length, nullptr, 0, false);
    return kFailed;
  }
  const int done = DeliverBulk(data, length, wait, cancel, lock);
  Record(nullptr, length, data, done > 0 ? static_cast<uint32_t>(done) : 0, done >= 0);
  lock.unlock();
  if (done > 0) SpendLatency(static_cast<uint32_t>(done));
  return done;
}

void SimBoard::WakeBulkWaiters() {
  bulk_cv_.notify_all();
}

bool SimBoard::Check(uint8_t* answer) {
  std::lock_guard lock(mutex_);
  if (values_["detached"] != 0) return false;
  *answer = 1;
  return true;
}

bool SimBoard::SetPowerState(int32_t state) {
  std::lock_guard lock(mutex_);
  if (values_["detached"] != 0) return false;
  values_["power_state"] = state;
  return true;
}

bool SimBoard::GetPowerState(int32_t* state) {
  std::lock_guard lock(mutex_);
  if (values_["detached"] != 0) return false;
  *state = static_cast<int32_t>(values_["power_state"]);
  return true;
}

int SimBoard::OnReadId(const qxp::SetupPacket& setup, uint8_t* data) {
  if (values_["id_fails"] != 0 || setup.length < 1) return -1;
  data[0] = static_cast<uint8_t>(values_["board_id"]);
  return 1;
}

int SimBoard::OnStart(const qxp::SetupPacket&, uint8_t*) {
  values_["started"] = 1;
  ready_answered_ = 0;
  return 0;
}

int SimBoard::OnReady(const qxp::SetupPacket& setup, uint8_t* data) {
  if (setup.length < 1) return -1;
  const long long polls = values_["ready_polls"];
  const bool ready = polls >= 0 && ready_answered_ >= polls;
  if (!ready) ++ready_answered_;
  data[0] = ready ? kReadyByte : 0;
  return 1;
}

int SimBoard::OnStop(const qxp::SetupPacket&, uint8_t*) {
  values_["started"] = 0;
  return 0;
}

int SimBoard::OnStatusPoll(const qxp::SetupPacket& setup, uint8_t* data) {
  if (setup.length < 11) return -1;
  values_["aux_out"] = setup.value & 0x0F;
  Advance();
  std::memset(data, 0, setup.length);
  const uint32_t available = AvailableWords();
  data[0] = Status0(available);
  data[1] = Status1();
  data[2] = static_cast<uint8_t>(values_["aux_in"]);
  data[3] = values_["service_request"] != 0 ? 1 : 0;
  const auto counter = static_cast<uint32_t>(run_.produced * run_.channels);
  for (int i = 0; i < 4; ++i) data[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
  const uint32_t bytes = std::min<uint32_t>(available * 2, 0xFFFFFF);
  for (int i = 0; i < 3; ++i) data[8 + i] = static_cast<uint8_t>(bytes >> (8 * i));
  return 11;
}

int SimBoard::OnScanEntry(const qxp::SetupPacket& setup, uint8_t*) {
  const int position = setup.value & 0xFF;
  if (position > 15) return -1;
  values_["scan_" + std::to_string(position)] = setup.value >> 8;
  values_["range"] = setup.index & 0x03;
  return 0;
}

int SimBoard::OnChannelCount(const qxp::SetupPacket& setup, uint8_t*) {
  values_["channel_count"] = ((setup.value >> 8) & 0x0F) + 1;
  return 0;
}

int SimBoard::OnInputMode(const qxp::SetupPacket& setup, uint8_t*) {
  values_["input_mode"] = setup.value & 0xFF;
  return 0;
}

int SimBoard::OnTrigger(const qxp::SetupPacket& setup, uint8_t*) {
  values_["trigger_code"] = setup.value & 0xFF;
  values_["trigger_level1"] = setup.value >> 8;
  values_["trigger_level2"] = setup.index;
  return 0;
}

int SimBoard::OnClock(const qxp::SetupPacket& setup, uint8_t* data) {
  if (setup.length < 4) return -1;
  values_["clock_source"] = setup.value & 0xFF;
  values_["sample_divider"] = static_cast<long long>(data[0] | (data[1] << 8) | (data[2] << 16) |
                                                     (static_cast<uint32_t>(data[3]) << 24));
  return 0;
}

int SimBoard::OnScanClock(const qxp::SetupPacket& setup, uint8_t*) {
  values_["scan_divider"] = setup.value;
  return 0;
}

int SimBoard::OnMemory(const qxp::SetupPacket& setup, uint8_t*) {
  values_["memory_control"] = setup.value & 0xFF;
  return 0;
}

}  // namespace qxsim
