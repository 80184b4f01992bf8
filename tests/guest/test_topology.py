"""The CPU topology of the booted guest, two sockets of one core of two threads: the
physical cores and logical threads both commands and the package report are what the
kernel's cpuinfo says, and what lscpu -p makes of the kernel's topology files."""

from __future__ import annotations

import json
from pathlib import Path

from conftest import must


def cpuinfo_topology() -> tuple[int, int]:
    """(distinct physical id and core id pairs, processor entries) of /proc/cpuinfo."""
    cores, threads, fields = set(), 0, {}
    for block in Path("/proc/cpuinfo").read_text().strip().split("\n\n"):
        fields = dict(line.split(":", 1) for line in block.splitlines() if ":" in line)
        fields = {key.strip(): value.strip() for key, value in fields.items()}
        threads += "processor" in fields
        cores.add((fields["physical id"], fields["core id"]))
    return len(cores), threads


def test_cores_and_threads_are_the_kernels(commands) -> None:
    cores, threads = cpuinfo_topology()
    assert (cores, threads) == (2, 4)
    rows = [line.split(",") for line in must(["lscpu", "-p=CPU,CORE,SOCKET"]).splitlines() if not line.startswith("#")]
    assert len(rows) == threads and len({(socket, core) for _cpu, core, socket in rows}) == cores
    assert len({socket for _cpu, _core, socket in rows}) == 2
    for argv in commands.values():
        facts = json.loads(must([*argv, "--json"]))["facts"]
        assert (facts["physical_cores"], facts["logical_threads"]) == (cores, threads)
    import orvel
    facts = orvel.detect_hw_facts()
    assert (facts["physical_cores"], facts["logical_threads"]) == (cores, threads)
