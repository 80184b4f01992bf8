"""scripts/abi nodes on libraries linked from doctored exports lists and records of
releases: a call that lands in a shipped release's node, or in a new node without a new
release, is refused; a new release's node that inherits the last one's is taken."""

from __future__ import annotations

import re
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
MAP = (ROOT / "packaging" / "lib" / "liborvel.map").read_text()
RECORD = (ROOT / "packaging" / "lib" / "liborvel.releases").read_text()
VERSION = re.search(r'^version = "([^"]+)"$', (ROOT / "pyproject.toml").read_text(), re.M).group(1)
LATER = "\nLIBORVEL_1.1 {\n  global:\n    orvel_later;\n} LIBORVEL_1;\n"


def shipped(record: str) -> str:
    return record.replace(" unshipped\n", " shipped\n", 1)


def without(record: str, call: str) -> str:
    return record.replace(f"    {call}\n", "")


# (case, exports list, record, tree's version, the fault's words or None)
CASES = [
    ("today's list and record", MAP, RECORD, VERSION, None),
    ("a call added to the first release before it ships", MAP.replace("orvel_version;", "orvel_version;\n    orvel_later;"),
     RECORD + "    orvel_later\n", VERSION, None),
    ("a call added to the first release's node after it shipped", MAP, shipped(without(RECORD, "orvel_inventory")),
     VERSION, "orvel_inventory is in LIBORVEL_1, which release 0.1.0 shipped without it"),
    ("a call of a shipped release gone", MAP.replace("    orvel_detect;\n", ""), shipped(RECORD), VERSION,
     "orvel_detect of release 0.1.0 (LIBORVEL_1) is gone"),
    ("a new release's node after a shipped one", MAP + LATER, shipped(RECORD) + "release 0.2.0 LIBORVEL_1.1 unshipped\n"
     "    orvel_later\n", "0.2.0", None),
    ("a new node with the version of the shipped release", MAP + LATER, shipped(RECORD) +
     "release 0.1.0 LIBORVEL_1.1 unshipped\n    orvel_later\n", VERSION, "not shipped but no newer than a shipped one"),
    ("a new node in no release", MAP + LATER, shipped(RECORD), "0.2.0", "orvel_later (LIBORVEL_1.1) is in no release"),
    ("a call recorded in one node, exported from another", MAP + LATER, RECORD + "    orvel_later\n", VERSION,
     "orvel_later is in LIBORVEL_1.1; release 0.1.0 has it in LIBORVEL_1"),
]


@pytest.mark.parametrize(("exports", "record", "version", "fault"), [case[1:] for case in CASES],
                         ids=[case[0] for case in CASES])
def test_calls_stay_in_their_release_s_node(tmp_path: Path, exports: str, record: str, version: str,
                                            fault: str | None) -> None:
    calls = re.findall(r"^ +(orvel_[a-z0-9_]+);$", exports, re.M)
    (tmp_path / "calls.c").write_text("".join(f"void {call}(void) {{}}\n" for call in calls))
    (tmp_path / "liborvel.map").write_text(exports)
    (tmp_path / "releases").write_text(record)
    library = tmp_path / "liborvel.so.1"
    subprocess.run(["cc", "-shared", "-fPIC", "-o", str(library), str(tmp_path / "calls.c"),
                    f"-Wl,--version-script={tmp_path / 'liborvel.map'}"], check=True)
    done = subprocess.run(["bash", str(ROOT / "scripts" / "abi"), "nodes", str(library), str(tmp_path / "releases"),
                           version], capture_output=True, text=True, timeout=60)
    if fault is None:
        assert done.returncode == 0, done.stderr + done.stdout
    else:
        assert done.returncode != 0, done.stderr + done.stdout
        assert fault in done.stderr + done.stdout


def test_the_changelog_names_each_call_under_the_release_that_added_it() -> None:
    entries = dict(re.findall(r"^orvel \(([^)]+)\)[^\n]*\n(.*?)^ -- ", (ROOT / "packaging" / "debian" / "changelog")
                              .read_text(), re.M | re.S))
    for release in re.split(r"^release ", RECORD, flags=re.M)[1:]:
        version, calls = release.split()[0], re.findall(r"^ +(orvel_[a-z0-9_]+)$", release, re.M)
        assert version in entries, f"the changelog has no entry for {version}"
        named = set(re.findall(r"\borvel_[a-z0-9_]+", entries[version]))
        assert set(calls) <= named, f"{version}'s entry lacks {sorted(set(calls) - named)}"
