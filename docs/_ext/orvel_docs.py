"""What the site draws and tabulates from the tree at build time: the tier picture from
the installed classifier itself, the benchmark chart from the recorded benchmark output
in bench/recorded/, and the command's manual page orvel(1), made by doc/manpage.cmake from
doc/orvel.1.in and doc/options.txt (the table --help is made from too) and turned into
Markdown by mandoc."""

from __future__ import annotations

import ast
import inspect
import os
import re
import shutil
import subprocess
import tempfile
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.colors import ListedColormap  # noqa: E402

from docutils import nodes  # noqa: E402
from docutils.parsers.rst import Directive, directives  # noqa: E402
from sphinx import addnodes  # noqa: E402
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


def manual_markdown() -> str:
    """orvel(1) as the packages install it, in Markdown (mandoc's)."""
    with tempfile.TemporaryDirectory(prefix="orvel-man.") as work:
        page = Path(work) / "orvel.1"
        subprocess.run([shutil.which("cmake") or "cmake", f"-DORVEL_VERSION={orvel.__version__}",
                        f"-DORVEL_MAN_OUT={page}", "-P", str(ROOT / "doc" / "manpage.cmake")], check=True)
        return subprocess.run(["mandoc", "-T", "markdown", str(page)], check=True, capture_output=True,
                              text=True, env={**os.environ, "LC_ALL": "C.UTF-8"}).stdout


def manual_sections(markdown: str) -> dict[str, list[tuple[bool, str]]]:
    """The manual's sections by name (OPTIONS), each its lines, each with whether it is an
    item's term (mandoc quotes an item's text, not its term); flags, commands and paths
    as code, copied as typed."""
    sections: dict[str, list[tuple[bool, str]]] = {}
    lines: list[tuple[bool, str]] = []
    for line in markdown.splitlines():
        if line.startswith("# "):
            lines = sections.setdefault(line[2:].strip(), [])
            continue
        term = bool(line) and not line.startswith(">")
        line = re.sub(r"^> ?", "", line).replace("&zwnj;", "").replace("&nbsp;", " ")
        line = re.sub(r"\*\*([-a-z][^*\s]*)\*\*", r"`\1`", line)
        line = re.sub(r"(?<![*\w])\*(/[^*\s]+|lib[^*\s]+)\*", r"`\1`", line)
        lines.append((term, line))
    return sections


def manual_pages(out: Path) -> None:
    """The manual page, whole (orvel.1.md), and the sections the command-line page shows:
    OPTIONS, one heading an option, ENVIRONMENT and FILES."""
    sections = manual_sections(manual_markdown())
    whole = []
    for name, lines in sections.items():
        whole += [f"## {name.title()}", "", *(line for _, line in lines)]
    (out / "orvel.1.md").write_text("\n".join(whole) + "\n")
    options = []
    for term, line in sections["OPTIONS"]:
        if term:  # the option and its value's name: "`--facts` *FILE*" is "### `--facts FILE`"
            line = "### " + re.sub(r"` \*([A-Z]+)\*", r" \1`", line).replace("`, `", ", ")
        options.append(line)
    (out / "options.md").write_text("\n".join(options) + "\n")
    for name in ("ENVIRONMENT", "FILES"):
        (out / f"{name.lower()}.md").write_text("\n".join(line for _, line in sections[name]) + "\n")


def stub_path() -> Path:
    """The native module's stub as the installed wheel holds it, which type checkers read."""
    from importlib import metadata

    (stub,) = [f for f in metadata.files("orvel") or [] if str(f) == "_orvel-stubs/__init__.pyi"]
    return Path(stub.locate())


def installed_stub(out: Path) -> None:
    out.write_text(stub_path().read_text())


def stub() -> ast.Module:
    return ast.parse(stub_path().read_text())


def stub_functions() -> dict[str, ast.FunctionDef]:
    return {node.name: node for node in stub().body if isinstance(node, ast.FunctionDef)}


