#!/usr/bin/env bash
# Installs every Debian package that building, testing and running the agent needs.
# Idempotent: packages already present are skipped, and `apt-get update` runs only
# when something is missing. Needs root (apt-get); a non-root caller goes through sudo.
set -euo pipefail

packages=(
  cmake g++ make git pkg-config ca-certificates
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libcoap3-dev libcoap3-bin
  libspdlog-dev libfmt-dev
  nlohmann-json3-dev libyaml-cpp-dev libtomlplusplus-dev libinih-dev libcli11-dev
  libssl-dev openssl
  libgnutls28-dev  # DTLS to devices
  libmicrohttpd-dev
  libgtest-dev libgmock-dev
  procps ccache
  dpkg-dev file
  systemd  # systemd-analyze checks the units (tests/packaging, .ci/run)
  clang libclang-rt-14-dev  # the fuzz targets (clang, libFuzzer) and scripts/thread-safety.sh
  python3  # scripts/thread-safety.sh reads the compile database
)

missing=()
for pkg in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing missing packages: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
