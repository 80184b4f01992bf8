"""The DRM scan on the guest kernel's own drivers: qemu's standard VGA (bochs) and
virtio-gpu, each a card under /sys/class/drm with a device node, then which of them the
view under limits counts as usable: with a /dev that holds only some of their nodes, and
under the BPF device program systemd attaches to a unit with DevicePolicy= and
DeviceAllow=, as container runtimes do on cgroup v2."""

from __future__ import annotations

import json

import pytest

from conftest import must
from drm import Card, cards, check, seen  # noqa: F401 (a fixture)


def test_both_cards_count_as_integrated(cards: dict[str, Card], commands) -> None:
    # Neither vendor reports dedicated memory to orvel: the chosen card is integrated.
    for argv in commands.values():
        facts = json.loads(must([*argv, "--json"]))["facts"]
        assert (facts["gpu_kind"], facts["vram_bytes"], facts["has_discrete_gpu"]) == (1, 0, False)


def dev_with(nodes: dict[str, str]) -> str:
    """Shell lines that put a /dev holding only NODES (name: major:minor) in /dev/dri."""
    lines = ["mount -t tmpfs -o mode=755 dev-test /dev", "mkdir /dev/dri"]
    for name, numbers in nodes.items():
        major, minor = numbers.split(":")
        lines.append(f"mknod -m 600 /dev/dri/{name} c {major} {minor}")
    return "\n".join(lines)


# Which nodes /dev holds, by card and node: a container given one card's render node
# (`--device /dev/dri/renderD128`) has no primary node of it.
DEV_HOLDS: dict[str, list[tuple[str, str]] | None] = {
    "the kernel's own /dev": None,
    "bochs's primary node": [("bochs", "primary")],
    "virtio-gpu's primary node": [("virtio-gpu", "primary")],
    "virtio-gpu's render node": [("virtio-gpu", "render")],
    "no node": [],
}


def node(card: Card, which: str) -> str:
    return card.name if which == "primary" else str(card.render)


@pytest.mark.parametrize("holds", DEV_HOLDS)
def test_a_card_counts_where_dev_holds_a_node_of_it(holds: str, cards: dict[str, Card], commands) -> None:
    every = {name: dev for card in cards.values() for name, dev in card.nodes.items()}
    held = DEV_HOLDS[holds]
    if held is None:
        check(seen(commands), cards, allowed=set(every))
        return
    nodes = {node(cards[driver], which) for driver, which in held}
    check(seen(commands, dev_with({name: every[name] for name in sorted(nodes)})), cards, allowed=nodes, present=nodes)


# What the unit's device program allows of the DRM major, beside the standard pseudo
# devices DevicePolicy=closed always allows: nothing, one card's nodes, one render node.
ALLOWS = {
    "no DRM node": [],
    "bochs's card": [("bochs", "primary")],
    "virtio-gpu's render node": [("virtio-gpu", "render")],
}


def unit(nodes: set[str]) -> list[str]:
    """systemd-run's words for a transient service confined to NODES of /dev/dri."""
    allow = [word for name in sorted(nodes) for word in ("-p", f"DeviceAllow=/dev/dri/{name} rw")]
    return ["systemd-run", "--wait", "--pipe", "--quiet", "--collect", "-p", "DevicePolicy=closed", *allow, "--"]


@pytest.mark.parametrize("allows", ALLOWS)
def test_the_bpf_device_program_decides_which_cards_count(allows: str, cards: dict[str, Card], commands) -> None:
    # Every node stays in /dev with its numbers and a mode that lets root open it: what
    # refuses is the program attached to the unit's cgroup.
    nodes = {node(cards[driver], which) for driver, which in ALLOWS[allows]}
    check(seen(commands, launcher=unit(nodes)), cards, allowed=nodes)
