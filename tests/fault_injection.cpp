// Seeded random fault scenarios over simulated boards. Each scenario opens 1 to 16 boards,
// starts a single, ring or pre-trigger run (paced or not, counter pattern), injects one fault at
// a random moment, and then checks: every export returned within a bound; the run started (no
// fault comes before the start); a single run that the fault leaves going ends with board 0's
// end-of-run event, and a ring that goes on wraps on every board; each board delivered the
// scans asked unless the fault explains fewer (its cable-loss event, its error bit, the EEPROM
// operation's end event); every word of every board's buffer, a ring's laps included, is the
// counter pattern; a ring's wrap events and position agree with what its board handed over;
// board 0 posted one trigger event once it moved data; the events posted are ones the library
// may post (each once where it must be once); and no library thread is left after close.
//
// With --layer the scenarios go through the acquisition layer instead: a board pulled and
// plugged back between runs or during one (then a new open and a whole run must succeed), a
// ring stream whose consumer stalls, and a single run or a stream with a failing request at a
// random moment. Every call must return, every block must follow the previous one with its
// lost scans counted exactly, and every word handed over must be right.
//
// Usage: quenlix-faults [--layer] [--scenarios N] [--seed S]    (prints "name: value" lines)

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "quenlix.h"
#include "quenlix_acquire.h"
#include "quenlix_sim.h"
#include "qx_event_queue.h"
#include "thread_count.h"

namespace {

using qxtest::ThreadCount;

using Clock = std::chrono::steady_clock;

struct Totals {
  int scenarios = 0;
  int faults = 0;
  int hangs = 0;
  int leaked_threads = 0;
  uint64_t words_checked = 0;
  uint64_t lost_words = 0;
  int bad_events = 0;
  int layer_failures = 0;   // a layer call that failed where it must succeed, or a bad block
  uint64_t lost_scans = 0;  // ring scans overwritten before a stalled consumer read them
  int failures = 0;         // a scenario whose run, words or events were not what they must be
};

// Runs an export with a bound: a call that does not return in time is a hang, and the program
// cannot go on safely after one.
int32_t Bounded(Totals& totals, const char* what, const std::function<int32_t()>& call) {
  auto result = std::async(std::launch::async, call);
  if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ++totals.hangs;
    std::printf("hang: %s\n", what);
    std::fflush(stdout);
    std::_Exit(3);
  }
  return result.get();
}

enum class Mode { kSingle, kRing, kPreTrigger };
enum class Fault {
  kDetach,
  kFailRequest,
  kErrorBit,
  kEeprom,
  kStopSamp,
  kStopLoop,
  kStopDriver,
  kClose,
  kReopen,
  kCount
};

const char* FaultName(Fault f) {
  static const char* kNames[] = {"detach",    "fail_request", "error_bit", "eeprom", "stop_samp",
                                 "stop_loop", "stop_driver",  "close",     "reopen"};
  return kNames[static_cast<int>(f)];
}

int32_t ParameterSet(int boards, int channels, Mode mode, int code, int period_us) {
  qxa::Settings s;
  s.channels = qxa::FirstChannels(channels);
  const bool pre = mode == Mode::kPreTrigger;
  s.trigger = pre ? 3 : 0;  // rise through the levels, or the software trigger
  s.level_low = 10;
  s.level_high = 20;
  s.pre_trigger_memory_code = pre ? 1 : 0;
  s.period_us = period_us;
  s.transfer_size_code = code;
  s.ring = mode == Mode::kRing;
  s.event_mask = 0x1F;
  qxa::Failure failure;
  return qxa::ApplySettings(qxa::FirstChannels(boards), s, &failure) ? 0 : failure.code;
}

