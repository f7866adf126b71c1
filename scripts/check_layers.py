#!/usr/bin/env python3
"""Checks that every #include "..." in src/ runs down the layers that src/README.md draws, never up
or sideways, so that a folder's place in the picture stays true. Prints each include that breaks
the rule and exits 1 when there is one.
  scripts/check_layers.py          the repository's src/
  scripts/check_layers.py DIR      another tree laid out the same way
"""
import re
import sys
from pathlib import Path

# Lowest first. A file may include its own folder and any folder of a lower rank; folders of the
# same rank stand beside each other and include neither.
RANKS = {"platform": 0, "base": 1, "restapi": 2, "zefdef": 2, "service": 3, "operations": 4, "": 5}
# The settings record is the top level's, and the settings check reads it as the service does.
ALLOWED = {("operations", "settings.hpp")}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def folder_of(relative):
    """The layer folder of a path relative to src/ ("" for the top level), or None if unknown."""
    parts = Path(relative).parts
    folder = parts[0] if len(parts) > 1 else ""
    return folder if folder in RANKS else None


def check(src):
    problems = []
    for path in sorted(p for p in src.rglob("*") if p.suffix in (".cpp", ".hpp")):
        relative = path.relative_to(src).as_posix()
        own = folder_of(relative)
        if own is None:
            problems.append(f"{relative}: folder not in the layers")
            continue
        for written in INCLUDE.findall(path.read_text(encoding="utf-8")):
            # As the compiler looks: beside the including file first, then from src/.
            found = [c for c in (path.parent / written, src / written) if c.is_file()]
            if not found:
                continue  # a generated header; not a layer of src/
            target = found[0].resolve().relative_to(src.resolve()).as_posix()
            other = folder_of(target)
            if other == own or (own, target) in ALLOWED:
                continue
            if other is None or RANKS[other] >= RANKS[own]:
                problems.append(f'{relative}: includes "{target}", which is not below '
                                f'{own or "the top level"}')
    return problems


def main():
    src = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "src"
    problems = check(src)
    for problem in problems:
        print(f"layers: {problem}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
