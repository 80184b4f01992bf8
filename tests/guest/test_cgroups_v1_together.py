"""The view under limits on cgroup v1 with the memory and CPU controllers mounted
together in one hierarchy, in a guest of its own (see cgroup_v1)."""

from __future__ import annotations

from cgroup_v1 import TOGETHER, check_a_parents_limits, hierarchy  # noqa: F401 (a fixture)
from conftest import MiB


def test_a_parents_limits_bind_the_leaf(hierarchy, commands) -> None:
    check_a_parents_limits(hierarchy, commands, TOGETHER, 256 * MiB, 50000, (0.5, 1, 1))
