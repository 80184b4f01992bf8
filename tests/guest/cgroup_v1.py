"""Cgroup v1 hierarchies mounted by the guest tests, in the guest booted without systemd.
A controller is in one v1 hierarchy at a time, and a memory hierarchy outlives its
unmounting while page cache stays charged to its groups: each way of mounting the
controllers gets a boot of its own."""

from __future__ import annotations

import subprocess
from collections.abc import Callable, Iterator
from pathlib import Path

import pytest

from conftest import CGROUP, join, views, write

APART = {"memory": "memory", "cpu,cpuacct": "cpu,cpuacct"}
TOGETHER = {"cpu,cpuacct,memory": "cpu,cpuacct,memory"}


def mount_v1(hierarchies: dict[str, str], *, with_v2: bool) -> None:
    # Each mount with a source of its own: mount(8) refuses a second of the same source.
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=755", "cgroup-tmpfs", str(CGROUP)], check=True)
    for directory, controllers in hierarchies.items():
        (CGROUP / directory).mkdir()
        done = subprocess.run(["mount", "-t", "cgroup", "-o", controllers, directory, str(CGROUP / directory)],
                              capture_output=True, text=True)
        assert done.returncode == 0, done.stderr
    if with_v2:
        (CGROUP / "unified").mkdir()
        subprocess.run(["mount", "-t", "cgroup2", "unified", str(CGROUP / "unified")], check=True)


@pytest.fixture
def hierarchy() -> Iterator[Callable[..., None]]:
    made: list[Path] = []

    def make(hierarchies: dict[str, str], groups: dict[str, dict[str, str]], *, with_v2: bool = True) -> None:
        mount_v1(hierarchies, with_v2=with_v2)
        for relative in sorted(groups, key=lambda p: p.count("/")):
            group = CGROUP / relative
            group.mkdir()
            made.append(group)
            for name, value in groups[relative].items():
                write(group / name, value)

    yield make
    for group in reversed(made):
        group.rmdir()
    subprocess.run(["umount", "-R", str(CGROUP)], check=True)


def limited(hierarchies: dict[str, str], top: str, memory: int, quota_us: int) -> dict[str, dict[str, str]]:
    """A group TOP with a leaf under it in each hierarchy, the limits on TOP."""
    groups: dict[str, dict[str, str]] = {}
    for directory in hierarchies:
        values = {}
        if "memory" in directory:
            values["memory.limit_in_bytes"] = str(memory)
        if "cpu," in directory:
            values.update({"cpu.cfs_period_us": "100000", "cpu.cfs_quota_us": str(quota_us)})
        groups[f"{directory}/{top}"] = values
        groups[f"{directory}/{top}/leaf"] = {}
    return groups


def check_a_parents_limits(make: Callable[..., None], commands: dict[str, list[str]], hierarchies: dict[str, str],
                           memory: int, quota_us: int, expected: tuple[float, int, int]) -> None:
    """Limits on a group bind the leaf under it, in every hierarchy given."""
    quota, threads, cores = expected
    make(hierarchies, limited(hierarchies, "orvel", memory, quota_us))
    prelude = join(*(CGROUP / directory / "orvel" / "leaf" for directory in hierarchies))
    for view in views(commands, prelude):
        assert view.limits == {"memory_bytes": memory, "cpu_quota": quota, "cpus_allowed": 4,
                               "cgroup": "v1", "cgroup_path": "/orvel/leaf"}
        assert view.facts["ram_bytes"] == memory
        assert (view.facts["logical_threads"], view.facts["physical_cores"]) == (threads, cores)
