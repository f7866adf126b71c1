#!/usr/bin/env bash
# The main job, end to end on this machine: builds tessarune and the two site tools, starts the
# back-end stand-in and tessarune with the example configuration, plays a ZefVX scenario against
# them, edits the definitions while they run, shows what the back end ended up with and the
# service's log, then stops everything.
#   scripts/run.sh          run the scenario, stop everything, exit 0 when all went as expected
#   scripts/run.sh --keep   leave both running afterwards (status page at http://127.0.0.1:7380/)
# Everything it writes goes to ./run (settings, definitions copy, log directory, tool output).
set -euo pipefail
cd "$(dirname "$0")/.."

keep=0
case "${1:-}" in
  "") ;;
  --keep) keep=1 ;;
  -h | --help) sed -n '2,8p' "$0" | cut -c3-; exit 0 ;;
  *) echo "run.sh: unknown option $1 (only --keep)" >&2; exit 2 ;;
esac

zef_port=7300
api_port=7380
status_port=9469
api="http://127.0.0.1:$api_port"
status="http://127.0.0.1:$status_port"
bin="$PWD/build/release"
run_dir="$PWD/run"

if [ -t 1 ]; then bold=$'\033[1m' plain=$'\033[0m'; else bold="" plain=""; fi
step() { printf '\n%s==> %s%s\n' "$bold" "$*" "$plain"; }
fail() { echo "run.sh: $*" >&2; exit 1; }
trap 'echo "run.sh: failed: $BASH_COMMAND (line $LINENO)" >&2' ERR

step "Installing build dependencies (Debian packages)"
bash scripts/install-deps.sh

step "Building tessarune, zefvx-sim and tessarune-backend (Release, build/release)"
mkdir -p "$bin"
if ! { cmake -S . -B "$bin" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSARUNE_TESTS=OFF &&
  cmake --build "$bin" --target tessarune zefvx-sim tessarune-backend; } >"$bin/build.log" 2>&1; then
  tail -n 30 "$bin/build.log" >&2
  fail "the build failed; the whole output is in $bin/build.log"
fi
echo "built into $bin"

# A fresh run directory each time, so the log excerpt and the back end's state are this run's.
port_busy() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
for port in $zef_port $api_port $status_port; do
  if port_busy "$port"; then
    hint=""
    [ -f "$run_dir/pids" ] && hint=" (still running from 'scripts/run.sh --keep'? stop it: kill $(cat "$run_dir/pids"))"
    fail "port $port on 127.0.0.1 is already in use$hint"
  fi
done
rm -rf "$run_dir"
mkdir -p "$run_dir/log"
cp examples/zefdef.xml "$run_dir/zefdef.xml"
# A token of this run only: the example's placeholder never guards anything.
token=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
zef_file_for_sed=$(printf '%s' "$run_dir/zefdef.xml" | sed 's/[#&\\]/\\&/g')
state_file_for_sed=$(printf '%s' "$run_dir/state.json" | sed 's/[#&\\]/\\&/g')
(
  umask 077
  sed -e "s#<ZefFile>.*</ZefFile>#<ZefFile>$zef_file_for_sed</ZefFile>#" \
    -e "s#<BearerToken>.*</BearerToken>#<BearerToken>$token</BearerToken>#" \
    -e "s#<StateFile>.*</StateFile>#<StateFile>$state_file_for_sed</StateFile>#" \
    -e "s#</Settings>#  <AllowedSenders>127.0.0.1 ::1</AllowedSenders>\n  <StatusAddress>127.0.0.1:$status_port</StatusAddress>\n</Settings>#" \
    examples/settings.xml >"$run_dir/settings.xml"
)

backend_pid=""
service_pid=""
# Stops one process by its pid: SIGTERM, then SIGKILL if it has not gone after 5 seconds.
stop_pid() {
  local pid=$1
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
}
cleanup() {
  stop_pid "$service_pid"
  stop_pid "$backend_pid"
}
trap cleanup EXIT
trap 'echo "run.sh: interrupted; stopping what it started" >&2; exit 130' INT
trap 'exit 143' TERM

