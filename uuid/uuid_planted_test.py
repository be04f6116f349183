#!/usr/bin/env python3
"""Another user plants something where the UUID state goes (a file, its .lock, its .new, a
folder, a symbolic link): the owner's processes still share one state, in a place of their own,
and no UUID repeats.

    uuid_planted_test.py UUID_PRINT

Two users other than root act (the owner and the one planting), so that the sticky folder's rules
hold for both; without root the test prints why and exits with 77 (skipped)."""
import os
import shutil
import subprocess
import sys
import tempfile
from collections import Counter

OWNER, OTHER = 65533, 65534
PROCESSES = 48
EACH = 2000
SKIP = 77


def as_user(uid, args):
    return ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups", "--"] + args


def plant(kind, state):
    """The second user's commands that put `kind` at the state's path."""
    target = os.path.join(os.path.dirname(state), "theirs")
    return {
        "file": ["sh", "-c", "head -c 128 /dev/urandom > " + state],
        "lock": ["touch", state + ".lock"],
        "new": ["touch", state + ".new"],
        "folder": ["mkdir", state],
        "link": ["sh", "-c", "touch %s && ln -s %s %s" % (target, target, state)],
    }[kind]


def run_case(uuid_print, tmp, kind, private):
    shm = os.path.join(tmp, kind, "shm")
    os.makedirs(shm)
    os.chmod(os.path.dirname(shm), 0o755)
    os.chmod(shm, 0o1777)  # as /dev/shm
    state = os.path.join(shm, "tamrisk-uuid.state")
    subprocess.run(as_user(OTHER, plant(kind, state)), check=True, timeout=30)
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TAMRISK_UUID_STATE": state,
           "TAMRISK_UUID_NODE": "192.0.2.1"}
    if private == "runtime":
        runtime = os.path.join(tmp, kind, "runtime")
        os.mkdir(runtime, 0o700)
        os.chown(runtime, OWNER, OWNER)
        env["XDG_RUNTIME_DIR"] = runtime
    procs = [subprocess.Popen(as_user(OWNER, [uuid_print, str(EACH)]), env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
             for _ in range(PROCESSES)]
    uuids, said = [], set()
    for p in procs:
        out, err = p.communicate(timeout=120)
        if p.returncode != 0:
            raise AssertionError("%s: uuid_print ended with %d: %s" % (kind, p.returncode, err))
        uuids += out.split()
        said.update(line for line in err.splitlines() if line)
    repeats = sum(n - 1 for n in Counter(uuids).values() if n > 1)
    sequences = Counter(u[19:23] for u in uuids)
    print("%-6s %-8s %d UUIDs, %d repeated, %d clock sequence(s); notices: %s"
          % (kind, private, len(uuids), repeats, len(sequences), " | ".join(sorted(said))))
    problems = []
    if len(uuids) != PROCESSES * EACH:
        problems.append("%d UUIDs instead of %d" % (len(uuids), PROCESSES * EACH))
    if repeats:
        problems.append("%d repeated UUIDs" % repeats)
    # One state shared by all: one clock sequence. Processes on their own would draw one each.
    if len(sequences) != 1:
        problems.append("%d clock sequences: the processes did not share a state" % len(sequences))
    if any("no host-wide UUID state" in s for s in said):
        problems.append("a process fell back to a state of its own")
    return problems


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    if os.geteuid() != 0 or shutil.which("setpriv") is None:
        print("skipped: needs root and setpriv to act as two other users (%d, %d)"
              % (OWNER, OTHER))
        return SKIP
    uuid_print = os.path.abspath(sys.argv[1])
    tmp = tempfile.mkdtemp(prefix="tamrisk-uuid-planted-")
    os.chmod(tmp, 0o755)
    own_shm = "/dev/shm/tamrisk-uuid-%d" % OWNER
    existed = os.path.exists(own_shm)
    problems = []
    try:
        for i, kind in enumerate(["file", "lock", "new", "folder", "link"]):
            # Every other case without $XDG_RUNTIME_DIR: the per-user folder in /dev/shm.
            private = "runtime" if i % 2 == 0 else "shm"
            problems += ["%s (%s): %s" % (kind, private, p)
                         for p in run_case(uuid_print, tmp, kind, private)]
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
        if not existed:
            shutil.rmtree(own_shm, ignore_errors=True)
    for p in problems:
        print("FAILED:", p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
