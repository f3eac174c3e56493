// One acquisition from the options: the sinks they ask for (a file, the publisher, a picture)
// attached to the layer's run (qxa::Acquisition), which does the rest.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "options.h"
#include "quenlix_acquire.h"
#include "quenlix_acquisition.h"
#include "quenlix_publish.h"
#include "quenlix_run.h"
#include "writers.h"

namespace acq {

// Set from a signal handler: ends a ring run early, abandons a single run.
extern std::atomic<bool> g_interrupted;

using Failure = qxa::Failure;

// What cut a run short (the layer's rule: the first of an interrupt and a failure decides the
// exit status, every output names both).
using RunEnd = qxa::RunEnd;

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
