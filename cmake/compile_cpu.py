#!/usr/bin/env python3
"""Compile CPU per object.

As a compiler launcher (CMAKE_CXX_COMPILER_LAUNCHER):
    compile_cpu.py run LOG compiler args...
runs the compiler and appends one line to LOG: user seconds, system seconds,
wall seconds and the object named by -o. The CPU comes from the child's own
resource usage, so it stays true on a loaded machine where wall time does not.

As a report:
    compile_cpu.py report LOG [--top N] [--base OTHER_LOG]
prints the objects heaviest first with the sum; with --base, the same
objects side by side with an earlier log.

As a summary of several trees:
    compile_cpu.py summary LINES NAME=LOG...
prints each tree's total, their sum, and the sum per 1,000 of the LINES of
C++ the trees were built from.
"""
import os
import sys
import time


def run(log, argv):
    start = time.monotonic()
    pid = os.fork()
    if pid == 0:
        try:
            os.execvp(argv[0], argv)
        except OSError as e:
            print(f"compile_cpu: {argv[0]}: {e}", file=sys.stderr)
            os._exit(127)
    _, status, usage = os.wait4(pid, 0)
    wall = time.monotonic() - start
    out = "?"
    for i, a in enumerate(argv):
        if a == "-o" and i + 1 < len(argv):
            out = argv[i + 1]
    line = f"{usage.ru_utime:.3f}\t{usage.ru_stime:.3f}\t{wall:.3f}\t{out}\n"
    # One write per line in append mode: parallel compilers do not interleave.
    fd = os.open(log, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        os.write(fd, line.encode())
    finally:
        os.close(fd)
    return os.waitstatus_to_exitcode(status)


def load(log):
    # The last line per object wins: a rebuilt object replaces its earlier time.
    cpu = {}
    with open(log) as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) != 4:
                continue
            cpu[parts[3]] = float(parts[0]) + float(parts[1])
    return cpu


def report(args):
    log, top, base = args[0], 40, None
    rest = args[1:]
    while rest:
        if rest[0] == "--top" and len(rest) > 1:
            top, rest = int(rest[1]), rest[2:]
        elif rest[0] == "--base" and len(rest) > 1:
            base, rest = rest[1], rest[2:]
        else:
            sys.exit(f"compile_cpu: unknown argument {rest[0]}")
    cpu = load(log)
    rows = sorted(cpu.items(), key=lambda kv: -kv[1])
    total = sum(cpu.values())
    tests = sum(v for k, v in cpu.items() if k.endswith("_test.cpp.o"))
    if base:
        old = load(base)
        print(f"{'cpu s':>9} {'base s':>9}  object")
        for name, sec in rows[:top]:
            was = old.get(name)
            print(f"{sec:9.1f} {was if was is not None else float('nan'):9.1f}  {name}")
        old_total = sum(old.values())
        both = cpu.keys() & old.keys()
        now_both = sum(cpu[k] for k in both)
        old_both = sum(old[k] for k in both)
        print(f"total {total:.0f} s over {len(cpu)} objects; base {old_total:.0f} s over {len(old)} objects;"
              f" ratio {total / old_total if old_total else float('nan'):.3f}")
        # Objects split, added or removed count only in the totals above.
        print(f"objects in both: {len(both)}, {now_both:.0f} s against {old_both:.0f} s;"
              f" ratio {now_both / old_both if old_both else float('nan'):.3f}")
    else:
        print(f"{'cpu s':>9} {'share':>6}  object")
        for name, sec in rows[:top]:
            print(f"{sec:9.1f} {100 * sec / total if total else 0:5.1f}%  {name}")
        print(f"total {total:.0f} s over {len(cpu)} objects ({tests:.0f} s in test files);"
              f" heaviest {rows[0][1] if rows else 0:.1f} s")


def summary(args):
    lines, trees = int(args[0]), args[1:]
    total = 0.0
    for tree in trees:
        name, _, log = tree.partition("=")
        try:
            cpu = load(log)
        except OSError as e:
            sys.exit(f"compile_cpu: {name}: {e}")
        sec = sum(cpu.values())
        total += sec
        print(f"{name}: {sec:.0f} s over {len(cpu)} objects")
    per = 1000 * total / lines if lines else float("nan")
    print(f"compile cpu: {total:.0f} s; {lines} lines of C++; {per:.1f} s per 1,000 lines")


def main():
    if len(sys.argv) >= 4 and sys.argv[1] == "run":
        sys.exit(run(sys.argv[2], sys.argv[3:]))
    if len(sys.argv) >= 3 and sys.argv[1] == "report":
        report(sys.argv[2:])
        return
    if len(sys.argv) >= 4 and sys.argv[1] == "summary":
        summary(sys.argv[2:])
        return
    sys.exit(__doc__)


if __name__ == "__main__":
    main()
