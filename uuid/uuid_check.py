"""Checks a UUID made by our generator with Python's own parser.

Usage: uuid_check.py PROGRAM -- runs PROGRAM, which prints one UUID, and checks that it is a
version-1 UUID of the RFC 4122 variant, made within a second of now, whose node is the host's
first IPv4 address followed by two zero bytes.
"""
import socket
import subprocess
import sys
import time
import uuid

GREGORIAN_OFFSET = 0x01B21DD213814000


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    before = time.time()
    text = subprocess.run([sys.argv[1]], check=True, capture_output=True, text=True).stdout.strip()
    after = time.time()
    u = uuid.UUID(text)
    failures = []
    if str(u) != text:
        failures.append(f"text {text!r} is not the canonical lowercase form {str(u)!r}")
    if u.variant != uuid.RFC_4122:
        failures.append(f"variant is {u.variant}, not RFC 4122")
    if u.version != 1:
        failures.append(f"version is {u.version}, not 1")
    made = (u.time - GREGORIAN_OFFSET) / 1e7
    if not before - 1 <= made <= after + 1:
        failures.append(f"time {made:.6f} is not within a second of [{before:.6f}, {after:.6f}]")
    address = socket.inet_aton(socket.gethostbyname(socket.gethostname()))
    expected_node = int.from_bytes(address + b"\0\0", "big")
    if u.node != expected_node:
        failures.append(f"node {u.node:012x} is not the host address {expected_node:012x}")
    if failures:
        sys.exit(f"{text}: " + "; ".join(failures))
    print(f"{text}: version 1, RFC 4122 variant, {made - before:+.6f} s, node {u.node:012x}")


if __name__ == "__main__":
    main()
