"""The project's scripts, run with stand-ins first on PATH for the programs that would
reach the network or the machine (debootstrap, apt, qemu), a build directory of their
own, and the whole session in a private mount namespace: whatever a stand-in mounts and a
script fails to take away stays in here and ends with the session, never on the host."""

from __future__ import annotations

import ctypes
import os
import signal
import subprocess
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Iterator

import pytest

ROOT = Path(__file__).resolve().parents[2]
LIB = ROOT / "scripts" / "lib.sh"
CLONE_NEWNS = 0x00020000

# Says that every package a script ensures is installed.
DPKG_QUERY = "#!/bin/sh\nprintf 'install ok installed'\n"


@pytest.fixture(scope="session", autouse=True)
def private_mounts() -> None:
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNS) != 0:
        pytest.fail(f"tests/scripts run as root, in a mount namespace of their own: {os.strerror(ctypes.get_errno())}")
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)


def mounts_under(path: Path) -> list[str]:
    """The mount points at or under PATH that this namespace sees."""
    found = []
    for line in Path("/proc/self/mountinfo").read_text().splitlines():
        point = line.split()[4].replace("\\040", " ")
        if point == str(path) or point.startswith(f"{path}/"):
            found.append(point)
    return found


def alive(pid: int) -> bool:
    try:
        state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except FileNotFoundError:
        return False
    return state != "Z"


def wait_until(condition: Callable[[], bool], what: str, seconds: float = 20) -> None:
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            pytest.fail(f"waited {seconds} s for {what}")
        time.sleep(0.05)


@dataclass
class Bench:
    """A place to run the scripts: stand-ins in BIN, first on PATH; the scripts' build
    directory BUILD; LOG where the stand-ins note what they were asked."""

    base: Path
    env: dict[str, str] = field(default_factory=dict)
    started: list[subprocess.Popen[str]] = field(default_factory=list)

    def __post_init__(self) -> None:
        for name in ("bin", "build", "log"):
            (self.base / name).mkdir()
        self.env = {**os.environ, "PATH": f"{self.bin}:{os.environ['PATH']}", "ORVEL_BUILD": str(self.build),
                    "ORVEL_VENV": sys.prefix, "LOG": str(self.log)}
        self.stand_in("dpkg-query", DPKG_QUERY)

    @property
    def bin(self) -> Path:
        return self.base / "bin"

    @property
    def build(self) -> Path:
        return self.base / "build"

    @property
    def log(self) -> Path:
        return self.base / "log"

    def stand_in(self, name: str, text: str) -> None:
        path = self.bin / name
        path.write_text(text)
        path.chmod(0o755)

    def notes(self, name: str) -> list[str]:
        path = self.log / name
        return path.read_text().splitlines() if path.exists() else []

    def start(self, script: str, **env: str) -> subprocess.Popen[str]:
        """bash running SCRIPT after sourcing scripts/lib.sh."""
        process = subprocess.Popen(["bash", "-c", f'source "{LIB}"\n{script}'], env={**self.env, **env},
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=self.base)
        self.started.append(process)
        return process

    def run(self, script: str, timeout: float = 60, **env: str) -> subprocess.CompletedProcess[str]:
        process = self.start(script, **env)
        out, err = process.communicate(timeout=timeout)
        return subprocess.CompletedProcess(process.args, process.returncode, out, err)


@pytest.fixture
def bench(tmp_path: Path) -> Iterator[Bench]:
    bench = Bench(tmp_path)
    yield bench
    # Whatever a fault left running: the stand-ins the scripts ran, and the scripts.
    for name in ("debootstrap.pids", "qemu.pids"):
        for pid in bench.notes(name):
            try:
                os.kill(int(pid), signal.SIGKILL)
            except ProcessLookupError:
                pass
    for process in bench.started:
        if process.poll() is None:
            process.kill()
        process.wait()
        for stream in (process.stdout, process.stderr):
            if stream:
                stream.close()
    for point in sorted(mounts_under(tmp_path), reverse=True):
        subprocess.run(["umount", "-l", point], check=False)
