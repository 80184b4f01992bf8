"""liborvel as its users build it: the README's C and C++ programs, built against an
installed prefix with find_package and with pkg-config, print what the native command's
`--format json` says, on this machine and on fixture machines, and fail as it fails; the
card inventory through the C interface is the command's `--cards` list; a program built
against liborvel.so.1's first header (abi/) does the same against this library; every
header compiles alone under each standard it claims.

    ORVEL_PREFIX=P ORVEL_NATIVE=path/to/orvel python -m pytest tests/consumers

P is where liborvel was installed (`cmake --install ... --prefix P`; /usr for the
packages)."""

from __future__ import annotations

import json
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
FIXTURES = ROOT / "tests" / "fixtures"
sys.path.insert(0, str(ROOT / "tests" / "python"))
from sysfs import SysfsTree  # noqa: E402

WARNINGS = "-Wall -Wextra -Werror"


def required_path(variable: str) -> Path:
    value = os.environ.get(variable)
    if not value:
        raise pytest.UsageError(f"{variable} must be set (see this file's docstring)")
    return Path(value)


PREFIX = required_path("ORVEL_PREFIX")
NATIVE = required_path("ORVEL_NATIVE")


def pkgconfig_dir() -> Path:
    # lib/, lib64/ or Debian's lib/<multiarch>/.
    found = sorted([*PREFIX.glob("lib*/pkgconfig/orvel.pc"), *PREFIX.glob("lib/*/pkgconfig/orvel.pc")])
    assert found, f"no orvel.pc under {PREFIX}"
    return found[0].parent


def readme_blocks() -> list[tuple[str, str]]:
    """The fenced blocks of the README's "From C and C++" section, with their language."""
    text = (ROOT / "README.md").read_text()
    section = text[text.index("## From C and C++\n"):]
    end = section.find("\n## ", 1)
    section = section if end < 0 else section[:end]
    return re.findall(r"^```(\w+)\n(.*?)^```$", section, re.S | re.M)


def blocks_of(language: str) -> list[str]:
    return [code for lang, code in readme_blocks() if lang == language]


def compile_lines(sh_blocks: list[str]) -> list[str]:
    """The `cc` and `c++` lines of sh blocks: how a user builds the programs by hand."""
    return [line for code in sh_blocks for line in code.splitlines() if line.startswith(("cc ", "c++ "))]


def test_readme_programs_are_the_consumers() -> None:
    # The directories here hold the README's programs and build files (the site includes
    # them from here), so a user's copy builds as tested.
    assert blocks_of("cmake") == [
        (HERE / "c" / "CMakeLists.txt").read_text(),
        (HERE / "cpp" / "CMakeLists.txt").read_text(),
    ]
    assert blocks_of("c") == [(HERE / "c" / "tier.c").read_text()]
    assert blocks_of("cpp") == [(HERE / "cpp" / "tier.cpp").read_text()]
    # The site's page shows the same build lines as the README, which are built here.
    page = (ROOT / "docs" / "library.md").read_text()
    assert compile_lines(re.findall(r"^```sh\n(.*?)^```$", page, re.S | re.M)) == compile_lines(blocks_of("sh"))


def run_checked(argv: list[str], **kwargs: object) -> None:
    done = subprocess.run(argv, capture_output=True, text=True, **kwargs)  # type: ignore[call-overload]
    assert done.returncode == 0, f"{argv}:\n{done.stdout}\n{done.stderr}"


