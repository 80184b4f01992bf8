"""The Debian and RPM packages: lintian and rpmlint find nothing to fault in any of them
(orvel's and liborvel's); orvel's .deb installs with dpkg as a user would, its program, manual page and units work, its services'
commands write files that node_exporter serves, and a purge leaves nothing of it; the RPM
needs nothing above glibc 2.17 and installs into a scratch root, where its program runs."""

from __future__ import annotations

import json
import os
import re
import shlex
import socket
import stat
import subprocess
import time
import urllib.request
from collections.abc import Iterator
from pathlib import Path

import pytest

from conftest import ABI, ARCHES, REPO, VERSION, dist_file, needs_root, run, tool

# What both packages install besides their metadata: path -> mode.
UNIT_NAMES = ["orvel-nfd.service", "orvel-nfd.timer", "orvel-prometheus.service", "orvel-prometheus.timer"]
EXAMPLES = ["orvel-rules.yml", *sorted(path.name for path in (REPO / "contrib" / "kubernetes").glob("*.yaml"))]


def common_files(units: str) -> dict[str, int]:
    files = {"/usr/bin/orvel": 0o755, "/usr/share/man/man1/orvel.1.gz": 0o644,
             "/usr/share/bash-completion/completions/orvel": 0o644}
    files.update({f"{units}/{name}": 0o644 for name in UNIT_NAMES})
    files["/usr/lib/tmpfiles.d/orvel.conf"] = 0o644
    files.update({f"/usr/share/doc/orvel/examples/{name}": 0o644 for name in EXAMPLES})
    return files


DEB_FILES = {**common_files("/lib/systemd/system"), "/usr/share/doc/orvel/copyright": 0o644,
             "/usr/share/doc/orvel/changelog.gz": 0o644}
RPM_FILES = {**common_files("/usr/lib/systemd/system"), "/usr/share/licenses/orvel/LICENSE": 0o644}
# Where the tree keeps what the packages install unchanged.
FROM_THE_TREE = {"/usr/share/bash-completion/completions/orvel": REPO / "packaging" / "bash-completion" / "orvel",
                 "/usr/lib/tmpfiles.d/orvel.conf": REPO / "packaging" / "tmpfiles" / "orvel.conf",
                 **{f"/lib/systemd/system/{name}": REPO / "packaging" / "systemd" / name for name in UNIT_NAMES}}
# The directories the services write into, which installing the package makes.
READER_DIRECTORIES = [Path("/etc/kubernetes/node-feature-discovery/features.d"), Path("/var/lib/prometheus/node-exporter")]


# Each system's packages: orvel's, and liborvel's shared library and development files.
DEBS = ["orvel", f"liborvel{ABI}", "liborvel-dev"]
RPMS = ["orvel", "orvel-libs", "orvel-devel"]


def deb(arch: str, package: str = "orvel") -> Path:
    return dist_file(f"{package}_{VERSION}_{ARCHES[arch]}.deb")


def rpm(arch: str, package: str = "orvel") -> Path:
    return dist_file(f"{package}-{VERSION}-1.{arch}.rpm")


def deb_contents(path: Path) -> dict[str, int]:
    """The regular files of a .deb, by path, with their modes."""
    listing = run([tool("dpkg-deb"), "--contents", str(path)]).text.splitlines()
    files = {}
    for line in listing:
        mode, _owner, _size, _date, _time, name = line.split(None, 5)
        if mode.startswith("-"):
            bits = sum(1 << (8 - i) for i, c in enumerate(mode[1:]) if c != "-")
            files[name[1:]] = bits
    return files


# --- Debian ------------------------------------------------------------------------

@pytest.mark.parametrize("arch", sorted(ARCHES))
def test_the_deb_holds_its_files(arch: str) -> None:
    path = deb(arch)
    assert deb_contents(path) == DEB_FILES
    fields = run([tool("dpkg-deb"), "--field", str(path), "Package", "Version", "Architecture"]).text
    assert fields.splitlines() == ["Package: orvel", f"Version: {VERSION}", f"Architecture: {ARCHES[arch]}"]


