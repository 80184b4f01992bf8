"""The .deb under a real systemd as PID 1, as a user installs it: both timers enabled,
both services started by systemd with their whole sandbox, on a host with node_exporter
and without NFD, then on one with neither; each service writes its file, node_exporter
serves the metrics, the journal holds no warning from the units, and a purge leaves no
unit, timer, enabled link or written file. The second case takes node_exporter away."""

from __future__ import annotations

import json
import os
import re
import shutil
import stat
import subprocess
import time
import urllib.request
from pathlib import Path

import pytest

from conftest import VERSION, dist_file, must, run

SERVICES = {"orvel-prometheus": Path("/var/lib/prometheus/node-exporter/orvel.prom"),
            "orvel-nfd": Path("/etc/kubernetes/node-feature-discovery/features.d/orvel")}
TIMERS = [f"{name}.timer" for name in SERVICES]
NODE_EXPORTER = "http://127.0.0.1:9100/metrics"  # the packaged service, on the guest's loopback
ENV = {**os.environ, "DEBIAN_FRONTEND": "noninteractive"}


def scrape() -> str:
    deadline = time.monotonic() + 60
    while True:
        try:
            with urllib.request.urlopen(NODE_EXPORTER, timeout=5) as response:
                return response.read().decode()
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.5)


def warnings_about_orvel() -> list[str]:
    """Every journal entry of this boot at warning or worse from or about an orvel unit."""
    found = []
    for line in must(["journalctl", "-b", "-p", "warning", "-o", "json", "--no-pager", "-q"]).splitlines():
        entry = json.loads(line)
        units = [entry.get(key) for key in ("_SYSTEMD_UNIT", "UNIT", "OBJECT_SYSTEMD_UNIT")]
        if any(isinstance(unit, str) and unit.startswith("orvel-") for unit in units) or "orvel-" in str(entry.get("MESSAGE")):
            found.append(str(entry.get("MESSAGE")))
    return found


def dpkg(*args: str) -> None:
    done = subprocess.run(["dpkg", *args], capture_output=True, text=True, env=ENV, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr


def without_node_exporter() -> None:
    # A host that never had node_exporter: neither its service nor its directory.
    must(["systemctl", "disable", "--now", "prometheus-node-exporter.service"])
    shutil.rmtree("/var/lib/prometheus", ignore_errors=True)


@pytest.mark.parametrize("host", ["node_exporter without NFD", "neither reader"])
def test_the_timers_services_and_purge_under_systemd(host: str) -> None:
    if host == "neither reader":
        without_node_exporter()
    shutil.rmtree("/etc/kubernetes", ignore_errors=True)
    readers = {"orvel-prometheus": host != "neither reader", "orvel-nfd": False}
    for name, path in SERVICES.items():
        assert path.parent.is_dir() == readers[name], path.parent

    dpkg("--install", str(dist_file(f"orvel_{VERSION}_amd64.deb")))
    assert run(["systemctl", "is-enabled", *TIMERS]).out.split() == ["disabled", "disabled"]
    must(["systemctl", "enable", "--now", *TIMERS])
    listed = must(["systemctl", "list-timers", "--all", "--no-pager"])
    assert all(timer in listed for timer in TIMERS), listed

    for name, path in SERVICES.items():
        started = run(["systemctl", "start", f"{name}.service"])
        status = run(["systemctl", "status", "--no-pager", "-n", "20", f"{name}.service"]).out
        assert started.status == 0, started.err + status
        assert must(["systemctl", "show", "-p", "Result", "--value", f"{name}.service"]).strip() == "success"
        assert path.is_file() and stat.S_IMODE(path.stat().st_mode) == 0o644, status
    tier = re.search(r"^orvel_tier (\d)$", SERVICES["orvel-prometheus"].read_text(), re.M)
    assert tier
    assert f"feature.node.kubernetes.io/orvel-tier-level={tier.group(1)}\n" in SERVICES["orvel-nfd"].read_text()
    if readers["orvel-prometheus"]:
        served = scrape()
        assert f"\norvel_tier {tier.group(1)}\n" in served and "\nnode_textfile_scrape_error 0\n" in served, served
    assert warnings_about_orvel() == []

    dpkg("--purge", "orvel")
    left = [path for path in [*Path("/lib/systemd/system").glob("orvel*"), *Path("/etc/systemd").rglob("orvel*"),
                              *Path("/usr/lib/tmpfiles.d").glob("orvel*"), *SERVICES.values()] if os.path.lexists(path)]
    assert left == []
    assert "orvel" not in must(["systemctl", "list-timers", "--all", "--no-pager"])
    assert run(["systemctl", "list-unit-files", "--no-legend", "orvel*"]).out.strip() == ""
    assert warnings_about_orvel() == []
