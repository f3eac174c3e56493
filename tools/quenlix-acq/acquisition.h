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

// What an acquisition produced, for the summary: the layer's outcome of the run (whether it
// went to its end with its outputs written, what cut it short, the step that failed, the run
// as its outputs describe it), and what publishing did.
struct Outcome : qxa::RunOutcome {
  // Seconds the whole acquisition took, its outputs' end included.
  double seconds = 0;
  // What publishing did (--publish), and the stream names' start ("qx:HOST:").
  qxa::PublisherStats publish;
  std::string publish_prefix;
  uint64_t publish_epoch = 0;
  // The run wrote its output file (-o); false when it failed before its first data.
  bool output_written = false;
};

// The settings the options send to the boards.
qxa::Settings SettingsOf(const Options& o);

// Runs the acquisition `o` describes and writes its outputs. Progress goes to `progress`
// (a terminal only).
Outcome Acquire(const Options& o, FILE* progress);

}  // namespace acq
