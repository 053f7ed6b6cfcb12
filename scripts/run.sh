#!/usr/bin/env bash
# Runs the agent: installs what is missing, builds an optimised binary when needed, and
# replaces this shell with coap-agent so that signals reach the agent directly.
#   scripts/run.sh --id my-agent --token my-token --gateway 127.0.0.1:9090
# What it prints before the agent starts goes to standard error, and only when something is
# installed or built: an up-to-date binary starts without a word about building.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh >&2
build=build-release
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >&2
fi
# The build tool names every up-to-date target ("Built target ..."); only lines about work
# done, and errors, are shown.
set +e
cmake --build "$build" -j "$(nproc)" --target coap-agent 2>&1 |
  grep --line-buffered -v -E '^\[ *[0-9]+%\] Built target |^Consolidate compiler generated dependencies|^g?make(\[[0-9]+\])?: (Entering|Leaving) directory' >&2
status=${PIPESTATUS[0]}
set -e
if [ "$status" -ne 0 ]; then
  echo "run.sh: building coap-agent failed" >&2
  exit "$status"
fi
exec "$build/coap-agent" "$@"
