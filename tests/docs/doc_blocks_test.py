#!/usr/bin/env python3
"""Every command block of the documentation runs as written.

Takes each ```sh / ```bash / ```shell block of README.md, docs/*.md and examples/README.md and runs
the blocks of one file in order, each in its own bash (-e -o pipefail) in a scratch folder of that
file: HOME and TAMRISK_DATA_DIR inside it, the build's programs first on PATH and
TAMRISK_PLUGIN_PATH the build's node folder, and `examples` the source tree's examples/ (blocks
are written as run from the top of the source tree). A block fails when it exits non-zero, outlives its
time, or leaves a process running (a backgrounded flow host it never stopped, say); the report
names the file, the block's first line and its output, and the file's later blocks are not run.

A block that cannot run here (installing a package, systemctl, a RabbitMQ cluster, the set-up
commands that run this suite) starts with the line `# doc-test: skip (why)`.
"""
import argparse
import glob
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

RUNNABLE = {"sh", "bash", "shell"}
MARKER = re.compile(r"^#\s*doc-test:\s*(.*)$")
SKIP = re.compile(r"^skip\s*\((.+)\)\s*$")
FENCE = re.compile(r"^(\s*)(`{3,}|~{3,})\s*([^`\s]*)")
BLOCK_SECONDS = 120
# How long the processes of a block that has exited may take to go (a host still ending).
LEFTOVER_SECONDS = 10
README_MAX_LINES = 150


class Block:
    def __init__(self, path, line, language, text):
        self.path, self.line, self.language, self.text = path, line, language, text


def blocks_of(path):
    """The fenced blocks of a Markdown file, each with the line of its opening fence."""
    blocks, fence, start, language, body = [], None, 0, "", []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if fence is None:
                m = FENCE.match(line)
                if m:
                    indent, fence, start, language, body = m.group(1), m.group(2), number, \
                        m.group(3).lower(), []
                    fence_indent = len(indent)
                continue
            stripped = line.strip()
            if stripped.startswith(fence[0] * len(fence)) and stripped.strip(fence[0]) == "":
                blocks.append(Block(path, start, language, "\n".join(body) + "\n"))
                fence = None
                continue
            # List items indent their blocks; the commands themselves lose that indent.
            body.append(line[fence_indent:] if line[:fence_indent].strip() == "" else line)
    if fence is not None:
        raise ValueError("%s:%d: a block that is never closed" % (path, start))
    return blocks


def directive(block):
    """None to run the block, or the reason it is skipped. A malformed marker is an error."""
    first = block.text.lstrip("\n").split("\n", 1)[0]
    m = MARKER.match(first)
    if not m:
        return None
    s = SKIP.match(m.group(1))
    if not s:
        raise ValueError("%s:%d: unknown marker '%s' (write '# doc-test: skip (why)')"
                         % (block.path, block.line, first))
    return s.group(1)


def process_group_members(pgid):
    """Process ids of the live (not zombie) processes of a process group."""
    members = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rfind(")") + 2:].split()
        if fields[0] != "Z" and int(fields[2]) == pgid:
            members.append(int(entry))
    return members


def run_block(block, index, scratch, env):
    """Runs one block; None when it passed, else the reason with its output."""
    script = os.path.join(scratch, ".doc-block-%d.sh" % index)
    output = os.path.join(scratch, ".doc-block-%d.out" % index)
    with open(script, "w", encoding="utf-8") as f:
        f.write(block.text)
    # Output to a file, not a pipe: a process the block leaves behind must not hold the test up.
    with open(output, "w+b") as out:
        proc = subprocess.Popen(["bash", "-e", "-o", "pipefail", script], cwd=scratch, env=env,
                                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                start_new_session=True)
        problem = None
        try:
            status = proc.wait(timeout=BLOCK_SECONDS)
            if status != 0:
                problem = "exit status %d" % status
        except subprocess.TimeoutExpired:
            problem = "still running after %d s" % BLOCK_SECONDS
        deadline = time.monotonic() + LEFTOVER_SECONDS
        while process_group_members(proc.pid) and time.monotonic() < deadline:
            time.sleep(0.1)
        left = process_group_members(proc.pid)
        if left:
            if problem is None:
                problem = "left %d process(es) running: %s" % (len(left), ", ".join(
                    open("/proc/%d/cmdline" % pid, "rb").read().replace(b"\0", b" ")
                    .decode(errors="replace").strip() for pid in left if os.path.exists(
                        "/proc/%d/cmdline" % pid)))
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        proc.wait()
        if problem is None:
            return None
        out.seek(0)
        text = out.read().decode(errors="replace")
    return "%s\n--- block\n%s--- output\n%s" % (problem, block.text, text)


def environment(build, scratch):
    env = {k: v for k, v in os.environ.items() if not k.startswith("TAMRISK_")}
    env.pop("XDG_STATE_HOME", None)
    programs = [os.path.join(build, d) for d in ("queue", "host", "client")]
    env.update(HOME=scratch, TAMRISK_DATA_DIR=os.path.join(scratch, "data"),
               TAMRISK_PLUGIN_PATH=os.path.join(build, "node"),
               PATH=os.pathsep.join(programs + [os.environ.get("PATH", "/usr/bin:/bin")]))
    return env


def check_file(path, build, source):
    """Runs the blocks of one file; returns the list of failures."""
    name = os.path.relpath(path, source)
    try:
        blocks = [b for b in blocks_of(path) if b.language in RUNNABLE]
        plan = [(b, directive(b)) for b in blocks]
    except ValueError as e:
        return [str(e)]
    ran = skipped = 0
    scratch = tempfile.mkdtemp(prefix="tamrisk-doc-")
    try:
        os.symlink(os.path.join(source, "examples"), os.path.join(scratch, "examples"))
        env = environment(build, scratch)
        for index, (block, skip) in enumerate(plan):
            if skip is not None:
                skipped += 1
                continue
            problem = run_block(block, index, scratch, env)
            ran += 1
            if problem:
                return ["%s:%d: block failed: %s" % (name, block.line, problem)]
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print("%s: %d block(s) ran, %d skipped" % (name, ran, skipped))
    return []


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", required=True, help="the build folder")
    ap.add_argument("--source", required=True, help="the source tree")
    ap.add_argument("files", nargs="*", help="Markdown files (default: the documentation)")
    args = ap.parse_args()
    build, source = os.path.abspath(args.build), os.path.abspath(args.source)
    for program in ("queue/tamrisk-qm", "host/tamrisk-broker", "client/putget",
                    "node/libtamrisk.so"):
        if not os.path.exists(os.path.join(build, program)):
            print("FAILED: %s is missing from the build %s" % (program, build))
            return 1
    files = [os.path.abspath(f) for f in args.files] or (
        [os.path.join(source, "README.md")] +
        sorted(glob.glob(os.path.join(source, "docs", "*.md"))) +
        [os.path.join(source, "examples", "README.md")])
    failures = []
    readme = os.path.join(source, "README.md")
    if readme in files:
        with open(readme, encoding="utf-8") as f:
            lines = sum(1 for _ in f)
        if lines > README_MAX_LINES:
            failures.append("README.md: %d lines, more than %d: move detail to docs/"
                            % (lines, README_MAX_LINES))
    for path in files:
        failures += check_file(path, build, source)
    if failures:
        print("FAILED:\n" + "\n\n".join(failures))
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
