"""scripts/guest's download of Debian's kernel when apt's package lists are stale or
missing, or the archive lacks the kernel they name."""

from __future__ import annotations

import pytest

from conftest import ROOT, Bench

OLD, NEW = "linux-image-6.1.0-57-amd64", "linux-image-6.1.0-58-amd64"

# The lists name the kernel the archive held when they were fetched; none on a fresh
# machine (LISTS=none) until apt-get update.
APT_CACHE = """#!/bin/sh
if [ -e "$LOG/updated" ]; then kernel=$NEW; elif [ "$LISTS" = stale ]; then kernel=$OLD; else exit 0; fi
printf 'linux-image-amd64\\n  Depends: %s\\n' "$kernel"
"""
# The archive holds the kernels in $ARCHIVE; a download of another fails as apt's does.
APT_GET = """#!/bin/sh
echo "$*" >>"$LOG/apt-get"
case "$1" in
    update) touch "$LOG/updated"; exit 0 ;;
    download)
        for package; do :; done
        case " $ARCHIVE " in *" $package "*) touch "$package.deb"; exit 0 ;; esac
        echo "Err:1 http://deb.debian.org/debian bookworm/main amd64 $package amd64"
        echo "  404  Not Found [IP: 192.0.2.1 80]"
        echo "E: Failed to fetch http://deb.debian.org/debian/pool/main/l/linux-signed-amd64/${package}_amd64.deb  404  Not Found [IP: 192.0.2.1 80]"
        exit 100 ;;
esac
exit 1
"""
# What comes after the download is not these tests' business.
DPKG_DEB = """#!/bin/sh
echo "dpkg-deb stand-in: $*" >&2
exit 2
"""


def not_found(package: str) -> str:
    return (f"E: Failed to fetch http://deb.debian.org/debian/pool/main/l/linux-signed-amd64/{package}_amd64.deb"
            "  404  Not Found [IP: 192.0.2.1 80]")


@pytest.mark.parametrize("lists, archive, calls, said", [
    # the archive moved on to a newer kernel (a security update)
    ("stale", NEW, [f"download -q {OLD}", "update -qq", f"download -q {NEW}"],
     f"==> guest: refreshing apt's package lists (downloading {OLD} failed: {not_found(OLD)})"),
    # a fresh machine without package lists
    ("none", NEW, ["update -qq", f"download -q {NEW}"], "==> guest: refreshing apt's package lists"),
    # the refreshed lists name a kernel the archive still lacks: apt's error, once
    ("stale", "", [f"download -q {OLD}", "update -qq", f"download -q {NEW}"],
     f"error: guest: cannot download {NEW}: {not_found(NEW)}"),
])
def test_the_kernel_is_downloaded_from_refreshed_lists(bench: Bench, lists: str, archive: str,
                                                        calls: list[str], said: str) -> None:
    for name, text in {"apt-cache": APT_CACHE, "apt-get": APT_GET, "dpkg-deb": DPKG_DEB}.items():
        bench.stand_in(name, text)
    done = bench.run(f'bash "{ROOT}/scripts/guest"', LISTS=lists, ARCHIVE=archive, OLD=OLD, NEW=NEW)
    assert done.returncode != 0
    assert bench.notes("apt-get") == calls
    assert said in done.stderr.splitlines(), done.stderr
    last = done.stderr.splitlines()[-1]
    if archive:  # on to unpacking what was downloaded
        assert last.startswith("dpkg-deb stand-in: -x ") and f"/{NEW}.deb " in last
    else:
        assert last == said
