"""The graphics facts end to end: fixture trees over /sys, the management library's
stand-in found by the loader, and the three module functions in a fresh interpreter."""

from __future__ import annotations

import json
import textwrap
from pathlib import Path

import pytest

from sysfs import SysfsTree, scan_error_path

GiB = 1 << 30
FIXTURES = Path(__file__).resolve().parent.parent / "fixtures"
# 32 physical cores: no processor cap, so the tier shows the graphics facts.
CPUINFO = FIXTURES / "cpuinfo" / "64amd64-4s2n4ca2co.cpuinfo"
TIERS = ["User", "Developer", "Workstation", "Rig"]


def expected_word(base: str, ram: int) -> str:
    """The base tier under the memory cap."""
    cap = "User" if ram < 24 * GiB else "Developer" if ram < 32 * GiB else "Workstation" if ram < 64 * GiB else "Rig"
    return min(base, cap, key=TIERS.index)


def nvidia(tree: SysfsTree) -> None:
    tree.add_card("card0", vendor="0x10de\n", device="0x2204\n")
    tree.add_connector("card0", "DP-1")
    tree.add_connector("card0", "HDMI-A-1")
    tree.add_render_node("card0", 128)


def arc(tree: SysfsTree) -> None:
    tree.add_card("card0", vendor="0x8086\n", device="0x56a0\n")
    tree.add_connector("card0", "eDP-1")
    tree.add_render_node("card0", 128)


def intel_and_amd(tree: SysfsTree) -> None:
    tree.add_card("card0", vendor="0x8086\n", device="0x9a49\n")
    tree.add_card("card1", vendor="0x1002\n", device="0x73bf\n", vram="8589934592\n")
    tree.add_render_node("card0", 128)
    tree.add_render_node("card1", 129)


def two_amd(first_vram: int, second_vram: int):
    """Two AMD cards that both cap the memory score; swapping the sizes between card0
    and card1 puts the larger one first in one case and second in the other."""

    def build(tree: SysfsTree) -> None:
        tree.add_card("card0", vendor="0x1002\n", device="0x73ff\n", vram=f"{first_vram}\n")
        tree.add_card("card1", vendor="0x1002\n", device="0x73bf\n", vram=f"{second_vram}\n")

    return build


def amd_apu(tree: SysfsTree) -> None:
    tree.add_card("card0", vendor="0x1002\n", device="0x1638\n", vram="0\n")


def nothing(tree: SysfsTree) -> None:
    tree.add_link("class/drm/card0", "../../devices/pci0000:00/0000:00:02.0/drm/card0")  # dangling


# (cards, stand-in settings, stand-in build, gpu_kind, vram_bytes, is_intel_arc, base tier, base phrase)
CASES = {
    "nvidia": (nvidia, "totals=8589934592,25769803776", "full", 3, 24 * GiB, False, "Rig",
               "discrete GPU VRAM orvel"),
    "nvidia, library lacks memory query": (nvidia, "totals=25769803776", "no_memory_info", 3, 0, False,
                                           "User", "discrete GPU VRAM orvel"),
    "nvidia, init fails": (nvidia, "init=9;totals=25769803776", "full", 3, 0, False, "User",
                           "discrete GPU VRAM orvel"),
    "intel arc": (arc, "totals=25769803776", "full", 1, 0, True, "User", "integrated GPU orvel"),
    "intel and amd 8 GiB": (intel_and_amd, "", "full", 3, 8 * GiB, False, "Developer",
                            "discrete GPU VRAM orvel"),
    "amd 4 GiB and amd 16 GiB": (two_amd(4 * GiB, 16 * GiB), "", "full", 3, 16 * GiB, False,
                                 "Workstation", "discrete GPU VRAM orvel"),
    "amd 16 GiB and amd 4 GiB": (two_amd(16 * GiB, 4 * GiB), "", "full", 3, 16 * GiB, False,
                                 "Workstation", "discrete GPU VRAM orvel"),
    "amd apu": (amd_apu, "", "full", 1, 0, False, "User", "integrated GPU orvel"),
    "no card": (nothing, "", "full", 0, 0, False, "User", "no discrete GPU detected"),
}


@pytest.mark.parametrize("case", list(CASES))
def test_graphics_facts(case: str, namespace, nvml_stub, tmp_path: Path) -> None:
    build, settings, variant, kind, vram, is_arc, base, phrase = CASES[case]
    tree = SysfsTree(tmp_path / "sys")
    build(tree)
    log = tmp_path / "nvml.log"
    result = namespace.probe(
        cpuinfo=CPUINFO,
        sys_tree=tree.root,
        env={
            "LD_LIBRARY_PATH": str(getattr(nvml_stub, variant)),
            "ORVEL_NVML_STUB": settings,
            "ORVEL_NVML_STUB_LOG": str(log),
        },
    )
    facts = result["facts"]
    assert {k: facts[k] for k in ("gpu_kind", "vram_bytes", "has_discrete_gpu", "is_intel_arc",
                                   "is_apple_silicon")} == {
        "gpu_kind": kind,
        "vram_bytes": vram,
        "has_discrete_gpu": kind == 3,
        "is_intel_arc": is_arc,
        "is_apple_silicon": False,
    }

    ram = facts["ram_bytes"]
    if is_arc and ram >= 16 * GiB:
        phrase += "; Arc-class iGPU with >=16GB RAM => Developer floor"
        base = "Developer"
    elif is_arc:
        phrase += "; Arc-class iGPU but <16GB RAM => no bump"
    if ram < 64 * GiB:
        phrase += "; RAM cap applied"
    assert result["orvel"] == [expected_word(base, ram), phrase]
    assert result["word"] == result["orvel"][0]

    # Three calls, three probes: each loads and unloads the library on its own, and
    # only when an NVIDIA card is listed.
    calls = log.read_text().splitlines() if log.exists() else []
    if build is nvidia:
        assert calls.count("load") == 3 and calls.count("unload") == 3
        assert calls[-1] == "unload"
    else:
        assert calls == []


# The probe's own path shows in the message: the tree is mounted over /sys.
def plain_file(tree_root: Path) -> str:
    (tree_root / "class").mkdir(parents=True)
    (tree_root / "class" / "drm").write_text("not a directory\n")
    return "/sys/class/drm"


def card_loop(tree_root: Path) -> str:
    tree = SysfsTree(tree_root)
    tree.add_card("card0", vendor="0x10de\n", device="0x2204\n")
    tree.add_link("class/drm/card1", "card1")
    return "/sys/class/drm/card1"


CALL_EACH = textwrap.dedent(
    """
    import json, _orvel
    out = {}
    for name in ("detect_hw_facts", "detect_orvel", "detect_orvel_word"):
        try:
            out[name] = repr(getattr(_orvel, name)())
        except BaseException as exc:
            out[name] = [type(exc).__name__, str(exc)]
    print(json.dumps(out))
    """
)


@pytest.mark.parametrize("build", [plain_file, card_loop], ids=["drm path is a file", "card link loop"])
def test_scan_error_raises_runtime_error(build, namespace, tmp_path: Path) -> None:
    named = build(tmp_path / "sys")
    done = namespace.run(CALL_EACH, sys_tree=tmp_path / "sys")
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout)
    for name in ("detect_hw_facts", "detect_orvel", "detect_orvel_word"):
        kind, message = out[name]
        assert kind == "RuntimeError", (name, out[name])
        assert scan_error_path(message) == named, (name, message)
