#!/usr/bin/env bash
# tessarune.exe as a Windows service under Wine, against the Linux-built site tools:
#  1. created with sc (quoted command path with a space), started: START_PENDING first, RUNNING
#     only with its port bound; relays an alarm and a watchdog kick from zefvx-sim to
#     tessarune-backend; notices an edit of zefdef.xml; answers on its status listener; stopped
#     while 100 status clients hammer and hold that listener: STOPPED with exit code 0. Its
#     settings, definitions and log live under a folder whose name has a space and non-ASCII
#     letters.
#  2. start-up failures: a settings file that fails, never RUNNING, STOPPED with
#     ERROR_SERVICE_SPECIFIC_ERROR and code 2; a log folder that cannot be made, code 1. A stop
#     during a mirror against a slow back end: STOP_PENDING, and STOPPED well within the time an
#     installer waits. A port held at start: START_PENDING with progress while it is tried
#     again, a STOP accepted while starting, RUNNING once the port is free, accepting SHUTDOWN.
#  3. started from the console: exit status 1 and "Error: " on standard error.
#  4. the MSI: its tables (recovery, account, the service's SID and privileges, permissions by
#     that SID, environment, event log source, the upgrade's order and start, the firewall rule);
#     a first install into a prefix where the service cannot start succeeds and leaves it stopped;
#     once configured it runs and relays, and its event log entries are read back; an upgrade
#     keeps an edited settings.xml, updates the service in place and starts it again; it
#     uninstalls cleanly. Then an upgrade from the installer of the last commit before upgrades
#     were made in place (when test.sh could build it) keeps a running relay.
#
#   tests/windows/service_test.sh WINDOWS_BUILD_DIR LINUX_TOOLS_DIR
#
# Wine rules kept here: every wine call is bounded by timeout and writes to a file, never a pipe
# (a service started through it would inherit the pipe, and the reader would wait for ever); one
# wineserver per run, started with its pid recorded and ended with wineserver -k. Wine hands a
# service no per-service Environment value, so the variables go machine-wide (then Wine restarts),
# as they would reach a service on Windows after a reboot; the per-service value is checked in
# the registry only.
set -uo pipefail

build="$(realpath "$1")"
tools="$(realpath "$2")"
exe="$build/tessarune.exe"
msi="$build/tessarune.msi"
for f in "$exe" "$msi" "$tools/zefvx-sim" "$tools/tessarune-backend"; do
  [ -e "$f" ] || { echo "missing $f" >&2; exit 2; }
done

work="$build/service-test"
rm -rf "$work"
mkdir -p "$work"
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
export LANG=C.UTF-8
drive_c="$WINEPREFIX/drive_c"
failures=0
server_pid=""
backend_pid=""
token="wine-test-token-41c7"

say() { echo "$(date +%T) $*"; }
pass() { say "ok    $*"; }
fail() { say "FAIL  $*"; failures=$((failures + 1)); }

# w SECONDS ARGS...: runs wine; its output (without the wine32 hints) in $work/out, status in $rc.
w() {
  local limit=$1
  shift
  timeout "$limit" wine "$@" </dev/null >"$work/raw" 2>&1
  rc=$?
  grep -avE 'wine32|multiarch|dpkg --add-arch|apt-get install wine32' "$work/raw" | tr -d '\r' >"$work/out"
}

server_up() {
  setsid wineserver -f -p </dev/null >"$work/wineserver.log" 2>&1 &
  server_pid=$!
  sleep 0.5
}
server_down() {
  timeout 30 wineserver -k >/dev/null 2>&1
  if [ -n "$server_pid" ]; then
    for _ in $(seq 1 60); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.25; done
    kill "$server_pid" 2>/dev/null
    wait "$server_pid" 2>/dev/null
  fi
  server_pid=""
}
wine_restart() {
  server_down
  server_up
  w 120 wineboot
}

status_clients_pid=""
holder_pid=""
cleanup() {
  [ -n "$holder_pid" ] && kill "$holder_pid" 2>/dev/null && wait "$holder_pid" 2>/dev/null
  [ -n "$status_clients_pid" ] && kill "$status_clients_pid" 2>/dev/null && wait "$status_clients_pid" 2>/dev/null
  [ -n "$backend_pid" ] && kill "$backend_pid" 2>/dev/null && wait "$backend_pid" 2>/dev/null
  server_down
}
trap cleanup EXIT

