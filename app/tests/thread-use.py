#!/usr/bin/python3
"""What the threads of some processes did over a window: processor time
(utime + stime from /proc/PID/task/TID/stat) and wake-ups (voluntary and
involuntary context switches from /proc/PID/task/TID/status), per thread.

    thread-use.py SECONDS NAME=PID [NAME=PID ...]

Prints one line per thread that ran or woke in the window (a wake-up is a
voluntary context switch: the thread slept and was woken), then one per
process with its share of a core, and last a line "busiest NAME N" per
process with the wake-ups a second of its most wakeful thread: a PipeWire
data thread wakes at the graph's rate (47 a second at 1,024 frames) while
audio flows.
"""
import os
import sys
import time

HZ = os.sysconf("SC_CLK_TCK")


def threads(pid):
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                stat = f.read()
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                status = f.read()
        except OSError:
            continue  # ended meanwhile
        comm = stat[stat.index("(") + 1 : stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2 :].split()
        ticks = int(fields[11]) + int(fields[12])  # utime, stime
        switches = sum(int(line.split()[1]) for line in status.splitlines() if line.startswith("voluntary_ctxt_switches:"))
        out[tid] = (comm, ticks, switches)
    return out


def main():
    seconds = float(sys.argv[1])
    processes = [a.split("=", 1) for a in sys.argv[2:]]
    before = {name: threads(pid) for name, pid in processes}
    start = time.monotonic()
    time.sleep(seconds)
    elapsed = time.monotonic() - start
    after = {name: threads(pid) for name, pid in processes}
    for name, _ in processes:
        total = 0
        busiest = 0
        for tid, (comm, ticks, switches) in sorted(after[name].items(), key=lambda t: t[1][0]):
            _, ticks0, switches0 = before[name].get(tid, (comm, 0, 0))
            used, woke = ticks - ticks0, switches - switches0
            total += used
            busiest = max(busiest, woke)
            if used or woke:
                print(f"{name} thread {comm} ({tid}): {100 * used / HZ / elapsed:.2f}% of a core, {woke} wake-ups "
                      f"({woke / elapsed:.1f} a second)")
        print(f"{name}: {100 * total / HZ / elapsed:.2f}% of a core over {elapsed:.0f} s")
        print(f"busiest {name} {busiest / elapsed:.1f}")


main()
