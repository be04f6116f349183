#!/usr/bin/env python3
"""Fails when a source file includes from a layer its folder may not use.

    check-layers.py [ROOT]     (default: the tree this script lies in)

The layers are the folders of the tree; LAYERS says what each may include besides itself. Two
rules hold everywhere:
  - a folder includes only from the folders listed for it (no arrow runs up or sideways);
  - the runtime's internals (every runtime/ header but runtime.h, the runtime's host API) are
    included only inside runtime/ and host/.
Test files (TEST_FILE) belong to the test side of their folder: besides what the folder may
include, they use the test support (testing/) and the runtime's host API (runtime/runtime.h),
since unit tests run the code against the real runtime. They never reach the runtime's internals.
"""
import os
import re
import sys

PLUGIN = {"include", "portability", "uuid", "trace", "utilities", "node"}
ANYTHING = None  # test support, cross-process tests and benchmarks see the whole tree
LAYERS = {
    "include": set(),  # the published contracts: nothing of ours
    "portability": {"include"},
    "uuid": {"include"},
    "trace": {"include", "portability"},
    # The plug-in's own units use each other as its subsystems do.
    "utilities": PLUGIN,
    "node": PLUGIN,
    "client": PLUGIN,
    "runtime": {"include"},
    "queue": {"include"},
    "host": {"include", "runtime", "queue"},
    "examples": {"include"},  # a node for authors sees what an installed tree offers
    "testing": ANYTHING,
    "tests": ANYTHING,
    "bench": ANYTHING,
}
# Include paths that name a folder other than their first component.
INCLUDE_ROOTS = {"tamrisk": "include"}
RUNTIME_PUBLIC = "runtime/runtime.h"
RUNTIME_INSIDERS = {"runtime", "host"}
TEST_FILE = re.compile(r"(_test\.(cpp|h)|_testing\.h|_expected\.inc|^fuzz_.*\.cpp|^test_.*\.cpp)$")
SOURCES = (".c", ".cc", ".cpp", ".h", ".hpp", ".inc")
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]')


def layer_of_include(root, including_dir, path):
    """The folder an include refers to, and its path from the root; (None, None) when the include
    is not ours (system and package headers, generated headers)."""
    local = os.path.normpath(os.path.join(including_dir, path))
    if not path.startswith("/") and os.path.isfile(local):
        relative = os.path.relpath(local, root)
        if not relative.startswith(".."):
            return relative.split(os.sep)[0], relative
    first = path.split("/")[0]
    if first in INCLUDE_ROOTS:
        return INCLUDE_ROOTS[first], path
    if first in LAYERS and "/" in path:
        return first, path
    return None, None


def check(root):
    problems = []
    for top in sorted(os.listdir(root)):
        folder = os.path.join(root, top)
        if top.startswith(".") or not os.path.isdir(folder):
            continue
        if os.path.exists(os.path.join(folder, "CMakeCache.txt")):
            continue  # a build folder
        for directory, subdirs, files in os.walk(folder):
            subdirs[:] = sorted(d for d in subdirs if not d.startswith("."))
            for name in sorted(files):
                if not name.endswith(SOURCES):
                    continue
                path = os.path.join(directory, name)
                shown = os.path.relpath(path, root)
                if top not in LAYERS:
                    problems.append("%s: folder %s/ has no place in the layer table" % (shown, top))
                    break
                problems += check_file(root, top, path, shown, bool(TEST_FILE.search(name)))
    return problems


def check_file(root, top, path, shown, is_test):
    allowed = LAYERS[top]
    problems = []
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            layer, target = layer_of_include(root, os.path.dirname(path), match.group(1))
            if layer is None or layer == top:
                continue
            where = "%s:%d: includes %s" % (shown, number, match.group(1))
            if layer == "runtime" and target != RUNTIME_PUBLIC and top not in RUNTIME_INSIDERS:
                problems.append(where + ": the runtime's internals are private to runtime/ and host/")
                continue
            if allowed is ANYTHING or layer in allowed:
                continue
            if is_test and (layer == "testing" or target == RUNTIME_PUBLIC):
                continue
            permitted = ", ".join(f + "/" for f in sorted(allowed)) or "nothing of ours"
            problems.append("%s: %s/ may include only from %s" % (where, top, permitted))
    return problems


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    root = os.path.abspath(root)
    problems = check(root)
    for p in problems:
        print(p)
    if problems:
        print("layer check: %d include(s) against the layers" % len(problems))
        return 1
    print("layer check: every include keeps to its layer")
    return 0


if __name__ == "__main__":
    sys.exit(main())
