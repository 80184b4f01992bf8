"""The probe end to end through the installed module: cpuinfo files bind-mounted over
/proc/cpuinfo, and the kernel's memory query replaced by an LD_PRELOAD interposer."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from sysfs import SysfsTree

GiB = 1 << 30
RAM_GATE = 8_053_063_680  # 7.5 GiB
CPUINFO = Path(__file__).resolve().parent.parent / "fixtures" / "cpuinfo"

# The three results plus this process's online CPU count, which is what the
# hardware-concurrency fallback reports.
SCRIPT = textwrap.dedent(
    """
    import json, os, _orvel
    print(json.dumps({
        "facts": _orvel.detect_hw_facts(),
        "orvel": list(_orvel.detect_orvel()),
        "word": _orvel.detect_orvel_word(),
        "cpu_count": os.cpu_count(),
    }))
    """
)


def expected_orvel(ram_bytes: int, cpu_capped: bool) -> list[str]:
    """The tier with no graphics adapter, for the probed memory and the given CPU cap."""
    if ram_bytes < RAM_GATE:
        return ["Mini", "RAM < ~7.5GB"]
    reason = "no discrete GPU detected"
    if ram_bytes < 64 * GiB:
        reason += "; RAM cap applied"
    if cpu_capped:
        reason += "; CPU cap applied"
    return ["User", reason]


@pytest.fixture
def no_gpu_sys(tmp_path: Path) -> Path:
    """A sysfs tree with an empty DRM class directory, so the tier shows the CPU facts."""
    return SysfsTree(tmp_path / "sys").root


def probe_with_cpuinfo(namespace, cpuinfo: Path, sys_tree: Path) -> dict:
    done = namespace.run(SCRIPT, cpuinfo=cpuinfo, sys_tree=sys_tree)
    # A crash shows as a negative return code, an exception as a traceback.
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout)
    assert result["orvel"][0] == result["word"]
    return result


# Counted independently of the parser (awk and a Python one-off over these files):
# (file, physical_cores, logical_threads, CPU cap)
REAL_FILES = [
    ("128arm-2pa2n8cluster4co.cpuinfo", 0, 128, False),  # no topology lines
    ("16em64t-4s2c2t-offlines.cpuinfo", 8, 16, False),
    ("20em64t-hybrid-1p6c2t+2ca4co1t.cpuinfo", 14, 20, False),
    ("2arm-2c.cpuinfo", 0, 2, True),  # "Processor" model line is not an entry
    ("2pa-pcidomain32bits.cpuinfo", 2, 2, True),
    ("48amd64-4pa2n6c-sparse.cpuinfo", 24, 48, False),
    ("64amd64-4s2n4ca2co.cpuinfo", 32, 64, False),
    ("96em64t-4no4pa3ca2co.cpuinfo", 96, 96, False),
    ("nvidia-dgx-gb10.cpuinfo", 0, 20, False),  # no topology, 20 threads: above the cap
    ("offline-cpu0-node0.cpuinfo", 24, 24, False),
]


@pytest.mark.parametrize(("name", "cores", "threads", "cpu_capped"), REAL_FILES,
                         ids=[row[0] for row in REAL_FILES])
def test_real_cpuinfo(namespace, no_gpu_sys: Path, name: str, cores: int, threads: int,
                      cpu_capped: bool) -> None:
    result = probe_with_cpuinfo(namespace, CPUINFO / name, no_gpu_sys)
    facts = result["facts"]
    assert (facts["physical_cores"], facts["logical_threads"]) == (cores, threads)
    assert result["orvel"] == expected_orvel(facts["ram_bytes"], cpu_capped)


def block(physical: str, core: str) -> str:
    return f"processor\t: 0\nphysical id\t: {physical}\ncore id\t\t: {core}\n\n"


HW = -1  # logical_threads falls back to the hardware-concurrency value

# (content, physical_cores, logical_threads, CPU cap; None: capped when the fallback is < 12)
WRITTEN = {
    "four cores, two threads each": (
        "".join(block("0", str(core)) for core in (0, 1, 2, 3, 0, 1, 2, 3)).encode(), 4, 8, True),
    "processor lines only": (b"processor\t: 0\nprocessor\t: 1\nprocessor\t: 2\n", 0, 3, True),
    "thirteen processor lines only": (b"processor : 0\n" * 13, 0, 13, False),
    "empty file": (b"", 0, HW, None),
    "NUL bytes": (b"\0" * 65536, 0, HW, None),
    "binary garbage": (bytes(range(256)) * 64 + b"\xff:\xfe\n\x00:\x00\n", 0, HW, None),
    "binary around one valid block": (
        b"\x80\x81garbage:\xff\n" + block("0", "7").encode() + b"\xfe\x00 : \x00\n", 1, 1, True),
    "very long lines": (
        block("0", "1").encode() + b"x" * 4_000_000 + b"\n" + b"flags\t: " + b"a" * 4_000_000
        + b"\nprocessor\t: 1\nphysical id\t: 0\ncore id\t: 1" + b"9" * 100_000 + b"\n", 1, 2, True),
    "ids out of range": (
        (block("0", "2147483647")      # largest id: a pair
         + block("0", "2147483648")    # conversion fails: no pair
         + block("-1", "0")            # negative: no pair
         + block("0", "-2147483649")   # conversion fails: no pair
         + block("1", "0x10")          # leading 0 only: pair (1, 0)
         + block("99999999999999999999", "5")).encode(), 2, 6, True),
    "no trailing newline": (
        b"processor: 0\nphysical id: 0\ncore id: 0\n\nprocessor: 1\nphysical id: 0\ncore id: 1",
        2, 2, True),
}


@pytest.mark.parametrize("case", WRITTEN)
def test_written_cpuinfo(namespace, no_gpu_sys: Path, tmp_path: Path, case: str) -> None:
    content, cores, threads, cpu_capped = WRITTEN[case]
    cpuinfo = tmp_path / "cpuinfo"
    cpuinfo.write_bytes(content)
    result = probe_with_cpuinfo(namespace, cpuinfo, no_gpu_sys)
    facts = result["facts"]
    if threads == HW:
        threads = result["cpu_count"]
    if cpu_capped is None:
        cpu_capped = 1 <= threads < 12
    assert (facts["physical_cores"], facts["logical_threads"]) == (cores, threads)
    assert result["orvel"] == expected_orvel(facts["ram_bytes"], cpu_capped)


def run_with_fake_sysinfo(library: Path, mode: str | None) -> dict:
    env = dict(os.environ)
    env["LD_PRELOAD"] = ":".join(filter(None, [str(library), env.get("LD_PRELOAD")]))
    env.pop("ORVEL_FAKE_SYSINFO", None)
    if mode is not None:
        env["ORVEL_FAKE_SYSINFO"] = mode
    done = subprocess.run([sys.executable, "-c", SCRIPT], capture_output=True, text=True,
                          env=env, timeout=60)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


# (interposer setting, ram_bytes)
MEMORY_CASES = {
    "query fails": ("fail", 0),
    "16 GiB in 4 KiB units": ("totalram=4194304,mem_unit=4096", 16 * GiB),
    "2^63 from a product": (f"totalram={1 << 61},mem_unit=4", 1 << 63),
    "2^64 - 1": (f"totalram={(1 << 64) - 1},mem_unit=1", (1 << 64) - 1),
}


@pytest.mark.parametrize("case", MEMORY_CASES)
def test_memory_query(fake_sysinfo: Path, case: str) -> None:
    mode, ram_bytes = MEMORY_CASES[case]
    real = run_with_fake_sysinfo(fake_sysinfo, None)
    result = run_with_fake_sysinfo(fake_sysinfo, mode)
    facts = result["facts"]
    assert facts["ram_bytes"] == ram_bytes
    # Only the memory total moves; counts and graphics are probed as always.
    assert {**facts, "ram_bytes": 0} == {**real["facts"], "ram_bytes": 0}
    word, reason = result["orvel"]
    assert result["word"] == word
    if ram_bytes < RAM_GATE:
        assert (word, reason) == ("Mini", "RAM < ~7.5GB")
    else:
        assert word != "Mini"
        # A total that does not fit a signed 64-bit number is still above every cap.
        assert ("; RAM cap applied" in reason) is (ram_bytes < 64 * GiB)
