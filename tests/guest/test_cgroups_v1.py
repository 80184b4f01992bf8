"""The view under limits on cgroup v1, in the guest booted without systemd, where no
hierarchy is mounted until these tests mount one: the controllers apart beside an empty
v2 (the hybrid layout), the controllers together in one hierarchy, and Docker's layout,
where a container sees only its own group of each hierarchy, bind-mounted."""

from __future__ import annotations

import subprocess
import time
from collections.abc import Callable, Iterator
from pathlib import Path

import pytest

from conftest import CGROUP, MiB, join, views, write

APART = {"memory": "memory", "cpu,cpuacct": "cpu,cpuacct"}
TOGETHER = {"cpu,cpuacct,memory": "cpu,cpuacct,memory"}


def mount_v1(hierarchies: dict[str, str], *, with_v2: bool) -> None:
    # Each mount with a source of its own: mount(8) refuses a second of the same source.
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=755", "cgroup-tmpfs", str(CGROUP)], check=True)
    for directory, controllers in hierarchies.items():
        (CGROUP / directory).mkdir()
        # A hierarchy just unmounted frees its controllers a moment later.
        for _ in range(100):
            done = subprocess.run(["mount", "-t", "cgroup", "-o", controllers, directory, str(CGROUP / directory)],
                                  capture_output=True, text=True)
            if done.returncode == 0:
                break
            time.sleep(0.1)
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


# hierarchies, memory limit, quota in µs of 100,000; cpu_quota, threads, cores.
CASES = {
    "apart beside an empty v2": (APART, 512 * MiB, 150000, 1.5, 2, 2),
    "together": (TOGETHER, 256 * MiB, 50000, 0.5, 1, 1),
}


@pytest.mark.parametrize("name", sorted(CASES))
def test_a_parents_limits_bind_the_leaf(name: str, hierarchy, commands) -> None:
    hierarchies, memory, quota_us, quota, threads, cores = CASES[name]
    hierarchy(hierarchies, limited(hierarchies, "orvel", memory, quota_us))
    prelude = join(*(CGROUP / directory / "orvel" / "leaf" for directory in hierarchies))
    for view in views(commands, prelude):
        assert view.limits == {"memory_bytes": memory, "cpu_quota": quota, "cpus_allowed": 4,
                               "cgroup": "v1", "cgroup_path": "/orvel/leaf"}
        assert view.facts["ram_bytes"] == memory
        assert (view.facts["logical_threads"], view.facts["physical_cores"]) == (threads, cores)


def test_dockers_bind_mounted_groups(hierarchy, commands) -> None:
    groups = {f"{directory}/docker": {} for directory in APART}
    groups["memory/docker/abc"] = {"memory.limit_in_bytes": str(256 * MiB)}
    groups["cpu,cpuacct/docker/abc"] = {"cpu.cfs_period_us": "100000", "cpu.cfs_quota_us": "100000"}
    hierarchy(APART, groups, with_v2=False)
    # The container's /sys/fs/cgroup: a tmpfs holding each hierarchy's docker/abc alone.
    prelude = f"""
mkdir -p /run/host-cgroup
mount --rbind {CGROUP} /run/host-cgroup
mount -t tmpfs -o mode=755 container-cgroup {CGROUP}
for directory in memory cpu,cpuacct; do
    mkdir {CGROUP}/$directory
    mount --bind /run/host-cgroup/$directory/docker/abc {CGROUP}/$directory
done
umount -l /run/host-cgroup
{join(CGROUP / "memory", CGROUP / "cpu,cpuacct")}
"""
    for view in views(commands, prelude):
        assert view.limits == {"memory_bytes": 256 * MiB, "cpu_quota": 1.0, "cpus_allowed": 4,
                               "cgroup": "v1", "cgroup_path": "/docker/abc"}
        assert view.facts["ram_bytes"] == 256 * MiB
        assert (view.facts["logical_threads"], view.facts["physical_cores"]) == (1, 1)
