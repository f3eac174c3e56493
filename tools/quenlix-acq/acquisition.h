// One acquisition through the library's exports: detect, open, set up, sample, read out.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "options.h"
#include "quenlix_acquire.h"
#include "quenlix_publish.h"
#include "quenlix_run.h"
#include "writers.h"

namespace acq {

// Set from a signal handler: ends a ring run early, abandons a single run.
extern std::atomic<bool> g_interrupted;

using Failure = qxa::Failure;

// What cut a run short: an interrupt (Ctrl-C, SIGTERM, SIGHUP) and a failure, each kept once,
// in the order the run saw them. The first ended the run and decides the exit status (130 or
// 1); the other, seen while the run was ending, is told as well, after it.
class RunEnd {
 public:
  // Records an interrupt seen now; a second call changes nothing.
  void Interrupt();
  // Records `f`, seen now; only the first failure is kept.
  void Fail(const Failure& f);

  bool interrupted() const { return interrupted_; }
  bool failed() const { return failed_; }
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
  void Mark(bool whole, qxa::RunDescription* run) const;

 private:
  bool interrupted_ = false;
  bool failed_ = false;
  bool failure_first_ = false;
  Failure failure_;
};

// What an acquisition produced, for the summary.
struct Outcome {
  // The run went to its end (a ring run also when interrupted) and its outputs were written.
  bool ok = false;
  // What cut it short, when something did.
  RunEnd end;
  // The step that failed, for a run that is not ok (also "sampling: interrupted" for a single
  // run abandoned by an interrupt).
  Failure failure;
  // The run as its outputs describe it: boards, settings, rows, gaps, how it ended.
  qxa::RunDescription run;
  double seconds = 0;
  // What publishing did (--publish), and the stream names' start ("qx:HOST:").
  qxa::PublisherStats publish;
  std::string publish_prefix;
  uint64_t publish_epoch = 0;
  // Whether ring scans were overwritten before they were read (they are the run's gaps).
  bool overwritten() const { return run.lost_scans() > 0; }
};

// The settings the options send to the boards.
qxa::Settings SettingsOf(const Options& o);

// Runs the acquisition `o` describes and writes its outputs. Progress goes to `progress`
// (a terminal only).
Outcome Acquire(const Options& o, FILE* progress);

}  // namespace acq
