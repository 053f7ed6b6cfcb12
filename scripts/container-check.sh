#!/usr/bin/env bash
# Builds the OCI image of packaging/Containerfile from the package of scripts/package.sh and
# runs it once against the gateway simulator: /healthz answers 200 with the command stream
# open and 503 once the gateway is gone, the health check agrees, and a stop ends the agent
# with status 0. Not part of CI: the Debian 12 base image is made with debootstrap (no image
# registry is reachable here), which takes minutes. Needs root, podman and debootstrap; on a
# host with cgroups in hybrid mode it needs runc (crun refuses) and explicit ulimits.
#   scripts/container-check.sh [--base IMAGE]   (default: a local debootstrap image)
set -euo pipefail
cd "$(dirname "$0")/.."
base=localhost/debian:bookworm-minbase
if [ "${1:-}" = "--base" ]; then
  base=${2:?an image}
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
podman build --isolation chroot --format docker --network host --build-arg BASE="$base" \
  -f packaging/Containerfile -t localhost/coap-agent:check build-release/packages >&2

runtime=()
if [ -d /sys/fs/cgroup/unified ]; then
  runtime=(--runtime runc)  # crun: "cgroups in hybrid mode not supported"
fi
# Limits the runtime may set without CAP_SYS_RESOURCE: podman's defaults are above them here.
limits=(--ulimit "nofile=$(ulimit -Hn):$(ulimit -Hn)" --ulimit nproc=4096:4096)

work=$(mktemp -d)
gateway_pid=""
name=coap-agent-check-$$
cleanup() {
  podman "${runtime[@]}" rm -f "$name" >/dev/null 2>&1 || true
  if [ -n "$gateway_pid" ]; then kill "$gateway_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

gateway_port=19090
metrics_port=9102  # the image's health check asks this port
build-release/coap-gateway-sim --listen "127.0.0.1:$gateway_port" >"$work/gateway.log" 2>&1 &
gateway_pid=$!
mkdir "$work/credentials"
printf 'id: check\ntoken: check\ngateway: 127.0.0.1:%s\nmetrics-listen: "127.0.0.1:%s"\n' \
  "$gateway_port" "$metrics_port" >"$work/credentials/agent.yaml"
chown -R 10001:10001 "$work/credentials"
chmod 0700 "$work/credentials"
chmod 0600 "$work/credentials/agent.yaml"

podman "${runtime[@]}" run -d --name "$name" "${limits[@]}" --network host \
  -v "$work/credentials:/credentials:ro" localhost/coap-agent:check >/dev/null

healthz() {  # WANT: waits up to 20 s for that status
  local code=""
  for _ in $(seq 40); do
    code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$metrics_port/healthz" || true)
    if [ "$code" = "$1" ]; then return 0; fi
    sleep 0.5
  done
  echo "container-check: /healthz is '$code', expected $1" >&2
  podman "${runtime[@]}" logs "$name" >&2 || true
  return 1
}
healthz 200
podman "${runtime[@]}" healthcheck run "$name" 2>/dev/null
test "$(podman "${runtime[@]}" exec "$name" id -u 2>/dev/null)" = 10001
kill "$gateway_pid"
wait "$gateway_pid" 2>/dev/null || true
gateway_pid=""
healthz 503
if podman "${runtime[@]}" healthcheck run "$name" >/dev/null 2>&1; then
  echo "container-check: the health check passes without a gateway" >&2
  exit 1
fi
podman "${runtime[@]}" stop -t 20 "$name" >/dev/null 2>&1
status=$(podman "${runtime[@]}" inspect "$name" --format '{{.State.ExitCode}}' 2>/dev/null)
if [ "$status" != 0 ]; then
  echo "container-check: the agent ended with status $status" >&2
  exit 1
fi
echo "container-check: ok"
