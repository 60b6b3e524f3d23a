"""Driver of bench/profile.sh: builds W1 (or another workload), then calls
the module in a loop with the profiler switched on only during the calls.

    profile_w1.py --n N --calls K [--workload W1] [--perf-control CTL,ACK | --callgrind]

With KESTREL_PROFILE_MODULE_DIR set, _kestrel_core is imported from that
folder (profile.sh's build with debug information) instead of .venv.

--perf-control: FIFOs of `perf --control fifo:CTL,ACK -D -1`; the driver
writes "enable" before the loop and "disable" after it.
--callgrind: toggles callgrind's collection (valgrind --collect-atstart=no)
through the benchmark's floor extension.
"""

from __future__ import annotations

import argparse
import os
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import contenders  # noqa: E402
import workloads  # noqa: E402


class PerfControl:
    """Enables and disables perf's events through its control FIFOs."""

    def __init__(self, spec: str) -> None:
        ctl, ack = spec.split(",")
        self.ctl = open(ctl, "w")
        self.ack = open(ack)

    def send(self, command: str) -> None:
        self.ctl.write(command + "\n")
        self.ctl.flush()
        self.ack.readline()


def main(argv: list[str]) -> int:
    p = argparse.ArgumentParser()
    p.add_argument("--n", type=int, default=1_000_000)
    p.add_argument("--calls", type=int, default=20)
    p.add_argument("--perf-control")
    p.add_argument("--callgrind", action="store_true")
    p.add_argument("--workload", default="W1", choices=sorted(workloads.BUILDERS))
    p.add_argument("--floor", action="store_true", help="profile the floor extension instead")
    args = p.parse_args(argv)
    if os.environ.get("KESTREL_PROFILE_MODULE_DIR"):
        sys.path.insert(0, os.environ["KESTREL_PROFILE_MODULE_DIR"])
    mod, where = contenders.load_kestrel()
    if mod is None:
        print(where, file=sys.stderr)
        return 1
    wl = workloads.BUILDERS[args.workload](args.n)
    if args.floor:
        call, where = contenders.make_floor(contenders.load_floor(), wl), "floor"
    else:
        call = contenders.make_kestrel(mod, wl)
    call()  # warm: first-call effects are not what the profile is for
    perf = PerfControl(args.perf_control) if args.perf_control else None
    floor = contenders.load_floor() if args.callgrind else None
    elapsed = 0.0
    for _ in range(args.calls):
        # On only during the call: freeing the result list afterwards is
        # the caller's cost, not the module's.
        if perf:
            perf.send("enable")
        if floor:
            floor.toggle_collect()
        t0 = time.perf_counter()
        result = call()
        elapsed += time.perf_counter() - t0
        if floor:
            floor.toggle_collect()
        if perf:
            perf.send("disable")
        del result
    print(f"profile: {args.calls} calls on {args.workload} n={args.n:,}: "
          f"{elapsed / args.calls / args.n * 1e9:.1f} ns per item ({where})", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
