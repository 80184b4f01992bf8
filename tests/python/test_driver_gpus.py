"""GPUs that NVIDIA's driver has bound without a DRM card, two of them in MIG mode, end to
end: orvel.cards(), both views, the tier and every format, over a node's tree bound over
/sys and /proc/driver in a private mount namespace."""

from __future__ import annotations

import json
from pathlib import Path

from sysfs import SysfsTree
from test_cards import run_calls

GiB = 1 << 30
BUS_IDS = [f"0000:{bus:02x}:00.0" for bus in (0x18, 0x2A, 0x3A, 0x5D, 0x9A, 0xAB, 0xBA, 0xDB)]
# Eight 80 GiB H100s; the first two in MIG mode, the first with a 1g.10gb and a 3g.40gb
# device, the second with one 7g.80gb device.
STUB = (
    f"totals={','.join([str(80 * GiB)] * 8)};bus_ids={','.join('0000' + b for b in BUS_IDS)};"
    f"minors={','.join(str(i) for i in range(8))};mig_modes=1,1,0,0,0,0,0,0;mig_slots=7,7;"
    f"mig0=0/MIG-aaaa-0/1/0/1g.10gb/{10 * GiB}/0,3/MIG-aaaa-3/2/0/3g.40gb/{40 * GiB}/{GiB};"
    f"mig1=0/MIG-bbbb-0/0/0/7g.80gb/{80 * GiB}/0"
)


def eight_gpu_tree(tree: SysfsTree) -> None:
    """An ASPEED BMC's card, and eight H100s bound to `nvidia` with no DRM card."""
    tree.add_card("card0", vendor="0x1a03\n", device="0x2000\n")
    for bus in BUS_IDS:
        tree.add_driver_gpu(bus, vendor="0x10de\n", device="0x2330\n")


def eight_gpu_node(root: Path) -> None:
    """The eight GPUs' tree under root/sys, their driver's information files under root/driver."""
    eight_gpu_tree(SysfsTree(root / "sys"))
    for minor, bus in enumerate(BUS_IDS):
        info = root / "driver" / "nvidia" / "gpus" / bus / "information"
        info.parent.mkdir(parents=True)
        info.write_text(f"Model: \t\t NVIDIA H100 80GB HBM3\nGPU UUID: \t GPU-h100-{minor}\n"
                        f"Bus Location: \t {bus}\nDevice Minor: \t {minor}\nGPU Excluded:\t No\n")


def test_driver_gpus_and_their_mig_devices(namespace, nvml_stub, tmp_path: Path) -> None:
    eight_gpu_node(tmp_path)
    out = run_calls(tmp_path, nvml_stub, {"ORVEL_NVML_STUB": STUB})

    cards = out["cards"]
    assert [card["name"] for card in cards] == ["card0", *(f"nvidia{i}" for i in range(8))]
    assert [card["found_by"] for card in cards] == ["drm"] + ["pci"] * 8
    assert [card["pci_bus_id"] for card in cards[1:]] == BUS_IDS
    assert all(card["render_node"] is None and card["memory_bytes"] == 80 * GiB for card in cards[1:])
    assert [card["chosen"] for card in cards] == [False, True] + [False] * 7
    assert [card["mig_mode"] for card in cards] == [None, True, True] + [False] * 6
    assert cards[1]["mig"] == [
        {"uuid": "MIG-aaaa-0", "gpu_instance_id": 1, "compute_instance_id": 0, "profile": "1g.10gb",
         "memory_bytes": 10 * GiB, "memory_used_bytes": 0},
        {"uuid": "MIG-aaaa-3", "gpu_instance_id": 2, "compute_instance_id": 0, "profile": "3g.40gb",
         "memory_bytes": 40 * GiB, "memory_used_bytes": GiB},
    ]
    assert [device["uuid"] for device in cards[2]["mig"]] == ["MIG-bbbb-0"] and cards[3]["mig"] is None
    status, text, err = out["json"]
    assert (status, err) == (0, "") and json.loads(text) == {"cards": cards, "npus": []}

    # The tier rests on the driver's GPUs, as it would with nvidia-drm loaded.
    prometheus = out["prometheus"][1]
    assert f"orvel_vram_bytes {80 * GiB}\n" in prometheus and "orvel_gpu_kind 3\n" in prometheus
    assert f'orvel_mig_memory_bytes{{card="nvidia0",uuid="MIG-aaaa-3",profile="3g.40gb"}} {40 * GiB}\n' in prometheus
    assert prometheus.count("orvel_mig_memory_bytes{") == 3
    assert "feature.node.kubernetes.io/orvel-mig-devices=3\n" in out["nfd"][1]
    assert "feature.node.kubernetes.io/orvel-discrete-cards=8\n" in out["nfd"][1]

    # Each MIG device has a row of its own under its GPU.
    lines = out["text"][1].splitlines()
    at = next(i for i, line in enumerate(lines) if line.startswith("nvidia0 "))
    assert lines[at].split()[-1] == "pci"
    assert lines[at + 1].split()[:3] == ["MIG-aaaa-0", "MIG", "1g.10gb"]
    assert lines[at + 2].split()[:3] == ["MIG-aaaa-3", "MIG", "3g.40gb"]

    # This host's /dev holds no /dev/nvidiaM, which a GPU of the driver's list needs beside
    # /dev/nvidiactl: no GPU is usable, nor any of its MIG devices.
    within = out["within"]
    for card in within[1:]:
        assert card["usable"] is False, card
        assert card["unusable_reason"].startswith("no device node this process may read and write (")
        assert f"/dev/{card['name']}" in card["unusable_reason"], card
    assert all(device["usable"] is False for device in within[1]["mig"])
    assert within[1]["mig"][0]["unusable_reason"].startswith("its GPU is not usable: no device node")
