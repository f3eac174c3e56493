// Tavrel's command line and environment, as --help, the manual page and the shell completion
// list them. Without Qt, so that the manual page is made without a display.
#pragma once

#include <string>
#include <vector>

namespace tavrel {

// One option of the console.
struct CommandLineOption {
  const char* name;                 // long name, without "--"
  const char* arg;                  // its argument; nullptr: it takes none
  const char* help;                 // what it does
  std::vector<std::string> values;  // the words it takes; empty: any
};

// One environment variable the console reads.
struct EnvironmentVariable {
  const char* name;
  const char* help;
};

// The console's options, in --help's order.
const std::vector<CommandLineOption>& CommandLineOptions();

// The environment variables the console reads.
const std::vector<EnvironmentVariable>& Environment();

// The --help text, made from the two tables.
std::string UsageText();

// The --screenshot file of the arguments (argv[1] on), or an empty string. Accepts
// "--screenshot FILE" and "--screenshot=FILE".
std::string ScreenshotFile(int argc, const char* const* argv);

// True when the arguments (argv[1] on) ask for --help.
bool WantsHelp(int argc, const char* const* argv);

}  // namespace tavrel