// Events must carry known codes; a finished run is announced once, event 9 once per board.
void CheckEvents(Totals& totals, const std::vector<QxEvent>& events) {
  std::map<std::pair<uintptr_t, intptr_t>, int> seen;
  for (const QxEvent& e : events) {
    if (e.message != QX_BOARD_EVENT_MESSAGE || e.lparam < 0 || e.lparam > 9 || e.wparam > 15) {
      ++totals.bad_events;
      continue;
    }
    ++seen[{e.wparam, e.lparam}];
  }
  for (const auto& [key, count] : seen) {
    const bool once = key.second == QX_EVENT_NO_DATA || key.second == QX_EVENT_BOARD_ERROR ||
                      key.second == QX_EVENT_BOARD_ERROR2;
    if (once && count > 1) ++totals.bad_events;
  }
}

// Counts a library thread left after close (joined threads can linger in /proc for a moment),
// then forgets the simulated boards.
void EndScenario(Totals& totals, int baseline_threads, const char* fault) {
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (ThreadCount() > baseline_threads && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (ThreadCount() > baseline_threads) {
    ++totals.leaked_threads;
    std::printf("leak: scenario %d (%s)\n", totals.scenarios, fault);
  }
  QxSim_Reset();
  ++totals.scenarios;
}

// The events of one scenario, in the order posted.
struct Events {
  std::vector<QxEvent> list;
  void Drain(QxEventQueue* queue) {
    QxEvent e{};
    while (QxEventQueue_Wait(queue, 0, &e) == 1) list.push_back(e);
  }
  int Count(uintptr_t board, intptr_t code) const {
    return static_cast<int>(std::count_if(list.begin(), list.end(), [&](const QxEvent& e) {
      return e.message == QX_BOARD_EVENT_MESSAGE && e.wparam == board && e.lparam == code;
    }));
  }
  // Waits up to a bound for an event that may be posted just after the board went idle.
  bool Await(QxEventQueue* queue, uintptr_t board, intptr_t code) {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Count(board, code) == 0 && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      Drain(queue);
    }
    return Count(board, code) > 0;
  }
};

// Counts a failed scenario and says why.
void ScenarioFailure(Totals& totals, const char* fault, const std::string& what) {
  ++totals.failures;
  std::printf("failure: scenario %d (%s): %s\n", totals.scenarios, fault, what.c_str());
}

// A board's run state after its run; retried, since a failing-request fault fails a few
// requests of whichever kind comes next.
int32_t StatusAfterRun(Totals& totals, int board, int32_t* scans, int32_t* status) {
  int32_t rc = QX_E_REQUEST;
  for (int attempt = 0; attempt < 8 && rc < 0; ++attempt) {
    int32_t pre = 0;
    rc = Bounded(totals, "status", [&] { return Quenlix_Get_Status(board, scans, &pre, status); });
  }
  return rc;
}

// Words of board `board`'s buffer that differ from what it must hold. A single run holds
// scans 0 to `scans` - 1. A ring holds, below the write position (between `scans` and the
// next scan it may be part way), the words of lap `laps` and above it those of the lap before.
uint64_t WrongBufferWords(Totals& totals, int board, int channels, int32_t scans,
                          int64_t ring_scans, int laps) {
  const int64_t buffer_scans = ring_scans > 0 ? ring_scans : scans;
  std::vector<int16_t> data(static_cast<size_t>(buffer_scans) * channels);
  const int32_t rc = Bounded(totals, "read", [&] {
    return Quenlix_Read_DllData(board, static_cast<int32_t>(buffer_scans), 0, data.data(),
                                static_cast<int32_t>(data.size() * 2));
  });
  if (rc != 0) return data.size();
  const int64_t lap = buffer_scans * channels;
  const int64_t written = static_cast<int64_t>(scans) * channels;
  uint64_t wrong = 0;
  for (int64_t i = 0; i < lap; ++i) {
    int64_t absolute = i + laps * lap;
    if (i >= written) {
      if (ring_scans == 0 || laps == 0 || i < written + channels) continue;
      absolute -= lap;
    }
    wrong += static_cast<uint16_t>(data[i]) != static_cast<uint16_t>(absolute + 0x1000 * board);
  }
  totals.words_checked += static_cast<uint64_t>(written < lap && laps == 0 ? written : lap);
  return wrong;
}

