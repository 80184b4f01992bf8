"""The view under limits on cgroup v1, in the guest booted without systemd, where no
hierarchy is mounted until these tests mount one: the controllers apart beside an empty
v2 (the hybrid layout), and Docker's layout, where a container sees only its own group
of each hierarchy, bind-mounted."""

from __future__ import annotations

from cgroup_v1 import APART, check_a_parents_limits, hierarchy  # noqa: F401 (a fixture)
from conftest import CGROUP, MiB, join, views


def test_a_parents_limits_bind_the_leaf(hierarchy, commands) -> None:
    check_a_parents_limits(hierarchy, commands, APART, 512 * MiB, 150000, (1.5, 2, 2))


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
