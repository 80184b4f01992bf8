"""A read that fails after the first one, through the installed module: the bytes read
before it still count, an unfinished last line of /proc/cpuinfo included."""

from __future__ import annotations

from pathlib import Path

from sysfs import SysfsTree

GiB = 1 << 30
# Two blocks; the last line has no line feed, so the failing read comes before the end.
CPUINFO = "processor : 0\nphysical id : 0\ncore id : 0\n\nprocessor : 1\nphysical id : 0\ncore id : 1"


def test_bytes_read_before_a_read_error_count(namespace, fail_read, tmp_path: Path) -> None:
    tree = SysfsTree(tmp_path / "sys")
    tree.add_card("card0", vendor="0x1002\n", device="0x73bf\n", vram=f"{8 * GiB}\n")
    cpuinfo = tmp_path / "cpuinfo"
    cpuinfo.write_text(CPUINFO)

    env = {"LD_PRELOAD": str(fail_read), "ORVEL_FAIL_READ_UNDER": "/sys/:/proc/cpuinfo"}
    facts = namespace.probe(cpuinfo=cpuinfo, sys_tree=tree.root, env=env)["facts"]

    assert (facts["gpu_kind"], facts["has_discrete_gpu"], facts["vram_bytes"]) == (3, True, 8 * GiB)
    assert (facts["physical_cores"], facts["logical_threads"]) == (2, 2)
