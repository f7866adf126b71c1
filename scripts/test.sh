#!/usr/bin/env bash
# Builds and runs every test three times: a normal build, an AddressSanitizer +
# UndefinedBehaviorSanitizer build and a ThreadSanitizer build, all with warnings as errors.
#   scripts/test.sh            all three builds
#   scripts/test.sh normal     only the normal build (quicker while developing)
#   scripts/test.sh sanitize   only the ASan + UBSan build
#   scripts/test.sh thread     only the ThreadSanitizer build
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

variants=("$@")
[ ${#variants[@]} -gt 0 ] || variants=(normal sanitize thread)
jobs=$(nproc)
# The programs the tests start (the service, the site tools) inherit these too.
tsan_options="halt_on_error=1 second_deadlock_stack=1"
tsan_options+=" suppressions=$PWD/scripts/tsan-suppressions.txt"

for variant in "${variants[@]}"; do
  case "$variant" in
    normal) flags=(-DTESSARUNE_SANITIZE=OFF -DTESSARUNE_TSAN=OFF) ;;
    sanitize) flags=(-DTESSARUNE_SANITIZE=ON -DTESSARUNE_TSAN=OFF -DCMAKE_BUILD_TYPE=Debug) ;;
    thread) flags=(-DTESSARUNE_SANITIZE=OFF -DTESSARUNE_TSAN=ON) ;;
    *) echo "unknown build variant: $variant" >&2; exit 2 ;;
  esac
  dir="build/$variant"
  echo "=== $variant build in $dir"
  cmake -S . -B "$dir" -G Ninja -DTESSARUNE_WERROR=ON "${flags[@]}" >/dev/null
  cmake --build "$dir"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    TSAN_OPTIONS="$tsan_options" \
    ctest --test-dir "$dir" --output-on-failure -j "$jobs"
done
