#!/usr/bin/env python3
"""Checks every relative link of the project's Markdown files: the file it
names exists, and a `#section` names a heading of that file (its anchor as
GitHub makes it). Links in code blocks and code spans are not links; web
addresses are not followed. Prints each broken link with its file and line
and ends with status 1 when there is one.

    python3 tests/check_doc_links.py [SOURCE_DIR]

Only the standard library, so that the test needs nothing but python3.
"""

import os
import re
import sys

LINK = re.compile(r"\[(?:[^\]\\]|\\.)*\]\(([^)\s]+)\)")
HEADING = re.compile(r"^(#{1,6})\s+(.*?)\s*#*\s*$")
FENCE = re.compile(r"^\s*(```|~~~)")


def without_code(text):
    """The text with fenced code blocks and code spans blanked out, line
    breaks kept, so that line numbers stay those of the file."""
    lines = []
    fenced = False
    for line in text.split("\n"):
        if FENCE.match(line):
            fenced = not fenced
            lines.append("")
        else:
            lines.append("" if fenced else line)
    return re.sub(r"`[^`]*`", lambda m: re.sub(r"[^\n]", " ", m.group(0)), "\n".join(lines))


def anchors(text):
    """The anchors of a Markdown file's headings: lower case, punctuation but
    hyphens and underscores dropped, spaces made hyphens, and a repeated
    anchor numbered (-1, -2, ...)."""
    seen = {}
    found = set()
    for line in without_code(text.replace("`", "")).split("\n"):
        match = HEADING.match(line)
        if not match:
            continue
        slug = re.sub(r"[^\w\- ]", "", match.group(2).strip().lower()).replace(" ", "-")
        count = seen.get(slug, 0)
        seen[slug] = count + 1
        found.add(slug if count == 0 else f"{slug}-{count}")
    return found


def markdown_files(root):
    for folder, subfolders, files in os.walk(root):
        # Build folders, virtual environments and installed packages hold
        # Markdown files of their own.
        subfolders[:] = sorted(d for d in subfolders if not d.startswith((".", "build", "__pycache__"))
                               and d not in ("venv", "site-packages", "node_modules"))
        for name in sorted(files):
            if name.endswith(".md"):
                yield os.path.join(folder, name)


def broken_links(root):
    """(file, line, target, reason) of every broken relative link under root."""
    cache = {}

    def anchors_of(path):
        if path not in cache:
            with open(path, encoding="utf-8") as handle:
                cache[path] = anchors(handle.read())
        return cache[path]

    for path in markdown_files(root):
        with open(path, encoding="utf-8") as handle:
            text = without_code(handle.read())
        for match in LINK.finditer(text):
            target = match.group(1)
            if re.match(r"^[a-z][a-z0-9+.-]*:", target):  # https:, mailto:, ...
                continue
            line = text.count("\n", 0, match.start()) + 1
            file_part, _, anchor = target.partition("#")
            linked = os.path.normpath(os.path.join(os.path.dirname(path), file_part)) if file_part else path
            if not os.path.exists(linked):
                yield path, line, target, "no such file"
            elif anchor and linked.endswith(".md") and anchor not in anchors_of(linked):
                yield path, line, target, "no such heading"


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                           os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    broken = list(broken_links(root))
    for path, line, target, reason in broken:
        print(f"{os.path.relpath(path, root)}:{line}: ({target}): {reason}")
    checked = sum(1 for _ in markdown_files(root))
    print(f"{checked} Markdown files, {len(broken)} broken links")
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main())
