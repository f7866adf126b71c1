#!/usr/bin/env bash
# An alarm's reply time while tessarune mirrors a large definitions file into a slow back end,
# beside the same figure with no mirror under way. Not part of the tests.
#
#   bench/alarm_latency.sh [--locations L] [--per-location A] [--alarms N] [--interval MS]
#                          [--backend-ms MS]
#
# Builds a Release tree in build/bench-latency ($BENCH_LATENCY_BUILD_DIR to use another) and runs
# on 127.0.0.1 in a temporary directory: tessarune-backend answers every create and every alarm
# after --backend-ms (default 25) milliseconds, as a real back end over a LAN or the internet
# does; tessarune logs to a file with standard output to /dev/null, as in production. A ZefVX
# stand-in sends N alarms (default 100) one at a time, each --interval ms (default 100) after the
# previous reply, and times each from its send to its reply:
#   - "during a mirror": right after the start, while the start-up mirror creates the L
#     locations of A alarms each (default 1000 x 2: about 3,000 requests);
#   - "no mirror": with a definitions file the back end already matches.
# Progress goes to standard error, the table to standard output.
set -euo pipefail

locations=1000
per_location=2
alarms=100
interval=100
backend_ms=25
while [ $# -gt 0 ]; do
  case "$1" in
    --locations) locations=$2; shift 2 ;;
    --per-location) per_location=$2; shift 2 ;;
    --alarms) alarms=$2; shift 2 ;;
    --interval) interval=$2; shift 2 ;;
    --backend-ms) backend_ms=$2; shift 2 ;;
    -h|--help) sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench/alarm_latency.sh: unknown argument $1 (try --help)" >&2; exit 2 ;;
  esac
done

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
say() { echo "bench: $*" >&2; }
die() { echo "bench: $*" >&2; exit 1; }

bin=${BENCH_LATENCY_BUILD_DIR:-build/bench-latency}
mkdir -p "$bin"
say "building in $bin (log: $bin/build.log)"
if ! { cmake -S . -B "$bin" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSARUNE_BENCH=ON \
         -DTESSARUNE_TESTS=OFF -DTESSARUNE_TOOLS=ON &&
       cmake --build "$bin" --target tessarune tessarune-backend zefvx-load
     } >"$bin/build.log" 2>&1; then
  tail -30 "$bin/build.log" >&2
  die "build failed"
fi
tessarune=$root/$bin/tessarune
backend=$(find "$root/$bin" -name tessarune-backend -type f -perm -u+x | head -n 1)
load=$root/$bin/bench/zefvx-load

# shellcheck source=bench/common.sh
source "$root/bench/common.sh"
make_work_dir tessarune-latency

token=bench-token
zef=$work/zefdef.xml
{
  echo "<ZefDefs>"
  for l in $(seq 1 "$locations"); do
    printf '<Location Code="%d" Name="Location %d">' "$l" "$l"
    for a in $(seq 1 "$per_location"); do printf '<Alarm Code="%d" Name="Alarm %d"/>' "$a" "$a"; done
    echo "</Location>"
  done
  # The alarms' own location, apart from the numbered ones.
  echo "<Location Code=\"100000\" Name=\"Hal\"><Alarm Code=\"3\" Name=\"Brand\"/></Location>"
  echo "</ZefDefs>"
} >"$zef"

# One back end for both rows: the first run's mirror fills it, so the second finds nothing to do.
backend_port=$(free_port)
api=http://127.0.0.1:$backend_port/api
"$backend" --listen "127.0.0.1:$backend_port" --token "$token" --quiet \
  --delay "POST:/api/Locations=$backend_ms" --delay "POST:/api/Categories=$backend_ms" \
  --delay "PUT:/api/Locations=$backend_ms" --delay "POST:/api/Categories/Alarm=$backend_ms" \
  >"$work/backend.out" 2>&1 &
started+=($!)
wait_for "curl -fs -o /dev/null -H 'Authorization: Bearer $token' '$api/Locations'" 10 ||
  die "tessarune-backend did not start"

# Runs tessarune in $1, sends the alarms while its start-up mirror runs, prints the figures line.
run_row() {
  local dir=$work/$1 port
  port=$(free_port)
  mkdir -p "$dir"
  cat >"$dir/settings.xml" <<EOF
<Settings>
  <ServerAddress>127.0.0.1:$port</ServerAddress>
  <RestApiUrl>$api</RestApiUrl>
  <BearerToken>$token</BearerToken>
  <ZefFile>$zef</ZefFile>
</Settings>
EOF
  TESSARUNE_CONFIG_FILE=$dir/settings.xml TESSARUNE_LOG_LOCATION=$dir/log \
    "$tessarune" >/dev/null 2>"$dir/stderr" &
  local pid=$!
  started+=("$pid")
  wait_for "[ \$(count 'new zefdefs: ' '$dir/log/tessarune.log') -ge 1 ]" 30 ||
    die "tessarune did not load its definitions (see $dir)"
  "$load" paced "127.0.0.1:$port" "[ZEF RCVALARM,100000,3,T]" "$alarms" "$interval" >"$dir/load.out" ||
    die "not every alarm got an OK (see $dir/load.out)"
  # Every alarm was sent while the mirror was still making requests, or the row says so.
  local mirrored
  mirrored=$(count 'Rest API post success' "$dir/log/tessarune.log")
  echo "$(sed -n 's/^reply_ms //p' "$dir/load.out") mirror_requests_so_far=$mirrored"
  if [ "$1" = during ]; then
    # The rest of the mirror, so that the second row's back end already matches the file.
    local due=$((locations * (per_location + 1) + 5))
    wait_for "[ \$(count 'Rest API post success' '$dir/log/tessarune.log') -ge $due ]" 600 ||
      die "the mirror did not finish (see $dir)"
  fi
  kill -TERM "$pid"
  wait "$pid" || die "tessarune exited with status $?"
}

say "during a mirror of about $((locations * (per_location + 1))) requests at ${backend_ms} ms each"
during=$(run_row during)
say "no mirror"
quiet=$(run_row quiet)

printf '%-18s %s\n' "alarm reply time" "(ms: median p99 max; $alarms alarms, ${backend_ms} ms back end)"
printf '%-18s %s\n' "during a mirror" "$during"
printf '%-18s %s\n' "no mirror" "$quiet"
