#!/usr/bin/python3
"""Doxygen's input filter for the acquisition layer's headers, which document their
declarations in plain // comments: a comment block above a declaration becomes its /// block,
a comment after a member or an enumerator (and the lines that continue it in the same column)
its ///< comment, and the file's opening comment its \\file description. Comments inside
function bodies stay as they are. Usage: comment_filter.py FILE (the result on stdout)."""
import re
import sys

TRAILING = re.compile(r"^(?P<code>.*?\S)(?P<gap>\s+)//(?P<text>(?!/).*)$")
LEADING = re.compile(r"^(?P<indent>\s*)//(?P<text>(?!/).*)$")


def main(path):
    lines = open(path, encoding="utf-8").read().split("\n")
    out = []
    depth = 0  # braces of function bodies open (namespace, class and enum braces do not count)
    stack = []  # for each open brace: True if it opened a body
    trailing_column = None  # the column of the // of the last trailing comment
    seen_code = False
    for line in lines:
        stripped = line.strip()
        leading = LEADING.match(line)
        if leading and depth == 0:
            column = len(leading.group("indent"))
            if trailing_column is not None and column == trailing_column:
                out.append(line[:column] + "///<" + leading.group("text"))
                continue
            trailing_column = None
            if not seen_code and not out or (not seen_code and out[-1].startswith("/// \\file")):
                out.append("/// \\file" if not out else "///" + leading.group("text"))
                if len(out) == 1:
                    out.append("///" + leading.group("text"))
                continue
            out.append(line[:column] + "///" + leading.group("text"))
            continue
        trailing = TRAILING.match(line)
        code = trailing.group("code") if trailing else line
        if trailing and depth == 0 and not trailing.group("code").lstrip().startswith(("#", "//")):
            column = len(code) + len(trailing.group("gap"))
            out.append(code + trailing.group("gap") + "///<" + trailing.group("text"))
            trailing_column = column
        else:
            out.append(line)
            if stripped:
                trailing_column = None
        if stripped and not stripped.startswith("//"):
            seen_code = True
        # Braces: a body is a brace after a ')' (or 'const', 'noexcept', an initialiser list) at
        # the end of a function's head; others (namespace, class, enum, initialisers) are not.
        text = re.sub(r'"(\\.|[^"\\])*"', '""', code)
        text = re.sub(r"'(\\.|[^'\\])*'", "''", text)
        for i, ch in enumerate(text):
            if ch == "{":
                before = text[:i].rstrip()
                head = before.split("//")[0]
                is_body = depth > 0 or bool(
                    re.search(r"(\)|\bconst|\bnoexcept|\boverride|\bfinal|->\s*[\w:<>]+)\s*$", head)
                    or (head == "" and out_last_code_is_function(out))
                )
                stack.append(is_body)
                if is_body:
                    depth += 1
            elif ch == "}":
                if stack and stack.pop():
                    depth -= 1
    sys.stdout.write("\n".join(escaped(line) for line in grouped(out)))


def escaped(line):
    """A doc comment's <NAME> (as in "/board_<ID>") is a placeholder, not an HTML tag."""
    at = line.find("///")
    if at < 0 or line[:at].strip():
        at = line.find("///<")
        if at < 0:
            return line
    return line[:at] + re.sub(r"<(\w+)>", r"\\<\1\\>", line[at:])


DECLARATION_LINE = re.compile(r"^\s*[^/\s#{}].*[;}](\s*///<.*)?$")


def is_declaration(line):
    """A declaration on one line of its own, its braces (an initialiser, a body) closed."""
    code = line.split("//")[0]
    return bool(DECLARATION_LINE.match(line)) and code.count("{") == code.count("}")


def declarators(line):
    """How many names a one-line declaration declares ("int lo, hi;" two): its commas outside
    brackets, braces, parentheses and templates, plus one."""
    code = re.sub(r'"(\\.|[^"\\])*"', '""', line.split("//")[0])
    depth = 0
    count = 1
    for ch in code:
        if ch in "([{<":
            depth += 1
        elif ch in ")]}>":
            depth -= 1
        elif ch == "," and depth == 0:
            count += 1
    return count


def grouped(lines):
    """One comment above several one-line declarations documents each of them: the run becomes
    a member group, whose first member's comment Doxygen gives the others
    (DISTRIBUTE_GROUP_DOC)."""
    out = []
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.lstrip().startswith("///") and not line.lstrip().startswith(("///<", "/// \\file")):
            j = i
            while j < len(lines) and lines[j].lstrip().startswith("///"):
                j += 1
            k = j
            while k < len(lines) and is_declaration(lines[k]):
                k += 1
            if k - j >= 2 or (k - j == 1 and declarators(lines[j]) > 1):
                indent = line[: len(line) - len(line.lstrip())]
                out.append(indent + "///@{")
                out.extend(lines[i:k])
                out.append(indent + "///@}")
                i = k
                continue
            out.extend(lines[i:j])
            i = j
            continue
        trailing = re.match(r"^(?P<code>\s*\S.*?;)\s+///<(?P<text>.*)$", line)
        if trailing and is_declaration(line) and declarators(line) > 1:
            # "int lo, hi;  ///< ..." documents both: as a comment above a group of the two.
            code = trailing.group("code")
            indent = code[: len(code) - len(code.lstrip())]
            out.extend([indent + "///@{", indent + "///" + trailing.group("text"), code,
                        indent + "///@}"])
            i += 1
            continue
        out.append(line)
        i += 1
    return out


def out_last_code_is_function(out):
    """True when the last line of code before a lone '{' ends a function's head."""
    for previous in reversed(out[:-1]):
        s = previous.split("//")[0].strip()
        if s:
            return bool(re.search(r"(\)|\bconst|\bnoexcept|\boverride)$", s))
    return False


if __name__ == "__main__":
    main(sys.argv[1])