@pytest.fixture(scope="session")
def programs(tmp_path_factory: pytest.TempPathFactory) -> dict[str, Path]:
    """Every build of the two programs, by name: the README's CMake files, its pkg-config
    lines, and the C program linked with the archive through `pkg-config --static`."""
    c_source = (HERE / "c" / "tier.c").read_text()
    cpp_source = (HERE / "cpp" / "tier.cpp").read_text()
    sources = {"c": ("tier.c", c_source), "cpp": ("tier.cpp", cpp_source)}
    work = tmp_path_factory.mktemp("consumers")
    built: dict[str, Path] = {}
    for language, (name, source) in sources.items():
        tree = work / f"{language}-cmake"
        shutil.copytree(HERE / language, tree)
        run_checked(["cmake", "-S", str(tree), "-B", str(tree / "build"), f"-DCMAKE_PREFIX_PATH={PREFIX}",
                     f"-DCMAKE_C_FLAGS={WARNINGS}", f"-DCMAKE_CXX_FLAGS={WARNINGS}"])
        run_checked(["cmake", "--build", str(tree / "build")])
        built[f"{language}-cmake"] = tree / "build" / "tier"

    # The C program with the other target: the archive, which brings what it needs.
    tree = work / "c-cmake-static"
    shutil.copytree(HERE / "c", tree)
    (tree / "tier.c").write_text(c_source)
    lists = tree / "CMakeLists.txt"
    lists.write_text(lists.read_text().replace("orvel::orvel)", "orvel::orvel_static)"))
    run_checked(["cmake", "-S", str(tree), "-B", str(tree / "build"), f"-DCMAKE_PREFIX_PATH={PREFIX}",
                 f"-DCMAKE_C_FLAGS={WARNINGS}"])
    run_checked(["cmake", "--build", str(tree / "build")])
    built["c-cmake-static"] = tree / "build" / "tier"

    env = dict(os.environ, PKG_CONFIG_PATH=str(pkgconfig_dir()))
    lines = compile_lines(blocks_of("sh"))
    assert len(lines) == 2, lines
    for line in lines:
        language = "c" if line.startswith("cc ") else "cpp"
        tree = work / f"{language}-pkgconfig"
        tree.mkdir()
        name, source = sources[language]
        (tree / name).write_text(source)
        run_checked(["sh", "-c", f"{line} {WARNINGS}"], cwd=tree, env=env)
        built[f"{language}-pkgconfig"] = tree / "tier"

    # The archive and the libraries the .pc file names for it, for a C program.
    tree = work / "c-static"
    tree.mkdir()
    (tree / "tier.c").write_text(c_source)
    libdir = subprocess.run(["pkg-config", "--variable=libdir", "orvel"], env=env, capture_output=True,
                            text=True, check=True).stdout.strip()
    run_checked(["sh", "-c", f'cc -std=c11 {WARNINGS} tier.c $(pkg-config --cflags orvel) "{libdir}/liborvel.a" '
                 "$(pkg-config --static --libs-only-l orvel | sed 's/-lorvel //') -o tier"], cwd=tree, env=env)
    built["c-static"] = tree / "tier"
    return built


def library_dir() -> str:
    return str(pkgconfig_dir().parent)


def run_in(argv: list[str], *, cpuinfo: Path | None = None, sys_tree: Path | None = None) -> subprocess.CompletedProcess[str]:
    """Runs argv, with fixtures bound over /proc/cpuinfo and /sys in a private mount
    namespace when given."""
    env = dict(os.environ, LD_LIBRARY_PATH=library_dir())
    if cpuinfo is None and sys_tree is None:
        return subprocess.run(argv, capture_output=True, text=True, env=env, timeout=120)
    mounts = []
    if cpuinfo is not None:
        mounts.append('mount --bind "$1" /proc/cpuinfo')
    if sys_tree is not None:
        mounts.append('mount --bind "$2" /sys')
    script = " && ".join([*mounts, 'shift 2', 'exec "$@"'])
    return subprocess.run(["unshare", "-m", "--", "sh", "-c", script, "sh", str(cpuinfo or ""), str(sys_tree or ""), *argv],
                          capture_output=True, text=True, env=env, timeout=120)


def expected_output(document: dict) -> str:
    lines = [f"tier: {document['tier']}", f"reason: {document['reason']}"]
    lines += [f"{key}: {json.dumps(value)}" for key, value in document["facts"].items()]
    return "\n".join(lines) + "\n"


def fixture_machines(root: Path) -> dict[str, tuple[Path, Path]]:
    """(cpuinfo, sys tree) by name: a discrete card with its memory, an integrated Arc
    beside a discrete NVIDIA card without the management library, no card at all."""
    amd = SysfsTree(root / "amd")
    amd.add_card("card0", vendor="0x1002\n", device="0x73bf\n", vram=f"{16 << 30}\n")
    amd.add_file("bus/pci/drivers/amdgpu/.keep", "")
    amd.add_link("devices/pci0000:00/0000:00:02.0/driver", "../../../bus/pci/drivers/amdgpu")
    amd.add_render_node("card0", 128)
    mixed = SysfsTree(root / "mixed")
    mixed.add_card("card0", vendor="0x8086\n", device="0x7d55\n")
    mixed.add_card("card1", vendor="0x10de\n", device="0x2204\n")
    SysfsTree(root / "none")
    # A BMC's card beside two GPUs of NVIDIA's driver without DRM cards, and one given to a VM.
    driver = SysfsTree(root / "driver")
    driver.add_card("card0", vendor="0x1a03\n", device="0x2000\n")
    for bus in ("0000:41:00.0", "0000:c1:00.0"):
        driver.add_driver_gpu(bus, vendor="0x10de\n", device="0x2330\n")
    driver.add_driver_gpu("0000:81:00.0", vendor="0x10de\n", device="0x2330\n", driver="vfio-pci")
    cpuinfo = FIXTURES / "cpuinfo"
    hosts = FIXTURES / "hosts"
    return {
        "two-socket": (cpuinfo / "64amd64-4s2n4ca2co.cpuinfo", hosts / "two-socket"),
        "strix-halo": (cpuinfo / "64amd64-4s2n4ca2co.cpuinfo", hosts / "strix-halo"),
        "amd": (cpuinfo / "64amd64-4s2n4ca2co.cpuinfo", amd.root),
        "mixed": (cpuinfo / "20em64t-hybrid-1p6c2t+2ca4co1t.cpuinfo", mixed.root),
        "none": (cpuinfo / "2arm-2c.cpuinfo", root / "none"),
        "driver": (cpuinfo / "64amd64-4s2n4ca2co.cpuinfo", driver.root),
    }


