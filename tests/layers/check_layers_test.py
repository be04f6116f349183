#!/usr/bin/env python3
"""The layer check on small trees made here: each case adds one file with one include to a tree
that passes, and the check must pass or fail as the case says.

    check_layers_test.py CHECKER
"""
import importlib.util
import os
import subprocess
import sys
import tempfile

# A tree that keeps to its layers: the check passes on it.
BASE = {
    "include/tamrisk/plugin_api.h": "",
    "portability/threads.h": '#include "tamrisk/plugin_api.h"\n',
    "trace/trace.h": '#include "portability/threads.h"\n',
    "node/plugin.cpp": '#include "trace/trace.h"\n#include <string>\n',
    "runtime/runtime.h": '#include "tamrisk/plugin_api.h"\n',
    "runtime/internal.h": '#include "runtime/runtime.h"\n',
    "runtime/tree.cpp": '#include "runtime/internal.h"\n',
    "host/flow_host.cpp": '#include "runtime/runtime.h"\n#include "tamrisk/queue_api.h"\n',
    "utilities/message.h": '#include "node/records.h"\n',
    "node/records.h": '#include "utilities/hex.h"\n',
    "utilities/hex.h": "",
    "queue/backend.h": '#include "tamrisk/queue_api.h"\n',
    "queue/thread_annotations.h": "",
    "queue/mutex.h": '#include "queue/thread_annotations.h"\n#include <mutex>\n',
    "queue/api.cpp": '#include "queue/backend.h"\n',
    "queue/embedded/store.h": '#include "queue/backend.h"\n#include "queue/embedded/files/vfs.h"\n',
    "queue/embedded/files/vfs.h": "#include <sqlite3.h>\n",
    "queue/amqp/amqp_link.h": '#include "../backend.h"\n#include <amqp.h>\n',
    "queue/qm/qm_main.cpp": '#include "queue/backend.h"\n',
    "testing/harness/harness.h": '#include "runtime/runtime.h"\n',
}

