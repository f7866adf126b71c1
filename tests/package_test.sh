#!/usr/bin/env bash
# Builds the Debian package from a build directory and checks what it installs, and runs the
# service the way the unit's sandbox would let it. KEEP_WORK=1 keeps the work directory.
set -euo pipefail
build_dir=$1
work=$(mktemp -d)
trap '[ -n "${KEEP_WORK:-}" ] || rm -rf "$work"' EXIT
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
expect -rw-r--r-- ./usr/share/doc/tessarune/docs/operating.md
expect -rw-r--r-- ./usr/share/doc/tessarune/docs/backend-api.yaml
expect -rw-r--r-- ./usr/share/doc/tessarune/copyright
expect -rw-r--r-- ./usr/share/doc/tessarune/changelog.gz
expect -rw-r--r-- ./usr/share/man/man8/tessarune.8.gz
expect -rw-r--r-- ./usr/share/lintian/overrides/tessarune

# Debian's own checker, with the settings file's mode as the one exception it is told of (with
# its reason, in packaging/debian/lintian-overrides). A sanitizer build links its runtime into
# the binary, which is no package anyone ships: lintian runs on the normal build only.
if grep -qE '^TESSARUNE_(SANITIZE|TSAN):BOOL=ON' "$build_dir/CMakeCache.txt"; then
  echo "a sanitizer build: lintian left to the normal build"
elif ! command -v lintian >/dev/null; then
  echo "lintian is missing: scripts/install-deps.sh lintian" >&2
  fail=1
elif ! lintian --tag-display-limit 0 --fail-on error,warning "$deb" >"$work/lintian" 2>&1; then
  echo "lintian finds errors or warnings:" >&2
  grep -v '^running with root privileges' "$work/lintian" >&2
  fail=1
fi

dpkg-deb -e "$deb" "$work/control"
grep -qx /etc/tessarune/settings.xml "$work/control/conffiles" || { echo "settings.xml not a conffile" >&2; fail=1; }
grep -qx /etc/tessarune/zefdef.xml "$work/control/conffiles" || { echo "zefdef.xml not a conffile" >&2; fail=1; }

dpkg-deb -x "$deb" "$work/root"

# A release without its changelog entry would ship the previous one's news under its number.
version=$(dpkg-deb -f "$deb" Version)
changelog_head=$(gzip -dc "$work/root/usr/share/doc/tessarune/changelog.gz" | head -n 1)
case "$changelog_head" in
  "tessarune ($version) "*) ;;
  *) echo "changelog starts with '$changelog_head', not version $version" >&2; fail=1 ;;
esac

# The manual page as `man tessarune` shows it once installed: without a complaint from man, with
# every section, the environment the manual names, and only files the package has or the unit
# makes.
if command -v man >/dev/null; then
  MANPATH="$work/root/usr/share/man" MANWIDTH=100 man --warnings -P cat tessarune \
    >"$work/man.txt" 2>"$work/man.err" || { echo "man tessarune failed" >&2; fail=1; }
  [ ! -s "$work/man.err" ] || { echo "man tessarune warns:" >&2; cat "$work/man.err" >&2; fail=1; }
  for heading in NAME SYNOPSIS DESCRIPTION OPTIONS ENVIRONMENT FILES "EXIT STATUS" SIGNALS \
      "SEE ALSO"; do
    grep -qx "$heading" "$work/man.txt" || { echo "man tessarune lacks $heading" >&2; fail=1; }
  done
  for needed in TESSARUNE_CONFIG_FILE TESSARUNE_LOG_LOCATION "tessarune --check-config" 69; do
    grep -q -- "$needed" "$work/man.txt" || { echo "man tessarune lacks $needed" >&2; fail=1; }
  done
  for file in $(sed -n '/^FILES$/,/^EXIT STATUS$/s#^ *\(/\(etc\|usr\)/[^ ]*\)$#\1#p' "$work/man.txt"); do
    [ -e "$work/root$file" ] || { echo "man tessarune names $file, which the package lacks" >&2; fail=1; }
  done
else
  echo "man is missing: the manual page is not checked" >&2
  fail=1
fi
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

# The unit's sandbox: rated by systemd itself, and wide enough for the whole job. The rating is
# systemd's exposure level (0 = locked down, 10 = exposed); 2.0 or lower is what we ship.
exposure=$(systemd-analyze security --offline=true "$unit" 2>/dev/null |
  sed -n 's/.*Overall exposure level for tessarune.service: \([0-9.]*\).*/\1/p')
if [ -z "$exposure" ] || ! awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }'; then
  echo "unit's exposure level is '${exposure}', more than 2.0" >&2
  fail=1
fi
for line in UMask=0077 "SystemCallFilter=@system-service" "SystemCallFilter=~@privileged @resources" \
    "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6"; do
  grep -qx -- "$line" "$unit" || { echo "unit lacks $line" >&2; fail=1; }
done

