#!/usr/bin/env bash
# Builds and runs every test twice: a normal build, then an AddressSanitizer +
# UndefinedBehaviorSanitizer build, both with warnings as errors.
#   scripts/test.sh            both builds
#   scripts/test.sh normal     only the normal build (quicker while developing)
#   scripts/test.sh sanitize   only the sanitizer build
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

variants=("$@")
[ ${#variants[@]} -gt 0 ] || variants=(normal sanitize)
jobs=$(nproc)

for variant in "${variants[@]}"; do
  case "$variant" in
    normal) flags=(-DTESSARUNE_SANITIZE=OFF) ;;
    sanitize) flags=(-DTESSARUNE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug) ;;
    *) echo "unknown build variant: $variant" >&2; exit 2 ;;
  esac
  dir="build/$variant"
  echo "=== $variant build in $dir"
  cmake -S . -B "$dir" -G Ninja -DTESSARUNE_WERROR=ON "${flags[@]}" >/dev/null
  cmake --build "$dir"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir "$dir" --output-on-failure -j "$jobs"
done
