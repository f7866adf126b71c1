#!/usr/bin/env python3
"""Checks the includes of src/ against the layers that src/README.md draws, and prints each one
that breaks a rule; exits 1 when there is one.

Layers: every #include "..." runs down, never up or sideways, so that a module's place in the
picture stays true. The folders have fixed ranks; a top-level module (settings, logger, app, ...:
a .hpp and its .cpp in src/ itself) ranks one above the highest layer it includes, so that the
settings reader, which needs only base and platform, stands below operations, and app, which
needs operations, above it. Top-level modules that include each other have no rank: reported.

Third-party libraries: each one's headers are included from one place only, its seam (paths
relative to src/): <curl/...> from restapi/curl_transfer.cpp, <expat.h> from base/xml_reader.cpp,
<microhttpd.h> from operations/status_server.cpp, <systemd/...> from the platform/*_linux.cpp
files, and the Win32 headers (windows.h, winsock2.h, ws2tcpip.h, ...) from platform/ alone.

Only src/ is checked: tests/, bench/, fuzz/ and tools/ are not in scope (tests reach the
libraries and the system directly to set up what they check).

  scripts/check_layers.py          the repository's src/
  scripts/check_layers.py DIR      another tree laid out the same way
"""
import re
import sys
from pathlib import Path

# Lowest first. A file may include its own module and any module of a lower rank; modules of the
# same rank stand beside each other and include neither.
FOLDER_RANKS = {"platform": 0, "base": 1, "restapi": 2, "zefdef": 2, "service": 3, "operations": 4}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
SYSTEM_INCLUDE = re.compile(r'^\s*#\s*include\s+<([^>]+)>', re.MULTILINE)

WIN32_HEADERS = {
    "accctrl.h", "aclapi.h", "bcrypt.h", "combaseapi.h", "dbghelp.h", "dbt.h", "evntprov.h",
    "evntrace.h", "iphlpapi.h", "knownfolders.h", "lmcons.h", "mstcpip.h", "mswsock.h",
    "ncrypt.h", "ntsecapi.h", "objbase.h", "powrprof.h", "psapi.h", "schannel.h", "sddl.h",
    "security.h", "shellapi.h", "shlobj.h", "shlwapi.h", "sspi.h", "tlhelp32.h", "userenv.h",
    "ws2tcpip.h", "wtsapi32.h",
}


def is_win32(header):
    name = header.lower()
    return name in WIN32_HEADERS or re.fullmatch(r"win[a-z0-9_]*\.h", name) is not None


# (which headers, who may include them, the rule as a problem names it)
THIRD_PARTY = [
    (lambda h: h.startswith("curl/"), lambda f: f == "restapi/curl_transfer.cpp",
     "restapi/curl_transfer.cpp"),
    (lambda h: h == "expat.h", lambda f: f == "base/xml_reader.cpp", "base/xml_reader.cpp"),
    (lambda h: h == "microhttpd.h", lambda f: f == "operations/status_server.cpp",
     "operations/status_server.cpp"),
    (lambda h: h.startswith("systemd/"),
     lambda f: re.fullmatch(r"platform/[^/]+_linux\.cpp", f) is not None,
     "the platform/*_linux.cpp files"),
    (is_win32, lambda f: f.startswith("platform/"), "platform/"),
]


def module_of(relative):
    """The module of a path relative to src/: its folder, or the file's stem at the top level."""
    parts = Path(relative).parts
    return parts[0] if len(parts) > 1 else Path(relative).stem


def targets_of(path, src):
    """The files of src/ that `path` includes, relative to src/, as the compiler finds them."""
    found_targets = []
    for written in INCLUDE.findall(path.read_text(encoding="utf-8")):
        # Beside the including file first, then from src/.
        found = [c for c in (path.parent / written, src / written) if c.is_file()]
        if found:  # else a generated header; not a module of src/
            found_targets.append(found[0].resolve().relative_to(src.resolve()).as_posix())
    return found_targets


def ranks_of(includes, problems):
    """The rank of every module: the folders' fixed ones, and the top-level modules' by what they
    include. A top-level module in a cycle is reported and left without a rank."""
    needs = {}
    for relative, targets in includes.items():
        own = module_of(relative)
        if own not in FOLDER_RANKS:
            needs.setdefault(own, set()).update(module_of(t) for t in targets)
    ranks = dict(FOLDER_RANKS)
    visiting = []

    def rank(module):
        if module in ranks:
            return ranks[module]
        if module not in needs:
            return None  # a folder outside the layers, reported by its own files
        if module in visiting:
            cycle = visiting[visiting.index(module):]
            problems.append("top-level modules include each other: " + ", ".join(cycle))
            return None
        visiting.append(module)
        below = [rank(m) for m in needs[module] if m != module]
        visiting.pop()
        if any(r is None for r in below):
            ranks[module] = None
        else:
            ranks[module] = max(below, default=-1) + 1
        return ranks[module]

    for module in sorted(needs):
        rank(module)
    return ranks


def check(src):
    problems = []
    files = sorted(p for p in src.rglob("*") if p.suffix in (".cpp", ".hpp"))
    includes = {}
    for path in files:
        relative = path.relative_to(src).as_posix()
        if len(Path(relative).parts) > 1 and module_of(relative) not in FOLDER_RANKS:
            problems.append(f"{relative}: folder not in the layers")
            continue
        includes[relative] = targets_of(path, src)
    ranks = ranks_of(includes, problems)
    for relative, targets in includes.items():
        own = module_of(relative)
        for target in targets:
            other = module_of(target)
            if other == own or ranks.get(own) is None:
                continue
            if ranks.get(other) is None or ranks[other] >= ranks[own]:
                problems.append(f'{relative}: includes "{target}", which is not below {own}')
    for path in files:
        relative = path.relative_to(src).as_posix()
        for header in SYSTEM_INCLUDE.findall(path.read_text(encoding="utf-8")):
            for is_theirs, may_include, seam in THIRD_PARTY:
                if is_theirs(header) and not may_include(relative):
                    problems.append(f"{relative}: includes <{header}>, which only {seam} may "
                                    "include")
    return problems


def main():
    src = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "src"
    problems = check(src)
    for problem in problems:
        print(f"layers: {problem}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
