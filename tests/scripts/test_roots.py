"""Making the Debian roots (debian_root, scripts/roots, scripts/wheel's background run) when
debootstrap fails or is killed, when a killed run left its target behind, and when two
runs meet; and the mirror they take from apt's sources."""

from __future__ import annotations

import os
import signal
import subprocess
from pathlib import Path

import pytest

from conftest import ROOT, Bench, alive, mounts_under, wait_until

ARCH = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True, check=True).stdout.strip()


def debootstrap(then: str) -> str:
    """debootstrap's stand-in: notes its pid and its suite, target and mirror, makes the
    target's first directories, then runs THEN."""
    return f"""#!/bin/sh
while [ $# -gt 0 ]; do case "$1" in --arch) shift 2 ;; --*) shift ;; *) break ;; esac; done
echo $$ >>"$LOG/debootstrap.pids"
echo "$1 $2 $3" >>"$LOG/debootstrap.runs"
mkdir -p "$2/proc" "$2/var/cache/apt/archives"
{then}
"""


# What the second stage does first, then a wait as long as a package's unpacking.
MOUNTS_AND_STAYS = debootstrap('mount -t proc proc "$2/proc"\necho "$2" >>"$LOG/debootstrap.mounted"\nexec sleep 300')
FAILS = debootstrap('echo "E: stand-in: the mirror cannot be reached"\nexit 1')
SUCCEEDS = debootstrap("sleep 1")


def make_root(root: Path) -> str:
    return f'debian_root bookworm {ARCH} "{root}" python3'


def left_running(bench: Bench) -> list[str]:
    """The processes of this bench still running (their environment names its LOG)."""
    mark = f"LOG={bench.log}".encode()
    found = []
    for entry in Path("/proc").iterdir():
        try:
            environ = (entry / "environ").read_bytes().split(b"\0")
            if mark in environ and alive(int(entry.name)):
                found.append((entry / "cmdline").read_bytes().replace(b"\0", b" ").decode())
        except (OSError, ValueError):
            continue
    return found


def test_a_debootstrap_killed_after_mounting_leaves_no_mount_and_the_next_run_makes_the_root(bench: Bench) -> None:
    root = bench.build / "roots" / f"bookworm-{ARCH}"
    bench.stand_in("debootstrap", MOUNTS_AND_STAYS)
    first = bench.start(make_root(root))
    wait_until(lambda: bool(bench.notes("debootstrap.mounted")), "the stand-in's mount")
    os.kill(int(bench.notes("debootstrap.pids")[0]), signal.SIGKILL)
    _, err = first.communicate(timeout=30)
    assert first.returncode == 1 and err.splitlines()[-1] == f"error: debootstrap of bookworm for {ARCH} failed"
    assert mounts_under(bench.base) == []

    bench.stand_in("debootstrap", SUCCEEDS)
    again = bench.run(make_root(root))
    assert again.returncode == 0, again.stderr[-3000:]
    assert len(again.stderr.splitlines()) == 1, again.stderr[-3000:]
    assert (root / ".root-of").read_text() == f"bookworm {ARCH} python3\n"
    assert not (root.parent / f"{root.name}.new").exists()


@pytest.mark.parametrize("leftover", ["proc", "bind"])
def test_a_leftover_target_is_unmounted_and_removed_without_crossing_into_its_mounts(bench: Bench, leftover: str) -> None:
    """What a debootstrap killed in the host's namespace left: proc in its target, or a
    directory of the host bound into it, whose files the removal must not touch."""
    root = bench.build / "roots" / "r"
    target = root.parent / "r.new"
    outside = bench.base / "outside"
    (outside / "kept").mkdir(parents=True)
    point = target / ("proc" if leftover == "proc" else "host")
    point.mkdir(parents=True)
    mount = ["mount", "-t", "proc", "proc"] if leftover == "proc" else ["mount", "--bind", str(outside)]
    subprocess.run([*mount, str(point)], check=True)
    bench.stand_in("debootstrap", SUCCEEDS)
    done = bench.run(make_root(root))
    assert done.returncode == 0, done.stderr[-3000:]
    assert len(done.stderr.splitlines()) == 2, done.stderr[-3000:]
    assert mounts_under(bench.base) == []
    assert (outside / "kept").is_dir() and (root / ".root-of").is_file()


def test_one_run_at_a_time_makes_a_root(bench: Bench) -> None:
    root = bench.build / "roots" / "r"
    bench.stand_in("debootstrap", SUCCEEDS)
    runs = [bench.start(make_root(root)) for _ in range(2)]
    errors = [run.communicate(timeout=30)[1] for run in runs]
    assert [run.returncode for run in runs] == [0, 0], errors
    assert len(bench.notes("debootstrap.runs")) == 1
    assert any("waiting for the run that holds" in err for err in errors)


def test_scripts_roots_fails_when_a_root_fails(bench: Bench) -> None:
    bench.stand_in("debootstrap", FAILS)
    done = bench.run(f'bash "{ROOT}/scripts/roots"')
    assert done.returncode == 1
    assert "E: stand-in: the mirror cannot be reached" in done.stderr
    assert done.stderr.splitlines()[-1].startswith("error: debootstrap of ")


