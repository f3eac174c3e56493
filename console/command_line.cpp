/*
 * Holds the option and environment tables and builds the help text from them, so an entry added to
 * a table appears in the help without further code. The argument scans do not consult the tables:
 * they compare with fixed strings, so renaming an option means changing both places. Nothing is
 * kept between calls except the tables, which are built on first use and then only read.
 */
#include "command_line.h"

#include <algorithm>
#include <cstring>

namespace tavrel {

const std::vector<CommandLineOption>& CommandLineOptions() {
  static const std::vector<CommandLineOption> options = {
      {"lang",
       "LANG",
       "the language of the texts: en (English) or ja (Japanese). Without it they follow the "
       "locale (LANGUAGE, LC_ALL, LC_MESSAGES, LANG): Japanese when it is Japanese, C or "
       "unset, English otherwise",
       {"en", "ja"}},
      {"screenshot",
       "FILE",
       "save a picture of the window as PNG once it is shown, and stop (with -platform "
       "offscreen or QT_QPA_PLATFORM=offscreen, without a display)",
       {}},
      {"help", nullptr, "print this text and stop", {}},
  };
  return options;
}

const std::vector<EnvironmentVariable>& Environment() {
  static const std::vector<EnvironmentVariable> variables = {
      {"QUENLIX_DEVICES",
       "the boards: a comma-separated list of sim:ID (a simulated board reporting board ID ID, "
       "with options as sim:ID/key=value) and usb:VVVV:PPPP (every real board with that USB "
       "vendor and product id). Unset or empty: no board; the console says so"},
      {"LANGUAGE, LC_ALL, LC_MESSAGES, LANG",
       "the language of the texts when --lang is not given, the first one set deciding"},
      {"QT_QPA_PLATFORM", "Qt's window system; offscreen draws without a display"},
  };
  return variables;
}

namespace {

// `text` wrapped to lines of at most 78 columns, each continuation line indented by `indent`.
std::string Wrapped(const std::string& text, size_t first, size_t indent) {
  constexpr size_t kWidth = 78;
  std::string out;
  // The caller has already written `first` columns of this line, so they count towards the width.
  size_t column = first;
  bool line_empty = true;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    const size_t word = end - start;
    // The 1 is the space before the word: at column 70 a word of 7 letters ends at 78 and fits,
    // one of 8 starts a new line. The first word is never moved, and a word longer than the line
    // is not split.
    if (!line_empty && column + 1 + word > kWidth) {
      out += '\n' + std::string(indent, ' ');
      column = indent;
    } else if (!line_empty) {
      out += ' ';
      ++column;
    }
    out.append(text, start, word);
    column += word;
    line_empty = false;
    start = end + 1;
  }
  return out;
}

}  // namespace

std::string UsageText() {
  constexpr size_t kHelpColumn = 18;
  std::string t =
      "Usage: tavrel [options]\n"
      "The operator console of the Quenlix boards named by QUENLIX_DEVICES.\n\nOptions:\n";
  for (const CommandLineOption& o : CommandLineOptions()) {
    std::string names = std::string("  --") + o.name;
    if (o.arg != nullptr) names += std::string(" ") + o.arg;
    // At least one space follows the names. "  --lang LANG" is padded from 13 to 18 columns, but "
    // --screenshot FILE" takes 19, so its help starts at column 20 and continues at 18.
    names.resize(std::max(kHelpColumn, names.size() + 1), ' ');
    t += names + Wrapped(o.help, names.size(), kHelpColumn) + "\n";
  }
  t += "\nEnvironment:\n";
  for (const EnvironmentVariable& v : Environment()) {
    t += std::string("  ") + v.name + "\n      " + Wrapped(v.help, 6, 6) + "\n";
  }
  return t;
}

std::string ScreenshotFile(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    // As the last argument, "--screenshot" has no file to take; it does not match the form with
    // "=" either, so the result is empty.
    if (std::strcmp(argv[i], "--screenshot") == 0 && i + 1 < argc) return argv[i + 1];
    // 13 is the length of "--screenshot=", so the result is what follows the "=", possibly
    // nothing.
    if (std::strncmp(argv[i], "--screenshot=", 13) == 0) return argv[i] + 13;
  }
  return {};
}

bool WantsHelp(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) return true;
  }
  return false;
}

}  // namespace tavrel
