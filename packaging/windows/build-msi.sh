#!/usr/bin/env bash
# Builds tessarune.msi with Debian's wixl, then adds with msibuild what wixl 0.101 cannot write:
#  - recovery actions (MsiServiceConfigFailureActions: restart after 10 s, 60 s, 60 s, reset after
#    a day) and the failure-actions flag (MsiServiceConfig), so that a stop with a non-zero exit
#    code also counts as a failure, applied by the MsiConfigureServices action;
#  - permissions (LockPermissions): settings.xml readable only by LocalService, SYSTEM and
#    Administrators; the log and state folders writable by LocalService;
#  - settings.xml and zefdef.xml never overwritten and kept on removal (component attributes), so an
#    upgrade, which removes the old version first, keeps the operator's edits.
#
#   build-msi.sh EXE VERSION OUTPUT.msi
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
exe="$(realpath "$1")"
version="$2"
output="$(realpath -m "$3")"

stage="$(dirname "$output")/$(basename "$output" .msi)-stage"
rm -rf "$stage"
mkdir -p "$stage"
# Debug information stays in the build; the installed program does without it.
x86_64-w64-mingw32-strip -o "$stage/tessarune.exe" "$exe"
cp "$here/tessarune.wxs" "$here/settings.xml" "$here"/*.idt "$stage/"
cp "$repo/examples/zefdef.xml" "$stage/zefdef.xml"

cd "$stage"
# wixl accepts only relative Source paths, hence the staging folder as the current directory.
timeout 120 wixl -a x64 -D "Version=$version" -o tessarune.msi tessarune.wxs 2> wixl.log || {
  cat wixl.log >&2
  exit 1
}

# Component attributes: 256 (64-bit) + 128 (never overwrite) + 16 (permanent).
timeout 120 msibuild tessarune.msi \
  -i MsiServiceConfig.idt -i MsiServiceConfigFailureActions.idt -i LockPermissions.idt \
  -q "UPDATE \`Component\` SET \`Attributes\` = 400 WHERE \`Component\` = 'Settings'" \
  -q "UPDATE \`Component\` SET \`Attributes\` = 400 WHERE \`Component\` = 'Definitions'" \
  -q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Condition\`, \`Sequence\`) VALUES ('MsiConfigureServices', 'VersionNT >= 600', 5850)"

mv tessarune.msi "$output"
