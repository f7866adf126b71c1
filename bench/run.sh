#!/usr/bin/env bash
# Benchmarks tessarune and prints one table: relay throughput and definitions mirror against a
# bare libcurl loop, memory per idle connection, and the micro-benchmarks. Not part of the tests.
#
#   bench/run.sh [--pairs P] [--alarms N] [--grouped G] [--connections C] [--locations L]
#                [--per-location A] [--relay-only] [--compare TESSARUNE]
#
# Builds a Release tree in build/bench ($BENCH_BUILD_DIR to use another), installs nginx from
# Debian when missing, and runs everything on 127.0.0.1 in a temporary directory at a raised
# priority: nginx as the fast back end, tessarune with its log in a file and standard output to
# /dev/null, as in production. The sides of each ratio run in turn, P rounds of them, so that
# drift of the machine's speed hits all alike; the table shows the median of the per-round ratios
# and, in brackets, the lowest and highest round. --relay-only stops after the relay rows;
# --compare runs another tessarune binary (an earlier build, say) in the same relay rounds, with
# rows of its own, so that a change is measured against its predecessor in one run. The grouped
# rows relay G segments (default 1000): with a StateFile each one waits for the disk.
# Progress goes to standard error, the table to standard output.
set -euo pipefail

pairs=7
alarms=20000
grouped=1000
connections=10000
locations=1000
per_location=10
relay_only=0
compare=""
while [ $# -gt 0 ]; do
  case "$1" in
    --pairs) pairs=$2; shift 2 ;;
    --alarms) alarms=$2; shift 2 ;;
    --grouped) grouped=$2; shift 2 ;;
    --connections) connections=$2; shift 2 ;;
    --locations) locations=$2; shift 2 ;;
    --per-location) per_location=$2; shift 2 ;;
    --relay-only) relay_only=1; shift ;;
    --compare) compare=$(realpath "$2"); shift 2 ;;
    -h|--help) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench/run.sh: unknown argument $1 (try --help)" >&2; exit 2 ;;
  esac
done

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
say() { echo "bench: $*" >&2; }
die() { echo "bench: $*" >&2; exit 1; }

# --- Dependencies and build ---------------------------------------------------------------------

# Progress only: standard output carries the table.
scripts/install-deps.sh nginx >&2
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

bin=${BENCH_BUILD_DIR:-build/bench}
targets=(tessarune bare-curl-loop bare-relay zefvx-load)
[ "$relay_only" = 1 ] || targets+=(micro-bench sync-bench)
mkdir -p "$bin"
say "building in $bin (log: $bin/build.log)"
if ! { cmake -S . -B "$bin" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSARUNE_BENCH=ON \
         -DTESSARUNE_TESTS=OFF -DTESSARUNE_TOOLS=OFF &&
       cmake --build "$bin" --target "${targets[@]}"
     } >"$bin/build.log" 2>&1; then
  tail -30 "$bin/build.log" >&2
  die "build failed"
fi
tessarune=$root/$bin/tessarune
load=$root/$bin/bench/zefvx-load
bare=$root/$bin/bench/bare-curl-loop
bare_relay=$root/$bin/bench/bare-relay
syncb=$root/$bin/bench/sync-bench
micro=$root/$bin/bench/micro-bench

# --- Processes ----------------------------------------------------------------------------------

# On a machine shared with builds, a higher priority for this shell and so for every process it
# starts (both sides of each ratio alike) keeps the figures from following the neighbours' load.
# Without the right to raise it, the run goes on at the usual priority.
renice -n -10 -p $$ >/dev/null 2>&1 || say "running at normal priority"

# shellcheck source=bench/common.sh
source "$root/bench/common.sh"
make_work_dir tessarune-bench

token=bench-token
nginx_port=$(free_port)
api=http://127.0.0.1:$nginx_port/api
mkdir -p "$work/nginx"
# Every write is answered 200 at once; the two lists are empty, so a mirror creates everything.
cat >"$work/nginx/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  keepalive_requests 100000000;
  keepalive_timeout 600s;
  default_type application/json;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /api/Locations { return 200 '{"locations":[]}'; }
    location = /api/Categories { return 200 '{"categories":[]}'; }
    location / { return 200; }
  }
}
EOF
"$nginx_bin" -e "$work/nginx/error.log" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
started+=($!)
echo "GET /Locations" >"$work/probe.req"
wait_for "'$bare' '$api' '$token' '$work/probe.req' >/dev/null 2>&1" 10 || die "nginx did not start"

