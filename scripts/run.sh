#!/usr/bin/env bash
# Builds tessarune and runs it in the foreground with the example configuration.
# Everything it writes goes to ./run (settings, definitions copy, log directory). Ctrl-C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSARUNE_TESTS=OFF >/dev/null
cmake --build build/release --target tessarune

run_dir="$PWD/run"
mkdir -p "$run_dir/log"
cp examples/zefdef.xml "$run_dir/zefdef.xml"
sed "s#<ZefFile>.*</ZefFile>#<ZefFile>$run_dir/zefdef.xml</ZefFile>#" examples/settings.xml \
  > "$run_dir/settings.xml"

export TESSARUNE_CONFIG_FILE="$run_dir/settings.xml"
export TESSARUNE_LOG_LOCATION="$run_dir/log"
echo "tessarune: settings $TESSARUNE_CONFIG_FILE, log $TESSARUNE_LOG_LOCATION/tessarune.log"
exec build/release/tessarune
