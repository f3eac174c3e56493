// The boards of one open: open and start, the settings kept for a reopen, the events, the wait
// for idle boards and for the end of a single run.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "quenlix_acquire.h"
#include "quenlix_sim.h"
#include "wait_scale.h"

namespace qxa {

namespace {

using Clock = std::chrono::steady_clock;

// Ends the id list that Quenlix_Open_Driver fills: the loop in OpenDriver stops at the first 255.
constexpr int kNoBoard = 255;
// The platform's error number for an allocation that failed, as Quenlix_Start_Samp returns it.
constexpr int32_t kNotEnoughMemory = 8;

// Whether a Boards holds the process's boards: the library has one board table and one event
// window, and a second open would take both from under the first.
std::atomic<bool> g_held{false};

// The scale of AwaitBoardsIdle's limit (wait_scale.h).
std::atomic<double> g_wait_scale{1.0};

// Returns false so that a caller can fill in the failure and leave in one statement. A board of -1
// means the failure belongs to no single board. `failure` is written without a test, so it must
// not be null.
bool Fail(Failure* failure, const char* step, int32_t code, int board = -1,
          std::string detail = {}) {
  *failure = Failure{step, board, code, std::move(detail)};
  return false;
}

// Positive codes fail here too, not just negative ones. On success `failure` is left as it was.
bool Check(Failure* failure, const char* step, int32_t code, int board = -1) {
  return code == QX_SUCCESS || Fail(failure, step, code, board);
}

// The device list's notes after a detail, "; "-separated.
std::string WithNotes(std::string detail) {
  for (const std::string& note : DeviceListNotes()) {
    detail += (detail.empty() ? "" : "; ") + note;
  }
  return detail;
}

}  // namespace

// Each note takes two calls: one with no buffer to learn its length, one to fetch the text. A
// negative length skips that note and goes on with the next.
std::vector<std::string> DeviceListNotes() {
  std::vector<std::string> notes;
  const int count = QxSim_ListNoteCount();
  for (int i = 0; i < count; ++i) {
    const int length = QxSim_ListNote(i, nullptr, 0);
    if (length < 0) continue;
    // One byte more than the note for its terminator; the resize below takes it off again.
    std::string note(static_cast<size_t>(length) + 1, '\0');
    QxSim_ListNote(i, note.data(), length + 1);
    note.resize(static_cast<size_t>(length));
    notes.push_back(std::move(note));
  }
  return notes;
}

// Called by the library with the hook as its context. A wrap is counted before the message is
// forwarded, so whoever takes the event from the queue finds it already in the count. The test on
// wparam keeps the index inside the 16 counters.
void Boards::EventHook::Post(void* context, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  auto* hook = static_cast<EventHook*>(context);
  if (message == QX_BOARD_EVENT_MESSAGE && lparam == QX_EVENT_WRAP && wparam < 16) {
    hook->wraps[wparam].fetch_add(1, std::memory_order_release);
  }
  hook->forward.post(hook->forward.context, message, wparam, lparam);
}

// Answers for the whole process, whichever Boards holds them.
bool Boards::Held() {
  return g_held.load();
}

bool Boards::Open(Failure* failure) {
  // The exchange tests and claims in one step, so two threads cannot both win. A refused open
  // returns without Close, which leaves boards this object already holds open.
  if (holds_ || g_held.exchange(true)) {
    return Fail(failure, "open", 0, -1,
                "the boards are already open in this process; close the one that holds them "
                "first (the library serves one set of boards per process)");
  }
  // Set before anything else can fail: Close gives the process-wide claim back only when holds_ is
  // set.
  holds_ = true;
  hook_.queue = QxEventQueue_Create();
  if (hook_.queue == nullptr) {
    Close();
    return Fail(failure, "QxEventQueue_Create", 0, -1, "out of memory");
  }
  hook_.forward = QxEventQueue_Window(hook_.queue);
  if (!OpenDriver(failure)) {
    Close();
    return false;
  }
  return true;
}

// Shared by Open and Reopen. It undoes nothing on failure: opened_ and started_ record how far it
// got, and the caller's Close goes by them.
bool Boards::OpenDriver(Failure* failure) {
  uint16_t count = 0;
  uint16_t ids[16] = {};
  const int32_t rc = Quenlix_Open_Driver(&count, ids);
  if (rc == QX_E_REQUEST) {
    return Fail(failure, "Quenlix_Open_Driver", rc, -1,
                WithNotes("no board found: QUENLIX_DEVICES names no board, or none answered"));
  }
  if (rc != QX_SUCCESS) return Fail(failure, "Quenlix_Open_Driver", rc, -1, WithNotes({}));
  opened_ = true;
  ids_.clear();
  serials_.clear();
  firmware_.clear();
  // Ids {0, 2, 255, ...} give ids_ {0, 2}. An id of 16 or more other than 255 is passed over, as
  // the per-board arrays here have 16 entries.
  for (int i = 0; i < 16 && ids[i] != kNoBoard; ++i) {
    if (ids[i] < 16) ids_.push_back(ids[i]);
  }
  for (const int id : ids_) {
    char serial[14] = {};
    if (!Check(failure, "Quenlix_Get_SerialNumber", Quenlix_Get_SerialNumber(id, serial, 14), id)) {
      return false;
    }
    serials_.emplace_back(serial);
  }
  // The library is given the address of hook_, so this object must stay where it is while the
  // driver is started.
  QxWindow window{&EventHook::Post, &hook_};
  if (!Check(failure, "Quenlix_Start_Driver", Quenlix_Start_Driver(&window))) return false;
  started_ = true;
  for (const int id : ids_) {
    int32_t version = -1;
    // An unreadable version does not fail the open; the -1 keeps firmware_ in step with ids_,
    // index for index.
    firmware_.push_back(Quenlix_Get_FirmVer(id, &version) == QX_SUCCESS ? version : -1);
  }
  return true;
}

// Closes and opens the driver but keeps the event queue, the process-wide claim and settings_. The
// old ids and serials are copied first because OpenDriver clears both lists.
bool Boards::Reopen(Failure* failure) {
  const std::vector<int> ids = ids_;
  const std::vector<std::string> serials = serials_;
  if (started_) {
    Quenlix_Stop_Samp();
    Quenlix_Stop_Driver();
  }
  Quenlix_Close_Driver();
  opened_ = started_ = applied_ = run_started_ = false;
  // Events of the closed boards are of no run to come.
  QxEvent e{};
  // A wait of 0 takes what is queued without blocking. The observer still sees these events,
  // though no run acts on them.
  while (QxEventQueue_Wait(hook_.queue, 0, &e) == 1) {
    if (observer_ && e.message == QX_BOARD_EVENT_MESSAGE) observer_(e);
  }
  for (auto& wraps : hook_.wraps) wraps.store(0);
  Failure opened;
  const bool ok = OpenDriver(&opened);
  // The lists are compared in order, so the same boards found in another order count as changed.
  if (!ok || ids_ != ids || serials_ != serials) {
    std::string was, now;
    for (size_t i = 0; i < ids.size(); ++i) {
      was += (i ? ", " : "") + std::to_string(ids[i]) + " (" + serials[i] + ")";
    }
    // This loop also runs after a failed open, when serials_ may be shorter than ids_; hence both
    // bounds.
    for (size_t i = 0; i < ids_.size() && i < serials_.size(); ++i) {
      now += (i ? ", " : "") + std::to_string(ids_[i]) + " (" + serials_[i] + ")";
    }
    Close();
    return Fail(failure, "reopen", ok ? 0 : opened.code, -1,
                "a board failed and the boards were opened again to recover, but " +
                    (ok ? "other boards were found (" + now + " instead of " + was + ")"
                        : opened.Describe()) +
                    ": the boards are closed; open them again");
  }
  // run_started_ is false by now, so a failure in this Apply cannot lead to another reopen.
  return Apply(settings_, failure);
}

// Works from whatever stage an open reached, since each step is guarded by its own flag; a second
// call finds nothing left to close.
void Boards::Close() {
  if (opened_) {
    if (started_) {
      Quenlix_Stop_Samp();
      Quenlix_Stop_Driver();
    }
    Quenlix_Close_Driver();
  }
  // Only after the driver is closed: until then the hook may still post into this queue's window.
  if (hook_.queue != nullptr) QxEventQueue_Destroy(hook_.queue);
  hook_.queue = nullptr;
  for (auto& wraps : hook_.wraps) wraps.store(0);
  opened_ = started_ = applied_ = have_settings_ = run_started_ = false;
  ids_.clear();
  serials_.clear();
  firmware_.clear();
  // Without the test, a Boards whose Open was refused would give away the claim of the one that
  // holds the boards.
  if (holds_) g_held.store(false);
  holds_ = false;
}

// 0 means the size is not known, and ScanCountProblem then leaves out its memory check.
int64_t PhysicalMemoryBytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGE_SIZE);
  return pages > 0 && page > 0 ? static_cast<int64_t>(pages) * page : 0;
}