# Starts tessarune (or the binary $5, when not empty) with its own settings in directory $1
# (listening on port $2) and the definitions file $3, and with $6 as its StateFile when given;
# sets tess_pid. Waits until the start-up mirror has made its $4 posts.
start_tessarune() {
  local dir=$1 port=$2 zefdef=$3 posts=$4 binary=${5:-$tessarune} state=""
  [ -z "${6:-}" ] || state="  <StateFile>$6</StateFile>"
  mkdir -p "$dir"
  cat >"$dir/settings.xml" <<EOF
<Settings>
  <ServerAddress>127.0.0.1:$port</ServerAddress>
  <RestApiUrl>$api</RestApiUrl>
  <BearerToken>$token</BearerToken>
  <ZefFile>$zefdef</ZefFile>
$state
</Settings>
EOF
  TESSARUNE_CONFIG_FILE=$dir/settings.xml TESSARUNE_LOG_LOCATION=$dir/log \
    "$binary" >/dev/null 2>"$dir/stderr" &
  tess_pid=$!
  started+=("$tess_pid")
  wait_for "[ \$(count 'Rest API post success' '$dir/log/tessarune.log') -ge $posts ]" 20 ||
    die "tessarune did not finish its start-up mirror (see $dir)"
}

stop_tessarune() {
  kill -TERM "$tess_pid"
  local status=0
  wait "$tess_pid" || status=$?
  [ "$status" -eq 0 ] || die "tessarune exited with status $status"
}

# Prints "median min max" of the numbers on standard input.
stats() {
  sort -g | awk '{ v[NR] = $1 } END {
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%s %s %s\n", m, v[1], v[NR] }'
}

# The value of key $1 in "key=value key=value" lines.
field() { tr ' ' '\n' | sed -n "s/^$1=//p"; }


# CPU seconds process $1 has used so far (all its threads).
cpu_of() { awk -v tck="$(getconf CLK_TCK)" '{ printf "%.2f\n", ($14 + $15) / tck }' "/proc/$1/stat"; }

# Table cells: the ratios' median [lowest..highest]; the median of seconds; a rate; the
# microseconds per request of median seconds $2... over $1 requests.
ratio_cell() {
  read -r m lo hi < <(printf '%s\n' "$@" | stats)
  printf '%.2f [%.2f..%.2f]' "$m" "$lo" "$hi"
}
median() { printf '%s\n' "$@" | stats | cut -d' ' -f1; }
rate() { printf "%.0f/s" "$(echo "$1 / $2" | bc -l)"; }
per_request() { local n=$1; shift; printf "%.0f us" "$(echo "$(median "$@") * 1000000 / $n" | bc -l)"; }

# --- Relay throughput ---------------------------------------------------------------------------

# Three ways to make the same alarm posts: the bare libcurl loop (no ZefVX side at all), the bare
# relay (the same three-process road as tessarune, blocking, no decoding and no log) and
# tessarune. Both relays are driven pipelined (all segments written at once) and sequentially
# (each segment after the previous reply). Every round runs all five in turn, in an order that
# reverses from round to round, and each ratio is taken within its round.
say "relay: $alarms alarms, pipelined and sequential, and $grouped grouped segments, $pairs rounds"
cat >"$work/relay-zefdef.xml" <<'EOF'
<?xml version="1.0" encoding="utf-8"?>
<ZefDefs>
  <Location Code="12" Name="Hal 2">
    <Alarm Code="3" Name="Brandmelding"/>
  </Location>
</ZefDefs>
EOF
relay_port=$(free_port)
# Location 12 and the built-in 9999, category 3 and the built-in 8 and 9.
sides="tp rp b rs ts gp sp gb"
if [ -n "$compare" ]; then
  compare_port=$(free_port)
  start_tessarune "$work/compare" "$compare_port" "$work/relay-zefdef.xml" 5 "$compare"
  compare_pid=$tess_pid
  sides="tp cp rp b rs cs ts gp sp gb"
