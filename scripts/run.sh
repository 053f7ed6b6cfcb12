#!/usr/bin/env bash
# Runs the agent: installs what is missing, builds an optimised binary when needed, and
# replaces this shell with coap-agent so that signals reach the agent directly.
#   scripts/run.sh --id my-agent --token my-token --gateway 127.0.0.1:9090
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh >&2
build=build-release
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >&2
fi
cmake --build "$build" -j "$(nproc)" --target coap-agent >&2
exec "$build/coap-agent" "$@"