step "Starting tessarune-backend on $api and tessarune on 127.0.0.1:$zef_port"
# Own sessions, so that with --keep they outlive this terminal; the token goes by environment,
# never on a command line other users can read.
TESSARUNE_BACKEND_TOKEN=$token setsid "$bin/tools/tessarune-backend" --listen "127.0.0.1:$api_port" \
  --service-status "$status" --quiet </dev/null >"$run_dir/backend.out" 2>&1 &
backend_pid=$!
for _ in $(seq 100); do curl -fsS "$api/state" >/dev/null 2>&1 && break; sleep 0.2; done
# What the unit's ExecStartPre= runs, and with --online one read of the back end with the token.
TESSARUNE_CONFIG_FILE="$run_dir/settings.xml" TESSARUNE_LOG_LOCATION="$run_dir/log" \
  "$bin/tessarune" --check-config --online || fail "tessarune --check-config found a fault (above)"
TESSARUNE_CONFIG_FILE="$run_dir/settings.xml" TESSARUNE_LOG_LOCATION="$run_dir/log" \
  setsid "$bin/tessarune" </dev/null >/dev/null 2>"$run_dir/tessarune.err" &
service_pid=$!
echo "$service_pid $backend_pid" >"$run_dir/pids"

log="$run_dir/log/tessarune.log"
# Waits (at most 20 seconds) until the command succeeds; fails when either process has died.
wait_for() {
  local what=$1
  shift
  for _ in $(seq 100); do
    "$@" >/dev/null 2>&1 && return 0
    kill -0 "$backend_pid" 2>/dev/null || { cat "$run_dir/backend.out" >&2; fail "tessarune-backend ended while waiting for $what"; }
    kill -0 "$service_pid" 2>/dev/null || { tail -n 20 "$log" "$run_dir/tessarune.err" >&2 || true; fail "tessarune ended while waiting for $what"; }
    sleep 0.2
  done
  fail "gave up waiting for $what"
}
state() { curl -fsS "$api/state"; }
wait_for "the back end to listen" state
wait_for "tessarune to listen" grep -q "starting accept loop" "$log"
wait_for "tessarune to be ready" curl -fsS "$status/health/ready"
wait_for "the start-up mirror of zefdef.xml" \
  bash -c "curl -fsS '$api/state' | jq -e '.locations | length == 3' "
echo "both listen; the back end mirrors zefdef.xml: $(state | jq -r '[.locations[] | "\(.custom_id) \(.name)"] | join(", ")')"

sim() { "$bin/tools/zefvx-sim" "127.0.0.1:$zef_port" "$@" || fail "zefvx-sim: a reply was missing or wrong (see above)"; }

step "ZefVX: a watchdog kick (5 minutes), an alarm of a defined category (location 12, alarm 3, no text)"
sim --watchdog 5 '[ZEF RCVALARM,12,3,T]'

step "ZefVX: an alarm of a category zefdef.xml does not define (location 20, alarm 7, no text)"
sim '[ZEF RCVALARM,20,7,T]'

step "ZefVX: two active alarms of the grouped category 12/4 (GroupDelay 30)"
sim '[ZEF RCVALARM,12,4,T,1,Zone 1]' '[ZEF RCVALARM,12,4,T,1,Zone 2]'
echo "active on the back end: $(state | jq -r '[.active_alarms[].name] | join(", ")')"

step "ZefVX: one recover for 12/4 restores both"
sim '[ZEF RCVALARM,12,4,R,1,Hersteld]'
echo "active on the back end: $(state | jq -r '[.active_alarms[].name] | join(", ") | if . == "" then "none" else . end')"

step "ZefVX: a segment tessarune cannot decode (logged, never answered)"
sim --no-reply '[ZEF WD x'