void RunScenario(Totals& totals, std::mt19937& random, int baseline_threads) {
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  const int boards = 1 + pick(16);
  const int channels = 1 + pick(16);
  const Mode mode = static_cast<Mode>(pick(3));
  const bool paced = pick(2) == 0;
  const int code = pick(14);
  const Fault fault = static_cast<Fault>(pick(static_cast<int>(Fault::kCount)));
  const int period = 4 * channels + pick(200);
  // A paced run lasts at most about a second, so that waiting for its end stays short.
  const int scans = paced ? 500 + pick(4000) : 1000 + pick(20000);
  const int delay_ms = pick(60);
  const int victim = pick(boards);
  const char* name = FaultName(fault);
  std::string list;
  for (int b = 0; b < boards; ++b) {
    list += (b ? ",sim:" : "sim:") + std::to_string(b) +
            "/pattern=0/log=0/paced=" + (paced ? "1" : "0") +
            (mode == Mode::kPreTrigger ? "/trigger_after=500" : "");
  }
  if (std::getenv("QX_FAULTS_VERBOSE") != nullptr) {
    std::printf(
        "scenario %d: boards %d channels %d mode %d paced %d code %d period %d scans %d "
        "delay %d fault %s board %d\n",
        totals.scenarios, boards, channels, static_cast<int>(mode), paced, code, period, scans,
        delay_ms, name, victim);
    std::fflush(stdout);
  }
  QxSim_Configure(list.c_str());
  QxEventQueue* queue = QxEventQueue_Create();
  QxWindow window = QxEventQueue_Window(queue);
  Events events;
  uint16_t num = 0, ids[16];
  // No fault comes before the start, so every run must start.
  int32_t rc = Bounded(totals, "open", [&] { return Quenlix_Open_Driver(&num, ids); });
  const char* step = "open";
  if (rc == 0) {
    step = "start_driver";
    rc = Bounded(totals, "start", [&] { return Quenlix_Start_Driver(&window); });
  }
  if (rc == 0) {
    step = "settings";
    rc = Bounded(totals, "settings",
                 [&] { return ParameterSet(boards, channels, mode, code, period); });
  }
  if (rc == 0) {
    step = "start_samp";
    rc = Bounded(totals, "start_samp", [&] { return Quenlix_Start_Samp(scans); });
  }
  const bool started = rc == 0;
  if (!started) {
    ScenarioFailure(
        totals, name,
        std::string("the run did not start: ") + step + " returned " + std::to_string(rc));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
  ++totals.faults;
  // What each board handed over before the ring was stopped: a stop discards what the boards
  // still hold, so the words the library took lie between this and the count after the stop.
  std::vector<long long> handed_before(boards, -1);
  auto before_stop = [&] {
    if (handed_before[0] >= 0) return;
    for (int b = 0; b < boards; ++b) handed_before[b] = QxSim_Get(b, "words_read");
  };
  if (mode == Mode::kRing && (fault == Fault::kStopSamp || fault == Fault::kStopLoop)) {
    before_stop();
  }
  int32_t fault_rc = 0;
  int32_t fault_expected = 0;
  switch (fault) {
    case Fault::kDetach:
      QxSim_Detach(victim);
      break;
    case Fault::kFailRequest:
      QxSim_FailRequest(victim, pick(2) ? -1 : 0x100, 1 + pick(5));
      break;
    case Fault::kErrorBit:
      QxSim_Set(victim, "status0_set", pick(2) ? QX_STATUS0_ERROR : QX_STATUS0_ERROR2);
      break;
    case Fault::kEeprom:
      fault_rc = Bounded(totals, "eeprom", [&] { return Quenlix_Handring_Eeprom(victim, 1); });
      break;
    case Fault::kStopSamp:
      fault_rc = Bounded(totals, "stop_samp", [] { return Quenlix_Stop_Samp(); });
      break;
    case Fault::kStopLoop:
      fault_rc = Bounded(totals, "stop_loop", [] { return Quenlix_Stop_Samp_Loop(); });
      fault_expected = mode == Mode::kRing ? 0 : QX_E_NOT_LOOP;
      break;
    case Fault::kStopDriver:
      fault_rc = Bounded(totals, "stop_driver", [] { return Quenlix_Stop_Driver(); });
      break;
    case Fault::kClose:
      fault_rc = Bounded(totals, "close", [] { return Quenlix_Close_Driver(); });
      break;
    case Fault::kReopen:
      fault_rc = Bounded(totals, "reopen", [&] { return Quenlix_Open_Driver(&num, ids); });
      break;
    default:
      break;
  }
  if (started && fault_rc != fault_expected) {
    ScenarioFailure(totals, name, "the fault's call returned " + std::to_string(fault_rc));
  }
  // What the fault may do to the run: end it everywhere and take the boards away, stop it,
  // end it on the victim, or (an EEPROM operation) end it on any board.
  const bool gone =
      fault == Fault::kStopDriver || fault == Fault::kClose || fault == Fault::kReopen;
  const bool stopped =
      fault == Fault::kStopSamp || (fault == Fault::kStopLoop && mode == Mode::kRing);
  const bool on_victim =
      fault == Fault::kDetach || fault == Fault::kFailRequest || fault == Fault::kErrorBit;
  const bool ring = mode == Mode::kRing;
  // A single run that goes on ends on its own; board 0 announces the end unless the fault
  // took board 0 out first. A ring runs until stopped.
  const bool must_end = started && !gone && !stopped && !ring;
  const bool end_event = must_end && !(on_victim && victim == 0);
  // A ring that goes on runs until every board but a victim has wrapped at least once.
  const bool must_wrap = started && !gone && !stopped && ring && fault != Fault::kEeprom;
  // Waits as long as some board's position moves (a slow machine is no failure), and gives up
  // after a while without any.
  const auto patience = std::chrono::seconds(10);
  const auto settle = Clock::now() + std::chrono::milliseconds(paced ? 300 : 100);
  auto moved_last = Clock::now();
  std::vector<int32_t> positions(boards, -1);
  std::vector<bool> went_round(boards, false);  // a ring's position went back to its start
  bool ended = false;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    events.Drain(queue);
    if (!must_end && !must_wrap) {
      if (Clock::now() >= settle) break;
      continue;
    }
    bool idle = true;
    for (int b = 0; b < boards; ++b) {
      int32_t n = 0, pre = 0, status[2];
      const int32_t state =
          Bounded(totals, "status", [&] { return Quenlix_Get_Status(b, &n, &pre, status); });
      idle = idle && state != 1;
      if (state >= 0 && n != positions[b]) {
        went_round[b] = went_round[b] || n < positions[b];
        positions[b] = n;
        moved_last = Clock::now();
      }
    }
    if (must_wrap) {
      ended = true;
      for (int b = 0; b < boards && ended; ++b) {
        ended = (on_victim && b == victim) || events.Count(b, QX_EVENT_WRAP) > 0 || went_round[b];
      }
    } else {
      // Every board idle, and board 0's end-of-run event where it must come.
      ended = idle && (!end_event || events.Count(0, QX_EVENT_FINISHED) > 0);
    }
    if (ended || Clock::now() - moved_last > patience) break;
  }
  if (must_end && !ended) ScenarioFailure(totals, name, "the run did not end");
  for (int b = 0; b < boards && must_wrap; ++b) {
    if (!(on_victim && b == victim) && !events.Await(queue, b, QX_EVENT_WRAP)) {
      ScenarioFailure(
          totals, name,
          "board " + std::to_string(b) +
              (went_round[b] ? " wrapped without a wrap event" : "'s ring did not wrap"));
    }
  }
  if (started && ring && !gone) {
    before_stop();
    rc = Bounded(totals, "stop_samp", [] { return Quenlix_Stop_Samp(); });
    if (rc != 0 && !on_victim) {
      ScenarioFailure(totals, name, "stopping the ring returned " + std::to_string(rc));
    }
  }
  events.Drain(queue);
  // Every board but a victim reports its run; what it holds must be the counter pattern, as
  // many scans as asked unless the fault explains fewer, and a ring's laps must match its
  // wrap events and what the board handed over.
  if (started && !gone) {
    for (int b = 0; b < boards; ++b) {
      const bool victim_board = (on_victim && b == victim);
      int32_t got = 0, status[2] = {0, 0};
      if (StatusAfterRun(totals, b, &got, status) < 0) {
        if (!victim_board) {
          ScenarioFailure(totals, name, "board " + std::to_string(b) + " reports no status");
        }
        continue;
      }
      if (got < 0 || got > scans) {
        ScenarioFailure(totals, name,
                        "board " + std::to_string(b) + " reports " + std::to_string(got) +
                            " scans of " + std::to_string(scans));
        continue;
      }
      if (!ring && got < scans && !stopped) {
        const bool explained =
            (fault == Fault::kEeprom && events.Await(queue, b, QX_EVENT_FINISHED)) ||
            (victim_board && fault != Fault::kErrorBit && events.Await(queue, b, QX_EVENT_LOST)) ||
            (victim_board && fault == Fault::kErrorBit &&
             (status[0] & (QX_STATUS0_ERROR | QX_STATUS0_ERROR2)) != 0);
        if (!explained) {
          ScenarioFailure(totals, name,
                          "board " + std::to_string(b) + " delivered " + std::to_string(got) +
                              " scans of " + std::to_string(scans) + " unexplained");
        }
      }
      const int laps = ring ? events.Count(b, QX_EVENT_WRAP) : 0;
      if (ring && !victim_board) {
        const int64_t lap = static_cast<int64_t>(scans) * channels;
        const int64_t at = laps * lap + static_cast<int64_t>(got) * channels;
        const long long after = QxSim_Get(b, "words_read");
        if (at + channels <= handed_before[b] || at > after) {
          ScenarioFailure(totals, name,
                          "board " + std::to_string(b) + ": " + std::to_string(laps) +
                              " wrap events and at scan " + std::to_string(got) + " of laps of " +
                              std::to_string(scans) + ", but the board handed over " +
                              std::to_string(handed_before[b]) + " words before the stop and " +
                              std::to_string(after) + " with it");
        }
      }
      const uint64_t wrong = WrongBufferWords(totals, b, channels, got, ring ? scans : 0, laps);
      if (wrong != 0) {
        totals.lost_words += wrong;
        ScenarioFailure(
            totals, name,
            "board " + std::to_string(b) + ": " + std::to_string(wrong) + " wrong words");
      }
    }
    // Board 0 moves data only once triggered, and says so once.
    int32_t got = 0, status[2] = {0, 0};
    const bool moved = !(on_victim && victim == 0) &&
                       StatusAfterRun(totals, 0, &got, status) >= 0 &&
                       (got > 0 || events.Count(0, QX_EVENT_WRAP) > 0);
    if (moved && events.Count(0, QX_EVENT_TRIGGER) != 1) {
      ScenarioFailure(totals, name,
                      std::to_string(events.Count(0, QX_EVENT_TRIGGER)) +
                          " trigger events for a triggered run");
    }
  }
  if (events.Count(0, QX_EVENT_TRIGGER) > 1) ScenarioFailure(totals, name, "trigger event twice");
  if (end_event && events.Count(0, QX_EVENT_FINISHED) == 0) {
    ScenarioFailure(totals, name, "no end-of-run event");
  }
  Bounded(totals, "stop_samp", [] { return Quenlix_Stop_Samp(); });
  Bounded(totals, "stop_driver", [] { return Quenlix_Stop_Driver(); });
  Bounded(totals, "close", [] { return Quenlix_Close_Driver(); });
  events.Drain(queue);
  CheckEvents(totals, events.list);
  QxEventQueue_Destroy(queue);
  EndScenario(totals, baseline_threads, name);
}