service_field() { # service_field FIELD: a field's number in `sc query tessarune` (STATE: 4)
  w 30 sc query tessarune
  awk -v f="$1" '$1 == f { print $3 }' "$work/out"
}
service_state() { # service_state: the state's name in `sc query tessarune` (RUNNING)
  w 30 sc query tessarune
  awk '$1 == "STATE" { print $4 }' "$work/out"
}
wait_state() { # wait_state STATE [SECONDS]
  local limit=$(( ${2:-20} * 4 ))
  for _ in $(seq 1 "$limit"); do
    [ "$(service_state)" = "$1" ] && return 0
    sleep 0.25
  done
  return 1
}
wait_for() { # wait_for SECONDS COMMAND...: true once COMMAND succeeds
  local limit=$(( $1 * 4 ))
  shift
  for _ in $(seq 1 "$limit"); do
    "$@" && return 0
    sleep 0.25
  done
  return 1
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
backend_state() { curl -s --max-time 5 "http://127.0.0.1:$backend_port/state"; }
log_has() { grep -aqF -- "$2" "$1" 2>/dev/null; }

# Writes a .reg file (UTF-16, as regedit reads it) and imports it: values with non-ASCII text
# arrive intact, whatever wine makes of the command line's encoding.
reg_import() { # reg_import NAME LINE...
  local name=$1
  shift
  { printf 'Windows Registry Editor Version 5.00\r\n\r\n'; printf '%s\r\n' "$@"; } |
    iconv -f UTF-8 -t UTF-16 >"$work/$name.reg"
  w 60 regedit /S "$(winepath_of "$work/$name.reg")"
}
winepath_of() { printf 'Z:%s' "$(printf '%s' "$1" | tr '/' '\\')"; }
reg_escape() { printf '%s' "$1" | sed 's/\\/\\\\/g'; }
machine_environment() { # machine_environment CONFIG_FILE LOG_LOCATION (Windows paths)
  reg_import env '[HKEY_LOCAL_MACHINE\System\CurrentControlSet\Control\Session Manager\Environment]' \
    "\"TESSARUNE_CONFIG_FILE\"=\"$(reg_escape "$1")\"" \
    "\"TESSARUNE_LOG_LOCATION\"=\"$(reg_escape "$2")\""
}

settings_text() { # settings_text ZEF_FILE [STATE_FILE] (Windows paths)
  cat <<EOF
<?xml version="1.0" encoding="utf-8"?>
<Settings>
  <ServerAddress>127.0.0.1:$zef_port</ServerAddress>
  <RestApiUrl>http://127.0.0.1:$backend_port/api</RestApiUrl>
  <BearerToken>$token</BearerToken>
  <ZefFile>$1</ZefFile>
  <StatusAddress>127.0.0.1:$status_port</StatusAddress>${2:+
  <StateFile>$2</StateFile>}
</Settings>
EOF
}
definitions_text() { # definitions_text EXTRA_LOCATION_XML
  cat <<EOF
<?xml version="1.0" encoding="utf-8"?>
<ZefDefs>
  <Location Code="30" Name="Magazijn">
    <Alarm Code="1" Name="Rookmelder"/>
  </Location>
  $1
</ZefDefs>
EOF
}

# Relays one alarm and one watchdog kick; true when the back end has both.
relay_checks() { # relay_checks LABEL
  local events_before
  events_before=$(backend_state | jq '.events | length')
  timeout 30 "$tools/zefvx-sim" --timeout 10s "127.0.0.1:$zef_port" "[ZEF WD 5 " \
    "[ZEF RCVALARM,30,1,T]" </dev/null >"$work/sim.out" 2>&1
  local sim_rc=$?
  [ $sim_rc = 0 ] && pass "$1: zefvx-sim got OK for a watchdog kick and an alarm" ||
    fail "$1: zefvx-sim exit $sim_rc: $(cat "$work/sim.out")"
  if wait_for 10 bash -c "[ \"\$(curl -s --max-time 5 http://127.0.0.1:$backend_port/state | jq '.events | length')\" -gt $events_before ]"; then
    pass "$1: the back end has the alarm"
  else
    fail "$1: no alarm at the back end: $(backend_state | jq -c .events)"
  fi
  [ "$(backend_state | jq -r '.watchdog.last_kick')" != null ] && pass "$1: the back end has the watchdog kick" ||
    fail "$1: no watchdog kick at the back end"
}

started=$(date +%s)
say "=== Wine prefix $WINEPREFIX"
w 300 wineboot --init
[ $rc = 0 ] || { fail "wineboot --init: rc $rc: $(tail -5 "$work/out")"; exit 1; }
timeout 60 wineserver -w
server_up

backend_port=$(free_port)
zef_port=$(free_port)
status_port=$(free_port)
TESSARUNE_BACKEND_TOKEN=$token setsid "$tools/tessarune-backend" --listen "127.0.0.1:$backend_port" \
  --quiet </dev/null >"$work/backend.out" 2>"$work/backend.err" &
backend_pid=$!
wait_for 20 log_has "$work/backend.out" "listening on" && pass "tessarune-backend on 127.0.0.1:$backend_port" ||
  { fail "tessarune-backend did not start: $(cat "$work/backend.err")"; exit 1; }

# --- 1. sc create, run, relay, definitions edit, stop --------------------------------------
program_dir="$drive_c/Program Files/tessarune test"
data_name="tessarune dätä ü"
data_dir="$drive_c/ProgramData/$data_name"
data_win="C:\\ProgramData\\$data_name"
mkdir -p "$program_dir" "$data_dir"
cp "$exe" "$program_dir/tessarune.exe"
definitions_text "" >"$data_dir/zefdef.xml"
settings_text "$data_win\\zefdef.xml" >"$data_dir/settings.xml"
log_file="$data_dir/log dir/tessarune.log"

machine_environment "$data_win\\settings.xml" "$data_win\\log dir"
wine_restart

w 30 sc create tessarune 'binPath=' '"C:\Program Files\tessarune test\tessarune.exe"' 'start=' demand
[ $rc = 0 ] && pass "sc create" || fail "sc create: rc $rc: $(cat "$work/out")"
# The per-service environment, as an operator sets it on Windows (REG_MULTI_SZ).
reg_import service-env '[HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\tessarune]' \
  "\"Environment\"=hex(7):$(printf 'TESSARUNE_CONFIG_FILE=%s\0TESSARUNE_LOG_LOCATION=%s\0\0' "$data_win\\settings.xml" "$data_win\\log dir" |
    iconv -f UTF-8 -t UTF-16LE | od -An -v -tx1 | tr -s ' \n' ',' | sed 's/^,//; s/,$//')"
w 30 reg query 'HKLM\SYSTEM\CurrentControlSet\Services\tessarune'
cp "$work/out" "$work/service-key.txt"
grep -q 'ImagePath.*"C:\\Program Files\\tessarune test\\tessarune.exe"' "$work/service-key.txt" &&
  pass "ImagePath is quoted" || fail "ImagePath: $(grep ImagePath "$work/service-key.txt")"
grep -q 'Environment.*REG_MULTI_SZ.*TESSARUNE_CONFIG_FILE=' "$work/service-key.txt" &&
  pass "Environment value is REG_MULTI_SZ" || fail "Environment value: $(grep Environment "$work/service-key.txt")"

# start_watched: sc start, then `sc query` until RUNNING or STOPPED. The states seen, sc start's
# own first, go to $work/states; whether the port took a connection when RUNNING was first seen,
# to $bound_at_running (yes/no, empty when never RUNNING).
start_watched() {
  w 60 sc start tessarune
  start_rc=$rc
  cp "$work/out" "$work/sc-start.out"
  awk '$1 == "STATE" { print $4 }' "$work/sc-start.out" >"$work/states"
  bound_at_running=""
  local state
  for _ in $(seq 1 120); do
    state=$(service_state)
    echo "$state" >>"$work/states"
    if [ "$state" = RUNNING ]; then
      (exec 3<>"/dev/tcp/127.0.0.1/$zef_port") 2>/dev/null && bound_at_running=yes || bound_at_running=no
      break
    fi
    [ "$state" = STOPPED ] && break
    sleep 0.25
  done
}
states_seen() { uniq "$work/states" | tr '\n' ' '; }

t=$(date +%s)
start_watched
echo "      sc start: rc $start_rc; states seen: $(states_seen)"
if [ "$bound_at_running" = yes ]; then
  pass "sc start: RUNNING with the port already bound ($(( $(date +%s) - t )) s)"
else
  fail "sc start: RUNNING before the port was bound, or never: $(states_seen)"
fi
[ "$(head -1 "$work/states")" = START_PENDING ] && pass "sc start: START_PENDING first" ||
  fail "sc start: first state $(head -1 "$work/states"): $(cat "$work/sc-start.out")"
if wait_for 30 log_has "$log_file" "starting accept loop"; then
  pass "log file under the non-ASCII folder, accept loop running"
