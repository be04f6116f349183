#!/usr/bin/env python3
"""Installs the build into a temporary prefix, builds the sample node of examples/nodes against
that prefix alone, runs its own test (on the installed node test helper), and runs it in a flow with UuidCreateNode through the installed tamrisk-broker,
which finds both plug-ins in its default plug-in folder.

    install_test.py --build BUILD_DIR --source SOURCE_DIR --version VERSION [--generator G]
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))
import support  # noqa: E402

UUID_V1 = "[0-9a-f]{8}-[0-9a-f]{4}-1[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"


def run(args, env=None, timeout=600, expect_rc=0):
    result = subprocess.run(args, capture_output=True, text=True,
                            timeout=support.deadline(timeout), env=env)
    if expect_rc is not None and result.returncode != expect_rc:
        sys.exit("%s ended with %d (expected %d):\n%s%s" % (" ".join(args), result.returncode,
                                                          expect_rc, result.stdout, result.stderr))
    return result


def check(condition, what):
    if not condition:
        sys.exit("FAILED: " + what)


def build_sample_node(args, tmp, prefix):
    # A copy outside the source tree, so that nothing can reach the tree's headers.
    src = os.path.join(tmp, "node-src")
    shutil.copytree(os.path.join(args.source, "examples", "nodes"), src)
    build = os.path.join(tmp, "node-build")
    configure = ["cmake", "-S", src, "-B", build, "-DCMAKE_PREFIX_PATH=" + prefix,
                 "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON", "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                 "-DCMAKE_CXX_FLAGS=-Wall -Wextra -Werror"]
    if args.generator:
        configure += ["-G", args.generator]
    run(configure)
    run(["cmake", "--build", build])
    with open(os.path.join(build, "compile_commands.json")) as f:
        commands = " ".join(entry["command"] for entry in json.load(f))
    for tree in (os.path.realpath(args.source), os.path.realpath(args.build)):
        check(tree not in commands, "the sample node's compile line names %s:\n%s" % (tree, commands))
    # Its own test, on the installed node test helper.
    tested = run(["ctest", "--test-dir", build, "--output-on-failure"]).stdout
    check("tests failed out of 1" in tested and "100% tests passed" in tested,
          "the sample node's test ran and passed:\n" + tested)
    run(["cmake", "--install", build])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--generator", default="")
    args = parser.parse_args()

    guard = support.Guard()
    tmp = tempfile.mkdtemp(prefix="tamrisk-install-")
    host = None
    try:
        prefix = os.path.join(tmp, "prefix")
        run(["cmake", "--install", args.build, "--prefix", prefix])
        bindir = os.path.join(prefix, "bin")
        for program in ("tamrisk-broker", "tamrisk-qm", "putget"):
            out = run([os.path.join(bindir, program), "--version"]).stdout.strip()
            check(out == program + " " + args.version, "%s --version printed %r" % (program, out))
        plugin_dir = os.path.join(prefix, "lib", "tamrisk", "plugins")
        check(os.path.isfile(os.path.join(plugin_dir, "libtamrisk.so")), "libtamrisk.so installed")
        if shutil.which("pkg-config"):
            env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(prefix, "lib", "pkgconfig"))
            cflags = run(["pkg-config", "--cflags", "tamrisk"], env=env).stdout.split()
            check(any(os.path.isfile(os.path.join(f[2:], "tamrisk", "plugin_api.h"))
                      for f in cflags if f.startswith("-I")), "pkg-config --cflags: %s" % cflags)

        build_sample_node(args, tmp, prefix)
        check(os.path.isfile(os.path.join(plugin_dir, "libappend_element_node.so")),
              "the sample node installs into the plug-in folder")

        env = dict(os.environ, TAMRISK_DATA_DIR=os.path.join(tmp, "data"))
        env.pop("TAMRISK_PLUGIN_PATH", None)
        qm = os.path.join(bindir, "tamrisk-qm")
        run([qm, "create", "NT_QM"], env=env)
        for queue in ("I1.Q", "OUT1.Q", "FAIL.Q"):
            run([qm, "define", "NT_QM", queue], env=env)
        # The flow file lies in a folder of its own: no plug-in beside it to fall back on.
        flow = os.path.join(tmp, "flow", "sample-flow.json")
        os.makedirs(os.path.dirname(flow))
        shutil.copy(os.path.join(args.source, "examples", "nodes", "append-element-flow.json"),
                    flow)
        broker = os.path.join(bindir, "tamrisk-broker")

        # TAMRISK_PLUGIN_PATH still comes first: a file there of the same name is the one loaded.
        override = os.path.join(tmp, "override")
        os.makedirs(override)
        with open(os.path.join(override, "libtamrisk.so"), "w") as f:
            f.write("not a library\n")
        refused = run([broker, "run", flow], env=dict(env, TAMRISK_PLUGIN_PATH=override),
                      expect_rc=2)
        check(override in refused.stderr, "TAMRISK_PLUGIN_PATH overrides: %s" % refused.stderr)

        out_file = os.path.join(tmp, "broker.out")
        host = subprocess.Popen([broker, "run", flow, "--log", os.path.join(tmp, "broker.log")],
                                stdout=open(out_file, "w"), stderr=subprocess.STDOUT, env=env)
        deadline = time.time() + support.deadline(30)
        while " running on " not in open(out_file).read():
            check(host.poll() is None, "the host ended: " + open(out_file).read())
            check(time.time() < deadline, "the host did not start: " + open(out_file).read())
            time.sleep(0.05)
        reply = run([os.path.join(bindir, "putget")], env=env).stderr
        body = re.search(r"Modified message is:\n'(.*)'\n", reply)
        check(body is not None, "putget printed no reply: " + reply)
        check(re.fullmatch("<message><uuid>%s</uuid><checkedBy>sample</checkedBy></message>"
                           % UUID_V1, body.group(1)) is not None,
              "reply stamped by both nodes: " + body.group(1))
        host.terminate()
        check(host.wait(support.deadline(30)) == 0, "the host stopped cleanly: " + open(out_file).read())
        host = None
        print("installed tree: programs, sample node and flow work")
    finally:
        if host is not None:
            host.kill()
            host.wait()
        shutil.rmtree(tmp, ignore_errors=True)
        guard.disarm()


if __name__ == "__main__":
    main()