// An empty result means the count will do. `shown`, when given, stands in the messages in place of
// the number. A negative memory_bytes asks the machine for its size; 0 skips the memory check.
std::string ScanCountProblem(const Settings& s, int64_t scans, std::string_view shown,
                             int64_t memory_bytes, int64_t boards) {
  const std::string count = shown.empty() ? std::to_string(scans) : std::string(shown);
  if (scans < 1) return count + " is not a scan count of 1 or more";
  // The clamp bounds the shift. Code 3 gives a block of 8 scans, so a ring needs at least 32.
  const int64_t block = int64_t{1} << std::clamp(s.transfer_size_code, 0, 13);
  if (s.ring && scans < 4 * block) {
    return "a ring must hold at least 4 transfer blocks (" + std::to_string(4 * block) +
           " scans at transfer size " + std::to_string(s.transfer_size_code) + ")";
  }
  const auto channels = std::max<int64_t>(1, static_cast<int64_t>(s.channels.size()));
  // Dividing the limit, rather than multiplying the scans, cannot overflow; the floor of one
  // channel above keeps the divisor from being 0.
  if (scans > kMaxRunWords / channels) {
    return count + " is too many scans for " + std::to_string(channels) + " channels (at most " +
           std::to_string(kMaxRunWords / channels) + ": a board's run holds at most " +
           std::to_string(kMaxRunWords) + " words" +
           (s.ring ? ")" : "; --ring writes a longer run as it goes, in bounded memory)");
  }
  if (memory_bytes < 0) memory_bytes = PhysicalMemoryBytes();
  boards = std::max<int64_t>(boards, 1);
  // Two bytes to a word. The comparison below again divides by the boards instead of multiplying.
  const int64_t each = SingleRunMaxRows(s, scans) * channels * 2;
  if (!s.ring && memory_bytes > 0 && each > memory_bytes / boards) {
    // Rounds up, so 1048577 bytes are told as 2 MiB.
    const auto mib = [](int64_t bytes) { return std::to_string((bytes + (1 << 20) - 1) >> 20); };
    const std::string needs =
        boards == 1 ? mib(each) + " MiB"
                    : mib(each * boards) + " MiB for " + std::to_string(boards) + " boards";
    return count + " scans need " + needs + " (" + mib(each) +
           " MiB a board), more than this machine's " + mib(memory_bytes) +
           " MiB: a single run is held whole; --ring writes a run of any length as it goes, in "
           "bounded memory";
  }
  return {};
}

