"""Sources that are missing or failing, through the installed module: each gives the
documented facts and tier, or the documented exception."""

from __future__ import annotations

import json
import textwrap
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Optional

import pytest

from sysfs import SysfsTree, scan_error_path

GiB = 1 << 30
FIXTURES = Path(__file__).resolve().parent.parent / "fixtures"
# 32 cores, 64 threads: no processor cap.
CPUINFO = FIXTURES / "cpuinfo" / "64amd64-4s2n4ca2co.cpuinfo"
# A write-only sysfs attribute: opening it for reading fails even for root.
UNOPENABLE = Path("/sys/bus/pci/rescan")
# 16 online CPUs in every fixture tree: the hardware-concurrency value behind /sys.
ONLINE_CPUS = 16


# --- Missing and failing sources ---------------------------------------------------------

def nvidia(root: Path) -> None:
    tree = SysfsTree(root)
    tree.add_card("card0", vendor="0x10de\n", device="0x2204\n")
    tree.add_connector("card0", "DP-1")


def no_drm_dir(root: Path) -> None:
    root.mkdir(parents=True)


def drm_is_a_file(root: Path) -> None:
    (root / "class").mkdir(parents=True)
    (root / "class" / "drm").write_text("not a directory\n")


def card_loop(root: Path) -> None:
    tree = SysfsTree(root)
    tree.add_link("class/drm/card0", "card1")
    tree.add_link("class/drm/card1", "card0")


def card_files_missing(root: Path) -> None:
    tree = SysfsTree(root)
    tree.add_card("card0")  # neither vendor nor device: skipped
    tree.add_card("card1", vendor="0x8086\n")  # no device number: not an Arc card


def amd_memory_file_missing(root: Path) -> None:
    SysfsTree(root).add_card("card0", vendor="0x1002\n", device="0x73bf\n")


# The facts of a 64 GiB machine with the cpuinfo fixture; rows override what differs.
BASE_FACTS = {
    "ram_bytes": 64 * GiB, "physical_cores": 32, "logical_threads": 64, "gpu_kind": 3,
    "vram_bytes": 0, "has_discrete_gpu": True, "is_apple_silicon": False, "is_intel_arc": False,
}
NVIDIA_NO_MEMORY = ("User", "discrete GPU VRAM orvel")


@dataclass
class Fault:
    sys_tree: Callable[[Path], None]
    facts: dict = field(default_factory=dict)
    orvel: Optional[tuple] = NVIDIA_NO_MEMORY
    error: Optional[str] = None  # a RuntimeError naming a path that starts so
    sysinfo: str = f"totalram={64 * GiB},mem_unit=1"
    cpuinfo: str = "fixture"  # or "unopenable", "directory"
    library: Optional[str] = None  # stand-in build on LD_LIBRARY_PATH; None: no library
    stub: str = ""  # ORVEL_NVML_STUB