else
  fail "no accept loop in $log_file: $(tail -5 "$log_file" 2>&1)"
fi
relay_checks "sc service"

# An edit of the definitions: a new location reaches the back end.
definitions_text '<Location Code="41" Name="Kelder"/>' >"$data_dir/zefdef.xml.new"
mv "$data_dir/zefdef.xml.new" "$data_dir/zefdef.xml"
if wait_for 30 bash -c "curl -s --max-time 5 http://127.0.0.1:$backend_port/state | jq -e '.locations | map(.custom_id) | index(\"41\")' >/dev/null"; then
  pass "an edit of zefdef.xml (saved by rename) reaches the back end"
else
  fail "the zefdef.xml edit did not reach the back end: $(backend_state | jq -c .locations)"
fi

ready=$(curl -s --max-time 5 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$status_port/health/ready")
[ "$ready" = 200 ] && pass "status listener: /health/ready 200" || fail "status listener: /health/ready $ready"

# 100 status clients from 13 addresses, every other one with half a head, opened again every
# half second (the listener cuts them at its limits): the stop must not wait for any of them.
setsid python3 "$(dirname "$0")/status_clients.py" "$status_port" "$work/status-clients.ready" \
  </dev/null >"$work/status-clients.log" 2>&1 &
status_clients_pid=$!
wait_for 20 test -e "$work/status-clients.ready" || fail "status clients did not start: $(cat "$work/status-clients.log")"
t=$(date +%s%N)
w 60 sc stop tessarune
if wait_state STOPPED 20; then
  pass "sc stop with 100 status clients held: STOPPED ($(( ($(date +%s%N) - t) / 1000000 )) ms, sc's and Wine's own time included)"
else
  fail "sc stop: $(service_state)"
fi
[ "$(service_field WIN32_EXIT_CODE)" = 0 ] && pass "exit code 0 after a stop request" ||
  fail "after stop: $(cat "$work/out")"
log_has "$log_file" "Server shutting down" && pass "log: Server shutting down" || fail "no shutdown line in the log"
kill "$status_clients_pid" 2>/dev/null
wait "$status_clients_pid" 2>/dev/null
status_clients_pid=""

# --- 2. start-up failures, and a stop during a mirror -----------------------------------------
# failed_start LABEL CODE: sc start of a service that must fail: never RUNNING, then STOPPED with
# ERROR_SERVICE_SPECIFIC_ERROR and CODE.
failed_start() {
  start_watched
  echo "      $1: sc start rc $start_rc; states seen: $(states_seen); sc start said: $(grep -a -m1 -E 'STATE|FAILED|rror' "$work/sc-start.out")"
  grep -qx RUNNING "$work/states" && fail "$1: RUNNING was reported" || pass "$1: never RUNNING"
  if wait_state STOPPED 30; then
    code=$(service_field WIN32_EXIT_CODE)
    specific=$(service_field SERVICE_EXIT_CODE)
    [ "$code" = 1066 ] && [ "$specific" = "$2" ] &&
      pass "$1: STOPPED, exit code 1066 with service-specific code $2" ||
      fail "$1: exit codes $code / $specific: $(cat "$work/out")"
  else
    fail "$1: still $(service_state)"
  fi
}

cp "$data_dir/settings.xml" "$work/settings.good"
printf '<Settings><ServerAddress>127.0.0.1:%s</ServerAddress>' "$zef_port" >"$data_dir/settings.xml"
failed_start "failing settings" 2
log_has "$log_file" "Failed to construct config from config file" && pass "log names the settings failure" ||
  fail "no settings failure in the log"
cp "$work/settings.good" "$data_dir/settings.xml"

# The log folder's name taken by a file: the log cannot be set up, and the manager hears so.
mv "$data_dir/log dir" "$data_dir/log dir.kept"
: >"$data_dir/log dir"
failed_start "log folder that cannot be made" 1
rm -f "$data_dir/log dir"
mv "$data_dir/log dir.kept" "$data_dir/log dir"

# A stop while the mirror's creations are held 4 s each by the back end: STOP_PENDING at once,
# and the mirror ends after the request in progress instead of making the other five.
curl -s --max-time 5 -H "Authorization: Bearer $token" -X POST \
  -d '{"method":"POST","path":"/api/Locations","delay_ms":4000}' "http://127.0.0.1:$backend_port/_faults" >/dev/null
start_watched
[ "$bound_at_running" = yes ] || fail "mirror stop: the service did not start: $(states_seen)"
posts_before=$(grep -ac "Rest API post Location" "$log_file")
definitions_text '<Location Code="41" Name="Kelder"/><Location Code="51" Name="Een"/><Location Code="52" Name="Twee"/><Location Code="53" Name="Drie"/>
  <Location Code="54" Name="Vier"/><Location Code="55" Name="Vijf"/><Location Code="56" Name="Zes"/>' >"$data_dir/zefdef.xml.new"
mv "$data_dir/zefdef.xml.new" "$data_dir/zefdef.xml"
wait_for 30 bash -c "[ \$(grep -ac 'Rest API post Location' '$log_file') -gt $posts_before ]" ||
  fail "mirror stop: no held creation: $(tail -3 "$log_file")"
t=$(date +%s)
w 60 sc stop tessarune
cp "$work/out" "$work/sc-stop.out"
stop_states=$(awk '$1 == "STATE" { print $4 }' "$work/sc-stop.out")
for _ in $(seq 1 8); do stop_states="$stop_states $(service_state)"; done
echo "      mirror stop: states seen: $stop_states"
case " $stop_states " in
  *" STOP_PENDING "*) pass "mirror stop: STOP_PENDING while the back end holds the request" ;;
  *) fail "mirror stop: no STOP_PENDING seen: $(cat "$work/sc-stop.out")" ;;
esac
if wait_state STOPPED 30; then
  pass "mirror stop: STOPPED $(( $(date +%s) - t )) s after sc stop (an installer waits 30 s)"
else
  fail "mirror stop: still $(service_state) 30 s after sc stop"
fi
[ "$(service_field WIN32_EXIT_CODE)" = 0 ] && pass "mirror stop: exit code 0" || fail "mirror stop: $(cat "$work/out")"
log_has "$log_file" "Updating zefdefs cut short by the stop: 1 of 6 back-end requests made" &&
  pass "log: the mirror was cut short by the stop after 1 of 6 requests" ||
  fail "mirror stop: $(grep -a 'cut short\|Updating zefdefs' "$log_file" | tail -2)"
curl -s --max-time 5 -H "Authorization: Bearer $token" -X DELETE "http://127.0.0.1:$backend_port/_faults" >/dev/null

