// quenlix-acq as a function: parses the arguments, acquires, writes, reports.
#pragma once

#include <cstdio>

#include "acquisition.h"
#include "options.h"

namespace acq {

// Exit status: 0 done, 1 a board, library or output failure (also a failed write of the
// --json summary), 2 bad options (also outputs that are one file, or raw data to something
// not a regular file: nothing is touched), 3 ring data overwritten before it was read, 4 an
// output is being written by another run (nothing is touched), 130 interrupted (a ring run's
// files are then finished but marked incomplete). When an interrupt and a failure both cut a
// run short, the one seen first decides between 1 and 130 (RunEnd). Messages go to `err`, the
// --json summary and --help/--version to `out`.
int Main(int argc, char** argv, FILE* out, FILE* err);

// Tells how the run `r` of the options `o` went: the --json summary (when asked for) on `out`,
// the messages on `err`. Returns the exit status, as for Main.
int Report(const Options& o, const Outcome& r, FILE* out, FILE* err);

// Opens /dev/null, read-only, on each of the standard descriptors 0-2 that is closed, so
// that no output file gets one of them (the --json summary would go into the data) and
// writes to a closed standard stream still fail. False when that cannot be done.
bool ReserveStandardStreams();

// Makes SIGINT (Ctrl-C), SIGTERM and SIGHUP (the terminal or ssh session closed) set
// g_interrupted: a ring run ends early, a single run is abandoned, the boards are stopped
// and the files say they were cut short (exit status 130). A SIGHUP ignored when the tool
// started (nohup) stays ignored.
void CatchInterruptions();

}  // namespace acq