enum class LayerFault {
  kReplugBetweenRuns,
  kReplugDuringRun,
  kStalledConsumer,
  kSingleRunFailure,
  kStreamFailure,
  kCount
};

const char* LayerFaultName(LayerFault f) {
  static const char* kNames[] = {"replug_between_runs", "replug_during_run", "stalled_consumer",
                                 "single_run_failure", "stream_failure"};
  return kNames[static_cast<int>(f)];
}

// Words of `rows` rows of board `id` from scan `first` that differ from the counter pattern.
uint64_t WrongWords(const uint16_t* data, int id, int64_t first, int64_t rows, int channels) {
  uint64_t wrong = 0;
  for (int64_t i = 0; i < rows * channels; ++i) {
    wrong += data[i] != static_cast<uint16_t>(first * channels + i + 0x1000 * id);
  }
  return wrong;
}

std::string BoardOptions(bool paced) {
  return std::string("/pattern=0/log=0/paced=") + (paced ? "1" : "0");
}

// Pulls board `id`'s cable and plugs a board with the same ID back in.
void Replug(int id, bool paced) {
  QxSim_Detach(id);
  const int bus = QxSim_Attach(id);
  QxSim_Set(bus, "pattern", 0);
  QxSim_Set(bus, "log", 0);
  QxSim_Set(bus, "paced", paced ? 1 : 0);
}