fi
# Grouped alarms: an active alarm and its recover, pipelined, through a tessarune that keeps its
# groups in memory only (g) and one that keeps them in a StateFile as well (s), against the bare
# loop making the same two posts (gb). Every segment changes the group store, so the state file
# is written (and flushed to the disk) once per segment; an alarm of a category that is not
# grouped never writes it.
sed 's#<Alarm Code="3" Name="Brandmelding"/>#&\n    <Alarm Code="4" Name="Inbraak" GroupDelay="30"/>#' \
  "$work/relay-zefdef.xml" >"$work/grouped-zefdef.xml"
grouped_port=$(free_port)
start_tessarune "$work/grouped" "$grouped_port" "$work/grouped-zefdef.xml" 6
grouped_pid=$tess_pid
stated_port=$(free_port)
start_tessarune "$work/stated" "$stated_port" "$work/grouped-zefdef.xml" 6 "" \
  "$work/stated/state.json"
stated_pid=$tess_pid
start_tessarune "$work/relay" "$relay_port" "$work/relay-zefdef.xml" 5
segment='[ZEF RCVALARM,12,3,T,1,Brand hal 2]'
# The exact request tessarune makes for that segment, for the bare loop and the bare relay.
echo 'POST /Categories/Alarm {"alarm_value":true,"category_topic":"3","location_custom_id":"12","message":"Brand hal 2","name":"Brand hal 2","unique_id":"12Brand_hal_2"}' \
  >"$work/alarm.req"
grouped_pairs=$((grouped / 2))
grouped_segment=$'[ZEF RCVALARM,12,4,T,1,Zone 1]\r[ZEF RCVALARM,12,4,R]'
{
  echo 'POST /Categories/Alarm {"alarm_value":true,"category_topic":"4","location_custom_id":"12","message":"Zone 1","name":"Zone 1","unique_id":"12Zone_1"}'
  echo 'POST /Categories/Alarm {"alarm_value":false,"category_topic":"4","location_custom_id":"12","message":"Zone 1","name":"Zone 1","unique_id":"12Zone_1"}'
} >"$work/grouped.req"
bare_relay_port=$(free_port)
"$bare_relay" "127.0.0.1:$bare_relay_port" "$api" "$token" "$work/alarm.req" \
  >"$work/bare-relay.out" &
bare_relay_pid=$!
started+=("$bare_relay_pid")
wait_for "grep -q listening '$work/bare-relay.out'" 10 || die "the bare relay did not start"

# Each prints "<wall seconds> <CPU seconds of the relaying process>".
# run_relay MODE PORT PID COUNT, MODE being pipeline or sequential.
run_relay() {
  local out cpu_before
  cpu_before=$(cpu_of "$3")
  out=$("$load" "$1" "127.0.0.1:$2" "${5:-$segment}" "$4") ||
    die "relay ($1, port $2): not every reply was OK ($out)"
  echo "$(echo "$out" | field seconds) $(echo "$(cpu_of "$3") - $cpu_before" | bc)"
}
run_bare_alarms() {
  local out
  out=$("$bare" --repeat "$1" "$api" "$token" "${2:-$work/alarm.req}") ||
    die "bare loop failed ($out)"
  echo "$(echo "$out" | field seconds) $(echo "$out" | field cpu_seconds)"
}
# The sides of a round: tessarune (t), the compared binary (c) and the bare relay (r), pipelined
# (p) and sequential (s), and the bare loop (b).
run_side() {
  case "$1" in
    tp) run_relay pipeline "$relay_port" "$tess_pid" "$alarms" ;;
    ts) run_relay sequential "$relay_port" "$tess_pid" "$alarms" ;;
    cp) run_relay pipeline "$compare_port" "$compare_pid" "$alarms" ;;
    cs) run_relay sequential "$compare_port" "$compare_pid" "$alarms" ;;
    rp) run_relay pipeline "$bare_relay_port" "$bare_relay_pid" "$alarms" ;;
    rs) run_relay sequential "$bare_relay_port" "$bare_relay_pid" "$alarms" ;;
    b) run_bare_alarms "$alarms" ;;
    gp) run_relay pipeline "$grouped_port" "$grouped_pid" "$grouped_pairs" "$grouped_segment" ;;
    sp) run_relay pipeline "$stated_port" "$stated_pid" "$grouped_pairs" "$grouped_segment" ;;
    gb) run_bare_alarms "$grouped_pairs" "$work/grouped.req" ;;
  esac
}