step "Editing run/zefdef.xml while tessarune runs: rename location 12, add location 30, remove alarm 20/1"
sed -i -e 's#Name="Hal 2"#Name="Hal 2 oost"#' \
  -e '/<Alarm><Code>1<\/Code><Name>Deur open<\/Name><\/Alarm>/d' \
  -e 's#</ZefDefs>#  <Location Code="30" Name="Magazijn">\n    <Alarm Code="1" Name="Rookmelder"/>\n  </Location>\n</ZefDefs>#' \
  "$run_dir/zefdef.xml"
followed='([.locations[] | select(.custom_id == "12") | .name] == ["Hal 2 oost"])
  and any(.locations[]; .custom_id == "30")
  and (any(.categories[]; .location_custom_id == "20" and .topic == "1") | not)'
wait_for "the back end to follow the edit" bash -c "curl -fsS '$api/state' | jq -e '$followed'"
echo "the back end follows without a restart"
sim '[ZEF RCVALARM,30,1,T]'

step "The back end's state ($api/state)"
state | jq -r '
  def yesno: if . then "yes" else "no" end;
  "Locations:",
  (.locations[] | "  \(.custom_id)\t\(.name)"),
  "Categories (location/topic):",
  (.categories[] | "  \(.location_custom_id)/\(.topic)\t\(.name)"),
  "Alarm events (value, location/topic, name, unique_id):",
  (.events[] | "  \(.alarm_value)\t\(.location_custom_id)/\(.category_topic)\t\(.name)\t\(.unique_id)"),
  "Active alarms: \([.active_alarms[].name] | if length == 0 then "none" else join(", ") end)",
  "Watchdog: last kick \(.watchdog.last_kick), next within \(.watchdog.next_kick_before_secs) s, late: \(.watchdog.late | yesno)"'

step "Excerpt of run/log/tessarune.log (times shortened, long lines cut)"
# Only the first line of each record: the definitions dumps span many lines.
tr -d '\r' <"$log" |
  grep -E ' - (Step [0-9]/7|Received from ZefVX|Failed to decode|Updating zefdefs|Rest API |location id=|Ignoring)' |
  grep -vE ' - Rest API [a-z]+ success$' |
  sed -E 's/^[0-9-]+T([0-9:]+\.[0-9]{3})[0-9]*[^ ]* /\1 /' | cut -c 1-130 | tail -n 45

step "tessarune's status listener ($status): readiness and a few metrics"
echo "GET /health/ready: $(curl -sS "$status/health/ready" | jq -c .)"
curl -fsS "$status/metrics" |
  grep -E '^tessarune_(connections_accepted_total|segments_(received|undecodable)_total|replies_total|backend_calls_total\{operation="(post_alarm|kick_watchdog)"|definitions_updates_total|reply_duration_seconds_count)' |
  grep -v ' 0$'

if [ "$keep" -eq 1 ]; then
  trap - EXIT
  step "Both keep running"
  echo "status page:  $api/   (JSON: $api/state)"
  echo "tessarune:    $status/health/ready   $status/metrics"
  echo "ZefVX port:   127.0.0.1:$zef_port   e.g. $bin/tools/zefvx-sim 127.0.0.1:$zef_port '[ZEF RCVALARM,12,3,T]'"
  echo "service log:  $log"
  echo "stop them:    kill $service_pid $backend_pid"
  exit 0
fi

step "Stopping tessarune (SIGTERM) and the back end"
kill -TERM "$service_pid"
status=0
wait "$service_pid" || status=$?
service_pid=""
[ "$status" -eq 0 ] || fail "tessarune exited with status $status after SIGTERM (expected 0)"
tail -n 1 "$log" | tr -d '\r'
stop_pid "$backend_pid"
wait "$backend_pid" 2>/dev/null || true
backend_pid=""
rm -f "$run_dir/pids"
echo "done: tessarune stopped with exit status 0"
