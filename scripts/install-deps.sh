#!/usr/bin/env bash
# Installs everything the build, the tests and the demo need, from Debian's archive only.
# Safe to run again: packages already present are left as they are.
#   scripts/install-deps.sh [PACKAGE ...]   also installs the extra packages named (a script's own)
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ca-certificates xxd procps curl jq
  libasio-dev libcurl4-openssl-dev nlohmann-json3-dev libexpat1-dev libexpected-dev
  libspdlog-dev libfmt-dev libsystemd-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev libmicrohttpd-dev libssl-dev
  python3-prometheus-client python3-jsonschema python3-yaml tinyproxy ccache iproute2 strace
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
