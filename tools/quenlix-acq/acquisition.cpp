#include "acquisition.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>

#include "png.h"
#include "progress.h"
#include "quenlix.h"
#include "qx_event_queue.h"

namespace acq {

std::atomic<bool> g_interrupted{false};

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kNoBoard = 255;
constexpr int64_t kMemoryStepWords = 1048576;
// How long the boards may take to go idle after the end of a run.
constexpr auto kIdleWaitLimit = std::chrono::seconds(10);

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Ring runs need the wrap events: the position a board reports is within the ring, and the
// wraps tell how many laps lie behind it. The window forwards every event to the queue and
// counts the wraps on the way.
struct EventHook {
  QxEventQueue* queue = nullptr;
  QxWindow forward{};
  std::array<std::atomic<int64_t>, 16> wraps{};

  static void Post(void* context, uint32_t message, uintptr_t wparam, intptr_t lparam) {
    auto* hook = static_cast<EventHook*>(context);
    if (message == QX_BOARD_EVENT_MESSAGE && lparam == QX_EVENT_WRAP && wparam < 16) {
      hook->wraps[wparam].fetch_add(1, std::memory_order_release);
    }
    hook->forward.post(hook->forward.context, message, wparam, lparam);
  }
};

class Session {
 public:
  Session(const Options& o, FILE* progress_stream) : o_(o), progress_(progress_stream, !o.quiet) {}

  ~Session() {
    if (opened_) {
      if (started_) {
        Quenlix_Stop_Samp();
        Quenlix_Stop_Driver();
      }
      Quenlix_Close_Driver();
    }
    if (hook_.queue != nullptr) QxEventQueue_Destroy(hook_.queue);
  }

  Outcome Run() {
    const auto start = Clock::now();
    if (Open() && Start() && Configure() && Sample()) outcome_.ok = true;
    progress_.Done();
    outcome_.seconds = Seconds(start);
    return outcome_;
  }

 private:
  bool Fail(const char* step, int32_t code, int board = -1, std::string detail = {}) {
    outcome_.failure = Failure{step, board, code, std::move(detail)};
    return false;
  }
  bool Check(const char* step, int32_t code, int board = -1) {
    return code == QX_SUCCESS || Fail(step, code, board);
  }

  // Detects and opens the boards; picks the ones whose data is written.
  bool Open() {
    uint16_t count = 0;
    uint16_t ids[16] = {};
    const int32_t rc = Quenlix_Open_Driver(&count, ids);
    if (rc == QX_E_REQUEST) {
      return Fail("Quenlix_Open_Driver", rc, -1,
                  "no board found: QUENLIX_DEVICES names no board, or none answered");
    }
    if (!Check("Quenlix_Open_Driver", rc)) return false;
    opened_ = true;
    for (int i = 0; i < 16 && ids[i] != kNoBoard; ++i) {
      if (ids[i] < 16) found_.push_back(ids[i]);
    }
    selected_ = o_.boards.empty() ? found_ : o_.boards;
    for (const int id : selected_) {
      if (std::find(found_.begin(), found_.end(), id) == found_.end()) {
        std::string list;
        for (const int f : found_) list += (list.empty() ? "" : ",") + std::to_string(f);
        return Fail("--boards", 0, id,
                    "board " + std::to_string(id) + " was not found (found: " + list + ")");
      }
    }
    DataSet& set = outcome_.set;
    set.board_ids = selected_;
    set.channels = o_.channels;
    set.range = o_.range;
    set.ad_code = o_.ad_code;
    set.input_mode = o_.input_mode;
    set.period_s = EffectivePeriodSeconds(o_);
    set.ring = o_.ring_seconds > 0;
    for (const int id : selected_) {
      char serial[14] = {};
      if (!Check("Quenlix_Get_SerialNumber", Quenlix_Get_SerialNumber(id, serial, 14), id)) {
        return false;
      }
      set.serials.emplace_back(serial);
    }
    return true;
  }

