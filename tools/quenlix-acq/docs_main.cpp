// Writes quenlix-acq's manual page and bash completion from its option table:
//   quenlix-acq-docs MANPAGE COMPLETION
#include <cstdio>

#include "manpage.h"
#include "options.h"

int main(int argc, char** argv) {
  // argc counts the program's own name, so 3 means two paths. Status 2 is kept for wrong usage, 1
  // for a file that could not be written.
  if (argc != 3) {
    std::fprintf(stderr, "usage: quenlix-acq-docs MANPAGE COMPLETION\n");
    return 2;
  }
  std::vector<qxman::Option> options;
  for (const acq::OptionDoc& d : acq::OptionDocs()) {
    // Values go in by position, in the order of qxman::Option's fields. Several are strings, so
    // swapping, say, section and name would still compile and put the wrong text in both outputs.
    options.push_back({d.section, d.name, d.short_name, d.arg, d.help, d.values});
  }
  qxman::Page page;
  page.name = "quenlix-acq";
  page.version = QX_VERSION;
  page.summary = "sample Quenlix boards and write their data";
  page.synopsis = "[options] -o FILE | --publish URL";
  page.description = {
      "quenlix-acq sets up the Quenlix boards named by QUENLIX_DEVICES, samples them and "
      "writes their data to a file (CSV, raw 16-bit words with a JSON description, or HDF5), "
      "to standard output, or to Redis Streams. A single run takes a number of scans after "
      "the trigger, with pre-trigger history if asked; a ring run samples continuously for a "
      "given time.",
      "Every setting is checked before a board is touched; every problem is named on standard "
      "error, one a line, with the option it comes from."};
  // Copied rather than moved, because the completion script below is built from the same vector.
  page.options = options;
  page.environment = {
      {"QUENLIX_DEVICES",
       "the boards: a comma-separated list of sim:ID (a simulated board reporting board ID "
       "ID, with options as sim:ID/key=value) and usb:VVVV:PPPP (every real board with that "
       "USB vendor and product id). Unset or empty: no board."},
      {"QUENLIX_REDIS_PASSWORD", "the password for --publish."}};
  page.exit_status = acq::ExitStatusText();
  page.examples = {
      {"List the boards, and the devices that cannot be used with the reason:",
       "QUENLIX_DEVICES=usb:VVVV:PPPP quenlix-acq --list"},
      {"Record 10000 scans of channels 0-3 of two simulated boards to HDF5:",
       "QUENLIX_DEVICES=sim:0,sim:1 quenlix-acq --channels 0-3 --scans 10000 -o run.h5"}};
  page.see_also = {"tavrel(1)"};
  // The && stops at the first failure: if the manual page cannot be written, the completion script
  // is not attempted. If only the second write fails, the page already written stays in place.
  return qxman::WriteFile(argv[1], qxman::Roff(page)) &&
                 qxman::WriteFile(argv[2], qxman::BashCompletion("quenlix-acq", options))
             ? 0
             : 1;
}
