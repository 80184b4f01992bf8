"""The arm64 program under user-mode emulation prints what the x86-64 program prints:
its version, every format on recorded facts, a sample of the tier grid, and the probe of
ARM machines' cpuinfo files in a private mount namespace."""

from __future__ import annotations

import json
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from conftest import TESTS, VERSION, Namespace, format_names, load_grid, run
from sysfs import SysfsTree

FIXTURES = TESTS / "fixtures"
GRID = load_grid()
# Every format and the explanation of each that has one.
OUTPUTS = [["--format", name] for name in ("text", "json", "word", "prometheus", "nfd")] + [
    ["--explain"], ["--explain", "--format", "json"]]


def test_version(native: list[str], arm64: list[str]) -> None:
    assert run(arm64, "--version") == run(native, "--version")
    assert run(arm64, "--version").text == f"orvel {VERSION}\n"


def test_the_outputs_list_every_format(native: list[str]) -> None:
    assert sorted(args[1] for args in OUTPUTS if args[0] == "--format") == sorted(format_names(native))


def test_every_format_on_recorded_facts(native: list[str], arm64: list[str], tmp_path: Path) -> None:
    # The grid's corners: all zero, the largest values, and odd kinds and counts.
    records = [GRID[0], GRID[-1], GRID[len(GRID) // 3], GRID[(2 * len(GRID)) // 3]]
    for n, record in enumerate(records):
        path = tmp_path / f"{n}.json"
        path.write_text(json.dumps(record))
        for args in OUTPUTS:
            expected = run(native, "--facts", str(path), *args)
            assert expected.status == 0, expected.err
            assert run(arm64, "--facts", str(path), *args) == expected, (record, args)
    # Standard input, a failure and a usage error take the same way.
    assert run(arm64, "--facts", "-", stdin=b"{}") == run(native, "--facts", "-", stdin=b"{}")
    missing = str(tmp_path / "missing" / "orvel.prom")
    assert run(arm64, "--output", missing) == run(native, "--output", missing)
    assert run(arm64, "--bogus") == run(native, "--bogus")


# Both programs over many records, in one driver process: the emulator's start-up is the
# cost of each run, so the sample is every 601st record of the grid (about 200).
OVER_THE_GRID = textwrap.dedent(
    """
    import json, subprocess, sys
    from concurrent.futures import ThreadPoolExecutor
    programs, paths = json.loads(sys.argv[1])
    def both(path):
        return [subprocess.run(p + ["--facts", path, "--format", "json"], capture_output=True).stdout.decode()
                for p in programs]
    with ThreadPoolExecutor(max_workers=2) as pool:
        print(json.dumps(list(pool.map(both, paths))))
    """
)


def test_a_sample_of_the_grid(native: list[str], arm64: list[str], tmp_path: Path) -> None:
    sample = GRID[::601]
    paths = []
    for n, record in enumerate(sample):
        path = tmp_path / f"{n}.json"
        path.write_text(json.dumps(record))
        paths.append(str(path))
    done = subprocess.run([sys.executable, "-c", OVER_THE_GRID, json.dumps([[native, arm64], paths])],
                          capture_output=True, text=True, timeout=900)
    assert done.returncode == 0, done.stderr
    results = json.loads(done.stdout)
    tiers = set()
    for record, (x86_64, aarch64) in zip(sample, results):
        assert aarch64 == x86_64 and json.loads(x86_64)["facts"] == record, record
        tiers.add(json.loads(x86_64)["tier"])
    assert len(tiers) == 5, tiers  # the sample reaches every tier


# Runs each program with each argument list inside the namespace; prints the results.
INSIDE = textwrap.dedent(
    """
    import json, subprocess
    programs, arg_lists = json.loads(REQUEST)
    print(json.dumps([[[p.returncode, p.stdout.decode(), p.stderr.decode()]
                       for p in (subprocess.run(program + args, capture_output=True) for program in programs)]
                      for args in arg_lists]))
    """
)


@pytest.mark.parametrize("cpuinfo", ["128arm-2pa2n8cluster4co.cpuinfo", "nvidia-dgx-gb10.cpuinfo", "2arm-2c.cpuinfo"])
def test_the_probe_of_arm_machines(namespace: Namespace, native: list[str], arm64: list[str], cpuinfo: str,
                                   tmp_path: Path) -> None:
    tree = SysfsTree(tmp_path / "sys")
    tree.add_card("card0", vendor="0x1002\n", device="0x73bf\n", vram="8589934592\n")
    request = json.dumps([[native, arm64], OUTPUTS])
    done = namespace.run(f"REQUEST = {request!r}\n" + INSIDE, cpuinfo=FIXTURES / "cpuinfo" / cpuinfo,
                         sys_tree=tree.root)
    assert done.returncode == 0, done.stderr
    for args, (x86_64, aarch64) in zip(OUTPUTS, json.loads(done.stdout)):
        assert x86_64[0] == 0, (args, x86_64)
        assert aarch64 == x86_64, args
    facts = json.loads(json.loads(done.stdout)[OUTPUTS.index(["--format", "json"])][0][1])["facts"]
    assert facts["vram_bytes"] == 8 << 30  # the fixture's card, not this machine's
