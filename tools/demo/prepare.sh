#!/usr/bin/env bash
# Prepares a run directory for the demo recorder: a fresh self-signed identity (the key readable by
# its owner only) and the service configuration pointing into the directory.
#   prepare.sh <run directory>     OPENSSL names the openssl program (default: the project's build)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
run="${1:?usage: prepare.sh <run directory>}"
openssl="${OPENSSL:-/opt/ostrel-deps/openssl-3.5.7/bin/openssl}"

umask 077
mkdir -p "$run/data"
run="$(cd "$run" && pwd)"
case "$run" in *'"'*|*'\'*|*'@'*|*'|'*) echo "prepare.sh: unusable directory name '$run'" >&2; exit 1;; esac

if [ ! -s "$run/identity.key" ] || [ ! -s "$run/identity.crt" ]; then
  rm -f "$run/identity.key" "$run/identity.crt"
  OPENSSL_CONF=/dev/null "$openssl" req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -keyout "$run/identity.key" -out "$run/identity.crt" -days 3650 -subj "/CN=orld-demo" 2>/dev/null
fi
chmod 0600 "$run/identity.key"
sed "s|@DEMO_RUN@|$run|g" "$here/orld_conf.json.in" > "$run/orld_conf.json"
cp "$here/groups.json" "$run/groups.json"
echo "$run"
