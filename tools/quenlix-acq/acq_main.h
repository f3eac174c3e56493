// quenlix-acq as a function: parses the arguments, acquires, writes, reports.
#pragma once

#include <cstdio>

namespace acq {

// Exit status: 0 done, 1 a board or library failure, 2 bad options, 3 ring data overwritten
// before it was read, 130 interrupted. Messages go to `err`, the --json summary to `out`.
int Main(int argc, char** argv, FILE* out, FILE* err);

}  // namespace acq
