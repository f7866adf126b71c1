#!/usr/bin/python3
"""Writes the manual page tessarune(8) from what the program and the manual already say.

  make-manpage.py PROGRAM SOURCE_DIR OUT

The options come from `PROGRAM --help` and `PROGRAM --version`, the description from README.md,
the environment and the exit statuses from docs/operating.md: the page repeats them, so it is
made from them at every build and cannot say otherwise. Only the package's own paths and the
signals are written here.
"""
import os
import re
import subprocess
import sys

SUMMARY = "relay ZefVX alarms and watchdog kicks to a back-end REST API"

# The package's files (CMakeLists.txt installs them, the unit names the rest).
FILES = [
    ("/etc/tessarune/settings.xml",
     "the settings (`TESSARUNE_CONFIG_FILE` under the unit), readable by root only: it holds the "
     "bearer token"),
    ("/etc/tessarune/zefdef.xml", "the definitions file the settings' `ZefFile` names"),
    ("/var/log/tessarune/tessarune.log",
     "the log (`TESSARUNE_LOG_LOCATION` under the unit), rolled to `tessarune1.log.old` above "
     "10,000,000 bytes"),
    ("/var/lib/tessarune/state.json", "the grouped alarms kept across restarts (`StateFile`)"),
    ("/usr/lib/systemd/system/tessarune.service", "the systemd unit"),
    ("/usr/share/doc/tessarune/docs/operating.md", "the operator's manual"),
    ("/usr/share/doc/tessarune/docs/backend-api.yaml",
     "the back end's API as tessarune uses it (OpenAPI 3.1)"),
]

SIGNALS = [
    ("SIGTERM, SIGINT",
     "stop the service: it stops accepting, ends a definitions mirror after the request it is "
     "making (at most one back-end call's 5 s) and exits with status 0."),
]

SEE_ALSO = "systemctl(1), journalctl(1), systemd.exec(5)"


def roff_text(markdown):
    """Inline markdown (code, bold, links) as roff, escaped."""
    text = markdown.replace("\\", "\\e")
    text = re.sub(r"\[([^\]]+)\]\([^)]*\)", r"\1", text)
    text = re.sub(r"\*\*([^*]+)\*\*", lambda m: "\\fB" + m.group(1) + "\\fR", text)

    def code(match):
        return "\\fB" + match.group(1).replace("-", "\\-") + "\\fR"

    parts = re.split(r"(`[^`]+`)", text)
    out = []
    for part in parts:
        if part.startswith("`") and part.endswith("`") and len(part) > 1:
            out.append(code(re.match(r"`(.*)`", part)))
        else:
            out.append(part)
    text = "".join(out)
    # Options in prose are dashes too, not hyphens: copied from the page, they must still work.
    text = re.sub(r"(?<![\\\w-])--(?=\w)", r"\\-\\-", text)
    # A line must not start with a control character.
    return "\n".join(("\\&" + line if line.startswith((".", "'")) else line)
                     for line in text.split("\n"))


def section(markdown, heading):
    """The body of the `## heading` section of a markdown text."""
    match = re.search(rf"^## {re.escape(heading)}\n(.*?)(?=^## |\Z)", markdown, re.M | re.S)
    if not match:
        sys.exit(f"make-manpage: no section '## {heading}'")
    return match.group(1)


def tables(body):
    """Every table of a section: a list of (first cell, second cell) rows each."""
    found, rows = [], None
    for line in body.split("\n"):
        if line.startswith("|"):
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if rows is None:
                rows = []  # the header
            elif not set(line) <= set("|-: "):
                rows.append((cells[0], cells[1]))
        elif rows is not None:
            found.append(rows)
            rows = None
    if rows is not None:
        found.append(rows)
    return found


def paragraphs(body):
    """The prose paragraphs of a section, without its tables, lists and code blocks."""
    body = re.sub(r"^```.*?^```", "", body, flags=re.M | re.S)
    blocks = [block.strip() for block in re.split(r"\n\s*\n", body)]
    return [" ".join(block.split("\n")) for block in blocks
            if block and not block.startswith(("|", "#", "-"))]


