"""Doxygen's INPUT_FILTER for liborvel's headers: their plain comments read as Doxygen's.

The headers document themselves in plain C and C++ comments. Read here: the first
comment is the file's description; a "/* --- Title ---" banner opens a group of the
members that follow, titled, its text the group's description; any other comment that
opens a line documents what follows it, and one after code on its line documents that
member. A "<name>" in a comment is text, not an HTML tag. A macro's text starts with its
value; a comment right above two or more macros is theirs together: each names its
first words ("orvel_card.usable"), the first macro the rest.

    python3 docs/doxygen_filter.py FILE
"""

from __future__ import annotations

import re
import sys

BANNER = re.compile(r"^(\s*)/\* --- (.*?) -*\s*(\*/)?\s*$")
TRAILING = re.compile(r"^(\s*\S.*?\S)\s*(/\*|//)(?![*/<!]) ?(.*)$")
# An object-like macro with a value, and its comment after it on the line.
DEFINE = re.compile(r"^\s*#define\s+(\w+)\s+([^/\s](?:.*?[^\s])??)\s*(?:/\*\s*(.*?)\s*\*/)?\s*$")


def text(comment: str) -> str:
    return re.sub(r"<([a-z_ ]+)>", r"\\<\1\\>", comment)


def defines_after(lines: list[str], start: int) -> int:
    """How many macros with a value follow one another from lines[start]."""
    count = 0
    while start + count < len(lines) and DEFINE.match(lines[start + count]):
        count += 1
    return count


def comment_end(lines: list[str], start: int) -> int:
    """The index of the line that closes the comment opened on lines[start]."""
    end = start
    while "*/" not in lines[end] and end + 1 < len(lines):
        end += 1
    return end


def macro(line: str, note: str, more: str) -> str:
    """A macro's line with its text: the note of its run, its value, its own comment."""
    name, value, own = DEFINE.match(line).groups()  # type: ignore[union-attr]
    # A value the build writes (version.h.in's "@...@") is not the value a program sees.
    shown = "" if "@" in value else f"`{value}`"
    words = ": ".join(part for part in (note, shown) if part)
    if own:
        words += f", {own}" if words else own
    if not words:
        return line
    if more:
        words += f"\n\n{more[0].upper()}{more[1:]}"
    return f"{line.split('/*')[0].rstrip()} /**< {text(words)} */"


def main() -> None:
    lines = open(sys.argv[1]).read().split("\n")
    out: list[str] = []
    note, more = "", ""  # of the run of macros under way
    first = True
    group_open = False
    in_block = False
    pending_group = False  # a banner's comment, after which its group opens
    index = -1
    while index + 1 < len(lines):
        index += 1
        line = lines[index]
        if DEFINE.match(line):
            out.append(macro(line, note, more))
            more = ""
            continue
        note = ""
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
        if stripped.startswith("/*") and not stripped.startswith("/**") and not first:
            end = comment_end(lines, index)
            if defines_after(lines, end + 1) >= 2:
                # The run's comment: the macros carry it, it stays a plain comment.
                words = " ".join(part.strip() for part in " ".join(lines[index:end + 1]).strip()[2:-2].split())
                note, _, more = re.sub(r"[:;] ", "\0", words, count=1).partition("\0")
                out.extend(lines[index:end + 1])
                index = end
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