# Warm-up: connections, caches, allocator.
for mode in pipeline sequential; do
  run_relay "$mode" "$relay_port" "$tess_pid" 1000 >/dev/null
  [ -z "$compare" ] || run_relay "$mode" "$compare_port" "$compare_pid" 1000 >/dev/null
  run_relay "$mode" "$bare_relay_port" "$bare_relay_pid" 1000 >/dev/null
done
run_bare_alarms 1000 >/dev/null
run_relay pipeline "$grouped_port" "$grouped_pid" 50 "$grouped_segment" >/dev/null
run_relay pipeline "$stated_port" "$stated_pid" 50 "$grouped_segment" >/dev/null
run_bare_alarms 50 "$work/grouped.req" >/dev/null

# Seconds of every round per side, and the per-round ratios.
declare -A wall cpu
relay_ratios=()
shape_p=()
shape_s=()
own_p=()
own_s=()
compare_p=()
compare_s=()
grouped_ratios=()
stated_ratios=()
state_costs=()
ratio() { echo "$1 / $2" | bc -l; }
for i in $(seq 1 "$pairs"); do
  order=$sides
  [ $((i % 2)) -eq 1 ] || order=$(echo "$sides" | tr ' ' '\n' | tac | tr '\n' ' ')
  declare -A w=() c=()
  for side in $order; do
    read -r "w[$side]" "c[$side]" <<<"$(run_side "$side")"
    wall[$side]+="${w[$side]} "
    cpu[$side]+="${c[$side]} "
  done
  relay_ratios+=("$(ratio "${w[b]}" "${w[tp]}")")
  shape_p+=("$(ratio "${w[b]}" "${w[rp]}")")
  shape_s+=("$(ratio "${w[b]}" "${w[rs]}")")
  own_p+=("$(ratio "${w[rp]}" "${w[tp]}")")
  own_s+=("$(ratio "${w[rs]}" "${w[ts]}")")
  grouped_ratios+=("$(ratio "${w[gb]}" "${w[gp]}")")
  stated_ratios+=("$(ratio "${w[gb]}" "${w[sp]}")")
  state_costs+=("$(ratio "${w[gp]}" "${w[sp]}")")
  if [ -n "$compare" ]; then
    compare_p+=("$(ratio "${w[rp]}" "${w[cp]}")")
    compare_s+=("$(ratio "${w[rs]}" "${w[cs]}")")
    say "  round $i: compared build pipelined ${w[cp]} s (${c[cp]} s CPU), sequential ${w[cs]} s" \
      "(${c[cs]} s CPU)"
  fi
  say "  round $i: pipelined tessarune ${w[tp]} s (${c[tp]} s CPU), bare relay ${w[rp]} s" \
    "(${c[rp]} s CPU); sequential tessarune ${w[ts]} s (${c[ts]} s CPU), bare relay" \
    "${w[rs]} s (${c[rs]} s CPU); bare loop ${w[b]} s (${c[b]} s CPU)"
  say "  round $i: grouped tessarune ${w[gp]} s (${c[gp]} s CPU), with StateFile ${w[sp]} s" \
    "(${c[sp]} s CPU); bare loop ${w[gb]} s (${c[gb]} s CPU)"
done
stop_tessarune
for tess_pid in "$grouped_pid" "$stated_pid"; do stop_tessarune; done
if [ -n "$compare" ]; then
  tess_pid=$compare_pid
  stop_tessarune
fi
kill -TERM "$bare_relay_pid"
wait "$bare_relay_pid" 2>/dev/null || true

echo "| Benchmark | Result | Target | Detail |"
echo "|---|---|---|---|"
# Extra microseconds per alarm of side $1 over side $2 (medians), over $3 alarms (default all).
extra() { printf "%+.0f us" "$(echo "($(median ${wall[$1]}) - $(median ${wall[$2]})) * 1000000 / ${3:-$alarms}" | bc -l)"; }
printf '| Relay throughput, tessarune/bare loop | %s | >= 0.90 | %s alarms pipelined on one connection, every reply OK; tessarune %s, bare libcurl %s; CPU per request %s vs %s (medians) |\n' \
  "$(ratio_cell "${relay_ratios[@]}")" "$alarms" \
  "$(rate "$alarms" "$(median ${wall[tp]})")" "$(rate "$alarms" "$(median ${wall[b]})")" \
  "$(per_request "$alarms" ${cpu[tp]})" "$(per_request "$alarms" ${cpu[b]})"
