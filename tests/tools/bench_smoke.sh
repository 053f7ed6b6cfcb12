#!/usr/bin/env bash
# Smoke runs of scripts/bench.sh on the binaries of a test build: 100 plain things for 5 seconds,
# and 50 DTLS things, each on a load device port of its own, must deliver readings and print the
# JSON line. It checks that readings flow, not how fast.
#   tests/tools/bench_smoke.sh BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build_dir=${1:?the build folder}

# run THINGS PORTS KEYS OPTIONS...: one bench run; KEYS are the figures that must not be null.
run() {
  local things=$1 ports=$2 keys=$3
  shift 3
  local output json pct
  output=$(bash "$root/scripts/bench.sh" --no-build --build-dir "$build_dir" --things "$things" --seconds 5 \
    --warmup 1 --baseline-seconds 1 --setup-limit 60 "$@")
  echo "$output"
  json=$(echo "$output" | grep "^{\"things\":$things," | tail -n1)
  if [ -z "$json" ]; then
    echo "bench_smoke: no JSON line" >&2
    exit 1
  fi
  pct=$(echo "$json" | grep -o '"readings_pct":[^,}]*' | cut -d: -f2)
  if ! awk -v p="$pct" 'BEGIN { exit !(p + 0 > 50) }'; then
    echo "bench_smoke: readings_pct is $pct, expected more than 50" >&2
    exit 1
  fi
  for key in $keys; do
    if echo "$json" | grep -q "\"$key\":null"; then
      echo "bench_smoke: $key is missing" >&2
      exit 1
    fi
  done
  for expected in "\"ports\":$ports," "\"never_connected\":0,"; do
    if ! echo "$json" | grep -q "$expected"; then
      echo "bench_smoke: $expected expected in the JSON line" >&2
      exit 1
    fi
  done
  echo "bench_smoke: readings flow ($pct % of the expected rate)"
}

run 100 1 "latency_p50_ms poll_interval_p50_ms agent_cpu_pct baseline_us_per_get baseline_us_per_call setup_s fds"
# The bare GET is plain CoAP, which the DTLS ports do not answer: no baseline_us_per_get here.
run 50 50 "latency_p50_ms poll_interval_p50_ms agent_cpu_pct setup_s fds dtls_retransmissions" --dtls
