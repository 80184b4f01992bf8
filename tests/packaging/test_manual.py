"""The manual page and the bash completion, as shipped: the page passes mandoc's lint and
documents every option and format the program knows; the completion, run in a real bash
with bash-completion loaded, completes them and file names."""

from __future__ import annotations

import re
import subprocess
from pathlib import Path

import pytest

from conftest import REPO, VERSION, format_names, help_options, run, tool

COMPLETION = REPO / "packaging" / "bash-completion" / "orvel"
BASH_COMPLETION = Path("/usr/share/bash-completion/bash_completion")


@pytest.fixture(scope="module")
def page(unpacked: dict[str, Path]) -> Path:
    return unpacked["x86_64"] / "orvel.1"


@pytest.fixture(scope="module")
def rendered(page: Path) -> str:
    done = run([tool("mandoc"), "-T", "ascii", "-O", "width=200", str(page)])
    assert done.status == 0, done.err
    return re.sub(r".\x08", "", done.text)  # bold and underline by overstrike


def test_lint_finds_nothing_above_style(page: Path) -> None:
    done = run([tool("mandoc"), "-T", "lint", "-W", "warning", str(page)])
    assert (done.status, done.text, done.err) == (0, "", b"")


def test_every_option_and_format_is_documented(native: list[str], rendered: str) -> None:
    options = help_options(run(native, "--help").text)
    assert {"--format", "--facts", "--output", "--explain", "-h"} <= options
    documented = set(re.findall(r"(?<![\w-])(--[a-z][a-z-]*|-h)\b", rendered))
    assert options <= documented, options - documented
    sections = re.split(r"\n(?=[A-Z][A-Z ]+\n)", rendered)
    formats = next(section for section in sections if section.startswith("FORMATS"))
    for name in format_names(native):
        assert re.search(rf"^\s+{name}\s", formats, re.M), name


def test_the_page_names_this_version(rendered: str) -> None:
    assert f"orvel {VERSION}" in rendered.strip().splitlines()[-1]


def test_man_reads_the_page(page: Path) -> None:
    done = run([tool("man"), "-l", str(page)], env={"MANPAGER": "cat", "MANWIDTH": "100"})
    assert done.status == 0 and b"--output" in done.out and not done.err, done.err


# --- completion --------------------------------------------------------------------

# Completes the words given, the last one being the word under the cursor, the way
# readline calls a completion function, and prints what it offers.
COMPLETE = r"""
source "$1" && source "$2" || exit 3
shift 2
COMP_WORDS=("$@")
COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
COMP_LINE="${COMP_WORDS[*]}"
COMP_POINT=${#COMP_LINE}
function="$(complete -p orvel | sed -n 's/.*-F \([^ ]*\) .*/\1/p')"
[ -n "$function" ] || exit 4
"$function" orvel "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
printf '%s\n' "${COMPREPLY[@]}"
"""


def complete(*words: str, cwd: Path | str = "/") -> list[str]:
    bash = tool("bash")
    if not BASH_COMPLETION.exists():
        pytest.skip(f"needs bash-completion ({BASH_COMPLETION})")
    done = subprocess.run([bash, "--norc", "--noprofile", "-c", COMPLETE, "bash", str(BASH_COMPLETION),
                           str(COMPLETION), "orvel", *words], capture_output=True, text=True, cwd=cwd,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    return sorted(line for line in done.stdout.splitlines() if line)


def test_completes_option_names(native: list[str]) -> None:
    assert complete("--fo") == ["--format"]
    assert complete("--ex") == ["--explain"]
    # Every option that --help lists.
    offered = set(complete("--"))
    assert help_options(run(native, "--help").text) - {"-h"} <= offered, offered


@pytest.mark.parametrize("words", [("--format", ""), ("--json", "--format", ""), ("--format=",)],
                         ids=["--format", "after another option", "--format="])
def test_completes_the_format_names(native: list[str], words: tuple[str, ...]) -> None:
    assert complete(*words) == sorted(format_names(native))


def test_completes_a_format_prefix() -> None:
    assert complete("--format", "pro") == ["prometheus"]
    assert complete("--format=n") == ["nfd"]


@pytest.mark.parametrize("option", ["--output", "--facts"])
def test_completes_file_names(option: str, tmp_path: Path) -> None:
    assert complete(option, "/tm") == ["/tmp"]
    (tmp_path / "record.json").write_text("{}")
    (tmp_path / "records").mkdir()
    assert complete(option, "rec", cwd=tmp_path) == ["record.json", "records"]


def test_no_completion_after_a_final_option() -> None:
    assert complete("--version", "") == []
