/*
 * Turns plain strings and option records into man(7) source (Roff) and a bash script
 * (BashCompletion). Both return the whole text as a string, which WriteFile can then put on disk.
 * In Roff, text for the page body passes through Escaped, directly or by way of Bold and Italic,
 * while the requests around it are appended raw. A request counts only at the start of a line, so
 * each piece must end with a newline before the next request.
 */
#include "manpage.h"

#include <cstdio>
#include <fstream>

namespace qxman {

namespace {

// Text with roff's special characters escaped: backslashes, hyphens (so that options copy
// as typed), and a leading dot or quote that would start a request.
std::string Escaped(const std::string& text) {
  // Characters are escaped first and line starts guarded second, so the backslash of the added \&
  // is not itself escaped. For example, ".x -y" becomes "\&.x \-y".
  std::string out;
  for (const char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  std::string lines;
  size_t start = 0;
  while (start <= out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(start, end - start);
    if (!line.empty() && (line[0] == '.' || line[0] == '\'')) line = "\\&" + line;
    lines += line;
    if (end < out.size()) lines += '\n';
    start = end + 1;
  }
  return lines;
}

std::string Bold(const std::string& text) {
  return std::string("\\fB").append(Escaped(text)).append("\\fR");
}
std::string Italic(const std::string& text) {
  return std::string("\\fI").append(Escaped(text)).append("\\fR");
}

std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// The option's names as --help writes them: "-o, --output FILE".
std::string Names(const Option& o) {
  std::string names;
  if (o.short_name != 0) names.append(Bold(std::string("-") + o.short_name)).append(", ");
  names += Bold(std::string("--").append(o.name));
  if (!o.arg.empty()) names.append(" ").append(Italic(o.arg));
  return names;
}

// A shell word in single quotes.
std::string Quoted(const std::string& word) {
  std::string out = "'";
  // A single-quoted shell string cannot hold a single quote, so it is closed, an escaped quote
  // added, and reopened: it's becomes 'it'\''s'.
  for (const char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

std::string Roff(const Page& page) {
  std::string t = ".TH " + Upper(page.name) + " 1 \"\" \"" + page.name + " " + page.version +
                  "\" \"Quenlix\"\n";
  t += ".SH NAME\n" + Escaped(page.name) + " \\- " + Escaped(page.summary) + "\n";
  t += ".SH SYNOPSIS\n" + Bold(page.name) + " " + Escaped(page.synopsis) + "\n";
  t += ".SH DESCRIPTION\n";
  for (size_t i = 0; i < page.description.size(); ++i) {
    if (i > 0) t += ".PP\n";
    t += Escaped(page.description[i]) + "\n";
  }
  t += ".SH OPTIONS\n";
  std::string section;
  for (const Option& o : page.options) {
    // A heading is written only when the section changes, so options of one section must be
    // adjacent in the table or its heading repeats.
    if (o.section != section && !o.section.empty()) t += ".SS " + Escaped(o.section) + "\n";
    section = o.section;
    // .TP takes the next line as the tag and what follows as its indented text, so the names must
    // stay on one line.
    t += ".TP\n" + Names(o) + "\n" + Escaped(o.help) + "\n";
  }
  if (!page.environment.empty()) {
    t += ".SH ENVIRONMENT\n";
    for (const auto& [variable, help] : page.environment) {
      t += ".TP\n" + Bold(variable) + "\n" + Escaped(help) + "\n";
    }
  }
  if (!page.exit_status.empty()) t += ".SH EXIT STATUS\n" + Escaped(page.exit_status) + "\n";
  if (!page.examples.empty()) {
    t += ".SH EXAMPLES\n";
    for (const auto& [what, command] : page.examples) {
      t += ".PP\n" + Escaped(what) + "\n.PP\n.RS 4\n.nf\n" + Escaped(command) + "\n.fi\n.RE\n";
    }
  }
  if (!page.see_also.empty()) {
    t += ".SH SEE ALSO\n";
    for (size_t i = 0; i < page.see_also.size(); ++i) {
      const std::string& ref = page.see_also[i];
      // "tavrel(1)" becomes a bold "tavrel" and a plain "(1)". An entry must have its parenthesis:
      // substr throws when given npos as its start.
      const size_t paren = ref.find('(');
      t += (i > 0 ? ",\n" : "") + Bold(ref.substr(0, paren)) + ref.substr(paren);
    }
    t += "\n";
  }
  return t;
}

std::string BashCompletion(const std::string& command, const std::vector<Option>& options) {
  std::string function = "_";
  for (const char c : command) function += c == '-' ? '_' : c;
  std::string words;
  std::string cases;
  std::string files;
  std::string free;
  for (const Option& o : options) {
    std::string names = std::string("--").append(o.name);
    // A case pattern that matches either spelling, such as -o|--output.
    if (o.short_name != 0) names = std::string("-").append(1, o.short_name).append("|") + names;
    words.append(words.empty() ? "" : " ").append("--").append(o.name);
    if (o.short_name != 0) words += std::string(" -") + o.short_name;
    if (o.arg.empty()) continue;
    // Listed values take precedence over the FILE test. They are joined by spaces, where compgen
    // -W splits them, so no value may contain one.
    if (!o.values.empty()) {
      std::string values;
      for (const std::string& v : o.values) values += (values.empty() ? "" : " ") + v;
      cases += "    " + names + ")\n      COMPREPLY=($(compgen -W " + Quoted(values) +
               " -- \"$cur\"))\n      return\n      ;;\n";
    } else if (o.arg == "FILE") {
      files += (files.empty() ? "" : "|") + names;
    } else {
      free += (free.empty() ? "" : "|") + names;
    }
  }
  std::string t = "# bash completion for " + command + "; made from its option table.\n";
  t += function + "() {\n";
  t += "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}\n";
  t += "  COMPREPLY=()\n";
  t += "  case $prev in\n" + cases;
  // Without this test, an empty list would leave a bare ")" where case expects a pattern, a syntax
  // error in bash.
  if (!files.empty()) {
    t += "    " + files +
         ")\n      compopt -o filenames 2>/dev/null\n      COMPREPLY=($(compgen -f -- \"$cur\"))\n"
         "      return\n      ;;\n";
  }
  // A value nothing lists (a number, a duration): nothing to offer.
  if (!free.empty()) t += "    " + free + ")\n      return\n      ;;\n";
  t += "  esac\n";
  t += "  COMPREPLY=($(compgen -W " + Quoted(words) + " -- \"$cur\"))\n";
  t += "}\n";
  t += "complete -F " + function + " " + command + "\n";
  return t;
}

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes the buffer, so a write that fails only at that point still shows in the test
  // below, as does a failed open.
  out.close();
  if (!out) {
    std::fprintf(stderr, "could not write %s\n", path.c_str());
    return false;
  }
  return true;
}

}  // namespace qxman
