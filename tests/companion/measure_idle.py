#!/usr/bin/env python3
"""Measures an idle pellora64: CPU share of one core, memory, and how soon it ends after its
parent does.

    tests/companion/measure_idle.py PROGRAM [SECONDS]

PROGRAM is build/<kind>/bin/pellora64 (which joins the product's exchange) or the test build
pellora64_under_test (which gets exchange names of its own, removed afterwards). The parent is a
`sleep` process ended with SIGKILL after the measurement.
"""
import os
import subprocess
import sys
import time


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def status_lines(pid, names):
    return [line.strip() for line in open(f"/proc/{pid}/status") if line.split(":")[0] in names]


def main():
    program = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 60.0
    suffix = f"-measure-{os.getpid()}"
    environment = dict(os.environ,
                       PELLORA_TEST_IPC_MUTEX="PelloraIPCMutex" + suffix,
                       PELLORA_TEST_IPC_SHARED_MEMORY="PelloraIPCSharedMemory" + suffix)
    parent = subprocess.Popen(["sleep", "100000"])
    companion = subprocess.Popen([program, "/pid", str(parent.pid)], env=environment,
                                 stderr=subprocess.DEVNULL)
    try:
        time.sleep(1.0)
        cpu_start, wall_start = cpu_seconds(companion.pid), time.monotonic()
        time.sleep(seconds)
        cpu_end, wall_end = cpu_seconds(companion.pid), time.monotonic()
        share = 100.0 * (cpu_end - cpu_start) / (wall_end - wall_start)
        print(f"idle CPU: {share:.3f}% of one core over {wall_end - wall_start:.0f} s")
        for line in status_lines(companion.pid, ("VmRSS", "VmHWM", "Threads")):
            print(line)
        parent.kill()
        ended = time.monotonic()
        companion.wait(timeout=30)
        print(f"ended {1000.0 * (time.monotonic() - ended):.1f} ms after its parent, exit code {companion.returncode}")
    finally:
        for process in (parent, companion):
            if process.poll() is None:
                process.kill()
                process.wait()
        for name in ("PelloraIPCMutex", "PelloraIPCSharedMemory"):
            try:
                # The companion's object names carry the effective user id.
                os.unlink(f"/dev/shm/{name}{suffix}-uid{os.geteuid()}")
            except FileNotFoundError:
                pass


if __name__ == "__main__":
    main()
