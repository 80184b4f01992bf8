"""The site's examples, each run and compared with what its page shows: a block that a
`% example: HOST` line (a MyST comment, not shown) heads runs on that fixture host
(hosts.py). In a `console` block each `$ ` line runs in sh, with both commands in turn
(the shipped Python command, and the native program named by ORVEL_NATIVE), and its
output is what follows it up to the next `$ `; in a `pycon` block the `>>> ` lines run as
doctest runs them, in the package installed beside pytest. A line `...` stands for any
lines, as doctest's ELLIPSIS does. A `console` or `pycon` block that names no host fails:
every session a page shows runs.

    PYTHONPATH=tests/docs ORVEL_NATIVE=path/to/orvel python -m pytest -p examples docs
"""

from __future__ import annotations

import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest
from sybil import Region, Sybil

sys.path.insert(0, str(Path(__file__).resolve().parent))
from hosts import HOSTS, SETUP, Hosts  # noqa: E402

DOCS = Path(__file__).resolve().parents[2] / "docs"
BLOCK = re.compile(r"^% example: (?P<host>[\w-]+)\n```(?P<lang>console|pycon)\n(?P<body>.*?)^```$", re.M | re.S)

_hosts: Hosts | None = None


def hosts() -> Hosts:
    global _hosts
    if _hosts is None:
        if shutil.which("unshare") is None or os.geteuid() != 0:
            pytest.fail("the examples need root for their private mount namespaces (unshare -m)")
        # The fixtures in a tmpfs: a directory's listing order, which the cards' scan
        # follows, then owes nothing to a disk file system's hashing. (/run, not
        # /dev/shm: the containers' hosts mount their own /dev.)
        base = Path(tempfile.mkdtemp(prefix="orvel-examples.", dir="/run" if tmpfs("/run") else None))
        orvel = shutil.which("orvel")
        if orvel is None:
            pytest.fail("no orvel command on PATH: install the package beside pytest")
        _hosts = Hosts(base, orvel, sys.executable)
    return _hosts


def tmpfs(path: str) -> bool:
    with open("/proc/self/mounts") as mounts:
        return any(line.split()[1:3] == [path, "tmpfs"] for line in mounts)


def pytest_sessionfinish(session: pytest.Session) -> None:
    if _hosts is not None:
        shutil.rmtree(_hosts.base, ignore_errors=True)


def matches(shown: list[str], got: list[str]) -> bool:
    """Whether got is shown, where a line "..." of shown stands for any lines."""
    if "..." not in shown:
        return shown == got
    first = shown.index("...")
    if got[:first] != shown[:first]:
        return False
    rest = shown[first + 1:]
    return any(matches(rest, got[start:]) for start in range(first, len(got) + 1))


def commands(body: str) -> list[tuple[str, list[str]]]:
    """The `$ ` lines of a console block with the output each shows."""
    runs: list[tuple[str, list[str]]] = []
    for line in body.splitlines():
        if line.startswith("$ "):
            runs.append((line[2:], []))
        elif runs:
            runs[-1][1].append(line)
        else:
            raise ValueError(f"output before any command: {line!r}")
    return runs


def split_env(line: str) -> tuple[dict[str, str], str]:
    """Leading NAME=VALUE words of a command line, as the shell reads them."""
    env = {}
    while (found := re.match(r"(\w+)=(\S*) ", line)):
        env[found.group(1)] = found.group(2)
        line = line[found.end():]
    return env, line


def run_console(host: str, body: str) -> None:
    natives = [os.environ["ORVEL_NATIVE"]] if os.environ.get("ORVEL_NATIVE") else []
    for line, shown in commands(body):
        env, command = split_env(line)
        for native in [None, *natives]:
            # The wrapper execs the native program in place of the Python command.
            run_env = dict(env, ORVEL_EXAMPLE_REAL=native) if native else dict(env)
            done = hosts().run(host, command, run_env)
            which = "the native program" if native else "the Python command"
            got = done.stdout.splitlines()
            assert done.returncode == 0 and done.stderr == "", (
                f"$ {line}\n({which}) exit {done.returncode}:\n{done.stderr}")
            assert matches(shown, got), f"$ {line}\n({which}) shows:\n" + "\n".join(shown) + \
                "\nbut prints:\n" + "\n".join(got)


DOCTEST = r"""
import doctest, sys
text = sys.stdin.read()
test = doctest.DocTestParser().get_doctest(text, {}, "example", "example", 0)
runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
runner.run(test)
sys.exit(1 if runner.failures else 0)
"""


def run_pycon(host: str, body: str) -> None:
    root = hosts().root(host)
    done = subprocess.run(
        ["unshare", "-m", "--", "sh", "-c", SETUP, "sh", str(root),
         f"exec python -c {shlex.quote(DOCTEST)}"],
        input=body, capture_output=True, text=True, timeout=120,
        env=dict(os.environ, PATH=f"{root / 'bin'}:{os.environ['PATH']}",
                 ORVEL_EXAMPLE_NODES=" ".join(HOSTS[host].nodes)))
    assert done.returncode == 0, done.stdout + done.stderr


FENCE = re.compile(r"^```(console|pycon)\n", re.M)


def parse(document) -> list[Region]:
    regions = []
    marked = set()
    for found in BLOCK.finditer(document.text):
        host, lang, body = found.group("host"), found.group("lang"), found.group("body")
        if host not in HOSTS:
            raise ValueError(f"{document.path}: no fixture host named {host!r}")
        evaluate = run_console if lang == "console" else run_pycon
        marked.add(found.start("lang") - 3)

        def evaluator(example, host=host, body=body, evaluate=evaluate) -> None:
            evaluate(host, body)

        regions.append(Region(found.start(), found.end(), (host, lang), evaluator))
    # A session on a page that names no host would show output no test runs.
    for fence in FENCE.finditer(document.text):
        if fence.start() not in marked:
            def unmarked(example) -> None:
                raise AssertionError("a console or pycon block with no \"% example: HOST\" line before it")

            regions.append(Region(fence.start(), fence.end(), None, unmarked))
    return sorted(regions, key=lambda region: region.start)


pytest_collect_file = Sybil(parsers=[parse], path=str(DOCS), patterns=["*.md"]).pytest()
