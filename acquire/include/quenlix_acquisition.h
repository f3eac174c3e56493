// The one owner of a run. An Acquisition holds the opened Boards and the Settings, describes
// each run once, runs it (single, pre-trigger or ring), counts its gaps and lost scans, stops
// the boards once, and hands every block to the sinks attached to the run. Front ends
// (quenlix-acq, Python's _core, the console) only choose the run and the sinks, and read the
// outcome; none of them starts or stops sampling itself.
//
// A run, step by step (Run does all of it; Begin, Step, Interrupt and End do it in pieces for a
// front end that pulls its blocks):
//   1. every sink's Prepare: files are taken before the boards start
//   2. the boards are opened (when they are not yet), the run's boards picked and described
//   3. every sink's Begin: the run's boards are known (the publisher starts)
//   4. the settings are sent when the boards do not hold them yet
//   5. a run handed over while it goes (ring runs; single runs without pre-trigger history
//      when no sink NeedsWholeRun): every sink's Start, then sampling starts; blocks follow
//   6. a single run read at its end: sampling, the read into one memory, the boards stopped,
//      every sink's Start (trigger_row known), one Block of the whole run, then Whole
//   7. the boards stopped (once), the run marked as it ended (RunEnd), every sink's End
//
// Where a new sink goes. A new file format: a class derived from acq::Writer in
// acquire/writers/writers.h (namespace acq, beside the CSV, raw and HDF5 writers), made by a
// Make<Format>Writer(path, ...) function there, and attached to a run as
// acq::WriterSink(writer, path), which maps the calls below onto it. A Writer implements Open
// (take the path, before the boards start: nothing of an earlier file changes yet), begun and
// Discard (a run that fails before its first data leaves no file of its own), Begin (the run's
// data comes: the file is started), Write (rows of every board), Finish (the run ended: say
// complete or why not); it may place rows in its own memory (Places, Place, PlaceUnit) and
// mark lost scans (Skip). The front ends then pick it by name: quenlix-acq's --format and
// output name (tools/quenlix-acq/options.cpp, outputs.cpp), the console's save by extension
// (console/run_saver.cpp) and Python's save methods (python/src).
// Any other output (a network feed, a display): a class derived from Sink below, next to what it needs (the Redis publisher's is qxa::PublisherSink in
// quenlix_publish.h; Python's numpy blocks are in python/src/session.cpp). A Sink must
// implement Block and End; every other call defaults to doing nothing. Every block is copied
// once out of the library: into the memory of the first sink that Places(), or else into the
// reader's own (valid during the Block call); a sink that keeps a block past the call copies it
// itself.
//
// Boards a front end holds itself. The console detects and opens its boards on its own buttons,
// takes their events on its own window and sends its parameter set call by call
// (SendSettings); it attaches those boards (AttachBoards), tells what it sent (SettingsSent),
// and the Acquisition starts, describes and stops their runs (StartSent, StopSent, EndRing)
// while the console reads their end from its own events.
//
// Threads: an Acquisition and its sinks belong to the thread that runs it, apart from
// Interrupt, which any thread (or a signal handler's flag, through keep_going) may call. A GUI
// runs Run on a worker thread and has its sinks post to its own thread, or, for a ring run,
// calls Step from a timer with a wait of 0.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quenlix_acquire.h"
#include "quenlix_run.h"

namespace qxa {

// Rows of a single run handed over at a time while it goes, for sinks that do not cut their
// memory in chunks of their own; also the pieces a whole run is published in.
inline constexpr int64_t kRunBlockRows = 16384;

// What cut a run short: an interrupt (Ctrl-C, SIGTERM, SIGHUP, a Stop button) and a failure,
// each kept once, in the order the run saw them. The first ended the run and decides a tool's
// exit status; the other, seen while the run was ending, is told as well, after it.
class RunEnd {
 public:
  // Records an interrupt seen now; a second call changes nothing.
  void Interrupt();
  // Records `f`, seen now; only the first failure is kept.
  void Fail(const Failure& f);

  bool interrupted() const { return interrupted_; }  // an interrupt was recorded
  bool failed() const { return failed_; }            // a failure was recorded
  // Whether the interrupt came first: it ended the run.
  bool interrupted_first() const { return interrupted_ && !failure_first_; }
  // The failure kept (empty when none).
  const Failure& failure() const { return failure_; }

  // How the run was cut short, the first cause first: "interrupted", the failure's words
  // (Failure::Describe), "interrupted, then <failure>" or "<failure>, then interrupted".
  // Empty when neither was seen.
  std::string Words() const;

