"""Many calls keep nothing: open descriptors and mappings stay as they were, and the
management library is gone again after every probe that loaded it."""

from __future__ import annotations

import json
import textwrap
from pathlib import Path

from sysfs import SysfsTree

GiB = 1 << 30
CALLS = 20_000

LEAK_SCRIPT = textwrap.dedent(
    """
    import json, os, sys, _orvel

    def descriptors():
        return sorted(os.listdir("/proc/self/fd"))

    def mappings():
        with open("/proc/self/maps") as maps:
            return maps.read().splitlines()

    calls = [_orvel.detect_hw_facts, _orvel.detect_orvel, _orvel.detect_orvel_word]
    first = [call() for call in calls]

    # Warm-up, with the stand-in logging its loads.
    os.environ["ORVEL_NVML_STUB_LOG"] = sys.argv[1]
    for i in range(300):
        calls[i % 3]()
    del os.environ["ORVEL_NVML_STUB_LOG"]

    fds_before, maps_before = descriptors(), mappings()
    differing = 0
    for i in range(int(sys.argv[2])):
        if calls[i % 3]() != first[i % 3]:
            differing += 1
    fds_after, maps_after = descriptors(), mappings()
    print(json.dumps({
        "facts": first[0],
        "differing": differing,
        "fds": [fds_before, fds_after],
        "maps": [len(maps_before), len(maps_after)],
        "nvml_mapped": [line for line in maps_after if "libnvidia-ml" in line],
    }))
    """
)


def test_many_calls_keep_no_descriptor_mapping_or_library(namespace, nvml_stub, tmp_path: Path) -> None:
    tree = SysfsTree(tmp_path / "sys")
    tree.add_card("card0", vendor="0x10de\n", device="0x2204\n")
    tree.add_card("card1", vendor="0x1002\n", device="0x73bf\n", vram="8589934592\n")
    log = tmp_path / "nvml.log"
    code = LEAK_SCRIPT.replace("sys.argv[1]", repr(str(log))).replace("sys.argv[2]", str(CALLS))
    done = namespace.run(
        code,
        sys_tree=tree.root,
        env={"LD_LIBRARY_PATH": str(nvml_stub.full), "ORVEL_NVML_STUB": "totals=25769803776"},
    )
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout)

    # The stand-in was found and used: its total is the chosen card's memory.
    assert out["facts"]["vram_bytes"] == 24 * GiB
    calls = log.read_text().splitlines()
    assert calls.count("load") == calls.count("unload") == 300
    assert out["differing"] == 0
    assert out["fds"][0] == out["fds"][1]
    assert out["maps"][0] == out["maps"][1]
    assert out["nvml_mapped"] == []