  bool Start() {
    hook_.queue = QxEventQueue_Create();
    if (hook_.queue == nullptr) return Fail("QxEventQueue_Create", 0, -1, "out of memory");
    hook_.forward = QxEventQueue_Window(hook_.queue);
    QxWindow window{&EventHook::Post, &hook_};
    if (!Check("Quenlix_Start_Driver", Quenlix_Start_Driver(&window))) return false;
    started_ = true;
    return true;
  }

  // Every found board gets the settings, in the console's order: the library starts only
  // boards whose settings are complete.
  template <typename Call>
  bool PerBoard(const char* step, Call call) {
    for (const int id : found_) {
      if (!Check(step, call(id), id)) return false;
    }
    return true;
  }

  int EventMask(int id) const {
    int mask = o_.event_mask >= 0 ? o_.event_mask : (id == 0 ? 0x0F : 0x06);
    if (o_.ring_seconds > 0) mask |= 0x04;
    return mask;
  }

  bool Configure() {
    const TriggerKind& kind = kTriggerKinds[o_.trigger];
    const int32_t trg_mode = o_.memory_code != 0 ? 1 : 0;
    if (!Check("Quenlix_Set_Trigger", Quenlix_Set_Trigger(trg_mode, kind.source, kind.type,
                                                          o_.level_low, o_.level_high, 0))) {
      return false;
    }
    int32_t order[16] = {};
    std::copy(o_.channels.begin(), o_.channels.end(), order);
    const auto channels = static_cast<int32_t>(o_.channels.size());
    if (!PerBoard("Quenlix_Set_SampCh", [&](int32_t id) {
          const int32_t rc = Quenlix_Set_SampCh(id, channels, order, o_.range);
          return rc == QX_E_COUNT_DEFERRED ? QX_SUCCESS : rc;
        })) {
      return false;
    }
    const bool divided = o_.clock_source >= 2 && o_.ext_divider != 0;
    int64_t period = o_.period_us;
    if (o_.clock_source >= 2 && period == 0) {
      period = static_cast<int64_t>(std::ceil(1e6 / static_cast<double>(o_.ext_freq_hz)));
    }
    constexpr int32_t kMicroseconds = 2;
    if (!Check("Quenlix_Set_Clock",
               Quenlix_Set_Clock(o_.clock_source, divided ? 1 : 0,
                                 static_cast<int32_t>(divided ? o_.ext_divider : period),
                                 kMicroseconds, static_cast<int32_t>(o_.ext_freq_hz))) ||
        !Check("Quenlix_Set_ScanSpeed", Quenlix_Set_ScanSpeed(0, o_.scan_interval_us))) {
      return false;
    }
    if (!PerBoard("Quenlix_Set_InpMode",
                  [&](int32_t id) { return Quenlix_Set_InpMode(id, o_.input_mode, o_.ad_code); })) {
      return false;
    }
    if (!Check("Quenlix_Set_TransferSize", Quenlix_Set_TransferSize(o_.transfer_code))) {
      return false;
    }
    if (!PerBoard("Quenlix_Set_Memory",
                  [&](int32_t id) { return Quenlix_Set_Memory(id, o_.memory_code); })) {
      return false;
    }
    if (!Check("Quenlix_Set_SampLoop", Quenlix_Set_SampLoop(o_.ring_seconds > 0 ? 1 : 0))) {
      return false;
    }
    if (!PerBoard("Quenlix_Plus_Message",
                  [&](int32_t id) { return Quenlix_Plus_Message(id, EventMask(id)); })) {
      return false;
    }
    if ((EventMask(0) & 0x08) != 0) {
      return Check("Quenlix_Set_ServiceReq_Pol", Quenlix_Set_ServiceReq_Pol(0, 1), 0);
    }
    return true;
  }

