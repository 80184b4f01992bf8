"""orvel.cards() and `--cards` end to end: a mixed host's tree over /sys, NVIDIA's driver
files over /proc/driver and the management library's stand-in answering for two devices,
in a private mount namespace."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from sysfs import SysfsTree

GiB = 1 << 30
KEYS = ["name", "found_by", "pci_bus_id", "vendor_id", "device_id", "driver", "render_node", "kind", "is_intel_arc",
        "memory_bytes", "memory_source", "memory_used_bytes", "uuid", "minor", "mig_mode", "mig", "chosen", "vendor"]
# The memory a model can use, after the fields above; the dmem limit under limits only.
MODEL_KEYS = ["memory_kind", "memory_kind_source", "gtt_bytes", "gtt_used_bytes", "model_memory_bytes",
              "memory_unknown_reason"]
DMEM_KEYS = ["dmem_max_bytes", "dmem_file", "dmem_current_bytes", "dmem_unknown_reason"]
# Where each card sits and what it runs, after the memory a model can use.
PLACEMENT_KEYS = ["numa_node", "local_cpulist", "local_cpus", "current_link_speed_gts", "current_link_width",
                  "max_link_speed_gts", "max_link_width", "path_link_speed_gts", "path_link_width",
                  "path_link_bus_id", "pcie_root", "product_name", "driver_version", "compute_capability",
                  "architecture", "cuda_version", "gfx_target"]

# The library lists the second NVIDIA card first, under its own spelling of the bus id.
STUB = ("totals=25769803776,10737418240;used=2147483648,4294967296;"
        "bus_ids=00000000:00:03.0,00000000:00:02.0;uuids=GPU-bbbb-1,GPU-aaaa-0;minors=1,0")

CALLS = textwrap.dedent(
    """
    import json, subprocess, sys, orvel
    def command(*args):
        done = subprocess.run([sys.executable, "-m", "orvel", *args], capture_output=True)
        return [done.returncode, done.stdout.decode(), done.stderr.decode()]
    print(json.dumps({
        "cards": orvel.cards(),
        "within": orvel.cards(within_limits=True),
        "limits": orvel.limits(),
        "json": command("--cards", "--format", "json"),
        "within_json": command("--cards", "--within-limits", "--json"),
        "text": command("--cards"),
        "prometheus": command("--format", "prometheus"),
        "nfd": command("--format", "nfd"),
        "devices": orvel.devices(),
        "devices_within": orvel.devices(within_limits=True),
        "best": orvel.best_device(),
        "best_host": [orvel.best_device(within_limits=False), orvel.best_device((22 << 30) + 1, within_limits=False)],
        "devices_json": command("--devices", "--json"),
        "devices_within_json": command("--devices", "--within-limits", "--json"),
        "devices_text": command("--devices"),
    }))
    """
)


def mixed_cards(tree: SysfsTree) -> None:
    """Two NVIDIA cards of different models, an AMD discrete card with memory in use,
    and an Intel integrated card with no render node, 0000:00:02.0 to 0000:00:05.0."""
    models = [("0x10de", "0x2204", None, "nvidia"), ("0x10de", "0x2684", None, "nvidia"),
              ("0x1002", "0x73bf", "17179869184", "amdgpu"), ("0x8086", "0x4680", None, "i915")]
    for i, (vendor, device, vram, driver) in enumerate(models):
        card = f"card{i}"
        pci = tree.add_card(card, vendor=f"{vendor}\n", device=f"{device}\n",
                            vram=None if vram is None else f"{vram}\n")
        os.symlink(f"../../../bus/pci/drivers/{driver}", pci / "driver")
        if i < 3:
            tree.add_render_node(card, 128 + i)
    (tree.pci_dir("card2") / "mem_info_vram_used").write_text("1073741824\n")


def mixed_host(root: Path) -> None:
    """The mixed cards over root/sys, NVIDIA's driver files under root/driver."""
    mixed_cards(SysfsTree(root / "sys"))
    for bus, uuid, minor in (("0000:00:02.0", "GPU-aaaa-0", 0), ("0000:00:03.0", "GPU-bbbb-1", 1)):
        info = root / "driver" / "nvidia" / "gpus" / bus / "information"
        info.parent.mkdir(parents=True)
        info.write_text(f"Model: \t\t NVIDIA GeForce\nGPU UUID: \t {uuid}\nDevice Minor: \t {minor}\n")