def fact_keys() -> list[tuple[str, str, str]]:
    """The facts record's keys as the stub's HwFactsDict gives them: name, type, meaning."""
    (record,) = [node for node in stub().body if isinstance(node, ast.ClassDef) and node.name == "HwFactsDict"]
    keys = []
    for field, text in zip(record.body, record.body[1:] + [None]):
        if isinstance(field, ast.AnnAssign) and isinstance(field.target, ast.Name):
            meaning = text.value.value if isinstance(text, ast.Expr) and isinstance(text.value, ast.Constant) else ""
            keys.append((field.target.id, ast.unparse(field.annotation), " ".join(str(meaning).split())))
    if len(keys) != 8:
        raise ValueError(f"{stub_path()}: HwFactsDict has {len(keys)} keys, not 8")
    return keys


NATIVE = "_orvel.HwFactsDict"


def native_docstring(app: object, what: str, name: str, obj: object, options: object, lines: list[str]) -> None:
    """The native functions' entries come from the stub that ships beside them: its
    docstrings say what they return and raise, where the module's own are one line."""
    short = name.rsplit(".", 1)[-1]
    function = stub_functions().get(short) if what == "function" and getattr(obj, "__module__", "") == "_orvel" else None
    if function is not None:
        lines[:] = inspect.cleandoc(ast.get_docstring(function, clean=False) or "").splitlines()


def native_signature(app: object, what: str, name: str, obj: object, options: object, signature: str | None,
                     annotation: str | None) -> tuple[str, str] | None:
    """The stub's signature of a native function: its return type is the stub's TypedDict,
    where the module's own text says `dict`."""
    function = stub_functions().get(name.rsplit(".", 1)[-1]) if what == "function" else None
    if function is None or getattr(obj, "__module__", "") != "_orvel":
        return None
    returns = ast.unparse(function.returns) if function.returns is not None else ""
    return f"({ast.unparse(function.args)})", NATIVE if returns == "HwFactsDict" else returns


class FactsDirective(Directive):
    """The facts record's keys as a table, each key an entry of the Python reference
    (``_orvel.HwFactsDict.gpu_kind``); with ``:link:``, each key links to its entry."""

    option_spec = {"link": directives.flag}

    def run(self) -> list[nodes.Node]:
        env = self.state.document.settings.env
        self.state.document.settings.record_dependencies.add(str(stub_path()))
        link = "link" in self.options
        table = nodes.table(classes=["orvel-facts"])
        group = nodes.tgroup(cols=3)
        table += group
        for width in (1, 1, 3):
            group += nodes.colspec(colwidth=width)
        head = nodes.thead()
        group += head
        row = nodes.row()
        for title in ("key", "type", "meaning"):
            row += nodes.entry("", nodes.paragraph(text=title))
        head += row
        body = nodes.tbody()
        group += body
        for key, annotation, meaning in fact_keys():
            full = f"{NATIVE}.{key}"
            cell = nodes.paragraph()
            if link:
                ref = addnodes.pending_xref("", refdomain="py", reftype="attr", reftarget=full, refexplicit=True)
                ref += nodes.literal(text=key)
                cell += ref
            else:
                target = nodes.target("", "", ids=[full])
                self.state.document.note_explicit_target(target)
                env.get_domain("py").note_object(full, "attribute", full, location=target)
                cell += target
                cell += nodes.literal(text=key)
            row = nodes.row()
            row += nodes.entry("", cell)
            row += nodes.entry("", nodes.paragraph("", "", nodes.literal(text=annotation)))
            text_cell = nodes.paragraph()
            for index, part in enumerate(meaning.split("``")):  # ``code`` in the stub's text
                text_cell += nodes.literal(text=part) if index % 2 else nodes.Text(part)
            row += nodes.entry("", text_cell)
            body += row
        return [table]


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
    manual_pages(out)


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
    app.add_lexer("console", ExampleSessionLexer)  # type: ignore[attr-defined]
    app.add_directive("orvel-facts", FactsDirective)  # type: ignore[attr-defined]
    # Before napoleon's (500): the stub's numpy sections are what napoleon then reads.
    app.connect("autodoc-process-docstring", native_docstring, priority=400)  # type: ignore[attr-defined]
    app.connect("autodoc-process-signature", native_signature)  # type: ignore[attr-defined]
    return {"parallel_read_safe": True, "parallel_write_safe": True}
