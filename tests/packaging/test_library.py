"""liborvel's packages: on each system and architecture the shared library's package and
the development package hold, between them, the library's install in that system's
library directory (the links included) and nothing else; the .deb's symbols file is
what Debian's own tool finds in the library; the development packages require the
library's package of their exact version."""

from __future__ import annotations

import re
import subprocess
from pathlib import Path

import pytest

from conftest import ABI, ARCHES, REPO, VERSION, dist_file, run, tool

SONAME = f"liborvel.so.{ABI}"
SHARED = f"{SONAME}.{VERSION}"
# The headers of the tree and the one the build writes from version.h.in.
HEADERS = sorted(path.name.removesuffix(".in") for path in (REPO / "include" / "orvel").glob("*.h*"))
CMAKE = ["orvelConfig.cmake", "orvelConfigVersion.cmake", "orvelTargets-release.cmake", "orvelTargets.cmake"]
# Package names by system: the shared library's, the development files'.
PACKAGES = {"deb": (f"liborvel{ABI}", "liborvel-dev"), "rpm": ("orvel-libs", "orvel-devel")}


def libdir(system: str, arch: str) -> str:
    return f"/usr/lib/{arch}-linux-gnu" if system == "deb" else "/usr/lib64"


def expected(system: str, arch: str) -> tuple[dict[str, str], dict[str, str]]:
    """What each package holds besides its documents: path -> "file" or the link's target."""
    lib = libdir(system, arch)
    runtime = {f"{lib}/{SHARED}": "file", f"{lib}/{SONAME}": SHARED}
    dev = {f"{lib}/liborvel.so": SONAME, f"{lib}/liborvel.a": "file", f"{lib}/pkgconfig/orvel.pc": "file"}
    dev.update({f"{lib}/cmake/orvel/{name}": "file" for name in CMAKE})
    dev.update({f"/usr/include/orvel/{name}": "file" for name in HEADERS})
    return runtime, dev


def package_path(system: str, package: str, arch: str) -> Path:
    if system == "deb":
        return dist_file(f"{package}_{VERSION}_{ARCHES[arch]}.deb")
    return dist_file(f"{package}-{VERSION}-1.{arch}.rpm")


def contents(system: str, path: Path) -> dict[str, str]:
    """The files and links of a package outside /usr/share: path -> "file" or the target."""
    found = {}
    if system == "deb":
        for line in run([tool("dpkg-deb"), "--contents", str(path)]).text.splitlines():
            mode, _owner, _size, _date, _time, name = line.split(None, 5)
            name, _, target = name[1:].partition(" -> ")
            if mode[0] in "-l":
                found[name] = target if mode[0] == "l" else "file"
    else:
        listing = run([tool("rpm"), "-qp", "--queryformat", "[%{FILEMODES:octal} %{FILENAMES} %{FILELINKTOS}\n]", str(path)])
        for line in listing.text.splitlines():
            mode, name, *target = line.split(" ")
            kind = int(mode, 8) & 0o170000
            if kind in (0o100000, 0o120000):
                found[name] = target[0] if kind == 0o120000 else "file"
    return {name: kind for name, kind in found.items() if not name.startswith("/usr/share/")}


@pytest.mark.parametrize("arch", sorted(ARCHES))
@pytest.mark.parametrize("system", sorted(PACKAGES))
def test_the_packages_hold_the_install(system: str, arch: str) -> None:
    runtime, dev = PACKAGES[system]
    assert (contents(system, package_path(system, runtime, arch)),
            contents(system, package_path(system, dev, arch))) == expected(system, arch)


@pytest.mark.parametrize("arch", sorted(ARCHES))
def test_the_development_packages_require_their_library(arch: str) -> None:
    depends = run([tool("dpkg-deb"), "--field", str(package_path("deb", "liborvel-dev", arch)), "Depends"])
    assert depends.text.strip() == f"liborvel{ABI} (= {VERSION})"
    requires = run([tool("rpm"), "-qp", "--requires", str(package_path("rpm", "orvel-devel", arch))]).text
    isa = "(x86-64)" if arch == "x86_64" else "(aarch-64)"
    assert f"orvel-libs{isa} = {VERSION}-1" in requires.splitlines(), requires


@pytest.mark.parametrize("arch", sorted(ARCHES))
def test_the_symbols_file_is_what_the_library_exports(arch: str, tmp_path: Path) -> None:
    # dpkg-gensymbols at its strictest (-c4) fails on any symbol the file lacks or the
    # library lacks, and on a changed version.
    root = tmp_path / "root"
    subprocess.run([tool("dpkg-deb"), "--raw-extract", str(package_path("deb", f"liborvel{ABI}", arch)), str(root)], check=True)
    symbols = (root / "DEBIAN" / "symbols").read_text()
    assert re.search(rf"^ orvel_detect@LIBORVEL_{ABI} ", symbols, re.M), symbols
    done = run([tool("dpkg-gensymbols"), "-c4", f"-pliborvel{ABI}", f"-v{VERSION}", f"-a{ARCHES[arch]}", f"-P{root}",
                f"-I{root / 'DEBIAN' / 'symbols'}", f"-e{root}{libdir('deb', arch)}/{SHARED}", f"-O{tmp_path / 'out'}"],
               cwd=tmp_path)
    assert done.status == 0, done.text + done.err.decode()
