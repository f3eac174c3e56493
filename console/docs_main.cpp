// Writes the console's manual page and bash completion from its option table:
//   tavrel-docs MANPAGE COMPLETION
#include <cstdio>

#include "command_line.h"
#include "manpage.h"

// Gathers the console's option and environment tables into one page record, then renders it twice:
// whole as the manual page, and its option list alone as the completion script, so both outputs
// list the same options.
int main(int argc, char** argv) {
  // The program name counts too, so 3 means exactly two paths.
  if (argc != 3) {
    std::fprintf(stderr, "usage: tavrel-docs MANPAGE COMPLETION\n");
    return 2;
  }
  qxman::Page page;
  page.name = "tavrel";
  page.version = QX_VERSION;
  page.summary = "the operator console of Quenlix boards";
  page.synopsis = "[options]";
  page.description = {
      "Tavrel sets up the Quenlix boards named by QUENLIX_DEVICES, runs them, shows their "
      "signals (the waveforms of a run, or live during a ring run) and saves runs to files.",
      "Qt's own options (such as -platform offscreen) are also taken."};
  for (const tavrel::CommandLineOption& o : tavrel::CommandLineOptions()) {
    // A null o.arg becomes an empty string here.
    page.options.push_back({"", o.name, 0, o.arg != nullptr ? o.arg : "", o.help, o.values});
  }
  for (const tavrel::EnvironmentVariable& v : tavrel::Environment()) {
    page.environment.emplace_back(v.name, v.help);
  }
  page.examples = {{"The console in English on two simulated boards:",
                    "QUENLIX_DEVICES=sim:0,sim:1 tavrel --lang en"}};
  page.see_also = {"quenlix-acq(1)"};
  // The && stops at the first failure: if the manual page can't be written, the completion file
  // isn't attempted, and either failure exits with 1.
  return qxman::WriteFile(argv[1], qxman::Roff(page)) &&
                 qxman::WriteFile(argv[2], qxman::BashCompletion("tavrel", page.options))
             ? 0
             : 1;
}