def namespace_or_skip() -> None:
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        pytest.skip("needs root and unshare to bind fixtures in a private mount namespace")


def test_programs_print_what_the_command_prints(programs: dict[str, Path], tmp_path: Path) -> None:
    namespace_or_skip()
    machines: dict[str, tuple[Path | None, Path | None]] = {"this machine": (None, None)}
    machines.update(fixture_machines(tmp_path))
    for machine, (cpuinfo, sys_tree) in machines.items():
        command = run_in([str(NATIVE), "--format", "json"], cpuinfo=cpuinfo, sys_tree=sys_tree)
        assert command.returncode == 0, (machine, command.stderr)
        expected = expected_output(json.loads(command.stdout))
        for name, program in programs.items():
            done = run_in([str(program)], cpuinfo=cpuinfo, sys_tree=sys_tree)
            assert (done.returncode, done.stdout, done.stderr) == (0, expected, ""), (machine, name)


def failing_scan(root: Path) -> Path:
    """A sys tree whose DRM class directory is a file."""
    (root / "class").mkdir(parents=True)
    (root / "class" / "drm").write_text("not a directory\n")
    return root


def test_failed_scan_is_the_command_failure(programs: dict[str, Path], tmp_path: Path) -> None:
    namespace_or_skip()
    sys_tree = failing_scan(tmp_path / "sys")
    command = run_in([str(NATIVE)], sys_tree=sys_tree)
    assert command.returncode == 1
    assert command.stderr == "orvel: cannot open the DRM class directory: /sys/class/drm: Not a directory\n"
    for name, program in programs.items():
        done = run_in([str(program)], sys_tree=sys_tree)
        assert (done.returncode, done.stdout, done.stderr) == (1, "", command.stderr), name


def test_c_program_under_valgrind(programs: dict[str, Path], tmp_path: Path) -> None:
    namespace_or_skip()
    if shutil.which("valgrind") is None:
        pytest.fail("valgrind is not installed")
    valgrind = ["valgrind", "--quiet", "--leak-check=full", "--show-leak-kinds=definite,indirect",
                "--errors-for-leak-kinds=definite,indirect", "--error-exitcode=99"]
    cpuinfo, sys_tree = fixture_machines(tmp_path / "machines")["mixed"]
    broken = failing_scan(tmp_path / "broken")
    for program in (programs["c-cmake"], programs["c-cmake-static"], programs["c-static"]):
        for machine, status in (((cpuinfo, sys_tree), 0), ((None, broken), 1)):
            done = run_in([*valgrind, str(program)], cpuinfo=machine[0], sys_tree=machine[1])
            assert done.returncode == status, (program, machine, done.stderr)
            if status == 0:
                assert done.stderr == "", done.stderr


