#!/usr/bin/python3
"""Checks that ARCHITECTURE.md still describes the tree it sits in.

- Every path it names in backticks (src/..., tests/..., bench/, fuzz/, scripts/, etc/) exists.
- Every identifier it names in backticks (`name`, `name()`, `Class::member`) occurs as a word in the
  code (src/, tests/, bench/, fuzz/, scripts/, etc/, the Makefile and CMakeLists.txt).
- Under a heading "### src/<folder>/", every list item starting with a backticked module name has a
  src/<folder>/<name>.h or .cpp, and every module of that folder is listed: the map is complete.

Prints one line per problem with its line in ARCHITECTURE.md; the exit status is 1 when there is any.
"""
import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
DOC = ROOT / "ARCHITECTURE.md"
CODE_DIRS = ("src", "tests", "bench", "fuzz", "scripts", "etc")
CODE_FILES = ("Makefile", "CMakeLists.txt")
CODE_SUFFIXES = {".h", ".cpp", ".py", ".mjs", ".xml", ".sh", ".txt", ".cmake", ".html", ".md"}
PATH = re.compile(r"^(?:src|tests|bench|fuzz|scripts|etc)/[\w./*-]*$")
IDENTIFIER = re.compile(r"^[A-Za-z_]\w*(?:::~?[A-Za-z_]\w*)*(?:\(\))?$")
SPAN = re.compile(r"`([^`\n]+)`")
FOLDER_HEADING = re.compile(r"^###\s+`?src/([a-z_]+)/`?")
MODULE_ITEM = re.compile(r"^[-*]\s+`([a-z_0-9]+)`")


def code_words():
    words = set()
    files = [ROOT / name for name in CODE_FILES]
    for top in CODE_DIRS:
        files += [p for p in (ROOT / top).rglob("*") if p.suffix in CODE_SUFFIXES and "node_modules" not in p.parts]
    for path in files:
        if path.is_file():
            words.update(re.findall(r"[A-Za-z_]\w*", path.read_text(errors="replace")))
            words.add(path.stem)
    return words


def modules(folder):
    return {p.stem for p in (ROOT / "src" / folder).glob("*") if p.suffix in (".h", ".cpp")}


def main():
    words = code_words()
    problems = []
    listed = {}  # folder -> {module: line}
    folder = None
    in_fence = False
    for number, line in enumerate(DOC.read_text().splitlines(), 1):
        if line.startswith("```"):
            in_fence = not in_fence
            continue
        if in_fence:
            continue
        if line.startswith("#"):
            m = FOLDER_HEADING.match(line)
            folder = m.group(1) if m else None
            if folder is not None:
                if not (ROOT / "src" / folder).is_dir():
                    problems.append(f"ARCHITECTURE.md:{number}: no folder src/{folder}/")
                    folder = None
                else:
                    listed.setdefault(folder, {})
            continue
        if folder is not None:
            m = MODULE_ITEM.match(line)
            if m:
                listed[folder][m.group(1)] = number
        for span in SPAN.findall(line):
            span = span.strip()
            if PATH.match(span):
                if "*" in span:
                    found = any(ROOT.glob(span.rstrip("/")))
                else:
                    found = (ROOT / span.rstrip("/")).exists()
                if not found:
                    problems.append(f"ARCHITECTURE.md:{number}: no file {span}")
            elif IDENTIFIER.match(span):
                for part in span.removesuffix("()").split("::"):
                    part = part.lstrip("~")
                    if part not in words:
                        problems.append(f"ARCHITECTURE.md:{number}: `{span}` names nothing in the code")
                        break
    for folder, names in sorted(listed.items()):
        present = modules(folder)
        for name, number in sorted(names.items()):
            if name not in present:
                problems.append(f"ARCHITECTURE.md:{number}: src/{folder}/ has no module {name}")
        for name in sorted(present - names.keys()):
            problems.append(f"ARCHITECTURE.md: src/{folder}/{name} is missing from the map of src/{folder}/")
    documented = set(listed)
    for path in sorted((ROOT / "src").iterdir()):
        if path.is_dir() and path.name not in documented:
            problems.append(f"ARCHITECTURE.md: src/{path.name}/ has no \"### src/{path.name}/\" map")
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} statement(s) of ARCHITECTURE.md the tree does not bear out")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