@pytest.mark.parametrize("arch", sorted(ARCHES))
def test_lintian_finds_no_error_or_warning(arch: str) -> None:
    done = run([tool("lintian"), "--fail-on", "error,warning", "--display-level", ">=warning",
                *(str(deb(arch, package)) for package in DEBS)])
    assert done.status == 0 and not done.text.strip(), done.text + done.err.decode()


def node_exporter_scrape(directory: str) -> str:
    """One scrape of a node_exporter whose textfile collector reads DIRECTORY, on 127.0.0.1
    and a free port, stopped on every path."""
    binary = tool("prometheus-node-exporter")
    for _ in range(3):  # another process may take the port between the probe and the bind
        with socket.socket() as sock:
            sock.bind(("127.0.0.1", 0))
            port = sock.getsockname()[1]
        server = subprocess.Popen(
            [binary, f"--web.listen-address=127.0.0.1:{port}", "--collector.disable-defaults",
             "--collector.textfile", f"--collector.textfile.directory={directory}"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            for _ in range(100):
                if server.poll() is not None:
                    break
                try:
                    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=1) as response:
                        return response.read().decode()
                except OSError:
                    time.sleep(0.1)
            else:
                raise TimeoutError("node_exporter did not answer within 10 s")
        finally:
            if server.poll() is None:
                server.terminate()
                server.wait(timeout=10)
    pytest.fail("node_exporter did not start")


@pytest.fixture
def installed_deb() -> Iterator[Path]:
    """The amd64 package installed with dpkg; purged after, whatever happened, and the
    directories that installing it made on this machine removed."""
    needs_root()
    dpkg = tool("dpkg")
    if run([dpkg, "--status", "orvel"]).status == 0:
        pytest.fail("orvel is installed on this machine already; remove it first (dpkg --purge orvel)")
    path = deb("x86_64")
    missing = [next(p for p in reversed([d, *d.parents]) if not p.exists()) for d in READER_DIRECTORIES if not d.exists()]
    done = run([dpkg, "--install", str(path)], env={"DEBIAN_FRONTEND": "noninteractive"})
    try:
        assert done.status == 0, done.err
        yield path
    finally:
        run([dpkg, "--purge", "orvel"])
        for directory in missing:
            subprocess.run(["rm", "-rf", str(directory)], check=True)


def test_the_deb_installs_works_and_purges(installed_deb: Path) -> None:
    # What a user types, from a fresh shell.
    assert run(["orvel", "--version"]).text == f"orvel {VERSION}\n"
    assert run(["/usr/bin/orvel", "--format", "json"]).status == 0
    for installed, source in FROM_THE_TREE.items():
        assert Path(installed).read_bytes() == source.read_bytes(), installed
    page = run([tool("man"), "-l", "/usr/share/man/man1/orvel.1.gz"], env={"MANPAGER": "cat"})
    assert page.status == 0 and b"--format" in page.out, page.err
    assert run([tool("man"), "--where", "orvel"]).text.strip() == "/usr/share/man/man1/orvel.1.gz"
    units = [f"/lib/systemd/system/{name}" for name in UNIT_NAMES]
    verified = run([tool("systemd-analyze"), "verify", *units])
    assert verified.status == 0 and not verified.err, verified.err

    # Installing made the directories the sandboxes need; each service's command, as
    # systemd would run it, writes its file there. The directories belong to the
    # readers and stay.
    assert all(directory.is_dir() for directory in READER_DIRECTORIES)
    written = []
    try:
        for name in ("orvel-prometheus.service", "orvel-nfd.service"):
            text = Path(f"/lib/systemd/system/{name}").read_text()
            for line in re.findall(r"^ExecStart=(.*)$", text, re.M):
                argv = shlex.split(line)
                done = run(argv)
                assert done.status == 0 and not done.err, (line, done.err)
                if "--output" in argv:
                    written.append(Path(argv[argv.index("--output") + 1]))
        prom, nfd = written
        assert stat.S_IMODE(prom.stat().st_mode) == 0o644
        served = node_exporter_scrape(str(prom.parent))
        tier = re.search(r"^orvel_tier (\d)$", served, re.M)
        assert tier and re.search(r"^node_textfile_scrape_error 0$", served, re.M), served
        assert f"feature.node.kubernetes.io/orvel-tier-level={tier.group(1)}\n" in nfd.read_text()

        # A purge takes every file of the package and what its services wrote.
        files = deb_contents(installed_deb)
        assert run([tool("dpkg"), "--purge", "orvel"]).status == 0
        left = [path for path in [*files, *map(str, written)] if os.path.lexists(path)]
        assert not left, left
        assert run([tool("dpkg"), "--status", "orvel"]).status != 0
    finally:
        for path in written:
            path.unlink(missing_ok=True)


# --- RPM ---------------------------------------------------------------------------

def rpm_query(path: Path, *args: str) -> str:
    done = run([tool("rpm"), "-qp", *args, str(path)])
    assert done.status == 0, done.err
    return done.text


def test_rpmlint_finds_no_error() -> None:
    # The filters, each with its reason, are packaging/rpm/orvel.rpmlintrc; one run for
    # every package, since a filter that a run does not use is an error.
    done = run([tool("rpmlint"), "-r", str(REPO / "packaging" / "rpm" / "orvel.rpmlintrc"),
                *(str(rpm(arch, package)) for arch in sorted(ARCHES) for package in RPMS)])
    summary = re.search(r"(\d+) errors?, (\d+) warnings?", done.text)
    assert summary and summary.group(1) == "0", done.text + done.err.decode()


@pytest.mark.parametrize("package", ["orvel", "orvel-libs"])
@pytest.mark.parametrize("arch", sorted(ARCHES))
def test_the_rpm_needs_nothing_above_glibc_2_17(arch: str, package: str) -> None:
    path = rpm(arch, package)
    assert rpm_query(path, "--queryformat", "%{ARCH}") == arch
    requires = rpm_query(path, "--requires").splitlines()
    libraries = [line for line in requires if ".so" in line]
    assert libraries and all(re.match(r"(libc|libdl|libpthread|libm|ld-linux[\w-]*)\.so\.\d", line) for line in libraries), requires
    versions = {tuple(map(int, v.split("."))) for v in re.findall(r"GLIBC_([\d.]+)", "\n".join(requires))}
    assert versions and max(versions) <= (2, 17), requires
    assert not any("libstdc++" in line or "libc++" in line for line in requires), requires


@pytest.mark.parametrize("arch", sorted(ARCHES))
def test_the_rpm_holds_its_files(arch: str) -> None:
    listing = rpm_query(rpm(arch), "--queryformat", "[%{FILEMODES:octal} %{FILENAMES}\n]").splitlines()
    files = {name: int(mode, 8) & 0o7777 for mode, name in (line.split(" ", 1) for line in listing)
             if int(mode, 8) & 0o170000 == 0o100000}
    assert files == RPM_FILES


def test_the_rpm_installs_into_a_scratch_root(native: list[str], tmp_path: Path) -> None:
    needs_root()
    root = tmp_path / "root"
    rpm_tool = tool("rpm")
    assert run([rpm_tool, "--root", str(root), "--initdb"]).status == 0
    done = run([rpm_tool, "--root", str(root), "--nodeps", "-i", str(rpm("x86_64"))])
    assert done.status == 0, done.err
    for name, mode in RPM_FILES.items():
        path = root / name.lstrip("/")
        assert path.is_file() and stat.S_IMODE(path.stat().st_mode) == mode, name
        assert path.stat().st_uid == 0 and path.stat().st_gid == 0, name
    program = str(root / "usr" / "bin" / "orvel")
    assert run([program, "--version"]).text == f"orvel {VERSION}\n"
    record = json.dumps({"ram_bytes": 68719476736, "physical_cores": 16, "logical_threads": 32, "gpu_kind": 0,
                         "vram_bytes": 0, "has_discrete_gpu": False, "is_apple_silicon": False,
                         "is_intel_arc": False}).encode()
    assert run([program, "--facts", "-"], stdin=record) == run(native, "--facts", "-", stdin=record)
    installed = run([rpm_tool, "--root", str(root), "-q", "orvel"]).text.strip()
    assert installed == f"orvel-{VERSION}-1.x86_64"