  // Marks `run` as ended so: complete when `whole` (the run went to its end) and neither was
  // seen, interrupted when the interrupt came first, failure the words.
  void Mark(bool whole, RunDescription* run) const;

 private:
  bool interrupted_ = false;
  bool failed_ = false;
  bool failure_first_ = false;
  Failure failure_;
};

// Rows handed to a sink: `rows` scans of every board of the run, in the order of the run's
// boards (RunDescription::boards).
struct SinkBlock {
  int64_t first_scan = 0;  // scan number of the first row, counted from the trigger scan
  int64_t rows = 0;        // 0: a block that only tells lost scans (the end of a ring run)
  // Per board: rows x channels words, scan by scan.
  const uint16_t* const* data = nullptr;
  int64_t lost_scans = 0;  // scans lost so far in the run (its gaps, this block's included)
  // The whole run, read once sampling ended (a single run read at its end): data outlives the
  // call until Whole has been called.
  bool whole = false;
};

// Where a run's blocks go. Every call gets the run as the Acquisition describes it then (its
// boards, settings and scaling; rows and gaps so far; how it ended, at End): the same object
// for the whole run, so a sink may keep a reference to it from Begin to End.
//
// A call that returns false ends the run with the failure it set (its step names the sink's
// output, e.g. "output", "PNG"); the sinks after it do not get that call.
class Sink {
 public:
  virtual ~Sink() = default;

  // Before the boards are opened or anything is sent: takes what must be had before the run
  // (a file, held against other runs and checked to be writable).
  virtual bool Prepare(const RunDescription& run, Failure* failure) {
    (void)run, (void)failure;
    return true;
  }
  // The run's boards are opened and described; nothing was sent for the run yet.
  virtual bool Begin(const RunDescription& run, Failure* failure) {
    (void)run, (void)failure;
    return true;
  }
  // The rows are about to come: before sampling starts for a run handed over while it goes,
  // after the read (trigger_row known) for a run read whole at its end. A sink that never got
  // Start gets End all the same, and may then leave no trace of the run.
  virtual bool Start(const RunDescription& run, Failure* failure) {
    (void)run, (void)failure;
    return true;
  }
  // The next rows, in order. Gaps come before the block after them.
  virtual bool Block(const SinkBlock& block, Failure* failure) = 0;
  // `lost` scans from scan `first_scan` on are missing from the data (a ring overwrote them
  // before they could be read); the next block starts after them. Already in run.gaps.
  virtual void Gap(int64_t first_scan, int64_t lost) { (void)first_scan, (void)lost; }
  // Whether the sink needs a single run whole, in memory, at its end (a picture of it): a
  // single run is then read at its end even without pre-trigger history.
  virtual bool NeedsWholeRun() const { return false; }
  // A single run read whole: after its Block, the run at once (block.whole set), for every
  // sink, once every sink took the Block.
  virtual bool Whole(const RunDescription& run, const SinkBlock& block, Failure* failure) {
    (void)run, (void)block, (void)failure;
    return true;
  }
  // The run has ended, as `run` says (complete, interrupted, failure, rows, gaps); the boards
  // are stopped. Called for every sink of the run, whatever happened (also when an earlier
  // sink's Prepare failed). False with `failure` when its output could not be finished; a run
  // that had gone well then fails, and the sinks after it are told so.
  virtual bool End(const RunDescription& run, Failure* failure) = 0;

