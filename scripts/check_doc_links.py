#!/usr/bin/env python3
"""Checks that every relative link in README.md, src/README.md and docs/*.md leads somewhere: the file or folder
exists and, for a #anchor into a Markdown file, that file has a heading with that anchor as GitHub
makes it. Prints each broken link and exits 1 when there is one.
  scripts/check_doc_links.py            the repository's README.md, src/README.md and docs/*.md
  scripts/check_doc_links.py FILE...    those files instead
"""
import os
import re
import sys
from pathlib import Path
from urllib.parse import unquote

ROOT = Path(__file__).resolve().parent.parent
INLINE = re.compile(r'\]\(\s*<?([^()\s<>]*)>?(?:\s+"[^"]*")?\s*\)')
REFERENCE = re.compile(r'^\s{0,3}\[[^\]]+\]:\s*<?([^\s<>]+)>?(?:\s+"[^"]*")?\s*$')
EXTERNAL = re.compile(r"^([a-zA-Z][a-zA-Z0-9+.-]*:|//)")
FENCE = re.compile(r"^\s{0,3}(`{3,}|~{3,})")
HEADING = re.compile(r"^\s{0,3}#{1,6}\s+(.*?)(\s+#+)?\s*$")


def lines_outside_fences(path):
    """(number, text) of each line that is not inside fenced code."""
    fence = None
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        marker = FENCE.match(line)
        if marker and fence is None:
            fence = marker.group(1)
        elif marker and marker.group(1).startswith(fence):
            fence = None
        elif fence is None:
            yield number, line


def slug(heading):
    # GitHub's anchor: the heading's text in lower case, without punctuation but "-" and "_",
    # each space a "-".
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", heading).replace("`", "").replace("*", "")
    return "".join(c for c in text.strip().lower() if c.isalnum() or c in " -_").replace(" ", "-")


def anchors(path, cache={}):
    if path not in cache:
        found, repeats = set(), {}
        for _, line in lines_outside_fences(path):
            heading = HEADING.match(line)
            if heading:
                base = anchor = slug(heading.group(1))
                while anchor in found:  # a repeated heading gets -1, -2, ...
                    repeats[base] = repeats.get(base, 0) + 1
                    anchor = f"{base}-{repeats[base]}"
                found.add(anchor)
        cache[path] = found
    return cache[path]


def broken_links(path):
    for number, line in lines_outside_fences(path):
        line = re.sub(r"(`+).*?\1", "", line)  # code spans hold no links
        reference = REFERENCE.match(line)
        for target in [reference.group(1)] if reference else INLINE.findall(line):
            if not target or EXTERNAL.match(target):
                continue
            file_part, _, anchor = target.partition("#")
            resolved = (path.parent / unquote(file_part)).resolve() if file_part else path
            if not resolved.exists():
                yield number, target, "no such file or folder"
            elif anchor and resolved.suffix == ".md" and unquote(anchor) not in anchors(resolved):
                yield number, target, f"{resolved.name} has no heading with this anchor"


def main(args):
    files = [Path(a).resolve() for a in args] or [ROOT / "README.md", ROOT / "src" / "README.md",
                                                      *sorted(ROOT.glob("docs/*.md"))]
    broken = 0
    for path in files:
        for number, target, reason in broken_links(path):
            print(f"{os.path.relpath(path)}:{number}: broken link ({target}): {reason}")
            broken += 1
    where = f"{len(files)} file{'s' if len(files) != 1 else ''}"
    print(f"doc links: {broken} broken in {where}" if broken
          else f"doc links: every relative link resolves in {where}")
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