@pytest.fixture(scope="session")
def cards_program(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """tests/consumers/cards.c, which prints the inventory as the command's JSON does."""
    tree = tmp_path_factory.mktemp("cards")
    env = dict(os.environ, PKG_CONFIG_PATH=str(pkgconfig_dir()))
    run_checked(["sh", "-c", f'cc -std=c11 {WARNINGS} "{HERE / "cards.c"}" $(pkg-config --cflags --libs orvel) -o cards'],
                cwd=tree, env=env)
    return tree / "cards"


@pytest.fixture(scope="session")
def devices_program(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """tests/consumers/devices.c, which prints the devices as the command's JSON does."""
    tree = tmp_path_factory.mktemp("devices")
    env = dict(os.environ, PKG_CONFIG_PATH=str(pkgconfig_dir()))
    run_checked(["sh", "-c", f'cc -std=c11 {WARNINGS} "{HERE / "devices.c"}" $(pkg-config --cflags --libs orvel) '
                 "-o devices"], cwd=tree, env=env)
    return tree / "devices"


def test_devices_are_the_command_devices(devices_program: Path, tmp_path: Path) -> None:
    namespace_or_skip()
    for machine, (cpuinfo, sys_tree) in fixture_machines(tmp_path).items():
        for within in ([], ["--within-limits"]):
            command = run_in([str(NATIVE), "--devices", *within, "--json"], cpuinfo=cpuinfo, sys_tree=sys_tree)
            assert command.returncode == 0, (machine, command.stderr)
            done = run_in([str(devices_program), *within], cpuinfo=cpuinfo, sys_tree=sys_tree)
            assert (done.returncode, json.loads(done.stdout)) == (0, json.loads(command.stdout)), (machine, within)
        # Of the machine's view, the AMD card and the Strix Halo's GPU are the one device of
        # known memory on their hosts; the others' memory is unknown without the library.
        best = run_in([str(devices_program), "--best"], cpuinfo=cpuinfo, sys_tree=sys_tree)
        expected = json.loads(command.stdout)["devices"][0] if machine in ("amd", "strix-halo") else None
        if expected is not None:
            expected = {k: v for k, v in expected.items() if k not in ("usable", "unusable_reason")}
        assert json.loads(best.stdout) == expected, machine
        # None of the fixtures' nodes is open to this process: under limits no device is best.
        within_best = run_in([str(devices_program), "--within-limits", "--best"], cpuinfo=cpuinfo, sys_tree=sys_tree)
        assert within_best.stdout == "null\n", machine


# Where a card sits and what it runs: a block past the MIG fields.
PLACEMENT = ("numa_node", "local_cpulist", "local_cpus", "local_cpus_allowed", "current_link_speed_gts",
             "current_link_width", "max_link_speed_gts", "max_link_width", "path_link_speed_gts", "path_link_width",
             "path_link_bus_id", "pcie_root", "product_name", "driver_version", "compute_capability", "architecture",
             "cuda_version", "gfx_target")
NOT_IN_FIRST_HEADER = ("found_by", "mig_mode", "mig", "vendor", "memory_kind", "memory_kind_source", "gtt_bytes", "gtt_used_bytes",
                       "model_memory_bytes", "memory_unknown_reason", "dmem_max_bytes", "dmem_file",
                       "dmem_current_bytes", "dmem_unknown_reason", *PLACEMENT)


def test_card_inventory_is_the_command_inventory(cards_program: Path, tmp_path: Path) -> None:
    namespace_or_skip()
    for machine, (cpuinfo, sys_tree) in fixture_machines(tmp_path).items():
        for within in ([], ["--within-limits"]):
            command = run_in([str(NATIVE), "--cards", *within, "--format", "json"], cpuinfo=cpuinfo, sys_tree=sys_tree)
            assert command.returncode == 0, (machine, command.stderr)
            done = run_in([str(cards_program), *within], cpuinfo=cpuinfo, sys_tree=sys_tree)
            assert done.returncode == 0, (machine, done.stderr)
            expected = json.loads(command.stdout)["cards"]
            printed = json.loads(done.stdout)
            assert printed["cards"] == expected, (machine, within)
            # The NPUs' fields the program prints, the identity files joined as the C record joins them.
            keys = ("name", "node", "minor", "pci_bus_id", "driver", "vendor_id", "device_id", "usable", "unusable_reason")
            npus = [{**{k: npu[k] for k in keys if k in npu},
                     "identity": ";".join(f"{f}={t}" for f, t in npu["identity"].items()) or None}
                    for npu in json.loads(command.stdout)["npus"]]
            assert printed["npus"] == npus, (machine, within)
            if machine == "amd":
                assert expected[0]["driver"] == "amdgpu" and expected[0]["render_node"] == "renderD128"
            if machine == "two-socket":
                assert [card["path_link_width"] for card in expected] == [16, 8]
            if machine == "driver":
                assert [card["name"] for card in expected] == ["card0", "0000:41:00.0", "0000:c1:00.0"]


def include_dir() -> Path:
    return PREFIX / "include"


def compilers(language: str) -> list[str]:
    names = ["cc", "clang-14", "clang"] if language == "c" else ["c++", "clang++-14", "clang++"]
    found = [name for name in names if shutil.which(name)]
    assert found, f"no {language} compiler"
    return found


def test_headers_compile_alone_under_every_standard_they_claim(tmp_path: Path) -> None:
    # orvel.h is C89 and later, and C++98 and later; orvel.hpp is C++17 and later, and
    # keeps its names in namespace orvel, out of the way of a program's own.
    source = tmp_path / "own.cpp"
    source.write_text("struct HwFacts { int own; };\nstruct Classification { int own; };\n"
                      "enum class Orvel { Own };\nenum class GpuKind { Own };\n#include <orvel/orvel.hpp>\n"
                      "int main() { orvel::HwFacts facts; orvel::Classification result; HwFacts own{1};\n"
                      "  return facts.physical_cores + static_cast<int>(result.tier) + own.own - 1; }\n")
    cases = [(compiler, f"-std={std}", "c", "orvel/orvel.h") for compiler in compilers("c")
             for std in ("c89", "c99", "c11", "c17")]
    cases += [(compiler, f"-std={std}", "c++", "orvel/orvel.h") for compiler in compilers("c++")
              for std in ("c++98", "c++11", "c++17", "c++20")]
    cases += [(compiler, f"-std={std}", "c++", "orvel/orvel.hpp") for compiler in compilers("c++")
              for std in ("c++17", "c++20")]
    for compiler, std, language, header in cases:
        done = subprocess.run([compiler, std, "-pedantic", *WARNINGS.split(), "-fsyntax-only", "-x", language,
                               f"-I{include_dir()}", "-"], input=f"#include <{header}>\n", capture_output=True,
                              text=True)
        assert done.returncode == 0, (compiler, std, header, done.stderr)
    for compiler in compilers("c++"):
        run_checked([compiler, "-std=c++17", *WARNINGS.split(), "-fsyntax-only", f"-I{include_dir()}", str(source)])
        # Before C++17 the one error says which standard it needs.
        done = subprocess.run([compiler, "-std=c++14", "-fsyntax-only", "-x", "c++", f"-I{include_dir()}", "-"],
                              input="#include <orvel/orvel.hpp>\n", capture_output=True, text=True)
        assert done.returncode != 0 and "needs C++17" in done.stderr, (compiler, done.stderr)


@pytest.fixture(scope="session")
def old_caller(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """abi/old_caller.c, built against the first header of liborvel.so.1 (abi/1/), linked
    with this library."""
    tree = tmp_path_factory.mktemp("old-caller")
    run_checked(["sh", "-c", f'cc -std=c89 -pedantic {WARNINGS} -I"{HERE / "abi" / "1"}" "{HERE / "abi" / "old_caller.c"}" '
                 f'-L"{library_dir()}" -lorvel -o old_caller'], cwd=tree)
    return tree / "old_caller"


def test_a_program_built_against_the_first_header_runs_unchanged(old_caller: Path, tmp_path: Path) -> None:
    namespace_or_skip()
    for machine, (cpuinfo, sys_tree) in fixture_machines(tmp_path).items():
        command = run_in([str(NATIVE), "--format", "json"], cpuinfo=cpuinfo, sys_tree=sys_tree)
        done = run_in([str(old_caller)], cpuinfo=cpuinfo, sys_tree=sys_tree)
        assert (done.returncode, done.stdout, done.stderr) == (0, expected_output(json.loads(command.stdout)), ""), machine
        for within in ([], ["--within-limits"]):
            command = run_in([str(NATIVE), "--cards", *within, "--format", "json"], cpuinfo=cpuinfo, sys_tree=sys_tree)
            done = run_in([str(old_caller), "--cards", *within], cpuinfo=cpuinfo, sys_tree=sys_tree)
            assert done.returncode == 0, (machine, within, done.stderr)
            # The first header's records have no fields for where a card was found, its MIG devices or
            # where it sits.
            expected = [{key: value for key, value in card.items() if key not in NOT_IN_FIRST_HEADER}
                        for card in json.loads(command.stdout)["cards"]]
            assert json.loads(done.stdout)["cards"] == expected, (machine, within)


def test_a_text_longer_than_its_field_is_cut_at_a_character(cards_program: Path, tmp_path: Path) -> None:
    # A driver's name of 82 bytes in a 64-byte field: the card is listed, its driver cut
    # to the 31 two-byte characters that fit with the NUL, every other card and field as
    # the command gives them.
    namespace_or_skip()
    driver = "d" + "\u00e9" * 40 + "x"
    tree = SysfsTree(tmp_path / "long")
    tree.add_card("card0", vendor="0x1002\n", device="0x73bf\n", vram=f"{8 << 30}\n")
    tree.add_file(f"bus/pci/drivers/{driver}/.keep", "")
    tree.add_link("devices/pci0000:00/0000:00:02.0/driver", f"../../../bus/pci/drivers/{driver}")
    tree.add_card("card1", vendor="0x8086\n", device="0x7d55\n")
    cpuinfo = FIXTURES / "cpuinfo" / "2arm-2c.cpuinfo"
    command = run_in([str(NATIVE), "--cards", "--format", "json"], cpuinfo=cpuinfo, sys_tree=tree.root)
    expected = json.loads(command.stdout)["cards"]
    (long,) = [card for card in expected if card["name"] == "card0"]  # in the scan's order, the directory's
    assert long["driver"] == driver, expected
    long["driver"] = "d" + "\u00e9" * 31
    done = run_in([str(cards_program)], cpuinfo=cpuinfo, sys_tree=tree.root)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout)["cards"] == expected


def test_readme_names_the_header_s_calls_and_nothing_else() -> None:
    # The README's "From C and C++" section against orvel/orvel.h: every function it names
    # is one the header declares, and every call of the header is named there.
    header = (ROOT / "include" / "orvel" / "orvel.h").read_text()
    declared = set(re.findall(r"^ORVEL_C_API [^(]*?\b(orvel_[a-z_]+)\(", header, re.M))
    text = (ROOT / "README.md").read_text()
    section = text[text.index("## From C and C++\n"):]
    section = section[: section.index("The C++ interface")]  # the C part, before orvel::'s names
    named = set(re.findall(r"\b(orvel_[a-z_]+)\(", section)) | set(re.findall(r"`(orvel_[a-z_]+)`", section))
    named -= {"orvel_card", "orvel_mig_device", "orvel_device", "orvel_npu"}  # records, not calls
    assert declared, "no ORVEL_C_API declarations in orvel.h"
    assert named - declared == set(), "the README names calls orvel.h lacks"
    assert declared - named == set(), "orvel.h declares calls the README does not name"


def test_loading_and_unloading_the_library_again_takes_nothing_more(tmp_path: Path) -> None:
    # The C++ runtime inside the library keeps a pool from its load on, which it cannot
    # give back: the library stays loaded after dlclose (NODELETE), so twenty cycles of
    # dlopen, a call and dlclose hold what one holds.
    if shutil.which("valgrind") is None:
        pytest.fail("valgrind is not installed")
    source = tmp_path / "cycles.c"
    source.write_text('#include <dlfcn.h>\n#include <stdio.h>\n#include <stdlib.h>\n'
                      'int main(int argc, char **argv) {\n'
                      '    if (argc != 3) return 2;\n'
                      '    for (int i = 0; i < atoi(argv[1]); ++i) {\n'
                      '        void *library = dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);\n'
                      '        if (library == NULL) { fprintf(stderr, "%s\\n", dlerror()); return 1; }\n'
                      '        const char *(*version)(void) = (const char *(*)(void))dlsym(library, "orvel_version");\n'
                      '        if (version == NULL || version()[0] == 0) return 1;\n'
                      '        dlclose(library);\n'
                      '    }\n'
                      '    return 0;\n'
                      '}\n')
    run_checked(["cc", "-std=c11", *WARNINGS.split(), str(source), "-o", str(tmp_path / "cycles"), "-ldl"])
    (library,) = Path(library_dir()).glob("liborvel.so.[0-9]")
    held = {}
    for cycles in (1, 20):
        done = subprocess.run(["valgrind", "--leak-check=full", "--show-leak-kinds=all", "--error-exitcode=99",
                               "--errors-for-leak-kinds=definite,indirect", str(tmp_path / "cycles"), str(cycles),
                               str(library)], capture_output=True, text=True, timeout=300)
        assert done.returncode == 0, done.stderr
        in_use = re.search(r"in use at exit: ([\d,]+) bytes", done.stderr)
        assert in_use, done.stderr
        held[cycles] = int(in_use.group(1).replace(",", ""))
    assert held[20] == held[1], held


def test_inventory_with_mig_devices_is_the_command_s(cards_program: Path, tmp_path: Path) -> None:
    # Two GPUs of NVIDIA's driver without DRM cards, the first in MIG mode with two MIG
    # devices (the second's instance ids and used memory left blank), the management
    # library's stand-in answering for them: the C records carry where each card was
    # found, its MIG mode and its devices as the command's JSON does, in both views.
    namespace_or_skip()
    compiler = shutil.which("cc")
    assert compiler, "no C compiler"
    stub = tmp_path / "stub" / "libnvidia-ml.so.1"
    stub.parent.mkdir()
    run_checked([compiler, "-shared", "-fPIC", "-O1", *WARNINGS.split(), "-o", str(stub),
                 str(ROOT / "tests" / "nvml_stub" / "nvml_stub.c"), "-ldl"])
    buses = ["0000:18:00.0", "0000:2a:00.0"]
    tree = SysfsTree(tmp_path / "sys")
    tree.add_card("card0", vendor="0x1a03\n", device="0x2000\n")
    for minor, bus in enumerate(buses):
        tree.add_driver_gpu(bus, vendor="0x10de\n", device="0x2330\n")
        info = tmp_path / "driver" / "nvidia" / "gpus" / bus / "information"
        info.parent.mkdir(parents=True)
        info.write_text(f"GPU UUID: \t GPU-h100-{minor}\nDevice Minor: \t {minor}\nGPU Excluded:\t No\n")
    gib = 1 << 30
    env = dict(os.environ, LD_LIBRARY_PATH=f"{stub.parent}:{library_dir()}", ORVEL_NVML_STUB=(
        f"totals={80 * gib},{80 * gib};bus_ids={','.join('0000' + b for b in buses)};minors=0,1;mig_modes=1,0;"
        f"mig_slots=7;mig0=0/MIG-aaaa-0/1/0/1g.10gb/{10 * gib}/0,3/MIG-aaaa-3///3g.40gb/{40 * gib}/"))
    cpuinfo = FIXTURES / "cpuinfo" / "2arm-2c.cpuinfo"
    script = 'mount --bind "$1" /proc/cpuinfo && mount --bind "$2" /sys && mount --bind "$3" /proc/driver && shift 3 && exec "$@"'

    def run(argv: list[str]) -> subprocess.CompletedProcess[str]:
        return subprocess.run(["unshare", "-m", "--", "sh", "-c", script, "sh", str(cpuinfo), str(tree.root),
                               str(tmp_path / "driver"), *argv], capture_output=True, text=True, env=env, timeout=120)

    # orvel::cards() in C++: each card's found_by and mig_mode, and its MIG devices'
    # uuids, memory and use, a line each.
    source = tmp_path / "mig.cpp"
    source.write_text(
        "#include <iostream>\n#include <orvel/orvel.hpp>\n"
        "int main(int argc, char**) {\n"
        "  for (const orvel::Card& card : orvel::cards(argc > 1)) {\n"
        "    std::cout << card.name << ' ' << (card.found_by == orvel::FoundBy::Pci ? \"pci\" : \"drm\") << ' '\n"
        "              << (card.mig_mode ? (*card.mig_mode ? \"true\" : \"false\") : \"null\");\n"
        "    for (const orvel::MigDevice& device : card.mig) {\n"
        "      std::cout << ' ' << device.uuid.value_or(\"null\") << '/' << device.memory_bytes.value_or(0) << '/'\n"
        "                << (device.usable ? (*device.usable ? \"true\" : \"false\") : \"null\");\n"
        "    }\n    std::cout << '\\n';\n  }\n}\n")
    cpp_env = dict(os.environ, PKG_CONFIG_PATH=str(pkgconfig_dir()))
    run_checked(["sh", "-c", f'c++ -std=c++17 {WARNINGS} "{source}" $(pkg-config --cflags --libs orvel) -o mig'],
                cwd=tmp_path, env=cpp_env)

    def words(value: object) -> str:
        return "null" if value is None else "true" if value is True else "false" if value is False else str(value)

    for within in ([], ["--within-limits"]):
        command = run([str(NATIVE), "--cards", *within, "--format", "json"])
        assert command.returncode == 0, command.stderr
        expected = json.loads(command.stdout)["cards"]
        assert [card["found_by"] for card in expected] == ["drm", "pci", "pci"], expected
        assert [card["mig_mode"] for card in expected] == [None, True, False], expected
        assert [device["uuid"] for device in expected[1]["mig"]] == ["MIG-aaaa-0", "MIG-aaaa-3"], expected
        done = run([str(cards_program), *within])
        assert done.returncode == 0, done.stderr
        assert json.loads(done.stdout)["cards"] == expected, within
        done = run([str(tmp_path / "mig"), *within])
        assert done.returncode == 0, done.stderr
        assert done.stdout.splitlines() == [
            " ".join([card["name"], card["found_by"], words(card["mig_mode"]),
                      *(f"{device['uuid'] or 'null'}/{device['memory_bytes'] or 0}/{words(device.get('usable'))}"
                        for device in card["mig"] or [])])
            for card in expected], within


@pytest.mark.parametrize("linked", [True, False], ids=["linked at start-up", "loaded by dlopen"])
def test_a_thread_s_call_with_no_memory_left(tmp_path: Path, linked: bool) -> None:
    # With every allocation of the thread failing, a call is ORVEL_E_MEMORY. Loaded with
    # dlopen, the library's thread-local storage is the C library's to allocate at the
    # thread's first call, and glibc ends the process when it cannot: orvel/orvel.h says so.
    env = dict(os.environ, PKG_CONFIG_PATH=str(pkgconfig_dir()))
    libs = "$(pkg-config --libs orvel)" if linked else "-ldl"
    run_checked(["sh", "-c", f'cc -std=c11 {WARNINGS} "{HERE / "first_call.c"}" $(pkg-config --cflags orvel) '
                 f'-Wl,--no-as-needed {libs} -lpthread -o first_call'], cwd=tmp_path, env=env)
    for mode in ("warm", "cold"):
        done = run_in([str(tmp_path / "first_call"), mode])
        if linked or mode == "warm":
            assert (done.returncode, done.stdout) == (0, "5 out of memory\n"), (mode, done)
        else:
            assert done.returncode != 0 and "cannot allocate memory for thread-local data" in done.stderr, done


def test_the_archive_s_only_global_names_are_the_exports(tmp_path: Path) -> None:
    # The core's C++ names local: a program's own starts_with links beside the archive's.
    env = dict(os.environ, PKG_CONFIG_PATH=str(pkgconfig_dir()))
    libdir = subprocess.run(["pkg-config", "--variable=libdir", "orvel"], env=env, capture_output=True,
                            text=True, check=True).stdout.strip()
    archive = Path(libdir) / "liborvel.a"
    listing = subprocess.run(["nm", "--defined-only", "-g", "-P", str(archive)], capture_output=True, text=True,
                             check=True).stdout
    names = {line.split()[0] for line in listing.splitlines() if line and not line.endswith(":")}
    others = sorted(name for name in names if not name.startswith("orvel_"))
    assert names and not others, others[:20]
    run_checked(["sh", "-c", f'c++ -std=c++17 {WARNINGS} "{HERE / "names.cpp"}" $(pkg-config --cflags orvel) '
                 f'"{archive}" $(pkg-config --static --libs-only-l orvel | sed "s/-lorvel //") -o names'],
                cwd=tmp_path, env=env)
    done = run_in([str(tmp_path / "names")])
    assert (done.returncode, done.stdout) == (0, "0 7 1\n"), done


def test_cxx_enabled_after_find_package_gets_cxx17(tmp_path: Path) -> None:
    # A C project that finds the package, then enables C++ at a standard below 17: the
    # C++ target still asks for 17, which orvel/orvel.hpp needs.
    (tmp_path / "tier.cpp").write_text((HERE / "cpp" / "tier.cpp").read_text())
    (tmp_path / "CMakeLists.txt").write_text(
        "cmake_minimum_required(VERSION 3.18)\nproject(late C)\nfind_package(orvel 0.1 CONFIG REQUIRED)\n"
        "enable_language(CXX)\nset(CMAKE_CXX_STANDARD 14)\nadd_executable(tier tier.cpp)\n"
        "target_link_libraries(tier PRIVATE orvel::orvel)\n")
    run_checked(["cmake", "-S", str(tmp_path), "-B", str(tmp_path / "build"), f"-DCMAKE_PREFIX_PATH={PREFIX}",
                 f"-DCMAKE_CXX_FLAGS={WARNINGS}"])
    run_checked(["cmake", "--build", str(tmp_path / "build")])


def test_a_forked_child_of_a_threaded_program_makes_the_calls_allowed_there(tmp_path: Path) -> None:
    # Forked while other threads load libraries and allocate: the calls orvel/orvel.h
    # allows in such a child finish in each of them.
    env = dict(os.environ, PKG_CONFIG_PATH=str(pkgconfig_dir()))
    run_checked(["sh", "-c", f'cc -std=c11 {WARNINGS} "{HERE / "fork_child.c"}" $(pkg-config --cflags --libs orvel) '
                 "-ldl -lpthread -o fork_child"], cwd=tmp_path, env=env)
    done = run_in([str(tmp_path / "fork_child"), "300"])
    assert (done.returncode, done.stdout) == (0, "0 of 300 failed\n"), done