# A restart that finds its port still held (on Windows by the last run's connections in
# TIME_WAIT, or a LAN address not yet up at boot): START_PENDING with progress while the start
# tries it again, a STOP accepted while starting that ends it cleanly, and a port freed meanwhile
# taken.
hold_port() {
  python3 -c 'import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(); time.sleep(300)' "$zef_port" &
  holder_pid=$!
  wait_for 10 bash -c "(exec 3<>/dev/tcp/127.0.0.1/$zef_port) 2>/dev/null"
}
release_port() { kill "$holder_pid" 2>/dev/null; wait "$holder_pid" 2>/dev/null; holder_pid=""; }
checkpoints_rise() { # true when two `sc query` a second apart show START_PENDING, checkpoint rising
  local first second
  first=$(service_field CHECKPOINT)
  [ "$(service_state)" = START_PENDING ] || return 1
  sleep 1.2
  second=$(service_field CHECKPOINT)
  [ "$(service_state)" = START_PENDING ] && [ $((second)) -gt $((first)) ]
}
hold_port
lines_before=$(grep -ac . "$log_file")
w 60 sc start tessarune
sleep 2
checkpoints_rise && pass "port held: START_PENDING with rising checkpoints while the bind is tried again" ||
  fail "port held: $(cat "$work/out")"
wait_for 10 bash -c "tail -n +$((lines_before + 1)) '$log_file' | grep -aq 'trying again for up to 240 s'" &&
  pass "log: the bind is tried again for up to 240 s" ||
  fail "port held: no retry line: $(tail -3 "$log_file")"
w 60 sc stop tessarune
[ $rc = 0 ] && pass "STOP while starting is accepted (no error 1061)" || fail "STOP while starting: rc $rc: $(cat "$work/out")"
if wait_state STOPPED 30; then
  [ "$(service_field WIN32_EXIT_CODE)" = 0 ] && pass "STOP while starting: STOPPED, exit code 0" ||
    fail "STOP while starting: $(cat "$work/out")"
else
  fail "STOP while starting: still $(service_state)"
fi
tail -n +$((lines_before + 1)) "$log_file" | grep -aq "Server shutting down" &&
  pass "STOP while starting: Server shutting down" || fail "STOP while starting: no shutdown line"
w 60 sc start tessarune
sleep 2
release_port
wait_state RUNNING 30 && pass "port freed while starting: RUNNING" || fail "port freed: still $(service_state)"
w 30 sc query tessarune
if grep -aqE "STOPPABLE|ACCEPTS_" "$work/out"; then
  grep -aq "ACCEPTS_SHUTDOWN" "$work/out" && pass "RUNNING accepts SHUTDOWN: a reboot stops the service" ||
    fail "RUNNING controls: $(cat "$work/out")"
else
  say "skip  RUNNING's controls: Wine's sc query does not show them (the unit tests check them)"
fi
w 60 sc stop tessarune
wait_state STOPPED 30 || fail "after the freed port: still $(service_state)"

# --- 3. console start ----------------------------------------------------------------------
w 60 "C:\\Program Files\\tessarune test\\tessarune.exe"
console_rc=$rc
[ $console_rc = 1 ] && grep -aq '^Error: ' "$work/out" && pass "console start: exit 1, $(grep -a '^Error: ' "$work/out" | head -1)" ||
  fail "console start: rc $console_rc: $(cat "$work/out")"

# The settings check, named by an argument with a space and non-ASCII letters: the argument
# reaches the program intact (wide command line), and valid settings give exit 0.
w 60 "C:\\Program Files\\tessarune test\\tessarune.exe" --check-config --settings "$data_win\\settings.xml"
[ $rc = 0 ] && pass "--check-config --settings with a non-ASCII path: exit 0" ||
  fail "--check-config: rc $rc: $(cat "$work/out")"
! grep -aqF "$token" "$work/out" && pass "--check-config does not show the token" || fail "--check-config showed the token"

w 30 sc delete tessarune
[ $rc = 0 ] && pass "sc delete" || fail "sc delete: rc $rc"

# --- The installer's upgrade, identity and firewall: tables, and what msiexec's logs show --------
# Wine runs the custom actions but has a stub netsh and applies no MsiServiceConfig row and no
# permission: those are checked in the tables here and on a real Windows (docs/windows.md).

