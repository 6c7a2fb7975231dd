#!/usr/bin/env python3
"""Checks that the folders under src/ include only the folders CONTRIBUTING.md allows them.

The rules live in one place: the folder table of CONTRIBUTING.md ("Where things are"), whose
columns are `folder`, `role` and `may include`. A row's `may include` cell names folders in
backticks (`text`, `base`); "the above" and "all of the above" stand for every folder in the rows
before it, "everything" for every folder of the table; anything else in the cell (the standard
library, Boost.Asio headers) is not a folder of ours and is not checked here. A folder may always
include itself.

Every `#include "folder/name.hpp"` under src/ is checked against its own folder's row. A folder of
src/ that the table does not list, a backticked name in the table that is no row of it, or an
include of a name that is no folder of the table is a fault too, so the map cannot fall behind the
tree unnoticed.

Usage: check-includes.py [--table FILE] [--root DIR] [--print-rules]
       (defaults: CONTRIBUTING.md and src/ beside this script's folder). Prints
       `file:line: folder A may not include folder B` for each fault and exits 1 when it found one.
       check-includes.py --self-test    checks the checker on a small tree of its own.
"""

import pathlib
import re
import sys
import tempfile

HEADER = ["folder", "role", "may include"]
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
ALL_ABOVE = {"the above", "all of the above"}
EVERYTHING = {"everything"}


def split_row(line):
    """The cells of a Markdown table row; a `|` inside backticks does not split."""
    cells, cell, in_code = [], "", False
    for c in line.strip().strip("|"):
        if c == "`":
            in_code = not in_code
        if c == "|" and not in_code:
            cells.append(cell.strip())
            cell = ""
        else:
            cell += c
    cells.append(cell.strip())
    return cells


def parse_table(text, origin):
    """{folder: set of folders it may include} from the folder table, in the table's order.

    Raises ValueError when the table is missing or names what it does not define."""
    lines = text.splitlines()
    start = None
    for i, line in enumerate(lines):
        if line.lstrip().startswith("|") and [c.lower() for c in split_row(line)] == HEADER:
            start = i
            break
    if start is None:
        raise ValueError(f"{origin}: no table with the columns {' | '.join(HEADER)}")
    rows = []
    for n, line in enumerate(lines[start + 2:], start + 3):
        if not line.lstrip().startswith("|"):
            break
        cells = split_row(line)
        if len(cells) != len(HEADER):
            raise ValueError(f"{origin}:{n}: a row of {len(cells)} cells, not {len(HEADER)}")
        folder = re.fullmatch(r"`([A-Za-z0-9_]+)/?`", cells[0])
        if not folder:
            raise ValueError(f"{origin}:{n}: the folder cell is not a `name/`: {cells[0]}")
        rows.append((n, folder.group(1), cells[2]))
    if not rows:
        raise ValueError(f"{origin}: the folder table has no rows")

    names = [name for _, name, _ in rows]
    rules = {}
    for index, (n, name, cell) in enumerate(rows):
        allowed = {name}
        for part in (p.strip() for p in cell.split(",")):
            words = part.lower()
            if words in ALL_ABOVE:
                allowed.update(names[:index])
            elif words in EVERYTHING:
                allowed.update(names)
            for other in re.findall(r"`([^`]+)`", part):
                other = other.rstrip("/")
                if other not in names:
                    raise ValueError(f"{origin}:{n}: `{name}` may include `{other}`, which is no "
                                     "folder of the table")
                allowed.add(other)
        rules[name] = allowed
    return rules


