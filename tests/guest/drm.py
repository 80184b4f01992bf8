"""qemu's two cards on the guest kernel's own drivers, and what each reader makes of them
when something stands between the process and the cards' nodes: the cgroup's device
controller (v2's BPF program, v1's devices.deny) or a /dev holding only some nodes.
Beside the readers (both commands and the package), the same process asks the kernel
directly, faccessat with AT_EACCESS as orvel asks it and open() as a program opens a
card, so that a failure shows whether orvel or the kernel disagreed."""

from __future__ import annotations

import json
import re
import shlex
import sys
import time
from dataclasses import dataclass
from pathlib import Path

import pytest

from conftest import must, run

DRM = Path("/sys/class/drm")
VENDORS = {0x1234: "bochs", 0x1AF4: "virtio-gpu"}  # qemu's standard VGA, virtio


@dataclass(frozen=True)
class Card:
    name: str  # card0
    dev: str  # its primary node's numbers, 226:0
    render: str | None  # renderD128, where the driver gives one
    render_dev: str | None

    @property
    def nodes(self) -> dict[str, str]:
        return {self.name: self.dev, **({self.render: self.render_dev} if self.render and self.render_dev else {})}


def numbers(path: Path) -> str:
    return (path / "dev").read_text().strip()


@pytest.fixture(scope="module")
def cards() -> dict[str, Card]:
    """The two cards by driver: bochs, which has no render node, and virtio-gpu, which has one."""
    must(["modprobe", "bochs"])
    must(["modprobe", "virtio_gpu"])
    deadline = time.monotonic() + 30
    while len(list(DRM.glob("card[0-9]"))) < 2 and time.monotonic() < deadline:
        time.sleep(0.2)
    found = {}
    for path in sorted(DRM.iterdir()):
        if not re.fullmatch(r"card\d+", path.name):
            continue
        driver = VENDORS[int((path / "device" / "vendor").read_text(), 16)]
        renders = sorted(node.name for node in (path / "device" / "drm").iterdir() if node.name.startswith("renderD"))
        render = renders[0] if renders else None
        found[driver] = Card(path.name, numbers(path), render, numbers(DRM / render) if render else None)
    assert sorted(found) == sorted(VENDORS.values())
    assert found["bochs"].render is None and found["virtio-gpu"].render is not None, found
    return found


# What the kernel answers for each node of /dev/dri, asked as orvel asks (faccessat, read
# and write, AT_EACCESS) and as a program opening a card does (open, O_RDWR), with each
# node's type and numbers; errno or 0.
NODES = """
import ctypes, os, stat
libc = ctypes.CDLL(None, use_errno=True)
libc.faccessat.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_int]
AT_FDCWD, AT_EACCESS = -100, 0x200

def accessed(path, mode):
    return 0 if libc.faccessat(AT_FDCWD, path.encode(), mode, AT_EACCESS) == 0 else ctypes.get_errno()

def opened(path, flags):
    try:
        os.close(os.open(path, flags))
    except OSError as error:
        return error.errno
    return 0

def nodes():
    found = {}
    for name in sorted(os.listdir('/dev/dri')):
        path = '/dev/dri/' + name
        info = os.stat(path)
        found[name] = {'char': stat.S_ISCHR(info.st_mode), 'dev': f'{os.major(info.st_rdev)}:{os.minor(info.st_rdev)}',
                       'faccessat': accessed(path, os.R_OK | os.W_OK), 'open': opened(path, os.O_RDWR),
                       'faccessat_read': accessed(path, os.R_OK), 'open_read': opened(path, os.O_RDONLY)}
    return found
"""

PACKAGE = NODES + """
import json, orvel
word, reason, facts = orvel.detect_within_limits()
print(json.dumps({'nodes': nodes(), 'cards': orvel.cards(within_limits=True), 'limits': orvel.limits(),
                  'facts': facts}))
"""


@dataclass(frozen=True)
class Seen:
    """What one process saw: the inventory under limits, its totals, the facts within
    limits, and (from the package's process) the kernel's answer for each node."""

    cards: list[dict[str, object]]
    limits: dict[str, object]
    facts: dict[str, object]
    nodes: dict[str, dict[str, object]]


# Between the outputs of the programs one launch runs, on a line of its own.
SEPARATOR = "--- orvel guest ---\n"


def inside(argvs: list[list[str]], prelude: str, launcher: list[str]) -> list[str]:
    """Each of ARGVS's outputs, run one after the other by one shell that LAUNCHER starts
    (a transient systemd unit, or nothing) in a new mount namespace after PRELUDE (mounts,
    a cgroup joined): every program is then held as the shell is, in one unit's cgroup."""
    script = "\n".join([prelude, *(f"{shlex.join(argv)}\nprintf %s {shlex.quote(SEPARATOR)}" for argv in argvs)])
    done = run([*launcher, "unshare", "-m", "--", "sh", "-ec", script])
    assert done.status == 0 and not done.err, done.err
    outputs = done.out.split(SEPARATOR)
    assert len(outputs) == len(argvs) + 1 and outputs[-1] == "", done.out
    return outputs[:-1]


def seen(commands: dict[str, list[str]], prelude: str = ":", launcher: list[str] | None = None) -> Seen:
    """What the package saw, once both commands are found to give the same bytes for the
    inventory under limits and the package the same inventory, totals and facts."""
    native, python, facts, package = inside(
        [[*commands["native"], "--cards", "--within-limits", "--json"],
         [*commands["python"], "--cards", "--within-limits", "--json"],
         [*commands["native"], "--within-limits", "--json"],
         [sys.executable, "-c", PACKAGE]], prelude, launcher or [])
    assert native == python
    listed = json.loads(native)
    record = json.loads(package)
    assert (record["cards"], record["limits"], record["facts"]) == \
        (listed["cards"], listed["limits"], json.loads(facts)["facts"])
    return Seen(listed["cards"], listed["limits"], record["facts"], record["nodes"])


def check(view: Seen, cards: dict[str, Card], allowed: set[str], present: set[str] | None = None) -> None:
    """A card is usable exactly when a node of it that the process holds may be read and
    written (ALLOWED, of the nodes PRESENT, every node by default; the rule of every driver
    but NVIDIA's own, whose cards need both its nodes), and the facts within
    limits follow: with no usable card, no card at all. The kernel's two answers agree on
    every node: faccessat is refused where open() is, with the same errno."""
    every = {node: dev for card in cards.values() for node, dev in card.nodes.items()}
    present = set(every) if present is None else present
    assert {name: (node["char"], node["dev"]) for name, node in view.nodes.items()} == \
        {name: (True, every[name]) for name in present}
    for name, node in view.nodes.items():
        assert node["faccessat"] == node["open"] == (0 if name in allowed else 1), (name, node)  # EPERM
    expected = {card.name: bool(allowed & set(card.nodes)) for card in cards.values()}
    assert {card["name"]: card["usable"] for card in view.cards} == expected
    for card in view.cards:
        # The reason names the nodes tried, the card's primary node first.
        reason = card["unusable_reason"]
        assert reason is None if card["usable"] else f"/dev/dri/{card['name']}" in str(reason), card
    # The tier rests on a card it may use, and on none where it may use none.
    chosen = [card["name"] for card in view.cards if card["chosen"]]
    assert len(chosen) == (1 if any(expected.values()) else 0) and all(expected[name] for name in chosen), chosen
    assert (view.limits["usable_cards"], view.limits["unknown_cards"]) == (sum(expected.values()), [])
    assert view.facts["gpu_kind"] == (1 if any(expected.values()) else 0)