# The service SID Windows derives from the name: S-1-5-80- and the SHA-1 of the upper-case name in
# UTF-16LE as five little-endian words.
service_sid=$(python3 -c 'import hashlib, struct
digest = hashlib.sha1("TESSARUNE".encode("utf-16-le")).digest()
print("S-1-5-80-" + "-".join(str(word) for word in struct.unpack("<5I", digest)))')
sequence_of() { row InstallExecuteSequence "$1" | cut -f3; }
action_type() { row CustomAction "$1" | cut -f2; }
# deferred_as_system TYPE: an exe run from the install script (1024) in the installer's own
# account (2048), not the user's, whose exit code is ignored (64).
deferred_as_system() { (( ($1 & 1024) && ($1 & 2048) && ($1 & 64) && ($1 & 63) == 34 )); }
is_rollback() { (( $1 & 256 )); }
# log_done LOG: Wine's msiexec may return before its log is whole; true once every INSTALL
# sequence the log started has ended.
log_done() {
  wait_for 20 bash -c "started=\$(tr -d '\r' <'$1' | grep -ac 'Action start [0-9:]*: INSTALL\.\$')
    ended=\$(tr -d '\r' <'$1' | grep -ac 'Action ended [0-9:]*: INSTALL\.')
    [ \"\$started\" -gt 0 ] && [ \"\$started\" = \"\$ended\" ]"
}
# ran LOG ACTION: msiexec's log shows ACTION run (not only considered).
ran() { log_done "$1"; tr -d '\r' <"$1" | grep -aq "Action start [0-9:]*: $2\.$"; }

installer_identity_checks() {
  # Service, config type, argument: 5 is the SID type (1 unrestricted: the token carries
  # NT SERVICE\tessarune), 6 the required privileges (SeImpersonatePrivilege and LocalService's
  # others dropped).
  local case name expected label
  for case in "TessaruneServiceSid|tessarune 5 1|service SID type unrestricted" \
    "TessarunePrivileges|tessarune 6 SeChangeNotifyPrivilege|required privileges: SeChangeNotifyPrivilege only"; do
    IFS='|' read -r name expected label <<<"$case"
    [ "$(row MsiServiceConfig "$name" | cut -f2,4,5,6 | tr '\t' ' ')" = "$expected ServiceExe" ] &&
      pass "MSI $label" || fail "MSI $name: $(row MsiServiceConfig "$name")"
  done
  # Permissions by SID (no account names to look up in the machine's language), each protected
  # from what ProgramData would hand down: SYSTEM and Administrators full; the service's own SID,
  # not LocalService, reads the folder, settings and definitions (FILE_GENERIC_READ|EXECUTE on the
  # folder, so it may pass through to the log) and modifies only the log and state folders.
  local full="(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)" object
  acl() { tr -d '\r' <"$tables/MsiLockPermissionsEx.idt" | awk -F'\t' -v o="$1" '$2 == o { print $3 " " $4 }'; }
  for case in "DATADIR|CreateFolder D:P${full}(A;OICI;0x1200a9;;;$service_sid)|ProgramData\\tessarune: the service reads" \
    "SettingsXml|File D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;$service_sid)|settings.xml: the service reads" \
    "ZefdefXml|File D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;$service_sid)|zefdef.xml: the service reads" \
    "LOGDIR|CreateFolder D:P${full}(A;OICI;0x1301bf;;;$service_sid)|log folder: the service modifies" \
    "STATEDIR|CreateFolder D:P${full}(A;OICI;0x1301bf;;;$service_sid)|state folder: the service modifies"; do
    IFS='|' read -r object expected label <<<"$case"
    [ "$(acl "$object")" = "$expected" ] && pass "MSI permissions by the service SID, $label; protected" ||
      fail "MSI permissions of $object: $(acl "$object") (service SID $service_sid)"
  done
  ! grep -q ';;;LS)' "$tables/MsiLockPermissionsEx.idt" && pass "MSI permissions name no LocalService" ||
    fail "MSI permissions still name LocalService: $(grep ';;;LS)' "$tables/MsiLockPermissionsEx.idt")"
}

installer_upgrade_table_checks() {
  # The old version goes after the new one is in place and inside its transaction: after
  # InstallExecute, before InstallFinalize (after InstallValidate, it was outside it).
  local remove execute
  remove=$(sequence_of RemoveExistingProducts)
  execute=$(sequence_of InstallExecute)
  [ -n "$remove" ] && [ -n "$execute" ] && [ "$remove" -gt "$execute" ] &&
    [ "$remove" -lt "$(sequence_of InstallFinalize)" ] && [ "$execute" -gt "$(sequence_of StartServices)" ] &&
    pass "MSI removes the old version after InstallExecute ($execute), inside the transaction ($remove)" ||
    fail "MSI RemoveExistingProducts at ${remove:-none}, InstallExecute at ${execute:-none}"
  # No ServiceControl row starts the service (events 1 and 16): its failure would fail the install.
  local starts
  starts=$(tr -d '\r' <"$tables/ServiceControl.idt" | awk -F'\t' 'NR > 3 && int($3 / 16) % 2 + $3 % 2 > 0')
  [ -z "$starts" ] && pass "MSI has no ServiceControl start" || fail "MSI ServiceControl starts: $starts"
  local type condition
  type=$(action_type UpgradeStart)
  condition=$(row InstallExecuteSequence UpgradeStart | cut -f2)
  [ -n "$type" ] && deferred_as_system "$type" &&
    [ "$(row CustomAction UpgradeStart | cut -f3,4)" = $'System64Folder\t"[System64Folder]sc.exe" start tessarune' ] &&
    [ "$condition" = 'WIX_UPGRADE_DETECTED AND $ServiceExe=3' ] &&
    [ "$(sequence_of UpgradeStart)" -gt "$(sequence_of StartServices)" ] &&
    pass "MSI starts the service after an upgrade only, by sc start with its outcome ignored (type $type)" ||
    fail "MSI upgrade start: $(row CustomAction UpgradeStart) / $(row InstallExecuteSequence UpgradeStart)"
  type=$(action_type UpgradeStartRollback)
  [ -n "$type" ] && is_rollback "$type" && deferred_as_system "$type" &&
    [ "$(sequence_of UpgradeStartRollback)" -lt "$(sequence_of UpgradeStart)" ] &&
    row CustomAction UpgradeStartRollback | grep -qF '"[System64Folder]net.exe" stop tessarune' &&
    pass "MSI rollback of the upgrade start waits for the stop" ||
    fail "MSI upgrade start rollback: $(row CustomAction UpgradeStartRollback)"
}

installer_firewall_table_checks() {
  [ "$(row Property FIREWALL_RULE | cut -f2)" = 1 ] &&
    row Property SecureCustomProperties | cut -f2 | tr ';' '\n' | grep -qx FIREWALL_RULE &&
    pass "MSI FIREWALL_RULE defaults to 1 and reaches the installer's service (secure)" ||
    fail "MSI FIREWALL_RULE: $(row Property FIREWALL_RULE) / $(row Property SecureCustomProperties)"
  [ "$(row Directory System64Folder | cut -f2,3)" = $'TARGETDIR\t.' ] && pass "MSI knows System64Folder" ||
    fail "MSI System64Folder: $(row Directory System64Folder)"
  # The rule: inbound, TCP, all profiles, allowed, for the program by its quoted path; added only
  # when no rule of that name is there (an upgrade keeps a site's narrowing of it).
  local rule='name=tessarune dir=in program="[INSTALLDIR]tessarune.exe"' add delete
  add=$(row CustomAction FirewallRuleAdd | cut -f4)
  delete=$(row CustomAction FirewallRuleRemove | cut -f4)
  [ "$add" = "\"[System64Folder]cmd.exe\" /d /c \"netsh.exe advfirewall firewall show rule name=tessarune dir=in >nul 2>&1 || netsh.exe advfirewall firewall add rule $rule action=allow protocol=TCP profile=any\"" ] &&
    pass "MSI firewall rule: inbound TCP for the quoted program path, every profile, added when missing" ||
    fail "MSI firewall add: $add"
  [ "$delete" = "\"[System64Folder]netsh.exe\" advfirewall firewall delete rule $rule" ] &&
    pass "MSI firewall rule removed by name and program" || fail "MSI firewall remove: $delete"
  local case name condition target rollback type
  for case in "FirewallRuleAdd|FIREWALL_RULE=\"1\" AND \$ServiceExe=3|FirewallRuleAddRollback|$delete" \
    "FirewallRuleRemove|\$ServiceExe=2 AND NOT UPGRADINGPRODUCTCODE|FirewallRuleRemoveRollback|$add"; do
    IFS='|' read -r name condition rollback target <<<"$case"
    type=$(action_type "$name")
    [ -n "$type" ] && deferred_as_system "$type" && [ "$(row InstallExecuteSequence "$name" | cut -f2)" = "$condition" ] &&
      pass "MSI $name: deferred, as the installer's service, outcome ignored, when $condition" ||
      fail "MSI $name: $(row CustomAction "$name") / $(row InstallExecuteSequence "$name")"
    type=$(action_type "$rollback")
    [ -n "$type" ] && is_rollback "$type" && deferred_as_system "$type" &&
      [ "$(row CustomAction "$rollback" | cut -f4)" = "$target" ] &&
      [ "$(sequence_of "$rollback")" -lt "$(sequence_of "$name")" ] &&
      pass "MSI $name has its rollback ($rollback) scheduled before it" ||
      fail "MSI $rollback: $(row CustomAction "$rollback") / $(row InstallExecuteSequence "$rollback")"
  done
}

# --- 4. the MSI ----------------------------------------------------------------------------
tables="$work/tables"
mkdir -p "$tables"
for table in ServiceInstall ServiceControl Registry InstallExecuteSequence MsiServiceConfig \
  MsiServiceConfigFailureActions MsiLockPermissionsEx Component CustomAction Property Directory; do
  msiinfo export "$msi" "$table" >"$tables/$table.idt" 2>&1
done
msiinfo tables "$msi" >"$tables/tables.txt" 2>&1
row() { tr -d '\r' <"$tables/$1.idt" | awk -F'\t' -v k="$2" '$1 == k'; }
[ "$(row ServiceInstall TessaruneService | cut -f2,4,5,6,9 | tr '\t' ' ')" = "tessarune 16 2 32769 NT AUTHORITY\\LocalService" ] &&
  pass "MSI ServiceInstall: own process, automatic start, vital, LocalService" ||
  fail "MSI ServiceInstall: $(row ServiceInstall TessaruneService)"
[ "$(row ServiceControl TessaruneServiceControl | cut -f3,5)" = $'162\t1' ] &&
  pass "MSI ServiceControl: no start on install, stop both, remove on uninstall, wait" ||
  fail "MSI ServiceControl: $(row ServiceControl TessaruneServiceControl)"
[ "$(row MsiServiceConfigFailureActions TessaruneRecovery | cut -f4,7,8)" = $'86400\t1[~]1[~]1\t10000[~]60000[~]60000' ] &&
  pass "MSI recovery: restart after 10 s, 60 s, 60 s; reset after a day" ||
  fail "MSI recovery: $(row MsiServiceConfigFailureActions TessaruneRecovery)"
[ "$(row MsiServiceConfig TessaruneFailureActionsFlag | cut -f4,5)" = $'4\t1' ] &&
  pass "MSI failure-actions flag set" || fail "MSI failure-actions flag: $(row MsiServiceConfig TessaruneFailureActionsFlag)"
row InstallExecuteSequence MsiConfigureServices | grep -q 5850 && pass "MSI sequence has MsiConfigureServices" ||
  fail "MsiConfigureServices not sequenced"
grep -q 'Environment	\[~\]TESSARUNE_CONFIG_FILE=\[CommonAppDataFolder\]tessarune\\settings.xml\[~\]TESSARUNE_LOG_LOCATION=\[CommonAppDataFolder\]tessarune\\log\[~\]' "$tables/Registry.idt" &&
  pass "MSI Environment value (REG_MULTI_SZ)" || fail "MSI Environment: $(grep Environment "$tables/Registry.idt")"
installer_identity_checks
installer_upgrade_table_checks
installer_firewall_table_checks
! grep -qx LockPermissions "$tables/tables.txt" && pass "MSI has no LockPermissions table (error 1941 with both)" ||
  fail "MSI still has a LockPermissions table"
row Registry EventSourceKey | grep -qP '^EventSourceKey\t2\tSYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\tessarune\t-\t' &&
  pass "MSI removes the event log source's key on uninstall" || fail "MSI event source key row: $(row Registry EventSourceKey)"

# Wine keeps no event log: its ReportEventW traces the entry's type and id (fixme:advapi) and its
# text (err:eventlog for errors, warn:eventlog for warnings) on the process's standard error. A
# service inherits that from services.exe, which the first program of a Wine start brings up:
# started here with the trace on and its output appended to events.log.
events="$work/events.log"
traced_wine_restart() {
  server_down
  server_up
  WINEDEBUG=-all,err+eventlog,warn+eventlog,fixme+advapi timeout 120 wine wineboot </dev/null >>"$events" 2>&1
}
event_count() { # event_count TYPE ID: entries so far of that type (0x0004 information) and id
  grep -ac "ReportEventW ([0-9A-Fa-f]*,$1,0x0000,$2," "$events"
}

# A prefix where the service cannot start: no variables at all. A first install leaves the
# service installed, automatic and stopped, so it succeeds.
for variable in TESSARUNE_CONFIG_FILE TESSARUNE_LOG_LOCATION; do
  w 30 reg delete 'HKLM\System\CurrentControlSet\Control\Session Manager\Environment' /v "$variable" /f
done
traced_wine_restart
t=$(date +%s)
w 300 msiexec /i "$(winepath_of "$msi")" /qn /l*v "$(winepath_of "$work/install.log")"
[ $rc = 0 ] && pass "msiexec /i where the service cannot start: rc 0 ($(( $(date +%s) - t )) s)" ||
  fail "msiexec /i where the service cannot start: rc $rc"
[ "$(service_state)" = STOPPED ] && [ "$(service_field WIN32_EXIT_CODE)" = 1077 ] &&
  pass "first install leaves the service stopped, never started (1077)" ||
  fail "after the first install: $(cat "$work/out")"
ran "$work/install.log" FirewallRuleAdd && ! ran "$work/install.log" UpgradeStart &&
  pass "first install adds the firewall rule and starts nothing" ||
  fail "first install's custom actions: $(grep -a 'Action start.*\(Firewall\|UpgradeStart\)' "$work/install.log" | tr -d '\r')"
w 30 reg query 'HKLM\SYSTEM\CurrentControlSet\Services\tessarune' /v Start
grep -q 'Start.*REG_DWORD.*0x2' "$work/out" && pass "installed service starts automatically" ||
  fail "installed start type: $(grep Start "$work/out")"
w 30 reg query 'HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\tessarune'
cp "$work/out" "$work/event-source-key.txt"
grep -q 'EventMessageFile.*REG_EXPAND_SZ.*C:\\Program Files\\tessarune\\tessarune.exe$' "$work/event-source-key.txt" &&
  grep -q 'TypesSupported.*REG_DWORD.*0x7$' "$work/event-source-key.txt" &&
  pass "event log source registered: message file tessarune.exe, types 7" ||
  fail "event log source: $(cat "$work/event-source-key.txt")"

# Started anyway: it fails, and says why in the event log, since it has no log file to say it in.
failures_before=$(event_count 0x0001 0xc0000003)
w 60 sc start tessarune
wait_state STOPPED 30 || fail "unconfigured service: $(service_state)"
if wait_for 10 bash -c "[ \$(grep -ac 'ReportEventW ([0-9A-Fa-f]*,0x0001,0x0000,0xc0000003,' '$events') -gt $failures_before ]"; then
  grep -a 'err:eventlog:ReportEventW' "$events" | tail -1 | grep -q 'TESSARUNE_' &&
    pass "event log: start-up failure (error, id 3): $(grep -a 'err:eventlog:ReportEventW' "$events" | tail -1 | sed 's/.*ReportEventW //')" ||
    fail "event log: start-up failure without the variable's name: $(grep -a 'err:eventlog' "$events" | tail -1)"
else
  fail "event log: no start-up failure entry (error, id 3)"
fi

machine_environment 'C:\ProgramData\tessarune\settings.xml' 'C:\ProgramData\tessarune\log'
traced_wine_restart
w 30 reg query 'HKLM\SYSTEM\CurrentControlSet\Services\tessarune'
cp "$work/out" "$work/msi-service-key.txt"
grep -q 'Environment.*REG_MULTI_SZ.*TESSARUNE_CONFIG_FILE=C:\\ProgramData\\tessarune\\settings.xml' "$work/msi-service-key.txt" &&
  pass "installed Environment value, expanded" || fail "installed Environment: $(grep Environment "$work/msi-service-key.txt")"
grep -q 'ObjectName.*NT AUTHORITY\\LocalService' "$work/msi-service-key.txt" && pass "installed account LocalService" ||
  fail "installed account: $(grep ObjectName "$work/msi-service-key.txt")"
echo "      installed ImagePath: $(grep ImagePath "$work/msi-service-key.txt" | sed 's/.*REG_[A-Z_]* *//')"

# The shipped settings keep grouped alarms in the state folder the MSI made writable.
msi_data="$drive_c/ProgramData/tessarune"
grep -qF '<StateFile>C:\ProgramData\tessarune\state\state.json</StateFile>' "$msi_data/settings.xml" &&
  [ -d "$msi_data/state" ] && pass "installed settings keep the state file in the MSI's state folder" ||
  fail "installed state file setting or folder missing: $(grep StateFile "$msi_data/settings.xml")"

# The operator edits settings.xml for this site, restarts, and the service relays.
settings_text 'C:\ProgramData\tessarune\zefdef.xml' 'C:\ProgramData\tessarune\state\state.json' \
  >"$msi_data/settings.xml"
definitions_text '<Location Code="31" Name="Kantoor"><Alarm Code="4" Name="Inbraak" GroupDelay="30"/></Location>' \
  >"$msi_data/zefdef.xml"
w 60 sc stop tessarune
wait_state STOPPED 20 || fail "installed service did not stop"
started_before=$(event_count 0x0004 0x40000001)
w 60 sc start tessarune
wait_state RUNNING 20 && wait_for 30 log_has "$msi_data/log/tessarune.log" "starting accept loop" ||
  fail "installed service did not come back: $(tail -5 "$msi_data/log/tessarune.log" 2>&1)"
[ "$(event_count 0x0004 0x40000001)" -gt "$started_before" ] &&
  pass "event log: service started (information, id 1)" || fail "event log: no service-started entry"
relay_checks "MSI service"

# A grouped alarm outlives a restart of the service: the state file is replaced on every change
# (MoveFileExW over the old one) and read back at the start, so the recover restores it.
timeout 30 "$tools/zefvx-sim" --timeout 10s "127.0.0.1:$zef_port" "[ZEF RCVALARM,31,4,T,1,Zone 7]" \
  </dev/null >"$work/sim.out" 2>&1 || fail "grouped alarm: zefvx-sim: $(cat "$work/sim.out")"
grep -qF '"Zone 7"' "$msi_data/state/state.json" 2>/dev/null && pass "grouped alarm written to the state file" ||
  fail "state file: $(cat "$msi_data/state/state.json" 2>&1)"
accepting=$(grep -ac "starting accept loop" "$msi_data/log/tessarune.log")
stopped_before=$(event_count 0x0004 0x40000002)
w 60 sc stop tessarune
wait_state STOPPED 20 || fail "installed service did not stop"
[ "$(event_count 0x0004 0x40000002)" -gt "$stopped_before" ] &&
  pass "event log: service stopped (information, id 2)" || fail "event log: no service-stopped entry"
w 60 sc start tessarune
wait_state RUNNING 20 && wait_for 30 log_has "$msi_data/log/tessarune.log" "Loaded 1 stored group alarms" &&
  pass "restarted service loaded the stored group alarm" ||
  fail "stored group alarm not loaded: $(grep -a 'state file\|group alarms' "$msi_data/log/tessarune.log" | tail -3)"
wait_for 30 bash -c "[ \$(grep -ac 'starting accept loop' '$msi_data/log/tessarune.log') -gt $accepting ]" ||
  fail "restarted service not accepting"
timeout 30 "$tools/zefvx-sim" --timeout 10s "127.0.0.1:$zef_port" "[ZEF RCVALARM,31,4,R]" \
  </dev/null >"$work/sim.out" 2>&1 || fail "recover: zefvx-sim: $(cat "$work/sim.out")"
restored=$(backend_state | jq -c '[.events[] | select(.location_custom_id == "31") | [.alarm_value, .name, .unique_id]]')
[ "$restored" = '[[true,"Zone 7","31Zone_7"],[false,"Zone 7","31Zone_7"]]' ] &&
  pass "the recover after the restart restored the stored alarm" || fail "restore after restart: $restored"

# An upgrade (a higher version of the same product) keeps the edited settings.xml, updates the
# service in place (a value set in its key outlives the upgrade: it was never deleted and created
# again) and starts it. The upgrade replaces the first product, so it is the one to uninstall
# afterwards.
installed_msi="$msi"
# upgrade_checks LABEL LOG: after an upgrade over a configured, running service.
upgrade_checks() {
  grep -q "<BearerToken>$token</BearerToken>" "$msi_data/settings.xml" && pass "$1 kept the edited settings.xml" ||
    fail "$1 replaced settings.xml: $(cat "$msi_data/settings.xml")"
  w 30 reg query 'HKLM\SYSTEM\CurrentControlSet\Services\tessarune' /v TessaruneTestMarker
  grep -q 'TessaruneTestMarker.*kept' "$work/out" && pass "$1 updated the service in place, never deleted it" ||
    fail "$1 deleted and created the service again: $(cat "$work/out")"
  ran "$2" UpgradeStart && pass "$1 ran its start (sc start)" || fail "$1: no UpgradeStart in $2"
  wait_state RUNNING 30 && pass "service RUNNING after the $1" || fail "after the $1: $(service_state)"
  wait_for 30 bash -c "[ \$(grep -ac 'starting accept loop' '$msi_data/log/tessarune.log') -gt $accepting ]" ||
    fail "$1: the service is not accepting"
  relay_checks "after the $1"
}
# pending_at_boot: the file operations Windows has been asked to make at the next boot, one path
# a line.
pending_at_boot() {
  w 30 reg query 'HKLM\System\CurrentControlSet\Control\Session Manager' /v PendingFileRenameOperations
  sed -n 's/^ *PendingFileRenameOperations *REG_MULTI_SZ *//p' "$work/out" | sed 's/\\0/\n/g' | grep -av '^$'
}
# upgraded LABEL: msiexec's status ($rc) after an upgrade over a running service is a success: 0,
# or 3010 (194, its low byte, through wine) when the only operations left for the next boot
# replace tessarune.exe. Wine's StopServices does not wait for the stop, as Windows' does, so the
# old program may still be running when the new one is copied.
upgraded() {
  [ $rc = 0 ] && return 0
  [ $rc = 194 ] || return 1
  local pending
  pending=$(pending_at_boot |
    grep -avE '^\\\?\?\\C:\\Program Files\\tessarune\\(tessarune\.exe|msi[0-9a-f]+\.tmp)$')
  [ -z "$pending" ] && say "      $1: msiexec 3010, tessarune.exe replaced at the next boot (Wine's stop does not wait)" ||
    { say "      $1: left for the next boot: $pending"; return 1; }
}
mark_service() {
  w 30 reg add 'HKLM\SYSTEM\CurrentControlSet\Services\tessarune' /v TessaruneTestMarker /d kept /f
  accepting=$(grep -ac "starting accept loop" "$msi_data/log/tessarune.log")
}
if [ -e "$build/tessarune-upgrade.msi" ]; then
  installed_msi="$build/tessarune-upgrade.msi"
  mark_service
  t=$(date +%s)
  w 300 msiexec /i "$(winepath_of "$build/tessarune-upgrade.msi")" /qn /l*v "$(winepath_of "$work/upgrade.log")"
  upgraded upgrade && pass "upgrade msiexec /i ($(( $(date +%s) - t )) s)" || fail "upgrade: rc $rc"
  upgrade_checks upgrade "$work/upgrade.log"
  ran "$work/upgrade.log" FirewallRuleAdd && ! ran "$work/upgrade.log" FirewallRuleAddRollback &&
    pass "upgrade adds the firewall rule when missing, and its rollback would keep one there before" ||
    fail "upgrade's firewall actions: $(grep -a 'Action start.*Firewall' "$work/upgrade.log" | tr -d '\r')"
fi

t=$(date +%s)
w 300 msiexec /x "$(winepath_of "$installed_msi")" /qn /l*v "$(winepath_of "$work/uninstall.log")"
[ $rc = 0 ] && pass "msiexec /x ($(( $(date +%s) - t )) s)" || fail "msiexec /x: rc $rc"
ran "$work/uninstall.log" FirewallRuleRemove && pass "uninstall removes the firewall rule" ||
  fail "uninstall ran no FirewallRuleRemove"
w 30 sc query tessarune
[ $rc != 0 ] && pass "service removed" || fail "service still there: $(cat "$work/out")"
w 30 reg query 'HKLM\SYSTEM\CurrentControlSet\Services\tessarune'
[ $rc != 0 ] && pass "service key removed" || fail "service key left"
# As after an upgrade, the program Wine's stop did not wait for may still be running: its removal
# is then left for the next boot, which Windows, whose stop waits, does not need.
if [ ! -e "$drive_c/Program Files/tessarune/tessarune.exe" ]; then
  pass "tessarune.exe removed"
elif pending_at_boot | grep -aqxF '\??\C:\Program Files\tessarune\tessarune.exe'; then
  pass "tessarune.exe removed at the next boot (Wine's stop does not wait)"
else
  fail "tessarune.exe left"
fi
[ -e "$msi_data/settings.xml" ] && pass "settings.xml kept (operator data)" || fail "settings.xml removed"
w 30 reg query 'HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\tessarune'
[ $rc != 0 ] && pass "event log source removed" || fail "event log source left: $(cat "$work/out")"
! (exec 3<>"/dev/tcp/127.0.0.1/$zef_port") 2>/dev/null && pass "alarm port closed" || fail "alarm port still open"

# An upgrade from the installer sites run today (test.sh builds it from the last commit before the
# upgrade moved into the transaction): its service runs with the site's settings, which the
# uninstall above left in place, and the upgrade, with the firewall rule turned off, keeps them
# and a running relay.
upgrade_from_previous_msi() {
  local previous="$build/tessarune-previous.msi"
  if [ ! -e "$previous" ]; then
    say "skip  upgrade from the previous MSI: $previous was not built (no git history)"
    return
  fi
  w 300 msiexec /i "$(winepath_of "$previous")" /qn /l*v "$(winepath_of "$work/previous.log")"
  [ $rc = 0 ] && pass "previous MSI installed" || { fail "previous MSI: rc $rc"; return; }
  w 60 sc start tessarune
  wait_state RUNNING 30 || fail "previous MSI's service: $(service_state)"
  mark_service
  t=$(date +%s)
  w 300 msiexec /i "$(winepath_of "$msi")" FIREWALL_RULE=0 /qn /l*v "$(winepath_of "$work/upgrade-previous.log")"
  upgraded "upgrade from the previous MSI" && pass "upgrade from the previous MSI: msiexec /i ($(( $(date +%s) - t )) s)" ||
    fail "upgrade from the previous MSI: rc $rc"
  upgrade_checks "upgrade from the previous MSI" "$work/upgrade-previous.log"
  ! ran "$work/upgrade-previous.log" FirewallRuleAdd && pass "FIREWALL_RULE=0 adds no firewall rule" ||
    fail "FIREWALL_RULE=0 still ran FirewallRuleAdd"
  w 30 reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s
  [ "$(grep -ac 'DisplayName.*REG_SZ *tessarune$' "$work/out")" = 1 ] &&
    pass "upgrade from the previous MSI: one tessarune left installed" ||
    fail "installed after the upgrade: $(grep -a 'DisplayName\|DisplayVersion' "$work/out")"
  w 300 msiexec /x "$(winepath_of "$msi")" /qn /l*v "$(winepath_of "$work/uninstall-previous.log")"
  w 30 sc query tessarune
  [ $rc != 0 ] && pass "upgraded install uninstalls: service removed" || fail "service still there: $(cat "$work/out")"
}
upgrade_from_previous_msi

say "=== Wine service tests: $failures failed, $(( $(date +%s) - started )) s"
[ "$failures" = 0 ]
