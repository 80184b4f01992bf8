"""The view under limits on cgroup v2 as the guest's kernel keeps it, beside systemd's
own hierarchy: limits written into cgroups made here, the process moved into the leaf,
and both commands and the package reading what the kernel then shows."""

from __future__ import annotations

from collections.abc import Callable, Iterator
from pathlib import Path

import pytest

from conftest import CGROUP, MiB, host_facts, join, views, write

# The guest has two cores of two threads (tests/guest's boot): CPUs 0 and 1 are one core.
SETUPS = {
    # A limit on the parent slice binds the leaf, which has none.
    "parent slice": ({"orvel-parent.slice": {"memory.max": str(512 * MiB), "cpu.max": "150000 100000"}},
                     "orvel-parent.slice/leaf"),
    # The middle level is lower than the leaf and lower than the top.
    "middle lower than leaf": ({"orvel-top": {"memory.max": str(1024 * MiB)},
                                "orvel-top/middle": {"memory.max": str(256 * MiB)},
                                "orvel-top/middle/leaf": {"memory.max": str(768 * MiB)}},
                               "orvel-top/middle/leaf"),
    # A cpuset of one core's two threads: the affinity the kernel then gives the process.
    "cpuset": ({"orvel-cpuset": {"cpuset.cpus": "0-1"}}, "orvel-cpuset/leaf"),
}
# memory_bytes, cpu_quota, cpus_allowed, cgroup_path; the effective threads and cores.
EXPECTED = {
    "parent slice": (512 * MiB, 1.5, 4, "/orvel-parent.slice/leaf", 2, 2),
    "middle lower than leaf": (256 * MiB, None, 4, "/orvel-top/middle/leaf", 4, 2),
    "cpuset": (None, None, 2, "/orvel-cpuset/leaf", 2, 1),
}


@pytest.fixture
def tree() -> Iterator[Callable[[dict[str, dict[str, str]], str], Path]]:
    made: list[Path] = []

    def make(levels: dict[str, dict[str, str]], leaf: str) -> Path:
        write(CGROUP / "cgroup.subtree_control", "+memory +cpu +cpuset")
        for relative in sorted({*levels, leaf}, key=lambda p: p.count("/")):
            group = CGROUP / relative
            group.mkdir()
            made.append(group)
            for name, value in levels.get(relative, {}).items():
                write(group / name, value)
            if relative != leaf:
                write(group / "cgroup.subtree_control", "+memory +cpu +cpuset")
        return CGROUP / leaf

    yield make
    for group in reversed(made):
        group.rmdir()


def test_the_system_runs_on_cgroup_v2() -> None:
    assert {"cpu", "cpuset", "memory"} <= set((CGROUP / "cgroup.controllers").read_text().split())


@pytest.mark.parametrize("name", sorted(SETUPS))
def test_limits_set_on_the_path(name: str, tree, commands, native) -> None:
    leaf = tree(*SETUPS[name])
    memory, quota, cpus, path, threads, cores = EXPECTED[name]
    host = host_facts(native)
    for view in views(commands, join(leaf)):
        assert view.limits == {"memory_bytes": memory, "cpu_quota": quota, "cpus_allowed": cpus,
                               "cgroup": "v2", "cgroup_path": path}
        assert view.facts["ram_bytes"] == (memory if memory is not None else host["ram_bytes"])
        assert (view.facts["logical_threads"], view.facts["physical_cores"]) == (threads, cores)


def test_a_cgroup_namespace_sees_only_its_own_limits(tree, commands) -> None:
    # The parent's 512 MiB lies above the namespace's root: what the process can see
    # is its own cgroup, now "/", in a hierarchy mounted afresh inside the namespace.
    leaf = tree({"orvel-ns.slice": {"memory.max": str(512 * MiB)},
                 "orvel-ns.slice/leaf": {"memory.max": str(768 * MiB)}}, "orvel-ns.slice/leaf")
    prelude = join(leaf) + """
exec unshare -C -- sh -ec 'umount -l /sys/fs/cgroup; mount -t cgroup2 container /sys/fs/cgroup; exec "$@"' sh "$@"
"""
    for view in views(commands, prelude):
        assert view.limits["cgroup_path"] == "/" and view.limits["cgroup"] == "v2"
        assert view.limits["memory_bytes"] == 768 * MiB == view.facts["ram_bytes"]