  bool Sample() {
    const int32_t rc = Quenlix_Start_Samp(static_cast<int32_t>(o_.scans));
    if (rc > 0) {
      char bits[16];
      std::snprintf(bits, sizeof bits, "0x%X", static_cast<unsigned>(rc));
      return Fail("Quenlix_Start_Samp", rc, -1,
                  std::string("a board's settings are incomplete (missing ") + bits + ")");
    }
    if (!Check("Quenlix_Start_Samp", rc)) return false;
    return o_.ring_seconds > 0 ? RingRun() : SingleRun();
  }

  // Takes the waiting events; false on one that ends the run badly. `finished` is set by the
  // end-of-run event.
  bool HandleEvents(int wait_ms, bool* finished) {
    QxEvent e{};
    while (QxEventQueue_Wait(hook_.queue, wait_ms, &e) == 1) {
      wait_ms = 0;
      if (e.message != QX_BOARD_EVENT_MESSAGE) continue;
      const int board = static_cast<int>(e.wparam);
      switch (e.lparam) {
        case QX_EVENT_FINISHED:
          if (board == 0) *finished = true;
          break;
        case QX_EVENT_LOST:
          return Fail("sampling", QX_EVENT_LOST, board,
                      "board " + std::to_string(board) +
                          " stopped answering during the run (event 2: is its cable pulled?)");
        case QX_EVENT_BOARD_ERROR:
        case QX_EVENT_BOARD_ERROR2:
          return Fail("sampling", static_cast<int32_t>(e.lparam), board,
                      "board " + std::to_string(board) + " reported an error (event " +
                          std::to_string(e.lparam) +
                          (e.lparam == QX_EVENT_BOARD_ERROR
                               ? ": status byte 0 bit 3, a FIFO overflow or board fault)"
                               : ": status byte 0 bit 4)"));
        case QX_EVENT_NO_DATA:
          return Fail("sampling", QX_EVENT_NO_DATA, board,
                      "the run ended with no data transferred (event 9)");
        default:
          break;
      }
    }
    return true;
  }

  // Scans board 0 has transferred so far.
  int64_t ScansSoFar() const {
    int32_t scans = 0, pre = 0, status[2] = {};
    return Quenlix_Get_Status(found_.front(), &scans, &pre, status) >= 0 ? scans : 0;
  }

