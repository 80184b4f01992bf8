"""Doxygen's INPUT_FILTER for liborvel's headers: their plain comments read as Doxygen's.

The headers document themselves in plain C and C++ comments. Read here: the first
comment is the file's description; a "/* --- Title ---" banner opens a group of the
members that follow, titled, its text the group's description; any other comment that
opens a line documents what follows it, and one after code on its line documents that
member. A "<name>" in a comment is text, not an HTML tag.

    python3 docs/doxygen_filter.py FILE
"""

from __future__ import annotations

import re
import sys

BANNER = re.compile(r"^(\s*)/\* --- (.*?) -*\s*(\*/)?\s*$")
TRAILING = re.compile(r"^(\s*\S.*?\S)\s*(/\*|//)(?![*/<!]) ?(.*)$")


def text(comment: str) -> str:
    return re.sub(r"<([a-z_ ]+)>", r"\\<\1\\>", comment)


def main() -> None:
    lines = open(sys.argv[1]).read().split("\n")
    out: list[str] = []
    first = True
    group_open = False
    in_block = False
    pending_group = False  # a banner's comment, after which its group opens
    for line in lines:
        if in_block:
            out.append(text(line))
            if "*/" in line:
                in_block = False
                if pending_group:
                    out.append("/** @{ */")
            continue
        banner = BANNER.match(line)
        stripped = line.lstrip()
        if banner:
            if group_open:
                out.append("/** @} */")
            indent, title, closed = banner.groups()
            out.append(f"{indent}/** \\name {title}")
            group_open = True
            pending_group = True
            if closed:
                out.append(" */")
                out.append("/** @{ */")
            else:
                in_block = True
            first = False
            continue
        if stripped.startswith("/*") and not stripped.startswith("/**"):
            indent = line[: len(line) - len(stripped)]
            body = stripped[2:]
            out.append(indent + ("/**\n\\file\n" if first else "/**") + text(body))
            first = False
            pending_group = False
            in_block = "*/" not in body
            continue
        if stripped.startswith("//") and not stripped.startswith("///"):
            indent = line[: len(line) - len(stripped)]
            body = stripped[2:]
            if first:
                out.append(indent + "/// \\file")
                first = False
            out.append(indent + "///" + text(body))
            continue
        trailing = TRAILING.match(line)
        if trailing and not stripped.startswith(("#include", "/*", "//")):
            code, opener, rest = trailing.groups()
            out.append(f"{code} {opener}{'*<' if opener == '/*' else '/<'} {text(rest)}")
            if opener == "/*" and "*/" not in rest:
                in_block = True
                pending_group = False
            continue
        out.append(line)
    if group_open:
        out.append("/** @} */")
    sys.stdout.write("\n".join(out))


if __name__ == "__main__":
    main()