// Counts a layer failure and says what it was.
void LayerFailure(Totals& totals, const std::string& what) {
  ++totals.layer_failures;
  std::printf("layer failure: scenario %d: %s\n", totals.scenarios, what.c_str());
}

bool Call(Totals& totals, const char* what, const std::function<bool()>& call) {
  return Bounded(totals, what, [&] { return call() ? 1 : 0; }) == 1;
}

// Opens the boards, sends the settings and starts a run of `scans` scans.
bool StartThroughLayer(Totals& totals, qxa::Boards& b, const qxa::Settings& s, int64_t scans,
                       qxa::Failure* failure = nullptr) {
  qxa::Failure ignored;
  qxa::Failure& f = failure != nullptr ? *failure : ignored;
  return Call(totals, "layer open", [&] { return b.Open(&f); }) &&
         Call(totals, "layer apply", [&] { return b.Apply(s, &f); }) &&
         Call(totals, "layer start", [&] { return b.StartSampling(scans, &f); });
}

// Waits for a single run's end; when it ended well, checks every word of every board.
bool FinishSingleRun(Totals& totals, qxa::Boards& b, const qxa::Settings& s, int64_t scans,
                     qxa::Failure* failure = nullptr) {
  qxa::Failure ignored;
  qxa::Failure& f = failure != nullptr ? *failure : ignored;
  const bool ended = Call(totals, "layer await", [&] {
    return qxa::AwaitSingleRun(
        b, 30, [] { return true; }, nullptr, &f);
  });
  if (!ended) {
    if (f.Describe().empty()) LayerFailure(totals, "a failed run says nothing");
    return false;
  }
  qxa::SingleRunLayout layout;
  std::vector<std::vector<uint16_t>> data(b.ids().size());
  std::vector<uint16_t*> dest;
  const auto channels = static_cast<int>(s.channels.size());
  for (auto& d : data) {
    d.assign(static_cast<size_t>(scans) * channels, 0);
    dest.push_back(d.data());
  }
  if (!Call(totals, "layer read", [&] {
        return qxa::PlanSingleRun(b.ids(), s, scans, &layout, &f) &&
               qxa::ReadSingleRun(layout, dest, &f);
      })) {
    LayerFailure(totals, "reading a finished run: " + f.Describe());
    return false;
  }
  for (size_t i = 0; i < data.size(); ++i) {
    totals.lost_words += WrongWords(data[i].data(), b.ids()[i], 0, scans, channels);
    totals.words_checked += data[i].size();
  }
  return true;
}