  // Waits, bounded, until every board is idle.
  bool AwaitIdle() {
    const auto deadline = Clock::now() + kIdleWaitLimit;
    for (;;) {
      bool busy = false;
      for (const int id : found_) {
        int32_t scans = 0, pre = 0, status[2] = {};
        const int32_t rc = Quenlix_Get_Status(id, &scans, &pre, status);
        if (rc < 0) return Check("Quenlix_Get_Status", rc, id);
        busy = busy || rc != 0;
      }
      if (!busy) return true;
      if (Clock::now() > deadline) {
        return Fail("Quenlix_Get_Status", 0, -1, "a board did not go idle after the run");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  bool SingleRun() {
    const auto start = Clock::now();
    bool finished = false;
    while (!finished) {
      if (!HandleEvents(20, &finished)) return false;
      if (g_interrupted) {
        outcome_.interrupted = true;
        return Fail("sampling", 0, -1, "interrupted");
      }
      if (o_.timeout_seconds > 0 && Seconds(start) > o_.timeout_seconds) {
        return Fail("sampling", 0, -1,
                    "the run did not end within " + std::to_string(o_.timeout_seconds) +
                        " s (is the trigger reached?)");
      }
      progress_.Update(ScansSoFar(), o_.scans);
    }
    progress_.Update(o_.scans, o_.scans);
    return AwaitIdle() && ReadOutSingle();
  }

  // Reads every chosen board's pre- and post-trigger scans, aligned on the trigger scan.
  bool ReadOutSingle() {
    const size_t channels = o_.channels.size();
    const int64_t post = o_.scans;
    const int64_t pre_room = o_.memory_code * kMemoryStepWords / static_cast<int64_t>(channels);
    std::vector<std::vector<uint16_t>> pre_data(selected_.size());
    std::vector<int64_t> pre_counts(selected_.size(), 0);
    for (size_t b = 0; b < selected_.size() && o_.memory_code != 0; ++b) {
      pre_data[b].resize(pre_room * channels);
      const int32_t got = Quenlix_Read_PriTrig_Buff(selected_[b], static_cast<int32_t>(pre_room),
                                                    reinterpret_cast<int16_t*>(pre_data[b].data()),
                                                    static_cast<int32_t>(pre_data[b].size() * 2));
      if (got < 0) return Check("Quenlix_Read_PriTrig_Buff", got, selected_[b]);
      pre_counts[b] = got;
    }
    // Boards can hold different amounts of history; rows start where every board has one.
    const int64_t pre =
        pre_counts.empty() ? 0 : *std::min_element(pre_counts.begin(), pre_counts.end());
    std::vector<std::vector<uint16_t>> rows(selected_.size());
    std::vector<const uint16_t*> pointers;
    for (size_t b = 0; b < selected_.size(); ++b) {
      rows[b].resize((pre + post) * channels);
      const int64_t skip = pre_counts[b] - pre;
      std::copy(pre_data[b].begin() + skip * channels,
                pre_data[b].begin() + pre_counts[b] * channels, rows[b].begin());
      const int32_t rc =
          Quenlix_Read_DllData(selected_[b], static_cast<int32_t>(post), 0,
                               reinterpret_cast<int16_t*>(rows[b].data() + pre * channels),
                               static_cast<int32_t>(post * channels * 2));
      if (!Check("Quenlix_Read_DllData", rc, selected_[b])) return false;
      pointers.push_back(rows[b].data());
    }
    Quenlix_Stop_Samp();
    outcome_.set.trigger_row = pre;
    outcome_.result.rows = pre + post;
    if (!WriteAll(pointers, pre + post)) return false;
    if (!o_.png.empty()) {
      std::string error;
      if (!WritePng(o_.png, outcome_.set, pointers, pre, post, o_.level_low, o_.level_high,
                    &error)) {
        return Fail("PNG", 0, -1, error);
      }
    }
    return true;
  }

  bool WriteAll(const std::vector<const uint16_t*>& boards, int64_t rows) {
    std::unique_ptr<Writer> writer = MakeWriter();
    std::string error;
    if (!writer->Begin(outcome_.set, &error) || !writer->Write(boards.data(), rows) ||
        !writer->Finish(outcome_.result, &error)) {
      return Fail("output", 0, -1, error.empty() ? "writing " + o_.output + " failed" : error);
    }
    return true;
  }

  std::unique_ptr<Writer> MakeWriter() const {
    return o_.format == Format::kRaw ? MakeRawWriter(o_.output)
                                     : MakeCsvWriter(o_.output, o_.volts, o_.time_column);
  }

  // ---- Ring runs: read behind each board's write position, for the given time.

  struct RingBoard {
    int id = 0;
    int64_t written = 0;  // scans the board has written into the ring since the start
    std::vector<uint16_t> staging;
  };

  // Brings `r.written` up to date from the board's position in the ring and its wrap count.
  // `*settled` is false while the count cannot be told: a wrap leaves the position within the
  // first block of a lap and its event follows a moment later, so one wrap may not be counted
  // yet. Once the workers are idle nothing is pending.
  bool UpdateWritten(RingBoard& r, bool idle, bool* settled) {
    const int64_t lap = o_.scans;
    const int64_t block = int64_t{1} << o_.transfer_code;
    int64_t wraps = 0;
    int32_t position = 0;
    for (;;) {
      wraps = hook_.wraps[r.id].load(std::memory_order_acquire);
      int32_t pre = 0, status[2] = {};
      const int32_t rc = Quenlix_Get_Status(r.id, &position, &pre, status);
      if (rc < 0) return Check("Quenlix_Get_Status", rc, r.id);
      // A wrap counted while the position was read: read both again.
      if (hook_.wraps[r.id].load(std::memory_order_acquire) == wraps) break;
    }
    // The fewest laps that keep the count from going back (a position of `lap` is the end of
    // a lap, not the start of the next).
    const int64_t behind = r.written - position;
    const int64_t fewest = behind > 0 ? (behind + lap - 1) / lap : 0;
    r.written = std::max(fewest, wraps) * lap + position;
    // At most one wrap can be pending, and only with the position in the first block.
    *settled = idle || position > block || fewest > wraps;
    return true;
  }

  // Updates every board; false on a failure, `*settled` as above for all of them.
  bool UpdateAll(std::vector<RingBoard>& ring, bool idle, bool* settled) {
    *settled = true;
    for (RingBoard& r : ring) {
      bool board_settled = true;
      if (!UpdateWritten(r, idle, &board_settled)) return false;
      *settled = *settled && board_settled;
    }
    return true;
  }

  // The oldest scan still safe to read: the block a board is writing may already cover the
  // ring from its write position on.
  int64_t OldestSafe(const std::vector<RingBoard>& ring) const {
    const int64_t block = int64_t{1} << o_.transfer_code;
    int64_t oldest = 0;
    for (const RingBoard& r : ring) oldest = std::max(oldest, r.written + block - o_.scans);
    return oldest;
  }

  // Copies scans [from, from + n) of the ring of board `r` into its staging buffer.
  bool CopyFromRing(RingBoard& r, int64_t from, int64_t n) {
    const size_t channels = o_.channels.size();
    const int64_t lap = o_.scans;
    int64_t done = 0;
    while (done < n) {
      const int64_t at = (from + done) % lap;
      const int64_t piece = std::min(n - done, lap - at);
      int16_t* dest = reinterpret_cast<int16_t*>(r.staging.data() + done * channels);
      const int32_t rc =
          Quenlix_Read_DllData(r.id, static_cast<int32_t>(piece), static_cast<int32_t>(at), dest,
                               static_cast<int32_t>(piece * channels * 2));
      if (!Check("Quenlix_Read_DllData", rc, r.id)) return false;
      done += piece;
    }
    return true;
  }

  // Notes scans that were overwritten before they were read, and moves past them.
  void SkipOverwritten(Writer& writer, int64_t* read, int64_t oldest_safe) {
    if (*read >= oldest_safe) return;
    outcome_.result.overwritten = true;
    outcome_.result.lost_scans += oldest_safe - *read;
    writer.Skip(oldest_safe - *read);
    *read = oldest_safe;
  }

  // Moves what has been written and not yet read to the output, as far as the counts can be
  // told (all of it once `idle`). False on a failure.
  bool Drain(std::vector<RingBoard>& ring, Writer& writer, int64_t* read, bool idle) {
    const int64_t chunk_limit = std::max<int64_t>(1, o_.scans / 4);
    for (;;) {
      bool settled = true;
      if (!UpdateAll(ring, idle, &settled)) return false;
      if (!settled) return true;  // the next round tells
      SkipOverwritten(writer, read, OldestSafe(ring));
      int64_t available = INT64_MAX;
      for (const RingBoard& r : ring) available = std::min(available, r.written - *read);
      if (available <= 0) return true;
      const int64_t n = std::min(available, chunk_limit);
      for (RingBoard& r : ring) {
        if (!CopyFromRing(r, *read, n)) return false;
      }
      // A board may have lapped the copy while it was made: then its start is lost. A copy
      // that cannot be checked yet is made again next round.
      if (!UpdateAll(ring, idle, &settled)) return false;
      if (!settled) return true;
      if (*read < OldestSafe(ring)) {
        SkipOverwritten(writer, read, OldestSafe(ring));
        continue;
      }
      std::vector<const uint16_t*> pointers;
      for (const RingBoard& r : ring) pointers.push_back(r.staging.data());
      if (!writer.Write(pointers.data(), n)) {
        return Fail("output", 0, -1, "writing " + o_.output + " failed");
      }
      *read += n;
      outcome_.result.rows += n;
    }
  }

  bool RingRun() {
    std::vector<RingBoard> ring;
    const size_t staging =
        static_cast<size_t>(std::max<int64_t>(1, o_.scans / 4)) * o_.channels.size();
    for (const int id : selected_) ring.push_back(RingBoard{id, 0, std::vector<uint16_t>(staging)});
    std::unique_ptr<Writer> writer = MakeWriter();
    std::string error;
    if (!writer->Begin(outcome_.set, &error)) return Fail("output", 0, -1, error);
    const auto start = Clock::now();
    int64_t read = 0;
    bool finished = false;
    while (!g_interrupted && Seconds(start) < o_.ring_seconds) {
      if (!HandleEvents(2, &finished) || !Drain(ring, *writer, &read, false)) return false;
      const double elapsed = Seconds(start);
      const auto expected = static_cast<int64_t>(o_.ring_seconds / outcome_.set.period_s);
      progress_.Update(read, std::max(expected, read), std::max(0.0, o_.ring_seconds - elapsed));
    }
    outcome_.interrupted = g_interrupted;
    if (!Check("Quenlix_Stop_Samp_Loop", Quenlix_Stop_Samp_Loop())) return false;
    if (!AwaitIdle() || !HandleEvents(0, &finished) || !Drain(ring, *writer, &read, true)) {
      return false;
    }
    Quenlix_Stop_Samp();
    if (!writer->Finish(outcome_.result, &error)) return Fail("output", 0, -1, error);
    return true;
  }

  const Options& o_;
  Progress progress_;
  Outcome outcome_;
  EventHook hook_;
  bool opened_ = false;
  bool started_ = false;
  std::vector<int> found_;
  std::vector<int> selected_;
};

}  // namespace

double EffectivePeriodSeconds(const Options& o) {
  const auto channels = static_cast<int64_t>(o.channels.size());
  if (o.clock_source >= 2) {
    const auto hz = static_cast<double>(o.ext_freq_hz);
    if (o.ext_divider != 0) return static_cast<double>(o.ext_divider) / hz;
    const int64_t period =
        o.period_us != 0 ? o.period_us : static_cast<int64_t>(std::ceil(1e6 / hz));
    // Whole clock periods per sample, at least one.
    const int64_t rounded = channels * (period / channels);
    const auto clock_ps = static_cast<uint64_t>(1000000000000LL / o.ext_freq_hz);
    const uint64_t period_ps = static_cast<uint64_t>(rounded) * 1000000;
    const uint64_t counts = period_ps < clock_ps ? 1 : (period_ps + clock_ps - 1) / clock_ps;
    return static_cast<double>(counts) / hz;
  }
  // The board counts whole microseconds per channel.
  const int64_t per_channel = o.period_us / channels;
  if (o.clock_source == 1) {
    const int64_t counts = channels * ((per_channel * 16384 + 616) / 1000);
    return static_cast<double>(counts) / 16.384e6;
  }
  return static_cast<double>(channels * per_channel) / 1e6;
}

Outcome Acquire(const Options& o, FILE* progress) {
  Session session(o, progress);
  return session.Run();
}

std::string Describe(const Failure& f) {
  std::string s = f.step;
  if (f.board >= 0 && f.step.rfind("Quenlix_", 0) == 0)
    s += " (board " + std::to_string(f.board) + ")";
  if (f.step.rfind("Quenlix_", 0) == 0 && f.code > 0) {
    return s + " returned " + std::to_string(f.code) + ": " + f.detail;
  }
  if (f.step.rfind("Quenlix_", 0) == 0 && f.code < 0) {
    s += " failed: " + std::to_string(f.code) + " (" + Quenlix_ResultText(f.code) + ")";
    if (!f.detail.empty()) s += ": " + f.detail;
    return s;
  }
  return s + ": " + f.detail;
}

}  // namespace acq
