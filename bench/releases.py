"""`import orvel` and one probe, `_orvel.detect_orvel()`, on each shipped release's
wheel in that release's own interpreter, side by side.

    python bench/releases.py [--rounds N] [--seconds S] RELEASE=LAUNCHER SITE ...

LAUNCHER runs the release's interpreter with the arguments it is given; SITE is the
directory (as that interpreter sees it) holding the release's wheel unpacked. Each round
starts every interpreter twice, round-robin, in fresh processes, after one start of each
that is not kept. The import is timed by the interpreter's own `-X importtime` (the
cumulative time of `orvel`): first as the first import from its directory, which makes
the import system's finder of that directory too (as `import orvel` does in a venv of
3.12 or later, whose site-packages nothing was imported from at start-up), then one probe
per call over batches of S seconds; the second start makes the finders of every path
entry first (as any earlier import from the directory would have) and times orvel's own
import alone. The table shows the medians over the rounds.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys

# Run in each interpreter: argv[1] is the site directory, argv[2] the batch length, 0 for
# no probe, in which case the finders are made before the import.
MEASURE = """
import importlib.machinery, json, sys, time
sys.path.insert(0, sys.argv[1])
seconds = float(sys.argv[2])
if seconds == 0:
    importlib.machinery.PathFinder.find_spec("orvel-bench-no-such-module")
import orvel
import _orvel
assert _orvel.__file__.startswith(sys.argv[1]), _orvel.__file__
if seconds == 0:
    print(json.dumps({}))
    sys.exit()
_orvel.detect_orvel()
n = 1
while True:
    start = time.perf_counter_ns()
    for _ in range(n):
        _orvel.detect_orvel()
    elapsed = time.perf_counter_ns() - start
    if elapsed >= seconds * 1e9:
        break
    n *= 2
print(json.dumps({"version": sys.version.split()[0], "probe_ns": elapsed / n}))
"""


def import_us(importtime: str) -> float:
    """The cumulative microseconds of `orvel` in `-X importtime`'s report."""
    for line in importtime.splitlines():
        parts = [p.strip() for p in line.removeprefix("import time:").split("|")]
        if len(parts) == 3 and parts[2] == "orvel":
            return float(parts[1])
    raise RuntimeError(f"no line for orvel in -X importtime's report:\n{importtime}")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--seconds", type=float, default=0.1, help="length of one timed batch")
    parser.add_argument("--sizes", help=argparse.SUPPRESS)  # bench/run.py's, which scripts/bench passes on
    parser.add_argument("interpreters", nargs="+", metavar="RELEASE=LAUNCHER SITE")
    args = parser.parse_args()
    if len(args.interpreters) % 2:
        parser.error("each RELEASE=LAUNCHER needs its SITE")
    pairs = list(zip(args.interpreters[::2], args.interpreters[1::2]))
    runs: dict[str, list[dict[str, float]]] = {}
    # The package's bytecode is written once and read after, as an installed package's is.
    env = {name: value for name, value in os.environ.items() if name != "PYTHONDONTWRITEBYTECODE"}
    # One start of each, not kept, writes the package's bytecode beside it.
    for round_ in range(-1, args.rounds):
        print(f"releases: round {round_ + 1}/{args.rounds}" if round_ >= 0 else "releases: warm-up", file=sys.stderr)
        for spec, site in pairs:
            release, launcher = spec.split("=", 1)
            result: dict[str, float] = {}
            for seconds, key in ((args.seconds, "import_us"), (0, "own_us")):
                done = subprocess.run([launcher, "-X", "importtime", "-c", MEASURE, site, str(seconds)],
                                      capture_output=True, text=True, timeout=300, env=env)
                if done.returncode != 0:
                    print(f"{release}: {done.stderr.strip()}", file=sys.stderr)
                    return 1
                result.update(json.loads(done.stdout), **{key: import_us(done.stderr)})
            if round_ >= 0:
                runs.setdefault(release, []).append(result)

    print(f"\nEach release's wheel in its own interpreter, {args.rounds} rounds, medians:\n")
    print("| release | interpreter | `import orvel` | with the finders made | `_orvel.detect_orvel()` |")
    print("|---|---|---:|---:|---:|")
    for release, results in runs.items():
        imported = statistics.median(r["import_us"] for r in results)
        own = statistics.median(r["own_us"] for r in results)
        probe = statistics.median(r["probe_ns"] for r in results)
        print(f"| {release} | {results[0]['version']} | {imported:,.0f} µs | {own:,.0f} µs | {probe / 1e3:,.2f} µs |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
