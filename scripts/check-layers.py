#!/usr/bin/env python3
"""Fails when a source file includes from a layer its folder may not use.

    check-layers.py [ROOT]     (default: the tree this script lies in)

The layers are the folders of the tree, and the parts of queue/ are layers of their own: a file
belongs to the deepest folder of its path that LAYERS names (testing/harness/ is testing/,
queue/embedded/files/ is a layer of its own). LAYERS says what each may include besides itself,
pair by pair; every arrow there runs down, but one: utilities/ and node/ include each other (the
utilities propagate through the node's plug-in calls and read its records, the node uses the
utilities). Two rules hold everywhere:
  - a folder includes only from the layers listed for it;
  - the runtime's internals (every runtime/ header but runtime.h, the runtime's host API) are
    included only inside runtime/.
The lock annotations of queue/ (OPEN_TO_QUEUE) are open to every part of queue/, the file
layer's locks as well as the front's; they include nothing of ours but each other.
Test files (TEST_FILE) belong to the test side of their folder: besides what the folder may
include, they use the test support (testing/) and the runtime's host API (runtime/runtime.h),
since unit tests run the code against the real runtime. They never reach the runtime's
internals.
"""
import os
import re
import sys

ANYTHING = None  # test support, cross-process tests and benchmarks see the whole tree
LAYERS = {
    "include": set(),  # the published contracts: nothing of ours
    "portability": {"include"},
    "uuid": {"include"},
    "trace": {"include", "portability"},
    "utilities": {"include", "portability", "trace", "node"},
    "node": {"include", "portability", "trace", "uuid", "utilities"},
    "client": {"include", "utilities"},
    "runtime": {"include"},
    # The queuing layer: its front (the calls, backend.h, the admin interface), two backends that
    # never see each other, the embedded store's file layer, and the admin command on the front.
    "queue": {"include"},
    "queue/embedded": {"include", "queue", "queue/embedded/files"},
    "queue/embedded/files": {"include"},  # SQLite is a system header
    "queue/amqp": {"include", "queue"},
    "queue/qm": {"include", "queue"},
    "host": {"include", "runtime", "queue"},  # the front only: the calls, private files
    "examples": {"include"},  # a node for authors sees what an installed tree offers
    "testing": ANYTHING,
    "tests": ANYTHING,
    "bench": ANYTHING,
}
# Include paths that name a folder other than their first component.
INCLUDE_ROOTS = {"tamrisk": "include"}
RUNTIME_PUBLIC = "runtime/runtime.h"
RUNTIME_INSIDERS = {"runtime"}
OPEN_TO_QUEUE = {"queue/mutex.h", "queue/thread_annotations.h"}
TEST_FILE = re.compile(r"(_test\.(cpp|h)|_testing\.h|_expected\.inc|^fuzz_.*\.cpp|^test_.*\.cpp)$")
SOURCES = (".c", ".cc", ".cpp", ".h", ".hpp", ".inc")
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]')


def layer_of_path(relative):
    """The layer of a file by its path from the root: the deepest folder of it that LAYERS names;
    None when not even its first folder is there."""
    parts = relative.replace(os.sep, "/").split("/")[:-1]
    for n in range(len(parts), 0, -1):
        folder = "/".join(parts[:n])
        if folder in LAYERS:
            return folder
    return None


def layer_of_include(root, including_dir, path):
    """The layer an include refers to, and its path from the root; (None, None) when the include
    is not ours (system and package headers, generated headers)."""
    local = os.path.normpath(os.path.join(including_dir, path))
    if not path.startswith("/") and os.path.isfile(local):
        relative = os.path.relpath(local, root)
        if not relative.startswith(".."):
            return layer_of_path(relative), relative.replace(os.sep, "/")
    first = path.split("/")[0]
    if first in INCLUDE_ROOTS:
        return INCLUDE_ROOTS[first], path
    if first in LAYERS and "/" in path:
        return layer_of_path(path), path
    return None, None


def check(root):
    problems = []
    for top in sorted(os.listdir(root)):
        folder = os.path.join(root, top)
        if top.startswith(".") or not os.path.isdir(folder):
            continue
        if os.path.exists(os.path.join(folder, "CMakeCache.txt")):
            continue  # a build folder
        if top not in LAYERS:
            problems += ["%s: folder %s/ has no place in the layer table" % (shown, top)
                         for shown in first_source(root, folder)]
            continue
        for directory, subdirs, files in os.walk(folder):
            subdirs[:] = sorted(d for d in subdirs if not d.startswith("."))
            for name in sorted(files):
                if name.endswith(SOURCES):
                    path = os.path.join(directory, name)
                    shown = os.path.relpath(path, root)
                    problems += check_file(root, layer_of_path(shown), path, shown,
                                           bool(TEST_FILE.search(name)))
    return problems


def first_source(root, folder):
    """The first source file under folder, as a list of at most one path from the root."""
    for directory, subdirs, files in os.walk(folder):
        subdirs[:] = sorted(d for d in subdirs if not d.startswith("."))
        for name in sorted(files):
            if name.endswith(SOURCES):
                return [os.path.relpath(os.path.join(directory, name), root)]
    return []


def check_file(root, layer_here, path, shown, is_test):
    allowed = LAYERS[layer_here]
    problems = []
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            layer, target = layer_of_include(root, os.path.dirname(path), match.group(1))
            if layer is None:
                continue
            where = "%s:%d: includes %s" % (shown, number, match.group(1))
            if shown.replace(os.sep, "/") in OPEN_TO_QUEUE and target not in OPEN_TO_QUEUE:
                problems.append(where + ": the lock annotations include nothing of ours")
                continue
            if layer == layer_here:
                continue
            if layer == "runtime" and target != RUNTIME_PUBLIC and layer_here not in RUNTIME_INSIDERS:
                problems.append(where + ": the runtime's internals are private to runtime/")
                continue
            if allowed is ANYTHING or layer in allowed:
                continue
            if target in OPEN_TO_QUEUE and layer_here.split("/")[0] == "queue":
                continue
            if is_test and (layer == "testing" or target == RUNTIME_PUBLIC):
                continue
            permitted = ", ".join(f + "/" for f in sorted(allowed)) or "nothing of ours"
            problems.append("%s: %s/ may include only from %s" % (where, layer_here, permitted))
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
