#!/usr/bin/env bash
# Builds and runs every test: a normal build, an AddressSanitizer + UndefinedBehaviorSanitizer
# build and a ThreadSanitizer build, all with warnings as errors, then the Windows cross-build and
# its tests under Wine. Each variant reports how long it took.
#   scripts/test.sh            all four
#   scripts/test.sh normal     only the normal build (quicker while developing)
#   scripts/test.sh sanitize   only the ASan + UBSan build
#   scripts/test.sh thread     only the ThreadSanitizer build
#   scripts/test.sh windows    the Windows cross-build (tessarune.exe, tessarune.msi) and its
#                              tests under Wine: the unit tests as a Windows program, and the
#                              normal build's end-to-end and soak suites against tessarune.exe
#                              (built when missing)
# At the end, one table: per variant, the tests passed, failed and skipped in each suite, and the
# time it took. A variant whose tests fail does not stop the others; the status is then 1.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

status=0
# A broken link in the README or docs/ fails the run as a failing variant does: at the end.
python3 scripts/check_doc_links.py || status=1
# Likewise an include that runs up or across the layers of src/ (src/README.md).
python3 scripts/check_layers.py || status=1

variants=("$@")
[ ${#variants[@]} -gt 0 ] || variants=(normal sanitize thread windows)
# Tests at once: one per core, and at least six. Most of them wait on sockets, processes and
# timers rather than compute (on two cores a whole variant's tests keep about a third of the
# machine busy), so on a small machine six at once take half the time two do; the soak tests run
# alone whatever this says (tests/soak/CMakeLists.txt).
jobs=$(nproc)
[ "$jobs" -ge 6 ] || jobs=6
# The programs the tests start (the service, the site tools) inherit these too.
tsan_options="halt_on_error=1 second_deadlock_stack=1"
tsan_options+=" suppressions=$PWD/scripts/tsan-suppressions.txt"

# The Windows phase: cross-build with mingw-w64, then the Wine tests (tests/windows/run.sh).
windows_phase() {
  local start=$SECONDS
  bash scripts/install-deps.sh wine wine64 wixl msitools g++-mingw-w64-x86-64-posix \
    gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 googletest dpkg-dev openssl python3 \
    osslsigncode
  local deps
  deps=$(bash scripts/build-windows-deps.sh | tail -n 1)
  echo "=== windows: dependencies ready in $((SECONDS - start)) s ($deps)"
  # Signed as a site or vendor signs, with a certificate made for this run alone; every signature
  # is verified against it below.
  windows_signing_certificate build/windows/signing
  export TESSARUNE_SIGN_PKCS12="$PWD/build/windows/signing/signing.p12"
  export TESSARUNE_SIGN_PASSWORD
  TESSARUNE_SIGN_PASSWORD=$(cat build/windows/signing/password)
  cmake -S . -B build/windows -G Ninja -DTESSARUNE_WERROR=ON \
    -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-w64.cmake -DTESSARUNE_WINDOWS_DEPS="$deps" >/dev/null
  cmake --build build/windows
  # The service test upgrades to a later version of the same product, and from the installer of
  # the last commit before upgrades were made in place: sites run that one.
  local version
  version=$(msiinfo export build/windows/tessarune.msi Property | tr -d '\r' |
    awk -F'\t' '$1 == "ProductVersion" { print $2 }')
  bash packaging/windows/build-msi.sh build/windows/tessarune.exe \
    "${version%.*}.$(( ${version##*.} + 1 ))" build/windows/tessarune-upgrade.msi
  windows_previous_msi ce7d6e5 build/windows/tessarune-previous.msi
  windows_verify_signatures build/windows/signing/certificate.pem build/windows/tessarune.msi \
    build/windows/tessarune-stage/tessarune.exe build/windows/tessarune-upgrade.msi \
    build/windows/tessarune-upgrade-stage/tessarune.exe
  echo "=== windows: cross-built in $((SECONDS - start)) s"
  # The suites that run against either program are the normal build's: built once, for both.
  cmake -S . -B build/normal -G Ninja -DTESSARUNE_WERROR=ON >/dev/null
  cmake --build build/normal --target zefvx-sim tessarune-backend tessarune_e2e_tests \
    tessarune_soak_tests
  local rc=0
  bash tests/windows/run.sh build/windows build/normal || rc=1
  echo "=== windows: done in $((SECONDS - start)) s"
  return $rc
}

# windows_signing_certificate DIR: a self-signed code-signing certificate and its key in
# DIR/signing.p12 (password in DIR/password) and DIR/certificate.pem, made again when the last one
# is missing or expires within a day.
windows_signing_certificate() {
  local dir=$1
  [ -s "$dir/signing.p12" ] && openssl x509 -checkend 86400 -noout -in "$dir/certificate.pem" \
    >/dev/null 2>&1 && return 0
  mkdir -p "$dir"
  openssl rand -hex 16 >"$dir/password"
  openssl req -x509 -newkey rsa:3072 -nodes -days 30 -subj "/CN=tessarune test signing" \
    -addext keyUsage=critical,digitalSignature -addext extendedKeyUsage=codeSigning \
    -keyout "$dir/key.pem" -out "$dir/certificate.pem" >"$dir/openssl.log" 2>&1
  openssl pkcs12 -export -inkey "$dir/key.pem" -in "$dir/certificate.pem" \
    -passout "file:$dir/password" -out "$dir/signing.p12" >>"$dir/openssl.log" 2>&1
  rm -f "$dir/key.pem"
}

# windows_verify_signatures CERTIFICATE FILE...: every file carries an Authenticode signature that
# verifies against CERTIFICATE alone.
windows_verify_signatures() {
  local certificate=$1 file
  shift
  for file in "$@"; do
    if ! osslsigncode verify -CAfile "$certificate" -in "$file" >"$file.verify.log" 2>&1; then
      cat "$file.verify.log" >&2
      echo "=== windows: the signature of $file does not verify" >&2
      return 1
    fi
    echo "=== windows: signature verified: $file"
  done
}

# windows_previous_msi COMMIT OUTPUT: the MSI of COMMIT's packaging around today's tessarune.exe, at
# a version below every later one. Skipped (the service test says so) without that commit.
windows_previous_msi() {
  local commit=$1 output=$2 dir=build/windows/previous-installer
  rm -rf "$dir" "$output"
  if ! git cat-file -e "$commit^{commit}" 2>/dev/null; then
    echo "=== windows: no commit $commit here (no git history): no upgrade from the previous MSI"
    return 0
  fi
  mkdir -p "$dir"
  git archive "$commit" packaging/windows examples/zefdef.xml | tar -x -C "$dir"
  bash "$dir/packaging/windows/build-msi.sh" build/windows/tessarune.exe 0.0.1 "$output"
}

summary=()

for variant in "${variants[@]}"; do
  variant_start=$SECONDS
  if [ "$variant" = windows ]; then
    # In a subshell of its own, not under `||`, so that a failed build step ends the phase.
    rm -rf build/windows/wine-unit build/windows/wine-e2e build/windows/service-test.log
    # errexit switched on again inside, for the subshell's own steps.
    set +e
    (set -e; windows_phase)
    [ $? = 0 ] || status=1
    set -e
    echo "=== variant windows took $((SECONDS - variant_start)) s"
    summary+=("windows:$((SECONDS - variant_start)):build/windows/wine-unit/results-0.xml,build/windows/wine-unit/results-1.xml,build/windows/wine-unit/results-2.xml,build/windows/wine-e2e/e2e.xml,build/windows/wine-e2e/soak.xml,build/windows/service-test.log")
    continue
  fi
  case "$variant" in
    normal) flags=(-DTESSARUNE_SANITIZE=OFF -DTESSARUNE_TSAN=OFF) ;;
    sanitize) flags=(-DTESSARUNE_SANITIZE=ON -DTESSARUNE_TSAN=OFF -DCMAKE_BUILD_TYPE=Debug) ;;
    thread) flags=(-DTESSARUNE_SANITIZE=OFF -DTESSARUNE_TSAN=ON) ;;
    *) echo "unknown build variant: $variant" >&2; exit 2 ;;
  esac
  dir="build/$variant"
  # The package test, the normal build's alone (CMakeLists.txt), reads the manual page with man
  # and runs Debian's package checker.
  if [ "$variant" = normal ]; then bash scripts/install-deps.sh man-db lintian; fi
  echo "=== $variant build in $dir"
  cmake -S . -B "$dir" -G Ninja -DTESSARUNE_WERROR=ON "${flags[@]}" >/dev/null
  cmake --build "$dir"
  rm -f "$dir/ctest-results.xml"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    TSAN_OPTIONS="$tsan_options" \
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" \
    --output-junit "$PWD/$dir/ctest-results.xml" || status=1
  echo "=== variant $variant took $((SECONDS - variant_start)) s"
  summary+=("$variant:$((SECONDS - variant_start)):$dir/ctest-results.xml")
done

echo "=== summary"
python3 scripts/test_summary.py "${summary[@]}"
exit $status
