#!/usr/bin/env bash
# Builds tessarune.msi with Debian's wixl, then adds with msibuild what wixl 0.101 cannot write:
#  - recovery actions (MsiServiceConfigFailureActions: restart after 10 s, 60 s, 60 s, reset after
#    a day) and the failure-actions flag (MsiServiceConfig), so that a stop with a non-zero exit
#    code also counts as a failure, applied by the MsiConfigureServices action;
#  - the service's own identity (MsiServiceConfig): an unrestricted service SID, so that its token
#    carries NT SERVICE\tessarune beside LocalService, and SeChangeNotifyPrivilege as its only
#    required privilege, so that the process parsing network input holds no SeImpersonatePrivilege
#    and none of LocalService's other privileges;
#  - permissions (MsiLockPermissionsEx, SDDL by SID, so a German or French Windows installs the
#    same): ProgramData\tessarune and what the MSI puts there protected from ProgramData's
#    inherited rights; SYSTEM and Administrators full, the service's SID reads the settings and
#    definitions and may write only the log and state folders. The service SID is S-1-5-80- and
#    the SHA-1 of the upper-case name "TESSARUNE" in UTF-16LE as five little-endian words, the
#    same on every machine, so the table can name it before the service exists;
#  - the vital flag of the service install (wixl drops it): a service that cannot be created fails
#    the install, which then rolls back, instead of leaving a program without its service;
#  - the event log source's EventMessageFile as REG_EXPAND_SZ, and its key removed on uninstall;
#  - the upgrade's order: the old version is removed after the new one is installed, inside the
#    same transaction (RemoveExistingProducts after InstallExecute). The program's component keeps
#    its GUID, so the old version's removal leaves it, its service and its registry values in
#    place: the service is stopped, updated in place and started again, never deleted and
#    re-created (a service marked for deletion cannot be created again), and a failure anywhere
#    rolls both back to the old version;
#  - the start after an upgrade, as a custom action whose outcome is ignored (`sc start`, which
#    returns once the service is starting): a service that then fails to start is the service's
#    own failure, reported to the manager and the event log, never a failed upgrade. A first
#    install leaves the service stopped until its settings are edited;
#  - an inbound firewall rule for tessarune.exe (below);
#  - settings.xml and zefdef.xml never overwritten and kept on removal (component attributes), so an
#    upgrade keeps the operator's edits.
#
#   build-msi.sh EXE VERSION OUTPUT.msi
#
# With TESSARUNE_SIGN_PKCS12 set, the staged tessarune.exe and the MSI are signed (sign.sh).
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
# Signed before wixl reads it: the MSI's file hash and size are the signed file's.
bash "$here/sign.sh" "$stage/tessarune.exe"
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
# with everything in it when its component goes. ServiceInstall's ErrorControl 32769: normal (1)
# and vital (0x8000).
#
# Custom actions run an exe from System32 (type 34: a program with a working folder), deferred and
# as the installer's own account (1024 + 2048), their exit codes ignored (64); their rollback
# actions add 256. 3170 and 3426 below are those sums.
#
# The firewall: wixl has no firewall extension, so netsh adds the rule. Inbound, TCP, every profile,
# for the installed tessarune.exe by its quoted path, so that ZefVX reaches ServerAddress (and a
# StatusAddress off loopback) on a fresh Windows, which drops unasked inbound connections without
# asking for a service. Added only when missing (`show rule` fails), so an upgrade or a repair
# neither doubles it nor undoes a site's narrowing of it (remote addresses, ports); removed when
# the program is (a component going absent, never the old version's removal in an upgrade, which
# leaves the shared component in place). FIREWALL_RULE=0 adds none. Its exit code is ignored: a
# machine whose firewall service is off by policy has no rule to add, and a relay that installs
# without its rule is better than an upgrade undone; docs/windows.md says how to check it.
system_dir='"[System64Folder]'
rule='name=tessarune dir=in program="[INSTALLDIR]tessarune.exe"'
# cmd /c strips the first and the last quote of what follows it and keeps the program's quotes.
add_rule="${system_dir}cmd.exe\" /d /c \"netsh.exe advfirewall firewall show rule name=tessarune dir=in >nul 2>&1 || netsh.exe advfirewall firewall add rule $rule action=allow protocol=TCP profile=any\""
delete_rule="${system_dir}netsh.exe\" advfirewall firewall delete rule $rule"
custom_action() { # custom_action NAME TYPE TARGET CONDITION SEQUENCE
  printf '%s\n' -q "INSERT INTO \`CustomAction\` (\`Action\`, \`Type\`, \`Source\`, \`Target\`) VALUES ('$1', $2, 'System64Folder', '$3')" \
    -q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Condition\`, \`Sequence\`) VALUES ('$1', '$4', $5)"
}
mapfile -t actions < <(
  # A rollback of a first install takes away the rule it added; an upgrade's keeps a rule that
  # may have been there before.
  custom_action FirewallRuleAddRollback 3426 "$delete_rule" \
    'FIREWALL_RULE="1" AND $ServiceExe=3 AND NOT Installed AND NOT WIX_UPGRADE_DETECTED' 5810
  custom_action FirewallRuleAdd 3170 "$add_rule" 'FIREWALL_RULE="1" AND $ServiceExe=3' 5811
  custom_action FirewallRuleRemoveRollback 3426 "$add_rule" \
    'FIREWALL_RULE="1" AND $ServiceExe=2 AND NOT UPGRADINGPRODUCTCODE' 5812
  custom_action FirewallRuleRemove 3170 "$delete_rule" '$ServiceExe=2 AND NOT UPGRADINGPRODUCTCODE' 5813
  # After an upgrade only. Its rollback waits for the stop (net stop), so that a rollback puts the
  # old program back in place rather than behind a running one.
  custom_action UpgradeStartRollback 3426 "${system_dir}net.exe\" stop tessarune" \
    'WIX_UPGRADE_DETECTED AND $ServiceExe=3' 5909
  custom_action UpgradeStart 3170 "${system_dir}sc.exe\" start tessarune" \
    'WIX_UPGRADE_DETECTED AND $ServiceExe=3' 5910
)

# Set on the command line, FIREWALL_RULE must reach the installer's own service: a secure property.
secure=$(msiinfo export tessarune.msi Property | tr -d '\r' | awk -F'\t' '$1 == "SecureCustomProperties" { print $2 }')

timeout 120 msibuild tessarune.msi \
  -q "UPDATE \`Property\` SET \`Value\` = 'FIREWALL_RULE${secure:+;$secure}' WHERE \`Property\` = 'SecureCustomProperties'" \
  -i MsiServiceConfig.idt -i MsiServiceConfigFailureActions.idt -i MsiLockPermissionsEx.idt \
  -q "UPDATE \`Component\` SET \`Attributes\` = 400 WHERE \`Component\` = 'Settings'" \
  -q "UPDATE \`Component\` SET \`Attributes\` = 400 WHERE \`Component\` = 'Definitions'" \
  -q "UPDATE \`ServiceInstall\` SET \`ErrorControl\` = 32769 WHERE \`ServiceInstall\` = 'TessaruneService'" \
  -q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Condition\`, \`Sequence\`) VALUES ('MsiConfigureServices', 'VersionNT >= 600', 5850)" \
  -q "UPDATE \`InstallExecuteSequence\` SET \`Sequence\` = 6550 WHERE \`Action\` = 'RemoveExistingProducts'" \
  -q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Sequence\`) VALUES ('InstallExecute', 6500)" \
  -q "INSERT INTO \`Directory\` (\`Directory\`, \`Directory_Parent\`, \`DefaultDir\`) VALUES ('System64Folder', 'TARGETDIR', '.')" \
  -q "UPDATE \`Registry\` SET \`Value\` = '#%[#TessaruneExe]' WHERE \`Name\` = 'EventMessageFile'" \
  -q "INSERT INTO \`Registry\` (\`Registry\`, \`Root\`, \`Key\`, \`Name\`, \`Component_\`) VALUES ('EventSourceKey', 2, 'SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\tessarune', '-', 'ServiceExe')" \
  "${actions[@]}"

bash "$here/sign.sh" tessarune.msi
mv tessarune.msi "$output"
