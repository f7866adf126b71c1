#!/usr/bin/env bash
# The Wine phase of the Windows tests, against the same suites the Linux build runs:
#  1. the unit tests as a Windows program (CTest runs it through wine, the toolchain's emulator,
#     as three shards at once), with a TLS server on the Linux side whose self-signed
#     certificate must be refused;
#  2. the end-to-end suite of the Linux build (its test program, run by CTest in LINUX_BUILD_DIR)
#     against tessarune.exe: TESSARUNE_E2E_WINDOWS_EXE makes the launcher `wine tessarune.exe
#     --console` with Windows paths, and the stop the console's Ctrl+C;
#  3. the soak suite the same way, alone (its loads measure the service, not the machine);
#  4. tests/windows/service_test.sh: the service under Wine's service control manager, and the MSI.
# 1, 2 and 4 run at once, then 3: the unit tests and the service test listen on ports the system
# picks, the end-to-end suite on ports it picks below the system's range (harness.cpp,
# free_port). Each part has a fresh WINEPREFIX inside the build folder and its own wineserver,
# started with `wineserver -p` for the part's lifetime and ended with `wineserver -k`. Results:
# wine-unit/results-N.xml (Google Test's report of each shard), wine-e2e/e2e.xml and soak.xml
# (CTest's), service-test.log; test.sh reads them for its summary.
#
#   tests/windows/run.sh WINDOWS_BUILD_DIR LINUX_BUILD_DIR
set -uo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="$(realpath "$1")"
linux="$(realpath "$2")"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
# Wine takes its time zone from TZ when it starts: the unit tests' stamps expect +00:00, as the
# Linux build's, whatever zone this machine is in.
export TZ=UTC
failed=0

# wine_up DIR: a fresh prefix in DIR with its own wineserver, booted; the server's pid in
# DIR/server.pid. Wine's own services (services.exe, rpcss, ...) start with the first program of
# a server and inherit its output: started here with a file, not under CTest, whose pipe they
# would hold open (CTest waits for that pipe's end, so it would wait for ever).
wine_up() {
  local dir=$1
  rm -rf "$dir"
  mkdir -p "$dir"
  export WINEPREFIX="$dir/prefix"
  timeout 300 wineboot --init </dev/null >"$dir/wineboot.log" 2>&1 || { echo "wineboot failed" >&2; return 1; }
  timeout 60 wineserver -w
  setsid wineserver -f -p </dev/null >"$dir/wineserver.log" 2>&1 &
  echo $! >"$dir/server.pid"
  timeout 120 wine wineboot </dev/null >>"$dir/wineboot.log" 2>&1
}
wine_down() { # wine_down DIR: that prefix's wineserver ended, by its pid at the last
  local dir=$1 pid
  pid=$(cat "$dir/server.pid" 2>/dev/null) || return 0
  WINEPREFIX="$dir/prefix" timeout 30 wineserver -k >/dev/null 2>&1
  for _ in $(seq 1 60); do kill -0 "$pid" 2>/dev/null || break; sleep 0.25; done
  kill "$pid" 2>/dev/null
  rm -f "$dir/server.pid"
}