// 3 gives {0, 1, 2}. A negative n gives an empty list; without the max its cast to size_t would
// ask for a huge one.
std::vector<int> FirstChannels(int n) {
  std::vector<int> channels(static_cast<size_t>(std::max(n, 0)));
  for (int k = 0; k < n; ++k) channels[k] = k;
  return channels;
}

bool Boards::Apply(const Settings& s, Failure* failure) {
  // The boards take settings only once the workers of an earlier run, stopped or abandoned,
  // are done with it: they read the settings while they cycle.
  const bool after_run = run_started_;
  // Clears run_started_, which is why after_run was read first.
  SettlePreviousRun();
  applied_ = false;
  if (!ApplySettings(ids_, s, failure)) {
    // A board that failed a request in the run before (pulled, or its worker taken out of
    // service) answers none until the boards are opened again: open them again once, as a
    // start does, which sends these settings again or says the boards changed.
    if (!after_run || reopening_ || failure == nullptr || failure->code != QX_E_REQUEST) {
      return false;
    }
    // Stored before the reopen, because Reopen sends settings_. The flag set next stops the Apply
    // inside Reopen from opening the boards yet again.
    settings_ = s;
    reopening_ = true;
    const bool ok = Reopen(failure);
    reopening_ = false;
    return ok;
  }
  settings_ = s;
  applied_ = have_settings_ = true;
  return true;
}

