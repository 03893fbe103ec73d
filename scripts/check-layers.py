#!/usr/bin/python3
"""Checks that includes only point down: every folder of src/ may include its own headers and those
of the folders below it, in the order of the layers block in ARCHITECTURE.md. A folder missing from
that block, an upward include, or a sibling include the block does not allow is reported with its
file and line; the exit status is 1 when there is any.

The layers block is the fenced block after the heading "## Layers": one line a layer, top first, each
starting with the layer's folders ("src/app/", "src/admin/ src/auth/ src/filters/"); folders on one line
are siblings and may not include each other unless a line "allowed: a -> b" below the block says so.

Within a folder, the modules (a header and its .cpp are one module) must not include each other in
a cycle: each cycle is reported once, with the include that closes every step of it.
"""
import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/[^"]+"')
MODULE_INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/([A-Za-z0-9_]+)\.h"')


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


def module_graph(root):
    """{(folder, module): {(folder, module): "file:line" of the first include}} within each folder."""
    graph = {}
    for path in sorted((root / "src").rglob("*")):
        if path.suffix not in (".h", ".cpp") or path.parent == root / "src":
            continue
        folder = path.relative_to(root / "src").parts[0]
        module = (folder, path.stem)
        edges = graph.setdefault(module, {})
        for number, line in enumerate(path.read_text().splitlines(), 1):
            m = MODULE_INCLUDE.match(line)
            if m and m.group(1) == folder and m.group(2) != path.stem:
                edges.setdefault((folder, m.group(2)), f"{path.relative_to(root)}:{number}")
    return graph


def cycles(graph):
    """One cycle ([module, ..., module]: each includes the next, the last the first) for every
    strongly connected set of modules larger than one, in a stable order."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []

    def connect(v):  # Tarjan's algorithm; folders are small, so recursion stays shallow
        index[v] = low[v] = len(index)
        stack.append(v)
        on_stack.add(v)
        for w in sorted(graph.get(v, {})):
            if w not in index:
                connect(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            component = set()
            while True:
                w = stack.pop()
                on_stack.discard(w)
                component.add(w)
                if w == v:
                    break
            if len(component) > 1:
                found.append(component)

    for v in sorted(graph):
        if v not in index:
            connect(v)
    result = []
    for component in sorted(found, key=min):
        # The shortest way back to the component's first module, found breadth first within it.
        start = min(component)
        previous, queue = {start: None}, [start]
        for v in queue:
            for w in sorted(graph.get(v, {})):
                if w == start:
                    path = [v]
                    while previous[path[-1]] is not None:
                        path.append(previous[path[-1]])
                    result.append(path[::-1])
                    break
                if w in component and w not in previous:
                    previous[w] = v
                    queue.append(w)
            else:
                continue
            break
    return result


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
    graph = module_graph(ROOT)
    knots = cycles(graph)
    for cycle in knots:
        folder = cycle[0][0]
        names = " -> ".join(module for _, module in cycle + cycle[:1])
        steps = ", ".join(graph[a][b] for a, b in zip(cycle, cycle[1:] + cycle[:1]))
        problems.append(f"src/{folder}/: include cycle {names} ({steps})")
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} include(s) against the layers"
              + (f", of which {len(knots)} cycle(s) within a folder" if knots else ""))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
