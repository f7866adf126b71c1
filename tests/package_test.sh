#!/usr/bin/env bash
# Builds the Debian package from a build directory and checks what it installs.
set -euo pipefail
build_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --build "$build_dir" --target tessarune >/dev/null
(cd "$build_dir" && cpack -B "$work" >/dev/null)
deb=$(ls "$work"/tessarune_*.deb)
dpkg-deb -c "$deb" | awk '{print $1, $6}' | sort -k2 > "$work/contents"

fail=0
expect() {  # mode path
  if ! grep -qx -- "$1 $2" "$work/contents"; then
    echo "missing or wrong mode: $1 $2" >&2
    fail=1
  fi
}
expect -rwxr-xr-x ./usr/bin/tessarune
expect -rw-r--r-- ./usr/lib/systemd/system/tessarune.service
expect -rw------- ./etc/tessarune/settings.xml
expect -rw-r--r-- ./etc/tessarune/zefdef.xml

dpkg-deb -e "$deb" "$work/control"
grep -qx /etc/tessarune/settings.xml "$work/control/conffiles" || { echo "settings.xml not a conffile" >&2; fail=1; }
grep -qx /etc/tessarune/zefdef.xml "$work/control/conffiles" || { echo "zefdef.xml not a conffile" >&2; fail=1; }

dpkg-deb -x "$deb" "$work/root"
unit="$work/root/usr/lib/systemd/system/tessarune.service"
for line in Type=notify ExecStart=/usr/bin/tessarune \
    Environment=TESSARUNE_CONFIG_FILE=%d/settings.xml \
    Environment=TESSARUNE_LOG_LOCATION=/var/log/tessarune; do
  grep -qx -- "$line" "$unit" || { echo "unit lacks $line" >&2; fail=1; }
done
if [ $fail -ne 0 ]; then cat "$work/contents" >&2; fi
exit $fail
