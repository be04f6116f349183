#!/usr/bin/env python3
"""scripts/demo.sh explains its own failure: with a UUID node setting that is no address, the flow
backs every request out and putget gets no reply; the demo must then show the flow host's logged
cause (TT_FAILED_TO_GET_MACHINE_HARDWARE_ADDRESS), not just putget's exit status."""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--source", required=True)
    args = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix="tamrisk-demo-failure-")
    try:
        env = dict(os.environ, TAMRISK_BUILD_DIR=args.build, TAMRISK_DEMO_SKIP_BUILD="1",
                   TAMRISK_DEMO_DATA_DIR=os.path.join(tmp, "demo"), TAMRISK_DEMO_TIMEOUT="3",
                   TAMRISK_UUID_NODE="no-such-address")
        r = subprocess.run(["bash", os.path.join(args.source, "scripts", "demo.sh")], env=env,
                           capture_output=True, text=True, timeout=120)
        problems = []
        if r.returncode != 1:
            problems.append("exit status %d, expected 1" % r.returncode)
        for text in ["demo: no reply on OUT1.Q within 3 s",
                     "the flow host logged",
                     "TT_FAILED_TO_GET_MACHINE_HARDWARE_ADDRESS"]:
            if text not in r.stderr:
                problems.append("'%s' missing from standard error" % text)
        if problems:
            print("FAILED: " + "; ".join(problems) + "\n--- stdout\n" + r.stdout +
                  "--- stderr\n" + r.stderr)
            return 1
        print("ok")
        return 0
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
