#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer + UndefinedBehaviorSanitizer) in
# build/fuzz and runs each for a bounded time, starting from the seed inputs in fuzz/corpus.
#   scripts/fuzz.sh                      every target, FUZZ_SECONDS (default 30) each
#   scripts/fuzz.sh settings definitions only these targets
#   FUZZ_SECONDS=600 scripts/fuzz.sh     a longer run
# The fuzzers work on a copy of the seeds (build/fuzz/corpus), so the repository stays as it is.
# Exits non-zero when a target crashes, breaks a property, hangs or runs out of memory, and
# names the input that did it.
set -euo pipefail
cd "$(dirname "$0")/.."
# libFuzzer comes with clang's runtime libraries; llvm-symbolizer puts names on stack traces.
bash scripts/install-deps.sh clang libclang-rt-dev llvm

all_targets=(decode_message segment_reader settings definitions list_answer)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all_targets[@]}")
seconds=${FUZZ_SECONDS:-30}
dir=build/fuzz

echo "=== fuzz build in $dir"
cmake -S . -B "$dir" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSARUNE_FUZZ=ON -DTESSARUNE_WERROR=ON \
  -DTESSARUNE_TESTS=OFF -DTESSARUNE_TOOLS=OFF >/dev/null
cmake --build "$dir" --target "${targets[@]/%/_fuzz}"

# fuzz_one TARGET: one target's bounded run; its exit status is the fuzzer's.
fuzz_one() {
  local target=$1
  local corpus="$dir/corpus/$target" artifacts="$dir/artifacts/$target"
  local log="$dir/logs/$target.log"
  rm -rf "$artifacts"
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
  cp -r "fuzz/corpus/$target/." "$corpus/"
  local extra=()
  [ -f "fuzz/dict/$target.dict" ] && extra+=(-dict="fuzz/dict/$target.dict")
  # A single input taking 10 s is a hang; 2 GiB is far beyond what any parser here may hold.
  "$dir/fuzz/${target}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" "${extra[@]}" "$corpus" >"$log" 2>&1
}

# Each fuzzer uses one core: as many run at once as there are cores, so that each still has a
# core of its own for its whole time, and the phase takes a fraction of the targets' sum.
jobs=$(nproc)
failed=()
for ((first = 0; first < ${#targets[@]}; first += jobs)); do
  batch=("${targets[@]:first:jobs}")
  pids=()
  for target in "${batch[@]}"; do
    echo "=== $target: ${seconds}s"
    fuzz_one "$target" &
    pids+=($!)
  done
  for i in "${!batch[@]}"; do
    target=${batch[$i]}
    status=0
    wait "${pids[$i]}" || status=$?
    log="$dir/logs/$target.log"
    echo "=== $target: $(grep -E '^(Done|stat::number_of_executed_units)' "$log" | head -1 || true)"
    if [ "$status" -ne 0 ]; then
      tail -n 40 "$log"
      for input in "$dir/artifacts/$target"/*; do
        [ -e "$input" ] || continue
        echo "reproducer: $input (run: $dir/fuzz/${target}_fuzz $input)"
      done
      failed+=("$target")
    fi
  done
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found faults in: ${failed[*]} (full logs in $dir/logs)" >&2
  exit 1
fi
echo "fuzzing: no faults in ${targets[*]}"