def check(root, rules):
    """The faults of the tree under root, as `file:line: ...` lines (paths start at root's name)."""
    faults = []
    for folder in sorted(p for p in root.iterdir() if p.is_dir()):
        if folder.name not in rules:
            faults.append(f"{root.name}/{folder.name}: folder {folder.name} is not in the folder "
                          "table")
    for file in sorted(p for p in root.rglob("*") if p.suffix in (".cpp", ".hpp", ".h")):
        parts = file.relative_to(root).parts
        path = pathlib.PurePath(root.name, *parts)
        if len(parts) < 2 or parts[0] not in rules:
            continue  # reported above, or a file at the top of the root
        own = parts[0]
        lines = file.read_text(encoding="utf-8", errors="replace").splitlines()
        for number, line in enumerate(lines, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            target = m.group(1)
            if "/" not in target:
                continue  # a header beside the file: its own folder
            other = target.split("/", 1)[0]
            if other not in rules:
                faults.append(f"{path}:{number}: folder {own} includes \"{target}\", which is in "
                              "no folder of the table")
            elif other not in rules[own]:
                faults.append(f"{path}:{number}: folder {own} may not include folder {other}")
    return faults


SELF_TEST_TABLE = """\
| folder | role | may include |
|---|---|---|
| `low/` | the bottom; a cell with a `|` in code | standard library, Boost.Asio headers |
| `mid/` | the middle | `low` |
| `top/` | the top | all of the above |
| `app/` | the process | everything |
"""

SELF_TEST_FILES = {
    "low/a.hpp": '#include <vector>\n#include "a_detail.hpp"\n',
    "mid/b.hpp": '#include "low/a.hpp"\n#include "top/c.hpp"\n',  # line 2: a fault
    "top/c.cpp": '#include "mid/b.hpp"\n # include "low/a.hpp"\n#include "app/d.hpp"\n',  # line 3
    "app/d.cpp": '#include "top/c.hpp"\n#include "gen/x.hpp"\n',  # line 2: no such folder
    "extra/e.hpp": "",  # a folder the table does not list
}


def self_test():
    rules = parse_table(SELF_TEST_TABLE, "self-test")
    expected_rules = {"low": {"low"}, "mid": {"low", "mid"}, "top": {"low", "mid", "top"},
                      "app": {"low", "mid", "top", "app"}}
    ok = rules == expected_rules
    if not ok:
        print(f"self-test: rules {rules}, expected {expected_rules}")
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp, "src")
        for name, text in SELF_TEST_FILES.items():
            (root / name).parent.mkdir(parents=True, exist_ok=True)
            (root / name).write_text(text)
        got = check(root, rules)
    expected = [
        "src/extra: folder extra is not in the folder table",
        'src/app/d.cpp:2: folder app includes "gen/x.hpp", which is in no folder of the table',
        "src/mid/b.hpp:2: folder mid may not include folder top",
        "src/top/c.cpp:3: folder top may not include folder app",
    ]
    if got != expected:
        ok = False
        print("self-test: reported\n  " + "\n  ".join(got) + "\nexpected\n  " +
              "\n  ".join(expected))
    for bad in ["| folder | role | may include |\n|---|---|---|\n| `a/` | x | `b` |\n", "no table"]:
        try:
            parse_table(bad, "self-test")
            ok = False
            print(f"self-test: accepted a bad table: {bad!r}")
        except ValueError:
            pass
    print("check-includes self-test: " + ("ok" if ok else "FAILED"))
    return 0 if ok else 1


def main(args):
    if args == ["--self-test"]:
        return self_test()
    top = pathlib.Path(__file__).resolve().parent.parent
    table, root, show = top / "CONTRIBUTING.md", top / "src", False
    while args:
        if args[0] == "--table" and len(args) > 1:
            table, args = pathlib.Path(args[1]), args[2:]
        elif args[0] == "--root" and len(args) > 1:
            root, args = pathlib.Path(args[1]), args[2:]
        elif args[0] == "--print-rules":
            show, args = True, args[1:]
        else:
            print(__doc__, file=sys.stderr)
            return 2
    try:
        rules = parse_table(table.read_text(encoding="utf-8"), table)
    except (OSError, ValueError) as e:
        print(f"check-includes: {e}", file=sys.stderr)
        return 2
    if show:
        for name, allowed in rules.items():
            print(f"{name}: {', '.join(sorted(allowed - {name})) or '-'}")
    faults = check(root, rules)
    for f in faults:
        print(f)
    if faults:
        print(f"{len(faults)} include(s) against the folder table of {table.name}",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
