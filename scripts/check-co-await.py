#!/usr/bin/env python3
"""Finds `co_await` expressions that g++ 12 may compile wrongly.

g++ 12 destroys temporaries of a full expression twice, or too early, when a `co_await` sits inside
a braced initializer, a call's arguments (an assignment to a class object included: it is a call of
`operator=`) or a conditional expression. The house rule allows `co_await` in three places only:

  co_await x;                      a whole statement
  T name = co_await x;             the initializer of a named local (also in an if/switch init
  auto [a, b] = co_await x;        statement, and a structured binding)
  co_return co_await x;            directly after co_return

Usage: check-co-await.py [PATH ...]   (default: src tests bench). Prints file:line for every other
use and exits 1 when it found one.
       check-co-await.py --cases FILE     checks the checker: the lines of FILE marked "// flagged"
                                          must be exactly the lines it reports.
"""

import pathlib
import re
import sys

OPEN = "([{"
CLOSE = ")]}"
MATCHING = {")": "(", "]": "[", "}": "{"}


def strip(text):
    """The text with comments, string and character literals blanked, offsets and lines kept."""
    out = list(text)
    i, n = 0, len(text)

    def blank(a, b):
        for k in range(a, b):
            if out[k] != "\n":
                out[k] = " "

    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            blank(i, j)
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            blank(i, j)
            i = j
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not text[i - 1].isalnum()):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if not m:
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i)
            j = n if end < 0 else end + len(m.group(1)) + 2
            blank(i, j)
            i = j
        elif c in "\"'":
            if c == "'" and i > 0 and text[i - 1].isalnum():  # a digit separator: 1'000
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            blank(i, j + 1)
            i = j + 1
        else:
            i += 1
    return "".join(out)


def skip_group_back(code, i):
    """`code[i]` closes a bracket; the index of the bracket that opens it."""
    depth = 0
    while i >= 0:
        if code[i] in CLOSE:
            depth += 1
        elif code[i] in OPEN:
            depth -= 1
            if depth == 0:
                return i
        i -= 1
    return 0


def is_block_brace(code, i):
    """`code[i]` is `{`: true when it opens a block (function or lambda body, compound statement)
    rather than a braced initializer."""
    before = code[:i].rstrip()
    if not before or before[-1] in ";{}":
        return True
    if re.search(r"\b(else|do|try|namespace\s+[\w:]*|struct\s+\w+.*|class\s+\w+.*)$", before):
        return True
    # After a parameter list, optionally with qualifiers and a trailing return type.
    m = re.search(r"\)((?:\s*(?:const|noexcept|mutable|override|final))*)(\s*->[^;{}()=]*)?$",
                  before)
    return m is not None


CONTROL = re.compile(r"^\s*(?:else\b|do\b|(?:case\b[^:]*|default\s*):(?!:))\s*")


def strip_control(prefix):
    """Removes leading `else`, `do`, labels and `if (...)`/`for (...)`/`while (...)` heads."""
    while True:
        m = CONTROL.match(prefix)
        if m and m.end() > 0:
            prefix = prefix[m.end():]
            continue
        m = re.match(r"^\s*(?:if|for|while|switch)\s*(?:constexpr\s*)?\(", prefix)
        if not m:
            return prefix.strip()
        depth, j = 0, m.end() - 1
        while j < len(prefix):
            if prefix[j] == "(":
                depth += 1
            elif prefix[j] == ")":
                depth -= 1
                if depth == 0:
                    break
            j += 1
        if j >= len(prefix):
            return prefix.strip()
        prefix = prefix[j + 1:]


DECLARATION = re.compile(
    r"^(?:[\w:<>,*&\s]|\([^()]*\))*?"  # the type, qualifiers included
    r"(?:\b[\w:>]+[\s*&]+\w+|auto\s*&{0,2}\s*\[[\w\s,]+\])\s*=$")


def allowed(code, at):
    """Whether the `co_await` at `at` stands in one of the allowed places."""
    i = at - 1
    opener = None
    while i >= 0:
        c = code[i]
        if c in ")]":
            i = skip_group_back(code, i) - 1
            continue
        if c == "}":
            break
        if c == "{":
            if not is_block_brace(code, i):
                return False
            break
        if c in "([":
            opener = i
            break
        if c == ";":
            break
        i -= 1
    prefix = code[i + 1:at]
    if opener is not None:
        # Only an if/switch init statement may hold it: `if (T x = co_await y; ...)`.
        if not re.search(r"\b(if|switch)\s*(?:constexpr\s*)?$", code[:opener]):
            return False
        rest = prefix.strip()
        if not DECLARATION.match(re.sub(r"\s+", " ", rest)):
            return False
    else:
        rest = re.sub(r"\s+", " ", strip_control(prefix))
        if rest not in ("", "co_return") and not DECLARATION.match(rest):
            return False
    # The awaited expression must not be the condition of a conditional expression.
    depth, j = 0, at
    while j < len(code):
        c = code[j]
        if c in OPEN:
            depth += 1
        elif c in CLOSE:
            if depth == 0:
                break
            depth -= 1
        elif depth == 0 and c in ";,":
            break
        elif depth == 0 and c == "?":
            return False
        j += 1
    return True


def check(path):
    text = path.read_text(encoding="utf-8", errors="replace")
    code = strip(text)
    found = []
    for m in re.finditer(r"\bco_await\b", code):
        if not allowed(code, m.start()):
            line = code.count("\n", 0, m.start()) + 1
            found.append(f"{path}:{line}: {text.splitlines()[line - 1].strip()}")
    return found


def check_cases(path):
    lines = path.read_text(encoding="utf-8").splitlines()
    marked = {i + 1 for i, line in enumerate(lines) if line.rstrip().endswith("// flagged")}
    reported = {int(f.split(":")[1]) for f in check(path)}
    for line in sorted(marked - reported):
        print(f"{path}:{line}: not reported: {lines[line - 1].strip()}")
    for line in sorted(reported - marked):
        print(f"{path}:{line}: reported but allowed: {lines[line - 1].strip()}")
    return 0 if marked == reported and marked else 1


def main(args):
    if args[:1] == ["--cases"] and len(args) == 2:
        return check_cases(pathlib.Path(args[1]))
    roots = [pathlib.Path(a) for a in (args or ["src", "tests", "bench"])]
    files = []
    for root in roots:
        if root.is_file():
            files.append(root)
        elif root.is_dir():
            files += sorted(p for p in root.rglob("*") if p.suffix in (".cpp", ".hpp", ".h"))
    found = [f for p in files for f in check(p)]
    for f in found:
        print(f)
    if found:
        print(f"{len(found)} co_await outside a statement, a named local's initializer or "
              "co_return (see CONTRIBUTING.md)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