# The venv's interpreter as far as scripts/wheel asks it: pip has nothing to do, and the
# build fails once the roots' debootstrap is under way (a broken CMakeLists.txt).
PYTHON = """#!/bin/sh
# The header check reads its script from standard input: the headers pass.
[ "$1" != - ] || exit 0
case "$1 $2" in
    "-m pip") exit 0 ;;
    "-m build")
        for i in $(seq 400); do [ ! -s "$LOG/debootstrap.mounted" ] || break; sleep 0.05; done
        echo "CMake Error: stand-in" >&2
        exit 1 ;;
esac
echo "stand-in python: $*" >&2
exit 1
"""


def test_a_failed_build_ends_the_roots_and_their_debootstrap(bench: Bench) -> None:
    bench.stand_in("debootstrap", MOUNTS_AND_STAYS)
    venv = bench.base / "venv"
    (venv / "bin").mkdir(parents=True)
    (venv / "bin" / "python").write_text(PYTHON)
    (venv / "bin" / "python").chmod(0o755)
    done = bench.run(f'bash "{ROOT}/scripts/wheel" "{bench.base}/dist"', timeout=120, ORVEL_VENV=str(venv))
    assert done.returncode == 1 and done.stderr.splitlines()[-1] == "error: the build failed", done.stderr[-3000:]
    assert bench.notes("debootstrap.mounted"), "the build failed before the roots' debootstrap ran"
    wait_until(lambda: not left_running(bench), "the roots' processes to end", 10)
    assert mounts_under(bench.base) == []


SECURITY = "Types: deb\nURIs: http://security.example/debian-security\nSuites: bookworm-security\nComponents: main\n"


@pytest.mark.parametrize("files, mirror", [
    # Debian's own deb822 file
    ({"sources.list.d/debian.sources": "Types: deb\nURIs: http://deb.debian.org/debian\nSuites: bookworm bookworm-updates\n"
      "Components: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n\n" + SECURITY},
     "http://deb.debian.org/debian"),
    # deb822: the security archive, a disabled paragraph and sources only before the
    # mirror, whose key is inline; a trailing slash dropped
    ({"sources.list.d/a.sources": SECURITY + "\nEnabled: no\nTypes: deb\nURIs: http://off.example/debian\nSuites: bookworm\n\n"
      "Types: deb-src\nURIs: http://src.example/debian\nSuites: bookworm\n\n# the company's\n"
      "types: deb\nURIs: https://mirror.example.com/debian/\nSuites: bookworm\nSigned-By:\n -----BEGIN PGP PUBLIC KEY BLOCK-----\n .\n"
      " Suites: not-this\n"},
     "https://mirror.example.com/debian"),
    # one-line: a comment, options, an -updates line first; sources.list before sources.list.d
    ({"sources.list": "# deb http://commented.example/debian bookworm main\n"
      "deb [arch=amd64 signed-by=/k.gpg] http://updates.example/debian bookworm-updates main\n"
      "deb [ arch=amd64 ] http://proxy.example:3142/debian bookworm main # a proxy\n",
      "sources.list.d/z.list": "deb http://later.example/debian bookworm main\n"},
     "http://proxy.example:3142/debian"),
    # sources.list.d's files in the order of their names, others ignored; a cdrom passed over
    ({"sources.list.d/b.sources": "Types: deb\nURIs: http://b.example/debian\nSuites: trixie\n",
      "sources.list.d/a.list": "deb cdrom:[Debian]/ bookworm main\ndeb http://a.example/debian trixie main\n",
      "sources.list.d/0.list.disabled": "deb http://disabled.example/debian trixie main\n"},
     "http://a.example/debian"),
    # no mirror: only the security archive and sources
    ({"sources.list.d/debian.sources": SECURITY, "sources.list": "deb-src http://src.example/debian bookworm main\n"}, None),
    ({}, None),
])
def test_the_mirror_is_apt_s(bench: Bench, files: dict[str, str], mirror: str | None) -> None:
    host = bench.base / "host"
    (host / "etc/apt/sources.list.d").mkdir(parents=True)
    for name, text in files.items():
        (host / "etc/apt" / name).write_text(text)
    done = bench.run(f'debian_mirror "{host}"')
    if mirror is None:
        assert done.returncode == 1 and done.stdout == ""
        assert done.stderr.startswith(f"error: no Debian mirror in the apt sources ({host}/etc/apt/sources.list")
        assert done.stderr.count("\n") == 1
    else:
        assert (done.returncode, done.stdout, done.stderr) == (0, f"{mirror}\n", "")


def test_a_root_is_made_from_the_host_s_mirror(bench: Bench) -> None:
    apt = bench.base / "apt"
    (apt / "sources.list.d").mkdir(parents=True)
    (apt / "sources.list").write_text("deb https://mirror.example.com/debian bookworm main\n")
    bench.stand_in("debootstrap", SUCCEEDS)
    root = bench.build / "roots" / "r"
    # The company's sources in place of apt's, for this one run, in a namespace of its own.
    done = bench.run(f'unshare -m --propagation private -- bash -c \'mount --bind "{apt}" /etc/apt && '
                     f'source "$0" && {make_root(root)}\' "{ROOT}/scripts/lib.sh"')
    assert done.returncode == 0, done.stderr[-3000:]
    assert bench.notes("debootstrap.runs") == [f"bookworm {root}.new https://mirror.example.com/debian"]