// Reads a ring stream for `seconds`, stalling now and then when asked to; every block must
// follow the previous one with its lost scans counted, and hold the right words. A failing
// request may end the stream with a described failure when `may_fail`.
void ConsumeStream(Totals& totals, std::mt19937& random, qxa::Boards& b, const qxa::Settings& s,
                   int64_t ring_scans, double seconds, bool stall, bool may_fail,
                   const std::function<void()>& midway) {
  const auto channels = static_cast<int>(s.channels.size());
  qxa::RingStream stream(b, b.ids(), s, ring_scans);
  qxa::Failure f;
  int64_t next = 0;
  int64_t lost = 0;
  bool failed = false;
  auto take = [&](bool* got) {
    qxa::Block block;
    bool ended = false;
    const bool ok = Call(totals, "stream next", [&] {
      return (stream.finished() || b.PollEvents(2, &ended, &f)) && stream.Next(&block, got, &f);
    });
    if (!ok) {
      failed = true;
      *got = false;
      return;
    }
    if (!*got) return;
    if (block.first_scan != next + block.lost_scans) {
      LayerFailure(totals, "block at " + std::to_string(block.first_scan) + " after " +
                               std::to_string(next) + " with " + std::to_string(block.lost_scans) +
                               " lost");
    }
    lost += block.lost_scans;
    next = block.first_scan + block.rows;
    for (size_t i = 0; i < block.data.size(); ++i) {
      totals.lost_words +=
          WrongWords(block.data[i], b.ids()[i], block.first_scan, block.rows, channels);
      totals.words_checked += static_cast<uint64_t>(block.rows) * channels;
    }
  };
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  const auto middle = Clock::now() + std::chrono::duration<double>(seconds / 2);
  bool midway_done = false;
  while (!failed && Clock::now() < end) {
    if (!midway_done && Clock::now() >= middle) {
      midway();
      midway_done = true;
    }
    bool got = false;
    take(&got);
    if (stall && random() % 50 == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 300));
    }
  }
  if (!failed) failed = !Call(totals, "stream finish", [&] { return stream.Finish(&f); });
  for (bool got = true; got && !failed;) take(&got);
  // A failed stream may end with scans skipped that no block told; a finished one may not.
  if (!failed && lost != stream.lost_scans()) {
    LayerFailure(totals, "lost scans miscounted: " + std::to_string(lost) + " in blocks, " +
                             std::to_string(stream.lost_scans()) + " in all");
  }
  totals.lost_scans += static_cast<uint64_t>(lost);
  if (failed && (!may_fail || f.Describe().empty())) {
    LayerFailure(totals, "stream failed: " + f.Describe());
  }
}

