#!/usr/bin/env bash
# Builds the OCI image of packaging/Containerfile from the package of scripts/package.sh and
# checks it against the gateway simulator, twice:
# - `podman run`: /healthz answers 200 with the command stream open and 503 once the gateway is
#   gone, the image's health check agrees, the agent runs as uid 10001, and a stop ends it with
#   status 0;
# - `podman kube play packaging/k8s/agent-podman.yaml`, with a simulated device on the host: a
#   reading of the device reaches the gateway simulator, the health check (the manifest's
#   liveness probe) goes healthy, unhealthy without the gateway and healthy again once it is
#   back, and stopping the pod ends the agent with status 0.
# Not part of CI: the Debian 12 base image is made with debootstrap (no image registry is
# reachable here), which takes minutes. Needs root (a non-root caller goes through sudo) and
# the host's port 9102 (the image's health check asks it); installs what is missing: podman,
# runc (on a host with cgroups in hybrid mode crun refuses), catatonit (the pods' pause image),
# debootstrap, curl and, through scripts/package.sh, what the build needs.
#   scripts/container-check.sh [--base IMAGE]   (default: a local debootstrap image)
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
  exec sudo bash "$0" "$@"
fi
base=localhost/debian:bookworm-minbase
if [ "${1:-}" = "--base" ]; then
  base=${2:?an image}
fi

# Idempotent, as scripts/install-deps.sh: `apt-get update` and the installation run only when a
# package is missing.
packages=(podman runc catatonit debootstrap curl)
missing=()
for pkg in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing missing packages: ${missing[*]}" >&2
  apt-get update -q >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
fi

if ! podman image exists "$base"; then
  root=$(mktemp -d)
  trap 'rm -rf "$root"' EXIT
  debootstrap --variant=minbase bookworm "$root" http://deb.debian.org/debian >&2
  rm -f "$root"/var/cache/apt/archives/*.deb
  tar -C "$root" -c . | podman import - "$base" >/dev/null
  rm -rf "$root"
  trap - EXIT
fi
bash scripts/package.sh >/dev/null
image=localhost/coap-agent:check
podman build --isolation chroot --format docker --network host --build-arg BASE="$base" \
  -f packaging/Containerfile -t "$image" build-release/packages >&2

runtime=()
if [ -d /sys/fs/cgroup/unified ]; then
  runtime=(--runtime runc)  # crun: "cgroups in hybrid mode not supported"
fi
# Limits the runtime may set without CAP_SYS_RESOURCE: podman's defaults are above them here.
# `podman kube play` takes no --ulimit: it reads them from containers.conf.
limits=(--ulimit "nofile=$(ulimit -Hn):$(ulimit -Hn)" --ulimit nproc=4096:4096)

work=$(mktemp -d)
gateway_pid=""
device_pid=""
name=coap-agent-check-$$
pod=coap-agent-check-$$-pod
cleanup() {
  podman "${runtime[@]}" rm -f "$name" >/dev/null 2>&1 || true
  podman "${runtime[@]}" pod rm -f "$pod" >/dev/null 2>&1 || true
  if [ -n "$gateway_pid" ]; then kill "$gateway_pid" 2>/dev/null || true; fi
  if [ -n "$device_pid" ]; then kill "$device_pid" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "container-check: $*" >&2
  exit 1
}

# Waits up to 20 s until `file` holds `text`; fails early when process `pid` has ended.
wait_for_text() {  # FILE TEXT PID NAME
  for _ in $(seq 200); do
    if grep -q -- "$2" "$1"; then return 0; fi
    kill -0 "$3" 2>/dev/null || { cat "$1" >&2; fail "$4 ended early"; }
    sleep 0.1
  done
  cat "$1" >&2
  fail "no '$2' from $4 within 20 s"
}

# The gateway simulator on the host, its events as JSON lines in `log`; an empty port picks a
# free one, which `gateway_port` then holds.
gateway_port=""
start_gateway() {  # LOG [SCENARIO]
  local scenario=()
  if [ -n "${2:-}" ]; then scenario=(--scenario "$2"); fi
  build-release/coap-gateway-sim --listen "127.0.0.1:${gateway_port:-0}" --token check --json \
    ${scenario[@]+"${scenario[@]}"} >"$1" 2>&1 &
  gateway_pid=$!
  wait_for_text "$1" '"event":"listening"' "$gateway_pid" coap-gateway-sim
  gateway_port=$(sed -n 's/.*"event":"listening".*"address":"127\.0\.0\.1:\([0-9]*\)".*/\1/p' "$1" | head -n 1)
}
stop_gateway() {
  kill "$gateway_pid"
  wait "$gateway_pid" 2>/dev/null || true
  gateway_pid=""
}

metrics_port=9102  # the image's health check and the manifest's probe ask this port
healthz() {  # WANT: waits up to 20 s for that status
  local code=""
  for _ in $(seq 40); do
    code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$metrics_port/healthz" || true)
    if [ "$code" = "$1" ]; then return 0; fi
    sleep 0.5
  done
  fail "/healthz is '$code', expected $1"
}