# (file added, its include, passes?, text the failure must show)
CASES = [
    ("node/create.cpp", "runtime/runtime.h", False, "node/ may include only from"),
    ("node/create.cpp", "host/flow_host.h", False, "node/ may include only from"),
    ("portability/unicode.cpp", "trace/trace.h", False, "portability/ may include only from"),
    ("include/tamrisk/queue_api.h", "trace/trace.h", False, "may include only from nothing"),
    ("runtime/xml.cpp", "queue/embedded/store.h", False, "runtime/ may include only from"),
    ("queue/names.cpp", "runtime/runtime.h", False, "queue/ may include only from"),
    # The parts of queue/ are layers: the front sees no backend, the backends never see each
    # other, the file layer sees nothing above it, by a path from the root or a relative one.
    ("queue/names.cpp", "queue/embedded/store.h", False, "queue/ may include only from include/"),
    ("queue/names.cpp", "queue/amqp/amqp_link.h", False, "queue/ may include only from include/"),
    ("queue/amqp/amqp_admin.cpp", "queue/embedded/store.h", False, "queue/amqp/ may include"),
    ("queue/amqp/amqp_admin.cpp", "../embedded/store.h", False, "queue/amqp/ may include"),
    ("queue/amqp/amqp_admin.cpp", "queue/embedded/files/vfs.h", False, "queue/amqp/ may include"),
    ("queue/embedded/store.cpp", "queue/amqp/amqp_link.h", False, "queue/embedded/ may include"),
    ("queue/embedded/files/vfs.cpp", "queue/embedded/store.h", False,
     "queue/embedded/files/ may include only from include/"),
    ("queue/embedded/files/vfs.cpp", "queue/backend.h", False, "queue/embedded/files/ may"),
    # The lock annotations serve every part of queue/, and only queue/; they lean on nothing.
    ("queue/embedded/files/vfs.cpp", "queue/mutex.h", True, ""),
    ("queue/embedded/files/lock_table.h", "../../thread_annotations.h", True, ""),
    ("queue/amqp/amqp_admin.cpp", "queue/mutex.h", True, ""),
    ("runtime/xml.cpp", "queue/mutex.h", False, "runtime/ may include only from"),
    ("queue/mutex.h", "queue/backend.h", False, "the lock annotations include nothing of ours"),
    ("queue/embedded/store.cpp", "queue/embedded/files/vfs.h", True, ""),
    ("queue/embedded/store.cpp", "queue/backend.h", True, ""),
    ("queue/amqp/amqp_admin.cpp", "queue/backend.h", True, ""),
    # The admin command works through the front's admin interface, never a backend's header.
    ("queue/qm/qm_main.cpp", "queue/embedded/store.h", False, "queue/qm/ may include only from"),
    ("queue/qm/qm_main.cpp", "queue/amqp/amqp_link.h", False, "queue/qm/ may include only from"),
    ("host/flow_host.cpp", "queue/backend.h", True, ""),
    ("host/flow_host.cpp", "queue/embedded/store.h", False, "host/ may include only from"),
    # A test file of the front keeps to the front's layer too (it makes managers through it).
    ("queue/queue_api_test.cpp", "queue/embedded/store.h", False, "queue/ may include only"),
    ("examples/nodes/sample.cpp", "node/plugin.h", False, "examples/ may include only from"),
    # The runtime's internals stay inside runtime/, wherever else they are asked for.
    ("testing/harness/harness.cpp", "runtime/internal.h", False, "private to runtime/"),
    ("tests/flow/probe.cpp", "runtime/utf8.h", False, "private to runtime/"),
    ("node/node_test.cpp", "runtime/internal.h", False, "private to runtime/"),
    ("node/create.cpp", "../runtime/internal.h", False, "private to runtime/"),
    ("host/descriptor.cpp", "runtime/internal.h", False, "private to runtime/"),
    # A test file uses the test support and the runtime's host API; the code beside it does not.
    ("node/node_test.cpp", "testing/harness/harness.h", True, ""),
    ("node/create_test.cpp", "runtime/runtime.h", True, ""),
    ("node/create.cpp", "testing/harness/harness.h", False, "node/ may include only from"),
    ("node/node_test.cpp", "host/flow_host.h", False, "node/ may include only from"),
    # The one pair that includes each other is utilities/ and node/; the plug-in's other folders
    # keep to the layers below them.
    ("utilities/locate.cpp", "node/plugin.h", True, ""),
    ("node/create.cpp", "utilities/locate.h", True, ""),
    ("client/putget.cpp", "node/plugin.h", False, "client/ may include only from"),
    ("utilities/locate.cpp", "uuid/time_uuid.h", False, "utilities/ may include only from"),
    ("trace/trace.cpp", "utilities/locate.h", False, "trace/ may include only from"),
    ("uuid/time_uuid.cpp", "trace/trace.h", False, "uuid/ may include only from"),
    # Layers below, packages and generated headers are fine.
    ("host/main.cpp", "tamrisk_version.h", True, ""),
    ("bench/node_bench.cpp", "node/internal.h", True, ""),
    # A folder that the table does not know is reported rather than skipped.
    ("plugins/extra.cpp", "tamrisk/plugin_api.h", False, "has no place in the layer table"),
]


def make_tree(root, files):
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)


def load(checker):
    spec = importlib.util.spec_from_file_location("check_layers", checker)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def main():
    checker = sys.argv[1]
    check = load(checker).check
    failures = []
    with tempfile.TemporaryDirectory(prefix="tamrisk-layers-") as tmp:
        base = os.path.join(tmp, "base")
        make_tree(base, BASE)
        if check(base):
            failures.append("the base tree fails:\n" + "\n".join(check(base)))
        for i, (path, include, passes, shown) in enumerate(CASES):
            root = os.path.join(tmp, "case%d" % i)
            make_tree(root, dict(BASE, **{path: '#include "%s"\n' % include}))
            problems = check(root)
            text = "\n".join(problems)
            if (not problems) != passes or shown not in text:
                failures.append("%s including %s: %s, expected %s" %
                                (path, include, text or "passed",
                                 "a pass" if passes else "a failure showing '%s'" % shown))
        # The command itself: a wrong include ends it with a non-zero status.
        wrong = os.path.join(tmp, "case0")
        result = subprocess.run([sys.executable, checker, wrong], capture_output=True, text=True)
        if result.returncode == 0:
            failures.append("check-layers.py exits 0 on a wrong include:\n" + result.stdout)
    for f in failures:
        print(f)
    print("layer check cases: %d of %d as expected" % (len(CASES) + 1 - len(failures), len(CASES) + 1))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
