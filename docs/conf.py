"""Sphinx configuration of orvel's documentation site (built by scripts/docs)."""

from __future__ import annotations

import os
import sys
from pathlib import Path

import orvel

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE / "_ext"))

project = "orvel"
author = "the orvel developers"
copyright = "the orvel developers"
# What ships: the installed package's version, which the build took from pyproject.toml.
release = version = orvel.__version__

extensions = [
    "myst_parser",
    "sphinx.ext.autodoc",
    "sphinx.ext.napoleon",
    "breathe",
    "orvel_docs",
]

source_suffix = {".md": "markdown"}
root_doc = "index"
# _generated holds what the pages include (the manual page's sections), not pages.
exclude_patterns = ["_build", "README.md", "_generated"]
# Text is shown as written: "--format" stays two hyphens, a quote stays straight, so that
# what a reader copies from a help text or a message is what the command takes.
smartquotes = False
myst_heading_anchors = 3
myst_enable_extensions = ["colon_fence"]

nitpicky = True
# Names a reader's type checker knows but no page here documents.
nitpick_ignore = [
    ("py:class", "collections.abc.Mapping"),
    ("py:class", "typing.Mapping"),
    ("py:class", "Mapping"),
    ("py:class", "typing_extensions.TypedDict"),
    ("py:class", "typing.TypedDict"),
    ("py:class", "dict"),
    ("py:class", "NoneType"),
    ("py:class", "os.PathLike"),
]
nitpick_ignore_regex = [
    # The C and C++ headers' own types: fixed-width integers and the standard library's.
    ("cpp:identifier", r"(u?int\d+_t|size_t|std(::.*)?|orvel_.*|Orvel|HwFacts|Classification)"),
    ("c:identifier", r"(u?int\d+_t|size_t|bool|orvel_.*)"),
]

autodoc_member_order = "bysource"
autodoc_typehints = "signature"
autodoc_docstring_signature = True
autodoc_type_aliases = {"HwFactsDict": "orvel.HwFactsDict"}

breathe_projects = {"orvel": os.environ.get("ORVEL_DOXYGEN_XML", str(HERE / "_build" / "doxygen" / "xml"))}
breathe_default_project = "orvel"
breathe_domain_by_extension = {"h": "c", "hpp": "cpp"}

html_theme = "furo"
html_title = f"orvel {release}"
html_static_path = ["_static"]
html_css_files = ["orvel.css"]
html_favicon = "_static/orvel.svg"
# No request leaves the page: the theme's fonts and scripts come with it.
html_permalinks_icon = "#"

man_pages = []
