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
import sys
import tempfile
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.colors import ListedColormap  # noqa: E402

from docutils import nodes  # noqa: E402
from docutils.parsers.rst import Directive, directives  # noqa: E402
from sphinx import addnodes  # noqa: E402
from sphinx.domains.c import CDomain  # noqa: E402
from sphinx.domains.cpp import CPPDomain  # noqa: E402
from pygments.lexers.shell import BashSessionLexer  # noqa: E402

import orvel  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
TIERS = ["Mini", "User", "Developer", "Workstation", "Rig"]
COLOURS = ["#d9d9d9", "#9ecae1", "#74c476", "#fd8d3c", "#de2d26"]
GiB = 1 << 30
# What renders the same on every machine: no font looked up, the text kept as text.
STYLE = {"svg.fonttype": "none", "svg.hashsalt": "orvel", "font.family": "sans-serif", "font.size": 9}


def host(ram: int, vram: int, cores: int = 16, card: str = "discrete") -> dict[str, object]:
    """A record of a host with one card (none at vram 0, unless card says "integrated" or
    "arc", an Intel Arc-class one) and the given physical cores, two threads each."""
    kind = {"discrete": 3 if vram else 0, "integrated": 1, "arc": 1}[card]
    return {"ram_bytes": ram, "physical_cores": cores, "logical_threads": 2 * cores, "gpu_kind": kind,
            "vram_bytes": vram if kind == 3 else 0, "has_discrete_gpu": kind == 3, "is_apple_silicon": False,
            "is_intel_arc": card == "arc"}


def thresholds() -> dict[str, int]:
    """Every bound the rules compare with, as the classifier's own trace names them."""
    bounds: dict[str, int] = {}
    for record in (host(64 * GiB, 24 * GiB), host(64 * GiB, 0)):
        for step in orvel.explain(record):
            for name, value in step["thresholds"].items():
                bounds[f"{step['rule']}.{name}"] = value
    return bounds


# Drawn for a phone's width: about 350 px wide there, so that the smallest text, 10.5
# points of a 4.8-inch figure, is 10 px or more; a wider screen shows it larger.
WIDTH = 4.8
SMALL = 10.5


def legend(figure: plt.Figure) -> None:
    handles = [plt.Rectangle((0, 0), 1, 1, color=colour) for colour in COLOURS]
    figure.legend(handles, TIERS, loc="outside lower center", ncols=3, frameon=False, fontsize=SMALL)


def tier_picture(out: Path) -> None:
    """The tier of each (memory, graphics memory) host, as orvel.classify gives it, with
    the rules' bounds drawn where the trace puts them."""
    bounds = thresholds()
    step = GiB // 4
    ram_axis = list(range(0, 80 * GiB + 1, step))
    vram_axis = list(range(0, 32 * GiB + 1, step))
    grid = [[TIERS.index(orvel.classify(host(ram, vram))[0]) for ram in ram_axis] for vram in vram_axis]
    with plt.rc_context({**STYLE, "font.size": SMALL}):
        figure, axes = plt.subplots(figsize=(WIDTH, 5.2), layout="constrained")
        axes.imshow(grid, origin="lower", aspect="auto", interpolation="nearest",
                    cmap=ListedColormap(COLOURS), vmin=0, vmax=len(TIERS) - 1,
                    extent=(0, ram_axis[-1] / GiB, 0, vram_axis[-1] / GiB))
        for name, value in bounds.items():
            rule, fact = name.split(".", 1)
            gib = value / GiB
            if fact.startswith("ram_bytes"):
                axes.axvline(gib, color="black", linewidth=0.6, linestyle="--")
                axes.annotate(f"{rule} {gib:g}", (gib, vram_axis[-1] / GiB), rotation=90, va="top", ha="right")
            elif fact.startswith("vram_bytes"):
                axes.axhline(gib, color="black", linewidth=0.6, linestyle=":")
                axes.annotate(f"{fact.removeprefix('vram_bytes_')} {gib:g}", (ram_axis[-1] / GiB, gib),
                              ha="right", va="bottom")
        axes.set_xlabel("memory (ram_bytes), GiB")
        axes.set_ylabel("card's memory (vram_bytes), GiB")
        legend(figure)
        axes.set_title("A discrete card, 16 cores", fontsize=SMALL + 1)
        figure.savefig(out, metadata={"Date": None})
        plt.close(figure)


# The hosts of the rules' picture: the card and cores beside memory, each as a row.
RULE_HOSTS = [
    ("24 GiB card, 16 cores", {"vram": 24 * GiB}),
    ("24 GiB card, 4 cores", {"vram": 24 * GiB, "cores": 4}),
    ("Intel Arc, 16 cores", {"vram": 0, "card": "arc"}),
    ("integrated, 16 cores", {"vram": 0, "card": "integrated"}),
    ("no card, 16 cores", {"vram": 0}),
]


