#!/usr/bin/python3
"""Checks that includes only point down: every folder of src/ may include its own headers and those
of the folders below it, in the order of the layers block in ARCHITECTURE.md. A folder missing from
that block, an upward include, or a sibling include the block does not allow is reported with its
file and line; the exit status is 1 when there is any.

The layers block is the fenced block after the heading "## Layers": one line a layer, top first, each
starting with the layer's folders ("src/app/", "src/admin/ src/auth/ src/filters/"); folders on one line
are siblings and may not include each other unless a line "allowed: a -> b" below the block says so.
"""
import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/[^"]+"')


def layers(text):
    """[(rank, folder)] from the layers block, and the allowed sibling pairs."""
    block = re.search(r"^## Layers\n.*?^```\n(.*?)^```\n(.*?)(?=^## |\Z)", text, re.S | re.M)
    if not block:
        sys.exit("ARCHITECTURE.md has no '## Layers' section with a fenced block")
    ranks = {}
    for rank, line in enumerate(block.group(1).splitlines()):
        for token in line.split():
            m = re.fullmatch(r"src/([a-z_]+)/", token)
            if not m:
                break  # the layer's folders come first; the rest of the line describes them
            ranks[m.group(1)] = rank
    allowed = set(re.findall(r"^allowed: ([a-z_]+) -> ([a-z_]+)", block.group(2), re.M))
    return ranks, allowed


def main():
    ranks, allowed = layers((ROOT / "ARCHITECTURE.md").read_text())
    problems = []
    for path in sorted((ROOT / "src").rglob("*")):
        if path.suffix not in (".h", ".cpp") or path.parent == ROOT / "src":
            continue  # main.cpp sits above every layer
        folder = path.relative_to(ROOT / "src").parts[0]
        if folder not in ranks:
            problems.append(f"{path.relative_to(ROOT)}: folder src/{folder}/ is not in the layers of ARCHITECTURE.md")
            continue
        for number, line in enumerate(path.read_text().splitlines(), 1):
            m = INCLUDE.match(line)
            if not m or m.group(1) == folder:
                continue
            target = m.group(1)
            where = f"{path.relative_to(ROOT)}:{number}"
            if target not in ranks:
                problems.append(f"{where}: includes src/{target}/, which is not in the layers")
            elif ranks[target] < ranks[folder]:
                problems.append(f"{where}: src/{folder}/ includes src/{target}/, a layer above it")
            elif ranks[target] == ranks[folder] and (folder, target) not in allowed:
                problems.append(f"{where}: src/{folder}/ includes its sibling src/{target}/")
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} include(s) against the layers")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
