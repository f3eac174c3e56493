// quenlix-acq: acquisition from the command line.
#include <csignal>
#include <cstdio>

#include "acq_main.h"
#include "acquisition.h"

namespace {

void Interrupt(int) {
  acq::g_interrupted = true;
}

}  // namespace

int main(int argc, char** argv) {
  // Ctrl-C ends a ring run early and abandons a single run; the boards are stopped either way.
  std::signal(SIGINT, Interrupt);
  std::signal(SIGTERM, Interrupt);
  return acq::Main(argc, argv, stdout, stderr);
}