printf '| Relay, grouped alarms, tessarune/bare loop | %s | - | %s active alarms and their recovers pipelined, the groups in memory only; tessarune %s, bare libcurl %s (medians) |\n' \
  "$(ratio_cell "${grouped_ratios[@]}")" "$grouped_pairs" \
  "$(rate "$grouped" "$(median ${wall[gp]})")" "$(rate "$grouped" "$(median ${wall[gb]})")"
printf '| Relay, grouped alarms with StateFile, tessarune/bare loop | %s | - | the same, every segment also writing the state file (temp file, fsync, rename, fsync of its directory); tessarune %s; %s per alarm over the groups in memory; CPU per request %s vs %s (medians) |\n' \
  "$(ratio_cell "${stated_ratios[@]}")" "$(rate "$grouped" "$(median ${wall[sp]})")" \
  "$(extra sp gp "$grouped")" "$(per_request "$grouped" ${cpu[sp]})" \
  "$(per_request "$grouped" ${cpu[gp]})"
printf '| State file cost, grouped in memory/with StateFile | %s | - | the relay speed kept when every group change is written to %s; alarms of categories that are not grouped write nothing |\n' \
  "$(ratio_cell "${state_costs[@]}")" "$(df --output=source "$work" | tail -1)"
for mode in p s; do
  [ $mode = p ] && name=pipelined || name=sequential
  [ $mode = p ] && shape=("${shape_p[@]}") || shape=("${shape_s[@]}")
  [ $mode = p ] && own=("${own_p[@]}") || own=("${own_s[@]}")
  printf '| Relay shape, bare relay/bare loop, %s | %s | - | the price of a ZefVX peer in the road; bare relay %s, bare libcurl %s; %s per alarm; CPU per request %s vs %s (medians) |\n' \
    "$name" "$(ratio_cell "${shape[@]}")" \
    "$(rate "$alarms" "$(median ${wall[r$mode]})")" "$(rate "$alarms" "$(median ${wall[b]})")" \
    "$(extra "r$mode" b)" "$(per_request "$alarms" ${cpu[r$mode]})" "$(per_request "$alarms" ${cpu[b]})"
  printf '| Relay overhead, tessarune/bare relay, %s | %s | >= 0.90 | tessarune %s, bare relay %s; %s per alarm; CPU per request %s vs %s (medians) |\n' \
    "$name" "$(ratio_cell "${own[@]}")" \
    "$(rate "$alarms" "$(median ${wall[t$mode]})")" "$(rate "$alarms" "$(median ${wall[r$mode]})")" \
    "$(extra "t$mode" "r$mode")" "$(per_request "$alarms" ${cpu[t$mode]})" "$(per_request "$alarms" ${cpu[r$mode]})"
  [ -n "$compare" ] || continue
  [ $mode = p ] && other=("${compare_p[@]}") || other=("${compare_s[@]}")
  printf '| Relay overhead, compared build/bare relay, %s | %s | - | %s: %s, bare relay %s; %s per alarm; CPU per request %s vs %s (medians) |\n' \
    "$name" "$(ratio_cell "${other[@]}")" "$compare" \
    "$(rate "$alarms" "$(median ${wall[c$mode]})")" "$(rate "$alarms" "$(median ${wall[r$mode]})")" \
    "$(extra "c$mode" "r$mode")" "$(per_request "$alarms" ${cpu[c$mode]})" "$(per_request "$alarms" ${cpu[r$mode]})"
done
if [ "$relay_only" = 1 ]; then
  say "rounds run in turn (odd rounds tessarune first); brackets hold the lowest and highest round"
  exit 0
fi

# --- Memory per idle connection -----------------------------------------------------------------

say "memory: $connections idle connections"
limit=$(ulimit -Hn)
[ "$limit" = unlimited ] && limit=$((connections + 1024))
[ "$limit" -ge $((connections + 256)) ] ||
  die "the open-files limit ($limit) is too low for $connections connections"
ulimit -n "$limit"
memory_port=$(free_port)
start_tessarune "$work/memory" "$memory_port" "$work/relay-zefdef.xml" 5
rss() { awk '/^VmRSS:/ { print $2 }' "/proc/$tess_pid/status"; }
rss_before=$(rss)
"$load" idle "127.0.0.1:$memory_port" "$connections" 300 >"$work/idle.out" &
idle_pid=$!
started+=("$idle_pid")
wait_for "[ \$(count 'New client' '$work/memory/log/tessarune.log') -ge $connections ]" 120 ||
  die "tessarune did not log $connections connections"