def usage_entries(help_text):
    """The command forms of --help with their descriptions: [(form, description)]."""
    entries = []
    for line in help_text.rstrip("\n").split("\n"):
        # A form starts a line, its description follows after two spaces or more, and a line
        # that starts with a run of spaces goes on with the description before it.
        body = re.sub(r"^Usage: ", "", line)
        form, _, description = re.sub(r"^ {7}(?=\S)", "", body).partition("  ")
        form, description = form.strip(), description.strip()
        if form:
            entries.append([form, description])
        elif entries:
            entries[-1][1] = (entries[-1][1] + " " + description).strip()
    if not entries:
        sys.exit("make-manpage: --help printed no usage")
    return entries


def option(form):
    """A form in roff: the program and its options in bold, their values in italics."""
    words = []
    for word in form.split(" "):
        bare = word.strip("[]")
        if bare.startswith("-") or bare == "tessarune":
            words.append(word.replace(bare, "\\fB" + bare.replace("-", "\\-") + "\\fR"))
        elif bare.isupper():
            words.append(word.replace(bare, "\\fI" + bare + "\\fR"))
        else:
            words.append(word)
    return " ".join(words)


def main(argv):
    if len(argv) != 4:
        sys.exit(__doc__)
    program, source, out = argv[1:]
    help_text = subprocess.run([program, "--help"], capture_output=True, text=True,
                               check=True, timeout=60).stdout
    version = subprocess.run([program, "--version"], capture_output=True, text=True,
                             check=True, timeout=60).stdout.strip()
    with open(os.path.join(source, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    with open(os.path.join(source, "docs", "operating.md"), encoding="utf-8") as f:
        operating = f.read()

    entries = usage_entries(help_text)
    environment = section(operating, "Environment")
    service_status = tables(section(operating, "Exit status"))[0]
    check_status = tables(section(operating, "Checking the settings before a restart"))[0]
    description = [p for p in re.split(r"\n\s*\n", readme) if not p.startswith("#")][0]

    page = [
        '.TH TESSARUNE 8 "" "%s" "System Administration"' % version,
        ".SH NAME",
        "tessarune \\- " + SUMMARY,
        ".SH SYNOPSIS",
    ]
    for form, _ in entries:
        page += [".br", option(form)]
    page += [".SH DESCRIPTION", roff_text(" ".join(description.split("\n")))]
    for paragraph in paragraphs(environment):
        page += [".PP", roff_text(paragraph)]
    page += [".SH OPTIONS"]
    for form, text in entries:
        page += [".TP", option(form), roff_text(text) if text else
                 "show this text, or the version (" + roff_text(version) + ")"]
    page += [".SH ENVIRONMENT"]
    for name, meaning in tables(environment)[0]:
        page += [".TP", roff_text(name), roff_text(meaning)]
    page += [".SH FILES"]
    for path, meaning in FILES:
        page += [".TP", "\\fI" + path + "\\fR", roff_text(meaning)]
    page += [".SH EXIT STATUS", "The service:"]
    for status, meaning in service_status:
        page += [".TP", status, roff_text(meaning)]
    page += [".PP", roff_text("`--check-config`:")]
    for status, meaning in check_status:
        page += [".TP", status, roff_text(meaning)]
    page += [".SH SIGNALS"]
    for names, meaning in SIGNALS:
        page += [".TP", "\\fB" + names + "\\fR", roff_text(meaning)]
    page += [".SH SEE ALSO", SEE_ALSO + ";",
             roff_text("the operator's manual, `/usr/share/doc/tessarune/docs/operating.md`, and "
                       "the back end's API, `/usr/share/doc/tessarune/docs/backend-api.yaml`.")]
    with open(out, "w", encoding="utf-8") as f:
        f.write("\n".join(page) + "\n")


if __name__ == "__main__":
    main(sys.argv)