# The credentials directory as an operator prepares it: agent.yaml for uid 10001 only.
credentials() {  # DIR
  mkdir "$1"
  printf 'id: check\ntoken: check\ngateway: 127.0.0.1:%s\nmetrics-listen: "127.0.0.1:%s"\n' \
    "$gateway_port" "$metrics_port" >"$1/agent.yaml"
  chown -R 10001:10001 "$1"
  chmod 0700 "$1"
  chmod 0600 "$1/agent.yaml"
}

# ---- podman run
start_gateway "$work/gateway-run.log"
credentials "$work/credentials-run"
podman "${runtime[@]}" run -d --name "$name" "${limits[@]}" --network host \
  -v "$work/credentials-run:/credentials:ro" "$image" >/dev/null
healthz 200
podman "${runtime[@]}" healthcheck run "$name" >/dev/null 2>&1 || fail "podman run: the health check fails"
test "$(podman "${runtime[@]}" exec "$name" id -u 2>/dev/null)" = 10001 || fail "podman run: not uid 10001"
stop_gateway
healthz 503
if podman "${runtime[@]}" healthcheck run "$name" >/dev/null 2>&1; then
  fail "podman run: the health check passes without a gateway"
fi
podman "${runtime[@]}" stop -t 20 "$name" >/dev/null 2>&1
status=$(podman "${runtime[@]}" inspect "$name" --format '{{.State.ExitCode}}' 2>/dev/null)
test "$status" = 0 || fail "podman run: the agent ended with status $status"
podman "${runtime[@]}" rm -f "$name" >/dev/null 2>&1
echo "container-check: podman run ok"

# ---- podman kube play
# A device counting up once a second on a free port, and a scenario that connects it.
build-release/coap-device-sim --listen 127.0.0.1:0 --resource count:uint32:counter:7,1,second \
  >"$work/device.log" 2>&1 &
device_pid=$!
wait_for_text "$work/device.log" "listening on" "$device_pid" coap-device-sim
device_port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/device.log" | head -n 1)
cat >"$work/scenario.yaml" <<EOF
things:
  - id: 1
    name: counter
    config:
      address: {ip: 127.0.0.1, port: $device_port}
      multicast: {ip: 224.0.1.187, port: 5683}
      service-discovery: false
      rate: 1000
    properties:
      - {name: count, type: uint32, path: count}
timeline:
  - state: READY
  - {action: connect, thing: 1}
EOF
start_gateway "$work/gateway-play.log" "$work/scenario.yaml"
credentials "$work/credentials-play"

# The shipped file with this check's pod name, credentials directory and image.
manifest=packaging/k8s/agent-podman.yaml
sed -e "s|name: coap-agent-site-a$|name: $pod|" -e "s|path: /srv/coap-agent/site-a,|path: $work/credentials-play,|" \
  -e "s|image: localhost/coap-agent:latest$|image: $image|" "$manifest" >"$work/play.yaml"
for changed in "name: $pod" "path: $work/credentials-play," "image: $image"; do
  grep -q -- "$changed" "$work/play.yaml" || fail "$manifest: no place for '$changed'"
done
printf '[containers]\ndefault_ulimits = ["nofile=%s:%s", "nproc=4096:4096"]\n' \
  "$(ulimit -Hn)" "$(ulimit -Hn)" >"$work/containers.conf"
CONTAINERS_CONF=$work/containers.conf podman "${runtime[@]}" kube play "$work/play.yaml" >/dev/null
container=$pod-agent

# The health check as podman runs it every periodSeconds; STATUS within 90 s. Failures in the
# probe's initial delay (podman's start period) do not count.
health() {  # STATUS
  local now="" deadline=$((SECONDS + 90))
  while [ "$SECONDS" -lt "$deadline" ]; do
    podman "${runtime[@]}" healthcheck run "$container" >/dev/null 2>&1 || true
    now=$(podman "${runtime[@]}" inspect "$container" --format '{{.State.Health.Status}}')
    if [ "$now" = "$1" ]; then return 0; fi
    sleep 0.5
  done
  podman "${runtime[@]}" logs "$container" >&2 || true
  fail "kube play: the health check is '$now', expected $1"
}
reading='"event":"delta".*"thing":1,"property":"count","type":"READ"'
wait_for_text "$work/gateway-play.log" "$reading" "$gateway_pid" coap-gateway-sim
healthz 200
health healthy
stop_gateway
healthz 503
health unhealthy
start_gateway "$work/gateway-play-again.log" "$work/scenario.yaml"
wait_for_text "$work/gateway-play-again.log" "$reading" "$gateway_pid" coap-gateway-sim
healthz 200
health healthy
podman "${runtime[@]}" pod stop -t 20 "$pod" >/dev/null 2>&1
status=$(podman "${runtime[@]}" inspect "$container" --format '{{.State.ExitCode}}' 2>/dev/null)
test "$status" = 0 || fail "kube play: the agent ended with status $status"
echo "container-check: podman kube play ok"
echo "container-check: ok"
