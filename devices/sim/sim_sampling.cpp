// The simulated board's sampling: runs, the trigger, the post-trigger FIFO, the pre-trigger
// memory and the words they deliver. Scans are never stored: the FIFO and the memory are
// ranges of scan indices, and each word is computed from its scan and position when it is read.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "sim_board.h"

namespace qxsim {

using namespace qx::protocol;

namespace {

// Models a run without a thread or stored samples: StartRun freezes the knobs into run_, and
// Advance later brings the scan count, trigger and FIFO write position up to date whenever a
// request or bulk read needs them. Status and count handlers therefore call Advance before the
// const helpers that read run_. Data leaves in two steps: an announce request sets bulk_ and its
// size, then DeliverBulk computes the words and counts the announcement down. Apart from View,
// which locks for itself, the member functions work on state guarded by mutex_.
constexpr int64_t kTriggerSearchChunk = 1 << 20;
constexpr double kPi = 3.14159265358979323846;

uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// The analog input of channel c at a scan, in volts: a sine, square, triangle or ramp per
// channel, each with its own amplitude and period. The smallest amplitude, 3 V, is past the
// default trigger levels (100 and 155: -2.24 V and +2.16 V at ±10.24 V, less in the smaller
// ranges), so that every analog trigger fires on the first channel within one period.
double InputVolts(int channel, int64_t scan) {
  const double amplitude = 3.0 + (channel % 8);
  const int64_t period = 100 + 37 * channel;
  const double phase = static_cast<double>(((scan % period) + period) % period) / period;
  switch (channel % 4) {
    case 0:
      return amplitude * std::sin(2 * kPi * phase);
    case 1:
      return phase < 0.5 ? amplitude : -amplitude;
    case 2:
      return amplitude * (phase < 0.5 ? 4 * phase - 1 : 3 - 4 * phase);
    default:
      return amplitude * (2 * phase - 1);
  }
}

// A voltage as the converter codes it in a range code 0-3 (0: ±10.24 V ... 3: ±1.28 V),
// clipped.
uint16_t Code(double volts, int range, bool twos_complement) {
  const double full_scale = qx::protocol::kRangeVolts[range & 3];
  // In range 0, 1 V becomes 3200, sent as 0x0C80 in two's complement or 0x8C80 in offset binary.
  // The upper clip at 32767 keeps full scale from wrapping to the negative end.
  const double x = std::clamp(volts / full_scale * 32768.0, -32768.0, 32767.0);
  const auto value = static_cast<int32_t>(std::lround(x));
  return twos_complement ? static_cast<uint16_t>(static_cast<int16_t>(value))
                         : static_cast<uint16_t>(value + 0x8000);
}

// Consecutive 16-bit counts from `first`, copied out of a table of two full cycles.
void FillCounter(uint16_t* out, uint64_t words, uint16_t first) {
  // Two cycles let a copy of 65536 words start at any of the 65536 counts without running off the
  // table. It is built once, on first use.
  static const std::vector<uint16_t> counts = [] {
    std::vector<uint16_t> table(2 * 65536);
    for (size_t i = 0; i < table.size(); ++i) table[i] = static_cast<uint16_t>(i);
    return table;
  }();
  for (uint64_t done = 0; done < words;) {
    const uint64_t n = std::min<uint64_t>(words - done, 65536);
    std::memcpy(out + done, counts.data() + static_cast<uint16_t>(first + done), n * 2);
    done += n;
  }
}

}  // namespace

uint16_t HashWord(int board, int64_t scan, int position) {
  uint64_t z = (static_cast<uint64_t>(board) << 56) + static_cast<uint64_t>(scan) * 16 +
               static_cast<uint64_t>(position) + 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return static_cast<uint16_t>(z ^ (z >> 31));
}

// Copies the knobs and registers a run depends on, so changing those later leaves the current run
// alone. A start during an active run simply replaces it.
void SimBoard::StartRun(uint32_t run_control, uint32_t scans) {
  Run r;
  // The serial has to carry over from the old run, because followers use it to tell one run of the
  // master from the next.
  r.serial = run_.serial + 1;
  r.active = true;
  // Either bit selects a run that ends by itself after `scans` scans; ring mode needs both clear
  // and ignores that count.
  r.ring = (run_control & (kRunRingOff | kRunTriggerMode2)) == 0;
  r.pre_trigger = (run_control & kRunPreTrigger) != 0;
  r.paced = v_[kPaced] != 0;
  r.pattern = static_cast<int>(v_[kPattern]);
  r.channels = std::clamp(static_cast<int>(v_[kChannelCount]), 1, 16);
  for (int k = 0; k < 16; ++k) {
    r.channel_of[k] = static_cast<int>(v_[kScan0 + k] & 0x0F);
  }
  r.range = static_cast<int>(v_[kRange] & 0x03);
  r.twos_complement = (v_[kInputMode] & kInputTwosComplement) != 0;
  r.trigger_code = static_cast<uint8_t>(v_[kTriggerCode]);
  if (r.trigger_code == 0) r.trigger_code = kTriggerSoftware;
  // The 8-bit level becomes the high byte of a 16-bit offset binary code: 0x80 turns into 0x8000,
  // which is 0 V.
  r.level1 = static_cast<int>(v_[kTriggerLevel1] & 0xFF) << 8;
  r.level2 = static_cast<int>(v_[kTriggerLevel2] & 0xFF) << 8;
  r.trigger_after = v_[kTriggerAfter];
  r.post_scans = scans;
  r.fifo_capacity = static_cast<uint64_t>(std::max(v_[kFifoWords], 1LL));
  r.memory_words = static_cast<uint64_t>(v_[kMemoryControl] & 0x07) * kMemoryStepWords;
  const auto source = static_cast<uint8_t>(v_[kClockSource]);
  const double divider = static_cast<double>(std::max(v_[kSampleDivider], 1LL));
  // A board other than the master on the external clock divided by one follows the master.
  r.follows_master = board_id_ != 0 && (source & kClockExternal) != 0 && divider == 1;
  if ((source & kClockExternal) != 0) {
    // Nanoseconds per scan: a 1 MHz external clock divided by 10 gives 10000. The lower bounds of
    // 1 on divider and frequency prevent a division by zero.
    r.period_ns = divider * 1e9 / std::max(v_[kExternalClockHz], 1LL);
  } else {
    r.period_ns = 1000 * DividerPeriodMicros(source, static_cast<uint32_t>(divider));
  }
  r.start = Clock::now();
  run_ = r;
  // Only a weak reference is kept, so a follower does not keep the master alive; Advance must lock
  // it again each time.
  master_ = r.follows_master ? FindMaster(this) : nullptr;
  // The master's run current now, once stopped or finished, is over for this one.
  if (const auto master = master_.lock()) run_.master_serial = master->View().serial;
  bulk_ = Bulk::kNone;
}

// Called on the master while the follower holds its own mutex_. Board 0 never follows, so the
// locks are taken in one direction only and cannot deadlock. Calling it on the board whose mutex_
// is already held would.
SimBoard::MasterView SimBoard::View() {
  std::lock_guard lock(mutex_);
  Advance();
  return {run_.serial, run_.active, run_.produced, run_.trigger};
}

// Sets run_.trigger if it can be decided from the scans before `target`, which is itself excluded.
// A software trigger ignores trigger_after; for the other sources trigger_after, when not
// negative, replaces the real condition.
void SimBoard::FindTrigger(int64_t target) {
  const uint8_t source = run_.trigger_code & kTriggerSourceMask;
  if (source == kTriggerSoftware) {
    run_.trigger = 0;  // software: at once
  } else if (run_.trigger_after >= 0) {
    // This index may lie ahead of the scans produced so far, so users of run_.trigger must also
    // compare it with run_.produced.
    run_.trigger = run_.trigger_after;
  } else if (source == kTriggerExternal) {
    run_.trigger = 0;  // external input with nothing wired to it: at once
  } else {
    // Starts at 1 because the condition also looks at the scan before, and resumes at `searched`
    // so that repeated polls do not test the same scans again.
    for (int64_t scan = std::max<int64_t>(run_.searched, 1); scan < target; ++scan) {
      if (TriggerCondition(scan)) {
        run_.trigger = scan;
        break;
      }
    }
    run_.searched = std::max(run_.searched, target);
  }
}

bool SimBoard::TriggerCondition(int64_t scan) const {
  const int channel = run_.channel_of[0];
  // Compared in offset binary whatever coding the host chose, since the levels are in that coding
  // and it rises steadily with voltage.
  const int now = Code(InputVolts(channel, scan), run_.range, false);
  const int before = Code(InputVolts(channel, scan - 1), run_.range, false);
  const int l1 = run_.level1;
  const int l2 = run_.level2;
  // Arriving exactly at the level counts as crossing it, staying there does not: with level
  // 0x8000, 0x8001 to 0x8000 falls, and 0x8000 to 0x7FFF does not.
  auto falls = [&](int level) { return before > level && now <= level; };
  auto rises = [&](int level) { return before < level && now >= level; };
  switch (run_.trigger_code & kTriggerConditionMask) {
    case kTriggerFalling:
      return falls(l1);
    case kTriggerRising:
      return rises(l1);
    case kTriggerBelow:
      return now < l1;
    case kTriggerAbove:
      return now > l1;
    // The window runs from level 1 up to level 2, and both limits belong to the inside.
    case kTriggerOutside:
      return now < l1 || now > l2;
    case kTriggerInside:
      return now >= l1 && now <= l2;
    case kTriggerDualFalling:
      return falls(l1) || falls(l2);
    default:
      return rises(l1) || rises(l2);
  }
}

// Safe to repeat, as produced never goes back. A stopped or overflowed run stays frozen, which
// keeps its counts readable afterwards. The order matters: find the scan target, settle the
// trigger, limit the target, and only then derive the FIFO position.
void SimBoard::Advance() {
  Run& r = run_;
  if (!r.active || r.overflow) return;
  const auto ch = static_cast<uint64_t>(r.channels);
  int64_t target = r.produced;
  if (r.follows_master) {
    const auto master = master_.lock();
    if (!master) return;
    const MasterView m = master->View();
    // The master's run that was current at this one's start is followed only while it goes
    // on: stopped or finished, it is an earlier run, whose trigger and count are not this
    // run's. (The master is started last, but its start may reach it before a follower's.)
    if (m.serial < r.master_serial || (m.serial == r.master_serial && !m.active)) return;
    if (!m.active && m.produced == 0) return;  // no clock yet
    // A follower never searches its own input; it takes over the master's trigger index, so both
    // boards split their scans at the same point.
    if (r.trigger < 0 && m.trigger >= 0) r.trigger = m.trigger;
    target = r.paced ? m.produced : std::max(r.produced, m.produced);
  } else {
    if (r.paced) {
      const double elapsed =
          std::chrono::duration<double, std::nano>(Clock::now() - r.start).count();
      // Elapsed time sets the count: 5 ms at a period of 1000 ns makes 5000 scans.
      target = static_cast<int64_t>(elapsed / r.period_ns);
    } else if (r.trigger < 0) {
      // Without pacing no clock bounds the search, so it looks at most 1048576 scans past the
      // produced count.
      target = r.produced + kTriggerSearchChunk;
    }
    if (r.trigger < 0) FindTrigger(target);
  }
  // Unpaced boards fill the FIFO as far as it goes once triggered.
  if (!r.paced && r.trigger >= 0) {
    // Only whole scans fit: trigger 10, nothing read, capacity 100 and 3 channels give 10 + 33 =
    // 43, or 99 words. Rounding down keeps this target from tripping the overflow check below.
    target = r.trigger + static_cast<int64_t>((r.fifo_read + r.fifo_capacity) / ch);
  }
  if (!r.paced && r.trigger < 0 && !r.follows_master) target = r.produced;
  if (!r.ring && r.trigger >= 0) {
    // With the trigger at scan 250 and 1000 scans requested, production ends at 1250.
    target = std::min(target, r.trigger + static_cast<int64_t>(r.post_scans));
  }
  r.produced = std::max(r.produced, target);
  // Scans before the trigger never enter the FIFO, so fifo_write stays 0 until the trigger scan
  // has been produced.
  if (r.trigger < 0 || r.produced <= r.trigger) return;
  r.fifo_write = static_cast<uint64_t>(r.produced - r.trigger) * ch;
  if (r.fifo_write - r.fifo_read > r.fifo_capacity) {
    // The host read too slowly: flag it and stop, never drop words silently.
    r.overflow = true;
    // Pinned to what the FIFO can hold, so the words before the overflow can still be read.
    r.fifo_write = r.fifo_read + r.fifo_capacity;
  }
}

// A knob of 0 or more overrides the count reported to the host, but not what bulk reads deliver.
// Call Advance first, since this only looks at the current positions.
uint32_t SimBoard::AvailableWords() const {
  const long long forced = v_[kAvailableWords];
  if (forced >= 0) return static_cast<uint32_t>(forced);
  return static_cast<uint32_t>(std::min<uint64_t>(run_.fifo_write - run_.fifo_read, 0x800000));
}

uint8_t SimBoard::Status0(uint32_t available) const {
  const Run& r = run_;
  const bool finished = r.stopped || (!r.ring && r.trigger >= 0 &&
                                      r.produced >= r.trigger + static_cast<int64_t>(r.post_scans));
  uint8_t s = 0;
  // A finished run keeps reporting running while words remain to be read, so both bits can be set
  // together; running drops once the FIFO is empty or the run was stopped.
  if (r.active && !(finished && available == 0)) s |= kStatus0Running;
  if (r.overflow) s |= kStatus0Error;
  if (finished) s |= kStatus0Finished;
  // The knob can only add status bits, not hide them.
  return static_cast<uint8_t>(s | v_[kStatus0Set]);
}

uint8_t SimBoard::Status1() const {
  const Run& r = run_;
  uint8_t s = 0;
  // Knowing the trigger index is not enough, as trigger_after fixes it in advance; the trigger
  // scan itself must have been produced.
  if (r.active && r.trigger >= 0 && r.produced > r.trigger) s |= kStatus1Triggered;
  // Exactly full does not count as wrapped: 8 words in an 8-word memory leave the bit clear, the
  // next scan sets it.
  if (r.pre_trigger && r.memory_words > 0 &&
      static_cast<uint64_t>(PreTriggerScansHeld()) * r.channels > r.memory_words) {
    s |= kStatus1MemoryWrapped;
  }
  return static_cast<uint8_t>(s | v_[kStatus1Set]);
}

int64_t SimBoard::PreTriggerScansHeld() const {
  const Run& r = run_;
  if (!r.pre_trigger) return 0;
  // Everything produced counts until the trigger, then the number stays at the trigger index.
  return r.trigger >= 0 ? std::min(r.produced, r.trigger) : r.produced;
}

uint16_t SimBoard::Sample(int64_t scan_from_trigger, int position, int64_t absolute_scan) const {
  const Run& r = run_;
  if (r.pattern == 0) {
    return static_cast<uint16_t>(scan_from_trigger * r.channels + position + 0x1000 * board_id_);
  }
  if (r.pattern == 2) return HashWord(board_id_, scan_from_trigger, position);
  return Code(InputVolts(r.channel_of[position], absolute_scan), r.range, r.twos_complement);
}

uint16_t SimBoard::PostWord(uint64_t word) const {
  const Run& r = run_;
  if (r.pattern == 0) return static_cast<uint16_t>(word + 0x1000 * board_id_);
  // With 4 channels, word 10 is position 2 of the second scan after the trigger scan.
  const auto scan = static_cast<int64_t>(word / r.channels);
  return Sample(scan, static_cast<int>(word % r.channels), r.trigger + scan);
}

uint16_t SimBoard::MemoryWord(uint64_t index) const {
  const Run& r = run_;
  const auto ch = static_cast<uint64_t>(r.channels);
  const auto held = static_cast<uint64_t>(PreTriggerScansHeld());
  const uint64_t written = held * ch;
  // This also guards the division below when no memory is configured.
  if (index >= r.memory_words || index >= written) return 0;
  // The last word written at this position of the wrapping memory.
  const uint64_t word = index + r.memory_words * ((written - 1 - index) / r.memory_words);
  const auto scan = static_cast<int64_t>(word / ch);
  // Subtracting the scans held makes the scan number negative, counting back from the trigger once
  // it is reached.
  return Sample(scan - static_cast<int64_t>(held), static_cast<int>(word % ch), scan);
}

// A FIFO read is ready only when all it asks for, limited to the announced words, is present; a
// partial block does not count.
bool SimBoard::BulkReady(uint32_t length) {
  if (bulk_ == Bulk::kMemory || bulk_ == Bulk::kScan) return true;
  if (bulk_ != Bulk::kFifo) return false;
  const uint64_t want = std::min<uint64_t>(length / 2, bulk_words_);
  Advance();
  return want > 0 && run_.fifo_write - run_.fifo_read >= want;
}

// Returns the bytes delivered, kFailed, or kWouldBlock when the caller does not want to wait.
// `lock` must hold mutex_; it is released only during the wait.
int SimBoard::DeliverBulk(uint8_t* data, uint32_t length, bool wait,
                          const std::atomic<bool>& cancel, std::unique_lock<std::mutex>& lock) {
  if (bulk_ == Bulk::kMemory) {
    // A memory read-out that breaks off after so many bytes.
    if (v_[kMemoryFailAfter] >= 0 && memory_pos_ >= static_cast<uint64_t>(v_[kMemoryFailAfter])) {
      return kFailed;
    }
    const auto bytes = static_cast<uint32_t>(std::min<uint64_t>(length, memory_left_));
    for (uint32_t i = 0; i < bytes; ++i) {
      // Working by byte offset lets a read end in the middle of a word and the next one continue
      // with its high byte.
      const uint64_t byte = memory_pos_ + i;
      const uint16_t word = MemoryWord(byte / 2);
      data[i] = static_cast<uint8_t>(byte % 2 == 0 ? word : word >> 8);
    }
    memory_pos_ += bytes;
    memory_left_ -= bytes;
    if (memory_left_ == 0) bulk_ = Bulk::kNone;
    return static_cast<int>(bytes);
  }
  if (bulk_ == Bulk::kScan) {
    const uint32_t bytes = std::min(length, scan_bytes_);
    std::memcpy(data, scan_, bytes);
    // One read uses up the scan, even if it asked for fewer bytes than the scan has.
    bulk_ = Bulk::kNone;
    return static_cast<int>(bytes);
  }
  const uint64_t want = std::min<uint64_t>(length / 2, bulk_words_);
  for (;;) {
    if (v_[kDetached] != 0 || cancel.load()) return kFailed;
    if (bulk_ == Bulk::kFifo && want > 0) {
      Advance();
      // Tested before the failure cases so that words left in the FIFO by an overflowed run are
      // still delivered.
      if (run_.fifo_write - run_.fifo_read >= want) break;
      if (!run_.active || run_.overflow) return kFailed;
    }
    if (!wait) return kWouldBlock;
    // Paced words appear as time passes, without any notification, so the wait wakes every
    // millisecond to look again. It also frees mutex_ for control requests in between.
    bulk_cv_.wait_for(lock, std::chrono::milliseconds(1));
  }
  auto* out = reinterpret_cast<uint16_t*>(data);
  const uint64_t first = run_.fifo_read;
  if (run_.pattern == 0) {
    // Gives the same words as PostWord would for pattern 0, but by block copy.
    FillCounter(out, want, static_cast<uint16_t>(first + 0x1000 * board_id_));
  } else {
    for (uint64_t i = 0; i < want; ++i) out[i] = PostWord(first + i);
  }
  run_.fifo_read += want;
  // One announcement can serve several reads: of 1000 words, a 512-byte read takes 256 and leaves
  // 744.
  bulk_words_ -= want;
  if (bulk_words_ == 0) bulk_ = Bulk::kNone;
  return static_cast<int>(want * 2);
}

// Bit 0 of the value starts a run with the scan count from the data stage; without it an active
// run is stopped, and with no active run nothing changes.
int SimBoard::OnRunControl(const qxp::SetupPacket& setup, uint8_t* data) {
  if (setup.length < 4) return -1;
  if ((setup.value & 0x01) != 0) {
    StartRun(setup.value & 0xFF, Le32(data));
  } else if (run_.active) {
    // Stopped: the board reports finished with nothing left to read.
    Advance();
    run_.stopped = true;
    run_.active = false;
    run_.fifo_read = run_.fifo_write;
    bulk_ = Bulk::kNone;
  }
  // Wakes blocked bulk reads so that they notice the new state at once.
  bulk_cv_.notify_all();
  return 0;
}

int SimBoard::OnStatusBytes(const qxp::SetupPacket& setup, uint8_t* data) {
  if (setup.length < 2) return -1;
  Advance();
  data[0] = Status0(AvailableWords());
  data[1] = Status1();
  return 2;
}

int SimBoard::OnAnnounceBlock(const qxp::SetupPacket& setup, uint8_t* data) {
  if (setup.length < 4) return -1;
  bulk_ = Bulk::kFifo;
  // The FIFO announcement counts words, while the memory announcement counts bytes. Each replaces
  // whatever was announced before.
  bulk_words_ = Le32(data);
  return 0;
}

int SimBoard::OnAnnounceMemory(const qxp::SetupPacket& setup, uint8_t* data) {
  if (setup.length < 8) return -1;
  Advance();
  bulk_ = Bulk::kMemory;
  memory_pos_ = 0;
  memory_left_ = Le32(data);
  return 0;
}

// Once the memory has wrapped, this is the write position rather than the amount held: 20 words
// written to an 8-word memory give 4 words, so 8 bytes. The host needs the wrapped bit of Status1
// to tell the two apart.
int SimBoard::OnPreTriggerCount(const qxp::SetupPacket& setup, uint8_t* data) {
  if (setup.length < 3) return -1;
  Advance();
  const uint64_t written = static_cast<uint64_t>(PreTriggerScansHeld()) * run_.channels;
  const uint64_t words =
      written > run_.memory_words && run_.memory_words > 0 ? written % run_.memory_words : written;
  // The answer has only three bytes, so larger counts stop at 0xFFFFFF instead of wrapping.
  const auto bytes = static_cast<uint32_t>(std::min<uint64_t>(words * 2, 0xFFFFFF));
  for (int i = 0; i < 3; ++i) data[i] = static_cast<uint8_t>(bytes >> (8 * i));
  return 3;
}

int SimBoard::OnSamplingNumber(const qxp::SetupPacket& setup, uint8_t* data) {
  if (setup.length < 4) return -1;
  Advance();
  // Counts words from the start of the run, before and after the trigger alike, modulo 2^32.
  const auto counter = static_cast<uint32_t>(run_.produced * run_.channels);
  for (int i = 0; i < 4; ++i) data[i] = static_cast<uint8_t>(counter >> (8 * i));
  return 4;
}

}  // namespace qxsim