void Boards::SettlePreviousRun() {
  if (!run_started_) return;
  // A stopped or abandoned run posts its end once its workers are done with it; an idle board's
  // worker has parked, so what is queued now is all that run will post.
  AwaitBoardsIdle(ids_, kIdleWaitLimit);
  QxEvent e{};
  while (hook_.queue != nullptr && QxEventQueue_Wait(hook_.queue, 0, &e) == 1) {
    if (observer_ && e.message == QX_BOARD_EVENT_MESSAGE) observer_(e);
  }
  // Zeroed last, once the old run's events are drained, so that the next run counts its wraps from
  // 0.
  for (auto& wraps : hook_.wraps) wraps.store(0);
  run_started_ = false;
}

bool Boards::StartOnce(int64_t scans, int32_t* rc) {
  // Must come before the start: a drain after it would swallow the new run's own events.
  SettlePreviousRun();
  *rc = Quenlix_Start_Samp(static_cast<int32_t>(scans));
  run_started_ = true;  // a failed start may have started and stopped some boards
  return *rc == QX_SUCCESS;
}

bool Boards::StartSampling(int64_t scans, Failure* failure) {
  if (have_settings_) {
    const std::string problem =
        ScanCountProblem(settings_, scans, {}, -1, static_cast<int64_t>(ids_.size()));
    if (!problem.empty()) return Fail(failure, "scans", 0, -1, problem);
  } else if (scans < 1 || scans > INT32_MAX) {
    return Fail(failure, "scans", 0, -1,
                std::to_string(scans) + " is not a scan count 1 to 2^31-1");
  }
  // Kept before applied_ is cleared, since it decides below whether a result of 8 means memory or
  // missing settings.
  const bool fresh = applied_;
  applied_ = false;  // a run, started or not, uses the settings up
  int32_t rc = 0;
  if (!StartOnce(scans, &rc) && rc == QX_E_REQUEST && have_settings_) {
    // A worker a failed request took out of service sends nothing until the boards are opened
    // again: open them again, and start once more.
    if (!Reopen(failure)) return false;
    // The Apply inside Reopen set it again, and the second start uses those settings up too.
    applied_ = false;
    StartOnce(scans, &rc);
  }
  if (rc == kNotEnoughMemory && fresh) {
    // Complete settings were just sent: a positive result is the allocation's.
    const auto channels = static_cast<int64_t>(settings_.channels.size());
    // 1048576 scans of 4 channels at 2 bytes a word come to 8.0 MiB.
    const double mib = static_cast<double>(scans) * static_cast<double>(channels) * 2 / 1048576;
    char sizes[160];
    std::snprintf(sizes, sizeof sizes, "%lld scans x %lld channels, %.1f MiB per board",
                  static_cast<long long>(scans), static_cast<long long>(channels), mib);
    std::string detail = std::string("the memory for the run could not be had (") + sizes;
    if (settings_.pre_trigger_memory_code != 0) {
      detail += ", and " + std::to_string(settings_.pre_trigger_memory_code * 2) +
                " MiB per board for the pre-trigger memory";
    }
    return Fail(failure, "Quenlix_Start_Samp", rc, -1, detail + ")");
  }
  // Any other positive result is shown as a bit mask of what is missing: 5 becomes 0x5.
  if (rc > 0) {
    char bits[16];
    std::snprintf(bits, sizeof bits, "0x%X", static_cast<unsigned>(rc));
    return Fail(failure, "Quenlix_Start_Samp", rc, -1,
                std::string("a board's settings are incomplete (missing ") + bits + ")");
  }
  return Check(failure, "Quenlix_Start_Samp", rc);
}