# --- 1. unit tests ---------------------------------------------------------------------------
unit_part() {
  local unit="$build/wine-unit" start=$SECONDS
  tls_pid=""
  trap '[ -n "$tls_pid" ] && kill "$tls_pid" 2>/dev/null; wine_down "$build/wine-unit"' EXIT
  wine_up "$unit" || return 1
  # A TLS server with a certificate of its own making: trusted by nothing built into the program.
  openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=tessarune-tls.test \
    -addext subjectAltName=DNS:tessarune-tls.test,DNS:localhost,IP:127.0.0.1 \
    -keyout "$unit/key.pem" -out "$unit/cert.pem" >"$unit/openssl.log" 2>&1
  local tls_port
  tls_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  setsid python3 "$here/tls_server.py" "$tls_port" "$unit/cert.pem" "$unit/key.pem" \
    </dev/null >"$unit/tls-server.log" 2>&1 &
  tls_pid=$!
  for _ in $(seq 1 40); do (exec 3<>"/dev/tcp/127.0.0.1/$tls_port") 2>/dev/null && break; sleep 0.25; done
  export TESSARUNE_TEST_TLS_URL="https://127.0.0.1:$tls_port"
  export TESSARUNE_TEST_TLS_NAME_URL="https://tessarune-tls.test:$tls_port"
  export TESSARUNE_TEST_TLS_RESOLVE="tessarune-tls.test:$tls_port:127.0.0.1"
  export TESSARUNE_TEST_TLS_CERT="Z:$(printf '%s' "$unit/cert.pem" | tr '/' '\\')"
  # The same certificate as Windows exports it: DER (the wizard's default .cer) and UTF-16 text
  # with its byte order mark (PowerShell 5's redirection).
  openssl x509 -in "$unit/cert.pem" -outform der -out "$unit/cert.cer" >>"$unit/openssl.log" 2>&1
  { printf '\xff\xfe'; sed 's/$/\r/' "$unit/cert.pem" | iconv -f UTF-8 -t UTF-16LE; } >"$unit/cert-utf16.pem"
  export TESSARUNE_TEST_TLS_CERT_DER="Z:$(printf '%s' "$unit/cert.cer" | tr '/' '\\')"
  export TESSARUNE_TEST_TLS_CERT_UTF16="Z:$(printf '%s' "$unit/cert-utf16.pem" | tr '/' '\\')"
  # Each of the program's shards (cmake/WindowsTargets.cmake) adds "-N.xml" to it.
  export GTEST_OUTPUT="xml:Z:$(printf '%s' "$unit/results" | tr '/' '\\')"
  # Output to a file, never a pipe (see service_test.sh). The shards at once.
  timeout 1200 ctest --test-dir "$build" -j 3 --output-on-failure </dev/null >"$unit/ctest.log" 2>&1
  local rc=$?
  echo "=== Windows unit tests under Wine: rc $rc, $((SECONDS - start)) s" >>"$unit/ctest.log"
  return $rc
}

# --- 2. and 3. the end-to-end and soak suites against tessarune.exe --------------------------
# launcher_part LABEL JOBS: CTest's LABEL tests of the Linux build, run against tessarune.exe.
launcher_part() {
  local label=$1 jobs=$2 dir="$build/wine-e2e" start=$SECONDS
  export TESSARUNE_E2E_WINDOWS_EXE="$build/tessarune.exe"
  timeout 1500 ctest --test-dir "$linux" -L "^$label\$" -j "$jobs" --output-on-failure \
    --output-junit "$dir/$label.xml" </dev/null >"$dir/$label.log" 2>&1
  local rc=$?
  echo "=== $label suite against tessarune.exe under Wine: rc $rc, $((SECONDS - start)) s" >>"$dir/$label.log"
  return $rc
}
# The end-to-end suite, then, once the other parts (PIDS) are over too, the soak suite alone.
launcher_parts() {
  local rc=0 pid
  trap 'wine_down "$build/wine-e2e"' EXIT
  wine_up "$build/wine-e2e" || return 1
  launcher_part e2e 2 || rc=1
  for pid in "$@"; do
    for _ in $(seq 1 4800); do kill -0 "$pid" 2>/dev/null || break; sleep 0.25; done
  done
  launcher_part soak 1 || rc=1
  return $rc
}

for f in "$linux/tests/e2e/tessarune_e2e_tests" "$linux/tests/soak/tessarune_soak_tests"; do
  [ -x "$f" ] || { echo "missing $f" >&2; exit 2; }
done
unit_pid=""
service_pid=""
launcher_pid=""
# Stopped with the script, by their pids (each ends its own wineserver on the way out).
trap 'for pid in $unit_pid $service_pid $launcher_pid; do kill $pid 2>/dev/null; done' EXIT
( unit_part ) &
unit_pid=$!
# --- 4. service and installer, at the same time as 1 and 2 -----------------------------------
bash "$here/service_test.sh" "$build" "$linux/tools" >"$build/service-test.log" 2>&1 &
service_pid=$!
( launcher_parts $unit_pid $service_pid ) &
launcher_pid=$!
wait $unit_pid || failed=1
wait $service_pid || failed=1
wait $launcher_pid || failed=1
cat "$build/wine-unit/ctest.log" "$build/wine-e2e/e2e.log" "$build/wine-e2e/soak.log" \
  "$build/service-test.log"
exit $failed
