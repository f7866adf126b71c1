#!/usr/bin/env bash
# Builds tessarune.msi with Debian's wixl, then adds with msibuild what wixl 0.101 cannot write:
#  - recovery actions (MsiServiceConfigFailureActions: restart after 10 s, 60 s, 60 s, reset after
#    a day) and the failure-actions flag (MsiServiceConfig), so that a stop with a non-zero exit
#    code also counts as a failure, applied by the MsiConfigureServices action;
#  - permissions (MsiLockPermissionsEx, SDDL by well-known SIDs, so a German or French Windows
#    installs the same): ProgramData\tessarune and what the MSI puts there protected from
#    ProgramData's inherited rights; SYSTEM and Administrators full, LocalService reads the
#    settings and definitions and may write only the log and state folders;
#  - the event log source's EventMessageFile as REG_EXPAND_SZ, and its key removed on uninstall;
#  - the service's start after an upgrade only (a component conditioned on the upgrade), without
#    waiting for RUNNING: a first install leaves the service stopped until its settings are
#    edited, and a service that cannot start never rolls an install back;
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
# The Registry table's "#%" prefix makes a REG_EXPAND_SZ, and a row named "-" removes the key
# with everything in it when its component goes. ServiceControl event 1: start on install; wait 0:
# only until the service is pending, not until RUNNING.
timeout 120 msibuild tessarune.msi \
  -i MsiServiceConfig.idt -i MsiServiceConfigFailureActions.idt -i MsiLockPermissionsEx.idt \
  -q "UPDATE \`Component\` SET \`Attributes\` = 400 WHERE \`Component\` = 'Settings'" \
  -q "UPDATE \`Component\` SET \`Attributes\` = 400 WHERE \`Component\` = 'Definitions'" \
  -q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Condition\`, \`Sequence\`) VALUES ('MsiConfigureServices', 'VersionNT >= 600', 5850)" \
  -q "UPDATE \`Registry\` SET \`Value\` = '#%[#TessaruneExe]' WHERE \`Name\` = 'EventMessageFile'" \
  -q "INSERT INTO \`Registry\` (\`Registry\`, \`Root\`, \`Key\`, \`Name\`, \`Component_\`) VALUES ('EventSourceKey', 2, 'SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\tessarune', '-', 'ServiceExe')" \
  -q "INSERT INTO \`Component\` (\`Component\`, \`ComponentId\`, \`Directory_\`, \`Attributes\`, \`Condition\`) VALUES ('UpgradeStart', '{5B0F3C9E-7D21-4A86-B3E4-91C6D8A2F057}', 'INSTALLDIR', 256, 'WIX_UPGRADE_DETECTED')" \
  -q "INSERT INTO \`FeatureComponents\` (\`Feature_\`, \`Component_\`) VALUES ('Main', 'UpgradeStart')" \
  -q "INSERT INTO \`ServiceControl\` (\`ServiceControl\`, \`Name\`, \`Event\`, \`Wait\`, \`Component_\`) VALUES ('TessaruneUpgradeStart', 'tessarune', 1, 0, 'UpgradeStart')"

mv tessarune.msi "$output"
