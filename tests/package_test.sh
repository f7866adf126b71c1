#!/usr/bin/env bash
# Builds the Debian package from a build directory and checks what it installs.
set -euo pipefail
build_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --build "$build_dir" --target tessarune >/dev/null
(cd "$build_dir" && cpack -B "$work" >/dev/null)
deb=$(ls "$work"/tessarune_*.deb)
dpkg-deb -c "$deb" | awk '{print $1, $6}' | sort -k2 > "$work/contents"

fail=0
expect() {  # mode path
  if ! grep -qx -- "$1 $2" "$work/contents"; then
    echo "missing or wrong mode: $1 $2" >&2
    fail=1
  fi
}
expect -rwxr-xr-x ./usr/bin/tessarune
expect -rw-r--r-- ./usr/lib/systemd/system/tessarune.service
expect -rw------- ./etc/tessarune/settings.xml
expect -rw-r--r-- ./etc/tessarune/zefdef.xml

dpkg-deb -e "$deb" "$work/control"
grep -qx /etc/tessarune/settings.xml "$work/control/conffiles" || { echo "settings.xml not a conffile" >&2; fail=1; }
grep -qx /etc/tessarune/zefdef.xml "$work/control/conffiles" || { echo "zefdef.xml not a conffile" >&2; fail=1; }

dpkg-deb -x "$deb" "$work/root"
unit="$work/root/usr/lib/systemd/system/tessarune.service"
for line in Type=notify ExecStart=/usr/bin/tessarune \
    Environment=TESSARUNE_CONFIG_FILE=%d/settings.xml \
    Environment=TESSARUNE_LOG_LOCATION=/var/log/tessarune StateDirectory=tessarune; do
  grep -qx -- "$line" "$unit" || { echo "unit lacks $line" >&2; fail=1; }
done
# The shipped settings keep the grouped alarms where the unit lets the service write.
grep -q "<StateFile>/var/lib/tessarune/state.json</StateFile>" \
  "$work/root/etc/tessarune/settings.xml" || { echo "settings lack the state file" >&2; fail=1; }
grep -qx -- "ExecStartPre=/usr/bin/tessarune --check-config" "$unit" ||
  { echo "unit lacks the settings check before start" >&2; fail=1; }

# The maintainer scripts, run against stubs of Debian's systemd helpers that record their calls.
for script in postinst prerm postrm; do
  [ -x "$work/control/$script" ] || { echo "$script missing or not executable" >&2; fail=1; }
  sh -n "$work/control/$script" || { echo "$script: syntax error" >&2; fail=1; }
done
stubs="$work/stubs"
mkdir -p "$stubs"
for tool in deb-systemd-helper deb-systemd-invoke systemctl; do
  printf '#!/bin/sh\necho "%s $*" >> "%s"\n' "$tool" "$work/calls" > "$stubs/$tool"
  chmod +x "$stubs/$tool"
done
# run_script SYSTEMD(yes|no) SCRIPT ARGS...: the calls it made, one a line. With "yes" it runs in a
# private mount namespace whose /run says systemd is running; DPKG_ROOT keeps file changes in
# $work/root either way (and "no" sets it, as dpkg --root does).
run_script() {
  local systemd=$1 script=$2
  shift 2
  : > "$work/calls"
  if [ "$systemd" = yes ]; then
    unshare -m sh -c 'mount -t tmpfs none /run && mkdir -p /run/systemd/system && exec "$@"' sh \
      env PATH="$stubs:$PATH" "$work/control/$script" "$@" >/dev/null
  else
    env PATH="$stubs:$PATH" DPKG_ROOT="$work/root" "$work/control/$script" "$@" >/dev/null
  fi
  tr '\n' ';' < "$work/calls"
}
expect_calls() {  # what got expected
  if [ "$1" != "$3" ]; then
    echo "$2: calls were '$1', expected '$3'" >&2
    fail=1
  fi
}
enable="deb-systemd-helper unmask tessarune.service;deb-systemd-helper --quiet was-enabled tessarune.service;deb-systemd-helper enable tessarune.service;"
expect_calls "$(run_script no postinst configure)" "postinst configure, dpkg --root" "$enable"
if unshare -m true 2>/dev/null; then
  reload="systemctl --system daemon-reload;"
  expect_calls "$(run_script yes postinst configure)" "postinst install" \
    "${enable}${reload}deb-systemd-invoke start tessarune.service;"
  expect_calls "$(run_script yes postinst configure 0.0.9)" "postinst upgrade" \
    "${enable}${reload}deb-systemd-invoke restart tessarune.service;"
  expect_calls "$(run_script yes prerm remove)" "prerm remove" \
    "deb-systemd-invoke stop tessarune.service;"
  expect_calls "$(run_script yes prerm upgrade 0.2.0)" "prerm upgrade" ""
else
  echo "no mount namespaces here: the start, restart and stop calls are not checked" >&2
fi
# Removal keeps the settings, the logs and the state; purge removes them.
mkdir -p "$work/root/var/log/tessarune" "$work/root/var/lib/private/tessarune"
echo "kept" > "$work/root/var/log/tessarune/tessarune.log"
echo "{}" > "$work/root/var/lib/private/tessarune/state.json"
echo "<edited/>" > "$work/root/etc/tessarune/settings.xml.dpkg-old"
run_script no postrm remove >/dev/null
[ -f "$work/root/etc/tessarune/settings.xml" ] && [ -f "$work/root/var/log/tessarune/tessarune.log" ] &&
  [ -f "$work/root/var/lib/private/tessarune/state.json" ] ||
  { echo "postrm remove deleted settings, logs or state" >&2; fail=1; }
run_script no postrm purge >/dev/null
[ ! -e "$work/root/etc/tessarune" ] && [ ! -e "$work/root/var/log/tessarune" ] &&
  [ ! -e "$work/root/var/lib/private/tessarune" ] ||
  { echo "postrm purge left settings, logs or state" >&2; fail=1; }

if [ $fail -ne 0 ]; then cat "$work/contents" >&2; fi
exit $fail
