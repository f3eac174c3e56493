// Manual pages (man(7) roff) and bash completion scripts, made from a program's option table,
// so that neither can leave out an option that --help lists.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace qxman {

// One command-line option.
struct Option {
  std::string section;              // the group it is listed in ("" for none)
  std::string name;                 // long name, without "--"
  char short_name = 0;              // 0: none
  std::string arg;                  // its argument ("FILE", "N"); "": it takes none
  std::string help;                 // what it does, one paragraph
  std::vector<std::string> values;  // the words it takes, offered by completion; empty: any
};

// A manual page of section 1.
struct Page {
  std::string name;                      // the program ("quenlix-acq")
  std::string version;                   // shown in the footer
  std::string summary;                   // the NAME line's words after the dash
  std::string synopsis;                  // arguments after the name ("[options] -o FILE")
  std::vector<std::string> description;  // paragraphs
  std::vector<Option> options;
  std::vector<std::pair<std::string, std::string>> environment;  // variable, what it does
  std::string exit_status;                                       // a paragraph; "" for none
  std::vector<std::pair<std::string, std::string>> examples;     // what it does, the command
  std::vector<std::string> see_also;                             // "tavrel(1)"
};

// The page as man(7) source.
std::string Roff(const Page& page);

// A bash completion script for `command`: every option, the values of those that name their
// values, file names for FILE arguments.
std::string BashCompletion(const std::string& command, const std::vector<Option>& options);

// Writes `text` to `path`; false with a message on standard error when that fails.
bool WriteFile(const std::string& path, const std::string& text);

}  // namespace qxman
