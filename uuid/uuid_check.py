"""Checks UUIDs made by our generator with Python's own parser.

Usage: uuid_check.py PROGRAM -- runs PROGRAM (which prints COUNT UUIDs, one a line, for an
argument COUNT) in two processes at once sharing one host-wide state, with the node address given
by its setting, and checks that every UUID is a version-1 UUID of the RFC 4122 variant, made
between the start and the end of its process, with that node, and that none repeats. Then checks
one UUID made with the node chosen by the host: not a loopback address when the host has an
interface with another address.
"""
import os
import subprocess
import sys
import tempfile
import time
import uuid

GREGORIAN_OFFSET = 0x01B21DD213814000
COUNT = 100000
NODE_ADDRESS = "192.0.2.55"


def check(texts, before, after, expected_node, failures):
    for text in texts:
        u = uuid.UUID(text)
        problems = []
        if str(u) != text:
            problems.append(f"not the canonical lowercase form {str(u)!r}")
        if u.variant != uuid.RFC_4122:
            problems.append(f"variant is {u.variant}, not RFC 4122")
        if u.version != 1:
            problems.append(f"version is {u.version}, not 1")
        made = (u.time - GREGORIAN_OFFSET) / 1e7
        # The clock is read to 100 ns; the process's own start and end bound it.
        if not before - 0.001 <= made <= after + 0.001:
            problems.append(f"time {made:.7f} is outside [{before:.6f}, {after:.6f}]")
        if expected_node is not None and u.node != expected_node:
            problems.append(f"node {u.node:012x} is not {expected_node:012x}")
        if problems:
            failures.append(f"{text}: " + "; ".join(problems))
            if len(failures) > 10:
                return


def interface_addresses():
    try:
        out = subprocess.run(["ip", "-4", "-o", "addr", "show", "up"], capture_output=True,
                             text=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return None
    return [line.split()[3].split("/")[0] for line in out.splitlines() if " inet " in line]


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    program = sys.argv[1]
    failures = []
    with tempfile.TemporaryDirectory() as folder:
        env = dict(os.environ, TAMRISK_UUID_STATE=os.path.join(folder, "state"),
                   TAMRISK_UUID_NODE=NODE_ADDRESS)
        before = time.time()
        runs = [subprocess.Popen([program, str(COUNT)], stdout=subprocess.PIPE, text=True, env=env)
                for _ in range(2)]
        outputs = [run.communicate()[0].split() for run in runs]
        after = time.time()
        if any(run.returncode != 0 for run in runs):
            sys.exit(f"{program} failed: exit codes {[run.returncode for run in runs]}")
    node = int.from_bytes(bytes(int(b) for b in NODE_ADDRESS.split(".")) + b"\0\0", "big")
    texts = outputs[0] + outputs[1]
    if len(texts) != 2 * COUNT:
        failures.append(f"{len(texts)} UUIDs, not {2 * COUNT}")
    check(texts, before, after, node, failures)
    if len(set(texts)) != len(texts):
        failures.append(f"{len(texts) - len(set(texts))} UUIDs repeat between the two processes")

    env = {k: v for k, v in os.environ.items() if k != "TAMRISK_UUID_NODE"}
    before = time.time()
    text = subprocess.run([program], check=True, capture_output=True, text=True,
                          env=env).stdout.strip()
    after = time.time()
    check([text], before, after, None, failures)
    address = ".".join(str(b) for b in uuid.UUID(text).bytes[10:14])
    others = [a for a in (interface_addresses() or []) if not a.startswith("127.")]
    if others and address.startswith("127."):
        failures.append(f"{text}: node is the loopback {address} though {others[0]} is up")

    if failures:
        sys.exit("\n".join(failures))
    print(f"{len(texts) + 1} UUIDs: version 1, RFC 4122 variant, right time, none repeated; "
          f"node from the host: {address}")


if __name__ == "__main__":
    main()
