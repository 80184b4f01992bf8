"""What the site draws and tabulates from the tree at build time: the tier picture from
the installed classifier itself, the benchmark chart from the recorded benchmark output
in bench/recorded/, and the command's options from doc/options.txt, the table that --help
and the manual page are made from."""

from __future__ import annotations

import re
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.colors import ListedColormap  # noqa: E402

from docutils import nodes  # noqa: E402
from docutils.parsers.rst import Directive  # noqa: E402
from pygments.lexers.shell import BashSessionLexer  # noqa: E402

import orvel  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
TIERS = ["Mini", "User", "Developer", "Workstation", "Rig"]
COLOURS = ["#d9d9d9", "#9ecae1", "#74c476", "#fd8d3c", "#de2d26"]
GiB = 1 << 30
# What renders the same on every machine: no font looked up, the text kept as text.
STYLE = {"svg.fonttype": "none", "svg.hashsalt": "orvel", "font.family": "sans-serif", "font.size": 9}


def host(ram: int, vram: int) -> dict[str, object]:
    """A record of a host with a large processor and one discrete card (none at vram 0)."""
    return {"ram_bytes": ram, "physical_cores": 16, "logical_threads": 32, "gpu_kind": 3 if vram else 0,
            "vram_bytes": vram, "has_discrete_gpu": bool(vram), "is_apple_silicon": False,
            "is_intel_arc": False}


def thresholds() -> dict[str, int]:
    """Every bound the rules compare with, as the classifier's own trace names them."""
    bounds: dict[str, int] = {}
    for record in (host(64 * GiB, 24 * GiB), host(64 * GiB, 0)):
        for step in orvel.explain(record):
            for name, value in step["thresholds"].items():
                bounds[f"{step['rule']}.{name}"] = value
    return bounds


def tier_picture(out: Path) -> None:
    """The tier of each (memory, graphics memory) host, as orvel.classify gives it, with
    the rules' bounds drawn where the trace puts them."""
    bounds = thresholds()
    top = max(bounds.values()) * 5 // 4
    step = GiB // 4
    ram_axis = list(range(0, 80 * GiB + 1, step))
    vram_axis = list(range(0, 32 * GiB + 1, step))
    grid = [[TIERS.index(orvel.classify(host(ram, vram))[0]) for ram in ram_axis] for vram in vram_axis]
    del top
    with plt.rc_context(STYLE):
        figure, axes = plt.subplots(figsize=(7.5, 4.2), layout="constrained")
        axes.imshow(grid, origin="lower", aspect="auto", interpolation="nearest",
                    cmap=ListedColormap(COLOURS), vmin=0, vmax=len(TIERS) - 1,
                    extent=(0, ram_axis[-1] / GiB, 0, vram_axis[-1] / GiB))
        for name, value in bounds.items():
            rule, fact = name.split(".", 1)
            gib = value / GiB
            if fact.startswith("ram_bytes"):
                axes.axvline(gib, color="black", linewidth=0.6, linestyle="--")
                axes.annotate(f"{rule} {gib:g} GiB", (gib, vram_axis[-1] / GiB), rotation=90, va="top",
                              ha="right", fontsize=7)
            elif fact.startswith("vram_bytes"):
                axes.axhline(gib, color="black", linewidth=0.6, linestyle=":")
                axes.annotate(f"{fact} {gib:g} GiB", (ram_axis[-1] / GiB, gib), ha="right", va="bottom",
                              fontsize=7)
        axes.set_xlabel("memory (ram_bytes), GiB")
        axes.set_ylabel("dedicated graphics memory (vram_bytes), GiB")
        handles = [plt.Rectangle((0, 0), 1, 1, color=colour) for colour in COLOURS]
        figure.legend(handles, TIERS, loc="outside right upper", frameon=False)
        axes.set_title("Tier by memory and a discrete card's memory")
        figure.savefig(out, metadata={"Date": None})
        plt.close(figure)


def recorded_ratios(path: Path) -> list[tuple[str, float]]:
    """The calls of a recorded `scripts/bench` table with their ratio to the kernel floor."""
    rows = []
    for line in path.read_text().splitlines():
        cells = [cell.strip() for cell in line.strip("|").split("|")]
        if len(cells) == 3 and re.fullmatch(r"\d+\.\d+", cells[2]):
            rows.append((cells[0].replace("`", ""), float(cells[2])))
    if not rows:
        raise ValueError(f"{path}: no benchmark rows")
    return rows


