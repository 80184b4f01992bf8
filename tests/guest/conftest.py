"""Shared pieces of the tests that run inside the booted guest (tests/guest/run): the
shipped native program and Python package, and a way to run either of them in a cgroup
of the guest's own kernel, with its limits set there. These tests are root of a kernel
of their own: they make cgroups, mount hierarchies and load drivers, which the host's
tests never do."""

from __future__ import annotations

import json
import os
import re
import subprocess
import sys
import tarfile
from dataclasses import dataclass
from pathlib import Path

import pytest

GiB = 1 << 30
MiB = 1 << 20
CGROUP = Path("/sys/fs/cgroup")

# Prints what the package gives within limits, as the commands' JSON holds it.
PYTHON_VIEW = ("import json, orvel; word, reason, facts = orvel.detect_within_limits(); "
               "print(json.dumps({'tier': word, 'facts': facts, 'limits': orvel.limits()}))")



def pytest_collection_modifyitems(config: pytest.Config, items: list[pytest.Item]) -> None:
    """These tests make and join cgroups, mount hierarchies and load drivers: only in the
    guest that scripts/checks/48-booted.sh boots (its kernel command line names the
    session), never on a host whose cgroups belong to it."""
    if any(word.startswith("orvel.session=") for word in Path("/proc/cmdline").read_text().split()):
        return
    skip = pytest.mark.skip(reason="runs only inside the guest booted by scripts/checks/48-booted.sh")
    for item in items:
        item.add_marker(skip)


@dataclass(frozen=True)
class Run:
    status: int
    out: str
    err: str


def run(argv: list[str], *, stdin: str | None = None, timeout: float = 120) -> Run:
    done = subprocess.run(argv, input=stdin, capture_output=True, text=True, timeout=timeout, cwd="/")
    return Run(done.returncode, done.stdout, done.stderr)


def must(argv: list[str]) -> str:
    done = run(argv)
    assert done.status == 0, (argv, done.err)
    return done.out


def version() -> str:
    found = re.search(r'^version = "([^"]+)"$', (Path(__file__).parents[2] / "pyproject.toml").read_text(), re.M)
    assert found
    return found.group(1)


VERSION = version()


def dist_file(name: str) -> Path:
    path = Path(os.environ["ORVEL_DIST"]) / name
    assert path.is_file(), f"no {name} in ORVEL_DIST"
    return path


@pytest.fixture(scope="session")
def native(tmp_path_factory: pytest.TempPathFactory) -> str:
    """The shipped x86-64 program, from its archive."""
    target = tmp_path_factory.mktemp("native")
    with tarfile.open(dist_file(f"orvel-{VERSION}-x86_64-linux.tar.gz")) as tar:
        tar.extractall(target)
    return str(target / f"orvel-{VERSION}-x86_64-linux" / "orvel")


@pytest.fixture(scope="session")
def commands(native: str) -> dict[str, list[str]]:
    """Both commands: the native program and the Python command of the shipped wheel."""
    return {"native": [native], "python": [sys.executable, "-m", "orvel"]}


@dataclass(frozen=True)
class View:
    """What one process saw within limits: the facts, the cgroup's limits and the tier."""

    tier: str
    facts: dict[str, object]
    limits: dict[str, object]


def views(commands: dict[str, list[str]], prelude: str) -> list[View]:
    """Each command's view within limits (`--within-limits --json`) and the package's
    (`detect_within_limits()`, `limits()`), each from a shell in a new mount namespace that
    runs PRELUDE (mounts, joins a cgroup) and then execs the program, so the program is
    the process the cgroup holds. Both commands print the same bytes."""
    outputs = {}
    script = prelude + '\nexec "$@"\n'
    for name, argv in commands.items():
        done = run(["unshare", "-m", "--", "sh", "-ec", script, "sh", *argv, "--within-limits", "--json"])
        assert done.status == 0 and not done.err, (name, done.err)
        outputs[name] = done.out
    assert outputs["native"] == outputs["python"]
    done = run(["unshare", "-m", "--", "sh", "-ec", script, "sh", sys.executable, "-c", PYTHON_VIEW])
    assert done.status == 0 and not done.err, done.err
    return [View(record["tier"], record["facts"], cgroup_limits(record["limits"]))
            for record in (json.loads(outputs["native"]), json.loads(done.out))]


# The limits record's totals of the cards this process may use: the card tests' (drm.py).
CARD_TOTALS = ("usable_cards", "usable_vram_bytes", "largest_usable_vram_bytes", "unknown_cards")


def cgroup_limits(limits: dict[str, object]) -> dict[str, object]:
    """The limits record without the card totals: what cgroups and affinity give."""
    assert all(key in limits for key in CARD_TOTALS), limits
    return {key: value for key, value in limits.items() if key not in CARD_TOTALS}


def join(*groups: Path) -> str:
    """Shell lines that move the shell into each cgroup directory given."""
    return "\n".join(f'echo $$ >"{group}/cgroup.procs"' for group in groups)


def write(path: Path, text: str) -> None:
    with open(path, "w") as stream:  # one write, as the kernel's files want
        stream.write(text)


def host_facts(native: str) -> dict[str, object]:
    return json.loads(must([native, "--json"]))["facts"]
