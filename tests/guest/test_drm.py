"""The DRM scan on the guest kernel's own drivers: qemu's standard VGA (bochs) and
virtio-gpu, each a card under /sys/class/drm with a device node, then the card filter of
the view under limits with a /dev that holds one card's node and one that holds none."""

from __future__ import annotations

import json
import re
import sys
import time
from pathlib import Path

import pytest

from conftest import must, run

DRM = Path("/sys/class/drm")
VENDORS = {0x1234: "bochs", 0x1AF4: "virtio-gpu"}  # qemu's standard VGA, virtio


@pytest.fixture(scope="module")
def cards() -> dict[str, str]:
    """The two cards by name (card0, card1), each with its device's major:minor."""
    must(["modprobe", "bochs"])
    must(["modprobe", "virtio_gpu"])
    deadline = time.monotonic() + 30
    while len(list(DRM.glob("card[0-9]"))) < 2 and time.monotonic() < deadline:
        time.sleep(0.2)
    found = {path.name: (path / "dev").read_text().strip() for path in DRM.iterdir() if re.fullmatch(r"card\d+", path.name)}
    assert len(found) == 2, sorted(found)
    vendors = {int((DRM / name / "device" / "vendor").read_text(), 16) for name in found}
    assert vendors == set(VENDORS)
    return found


def explained(argv: list[str], prelude: str) -> tuple[dict[str, object], list[dict[str, object]]]:
    """The facts and the cards of the limits step, from `--within-limits --explain --json`."""
    done = run(["unshare", "-m", "--", "sh", "-ec", prelude + '\nexec "$@"', "sh", *argv,
                "--within-limits", "--explain", "--json"])
    assert done.status == 0 and not done.err, done.err
    record = json.loads(done.out)
    return record["facts"], record["rules"][0]["cards"]


def test_both_cards_count_as_integrated(cards: dict[str, str], commands) -> None:
    # Neither vendor reports dedicated memory to orvel: the chosen card is integrated.
    for argv in commands.values():
        facts = json.loads(must([*argv, "--json"]))["facts"]
        assert (facts["gpu_kind"], facts["vram_bytes"], facts["has_discrete_gpu"]) == (1, 0, False)


def dev_with(nodes: dict[str, str]) -> str:
    lines = ["mount -t tmpfs -o mode=755 dev-test /dev", "mkdir /dev/dri"]
    for name, numbers in nodes.items():
        major, minor = numbers.split(":")
        lines.append(f"mknod /dev/dri/{name} c {major} {minor}")
    return "\n".join(lines)


@pytest.mark.parametrize("given", ["all", "first", "second", "none"])
def test_the_card_filter_keeps_the_cards_with_a_node(given: str, cards: dict[str, str], commands) -> None:
    names = sorted(cards)
    chosen = {"all": names, "first": names[:1], "second": names[1:], "none": []}[given]
    prelude = dev_with({name: cards[name] for name in chosen}) if given != "all" else ":"
    seen = []
    for argv in commands.values():
        facts, listed = explained(argv, prelude)
        assert sorted(card["card"] for card in listed) == names
        assert {card["card"] for card in listed if card["usable"]} == set(chosen)
        assert facts["gpu_kind"] == (1 if chosen else 0)
        seen.append((facts, listed))
    assert seen[0] == seen[1]
    # The package's limits step is the command's.
    done = run(["unshare", "-m", "--", "sh", "-ec", prelude + '\nexec "$@"', "sh", sys.executable, "-c",
                "import json, orvel; print(json.dumps(orvel.explain(within_limits=True)[0]['cards']))"])
    assert done.status == 0 and json.loads(done.out) == seen[0][1], done.err