def run_calls(root: Path, nvml_stub, env: dict[str, str] | None = None) -> dict:
    script = 'mount --bind "$1" /sys && mount --bind "$2" /proc/driver && exec "$3" -c "$4"'
    full_env = {**os.environ, "LD_LIBRARY_PATH": str(nvml_stub.full), "ORVEL_NVML_STUB": STUB, **(env or {})}
    for name in ("CUDA_VISIBLE_DEVICES", "CUDA_DEVICE_ORDER", "ROCR_VISIBLE_DEVICES", "HIP_VISIBLE_DEVICES"):
        if name not in (env or {}):
            full_env.pop(name, None)
    done = subprocess.run(
        ["unshare", "-m", "--", "sh", "-c", script, "sh", str(root / "sys"), str(root / "driver"), sys.executable,
         CALLS],
        capture_output=True, text=True, env=full_env, timeout=120, cwd="/",
    )
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.fixture
def mixed(namespace, nvml_stub, tmp_path: Path) -> dict:
    mixed_host(tmp_path)
    return run_calls(tmp_path, nvml_stub)


def by_name(cards: list[dict]) -> dict[str, dict]:
    return {card["name"]: card for card in cards}


def test_each_card_its_own(mixed: dict) -> None:
    cards = mixed["cards"]
    assert all(list(card) == KEYS + MODEL_KEYS + PLACEMENT_KEYS for card in cards)
    named = by_name(cards)
    assert sorted(named) == ["card0", "card1", "card2", "card3"]
    assert {k: v for k, v in named["card0"].items() if k in KEYS + MODEL_KEYS} == {
        "name": "card0", "found_by": "drm", "pci_bus_id": "0000:00:02.0", "vendor_id": 0x10DE, "device_id": 0x2204,
        "driver": "nvidia", "render_node": "renderD128", "kind": "discrete", "is_intel_arc": False,
        "memory_bytes": 10 * GiB, "memory_source": "nvml", "memory_used_bytes": 4 * GiB, "uuid": "GPU-aaaa-0",
        "minor": 0, "mig_mode": None, "mig": None, "chosen": True, "vendor": "nvidia", "memory_kind": "dedicated",
        "memory_kind_source": "nvml", "gtt_bytes": None, "gtt_used_bytes": None, "model_memory_bytes": 10 * GiB,
        "memory_unknown_reason": None,
    }
    assert [named[f"card{i}"]["vendor"] for i in range(4)] == ["nvidia", "nvidia", "amd", "intel"]
    assert (named["card1"]["memory_bytes"], named["card1"]["uuid"], named["card1"]["chosen"]) == (
        24 * GiB, "GPU-bbbb-1", False)
    assert {k: named["card2"][k] for k in ("driver", "kind", "memory_bytes", "memory_source",
                                           "memory_used_bytes", "uuid", "minor")} == {
        "driver": "amdgpu", "kind": "discrete", "memory_bytes": 16 * GiB, "memory_source": "sysfs",
        "memory_used_bytes": GiB, "uuid": None, "minor": None}
    assert {k: named["card3"][k] for k in ("driver", "render_node", "kind", "memory_bytes", "memory_source")} == {
        "driver": "i915", "render_node": None, "kind": "integrated", "memory_bytes": None, "memory_source": None}