  // One copy. A sink with memory of its own that the library can copy the rows straight
  // into (a file's buffer, HDF5's chunks, a numpy array): Places() true, and Place(rows)
  // gives per board room for `rows` rows, valid until the next Block or Place (a block
  // placed again replaces the one before); empty when there is none (the read then fails as
  // "allocation"). Only the first sink of a run that Places() is asked.
  virtual bool Places() const { return false; }
  // Per board, room for `rows` rows (see Places); empty when there is none.
  virtual std::vector<uint16_t*> Place(int64_t rows) {
    (void)rows;
    return {};
  }
  // Rows the sink's memory is cut in (HDF5 chunks): blocks are cut so that none crosses a
  // multiple of it. 0: any block.
  virtual int64_t PlaceUnit() const { return 0; }
  // For a single run read whole, room for `words` words (every board's rows, board after
  // board) that the sink owns from then on (a numpy array's memory), or null (the default)
  // for the Acquisition's own, valid until Whole has returned. Asked of every sink in turn
  // until one gives it.
  virtual uint16_t* RunMemory(size_t words) {
    (void)words;
    return nullptr;
  }
};

// One run asked of an Acquisition.
struct RunRequest {
  // Scans per board after the trigger scan (ring: the ring's length).
  int64_t scans = 0;
  // A ring run for `seconds` (0: until Interrupt, keep_going or the boards end it).
  bool ring = false;
  double seconds = 0;
  // A single run that has not ended by then fails (0: it waits as long as it takes).
  double timeout_s = 0;
  // Board IDs whose data goes to the sinks, in that order; empty: every board found. Every
  // board found samples. An ID not found fails with `boards_step` as its step (the front
  // end's name for the list, "--boards").
  std::vector<int> boards;
  std::string boards_step = "boards";
  // How the front end was called, for the description.
  std::string invocation;
  // Asked between waits; false is an interrupt (a ring run is read to its end; a single run
  // ends with the scans every board took: handed over while it goes, they are what was
  // handed; read at its end, the boards are stopped and their history and scans read, none
  // when no board took a scan after the trigger). Empty: only Interrupt interrupts.
  std::function<bool()> keep_going;
  // Told the scans so far: board 0's of a single run, rows plus lost scans of a ring run, with
  // the seconds since sampling started.
  std::function<void(int64_t scans, double seconds)> progress;
};

// How a run went.
struct RunOutcome {
  // The run went to its end (a ring run also when interrupted) and every sink ended well.
  bool ok = false;
  // What cut it short, when something did.
  RunEnd end;
  // The step that failed, for a run that is not ok (also "sampling: interrupted" for a single
  // run an interrupt cut short).
  Failure failure;
  // The run as the sinks were told at End.
  RunDescription run;
  // Whether ring scans were overwritten before they were read (the run's gaps).
  bool overwritten() const { return run.lost_scans() > 0; }
};

// The boards of one open, their settings, and one run at a time with its sinks.
class Acquisition {
 public:
  // `tool` names the front end in every description ("quenlix-acq 1.0.0"). Nothing is opened
  // yet.
  explicit Acquisition(std::string tool);
  ~Acquisition();
  Acquisition(const Acquisition&) = delete;
  Acquisition& operator=(const Acquisition&) = delete;

  // Opens the boards (Boards::Open). A run opens them itself when they are not open. False
  // with `failure` as Boards::Open sets it.
  bool Open(Failure* failure);
  // Ends a run that goes (as Interrupt, then End(false)) and closes the boards; the settings
  // are sent again at the next run after an Open.
  void Close();
  bool is_open() const { return open_; }
  // The boards, for what is not a run: their IDs, serial numbers and firmware, the event
  // observer, events polled between runs. Starting or stopping sampling through them is the
  // Acquisition's.
  Boards& boards() { return boards_; }
  const Boards& boards() const { return boards_; }

  // Sends `s` to every board now (Boards::Apply): a refusal is known before any run. Runs
  // then use them as they are (their ring flag set by the run), sending them again only when
  // a run used them up or its ring flag differs. False with `failure` when a board refused
  // them: the settings kept are then the earlier ones, and the next run sends them whole.
  bool Configure(const Settings& s, Failure* failure);
  // Keeps `s` for the next run, which sends them once its boards are open (after every
  // sink's Begin).
  void UseSettings(const Settings& s);
  // The settings kept, and whether any were given.
  const Settings& settings() const { return settings_; }
  bool configured() const { return have_settings_; }

  // The description of a run of the boards with the settings (ring mode or not): the tool,
  // `invocation`, the start time of the last run (now when none started), the host, the
  // library's version, the boards found and the settings.
  RunDescription Describe(bool ring, const std::string& invocation) const;

  // Runs `request` with `sinks` (in that order, each outliving the call) from start to end, on
  // this thread, and tells how it went: every failure is in the outcome, none is thrown. While
  // a run is going (begun and not ended) it fails as step "run" and that run goes on.
  RunOutcome Run(const RunRequest& request, const std::vector<Sink*>& sinks);