void RunLayerScenario(Totals& totals, std::mt19937& random, int baseline_threads) {
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  const int boards = 1 + pick(4);
  const int channels = 1 + pick(16);
  const bool paced = pick(2) == 0;
  const auto fault = static_cast<LayerFault>(pick(static_cast<int>(LayerFault::kCount)));
  const bool ring = fault == LayerFault::kStalledConsumer || fault == LayerFault::kStreamFailure;
  qxa::Settings s;
  s.channels = qxa::FirstChannels(channels);
  s.period_us = 4 * channels + pick(200);
  s.transfer_size_code = 4 + pick(10);
  s.ring = ring;
  // A ring holds at least 4 transfer blocks.
  const int64_t scans =
      ring ? std::max<int64_t>(4 << s.transfer_size_code, 200 + pick(4000)) : 1000 + pick(20000);
  std::string list;
  for (int b = 0; b < boards; ++b) {
    list += (b ? ",sim:" : "sim:") + std::to_string(b) + BoardOptions(paced);
  }
  if (std::getenv("QX_FAULTS_VERBOSE") != nullptr) {
    std::printf("layer scenario %d: boards %d channels %d paced %d code %d fault %s\n",
                totals.scenarios, boards, channels, paced, s.transfer_size_code,
                LayerFaultName(fault));
    std::fflush(stdout);
  }
  QxSim_Configure(list.c_str());
  const int victim = pick(boards);
  const int fail_request = pick(2) ? -1 : 0x100;
  const int fail_times = 1 + pick(3);
  ++totals.faults;
  {
    qxa::Boards b;
    if (!StartThroughLayer(totals, b, s, scans)) {
      LayerFailure(totals, "start");
    } else {
      switch (fault) {
        case LayerFault::kReplugBetweenRuns:
          if (!FinishSingleRun(totals, b, s, scans)) LayerFailure(totals, "the first run failed");
          Replug(victim, paced);
          break;
        case LayerFault::kReplugDuringRun:
          std::this_thread::sleep_for(std::chrono::milliseconds(pick(60)));
          Replug(victim, paced);
          FinishSingleRun(totals, b, s, scans);  // may end either way
          break;
        case LayerFault::kSingleRunFailure:
          std::this_thread::sleep_for(std::chrono::milliseconds(pick(60)));
          QxSim_FailRequest(victim, fail_request, fail_times);
          FinishSingleRun(totals, b, s, scans);
          break;
        case LayerFault::kStalledConsumer:
          ConsumeStream(totals, random, b, s, scans, 0.2 + pick(800) / 1000.0, true, false, [] {});
          break;
        case LayerFault::kStreamFailure:
          ConsumeStream(totals, random, b, s, scans, 0.2 + pick(400) / 1000.0, false, true,
                        [&] { QxSim_FailRequest(victim, fail_request, fail_times); });
          break;
        default:
          break;
      }
    }
    Bounded(totals, "layer close", [&] {
      b.Close();
      return 0;
    });
  }
  // After a re-plug, a new open finds every board and a whole run succeeds.
  if (fault == LayerFault::kReplugBetweenRuns || fault == LayerFault::kReplugDuringRun) {
    qxa::Boards b;
    qxa::Failure f;
    if (!StartThroughLayer(totals, b, s, scans, &f) ||
        b.ids().size() != static_cast<size_t>(boards) ||
        !FinishSingleRun(totals, b, s, scans, &f)) {
      LayerFailure(totals, std::string("no whole run after ") + LayerFaultName(fault) + " (" +
                               std::to_string(b.ids().size()) + " boards; " + f.Describe() + ")");
    }
    Bounded(totals, "layer close", [&] {
      b.Close();
      return 0;
    });
  }
  EndScenario(totals, baseline_threads, LayerFaultName(fault));
}

}  // namespace

