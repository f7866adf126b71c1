#!/usr/bin/env bash
# Signs Windows programs and installers in place with Authenticode (Debian's osslsigncode), when a
# certificate is given in the environment:
#   TESSARUNE_SIGN_PKCS12         a PKCS#12 file (.p12/.pfx) with the signing key and certificate
#   TESSARUNE_SIGN_PASSWORD       its password (may be empty)
#   TESSARUNE_SIGN_TIMESTAMP_URL  optional: an RFC 3161 time-stamp server, so that the signature
#                                 stays valid after the certificate expires
# Without TESSARUNE_SIGN_PKCS12 it says the files stay unsigned and succeeds, as the build did
# before signing. SmartScreen, application control and endpoint agents judge an unsigned exe or
# MSI on its own, and a blocked start during an upgrade costs the site its relay.
#
#   sign.sh FILE...
set -euo pipefail

if [ -z "${TESSARUNE_SIGN_PKCS12:-}" ]; then
  for file in "$@"; do echo "sign.sh: $(basename "$file") left unsigned (no TESSARUNE_SIGN_PKCS12)"; done
  exit 0
fi
[ -r "$TESSARUNE_SIGN_PKCS12" ] || { echo "sign.sh: cannot read $TESSARUNE_SIGN_PKCS12" >&2; exit 1; }
command -v osslsigncode >/dev/null || { echo "sign.sh: osslsigncode is not installed" >&2; exit 1; }

# The password goes through a file of this process's own, never the command line, where any user
# of the machine could read it.
pass_file=$(mktemp)
trap 'rm -f "$pass_file"' EXIT
printf '%s' "${TESSARUNE_SIGN_PASSWORD:-}" >"$pass_file"
timestamp=()
[ -n "${TESSARUNE_SIGN_TIMESTAMP_URL:-}" ] && timestamp=(-ts "$TESSARUNE_SIGN_TIMESTAMP_URL")

for file in "$@"; do
  name=$(basename "$file")
  # -n: the description Windows shows in the UAC prompt and the file's properties.
  timeout 300 osslsigncode sign -pkcs12 "$TESSARUNE_SIGN_PKCS12" -readpass "$pass_file" -h sha256 \
    -n tessarune "${timestamp[@]}" -in "$file" -out "$file.signed" >"$file.sign.log" 2>&1 || {
    cat "$file.sign.log" >&2
    rm -f "$file.signed" "$file.sign.log"
    echo "sign.sh: signing $name failed" >&2
    exit 1
  }
  mv "$file.signed" "$file"
  rm -f "$file.sign.log"
  echo "sign.sh: $name signed"
done