def test_both_views_and_every_format(mixed: dict) -> None:
    status, out, err = mixed["json"]
    assert (status, err) == (0, "")
    assert json.loads(out) == {"cards": mixed["cards"], "npus": []}

    # This host's /dev holds none of the fixture's nodes: no card is usable, each says which nodes it tried.
    within = mixed["within"]
    assert [list(card) for card in within] == [
        KEYS[:-1] + ["usable", "unusable_reason", "vendor"] + MODEL_KEYS + DMEM_KEYS + PLACEMENT_KEYS + ["local_cpus_allowed"]] * 4
    for card in within:
        assert card["usable"] is False and card["chosen"] is False
        # A card of NVIDIA's driver needs its two nodes; any other one of its DRM nodes.
        node = "/dev/nvidiactl" if card["driver"] == "nvidia" else f"/dev/dri/{card['name']}"
        assert card["unusable_reason"].startswith("no device node") and node in card["unusable_reason"], card
    assert {k: mixed["limits"][k] for k in ("usable_cards", "usable_vram_bytes", "unknown_cards")} == {
        "usable_cards": 0, "usable_vram_bytes": 0, "unknown_cards": []}
    status, out, _ = mixed["within_json"]
    assert status == 0
    assert json.loads(out) == {"cards": within, "limits": mixed["limits"], "npus": []}

    status, text, _ = mixed["text"]
    lines = text.splitlines()
    assert status == 0 and len(lines) == 6 and lines[0].split()[:3] == ["card", "bus", "id"]
    # After the table, the memory a model may use on each card that has a figure.
    assert lines[-1] == "model memory: card0 10.00 GiB (dedicated: nvml), card2 16.00 GiB, card1 24.00 GiB (dedicated: nvml)"
    row = next(line for line in lines if line.startswith("card2 "))
    assert row.split()[1:5] == ["0000:00:04.0", "amd", "0x73bf", "amdgpu"] and "16.00 GiB" in row

    prometheus = mixed["prometheus"][1]
    assert ('orvel_card_memory_bytes{card="card1",pci_bus_id="0000:00:03.0",vendor="nvidia",kind="discrete"} '
            f"{24 * GiB}\n") in prometheus
    assert 'orvel_card_memory_bytes{card="card3"' not in prometheus  # no known memory, no sample
    assert 'orvel_card_info{card="card3",pci_bus_id="0000:00:05.0",vendor="intel",pcie_root="pci0000:00"' in prometheus
    assert "feature.node.kubernetes.io/orvel-cards=4\n" in mixed["nfd"][1]
    assert "feature.node.kubernetes.io/orvel-discrete-cards=3\n" in mixed["nfd"][1]


def test_devices_of_the_mixed_host(mixed: dict) -> None:
    devices = mixed["devices"]
    # CUDA's cards first, then ROCm's, then the Intel card no runtime numbers. None of the
    # fixture's nodes is in this host's /dev: no runtime numbers any, and none is usable.
    # (The two CUDA cards without an index keep the scan's order, which is the directory's.)
    assert [(d["vendor"], d["runtime"], d["runtime_index"]) for d in devices] == [
        ("nvidia", "cuda", None), ("nvidia", "cuda", None), ("amd", "rocm", None), ("intel", None, None)]
    assert sorted(d["card"] for d in devices[:2]) == ["card0", "card1"]
    named = {d["card"]: d for d in devices}
    assert named["card1"] == {
        "card": "card1", "mig": None, "vendor": "nvidia", "memory_bytes": 24 * GiB, "used_bytes": 2 * GiB,
        "free_bytes": 22 * GiB, "runtime": "cuda", "runtime_index": None, "id": "GPU-bbbb-1",
        "select": {"CUDA_VISIBLE_DEVICES": "GPU-bbbb-1"}}
    # Without the KFD topology the AMD card has no id to select it by.
    assert (named["card2"]["free_bytes"], named["card2"]["id"], named["card2"]["select"]) == (15 * GiB, None, None)
    within = mixed["devices_within"]
    assert [{k: v for k, v in d.items() if k not in ("usable", "unusable_reason")} for d in within] == devices
    assert all(d["usable"] is False and d["unusable_reason"].startswith("no device node") for d in within)

    assert mixed["best"] is None
    assert mixed["best_host"] == [named["card1"], None]
    assert mixed["devices_json"] == [0, json.dumps({"devices": devices}, separators=(",", ":")) + "\n", ""]
    assert json.loads(mixed["devices_within_json"][1]) == {"devices": within}
    lines = mixed["devices_text"][1].splitlines()
    assert lines[0].split() == ["card", "MIG", "device", "vendor", "memory", "used", "free", "runtime", "index",
                                "select"]
    assert any(line.startswith("card1 ") and line.split()[-1] == "CUDA_VISIBLE_DEVICES=GPU-bbbb-1" for line in lines)
    assert mixed["limits"]["largest_usable_vram_bytes"] == 0


