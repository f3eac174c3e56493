// One acquisition through the library's exports: detect, open, set up, sample, read out.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "options.h"
#include "writers.h"

namespace acq {

// Set from a signal handler: ends a ring run early, abandons a single run.
extern std::atomic<bool> g_interrupted;

// A failed step: what was called, on which board, and its result code.
struct Failure {
  std::string step;
  int board = -1;      // -1: not one board's step
  int32_t code = 0;    // library result code, 0 when the failure is not one
  std::string detail;  // words for a failure that has no code, or more about one that has
};

// What an acquisition produced, for the summary.
struct Outcome {
  bool ok = false;
  bool interrupted = false;
  Failure failure;
  DataSet set;
  RunResult result;
  double seconds = 0;
};

// The sampling period in seconds that the settings give the board.
double EffectivePeriodSeconds(const Options& o);

// Runs the acquisition `o` describes and writes its outputs. Progress goes to `progress`
// (a terminal only).
Outcome Acquire(const Options& o, FILE* progress);

// "Quenlix_Set_Clock failed: -27 (interval too short or out of range)" and the like.
std::string Describe(const Failure& f);

}  // namespace acq