def rules_picture(out: Path) -> None:
    """The tier by memory of hosts that the Arc floor and the processor cap tell apart,
    as orvel.classify gives it."""
    step = GiB // 4
    ram_axis = list(range(0, 80 * GiB + 1, step))
    grid = [[TIERS.index(orvel.classify(host(ram, **kwargs))[0]) for ram in ram_axis]  # type: ignore[arg-type]
            for _, kwargs in reversed(RULE_HOSTS)]
    with plt.rc_context({**STYLE, "font.size": SMALL}):
        figure, axes = plt.subplots(figsize=(WIDTH, 3.6), layout="constrained")
        axes.imshow(grid, origin="lower", aspect="auto", interpolation="nearest",
                    cmap=ListedColormap(COLOURS), vmin=0, vmax=len(TIERS) - 1,
                    extent=(0, ram_axis[-1] / GiB, -0.5, len(RULE_HOSTS) - 0.5))
        axes.set_yticks(range(len(RULE_HOSTS)), [label for label, _ in reversed(RULE_HOSTS)])
        axes.set_xlabel("memory (ram_bytes), GiB")
        legend(figure)
        axes.set_title("The Arc floor and the processor cap", fontsize=SMALL + 1)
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
        # The venv's CMake (requirements-dev.txt) where there is one, as the package's build takes it.
        cmake = shutil.which("cmake", path=os.pathsep.join([str(Path(sys.executable).parent), os.environ.get("PATH", "")]))
        subprocess.run([cmake or "cmake", f"-DORVEL_VERSION={orvel.__version__}",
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
            row = nodes.row()
            if link:
                ref = addnodes.pending_xref("", refdomain="py", reftype="attr", reftarget=full, refexplicit=True)
                ref += nodes.literal(text=key)
                cell += ref
            else:  # the row is the key's entry: its anchor, in the index and the search
                row["ids"].append(full)
                env.get_domain("py").note_object(full, "attribute", full, location=row)
                cell += nodes.literal(text=key)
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
    rules_picture(out / "rules.svg")
    bench_chart(ROOT / "bench" / "recorded" / "rounds-11.md", out / "bench.svg")
    manual_pages(out)


PRIVATE = "orvel._classify."


def package_name(app: object, env: object, node: nodes.Element, contnode: nodes.Node) -> nodes.Node | None:
    """A class of the private module, as an annotation or a docstring names it, is found
    where the reference documents it: under the package's name where the package exports
    it (`orvel.MigDevice`), else under the private module's (`orvel._classify.CardUse`);
    the facts record, named as the stub names it, is the native module's."""
    target = node.get("reftarget", "")
    if node.get("refdomain") != "py" or not (target.startswith(PRIVATE) or "." not in target):
        return None
    name = target.rsplit(".", 1)[-1]
    if name in orvel.__all__:
        full = f"orvel.{name}"
    elif name == NATIVE.rsplit(".", 1)[-1]:
        full = NATIVE
    else:
        from orvel import _classify

        if not isinstance(getattr(_classify, name, None), type):
            return None
        full = PRIVATE + name
    if full == target:
        return None
    return env.get_domain("py").resolve_xref(  # type: ignore[attr-defined,no-any-return]
        env, node["refdoc"], app.builder, node["reftype"], full, node, contnode)  # type: ignore[attr-defined]


def searchable_once(domain: type) -> None:
    """A domain's entries in the search once each: a function's parameters, which the C
    and C++ domains list as entries that link to the function, and a second name of an
    entry (a C enumerator is in its enum's scope and the file's) stay out of it."""
    objects = domain.get_objects

    def get_objects(self: object):  # type: ignore[no-untyped-def]
        seen = set()
        for name, shown, kind, docname, anchor, priority in objects(self):
            if kind.endswith("Param") or (docname, anchor) in seen:
                priority = -1
            seen.add((docname, anchor))
            yield name, shown, kind, docname, anchor, priority

    domain.get_objects = get_objects  # type: ignore[attr-defined]


def setup(app: object) -> dict[str, object]:
    searchable_once(CDomain)
    searchable_once(CPPDomain)
    app.connect("builder-inited", generate)  # type: ignore[attr-defined]
    app.connect("missing-reference", package_name)  # type: ignore[attr-defined]
    app.add_lexer("console", ExampleSessionLexer)  # type: ignore[attr-defined]
    app.add_directive("orvel-facts", FactsDirective)  # type: ignore[attr-defined]
    # Before napoleon's (500): the stub's numpy sections are what napoleon then reads.
    app.connect("autodoc-process-docstring", native_docstring, priority=400)  # type: ignore[attr-defined]
    app.connect("autodoc-process-signature", native_signature)  # type: ignore[attr-defined]
    return {"parallel_read_safe": True, "parallel_write_safe": True}