int main(int argc, char** argv) {
  int scenarios = 20;
  unsigned seed = 1;
  bool layer = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--layer") == 0) {
      layer = true;
    } else if (i + 1 < argc && std::strcmp(argv[i], "--scenarios") == 0) {
      scenarios = std::atoi(argv[++i]);
    } else if (i + 1 < argc && std::strcmp(argv[i], "--seed") == 0) {
      seed = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    }
  }
  // The seed and the command that repeats the run come first, so a run that breaks off still
  // says how to repeat it.
  std::printf("seed: %u (again: %s%s --scenarios %d --seed %u)\n", seed, argv[0],
              layer ? " --layer" : "", scenarios, seed);
  std::fflush(stdout);
  std::mt19937 random(seed);
  Totals totals;
  std::thread([] {}).join();  // a sanitizer's own thread starts with the first one
  const int baseline = ThreadCount();
  for (int i = 0; i < scenarios; ++i) {
    if (layer) {
      RunLayerScenario(totals, random, baseline);
    } else {
      RunScenario(totals, random, baseline);
    }
  }
  std::printf("scenarios_run: %d\n", totals.scenarios);
  std::printf("faults_injected: %d\n", totals.faults);
  std::printf("hangs: %d\n", totals.hangs);
  std::printf("crashes: 0\n");
  std::printf("leaked_threads: %d\n", totals.leaked_threads);
  std::printf("bad_events: %d\n", totals.bad_events);
  std::printf("words_checked: %llu\n", static_cast<unsigned long long>(totals.words_checked));
  std::printf("lost_words: %llu\n", static_cast<unsigned long long>(totals.lost_words));
  if (!layer) std::printf("scenario_failures: %d\n", totals.failures);
  if (layer) {
    std::printf("layer_failures: %d\n", totals.layer_failures);
    std::printf("ring_scans_lost_and_counted: %llu\n",
                static_cast<unsigned long long>(totals.lost_scans));
  }
  const bool ok = totals.hangs == 0 && totals.leaked_threads == 0 && totals.lost_words == 0 &&
                  totals.bad_events == 0 && totals.layer_failures == 0 && totals.failures == 0;
  std::printf("%d passed, %d failed\n", ok ? totals.scenarios : 0, ok ? 0 : 1);
  return ok ? 0 : 1;
}