  // The same in steps, for a ring run whose blocks are pulled; the sinks outlive End. Begin
  // runs steps 1-5: false when a step failed (failure() says which; call End all the same),
  // or when a run is going already (nothing changes: that run goes on). Step waits up to `wait_ms`
  // for the boards' events and hands the next block there is to the sinks (`*got`: one was);
  // after Finish, false `*got` means the run's data has all been handed over. False when a
  // read or a sink failed, or no ring run goes. Finish stops the boards' loop and waits for
  // them to go idle (false when that fails). End stops the boards, marks the run and ends the
  // sinks, finishing first when need be; `whole` tells whether the run went to its end as its
  // front end wanted (a reader that stopped it): an interrupt or a failure still marks it cut
  // short. End without a run going gives the last run's outcome again.
  bool Begin(const RunRequest& request, const std::vector<Sink*>& sinks);
  bool Step(int wait_ms, bool* got);
  bool Finish();
  RunOutcome End(bool whole);
  // Records an interrupt: a ring run ends at its next step, a single run is abandoned. Safe
  // from any thread.
  void Interrupt() { interrupt_.store(true); }

  // Whether a run was begun and has not ended; whether it failed so far.
  bool running() const { return running_; }
  bool failed() const { return failed_; }
  // The run going (or the last one), as described so far, and the step that failed it (empty
  // while none did).
  const RunDescription& run() const { return outcome_.run; }
  const Failure& failure() const { return outcome_.failure; }
  // Scans lost so far in the run (the last run's once it ended).
  int64_t lost_scans() const { return lost_; }
  // Whether a ring run going has been finished (Finish): Step then drains what is left.
  bool finished() const { return stream_ != nullptr && stream_->finished(); }

  // ---- Boards a front end holds itself.

  // Takes `ids` as the boards of the runs StartSent starts: boards the front end detected and
  // started itself (Quenlix_Open_Driver, Quenlix_Start_Driver with its own event window, which
  // the Acquisition never reads). Opening and closing them stay the front end's. Replaces the
  // boards attached before.
  void AttachBoards(const std::vector<int>& ids) { attached_ = ids; }
  const std::vector<int>& attached_boards() const { return attached_; }
  // The settings the front end sent the attached boards itself (SendSettings): those the runs
  // StartSent starts say they were sampled with. Nothing is sent.
  void SettingsSent(const Settings& s);
  // Starts sampling `scans` scans per board after the trigger (the ring's length in ring mode)
  // with what the boards were sent, nothing sent before it and nothing checked: the boards
  // refuse what they cannot do. On success the run is described (run(): the tool, `invocation`,
  // the start time, host and library version, the attached boards without their serial numbers
  // and firmware, the settings sent) and counted (sent_runs()). Returns Quenlix_Start_Samp's
  // result.
  int32_t StartSent(int32_t scans, const std::string& invocation);
  // Stops sampling on every board (Quenlix_Stop_Samp): at the end of a run the front end saw
  // end, on a board error or a lost board. Each call stops them again. Returns its result.
  int32_t StopSent();
  // Ends ring sampling on every board (Quenlix_Stop_Samp_Loop): the boards stop at the end of
  // the lap they write. Returns its result.
  int32_t EndRing();
  // Runs StartSent has started.
  int32_t sent_runs() const { return sent_runs_; }

 private:
  bool Fail(Failure f);
  bool Interrupted();
  bool KeepGoing();
  bool Select();
  bool Hand(const SinkBlock& block);
  bool HandRingBlock(const Block& block);
  bool Drain();
  Placement PlacementOf() const;
  bool ReadAtEnd() const;
  bool SingleRun();
  bool SingleRunAsItGoes();
  bool RingRun();
  void StopSampling();
  // Stops the boards of a run read at its end that an interrupt cut short and waits for them:
  // the scans every board took after the trigger (0 when it cannot be told).
  int64_t ScansTakenOnceStopped();

  std::string tool_;
  Boards boards_;
  bool open_ = false;
  Settings settings_;
  bool have_settings_ = false;
  bool fresh_ = false;      // the boards hold settings_ and no run has used them
  RunDescription started_;  // start time, host and library version of the last run

  // The run going.
  RunRequest request_;
  Settings run_settings_;
  std::vector<Sink*> sinks_;
  Sink* placer_ = nullptr;
  std::vector<int> selected_;
  RunOutcome outcome_;
  std::unique_ptr<RingStream> stream_;
  int64_t lost_ = 0;
  bool running_ = false;
  bool sampling_ = false;   // sampling was started and not stopped
  bool failed_ = false;     // a step of the run failed (outcome_.failure)
  bool abandoned_ = false;  // an interrupt abandoned a single run: its "failure" is none
  bool whole_ = false;      // the run went to its end
  std::chrono::steady_clock::time_point sampling_since_{};
  std::atomic<bool> interrupt_{false};

  // Boards a front end holds itself.
  std::vector<int> attached_;
  int32_t sent_runs_ = 0;
};

}  // namespace qxa
