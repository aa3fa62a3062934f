#!/usr/bin/env bash
# Sets everything up, builds the recorder and the demo talker, and runs orld on the demo
# configuration (tools/demo/) in a network namespace of its own: once the demo group has joined,
# one demo transmission is sent to it and the paths of the recording, the database and the status
# report are printed. orld stays in the foreground until Ctrl-C, which stops it cleanly.
# With arguments it runs orld with them instead.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
openssl_root=$(bash tools/setup.sh | tail -n 1)
cmake -S . -B build -G Ninja -DOPENSSL_ROOT_DIR="$openssl_root" >/dev/null
cmake --build build -j "$(nproc)" --target orld orld_demo_talker
if [ $# -gt 0 ]; then
  exec ./build/recorder/orld "$@"
fi

# The identity (key 0600) and the configuration go into tools/demo/run, which git ignores.
run=$(OPENSSL="$openssl_root/bin/openssl" bash tools/demo/prepare.sh tools/demo/run)
exec unshare --net bash tools/demo/run-in-namespace.sh "$root" "$run"