def test_no_card(namespace, nvml_stub, tmp_path: Path) -> None:
    SysfsTree(tmp_path / "sys")
    (tmp_path / "driver").mkdir()
    out = run_calls(tmp_path, nvml_stub)
    assert out["cards"] == [] and out["within"] == []
    assert out["json"] == [0, '{"cards":[],"npus":[]}\n', ""]
    assert out["text"][1] == "no graphics card\n"
    assert (out["devices"], out["best"], out["devices_text"][1]) == ([], None, "no device\n")
    assert "orvel-cards=0\n" in out["nfd"][1]


def test_a_platform_card(namespace, nvml_stub, tmp_path: Path) -> None:
    # An ARM SoC's GPU: a platform device without a vendor file, listed and never chosen.
    tree = SysfsTree(tmp_path / "sys")
    gpu = "devices/platform/soc/fde60000.gpu"
    tree.add_link(f"{gpu}/driver", "../../../../bus/platform/drivers/panfrost")
    tree.add_link(f"{gpu}/drm/card0/device", "../../../fde60000.gpu")
    tree.add_link(f"{gpu}/drm/renderD128/device", "../../../fde60000.gpu")
    tree.add_link("class/drm/card0", f"../../{gpu}/drm/card0")
    (tmp_path / "driver").mkdir()
    out = run_calls(tmp_path, nvml_stub)
    card = {k: out["cards"][0][k] for k in ("name", "pci_bus_id", "vendor_id", "driver", "render_node", "kind",
                                            "chosen", "vendor")}
    assert card == {"name": "card0", "pci_bus_id": None, "vendor_id": None, "driver": "panfrost",
                    "render_node": "renderD128", "kind": "integrated", "chosen": False, "vendor": None}
    assert json.loads(out["json"][1]) == {"cards": out["cards"], "npus": []}
    assert out["text"][1].splitlines()[1].split()[:6] == ["card0", "-", "-", "0x0000", "panfrost", "renderD128"]


HOSTS = Path(__file__).resolve().parent.parent / "fixtures" / "hosts"


def test_placement_and_npus_of_a_host(namespace) -> None:
    # The Strix Halo tree: an APU's GPU of gfx1151 and its XDNA NPU, through the package.
    done = namespace.run(
        "import json, orvel; print(json.dumps([orvel.cards(), orvel.cards(within_limits=True), orvel.npus(),"
        " orvel.npus(within_limits=True)]))",
        sys_tree=HOSTS / "strix-halo",
    )
    assert done.returncode == 0, done.stderr
    cards, within, npus, judged = json.loads(done.stdout)
    assert list(cards[0]) == KEYS + MODEL_KEYS + PLACEMENT_KEYS
    assert (cards[0]["gfx_target"], cards[0]["numa_node"], cards[0]["local_cpus"], cards[0]["pcie_root"]) == (
        "gfx1151", 0, 32, "pci0000:00")
    assert within[0]["local_cpus_allowed"] is not None
    assert npus == [{
        "name": "accel0", "node": "/dev/accel/accel0", "minor": 0, "pci_bus_id": "0000:c5:00.1",
        "platform_device": None, "vendor_id": 0x1022, "device_id": 0x17F0, "driver": "amdxdna",
        "driver_version": None, "numa_node": 0, "local_cpulist": "0-31", "pcie_root": "pci0000:00",
        "identity": {"vbnv": "RyzenAI-npu5", "device_type": "1", "fw_version": "1.0.0.166"}, "problem": None,
    }]
    assert (judged[0]["usable"], judged[0]["unusable_reason"]) == (
        False, "no device node this process may read and write (/dev/accel/accel0)")