# Every system call a whole run makes (start with the notify protocol, the mirror, alarms, a
# grouped alarm in the state file, the status listener, the stop) must be one the unit's filter
# lets through, and every socket one of its address families: a call the filter refuses would
# fail only on a real system. Run under strace, which records what the program asks for.
syscall_group() {  # the system calls of a filter group, its nested groups expanded
  systemd-analyze syscall-filter "$1" | tail -n +2 | sed 's/^ *//; /^#/d; /^$/d' |
    while read -r name; do
      case "$name" in @*) syscall_group "$name" ;; *) echo "$name" ;; esac
    done
}
tools="$build_dir/tools"
if command -v strace >/dev/null && [ -x "$tools/tessarune-backend" ] && [ -x "$tools/zefvx-sim" ]; then
  run="$work/run"
  mkdir -p "$run/log"
  cp "$(dirname "$0")/../examples/zefdef.xml" "$run/zefdef.xml"
  free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
  zef_port=$(free_port)
  status_port=$(free_port)
  TESSARUNE_BACKEND_TOKEN=sandbox "$tools/tessarune-backend" --listen 127.0.0.1:0 --quiet \
    >"$run/backend.out" 2>&1 </dev/null &
  backend_pid=$!
  api_port=""
  for _ in $(seq 100); do
    api_port=$(sed -n 's#.*listening on http://127.0.0.1:\([0-9]*\).*#\1#p' "$run/backend.out")
    [ -n "$api_port" ] && break
    sleep 0.1
  done
  sed -e "s#<ZefFile>.*</ZefFile>#<ZefFile>$run/zefdef.xml</ZefFile>#" \
    -e "s#<ServerAddress>.*</ServerAddress>#<ServerAddress>127.0.0.1:$zef_port</ServerAddress>#" \
    -e "s#<RestApiUrl>.*</RestApiUrl>#<RestApiUrl>http://127.0.0.1:$api_port/api</RestApiUrl>#" \
    -e "s#<BearerToken>.*</BearerToken>#<BearerToken>sandbox</BearerToken>#" \
    -e "s#<StateFile>.*</StateFile>#<StateFile>$run/state.json</StateFile>#" \
    -e "s#</Settings>#<StatusAddress>127.0.0.1:$status_port</StatusAddress></Settings>#" \
    "$(dirname "$0")/../examples/settings.xml" >"$run/settings.xml"
  # The service manager's end of the notify protocol.
  python3 - "$run/notify" "$run/notified" <<'PY' &
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
s.settimeout(120)
try:
    while True:
        with open(sys.argv[2], "ab") as out:
            out.write(s.recv(4096) + b"\n")
except OSError:
    pass
PY
  notify_pid=$!
  for _ in $(seq 50); do [ -S "$run/notify" ] && break; sleep 0.1; done
  # The trace goes beside the run's directory, not into it: the service watches that directory,
  # and each line written there would be a change for it to read.
  # LeakSanitizer's check at exit traces the process itself, which it cannot do under strace.
  ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
    NOTIFY_SOCKET="$run/notify" TESSARUNE_CONFIG_FILE="$run/settings.xml" \
    TESSARUNE_LOG_LOCATION="$run/log" strace -f -qq -o "$work/trace" "$build_dir/tessarune" \
    >/dev/null 2>&1 </dev/null &
  strace_pid=$!
  # Ready, and the start-up mirror in the back end (the stand-in's /state, outside its API).
  ready=""
  for _ in $(seq 300); do
    grep -qs "READY=1" "$run/notified" && curl -fsS "http://127.0.0.1:$api_port/state" 2>/dev/null |
      grep -q '"Hal 2"' && { ready=yes; break; }
    sleep 0.1
  done
  [ -n "$ready" ] || { echo "sandbox run: not ready with the definitions mirrored within 30 s" >&2; fail=1; }
  "$tools/zefvx-sim" "127.0.0.1:$zef_port" --watchdog 5 '[ZEF RCVALARM,12,3,T]' \
    '[ZEF RCVALARM,12,4,T,1,Zone 1]' '[ZEF RCVALARM,12,4,R]' >/dev/null ||
    { echo "sandbox run: an alarm was not answered OK" >&2; fail=1; }
  curl -fsS "http://127.0.0.1:$status_port/health/ready" >/dev/null &&
    curl -fsS "http://127.0.0.1:$status_port/metrics" >/dev/null ||
    { echo "sandbox run: the status listener did not answer" >&2; fail=1; }
  grep -qs "READY=1" "$run/notified" || { echo "sandbox run: no READY=1 on the notify socket" >&2; fail=1; }
  service_pid=$(pgrep -P "$strace_pid" -x tessarune || true)
  [ -n "$service_pid" ] && kill -TERM "$service_pid"
  wait "$strace_pid" || { echo "sandbox run: tessarune did not exit 0" >&2; fail=1; }
  kill "$backend_pid" "$notify_pid" 2>/dev/null || true
  wait "$backend_pid" "$notify_pid" 2>/dev/null || true

  { syscall_group @system-service; } | sort -u > "$run/allowed"
  { syscall_group @privileged; syscall_group @resources; } | sort -u > "$run/refused"
  comm -23 "$run/allowed" "$run/refused" > "$run/let-through"
  sed -n 's/^[0-9]\+ \+\([a-z0-9_]*\)(.*/\1/p' "$work/trace" | sort -u > "$run/used"
  [ -s "$run/used" ] || { echo "sandbox run: strace recorded no system call" >&2; fail=1; }
  echo "sandbox run: $(wc -l < "$run/used") distinct system calls, checked against the filter"
  outside=$(comm -23 "$run/used" "$run/let-through" | tr '\n' ' ')
  [ -z "$outside" ] || { echo "the unit's SystemCallFilter refuses calls the service makes: $outside" >&2; fail=1; }
  families=$(sed -n 's/^[0-9]\+ \+socket(\(AF_[A-Z0-9]*\),.*/\1/p' "$work/trace" | sort -u |
    grep -vx -e AF_UNIX -e AF_INET -e AF_INET6 | tr '\n' ' ' || true)
  [ -z "$families" ] || { echo "the service opens sockets the unit refuses: $families" >&2; fail=1; }
else
  echo "strace or the site tools missing: the sandbox run is not checked" >&2
fi

if [ $fail -ne 0 ]; then cat "$work/contents" >&2; fi
exit $fail