FAULTS = {
    "memory query fails": Fault(nvidia, {"ram_bytes": 0, "vram_bytes": 24 * GiB},
                                ("Mini", "RAM < ~7.5GB"), sysinfo="fail",
                                library="full", stub="totals=25769803776"),
    "cpuinfo cannot be opened": Fault(nvidia, {"physical_cores": 0, "logical_threads": ONLINE_CPUS},
                                      cpuinfo="unopenable"),
    "cpuinfo read fails (a directory)": Fault(nvidia, {"physical_cores": 0,
                                                       "logical_threads": ONLINE_CPUS},
                                              cpuinfo="directory"),
    "no DRM directory": Fault(no_drm_dir, {"gpu_kind": 0, "has_discrete_gpu": False},
                              ("User", "no discrete GPU detected")),
    "DRM path is a file": Fault(drm_is_a_file, orvel=None, error="/sys/class/drm"),
    "link loop among the cards": Fault(card_loop, orvel=None, error="/sys/class/drm/card"),
    "card files missing": Fault(card_files_missing, {"gpu_kind": 1, "has_discrete_gpu": False},
                                ("User", "integrated GPU orvel")),
    "AMD memory file missing": Fault(amd_memory_file_missing,
                                     {"gpu_kind": 1, "has_discrete_gpu": False},
                                     ("User", "integrated GPU orvel")),
    "library missing": Fault(nvidia),
    "library lacks an entry point": Fault(nvidia, library="no_memory_info", stub="totals=25769803776"),
    "init fails": Fault(nvidia, library="full", stub="init=9;totals=25769803776"),
    "count fails": Fault(nvidia, library="full", stub="count=3;totals=25769803776"),
    "no device": Fault(nvidia, library="full", stub="totals="),
    "a handle fails": Fault(nvidia, {"vram_bytes": 8 * GiB}, ("Developer", "discrete GPU VRAM orvel"),
                            library="full", stub="totals=34359738368,8589934592;handle_fail=0"),
    "a handle is null": Fault(nvidia, {"vram_bytes": 8 * GiB}, ("Developer", "discrete GPU VRAM orvel"),
                              library="full", stub="totals=34359738368,8589934592;null_handle=0"),
    "a memory query fails": Fault(nvidia, {"vram_bytes": 8 * GiB},
                                  ("Developer", "discrete GPU VRAM orvel"),
                                  library="full", stub="totals=34359738368,8589934592;memory_fail=0"),
}

# Puts a directory where /proc/cpuinfo was (a fresh /proc, private to the namespace);
# opening it as a file stream works, reading it does not.
CPUINFO_DIRECTORY = "import os, subprocess\n" \
    "subprocess.run(['mount', '-t', 'tmpfs', 'none', '/proc'], check=True)\n" \
    "os.mkdir('/proc/cpuinfo')\n"

CALL_EACH = textwrap.dedent(
    """
    import json, _orvel
    out = {}
    for name in ("detect_hw_facts", "detect_orvel", "detect_orvel_word"):
        try:
            out[name] = getattr(_orvel, name)()
        except BaseException as exc:
            out[name] = {"raised": [type(exc).__name__, str(exc)]}
    print(json.dumps(out))
    """
)


@pytest.mark.parametrize("case", list(FAULTS))
def test_fault(case: str, namespace, nvml_stub, fake_sysinfo, tmp_path: Path) -> None:
    fault = FAULTS[case]
    if fault.cpuinfo == "unopenable" and not UNOPENABLE.exists():
        pytest.skip(f"needs the write-only sysfs attribute {UNOPENABLE}")
    root = tmp_path / "sys"
    fault.sys_tree(root)
    online = root / "devices" / "system" / "cpu" / "online"
    online.parent.mkdir(parents=True, exist_ok=True)
    online.write_text(f"0-{ONLINE_CPUS - 1}\n")
    log = tmp_path / "nvml.log"
    library_dir = getattr(nvml_stub, fault.library) if fault.library else tmp_path / "no-library"
    library_dir.mkdir(exist_ok=True)

    done = namespace.run(
        (CPUINFO_DIRECTORY if fault.cpuinfo == "directory" else "") + CALL_EACH,
        cpuinfo={"fixture": CPUINFO, "unopenable": UNOPENABLE, "directory": None}[fault.cpuinfo],
        sys_tree=root,
        env={"LD_PRELOAD": str(fake_sysinfo), "ORVEL_FAKE_SYSINFO": fault.sysinfo,
             "LD_LIBRARY_PATH": str(library_dir), "ORVEL_NVML_STUB": fault.stub,
             "ORVEL_NVML_STUB_LOG": str(log)},
    )
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout)

    if fault.error is not None:
        for name, result in out.items():
            kind, message = result["raised"]
            assert kind == "RuntimeError", (name, result)
            assert (scan_error_path(message) or "").startswith(fault.error), (name, message)
        return
    assert out["detect_hw_facts"] == {**BASE_FACTS, **fault.facts}
    assert tuple(out["detect_orvel"]) == fault.orvel
    assert out["detect_orvel_word"] == fault.orvel[0]
    # A failing stand-in was really reached, and unloaded after each of the three probes.
    calls = log.read_text().splitlines() if log.exists() else []
    loads = 3 if fault.library else 0
    assert calls.count("load") == calls.count("unload") == loads, calls