def bench_chart(source: Path, out: Path) -> None:
    rows = recorded_ratios(source)
    with plt.rc_context(STYLE):
        figure, axes = plt.subplots(figsize=(7.5, 0.32 * len(rows) + 0.9), layout="constrained")
        labels = [label for label, _ in rows]
        ratios = [ratio for _, ratio in rows]
        bars = axes.barh(range(len(rows)), ratios, color="#6baed6")
        axes.set_yticks(range(len(rows)), labels)
        axes.invert_yaxis()
        axes.axvline(1.0, color="black", linewidth=0.6, linestyle="--")
        axes.bar_label(bars, [f"{ratio:.2f}" for ratio in ratios], padding=2, fontsize=7)
        axes.set_xlabel("per-call cost / kernel floor")
        axes.set_title(f"Recorded: {source.relative_to(ROOT)}")
        figure.savefig(out, metadata={"Date": None})
        plt.close(figure)


def option_table(path: Path) -> list[tuple[str, str]]:
    """The options of doc/options.txt with their --help text, in its order."""
    options: list[tuple[str, list[str]]] = []
    for line in path.read_text().splitlines():
        key, _, text = line.partition(": ")
        if key == "option":
            options.append((text, []))
        elif key == "help":
            options[-1][1].append(text.strip())
    if not options:
        raise ValueError(f"{path}: no options")
    return [(label, " ".join(words)) for label, words in options]


class OptionsDirective(Directive):
    """The command's options as a table, from the table --help and the manual page come from."""

    def run(self) -> list[nodes.Node]:
        source = ROOT / "doc" / "options.txt"
        self.state.document.settings.record_dependencies.add(str(source))
        table = nodes.table(classes=["orvel-options"])
        group = nodes.tgroup(cols=2)
        table += group
        group += nodes.colspec(colwidth=1)
        group += nodes.colspec(colwidth=3)
        head = nodes.thead()
        group += head
        row = nodes.row()
        for title in ("option", "what"):
            row += nodes.entry("", nodes.paragraph(text=title))
        head += row
        body = nodes.tbody()
        group += body
        for label, text in option_table(source):
            row = nodes.row()
            row += nodes.entry("", nodes.paragraph("", "", nodes.literal(text=label)))
            row += nodes.entry("", nodes.paragraph(text=text))
            body += row
        return [table]


def installed_stub(out: Path) -> None:
    """The native module's stub as the installed wheel holds it, which type checkers read."""
    from importlib import metadata

    (stub,) = [f for f in metadata.files("orvel") or [] if str(f) == "_orvel-stubs/__init__.pyi"]
    out.write_text(Path(stub.locate()).read_text())


class ExampleSessionLexer(BashSessionLexer):
    """The pages' `console` blocks: a command is a line after "$ " and nothing else, so that
    an output line starting with "#" (a Prometheus or NFD comment) shows as output."""

    _ps1rgx = re.compile(r"^(\$ )(.*\n?)")
    _venv = re.compile(r"(?!)")


def generate(app: object) -> None:
    out = Path(app.srcdir) / "_generated"  # type: ignore[attr-defined]
    out.mkdir(exist_ok=True)
    installed_stub(out / "_orvel.pyi")
    tier_picture(out / "tiers.svg")
    bench_chart(ROOT / "bench" / "recorded" / "rounds-11.md", out / "bench.svg")


PRIVATE = "orvel._classify."


def package_name(app: object, env: object, node: nodes.Element, contnode: nodes.Node) -> nodes.Node | None:
    """A class of the private module, as an annotation or a docstring names it, is found
    where the reference documents it: under the package's name where the package exports
    it (`orvel.MigDevice`), else under the private module's (`orvel._classify.CardUse`)."""
    target = node.get("reftarget", "")
    if node.get("refdomain") != "py" or not (target.startswith(PRIVATE) or "." not in target):
        return None
    name = target.rsplit(".", 1)[-1]
    if name in orvel.__all__:
        full = f"orvel.{name}"
    else:
        from orvel import _classify

        if not isinstance(getattr(_classify, name, None), type):
            return None
        full = PRIVATE + name
    if full == target:
        return None
    return env.get_domain("py").resolve_xref(  # type: ignore[attr-defined,no-any-return]
        env, node["refdoc"], app.builder, node["reftype"], full, node, contnode)  # type: ignore[attr-defined]


def setup(app: object) -> dict[str, object]:
    app.connect("builder-inited", generate)  # type: ignore[attr-defined]
    app.connect("missing-reference", package_name)  # type: ignore[attr-defined]
    app.add_directive("orvel-options", OptionsDirective)  # type: ignore[attr-defined]
    app.add_lexer("console", ExampleSessionLexer)  # type: ignore[attr-defined]
    return {"parallel_read_safe": True, "parallel_write_safe": True}
