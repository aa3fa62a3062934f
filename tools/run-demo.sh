#!/usr/bin/env bash
# Sets everything up and builds the recorder. With arguments it runs orld with them; without, it
# shows the version, because the demo configuration and demo talker are not written yet.
set -euo pipefail
cd "$(dirname "$0")/.."
openssl_root=$(bash tools/setup.sh | tail -n 1)
cmake -S . -B build -G Ninja -DOPENSSL_ROOT_DIR="$openssl_root" >/dev/null
cmake --build build -j "$(nproc)" --target orld
if [ $# -gt 0 ]; then
  exec ./build/recorder/orld "$@"
fi
./build/recorder/orld --version
echo "orld is built; the demo configuration and demo talker are not written yet."
