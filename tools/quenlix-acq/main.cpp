// quenlix-acq: acquisition from the command line.
#include <csignal>
#include <cstdio>

#include "acq_main.h"
#include "acquisition.h"
#include "quenlix_hdf5.h"
#include "quenlix_sim.h"

int main(int argc, char** argv) {
  // Nothing here reads the simulated boards' request log: their boards keep none (a device
  // list's "/log=1" still asks for it), and a long run on them stays the same size.
  QxSim_SetDefault("log", 0);
  // A closed standard output must not be handed to a data file.
  if (!acq::ReserveStandardStreams()) return 1;
  // Every file is closed before the tool ends; a failed one is left as the failure left it.
  qxa::Hdf5SkipCleanupAtExit();
  // Ctrl-C, kill and a closed terminal end a ring run early and abandon a single run; the
  // boards are stopped either way.
  acq::CatchInterruptions();
  // A file that grows past the size limit fails its write (and the run says so) instead of
  // ending the process with the boards still sampling.
  std::signal(SIGXFSZ, SIG_IGN);
  // The same for a reader of -o - that went away (| head): the write fails with EPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  return acq::Main(argc, argv, stdout, stderr);
}