# Settled once two readings a second apart agree.
rss_after=$(rss)
for _ in $(seq 1 10); do
  sleep 1
  now=$(rss)
  [ "$now" -eq "$rss_after" ] && break
  rss_after=$now
done
kill -TERM "$idle_pid"
wait "$idle_pid" || true
grep -q "connected=$connections" "$work/idle.out" || die "memory: not all connections were made"
stop_tessarune
per_connection=$(echo "($rss_after - $rss_before) / $connections" | bc -l)

# --- Definitions mirror -------------------------------------------------------------------------

say "definitions mirror: $locations locations x $per_location alarms, $pairs pairs"
"$syncb" zefdef "$locations" "$per_location" >"$work/sync-zefdef.xml"
"$syncb" requests "$work/sync-zefdef.xml" >"$work/sync.req"
requests=$(wc -l <"$work/sync.req")

# Each prints "<wall seconds> <CPU seconds>".
run_sync() {
  local dir=$work/sync-log-$1 out
  rm -rf "$dir"
  out=$(TESSARUNE_LOG_LOCATION=$dir "$syncb" run "$api" "$token" "$work/sync-zefdef.xml" \
          2>&1 >/dev/null) || die "definitions mirror failed ($out)"
  local posts
  posts=$(cat "$dir"/tessarune*.log* | grep -c 'Rest API post success' || true)
  [ "$posts" -eq $((requests - 2)) ] || die "definitions mirror made $posts of $((requests - 2)) posts"
  rm -rf "$dir"
  echo "$(echo "$out" | field seconds) $(echo "$out" | field cpu_seconds)"
}
run_bare_sync() {
  local out
  out=$("$bare" "$api" "$token" "$work/sync.req") || die "bare loop failed ($out)"
  echo "$(echo "$out" | field seconds) $(echo "$out" | field cpu_seconds)"
}

run_sync warm-up >/dev/null
run_bare_sync >/dev/null
sync_ratios=()
sync_t=()
sync_b=()
sync_tc=()
sync_bc=()
for i in $(seq 1 "$pairs"); do
  if [ $((i % 2)) -eq 1 ]; then
    t_run=$(run_sync "$i"); b_run=$(run_bare_sync)
  else
    b_run=$(run_bare_sync); t_run=$(run_sync "$i")
  fi
  read -r t tc <<<"$t_run"; read -r b bc <<<"$b_run"
  sync_t+=("$t"); sync_b+=("$b"); sync_tc+=("$tc"); sync_bc+=("$bc")
  sync_ratios+=("$(echo "$b / $t" | bc -l)")
  say "  pair $i: tessarune $t s ($tc s CPU), bare $b s ($bc s CPU)"
done

# --- Micro-benchmarks ---------------------------------------------------------------------------

say "micro-benchmarks"
"$micro" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_format=json >"$work/micro.json" 2>/dev/null

# --- The table ----------------------------------------------------------------------------------

printf '| Definitions mirror, tessarune/bare | %s | >= 0.90 | %s requests (%s locations x %s alarms); tessarune %.2f s, bare libcurl %.2f s; CPU per request %s vs %s (medians) |\n' \
  "$(ratio_cell "${sync_ratios[@]}")" "$requests" "$locations" "$per_location" \
  "$(median "${sync_t[@]}")" "$(median "${sync_b[@]}")" \
  "$(per_request "$requests" "${sync_tc[@]}")" "$(per_request "$requests" "${sync_bc[@]}")"
printf '| Memory per idle connection | %.2f KiB | <= 4 KiB | %s connections; VmRSS %.1f -> %.1f MiB |\n' \
  "$per_connection" "$connections" "$(echo "$rss_before / 1024" | bc -l)" \
  "$(echo "$rss_after / 1024" | bc -l)"
jq -r '.benchmarks[] | select(.aggregate_name == "median") |
  "| \(.run_name) | \(.cpu_time | floor) ns | - | CPU time per call, median of 5 repetitions |"' \
  "$work/micro.json"
say "rounds run in turn (odd rounds tessarune first); brackets hold the lowest and highest round"
