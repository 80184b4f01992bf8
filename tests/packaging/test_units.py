"""The systemd units as the packages ship them: each service a sandboxed oneshot that
writes one file where its reader looks, each timer disabled until enabled, and
systemd-analyze's offline security check content with the sandbox."""

from __future__ import annotations

import configparser
import os
import shlex
import stat
from pathlib import Path

import pytest

from conftest import REPO, needs_root, run, tool

UNITS = REPO / "packaging" / "systemd"
TMPFILES = REPO / "packaging" / "tmpfiles" / "orvel.conf"
# Each service: the file it writes and the format it writes there.
SERVICES = {
    "orvel-prometheus": ("/var/lib/prometheus/node-exporter/orvel.prom", "prometheus"),
    "orvel-nfd": ("/etc/kubernetes/node-feature-discovery/features.d/orvel", "nfd"),
}
SANDBOX = {"ProtectSystem": "strict", "ProtectHome": "yes", "PrivateTmp": "yes", "NoNewPrivileges": "yes",
           "PrivateNetwork": "yes", "IPAddressDeny": "any", "CapabilityBoundingSet": ""}


def read_unit(path: Path) -> configparser.ConfigParser:
    unit = configparser.ConfigParser(strict=False, interpolation=None, delimiters=("=",))
    unit.optionxform = str  # type: ignore[assignment, method-assign]
    unit.read(path)
    return unit


def exec_lines(path: Path, key: str) -> list[list[str]]:
    """Every KEY= line of the unit, as words, in order (systemd allows several)."""
    lines = [line.split("=", 1)[1] for line in path.read_text().splitlines() if line.startswith(f"{key}=")]
    return [shlex.split(line) for line in lines]


def test_the_units_are_these() -> None:
    assert sorted(path.name for path in UNITS.iterdir()) == sorted(
        f"{name}.{kind}" for name in SERVICES for kind in ("service", "timer"))


@pytest.mark.parametrize("name", sorted(SERVICES))
def test_the_service_writes_one_file_in_a_sandbox(name: str) -> None:
    path = UNITS / f"{name}.service"
    target, form = SERVICES[name]
    service = read_unit(path)["Service"]
    assert service["Type"] == "oneshot"
    assert exec_lines(path, "ExecStart") == [["/usr/bin/orvel", "--format", form, "--output", target]]
    # The only writable place, which must exist before the sandbox is set up: the
    # tmpfiles.d entry makes it, leaving an existing one's mode and owner alone.
    directory = str(Path(target).parent)
    assert service["ReadWritePaths"] == directory
    assert exec_lines(path, "ExecStartPre") == []
    assert f"d {directory} - - - -" in TMPFILES.read_text().splitlines()
    assert {key: service.get(key) for key in SANDBOX} == SANDBOX
    assert "[Install]" not in path.read_text()  # started by its timer only


@pytest.mark.parametrize("name", sorted(SERVICES))
def test_security_exposure_is_low(name: str) -> None:
    # The exposure level is 0.0 to 10.0; the threshold is in tenths.
    done = run([tool("systemd-analyze"), "security", "--offline=yes", "--threshold=15",
                str(UNITS / f"{name}.service")], env={"SYSTEMD_COLORS": "0"})
    assert done.status == 0, done.text[-3000:]
    assert "Overall exposure level" in done.text


@pytest.mark.parametrize("name", sorted(SERVICES))
def test_the_timer_runs_the_service_every_ten_minutes(name: str) -> None:
    timer = read_unit(UNITS / f"{name}.timer")
    assert timer["Timer"]["OnUnitActiveSec"] == "10min" and timer["Timer"]["OnBootSec"]
    assert timer.get("Timer", "Unit", fallback=f"{name}.service") == f"{name}.service"
    assert timer["Install"]["WantedBy"] == "timers.target"


def test_tmpfiles_makes_the_missing_directories_and_leaves_a_readers_own(tmp_path: Path) -> None:
    needs_root()
    existing = tmp_path / "var/lib/prometheus/node-exporter"
    existing.mkdir(parents=True)
    existing.chmod(0o750)
    os.chown(existing, 65534, 65534)
    done = run([tool("systemd-tmpfiles"), f"--root={tmp_path}", "--create", str(TMPFILES)])
    assert done.status == 0, done.err
    made = tmp_path / "etc/kubernetes/node-feature-discovery/features.d"
    assert made.is_dir() and stat.S_IMODE(made.stat().st_mode) == 0o755 and made.stat().st_uid == 0
    kept = existing.stat()
    assert (stat.S_IMODE(kept.st_mode), kept.st_uid, kept.st_gid) == (0o750, 65534, 65534)
