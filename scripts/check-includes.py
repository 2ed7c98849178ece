#!/usr/bin/env python3
"""Include direction of the project's sources, read from the tree alone (no build needed).

Each source folder is one CMake target; a file may include the headers of its own target and
of the targets it links to, directly or through others, as the CMake files say. A file that
includes a header of a target built above it, or beside it, fails the check; so does any
cycle among the project's headers. The top folders stand on floors (core/ and kvq/ at the bottom,
then shell/, then app/): no file includes a header of a floor above its own, whatever the CMake
files link, and a file below app/ cannot reach app/'s headers by their short form ("model/...").
Prints one line per fault and exits 1 when there is one.
"""
import os
import re
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), '..'))
CMAKE_FILES = ['CMakeLists.txt', 'shell/CMakeLists.txt']
# The folders whose target is not made by vorn_library(name folder ...).
OTHER_FOLDERS = {'app': 'vorn_app', 'shell': 'vorn_shell', 'shell/gtk': 'vorn_shell_gtk'}
# Files built into a target other than their folder's.
OTHER_FILES = {'app/main.cpp': 'vorn-ziru'}
CHECKED = ('app', 'core', 'kvq', 'shell')
SOURCE_EXT = ('.h', '.cpp', '.c', '.cc')
# Each top folder's floor: a file may include headers of its own floor and the floors below.
FLOORS = {'core': 0, 'kvq': 0, 'shell': 1, 'app': 2}
# The places a quoted include is looked for after the including file's folder, by top folder
# (as the CMake files set them): only app/'s targets also search app/.
INCLUDE_DIRS = {'app': ['', 'app']}
DEFAULT_INCLUDE_DIRS = ['']
# Every place any target searches: an include found only here is out of its file's reach.
ALL_INCLUDE_DIRS = ['', 'app']
NOT_TARGETS = {'vorn_warnings', 'vorn_deps'}


def read_targets():
    folders = dict(OTHER_FOLDERS)
    deps = {}
    for name in CMAKE_FILES:
        with open(os.path.join(ROOT, name)) as f:
            text = re.sub(r'#[^\n]*', '', f.read())
        for target, folder, rest in re.findall(r'vorn_library\(\s*(\w+)\s+([^\s)]+)([^)]*)\)', text):
            if target == 'name':  # the function's own definition
                continue
            folders[folder] = target
            deps.setdefault(target, set()).update(w for w in rest.split() if w.startswith('vorn_'))
        for target, rest in re.findall(r'target_link_libraries\(\s*([\w-]+)\s([^)]*)\)', text):
            deps.setdefault(target, set()).update(w for w in rest.split() if w.startswith('vorn_'))
    deps = {t: d - NOT_TARGETS for t, d in deps.items()}
    return folders, deps


def closure(deps):
    below = {}

    def walk(t, seen):
        if t in below:
            return below[t]
        if t in seen:
            return set()
        seen.add(t)
        out = set()
        for d in deps.get(t, ()):
            out.add(d)
            out |= walk(d, seen)
        below[t] = out
        return out

    for t in deps:
        walk(t, set())
    return below


def owner(path, folders):
    """The target of the deepest folder holding `path` (relative to the root), or None."""
    if path in OTHER_FILES:
        return OTHER_FILES[path]
    d = os.path.dirname(path)
    while True:
        if d in folders:
            return folders[d]
        if not d:
            return None
        d = os.path.dirname(d)


def sources():
    for top in CHECKED:
        for dirpath, dirnames, filenames in os.walk(os.path.join(ROOT, top)):
            dirnames[:] = [n for n in dirnames if n != 'node_modules']
            for n in sorted(filenames):
                if n.endswith(SOURCE_EXT):
                    yield os.path.relpath(os.path.join(dirpath, n), ROOT)


INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def top(path):
    return path.split(os.sep, 1)[0]


def resolve(path, name, dirs):
    for base in [os.path.dirname(path)] + dirs:
        candidate = os.path.normpath(os.path.join(base, name))
        if os.path.isfile(os.path.join(ROOT, candidate)):
            return candidate
    return None


def find_cycle(graph):
    """One include cycle as a list of files, or None."""
    state = {}
    stack = []

    def visit(n):
        state[n] = 1
        stack.append(n)
        for m in graph.get(n, ()):
            if state.get(m) == 1:
                return stack[stack.index(m):] + [m]
            if m not in state:
                found = visit(m)
                if found:
                    return found
        stack.pop()
        state[n] = 2
        return None

    for n in sorted(graph):
        if n not in state:
            found = visit(n)
            if found:
                return found
    return None


def main():
    folders, deps = read_targets()
    below = closure(deps)
    faults = []
    graph = {}
    for path in sources():
        with open(os.path.join(ROOT, path), errors='replace') as f:
            text = f.read()
        mine = owner(path, folders)
        floor = FLOORS.get(top(path))
        for name in INCLUDE.findall(text):
            header = resolve(path, name, INCLUDE_DIRS.get(top(path), DEFAULT_INCLUDE_DIRS))
            if header is None:
                header = resolve(path, name, ALL_INCLUDE_DIRS)
                if header is None:
                    continue  # generated, or not ours
                faults.append(f'{path}: includes "{name}", found only in {top(header)}/, which {top(path)}/ does not search')
            graph.setdefault(path, []).append(header)
            theirs_floor = FLOORS.get(top(header))
            if floor is not None and theirs_floor is not None and theirs_floor > floor:
                faults.append(f'{path}: includes "{name}" of {top(header)}/, a floor above {top(path)}/')
                continue
            theirs = owner(header, folders)
            if mine is None or theirs is None or theirs == mine or theirs in below.get(mine, ()):
                continue
            faults.append(f'{path}: includes "{name}" of {theirs}, which {mine} does not build on')
    cycle = find_cycle(graph)
    if cycle:
        faults.append('include cycle: ' + ' -> '.join(cycle))
    for fault in faults:
        print(f'check-includes: {fault}')
    return 1 if faults else 0


if __name__ == '__main__':
    sys.exit(main())
