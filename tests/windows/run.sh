#!/usr/bin/env bash
# The Wine phase of the Windows tests:
#  1. the unit tests as a Windows program (CTest runs it through wine, the toolchain's emulator),
#     with a TLS server on the Linux side whose self-signed certificate must be refused;
#  2. tests/windows/service_test.sh: the service under Wine's service control manager, and the MSI.
# Each phase has a fresh WINEPREFIX inside the build folder and its own wineserver, started with
# `wineserver -p` for the phase's lifetime and ended with `wineserver -k`.
#
#   tests/windows/run.sh WINDOWS_BUILD_DIR LINUX_TOOLS_DIR
set -uo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="$(realpath "$1")"
tools="$(realpath "$2")"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
failed=0

# --- unit tests ------------------------------------------------------------------------------
unit="$build/wine-unit"
rm -rf "$unit"
mkdir -p "$unit"
export WINEPREFIX="$unit/prefix"
start=$(date +%s)
timeout 300 wineboot --init </dev/null >"$unit/wineboot.log" 2>&1 || { echo "wineboot failed" >&2; exit 1; }
timeout 60 wineserver -w
setsid wineserver -f -p </dev/null >"$unit/wineserver.log" 2>&1 &
server_pid=$!
# Wine's own services (services.exe, rpcss, ...) start with the first program of a server and
# inherit its output: started here with a file, not under CTest, whose pipe they would hold open
# (CTest waits for that pipe's end, so it would wait for ever).
timeout 120 wine wineboot </dev/null >>"$unit/wineboot.log" 2>&1
tls_pid=""
stop_all() {
  [ -n "$tls_pid" ] && kill "$tls_pid" 2>/dev/null && wait "$tls_pid" 2>/dev/null
  timeout 30 wineserver -k >/dev/null 2>&1
  for _ in $(seq 1 60); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.25; done
  kill "$server_pid" 2>/dev/null
  wait "$server_pid" 2>/dev/null
}
trap stop_all EXIT

# A TLS server with a certificate of its own making: trusted by nothing built into the program.
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=tessarune-tls.test \
  -addext subjectAltName=DNS:tessarune-tls.test,DNS:localhost,IP:127.0.0.1 -keyout "$unit/key.pem" -out "$unit/cert.pem" \
  >"$unit/openssl.log" 2>&1
tls_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
setsid python3 "$here/tls_server.py" "$tls_port" "$unit/cert.pem" "$unit/key.pem" \
  </dev/null >"$unit/tls-server.log" 2>&1 &
tls_pid=$!
for _ in $(seq 1 40); do (exec 3<>"/dev/tcp/127.0.0.1/$tls_port") 2>/dev/null && break; sleep 0.25; done
export TESSARUNE_TEST_TLS_URL="https://127.0.0.1:$tls_port"
export TESSARUNE_TEST_TLS_NAME_URL="https://tessarune-tls.test:$tls_port"
export TESSARUNE_TEST_TLS_RESOLVE="tessarune-tls.test:$tls_port:127.0.0.1"
export TESSARUNE_TEST_TLS_CERT="Z:$(printf '%s' "$unit/cert.pem" | tr '/' '\\')"

# Output to a file, never a pipe (see service_test.sh).
timeout 1200 ctest --test-dir "$build" --output-on-failure </dev/null >"$unit/ctest.log" 2>&1
ctest_rc=$?
cat "$unit/ctest.log"
[ $ctest_rc = 0 ] || failed=1
stop_all
trap - EXIT
echo "=== Windows unit tests under Wine: rc $ctest_rc, $(( $(date +%s) - start )) s"

# --- service and installer -------------------------------------------------------------------
bash "$here/service_test.sh" "$build" "$tools" || failed=1
exit $failed