// Waits up to wait_ms for the first event only, then takes the rest without waiting. `finished` is
// set but never cleared, so the caller starts it at false. A failure returns at once and leaves
// later events queued.
bool Boards::PollEvents(int wait_ms, bool* finished, Failure* failure) {
  QxEvent e{};
  while (hook_.queue != nullptr && QxEventQueue_Wait(hook_.queue, wait_ms, &e) == 1) {
    wait_ms = 0;
    if (e.message != QX_BOARD_EVENT_MESSAGE) continue;
    if (observer_) observer_(e);
    const int board = static_cast<int>(e.wparam);
    switch (e.lparam) {
      case QX_EVENT_FINISHED:
        // Only the end posted for board 0 ends the run here; AwaitSingleRun waits for the other
        // boards through AwaitIdle.
        if (board == 0) *finished = true;
        break;
      case QX_EVENT_LOST:
        return Fail(failure, "sampling", QX_EVENT_LOST, board,
                    "board " + std::to_string(board) +
                        " stopped answering during the run (event 2: is its cable pulled?)");
      case QX_EVENT_BOARD_ERROR:
      case QX_EVENT_BOARD_ERROR2:
        return Fail(failure, "sampling", static_cast<int32_t>(e.lparam), board,
                    "board " + std::to_string(board) + " reported an error (event " +
                        std::to_string(e.lparam) +
                        (e.lparam == QX_EVENT_BOARD_ERROR
                             ? ": status byte 0 bit 3, a FIFO overflow or board fault)"
                             : ": status byte 0 bit 4)"));
      case QX_EVENT_NO_DATA:
        return Fail(failure, "sampling", QX_EVENT_NO_DATA, board,
                    "the run ended with no data transferred (event 9)");
      default:
        break;
    }
  }
  return true;
}

namespace internal {

void SetWaitScale(double scale) {
  // A negative scale becomes 0, which puts the deadline at once; AwaitBoardsIdle still asks the
  // boards one time.
  g_wait_scale.store(scale < 0 ? 0 : scale);
}

double WaitScale() {
  return g_wait_scale.load();
}

}  // namespace internal

// Asks the boards about every millisecond until none is busy or the limit has passed. After a
// timeout busy_board still names a board, which is how a caller tells the two apart.
IdleWait AwaitBoardsIdle(const std::vector<int>& ids, std::chrono::milliseconds limit) {
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double, std::milli>(limit) * internal::WaitScale());
  IdleWait wait;
  bool failed[16] = {};
  for (;;) {
    wait.busy_board = -1;
    for (const int id : ids) {
      // A board that failed is not asked again, but the others are still waited for. Only the
      // first failure is kept.
      if (failed[id & 15]) continue;
      int32_t scans = 0, pre = 0, status[2] = {};
      const int32_t rc = Quenlix_Get_Status(id, &scans, &pre, status);
      if (rc == 1) {
        wait.busy_board = id;
      } else if (rc != 0) {
        failed[id & 15] = true;
        if (wait.failure == 0) {
          wait.failure = rc;
          wait.failed_board = id;
        }
      }
    }
    if (wait.busy_board < 0 || Clock::now() > deadline) return wait;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool Boards::AwaitIdle(Failure* failure) {
  const IdleWait wait = AwaitBoardsIdle(ids_, kIdleWaitLimit);
  // A failed status request is reported ahead of a board that is still busy.
  if (wait.failure != 0)
    return Check(failure, "Quenlix_Get_Status", wait.failure, wait.failed_board);
  if (wait.busy_board >= 0) {
    return Fail(failure, "Quenlix_Get_Status", 0, wait.busy_board,
                "a board did not go idle after the run");
  }
  return true;
}

int64_t Boards::ScansSoFar(int id) const {
  int32_t scans = 0, pre = 0, status[2] = {};
  // A busy board answers 1 and its count is good, hence the test for 0 or more. A failed request
  // counts as 0 scans.
  return Quenlix_Get_Status(id, &scans, &pre, status) >= 0 ? scans : 0;
}

// Returns without stopping the boards when interrupted, timed out or failed; that is left to the
// caller. A timeout_s of 0 or less sets no limit.
bool AwaitSingleRun(Boards& boards, double timeout_s, const std::function<bool()>& keep_going,
                    const std::function<void(int64_t)>& progress, Failure* failure) {
  const auto start = Clock::now();
  bool finished = false;
  while (!finished) {
    // The 20 ms wait also sets how often the interrupt, the timeout and the progress get their
    // turn when no events come.
    if (!boards.PollEvents(20, &finished, failure)) return false;
    if (keep_going && !keep_going()) return Fail(failure, "sampling", 0, -1, "interrupted");
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (timeout_s > 0 && elapsed > timeout_s) {
      return Fail(failure, "sampling", 0, -1,
                  "the run did not end within " + std::to_string(timeout_s) +
                      " s (is the trigger reached?)");
    }
    // Progress follows the first board alone.
    if (progress && !boards.ids().empty()) progress(boards.ScansSoFar(boards.ids().front()));
  }
  // The end event was board 0's, so the others may still be at work; the run counts as over once
  // all are idle.
  return boards.AwaitIdle(failure);
}

}  // namespace qxa
