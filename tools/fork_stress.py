#!/usr/bin/env python3
"""Forks over and over while two threads start and close ThreadedDispatcher
readers, and counts the children that never end (a native backtrace of each
is printed when gdb is there). Half of the children end by sys.exit, half by
os._exit.

    python tools/fork_stress.py [FORKS]
"""

import os
import shutil
import sys
import textwrap
import threading
import time

from vestrel import _testing
from vestrel.utils.corvane.corvane import ThreadedDispatcher

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))
from exit_matrix import FORK_CHURNS  # noqa: E402  (the exit matrix's own churn)


def main():
    forks = int(sys.argv[1]) if len(sys.argv) > 1 else 3000
    stop = threading.Event()
    scope = {"stop": stop, "ThreadedDispatcher": ThreadedDispatcher, "_testing": _testing}
    exec(textwrap.dedent(FORK_CHURNS["readers-end"]), scope)
    churn = scope["churn"]

    churners = [threading.Thread(target=churn) for _ in range(2)]
    for t in churners:
        t.start()
    hung = 0
    try:
        for i in range(forks):
            time.sleep(0.002)
            pid = os.fork()
            if pid == 0:
                if i % 2:
                    os._exit(0)
                stop.set()
                sys.exit(0)
            deadline = time.monotonic() + 10
            while not os.waitpid(pid, os.WNOHANG)[0]:
                if time.monotonic() > deadline:
                    hung += 1
                    if shutil.which("gdb"):
                        os.system(f"gdb -p {pid} -batch -ex bt 2>/dev/null | grep '^#'")
                    os.kill(pid, 9)
                    os.waitpid(pid, 0)
                    break
                time.sleep(0.002)
    finally:
        stop.set()
        for t in churners:
            t.join(30)
    print(f"Python {sys.version.split()[0]}: {hung} of {forks} children never ended")
    return 1 if hung else 0


if __name__ == "__main__":
    sys.exit(main())