# --- Allocation failure ---------------------------------------------------------------

# Fails each operator new of one call in turn (N = 1, 2, ... until a call makes no
# failing allocation). Every run must raise MemoryError or return the normal result;
# afterwards the interpreter works, and no block, descriptor or mapping is left over.
SWEEP_SCRIPT = textwrap.dedent(
    """
    import collections, ctypes, json, os, _orvel

    lib = ctypes.CDLL(os.environ["LD_PRELOAD"])
    lib.orvel_fail_new_live.restype = ctypes.c_long
    names = ("detect_hw_facts", "detect_orvel", "detect_orvel_word")
    expected = {name: getattr(_orvel, name)() for name in names}

    def sweep(name):
        outcomes = collections.Counter()
        for n in range(1, 100000):
            os.environ["ORVEL_FAIL_NEW"] = f"{n}:{name}"
            try:
                result = getattr(_orvel, name)()
                outcome = "normal" if result == expected[name] else "wrong: " + repr(result)
            except MemoryError:
                outcome = "MemoryError"
            except BaseException as exc:
                outcome = f"{type(exc).__name__}: {exc}"
            fired = lib.orvel_fail_new_fired()
            os.environ["ORVEL_FAIL_NEW"] = "0"
            outcomes[outcome] += 1
            if not fired:
                return dict(outcomes)

    def state():
        with open("/proc/self/maps") as maps:
            mapped = [line for line in maps if "libnvidia-ml" in line]
        return {"live": lib.orvel_fail_new_live(), "fds": sorted(os.listdir("/proc/self/fd")),
                "nvml_mapped": mapped}

    first = {name: sweep(name) for name in names}  # also warms up the binding layer
    before = state()
    second = {name: sweep(name) for name in names}
    after = state()
    again = {name: getattr(_orvel, name)() == expected[name] for name in names}
    print(json.dumps({"facts": expected["detect_hw_facts"], "first": first, "second": second,
                      "before": before, "after": after, "again": again}))
    """
)


def test_allocation_failure_raises_memory_error_and_keeps_nothing(
    namespace, nvml_stub, fail_new, tmp_path: Path
) -> None:
    tree = SysfsTree(tmp_path / "sys")
    tree.add_card("card0", vendor="0x8086\n", device="0x56a0\n")
    tree.add_card("card1", vendor="0x1002\n", device="0x73bf\n", vram="8589934592\n")
    tree.add_card("card2", vendor="0x10de\n", device="0x2204\n")
    tree.add_connector("card2", "DP-1")
    done = namespace.run(
        SWEEP_SCRIPT,
        cpuinfo=FIXTURES / "cpuinfo" / "2pa-pcidomain32bits.cpuinfo",
        sys_tree=tree.root,
        env={"LD_PRELOAD": str(fail_new), "LD_LIBRARY_PATH": str(nvml_stub.full),
             "ORVEL_NVML_STUB": "totals=25769803776"},
    )
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout)
    assert out["facts"]["vram_bytes"] == 24 * GiB  # the probe went through the stand-in
    for sweep in (out["first"], out["second"]):
        for name, outcomes in sweep.items():
            assert set(outcomes) == {"MemoryError", "normal"}, (name, outcomes)
            assert outcomes["normal"] == 1
            # The text buffer, the pair and card lists, the path buffer: a handful at least.
            assert outcomes["MemoryError"] >= 5, (name, outcomes)
    assert out["after"] == out["before"]
    assert out["after"]["nvml_mapped"] == []
    assert all(out["again"].values()), out["again"]
