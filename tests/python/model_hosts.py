"""The machines bought to run models, as fixture trees: each builder lays out root/sys (bound
over /sys), and where the host has them root/cgroup-tree (over /sys/fs/cgroup) and its own
/proc files; the module's tests and the site's examples run on the same trees.

    strix_halo      a 128 GB Ryzen AI Max: amdgpu's 512 MiB carve-out, 96 GiB of GTT
    strix_halo_96   the same with a 96 GiB carve-out (32 GiB left to the OS), uma/ shown
    discrete_amd    a 24 GiB Radeon with its GTT and board_info
    gb10            DGX Spark's GB10 on PCI 000f:01:00.0: the library answers NOT_SUPPORTED
                    for its memory and ATS for its addressing
    wsl             WSL2: no DRM card, /dev/dxg, one RTX 4090 in the library
    arc_b580        an Arc B580 under xe, with the dmem controller's capacity of its vram0
    dmem_pod        a Kubernetes pod on v2 held to 8 GiB of a 24 GiB amdgpu card by dmem.max
"""

from __future__ import annotations

import os
from pathlib import Path

from sysfs import SysfsTree

MiB = 1 << 20
GiB = 1 << 30

# The stand-in's answers (ORVEL_NVML_STUB).
GB10_STUB = "totals=0;memory_fail=0;addressing=2;bus_ids=0000000F:01:00.0;uuids=GPU-gb10-0000;minors=0"
WSL_STUB = "totals=25757220864;used=1073741824;bus_ids=00000000:01:00.0;uuids=GPU-4090-0000;minors=0"

# Each host's installed memory, as sysinfo reports it.
RAM = {"strix_halo": 128 * GiB, "strix_halo_96": 32 * GiB, "discrete_amd": 64 * GiB, "gb10": 128 * GiB,
       "wsl": 64 * GiB, "arc_b580": 32 * GiB, "dmem_pod": 64 * GiB}

POD_CGROUP = "/kubepods.slice/kubepods-pod1.slice"
POD_MOUNTINFO = "30 23 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw,nsdelegate\n"


def _amd(tree: SysfsTree, card: str, vram: int, gtt: int, *, device: str = "0x1586") -> Path:
    pci = tree.add_card(card, vendor="0x1002\n", device=f"{device}\n", vram=f"{vram}\n")
    (pci / "mem_info_vram_used").write_text(f"{256 * MiB}\n")
    (pci / "mem_info_gtt_total").write_text(f"{gtt}\n")
    (pci / "mem_info_gtt_used").write_text(f"{GiB}\n")
    _driver(tree, card, pci, "amdgpu")
    tree.add_render_node(card, 128)
    tree.add_file(f"class/drm/{card}/dev", "226:0\n")
    tree.add_file(f"class/drm/renderD128/dev", "226:128\n")
    return pci


def _driver(tree: SysfsTree, card: str, pci: Path, driver: str) -> None:
    (tree.root / "bus" / "pci" / "drivers" / driver).mkdir(parents=True, exist_ok=True)
    os.symlink(f"../../../bus/pci/drivers/{driver}", pci / "driver")


def strix_halo(root: Path) -> None:
    _amd(SysfsTree(root / "sys"), "card0", 512 * MiB, 96 * GiB)


def strix_halo_96(root: Path) -> None:
    pci = _amd(SysfsTree(root / "sys"), "card0", 96 * GiB, 16 * GiB)
    (pci / "uma").mkdir()
    (pci / "uma" / "carveout").write_text("96\n")


def discrete_amd(root: Path) -> None:
    pci = _amd(SysfsTree(root / "sys"), "card0", 24 * GiB, 32 * GiB, device="0x744c")
    (pci / "board_info").write_text("type : cem\n")
    (pci / "mem_info_vram_vendor").write_text("samsung\n")


def gb10(root: Path) -> None:
    tree = SysfsTree(root / "sys")
    tree.add_driver_gpu("000f:01:00.0", vendor="0x10de\n", device="0x2e12\n")
    info = root / "driver" / "nvidia" / "gpus" / "000f:01:00.0" / "information"
    info.parent.mkdir(parents=True)
    info.write_text("Model: \t\t NVIDIA GB10\nGPU UUID: \t GPU-gb10-0000\nDevice Minor: \t 0\n")


def wsl(root: Path) -> None:
    SysfsTree(root / "sys")


def arc_b580(root: Path) -> None:
    tree = SysfsTree(root / "sys")
    pci = tree.add_card("card0", vendor="0x8086\n", device="0xe20b\n")
    _driver(tree, "card0", pci, "xe")
    tree.add_render_node("card0", 128)
    tree.add_file("class/drm/card0/dev", "226:0\n")
    tree.add_file("class/drm/renderD128/dev", "226:128\n")
    (tree.root / "fs" / "cgroup").mkdir(parents=True)
    cgroup = root / "cgroup-tree"
    cgroup.mkdir()
    (cgroup / "dmem.capacity").write_text(
        "drm/0000:00:02.0/vram0 12868124672\ndrm/0000:00:02.0/stolen 67108864\n")


def dmem_pod(root: Path) -> None:
    tree = SysfsTree(root / "sys")
    pci = _amd(tree, "card0", 24 * GiB, 32 * GiB, device="0x744c")
    (pci / "board_info").write_text("type : cem\n")
    (tree.root / "fs" / "cgroup").mkdir(parents=True)
    cgroup = root / "cgroup-tree"
    files = {
        "dmem.capacity": "drm/0000:00:02.0/vram 25753026560\n",
        "kubepods.slice/dmem.max": "drm/0000:00:02.0/vram max\n",
        f"{POD_CGROUP[1:]}/dmem.max": "drm/0000:00:02.0/vram 8589934592\n",
        f"{POD_CGROUP[1:]}/dmem.current": "drm/0000:00:02.0/vram 2147483648\n",
        f"{POD_CGROUP[1:]}/memory.max": f"{16 * GiB}\n",
    }
    for relative, text in files.items():
        (cgroup / relative).parent.mkdir(parents=True, exist_ok=True)
        (cgroup / relative).write_text(text)
    (root / "proc-cgroup").write_text(f"0::{POD_CGROUP}\n")
    (root / "proc-mountinfo").write_text(POD_MOUNTINFO)
