#!/usr/bin/env bash
# Builds the Debian packages from an optimised build in build-release/:
#   build-release/packages/coap-agent_<version>_<arch>.deb             the agent and its service
#   build-release/packages/coap-agent-simulators_<version>_<arch>.deb  the two simulators
# and prints their paths, one a line, on standard output (the build's output goes to
# standard error). Installs what is missing first (scripts/install-deps.sh). Two runs on one
# commit give byte-identical packages.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh >&2
# Reproducible packages: the agent's build stamp and the time of every file in the packages
# are the commit's date (CMake and CPack read SOURCE_DATE_EPOCH), unless the caller set one.
if [ -z "${SOURCE_DATE_EPOCH:-}" ] && epoch=$(git log -1 --format=%ct 2>/dev/null); then
  export SOURCE_DATE_EPOCH=$epoch
fi
build=build-release
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >&2
cmake --build "$build" -j "$(nproc)" --target coap-agent coap-device-sim coap-gateway-sim >&2
rm -f "$build"/packages/*.deb
(cd "$build" && cpack -G DEB -C Release) >&2
ls "$PWD/$build"/packages/*.deb
