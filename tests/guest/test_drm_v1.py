"""Which of qemu's two cards the view under limits counts as usable under cgroup v1's
device controller, in the guest booted without systemd, where these tests mount the
devices hierarchy themselves: a group whose devices.deny refuses a node, the process in
that group."""

from __future__ import annotations

import pytest

from cgroup_v1 import hierarchy  # noqa: F401 (a fixture)
from conftest import CGROUP, join
from drm import Card, cards, check, seen  # noqa: F401 (a fixture)

# devices.deny's rule by what it refuses, and the nodes it leaves usable.
DENIES = {
    "the DRM major": lambda bochs, virtio: ("c 226:* rwm", set()),
    "bochs's card": lambda bochs, virtio: (f"c {bochs.dev} rwm", set(virtio.nodes)),
    # Read alone is not enough to use a card.
    "bochs's card for writing": lambda bochs, virtio: (f"c {bochs.dev} w", set(virtio.nodes)),
    # The render node alone serves compute and decode.
    "virtio-gpu's primary node": lambda bochs, virtio: (f"c {virtio.dev} rwm", {bochs.name, str(virtio.render)}),
}


@pytest.mark.parametrize("denies", DENIES)
def test_devices_deny_decides_which_cards_count(denies: str, hierarchy, cards: dict[str, Card], commands) -> None:
    rule, allowed = DENIES[denies](cards["bochs"], cards["virtio-gpu"])
    hierarchy({"devices": "devices"}, {"devices/orvel": {"devices.deny": rule}}, with_v2=False)
    view = seen(commands, join(CGROUP / "devices" / "orvel"))
    check(view, cards, allowed=allowed)
    if denies == "bochs's card for writing":
        assert view.nodes[cards["bochs"].name]["faccessat_read"] == view.nodes[cards["bochs"].name]["open_read"] == 0
