#!/usr/bin/env bash
# Sets everything up, builds the recorder and runs it on the demo configuration in tools/demo/.
set -euo pipefail
cd "$(dirname "$0")/.."
openssl_root=$(bash tools/setup.sh | tail -n 1)
cmake -S . -B build -G Ninja -DOPENSSL_ROOT_DIR="$openssl_root" >/dev/null
cmake --build build -j "$(nproc)" --target orld
exec ./build/recorder/orld "$@"
